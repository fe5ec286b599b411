// This host's permanent node identity and the references built on it.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

namespace orvik {

class Store;

// The node record {schema_version, node_id, host_binding, created_at} from
// node.json in the per-user folder, created on first use. The record is bound
// to the host's machine id and the per-user folder's path: a record copied
// from another host or profile fails with NODE_IDENTITY_CHANGED.
Json::Value local_node_identity();

// "<node_id>/<vm_id>".
std::string local_vm_ref(const std::string& vm_id);
// {ref, node_id, root_id, root_path, placement_revision, connection_state, location}.
Json::Value vm_placement_metadata(const Store& store, const Json::Value& config);
// "<node_id>/<root_id>/<kind>/<request_id>" as a JSON string.
Json::Value local_request_reference(const Store& store, const std::string& kind, const std::string& request_id);

namespace store {

// The host's machine id (/etc/machine-id, else /var/lib/dbus/machine-id),
// without its line end; nothing when neither can be read.
std::optional<std::string> machine_guid();
// local_node_identity with the machine id given (nothing: unreadable).
Json::Value node_identity(const std::optional<std::string>& machine_guid);

}  // namespace store
}  // namespace orvik
