// Sign-in, refresh and sign-out as users drive them: the built executable
// from a pipe and under a pseudo-terminal, against the loopback server.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/storage.h"

namespace {

using orvik::object;
using orvik_cloud_test::error_of;
using orvik_cloud_test::ProgramRun;

// Adds to the cloud test base what the sign-in tests share: views of what the server recorded, a
// scripted creation answer, a search for leaked secrets and a reader of file modes.
class SignIn : public orvik_cloud_test::CloudTest {
 protected:
  // The server's record of the one authorization so far.
  Json::Value authorization() {
    // With several authorizations the last entry is returned. An empty list gives a null value,
    // because indexing at size minus one would wrap around.
    const Json::Value all = control("GET", "/test/authorizations");
    return all.empty() ? Json::Value() : all[all.size() - 1];
  }
  // Gathers the bodies of the logged account requests whose path ends in `suffix`, in log order.
  // Matching the end lets a test count calls such as /poll without knowing the transaction id in
  // the middle of the path.
  Json::Value bodies(const std::string& suffix) {
    Json::Value out(Json::arrayValue);
    for (const auto& entry : log("/client/v1/")) {
      const std::string path = entry["path"].asString();
      // The size is compared first because the subtraction is unsigned and would wrap for a path
      // shorter than the suffix.
      if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.append(entry["body"]);
      }
    }
    return out;
  }
  // Secrets of the pending authorization that must never show anywhere.
  std::vector<std::string> pending_secrets() {
    // The secrets are read from the saved record, so a test has to call this while its sign-in is
    // still pending and keep the result for checks made after the sign-in ends.
    const Json::Value p = orvik::cloud_pending_read(false);
    std::vector<std::string> out;
    for (const char* name : {"claim_proof", "device_code"}) {
      const std::string value = p["transaction"][name].asString();
      // An empty value is left out because std::string::find reports an empty string at position 0
      // of any text, which would look like a leak.
      if (!value.empty()) out.push_back(value);
    }
    return out;
  }
  void expect_no_secret(const std::string& text, const std::vector<std::string>& secrets) {
    // On failure this prints positions and a fixed text, so the secret itself does not land in the
    // test log.
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << "secret leaked";
  }
  // The next creation answer: a well-formed one with this expiry and link.
  void script_created(const std::string& expires_at, const std::string& link) {
    // The device code, the transaction id and the user code fit the shapes declared in patterns.h,
    // so the expiry and the link passed by the test are what decides the outcome.
    const Json::Value created = object({{"deviceCode", std::string(43, 'd')},
                                        {"expiresAt", expires_at},
                                        {"intervalSeconds", 1},
                                        {"nextPollAt", "2000-01-01T00:00:00Z"},
                                        {"status", "pending"},
                                        {"transactionId", "0123abcd-0000-0000-0000-000000000000"},
                                        {"userCode", "ABCD-EFGH"},
                                        {"verificationUri", "https://localhost/device"},
                                        {"verificationUriComplete", link}});
    script("POST", "/client/v1/device-authorizations",
           orvik::array({object({{"status", 200},
                                 {"headers", object({{"Content-Type", "application/json"}})},
                                 {"body", created}})}));
  }
  static mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type but keeps the set-id and sticky bits along with the
    // permissions, so a comparison with 0700 fails for 0755 and for 01700 alike.
    return st.st_mode & 07777;
  }
};

TEST_F(SignIn, FromAPipeTheCommandGivesThePendingViewWithoutWaiting) {
  const ProgramRun run = orvik({"login", "--no-wait", "--request-id", "pipe-1"});
  ASSERT_TRUE(run.envelope["ok"].asBool()) << run.out;
  EXPECT_EQ(run.envelope["operation_state"], "pending");
  const Json::Value& d = run.envelope["data"];
  EXPECT_EQ(d["status"], "pending");
  EXPECT_TRUE(std::regex_match(d["user_code"].asString(),
                               std::regex("[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}-[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{4}")));
  // rfind with start position 0 can match only at the very beginning, which makes this a prefix
  // test.
  EXPECT_EQ(d["authorization_url"].asString().rfind(origin + "/device?user_code=", 0), 0u);
  // The view gives the wait in milliseconds; the next check makes sure that the interval in
  // seconds is not shown beside it.
  EXPECT_EQ(d["poll_after_ms"].asInt(), 1000);
  EXPECT_FALSE(d.isMember("interval_seconds"));
  EXPECT_FALSE(d["browser_opened"].asBool());
  EXPECT_EQ(d["next_command"], "orvik login --resume pipe-1 --wait");
  EXPECT_EQ(d["credential_protection"], "windows-dpapi-current-user");
  // From here on the test looks at what was sent to the server and at the files left behind, not
  // at the printed envelope.
  const Json::Value create = bodies("/device-authorizations")[0];
  EXPECT_EQ(create["deviceName"], "orvik Linux desktop");
  EXPECT_EQ(create["operatingSystem"], "linux");
  EXPECT_EQ(mode_of(cloud_folder()), 0700u);
  EXPECT_EQ(mode_of(cloud_folder() / "pending-authorizations.json"), 0600u);
  // The record is still on disk at this point, so its secrets can be compared with the printed
  // text.
  expect_no_secret(run.out, pending_secrets());
  // Without --no-wait, from a pipe, a second sign-in shows the same one.
  const ProgramRun again = orvik({"login", "--wait"});
  EXPECT_EQ(again.envelope["data"]["next_command"], "orvik login --resume pipe-1 --wait");
  // Still one creation after two commands: the second one answered from the saved record.
  EXPECT_EQ(bodies("/device-authorizations").size(), 1u);
}

TEST_F(SignIn, InATerminalTheLinkOpensAndTheApprovalSignsIn) {
  const std::filesystem::path browser = base / "browser.sh";
  // This script plays the browser: it fetches the link given as its first argument, so the
  // server's log shows that the link was opened and which code it carried. The CA file lets curl
  // accept the test server's certificate.
  orvik_cloud_test::spit(browser, "#!/bin/sh\nexec curl -sS -o /dev/null --cacert '" + ca_file + "' \"$1\"\n");
  ::chmod(browser.c_str(), 0755);
  ProgramRun run;
  // The command blocks until the approval that this thread posts, so it needs a thread of its own.
  // `run` is written there and may be read only after join().
  std::thread command([&] { run = orvik({"login", "--request-id", "pty-1", "--timeout", "60000"}, true,
                                        {"BROWSER=" + browser.string()}); });
  // The browser fetched the link: approve the code it carried.
  std::string code;
  // Up to 600 rounds with a pause of 50 ms wait about 30 s for the link, well inside the command's
  // budget of 60 s.
  for (int i = 0; i < 600 && code.empty(); ++i) {
    // Cutting off the prefix turns "/device?user_code=ABCD-EFGH" into "ABCD-EFGH".
    for (const auto& entry : log("/device")) code = entry["path"].asString().substr(std::string("/device?user_code=").size());
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(code.empty());
  control("POST", "/test/approve", object({{"user_code", code}}));
  command.join();
  ASSERT_TRUE(run.envelope["ok"].asBool()) << run.out;
  EXPECT_EQ(run.envelope["data"]["status"], "signed_in");
  EXPECT_EQ(run.envelope["operation_state"], "completed");
  EXPECT_EQ(run.envelope["data"]["account"]["appId"], "app_orvik");
  // The pending record must be gone once the sign-in is complete; only the credentials and the
  // lock files stay.
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
  EXPECT_EQ(mode_of(cloud_folder()), 0700u);
  // The lock files outlive the command, so they must be as private as the credentials themselves.
  for (const char* name : {"credentials.json", "credentials.lock", "pending-authorizations.lock",
                           "authorization-operation.lock"}) {
    EXPECT_EQ(mode_of(cloud_folder() / name), 0600u) << name;
  }
  // No token anywhere in the user's folders.
  const Json::Value credentials = orvik::cloud_credentials_read(true);
  for (const char* name : {"accessToken", "refreshToken"}) {
    const std::string token = credentials["session"][name].asString();
    // -F takes the token as plain text, and `--` keeps a token that begins with a dash from being
    // read as an option. grep exits with 0 only when it finds a match, so any other result passes.
    const std::string grep = "grep -rqF -- '" + token + "' '" + base.string() + "'";
    EXPECT_NE(std::system(grep.c_str()), 0) << name;
    EXPECT_EQ(run.out.find(token), std::string::npos);
  }
  // Another user cannot open the files.
  if (::geteuid() == 0) {
    // runuser needs root, so the check is made only then; cat has to fail for the user nobody.
    const std::string as_nobody = "runuser -u nobody -- cat '" + (cloud_folder() / "credentials.json").string() +
                                  "' >/dev/null 2>&1";
    EXPECT_NE(std::system(as_nobody.c_str()), 0);
  }
  // Sealed under another key, they no longer open.
  std::filesystem::remove(base / "config" / "orvik" / "sealed.key");
  // With the key file gone, the record must be refused as an access error and not be taken for a
  // missing sign-in.
  const orvik::Error e = error_of([] { orvik::cloud_credentials_read(true); });
  EXPECT_EQ(e.code, "ACCESS_DENIED");
  EXPECT_STREQ(e.what(), "Cloud credentials do not belong to this user");
}

// In a terminal without a browser the link and the code reach standard
// error before the wait; the user opens the link and presses the page's
// Approve button while the command still waits.
TEST_F(SignIn, InATerminalWithoutABrowserTheCodeShowsWhileItWaitsAndThePageApprovesIt) {
  // No delay between polls, so the command notices the approval soon after the button is pressed.
  settings(object({{"next_poll_ms", 0}}));
  const std::filesystem::path err = base / "login.err", out = base / "login.out";
  // Set by the command's thread and read here, so the wait below also ends when the command exits
  // without showing a link.
  std::atomic<bool> ended{false};
  std::thread command([&] {
    // script(1) gives the command a terminal. Standard error is redirected inside the quoted
    // command and so lands in its own file, while the terminal's output goes to `out`.
    const std::string line = "/usr/bin/script -qec \"exec '" + std::string(std::getenv("ORVIK_EXE")) +
                             "' login --no-browser --request-id tty-2 --timeout 20000 2>'" + err.string() +
                             "'\" /dev/null >'" + out.string() + "' </dev/null";
    std::system(line.c_str());
    ended = true;
  });
  const std::regex shown("To sign in to orvik Cloud, open (https://\\S+) and approve the code (\\S+)\n");
  std::smatch said;
  std::string text;
  // The file is read into `text` and not into a temporary because `said` keeps iterators into the
  // searched string. `text` must stay unchanged as long as `said` is in use.
  while (!ended && !std::regex_search(text = orvik_cloud_test::slurp(err), said, shown)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Taken before the approval is sent: true means that the link appeared while the command was
  // still waiting.
  const bool before_the_end = !ended;
  // The loop also stops when the command ends, so the search is repeated to tell the two cases
  // apart.
  if (!std::regex_search(text, said, shown)) {
    // FAIL returns from the test, and destroying a thread that is still joinable would call
    // std::terminate, so the command is joined first.
    command.join();
    FAIL() << "no link and code on standard error: " << text;
  }
  EXPECT_TRUE(before_the_end);
  const std::string link = said[1], code = said[2];
  // The printed code has to be the one the server holds, and the link has to carry that same code.
  EXPECT_EQ(code, authorization()["user_code"].asString());
  EXPECT_EQ(link, origin + "/device?user_code=" + code);

  // The page the link opens holds the code and a button that approves it.
  orvik::CloudHttpRequest page;
  page.method = "GET";
  page.url = link;
  page.response_limit = 65536;
  page.timeout_ms = 30000;
  const orvik::CloudHttpResponse shown_page = orvik::cloud_https(page);
  EXPECT_EQ(shown_page.status, 200);
  EXPECT_NE(shown_page.body.find("<form method=\"post\" action=\"/device\">"), std::string::npos) << shown_page.body;
  EXPECT_NE(shown_page.body.find("name=\"user_code\" value=\"" + code + "\""), std::string::npos) << shown_page.body;
  EXPECT_NE(shown_page.body.find("value=\"approve\">Approve</button>"), std::string::npos) << shown_page.body;
  // What the browser sends when the button is pressed.
  orvik::CloudHttpRequest press = page;
  press.method = "POST";
  press.url = origin + "/device";
  press.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The code consists of capital letters, digits and a dash, so it needs no escaping in a form
  // body.
  press.body = "user_code=" + code + "&user=tester&decision=approve";
  const orvik::CloudHttpResponse pressed = orvik::cloud_https(press);
  EXPECT_EQ(pressed.status, 200);
  EXPECT_NE(pressed.body.find("Approved"), std::string::npos) << pressed.body;
  command.join();
  const std::string printed = orvik_cloud_test::slurp(out);
  // The terminal's output may hold other text ahead of the envelope, so decoding starts where the
  // JSON object begins.
  const Json::Value envelope = orvik::decode(printed.substr(printed.find("{\"data\"")));
  EXPECT_EQ(envelope["data"]["status"], "signed_in") << printed;
  // A code nobody asked for is refused by the page.
  press.body = "user_code=ZZZZ-ZZZZ&user=tester&decision=approve";
  EXPECT_EQ(orvik::cloud_https(press).status, 404);
  // Standard error says it once; the envelope stays the one result.
  EXPECT_EQ(orvik_cloud_test::slurp(err), said[0].str());
}

// One approving user, one account: signing in again as the same user is
// the same account, another user is another account.
TEST_F(SignIn, EveryApprovalByOneUserSignsInItsOneAccount) {
  // One full round for a user: start, approve, resume, compare with the account command and sign
  // out. It returns the account, so that rounds can be compared with each other.
  const auto as = [&](const std::string& user, const std::string& request_id) {
    settings(object({{"next_poll_ms", 0}}));
    const Json::Value pending = orvik::cloud_login_command(object({{"no_wait", true}}), request_id + "a");
    control("POST", "/test/approve", object({{"user_code", pending["data"]["user_code"]}, {"user", user}}));
    // `resume` names the id of the command that started the sign-in, while the resuming command
    // carries an id of its own.
    const Json::Value done = orvik::cloud_login_command(object({{"wait", true}, {"resume", request_id + "a"}}),
                                                        request_id + "b");
    EXPECT_EQ(done["data"]["status"], "signed_in") << orvik::encode(done);
    const ProgramRun me = orvik({"cloud", "account"});
    // The account command calls the value user_id and the sign-in result calls it globalUserId;
    // both must be the same.
    EXPECT_EQ(me.envelope["data"]["account"]["user_id"], done["data"]["account"]["globalUserId"]) << me.out;
    // Signing out here makes the next round begin without a session, so its account can come only
    // from its own approval.
    orvik::cloud_logout_command(request_id + "c", 30000);
    return done["data"]["account"];
  };
  const Json::Value first = as("ana", "s1");
  EXPECT_EQ(as("ana", "s2"), first);
  const Json::Value other = as("ben", "s3");
  EXPECT_NE(other["globalUserId"], first["globalUserId"]);
  // Ana once more, now after Ben, shows that the account follows the approving user and not the
  // order of the sign-ins.
  EXPECT_EQ(as("ana", "s4"), first);
}

TEST_F(SignIn, AnInvalidCreationAnswerNeverReachesTheBrowser) {
  const std::filesystem::path browser = base / "browser.sh";
  // The script creates this file when it is started, so its absence proves that no browser was
  // launched.
  const std::filesystem::path marker = base / "opened";
  orvik_cloud_test::spit(browser, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ::chmod(browser.c_str(), 0755);
  // The expiry lies far in the future and the other fields are well formed; the plain http link is
  // the one thing wrong.
  script_created("2999-01-01T00:00:00Z", "http://localhost/device");
  // It runs in a terminal, where --no-wait would otherwise open the browser; from a pipe the
  // missing marker would prove nothing.
  const ProgramRun run = orvik({"login", "--no-wait"}, true, {"BROWSER=" + browser.string()});
  EXPECT_EQ(run.envelope["error"]["code"], "AUTH_PROTOCOL_ERROR") << run.out;
  EXPECT_EQ(run.envelope["error"]["message"], "Device authorization URL is invalid");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(SignIn, LostAnswersAreRecoveredWithTheSameTransaction) {
  // The creation took effect but its answer was lost.
  script("POST", "/client/v1/device-authorizations", orvik::array({object({{"lose_answer", true}})}));
  ProgramRun run = orvik({"login", "--no-wait", "--request-id", "lost-1"});
  // Not an ordinary failure: the service may hold the authorization although the client never saw
  // the answer, so the error carries the command that resumes it.
  EXPECT_EQ(run.envelope["error"]["code"], "OUTCOME_UNKNOWN") << run.out;
  EXPECT_EQ(run.envelope["operation_state"], "unknown");
  EXPECT_EQ(run.envelope["error"]["details"]["next_command"], "orvik login --resume lost-1 --wait");
  // The output of each command is added here, so that one search at the end covers them all.
  std::string outputs = run.out;
  run = orvik({"login"});
  EXPECT_EQ(run.envelope["data"]["status"], "creating");
  // The link was in the lost answer, so the view cannot show one yet.
  EXPECT_FALSE(run.envelope["data"].isMember("authorization_url"));
  outputs += run.out;
  // Resumed: the same transaction is sent again, refused as a repeat, and
  // recovered with the proof.
  run = orvik({"login", "--resume", "lost-1", "--no-wait"});
  ASSERT_EQ(run.envelope["data"]["status"], "pending") << run.out;
  outputs += run.out;
  const Json::Value creates = bodies("/device-authorizations");
  ASSERT_EQ(creates.size(), 2u);
  // Equal ids and challenges show that the saved transaction was sent again; a fresh one would
  // have made a second authorization.
  EXPECT_EQ(creates[0]["clientTransactionId"], creates[1]["clientTransactionId"]);
  EXPECT_EQ(creates[0]["claimChallenge"], creates[1]["claimChallenge"]);
  ASSERT_EQ(bodies("/recover").size(), 1u);
  EXPECT_TRUE(authorization()["recovered"].asBool());

  // The acknowledgement of the delivery is lost.
  settings(object({{"next_poll_ms", 0}}));
  // The path contains the transaction id, so the answer can be scripted only after the
  // authorization exists.
  const std::string ack = "/client/v1/device-authorizations/" + authorization()["id"].asString() + "/acknowledge";
  script("POST", ack, orvik::array({object({{"lose_answer", true}})}));
  control("POST", "/test/approve", object({{"transaction_id", authorization()["id"]}}));
  run = orvik({"login", "--resume", "lost-1", "--wait"});
  // The approval has arrived but its acknowledgement is unanswered, so the command reports neither
  // success nor failure and keeps the record.
  ASSERT_EQ(run.envelope["data"]["status"], "confirmation_pending") << run.out;
  EXPECT_EQ(run.envelope["operation_state"], "pending");
  outputs += run.out;
  // Both values must be taken now: the next command has to leave the poll count as it is, and it
  // removes the record that holds the secrets.
  const size_t polls = bodies("/poll").size();
  const std::vector<std::string> secrets = pending_secrets();
  // Its next command acknowledges the same delivery without polling.
  run = orvik({"login", "--resume", "lost-1", "--wait"});
  EXPECT_EQ(run.envelope["data"]["status"], "signed_in") << run.out;
  outputs += run.out;
  const Json::Value acks = bodies("/acknowledge");
  ASSERT_EQ(acks.size(), 2u);
  // Repeating the delivery id lets the service see one delivery acknowledged twice, not two
  // deliveries.
  EXPECT_EQ(acks[0]["deliveryId"], acks[1]["deliveryId"]);
  EXPECT_EQ(bodies("/poll").size(), polls);
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
  expect_no_secret(outputs, secrets);
}

TEST_F(SignIn, RefusalsAtTheServiceEndTheSignIn) {
  // One row for each way the service can end a sign-in: the control call that causes it, then the
  // error code and message the user gets.
  struct Case {
    const char* control;
    const char* code;
    const char* message;
  };
  const Case cases[] = {{"/test/deny", "AUTH_DENIED", "Cloud sign-in was denied"},
                        {"/test/cancel", "AUTH_CANCELED", "Cloud sign-in was canceled"},
                        {"/test/expire", "AUTH_EXPIRED", "Cloud sign-in was expired"}};
  settings(object({{"next_poll_ms", 0}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The rows share one request id. That works because every refusal removes the pending record,
    // which the last check of each pass confirms; a record left over would be shown in place of a
    // new sign-in.
    const ProgramRun start = orvik({"login", "--no-wait", "--request-id", "refused"});
    ASSERT_TRUE(start.envelope["ok"].asBool()) << start.out;
    control("POST", c.control, object({{"user_code", start.envelope["data"]["user_code"]}}));
    const ProgramRun run = orvik({"login", "--resume", "refused", "--wait"});
    EXPECT_EQ(run.envelope["error"]["code"], c.code) << run.out;
    EXPECT_EQ(run.envelope["error"]["message"], c.message);
    EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
  }
  // A cancellation reaches the service.
  const ProgramRun start = orvik({"login", "--no-wait", "--request-id", "cancel-me"});
  const ProgramRun run = orvik({"login", "--cancel", "cancel-me"});
  EXPECT_EQ(run.envelope["data"]["status"], "canceled") << run.out;
  EXPECT_EQ(authorization()["status"], "canceled");
  EXPECT_EQ(bodies("/cancel").size(), 1u);
  // The first cancellation removed the record, so a second one finds nothing to cancel.
  EXPECT_EQ(orvik({"login", "--cancel", "cancel-me"}).envelope["error"]["code"], "NOT_FOUND");
}

TEST_F(SignIn, TerminalOptionsDecideBrowserAndWaiting) {
  const std::filesystem::path browser = base / "browser.sh";
  const std::filesystem::path marker = base / "opened";
  orvik_cloud_test::spit(browser, "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  ::chmod(browser.c_str(), 0755);
  const std::vector<std::string> env = {"BROWSER=" + browser.string()};
  // One poll about a second in, the next one due after the budget: the poll
  // gets most of a second, never the last few milliseconds of the budget.
  settings(object({{"next_poll_ms", 1000}}));
  // --no-browser waits without a browser until the budget ends; the pending
  // view then carries the newest poll time and the file stays.
  ProgramRun run = orvik({"login", "--no-browser", "--timeout", "1600", "--request-id", "tty-1"}, true, env);
  EXPECT_EQ(run.envelope["operation_state"], "pending") << run.out;
  EXPECT_FALSE(run.envelope["data"]["browser_opened"].asBool());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_GE(bodies("/poll").size(), 1u);
  // The printed poll time must equal the saved one, or a resumed command would go by another time
  // than the user was told.
  EXPECT_EQ(run.envelope["data"]["next_poll_at"], orvik::cloud_pending_read(true)["transaction"]["next_poll_at"]);
  // --no-wait opens the browser and returns at once.
  orvik::cloud_pending_remove();
  // The pending record was removed just before, because a login that finds one shows it and
  // creates no new authorization.
  run = orvik({"login", "--no-wait"}, true, env);
  EXPECT_TRUE(run.envelope["data"]["browser_opened"].asBool()) << run.out;
  // The marker was absent after the first command, so this one must have started the browser.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(SignIn, CreationFailuresKeepTheRecord) {
  script("POST", "/client/v1/device-authorizations", orvik::array({object({{"status", 409}})}));
  ProgramRun run = orvik({"login", "--no-wait", "--request-id", "c-1"});
  EXPECT_EQ(run.envelope["error"]["code"], "AUTH_CONFLICT") << run.out;
  // Recovery belongs to a creation that is sent again after a lost answer; a conflict on the first
  // attempt must not start it.
  EXPECT_EQ(bodies("/recover").size(), 0u);
  orvik::cloud_pending_remove();
  // The server holds its answer for 4000 ms against a budget of 1000 ms, so the client gives up
  // first.
  script("POST", "/client/v1/device-authorizations", orvik::array({object({{"hold_ms", 4000}})}));
  run = orvik({"login", "--no-wait", "--timeout", "1000", "--request-id", "c-2"});
  EXPECT_EQ(run.envelope["error"]["code"], "NETWORK_TIMEOUT") << run.out;
  // The record stays in the state before any answer, so the same transaction can still be resumed.
  EXPECT_EQ(orvik::cloud_pending_read(true)["transaction"]["status"], "creating");
}

// On a server of its own: a creation that timed out above may reach its
// server after the client gave up and take the answer scripted next.
TEST_F(SignIn, AnAuthorizationThatHasAlreadyExpiredEndsBeforeAnyPoll) {
  // The link is valid here and the expiry is long past, so the answer is accepted and the date
  // alone ends the sign-in.
  script_created("2000-01-01T00:00:00Z", "https://localhost/device?c=1");
  const ProgramRun run = orvik({"login", "--wait", "--request-id", "c-3"});
  EXPECT_EQ(run.envelope["error"]["code"], "AUTH_EXPIRED") << run.out;
  // When the service reports the expiry the text is "Cloud sign-in was expired"; this wording
  // shows that the client found it by itself.
  EXPECT_EQ(run.envelope["error"]["message"], "Cloud sign-in expired");
  EXPECT_EQ(bodies("/poll").size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
}

TEST_F(SignIn, CommandLineChecks) {
  struct Case {
    std::vector<std::string> line;
    const char* message;
  };
  // Each row is a command line and the message it must give. With both --root and --name present,
  // --name is the one reported. "a.b" fails for its dot, since a request id holds only letters,
  // digits, "_" and "-".
  const Case cases[] = {
      {{"login", "extra"}, "Use login with options only"},
      {{"login", "--root", "/tmp/x"}, "Login does not accept --root"},
      {{"login", "--root", "/tmp/x", "--name", "b"}, "Login does not accept --name"},
      {{"logout", "--wait"}, "Logout does not accept login options"},
      {{"logout", "extra"}, "Logout does not accept login options"},
      {{"logout", "--plan"}, "Logout does not accept --plan"},
      {{"login", "--wait", "--no-wait"}, "Invalid login option combination"},
      {{"login", "--resume", "a", "--cancel", "a"}, "Invalid login option combination"},
      {{"login", "--resume", "a.b"}, "Invalid login option combination"},
      {{"login", "--cancel", "a", "--no-browser"}, "Login cancellation does not accept wait or browser options"},
      {{"login", "--timeout", "0"}, "Timeout must be 1..300000 milliseconds for this command"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = orvik(c.line);
    EXPECT_EQ(run.envelope["error"]["code"], "INVALID_ARGUMENT") << c.message;
    EXPECT_EQ(run.envelope["error"]["message"], c.message);
  }
  // An empty log shows that all these lines were refused before a request went to the account
  // service.
  EXPECT_EQ(log("/client/").size(), 0u);
}

// Adds no members; the separate name puts the tests of an existing session into a suite of their
// own.
class Session : public SignIn {};

TEST_F(Session, ADueTokenIsRefreshedOnceForTwoProcessesAtOnce) {
  // A lifetime of 30 s is inside the 60 s margin of cloud_account_credentials, so the token is due
  // as soon as it is issued.
  settings(object({{"token_ttl", 30}}));
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  const std::string before = orvik::cloud_credentials_read(true)["session"]["accessToken"].asString();
  // The renewed session is good for an hour: one refresh serves both.
  settings(object({{"token_ttl", 3600}}));
  reset_log();
  pid_t children[2];
  for (pid_t& child : children) {
    // Real processes, because the lock under test works between processes. Each child leaves
    // through _exit, so it neither runs on into the rest of the test nor calls the parent's exit
    // handlers.
    child = ::fork();
    if (child == 0) {
      try {
        const Json::Value c = orvik::cloud_account_credentials(20000, false);
        // The exit status tells the cases apart: 0 for a renewed token, 3 for the old one and 4
        // for an exception.
        _exit(c["session"]["accessToken"].asString() != before ? 0 : 3);
      } catch (...) {
        _exit(4);
      }
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit status means something only after a normal exit, so a child killed by a signal must
    // fail the first test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // The second process found the session the first had just renewed.
  EXPECT_EQ(log("/client/v1/native/auth/refresh").size(), 1u);
  const Json::Value after = orvik::cloud_credentials_read(true);
  EXPECT_EQ(after["platform"], "desktop");
  EXPECT_NE(after["session"]["accessToken"].asString(), before);
}

TEST_F(Session, AForcedRefreshAndAnUnreadableExpiry) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  reset_log();
  // The fresh token is not due yet, so the stored credentials come back and the log shows no
  // refresh.
  const Json::Value kept = orvik::cloud_account_credentials(20000, false);
  EXPECT_EQ(log("/client/v1/native/auth/refresh").size(), 0u);
  const Json::Value renewed = orvik::cloud_account_credentials(20000, true);
  EXPECT_EQ(log("/client/v1/native/auth/refresh").size(), 1u);
  // A refresh replaces the refresh token too. The next check makes sure that the stored record is
  // the returned one, since keeping the old token would break the following refresh.
  EXPECT_NE(renewed["session"]["refreshToken"], kept["session"]["refreshToken"]);
  EXPECT_EQ(orvik::cloud_credentials_read(true), renewed);
  Json::Value broken = renewed;
  // The text has the shape of a time stamp but names a day that does not exist, so a check of the
  // shape alone would let it pass.
  broken["session"]["expiresAt"] = "2024-02-30T00:00:00Z";
  orvik::cloud_credentials_write(broken);
  const orvik::Error e = error_of([] { orvik::cloud_account_credentials(20000, false); });
  EXPECT_EQ(e.code, "LOGIN_REQUIRED");
  EXPECT_STREQ(e.what(), "Saved Cloud session has an invalid expiry; sign in again");
  // The unreadable record must be gone, so that the next command finds nobody signed in and does
  // not stumble over it again.
  EXPECT_TRUE(orvik::cloud_credentials_read(false).isNull());
}

TEST_F(Session, ARefusedRefreshSignsOut) {
  for (int status : {401, 404}) {
    SCOPED_TRACE(status);
    // Again a lifetime below the 60 s margin, so the unforced call below has to refresh and meets
    // the scripted refusal.
    settings(object({{"token_ttl", 30}}));
    // Clears any earlier session so that each pass signs in afresh; where there is no file,
    // std::filesystem::remove just returns false.
    std::filesystem::remove(cloud_folder() / "credentials.json");
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
    script("POST", "/client/v1/native/auth/refresh", orvik::array({object({{"status", status}})}));
    const orvik::Error e = error_of([] { orvik::cloud_account_credentials(20000, false); });
    EXPECT_EQ(e.code, "LOGIN_REQUIRED");
    EXPECT_STREQ(e.what(), "Cloud session expired or was revoked; sign in again");
    EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "credentials.json"));
  }
  // Another refusal keeps the session.
  settings(object({{"token_ttl", 30}}));
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  script("POST", "/client/v1/native/auth/refresh", orvik::array({object({{"status", 500}})}));
  // A server error says nothing about the session itself, so its code goes to the caller unchanged
  // and the credentials must survive.
  EXPECT_EQ(error_of([] { orvik::cloud_account_credentials(20000, false); }).code, "AUTH_SERVICE_ERROR");
  EXPECT_TRUE(std::filesystem::exists(cloud_folder() / "credentials.json"));
}

TEST_F(Session, SignOutIsLocalFirstAndReportsTheRevocation) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  const ProgramRun confirmed = orvik({"logout"});
  EXPECT_EQ(confirmed.envelope["data"]["remote_revocation"], "confirmed") << confirmed.out;
  EXPECT_TRUE(confirmed.envelope["data"]["local_credentials_removed"].asBool());
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  // A minimal pending record is written by hand, so that the sign-out has both files to remove.
  orvik::cloud_pending_write(object({{"schema_version", 1}, {"transaction", object({})}}));
  stop_server();
  const ProgramRun offline = orvik({"logout", "--timeout", "5000"});
  // The command succeeds although the server is stopped, because a failed revocation is only
  // reported in the data.
  ASSERT_TRUE(offline.envelope["ok"].asBool()) << offline.out;
  EXPECT_EQ(offline.envelope["operation_state"], "completed");
  const Json::Value& d = offline.envelope["data"];
  EXPECT_EQ(d["status"], "signed_out");
  EXPECT_EQ(d["remote_revocation"], "unconfirmed");
  EXPECT_EQ(d["remote_revocation_details"]["code"], "NETWORK_ERROR");
  EXPECT_EQ(d["remote_revocation_details"]["retry"], "use the account portal if required");
  EXPECT_TRUE(d["local_credentials_removed"].asBool());
  EXPECT_TRUE(d["pending_authorization_removed"].asBool());
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(cloud_folder() / "pending-authorizations.json"));
  // Nothing is stored any more, so no request is attempted, and the stopped server makes no
  // difference.
  EXPECT_EQ(orvik({"logout"}).envelope["data"]["remote_revocation"], "not_required");
}

TEST_F(Session, RevocationAnswersOtherThanTrueAreUnconfirmed) {
  // The first three answers fail the test for a JSON true. The last one does hold true but has an
  // extra member, so the exact member check refuses it.
  const Json::Value answers[] = {object({{"revoked", false}}), object({{"revoked", "yes"}}),
                                 object({{"revoked", 1}}), object({{"revoked", true}, {"more", 1}})};
  for (const auto& answer : answers) {
    // Each pass needs a sign-in of its own, because the sign-out removes the credentials even when
    // the revocation stays unconfirmed.
    ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
    script("POST", "/client/v1/native/auth/revoke",
           orvik::array({object({{"status", 200}, {"headers", object({{"Content-Type", "application/json"}})},
                                 {"body", answer}})}));
    const Json::Value d = orvik::cloud_logout_command("out-1", 5000)["data"];
    EXPECT_EQ(d["remote_revocation"], "unconfirmed") << orvik::encode(answer);
    // A wrong value and a wrong set of members end in the same code, so one expectation serves all
    // the answers.
    EXPECT_EQ(d["remote_revocation_details"]["code"], "AUTH_PROTOCOL_ERROR");
  }
}

}  // namespace
