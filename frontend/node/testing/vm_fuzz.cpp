// Random VM requests into the node's dispatch (build it in a sanitizer build
// and run: ORVIK_EXE=<a built orvik> node_vm_fuzz SECONDS [SEED]). A private
// home holds one stopped machine made by the product; requests built around
// a valid one, with members changed, removed or added, go to
// orvik::node_vm_dispatch over channels of every action and both sides,
// with an executor that records its calls instead of running anything.
// Mutated receipts go to orvik::validate_node_vm_receipt and mutated
// argument documents to orvik::validate_node_vm_arguments and the hardware
// plan. The dispatch always answers; only orvik::Error leaves the checks;
// the executor is never reached for a request whose reply is a refusal
// before the task (a contract, permission or operation error).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "frontend/node/client.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/node/testing/fuzz_values.h"
#include "frontend/node/vm.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace {

namespace fs = std::filesystem;
using orvik::object;

using orvik_fuzz::below;
using orvik_fuzz::random_source;

// The alphabet mixes plain letters, digits and path characters with ones that JSON has to escape
// (quote, backslash, newline, byte 1) and the two bytes that form one accented letter in UTF-8.
std::string random_text(std::size_t limit) {
  return orvik_fuzz::random_text(limit, "ABCabc019-_./:\n \"{}\\\x01\xc3\xa9");
}

// Used twice: main draws the operation of each request here, and random_scalar offers the same
// names as values, so a mutation can swap one operation for another. The argument builder and the
// "request" branch in main compare against these spellings.
const char* const kOperations[] = {"start",       "stop",         "shutdown",      "poweroff",     "reboot",
                                   "reset",       "delete",       "config-apply",  "storage-create", "device-add",
                                   "device-update", "device-remove", "media-attach", "media-eject",  "nic-add",
                                   "nic-update",  "nic-remove",   "forward-add",   "forward-update", "forward-remove",
                                   "cloud-push",  "show",         "request",       "format",       ""};
// What the channel is admitted for. It is drawn apart from the operation, so "nic-add" may well
// arrive over a channel opened for "start", and the dispatch has to notice the mismatch itself.
const char* const kActions[] = {"start", "stop", "shutdown", "poweroff", "reboot", "reset", "configure",
                                "delete", "show", "list", "screen", "input", "create"};

Json::Value random_scalar() {
  static const std::vector<std::string> words(std::begin(kOperations), std::end(kOperations));
  return orvik_fuzz::random_scalar(40000, words, [] { return random_text(40); });
}

void mutate(Json::Value& value) {
  orvik_fuzz::mutate(value, random_scalar, [] { return random_text(8); });
}

// Arguments shaped like the operation's own, most of the time.
Json::Value arguments_for(const std::string& operation, const Json::Value& config) {
  // The revision comes from the machine's own configuration, so that an unmutated request agrees
  // with the machine on disk. The recorder changes nothing there, which keeps the one
  // configuration read at the start usable for the whole run.
  const Json::Value revision = config["config_revision"];
  if (operation == "config-apply") return object({{"revision", revision}, {"config", config}});
  if (operation == "storage-create") {
    return object({{"revision", revision}, {"device", "disk1"}, {"disk_mib", 64}, {"format", "qcow2"}});
  }
  if (operation == "device-remove" || operation == "media-eject") {
    return object({{"revision", revision}, {"device", "cd0"}});
  }
  if (operation == "nic-add") {
    return object({{"revision", revision}, {"network", object({{"mode", "nat"}, {"model", "e1000"}})}});
  }
  if (operation == "forward-add") {
    return object({{"revision", revision}, {"nic", "nic0"},
                   {"forward", object({{"protocol", "tcp"}, {"host_port", 2222}, {"guest_port", 22}})}});
  }
  // Operations without a shape above, such as "start" but also "nic-update", start from an empty
  // object and gain members only by mutation.
  return Json::Value(Json::objectValue);
}

// An answer of the local command for `internal`, or one of its failures.
Json::Value local_answer(const std::string& internal, const std::string& vm_id) {
  // Of four draws, 0 gives a failure, 1 a distorted success, and 2 and 3 the plain success, so
  // about half of the executor calls end well.
  switch (below(4)) {
    case 0: return orvik::failure(orvik::Error("INVALID_STATE", "stand-in failure"), internal);
    case 1: {
      Json::Value odd = orvik::success(object({{"vm_id", random_text(10)}}), internal, "completed");
      mutate(odd);
      return odd;
    }
    default:
      return orvik::success(object({{"vm_id", vm_id}, {"name", "alpha"}, {"state", "running"}}), internal,
                            "completed");
  }
}

// Tells from the reply alone whether the dispatch stopped before the task. The failure that
// local_answer makes carries INVALID_STATE, which is not in this set, so it does not count as such
// a refusal.
bool refusal_before_task(const Json::Value& reply) {
  static const std::set<std::string> codes = {"INVALID_ARGUMENT", "NODE_PERMISSION_DENIED",
                                              "NODE_REMOTE_OPERATION_UNSUPPORTED"};
  return reply["ok"] == false && codes.count(reply["error"]["code"].asString()) != 0;
}

// The arguments are handed to a shell as they are, so the caller quotes paths in them. The result
// is the raw status of std::system, of which only zero or nonzero is used.
int run(const std::string& exe, const std::string& args) {
  return std::system((exe + " " + args + " >/dev/null 2>&1").c_str());
}

}  // namespace

// Returns 2 when the setup fails, 1 when a fault was counted and 0 otherwise. Without arguments it
// runs ten seconds from seed 1, so plain runs begin with the same random values.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  random_source.seed(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  const char* exe_env = std::getenv("ORVIK_EXE");
  if (!exe_env) {
    std::fprintf(stderr, "ORVIK_EXE must name a built orvik\n");
    return 2;
  }
  const std::string exe = exe_env;
  // This comes before the first run of the product and the first use of default_root, and the
  // whole directory is deleted at the end. An empty path ends the program here, before a machine
  // is created anywhere.
  const fs::path home = orvik_fuzz::private_home("orvik-vm-fuzz");
  if (home.empty()) return 2;
  // The order matters: root.json, the identity and the configuration are read below and exist only
  // once the machine is made and its root registered.
  if (run(exe, "create alpha --preset dos --disk-mib 0") != 0 ||
      run(exe, "root register '" + orvik::default_root().string() + "'") != 0) {
    std::fprintf(stderr, "cannot make the machine\n");
    return 2;
  }
  const orvik::Store store(orvik::default_root(), false);
  const Json::Value root = orvik::read_json(orvik::default_root() / "root.json");
  const std::string root_id = root["root_id"].asString();
  const std::string node_id = orvik::text_of(orvik::local_node_identity()["node_id"]);
  // What `node register --grant ROOT:manager` keeps: the node side admits no more.
  orvik_node_test::record_registration(orvik::array({orvik::object({{"root_id", root_id}, {"role", "manager"}})}));
  // Only one machine was created, so the single directory with a config.json gives the
  // configuration. With several, the last one visited would win.
  Json::Value config;
  for (const auto& entry : fs::directory_iterator(store.root / "vms")) {
    if (fs::exists(entry.path() / "config.json")) config = orvik::read_json(entry.path() / "config.json");
  }
  const std::string vm_id = config["vm_id"].asString();
  // The ids appear twice, once joined as node/vm in ref and once as members of their own. They
  // agree here; a mutation of either breaks the agreement.
  const Json::Value target = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm_id},
                                     {"node_id", node_id}, {"root_id", root_id}, {"vm_id", vm_id},
                                     {"placement_revision", 1}});
  const fs::path tasks = home / "appdata" / "orvik" / "node-control" / "vm-tasks";

  std::uint64_t rounds = 0, executed = 0, answered_tasks = 0, faults = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    ++rounds;
    // A journal that fills up refuses new tasks: start again now and then.
    if (rounds % 2000 == 0) fs::remove_all(tasks);
    const std::string operation = kOperations[below(std::size(kOperations))];
    // Only 64 request ids exist, fz0 to fz63, so the same id soon returns with another operation
    // or other arguments and meets the task already kept under it. One timeout in three is drawn
    // from 0 to 39999, zero included; the rest are 5000.
    Json::Value request = object({{"schema_version", 1}, {"operation", operation},
                                  {"request_id", "fz" + std::to_string(below(64))}, {"target", target},
                                  {"arguments", arguments_for(operation, config)},
                                  {"timeout_ms", static_cast<Json::Int64>(below(3) == 0 ? below(40000) : 5000)}});
    // A question about an earlier request has its own shape, without target, arguments or timeout.
    // Its original id is drawn from the same fz range as above, so it often names a request
    // already sent, while its own id starts with q and cannot collide with one before mutation.
    if (operation == "request") {
      request = object({{"schema_version", 1}, {"operation", "request"}, {"request_id", "q" + std::to_string(below(9))},
                        {"original_request_id", "fz" + std::to_string(below(64))},
                        {"task_operation", below(2) == 0 ? "lookup" : kOperations[below(std::size(kOperations))]}});
    }
    // Zero to three changes: about one request in four goes out as built, so the paths behind the
    // checks are reached too.
    for (std::uint64_t i = below(4); i > 0; --i) mutate(request);
    const std::string action = kActions[below(std::size(kActions))];
    const std::string side = below(5) == 0 ? "client" : "node";
    const std::string role = below(4) == 0 ? "view" : "manager";
    bool called = false;
    // Takes the place of the real executor. In two of three calls it runs the commit guard on the
    // resolved store and configuration, as an executor about to change the machine would; in the
    // third it answers without it.
    const orvik::NodeVmExecutor recorder = [&](const std::string&, const orvik::NodeVmTarget& resolved,
                                               const Json::Value&, const std::string& internal, int,
                                               orvik::NodeVmCommitGuard guard) {
      // Set before the guard runs, so the call is recorded even if the guard throws.
      called = true;
      ++executed;
      if (below(3) != 0) guard(orvik::Store(resolved.root, false), resolved.config);
      return local_answer(internal, vm_id);
    };
    Json::Value reply;
    try {
      // Action and side go into the admission and the role into the gateway, so each of the three
      // can be the reason for a refusal, independently of the request's content.
      reply = orvik::node_vm_dispatch(orvik_node_test::local_admission(node_id, root_id, action, side, "vm-fuzz"),
                                      request, orvik_node_test::current_gateway(node_id, root_id, role), recorder);
    } catch (const std::exception& e) {
      // The dispatch has to turn every error into a reply, so there is no clause here that lets
      // orvik::Error pass, unlike in the two checks below. Without a reply nothing else can be
      // checked, hence the next round.
      std::fprintf(stderr, "the dispatch threw: %s\n%s\n", e.what(), orvik::encode(request).c_str());
      ++faults;
      continue;
    }
    if (!reply.isObject() || reply.size() != 5) {
      std::fprintf(stderr, "a reply that is not the envelope: %s\n", orvik::encode(reply).c_str());
      ++faults;
    }
    // Either half alone is fine. Together they mean that work was started for a request which the
    // reply claims was turned away beforehand.
    if (called && refusal_before_task(reply)) {
      std::fprintf(stderr, "the executor ran for a refused request: %s\n%s\n", orvik::encode(request).c_str(),
                   orvik::encode(reply).c_str());
      ++faults;
    }
    if (reply["ok"] == true) ++answered_tasks;

    // The receipt just given (or a forged one) against the request.
    Json::Value receipt = reply["data"];
    // The receipt is a copy, so the changes do not reach the reply. With zero to two of them,
    // about a third of the receipts are checked just as the dispatch gave them.
    for (std::uint64_t i = below(3); i > 0; --i) mutate(receipt);
    try {
      // Whether the receipt is accepted does not matter; only the type of an exception is judged.
      orvik::validate_node_vm_receipt(receipt, request);
    } catch (const orvik::Error&) {
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a receipt check threw %s\n", e.what());
      ++faults;
    }
    // Argument documents and the hardware plan of a mutated document.
    Json::Value arguments = arguments_for(operation, config);
    // These arguments are built afresh and mutated apart from those in the request, so the checks
    // also see documents that the dispatch never got.
    for (std::uint64_t i = below(3); i > 0; --i) mutate(arguments);
    try {
      orvik::validate_node_vm_arguments(operation, arguments);
      // The plan is built only from arguments that the validation above let through, since a
      // refusal there leaves the block. Such a document must not make the plan or its line throw
      // anything but orvik::Error.
      if (orvik::node_vm_hardware_operation(operation)) {
        orvik::node_vm_hardware_line(orvik::node_vm_hardware_plan(operation, target, arguments));
      }
    } catch (const orvik::Error&) {
    } catch (const std::exception& e) {
      std::fprintf(stderr, "an argument check threw %s\n", e.what());
      ++faults;
    }
  }
  fs::remove_all(home);
  std::printf("%llu rounds, %llu executor calls, %llu successful replies, %llu faults\n",
              static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(executed),
              static_cast<unsigned long long>(answered_tasks), static_cast<unsigned long long>(faults));
  return faults == 0 ? 0 : 1;
}
