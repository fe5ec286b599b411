// The viewer's checks before and around the network: the login's principal,
// the engine's and the controller's bounds, and the engine's snapshot job
// against scripted gateway answers (the node record's roots and role).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

// Ids in the shape the binding check accepts: a prefix and 32 characters. kRuntime is lowercase
// hex, and ControllerBounds shows that capitals in it are refused.
const std::string kNode = "node-" + std::string(32, 'a');
const std::string kRoot = "root-" + std::string(32, 'b');
const std::string kRuntime = "run-0123456789abcdef0123456789abcdef";

// A binding that passes validation; `ref` has to be built from the same node and machine ids as
// the members beside it.
Json::Value target() {
  const std::string vm = "vm-" + std::string(32, '1');
  return object({{"schema", "orvik-vm-target/1"},
                 {"ref", kNode + "/" + vm},
                 {"node_id", kNode},
                 {"root_id", kRoot},
                 {"vm_id", vm},
                 {"placement_revision", 1}});
}

// Valid for five minutes by its own two times. Since both come from the answer, the fixed dates
// don't age and the result doesn't depend on the day of the run.
Json::Value authority(const std::string& owner = "owner_1") {
  return object({{"app_id", "app"},
                 {"owner_id", owner},
                 {"session_family_id", "family"},
                 {"observed_at", "2026-01-01T00:00:00Z"},
                 {"authority_expires_at", "2026-01-01T00:05:00Z"}});
}

// Returns the Error thrown, or one with empty code and message if nothing was, so an empty what()
// below means the action passed. Exceptions of other types go through and fail the test.
Error error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& e) {
    return e;
  }
  return Error("", "");
}

// A connector that refuses each channel, so no test here reaches a node.
std::unique_ptr<NodePeerStream> no_stream(const NodeChannelAdmission&) {
  throw Error("NODE_UNREACHABLE", "scripted");
}

TEST(NodeViewerPrincipal, AuthorityAnswers) {
  // The whole result is compared, which also shows that the two times are left out of the
  // principal.
  EXPECT_EQ(node_viewer_principal(authority()),
            object({{"app_id", "app"}, {"owner_id", "owner_1"}, {"session_family_id", "family"}}));
  struct Case {
    const char* member;
    Json::Value value;
    const char* message;
  };
  // Each case spoils one member of a good answer. The 201 characters lie one above the limit, and
  // the equal times show that an authority ends at its expiry, not after it.
  const std::vector<Case> cases = {
      {"owner_id", std::string(201, 'a'), "Viewer normal login is unavailable"},
      {"owner_id", "a.b", "Viewer normal login is unavailable"},
      {"app_id", Json::Value(), "Viewer normal login is unavailable"},
      {"session_family_id", 7, "Viewer normal login is unavailable"},
      {"authority_expires_at", "2026-01-01T00:00:00Z", "Viewer normal authority expired"},
      {"authority_expires_at", "2025-12-31T23:59:59Z", "Viewer normal authority expired"},
  };
  for (const Case& c : cases) {
    Json::Value a = authority();
    a[c.member] = c.value;
    const Error e = error_of([&] { node_viewer_principal(a); });
    EXPECT_EQ(e.code, "NODE_AUTHORITY_CHANGED") << c.member;
    EXPECT_STREQ(e.what(), c.message) << c.member;
  }
  // The other side of that limit: 200 characters are accepted.
  EXPECT_STREQ(error_of([] { node_viewer_principal(authority(std::string(200, 'b'))); }).what(), "");
}

// Throws when called. Construction makes no gateway call, so sessions that are never ticked can be
// built with it.
CloudCall unused_call() {
  return [](const std::string&, const std::string&, const Json::Value&, const std::string&, int) -> Json::Value {
    throw Error("CLOUD_SERVICE_ERROR", "scripted");
  };
}

TEST(NodeViewerSession, ConstructionBounds) {
  // The surface kind is matched exactly: capitals, a trailing space and an empty string are
  // refused along with an unknown word.
  for (const char* kind : {"SDL", "sdl ", "cli", ""}) {
    const Error e = error_of([&] { NodeViewerSession(target(), unused_call(), no_stream, kind); });
    EXPECT_STREQ(e.what(), "Viewer needs an exact normal target, surface and transport") << kind;
  }
  // A default-made call or connector is empty and is refused at construction, not at its first
  // use.
  EXPECT_EQ(error_of([&] { NodeViewerSession(target(), CloudCall(), no_stream, "sdl"); }).code, "INVALID_ARGUMENT");
  EXPECT_EQ(error_of([&] { NodeViewerSession(target(), unused_call(), NodePeerConnector(), "web"); }).code,
            "INVALID_ARGUMENT");
  // This target is no object, so the binding check refuses it before the surface and transport are
  // looked at.
  EXPECT_EQ(error_of([&] { NodeViewerSession(Json::Value("vm1"), unused_call(), no_stream, "web"); }).code,
            "INVALID_ARGUMENT");

  std::vector<std::unique_ptr<NodeViewerSession>> four;
  // The refused constructions above must not have taken a slot, or these four wouldn't all fit.
  for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<NodeViewerSession>(target(), unused_call(), no_stream, "sdl"));
  const Error fifth = error_of([&] { NodeViewerSession(target(), unused_call(), no_stream, "web"); });
  EXPECT_EQ(fifth.code, "NODE_VIEW_CAPACITY");
  EXPECT_STREQ(fifth.what(), "This process reached its finite remote Viewer limit");
  // Destroying one session gives its slot back, so the next construction passes; that one is a
  // temporary and frees the slot again at once.
  four.pop_back();
  EXPECT_STREQ(error_of([&] { NodeViewerSession(target(), unused_call(), no_stream, "web"); }).what(), "");

  // Before any tick: no controller, so no input and no control.
  NodeViewerSession& s = *four.front();
  const Json::Value st = s.status();
  // Twelve small members plus the target, the view and the frame.
  EXPECT_EQ(st.size(), 15u);
  EXPECT_EQ(st["state"], "connecting");
  // A new session already has a refresh pending, so it counts as refreshing before its first tick.
  EXPECT_EQ(st["refreshing"], true);
  EXPECT_TRUE(st["runtime_id"].isNull());
  EXPECT_TRUE(st["control"].isNull());
  EXPECT_EQ(st["automatic_input_reacquire"], false);
  EXPECT_EQ(error_of([&] { s.input("key", object({{"key", "a"}}), "k1", 1); }).code, "CONTROL_SESSION_REQUIRED");
  // Several conditions fail at once here: no focus, no controller and no picture. They share this
  // one code, which comes before the role check.
  EXPECT_EQ(error_of([&] { s.take_control(); }).code, "NODE_VIEW_INPUT_INACTIVE");
}

// Ticks until the snapshot job has been collected.
Json::Value settled(NodeViewerSession& s) {
  // At most 2000 rounds of 5 ms, about ten seconds, so a job that hangs makes the expectations
  // fail and doesn't block this loop for good.
  for (int i = 0; i < 2000; ++i) {
    s.tick();
    const Json::Value st = s.status();
    // False once the refresh is no longer pending and its job was collected, whether it succeeded
    // or failed.
    if (st["refreshing"] == false) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s.status();
}

TEST(NodeViewerSession, SnapshotsOfScriptedNodeRecords) {
  // Builds n entries with the wanted root last. The others hold "manager" on another root, so a
  // lookup that ignored the root id would show up as a wrongly granted role.
  const auto roots = [](int n, const char* role) {
    Json::Value list(Json::arrayValue);
    for (int i = 0; i < n - 1; ++i) list.append(object({{"root_id", "root-other"}, {"role", "manager"}}));
    list.append(object({{"root_id", kRoot}, {"role", role}}));
    return list;
  };
  struct Case {
    const char* name;
    Json::Value node;
    const char* code;
  };
  // The wanted root appears twice with roles that disagree: here the good one comes last and
  // counts, and in twice_bad the refused one does.
  Json::Value twice = roots(2, "manager");
  twice[0] = object({{"root_id", kRoot}, {"role", "Manager"}});
  Json::Value twice_bad = roots(2, "Operator");
  twice_bad[0] = object({{"root_id", kRoot}, {"role", "operator"}});
  // Past the grant checks, the description read refuses the scripted node record.
  const char* const passed = "NODE_SESSION_FENCED";
  const std::vector<Case> cases = {
      {"65 roots", object({{"node_id", kNode}, {"roots", roots(65, "manager")}}), "NODE_PERMISSION_DENIED"},
      {"64 roots", object({{"node_id", kNode}, {"roots", roots(64, "manager")}}), passed},
      {"another node", object({{"node_id", "node-x"}, {"roots", roots(1, "view")}}), "NODE_PERMISSION_DENIED"},
      {"roots not an array", object({{"node_id", kNode}, {"roots", Json::Value()}}), "NODE_PERMISSION_DENIED"},
      {"capital role", object({{"node_id", kNode}, {"roots", roots(1, "Manager")}}), "NODE_PERMISSION_DENIED"},
      {"later entry wins", object({{"node_id", kNode}, {"roots", twice}}), passed},
      {"later entry refused", object({{"node_id", kNode}, {"roots", twice_bad}}), "NODE_PERMISSION_DENIED"},
  };
  for (const Case& c : cases) {
    const Json::Value node = c.node;
    // The call is copied into the engine and its jobs; the shared pointer lets every copy write to
    // the one list read below. It is read only after settled() collected the job, so the two
    // threads don't touch it together.
    auto ids = std::make_shared<std::vector<std::string>>();
    CloudCall call = [node, ids](const std::string& method, const std::string& path, const Json::Value&,
                                 const std::string& request_id, int timeout_ms) -> Json::Value {
      // Cuts the 32 characters of the uuid off the request id, which leaves a fixed text to
      // compare, such as "GET /nodes/authority viewer-authority- 5000".
      ids->push_back(method + " " + path + " " + request_id.substr(0, request_id.size() - 32) + " " +
                     std::to_string(timeout_ms));
      if (path == "/nodes/authority") return authority();
      if (path == "/nodes/" + kNode) return node;
      // The description read asks for a channel: the scripted node is unreachable.
      throw Error("NODE_UNREACHABLE", "scripted");
    };
    NodeViewerSession s(target(), call, no_stream, "web");
    const Json::Value st = settled(s);
    // Cases that pass the grant checks also end disconnected, because the description can't be
    // read; the code alone tells the two kinds apart.
    EXPECT_EQ(st["state"], "disconnected") << c.name;
    EXPECT_EQ(st["last_error"].asString(), c.code) << c.name << " " << encode(st);
    // ASSERT, not EXPECT: the next lines index the list and must not run if it is shorter.
    ASSERT_GE(ids->size(), 2u) << c.name;
    // The login is read before the node's record, each with its own request prefix and a timeout
    // of 5000 ms.
    EXPECT_EQ((*ids)[0], "GET /nodes/authority viewer-authority- 5000");
    EXPECT_EQ((*ids)[1], "GET /nodes/" + kNode + " viewer-role- 5000");
    // A snapshot is taken over whole or not at all: even where the role was granted, the failed
    // description leaves the view and role empty.
    EXPECT_TRUE(st["view"].isNull()) << c.name;
    EXPECT_EQ(st["has_frame"], false) << c.name;
    EXPECT_EQ(st["root_role"], "") << c.name;
    // After a failure nothing more is fetched until a refresh.
    s.tick();
    EXPECT_EQ(s.status()["refreshing"], false) << c.name;
    // No tick follows, so this sees what refresh() does by itself: the state and the error are
    // reset at once, before any job starts.
    s.refresh();
    EXPECT_EQ(s.status()["state"], "connecting") << c.name;
    EXPECT_TRUE(s.status()["last_error"].isNull()) << c.name;
  }
}

TEST(NodeViewerInput, ControllerBounds) {
  // Capital hex digits, a short id and an empty one are refused alike.
  for (const char* runtime : {"run-0123456789ABCDEF0123456789abcdef", "run-1", ""}) {
    EXPECT_STREQ(error_of([&] { NodeViewerInput(target(), runtime, "sdl", unused_call(), no_stream); }).what(),
                 "Viewer input needs one fixed VM/runtime and native/Web surface");
  }
  EXPECT_EQ(error_of([&] { NodeViewerInput(target(), kRuntime, "cli", unused_call(), no_stream); }).code,
            "INVALID_ARGUMENT");
  std::vector<std::unique_ptr<NodeViewerInput>> sixteen;
  // The controllers have a limit of their own, sixteen, apart from the four sessions. As above,
  // the refused ones before it must not have counted.
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back(std::make_unique<NodeViewerInput>(target(), kRuntime, "web", unused_call(), no_stream));
  }
  const Error seventeenth = error_of([&] { NodeViewerInput(target(), kRuntime, "sdl", unused_call(), no_stream); });
  EXPECT_EQ(seventeenth.code, "NODE_VIEW_CAPACITY");
  EXPECT_STREQ(seventeenth.what(), "This process already owns the finite Viewer input surface limit");
  sixteen.pop_back();
  EXPECT_STREQ(error_of([&] { NodeViewerInput(target(), kRuntime, "sdl", unused_call(), no_stream); }).what(), "");

  // Frees all the slots, so the controller below can be made.
  sixteen.clear();

  // The controller's first gateway call is held until the test lets it fail,
  // so the open is in flight while the events are judged.
  auto held = std::make_shared<std::promise<void>>();
  // A shared future can be copied into the call, which must be copyable, and lets any number of
  // calls wait for the one release.
  std::shared_future<void> go = held->get_future().share();
  CloudCall gated = [go](const std::string&, const std::string&, const Json::Value&, const std::string&,
                         int) -> Json::Value {
    go.wait();
    throw Error("CLOUD_SERVICE_ERROR", "scripted");
  };
  NodeViewerInput c(target(), kRuntime, "web", gated, no_stream);
  Json::Value st = c.status();
  EXPECT_EQ(st.size(), 13u);
  EXPECT_EQ(st["state"], "view-only");
  EXPECT_EQ(st["release_state"], "released");
  EXPECT_EQ(st["surface_generation"].asUInt64(), 1u);
  // Without focus the controller refuses control, and the refusal leaves it able to acquire once
  // active.
  EXPECT_EQ(error_of([&] { c.acquire(); }).code, "NODE_VIEW_INPUT_INACTIVE");
  c.set_active(true);
  c.acquire();
  // The first acquire is still waiting at the gate, so a second one is refused and not queued.
  EXPECT_EQ(error_of([&] { c.acquire(); }).code, "CONTROL_BUSY");
  // The generation read before the acquire is stale.
  EXPECT_EQ(error_of([&] { c.input("key", object({{"key", "a"}}), "k1", 1); }).code, "STALE_CONTROL_EPOCH");
  // The acquire moved the generation from 1 to 2, so this event is current and fails for the space
  // in its request id. That is reported ahead of the missing session.
  EXPECT_EQ(error_of([&] { c.input("key", object({{"key", "a"}}), "k 1", 2); }).code, "INVALID_ARGUMENT");
  // Well formed and current, yet refused: while the open is in flight there is no control session
  // to send it on, and the event isn't held back for later.
  EXPECT_EQ(error_of([&] { c.input("key", object({{"key", "a"}}), "k1", 2); }).code, "CONTROL_SESSION_REQUIRED");
  // The refused events haven't disturbed the open under way.
  EXPECT_EQ(c.status()["state"], "acquiring");
  // The gateway refuses the open: the intent ends with its code.
  held->set_value();
  // The failure arrives from another thread, so it is polled for up to 1000 rounds of 5 ms, about
  // five seconds. Both conditions are awaited, so the checks don't depend on which of them shows
  // first.
  for (int i = 0; i < 1000 && (c.status()["last_error"].isNull() || c.status()["state"] != "view-only"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  st = c.status();
  EXPECT_EQ(st["last_error"], "CLOUD_SERVICE_ERROR") << encode(st);
  EXPECT_EQ(st["controlling"], false);
  // Losing the focus also clears the error left by the failed open, and acquiring is refused again
  // as at the start.
  c.set_active(false);
  EXPECT_EQ(c.status()["state"], "view-only");
  EXPECT_TRUE(c.status()["last_error"].isNull());
  EXPECT_EQ(error_of([&] { c.acquire(); }).code, "NODE_VIEW_INPUT_INACTIVE");
}

}  // namespace
}  // namespace orvik
