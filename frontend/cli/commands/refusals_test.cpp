// Lines and inputs the built executable must refuse before anything acts,
// and the messages that say why: the product's own state files offered as
// writable media, stray words and foreign options, names a command line
// would misread, setup options that name nothing, and files that are no
// images.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <json/writer.h>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

using Refusals = orvik_test::CommandSession;

bool begins_with(const Json::Value& text, const std::string& start) {
  return text.isString() && text.asString().rfind(start, 0) == 0;
}

// Records, registries and another machine's configuration, by path, by a
// symbolic link and by a hard link outside: never a writable floppy, never a
// writable catalogue entry. Read-only, and a copy outside, are fine.
TEST_F(Refusals, StateFilesAreNeverWritableMedia) {
  const Json::Value alpha = data({"create", "alpha", "--preset", "dos", "--disk-mib", "0"});
  const Json::Value beta = data({"create", "beta", "--preset", "dos", "--disk-mib", "0"});
  const fs::path registry = root() / "networks" / "registry.json";
  if (!fs::exists(registry)) {
    fs::create_directories(registry.parent_path());
    std::ofstream(registry) << "{}";
  }
  const fs::path link = home_ / "link.img";
  const fs::path hard = home_ / "hard.img";
  fs::create_symlink(root() / "root.json", link);
  fs::create_hard_link(root() / "root.json", hard);
  const fs::path state[] = {root() / "root.json", registry, root().parent_path() / "roots.json",
                            vm_dir(beta) / "config.json", link, hard};
  for (const fs::path& file : state) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(fs::exists(file));
    const Json::Value attach = error({"media", "attach", "alpha", "--device", "floppy0", "--path", file.string(),
                                      "--format", "raw", "--writable", "--revision", "1"});
    EXPECT_EQ(attach["code"], "INVALID_ARGUMENT");
    EXPECT_TRUE(begins_with(attach["message"], "Writable image is a file of orvik's own state in ")) << attach;
    const Json::Value registered =
        error({"media-catalog", "register", "--path", file.string(), "--format", "raw", "--writable"});
    EXPECT_TRUE(begins_with(registered["message"], "Writable image is a file of orvik's own state in ")) << registered;
  }
  EXPECT_EQ(data({"show", "alpha"})["config"]["config_revision"], 1);
  EXPECT_TRUE(data({"media-catalog", "list"}).empty());
  // Read only, the product's records harm nothing; a copy is the user's own.
  data({"media", "attach", "alpha", "--device", "floppy0", "--path", (root() / "root.json").string(), "--format",
        "raw", "--readonly", "--revision", "1"});
  const fs::path copy = home_ / "copy.img";
  fs::copy_file(root() / "root.json", copy);
  data({"media-catalog", "register", "--path", copy.string(), "--format", "raw", "--writable"});
  EXPECT_EQ(data({"media", "attach", "alpha", "--device", "floppy0", "--path", copy.string(), "--format", "raw",
                  "--writable", "--revision", "2"})["config_revision"],
            3);
}

// Every refusal below comes before anything acts, with its usage or option
// message; none of these lines changes the web settings or a catalogue.
TEST_F(Refusals, StrayWordsForeignOptionsAndBadInputs) {
  const fs::path raw = home_ / "raw.img";
  std::ofstream(raw) << std::string(65536, '\0');
  const fs::path file = home_ / "plain-file";
  std::ofstream(file) << "x";
  const std::string missing = (home_ / "missing").string();
  struct Case {
    Words line;
    const char* code;
    std::string message;
  };
  const Case cases[] = {
      {{"web", "disable", "x"}, "INVALID_ARGUMENT", "Use web disable"},
      {{"web", "status", "--port", "1"}, "INVALID_ARGUMENT", "Web status does not accept --port"},
      {{"web", "password", "reset", "now"}, "INVALID_ARGUMENT", "Use web password reset"},
      {{"web", "disable", "--scope", "lan"}, "INVALID_ARGUMENT", "Web disable does not accept --scope"},
      {{"firmware", "list", "--plan"}, "INVALID_ARGUMENT", "Firmware list does not accept --plan"},
      {{"firmware", "list", "--bundle", "x"}, "INVALID_ARGUMENT", "Firmware list does not accept --bundle"},
      {{"storage", "list", "x"}, "INVALID_ARGUMENT", "Use storage list"},
      {{"storage", "list", "--asset", "x"}, "INVALID_ARGUMENT", "Storage list does not accept --asset"},
      {{"media-catalog", "list", "--path", "x"}, "INVALID_ARGUMENT", "Media catalog list does not accept --path"},
      {{"media-catalog", "unregister", "a", "b"}, "INVALID_ARGUMENT", "Use media-catalog unregister [ID]"},
      {{"network", "host", "frob"}, "INVALID_ARGUMENT",
       "Use network host inspect, network host prepare or network host remove"},
      {{"storage", "cleanup", "--asset", "disk-0123456789abcdef0123456789abcdef"}, "RESOURCE_MISSING",
       "Unknown owned disk asset disk-0123456789abcdef0123456789abcdef in this data root; storage list shows its "
       "disks"},
      {{"setup", "--action", "", "--clients", "codex"}, "INVALID_ARGUMENT", "Unknown setup action"},
      {{"setup", "--action", "install", "--clients", "codex,"}, "INVALID_ARGUMENT",
       "Clients must be unique: codex,claude-code,opencode"},
      {{"setup", "--action", "install", "--clients", ",codex"}, "INVALID_ARGUMENT",
       "Clients must be unique: codex,claude-code,opencode"},
      {{"setup", "--action", "install", "--clients", "codex", "--root", missing}, "INVALID_ARGUMENT",
       "--root must name an existing directory: " + missing},
      {{"setup", "--action", "install", "--clients", "codex", "--root", file.string()}, "INVALID_ARGUMENT",
       "--root must name an existing directory: " + file.string()},
      {{"setup", "--action", "check", "--scope", "project", "--project", missing}, "INVALID_ARGUMENT",
       "--project must name an existing directory: " + missing},
      {{"media-catalog", "register", "--path", "/proc/self/status", "--format", "raw"}, "INVALID_ARGUMENT",
       "Media path is a kernel interface file, not an image file: "},
      {{"media-catalog", "register", "--path", raw.string(), "--format", "qcow2"}, "INVALID_ARGUMENT",
       "Invalid qcow2 header"},
      {{"create", "-1"}, "INVALID_ARGUMENT", "Invalid VM name: a name must not begin with -"},
      {{"create", "x --writable"}, "INVALID_ARGUMENT", "Invalid VM name: no word of a name may begin with --"},
      {{"create", "bell\x07"}, "INVALID_ARGUMENT", "Invalid VM name: control characters are not allowed"},
      {{"create", "two\nlines"}, "INVALID_ARGUMENT", "Invalid VM name: control characters are not allowed"},
      {{"create", "del\x7f"}, "INVALID_ARGUMENT", "Invalid VM name: control characters are not allowed"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& word : c.line) shown += word + " ";
    SCOPED_TRACE(shown);
    const Json::Value refused = error(c.line);
    EXPECT_EQ(refused["code"], c.code);
    EXPECT_TRUE(begins_with(refused["message"], c.message)) << refused;
  }
  EXPECT_FALSE(fs::exists(root().parent_path() / "web" / "settings.json"));
  EXPECT_TRUE(data({"media-catalog", "list"}).empty());
  EXPECT_TRUE(data({"list"})["machines"].empty());
  EXPECT_FALSE(fs::exists(home_ / "home" / ".agents"));

  // A name with a lone dash inside is an ordinary name; a rename to a name a
  // command line would misread is refused as a creation is.
  const Json::Value lab = data({"create", "lab - 2", "--preset", "dos", "--disk-mib", "0"});
  Json::Value renamed = lab;
  renamed["name"] = "-lab";
  const std::string document = write_document("renamed.json", renamed);
  EXPECT_TRUE(begins_with(error({"config", "apply", "lab - 2", "--file", document, "--revision", "1"})["message"],
                          "Invalid VM name: a name must not begin with -"));
}

// A preferences file nested beyond the reader's depth is named in a plain
// refusal, never an internal error.
TEST_F(Refusals, DeeplyNestedPreferencesFileIsNamed) {
  const fs::path preferences = root().parent_path() / "ui-preferences.json";
  fs::create_directories(preferences.parent_path());
  std::ofstream(preferences) << std::string(100000, '[') << std::string(100000, ']');
  const Json::Value refused = error({"preferences", "set", "--locale", "de"});
  EXPECT_EQ(refused["code"], "INVALID_ARGUMENT");
  EXPECT_EQ(refused["message"], "Invalid JSON: nested deeper than 128 levels in " + preferences.string());
  EXPECT_EQ(refused["details"]["path"], preferences.string());
}

}  // namespace

namespace {

// What `network nic list` shows of a card is accepted back whole by
// `network nic update --file`, as the manual says; the members the list adds
// are not stored.
TEST_F(Refusals, CardReadViewIsAcceptedBackByNicUpdate) {
  data({"create", "nic-owner", "--preset", "dos", "--disk-mib", "0"});
  const Json::Value view = data({"network", "nic", "list", "nic-owner"});
  ASSERT_FALSE(view["interfaces"].empty()) << view;
  Json::Value card = view["interfaces"][0];
  ASSERT_TRUE(card.isMember("effective") && card.isMember("reserved_ipv4")) << card;
  card["enabled"] = true;
  card["link_state"] = "connected";
  const std::string document = write_document("card.json", card);
  const Json::Value written =
      data({"network", "nic", "update", "nic-owner", "--nic", card["id"].asString(), "--file", document, "--revision",
            std::to_string(view["config_revision"].asUInt())});
  const Json::Value& stored = written["network"]["interfaces"][0];
  EXPECT_EQ(stored["enabled"], true);
  EXPECT_EQ(stored["link_state"], "connected");
  for (const char* shown : {"effective", "reserved_ipv4", "dns_name"}) EXPECT_FALSE(stored.isMember(shown)) << shown;
}

}  // namespace
