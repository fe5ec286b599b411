// The sealed sign-in files and the account platform's small checks.
#include <regex>

#include "frontend/cloud/session/account.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/storage.h"

namespace {

using orvik::object;
using orvik_cloud_test::error_of;

// A record that passes validation. The refreshExpiresAt of "x" works because the store checks the
// two expiry fields as printable text and does not parse them as times. Both app ids have to stay
// "app_orvik".
Json::Value credentials() {
  return object({{"schema_version", 1},
                 {"app_id", "app_orvik"},
                 {"platform", "desktop"},
                 {"session", object({{"accessToken", "at"}, {"refreshToken", "rt"},
                                     {"expiresAt", "2999-01-01T00:00:00Z"}, {"refreshExpiresAt", "x"}})},
                 {"account", object({{"appId", "app_orvik"}, {"globalUserId", "g"}, {"identityId", "i"}})}});
}

class Storage : public orvik_cloud_test::CloudTest {
 protected:
  std::filesystem::path file() const { return cloud_folder() / "credentials.json"; }
  // Writes the wrapper straight to the file, past the checks of the store, so that a test can put
  // a damaged one in front of the reader.
  void wrap(const Json::Value& wrapper) { orvik_cloud_test::spit(file(), orvik::encode(wrapper)); }
};

TEST_F(Storage, RecordsRoundTripAndMissingOnesAreReported) {
  EXPECT_TRUE(orvik::cloud_credentials_read(false).isNull());
  // The read above found nothing, yet it has created the folder, since preparing it comes before
  // the check for the file.
  EXPECT_TRUE(std::filesystem::is_directory(cloud_folder()));
  EXPECT_EQ(error_of([] { orvik::cloud_credentials_read(true); }).code, "LOGIN_REQUIRED");
  EXPECT_EQ(error_of([] { orvik::cloud_pending_read(true); }).code, "NOT_FOUND");
  orvik::cloud_credentials_write(credentials());
  EXPECT_EQ(orvik::cloud_credentials_read(true), credentials());
  EXPECT_TRUE(orvik::cloud_credentials_remove());
  EXPECT_FALSE(orvik::cloud_credentials_remove());
  // Any JSON will do here, because the pending record has no schema of its own in the store.
  orvik::cloud_pending_write(object({{"a", 1}}));
  EXPECT_EQ(orvik::cloud_pending_read(true), object({{"a", 1}}));
  EXPECT_TRUE(orvik::cloud_pending_remove());
  EXPECT_FALSE(orvik::cloud_pending_remove());
}

// Covers three layers in turn: the wrapper around the sealed text, the values inside it, and the
// longest values that must still be accepted.
TEST_F(Storage, DamagedWrappersAndValuesAreRefused) {
  orvik::cloud_credentials_write(credentials());
  const Json::Value good = orvik::decode(orvik_cloud_test::slurp(file()));
  struct Case {
    std::function<void(Json::Value&)> change;
    const char* message;
  };
  // The first four changes break the wrapper's fields, the rest its sealed text. Adding one digit
  // makes the length odd. A length of 131074 is even and valid hex, so the size limit alone
  // refuses it. The 64 digits are well formed and decode to 32 bytes, so they pass the hex check
  // and fail at unsealing, hence the different message.
  const std::vector<Case> cases = {
      {[](Json::Value& w) { w["extra"] = 1; }, "Cloud credential wrapper fields do not match schema v1"},
      {[](Json::Value& w) { w.removeMember("protected"); }, "Cloud credential wrapper fields do not match schema v1"},
      {[](Json::Value& w) { w["schema_version"] = 2; }, "Cloud credential wrapper is invalid"},
      {[](Json::Value& w) { w["credential_protection"] = "other"; }, "Cloud credential wrapper is invalid"},
      {[](Json::Value& w) {
         // Upper case is the same hex value but not the stored form. The case depends on the
         // sealed text holding at least one letter from a to f, as digits are unchanged by
         // toupper.
         std::string p = w["protected"].asString();
         for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         w["protected"] = p;
       },
       "Protected Cloud credential is invalid"},
      {[](Json::Value& w) { w["protected"] = w["protected"].asString() + "a"; }, "Protected Cloud credential is invalid"},
      {[](Json::Value& w) { w["protected"] = std::string(131074, 'a'); }, "Protected Cloud credential is invalid"},
      {[](Json::Value& w) { w["protected"] = std::string(64, 'a'); }, "Cloud credentials do not belong to this user"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so the changes do not add up.
    Json::Value w = good;
    c.change(w);
    wrap(w);
    EXPECT_STREQ(error_of([] { orvik::cloud_credentials_read(true); }).what(), c.message);
  }
  Json::Value w = good;
  // The floating form 1.0 counts as version 1, so this wrapper must still open.
  w["schema_version"] = 1.0;
  wrap(w);
  EXPECT_EQ(orvik::cloud_credentials_read(true), credentials());

  // Each change breaks one value rule and leaves the field names intact, so the message is the one
  // for values and not for the schema. The lengths 16385 and 201 are one past the longest
  // accepted. "app_other" fails for differing from the top-level app id.
  const std::vector<std::function<void(Json::Value&)>> invalid = {
      [](Json::Value& c) { c["session"]["accessToken"] = "a b"; },
      [](Json::Value& c) { c["session"]["refreshToken"] = std::string(16385, 't'); },
      [](Json::Value& c) { c["account"]["appId"] = "app_other"; },
      [](Json::Value& c) { c["account"]["identityId"] = std::string(201, 'i'); },
      [](Json::Value& c) { c["account"]["globalUserId"] = object({}); },
      [](Json::Value& c) { c["platform"] = "windows"; },
  };
  for (const auto& change : invalid) {
    Json::Value c = credentials();
    change(c);
    EXPECT_STREQ(error_of([&] { orvik::cloud_credentials_write(c); }).what(), "Cloud credential values are invalid");
  }
  // The refused writes must not have touched the file, so the record wrapped before the loop still
  // reads back.
  EXPECT_EQ(orvik::cloud_credentials_read(true), credentials());
  // The other side of the limits above: 16384 and 200 characters are accepted and survive the
  // round trip.
  Json::Value longest = credentials();
  longest["session"]["accessToken"] = std::string(16384, 't');
  longest["account"]["identityId"] = std::string(200, 'i');
  orvik::cloud_credentials_write(longest);
  EXPECT_EQ(orvik::cloud_credentials_read(true), longest);
}

// With 65000 characters the sealed form takes (65000 + 29) * 2 = 130058 digits, plus two for each
// byte of JSON around the text, which fits in 131072. With 70000 it takes at least 140058 and is
// refused.
TEST_F(Storage, PendingRecordsTheReaderWouldRefuseAreNotWritten) {
  orvik::cloud_pending_write(object({{"k", std::string(65000, 'p')}}));
  EXPECT_EQ(orvik::cloud_pending_read(true)["k"].asString().size(), 65000u);
  const orvik::Error e = error_of([] { orvik::cloud_pending_write(object({{"k", std::string(70000, 'p')}})); });
  EXPECT_EQ(e.code, "INVALID_ARGUMENT");
  EXPECT_STREQ(e.what(), "Pending Cloud authorization is too large");
  // The refused write leaves the earlier record in place.
  EXPECT_EQ(orvik::cloud_pending_read(true)["k"].asString().size(), 65000u);
}

TEST(AccountChecks, TimesEncodingsAndIds) {
  using orvik::account::parse_time;
  EXPECT_EQ(parse_time("1970-01-01T00:00:00Z"), 0);
  // A fraction of a second is accepted but dropped, not rounded up.
  EXPECT_EQ(parse_time("2024-01-01T00:00:00.999999999Z"), parse_time("2024-01-01T00:00:00Z"));
  // Results are milliseconds since 1970, and this one also needs the leap day counted.
  EXPECT_EQ(parse_time("2024-02-29T12:00:00Z"), 1709208000000LL);
  EXPECT_EQ(parse_time("3000-12-31T23:59:59Z"), 32535215999000LL);
  // Values just outside the accepted range or calendar, such as 29 February in a common year, hour
  // 24, second 60 and the year 3001. An offset of +00:00 is refused although it means the same as
  // Z.
  for (const char* bad : {"2023-02-29T12:00:00Z", "1969-12-31T23:59:59Z", "2024-01-01T24:00:00Z", "2024-01-01T23:59:60Z",
                          "3001-01-01T00:00:00Z", "2024-01-01T00:00:00+00:00", "2024-04-31T00:00:00Z", "word"}) {
    EXPECT_STREQ(error_of([&] { parse_time(bad); }).what(), "Authorization timestamp is invalid") << bad;
  }
  EXPECT_EQ(orvik::account::base64url(""), "");
  EXPECT_EQ(orvik::account::base64url("abc"), "YWJj");
  // The byte 0xff splits into 63 and, padded with zero bits, 48, which are "_" and "w" in the URL
  // alphabet; no "=" is added. Likewise 32 bytes are 256 bits and need 43 characters.
  EXPECT_EQ(orvik::account::base64url("\xff"), "_w");
  EXPECT_EQ(orvik::account::base64url(std::string(32, '\xfb')).size(), 43u);
  EXPECT_EQ(orvik::account::from_hex("0a"), "\n");
  EXPECT_EQ(orvik::account::from_hex(""), "");
  // Upper case and an odd number of digits are both refused, as in the store's own hex reader.
  EXPECT_EQ(error_of([] { orvik::account::from_hex("0A"); }).code, "INTERNAL_ERROR");
  EXPECT_EQ(error_of([] { orvik::account::from_hex("abc"); }).code, "INTERNAL_ERROR");
  const std::string a = orvik::account::transaction_uuid();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_NE(a, orvik::account::transaction_uuid());
  // The limit is inclusive; a space or a value that is not a string fails whatever its length.
  EXPECT_TRUE(orvik::account::printable(Json::Value(std::string(10, 'x')), 10));
  EXPECT_FALSE(orvik::account::printable(Json::Value(std::string(11, 'x')), 10));
  EXPECT_FALSE(orvik::account::printable(Json::Value("a b"), 10));
  EXPECT_FALSE(orvik::account::printable(Json::Value(5), 10));
}

}  // namespace
