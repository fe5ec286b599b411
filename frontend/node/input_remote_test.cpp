// Remote control and keys as users drive them: computer B serves a running
// machine whose kernel prints every scan code on its serial log; computer
// A's commands take control, type and let go through A's input role, all
// signed in to one account of the cloud test server, in a private network
// namespace. An outside peer (aiortc, a process of its own) plays a client
// of B that breaks the rules.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/gateway.h"
#include "frontend/node/input.h"
#include "frontend/node/peering.h"
#include "frontend/node/rtc/testing/rtc_test_support.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::ProgramRun;
using orvik_node_test::Computer;
using orvik_node_test::Serving;

// A file of /proc; empty when the process is gone meanwhile.
std::string proc_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && in.read(buffer, sizeof buffer).gcount() > 0) text.append(buffer, static_cast<std::size_t>(in.gcount()));
  return text;
}

// The ids of the `__node-input-client` processes whose environment names
// `home` (a computer's application folder).
std::vector<pid_t> roles_of(const fs::path& home) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = proc_file(entry.path() / "cmdline");
    if (cmdline.find("__node-input-client") == std::string::npos) continue;
    const std::string environ = proc_file(entry.path() / "environ");
    if (environ.find("LOCALAPPDATA=" + home.string() + '\0') == std::string::npos) continue;
    const std::string stat = proc_file(entry.path() / "stat");
    if (stat.empty()) continue;
    if (stat.find(") Z") != std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class RemoteInputTwoComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = orvik_test::private_network(4);
    if (!reason.empty()) GTEST_SKIP() << reason;
    const fs::path iso = fs::path(std::getenv("ORVIK_EXE") ? std::getenv("ORVIK_EXE") : "orvik").parent_path() /
                         "tests" / "guest-kit" / "iso" / "boot.iso";
    if (!fs::exists(iso)) GTEST_SKIP() << "no test CD " << iso << " (build guest_iso)";
    server_.open_home();
    server_.start_server();
    server_.control("POST", "/test/nodes/control", object({{"owners", object({{"*", "owner_shared"}})}}));
    b_.join(server_);
    Json::Value config = b_data({"create", "vm1", "--preset", "dos", "--disk-mib", "0"});
    config["serial"] = true;
    orvik_cloud_test::spit(b_.base / "config.json", encode(config));
    config = b_data({"config", "apply", "vm1", "--file", (b_.base / "config.json").string(), "--revision",
                     config["config_revision"].asString()});
    b_data({"media", "attach", "vm1", "--device", "cd0", "--path", iso.string(), "--format", "raw", "--revision",
            config["config_revision"].asString()});
    b_data({"root", "register", b_.default_root().string()});
    const Json::Value roots = b_data({"root", "list"});
    for (const Json::Value& r : roots["roots"]) {
      if (fs::path(r["path"].asString()) == b_.default_root()) root_id_ = r["root_id"].asString();
    }
    ASSERT_FALSE(root_id_.empty());
    const Json::Value registered = b_data({"node", "register", "--name", "nodeB", "--grant", root_id_ + ":manager"});
    ASSERT_EQ(registered["enrollment_confirmed_current"], true) << encode(registered);
    const Json::Value shown = b_data({"show", "vm1"});
    vm_id_ = shown["config"]["vm_id"].asString();
    const std::string ref = shown["ref"].asString();
    target_ = object({{"schema", "orvik-vm-target/1"}, {"ref", ref}, {"node_id", ref.substr(0, 37)},
                      {"root_id", root_id_}, {"vm_id", vm_id_}, {"placement_revision", shown["placement_revision"]}});
    a_.join(server_);
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
    ASSERT_EQ(b_.run({"start", "vm1", "--json"}).envelope["ok"], true);
    ASSERT_TRUE(serial_has("ORVIK-MB-READY")) << serial();
  }
  void TearDown() override {
    for (pid_t pid : roles_of(a_.base / "appdata")) ::kill(pid, SIGKILL);
    serving_.reset();
    if (!a_.base.empty()) a_.close_home();
    if (!b_.base.empty()) {
      b_.run({"poweroff", "vm1", "--json"});
      b_.close_home();
    }
    server_.close_home();
  }
  Json::Value b_data(const std::vector<std::string>& args) {
    const ProgramRun r = b_.run(args);
    EXPECT_EQ(r.envelope["ok"], true) << r.out;
    return r.envelope["data"];
  }
  bool b_held() { return b_data({"show", "vm1"})["runtime"]["control"]["held"].asBool(); }
  std::string serial() const {
    return orvik_cloud_test::slurp(b_.default_root() / "vms" / vm_id_ / "logs" / "serial.log");
  }
  // Waits for `text` on B's serial log (only a hung guest reaches the bound).
  bool serial_has(const std::string& text) const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (std::chrono::steady_clock::now() < limit) {
      if (serial().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The scan codes the kernel printed after `from` bytes of the log.
  std::vector<std::string> codes(std::size_t from) const {
    std::vector<std::string> out;
    const std::string log = serial().substr(from);
    for (std::size_t at = log.find("ORVIK-MB-KEY "); at != std::string::npos; at = log.find("ORVIK-MB-KEY ", at + 1)) {
      out.push_back(log.substr(at + 13, 2));
    }
    return out;
  }
  // Waits until B's control flag is `held` (bound: the watchdog's pass and
  // a generous margin).
  bool b_held_becomes(bool held) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (b_held() == held) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  orvik_cloud_test::CloudPeer server_;
  Computer a_, b_;
  std::unique_ptr<Serving> serving_;
  std::string root_id_, vm_id_;
  Json::Value target_;
};

TEST_F(RemoteInputTwoComputers, ControlSessionKeysAndOneShotInput) {
  const ProgramRun opened = a_.run({"control", "open", "vm1", "--json"});
  ASSERT_EQ(opened.envelope["ok"], true) << opened.out;
  const Json::Value& session = opened.envelope["data"];
  EXPECT_TRUE(full_match(session["session_id"].asString(), "session-[0-9a-f]{32}"));
  EXPECT_EQ(session["lease_ms"], 10000);
  EXPECT_EQ(session["connection_owned"], true);
  EXPECT_EQ(session["target"], target_);
  EXPECT_TRUE(b_held());
  const ProgramRun renewed = a_.run({"control", "renew", "vm1", "--session-id", session["session_id"].asString(),
                                     "--epoch", session["epoch"].asString(), "--json"});
  ASSERT_EQ(renewed.envelope["ok"], true) << renewed.out;
  EXPECT_EQ(renewed.envelope["data"]["session_id"], session["session_id"]);
  EXPECT_EQ(renewed.envelope["data"]["lease_ms"], 10000);
  EXPECT_TRUE(b_held());

  std::size_t mark = serial().size();
  const ProgramRun typed = a_.run({"input", "key", "vm1", "--key", "a", "--session-id", session["session_id"].asString(),
                                   "--epoch", session["epoch"].asString(), "--json"});
  ASSERT_EQ(typed.envelope["ok"], true) << typed.out;
  EXPECT_EQ(typed.envelope["data"]["submitted"], true);
  EXPECT_EQ(typed.envelope["data"]["guest_result_verified"], false);
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY 9e")) << serial();
  EXPECT_EQ(codes(mark), (std::vector<std::string>{"1e", "9e"}));

  const ProgramRun down = a_.run({"input", "key-down", "vm1", "--key", "a", "--json"});
  EXPECT_EQ(down.envelope["error"]["code"], "CONTROL_SESSION_REQUIRED") << down.out;
  EXPECT_EQ(down.envelope["error"]["message"], "Held input requires explicit control open");

  const ProgramRun closed = a_.run({"control", "close", "vm1", "--session-id", session["session_id"].asString(),
                                    "--epoch", session["epoch"].asString(), "--json"});
  ASSERT_EQ(closed.envelope["ok"], true) << closed.out;
  EXPECT_EQ(closed.envelope["data"]["released"], true);
  EXPECT_FALSE(b_held());

  // One-shot input, then its repeat under the same request id: the stored
  // result, and no second code at B (the next key arrives right after).
  mark = serial().size();
  const ProgramRun once = a_.run({"input", "key", "vm1", "--key", "b", "--request-id", "k1", "--json"});
  ASSERT_EQ(once.envelope["ok"], true) << once.out;
  // The release after one-shot input has a second: on a busy host it can be
  // left unconfirmed, and B's lease then ends the control by itself.
  const std::string release = once.envelope["data"]["control_release_state"].asString();
  EXPECT_TRUE(release == "released" || release == "unconfirmed") << once.out;
  ASSERT_TRUE(b_held_becomes(false));
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY b0")) << serial();
  const ProgramRun again = a_.run({"input", "key", "vm1", "--key", "b", "--request-id", "k1", "--json"});
  ASSERT_EQ(again.envelope["ok"], true) << again.out;
  EXPECT_EQ(again.envelope, once.envelope);
  const ProgramRun other = a_.run({"input", "key", "vm1", "--key", "c", "--request-id", "k1", "--json"});
  EXPECT_EQ(other.envelope["error"]["code"], "REQUEST_CONFLICT") << other.out;
  ASSERT_EQ(a_.run({"input", "key", "vm1", "--key", "c", "--json"}).envelope["ok"], true);
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY ae")) << serial();
  EXPECT_EQ(codes(mark), (std::vector<std::string>{"30", "b0", "2e", "ae"}));
  EXPECT_TRUE(b_held_becomes(false));

  const ProgramRun shown =
      a_.run({"request", "show", target_["node_id"].asString() + "/" + root_id_ + "/input/k1", "--json"});
  ASSERT_EQ(shown.envelope["ok"], true) << shown.out;
  EXPECT_EQ(shown.envelope["data"]["state"], "completed");
  EXPECT_EQ(shown.envelope["data"]["result"], once.envelope);
}

// The role killed while it opens the connection of a request that it
// recorded as attempted: the command cannot tell what happened, and the
// same request id is never carried out again.
TEST_F(RemoteInputTwoComputers, ARoleKilledMidAttemptLeavesAnUnknownRequest) {
  server_.control("POST", "/test/input/hold");
  ProgramRun first;
  std::thread command([&] { first = a_.run({"input", "key", "vm1", "--key", "a", "--request-id", "u1", "--json"}); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server_.control("GET", "/test/input/held")["held"].asInt() < 1 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<pid_t> roles = roles_of(a_.base / "appdata");
  ASSERT_EQ(roles.size(), 1u);
  ::kill(roles[0], SIGKILL);
  server_.control("POST", "/test/input/release");
  command.join();
  EXPECT_EQ(first.envelope["error"]["code"], "OUTCOME_UNKNOWN") << first.out;
  EXPECT_EQ(first.envelope["error"]["details"]["retryable"], false);

  const std::size_t mark = serial().size();
  const ProgramRun again = a_.run({"input", "key", "vm1", "--key", "a", "--request-id", "u1", "--json"});
  EXPECT_EQ(again.envelope["error"]["code"], "OUTCOME_UNKNOWN") << again.out;
  EXPECT_EQ(again.envelope["error"]["message"],
            "This input request is not replayable; inspect its original request_ref and actual guest state");
  EXPECT_EQ(again.envelope["error"]["details"]["state"], "attempted");
  const std::string ref = target_["node_id"].asString() + "/" + root_id_ + "/input/u1";
  EXPECT_EQ(again.envelope["error"]["details"]["request_ref"], ref);
  const ProgramRun shown = a_.run({"request", "show", ref, "--json"});
  ASSERT_EQ(shown.envelope["ok"], true) << shown.out;
  EXPECT_EQ(shown.envelope["data"]["state"], "unknown");
  EXPECT_TRUE(shown.envelope["data"]["result"].isNull());
  // Nothing reached B's guest: a fresh key is the first code after the mark.
  ASSERT_EQ(a_.run({"input", "key", "vm1", "--key", "c", "--json"}).envelope["ok"], true);
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY ae")) << serial();
  EXPECT_EQ(codes(mark), (std::vector<std::string>{"2e", "ae"}));
}

// The input client of this process: destroyed while it holds control it
// releases it; abandoned, it sends nothing and B ends the session when the
// channel closes.
TEST_F(RemoteInputTwoComputers, AClientReleasesOnDestructionAndAnAbandonedOneEndsByItsChannel) {
  const std::size_t mark = serial().size();
  {
    const auto client = node_cloud_input_client(target_, "cli", 60000);
    const Json::Value opened = client->open("direct-open");
    EXPECT_EQ(opened["state"], "held");
    EXPECT_TRUE(b_held());
    const Json::Value typed = client->input("key", object({{"key", "a"}}), "direct-key");
    EXPECT_EQ(typed["sequence"], 1);
    EXPECT_EQ(typed["submitted"], true);
  }
  EXPECT_FALSE(b_held());
  ASSERT_TRUE(serial_has("ORVIK-MB-KEY 9e")) << serial();
  EXPECT_EQ(codes(mark), (std::vector<std::string>{"1e", "9e"}));

  const auto abandoned = node_cloud_input_client(target_, "cli", 60000);
  abandoned->open("direct-open-2");
  EXPECT_TRUE(b_held());
  abandoned->abandon();
  EXPECT_EQ(orvik_test::failure_of([&] { abandoned->renew("direct-renew"); }).code, "STALE_CONTROL_EPOCH");
  EXPECT_TRUE(b_held_becomes(false));
}

// Two first commands at once start one role; it ends by itself once nothing
// is held and it heard nothing for more than 20 s. A role of another build
// that answers is refused, and no second role starts.
TEST_F(RemoteInputTwoComputers, OneRolePerUserOfTheSameBuild) {
  std::thread first([&] { a_.run({"input", "wheel", "vm1", "--steps", "1", "--json"}); });
  std::thread second([&] { a_.run({"input", "wheel", "vm1", "--steps", "-1", "--json"}); });
  first.join();
  second.join();
  const std::vector<pid_t> roles = roles_of(a_.base / "appdata");
  ASSERT_EQ(roles.size(), 1u);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (::kill(roles[0], 0) == 0 && !roles_of(a_.base / "appdata").empty() &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(roles_of(a_.base / "appdata").empty()) << "the idle role is still running";

  // A stand-in of another build on the role's endpoint, holding role.lock.
  const fs::path dir = a_.node_control() / "input-client";
  const std::string version = a_.data({"version", "--json"})["version"].asString();
  std::atomic<bool> stop{false};
  FileLock role(dir / "role.lock", false);
  std::thread stand_in([&] {
    serve(
        endpoint(dir, "node-input-client"), [&] { return !stop.load(); },
        [&](const Json::Value& request) {
          return object({{"schema_version", 1}, {"request_id", request["request_id"]}, {"ok", true},
                         {"error", Json::Value()},
                         {"data", object({{"role", "ordinary-user-input-client"}, {"version", version},
                                          {"build_id", std::string(64, '0')}})}});
        },
        [] {});
  });
  const ProgramRun refused = a_.run({"input", "key", "vm1", "--key", "a", "--json"});
  stop.store(true);
  stand_in.join();
  EXPECT_EQ(refused.envelope["error"]["code"], "NODE_CLIENT_VERSION_MISMATCH") << refused.out;
  EXPECT_TRUE(roles_of(a_.base / "appdata").empty());
}

// The outside client: an input channel of A's account to B, its signalling
// carried by the test through the gateway, its requests given one by one.
class OutsideClient {
 public:
  explicit OutsideClient(const Json::Value& target) : target_(target) {
    const NodeVmGateway gateway(cloud_api_request, 30000);
    admission_ = NodeClientChannel::interactive(gateway.bounded(), gateway.grant(target, "input"))->take_connection();
    peer_ = std::make_unique<orvik_test::Program>(std::vector<std::string>{
        "/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", "input-client", "--binding",
        encode(node_channel_binding(admission_))});
    const std::string path = "/nodes/" + target["node_id"].asString() + "/rtc/" +
                             admission_.channel["channel_id"].asString() + "/client";
    Json::Value signals(Json::arrayValue);
    Json::Value offer;
    for (int i = 0; i < 200 && offer.isNull(); ++i) {
      const Json::Value line = peer_->line(100);
      if (line["type"] == "description") offer = line;
    }
    if (offer.isNull()) throw Error("TEST", "the outside client made no offer");
    cloud_api_request("POST", path, object({{"offset", 0}, {"signals", array({offer})}}), "rtc-signal-" + uuid(), 5000);
    for (int i = 0; i < 400; ++i) {
      const Json::Value read =
          cloud_api_request("GET", path + "?cursor=0", Json::Value(), "rtc-read-" + uuid(), 5000);
      for (const Json::Value& signal : read["signals"]) {
        if (signal["type"] == "description") {
          peer_->write(signal);
          if (peer_->event("ready", 20000).isNull()) throw Error("TEST", "no peer channel");
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw Error("TEST", "the node answered no offer");
  }
  // Sends one request; the node's envelope (null when none came).
  Json::Value exchange(const std::string& operation, std::uint64_t sequence, const Json::Value& arguments,
                       const Json::Value& control) {
    const std::string id = "outside-" + std::to_string(++requests_);
    peer_->write(object({{"payload", object({{"schema_version", 1}, {"request_id", id}, {"operation", operation},
                                              {"target", target_}, {"sequence", Json::UInt64(sequence)},
                                              {"control", control}, {"arguments", arguments}})}}));
    // The node's answer, or nothing when the channel closes first.
    for (;;) {
      const Json::Value line = peer_->line(20000);
      if (line.isNull() || line["event"] == "close") return Json::Value();
      if (line["event"] == "frame") return line["message"]["payload"];
    }
  }
  Json::Value open() { return exchange("control-open", 0, object({{"owner_kind", "cli"}}), Json::Value()); }

 private:
  Json::Value target_;
  NodeChannelAdmission admission_;
  std::unique_ptr<orvik_test::Program> peer_;
  int requests_ = 0;
};

TEST_F(RemoteInputTwoComputers, AnOutsideClientSkippingASequenceLosesControl) {
  OutsideClient client(target_);
  const Json::Value opened = client.open();
  ASSERT_EQ(opened["ok"], true) << encode(opened);
  EXPECT_TRUE(b_held());
  const Json::Value control = opened["data"]["control"];
  const Json::Value skipped = client.exchange("input-key", 2, object({{"key", "a"}}), control);
  EXPECT_EQ(skipped["error"]["code"], "INPUT_SEQUENCE_STALE") << encode(skipped);
  EXPECT_FALSE(b_held());
  const Json::Value after = client.exchange("input-key", 1, object({{"key", "a"}}), control);
  EXPECT_EQ(after["error"]["code"], "STALE_CONTROL_EPOCH") << encode(after);
}

TEST_F(RemoteInputTwoComputers, TheWatchdogEndsControlWhenTheGrantIsRevoked) {
  OutsideClient client(target_);
  const Json::Value opened = client.open();
  ASSERT_EQ(opened["ok"], true) << encode(opened);
  EXPECT_TRUE(b_held());
  server_.control("POST", "/test/vmops/grant", object({{"role", "view"}}));
  EXPECT_TRUE(b_held_becomes(false));
  // The channel's own currency check on B refuses the revoked grant as
  // well: the next request gets no answer, the channel ends.
  const Json::Value after = client.exchange("input-key", 1, object({{"key", "a"}}), opened["data"]["control"]);
  EXPECT_TRUE(after.isNull()) << encode(after);
}

}  // namespace
}  // namespace orvik
