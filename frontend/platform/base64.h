// Standard base64 (the "+" and "/" alphabet, "=" padding, no line breaks) of
// byte strings that cross a peer channel in chunks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvik {

// The padded base64 text of `bytes`: exactly 4 x ceil(size / 3) characters.
std::string base64_encode(std::string_view bytes);

// The bytes of `text` when it is exactly the text base64_encode writes for
// `expected_size` bytes: only alphabet characters and padding where it
// belongs, the right length, zero unused bits. Anything else, a line break included, is nullopt;
// callers raise their own protocol error.
std::optional<std::string> base64_decode_exact(std::string_view text, std::size_t expected_size);

}  // namespace orvik
