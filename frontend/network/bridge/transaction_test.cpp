// The portable bridge transaction against a recording driver and journal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/bridge/test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Drives planning, opening, release and recovery against fakes that record what is asked of them,
// and checks a few related service predicates at the end. Driver, port and journal append to one
// shared log, so a test can assert the order of native calls and journal writes across all three.
// Failures are set through plain fields on the fakes: a journal write by its number, a port step
// by a flag. A fixture ties the fakes to a plan that matches the driver's inspection, so an
// untouched fixture opens successfully.
BridgePosixContext context() { return {"host-1", "owner-1", "root-1", "net-1", "build-1", 1000, 3}; }
BridgePosixNic nic() { return {"vm-1", "nic-1", "run-1", "02:00:00:00:00:01"}; }

// A null link leaves link_state out altogether, which is a different case from a link reported as
// "down".
Json::Value adapter(const std::string& id, const char* link, bool eligible, bool existing) {
  Json::Value value = object({{"adapter_id", id}, {"bridge_eligible", eligible}, {"existing_bridge", existing}});
  if (link != nullptr) value["link_state"] = link;
  return value;
}

Json::Value report(Json::Value adapters, const char* backend = "linux-tap") {
  return object({{"platform", "linux-x64"},
                 {"backend", backend},
                 {"adapters", adapters},
                 {"prerequisites", Json::Value(Json::arrayValue)}});
}

Json::Value good_report() { return report(array({adapter("adapter-br0", "up", true, true)})); }

// Shared by reference among the fakes. It must outlive them, since a port still writes "destroy"
// to it from its destructor.
struct Calls {
  std::vector<std::string> log;
};

// Logs each native step and then does what its public fields say. The receipt stays the same
// through attach, verify and close unless a test edits it, which is what lets a repeated release
// match.
class FakePort : public BridgePosixPort {
 public:
  FakePort(Calls& calls, Json::Value receipt) : calls_(calls), receipt_(std::move(receipt)) {}
  ~FakePort() override { calls_.log.push_back("destroy"); }
  Json::Value receipt() const override { return receipt_; }
  void attach() override {
    calls_.log.push_back("attach");
    if (fail_attach) throw Error("NETWORK_BINDING_INVALID", "Owned TAP device is no longer operational");
  }
  void verify() override {
    calls_.log.push_back("verify");
    if (fail_verify_unknown) throw Error("STATE_UNKNOWN", "unsure");
  }
  bool close() override {
    calls_.log.push_back("close");
    return close_result;
  }
  bool send(const unsigned char*, std::size_t length) override {
    calls_.log.push_back("send " + std::to_string(length));
    return true;
  }
  std::vector<unsigned char> receive() override {
    calls_.log.push_back("receive");
    return next;
  }
  bool fail_attach = false;
  bool fail_verify_unknown = false;
  bool close_result = true;
  std::vector<unsigned char> next;
  // Public so that a test can make the live receipt differ from the journaled one.
  Json::Value receipt_;

 private:
  Calls& calls_;
};

class FakeDriver : public BridgePosixDriver {
 public:
  explicit FakeDriver(Calls& calls) : calls_(calls) {}
  Json::Value inspect() override {
    calls_.log.push_back("inspect");
    return inspection;
  }
  // Logs only the first four characters of the ID, "brp-", because the rest is random and could
  // not be compared.
  std::unique_ptr<BridgePosixPort> create(const Json::Value&, const BridgePosixNic&, const std::string& id) override {
    calls_.log.push_back("create " + id.substr(0, 4));
    if (no_port) return nullptr;
    auto port = std::make_unique<FakePort>(calls_, object({{"resource_id", id}, {"state", "open"}}));
    // Runs before the port is handed over, so failures can be set for steps that happen inside the
    // same open.
    if (configure) configure(*port);
    last = port.get();
    return port;
  }
  Json::Value inspection = good_report();
  bool no_port = false;
  std::function<void(FakePort&)> configure;
  // Does not own the port. It may be used only while the port returned by the open is alive, and
  // it dangles after a rollback.
  FakePort* last = nullptr;

 private:
  Calls& calls_;
};

// Holds a single record in memory. A failing write is counted and logged but leaves the previous
// record in place, like a write that never reached the disk.
class FakeJournal : public BridgePosixJournal {
 public:
  explicit FakeJournal(Calls& calls) : calls_(calls) {}
  Json::Value read() override { return record; }
  void write(const Json::Value& value) override {
    ++writes;
    calls_.log.push_back("write " + text_of(value["state"]));
    // Matches one write number only, so the rollback write after a failed checkpoint succeeds.
    // Counting starts at 1, hence a fail_at of 0 never fails.
    if (writes == fail_at) throw Error("IO_ERROR", "disk full");
    record = value;
  }
  Json::Value record;
  int writes = 0;
  int fail_at = 0;

 private:
  Calls& calls_;
};

constexpr std::uint64_t kNow = 1'000'000;

// Pins the edges of the identity forms: 128 characters pass and 129 do not, a leading dot or dash
// is refused, and so are a space and a slash. A zero network revision is an error while caller UID
// 0 is accepted. MAC text must be lowercase, so "0A" fails.
TEST(BridgeRecords, OpaqueContextAndMac) {
  EXPECT_TRUE(bridge::opaque("a"));
  EXPECT_TRUE(bridge::opaque(std::string(128, 'a')));
  for (const std::string& bad : {std::string(129, 'a'), std::string(".a"), std::string("-a"), std::string(""),
                                std::string("a b"), std::string("a/b")}) {
    EXPECT_FALSE(bridge::opaque(bad)) << bad;
  }
  BridgePosixContext zero = context();
  zero.network_revision = 0;
  EXPECT_ERROR(bridge::context_json(zero), "INVALID_ARGUMENT", "Invalid authenticated bridge context");
  BridgePosixContext root = context();
  root.caller_uid = 0;
  const Json::Value value = bridge::context_json(root);
  EXPECT_EQ(value.size(), 7u);
  EXPECT_EQ(value["caller_uid"].asUInt64(), 0u);
  EXPECT_TRUE(bridge::mac_form("02:00:00:00:00:01"));
  EXPECT_FALSE(bridge::mac_form("02:00:00:00:00:0A"));
}

// Each case gives an adapter and the exact list of missing prerequisites, in order, with the link
// entry before the eligibility entry. The plan is produced in every case; only backend_executable
// depends on the list being empty.
TEST(BridgePlan, MissingPrerequisitesAndNotImplemented) {
  struct Case {
    Json::Value adapter;
    const char* backend;
    std::vector<std::string> missing;
    bool not_implemented;
  } cases[] = {
      {adapter("a", "up", true, true), "linux-tap", {}, false},
      {adapter("a", nullptr, true, true), "linux-tap", {"selected_adapter_link_not_up"}, false},
      {adapter("a", "down", false, true), "linux-tap",
       {"selected_adapter_link_not_up", "existing_unfiltered_linux_bridge_required"}, false},
      {adapter("a", "up", false, false), "linux-tap", {"existing_unfiltered_linux_bridge_required"}, true},
      // A bridge with VLAN filtering on, as the Linux driver reports it.
      {object({{"adapter_id", "a"}, {"link_state", "up"}, {"existing_bridge", true}, {"bridge_eligible", false},
               {"vlan_filtering", true}}),
       "linux-tap", {"existing_unfiltered_linux_bridge_required"}, false},
      {object({{"adapter_id", "a"}, {"link_state", "up"}}), "vmnet", {"interface_not_offered_by_vmnet"}, false},
  };
  for (const Case& c : cases) {
    const Json::Value plan = network_bridge_posix_prepare_plan(context(), "a", report(array({c.adapter}), c.backend), kNow);
    // Fixes the number of top-level plan members, so adding or dropping one has to be reflected
    // here.
    EXPECT_EQ(plan.size(), 20u);
    Json::Value missing(Json::arrayValue);
    for (const std::string& m : c.missing) missing.append(m);
    EXPECT_EQ(plan["missing_prerequisites"], missing) << encode(c.adapter);
    EXPECT_EQ(plan["backend_executable"].asBool(), c.missing.empty());
    EXPECT_EQ(plan["not_implemented"].size(), c.not_implemented ? 1u : 0u);
    EXPECT_EQ(plan["expires_at_epoch"].asUInt64() - plan["created_at_epoch"].asUInt64(), 600u);
    EXPECT_EQ(plan["observation_hash"].asString(), bridge::hash(plan["observation"]));
    // The prefix "brplan-" has 7 characters and the random part 32.
    EXPECT_EQ(plan["plan_id"].asString().size(), 7u + 32u);
  }
}

// Shows which check answers for which input: a duplicated or unknown adapter and a report that is
// no object fail while the adapter is selected, and a report without prerequisites fails in the
// planning itself.
TEST(BridgePlan, RefusedInput) {
  Json::Value twice = report(array({adapter("a", "up", true, true), adapter("a", "up", true, true)}));
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "a", twice, kNow), "INVALID_ARGUMENT",
               "Ambiguous native bridge adapter identity");
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "b", good_report(), kNow), "ADAPTER_NOT_FOUND",
               "The selected host adapter no longer exists");
  Json::Value no_prerequisites = good_report();
  no_prerequisites.removeMember("prerequisites");
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "adapter-br0", no_prerequisites, kNow), "INVALID_ARGUMENT",
               "Invalid native bridge prerequisites");
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "adapter-br0", Json::Value(), kNow), "INVALID_ARGUMENT",
               "Native bridge inspection is required");
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "a b", good_report(), kNow), "INVALID_ARGUMENT",
               "Invalid bridge plan input");
  // One above the highest accepted time, at which adding the 600 second lifetime would wrap. The
  // last line of this test takes the limit itself, whose expiry is exactly the largest 64-bit
  // value.
  EXPECT_ERROR(network_bridge_posix_prepare_plan(context(), "adapter-br0", good_report(), 18446744073709551016ull),
               "INVALID_ARGUMENT", "Invalid bridge plan input");
  EXPECT_NO_THROW(network_bridge_posix_prepare_plan(context(), "adapter-br0", good_report(), 18446744073709551015ull));
}

// The log is declared first because the driver and the journal are built with a reference to it,
// and members are initialised in declaration order. The plan comes from the same report that the
// driver returns, so the open finds its observation unchanged.
struct Fixture {
  Calls calls;
  FakeDriver driver{calls};
  FakeJournal journal{calls};
  Json::Value plan = network_bridge_posix_prepare_plan(context(), "adapter-br0", good_report(), kNow);
  // Uses the same request ID each time, so a second call on one fixture is a retry of the same
  // request.
  std::unique_ptr<BridgePosixPort> open(std::uint64_t now = kNow) {
    return network_bridge_posix_open(context(), nic(), plan, "req-1", driver, journal, now);
  }
};

// Follows one port through its whole life: open, frames, release, a repeated release and a refused
// second open.
TEST(BridgeOpen, CompletesThroughEveryCheckpointAndReleases) {
  Fixture f;
  std::unique_ptr<BridgePosixPort> port = f.open();
  EXPECT_EQ(f.journal.record["state"].asString(), "completed");
  EXPECT_EQ(f.journal.record["stages"],
            array({"before_native_create", "native_created", "native_attached", "native_verified"}));
  EXPECT_EQ(f.journal.record["resource_id"].asString().substr(0, 4), "brp-");
  // "applying" is written three times: before the create, after it and after the attach. The write
  // before "create" is the one that matters most, as it marks the request before a native port can
  // exist.
  EXPECT_EQ(f.calls.log, (std::vector<std::string>{"inspect", "write prepared", "write applying", "create brp-",
                                                    "write applying", "attach", "write applying", "verify",
                                                    "write completed"}));
  // The bound port holds the NIC's MAC and the frame bounds.
  std::vector<unsigned char> frame(60, 0);
  // Bytes 6 to 11 hold the source address, so these two make it 02:00:00:00:00:01, the fixture's
  // NIC.
  frame[6] = 0x02;
  frame[11] = 0x01;
  EXPECT_TRUE(port->send(frame.data(), frame.size()));
  // One byte over the upper bound with the right source address, so that only the length can be
  // the reason for the refusal.
  std::vector<unsigned char> big(2049, 0);
  big[6] = 0x02;
  big[11] = 0x01;
  EXPECT_FALSE(port->send(big.data(), big.size()));
  // The length is good again and the last address byte is wrong, which tests the MAC comparison
  // alone.
  frame[11] = 0x02;
  EXPECT_FALSE(port->send(frame.data(), frame.size()));
  EXPECT_FALSE(port->send(nullptr, 60));
  // 13 bytes is one short of the lower bound and comes back empty; 14 is the smallest frame let
  // through.
  f.driver.last->next = std::vector<unsigned char>(13, 1);
  EXPECT_TRUE(port->receive().empty());
  f.driver.last->next = std::vector<unsigned char>(14, 1);
  EXPECT_EQ(port->receive().size(), 14u);

  const Json::Value released = network_bridge_posix_release(*port, f.journal);
  EXPECT_TRUE(released["released"].asBool());
  EXPECT_EQ(released["state"].asString(), "completed");
  EXPECT_EQ(network_bridge_posix_recovery_observation(released)["state"].asString(), "released");
  // Cleared so that an empty log proves the repeated release neither wrote to the journal nor
  // closed the port again.
  f.calls.log.clear();
  EXPECT_EQ(network_bridge_posix_release(*port, f.journal), released);
  EXPECT_TRUE(f.calls.log.empty());
  // A second open of the same request: already applied.
  EXPECT_ERROR(f.open(), "ALREADY_APPLIED", "Use the original bridge port or query its receipt");
}

// The window includes its start and excludes its end: with an expiry of kNow + 600, kNow + 599
// opens and kNow + 600 does not. A span of 601 is refused although the time is within it, and so
// are an expiry before the creation time and an open before the plan was made.
TEST(BridgeOpen, PlanWindowAndContext) {
  struct Case {
    std::uint64_t created, expires, now;
    bool ok;
  } cases[] = {{kNow, kNow + 600, kNow, true},          {kNow, kNow + 601, kNow, false},
               {kNow, kNow + 600, kNow + 599, true},    {kNow, kNow + 600, kNow + 600, false},
               {kNow, kNow - 1, kNow - 1, false},       {kNow, kNow + 600, kNow - 1, false}};
  for (const Case& c : cases) {
    Fixture f;
    f.plan["created_at_epoch"] = Json::UInt64(c.created);
    f.plan["expires_at_epoch"] = Json::UInt64(c.expires);
    if (c.ok) {
      EXPECT_NO_THROW(f.open(c.now));
    } else {
      EXPECT_ERROR(f.open(c.now), "PLAN_STALE", "The bridge plan has expired");
    }
  }
  Fixture f;
  // The same number stored as a real fails the type check, so the message is about the plan not
  // matching and not about its expiry.
  f.plan["created_at_epoch"] = double(kNow);
  EXPECT_ERROR(f.open(), "PLAN_STALE", "The bridge plan does not match this authenticated context");
  Fixture other;
  BridgePosixContext changed = context();
  // The plan was made for another revision, so its stored context no longer encodes the same. The
  // journal must stay empty after the refusal.
  changed.network_revision = 4;
  EXPECT_ERROR(network_bridge_posix_open(changed, nic(), other.plan, "req-1", other.driver, other.journal, kNow),
               "PLAN_STALE", "The bridge plan does not match this authenticated context");
  EXPECT_TRUE(other.journal.record.isNull());
}

// Covers the NIC and request checks: a space in an ID, an uppercase MAC digit, a multicast MAC,
// the zero MAC and a request ID with a path in it.
TEST(BridgeOpen, RefusedNicsAndRequests) {
  struct Case {
    BridgePosixNic nic;
    std::string request;
    const char* message;
  } cases[] = {
      {{"vm 1", "nic-1", "run-1", "02:00:00:00:00:01"}, "req-1", "Invalid authenticated bridge NIC identity"},
      {{"vm-1", "nic-1", "run-1", "02:00:00:00:00:0A"}, "req-1", "Invalid authenticated bridge NIC identity"},
      {{"vm-1", "nic-1", "run-1", "01:00:5e:00:00:01"}, "req-1", "Bridge NIC MAC must be nonzero and unicast"},
      {{"vm-1", "nic-1", "run-1", "00:00:00:00:00:00"}, "req-1", "Bridge NIC MAC must be nonzero and unicast"},
      {nic(), "../x", "Invalid bridge request ID"},
  };
  for (const Case& c : cases) {
    Fixture f;
    EXPECT_ERROR(network_bridge_posix_open(context(), c.nic, f.plan, c.request, f.driver, f.journal, kNow),
                 "INVALID_ARGUMENT", c.message);
    // An empty log means the refusal came before the driver was asked for an inspection and before
    // anything was journaled.
    EXPECT_TRUE(f.calls.log.empty());
  }
}

TEST(BridgeOpen, ObservationAndPrerequisites) {
  Fixture changed;
  changed.driver.inspection = report(array({adapter("adapter-br0", "up", true, true)}));
  // One extra member on the selected adapter is enough, because the whole adapter entry is part of
  // the compared observation.
  changed.driver.inspection["adapters"][0]["link_kind"] = "bridge";
  EXPECT_ERROR(changed.open(), "PLAN_STALE", "The selected bridge observation changed");
  Fixture down;
  // Plan and driver agree that the link is down, so the comparison passes and the open reaches the
  // prerequisite check, which has to refuse it.
  down.plan = network_bridge_posix_prepare_plan(context(), "adapter-br0",
                                                report(array({adapter("adapter-br0", "down", true, true)})), kNow);
  down.driver.inspection = report(array({adapter("adapter-br0", "down", true, true)}));
  EXPECT_ERROR(down.open(), "NETWORK_HOST_PREREQUISITE_MISSING", "The selected bridge is not executable");
  EXPECT_TRUE(down.journal.record.isNull());
}

// Covers what a retry does for each journaled state. Failing the second write is the way to get a
// "prepared" record with a valid fingerprint.
TEST(BridgeOpen, JournalStatesOnRetry) {
  // A crash between checkpoints 1 and 2 resumes under the same resource id.
  Fixture f;
  // Write 1 stores "prepared" and write 2, "applying", fails, so the record keeps the first state
  // and its resource ID.
  f.journal.fail_at = 2;
  EXPECT_ERROR(f.open(), "IO_ERROR", "disk full");
  const std::string id = f.journal.record["resource_id"].asString();
  f.journal.fail_at = 0;
  // The returned port is dropped at once, which closes it but does not touch the journal, so the
  // record can still be compared below.
  f.open();
  EXPECT_EQ(f.journal.record["resource_id"].asString(), id);

  struct Case {
    const char* state;
    const char* code;
    const char* message;
  } cases[] = {
      {"applying", "STATE_UNKNOWN", "The original bridge transaction must be reconciled before continuing"},
      {"outcome_unknown", "STATE_UNKNOWN", "The original bridge transaction must be reconciled before continuing"},
      {"rejected", "REQUEST_REJECTED", "The original bridge transaction must be reconciled before continuing"},
      {"completed", "ALREADY_APPLIED", "Use the original bridge port or query its receipt"},
  };
  for (const Case& c : cases) {
    Fixture g;
    g.journal.fail_at = 2;
    EXPECT_ANY_THROW(g.open());
    g.journal.fail_at = 0;
    // Only the state is replaced. Request ID and fingerprint still match, so the retry gets past
    // the conflict check and the state alone decides the error.
    g.journal.record["state"] = c.state;
    EXPECT_ERROR(g.open(), c.code, c.message);
    // Another plan under the same request id conflicts, whatever the state.
    g.plan["plan_id"] = "brplan-other";
    EXPECT_ERROR(g.open(), "REQUEST_CONFLICT", "This host request ID already names different input");
  }
  Fixture bad;
  bad.journal.fail_at = 2;
  EXPECT_ANY_THROW(bad.open());
  bad.journal.fail_at = 0;
  // The fingerprint does not cover the resource ID, so this record passes the conflict check and
  // is stopped by the form check on the ID.
  bad.journal.record["resource_id"] = "../../etc";
  EXPECT_ERROR(bad.open(), "STATE_UNKNOWN", "The protected bridge journal has an invalid resource identity");
}

// Each case breaks one point of the open and lists the resulting state, whether the port counts as
// closed, and the error the caller sees. Only a failure with a known cause and a confirmed close
// ends as "rejected" and keeps its own error code.
TEST(BridgeOpen, Rollback) {
  struct Case {
    const char* name;
    bool no_port;
    bool fail_attach;
    bool verify_unknown;
    bool close_result;
    int fail_write;  // 0: none; 4: "native_attached"
    const char* state;
    bool owned_closed;
    const char* code;
    const char* message;
  } cases[] = {
      {"no port", true, false, false, true, 0, "outcome_unknown", false, "STATE_UNKNOWN",
       "Bridge transaction requires reconciliation"},
      {"attach fails, closes", false, true, false, true, 0, "rejected", true, "NETWORK_BINDING_INVALID",
       "Owned TAP device is no longer operational"},
      {"attach fails, close fails", false, true, false, false, 0, "outcome_unknown", false, "STATE_UNKNOWN",
       "Bridge transaction requires reconciliation"},
      {"verify unknown", false, false, true, true, 0, "outcome_unknown", true, "STATE_UNKNOWN",
       "Bridge transaction requires reconciliation"},
      {"journal fails", false, false, false, true, 4, "outcome_unknown", true, "STATE_UNKNOWN",
       "Bridge transaction requires reconciliation"},
      {"journal fails, close fails", false, false, false, false, 4, "outcome_unknown", false, "STATE_UNKNOWN",
       "Bridge transaction requires reconciliation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.driver.no_port = c.no_port;
    // Captures the case by reference, which holds because the driver calls it only during the open
    // below, within the same iteration.
    f.driver.configure = [&](FakePort& port) {
      port.fail_attach = c.fail_attach;
      port.fail_verify_unknown = c.verify_unknown;
      port.close_result = c.close_result;
    };
    f.journal.fail_at = c.fail_write;
    EXPECT_ERROR(f.open(), c.code, c.message);
    // Reads what the rollback write stored. That write goes through in these cases, as the fake
    // journal fails one write at most.
    EXPECT_EQ(f.journal.record["state"].asString(), c.state);
    EXPECT_EQ(f.journal.record["owned_resource_closed"].asBool(), c.owned_closed);
    const Json::Value& stages = f.journal.record["stages"];
    EXPECT_EQ(stages[stages.size() - 1].asString(), "rollback_attempted");
    EXPECT_TRUE(f.journal.record["error"].isObject());
    // Recovery does not tell "rejected" from "outcome_unknown"; it reports both as unknown.
    EXPECT_EQ(network_bridge_posix_recovery_observation(f.journal.record)["state"].asString(), "outcome_unknown");
  }
}

// Checks three ways a release can fail: a receipt that differs from the journaled one, a close
// that is not confirmed, and a result that cannot be written.
TEST(BridgeRelease, RefusesAChangedReceiptAndKeepsUnconfirmedReleases) {
  Fixture f;
  std::unique_ptr<BridgePosixPort> port = f.open();
  // Edits the native port beneath the bound one, which passes its receipt through. The refusal
  // comes before any write, so the record is still "completed" when the receipt is put back and
  // the release is tried again.
  f.driver.last->receipt_["state"] = "changed";
  EXPECT_ERROR(network_bridge_posix_release(*port, f.journal), "STATE_UNKNOWN",
               "Bridge release has no matching completed ownership receipt");
  f.driver.last->receipt_["state"] = "open";
  f.driver.last->close_result = false;
  EXPECT_ERROR(network_bridge_posix_release(*port, f.journal), "STATE_UNKNOWN", "Native port release was not confirmed");
  EXPECT_EQ(f.journal.record["state"].asString(), "outcome_unknown");
  EXPECT_FALSE(f.journal.record["released"].asBool());
  f.driver.last->close_result = true;

  port.reset();

  Fixture g;
  std::unique_ptr<BridgePosixPort> second = g.open();
  // A release writes twice, "applying" and then the result. After the 5 writes of the open this
  // makes write 7 fail, when the port has already been closed.
  g.journal.fail_at = g.journal.writes + 2;
  EXPECT_ERROR(network_bridge_posix_release(*second, g.journal), "STATE_UNKNOWN",
               "Native port release result could not be persisted");
  second.reset();
  EXPECT_ERROR(network_bridge_posix_recovery_observation(Json::Value(3)), "INVALID_ARGUMENT",
               "A protected bridge journal is required");
}

// Checks the predicates on allowed users, on plans that may change the host, on expired plans and
// on live grants, mostly by altering one input of an accepted case.
TEST(BridgePredicates, UsersPlansAndGrants) {
  const Json::Value users = object({{"schema_version", 1}, {"users", array({"1000", "0"})}});
  EXPECT_TRUE(posix_service_user_allowed(users, "1000"));
  EXPECT_TRUE(posix_service_user_allowed(users, "0"));
  // User IDs are matched as exact text: a leading zero or a trailing space makes a different user.
  for (const char* sid : {"1001", "01000", "", "1000 "}) EXPECT_FALSE(posix_service_user_allowed(users, sid)) << sid;
  EXPECT_FALSE(posix_service_user_allowed(object({{"schema_version", 2}, {"users", array({"1000"})}}), "1000"));
  EXPECT_FALSE(posix_service_user_allowed(object({{"schema_version", 1}, {"users", object({{"a", "1000"}})}}), "1000"));

  const Json::Value plan = object({{"action", "prepare"}, {"context", object({{"caller_sid", "1000"}})}});
  EXPECT_TRUE(posix_service_mutation_allowed(users, "1000", plan, "linux-tap"));
  // User "0" is on the list but the plan names "1000" as its caller, so being an allowed user is
  // not enough.
  EXPECT_FALSE(posix_service_mutation_allowed(users, "0", plan, "linux-tap"));
  EXPECT_FALSE(posix_service_mutation_allowed(users, "1000", plan, "windows-dedoz"));

  const std::string version(64, 'a');
  // Builds a plan with just the members these checks vary. The arguments are JSON values so that a
  // case can pass a real or a string for the protocol.
  const auto expiring = [&](Json::Value created, Json::Value expires, Json::Value protocol) {
    return object({{"authorization_protocol", protocol},
                   {"created_at_epoch", created},
                   {"expires_at_epoch", expires},
                   {"context", object({{"product_version", version}})}});
  };
  // The expiry second itself counts as expired: 700 passes and 699 does not.
  EXPECT_TRUE(posix_bridge_expired_unapplied(expiring(100, 700, 2), true, 700));
  EXPECT_FALSE(posix_bridge_expired_unapplied(expiring(100, 700, 2), true, 699));
  // The time is well past the expiry, but the window is 601 seconds, one more than a plan may
  // have.
  EXPECT_FALSE(posix_bridge_expired_unapplied(expiring(100, 701, 2), true, 800));
  // The protocol must be an integer: the real 2.0 is refused, as is the string "2" in the next
  // case.
  EXPECT_FALSE(posix_bridge_expired_unapplied(expiring(100, 700, 2.0), true, 800));
  EXPECT_FALSE(posix_bridge_expired_unapplied(expiring(100, 700, "2"), true, 800));
  EXPECT_FALSE(posix_bridge_expired_unapplied(expiring(100, 700, 2), false, 800));

  Json::Value grant = object({{"state", "authorized"}, {"binding_id", "b"}, {"binding_revision", 1},
                              {"context", object({{"x", 1}})}, {"root_path_hash", "r"}, {"backend", "linux-tap"},
                              {"adapter_id", "a"}, {"adapter_guid", "g"}});
  EXPECT_TRUE(posix_bridge_live_grant_matches(grant, grant));
  Json::Value revoked = grant;
  revoked["state"] = "revoked";
  EXPECT_FALSE(posix_bridge_live_grant_matches(revoked, grant));
  Json::Value bumped = grant;
  bumped["binding_revision"] = 2;
  EXPECT_FALSE(posix_bridge_live_grant_matches(bumped, grant));
  // A member missing from the second argument is a mismatch too, even though the first one is
  // complete.
  Json::Value partial = grant;
  partial.removeMember("adapter_guid");
  EXPECT_FALSE(posix_bridge_live_grant_matches(grant, partial));
}

}  // namespace
}  // namespace orvik
