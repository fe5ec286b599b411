// The firmware command: the firmware bundle caches under a data root's
// resources/ directory, listed and removed when no machine names them.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

class Store;

// "list": an array with one inspection record per bundle directory (or an
// entry {bundle, can_remove false, error} when its inspection failed).
// "cleanup": arguments {bundle, plan}; with plan the inspection record,
// otherwise the bundle's files and directory are deleted and the record
// comes back with removed true. Runs under the root's operations.lock, taken
// without waiting.
Json::Value firmware_command(const Store& store, const std::string& action, const Json::Value& arguments);

}  // namespace orvik
