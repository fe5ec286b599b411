// Official trust snapshots: trust times against GNU date, every refusal of a
// signed snapshot, succession, revocation and the age of a cached trust time.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "frontend/image/official.h"
#include "frontend/image/testing/official_fixture.h"
#include "frontend/platform/error.h"

namespace {

using orvik_test::OfficialKeys;
using orvik_test::outcome;
using orvik_test::run_tool;

// Sixteen chosen texts followed by 184 drawn ones. The part lists mix valid values with ones just
// outside their range, so a draw may hit a real date, an impossible one such as 29 February 2100,
// or a malformed field.
std::vector<std::string> trust_time_texts() {
  std::vector<std::string> texts = {
      "2026-02-30T00:00:00Z", "2026-01-01T23:59:60Z", "2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z",
      "2026-01-01t00:00:00Z", "2026-01-01T00:00:00z", "2026-01-01T00:00:00.5Z", "1969-12-31T23:59:59Z",
      "1970-01-01T00:00:00Z", "2024-02-29T12:00:00Z", "2023-02-29T12:00:00Z", "9999-12-31T23:59:59Z",
      "0000-01-01T00:00:00Z", "2026-04-31T00:00:00Z", "2026-06-30T23:59:59Z", "2026-01-00T00:00:00Z"};
  // The fixed seed keeps the drawn texts the same from run to run of one build, so a failure can
  // be repeated.
  std::mt19937 rng(45105);
  const char* years[] = {"1969", "1970", "1999", "2000", "2024", "2025", "2026", "2100", "2400", "9999"};
  const char* months[] = {"00", "01", "02", "04", "06", "09", "11", "12", "13"};
  const char* days[] = {"00", "01", "15", "28", "29", "30", "31", "32"};
  const char* hours[] = {"00", "12", "23", "24"};
  const char* minutes[] = {"00", "30", "59", "60"};
  const char* seconds[] = {"00", "30", "59", "60", "61"};
  while (texts.size() < 200) {
    // Each modulus equals the length of the list it indexes; changing a list means changing its
    // number here.
    std::string t = std::string(years[rng() % 10]) + "-" + months[rng() % 9] + "-" + days[rng() % 8] + "T" +
                    hours[rng() % 4] + ":" + minutes[rng() % 4] + ":" + seconds[rng() % 5];
    // About one text in ten gets a fraction and one in ten a small z. Both are refused by the
    // strict pattern even when the date itself is real.
    switch (rng() % 10) {
      case 0: t += ".25Z"; break;
      case 1: t += "z"; break;
      default: t += "Z"; break;
    }
    texts.push_back(t);
  }
  return texts;
}

// Uses the date tool as an independent judge: for each text the parser must accept exactly what
// the tool confirms, and give the same number of seconds.
TEST(OfficialTrust, TrustTimesAgreeWithGnuDate) {
  unsigned accepted = 0;
  for (const std::string& text : trust_time_texts()) {
    const auto written = run_tool({"date", "-u", "-d", text, "+%Y-%m-%dT%H:%M:%SZ"});
    const auto epoch = run_tool({"date", "-u", "-d", text, "+%s"});
    // The tool is more lenient about form than the parser, so its success alone is not enough. It
    // must also print the text back unchanged, which rules out fractions and small letters, and
    // the epoch must not start with a minus sign, which rules out times before 1970.
    const bool date_accepts = written.status == 0 && written.out == text + "\n" && epoch.status == 0 &&
                              !epoch.out.empty() && epoch.out[0] != '-';
    std::int64_t seconds = -1;
    std::string error;
    try {
      seconds = orvik::official::strict_trust_time(Json::Value(text));
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "CLOUD_PROTOCOL_ERROR");
      error = e.what();
    }
    // Holds in both directions: a refusal of a good time fails here just as an accepted bad one
    // does.
    EXPECT_EQ(error.empty(), date_accepts) << text << " " << error;
    if (date_accepts && error.empty()) {
      // The tool's output ends in a line break, so one is added to the expected number.
      EXPECT_EQ(std::to_string(seconds) + "\n", epoch.out) << text;
      ++accepted;
    }
  }
  // Guards against a run in which nearly all texts are refused and the seconds are hardly ever
  // compared.
  EXPECT_GT(accepted, 10u);
  // The messages of the two refusals.
  EXPECT_EQ(outcome([] { orvik::official::strict_trust_time(Json::Value("2026-02-30T00:00:00Z")); }),
            "CLOUD_PROTOCOL_ERROR Invalid official trust calendar date");
  EXPECT_EQ(outcome([] { orvik::official::strict_trust_time(Json::Value("2026-01-01T23:59:60Z")); }),
            "CLOUD_PROTOCOL_ERROR Invalid official trust calendar date");
  EXPECT_EQ(outcome([] { orvik::official::strict_trust_time(Json::Value("1969-12-31T23:59:59Z")); }),
            "CLOUD_PROTOCOL_ERROR Invalid official trust calendar date");
  // These stop earlier, with the other message: month 13 and hour 24 at the range check, the small
  // letters and the fraction at the pattern.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-01-01T24:00:00Z", "2026-01-01t00:00:00Z",
                          "2026-01-01T00:00:00z", "2026-01-01T00:00:00.5Z"}) {
    EXPECT_EQ(outcome([&] { orvik::official::strict_trust_time(Json::Value(bad)); }),
              "CLOUD_PROTOCOL_ERROR Invalid official trust date")
        << bad;
  }
  EXPECT_EQ(outcome([] { orvik::official::strict_trust_time(Json::Value(5)); }),
            "CLOUD_PROTOCOL_ERROR Invalid official trust date");
  // Zero is the smallest time accepted, one second after the refused 1969 text above.
  EXPECT_EQ(orvik::official::strict_trust_time(Json::Value("1970-01-01T00:00:00Z")), 0);
}

const std::int64_t kIssued = 1767225600;  // 2026-01-01T00:00:00Z
// The longest interval allowed, so an expiry even one second later must be refused.
const std::int64_t kExpires = kIssued + 86400;

// Valid as it stands, so a case that changes one field is refused for that field alone. The
// revoked "old-key" is not the key that signs in these tests.
Json::Value base_snapshot() {
  return orvik::decode(R"({"schema_version":1,"app_id":"app_orvik","revision":8,
      "issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-02T00:00:00Z",
      "revoked_publication_ids":["pub_00000000000000000000000000000001"],"revoked_key_ids":["old-key"]})");
}

// Zero-padded hexadecimal of fixed width sorts as text in the same order as the numbers, so the
// list is unique and sorted at any length. With "pub_", entry 10 ends in "0a" and follows the one
// ending in "09".
Json::Value ids(const char* prefix, unsigned count) {
  Json::Value list(Json::arrayValue);
  for (unsigned i = 0; i < count; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "%s%032x", prefix, i);
    list.append(id);
  }
  return list;
}

// Runs each case through the whole verification. A change made before signing is covered by the
// signature, so it shows the content rules; a change made after signing shows the checks on shape,
// key and signature.
TEST(OfficialTrust, SignedSnapshotRulesAndTheirErrors) {
  OfficialKeys keys;
  using Mutation = std::function<void(Json::Value&)>;
  struct Case {
    Mutation before_signing;
    Mutation after_signing;
    std::int64_t now;
    bool time_checks;
    // Code and message joined by a space, or an empty string where the snapshot must be accepted.
    const char* expected;
  };
  // The returned function captures by copy, because it is stored in the table and called long
  // after this call has ended.
  auto set = [](const char* name, Json::Value value) { return [=](Json::Value& v) { v[name] = value; }; };
  const Mutation none = [](Json::Value&) {};
  // Well within the validity interval, so cases using it are not decided by the clock.
  const std::int64_t inside = kIssued + 100;
  const char* identity = "CLOUD_PROTOCOL_ERROR Invalid official trust snapshot identity";
  const char* calendar = "CLOUD_PROTOCOL_ERROR Invalid official trust calendar date";
  const char* date = "CLOUD_PROTOCOL_ERROR Invalid official trust date";
  const char* interval = "CLOUD_PROTOCOL_ERROR Invalid official trust validity interval";
  const char* list = "CLOUD_PROTOCOL_ERROR Invalid official revocation list";
  const char* order = "CLOUD_PROTOCOL_ERROR Official revocations must be unique and sorted";
  const char* bad_signature = "OFFICIAL_SIGNATURE_INVALID Official trust signature is invalid";
  // 86 base64url characters carry 516 bits, that is the 64 bytes of an Ed25519 signature and 4
  // spare zero bits. It therefore decodes without error and fails only in the signature check,
  // unlike "abc".
  const std::string bogus(86, 'A');
  // Many rows come in pairs around a limit: revision 2^63 - 1 passes and 2^63 fails, 4096
  // publications pass and 4097 fail, likewise 64 and 65 keys. "key", "key-2", "key:3" is sorted
  // because '-' comes before ':' in ASCII. An entry of the wrong form gets the same message as one
  // out of order. The row with both a revoked signing key and a bogus signature expects the
  // signature error, which fixes the order of those two checks. The last rows test the clock on
  // both sides of each limit, then with time checks off.
  const std::vector<Case> cases = {
      {none, none, inside, true, ""},
      {none, [](Json::Value& v) { v = Json::Value("x"); }, inside, true,
       "CLOUD_PROTOCOL_ERROR Signed official trust snapshot must be an object"},
      {none, set("extra", 1), inside, true,
       "CLOUD_PROTOCOL_ERROR Signed official trust snapshot fields do not match official protocol v1"},
      {none, [](Json::Value& v) { v.removeMember("signature"); }, inside, true,
       "CLOUD_PROTOCOL_ERROR Signed official trust snapshot fields do not match official protocol v1"},
      {set("revision", 0), none, inside, true, identity},
      {set("revision", Json::UInt64(9223372036854775808ULL)), none, inside, true, identity},
      {set("revision", Json::UInt64(9223372036854775807ULL)), none, inside, true, ""},
      {set("revision", "8"), none, inside, true, identity},
      {set("schema_version", 1.0), none, inside, true, identity},
      {set("schema_version", "1"), none, inside, true, identity},
      {set("app_id", "app_other"), none, inside, true, identity},
      {set("issued_at", "2026-02-30T00:00:00Z"), none, inside, true, calendar},
      {set("issued_at", "2026-01-01T23:59:60Z"), none, inside, true, calendar},
      {set("issued_at", "1969-12-31T23:59:59Z"), none, inside, true, calendar},
      {set("issued_at", "2026-13-01T00:00:00Z"), none, inside, true, date},
      {set("issued_at", "2026-01-01T24:00:00Z"), none, inside, true, date},
      {set("issued_at", "2026-01-01t00:00:00Z"), none, inside, true, date},
      {set("expires_at", "2026-01-02T00:00:00z"), none, inside, true, date},
      {set("issued_at", "2026-01-01T00:00:00.5Z"), none, inside, true, date},
      {set("issued_at", 1767225600), none, inside, true, date},
      {set("expires_at", "2026-01-01T00:00:00Z"), none, inside, true, interval},
      {set("expires_at", "2026-01-02T00:00:01Z"), none, inside, true, interval},
      {set("expires_at", "2025-12-31T00:00:00Z"), none, inside, true, interval},
      {set("revoked_publication_ids", ids("pub_", 4096)), none, inside, true, ""},
      {set("revoked_publication_ids", ids("pub_", 4097)), none, inside, true, list},
      {set("revoked_key_ids", ids("key-", 64)), none, inside, true, ""},
      {set("revoked_key_ids", ids("key-", 65)), none, inside, true, list},
      {set("revoked_publication_ids", Json::Value(Json::objectValue)), none, inside, true, list},
      {set("revoked_key_ids", orvik::array({"a", "a"})), none, inside, true, order},
      {set("revoked_key_ids", orvik::array({"b", "a"})), none, inside, true, order},
      {set("revoked_key_ids", orvik::array({"key", "key-2", "key:3"})), none, inside, true, ""},
      {set("revoked_publication_ids", orvik::array({"pub_0000000000000000000000000000000A"})), none, inside, true,
       order},
      {set("revoked_publication_ids", orvik::array({5})), none, inside, true, order},
      {set("revoked_key_ids", orvik::array({"-bad"})), none, inside, true, order},
      {none, set("key_id", 5), inside, true, "CLOUD_PROTOCOL_ERROR Invalid official trust signing key"},
      {none, [&](Json::Value& v) { v["key_id"] = "nobody"; v["signature"] = bogus; }, inside, true,
       "OFFICIAL_TRUST_UNAVAILABLE Unknown official trust signing key"},
      {none, set("signature", 5), inside, true, "OFFICIAL_SIGNATURE_INVALID Invalid official trust signature"},
      {none, set("signature", "abc"), inside, true, "OFFICIAL_SIGNATURE_INVALID Official signature encoding is invalid"},
      {none, set("signature", bogus), inside, true, bad_signature},
      {none, set("revision", 9), inside, true, bad_signature},
      {set("revoked_key_ids", orvik::array({"old-key", "test-key-1"})), none, inside, true,
       "OFFICIAL_TRUST_UNAVAILABLE Official trust signing key is revoked"},
      {set("revoked_key_ids", orvik::array({"old-key", "test-key-1"})), set("signature", bogus), inside, true,
       bad_signature},
      {none, none, kIssued - 300, true, ""},
      {none, none, kIssued - 301, true, "OFFICIAL_TRUST_REFRESH_REQUIRED System time is behind the signed trust snapshot"},
      {none, none, kExpires - 1, true, ""},
      {none, none, kExpires, true, "OFFICIAL_TRUST_EXPIRED Official trust expired; connect to refresh before creating a VM"},
      {none, none, kExpires + 1000000, false, ""},
      {none, none, kIssued - 1000000, false, ""},
  };
  // Records are collected first and signed in one call, so results are matched to cases by index.
  std::vector<Json::Value> to_sign;
  for (const Case& c : cases) {
    Json::Value v = base_snapshot();
    c.before_signing(v);
    to_sign.push_back(v);
  }
  const std::vector<Json::Value> signed_ones = keys.sign_all("trust", to_sign);
  // Must stop the test on a mismatch, since the loop below indexes the signed list by case number.
  ASSERT_EQ(signed_ones.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json::Value v = signed_ones[i];
    cases[i].after_signing(v);
    Json::Value verified;
    EXPECT_EQ(outcome([&] {
                verified = orvik::cloud_verify_official_trust_snapshot(v, keys.list(), cases[i].now, cases[i].time_checks);
              }),
              cases[i].expected)
        << "case " << i;
    // An accepted snapshot must come back equal to what was signed, that is without key_id and
    // signature.
    if (*cases[i].expected == 0) {
      EXPECT_EQ(orvik::encode(verified), orvik::encode(to_sign[i])) << "case " << i;
    }
  }
  // Signing applies the same record rules as verification, so neither a non-object nor a record
  // that already carries key_id yields any bytes.
  EXPECT_EQ(outcome([] { orvik::cloud_official_trust_signing_bytes(Json::Value(Json::arrayValue)); }),
            "CLOUD_PROTOCOL_ERROR Official trust snapshot must be an object");
  Json::Value extra = base_snapshot();
  extra["key_id"] = "k";
  EXPECT_EQ(outcome([&] { orvik::cloud_official_trust_signing_bytes(extra); }),
            "CLOUD_PROTOCOL_ERROR Official trust snapshot fields do not match official protocol v1");
}

// Only the four given fields change; expires_at keeps its base value. The results go straight to
// the succession and revocation checks, which do not validate the whole record, so short key names
// and any issue time will do.
Json::Value snapshot(unsigned revision, const char* issued, Json::Value publications, Json::Value key_ids) {
  Json::Value s = base_snapshot();
  s["revision"] = revision;
  s["issued_at"] = issued;
  s["revoked_publication_ids"] = publications;
  s["revoked_key_ids"] = key_ids;
  return s;
}

TEST(OfficialTrust, SuccessionNeverMovesBack) {
  const Json::Value p1 = "pub_00000000000000000000000000000001", p2 = "pub_00000000000000000000000000000002";
  // The accepted snapshot that each candidate below is compared with.
  const Json::Value a = snapshot(8, "2026-01-01T00:00:00Z", orvik::array({p1}), orvik::array({"k1"}));
  const char* behind = "OFFICIAL_TRUST_ROLLBACK Official trust moved behind an accepted revision";
  struct Case {
    Json::Value candidate;
    const char* expected;
  };
  // Revision and time are tested apart: revision 7 fails despite a later time, and revision 9
  // fails when issued one second earlier. At revision 8 even an added revocation is a conflict,
  // while at 9 additions pass. Swapping p1 for p2 at 9 still fails, because the count stays the
  // same but p1 is gone.
  const Case cases[] = {
      {a, ""},
      {snapshot(8, "2026-01-01T06:00:00Z", orvik::array({p1}), orvik::array({"k1"})), ""},
      {snapshot(7, "2026-01-01T06:00:00Z", orvik::array({p1}), orvik::array({"k1"})), behind},
      {snapshot(9, "2025-12-31T23:59:59Z", orvik::array({p1}), orvik::array({"k1"})), behind},
      {snapshot(8, "2026-01-01T00:00:00Z", orvik::array({p1, p2}), orvik::array({"k1"})),
       "OFFICIAL_TRUST_ROLLBACK One official trust revision has conflicting revocations"},
      {snapshot(8, "2026-01-01T00:00:00Z", orvik::array({p1}), orvik::array({"k1", "k2"})),
       "OFFICIAL_TRUST_ROLLBACK One official trust revision has conflicting revocations"},
      {snapshot(9, "2026-01-01T00:00:00Z", orvik::array({p2}), orvik::array({"k1"})),
       "OFFICIAL_TRUST_ROLLBACK Known official revocation was removed"},
      {snapshot(9, "2026-01-01T00:00:00Z", orvik::array({p1}), Json::Value(Json::arrayValue)),
       "OFFICIAL_TRUST_ROLLBACK Known official revocation was removed"},
      {snapshot(9, "2026-01-01T00:00:00Z", orvik::array({p1, p2}), orvik::array({"k1", "k2"})), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { orvik::cloud_require_official_snapshot_successor(a, c.candidate); }), c.expected)
        << orvik::encode(c.candidate);
  }
}

// In the first two checks one list names the publication or its key and the other is empty, so the
// refusal can only come from the list under test.
TEST(OfficialTrust, RevocationsOfAPublication) {
  const Json::Value publication =
      orvik::decode(R"({"publication_id":"pub_00000000000000000000000000000005","key_id":"key-a"})");
  EXPECT_EQ(outcome([&] {
              orvik::cloud_require_official_snapshot_allows(
                  snapshot(1, "2026-01-01T00:00:00Z", orvik::array({"pub_00000000000000000000000000000005"}),
                           Json::Value(Json::arrayValue)),
                  publication);
            }),
            "OFFICIAL_VERSION_UNAVAILABLE Official publication has been revoked");
  EXPECT_EQ(outcome([&] {
              orvik::cloud_require_official_snapshot_allows(
                  snapshot(1, "2026-01-01T00:00:00Z", Json::Value(Json::arrayValue), orvik::array({"key-a"})),
                  publication);
            }),
            "OFFICIAL_VERSION_UNAVAILABLE Official publication signing key has been revoked");
  // The base snapshot has entries in both lists, but for other ids, so this publication passes.
  EXPECT_EQ(outcome([&] { orvik::cloud_require_official_snapshot_allows(base_snapshot(), publication); }), "");
}

// Tests the age limits to the second, and how a malformed stamp differs from a well-formed one
// that lies outside the allowed time.
TEST(OfficialTrust, CachedTrustTimeAge) {
  const std::int64_t t = kIssued;  // 2026-01-01T00:00:00Z
  struct Case {
    const char* stamp;
    std::int64_t now;
    const char* expected;
  };
  const char* corrupt = "CACHE_CORRUPT Official cache trust timestamp is invalid";
  const char* behind = "OFFICIAL_TRUST_REFRESH_REQUIRED System time moved behind the official trust snapshot; connect and refresh";
  const char* old = "OFFICIAL_TRUST_EXPIRED Official cache trust is older than 24 hours; connect and refresh before creating a VM";
  // A fraction may have up to nine digits, so ten make the stamp corrupt. The 1969 stamp is well
  // formed and is refused for its negative time instead. An age of 86400 passes and 86401 does
  // not; a clock 300 seconds behind passes and 301 does not. For the 30 February row, 31 + 28 + 1
  // = 60 days after 1 January is 2 March, so the clock equals the stamp. The last two rows use the
  // extreme clock values to show that the comparisons hold there too.
  const Case cases[] = {
      {"2026-01-01T00:00:00Z", t, ""},
      {"2026-01-01T00:00:00.123456789Z", t, ""},
      {"2026-01-01T00:00:00.1234567890Z", t, corrupt},
      {"2026-13-01T00:00:00Z", t, corrupt},
      {"2026-01-01 00:00:00Z", t, corrupt},
      {"2026-01-01T00:00:00Z", t + 86400, ""},
      {"2026-01-01T00:00:00Z", t + 86401, old},
      {"2026-01-01T00:00:00Z", t - 300, ""},
      {"2026-01-01T00:00:00Z", t - 301, behind},
      {"1969-12-31T23:59:59Z", t, behind},
      {"2026-02-30T00:00:00Z", t + 60 * 86400, ""},  // read as 2 March
      {"2026-01-01T00:00:00Z", INT64_MAX, old},
      {"2026-01-01T00:00:00Z", INT64_MIN, behind},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome([&] { orvik::cloud_require_official_trust_fresh(c.stamp, c.now); }), c.expected) << c.stamp;
  }
}

}  // namespace
