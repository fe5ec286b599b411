// Configuration changes through the built executable where they meet the
// network services: the per-user network lock, configuration transactions and
// their recovery by request id, the settled-state guard, PCI positions and
// the confirmation of LAN forwards.
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::one_envelope;
using orvik_test::Outcome;
using orvik_test::Words;

class ChangeNetwork : public orvik_test::CommandSession {
 protected:
  fs::path user_folder() const { return home_ / "local" / "orvik"; }
  fs::path config_file(const Json::Value& config) const {
    return root() / "vms" / config["vm_id"].asString() / "config.json";
  }
  fs::path transaction(const std::string& request_id) const {
    return root() / "networks" / "config-transactions" / (orvik::digest(request_id) + ".json");
  }
  // Forgets the command journal's record of a request, as for a caller that
  // keeps none, so that a repetition reaches the executor itself.
  void forget_journal(const std::string& request_id) { fs::remove(root() / "requests" / (request_id + ".json")); }

  // The machine in the multi-card schema: one independent-NAT card on the
  // position that the single-card schema gave it, positions left to assign.
  static Json::Value migrated(Json::Value config) {
    config["schema_version"] = 2;
    config["pci_layout"] = Json::Value(Json::objectValue);
    config["network"] = orvik::decode(R"({"interfaces": [{
      "id": "nic-0123456789abcdef0123456789abcdef", "slot": 3, "enabled": true, "mode": "nat",
      "model": "rtl8139", "mac": "02:00:00:00:00:01", "link_state": "connected", "nat_cidr": "10.0.2.0/24",
      "forwards": []}]})");
    return config;
  }
};

TEST_F(ChangeNetwork, SchemaTwoChangeIsATransactionThatARepetitionAnswers) {
  const Json::Value alpha = create("alpha");
  const Json::Value applied =
      data({"config", "apply", "alpha", "--file", write_document("v2.json", migrated(alpha)), "--revision", "1",
            "--request-id", "move-1"});
  EXPECT_EQ(applied["config_revision"], Json::Value(2));
  EXPECT_EQ(applied["pci_layout"], orvik::decode(R"({"display": 2})"));
  EXPECT_EQ(orvik::read_json(config_file(alpha)), applied);
  EXPECT_EQ(orvik::read_json(root() / "networks" / "leases.json"), Json::Value(Json::arrayValue));
  const Json::Value record = orvik::read_json(transaction("move-1"));
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["request_id"], "move-1");
  EXPECT_EQ(record["after"], applied);

  // The same request id again, with an edit that would raise the revision
  // once more: the transaction's configuration answers, nothing is applied.
  forget_journal("move-1");
  Json::Value edited = applied;
  edited["memory_mib"] = 64;
  const Json::Value repeated = data({"config", "apply", "alpha", "--file", write_document("edit.json", edited),
                                     "--revision", "2", "--request-id", "move-1"});
  EXPECT_EQ(repeated, applied);
  EXPECT_EQ(orvik::read_json(config_file(alpha)), applied);
}

TEST_F(ChangeNetwork, InterruptedTransactionIsCompletedByItsRequestAndBlocksOthers) {
  const Json::Value alpha = create("alpha");
  Json::Value next = migrated(alpha);
  next["config_revision"] = 2;
  next["pci_layout"] = orvik::decode(R"({"display": 2})");
  // The process stopped right after recording the transaction: no target
  // was written yet.
  const Json::Value writes = orvik::array(
      {orvik::object({{"path", "networks/leases.json"}, {"before", Json::Value()}, {"after", Json::Value(Json::arrayValue)}}),
       orvik::object({{"path", "vms/" + alpha["vm_id"].asString() + "/config.json"},
                      {"before", alpha},
                      {"after", next}})});
  fs::create_directories(transaction("crash").parent_path());
  orvik::save_json(transaction("crash"), orvik::object({{"request_id", "crash"},
                                                        {"state", "prepared"},
                                                        {"writes", writes},
                                                        {"after", next}}));
  const Json::Value beta = create("beta");

  Json::Value changed = beta;
  changed["memory_mib"] = 64;
  const std::string file = write_document("beta.json", changed);
  Json::Value blocked = error({"config", "apply", "beta", "--file", file, "--revision", "1", "--request-id", "other"});
  EXPECT_EQ(blocked["code"], "NETWORK_TRANSACTION_PENDING");
  EXPECT_EQ(blocked["message"], "Recover the original network request before changing or starting this configuration");
  EXPECT_EQ(blocked["details"], orvik::object({{"request_id", "crash"}, {"state", "prepared"}}));
  EXPECT_EQ(orvik::read_json(config_file(beta)), beta);

  // Repeating the interrupted request finishes it; its own arguments do
  // not matter any more.
  const Json::Value recovered =
      data({"config", "apply", "alpha", "--file", file, "--revision", "1", "--request-id", "crash"});
  EXPECT_EQ(recovered, next);
  EXPECT_EQ(orvik::read_json(config_file(alpha)), next);
  EXPECT_EQ(orvik::read_json(root() / "networks" / "leases.json"), Json::Value(Json::arrayValue));
  EXPECT_EQ(orvik::read_json(transaction("crash"))["state"], "completed");

  EXPECT_EQ(data({"config", "apply", "beta", "--file", file, "--revision", "1", "--request-id", "other-2"})
                ["memory_mib"],
            Json::Value(64));
}

TEST_F(ChangeNetwork, ChangesOfOneUserExcludeEachOtherAtTheNetworkLock) {
  const Json::Value alpha = create("alpha");
  Json::Value changed = alpha;
  changed["memory_mib"] = 64;
  const std::string file = write_document("alpha.json", changed);
  {
    // A change of another machine, even in another data root, holds the
    // per-user network lock.
    orvik::FileLock running_change(user_folder() / "network-operations.lock", false);
    Json::Value busy = error({"config", "apply", "alpha", "--file", file, "--revision", "1"});
    EXPECT_EQ(busy["code"], "OPERATION_BUSY");
    EXPECT_EQ(orvik::read_json(config_file(alpha)), alpha);
  }
  EXPECT_EQ(data({"config", "apply", "alpha", "--file", file, "--revision", "1"})["config_revision"],
            Json::Value(2));
}

TEST_F(ChangeNetwork, PciRelocationAndSchemaDowngradeAreRefused) {
  const Json::Value alpha = create("alpha");
  const Json::Value v2 =
      data({"config", "apply", "alpha", "--file", write_document("v2.json", migrated(alpha)), "--revision", "1"});

  struct Case {
    const char* label;
    Json::Value document;
    const char* code;
    const char* message;
  };
  Json::Value moved = v2;
  moved["pci_layout"]["display"] = 5;
  Json::Value occupied = v2;
  occupied["pci_layout"]["display"] = 3;
  Json::Value unplaced = v2;
  unplaced.removeMember("pci_layout");
  const Case cases[] = {
      {"relocation", moved, "NIC_SLOT_CONFLICT", "Existing PCI hardware may not be silently relocated"},
      {"role on the card", occupied, "NIC_SLOT_CONFLICT",
       "Existing hardware position conflicts with the requested topology"},
      {"no layout", unplaced, "INVALID_ARGUMENT", "Existing v2 hardware must have a persistent PCI layout"},
      {"downgrade", alpha, "INVALID_ARGUMENT", "Schema v2 cannot be downgraded to a single-NIC schema"},
  };
  for (const Case& c : cases) {
    Json::Value refused =
        error({"config", "apply", "alpha", "--file", write_document("case.json", c.document), "--revision", "2"});
    EXPECT_EQ(refused["code"], c.code) << c.label;
    EXPECT_EQ(refused["message"], c.message) << c.label;
    EXPECT_EQ(orvik::read_json(config_file(alpha)), v2) << c.label;
  }
}

TEST_F(ChangeNetwork, StoreWideChecksGuardTheChange) {
  const Json::Value alpha = create("alpha");
  const Json::Value beta = create("beta");
  const Json::Value v2 =
      data({"config", "apply", "alpha", "--file", write_document("a.json", migrated(alpha)), "--revision", "1"});

  // The same MAC on a second machine.
  Json::Value twin = migrated(beta);
  twin["network"]["interfaces"][0]["id"] = "nic-fedcba9876543210fedcba9876543210";
  Json::Value refused = error({"config", "apply", "beta", "--file", write_document("b.json", twin), "--revision", "1"});
  EXPECT_EQ(refused["code"], "NETWORK_MAC_CONFLICT");
  EXPECT_EQ(refused["details"]["other_vm_id"], alpha["vm_id"]);

  // A new LAN forward needs --allow-lan.
  Json::Value lan = v2;
  Json::Value& card = lan["network"]["interfaces"][0];
  card["forwards"].append(orvik::object({{"rule_id", "fwd-web"},
                                         {"nic_id", card["id"]},
                                         {"name", "web"},
                                         {"protocol", "tcp"},
                                         {"host_address", "192.168.1.20"},
                                         {"host_adapter_id", "adapter-lan"},
                                         {"host_port", 8080},
                                         {"guest_port", 80},
                                         {"enabled", true}}));
  const std::string file = write_document("lan.json", lan);
  Json::Value unconfirmed = error({"config", "apply", "alpha", "--file", file, "--revision", "2"});
  EXPECT_EQ(unconfirmed["code"], "NETWORK_LAN_CONFIRMATION_REQUIRED");
  EXPECT_EQ(orvik::read_json(config_file(alpha)), v2);
  // Confirmed, it still needs the named host adapter to hold the address:
  // no adapter of this host is "adapter-lan", so nothing is saved.
  Json::Value absent = error({"config", "apply", "alpha", "--file", file, "--revision", "2", "--allow-lan"});
  EXPECT_EQ(absent["code"], "NETWORK_ADAPTER_UNAVAILABLE");
  EXPECT_EQ(absent["message"], "LAN IPv4 address is not assigned to the selected host adapter");
  EXPECT_EQ(orvik::read_json(config_file(alpha)), v2);
}

}  // namespace

// A change that stopped after recording its network transaction leaves its
// journal record "pending". Repeating the request finishes the transaction
// and settles the record, so the data root does not stay blocked.
TEST_F(ChangeNetwork, RepeatSettlesAJournaledChangeInterruptedAfterItsTransaction) {
  const Json::Value alpha = create("alpha");
  const std::string file = write_document("v2.json", migrated(alpha));
  const Words line = {"config", "apply", "alpha", "--file", file, "--revision", "1", "--request-id", "cut"};
  const Json::Value applied = data(line);

  // Wind the disk back to the moment after the transaction was recorded:
  // nothing written yet, the journal still pending.
  orvik::save_json(config_file(alpha), alpha);
  fs::remove(root() / "networks" / "leases.json");
  Json::Value record = orvik::read_json(transaction("cut"));
  record["state"] = "prepared";
  orvik::save_json(transaction("cut"), record);
  const fs::path journal = root() / "requests" / "cut.json";
  Json::Value pending = orvik::read_json(journal);
  pending["state"] = "pending";
  pending.removeMember("result");
  pending.removeMember("finished_at");
  orvik::save_json(journal, pending);

  Json::Value other = orvik::read_json(config_file(create("beta")));
  other["memory_mib"] = 64;
  const std::string beta_file = write_document("beta.json", other);
  EXPECT_EQ(error({"config", "apply", "beta", "--file", beta_file, "--revision", "1", "--request-id", "b-1"})["code"],
            "NETWORK_TRANSACTION_PENDING");

  const Json::Value settled = command(line);
  ASSERT_TRUE(settled["ok"].asBool()) << last_output_;
  EXPECT_EQ(settled["operation_state"], "completed");
  EXPECT_EQ(settled["data"], applied);
  EXPECT_EQ(orvik::read_json(config_file(alpha)), applied);
  EXPECT_EQ(orvik::read_json(transaction("cut"))["state"], "completed");
  EXPECT_EQ(orvik::read_json(journal)["state"], "completed");
  // Asked again, the settled record answers byte for byte.
  EXPECT_EQ(command(line), settled);

  EXPECT_TRUE(command({"config", "apply", "beta", "--file", beta_file, "--revision", "1", "--request-id", "b-2"})["ok"]
                  .asBool())
      << last_output_;
}
