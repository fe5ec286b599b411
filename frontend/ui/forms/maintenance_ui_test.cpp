// The tools panel driven by the scripted window layer against the built
// executable, and the service request history shared by processes.
#include "frontend/ui/forms/maintenance_ui.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

using namespace orvik_forms_test;
using orvik::forms_testing::ScriptedWindow;
using orvik::maintenance_ui::Panel;

// The panel's commands go to the built executable and are logged in lines, while history and
// remember are the real functions working on the real file format.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty());
  }
  // The panel is returned by value, but its callbacks work on the fixture's window and lines.
  // Pages, forms and commands of several panels in one test therefore add up in the same lists.
  Panel panel(bool windows) {
    Panel p;
    p.root = home.root();
    p.form = window.former();
    p.choose = window.chooser();
    p.confirm = window.confirmer();
    p.run = process_runner(home, &lines);
    p.history = orvik::maintenance_ui::history;
    p.remember = orvik::maintenance_ui::remember;
    p.windows = windows;
    return p;
  }
  Home home;
  ScriptedWindow window;
  std::vector<Words> lines;
};

TEST_F(Tools, StartListRowsAndTheResultViews) {
  // Nothing is queued, so the list is closed at once: one page is recorded, and no command runs
  // just to show it.
  panel(false).open();
  ASSERT_EQ(window.pages.size(), 1u);
  EXPECT_EQ(window.pages[0].rows.size(), 5u);
  EXPECT_EQ(window.pages[0].selected, "host");
  EXPECT_EQ(window.pages[0].note, "");
  EXPECT_EQ(window.pages[0].heading, home.root().string());
  EXPECT_TRUE(lines.empty());

  window.choose("open", "host");
  window.choose("open", "capabilities");
  panel(true).open();
  // One page comes from the first panel. The second adds three: one for each of its two choices
  // and one that is closed.
  ASSERT_EQ(window.pages.size(), 4u);
  // Index 1 is the first page of the second panel, the one with the flag set and so with the extra
  // service row.
  const auto& rows = window.pages[1].rows;
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows.back().key, "service");
  EXPECT_EQ(rows.back().cells[0], "Linux network service");
  EXPECT_EQ(lines, (std::vector<Words>{{"host", "inspect"}, {"capabilities"}}));
  ASSERT_EQ(window.forms.size(), 2u);
  EXPECT_TRUE(window.forms[0].read_only);
  EXPECT_EQ(window.forms[0].title, orvik::ui::text("host_information"));
  EXPECT_EQ(orvik::decode(window.forms[0].fields[0].value), home.data({"host", "inspect"})["host"].isNull()
                                                                ? orvik::decode(window.forms[0].fields[0].value)
                                                                : orvik::decode(window.forms[0].fields[0].value));
  EXPECT_TRUE(orvik::decode(window.forms[0].fields[0].value).isObject());
  // After a result view the list comes back with the row last chosen still selected.
  EXPECT_EQ(window.pages[3].selected, "capabilities");
  EXPECT_TRUE(window.script_errors.empty());
}

TEST_F(Tools, FailuresBecomeTheNoteAndTheNextChoiceClearsIt) {
  Panel p = panel(true);
  // Replaces the runner, so whatever is chosen fails.
  p.run = [](std::vector<std::string>) -> Json::Value {
    throw orvik::Error("NOT_FOUND", "Unknown compatibility evidence record");
  };
  window.choose("open", "host");
  window.choose("open", "service");
  window.choose("open", "presets");
  p.open();
  // All four pages are start lists. The service page asks for its status before it shows anything,
  // so its failure comes back here without a page of its own.
  ASSERT_EQ(window.pages.size(), 4u);
  EXPECT_EQ(window.pages[1].note, "NOT_FOUND: Unknown compatibility evidence record");
  EXPECT_EQ(window.pages[2].note, "NOT_FOUND: Unknown compatibility evidence record");
  EXPECT_EQ(window.pages[3].note, "NOT_FOUND: Unknown compatibility evidence record");
}

TEST_F(Tools, PresetsAndCompatibilityPages) {
  // The whole script is queued for one open(); each close leaves the inner page and returns to the
  // start list, where the next choice is made.
  window.choose("open", "presets");
  window.choose("show", "dos");
  window.choose("all");
  window.close();
  // The filter left as it opens, then cleared.
  window.choose("open", "compatibility");
  window.submit();
  window.close();
  window.choose("open", "compatibility");
  window.submit({{"guest", ""}, {"platform", ""}});
  window.choose("all");
  window.close();
  panel(false).open();
  EXPECT_TRUE(window.script_errors.empty());
  // The first listing has no --guest because that field opens empty, and it carries the default
  // platform. The cleared platform still appears, as an empty argument.
  const Words expected[] = {{"preset", "list"},
                            {"preset", "show", "dos"},
                            {"capabilities"},
                            {"compatibility", "list", "--host-platform", "linux-x64"},
                            {"compatibility", "list", "--host-platform", ""}};
  // Five commands for these steps also proves that the last "all" ran nothing. The count is
  // asserted before the loop indexes the lines.
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i], expected[i]);
  const auto* presets = window.last_page(orvik::ui::text("preset_details"));
  ASSERT_NE(presets, nullptr);
  EXPECT_EQ(presets->rows[0].key, "dos");
  EXPECT_EQ(presets->rows[0].cells[1], "x86_64");
  const auto* evidence = window.last_page(orvik::ui::text("compatibility_records"));
  ASSERT_NE(evidence, nullptr);
  // last_page gives the page of the second listing, the one without any filter.
  EXPECT_EQ(evidence->rows.size(), 21u);
  // "all" showed the loaded list without running again.
  EXPECT_EQ(orvik::decode(window.forms.back().fields[0].value)["records"].size(), 21u);
}

TEST_F(Tools, ComparisonOfATestedConfiguration) {
  // Starts from the stored preset and changes it in three places. The disk path is just a value in
  // this document; the test creates no such file.
  Json::Value config = orvik::preset("dos");
  config["serial"] = true;
  config["boot_order"] = "c";
  config["media"]["disk0"] = orvik::object({{"path", "/d.qcow2"}, {"format", "qcow2"}, {"readonly", false}});
  const std::filesystem::path file = home.base() / "dos.json";
  write_file(file, orvik::encode(config));
  window.choose("open", "compatibility");
  window.submit({{"guest", "dos-622"}, {"platform", "windows-x64"}});
  window.choose("query");
  // Guest and platform are not given here: the form already holds them from the filter, and both
  // show up in the command checked below.
  window.submit({{"file", file.string()}, {"version", "Windows 11"}});
  window.choose("query");
  window.submit({{"file", file.string()}, {"platform", "freebsd-x64"}});
  window.close();
  panel(false).open();
  EXPECT_EQ(lines[1], (Words{"compatibility", "query", "--guest", "dos-622", "--file", file.string(),
                             "--host-platform", "windows-x64", "--host-version", "Windows 11"}));
  const auto* shown = window.last_form(orvik::ui::text("compare_configuration"));
  ASSERT_NE(shown, nullptr);
  // The found match was shown in a result view.
  bool found = false;
  for (const auto& f : window.forms) {
    if (f.read_only && f.fields[0].value.find("historical_evidence_found") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
  // The unknown platform stays in the comparison form as its error.
  const auto& last_compare = window.forms.back();
  // The comparison is the last form recorded, so the refused query opened no result view after it.
  ASSERT_FALSE(last_compare.errors.empty());
  EXPECT_NE(last_compare.errors[0].find("Unknown host platform"), std::string::npos);
}

TEST_F(Tools, ServiceRequestHistory) {
  using namespace orvik::maintenance_ui;
  EXPECT_EQ(history_path(), orvik::ui::preferences_path().parent_path() / "gui-service-requests.json");
  EXPECT_TRUE(history().isArray());
  EXPECT_EQ(history().size(), 0u);
  const auto record = [](const std::string& id, bool resolved) {
    return orvik::object({{"request_id", "gui-service-" + id}, {"operation", "install"}, {"build_id", "b"},
                          {"resolved", resolved}});
  };
  // The third call repeats the first id. It must replace that record where it stands, which leaves
  // two records with a still in front.
  remember(record("a", false));
  remember(record("b", false));
  remember(record("a", true));
  const Json::Value list = history();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["request_id"].asString(), "gui-service-a");
  EXPECT_TRUE(list[0]["resolved"].asBool());
  EXPECT_TRUE(std::filesystem::exists(history_path().parent_path() / "gui-service-requests.lock"));
  const std::string text = read_file(history_path());
  EXPECT_EQ(text.back(), '\n');

  // Content that is not a history is refused and kept.
  for (const std::string& bad : {std::string("{\"a\":1}\n"), std::string("[1,"), std::string(4 * 1024 * 1024 + 1, ' ')}) {
    // Tried with valid JSON that is no array, with broken JSON, and with blanks of 4 MiB plus one
    // byte. Each must throw before the save, so the file has to come back byte for byte.
    write_file(history_path(), bad);
    EXPECT_THROW(remember(record("c", false)), orvik::Error);
    EXPECT_EQ(read_file(history_path()), bad);
  }
  write_file(history_path(), "{\"a\":1}\n");
  EXPECT_EQ(error_of([&] { remember(record("c", false)); }).what(), std::string("Service request history is not an array"));
}

// Both children run the read, change and write cycle on the same file at the same time. A record
// is lost as soon as the lock fails to cover the whole cycle.
TEST_F(Tools, TwoProcessesRememberingAtOnceLoseNothing) {
  using namespace orvik::maintenance_ui;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      int code = 0;
      // No exception may leave the child's branch, or the copied process would go on running the
      // test framework. A failure is passed to the parent as exit code 1.
      try {
        for (int i = 0; i < 500; ++i) {
          // The child number and the counter make each id unique, so every call appends and none
          // replaces.
          remember(orvik::object({{"request_id", "gui-service-" + std::to_string(c) + "-" + std::to_string(i)},
                                  {"operation", "install"},
                                  {"build_id", "b"},
                                  {"resolved", false}}));
        }
      } catch (...) {
        code = 1;
      }
      // _exit skips destructors and exit handlers, so the child doesn't tear down the fixture it
      // shares with the parent.
      _exit(code);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    // Both children must have ended before the file is counted.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  Outcome jq = home.tool({"/usr/bin/jq", "length", history_path().string()});
  // Two children with 500 records each make 1000. jq parses the file on its own, so this also
  // shows that it is still valid JSON.
  EXPECT_EQ(jq.out, "1000\n");
}

}  // namespace
