// The local node process: `node serve` in the foreground, `node status` from
// the local files alone, and `node stop` through a stop request addressed
// to the running instance.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/inventory.h"
#include "frontend/store/node.h"
#include "frontend/cloud/session/http.h"
#include "frontend/cloud/session/storage.h"

namespace orvik {
namespace {

// Because it is noreturn, callers can use a record's fields right after their shape test with no
// further branch.
[[noreturn]] void invalid_file() {
  throw Error("NODE_PROTOCOL_ERROR", "Node directory response or request journal is invalid");
}

std::string local_node_id() { return text_of(local_node_identity()["node_id"]); }

// The live process record, or null.
Json::Value local_process() {
  // Each early return of null below means "nothing is running", while a record that is present but
  // malformed, or that names another node, raises an error instead. Callers therefore see null, a
  // live record or an exception.
  const std::filesystem::path dir = node_control_path();
  if (!entry_exists(dir / "process.json")) return Json::Value();
  // A process.json left behind by a run that never cleaned up is disregarded once agent.lock is
  // available, so the file alone does not count as a sign of life.
  if (existing_lock_available(dir / "agent.lock")) return Json::Value();
  Json::Value record;
  if (!read_control_file(dir / "process.json", 65536, record, invalid_file)) return Json::Value();
  // The type tests stand before the conversions on purpose: JsonCpp's asString, asInt64 and
  // asUInt64 throw exceptions of their own on a value they cannot convert, which would replace the
  // protocol error raised here.
  if (!node_exact_members(record, {"schema_version", "node_id", "instance_id", "pid", "creation_stamp"}) ||
      !record["schema_version"].isIntegral() || record["schema_version"].asInt64() != 1 ||
      record["node_id"] != local_node_id() || !record["instance_id"].isString() ||
      !full_match(record["instance_id"].asString(), "[0-9a-f]{32}") || !record["pid"].isUInt64() ||
      !record["creation_stamp"].isUInt64()) {
    invalid_file();
  }
  const std::uint64_t pid = record["pid"].asUInt64();
  const std::uint64_t stamp = record["creation_stamp"].asUInt64();
  // The range test keeps the cast to 32 bits lossless; 4294967296, for instance, would otherwise
  // become pid 0. The creation stamp then tells the recorded process from a later one that was
  // given the same pid: the stamps differ and the record counts as dead.
  if (pid < 1 || pid > 4294967295ULL || stamp == 0 || process_creation_stamp(static_cast<std::uint32_t>(pid)) != stamp) {
    return Json::Value();
  }
  return record;
}

// `orvik list` and every other inventory query reach the enrolled nodes
// through the cloud session and the WebRTC connector.
const bool node_inventory_installed = [] {
  // Runs during static initialization, and the constant exists only to trigger it. Just the two
  // callables are stored at that point; credentials are read and a gateway is made when an
  // inventory query calls them.
  set_node_inventory_query(
      {[] { return !cloud_credentials_read(false).isNull(); },
       [](const Json::Value& document, bool include_local, const std::string& node, bool running_only, int timeout) {
         return node_inventory_sources(document, include_local, node, running_only, timeout, node_cloud_gateway(),
                                       node_cloud_connect_peer);
       }});
  return true;
}();



// The body shared by both serve variants. It builds the agent, publishes process.json so that
// status and stop can find this run, then hands control to the foreground loop. The record is
// removed again whether the loop returns or throws.
Json::Value serve_foreground(const CloudCall& gateway, const std::function<bool()>& stop,
                             const std::function<void(const Json::Value&)>& report,
                             const std::function<long long(const NodeControlAgent&)>& waiting,
                             NodeSessionSigner signer) {
  // Calling an empty std::function throws std::bad_function_call, so the two required callables
  // are tested first. An empty `waiting` is allowed, as the plain variant passes one.
  if (!stop || !report) {
    throw Error("INVALID_ARGUMENT", "Node foreground role requires cancellation and status reporting");
  }
  // Built before anything is written, so an exception from its constructor leaves an existing
  // process.json untouched.
  NodeControlAgent agent(gateway, std::move(signer));
  const std::filesystem::path dir = node_control_storage_directory();
  // A new id for each run, and the address a stop request must carry. The readers accept only 32
  // lowercase hex digits, so the id has to keep that form.
  const std::string instance = uuid();
  const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  const std::uint64_t stamp = process_creation_stamp(pid);
  // local_process treats a stamp of 0 as a dead process, so a record published with it would hide
  // this run from status and stop.
  if (stamp == 0) throw Error("IO_ERROR", "Cannot verify the ordinary node process identity");
  const std::filesystem::path record = dir / "process.json";
  // Removal goes through the error_code overload so that the destructor cannot throw while another
  // exception is unwinding.
  struct Remove {
    std::filesystem::path path;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  atomic_write(record,
               encode(object({{"schema_version", 1},
                              {"node_id", local_node_id()},
                              {"instance_id", instance},
                              {"pid", static_cast<Json::UInt64>(pid)},
                              {"creation_stamp", static_cast<Json::UInt64>(stamp)}})),
               true, true, false);
  // Created only after the write succeeded, so a failed write removes nothing. It is also declared
  // after the agent and hence destroyed before it, which takes the record away while the agent
  // still exists.
  Remove remove{record};
  // The caller's own stop wins without touching the disk. Otherwise stop.json is read on every
  // call: no file means carry on, and a malformed one throws out of the loop.
  const auto stop_check = [&]() {
    if (stop()) return true;
    Json::Value request;
    if (!read_control_file(dir / "stop.json", 65536, request, invalid_file)) return false;
    if (!node_exact_members(request, {"schema_version", "instance_id"}) || !request["schema_version"].isIntegral() ||
        request["schema_version"].asInt64() != 1 || !request["instance_id"].isString() ||
        !full_match(request["instance_id"].asString(), "[0-9a-f]{32}")) {
      invalid_file();
    }
    // A request left over from an earlier run carries that run's id, compares unequal and does not
    // stop this one.
    return request["instance_id"].asString() == instance;
  };
  return node_control_foreground(agent, stop_check, report, waiting);
}

}  // namespace

// The variant without a peer runtime: statuses reach `report` as the agent made them, with no
// "data" member, and no waiting callback is supplied.
Json::Value node_serve_foreground(const CloudCall& gateway, const std::function<bool()>& stop,
                                  const std::function<void(const Json::Value&)>& report, NodeSessionSigner signer) {
  return serve_foreground(gateway, stop, report, {}, std::move(signer));
}

Json::Value node_serve_remote_foreground(const CloudCall& gateway, const NodePeerConnector& connector,
                                         const std::function<bool()>& stop,
                                         const std::function<void(const Json::Value&)>& report,
                                         NodeSessionSigner signer) {
  if (!stop || !report) throw Error("INVALID_ARGUMENT", "Node role requires cancellation and an observer");
  // The public identity has to be taken here, because the signer is moved into serve_foreground
  // further down.
  NodeHostRuntime runtime(gateway, connector, signer.public_identity());
  // Channels are looked for at the runtime's own poll cadence, not only when
  // the control agent steps: between two control steps the runtime is
  // stepped with the agent's current status as soon as a poll is due, while
  // the session is online. Those steps are not reported; the next control
  // step's report shows their result.
  const auto waiting = [&](const NodeControlAgent& agent) -> long long {
    // Zero means a poll is due now. If the session is not online the runtime is left alone and 50
    // is returned, so the due poll does not turn the wait into a busy loop.
    if (runtime.poll_wait_ms() == 0) {
      const Json::Value control = agent.status();
      if (control["connection_state"] != "online") return 50;
      runtime.step(control);
    }
    // Asked again because the step above may have moved the next poll. A negative answer becomes
    // 50, while 0 or 120 is passed on unchanged.
    const long long wait = runtime.poll_wait_ms();
    return wait < 0 ? 50 : wait;
  };
  Json::Value result = serve_foreground(
      gateway, stop,
      [&](const Json::Value& control) {
        // The control status is const, so the runtime's answer is added to a copy. Unlike the
        // waiting callback, this path steps the runtime whatever the connection state is.
        Json::Value shown = control;
        shown["data"] = runtime.step(control);
        report(shown);
      },
      waiting, std::move(signer));
  // Stopping comes before the status call so that the returned "data" describes the runtime after
  // its stop.
  runtime.stop();
  result["data"] = runtime.status();
  return result;
}

Json::Value node_cloud_serve(const std::function<bool()>& stop, const std::function<void(const Json::Value&)>& report) {
  // The agent and the runtime poll the gateway several times a second from
  // this thread: one kept connection instead of a handshake per request.
  const CloudConnectionReuse reuse;
  return node_serve_remote_foreground(node_cloud_gateway(), node_cloud_connect_peer, stop, report);
}

// Fills in the answer for a node that is not running and has no journal, then overwrites what the
// local files show. Nothing here asks the gateway, so execution_ready and
// session_is_current_authority stay false even when a lease is found.
Json::Value node_local_status() {
  Json::Value status = object({{"node_id", local_node_id()},
                               {"agent_running", false},
                               {"process", Json::Value()},
                               {"execution_ready", false},
                               {"session_is_current_authority", false},
                               {"pending_request_id", Json::Value()},
                               {"last_session", Json::Value()}});
  const Json::Value process = local_process();
  status["agent_running"] = !process.isNull();
  status["process"] = process;
  Json::Value journal;
  if (read_control_file(node_control_path() / "session.json", 65536, journal, invalid_file)) {
    // A journal of another identity fails the whole call, so its lease is never shown under this
    // node's id.
    if (member(journal, "node_id") != status["node_id"]) {
      throw Error("NODE_IDENTITY_CHANGED", "Local node journal belongs to another identity");
    }
    // JsonCpp yields null for a missing member, so a journal without a lease or a pending request
    // leaves these fields null.
    status["last_session"] = journal["lease"];
    const Json::Value& pending = journal["pending"];
    if (pending.isObject()) status["pending_request_id"] = pending["request_id"];
  }
  status["transport"] = "webrtc-datachannel";
  status["custom_relay"] = false;
  return status;
}

// With a live process this only leaves a request on disk and returns at once; the gateway is not
// used. Without one, but with a session journal, the call builds an agent itself and runs a single
// step with it.
Json::Value node_local_stop(const CloudCall& gateway, NodeSessionSigner signer) {
  const Json::Value process = local_process();
  if (!process.isNull()) {
    // Addressed to the instance just found, so a process started later ignores it. The answer says
    // "stop_requested" because the running loop acts on the file only at its next stop check.
    atomic_write(node_control_storage_directory() / "stop.json",
                 encode(object({{"schema_version", 1}, {"instance_id", process["instance_id"]}})), true, true, false);
    return object({{"status", "stop_requested"}, {"instance_id", process["instance_id"]}, {"local_vms_changed", false}});
  }
  if (!entry_exists(node_control_path() / "session.json")) {
    return object({{"status", "already_stopped"}, {"local_vms_changed", false}});
  }
  NodeControlAgent agent(gateway, std::move(signer));
  Json::Value result = agent.step(true);
  result["local_vms_changed"] = false;
  return result;
}

// Keep this in step with node_process_command, where "serve" is the fall-through: a word added
// here without a branch there would start serving.
bool node_process_word(const std::string& word) { return word == "serve" || word == "status" || word == "stop"; }

// Needs at least two words, since at(1) throws std::out_of_range otherwise. The request id is
// checked for its form but not used further here.
Json::Value node_process_command(const std::vector<std::string>& words, const std::vector<std::string>& options,
                                 const std::string& request_id, volatile std::sig_atomic_t& interrupted,
                                 void (*handler)(int)) {
  const std::string& word = words.at(1);
  if (words.size() != 2) throw Error("INVALID_ARGUMENT", "Use node " + word + " without a remote target");
  for (const std::string& name : options) {
    if (name != "json" && name != "request-id") {
      throw Error("INVALID_ARGUMENT", "Node " + word + " does not accept --" + name);
    }
  }
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) throw Error("INVALID_ARGUMENT", "Invalid request ID");
  if (word == "status") return node_local_status();
  if (word == "stop") return node_local_stop(node_cloud_gateway());
  // Cleared before the handlers go in; clearing it afterwards could erase a signal that had just
  // arrived.
  interrupted = 0;
  // Zero initialization leaves sa_flags without SA_RESTART, so a signal can interrupt a blocking
  // system call with EINTR.
  struct sigaction action {}, old_int {}, old_term {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  const bool int_set = ::sigaction(SIGINT, &action, &old_int) == 0;
  const bool term_set = ::sigaction(SIGTERM, &action, &old_term) == 0;
  // Puts back only the handlers that were really replaced; after a failed sigaction the saved
  // structure is still all zero and not the earlier setting.
  struct Restore {
    bool int_set, term_set;
    struct sigaction *old_int, *old_term;
    ~Restore() {
      if (int_set) ::sigaction(SIGINT, old_int, nullptr);
      if (term_set) ::sigaction(SIGTERM, old_term, nullptr);
    }
  } restore{int_set, term_set, &old_int, &old_term};
  std::string last;
  return node_cloud_serve([&] { return interrupted != 0; },
                          [&](const Json::Value& status) {
                            const std::string line =
                                encode(object({{"event", "node-control"}, {"data", status}}));
                            // Compares with the previous line only: statuses A, A, B, A print as
                            // A, B, A.
                            if (line == last) return;
                            last = line;
                            std::fprintf(stderr, "%s\n", line.c_str());
                            std::fflush(stderr);
                          });
}

}  // namespace orvik
