// A NAT card's forward on a LAN address: it reaches the engine, at start on
// the card's prepared backend and on a cable change as a host forward, only
// while its host authorization still matches the card, the rule and the host;
// a running card that loses it is taken down by the next status poll.
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/network/test_host.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fixture.h"

namespace orvik {
namespace {

using testing::expect_error;
using testing_support::FakeHost;
using testing_support::ip;

// Takes one NAT card through machine start, network.set requests and status polls, with a fake
// host supplying the adapters and a fake engine recording the commands. A test edits `config`,
// saves it, writes a matching authorization with grant() and then builds the Runtime; afterwards
// it alters the host or the record and looks at the commands, binding_failures and the published
// status. The record is compared with the card, so grant() has to see the configuration that is
// meant to be authorized. A Runtime is reset before the next one starts on the same machine, since
// assigning to `rt` would build the new one before destroying the old.
const char* const kVm = "vm-0123456789abcdef0123456789abcdef";
// Expected when the machine has no authorization record.
const char* const kMissing = "LAN authorization is missing or belongs to another host/root; explicitly rebind while stopped";
// Expected when a record exists but was made for a different slot or guest port than the card now
// has.
const char* const kStale =
    "LAN forwarding authorization no longer matches this exact NIC/rule; explicitly rebind while stopped";

// The fixture's card with its forward of host port 2222 moved to the LAN
// address of the host's eth0.
class RuntimeLanForward : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    // The fake host has to exist before network_host_adapters() is asked below, so that the
    // adapter id in the forward is that of the fake eth0.
    host = std::make_unique<FakeHost>();
    host->ethernet("eth0", 2, {{ip(192, 168, 1, 20), 24}});
    // The edits that follow change only `config` in memory; a test has to call save() before the
    // runtime can see them.
    config = write_vm(kVm, 2);
    Json::Value& forward = card(config)["forwards"][0];
    forward["host_address"] = "192.168.1.20";
    forward["host_adapter_id"] = network_host_adapters()[0]["adapter_id"];
  }
  void TearDown() override {
    // The runtime goes first, while the fake host and the fixture's directories it works with are
    // still there.
    rt.reset();
    host.reset();
    RuntimeFixture::TearDown();
  }

  // Returns a reference into `c`, so an assignment through it edits the caller's configuration.
  static Json::Value& card(Json::Value& c) { return c["network"]["interfaces"][0]; }
  void save(const Json::Value& c) { save_json(root / "vms" / kVm / "config.json", c); }
  // Writes the authorization that a confirmed change of `c` leaves.
  void grant(const Json::Value& c) {
    Store store(root, false);
    // `c` is passed as both the old and the new configuration, and only the resulting record is
    // written. The machine's own configuration is not touched, so a test can authorize one version
    // and run another.
    const Json::Value prepared =
        network_forward_bindings_prepare(store, c, c, Json::Value(Json::arrayValue), true);
    save_json(network_forward_binding_path(store, kVm), prepared["after"]);
  }
  // `revision` must be the configuration's current one. It is 3 after the fixture's setup and
  // rises by one with each accepted change.
  Json::Value set(const std::string& id, const std::string& mode, int revision) {
    Json::Value r = request(kVm, "network.set");
    r["request_id"] = id;
    r["mode"] = mode;
    r["revision"] = revision;
    r["nic_id"] = "nic-a";
    return r;
  }
  // A status poll of the tick, whatever the time since the last one.
  void poll() {
    // Resetting the time of the last poll makes the next tick treat a poll as due.
    rt->last_status_poll = 0;
    rt->tick();
  }
  // The card and its first forward as the status snapshot reports them.
  Json::Value effective_card() {
    // The status is shared with the runtime, so it is read under its mutex; the card is copied
    // into the result before the guard is released.
    std::lock_guard<std::mutex> guard(rt->status_mutex);
    return rt->published_status["network"]["interfaces"][0];
  }
  // `skip` is the number of commands recorded before the step under test. Only link changes and
  // monitor lines are kept, in their order, so the queries of a status poll do not show up.
  std::vector<std::string> hmp_and_links(size_t skip) {
    std::vector<std::string> lines;
    auto commands = engine_commands();
    for (size_t i = skip; i < commands.size(); ++i) {
      const Json::Value& args = commands[i]["arguments"];
      const std::string name = commands[i]["execute"].asString();
      if (name == "set_link") lines.push_back("set_link " + args["name"].asString() + (args["up"].asBool() ? " up" : " down"));
      if (name == "human-monitor-command") lines.push_back(args["command-line"].asString());
    }
    return lines;
  }

  std::unique_ptr<FakeHost> host;
  std::unique_ptr<Runtime> rt;
  Json::Value config;
};

TEST_F(RuntimeLanForward, StartRunsAVerifiedForwardOnItsPreparedBackend) {
  // With the link connected from the start, the forward is part of the -netdev argument; no
  // monitor command is needed to add it later.
  card(config)["link_state"] = "connected";
  save(config);
  grant(config);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  const Json::Value argv = read_json(engine_dir / "argv.json");
  std::vector<std::string> netdevs;
  // Stopping one short keeps argv[i + 1] inside the array, and writing it as i + 1 < size also
  // holds for an empty array, where size - 1 would wrap around.
  for (Json::ArrayIndex i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == Json::Value("-netdev")) netdevs.push_back(argv[i + 1].asString());
  }
  EXPECT_EQ(netdevs, (std::vector<std::string>{"user,id=netdev-nic-a,net=10.0.2.0/24,host=10.0.2.2,dns=10.0.2.3,"
                                               "dhcpstart=10.0.2.15,hostfwd=tcp:192.168.1.20:2222-10.0.2.15:22"}));
  EXPECT_EQ(runtime_record(kVm)["state"], "running");
}

// The rows separate the two sources of refusal: a record that is absent or does not match, and a
// host adapter that is down although the record matches.
TEST_F(RuntimeLanForward, StartRefusesAForwardWithoutAMatchingAuthorization) {
  card(config)["link_state"] = "connected";
  // `after_grant` runs once the record is written, so its edit makes the saved configuration and
  // the record disagree. With `granted` false no record is written at all.
  struct Case {
    const char* label;
    std::function<void(Json::Value&)> after_grant;  // changes the saved configuration
    bool granted;
    const char* code;
    const char* message;
  } cases[] = {
      {"never confirmed", [](Json::Value&) {}, false, "NETWORK_BINDING_REQUIRED", kMissing},
      {"guest port changed since", [](Json::Value& c) { card(c)["forwards"][0]["guest_port"] = 2022; }, true,
       "NETWORK_BINDING_REQUIRED", kStale},
      {"card moved to another slot", [](Json::Value& c) { card(c)["slot"] = 4; }, true, "NETWORK_BINDING_REQUIRED",
       kStale},
      {"adapter down", [this](Json::Value&) { host->links[0].up = false; }, true, "NETWORK_ADAPTER_UNAVAILABLE",
       "LAN adapter is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Undoes what earlier rows left: the adapter is up again, no old record can stand in for a
    // missing one, and no old argv.json can look like a started engine.
    host->links[0].up = true;
    std::filesystem::remove(network_forward_binding_path(Store(root, false), kVm));
    std::filesystem::remove(engine_dir / "argv.json");
    Json::Value changed = config;
    save(changed);
    if (c.granted) grant(changed);
    // For example, the grant covers guest port 22 and the configuration then says 2022, which
    // gives kStale.
    c.after_grant(changed);
    save(changed);
    // The constructor itself throws, yet it must have recorded the failed start, which the runtime
    // record below shows.
    const Error refused = expect_error([&] { std::make_unique<Runtime>(root, kVm, "req-start"); });
    EXPECT_EQ(refused.code, c.code);
    EXPECT_STREQ(refused.what(), c.message);
    EXPECT_FALSE(std::filesystem::exists(engine_dir / "argv.json")) << "no engine is started";
    EXPECT_EQ(runtime_record(kVm)["state"], "failed");
    EXPECT_EQ(runtime_record(kVm)["error_code"], c.code);
  }
}

TEST_F(RuntimeLanForward, ConnectAddsTheForwardOnlyWhileItsAuthorizationHolds) {
  save(config);
  grant(config);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  // Counting first lets hmp_and_links() pass over the commands of the start.
  size_t before = engine_commands().size();
  EXPECT_JSON(rt->handle(set("r1", "nat", 3))["data"]["config_revision"], 4);
  // The forward is added before the link comes up, and the disconnect below runs the other way
  // round, so the link is not up without its forward.
  EXPECT_EQ(hmp_and_links(before), (std::vector<std::string>{"hostfwd_add netdev-nic-a tcp:192.168.1.20:2222-10.0.2.15:22",
                                                             "set_link nic-a up"}));
  before = engine_commands().size();
  rt->handle(set("r2", "disconnected", 4));
  EXPECT_EQ(hmp_and_links(before),
            (std::vector<std::string>{"set_link nic-a down", "hostfwd_remove netdev-nic-a tcp:192.168.1.20:2222"}));

  // The host no longer holds the address: connecting is refused before any
  // forward is added, and the link stays down.
  host->links[0].ipv4[0].address = ip(192, 168, 1, 21);
  before = engine_commands().size();
  Error lost = expect_error([&] { rt->handle(set("r3", "nat", 5)); });
  EXPECT_EQ(lost.code, "NETWORK_ADAPTER_UNAVAILABLE");
  EXPECT_STREQ(lost.what(), "LAN IPv4 address is not assigned to the selected host adapter");
  // A refused connect still sends the link down command, but no hostfwd_add.
  EXPECT_EQ(hmp_and_links(before), (std::vector<std::string>{"set_link nic-a down"}));

  // Without the record the authorization is missing.
  host->links[0].ipv4[0].address = ip(192, 168, 1, 20);
  std::filesystem::remove(network_forward_binding_path(rt->store, kVm));
  // Revision 5 is used again because the refused request before it did not change the
  // configuration.
  Error missing = expect_error([&] { rt->handle(set("r4", "nat", 5)); });
  EXPECT_EQ(missing.code, "NETWORK_BINDING_REQUIRED");
  EXPECT_STREQ(missing.what(), kMissing);
  EXPECT_JSON(read_json(root / "vms" / kVm / "config.json")["config_revision"], 5);
}

const char* const kLost = "LAN binding was lost; stop this VM and explicitly confirm its LAN forwarding again";
// The link is cut before the forward is removed; hostfwd_remove names only the host side of the
// rule.
const std::vector<std::string> kTakenDown = {"set_link nic-a down", "hostfwd_remove netdev-nic-a tcp:192.168.1.20:2222"};

// Each row starts a fresh machine, shows that a poll leaves a good card alone, breaks the
// authorization in one way and follows the card through takedown, refused reconnect and
// disconnect.
TEST_F(RuntimeLanForward, PollTakesDownACardWhoseAuthorizationNoLongerHolds) {
  card(config)["link_state"] = "connected";
  struct Case {
    const char* label;
    // The causes read `rt` and `host` through `this` when they are called, so they act on the
    // runtime of the current row.
    std::function<void()> cause;
    const char* code;
    const char* message;
  } cases[] = {
      {"authorization revoked",
       [this] { std::filesystem::remove(network_forward_binding_path(rt->store, kVm)); }, "NETWORK_BINDING_REQUIRED",
       kMissing},
      {"authorization replaced by another rule's",
       [this] {
         // The new record is for guest port 2022 while the machine still forwards to 22: a record
         // exists, but it no longer fits.
         Json::Value other = config;
         card(other)["forwards"][0]["guest_port"] = 2022;
         grant(other);
       },
       "NETWORK_BINDING_REQUIRED", kStale},
      {"host address gone", [this] { host->links[0].ipv4[0].address = ip(192, 168, 1, 21); },
       "NETWORK_ADAPTER_UNAVAILABLE", "LAN IPv4 address is not assigned to the selected host adapter"},
      {"host adapter down", [this] { host->links[0].up = false; }, "NETWORK_ADAPTER_UNAVAILABLE",
       "LAN adapter is not connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The host is put back in order because an earlier row may have taken the address away or the
    // adapter down.
    host->links[0].up = true;
    host->links[0].ipv4[0].address = ip(192, 168, 1, 20);
    save(config);
    grant(config);
    rt = std::make_unique<Runtime>(root, kVm, "req-start");

    size_t before = engine_commands().size();
    poll();  // the authorization holds: only the status poll reaches the engine
    EXPECT_EQ(engine_command_names().size(), before + 1);
    EXPECT_EQ(effective_card()["effective"]["state"], "connected");
    EXPECT_EQ(effective_card()["forwards"][0]["effective_state"], "listening");

    c.cause();
    before = engine_commands().size();
    poll();
    EXPECT_EQ(hmp_and_links(before), kTakenDown);
    // Asserted before the lookup, because operator[] on the map would add an empty entry for a
    // missing card.
    ASSERT_EQ(rt->binding_failures.count("nic-a"), 1u);
    const Json::Value failure = rt->binding_failures["nic-a"];
    EXPECT_EQ(failure["code"], c.code);
    EXPECT_EQ(failure["message"], c.message);
    // Both takedown commands succeeded, so nothing is left to clean up and the configuration still
    // counts as consistent.
    EXPECT_EQ(failure["cleanup_pending"], false);
    EXPECT_TRUE(failure["observed_at"].isString());
    EXPECT_FALSE(failure.isMember("cleanup_error"));
    EXPECT_TRUE(rt->config_consistent);
    // The card's grants are gone from the record.
    const std::filesystem::path binding = network_forward_binding_path(rt->store, kVm);
    // A revoked record may be absent altogether, while in the other rows it may remain without
    // this card's grants.
    if (std::filesystem::exists(binding)) {
      for (const Json::Value& g : read_json(binding)["bindings"]) EXPECT_NE(g["nic_id"], "nic-a");
    }
    const Json::Value shown = effective_card();
    EXPECT_EQ(shown["effective"]["state"], "needs_rebind");
    EXPECT_EQ(shown["effective"]["error"], failure);
    EXPECT_EQ(shown["forwards"][0]["effective_state"], "needs_rebind");

    // Connecting is refused for as long as the runtime lives, even once the
    // host holds its address again; the card is not checked again.
    host->links[0].up = true;
    host->links[0].ipv4[0].address = ip(192, 168, 1, 20);
    grant(config);
    before = engine_commands().size();
    // Revision 3 is still current, since the takedown does not count as a configuration change.
    // The refusal rests on the recorded failure, not on the record, which has just been granted
    // again.
    const Error refused = expect_error([&] { rt->handle(set("up", "nat", 3)); });
    EXPECT_EQ(refused.code, "NETWORK_BINDING_REQUIRED");
    EXPECT_STREQ(refused.what(), kLost);
    EXPECT_EQ(refused.details, failure);
    poll();
    // One command for the refused connect and the poll together: it is the poll's own status
    // query, so the connect sent nothing.
    EXPECT_EQ(engine_command_names().size(), before + 1);
    EXPECT_EQ(rt->binding_failures["nic-a"], failure);

    // Disconnecting only records the link state: the card is down already.
    EXPECT_JSON(rt->handle(set("down", "disconnected", 3))["data"]["config_revision"], 4);
    EXPECT_EQ(engine_command_names().size(), before + 1);
    // Recording the disconnect does not clear the failure, so the card still asks for a new
    // binding.
    EXPECT_EQ(effective_card()["effective"]["state"], "needs_rebind");
    // Ends this runtime before the next row starts another one on the same machine.
    rt.reset();
  }
}

// Two limits on the check: it gives way to a network change in progress, and it leaves cards with
// loopback forwards alone.
TEST_F(RuntimeLanForward, PollChecksOnlyLanForwardsAndNotWhileTheNetworkLockIsHeld) {
  card(config)["link_state"] = "connected";
  save(config);
  grant(config);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  std::filesystem::remove(network_forward_binding_path(rt->store, kVm));

  // Another network change holds the user's lock: the card waits for a
  // later poll.
  std::unique_ptr<FileLock> held = network_transaction(rt->store, false);
  size_t before = engine_commands().size();
  poll();
  // Skipping is not a failure: nothing is sent or recorded, so the poll after the lock is released
  // finds the card still to be handled.
  EXPECT_TRUE(hmp_and_links(before).empty());
  EXPECT_TRUE(rt->binding_failures.empty());
  held.reset();
  poll();
  EXPECT_EQ(hmp_and_links(before), kTakenDown);
  rt.reset();

  // A card whose forwards all listen on 127.0.0.1 needs no authorization.
  Json::Value loopback = config;
  card(loopback)["forwards"][0]["host_address"] = "127.0.0.1";
  // The adapter id belongs to the LAN address and goes with it. No grant() follows, so the machine
  // starts without a new authorization.
  card(loopback)["forwards"][0].removeMember("host_adapter_id");
  save(loopback);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  before = engine_commands().size();
  poll();
  EXPECT_EQ(engine_command_names().size(), before + 1);
  EXPECT_TRUE(rt->binding_failures.empty());
  EXPECT_EQ(effective_card()["forwards"][0]["effective_state"], "listening");
}

// Covers the takedown whose first command the engine refuses, which leaves the real state of the
// card in doubt.
TEST_F(RuntimeLanForward, PollThatCannotTakeTheCardDownLeavesItUnknown) {
  card(config)["link_state"] = "connected";
  save(config);
  grant(config);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  behave(R"({"reject": {"set_link": "link busy"}})");
  host->links[0].ipv4[0].address = ip(192, 168, 1, 21);
  const size_t before = engine_commands().size();
  poll();
  // After the refused link change the forward's removal is not attempted.
  EXPECT_EQ(hmp_and_links(before), (std::vector<std::string>{"set_link nic-a down"}));
  const Json::Value failure = rt->binding_failures["nic-a"];
  EXPECT_EQ(failure["code"], "NETWORK_ADAPTER_UNAVAILABLE");
  // The failure keeps its original cause in `code`, while the engine's refusal is kept apart in
  // `cleanup_error`.
  EXPECT_EQ(failure["cleanup_pending"], true);
  EXPECT_EQ(failure["cleanup_error"]["code"], "ENGINE_REJECTED");
  EXPECT_TRUE(failure["cleanup_error"].isMember("retry"));
  // The engine may no longer match the configuration, so even the disconnect at the end is refused
  // with STATE_UNKNOWN.
  EXPECT_FALSE(rt->config_consistent);
  // The grants are revoked all the same.
  for (const Json::Value& g : read_json(network_forward_binding_path(rt->store, kVm))["bindings"])
    EXPECT_NE(g["nic_id"], "nic-a");
  const Json::Value shown = effective_card();
  // This is "unknown" and not "needs_rebind", because the card could not be confirmed as down.
  EXPECT_EQ(shown["effective"]["state"], "unknown");
  EXPECT_EQ(shown["effective"]["error"], failure);
  EXPECT_EQ(shown["forwards"][0]["effective_state"], "unknown");
  EXPECT_EQ(expect_error([&] { rt->handle(set("down", "disconnected", 3)); }).code, "STATE_UNKNOWN");
}

// The broker that serves managed cards is not part of this build, so a poll
// lists every enabled managed card as not ready.
TEST_F(RuntimeLanForward, PollListsManagedCardsTheBrokerCannotConfirm) {
  save(config);
  grant(config);
  rt = std::make_unique<Runtime>(root, kVm, "req-start");
  // The cards are added to the running configuration only, after the start, so the start itself
  // deals with nic-a alone.
  Json::Value& cards = rt->config["network"]["interfaces"];
  cards.append(decode(R"({"id": "nic-b", "enabled": true, "mode": "internal", "link_state": "connected", "forwards": []})"));
  cards.append(decode(R"({"id": "nic-c", "enabled": false, "mode": "internal", "link_state": "connected", "forwards": []})"));
  poll();
  EXPECT_TRUE(rt->unready_nics.empty()) << "checked only when the machine has managed links";
  rt->managed_links = true;
  poll();
  // nic-c is left out because it is not enabled, although its link_state is "connected" like that
  // of nic-b.
  EXPECT_EQ(rt->unready_nics, (std::set<std::string>{"nic-b"}));
  std::lock_guard<std::mutex> guard(rt->status_mutex);
  const Json::Value& shown = rt->published_status["network"]["interfaces"];
  EXPECT_EQ(shown[0]["effective"]["state"], "inactive");
  EXPECT_EQ(shown[1]["effective"]["state"], "unknown");
  EXPECT_EQ(shown[2]["effective"]["state"], "inactive");
}

}  // namespace
}  // namespace orvik
