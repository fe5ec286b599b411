// The node model over scripted observations, operations and cloud calls:
// generations and selection, the registry's node rows, submission checks,
// the login (authority) checks, deadlines, the typed operations, request
// reads and task page cursors.
#include <gtest/gtest.h>
#include <json/value.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/node/resources.h"
#include "frontend/platform/json.h"
#include "frontend/store/test_support.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/node_services.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/remote_commands.h"
#include "frontend/ui/manager/rows.h"

namespace {

using orvik_forms_test::error_of;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace mn = orvik::manager_node;

// Each id is a kind prefix and 32 lower-case hex digits; an upper-case or shorter id such as vm-1
// is refused by the checks below. The four ids repeat different letters, so a swapped node, root
// or machine shows up in a comparison. kRef joins node and machine only, which is why a binding
// carries the root and the placement beside it.
const std::string kHere = "node-" + std::string(32, 'a');
const std::string kFar = "node-" + std::string(32, 'c');
const std::string kRoot = "root-" + std::string(32, 'd');
const std::string kVm = "vm-" + std::string(32, 'b');
const std::string kRef = kFar + "/" + kVm;

Json::Value json(const std::string& text) { return orvik::decode(text); }

// The full answer of the cloud's authority call, for the given owner. The observation time has a
// fraction and an offset: 04:00:00.5+01:00 is 03:00:00.5 UTC, well before the expiry in 2030. Both
// times are part of the answer, so the expiry check compares them with each other and needs no
// clock of its own.
Json::Value login(const std::string& owner) {
  return orvik::object({{"app_id", "app"},
                        {"owner_id", owner},
                        {"session_family_id", "family"},
                        {"authority_expires_at", "2030-01-01T00:00:00Z"},
                        {"observed_at", "2026-12-30T04:00:00.5+01:00"}});
}

// The part of login() that mn::authority keeps: the two times are dropped. Rows carry this form,
// and it is compared as a whole, so two reads of an unchanged login are equal even when their
// times differ.
Json::Value authority_of(const std::string& owner) {
  return orvik::object({{"app_id", "app"}, {"owner_id", owner}, {"session_family_id", "family"}});
}

// The complete target of one machine. Tests compare it with EXPECT_EQ, so a missing or additional
// key in what the code builds fails them. The default revision 7 is also that of remote_entry(),
// which makes the two match unless a case moves one of them.
Json::Value binding(unsigned revision = 7) {
  return orvik::object({{"schema", "orvik-vm-target/1"},
                        {"ref", kRef},
                        {"node_id", kFar},
                        {"root_id", kRoot},
                        {"vm_id", kVm},
                        {"placement_revision", revision}});
}

// A machine of the far node as the inventory lists it.
Json::Value remote_entry(const std::string& role = "operator", unsigned revision = 7) {
  // The keys beyond those of binding() are what a row needs for its checks: the location kind
  // tells a remote machine from a local one, the role is the grant, and the revision tells whether
  // the machine has moved since the row was drawn.
  return orvik::object({{"ref", kRef},
                        {"vm_id", kVm},
                        {"name", "far"},
                        {"node_id", kFar},
                        {"root_id", kRoot},
                        {"location", orvik::object({{"kind", "node"}, {"node_id", kFar}})},
                        {"state", "stopped"},
                        {"connection_state", "online"},
                        {"manager_role", role},
                        {"placement_revision", revision}});
}

// Machines and sources are separate lists here; the registry later places each machine under its
// source, where far_row() looks for it. A null authority leaves manager_authority out, which is
// the form an inventory has before inventory_observe adds the login it read.
Json::Value observation(const Json::Value& machines, const Json::Value& authority = authority_of("owner1")) {
  Json::Value doc = json(R"({"schema":"orvik-inventory/1","complete":true,"errors":[],"unverified_sources":[],
                             "unverified_instances":[]})");
  doc["node_id"] = kHere;
  doc["machines"] = machines;
  // The path of the source is there to be dropped: the registry test asserts that no such key
  // reaches the window's rows.
  Json::Value source = orvik::object({{"kind", "node-root"},
                                      {"node_id", kFar},
                                      {"root_id", kRoot},
                                      {"connection_state", "online"},
                                      {"manager_role", "operator"},
                                      {"path", "/never/shown"}});
  doc["sources"].append(source);
  if (!authority.isNull()) doc["manager_authority"] = authority;
  return doc;
}

Json::Value one(const Json::Value& entry) {
  Json::Value list(Json::arrayValue);
  list.append(entry);
  return list;
}

// One available local root without machines. The registry lists the local roots first, so with
// this listing index 0 is the local root and index 1 is the far node's source or its placeholder.
Json::Value local_listing() {
  return json(R"({"roots":[{"root_id":"root-11111111111111111111111111111111","path":"/srv/one","available":true,
                 "machines":[]}],"selected_root_id":"root-11111111111111111111111111111111"})");
}

// A steady clock the test moves by hand.
struct FakeClock {
  Clock::time_point t = Clock::time_point(std::chrono::hours(1000));
  std::function<Clock::time_point()> fn() {
    // The function captures this, so the clock must outlive whatever holds the function, and
    // moving t is seen by the next read without any further call.
    return [this] { return t; };
  }
};

// An observe function the test can hold: call N waits until N is released.
struct Observer {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  // The highest call number that may return. The initial value is far above any count reached
  // here, so an observer holds nothing until hold_after lowers it.
  int released = 1 << 30;
  Json::Value doc;
  explicit Observer(Json::Value d) : doc(std::move(d)) {}
  // Tests pass the observer by std::ref, since its mutex makes it uncopyable and they must see the
  // same counters the model changes. A call takes its number first and then waits: after
  // hold_after(1), call 1 has passed and call 2 sleeps until released reaches 2. The wait gives up
  // the lock, so release() can get in, and doc is copied out with the lock held again.
  Json::Value operator()(int) {
    std::unique_lock<std::mutex> lock(mutex);
    const int mine = ++calls;
    changed.notify_all();
    changed.wait(lock, [&] { return released >= mine; });
    return doc;
  }
  // This lowers the limit and wakes nobody, because a lower limit cannot satisfy a waiting call.
  // Raising it belongs to release(), which does notify.
  void hold_after(int n) {
    std::lock_guard<std::mutex> lock(mutex);
    released = n;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = 1 << 30;
    changed.notify_all();
  }
  void wait_calls(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return calls >= n; });
  }
};

// Releases an observer before the model that calls it is destroyed.
struct Release {
  Observer& observer;
  // Locals are destroyed in reverse order of declaration, so a Release has to be declared after
  // the model. It then lets a held call return before the model's destructor runs; declared
  // earlier, it would come too late for a model that waits for its reader.
  ~Release() { observer.release(); }
};

// Polls until the given generation has finished, whether well or with an error, so callers that
// need success check the state themselves. Both conditions are tested on one status snapshot. The
// generation must be equal: asked for one the model has already passed, the loop would not end.
Json::Value settled(const orvik::ManagerNodes& nodes, std::uint64_t generation) {
  for (;;) {
    Json::Value s = nodes.status();
    if (s["generation"].asUInt64() == generation && s["state"] != "refreshing") return s;
    std::this_thread::yield();
  }
}

// The first machine row of the far node's source in a registry.
Json::Value far_row(const Json::Value& registry) {
  // Finds the source by its key rather than by index and turns its first machine into the row that
  // the window would hand back to submit(). A null value comes back when the far source is absent,
  // for example while only the placeholder is listed.
  for (const Json::Value& source : registry["roots"]) {
    if (orvik::manager_source_key(source) == kFar + "/" + kRoot) {
      return orvik::manager_machine_row(source, source["machines"][0]);
    }
  }
  return Json::Value();
}

// A perform function the test can hold until it releases it.
struct Performer {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int calls = 0;
  std::string request_id, action;
  Json::Value authority, binding;
  // Runs once the hold is lifted and decides what the operation returns; a test replaces it with a
  // function that throws to script a failure.
  std::function<Json::Value()> outcome = [] { return json(R"({"done":true})"); };
  orvik::ManagerNodes::Perform fn() {
    return [this](const Json::Value& b, const Json::Value& a, const std::string& act, const std::string& id) {
      // The arguments are recorded before the wait, so a test can look at a held operation. The
      // lock is held from here through outcome(), apart from the time spent waiting, and unwinding
      // frees it when outcome() throws.
      std::unique_lock<std::mutex> lock(mutex);
      ++calls;
      binding = b;
      authority = a;
      action = act;
      request_id = id;
      changed.notify_all();
      changed.wait(lock, [&] { return !hold; });
      return outcome();
    };
  }
  void set_hold(bool h) {
    std::lock_guard<std::mutex> lock(mutex);
    hold = h;
    changed.notify_all();
  }
};

// Taking a result also empties the model's slot, so this works once for each submission. With no
// operation pending it would loop without end, which is why callers first make sure that the
// submission was accepted.
std::optional<Json::Value> wait_result(orvik::ManagerNodes& nodes) {
  for (;;) {
    if (auto r = nodes.take_result()) return r;
    std::this_thread::yield();
  }
}

TEST(ManagerNodesModel, RegistryBeforeAndAfterTheFirstObservation) {
  Observer observer(observation(one(remote_entry())));
  // Limit 0 holds even the first call, so the registry below is read while generation 1 is still
  // being observed.
  observer.hold_after(0);
  Performer performer;
  orvik::ManagerNodes nodes(std::ref(observer), performer.fn());
  Release release{observer};

  Json::Value registry = nodes.registry(local_listing());
  ASSERT_EQ(registry["roots"].size(), 2u);
  // This refers into registry, so it must not be read after registry is assigned again further
  // down. The placeholder keeps the node directory visible, but not available, until a first
  // observation can supply real sources.
  const Json::Value& placeholder = registry["roots"][1];
  EXPECT_EQ(placeholder["source_key"], "node-directory");
  EXPECT_EQ(placeholder["connection_state"], "refreshing");
  EXPECT_EQ(placeholder["available"], false);
  EXPECT_EQ(registry["manager_directory_state"], "refreshing");
  EXPECT_EQ(registry["roots"][0]["source_key"], registry["roots"][0]["root_id"]);

  // Once call 1 returns, the placeholder gives way to the far node's source at the same index. The
  // source carries the generation and the login it was observed under, and submit() later compares
  // both with the model's current ones.
  observer.release();
  settled(nodes, 1);
  registry = nodes.registry(local_listing());
  ASSERT_EQ(registry["roots"].size(), 2u);
  const Json::Value& source = registry["roots"][1];
  EXPECT_EQ(source["source_key"], kFar + "/" + kRoot);
  EXPECT_EQ(source["available"], true);
  EXPECT_EQ(source["manager_generation"].asUInt64(), 1u);
  EXPECT_EQ(source["manager_authority"], authority_of("owner1"));
  EXPECT_FALSE(source.isMember("path"));
  const Json::Value row = far_row(registry);
  EXPECT_EQ(row["available"], true);
  EXPECT_EQ(row["state"], "stopped");

  // The listing must have its roots as an array; an object is refused instead of being read as an
  // empty list.
  EXPECT_EQ(error_of([&] { nodes.registry(json(R"({"roots":{}})")); }).what(),
            std::string("Manager requires its normal local root registry"));
}

TEST(ManagerNodesModel, DuplicateNodeSourcesFailTheRegistry) {
  Json::Value doc = observation(one(remote_entry()));
  // The same node and root twice would give two sources with one key, and a row could no longer be
  // traced to a single source. The observation itself settles without complaint; the registry is
  // what refuses it.
  doc["sources"].append(doc["sources"][0]);
  Observer observer(doc);
  Performer performer;
  orvik::ManagerNodes nodes(std::ref(observer), performer.fn());
  settled(nodes, 1);
  EXPECT_EQ(std::string(error_of([&] { nodes.registry(local_listing()); }).what()),
            "Manager received duplicate node sources");
  // Two local roots with one id are no error of the registry.
  Json::Value listing = local_listing();
  listing["roots"].append(listing["roots"][0]);
  // The document is emptied before the second model exists, because the observer hands out
  // whatever doc holds when it is called. With no node sources left, the registry's two entries
  // are just the two local roots of the same id.
  Observer quiet(observation(Json::Value(Json::arrayValue)));
  quiet.doc["sources"] = Json::Value(Json::arrayValue);
  orvik::ManagerNodes other(std::ref(quiet), performer.fn());
  settled(other, 1);
  EXPECT_EQ(other.registry(listing)["roots"].size(), 2u);
}

// The limit is tested to the nanosecond: at an age of 29,999,999,999 ns the observation still
// counts as ready, and one more nanosecond makes it 30 s and starts a refresh. The injected clock
// makes this exact, with no real waiting.
TEST(ManagerNodesModel, ObservationsOlderThanThirtySecondsAreRefreshed) {
  Observer observer(observation(one(remote_entry())));
  Performer performer;
  FakeClock clock;
  orvik::ManagerNodes nodes(std::ref(observer), performer.fn(), clock.fn());
  Release release{observer};
  settled(nodes, 1);
  nodes.registry(local_listing());  // generation 1 is first seen now
  clock.t += std::chrono::nanoseconds(29999999999LL);
  EXPECT_EQ(nodes.registry(local_listing())["manager_directory_state"], "ready");
  EXPECT_EQ(observer.calls, 1);

  // Call 2 is held before the clock passes the limit. Without the hold generation 2 could finish
  // at once, and the refreshing state asserted below would be gone before it was read.
  observer.hold_after(1);
  clock.t += std::chrono::nanoseconds(1);
  const Json::Value registry = nodes.registry(local_listing());
  EXPECT_EQ(registry["manager_directory_state"], "refreshing");
  EXPECT_EQ(registry["roots"][1]["available"], false);
  // While the refresh runs, the earlier machine stays listed but can't be acted on: its stopped
  // state moves to last_observed_state and the current state becomes unknown, so old knowledge
  // isn't shown as present fact.
  const Json::Value row = far_row(registry);
  EXPECT_EQ(row["state"], "unknown");
  EXPECT_EQ(row["last_observed_state"], "stopped");
  EXPECT_EQ(row["available"], false);
}

// Each case takes a proper row from the registry, alters one thing and submits it. The model still
// holds the unaltered observation, so the cases show which values are taken from the row and which
// from the model.
TEST(ManagerNodesModel, SubmissionChecks) {
  struct Case {
    const char* name;
    std::string role;           // the grant the inventory lists
    unsigned revision;          // the placement the inventory lists
    // Edits the row only, after the registry made it; role and revision above set what the model
    // itself observed.
    std::function<void(Json::Value& row)> change;
    std::string action;
    std::string code;           // "" when accepted
  };
  // In the view grant case the row is changed to claim the manager role, yet start is refused: the
  // observed grant decides, not the row's. In the moved placement case the observation has
  // revision 8 and the row 7, so the row names a place the machine has left. A generation must be
  // the same number, so 0 and the text "1" both fail against generation 1.
  const std::vector<Case> cases = {
      {"resources is no row action", "manager", 7, nullptr, "resources", "CAPABILITY_UNAVAILABLE"},
      {"local row", "manager", 7,
       [](Json::Value& r) {
         r["manager_remote"] = false;
         r["location"]["kind"] = "local";
       },
       "show", "CAPABILITY_UNAVAILABLE"},
      {"unavailable row", "manager", 7, [](Json::Value& r) { r["available"] = false; }, "show",
       "TARGET_UNAVAILABLE"},
      {"row without available", "manager", 7, [](Json::Value& r) { r.removeMember("available"); }, "show",
       "TARGET_UNAVAILABLE"},
      {"older generation", "manager", 7, [](Json::Value& r) { r["manager_generation"] = 0; }, "show",
       "INVENTORY_CHANGED"},
      {"generation as text", "manager", 7, [](Json::Value& r) { r["manager_generation"] = "1"; }, "show",
       "INVENTORY_CHANGED"},
      {"moved placement", "manager", 8, [](Json::Value& r) { r["placement_revision"] = 7; }, "show",
       "VM_LOCATION_CHANGED"},
      {"view grant cannot start", "view", 7, [](Json::Value& r) { r["manager_role"] = "manager"; }, "start",
       "NODE_PERMISSION_DENIED"},
      {"view grant may view in the browser", "view", 7, nullptr, "view-web", ""},
      {"operator may reboot", "operator", 7, nullptr, "reboot", ""},
      {"operator cannot delete", "operator", 7, nullptr, "delete", "NODE_PERMISSION_DENIED"},
      {"no login", "manager", 7, [](Json::Value& r) { r["manager_authority"] = Json::Value(); }, "show",
       "NODE_AUTHORITY_CHANGED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observer observer(observation(one(remote_entry(c.role, c.revision))));
    Performer performer;
    orvik::ManagerNodes nodes(std::ref(observer), performer.fn());
    settled(nodes, 1);
    Json::Value row = far_row(nodes.registry(local_listing()));
    if (c.change) c.change(row);
    // error_of gives an error with an empty code when nothing is thrown, which is how an empty
    // code in the table stands for an accepted submission.
    const orvik::Error e = error_of([&] { nodes.submit(row, c.action); });
    EXPECT_EQ(e.code, c.code) << e.what();
    // A refused submission must leave the model idle; if it stayed busy, the next valid action
    // would be turned away for an operation that was not started.
    EXPECT_EQ(nodes.busy(), c.code.empty());
    if (c.code.empty()) {
      const Json::Value result = *wait_result(nodes);
      EXPECT_EQ(result["ok"], true);
      EXPECT_EQ(performer.action, c.action);
      // perform gets the six target keys built from the row, not the row itself: name, state and
      // role must not travel with the operation.
      EXPECT_EQ(performer.binding, binding(c.revision));
      EXPECT_EQ(performer.authority, authority_of("owner1"));
    } else {
      EXPECT_EQ(performer.calls, 0);
    }
  }
}

// Follows one model through three operations. A submission makes it busy until its result is
// taken, and taking the result starts a new observation, so the generations run 1, 2, 3 in step
// with the results.
TEST(ManagerNodesModel, OneOperationAtATimeAndItsResult) {
  Observer observer(observation(one(remote_entry())));
  Performer performer;
  orvik::ManagerNodes nodes(std::ref(observer), performer.fn());
  Release release{observer};
  settled(nodes, 1);
  const Json::Value row = far_row(nodes.registry(local_listing()));

  // The hold is set before submitting, so the operation is sure to be unfinished when
  // take_result() and the second submit are tried.
  performer.set_hold(true);
  nodes.submit(row, "reboot");
  EXPECT_TRUE(nodes.busy());
  EXPECT_FALSE(nodes.take_result());
  EXPECT_EQ(error_of([&] { nodes.submit(row, "show"); }).code, "OPERATION_BUSY");
  observer.hold_after(1);  // the refresh after the result stays pending
  performer.set_hold(false);
  for (;;) {  // finished but not taken: still busy
    // calls is written by the operation under this mutex, so the test has to lock it for reading
    // too. The lock lasts one round of the loop, which lets the operation get in between.
    std::unique_lock<std::mutex> lock(performer.mutex);
    if (performer.calls == 1) break;
  }
  const Json::Value result = *wait_result(nodes);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["operation_state"], "completed");
  EXPECT_EQ(result["data"]["done"], true);
  // The model makes the request id at submission, passes it to perform and repeats it in the
  // envelope, so a result can be matched to the request the node received.
  EXPECT_EQ(result["request_id"], performer.request_id);
  EXPECT_TRUE(std::regex_match(performer.request_id, std::regex("manager-[0-9a-f]{32}")));
  // take_result() hands a result out once and frees the model for the next submission, while
  // last_result() keeps a copy that can still be shown afterwards.
  EXPECT_FALSE(nodes.take_result());
  EXPECT_FALSE(nodes.busy());
  EXPECT_EQ(*nodes.last_result(), result);
  EXPECT_EQ(nodes.status()["state"], "refreshing");
  // The row of generation 1 is refused while generation 2 is observed.
  EXPECT_EQ(error_of([&] { nodes.submit(row, "show"); }).code, "INVENTORY_CHANGED");
  // A refused submission leaves the previous result readable. An accepted one clears it, as the
  // check after the next submit shows, so an old result can't be taken for that of the running
  // operation.
  EXPECT_EQ(*nodes.last_result(), result);
  observer.release();
  settled(nodes, 2);
  const Json::Value fresh = far_row(nodes.registry(local_listing()));
  EXPECT_EQ(fresh["manager_generation"].asUInt64(), 2u);

  // Failures come back as envelopes with the submission's request id.
  performer.outcome = []() -> Json::Value { throw orvik::Error("NODE_OFFLINE", "The node is offline"); };
  nodes.submit(fresh, "show");
  EXPECT_FALSE(nodes.last_result());
  Json::Value failed = *wait_result(nodes);
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["error"]["code"], "NODE_OFFLINE");
  EXPECT_EQ(failed["request_id"], performer.request_id);

  // The result taken just before began generation 3. A row of generation 2 would now be refused,
  // so the test waits and builds the next row from a new registry.
  settled(nodes, 3);
  // An exception that is no orvik::Error carries no code, so the envelope says OUTCOME_UNKNOWN:
  // the operation may have reached the node. Its message points to the original request instead of
  // inviting a repeat, and the request id is there to look it up. Replacing outcome needs no lock
  // here because no operation is pending.
  performer.outcome = []() -> Json::Value { throw std::runtime_error("lost"); };
  nodes.submit(far_row(nodes.registry(local_listing())), "show");
  failed = *wait_result(nodes);
  EXPECT_EQ(failed["error"]["code"], "OUTCOME_UNKNOWN");
  EXPECT_EQ(failed["error"]["message"], "Read the original manager request before taking another action");
  EXPECT_EQ(failed["request_id"], performer.request_id);
}

// A model takes an inventory reader from a limited number, and the null operation must be refused
// without keeping one. The check on four models after it would catch a reader that was lost.
TEST(ManagerNodesModel, ConstructionNeedsAnOperation) {
  Observer observer(observation(Json::Value(Json::arrayValue)));
  EXPECT_EQ(std::string(error_of([&] { orvik::ManagerNodes nodes(std::ref(observer), nullptr); }).what()),
            "Manager needs a typed normal node adapter");
  // The refused model gave its inventory reader back.
  std::vector<std::unique_ptr<orvik::ManagerNodes>> live;
  Performer performer;
  // Four models may live at once and the fifth is refused. Had the refused construction above kept
  // its reader, the fourth one in this loop would already throw. The limit counts living models,
  // so other tests that build many of them one after another don't reach it.
  for (int i = 0; i < 4; ++i) live.push_back(std::make_unique<orvik::ManagerNodes>(std::ref(observer), performer.fn()));
  EXPECT_EQ(error_of([&] { orvik::ManagerNodes fifth(std::ref(observer), performer.fn()); }).code,
            "INVENTORY_CAPACITY");
}

TEST(ManagerInventoryChecks, ObservationsOutsideTheContractAreRefused) {
  // Despite its name this makes the source lists of the two size cases. Their entries are empty
  // objects, and 10000 of them are accepted, so the inventory checks the count and leaves the
  // content of a source alone.
  const auto machines = [](int n) {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < n; ++i) list.append(Json::Value(Json::objectValue));
    return list;
  };
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string code;
  };
  // The note alone has 8388608 characters, which is 8 MiB, so with the rest of the document around
  // it the encoded size is over the limit. Size has its own code, INVENTORY_CAPACITY, while a
  // count of 10001 sources is a broken contract, INVENTORY_INVALID. A machine's incomplete binding
  // comes through with the code of the binding check.
  const std::vector<Case> cases = {
      {"accepted", nullptr, ""},
      {"other schema", [](Json::Value& d) { d["schema"] = "orvik-inventory/2"; }, "INVENTORY_INVALID"},
      {"complete as text", [](Json::Value& d) { d["complete"] = "true"; }, "INVENTORY_INVALID"},
      {"upper-case node id", [](Json::Value& d) { d["node_id"] = "node-" + std::string(32, 'A'); },
       "INVENTORY_INVALID"},
      {"missing errors", [](Json::Value& d) { d.removeMember("errors"); }, "INVENTORY_INVALID"},
      {"10000 sources", [&](Json::Value& d) { d["sources"] = machines(10000); }, ""},
      {"10001 sources", [&](Json::Value& d) { d["sources"] = machines(10001); }, "INVENTORY_INVALID"},
      {"over 8 MiB", [](Json::Value& d) { d["note"] = std::string(8388608, 'x'); }, "INVENTORY_CAPACITY"},
      {"machine without binding", [](Json::Value& d) { d["machines"].append(json(R"({"vm_id":"vm-1"})")); },
       "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value doc = observation(one(remote_entry()));
    if (c.change) c.change(doc);
    // The reader runs on the model's side at a time the test doesn't control, so it captures its
    // own copy of the document.
    orvik::ManagerInventory model([doc](int) { return doc; }, 1000);
    Json::Value s;
    do {
      s = model.status();
    } while (s["state"] == "refreshing");
    EXPECT_EQ(s["error_code"], c.code);
    // A refused observation leaves no inventory at all, not a partly accepted one. The error code
    // and the inventory exclude each other.
    EXPECT_EQ(s["inventory"].isNull(), !c.code.empty());
  }
  // A reader's own error code is passed on only when it has the form of a code. Lower-case letters
  // and a space are replaced by INVENTORY_UNAVAILABLE, and so is a code of 81 characters, while 80
  // are kept: one A and 79 B.
  for (const auto& [code, kept] : std::vector<std::pair<std::string, std::string>>{
           {"bad code", "INVENTORY_UNAVAILABLE"},
           {"A" + std::string(79, 'B'), "A" + std::string(79, 'B')},
           {"A" + std::string(80, 'B'), "INVENTORY_UNAVAILABLE"}}) {
    // The init capture makes a copy under the same name, because C++17 does not let a lambda
    // capture a structured binding directly.
    orvik::ManagerInventory model([code = code](int) -> Json::Value { throw orvik::Error(code, "x"); }, 1000);
    Json::Value s;
    do {
      s = model.status();
    } while (s["state"] == "refreshing");
    EXPECT_EQ(s["error_code"], kept);
  }
}

// inventory_observe reads the login, then the inventory, then the login again, and accepts the
// inventory only if both logins agree. The tests below check how one budget is split over these
// reads and what happens when a login is missing, changes or comes too late.
TEST(ManagerInventoryObserve, BudgetsAndLoginStability) {
  FakeClock clock;
  struct Reads {
    std::vector<int> authority, inventory;
  } reads;
  // The recorded timeouts are cleared on each run, so every assertion sees the reads of the latest
  // call only.
  const auto observe = [&](int budget, std::function<Json::Value(int)> authority, const Json::Value& doc) {
    reads = {};
    return mn::inventory_observe(
        budget,
        [&](int t) {
          reads.authority.push_back(t);
          return authority(t);
        },
        [&](int t) {
          reads.inventory.push_back(t);
          return doc;
        },
        clock.fn());
  };
  const auto stable = [](int) { return authority_of("owner1"); };
  // Made without an authority, so the manager_authority found in the result below must have been
  // added by inventory_observe.
  const Json::Value remote = observation(one(remote_entry()), Json::Value());
  // Each pair is a budget and what the inventory read gets of it. They all fit the budget less the
  // smaller of 5000 and a quarter, in whole numbers: 10000 - 2500 = 7500, 60000 - 5000 = 55000, 7
  // - 1 = 6 and 1 - 0 = 1. The part held back leaves time for the second login read.
  for (const auto& [budget, inventory] : std::vector<std::pair<int, int>>{
           {10000, 7500}, {20000, 15000}, {60000, 55000}, {19999, 15000}, {8, 6}, {7, 6}, {5, 4}, {1, 1}}) {
    SCOPED_TRACE(budget);
    const Json::Value doc = observe(budget, stable, remote);
    EXPECT_EQ(reads.inventory, std::vector<int>{inventory});
    // The fake clock stands still in these runs, so the login read after the inventory gets as
    // much as the first: the whole budget, but no more than 5000 ms.
    EXPECT_EQ(reads.authority, (std::vector<int>{std::min(budget, 5000), std::min(budget, 5000)}));
    EXPECT_EQ(doc["manager_authority"], authority_of("owner1"));
  }
  EXPECT_EQ(std::string(error_of([&] { observe(0, stable, remote); }).what()),
            "The manager query reached its original deadline");

  // With no login, an inventory of local machines is still useful and is returned without an
  // authority, and the second login read is dropped as there is nothing to compare. A remote
  // machine in the list turns the same situation into an error, since its row could not be tied to
  // a login.
  const auto no_login = [](int) -> Json::Value { throw orvik::Error("CAPABILITY_UNAVAILABLE", "none"); };
  Json::Value local = observation(Json::Value(Json::arrayValue), Json::Value());
  local["machines"].append(json(R"({"location":{"kind":"local"}})"));
  const Json::Value doc = observe(10000, no_login, local);
  EXPECT_FALSE(doc.isMember("manager_authority"));
  EXPECT_EQ(reads.authority.size(), 1u);
  EXPECT_EQ(std::string(error_of([&] { observe(10000, no_login, remote); }).what()),
            "Remote inventory has no stable normal login observation");
  // Not an orvik::Error: it passes through.
  EXPECT_THROW(observe(10000, [](int) -> Json::Value { throw std::runtime_error("x"); }, local), std::runtime_error);

  int n = 0;
  // The first read answers owner1 and the later ones owner2. The inventory might belong to either
  // login, so it is refused rather than given the newer one.
  const auto changing = [&](int) { return authority_of(++n == 1 ? "owner1" : "owner2"); };
  EXPECT_EQ(std::string(error_of([&] { observe(10000, changing, remote); }).what()),
            "Normal login changed while reading the manager inventory");
  // The inventory used up the time: no second read.
  const auto slow = [&](int budget, const Json::Value& d) {
    // The read overruns its own timeout by 1 ms. With a budget of 6 the inventory gets 6 - 1 = 5
    // ms and moves the clock by 6, which uses up the whole budget; the second login read has no
    // time left and the result is a timeout.
    return mn::inventory_observe(
        budget, stable,
        [&](int t) {
          clock.t += std::chrono::milliseconds(t + 1);
          return d;
        },
        clock.fn());
  };
  EXPECT_EQ(error_of([&] { slow(6, remote); }).code, "INVENTORY_SOURCE_TIMEOUT");
}

// Services whose every peer is scripted by the test.
struct Script {
  // The clock is what the services see as now, so deadlines pass only when a test or step moves
  // it.
  FakeClock clock;
  std::vector<std::string> logins = {"owner1"};  // successive authority reads; the last repeats
  std::size_t authority_reads = 0;
  struct Call {
    std::string what, id;
    int budget;
  };
  // Every scripted peer call that goes through note(), in order, with the timeout it was given.
  // Tests read this log by index, so an additional call anywhere in an operation shifts the later
  // entries.
  std::vector<Call> calls;
  std::chrono::milliseconds step{0};  // how long each peer call takes
  // Lists the manager grant, the highest one the tests use, so the configuration and hardware
  // checks pass unless a case lowers it.
  Json::Value inventory = observation(one(remote_entry("manager")));
  Json::Value record;
  Json::Value command_arguments;
  bool observe_in_command = true;
  bool viewer = true;
  std::vector<std::string> viewer_arguments;
  std::vector<fs::path> viewer_logs;
  Json::Value web_status = json(R"({"enabled":false,"state":"stopped","urls":[]})");
  Json::Value web_enabled = json(R"({"enabled":true,"state":"listening","urls":["https://127.0.0.1:8443/"]})");
  Json::Value client_page, native_page, cache_page;
  std::function<void()> client_observe, settings_observe, cache_observe;
  // The functions below capture this and read the fields above at the time of the call. A test can
  // therefore change a field after construction, or replace a whole function, and the next
  // operation sees it.
  mn::Services s;

  Script() {
    record = json(R"({"state":"completed"})");
    // An earlier operation's record names its complete target; request() returns the record only
    // when that target equals the one asked for.
    record["target"] = binding();
    s.now = clock.fn();
    s.cloud = [this](const std::string&, const std::string& path, const Json::Value&, const std::string& id,
                     int budget) {
      note("cloud " + path, id, budget);
      // Any cloud path but the login's fails loudly, so a test that passes also shows that its
      // operation asked the cloud for nothing else.
      if (path != "/nodes/authority") throw orvik::Error("UNEXPECTED", path);
      // The index stops at the last entry. With owner1 and owner2, the first read answers owner1
      // and all later ones owner2, which is a login that changes in the middle of an operation.
      const std::string owner = logins[std::min(authority_reads++, logins.size() - 1)];
      return login(owner);
    };
    s.connector = [](const orvik::NodeChannelAdmission&) -> std::unique_ptr<orvik::NodePeerStream> { return nullptr; };
    s.inventory = [this](const Json::Value& filters, int budget) {
      // The filters take the place of an id in the log, so tests can check which node was asked
      // for.
      note("inventory", orvik::encode(filters), budget);
      return inventory;
    };
    s.inspect = [this](const Json::Value&, const std::string& id, int budget, const orvik::CloudCall&,
                       const orvik::NodePeerConnector&) {
      note("inspect", id, budget);
      return json(R"({"description":true})");
    };
    s.resources = [this](const Json::Value&, const std::string& id, int budget, const orvik::CloudCall&,
                         const orvik::NodePeerConnector&) {
      note("resources", id, budget);
      return json(R"({"resources":[]})");
    };
    s.command = [this](const std::string& ref, const std::string& op, const std::string& id, int budget,
                       const orvik::CloudCall&, const orvik::NodePeerConnector&, const orvik::NodeObservation& observe,
                       const Json::Value& arguments, const Json::Value&) {
      note("command " + ref + " " + op, id, budget);
      command_arguments = arguments;
      // Calls the observation as a real command would just before it acts. The 120000 ms asked for
      // are more than any operation here has left, so the timeout logged for the inventory shows
      // the operation's deadline at work. An exception from the observation leaves through this
      // command.
      if (observe_in_command) observe(120000);
      return json(R"({"receipt":true})");
    };
    s.command_result = [this](const Json::Value&, const std::string& id) {
      note("result", id, 0);
      return json(R"({"applied":true})");
    };
    s.read = [this](const std::string& ref, int budget, const orvik::CloudCall&, const orvik::NodePeerConnector&) {
      note("read", ref, budget);
      return record;
    };
    s.client_history = [this](const Json::Value&, const std::string& cursor, int budget) {
      note("client", cursor, budget);
      return client_page;
    };
    s.settings_history = [this](const Json::Value&, const std::string& cursor, int budget) {
      note("native", cursor, budget);
      return native_page;
    };
    s.cache_history = [this](const Json::Value&, const std::string& cursor, int budget) {
      note("cache", cursor, budget);
      return cache_page;
    };
    s.client_observe = [this](const Json::Value&, const std::string& ref, const Json::Value&) {
      note("client observe", ref, 0);
      if (client_observe) client_observe();
    };
    s.settings_observe = [this](const Json::Value&, const Json::Value&) {
      note("settings observe", "", 0);
      if (settings_observe) settings_observe();
    };
    s.cache_observe = [this](const Json::Value&, const std::string& ref, const Json::Value&) {
      note("cache observe", ref, 0);
      if (cache_observe) cache_observe();
    };
    s.cache_read = [this](const std::string& ref, int budget) {
      note("cache read", ref, budget);
      return json(R"({"schema":"orvik-node-cache-pull/1"})");
    };
    s.cache_validate = [this](const Json::Value&, const std::string& ref, const std::string& source) {
      // Both strings go into the id of the log entry, divided by a bar, so one comparison covers
      // the pair.
      note("cache validate", ref + "|" + source, 0);
    };
    s.viewer_available = [this] { return viewer; };
    s.start_viewer = [this](const std::vector<std::string>& arguments, const fs::path& log) {
      viewer_arguments = arguments;
      viewer_logs.push_back(log);
      return 4242u;
    };
    s.web = [this](const std::string& op, const Json::Value&) {
      note("web " + op, "", 0);
      return op == "status" ? web_status : web_enabled;
    };
    // The logs of the viewers land in a logs directory beside this data directory, as the Viewers
    // test shows.
    s.default_root = [] { return fs::path("/home/u/.local/share/orvik/data"); };
  }
  // A copy would hold functions that still point at the first Script. Deleting the copy
  // constructor also keeps an implicit move from being declared.
  Script(const Script&) = delete;

  // The entry keeps the timeout given at the start of the call, and the clock moves afterwards, as
  // if the call had taken that long. Whatever the operation asks next is therefore measured
  // against a later time.
  void note(const std::string& what, const std::string& id, int budget) {
    calls.push_back({what, id, budget});
    clock.t += step;
  }
  std::vector<std::string> whats() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.what);
    return out;
  }
  int count(const std::string& what) const {
    int n = 0;
    for (const Call& c : calls) n += c.what == what;
    return n;
  }
};

const std::string kAuthorityRead = "cloud /nodes/authority";

TEST(NodeAuthority, TheLoginOfAnAuthorityAnswer) {
  // Two of the five fields, the times, are gone from the result, and equality would also reveal
  // any other field that slipped through.
  EXPECT_EQ(mn::authority(login("owner1")), authority_of("owner1"));
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string message;
  };
  // An id may have up to 200 characters and no dot. The expiry must lie strictly after the
  // observation: equal times already count as expired. A time without a zone can't be placed on
  // that line at all, so it fails as an invalid response rather than as an expired login.
  const std::vector<Case> cases = {
      {"app id of 201 characters", [](Json::Value& r) { r["app_id"] = std::string(201, 'a'); },
       "The manager's normal login is unavailable"},
      {"app id of 200 characters", [](Json::Value& r) { r["app_id"] = std::string(200, 'a'); }, ""},
      {"dot in app id", [](Json::Value& r) { r["app_id"] = "a.b"; }, "The manager's normal login is unavailable"},
      {"owner missing", [](Json::Value& r) { r.removeMember("owner_id"); }, "The manager's normal login is unavailable"},
      {"family as number", [](Json::Value& r) { r["session_family_id"] = 3; },
       "The manager's normal login is unavailable"},
      {"observed at the expiry", [](Json::Value& r) { r["observed_at"] = r["authority_expires_at"]; },
       "The manager's normal login expired"},
      {"observed after the expiry", [](Json::Value& r) { r["observed_at"] = "2030-01-01T00:00:00.001Z"; },
       "The manager's normal login expired"},
      {"timestamp without zone", [](Json::Value& r) { r["observed_at"] = "2026-12-30T04:00:00"; },
       "Node control response or journal is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value response = login("owner1");
    c.change(response);
    EXPECT_EQ(std::string(error_of([&] { mn::authority(response); }).what()), c.message);
  }
}

// left() turns a deadline into whole milliseconds, rounding down: 2500 ms and 999,999 ns give
// 2500. Less than one millisecond is a timeout error and not 0, so a peer is not called with an
// empty budget.
TEST(NodeDeadlines, LeftAndTheGateway) {
  Script script;
  const Clock::time_point now = script.clock.t;
  EXPECT_EQ(error_of([&] { mn::left(now + std::chrono::nanoseconds(999999), script.s); }).code,
            "INVENTORY_SOURCE_TIMEOUT");
  EXPECT_EQ(mn::left(now + std::chrono::nanoseconds(1000000), script.s), 1);
  EXPECT_EQ(mn::left(now + std::chrono::milliseconds(2500) + std::chrono::nanoseconds(999999), script.s), 2500);

  // The call's own timeout is lowered to the time left.
  const orvik::CloudCall unchecked = mn::gateway(now + std::chrono::milliseconds(300), Json::Value(), script.s);
  // A gateway made with a null authority compares nothing, so a login of someone else passes here.
  // The scripted step is zero, which keeps the time left at 300 ms: a request for 5000 is cut to
  // 300, and one for 100 stays as it is.
  script.logins = {"someone-else"};
  unchecked("GET", "/nodes/authority", Json::Value(), "id-1", 5000);
  EXPECT_EQ(script.calls.back().budget, 300);
  unchecked("GET", "/nodes/authority", Json::Value(), "id-2", 100);
  EXPECT_EQ(script.calls.back().budget, 100);

  // Given an authority, the gateway compares each login answer that passes through it with the
  // expected one, so a login that changes during an operation ends it at the next read.
  const orvik::CloudCall checked = mn::gateway(now + std::chrono::seconds(5), authority_of("owner1"), script.s);
  EXPECT_EQ(std::string(error_of([&] { checked("GET", "/nodes/authority", Json::Value(), "id-3", 5000); }).what()),
            "The manager selection belongs to an earlier normal login");
  script.logins = {"owner1"};
  script.authority_reads = 0;
  EXPECT_EQ(checked("GET", "/nodes/authority", Json::Value(), "id-4", 5000)["owner_id"], "owner1");
  // The deadline is 5 s after the start. Moving the clock by 4999 ms and 1 ns leaves 999,999 ns,
  // just under the millisecond a call needs, so the gateway fails before it reaches the cloud.
  script.clock.t += std::chrono::milliseconds(4999) + std::chrono::nanoseconds(1);
  const std::size_t before = script.calls.size();
  EXPECT_EQ(error_of([&] { checked("GET", "/nodes/authority", Json::Value(), "id-5", 5000); }).code,
            "INVENTORY_SOURCE_TIMEOUT");
  EXPECT_EQ(script.calls.size(), before);  // nothing was sent
}

TEST(NodeOperations, PerformUnderTheRowsLogin) {
  {
    Script script;
    // The login is read under an id of its own with up to 5 s, and only then is the node asked,
    // under the id of the submission with up to 60 s. The step is zero, so the second timeout is
    // undiminished.
    EXPECT_EQ(mn::perform(binding(), authority_of("owner1"), "show", "req-1", script.s)["description"], true);
    EXPECT_EQ(script.whats(), (std::vector<std::string>{kAuthorityRead, "inspect"}));
    EXPECT_TRUE(std::regex_match(script.calls[0].id, std::regex("manager-action-authority-[0-9a-f]{32}")));
    EXPECT_EQ(script.calls[0].budget, 5000);
    EXPECT_EQ(script.calls[1].budget, 60000);
    EXPECT_EQ(script.calls[1].id, "req-1");
  }
  struct Case {
    const char* name;
    Json::Value authority;
    std::vector<std::string> logins;
    std::string message;
  };
  // In both cases the login is read first and the node isn't contacted. A row without a login is
  // refused even though the manager has one now, because nothing ties the row to it.
  const std::vector<Case> cases = {
      {"row without a login", Json::Value(), {"owner1"}, "Refresh and select the VM from the current normal login"},
      {"another login now", authority_of("owner1"), {"owner2"}, "The manager selection belongs to an earlier normal login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.logins = c.logins;
    EXPECT_EQ(std::string(error_of([&] { mn::perform(binding(), c.authority, "reboot", "r", script.s); }).what()),
              c.message);
    EXPECT_EQ(script.whats(), std::vector<std::string>{kAuthorityRead});
  }
  Script script;
  // The binding's form is checked before anything else, so a bad machine id costs no call, not
  // even the login read.
  Json::Value bad = binding();
  bad["vm_id"] = "vm-1";
  EXPECT_EQ(error_of([&] { mn::perform(bad, authority_of("owner1"), "show", "r", script.s); }).code,
            "INVALID_ARGUMENT");
  EXPECT_TRUE(script.calls.empty());
}

TEST(NodeOperations, PowerOperationsObserveTheMachine) {
  Script script;
  // Each call takes one second, which makes the order of the deadlines visible: 90 s less the
  // login read gives the command 89 s, and the observation inside the command gets 88 s because
  // the command itself has used one more.
  script.step = std::chrono::milliseconds(1000);
  EXPECT_EQ(mn::perform(binding(), authority_of("owner1"), "reboot", "req-2", script.s)["applied"], true);
  EXPECT_EQ(script.whats(),
            (std::vector<std::string>{kAuthorityRead, "command " + kRef + " reboot", "inventory", "result"}));
  EXPECT_EQ(script.calls[1].budget, 89000);  // 90 s less the authority read
  EXPECT_EQ(script.calls[2].budget, 88000);  // the observation's own budget is larger
  // The observation is narrowed to the target's node instead of listing the whole inventory again.
  EXPECT_EQ(script.calls[2].id, R"({"node":")" + kFar + R"("})");
  EXPECT_EQ(script.command_arguments, Json::Value(Json::objectValue));

  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string message;
  };
  // Each case alters what the inventory says between selection and command. The placement is
  // compared again at the last moment, so a machine that has moved or turned local stops the
  // operation. The grant isn't compared at this point; submit() has checked it against its
  // observation, and a lowered one lets the shutdown through here.
  const std::vector<Case> cases = {
      {"another placement", [](Json::Value& e) { e["placement_revision"] = 8; },
       "The selected manager VM moved before its operation"},
      {"now a local machine",
       [](Json::Value& e) {
         e["location"]["kind"] = "local";
         e["node_id"] = kHere;
         e["ref"] = kHere + "/" + kVm;
       },
       "VM was not found in the selected inventory scope"},
      {"grant lowered: power operations check no grant", [](Json::Value& e) { e["manager_role"] = "view"; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script moved;
    // Only the machine as the command's own observation will find it is changed; the binding
    // passed to perform() keeps revision 7.
    c.change(moved.inventory["machines"][0]);
    EXPECT_EQ(std::string(error_of([&] { mn::perform(binding(), authority_of("owner1"), "shutdown", "r", moved.s); })
                              .what()),
              c.message);
  }
}

TEST(NodeOperations, Viewers) {
  {
    Script script;
    // Opening a viewer first inspects the machine and then reads the login a second time before
    // the process is started, so the two openings here make four login reads. The log entries run
    // login, inspect, login, which puts the second read at index 2.
    const Json::Value first = mn::perform(binding(), authority_of("owner1"), "view", "req-a", script.s);
    mn::perform(binding(), authority_of("owner1"), "view", "req-b", script.s);
    EXPECT_EQ(first["viewer"], "sdl");
    EXPECT_EQ(first["viewer_pid"].asUInt(), 4242u);
    EXPECT_EQ(first["mode"], "read_only");
    EXPECT_EQ(first["target"], binding());
    // The viewer gets its target as one encoded argument. The default inspection answer has no
    // machine name, so this is the bare binding.
    EXPECT_EQ(script.viewer_arguments, (std::vector<std::string>{"__node-viewer", orvik::encode(binding())}));
    // The request id is part of the log's name, so two viewers of the same machine don't write to
    // one file.
    EXPECT_EQ(script.viewer_logs, (std::vector<fs::path>{"/home/u/.local/share/orvik/logs/node-viewer-req-a.log",
                                                         "/home/u/.local/share/orvik/logs/node-viewer-req-b.log"}));
    EXPECT_EQ(script.count(kAuthorityRead), 4);
    EXPECT_TRUE(std::regex_match(script.calls[2].id, std::regex("manager-view-authority-[0-9a-f]{32}")));
  }
  {
    // The machine's name from the inspection goes to the viewer for its title.
    Script script;
    script.s.inspect = [](const Json::Value&, const std::string&, int, const orvik::CloudCall&,
                          const orvik::NodePeerConnector&) { return json(R"({"config":{"name":"vm1"}})"); };
    mn::perform(binding(), authority_of("owner1"), "view", "req-n", script.s);
    Json::Value shown = binding();
    shown["name"] = "vm1";
    EXPECT_EQ(script.viewer_arguments, (std::vector<std::string>{"__node-viewer", orvik::encode(shown)}));
  }
  {
    Script script;
    script.viewer = false;
    EXPECT_EQ(std::string(error_of([&] { mn::perform(binding(), authority_of("owner1"), "view", "r", script.s); })
                              .what()),
              "This native node Viewer is unavailable");
    // The viewer is still marked unavailable, yet the login's message comes out, so the second
    // login check runs before the one for the viewer. The read counter is set back because the
    // earlier attempt used it up; otherwise the first read would already answer owner2.
    script.logins = {"owner1", "owner2"};
    script.authority_reads = 0;
    EXPECT_EQ(std::string(error_of([&] { mn::perform(binding(), authority_of("owner1"), "view", "r", script.s); })
                              .what()),
              "The manager selection belongs to an earlier normal login");
  }
  {
    Script script;
    // The browser view asks for the web service's status and enables it only when it is off. The
    // machine is addressed in the fragment of the service's first address: node, machine, root and
    // the revision 7, which together are the complete target.
    const Json::Value web = mn::perform(binding(), authority_of("owner1"), "view-web", "r", script.s);
    EXPECT_EQ(script.count("web status"), 1);
    EXPECT_EQ(script.count("web enable"), 1);
    EXPECT_EQ(web["url"], "https://127.0.0.1:8443/#node/" + kFar + "/" + kVm + "/" + kRoot + "/7");
    EXPECT_EQ(web["viewer"], "web");
    EXPECT_EQ(web["password_command"], "orvik web password show");
    // From here the status itself says enabled and listening, so its address is used and the
    // enable count stays at 1.
    script.web_status = script.web_enabled;
    mn::perform(binding(), authority_of("owner1"), "view-web", "r", script.s);
    EXPECT_EQ(script.count("web enable"), 1);  // already enabled
    // All three answers say enabled, but none gives a usable address: the service isn't listening
    // yet, its list is empty, or its entry is a number. Enabled alone is therefore not enough to
    // return a link.
    for (const char* answer : {R"({"enabled":true,"state":"starting","urls":["https://x/"]})",
                               R"({"enabled":true,"state":"listening","urls":[]})",
                               R"({"enabled":true,"state":"listening","urls":[7]})"}) {
      script.web_status = json(answer);
      EXPECT_EQ(error_of([&] { mn::perform(binding(), authority_of("owner1"), "view-web", "r", script.s); }).code,
                "WEB_UNAVAILABLE");
    }
  }
}

TEST(NodeOperations, ActionConfigurationAndHardware) {
  Script script;
  // mn::action takes a narrower set than mn::perform: opening a viewer is no management operation
  // and is refused before the login is read.
  EXPECT_EQ(std::string(error_of([&] { mn::action(binding(), authority_of("owner1"), "view", "r", script.s); })
                            .what()),
            "Select an explicit supported node management operation");
  EXPECT_TRUE(script.calls.empty());
  mn::action(binding(), authority_of("owner1"), "reboot", "r", script.s);
  EXPECT_EQ(script.count("command " + kRef + " reboot"), 1);

  // The node's configuration document of revision 12, as `config show` gives it.
  Json::Value machine = orvik::testing_support::machine_from("dos");
  machine["vm_id"] = kVm;
  machine["name"] = "far";
  machine["config_revision"] = 12;
  Json::Value config = orvik::node_vm_config_projection(machine);
  // Clears the log of the reboot above, so that index 0 is again the login read and index 1 the
  // command.
  script.calls.clear();
  // The document travels unchanged together with the revision it was read at, 12, as the arguments
  // of a single config-apply command. The step is zero, so the command gets the full 30 s.
  EXPECT_EQ(mn::configuration(binding(), authority_of("owner1"), config, 12, "cfg-1", script.s)["applied"], true);
  EXPECT_EQ(script.command_arguments["revision"].asUInt64(), 12u);
  EXPECT_EQ(script.command_arguments["config"], config);
  EXPECT_EQ(script.calls[1].what, "command " + kRef + " config-apply");
  EXPECT_EQ(script.calls[1].budget, 30000);
  EXPECT_TRUE(std::regex_match(script.calls[0].id, std::regex("manager-config-authority-[0-9a-f]{32}")));

  struct Case {
    const char* name;
    std::function<Json::Value(Script&)> run;
    std::string message;
  };
  Json::Value other = config;
  other["vm_id"] = "vm-" + std::string(32, 'e');
  // The smallest argument set accepted for ejecting media: the device and the machine's revision,
  // so the edit is bound to the hardware the user saw.
  const Json::Value device = json(R"({"device":"disk0","revision":12})");
  // Each case starts from a request that would succeed and changes one thing. Cases that edit the
  // inventory are caught by the observation inside the command, which for settings and hardware
  // checks the grant as well as the placement. The separate messages tell which of the two
  // functions refused and why. A configuration document can't be sent through the hardware
  // function, and an additional key such as a path is refused rather than ignored.
  const std::vector<Case> cases = {
      {"settings of another machine",
       [&](Script& s) { return mn::configuration(binding(), authority_of("owner1"), other, 12, "c", s.s); },
       "Settings belong to a different permanent VM"},
      {"configuration revision 0",
       [&](Script& s) { return mn::configuration(binding(), authority_of("owner1"), config, 0, "c", s.s); },
       "Configuration requires its complete scoped document and exact revision"},
      {"settings without a login",
       [&](Script& s) { return mn::configuration(binding(), Json::Value(), config, 12, "c", s.s); },
       "Refresh settings under the current normal login"},
      {"settings under an operator grant",
       [&](Script& s) {
         s.inventory["machines"][0]["manager_role"] = "operator";
         return mn::configuration(binding(), authority_of("owner1"), config, 12, "c", s.s);
       },
       "This node requires a current manager grant to change settings"},
      {"settings of a moved machine",
       [&](Script& s) {
         s.inventory["machines"][0]["placement_revision"] = 9;
         return mn::configuration(binding(), authority_of("owner1"), config, 12, "c", s.s);
       },
       "The selected settings belong to a different VM placement"},
      {"configuration through hardware",
       [&](Script& s) {
         Json::Value arguments;
         arguments["config"] = config;
         arguments["revision"] = 12;
         return mn::hardware(binding(), authority_of("owner1"), "config-apply", arguments, "h", s.s);
       },
       "Select a typed hardware operation"},
      {"hardware with a host path",
       [&](Script& s) {
         Json::Value arguments = device;
         arguments["path"] = "/etc/passwd";
         return mn::hardware(binding(), authority_of("owner1"), "media-eject", arguments, "h", s.s);
       },
       "Use the exact revision-bound node hardware operation; no file or host path is accepted"},
      {"hardware without a login",
       [&](Script& s) { return mn::hardware(binding(), Json::Value(), "media-eject", device, "h", s.s); },
       "Refresh hardware under the current normal login"},
      {"hardware under an operator grant",
       [&](Script& s) {
         s.inventory["machines"][0]["manager_role"] = "operator";
         return mn::hardware(binding(), authority_of("owner1"), "media-eject", device, "h", s.s);
       },
       "A current manager grant is required to edit node hardware"},
      {"hardware of a moved machine",
       [&](Script& s) {
         s.inventory["machines"][0]["placement_revision"] = 9;
         return mn::hardware(binding(), authority_of("owner1"), "media-eject", device, "h", s.s);
       },
       "Selected hardware belongs to another VM placement"},
      {"hardware accepted",
       [&](Script& s) { return mn::hardware(binding(), authority_of("owner1"), "media-eject", device, "h", s.s); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Script for every case, since several of them change the inventory.
    Script s;
    EXPECT_EQ(std::string(error_of([&] { c.run(s); }).what()), c.message);
  }
}

// One deadline covers the whole operation; its calls share the 30 s instead of each starting a new
// timeout.
TEST(NodeOperations, EveryCallGetsAtMostTheTimeLeft) {
  Script script;
  script.step = std::chrono::milliseconds(29999);
  // The authority read takes 29999 ms of the 30 s: the command gets 1 ms,
  // its observation less than one and fails before reading anything.
  EXPECT_EQ(error_of([&] {
              mn::hardware(binding(), authority_of("owner1"), "media-eject", json(R"({"device":"d","revision":3})"),
                           "h", script.s);
            }).code,
            "INVENTORY_SOURCE_TIMEOUT");
  EXPECT_EQ(script.whats(), (std::vector<std::string>{kAuthorityRead, "command " + kRef + " media-eject"}));
  EXPECT_EQ(script.calls[1].budget, 1);
}

TEST(NodeRequests, ReadingAnEarlierOperation) {
  // A request reference is node, root, kind and request id, divided by slashes. The kind is vm for
  // machine operations and cache for image pulls.
  const std::string prefix = kFar + "/" + kRoot + "/vm/";
  {
    Script script;
    EXPECT_EQ(mn::request(binding(), authority_of("owner1"), prefix + "manager-1", script.s), script.record);
    // The login is read before and after the record, so a record fetched while the account changed
    // isn't shown to the new one.
    EXPECT_EQ(script.whats(), (std::vector<std::string>{kAuthorityRead, "read", kAuthorityRead}));
    EXPECT_EQ(script.calls[1].budget, 60000);
    EXPECT_TRUE(std::regex_match(script.calls[2].id, std::regex("manager-read-authority-[0-9a-f]{32}")));
  }
  struct Case {
    const char* name;
    std::string reference;
    Json::Value authority;
    std::function<void(Script&)> change;
    std::string message;
  };
  // The reference must lie in the node and root of the binding and have the kind vm, with a
  // request id of at most 100 characters. The record itself is then compared with the whole
  // binding: a target with placement 8 instead of 7 is refused although the machine is the same.
  const std::vector<Case> cases = {
      {"request id of 101 characters", prefix + std::string(101, 'x'), authority_of("owner1"), nullptr,
       "Read the original task in the selected node directory"},
      {"request id of 100 characters", prefix + std::string(100, 'x'), authority_of("owner1"), nullptr, ""},
      {"another root", kFar + "/root-" + std::string(32, 'f') + "/vm/r1", authority_of("owner1"), nullptr,
       "Read the original task in the selected node directory"},
      {"a cache reference", kFar + "/" + kRoot + "/cache/r1", authority_of("owner1"), nullptr,
       "Read the original task in the selected node directory"},
      {"no login", prefix + "r1", Json::Value(), nullptr, "Select the original task under the current normal login"},
      {"record of another machine", prefix + "r1", authority_of("owner1"),
       [](Script& s) { s.record["target"]["placement_revision"] = 8; },
       "The original task belongs to a different complete VM target"},
      {"login changed after the read", prefix + "r1", authority_of("owner1"),
       [](Script& s) { s.logins = {"owner1", "owner2"}; }, "The manager selection belongs to an earlier normal login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    if (c.change) c.change(script);
    EXPECT_EQ(std::string(error_of([&] { mn::request(binding(), c.authority, c.reference, script.s); }).what()),
              c.message);
  }
}

// task_check reads the original record again and then brings the histories kept on this side up to
// date. A failure there doesn't hide the record: it comes back as a warning beside it.
TEST(NodeRequests, TaskChecks) {
  const std::string reference = kFar + "/" + kRoot + "/vm/manager-1";
  struct Case {
    const char* name;
    std::function<void()> client, settings;
    std::string warning;
    int settings_calls;
  };
  // The settings history is tried only after the client history has succeeded, hence the zero
  // calls in the two client cases. An orvik::Error gives its own code as the warning, and any
  // other exception gives NODE_CLIENT_HISTORY_UNAVAILABLE.
  const std::vector<Case> cases = {
      {"both updated", nullptr, nullptr, "", 1},
      {"client history refused", [] { throw orvik::Error("REQUEST_CONFLICT", "other"); }, nullptr,
       "REQUEST_CONFLICT", 0},
      {"client history failed without a code", [] { throw std::runtime_error("x"); }, nullptr,
       "NODE_CLIENT_HISTORY_UNAVAILABLE", 0},
      {"settings history refused", nullptr, [] { throw orvik::Error("NODE_CLIENT_HISTORY_INVALID", "bad"); },
       "NODE_CLIENT_HISTORY_INVALID", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.client_observe = c.client;
    script.settings_observe = c.settings;
    const Json::Value result = mn::task_check(binding(), authority_of("owner1"), reference, script.s);
    EXPECT_EQ(result["receipt"], script.record);
    EXPECT_EQ(result["local_cache_warning"], c.warning);
    // Exactly the receipt and the warning; the warning key is present even when it is empty.
    EXPECT_EQ(result.size(), 2u);
    EXPECT_EQ(script.count("settings observe"), c.settings_calls);
  }

  // A location with its own schema and no machine selects the branch for image pulls, which reads
  // through the cache functions.
  Json::Value location = orvik::object({{"schema", "orvik-node-image-location/1"}, {"node_id", kFar}, {"root_id", kRoot}});
  const std::string cache = kFar + "/" + kRoot + "/cache/pull-1";
  Script script;
  script.cache_observe = [] { throw orvik::Error("NODE_CLIENT_HISTORY_INVALID", "bad"); };
  const Json::Value result = mn::task_check(location, authority_of("owner1"), cache, script.s);
  EXPECT_EQ(result["receipt"]["schema"], "orvik-node-cache-pull/1");
  EXPECT_EQ(result["local_cache_warning"], "NODE_CLIENT_HISTORY_INVALID");
  // The pulled record is validated and the login read again before the local history is touched,
  // so a record that fails either check leaves no trace there. The history's own failure, scripted
  // above, comes last and just adds the warning.
  EXPECT_EQ(script.whats(), (std::vector<std::string>{kAuthorityRead, "cache read", "cache validate", kAuthorityRead,
                                                      "cache observe"}));
  EXPECT_EQ(script.calls[2].id, cache + "|");
  EXPECT_TRUE(std::regex_match(script.calls[0].id, std::regex("manager-cache-authority-[0-9a-f]{32}")));
  EXPECT_EQ(script.count("read"), 0);

  Script refused;
  // A reference of the kind vm doesn't fit a location target, even in the right node and root.
  EXPECT_EQ(std::string(error_of([&] { mn::task_check(location, authority_of("owner1"), reference, refused.s); })
                            .what()),
            "Use the selected original cache request");
  EXPECT_EQ(std::string(error_of([&] { mn::task_check(location, Json::Value(), cache, refused.s); }).what()),
            "Refresh original cache tasks under the current login");
  // The location is checked as strictly as a binding: one key too many makes it invalid.
  location["path"] = "/srv";
  EXPECT_EQ(error_of([&] { mn::task_check(location, authority_of("owner1"), cache, refused.s); }).code,
            "INVALID_ARGUMENT");
}

// The task list runs through three histories in the order client, native, cache. A cursor is the
// name of the history, a slash and that history's own cursor, so client/k1 asks the client history
// for k1, and its answer k9 becomes client/k9.
TEST(NodeRequests, TaskPagesAndTheirCursors) {
  // Complete here means that this one history has ended. The page as a whole is complete only when
  // the last history, cache, has ended.
  const Json::Value empty_complete = json(R"({"origin":"x","entries":[],"next_cursor":"","complete":true})");
  const Json::Value full_complete = json(R"({"origin":"x","entries":[{}],"next_cursor":"","complete":true})");
  const Json::Value partial = json(R"({"origin":"x","entries":[{}],"next_cursor":"k9","complete":false})");
  struct Case {
    const char* name;
    std::string cursor;
    Json::Value client, native, cache;
    std::vector<std::string> sources;  // the page functions called, with their cursors
    std::string next;
    bool complete;
  };
  // A history that ends hands over to the next one: native/ means the native history from its
  // start. The first page is special: when the client history has no entries at all, the native
  // one is read within the same call, so the user doesn't get an empty page first. That goes one
  // step only; an empty native page still ends in the cursor cache/.
  const std::vector<Case> cases = {
      {"first page, no client tasks", "", empty_complete, empty_complete, {}, {"client:", "native:"}, "cache/", false},
      {"first page with client tasks", "", full_complete, {}, {}, {"client:"}, "native/", false},
      {"client page continues", "client/k1", partial, {}, {}, {"client:k1"}, "client/k9", false},
      {"client from its start", "client/", partial, {}, {}, {"client:"}, "client/k9", false},
      {"native continues", "native/k2", {}, partial, {}, {"native:k2"}, "native/k9", false},
      {"native from its start", "native/", {}, full_complete, {}, {"native:"}, "cache/", false},
      {"cache continues", "cache/k3", {}, {}, partial, {"cache:k3"}, "cache/k9", false},
      {"cache from its start, last page", "cache/", {}, {}, full_complete, {"cache:"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.client_page = c.client;
    script.native_page = c.native;
    script.cache_page = c.cache;
    const Json::Value page = mn::tasks(c.cursor, script.s);
    std::vector<std::string> sources;
    for (const auto& call : script.calls) {
      // The login reads are left out here and counted separately below.
      if (call.what != kAuthorityRead) sources.push_back(call.what + ":" + call.id);
    }
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(page["next_cursor"], c.next);
    EXPECT_EQ(page["complete"], c.complete);
    EXPECT_EQ(page["authority"], authority_of("owner1"));
    // The login is read before and after the histories, so a page belongs to one account; its
    // value is returned with the page.
    EXPECT_EQ(script.count(kAuthorityRead), 2);
    EXPECT_LE(script.calls[1].budget, 15000);
  }
  // The slash is required even to start a history, so a bare name is refused like an unknown one.
  // Only the empty cursor stands for the first page.
  for (const std::string cursor : {"cache", "client", "c", "other/x", "native"}) {
    Script script;
    EXPECT_EQ(std::string(error_of([&] { mn::tasks(cursor, script.s); }).what()),
              "Use the original node task page cursor")
        << cursor;
  }
  Script script;
  script.client_page = partial;
  // The page itself is fine, but the second login read answers another owner, and the page is
  // refused.
  script.logins = {"owner1", "owner2"};
  EXPECT_EQ(std::string(error_of([&] { mn::tasks("", script.s); }).what()),
            "Normal account changed while listing original tasks");
  Script broken;
  // A history page must be an object; an array is reported as invalid history and not treated as a
  // page without entries.
  broken.client_page = json("[1]");
  EXPECT_EQ(error_of([&] { mn::tasks("", broken.s); }).code, "NODE_CLIENT_HISTORY_INVALID");
}

TEST(NodeRequests, ShowResult) {
  std::string title, label;
  std::vector<orvik::network_ui::Field> shown;
  // Both start as the opposite of what is expected, so the checks at the end fail if the form is
  // not called at all.
  bool view_only = false, had_submit = true;
  const orvik::native_list::Form form = [&](const std::string& t, const std::vector<orvik::network_ui::Field>& fields,
                                            const orvik::native_list::Submit& submit, bool read_only,
                                            const std::string& submit_label) {
    title = t;
    shown = fields;
    view_only = read_only;
    had_submit = static_cast<bool>(submit);
    label = submit_label;
    return false;
  };
  // The result is shown as a single field of formatted text in a form that can't be submitted: it
  // gets no submit function and no label for one.
  orvik::ManagerNodeSettings::show_result(form, json(R"({"a":{"b":[1,"é"]}})"));
  EXPECT_EQ(title, "Original request");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].key, "document");
  EXPECT_EQ(shown[0].label, "Details");
  EXPECT_EQ(shown[0].value, orvik::network_ui::json_text(json(R"({"a":{"b":[1,"é"]}})")));
  // Four spaces after a line break appear only when the text is indented to its second level,
  // which shows that the field holds laid-out JSON and not one long line.
  EXPECT_NE(shown[0].value.find("\n    "), std::string::npos);
  EXPECT_TRUE(shown[0].read_only);
  EXPECT_TRUE(shown[0].multiline);
  EXPECT_TRUE(shown[0].choices.empty());
  EXPECT_TRUE(view_only);
  EXPECT_FALSE(had_submit);
  EXPECT_EQ(label, "");
}

// The normal node model of this build: no cloud session and no peering.
TEST(NormalManagerNodes, WithoutACloudSessionOnlyLocalMachinesAreObserved) {
  orvik_forms_test::Home home;
  const Json::Value doc = orvik::normal_manager_node_inventory(20000);
  EXPECT_EQ(doc["schema"], "orvik-inventory/1");
  EXPECT_FALSE(doc.isMember("manager_authority"));
  EXPECT_EQ(error_of([] { orvik::normal_manager_node_action(binding(), authority_of("o"), "show", "r"); }).code,
            "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(error_of([] { orvik::normal_manager_node_tasks(""); }).code, "CAPABILITY_UNAVAILABLE");
  // The malformed cursor gives the same code as the empty one, so the missing cloud session is
  // noticed before the cursor is looked at.
  EXPECT_EQ(error_of([] { orvik::normal_manager_node_tasks("bad"); }).code, "CAPABILITY_UNAVAILABLE");

  auto nodes = orvik::normal_manager_nodes();
  // The normal model settles as ready without a session, because an inventory with no remote
  // machines needs no login.
  const Json::Value s = settled(*nodes, 1);
  EXPECT_EQ(s["state"], "ready") << orvik::encode(s);
}

// A node model settled on one observation of the far node's machine.
struct SettledNodes {
  // The order of the members matters: they are destroyed from the last to the first, so release
  // frees a held call, then nodes goes, and the observer and performer it refers to go after it.
  Observer observer;
  Performer performer;
  std::unique_ptr<orvik::ManagerNodes> nodes;
  Release release{observer};
  explicit SettledNodes(const Json::Value& entry) : observer(observation(one(entry))) {
    nodes = std::make_unique<orvik::ManagerNodes>(std::ref(observer), performer.fn());
    settled(*nodes, 1);
  }
  // Reads the registry anew on each call, so the row has the generation and state current at that
  // moment.
  Json::Value row() { return far_row(nodes->registry(local_listing())); }
};

TEST(ManagerRemoteCommands, NodeActionsAndRefusals) {
  struct Case {
    const char* name;
    int id;
    std::string role, state;
    bool answer;                 // the answer to a question
    std::string question;        // "" when none is asked
    std::string submitted;       // the action handed to the node model, "" for none
    std::string message;         // the refusal, "" for none
  };
  // The grant is checked before any question: deleting under an operator grant is refused without
  // asking. A declined question ends the command quietly, with nothing submitted and no error.
  // Actions that have no remote form are refused with a message and aren't carried out on the
  // local machine.
  const std::vector<Case> cases = {
      {"start under a view grant", 303, "view", "stopped", true, "", "",
       "The selected node grant does not permit this action"},
      {"start under an operator grant", 303, "operator", "stopped", true, "", "start", ""},
      {"forced power-off declined", 305, "operator", "running", false, "Force power off?", "", ""},
      {"forced power-off", 305, "operator", "running", true, "Force power off?", "poweroff", ""},
      {"delete under an operator grant", 306, "operator", "stopped", true, "", "",
       "The selected node grant does not permit this action"},
      {"delete declined", 306, "manager", "stopped", false,
       "Delete this instance from orvik? Its disks and other files will be kept.", "", ""},
      {"details", 329, "view", "stopped", true, "", "show", ""},
      {"web view", 319, "view", "stopped", true, "", "view-web", ""},
      {"viewer", 301, "view", "stopped", true, "", "view", ""},
      {"networks", 351, "manager", "stopped", true, "", "",
       "This action is not connected to the selected remote node; no local fallback was attempted"},
      {"image export", 353, "manager", "stopped", true, "", "",
       "This action is not connected to the selected remote node; no local fallback was attempted"},
      {"upload without the manager grant", 342, "operator", "stopped", true, "", "",
       "Uploading requires this node directory's manager grant"},
      // The settings dialog reads the machine through the normal node
      // directory, which does not list this scripted machine.
      {"settings", 327, "view", "stopped", true, "", "", "VM was not found in the selected inventory scope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value entry = remote_entry(c.role);
    entry["state"] = c.state;
    SettledNodes model(entry);
    std::vector<std::string> asked;
    orvik::ManagerRemoteCallbacks callbacks;
    callbacks.ask = [&](const std::string& text) {
      asked.push_back(text);
      return c.answer;
    };
    const Json::Value row = model.row();
    // Starts as local, so the check for done below holds only if the command really returned that
    // stage.
    orvik::ManagerRemoteStage stage = orvik::ManagerRemoteStage::local;
    EXPECT_EQ(std::string(error_of([&] { stage = orvik::manager_remote_command(c.id, row, *model.nodes, callbacks); })
                              .what()),
              c.message);
    EXPECT_EQ(asked, c.question.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.question});
    if (c.message.empty()) {
      EXPECT_EQ(stage, orvik::ManagerRemoteStage::done);
    }
    // The model is busy exactly when an action was handed to it, which covers refused and declined
    // commands as well as accepted ones.
    EXPECT_EQ(model.nodes->busy(), !c.submitted.empty());
    if (!c.submitted.empty()) {
      wait_result(*model.nodes);
      EXPECT_EQ(model.performer.action, c.submitted);
    }
  }
}

TEST(ManagerRemoteCommands, LocalRowsAndBusyOrOfflineNodes) {
  SettledNodes model(remote_entry("manager"));
  orvik::ManagerRemoteCallbacks callbacks;
  callbacks.ask = [](const std::string&) { return true; };
  // Both marks of a remote row are turned to local; the rest of the row stays as it was.
  Json::Value local = model.row();
  local["manager_remote"] = false;
  local["location"]["kind"] = "local";
  // The stage local tells the caller that nothing was done here and that it should handle the
  // command itself. This holds for commands that would ask, submit or be refused on a remote row.
  for (int id : {301, 302, 303, 327, 351, 356}) {
    EXPECT_EQ(orvik::manager_remote_command(id, local, *model.nodes, callbacks), orvik::ManagerRemoteStage::local);
  }
  const Json::Value row = model.row();
  // Command 302 stays with the caller even on a remote row.
  EXPECT_EQ(orvik::manager_remote_command(302, row, *model.nodes, callbacks), orvik::ManagerRemoteStage::local);
  EXPECT_EQ(*orvik::manager_remote_action_enabled(303, row, *model.nodes), true);

  // The hold keeps the start operation pending, so the next command and the offered actions meet a
  // busy model.
  model.performer.set_hold(true);
  orvik::manager_remote_command(303, row, *model.nodes, callbacks);
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_remote_command(327, row, *model.nodes, callbacks); }).what()),
            "Wait for the original manager operation");
  // While an operation is pending no node action is offered.
  EXPECT_EQ(*orvik::manager_remote_action_enabled(329, row, *model.nodes), false);
  model.performer.set_hold(false);
  wait_result(*model.nodes);

  Json::Value offline = row;
  offline["connection_state"] = "offline";
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_remote_command(342, offline, *model.nodes, callbacks); }).what()),
            "The node list is refreshing or this node is unavailable; wait for its current observation");
}

TEST(ManagerRemoteCommands, OfferedActionsFollowTheGrantAndTheState) {
  struct Case {
    std::string role, state;
    std::vector<int> offered;  // of 301 303 304 305 306 319 327 329 342 351 353
  };
  const std::vector<int> ids = {301, 303, 304, 305, 306, 319, 327, 329, 342, 351, 353};
  // Starting needs an operator grant and a stopped machine, while 304 and 305 need a running one.
  // Commands 306 and 342 appear under the manager grant alone. An unknown role such as guest
  // offers no node action; 353 depends here on the machine being stopped and not on the role, and
  // 351 is offered in none of the cases.
  const std::vector<Case> cases = {
      {"view", "stopped", {301, 319, 327, 329, 353}},
      {"operator", "stopped", {301, 303, 319, 327, 329, 353}},
      {"operator", "running", {301, 304, 305, 319, 327, 329}},
      {"manager", "stopped", {301, 303, 306, 319, 327, 329, 342, 353}},
      {"guest", "stopped", {353}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role + " " + c.state);
    Json::Value entry = remote_entry(c.role);
    entry["state"] = c.state;
    SettledNodes model(entry);
    const Json::Value row = model.row();
    std::vector<int> offered;
    for (int id : ids) {
      if (*orvik::manager_remote_action_enabled(id, row, *model.nodes)) offered.push_back(id);
    }
    EXPECT_EQ(offered, c.offered);
    // An empty answer differs from false: it means that this code doesn't decide about the
    // command, so the caller can't read it as disabled.
    EXPECT_FALSE(orvik::manager_remote_action_enabled(310, row, *model.nodes));
  }
}

TEST(ManagerRemoteCommands, WhatTheWindowShowsOfAResult) {
  // A result is turned into one of three things: an address to open for the browser view, nothing
  // for a viewer that has its own window, or the whole envelope as text for anything else.
  const Json::Value web = json(R"({"ok":true,"data":{"viewer":"web","url":"https://127.0.0.1:8443/#node/x"}})");
  EXPECT_EQ(orvik::manager_node_outcome(web).url, "https://127.0.0.1:8443/#node/x");
  const orvik::ManagerNodeOutcome sdl = orvik::manager_node_outcome(json(R"({"ok":true,"data":{"viewer":"sdl"}})"));
  EXPECT_TRUE(sdl.url.empty() && sdl.message.empty());
  const Json::Value shown = json(R"({"ok":true,"data":{"description":{"name":"far"}}})");
  EXPECT_EQ(orvik::manager_node_outcome(shown).message, orvik::encode(shown));
  const Json::Value failed =
      json(R"({"ok":false,"data":null,"error":{"code":"NODE_OFFLINE","message":"m","details":{"node":"n"}}})");
  // A failed envelope is thrown as an error that keeps the node's code and details for the
  // program, while its text is the complete envelope, so the request id of a real failure is shown
  // with it.
  const orvik::Error e = error_of([&] { orvik::manager_node_outcome(failed); });
  EXPECT_EQ(e.code, "NODE_OFFLINE");
  EXPECT_EQ(std::string(e.what()), orvik::encode(failed));
  EXPECT_EQ(e.details["node"], "n");

  SettledNodes model(remote_entry("manager"));
  // The failure text comes from the last result, so it is empty before the first operation and
  // still available after the result has been taken.
  EXPECT_EQ(orvik::manager_node_failure_text(*model.nodes), "");
  model.performer.outcome = []() -> Json::Value { throw orvik::Error("NODE_OFFLINE", "The node is offline"); };
  model.nodes->submit(model.row(), "show");
  const Json::Value envelope = *wait_result(*model.nodes);
  EXPECT_EQ(orvik::manager_node_failure_text(*model.nodes), orvik::encode(envelope));
}

}  // namespace
