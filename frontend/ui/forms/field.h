// One field of a native form, and the small conversions every form shares.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvik::network_ui {

// A value type: a default field has empty texts and lists and false flags.
// A non-empty `choices` makes the field a drop-down list; `choice_labels`
// gives display texts by position (a missing label shows the option text of
// the value). The keys "path" and "file" get a browse button; the keys
// "cpus", "memory", "width", "height", "fps", "bitrate", "port", "size",
// "slot" and "disk" take decimal digits only.
struct Field {
  std::string key;
  std::string label;
  std::string value;
  std::vector<std::string> choices;
  bool read_only = false;
  bool required = false;
  std::vector<std::string> choice_labels;
  bool multiline = false;
};

// The value as JSON indented by two spaces, non-ASCII written as UTF-8.
std::string json_text(const Json::Value& value);

// A JSON value shown as text: a string as it is, an integer in decimal, a
// bool as true/false, null as "", anything else as compact JSON.
std::string as_text(const Json::Value& value);

// Decimal digits only, not empty, within 64 bits. INVALID_ARGUMENT "Expected
// a non-negative integer" or "Integer is out of range".
std::uint64_t integer(const std::string& text);

// True for the keys whose editable text fields take decimal digits only.
bool numeric_key(const std::string& key);

}  // namespace orvik::network_ui
