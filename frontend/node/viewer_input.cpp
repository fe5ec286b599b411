// The input controller of one viewer surface: the owner's calls change
// state under the mutex and queue events; the worker thread opens control,
// renews it, sends the events one at a time and closes control again. Every
// change of intent advances the surface generation, and every network
// transfer of the worker's client checks it, so nothing of an earlier
// intent is sent late.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "frontend/node/input.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/vm_target.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> live_surfaces{0};

constexpr std::size_t kQueueLimit = 128;
constexpr std::size_t kAcceptedLimit = 4096;
constexpr auto kRenewal = std::chrono::seconds(3);
constexpr auto kStaleEvent = std::chrono::seconds(1);

}  // namespace

// The fields up to `connector` are set before the worker starts and are then read without the
// mutex; the changing state after them is read and written under it. Only the worker calls
// `client`, and with the mutex released, because the client's guards lock it themselves in
// current().
struct NodeViewerInput::Impl {
  struct Event {
    std::string action;
    std::string request_id;
    Json::Value arguments;
    std::uint64_t surface_generation = 0;
    Clock::time_point enqueued_at;
  };

  Json::Value target;
  std::string runtime_id;
  std::string owner_kind;
  CloudCall api;
  NodePeerConnector connector;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Event> queue;
  // IDs accepted since the last acquire(), merged moves included. They stay after their events are
  // sent, so a repeated ID is refused for the whole intent.
  std::set<std::string> accepted_ids;
  bool closed = false;
  bool active = false;
  bool intent = false;
  bool controlling = false;
  bool in_flight = false;
  bool closing = false;
  // Starts at 1 and only grows, so 0 in `bound_generation` can mean that no client is bound.
  std::uint64_t surface_generation = 1;
  std::uint64_t bound_generation = 0;
  std::string state = "view-only";
  std::string release_state = "released";
  std::string last_error;
  std::string last_input_request_id;
  std::unique_ptr<NodeInputClient> client;
  Clock::time_point last_renewal;
  // The worker sleeps until a change or its next renewal (else it looks
  // again every 100 ms).
  const bool idle_waits = node_viewer_idle_paths();
  std::thread worker;

  // Called with the mutex held.
  void stop_intent(const std::string& reason) {
    // The client is not closed here: moving the generation past `bound_generation` is what makes
    // the worker close it. With both at 4, this gives 5 against 4, and run_worker() goes to
    // end_client(). An owner's call must signal `wake` afterwards. An empty reason clears the
    // previous error.
    ++surface_generation;
    queue.clear();
    intent = false;
    controlling = false;
    last_error = reason;
    state = bound_generation != 0 ? "releasing" : "view-only";
  }
  bool wanted() const { return intent && active && !closed; }
  // An acquire() made while an old client was closing has already set "acquiring"; that state is
  // kept, as the worker opens the new control next.
  void settle_state() { state = wanted() ? state : "view-only"; }

  // The generation guard of one client: passes while the client is being
  // closed or while the intent it was opened for is still current.
  void current(std::uint64_t generation) const {
    // Must be called without the mutex, which is not recursive. `closing` passes whatever the
    // generation is, since a client is often closed just because its generation is out of date,
    // and its closing messages would otherwise be refused.
    const std::lock_guard<std::mutex> lock(mutex);
    if (closing || (!closed && active && intent && generation == surface_generation)) return;
    throw Error("NODE_VIEW_INPUT_CANCELLED", "Viewer input surface changed; discard old events");
  }

  // What status() is made of, as its last revision saw it.
  struct Shown {
    // A changing member added to status() has to be added here, to the comparison and to the copy
    // below, or owners watching the revision miss its changes.
    std::string state, release_state, last_error, last_input_request_id;
    bool active = false, controlling = false, in_flight = false;
    std::uint64_t surface_generation = 0;
    std::size_t pending = 0;
  };
  mutable Shown shown;
  mutable std::uint64_t revision = 0;

  std::uint64_t status_revision() const {
    const std::lock_guard<std::mutex> lock(mutex);
    const bool held = controlling && intent && active;
    // Revision 0 means nothing was read yet, so the first reading returns 1 even if all members
    // equal their defaults. A value that changes and returns between two readings is not counted.
    if (revision != 0 && shown.state == state && shown.release_state == release_state &&
        shown.last_error == last_error && shown.last_input_request_id == last_input_request_id &&
        shown.active == active && shown.controlling == held && shown.in_flight == in_flight &&
        shown.surface_generation == surface_generation && shown.pending == queue.size()) {
      return revision;
    }
    shown = Shown{state, release_state, last_error, last_input_request_id, active, held, in_flight,
                  surface_generation, queue.size()};
    return ++revision;
  }

  Json::Value status() const {
    const std::lock_guard<std::mutex> lock(mutex);
    Json::Value s(Json::objectValue);
    s["target"] = target;
    s["runtime_id"] = runtime_id;
    s["owner_kind"] = owner_kind;
    s["state"] = state;
    s["active"] = active;
    s["controlling"] = controlling && intent && active;
    s["surface_generation"] = Json::UInt64(surface_generation);
    s["pending"] = Json::UInt64(queue.size());
    s["in_flight"] = in_flight;
    s["release_state"] = release_state;
    s["last_error"] = last_error.empty() ? Json::Value() : Json::Value(last_error);
    s["last_input_request_id"] = last_input_request_id.empty() ? Json::Value() : Json::Value(last_input_request_id);
    s["automatic_reacquire"] = false;
    return s;
  }

  // Entered and left with the mutex held.
  void end_client(std::unique_lock<std::mutex>& lock) {
    // Set before the mutex is released, so the guards let the closing transfers through from the
    // first one on.
    closing = true;
    in_flight = true;
    controlling = false;
    queue.clear();
    std::unique_ptr<NodeInputClient> ending = std::move(client);
    lock.unlock();
    std::string outcome = "released";
    try {
      ending->close_bounded("viewer-close-" + uuid(), 5000);
    } catch (...) {
      ending->abandon();
      // The node did not confirm the close, so `release_state` must not claim that control was
      // given back.
      outcome = "unconfirmed";
    }
    lock.lock();
    in_flight = false;
    closing = false;
    // Cleared only after the close has ended: until then stop_intent() reports "releasing" rather
    // than "view-only".
    bound_generation = 0;
    release_state = outcome;
    settle_state();
    wake.notify_all();
    lock.unlock();
    // Destroyed without the mutex, so owners' calls do not wait for it and a guard reached from
    // the destructor can still lock.
    ending.reset();
    lock.lock();
  }

  void open_control(std::unique_lock<std::mutex>& lock) {
    in_flight = true;
    // The generation this attempt belongs to. The owner may release or acquire again while the
    // mutex is free, so every result below is compared with it.
    const std::uint64_t n = surface_generation;
    state = "acquiring";
    bound_generation = n;
    lock.unlock();
    std::unique_ptr<NodeInputClient> made;
    std::string failure;
    try {
      made = std::make_unique<NodeInputClient>(target, owner_kind, 300000, guarded_api(n), guarded_connector(n));
      const Json::Value opened = made->open_bounded("viewer-open-" + uuid(), 20000);
      // Control of a machine that has restarted as another running instance is not kept: the
      // failure leads to end_client(), which closes it.
      if (opened["control"]["runtime_id"] != Json::Value(runtime_id)) {
        throw Error("STALE_RUNTIME", "Viewer controller belongs to a different runtime");
      }
    } catch (const Error& e) {
      failure = e.code;
    } catch (...) {
      failure = "NODE_VIEW_INPUT_UNAVAILABLE";
    }
    lock.lock();
    // Kept even when opening failed, because the node may already have granted control;
    // end_client() then closes it.
    if (made) client = std::move(made);
    in_flight = false;
    if (!failure.empty()) {
      // Ending the intent stops the worker from trying again in a loop. If the generation has
      // moved on, the failure belongs to an earlier intent and must not cancel or mark the newer
      // one.
      if (surface_generation == n) {
        stop_intent(failure);
        state = "releasing";
      }
      if (!client) {
        bound_generation = 0;
        controlling = false;
        settle_state();
      } else {
        end_client(lock);
      }
      return;
    }
    // Control that arrives after its intent was withdrawn is closed at once and never shown as
    // held.
    if (surface_generation == n && wanted()) {
      controlling = true;
      state = "controlling";
      release_state = "held";
      last_renewal = Clock::now();
      wake.notify_all();
    } else {
      end_client(lock);
    }
  }

  // One event or one renewal of held control.
  void exchange(std::unique_lock<std::mutex>& lock) {
    // A due renewal goes before queued events, so a steady stream of input cannot starve it. When
    // it is not due the queue has an event: run_worker() calls this only for one of the two, and
    // the steady clock cannot turn a due renewal back.
    const bool renewal = Clock::now() - last_renewal >= kRenewal;
    Event event;
    if (!renewal) {
      event = std::move(queue.front());
      queue.pop_front();
      if (event.surface_generation != surface_generation) return;
      // One event older than a second ends the whole intent, so late input is not played into a
      // screen that has since changed.
      if (Clock::now() - event.enqueued_at > kStaleEvent) {
        stop_intent("VIEWER_INPUT_BACKLOG");
        return;
      }
      last_input_request_id = event.request_id;
    }
    const std::uint64_t g = surface_generation;
    in_flight = true;
    // The plain pointer stays valid without the mutex, since only this thread moves or resets
    // `client`.
    NodeInputClient* c = client.get();
    lock.unlock();
    std::string failure;
    try {
      if (renewal) {
        c->renew_bounded("viewer-renew-" + uuid(), 5000);
      } else {
        c->input_bounded(event.action, event.arguments, event.request_id, 5000);
      }
    } catch (const Error& e) {
      failure = e.code;
    } catch (...) {
      failure = "OUTCOME_UNKNOWN";
    }
    lock.lock();
    in_flight = false;
    if (!failure.empty()) {
      if (surface_generation == g) {
        stop_intent(failure);
        state = "releasing";
      }
      // Any failure closes the client, even when a newer intent exists; that intent gets a client
      // of its own.
      end_client(lock);
      return;
    }
    // Counted from the answer, not from the sending: a renewal sent at 3.0 s and answered at 3.4 s
    // makes the next due at 6.4 s.
    if (renewal) last_renewal = Clock::now();
    wake.notify_all();
  }

  void run_worker() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      // Tested first, so an outdated client is closed before anything is sent, before the worker
      // may exit and before another is opened. At most one client exists at a time.
      if (client && (!wanted() || bound_generation != surface_generation)) {
        end_client(lock);
      } else if (client && controlling && (!queue.empty() || Clock::now() - last_renewal >= kRenewal)) {
        exchange(lock);
      } else if (!client && closed) {
        controlling = false;
        in_flight = false;
        state = "closed";
        wake.notify_all();
        return;
      } else if (!client && active && intent) {
        open_control(lock);
      } else if (idle_waits && client) {
        // Held control with nothing queued: the next renewal, or a change.
        wake.wait_until(lock, last_renewal + kRenewal);
      } else if (idle_waits) {
        // Nothing to do until a change, which every caller signals.
        wake.wait(lock);
      } else {
        wake.wait_for(lock, std::chrono::milliseconds(100));
      }
    }
  }

  CloudCall guarded_api(std::uint64_t n) {
    return [this, n](const std::string& method, const std::string& path, const Json::Value& body,
                     const std::string& request_id, int timeout_ms) {
      current(n);
      return api(method, path, body, request_id, timeout_ms);
    };
  }
  NodePeerConnector guarded_connector(std::uint64_t n);
};

namespace {

// The worker's peer stream: every transfer first checks that the intent it
// was opened for is still current.
class SurfaceSocket final : public NodePeerStream {
 public:
  SurfaceSocket(std::unique_ptr<NodePeerStream> stream, std::function<void()> check)
      : stream_(std::move(stream)), check_(std::move(check)) {}
  std::string transport_kind() const override { return stream_->transport_kind(); }
  std::int32_t receive(std::uint8_t* buffer, std::uint64_t length, std::int32_t timeout_ms) override {
    // Checked again after the wait, because the intent may change while the stream blocks; the
    // bytes received are then discarded by the exception.
    check_();
    const std::int32_t n = stream_->receive(buffer, length, timeout_ms);
    check_();
    return n;
  }
  std::int32_t send(const std::uint8_t* bytes, std::uint64_t length, std::int32_t timeout_ms) override {
    check_();
    return stream_->send(bytes, length, timeout_ms);
  }
  // Not guarded, so the stream can be closed after its intent has ended.
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<NodePeerStream> stream_;
  std::function<void()> check_;
};

}  // namespace

NodePeerConnector NodeViewerInput::Impl::guarded_connector(std::uint64_t n) {
  return [this, n](const NodeChannelAdmission& admission) -> std::unique_ptr<NodePeerStream> {
    current(n);
    return std::make_unique<SurfaceSocket>(connector(admission), [this, n] { current(n); });
  };
}

NodeViewerInput::NodeViewerInput(const Json::Value& target, const std::string& runtime_id,
                                 const std::string& owner_kind, CloudCall api, NodePeerConnector connector)
    : impl_(std::make_unique<Impl>()) {
  validate_vm_target_binding(target);
  if (!api || !connector || !full_match(runtime_id, "run-[0-9a-f]{32}") ||
      (owner_kind != "sdl" && owner_kind != "web")) {
    throw Error("INVALID_ARGUMENT", "Viewer input needs one fixed VM/runtime and native/Web surface");
  }
  // fetch_add returns the count before this surface: the 16th gets 15 and passes, the 17th gets 16
  // and is taken off again.
  if (live_surfaces.fetch_add(1) > 15) {
    live_surfaces.fetch_sub(1);
    throw Error("NODE_VIEW_CAPACITY", "This process already owns the finite Viewer input surface limit");
  }
  impl_->target = target;
  impl_->runtime_id = runtime_id;
  impl_->owner_kind = owner_kind;
  impl_->api = std::move(api);
  impl_->connector = std::move(connector);
  try {
    // Started last, as the worker reads the fields above without the mutex.
    impl_->worker = std::thread([impl = impl_.get()] { impl->run_worker(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the count is given back here.
    live_surfaces.fetch_sub(1);
    throw;
  }
}

NodeViewerInput::~NodeViewerInput() {
  {
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    // Fails the guards of a transfer under way at their next check. The join below then waits
    // until the worker has closed its client, which uses Impl to the end.
    ++impl_->surface_generation;
    impl_->closed = true;
    impl_->active = false;
    impl_->intent = false;
    impl_->queue.clear();
  }
  impl_->wake.notify_all();
  impl_->worker.join();
  live_surfaces.fetch_sub(1);
}

void NodeViewerInput::set_active(bool active) {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed) throw Error("NODE_VIEW_INPUT_CLOSED", "Viewer surface is closed");
  impl_->active = active;
  if (!active) impl_->stop_intent("");
  impl_->wake.notify_all();
}

void NodeViewerInput::acquire() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->closed || !impl_->active) {
    throw Error("NODE_VIEW_INPUT_INACTIVE", "Focus a visible Viewer before taking control");
  }
  if (impl_->intent || impl_->controlling) {
    throw Error("CONTROL_BUSY", "This Viewer already has an active control intent");
  }
  // A new generation lets the ID set start empty: events of the earlier intent are refused by
  // their generation before their IDs are looked up.
  ++impl_->surface_generation;
  impl_->intent = true;
  impl_->queue.clear();
  impl_->accepted_ids.clear();
  impl_->last_error.clear();
  impl_->state = "acquiring";
  impl_->wake.notify_all();
}

void NodeViewerInput::release() {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->stop_intent("");
  impl_->wake.notify_all();
}

void NodeViewerInput::input(const std::string& action, const Json::Value& arguments, const std::string& request_id,
                            std::uint64_t generation) {
  validate_node_input_arguments(action, arguments);
  if (!full_match(request_id, "[A-Za-z0-9_-]{1,100}")) {
    throw Error("INVALID_ARGUMENT", "Viewer event needs its original request ID");
  }
  Impl& m = *impl_;
  const std::lock_guard<std::mutex> lock(m.mutex);
  if (generation != m.surface_generation) {
    throw Error("STALE_CONTROL_EPOCH", "This event belongs to an earlier Viewer surface generation");
  }
  if (m.closed || !m.active || !m.intent || !m.controlling) {
    throw Error("CONTROL_SESSION_REQUIRED", "Explicitly take control of the current visible Viewer");
  }
  if (m.accepted_ids.count(request_id) != 0) {
    throw Error("REQUEST_CONFLICT", "The original Viewer event was already accepted; do not replay it");
  }
  // Merged moves count too: 4096 events are accepted, and the 4097th ends the intent.
  if (m.accepted_ids.size() > kAcceptedLimit - 1) {
    m.stop_intent("VIEWER_INPUT_CAPACITY");
    m.wake.notify_all();
    throw Error("VIEWER_INPUT_CAPACITY",
                "This control intent reached its finite event budget; explicitly acquire a new generation");
  }
  m.accepted_ids.insert(request_id);
  const auto now = Clock::now();
  // Only the last queued event is merged into, so a move never passes another action queued
  // between two moves.
  if (!m.queue.empty() && action == "move" && m.queue.back().action == "move" &&
      m.queue.back().surface_generation == m.surface_generation &&
      m.queue.back().arguments["mode"] == arguments["mode"]) {
    Impl::Event& last = m.queue.back();
    if (arguments["mode"] == "absolute") {
      // The newest position replaces the queued one, with its own ID and time.
      last = Impl::Event{action, request_id, arguments, m.surface_generation, now};
      m.wake.notify_one();
      return;
    }
    // Relative moves add up under the first one's ID and time, so their age counts from the first.
    // 30000 and 2000 merge to 32000; 30000 and 5000 would exceed 32767, so the second is queued
    // separately.
    const long long x = last.arguments["x"].asInt64() + arguments["x"].asInt64();
    const long long y = last.arguments["y"].asInt64() + arguments["y"].asInt64();
    if (x >= -32767 && x <= 32767 && y >= -32767 && y <= 32767) {
      last.arguments["x"] = Json::Int64(x);
      last.arguments["y"] = Json::Int64(y);
      m.wake.notify_one();
      return;
    }
  }
  // With 128 events waiting, the next one drops them all and ends the intent instead of leaving a
  // gap in the sequence.
  if (m.queue.size() > kQueueLimit - 1) {
    m.stop_intent("VIEWER_INPUT_BACKLOG");
    m.wake.notify_all();
    throw Error("VIEWER_INPUT_BACKLOG", "Viewer input backlog was discarded and control is being released");
  }
  m.queue.push_back(Impl::Event{action, request_id, arguments, m.surface_generation, now});
  m.wake.notify_one();
}

Json::Value NodeViewerInput::status() const { return impl_->status(); }
std::uint64_t NodeViewerInput::status_revision() const { return impl_->status_revision(); }

}  // namespace orvik
