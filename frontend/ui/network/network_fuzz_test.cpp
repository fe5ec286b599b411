// Random command answers and journal files into the network editor's pages:
// whatever `show`, `network show`, `network list`, `network capabilities`,
// `network adapters` and `request show` answer, and whatever the journal
// file holds, the pages never crash, and every failure that leaves them is
// an orvik::Error (the others become page or form messages).
//
// The default run is a fixed number of seeded cases; longer runs:
// ORVIK_NETWORK_UI_FUZZ_SECONDS=600 keeps drawing new seeds for that long,
// ORVIK_NETWORK_UI_FUZZ_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/network/network_ui.h"

namespace fs = std::filesystem;
using orvik::object;

namespace {

// Drives one Editor per seed with generated command answers, journal contents and user choices,
// all drawn from a single Fuzz generator. run_case empties the data root, writes one of four
// journal variants and hands the editor callbacks that share that generator, so the order in which
// the editor calls them decides which numbers each one gets. An orvik::Error leaving the editor is
// accepted; another std::exception is recorded as a failure together with its seed. The test body
// at the end chooses the seeds: one replayed, a fixed range, or new ones until a deadline.
const char* const kWords[] = {"nat", "shared-nat", "internal", "bridged", "connected", "disconnected", "stopped",
                              "running", "on", "off", "127.0.0.1", "0.0.0.0", "tcp", "udp", "completed", "failed",
                              "pending", "unknown", "", "nic-1", "nic-2", "net-1", "r1", "\xc3\xa9"};
// Random objects and spoil() draw member names from this list, so a member the pages read is hit
// by them only when its name stands here.
const char* const kKeys[] = {"id", "mode", "model", "mac", "slot", "enabled", "link_state", "nat_cidr", "network_id",
                             "forwards", "rule_id", "name", "protocol", "host_address", "host_port", "guest_port",
                             "guest_ipv4", "host_adapter_id", "effective", "state", "reason_code", "reserved_ipv4",
                             "type", "revision", "ipv4", "cidr", "hardware", "models", "available_slots",
                             "available_count", "config", "runtime", "config_revision", "interfaces", "network",
                             "result", "ok", "data", "error", "code", "message", "details", "request_id",
                             "adapter_id", "display_name", "plan_id", "backend_executable", "executable"};

// Every draw advances the one engine. Adding, removing or reordering a draw therefore changes what
// an already noted seed produces.
class Fuzz {
 public:
  explicit Fuzz(std::uint64_t seed) : rng_(seed) {}
  // Uniform over 0 to n - 1. n must be at least 1, as n - 1 wraps around for 0; callers test a
  // list for emptiness before they index it this way.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  std::string word() { return kWords[below(std::size(kWords))]; }
  std::string key() { return kKeys[below(std::size(kKeys))]; }

  // Past depth 3 only the six scalar cases remain, which ends the recursion. A call with depth 3
  // still yields a container one time in three, but that container holds scalars only.
  Json::Value value(int depth) {
    switch (below(depth > 3 ? 6 : 9)) {
      case 0: return Json::Value();
      case 1: return Json::Value(coin());
      case 2: return Json::Value(static_cast<Json::Int64>(rng_()) >> below(63));
      // The shift by 0 to 62 bits spreads the magnitudes: by 0 the number keeps its full 64-bit
      // size, by 62 only -2 to 1 are left. Without it, small numbers such as valid ports would
      // hardly ever come up.
      case 3: return Json::Value(static_cast<Json::UInt64>(rng_()));
      case 4: return Json::Value(std::uniform_real_distribution<double>(-1e6, 1e6)(rng_));
      case 5: return Json::Value(word());
      case 6: {
        Json::Value a(Json::arrayValue);
        for (std::size_t i = below(4); i > 0; --i) a.append(value(depth + 1));
        return a;
      }
      default: {
        Json::Value o(Json::objectValue);
        // Keys may repeat, in which case the later value replaces the earlier, so the object can
        // have fewer members than rounds.
        for (std::size_t i = below(6); i > 0; --i) o[key()] = value(depth + 1);
        return o;
      }
    }
  }
  // A record of the shapes the pages read, with random members spoilt.
  Json::Value nic() {
    // Only two ids exist, so a list can hold duplicates, and "nic-1" often matches the adapter
    // that run_case asks for directly.
    Json::Value n = object({{"id", coin() ? "nic-1" : "nic-2"}, {"mode", word()}, {"model", word()},
                            {"enabled", coin()}, {"link_state", word()}, {"slot", value(3)}, {"network_id", "net-1"},
                            {"forwards", Json::Value(Json::arrayValue)}});
    for (std::size_t i = below(3); i > 0; --i) {
      n["forwards"].append(object({{"rule_id", coin() ? "r1" : word()}, {"host_address", word()},
                                   {"host_port", value(3)}, {"guest_port", value(3)}, {"enabled", coin()}}));
    }
    spoil(n);
    return n;
  }
  void spoil(Json::Value& v) {
    // Two records in three stay intact, so that the pages also get past their first checks. Values
    // that are not objects are left alone, because JsonCpp does not allow a string key on an array
    // or a scalar.
    if (!v.isObject() || below(3) != 0) return;
    v[key()] = value(2);
  }
  // Each call answers afresh, so two identical commands in one case can disagree, as if the state
  // had changed in between. argv must not be empty.
  Json::Value answer(const std::vector<std::string>& argv) {
    if (below(12) == 0) throw orvik::Error("NETWORK_FAILED", "refused");
    if (below(10) == 0) return value(0);
    Json::Value r;
    const std::string second = argv.size() > 1 ? argv[1] : "";
    if (argv[0] == "show") {
      Json::Value config = object({{"name", word()}, {"config_revision", value(3)}});
      config["network"] = object({{"interfaces", Json::Value(Json::arrayValue)}});
      for (std::size_t i = below(3); i > 0; --i) config["network"]["interfaces"].append(nic());
      r = object({{"config", config}, {"runtime", object({{"state", word()}})}});
    } else if (argv[0] == "request" && argv.size() > 2 && coin()) {
      // No record of the request: the editor sends it again.
      throw orvik::Error("RESOURCE_MISSING", "Cannot read JSON file",
                         object({{"path", "/r/requests/" + argv[2] + ".json"}}));
    } else if (argv[0] == "request") {
      // The state comes from kWords, which holds "completed", "failed", "pending" and "unknown"
      // next to words that are no request state at all.
      r = object({{"state", word()}, {"result", object({{"ok", coin()}, {"data", value(1)}, {"error", value(1)}})}});
    } else if (second == "show") {
      r = object({{"interfaces", Json::Value(Json::arrayValue)}});
      for (std::size_t i = below(4); i > 0; --i) r["interfaces"].append(nic());
    } else if (second == "list") {
      r = Json::Value(Json::arrayValue);
      for (std::size_t i = below(4); i > 0; --i) {
        Json::Value n = object({{"network_id", coin() ? "net-1" : word()}, {"name", word()}, {"type", word()},
                                {"revision", value(3)}});
        spoil(n);
        r.append(n);
      }
    } else if (second == "capabilities") {
      r = object({{"hardware", object({{"models", value(1)}, {"available_slots", value(1)},
                                       {"available_count", value(3)}})}});
    } else {
      // Commands that match no branch above, `network adapters` among them, get a value of
      // arbitrary shape.
      r = value(0);
    }
    // Leaves the array of `network list` as it is; its elements were spoilt one by one above.
    spoil(r);
    return r;
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Deletes everything under `root` first, so it must be a scratch directory. Starting empty also
// makes a seed behave the same alone as after other seeds.
void run_case(std::uint64_t seed, const fs::path& root) {
  Fuzz f(seed);
  fs::remove_all(root);
  fs::create_directories(root / "forms");
  switch (f.below(4)) {
    case 0: break;
    case 1: {
      // The temporary stream is closed at the end of the statement, so the file is complete before
      // the editor is built.
      std::ofstream(root / "forms" / "gui-pending-network.json") << orvik::encode(f.value(0));
      break;
    }
    case 2: {
      // A record with the right members, whose signature is either a plain word or JSON text
      // encoded inside a string, so parsing can get past the outer layer and meet bad content
      // further in.
      std::ofstream(root / "forms" / "gui-pending-network.json")
          << orvik::encode(object({{"schema_version", 1}, {"request_id", f.coin() ? "0123456789abcdef0123456789abcdef"
                                                                                  : f.word()},
                                   {"signature", f.coin() ? f.word() : orvik::encode(object({{"arguments", f.coin() ? f.value(1)
                                                                                                      : orvik::array({"network", f.word(), f.word()})},
                                                                                             {"document", f.value(1)}}))},
                                   {"resolved", f.coin()}}));
      break;
    }
    default: {
      // Text that is not JSON: up to 39 opening braces, or an empty file when 0 is drawn.
      std::ofstream(root / "forms" / "gui-pending-network.json") << std::string(f.below(40), '{');
      break;
    }
  }
  int steps = 0;
  auto page = [&](const orvik::native_list::Page& p) -> std::optional<orvik::native_list::Choice> {
    // The count is shared by all pages of a case. From the 41st page on each one is left at once,
    // which ends editor loops that would otherwise go on as long as choices arrive.
    if (++steps > 40 || p.actions.empty() || f.below(8) == 0) return std::nullopt;
    // Disabled actions are drawn too, and the row may be missing or name nothing on the page, so
    // the editor has to check the choice itself.
    const auto& a = p.actions[f.below(p.actions.size())];
    std::string row;
    if (!p.rows.empty() && f.below(5) != 0) row = p.rows[f.below(p.rows.size())].key;
    if (f.below(10) == 0) row = f.word();
    return orvik::native_list::Choice{a.id, row};
  };
  auto form = [&](const std::string&, const std::vector<orvik::network_ui::Field>& fields,
                  const orvik::native_list::Submit& submit, bool read_only, const std::string&) {
    if (read_only || f.below(4) == 0) return false;
    orvik::native_list::Values values;
    for (const auto& field : fields) {
      std::string v = field.value;
      if (!field.choices.empty()) v = field.choices[f.below(field.choices.size())];
      // Also overwrites fields with fixed choices, so a submitted value need not be one of those
      // offered.
      if (f.below(4) == 0) v = f.coin() ? f.word() : std::to_string(f.rng()());
      values[field.key] = v;
    }
    try {
      submit(values);
      return true;
    } catch (const std::exception&) {
      return false;  // the form shows the message; the user then closes it
    }
  };
  auto confirm = [&](const std::string&) { return f.coin(); };
  auto run = [&](std::vector<std::string> argv) { return f.answer(argv); };
  orvik::network_ui::Editor editor(root, f.coin() ? "vm-1" : "", form, run, confirm, page,
                                   orvik::native_request_journal::local(root, "network"));
  try {
    // Enters the port forwards without passing the machine page, even when the machine name is
    // empty or no answer contains "nic-1".
    if (f.below(5) == 0) {
      editor.forwards("nic-1");
    } else {
      editor.open();
    }
  } catch (const orvik::Error&) {
  } catch (const std::exception& e) {
    // A JsonCpp conversion exception would end up here, for example. The printed seed can be
    // passed to ORVIK_NETWORK_UI_FUZZ_SEED.
    ADD_FAILURE() << "seed " << seed << ": " << e.what();
  }
}

TEST(NetworkEditorFuzz, RandomAnswersAndJournals) {
  orvik_forms_test::Home home;
  const fs::path root = home.base() / "root";
  // A single seed takes precedence over the time limit when both variables are set.
  if (const char* one = std::getenv("ORVIK_NETWORK_UI_FUZZ_SEED")) {
    run_case(std::strtoull(one, nullptr, 10), root);
    return;
  }
  const char* seconds = std::getenv("ORVIK_NETWORK_UI_FUZZ_SECONDS");
  if (seconds == nullptr) {
    // Stops at the first failing seed, so the report names one case.
    for (std::uint64_t seed = 1; seed <= 400 && !HasFailure(); ++seed) run_case(seed, root);
    return;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoll(seconds));
  std::uint64_t cases = 0;
  // The clock is read between cases only, so the last case may run past the deadline. A value
  // without leading digits counts as 0 seconds and runs no case.
  for (std::uint64_t seed = std::random_device{}(); std::chrono::steady_clock::now() < end && !HasFailure(); ++seed) {
    run_case(seed, root);
    ++cases;
  }
  std::printf("%llu cases\n", static_cast<unsigned long long>(cases));
}

}  // namespace
