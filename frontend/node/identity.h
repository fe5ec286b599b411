// This computer's protected node identity: an Ed25519 signing key bound to
// the host's node record (node id and host binding) and sealed for the
// current user. Callers get public values and signatures only; the seed
// never leaves identity.cpp, and every buffer that held it is wiped.
//
// Files: "node-private" beside the default data root (0700) holds
// identity.json (0600, the envelope {schema_version 1, protection,
// ciphertext}, at most 262144 bytes) and identity.lock (held, waiting,
// while the identity is loaded or created). Nothing is cached: every call
// reads, opens and checks the file again under the lock.
#pragma once

#include <json/value.h>

#include <string>

namespace orvik {

// The public identity record {node_id, host_binding, public_key,
// tls_fingerprint, tls_certificate, credential_protection, initialized
// true}. With `create` a missing identity is made first; without it a
// missing identity gives {node_id, initialized false,
// credential_protection} and nothing is created.
Json::Value node_public_identity(bool create);

// The session proof {claim, signature} over "orvik-node-session/1", LF,
// operation, LF, app id, LF, owner id, LF, request id, LF, canonical JSON of
// the claim. `operation` is "open", "renew" or "close"; the claim has
// exactly node_id, node_revision, tls_fingerprint, session_family_id,
// session_id, sequence and proof_expires_at. Never creates an identity.
Json::Value node_sign_session(const std::string& operation, const Json::Value& claim, const std::string& app_id,
                              const std::string& owner_id, const std::string& request_id);

// The registration proof {registration, signature} over
// "orvik-node-register/1", LF, app id, LF, owner id, LF, request id, LF,
// canonical JSON of the record, whose node_id, host_binding, public_key and
// tls_fingerprint must be this identity's. Never creates an identity.
Json::Value node_sign_registration(const Json::Value& registration, const std::string& app_id,
                                   const std::string& owner_id, const std::string& request_id);

// This node's own record of what its registrations granted (the roots and
// roles of the newest registration the directory accepted),
// sealed for the current user in node-private/registration.json and bound
// through the sealed associated text "orvik-node-registration-v01" to the
// identity's node id, host binding and public key. A serving node admits no
// more than this record grants, whatever the directory says.
// `node_record_registration` keeps `roots` (an array of {root_id, role})
// of a registration made against `revision` - 1, unless the record already
// holds a newer registration of the same account.
void node_record_registration(const Json::Value& roots, long long revision, const std::string& app_id,
                              const std::string& owner_id);
// The recorded roots; an empty array when nothing was recorded (or no
// identity exists).
Json::Value node_registered_roots();

inline constexpr const char* kNodeRegistrationEntropy = "orvik-node-registration-v01";

// The text sealed with every identity ahead of the host's node id and host
// binding (the associated data of the seal).
inline constexpr const char* kNodeIdentityEntropy = "orvik-node-identity-v01";

}  // namespace orvik
