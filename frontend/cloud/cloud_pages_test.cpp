// The versions page with its recorded changes, the cache page, the sign-in
// page, the request settings form and the transfers page, driven through
// the scripted window layer: against the loopback cloud test server with
// the in-process commands, and against scripted runners that log every
// command they get.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/cloud_workflow.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/text/text.h"

namespace {

namespace cloud_ui = orvik::cloud_ui;
namespace library = orvik::cloud_library_ui;
namespace workflow = orvik::cloud_workflow_ui;
using orvik::ui::text;
using orvik_cloud_test::error_of;
using Words = std::vector<std::string>;
using orvik::forms_testing::ScriptedWindow;

// Each identity is its kind's prefix and 32 hexadecimal digits. The repeated digit differs within
// a kind, so a failing comparison shows which one turned up.
const std::string kRepo = "repo_" + std::string(32, 'e');
const std::string kActive = "ver_" + std::string(32, 'a');
// Listed with revision 0 by seed_versions(), to show that such a version can be seen but not
// moved.
const std::string kNoRevision = "ver_" + std::string(32, 'b');
const std::string kDeleted = "ver_" + std::string(32, 'c');
const std::string kCacheA = "cache_" + std::string(32, 'a');
const std::string kCacheB = "cache_" + std::string(32, 'b');
const std::string kTaskUp = "task_" + std::string(32, '1');
const std::string kTaskDown = "task_" + std::string(32, '2');
const std::string kTaskDone = "task_" + std::string(32, '3');

// A runner that answers from a table and logs the words it got. The first
// rule whose words are a prefix of the command answers; "throw:CODE" as the
// answer's "error" member throws that code.
struct ScriptedRun {
  // One scripted answer, chosen by the first words of a command.
  struct Rule {
    Words prefix;
    Json::Value answer;
  };
  // Searched from the front, so a longer prefix must come before a shorter one that also matches:
  // a rule for a purge with "--plan" stands ahead of the general {"cloud", "version"}.
  std::vector<Rule> rules;
  // Commands in the order they came, including those that were answered with an error.
  std::vector<Words> log;

  // The function holds a pointer to this object, which must therefore outlive every use of it and
  // must not be moved in between.
  orvik::native_list::Run runner() {
    return [this](Words words) {
      // Logged before the rules are tried, so a command that throws is recorded as well.
      log.push_back(words);
      for (const Rule& r : rules) {
        // The length is compared first, because std::equal reads as many words as the prefix has
        // and would otherwise run past the end of a shorter command.
        if (r.prefix.size() <= words.size() && std::equal(r.prefix.begin(), r.prefix.end(), words.begin())) {
          if (r.answer.isObject() && r.answer.isMember("error")) {
            // An answer with an "error" member becomes an exception with that code; the message is
            // "refused" if the rule gives none.
            throw orvik::Error(r.answer["error"].asString(), r.answer.get("message", "refused").asString());
          }
          return r.answer;
        }
      }
      // A command that no rule foresees fails, so a page that sends something unexpected can't
      // pass unnoticed as a success.
      throw orvik::Error("NOT_FOUND", "No scripted answer");
    };
  }
  // Counts by prefix too: {"cloud", "trash"} also counts a listing that was sent with further
  // words.
  std::size_t count(const Words& prefix) const {
    std::size_t n = 0;
    for (const Words& w : log) {
      if (prefix.size() <= w.size() && std::equal(prefix.begin(), prefix.end(), w.begin())) ++n;
    }
    return n;
  }
};

// Makes the state of an action comparable in one value: the row keys it is offered for, "<any>" if
// it has no such limit, or "<absent>" if the page lacks it. An empty result means it is offered
// for no row.
std::vector<std::string> action_rows(const orvik::native_list::Page& page, const std::string& id) {
  for (const auto& a : page.actions) {
    if (a.id == id) return a.row_keys ? *a.row_keys : std::vector<std::string>{"<any>"};
  }
  return {"<absent>"};
}

// A version as the server stores it. The 1536 bytes are one and a half times 1024, which the page
// shows as "1.5 KiB".
Json::Value version(const std::string& id, const std::string& state, Json::Value revision, const char* label) {
  return orvik::object({{"id", id},
                        {"repository_id", kRepo},
                        {"state", state},
                        {"revision", revision},
                        {"label", label},
                        {"stored_bytes", Json::UInt64(1536)}});
}

// Shared ground of the page tests: one data root, its journal, the in-process runner and seeds for
// the server.
class Pages : public orvik_cloud_test::CloudTest {
 protected:
  std::filesystem::path root() const { return base / "root"; }
  std::string root_text() const { return orvik::utf8(root()); }
  // The path is spelled out instead of being asked from the journal, so the tests also fix where
  // the record lies and can read or damage the file directly.
  std::filesystem::path journal_file() const { return root() / "forms" / "gui-pending-cloud-versions.json"; }
  // Each call makes a new journal object for the same root and name, as a page that is opened
  // later would.
  orvik::native_request_journal::Journal journal() const {
    return orvik::native_request_journal::local(root(), "cloud-versions");
  }
  // The runner keeps its own copy of the root, so it doesn't depend on the fixture's members.
  orvik::native_list::Run server_run() const {
    const std::filesystem::path r = root();
    return [r](Words words) { return cloud_ui::invoke(r, words); };
  }
  // One version that can be moved, one at revision 0 and one already deleted. The page of the
  // repository lists the first two, and the third belongs to the recently deleted view.
  void seed_versions() {
    Json::Value versions(Json::arrayValue);
    versions.append(version(kActive, "active", 1, "v1"));
    versions.append(version(kNoRevision, "active", 0, "v0"));
    versions.append(version(kDeleted, "trash", 4, "old"));
    control("POST", "/test/holdings", orvik::object({{"versions", versions}}));
  }
  // The recently deleted view covers the whole account, so it is opened without a repository and a
  // name.
  void open_versions(ScriptedWindow& w, const orvik::native_list::Run& run, bool trash = false) {
    library::versions(trash ? "" : kRepo, trash ? "" : "Team images", trash, w.former(), w.chooser(), w.confirmer(),
                      run, journal(), root_text());
  }
  // The change requests of the server's own record: path and request id.
  Json::Value change_requests() { return control("GET", "/test/pages/version_changes"); }
};

// Follows one deletion from the choice to the notice and compares three records of it: the
// question shown, the request the server noted, and the journal file.
TEST_F(Pages, MovingAVersionToRecentlyDeletedSendsOneChangeUnderItsRequestId) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  seed_versions();
  control("POST", "/test/pages/version_changes", orvik::object({{"replay", true}}));
  ScriptedWindow w;
  // First page: delete, confirmed with yes. Second page: the listing after the change, closed.
  w.choose("delete", kActive);
  w.answer(true);
  w.close();
  open_versions(w, server_run());
  EXPECT_TRUE(w.script_errors.empty());
  ASSERT_EQ(w.pages.size(), 2u);
  const auto& first = w.pages[0];
  EXPECT_EQ(first.title, text("cloud_versions"));
  EXPECT_EQ(first.heading, root_text() + "\nTeam images");
  // The size column uses the storage text, and the last column holds the id in full.
  EXPECT_EQ(first.columns, (Words{text("version"), text("status"), text("cloud_storage"), "ID"}));
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.rows[0].cells, (Words{"v1", "active", "1.5 KiB", kActive}));
  // A version at revision 0 is listed but cannot be moved.
  EXPECT_EQ(action_rows(first, "delete"), Words{kActive});
  // The repository's view offers these three actions; restore and purge belong to the recently
  // deleted view.
  std::vector<std::string> ids;
  for (const auto& a : first.actions) ids.push_back(a.id);
  EXPECT_EQ(ids, (Words{"details", "delete", "refresh"}));
  // The question shows the plan the server made.
  ASSERT_EQ(w.questions.size(), 1u);
  // Compares just the start of the question, since the plan that follows it is made by the server
  // and varies.
  EXPECT_EQ(w.questions[0].rfind(text("cloud_trash_version") + "\nv1\n" + kActive + "\n\n" + text("cloud_version_only") +
                                     "\n\n",
                                 0),
            0u);
  EXPECT_NE(w.questions[0].find("release_"), std::string::npos);
  // One change, under a request id of 32 hexadecimal digits; the record is
  // resolved and the page lists again with the completion notice.
  const Json::Value requests = change_requests();
  ASSERT_EQ(requests["requests"].size(), 1u);
  // The id is made by the page, so the test reads it from the server's record and checks the
  // journal against it.
  const std::string id = requests["requests"][0]["request_id"].asString();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(requests["changes"], orvik::decode(R"([["delete",")" + kActive + R"("]])"));
  const Json::Value stored = orvik::read_json(journal_file());
  EXPECT_EQ(stored["request_id"], id);
  EXPECT_EQ(stored["resolved"], true);
  // The words are stored as strings, the revision too, and without the request id, which has its
  // own member and is appended when the command is sent.
  EXPECT_EQ(stored["arguments"], orvik::decode(R"(["cloud","version","delete",")" + kActive + R"(","--revision","1"])"));
  EXPECT_EQ(w.pages[1].note, text("cloud_done"));
  // The deleted version has left the listing, and the one at revision 0 remains.
  EXPECT_EQ(w.pages[1].rows.size(), 1u);
}

// Shows the versions page in a process of its own, for the test below to
// kill: ORVIK_PAGES_DRIVER names the data root; the home is the killing
// test's own.
TEST(VersionsDriver, ShowsThePage) {
  // Without the variable this is an ordinary run of all tests, where the page must not be opened;
  // the test skips itself.
  const char* driven = std::getenv("ORVIK_PAGES_DRIVER");
  if (driven == nullptr) GTEST_SKIP() << "run by Pages.KilledWhileTheServerHoldsItsAnswer...";
  ScriptedWindow w;
  // The same steps as in the test above. The close is not reached if the process is killed while
  // it waits for the answer to the deletion.
  w.choose("delete", kActive);
  w.answer(true);
  w.close();
  const std::filesystem::path r = driven;
  library::versions(kRepo, "", false, w.former(), w.chooser(), w.confirmer(),
                    [r](Words words) { return cloud_ui::invoke(r, words); },
                    orvik::native_request_journal::local(r, "cloud-versions"), orvik::utf8(r));
}

// Shows that a change interrupted at its worst moment, sent but unanswered, is found again by the
// next page and repeated under its old id, so the server applies it once.
TEST_F(Pages, KilledWhileTheServerHoldsItsAnswerTheChangeIsContinuedUnderTheSameId) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  seed_versions();
  // The answer is held for 120 seconds. The wait below gives up after about 60, so the driver is
  // still waiting when it is killed.
  control("POST", "/test/pages/version_changes", orvik::object({{"replay", true}, {"hold_ms", 120000}}));
  // The driver shares this test's home: its cloud settings and session.
  const pid_t driver = ::fork();
  ASSERT_GE(driver, 0);
  // The child becomes a fresh run of this test program, limited to the driver test, instead of
  // going on with a copy of this process and its threads.
  if (driver == 0) {
    ::setenv("ORVIK_PAGES_DRIVER", root().c_str(), 1);
    ::execl("/proc/self/exe", "driver", "--gtest_filter=VersionsDriver.ShowsThePage", static_cast<char*>(nullptr));
    // Reached just if execl failed. _exit leaves without running the exit handlers and flushing
    // the buffers that were copied from the parent.
    _exit(127);
  }
  std::string id;
  // Up to 3000 tries, 20 ms apart, until the server has noted the change request. That note is the
  // proof that the change was sent.
  for (int i = 0; i < 3000 && id.empty(); ++i) {
    const Json::Value requests = change_requests()["requests"];
    if (!requests.empty()) id = requests[0]["request_id"].asString();
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(driver, SIGKILL);
  // Reaping the child makes sure it is gone, with its file locks, before the journal is read.
  int status = 0;
  ::waitpid(driver, &status, 0);
  // Checked after the kill, so that a failure here doesn't leave the driver running.
  ASSERT_FALSE(id.empty()) << "the driver never sent its change";
  // The driver was ended by the signal; had it exited by itself, the change would not have been
  // interrupted.
  EXPECT_TRUE(WIFSIGNALED(status));
  Json::Value stored = orvik::read_json(journal_file());
  EXPECT_EQ(stored["request_id"], id);
  // The record was there before the answer, and still unresolved. Written after the answer, it
  // would be missing now and the change could not be continued.
  EXPECT_EQ(stored["resolved"], false);

  // The next versions page opens on the pending request.
  ScriptedWindow w;
  // Details and resume both act on the pending row; the close then ends the versions page that
  // follows the resolved request.
  w.choose("details", "pending");
  w.choose("resume", "pending");
  w.answer(true);
  w.close();
  open_versions(w, server_run());
  EXPECT_TRUE(w.script_errors.empty());
  // The pending page, the same page again after the details, and the versions page once the
  // request is settled.
  ASSERT_EQ(w.pages.size(), 3u);
  const auto& pending = w.pages[0];
  EXPECT_EQ(pending.title, text("pending_request"));
  EXPECT_EQ(pending.selected, "pending");
  ASSERT_EQ(pending.rows.size(), 1u);
  EXPECT_EQ(pending.rows[0].cells, (Words{"delete", kActive, id}));
  std::vector<std::string> ids;
  for (const auto& a : pending.actions) ids.push_back(a.id);
  // No refresh and no new change are offered while a request is pending.
  EXPECT_EQ(ids, (Words{"details", "resume"}));
  ASSERT_EQ(w.forms.size(), 1u);
  EXPECT_EQ(orvik::decode(w.forms[0].fields.at(0).value)["request_id"], id);
  ASSERT_EQ(w.questions.size(), 1u);
  // The question names the operation, the version and the request id, so the user confirms the
  // original request and not a new one.
  EXPECT_EQ(w.questions[0], text("resume_original_request") + "\ndelete \u00b7 " + kActive + "\n" + id);
  // Sent again with the same words and id; the cloud changed it once.
  const Json::Value requests = change_requests();
  ASSERT_EQ(requests["requests"].size(), 2u);
  // Path and request id are equal, so the server can recognise the repetition; one entry in
  // "changes" shows that it did.
  EXPECT_EQ(requests["requests"][1], requests["requests"][0]);
  EXPECT_EQ(requests["changes"].size(), 1u);
  Json::Value bodies(Json::arrayValue);
  for (const Json::Value& entry : log("/api/v1/versions/" + kActive + "/delete")) bodies.append(entry["body"]);
  ASSERT_EQ(bodies.size(), 2u);
  // The bodies match as well: a repeated id with different content would no longer be the same
  // request.
  EXPECT_EQ(bodies[0], bodies[1]);
  stored = orvik::read_json(journal_file());
  EXPECT_EQ(stored["resolved"], true);
  EXPECT_EQ(w.pages[2].title, text("cloud_versions"));
}

// Runs one recorded change against a runner that refuses it, and checks whether its record is
// dropped or stays pending.
TEST_F(Pages, AFirstRefusalDropsATrashOrRestoreAndKeepsAPurge) {
  struct Case {
    const char* name;
    const char* operation;
    const char* code;
    // The record already carries an error from an earlier attempt. That attempt may have reached
    // the server, so a conflict now no longer proves that nothing was changed.
    bool earlier_failure;
    // Whether the request must still be pending afterwards.
    bool kept;
  };
  const Case cases[] = {
      {"conflict on delete", "delete", "VERSION_CONFLICT", false, false},
      {"quota on restore", "restore", "QUOTA_EXCEEDED", false, false},
      {"conflict on purge", "purge", "VERSION_CONFLICT", false, true},
      {"conflict after an earlier failure", "delete", "VERSION_CONFLICT", true, true},
      {"network failure on delete", "delete", "NETWORK_ERROR", false, true},
  };
  for (const Case& c : cases) {
    // Each case starts without a journal; a record kept by the previous case would block the next
    // begin().
    std::filesystem::remove_all(root() / "forms");
    Words words = {"cloud", "version", c.operation, kActive, "--revision", "3"};
    // A purge is recorded with its confirmation words, so that the record alone is enough to send
    // it again.
    if (std::string(c.operation) == "purge") words.insert(words.end(), {"--confirm", "permanent"});
    Json::Value arguments(Json::arrayValue);
    for (const auto& x : words) arguments.append(x);
    Json::Value record = orvik::object({{"request_id", std::string(32, 'd')},
                                        {"signature", orvik::encode(arguments)},
                                        {"arguments", arguments},
                                        {"plan", Json::Value()}});
    if (c.earlier_failure) record["last_error"] = orvik::object({{"code", "NETWORK_ERROR"}, {"message", "x"}});
    journal().begin(record);
    ScriptedRun run;
    // The one-word prefix matches the change, whatever its operation is, and refuses it with the
    // case's code.
    run.rules.push_back({{"cloud"}, orvik::object({{"error", c.code}, {"message", "Version changed"}})});
    const orvik::Error e = error_of([&] { library::execute_record(record, run.runner(), journal()); });
    EXPECT_EQ(e.code, c.code) << c.name;
    // What is sent is the recorded words followed by the request id, once; a refusal is not
    // retried.
    Words sent = words;
    sent.insert(sent.end(), {"--request-id", std::string(32, 'd')});
    EXPECT_EQ(run.log, std::vector<Words>{sent}) << c.name;
    const Json::Value left = journal().pending();
    // pending() gives null once the record was dropped.
    EXPECT_EQ(!left.isNull(), c.kept) << c.name;
    if (c.kept) {
      // The latest error replaces the earlier one: the case that began with NETWORK_ERROR ends
      // with VERSION_CONFLICT.
      EXPECT_EQ(left["last_error"]["code"], c.code) << c.name;
      EXPECT_EQ(left["last_error"]["message"], "Version changed") << c.name;
    }
  }
}

// Fixes what a stored request may look like before its words are run: six words, or eight with the
// confirmation for a purge, with valid ids and a signature that matches.
TEST_F(Pages, RecordedArgumentsMatchOneVersionOperation) {
  const std::string upper = "ver_" + std::string(32, 'A');
  struct Case {
    const char* name;
    Json::Value arguments;
    // True signs the case's own arguments, so that just the rule named by the case can fail. False
    // keeps the signature of `original`, as if the words had been changed afterwards.
    bool fix_signature;
    std::string request_id;
    std::string code, message;  // empty: accepted
  };
  // Builds the JSON list from words, in order and as strings; the cases with other types are
  // decoded from text instead.
  const auto array = [](const Words& words) {
    Json::Value a(Json::arrayValue);
    for (const auto& w : words) a.append(w);
    return a;
  };
  // Most of the refusals share this message, since they all mean that the words don't form the
  // operation that was saved.
  const std::string mismatch = "Cloud version request does not match its saved operation";
  const std::string id = std::string(32, '7');
  const std::vector<Case> cases = {
      {"delete", array({"cloud", "version", "delete", kActive, "--revision", "2"}), true, id, "", ""},
      {"purge", array({"cloud", "version", "purge", kActive, "--revision", "2", "--confirm", "permanent"}), true, id, "", ""},
      {"seven words", array({"cloud", "version", "delete", kActive, "--revision", "2", "--confirm"}), true, id,
       "INVALID_STATE", mismatch},
      {"confirm after delete", array({"cloud", "version", "delete", kActive, "--revision", "2", "--confirm", "permanent"}),
       true, id, "INVALID_STATE", mismatch},
      {"purge without confirm", array({"cloud", "version", "purge", kActive, "--revision", "2"}), true, id,
       "INVALID_STATE", mismatch},
      {"revision 0", array({"cloud", "version", "delete", kActive, "--revision", "0"}), true, id, "INVALID_STATE", mismatch},
      {"upper-case id", array({"cloud", "version", "delete", upper, "--revision", "2"}), true, id, "INVALID_STATE", mismatch},
      {"option as id", array({"cloud", "version", "delete", "--confirm", "--revision", "2"}), true, id, "INVALID_STATE",
       mismatch},
      {"revision 12a", array({"cloud", "version", "delete", kActive, "--revision", "12a"}), true, id, "INVALID_ARGUMENT",
       "Expected a non-negative integer"},
      {"changed without signature", array({"cloud", "version", "restore", kActive, "--revision", "2"}), false, id,
       "INVALID_STATE", mismatch},
      {"no request id", array({"cloud", "version", "delete", kActive, "--revision", "2"}), true, "", "INVALID_STATE",
       mismatch},
      {"option as request id", array({"cloud", "version", "delete", kActive, "--revision", "2"}), true, "--root",
       "INVALID_STATE", mismatch},
      {"upper-case request id", array({"cloud", "version", "delete", kActive, "--revision", "2"}), true,
       std::string(32, 'A'),
       "INVALID_STATE", mismatch},
      {"no arguments", orvik::decode(R"({"a":1})"), true, id, "INVALID_STATE", "Cloud version request has no arguments"},
      {"a number", orvik::decode(R"(["cloud",2])"), true, id, "INVALID_STATE", "Invalid Cloud version request argument"},
  };
  // The request that the unsigned case started from: its words now say restore while the signature
  // still says delete.
  const Json::Value original = array({"cloud", "version", "delete", kActive, "--revision", "2"});
  for (const Case& c : cases) {
    Json::Value record = orvik::object({{"request_id", c.request_id}, {"arguments", c.arguments}});
    record["signature"] = orvik::encode(c.fix_signature ? c.arguments : original);
    // The validator is called directly, so no runner, window or journal takes part.
    const orvik::Error e = error_of([&] { library::recorded_arguments(record); });
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(std::string(e.what()), c.message) << c.name;
  }
}


// A record that can't be read may stand for a change that is still open. The page must therefore
// refuse to open, instead of starting afresh and losing it.
TEST_F(Pages, ADamagedJournalKeepsTheVersionsPageClosed) {
  // One text that is no JSON, and one that parses but isn't a valid record.
  for (const char* damaged : {"{broken", R"({"schema_version":2,"request_id":"x","resolved":false,"signature":""})"}) {
    orvik_cloud_test::spit(journal_file(), damaged);
    ScriptedWindow w;
    ScriptedRun run;
    const orvik::Error e = error_of([&] { open_versions(w, run.runner()); });
    EXPECT_EQ(e.code, "INVALID_STATE") << damaged;
    EXPECT_STREQ(e.what(), "Native request record is invalid; preserve it for diagnosis") << damaged;
    // The error carries the path, so that the user can find the file the message asks to preserve.
    EXPECT_EQ(e.details["path"], orvik::utf8(journal_file())) << damaged;
    EXPECT_TRUE(w.pages.empty()) << damaged;
    // Not even the listing was asked for: the journal is read before the first command.
    EXPECT_TRUE(run.log.empty()) << damaged;
    // The file is kept as it was.
    EXPECT_EQ(orvik_cloud_test::slurp(journal_file()), damaged);
  }
  // A readable record whose words are not a version change: the same.
  Json::Value arguments = orvik::decode(R"(["cloud","cache","remove","x"])");
  std::filesystem::remove(journal_file());
  // begin() takes this record because it is well-formed for the journal. That its words are a
  // cache command is noticed by the versions page.
  orvik::native_request_journal::local(root(), "cloud-versions")
      .begin(orvik::object({{"request_id", "r1"}, {"signature", orvik::encode(arguments)}, {"arguments", arguments}}));
  ScriptedWindow w;
  // The temporary runner object lives until the end of the whole call expression, which covers its
  // use by the page.
  const orvik::Error e = error_of([&] { open_versions(w, ScriptedRun().runner()); });
  EXPECT_EQ(e.code, "INVALID_STATE");
  EXPECT_STREQ(e.what(), "Cloud version request does not match its saved operation");
  EXPECT_TRUE(w.pages.empty());
}

// A version id becomes a word of later commands, so a listing with an unusable one must not be
// shown at all.
TEST_F(Pages, ListedIdsThatAreNoVersionIdentityRunNothing) {
  for (const char* listing : {R"({"versions":[{"id":"--confirm","state":"active","revision":1}]})",
                              R"({"versions":[{"version_id":"--root","state":"active","revision":1}]})",
                              R"({"versions":[{"state":"active","revision":1}]})",
                              R"({"versions":[{"id":{"x":1}}]})", R"({"versions":[3]})"}) {
    ScriptedWindow w;
    ScriptedRun run;
    run.rules.push_back({{"cloud", "versions"}, orvik::decode(listing)});
    // No step is scripted for the window, since the page has to fail before it appears.
    const orvik::Error e = error_of([&] { open_versions(w, run.runner()); });
    EXPECT_EQ(e.code, "CLOUD_PROTOCOL_ERROR") << listing;
    EXPECT_STREQ(e.what(), "Version identity is missing") << listing;
    EXPECT_TRUE(w.pages.empty()) << listing;
    // Just the listing itself was sent, and no command was built from its ids.
    EXPECT_EQ(run.log.size(), 1u) << listing;
  }
  // The version_id stands in for a missing id.
  ScriptedWindow w;
  ScriptedRun run;
  // This entry has no id, label or size, so it also shows what the cells fall back to.
  run.rules.push_back({{"cloud", "trash"}, orvik::decode(R"({"versions":[{"version_id":")" + kDeleted +
                                                         R"(","state":"trashed","revision":2}]})")});
  w.close();
  open_versions(w, run.runner(), true);
  ASSERT_EQ(w.pages.size(), 1u);
  EXPECT_EQ(w.pages[0].title, text("cloud_trash"));
  EXPECT_EQ(w.pages[0].heading, root_text());
  EXPECT_EQ(w.pages[0].empty_text, text("cloud_empty_trash"));
  // A missing label leaves an empty cell, a missing size reads as "0 B", and the state is shown as
  // the server wrote it.
  EXPECT_EQ(w.pages[0].rows.at(0).cells, (Words{"", "trashed", "0 B", kDeleted}));
  // The state "trashed" counts as deleted just like "trash", which the next test uses: both make
  // the row eligible for restore and purge.
  EXPECT_EQ(action_rows(w.pages[0], "restore"), Words{kDeleted});
  EXPECT_EQ(action_rows(w.pages[0], "purge"), Words{kDeleted});
}

// Drives a restore, a declined purge and a confirmed purge in one visit, and compares the
// questions with the commands that were really sent.
TEST_F(Pages, RestoreAndPurgeInRecentlyDeleted) {
  ScriptedRun run;
  const Json::Value listing = orvik::decode(R"({"versions":[{"id":")" + kDeleted +
                                            R"(","state":"trash","revision":4,"label":"old"},
                                               {"id":")" + kActive + R"(","state":"active","revision":1}]})");
  // The same listing is given on each pass, since a scripted runner keeps no state; the rows stay
  // eligible after the changes.
  run.rules.push_back({{"cloud", "trash"}, listing});
  // The rule for the plan must stand before the general one below, which would answer it with
  // {"state":"done"}.
  run.rules.push_back({{"cloud", "version", "purge", kDeleted, "--revision", "4", "--plan"},
                       orvik::decode(R"({"plan":{"id":"release_1"}})")});
  run.rules.push_back({{"cloud", "version"}, orvik::decode(R"({"state":"done"})")});
  ScriptedWindow w;
  w.choose("restore", kDeleted);
  w.answer(true);
  w.choose("purge", kDeleted);
  w.answer(false);  // declined: nothing recorded or run
  w.choose("purge", kDeleted);
  w.answer(true);
  w.choose("restore", kActive);  // not eligible in this view: the page closes
  open_versions(w, run.runner(), true);
  // The three changes each lead to another page, and the fourth is the one that the last choice
  // closes.
  EXPECT_EQ(w.pages.size(), 4u);
  ASSERT_EQ(w.questions.size(), 3u);
  // A restore has no preview: its question ends with the version-only text.
  EXPECT_EQ(w.questions[0],
            text("cloud_restore_version") + "\nold\n" + kDeleted + "\n\n" + text("cloud_version_only") + "\n");
  // The question for a purge contains the plan the runner gave, here its id.
  EXPECT_NE(w.questions[1].find("release_1"), std::string::npos);
  std::vector<Words> changes;
  std::vector<std::string> ids;
  for (const Words& words : run.log) {
    // Picks the changes out of the log: plans end with "--plan", and the listings have another
    // second word.
    if (words.size() > 2 && words[1] == "version" && words.back() != "--plan") {
      ids.push_back(words.back());
      // Drops the last two words, "--request-id" and its value, because the value is random; it
      // was kept in `ids`.
      changes.push_back(Words(words.begin(), words.end() - 2));
    }
  }
  // The declined purge left no trace here, so there is one purge although it was chosen twice.
  EXPECT_EQ(changes, (std::vector<Words>{{"cloud", "version", "restore", kDeleted, "--revision", "4"},
                                         {"cloud", "version", "purge", kDeleted, "--revision", "4", "--confirm",
                                          "permanent"}}));
  ASSERT_EQ(ids.size(), 2u);
  // Each change gets an id of its own. With a shared one the server could take the second change
  // for a repetition of the first.
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(run.count({"cloud", "version", "restore", kDeleted, "--revision", "4", "--plan"}), 0u);
  // One listing for each of the four pages shown.
  EXPECT_EQ(run.count({"cloud", "trash"}), 4u);
  EXPECT_TRUE(journal().pending().isNull());
}

// A lost connection leaves open whether the change was made, so the page must offer that request
// alone until it is settled.
TEST_F(Pages, AChangeLeftPendingBlocksTheNextUntilItIsContinued) {
  ScriptedRun run;
  run.rules.push_back({{"cloud", "versions"}, orvik::decode(R"({"versions":[{"id":")" + kActive +
                                                              R"(","state":"active","revision":1}]})")});
  // The plan succeeds, so the question can be asked; the rule after it makes the change itself
  // fail.
  run.rules.push_back({{"cloud", "version", "delete", kActive, "--revision", "1", "--plan"}, orvik::decode("{}")});
  run.rules.push_back({{"cloud", "version"}, orvik::object({{"error", "NETWORK_ERROR"}, {"message", "lost"}})});
  ScriptedWindow w;
  w.choose("delete", kActive);
  w.answer(true);
  // The failure stays with its error: the pending page comes first, and
  // declining the question shows it again with the same notice.
  w.choose("resume", "pending");
  w.answer(false);
  w.close();
  open_versions(w, run.runner());
  // The versions page, then the pending page twice: after the failure and after the declined
  // question.
  ASSERT_EQ(w.pages.size(), 3u);
  EXPECT_EQ(w.pages[1].title, text("pending_request"));
  EXPECT_EQ(w.pages[1].note, "NETWORK_ERROR: lost");
  EXPECT_EQ(w.pages[2].title, text("pending_request"));
  // Declining runs nothing, so there is no newer result that could replace the notice.
  EXPECT_EQ(w.pages[2].note, w.pages[1].note);
  // Closed while pending: the versions page closed without a listing.
  EXPECT_EQ(run.count({"cloud", "versions"}), 1u);
  // Another change cannot be recorded meanwhile.
  Json::Value other = orvik::decode(R"(["cloud","version","delete",")" + kNoRevision + R"(","--revision","1"])");
  // The journal refuses the new record itself, so the rule holds for code that doesn't go through
  // the page as well.
  const orvik::Error e = error_of([&] {
    journal().begin(orvik::object({{"request_id", std::string(32, '9')}, {"signature", orvik::encode(other)},
                                   {"arguments", other}}));
  });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
}

// ---------------------------------------------------------------- cache

TEST_F(Pages, TheCachePageRemovesExactlyTheCacheItsPlanNames) {
  // The first entry is complete; its 268435456 bytes are 256 times 2^20, shown as "256.0 MiB". The
  // second lacks slug, label and size.
  const Json::Value listing = orvik::decode(R"({"caches":[
      {"cache_id":")" + kCacheA + R"(","repository_slug":"team-images","version_label":"v1","stored_bytes":268435456,"state":"complete"},
      {"cache_id":")" + kCacheB + R"(","selector":"latest","state":"complete"}]})");
  ScriptedRun run;
  run.rules.push_back({{"cloud", "cache", "list"}, listing});
  // The plans are matched by five words and stand before the four-word removal rule, which would
  // otherwise match them too.
  run.rules.push_back({{"cloud", "cache", "remove", kCacheA, "--plan"},
                       orvik::object({{"cache_id", kCacheA}, {"removes", 1}})});
  // The plan of the second names another cache.
  run.rules.push_back({{"cloud", "cache", "remove", kCacheB, "--plan"}, orvik::object({{"cache_id", kCacheA}})});
  run.rules.push_back({{"cloud", "cache", "remove"}, orvik::object({{"removed", true}})});
  ScriptedWindow w;
  // Page by page: the plan that doesn't match, a declined removal, a confirmed one, and the close.
  w.choose("remove", kCacheB);
  w.choose("remove", kCacheA);
  w.answer(false);
  w.choose("remove", kCacheA);
  w.answer(true);
  w.close();
  library::cache(w.former(), w.chooser(), w.confirmer(), run.runner(), root_text());
  ASSERT_EQ(w.pages.size(), 4u);
  const auto& first = w.pages[0];
  EXPECT_EQ(first.title, text("cloud_local_cache"));
  EXPECT_EQ(first.columns, (Words{text("name"), text("version"), text("cloud_storage"), text("status")}));
  EXPECT_EQ(first.rows.at(0).cells, (Words{"team-images", "v1", "256.0 MiB", "complete"}));
  // The id replaces the missing slug, the selector replaces the missing label, and the missing
  // size is shown as "0 B".
  EXPECT_EQ(first.rows.at(1).cells, (Words{kCacheB, "latest", "0 B", "complete"}));
  // The mismatch becomes a notice on the page and doesn't end it.
  EXPECT_EQ(w.pages[1].note, "CLOUD_PROTOCOL_ERROR: Cache plan identity changed");
  // Declining keeps the previous notice.
  EXPECT_EQ(w.pages[2].note, w.pages[1].note);
  EXPECT_EQ(w.pages[3].note, text("cloud_done"));
  // Two questions for three removals chosen: the one with the wrong plan failed before it could
  // ask.
  ASSERT_EQ(w.questions.size(), 2u);
  EXPECT_EQ(w.questions[0].rfind(text("cloud_remove_cache") + "\nteam-images \u00b7 v1\n\n" +
                                     text("cloud_cache_remove_scope") + "\n\n",
                                 0),
            0u);
  std::vector<Words> removals;
  for (const Words& words : run.log) {
    // A removal has four words and its plan five, so the length tells them apart.
    if (words.size() == 4 && words[2] == "remove") removals.push_back(words);
  }
  EXPECT_EQ(removals, (std::vector<Words>{{"cloud", "cache", "remove", kCacheA}}));

  // As with versions, an entry whose id reads as an option or is missing closes the page before it
  // is shown.
  for (const char* bad : {R"({"caches":[{"cache_id":"--confirm"}]})", R"({"caches":[{"repository_slug":"a"}]})"}) {
    ScriptedWindow fresh;
    ScriptedRun listing_only;
    listing_only.rules.push_back({{"cloud", "cache", "list"}, orvik::decode(bad)});
    const orvik::Error e = error_of(
        [&] { library::cache(fresh.former(), fresh.chooser(), fresh.confirmer(), listing_only.runner(), ""); });
    EXPECT_EQ(e.code, "CLOUD_PROTOCOL_ERROR") << bad;
    EXPECT_STREQ(e.what(), "Cache identity is missing") << bad;
    EXPECT_TRUE(fresh.pages.empty()) << bad;
  }
}

// The same removal with real caches on disk, to see that the directory of the chosen one goes and
// its neighbour stays.
TEST_F(Pages, RemovingACachedDownloadRemovesThatCacheOnly) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  // Two downloads of this data root, pulled by the in-process commands.
  for (const char* label : {"v1", "v2"}) {
    const std::filesystem::path file = base / "sources" / (std::string(label) + ".img");
    // 65536 bytes filled with the label's digit, '1' or '2', so the two images differ in content
    // and can't be taken for one.
    orvik_cloud_test::spit(file, std::string(65536, label[1]));
    const Json::Value recipe = orvik::object(
        {{"guest_arch", "x86_64"},
         {"assets", orvik::array({orvik::object(
                        {{"id", "disk0"}, {"kind", "disk"}, {"format", "raw"}, {"file", file.string()}})})}});
    // Publishes the image at the test server as a private version, which the pull below then
    // downloads into this data root.
    control("POST", "/test/version",
            orvik::object({{"namespace", "private"}, {"repository", "web"}, {"label", label}, {"recipe", recipe}}));
    cloud_ui::invoke(root(), {"cloud", "pull", std::string("cloud://web:") + label});
  }
  const Json::Value caches = cloud_ui::invoke(root(), {"cloud", "cache", "list"})["caches"];
  ASSERT_EQ(caches.size(), 2u) << orvik::encode(caches);
  std::string removed, kept;
  // The conditional picks the variable to assign to: the id with selector "v1" goes to `removed`,
  // the other one to `kept`. The order of the listing doesn't matter.
  for (const Json::Value& c : caches) (c["selector"] == "v1" ? removed : kept) = c["cache_id"].asString();
  // Makes sure the directory exists first, or its absence at the end would prove nothing.
  ASSERT_TRUE(std::filesystem::is_directory(root() / "cloud" / "cache" / removed));
  ScriptedWindow w;
  w.choose("remove", removed);
  w.answer(true);
  w.close();
  library::cache(w.former(), w.chooser(), w.confirmer(), server_run(), root_text());
  ASSERT_EQ(w.pages.size(), 2u);
  ASSERT_EQ(w.pages[0].rows.size(), 2u);
  // A cache without a slug or label shows its id and its selector.
  for (const auto& row : w.pages[0].rows) EXPECT_EQ(row.cells.at(0), row.key);
  EXPECT_EQ(w.pages[1].note, text("cloud_done"));
  ASSERT_EQ(w.pages[1].rows.size(), 1u);
  EXPECT_EQ(w.pages[1].rows[0].key, kept);
  // The question names the cache by its id, since it has no slug to show.
  EXPECT_NE(w.questions.at(0).find(removed), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root() / "cloud" / "cache" / removed));
  // The other cache has to remain on disk, and not just in the listing.
  EXPECT_TRUE(std::filesystem::is_directory(root() / "cloud" / "cache" / kept));
}

// ---------------------------------------------------------------- sign-in

TEST_F(Pages, SigningInFromThePage) {
  settings(orvik::object({{"next_poll_ms", 0}}));
  const orvik::native_list::Run run = server_run();
  std::vector<std::string> opened;
  // Stands in for the browser: it records the address and opens nothing.
  const auto open = [&](const std::string& url) { opened.push_back(url); };
  ScriptedWindow w;
  std::string code;
  w.choose("browser");
  // Approve at the server what the page shows, then check approval.
  w.decide([&](const orvik::native_list::Page& page) -> std::optional<orvik::native_list::Choice> {
    // Read from the page as a user would. Row 1 holds the user code, and cell 1 of a row is its
    // value.
    code = page.rows.at(1).cells.at(1);
    // The approval happens inside the decision, after the page has shown the code and before
    // "continue" asks the server again.
    control("POST", "/test/approve", orvik::object({{"user_code", code}}));
    return orvik::native_list::Choice{"continue", ""};
  });
  w.choose("details");
  w.close();
  workflow::login(w.former(), w.chooser(), w.confirmer(), open, run);
  EXPECT_TRUE(w.script_errors.empty());
  // One page for each of the four steps: browser, continue, details, close.
  ASSERT_EQ(w.pages.size(), 4u);
  const auto& first = w.pages[0];
  EXPECT_EQ(first.title, text("cloud_sign_in"));
  EXPECT_EQ(first.heading, text("cloud_login_keep_pending"));
  EXPECT_TRUE(first.compact);
  EXPECT_EQ(first.rows.at(0).cells, (Words{text("status"), "pending"}));
  // The code must have the form that the rest of the program accepts, so the same pattern is used
  // here.
  EXPECT_TRUE(std::regex_match(first.rows.at(1).cells.at(1), orvik::user_code_pattern()));
  EXPECT_FALSE(first.rows.at(2).cells.at(1).empty());
  EXPECT_FALSE(first.rows.at(3).cells.at(1).empty());
  for (const auto& a : first.actions) EXPECT_TRUE(a.enabled) << a.id;
  ASSERT_EQ(opened.size(), 1u);
  // The opened address carries the code that the page displays, so the user needs no typing.
  EXPECT_EQ(opened[0], origin + "/device?user_code=" + first.rows.at(1).cells.at(1));
  EXPECT_EQ(code, first.rows.at(1).cells.at(1));
  const auto& done = w.pages[2];
  EXPECT_EQ(done.rows.at(0).cells.at(1), "signed_in");
  EXPECT_EQ(done.note, "");
  // Once signed in, nothing is left to continue, open or cancel; the details stay available.
  for (const auto& a : done.actions) EXPECT_EQ(a.enabled, a.id == "details") << a.id;
  ASSERT_EQ(w.forms.size(), 1u);
  EXPECT_EQ(orvik::decode(w.forms[0].fields.at(0).value)["status"], "signed_in");
}

// Closing the page leaves the request waiting at the server, and just a confirmed cancel ends it
// there.
TEST_F(Pages, CancellingASignInReachesTheServerAndClosingCancelsNothing) {
  const orvik::native_list::Run run = server_run();
  // Asks the server for the state of its authorizations. The length of the result also shows
  // whether a second one was created.
  const auto statuses = [&] {
    std::vector<std::string> out;
    for (const Json::Value& a : control("GET", "/test/authorizations")) out.push_back(a["status"].asString());
    return out;
  };
  const auto nothing = [](const std::string&) {};
  ScriptedWindow w;
  w.close();
  workflow::login(w.former(), w.chooser(), w.confirmer(), nothing, run);
  EXPECT_EQ(statuses(), Words{"pending"});
  // Open again: the same request; the cancel question declined, then confirmed.
  ScriptedWindow again;
  again.choose("cancel");
  again.answer(false);
  again.choose("cancel");
  again.answer(true);
  again.close();
  workflow::login(again.former(), again.chooser(), again.confirmer(), nothing, run);
  // The first page, the same after the declined question, and the cancelled state.
  ASSERT_EQ(again.pages.size(), 3u);
  // Row 3 shows the request id. Equal ids mean that the second visit took up the waiting request
  // instead of starting another.
  EXPECT_EQ(again.pages[0].rows.at(3).cells.at(1), w.pages.at(0).rows.at(3).cells.at(1));
  EXPECT_EQ(again.questions.size(), 2u);
  EXPECT_EQ(again.questions[0], text("cloud_cancel_login") + "\n" + again.pages[0].rows.at(3).cells.at(1));
  EXPECT_EQ(again.pages[2].rows.at(0).cells.at(1), "canceled");
  for (const auto& a : again.pages[2].actions) EXPECT_EQ(a.enabled, a.id == "details") << a.id;
  // Still a single authorization, now cancelled.
  EXPECT_EQ(statuses(), Words{"canceled"});
}

// The address comes from a server's answer and is handed to a program outside, so the page passes
// on nothing but a complete https address.
TEST_F(Pages, OnlyASecureSignInAddressReachesTheOpener) {
  // Other schemes, an option, plain http even to the local machine, https without a host, and a
  // leading space.
  for (const char* address :
       {"file:///etc/passwd", "--help", "javascript:alert(1)", "http://localhost/device", "https://", " https://x"}) {
    ScriptedRun run;
    run.rules.push_back({{"login"}, orvik::object({{"request_id", "req-1"}, {"status", "pending"},
                                                   {"authorization_url", address}})});
    std::vector<std::string> opened;
    ScriptedWindow w;
    w.choose("browser");
    w.close();
    workflow::login(w.former(), w.chooser(), w.confirmer(), [&](const std::string& u) { opened.push_back(u); },
                    run.runner());
    EXPECT_TRUE(opened.empty()) << address;
    // The refusal leads to a second page with a notice; the sign-in itself goes on.
    ASSERT_EQ(w.pages.size(), 2u) << address;
    EXPECT_EQ(w.pages[1].note, "OPEN_FAILED: " + text("open_failed")) << address;
  }
}

// Lists how the page derives its request id, status and notice from the first answer, and whether
// the sign-in then counts as pending.
TEST_F(Pages, SignInStatesOfThePage) {
  struct Case {
    const char* name;
    Json::Value state;  // the first run's answer, or {"error": CODE, "details": ...}
    // The request id and status the page is expected to show, and the notice above them.
    std::string request, status, notice;
    // Follows from status and id together: without an id there is nothing to resume, and a
    // completed or expired sign-in isn't pending even with one.
    bool pending;
  };
  // The id may come from the "request_id" member, from an exact resume command, or from the
  // details of an error. A command with text around it gives none.
  const std::vector<Case> cases = {
      {"resume command", orvik::decode(R"({"next_command":"orvik login --resume ab_C-9 --wait","status":"pending"})"),
       "ab_C-9", "pending", "", true},
      {"text around the command", orvik::decode(R"({"next_command":"x orvik login --resume ab --wait"})"), "", "unknown",
       "", false},
      {"no status", orvik::decode(R"({"request_id":"r1"})"), "r1", "unknown", "", true},
      {"signed in with an id", orvik::decode(R"({"request_id":"r1","status":"signed_in"})"), "r1", "signed_in", "",
       false},
      {"expired", orvik::object({{"error", "AUTH_EXPIRED"}}), "", "expired", "AUTH_EXPIRED: gone", false},
      {"outcome unknown", orvik::object({{"error", "OUTCOME_UNKNOWN"}, {"details", orvik::object({{"request_id", "r7"}})}}),
       "r7", "unknown", "OUTCOME_UNKNOWN: gone", true},
  };
  for (const Case& c : cases) {
    const orvik::native_list::Run run = [&](Words) -> Json::Value {
      // The error form of a case throws with its details, which is where OUTCOME_UNKNOWN carries
      // the id of the request that may still be open.
      if (c.state.isMember("error")) throw orvik::Error(c.state["error"].asString(), "gone", c.state.get("details", Json::Value()));
      return c.state;
    };
    ScriptedWindow w;
    w.close();
    workflow::login(w.former(), w.chooser(), w.confirmer(), [](const std::string&) {}, run);
    ASSERT_EQ(w.pages.size(), 1u) << c.name;
    EXPECT_EQ(w.pages[0].rows.at(3).cells.at(1), c.request) << c.name;
    EXPECT_EQ(w.pages[0].rows.at(0).cells.at(1), c.status) << c.name;
    EXPECT_EQ(w.pages[0].note, c.notice) << c.name;
    // The action at index 1 is available exactly while there is something to continue.
    EXPECT_EQ(w.pages[0].actions.at(1).enabled, c.pending) << c.name;
  }
  // The longest id accepted is 100 characters; the list at the end of this test has one of 101.
  EXPECT_EQ(workflow::login_request(orvik::object({{"request_id", std::string(100, 'a')}})), std::string(100, 'a'));
  EXPECT_EQ(workflow::login_request(orvik::object({{"request_id", "a-b_C"}})), "a-b_C");
  // A sign-in answer whose request id reads as an option never becomes the
  // value of --resume or --cancel.
  ScriptedRun hostile;
  // The command has the right outline, but the word in the place of the id is "--root", which
  // would be read as an option.
  hostile.rules.push_back({{"login"}, orvik::decode(R"({"next_command":"orvik login --resume --root --wait"})")});
  ScriptedWindow w;
  w.choose("continue");
  const orvik::Error e = error_of([&] {
    workflow::login(w.former(), w.chooser(), w.confirmer(), [](const std::string&) {}, hostile.runner());
  });
  EXPECT_EQ(e.code, "INVALID_RESPONSE");
  // The log ends with the opening command: the page failed before it built a second one from the
  // answer.
  EXPECT_EQ(hostile.log, (std::vector<Words>{{"login", "--no-browser", "--no-wait"}}));
  EXPECT_TRUE(w.pages.empty());
  for (const std::string& bad :
       {std::string(101, 'a'), std::string("a.b"), std::string("a b"), std::string("--root"), std::string("-x")}) {
    // Too long, a dot, a space, and two ids with a leading dash. A dash is allowed inside an id,
    // as "a-b_C" shows, but not at its start.
    EXPECT_EQ(error_of([&] { workflow::login_request(orvik::object({{"request_id", bad}})); }).code, "INVALID_RESPONSE")
        << bad;
  }
}

// ---------------------------------------------------------------- request settings

TEST_F(Pages, RequestSettingsRefuseWhatTheyCannotHoldAndKeepTheFormOpen) {
  // The options are shared by the whole process, so the test starts from empty ones and empties
  // them again at the end.
  cloud_ui::set_request_options("", "");
  ScriptedWindow w;
  // The first attempt; each also() adds another one on the same form, after the refusal before it.
  w.submit({{"timeout", "0"}});
  w.also({{"timeout", "300001"}});
  w.also({{"timeout", "12a"}});
  // A leading zero is accepted and the text is kept as typed, as the checks for "0300" below show.
  w.also({{"timeout", "0300"}, {"arch", "aarch64"}});
  workflow::request_settings(w.former());
  ASSERT_EQ(w.forms.size(), 1u);
  const auto& form = w.forms[0];
  EXPECT_EQ(form.title, text("cloud_request_settings"));
  EXPECT_EQ(form.submit_label, text("save"));
  ASSERT_EQ(form.fields.size(), 3u);
  EXPECT_EQ(form.fields[1].label, text("cloud_official_catalog") + " \u00b7 " + text("guest_arch"));
  EXPECT_EQ(form.fields[1].choices, (Words{"", "x86_64", "aarch64"}));
  EXPECT_TRUE(form.fields[2].read_only);
  const std::string timeout = "Request timeout must be 1..300000 milliseconds";
  // One error for each refused attempt: below the range, above it, and not a number.
  EXPECT_EQ(form.errors, (Words{timeout, timeout, timeout}));
  // The fourth attempt closed the form, and its values are now the options.
  EXPECT_TRUE(form.submitted);
  EXPECT_EQ(cloud_ui::request_options().timeout, "0300");
  EXPECT_EQ(cloud_ui::request_options().arch, "aarch64");
  // An architecture the drop-down does not offer, submitted all the same,
  // is refused by the submit callback and changes nothing.
  std::vector<std::string> refused;
  // A form layer of its own that calls submit directly, so a value outside the drop-down's choices
  // gets to the callback.
  workflow::request_settings([&](const std::string&, const std::vector<orvik::network_ui::Field>&,
                                 const orvik::native_list::Submit& submit, bool, const std::string&) {
    try {
      submit({{"timeout", "5000"}, {"arch", "i386"}, {"scope", ""}});
    } catch (const orvik::Error& e) {
      refused.push_back(e.what());
    }
    return false;
  });
  EXPECT_EQ(refused, Words{"Catalog architecture must be x86_64 or aarch64"});
  // The timeout sent along was valid, but it isn't stored either: the options change together or
  // not at all.
  EXPECT_EQ(cloud_ui::request_options().timeout, "0300");
  // The next form shows them; the catalogue is filtered by the architecture.
  ScriptedWindow again;
  workflow::request_settings(again.former());
  // The next form is filled from the stored options.
  EXPECT_EQ(again.forms.at(0).fields.at(0).value, "0300");
  EXPECT_EQ(again.forms.at(0).fields.at(1).value, "aarch64");
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  control("POST", "/test/holdings", orvik::decode(R"({"catalog":[
      {"system_slug":"pc","display_name":"PC","summary":"s","architectures":["x86_64"],"updated_at":"2026-01-01T00:00:00Z"},
      {"system_slug":"arm","display_name":"Arm","summary":"s","architectures":["aarch64"],"updated_at":"2026-01-01T00:00:00Z"}]})"));
  const Json::Value systems = cloud_ui::invoke(root(), {"cloud", "catalog"})["systems"];
  // The server holds a system for each architecture, and the option let just the aarch64 one
  // through.
  ASSERT_EQ(systems.size(), 1u);
  EXPECT_EQ(systems[0]["system_slug"], "arm");
  cloud_ui::set_request_options("", "");
}

// The two options are replaced as a pair. A reader in another thread must see either the old pair
// or the new one, and not the timeout of one with the architecture of the other.
TEST(RequestOptions, ReadsAndReplacementsFromManyThreads) {
  // Sets one of the two valid pairs first, since a reader may run before the first writer does.
  cloud_ui::set_request_options("1000", "x86_64");
  std::vector<std::thread> threads;
  // Atomic because the reader threads set it at the same time. It gathers the result, so the
  // checks run in the main thread.
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &torn] {
      for (int i = 0; i < 2000; ++i) {
        // Threads 0 and 2 write, threads 1 and 3 read.
        if (t % 2 == 0) {
          cloud_ui::set_request_options(i % 2 ? "1000" : "200000", i % 2 ? "x86_64" : "aarch64");
        } else {
          const cloud_ui::RequestOptions o = cloud_ui::request_options();
          const bool pair = (o.timeout == "1000" && o.arch == "x86_64") ||
                            (o.timeout == "200000" && o.arch == "aarch64");
          if (!pair) torn = true;
          const Words words = cloud_ui::request_arguments({"cloud", "catalog"});
          // The two words given plus an option and its value for both settings make six. Another
          // count means that one of them was seen empty.
          if (words.size() != 6) torn = true;
        }
      }
    });
  }
  // All threads must have ended before the flag is read and the options are emptied.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  cloud_ui::set_request_options("", "");
}

// ---------------------------------------------------------------- transfers

class TransfersPage : public Pages {
 protected:
  // Four jobs of different kinds: a running upload that holds kTaskUp, a failed export, a job
  // without stage and activity, and a completed run. A test may change them between two pages.
  Json::Value jobs = orvik::decode(R"([
      {"id":"job-up","stage":"transferring","active":true,"task_id":")" + kTaskUp + R"(","arguments":["cloud","push","vm1","repo"]},
      {"id":"job-failed","stage":"failed","active":false,"arguments":["image","export","vm1","--output","/o"]},
      {"id":"job-gone","arguments":["cloud","task","resume",")" + kTaskDown + R"("]},
      {"id":"job-done","stage":"completed","active":false,"arguments":["run","--image","/i"]}])");
  // What the page asked of the job callbacks, in order: records read, and jobs launched again.
  std::vector<std::string> reads, launches;
  // The commands for which the page wanted a new job.
  std::vector<Words> starts;
  // The job list is returned from the member at each call, so a change made by the test shows on
  // the next page. `cloud_view` selects the transfers page with the account's tasks; without it
  // the page shows the jobs alone.
  void open(ScriptedWindow& w, const orvik::native_list::Run& run, bool cloud_view) {
    workflow::transfers(
        w.former(), w.chooser(), w.confirmer(), run, [&] { return jobs; },
        [&](const std::string& id) {
          reads.push_back(id);
          return orvik::object({{"id", id}});
        },
        [&](const std::string& id) {
          launches.push_back(id);
          return orvik::object({{"id", id}, {"stage", "starting"}});
        },
        [&](Words words) {
          // Notes the words and gives back an invented id; no process is started.
          starts.push_back(words);
          return orvik::object({{"id", "job-new"}});
        },
        root_text(), cloud_view);
  }
  // Two tasks that are transferring, one in each direction, and a failed one. Their order matters,
  // since a test reads the second by its index.
  void seed_tasks() {
    control("POST", "/test/holdings", orvik::decode(R"({"tasks":[
        {"id":")" + kTaskUp + R"(","direction":"upload","stage":"transferring","revision":1},
        {"id":")" + kTaskDown + R"(","direction":"download","stage":"transferring","revision":1},
        {"id":")" + kTaskDone + R"(","direction":"upload","stage":"failed","revision":1}]})"));
  }
};

// Local jobs and the account's tasks share one list. Their row keys start with "local:" or
// "cloud:", which decides where an action on them goes.
TEST_F(TransfersPage, JobsAndTheAccountsTasks) {
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  seed_tasks();
  reset_log();
  ScriptedWindow w;
  // Four actions that succeed, two on a cloud task and two on a local job, and a last one that the
  // page doesn't offer.
  w.choose("details", "cloud:" + kTaskDown);
  w.choose("details", "local:job-failed");
  w.choose("cancel", "cloud:" + kTaskDown);
  w.answer(true);
  w.choose("resume", "local:job-failed");
  w.answer(true);
  w.choose("resume", "cloud:" + kTaskUp);  // a live job works on it: the page closes
  open(w, server_run(), true);
  ASSERT_EQ(w.pages.size(), 5u);
  const auto& first = w.pages[0];
  EXPECT_EQ(first.title, text("cloud_transfers"));
  EXPECT_EQ(first.columns, (Words{text("name"), text("status"), "ID"}));
  std::vector<Words> cells;
  for (const auto& r : first.rows) cells.push_back(r.cells);
  // The jobs come first and then the tasks, in the order they were given. A job's name follows
  // from its command, and a task shows its direction.
  EXPECT_EQ(cells, (std::vector<Words>{{text("cloud_upload"), text("cloud_stage_transferring"), "job-up"},
                                       {text("image_export"), text("cloud_stage_failed"), "job-failed"},
                                       {text("cloud_resume_transfer"), text("unknown"), "job-gone"},
                                       {text("image_run"), text("completed"), "job-done"},
                                       {"upload", text("cloud_stage_transferring"), kTaskUp},
                                       {"download", text("cloud_stage_transferring"), kTaskDown},
                                       {"upload", text("cloud_stage_failed"), kTaskDone}}));
  // The job without an "active" member counts as not running and may be resumed. kTaskUp is
  // missing because job-up is active and holds it.
  EXPECT_EQ(action_rows(first, "resume"), (Words{"local:job-failed", "local:job-gone"}));
  // Just the two tasks still transferring can be cancelled; the failed one can't, and neither can
  // local jobs.
  EXPECT_EQ(action_rows(first, "cancel"), (Words{"cloud:" + kTaskUp, "cloud:" + kTaskDown}));
  // The details of the cloud task did not go through the local reader.
  EXPECT_EQ(reads, Words{"job-failed"});
  EXPECT_EQ(launches, Words{"job-failed"});
  // Resuming a local job launches that job again instead of creating a new one.
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(control("GET", "/test/holdings")["tasks"][1]["stage"], "canceled");
  EXPECT_EQ(log("/api/v1/tasks/" + kTaskDown + "/cancel").size(), 1u);
  // The two details and the results of the cancel and the resume, one form each.
  EXPECT_EQ(w.forms.size(), 4u);
  EXPECT_EQ(w.questions.at(0), text("cloud_cancel_transfer") + "\n" + kTaskDown);

  // Once the job is no longer active, its upload task can be resumed: a new
  // job runs the resumption.
  jobs[0]["active"] = false;
  jobs[0]["stage"] = "paused";
  ScriptedWindow again;
  again.choose("resume", "cloud:" + kTaskUp);
  again.answer(true);
  again.close();
  open(again, server_run(), true);
  // The new job gets the command that resumes this very task.
  EXPECT_EQ(starts, (std::vector<Words>{{"cloud", "task", "resume", kTaskUp}}));
  // The task stays selected after it was resumed.
  EXPECT_EQ(again.pages.at(1).selected, "cloud:" + kTaskUp);
}

// Looks at the page when the account's tasks are left out, can't be listed, or are listed in part.
// The local jobs have to appear in each of these cases.
TEST_F(TransfersPage, ImageTasksListNoCloudTasksAndAFailedListingStaysUntilRefresh) {
  ScriptedRun run;
  ScriptedWindow w;
  w.close();
  open(w, run.runner(), false);
  // The image view sends no cloud command, so it also works without an account.
  EXPECT_TRUE(run.log.empty());
  ASSERT_EQ(w.pages.size(), 1u);
  EXPECT_EQ(w.pages[0].title, text("image_tasks"));
  EXPECT_EQ(w.pages[0].rows.size(), 4u);

  // Not signed in: the notice, and the jobs listed.
  ScriptedWindow signed_out;
  signed_out.close();
  open(signed_out, server_run(), true);
  ASSERT_EQ(signed_out.pages.size(), 1u);
  EXPECT_EQ(signed_out.pages[0].note, "LOGIN_REQUIRED: " + text("cloud_login_required"));
  // The four local jobs are listed although the cloud part failed.
  EXPECT_EQ(signed_out.pages[0].rows.size(), 4u);

  // A failed listing's notice stays over a listing that succeeds, until
  // refresh clears it.
  int listings = 0;
  const orvik::native_list::Run flaky = [&](Words) -> Json::Value {
    // Fails for the first listing alone; the following ones succeed with no tasks.
    if (listings++ == 0) throw orvik::Error("NETWORK_ERROR", "offline");
    return orvik::decode(R"({"tasks":[]})");
  };
  ScriptedWindow later;
  later.choose("details", "local:job-up");
  later.choose("refresh");
  later.close();
  open(later, flaky, true);
  ASSERT_EQ(later.pages.size(), 3u);
  EXPECT_EQ(later.pages[0].note, "NETWORK_ERROR: offline");
  // The second page's listing succeeded, yet the notice remains, so that the user doesn't lose it
  // by opening the details.
  EXPECT_EQ(later.pages[1].note, later.pages[0].note);
  EXPECT_EQ(later.pages[1].selected, "local:job-up");
  EXPECT_EQ(later.pages[2].note, "");

  // A task id that is no task identity ends the walk there.
  ScriptedRun listing;
  listing.rules.push_back({{"cloud", "task", "list"}, orvik::decode(R"({"tasks":[
      {"id":")" + kTaskDown + R"(","direction":"download","stage":"transferring"},
      {"id":"--confirm","direction":"upload","stage":"paused"}]})")});
  ScriptedWindow odd;
  odd.close();
  open(odd, listing.runner(), true);
  ASSERT_EQ(odd.pages.size(), 1u);
  EXPECT_EQ(odd.pages[0].note, "CLOUD_PROTOCOL_ERROR: Task identity is missing");
  // Four jobs and the one task ahead of the bad entry. Rows read before it are kept, and the bad
  // one isn't shown.
  EXPECT_EQ(odd.pages[0].rows.size(), 5u);
  EXPECT_EQ(odd.pages[0].rows.back().key, "cloud:" + kTaskDown);
}

// The page over the real job store of a data root: a failed export and a
// job that holds an upload task while it runs. The worker role of this
// program is the built executable's (see transfer_jobs_test.cpp).
class TransfersOfRealJobs : public TransfersPage {
 protected:
  // Job ids are 32 hexadecimal digits. Fixed ones let the test work out paths and lock names, and
  // recognise a worker by its command line.
  static constexpr const char* kFailed = "00000000000000000000000000000f01";
  static constexpr const char* kHolding = "00000000000000000000000000000a01";

  // The directory of a job in the store: "job-" and the id, below the forms of the data root.
  std::filesystem::path job_dir(const std::string& id) const { return root() / "forms" / "transfers" / ("job-" + id); }
  // The processes that run the worker role of `id`.
  static std::vector<pid_t> workers(const std::string& id) {
    // Looks through /proc for command lines that contain both the worker's role and the id, so
    // workers of other jobs aren't counted.
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename().string();
      // Process directories have names made of digits; the other entries of /proc are passed over.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // A process can end between the listing and this open. The stream then reads nothing, and an
      // empty line matches nothing.
      std::ifstream in(e.path() / "cmdline");
      const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The arguments in cmdline are separated by NUL bytes. The explicit length of 15 keeps the
      // one after the 14 characters, so an argument that merely begins with this word doesn't
      // match.
      if (line.find(std::string("__gui-transfer\0", 15)) != std::string::npos && line.find(id) != std::string::npos) {
        out.push_back(std::stoi(name));
      }
    }
    return out;
  }
  // Polls a job's record every 10 ms, for about 120 seconds at most. On a timeout it records a
  // failure and returns the last record, so the caller's own check still shows what was there.
  Json::Value await(const std::string& id, const std::function<bool(const Json::Value&)>& done) {
    Json::Value record;
    for (int i = 0; i < 12000; ++i) {
      record = orvik::native_transfer_jobs::read(root(), id);
      if (done(record)) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "job did not get there: " << orvik::encode(record);
    return record;
  }
  void open_real(ScriptedWindow& w) {
    namespace jobs = orvik::native_transfer_jobs;
    // A copy of the root for the callbacks, which read and launch the real jobs of this store.
    const std::filesystem::path r = root();
    workflow::transfers(
        w.former(), w.chooser(), w.confirmer(), server_run(), [r] { return jobs::list(r); },
        [r](const std::string& id) { return jobs::read(r, id); },
        [r](const std::string& id) { return jobs::launch(r, id); },
        [&](Words words) {
          // New jobs are still just noted and not started, so the test can tell a relaunched job
          // from one that was created.
          starts.push_back(words);
          return orvik::object({{"id", "job-new"}});
        },
        root_text(), true);
  }
};

// Two locks held by the test keep the situation still: one makes a job look busy, the other stops
// the resumed export long enough to count its worker.
TEST_F(TransfersOfRealJobs, ResumingAFailedJobStartsOneWorkerAndAnActiveJobKeepsItsUploadTask) {
  namespace jobs = orvik::native_transfer_jobs;
  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  seed_tasks();
  const std::string output = (base / "out" / "img").string();
  // An export of a machine that is not there yet: it fails.
  jobs::start(root(), {"image", "export", "vm1", "--output", output}, kFailed);
  // The wait is for the end of the job, and the stage then has to be the failure that makes it
  // resumable.
  EXPECT_EQ(await(kFailed, [](const Json::Value& r) { return !r["active"].asBool(); })["stage"], "failed");
  // A resumption of the upload task whose worker is busy with it (the test
  // holds its worker lock, as a worker in the middle of its run does).
  std::filesystem::create_directories(job_dir(kHolding));
  // Taken before the job is started, so the job is busy from the beginning and no worker of its
  // own can get ahead of the test.
  orvik::FileLock busy(job_dir(kHolding) / "worker.lock", false);
  const Json::Value holding = jobs::start(root(), {"cloud", "task", "resume", kTaskUp}, kHolding);
  EXPECT_TRUE(holding["active"].asBool()) << orvik::encode(holding);
  // The task id is taken from the words of the command; by it the page knows which task is held.
  EXPECT_EQ(holding["task_id"], kTaskUp);

  // The machine exists now; its export waits on its capture lock, held here,
  // so the worker that the page starts stays while it is counted.
  const orvik_cloud_test::ProgramRun made = orvik({"--root", root_text(), "create", "vm1", "--preset", "dos", "--disk-mib", "16", "--json"});
  // Without the machine the resumed export would fail again at once, and there would be no worker
  // to count.
  ASSERT_NE(made.out.find("\"ok\":true"), std::string::npos) << made.out;
  const std::filesystem::path uploads = root() / "cloud" / "uploads";
  std::filesystem::create_directories(uploads);
  // Has to be built the same way as the export builds the name of its capture, from the job's id.
  // If that derivation changes, the worker waits on another file and this lock holds nothing back.
  const std::string capture =
      "capture_" + orvik::digest("image-export-" + orvik::digest(kFailed).substr(0, 32)).substr(0, 32);
  // Close-on-exec matters here: a flock belongs to the open file, so a started worker that
  // inherited the descriptor would keep the lock held after the test closes its own.
  const int capture_lock = ::open((uploads / (capture + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(capture_lock, 0);
  // Exclusive, and held until the descriptor is closed further down.
  ASSERT_EQ(::flock(capture_lock, LOCK_EX), 0);
  // Nothing of the first, failed run is left, so a worker found later was started by the page.
  EXPECT_TRUE(workers(kFailed).empty());

  ScriptedWindow w;
  w.choose("resume", std::string("local:") + kFailed);
  w.answer(true);
  w.close();
  open_real(w);
  ASSERT_GE(w.pages.size(), 1u);
  const auto& first = w.pages[0];
  // The failed job may be resumed; the upload task its active job holds may not.
  EXPECT_EQ(action_rows(first, "resume"), (Words{std::string("local:") + kFailed})) << orvik::encode(jobs::list(root()));
  // The upload task is missing from the resumable rows because it is held, and not because it
  // isn't listed; this loop makes sure of that.
  bool listed = false;
  for (const auto& row : first.rows) listed = listed || row.key == "cloud:" + kTaskUp;
  EXPECT_TRUE(listed);
  // The job itself was launched again, and no new one was asked for.
  EXPECT_TRUE(starts.empty());
  const Json::Value resumed = await(kFailed, [](const Json::Value& r) { return r["active"].asBool(); });
  EXPECT_EQ(resumed["stage"], "transferring") << orvik::encode(resumed);
  std::vector<pid_t> running = workers(kFailed);
  // The record can say active before the worker's command line is visible in /proc, so the search
  // is repeated for up to about 5 seconds.
  for (int i = 0; i < 500 && running.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    running = workers(kFailed);
  }
  // One worker: resuming the job did not start a second one beside it.
  EXPECT_EQ(running.size(), 1u);
  EXPECT_TRUE(workers(kHolding).empty());

  ::close(capture_lock);
  // With the capture lock released by the close above, the export runs to its end, which shows
  // that the resumed job was really waiting and not stuck.
  EXPECT_EQ(await(kFailed, [](const Json::Value& r) { return !r["active"].asBool(); })["stage"], "completed");
  // The worker leaves when its job is done.
  EXPECT_TRUE(workers(kFailed).empty());
}

}  // namespace
