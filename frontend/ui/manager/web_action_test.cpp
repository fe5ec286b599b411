// The gate of typed node requests with recording operations: every refusal
// is made before any operation is called, or before the node is, and what
// reaches the node is exactly one call.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "frontend/node/resources.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/manager/node_settings.h"

namespace {

using orvik_forms_test::error_of;
using orvik_forms_test::Home;

// A prefix and 32 repeated characters make each id. Node and root use different letters, so a swap
// of the two would show in the comparisons of targets and references below.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'c');

// One case's shared state: its change function sets the inventory, answer or fault, the recording
// operations read them and append to calls, and the loop compares calls at the end.
struct Recorder {
  std::vector<std::string> calls;
  Json::Value inventory;
  Json::Value answer;  // of the called node operation
  // Empty means the inventory read succeeds. When set, it runs after the call has been recorded,
  // so a failed read still appears in the expected calls.
  std::function<void()> inventory_fault;
};

// Rows fill these members by position, so a new member belongs at the end with a default, as the
// last two have; otherwise the existing rows would shift.
struct Case {
  const char* name;
  // Receives a null request and must build it whole. The recorder already holds a matching
  // inventory by then, so a case can spoil one field of it.
  std::function<void(Json::Value& request, Recorder& r)> change;
  std::string code;       // "" when the gate answers
  std::string message;
  // The exact sequence, names and order included. An empty list on a refusal means that none of
  // the recording operations was reached.
  std::vector<std::string> calls;
  bool not_submitted = false;  // the refusal carries the not-submitted details
  // Searched as text, so several names can share one string: "inventory,task_check" leaves out
  // those two, while "tasks" does not occur in it and that operation stays in place.
  const char* omit = "";       // an operation left empty: "tasks", "inventory", "task_check"
};

TEST(ManagerWebAction, EdgeCases) {
  Home home;
  // An assertion rather than an expectation, because the configuration, the machine id and the
  // revision used by the cases below all come from this created machine.
  ASSERT_TRUE(home.envelope({"create", "Lab", "--preset", "dos"})["ok"].asBool());
  const Json::Value config = orvik::node_vm_config_projection(home.data({"config", "show", "Lab"}));
  const std::string vm = config["vm_id"].asString();
  // The inventory row in the loop is copied from this target, so the two agree by default. Cases
  // that set placement_revision to 4 on one side differ from the 3 here by that field alone.
  const Json::Value target = orvik::object({{"schema", "orvik-vm-target/1"},
                                            {"ref", kNode + "/" + vm},
                                            {"node_id", kNode},
                                            {"root_id", kRoot},
                                            {"vm_id", vm},
                                            {"placement_revision", 3}});
  const Json::Value authority = orvik::object({{"app_id", "a"}, {"owner_id", "o"}, {"session_family_id", "f"}});
  // Node, root, kind and request id joined by slashes. The last part is the same r1 that base puts
  // in request_id, so refusals can be checked against this reference.
  const std::string ref = kNode + "/" + kRoot + "/vm/r1";
  // Takes params by value and adds the target and account to its own copy. Actions that take
  // neither must replace params afterwards, as the node.tasks cases do.
  const auto base = [&](const char* action, Json::Value params) {
    params["target"] = target;
    params["authority"] = authority;
    return orvik::object({{"action", action}, {"params", params}, {"request_id", "r1"}, {"root_id", ""}, {"vm_id", ""}});
  };
  // The inventory row gets this same revision, so a settings or hardware form counts as current
  // until a case moves the row ahead.
  const Json::Value revision = config["config_revision"];
  // The unused recorder parameter gives this helper the signature of Case::change, so such a
  // helper can stand in a row directly, as command does in the case without an inventory
  // operation.
  const auto apply = [&](Json::Value& q, Recorder&) {
    q = base("node.config.apply", orvik::object({{"config", config}, {"revision", revision}}));
  };
  const auto hardware = [&](Json::Value& q, Recorder&) {
    q = base("node.hardware", orvik::object({{"operation", "media-eject"},
                                             {"arguments", orvik::object({{"revision", revision}, {"device", "cd0"}})}}));
  };
  const auto command = [&](Json::Value& q, Recorder&) {
    q = base("node.command", orvik::object({{"operation", "start"}}));
  };
  // A successful envelope. The start and applied configuration cases expect its data alone as the
  // answer, {"done": 1}, without the ok member around it.
  const Json::Value ok = orvik::object({{"ok", true}, {"data", orvik::object({{"done", 1}})}});
  // A node's receipt of request r1, still running.
  const auto receipt = [&](const Json::Value& of) {
    // The target is a parameter so that the same receipt can answer for the selected placement or
    // for another one. Both share the request reference, which leaves the target as the sole
    // difference.
    return orvik::object({{"schema", "orvik-node-task/1"}, {"request_id", "r1"}, {"request_ref", ref},
                          {"request_sha256", std::string(64, 'f')}, {"target", of}, {"operation", "start"},
                          {"state", "accepted"}, {"accepted_at", orvik::timestamp()},
                          {"updated_at", orvik::timestamp()}, {"result", Json::Value()},
                          {"receipt_is_current_authority", false}});
  };
  // The functions capture the values above by reference and run later in the loop, so those values
  // must stay alive and unchanged until the last case has run.
  const std::vector<Case> cases = {
      {"an extra member", [&](Json::Value& q, Recorder& r) { command(q, r); q["root"] = "/srv"; },
       "INVALID_ARGUMENT", "Node management parameters differ from the selected typed operation", {}},
      {"a local root", [&](Json::Value& q, Recorder& r) { command(q, r); q["root_id"] = kRoot; },
       "INVALID_ARGUMENT", "Use the complete remote target and a stable request ID, without a local root", {}},
      {"a bad request id", [&](Json::Value& q, Recorder& r) { command(q, r); q["request_id"] = "a b"; },
       "INVALID_ARGUMENT", "Use the complete remote target and a stable request ID, without a local root", {}},
      {"no action text", [&](Json::Value& q, Recorder& r) { command(q, r); q["action"] = 5; },
       "INVALID_ARGUMENT", "Choose a typed node action", {}},
      {"an unknown action", [&](Json::Value& q, Recorder& r) { command(q, r); q["action"] = "node.other"; },
       "CAPABILITY_UNAVAILABLE", "Select an explicit node management action", {}},
      {"params not an object", [&](Json::Value& q, Recorder& r) { command(q, r); q["params"] = 1; },
       "INVALID_ARGUMENT", "Expected explicit node management parameters", {}},
      {"show as a command", [&](Json::Value& q, Recorder& r) { command(q, r); q["params"]["operation"] = "show"; },
       "CAPABILITY_UNAVAILABLE", "Select an explicit supported VM operation", {}},
      {"config-apply as a command",
       [&](Json::Value& q, Recorder& r) { command(q, r); q["params"]["operation"] = "config-apply"; },
       "CAPABILITY_UNAVAILABLE", "Select an explicit supported VM operation", {}},
      {"operation not a text", [&](Json::Value& q, Recorder& r) { command(q, r); q["params"]["operation"] = 1; },
       "INVALID_ARGUMENT", "Choose a typed node operation", {}},
      {"a 201-character account",
       [&](Json::Value& q, Recorder& r) { command(q, r); q["params"]["authority"]["app_id"] = std::string(201, 'a'); },
       "NODE_AUTHORITY_CHANGED", "Refresh the normal node directory before continuing", {}},
      {"an account with two members",
       [&](Json::Value& q, Recorder& r) { command(q, r); q["params"]["authority"].removeMember("session_family_id"); },
       "INVALID_ARGUMENT", "Node management parameters differ from the selected typed operation", {}},
      {"start", [&](Json::Value& q, Recorder& r) { command(q, r); r.answer = ok; }, "", "", {"inventory", "action start"}},
      {"no inventory operation", command, "CAPABILITY_UNAVAILABLE", "Normal node management is unavailable", {}, false,
       "inventory"},
      {"tasks", [&](Json::Value& q, Recorder&) {
         q = base("node.tasks", Json::Value(Json::objectValue));
         // Replaces the target and account that base added, leaving the cursor as the single
         // parameter. An empty cursor is valid here and is recorded as "tasks " with its trailing
         // space.
         q["params"] = orvik::object({{"cursor", ""}});
       }, "", "", {"tasks "}},
      {"a 63-digit cursor", [&](Json::Value& q, Recorder&) {
         q = base("node.tasks", Json::Value(Json::objectValue));
         // The tasks operation is present in this case, so the empty call list shows that the
         // cursor itself is refused before a page is asked for.
         q["params"] = orvik::object({{"cursor", "client/" + std::string(63, 'a')}});
       }, "INVALID_ARGUMENT", "Use an original task page cursor", {}},
      {"tasks of the settings editor", [&](Json::Value& q, Recorder&) {
         q = base("node.tasks", Json::Value(Json::objectValue));
         q["params"] = orvik::object({{"cursor", "native/"}});
       }, "CAPABILITY_UNAVAILABLE", "Original node tasks are unavailable", {}, false, "tasks"},
      {"a cache check needs no node directory", [&](Json::Value& q, Recorder&) {
         q = base("node.tasks.check", Json::Value(Json::objectValue));
         // A cache request names a location instead of a target. With both operations missing, the
         // expected message is about the cache lookup and not about node management, which shows
         // that the inventory is not required first.
         q["params"] = orvik::object({{"authority", authority},
                                      {"location", orvik::object({{"schema", "orvik-node-image-location/1"},
                                                                  {"node_id", kNode}, {"root_id", kRoot}})},
                                      {"request_ref", kNode + "/" + kRoot + "/cache/c1"}});
       }, "CAPABILITY_UNAVAILABLE", "Original cache lookup is unavailable", {}, false, "inventory,task_check"},
      {"a cache reference elsewhere", [&](Json::Value& q, Recorder&) {
         q = base("node.tasks.check", Json::Value(Json::objectValue));
         // Differs from the previous request in the kind part of the reference, vm instead of
         // cache. The check operation is available, yet it must not be called.
         q["params"] = orvik::object({{"authority", authority},
                                      {"location", orvik::object({{"schema", "orvik-node-image-location/1"},
                                                                  {"node_id", kNode}, {"root_id", kRoot}})},
                                      {"request_ref", kNode + "/" + kRoot + "/vm/c1"}});
       }, "INVALID_ARGUMENT", "Use the complete original cache request", {}},
      {"a request of another target", [&](Json::Value& q, Recorder& r) {
         q = base("node.request", orvik::object({{"request_ref", ref}}));
         Json::Value other = target;
         other["placement_revision"] = 4;
         // The reference matches and the placement is 4 instead of 3. This can be seen only in the
         // answer, so the lookup appears in the expected calls although the result is refused.
         r.answer = orvik::object({{"target", other}, {"request_ref", ref}});
       }, "REQUEST_CONFLICT", "Original result belongs to a different complete VM target", {"request " + ref}},
      {"a request outside the target", [&](Json::Value& q, Recorder&) {
         // The root part ends in d characters where the target's has c. Comparing the reference
         // with the target is enough to refuse it, so no lookup is expected.
         q = base("node.request", orvik::object({{"request_ref", kNode + "/root-" + std::string(32, 'd') + "/vm/r1"}}));
       }, "INVALID_ARGUMENT", "Read the original selected node task", {}},
      {"the recorded request", [&](Json::Value& q, Recorder& r) {
         q = base("node.request", orvik::object({{"request_ref", ref}}));
         r.answer = orvik::object({{"target", target}, {"request_ref", ref}});
       }, "", "", {"request " + ref}},
      {"an inventory error keeps its code", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         r.inventory_fault = [] { throw orvik::Error("NODE_OFFLINE", "The node is offline"); };
       }, "NODE_OFFLINE", "The node is offline", {"inventory"}, true},
      {"any other inventory failure", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         // Unlike the orvik::Error in the case before, this exception has no code to keep, so its
         // text "broken" must be replaced by the general inventory refusal.
         r.inventory_fault = [] { throw std::runtime_error("broken"); };
       }, "INVENTORY_UNAVAILABLE", "Refresh the node directory before continuing", {"inventory"}, true},
      {"another account", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         r.inventory["manager_authority"]["owner_id"] = "other";
       }, "NODE_AUTHORITY_CHANGED", "Normal account changed since this VM was selected", {"inventory"}, true},
      {"a moved machine", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         r.inventory["machines"][0]["placement_revision"] = 4;
       }, "VM_LOCATION_CHANGED", "The selected VM moved; refresh before continuing", {"inventory"}, true},
      {"a view grant", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         r.inventory["machines"][0]["manager_role"] = "view";
       }, "NODE_PERMISSION_DENIED", "This node directory grant does not permit the selected operation", {"inventory"},
       true},
      {"a revision one behind", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         // The row moves ahead while the form keeps the old number: with a form at revision n the
         // directory reports n + 1, and the save must stop before the configuration operation.
         r.inventory["machines"][0]["config_revision"] = revision.asInt64() + 1;
       }, "CONFIG_CHANGED", "Settings changed since this form was opened; refresh before saving", {"inventory"}, true},
      {"settings of another machine", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         // The mismatch lies within the request, between the settings and the target, so it is
         // refused without an inventory read but still carries the not-submitted details.
         q["params"]["config"]["vm_id"] = "vm-" + std::string(32, 'e');
       }, "VM_IDENTITY_INVALID", "Settings belong to a different permanent VM", {}, true},
      {"a stale hardware form", [&](Json::Value& q, Recorder& r) {
         hardware(q, r);
         r.inventory["machines"][0]["config_revision"] = revision.asInt64() + 1;
       }, "CONFIG_CHANGED", "Hardware changed since this form was opened; refresh before continuing", {"inventory"},
       true},
      {"a hardware path", [&](Json::Value& q, Recorder& r) {
         hardware(q, r);
         q["params"]["arguments"]["path"] = "/etc/passwd";
       }, "INVALID_ARGUMENT", "Use the exact revision-bound node hardware operation; no file or host path is accepted",
       {}, true},
      {"a failed envelope", [&](Json::Value& q, Recorder& r) {
         apply(q, r);
         // The node's own details claim effect_not_submitted, but the configuration operation has
         // already been called. The case leaves not_submitted false, so the loop requires that
         // this claim is not passed on.
         r.answer = orvik::object(
             {{"ok", false},
              {"error", orvik::object({{"code", "NODE_BUSY"}, {"message", "Busy"},
                                       {"details", orvik::object({{"effect_not_submitted", true}, {"n", 1}})}})}});
       }, "NODE_BUSY", "Busy", {"inventory", "configuration"}},
      {"an applied configuration", [&](Json::Value& q, Recorder& r) { apply(q, r); r.answer = ok; }, "", "",
       {"inventory", "configuration"}},
      {"a hardware change", [&](Json::Value& q, Recorder& r) { hardware(q, r); r.answer = ok; }, "", "",
       {"inventory", "hardware media-eject"}},
      {"a task check of the target", [&](Json::Value& q, Recorder& r) {
         q = base("node.tasks.check", orvik::object({{"request_ref", ref}}));
         r.answer = orvik::object({{"receipt", receipt(target)}, {"local_cache_warning", ""}});
       }, "", "", {"check"}},
      {"a task check answered for another placement", [&](Json::Value& q, Recorder& r) {
         q = base("node.tasks.check", orvik::object({{"request_ref", ref}}));
         Json::Value other = target;
         other["placement_revision"] = 4;
         r.answer = orvik::object({{"receipt", receipt(other)}, {"local_cache_warning", ""}});
       }, "REQUEST_CONFLICT", "Original result belongs to a different complete VM target", {"check"}},
      {"show", [&](Json::Value& q, Recorder& r) {
         q = base("node.show", Json::Value(Json::objectValue));
         // A bare description without an ok envelope, unlike the answer to start. The loop expects
         // it back under "description" next to the target.
         r.answer = orvik::object({{"d", 1}});
       }, "", "", {"inventory", "action show"}},
  };
  // The recorder, inventory and operations are built anew for each case, so neither calls nor
  // changed rows carry over to the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    // Starts from the target so that its identity fields agree, then adds what a directory row
    // has: an online, stopped machine with the manager role and the form's revision.
    Json::Value row = target;
    row.removeMember("schema");
    row["name"] = "Lab";
    row["location"] = orvik::object({{"kind", "node"}, {"node_id", kNode}});
    row["available"] = true;
    row["connection_state"] = "online";
    row["manager_role"] = "manager";
    row["config_revision"] = revision;
    row["state"] = "stopped";
    r.inventory = orvik::object({{"complete", true}, {"machines", orvik::array({row})}, {"manager_authority", authority}});
    Json::Value request;
    // Must come after the inventory is filled, since cases edit machines[0] in place, and before
    // the gate runs.
    c.change(request, r);
    const std::string omit = c.omit;
    const auto has = [&](const char* name) { return omit.find(name) == std::string::npos; };
    orvik::node_ops::Inventory inventory;
    if (has("inventory")) {
      inventory = [&](int budget) {
        // Checked inside the operation, so a different time budget fails whichever case reads the
        // inventory.
        EXPECT_EQ(budget, 15000);
        r.calls.push_back("inventory");
        if (r.inventory_fault) r.inventory_fault();
        return r.inventory;
      };
    }
    const orvik::node_ops::Action action = [&](const Json::Value&, const Json::Value&, const std::string& name,
                                               const std::string& id) {
      // The request id must reach the node unchanged; a newly made id would break the link to the
      // reference ending in r1.
      EXPECT_EQ(id, "r1");
      r.calls.push_back("action " + name);
      return r.answer;
    };
    const orvik::node_ops::Request lookup = [&](const Json::Value&, const Json::Value&, const std::string& reference) {
      r.calls.push_back("request " + reference);
      return r.answer;
    };
    // Its arguments are ignored, so the configuration cases prove that the call was made once and
    // in order, not what was sent with it.
    const orvik::node_ops::Configuration configuration = [&](const Json::Value&, const Json::Value&,
                                                             const Json::Value&, std::uint64_t, const std::string&) {
      r.calls.push_back("configuration");
      return r.answer;
    };
    orvik::node_ops::Tasks tasks;
    if (has("tasks")) {
      tasks = [&](const std::string& cursor) {
        r.calls.push_back("tasks " + cursor);
        return Json::Value(Json::objectValue);
      };
    }
    orvik::node_ops::TaskCheck check;
    if (has("task_check")) {
      check = [&](const Json::Value&, const Json::Value&, const std::string&) {
        r.calls.push_back("check");
        return r.answer;
      };
    }
    const orvik::node_ops::Hardware hardware_op = [&](const Json::Value&, const Json::Value&, const std::string& op,
                                                      const Json::Value&, const std::string&) {
      r.calls.push_back("hardware " + op);
      return r.answer;
    };
    Json::Value answer;
    // The answer is assigned inside the function and stays null when the gate throws. A successful
    // case is expected to give an error with an empty code and message.
    const orvik::Error e = error_of([&] {
      answer = orvik::manager_web_action(request, inventory, action, lookup, configuration, tasks, check, hardware_op);
    });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(std::string(e.what()), c.message);
    EXPECT_EQ(r.calls, c.calls);
    if (c.not_submitted) {
      // Compares the details whole, so an additional member fails too. The reference is the one
      // built from the target and r1, even where the settings name another machine.
      EXPECT_EQ(e.details, orvik::object({{"effect_not_submitted", true}, {"target", target}, {"request_ref", ref}}));
    } else if (!c.code.empty()) {
      // Covers refusals made after a call as well as those without the details: the flag must be
      // absent, and the encoded details are printed if it is not.
      EXPECT_FALSE(e.details.isMember("effect_not_submitted")) << orvik::encode(e.details);
    }
    // The answer checks here and below pick their cases by name, so renaming one of those rows
    // means changing the text here too, or its answer is no longer compared.
    if (c.code.empty() && std::string(c.name) == "show") {
      EXPECT_EQ(answer, orvik::object({{"target", target}, {"description", orvik::object({{"d", 1}})}}));
    }
    if (c.code.empty() && (std::string(c.name) == "start" || std::string(c.name) == "an applied configuration")) {
      EXPECT_EQ(answer, orvik::object({{"done", 1}}));
    }
  }
}

}  // namespace
