// Cloud API requests and signed object transfers against the loopback
// server, signed in through the device authorization first.
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/ids.h"

namespace {

using orvik::object;
using orvik_cloud_test::error_of;

// The ID form that cloud_pattern::version accepts; one "a" fewer is refused, as
// DownloadIdentityIsCheckedFirst shows.
const std::string kVersion = "ver_" + std::string(32, 'a');
const std::string kTask = "task_" + std::string(32, 'b');

// Fixture for requests that need a signed-in account. Tests seed objects or script answers on the
// loopback server, call the client, and then judge it by the server's request log. Counts from
// ranges() and tickets() therefore cover what was logged since the last reset_log().
class CloudApi : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
    // Signing in makes requests of its own; dropping them lets the tests compare exact counts.
    reset_log();
  }
  // Seeds an object of `size` bytes; returns its digest.
  std::string seed(size_t size, bool official = true, int salt = 0) {
    return control("POST", "/test/seed",
                   object({{"size", static_cast<Json::UInt64>(size)}, {"seed", salt}, {"version_id", kVersion},
                           {"official", official}, {"owner_id", "owner-1"}, {"task_id", kTask}}))["digest"]
        .asString();
  }
  // Range headers of the storage downloads in the order they were logged, leaving out uploads.
  std::vector<std::string> ranges() {
    std::vector<std::string> out;
    for (const auto& e : log("/storage/")) {
      if (e["method"] == "GET") out.push_back(e["headers"]["Range"].asString());
    }
    return out;
  }
  // Counts ticket requests for both kinds of object. The refused and rate-limited ones are logged
  // as well, so they count too.
  int tickets() { return static_cast<int>(log("/api/v1/official/").size() + log("/api/v1/versions/").size()); }
  // Official download with a fixed request ID and a two-minute deadline. When progress is given,
  // it collects the number of bytes held at each callback, which is a running total and not the
  // size of a range.
  std::string download(const std::string& digest, uint64_t size, const std::string& prefix = "",
                       std::vector<size_t>* progress = nullptr) {
    return orvik::cloud_download_official_object(kVersion, digest, size, "dl-1", 120000, prefix,
                                                 [progress](const std::string& held) {
                                                   if (progress) progress->push_back(held.size());
                                                 });
  }
  // Signed storage requests must not carry the access token. This looks back to the last
  // reset_log(), so call it before the log is cleared.
  void no_bearer_in_storage() {
    for (const auto& e : log("/storage/")) EXPECT_FALSE(e["headers"].isMember("Authorization"));
  }
  // An envelope answer of the API with the echoed request id.
  static Json::Value envelope(int status, const Json::Value& data, const Json::Value& error) {
    const std::string body = orvik::encode(object({{"schema_version", 1}, {"ok", error.isNull()},
                                                   {"request_id", "$REQUEST_ID"}, {"observed_at", "now"},
                                                   {"operation_state", "completed"}, {"data", data},
                                                   {"error", error}}));
    return object({{"status", status}, {"headers", object({{"Content-Type", "application/json"}})}, {"body", body}});
  }
};

TEST_F(CloudApi, AnExpiredAccessTokenIsRenewedOnceAndTheRequestRepeated) {
  // The token turns invalid on the server while the client still holds it, so the first echo is
  // refused. The client refreshes once and repeats the request: two echoes with different
  // Authorization headers, and one refresh.
  control("POST", "/test/invalidate_access");
  const Json::Value data = orvik::cloud_api_request("POST", "/echo", object({{"a", 1}}), "req-1", 10000);
  EXPECT_EQ(data["body"]["a"], 1);
  const Json::Value echoes = log("/api/v1/echo");
  ASSERT_EQ(echoes.size(), 2u);
  EXPECT_NE(echoes[0]["headers"]["Authorization"], echoes[1]["headers"]["Authorization"]);
  EXPECT_EQ(log("/client/v1/native/auth/refresh").size(), 1u);
  EXPECT_EQ(echoes[1]["headers"]["X-Request-ID"], "req-1");
  EXPECT_EQ(echoes[1]["headers"]["Cache-Control"], "no-store");
  // Two refusals: the second answer is the error.
  script("POST", "/api/v1/echo", orvik::array({envelope(401, Json::Value(), object({{"code", "UNAUTHENTICATED"}, {"message", "no"}})),
                                              envelope(401, Json::Value(), object({{"code", "UNAUTHENTICATED"}, {"message", "no"}}))}));
  const orvik::Error e = error_of([] { orvik::cloud_api_request("POST", "/echo", Json::Value(), "req-2", 10000); });
  EXPECT_EQ(e.code, "UNAUTHENTICATED");
  EXPECT_EQ(e.details["http_status"].asInt(), 401);
}

TEST_F(CloudApi, IdempotencyKeysAndPathRules) {
  struct Case {
    const char* method;
    const char* path;
    bool key;
  };
  // "/nodesx" shows that the rule matches a whole path segment and not just the leading
  // characters; the last two rows show that the method counts as well as the path.
  const Case cases[] = {{"POST", "/nodes", true}, {"POST", "/nodes/n1", true}, {"POST", "/nodesx", false},
                        {"GET", "/nodes", false}, {"DELETE", "/nodes/n1", false}};
  for (const auto& c : cases) {
    reset_log();
    const Json::Value body = std::string(c.method) == "GET" ? object({{"ignored", 1}}) : Json::Value();
    // The result of the call is not looked at, since these rows are about the headers that went
    // out.
    const orvik::Error e = error_of([&] { orvik::cloud_api_request(c.method, c.path, body, "idem-1", 10000); });
    const Json::Value entries = log("/api/v1/");
    ASSERT_EQ(entries.size(), 1u) << c.path;
    const Json::Value& h = entries[0]["headers"];
    EXPECT_EQ(h.isMember("Idempotency-Key"), c.key) << c.method << " " << c.path;
    if (c.key) {
      EXPECT_EQ(h["Idempotency-Key"], "idem-1");
    }
    // GET sends no body and no type; DELETE with null sends "null".
    EXPECT_EQ(h.isMember("Content-Type"), std::string(c.method) != "GET");
  }
  // The caller's key on another path, and refusals that send nothing.
  reset_log();
  // "/echo" gets no key by itself, so the caller may supply one; here it equals the request ID.
  orvik::cloud_api_request_headers("POST", "/echo", object({}), "idem-2", {{"Idempotency-Key", "idem-2"}}, 10000);
  EXPECT_EQ(log("/api/v1/echo")[0]["headers"]["Idempotency-Key"], "idem-2");
  reset_log();
  // In turn: no leading slash, a double dot, a space, a fragment mark, a percent escape, a plus
  // sign and a non-ASCII letter.
  for (const char* path : {"echo", "/a..b", "/a b", "/a#b", "/a%20", "/a+b", "/\xc3\xa9"}) {
    const orvik::Error e = error_of([&] { orvik::cloud_api_request("GET", path, Json::Value(), "p-1", 10000); });
    EXPECT_STREQ(e.what(), "Cloud API path is invalid") << path;
  }
  EXPECT_STREQ(error_of([] { orvik::cloud_api_request_headers("GET", "/echo", Json::Value(), "p-1",
                                                              {{"idempotency-key", "p-1"}}, 10000); })
                   .what(),
               "Cloud API extra header is invalid");
  EXPECT_STREQ(error_of([] { orvik::cloud_api_request("GET", "/echo", Json::Value(), "a.b", 10000); }).what(),
               "Cloud request parameters are invalid");
  EXPECT_STREQ(error_of([] { orvik::cloud_api_request("GET", "/echo", Json::Value(), "ok", 0); }).what(),
               "Cloud request parameters are invalid");
  // Covers the seven paths and the three calls after them: each was refused before a request was
  // sent.
  EXPECT_EQ(log("/api/v1/").size(), 0u);
  // A query of names, "=" and "&" passes.
  EXPECT_EQ(orvik::cloud_api_request("GET", "/echo?limit=200&x=y", Json::Value(), "q-1", 10000)["path"],
            "/api/v1/echo?limit=200&x=y");
}

TEST_F(CloudApi, EnvelopeChecks) {
  struct Case {
    Json::Value answer;
    const char* code;
    const char* message;
  };
  // A code of the wrong kind, here an array, is a protocol error, whereas the number 5 or the
  // lower-case "lower" in the table leads to the general service error with a fixed message.
  const Json::Value bad_code = object({{"code", Json::Value(Json::arrayValue)}, {"message", "m"}});
  // Each row scripts one answer and names the code and message the caller must see. The last row
  // is well-formed JSON, 200 arrays deep, and is still refused as invalid, so nesting depth is
  // limited. In the two 429 rows the delay of 30 is accepted and 1.5 is not.
  const Case cases[] = {
      {envelope(500, object({{"why", 1}}), object({{"code", "lower"}, {"message", "m"}})), "CLOUD_SERVICE_ERROR",
       "Cloud service rejected the request"},
      {envelope(500, Json::Value(), bad_code), "CLOUD_PROTOCOL_ERROR", "Cloud error response fields are invalid"},
      {envelope(500, Json::Value(), object({{"code", "X"}, {"message", object({})}})), "CLOUD_PROTOCOL_ERROR",
       "Cloud error response fields are invalid"},
      {envelope(500, Json::Value(), object({{"code", 5}, {"message", "m"}})), "CLOUD_SERVICE_ERROR",
       "Cloud service rejected the request"},
      {envelope(429, Json::Value(), object({{"code", "RATE_LIMITED"}, {"message", "slow"}, {"retry_after_seconds", 30}})),
       "RATE_LIMITED", "slow"},
      {envelope(429, Json::Value(), object({{"code", "RATE_LIMITED"}, {"message", "slow"}, {"retry_after_seconds", 1.5}})),
       "CLOUD_PROTOCOL_ERROR", "Cloud retry delay is invalid"},
      {envelope(200, Json::Value(), object({{"code", "X"}, {"message", "m"}})), "CLOUD_PROTOCOL_ERROR",
       "Cloud success response contains an error"},
      {object({{"status", 200}, {"headers", object({{"Content-Type", "text/html"}})}, {"body", "{}"}}),
       "CLOUD_PROTOCOL_ERROR", "Cloud service returned a non-JSON response"},
      {object({{"status", 200}, {"headers", object({{"Content-Type", "application/json"}})}, {"body", "[1,"}}),
       "CLOUD_PROTOCOL_ERROR", "Cloud service returned invalid JSON"},
      {object({{"status", 200}, {"headers", object({{"Content-Type", "application/json"}})}, {"body", "{\"ok\":true}"}}),
       "CLOUD_PROTOCOL_ERROR", "Cloud response fields do not match protocol v1"},
      {object({{"status", 200}, {"headers", object({{"Content-Type", "application/json"}})},
               {"body", std::string(200, '[') + std::string(200, ']')}}),
       "CLOUD_PROTOCOL_ERROR", "Cloud service returned invalid JSON"},
  };
  for (const auto& c : cases) {
    script("GET", "/api/v1/echo", orvik::array({c.answer}));
    const orvik::Error e = error_of([] { orvik::cloud_api_request("GET", "/echo", Json::Value(), "env-1", 10000); });
    EXPECT_EQ(e.code, c.code) << orvik::encode(c.answer);
    EXPECT_STREQ(e.what(), c.message);
    // Applies to the row with the whole delay; the one with 1.5 ends in another code.
    // Download::refresh() reads these same two details to decide whether to wait.
    if (std::string(c.code) == "RATE_LIMITED") {
      EXPECT_EQ(e.details["retry_after_seconds"].asInt(), 30);
      EXPECT_EQ(e.details["http_status"].asInt(), 429);
    }
  }
}

TEST_F(CloudApi, ObjectsArriveInRangesOfOneMebibyteAndVerify) {
  const size_t size = 2621440;  // 2.5 MiB
  const std::string digest = seed(size);
  std::vector<size_t> progress;
  const std::string bytes = download(digest, size, "", &progress);
  EXPECT_EQ(orvik::digest(bytes), digest);
  // Two full ranges and a rest of 524288 bytes. The ends are inclusive, so the last one is the
  // size minus 1.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151", "bytes=2097152-2621439"}));
  EXPECT_EQ(progress, (std::vector<size_t>{1048576, 2097152, 2621440}));
  // The ticket obtained at the start serves all three ranges.
  EXPECT_EQ(tickets(), 1);
  no_bearer_in_storage();

  // A saved prefix: only the rest is fetched.
  const std::string other = seed(2000000, true, 1);
  const std::string whole = download(other, 2000000);
  reset_log();
  EXPECT_EQ(download(other, 2000000, whole.substr(0, 1500000)), whole);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"bytes=1500000-1999999"}));
  // A complete prefix is checked without any request.
  reset_log();
  EXPECT_EQ(download(other, 2000000, whole), whole);
  EXPECT_EQ(log().size(), 0u);
  std::string damaged = whole;
  // One flipped bit keeps the length right, so the failure comes from the digest and not from the
  // size check.
  damaged[5] ^= 1;
  EXPECT_EQ(error_of([&] { download(other, 2000000, damaged); }).code, "OBJECT_INTEGRITY_FAILED");
}

TEST_F(CloudApi, StorageRefusalsAndMismatchedRanges) {
  const std::string digest = seed(1000);
  const std::string storage = "/storage/" + digest;
  // One refusal: one new ticket and the range again.
  script("GET", storage, orvik::array({object({{"status", 403}})}));
  EXPECT_EQ(orvik::digest(download(digest, 1000)), digest);
  // The first ticket and the one fetched after the 403. Once the script is used up, storage
  // answers normally again.
  EXPECT_EQ(tickets(), 2);
  // Two refusals of the same range fail.
  script("GET", storage, orvik::array({object({{"status", 403}}), object({{"status", 403}})}));
  orvik::Error e = error_of([&] { download(digest, 1000); });
  EXPECT_EQ(e.code, "OBJECT_DOWNLOAD_FAILED");
  EXPECT_EQ(e.details["http_status"].asInt(), 403);
  // Storage that ignores the range.
  script("GET", storage, orvik::array({object({{"status", 200}, {"body", std::string(1000, 'x')}})}));
  e = error_of([&] { download(digest, 1000); });
  EXPECT_EQ(e.code, "OBJECT_DOWNLOAD_FAILED");
  EXPECT_EQ(e.details["http_status"].asInt(), 200);
  // A range that names other bytes.
  script("GET", storage, orvik::array({object({{"status", 206}, {"headers", object({{"Content-Range", "bytes 0-999/1001"}})},
                                               {"body", std::string(1000, 'x')}})}));
  EXPECT_STREQ(error_of([&] { download(digest, 1000); }).what(), "Object storage returned a mismatched byte range");
  // A short body is reported with its checkpoint.
  script("GET", storage, orvik::array({object({{"status", 206}, {"headers", object({{"Content-Range", "bytes 0-999/1000"}})},
                                               {"body", std::string(990, 'x')}, {"short_by", 10}})}));
  e = error_of([&] { download(digest, 1000); });
  EXPECT_EQ(e.code, "DOWNLOAD_INCOMPLETE");
  EXPECT_EQ(e.details["checkpoint_bytes"].asInt(), 0);
  EXPECT_EQ(e.details["object_digest"], digest);
  no_bearer_in_storage();
}

TEST_F(CloudApi, RateLimitsAreWaitedOutFourTimesAndTicketsAreBounded) {
  const std::string digest = seed(1000);
  const std::string path = "/api/v1/official/versions/" + kVersion + "/objects/" + digest + "/download";
  const Json::Value limited =
      envelope(429, Json::Value(), object({{"code", "RATE_LIMITED"}, {"message", "slow"}, {"retry_after_seconds", 1}}));
  // Four waits of one second, then the fifth answer reaches the caller. The test therefore takes
  // at least four seconds.
  script("POST", path, orvik::array({limited, limited, limited, limited, limited}));
  const orvik::Error e = error_of([&] { download(digest, 1000); });
  EXPECT_EQ(e.code, "RATE_LIMITED");
  EXPECT_EQ(log(path).size(), 5u);

  // Tickets that expire within the margin and four refusals: the
  // thirteenth ticket is refused.
  const size_t size = 8388608;
  const std::string big = seed(size, true, 2);
  // Three seconds is less than the five-second margin in run(), so a new ticket is fetched before
  // each storage request, on top of the one after each 403.
  settings(object({{"ticket_ttl", 3}}));
  Json::Value answers(Json::arrayValue);
  // One ticket is fetched at the start, and each refused range costs three more: before the
  // request, after the 403 and before the repeat. Three ranges make 1 + 9 = 10. The fourth takes
  // the eleventh and twelfth, and its repeat would need a thirteenth.
  for (int i = 0; i < 4; ++i) {
    answers.append(object({{"status", 403}}));
    answers.append(object({{"pass", true}}));
  }
  script("GET", "/storage/" + big, answers);
  reset_log();
  const orvik::Error limit = error_of([&] { download(big, size); });
  EXPECT_EQ(limit.code, "OBJECT_DOWNLOAD_FAILED");
  EXPECT_STREQ(limit.what(), "Object ticket refresh limit reached; repeat the same request ID");
  EXPECT_EQ(tickets(), 12);
}

TEST_F(CloudApi, UploadsGoInOnePutToTheSignedUrl) {
  const std::string bytes(300000, 'u');
  const std::string digest = orvik::digest(bytes);
  const Json::Value ticket = control("POST", "/test/put_ticket", object({{"digest", digest}}));
  orvik::cloud_upload_signed_object(ticket, digest, bytes.size(), bytes, 60000);
  EXPECT_EQ(control("GET", "/test/stored/" + digest)["sha256"], digest);
  no_bearer_in_storage();
  // An expired ticket is refused by storage.
  Json::Value stale = control("POST", "/test/put_ticket", object({{"digest", digest}, {"ttl", -5}}));
  // The later date gets the ticket past the client's own expiry check, so the request goes out and
  // storage has to refuse it. The 403 is final, as uploads are not repeated.
  stale["expiresAt"] = "2999-01-01T00:00:00Z";
  const orvik::Error e = error_of([&] { orvik::cloud_upload_signed_object(stale, digest, bytes.size(), bytes, 60000); });
  EXPECT_EQ(e.code, "OBJECT_UPLOAD_FAILED");
  EXPECT_EQ(e.details["http_status"].asInt(), 403);
  // Checked before any traffic.
  reset_log();
  Json::Value get = ticket;
  get["method"] = "GET";
  std::string other = bytes;
  // Same length, different first byte: just the digest comparison can notice it.
  other[0] = 'v';
  Json::Value array_url = ticket;
  // The other fields still match, so this gets as far as the URL check and its separate message.
  array_url["url"] = orvik::array({"https://x"});
  EXPECT_STREQ(error_of([&] { orvik::cloud_upload_signed_object(get, digest, bytes.size(), bytes, 60000); }).what(),
               "Signed upload does not match the captured object");
  EXPECT_STREQ(error_of([&] { orvik::cloud_upload_signed_object(ticket, digest, bytes.size(), other, 60000); }).what(),
               "Signed upload does not match the captured object");
  EXPECT_STREQ(error_of([&] { orvik::cloud_upload_signed_object(array_url, digest, bytes.size(), bytes, 60000); }).what(),
               "Signed object URL is invalid");
  EXPECT_EQ(log().size(), 0u);
}

TEST_F(CloudApi, DownloadIdentityIsCheckedFirst) {
  const std::string d(64, 'a');
  // Each call breaks one rule: size 0, one byte above 8 MiB, an upper-case digest, a version ID
  // one letter short, a timeout of 0, and a prefix longer than the object. The null callback is
  // allowed, since run() tests it before calling.
  const std::vector<std::function<void()>> bad = {
      [&] { orvik::cloud_download_official_object(kVersion, d, 0, "r", 1000, "", nullptr); },
      [&] { orvik::cloud_download_official_object(kVersion, d, 8388609, "r", 1000, "", nullptr); },
      [&] { orvik::cloud_download_official_object(kVersion, std::string(64, 'A'), 10, "r", 1000, "", nullptr); },
      [&] { orvik::cloud_download_official_object("ver_" + std::string(31, 'a'), d, 10, "r", 1000, "", nullptr); },
      [&] { orvik::cloud_download_official_object(kVersion, d, 10, "r", 0, "", nullptr); },
      [&] { orvik::cloud_download_official_object(kVersion, d, 10, "r", 1000, std::string(11, 'x'), nullptr); },
  };
  for (const auto& call : bad) EXPECT_STREQ(error_of(call).what(), "Official object identity is invalid");
  // An empty owner is refused for version objects, while the official path passes an empty one
  // itself.
  EXPECT_STREQ(error_of([&] { orvik::cloud_download_version_object(kVersion, d, 10, "", "r", 1000, "", nullptr); }).what(),
               "Version object identity is invalid");
  // A private version object.
  const std::string digest = seed(5000, false, 3);
  const std::string bytes = orvik::cloud_download_version_object(kVersion, digest, 5000, "owner-1", "pv-1", 60000, "", nullptr);
  EXPECT_EQ(orvik::digest(bytes), digest);
  // The server's answer names owner-1, so the ticket is rejected before its URL is used. That
  // leaves one storage request, from the successful download above.
  EXPECT_STREQ(error_of([&] { orvik::cloud_download_version_object(kVersion, digest, 5000, "owner-2", "pv-1", 60000, "", nullptr); })
                   .what(),
               "Object authorization does not match the version");
  EXPECT_EQ(log("/storage/").size(), 1u);
}

}  // namespace
