// What the runtime supervisor needs of the network layer, the network broker,
// the screen recorder and the tray, gathered in one place so that the rest of
// the runtime depends on these few calls only.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class FileLock;
class Store;

namespace runtime_deps {

// The per-user directory that holds the user's lock directories: the parent
// of the default data root.
std::filesystem::path per_user_dir();

// Network configuration of a machine.
Json::Value network_interfaces(const Json::Value& config);
Json::Value network_config_view(const Json::Value& config);
std::uint64_t network_interface_index(const Json::Value& config, const std::string& nic_id);
std::string network_engine_device_id(const Json::Value& config, const Json::Value& nic);
std::string network_engine_backend_id(const Json::Value& config, const Json::Value& nic);
std::string network_nat_guest_address(const Json::Value& nic);
// Checks that a LAN forward of the NIC still has its host authorization.
void network_forward_binding_verify(const Store& root, const Json::Value& config, const Json::Value& nic,
                                    const Json::Value& forward);
// Drops the LAN grants of the NIC from the machine's authorization record.
void network_forward_bindings_revoke_nic(const Store& root, const Json::Value& config, const Json::Value& nic);
std::unique_ptr<FileLock> network_transaction(const Store& root, bool wait);
void network_require_settled(const Store& root, const Json::Value& config, const std::string& request_id);
void network_validate_store_config(const Store& root, const Json::Value& old_config,
                                   const Json::Value& new_config);
void network_save_reservations(const Store& root, const Json::Value& config);
// CHANNELS (NIC id to channel name), when given, are the channels the engine
// already uses, for a broker that takes them over.
Json::Value network_backend_prepare(const Store& root, const Json::Value& config, const std::string& runtime_id,
                                    const Json::Value& channels = Json::Value());
void network_backend_release(const Store& root, const std::string& runtime_id, const std::string& vm_id);
// Tells the broker the new link state of a managed NIC.
void network_backend_link(const Store& root, const std::string& runtime_id, const std::string& vm_id,
                          const std::string& nic_id, bool connected);
// The broker's state: per network a "members" array of {runtime_id, vm_id,
// nic_id, ready, ...}.
Json::Value network_backend_status(const Store& root);

// Screen recording.
Json::Value recording_status(const Store& root, const Json::Value& query);
Json::Value recording_start(const Store& root, const Json::Value& config, const Json::Value& record,
                            const Json::Value& request);
Json::Value recording_stop(const Store& root, const Json::Value& config, const std::string& recording_id);

// Starts the desktop tray unless it runs already.
void ensure_tray();

}  // namespace runtime_deps
}  // namespace orvik
