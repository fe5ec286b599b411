// Runs the built executable the way a user or a starter process does and
// checks what it prints and how it exits.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "frontend/cli/commands/test_process.h"
#include "frontend/cli/help.h"

namespace {

using orvik_test::one_envelope;
using orvik_test::Outcome;
using orvik_test::parse;
using orvik_test::Words;

class Cli : public orvik_test::CliProcess {};

TEST_F(Cli, VersionIsOneSuccessEnvelope) {
  for (const Words& words : {Words{"version"}, Words{"--version"}}) {
    Outcome r = run(words);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    Json::Value env = one_envelope(r.out);
    EXPECT_TRUE(env["ok"].asBool());
    EXPECT_TRUE(std::regex_match(env["request_id"].asString(), std::regex("request-[0-9a-f]{32}")));
    EXPECT_EQ(env["operation_state"].asString(), "completed");
    EXPECT_TRUE(env["error"].isNull());
    EXPECT_EQ(env["data"]["platform"].asString(), "linux-x64");
    EXPECT_EQ(env["data"]["executable"].asString(), std::filesystem::canonical(exe_).string());
  }
}

TEST_F(Cli, DuplicateOptionFailsWithEmptyRequestId) {
  Outcome r = run({"--json", "--json"});
  EXPECT_EQ(r.status, 2);
  Json::Value env = one_envelope(r.out);
  EXPECT_FALSE(env["ok"].asBool());
  EXPECT_EQ(env["request_id"].asString(), "");
  EXPECT_EQ(env["error"]["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(env["error"]["message"].asString(), "Duplicate option: json");
  EXPECT_EQ(env["operation_state"].asString(), "rejected");
}

TEST_F(Cli, EngineInfoIsOneJsonLine) {
  Outcome r = run({"--engine-info"});
  EXPECT_EQ(r.status, 0);
  std::regex line(
      "\\{\"stage\":\"internal-engine-validation\",\"yavo_version\":\"11\\.1\\.1\",\"target\":\"x86_64\","
      "\"firmware_bundle\":\"[0-9a-f]{64}\",\"firmware_count\":12\\}\n");
  EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
  // With a further argument it is an ordinary command line.
  Outcome other = run({"--engine-info", "x", "list"});
  EXPECT_EQ(other.status, 2);
  EXPECT_EQ(one_envelope(other.out)["error"]["message"].asString(), "Unknown option --engine-info");
}

TEST_F(Cli, HelpPrintsMarkdown) {
  Outcome manual = run({});
  EXPECT_EQ(manual.status, 0);
  EXPECT_EQ(manual.out.rfind("# orvik Complete Command-Line Manual\n", 0), 0u);
  EXPECT_EQ(run({"--help"}).out, manual.out);
  EXPECT_EQ(run({"help"}).out, manual.out);

  Outcome help_start = run({"help", "start"});
  Outcome start_help = run({"start", "--help"});
  EXPECT_EQ(help_start.status, 0);
  EXPECT_EQ(start_help.status, 0);
  EXPECT_EQ(help_start.out, start_help.out);
  EXPECT_NE(help_start.out.find("## start \xE2\x80\x94 Start headless"), std::string::npos);
  EXPECT_NE(help_start.out.find("## global"), std::string::npos);
  EXPECT_EQ(help_start.out.back(), '\n');
}

TEST_F(Cli, HelpFailures) {
  Outcome bogus = run({"help", "bogus"});
  EXPECT_EQ(bogus.status, 2);
  Json::Value env = one_envelope(bogus.out);
  EXPECT_EQ(env["error"]["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(env["error"]["message"].asString(), "Unknown help topic: bogus; use --help");
  EXPECT_EQ(env["request_id"].asString(), "");

  Outcome twice = run({"--help", "--help"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(one_envelope(twice.out)["error"]["message"].asString(), "Duplicate option: help");
}

// Every first word of the router reaches its arm or an honest refusal, with
// one envelope and no second output.
TEST_F(Cli, EveryFirstWordAnswersOnce) {
  const Words first_words = {
      "setup",  "node",     "preferences", "service", "ls",         "list",     "ps",       "request", "login",
      "logout", "compatibility", "capabilities", "preset", "host",  "doctor",   "root",     "web",     "media-catalog",
      "show",        "start",   "shutdown",   "poweroff", "reboot",   "reset",   "delete",
      "view",   "config",   "device",      "media",   "screen",     "input",    "control",  "record",  "storage",
      "network", "cloud",   "image",       "run",     "firmware",   "create",   "push",     "pull",    "bogus"};
  for (const std::string& w : first_words) {
    Outcome r = run({w, "x", "y", "--root", (home_ / "root").string()});
    EXPECT_EQ(r.err, "") << w;
    Json::Value env = one_envelope(r.out);
    // Answered in full by this build; "create x y" is refused for its
    // stray word like every other command with one word too many.
    if (w == "host" || w == "doctor" || w == "capabilities") {
      EXPECT_EQ(r.status, 0) << w;
      EXPECT_TRUE(env["ok"].asBool()) << w;
      continue;
    }
    EXPECT_EQ(r.status, 2) << w;
    EXPECT_FALSE(env["ok"].asBool()) << w;
    // The machine words fail on the missing machine or data root, the other
    // words on their arguments or the capability this build lacks.
    const std::string code = env["error"]["code"].asString();
    EXPECT_TRUE(std::regex_match(code, std::regex("[A-Z]+(_[A-Z]+)*"))) << w << ": " << r.out;
  }
}

TEST_F(Cli, EngineRoles) {
  const std::string channel = "Local\\orvik-frame-run-0123456789abcdef0123456789abcdef";
  Outcome bad_channel = run({"__engine", "--resource-dir", (home_ / "res").string(), "--frame-channel", "nope", "--"});
  EXPECT_EQ(bad_channel.status, 2);
  EXPECT_EQ(bad_channel.err, "invalid internal engine option\n");
  EXPECT_EQ(bad_channel.out, "");

  // Without the closing "--" the same words are an ordinary command line.
  Outcome not_engine = run({"__engine", "--resource-dir", (home_ / "res").string(), "--frame-channel", "nope"});
  EXPECT_EQ(not_engine.status, 2);
  EXPECT_EQ(not_engine.err, "");
  EXPECT_EQ(one_envelope(not_engine.out)["error"]["message"].asString(), "Unknown option --frame-channel");

  Outcome relative = run({"__engine", "--resource-dir", "relative", "--frame-channel", channel, "--", "-S"});
  EXPECT_EQ(relative.status, 1);
  EXPECT_EQ(relative.out, "");

  Outcome foreign = run({"__engine", "--resource-dir", (home_ / "res").string(), "--firmware-bundle",
                     std::string(64, 'a'), "--", "-S"});
  EXPECT_EQ(foreign.status, 1);

  Outcome relative_resources = run({"__resources", "--directory", "relative"});
  EXPECT_EQ(relative_resources.status, 1);
  EXPECT_EQ(relative_resources.out, "");
}

TEST_F(Cli, ResourcesAndEngineWriteTheBundle) {
  const std::filesystem::path res = home_ / "resources";
  Outcome written = run({"__resources", "--directory", res.string()});
  ASSERT_EQ(written.status, 0) << written.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(written.out, m, std::regex("\\{\"bundle\":\"([0-9a-f]{64})\",\"assets\":12\\}\n")))
      << written.out;
  const std::string bundle = m[1];
  EXPECT_TRUE(std::filesystem::is_regular_file(res / bundle / "manifest.json"));

  // A valid engine line writes the bundle, then runs the engine, which
  // refuses a machine type it does not have.
  const std::filesystem::path engine_res = home_ / "engine-res";
  Outcome engine = run({"__engine", "--resource-dir", engine_res.string(), "--frame-channel",
                        "Local\\orvik-frame-run-0123456789abcdef0123456789abcdef", "--", "-S",
                        "-machine", "no-such-board"});
  EXPECT_EQ(engine.status, 1);
  EXPECT_EQ(engine.out, "");
  const std::string no_machine =
      "orvik: unsupported machine type: \"no-such-board\"\nUse -machine help to list supported machines\n";
  EXPECT_EQ(engine.err, no_machine);
  EXPECT_TRUE(std::filesystem::is_regular_file(engine_res / bundle / "manifest.json"));

  // A foreign bundle must already be there; once it is, the line is accepted.
  std::filesystem::create_directories(engine_res / std::string(64, 'b'));
  Outcome foreign = run({"__engine", "--resource-dir", engine_res.string(), "--firmware-bundle", std::string(64, 'b'),
                         "--firmware-bundle", std::string(64, 'b'), "--", "-machine", "no-such-board"});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err, no_machine);
}

struct RoleCase {
  Words argv;
  int status;
  bool envelope_on_stderr;
};

TEST_F(Cli, HiddenRoleForms) {
  const std::string root = (home_ / "root").string();
  const std::string big(8193, ' ');
  const RoleCase cases[] = {
      // Malformed forms: exit 2, nothing printed.
      {{"__runtime", "--root", root, "--vm", "v", "--request-id", "bad id"}, 2, false},
      {{"__runtime", "--vm", "v", "--root", root, "--request-id", "id"}, 2, false},
      {{"__runtime", "--root", root, "--vm", "v"}, 2, false},
      {{"__record", "--root", root, "--vm", "v", "--recording", "record-xyz"}, 2, false},
      {{"__viewer", "--root", root, "--vm", "v", "--test-ms", "60001"}, 2, false},
      {{"__viewer", "--root", root, "--vm", "v", "--visible"}, 2, false},
      {{"__viewer", "--root", root, "--vm", "v", "--test-ms", "99999999999999999999"}, 2, false},
      {{"__manager", "window"}, 2, false},
      {{"__manager", "tray", "--test-ms", "-1"}, 2, false},
      {{"__network-service", big}, 2, false},
      {{"__network-service"}, 2, false},
      {{"__network-host", "x"}, 2, false},
      {{"__network", "--root"}, 2, false},
      {{"__gui-transfer", "--root", root, "--job"}, 2, false},
      {{"__node-viewer", std::string(4097, ' ')}, 2, false},
      // The recorder of a session that has no record: its error as one envelope on stderr.
      {{"__record", "--root", root, "--vm", "v", "--recording", "record-" + std::string(32, 'a')}, 2, true},
      {{"__network-service", "{bad"}, 2, true},
      {{"__network-host"}, 2, true},
      {{"__network-host-authorize", "{}"}, 2, true},
      {{"__network-host-authorize-installed", "{}"}, 2, true},
      {{"__network-host-reconcile", "{}"}, 2, true},
      {{"__network-host-reconcile-installed", "{}"}, 2, true},
      {{"__node-viewer", "{}"}, 2, true},
      {{"__gui-transfer", "--root", root, "--job", "j"}, 2, true},
  };
  for (const RoleCase& c : cases) {
    Outcome r = run(c.argv);
    std::string line = c.argv[0] + (c.argv.size() > 1 ? " " + c.argv[1].substr(0, 20) : "");
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, "") << line;
    if (c.envelope_on_stderr) {
      Json::Value env = one_envelope(r.err);
      EXPECT_FALSE(env["ok"].asBool()) << line;
      EXPECT_EQ(env["request_id"].asString(), "") << line;
    } else {
      EXPECT_EQ(r.err, "") << line;
    }
  }
  // The runtime supervisor of a machine that does not exist ends at once
  // with exit code 1 and prints nothing on standard output.
  Outcome runtime = run({"__runtime", "--root", root, "--vm", "v", "--request-id", "request-1"});
  EXPECT_EQ(runtime.status, 1);
  EXPECT_EQ(runtime.out, "");
  // The elevated maintenance role answers on standard output: a request
  // that is not this user's own is refused.
  Outcome maintenance = run({"__network-service", "{}"});
  EXPECT_EQ(maintenance.status, 2);
  EXPECT_EQ(one_envelope(maintenance.out)["error"]["code"].asString(), "INVALID_ARGUMENT");
  EXPECT_EQ(maintenance.err, "");
  Outcome bad_json = run({"__network-service", "{bad"});
  EXPECT_EQ(one_envelope(bad_json.err)["error"]["code"].asString(), "INVALID_ARGUMENT");
}

TEST_F(Cli, WebWithArgumentsIsAnOrdinaryLine) {
  Outcome r = run({"__web", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(one_envelope(r.out)["ok"].asBool());
}

TEST_F(Cli, HelpOutputIsTheExactText) {
  // Redirected output carries the UTF-8 bytes unchanged: no byte order mark,
  // no added line feed.
  EXPECT_EQ(run({"help", "global"}).out, orvik::markdown_help({"global"}));
  EXPECT_EQ(run({"network", "list", "--help"}).out, orvik::markdown_help({"network", "list"}));
  EXPECT_EQ(run({}).out, orvik::cli_help_manual());
}

// No message of the program names another system's mechanism, another
// product's cloud or an internal phase: they say what happens here.
TEST_F(Cli, MessagesNameWhatHappensHere) {
  std::ifstream in(exe_, std::ios::binary);
  ASSERT_TRUE(in.is_open()) << exe_;
  const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* text : {"Zeduzo", "zeduzo", "Zaver", "WHPX: ", "whpx: ", "Windows user", "Windows network service",
                           "Windows adapter", "Windows IPv4", "Windows route", "IP Helper", "not available in P1",
                           "not connected yet"}) {
    EXPECT_EQ(program.find(text), std::string::npos) << text;
  }
}

// One command's help says what the command does on this system, under a
// title of its own.
TEST_F(Cli, CommandHelpSaysWhatHappens) {
  struct Case {
    Words line;
    std::string title;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {{"view", "--help"},
       "view",
       {"#node/NODE_ID/VM_ID/ROOT_ID/REVISION", "\"Use view VM_REF [--viewer sdl\\|web]\"", "connection_state",
        "No desktop display for the native remote viewer; use --viewer web"},
       {"[--viewer sdl]\"", "not connected yet"}},
      {{"run", "--help"},
       "run",
       {"orvik-node-image-execution/1", "NODE/ROOT/image/REQUEST_ID", "INCOMPATIBLE_HOST",
        "The image goes after --image"},
       {}},
      {{"help", "cloud", "pull"},
       "cloud pull",
       {"orvik-node-cache-pull/1", "NODE/ROOT/cache/REQUEST_ID",
        "`INCOMPATIBLE_HOST` | \"Pull architecture must match the selected node\""},
       {}},
      {{"node", "register", "--help"}, "node register", {"`orvik root list` shows", "orvik root list\n"}, {}},
      {{"service", "status", "--help"}, "service status", {"## service \xE2\x80\x94 Manage the Linux network service"},
       {"Windows"}},
      {{"create", "--help"}, "create", {"run --image SOURCE --on NODE makes one on a node"}, {"in P1"}},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.line);
    EXPECT_EQ(r.status, 0) << c.title;
    EXPECT_EQ(r.out.rfind("# orvik help: " + c.title + "\n", 0), 0u) << r.out.substr(0, 80);
    EXPECT_EQ(r.out.find("Complete Command-Line Manual"), std::string::npos) << c.title;
    for (const std::string& text : c.present) EXPECT_NE(r.out.find(text), std::string::npos) << c.title << ": " << text;
    for (const std::string& text : c.absent) EXPECT_EQ(r.out.find(text), std::string::npos) << c.title << ": " << text;
  }
}

// Lines that go wrong in a way the manual names answer with the manual's
// text: the usage that fits, before anything else is asked.
TEST_F(Cli, RefusalsAreTheManualsTexts) {
  struct Case {
    Words line;
    std::string code;
    std::string message;
  } cases[] = {
      {{"image", "export", "lab", "--output", "x", "--frob", "1"}, "INVALID_ARGUMENT",
       "Image export does not accept --frob"},
      {{"start", "lab", "--frob", "1"}, "INVALID_ARGUMENT", "Unknown option --frob"},
      {{"run", "cloud://R:S", "--on", "local"}, "INVALID_ARGUMENT",
       "The image goes after --image: use run --image SOURCE --on local|NODE --name NAME"},
      {{"run", "cloud://R:S", "--on", "nodeB", "--name", "x"}, "INVALID_ARGUMENT",
       "The image goes after --image: use run --image SOURCE --on local|NODE --name NAME"},
      {{"run", "--on", "local", "--name", "x"}, "INVALID_ARGUMENT", "Use run --image SOURCE --on local --name NAME"},
      // The node directory is not asked (no cloud.json here) before the
      // line has its name and grant.
      {{"node", "register"}, "INVALID_ARGUMENT", "Use node register --name NAME --grant ROOT_ID:ROLE"},
      {{"node", "register", "--name", "lab"}, "INVALID_ARGUMENT",
       "Node registration requires 1..64 explicit --grant ROOT_ID:ROLE values"},
      {{"node", "register", "--grant", "root-0:view"}, "INVALID_ARGUMENT", "Node registration requires --name NAME"},
      {{"create", "vm", "--on", "nodeB"}, "CAPABILITY_UNAVAILABLE",
       "Machines are created on this computer only; run --image SOURCE --on NODE makes one on a node"},
      {{"start", "vm", "--root-id", "root-0"}, "CAPABILITY_UNAVAILABLE",
       "--root-id applies only to run --on NODE and a pinned cloud push"},
  };
  for (const Case& c : cases) {
    const Outcome r = run(c.line);
    EXPECT_EQ(r.status, 2) << c.message;
    const Json::Value env = one_envelope(r.out);
    EXPECT_EQ(env["error"]["code"].asString(), c.code) << r.out;
    EXPECT_EQ(env["error"]["message"].asString(), c.message) << r.out;
  }
}

}  // namespace

namespace {

// The table view replaces the JSON line only for a successful listing: a
// refused or failed listing prints its failure envelope and exits 2.
TEST_F(Cli, TableViewOnlyForASuccessfulListing) {
  struct Case {
    Words line;
    std::string code;
  };
  const Case cases[] = {
      {{"ls", "--format", "table", "--cloud"}, "CAPABILITY_UNAVAILABLE"},
      {{"ps", "--format", "yaml"}, "INVALID_ARGUMENT"},
      {{"list", "extra", "--format", "table"}, "INVALID_ARGUMENT"},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.line);
    EXPECT_EQ(r.status, 2) << c.line[0];
    EXPECT_EQ(one_envelope(r.out)["error"]["code"].asString(), c.code) << r.out;
  }
  // Any other word with --format table answers its JSON line.
  Outcome version = run({"version", "--format", "table"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(one_envelope(version.out)["ok"].asBool());
}

}  // namespace
