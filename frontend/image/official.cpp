/*
 * Decides whether an official publication is accepted: its members must have the right names and
 * form, its state must be active, a key from the caller's list must have signed it, and it must
 * name the digest of the given manifest. cloud_verify_official_publication drives this: it checks
 * the received object, cuts out the signed record, turns that into signing bytes, finds the key by
 * key_id, checks the signature and last the manifest. Later stages rely on earlier ones, and the
 * order also decides which error a caller sees. Refusals are thrown as Error with a code and a
 * message.
 */
#include "frontend/image/official.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "frontend/image/canonical_json.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"

// The 32 bytes of the official key, generated at configure time.
extern const unsigned char orvik_official_trust_key_2026_01[32];

namespace orvik {

namespace {

CloudOfficialTrustKey embedded_key() {
  CloudOfficialTrustKey key;
  key.key_id = "orvik-official-2026-01";
  std::copy(orvik_official_trust_key_2026_01, orvik_official_trust_key_2026_01 + 32, key.public_key.begin());
  return key;
}

// One list serves two uses: the closed member set in validate_record_shape and the members copied
// out for signing in cloud_verify_official_publication. Adding a name changes what is signed, so
// existing publications would no longer pass.
const std::initializer_list<std::string_view> record_fields = {
    "schema_version", "publication_id", "version_id",        "system_slug",  "version_label",
    "guest_arch",     "publisher",      "manifest_sha256",   "object_set_sha256", "object_count",
    "stored_bytes",   "published_at",   "metadata",          "runtime_profile"};

[[noreturn]] void fail(const char* code, const std::string& message) { throw Error(code, message); }

// The JSON library's conversion to text: a string as itself, null as "",
// numbers and booleans as their JSON text. An array or an object fails the
// calling check with its own error.
std::string as_text(const Json::Value& value, const char* code, const char* message) {
  if (value.isArray() || value.isObject()) fail(code, message);
  return value.asString();
}

}  // namespace

const std::vector<CloudOfficialTrustKey> cloud_official_embedded_keys = {embedded_key()};

const std::vector<CloudOfficialTrustKey>& cloud_product_official_trust_keys() { return cloud_official_embedded_keys; }

namespace official {

// Member names in a JSON object are unique, so counting the required ones found proves that none
// is missing, as long as required lists no name twice. With 14 required, an unknown name fails at
// once, while a missing one ends with found at 13. Optional names are skipped before the count.
void exact(const Json::Value& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional, const std::string& label) {
  if (!value.isObject()) fail("CLOUD_PROTOCOL_ERROR", label + " must be an object");
  std::size_t found = 0;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const char* end = nullptr;
    const char* begin = it.memberName(&end);
    const std::string_view name(begin, static_cast<std::size_t>(end - begin));
    if (package::one(name, optional)) continue;
    if (!package::one(name, required)) fail("CLOUD_PROTOCOL_ERROR", label + " fields do not match official protocol v1");
    ++found;
  }
  if (found != required.size()) fail("CLOUD_PROTOCOL_ERROR", label + " fields do not match official protocol v1");
}

bool positive(const Json::Value& value) {
  if (!value.isNumeric() || value.isBool()) return false;
  // The two tests cover the whole 64-bit range: values from 2^63 up fit only the unsigned one, and
  // -1 fits only the signed one, where > 0 refuses it. 2.0 passes as integral, 1.5 fits neither.
  return (value.isUInt64() && value.asUInt64() != 0) || (value.isInt64() && value.asInt64() > 0);
}

bool printable(const Json::Value& value, std::size_t limit) {
  if (!value.isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  const std::size_t size = static_cast<std::size_t>(end - begin);
  if (size == 0 || size > limit) return false;
  return std::none_of(begin, end, [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes such as 0xc3 negative and so less
    // than 0x20, refusing non-ASCII text.
    const unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::array<unsigned char, 64> base64url_decode(const std::string& text) {
  static const std::array<signed char, 256> alphabet = [] {
    std::array<signed char, 256> table{};
    table.fill(-1);
    const char* letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(letters[i])] = static_cast<signed char>(i);
    return table;
  }();
  const char* bad = "Official signature encoding is invalid";
  if (text.size() != 86 || text.find('=') != std::string::npos) fail("OFFICIAL_SIGNATURE_INVALID", bad);
  std::array<unsigned char, 64> bytes{};
  std::size_t count = 0;
  unsigned accumulator = 0;
  unsigned pending = 0;
  for (unsigned char c : text) {
    const int position = alphabet[c];
    if (position < 0) fail("OFFICIAL_SIGNATURE_INVALID", bad);
    // Bits queue in the accumulator until a byte is full. The first character leaves 6 bits
    // waiting; the second makes 12, of which the top 8 become a byte and the mask keeps the low 4.
    accumulator = (accumulator << 6) | static_cast<unsigned>(position);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      if (count == bytes.size()) fail("OFFICIAL_SIGNATURE_INVALID", bad);
      bytes[count++] = static_cast<unsigned char>(accumulator >> pending);
      accumulator &= (1u << pending) - 1;
    }
  }
  // 86 characters carry 516 bits, which is 64 bytes and 4 bits left over. Those 4 must be zero, or
  // several texts would decode to one signature: 85 'A's and a 'B' leave 1 in the accumulator and
  // are refused.
  if (count != 64 || pending != 4 || accumulator != 0) fail("OFFICIAL_SIGNATURE_INVALID", bad);
  return bytes;
}

void validate_record_shape(const Json::Value& record) {
  // Must come before any member is read: it proves that record is an object and holds each name
  // used below.
  exact(record, record_fields, {}, "Official publication record");
  exact(record["metadata"],
        {"display_name", "summary", "image_build", "initialization_kind", "license_name", "license_url", "os_name",
         "os_version", "source_url", "support_url"},
        {}, "Official metadata");
  exact(record["runtime_profile"],
        {"capabilities", "cpu_count", "cpu_features", "cpu_model", "execution", "firmware_type", "logical_bytes",
         "machine_type", "memory_mib"},
        {}, "Official runtime profile");
  const char* code = "CLOUD_PROTOCOL_ERROR";
  const char* bad = "Official publication record is invalid";
  auto text = [&](const char* member) { return as_text(record[member], code, bad); };
  const std::string label = text("version_label");
  // A false term and a throw from text() give the same error, so a caller can't tell which member
  // was wrong. Text members may arrive as JSON numbers: a version_label of 7 is matched as "7".
  const bool ok = package::integer_equals(record["schema_version"], 1) && cloud_match(text("publication_id"), publication_pattern()) &&
                  cloud_match(text("version_id"), version_pattern()) && cloud_match(text("system_slug"), slug_pattern()) &&
                  cloud_match(label, selector_pattern()) && label != "latest" && label.compare(0, 4, "ver_") != 0 &&
                  package::one(text("guest_arch"), {"i386", "x86_64", "aarch64"}) && text("publisher") == "Taveron LLC" &&
                  cloud_match(text("manifest_sha256"), digest_pattern()) &&
                  cloud_match(text("object_set_sha256"), digest_pattern()) && positive(record["object_count"]) &&
                  positive(record["stored_bytes"]) && cloud_match(text("published_at"), timestamp_pattern()) &&
                  printable(record["metadata"]["display_name"], 512) && printable(record["metadata"]["summary"], 8192);
  if (!ok) fail(code, bad);
}

bool ed25519_check(const std::array<unsigned char, 64>& signature, const std::array<unsigned char, 32>& public_key,
                   const std::string& message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // A mismatch gives 0 and an error may give a negative value; comparing with 1 keeps both from
  // counting as success.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace official

std::string cloud_official_publication_signing_bytes(const Json::Value& record) {
  official::validate_record_shape(record);
  // The prefix differs from that of trust snapshots, so a signature made for one kind can't pass
  // for the other.
  return "orvik-official-publication-v1\n" + cloud_canonical_json(record);
}

Json::Value cloud_verify_official_publication(const Json::Value& publication, const Json::Value& manifest,
                                              std::span<const CloudOfficialTrustKey> keys) {
  const char* protocol = "CLOUD_PROTOCOL_ERROR";
  official::exact(publication,
                  {"schema_version", "publication_id", "version_id", "system_slug", "version_label", "guest_arch",
                   "publisher", "manifest_sha256", "object_set_sha256", "object_count", "stored_bytes", "published_at",
                   "metadata", "runtime_profile", "key_id", "revision", "signature", "state", "updated_at"},
                  {"state_reason"}, "Official publication");
  const Json::Value& state = publication["state"];
  // Tested before the remaining values, so a withdrawn publication is reported as unavailable even
  // when its metadata or signature is also malformed.
  if (!(state.isString() && state.asString() == "active")) {
    fail("OFFICIAL_VERSION_UNAVAILABLE", "Official publication is not active");
  }
  const char* bad_state = "Official publication state is invalid";
  if (!official::positive(publication["revision"]) ||
      !cloud_match(as_text(publication["updated_at"], protocol, bad_state), timestamp_pattern())) {
    fail(protocol, bad_state);
  }
  if (publication.isMember("state_reason")) {
    const Json::Value& reason = publication["state_reason"];
    if (!reason.isString() || reason.asString().size() > 2000) {
      fail(protocol, "Official publication state reason is invalid");
    }
  }
  // Rebuilding the record drops key_id, signature and the other members outside the signed set, so
  // what is returned is exactly what the signature covers.
  Json::Value record(Json::objectValue);
  for (std::string_view name : record_fields) {
    const std::string key(name);
    record[key] = publication[key];
  }
  const std::string signing_bytes = cloud_official_publication_signing_bytes(record);
  const char* bad_key = "Official publication key identity is invalid";
  const std::string key_id = as_text(publication["key_id"], protocol, bad_key);
  if (!cloud_match(key_id, key_pattern())) fail(protocol, bad_key);
  const CloudOfficialTrustKey* key = nullptr;
  for (const CloudOfficialTrustKey& candidate : keys) {
    if (candidate.key_id == key_id) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) fail("OFFICIAL_TRUST_UNAVAILABLE", "This orvik build does not trust the official publication key");
  const auto signature = official::base64url_decode(
      as_text(publication["signature"], "OFFICIAL_SIGNATURE_INVALID", "Official signature encoding is invalid"));
  if (!official::ed25519_check(signature, key->public_key, signing_bytes)) {
    fail("OFFICIAL_SIGNATURE_INVALID", "Official publication signature is invalid");
  }
  // Compared only after the signature check, since until then manifest_sha256 is an unproved
  // claim. Canonical text makes the digest independent of the manifest's member order.
  if (digest(cloud_canonical_json(manifest)) != record["manifest_sha256"].asString()) {
    fail("OFFICIAL_SIGNATURE_INVALID", "Official manifest does not match the signed publication");
  }
  return record;
}

}  // namespace orvik
