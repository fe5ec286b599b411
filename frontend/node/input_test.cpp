// Remote input as tables: the closed documents of an input channel, the
// node's session against a machine made by the product (its runtime's
// status answered by a stand-in on the machine's endpoint) with an executor
// that records what would reach the runtime, the client's request journal
// and the role's request checks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/node/input_journal.h"
#include "frontend/node/testing/channel_fixtures.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/rpc.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_cloud_test::error_of;

// One text for every refusal with a code: respond replaces the error's own message, so the tests
// tell the cases apart by code alone.
const char* const kEnded = "The connection's exclusive guest control ended; input was not replayed";
const std::string kRun = "run-" + std::string(32, '1');
// Made of twos, while the session's provisional id is made of zeros; a mix-up of the two shows at
// once.
const std::string kSessionId = "session-" + std::string(32, '2');

// A well-formed target for tests that look only at documents. No machine of this name exists, so
// it cannot be used where the target is resolved on disk.
Json::Value binding() {
  return object({{"schema", "orvik-vm-target/1"}, {"ref", orvik_node_test::kNode + "/vm-" + std::string(32, '3')},
                 {"node_id", orvik_node_test::kNode}, {"root_id", orvik_node_test::kRoot},
                 {"vm_id", "vm-" + std::string(32, '3')}, {"placement_revision", 1}});
}

// The token as granted. Epoch 2 differs from the provisional epoch 1, so a test can see which of
// the two was sent.
Json::Value token() { return object({{"session_id", kSessionId}, {"epoch", 2}, {"runtime_id", kRun}}); }

// Gives the code of the error that `f` throws; an empty string stands for success, which is why
// the tests compare with "".
std::string code_of(const std::function<void()>& f) { return error_of(f).code; }

// ---------------------------------------------------------------- records

TEST(NodeInputRecords, ArgumentDocuments) {
  struct Case {
    const char* action;
    Json::Value arguments;
    bool valid;
  };
  const auto key = [](const std::string& k) { return object({{"key", k}}); };
  const auto move = [](const char* mode, Json::Value x, Json::Value y) {
    return object({{"mode", mode}, {"x", x}, {"y", y}});
  };
  // The rows come in pairs around each limit: a chord of eight keys passes and nine fail, a key of
  // 64 characters passes and 65 fail, a move of 1000000 passes and 1000001 fails, 100 wheel steps
  // pass and 101 fail. 5.0 counts as a whole number, but 1.5, the string "1" and true do not.
  // Key-down and key-up take one key, never a chord, and a repeated key in a chord is refused.
  const Case cases[] = {
      {"key", key("ctrl+alt+delete"), true},
      {"key-down", key("ctrl+alt+delete"), false},
      {"key-up", key("ctrl+alt+delete"), false},
      {"key-down", key("shift"), true},
      {"key", key("+a"), false},
      {"key", key("a+"), false},
      {"key", key("a++b"), false},
      {"key", key("a+b+a"), false},
      {"key", key("a+b+c+d+e+f+g+h"), true},
      {"key", key("a+b+c+d+e+f+g+h+i"), false},
      {"key", key("A"), false},
      {"key", key("a b"), false},
      {"key", key(std::string(64, 'a')), true},
      {"key", key(std::string(65, 'a')), false},
      {"key", object({{"key", "a"}, {"extra", 1}}), false},
      {"move", move("relative", 1000000, -1000000), true},
      {"move", move("relative", 1000001, 0), false},
      {"move", move("absolute", -5, 3), true},
      {"move", move("sideways", 1, 1), false},
      {"move", move("relative", 1.5, 1), false},
      {"move", move("relative", 5.0, 1), true},
      {"move", move("relative", "1", 1), false},
      {"button", object({{"button", "left"}, {"state", "click"}}), true},
      {"button", object({{"button", "left"}, {"state", "click"}, {"x", 1}}), false},
      {"button", object({{"button", "side"}, {"state", "click"}}), false},
      {"button", object({{"button", "right"}, {"state", "hold"}}), false},
      {"wheel", object({{"steps", 0}}), false},
      {"wheel", object({{"steps", 100}}), true},
      {"wheel", object({{"steps", -100}}), true},
      {"wheel", object({{"steps", 101}}), false},
      {"wheel", object({{"steps", true}}), false},
      {"scroll", object({{"steps", 1}}), false},
      {"key", Json::Value("a"), false},
  };
  for (const Case& c : cases) {
    // The action is named without the "input-" prefix, as the session passes it on.
    const Error e = error_of([&] { validate_node_input_arguments(c.action, c.arguments); });
    if (c.valid) {
      EXPECT_EQ(e.code, "") << c.action << " " << encode(c.arguments);
    } else {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << c.action << " " << encode(c.arguments);
      // The text is the same for each kind of bad argument, so it does not tell which member was
      // wrong.
      EXPECT_STREQ(e.what(), "Use a fixed bounded guest input operation");
    }
  }
}

TEST(NodeInputRecords, TokensAndResults) {
  Json::Value fourth = token();
  fourth["extra"] = 1;
  Json::Value zero = token();
  zero["epoch"] = 0;
  Json::Value upper = token();
  upper["runtime_id"] = "run-" + std::string(32, 'A');
  // In order: an extra member, an epoch below 1, upper case in the runtime id, a string instead of
  // an object, and null.
  for (const Json::Value& bad : {fourth, zero, upper, Json::Value("token"), Json::Value()}) {
    const Error e = error_of([&] { validate_node_control_token(bad); });
    EXPECT_EQ(e.code, "NODE_PROTOCOL_ERROR") << encode(bad);
    EXPECT_STREQ(e.what(), "Remote input result differs from its exact control connection");
  }
  EXPECT_EQ(code_of([] { validate_node_control_token(token()); }), "");

  // A closing result that fits in every member. Each bad record below is a copy with one change,
  // so only that change can cause the refusal.
  const Json::Value control = object({{"schema", "orvik-node-control/1"}, {"target", binding()}, {"request_id", "r1"},
                                      {"channel_id", orvik_node_test::kChannel}, {"sequence", 3}, {"next_sequence", 4},
                                      {"control", token()}, {"state", "released"}, {"owner_kind", "remote"},
                                      {"initiator_kind", "cli"}, {"lease_ms", 0}});
  // The expectations stay the same for every record: request r1, the test channel, sequence 3,
  // state released.
  const auto closing = [&](const Json::Value& record) {
    return code_of([&] {
      validate_node_control_result(record, binding(), "r1", orvik_node_test::kChannel, 3, "released");
    });
  };
  EXPECT_EQ(closing(control), "");
  Json::Value leased = control;
  // A released control has no lease left; 10000 belongs to the held state.
  leased["lease_ms"] = 10000;
  Json::Value same_next = control;
  // next_sequence must be one above the sequence, so for 3 only 4 is right.
  same_next["next_sequence"] = 3;
  Json::Value other_request = control;
  other_request["request_id"] = "r2";
  Json::Value local_owner = control;
  // The owner is "remote" whoever started the session; "cli" belongs in initiator_kind.
  local_owner["owner_kind"] = "cli";
  for (const Json::Value& bad : {leased, same_next, other_request, local_owner}) {
    EXPECT_EQ(closing(bad), "NODE_PROTOCOL_ERROR") << encode(bad);
  }
  // The same record turned into a held one: both the state and the lease have to change together.
  Json::Value held = control;
  held["state"] = "held";
  held["lease_ms"] = 10000;
  EXPECT_EQ(code_of([&] { validate_node_control_result(held, binding(), "r1", orvik_node_test::kChannel, 3, "held"); }),
            "");

  // Unlike a control result, an input result has neither next_sequence nor state, and it is
  // compared with the whole token.
  const Json::Value input = object({{"schema", "orvik-node-input/1"}, {"target", binding()}, {"request_id", "r1"},
                                    {"channel_id", orvik_node_test::kChannel}, {"sequence", 5}, {"control", token()},
                                    {"submitted", true}, {"guest_result_verified", false}});
  const auto typed = [&](const Json::Value& record) {
    return code_of([&] {
      validate_node_input_result(record, binding(), "r1", orvik_node_test::kChannel, 5, token());
    });
  };
  EXPECT_EQ(typed(input), "");
  Json::Value verified = input;
  // A submission can never prove what the guest did with it, so true is refused here.
  verified["guest_result_verified"] = true;
  Json::Value other_epoch = input;
  // Only the epoch inside the token differs, which shows that the token is compared by its members
  // and not just for its form.
  other_epoch["control"]["epoch"] = 3;
  Json::Value later = input;
  later["sequence"] = 6;
  for (const Json::Value& bad : {verified, other_epoch, later}) EXPECT_EQ(typed(bad), "NODE_PROTOCOL_ERROR") << encode(bad);
  // An expected target that is no binding fails as such.
  EXPECT_EQ(code_of([&] {
              // The caller's own argument is at fault here, not the node's answer, so the code is
              // INVALID_ARGUMENT instead of NODE_PROTOCOL_ERROR.
              validate_node_input_result(input, Json::Value("x"), "r1", orvik_node_test::kChannel, 5, token());
            }),
            "INVALID_ARGUMENT");
}

TEST(NodeInputRecords, StartupBudgetAndUnavailableCodes) {
  const std::uint64_t now = host_uptime_ms();
  // With 300000 ms left, the cap of 500 decides, not the deadline.
  EXPECT_LE(node_input::startup_budget(now + 300000, 500), 500);
  // A deadline equal to the present leaves nothing; the call throws instead of returning 0.
  EXPECT_EQ(code_of([&] { node_input::startup_budget(now, 500); }), "NODE_INPUT_REQUEST_EXPIRED");
  // For these codes the command treats the role as absent and may start one.
  for (const char* code : {"STATE_UNKNOWN", "NETWORK_TIMEOUT", "NODE_CLIENT_UNAVAILABLE"}) {
    EXPECT_TRUE(node_input::unavailable(code));
  }
  // A mismatch must not count as absent, or the command would try to start a role beside one of
  // another build.
  EXPECT_FALSE(node_input::unavailable("NODE_CLIENT_VERSION_MISMATCH"));
  // 900000 ns is 0.9 ms. Less than one whole millisecond counts as spent, so the call throws.
  const node_input::Budget spent{node_monotonic_ns() + 900000};
  EXPECT_EQ(code_of([&] { spent.left(5000); }), "NODE_INPUT_REQUEST_EXPIRED");
  const node_input::Budget ample{node_monotonic_ns() + 60000 * orvik_node_test::kMs};
  // Of the 60000 ms available the limit of 5000 is returned exactly.
  EXPECT_EQ(ample.left(5000), 5000);
}

// ---------------------------------------------------------------- session

// A machine made by the product in a private home, registered as this
// node's root; its runtime is a stand-in serving the status on the
// machine's endpoint while the test holds runtime.lock.
class NodeInputSessionTest : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    ASSERT_EQ(orvik({"create", "alpha", "--preset", "dos", "--disk-mib", "0"}).status, 0);
    ASSERT_EQ(orvik({"root", "register", default_root().string()}).status, 0);
    // The ids are made by the product, so they are read back from its output instead of being set
    // by the test.
    root_id = orvik({"root", "list", "--json"}).envelope["data"]["roots"][0]["root_id"].asString();
    node_id = text_of(local_node_identity()["node_id"]);
    orvik_node_test::record_registration(array({object({{"root_id", root_id}, {"role", "manager"}})}));
    vm_id = orvik({"show", "alpha", "--json"}).envelope["data"]["config"]["vm_id"].asString();
    // Built from the real ids, because the session resolves this target on disk; the fixed
    // binding() would not be found there.
    target = object({{"schema", "orvik-vm-target/1"}, {"ref", node_id + "/" + vm_id}, {"node_id", node_id},
                     {"root_id", root_id}, {"vm_id", vm_id}, {"placement_revision", 1}});
    lock = std::make_unique<FileLock>(default_root() / "vms" / vm_id / "runtime.lock", false);
    runtime = std::thread([this] {
      serve(
          endpoint(default_root(), vm_id), [this] { return !stop.load(); },
          [this](const Json::Value&) {
            // The server thread reads `held` and `epoch` while the executor or the test changes
            // them, hence the mutex.
            std::lock_guard<std::mutex> hold(mutex);
            // The session compares this status with its token before each key. A test therefore
            // only has to change `held` or `epoch` here to play a runtime whose controller
            // changed.
            return object({{"schema_version", 1}, {"request_id", ""}, {"ok", true}, {"error", Json::Value()},
                           {"data", object({{"vm_id", vm_id}, {"root_id", root_id}, {"state", "running"}, {"name", "alpha"},
                                            {"runtime_id", kRun},
                                            {"control", object({{"held", held}, {"epoch", Json::UInt64(epoch)},
                                                                {"owner_kind", held ? Json::Value("cli")
                                                                                    : Json::Value()}})}})}});
          },
          [] {});
    });
  }
  // The server thread must end first: it uses the members and the endpoint inside the home. Only
  // then is the lock dropped and the home closed.
  void TearDown() override {
    stop.store(true);
    if (runtime.joinable()) runtime.join();
    lock.reset();
    close_home();
  }

  // Records every document; answers as the runtime would.
  NodeInputExecutor recorder() {
    return [this](const NodeVmTarget& resolved, const Json::Value& document, int timeout_ms) {
      EXPECT_EQ(resolved.target, target);
      EXPECT_GE(timeout_ms, 1);
      std::lock_guard<std::mutex> hold(mutex);
      // Recorded before the refusal below is thrown, so ops() also lists calls that failed.
      documents.append(document);
      const std::string op = document["op"].asString();
      // A set refusal makes every operation fail, the release included.
      if (!refusal.empty()) throw Error(refusal, "refused");
      if (op == "control.open") {
        // From here on the status reports control as held; without this the first key would fail
        // the session's controller check.
        held = true;
        return object({{"session_id", kSessionId}, {"owner_kind", document["owner_kind"]}, {"epoch", Json::UInt64(epoch)},
                       {"lease_ms", 10000}});
      }
      if (op == "control.close") {
        held = false;
        // The epoch in the answer is one higher, but the member stays as it is; the session looks
        // only at "released".
        return object({{"released", true}, {"epoch", Json::UInt64(epoch + 1)}});
      }
      if (op == "control.renew") {
        // The owner kind is always "cli" here, so a session that renews has to be opened as "cli"
        // too.
        return object({{"session_id", kSessionId}, {"owner_kind", "cli"}, {"epoch", Json::UInt64(epoch)},
                       {"lease_ms", 10000}});
      }
      return object({{"submitted", true}, {"guest_result_verified", false}, {"runtime_id", kRun},
                     {"epoch", Json::UInt64(epoch)}});
    };
  }
  // Each call gives a new session with its own admission; the recorder and the gateway counter are
  // shared by all sessions of the test.
  std::unique_ptr<NodeInputSession> session() {
    return std::make_unique<NodeInputSession>(
        orvik_node_test::local_admission(node_id, root_id, "input", "node", "rtc-input-1"),
        orvik_node_test::current_gateway(node_id, root_id, "operator", &gateway_calls), recorder());
  }
  Json::Value request(const std::string& operation, std::uint64_t sequence, const Json::Value& arguments,
                      const Json::Value& control) const {
    // The request id follows the sequence, so sequence 3 is sent as "r3" and the answers can be
    // checked against it.
    return object({{"schema_version", 1}, {"request_id", "r" + std::to_string(sequence)}, {"operation", operation},
                   {"target", target}, {"sequence", Json::UInt64(sequence)}, {"control", control},
                   {"arguments", arguments}});
  }
  // The open carries sequence 0 and a null control, the only values that it accepts.
  Json::Value open_request() const { return request("control-open", 0, object({{"owner_kind", "cli"}}), Json::Value()); }
  Json::Value key(std::uint64_t sequence, const Json::Value& control) const {
    return request("input-key", sequence, object({{"key", "a"}}), control);
  }
  // The ops of the recorded documents.
  std::vector<std::string> ops() {
    // The watchdog may append a release at any time, so the list is copied under the mutex.
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<std::string> out;
    for (const Json::Value& d : documents) out.push_back(d["op"].asString());
    return out;
  }
  // The error must have exactly two members, code and message; any detail leaking from the node
  // would raise the size and fail.
  static void expect_ended(const Json::Value& envelope, const char* code) {
    EXPECT_EQ(envelope["ok"], false) << encode(envelope);
    EXPECT_EQ(envelope["error"]["code"], code) << encode(envelope);
    EXPECT_EQ(envelope["error"]["message"], kEnded);
    EXPECT_EQ(envelope["error"].size(), 2u);
    EXPECT_TRUE(envelope["data"].isNull());
  }

  std::string root_id, node_id, vm_id, refusal;
  Json::Value target;
  // Tests may index this directly only after their session is gone, because until then the
  // watchdog can still append.
  Json::Value documents{Json::arrayValue};
  std::unique_ptr<FileLock> lock;
  std::thread runtime;
  std::atomic<bool> stop{false};
  std::mutex mutex;
  bool held = false;
  std::uint64_t epoch = 2;
  int gateway_calls = 0;
};

TEST_F(NodeInputSessionTest, OpenInputCloseAndTheRecordsBetween) {
  {
    auto s = session();
    const Json::Value opened = s->respond(open_request());
    ASSERT_EQ(opened["ok"], true) << encode(opened);
    const Json::Value& control = opened["data"]["control"];
    // The granted token with epoch 2, not the provisional one with which the open began.
    EXPECT_EQ(control, token());
    EXPECT_EQ(code_of([&] {
                validate_node_control_result(opened["data"], target, "r0", orvik_node_test::kChannel, 0, "held");
              }),
              "");
    const Json::Value typed = s->respond(key(1, control));
    ASSERT_EQ(typed["ok"], true) << encode(typed);
    EXPECT_EQ(code_of([&] {
                validate_node_input_result(typed["data"], target, "r1", orvik_node_test::kChannel, 1, control);
              }),
              "");
    // Renewals use the same sequence as keys, so this is number 2 and the close is number 3.
    const Json::Value renewed = s->respond(request("control-renew", 2, Json::Value(Json::objectValue), control));
    EXPECT_EQ(renewed["data"]["state"], "held") << encode(renewed);
    const Json::Value closed = s->respond(request("control-close", 3, Json::Value(Json::objectValue), control));
    ASSERT_EQ(closed["ok"], true) << encode(closed);
    EXPECT_EQ(closed["data"]["state"], "released");
    EXPECT_EQ(closed["data"]["lease_ms"], 0);
    // The closing answer still names the token that was released, although the session has already
    // forgotten it.
    EXPECT_EQ(closed["data"]["control"], token());
    // Sequence 4 and the token would be right, but after a close the session answers nothing more.
    expect_ended(s->respond(key(4, control)), "STALE_CONTROL_EPOCH");
  }
  // The forwarded documents: the token, the runtime it belongs to, a fresh
  // request id each; no second close when the session went away.
  EXPECT_EQ(ops(), (std::vector<std::string>{"control.open", "input.key", "control.renew", "control.close"}));
  for (const Json::Value& d : documents) {
    EXPECT_EQ(d["expected_runtime_id"], kRun);
    // rfind with start position 0 finds the text only at the beginning, so 0 means "starts with".
    EXPECT_EQ(d["request_id"].asString().rfind("node-input-", 0), 0u);
  }
  // The second document is the key: the arguments are passed on at the top level, beside the
  // session id.
  EXPECT_EQ(documents[1]["key"], "a");
  EXPECT_EQ(documents[1]["session_id"], kSessionId);
}

// Each case makes one wrong step and expects three things: the right code, a session that stays
// ended, and at most one release sent to the runtime.
TEST_F(NodeInputSessionTest, RefusalsEndTheSessionAndReleaseOnce) {
  struct Case {
    const char* name;
    std::function<Json::Value(NodeInputSession&, const Json::Value& control)> step;
    const char* code;
    // The runtime operations expected over the session's whole life. An empty list also tells the
    // loop not to open control before the step.
    std::vector<std::string> ops;
  };
  const Json::Value empty(Json::objectValue);
  const std::vector<Case> cases = {
      {"renew before open", [&](NodeInputSession& s, const Json::Value&) {
         return s.respond(request("control-renew", 1, empty, token()));
       }, "STALE_CONTROL_EPOCH", {}},
      {"open with sequence 1", [&](NodeInputSession& s, const Json::Value&) {
         Json::Value r = open_request();
         // The open itself demands 0. It is refused before the executor is called, so nothing is
         // recorded.
         r["sequence"] = 1;
         return s.respond(r);
       }, "INVALID_ARGUMENT", {}},
      {"sequence 2 right after the open", [&](NodeInputSession& s, const Json::Value& control) {
         return s.respond(key(2, control));
       }, "INPUT_SEQUENCE_STALE", {"control.open", "control.close"}},
      {"a sequence above 4096", [&](NodeInputSession& s, const Json::Value& control) {
         return s.respond(key(4097, control));
       }, "INPUT_SEQUENCE_STALE", {"control.open", "control.close"}},
      {"another token", [&](NodeInputSession& s, const Json::Value& control) {
         Json::Value other = control;
         // Well-formed, but not the granted epoch 2: the request fails on the comparison, not on
         // the token's form.
         other["epoch"] = 9;
         return s.respond(key(1, other));
       }, "STALE_CONTROL_EPOCH", {"control.open", "control.close"}},
      {"a second open", [&](NodeInputSession& s, const Json::Value&) { return s.respond(open_request()); },
       "STALE_CONTROL_EPOCH", {"control.open", "control.close"}},
      {"the configuration changed", [&](NodeInputSession& s, const Json::Value& control) {
         // Changing the name is enough, since the session compares the whole configuration with
         // the one it bound at the open.
         const fs::path config = default_root() / "vms" / vm_id / "config.json";
         Json::Value changed = read_json(config);
         changed["name"] = "beta";
         std::ofstream(config) << encode(changed);
         return s.respond(key(1, control));
       }, "CONFIG_CHANGED", {"control.open", "control.close"}},
      {"another controller took over", [&](NodeInputSession& s, const Json::Value& control) {
         {
           std::lock_guard<std::mutex> hold(mutex);
           // The status now reports epoch 3 while the token says 2, as after a takeover. The key
           // itself is correct; the check before forwarding stops it.
           epoch = 3;
         }
         return s.respond(key(1, control));
       }, "STALE_CONTROL_EPOCH", {"control.open", "control.close"}},
      {"arguments of another action", [&](NodeInputSession& s, const Json::Value& control) {
         // "a+b" would do for "input-key", but key-down takes a single key.
         return s.respond(request("input-key-down", 1, object({{"key", "a+b"}}), control));
       }, "INVALID_ARGUMENT", {"control.open", "control.close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> hold(mutex);
      // The cases share one machine and recorder, so records, holder and epoch go back to their
      // start before each.
      documents = Json::Value(Json::arrayValue);
      held = false;
      epoch = 2;
    }
    {
      auto s = session();
      Json::Value control;
      // Cases that fail before or during the open keep a null control; their step does not use it.
      if (!c.ops.empty()) {
        const Json::Value opened = s->respond(open_request());
        ASSERT_EQ(opened["ok"], true) << encode(opened);
        control = opened["data"]["control"];
      }
      expect_ended(c.step(*s, control), c.code);
      // The next request, right as it is, meets the ended session.
      expect_ended(s->respond(key(1, control.isNull() ? token() : control)), "STALE_CONTROL_EPOCH");
      // An open is refused as well, with the code of an ended session: an end cannot be undone on
      // the same connection.
      expect_ended(s->respond(open_request()), "STALE_CONTROL_EPOCH");
    }
    // Read after the session was destroyed, so a second release from the destructor would show up
    // here.
    EXPECT_EQ(ops(), c.ops);
    // Puts the name back for the next case. For cases that did not touch the file, this writes the
    // same content again.
    const fs::path config = default_root() / "vms" / vm_id / "config.json";
    Json::Value restored = read_json(config);
    restored["name"] = "alpha";
    std::ofstream(config) << encode(restored);
  }
}

TEST_F(NodeInputSessionTest, ARuntimeRefusingTheOpenIsReleasedWithTheProvisionalToken) {
  // Makes the recorder throw on the open and also on the release that follows; the session
  // swallows the second failure.
  refusal = "CONTROL_BUSY";
  {
    auto s = session();
    // The runtime's own code reaches the client, while its text "refused" is replaced by the fixed
    // message.
    expect_ended(s->respond(open_request()), "CONTROL_BUSY");
  }
  // Stops the test on a difference, because the lines below index the second document.
  ASSERT_EQ(ops(), (std::vector<std::string>{"control.open", "control.close"}));
  // No answer ever gave a real session id, so the release names the provisional one: 32 zeros and
  // epoch 1.
  EXPECT_EQ(documents[1]["session_id"], "session-" + std::string(32, '0'));
  EXPECT_EQ(documents[1]["epoch"], 1);
  EXPECT_EQ(documents[1]["request_id"].asString().rfind("node-input-release-", 0), 0u);
}

TEST_F(NodeInputSessionTest, AnythingButAnObjectIsAnsweredWithoutAnId) {
  auto s = session();
  // A string, a number and an array. The second and third meet a session that has already ended,
  // yet get INVALID_ARGUMENT, because the form is checked before the end.
  for (const Json::Value& bad : {Json::Value("text"), Json::Value(5), Json::Value(Json::arrayValue)}) {
    const Json::Value answer = s->respond(bad);
    EXPECT_TRUE(answer["request_id"].isNull());
    EXPECT_EQ(answer["error"]["code"], "INVALID_ARGUMENT") << encode(answer);
  }
  // Nothing was bound, so ending the session had nothing to release.
  EXPECT_TRUE(ops().empty());
}

// The 121st request inside one second fails. The window is a second of the
// monotonic clock: when the 121 requests took longer here, the window
// started again and the 121st passes, as the rule says.
TEST_F(NodeInputSessionTest, TheRequestRateIsBoundPerSecond) {
  auto s = session();
  const Json::Value opened = s->respond(open_request());
  ASSERT_EQ(opened["ok"], true) << encode(opened);
  const Json::Value control = opened["data"]["control"];
  // Taken before the first key. The measured time is thus never shorter than the age of the
  // window, and less than a second here means the window cannot have started again.
  const auto first = std::chrono::steady_clock::now();
  // The open is not counted, so these are requests 1 to 120 of the window, and the last one just
  // fits.
  for (std::uint64_t n = 1; n <= 120; ++n) {
    const Json::Value answer = s->respond(key(n, control));
    ASSERT_EQ(answer["ok"], true) << n << " " << encode(answer);
  }
  const Json::Value last = s->respond(key(121, control));
  if (std::chrono::steady_clock::now() - first < std::chrono::seconds(1)) {
    expect_ended(last, "NODE_INPUT_CAPACITY");
  } else {
    EXPECT_EQ(last["ok"], true) << encode(last);
  }
}

// A session that never took control makes no runtime or gateway call from
// its watchdog, and its end sends nothing.
TEST_F(NodeInputSessionTest, AnIdleSessionsWatchdogIsSilent) {
  {
    auto s = session();
    // Long enough for two rounds of the watchdog, which come about every 500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  EXPECT_TRUE(ops().empty());
  // The watchdog asks the gateway only while control is held; before an open it leaves each round
  // early.
  EXPECT_EQ(gateway_calls, 0);
}

// The watchdog ends held control on its own: a lease nobody renews, and an
// admission that runs out. Each waits for the release the runtime receives
// (bounded well past the lease).
TEST_F(NodeInputSessionTest, TheWatchdogReleasesAnUnrenewedLeaseAndAnExpiredAdmission) {
  // The open is the first recorded operation, so a second one means that the release arrived. The
  // limit of 60 seconds only keeps a failing run from waiting for ever.
  const auto released = [this] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < limit) {
      if (ops().size() >= 2) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // With 60000 ms the lease of ten seconds runs out first; with 3000 ms the admission ends while
  // the lease still has time. Each round thus reaches a different end.
  for (const std::int64_t life_ms : {std::int64_t{60000}, std::int64_t{3000}}) {
    SCOPED_TRACE(life_ms);
    {
      std::lock_guard<std::mutex> hold(mutex);
      // Only the records need clearing: the release of the first round has already set `held` back
      // to false.
      documents = Json::Value(Json::arrayValue);
    }
    NodeChannelAdmission a = orvik_node_test::local_admission(node_id, root_id, "input", "node", "rtc-input-1");
    a.deadline = node_monotonic_ns() + life_ms * orvik_node_test::kMs;
    NodeInputSession s(a, orvik_node_test::current_gateway(node_id, root_id, "operator"), recorder());
    const Json::Value opened = s.respond(open_request());
    ASSERT_EQ(opened["ok"], true) << encode(opened);
    ASSERT_TRUE(released());
    EXPECT_EQ(ops(), (std::vector<std::string>{"control.open", "control.close"}));
    // The client learns of the watchdog's work only with its next request, which is refused
    // without being forwarded.
    expect_ended(s.respond(key(1, opened["data"]["control"])), "STALE_CONTROL_EPOCH");
  }
}

TEST_F(NodeInputSessionTest, ConstructionNeedsAnInputGrantOnTheNodeSide) {
  // Each pair has one wrong half: the action "show" on the node's side, and "input" on the
  // client's side. Either is enough for the refusal.
  for (const auto& [action, side] : std::vector<std::pair<std::string, std::string>>{{"show", "node"}, {"input", "client"}}) {
    const Error e = error_of([&] {
      NodeInputSession s(orvik_node_test::local_admission(node_id, root_id, action, side, "rtc-input-1"),
                         orvik_node_test::current_gateway(node_id, root_id, "operator"), recorder());
    });
    EXPECT_EQ(e.code, "NODE_PERMISSION_DENIED") << action << side;
  }
  EXPECT_EQ(code_of([&] {
              // The admission is right, but the gateway call is empty; the constructor rejects
              // this before it starts its watchdog.
              NodeInputSession s(orvik_node_test::local_admission(node_id, root_id, "input", "node", "rtc-input-1"),
                                 CloudCall(), recorder());
            }),
            "INVALID_ARGUMENT");
}

// ---------------------------------------------------------------- journal

class NodeInputJournal : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override { open_home(); }
  void TearDown() override { close_home(); }

  // A record with matching members for any state. The caller picks state and result, so it can
  // also build pairs that do not belong together.
  Json::Value record(const std::string& id, const std::string& state, const Json::Value& result) const {
    return object({{"schema_version", 1},
                   {"account", object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}})},
                   {"request_id", id},
                   {"request_ref", node_input::ref_for(binding(), id)},
                   {"reference", "vm1"},
                   {"target", binding()},
                   {"operation", "input-key"},
                   {"semantic_sha256", std::string(64, 'f')},
                   {"state", state},
                   {"result", result},
                   {"result_sha256", Json::Value()},
                   {"updated_at", timestamp()}});
  }
  // The stored answer of a submitted key. Its request id and request_ref must be those of the
  // record that holds it.
  Json::Value completed(const std::string& id) const {
    return object({{"schema_version", 1}, {"request_id", id}, {"ok", true}, {"operation_state", "completed"},
                   {"observed_at", timestamp()}, {"error", Json::Value()},
                   {"data", object({{"submitted", true}, {"guest_result_verified", false}, {"runtime_id", kRun},
                                    {"epoch", 2}, {"target", binding()},
                                    {"request_ref", node_input::ref_for(binding(), id)}})}});
  }
  // Takes the record because the details of a refusal are derived from it. So the record has to be
  // built first and its result filled in afterwards.
  Json::Value refused(const Json::Value& rec, const std::string& message) const {
    return object({{"schema_version", 1}, {"request_id", rec["request_id"]}, {"ok", false},
                   {"operation_state", "rejected"}, {"observed_at", timestamp()}, {"data", Json::Value()},
                   {"error", object({{"code", "CONTROL_BUSY"}, {"message", message}, {"retry", "explicit_only"},
                                     {"details", node_input::replay_error(rec)}})}});
  }
  // Saves the record, then reads it back: the code of the first failure.
  std::string round_trip(Json::Value rec) {
    const fs::path path = node_input::file_for(rec["request_id"].asString(), true);
    const std::string code = code_of([&] { node_input::save_record(path, rec); });
    if (!code.empty()) return code;
    return code_of([&] { node_input::read_record(path); });
  }
  // Writes the record as it is (no stamp) and reads it.
  std::string read_raw(const Json::Value& rec) {
    const fs::path path = node_input::file_for(rec["request_id"].asString(), true);
    std::ofstream(path) << encode(rec);
    return code_of([&] { node_input::read_record(path); });
  }
};

TEST_F(NodeInputJournal, RecordsThatDoNotFitTheirStateAreRefused) {
  // A completed record has a result, while an unknown or prepared one has none; all three survive
  // saving and reading.
  EXPECT_EQ(round_trip(record("a1", "completed", completed("a1"))), "");
  EXPECT_EQ(round_trip(record("a2", "unknown", Json::Value())), "");
  EXPECT_EQ(round_trip(record("a3", "prepared", Json::Value())), "");
  // Completed without an answer: a repeat would have nothing to return, so the reader refuses it.
  Json::Value no_result = record("b1", "completed", Json::Value());
  no_result["result_sha256"] = Json::Value();
  EXPECT_EQ(read_raw(no_result), "NODE_INPUT_HISTORY_INVALID");
  // The opposite case: a result in a record whose request was never sent.
  Json::Value prepared = record("b2", "prepared", completed("b2"));
  EXPECT_EQ(round_trip(prepared), "NODE_INPUT_HISTORY_INVALID");

  Json::Value base = record("c1", "rejected", Json::Value());
  // The message may have 512 characters. This one has exactly that many, and the next record has
  // one more and is refused.
  base["result"] = refused(base, std::string(512, 'm'));
  EXPECT_EQ(round_trip(base), "");
  Json::Value long_message = record("c2", "rejected", Json::Value());
  long_message["result"] = refused(long_message, std::string(513, 'm'));
  EXPECT_EQ(round_trip(long_message), "NODE_INPUT_HISTORY_INVALID");

  // An extra member anywhere, or a digest that does not match.
  const fs::path path = node_input::file_for("a1", false);
  // Read back as saved above, so it is valid in every member, and each change below is the only
  // reason for a refusal.
  const Json::Value good = read_json(path);
  // The empty string stands for the record itself and "data" for the object inside the result.
  for (const char* where : {"", "account", "result", "data"}) {
    Json::Value bad = good;
    Json::Value& at = std::string(where).empty()  ? bad
                      : std::string(where) == "data" ? bad["result"]["data"]
                                                     : bad[where];
    at["extra"] = 1;
    EXPECT_EQ(read_raw(bad), "NODE_INPUT_HISTORY_INVALID") << where;
  }
  Json::Value digest_off = good;
  // Right in form but not the digest of the stored result, as if the result had been altered after
  // saving.
  digest_off["result_sha256"] = std::string(64, '0');
  EXPECT_EQ(read_raw(digest_off), "NODE_INPUT_HISTORY_INVALID");
  Json::Value other_ref = good;
  // The reference names request a9 while the record is a1; both have to agree.
  other_ref["request_ref"] = node_input::ref_for(binding(), "a9");
  EXPECT_EQ(read_raw(other_ref), "NODE_INPUT_HISTORY_INVALID");
}

TEST_F(NodeInputJournal, BoundsCountEveryRecordButTheOneRewritten) {
  // Only the directory is wanted here; no record named "x" is written.
  const fs::path dir = node_input::file_for("x", true).parent_path();
  const std::string small = encode(record("z", "prepared", Json::Value()));
  // Fills the history to its limit of 4096 files. Their content does not fit their names, but
  // counting goes by files.
  for (int i = 0; i < 4096; ++i) {
    std::ofstream(dir / (std::to_string(i) + ".json")) << small;
  }
  // This would be file 4097, so it is refused, with a message that warns against clearing old
  // records to make room.
  Json::Value extra = record("n4097", "prepared", Json::Value());
  const Error full = error_of([&] { node_input::save_record(node_input::file_for("n4097", true), extra); });
  EXPECT_EQ(full.code, "NODE_INPUT_HISTORY_FULL");
  EXPECT_STREQ(full.what(), "Input replay barriers require explicit maintenance; do not discard an unknown request");
  // A rename keeps the count at 4096. Saving "kept" then replaces a file that is there already, so
  // a full history still lets a request record its progress.
  fs::rename(dir / "0.json", node_input::file_for("kept", true));
  Json::Value kept = record("kept", "prepared", Json::Value());
  EXPECT_EQ(code_of([&] { node_input::save_record(node_input::file_for("kept", true), kept); }), "");

  // A directory among the records is something the journal never makes. Saving stops with an
  // invalid history even for a record that may be rewritten.
  fs::create_directory(dir / "inner");
  Json::Value again = record("kept", "attempted", Json::Value());
  EXPECT_EQ(code_of([&] { node_input::save_record(node_input::file_for("kept", true), again); }),
            "NODE_INPUT_HISTORY_INVALID");
  // The two long members, 4096 and 16000 characters, bring this record above 20000 bytes. The
  // expected code is that of a full history, not of an invalid one.
  Json::Value oversized = record("big", "prepared", Json::Value());
  oversized["reference"] = std::string(4096, 'r');
  oversized["target"]["ref"] = std::string(16000, 'x');
  EXPECT_EQ(code_of([&] { node_input::save_record(node_input::file_for("big", true), oversized); }),
            "NODE_INPUT_HISTORY_FULL");
}

TEST_F(NodeInputJournal, CommandShapes) {
  const Json::Value none;
  // The command's form of control has two members, session id and epoch; the channel's token has
  // the runtime id as a third.
  const Json::Value local = object({{"session_id", kSessionId}, {"epoch", 2}});
  const Json::Value empty(Json::objectValue);
  // Each variant breaks one rule: an epoch of zero, a negative epoch, an extra member, and upper
  // case in the session id.
  Json::Value zero = local;
  zero["epoch"] = 0;
  Json::Value negative = local;
  negative["epoch"] = -1;
  Json::Value fourth = local;
  fourth["x"] = 1;
  Json::Value upper = local;
  upper["session_id"] = "session-" + std::string(32, 'A');
  struct Case {
    const char* operation;
    Json::Value arguments;
    Json::Value control;
    // An empty code means that the shape is accepted.
    const char* code;
    const char* message;
  };
  const char* const open = "Control open requires an initiator and no old session";
  const char* const exact = "Use the exact local session ID and epoch";
  const char* const held = "Held input requires explicit control open";
  // A click, a whole key, a wheel step or a move is complete in itself and needs no control.
  // Pressing or releasing alone leaves something held between commands, so button down or up and
  // key-down or key-up need an open session. An open is the reverse and must not bring an old one.
  const Case cases[] = {
      {"control-open", object({{"owner_kind", "cli"}}), none, "", ""},
      {"control-open", object({{"owner_kind", "CLI"}}), none, "INVALID_ARGUMENT", open},
      {"control-open", object({{"owner_kind", "cli"}, {"x", 1}}), none, "INVALID_ARGUMENT", open},
      {"control-open", object({{"owner_kind", "cli"}}), local, "INVALID_ARGUMENT", open},
      {"control-renew", empty, local, "", ""},
      {"control-renew", object({{"x", 1}}), local, "CONTROL_SESSION_REQUIRED",
       "Renew/close requires the existing client session"},
      {"control-close", empty, none, "CONTROL_SESSION_REQUIRED", "Renew/close requires the existing client session"},
      {"control-renew", empty, zero, "INVALID_ARGUMENT", exact},
      {"control-renew", empty, negative, "INVALID_ARGUMENT", exact},
      {"control-renew", empty, fourth, "INVALID_ARGUMENT", exact},
      {"control-renew", empty, upper, "INVALID_ARGUMENT", exact},
      {"input-button", object({{"button", "left"}, {"state", "click"}}), none, "", ""},
      {"input-button", object({{"button", "left"}, {"state", "down"}}), none, "CONTROL_SESSION_REQUIRED", held},
      {"input-button", object({{"button", "left"}, {"state", "up"}}), none, "CONTROL_SESSION_REQUIRED", held},
      {"input-key-down", object({{"key", "a"}}), none, "CONTROL_SESSION_REQUIRED", held},
      {"input-key-up", object({{"key", "a"}}), local, "", ""},
      {"input-key", object({{"key", "a"}}), none, "", ""},
      {"input-wheel", object({{"steps", 3}}), none, "", ""},
      {"input-move", object({{"mode", "relative"}, {"x", 1}, {"y", 2}}), none, "", ""},
      {"input-tap", empty, none, "INVALID_ARGUMENT", "Use a fixed control or guest input operation"},
  };
  for (const Case& c : cases) {
    const Error e = error_of([&] { node_input::command_shape(c.operation, c.arguments, c.control); });
    EXPECT_EQ(e.code, c.code) << c.operation << " " << encode(c.arguments) << " " << encode(c.control);
    // Tests the first character of the code; for accepted shapes there is no message to compare.
    if (*c.code) {
      EXPECT_STREQ(e.what(), c.message) << c.operation;
    }
  }
  // Two ids that differ only in case name two files.
  EXPECT_NE(node_input::file_for("Abc", false), node_input::file_for("abc", false));
  // The id is checked even when the path is only asked for and nothing is to be created.
  EXPECT_EQ(code_of([] { node_input::file_for("a b", false); }), "INVALID_ARGUMENT");
}

TEST_F(NodeInputJournal, DirectoryChecksAgainstTheCloud) {
  const node_input::Budget budget{node_monotonic_ns() + 60000 * orvik_node_test::kMs};
  // A fake cloud that answers by path and checks that each kind of question uses its own request
  // id prefix. Only the list of roots varies between the cases.
  const auto directory = [](const Json::Value& roots) {
    return [roots](const std::string&, const std::string& path, const Json::Value&, const std::string& id, int) {
      if (path == "/nodes/authority") {
        EXPECT_EQ(id.rfind("input-authority-", 0), 0u);
        // Observed and expiring at the same moment: an authority without any time left, which only
        // the last check of this test asks for.
        return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                       {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2024-01-01T00:00:00Z"}});
      }
      EXPECT_EQ(id.rfind("input-permission-", 0), 0u);
      return object({{"node_id", orvik_node_test::kNode}, {"state", "enrolled"}, {"roots", roots}});
    };
  };
  const auto root = [](const char* role) { return object({{"root_id", orvik_node_test::kRoot}, {"role", role}}); };
  // The root is listed twice, as view and as operator. One sufficient role is enough, even when it
  // is not the first.
  EXPECT_EQ(code_of([&] { node_input::current_grant(directory(array({root("view"), root("operator")})), binding(), budget); }),
            "");
  // With the view role alone the node is known and enrolled, but input is still refused.
  const Error viewer = error_of([&] { node_input::current_grant(directory(array({root("view")})), binding(), budget); });
  EXPECT_EQ(viewer.code, "NODE_PERMISSION_DENIED");
  EXPECT_STREQ(viewer.what(), "The current root does not grant guest input");
  Json::Value many(Json::arrayValue);
  // Every entry would grant input by itself; the list is refused for its 65 entries, with another
  // message than a missing role.
  for (int i = 0; i < 65; ++i) many.append(root("manager"));
  EXPECT_EQ(error_of([&] { node_input::current_grant(directory(many), binding(), budget); }).what(),
            std::string("The current node no longer grants access to this input record"));
  // The roots do not matter here; the account check asks only for the authority, whose end equals
  // its observation.
  const Error expired = error_of([&] { node_input::current_account(directory(Json::Value()), budget); });
  EXPECT_EQ(expired.code, "NODE_AUTHORITY_CHANGED");
  EXPECT_STREQ(expired.what(), "Normal input authority expired");
}

// ---------------------------------------------------------------- hub

class NodeInputHubTest : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    // The hub compares each request with this identity, so request() below has to state the same
    // version and build.
    set_node_input_identity("9.9.9", std::string(64, 'b'));
  }
  void TearDown() override { close_home(); }

  // Counts cloud calls; every one fails with a marker.
  NodeInputHub hub() {
    // TEST_REACHED in an answer proves that a request passed all local checks, and TEST_DIALED
    // would mean that a connection was tried.
    return NodeInputHub(
        [this](const std::string&, const std::string&, const Json::Value&, const std::string&, int) -> Json::Value {
          ++calls;
          throw Error("TEST_REACHED", "the cloud was asked");
        },
        [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { throw Error("TEST_DIALED", "dialed"); });
  }
  Json::Value request(std::uint64_t deadline) const {
    // Eleven members, all of them required. Ten are those that node_input_cli_command builds;
    // protocol_version is the extra one.
    return object({{"protocol_version", 1}, {"op", "input-client"}, {"client_version", "9.9.9"},
                   {"client_build_id", std::string(64, 'b')}, {"request_id", "h1"}, {"target", binding()},
                   {"reference", "vm1"}, {"operation", "input-key"}, {"arguments", object({{"key", "a"}})},
                   {"control", Json::Value()}, {"deadline_uptime_ms", Json::UInt64(deadline)}});
  }
  int calls = 0;
};

TEST_F(NodeInputHubTest, RequestChecksBeforeAnythingIsWritten) {
  NodeInputHub h = hub();
  // The status needs neither identity nor deadline and works without a request id, which comes
  // back as an empty string.
  const Json::Value status = h.handle(object({{"op", "status"}}));
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["request_id"], "");
  EXPECT_EQ(status["data"], object({{"version", "9.9.9"}, {"build_id", std::string(64, 'b')},
                                    {"role", "ordinary-user-input-client"}}));
  const std::uint64_t now = host_uptime_ms();
  // One member too many and, below, one too few: both are refused by their shape before any value
  // is looked at.
  Json::Value twelfth = request(now + 10000);
  twelfth["twelfth"] = 1;
  Json::Value no_control = request(now + 10000);
  no_control.removeMember("control");
  Json::Value other_build = request(now + 10000);
  // The same length with only the last character changed, so the form is valid and the comparison
  // has to catch it.
  other_build["client_build_id"] = std::string(63, 'b') + "c";
  Json::Value no_reference = request(now + 10000);
  no_reference["reference"] = "";
  Json::Value held = request(now + 10000);
  // A key held down without control, the case that command_shape refuses.
  held["operation"] = "input-key-down";
  struct Case {
    Json::Value request;
    const char* code;
  };
  // The deadlines lie on both sides of the allowed range: `now` is already reached and 400000 ms
  // is beyond the 300000 allowed. The wide margin keeps that row valid on a slow machine, since
  // the distance shrinks while the earlier rows run.
  const Case cases[] = {
      {twelfth, "NODE_INPUT_HISTORY_INVALID"},
      {no_control, "NODE_INPUT_HISTORY_INVALID"},
      {other_build, "NODE_CLIENT_VERSION_MISMATCH"},
      {request(now), "NODE_INPUT_REQUEST_EXPIRED"},
      {request(host_uptime_ms() + 400000), "NODE_INPUT_REQUEST_EXPIRED"},
      {no_reference, "INVALID_ARGUMENT"},
      {held, "CONTROL_SESSION_REQUIRED"},
      // Up to 300000 ms ahead is accepted: the checks go on to the cloud.
      {request(host_uptime_ms() + 299000), "TEST_REACHED"},
  };
  for (const Case& c : cases) {
    const Json::Value answer = h.handle(c.request);
    EXPECT_EQ(answer["error"]["code"], c.code) << encode(c.request);
  }
  // Only the last row got as far as the cloud; the others were refused locally.
  EXPECT_EQ(calls, 1);
  // The file name is the digest of a prefix and the request id. Its absence shows that even the
  // request that reached the cloud left no record, since it failed before one was due.
  EXPECT_FALSE(fs::exists(node_control_path() / "client-input-requests" /
                          (digest("orvik-client-input-request/1\nh1") + ".json")));
  // Having just handled requests, the hub must not report itself idle, or the role would stop
  // between two commands.
  EXPECT_FALSE(h.idle());
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// A node that the directory lists but that has no session: every
// acquisition fails at the node client and is recorded as refused; the
// target can be acquired again at once, and a repeat gets the stored
// failure without another attempt.
TEST_F(NodeInputHubTest, AFailedAcquisitionIsRecordedAndLeavesNoTrace) {
  // Counts the questions about the node only; those about the authority return earlier and are not
  // counted.
  int node_reads = 0;
  NodeInputHub h(
      [&](const std::string&, const std::string& path, const Json::Value&, const std::string&, int) {
        if (path == "/nodes/authority") {
          // Valid for an hour after its observation, so the account check passes, unlike in the
          // directory test above.
          return object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"session_family_id", "fam1"},
                         {"observed_at", "2024-01-01T00:00:00Z"}, {"authority_expires_at", "2024-01-01T01:00:00Z"}});
        }
        ++node_reads;
        // Enrolled and with the operator role, so the grant check passes and the failure comes
        // later, from the acquisition itself.
        return object({{"node_id", orvik_node_test::kNode}, {"state", "enrolled"}, {"revision", 1},
                       {"protocol", "orvik-node/1"}, {"tls_fingerprint", orvik_node_test::kFingerprint},
                       {"roots", array({object({{"root_id", orvik_node_test::kRoot}, {"role", "operator"}})})}});
      },
      [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { throw Error("TEST_DIALED", "dialed"); });
  Json::Value first = request(host_uptime_ms() + 30000);
  first["operation"] = "control-open";
  first["arguments"] = object({{"owner_kind", "cli"}});
  // The answer is kept because the record and the repeat below are compared with it as a whole.
  const Json::Value refused = h.handle(first);
  EXPECT_EQ(refused["error"]["code"], "NODE_OFFLINE") << encode(refused);
  EXPECT_EQ(refused["error"]["message"], "The client refused this input without replay");
  // The details tell the caller that the request is settled as rejected and that sending it again
  // under this id will not help.
  EXPECT_EQ(refused["error"]["details"]["state"], "rejected");
  EXPECT_EQ(refused["error"]["details"]["retryable"], false);
  const Json::Value record = node_input::read_record(node_input::file_for("h1", false));
  EXPECT_EQ(record["state"], "rejected");
  // What was returned is exactly what was stored; a repeat can therefore give the same answer.
  EXPECT_EQ(record["result"], refused);

  Json::Value retry = first;
  // A new id for the same target gets its own attempt. NODE_OFFLINE again, and not a busy target,
  // shows that the first failure left nothing reserved.
  retry["request_id"] = "h2";
  EXPECT_EQ(h.handle(retry)["error"]["code"], "NODE_OFFLINE");
  const int reads = node_reads;
  // The first id again: the stored refusal comes back unchanged, after the grant was checked once
  // more.
  EXPECT_EQ(h.handle(first), refused);
  EXPECT_EQ(node_reads, reads + 1);  // the grant check of the repeat, no node client
  // The same id with other arguments is a different request. It is refused rather than given the
  // answer of the first.
  Json::Value conflict = first;
  conflict["arguments"]["owner_kind"] = "sdl";
  EXPECT_EQ(h.handle(conflict)["error"]["code"], "REQUEST_CONFLICT");
  EXPECT_FALSE(h.idle());
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// The client's refusals that come before anything reaches the network.
TEST(NodeInputClientTable, RefusalsBeforeAnyExchange) {
  int calls = 0;
  // Counts and fails, so the test sees both whether the gateway was asked and at which call the
  // client stopped.
  const CloudCall api = [&](const std::string&, const std::string&, const Json::Value&, const std::string&,
                            int) -> Json::Value {
    ++calls;
    throw Error("TEST_REACHED", "the gateway was asked");
  };
  const NodePeerConnector dial = [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> {
    throw Error("TEST_DIALED", "dialed");
  };
  // A lifetime of 0 is refused by the constructor, before a client exists.
  EXPECT_EQ(error_of([&] { NodeInputClient c(binding(), "cli", 0, api, dial); }).what(),
            std::string("A bounded normal VM gateway is required"));
  // Only "cli", "sdl" and "web" can start control; "gui" is none of them.
  EXPECT_EQ(error_of([&] { NodeInputClient c(binding(), "gui", 1000, api, dial); }).what(),
            std::string("Remote control requires a fixed target and CLI/native/Web initiator"));
  NodeInputClient client(binding(), "cli", 30000, api, dial);
  // Joins code and text, since several refusals share the code INVALID_ARGUMENT and differ only in
  // their message.
  const auto failing = [&](const std::function<void()>& f) {
    const Error e = error_of(f);
    return e.code + " " + e.what();
  };
  // A budget of 0 ends this call but not the client: the calls below still meet their own checks.
  EXPECT_EQ(failing([&] { client.open_bounded("r1", 0); }), "INVALID_ARGUMENT Input budget expired");
  // Argument failures come before the budget.
  EXPECT_EQ(failing([&] { client.input_bounded("key", object({{"key", "A"}}), "r1", 0); }),
            "INVALID_ARGUMENT Use a fixed bounded guest input operation");
  // The key is valid here, so the missing control is what stops it.
  EXPECT_EQ(failing([&] { client.input("key", object({{"key", "a"}}), "r1"); }),
            "CONTROL_SESSION_REQUIRED Open exclusive control before sending remote input");
  // The space makes the id invalid; this is noticed before the client asks whether control is
  // open.
  EXPECT_EQ(failing([&] { client.renew("bad id"); }), "INVALID_ARGUMENT Use a fixed original VM request ID");
  EXPECT_EQ(calls, 0);
  // An open that fails past its checks ends the client for good.
  EXPECT_EQ(failing([&] { client.open("r1"); }), "TEST_REACHED the gateway was asked");
  // Refused without asking the gateway again, as the final count of 1 shows.
  EXPECT_EQ(failing([&] { client.open("r2"); }),
            "STALE_CONTROL_EPOCH This control connection ended; explicitly acquire a new one");
  NodeInputClient abandoned(binding(), "sdl", 30000, api, dial);
  // Abandoned without ever having been open, and still ended for good: the renewal gets the ended
  // code, not the one for missing control.
  abandoned.abandon();
  EXPECT_EQ(failing([&] { abandoned.renew("r1"); }),
            "STALE_CONTROL_EPOCH This control connection ended; explicitly acquire a new one");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace orvik

namespace orvik {
namespace {

// The role and the command's hand-over against stand-ins on the role's
// endpoint, in a private home.
class NodeInputRoleTest : public ::testing::Test, public orvik_cloud_test::CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    set_node_input_identity("9.9.9", std::string(64, 'b'));
    // Only the path; the tests that need the directory create it, and the last test puts a link in
    // its place.
    dir = node_control_path() / "input-client";
  }
  void TearDown() override {
    // The serving thread polls `stop` and uses the home, so it is joined before the home is
    // closed.
    stop.store(true);
    if (stand_in.joinable()) stand_in.join();
    close_home();
  }
  // Serves the role's endpoint: the status with `build_id`, every input
  // request answered by `answer`.
  void serve_stand_in(const std::string& build_id, std::function<Json::Value(const Json::Value&)> answer) {
    // Made here because the endpoint is served without the role's own start, which would otherwise
    // have created the directory.
    fs::create_directories(dir);
    // build_id and answer are captured by value, as the thread outlives this call.
    stand_in = std::thread([this, build_id, answer] {
      serve(
          endpoint(dir, "node-input-client"), [this] { return !stop.load(); },
          [build_id, answer](const Json::Value& request) {
            // Status probes are answered here and never reach `answer`, so a test that counts its
            // calls counts submissions only.
            if (request["op"] == "status") {
              return object({{"schema_version", 1}, {"request_id", request["request_id"]}, {"ok", true},
                             {"error", Json::Value()},
                             {"data", object({{"role", "ordinary-user-input-client"}, {"version", "9.9.9"},
                                              {"build_id", build_id}})}});
            }
            return answer(request);
          },
          [] {});
    });
  }
  Json::Value command() {
    // Always the id c1 and a timeout of 5000 ms, which the expected request_ref ending in
    // "/input/c1" relies on.
    return node_input_cli_command(binding(), "vm1", "input-key", object({{"key", "a"}}), Json::Value(), "c1", 5000);
  }

  fs::path dir;
  std::thread stand_in;
  std::atomic<bool> stop{false};
};

TEST_F(NodeInputRoleTest, AReplyOfAnotherRequestIsUnknownAndNeverResent) {
  int submissions = 0;
  serve_stand_in(std::string(64, 'b'), [&](const Json::Value& request) {
    ++submissions;
    EXPECT_EQ(request["client_build_id"], std::string(64, 'b'));
    // The deadline sent is an uptime, not a duration, so it can be compared directly with the
    // clock.
    EXPECT_GT(request["deadline_uptime_ms"].asUInt64(), host_uptime_ms());
    // Well-formed and successful, but for another request: the id alone makes the command distrust
    // it.
    return object({{"schema_version", 1}, {"request_id", "other"}, {"ok", true}});
  });
  const Error e = error_of([&] { command(); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Local input reply was not verified; query the original request_ref and do not resend keys");
  EXPECT_EQ(e.details, object({{"request_ref", orvik_node_test::kNode + "/" + orvik_node_test::kRoot + "/input/c1"},
                               {"target", binding()},
                               {"retryable", false},
                               {"guest_result_verified", false}}));
  // A second submission could type the key twice, so one is the only right number.
  EXPECT_EQ(submissions, 1);
  // Just outside the allowed range of 1 to 300000 on either side. Both are refused before a
  // request is made.
  for (int timeout : {0, 300001}) {
    EXPECT_EQ(code_of([&] {
                node_input_cli_command(binding(), "vm1", "input-key", object({{"key", "a"}}), Json::Value(), "c1",
                                       timeout);
              }),
              "INVALID_ARGUMENT");
  }
}

TEST_F(NodeInputRoleTest, ARoleOfAnotherBuildIsRefusedAndNothingStarts) {
  // The last character of the build id differs. The command stops at the first probe, so the
  // answer for input requests is not used.
  serve_stand_in(std::string(63, 'b') + "c", [](const Json::Value&) { return Json::Value(); });
  const Error e = error_of([&] { command(); });
  EXPECT_EQ(e.code, "NODE_CLIENT_VERSION_MISMATCH");
  // The start lock is opened only after a probe found no role. Its absence shows that the mismatch
  // did not lead to a start.
  EXPECT_FALSE(fs::exists(dir / "start.lock"));
}

TEST_F(NodeInputRoleTest, ARedirectedOrHeldRoleDirectoryIsRefused) {
  {
    // Plays a running role that holds its lock; the endpoint is not served.
    const FileLock held(dir / "role.lock", false);
    // A second role process ends at once with exit code 2.
    EXPECT_EQ(orvik({"__node-input-client"}).status, 2);
    // The same refusal inside this process: a held lock also stops a second holder in the process
    // that took it.
    const Error busy = error_of([] {
      node_input_client_serve(
          [](const std::string&, const std::string&, const Json::Value&, const std::string&, int) { return Json::Value(); },
          [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; });
    });
    EXPECT_EQ(busy.code, "OPERATION_BUSY");
  }
  // The directory has to go first, so that a link of the same name can take its place.
  fs::remove_all(dir);
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", dir);
  // Both ways into the directory are tried, serving and sending a command, because each calls
  // role_directory by itself.
  for (const auto& action : std::vector<std::function<void()>>{
           [] {
             node_input_client_serve(
                 [](const std::string&, const std::string&, const Json::Value&, const std::string&, int) {
                   return Json::Value();
                 },
                 [](const NodeChannelAdmission&) -> std::unique_ptr<NodePeerStream> { return nullptr; });
           },
           [this] { command(); }}) {
    const Error e = error_of(action);
    EXPECT_EQ(e.code, "ACCESS_DENIED");
    EXPECT_STREQ(e.what(), "Input client role cannot be redirected");
  }
  // The refusal comes before anything is created, so no lock, log or endpoint appears behind the
  // link.
  EXPECT_TRUE(fs::is_empty(base / "elsewhere"));
}

}  // namespace
}  // namespace orvik
