// The service process: start-up checks, the recovery scan of port records,
// the accept loop with its 128 connection slots, one thread per connection,
// and the stop on SIGTERM.
#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

// The listen backlog is also 128, but it is separate: it holds connections not yet accepted, while
// a slot is taken only after accept.
constexpr std::size_t kSlots = 128;
const char* const kReadyFile = "/run/orvik-network-host/ready.json";

// Reads errno while building the error, so it must be called straight after the failing system
// call, before anything else can overwrite errno.
Error denied(const char* message) {
  return Error("ACCESS_DENIED", message, object({{"native_error", Json::Value(system_error_number(errno))}}));
}

// The accept loop clears `free` before it starts a thread; that thread sets it again as its last
// step. The flag is atomic because the two sides share it without a lock. A free slot may still
// hold a finished thread that needs joining.
struct Slot {
  std::atomic<bool> free{true};
  std::thread thread;
};

// Whether `request` carries this build's envelope: protocol the unsigned
// integer 2, product version "1.1.1" and this build identity.
void check_version(const Json::Value& request) {
  const Json::Value& protocol = member(request, "protocol");
  // The type test comes before isUInt() because JsonCpp also counts the real number 2.0 as an
  // unsigned integer. So 2 passes, while 2.0, "2" and -2 are refused. The && order keeps asUInt()
  // and asString() from running on a value of another type.
  const bool ok = request.isObject() && (protocol.type() == Json::intValue || protocol.type() == Json::uintValue) && protocol.isUInt() &&
                  protocol.asUInt() == kProtocol && member(request, "product_version").isString() &&
                  request["product_version"].asString() == kProductVersion && member(request, "build_id").isString() &&
                  request["build_id"].asString() == build_identity();
  if (!ok) throw Error("SERVICE_VERSION_MISMATCH", "Bridge client and service version/build differ");
}

// Runs on the slot's own thread: one request, then either one reply or, for "open", a port session
// in serve_port. No exception may leave this function, since one escaping a std::thread ends the
// whole process.
void serve_connection(int fd, Slot& slot) {
  bool streaming = false;
  std::unique_ptr<Pipe> pipe;
  try {
    pipe = std::make_unique<Pipe>(fd);
  } catch (...) {
    slot.free = true;
    return;
  }
  try {
    // A client that connects and stays silent holds its slot for at most these 5000 ms; then
    // receive fails and the client is sent that failure.
    const std::vector<std::uint8_t> bytes = pipe->receive(5000);
    const Json::Value request = decode(std::string(bytes.begin(), bytes.end()));
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's uid and pid, so the caller's identity never comes from the
    // request's own members.
    if (::getsockopt(pipe->fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
      throw denied("Cannot authenticate local bridge client");
    }
    Peer peer{std::to_string(cred.uid), cred.uid == 0, static_cast<int>(cred.pid)};
    check_version(request);
    if (text_of(member(request, "op")) == "open") {
      serve_port(*pipe, request, peer, streaming);
    } else {
      pipe->send_json(success(dispatch(request, peer), "", "completed"));
    }
  } catch (const Error& error) {
    // Once `streaming` is set, a JSON failure would land among the session's frames, so the
    // connection just closes.
    if (!streaming) {
      try {
        pipe->send_json(failure(error, ""));
      } catch (...) {
      }
    }
  } catch (...) {
  }
  // The pipe goes before the slot is marked free, so a reused slot never overlaps the old
  // connection.
  pipe.reset();
  slot.free = true;
}

// The recovery scan: every port record not "released" is registered as an
// orphan member, then recovered; a recovery that fails leaves it an orphan.
void recovery_scan() {
  ServiceState& s = state();
  DIR* dir = ::opendir(network_host::base().c_str());
  if (dir == nullptr) return;
  const std::regex pattern("port-[a-f0-9]{64}\\.json");
  // Names are gathered first because recovery rewrites records in this same directory, and readdir
  // does not specify whether it reports entries that change during a scan.
  std::vector<std::string> ids;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Drops ".json": a 74-character file name gives the 69-character record id.
    if (std::regex_match(name, pattern)) ids.push_back(name.substr(0, name.size() - 5));
  }
  ::closedir(dir);
  for (const std::string& id : ids) {
    Json::Value record;
    try {
      record = network_host::read_record(id);
    } catch (const Error&) {
      continue;  // a record that breaks the access rule is never used
    }
    if (!record.isObject() || text_of(member(record, "state")) == "released") continue;
    const std::string key = text_of(member(record, "binding_id")) + "/" + text_of(member(record, "vm_id")) + "/" +
                            text_of(member(record, "nic_id"));
    const std::string mac = text_of(member(record, "mac"));
    // Registering before recovery keeps the member and its MAC reserved if recover_port or the
    // write throws. No lock is needed here, since the scan ends before the listener and the
    // connection threads exist.
    s.members.insert(key);
    s.macs.insert(mac);
    s.orphan_members.insert(key);
    try {
      Json::Value recovered = recover_port(record);
      // The record is saved before the sets are cleared; if the write fails, the member stays an
      // orphan.
      network_host::write_record(id, recovered);
      if (text_of(member(recovered, "state")) == "released") {
        s.members.erase(key);
        s.orphan_members.erase(key);
        s.macs.erase(mac);
      }
    } catch (...) {
    }
  }
}

int listen_socket() {
  std::error_code ec;
  std::filesystem::create_directories(kRunDir, ec);
  // The explicit chmod is needed because the umask can narrow the mode of a newly created
  // directory.
  if (::chmod(kRunDir, 0755) != 0) throw denied("Cannot protect Linux network host resources");
  network_host::protect_path(kRunDir, false);
  // Non-blocking, so that accept4 returns EAGAIN instead of hanging when a client leaves between
  // poll and accept.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw denied("Cannot create the protected local bridge endpoint");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, kSocketPath);
  // A socket file left by a dead service is replaced; a live one (another
  // service answers) is not.
  struct stat st {};
  if (::lstat(kSocketPath, &st) == 0) {
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect succeeds only if some process is listening; a leftover socket file refuses it.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      ::close(fd);
      // The probe's connect succeeded, so errno holds no useful reason; it is set by hand for
      // denied() to report.
      errno = EADDRINUSE;
      throw denied("Cannot create the protected local bridge endpoint");
    }
    ::unlink(kSocketPath);
  }
  // Linux requires write permission on a socket file to connect, so 0666 admits every local user;
  // what each may do is decided later from its credentials. Clients cannot connect until listen
  // succeeds.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(kSocketPath, 0666) != 0 ||
      ::listen(fd, 128) != 0) {
    ::close(fd);
    throw denied("Cannot create the protected local bridge endpoint");
  }
  return fd;
}

void accept_loop(int listener, std::array<Slot, kSlots>& slots) {
  ServiceState& s = state();
  while (s.running) {
    pollfd p{listener, POLLIN, 0};
    // The stop signal only clears `running`; the 100 ms timeout bounds how long an idle loop takes
    // to notice.
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) throw denied("Cannot accept the local bridge connection");
    if (r <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      throw denied("Cannot accept the local bridge connection");
    }
    Slot* slot = nullptr;
    for (Slot& candidate : slots) {
      if (candidate.free) {
        slot = &candidate;
        break;
      }
    }
    const unsigned char greeting = slot != nullptr ? kGreetingReady : kGreetingBusy;
    // If the greeting cannot be sent the client has gone, and the slot, not yet claimed, stays
    // free.
    if (slot == nullptr || ::send(fd, &greeting, 1, MSG_NOSIGNAL) != 1) {
      // MSG_DONTWAIT keeps a refused client from stalling the accept loop.
      if (slot == nullptr) (void)!::send(fd, &greeting, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      continue;
    }
    // Assigning to a joinable std::thread terminates the process. The old thread has already set
    // `free`, so this join is brief.
    if (slot->thread.joinable()) slot->thread.join();
    // Must precede the thread's start: a connection that ended at once would set `free` to true,
    // and a later false would lose the slot for good.
    slot->free = false;
    slot->thread = std::thread(serve_connection, fd, std::ref(*slot));
  }
}

}  // namespace
}  // namespace orvik::host_service

namespace orvik {

int network_bridge_role_main() {
  using namespace host_service;
  // Only root, from the protected copy of this build that the registration
  // names, may be the service.
  network_host::system();
  const std::filesystem::path copy = protected_executable(build_identity());
  if (process_executable(static_cast<int>(::getpid())) != copy.string()) {
    throw Error("ACCESS_DENIED", "Start the protected Linux bridge role through local host preparation",
                object({{"native_error", Json::Value(0u)}}));
  }
  network_host::validate_base(false);
  network_host::protect_path(copy, false);

  // SIGTERM (the service manager's stop) and SIGINT clear `running`; every
  // thread but the waiter has them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  // Must run before the first thread starts, since threads inherit the mask; sigwait also needs
  // these signals blocked.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ServiceState& s = state();
  std::thread waiter([&] {
    int signal = 0;
    while (sigwait(&stop_signals, &signal) == 0) {
      // SIGHUP is in the set only to be swallowed; its default action would end the service.
      if (signal == SIGHUP) continue;
      s.running = false;
      if (signal == 0 || signal == SIGTERM || signal == SIGINT) break;
    }
  });
  waiter.detach();

  // Runs before the socket exists, so no client can open a port ahead of the orphans'
  // registration.
  recovery_scan();
  const int listener = listen_socket();
  std::array<Slot, kSlots> slots;
  s.running = true;
  // Written only once the socket listens, so whoever sees this file can already connect. The start
  // time tells this process from a later one that reuses its pid.
  network_host::write_protected_file(kReadyFile,
                       encode(object({{"pid", Json::Value(Json::Int64(::getpid()))},
                                      {"start_time", process_start_time(static_cast<int>(::getpid()))}})),
                       0644);
  // Stays 0 after a signalled stop and becomes 1 when accepting fails; errors thrown before this
  // point go to the caller.
  int code = 0;
  try {
    accept_loop(listener, slots);
  } catch (const Error&) {
    code = 1;
  }
  // accept_loop can also leave by an Error with the flag still set.
  s.running = false;
  ::unlink(kReadyFile);
  ::unlink(kSocketPath);
  ::close(listener);
  // The connection threads hold references into `slots`, a local array, so each must finish before
  // this function returns.
  for (Slot& slot : slots) {
    if (slot.thread.joinable()) slot.thread.join();
  }
  return code;
}

}  // namespace orvik
