// The node's signed control session with the cloud gateway (the control
// agent), the local node process (`node serve`, `node status`, `node stop`),
// the serving runtime that accepts admitted channels and the inventory a
// node answers on them.
#pragma once

#include <json/value.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"
#include "frontend/node/storage.h"

namespace orvik {

// What the agent needs of the node identity: its public view (never
// creating one) and the signature of a session proof (operation, claim, app
// id, owner id, request id) -> {claim, signature}.
struct NodeSessionSigner {
  std::function<Json::Value()> public_identity;
  std::function<Json::Value(const std::string& operation, const Json::Value& claim, const std::string& app_id,
                            const std::string& owner_id, const std::string& request_id)>
      sign;
};
// The protected identity of this user and host.
NodeSessionSigner node_identity_signer();

// Transient failure codes of the control session (the next step may heal them).
bool node_control_transient(const std::string& code);

// One agent per node-control folder (agent.lock, held for the object's
// life). Every request is signed and journaled in session.json before it
// is sent; a journaled request is resent byte for byte until it is settled.
class NodeControlAgent {
 public:
  NodeControlAgent(CloudCall gateway, NodeSessionSigner signer = node_identity_signer());
  ~NodeControlAgent();
  NodeControlAgent(const NodeControlAgent&) = delete;
  NodeControlAgent& operator=(const NodeControlAgent&) = delete;

  // One step (at most 10 s); `close` asks for the session to be closed.
  Json::Value step(bool close);
  Json::Value status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Steps until the session is "closed" or "revoked" (returned), waiting the
// status's retry_after_ms in 50 ms slices; transient failures are retried
// unless a stop was asked. `waiting`, when given, is called with the agent
// before each slice of a wait that was not cancelled and returns how many
// milliseconds it may wait to be called again: a slice is then the smaller
// of that (at least 1) and 50 ms.
Json::Value node_control_foreground(NodeControlAgent& agent, const std::function<bool()>& cancelled,
                                    const std::function<void(const Json::Value&)>& report,
                                    const std::function<long long(const NodeControlAgent&)>& waiting = {});

std::unique_ptr<NodeControlAgent> node_cloud_control_agent();

// The default gateway call (cloud_api_request).
CloudCall node_cloud_gateway();

// ---- the serving side

// Admitted channels of this node's current session, each handed out once.
class NodeChannelAcceptor {
 public:
  NodeChannelAcceptor(CloudCall gateway, Json::Value identity);
  ~NodeChannelAcceptor();
  Json::Value poll(const Json::Value& control_status);
  NodeChannelAdmission take_available(const std::string& channel_id);
  NodeChannelAdmission take_connection(const std::string& channel_id, const Json::Value& control_status);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The workers that serve a node's channels, and the channels of each client
// that are open and not yet served. A channel whose first request has
// arrived asks for a worker; a free worker goes to the waiting channel of
// the client that holds the fewest (the longest waiting among equals), so
// that one client's requests are served while another client's channels wait.
class NodeWorkerPool {
 public:
  NodeWorkerPool(int workers, int open_per_client);
  ~NodeWorkerPool();
  NodeWorkerPool(const NodeWorkerPool&) = delete;
  NodeWorkerPool& operator=(const NodeWorkerPool&) = delete;
  // Counts an open channel of `client`; NODE_HOST_CAPACITY when the client
  // has its most channels open and not yet served.
  void admit(const std::string& client);
  // Returns holding a worker for an admitted channel of `client`. Throws
  // NODE_CHANNEL_CLOSED once `stop` is set and NODE_CHANNEL_EXPIRED at
  // `deadline` (monotonic ns); the channel stays admitted then.
  void acquire(const std::string& client, const std::atomic<bool>& stop, std::int64_t deadline);
  // The end of an admitted channel that holds no worker, and of one that does.
  void leave(const std::string& client);
  void release(const std::string& client);
  int serving() const;
  int waiting() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves admitted channels while the control session is online: each
// channel on a thread of its own, which opens it and waits for its first
// request without a worker (a client silent for a few seconds loses the
// channel), then serves it holding one of two workers.
class NodeHostRuntime {
 public:
  NodeHostRuntime(CloudCall gateway, NodePeerConnector connector, Json::Value identity);
  ~NodeHostRuntime();
  Json::Value status() const;
  Json::Value step(const Json::Value& control_status);
  // Milliseconds until a step would poll for channels (0: now), the
  // capabilities check that falls due first included: a healthy runtime with
  // room for another opening channel; -1 when none such is ahead. The
  // serving loop steps a runtime between control steps only when it is 0.
  long long poll_wait_ms() const;
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The answer of a request this build has no handler for: its envelope with
// CAPABILITY_UNAVAILABLE "FEATURE is not available in this build".
Json::Value node_unavailable_response(const Json::Value& request, const std::string& feature);

// A handler of one channel request domain: the admission, the request and
// the gateway in; the response envelope out.
using NodeDomainHandler =
    std::function<Json::Value(const NodeChannelAdmission&, const Json::Value&, const CloudCall&)>;
// The handlers of the "image" and "cache" domains; until they are set the
// runtime answers those requests CAPABILITY_UNAVAILABLE.
void set_node_domain_handlers(NodeDomainHandler image, NodeDomainHandler cache);

// The inventory of this node's data root that the admission names, one page
// per request.
Json::Value node_inventory_dispatch(const NodeChannelAdmission& admission, const Json::Value& request,
                                    const CloudCall& gateway);

// The directory of the data root `root_id` registered on this node (its
// own root record must name it).
std::filesystem::path node_authorized_root(const std::string& root_id);

// ---- remote inventories (the client side)

// One root of one enrolled node, read page by page over a read-only channel:
// {machines, complete, errors, unverified_instance_count, observed_at,
// inventory_revision}. After the first item a failure gives the items read
// so far with state "unknown" (and last_observed_state).
Json::Value node_remote_inventory(CloudCall gateway, NodePeerConnector connector, const std::string& node_id,
                                  const std::string& root_id, bool running_only, int timeout_ms);
// This computer's inventory document with the machines of every authorized
// root of every enrolled node (or of the one `selector` names) merged in;
// each root asked is a source of its own.
Json::Value node_inventory_sources(const Json::Value& inventory, bool keep_local, const std::string& selector,
                                   bool running_only, int timeout_ms, CloudCall gateway, NodePeerConnector connector);

// ---- the local node process

Json::Value node_serve_foreground(const CloudCall& gateway, const std::function<bool()>& stop,
                                  const std::function<void(const Json::Value&)>& report,
                                  NodeSessionSigner signer = node_identity_signer());
Json::Value node_serve_remote_foreground(const CloudCall& gateway, const NodePeerConnector& connector,
                                         const std::function<bool()>& stop,
                                         const std::function<void(const Json::Value&)>& report,
                                         NodeSessionSigner signer = node_identity_signer());
Json::Value node_cloud_serve(const std::function<bool()>& stop, const std::function<void(const Json::Value&)>& report);
Json::Value node_local_status();
Json::Value node_local_stop(const CloudCall& gateway, NodeSessionSigner signer = node_identity_signer());

// `node serve|status|stop` from the command line: `words` are the command's
// words ("node", WORD), `options` the option names given. `interrupted` is
// the flag the SIGINT/SIGTERM handler sets.
bool node_process_word(const std::string& word);
Json::Value node_process_command(const std::vector<std::string>& words, const std::vector<std::string>& options,
                                 const std::string& request_id, volatile std::sig_atomic_t& interrupted,
                                 void (*handler)(int));

}  // namespace orvik
