// The control agent's view of the protected node identity.
#include "frontend/node/control.h"
#include "frontend/node/identity.h"

namespace orvik {

NodeSessionSigner node_identity_signer() {
  return {[] { return node_public_identity(false); }, node_sign_session};
}

}  // namespace orvik
