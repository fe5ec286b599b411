// What a package says of the machine and its firmware, built from the
// machine's configuration.
#pragma once

#include <json/value.h>

#include <set>
#include <string>

namespace orvik {
class Store;
namespace push {

// The manifest's `machine` section; devices whose id is in `captured`
// carry `asset_id`.
Json::Value machine_declaration(const Json::Value& config, const std::set<std::string>& captured);
// The manifest's `firmware` section: type, resource id and the SHA-256 of
// the firmware file of the built-in bundle, checked against its prepared
// copy in the data root.
Json::Value firmware_declaration(const Store& store, const Json::Value& config);

}  // namespace push
}  // namespace orvik
