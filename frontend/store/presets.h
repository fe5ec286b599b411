// Built-in hardware presets and the build's capability catalogue.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvik {

// The presets of this build, built anew on each call: dos, win9x, traditional
// and modern-x64 on an x86_64 build; arm64 alone on an aarch64 build.
Json::Value presets();
// "modern-x64", or "arm64" on an aarch64 build.
std::string default_preset();
// A copy of preset `id` (ARCH_MISMATCH for a preset of the other
// architecture, NOT_FOUND for an unknown id).
Json::Value preset(const std::string& id);

// The capability catalogue of this build.
Json::Value catalog();
// The elements of catalogue member `name` as texts (preset ids for
// "presets"); empty for a name that is not a member.
std::vector<std::string> catalog_choices(const std::string& name);

}  // namespace orvik
