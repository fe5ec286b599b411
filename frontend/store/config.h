// The machine configuration record and its one validator.
#pragma once

#include <json/value.h>

#include <initializer_list>
#include <string>

namespace orvik {

// Validates `config` for this build's guest architecture. Throws the first
// failing rule as Error (INVALID_ARGUMENT, or the network validator's codes).
void validate(const Json::Value& config);
// The validator itself, for the target architecture "x86_64" or "aarch64".
void validate_configuration_for_target(const Json::Value& config, const std::string& target,
                                       bool allow_pentium3_hardware);

namespace store {

// The rule every new or renamed machine passes besides the record's length
// rule: no control character (a byte below 0x20 or 0x7F), which no listing
// shows and no selector takes, no leading '-' and no later word beginning
// with "--", which a command line reads as options. INVALID_ARGUMENT
// "Invalid VM name: ...".
void check_vm_name(const std::string& name);

// Throws INVALID_ARGUMENT `message` unless `condition`.
void require(bool condition, const std::string& message);
// Member `name` of `object` as text, else "Expected string: <name>".
std::string required_string(const Json::Value& object, const std::string& name);
// Closed member set of an object: "<name> must be an object", then
// "Unknown <name> field: <key>" (ascending byte order), then
// "Missing <name> field: <key>" (list order).
void fields(const Json::Value& value, std::initializer_list<const char*> required, const std::string& name,
            std::initializer_list<const char*> optional = {});
bool in(const std::string& text, std::initializer_list<const char*> words);
// A device entry {id, kind, bus, slot}.
Json::Value storage(const std::string& id, const std::string& kind, const std::string& bus, int slot);

}  // namespace store
}  // namespace orvik
