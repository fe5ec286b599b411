// The browser viewer bridge's messages and bounds: every refusal of a
// malformed message, the replay and budget bounds, the mailbox bound and
// what the flush it causes does at the next tick, failed intents as the
// status's dispatch error, and the status around close. The session behind
// the bridge is real; its gateway is scripted to be unreachable.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/node/viewer.h"
#include "frontend/node/web_viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace orvik {
namespace {

using orvik_test::error_of;

const std::string kNode = "node-" + std::string(32, 'a');

// These six members are accepted by the session; SessionLimitsApply adds a seventh to see the
// target refused.
Json::Value target() {
  const std::string vm = "vm-" + std::string(32, '1');
  return object({{"schema", "orvik-vm-target/1"},
                 {"ref", kNode + "/" + vm},
                 {"node_id", kNode},
                 {"root_id", "root-" + std::string(32, 'b')},
                 {"vm_id", vm},
                 {"placement_revision", 1}});
}

// Every gateway call fails, so no controller can be verified. Session errors in these tests
// therefore come from local rules or from this scripted one, not from a real node.
Json::Value unreachable(const std::string&, const std::string&, const Json::Value&, const std::string&, int) {
  throw Error("NODE_UNREACHABLE", "scripted");
}

std::unique_ptr<NodePeerStream> no_stream(const NodeChannelAdmission&) {
  throw Error("NODE_UNREACHABLE", "scripted");
}

// Each bridge owns a live session until it is closed or destroyed, and live sessions count towards
// the capacity that SessionLimitsApply tests.
std::unique_ptr<NodeWebViewer> bridge() { return std::make_unique<NodeWebViewer>(target(), unreachable, no_stream); }

// A set, so that a comparison finds missing and extra members alike, whatever their order.
std::set<std::string> names(const Json::Value& value) {
  const Json::Value::Members m = value.getMemberNames();
  return {m.begin(), m.end()};
}

// A well-formed message of `operation` for the bridge.
Json::Value message(const NodeWebViewer& viewer, const std::string& operation, const std::string& id = uuid()) {
  // The viewer ID is read from the status, which has it before the first tick, while running and
  // after close, so this helper works at each stage. The default ID is new for each call, which
  // keeps tests clear of the replay check.
  Json::Value m = object({{"schema_version", 1},
                          {"viewer_id", viewer.status()["viewer_id"]},
                          {"operation", operation},
                          {"request_id", id}});
  // Adds exactly the fields `receive` requires for the operation; one more or one less would be
  // refused.
  if (operation == "active") m["active"] = true;
  if (operation == "input") {
    m["action"] = "key";
    m["arguments"] = object({{"key", "a"}});
    m["surface_generation"] = 1;
  }
  return m;
}

Json::Value focus(const NodeWebViewer& viewer, bool active) {
  Json::Value m = message(viewer, "active");
  m["active"] = active;
  return m;
}

TEST(NodeWebViewer, StatusBeforeTickAndAfterClose) {
  auto viewer = bridge();
  const Json::Value first = viewer->status();
  // Before the first tick the status is built by the bridge alone, so the session's members are
  // absent.
  EXPECT_EQ(names(first), (std::set<std::string>{"viewer_id", "target", "state", "automatic_input_replay"}));
  EXPECT_TRUE(full_match(first["viewer_id"].asString(), "viewer-[0-9a-f]{32}"));
  EXPECT_EQ(first["state"], "connecting");
  EXPECT_EQ(first["target"], target());
  EXPECT_EQ(first["automatic_input_replay"], false);
  EXPECT_NE(bridge()->status()["viewer_id"], first["viewer_id"]);

  // The gateway is unreachable, yet the tick still yields a status: owner_kind and control come
  // from the session, viewer_id and dispatch_error from the bridge.
  viewer->tick();
  const Json::Value ticked = viewer->status();
  EXPECT_EQ(ticked["viewer_id"], first["viewer_id"]);
  EXPECT_TRUE(ticked["dispatch_error"].isNull());
  EXPECT_EQ(ticked["automatic_input_replay"], false);
  EXPECT_EQ(ticked["owner_kind"], "web");
  EXPECT_TRUE(ticked.isMember("control"));

  viewer->close();
  // The second call finds the bridge closed and returns at once.
  viewer->close();
  const Json::Value closed = viewer->status();
  EXPECT_EQ(closed, object({{"viewer_id", first["viewer_id"]},
                            {"target", target()},
                            {"state", "disconnected"},
                            {"closed", true},
                            {"automatic_input_replay", false}}));
  EXPECT_EQ(viewer->frame(), nullptr);
  // A tick after close must leave the final status as it is and not touch the freed session.
  viewer->tick();
  EXPECT_EQ(viewer->status(), closed);
  // The message itself is well formed, so the refusal can come only from the bridge being closed.
  const Error after = error_of([&] { viewer->receive(message(*viewer, "take")); });
  EXPECT_EQ(after.code, "NODE_VIEW_EXPIRED");
  EXPECT_STREQ(after.what(), "This browser Viewer ended; input will not be replayed");
}

TEST(NodeWebViewer, MalformedMessages) {
  auto viewer = bridge();
  const std::string identity = "Viewer message needs its original surface identity and request ID";
  struct Case {
    const char* name;
    std::function<Json::Value(Json::Value)> change;
    const char* operation;
    std::string code;
    std::string text;
  };
  // Both helpers return a function that edits its own copy of a valid message, so each case
  // differs from an accepted message in one place.
  auto set = [](const char* key, Json::Value value) {
    return [key, value](Json::Value m) {
      m[key] = value;
      return m;
    };
  };
  auto drop = [](const char* key) {
    return [key](Json::Value m) {
      m.removeMember(key);
      return m;
    };
  };
  // The expected text tells which check refused. An operation that is not a string fails the
  // identity check, and an unknown name fails later, at the operation. A missing
  // surface_generation fails its own check before the members are compared, so it does not report
  // unknown fields. 1.0 and 2.0 are refused although their values are whole.
  const std::vector<Case> cases = {
      {"another viewer", set("viewer_id", "viewer-" + std::string(32, '0')), "take", "INVALID_ARGUMENT", identity},
      {"schema 2", set("schema_version", 2), "take", "INVALID_ARGUMENT", identity},
      {"schema as text", set("schema_version", "1"), "take", "INVALID_ARGUMENT", identity},
      {"schema as fraction", set("schema_version", 1.0), "take", "INVALID_ARGUMENT", identity},
      {"no schema", drop("schema_version"), "take", "INVALID_ARGUMENT", identity},
      {"no request id", drop("request_id"), "take", "INVALID_ARGUMENT", identity},
      {"empty request id", set("request_id", ""), "take", "INVALID_ARGUMENT", identity},
      {"request id with a dot", set("request_id", "a.b"), "take", "INVALID_ARGUMENT", identity},
      {"request id of 101", set("request_id", std::string(101, 'x')), "take", "INVALID_ARGUMENT", identity},
      {"numeric operation", set("operation", 3), "take", "INVALID_ARGUMENT", identity},
      {"not an object", [](Json::Value) { return Json::Value(Json::arrayValue); }, "take", "INVALID_ARGUMENT",
       identity},
      {"take with active", set("active", true), "take", "INVALID_ARGUMENT", "Unknown Viewer message fields"},
      {"release with action", set("action", "key"), "release", "INVALID_ARGUMENT", "Unknown Viewer message fields"},
      {"refresh with extra", set("extra", 1), "refresh", "INVALID_ARGUMENT", "Unknown Viewer message fields"},
      {"focus as text", set("active", "true"), "active", "INVALID_ARGUMENT", "Viewer focus must be a boolean"},
      {"focus missing", drop("active"), "active", "INVALID_ARGUMENT", "Viewer focus must be a boolean"},
      {"focus with extra", set("extra", 1), "active", "INVALID_ARGUMENT", "Unknown Viewer message fields"},
      {"generation 0", set("surface_generation", 0), "input", "INVALID_ARGUMENT",
       "Input needs its actual current surface generation"},
      {"generation negative", set("surface_generation", -1), "input", "INVALID_ARGUMENT",
       "Input needs its actual current surface generation"},
      {"generation as fraction", set("surface_generation", 2.0), "input", "INVALID_ARGUMENT",
       "Input needs its actual current surface generation"},
      {"generation missing", drop("surface_generation"), "input", "INVALID_ARGUMENT",
       "Input needs its actual current surface generation"},
      {"action as number", set("action", 1), "input", "INVALID_ARGUMENT",
       "Input needs its actual current surface generation"},
      {"unknown action", set("action", "paste"), "input", "INVALID_ARGUMENT",
       "Use a fixed bounded guest input operation"},
      {"arguments missing", drop("arguments"), "input", "INVALID_ARGUMENT",
       "Use a fixed bounded guest input operation"},
      {"input with extra", set("extra", 1), "input", "INVALID_ARGUMENT", "Unknown Viewer message fields"},
      {"unknown operation", set("operation", "paste"), "take", "INVALID_ARGUMENT", "Unknown Viewer operation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use one request ID on one viewer. If a refused message recorded it, the accepted
    // "take" after the loop would fail with REQUEST_CONFLICT.
    const Json::Value m = c.change(message(*viewer, c.operation, "same-id"));
    const Error e = error_of([&] { viewer->receive(m); });
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(std::string(e.what()), c.text);
  }
  // A refused message leaves nothing behind: its request id is still free.
  EXPECT_EQ(error_of([&] { viewer->receive(message(*viewer, "take", "same-id")); }).code, "");
  for (const char* operation : {"take", "release", "refresh", "active", "input"}) {
    SCOPED_TRACE(operation);
    EXPECT_EQ(error_of([&] { viewer->receive(message(*viewer, operation)); }).code, "");
  }
  EXPECT_EQ(error_of([&] { viewer->receive(focus(*viewer, false)); }).code, "");
  // 100 characters is the longest ID allowed, the counterpart of the refused 101 above.
  Json::Value longest = message(*viewer, "refresh", std::string(100, '_'));
  EXPECT_EQ(error_of([&] { viewer->receive(longest); }).code, "");
}

TEST(NodeWebViewer, RequestIdsAreNeverReplayed) {
  auto viewer = bridge();
  viewer->receive(message(*viewer, "take", "one"));
  // The operation differs from the first message's, which shows that the ID alone decides.
  const Error again = error_of([&] { viewer->receive(message(*viewer, "refresh", "one")); });
  EXPECT_EQ(again.code, "REQUEST_CONFLICT");
  EXPECT_STREQ(again.what(), "Viewer intent IDs cannot be replayed");
  // A release (taken in at once) records its id as well.
  viewer->receive(message(*viewer, "release", "two"));
  EXPECT_EQ(error_of([&] { viewer->receive(message(*viewer, "release", "two")); }).code, "REQUEST_CONFLICT");
}

TEST(NodeWebViewer, MailboxBound) {
  auto viewer = bridge();
  // Focus is gained first so that losing it, after the overflow, can be seen in the status.
  viewer->receive(focus(*viewer, true));
  viewer->tick();
  ASSERT_EQ(viewer->status()["active"], true);
  // Exactly fills the mailbox: no tick runs in between, so the intents pile up. An Error thrown
  // here would end the test as a failure.
  for (int i = 0; i < 64; ++i) viewer->receive(message(*viewer, "take"));
  const Error full = error_of([&] { viewer->receive(message(*viewer, "take", "sixty-fifth")); });
  EXPECT_EQ(full.code, "VIEWER_INPUT_BACKLOG");
  EXPECT_STREQ(full.what(), "Browser Viewer mailbox reached its finite bound");
  // The refused id was recorded; the mailbox is empty, so more fit again.
  EXPECT_EQ(error_of([&] { viewer->receive(message(*viewer, "take", "sixty-fifth")); }).code, "REQUEST_CONFLICT");
  // The overflow only set flags; this tick is what drops the focus and gives control back.
  viewer->tick();
  const Json::Value s = viewer->status();
  EXPECT_EQ(s["active"], false);  // focus dropped
  EXPECT_TRUE(s["dispatch_error"].isNull());  // none of the 64 takes was applied
  // A full 64 fit once more, so the overflow left nothing behind in the mailbox.
  for (int i = 0; i < 64; ++i) viewer->receive(message(*viewer, "take"));
}

TEST(NodeWebViewer, ReleaseFlushesEvenAFullMailbox) {
  auto viewer = bridge();
  // This viewer never gets focus, so applying any of these would leave NODE_VIEW_INPUT_INACTIVE in
  // the status. The empty error after the tick therefore proves that they were dropped.
  for (int i = 0; i < 64; ++i) viewer->receive(message(*viewer, "take"));
  // Accepted as message 65, because a release does not go through the mailbox.
  viewer->receive(message(*viewer, "release"));
  viewer->tick();
  EXPECT_TRUE(viewer->status()["dispatch_error"].isNull());
  // A take queued after the release is applied (and fails: no focus).
  viewer->receive(message(*viewer, "take"));
  viewer->tick();
  EXPECT_EQ(viewer->status()["dispatch_error"], "NODE_VIEW_INPUT_INACTIVE");
}

TEST(NodeWebViewer, LossOfFocusFlushesAndDeactivates) {
  auto viewer = bridge();
  viewer->receive(focus(*viewer, true));
  viewer->tick();
  ASSERT_EQ(viewer->status()["active"], true);
  // Queued while focused, then flushed by the loss of focus. Had it stayed queued, the tick would
  // deactivate first and the take would fail, leaving a dispatch error.
  viewer->receive(message(*viewer, "take"));
  viewer->receive(focus(*viewer, false));
  viewer->tick();
  EXPECT_EQ(viewer->status()["active"], false);
  EXPECT_TRUE(viewer->status()["dispatch_error"].isNull());
}

TEST(NodeWebViewer, FailedIntentDropsTheRestOfItsTick) {
  auto viewer = bridge();
  // The order matters: the take is applied before focus is gained and fails, and the focus message
  // behind it goes with the rest of the batch.
  viewer->receive(message(*viewer, "take"));
  viewer->receive(focus(*viewer, true));
  viewer->tick();
  Json::Value s = viewer->status();
  EXPECT_EQ(s["dispatch_error"], "NODE_VIEW_INPUT_INACTIVE");
  EXPECT_EQ(s["active"], false);  // the focus queued after the failed take was dropped
  // No intent is applied in this tick, so nothing clears the error.
  viewer->tick();
  EXPECT_EQ(viewer->status()["dispatch_error"], "NODE_VIEW_INPUT_INACTIVE");  // kept until the next success
  // A new message is needed, as the bridge does not retry the dropped one; its success clears the
  // error.
  viewer->receive(focus(*viewer, true));
  viewer->tick();
  s = viewer->status();
  EXPECT_TRUE(s["dispatch_error"].isNull());
  EXPECT_EQ(s["active"], true);
  // Input without a verified controller is refused by the session.
  viewer->receive(message(*viewer, "input"));
  viewer->tick();
  EXPECT_EQ(viewer->status()["dispatch_error"], "CONTROL_SESSION_REQUIRED");
}

TEST(NodeWebViewer, IntentBudget) {
  auto viewer = bridge();
  // Releases do not occupy the mailbox, so 4096 IDs can be spent without a tick and without
  // reaching the bound of 64.
  for (int i = 0; i < 4096; ++i) viewer->receive(message(*viewer, "release", "id-" + std::to_string(i)));
  // "id-1" is already spent, yet it gets the same error as a fresh ID: the budget is tested before
  // the replay.
  for (const std::string id : {"fresh", "id-1"}) {
    SCOPED_TRACE(id);
    const Error e = error_of([&] { viewer->receive(message(*viewer, "take", id)); });
    EXPECT_EQ(e.code, "NODE_VIEW_EXPIRED");
    EXPECT_STREQ(e.what(), "This finite browser Viewer reached its intent budget");
  }
  viewer->tick();
  EXPECT_EQ(viewer->status()["active"], false);
}

TEST(NodeWebViewer, SessionLimitsApply) {
  Json::Value wrong = target();
  wrong["extra"] = 1;
  // The bridge adds no check of its own here; the session's refusal leaves the constructor as an
  // Error.
  EXPECT_EQ(error_of([&] { NodeWebViewer v(wrong, unreachable, no_stream); }).code, "INVALID_ARGUMENT");
  // A missing gateway function is refused when the bridge is made, not at the first call.
  EXPECT_EQ(error_of([&] { NodeWebViewer v(target(), nullptr, no_stream); }).code, "INVALID_ARGUMENT");
  std::vector<std::unique_ptr<NodeWebViewer>> live;
  // Four live sessions are the limit. Bridges of earlier tests do not count, as each was destroyed
  // at the end of its test.
  for (int i = 0; i < 4; ++i) live.push_back(bridge());
  EXPECT_EQ(error_of([&] { bridge(); }).code, "NODE_VIEW_CAPACITY");
  // Destroying one bridge closes it and frees its session, which makes room for exactly one more.
  live.pop_back();
  EXPECT_NO_THROW(bridge());
}

}  // namespace
}  // namespace orvik
