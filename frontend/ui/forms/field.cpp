#include "frontend/ui/forms/field.h"

#include <json/writer.h>

#include <limits>
#include <memory>
#include <sstream>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::network_ui {

std::string json_text(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string as_text(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue: return "";
    case Json::stringValue: return value.asString();
    case Json::intValue: return std::to_string(value.asLargestInt());
    case Json::uintValue: return std::to_string(value.asLargestUInt());
    case Json::booleanValue: return value.asBool() ? "true" : "false";
    default: return encode(value);
  }
}

std::uint64_t integer(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw Error("INVALID_ARGUMENT", "Expected a non-negative integer");
  }
  std::uint64_t result = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      throw Error("INVALID_ARGUMENT", "Integer is out of range");
    }
    result = result * 10 + digit;
  }
  return result;
}

bool numeric_key(const std::string& key) {
  static const char* const keys[] = {"cpus", "memory", "width", "height", "fps",
                                     "bitrate", "port", "size", "slot", "disk"};
  for (const char* k : keys) {
    if (key == k) return true;
  }
  return false;
}

}  // namespace orvik::network_ui
