// The runtime's view of its neighbours: the network layer, the network broker
// and the screen recorder are owned by other modules; the calls below are the
// small part of them that the runtime supervisor uses.
#include "frontend/runtime/neighbours.h"

#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/network/network.h"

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

// This build keeps no host authorization records of LAN forwards, so no LAN
// forward can be verified: it is refused, as the engine arguments refuse a
// LAN forward of a connected card at start.
void network_forward_binding_verify(const Store& root, const Json::Value& config, const Json::Value& nic,
                                    const Json::Value& forward) {
  throw Error("NETWORK_BINDING_REQUIRED", "LAN forward requires a prepared host-authorized backend",
              object({{"nic_id", member(nic, "id")}, {"rule_id", member(forward, "rule_id")}}));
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

// The network broker is not part of this build: there are no broker
// channels to prepare or release.
Json::Value network_backend_prepare(const Store& root, const Json::Value& config, const std::string& runtime_id) {
  return Json::Value(Json::objectValue);
}

void network_backend_release(const Store& root, const std::string& runtime_id, const std::string& vm_id) {}

// Without the broker no managed card gets a prepared backend, so no machine
// with one runs; a link change of such a card has nobody to tell.
void network_backend_link(const Store& root, const std::string& runtime_id, const std::string& vm_id,
                          const std::string& nic_id, bool connected) {
  throw Error("NETWORK_BACKEND_UNAVAILABLE", "Managed NIC backend is not healthy; reconcile it",
              object({{"nic_id", nic_id}}));
}

// The screen recorder is not part of this build.
Json::Value recording_status(const Store& root, const Json::Value& query) {
  throw Error("NOT_SUPPORTED", "Screen recording is not available in this build");
}

Json::Value recording_start(const Store& root, const Json::Value& config, const Json::Value& record,
                            const Json::Value& request) {
  throw Error("NOT_SUPPORTED", "Screen recording is not available in this build");
}

Json::Value recording_stop(const Store& root, const Json::Value& config, const std::string& recording_id) {
  throw Error("NOT_SUPPORTED", "Screen recording is not available in this build");
}

// The tray belongs to the manager, which this build does not start from here.
void ensure_tray() {}

}  // namespace orvik::runtime_deps
