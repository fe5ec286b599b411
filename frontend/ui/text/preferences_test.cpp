// The interface preferences: the loader and the update in this process, and
// the preferences command of the built executable with a private per-user
// folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmake/test-environment.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using orvik::ui::Preferences;

// A file that cannot be opened reads as an empty string, so comparing the result with expected
// contents also catches a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the folders first, because SetUp only names them. The stream truncates an older file and
// is closed when the statement ends, before the code under test reads it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Bad JSON records a failure but does not stop the test. Comparing parsed values instead of text
// leaves member order and spacing out of the comparison.
Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text;
  return value;
}

// A private per-user folder for the process and for the children it runs.
class PreferencesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvik-ui-prefs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      // Only variables that are set are recorded; one that is missing here must be missing again
      // after the test.
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
    }
    setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
    // Spelled out instead of taken from preferences_path(), so that the tests check that function
    // against an independent path. Nothing is created yet: a test starts without a file.
    file_ = home_ / "local" / "orvik" / "ui-preferences.json";
  }
  void TearDown() override {
    // Everything is unset before the saved values return, so a variable that only a test
    // introduced does not reach the next one.
    for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME", "LC_ALL", "LC_MESSAGES", "LANG"}) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    fs::remove_all(home_);
  }

  struct Outcome {
    // Stays -1 for a child that did not exit by itself, for example one ended by a signal.
    int status = -1;
    std::string out;
    Json::Value envelope;
  };

  // Starts `orvik ARGS` with the private folder and `lang` as LANG; the
  // caller waits with finish().
  pid_t start(const std::vector<std::string>& args, const std::string& lang, int* out_fd) {
    const char* exe = std::getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    std::vector<std::string> argv = {exe ? exe : "orvik"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The child's environment is built from nothing. An LC_ALL or LC_MESSAGES of the machine would
    // otherwise take precedence over the LANG a test passes.
    std::vector<std::string> env = {"HOME=" + (home_ / "home").string(), "LOCALAPPDATA=" + (home_ / "local").string(),
                                    "XDG_DATA_HOME=" + (home_ / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "config").string(), "PATH=/usr/bin:/bin"};
    if (!lang.empty()) env.push_back("LANG=" + lang);
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the executed program, and out of
    // children started later. The copy that dup2 makes as standard output does not carry the flag
    // and stays open.
    EXPECT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> cargv, cenv;
      // These are pointers into the strings of argv and env, which must stay alive and unchanged
      // until execve. Both arrays need the closing null pointer.
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      for (auto& e : env) cenv.push_back(e.data());
      // Ended with the test program when it is killed.
      std::string test_home = orvik_test_home_entry();
      cenv.push_back(test_home.data());
      cenv.push_back(nullptr);
      // Only standard output is captured, as the JSON envelope is read from there; standard error
      // still goes to the test program's own.
      dup2(pipe_fds[1], 1);
      execve(cargv[0], cargv.data(), cenv.data());
      // Reached only when execve fails. _exit skips the exit handlers and buffered output copied
      // from the test program, which would otherwise run or appear twice.
      _exit(127);
    }
    // The parent must give up its write end, or finish() would wait for an end of file that never
    // comes.
    close(pipe_fds[1]);
    *out_fd = pipe_fds[0];
    return pid;
  }

  static Outcome finish(pid_t pid, int fd) {
    // Reads to the end of the output before waiting: a child that fills the pipe would block in
    // its write, and a parent already in waitpid would never empty it.
    Outcome r;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) r.out.append(buffer, static_cast<size_t>(n));
    close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Output that is not JSON is reported by parse(), so even a command expected to fail has to
    // print an envelope.
    r.envelope = parse(r.out);
    return r;
  }

  Outcome orvik(const std::vector<std::string>& args, const std::string& lang = "C.UTF-8") {
    int fd = -1;
    pid_t pid = start(args, lang, &fd);
    return finish(pid, fd);
  }

  // A missing "ok" also reads as false, so it is the exact code and message that tell a proper
  // refusal from some other envelope.
  static void expect_refused(const Outcome& r, const std::string& message) {
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(r.envelope["ok"].asBool()) << r.out;
    EXPECT_EQ(r.envelope["error"]["code"].asString(), "INVALID_ARGUMENT") << r.out;
    EXPECT_EQ(r.envelope["error"]["message"].asString(), message) << r.out;
  }

  fs::path home_;
  fs::path file_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(PreferencesHome, FileLiesBesideTheDefaultDataRoot) {
  EXPECT_EQ(orvik::ui::preferences_path(), home_ / "local" / "orvik" / "ui-preferences.json");
  // With LOCALAPPDATA gone the path follows XDG_DATA_HOME, and with HOME gone as well there is no
  // folder to derive it from. TearDown restores all three.
  unsetenv("LOCALAPPDATA");
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  EXPECT_EQ(orvik::ui::preferences_path(), home_ / "data" / "orvik" / "ui-preferences.json");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_THROW(orvik::ui::preferences_path(), orvik::Error);
  // Without a per-user folder the loader still answers the defaults.
  EXPECT_EQ(orvik::ui::load_preferences(), Preferences{});
}

TEST_F(PreferencesHome, LoaderReadsOnlySupportedValues) {
  // An unsupported string costs only its own member: "FR" beside "dark" gives system and dark. An
  // array or object as locale or theme resets both, so ["de"] beside "dark" gives system twice. A
  // file with a byte that is not UTF-8 is dropped whole, although its locale "fr" is a supported
  // one.
  const std::pair<const char*, Preferences> cases[] = {
      {R"({"locale":"de","theme":"dark"})", {"de", "dark"}},
      {R"({"locale":"zh-TW"})", {"zh-TW", "system"}},
      {R"({"theme":"light","other":[1,2]})", {"system", "light"}},
      {R"({"locale":"FR","theme":"dark"})", {"system", "dark"}},
      {R"({"locale":"zh-cn","theme":"auto"})", {"system", "system"}},
      {R"({"locale":"","theme":1})", {"system", "system"}},
      {R"({"locale":null,"theme":true})", {"system", "system"}},
      {R"({"locale":["de"],"theme":"dark"})", {"system", "system"}},
      {R"({"locale":"de","theme":{"x":1}})", {"system", "system"}},
      {R"(["de","dark"])", {"system", "system"}},
      {R"("dark")", {"system", "system"}},
      {R"({"locale":"de",)", {"system", "system"}},
      {"", {"system", "system"}},
      {"\xff\xfe{}", {"system", "system"}},
      {"{\"locale\":\"fr\",\"n\xe8me\":1}", {"system", "system"}},
  };
  // No file has been written at this point, which covers the missing file.
  EXPECT_EQ(orvik::ui::load_preferences(), Preferences{});
  for (const auto& [content, expected] : cases) {
    write_file(file_, content);
    EXPECT_EQ(orvik::ui::load_preferences(), expected) << content;
  }
  // Over 4 MiB, or a directory under the name: the defaults.
  write_file(file_, R"({"locale":"de","pad":")" + std::string(4u << 20, 'x') + "\"}");
  // The padding alone is 4,194,304 characters, so the JSON around it takes the file over the
  // limit. The document is otherwise valid and names "de", so the defaults can only come from its
  // size.
  EXPECT_EQ(orvik::ui::load_preferences(), Preferences{});
  // The regular file has to go first, since a directory cannot be created under a name already in
  // use.
  fs::remove(file_);
  fs::create_directories(file_);
  EXPECT_EQ(orvik::ui::load_preferences(), Preferences{});
}

TEST_F(PreferencesHome, UpdateKeepsOtherMembersAndRefusesBadDocuments) {
  write_file(file_, R"({"schema_version":7,"theme":"light","window":{"x":3},"locale":"fr"})");
  // Only the locale is passed; "light" in the result comes from the file, as the returned record
  // is read back after the write.
  EXPECT_EQ(orvik::ui::update_preferences(std::string("de"), std::nullopt), (Preferences{"de", "light"}));
  Json::Value saved = parse(read_file(file_));
  // The version found in the file stays 7 and is not set back to 1.
  EXPECT_EQ(saved["schema_version"].asInt(), 7);
  EXPECT_EQ(saved["window"]["x"].asInt(), 3);
  EXPECT_EQ(saved["locale"].asString(), "de");
  EXPECT_EQ(saved["theme"].asString(), "light");
  // The update does not change this process's record.
  orvik::ui::set_preferences({"ja", "dark"});
  // The file now holds de and system while the process record holds ja and dark, so a change
  // leaking from one to the other would show.
  orvik::ui::update_preferences(std::nullopt, std::string("system"));
  EXPECT_EQ(orvik::ui::preferences(), (Preferences{"ja", "dark"}));
  // The record belongs to the process and outlives this test, so it is put back to the defaults.
  orvik::ui::set_preferences({});

  // A member the readers cannot use is replaced only when a value is given.
  write_file(file_, R"({"locale":["x"]})");
  // "dark" is written, yet the defaults come back: the array left as locale makes the loader reset
  // both members.
  EXPECT_EQ(orvik::ui::update_preferences(std::nullopt, std::string("dark")), Preferences{});
  EXPECT_EQ(parse(read_file(file_))["locale"], parse(R"(["x"])"));
  // Replacing the array makes the file usable again, and the "dark" saved by the previous call
  // becomes visible.
  EXPECT_EQ(orvik::ui::update_preferences(std::string("ko"), std::nullopt), (Preferences{"ko", "dark"}));

  // A null message means that only the prefix "Invalid JSON: " is compared, because the rest is
  // the reader's wording.
  const std::pair<const char*, const char*> refused[] = {
      {R"(["de"])", "Interface preferences must be a JSON object"},
      {"17", "Interface preferences must be a JSON object"},
      {R"({"locale":)", nullptr},  // the JSON reader's own message
      // Not UTF-8: rewriting would replace the bytes of the other member.
      {"{\"locale\":\"fr\",\"n\xe8me\":1}", "Invalid JSON: text is not valid UTF-8"},
  };
  for (const auto& [content, message] : refused) {
    write_file(file_, content);
    try {
      orvik::ui::update_preferences(std::string("de"), std::nullopt);
      ADD_FAILURE() << content;
    } catch (const orvik::Error& e) {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT");
      if (message) {
        EXPECT_STREQ(e.what(), message);
      } else {
        EXPECT_EQ(std::string(e.what()).rfind("Invalid JSON: ", 0), 0u) << e.what();
      }
    }
    // Compared as bytes, so rewriting the same content in another layout would fail too.
    EXPECT_EQ(read_file(file_), content);
  }
}

TEST_F(PreferencesHome, ShowWithoutFileAndTheUserLocale) {
  const std::pair<const char*, const char*> cases[] = {
      {"zh_HK.UTF-8", "zh-TW"}, {"zh_SG", "zh-CN"}, {"pt_PT", "pt-BR"}, {"de_AT.UTF-8", "de"},
      {"nl_NL", "en"},          {"C", "en"},        {"", "en"},         {"ar_EG.UTF-8", "ar"}};
  for (const auto& [lang, locale] : cases) {
    // Each locale needs its own process, because it is taken from the environment given to the
    // child.
    Outcome r = orvik({"preferences", "show"}, lang);
    // Stops the test here, as the members read below exist only in a successful answer.
    ASSERT_EQ(r.status, 0) << r.out;
    const Json::Value& data = r.envelope["data"];
    EXPECT_EQ(r.envelope["operation_state"].asString(), "completed");
    EXPECT_EQ(data["scope"].asString(), "host-user");
    EXPECT_EQ(data["path"].asString(), file_.string());
    EXPECT_EQ(data["saved"]["locale"].asString(), "system");
    EXPECT_EQ(data["saved"]["theme"].asString(), "system");
    // The command leaves a "system" theme open: the value is null and the source says that the
    // desktop decides.
    EXPECT_TRUE(data["resolved"]["theme"].isNull());
    EXPECT_EQ(data["resolved"]["theme_source"].asString(), "native-system");
    EXPECT_EQ(data["resolved"]["locale"].asString(), locale) << lang;
    // Converted to a string because comparing two character pointers would compare addresses, not
    // text.
    EXPECT_EQ(data["resolved"]["rtl"].asBool(), std::string(locale) == "ar") << lang;
  }
  EXPECT_FALSE(fs::exists(file_)) << "show wrote the file";
}

TEST_F(PreferencesHome, SetWritesTheFileAndRefusalsKeepIt) {
  // The theme is valid, so the refusal can only come from the extra option.
  Outcome r = orvik({"preferences", "set", "--theme", "dark", "--root", "ignored"});
  expect_refused(r, "Preferences does not accept --root");
  r = orvik({"preferences", "set", "--theme", "dark"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["saved"]["theme"].asString(), "dark");
  EXPECT_EQ(r.envelope["data"]["saved"]["locale"].asString(), "system");
  EXPECT_EQ(r.envelope["data"]["resolved"]["theme"].asString(), "dark");
  EXPECT_EQ(r.envelope["data"]["resolved"]["theme_source"].asString(), "preference");
  const std::string written = read_file(file_);
  // Only the member given is written, with the version. The locale shown as "system" above is the
  // default for a missing member, not something saved.
  EXPECT_EQ(written, "{\"schema_version\":1,\"theme\":\"dark\"}\n");
  // The mask keeps the nine permission bits, which must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The lock file remains after the command has ended, while the data directory beside it has not
  // been created.
  EXPECT_TRUE(fs::exists(file_.parent_path() / "ui-preferences.lock"));
  EXPECT_TRUE(fs::is_directory(file_.parent_path() / "data") == false);

  // The pair "de" and "Dark" shows that the values are checked together: the good locale must not
  // be saved when the theme is refused.
  const std::vector<std::vector<std::string>> bad_values = {
      {"preferences", "set", "--locale", "FR"},     {"preferences", "set", "--locale", "zh-cn"},
      {"preferences", "set", "--locale", ""},       {"preferences", "set", "--theme", "auto"},
      {"preferences", "set"},                       {"preferences", "set", "--locale", "de", "--theme", "Dark"},
      {"preferences", "set", "--locale", "de_DE"},  {"preferences", "set", "--theme", ""}};
  for (const auto& args : bad_values) {
    expect_refused(orvik(args), "Unsupported interface preference");
    EXPECT_EQ(read_file(file_), written);
  }
  // These calls are refused for their form, not for a preference value, and each has its own
  // message. The file is compared once after all of them.
  expect_refused(orvik({"preferences", "show", "--locale", "en"}), "Preferences does not accept --locale");
  expect_refused(orvik({"preferences", "get"}), "Use preferences show or preferences set --locale LOCALE --theme THEME");
  expect_refused(orvik({"preferences", "show", "extra"}),
                 "Use preferences show or preferences set --locale LOCALE --theme THEME");
  expect_refused(orvik({"preferences", "set", "--theme", "dark", "--request-id", "a.b"}), "Invalid request ID");
  expect_refused(orvik({"preferences", "--json"}), "Missing command argument; use --help");
  EXPECT_EQ(read_file(file_), written);

  r = orvik({"preferences", "set", "--locale", "ar", "--request-id", "pref-1", "--json"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["request_id"].asString(), "pref-1");
  EXPECT_EQ(r.envelope["data"]["resolved"]["locale"].asString(), "ar");
  EXPECT_TRUE(r.envelope["data"]["resolved"]["rtl"].asBool());
  // Setting the locale keeps the theme saved by the earlier command.
  EXPECT_EQ(parse(read_file(file_)), parse(R"({"schema_version":1,"theme":"dark","locale":"ar"})"));
}

TEST_F(PreferencesHome, UnknownMembersAndVersionSurviveTheCommand) {
  // Known members with unusable values stand beside an unknown one and a higher version, so a
  // rewrite can lose something in several ways.
  write_file(file_, R"({"schema_version":7,"extra":{"a":[1,"b"]},"locale":"FR","theme":1})");
  Outcome r = orvik({"preferences", "show"}, "de_DE.UTF-8");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.envelope["data"]["saved"]["locale"].asString(), "system");
  EXPECT_EQ(r.envelope["data"]["saved"]["theme"].asString(), "system");
  // "FR" reads as "system", so the user's locale de_DE decides.
  EXPECT_EQ(r.envelope["data"]["resolved"]["locale"].asString(), "de");
  r = orvik({"preferences", "set", "--theme", "light"});
  ASSERT_EQ(r.status, 0) << r.out;
  // The unusable theme is replaced because a value was given, while the equally unusable "FR"
  // stays as it was.
  EXPECT_EQ(parse(read_file(file_)), parse(R"({"schema_version":7,"extra":{"a":[1,"b"]},"locale":"FR","theme":"light"})"));
  EXPECT_EQ(r.envelope["data"]["saved"]["locale"].asString(), "system");
}

// Ten processes set the locale and ten the theme at the same time: each
// rewrites the whole file under the lock, so neither change is lost.
TEST_F(PreferencesHome, ParallelSetsKeepBothChanges) {
  // The file starts without a version, so whichever process writes first adds it, and "keep" has
  // to survive every rewrite.
  write_file(file_, R"({"keep":true})");
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 10; ++i) {
    for (const char* option : {"--locale", "--theme"}) {
      int fd = -1;
      // start() returns without waiting, so the twenty commands can overlap; orvik() would run
      // them one after another.
      pid_t pid = start({"preferences", "set", option, std::string(option) == "--locale" ? "de" : "light"}, "C", &fd);
      children.emplace_back(pid, fd);
    }
  }
  for (const auto& [pid, fd] : children) {
    // Children are collected in the order they started. One that ends earlier leaves its short
    // output in the pipe until its turn.
    Outcome r = finish(pid, fd);
    // Waiting for the lock must end in success for each process, not in a busy error.
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // Each option is always set to the same value, so the result does not depend on who writes last;
  // a lost change can show as a missing member.
  EXPECT_EQ(parse(read_file(file_)), parse(R"({"keep":true,"schema_version":1,"locale":"de","theme":"light"})"));
  Outcome r = orvik({"preferences", "show"});
  EXPECT_EQ(r.envelope["data"]["saved"]["locale"].asString(), "de");
  EXPECT_EQ(r.envelope["data"]["saved"]["theme"].asString(), "light");
  // No temporary file of a writer is left beside it.
  for (const auto& entry : fs::directory_iterator(file_.parent_path())) {
    // With position 0, rfind tests for a prefix only: npos means the name does not start with
    // ".orvik-". The lock file may therefore stay.
    EXPECT_EQ(entry.path().filename().string().rfind(".orvik-", 0), std::string::npos) << entry.path();
  }
}

}  // namespace
