// Random input requests into the node's input session and the role's hub
// (build it in a sanitizer build and run: ORVIK_EXE=<a built orvik>
// node_input_fuzz SECONDS [SEED]). A private home holds one machine made by
// the product, whose runtime is a stand-in answering the status on its
// endpoint. Requests built around valid ones, with members changed, removed
// or added, go to orvik::NodeInputSession::respond with an executor that
// records every document; hub requests go to orvik::NodeInputHub::handle
// with a gateway and a connector that refuse everything. Neither ever
// throws or answers with anything but the envelope, and the executor gets
// no input for a request the session refused (a refused request only ever
// releases held control).
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "frontend/node/input.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/fuzz_values.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/node.h"

namespace {

namespace fs = std::filesystem;
using orvik::object;
using orvik_fuzz::below;
using orvik_fuzz::random_source;

const std::string kRun = "run-" + std::string(32, '1');
const std::string kSessionId = "session-" + std::string(32, '2');
// Besides naming requests, these are the words random_scalar draws from, so a mutated member can
// hold an operation name where something else belongs.
const char* const kOperations[] = {"control-open", "control-renew", "control-close", "input-key", "input-key-down",
                                   "input-key-up", "input-move",    "input-button",  "input-wheel", "input-text",
                                   "screen-next",  ""};

std::string random_text(std::size_t limit) {
  // The alphabet has characters JSON must escape and the two bytes of one UTF-8 character. Bytes
  // are picked singly, so those two often appear apart and make invalid UTF-8.
  return orvik_fuzz::random_text(limit, "ABCabc019-_./:\n \"{}\\\x01\xc3\xa9");
}

Json::Value random_scalar() {
  static const std::vector<std::string> words(std::begin(kOperations), std::end(kOperations));
  // Unsigned numbers stay below 20, close to the sequence numbers main sends, so a mutated
  // sequence can be a plausible one.
  return orvik_fuzz::random_scalar(20, words, [] { return random_text(40); });
}

// Edits in place. For a non-empty object, one call in three replaces the whole document with a
// scalar; the others remove, change, add or descend into a single member.
void mutate(Json::Value& value) {
  orvik_fuzz::mutate(value, random_scalar, [] { return random_text(8); });
}

// Supplies arguments that fit the operation, so that an unmutated request can get beyond argument
// checks. Operations without a branch here, input-text among them, get an empty object.
Json::Value arguments_for(const std::string& operation) {
  if (operation == "control-open") return object({{"owner_kind", "cli"}});
  if (operation == "input-key" || operation == "input-key-down" || operation == "input-key-up") {
    return object({{"key", below(2) == 0 ? "a" : random_text(6)}});
  }
  if (operation == "input-move") return object({{"x", static_cast<Json::Int64>(below(2000))}, {"y", 5}});
  if (operation == "input-button") return object({{"button", "left"}, {"pressed", below(2) == 0}});
  // Gives -3 to 3, zero included, so both directions and a wheel step of nothing occur.
  if (operation == "input-wheel") return object({{"delta", static_cast<Json::Int64>(below(7)) - 3}});
  return Json::Value(Json::objectValue);
}

bool is_release(const Json::Value& document) {
  return document["op"] == "control.close";
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  random_source.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const char* exe = std::getenv("ORVIK_EXE");
  if (!exe) {
    std::fprintf(stderr, "ORVIK_EXE must name a built orvik\n");
    return 2;
  }
  // Must come before the product is started: the child processes inherit the changed environment,
  // and default_root() has to name the same folder here as in them.
  const fs::path home = orvik_fuzz::private_home("orvik-input-fuzz");
  if (home.empty()) return 2;
  const std::string quiet = " >/dev/null 2>&1";
  if (std::system((std::string(exe) + " create alpha --preset dos --disk-mib 0" + quiet).c_str()) != 0 ||
      std::system((std::string(exe) + " root register '" + orvik::default_root().string() + "'" + quiet).c_str()) !=
          0) {
    std::fprintf(stderr, "cannot make the machine\n");
    return 2;
  }
  const std::string root_id = orvik::read_json(orvik::default_root() / "root.json")["root_id"].asString();
  const std::string node_id = orvik::text_of(orvik::local_node_identity()["node_id"]);
  // What `node register --grant ROOT:manager` keeps: the node side admits no more.
  orvik_node_test::record_registration(orvik::array({orvik::object({{"root_id", root_id}, {"role", "manager"}})}));
  std::string vm_id;
  // The home holds a single machine, so the one folder with a config.json decides the id.
  for (const auto& entry : fs::directory_iterator(orvik::default_root() / "vms")) {
    if (fs::exists(entry.path() / "config.json")) vm_id = orvik::read_json(entry.path() / "config.json")["vm_id"].asString();
  }
  const Json::Value target = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm_id},
                                     {"node_id", node_id}, {"root_id", root_id}, {"vm_id", vm_id},
                                     {"placement_revision", 1}});

  // The machine's runtime: a stand-in serving its status.
  std::mutex mutex;
  bool held = false;
  std::uint64_t epoch = 2;
  std::atomic<bool> stop{false};
  auto lock = std::make_unique<orvik::FileLock>(orvik::default_root() / "vms" / vm_id / "runtime.lock", false);
  std::thread runtime([&] {
    orvik::serve(
        orvik::endpoint(orvik::default_root(), vm_id), [&] { return !stop.load(); },
        [&](const Json::Value&) {
          // The request is ignored: each one gets the current status, with an owner kind only
          // while control is held.
          std::lock_guard<std::mutex> hold(mutex);
          return object({{"schema_version", 1}, {"request_id", ""}, {"ok", true}, {"error", Json::Value()},
                         {"data", object({{"vm_id", vm_id}, {"root_id", root_id}, {"state", "running"},
                                          {"name", "alpha"}, {"runtime_id", kRun},
                                          {"control", object({{"held", held}, {"epoch", Json::UInt64(epoch)},
                                                              {"owner_kind", held ? Json::Value("cli")
                                                                                  : Json::Value()}})}})}});
        },
        [] {});
  });

  std::uint64_t rounds = 0, documents = 0, faults = 0, accepted = 0;
  std::vector<std::string> sent;  // the ops the executor got for the current request
  // Notes the document before the random refusal, so a refused one also appears in sent. The
  // refusal comes before any state change, which leaves held and epoch as they were, like a
  // runtime that turned the operation down.
  const orvik::NodeInputExecutor recorder = [&](const orvik::NodeVmTarget&, const Json::Value& document, int) {
    std::lock_guard<std::mutex> hold(mutex);
    ++documents;
    sent.push_back(document["op"].asString());
    if (below(8) == 0) throw orvik::Error("INVALID_STATE", "stand-in refusal");
    const std::string op = document["op"].asString();
    if (op == "control.open") {
      held = true;
      return object({{"session_id", kSessionId}, {"owner_kind", "cli"}, {"epoch", Json::UInt64(epoch)},
                     {"lease_ms", 10000}});
    }
    if (op == "control.close") {
      held = false;
      // The epoch is raised before it is reported: starting from 2, the first close answers 3, and
      // the next open answers 3 as well.
      return object({{"released", true}, {"epoch", Json::UInt64(++epoch)}});
    }
    if (op == "control.renew") {
      return object({{"session_id", kSessionId}, {"owner_kind", "cli"}, {"epoch", Json::UInt64(epoch)},
                     {"lease_ms", 10000}});
    }
    // Every other operation counts as an input and gets this receipt, whatever its arguments were.
    return object({{"submitted", true}, {"guest_result_verified", false}, {"runtime_id", kRun},
                   {"epoch", Json::UInt64(epoch)}});
  };
  // The same version and build id appear in the hub requests below. If they differed, even an
  // unmutated request would name another client than this process.
  orvik::set_node_input_identity("9.9.9", std::string(64, 'b'));
  const orvik::CloudCall refusing = [](const std::string&, const std::string&, const Json::Value&, const std::string&,
                                       int) -> Json::Value {
    throw orvik::Error("NODE_SESSION_EXPIRED", "the fuzz gateway answers nothing");
  };
  const orvik::NodePeerConnector no_peer = [](const orvik::NodeChannelAdmission&) -> std::unique_ptr<orvik::NodePeerStream> {
    throw orvik::Error("NODE_DIRECT_CONNECTION_FAILED", "the fuzz connector reaches nothing");
  };
  orvik::NodeInputHub hub(refusing, no_peer);

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    // One session, a few requests on it.
    const std::string role = below(4) == 0 ? "view" : "operator";
    // Each usual value is only likely: input comes up 5 times in 6, the node side 5 in 6 and
    // operator 3 in 4. Together that is 25/48, so about half of the sessions have all three, and
    // the rest test refusals.
    const std::string action = below(6) == 0 ? "screen" : "input";
    const std::string side = below(6) == 0 ? "client" : "node";
    // A channel the session may not serve is refused when it is made.
    std::unique_ptr<orvik::NodeInputSession> made;
    try {
      made = std::make_unique<orvik::NodeInputSession>(
          orvik_node_test::local_admission(node_id, root_id, action, side, "rtc-input-fz"),
          orvik_node_test::current_gateway(node_id, root_id, role), recorder);
    } catch (const orvik::Error&) {
      // A refused construction counts as a round of its own, and no hub request is made in that
      // pass.
      ++rounds;
      continue;
    }
    orvik::NodeInputSession& session = *made;
    Json::Value control;  // the token of the last open
    for (std::uint64_t sequence = 0, n = 1 + below(8); sequence < n; ++sequence) {
      ++rounds;
      // Opening first most of the time gives later requests a token to carry. When another
      // operation starts the session, they go out with a null control until an open succeeds.
      std::string operation = sequence == 0 && below(4) != 0 ? "control-open" : kOperations[below(std::size(kOperations))];
      // One request in six takes a sequence from 0 to 4 instead of the loop counter. The third
      // request may thus be sent as 0, a repeat, or as 4, a jump ahead.
      Json::Value request = object({{"schema_version", 1}, {"request_id", "r" + std::to_string(sequence)},
                                    {"operation", operation}, {"target", target},
                                    {"sequence", Json::UInt64(below(6) == 0 ? below(5) : sequence)},
                                    {"control", operation == "control-open" ? Json::Value() : control},
                                    {"arguments", arguments_for(operation)}});
      // Applies zero to two mutations, so a third of the requests stay as built and can reach the
      // executor.
      for (std::uint64_t i = below(3); i > 0; --i) mutate(request);
      {
        // The block ends this hold before respond runs. The recorder locks the same mutex, which
        // is not recursive, so keeping it across the call would leave the recorder waiting.
        std::lock_guard<std::mutex> hold(mutex);
        sent.clear();
      }
      Json::Value reply;
      try {
        // A refusal has to arrive as a reply, so an exception of any standard kind is a fault. The
        // session is kept, and the next request goes to it in whatever state the throw left.
        reply = session.respond(request);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "the session threw: %s\n", e.what());
        ++faults;
        continue;
      }
      if (!reply.isObject() || !reply.isMember("ok") || !reply.isMember("error")) {
        std::fprintf(stderr, "a reply that is not the envelope: %s\n", orvik::encode(reply).c_str());
        ++faults;
      }
      if (reply["ok"] == true) {
        ++accepted;
        // A reply with no control, or a null one, leaves the earlier token in place, so later
        // requests may present a token that is no longer held.
        if (reply["data"].isMember("control") && !reply["data"]["control"].isNull()) control = reply["data"]["control"];
      } else {
        std::lock_guard<std::mutex> hold(mutex);
        // A refusal may release held control, and may follow an input the
        // runtime took and then failed; it never sends an input of its own
        // after a contract error.
        const std::string code = reply["error"]["code"].asString();
        // These codes mean the request itself was turned down. INVALID_STATE, which the recorder
        // throws, is not among them, because by then the input has already been handed over.
        const bool contract = code == "INVALID_ARGUMENT" || code == "NODE_PROTOCOL_ERROR" ||
                              code == "NODE_PERMISSION_DENIED" || code == "INPUT_SEQUENCE_STALE";
        for (const std::string& op : sent) {
          if (contract && op != "control.close") {
            std::fprintf(stderr, "the executor got %s for a refused request: %s\n%s\n", op.c_str(),
                         orvik::encode(request).c_str(), orvik::encode(reply).c_str());
            ++faults;
          }
        }
      }
    }
    // A few requests for the role's hub.
    Json::Value hub_request = object({{"protocol_version", 1}, {"op", "input-client"}, {"client_version", "9.9.9"},
                                      {"client_build_id", std::string(64, 'b')},
                                      {"request_id", "h" + std::to_string(below(50))}, {"target", target},
                                      {"reference", node_id + "/" + root_id + "/input/h1"},
                                      {"operation", kOperations[below(std::size(kOperations))]},
                                      {"arguments", arguments_for("input-key")}, {"control", control},
                                      {"deadline_uptime_ms", Json::UInt64(orvik::host_uptime_ms() + 5000)}});
    // One hub request in five shrinks to a bare status query without any of the other members.
    if (below(5) == 0) hub_request = object({{"op", "status"}});
    for (std::uint64_t i = below(4); i > 0; --i) mutate(hub_request);
    // handle and tick share the try block, so a throw from either counts as one fault and is
    // printed with the request that preceded it.
    try {
      const Json::Value answer = hub.handle(hub_request);
      if (!answer.isObject()) {
        std::fprintf(stderr, "a hub answer that is not an object\n");
        ++faults;
      }
      hub.tick();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the hub threw: %s\n%s\n", e.what(), orvik::encode(hub_request).c_str());
      ++faults;
    }
  }
  // The order matters: the flag lets serve return, join waits for the thread that uses the locals
  // above, then the lock is dropped, and the home that contains its file is deleted last.
  stop.store(true);
  runtime.join();
  lock.reset();
  fs::remove_all(home);
  std::printf("%llu requests, %llu documents to the runtime, %llu accepted, %llu faults\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(documents),
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(faults));
  return faults == 0 ? 0 : 1;
}
