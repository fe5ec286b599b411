// Node settings journal records as the tests and benchmarks make them: the
// binding of machine n on one node and root, and its pending record of a
// settings change written where the journal keeps it.
#pragma once

#include <json/value.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik_node_settings_test {

inline Json::Value binding_of(int n) {
  char vm[40];
  std::snprintf(vm, sizeof vm, "vm-%032x", n);
  const std::string node = "node-" + std::string(32, 'a');
  return orvik::object({{"schema", "orvik-vm-target/1"},
                        {"ref", node + "/" + vm},
                        {"node_id", node},
                        {"root_id", "root-" + std::string(32, 'c')},
                        {"vm_id", vm},
                        {"placement_revision", 1}});
}

// The record of machine n under `authority` in `forms`; returns its file key.
inline std::string write_pending(const std::filesystem::path& forms, int n, const Json::Value& authority,
                                 bool resolved = false) {
  const Json::Value b = binding_of(n);
  const std::string id = "manager-settings-" + std::to_string(n);
  const std::string key = orvik::digest(orvik::encode(b));
  orvik::save_json(forms / ("gui-pending-node-settings-" + key + ".json"),
                   orvik::object({{"schema_version", 1},
                                  {"resolved", resolved},
                                  {"request_id", id},
                                  {"request_ref", b["node_id"].asString() + "/" + b["root_id"].asString() + "/vm/" + id},
                                  {"target", b},
                                  {"authority", authority},
                                  {"signature", "node-config/1"}}));
  return key;
}

}  // namespace orvik_node_settings_test
