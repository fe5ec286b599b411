// The identity and context records every bridge backend shares.
#include "frontend/network/bridge/bridge.h"

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::bridge {

namespace {
// Spelled out as ASCII ranges, so the result does not depend on the locale as isalnum would.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

// Accepts 1 to 128 characters. The first must be a letter or digit, which rules out ".." and a
// leading dash, and slashes and spaces are refused anywhere.
bool opaque(const std::string& text) {
  if (text.empty() || text.size() > 128 || !alnum(text[0])) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// Checks all five texts and the revision before building anything, so the record is either
// complete or not made. The user appears as the number caller_uid, unlike the text caller_sid of
// the plan context.
Json::Value context_json(const BridgePosixContext& context) {
  for (const std::string* field : {&context.host_id, &context.owner_id, &context.root_id, &context.network_id,
                                   &context.product_version}) {
    if (!opaque(*field)) throw Error("INVALID_ARGUMENT", "Invalid authenticated bridge context");
  }
  if (context.network_revision == 0) throw Error("INVALID_ARGUMENT", "Invalid authenticated bridge context");
  Json::Value value(Json::objectValue);
  value["host_id"] = context.host_id;
  value["owner_id"] = context.owner_id;
  value["root_id"] = context.root_id;
  value["network_id"] = context.network_id;
  value["product_version"] = context.product_version;
  value["caller_uid"] = Json::UInt64(context.caller_uid);
  value["network_revision"] = Json::UInt64(context.network_revision);
  return value;
}

// Copies the fields without checking them; mac_form is a separate test for the address.
Json::Value nic_json(const BridgePosixNic& nic) {
  return object({{"vm_id", nic.vm_id}, {"nic_id", nic.nic_id}, {"runtime_id", nic.runtime_id}, {"mac", nic.mac}});
}

bool mac_form(const std::string& mac) {
  if (mac.size() != 17) return false;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    // 17 characters are six hex pairs and five colons, which sit at positions 2, 5, 8, 11 and 14,
    // where i % 3 is 2. Uppercase digits are refused, so an address has one spelling.
    if (i % 3 == 2 ? mac[i] != ':' : !hex(mac[i])) return false;
  }
  return true;
}

// Hashes the encoded text, so two values share a hash when they encode alike.
std::string hash(const Json::Value& value) { return digest(encode(value)); }

}  // namespace orvik::bridge
