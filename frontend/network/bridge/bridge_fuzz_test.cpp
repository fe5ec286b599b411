// Hostile input against the portable bridge transaction, from seeded
// generators so that a seed replays a failure: random and mutated inspection
// reports and plans into the plan builder and the open transaction, random
// journal records into open, release and recovery, with a driver and a
// journal that record every call. Every failure must be an orvik::Error (a
// JSON type error would mean an unchecked read), and the driver may create a
// port only right after the "before_native_create" checkpoint.
//
// A short run by default; ORVIK_BRIDGE_FUZZ_SECONDS=600 keeps drawing new
// seeds for that long, ORVIK_BRIDGE_FUZZ_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>

#include "frontend/network/bridge/bridge.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace orvik {
namespace {

// A round must draw all its randomness from the seed it is given, or replaying that seed would not
// repeat the failure.
void seeds(const std::function<void(std::uint64_t)>& round, int rounds) {
  orvik_test::fuzz_seeds("BRIDGE", round, rounds);
}

// Adds JSON generators to the seeded source. Adding, removing or reordering a draw shifts all
// later ones, so a seed noted earlier then produces a different case.
struct Random : orvik_test::FuzzRandom {
  using FuzzRandom::FuzzRandom;

  // Mixes plausible values with wrong types, so that mutated fields sometimes pass the first
  // checks and reach deeper code. The repeated letter can exceed the 128 characters that
  // bridge::opaque allows, and "\xff" is not valid UTF-8.
  Json::Value scalar() {
    switch (below(9)) {
      case 0: return Json::Value();
      case 1: return Json::Value(chance(50));
      case 2: return Json::Value(static_cast<Json::Int64>(engine()));
      case 3: return Json::Value(static_cast<Json::UInt64>(engine()));
      case 4: return Json::Value(static_cast<double>(below(2000)) / 3.0);
      case 5: return Json::Value(static_cast<Json::UInt64>(below(4)));
      case 6:
        return Json::Value(pick({"up", "down", "linux-tap", "prepare", "bridged", "completed", "prepared", "applying",
                                 "rejected", "outcome_unknown", "adapter-br0", "brplan-1", "brp-1", ""}));
      case 7: return Json::Value(std::string(below(140), 'a'));
      default: return Json::Value(pick({"a b", "../x", "\xff", "02:00:00:00:00:01"}));
    }
  }
  Json::Value value(int depth = 0) {
    // Bounds the recursion: containers can appear at depths 0 to 3, and everything at depth 4 is a
    // scalar.
    if (depth > 3 || chance(50)) return scalar();
    if (chance(50)) {
      Json::Value list(Json::arrayValue);
      for (std::uint64_t i = below(4); i > 0; --i) list.append(value(depth + 1));
      return list;
    }
    Json::Value object(Json::objectValue);
    for (std::uint64_t i = below(4); i > 0; --i) object[pick({"state", "adapters", "stages", "x"})] = value(depth + 1);
    return object;
  }
  // Replaces, removes or retypes some members of `base`, recursively.
  void mutate(Json::Value& base, int depth = 0) {
    // A scalar or null passed in stays as it is, so the top-level value is never replaced here;
    // callers do that themselves when they want it.
    if (!base.isObject() && !base.isArray()) return;
    // The names are copied before the loop because members may be removed during it. Array
    // elements are replaced but never removed, so the count stays valid for arrays too.
    const std::vector<std::string> names = base.isObject() ? base.getMemberNames() : std::vector<std::string>();
    const std::size_t count = base.isObject() ? names.size() : base.size();
    for (std::size_t i = 0; i < count; ++i) {
      Json::Value& item = base.isObject() ? base[names[i]] : base[Json::ArrayIndex(i)];
      if (chance(8)) {
        item = value();
      } else if (base.isObject() && chance(4)) {
        // This leaves item dangling, so nothing may use it after the removal in the same pass.
        base.removeMember(names[i]);
      } else if (depth < 4) {
        mutate(item, depth + 1);
      }
    }
  }
};

// In field order: host, owner, root, network, product version, caller uid 1000 and network
// revision 3. Both tests use it for planning and opening alike, so the context itself never causes
// a mismatch.
BridgePosixContext context() { return {"host-1", "owner-1", "root-1", "net-1", "build-1", 1000, 3}; }
BridgePosixNic nic() { return {"vm-1", "nic-1", "run-1", "02:00:00:00:00:01"}; }
// A fixed time keeps the rounds independent of the real clock, which a replay needs.
constexpr std::uint64_t kNow = 1'000'000;

// The adapter_id must stay equal to the "adapter-br0" that the tests ask for, or the unmutated
// report would no longer describe the requested adapter.
Json::Value good_report() {
  return object({{"platform", "linux-x64"},
                 {"backend", "linux-tap"},
                 {"adapters", array({object({{"adapter_id", "adapter-br0"},
                                             {"link_state", "up"},
                                             {"bridge_eligible", true},
                                             {"existing_bridge", true}})})},
                 {"prerequisites", Json::Value(Json::arrayValue)}});
}

// Shared by reference between the driver, its ports and the journal, so it must outlive them.
// last_written holds the last record that was really stored, which lets the driver check the
// journal at the moment of create.
struct Log {
  std::vector<std::string> calls;
  Json::Value last_written;
};

// Fails in the different ways a native port can: an orvik::Error from attach, a plain
// runtime_error from verify, and false from close, which by its contract never throws. The plain
// one must not leave open unconverted, or guarded reports it.
class RecordingPort : public BridgePosixPort {
 public:
  RecordingPort(Log& log, Random& random) : log_(log), random_(random) {}
  Json::Value receipt() const override { return receipt_; }
  void attach() override {
    log_.calls.push_back("attach");
    if (random_.chance(10)) throw Error(random_.pick({"STATE_UNKNOWN", "NETWORK_BINDING_INVALID"}), "attach");
    if (random_.chance(5)) receipt_["media_connected"] = true;
  }
  void verify() override {
    log_.calls.push_back("verify");
    if (random_.chance(10)) throw std::runtime_error("verify");
  }
  bool close() override {
    log_.calls.push_back("close");
    return random_.chance(80);
  }
  bool send(const unsigned char*, std::size_t) override { return true; }
  std::vector<unsigned char> receive() override {
    // May be longer than the 2048 bytes the test accepts, so the port returned by open has to deal
    // with oversized frames.
    return std::vector<unsigned char>(random_.below(3000), 0);
  }
  Json::Value receipt_ = object({{"state", "open"}});

 private:
  Log& log_;
  Random& random_;
};

class RecordingDriver : public BridgePosixDriver {
 public:
  RecordingDriver(Log& log, Random& random) : log_(log), random_(random) {}
  Json::Value inspect() override {
    log_.calls.push_back("inspect");
    return report;
  }
  std::unique_ptr<BridgePosixPort> create(const Json::Value&, const BridgePosixNic&, const std::string&) override {
    log_.calls.push_back("create");
    // Only right after the "before_native_create" checkpoint.
    const Json::Value& stages = log_.last_written["stages"];
    // A failed journal write leaves last_written at the previous record, so going on to create
    // after a checkpoint that was not stored is caught here.
    EXPECT_EQ(text_of(log_.last_written["state"]), "applying");
    // The emptiness test guards the index: size() is unsigned, and 0 - 1 would wrap to a huge
    // value.
    EXPECT_TRUE(stages.isArray() && !stages.empty() && stages[stages.size() - 1] == Json::Value("before_native_create"));
    // A null port is a legal answer meaning that no owned port exists, so open must handle it as
    // well as the exception below.
    if (random_.chance(10)) return nullptr;
    if (random_.chance(5)) throw std::runtime_error("create");
    return std::make_unique<RecordingPort>(log_, random_);
  }
  Json::Value report;

 private:
  Log& log_;
  Random& random_;
};

class RecordingJournal : public BridgePosixJournal {
 public:
  RecordingJournal(Log& log, Random& random) : log_(log), random_(random) {}
  Json::Value read() override { return record; }
  void write(const Json::Value& value) override {
    log_.calls.push_back("write");
    // Throws before storing, so the earlier record survives as after a failed durable write. The
    // attempt is still logged.
    if (random_.chance(3)) throw Error("IO_ERROR", "disk full");
    record = value;
    log_.last_written = value;
  }
  Json::Value record;

 private:
  Log& log_;
  Random& random_;
};

// Runs `call`; any failure but an orvik::Error fails the test.
template <typename Call>
void guarded(Call call) {
  try {
    call();
  } catch (const Error&) {
  } catch (const std::exception& error) {
    // The exceptions of jsoncpp derive from std::exception and end up here. ADD_FAILURE does not
    // stop the round, so the steps after it still run.
    ADD_FAILURE() << "not an orvik::Error: " << error.what();
  }
}

TEST(BridgeFuzz, ReportsAndPlansIntoPlanAndOpen) {
  seeds(
      [](std::uint64_t seed) {
        Random random(seed);
        Log log;
        RecordingDriver driver(log, random);
        RecordingJournal journal(log, random);
        Json::Value report = random.chance(10) ? random.value() : good_report();
        random.mutate(report);
        Json::Value plan;
        guarded([&] { plan = network_bridge_posix_prepare_plan(context(), "adapter-br0", report, kNow); });
        // The plan is still null when the builder refused the report. Open then gets a random
        // value or an empty object, and now and then a good plan is thrown away for the same
        // purpose.
        if (plan.isNull() || random.chance(20)) plan = random.chance(50) ? random.value() : Json::Value(Json::objectValue);
        if (random.chance(60)) random.mutate(plan);
        // The report at open may differ from the one the plan was built on, as when the host
        // changes in between.
        driver.report = random.chance(70) ? report : good_report();
        if (random.chance(30)) random.mutate(driver.report);
        if (random.chance(30)) journal.record = random.value();
        // The attempts share one request id and one journal, so later ones meet whatever record
        // the earlier ones left. The random offset lets the plan age between building and opening.
        for (int attempt = 0; attempt < 3; ++attempt) {
          std::unique_ptr<BridgePosixPort> port;
          guarded([&] {
            port = network_bridge_posix_open(context(), nic(), plan, "req-1", driver, journal,
                                             kNow + random.below(700));
          });
          if (port) {
            std::vector<unsigned char> frame(random.below(3000), 0);
            port->send(frame.data(), frame.size());
            // The recording port can hand over up to 2999 bytes, so this checks the limit kept by
            // the port that open returned.
            EXPECT_LE(port->receive().size(), 2048u);
            guarded([&] { network_bridge_posix_release(*port, journal); });
          }
        }
        guarded([&] { network_bridge_posix_recovery_observation(journal.record); });
      },
      300);
}

TEST(BridgeFuzz, JournalRecordsIntoOpenReleaseAndRecovery) {
  seeds(
      [](std::uint64_t seed) {
        Random random(seed);
        Log log;
        RecordingDriver driver(log, random);
        driver.report = good_report();
        RecordingJournal journal(log, random);
        // Not guarded: the unmutated report must yield a plan, and an exception here fails the
        // test.
        const Json::Value plan = network_bridge_posix_prepare_plan(context(), "adapter-br0", good_report(), kNow);
        // A record that matches the request, then mutated.
        std::unique_ptr<BridgePosixPort> port;
        guarded([&] { port = network_bridge_posix_open(context(), nic(), plan, "req-1", driver, journal, kNow); });
        // Does nothing if the first write failed, because the record is then still null.
        random.mutate(journal.record);
        if (random.chance(20)) journal.record = random.value();
        const std::size_t before = log.calls.size();
        // The returned port is discarded and so destroyed at once, while the first port, if there
        // is one, is still held. The release below then works on that first port with a record
        // that may no longer match it.
        guarded([&] { network_bridge_posix_open(context(), nic(), plan, "req-1", driver, journal, kNow); });
        if (port) guarded([&] { network_bridge_posix_release(*port, journal); });
        guarded([&] { network_bridge_posix_recovery_observation(journal.record); });
        (void)before;
      },
      300);
}

}  // namespace
}  // namespace orvik
