// Node-scoped views of a machine: its configuration with media references in
// place of host paths, and the settings resources projection
// ("orvik-vm-resources/1") that a settings editor needs to offer its choices.
#pragma once

#include <json/value.h>

namespace orvik {

class Store;

// The configuration with each media entry's `path` replaced by `media_ref`
// (the entry's own key). Validates the configuration first and the result
// after.
Json::Value node_vm_config_projection(const Json::Value& config);
// Throws NODE_PROTOCOL_ERROR for a malformed projection, or the configuration
// validator's own error for one whose configuration rules fail.
void validate_node_vm_config_projection(const Json::Value& projection);

// The resources projection of `config` under `binding`, built from the
// capability catalogue `catalog` and the named network definitions
// `definitions`; its `retained_media` is empty.
Json::Value node_vm_resources_projection(const Json::Value& binding, const Json::Value& config,
                                         const Json::Value& catalog, const Json::Value& definitions);
// The resources projection of a machine of the open data root `store`,
// including its retained disks. Everything is read twice and a snapshot that
// changed in between is refused.
Json::Value node_vm_local_resources(const Store& store, const Json::Value& config, const Json::Value& binding);
// Throws unless `projection` is a complete, self-consistent resources
// projection for `expected_binding`.
void validate_node_vm_resources_projection(const Json::Value& projection, const Json::Value& expected_binding);

namespace node {

// Milliseconds since the epoch of a node protocol UTC timestamp
// (NODE_PROTOCOL_ERROR otherwise).
long long protocol_time_ms(const Json::Value& value);
// The named network definitions of the data root, after checking that their
// metadata is no alias, is bounded in size and holds at most 128 entries.
Json::Value bounded_network_definitions(const Store& store);

}  // namespace node
}  // namespace orvik
