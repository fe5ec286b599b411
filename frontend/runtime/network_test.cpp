// Live network changes against the fake engine: the engine's link and NAT
// forward commands, the saved configuration, and the request journal with its
// replays, conflicts and uncertain outcomes.
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/runtime/runtime.h"
#include "frontend/runtime/testing/fixture.h"

namespace orvik {
namespace {

using testing::expect_error;

// The machine's one card: NAT on 10.0.2.0/24, cable out, one forward of
// host port 2222 to the guest's port 22.
class RuntimeNetwork : public testing::RuntimeFixture {
 protected:
  void SetUp() override {
    RuntimeFixture::SetUp();
    launch(2);
  }
  void TearDown() override {
    rt.reset();
    RuntimeFixture::TearDown();
  }
  void launch(int schema, Json::Value extra = Json::Value(Json::objectValue)) {
    rt.reset();
    write_vm("vm1", schema, extra);
    rt = std::make_unique<Runtime>(root, "vm1", "req-start");
  }

  Json::Value set(const std::string& id, const Json::Value& mode, const Json::Value& revision,
                  const Json::Value& nic = "nic-a") {
    Json::Value r = request("vm1", "network.set");
    r["request_id"] = id;
    r["mode"] = mode;
    r["revision"] = revision;
    if (!nic.isNull()) r["nic_id"] = nic;
    return r;
  }
  std::filesystem::path record_path(const std::string& id) {
    return root / "vms" / "vm1" / "network-requests" / (digest(id) + ".json");
  }
  Json::Value record(const std::string& id) { return read_json(record_path(id)); }
  Json::Value transaction() { return read_json(root / "vms" / "vm1" / "network-transaction.json"); }
  Json::Value saved() { return read_json(root / "vms" / "vm1" / "config.json"); }
  // The engine commands after the first `skip`, as "name" or "name argument".
  std::vector<std::string> sent(size_t skip) {
    std::vector<std::string> lines;
    auto commands = engine_commands();
    for (size_t i = skip; i < commands.size(); ++i) {
      const Json::Value& args = commands[i]["arguments"];
      std::string line = commands[i]["execute"].asString();
      if (line == "set_link") line += " " + args["name"].asString() + (args["up"].asBool() ? " up" : " down");
      if (line == "human-monitor-command") line = args["command-line"].asString();
      lines.push_back(line);
    }
    return lines;
  }

  std::unique_ptr<Runtime> rt;
};

TEST_F(RuntimeNetwork, ConnectAndDisconnectChangeEngineConfigurationAndJournal) {
  size_t before = engine_commands().size();
  Json::Value envelope = rt->handle(set("r1", "nat", 3));
  EXPECT_EQ(envelope["request_id"], "r1");
  Json::Value data = envelope["data"];
  EXPECT_EQ(data["network"]["interfaces"][0]["link_state"], "connected");
  EXPECT_EQ(data["config_revision"].asUInt64(), 4u);
  EXPECT_JSON(saved(), data);
  // Forwards first, then the link.
  EXPECT_EQ(sent(before), (std::vector<std::string>{"hostfwd_add netdev-nic-a tcp:127.0.0.1:2222-10.0.2.15:22",
                                                    "set_link nic-a up"}));
  Json::Value journal = record("r1");
  EXPECT_EQ(journal["state"], "completed");
  EXPECT_EQ(journal["nic_id"], "nic-a");
  EXPECT_EQ(journal["runtime_id"], rt->runtime_id);
  EXPECT_EQ(journal["before"]["config_revision"], 3);
  EXPECT_JSON(journal["after"], data);
  EXPECT_JSON(transaction(), journal);

  // The same request again answers the first outcome and sends nothing; the
  // same id with other arguments, even a revision written as text, is refused.
  before = engine_commands().size();
  EXPECT_JSON(rt->handle(set("r1", "nat", 3))["data"], data);
  for (const Json::Value& other : {set("r1", "disconnected", 3), set("r1", "nat", "3"), set("r1", "nat", 3, Json::Value())}) {
    Error conflict = expect_error([&] { rt->handle(other); });
    EXPECT_EQ(conflict.code, "REQUEST_CONFLICT");
    EXPECT_STREQ(conflict.what(), "Network request ID has different arguments");
  }
  EXPECT_EQ(engine_commands().size(), before);

  // Disconnecting takes the link down first, then the forward away.
  data = rt->handle(set("r2", "disconnected", 4, Json::Value()))["data"];
  EXPECT_EQ(data["network"]["interfaces"][0]["link_state"], "disconnected");
  EXPECT_EQ(data["config_revision"].asUInt64(), 5u);
  EXPECT_EQ(sent(before), (std::vector<std::string>{"set_link nic-a down", "hostfwd_remove netdev-nic-a tcp:127.0.0.1:2222"}));
  EXPECT_EQ(rt->handle(request("vm1", "status"))["data"]["network"]["interfaces"][0]["effective"]["state"], "inactive");
}

TEST_F(RuntimeNetwork, RefusedRequestsWriteNoRecordAndNoChangeWritesOnlyItsOwn) {
  rt->binding_failures["nic-a"] = decode(R"({"code": "NETWORK_BINDING_INVALID", "cleanup_pending": false})");
  struct Case {
    Json::Value request;
    const char* code;
    const char* message;
  } cases[] = {
      {set("", "nat", 3), "INVALID_ARGUMENT", "Network changes require a request ID"},
      {set("v", "up", 3), "INVALID_ARGUMENT", "Live network mode must be nat or disconnected"},
      {set("v", "nat", 3, "nic-b"), "NIC_NOT_FOUND", "Network interface does not belong to this VM"},
      {set("v", "nat", 2), "CONFIG_CONFLICT", "Config revision mismatch"},
      {set("v", "nat", "3"), "CONFIG_CONFLICT", "Config revision mismatch"},
      {set("v", "nat", 3), "NETWORK_BINDING_REQUIRED",
       "LAN binding was lost; stop this VM and explicitly confirm its LAN forwarding again"},
  };
  const size_t before = engine_commands().size();
  for (const Case& c : cases) {
    Error error = expect_error([&] { rt->handle(c.request); });
    EXPECT_EQ(error.code, c.code) << encode(c.request);
    EXPECT_STREQ(error.what(), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "network-requests" ));
  EXPECT_EQ(engine_commands().size(), before);

  // The refused id is free for other arguments. The card is already
  // disconnected: the answer is the configuration as it stands, recorded
  // completed without a change, and nothing reaches the engine.
  Json::Value data = rt->handle(set("v", "disconnected", 3))["data"];
  EXPECT_EQ(data["config_revision"], 3);
  EXPECT_EQ(record("v")["state"], "completed");
  EXPECT_FALSE(record("v").isMember("before"));
  EXPECT_FALSE(std::filesystem::exists(root / "vms" / "vm1" / "network-transaction.json"));
  EXPECT_EQ(engine_commands().size(), before);

  // A disabled card is refused.
  rt.reset();
  Json::Value config = write_vm("vm1", 2);
  config["network"]["interfaces"][0]["enabled"] = false;
  save_json(root / "vms" / "vm1" / "config.json", config);
  rt = std::make_unique<Runtime>(root, "vm1", "req-start");
  Error disabled = expect_error([&] { rt->handle(set("w", "nat", 3)); });
  EXPECT_EQ(disabled.code, "NIC_DISABLED");
  EXPECT_STREQ(disabled.what(), "The selected network interface is disabled");
}

TEST_F(RuntimeNetwork, EngineRefusalRollsBackAndIsAnsweredAgain) {
  // Two forwards; the second cannot be added: the first is taken away again
  // after the link is set down, and the conflict of the second is reported.
  Json::Value config = write_vm("vm1", 2);
  Json::Value second = config["network"]["interfaces"][0]["forwards"][0];
  second["rule_id"] = "fwd-web";
  second["host_port"] = 8080;
  second["guest_port"] = 80;
  config["network"]["interfaces"][0]["forwards"].append(second);
  save_json(root / "vms" / "vm1" / "config.json", config);
  rt.reset();
  rt = std::make_unique<Runtime>(root, "vm1", "req-start");
  behave(R"({"hmp": {"hostfwd_add netdev-nic-a tcp:127.0.0.1:8080-10.0.2.15:80": "Error: port in use\r\n"}})");
  size_t before = engine_commands().size();
  Error refused = expect_error([&] { rt->handle(set("r1", "nat", 3)); });
  EXPECT_EQ(refused.code, "NETWORK_PORT_CONFLICT");
  EXPECT_STREQ(refused.what(), "Cannot acquire NAT forwarding endpoint");
  EXPECT_JSON(refused.details, object({{"nic_id", "nic-a"}, {"rule_id", "fwd-web"}, {"engine_message", "Error: port in use\r\n"}}));
  EXPECT_EQ(sent(before), (std::vector<std::string>{"hostfwd_add netdev-nic-a tcp:127.0.0.1:2222-10.0.2.15:22",
                                                    "hostfwd_add netdev-nic-a tcp:127.0.0.1:8080-10.0.2.15:80",
                                                    "set_link nic-a down",
                                                    "hostfwd_remove netdev-nic-a tcp:127.0.0.1:2222"}));
  EXPECT_TRUE(rt->config_consistent);
  EXPECT_EQ(record("r1")["state"], "rejected");
  EXPECT_EQ(record("r1")["error"]["code"], "NETWORK_PORT_CONFLICT");
  EXPECT_EQ(transaction()["state"], "rejected");
  EXPECT_EQ(saved()["config_revision"], 3);
  EXPECT_EQ(rt->config["network"]["interfaces"][0]["link_state"], "disconnected");

  // The replay fails the same way without reaching the engine.
  before = engine_commands().size();
  Error again = expect_error([&] { rt->handle(set("r1", "nat", 3)); });
  EXPECT_EQ(again.code, refused.code);
  EXPECT_STREQ(again.what(), refused.what());
  EXPECT_JSON(again.details, refused.details);
  EXPECT_EQ(engine_commands().size(), before);
}

TEST_F(RuntimeNetwork, UncertainOutcomeLeavesARecordAndDivergesTheRuntime) {
  rt->handle(set("r1", "nat", 3));
  // The engine does not confirm the forward's removal: the card is down but
  // its host port may still be held.
  behave(R"({"hmp": {"hostfwd_remove": "host forwarding rule for tcp:127.0.0.1:2222 not found\r\n"}})");
  Error unknown = expect_error([&] { rt->handle(set("r2", "disconnected", 4)); });
  EXPECT_EQ(unknown.code, "STATE_UNKNOWN");
  EXPECT_STREQ(unknown.what(), "NIC is disconnected but forwarding cleanup is unconfirmed");
  EXPECT_FALSE(rt->config_consistent);
  EXPECT_EQ(record("r2")["state"], "unknown");
  EXPECT_EQ(record("r2")["error"]["code"], "STATE_UNKNOWN");
  EXPECT_EQ(saved()["config_revision"], 4);
  EXPECT_EQ(rt->handle(request("vm1", "status"))["data"]["config_consistent"], false);

  // Every further change, the replay included, is refused while diverged.
  const size_t before = engine_commands().size();
  EXPECT_EQ(expect_error([&] { rt->handle(set("r2", "disconnected", 4)); }).code, "STATE_UNKNOWN");
  EXPECT_EQ(expect_error([&] { rt->handle(set("r3", "disconnected", 4)); }).code, "STATE_UNKNOWN");
  EXPECT_EQ(engine_commands().size(), before);

  // After a restart the record still asks for reconciliation.
  rt.reset();
  behave("{}");
  rt = std::make_unique<Runtime>(root, "vm1", "req-start");
  Error pending = expect_error([&] { rt->handle(set("r2", "disconnected", 4)); });
  EXPECT_EQ(pending.code, "STATE_UNKNOWN");
  EXPECT_STREQ(pending.what(), "Previous link transaction needs reconciliation");
  EXPECT_JSON(pending.details, object({{"request_id", "r2"}}));
}

TEST_F(RuntimeNetwork, LostBindingDisconnectsWithoutTheEngine) {
  // A card whose lost binding was cleaned up is disconnected without a word
  // to the engine.
  rt->handle(set("r1", "nat", 3));
  rt->binding_failures["nic-a"] = decode(R"({"code": "NETWORK_BINDING_INVALID", "cleanup_pending": false})");
  size_t before = engine_commands().size();
  EXPECT_EQ(rt->handle(set("r2", "disconnected", 4))["data"]["config_revision"].asUInt64(), 5u);
  EXPECT_EQ(engine_commands().size(), before);
}

TEST_F(RuntimeNetwork, SchemaOneConnectsTheLegacyCard) {
  launch(1);
  const size_t before = engine_commands().size();
  Json::Value data = rt->handle(set("r1", "nat", 3, Json::Value()))["data"];
  EXPECT_EQ(data["network"]["mode"], "nat");
  EXPECT_EQ(data["config_revision"].asUInt64(), 4u);
  EXPECT_EQ(sent(before), (std::vector<std::string>{"set_link nic0 up"}));
}

}  // namespace
}  // namespace orvik
