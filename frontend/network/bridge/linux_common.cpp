/*
 * Answers the small questions the Linux bridge code asks before it acts: whether the process may
 * change networking, whether the TUN device exists, and whether an ID or name has the accepted
 * form. It also derives the adapter ID and the alias marker by which links are recognized later.
 * Nothing here changes the host or keeps state.
 */
#include "frontend/network/bridge/linux_common.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::bridge_linux {

namespace {
bool hex_run(const std::string& text, std::size_t from, std::size_t count) {
  if (text.size() != from + count) return false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

bool has_net_admin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  // Version 3 of the capability call fills two 32-bit words, so a single struct would be overrun.
  // Pid 0 in the header means the calling thread.
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

void require_net_admin() {
  if (!has_net_admin()) {
    throw Error("LOCAL_AUTHORIZATION_REQUIRED", "Native bridge changes require the locally authorized host role");
  }
}

bool tun_available() {
  struct stat facts {};
  return ::stat("/dev/net/tun", &facts) == 0 && S_ISCHR(facts.st_mode) && ::major(facts.st_rdev) == 10 &&
         ::minor(facts.st_rdev) == 200;
}

bool resource_id_form(const std::string& id) {
  return (id.rfind("port-", 0) == 0 && hex_run(id, 5, 64)) || (id.rfind("brp-", 0) == 0 && hex_run(id, 4, 32));
}

bool interface_name_form(const std::string& name) {
  // The kernel allows 15 characters plus the terminator; "orvk" with 11 digest characters just
  // fits.
  if (name.empty() || name.size() > 15) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The name is lowercased before hashing, so "Eth0" and "eth0" share one ID; a lookup by ID must
// therefore allow for two matches.
std::string adapter_id(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "adapter-" + digest(std::string("linux-x64/name/") + lower).substr(0, 32);
}

std::string marker(const std::string& resource_id) { return "orvik " + resource_id; }

void require(bool ok, const char* code, const char* message) {
  if (!ok) throw Error(code, message);
}

// JSON integers may be held as signed or unsigned, so both are read. Negative numbers, strings and
// fractions give 0, which callers treat as no index.
std::uint64_t count(const Json::Value& value, const char* key) {
  const Json::Value& item = member(value, key);
  if (item.type() == Json::uintValue) return item.asUInt64();
  if (item.type() == Json::intValue && item.asInt64() >= 0) return static_cast<std::uint64_t>(item.asInt64());
  return 0;
}

}  // namespace orvik::bridge_linux
