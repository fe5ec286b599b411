// Remote guest input and exclusive control of machines on other nodes.
//
// Both ends share the closed documents of one input channel: the request,
// the argument documents of the six input actions, the control token and
// the two result records. The node serves each input channel with one
// `NodeInputSession`, which forwards to the machine's runtime endpoint; the
// client side opens one channel per control session (`NodeInputClient`).
// On the client the per-user role `__node-input-client` keeps control
// sessions between commands in its `NodeInputHub`, journals every request
// before it reaches the node (`client-input-requests`) and answers the
// command processes on its local endpoint.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/peering.h"
#include "frontend/node/vm.h"

namespace orvik {

// ---------------------------------------------------------------- records

// INVALID_ARGUMENT "Use a fixed bounded guest input operation" unless
// `arguments` is the document of `action` ("key", "key-down", "key-up",
// "move", "button", "wheel").
void validate_node_input_arguments(const std::string& action, const Json::Value& arguments);
// NODE_PROTOCOL_ERROR "Remote input result differs from its exact control
// connection" unless `token` is exactly {session_id, epoch, runtime_id}.
void validate_node_control_token(const Json::Value& token);
// An "orvik-node-input/1" record against what the client sent.
void validate_node_input_result(const Json::Value& result, const Json::Value& target, const std::string& request_id,
                                const std::string& channel_id, std::uint64_t sequence, const Json::Value& control);
// An "orvik-node-control/1" record; `state` "held" or "released".
void validate_node_control_result(const Json::Value& result, const Json::Value& target, const std::string& request_id,
                                  const std::string& channel_id, std::uint64_t sequence, const std::string& state);

namespace node_input {

// A string of at most 200 bytes that `pattern` matches whole.
bool text(const Json::Value& value, const char* pattern);
// A JSON number with an integral value in the unsigned 64-bit range.
bool unsigned64(const Json::Value& value);
[[noreturn]] void protocol();
[[noreturn]] void invalid();
// NODE_INPUT_HISTORY_INVALID "Preserve the original private input record; it
// cannot authorize replay".
[[noreturn]] void history();
// The replay details of a stored request record.
Json::Value replay_error(const Json::Value& record);
// True for STATE_UNKNOWN, NETWORK_TIMEOUT and NODE_CLIENT_UNAVAILABLE.
bool unavailable(const std::string& code);
// The wait a start-up probe may take now (at most `limit_ms`) before the
// host-uptime deadline; NODE_INPUT_REQUEST_EXPIRED once it has passed.
int startup_budget(std::uint64_t deadline_uptime_ms, int limit_ms);

}  // namespace node_input

// ---------------------------------------------------------------- node side

// (target, operation document, timeout in ms) -> the runtime's answer data.
using NodeInputExecutor = std::function<Json::Value(const NodeVmTarget& target, const Json::Value& document,
                                                    int timeout_ms)>;

// The node's end of one input channel: at most one control session of one
// running machine, forwarded request by request; any failure ends it for
// good. A watchdog thread ends held control when the lease passes, the
// machine or its controller changes or the channel is no longer current.
class NodeInputSession {
 public:
  NodeInputSession(const NodeChannelAdmission& admission, CloudCall api, NodeInputExecutor executor);
  ~NodeInputSession();
  NodeInputSession(const NodeInputSession&) = delete;
  NodeInputSession& operator=(const NodeInputSession&) = delete;

  // The node envelope answering one request; never throws.
  Json::Value respond(const Json::Value& request);
  // Releases held control and ends the session.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The default executor: the document sent to the machine's runtime endpoint.
Json::Value node_input_local_execute(const NodeVmTarget& target, const Json::Value& document, int timeout_ms);

// ---------------------------------------------------------------- client side

// Exclusive remote control of one machine over one interactive channel.
// Opened once; after a close, an abandon or a failure past the argument
// checks every call fails with STALE_CONTROL_EPOCH.
class NodeInputClient {
 public:
  NodeInputClient(const Json::Value& target, const std::string& owner_kind, int timeout_ms, CloudCall api,
                  NodePeerConnector connector);
  ~NodeInputClient();
  NodeInputClient(const NodeInputClient&) = delete;
  NodeInputClient& operator=(const NodeInputClient&) = delete;

  Json::Value open(const std::string& request_id);
  Json::Value input(const std::string& action, const Json::Value& arguments, const std::string& request_id);
  Json::Value renew(const std::string& request_id);
  Json::Value close(const std::string& request_id);
  Json::Value open_bounded(const std::string& request_id, int budget_ms);
  Json::Value input_bounded(const std::string& action, const Json::Value& arguments, const std::string& request_id,
                            int budget_ms);
  Json::Value renew_bounded(const std::string& request_id, int budget_ms);
  Json::Value close_bounded(const std::string& request_id, int budget_ms);
  // Ends the client without telling the node.
  void abandon();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A client with the default gateway call and peer connector.
std::unique_ptr<NodeInputClient> node_cloud_input_client(const Json::Value& binding, const std::string& owner_kind,
                                                         int timeout_ms);

// The request handler of the input role: control sessions kept between
// requests, every request journaled before the node is contacted.
class NodeInputHub {
 public:
  NodeInputHub(CloudCall api, NodePeerConnector connector);
  ~NodeInputHub();
  NodeInputHub(const NodeInputHub&) = delete;
  NodeInputHub& operator=(const NodeInputHub&) = delete;

  Json::Value handle(const Json::Value& request);
  // Ends sessions whose local lease has passed.
  void tick();
  // True when nothing is held or under way and more than 20 s passed since
  // the last request.
  bool idle() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The product version and build identity every process of this build
// shares; the program sets them once at start.
void set_node_input_identity(const std::string& version, const std::string& build_id);

// The journal of client input requests ("client-input-requests").
bool node_input_has_request(const std::string& request_id);
Json::Value node_input_read_request(const std::string& reference, int timeout_ms, const CloudCall& api);
Json::Value node_cloud_input_request(const std::string& reference, int timeout_ms);

// The role `__node-input-client`.
int node_input_client_main();
void node_input_client_serve(CloudCall api, NodePeerConnector connector);

// One input or control request of a command, handed to the user's role.
Json::Value node_input_cli_command(const Json::Value& target, const std::string& reference,
                                   const std::string& operation, const Json::Value& arguments,
                                   const Json::Value& control, const std::string& request_id, int timeout_ms);
Json::Value node_input_cli_original(const std::string& reference, const std::string& operation,
                                    const Json::Value& arguments, const Json::Value& control,
                                    const std::string& request_id, int timeout_ms);

}  // namespace orvik
