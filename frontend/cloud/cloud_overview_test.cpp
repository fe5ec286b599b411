// The cloud overview and the private repositories page: the account
// snapshot and the listing read through the in-process cloud commands
// against the loopback cloud test server, the sample snapshot of
// ORVIK_NATIVE_CLOUD_FIXTURE, and the display lines of both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/cloud_workflow.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/request_journal.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/text/text.h"

namespace {

namespace cloud_ui = orvik::cloud_ui;
using orvik::ui::text;
using orvik_cloud_test::error_of;

// Two spaces, a middle dot, two spaces. It is a plain char pointer, so an expected label must put
// a std::string on one side of the first plus, which is why literals next to it are wrapped in
// std::string(...).
const char* const kSep = "  \u00b7  ";

// Holds its own copies of one display field's strings. The member order matters: lines() fills it
// by position from key, label and value.
struct Line {
  std::string key, label, value;
};

// Keeps the order in which fields() returns the lines, so a test can check the order as well as
// the text.
std::vector<Line> lines(const Json::Value& snapshot) {
  std::vector<Line> out;
  for (const cloud_ui::DisplayField& f : cloud_ui::fields(snapshot)) out.push_back({f.key, f.label, f.value});
  return out;
}

// The keys in display order. Comparing the whole vector catches a line that is added, lost or
// moved, which looking up single keys with line() would not.
std::vector<std::string> keys(const Json::Value& snapshot) {
  std::vector<std::string> out;
  for (const Line& l : lines(snapshot)) out.push_back(l.key);
  return out;
}

// Returns the first line with the key. The result refers into `all`, so the vector must live as
// long as the reference does; the tests keep it in a named variable.
const Line& line(const std::vector<Line>& all, const std::string& key) {
  for (const Line& l : all) {
    if (l.key == key) return l;
  }
  // Static because the function returns a reference, which a local object would leave dangling.
  // Its empty label and value make an expectation of real text fail with a readable message
  // instead of a crash.
  static const Line none{"<missing>", "", ""};
  return none;
}

// Adds a data root and the clean-up of the fixture variable to the cloud test server's fixture, so
// a test may set ORVIK_NATIVE_CLOUD_FIXTURE freely without passing it on to the next one.
class CloudOverview : public orvik_cloud_test::CloudTest {
 protected:
  // The environment belongs to the whole process and outlives the test object. Left set, the
  // variable would make later tests read the sample in place of the server's answers.
  void TearDown() override {
    ::unsetenv("ORVIK_NATIVE_CLOUD_FIXTURE");
    // The base class cleans up last, since it owns what this class builds on, `base` among it.
    CloudTest::TearDown();
  }
  // Just a path below the test's own directory; nothing here creates it.
  std::filesystem::path root() const { return base / "root"; }
};

// Covers both kinds of value the variable takes: "1" or an empty string selects the built-in
// sample, and a path selects the file whose record is returned.
TEST_F(CloudOverview, TheSampleSnapshotStandsInForTheCommands) {
  // No command runs: the server is stopped, so any request would fail.
  stop_server();
  // An empty value is still a set variable, so it counts as a request for the sample, the same as
  // "1".
  for (const char* value : {"1", ""}) {
    ::setenv("ORVIK_NATIVE_CLOUD_FIXTURE", value, 1);
    EXPECT_EQ(cloud_ui::snapshot(root(), cloud_ui::SnapshotSection::account), cloud_ui::fixture()) << value;
  }
  // The sample is checked line by line here, since its fields cover the quota, a running task,
  // list entries and an empty list in one record.
  const std::vector<Line> all = lines(cloud_ui::fixture());
  // A list with entries gives one key for an entry, with its index, such as "tasks.0". An empty
  // list gives the bare name, as "trash" does here, and its value is then the empty-list text.
  EXPECT_EQ(keys(cloud_ui::fixture()), (std::vector<std::string>{"account", "plan", "quota", "reserved",
                                                                  "concurrency", "repositories.0", "official.0",
                                                                  "tasks.0", "cache.0", "trash"}));
  EXPECT_EQ(line(all, "quota").value, "1.5 GiB / 100.0 GiB");
  EXPECT_EQ(line(all, "tasks.0").label,
            text("cloud_upload") + kSep + text("cloud_stage_transferring") + kSep + "1.0 GiB / 4.0 GiB");
  EXPECT_EQ(line(all, "repositories.0").label, std::string("Team images") + kSep + "team-images");
  EXPECT_EQ(line(all, "official.0").value, "official://debian:latest");
  EXPECT_EQ(line(all, "trash").value, text("cloud_empty_trash"));

  // A file's record is returned as it stands, even without schema_version.
  const std::filesystem::path file = base / "snapshot.json";
  // The record has one account member and nothing else, so a default added on the way would show
  // up in the comparison below.
  orvik_cloud_test::spit(file, R"({"account":{"user_id":"u"}})");
  ::setenv("ORVIK_NATIVE_CLOUD_FIXTURE", file.c_str(), 1);
  EXPECT_EQ(cloud_ui::snapshot(root(), cloud_ui::SnapshotSection::account), orvik::decode(R"({"account":{"user_id":"u"}})"));
}

// Feeds incomplete and malformed snapshots to the display lines. Each row names the lines worth
// checking and the total, and a new odd input needs just a new row.
TEST_F(CloudOverview, LinesOfUnusualSnapshots) {
  struct Case {
    const char* name;
    const char* snapshot;
    std::vector<std::pair<std::string, std::string>> values;  // key -> value ("label:" prefix: the label)
    // Total number of lines, so that one added or lost outside `values` still fails. Ten is five
    // account lines plus one for each of the five lists, as in the sample; the waitlisted case
    // expects seven.
    std::size_t count;
  };
  // The em dash that stands for a value that is absent or of an unusable type.
  const std::string dash = "\u2014";
  const std::vector<Case> cases = {
      {"empty account, no quota", R"({"account":{}})",
       {{"account", dash}, {"plan", dash}, {"concurrency", dash}, {"quota", "0 B / 0 B"}, {"reserved", "0 B"},
        {"repositories", text("cloud_empty_repositories")}, {"tasks", text("cloud_empty_transfers")}},
       10},
      {"waitlisted", R"({"account":{"user_id":"user_w","admission_status":"waitlisted"},
                         "repositories":[{"id":"repo_1","slug":"s"}]})",
       {{"account", "user_w"}, {"quota", text("cloud_waitlisted")},
        {"label:quota", text("cloud_storage") + "\n" + text("cloud_waitlist_guidance")},
        {"repositories.0", "repo_1"}, {"label:repositories.0", "s"}},
       7},
      // Members of the wrong type read as their fallbacks; nothing throws.
      {"wrong types", R"({"account":{"user_id":{"a":1},"plan_id":[1],"max_concurrent_transfers":"x"},
                          "quota":{"used_bytes":"1024","quota_bytes":{"n":1},"reserved_bytes":-5},
                          "repositories":{"not":"a list"},
                          "tasks":[{"direction":7,"stage":["x"],"total_bytes":"4","completed_bytes":1}],
                          "caches":[{"stored_bytes":"12"}],"trash":[5]})",
       {{"account", dash}, {"plan", dash}, {"quota", "0 B / 0 B"}, {"reserved", "0 B"}, {"concurrency", "x"},
        {"repositories", text("cloud_empty_repositories")},
        {"label:tasks.0", text("cloud_transfers") + kSep + text("unknown")}, {"tasks.0", dash},
        {"label:cache.0", dash + kSep + dash + kSep + "0 B"}, {"trash.0", dash}},
       10},
      {"total from the account, no amounts for a total of 0",
       R"({"account":{"quota_bytes":2048},"quota":{"used_bytes":1024},
           "tasks":[{"kind":"download","stage":"completed","total_bytes":0,"completed_bytes":0,"task_id":"t"}]})",
       {{"quota", "1.0 KiB / 2.0 KiB"}, {"label:tasks.0", text("cloud_download") + kSep + text("completed")},
        {"tasks.0", "t"}},
       10},
      {"not an object at all", "[1,2]", {{"account", dash}, {"quota", "0 B / 0 B"}}, 10},
  };
  for (const Case& c : cases) {
    const Json::Value snapshot = orvik::decode(c.snapshot);
    // Declared before the assertion because the macro runs its statement in a block of its own; a
    // vector declared in there would be gone afterwards.
    std::vector<Line> all;
    // A fatal assertion: when lines() throws there is nothing to compare, so the remaining cases
    // are given up too.
    ASSERT_NO_THROW(all = lines(snapshot)) << c.name;
    EXPECT_EQ(all.size(), c.count) << c.name;
    for (const auto& [key, expected] : c.values) {
      // rfind with position 0 can match just at the start, so this is a prefix test that doesn't
      // search the rest of the key.
      if (key.rfind("label:", 0) == 0) {
        // Drops the six characters of "label:", so "label:tasks.0" looks up the line "tasks.0" and
        // compares its label instead of its value.
        EXPECT_EQ(line(all, key.substr(6)).label, expected) << c.name << " " << key;
      } else {
        EXPECT_EQ(line(all, key).value, expected) << c.name << " " << key;
      }
    }
  }
}

// Slugs and byte amounts are Latin text inside a right-to-left interface. The lines must wrap them
// in direction marks there, or their parts could be displayed in the wrong order.
TEST_F(CloudOverview, IdentifiersAreIsolatedLeftToRightInAnArabicInterface) {
  const Json::Value sample = cloud_ui::fixture();
  orvik::ui::Preferences arabic;
  arabic.locale = "ar";
  orvik::ui::set_preferences(arabic);
  // The lines are built while the Arabic preferences are in force, because the direction marks
  // depend on the locale at that moment.
  const std::vector<Line> all = lines(sample);
  // The preferences are process-wide, so they are put back before the first check. An assertion
  // that ends the test early then can't leave Arabic on for later tests.
  orvik::ui::set_preferences(orvik::ui::Preferences());
  // U+202A opens a left-to-right embedding and U+202C closes it. The display name stays unwrapped;
  // the slug is what gets isolated.
  EXPECT_EQ(line(all, "repositories.0").label, std::string("Team images") + kSep + "\u202ateam-images\u202c");
  const std::string amounts = std::string(kSep) + "\u202a1.0 GiB / 4.0 GiB\u202c";
  const std::string task = line(all, "tasks.0").label;
  // Guards the subtraction below: with a shorter label the unsigned difference would wrap to a
  // huge position and substr would throw.
  ASSERT_GT(task.size(), amounts.size());
  // Compares the tail alone, since the words before the amounts are translated and would tie the
  // check to the Arabic wording.
  EXPECT_EQ(task.substr(task.size() - amounts.size()), amounts);
  // Called after the preferences were reset, so both texts come back without marks.
  EXPECT_EQ(cloud_ui::ltr_label(""), "");
  EXPECT_EQ(cloud_ui::ltr_label("x"), "x");
}

// Follows one data root through three states: signed out, signed in with holdings, and waitlisted.
// The holdings stay on the server, which is how the last state can show that the lists survive.
TEST_F(CloudOverview, TheSnapshotOfTheSignedInAccount) {
  // Nobody signed in: the first command fails with the sign-in hint.
  const orvik::Error out = error_of([&] { cloud_ui::snapshot(root(), cloud_ui::SnapshotSection::account); });
  EXPECT_EQ(out.code, "LOGIN_REQUIRED");
  EXPECT_EQ(std::string(out.what()), text("cloud_login_required"));

  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  // The first listed id sorts after the second ('b' before 'a'), so a snapshot that sorted by id
  // instead of keeping the server's order would fail the check on index 0.
  const std::string first = "repo_" + std::string(32, 'b'), second = "repo_" + std::string(32, 'a');
  // The sizes are whole GiB: 10737418240 is 10 times 2^30, 1073741824 is 1 GiB and 4294967296 is 4
  // GiB, which gives "1.0 GiB / 10.0 GiB" and "1.0 GiB / 4.0 GiB" below.
  control("POST", "/test/holdings",
          orvik::decode(R"({"repositories":[{"id":")" + first + R"(","slug":"web","display_name":"Web servers"},
                                             {"id":")" + second + R"(","slug":"db","display_name":"db"}],
                            "quota":{"quota_bytes":10737418240,"used_bytes":1073741824,"reserved_bytes":0},
                            "tasks":[{"id":"task_)" + std::string(32, 'c') + R"(","direction":"upload",
                                      "stage":"transferring","completed_bytes":1073741824,
                                      "total_bytes":4294967296,"revision":1}]})"));
  // Forgets the requests made by signing in and seeding, so the counts below belong to the one
  // snapshot that follows.
  reset_log();
  const Json::Value snapshot = cloud_ui::snapshot(root(), cloud_ui::SnapshotSection::account);
  EXPECT_EQ(snapshot["account"]["user_id"], "user_1");
  ASSERT_EQ(snapshot["repositories"].size(), 2u);
  EXPECT_EQ(snapshot["repositories"][0]["id"], first);
  const std::vector<Line> all = lines(snapshot);
  EXPECT_EQ(line(all, "account").value, "user_1");
  EXPECT_EQ(line(all, "plan").value, "plan_free");
  EXPECT_EQ(line(all, "quota").value, "1.0 GiB / 10.0 GiB");
  EXPECT_EQ(line(all, "concurrency").value, "4");
  EXPECT_EQ(line(all, "repositories.0").label, std::string("Web servers") + kSep + "web");
  EXPECT_EQ(line(all, "repositories.0").value, first);
  // The display name equals the slug here, so the label shows it once instead of "db" on both
  // sides of the separator.
  EXPECT_EQ(line(all, "repositories.1").label, "db");
  EXPECT_EQ(line(all, "tasks.0").label,
            text("cloud_upload") + kSep + text("cloud_stage_transferring") + kSep + "1.0 GiB / 4.0 GiB");
  // The cloud reads reached the server, each once.
  std::vector<std::string> paths;
  for (const Json::Value& entry : log("/api/v1/")) {
    const std::string path = entry["path"].asString();
    // Cuts off the query. Without a '?' find returns npos and substr keeps the whole path.
    paths.push_back(path.substr(0, path.find('?')));
  }
  for (const char* path : {"/api/v1/me", "/api/v1/quota", "/api/v1/repositories", "/api/v1/catalog",
                           "/api/v1/tasks", "/api/v1/trash"}) {
    // Counts exact paths, so a longer path under one of these would not be counted with it.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1) << path;
  }

  // A waitlisted account keeps its user and the lists.
  script("GET", "/api/v1/me",
         orvik::decode(R"([{"status":403,"headers":{"Content-Type":"application/json"},"body":{"schema_version":1,"ok":false,"data":null,
                             "request_id":"$REQUEST_ID","observed_at":"2026-01-01T00:00:00Z","operation_state":"completed",
                             "error":{"code":"FREE_ACCOUNT_CAPACITY_WAITLISTED","message":"Waiting for capacity"}}}])"));
  // The scripted 403 must not end the snapshot: its error code is turned into the account's
  // admission status, and the other reads still supply the lists.
  const Json::Value waiting = cloud_ui::snapshot(root(), cloud_ui::SnapshotSection::account);
  EXPECT_EQ(waiting["account"]["admission_status"], "waitlisted");
  // The quota is left out instead of being set to zero, so the display can show the waiting text
  // rather than "0 B / 0 B".
  EXPECT_FALSE(waiting.isMember("quota"));
  EXPECT_EQ(waiting["repositories"].size(), 2u);
  const std::vector<Line> waiting_lines = lines(waiting);
  EXPECT_EQ(line(waiting_lines, "quota").value, text("cloud_waitlisted"));
  EXPECT_EQ(line(waiting_lines, "repositories.1").value, second);
}

// Runs the private repositories page through a scripted window, with either the in-process
// commands or a fixed answer behind it.
class RepositoriesPage : public CloudOverview {
 protected:
  // Returns when the page is left, so the choices must be scripted into `window` before this call.
  // The journal has the name "cloud-versions" because the page leads on to the versions page,
  // which records its changes there.
  void open(const orvik::native_list::Run& run) {
    const std::filesystem::path r = root();
    orvik::cloud_library_ui::repositories(window.former(), window.chooser(), window.confirmer(), run,
                                          orvik::native_request_journal::local(r, "cloud-versions"),
                                          orvik::utf8(r));
  }
  // The root is captured by value, so the runner stays valid after this function returns.
  orvik::native_list::Run server_run() {
    const std::filesystem::path r = root();
    return [r](std::vector<std::string> words) { return cloud_ui::invoke(r, words); };
  }
  // Its record of pages and forms grows over all open() calls of a test, so indexes count from the
  // first page that was shown in any of them.
  orvik::forms_testing::ScriptedWindow window;
};

// Walks from the listing to a versions page, back, into the details and through a refresh, and
// checks what each page shows and which row it selects.
TEST_F(RepositoriesPage, ListsTheAccountsRepositoriesAndComesBackToTheOneOpened) {
  // Signed out, the listing's failure leaves the page before it shows.
  const orvik::Error out = error_of([&] { open(server_run()); });
  EXPECT_EQ(out.code, "LOGIN_REQUIRED");
  EXPECT_EQ(std::string(out.what()), text("cloud_login_required"));
  EXPECT_TRUE(window.pages.empty());

  ASSERT_EQ(sign_in()["data"]["status"], "signed_in");
  // The three repositories carry less and less: a display name and slug, a slug, and a bare id.
  // They exercise the fallbacks of the name column.
  const std::string web = "repo_" + std::string(32, 'b'), db = "repo_" + std::string(32, 'a'),
                    bare = "repo_" + std::string(32, 'c');
  control("POST", "/test/holdings",
          orvik::decode(R"({"repositories":[{"id":")" + web + R"(","slug":"web","display_name":"Web servers"},
                                             {"id":")" + db + R"(","slug":"db"},
                                             {"id":")" + bare + R"("}]})"));
  // Drops the requests of the sign-in, so that the listings counted at the end are those of the
  // page.
  reset_log();
  // The script gives one step for each page: open versions of `db`, close that page, show the
  // details of `web`, refresh, close.
  window.choose("versions", db);
  window.close();  // the versions page
  window.choose("details", web);
  window.choose("refresh");
  window.close();
  open(server_run());
  EXPECT_TRUE(window.script_errors.empty());
  // Four listings and one versions page, in the order listing, versions, listing, listing,
  // listing.
  ASSERT_EQ(window.pages.size(), 5u);
  const orvik::native_list::Page& first = window.pages[0];
  EXPECT_EQ(first.title, text("cloud_private_repositories"));
  EXPECT_EQ(first.heading, orvik::utf8(root()));
  EXPECT_EQ(first.empty_text, text("cloud_empty_repositories"));
  EXPECT_EQ(first.primary, "versions");
  EXPECT_EQ(first.columns, (std::vector<std::string>{text("name"), text("cloud_repository_slug"), "ID"}));
  ASSERT_EQ(first.rows.size(), 3u);
  EXPECT_EQ(first.rows[0].key, web);
  EXPECT_EQ(first.rows[0].cells, (std::vector<std::string>{"Web servers", "web", web}));
  // Without a display name the slug is the name; the bare repository below falls back to its id
  // and leaves the slug cell empty.
  EXPECT_EQ(first.rows[1].cells, (std::vector<std::string>{"db", "db", db}));
  EXPECT_EQ(first.rows[2].cells, (std::vector<std::string>{bare, "", bare}));
  std::vector<std::string> actions;
  // "+row" marks an action that needs a selected row, so one comparison covers ids, order and that
  // property.
  for (const auto& a : first.actions) actions.push_back(a.id + (a.needs_row ? "+row" : ""));
  EXPECT_EQ(actions, (std::vector<std::string>{"versions+row", "details+row", "refresh"}));
  // The versions page of the repository chosen, under its display name.
  EXPECT_EQ(window.pages[1].title, text("cloud_versions"));
  EXPECT_EQ(window.pages[1].heading, orvik::utf8(root()) + "\ndb");
  // The page asked for the versions of the repository that was chosen, once.
  EXPECT_EQ(log("/api/v1/repositories/" + db + "/versions").size(), 1u);
  // Back from the versions page, its repository stays selected.
  EXPECT_EQ(window.pages[2].selected, db);
  // Neither coming back from the versions page nor refreshing leaves a notice.
  EXPECT_EQ(window.pages[2].note, "");
  EXPECT_EQ(window.pages[3].selected, web);
  EXPECT_EQ(window.pages[4].note, "");
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_TRUE(window.forms[0].read_only);
  EXPECT_EQ(window.forms[0].title, text("cloud_private_repositories"));
  // The details form holds the repository's JSON record as the text of its first field.
  EXPECT_EQ(orvik::decode(window.forms[0].fields.at(0).value)["display_name"], "Web servers");
  // Every pass lists again, once.
  std::size_t listings = 0;
  for (const Json::Value& entry : log("/api/v1/repositories")) {
    const std::string path = entry["path"].asString();
    // Adds 1 for an exact match. The log is selected by the path given, so the request for the
    // versions below this path has to be left out here.
    listings += path.substr(0, path.find('?')) == "/api/v1/repositories";
  }
  EXPECT_EQ(listings, 4u);
}

// An id goes into later commands as a word, so the page must refuse one that reads as an option,
// is missing, is no string or is too short before it shows a single row.
TEST_F(RepositoriesPage, AListedIdThatIsNoRepositoryIdentityShowsNothing) {
  for (const char* listing : {R"({"repositories":[{"id":"--confirm","slug":"a"}]})",
                              R"({"repositories":[{"slug":"a"}]})", R"({"repositories":[{"id":{"x":1}}]})",
                              R"({"repositories":[{"id":"repo_0123"}]})", R"({"repositories":[7]})"}) {
    // A new window for each listing, so that the check for no pages isn't affected by an earlier
    // round.
    orvik::forms_testing::ScriptedWindow fresh;
    const orvik::Error e = error_of([&] {
      // Answers with the same listing whatever the words are; just the reading of the answer is
      // under test.
      orvik::cloud_library_ui::repositories(fresh.former(), fresh.chooser(), fresh.confirmer(),
                                            [&](std::vector<std::string>) { return orvik::decode(listing); },
                                            orvik::native_request_journal::local(root(), "cloud-versions"), "");
    });
    EXPECT_EQ(e.code, "CLOUD_PROTOCOL_ERROR") << listing;
    EXPECT_STREQ(e.what(), "Repository identity is missing") << listing;
    EXPECT_TRUE(fresh.pages.empty()) << listing;
  }
  // A listing without repositories is an empty page.
  window.close();
  // The answer is an object without the "repositories" member, which reads as an empty list and
  // not as a damaged answer.
  open([](std::vector<std::string>) { return orvik::decode(R"({"other":[]})"); });
  ASSERT_EQ(window.pages.size(), 1u);
  EXPECT_TRUE(window.pages[0].rows.empty());
}

}  // namespace
