// The Linux owned TAP port: a non-persistent TAP device opened through
// /dev/net/tun for one bridged NIC, marked as ours by its interface alias,
// journaled through its receipt, joined to a bridge the administrator runs,
// and gone with its descriptor.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/linux_common.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

namespace nl = bridge_netlink;
using bridge_linux::marker;

// Takes the error number as an argument because cleanup may overwrite errno; callers that drop the
// descriptor first save it beforehand. Zero stands for a failure without a system error.
[[noreturn]] void failed(const char* message, int err) {
  throw Error("NETWORK_HOST_PREPARATION_FAILED", message, object({{"native_error", err}}));
}

// How long close waits for the kernel to drop the device after the last
// descriptor went (it normally has when close returns).
constexpr int kGoneChecks = 40;
// 40 checks at 25 ms make about one second at the longest; the first check comes before any sleep.
constexpr auto kGoneInterval = std::chrono::milliseconds(25);

// The TAP once under `index` named `name` is gone: no link has the index,
// or the kernel gave it to another device.
bool gone(std::uint32_t index, const std::string& name) {
  // Name and type are compared as well because an index can be reused. An exception from the
  // lookup is passed on: close turns it into an unknown outcome.
  for (int i = 0; i < kGoneChecks; ++i) {
    nl::Link link;
    if (!nl::link_by_index(index, link) || link.name != name || link.kind != "tun") return true;
    std::this_thread::sleep_for(kGoneInterval);
  }
  return false;
}

// receipt_ is both the port's state and what the journal stores, so each step changes it first and
// then records it. The constructor registers and marks the device, attach makes it carry traffic,
// and close settles it. The descriptor keeps the device alive, so the port and the TAP end
// together.
class TapPort final : public BridgePosixPort {
 public:
  // Validates, registers and marks the device, journaling between the steps so that a crash leaves
  // a receipt showing how far it got. A constructor that throws gets no destructor call, so each
  // failure path drops the descriptor or calls close itself.
  TapPort(const LinuxBridgeTarget& target, const BridgePosixNic& nic, const std::string& resource_id,
          const std::string& name, BridgeReceiptJournal journal)
      : target_(target), journal_(std::move(journal)) {
    bridge_linux::require_net_admin();
    if (!bridge_linux::resource_id_form(resource_id) || !bridge::mac_form(nic.mac) ||
        !bridge_linux::interface_name_form(name)) {
      throw Error("INVALID_ARGUMENT", "Invalid owned TAP identity");
    }
    // Each byte takes three characters, so byte 3 of "02:00:00:aa:bb:01" starts at offset 9 and
    // gives 0xaa. The form check above is what lets the conversion assume hex digits.
    for (int i = 0; i < 6; ++i) mac_[i] = static_cast<unsigned char>(std::stoul(nic.mac.substr(i * 3, 2), nullptr, 16));
    // The lowest bit of the first byte marks a group address: 0x02 passes, 0x01 is refused.
    if ((mac_[0] & 1) != 0 || nic.mac == "00:00:00:00:00:00") {
      throw Error("INVALID_ARGUMENT", "TAP MAC must be nonzero unicast");
    }
    receipt_ = object({{"resource_id", resource_id},
                       {"state", "preparing"},
                       {"backend", "linux-tap"},
                       {"vm_id", nic.vm_id},
                       {"nic_id", nic.nic_id},
                       {"runtime_id", nic.runtime_id},
                       {"mac", nic.mac},
                       {"product_owned", true},
                       {"persistent_anchor", false},
                       {"interface_name", name}});
    // The name must be free: an existing device is never taken over.
    nl::Link existing;
    // Must come before registration, because TUNSETIFF can also attach to an existing TAP of that
    // name and would not necessarily fail.
    if (nl::link_by_name(name, existing)) failed("Cannot register owned TAP device", EEXIST);
    // Nonblocking, so send and receive return at once when the queue is full or empty.
    // Close-on-exec keeps a started program from inheriting the descriptor, which would hold the
    // device alive after close.
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) failed("Cannot open the Linux TUN device", errno);
    fd_ = fd;
    unsigned features = 0;
    // Without IFF_NO_PI the kernel puts a four-byte header before each frame, and the source MAC
    // would no longer be at offset 6.
    if (::ioctl(fd_, TUNGETFEATURES, &features) != 0 || (features & (IFF_TAP | IFF_NO_PI)) != (IFF_TAP | IFF_NO_PI)) {
      const int err = errno;
      drop_fd();
      failed("Loaded TAP version differs from the pinned package", err);
    }
    receipt_["kernel_load_verified"] = true;
    // Journal point 1: nothing exists on the host yet.
    try {
      // If this first record cannot be written, the device is not created at all; dropping the
      // descriptor is the whole cleanup.
      record();
    } catch (...) {
      drop_fd();
      throw;
    }
    try {
      // The zeroed request supplies the terminator that memcpy leaves out; the name form check has
      // to keep the name short enough for the field.
      ifreq request{};
      std::memcpy(request.ifr_name, name.c_str(), name.size());
      request.ifr_flags = IFF_TAP | IFF_NO_PI;
      if (::ioctl(fd_, TUNSETIFF, &request) != 0) {
        const int err = errno;
        drop_fd();
        failed("Cannot register owned TAP device", err);
      }
      nl::Link link;
      // The index is needed from here on, since a name can be given to another device later. Until
      // owned_ is set, a failure leads close to drop the descriptor without waiting for an index
      // it does not know.
      if (!nl::link_by_name(name, link) || link.kind != "tun") failed("Cannot read owned TAP device instance", ENODEV);
      index_ = link.index;
      // Set before anything else can fail, so that close confirms the removal from now on.
      owned_ = true;
      receipt_["state"] = "registered";
      receipt_["interface_index"] = Json::UInt64(index_);
      // The index is journaled before the alias is set. From here recovery can look for the device
      // by index instead of by name alone.
      record();  // point 2
      if (const int err = nl::set_alias(index_, marker(resource_id))) failed("Cannot name owned TAP instance", err);
      // Read back from the kernel: the marker is what later calls rely on to tell our device from
      // others, so a successful return is not enough.
      nl::Link named;
      if (!nl::link_by_index(index_, named) || named.alias != marker(resource_id) || named.name != name) {
        failed("Installed TAP ownership marker could not be verified", 0);
      }
      receipt_["ownership_marker_verified"] = true;
      record();  // point 3
      receipt_["state"] = "open";
      record();  // point 4: ready
    } catch (...) {
      // Removes the device and journals the outcome; close handles its own journal errors, so the
      // original exception is the one rethrown.
      close();
      throw;
    }
  }

  // The result is lost here, so an owner that needs to know whether the device went should call
  // close itself.
  ~TapPort() override { close(); }

  // A copy: a caller's receipt does not follow later changes of the port.
  Json::Value receipt() const override { return receipt_; }

  // Checks identity, turns on the carrier, brings the link up, then joins the bridge and journals.
  // It can be repeated, as a TAP already in the target bridge is left there.
  void attach() override {
    if (fd_ < 0) throw Error("NETWORK_HOST_PREPARATION_FAILED", "TAP port is closed");
    check();
    int on = 1;
    if (::ioctl(fd_, TUNSETCARRIER, &on) != 0) failed("TAP driver rejected a control operation", errno);
    if (const int err = nl::set_up(index_, true)) failed("TAP driver rejected a control operation", err);
    if (target_.join_on_attach) {
      nl::Link link;
      if (!nl::link_by_index(index_, link)) throw Error("NETWORK_BINDING_INVALID", "Owned TAP device is no longer operational");
      // Three cases: already in the target bridge, nothing to join; in no bridge, join; in another
      // bridge, refuse, because moving it would undo an operation unknown here.
      if (link.master != target_.bridge_index) {
        if (link.master != 0) {
          throw Error("STATE_UNKNOWN", "The new TAP already has bridge membership; reconcile its original operation");
        }
        // Checked right before the join because the bridge may have been replaced or reconfigured
        // since the plan was made.
        require_bridge();
        if (const int err = nl::set_master(index_, target_.bridge_index)) {
          failed("Cannot join the owned TAP to its bridge", err);
        }
      }
      receipt_["bridge_name"] = target_.bridge_name;
      receipt_["bridge_index"] = Json::UInt64(target_.bridge_index);
    }
    receipt_["media_connected"] = true;
    record();
  }

  // Reads without changing or journaling anything. Membership is compared when the port itself is
  // in charge of joining.
  void verify() override {
    if (fd_ < 0) throw Error("NETWORK_BINDING_INVALID", "Owned TAP device is no longer operational");
    const nl::Link link = check();
    if (!link.up) throw Error("NETWORK_BINDING_INVALID", "Owned TAP device is no longer operational");
    if (target_.join_on_attach && link.master != target_.bridge_index) {
      throw Error("NETWORK_BINDING_INVALID", "Owned TAP is no longer attached to its authorized Linux bridge");
    }
  }

  bool close() override {
    // A settled port returns at once, which lets the destructor follow an explicit close without
    // journaling twice.
    if (text_of(receipt_["state"]) == "released") return true;
    bool confirmed = true;
    if (owned_) {
      // Leave the bridge first, so that the bridge never forwards to a
      // half-gone port; only our own device (marker checked) is touched.
      nl::Link link;
      try {
        if (nl::link_by_index(index_, link) && link.alias == marker(resource_id()) && link.master != 0) {
          // A failure here is ignored: dropping the descriptor below removes the device, and its
          // bridge membership with it.
          nl::set_master(index_, 0);
        }
      } catch (const std::exception&) {
      }
      // Closing the descriptor is what removes the device; the check that follows just confirms
      // it.
      drop_fd();
      try {
        confirmed = gone(index_, receipt_["interface_name"].asString());
      } catch (const std::exception&) {
        confirmed = false;
      }
      // Left set when the removal is unconfirmed, so that another close looks again.
      if (confirmed) owned_ = false;
    } else {
      drop_fd();
    }
    receipt_["state"] = confirmed ? "released" : "outcome_unknown";
    receipt_["owned_resource_closed"] = confirmed;
    try {
      // A release that could not be journaled is reported as false, even if the device is gone.
      record();
    } catch (...) {
      return false;
    }
    return confirmed;
  }

  bool send(const unsigned char* bytes, std::size_t length) override {
    // A frame needs its 14-byte Ethernet header, at most 2048 bytes in total and our MAC as source
    // (bytes 6 to 11). Others are declined before the write, so a guest cannot speak under another
    // address.
    if (fd_ < 0 || bytes == nullptr || length < 14 || length > 2048 || std::memcmp(bytes + 6, mac_, 6) != 0) {
      return false;
    }
    for (;;) {
      const ssize_t written = ::write(fd_, bytes, length);
      if (written >= 0) {
        if (static_cast<std::size_t>(written) != length) failed("TAP write was incomplete", 0);
        return true;
      }
      if (errno == EINTR) continue;
      // The queue is full: the frame is not sent and false tells the caller, who may try again.
      // Other errors throw.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      failed("Cannot write a TAP Ethernet frame", errno);
    }
  }

  std::vector<unsigned char> receive() override {
    if (fd_ < 0) return {};
    for (;;) {
      const ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
      if (got >= 0) {
        // The buffer is far larger than the 2048 limit so that a longer frame is noticed; a buffer
        // of just that size would cut it short silently.
        if (static_cast<std::size_t>(got) > 2048) failed("Invalid TAP frame length", 0);
        return std::vector<unsigned char>(buffer_, buffer_ + got);
      }
      if (errno == EINTR) continue;
      // Nothing is waiting; the caller gets an empty vector, the same as from a closed port.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      failed("Cannot read a TAP Ethernet frame", errno);
    }
  }

 private:
  std::string resource_id() const { return receipt_["resource_id"].asString(); }

  void record() {
    // An empty callback is refused, so the port cannot pass a journal point without recording it.
    if (!journal_) throw Error("STATE_UNKNOWN", "The owned TAP receipt has no journal");
    journal_(receipt_);
  }

  void drop_fd() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting to -1 makes repeated calls harmless and marks the port closed for the other
    // methods.
    fd_ = -1;
  }

  // The device is present under its index with its name and marker.
  nl::Link check() {
    // Looked up by index first and then compared in name, marker and type, since an index alone
    // may by now belong to another device. The link read here is returned so that verify judges
    // the same snapshot.
    nl::Link link;
    if (!owned_ || !nl::link_by_index(index_, link)) {
      throw Error("NETWORK_BINDING_INVALID", "Owned TAP device is no longer operational");
    }
    if (link.alias != marker(resource_id()) || link.name != receipt_["interface_name"].asString() || link.kind != "tun") {
      throw Error("NETWORK_BINDING_INVALID", "Owned TAP adapter identity changed");
    }
    return link;
  }

  // The bridge the port joins is still the one the plan named, a bridge
  // with VLAN filtering off.
  void require_bridge() const {
    nl::Link bridge_link;
    if (!nl::link_by_index(target_.bridge_index, bridge_link) || bridge_link.name != target_.bridge_name ||
        bridge_link.kind != "bridge") {
      throw Error("NETWORK_BINDING_INVALID", "Prepared Linux bridge identity is no longer unambiguous");
    }
    if (bridge_link.vlan_filtering == 1) {
      throw Error("NETWORK_HOST_PREREQUISITE_MISSING", "The selected bridge is not executable");
    }
  }

  LinuxBridgeTarget target_;
  BridgeReceiptJournal journal_;
  Json::Value receipt_;
  // The one source address that send accepts.
  unsigned char mac_[6] = {};
  // -1 means closed.
  int fd_ = -1;
  std::uint32_t index_ = 0;
  // True from registration until the removal is confirmed, so it can outlast the descriptor.
  bool owned_ = false;
  unsigned char buffer_[65536];
};

}  // namespace

std::unique_ptr<BridgePosixPort> network_bridge_linux_open_port(const LinuxBridgeTarget& target,
                                                                const BridgePosixNic& nic,
                                                                const std::string& resource_id,
                                                                const std::string& interface_name,
                                                                BridgeReceiptJournal journal) {
  return std::make_unique<TapPort>(target, nic, resource_id, interface_name, std::move(journal));
}

// Settles a receipt whose owner is gone. It removes a device just when index, name, type and
// marker agree with the receipt; in doubt it throws and leaves the host as it was.
Json::Value network_bridge_linux_recover_port(const Json::Value& receipt) {
  bridge_linux::require_net_admin();
  const std::string resource_id = text_of(member(receipt, "resource_id"));
  const std::string name = text_of(member(receipt, "interface_name"));
  // The whole form is checked before any device is looked up. The upper limit keeps the index
  // within a positive 32-bit signed number, so the later narrowing loses nothing.
  if (!receipt.isObject() || member(receipt, "backend") != Json::Value("linux-tap") ||
      member(receipt, "product_owned") != Json::Value(true) || !bridge_linux::resource_id_form(resource_id) ||
      !bridge_linux::interface_name_form(name) || bridge_linux::count(receipt, "interface_index") > 0x7fffffffu) {
    throw Error("ACCESS_DENIED", "Invalid protected TAP recovery receipt");
  }
  // Works on a copy; the caller's receipt stays as it was.
  Json::Value result = receipt;
  const std::uint64_t index = bridge_linux::count(receipt, "interface_index");
  nl::Link link;
  if (index == 0) {
    // The device was never confirmed: a device under that name cannot be
    // proven ours, so only its absence settles the receipt.
    if (nl::link_by_name(name, link)) {
      throw Error("STATE_UNKNOWN", "Original TAP ownership cannot be proven; no device was removed");
    }
  } else if (nl::link_by_index(static_cast<std::uint32_t>(index), link)) {
    // The index may have been reused or the alias changed since the receipt was written. One
    // difference is enough to refuse.
    if (link.name != name || link.kind != "tun" || link.alias != marker(resource_id)) {
      throw Error("STATE_UNKNOWN", "The TAP resource marker changed; no device was removed");
    }
    // An accepted delete is not taken as proof: the device has to be seen gone before the receipt
    // may say so.
    if (nl::delete_link(link.index) != 0 || !gone(link.index, name)) {
      throw Error("STATE_UNKNOWN", "Owned TAP recovery did not complete");
    }
  }
  // Reached when the device was already absent or has just been removed, so running recovery again
  // on its own result gives the same answer while the device stays absent.
  result["state"] = "released";
  result["owned_resource_closed"] = true;
  return result;
}

}  // namespace orvik
