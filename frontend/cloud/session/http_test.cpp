// The HTTPS client against the loopback cloud server: scripted answers,
// certificates, limits and the request checks that send nothing.
#include <functional>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/settings.h"

namespace {

using orvik::CloudHttpRequest;
using orvik::CloudHttpResponse;
using orvik_cloud_test::error_of;

// Drives the HTTPS client from both ends: a test scripts the server's answer for a path, clears
// the request log, makes the call, and then checks the result or Error together with what the
// server logged. get() supplies a valid request that the tests bend in one respect at a time.
// Server switches set through control() change certificates or connection handling, and counts of
// connections show whether a reuse scope took effect. The last test stands apart from the fixture
// and starts a server process of its own.
class Transport : public orvik_cloud_test::CloudTest {
 protected:
  // The limits are set because the struct's defaults, one byte and one millisecond, pass
  // validation but would make ordinary exchanges fail.
  CloudHttpRequest get(const std::string& path) {
    CloudHttpRequest r;
    r.method = "GET";
    r.url = origin + path;
    r.response_limit = 1048576;
    r.timeout_ms = 20000;
    return r;
  }
};

TEST_F(Transport, ScriptedAnswersReachTheCallerAsSent) {
  // A null adjust leaves the request as get() built it. The check receives both results: after a
  // failure the response is still default-constructed, after a success the error code is empty.
  struct Case {
    const char* name;
    Json::Value answer;
    std::function<void(CloudHttpRequest&)> adjust;
    std::function<void(const CloudHttpResponse&, const orvik::Error&)> check;
  };
  const Json::Value cookie_headers = orvik::object({{"Set-Cookie", "session=abc; Path=/"}, {"Content-Type", "text/plain"}});
  std::vector<Case> cases = {
      {"redirect", orvik::object({{"status", 302}, {"headers", orvik::object({{"Location", "https://localhost:1/elsewhere"}})}}),
       nullptr,
       [](const CloudHttpResponse& r, const orvik::Error& e) {
         // An HTTP status is no Error, whatever its value, so a redirect comes back as an ordinary
         // response.
         EXPECT_EQ(e.code, "");
         EXPECT_EQ(r.status, 302);
         EXPECT_EQ(r.headers.at("location"), "https://localhost:1/elsewhere");
       }},
      {"cookie", orvik::object({{"status", 200}, {"headers", cookie_headers}, {"body", "hello"}}), nullptr,
       [](const CloudHttpResponse& r, const orvik::Error& e) {
         EXPECT_EQ(e.code, "");
         EXPECT_EQ(r.body, "hello");
         // Set-Cookie is not among the captured names, so the caller does not get to see it.
         EXPECT_EQ(r.headers.count("set-cookie"), 0u);
         EXPECT_EQ(r.headers.at("content-type"), "text/plain");
       }},
      {"challenge", orvik::object({{"status", 401}, {"headers", orvik::object({{"WWW-Authenticate", "Basic realm=\"x\""}})}}),
       nullptr,
       [](const CloudHttpResponse& r, const orvik::Error& e) {
         EXPECT_EQ(e.code, "");
         EXPECT_EQ(r.status, 401);
       }},
      {"short body", orvik::object({{"status", 200}, {"body", std::string(100, 'x')}, {"short_by", 10}}), nullptr,
       [](const CloudHttpResponse&, const orvik::Error& e) {
         EXPECT_EQ(e.code, "DOWNLOAD_INCOMPLETE");
         EXPECT_STREQ(e.what(), "Cloud HTTPS response ended before Content-Length");
         EXPECT_EQ(e.details["failure_kind"], "response_incomplete");
         // The body has 100 bytes and the server announces 10 more than it sends, so the expected
         // count is 110.
         EXPECT_EQ(e.details["expected_read_bytes"].asInt(), 110);
       }},
      {"length above limit", orvik::object({{"status", 200}, {"body", std::string(100, 'x')}, {"content_length", 5000}}),
       [](CloudHttpRequest& r) { r.response_limit = 1000; },
       [](const CloudHttpResponse&, const orvik::Error& e) {
         EXPECT_EQ(e.code, "RESPONSE_TOO_LARGE");
         EXPECT_STREQ(e.what(), "Cloud HTTPS response exceeds its size limit");
         // This failure is found in the header callback, from the announced 5000 against a limit
         // of 1000, and is thrown without the transport details.
         EXPECT_EQ(e.details, Json::Value(Json::objectValue));
       }},
      {"body above limit", orvik::object({{"status", 200}, {"body", std::string(2000, 'x')}, {"content_length", Json::Value()}}),
       [](CloudHttpRequest& r) { r.response_limit = 1000; },
       [](const CloudHttpResponse&, const orvik::Error& e) { EXPECT_EQ(e.code, "RESPONSE_TOO_LARGE"); }},
      {"headers held", orvik::object({{"status", 200}, {"hold_ms", 3000}}),
       [](CloudHttpRequest& r) { r.idle_timeout_ms = 1000; },
       [](const CloudHttpResponse&, const orvik::Error& e) {
         EXPECT_EQ(e.code, "NETWORK_TIMEOUT");
         // The answer is held for 3000 ms, so the idle limit of 1000 ms ends the wait long before
         // the budget of 20000 ms. That makes it a read time-out and not the deadline.
         EXPECT_EQ(e.details["failure_kind"], "read_timeout");
         // A GET without a body leaves the send phase as soon as the request goes out, and no
         // status line has come yet.
         EXPECT_EQ(e.details["phase"], "headers");
         EXPECT_TRUE(e.details.isMember("windows_error"));
       }},
      {"dropped", orvik::object({{"drop", true}}), nullptr,
       [](const CloudHttpResponse&, const orvik::Error& e) {
         // No length was captured before the connection dropped, so this cannot count as an
         // incomplete download.
         EXPECT_EQ(e.code, "NETWORK_ERROR");
         EXPECT_EQ(e.details["failure_kind"], "network_error");
       }},
      {"content length invalid", orvik::object({{"status", 200}, {"headers", orvik::object({{"Content-Length", "+5"}})},
                                                {"content_length", Json::Value()}, {"body", "12345"}}),
       nullptr, [](const CloudHttpResponse&, const orvik::Error& e) {
         // The sign makes the value invalid although many number parsers would read "+5" as 5,
         // which is the true size of this body.
         EXPECT_EQ(e.code, "NETWORK_ERROR");
         EXPECT_STREQ(e.what(), "Cloud HTTPS Content-Length is invalid");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index in the path gives each case its own script and its own log entries.
    const std::string path = std::string("/case/") + std::to_string(&c - cases.data());
    script("GET", path, orvik::array({c.answer}));
    reset_log();
    CloudHttpRequest r = get(path);
    if (c.adjust) c.adjust(r);
    CloudHttpResponse response;
    const orvik::Error e = error_of([&] { response = orvik::cloud_https(r); });
    c.check(response, e);
    // One request: nothing followed, retried or answered.
    const Json::Value entries = log(path);
    // ASSERT, not EXPECT, because the lines below read the first entry.
    ASSERT_EQ(entries.size(), 1u);
    const Json::Value& h = entries[0]["headers"];
    EXPECT_EQ(h["User-Agent"], "orvik/1.1.1");
    EXPECT_EQ(h["Accept"], "application/json");
    EXPECT_EQ(h["Accept-Encoding"], "identity");
    EXPECT_FALSE(h.isMember("Cookie"));
    EXPECT_FALSE(h.isMember("Authorization"));
    // libcurl can add Expect by itself for requests with a body; the client suppresses it.
    EXPECT_FALSE(h.isMember("Expect"));
  }
  // The cookie of an earlier answer is never sent back.
  script("GET", "/again", orvik::array({orvik::object({{"status", 204}})}));
  orvik::cloud_https(get("/again"));
  EXPECT_FALSE(log("/again")[0]["headers"].isMember("Cookie"));
}

// Covers the merging of headers and the upload path of a method that is neither GET nor POST.
TEST_F(Transport, CallerHeadersReplaceTheDefaultsAndBodiesGoOutWhole) {
  script("PUT", "/upload", orvik::array({orvik::object({{"status", 201}})}));
  CloudHttpRequest r = get("/upload");
  r.method = "PUT";
  // The names are spelled unlike the defaults on purpose: a comparison that minded the case would
  // send both spellings. The tab shows that control characters other than NUL, CR and LF pass in
  // values.
  r.headers = {{"accept", "text/plain"}, {"ACCEPT-ENCODING", "gzip"}, {"X-Tab", "a\tb"}};
  // 3145735 bytes, far more than the 65536 that read_body() hands over in one call, so the body
  // takes at least 49 calls and ends in an uneven piece.
  r.body = std::string(3 * 1048576 + 7, 'b');
  EXPECT_EQ(orvik::cloud_https(r).status, 201);
  const Json::Value h = log("/upload")[0]["headers"];
  EXPECT_EQ(h["accept"], "text/plain");
  EXPECT_EQ(h["ACCEPT-ENCODING"], "gzip");
  EXPECT_FALSE(h.isMember("Accept"));
  // For a request sent through CURLOPT_POST libcurl would otherwise add a form content type.
  EXPECT_FALSE(h.isMember("Content-Type"));
  // The length comes from the body size given to libcurl, since callers may not set this header
  // themselves.
  EXPECT_EQ(h["Content-Length"], std::to_string(r.body.size()));
}

// The certificate is checked during the TLS handshake, before request_ready() runs. That is why
// the phase is still "send" even for a GET without a body, and why the status is 0.
TEST_F(Transport, ForeignExpiredAndMisnamedCertificatesFailInTheSendPhase) {
  for (const char* name : {"other_ca", "expired", "wrong_name"}) {
    SCOPED_TRACE(name);
    // Set again in each round, because the choice holds for one handshake only, as the last call
    // of this test shows.
    control("POST", "/test/certificate", orvik::object({{"name", name}}));
    const orvik::Error e = error_of([&] { orvik::cloud_https(get("/api/v1/echo")); });
    EXPECT_EQ(e.code, "NETWORK_ERROR");
    EXPECT_EQ(e.details["phase"], "send");
    EXPECT_EQ(e.details["http_status"].asInt(), 0);
  }
  // The next handshake has the right certificate again.
  EXPECT_EQ(orvik::cloud_https(get("/api/v1/echo")).status, 401);
}

// Checks the server's certificates with a second program, so that a failure in the other tests can
// be told from a badly made chain.
TEST_F(Transport, TheServerChainVerifiesWithOpenssl) {
  // Input from /dev/null ends the session right after the handshake, and error output is merged in
  // so that a failed expectation can print it.
  const std::string command = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                              " -servername localhost -verify_hostname localhost -verify_return_error -CAfile '" +
                              ca_file + "' </dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output has been read to its end before this, so the program cannot block on a full pipe
  // while it is waited for.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
}

// Each case spoils one property of a valid request, so the expected message shows which check
// caught it.
TEST_F(Transport, MalformedRequestsSendNothing) {
  struct Case {
    std::function<void(CloudHttpRequest&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[](CloudHttpRequest& r) { r.method = "get"; }, "Cloud HTTPS method is not supported"},
      {[&](CloudHttpRequest& r) { r.url = "http://localhost:" + std::to_string(port) + "/x"; }, "Cloud HTTPS URL is invalid"},
      {[&](CloudHttpRequest& r) { r.url = "HTTPS://localhost/x"; }, "Cloud HTTPS URL is invalid"},
      {[](CloudHttpRequest& r) { r.url = "https://a"; }, "Cloud HTTPS URL is invalid"},
      {[](CloudHttpRequest& r) { r.url = "https://" + std::string(16377, 'a'); }, "Cloud HTTPS URL is invalid"},
      {[](CloudHttpRequest& r) { r.url += "#frag"; }, "Cloud HTTPS URL is invalid"},
      {[](CloudHttpRequest& r) { r.url += " x"; }, "Cloud HTTPS URL is invalid"},
      {[&](CloudHttpRequest& r) { r.url = "https://user@localhost:" + std::to_string(port) + "/"; },
       "Cloud HTTPS URL must not contain credentials"},
      {[](CloudHttpRequest& r) { r.url = "https:///path/only"; }, "Cloud HTTPS URL must not contain credentials"},
      {[](CloudHttpRequest& r) { r.timeout_ms = 0; }, "Cloud HTTPS timeout must be 1..300000 milliseconds"},
      {[](CloudHttpRequest& r) { r.timeout_ms = 300001; }, "Cloud HTTPS timeout must be 1..300000 milliseconds"},
      {[](CloudHttpRequest& r) { r.idle_timeout_ms = -1; }, "Cloud HTTPS idle timeout exceeds its request budget"},
      {[](CloudHttpRequest& r) { r.idle_timeout_ms = r.timeout_ms + 1; }, "Cloud HTTPS idle timeout exceeds its request budget"},
      {[](CloudHttpRequest& r) { r.response_limit = 0; }, "Cloud HTTPS response limit is invalid"},
      {[](CloudHttpRequest& r) { r.response_limit = 67108865; }, "Cloud HTTPS response limit is invalid"},
      {[](CloudHttpRequest& r) { r.body.assign(8388609, 'x'); }, "Cloud HTTPS request body is too large"},
      {[](CloudHttpRequest& r) { r.headers["Bad Name"] = "x"; }, "Cloud HTTPS header is invalid"},
      {[](CloudHttpRequest& r) { r.headers["X"] = "a\rb"; }, "Cloud HTTPS header is invalid"},
      {[](CloudHttpRequest& r) { r.headers = {{"X-A", "1"}, {"x-a", "2"}}; }, "Cloud HTTPS header is reserved or duplicated"},
      {[](CloudHttpRequest& r) { r.headers["HOST"] = "x"; }, "Cloud HTTPS header is reserved or duplicated"},
      {[](CloudHttpRequest& r) { r.headers["Cookie"] = "x"; }, "Cloud HTTPS header is reserved or duplicated"},
      {[](CloudHttpRequest& r) {
         // 4 headers of 16384 + name + 4 bytes exceed 64 KiB of header text.
         for (char c = 'a'; c < 'e'; ++c) r.headers[std::string("X-") + c] = std::string(16384, 'v');
       },
       "Cloud HTTPS headers are too large"},
  };
  // Clears the log so that the count of 0 at the end speaks for all the cases together.
  reset_log();
  for (const auto& c : cases) {
    CloudHttpRequest r = get("/nothing");
    c.change(r);
    const orvik::Error e = error_of([&] { orvik::cloud_https(r); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << c.message;
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(log().size(), 0u);
}

// Calls the two helper functions directly, without an exchange.
TEST_F(Transport, ResponseChecks) {
  struct Range {
    const char* value;
    uint64_t first, last, total;
    bool matches;
  };
  // Besides malformed texts there are two kinds of refusal to keep apart: a well-formed range that
  // names other bytes, such as 0-9 for 0-99, and expected numbers that make no sense, such as a
  // last byte of 100 in a total of 100 or a range from 5 to 4, even where the text repeats them.
  const Range ranges[] = {{"bytes 0-99/100", 0, 99, 100, true},   {"bytes 000-0099/00100", 0, 99, 100, true},
                          {"bytes 0-99/*", 0, 99, 100, false},    {"bytes=0-99/100", 0, 99, 100, false},
                          {"bytes 0-99", 0, 99, 100, false},      {"bytes -99/100", 0, 99, 100, false},
                          {"bytes 0-99/100", 0, 100, 100, false}, {"bytes 5-4/100", 5, 4, 100, false},
                          {"bytes 0-9/100", 0, 99, 100, false},   {"bytes 0-99/100/1", 0, 99, 100, false}};
  for (const auto& r : ranges) {
    EXPECT_EQ(orvik::cloud_content_range_matches(r.value, r.first, r.last, r.total), r.matches) << r.value;
  }
  CloudHttpResponse response;
  EXPECT_FALSE(orvik::cloud_http_incomplete(response));
  response.headers["content-length"] = "abc";
  // A length that is not a number gives no ground to call the body short.
  EXPECT_FALSE(orvik::cloud_http_incomplete(response));
  response.headers["content-length"] = "3";
  EXPECT_TRUE(orvik::cloud_http_incomplete(response));
  response.body = "abc";
  EXPECT_FALSE(orvik::cloud_http_incomplete(response));
  response.headers["content-length"] = "99999999999999999999999";
  // 23 digits do not fit into 64 bits, so the length counts as unreadable and not as very large.
  EXPECT_FALSE(orvik::cloud_http_incomplete(response));
}

// Settings that exist but are wrong and settings that are absent give different codes, and neither
// case may reach the server.
TEST_F(Transport, EndpointSettingsAreCheckedBeforeAnyTraffic) {
  reset_log();
  const std::string ok = origin;
  // In order: an API address without TLS, an unknown member, a CA file that does not exist, an
  // unexpected path version and a missing account address.
  const std::vector<Json::Value> bad = {
      orvik::object({{"api_base_url", "http://localhost/api/v1"}, {"account_base_url", ok + "/client/v1"}}),
      orvik::object({{"api_base_url", ok + "/api/v1"}, {"account_base_url", ok + "/client/v1"}, {"extra", 1}}),
      orvik::object({{"api_base_url", ok + "/api/v1"}, {"account_base_url", ok + "/client/v1"},
                     {"ca_file", (base / "missing.pem").string()}}),
      orvik::object({{"api_base_url", ok + "/api/v2"}, {"account_base_url", ok + "/client/v1"}}),
      orvik::object({{"api_base_url", ok + "/api/v1"}})};
  for (const auto& settings : bad) {
    write_settings(settings);
    const orvik::Error e = error_of([] { orvik::cloud_login_command(orvik::object({{"no_wait", true}}), "r1"); });
    EXPECT_EQ(e.code, "INVALID_ARGUMENT") << orvik::encode(settings);
    EXPECT_STREQ(e.what(), "Cloud endpoint settings are invalid");
  }
  // From here on the file is absent, no longer malformed.
  std::filesystem::remove(settings_file());
  const orvik::Error e = error_of([] { orvik::cloud_login_command(orvik::object({{"no_wait", true}}), "r1"); });
  EXPECT_EQ(e.code, "CAPABILITY_UNAVAILABLE");
  EXPECT_STREQ(e.what(), "The cloud service endpoint is not configured");
  // The details say which file to write and what goes in it.
  EXPECT_EQ(e.details["settings_file"], settings_file().string());
  // jsoncpp returns member names in sorted order, so the expected list has to be alphabetical.
  EXPECT_EQ(e.details["members"].getMemberNames(),
            (std::vector<std::string>{"account_base_url", "api_base_url", "ca_file"}));
  // The refused sign-in must not leave a pending authorization behind.
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
  // The same answer through the executable.
  const orvik_cloud_test::ProgramRun run = orvik({"login", "--no-wait"});
  EXPECT_EQ(run.envelope["error"]["code"], "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(run.envelope["error"]["details"]["settings_file"], settings_file().string());
  // The sign-in's help says where that file goes and what it holds.
  const orvik_cloud_test::ProgramRun help = orvik({"help", "login"});
  for (const char* said : {"`$XDG_CONFIG_HOME/orvik/cloud.json`", "`api_base_url`", "`account_base_url`", "`ca_file`",
                           "`settings_file`"}) {
    EXPECT_NE(help.out.find(said), std::string::npos) << said << "\n" << help.out;
  }
  write_settings(orvik::object({{"api_base_url", ok + "/api/v1"}, {"account_base_url", ok + "/client/v1"},
                                {"ca_file", ca_file}}));
  // The service id is the host alone, although the configured addresses carry a port.
  EXPECT_EQ(orvik::cloud_settings().service_id, "localhost");
  // The log was cleared at the very start, so this covers the refused settings, the runs of the
  // executable and the valid settings.
  EXPECT_EQ(log().size(), 0u);
}

// The server counts the TLS connections it accepted; a GET of the count
// opens one more unless it rides on a kept connection.
TEST_F(Transport, AReuseScopeKeepsOneConnectionPerThreadAndNoneOutsideIt) {
  control("POST", "/test/connections/keep");
  // The request that asks for the count uses a connection itself, so a new connection shows up in
  // its own answer.
  auto count = [&] {
    const CloudHttpResponse r = orvik::cloud_https(get("/test/connections"));
    EXPECT_EQ(r.status, 200);
    return orvik::decode(r.body)["connections"].asInt();
  };
  const int first = count();
  EXPECT_EQ(count(), first + 1);  // no scope: a connection of its own each time
  {
    const orvik::CloudConnectionReuse reuse;
    const int kept = count();
    // Beginning a scope opens nothing; its first exchange does, which adds one to the first + 1
    // seen before.
    EXPECT_EQ(kept, first + 2);
    {
      const orvik::CloudConnectionReuse nested;
      EXPECT_EQ(count(), kept);
    }
    EXPECT_EQ(count(), kept);  // the inner scope's end keeps the outer one's connection
    // Another thread has its own connection.
    int other = 0;
    // The kept handle is thread-local, so this thread needs a scope of its own and opens one
    // connection for both of its calls. The join makes it certain that other is written before it
    // is read below.
    std::thread([&] {
      const orvik::CloudConnectionReuse mine;
      other = count();
      EXPECT_EQ(count(), other);
    }).join();
    EXPECT_EQ(other, kept + 1);
    // An answer that closes its connection: the next exchange opens a new one.
    script("GET", "/test/connections", orvik::array({orvik::object({{"status", 200}, {"body", "{}"}})}));
    EXPECT_EQ(orvik::cloud_https(get("/test/connections")).body, "{}");
    const int reopened = count();
    // The other thread's connection was kept + 1. The scripted answer still rode on this thread's
    // old connection and closed it, so the count that follows opens kept + 2.
    EXPECT_EQ(reopened, kept + 2);
    // A failed exchange leaves no connection behind either.
    script("GET", "/test/connections", orvik::array({orvik::object({{"status", 200}, {"body", std::string(10, 'x')},
                                                                    {"short_by", 5}})}));
    EXPECT_EQ(error_of([&] { orvik::cloud_https(get("/test/connections")); }).code, "DOWNLOAD_INCOMPLETE");
    // The short answer marks the exchange as not completed, which drops the kept handle; the next
    // count needs a new connection, and the one after it shares that.
    EXPECT_EQ(count(), reopened + 1);
    EXPECT_EQ(count(), reopened + 1);
  }
  const int after = count();
  // Only the step between two calls is compared: both are outside a scope, so each opens its own
  // connection.
  EXPECT_EQ(count(), after + 1);  // the scope's end closed the kept connection
}

// The test server's log names the connection that carried each request (its
// own control requests are not logged) and when it came, so tests and
// benches can tell kept connections from new ones.
TEST_F(Transport, TheRequestLogNamesEachRequestsConnectionAndTime) {
  control("POST", "/test/connections/keep");
  reset_log();
  {
    const orvik::CloudConnectionReuse reuse;
    // Nothing is scripted for this path, so the server answers 404. That is still a completed
    // exchange, and the connection stays open for the second round.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(orvik::cloud_https(get("/probe")).status, 404);
  }
  for (int i = 0; i < 2; ++i) EXPECT_EQ(orvik::cloud_https(get("/probe")).status, 404);
  const Json::Value entries = log("/probe");
  ASSERT_EQ(entries.size(), 4u) << orvik::encode(entries);
  EXPECT_GT(entries[0]["connection"].asInt(), 0);
  EXPECT_EQ(entries[1]["connection"], entries[0]["connection"]);
  // The comparison asks only that connection numbers grow, not that they follow each other without
  // a gap.
  EXPECT_GT(entries[2]["connection"].asInt(), entries[1]["connection"].asInt());
  EXPECT_GT(entries[3]["connection"].asInt(), entries[2]["connection"].asInt());
  for (Json::ArrayIndex i = 1; i < entries.size(); ++i) {
    // Equal times are allowed, since two requests may arrive within one tick of the server's
    // clock.
    EXPECT_GE(entries[i]["at_ms"].asDouble(), entries[i - 1]["at_ms"].asDouble());
  }
}

}  // namespace

namespace {

// The server started as a user might start it, from some directory and
// without naming a folder: its CA and keys go to a private temporary folder
// of its own, never into the working directory, and leave with it; a
// folder it is given gets a client cloud.json beside the CA.
TEST(TestServer, WithoutAFolderItKeepsItsKeysOutOfTheWorkingDirectory) {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/orvik-server-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path cwd = pattern;
  Json::Value hello;
  const pid_t pid = orvik_cloud_test::spawn_cloud_server({}, cwd, hello);
  const std::filesystem::path folder = std::filesystem::path(hello["ca_file"].asString()).parent_path();
  // Checked while the server is running, after it has reported its CA file, so the keys exist by
  // now and must lie elsewhere.
  EXPECT_TRUE(std::filesystem::is_empty(cwd));
  EXPECT_NE(folder, cwd);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask leaves only the permission bits: the owner may do everything, group and others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  const Json::Value settings = orvik::decode(orvik_cloud_test::slurp(folder / "cloud.json"));
  EXPECT_EQ(settings["api_base_url"], "https://localhost:" + std::to_string(hello["port"].asInt()) + "/api/v1");
  EXPECT_EQ(settings["account_base_url"], "https://localhost:" + std::to_string(hello["port"].asInt()) + "/client/v1");
  EXPECT_EQ(settings["ca_file"], hello["ca_file"]);
  // Ended as a user ends it, it takes its folder along.
  ::kill(pid, SIGTERM);
  // The exit has to be waited for before the folder is looked up, because the signal only asks the
  // server to end and the removal happens on its way out.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_FALSE(std::filesystem::exists(folder));
  std::filesystem::remove_all(cwd);
}

}  // namespace
