// The product dialog's texts and the one-click Skill installation, with a
// private home holding one client's folder and another client on PATH.
#include "frontend/ui/forms/product_ui.h"

#include <gtest/gtest.h>

#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using namespace orvik_forms_test;
namespace product = orvik::product_ui;

TEST(ProductTexts, PublicInfoCarriesNoHostDetails) {
  Home home;
  const Json::Value info = product::public_info();
  // getMemberNames() returns the names sorted, so this compares the complete set: one extra member
  // in public_info() fails the test.
  EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"company", "version", "website"}));
  EXPECT_EQ(info["company"].asString(), "Taveron LLC");
  EXPECT_EQ(info["website"].asString(), "");
  EXPECT_FALSE(info["version"].asString().empty());
  const std::string about = product::about();
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(about.rfind("orvik " + info["version"].asString() + "\n\n", 0), 0u);
  EXPECT_NE(about.find(orvik::encode(info)), std::string::npos);
  // The about text embeds only the public members, so no trace of a member named executable may
  // show up in it.
  EXPECT_EQ(about.find("executable"), std::string::npos);
  EXPECT_EQ(product::caption(), "orvik " + info["version"].asString());
  EXPECT_NE(product::help().find("# orvik"), std::string::npos);
  // Pins the order of both lists, since the summary pairs them by index.
  EXPECT_EQ(product::client_ids(), (std::vector<std::string>{"codex", "claude-code", "opencode"}));
  EXPECT_EQ(product::client_names(), (std::vector<std::string>{"Codex", "Claude Code", "OpenCode"}));
}

TEST(ProductTexts, ClientStatusAndMessages) {
  // Codex has a result that matches the program but not the build. Claude Code is undetected, yet
  // its installation matches in full and has one modified file. OpenCode appears in neither list.
  const Json::Value check = orvik::decode(R"({
    "clients":[{"client":"codex","detected":true,"skill_directory":"/h/.agents/skills/orvik"},
               {"client":"claude-code","detected":false,"skill_directory":"/h/.claude/skills/orvik"}],
    "results":[{"skill_directory":"/h/.agents/skills/orvik","installed":true,"matches_running_program":true,
                "matches_running_build":false,"modified_files":[]},
               {"skill_directory":"/h/.claude/skills/orvik","installed":true,"matches_running_program":true,
                "matches_running_build":true,"modified_files":["SKILL.md"]}]})");
  const Json::Value codex = product::inspect_client(check, "codex");
  EXPECT_TRUE(codex["installed"].asBool());
  // One true and one false match give false, hence "update available" in the summary below.
  EXPECT_FALSE(codex["current"].asBool());
  EXPECT_TRUE(product::inspect_client(check, "opencode").isNull());
  const std::string summary = product::skill_summary(check);
  EXPECT_NE(summary.find("Codex \u2014 Installed \u00b7 update available\n/h/.agents/skills/orvik"), std::string::npos);
  // The modified file outranks both the full match and detected being false.
  EXPECT_NE(summary.find("Claude Code \u2014 Custom changes \u00b7 preserved"), std::string::npos);
  // The two line feeds after the text come from the empty directory line of a client without a
  // record.
  EXPECT_NE(summary.find("OpenCode \u2014 Client not detected; install or open it separately.\n\n"), std::string::npos);

  // One warning of each kind: the undetected client is named by its id, the other shows its bare
  // code and path.
  const std::string result = product::install_result(orvik::decode(
      R"({"results":[{"skill_directory":"/d"}],"warnings":[{"code":"CLIENT_NOT_DETECTED","client":"codex"},
          {"code":"PATH_POINTS_ELSEWHERE","path":"/usr/bin/orvik"}]})"));
  EXPECT_NE(result.find("\n\n/d\n\ncodex: " + orvik::ui::text("skill_client_missing")), std::string::npos);
  EXPECT_NE(result.find("\n\nPATH_POINTS_ELSEWHERE\n/usr/bin/orvik"), std::string::npos);

  // Covers both optional parts of the message: the path detail on its own line, then the note that
  // follows from a completed_targets list that is not empty.
  const std::string partial = product::failure(orvik::Error(
      "IO_ERROR", "disk full", orvik::object({{"path", "/p"}, {"completed_targets", orvik::array({1})}})));
  EXPECT_EQ(partial, orvik::ui::text("skill_failed") + "\nIO_ERROR: disk full\n/p\n\n" + orvik::ui::text("skill_partial"));
  // No private home is needed here, because the empty list is refused before a command runs.
  EXPECT_EQ(error_of([] { product::install({}); }).code, "INVALID_ARGUMENT");
}

// Follows one installation from detection through install and a user's edit to a refused second
// install, checking that the refusal leaves the files alone.
TEST(ProductTexts, InstallForDetectedClientsPreservesTheUsersChanges) {
  Home home;
  const fs::path h = home.base() / "home";
  // This folder alone makes Codex count as detected; no codex program is put on PATH.
  fs::create_directories(h / ".codex");
  fs::create_directories(home.base() / "bin");
  // Claude Code is found the other way, through an executable of that name on PATH, so it needs
  // the execute permission set below. OpenCode gets neither and stays undetected.
  write_file(home.base() / "bin" / "claude", "#!/bin/sh\n");
  fs::permissions(home.base() / "bin" / "claude", fs::perms::owner_all);
  setenv("PATH", (home.base().string() + "/bin:/usr/bin:/bin").c_str(), 1);
  // The dialog runs the check in its own process, which sees this PATH.
  const auto run_check = [] { return orvik::run_command_line({"setup", "--action", "check"})["data"]; };
  Json::Value before = run_check();
  const std::string summary = product::skill_summary(before);
  EXPECT_NE(summary.find("Codex \u2014 Client detected \u00b7 ready to install"), std::string::npos) << summary;
  EXPECT_NE(summary.find("Claude Code \u2014 Client detected \u00b7 ready to install"), std::string::npos);
  EXPECT_NE(summary.find("OpenCode \u2014 Client not detected; install or open it separately."), std::string::npos);

  const Json::Value installed = product::install({"codex"});
  const fs::path skill = h / ".agents" / "skills" / "orvik";
  EXPECT_EQ(installed["results"][0]["skill_directory"].asString(), skill.string());
  // Another process sees the installation.
  Json::Value after = home.envelope({"setup", "--action", "check"})["data"];
  EXPECT_TRUE(product::inspect_client(after, "codex")["installed"].asBool());
  EXPECT_FALSE(product::inspect_client(after, "codex")["modified"].asBool());

  // Appending keeps the shipped text and adds one line, which is enough for the check to list the
  // file as modified.
  std::ofstream(skill / "SKILL.md", std::ios::app) << "my line\n";
  // Records the names and checksums of all files in the skill folder. The sort is needed because
  // find gives no fixed order, and the two outputs are compared as text.
  const std::string sums = home.tool({"/bin/sh", "-c", "cd '" + skill.string() + "' && find . -type f | sort | xargs sha256sum"}).out;
  EXPECT_NE(product::skill_summary(run_check()).find("Codex \u2014 Custom changes \u00b7 preserved"), std::string::npos);
  // The same call succeeded above; the edited file is what turns it into a conflict.
  const orvik::Error refused = error_of([] { product::install({"codex"}); });
  EXPECT_EQ(refused.code, "SETUP_CONFLICT");
  EXPECT_EQ(product::failure(refused).rfind("Installation stopped to preserve existing changes.", 0), 0u);
  // Equal output means that no file was added, removed or rewritten by the refused install.
  EXPECT_EQ(home.tool({"/bin/sh", "-c", "cd '" + skill.string() + "' && find . -type f | sort | xargs sha256sum"}).out, sums);
}

}  // namespace
