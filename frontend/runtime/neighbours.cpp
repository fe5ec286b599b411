// The runtime's view of its neighbours: the network layer, the network broker
// and the screen recorder are owned by other modules; the calls below are the
// small part of them that the runtime supervisor uses.
#include "frontend/runtime/neighbours.h"

#include "frontend/cli/tray.h"

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/network/broker/client.h"
#include "frontend/network/network.h"
#include "frontend/ui/viewer/recording.h"

namespace orvik::runtime_deps {

std::filesystem::path per_user_dir() { return default_root().parent_path(); }

Json::Value network_interfaces(const Json::Value& config) { return orvik::network_interfaces(config); }

Json::Value network_config_view(const Json::Value& config) { return orvik::network_config_view(config); }

std::uint64_t network_interface_index(const Json::Value& config, const std::string& nic_id) {
  return orvik::network_interface_index(config, nic_id);
}

std::string network_engine_device_id(const Json::Value& config, const Json::Value& nic) {
  return orvik::network_engine_device_id(config, nic);
}

std::string network_engine_backend_id(const Json::Value& config, const Json::Value& nic) {
  return orvik::network_engine_backend_id(config, nic);
}

std::string network_nat_guest_address(const Json::Value& nic) { return orvik::network_nat_guest_address(nic); }

void network_forward_binding_verify(const Store& root, const Json::Value& config, const Json::Value& nic,
                                    const Json::Value& forward) {
  orvik::network_forward_binding_verify(root, config, nic, forward);
}

void network_forward_bindings_revoke_nic(const Store& root, const Json::Value& config, const Json::Value& nic) {
  orvik::network_forward_bindings_revoke_nic(root, config, nic);
}

std::unique_ptr<FileLock> network_transaction(const Store& root, bool wait) {
  return orvik::network_transaction(root, wait);
}

void network_require_settled(const Store& root, const Json::Value& config, const std::string& request_id) {
  orvik::network_require_settled(root, config, request_id);
}

// The runtime checks the configuration it starts against itself as the
// stored one, so a LAN forward that was confirmed when it was saved needs no
// new confirmation.
void network_validate_store_config(const Store& root, const Json::Value& old_config,
                                   const Json::Value& new_config) {
  orvik::network_validate_store_config(root, old_config, new_config, false);
}

void network_save_reservations(const Store& root, const Json::Value& config) {
  orvik::network_save_reservations(root, config);
}

// Named-network cards are served by the data root's network broker, which
// the client starts on demand; NAT cards with host-authorized LAN forwards
// get their backend from the client too.
Json::Value network_backend_prepare(const Store& root, const Json::Value& config, const std::string& runtime_id,
                                    const Json::Value& channels) {
  return orvik::network_backend_prepare(root, config, runtime_id, channels);
}

void network_backend_release(const Store& root, const std::string& runtime_id, const std::string& vm_id) {
  orvik::network_backend_release(root, runtime_id, vm_id);
}

void network_backend_link(const Store& root, const std::string& runtime_id, const std::string& vm_id,
                          const std::string& nic_id, bool connected) {
  orvik::network_backend_link(root, runtime_id, vm_id, nic_id, connected);
}

Json::Value network_backend_status(const Store& root) { return orvik::network_backend_status(root); }

Json::Value recording_status(const Store& root, const Json::Value& query) { return orvik::recording_status(root, query); }

Json::Value recording_start(const Store& root, const Json::Value& config, const Json::Value& record,
                            const Json::Value& request) {
  return orvik::recording_start(root, config, record, request);
}

Json::Value recording_stop(const Store& root, const Json::Value& config, const std::string& recording_id) {
  return orvik::recording_stop(root, config, recording_id);
}

// A running machine brings up the manager in the tray when none runs.
void ensure_tray() { orvik::ensure_tray(); }

}  // namespace orvik::runtime_deps
