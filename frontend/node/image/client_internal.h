// What the image client's files share: the image gateway over the shared
// bounded node gateway, the image RPC exchange and the opening of an
// admitted peer channel.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include "frontend/node/cloud.h"
#include "frontend/node/gateway.h"
#include "frontend/node/peering.h"
#include "frontend/platform/error.h"

namespace orvik::image_client {

// The shared bounded gateway with this client's own refusals.
class Gateway {
 public:
  Gateway(CloudCall call, int timeout_ms) : inner_(make(std::move(call), timeout_ms)) {}
  int left(int cap) const {
    try {
      return inner_.left(cap);
    } catch (const Error& e) {
      throw Error("NODE_CHANNEL_TIMEOUT", "Original image request reached its deadline");
    }
  }
  std::int64_t deadline() const { return inner_.deadline(); }
  CloudCall bounded() const {
    return [this](const std::string& method, const std::string& path, const Json::Value& body, const std::string& id,
                  int timeout) { return inner_.bounded()(method, path, body, id, std::min(timeout, left(5000))); };
  }
  Json::Value owner() const {
    left(5000);
    try {
      return inner_.scope(false);
    } catch (const Error& e) {
      if (e.code != "NODE_AUTHORITY_CHANGED") throw;
      throw Error("NODE_AUTHORITY_CHANGED", "Current normal image account is unavailable");
    }
  }
  Json::Value grant(const Json::Value& location, const std::string& action) const {
    left(5000);
    try {
      return inner_.grant(location, action);
    } catch (const Error& e) {
      if (e.code == "NODE_SESSION_FENCED") {
        throw Error("NODE_SESSION_FENCED", "Original image node is no longer enrolled");
      }
      if (e.code == "NODE_OFFLINE" || e.code == "NODE_PROTOCOL_ERROR") {
        throw Error("NODE_OFFLINE", "Original image node has no verified active session");
      }
      throw;
    }
  }

 private:
  static NodeVmGateway make(CloudCall call, int timeout_ms) {
    if (!call || timeout_ms < 1 || timeout_ms > 300000) {
      throw Error("INVALID_ARGUMENT", "Use a bounded normal image gateway");
    }
    return NodeVmGateway(std::move(call), timeout_ms);
  }
  NodeVmGateway inner_;
};

// NODE_CLIENT_HISTORY_INVALID unless `value` is an object of exactly `names`.
void exact(const Json::Value& value, std::initializer_list<const char*> names);
// The node's own refusal of a request: its answer envelope was an error
// with this code; `node_message` is the node's text (empty when it gave
// none that can be shown).
class NodeRefusal : public Error {
 public:
  NodeRefusal(const std::string& code, std::string node_text);
  std::string node_message;
};
// The refusal as the user gets it: the node's code and text, the request's
// reference in the details.
Error node_refusal_answer(const NodeRefusal& refusal, const std::string& request_ref);
// One request and the data of its checked answer envelope; NodeRefusal
// when the node answered with an error.
Json::Value rpc(NodePeerChannel& channel, const Json::Value& request, int timeout_ms);
// A handshaken channel of `client`'s admission within the gateway's
// deadline; NODE_AUTHORITY_CHANGED `changed` for another account.
std::unique_ptr<NodePeerChannel> open_channel(const Gateway& gateway, NodeClientChannel& client,
                                              const Json::Value& scope, const NodePeerConnector& connector,
                                              const char* changed);
CloudCall normal_api();
NodePeerConnector normal_dial();
// Absent or a plain directory, else ACCESS_DENIED `message`.
void not_redirected(const std::filesystem::path& path, const char* message);
bool present(const std::filesystem::path& path);
// The history `name` in node-control, neither redirected (ACCESS_DENIED
// `redirected`); with `create` made 0700 with node-control.
std::filesystem::path history_directory(const char* name, const char* redirected, bool create);
// The atomic writer's own temporaries, which scans pass over.
bool writer_temporary(const std::string& name);

}  // namespace orvik::image_client
