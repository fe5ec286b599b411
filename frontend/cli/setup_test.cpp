// The agent Skill setup, driven through the built executable with a private
// home, and its file-level rules on real directories.
#include "frontend/cli/setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frontend/cli/commands/test_process.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::one_envelope;
using orvik_test::Outcome;

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as an empty string, so an assertion on its text fails
  // without any exception being thrown here.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates missing parent directories first, because an output stream does not. An existing file is
// truncated, and the temporary stream closes at the end of its statement, so a child process
// started next sees all the bytes.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Content digest of every file below a directory, for "nothing changed".
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The directory iterator would throw on a missing directory, so that case gives an empty map
  // instead. Empty directories leave no entry either; the size of the map is a count of files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = orvik::digest(slurp(e.path()));
  }
  return out;
}

// Runs the setup command as a child process whose home and data locations all lie below home_. The
// helpers give the paths that the assertions then inspect directly on disk.
class Setup : public orvik_test::CliProcess {
 protected:
  void SetUp() override {
    CliProcess::SetUp();
    fs::create_directories(home() / ".codex");
    // The two fake clients differ in the execute bit: claude gets mode 0755, while opencode keeps
    // the mode of a newly written file. Detection therefore has to look at the permission and not
    // just at the name.
    put(home_ / "bin" / "claude", "#!/bin/sh\n");
    ::chmod((home_ / "bin" / "claude").c_str(), 0755);
    put(home_ / "bin" / "opencode", "not executable\n");
  }
  fs::path home() const { return home_ / "home"; }
  fs::path agents() const { return home() / ".agents" / "skills" / "orvik"; }
  // Runs "setup" with the given words plus --json and returns the parsed envelope. A non-empty
  // home_value replaces HOME. The exit status is not looked at here; callers read "ok", "data" or
  // "error" from the envelope.
  Json::Value setup(std::vector<std::string> words, const std::string& home_value = "") {
    std::vector<std::string> argv = {exe_, "setup"};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--json");
    // The child gets this list as its environment. PATH begins with the private bin directory, so
    // the fake clients are found there, and it also holds an entry that is not absolute.
    std::vector<std::string> env = {"HOME=" + (home_value.empty() ? home().string() : home_value),
                                    "LOCALAPPDATA=" + (home_ / "local").string(),
                                    "XDG_DATA_HOME=" + (home_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                    "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
                                    "PATH=" + (home_ / "bin").string() + ":relative:/usr/bin:/bin", "LANG=C.UTF-8"};
    Outcome r = spawn(argv, env);
    return one_envelope(r.out);
  }
};

// Walks one installation through its whole life. The steps build on each other's files, so their
// order matters: check, install, repeat, edit, refused changes, remove.
TEST_F(Setup, InstallCheckEditAndRemoveOfTheCodexSkill) {
  Json::Value check = setup({"--action", "check"});
  ASSERT_TRUE(check["ok"].asBool()) << check.toStyledString();
  const Json::Value& clients = check["data"]["clients"];
  EXPECT_TRUE(clients[0]["detected"].asBool());   // .codex in the home
  EXPECT_TRUE(clients[1]["detected"].asBool());   // claude on PATH
  EXPECT_FALSE(clients[2]["detected"].asBool());  // opencode is not executable
  // No --clients was given, so the run covers the two detected clients, while "clients" above
  // still lists all three. The next line shows that a check does not even create the parent
  // directory.
  EXPECT_EQ(check["data"]["results"].size(), 2u);
  EXPECT_FALSE(fs::exists(home() / ".agents"));

  Json::Value installed = setup({"--action", "install", "--clients", "codex"});
  ASSERT_TRUE(installed["ok"].asBool()) << installed.toStyledString();
  const Json::Value& result = installed["data"]["results"][0];
  EXPECT_EQ(result["skill_directory"].asString(), agents().string());
  EXPECT_EQ(result["configuration_state"].asString(), "installed");
  EXPECT_FALSE(result["installed_before"].asBool());
  // The count of six includes installation.json, which the record itself leaves out of its "files"
  // member.
  EXPECT_EQ(tree(agents()).size(), 6u);
  const Json::Value record = orvik::decode(slurp(agents() / "installation.json"));
  EXPECT_EQ(record["managed_by"].asString(), "orvik");
  EXPECT_EQ(record["clients"][0].asString(), "codex");
  EXPECT_FALSE(record["files"].isMember("installation.json"));
  EXPECT_TRUE(record["files"].isMember("references/invocation.md"));
  // The invocation text holds the executable's canonical path in single quotes, so exe_ is made
  // canonical before the comparison; a path spelled through a link would not match.
  EXPECT_NE(slurp(agents() / "references/invocation.md").find("'" + fs::canonical(exe_).string() + "' version"),
            std::string::npos);

  // Another process sees it installed and current; a repeat changes nothing.
  Json::Value again = setup({"--action", "check", "--clients", "codex"});
  EXPECT_TRUE(again["data"]["results"][0]["installed"].asBool());
  EXPECT_TRUE(again["data"]["results"][0]["matches_running_program"].asBool());
  EXPECT_TRUE(again["data"]["results"][0]["matches_running_build"].asBool());
  EXPECT_TRUE(again["data"]["results"][0]["modified_files"].empty());
  Json::Value repeat = setup({"--action", "install", "--clients", "codex"});
  EXPECT_FALSE(repeat["data"]["results"][0]["changed"].asBool());

  // A line the user added is preserved: update, install and export refuse.
  std::ofstream(agents() / "SKILL.md", std::ios::app) << "my own note\n";
  // Taken after the note was appended, so the comparison below protects the user's line as well as
  // the installed files.
  const auto before = tree(agents());
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--action", "update", "--clients", "codex"},
        std::vector<std::string>{"--action", "install", "--clients", "codex"}}) {
    Json::Value refused = setup(words);
    EXPECT_EQ(refused["error"]["code"].asString(), "SETUP_CONFLICT");
    EXPECT_EQ(refused["error"]["message"].asString(), "Skill was edited; preserve edits before updating");
    EXPECT_EQ(refused["error"]["details"]["modified_files"][0].asString(), "SKILL.md");
  }
  // One comparison covers both refused runs: no file was added, removed or rewritten with other
  // bytes.
  EXPECT_EQ(tree(agents()), before);

  // Remove keeps the edited file and deletes the rest.
  Json::Value removed = setup({"--action", "remove", "--clients", "codex"});
  EXPECT_EQ(removed["data"]["results"][0]["configuration_state"].asString(), "removed");
  EXPECT_EQ(removed["data"]["results"][0]["preserved_files"][0].asString(), "SKILL.md");
  // Six files become one, so installation.json is gone too and the edited SKILL.md stays behind
  // without a record.
  EXPECT_EQ(tree(agents()).size(), 1u);
  EXPECT_NE(slurp(agents() / "SKILL.md").find("my own note"), std::string::npos);
}

TEST_F(Setup, SharedDirectoryAndUnmanagedTargets) {
  Json::Value both = setup({"--action", "install", "--clients", "codex,opencode"});
  // Codex and opencode use the same directory, so two clients give one result, and the record in
  // that directory names both of them.
  ASSERT_EQ(both["data"]["results"].size(), 1u);
  EXPECT_EQ(orvik::decode(slurp(agents() / "installation.json"))["clients"].size(), 2u);
  // The files stay as long as the record still has another client. Removing opencode leaves codex,
  // and only the removal of codex then deletes the directory.
  EXPECT_EQ(setup({"--action", "remove", "--clients", "opencode"})["data"]["results"][0]["configuration_state"].asString(),
            "shared_installation_retained");
  EXPECT_EQ(setup({"--action", "remove", "--clients", "codex"})["data"]["results"][0]["configuration_state"].asString(),
            "removed");
  EXPECT_FALSE(fs::exists(agents()));

  // A directory with the user's own files is never written, and neither is
  // any other target of the same run.
  put(home() / ".claude" / "skills" / "orvik" / "SKILL.md", "mine\n");
  // The codex target is free and could be installed by itself. Its absence afterwards shows that
  // the conflict at claude-code stops the whole run.
  Json::Value refused = setup({"--action", "install", "--clients", "codex,claude-code"});
  EXPECT_EQ(refused["error"]["message"].asString(), "Existing unmanaged Skill will not be overwritten");
  EXPECT_FALSE(fs::exists(agents()));
  EXPECT_EQ(slurp(home() / ".claude" / "skills" / "orvik" / "SKILL.md"), "mine\n");
  // The codex installation was removed above, and update does not fall back to installing.
  EXPECT_EQ(setup({"--action", "update", "--clients", "codex"})["error"]["code"].asString(), "NOT_FOUND");

  // A dry run plans and leaves nothing behind.
  Json::Value preview = setup({"--action", "install", "--clients", "codex", "--dry-run"});
  EXPECT_EQ(preview["data"]["results"][0]["configuration_state"].asString(), "preview");
  // The preview names the same number of files that a real installation leaves on disk.
  EXPECT_EQ(preview["data"]["results"][0]["planned_files"].size(), 6u);
  EXPECT_FALSE(fs::exists(agents()));
}

TEST_F(Setup, LinksAreNotFollowed) {
  fs::create_directories(home_ / "elsewhere");
  put(home_ / "elsewhere" / "keep.txt", "keep");
  fs::create_directory_symlink(home_ / "elsewhere", home() / ".agents");
  // Creating or deleting an entry changes the modification time of a directory. Comparing it later
  // also reveals a temporary file that was written through the link and removed again, which the
  // file count would miss.
  const auto mtime = fs::last_write_time(home_ / "elsewhere");
  Json::Value refused = setup({"--action", "install", "--clients", "codex"});
  EXPECT_EQ(refused["error"]["code"].asString(), "SETUP_CONFLICT");
  EXPECT_EQ(refused["error"]["message"].asString(), "Skill setup does not follow links");
  // The error names the link itself, the first linked prefix, and not the deeper Skill directory
  // that was asked for.
  EXPECT_EQ(refused["error"]["details"]["path"].asString(), (home() / ".agents").string());
  EXPECT_EQ(tree(home_ / "elsewhere").size(), 1u);
  EXPECT_EQ(fs::last_write_time(home_ / "elsewhere"), mtime);
  // A link inside the Skill directory.
  fs::remove(home() / ".agents");
  fs::create_directories(agents());
  // The target is an ordinary readable file, yet the link is refused, even for a check that would
  // write nothing.
  fs::create_symlink(home_ / "elsewhere" / "keep.txt", agents() / "SKILL.md");
  EXPECT_EQ(setup({"--action", "check", "--clients", "codex"})["error"]["message"].asString(),
            "Skill directory contains a link or special file");
}

TEST_F(Setup, ArgumentRefusals) {
  // One row holds the words after "setup" and the exact error expected. The first word labels a
  // failed assertion.
  struct Case {
    std::vector<std::string> words;
    const char* code;
    const char* message;
  };
  // Client lists are matched literally: in "codex, opencode" the second item starts with a space
  // and is no known id, so it gets the same message as a duplicate. The last row has no --clients,
  // and the child cannot ask for them.
  const Case cases[] = {
      {{"extra"}, "INVALID_ARGUMENT",
       "Use setup [--action install|check|update|remove|export] [--clients codex,claude-code,opencode]"},
      {{"--timeout", "5"}, "INVALID_ARGUMENT", "Unknown setup option --timeout"},
      {{"--project", "/tmp"}, "INVALID_ARGUMENT", "--project requires --scope project"},
      {{"--scope", "system"}, "INVALID_ARGUMENT", "Scope must be user or project"},
      {{"--action", "frob", "--clients", "codex"}, "INVALID_ARGUMENT", "Unknown setup action"},
      {{"--clients", "codex", "--output", "/tmp/x"}, "INVALID_ARGUMENT",
       "--output is required only for setup --action export"},
      {{"--clients", "codex, opencode"}, "INVALID_ARGUMENT", "Clients must be unique: codex,claude-code,opencode"},
      {{"--clients", "codex,codex"}, "INVALID_ARGUMENT", "Clients must be unique: codex,claude-code,opencode"},
      {{"--action", "install"}, "SETUP_SELECTION_REQUIRED", "Run setup in a terminal, or specify --clients and --action"},
  };
  for (const Case& c : cases) {
    Json::Value env = setup(c.words);
    EXPECT_EQ(env["error"]["code"].asString(), c.code) << c.words[0];
    EXPECT_EQ(env["error"]["message"].asString(), c.message) << c.words[0];
  }
  // The selection error carries the three clients in its details, so a calling program can choose
  // from them without a second command.
  EXPECT_EQ(setup({"--action", "install"})["error"]["details"]["clients"].size(), 3u);
  EXPECT_EQ(setup({"--action", "check"}, "relative/home")["error"]["message"].asString(),
            "An absolute user home is required for Skill setup");
}

// Calls the file-level functions directly, without a child process. One directory is reshaped
// between the steps, so each removal below clears the way for the next refusal.
TEST(SkillFiles, QuotingSnapshotLimitsAndPublication) {
  // PowerShell writes a quote inside single quotes by doubling it. A POSIX shell cannot have one
  // there, so the next case closes the string, adds the quote in double quotes and opens the
  // string again.
  EXPECT_EQ(orvik::skill::shell_quote("/home/O'Neil/a b", true), "'/home/O''Neil/a b'");
  EXPECT_EQ(orvik::skill::shell_quote("/home/O'Neil/a b", false), "'/home/O'\"'\"'Neil/a b'");
  const fs::path dir = fs::temp_directory_path() / ("orvik-skill-" + orvik::uuid());
  const fs::path skill = dir / "out" / "skill";
  // 4194304 bytes is 4 * 1024 * 1024, exactly the limit, and is accepted. The single byte appended
  // below makes 4194305 and is refused.
  put(skill / "big.md", std::string(4194304, 'x'));
  fs::create_directories(skill / "notes");
  orvik::SkillFiles snap = orvik::skill::snapshot(skill);
  // The two entries are big.md and the empty directory, which is kept under the key "notes/" with
  // no file below it.
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.count("notes/"), 1u);
  std::ofstream(skill / "big.md", std::ios::app) << "y";
  try {
    orvik::skill::snapshot(skill);
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_STREQ(e.what(), "Skill file exceeds 4 MiB");
  }
  // Without this the oversized file could be reported first and hide the check for special files.
  fs::remove(skill / "big.md");
  // A plain open of a pipe for reading waits until a writer appears, so a snapshot that opened it
  // before testing its type could hang here.
  ASSERT_EQ(::mkfifo((skill / "pipe").c_str(), 0600), 0);
  try {
    orvik::skill::snapshot(skill);
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_STREQ(e.what(), "Skill directory contains a link or special file");
  }
  fs::remove(skill / "pipe");
  // The directory changed since it was read: nothing is replaced and the
  // staged tree is gone.
  put(skill / "a.md", "now");
  // The work area is a sibling of the Skill directory, so what is staged there is not part of the
  // tree that snapshot reads.
  EXPECT_EQ(orvik::skill::work_area(skill), dir / "out" / ".orvik-setup");
  try {
    // The expected text is "then" while the disk holds "now", so publish has to notice the
    // difference and throw before it replaces anything.
    orvik::skill::publish(skill, {{"a.md", "then"}}, {{"a.md", "new"}});
    ADD_FAILURE();
  } catch (const orvik::Error& e) {
    EXPECT_STREQ(e.what(), "Skill changed during setup; retry after reviewing changes");
  }
  EXPECT_EQ(slurp(skill / "a.md"), "now");
  // Iterating throws if the work area is missing, so it must still exist, but only entries ending
  // in .json may remain in it.
  for (const auto& e : fs::directory_iterator(dir / "out" / ".orvik-setup")) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }
  // Installation records that are not setup's own.
  struct Case {
    const char* record;
    const char* message;
  };
  // The common tail of the records. A case supplies the opening part up to a comma, and the
  // closing brace is added at the call. The tail is the same throughout, so a refusal comes from
  // the opening part.
  const std::string base = R"("managed_by":"orvik","executable":"/x","root":"/r","build_id":"b","scope":"user")";
  // The opening parts spoil one member at a time: the schema version as the text "1" in place of
  // the number 1, a file name that setup does not manage, and an unknown client.
  const Case cases[] = {
      {R"({"schema_version":"1","files":{},"clients":[],)", "Unrecognized Skill ownership record"},
      {R"({"schema_version":1,"files":{"notes.md":"x"},"clients":[],)", "Unrecognized managed file in installation record"},
      {R"({"schema_version":1,"files":{},"clients":["vim"],)", "Unrecognized client in installation record"},
  };
  for (const Case& c : cases) {
    try {
      orvik::skill::manifest({{"installation.json", std::string(c.record) + base + "}"}});
      ADD_FAILURE() << c.message;
    } catch (const orvik::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // The same tail with a known file and a known client is accepted, which confirms that the tail
  // did not cause the refusals above.
  EXPECT_TRUE(orvik::skill::manifest({{"installation.json", R"({"schema_version":1,"files":{"references/invocation.md":"x"},"clients":["codex"],)" + base + "}"}}).isObject());
  fs::remove_all(dir);
}

}  // namespace
