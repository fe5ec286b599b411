// The calls that reach a data root's network broker.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace orvik {

class Store;

// Engine network arguments of the machine's cards (NIC id to text): the
// broker's channel of every named-network card, started on demand, and the
// NAT backend of NAT cards with host-authorized LAN forwards.
// CHANNELS (NIC id to channel name), when an object, names the channels the
// runtime's engine already uses, which a new broker takes over: the
// runtime's way back onto its networks after its broker was lost.
Json::Value network_backend_prepare(const Store& store, const Json::Value& config, const std::string& runtime_id,
                                    const Json::Value& channels = Json::Value());
void network_backend_link(const Store& store, const std::string& runtime_id, const std::string& vm_id,
                          const std::string& nic_id, bool connected);
void network_backend_release(const Store& store, const std::string& runtime_id, const std::string& vm_id);
// The broker's status document; fails when no broker answers in 500 ms.
Json::Value network_backend_status(const Store& store);
Json::Value network_backend_reconcile(const Store& store, const std::string& network_id, std::uint64_t revision,
                                      const std::string& generation);
// Starts the root's broker as a detached process unless its lock is held.
void network_backend_start(const Store& store);

}  // namespace orvik
