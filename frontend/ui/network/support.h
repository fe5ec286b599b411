// Small helpers the network editor's pages share.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>
#include <vector>

#include "frontend/ui/forms/field.h"

namespace orvik::network_ui::detail {

// " · " and " — " as the pages join texts.
inline constexpr const char* kDot = " \xc2\xb7 ";
inline constexpr const char* kDash = " \xe2\x80\x94 ";

using network_ui::as_text;
std::string t(std::string_view key);
std::string option(std::string_view value);
// A field with the common members.
Field field(std::string key, std::string label, std::string value, std::vector<std::string> choices = {},
            bool read_only = false, bool required = false);

}  // namespace orvik::network_ui::detail

namespace orvik::network_ui::detail {
// True when `value` is an object with the member.
inline bool has(const Json::Value& value, const char* key) { return value.isObject() && value.isMember(key); }
}  // namespace orvik::network_ui::detail
