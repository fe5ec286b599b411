// The serving side: the acceptor that turns the gateway's pending channels
// of this node's session into admissions, and the runtime that serves each
// admission on a worker thread of its own.
#include <algorithm>
#include <atomic>
#include <chrono>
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

// ---------------------------------------------------------------- runtime

namespace {

struct Totals {
  std::mutex mutex;
  std::uint64_t completed_channels = 0;
  std::uint64_t completed_requests = 0;
  Json::Value recent{Json::arrayValue};
};

struct Worker {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread thread;
};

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

void serve_channel(const std::shared_ptr<Worker>& worker, const NodeChannelAdmission& admission,
                   const CloudCall& gateway, const NodePeerConnector& connector, const std::shared_ptr<Totals>& totals) {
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
    NodePeerChannel channel(admission, connector, check);
    channel.handshake();
    const std::string action = admission.channel["claim"]["action"].asString();
    const bool screen = action == "screen";
    const bool input = action == "input";
    // An image transfer channel carries one request per 256 KiB chunk.
    const int limit = input || action == "create" ? 4096 : 64;
    // An input channel is one control session, which outlives its requests.
    std::unique_ptr<NodeInputSession> session;
    if (input) session = std::make_unique<NodeInputSession>(admission, guarded, node_input_local_execute);
    std::unique_ptr<NodeScreenSession> frames;
    for (int served = 0; served < limit && !worker->stop.load(); ++served) {
      const Json::Value request = channel.receive_payload(input ? 11000 : 5000);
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
      std::lock_guard<std::mutex> hold(totals->mutex);
      ++totals->completed_requests;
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
  std::list<std::shared_ptr<Worker>> workers;
  Json::Value status = object({{"state", "starting"},
                               {"inventory_ready", false},
                               {"execution_ready", false},
                               {"worker_limit", 2},
                               {"pending_count", 0}});
  std::int64_t next_capabilities = 0;
  std::int64_t next_poll = 0;
  bool api_enabled = false;
  bool stopped = false;
  int failures = 0;

  void signal_workers() {
    for (const auto& w : workers) w->stop.store(true);
  }
  void launch(const NodeChannelAdmission& admission) {
    auto worker = std::make_shared<Worker>();
    workers.push_back(worker);
    try {
      worker->thread = std::thread(serve_channel, worker, admission, gateway, connector, totals);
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
  for (const auto& w : impl_->workers) active += w->done.load() ? 0 : 1;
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
    if (node_monotonic_ns() >= s.next_poll && s.workers.size() <= 1) {
      const Json::Value polled = s.acceptor->poll(control);
      s.status["pending_count"] = static_cast<int>(polled["channels"].size());
      for (const Json::Value& record : polled["channels"]) {
        if (s.workers.size() > 1) break;
        try {
          s.launch(s.acceptor->take_available(record["channel_id"].asString()));
        } catch (const Error& e) {
          if (e.code != "NODE_CHANNEL_EXPIRED" && e.code != "NODE_CHANNEL_CLOSED" && e.code != "NODE_CHANNEL_CONSUMED") {
            throw;
          }
        }
      }
      s.next_poll = node_monotonic_ns() + 500 * kMs;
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
  if (s.stopped || !s.api_enabled || s.failures != 0 || s.status["state"] != "ready" || s.workers.size() > 1 ||
      due >= s.next_capabilities) {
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
