/*
 * Keeps a node's Ed25519 signing seed sealed on disk, signs session claims and registrations with
 * it, and holds the roots the node was granted. Data runs from the host's node record through
 * material, which opens or creates the sealed record under a file lock, to signing_key and then to
 * public_part or signature, so callers get public fields and signatures but not the seed. An
 * identity must exist before anything can be signed or a registration recorded. The registration
 * record is sealed to that identity as well, and its roots are cached in the process against the
 * stamps of their source files.
 */
#include "frontend/node/identity.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "frontend/image/canonical_json.h"
#include "frontend/node/control_files.h"
#include "frontend/node/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/sealed.h"
#include "frontend/store/node.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace {

// Bounds both the envelope file and the hex text inside it; 262144 digits decode to at most 131072
// sealed bytes.
constexpr std::uint64_t kEnvelopeLimit = 262144;
// Applies separately to the certificate and to the private key text of a version 1 record.
constexpr std::size_t kCertificateLimit = 16384;
// Written into new envelopes, required when one is opened and reported to callers, so changing
// this text would make existing envelopes unreadable.
const char* const kProtection = "windows-dpapi-current-user";
// Neither pattern admits a newline. The signed messages join these values with newlines, so one
// field cannot run into the next.
const char* const kAccount = "[A-Za-z0-9_-]{1,200}";
const char* const kRequest = "[A-Za-z0-9_-]{1,100}";

[[noreturn]] void invalid(const char* message) { throw Error("NODE_IDENTITY_INVALID", message); }
[[noreturn]] void changed() {
  throw Error("NODE_IDENTITY_CHANGED",
              "Preserve the original protected node identity; it does not match this installation");
}
[[noreturn]] void foreign() {
  throw Error("ACCESS_DENIED", "Protected node identity does not belong to this host/user instance");
}

// A string whose bytes are wiped before its memory is released.
struct WipeString {
  // The wipe covers only the final buffer. Fill the text in one go, since growth that reallocates
  // would release the earlier buffer with its bytes intact.
  std::string text;
  WipeString() = default;
  explicit WipeString(std::string value) : text(std::move(value)) {}
  WipeString(const WipeString&) = delete;
  WipeString& operator=(const WipeString&) = delete;
  ~WipeString() { OPENSSL_cleanse(text.data(), text.size()); }
};

// The bytes of a JSON string where the value keeps them; empty for any other value.
std::string_view secret_text(const Json::Value& value) {
  // The view points into the value itself, so it is valid only while that value lives and is not
  // changed.
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.isString() || !value.getString(&begin, &end)) return {};
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// Wipes the text of a JSON string in place (the value keeps its length).
void wipe_json_string(const Json::Value& value) {
  const std::string_view text = secret_text(value);
  if (!text.empty()) OPENSSL_cleanse(const_cast<char*>(text.data()), text.size());
}

// The secret identity record; its seed and key texts are wiped when it ends.
struct SecretRecord {
  Json::Value value;
  SecretRecord() = default;
  SecretRecord(const SecretRecord&) = delete;
  SecretRecord& operator=(const SecretRecord&) = delete;
  // Moving leaves a null value behind, so the source's destructor finds no text to wipe and the
  // new owner wipes it once. Copying is deleted because a second copy would have to be tracked
  // too.
  SecretRecord(SecretRecord&& other) noexcept : value(std::move(other.value)) {}
  ~SecretRecord() {
    // A version 2 record has no tls_private_key; wipe_json_string skips whatever is not a string.
    wipe_json_string(member(value, "signing_seed"));
    wipe_json_string(member(value, "tls_private_key"));
  }
};

// Demands exactly the given names: a missing member fails as surely as an extra one. Later code
// can therefore index the members without asking whether they exist. Only names are checked here,
// so the caller still has to check types and values.
void exact(const Json::Value& value, const std::set<std::string>& names) {
  if (!value.isObject()) invalid("Protected node identity must be an object");
  std::set<std::string> present;
  for (const std::string& name : value.getMemberNames()) present.insert(name);
  if (present != names) invalid("Protected node identity schema is invalid");
}

std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // The high half goes first: byte 175 gives 175 >> 4 = 10, 'a', then 175 & 15 = 15, 'f', so
    // "af".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Capitals give -1 like any other foreign character, which leaves each byte a single accepted
// spelling.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case digits only, in pairs; false (leaving `out` wiped) otherwise.
bool unhex(std::string_view text, std::string& out) {
  // Sized once, before any secret byte arrives, so the buffer never moves while it is filled.
  // Empty input succeeds with empty output; callers that need bytes check the size themselves.
  out.assign(text.size() / 2, '\0');
  if (text.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return false;
    }
    // For "3f" the halves are 3 and 15, and 3 << 4 | 15 is 63.
    out[i] = static_cast<char>(high << 4 | low);
  }
  return true;
}

bool int64_field(const Json::Value& value, long long& out) {
  // The type test comes first because isInt64 alone also accepts a real such as 2.0. Unsigned
  // values above the signed range are refused, and on failure `out` keeps its earlier value.
  if ((value.type() != Json::intValue && value.type() != Json::uintValue) || !value.isInt64()) return false;
  out = value.asInt64();
  return true;
}

// The associated data of the seal: the fixed text and the host's node record.
std::string entropy(const Json::Value& host) {
  // Sealing and opening must pass the same bytes here, so a change to the prefix, the order or
  // either host field stops existing envelopes from opening.
  return std::string(kNodeIdentityEntropy) + "\n" + text_of(host["node_id"]) + "\n" + text_of(host["host_binding"]);
}

// Returns the sealed bytes as hex because they are stored in a JSON string. A sealing failure is
// reported as ACCESS_DENIED, the same as a failed opening.
std::string protect(const std::string& plain, const std::string& associated) {
  std::string blob;
  try {
    blob = seal(plain, associated);
  } catch (const Error&) {
    foreign();
  }
  return hex(reinterpret_cast<const unsigned char*>(blob.data()), blob.size());
}

void unprotect(const std::string& ciphertext, const std::string& associated, WipeString& plain) {
  WipeString blob;
  // Emptiness and size are tested before unhex allocates anything. Bad text ends in
  // NODE_IDENTITY_INVALID, while well-formed text that will not open ends in ACCESS_DENIED.
  if (ciphertext.empty() || ciphertext.size() > kEnvelopeLimit || !unhex(ciphertext, blob.text)) {
    invalid("Protected node identity is malformed");
  }
  bool opened = false;
  try {
    opened = unseal(blob.text, plain.text, associated);
  } catch (const Error&) {
    // The sealing key cannot be read: not this user's identity either.
    foreign();
  }
  if (!opened) foreign();
}

// Fills the whole buffer or throws; a partly drawn seed is wiped and never handed back.
void draw_seed(unsigned char* seed, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // carries on from `done`. A zero return counts as failure, since it would otherwise loop
    // forever.
    const ssize_t n = ::getrandom(seed + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      OPENSSL_cleanse(seed, size);
      throw Error("NODE_IDENTITY_UNAVAILABLE", "The system random generator failed");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Accepts two layouts: version 1 carries a TLS certificate and key beside the seed, version 2 only
// the seed. A wrong set of members raises NODE_IDENTITY_INVALID; right members with wrong values
// raise NODE_IDENTITY_CHANGED, which tells the user to preserve the file.
void check_record(const Json::Value& record, const Json::Value& host) {
  long long version = 0;
  // Looked up through member because nothing has yet shown that the record is an object; exact
  // does that in either branch.
  const bool legacy = int64_field(member(record, "schema_version"), version) && version == 1;
  if (legacy) {
    exact(record, {"schema_version", "node_id", "host_binding", "signing_seed", "tls_certificate", "tls_private_key"});
  } else {
    exact(record, {"schema_version", "node_id", "host_binding", "signing_seed"});
    // Reached by a record with version 2's members but another number, for example 3, which is
    // refused and not read as version 2.
    if (!int64_field(record["schema_version"], version) || version != 2) changed();
  }
  // The host fields are also stored inside the sealed text, so the record is tied to this host by
  // content as well as by the seal.
  if (record["node_id"] != host["node_id"] || record["host_binding"] != host["host_binding"]) changed();
  // Secret texts are looked at in place: a copy would be released unwiped.
  const std::string_view seed = secret_text(record["signing_seed"]);
  // 64 digits are the 32 bytes of an Ed25519 seed. A member that is not a string yields an empty
  // view and fails on size.
  if (seed.size() != 64 || !std::all_of(seed.begin(), seed.end(), [](char c) { return nibble(c) >= 0; })) changed();
  if (legacy) {
    for (const char* name : {"tls_certificate", "tls_private_key"}) {
      const Json::Value& text = record[name];
      if (!text.isString() || secret_text(text).size() > kCertificateLimit) changed();
    }
  }
}

// Opens the sealed envelope at `file` into `plain`; false when nothing is there.
bool open_envelope(const fs::path& file, const std::string& associated, WipeString& plain) {
  std::string text;
  if (!read_node_file(file, kEnvelopeLimit,
                      Error("NODE_IDENTITY_INVALID", "Protected node identity envelope is invalid"),
                      Error("NODE_IDENTITY_INVALID", "Protected node identity exceeds its size limit"), text)) {
    return false;
  }
  // The envelope holds only sealed text, so plain strings will do here. From unprotect onward the
  // opened bytes live in a WipeString.
  const Json::Value envelope = decode(text);
  exact(envelope, {"schema_version", "protection", "ciphertext"});
  long long version = 0;
  if (!int64_field(envelope["schema_version"], version) || version != 1 || envelope["protection"] != kProtection ||
      !envelope["ciphertext"].isString()) {
    invalid("Protected node identity envelope is invalid");
  }
  unprotect(envelope["ciphertext"].asString(), associated, plain);
  return true;
}

// The caller chooses whether an existing file may be replaced: the identity is written with false,
// the registration record with true.
void write_envelope(const fs::path& file, const std::string& plain, const std::string& associated, bool replace) {
  const std::string ciphertext = protect(plain, associated);
  atomic_write(file, encode(object({{"schema_version", 1}, {"protection", kProtection}, {"ciphertext", ciphertext}})),
               replace, true, false);
}

// Loads (and with `create` makes) the secret record under the lock.
std::optional<SecretRecord> material(bool create) {
  const Json::Value host = local_node_identity();
  const fs::path dir = node_private_storage_path();
  // A mere query on a host without the folder ends here, before any directory or lock file is
  // made.
  if (!create && !entry_exists(dir)) return std::nullopt;
  try {
    // symlink_status looks at the link itself where status would follow it. The test comes before
    // creation, so no directories are made through a link.
    if (fs::is_symlink(fs::symlink_status(dir))) throw Error("ACCESS_DENIED", "");
    create_private_directories(dir);
  } catch (const std::exception&) {
    throw Error("ACCESS_DENIED", "Cannot prepare protected node identity storage");
  }
  // Held from the first look until the return. Otherwise two callers creating at once could both
  // find no file and each draw a different seed.
  const FileLock lock(dir / "identity.lock", true);
  const fs::path file = dir / "identity.json";
  SecretRecord record;
  WipeString plain;
  if (open_envelope(file, entropy(host), plain)) {
    try {
      record.value = decode(plain.text);
    } catch (...) {
      // The decoder's own error is dropped for a fixed message, so no piece of the secret text can
      // travel in it.
      invalid("Protected node identity could not be decoded");
    }
  } else if (!create) {
    return std::nullopt;
  } else {
    unsigned char seed[32];
    draw_seed(seed, sizeof seed);
    WipeString seed_text(hex(seed, sizeof seed));
    // The raw bytes are needed only until the hex text exists. OPENSSL_cleanse is used because a
    // plain memset of a dying buffer may be optimised away.
    OPENSSL_cleanse(seed, sizeof seed);
    // Built member by member, so that the record holds the only copy of the seed text.
    record.value = Json::Value(Json::objectValue);
    record.value["schema_version"] = 2;
    record.value["node_id"] = host["node_id"];
    record.value["host_binding"] = host["host_binding"];
    record.value["signing_seed"] = Json::Value(seed_text.text);
    // The encoded text contains the seed too, so it needs its own wiping holder.
    const WipeString made(encode(record.value));
    write_envelope(file, made.text, entropy(host), false);
  }
  // Loaded and new records pass the same check, so signing_key and public_part can rely on its
  // rules. If it throws, the record's destructor still wipes the seed.
  check_record(record.value, host);
  return record;
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateDeleter {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// The Ed25519 key of the record's seed. The library wipes the private key
// when the object is freed.
std::unique_ptr<EVP_PKEY, KeyDeleter> signing_key(const Json::Value& record) {
  WipeString seed;
  if (!unhex(secret_text(record["signing_seed"]), seed.text) || seed.text.size() != 32) {
    invalid("Stored node signing seed is invalid");
  }
  // The key object takes its own copy of the 32 bytes, so the decoded seed can be wiped on return.
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.text.data()), seed.text.size()));
  if (!key) invalid("Stored node signing seed is invalid");
  return key;
}

std::string public_key_hex(EVP_PKEY* key) {
  unsigned char bytes[32];
  // Goes in as the buffer's capacity and comes back as the length written, which must be exactly
  // 32; the result is 64 hex digits.
  std::size_t size = sizeof bytes;
  if (EVP_PKEY_get_raw_public_key(key, bytes, &size) != 1 || size != sizeof bytes) {
    invalid("Stored node signing seed is invalid");
  }
  return hex(bytes, size);
}

// SHA-256 of the DER bytes of the one certificate in `pem`.
std::string certificate_fingerprint(const std::string& pem) {
  // The BIO reads `pem` in place without copying, so the string must outlive it. The size fits an
  // int because check_record limits the certificate to 16384 bytes.
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::unique_ptr<X509, CertificateDeleter> first(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                      : nullptr);
  // A second certificate would leave open which one the fingerprint names, so this read is
  // expected to fail.
  std::unique_ptr<X509, CertificateDeleter> second(first ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)
                                                         : nullptr);
  // That expected failure leaves an entry in the thread's OpenSSL error queue, which could mislead
  // a later, unrelated check.
  ERR_clear_error();
  if (!first || second) invalid("Stored node certificate is invalid");
  unsigned char* der = nullptr;
  // With `der` null the library allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int size = i2d_X509(first.get(), &der);
  if (size <= 0) invalid("Stored node certificate is invalid");
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return digest(bytes);
}

// Gathers only what may leave the process; neither the seed nor the TLS private key is included.
// Both signing functions compare the caller's data with this result.
Json::Value public_part(const Json::Value& record, EVP_PKEY* key) {
  const std::string public_key = public_key_hex(key);
  const bool legacy = record["schema_version"].asInt() == 1;
  const std::string certificate = legacy ? record["tls_certificate"].asString() : std::string();
  // Version 1 hashes its certificate. Version 2 has none, so it hashes a fixed label and the
  // public key instead and reports an empty tls_certificate. The label keeps this digest apart
  // from a hash of the bare key, and changing it would change the node's fingerprint.
  const std::string fingerprint =
      legacy ? certificate_fingerprint(certificate) : digest("orvik-node-signing-identity/2\n" + public_key);
  return object({{"node_id", record["node_id"]},
                 {"host_binding", record["host_binding"]},
                 {"public_key", public_key},
                 {"tls_fingerprint", fingerprint},
                 {"tls_certificate", certificate},
                 {"credential_protection", kProtection},
                 {"initialized", true}});
}

std::string signature(EVP_PKEY* key, const std::string& message) {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> ctx(EVP_MD_CTX_new());
  unsigned char bytes[64];
  std::size_t size = sizeof bytes;
  // Ed25519 hashes internally, so the digest argument stays null and the message must be given in
  // one call. The signature is 64 bytes, or 128 hex digits.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), bytes, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
          1 ||
      size != sizeof bytes) {
    throw Error("NODE_IDENTITY_UNAVAILABLE", "Node signature could not be made");
  }
  return hex(bytes, size);
}

}  // namespace

// With `create` true this returns a full identity or throws. With false, a host without one gets a
// short answer whose `initialized` is false, and callers must test that before using the key
// fields.
Json::Value node_public_identity(bool create) {
  const std::optional<SecretRecord> record = material(create);
  if (!record) {
    return object({{"node_id", local_node_identity()["node_id"]},
                   {"initialized", false},
                   {"credential_protection", kProtection}});
  }
  const auto key = signing_key(record->value);
  return public_part(record->value, key.get());
}

// Checks the arguments and the claim's shape first, then opens the identity and confirms that the
// claim names it, and only then signs. A malformed request thus fails without the seed being
// unsealed.
Json::Value node_sign_session(const std::string& operation, const Json::Value& claim, const std::string& app_id,
                              const std::string& owner_id, const std::string& request_id) {
  if ((operation != "open" && operation != "renew" && operation != "close") || !full_match(app_id, kAccount) ||
      !full_match(owner_id, kAccount) || !full_match(request_id, kRequest)) {
    throw Error("INVALID_ARGUMENT",
                "Node session proof requires a fixed operation, verified account and original request");
  }
  exact(claim, {"node_id", "node_revision", "tls_fingerprint", "session_family_id", "session_id", "sequence",
                "proof_expires_at"});
  long long revision = 0;
  long long sequence = 0;
  long long expires = 0;
  // Sequence is only required to be an integer here; its range depends on the operation and is
  // settled below.
  if (!int64_field(claim["node_revision"], revision) || revision <= 0 || !int64_field(claim["sequence"], sequence) ||
      !int64_field(claim["proof_expires_at"], expires) || expires <= 0 || !claim["session_family_id"].isString() ||
      !full_match(claim["session_family_id"].asString(), kAccount) || !claim["session_id"].isString()) {
    throw Error("INVALID_ARGUMENT", "Node session proof fields are invalid");
  }
  const std::string session_id = claim["session_id"].asString();
  // Opening has no session yet, so it needs sequence 0 and an empty ID. Renew and close need
  // sequence 1 or more and "ns_" followed by 32 lower-case hex digits.
  const bool consistent = operation == "open" ? sequence == 0 && session_id.empty()
                                              : sequence >= 1 && full_match(session_id, "ns_[0-9a-f]{32}");
  if (!consistent) throw Error("INVALID_ARGUMENT", "Node session ID and sequence do not match the operation");
  // At sequence 3 the request ID must be the session ID followed by "_r_3". The longest such ID is
  // 35 + 3 + 19 = 57 characters, within the 100 that kRequest allows.
  if (operation == "renew" && request_id != session_id + "_r_" + std::to_string(sequence)) {
    throw Error("INVALID_ARGUMENT", "Heartbeat request ID must bind the exact session and sequence");
  }
  // Signing passes false, so it never creates an identity as a side effect.
  const std::optional<SecretRecord> record = material(false);
  if (!record) throw Error("NODE_IDENTITY_UNAVAILABLE", "No protected node identity is initialized");
  const auto key = signing_key(record->value);
  const Json::Value identity = public_part(record->value, key.get());
  if (claim["node_id"] != identity["node_id"] || claim["tls_fingerprint"] != identity["tls_fingerprint"]) {
    throw Error("NODE_IDENTITY_CONFLICT", "Node session must bind this exact protected identity");
  }
  // The leading label differs from the one for registrations, so a signature over one kind of
  // message does not fit the other. The claim goes in canonical form so that a verifier can
  // rebuild the same bytes; any change to order or separators breaks verification.
  const std::string message = "orvik-node-session/1\n" + operation + "\n" + app_id + "\n" + owner_id + "\n" +
                              request_id + "\n" + cloud_canonical_json(claim);
  return object({{"claim", claim}, {"signature", signature(key.get(), message)}});
}

Json::Value node_sign_registration(const Json::Value& registration, const std::string& app_id,
                                   const std::string& owner_id, const std::string& request_id) {
  if (!full_match(app_id, kAccount) || !full_match(owner_id, kAccount) || !full_match(request_id, kRequest)) {
    throw Error("INVALID_ARGUMENT", "Node proof requires the verified account and original request");
  }
  const std::optional<SecretRecord> record = material(false);
  if (!record) throw Error("NODE_IDENTITY_UNAVAILABLE", "Explicitly initialize node identity before enrollment");
  const auto key = signing_key(record->value);
  const Json::Value identity = public_part(record->value, key.get());
  // Each of these must equal the stored identity, and a missing member counts as a mismatch.
  // Whatever else the registration holds is signed as given.
  for (const char* name : {"node_id", "host_binding", "public_key", "tls_fingerprint"}) {
    if (member(registration, name) != identity[name]) {
      throw Error("NODE_IDENTITY_CONFLICT", "Registration must bind this exact protected node identity");
    }
  }
  const std::string message = "orvik-node-register/1\n" + app_id + "\n" + owner_id + "\n" + request_id + "\n" +
                              cloud_canonical_json(registration);
  return object({{"registration", registration}, {"signature", signature(key.get(), message)}});
}

namespace {

// The associated text of the registration record: it opens only beside the
// identity whose key signed the registrations.
std::string registration_entropy(const Json::Value& identity) {
  // The public key is part of this text, so after a change of signing key the old registration
  // record no longer opens, even on the same host.
  return std::string(kNodeRegistrationEntropy) + "\n" + text_of(identity["node_id"]) + "\n" +
         text_of(identity["host_binding"]) + "\n" + text_of(identity["public_key"]);
}

bool granted_roots(const Json::Value& roots) {
  // An empty list passes and means that no roots are granted.
  if (!roots.isArray() || roots.size() > 64) return false;
  for (const Json::Value& root : roots) {
    // Exactly two members, with both names then checked, leaves no room for an unknown third one.
    if (!root.isObject() || root.size() != 2 || !root["root_id"].isString() ||
        !full_match(root["root_id"].asString(), "root-[0-9a-f]{32}") || !root["role"].isString() ||
        !full_match(root["role"].asString(), "view|operator|manager")) {
      return false;
    }
  }
  return true;
}

// The registration record, null when none was kept. The identity must exist.
Json::Value registration_record(const Json::Value& identity) {
  const fs::path file = node_private_storage_path() / "registration.json";
  WipeString plain;
  if (!open_envelope(file, registration_entropy(identity), plain)) return Json::Value();
  Json::Value record;
  try {
    record = decode(plain.text);
  } catch (...) {
    invalid("Protected node registration record could not be decoded");
  }
  long long version = 0, revision = 0;
  // The order matters: on a non-const value, [] adds a missing name as null, so the member count
  // is taken first. Six members with six names checked means nothing extra is present.
  if (!record.isObject() || record.size() != 6 || !int64_field(member(record, "schema_version"), version) ||
      version != 1 || record["node_id"] != identity["node_id"] || !record["app_id"].isString() ||
      !record["owner_id"].isString() || !int64_field(member(record, "node_revision"), revision) || revision < 1 ||
      !granted_roots(record["roots"])) {
    invalid("Protected node registration record is invalid");
  }
  return record;
}

}  // namespace

void node_record_registration(const Json::Value& roots, long long revision, const std::string& app_id,
                              const std::string& owner_id) {
  if (!granted_roots(roots) || revision < 1 || !full_match(app_id, kAccount) || !full_match(owner_id, kAccount)) {
    throw Error("INVALID_ARGUMENT", "A registration record needs its granted roots, revision and account");
  }
  // This takes and releases identity.lock before registration.lock is acquired, so the two are not
  // held together here.
  const Json::Value identity = node_public_identity(false);
  if (identity["initialized"] != true) {
    throw Error("NODE_IDENTITY_UNAVAILABLE", "No protected node identity is initialized");
  }
  const fs::path dir = node_private_storage_path();
  // Covers both the read of the held record and the write, so a newer revision cannot slip in
  // between the comparison and the replacement.
  const FileLock lock(dir / "registration.lock", true);
  const Json::Value held = registration_record(identity);
  // A replayed older registration of the same account never takes back a newer one.
  if (!held.isNull() && held["app_id"] == Json::Value(app_id) && held["owner_id"] == Json::Value(owner_id) &&
      held["node_revision"].asInt64() > revision) {
    return;
  }
  const Json::Value record = object({{"schema_version", 1},
                                     {"node_id", identity["node_id"]},
                                     {"app_id", app_id},
                                     {"owner_id", owner_id},
                                     {"node_revision", static_cast<Json::Int64>(revision)},
                                     {"roots", roots}});
  write_envelope(dir / "registration.json", encode(record), registration_entropy(identity), true);
}

namespace {

Json::Value read_registered_roots() {
  const Json::Value identity = node_public_identity(false);
  // Tested before the lock is taken, because the lock file lives in a folder that may not exist
  // until an identity does. No identity and no registration both give an empty array; other
  // failures throw.
  if (identity["initialized"] != true) return Json::Value(Json::arrayValue);
  const FileLock lock(node_private_storage_path() / "registration.lock", true);
  const Json::Value record = registration_record(identity);
  return record.isNull() ? Json::Value(Json::arrayValue) : record["roots"];
}

}  // namespace

Json::Value node_registered_roots() {
  // A serving node asks this before every request it serves. The roots
  // read are kept while every file they were read from is the same
  // unchanged file: the host's node record, the protected identity and
  // registration (and the folder that holds them) and the sealing key.
  const fs::path dir = node_private_storage_path();
  const std::vector<fs::path> inputs = {store::user_folder() / "node.json", dir, dir / "identity.json",
                                        dir / "registration.json", user_config_folder() / "sealed.key"};
  struct Kept {
    NodeFileStamps stamps;
    Json::Value roots;
  };
  // Shared by all threads of the process. The mutex guards only the look at the cache and its
  // update, not the file reads, so two threads that miss together may both read the files.
  static std::mutex mutex;
  static std::optional<Kept> kept;
  // Taken before the read and compared again afterwards. If a file changes in between, the roots
  // just read are still returned but not kept, so the next call reads again.
  const NodeFileStamps before = node_file_stamps(inputs);
  {
    std::lock_guard<std::mutex> hold(mutex);
    if (kept && kept->stamps == before) return kept->roots;
  }
  Json::Value roots = read_registered_roots();
  if (before.settled && node_file_stamps(inputs) == before) {
    std::lock_guard<std::mutex> hold(mutex);
    kept = Kept{before, roots};
  }
  return roots;
}

}  // namespace orvik
