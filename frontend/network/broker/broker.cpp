// The broker's request operations: inspect, reconcile, release, link, prepare.
#include "frontend/network/broker/broker.h"

#include <set>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/nat.h"
#include "frontend/network/network.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/network_transport.h"
#include "frontend/store/store.h"

namespace orvik {

namespace network {
namespace {

// A value that is not a string reads as empty, so a missing or mistyped request field fails the
// later comparisons instead of making the JSON library throw.
std::string text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

Mac parse_mac(const Json::Value& value) {
  std::string t = text(value);
  if (t.size() != 17) throw Error("INVALID_ARGUMENT", "Invalid member MAC");
  Mac mac;
  // Pair i starts at 3 * i: in 02:00:00:00:00:0A the sixth pair is at offset 15 and gives 0x0A.
  for (int i = 0; i < 6; ++i) {
    std::string pair = t.substr(3 * i, 2);
    // isxdigit needs a value in the unsigned char range. Testing both digits first also matters to
    // stoul, which would accept a sign or a leading space.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      throw Error("INVALID_ARGUMENT", "Invalid member MAC");
    mac[i] = static_cast<std::uint8_t>(std::stoul(pair, nullptr, 16));
  }
  return mac;
}

bool enabled(const Json::Value& v) { return member(v, "enabled") == Json::Value(true); }

void verify_lan_forwards(const Store& store, const Json::Value& config, const Json::Value& nic) {
  const Json::Value& forwards = member(nic, "forwards");
  if (!forwards.isArray()) return;
  for (const Json::Value& forward : forwards)
    if (enabled(forward) && member(forward, "host_address") != Json::Value("127.0.0.1"))
      network_forward_binding_verify(store, config, nic, forward);
}

// Turns the switch's own texts into the front end's errors.
template <typename F>
void switch_call(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    throw Error("INVALID_ARGUMENT", e.what());
  }
}

// Takes a member off its network: its link goes down, a bridged session is
// closed or the switch forgets the member, and the channel goes.
void drop_channel(Group& group, const std::string& key, SessionCloses& closing) {
  Channel& channel = group.channels.at(key);
  if (channel.bridged()) {
    // The session's close takes its port off the host bridge; it runs once
    // the broker's lock is released. A lent session is closed by the call
    // that holds it, which finds its channel gone.
    channel.transport->set_link(false);
    channel.connected = false;
    // give_back is false because the channel is erased below and there is nothing to return the
    // session to. With the session lent out the pointer is null and nothing is queued.
    if (channel.session) closing.push_back({std::move(channel.session), false});
  } else {
    group.link(key, false);
    switch_call([&] { group.switch_->remove_member(key); });
  }
  group.channels.erase(key);
}

}  // namespace

Broker::Broker(const std::filesystem::path& root) {
  store = std::make_unique<Store>(root, true);
  lock = std::make_unique<FileLock>(store->root / "networks" / "backend.lock", false);
  // A fresh id for each broker start. Clients send it back as the generation in reconcile, which
  // turns away a plan made against an earlier broker.
  id = "network-run-" + uuid();
  last_scan = last_activity = std::chrono::steady_clock::now();
}

Broker::~Broker() {
  // The flag goes down before the join. groups is cleared last, once the thread and the closer
  // have stopped, so neither can meet a channel that is being destroyed.
  running = false;
  if (thread.joinable()) thread.join();
  stop_closer();
  groups.clear();
}

// The caller holds the mutex. A network's own error makes it failed; a member's error makes it
// degraded. A member is ready with neither error and no cleanup pending, so a cleanup alone leaves
// the network ready but not that member.
Json::Value Broker::status_locked() const {
  Json::Value networks(Json::arrayValue);
  for (const auto& [network_id, group] : groups) {
    Json::Value members(Json::arrayValue);
    bool degraded = false;
    for (const auto& [key, channel] : group->channels) {
      bool pending = channel.forwards.cleanup_pending() || channel.close_pending;
      degraded = degraded || !channel.error.isNull();
      members.append(object({{"vm_id", channel.vm_id},
                             {"nic_id", member(channel.nic, "id")},
                             {"runtime_id", channel.runtime_id},
                             {"link_state", channel.connected ? "connected" : "disconnected"},
                             {"cleanup_pending", pending},
                             {"error", channel.error},
                             {"ready", group->error.isNull() && channel.error.isNull() && !pending}}));
    }
    networks.append(object({{"network_id", network_id},
                            {"revision", member(group->definition, "revision")},
                            {"state", !group->error.isNull() ? "failed" : degraded ? "degraded" : "ready"},
                            {"error", group->error},
                            {"members", members}}));
  }
  return object({{"root_id", member(store->record, "root_id")},
                 {"runtime_id", id},
                 {"networks", networks},
                 {"observed_at", timestamp()}});
}

// Drops the channels whose VM and runtime both match, in every group, so an older runtime's
// release cannot take a newer one's members. Sessions are queued in closing, not closed, because
// the caller holds the mutex. Finding no match is not an error.
void Broker::release_locked(const std::string& vm_id, const std::string& runtime_id) {
  std::exception_ptr first;
  for (auto it = groups.begin(); it != groups.end();) {
    Group& group = *it->second;
    std::vector<std::string> keys;
    for (const auto& [key, channel] : group.channels)
      if (channel.vm_id == vm_id && channel.runtime_id == runtime_id) keys.push_back(key);
    for (const std::string& key : keys) {
      try {
        drop_channel(group, key, closing);
      } catch (...) {
        // One failure does not stop the rest: the remaining members are still dropped and the
        // first exception is thrown at the end.
        if (!first) first = std::current_exception();
      }
    }
    // An emptied group goes together with its recorded error, so the next prepare starts that
    // network afresh.
    if (group.channels.empty())
      it = groups.erase(it);
    else
      ++it;
  }
  last_activity = std::chrono::steady_clock::now();
  if (first) std::rethrow_exception(first);
}

// Whether the runtime that owns a channel has ended. Nothing is created on
// the way: a VM directory or lock file that is gone means the runtime is
// gone, and so does any check that cannot be made.
bool Broker::runtime_gone(const Channel& channel) const {
  try {
    std::filesystem::path dir = store->vm_dir(channel.vm_id);
    if (existing_lock_available(dir / "runtime.lock")) return true;
    std::filesystem::path record = dir / "runtime.json";
    if (!std::filesystem::exists(record)) return true;
    // The record is compared too, since the VM may already run again under another runtime id.
    return read_json(record)["runtime_id"] != Json::Value(channel.runtime_id);
  } catch (...) {
    return true;
  }
}

// Removes the members that runtime_gone reports from one network, with the mutex held throughout.
// A defined network that is not running here is no error: the reply reports zero removed.
Json::Value Broker::reconcile(const Json::Value& request) {
  if (request["generation"] != Json::Value(id)) throw Error("PLAN_STALE", "The network backend generation changed");
  std::string network_id = text(request["network_id"]);
  bool found = false;
  for (const Json::Value& def : network_definitions(*store)) {
    if (member(def, "network_id") != Json::Value(network_id)) continue;
    found = true;
    const Json::Value& wanted = request["revision"];
    const Json::Value& revision = member(def, "revision");
    if (!wanted.isUInt64() || !revision.isUInt64() || revision.asUInt64() != wanted.asUInt64())
      throw Error("NETWORK_CONFLICT", "The network revision changed");
    if (member(def, "type") == Json::Value("bridged"))
      throw Error("HOST_AUTHORIZATION_REQUIRED", "Bridge reconciliation requires local host preparation");
  }
  if (!found) throw Error("NETWORK_NOT_FOUND", "Named network was not found");
  std::uint64_t removed = 0;
  auto it = groups.find(network_id);
  if (it != groups.end()) {
    Group& group = *it->second;
    std::vector<std::string> stale;
    for (const auto& [key, channel] : group.channels)
      if (runtime_gone(channel)) stale.push_back(key);
    for (const std::string& key : stale) {
      drop_channel(group, key, closing);
      ++removed;
    }
    if (group.channels.empty()) groups.erase(it);
  }
  return object({{"network_id", network_id},
                 {"stale_members_removed", Json::UInt64(removed)},
                 {"live_members_changed", false},
                 {"runtime_id", id}});
}

// Called with the mutex held and returns with it held, but gives it up around the host service
// calls and while waiting. Pointers into groups are therefore good for one stretch of locked code.
Json::Value Broker::link(const Json::Value& request, const Json::Value& config, std::unique_lock<std::mutex>& lock) {
  std::string vm_id = text(request["vm_id"]);
  std::string runtime_id = text(request["runtime_id"]);
  std::string nic_id = text(request["nic_id"]);
  std::string key = vm_id + "/" + nic_id;
  const bool connected = request["connected"] == Json::Value(true);
  const Json::Value reply = object({{"nic_id", nic_id}, {"connected", request["connected"]}});
  auto missing = [] {
    return Error("NETWORK_BACKEND_UNAVAILABLE", "Current NIC channel is missing; reconcile before connecting");
  };
  for (;;) {
    Group* group = nullptr;
    Channel* channel = nullptr;
    for (auto& [network_id, g] : groups) {
      auto it = g->channels.find(key);
      if (it == g->channels.end() || it->second.runtime_id != runtime_id) continue;
      group = g.get();
      channel = &it->second;
      break;
    }
    if (channel == nullptr) throw missing();
    // Another change of this NIC waits on the host service: this one
    // follows it.
    if (channel->lent) {
      // The wait frees the mutex, and the group or channel may be gone on waking, so the search
      // starts over.
      session_returned.wait(lock);
      continue;
    }
    if (connected) verify_lan_forwards(*store, config, channel->nic);
    // Switch members have no session, and a failed network's session is left in its channel here;
    // neither takes the path through the host service below.
    if (!channel->session || !group->error.isNull()) {
      group->link(key, connected);
      return reply;
    }
    // A bridged session's link change waits on the host service for up to
    // 5 s and a reconnect for up to 100 s: both run outside the lock, the
    // session lent out of its channel, and the channel is looked up again
    // after.
    const bool was_failed = !channel->error.isNull();
    if (!connected || was_failed) channel->transport->set_link(false);
    // While the session is out, lent marks the channel as busy: a second link waits, and
    // drop_channel finds no session to queue. This function owns the session until it is put back.
    std::unique_ptr<NetworkBridgeSession> session = std::move(channel->session);
    channel->lent = session.get();
    lock.unlock();
    std::exception_ptr failure;
    try {
      // A sound session changes its link. After a failure, disconnecting closes it and connecting
      // replaces its connection through reconnect.
      if (!was_failed) session->link(connected);
      else if (!connected) session->close();
      else session->reconnect();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    session_returned.notify_all();
    group = nullptr;
    channel = nullptr;
    // Searched by the lent pointer, not the key: after a release and a new prepare, the same key
    // may name another channel with a session of its own.
    for (auto& [network_id, g] : groups)
      for (auto& [k, c] : g->channels)
        if (c.lent == session.get()) {
          group = g.get();
          channel = &c;
        }
    if (channel == nullptr) {
      // Released meanwhile: the session goes as its channel did.
      closing.push_back({std::move(session), false});
      if (failure) std::rethrow_exception(failure);
      throw missing();
    }
    channel->lent = nullptr;
    channel->session = std::move(session);
    // The failure is passed in with the session back in place, so session_linked can record it on
    // the channel or network. The reply is sent if it returns normally.
    group->session_linked(*channel, connected, was_failed, failure, closing);
    return reply;
  }
}

// Builds or reuses a channel for each enabled NIC outside NAT mode and returns the engine's
// backend string for it. Works as a unit: a throw inside the try releases what this runtime holds,
// including members from an earlier prepare. The mutex is held on entry and exit but freed during
// a bridged open.
Json::Value Broker::prepare(const Json::Value& request, const Json::Value& config,
                            std::unique_lock<std::mutex>& lock) {
  std::string vm_id = text(request["vm_id"]);
  std::string runtime_id = text(request["runtime_id"]);
  if (request["config_revision"] != member(config, "config_revision"))
    throw Error("CONFIG_CONFLICT", "Network configuration changed while preparing");
  Json::Value definitions = network_definitions(*store);
  validate_network_config(config, definitions);
  Json::Value leases(Json::arrayValue);
  std::filesystem::path lease_file = store->root / "networks" / "leases.json";
  if (std::filesystem::exists(lease_file)) leases = read_json(lease_file);
  Json::Value backends(Json::objectValue);
  try {
    for (const Json::Value& nic : network_interfaces(config)) {
      if (!enabled(nic) || member(nic, "mode") == Json::Value("nat")) continue;
      bool bridged = member(nic, "mode") == Json::Value("bridged");
      std::string network_id = text(member(nic, "network_id"));
      std::string nic_id = text(member(nic, "id"));
      std::string key = vm_id + "/" + nic_id;
      Json::Value definition, reservation;
      for (const Json::Value& def : definitions)
        if (member(def, "network_id") == Json::Value(network_id)) definition = def;
      if (leases.isArray())
        for (const Json::Value& lease : leases)
          if (member(lease, "network_id") == Json::Value(network_id) && member(lease, "vm_id") == Json::Value(vm_id) &&
              member(lease, "nic_id") == Json::Value(nic_id) && member(lease, "mac") == member(nic, "mac"))
            reservation = lease;
      if (definition.isNull() || (!bridged && reservation.isNull()))
        throw Error("NETWORK_RESERVATION_MISSING", "NIC has no committed network address reservation");
      verify_lan_forwards(*store, config, nic);
      auto it = groups.find(network_id);
      if (it == groups.end()) it = groups.emplace(network_id, std::make_unique<Group>(definition)).first;
      Group& group = *it->second;
      if (!group.error.isNull())
        throw Error("NETWORK_BACKEND_UNAVAILABLE", "This network requires targeted recovery", group.error);
      // The running group keeps the address range and type it was created with, so a change in
      // either is refused. Other changes, such as a new revision, are taken over by the assignment
      // below.
      if (member(group.definition, "ipv4") != member(definition, "ipv4") ||
          member(group.definition, "type") != member(definition, "type"))
        throw Error("NETWORK_CONFLICT", "Running network differs from saved definition; reconcile it");
      group.definition = definition;
      auto existing = group.channels.find(key);
      if (existing != group.channels.end()) {
        if (existing->second.runtime_id != runtime_id)
          throw Error("NETWORK_MEMBER_BUSY", "NIC is owned by another runtime");
      } else {
        Channel channel;
        std::exception_ptr link_failure;
        channel.nic = nic;
        channel.vm_id = vm_id;
        channel.runtime_id = runtime_id;
        channel.guest_address = bridged ? 0 : parse_ipv4(member(reservation, "ipv4"));
        Mac mac = parse_mac(member(nic, "mac"));
        // A runtime that lost its broker names the channel its engine still
        // uses: this broker takes it over, the guest keeps its card.
        const std::string held = text(member(member(request, "channels"), nic_id));
        if (held.empty()) {
          channel.transport = std::make_unique<NetworkTransport>(network_transport_name(), true);
        } else {
          // The name comes from the request, so it is compared with the channels of all groups
          // before adoption; otherwise two members could share one channel.
          for (const auto& [other_id, other] : groups)
            for (const auto& [other_key, member_channel] : other->channels)
              if (member_channel.transport && member_channel.transport->name() == held)
                throw Error("NETWORK_MEMBER_BUSY", "NIC is owned by another runtime");
          channel.transport = NetworkTransport::adopt(held);
        }
        if (bridged) {
          Json::Value binding = network_bridge_binding(*store, definition);
          BridgePosixNic descriptor{vm_id, nic_id, runtime_id, text(member(nic, "mac"))};
          // The open waits on the host service for up to 65 s: outside the
          // lock, then the network is looked at again.
          lock.unlock();
          std::unique_ptr<NetworkBridgeSession> session;
          try {
            session = network_bridge_session_open(binding, descriptor,
                                                  "bridge-" + digest(runtime_id + "/" + vm_id + "/" + nic_id));
          } catch (...) {
            // The outer catch calls release_locked, which needs the mutex, so it is taken back
            // before the exception leaves.
            lock.lock();
            throw;
          }
          // Its first link state is set here too, still unlocked.
          const bool up = member(nic, "link_state") == Json::Value("connected");
          try {
            session->link(up);
          } catch (...) {
            // Kept rather than thrown: the session is already open, and session_linked gets the
            // failure once the channel is in the group.
            link_failure = std::current_exception();
          }
          lock.lock();
          // While the lock was free the group may have been erased, so on this path the earlier
          // iterator and the group reference are not used past this point.
          it = groups.find(network_id);
          if (it == groups.end()) it = groups.emplace(network_id, std::make_unique<Group>(definition)).first;
          // The network may have failed or another request may have added this NIC meanwhile. The
          // new session is then queued for closing, and the throw goes through the release below.
          if (!it->second->error.isNull() || it->second->channels.count(key) != 0) {
            closing.push_back({std::move(session), false});
            throw Error("NETWORK_MEMBER_BUSY", "NIC is owned by another runtime");
          }
          channel.session = std::move(session);
        } else {
          switch_call([&] {
            group.switch_->add_member({key, mac, channel.guest_address, text(member(reservation, "dns_name")), false});
          });
        }
        Group& current = *it->second;
        const bool up = member(nic, "link_state") == Json::Value("connected");
        Channel& added = current.channels.emplace(key, std::move(channel)).first->second;
        if (added.session) current.session_linked(added, up, false, link_failure, closing);
        else current.link(key, up);
      }
      backends[nic_id] = "orvik,id=" + network_engine_backend_id(config, nic) +
                         ",channel=" + it->second->channels.at(key).transport->name();
    }
  } catch (...) {
    // If the release also fails, STATE_UNKNOWN replaces the first error and names the runtime to
    // reconcile; otherwise the bare throw passes on the original.
    try {
      release_locked(vm_id, runtime_id);
    } catch (...) {
      throw Error("STATE_UNKNOWN", "Network preparation failed and resources require reconciliation",
                  object({{"vm_id", vm_id}, {"runtime_id", runtime_id}}));
    }
    throw;
  }
  last_activity = std::chrono::steady_clock::now();
  return object({{"backends", backends}, {"runtime_id", id}});
}

// Must be called without the mutex: close() may wait on the host service, and the mutex is taken
// further down. Each session is tried even after one fails; the first failure is returned, not
// thrown.
std::exception_ptr Broker::close_sessions(SessionCloses& closes) {
  if (closes.empty()) return nullptr;
  std::exception_ptr first;
  std::vector<bool> closed(closes.size(), false);
  for (std::size_t i = 0; i < closes.size(); ++i) {
    try {
      closes[i].session->close();
      closed[i] = true;
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  {
    std::lock_guard<std::mutex> guard(mutex);
    bool returned = false;
    for (std::size_t i = 0; i < closes.size(); ++i) {
      if (!closes[i].give_back) continue;
      for (auto& [network_id, group] : groups)
        for (auto& [key, channel] : group->channels)
          if (channel.lent != nullptr && channel.lent == closes[i].session.get()) {
            // The null test in the condition matters here: once the session has moved out, its
            // pointer is null and would match each channel that has nothing lent.
            channel.lent = nullptr;
            channel.session = std::move(closes[i].session);
            // After a failed close the flag stays set, so status goes on showing the cleanup as
            // pending.
            if (closed[i]) channel.close_pending = false;
            returned = true;
          }
    }
    if (returned) session_returned.notify_all();
  }
  // Sessions whose channels went meanwhile end here, unlocked; one whose
  // close failed asks for recovery once more as it goes.
  closes.clear();
  return first;
}

// The entry point for requests: runs the operation under the mutex, then closes the sessions it
// queued with the mutex free, so other members' frames are not held up.
Json::Value Broker::handle(const Json::Value& request) {
  SessionCloses sessions;
  Json::Value reply;
  std::exception_ptr failed;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Caught so that the queue is emptied after a failure too; a failed prepare leaves its
    // released sessions there.
    try {
      reply = handle_locked(request, lock);
    } catch (...) {
      failed = std::current_exception();
    }
    sessions.swap(closing);
  }
  std::exception_ptr close_failed = close_sessions(sessions);
  // The operation's own failure comes first. A failed close is reported for release alone, whose
  // result stands for the cleanup; other operations still answer.
  if (failed) std::rethrow_exception(failed);
  if (close_failed && text(request["op"]) == "release") std::rethrow_exception(close_failed);
  return reply;
}

Json::Value Broker::handle_locked(const Json::Value& request, std::unique_lock<std::mutex>& lock) {
  if (!request.isObject()) throw Error("PROTOCOL_MISMATCH", "Network broker/client versions do not match");
  const Json::Value& protocol = request["network_protocol"];
  if (!store::is_int(protocol, 1) || request["network_build_id"] != Json::Value(network_build_id()))
    throw Error("PROTOCOL_MISMATCH", "Network broker/client versions do not match");
  if (request["root_id"] != member(store->record, "root_id"))
    throw Error("ROOT_IDENTITY_CHANGED", "Network request belongs to another data root");
  std::string op = text(request["op"]);
  if (op == "inspect") return success(status_locked(), "");
  if (op == "reconcile") return success(reconcile(request), "");
  std::string vm_id = text(request["vm_id"]);
  std::string runtime_id = text(request["runtime_id"]);
  // Release comes before the runtime checks below, so members can be given back after their
  // runtime has ended or its VM directory is gone.
  if (op == "release") {
    release_locked(vm_id, runtime_id);
    return success(object({{"released", true}}), "");
  }
  Json::Value config = store->resolve(vm_id);
  std::filesystem::path dir = store->vm_dir(vm_id);
  if (runtime_id.empty() || existing_lock_available(dir / "runtime.lock") ||
      read_json(dir / "runtime.json")["runtime_id"] != Json::Value(runtime_id))
    throw Error("STALE_RUNTIME", "Network request does not own the current VM runtime");
  if (op == "link") return success(link(request, config, lock), "");
  if (op == "prepare") return success(prepare(request, config, lock), "");
  throw Error("INVALID_ARGUMENT", "Unknown network backend operation");
}

}  // namespace network
}  // namespace orvik
