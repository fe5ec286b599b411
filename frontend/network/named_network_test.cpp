// Named network create, update and delete through the network command:
// the settings rules, the automatic subnet, revisions and members.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using testing_support::error_of;
using Options = std::map<std::string, std::string>;

// Runs each test on its own store and a filled-in host. The private home is set up before the
// store is opened, and the store is released before the home is torn down.
class NamedNetwork : public testing_support::PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    store = std::make_unique<Store>(default_root(), true);
    host.ethernet("eth0", 2, {{testing_support::ip(192, 168, 1, 20), 24}});
  }
  void TearDown() override {
    store.reset();
    PrivateHome::TearDown();
  }

  // Gives each call a new request id, because a repeated id is answered from the earlier result or
  // refused. Tests of repetition call network_command directly with a fixed id.
  Json::Value run(const std::vector<std::string>& words, const Options& options) {
    return network_command(*store, words, options, "req-" + std::to_string(++requests), nullptr, Json::Value());
  }
  // Writes each document to a new path, so an earlier one is never overwritten. It shares the
  // counter with run(): the first create() writes doc-1.json and then sends req-2.
  std::string file(const std::string& text) {
    const fs::path path = base / ("doc-" + std::to_string(++requests) + ".json");
    testing_support::write_file(path, text);
    return path.string();
  }
  Json::Value create(const std::string& text) { return run({"network", "create"}, {{"file", file(text)}}); }

  std::unique_ptr<Store> store;
  testing_support::FakeHost host;  // no routes unless a test adds them
  int requests = 0;
};

// Each document must fail with exactly the expected message, which also fixes which rule is
// reported when a document breaks more than one.
TEST_F(NamedNetwork, SettingsRules) {
  struct Case {
    const char* document;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name": "a", "type": "wan"})", "Named network type must be shared-nat, internal or bridged"},
      {R"({"name": "a", "type": "bridged", "ipv4": null})", "Bridged networks use the physical LAN's addressing"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.45.0.0/24", "dhcp_start": "10.45.0.20",
           "dhcp_end": "10.45.0.200", "dns": "10.45.0.3", "gateway": "10.45.0.1"}})", "Unknown field: gateway"},
      {R"({"name": "a", "type": "shared-nat", "ipv4": {"cidr": "10.45.0.0/24", "dhcp_start": "10.45.0.20",
           "dhcp_end": "10.45.0.200", "dns": "10.45.0.3"}})", "Missing field: gateway"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/23", "dhcp_start": "10.0.0.20",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "Managed networks require /24 through /28"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/024", "dhcp_start": "10.0.0.20",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "Invalid IPv4 prefix"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/", "dhcp_start": "10.0.0.20",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "Expected IPv4 CIDR"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.1/24", "dhcp_start": "10.0.0.20",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "CIDR must use the network address"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "172.32.0.0/24", "dhcp_start": "172.32.0.20",
           "dhcp_end": "172.32.0.200", "dns": "172.32.0.3"}})", "A private RFC1918 subnet is required"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/24", "dhcp_start": "10.0.0.020",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "Expected a canonical IPv4 address"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/24", "dhcp_start": "10.0.0.256",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "IPv4 component exceeds 255"},
      {R"({"name": "a", "type": "internal", "ipv4": {"cidr": "10.0.0.0/24", "dhcp_start": "10.0.0.0",
           "dhcp_end": "10.0.0.200", "dns": "10.0.0.3"}})", "Invalid DHCP pool"},
      {R"({"name": "a", "type": "shared-nat", "ipv4": {"cidr": "192.168.7.0/28", "dhcp_start": "192.168.7.1",
           "dhcp_end": "192.168.7.14", "dns": "192.168.7.15", "gateway": "192.168.7.0"}})",
       "DNS service address must be outside the DHCP pool"},
      {R"({"name": "a", "type": "shared-nat", "ipv4": {"cidr": "192.168.7.0/28", "dhcp_start": "192.168.7.2",
           "dhcp_end": "192.168.7.13", "dns": "192.168.7.1", "gateway": "192.168.7.1"}})",
       "Shared NAT gateway and DNS must use different addresses"},
      {R"({"name": "", "type": "internal"})", "Network name must be 1..80 UTF-8 bytes"},
      {R"({"name": "a\tb", "type": "internal"})", "Network name contains a control character"},
      {R"({"name": "a", "type": "internal", "mtu": 1500})", "Unknown field: mtu"},
  };
  for (const Case& c : cases) {
    const Error e = error_of([&] { create(c.document); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << c.message;
    EXPECT_STREQ(e.what(), c.message);
  }
  // None of the refused documents may have created the registry, so the rules are applied before
  // anything is saved.
  EXPECT_FALSE(fs::exists(store->root / "networks" / "registry.json"));
  // The smallest allowed subnet, filled completely: DNS at .1, the pool from .2 to .13 and the
  // gateway at .14. This shows that the first and last host addresses are usable and that the pool
  // may touch both services.
  const Json::Value small = create(R"({"name": "small", "type": "shared-nat", "ipv4": {"cidr": "192.168.7.0/28",
      "dhcp_start": "192.168.7.2", "dhcp_end": "192.168.7.13", "dns": "192.168.7.1", "gateway": "192.168.7.14"}})");
  EXPECT_EQ(small["revision"].asUInt64(), 1u);
}

// Follows one network through its life. The steps build on each other: the later revisions, member
// lists and counts depend on what the earlier calls created or refused.
TEST_F(NamedNetwork, AutomaticSubnetsRevisionsAndMembers) {
  const Json::Value lab = create(R"({"name": "lab", "type": "shared-nat"})");
  EXPECT_EQ(lab["network_id"].asString().substr(0, 4), "net-");
  // With no ipv4 in the document, the first free /24 is chosen, with the gateway at .1, DNS at .2
  // and the pool from .10 to .240.
  EXPECT_EQ(lab["ipv4"], decode(R"({"cidr": "172.16.0.0/24", "gateway": "172.16.0.1", "dns": "172.16.0.2",
                                    "dhcp_start": "172.16.0.10", "dhcp_end": "172.16.0.240"})"));
  const Json::Value quiet = create(R"({"name": "quiet", "type": "internal"})");
  EXPECT_EQ(quiet["ipv4"]["cidr"], "172.16.1.0/24");
  EXPECT_FALSE(quiet["ipv4"].isMember("gateway"));
  EXPECT_EQ(create(R"({"name": "lan", "type": "bridged"})").isMember("ipv4"), false);
  // The name alone decides, since the type differs from that of the existing network.
  EXPECT_ORVIK_ERROR(create(R"({"name": "lab", "type": "internal"})"), "ALREADY_EXISTS", "Network name already exists");
  const Error overlap = error_of([&] {
    create(R"({"name": "x", "type": "internal", "ipv4": {"cidr": "172.16.0.0/25", "dhcp_start": "172.16.0.20",
               "dhcp_end": "172.16.0.100", "dns": "172.16.0.3"}})");
  });
  EXPECT_EQ(overlap.code, "NETWORK_SUBNET_CONFLICT");
  EXPECT_EQ(overlap.details["network_id"], lab["network_id"]);
  // lab, quiet and lan; the two refused creates left nothing behind.
  EXPECT_EQ(run({"network", "list"}, {}).size(), 3u);

  // A card joins the network with its revision; the network then cannot go.
  const std::string id = lab["network_id"].asString();
  // The machine is written straight into the store, without going through a machine command. The
  // calls below rely on its configuration being at revision 1.
  Json::Value config = testing_support::machine_from("modern-x64");
  fs::create_directories(store->root / "vms" / "vm1");
  save_json(store->root / "vms" / "vm1" / "config.json", config);
  // The network id is generated, so the card's document has to be put together at run time.
  const std::string card = file(R"({"mode": "shared-nat", "model": "e1000", "network_id": ")" + id + R"("})");
  // Two revisions are in play: "revision" is the machine's and "network-revision" is that of the
  // network being joined. Leaving out the second has its own error code, apart from giving a wrong
  // one.
  EXPECT_ORVIK_ERROR(run({"network", "nic", "add", "vm1"}, {{"revision", "1"}, {"file", card}}),
                     "NETWORK_REVISION_REQUIRED", "Provide the current target --network-revision");
  EXPECT_EQ(error_of([&] {
              run({"network", "nic", "add", "vm1"}, {{"revision", "1"}, {"file", card}, {"network-revision", "2"}});
            }).code,
            "NETWORK_CONFLICT");
  // The machine is still at revision 1, so neither refused attempt above changed it.
  run({"network", "nic", "add", "vm1"}, {{"revision", "1"}, {"file", card}, {"network-revision", "1"}});
  const Json::Value members = run({"network", "members", id}, {});
  ASSERT_EQ(members.size(), 1u);
  // The first card gets the first address of the pool, reserved although the machine is not
  // running.
  EXPECT_EQ(members[0]["reserved_ipv4"], "172.16.0.10");
  EXPECT_EQ(run({"network", "inspect", id}, {})["effective"], decode(R"({"state": "inactive"})"));
  // The revision is the current one, so the refusal comes from the member and not from a conflict.
  EXPECT_EQ(error_of([&] { run({"network", "delete", id}, {{"revision", "1"}}); }).code, "NETWORK_IN_USE");

  // An update names the current revision and keeps the identity.
  EXPECT_EQ(error_of([&] { run({"network", "update", id}, {{"revision", "5"}, {"file", file(R"({"name": "x"})")}}); })
                .code,
            "NETWORK_CONFLICT");
  // The type is fixed when the network is created. An update that names it is refused as an
  // unknown field, even with the right revision.
  EXPECT_ORVIK_ERROR(run({"network", "update", id}, {{"revision", "1"}, {"file", file(R"({"name": "x", "type": "internal"})")}}),
                     "INVALID_ARGUMENT", "Unknown field: type");
  // Revision 1 is still current here, so a card joining did not raise the network's revision; the
  // rename does. The subnet was left out of the document and stays as it was.
  const Json::Value renamed = run({"network", "update", id}, {{"revision", "1"}, {"file", file(R"({"name": "lab2"})")}});
  EXPECT_EQ(renamed["revision"].asUInt64(), 2u);
  EXPECT_EQ(renamed["ipv4"], lab["ipv4"]);
  // quiet has no members and was never updated, so it can be deleted at revision 1.
  const Json::Value deleted = run({"network", "delete", quiet["network_id"].asString()}, {{"revision", "1"}});
  EXPECT_EQ(deleted, object({{"network_id", quiet["network_id"]}, {"deleted", true}}));
  EXPECT_EQ(run({"network", "list"}, {}).size(), 2u);
}

// The file's identity (device and inode) and its modification time: a
// rewrite, even with the same bytes, gives a new inode.
std::string file_identity(const fs::path& path) {
  struct stat st {};
  // A missing file gives a fixed word instead of an error, so the caller can tell it apart from a
  // real identity.
  if (::stat(path.c_str(), &st) != 0) return "missing";
  // The modification time also catches a write made in place, which would keep the device and
  // inode.
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec);
}

// Changes that keep every reservation leave networks/leases.json as it is;
// one that changes them rewrites it.
TEST_F(NamedNetwork, ReservationsThatStayTheSameAreNotRewritten) {
  const std::string id = create(R"({"name": "lab", "type": "shared-nat"})")["network_id"].asString();
  fs::create_directories(store->root / "vms" / "vm1");
  save_json(store->root / "vms" / "vm1" / "config.json", testing_support::machine_from("modern-x64"));
  const std::string card = file(R"({"mode": "shared-nat", "model": "e1000", "network_id": ")" + id + R"("})");
  Json::Value added = run({"network", "nic", "add", "vm1"}, {{"revision", "1"}, {"file", card}, {"network-revision", "1"}});
  const fs::path leases = store->root / "networks" / "leases.json";
  const std::string before = file_identity(leases);
  // Without this check, a file that was never written would compare as "missing" both times and
  // the test would pass for nothing.
  ASSERT_NE(before, "missing");
  const std::string bytes = testing_support::read_file(leases);
  const std::string nic = run({"network", "members", id}, {})[0]["nic_id"].asString();
  ASSERT_FALSE(nic.empty());
  // Reads the revision from disk at each use, because the changes to the machine's cards move it
  // on.
  auto revision = [&] { return std::to_string(read_json(store->root / "vms" / "vm1" / "config.json")["config_revision"].asUInt64()); };
  // A cable pulled and a rename of the network keep them.
  run({"network", "disconnect", "vm1"}, {{"revision", revision()}, {"nic", nic}});
  // This takes the network to revision 2, which is why the second card below is added with
  // network-revision 2.
  run({"network", "update", id}, {{"revision", "1"}, {"file", file(R"({"name": "lab2"})")}});
  // Saves the reservations directly as well, so the check also covers a save with nothing new to
  // store.
  network_save_reservations(*store, Json::Value());
  // Equal bytes alone would not prove that nothing was written, as a rewrite could produce the
  // same content; the identity closes that gap.
  EXPECT_EQ(file_identity(leases), before);
  EXPECT_EQ(testing_support::read_file(leases), bytes);
  // A second card changes them.
  run({"network", "nic", "add", "vm1"}, {{"revision", revision()}, {"file", card}, {"network-revision", "2"}});
  // The card's document carries no id, so the same file can be used again to add a second card.
  EXPECT_NE(file_identity(leases), before);
  // There is one entry for each of the two cards.
  EXPECT_EQ(read_json(leases).size(), 2u);
}

// A change's request id is bound to the document's content, wherever the
// document was written: the same content in another file repeats the
// request, other content under the same id is refused.
TEST_F(NamedNetwork, ARequestIsRepeatedWithItsDocumentInAnotherFile) {
  const std::string text = R"({"name": "lab", "type": "internal"})";
  // The id is given by hand, because run() would make a new one and the later calls would count as
  // separate requests.
  const Json::Value first = network_command(*store, {"network", "create"}, {{"file", file(text)}}, "create-1", nullptr,
                                            Json::Value());
  // Written again with other formatting and member order: the same document.
  const Json::Value again = network_command(*store, {"network", "create"},
                                            {{"file", file("{\n  \"type\": \"internal\",\n  \"name\": \"lab\"\n}")}},
                                            "create-1", nullptr, Json::Value());
  // The whole answer is the same, generated network id included. Had the command run again, the
  // name would already have been taken.
  EXPECT_EQ(again, first);
  EXPECT_EQ(run({"network", "list"}, {}).size(), 1u);
  // lab3 is a free name, so the request id is the sole cause of the refusal.
  EXPECT_ORVIK_ERROR(network_command(*store, {"network", "create"}, {{"file", file(R"({"name": "lab3", "type": "internal"})")}},
                                     "create-1", nullptr, Json::Value()),
                     "REQUEST_CONFLICT", "Request ID already has different arguments");
  // An in-process caller's document counts the same as a file's.
  const Json::Value given = network_command(*store, {"network", "create"}, {{"file", "/nowhere/form.json"}}, "create-1",
                                            nullptr, decode(text));
  // The last argument holds the document itself. The path beside it names no file that the test
  // wrote, and it does not make the request a different one.
  EXPECT_EQ(given, first);
}

// Opens a second store under the same home and writes a registry into it by hand, with a network
// that has the name and the subnet the first store would otherwise pick.
TEST_F(NamedNetwork, SubnetsOfOtherKnownDataRootsAreAvoided) {
  Store other(base / "other", true);
  fs::create_directories(other.root / "networks");
  save_json(other.root / "networks" / "registry.json",
            decode(R"({"schema_version": 1, "networks": [{"network_id": "net-elsewhere", "name": "lab",
                "type": "internal", "revision": 1, "schema_version": 1, "ipv4": {"cidr": "172.16.0.0/24",
                "dhcp_start": "172.16.0.10", "dhcp_end": "172.16.0.240", "dns": "172.16.0.2"}}]})"));
  // The name may repeat in another data root; the subnet may not.
  EXPECT_EQ(create(R"({"name": "lab", "type": "internal"})")["ipv4"]["cidr"], "172.16.1.0/24");
  // A subnet given in the document is not moved to a free one as an automatic choice is; it is
  // refused.
  const Error overlap = error_of([&] {
    create(R"({"name": "x", "type": "internal", "ipv4": {"cidr": "172.16.0.0/24", "dhcp_start": "172.16.0.20",
               "dhcp_end": "172.16.0.100", "dns": "172.16.0.3"}})");
  });
  EXPECT_EQ(overlap.code, "NETWORK_SUBNET_CONFLICT");
  // The conflict lies in another data root, so the details name that root.
  EXPECT_EQ(overlap.details["root_id"], other.record["root_id"]);
}

TEST_F(NamedNetwork, HostRoutesMoveTheAutomaticSubnetAndRefuseAGivenOne) {
  using testing_support::ip;
  host.routes = {{0, 0, ip(192, 168, 1, 1), 2, 100}, {ip(172, 16, 0, 0), 16, 0, 2, 50}};
  // The default route moves nothing; the specific one moves the choice past it.
  EXPECT_EQ(create(R"({"name": "lab", "type": "internal"})")["ipv4"]["cidr"], "172.17.0.0/24");
  const char* const inside = R"({"name": "x", "type": "internal", "ipv4": {"cidr": "172.16.9.0/24",
      "dhcp_start": "172.16.9.20", "dhcp_end": "172.16.9.100", "dns": "172.16.9.3"}})";
  const Error overlap = error_of([&] { create(inside); });
  EXPECT_EQ(overlap.code, "NETWORK_SUBNET_CONFLICT");
  EXPECT_STREQ(overlap.what(), "Subnet overlaps a specific host route");
  // The details are the route itself, as the route listing shows it; index 1 is the specific
  // route.
  EXPECT_EQ(overlap.details, network_host_routes()[1]);
  // An update onto a routed subnet is refused the same way.
  const Json::Value lab = run({"network", "list"}, {})[0];
  // lab is still at revision 1, so the update gets past the revision check and fails on the
  // subnet.
  const Error moved = error_of([&] {
    run({"network", "update", lab["network_id"].asString()},
        {{"revision", "1"}, {"file", file(R"({"name": "lab", "ipv4": {"cidr": "172.16.9.0/24",
            "dhcp_start": "172.16.9.20", "dhcp_end": "172.16.9.100", "dns": "172.16.9.3"}})")}});
  });
  EXPECT_STREQ(moved.what(), "Subnet overlaps a specific host route");
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// Reconciliation without a running broker: the plan binds what was seen,
// its execution removes nothing and is answered again for the same request.
TEST_F(NamedNetwork, ReconcilePlansAndExecutesOnce) {
  const Json::Value net = create(R"({"name": "r", "type": "internal"})");
  const std::string id = net["network_id"].asString();
  // A reconcile call has to say whether it makes a plan or executes one; there is no default.
  EXPECT_ORVIK_ERROR(run({"network", "reconcile", id}, {{"revision", "1"}}), "INVALID_ARGUMENT",
                     "Choose --plan or --plan-id");
  // The revision is checked when planning too, so a plan cannot be made from an outdated view of
  // the network.
  EXPECT_ORVIK_ERROR(run({"network", "reconcile", id}, {{"revision", "2"}, {"plan", ""}}), "NETWORK_CONFLICT",
                     "Network revision changed");
  const Json::Value plan = run({"network", "reconcile", id}, {{"revision", "1"}, {"plan", ""}});
  EXPECT_EQ(plan["executable"], true);
  EXPECT_EQ(plan["observation"]["backend"], object({{"state", "stopped"}}));
  // A plan lives for 600 seconds, ten minutes. The stretched plan at the end goes one second
  // beyond that.
  EXPECT_EQ(plan["expires_at_epoch"].asUInt64() - plan["created_at_epoch"].asUInt64(), 600u);
  // The plan is kept on disk under its id, where a later call can find it.
  EXPECT_TRUE(fs::exists(store->root / "networks" / "reconcile-plans" / (plan["plan_id"].asString() + ".json")));
  const std::string plan_id = plan["plan_id"].asString();
  const Options execute = {{"revision", "1"}, {"plan-id", plan_id}};
  // A fixed request id, so that the same execution can be sent again below.
  const Json::Value done = network_command(*store, {"network", "reconcile", id}, execute, "req-exec", nullptr,
                                           Json::Value());
  EXPECT_EQ(done, object({{"network_id", id},
                          {"stale_members_removed", 0},
                          {"live_members_changed", false},
                          {"host_changes_performed", false},
                          {"plan_id", plan_id}}));
  // The repeated request gets the stored answer back.
  EXPECT_EQ(network_command(*store, {"network", "reconcile", id}, execute, "req-exec", nullptr, Json::Value()), done);
  // The same request id with another plan id is a different request. The conflict is reported
  // before the plan is looked up, since a well-formed but unknown plan gives PLAN_STALE, as shown
  // below.
  const Error other = error_of([&] {
    network_command(*store, {"network", "reconcile", id}, {{"revision", "1"}, {"plan-id", "netplan-" + std::string(32, '0')}},
                    "req-exec", nullptr, Json::Value());
  });
  EXPECT_EQ(other.code, "REQUEST_CONFLICT");
  // A malformed id is an argument error, while one of the right form with no plan behind it counts
  // as stale.
  EXPECT_ORVIK_ERROR(run({"network", "reconcile", id}, {{"revision", "1"}, {"plan-id", "netplan-x"}}),
                     "INVALID_ARGUMENT", "Invalid reconciliation plan ID");
  EXPECT_ORVIK_ERROR(run({"network", "reconcile", id}, {{"revision", "1"}, {"plan-id", "netplan-" + std::string(32, 'a')}}),
                     "PLAN_STALE", "Reconciliation plan was not found");
  // A plan whose lifetime was stretched is never valid.
  Json::Value stretched = read_json(store->root / "networks" / "reconcile-plans" / (plan_id + ".json"));
  // 601 seconds is one more than a plan may have. By the clock the plan has not run out yet, so
  // comparing the expiry with the current time would not be enough to refuse it.
  stretched["expires_at_epoch"] = stretched["created_at_epoch"].asUInt64() + 601;
  save_json(store->root / "networks" / "reconcile-plans" / (plan_id + ".json"), stretched);
  // run() sends a new request id, so the answer stored for req-exec cannot be returned here.
  EXPECT_ORVIK_ERROR(run({"network", "reconcile", id}, execute), "PLAN_STALE",
                     "Reconciliation plan expired or its context changed");
}

}  // namespace
}  // namespace orvik
