// The agent Skill setup page through the scripted window layer, running the
// setup command in process with a private home.
#include "frontend/ui/forms/setup_ui.h"

#include <gtest/gtest.h>

#include "frontend/platform/command_line.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::forms_testing::ScriptedWindow;

// Runs the setup page against the real setup command, with a scripted window in place of the user.
// A test queues its choices, submissions and answers first, then calls open(), which plays them
// through, and afterwards reads the recorded pages, forms and questions. The runs list keeps the
// options of each setup call in order, including the checks the page makes by itself, so indexes
// into it must count those too.
class SkillPage : public ::testing::Test {
 protected:
  // The first page is expected to report Codex as detected, so its directory has to exist before
  // open().
  void SetUp() override { fs::create_directories(home.base() / "home" / ".codex"); }
  void open() {
    orvik::setup_ui::open(window.former(), window.chooser(), window.confirmer(),
                          [this](const orvik::setup_ui::Options& options) {
                            // Recorded before the command runs, so a call that fails is listed as
                            // well.
                            runs.push_back(options);
                            std::vector<std::string> argv = {"setup"};
                            for (const auto& [key, value] : options) {
                              argv.push_back("--" + key);
                              // dry-run is a bare flag; the other options are followed by their
                              // value.
                              if (key != "dry-run") argv.push_back(value);
                            }
                            const Json::Value envelope = orvik::run_command_line(argv);
                            if (envelope["ok"].asBool()) return envelope["data"];
                            // The page expects a failed setup to throw, so the error envelope is
                            // turned back into an exception with the same code, message and
                            // details.
                            throw orvik::Error(envelope["error"]["code"].asString(),
                                               envelope["error"]["message"].asString(), envelope["error"]["details"]);
                          });
  }
  fs::path skill() const { return home.base() / "home" / ".agents" / "skills" / "orvik"; }
  Home home;
  ScriptedWindow window;
  std::vector<orvik::setup_ui::Options> runs;
};

// The first submission switches codex off and is refused by options() before any setup call, which
// is why runs holds four entries and not five. The second one keeps the defaults and goes through.
TEST_F(SkillPage, InstallPreviewsAsksAndWrites) {
  window.choose("install");
  window.submit({{"codex", "off"}});
  window.also({});
  window.answer(true);
  window.close();
  open();
  ASSERT_FALSE(window.pages.empty());
  EXPECT_EQ(window.pages[0].selected, "codex");
  EXPECT_EQ(window.pages[0].rows[0].cells[1], "Client detected \u00b7 ready to install");
  EXPECT_FALSE(window.pages[0].actions.back().enabled);  // no result yet
  const auto& form = window.forms[0];
  EXPECT_EQ(form.fields[0].value, "on");
  EXPECT_EQ(form.fields[1].value, "off");
  ASSERT_FALSE(form.errors.empty());
  EXPECT_EQ(form.errors[0], "Select at least one client.");
  ASSERT_EQ(window.questions.size(), 1u);
  EXPECT_EQ(window.questions[0], orvik::ui::text("setup_install") + "\n" + skill().string() + "\n");
  // check, preview, install, check
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[1].count("dry-run"), 1u);
  EXPECT_EQ(runs[2].count("dry-run"), 0u);
  EXPECT_EQ(runs[2].at("clients"), "codex");
  EXPECT_EQ(window.pages.back().note, orvik::ui::text("completed"));
  EXPECT_TRUE(window.pages.back().actions.back().enabled);
  EXPECT_EQ(window.pages.back().rows[0].cells[1], "Installed \u00b7 current");
  EXPECT_TRUE(home.envelope({"setup", "--action", "check"})["data"]["results"][0]["installed"].asBool());
}

// Two rounds: pages[1] follows a requested preview, pages[2] an install declined at the question.
// Both reach the command only as dry runs.
TEST_F(SkillPage, PreviewAndDeclineChangeNothing) {
  window.choose("install", "claude-code");
  window.submit({{"preview", "on"}});
  window.choose("install");
  window.submit();
  window.answer(false);
  window.close();
  open();
  EXPECT_EQ(window.forms[0].fields[1].value, "on");  // the selected row is ticked
  EXPECT_EQ(window.pages[1].note, orvik::ui::text("preview_only"));
  EXPECT_EQ(window.pages[2].note, "");
  EXPECT_FALSE(fs::exists(home.base() / "home" / ".claude" / "skills"));
  // The checks made for each page carry no dry-run, so they are left out.
  for (const auto& run : runs) {
    if (run.at("action") != "check") {
      EXPECT_EQ(run.count("dry-run"), 1u);
    }
  }
}

// The first open() installs the Skill, the second tries to update it after a local edit.
TEST_F(SkillPage, EditedSkillIsRefusedInTheForm) {
  window.choose("install");
  window.submit();
  window.answer(true);
  window.close();
  open();
  // The temporary stream closes at the end of this statement, so the added line is on disk before
  // the file is read back.
  std::ofstream(skill() / "SKILL.md", std::ios::app) << "mine\n";
  const std::string before = read_file(skill() / "SKILL.md");
  window.choose("update");
  window.submit();
  window.close();
  // The window keeps the forms of both open() calls; this count is the index of the first form of
  // the second call.
  const std::size_t forms = window.forms.size();
  open();
  const auto& form = window.forms[forms];
  ASSERT_FALSE(form.errors.empty());
  EXPECT_NE(form.errors[0].find("Skill was edited"), std::string::npos);
  EXPECT_EQ(window.pages.back().rows[0].cells[1], "Custom changes \u00b7 preserved");
  EXPECT_EQ(read_file(skill() / "SKILL.md"), before);
}

// Covers the less obvious rules: a project is ignored in user scope, a root of one space is kept,
// and "yes" does not switch a client on.
TEST(SkillOptions, BuiltFromTheForm) {
  using orvik::setup_ui::options;
  EXPECT_EQ(options("check", {{"codex", "on"}, {"opencode", "on"}, {"scope", "user"}, {"project", "/p"}}),
            (orvik::setup_ui::Options{{"action", "check"}, {"scope", "user"}, {"clients", "codex,opencode"}}));
  EXPECT_EQ(options("export", {{"codex", "on"}, {"scope", "user"}, {"output", "/o"}, {"preview", "on"}, {"root", " "}}),
            (orvik::setup_ui::Options{{"action", "export"}, {"scope", "user"}, {"clients", "codex"}, {"output", "/o"},
                                      {"dry-run", ""}, {"root", " "}}));
  EXPECT_EQ(error_of([] { options("install", {{"codex", "on"}, {"scope", "project"}}); }).what(),
            orvik::ui::text("project_directory"));
  EXPECT_EQ(error_of([] { options("export", {{"codex", "on"}, {"scope", "user"}}); }).what(),
            orvik::ui::text("output_directory"));
  EXPECT_EQ(error_of([] { options("install", {{"codex", "yes"}, {"scope", "user"}}); }).what(),
            orvik::ui::text("skill_select"));
}

}  // namespace
