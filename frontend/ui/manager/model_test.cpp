// The manager's data model against machines and roots made by the built
// executable in a private home, and the inventory observation over scripted
// queries.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/value.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/local_commands.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/manager/view.h"

namespace {

using orvik_forms_test::error_of;
using orvik_forms_test::Home;
using orvik_forms_test::Words;
namespace fs = std::filesystem;

// The reference check needs this form in lower case: TargetsFromInventory shows that 32 capital
// letters are refused.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kVm = "vm-" + std::string(32, 'b');

Json::Value json(const std::string& text) { return orvik::decode(text); }

// A private home with one stopped dos machine in the default root.
class ManagerModel : public ::testing::Test {
 protected:
  // A fatal failure here keeps gtest from running the test body, so the tests can rely on a
  // machine with a vm id.
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty()) << "ORVIK_EXE is not set";
    machine = cli({"create", "dos1", "--preset", "dos", "--disk-mib", "1"})["data"];
    ASSERT_TRUE(machine["vm_id"].isString()) << orvik::encode(machine);
  }
  // The envelope of `orvik WORDS...` (the default root, no --root).
  Json::Value cli(const Words& words) {
    // Each call is a process of its own in the private home's environment, so it shares nothing
    // with the test but the files on disk. Only its standard output is decoded.
    Words argv = {home.exe()};
    argv.insert(argv.end(), words.begin(), words.end());
    return orvik::decode(orvik_forms_test::spawn(argv, home.env()).out);
  }
  // Runs inside the test process, unlike cli, so the private home has to apply to this process
  // too.
  Json::Value listing() { return orvik::roots_command("list", "", false); }
  // The machine row of the default root's first machine, as the window builds it.
  Json::Value selected_row() {
    Json::Value list = listing();
    return orvik::manager_machine_row(list["roots"][0], list["roots"][0]["machines"][0]);
  }
  std::string vm_id() const { return machine["vm_id"].asString(); }

  Home home;
  Json::Value machine;
};

// Works on literal JSON, without touching a root or a machine.
TEST(ManagerRows, KeysRolesAndMachineRows) {
  // A ref wins over the other members; without one the key is root and machine joined by a colon,
  // so a null row gives a lone colon and no error.
  EXPECT_EQ(orvik::manager_row_key(json(R"({"ref":"r1","source_key":"s","vm_id":"v"})")), "r1");
  EXPECT_EQ(orvik::manager_row_key(json(R"({"root_id":"root-1","vm_id":"v"})")), "root-1:v");
  EXPECT_EQ(orvik::manager_row_key(json("null")), ":");
  EXPECT_EQ(orvik::manager_source_key(json(R"({"source_key":"a/b","root_id":"x"})")), "a/b");

  struct Case {
    const char* row;
    const char* action;
    bool allowed;
  };
  // Each role is tried on both sides of its limit: view opens the web view but cannot start,
  // operator reboots but cannot delete, manager updates a nic but cannot rename it. The role
  // `owner` gets nothing. The last four rows break one condition each for a manager: online, no
  // identity conflict, available, remote. A missing `available` does not count as unavailable.
  const Case cases[] = {
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"view"})", "view-web", true},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"view"})", "start", false},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"operator"})", "reboot", true},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"operator"})", "delete", false},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"manager"})", "nic-update", true},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"manager"})", "nic-rename", false},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"manager"})", "forward-add", true},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"owner"})", "show", false},
      {R"({"manager_remote":true,"connection_state":"offline","manager_role":"manager"})", "show", false},
      {R"({"manager_remote":true,"connection_state":"online","manager_role":"manager","identity_conflict":true})",
       "show", false},
      {R"({"manager_remote":true,"available":false,"connection_state":"online","manager_role":"manager"})", "show",
       false},
      {R"({"location":{"kind":"local"},"connection_state":"online","manager_role":"manager"})", "show", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orvik::manager_node_action_available(json(c.row), c.action), c.allowed) << c.row << " " << c.action;
  }

  const Json::Value node_source =
      json(R"({"root_id":"root-n","source_key":"n/root-n","manager_remote":true,"available":true,"machines":[]})");
  Json::Value row = orvik::manager_machine_row(node_source, json(R"({"root_id":"root-n","vm_id":"v","state":"running"})"));
  EXPECT_TRUE(row["available"].asBool());
  EXPECT_FALSE(row.isMember("machines"));
  // A conflict on the machine alone makes the row unavailable, although its source is available.
  row = orvik::manager_machine_row(node_source, json(R"({"root_id":"root-n","vm_id":"v","identity_conflict":true})"));
  EXPECT_FALSE(row["available"].asBool());
  // A state seen over a lost connection is no longer known: the row says unknown and keeps
  // `running` as the last observed word.
  row = orvik::manager_machine_row(node_source,
                                   json(R"({"root_id":"root-n","vm_id":"v","state":"running","connection_state":"lost"})"));
  EXPECT_EQ(row["state"], "unknown");
  EXPECT_EQ(row["last_observed_state"], "running");
  // An entry must belong to the root of its source, and a remote one must not bring a path, which
  // would mean nothing on this host.
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_machine_row(node_source, json(R"({"root_id":"root-x"})")); }).what()),
            "Manager VM differs from its source root");
  EXPECT_EQ(
      std::string(error_of([&] { orvik::manager_machine_row(node_source, json(R"({"root_id":"root-n","path":"/x"})")); })
                      .what()),
      "Remote manager VM cannot supply a client path");
}

TEST(ManagerRows, LocalPathsAndRegistry) {
  struct Case {
    const char* row;
    const char* message;
  };
  // An empty path and a path that is no string share one message. The remote row is refused
  // although its path is absolute.
  const Case cases[] = {
      {R"({"path":""})", "The selected local source has no verified directory"},
      {R"({"path":7})", "The selected local source has no verified directory"},
      {R"({"path":"vms"})", "The selected local directory is not absolute"},
      {R"({"path":"/r","manager_remote":true})",
       "Select a local data source for this operation; a remote VM has no client filesystem path"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(error_of([&] { orvik::manager_local_path(json(c.row)); }).what()), c.message) << c.row;
  }
  EXPECT_EQ(orvik::manager_local_path(json(R"({"path":"/srv/root"})")), fs::path("/srv/root"));

  // Both roots carry the id root-1 at different paths. That is allowed among local roots, while
  // repeated node sources are refused further down.
  const Json::Value listing = json(R"({"roots":[{"root_id":"root-1","path":"/a","available":true,"machines":[]},
                                              {"root_id":"root-1","path":"/b","available":true,"machines":[]}]})");
  // Without an inventory the registry still gains one entry, an unavailable `node-directory`
  // source that shows the model's state: two local roots and this one make 3.
  const Json::Value refreshing =
      json(R"({"state":"refreshing","generation":0,"actionable":false,"error_code":"","inventory":null})");
  Json::Value registry = orvik::manager_registry(listing, refreshing);
  ASSERT_EQ(registry["roots"].size(), 3u);  // a repeated local key is no error
  EXPECT_EQ(registry["roots"][0]["source_key"], "root-1");
  EXPECT_EQ(registry["roots"][2]["source_key"], "node-directory");
  EXPECT_EQ(registry["roots"][2]["connection_state"], "refreshing");
  EXPECT_FALSE(registry["roots"][2]["available"].asBool());
  EXPECT_EQ(registry["manager_directory_state"], "refreshing");

  // The local-root source adds nothing, since the listing already has it, so the count is again 2
  // + 1 = 3. The node source gets the key n1/root-9 from its node and root and loses the path
  // `/leak`. Machine v8 shares the root id but sits on n2, so it must not appear under n1.
  Json::Value ready = json(R"({"state":"ready","generation":4,"actionable":true,"error_code":"","inventory":{
      "manager_authority":{"app_id":"a"},
      "sources":[{"kind":"local-root","root_id":"root-1"},
                 {"kind":"node-root","node_id":"n1","root_id":"root-9","connection_state":"online","path":"/leak"}],
      "machines":[{"location":{"kind":"node"},"node_id":"n1","root_id":"root-9","vm_id":"v9"},
                  {"location":{"kind":"node"},"node_id":"n2","root_id":"root-9","vm_id":"v8"}]}})");
  registry = orvik::manager_registry(listing, ready);
  ASSERT_EQ(registry["roots"].size(), 3u);
  const Json::Value& node = registry["roots"][2];
  EXPECT_EQ(node["source_key"], "n1/root-9");
  EXPECT_TRUE(node["available"].asBool());
  EXPECT_FALSE(node.isMember("path"));
  EXPECT_EQ(node["manager_generation"].asUInt64(), 4u);
  ASSERT_EQ(node["machines"].size(), 1u);
  EXPECT_EQ(node["machines"][0]["vm_id"], "v9");

  // The copy repeats the key n1/root-9, which is an error for node sources.
  ready["inventory"]["sources"].append(ready["inventory"]["sources"][1]);
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_registry(listing, ready); }).what()),
            "Manager received duplicate node sources");
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_registry(json("[]"), ready); }).what()),
            "Manager requires its normal local root registry");
}

TEST(ManagerRows, TargetsFromInventory) {
  const std::string ref = kNode + "/" + kVm;
  // Builds a complete inventory of one machine with fixed identity members. `machine_members` is
  // pasted in last, so a case varies only the location and the directory; it must be a valid
  // member list without a trailing comma.
  auto inventory = [&](const std::string& machine_members) {
    return json(R"({"schema":"orvik-inventory/1","node_id":")" + kNode + R"(","complete":true,"sources":[],
        "machines":[{"ref":")" + ref + R"(","vm_id":")" + kVm + R"(","node_id":")" + kNode +
                R"(","root_id":"root-)" + std::string(32, 'c') +
                R"(","placement_revision":1,"name":"m","connection_state":"online",)" + machine_members + "}]}");
  };
  const std::string local = R"("location":{"kind":"local","node_id":")" + kNode + R"("})";
  const orvik::ManagerVmTarget ok =
      orvik::ManagerVmTarget::from_inventory(inventory(local + R"(,"root_path":"/srv/r")"), ref);
  EXPECT_TRUE(ok.local);
  EXPECT_EQ(ok.local_root(), fs::path("/srv/r"));

  struct Case {
    std::string reference;
    std::string members;
    const char* message;
  };
  // The first two references have the wrong form. The location may hold nothing beyond kind and
  // node id, as the extra member `x` shows. A local directory must be absolute and not empty, and
  // one of 16385 characters is refused like an empty one. A node machine may not have root_path
  // even as null.
  const Case cases[] = {
      {kNode + "/vm-" + std::string(32, 'B'), local, "Select the complete VM reference from the manager inventory"},
      {"m", local, "Select the complete VM reference from the manager inventory"},
      {ref, R"("location":{"kind":"local","node_id":")" + kNode + R"(","x":1},"root_path":"/srv/r")",
       "VM location differs from its selected node identity"},
      {ref, local + R"(,"root_path":"vms")", "Local VM directory must be absolute"},
      {ref, local + R"(,"root_path":"")", "Local VM has no verified current-user directory"},
      {ref, local + R"(,"root_path":")" + std::string(16385, 'a') + "\"", "Local VM has no verified current-user directory"},
      {ref, R"("location":{"kind":"node","node_id":")" + kNode + R"("},"root_path":null)",
       "Remote VM inventory must not supply a client host pathname"},
  };
  for (const Case& c : cases) {
    // The cut keeps the very long path out of the failure message.
    EXPECT_EQ(std::string(error_of([&] { orvik::ManagerVmTarget::from_inventory(inventory(c.members), c.reference); })
                              .what()),
              c.message)
        << c.members.substr(0, 80);
  }
  // `ok` was bound at revision 1; the same machine at revision 2 counts as another placement, so
  // an action prepared earlier must not go on.
  Json::Value moved = inventory(local + R"(,"root_path":"/srv/r")");
  moved["machines"][0]["placement_revision"] = 2;
  EXPECT_EQ(std::string(error_of([&] { ok.revalidate(moved); }).what()),
            "The selected VM placement changed before the action");
  // The remote target itself is valid; the refusal comes only when its directory is asked for.
  EXPECT_EQ(std::string(error_of([&] {
                          orvik::ManagerVmTarget::from_inventory(
                              inventory(R"("location":{"kind":"node","node_id":")" + kNode + R"("})"), ref)
                              .local_root();
                        }).what()),
            "A remote VM has no local manager directory");
}

// A query the test releases one call at a time.
struct Gate {
  // Guards the fields below. `changed` is signalled both when a call arrives and when one is
  // released, so it serves the worker and the test alike.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int released = 0;
  bool fail = false;
  // Numbers the call, announces it and waits until `released` reaches that number: after
  // release(2), calls 1 and 2 pass and call 3 waits. `fail` is read after the wait, so it can
  // still be set while a call is held.
  Json::Value answer(int) {
    std::unique_lock<std::mutex> lock(mutex);
    const int mine = ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
    if (fail) throw orvik::Error("NODE_UNREACHABLE", "down");
    Json::Value v = json(R"({"schema":"orvik-inventory/1","complete":true,"node_id":")" + kNode +
                         R"(","machines":[],"sources":[],"errors":[],"unverified_sources":[],)"
                         R"("unverified_instances":[]})");
    // The number in the answer shows which query the published inventory came from.
    v["call"] = mine;
    return v;
  }
  // Returns once call `n` has entered the query, so the next step of the test does not depend on
  // timing.
  void wait_calls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls >= n; });
  }
  void release(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    released = n;
    changed.notify_all();
  }
};

// Polls until the wanted generation is no longer refreshing. There is no time limit, so the
// generation must be one that the model will reach.
Json::Value settled(const orvik::ManagerInventory& model, std::uint64_t generation) {
  for (;;) {
    Json::Value s = model.status();
    if (s["generation"].asUInt64() == generation && s["state"] != "refreshing") return s;
    std::this_thread::yield();
  }
}

// Leads one model through three generations: a dropped answer, a good one and a failure. The gate
// is declared first and so outlives the model, whose destructor joins the worker that calls into
// it.
TEST(ManagerInventoryModel, GenerationsCoalesceAndFailures) {
  Gate gate;
  orvik::ManagerInventory model([&](int t) { return gate.answer(t); }, 1000);
  // The first query cannot finish before its release, so this status is stable and not a lucky
  // moment.
  Json::Value s = model.status();
  EXPECT_EQ(s["state"], "refreshing");
  EXPECT_EQ(s["requested_generation"].asUInt64(), 1u);
  EXPECT_FALSE(s["actionable"].asBool());
  EXPECT_TRUE(s["inventory"].isNull());

  // Makes sure that refresh meets a running query and not one that has yet to begin.
  gate.wait_calls(1);
  model.refresh();  // marks the running query stale: its answer is dropped
  model.refresh();  // already two ahead: nothing more
  model.refresh();
  // The first request and one refresh make 2; the other two refreshes add nothing.
  EXPECT_EQ(model.status()["requested_generation"].asUInt64(), 2u);
  gate.release(1);
  gate.wait_calls(2);
  // Call 2 begins only after the worker is done with answer 1, so a null inventory here proves
  // that the answer was dropped and is not merely late.
  EXPECT_TRUE(model.status()["inventory"].isNull());
  gate.release(2);
  s = settled(model, 2);
  EXPECT_EQ(s["state"], "ready");
  EXPECT_TRUE(s["actionable"].asBool());
  EXPECT_EQ(s["inventory"]["call"], 2);
  EXPECT_EQ(gate.calls, 2);

  // Generation 1 is not the settled one, which is 2. The inventory has no machines either, but the
  // outdated generation is what gets reported.
  EXPECT_EQ(error_of([&] { model.select(kNode + "/" + kVm, 1); }).code, "INVENTORY_CHANGED");

  {
    // Set under the gate's lock, because the worker reads it in answer.
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.fail = true;
  }
  model.refresh();
  gate.wait_calls(3);
  gate.release(3);
  // A failed query settles its generation too: 3 is reached with the error's code, and the
  // inventory of generation 2 is withdrawn rather than kept.
  s = settled(model, 3);
  EXPECT_EQ(s["state"], "unavailable");
  EXPECT_EQ(s["error_code"], "NODE_UNREACHABLE");
  EXPECT_TRUE(s["inventory"].isNull());
  EXPECT_FALSE(s["actionable"].asBool());
}

TEST(ManagerInventoryModel, BoundsAndCapacity) {
  // A null pointer makes an empty std::function; the next case is one millisecond beyond the
  // range.
  EXPECT_EQ(error_of([] { orvik::ManagerInventory m(nullptr, 100); }).code, "INVALID_ARGUMENT");
  EXPECT_EQ(error_of([] { orvik::ManagerInventory m([](int) { return Json::Value(); }, 60001); }).code,
            "INVALID_ARGUMENT");
  // Returns at once, because destroying a model waits for its running query.
  auto quick = [](int) { return Json::Value(Json::objectValue); };
  std::vector<std::unique_ptr<orvik::ManagerInventory>> live;
  for (int i = 0; i < 4; ++i) live.push_back(std::make_unique<orvik::ManagerInventory>(quick, 100));
  // The limit counts living models, not those ever made: after pop_back three remain, and a new
  // one fits. The two refused constructions above took no place, or the loop could not have made
  // four.
  EXPECT_EQ(error_of([&] { orvik::ManagerInventory fifth(quick, 100); }).code, "INVENTORY_CAPACITY");
  live.pop_back();
  EXPECT_NO_THROW(orvik::ManagerInventory again(quick, 100));
}

TEST_F(ManagerModel, SelectionFollowsTheRootListing) {
  Json::Value row = selected_row();
  EXPECT_EQ(orvik::manager_current_local_row(row, listing())["vm_id"], vm_id());

  // The normal model lists the same machine and selects it by its reference.
  auto model = orvik::normal_manager_inventory();
  // Generation 1 is the query that the constructor starts.
  const Json::Value s = settled(*model, 1);
  ASSERT_TRUE(s["actionable"].asBool()) << orvik::encode(s);
  const orvik::ManagerVmTarget target = model->select(row["ref"].asString(), 1);
  EXPECT_EQ(target.binding["vm_id"], vm_id());
  // The inventory and the root listing reach the machine by different routes and must agree on its
  // directory.
  EXPECT_EQ(orvik::store::path_key(target.local_root()), orvik::store::path_key(orvik::manager_local_path(row)));

  struct Case {
    std::function<void(Json::Value&)> change;
    const char* code;
    const char* message;
  };
  // The first two cases tell a replaced root from a moved one: the same path with another id, then
  // the same id at another path. The others remove the machine, take the root offline, list the
  // root twice, list the machine twice, change its revision, and pass a listing without roots.
  const Case cases[] = {
      {[](Json::Value& l) { l["roots"][0]["root_id"] = "root-" + std::string(32, 'c'); }, "ROOT_IDENTITY_CHANGED",
       "The selected directory now contains a different data root"},
      {[](Json::Value& l) { l["roots"][0]["path"] = "/elsewhere"; }, "VM_LOCATION_CHANGED",
       "The selected data root moved; refresh and explicitly select its new location"},
      {[](Json::Value& l) { l["roots"][0]["machines"] = Json::Value(Json::arrayValue); }, "NOT_FOUND",
       "The selected local VM no longer exists"},
      {[](Json::Value& l) { l["roots"][0]["available"] = false; }, "ROOT_UNAVAILABLE",
       "The selected local data source is no longer available"},
      {[](Json::Value& l) { l["roots"].append(l["roots"][0]); }, "ROOT_IDENTITY_CONFLICT",
       "The selected root appears more than once; refresh before continuing"},
      {[](Json::Value& l) { l["roots"][0]["machines"].append(l["roots"][0]["machines"][0]); }, "VM_IDENTITY_CONFLICT",
       "The selected VM has conflicting local observations"},
      {[](Json::Value& l) { l["roots"][0]["machines"][0]["placement_revision"] = 9; }, "VM_LOCATION_CHANGED",
       "The selected local VM placement changed; refresh before continuing"},
      {[](Json::Value& l) { l = Json::Value(Json::objectValue); }, "INVENTORY_INVALID",
       "Refresh the local manager directory"},
  };
  for (const Case& c : cases) {
    // A new listing for each case, as `change` edits it in place and must not affect the next one.
    Json::Value l = listing();
    c.change(l);
    const orvik::Error e = error_of([&] { orvik::manager_current_local_row(row, l); });
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
}

TEST_F(ManagerModel, AMachineCopiedIntoAnotherRootIsUnavailable) {
  const Json::Value refreshing =
      json(R"({"state":"refreshing","generation":0,"actionable":false,"error_code":"","inventory":null})");
  // Without an inventory the rows come from the local roots alone. Each call lists again, so the
  // same lambda shows the state before and after the copy.
  const auto rows = [&] { return orvik::manager_view(orvik::manager_registry(listing(), refreshing), {}).rows; };
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_TRUE(rows()[0]["available"].asBool());

  // The same machine directory in a second registered root: neither copy
  // is the machine, so the window offers no action on either.
  const fs::path second = home.base() / "second";
  // The directory is registered while empty and the machine is copied in later with its vm id
  // unchanged, so two roots then claim the same machine.
  fs::create_directories(second);
  ASSERT_TRUE(cli({"root", "register", second.string()})["ok"].asBool());
  const fs::path original = fs::path(listing()["roots"][0]["path"].asString()) / "vms" / vm_id();
  // The recursive copy creates the machine's directory but not its parent.
  fs::create_directories(second / "vms");
  fs::copy(original, second / "vms" / vm_id(), fs::copy_options::recursive);
  const Json::Value both = rows();
  ASSERT_EQ(both.size(), 2u) << orvik::encode(both);
  for (const Json::Value& row : both) {
    EXPECT_EQ(row["vm_id"], vm_id());
    EXPECT_FALSE(row["available"].asBool()) << orvik::encode(row["source_key"]);
  }
}

TEST_F(ManagerModel, LocalCommandsNameOnlyTheSelectedMachine) {
  const Json::Value row = selected_row();
  const orvik::ManagerLocalCommands commands = orvik::normal_manager_local_vm_commands(row);
  EXPECT_NO_THROW(commands.current());
  // The machine may be named by its vm id or by its full reference; the display name is refused
  // below.
  EXPECT_EQ(commands.run({"show", vm_id()})["config"]["name"], "dos1");
  EXPECT_EQ(commands.run({"show", row["ref"].asString()})["config"]["name"], "dos1");

  struct Case {
    Words line;
    const char* code;
    const char* message;
  };
  const std::string id = vm_id();
  // The first four lines have no word that names the machine where their command needs it. A
  // location option is refused with a value, as a flag and without a value, while `--timeout`
  // without one is an argument error. `--json` alone leaves no positional words. An id with a
  // slash fails before any file is opened, a well-formed one only when its record is not found.
  const Case cases[] = {
      {{"start"}, "VM_LOCATION_CHANGED", "This form can operate only its original complete VM target"},
      {{"start", "dos1"}, "VM_LOCATION_CHANGED", "This form can operate only its original complete VM target"},
      {{"network", "nic", id}, "VM_LOCATION_CHANGED", "This form can operate only its original complete VM target"},
      {{"storage", "attach", id}, "VM_LOCATION_CHANGED", "This form can operate only its original complete VM target"},
      {{"start", id, "--timeout"}, "INVALID_ARGUMENT", "Manager option is missing its value"},
      {{"show", id, "--root", "/tmp"}, "VM_LOCATION_CHANGED", "A manager form cannot replace its selected VM location"},
      {{"show", id, "--local"}, "VM_LOCATION_CHANGED", "A manager form cannot replace its selected VM location"},
      {{"show", id, "--root"}, "VM_LOCATION_CHANGED", "A manager form cannot replace its selected VM location"},
      {{}, "INVALID_ARGUMENT", "Choose an explicit VM operation"},
      {{"--json"}, "INVALID_ARGUMENT", "Choose an explicit VM operation"},
      {{"request", "show", "a/b"}, "INVALID_ARGUMENT", "Read the original local VM request"},
      {{"request", "show", "missing-request"}, "REQUEST_NOT_FOUND", "Original VM request is unavailable"},
  };
  for (const Case& c : cases) {
    const orvik::Error e = error_of([&] { commands.run(c.line); });
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(std::string(e.what()), c.message);
  }
  // Options do not count as positions; an option never takes another option as its value.
  EXPECT_EQ(orvik::manager_commands::words({"start", "--timeout", "5000", id}), (Words{"start", id}));
  // `--name` finds an option where its value should be. The line ends in the id and not in a
  // location option, so the missing value is reported although `--root` is present.
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_commands::words({"show", "--name", "--root", id}); }).what()),
            "Manager option is missing its value");
  EXPECT_EQ(orvik::manager_commands::words({"network", "nic", "add", id}), (Words{"network", "nic", "add", id}));

  // Refused in turn: a null document, a request id of 101 characters where 100 is the limit, and a
  // line that brings its own --file.
  EXPECT_EQ(std::string(error_of([&] { commands.submit({"config", "apply", id}, Json::Value(), "r1"); }).what()),
            "Document submission needs its original request ID");
  EXPECT_EQ(std::string(error_of([&] {
                          commands.submit({"config", "apply", id}, Json::Value(Json::objectValue), std::string(101, 'r'));
                        }).what()),
            "Document submission needs its original request ID");
  EXPECT_EQ(std::string(error_of([&] {
                          commands.submit({"config", "apply", id, "--file", "x"}, Json::Value(Json::objectValue), "r1");
                        }).what()),
            "The typed document retains its own request and payload");

  // A failed command comes back as the command line's own error.
  const orvik::Error failed = error_of([&] { commands.run({"media", "eject", id, "--device", "nothing"}); });
  // The executable gives the expected answer for the same line, so the test need not fix the code
  // or the wording.
  const Json::Value envelope = cli({"media", "eject", id, "--device", "nothing"});
  EXPECT_EQ(failed.code, envelope["error"]["code"].asString());
  EXPECT_EQ(std::string(failed.what()), envelope["error"]["message"].asString());
  // Two empty codes would also be equal, so this makes the comparison above mean something.
  EXPECT_FALSE(failed.code.empty());

  EXPECT_TRUE(commands.journal.pending().isNull());
}

TEST_F(ManagerModel, RequestRecordsAreReadWithoutFollowingLinks) {
  const Json::Value row = selected_row();
  const orvik::ManagerLocalCommands commands = orvik::normal_manager_local_vm_commands(row);
  const fs::path requests = orvik::manager_local_path(row) / "requests";
  fs::create_directories(requests);
  // Makes a record of exactly `pad` bytes when `pad` exceeds the bare text: the filler is `pad`
  // less the text so far and the 3 closing bytes. With 0 there is no filler.
  auto record = [&](const std::string& id, const std::string& vm, std::size_t pad) {
    std::string text = R"({"request_id":")" + id + R"(","vm_id":")" + vm + R"(","pad":")";
    const std::size_t tail = 3;  // closing quote, brace and line feed
    if (pad > text.size() + tail) text += std::string(pad - text.size() - tail, 'x');
    return text + "\"}\n";
  };
  orvik_forms_test::write_file(requests / "exact.json", record("exact", vm_id(), 1048576));
  orvik_forms_test::write_file(requests / "large.json", record("large", vm_id(), 1048577));
  // `other` has the right request id but another machine, `named` the right machine but another
  // request id; each must fail on its one wrong member.
  orvik_forms_test::write_file(requests / "other.json", record("other", "vm-" + std::string(32, 'e'), 0));
  orvik_forms_test::write_file(requests / "named.json", record("different", vm_id(), 0));
  // The target is a readable record with the request id `exact`. Following the link would
  // therefore give REQUEST_CONFLICT, and REQUEST_NOT_FOUND shows that it was not followed.
  fs::create_symlink(requests / "exact.json", requests / "link.json");
  // A directory can be opened for reading, so it is the regular-file test that refuses it.
  fs::create_directories(requests / "dir.json");
  // Checks the helper itself, as the limit cases prove nothing when the sizes are off by one.
  ASSERT_EQ(fs::file_size(requests / "exact.json"), 1048576u);
  ASSERT_EQ(fs::file_size(requests / "large.json"), 1048577u);

  // The exact-size record passes the checks and reaches the command itself.
  const orvik::Error exact = error_of([&] { commands.run({"request", "show", "exact"}); });
  // The command may fail for its own reasons; what counts is that neither record check stopped it.
  EXPECT_NE(exact.code, "REQUEST_NOT_FOUND");
  EXPECT_NE(exact.code, "REQUEST_CONFLICT");
  for (const char* id : {"large", "link", "dir", "absent"}) {
    EXPECT_EQ(error_of([&] { commands.run({"request", "show", id}); }).code, "REQUEST_NOT_FOUND") << id;
  }
  for (const char* id : {"other", "named"}) {
    EXPECT_EQ(std::string(error_of([&] { commands.run({"request", "show", id}); }).what()),
              "Original request belongs to a different VM")
        << id;
  }
}

TEST_F(ManagerModel, PlacementGuardStopsAChangedRoot) {
  const Json::Value row = selected_row();
  const fs::path root = orvik::manager_local_path(row);
  // root.json now names another root while the listing (read first) still
  // shows the old one: the guard inside the command refuses.
  orvik::Guard guard = orvik::manager_local_placement_guard(row);
  Json::Value record = orvik::read_json(root / "root.json");
  // Opened before root.json changes, so its loaded record keeps the old root id. The last refusal
  // can then come only from the guard's own reading of the file.
  orvik::Store store(root, false);
  const Json::Value config = store.configs().front();
  EXPECT_NO_THROW(guard(store, config));
  // A row selected at another placement revision than the machine's now.
  Json::Value older = row;
  // The root is still unchanged here, so the guard gets past its root checks and stops at the
  // placement.
  older["placement_revision"] = 2;
  orvik::Error e = error_of([&] { orvik::manager_local_placement_guard(older)(store, config); });
  EXPECT_EQ(e.code, "VM_LOCATION_CHANGED");
  EXPECT_EQ(std::string(e.what()), "The selected VM placement changed before its effect");
  // Comes last, because with another root id on disk the guard would no longer reach its placement
  // check.
  record["root_id"] = "root-" + std::string(32, 'd');
  orvik_forms_test::write_file(root / "root.json", orvik::encode(record) + "\n");
  e = error_of([&] { guard(store, config); });
  EXPECT_EQ(e.code, "ROOT_IDENTITY_CHANGED");
  EXPECT_EQ(std::string(e.what()), "The selected data root changed before the VM operation");
}

}  // namespace
