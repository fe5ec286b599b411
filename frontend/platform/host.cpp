#include "frontend/platform/host.h"

#include <cpuid.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

constexpr size_t kMaxPathUnits = 32768;

// A usable folder from an environment variable: set, not empty, absolute and
// not over-long.
bool usable(const char* value) {
  return value != nullptr && value[0] == '/' && std::strlen(value) < kMaxPathUnits;
}

// HRESULT form of a failed call: facility Win32 with the mapped error number,
// 0 for success.
uint32_t result_code(int rc, int err) {
  if (rc >= 0) return 0;
  return 0x80070000u | (system_error_number(err) & 0xFFFFu);
}

std::string read_small_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  std::string text;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return text;
}

// 23 bits derived from the kernel's boot identifier, so that a process id and
// start time recorded before a reboot never match a process after it.
uint64_t boot_tag() {
  static const uint64_t tag = [] {
    std::string id = read_small_file("/proc/sys/kernel/random/boot_id");
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : id) {
      if (c == '\n') break;
      h = (h ^ c) * 1099511628211ull;
    }
    return (h & 0x7FFFFFu) | 0x800000u;  // never zero
  }();
  return tag;
}

}  // namespace

std::filesystem::path local_app_data() {
  if (const char* v = std::getenv("LOCALAPPDATA"); usable(v)) return v;
  if (const char* v = std::getenv("XDG_DATA_HOME"); usable(v)) return v;
  if (const char* home = std::getenv("HOME"); usable(home)) {
    std::filesystem::path p = std::filesystem::path(home) / ".local" / "share";
    if (p.native().size() < kMaxPathUnits) return p;
  }
  throw Error("IO_ERROR", "LOCALAPPDATA unavailable; specify --root");
}

std::filesystem::path default_root() {
  std::filesystem::path base = local_app_data();
  // A trailing separator in the variable gives no doubled separator.
  std::string text = base.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::filesystem::path(text) / "orvik" / "data";
}

std::filesystem::path executable() {
  std::string buffer(kMaxPathUnits, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) throw Error("IO_ERROR", "Executable path unavailable");
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

namespace {

// Whether the processor offers hardware virtualization (VMX or SVM), as
// the engine asks it. A /dev/kvm without it (a paravirtual KVM inside
// another virtual machine) emulates a guest's 16- and 32-bit code itself,
// and its emulator stops at the first x87 instruction of the firmware.
bool processor_virtualizes() {
  unsigned a, b, c, d;
  if (__get_cpuid(1, &a, &b, &c, &d) && (c & (1u << 5))) return true;       // VMX
  return __get_cpuid(0x80000001, &a, &b, &c, &d) && (c & (1u << 2)) != 0;  // SVM
}

}  // namespace

Json::Value host_inspect() {
  // The probe asks the kernel's hypervisor interface what the accelerator
  // needs: the device opens, speaks API version 12, supports user memory
  // regions, and lets us create a VM with one vCPU. Each step's result is
  // recorded in the same form the document uses everywhere: 0 for success,
  // else 0x8007xxxx with the error number.
  Json::Value probe = object({{"api_present", false}, {"hypervisor_present", false}, {"partition_initialized", false}});
  int kvm = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (kvm < 0) {
    probe["load_error"] = Json::UInt(system_error_number(errno));
  } else {
    int version = ::ioctl(kvm, KVM_GET_API_VERSION, 0);
    if (version == KVM_API_VERSION) {
      probe["api_present"] = true;
      int cap = ::ioctl(kvm, KVM_CHECK_EXTENSION, KVM_CAP_USER_MEMORY);
      probe["capability_hresult"] = Json::UInt(result_code(cap, errno));
      if (cap > 0) {
        probe["hypervisor_present"] = true;
        int vm = ::ioctl(kvm, KVM_CREATE_VM, 0);
        probe["create_hresult"] = Json::UInt(result_code(vm, errno));
        if (vm >= 0) {
          int vcpu = ::ioctl(vm, KVM_CREATE_VCPU, 0);
          probe["setup_hresult"] = Json::UInt(result_code(vcpu, errno));
          probe["partition_initialized"] = vcpu >= 0;
          if (vcpu >= 0) ::close(vcpu);
          int rc = ::close(vm);
          probe["delete_hresult"] = Json::UInt(result_code(rc, errno));
        }
      }
    }
    ::close(kvm);
  }
  probe["hardware_virtualization"] = processor_virtualizes();
  bool whpx = probe["partition_initialized"].asBool();
  Json::Value acceleration = object({{"compiled", array({"tcg", "whpx"})},
                                     {"host_available", object({{"tcg", true}, {"whpx", whpx}})},
                                     {"whpx_probe", probe},
                                     {"automatic_fallback", false}});
  return object({{"os", "linux"},
                 {"architecture", "x86_64"},
                 {"executable", utf8(executable())},
                 {"acceleration", acceleration}});
}

uint64_t process_creation_stamp(uint32_t pid) {
  if (pid == 0 || pid > 0x7FFFFFFFu) return 0;
  std::string stat = read_small_file(("/proc/" + std::to_string(pid) + "/stat").c_str());
  // The command name may hold spaces and parentheses: fields resume after the
  // last ')'. Then: state (field 3) ... start time (field 22).
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x") return 0;
  std::string field;
  for (int i = 4; i < 22; ++i) fields >> field;
  unsigned long long start = 0;
  if (!(fields >> start)) return 0;
  return (boot_tag() << 40) | (start & ((1ull << 40) - 1));
}

uint64_t host_uptime_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace orvik
