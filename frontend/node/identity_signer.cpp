// The control agent's view of the protected node identity.
#include "frontend/node/control.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/node.h"

namespace orvik {

NodeSessionSigner node_identity_signer() {
  NodeSessionSigner signer;
  signer.public_identity = [] {
    return object({{"node_id", local_node_identity()["node_id"]},
                   {"initialized", false},
                   {"credential_protection", "windows-dpapi-current-user"}});
  };
  signer.sign = [](const std::string&, const Json::Value&, const std::string&, const std::string&,
                   const std::string&) -> Json::Value {
    throw Error("NODE_IDENTITY_UNAVAILABLE", "No protected node identity is initialized");
  };
  return signer;
}

}  // namespace orvik
