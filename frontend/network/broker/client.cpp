// The client side of the broker protocol: the runtime supervisor and the
// network command reach the root's broker here, which starts it on demand.
#include "frontend/network/broker/client.h"

#include <chrono>
#include <memory>
#include <thread>

#include "frontend/network/broker/broker.h"
#include "frontend/network/network.h"
#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

// Sends each operation to the data root's broker through one shared call, which stamps the request
// with the root and build, checks the reply's build and turns a failure reply into an Error.
// Preparing a machine handles its NAT cards locally and contacts the broker only if an enabled
// card uses another mode, starting it when it does not answer. Time limits grow with the number of
// enabled bridged cards. The status and reconcile calls are also registered with the network
// command during static initialization.
bool enabled(const Json::Value& v) { return member(v, "enabled") == Json::Value(true); }

int bridge_count(const Json::Value& config) {
  int n = 0;
  for (const Json::Value& nic : network_interfaces(config))
    if (enabled(nic) && member(nic, "mode") == Json::Value("bridged")) ++n;
  return n;
}

Json::Value call(const Store& store, Json::Value request, int timeout_ms) {
  request["root_id"] = member(store.record, "root_id");
  request["network_protocol"] = 1;
  request["network_build_id"] = network_build_id();
  Json::Value reply = rpc(endpoint(store.root, "network"), request, timeout_ms);
  if (reply["ok"] == Json::Value(true)) {
    // A successful reply must also carry this build's id and protocol number. Both are removed
    // afterwards, so callers see only the operation's own data.
    Json::Value data = reply["data"];
    if (!store::is_int(member(data, "network_protocol"), 1) ||
        member(data, "network_build_id") != Json::Value(network_build_id()))
      throw Error("PROTOCOL_MISMATCH",
                  "The network broker belongs to a different build; stop its VMs before switching builds");
    data.removeMember("network_protocol");
    data.removeMember("network_build_id");
    return data;
  }
  const Json::Value& error = reply["error"];
  Json::Value details = member(error, "details");
  // A reply without a usable code or message still becomes an Error, with STATE_UNKNOWN and a
  // general text in their place.
  throw Error(member(error, "code").isString() ? member(error, "code").asString() : "STATE_UNKNOWN",
              member(error, "message").isString() ? member(error, "message").asString() : "Network broker failed",
              details.isObject() ? details : Json::Value(Json::objectValue));
}

// False means "not answering yet", so the caller may start a broker or try again. A build mismatch
// is rethrown, because waiting cannot cure it.
bool status_or_busy(const Store& store) {
  try {
    network_backend_status(store);
    return true;
  } catch (const Error& e) {
    if (e.code == "PROTOCOL_MISMATCH") throw;
    return false;
  }
}

// The network command reaches the broker through these.
const bool installed = (set_network_backend_calls({network_backend_status, network_backend_reconcile}), true);

}  // namespace

Json::Value network_backend_status(const Store& store) {
  return call(store, object({{"op", "inspect"}}), 500);
}

void network_backend_link(const Store& store, const std::string& runtime_id, const std::string& vm_id,
                          const std::string& nic_id, bool connected) {
  call(store,
       object({{"op", "link"},
               {"vm_id", vm_id},
               {"runtime_id", runtime_id},
               {"nic_id", nic_id},
               {"connected", connected}}),
       8000);
}

void network_backend_release(const Store& store, const std::string& runtime_id, const std::string& vm_id) {
  Json::Value config = store.resolve(vm_id);
  // The limit allows 35 s more for each bridged card: two of them give 3000 + 70000 = 73000 ms.
  call(store, object({{"op", "release"}, {"vm_id", vm_id}, {"runtime_id", runtime_id}}),
       3000 + 35000 * bridge_count(config));
}

Json::Value network_backend_reconcile(const Store& store, const std::string& network_id, std::uint64_t revision,
                                      const std::string& generation) {
  return call(store,
              object({{"op", "reconcile"},
                      {"network_id", network_id},
                      {"revision", Json::UInt64(revision)},
                      {"generation", generation}}),
              3000);
}

void network_backend_start(const Store& store) {
  std::filesystem::path dir = store.root / "networks";
  // Only a shortcut that saves a needless process: if two callers both find the lock free, the
  // second broker refuses to run on the same root.
  if (!lock_available(dir / "backend.lock")) return;
  // Detached: the broker outlives the machine that started it and ends on
  // its own when no machine uses it any more.
  Child broker({"__network", "--root", utf8(store.root)}, dir / "backend.log", true);
}

Json::Value network_backend_prepare(const Store& store, const Json::Value& config, const std::string& runtime_id,
                                    const Json::Value& channels) {
  Json::Value result(Json::objectValue);
  bool broker = false;
  for (const Json::Value& nic : network_interfaces(config)) {
    if (!enabled(nic)) continue;
    if (member(nic, "mode") != Json::Value("nat")) {
      broker = true;
      continue;
    }
    bool lan = false;
    const Json::Value& forwards = member(nic, "forwards");
    if (forwards.isArray())
      for (const Json::Value& forward : forwards) {
        if (!enabled(forward) || member(forward, "host_address") == Json::Value("127.0.0.1")) continue;
        // Its result is not used, so only an exception can refuse the forward, and that ends the
        // whole preparation before a broker is contacted.
        network_forward_binding_verify(store, config, nic, forward);
        lan = true;
      }
    // A NAT card without LAN forwards gets no entry in the result, so callers must accept a
    // missing id.
    if (lan) result[member(nic, "id").asString()] = network_nat_backend(config, nic);
  }
  if (!broker) return result;
  if (!status_or_busy(store)) {
    network_backend_start(store);
    bool ready = false;
    // The pauses add up to 100 * 50 ms = 5 s; each status call can add up to its own 500 ms limit.
    for (int attempt = 0; attempt < 100 && !ready; ++attempt) {
      ready = status_or_busy(store);
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) throw Error("NETWORK_BACKEND_UNAVAILABLE", "Managed network service did not become ready");
  }
  Json::Value request = object({{"op", "prepare"},
                                {"vm_id", member(config, "vm_id")},
                                {"runtime_id", runtime_id},
                                {"config_revision", member(config, "config_revision")}});
  if (channels.isObject()) request["channels"] = channels;
  // Preparing gets 105 s more per bridged card, so one such card allows 108000 ms.
  Json::Value data = call(store, request, 3000 + 105000 * bridge_count(config));
  const Json::Value& backends = member(data, "backends");
  // The broker's channels join the NAT entries already in the result, keyed by card id.
  if (backends.isObject())
    for (const std::string& key : backends.getMemberNames()) result[key] = backends[key];
  return result;
}

}  // namespace orvik
