// Port serving: an "open" request turns its connection into the frame
// session of one bridged NIC. The service opens the NIC's owned TAP on the
// grant's bridge, answers with its receipt, then relays frames and link
// changes until the client releases the port, its authorization ends or the
// service stops. Every port is journalled under its port name.
#include <dirent.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <regex>
#include <thread>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kBatch = 64;
constexpr std::size_t kQueue = 64;

bool identity(const std::string& text) {
  static const std::regex pattern("[A-Za-z0-9][A-Za-z0-9_-]{0,99}");
  return std::regex_match(text, pattern);
}

// The previous record of a reopened port: confirmed released, for the same
// member, binding and authorization.
bool reopen_matches(const Json::Value& previous, const Json::Value& grant, const Json::Value& request) {
  const Json::Value& nic = member(request, "nic");
  return previous.isObject() && text_of(member(previous, "state")) == "released" &&
         member(previous, "owned_resource_closed") == Json::Value(true) &&
         member(previous, "backend") == Json::Value("linux-tap") && member(previous, "vm_id") == member(nic, "vm_id") &&
         member(previous, "nic_id") == member(nic, "nic_id") && member(previous, "mac") == member(nic, "mac") &&
         member(previous, "binding_id") == member(request, "binding_id") &&
         member(previous, "context") == member(grant, "context") &&
         member(previous, "root_path_hash") == member(grant, "root_path_hash") &&
         member(previous, "request_id") == member(request, "request_id");
}

// The descriptor of this process that holds the TAP named `name` (-1 when
// none is found): the port keeps it, the frame loop only waits on it.
int tap_descriptor(const std::string& name) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr || name.empty()) {
    if (dir != nullptr) ::closedir(dir);
    return -1;
  }
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(dir)) continue;
    char target[64] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target) != "/dev/net/tun") continue;
    ifreq request{};
    if (::ioctl(fd, TUNGETIFF, &request) == 0 && name == request.ifr_name) {
      found = fd;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

bool authorized(const Peer& peer) { return peer.elevated || posix_service_user_allowed(network_host::read_users(), peer.sid); }

}  // namespace

void serve_port(Pipe& pipe, const Json::Value& request, const Peer& peer, bool& streaming) {
  ServiceState& s = state();
  std::unique_lock<std::mutex> lock(s.guard);
  const std::string binding_id = text_of(member(request, "binding_id"));
  const Json::Value& nic_value = member(request, "nic");
  if (!s.running) throw Error("SERVICE_NOT_RUNNING", "Service is stopping; retry after service start");
  if (!authorized(peer)) {
    throw Error("SERVICE_AUTHORIZATION_REQUIRED", "Run service install locally to authorize this user");
  }
  if (binding_id.rfind("bridge-grant-", 0) != 0) throw Error("NETWORK_BINDING_INVALID", "Bridge binding changed");
  const Json::Value grant = network_host::read_record(binding_id);
  if (!grant.isObject()) throw Error("NETWORK_BINDING_INVALID", "Bridge binding changed");
  const std::string sid = peer.elevated ? text_of(member(member(grant, "context"), "caller_sid")) : peer.sid;
  bridge_plan::validate_context(grant, sid, true);
  if (text_of(member(grant, "state")) != "authorized" ||
      member(request, "binding_revision") != member(grant, "binding_revision") ||
      member(request, "context") != member(grant, "context") ||
      member(request, "root_path_hash") != member(grant, "root_path_hash")) {
    throw Error("NETWORK_BINDING_INVALID", "Bridge binding changed");
  }
  const BridgePosixNic nic{text_of(member(nic_value, "vm_id")), text_of(member(nic_value, "nic_id")),
                           text_of(member(nic_value, "runtime_id")), text_of(member(nic_value, "mac"))};
  const std::string request_id = text_of(member(request, "request_id"));
  if (!nic_value.isObject() || !identity(nic.vm_id) || !identity(nic.nic_id) || !identity(nic.runtime_id) ||
      !identity(request_id)) {
    throw Error("INVALID_ARGUMENT", "Invalid bridge member identity");
  }
  if (!bridge::mac_form(nic.mac)) throw Error("INVALID_ARGUMENT", "Invalid bridge member identity");
  const std::string key = binding_id + "/" + nic.vm_id + "/" + nic.nic_id;
  if (s.members.count(key) != 0 || s.macs.count(nic.mac) != 0) {
    throw Error("NETWORK_MEMBER_BUSY", "Bridge member or MAC is already active");
  }
  const std::string port_name = "port-" + digest(sid + "/" + binding_id + "/" + request_id);
  const Json::Value previous = network_host::read_record(port_name);
  const bool reopen = member(request, "reopen") == Json::Value(true);
  if (reopen ? !reopen_matches(previous, grant, request) : !previous.isNull()) {
    throw Error("STATE_UNKNOWN",
                "An original bridge port must be confirmed closed with the same member and authorization before "
                "reopening");
  }
  s.members.insert(key);
  s.macs.insert(nic.mac);

  // Each report of the port is stored with the members the service adds.
  auto journal = [&](const Json::Value& reported) {
    Json::Value record = reported;
    record["binding_id"] = binding_id;
    record["context"] = grant["context"];
    record["root_path_hash"] = grant["root_path_hash"];
    record["request_id"] = request_id;
    if (reopen) {
      record["reopen_count"] = Json::UInt64(member(previous, "reopen_count").asUInt64() + 1);
      record["last_closed_attempt"] = object({{"state", member(previous, "state")},
                                              {"owned_resource_closed", member(previous, "owned_resource_closed")},
                                              {"observed_at", timestamp()}});
    }
    network_host::write_record(port_name, record);
  };

  std::unique_ptr<BridgePosixPort> port;
  // A failure while a port may exist: the member goes only when its release
  // is confirmed, else it stays registered as an orphan.
  auto close_rule = [&] {
    if (!lock.owns_lock()) lock.lock();
    bool confirmed;
    if (port) {
      confirmed = port->close();
    } else {
      Json::Value record;
      try {
        record = network_host::read_record(port_name);
      } catch (...) {
      }
      confirmed = record.isNull() || text_of(member(record, "state")) == "released";
    }
    if (confirmed) {
      s.members.erase(key);
      s.macs.erase(nic.mac);
      s.orphan_members.erase(key);
    } else {
      s.orphan_members.insert(key);
    }
    port.reset();
  };

  try {
    const std::string interface_name = "ovt" + port_name.substr(5, 12);
    port = network_bridge_linux_open_port(network_bridge_linux_target(grant), nic, port_name, interface_name, journal);
    network_bridge_linux_attach_native(grant, port->receipt());
    port->attach();
    port->verify();
    network_bridge_linux_verify_native(grant, port->receipt());
    lock.unlock();
    pipe.send_json(success(object({{"resource", port->receipt()},
                                   {"protocol", Json::Value(kProtocol)},
                                   {"build_id", build_identity()}}),
                           "", "completed"));
    streaming = true;

    bool link = false;
    bool release = false;
    std::deque<Bytes> outbound;
    auto next_check = Clock::now();
    int idle_passes = 0;
    const int tap_fd = tap_descriptor(text_of(member(port->receipt(), "interface_name")));
    while (s.running && !release) {
      bool moved = false;
      lock.lock();
      if (Clock::now() >= next_check) {
        if (!authorized(peer)) {
          throw Error("SERVICE_AUTHORIZATION_REQUIRED", "Linux service authorization ended; closing only this port");
        }
        if (!posix_bridge_live_grant_matches(network_host::read_record(binding_id), grant)) {
          throw Error("NETWORK_BINDING_INVALID", "Bridge authorization ended; closing only this port");
        }
        next_check = Clock::now() + std::chrono::seconds(1);
      }
      for (int i = 0; i < kBatch && !release; ++i) {
        Bytes message = pipe.receive(0);
        if (message.empty()) break;
        moved = true;
        if (message.size() == 1 && message[0] == 2) {
          release = true;
        } else if (message.size() == 1 && message[0] == 1) {
          port->verify();
          network_bridge_linux_verify_native(grant, port->receipt());
          link = true;
          outbound.clear();
          outbound.push_back(Bytes{0x81});
        } else if (message.size() == 1 && message[0] == 0) {
          link = false;
          outbound.clear();
          outbound.push_back(Bytes{0x80});
        } else if (message.size() < 14 || message.size() > 2048) {
          throw Error("PROTOCOL_MISMATCH", "Invalid Ethernet frame");
        } else if (link) {
          port->send(message.data(), message.size());
        }
      }
      for (int i = 0; i < kBatch; ++i) {
        std::vector<unsigned char> frame = port->receive();
        if (frame.empty()) break;
        moved = true;
        if (link && outbound.size() < kQueue) outbound.emplace_back(frame.begin(), frame.end());
      }
      lock.unlock();
      pipe.flush();
      while (!outbound.empty() && pipe.send(outbound.front().data(), outbound.front().size())) outbound.pop_front();
      // An idle port (nothing moved for 100 ms) sleeps until its client or
      // its TAP has something, so idle members cost next to nothing; the
      // authorization is still checked every second.
      idle_passes = moved ? 0 : idle_passes + 1;
      if (idle_passes > 50 && outbound.empty()) {
        pollfd p[2] = {{pipe.fd(), POLLIN, 0}, {tap_fd, POLLIN, 0}};
        ::poll(p, tap_fd >= 0 ? 2 : 1, tap_fd >= 0 ? 50 : 8);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }

    // Release: asked for, or the service stops.
    lock.lock();
    network_bridge_linux_detach_native(grant, port->receipt());
    if (!port->close()) throw Error("STATE_UNKNOWN", "Owned TAP cleanup remains unconfirmed");
    s.members.erase(key);
    s.macs.erase(nic.mac);
    s.orphan_members.erase(key);
    lock.unlock();
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    const std::uint8_t done = 0x82;
    while (!pipe.send(&done, 1)) {
      if (Clock::now() >= deadline) throw Error("STATE_UNKNOWN", "Release receipt delivery failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!pipe.flush()) {
      if (Clock::now() >= deadline) throw Error("STATE_UNKNOWN", "Release receipt delivery failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    port.reset();
  } catch (...) {
    close_rule();
    throw;
  }
}

Json::Value recover_port(const Json::Value& record) { return network_bridge_linux_recover_port(record); }

}  // namespace orvik::host_service
