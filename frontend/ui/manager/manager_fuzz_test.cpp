// Random listings, node observations, inventories, rows and command lines
// against the manager's registry, row, key, view and word functions: each
// answers with its result or an orvik::Error, never another exception or a
// crash, and what it answers keeps the rules the window relies on.
//
// The default run is a fixed number of seeded cases; longer runs:
// ORVIK_MANAGER_FUZZ_SECONDS=600 keeps drawing new seeds for that long,
// ORVIK_MANAGER_FUZZ_SEED=N replays one seed. A sanitizer build
// (-DORVIK_SANITIZE=address) builds this file alone as orvik_ui_manager_fuzz.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/manager/local_commands.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/manager/view.h"

namespace orvik {
namespace {

using Random = std::mt19937_64;

// Ids in their full form, a prefix and 32 lower-case letters, so that generated machines get past
// the format checks; kRef joins node and machine.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kOtherNode = "node-" + std::string(32, 'd');
const std::string kVm = "vm-" + std::string(32, 'b');
const std::string kRoot = "root-" + std::string(32, 'c');
const std::string kRef = kNode + "/" + kVm;

// An index in 0..n-1; `n` must not be 0, as the remainder would be undefined.
std::size_t pick(Random& random, std::size_t n) { return static_cast<std::size_t>(random() % n); }

// A fixed list of names makes a random member likely to be one that the functions read, which
// random letters would seldom be.
const std::vector<std::string>& keys() {
  static const std::vector<std::string> all = {
      "roots",     "machines",         "root_id",           "path",         "root_path",     "available",
      "location",  "kind",             "node_id",           "vm_id",        "ref",           "state",
      "source_key", "connection_state", "identity_conflict", "manager_role", "inventory",     "sources",
      "generation", "actionable",      "error_code",        "default",      "name",          "placement_revision",
      "selected_root_id", "node_name", "manager_remote",    "schema",       "complete",      "execution",
      "manager_authority", "engine",   "x"};
  return all;
}

// Values that steer the branches under test: kinds, states, roles, absolute and relative paths,
// ids in full and cut short, and the bytes FF FE, which are not valid UTF-8.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = {
      "", "node", "local", "online", "offline", "node-root", "node-directory", "local-root", "/a", "/b", "vms",
      "/a/", "running", "stopped", "view", "operator", "manager", "owner", kNode, kOtherNode, kVm, kRoot, kRef,
      "root-1", "vm-1", "\xff\xfe", "\xE5\x9B\xBD", "a/b", "..", "/", "orvik-inventory/1", "ready", "refreshing"};
  return all;
}

// Three of the seven picks give text; the others give null, a bool, an integer from -1 to 3, and
// 1e300, which fits no 64-bit integer.
Json::Value random_scalar(Random& random) {
  switch (pick(random, 7)) {
    case 0: return Json::Value();
    case 1: return Json::Value(random() % 2 == 0);
    case 2: return Json::Value(static_cast<Json::Int64>(random() % 5) - 1);
    case 3: return Json::Value(1e300);
    default: return Json::Value(texts()[pick(random, texts().size())]);
  }
}

// Depth bounds the nesting: at 0 a scalar is certain, above that it comes about one time in three.
// An object draws up to four members and may end with fewer, because a repeated key overwrites the
// earlier one.
Json::Value random_value(Random& random, int depth) {
  if (depth <= 0 || random() % 3 == 0) return random_scalar(random);
  if (random() % 2 == 0) {
    Json::Value array(Json::arrayValue);
    for (std::size_t i = pick(random, 4); i > 0; --i) array.append(random_value(random, depth - 1));
    return array;
  }
  Json::Value object(Json::objectValue);
  for (std::size_t i = pick(random, 5); i > 0; --i) {
    object[keys()[pick(random, keys().size())]] = random_value(random, depth - 1);
  }
  return object;
}

// Changes a few places of a document: a value replaced by any other, a
// member removed or added, an entry repeated or dropped.
void mutate(Json::Value& v, Random& random, int depth = 0) {
  if (depth > 6) return;
  // One number decides the change: 0 replaces the value here, 1 drops a child, 2 adds one, 3 to 9
  // go down into a random child. A walk that reaches a scalar or an empty container without
  // drawing 0 changes nothing, so a mutated document can equal the original.
  const std::size_t what = pick(random, 10);
  if (what == 0) {
    v = random_value(random, 2);
    return;
  }
  if (v.isObject() && !v.empty()) {
    // The names are copies, so `name` stays valid while its member is removed.
    const std::vector<std::string> names = v.getMemberNames();
    const std::string& name = names[pick(random, names.size())];
    if (what == 1) {
      v.removeMember(name);
    } else if (what == 2) {
      v[keys()[pick(random, keys().size())]] = random_value(random, 2);
    } else {
      mutate(v[name], random, depth + 1);
    }
  } else if (v.isArray() && !v.empty()) {
    const Json::ArrayIndex i = static_cast<Json::ArrayIndex>(pick(random, v.size()));
    if (what == 1) {
      Json::Value dropped;
      v.removeIndex(i, &dropped);
    } else if (what == 2) {
      v.append(v[i]);
    } else {
      mutate(v[i], random, depth + 1);
    }
  }
}

// About a quarter of the machines share kVm, so one id can repeat within a root and across roots.
// The others end in a digit of `n` after 31 letters, which keeps the 32-character form.
Json::Value local_machine(Random& random, const std::string& root_id, int n) {
  Json::Value m(Json::objectValue);
  m["vm_id"] = random() % 4 == 0 ? kVm : "vm-" + std::string(31, 'e') + std::to_string(n % 10);
  m["name"] = "m" + std::to_string(n);
  m["root_id"] = root_id;
  m["state"] = random() % 2 ? "running" : "stopped";
  m["location"]["kind"] = "local";
  m["location"]["node_id"] = kNode;
  m["node_id"] = kNode;
  m["placement_revision"] = 1;
  m["ref"] = kNode + "/" + m["vm_id"].asString();
  return m;
}

// A root listing as the store gives it.
Json::Value listing(Random& random) {
  Json::Value doc(Json::objectValue);
  doc["selected_root_id"] = kRoot;
  doc["roots"] = Json::Value(Json::arrayValue);
  // `r` counts down, so the last root added is the default one, with kRoot and path /a. A start at
  // 3 first gives /b3, then /b2. A pick of 0 leaves the listing without roots.
  for (std::size_t r = pick(random, 4); r > 0; --r) {
    Json::Value root(Json::objectValue);
    root["root_id"] = r == 1 ? kRoot : "root-" + std::string(31, 'f') + std::to_string(r);
    root["path"] = r == 1 ? "/a" : "/b" + std::to_string(r);
    root["available"] = random() % 4 != 0;
    root["default"] = r == 1;
    root["machines"] = Json::Value(Json::arrayValue);
    for (std::size_t i = pick(random, 4); i > 0; --i) {
      root["machines"].append(local_machine(random, root["root_id"].asString(), static_cast<int>(i)));
    }
    doc["roots"].append(root);
  }
  return doc;
}

// A node inventory model's status with node sources and their machines.
Json::Value status(Random& random) {
  Json::Value doc(Json::objectValue);
  doc["state"] = random() % 2 ? "ready" : "refreshing";
  doc["generation"] = static_cast<Json::Int64>(random() % 9);
  doc["actionable"] = random() % 3 != 0;
  doc["error_code"] = "";
  // State and actionable are drawn independently of this, so a ready state without an inventory
  // occurs as well.
  if (random() % 3 == 0) {
    doc["inventory"] = Json::Value();
    return doc;
  }
  Json::Value& inventory = doc["inventory"];
  inventory["schema"] = "orvik-inventory/1";
  inventory["node_id"] = kNode;
  inventory["complete"] = true;
  inventory["manager_authority"]["app_id"] = "a";
  inventory["sources"] = Json::Value(Json::arrayValue);
  inventory["machines"] = Json::Value(Json::arrayValue);
  // Source 1 lies on kOtherNode, source 2 on the inventory's own node. Each brings a machine with
  // the id kVm, so one id turns up on two nodes under different refs.
  for (std::size_t s = pick(random, 3); s > 0; --s) {
    Json::Value source(Json::objectValue);
    source["kind"] = random() % 4 ? "node-root" : "node-directory";
    source["node_id"] = s == 1 ? kOtherNode : kNode;
    source["root_id"] = kRoot;
    source["node_name"] = "n" + std::to_string(s);
    source["connection_state"] = random() % 3 ? "online" : "offline";
    inventory["sources"].append(source);
    Json::Value m(Json::objectValue);
    m["vm_id"] = kVm;
    m["name"] = "remote";
    m["node_id"] = source["node_id"];
    m["root_id"] = kRoot;
    m["ref"] = source["node_id"].asString() + "/" + kVm;
    m["location"]["kind"] = "node";
    m["location"]["node_id"] = source["node_id"];
    m["placement_revision"] = 1;
    m["connection_state"] = "online";
    m["manager_role"] = random() % 2 ? "operator" : "view";
    m["state"] = "running";
    inventory["machines"].append(m);
  }
  // Now and then a local machine as the node inventory lists it.
  if (random() % 3 == 0) {
    // This machine carries kRef, which the machine of source 2 has too, so a round with both tries
    // an ambiguous reference. The root_path `vms` tries a directory that is not absolute.
    Json::Value m = local_machine(random, kRoot, 0);
    m["vm_id"] = kVm;
    m["ref"] = kRef;
    m["root_path"] = random() % 4 ? "/a" : "vms";
    m["connection_state"] = "online";
    inventory["machines"].append(m);
  }
  return doc;
}

// A member of an object, null for any other value.
const Json::Value& member(const Json::Value& v, const char* name) {
  // jsoncpp refuses to look up a name in an array or a scalar, and a mutation can put either
  // anywhere.
  return v.isObject() ? v[name] : Json::Value::nullSingleton();
}

// Runs f; only an orvik::Error may leave it.
template <class F>
bool answers(const char* what, F f) {
  // True tells the caller that the result was assigned and can be checked. ADD_FAILURE is not
  // fatal, so the round goes on after a wrong exception.
  try {
    f();
    return true;
  } catch (const Error&) {
    return false;
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " threw " << typeid(e).name() << ": " << e.what();
    return false;
  }
}

// The listing's own roots come first, as they are; the node sources the
// observation added after them carry no client paths and no repeated key.
void check_registry(const Json::Value& registry, const Json::Value& listing) {
  ASSERT_TRUE(registry["roots"].isArray());
  std::set<std::string> node_keys;
  // The checks start behind the listing's own entries, because local roots do have paths and may
  // repeat a key.
  const Json::ArrayIndex local = listing["roots"].size();
  ASSERT_GE(registry["roots"].size(), local);
  for (Json::ArrayIndex i = local; i < registry["roots"].size(); ++i) {
    const Json::Value& source = registry["roots"][i];
    ASSERT_TRUE(source.isObject());
    EXPECT_TRUE(manager_remote_row(source));
    EXPECT_FALSE(source.isMember("path")) << encode(source);
    EXPECT_FALSE(source.isMember("root_path")) << encode(source);
    EXPECT_TRUE(source["available"].isBool());
    EXPECT_TRUE(node_keys.insert(manager_source_key(source)).second) << "duplicate node source " << encode(source);
  }
}

void check_view(const ManagerView& view, const Json::Value& registry, const ManagerViewInput& input) {
  // Row labels run parallel to the rows, but source labels hold one entry more than the sources: 2
  // sources have 3 labels, and source_index ranges over 0..2.
  ASSERT_EQ(view.rows.size(), view.row_labels.size());
  ASSERT_EQ(view.sources.size() + 1, view.source_labels.size());
  ASSERT_EQ(view.sources.size(), member(registry, "roots").size());
  EXPECT_GE(view.source_index, 0);
  EXPECT_LE(view.source_index, static_cast<int>(view.sources.size()));
  if (view.rows.empty()) {
    // -1 is the index of an empty list only; a list with rows must have one of them selected.
    EXPECT_EQ(view.row_index, -1);
  } else {
    ASSERT_GE(view.row_index, 0);
    ASSERT_LT(view.row_index, static_cast<int>(view.rows.size()));
  }
  for (const Json::Value& row : view.rows) {
    EXPECT_TRUE(row["available"].isBool());
    if (manager_remote_row(row)) {
      EXPECT_FALSE(row.isMember("path")) << encode(row);
      EXPECT_FALSE(row.isMember("root_path")) << encode(row);
    }
    // The filter reads the machine entry's own state word, which an
    // unavailable node machine keeps as its last observed state.
    const Json::Value& state = row.isMember("last_observed_state") ? row["last_observed_state"] : row["state"];
    // Of the filters drawn, -1 to 3, only 1 and 2 promise a state that can be checked on each row.
    if (input.state_filter == 1) {
      EXPECT_EQ(state, "running") << encode(row);
    }
    if (input.state_filter == 2) {
      EXPECT_EQ(state, "stopped") << encode(row);
    }
  }
  for (const Json::Value& source : view.sources) EXPECT_FALSE(source.isMember("machines"));
}

// Takes one seed along the path of the data: listing and observation make a registry, the registry
// a view, and the view's rows the targets of the row functions. Every draw comes from the one
// engine seeded here, so a seed replays its case.
void one_case(std::uint64_t seed) {
  // Failures below print this text, which is the environment setting that repeats the case.
  SCOPED_TRACE("ORVIK_MANAGER_FUZZ_SEED=" + std::to_string(seed));
  Random random(seed);

  // The registry from a listing and a node observation, then the lists.
  Json::Value list = listing(random);
  Json::Value observed = status(random);
  // Zero to three changes over the two documents; with none, the registry gets well-formed input.
  for (std::size_t i = pick(random, 4); i > 0; --i) mutate(random() % 2 ? list : observed, random);
  Json::Value registry;
  if (answers("manager_registry", [&] { registry = manager_registry(list, observed); })) {
    check_registry(registry, list);
  } else {
    // After a refusal the listing itself goes on, so manager_view also meets documents that never
    // passed through manager_registry.
    registry = list;
  }
  // A fatal assertion in check_registry returns from that function alone, so the round has to be
  // ended here.
  if (::testing::Test::HasFatalFailure()) return;

  ManagerViewInput input;
  input.state_filter = static_cast<int>(pick(random, 5)) - 1;
  input.search = random() % 2 ? "" : texts()[pick(random, texts().size())];
  input.source_key = random() % 2 ? "" : texts()[pick(random, texts().size())];
  input.row_key = random() % 2 ? "" : kRoot + ":" + kVm;
  // Changed only after check_registry has looked at it, so the damage reaches the view alone.
  if (random() % 4 == 0) mutate(registry, random);
  ManagerView view;
  if (answers("manager_view", [&] { view = manager_view(registry, input); })) check_view(view, registry, input);
  if (::testing::Test::HasFatalFailure()) return;

  // Every row the lists show: its keys, its directory, the current local
  // row against the registry, the node role table.
  static const char* const actions[] = {"show", "view", "start", "delete", "nic-add", "nic-rename", "config-apply",
                                        "forward-remove", ""};
  for (const Json::Value& row : view.rows) {
    (void)manager_row_key(row);
    (void)manager_source_key(row);
    (void)manager_node_action_available(row, actions[pick(random, std::size(actions))]);
    answers("manager_local_path", [&] { (void)manager_local_path(row); });
    Json::Value target = row;
    if (random() % 3 == 0) mutate(target, random);
    Json::Value current;
    // A mutated target may be refused; one that is accepted must give a local row that keeps the
    // target's root and directory.
    if (answers("manager_current_local_row", [&] { current = manager_current_local_row(target, registry); })) {
      EXPECT_FALSE(manager_remote_row(current)) << encode(current);
      EXPECT_EQ(current["root_id"], target["root_id"]);
      EXPECT_EQ(manager_local_path(current), manager_local_path(target));
    }
  }

  // Any values as a row, a source and an entry.
  const Json::Value any = random_value(random, 3);
  (void)manager_row_key(any);
  (void)manager_source_key(any);
  (void)manager_remote_row(any);
  (void)manager_node_action_available(any, actions[pick(random, std::size(actions))]);
  // These two may refuse with an Error. The key, role and remote-row calls above run bare, so even
  // an Error from them would fail the test.
  answers("manager_local_path", [&] { (void)manager_local_path(any); });
  answers("manager_current_local_row", [&] { (void)manager_current_local_row(any, random_value(random, 3)); });
  const Json::Value& roots = member(registry, "roots");
  // A source and a machine of the registry are preferred, as random values would seldom get beyond
  // the first checks.
  Json::Value source = roots.isArray() && !roots.empty()
                           ? roots[static_cast<Json::ArrayIndex>(pick(random, roots.size()))]
                           : random_value(random, 2);
  const Json::Value& machines = member(source, "machines");
  Json::Value entry = machines.isArray() && !machines.empty() ? machines[0u] : random_value(random, 2);
  if (random() % 2) mutate(random() % 2 ? source : entry, random);
  Json::Value machine;
  if (answers("manager_machine_row", [&] { machine = manager_machine_row(source, entry); })) {
    EXPECT_TRUE(machine["available"].isBool());
    EXPECT_EQ(machine["source_key"].asString(), manager_source_key(source));
    if (manager_remote_row(source)) {
      EXPECT_FALSE(machine.isMember("path"));
      EXPECT_FALSE(machine.isMember("root_path"));
    }
  }

  // A machine taken from an inventory document, then proven again
  // against a changed one.
  const Json::Value& document = member(observed, "inventory");
  // Three times in four this is kRef, which only some observations hold, so both found and absent
  // machines occur.
  const std::string reference = random() % 4 ? kRef : texts()[pick(random, texts().size())];
  std::optional<ManagerVmTarget> target;
  answers("ManagerVmTarget::from_inventory", [&] { target = ManagerVmTarget::from_inventory(document, reference); });
  if (target) {
    EXPECT_EQ(target->local, target->root.has_value());
    answers("ManagerVmTarget::local_root", [&] { (void)target->local_root(); });
    // Either answer is right here, because the mutation may or may not touch the selected machine;
    // only a foreign exception counts.
    Json::Value changed = document;
    mutate(changed, random);
    answers("ManagerVmTarget::revalidate", [&] { (void)target->revalidate(changed); });
  }

  // Command lines of a machine form.
  static const char* const words[] = {"start", "request", "show", kVm.c_str(), "--root", "--node", "--local",
                                      "--cloud", "--timeout", "5", "--", "-", "--root=/x", "", "--viewer", "web",
                                      "--file", "--revision", "x y", "\xff"};
  std::vector<std::string> line;
  // Up to six words in any order, so an option can stand last or directly before another option.
  for (std::size_t i = pick(random, 7); i > 0; --i) line.push_back(words[pick(random, std::size(words))]);
  std::vector<std::string> positional;
  if (answers("manager_commands::words", [&] { positional = manager_commands::words(line); })) {
    for (const std::string& w : positional) {
      // The parser may take words away as options and their values, but each word it returns must
      // occur unaltered in the line.
      EXPECT_TRUE(std::find(line.begin(), line.end(), w) != line.end()) << w;
    }
  }
}

// Runs `one` on seeds 1..N, or on new seeds for ORVIK_MANAGER_FUZZ_SECONDS,
// or on ORVIK_MANAGER_FUZZ_SEED alone.
void run_seeds(const std::function<void(std::uint64_t)>& one, std::uint64_t rounds) {
  // The single seed wins over the time setting; text without leading digits gives seed 0.
  if (const char* seed = std::getenv("ORVIK_MANAGER_FUZZ_SEED")) {
    one(std::strtoull(seed, nullptr, 10));
    return;
  }
  const char* seconds = std::getenv("ORVIK_MANAGER_FUZZ_SECONDS");
  if (seconds == nullptr) {
    // The loop ends at the first failing seed, so the output shows that case alone.
    for (std::uint64_t s = 1; s <= rounds && !::testing::Test::HasFailure(); ++s) one(s);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(seconds));
  // A random start gives each long run other seeds, and counting up from it avoids repeats within
  // the run.
  std::uint64_t s = std::random_device()();
  std::uint64_t n = 0;
  while (std::chrono::steady_clock::now() < end && !::testing::Test::HasFailure()) {
    one(s++);
    ++n;
  }
  std::printf("%llu seeds\n", static_cast<unsigned long long>(n));
}

TEST(ManagerFuzz, RegistryRowsKeysViewsAndWords) { run_seeds(one_case, 3000); }

}  // namespace
}  // namespace orvik
