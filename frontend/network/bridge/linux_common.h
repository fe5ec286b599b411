// Helpers the Linux parts of the bridge library share. Internal.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

#include "frontend/network/bridge/netlink.h"

namespace orvik::bridge_linux {

// Throws LOCAL_AUTHORIZATION_REQUIRED unless CAP_NET_ADMIN is effective.
void require_net_admin();
bool has_net_admin();
// The host has the TUN device (/dev/net/tun, character device 10:200),
// whoever may open it: the service that opens it is not the user asking.
bool tun_available();
// "port-" + 64 hex digits or "brp-" + 32.
bool resource_id_form(const std::string& id);
// [a-z0-9]{1,15}.
bool interface_name_form(const std::string& name);
// The adapter_id `network adapters` gives the link named `name`.
std::string adapter_id(const std::string& name);
// "orvik " + resource id.
std::string marker(const std::string& resource_id);
// Throws `code` `message` with empty details unless `ok`.
void require(bool ok, const char* code, const char* message);
// The unsigned integer member `key`, or 0 when it is none.
std::uint64_t count(const Json::Value& value, const char* key);

}  // namespace orvik::bridge_linux
