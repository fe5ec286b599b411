// What the broker needs of the privileged network host service for the
// members of a bridged network: the approved binding of the network and one
// frame session per member NIC.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orvik {

class Store;

// The identity of one bridged NIC of a running machine.
struct BridgePosixNic {
  std::string vm_id;
  std::string nic_id;
  std::string runtime_id;
  std::string mac;
};

// The frame session of one bridged NIC with the privileged service.
class NetworkBridgeSession {
 public:
  virtual ~NetworkBridgeSession() = default;
  virtual void link(bool up) = 0;
  virtual void reconnect() = 0;
  // False when the frame was not taken (link down, bad size, or the
  // previous write still in flight); never waits.
  virtual bool send(const std::uint8_t* frame, std::size_t length) = 0;
  virtual std::vector<std::uint8_t> receive() = 0;
  virtual void close() = 0;
  virtual Json::Value receipt() const = 0;
};

// The binding the privileged service approved for a bridged network; throws
// NETWORK_HOST_PREPARATION_REQUIRED while there is none.
Json::Value network_bridge_binding(const Store& store, const Json::Value& definition);
std::unique_ptr<NetworkBridgeSession> network_bridge_session_open(const Json::Value& binding,
                                                                  const BridgePosixNic& nic,
                                                                  const std::string& session_id);

}  // namespace orvik
