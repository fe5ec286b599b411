// A running named network: its switch, its NAT uplink and its member channels.
#include <arpa/inet.h>

#include "frontend/network/broker/bridge.h"
#include "frontend/network/broker/broker.h"
#include "frontend/network/broker/nat.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/network_transport.h"

namespace orvik::network {

Channel::Channel() = default;
Channel::~Channel() {
  // The forward set first, the transport last: its destruction writes the
  // link down, so the engine sees the channel end at once.
  forwards = NetworkForwardSet();
  error = Json::Value();
  session.reset();
  transport.reset();
}
// The user-declared destructor suppresses the implicit moves, so they are defaulted by hand; a
// channel is moved into the group's map and its transport has a single owner.
Channel::Channel(Channel&&) noexcept = default;
Channel& Channel::operator=(Channel&&) noexcept = default;

// Tells session_linked() whether a failed session call must also fail the channel. No session, or
// a receipt that cannot be read, counts as no, so the question itself raises no error.
bool Channel::process_scoped_port() const {
  try {
    if (!session) return false;
    const Json::Value backend = member(session->receipt(), "backend");
    return backend == Json::Value("windows-dedoz") || backend == Json::Value("linux-tap");
  } catch (...) {
    return false;
  }
}

// Builds the record kept in Group::error and Channel::error, where any non-null value marks the
// failed state. Only an Error brings its own code; other exceptions get the general backend code
// and keep their message.
Json::Value error_record(const std::exception& error) {
  const auto* e = dynamic_cast<const Error*>(&error);
  return object({{"code", e ? e->code : std::string("NETWORK_BACKEND_UNAVAILABLE")},
                 {"message", error.what()},
                 {"observed_at", timestamp()}});
}

// Hashing makes any network id a valid DNS label: "net-" plus 24 digest characters is 28, well
// under the 63 that dns_normalize() allows. Equal ids give equal zones.
std::string network_zone(const std::string& network_id) {
  return "net-" + digest(network_id).substr(0, 24) + ".vm.internal";
}

namespace {

std::string text(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }

}  // namespace

// A bridged network gets neither switch nor NAT, and shared-nat gets both. Other types get a kind
// 1 switch alone, whose gateway stays 0 because ManagedSwitch refuses a gateway for that kind.
Group::Group(Json::Value def) : definition(std::move(def)) {
  std::string type = text(member(definition, "type"));
  const Json::Value& ipv4 = member(definition, "ipv4");
  if (type != "bridged") {
    SwitchConfig config;
    config.kind = type == "shared-nat" ? 0 : 1;
    std::string cidr = text(member(ipv4, "cidr"));
    std::size_t slash = cidr.find('/');
    config.network = parse_ipv4(Json::Value(cidr.substr(0, slash)));
    if (slash == std::string::npos) throw Error("INVALID_ARGUMENT", "Invalid managed network IPv4 address");
    unsigned long prefix = std::stoul(cidr.substr(slash + 1));
    // Clamping comes before the narrowing cast: 4294967320 would otherwise wrap to 24 and pass.
    // The value 33 is still refused by the switch.
    config.prefix = prefix > 32 ? 33 : static_cast<std::uint32_t>(prefix);
    config.gateway = config.kind == 0 ? parse_ipv4(member(ipv4, "gateway")) : 0;
    config.service_address = parse_ipv4(member(ipv4, "dns"));
    config.zone = network_zone(text(member(definition, "network_id")));
    try {
      switch_ = std::make_unique<ManagedSwitch>(config);
    } catch (const std::invalid_argument& e) {
      throw Error("INVALID_ARGUMENT", e.what());
    }
  }
  // Both callbacks hold `this` and use switch_, so the switch is built first and the group must
  // stay at its address while the NAT lives. The first sends NAT frames to members; the second
  // finds the MAC of a connected member by its IPv4 address and returns false when there is none.
  if (type == "shared-nat")
    nat = std::make_unique<Nat>(
        ipv4, [this](const Bytes& frame) { deliver(switch_->receive_uplink(frame)); },
        [this](std::uint32_t address, std::uint8_t* mac) {
          for (const auto& [id, m] : switch_->members())
            if (m.ipv4 == address && m.connected) {
              std::copy(m.mac.begin(), m.mac.end(), mac);
              return true;
            }
          return false;
        });
}

Group::~Group() {
  // The NAT goes first because its callbacks reach into the switch and the channels.
  nat.reset();
  channels.clear();
  switch_.reset();
}

void Group::release_forwards(Channel& channel) {
  if (!nat) return;
  channel.forwards.release([&](const Json::Value& rule, bool add) { nat->forward(rule, channel.guest_address, add); });
}

// Opens or closes a member's link on a managed network. An unknown key throws std::out_of_range
// from at(). Going up acquires the forwards before the link is raised; going down lowers the link
// before they are released.
void Group::link(const std::string& key, bool up) {
  Channel& channel = channels.at(key);
  // On a failed network both directions force the link down. A down request then succeeds, so that
  // members can still be stopped, while an up request throws with the stored record as details.
  if (!error.isNull()) {
    channel.transport->set_link(false);
    channel.connected = false;
    if (!up) {
      if (switch_) switch_->set_connected(key, false);
      release_forwards(channel);
      return;
    }
    throw Error("NETWORK_BACKEND_UNAVAILABLE", "This network failed; stop its members and reconcile it", error);
  }
  if (channel.lent) throw Error("NETWORK_MEMBER_BUSY", "NIC is owned by another runtime");
  // A bridged member's link goes through the broker, whose session calls
  // wait on the host service outside its mutex.
  if (channel.session) throw Error("INVALID_STATE", "Bridged member link changes go through the broker");
  // A member whose ring broke stays down until its machine starts again.
  if (!channel.error.isNull() && up)
    throw Error("NETWORK_CHANNEL_FAILED", "This NIC's channel failed; restart its machine", channel.error);
  // A member that is already down still goes on while it holds forward rules, so a release that
  // did not finish can be tried again.
  if (channel.connected == up && (up || channel.forwards.rules().empty())) return;
  auto callback = [&](const Json::Value& rule, bool add) {
    if (!nat) throw Error("INVALID_STATE", "Forwarding requires NAT");
    nat->forward(rule, channel.guest_address, add);
  };
  if (up) {
    std::vector<Json::Value> rules;
    const Json::Value& forwards = member(channel.nic, "forwards");
    if (forwards.isArray())
      for (const Json::Value& rule : forwards)
        if (member(rule, "enabled") == Json::Value(true)) rules.push_back(rule);
    // If a rule cannot be opened, this throws before the link, the switch or the connected flag
    // has changed, and the member stays down.
    channel.forwards.acquire(rules, callback);
  } else {
    channel.transport->set_link(false);
    switch_->set_connected(key, false);
    channel.connected = false;
    channel.forwards.release(callback);
    return;
  }
  channel.transport->heartbeat();
  channel.transport->set_link(up);
  switch_->set_connected(key, up);
  channel.connected = up;
}

namespace {

// Lends the channel's session to `closing` until its close has run.
void hand_to_close(Channel& channel, SessionCloses& closing) {
  if (!channel.session) return;
  channel.close_pending = true;
  // The raw pointer is taken before the move empties channel.session. While it is set, link()
  // answers NETWORK_MEMBER_BUSY.
  channel.lent = channel.session.get();
  closing.push_back({std::move(channel.session), true});
}

}  // namespace

// Finishes a bridged member's link change once the session call has returned, with `failure`
// holding what that call threw. The group may have failed in the meantime, so its error is checked
// before the link is raised.
void Group::session_linked(Channel& channel, bool up, bool was_failed, std::exception_ptr failure,
                           SessionCloses& closing) {
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      // The channel is marked failed before the rethrow, so the caller still receives the first
      // exception.
      if (channel.process_scoped_port()) fail_channel(channel, e, closing);
      throw;
    }
  }
  if (!error.isNull()) {
    // The network failed while the session call ran: the session goes as
    // the others of the network went.
    channel.transport->set_link(false);
    channel.connected = false;
    if (was_failed && !up)
      channel.close_pending = false;
    else
      hand_to_close(channel, closing);
    if (up) throw Error("NETWORK_BACKEND_UNAVAILABLE", "This network failed; stop its members and reconcile it", error);
    return;
  }
  // Taking down a channel that had failed keeps its error; only a successful up clears it.
  if (was_failed) {
    channel.close_pending = false;
    if (!up) return;
    channel.error = Json::Value();
  }
  channel.transport->heartbeat();
  channel.transport->set_link(up);
  channel.connected = up;
}

// Sends a switch result to its destinations. Connection is checked here as well as in the switch,
// and frames for unknown or down members are dropped. Uplink frames go to the NAT, whose failure
// flag is read after each one.
void Group::deliver(const FrameBatch& batch) {
  for (const Delivery& d : batch.deliveries) {
    auto it = channels.find(d.member);
    if (it != channels.end() && it->second.connected)
      it->second.transport->send(d.frame.data(), d.frame.size());
  }
  if (!nat) return;
  for (const Bytes& frame : batch.uplink) {
    nat->input(frame);
    if (nat->failed()) throw Error("STATE_UNKNOWN", "Managed NAT delivery failed");
  }
}

// Records the error, which makes link() refuse further ups, then takes every channel down. Each
// channel has its own try block, so one that throws does not keep the rest up. Bridged sessions
// are only queued in `closing` for the caller to close.
void Group::fail_group(const std::exception& e, SessionCloses& closing) noexcept {
  error = error_record(e);
  for (auto& [key, channel] : channels) {
    try {
      channel.transport->set_link(false);
      channel.connected = false;
      if (channel.session) {
        hand_to_close(channel, closing);
        continue;
      }
      if (switch_) switch_->set_connected(key, false);
      if (nat) release_forwards(channel);
    } catch (...) {
    }
  }
}

void Group::fail_channel(Channel& channel, const std::exception& e, SessionCloses& closing) noexcept {
  channel.error = error_record(e);
  try {
    channel.transport->set_link(false);
    channel.connected = false;
    // A bridged member is no switch member: its session goes to be closed.
    if (channel.session) {
      hand_to_close(channel, closing);
      return;
    }
    // The channel does not hold its map key, so the key is found by comparing addresses.
    for (auto& [key, c] : channels)
      if (&c == &channel && switch_) switch_->set_connected(key, false);
    release_forwards(channel);
  } catch (...) {
  }
}

}  // namespace orvik::network
