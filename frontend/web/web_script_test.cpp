// The browser script's join as the build runs it: a copy of the page's
// modules and text catalogue with one fault each must fail to join with the
// file and the fault named, and the untouched copy joins to the built script.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// kAddModule appends `text` to the file (a new file when there is none).
enum class Edit { kDelete, kRepeat, kSwapWithNext, kSetText, kRenameKey, kAppendRow, kAddModule };

struct Fault {
  const char* name;
  const char* file;  // below the copied web directory
  const char* key;   // the row edited
  Edit edit;
  const char* text;  // the new text or row
  const char* expected;
};

// Applies the fault to the row of `key` (the first line "key = ...").
std::string edited(const std::string& text, const Fault& fault) {
  const std::string head = std::string(fault.key) + " = ";
  const std::size_t found = text.find("\n" + head);
  EXPECT_NE(found, std::string::npos) << fault.key;
  const std::size_t at = found + 1;
  const std::size_t end = text.find('\n', at) + 1;
  const std::string row = text.substr(at, end - at);
  switch (fault.edit) {
    case Edit::kDelete:
      return text.substr(0, at) + text.substr(end);
    case Edit::kRepeat:
      return text.substr(0, end) + row + text.substr(end);
    case Edit::kSwapWithNext: {
      const std::size_t next_end = text.find('\n', end) + 1;
      return text.substr(0, at) + text.substr(end, next_end - end) + row + text.substr(next_end);
    }
    case Edit::kSetText:
      return text.substr(0, at) + head + fault.text + "\n" + text.substr(end);
    case Edit::kRenameKey:
      return text.substr(0, at) + fault.text + row.substr(head.size() - 3) + text.substr(end);
    case Edit::kAppendRow:
      return text.substr(0, end) + fault.text + "\n" + text.substr(end);
    case Edit::kAddModule:
      break;
  }
  return text;
}

class WebScriptJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = fs::path(ORVIK_WEB_JOIN).parent_path();
    dir_ = fs::temp_directory_path() / ("orvik-web-join-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* sub : {"script", "texts"}) fs::copy(source / sub, dir_ / sub, fs::copy_options::recursive);
    fs::copy_file(source / "index.html", dir_ / "index.html");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the join; returns its exit status and puts its messages in `output`.
  int join(std::string& output) {
    const std::string line = std::string("/usr/bin/python3 '") + ORVIK_WEB_JOIN + "' '" + dir_.string() + "' '" +
                             (dir_ / "app.js").string() + "' 2>&1";
    FILE* pipe = ::popen(line.c_str(), "r");
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  fs::path dir_;
};

TEST_F(WebScriptJoin, TheSourcesJoinToTheBuiltScript) {
  std::string output;
  ASSERT_EQ(join(output), 0) << output;
  EXPECT_EQ(read_file(dir_ / "app.js"), read_file(ORVIK_WEB_SCRIPT));
}

TEST_F(WebScriptJoin, AFaultInTheSourcesFailsTheJoin) {
  const Fault faults[] = {
      {"missing row", "texts/de.txt", "connect", Edit::kDelete, "", "has languageAppearance where en.txt has connect"},
      {"shifted rows", "texts/fr.txt", "search", Edit::kSwapWithNext, "", "has searchPlaceholder where en.txt has search"},
      {"repeated row", "texts/es.txt", "logout", Edit::kRepeat, "", "repeated key logout"},
      {"row only in a translation", "texts/ja.txt", "tryAgainLater", Edit::kAppendRow, "retryLater = 後で",
       "unknown in en.txt"},
      {"lost placeholder", "texts/ko.txt", "frames", Edit::kSetText, "프레임", "frames: placeholders [], English ['count']"},
      {"renamed placeholder", "texts/ru.txt", "originalSize", Edit::kSetText, "Исходный экран {w} × {height}",
       "originalSize: placeholders"},
      {"empty text", "texts/hi.txt", "cancel", Edit::kSetText, " ", "empty text"},
      {"unknown plural category", "texts/ar.txt", "machines.few", Edit::kRenameKey, "machines.several",
       "machines.several: not a plural category"},
      {"plural form without other", "texts/de.txt", "machines.other", Edit::kDelete, "", "machines has no other form"},
      {"plural form with a foreign placeholder", "texts/pt-BR.txt", "running.other", Edit::kSetText, "{count} ligadas",
       "running.other: placeholders"},
      {"unnamed module", "script/unlisted.js", "", Edit::kAddModule, "", "module unlisted.js is not named"},
      {"module named twice", "script/modules.txt", "", Edit::kAddModule, "dom.js\n", "dom.js named twice"},
      {"text a module asks for that is missing", "script/dom.js", "", Edit::kAddModule,
       "function shown() { return t(\"noSuchText\"); }\n", "dom.js:44: no text noSuchText in en.txt"},
      {"text the markup names that is missing", "index.html", "", Edit::kAddModule,
       "<p data-i18n=\"noSuchHeading\"></p>\n", "no text noSuchHeading in en.txt"},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    TearDown();
    SetUp();
    const fs::path path = dir_ / fault.file;
    if (fault.edit == Edit::kAddModule) {
      write_file(path, fs::exists(path) ? read_file(path) + fault.text : "// a module\n");
    } else {
      write_file(path, edited(read_file(path), fault));
    }
    std::string output;
    EXPECT_EQ(join(output), 1) << output;
    EXPECT_NE(output.find(fault.expected), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(dir_ / "app.js"));
  }
}

}  // namespace
