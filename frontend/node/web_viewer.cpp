// The browser viewer bridge: a mailbox of checked browser intents in front of
// one remote viewer session. `receive` runs on the thread reading the
// browser's messages and only ever touches the mailbox under the mutex;
// `tick`, `status`, `frame` and `close` run on the frame stream's thread,
// which alone calls the session, never with the mutex held.
#include "frontend/node/web_viewer.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "frontend/node/control.h"
#include "frontend/node/input.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {

namespace {

// Both bounds are inclusive: 64 intents may wait and the 65th is refused; 4096 request IDs may be
// spent and the message after that is refused.
constexpr std::size_t kMailboxLimit = 64;
constexpr std::size_t kIntentIdLimit = 4096;

bool request_id_valid(const Json::Value& value) {
  return value.isString() && full_match(value.asString(), "[A-Za-z0-9_-]{1,100}");
}

// A JSON integer (not a number with a fraction part, even a zero one) that
// fits an unsigned 64-bit value.
bool unsigned_integer(const Json::Value& value) {
  // jsoncpp's isUInt64 also accepts a real such as 1.0, hence the type test. A negative integer
  // passes the type test and fails isUInt64. Callers can then use asUInt64 without a conversion
  // error.
  return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isUInt64();
}

}  // namespace

struct NodeWebViewer::Impl {
  // The epoch is the one in force when the message was filed; `tick` compares it to see whether a
  // flush came in between.
  struct Intent {
    std::uint64_t epoch = 0;
    Json::Value message;
  };

  std::string viewer_id = "viewer-" + uuid();
  Json::Value target;
  // Empty once `close` has run.
  std::unique_ptr<NodeViewerSession> session;

  mutable std::mutex mutex;
  std::deque<Intent> mailbox;
  // A flush does not clear this set, so the ID of a dropped intent stays spent.
  std::set<std::string> used_intent_ids;
  std::uint64_t epoch = 1;
  bool closed = false;
  // These requests live outside the mailbox, so they survive the flush that comes with them and
  // are carried out at the next tick.
  bool release_requested = false;
  bool deactivate_requested = false;

  // Touched only from the frame stream's thread: the status, made again
  // only when the session's shared one or the dispatch error changed.
  std::shared_ptr<const Json::Value> snapshot;
  // Holding the pointer keeps the old status alive, so its address cannot be reused and comparing
  // pointers is a sound test for change.
  std::shared_ptr<const Json::Value> snapshot_source;
  std::string snapshot_error;
  std::string dispatch_error;
  const bool idle_paths = node_viewer_idle_paths();

  // Under the mutex: every queued intent is dropped at once.
  void flush() {
    // Clearing the mailbox does not reach intents that `tick` has already moved out; the new epoch
    // makes those stale as well.
    ++epoch;
    mailbox.clear();
  }

  // Handles no "release" and no loss of focus: `receive` turns both into flags, so a queued
  // "active" always means true.
  void apply(const Json::Value& message) {
    const std::string operation = message["operation"].asString();
    if (operation == "active") {
      session->set_active(true);
    } else if (operation == "input") {
      session->input(message["action"].asString(), message["arguments"], message["request_id"].asString(),
                     message["surface_generation"].asUInt64());
    } else if (operation == "take") {
      session->take_control();
    } else if (operation == "refresh") {
      session->refresh();
    }
  }

  // The message's form is checked before the mutex is taken and before anything is recorded, so a
  // malformed message spends no request ID.
  void receive(const Json::Value& message) {
    if (!message.isObject() || !unsigned_integer(message["schema_version"]) ||
        message["schema_version"].asUInt64() != 1 || message["viewer_id"] != Json::Value(viewer_id) ||
        !message["operation"].isString() || !request_id_valid(message["request_id"])) {
      throw Error("INVALID_ARGUMENT", "Viewer message needs its original surface identity and request ID");
    }
    std::set<std::string> required{"schema_version", "viewer_id", "operation", "request_id"};
    const std::string operation = message["operation"].asString();
    const bool focus = operation == "active";
    if (focus) {
      required.insert("active");
      if (!message.isMember("active") || !message["active"].isBool()) {
        throw Error("INVALID_ARGUMENT", "Viewer focus must be a boolean");
      }
    } else if (operation == "input") {
      required.insert({"action", "arguments", "surface_generation"});
      if (!message["action"].isString() || !unsigned_integer(message["surface_generation"]) ||
          message["surface_generation"].asUInt64() == 0) {
        throw Error("INVALID_ARGUMENT", "Input needs its actual current surface generation");
      }
      validate_node_input_arguments(message["action"].asString(), message["arguments"]);
    } else if (operation != "take" && operation != "release" && operation != "refresh") {
      throw Error("INVALID_ARGUMENT", "Unknown Viewer operation");
    }
    const Json::Value::Members names = message.getMemberNames();
    // Equality of the sets refuses a missing member as well as an extra one.
    if (std::set<std::string>(names.begin(), names.end()) != required) {
      throw Error("INVALID_ARGUMENT", "Unknown Viewer message fields");
    }
    std::lock_guard<std::mutex> hold(mutex);
    if (closed) throw Error("NODE_VIEW_EXPIRED", "This browser Viewer ended; input will not be replayed");
    // Comes before the replay test, so once 4096 IDs are spent even a repeated ID or a release
    // gets this error. The flags still make the next tick drop focus and give control back.
    if (used_intent_ids.size() >= kIntentIdLimit) {
      flush();
      release_requested = deactivate_requested = true;
      throw Error("NODE_VIEW_EXPIRED", "This finite browser Viewer reached its intent budget");
    }
    // The ID is recorded before the mailbox bound is tested, so a message refused for backlog
    // cannot be sent again under the same ID.
    if (!used_intent_ids.insert(message["request_id"].asString()).second) {
      throw Error("REQUEST_CONFLICT", "Viewer intent IDs cannot be replayed");
    }
    const bool losing_focus = focus && !message["active"].asBool();
    // Handled ahead of the mailbox bound, so giving up control works even with 64 intents waiting.
    // Those filed earlier are dropped; later ones carry the new epoch and are applied after the
    // release.
    if (operation == "release" || losing_focus) {
      flush();
      release_requested = true;
      if (losing_focus) deactivate_requested = true;
      return;
    }
    if (mailbox.size() >= kMailboxLimit) {
      flush();
      release_requested = deactivate_requested = true;
      throw Error("VIEWER_INPUT_BACKLOG", "Browser Viewer mailbox reached its finite bound");
    }
    mailbox.push_back(Intent{epoch, message});
  }

  void tick() {
    std::deque<Intent> moved;
    bool release = false;
    bool deactivate = false;
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (closed) return;
      // Taking the whole mailbox in one swap lets the session calls below run without the mutex,
      // so `receive` is not held up by them.
      moved.swap(mailbox);
      release = std::exchange(release_requested, false);
      deactivate = std::exchange(deactivate_requested, false);
    }
    // Must precede the intents: what is still in the batch was filed after the last flush, so a
    // new "take" has to follow the old release, not be undone by it.
    if (deactivate) session->set_active(false);
    if (release) session->release_control();
    session->tick();
    for (const Intent& intent : moved) {
      {
        std::lock_guard<std::mutex> hold(mutex);
        // Tested again before each intent, as `receive` may flush meanwhile. With a batch of epoch
        // 1, a release arriving after the first intent makes the epoch 2, and the rest is skipped.
        if (closed || intent.epoch != epoch) break;
      }
      try {
        apply(intent.message);
      } catch (const Error& error) {
        dispatch_error = error.code;
        // Control is given back before the mutex is taken. The flush then also drops messages that
        // arrived during this batch, since they may have relied on the failed intent.
        session->release_control();
        std::lock_guard<std::mutex> hold(mutex);
        flush();
        break;
      }
      // Cleared by a successful intent only, so a tick without intents keeps showing the last
      // error.
      dispatch_error.clear();
    }
    std::shared_ptr<const Json::Value> source;
    if (idle_paths) {
      source = session->shown_status();
      // Same source and same error mean the same status, so readers keep the pointer they have.
      // Without idle paths `source` stays empty and the status is built on each tick.
      if (snapshot && source == snapshot_source && dispatch_error == snapshot_error) return;
    }
    Json::Value s = source ? *source : session->status();
    s["viewer_id"] = viewer_id;
    s["dispatch_error"] = dispatch_error.empty() ? Json::Value() : Json::Value(dispatch_error);
    s["automatic_input_replay"] = false;
    snapshot = std::make_shared<const Json::Value>(std::move(s));
    snapshot_source = std::move(source);
    snapshot_error = dispatch_error;
  }

  std::shared_ptr<const Json::Value> shown_status() const {
    if (snapshot) return snapshot;
    return std::make_shared<const Json::Value>(object(
        {{"viewer_id", viewer_id}, {"target", target}, {"state", "connecting"}, {"automatic_input_replay", false}}));
  }

  void close() {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (closed) return;
      // Set before the session is touched, so a concurrent `receive` refuses from here on and
      // nothing new is queued.
      closed = true;
      flush();
    }
    if (session) {
      session->set_active(false);
      session->release_control();
      session.reset();
    }
    // Later ticks return early on `closed`, so this stays the final status.
    snapshot = std::make_shared<const Json::Value>(object({{"viewer_id", viewer_id},
                                                           {"target", target},
                                                           {"state", "disconnected"},
                                                           {"closed", true},
                                                           {"automatic_input_replay", false}}));
    snapshot_source.reset();
  }
};

NodeWebViewer::NodeWebViewer(const Json::Value& target, CloudCall api, NodePeerConnector connector)
    : impl_(std::make_unique<Impl>()) {
  impl_->target = target;
  // If the session's constructor throws, the destructor does not run and so neither does `close`;
  // `impl_` is still freed as a finished member.
  impl_->session = std::make_unique<NodeViewerSession>(target, std::move(api), std::move(connector), "web");
}

NodeWebViewer::~NodeWebViewer() { close(); }

void NodeWebViewer::receive(const Json::Value& message) { impl_->receive(message); }
void NodeWebViewer::tick() { impl_->tick(); }
Json::Value NodeWebViewer::status() const { return *impl_->shown_status(); }
std::shared_ptr<const Json::Value> NodeWebViewer::shown_status() const { return impl_->shown_status(); }

std::shared_ptr<const DisplayFrame> NodeWebViewer::frame() const {
  if (!impl_->session) return nullptr;
  return impl_->session->frame();
}

void NodeWebViewer::close() { impl_->close(); }

std::shared_ptr<NodeWebViewer> node_cloud_web_viewer(const Json::Value& target) {
  return std::make_shared<NodeWebViewer>(target, node_cloud_gateway(), node_cloud_connect_peer);
}

}  // namespace orvik
