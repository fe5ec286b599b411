// Official images: the compiled-in trust keys, signed publication records
// and the signed trust snapshots that may revoke them.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct CloudOfficialTrustKey {
  std::string key_id;
  std::array<unsigned char, 32> public_key{};
};

// The keys compiled into this build: "orvik-official-2026-01".
extern const std::vector<CloudOfficialTrustKey> cloud_official_embedded_keys;
const std::vector<CloudOfficialTrustKey>& cloud_product_official_trust_keys();

// "orvik-official-publication-v1\n" and the canonical text of the
// 14-member record, after the record's shape and values are checked.
std::string cloud_official_publication_signing_bytes(const Json::Value& record);
// Verifies a signed publication as received against the manifest of the same
// version and the trusted keys; returns the 14-member record.
Json::Value cloud_verify_official_publication(const Json::Value& publication, const Json::Value& manifest,
                                              std::span<const CloudOfficialTrustKey> keys);

// "orvik-official-trust-v1\n" and the canonical text of the 7-member
// snapshot, after the snapshot is validated.
std::string cloud_official_trust_signing_bytes(const Json::Value& snapshot);
// Verifies a signed snapshot; with `time_checks` also against `now` (seconds
// since 1970). Returns the snapshot without `key_id` and `signature`.
Json::Value cloud_verify_official_trust_snapshot(const Json::Value& signed_snapshot,
                                                 std::span<const CloudOfficialTrustKey> keys, std::int64_t now,
                                                 bool time_checks);
// Refuses a candidate that may not replace the accepted snapshot.
void cloud_require_official_snapshot_successor(const Json::Value& accepted, const Json::Value& candidate);
// Refuses a publication (as received, with its key_id) that the snapshot
// revokes.
void cloud_require_official_snapshot_allows(const Json::Value& snapshot, const Json::Value& publication);
// Refuses a cached trust time stamp that is invalid, ahead of `now` by more
// than 300 s or older than 24 hours.
void cloud_require_official_trust_fresh(const std::string& timestamp, std::int64_t now);

// The checks shared by publications and snapshots.
namespace official {

// Closed member set (optional names ignored); CLOUD_PROTOCOL_ERROR "<label>
// must be an object" or "<label> fields do not match official protocol v1".
void exact(const Json::Value& value, std::initializer_list<std::string_view> required,
           std::initializer_list<std::string_view> optional, const std::string& label);
// A JSON integer (or integral real) greater than zero.
bool positive(const Json::Value& value);
// A non-empty string of at most `limit` bytes without control bytes or DEL.
bool printable(const Json::Value& value, std::size_t limit);
// 86 characters of unpadded base64url to the 64 signature bytes;
// OFFICIAL_SIGNATURE_INVALID "Official signature encoding is invalid".
std::array<unsigned char, 64> base64url_decode(const std::string& text);
void validate_record_shape(const Json::Value& record);
// Ed25519 (RFC 8032) verification of `message`.
bool ed25519_check(const std::array<unsigned char, 64>& signature, const std::array<unsigned char, 32>& public_key,
                   const std::string& message);
// The seconds of a trust time ("YYYY-MM-DDTHH:MM:SSZ", an existing instant
// not before 1970); CLOUD_PROTOCOL_ERROR otherwise.
std::int64_t strict_trust_time(const Json::Value& value);
void validate_trust_record(const Json::Value& snapshot);

}  // namespace official

}  // namespace orvik
