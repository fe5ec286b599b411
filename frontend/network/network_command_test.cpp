// The network command on a private data root: dispatch refusals, the views,
// and card and forward changes through the request journal.
#include <gtest/gtest.h>

#include <filesystem>

#include "frontend/network/command_fixture.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using Options = std::map<std::string, std::string>;

// A new rule's body leaves out rule_id, nic_id and host_address because the command supplies them.
// The stored rule gets an id starting with "fwd-", the id of the owning card and the listener
// 127.0.0.1.
const char* const kForward = R"({"name": "web", "protocol": "tcp", "host_port": 18080, "guest_port": 80,
                                 "enabled": true})";

// The tests reach one machine both as "alpha" and by its id "vm1". It starts in schema 1 at
// config_revision 1, and the literal revisions in the tests count up from there, so inserting
// another successful change shifts every revision after it.
class NetworkCommand : public testing_support::NetworkCommandFixture {
 protected:
  NetworkCommand() : NetworkCommandFixture("vm1") {}

  // `forward add` of `text` to the machine under `request_id`.
  Json::Value add_forward(const std::string& text, const std::string& request_id) {
    // The body's file is named after the request id, so requests with different ids do not
    // overwrite each other's document.
    return run({"network", "forward", "add", "alpha"},
               {{"revision", revision()}, {"file", document(request_id + ".json", text)}}, request_id);
  }
};

// Where a line has two faults, its row fixes which one is reported. "frob" on the unknown machine
// "nobody" gives NOT_FOUND, while "frob" on "alpha" gives an unknown operation, so the machine is
// resolved before the operation name is judged.
TEST_F(NetworkCommand, DispatchRefusesMalformedLines) {
  struct Case {
    std::vector<std::string> words;
    Options options;
    const char* code;
    const char* message;
  };
  // The rows removing "fwd-x" step through the revision check: without --revision the line is
  // refused, 7 conflicts with the stored 1, and only with 1 is the rule looked up. A stale
  // revision is therefore reported ahead of a missing rule.
  const Case cases[] = {
      {{"network"}, {}, "INVALID_ARGUMENT", "Missing network command argument; use --help"},
      {{"network", "nic"}, {}, "INVALID_ARGUMENT", "Missing network command argument; use --help"},
      {{"network", "forward", "add"}, {}, "INVALID_ARGUMENT", "Missing network command argument; use --help"},
      {{"network", "show"}, {}, "INVALID_ARGUMENT", "Missing network command argument; use --help"},
      {{"network", "frob", "alpha"}, {}, "INVALID_ARGUMENT", "Unknown network operation"},
      {{"network", "frob", "nobody"}, {}, "NOT_FOUND", "Virtual machine not found"},
      {{"network", "nic", "frob", "alpha"}, {}, "INVALID_ARGUMENT", "Unknown NIC/forward operation"},
      {{"network", "list", "x"}, {}, "INVALID_ARGUMENT", "Unexpected network command arguments"},
      {{"network", "show", "alpha", "x"}, {}, "INVALID_ARGUMENT", "Unexpected network command arguments"},
      {{"network", "nic", "list", "alpha"}, {{"nic", "x"}}, "INVALID_ARGUMENT", "Unexpected option --nic"},
      {{"network", "nic", "add", "alpha"}, {{"nic", "x"}, {"revision", "1"}}, "INVALID_ARGUMENT",
       "Unexpected option --nic"},
      {{"network", "forward", "remove", "alpha"}, {{"file", "x"}, {"revision", "1"}}, "INVALID_ARGUMENT",
       "Unexpected option --file"},
      // --nic is required before any option is tested.
      {{"network", "nic", "remove", "alpha"}, {{"frob", "x"}}, "NIC_REQUIRED", "--nic is required"},
      {{"network", "nic", "update", "alpha"}, {{"revision", "1"}}, "NIC_REQUIRED", "--nic is required"},
      {{"network", "forward", "remove", "alpha"}, {{"rule", "fwd-x"}}, "INVALID_ARGUMENT", "Expected --revision"},
      {{"network", "forward", "remove", "alpha"}, {{"rule", "fwd-x"}, {"revision", "7"}}, "CONFIG_CONFLICT",
       "VM configuration revision changed"},
      {{"network", "forward", "remove", "alpha"}, {{"rule", "fwd-x"}, {"revision", "1"}}, "FORWARD_NOT_FOUND",
       "Forward rule does not belong to this NIC"},
      {{"network", "show", "alpha"}, {{"nic", "nic-other"}}, "NIC_NOT_FOUND",
       "Network interface does not belong to this VM"},
      {{"network", "inspect", "net-none"}, {}, "NETWORK_NOT_FOUND", "Named network was not found"},
      {{"network", "create", "x"}, {}, "INVALID_ARGUMENT", "Unexpected network command arguments"},
      {{"network", "delete", "net-x"}, {{"file", "f"}}, "INVALID_ARGUMENT", "Unexpected option --file"},
      {{"network", "delete", "net-x"}, {{"revision", "1"}}, "NETWORK_NOT_FOUND", "Named network was not found"},
      {{"network", "reconcile", "net-x"}, {}, "NETWORK_NOT_FOUND", "Named network was not found"},
  };
  const std::string before = testing_support::read_file(dir() / "config.json");
  for (const Case& c : cases) {
    const Error e = error_of([&] { run(c.words, c.options); });
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_STREQ(e.what(), c.message);
  }
  // The configuration is compared as bytes, so even a rewrite with equal values in another layout
  // would show. The missing leases.json proves that no refused line saved reservations either.
  EXPECT_EQ(testing_support::read_file(dir() / "config.json"), before);
  EXPECT_FALSE(fs::exists(store->root / "networks" / "leases.json"));
}

// A schema 1 machine has no stored card. The view shows one derived from the legacy keys, which is
// why identity_persisted is false although the card has an id.
TEST_F(NetworkCommand, ViewsOfAStoppedLegacyMachine) {
  const Json::Value view = run({"network", "show", "alpha"});
  EXPECT_EQ(view["vm_id"], "vm1");
  EXPECT_EQ(view["source_schema_version"], 1);
  EXPECT_EQ(view["identity_persisted"], false);
  ASSERT_EQ(view["interfaces"].size(), 1u);
  const Json::Value& card = view["interfaces"][0];
  EXPECT_EQ(card["effective"], decode(R"({"state": "inactive", "firewall_state": "unknown",
                                          "guest_service_verified": false})"));
  EXPECT_EQ(card["reserved_ipv4"], "10.0.2.15");
  EXPECT_FALSE(card.isMember("dns_name"));
  EXPECT_EQ(run({"network", "nic", "list", "alpha"}), view);
  // Filtering by the derived id must give the same view, because the machine has a single card. It
  // also shows that the id comes out the same on each call, as nothing has stored it.
  EXPECT_EQ(run({"network", "show", "alpha"}, {{"nic", card["id"].asString()}}), view);
  EXPECT_EQ(run({"network", "forward", "list", "alpha"}), Json::Value(Json::arrayValue));
  EXPECT_EQ(run({"network", "list"}), Json::Value(Json::arrayValue));
  EXPECT_EQ(stored()["schema_version"], 1) << "reading never migrates";
}

TEST_F(NetworkCommand, ForwardAddMigratesAndRepeatsFromTheJournal) {
  // The id is read before the change, while it is still derived, so that it can be compared with
  // the one the migration stores.
  const Json::Value legacy_id = run({"network", "show", "alpha"})["interfaces"][0]["id"];
  const Json::Value added = add_forward(kForward, "fwd-add");
  // The answer of a change is the configuration as written, compared here in encoded form against
  // the file.
  EXPECT_EQ(encode(added), encode(stored()));
  EXPECT_EQ(added["config_revision"].asUInt64(), 2u);
  EXPECT_EQ(added["schema_version"], 2);
  EXPECT_TRUE(added["pci_layout"].isObject());
  const Json::Value& card = added["network"]["interfaces"][0];
  EXPECT_EQ(card["id"], legacy_id) << "the migrated card keeps its identity";
  // The legacy configuration had no MAC, so migration assigns one. A first octet of 02 marks a
  // locally administered unicast address.
  EXPECT_EQ(card["mac"].asString().substr(0, 3), "02:");
  ASSERT_EQ(card["forwards"].size(), 1u);
  const Json::Value rule = card["forwards"][0];
  EXPECT_EQ(rule["rule_id"].asString().substr(0, 4), "fwd-");
  EXPECT_EQ(rule["host_address"], "127.0.0.1");
  EXPECT_EQ(rule["nic_id"], legacy_id);
  EXPECT_EQ(run({"network", "forward", "list", "alpha"}), array({rule}));

  // The same request answers its first outcome without acting again; other
  // arguments under its id are refused.
  EXPECT_EQ(encode(run({"network", "forward", "add", "alpha"},
                       {{"revision", "1"}, {"file", document("fwd-add.json", kForward)}}, "fwd-add")),
            encode(added));
  // The repetition above still passes revision 1 although the stored one is now 2. Run afresh it
  // would end in CONFIG_CONFLICT; the journal answers before the revision is compared, and the
  // revision stays at 2.
  EXPECT_EQ(stored()["config_revision"], 2);
  // Only the revision differs from the first request, 2 instead of 1, and that is enough to make
  // it a different request under the same id.
  EXPECT_ORVIK_ERROR(run({"network", "forward", "add", "alpha"},
                         {{"revision", "2"}, {"file", document("fwd-add.json", kForward)}}, "fwd-add"),
                     "REQUEST_CONFLICT", "Request ID already has different arguments");
  const Json::Value record = read_json(store->root / "requests" / "fwd-add.json");
  EXPECT_EQ(record["state"], "completed");
  // One transaction covers two files, in line with network_commit_config, which writes config.json
  // together with the address reservations.
  EXPECT_EQ(record["writes"].size(), 2u);

  // Update replaces the rule whole; remove takes it away.
  Json::Value changed = rule;
  changed["host_port"] = 18081;
  // The body may leave out nic_id, and the update has to put the owning card's id back. The
  // rule_id stays in, since it is what names the rule to replace when no --rule option is given.
  changed.removeMember("nic_id");
  const Json::Value updated = run({"network", "forward", "update", "alpha"},
                                  {{"revision", "2"}, {"file", document("update.json", encode(changed))}});
  EXPECT_EQ(updated["network"]["interfaces"][0]["forwards"][0]["host_port"], 18081);
  EXPECT_EQ(updated["network"]["interfaces"][0]["forwards"][0]["nic_id"], legacy_id);
  const Json::Value removed = run({"network", "forward", "remove", "alpha"},
                                  {{"revision", "3"}, {"rule", rule["rule_id"].asString()}});
  EXPECT_EQ(removed["network"]["interfaces"][0]["forwards"], Json::Value(Json::arrayValue));
  // Add, update and remove each raise the revision by one, from 1 to 4. The repeated and the
  // conflicting request in between added nothing.
  EXPECT_EQ(stored()["config_revision"], 4);
}

TEST_F(NetworkCommand, ForwardDocumentsThatAreRefused) {
  struct Case {
    const char* document;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"rule_id": "fwd-mine", "name": "x", "protocol": "tcp", "host_port": 1, "guest_port": 1,
           "enabled": true})",
       "INVALID_ARGUMENT", "New rules must not supply a rule ID"},
      {R"({"nic_id": "nic-other", "name": "x", "protocol": "tcp", "host_port": 1, "guest_port": 1,
           "enabled": true})",
       "INVALID_ARGUMENT", "Forward NIC ID does not match"},
      {R"({"name": "x", "protocol": "sctp", "host_port": 1, "guest_port": 1, "enabled": true})", "INVALID_ARGUMENT",
       "Forward protocol must be tcp or udp"},
      {R"({"name": "x", "protocol": "tcp", "host_port": 0, "guest_port": 1, "enabled": true})", "INVALID_ARGUMENT",
       "host_port must be 1..65535"},
  };
  // The counter gives each body its own request id, "bad-1" to "bad-4", so no case can be answered
  // from another's record. It is raised inside the call, and the path checked afterwards uses the
  // same value.
  int n = 0;
  for (const Case& c : cases) {
    const Error e = error_of([&] { add_forward(c.document, "bad-" + std::to_string(++n)); });
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_STREQ(e.what(), c.message);
    // A refused body leaves no request record: the id may be used again.
    EXPECT_FALSE(fs::exists(store->root / "requests" / ("bad-" + std::to_string(n) + ".json")));
  }
  // Adding a forward migrates the machine, but a refused body must not leave the migrated form
  // behind.
  EXPECT_EQ(stored()["schema_version"], 1);
}

TEST_F(NetworkCommand, CardsAreAddedUpdatedAndRemoved) {
  // The partial card names just mode and model. The rest is filled in: an id, a slot that differs
  // from the legacy card's, and a /24 not yet used by the machine. The legacy card is migrated
  // first, so it is entry 0 and the new one entry 1.
  const Json::Value added = run({"network", "nic", "add", "alpha"},
                                {{"revision", "1"}, {"file", document("nic.json", R"({"mode": "nat", "model": "rtl8139"})")}});
  ASSERT_EQ(added["network"]["interfaces"].size(), 2u);
  Json::Value card = added["network"]["interfaces"][1];
  EXPECT_EQ(card["id"].asString().substr(0, 4), "nic-");
  EXPECT_EQ(card["nat_cidr"], "10.0.3.0/24") << "the legacy card keeps 10.0.2.0/24";
  EXPECT_EQ(card["link_state"], "disconnected");
  EXPECT_EQ(card["enabled"], true);
  EXPECT_NE(card["slot"], added["network"]["interfaces"][0]["slot"]);
  EXPECT_ORVIK_ERROR(run({"network", "nic", "add", "alpha"},
                         {{"revision", "2"}, {"file", document("id.json", R"({"id": "nic-x", "mode": "nat",
                                                                               "model": "e1000"})")}}),
                     "INVALID_ARGUMENT", "New NIC IDs are assigned by orvik");
  const std::string id = card["id"].asString();
  // With two cards a forward needs --nic, as there is no single card to fall back on. The earlier
  // tests could omit it because their machine had one.
  EXPECT_ORVIK_ERROR(run({"network", "forward", "add", "alpha"},
                         {{"revision", "2"}, {"file", document("two.json", kForward)}}),
                     "NIC_REQUIRED", "Select a network interface with --nic");

  // An update takes the whole card record, so the returned card is edited and sent back. The
  // second attempt lacks the id and is refused even though --nic names the card.
  card["link_state"] = "connected";
  const Json::Value updated =
      run({"network", "nic", "update", "alpha"}, {{"revision", "2"}, {"nic", id}, {"file", document("up.json", encode(card))}});
  EXPECT_EQ(updated["network"]["interfaces"][1]["link_state"], "connected");
  card.removeMember("id");
  EXPECT_ORVIK_ERROR(run({"network", "nic", "update", "alpha"},
                         {{"revision", "3"}, {"nic", id}, {"file", document("noid.json", encode(card))}}),
                     "INVALID_ARGUMENT", "NIC ID cannot be replaced");
  const Json::Value removed = run({"network", "nic", "remove", "alpha"}, {{"revision", "3"}, {"nic", id}});
  EXPECT_EQ(removed["network"]["interfaces"].size(), 1u);
  EXPECT_EQ(stored()["config_revision"], 4);
}

TEST_F(NetworkCommand, ChangesWaitForTheLocksAndAStoppedMachine) {
  {
    // Even a read such as show takes the network lock, and it fails at once instead of waiting.
    // Each block ends by releasing its lock, so that the next refusal comes from the next lock
    // alone.
    auto held = network_transaction(*store, false);
    EXPECT_EQ(error_of([&] { run({"network", "show", "alpha"}); }).code, "OPERATION_BUSY");
  }
  {
    FileLock operation(dir() / "operation.lock", false);
    EXPECT_EQ(error_of([&] { add_forward(kForward, "busy"); }).code, "OPERATION_BUSY");
  }
  {
    // A held runtime lock is a running machine whose runtime does not answer.
    FileLock runtime(dir() / "runtime.lock", false);
    EXPECT_ORVIK_ERROR(add_forward(kForward, "running"), "REQUIRES_STOPPED",
                       "Stop the VM before changing its network configuration");
  }
  EXPECT_EQ(stored()["config_revision"], 1);
  testing_support::write_file(dir() / "deletion.json", "{}");
  // A deleted machine no longer resolves.
  EXPECT_EQ(error_of([&] { add_forward(kForward, "deleted"); }).code, "NOT_FOUND");
}

TEST_F(NetworkCommand, GuardedExecutionTakesOnlyFixedCardAndForwardChanges) {
  int checks = 0;
  // The guard accepts revision 1 only. It still passes at the commit of the first change, because
  // it is shown the configuration from before the change and not the planned one with revision 2.
  auto guard = [&](const Store&, const Json::Value& config) {
    ++checks;
    if (config["config_revision"] != Json::Value(1)) throw Error("GUARD", "refused");
  };
  // The lines fail for different reasons: a read operation, a fifth word, and a command that names
  // no machine. They are refused before the guard is called, hence zero checks.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"network", "nic", "list", "alpha"}, {"network", "forward", "add", "alpha", "x"}, {"network", "list"}}) {
    EXPECT_ORVIK_ERROR(network_command(*store, words, {}, "g", guard, Json::Value()), "INVALID_ARGUMENT",
                       "Guarded network execution requires a fixed VM NIC or forwarding operation");
  }
  EXPECT_EQ(checks, 0);
  // The body is passed as the document argument, so the file "x" is not read.
  const Json::Value changed = network_command(*store, {"network", "forward", "add", "alpha"}, {{"revision", "1"}, {"file", "x"}},
                                              "g1", guard, decode(kForward));
  EXPECT_EQ(changed["network"]["interfaces"][0]["forwards"].size(), 1u);
  EXPECT_EQ(checks, 3) << "at resolution, before the change and before the commit";
  // Revision 2 is now current and the request is otherwise valid, so the refusal can come only
  // from the guard, which wants revision 1.
  EXPECT_EQ(error_of([&] {
              network_command(*store, {"network", "forward", "add", "alpha"}, {{"revision", "2"}, {"file", "x"}}, "g2",
                              guard, decode(kForward));
            }).code,
            "GUARD");
}

// The request journal around a change: a refusal at the commit is the
// request's final answer, and a change stopped after it was prepared is
// finished by repeating it.
TEST_F(NetworkCommand, JournalKeepsRefusalsAndFinishesPreparedChanges) {
  const std::vector<std::string> words = {"network", "forward", "add", "alpha"};
  const Options options = {{"revision", "1"}, {"file", "rule.json"}};
  int calls = 0;
  auto refuse_at_commit = [&](const Store&, const Json::Value&) {
    // The third call is the check before the commit, when the request is already prepared. The
    // error carries details so that the test can see them return from the record.
    if (++calls == 3) throw Error("GUARD", "refused at commit", object({{"why", "test"}}));
  };
  EXPECT_ORVIK_ERROR(network_command(*store, words, options, "hooked", refuse_at_commit, decode(kForward)), "GUARD",
                     "refused at commit");
  EXPECT_EQ(read_json(store->root / "requests" / "hooked.json")["state"], "failed");
  // The counter goes on to 4 and 5 here, so the guard itself no longer throws. The GUARD error and
  // its details can come only from the failed record.
  const Error again = error_of([&] { network_command(*store, words, options, "hooked", refuse_at_commit, decode(kForward)); });
  EXPECT_EQ(again.code, "GUARD");
  EXPECT_EQ(again.details, object({{"why", "test"}}));
  EXPECT_EQ(calls, 5) << "the repetition is checked as a change, then answered from its record";
  EXPECT_EQ(stored()["config_revision"], 1);

  // The configuration changes under the prepared request: its commit finds
  // neither the state it planned from nor the one it planned, and stops.
  const std::string original = testing_support::read_file(dir() / "config.json");
  calls = 0;
  // Just the name changes and the revision stays 1, so comparing revisions alone would not notice
  // that the file has moved.
  Json::Value moved = stored();
  moved["name"] = "moved";
  auto move_at_commit = [&](const Store&, const Json::Value&) {
    if (++calls == 3) save_json(dir() / "config.json", moved);
  };
  EXPECT_EQ(error_of([&] { network_command(*store, words, options, "stopped", move_at_commit, decode(kForward)); }).code,
            "STATE_UNKNOWN");
  EXPECT_EQ(read_json(store->root / "requests" / "stopped.json")["state"], "prepared");
  // The unfinished request holds back every other change...
  EXPECT_EQ(error_of([&] {
              // The machine is named by its id because its stored name is "moved" at this point.
              run({"network", "forward", "add", "vm1"}, {{"revision", "1"}, {"file", document("o.json", kForward)}});
            }).code,
            "NETWORK_TRANSACTION_PENDING");
  // ...until its repetition, with the state it planned from back, finishes it.
  testing_support::write_file(dir() / "config.json", original);
  // The same words, options and body continue the prepared request, this time without a guard. The
  // one forward found below shows that the plan was applied once.
  const Json::Value finished = network_command(*store, words, options, "stopped", nullptr, decode(kForward));
  EXPECT_EQ(read_json(store->root / "requests" / "stopped.json")["state"], "completed");
  EXPECT_EQ(encode(finished), encode(stored()));
  EXPECT_EQ(stored()["network"]["interfaces"][0]["forwards"].size(), 1u);
}

TEST_F(NetworkCommand, CablesAndAttachmentOfAStoppedMachine) {
  // On a schema 1 machine the cable is part of the mode: disconnect turns "nat" into
  // "disconnected", and connect turns it back.
  const Json::Value disconnected = run({"network", "disconnect", "alpha"}, {{"revision", "1"}});
  EXPECT_EQ(disconnected["schema_version"], 1) << "a cable change keeps the single-card schema";
  EXPECT_EQ(disconnected["network"]["mode"], "disconnected");
  EXPECT_EQ(run({"network", "connect", "alpha"}, {{"revision", "2"}})["network"]["mode"], "nat");
  struct Case {
    Options options;
    const char* code;
    const char* message;
  };
  // The row without options and the one with "abc" fail alike: the network revision must be
  // present and numeric before the named network is looked up. With "1" the lookup is reached and
  // finds nothing.
  const Case cases[] = {
      {{{"mode", "nat"}, {"network", "net-x"}}, "INVALID_ARGUMENT",
       "Independent NAT does not reference a named network"},
      {{{"mode", "internal"}, {"nat-cidr", "10.9.0.0/24"}}, "INVALID_ARGUMENT",
       "--nat-cidr applies only to independent NAT"},
      {{}, "NETWORK_REVISION_REQUIRED", "Provide the current target --network-revision"},
      {{{"mode", "internal"}, {"network", "net-x"}, {"network-revision", "abc"}}, "NETWORK_REVISION_REQUIRED",
       "Provide the current target --network-revision"},
      {{{"mode", "internal"}, {"network", "net-x"}, {"network-revision", "1"}}, "NETWORK_NOT_FOUND",
       "Named network was not found"},
  };
  for (const Case& c : cases) {
    Options options = c.options;
    // Revision 3 is current after the disconnect and the connect, so each row fails for its own
    // fault. It is still valid for the successful attach below, because refusals do not raise it.
    options["revision"] = "3";
    const Error e = error_of([&] { run({"network", "attach", "alpha"}, options); });
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_STREQ(e.what(), c.message);
  }
  const Json::Value moved = run({"network", "attach", "alpha"}, {{"revision", "3"}, {"mode", "nat"}, {"nat-cidr", "10.9.0.0/24"}});
  EXPECT_EQ(moved["schema_version"], 2);
  EXPECT_EQ(moved["network"]["interfaces"][0]["nat_cidr"], "10.9.0.0/24");
  EXPECT_EQ(run({"network", "show", "alpha"}, {})["interfaces"][0]["reserved_ipv4"], "10.9.0.15");
}

}  // namespace
}  // namespace orvik
