/*
 * Checks signed records of revoked publications and keys, and decides whether they may still be
 * relied on. A signed snapshot is stripped of its key id and signature, checked field by field,
 * turned into canonical bytes and verified with the matching key, then optionally held against the
 * clock. The result can be compared with the snapshot accepted before it and searched for a
 * publication; those two steps check no signature, so they belong after verification. A cached
 * time stamp has a separate age check. Refusals are thrown as Error with a code and a message.
 */
#include <time.h>

#include <regex>

#include "frontend/image/canonical_json.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/official.h"
#include "frontend/platform/error.h"

namespace orvik {

namespace {

// Exactly these names are signed. cloud_verify_official_trust_snapshot repeats them with key_id
// and signature added, so a change here has to be made there too.
const std::initializer_list<std::string_view> trust_fields = {
    "schema_version", "app_id", "revision", "issued_at", "expires_at", "revoked_publication_ids", "revoked_key_ids"};

// In seconds, so 24 hours. It limits both the interval a snapshot may state and the age of a
// cached trust time.
constexpr std::int64_t kLongestValidity = 86400;
// Seconds by which the local clock may trail an issue time; expiry gets no such allowance.
constexpr std::int64_t kClockLag = 300;

[[noreturn]] void fail(const char* code, const std::string& message) { throw Error(code, message); }

// Does not check for digits, so the caller must have matched the text first. In "2026-04-30", two
// digits at 5 give 0, then 0 * 10 + 4 = 4.
int field(const std::string& text, std::size_t at, std::size_t digits) {
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// The six fields of "YYYY-MM-DDTHH:MM:SS" (digits at fixed places, as the
// patterns ensure) in their ranges, into `tm`.
bool read_fields(const std::string& text, struct tm& tm) {
  const int year = field(text, 0, 4), month = field(text, 5, 2), day = field(text, 8, 2);
  const int hour = field(text, 11, 2), minute = field(text, 14, 2), second = field(text, 17, 2);
  // Day 31 passes for any month, and second 60 passes too; whether the date exists is left to the
  // caller.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return false;
  tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return true;
}

// The revision of a verified snapshot (0 for anything else).
std::uint64_t revision_of(const Json::Value& value) {
  std::uint64_t revision = 0;
  return package::unsigned_value(value, revision) ? revision : 0;
}

// Strictly rising order lets one comparison with the entry before refuse duplicates as well: for
// "a", "a" the test "a" < "a" is false. An empty list passes.
void check_list(const Json::Value& list, Json::ArrayIndex limit, const std::regex& pattern) {
  if (!list.isArray() || list.size() > limit) fail("CLOUD_PROTOCOL_ERROR", "Invalid official revocation list");
  const std::string* previous = nullptr;
  std::string last;
  for (const Json::Value& entry : list) {
    if (!entry.isString() || !cloud_match(entry.asString(), pattern) || (previous && !(*previous < entry.asString()))) {
      fail("CLOUD_PROTOCOL_ERROR", "Official revocations must be unique and sorted");
    }
    // Keeps a copy for the next round; `previous` is null only while the first entry is checked,
    // which has nothing to follow.
    last = entry.asString();
    previous = &last;
  }
}

// A value that is not a list holds nothing, so a missing member is no match rather than an error.
bool contains(const Json::Value& list, const Json::Value& value) {
  if (!list.isArray()) return false;
  for (const Json::Value& entry : list) {
    if (entry == value) return true;
  }
  return false;
}

}  // namespace

namespace official {

std::int64_t strict_trust_time(const Json::Value& value) {
  static const std::regex strict(  // the strict time-stamp pattern, built on first use
      "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z", std::regex::ECMAScript);
  if (!value.isString() || !std::regex_match(value.asString(), strict)) {
    fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust date");
  }
  const std::string text = value.asString();
  struct tm tm {};
  if (!read_fields(text, tm)) fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust date");
  // timegm carries excess days and seconds over instead of refusing them: 2026-02-30 becomes 2
  // March, which the comparison with the rewritten text below catches. A negative result means a
  // time before 1970 or timegm's own failure value, -1.
  const time_t seconds = ::timegm(&tm);
  if (seconds < 0) fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust calendar date");
  struct tm back {};
  char written[32];
  if (::gmtime_r(&seconds, &back) == nullptr ||
      ::strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%SZ", &back) == 0 || text != written) {
    fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust calendar date");
  }
  return seconds;
}

void validate_trust_record(const Json::Value& snapshot) {
  exact(snapshot, trust_fields, {}, "Official trust snapshot");
  const Json::Value& revision = snapshot["revision"];
  const Json::Value& app = snapshot["app_id"];
  // The conversion with asUInt64 throws on text, so positive() has to come first. The upper limit
  // is the largest signed 64-bit integer.
  if (!package::integer_equals(snapshot["schema_version"], 1) || !(app.isString() && app.asString() == "app_orvik") ||
      !positive(revision) || revision.asUInt64() > 9223372036854775807ULL) {
    fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust snapshot identity");
  }
  const std::int64_t issued = strict_trust_time(snapshot["issued_at"]);
  const std::int64_t expires = strict_trust_time(snapshot["expires_at"]);
  // Exactly 86400 seconds passes and 86401 does not; equal times are refused as an empty interval.
  if (!(issued < expires) || expires - issued > kLongestValidity) {
    fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust validity interval");
  }
  check_list(snapshot["revoked_publication_ids"], 4096, publication_pattern());
  check_list(snapshot["revoked_key_ids"], 64, key_pattern());
}

}  // namespace official

// The leading line is signed along with the record, so a signature over the bare JSON does not
// match. An invalid record throws before any bytes are made.
std::string cloud_official_trust_signing_bytes(const Json::Value& snapshot) {
  official::validate_trust_record(snapshot);
  return "orvik-official-trust-v1\n" + cloud_canonical_json(snapshot);
}

Json::Value cloud_verify_official_trust_snapshot(const Json::Value& signed_snapshot,
                                                 std::span<const CloudOfficialTrustKey> keys, std::int64_t now,
                                                 bool time_checks) {
  official::exact(signed_snapshot,
                  {"schema_version", "app_id", "revision", "issued_at", "expires_at", "revoked_publication_ids",
                   "revoked_key_ids", "key_id", "signature"},
                  {}, "Signed official trust snapshot");
  // The two added fields are not part of the signed bytes, and the record check refuses unknown
  // fields, so both must go first.
  Json::Value snapshot = signed_snapshot;
  snapshot.removeMember("key_id");
  snapshot.removeMember("signature");
  const std::string signing_bytes = cloud_official_trust_signing_bytes(snapshot);
  const Json::Value& key_id = signed_snapshot["key_id"];
  if (!key_id.isString()) fail("CLOUD_PROTOCOL_ERROR", "Invalid official trust signing key");
  const CloudOfficialTrustKey* key = nullptr;
  for (const CloudOfficialTrustKey& candidate : keys) {
    if (candidate.key_id == key_id.asString()) {
      key = &candidate;
      break;
    }
  }
  if (key == nullptr) fail("OFFICIAL_TRUST_UNAVAILABLE", "Unknown official trust signing key");
  const Json::Value& signature = signed_snapshot["signature"];
  if (!signature.isString()) fail("OFFICIAL_SIGNATURE_INVALID", "Invalid official trust signature");
  if (!official::ed25519_check(official::base64url_decode(signature.asString()), key->public_key, signing_bytes)) {
    fail("OFFICIAL_SIGNATURE_INVALID", "Official trust signature is invalid");
  }
  // Runs after the signature check, so the list consulted is the one that was signed. A snapshot
  // that revokes its own signing key is refused.
  if (contains(snapshot["revoked_key_ids"], key_id)) {
    fail("OFFICIAL_TRUST_UNAVAILABLE", "Official trust signing key is revoked");
  }
  if (time_checks) {
    // Both times are at least 0 and far from the integer limits; the clock
    // lag is added on their side so that no sum can wrap.
    const std::int64_t issued = official::strict_trust_time(snapshot["issued_at"]);
    const std::int64_t expires = official::strict_trust_time(snapshot["expires_at"]);
    // For an issue time of 1767225600, a clock at 1767225300 passes and one at 1767225299 is
    // refused.
    if (issued - kClockLag > now) {
      fail("OFFICIAL_TRUST_REFRESH_REQUIRED", "System time is behind the signed trust snapshot");
    }
    if (now >= expires) {
      fail("OFFICIAL_TRUST_EXPIRED", "Official trust expired; connect to refresh before creating a VM");
    }
  }
  return snapshot;
}

// Revision and issue time may stay equal but not fall. At an equal revision both lists must be
// identical; at a higher one they may gain entries but lose none.
void cloud_require_official_snapshot_successor(const Json::Value& accepted, const Json::Value& candidate) {
  const char* rollback = "OFFICIAL_TRUST_ROLLBACK";
  if (revision_of(candidate["revision"]) < revision_of(accepted["revision"]) ||
      official::strict_trust_time(candidate["issued_at"]) < official::strict_trust_time(accepted["issued_at"])) {
    fail(rollback, "Official trust moved behind an accepted revision");
  }
  const bool same_revision = revision_of(candidate["revision"]) == revision_of(accepted["revision"]);
  for (const char* list : {"revoked_publication_ids", "revoked_key_ids"}) {
    const Json::Value& before = accepted[list];
    const Json::Value& after = candidate[list];
    if (same_revision && before != after) fail(rollback, "One official trust revision has conflicting revocations");
    if (!before.isArray()) continue;
    for (const Json::Value& entry : before) {
      if (!contains(after, entry)) fail(rollback, "Known official revocation was removed");
    }
  }
}

void cloud_require_official_snapshot_allows(const Json::Value& snapshot, const Json::Value& publication) {
  // Used when the publication is not an object, because looking up a name in a JsonCpp string or
  // number throws. Null equals no string, so it matches no revoked id.
  const Json::Value none;
  const Json::Value& publication_id = publication.isObject() ? publication["publication_id"] : none;
  const Json::Value& key_id = publication.isObject() ? publication["key_id"] : none;
  if (contains(snapshot["revoked_publication_ids"], publication_id)) {
    fail("OFFICIAL_VERSION_UNAVAILABLE", "Official publication has been revoked");
  }
  if (contains(snapshot["revoked_key_ids"], key_id)) {
    fail("OFFICIAL_VERSION_UNAVAILABLE", "Official publication signing key has been revoked");
  }
}

void cloud_require_official_trust_fresh(const std::string& timestamp, std::int64_t now) {
  static const std::regex pattern(  // the time-stamp pattern, built on first use
      "([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2})(?:\\.[0-9]{1,9})?Z", std::regex::ECMAScript);
  std::smatch groups;
  struct tm tm {};
  // Group 1 leaves out any fraction, so the age is counted from the whole second.
  if (!std::regex_match(timestamp, groups, pattern) || !read_fields(groups[1].str(), tm)) {
    fail("CACHE_CORRUPT", "Official cache trust timestamp is invalid");
  }
  const time_t seconds = ::timegm(&tm);
  if (seconds < 0 || seconds - kClockLag > now) {
    fail("OFFICIAL_TRUST_REFRESH_REQUIRED", "System time moved behind the official trust snapshot; connect and refresh");
  }
  // The first test keeps the difference positive, and as `seconds` is at least 0 it cannot
  // overflow. An age of exactly 86400 still passes.
  if (now > seconds && now - seconds > kLongestValidity) {
    fail("OFFICIAL_TRUST_EXPIRED", "Official cache trust is older than 24 hours; connect and refresh before creating a VM");
  }
}

}  // namespace orvik
