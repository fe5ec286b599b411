// The `service` command: status, the maintenance actions (in process as root,
// else through pkexec) and the day-to-day start, stop and restart.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/network/host_service/maintenance.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/host_service/state.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

// Three minutes, because the wait includes a person answering the pkexec prompt.
constexpr int kElevationWaitMs = 180000;

// Runs the request through pkexec and waits for the process; its exit code
// only tells whether administrator approval was given.
void run_elevated(const Json::Value& request) {
  // Both strings are built before the fork. In a process with several threads the child may not
  // allocate reliably, so it just passes pointers into memory that is already there.
  const std::string exe = utf8(executable());
  const std::string text = encode(request);
  pid_t pid = ::fork();
  if (pid < 0) {
    throw Error("LOCAL_AUTHORIZATION_REQUIRED",
                "Service maintenance was not authorized; no daily operation will retry administrator approval");
  }
  // The child's input and output go to /dev/null, while stderr stays inherited so that messages
  // from pkexec can still reach the terminal. Descriptors from 3 upwards are closed, so locks or
  // sockets of this process do not leak into the elevated one.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::close_range(3, ~0U, 0);
    // The encoded request travels as one command-line argument. If pkexec cannot be started, the
    // child leaves with 127, which the parent treats like a refused approval.
    const char* argv[] = {"pkexec", exe.c_str(), "__network-service", text.c_str(), nullptr};
    ::execvp("pkexec", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kElevationWaitMs);
  int status = 0;
  for (;;) {
    // WNOHANG with a 50 ms sleep lets the loop watch the deadline, which a blocking wait could not
    // do. A wait error other than EINTR also ends the loop, with status still 0; the caller then
    // relies on the result record.
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) break;
    // The elevated process is not killed here and may still finish its work. That is why the error
    // says the state is unknown and points to the same request ID.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("STATE_UNKNOWN", "Service maintenance is unresolved; query service status with the same request ID");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // pkexec gives 126 when the dialog is dismissed and 127 when approval is not obtained. Other
  // exit codes pass without an error, since the caller decides success from the lifecycle record.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    throw Error("LOCAL_AUTHORIZATION_REQUIRED",
                "Service maintenance was not authorized; no daily operation will retry administrator approval");
  }
}

// Unwraps a stored or fresh result: the data on success, otherwise the recorded error thrown again
// with its code, message and details. A replayed request therefore fails with the error that was
// recorded for it.
Json::Value result_data(const Json::Value& result) {
  if (!member(result, "ok").asBool()) {
    const Json::Value& error = member(result, "error");
    Json::Value details = member(error, "details");
    if (!details.isObject()) details = Json::Value(Json::objectValue);
    throw Error(text_of(member(error, "code")), text_of(member(error, "message")), details);
  }
  return result["data"];
}

// Describes what an action would do without doing it. For uninstall the resource list also
// includes bridge grants that are not revoked, which the other actions tolerate.
Json::Value plan_object(const std::string& action, const Json::Value& before) {
  const bool maintenance_action = action == "install" || action == "update" || action == "uninstall";
  return object({{"operation", action},
                 {"before", before},
                 {"owner_sid", network_host::caller_sid()},
                 {"requires_local_os_authorization", maintenance_action},
                 {"authorization_scope", "current user; own orvik linux-tap bridge resources; no host IP/route/DNS changes"},
                 {"may_reconnect_adapters", action == "update"},
                 {"adapter_policy", "build updates retire old grants; re-prepare bindings with the new build"},
                 {"unresolved_resources", unresolved_resources(action == "uninstall")},
                 {"user_data_preserved", true}});
}

// Checks the service and the user first, then takes the operation lock, then reads the status
// again. A restart runs the stop half and then the start half under that one lock.
Json::Value day_to_day(const std::string& action) {
  Json::Value status = installed_service();
  require_matching_service(status, false);
  const bool root = network_host::elevated();
  if (!root && !network_host::service_user(network_host::caller_sid())) {
    throw Error("SERVICE_AUTHORIZATION_REQUIRED", "This user is not authorized to manage the service");
  }
  const std::filesystem::path lock_path = network_host::base() / "service-operation.lock";
  // O_NOFOLLOW refuses a symbolic link in place of the lock file. LOCK_NB makes a second operation
  // fail at once instead of queueing behind the first.
  int lock = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (lock >= 0) ::close(lock);
    throw Error("SERVICE_BUSY", "Another service operation is active; inspect status");
  }
  // Closing the descriptor releases the flock, so the lock ends on normal return and on each throw
  // below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{lock};
  network_host::protect_path(lock_path, false);
  const std::string before = status["state"].asString();
  // Another operation may have replaced or changed the service between the first check and the
  // lock, so the match is checked again now that the lock is held.
  status = installed_service();
  require_matching_service(status, false);
  if (action == "stop" || action == "restart") {
    if (before == "running") {
      network_bridge_role_stop();
      wait_service(1);
    } else if (status["state"].asString() != "stopped") {
      throw Error("STATE_UNKNOWN", "Service transition is unresolved");
    }
  }
  if (action == "start" || action == "restart") {
    // After the stop half of a restart the earlier status is out of date, so it is read again
    // before deciding whether a start is needed.
    status = installed_service();
    require_matching_service(status, false);
    if (!root && !network_host::service_user(network_host::caller_sid())) {
      throw Error("SERVICE_AUTHORIZATION_REQUIRED", "Run service install to authorize this user");
    }
    // Starting a service that already runs skips the launch but still goes through the wait and
    // the build check below.
    if (status["state"].asString() != "running") {
      // Without systemd only root can start a root service.
      if (!root && !systemd_running()) {
        throw Error("SERVICE_AUTHORIZATION_REQUIRED", "This user is not authorized to start the service");
      }
      try {
        start_registered();
      } catch (const Error&) {
        if (!root) throw Error("SERVICE_AUTHORIZATION_REQUIRED", "This user is not authorized to start the service");
        throw Error("ACCESS_DENIED", "Cannot start network service");
      }
    }
    wait_service(4);
    // The service answers as this build before the start counts as done.
    for (int round = 0;; ++round) {
      try {
        network_bridge_role_status();
        break;
      } catch (const Error& error) {
        if (round >= 100 || error.code != "NETWORK_HOST_PREPARATION_REQUIRED") throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return installed_service();
}

}  // namespace
}  // namespace orvik::host_service

namespace orvik {

Json::Value network_bridge_role_status() { return host_service::rpc(object({{"op", "status"}}), 5000); }

void network_bridge_role_stop() { host_service::rpc(object({{"op", "stop"}}), 5000); }

Json::Value network_bridge_role_request(const Json::Value& request, int timeout_ms) {
  return host_service::rpc(request, timeout_ms);
}

// Handles the modes in order: a query reads the recorded result without looking at the service, a
// plan describes the action, and what remains is carried out. Maintenance actions are idempotent
// by request ID, while start, stop and restart go to day_to_day and leave no lifecycle record
// here.
Json::Value network_service_command(const std::string& word, const std::string& request_id, bool query, bool plan) {
  using namespace host_service;
  const std::string action = word == "delete" ? "uninstall" : word;
  if (action != "status" && action != "install" && action != "update" && action != "start" && action != "stop" &&
      action != "restart" && action != "uninstall") {
    throw Error("INVALID_ARGUMENT", "Unknown service command");
  }
  const Json::Value request = maintenance_request(action, request_id, network_host::caller_sid());
  if (query) return read_lifecycle_result(request);
  Json::Value status = installed_service();
  if (plan) return plan_object(action, status);
  if (action == "status") {
    status["user_authorized"] = network_host::service_user(network_host::caller_sid());
    // The runtime part needs an answer from the live service, so it is requested just when the
    // service runs and its version matches. Otherwise status still returns, without that part.
    if (status["version_match"].asBool() && status["state"].asString() == "running") {
      status["runtime"] = network_bridge_role_status();
    }
    return status;
  }
  if (action == "install" || action == "update" || action == "uninstall") {
    struct stat st {};
    // An existing record means this request ID was used before. A finished one is replayed,
    // success or failure, and the maintenance is not run a second time.
    if (::lstat(lifecycle_result(request).c_str(), &st) == 0) {
      const Json::Value record = read_lifecycle_result(request);
      if (text_of(member(record, "fingerprint")) != fingerprint(request)) {
        throw Error("IDEMPOTENCY_CONFLICT", "Request ID belongs to a different operation");
      }
      const std::string done = text_of(member(record, "state"));
      if (done != "completed" && done != "failed") {
        throw Error("STATE_UNKNOWN", "Original service operation is unresolved; query its status");
      }
      return result_data(record["result"]);
    }
    // Root gets the result straight from the call. Through pkexec the work happens in another
    // process, so its outcome has to be read back from the lifecycle record.
    if (network_host::elevated()) return result_data(maintenance(request));
    run_elevated(request);
    struct stat after {};
    if (::lstat(lifecycle_result(request).c_str(), &after) != 0) {
      throw Error("REQUEST_NOT_FOUND", "No result for this service request");
    }
    const Json::Value record = read_lifecycle_result(request);
    // The record was written by the other process, so its fingerprint and state are checked before
    // its result is accepted as the answer to this request.
    if (text_of(member(record, "fingerprint")) != fingerprint(request)) {
      throw Error("IDEMPOTENCY_CONFLICT", "Service result belongs to another operation");
    }
    const std::string done = text_of(member(record, "state"));
    if (done != "completed" && done != "failed") throw Error("STATE_UNKNOWN", "Service operation is still unresolved");
    return result_data(record["result"]);
  }
  return day_to_day(action);
}

}  // namespace orvik
