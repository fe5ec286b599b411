// The per-user input role and the command's way to it. The role holds
// remote control sessions between short-lived commands and answers them on
// its local endpoint "node-input-client" (in node-control/input-client);
// at most one runs per user (role.lock), a command starts it on demand
// (start.lock) and it stops by itself once idle. A command first makes sure
// the role is of its own build, then submits one request within its
// deadline; a reply it cannot verify is never followed by a second
// submission.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "frontend/cloud/session/http.h"
#include "frontend/node/input.h"
#include "frontend/node/input_journal.h"
#include "frontend/node/storage.h"
#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

// The lstat looks at the path itself, so a symbolic link is refused instead of followed. A missing
// directory (ENOENT) is the normal first run and goes on to creation; another errno ends the call.
fs::path role_directory() {
  const fs::path dir = node_control_storage_directory() / "input-client";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) throw Error("ACCESS_DENIED", "Input client role cannot be redirected");
  } else if (errno != ENOENT) {
    throw io_error(errno, dir.string());
  }
  ensure_private_directory(dir);
  return dir;
}

// The serving role and the command both build their endpoint here from the same directory; a
// different name on either side would keep them from meeting.
std::string role_endpoint(const fs::path& dir) { return endpoint(dir, "node-input-client"); }

Json::Value status_request() { return object({{"op", "status"}, {"request_id", "input-client-status"}}); }

// Throws unless the reply shows a role of this version and build. A failed reply passes on its own
// code, so that probe can tell an absent role from a real refusal.
void identity(const Json::Value& reply) {
  if (member(reply, "ok") != true) {
    const Json::Value& code = member(member(reply, "error"), "code");
    throw Error(code.isString() ? code.asString() : "NODE_CLIENT_UNAVAILABLE",
                "Ordinary input role did not return its identity");
  }
  const Json::Value& data = member(reply, "data");
  const Json::Value own = node_input::own_identity();
  // The build id is compared as well as the version, since two builds can carry the same version.
  if (member(data, "role") != "ordinary-user-input-client" || member(data, "version") != own["version"] ||
      member(data, "build_id") != own["build_id"]) {
    throw Error("NODE_CLIENT_VERSION_MISMATCH",
                "The existing ordinary input role is a different version/build; it cannot accept this client's input");
  }
}

// The status exchange and identity check within `timeout_ms`: true when a
// role of this build answered, false when no usable role did.
bool probe(const std::string& pipe, int timeout_ms) {
  try {
    identity(rpc(pipe, status_request(), timeout_ms));
    return true;
  } catch (const Error& e) {
    // Only codes that mean "nobody usable answered" become false. A version mismatch goes through
    // to the caller, which therefore never starts a second role beside a foreign one.
    if (node_input::unavailable(e.code)) return false;
    throw;
  }
}

}  // namespace

void node_input_client_serve(CloudCall api, NodePeerConnector connector) {
  const fs::path dir = role_directory();
  // Taken before the hub exists and held until serve returns. With the lock already held
  // elsewhere, this throws OPERATION_BUSY before the endpoint is touched.
  const FileLock role(dir / "role.lock", false);
  NodeInputHub hub(std::move(api), std::move(connector));
  serve(
      role_endpoint(dir), [&hub] { return !hub.idle(); },
      [&hub](const Json::Value& request) {
        // Each pipe thread keeps its gateway connection between requests.
        thread_local const CloudConnectionReuse reuse;
        return hub.handle(request);
      },
      [&hub] { hub.tick(); });
}

int node_input_client_main() {
  node_input_client_serve(cloud_api_request, node_cloud_connect_peer);
  return 0;
}

Json::Value node_input_cli_command(const Json::Value& target, const std::string& reference,
                                   const std::string& operation, const Json::Value& arguments,
                                   const Json::Value& control, const std::string& request_id, int timeout_ms) {
  if (timeout_ms < 1 || timeout_ms > 300000) {
    throw Error("INVALID_ARGUMENT", "Input CLI command needs a finite timeout");
  }
  // One absolute deadline covers startup and submission together. With a timeout of 5000 ms and
  // 1200 ms spent on starting the role, the request itself gets 3800 ms.
  const std::uint64_t deadline = host_uptime_ms() + static_cast<std::uint64_t>(timeout_ms);
  const fs::path dir = role_directory();
  const std::string pipe = role_endpoint(dir);
  if (!probe(pipe, node_input::startup_budget(deadline, 300))) {
    std::optional<FileLock> start;
    try {
      // A busy start lock means another command is already starting the role. This one then leaves
      // `start` empty and only waits in the loop below.
      start.emplace(dir / "start.lock", false);
    } catch (const Error& e) {
      if (e.code != "OPERATION_BUSY") throw;
    }
    std::unique_ptr<Child> child;
    // Starting needs both conditions: this command owns the start, and no process holds role.lock.
    // A held role.lock means that a role exists but does not answer yet.
    if (start && existing_lock_available(dir / "role.lock")) {
      child = std::make_unique<Child>(std::vector<std::string>{"__node-input-client"}, dir / "role.log", true);
    }
    for (;;) {
      if (probe(pipe, node_input::startup_budget(deadline, 500))) break;
      // Only the command that started the child can see it die early; the others wait until the
      // role answers or their deadline passes.
      if (child && !child->alive()) {
        throw Error("NODE_CLIENT_UNAVAILABLE", "The original input client process exited before becoming ready");
      }
      // Called for its exception alone: it ends the wait once the deadline is reached, and the
      // returned value is not needed.
      node_input::startup_budget(deadline, 500);
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  const std::uint64_t now = host_uptime_ms();
  // Thrown outside the try block below, so the caller learns that nothing was submitted instead of
  // getting OUTCOME_UNKNOWN.
  if (now >= deadline) throw Error("NODE_INPUT_REQUEST_EXPIRED", "Input command expired before local submission");
  const Json::Value own = node_input::own_identity();
  const Json::Value request = object({{"op", "input-client"},
                                      {"client_version", own["version"]},
                                      {"client_build_id", own["build_id"]},
                                      {"request_id", request_id},
                                      {"target", target},
                                      {"reference", reference},
                                      {"operation", operation},
                                      {"arguments", arguments},
                                      {"control", control},
                                      {"deadline_uptime_ms", Json::UInt64(deadline)}});
  try {
    // The check above leaves between 1 and 300000 ms here, so the cast to int cannot overflow.
    const Json::Value reply = rpc(pipe, request, static_cast<int>(deadline - now));
    if (member(reply, "request_id") != Json::Value(request_id) || !member(reply, "ok").isBool() ||
        member(reply, "schema_version") != 1) {
      throw Error("NODE_PROTOCOL_ERROR", "Local input result differs from the original request");
    }
    return reply;
  } catch (const Error& e) {
    // Apart from OPERATION_BUSY, an Error at this point, a timeout included, leaves open whether
    // the keys arrived. It becomes OUTCOME_UNKNOWN with the reference to query.
    if (e.code == "OPERATION_BUSY") throw;
    throw Error("OUTCOME_UNKNOWN",
                "Local input reply was not verified; query the original request_ref and do not resend keys",
                object({{"request_ref", target["node_id"].asString() + "/" + target["root_id"].asString() +
                                            "/input/" + request_id},
                        {"target", target},
                        {"retryable", false},
                        {"guest_result_verified", false}}));
  }
}

// Repeats a command under its original request id. The target comes from the stored record, not
// from the caller, so the repeat cannot be steered to another machine; without a record it fails
// with NOT_FOUND before the role is contacted.
Json::Value node_input_cli_original(const std::string& reference, const std::string& operation,
                                    const Json::Value& arguments, const Json::Value& control,
                                    const std::string& request_id, int timeout_ms) {
  const fs::path path = node_input::file_for(request_id, false);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("NOT_FOUND", "The original client input record is missing");
  const Json::Value record = node_input::read_record(path);
  return node_input_cli_command(record["target"], reference, operation, arguments, control, request_id, timeout_ms);
}

}  // namespace orvik
