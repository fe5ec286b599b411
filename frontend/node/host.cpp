// The serving side: the acceptor that turns the gateway's pending channels
// of this node's session into admissions, and the runtime that serves each
// admission on a worker thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "frontend/cloud/session/http.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/input.h"
#include "frontend/node/screen.h"
#include "frontend/node/vm.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

constexpr std::int64_t kMs = 1000000;

// The runtime's transient codes: the control session's, less its own refresh code.
bool temporary(const std::string& code) {
  return code != "NODE_CONTROL_REFRESH_REQUIRED" && node_control_transient(code);
}

Json::Value echoed_request_id(const Json::Value& request) {
  const Json::Value& id = member(request, "request_id");
  return id.isString() && full_match(id.asString(), "[A-Za-z0-9_-]{1,100}") ? id : Json::Value();
}

}  // namespace

Json::Value node_unavailable_response(const Json::Value& request, const std::string& feature) {
  return object({{"schema_version", 1},
                 {"request_id", echoed_request_id(request)},
                 {"ok", false},
                 {"data", Json::Value()},
                 {"error", object({{"code", "CAPABILITY_UNAVAILABLE"},
                                   {"message", feature + " is not available in this build"}})}});
}

// ---------------------------------------------------------------- acceptor

struct NodeChannelAcceptor::Impl {
  CloudCall gateway;
  Json::Value identity;
  Json::Value account;
  std::map<std::string, NodeChannelAdmission> offers;
  std::map<std::string, std::int64_t> attempted;
};

NodeChannelAcceptor::NodeChannelAcceptor(CloudCall gateway, Json::Value identity) : impl_(std::make_unique<Impl>()) {
  if (!gateway || identity["initialized"] != true) {
    throw Error("NODE_IDENTITY_UNAVAILABLE", "Register this node before serving WebRTC peers");
  }
  impl_->gateway = std::move(gateway);
  impl_->identity = std::move(identity);
}

NodeChannelAcceptor::~NodeChannelAcceptor() = default;

Json::Value NodeChannelAcceptor::poll(const Json::Value& control) {
  Impl& s = *impl_;
  s.offers.clear();
  if (control["connection_state"] != "online" || control["node_id"] != s.identity["node_id"]) {
    throw Error("NODE_SESSION_EXPIRED", "Node session is offline");
  }
  const std::int64_t start = node_monotonic_ns();
  const std::string path = "/nodes/" + s.identity["node_id"].asString();
  const Json::Value authority =
      s.gateway("GET", path + "/session/authority", Json::Value(), "rtc-node-authority-" + uuid(), 5000);
  s.account = object({{"app_id", member(authority, "app_id")},
                      {"owner_id", member(authority, "owner_id")},
                      {"session_family_id", member(authority, "session_family_id")}});
  const Json::Value pending = s.gateway("GET", path + "/rtc/pending", Json::Value(), "rtc-pending-" + uuid(), 5000);
  const Json::Value& sessions = member(pending, "sessions");
  if (!sessions.isArray() || sessions.size() > 8) {
    throw Error("NODE_PROTOCOL_ERROR", "Invalid WebRTC pending peer list");
  }
  const std::int64_t now = node_monotonic_ns();
  for (auto it = s.attempted.begin(); it != s.attempted.end();) {
    it = now >= it->second ? s.attempted.erase(it) : std::next(it);
  }
  const Json::Value& lease = control["session"];
  Json::Value channels(Json::arrayValue);
  // Offers of this poll; kept only when the whole list passed.
  std::map<std::string, NodeChannelAdmission> offers;
  for (const Json::Value& offer : sessions) {
    const Json::Value record = node_rtc_channel_record(offer, s.identity["tls_fingerprint"].asString());
    const Json::Value& claim = record["claim"];
    if (claim["node_id"] != s.identity["node_id"] || claim["node_revision"] != member(lease, "node_revision") ||
        claim["session_id"] != member(lease, "session_id") || claim["epoch"] != member(lease, "epoch")) {
      throw Error("NODE_SESSION_FENCED", "WebRTC offer targets another node session");
    }
    const std::string id = record["channel_id"].asString();
    if (s.attempted.count(id)) continue;
    const long long lifetime =
        std::min(node_protocol_time_ms(authority["authority_expires_at"]) - node_protocol_time_ms(authority["observed_at"]),
                 node_protocol_time_ms(record["expires_at"]) - node_protocol_time_ms(record["observed_at"]));
    const long long remaining = lifetime - (node_monotonic_ns() - start) / kMs;
    if (remaining <= 0) continue;
    NodeChannelAdmission admission{s.account, record, object({{"side", "node"}}),
                                   node_monotonic_ns() + remaining * kMs};
    validate_node_channel_admission(admission);
    offers.emplace(id, std::move(admission));
    channels.append(record);
  }
  s.offers = std::move(offers);
  return object({{"channels", channels}, {"execution_ready", false}});
}

NodeChannelAdmission NodeChannelAcceptor::take_available(const std::string& channel_id) {
  Impl& s = *impl_;
  const auto found = s.offers.find(channel_id);
  if (found == s.offers.end() || node_monotonic_ns() >= found->second.deadline) {
    throw Error("NODE_CHANNEL_EXPIRED", "WebRTC offer is no longer available");
  }
  if (s.attempted.count(channel_id)) throw Error("NODE_CHANNEL_CONSUMED", "WebRTC peer already attempted");
  NodeChannelAdmission admission = found->second;
  s.attempted[channel_id] = admission.deadline;
  s.offers.erase(found);
  return admission;
}

NodeChannelAdmission NodeChannelAcceptor::take_connection(const std::string& channel_id, const Json::Value& control) {
  poll(control);
  return take_available(channel_id);
}

// ---------------------------------------------------------------- workers

struct NodeWorkerPool::Impl {
  struct Waiting {
    std::string client;
    bool granted = false;
  };
  int workers;
  int open_per_client;
  mutable std::mutex mutex;
  std::condition_variable changed;
  int serving = 0;
  std::map<std::string, int> held;  // workers in use by client
  std::map<std::string, int> open;  // admitted channels not yet served, by client
  std::list<Waiting*> waiting;      // in the order of arrival

  static int count(const std::map<std::string, int>& counts, const std::string& client) {
    const auto found = counts.find(client);
    return found == counts.end() ? 0 : found->second;
  }
  static void drop(std::map<std::string, int>& counts, const std::string& client) {
    if (--counts[client] <= 0) counts.erase(client);
  }
  // Under the mutex.
  void grant() {
    while (serving < workers && !waiting.empty()) {
      auto best = waiting.begin();
      for (auto it = waiting.begin(); it != waiting.end(); ++it) {
        if (count(held, (*it)->client) < count(held, (*best)->client)) best = it;
      }
      Waiting& chosen = **best;
      waiting.erase(best);
      chosen.granted = true;
      ++serving;
      ++held[chosen.client];
      drop(open, chosen.client);
    }
    changed.notify_all();
  }
};

NodeWorkerPool::NodeWorkerPool(int workers, int open_per_client) : impl_(std::make_unique<Impl>()) {
  impl_->workers = workers;
  impl_->open_per_client = open_per_client;
}

NodeWorkerPool::~NodeWorkerPool() = default;

void NodeWorkerPool::admit(const std::string& client) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> hold(s.mutex);
  if (Impl::count(s.open, client) >= s.open_per_client) throw Error("NODE_HOST_CAPACITY", "Node worker could not start");
  ++s.open[client];
}

void NodeWorkerPool::acquire(const std::string& client, const std::atomic<bool>& stop, std::int64_t deadline) {
  Impl& s = *impl_;
  std::unique_lock<std::mutex> lock(s.mutex);
  Impl::Waiting me{client};
  s.waiting.push_back(&me);
  s.grant();
  // Stop flags are set without this mutex: they are looked at every 50 ms.
  while (!me.granted && !stop.load() && node_monotonic_ns() < deadline) {
    s.changed.wait_for(lock, std::chrono::milliseconds(50));
  }
  if (me.granted) return;
  s.waiting.remove(&me);
  if (stop.load()) throw Error("NODE_CHANNEL_CLOSED", "Node role stopped accepting data");
  throw Error("NODE_CHANNEL_EXPIRED", "Original WebRTC channel admission expired");
}

void NodeWorkerPool::leave(const std::string& client) {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  Impl::drop(impl_->open, client);
}

void NodeWorkerPool::release(const std::string& client) {
  Impl& s = *impl_;
  std::lock_guard<std::mutex> hold(s.mutex);
  --s.serving;
  Impl::drop(s.held, client);
  s.grant();
}

int NodeWorkerPool::serving() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return impl_->serving;
}

int NodeWorkerPool::waiting() const {
  std::lock_guard<std::mutex> hold(impl_->mutex);
  return static_cast<int>(impl_->waiting.size());
}

// ---------------------------------------------------------------- runtime

namespace {

struct Totals {
  std::mutex mutex;
  std::uint64_t completed_channels = 0;
  std::uint64_t completed_requests = 0;
  Json::Value recent{Json::arrayValue};
};

// One admitted channel's thread: it opens the channel, waits for the first
// request without a worker, and serves once it holds one.
struct Worker {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<bool> serving{false};
  std::thread thread;
};

// At most this many channels are served at a time.
constexpr int kWorkerLimit = 2;
// At most this many channels open, or wait for a worker, at a time. The
// gateway lists at most eight pending channels, oldest first: a client that
// made many channels and sends nothing on them would hide another client's
// channel behind them for one first-signal wait per eight, so the node takes
// them all while they wait (a waiting channel holds a thread, no worker).
constexpr std::size_t kOpeningLimit = 64;
// A client offers first: a channel whose client has sent no signal within
// this time of the channel's creation is closed before a peer is made for it.
constexpr std::int64_t kFirstSignalMs = 5000;
// From taking a channel to its open stream.
constexpr std::int64_t kOpeningMs = 10000;
// The channels of one client that may be open and not yet served at once.
constexpr int kOpenPerClient = 4;

struct DomainHandlers {
  std::mutex mutex;
  NodeDomainHandler image;
  NodeDomainHandler cache;
};

DomainHandlers& domain_handlers() {
  static DomainHandlers handlers;
  return handlers;
}

// The handler a request of this build reaches.
Json::Value dispatch(const NodeChannelAdmission& admission, const std::string& action, const Json::Value& request,
                     const CloudCall& gateway) {
  const std::string domain = request.isObject() ? text_of(request["domain"]) : "";
  if (domain == "image" || domain == "cache") {
    NodeDomainHandler handler;
    {
      DomainHandlers& handlers = domain_handlers();
      std::lock_guard<std::mutex> hold(handlers.mutex);
      handler = domain == "image" ? handlers.image : handlers.cache;
    }
    if (handler) return handler(admission, request, gateway);
    return node_unavailable_response(request, domain == "image" ? "Node image transfer" : "Node cache pull");
  }
  if (action == "list") return node_inventory_dispatch(admission, request, gateway);
  return node_vm_serve(admission, request, gateway);
}

// Returns once the channel's client has sent its first signal, with the
// read that brought it in the admission; a client silent for
// kFirstSignalMs since the channel's creation (the gateway's clock) gets
// the close notice and the channel ends.
void await_first_signal(NodeChannelAdmission& admission, const CloudCall& gateway, const Worker& worker) {
  const Json::Value& record = admission.channel;
  const std::int64_t age = node_protocol_time_ms(record["observed_at"]) - node_protocol_time_ms(record["created_at"]);
  const std::int64_t by = std::min<std::int64_t>(
      admission.deadline, node_monotonic_ns() + std::max<std::int64_t>(0, kFirstSignalMs - age) * kMs);
  const std::string path = node_rtc_signal_path(admission);
  for (;;) {
    const std::int64_t read_at = node_monotonic_ns();
    const std::int64_t left = (by - read_at) / kMs;
    const Json::Value answer = gateway("GET", path + "?cursor=0", Json::Value(), "rtc-read-" + uuid(),
                                       static_cast<int>(std::clamp<std::int64_t>(left, 1000, 5000)));
    if (answer.isObject() && answer["signals"].isArray() && !answer["signals"].empty()) {
      // The connection goes on from this read: reading the same signals
      // again at once would break the reads' 100 ms spacing.
      admission.first_read = answer;
      admission.first_read_at = read_at;
      return;
    }
    if (worker.stop.load()) throw Error("NODE_CHANNEL_CLOSED", "Node role stopped accepting data");
    if (node_monotonic_ns() + 100 * kMs >= by) {
      node_rtc_close_notice(gateway, path);
      throw Error("NODE_CHANNEL_TIMEOUT", "Original peer read timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void serve_channel(const std::shared_ptr<Worker>& worker, const NodeChannelAdmission& admission,
                   const CloudCall& gateway, const NodePeerConnector& connector, const std::shared_ptr<Totals>& totals,
                   const std::shared_ptr<NodeWorkerPool>& pool) {
  std::string outcome = "closed";
  const CloudConnectionReuse reuse;  // the guard's checks and the signalling share a connection
  try {
    const CloudCall guarded = [worker, gateway](const std::string& method, const std::string& path,
                                                const Json::Value& body, const std::string& id, int timeout) {
      if (worker->stop.load()) throw Error("NODE_CHANNEL_CLOSED", "Node role stopped accepting operations");
      return gateway(method, path, body, id, timeout);
    };
    const NodeCurrencyCheck guard = node_channel_guard(admission, guarded);
    const NodeCurrencyCheck check = [worker, guard](const Json::Value& binding, int timeout) {
      if (worker->stop.load()) throw Error("NODE_CHANNEL_CLOSED", "Node role stopped accepting data");
      guard(binding, timeout);
    };
    // Until its first request has arrived the channel holds no worker, and
    // its opening is bounded by a few seconds, not by its lifetime.
    NodeChannelAdmission awaited = admission;
    await_first_signal(awaited, guarded, *worker);
    const std::int64_t opened_by = node_monotonic_ns() + kOpeningMs * kMs;
    const NodePeerConnector opening = [connector, opened_by, awaited](const NodeChannelAdmission& a) {
      NodeChannelAdmission bounded = a;
      bounded.deadline = std::min(a.deadline, opened_by);
      bounded.first_read = awaited.first_read;
      bounded.first_read_at = awaited.first_read_at;
      return connector(bounded);
    };
    NodePeerChannel channel(admission, opening, check);
    // The channel counts for its client from its opening to its end.
    struct Admitted {
      NodeWorkerPool& pool;
      const std::string client;
      std::atomic<bool>& serving;
      ~Admitted() { serving.load() ? pool.release(client) : pool.leave(client); }
    };
    pool->admit(channel.peer_host());
    const Admitted admitted{*pool, channel.peer_host(), worker->serving};
    channel.handshake();
    const std::string action = admission.channel["claim"]["action"].asString();
    const bool screen = action == "screen";
    const bool input = action == "input";
    const int wait = input ? 11000 : 5000;
    Json::Value request = channel.receive_payload(wait);
    pool->acquire(admitted.client, worker->stop, admission.deadline);
    worker->serving.store(true);
    // An image transfer channel carries one request per 256 KiB chunk.
    const int limit = input || action == "create" ? 4096 : 64;
    // An input channel is one control session, which outlives its requests.
    std::unique_ptr<NodeInputSession> session;
    if (input) session = std::make_unique<NodeInputSession>(admission, guarded, node_input_local_execute);
    std::unique_ptr<NodeScreenSession> frames;
    for (int served = 0;;) {
      if (screen) {
        // One session a channel: its modes and frame counts span the requests.
        if (!frames) frames = std::make_unique<NodeScreenSession>(admission, guarded);
        if (member(request, "operation") == "screen-next") {
          frames->follow(request, channel);
        } else {
          frames->respond(request, channel);
        }
      } else if (input) {
        channel.send_payload(session->respond(request));
      } else {
        channel.send_payload(dispatch(admission, action, request, guarded));
      }
      {
        std::lock_guard<std::mutex> hold(totals->mutex);
        ++totals->completed_requests;
      }
      if (++served >= limit || worker->stop.load()) break;
      request = channel.receive_payload(wait);
    }
    channel.close();
  } catch (const Error& e) {
    outcome = e.code == "NODE_CHANNEL_CLOSED" ? "closed" : e.code;
  } catch (...) {
    outcome = "NODE_HOST_INTERNAL_ERROR";
  }
  {
    std::lock_guard<std::mutex> hold(totals->mutex);
    ++totals->completed_channels;
    totals->recent.append(object({{"channel_id", admission.channel["channel_id"]}, {"outcome", outcome}}));
    if (totals->recent.size() > 16) {
      Json::Value kept(Json::arrayValue);
      for (Json::ArrayIndex i = totals->recent.size() - 16; i < totals->recent.size(); ++i) {
        kept.append(totals->recent[i]);
      }
      totals->recent = kept;
    }
  }
  worker->done.store(true);
}

}  // namespace

void set_node_domain_handlers(NodeDomainHandler image, NodeDomainHandler cache) {
  DomainHandlers& handlers = domain_handlers();
  std::lock_guard<std::mutex> hold(handlers.mutex);
  handlers.image = std::move(image);
  handlers.cache = std::move(cache);
}

struct NodeHostRuntime::Impl {
  CloudCall gateway;
  NodePeerConnector connector;
  std::unique_ptr<NodeChannelAcceptor> acceptor;
  std::shared_ptr<Totals> totals = std::make_shared<Totals>();
  std::shared_ptr<NodeWorkerPool> pool = std::make_shared<NodeWorkerPool>(kWorkerLimit, kOpenPerClient);
  std::list<std::shared_ptr<Worker>> workers;
  Json::Value status = object({{"state", "starting"},
                               {"inventory_ready", false},
                               {"execution_ready", false},
                               {"worker_limit", kWorkerLimit},
                               {"pending_count", 0}});
  std::int64_t next_capabilities = 0;
  std::int64_t next_poll = 0;
  bool api_enabled = false;
  bool stopped = false;
  int failures = 0;

  void signal_workers() {
    for (const auto& w : workers) w->stop.store(true);
  }
  // Channels that open or wait for a worker.
  std::size_t opening() const {
    std::size_t n = 0;
    for (const auto& w : workers) n += !w->done.load() && !w->serving.load();
    return n;
  }
  void launch(const NodeChannelAdmission& admission) {
    auto worker = std::make_shared<Worker>();
    workers.push_back(worker);
    try {
      worker->thread = std::thread(serve_channel, worker, admission, gateway, connector, totals, pool);
    } catch (const std::system_error&) {
      workers.pop_back();
      throw Error("NODE_HOST_CAPACITY", "Node worker could not start");
    }
  }
};

NodeHostRuntime::NodeHostRuntime(CloudCall gateway, NodePeerConnector connector, Json::Value identity)
    : impl_(std::make_unique<Impl>()) {
  impl_->acceptor = std::make_unique<NodeChannelAcceptor>(gateway, std::move(identity));
  if (!gateway || !connector) throw Error("INVALID_ARGUMENT", "Node host requires a normal gateway and owned dialer");
  impl_->gateway = std::move(gateway);
  impl_->connector = std::move(connector);
}

NodeHostRuntime::~NodeHostRuntime() { stop(); }

Json::Value NodeHostRuntime::status() const {
  Json::Value out = impl_->status;
  int active = 0;
  for (const auto& w : impl_->workers) active += !w->done.load() && w->serving.load();
  out["active_workers"] = active;
  std::lock_guard<std::mutex> hold(impl_->totals->mutex);
  out["completed_channels"] = static_cast<Json::Int64>(impl_->totals->completed_channels);
  out["completed_requests"] = static_cast<Json::Int64>(impl_->totals->completed_requests);
  out["recent"] = impl_->totals->recent;
  return out;
}

Json::Value NodeHostRuntime::step(const Json::Value& control) {
  Impl& s = *impl_;
  for (auto it = s.workers.begin(); it != s.workers.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = s.workers.erase(it);
    } else {
      ++it;
    }
  }
  s.status["inventory_ready"] = false;
  if (s.stopped) return status();
  if (control["connection_state"] != "online") {
    s.signal_workers();
    s.status["state"] = "offline";
    return status();
  }
  try {
    const std::int64_t now = node_monotonic_ns();
    if (now >= s.next_capabilities) {
      const Json::Value c =
          s.gateway("GET", "/nodes/capabilities", Json::Value(), "node-capabilities-" + uuid(), 2000);
      if (!c.isObject() || c["protocol"] != "orvik-node/1" || !c["session_api_enabled"].isBool() ||
          !c["rtc_api_enabled"].isBool() || c["execution_ready"] != false) {
        throw Error("NODE_PROTOCOL_ERROR", "Invalid node API capabilities");
      }
      s.api_enabled = c["session_api_enabled"].asBool() && c["rtc_api_enabled"].asBool();
      s.next_capabilities = node_monotonic_ns() + 15000 * kMs;
    }
    if (!s.api_enabled) {
      s.signal_workers();
      s.status["state"] = "api_disabled";
      return status();
    }
    if (node_monotonic_ns() >= s.next_poll && s.opening() < kOpeningLimit) {
      const std::int64_t began = node_monotonic_ns();
      const Json::Value polled = s.acceptor->poll(control);
      s.status["pending_count"] = static_cast<int>(polled["channels"].size());
      for (const Json::Value& record : polled["channels"]) {
        if (s.opening() >= kOpeningLimit) break;
        try {
          s.launch(s.acceptor->take_available(record["channel_id"].asString()));
        } catch (const Error& e) {
          if (e.code != "NODE_CHANNEL_EXPIRED" && e.code != "NODE_CHANNEL_CLOSED" && e.code != "NODE_CHANNEL_CONSUMED") {
            throw;
          }
        }
      }
      // Polls start at most every 500 ms: the next is due 500 ms after this
      // one began, not after its requests and launches ended.
      s.next_poll = began + 500 * kMs;
    }
    s.failures = 0;
    s.status.removeMember("error_code");
    s.status["state"] = "ready";
    s.status["inventory_ready"] = true;
  } catch (const Error& e) {
    s.status["error_code"] = e.code;
    s.status["state"] = e.code == "NODE_CHANNEL_HISTORY_FULL" ? "maintenance_required"
                        : temporary(e.code)                   ? "unavailable"
                                                              : "rejected";
    s.failures = std::min(s.failures + 1, 5);
    std::int64_t delay = std::min<std::int64_t>(1000LL << (s.failures - 1), 15000) * kMs;
    // A gateway that asked us to slow down is not polled again before its time.
    const auto limited = node_rate_limited_until(e);
    if (limited != std::chrono::steady_clock::time_point{}) {
      delay = std::max<std::int64_t>(delay, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                limited - std::chrono::steady_clock::now())
                                                .count());
    }
    s.next_poll = node_monotonic_ns() + delay;
    if (e.code == "NOT_FOUND" || e.code == "CAPABILITY_UNAVAILABLE") {
      s.api_enabled = false;
      s.next_capabilities = node_monotonic_ns() + 15000 * kMs;
      s.status["state"] = "api_disabled";
    }
    if (!temporary(e.code)) s.signal_workers();
  }
  return status();
}

long long NodeHostRuntime::poll_wait_ms() const {
  const Impl& s = *impl_;
  const std::int64_t now = node_monotonic_ns();
  const std::int64_t due = std::max(now, s.next_poll);
  // A poll whose capabilities check falls due first makes that check too,
  // rather than waiting for the next control step (up to a second more).
  if (s.stopped || !s.api_enabled || s.failures != 0 || s.status["state"] != "ready" || s.opening() >= kOpeningLimit) {
    return -1;
  }
  return (due - now + kMs - 1) / kMs;
}

void NodeHostRuntime::stop() {
  Impl& s = *impl_;
  s.stopped = true;
  s.signal_workers();
  for (const auto& w : s.workers) {
    if (w->thread.joinable()) w->thread.join();
  }
  s.workers.clear();
  s.status["state"] = "stopped";
  s.status["inventory_ready"] = false;
}

}  // namespace orvik
