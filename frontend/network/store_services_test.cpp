// The data-root services of the network configuration: the per-user lock,
// the settled-state guard, PCI layout preparation, address reservations,
// configuration transactions and the store-wide checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "frontend/network/checks.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;

// A schema 2 Q35 machine with one independent-NAT card and a loopback forward.
Json::Value machine(const std::string& vm_id, const std::string& mac, int port) {
  // The card sits on position 3 and the layout holds 1, 2, 4 and 5, so 6 is the lowest free
  // position. The layout tests below count on these numbers.
  Json::Value c = decode(R"({
    "schema_version": 2, "config_revision": 1, "guest_arch": "x86_64",
    "machine": "pc-q35-11.1", "input": "usb-tablet", "audio": "hda",
    "devices": [{"id": "disk0", "kind": "disk", "bus": "virtio", "slot": 0}], "media": {},
    "pci_layout": {"display": 1, "usb": 2, "audio": 4, "storage:disk0": 5},
    "network": {"interfaces": [{
      "id": "nic-lan", "slot": 3, "enabled": true, "mode": "nat", "model": "virtio-net-pci",
      "mac": "", "link_state": "connected", "nat_cidr": "10.0.2.0/24",
      "forwards": [{"rule_id": "fwd-ssh", "nic_id": "nic-lan", "name": "ssh", "protocol": "tcp",
                    "host_address": "127.0.0.1", "host_port": 2222, "guest_port": 22, "enabled": true}]}]}
  })");
  c["vm_id"] = vm_id;
  c["name"] = vm_id;
  c["network"]["interfaces"][0]["mac"] = mac;
  // The port is a parameter so that two machines can share the host address and protocol without
  // conflicting, or collide on purpose.
  c["network"]["interfaces"][0]["forwards"][0]["host_port"] = port;
  return c;
}

// Returns a reference into the given configuration, so edits through it change the caller's value,
// and it must not outlive that value.
Json::Value& first_card(Json::Value& config) { return config["network"]["interfaces"][0]; }

// A shared NAT card on `network_id` in place of the independent-NAT card.
Json::Value shared(Json::Value config, const std::string& network_id) {
  Json::Value& card = first_card(config);
  card["mode"] = "shared-nat";
  // The configuration was passed by value, so the caller's machine keeps its subnet and forwards.
  // A test that needs a forward on a shared card puts one back itself.
  card.removeMember("nat_cidr");
  card["network_id"] = network_id;
  card["forwards"] = Json::Value(Json::arrayValue);
  return config;
}

Json::Value definition(const std::string& network_id, const std::string& start, const std::string& end) {
  return object({{"network_id", network_id},
                 {"name", network_id},
                 {"type", "shared-nat"},
                 {"revision", 1},
                 {"schema_version", 1},
                 {"ipv4", object({{"cidr", "192.168.50.0/24"},
                                  {"gateway", "192.168.50.1"},
                                  {"dhcp_start", start},
                                  {"dhcp_end", end},
                                  {"dns", "192.168.50.2"}})}});
}

// Gives each test a store of its own and helpers that write machine, network and request files
// directly. These bypass the checks of the code under test, so a test can set up conflicts,
// interrupted requests and damaged states that normal saving would refuse.
class NetworkStore : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store = std::make_unique<Store>(default_root(), true);
  }
  void TearDown() override {
    // The store goes before the base fixture takes down the home it was opened in.
    store.reset();
    PrivateHome::TearDown();
  }

  fs::path root() const { return store->root; }
  void save_machine(const Json::Value& config) {
    const fs::path dir = root() / "vms" / config["vm_id"].asString();
    fs::create_directories(dir);
    save_json(dir / "config.json", config);
  }
  Json::Value stored(const std::string& vm_id) { return read_json(root() / "vms" / vm_id / "config.json"); }
  void save_networks(const Json::Value& networks) {
    fs::create_directories(root() / "networks");
    save_json(root() / "networks" / "registry.json", object({{"schema_version", 1}, {"networks", networks}}));
  }
  void save_record(const std::string& dir, const std::string& name, const Json::Value& record) {
    fs::create_directories(root() / dir);
    save_json(root() / dir / name, record);
  }
  // The smallest unfinished record. Recovery tests add the `after` value, which recovery returns.
  static Json::Value prepared(const std::string& request_id, const Json::Value& writes) {
    return object({{"request_id", request_id}, {"state", "prepared"}, {"writes", writes}});
  }

  std::unique_ptr<Store> store;
};

// ---- Lock ----

TEST_F(NetworkStore, OneLockPerUserWhateverTheDataRoot) {
  // A second store with a root of its own: if the lock belonged to the data root, both
  // transactions could run at once.
  Store other(base / "elsewhere", true);
  auto held = network_transaction(*store, false);
  EXPECT_TRUE(fs::exists(user_folder() / "network-operations.lock"));
  Error busy = error_of([&] { network_transaction(other, false); });
  EXPECT_EQ(busy.code, "OPERATION_BUSY");
  // Giving up the returned handle is what frees the lock; the next attempt through the other store
  // then succeeds.
  held.reset();
  EXPECT_NE(network_transaction(other, false), nullptr);
}

// ---- Settled-state guard ----

TEST_F(NetworkStore, GuardPassesWithoutRecordsAndIgnoresSettledOnes) {
  // Nothing has been recorded yet, so this also covers a root without any record directories.
  network_require_settled(*store, Json::Value(), "req");
  save_record("requests", "a.json", object({{"request_id", "a"}, {"state", "completed"}, {"writes", array({})}}));
  save_record("requests", "b.json", object({{"request_id", "b"}, {"state", "failed"}, {"writes", array({})}}));
  // A host request has an operation and no list of writes; its state alone settles it.
  save_record("requests", "c.json",
              object({{"request_id", "c"}, {"operation", "network.host.prepare"}, {"state", "completed"}}));
  // The content is that of an unfinished request, so only the file name keeps it from blocking.
  save_record("requests", "d.lock", object({{"request_id", "d"}, {"state", "prepared"}, {"writes", array({})}}));
  // An unfinished record does not block the request it belongs to; otherwise a request could not
  // get past its own record.
  save_record("networks/config-transactions", "mine.json", prepared("req", array({})));
  network_require_settled(*store, Json::Value(), "req");
  network_require_settled(*store, machine("vm1", "02:00:00:00:00:01", 2222), "req");
}

TEST_F(NetworkStore, GuardWithoutConfigurationRefusesAnyUnfinishedRecordOfAnotherRequest) {
  // The record plans no writes at all. Without a configuration there is nothing to match it
  // against, so its state and foreign request id are enough to block.
  save_record("networks/config-transactions", "x.json", prepared("other", array({})));
  Error error = error_of([&] { network_require_settled(*store, Json::Value(), "req"); });
  EXPECT_EQ(error.code, "NETWORK_TRANSACTION_PENDING");
  EXPECT_STREQ(error.what(), "Recover the original network request before changing or starting this configuration");
  EXPECT_EQ(error.details, object({{"request_id", "other"}, {"state", "prepared"}}));
  // The runtime passes an empty request id: it is blocked too.
  EXPECT_EQ(error_of([&] { network_require_settled(*store, Json::Value(), ""); }).code,
            "NETWORK_TRANSACTION_PENDING");
}

TEST_F(NetworkStore, GuardRefusesUnresolvedHostRequests) {
  // An unknown outcome is not a settled one: the host may or may not have been changed, so the
  // request must be recovered first.
  save_record("requests", "h.json",
              object({{"request_id", "host"}, {"operation", "network.host.remove"}, {"state", "outcome_unknown"},
                      {"network_id", "net-b"}}));
  Error error = error_of([&] { network_require_settled(*store, Json::Value(), "req"); });
  EXPECT_STREQ(error.what(), "Recover the original bridge host request before changing or starting this network");
  EXPECT_EQ(error.details, object({{"request_id", "host"}, {"state", "outcome_unknown"}}));
  // A machine that does not use the network is not concerned.
  network_require_settled(*store, machine("vm1", "02:00:00:00:00:01", 2222), "req");
  // The machine has the same id, MAC and port as the one that just passed. Only its network
  // differs, so the network alone decides.
  Json::Value user = shared(machine("vm1", "02:00:00:00:00:01", 2222), "net-b");
  EXPECT_EQ(error_of([&] { network_require_settled(*store, user, "req"); }).code, "NETWORK_TRANSACTION_PENDING");
}

TEST_F(NetworkStore, GuardWithConfigurationRefusesOnlyRecordsThatTouchTheMachine) {
  // The machine under test is vm1 with card nic-lan on net-a; each case below differs in whether
  // its planned write reaches one of these.
  const Json::Value config = shared(machine("vm1", "02:00:00:00:00:01", 2222), "net-a");
  const Json::Value own = object({{"vm_id", "vm1"}, {"nic_id", "nic-lan"}});
  // The same card id on another machine, so a match on nic_id alone would show up as a false
  // block.
  const Json::Value others = object({{"vm_id", "vm2"}, {"nic_id", "nic-lan"}});
  const Json::Value registry_before = object({{"networks", array({object({{"network_id", "net-a"}})})}});
  // One planned write, and whether it must block vm1. The label names the failing case in the test
  // output.
  struct Case {
    const char* label;
    Json::Value entry;
    bool blocks;
  };
  // The comparison is between `before` and `after`, not mere presence. Adding net-z leaves net-a
  // equal on both sides and passes, while an empty list after net-a removes the machine's network
  // and blocks. In the leases, vm2's record stands on both sides and only the added vm1 record
  // matters.
  const std::vector<Case> cases = {
      {"leases of another machine",
       object({{"path", "networks/leases.json"}, {"before", array({})}, {"after", array({others})}}), false},
      {"leases of this machine",
       object({{"path", "networks/leases.json"}, {"before", array({others})}, {"after", array({others, own})}}),
       true},
      {"registry change of an unused network",
       object({{"path", "networks/registry.json"},
               {"before", registry_before},
               {"after", object({{"networks", array({object({{"network_id", "net-a"}}),
                                                     object({{"network_id", "net-z"}})})}})}}),
       false},
      {"registry change of the machine's network",
       object({{"path", "networks/registry.json"},
               {"before", registry_before},
               {"after", object({{"networks", array({})}})}}),
       true},
      {"config.json of this machine",
       object({{"path", "vms/vm1/config.json"}, {"before", Json::Value()}, {"after", config}}), true},
      {"config.json of another machine",
       object({{"path", "vms/vm2/config.json"}, {"before", Json::Value()}, {"after", machine("vm2", "", 1)}}),
       false},
      {"forward authorization of this machine",
       object({{"path", "/x/vm1.json"}, {"scope", "forward_binding"}, {"vm_id", "vm1"}}), true},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same file, so exactly one record is on disk and a case cannot be
    // blocked by the one before it.
    save_record("networks/config-transactions", "t.json", prepared("other", array({c.entry})));
    if (c.blocks) {
      EXPECT_EQ(error_of([&] { network_require_settled(*store, config, "req"); }).code,
                "NETWORK_TRANSACTION_PENDING")
          << c.label;
    } else {
      EXPECT_NO_THROW(network_require_settled(*store, config, "req")) << c.label;
    }
  }
}

TEST_F(NetworkStore, DamagedRecordBlocksTheGuard) {
  // A record cut off in the middle could belong to an unfinished request. The guard fails with the
  // reader's error instead of passing over the file.
  testing_support::write_file(root() / "requests" / "broken.json", "{");
  EXPECT_EQ(error_of([&] { network_require_settled(*store, Json::Value(), "req"); }).code, "INVALID_ARGUMENT");
}

// ---- PCI layout ----

TEST_F(NetworkStore, PreparedLayoutKeepsPositionsAndFillsTheLowestFreeOnes) {
  Json::Value config = machine("vm1", "02:00:00:00:00:01", 2222);
  // With the card on 1 and an empty layout, the roles get 2, 3, 4 and 5. An empty layout is
  // allowed here; a missing one is refused in the next test.
  first_card(config)["slot"] = 1;
  config["pci_layout"] = Json::Value(Json::objectValue);
  EXPECT_EQ(network_prepare_pci_layout(config)["pci_layout"],
            decode(R"({"display": 2, "usb": 3, "audio": 4, "storage:disk0": 5})"));

  // A new virtio disk joins at the lowest free position; the others stay.
  Json::Value grown = machine("vm1", "02:00:00:00:00:01", 2222);
  // Positions 1 to 5 are in use, counting the card on 3, so disk1 gets 6.
  grown["devices"].append(decode(R"({"id": "disk1", "kind": "disk", "bus": "virtio", "slot": 1})"));
  // No device stands behind this role, so it has to vanish from the prepared layout.
  grown["pci_layout"]["gone"] = 9;
  EXPECT_EQ(network_prepare_pci_layout(grown)["pci_layout"],
            decode(R"({"display": 1, "usb": 2, "audio": 4, "storage:disk0": 5, "storage:disk1": 6})"));

  // A machine of the older schema comes back unchanged.
  Json::Value legacy = testing_support::machine_from("dos");
  EXPECT_EQ(network_prepare_pci_layout(legacy), legacy);
}

TEST_F(NetworkStore, PreparedLayoutRefusals) {
  // Each edit puts a single defect into an otherwise valid machine, so the expected code and
  // message can only come from that defect.
  struct Case {
    const char* label;
    std::function<void(Json::Value&)> edit;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no layout", [](Json::Value& c) { c.removeMember("pci_layout"); }, "INVALID_ARGUMENT",
       "Existing v2 hardware must have a persistent PCI layout"},
      {"card on the chipset", [](Json::Value& c) { first_card(c)["slot"] = 31; }, "NIC_SLOT_CONFLICT",
       "NIC position is occupied"},
      {"card slot not a number", [](Json::Value& c) { first_card(c)["slot"] = "3"; }, "NIC_SLOT_CONFLICT",
       "NIC position is occupied"},
      {"role on the card's position", [](Json::Value& c) { c["pci_layout"]["audio"] = 3; }, "NIC_SLOT_CONFLICT",
       "Existing hardware position conflicts with the requested topology"},
      {"role beyond the bus", [](Json::Value& c) { c["pci_layout"]["audio"] = 32; }, "NIC_SLOT_CONFLICT",
       "Existing hardware position conflicts with the requested topology"},
  };
  for (const Case& c : cases) {
    Json::Value config = machine("vm1", "02:00:00:00:00:01", 2222);
    c.edit(config);
    // The copy shows that a refusal leaves the caller's configuration as it was, with no
    // half-filled layout.
    const Json::Value before = config;
    Error error = error_of([&] { network_prepare_pci_layout(config); });
    EXPECT_EQ(error.code, c.code) << c.label;
    EXPECT_STREQ(error.what(), c.message) << c.label;
    EXPECT_EQ(config, before) << c.label;
  }
}

TEST_F(NetworkStore, TransitionRefusesRelocationAndDowngrade) {
  const Json::Value stored = machine("vm1", "02:00:00:00:00:01", 2222);
  Json::Value moved = stored;
  // Position 6 is free, so the refusal is about the move itself and not about a conflict.
  moved["pci_layout"]["audio"] = 6;
  Error relocated = error_of([&] { network_validate_pci_transition(stored, moved); });
  EXPECT_EQ(relocated.code, "NIC_SLOT_CONFLICT");
  EXPECT_STREQ(relocated.what(), "Existing PCI hardware may not be silently relocated");
  EXPECT_EQ(relocated.details, object({{"role", "audio"}, {"old_slot", 4}, {"slot", 6}}));

  // Removing a disk and adding another on its position is no relocation.
  Json::Value swapped = stored;
  // Roles are compared by name. storage:disk0 is gone and storage:disk9 is new, so the shared
  // position 5 counts as no move.
  swapped["devices"][0]["id"] = "disk9";
  swapped["pci_layout"] = decode(R"({"display": 1, "usb": 2, "audio": 4, "storage:disk9": 5})");
  network_validate_pci_transition(stored, swapped);

  Json::Value legacy = testing_support::machine_from("dos");
  Error downgrade = error_of([&] { network_validate_pci_transition(stored, legacy); });
  EXPECT_EQ(downgrade.code, "INVALID_ARGUMENT");
  EXPECT_STREQ(downgrade.what(), "Schema v2 cannot be downgraded to a single-NIC schema");
  // Staying on the older schema is no downgrade, and such a machine has no layout to compare.
  network_validate_pci_transition(legacy, legacy);
}

// ---- Reservations ----

TEST_F(NetworkStore, ReservationsKeepAddressesAndHandOutTheLowestFree) {
  save_networks(array({definition("net-a", "192.168.50.10", "192.168.50.240")}));
  save_machine(shared(machine("vm1", "02:00:00:00:00:01", 1), "net-a"));
  save_machine(shared(machine("vm2", "02:00:00:00:00:02", 2), "net-a"));
  // vm2 held .57 before; vm1 is new.
  save_json(root() / "networks" / "leases.json",
            array({object({{"network_id", "net-a"}, {"vm_id", "vm2"}, {"nic_id", "nic-lan"},
                           {"mac", "02:00:00:00:00:02"}, {"ipv4", "192.168.50.57"}, {"dns_name", "x"}})}));
  const Json::Value result = network_reservations(*store, Json::Value(), Json::Value());
  ASSERT_EQ(result.size(), 2u);
  // vm2 comes first although vm1 was saved first: cards that keep an address are listed before
  // newly placed ones.
  EXPECT_EQ(result[0]["vm_id"], "vm2");
  EXPECT_EQ(result[0]["ipv4"], "192.168.50.57");
  EXPECT_EQ(result[1]["vm_id"], "vm1");
  // The lowest address of the pool; the gap up to .57 is not skipped.
  EXPECT_EQ(result[1]["ipv4"], "192.168.50.10");
  // The name is calculated anew from the ids; the `x` in the saved record is not carried over.
  EXPECT_EQ(result[1]["dns_name"], "nic-" + digest("vm1/nic-lan").substr(0, 24) + ".net-" +
                                       digest("net-a").substr(0, 24) + ".vm.internal");

  // A changed MAC drops the old reservation.
  Json::Value changed = shared(machine("vm2", "02:00:00:00:00:03", 2), "net-a");
  // With the new MAC both cards are new: vm1 takes .10 and vm2 takes .11, although .57 is free
  // again. The list now follows the order of the machines.
  EXPECT_EQ(network_reservations(*store, changed, Json::Value())[1]["ipv4"], "192.168.50.11");

  // The changed vm2 was only passed in and never saved, so the stored list equals the first
  // result.
  network_save_reservations(*store, Json::Value());
  EXPECT_EQ(read_json(root() / "networks" / "leases.json"), result);
}

TEST_F(NetworkStore, ReservationRefusals) {
  // One address for two cards: the first card takes .10 and the second finds nothing left.
  save_networks(array({definition("net-a", "192.168.50.10", "192.168.50.10")}));
  save_machine(shared(machine("vm1", "02:00:00:00:00:01", 1), "net-a"));
  save_machine(shared(machine("vm2", "02:00:00:00:00:02", 2), "net-a"));
  Error exhausted = error_of([&] { network_reservations(*store, Json::Value(), Json::Value()); });
  EXPECT_EQ(exhausted.code, "NETWORK_ADDRESS_EXHAUSTED");
  EXPECT_EQ(exhausted.details, object({{"network_id", "net-a"}}));

  // The pool is still too small, so the different code shows that the saved file is checked before
  // any address is given out.
  save_json(root() / "networks" / "leases.json", Json::Value(Json::objectValue));
  Error invalid = error_of([&] { network_reservations(*store, Json::Value(), Json::Value()); });
  EXPECT_EQ(invalid.code, "INVALID_STATE");
  EXPECT_STREQ(invalid.what(), "Invalid network address reservations");
}

// ---- Transactions ----

TEST_F(NetworkStore, CommitWritesReservationsThenConfigurationAndRecordsTheTransaction) {
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 2222);
  save_machine(current);
  Json::Value next = current;
  // Only the revision differs, which is enough to tell the two configurations apart on disk.
  next["config_revision"] = 2;
  network_commit_config(*store, current, next, "req-1", false);
  EXPECT_EQ(stored("vm1"), next);
  // No card uses a shared network, so the list is empty, but the file is written all the same.
  EXPECT_EQ(read_json(root() / "networks" / "leases.json"), Json::Value(Json::arrayValue));
  const Json::Value record = read_json(net::transaction_record_path(*store, "req-1"));
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["after"], next);
  // The order matters: the reservations are in place before the configuration that relies on them.
  ASSERT_EQ(record["writes"].size(), 2u);
  EXPECT_EQ(record["writes"][0]["path"], "networks/leases.json");
  // Null stands for a file that did not exist when the plan was made.
  EXPECT_EQ(record["writes"][0]["before"], Json::Value());
  EXPECT_EQ(record["writes"][1]["path"], "vms/vm1/config.json");
  EXPECT_EQ(record["writes"][1]["before"], current);
  // The digest gives a file name of fixed form, whatever characters the request id contains.
  EXPECT_EQ(net::transaction_record_path(*store, "req-1").filename(), digest("req-1") + ".json");

  // The same request id again: refused, nothing written.
  Json::Value third = next;
  third["config_revision"] = 3;
  // `next` is what the disk holds now, so the current configuration is right and only the reused
  // request id is wrong.
  Error conflict = error_of([&] { network_commit_config(*store, next, third, "req-1", false); });
  EXPECT_EQ(conflict.code, "REQUEST_CONFLICT");
  EXPECT_STREQ(conflict.what(), "Configuration request already has a network transaction");
  EXPECT_EQ(stored("vm1"), next);

  // A completed transaction answers with what it wrote, without writing.
  EXPECT_EQ(network_recover_config_commit(*store, "req-1"), next);
  // An id without a record answers null instead of an error, so the caller can tell that there is
  // nothing to recover.
  EXPECT_EQ(network_recover_config_commit(*store, "req-unknown"), Json::Value());
}

TEST_F(NetworkStore, RecoveryCompletesAnInterruptedTransaction) {
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 2222);
  save_machine(current);
  Json::Value next = current;
  next["config_revision"] = 2;
  Json::Value writes(Json::arrayValue);
  // Plans are made while the targets still have their old content, because each entry records what
  // it found as `before`.
  net::write_plan(*store, writes, root() / "networks" / "leases.json", Json::Value(Json::arrayValue));
  net::write_plan(*store, writes, root() / "vms" / "vm1" / "config.json", next);
  // The first target was written before the process stopped.
  fs::create_directories(root() / "networks");
  // This leaves the first target at its `after` value and the second at its `before` value.
  // Recovery has to accept both and write what is left.
  save_json(root() / "networks" / "leases.json", Json::Value(Json::arrayValue));
  Json::Value record = prepared("req-2", writes);
  record["after"] = next;
  fs::create_directories(root() / "networks" / "config-transactions");
  save_json(net::transaction_record_path(*store, "req-2"), record);

  // The interrupted transaction touches vm1, so the guard holds the machine back until recovery
  // has completed the record.
  EXPECT_EQ(error_of([&] { network_require_settled(*store, current, ""); }).code, "NETWORK_TRANSACTION_PENDING");
  EXPECT_EQ(network_recover_config_commit(*store, "req-2"), next);
  EXPECT_EQ(stored("vm1"), next);
  EXPECT_EQ(read_json(net::transaction_record_path(*store, "req-2"))["state"], "completed");
  network_require_settled(*store, current, "");
}

TEST_F(NetworkStore, RecoveryWaitsForARunningMachineAndRefusesForeignRecords) {
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 2222);
  save_machine(current);
  Json::Value writes(Json::arrayValue);
  // The planned value equals the stored one. A wrongly completed recovery would not show in the
  // configuration, so the test reads the record's state.
  net::write_plan(*store, writes, root() / "vms" / "vm1" / "config.json", current);
  Json::Value record = prepared("req-3", writes);
  record["after"] = current;
  fs::create_directories(root() / "networks" / "config-transactions");
  save_json(net::transaction_record_path(*store, "req-3"), record);
  {
    // Holding this lock makes the machine count as running. The block ends before the next step,
    // so the later refusal cannot come from the lock.
    FileLock runtime(root() / "vms" / "vm1" / "runtime.lock", false);
    Error running = error_of([&] { network_recover_config_commit(*store, "req-3"); });
    EXPECT_EQ(running.code, "REQUIRES_STOPPED");
    // The record is still unfinished, so the same recovery can be tried again once the machine has
    // stopped.
    EXPECT_EQ(read_json(net::transaction_record_path(*store, "req-3"))["state"], "prepared");
  }
  // A record filed under another request id is not this request's.
  record["request_id"] = "someone-else";
  // The file name still belongs to req-3, so the record is found; the request id inside it is what
  // gives it away.
  save_json(net::transaction_record_path(*store, "req-3"), record);
  Error foreign = error_of([&] { network_recover_config_commit(*store, "req-3"); });
  EXPECT_EQ(foreign.code, "INVALID_STATE");
  EXPECT_STREQ(foreign.what(), "Invalid network configuration transaction");
}

TEST_F(NetworkStore, CommitStopsBeforeWritingWhenATargetChangedMeanwhile) {
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 2222);
  save_machine(current);
  Json::Value next = current;
  next["config_revision"] = 2;
  Json::Value writes(Json::arrayValue);
  net::write_plan(*store, writes, root() / "networks" / "leases.json", Json::Value(Json::arrayValue));
  net::write_plan(*store, writes, root() / "vms" / "vm1" / "config.json", next);
  // Revision 7 is neither the planned `before` (1) nor the `after` (2), so the commit cannot tell
  // whose change it would overwrite.
  Json::Value newer = current;
  newer["config_revision"] = 7;
  save_machine(newer);
  Error error = error_of([&] { net::commit_writes(*store, writes, "req-4"); });
  EXPECT_EQ(error.code, "STATE_UNKNOWN");
  EXPECT_EQ(error.details, object({{"request_id", "req-4"}, {"path", "vms/vm1/config.json"}}));
  // The reservations come first in the plan and their target was fine. That they are absent shows
  // that all targets are checked before the first write.
  EXPECT_FALSE(fs::exists(root() / "networks" / "leases.json"));

  // Running a list twice succeeds both times.
  save_machine(current);
  net::commit_writes(*store, writes, "req-4");
  // The second run finds each target already at its `after` value, which counts as done. Recovery
  // depends on this.
  net::commit_writes(*store, writes, "req-4");
  EXPECT_EQ(stored("vm1"), next);
}

TEST_F(NetworkStore, TransactionTargetsStayInsideTheDataRoot) {
  // One entry that must be refused and the message that tells which rule refused it.
  struct Case {
    Json::Value entry;
    const char* message;
  };
  // Both relative escapes are covered, one that starts with the parent folder and one that climbs
  // out from within vms. An empty scope is refused too: a plain target has no scope member at all.
  // In the last case the path names vm1 but vm_id says vm-1.
  const std::vector<Case> cases = {
      {object({{"path", "../outside.json"}, {"before", Json::Value()}, {"after", 1}}),
       "Invalid transaction traversal"},
      {object({{"path", "vms/../../outside.json"}, {"before", Json::Value()}, {"after", 1}}),
       "Invalid transaction traversal"},
      {object({{"path", "/tmp/outside.json"}, {"before", Json::Value()}, {"after", 1}}), "Invalid transaction path"},
      {object({{"path", ""}, {"before", Json::Value()}, {"after", 1}}), "Invalid transaction path"},
      {object({{"path", 7}, {"before", Json::Value()}, {"after", 1}}), "Invalid transaction path"},
      {object({{"path", "a.json"}, {"scope", ""}, {"before", Json::Value()}, {"after", 1}}),
       "Unknown transaction scope"},
      {object({{"path", "/x/vm1.json"}, {"scope", "forward_binding"}, {"vm_id", "vm-1"}, {"before", Json::Value()},
               {"after", 1}}),
       "Invalid forward binding transaction target"},
  };
  for (const Case& c : cases) {
    // A valid first entry is never written when a later one is refused.
    const Json::Value writes =
        array({object({{"path", "first.json"}, {"before", Json::Value()}, {"after", 1}}), c.entry});
    Error error = error_of([&] { net::commit_writes(*store, writes, "req"); });
    EXPECT_EQ(error.code, "INVALID_STATE") << encode(c.entry);
    EXPECT_STREQ(error.what(), c.message) << encode(c.entry);
    // Checked after each refusal: the valid entry stands first, so writing entry by entry would
    // have left this file behind.
    EXPECT_FALSE(fs::exists(root() / "first.json"));
  }
}

TEST_F(NetworkStore, ChangedNetworks) {
  const Json::Value a = object({{"network_id", "net-a"}, {"name", "a"}});
  // The same id with another name: the whole definition is compared, not just which ids are
  // present.
  Json::Value a2 = a;
  a2["name"] = "renamed";
  const Json::Value b = object({{"network_id", "net-b"}});
  EXPECT_TRUE(net::changed_networks(array({a, b}), array({a, b})).empty());
  // A null list counts as empty, so each network on the other side is reported as changed.
  EXPECT_EQ(net::changed_networks(Json::Value(), array({a})), std::set<std::string>{"net-a"});
  // Both kinds of change at once: net-a has new content and net-b is missing on the right.
  EXPECT_EQ(net::changed_networks(array({a, b}), array({a2})), (std::set<std::string>{"net-a", "net-b"}));
}

// ---- Store-wide validation ----

TEST_F(NetworkStore, SavingAMachineNeverConflictsWithItself) {
  const Json::Value config = machine("vm1", "02:00:00:00:00:01", 2222);
  // The stored copy has the same MAC and the same host port, so the check would fail if the
  // machine were compared with itself.
  save_machine(config);
  network_validate_store_config(*store, config, config, false);
}

TEST_F(NetworkStore, ConflictsWithOtherMachinesOfThisRoot) {
  // vm2 holds port 2222 and vm1 starts on 3333, so each proposal below can collide in one respect
  // only.
  save_machine(machine("vm2", "02:00:00:00:00:02", 2222));
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 3333);
  save_machine(current);

  // The port stays at 3333, so the MAC taken from vm2 is the only conflict.
  Error mac = error_of([&] {
    network_validate_store_config(*store, current, machine("vm1", "02:00:00:00:00:02", 3333), false);
  });
  EXPECT_EQ(mac.code, "NETWORK_MAC_CONFLICT");
  EXPECT_EQ(mac.details, object({{"nic_id", "nic-lan"}, {"other_vm_id", "vm2"}, {"other_nic_id", "nic-lan"},
                                 {"root_id", store->record["root_id"]}}));

  // Now the MAC is vm1's own and only the host endpoint is the one vm2 uses.
  Error port = error_of([&] {
    network_validate_store_config(*store, current, machine("vm1", "02:00:00:00:00:01", 2222), false);
  });
  EXPECT_EQ(port.code, "NETWORK_PORT_CONFLICT");
  EXPECT_EQ(port.details, object({{"rule_id", "fwd-ssh"}, {"other_rule_id", "fwd-ssh"}, {"other_vm_id", "vm2"}}));

  // A disabled rule never conflicts.
  Json::Value disabled = machine("vm1", "02:00:00:00:00:01", 2222);
  // The same endpoint that was just refused; switching the rule off is the only difference.
  first_card(disabled)["forwards"][0]["enabled"] = false;
  network_validate_store_config(*store, current, disabled, false);
}

TEST_F(NetworkStore, ConflictsReachTheOtherKnownRoots) {
  // Opening this store is all the test does to make the second root known to the first.
  Store other(base / "other-root", true);
  const fs::path dir = other.root / "vms" / "vm9";
  fs::create_directories(dir);
  save_json(dir / "config.json", machine("vm9", "02:00:00:00:00:09", 4444));
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 3333);
  save_machine(current);

  Error mac = error_of([&] {
    network_validate_store_config(*store, current, machine("vm1", "02:00:00:00:00:09", 3333), false);
  });
  EXPECT_EQ(mac.code, "NETWORK_MAC_CONFLICT");
  // The details name the root of the other machine, not the one being checked, so the user knows
  // where to look.
  EXPECT_EQ(mac.details["root_id"], other.record["root_id"]);

  // A deleted machine of the other root is ignored.
  save_json(dir / "deletion.json", Json::Value(Json::objectValue));
  // The same proposal that was refused above passes, so only the deletion mark made the
  // difference.
  network_validate_store_config(*store, current, machine("vm1", "02:00:00:00:00:09", 3333), false);

  // A registered root whose identity changed stops the check.
  Json::Value record = read_json(other.root / "root.json");
  // The list of known roots still has the old id for this path.
  record["root_id"] = "root-replaced";
  save_json(other.root / "root.json", record);
  // The proposal changes nothing and has no conflict of its own; a root that cannot be identified
  // stops even this check.
  Error changed = error_of([&] { network_validate_store_config(*store, current, current, false); });
  EXPECT_EQ(changed.code, "ROOT_IDENTITY_CHANGED");
}

TEST_F(NetworkStore, NewLanForwardsNeedConfirmation) {
  const Json::Value current = machine("vm1", "02:00:00:00:00:01", 2222);
  save_machine(current);
  Json::Value lan = current;
  // A reference into `lan`, so the two assignments below change the proposed configuration itself.
  Json::Value& rule = first_card(lan)["forwards"][0];
  rule["host_address"] = "192.168.1.20";
  rule["host_adapter_id"] = "adapter-eth0";
  Error error = error_of([&] { network_validate_store_config(*store, current, lan, false); });
  EXPECT_EQ(error.code, "NETWORK_LAN_CONFIRMATION_REQUIRED");
  EXPECT_STREQ(error.what(), "This exact LAN forwarding rule requires --allow-lan");
  EXPECT_EQ(error.details["host_address"], "192.168.1.20");
  // The details carry the whole rule with its card, so the caller can show exactly what has to be
  // confirmed.
  EXPECT_EQ(error.details["nic_id"], "nic-lan");
  network_validate_store_config(*store, current, lan, true);
  // Saved again unchanged it passes; a changed port makes it new again.
  network_validate_store_config(*store, lan, lan, false);
  Json::Value moved = lan;
  // Confirmation belongs to the exact rule. Moving from port 2222 to 2223 on the same address has
  // to be confirmed again.
  first_card(moved)["forwards"][0]["host_port"] = 2223;
  EXPECT_EQ(error_of([&] { network_validate_store_config(*store, lan, moved, false); }).code,
            "NETWORK_LAN_CONFIRMATION_REQUIRED");
}

TEST_F(NetworkStore, ForwardTargetsMustBeTheCardsReservedAddress) {
  save_networks(array({definition("net-a", "192.168.50.10", "192.168.50.240")}));
  Json::Value config = shared(machine("vm1", "02:00:00:00:00:01", 2222), "net-a");
  // The shared card starts without forwards, so the loopback rule is taken from a fresh machine.
  first_card(config)["forwards"] = machine("vm1", "", 2222)["network"]["interfaces"][0]["forwards"];
  // An address inside the pool, but not the one this card gets.
  first_card(config)["forwards"][0]["guest_ipv4"] = "192.168.50.99";
  // The machine is not stored and there are no leases, so the reservation comes from the proposal
  // alone: the first address of the pool, .10.
  Error error = error_of([&] { network_validate_store_config(*store, Json::Value(), config, false); });
  EXPECT_EQ(error.code, "NIC_RULE_MISMATCH");
  EXPECT_EQ(error.details,
            object({{"nic_id", "nic-lan"}, {"rule_id", "fwd-ssh"}, {"reserved_ipv4", "192.168.50.10"}}));
  // Naming the reserved address is the only correction, and the same configuration passes.
  first_card(config)["forwards"][0]["guest_ipv4"] = "192.168.50.10";
  network_validate_store_config(*store, Json::Value(), config, false);
}

}  // namespace
}  // namespace orvik
