// The line-art SVG icons of the browser interface, compiled into the program.
#pragma once

#include <optional>
#include <string_view>

namespace orvik {

// The SVG text of the icon with this file name ("arrow.svg", "eye-off.svg",
// ...), or nothing for any other name. Names match byte for byte: no case
// folding, no path handling. The text is a constant of the program; the
// lookup allocates nothing.
std::optional<std::string_view> web_icon(std::string_view name);

}  // namespace orvik
