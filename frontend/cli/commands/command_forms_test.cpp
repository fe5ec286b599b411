// Every command on one machine, and creation, takes only its own number of
// words and its own options: a stray word, a foreign option or an option
// that swallows the next option is refused before anything acts.
#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

using CommandForms = orvik_test::CommandSession;

// Links the words a user types to the name the command uses for itself in its messages. The words
// give the expected usage text, the label the expected complaint about an option.
struct Form {
  Words words;  // the command words, without the machine
  const char* label;
};

// A row here puts a command through both refusals below. The labels are matched exactly, including
// the capital on the first word only.
const Form kForms[] = {
    {{"show"}, "Show"},
    {{"start"}, "Start"},
    {{"shutdown"}, "Shutdown"},
    {{"poweroff"}, "Poweroff"},
    {{"reset"}, "Reset"},
    {{"reboot"}, "Reboot"},
    {{"delete"}, "Delete"},
    {{"view"}, "View"},
    {{"config", "show"}, "Config show"},
    {{"config", "validate"}, "Config validate"},
    {{"config", "apply"}, "Config apply"},
    {{"device", "list"}, "Device list"},
    {{"device", "add"}, "Device add"},
    {{"device", "update"}, "Device update"},
    {{"device", "remove"}, "Device remove"},
    {{"media", "list"}, "Media list"},
    {{"media", "attach"}, "Media attach"},
    {{"media", "eject"}, "Media eject"},
    {{"storage", "create"}, "Storage create"},
    {{"screen", "info"}, "Screen info"},
    {{"screen", "capture"}, "Screen capture"},
    {{"input", "key"}, "Input key"},
    {{"input", "key-down"}, "Input key-down"},
    {{"input", "key-up"}, "Input key-up"},
    {{"input", "move"}, "Input move"},
    {{"input", "button"}, "Input button"},
    {{"input", "wheel"}, "Input wheel"},
    {{"control", "open"}, "Control open"},
    {{"control", "renew"}, "Control renew"},
    {{"control", "close"}, "Control close"},
    {{"record", "start"}, "Record start"},
    {{"record", "status"}, "Record status"},
    {{"record", "stop"}, "Record stop"},
};

// The space after the last word is kept on purpose by the usage check: config and show become
// "config show ", and with VM_REF added the text reads "Use config show VM_REF".
std::string joined(const Words& words) {
  std::string text;
  for (const std::string& w : words) text += w + " ";
  return text;
}

TEST_F(CommandForms, EachCommandTakesItsOwnWordsAndOptions) {
  create("m");
  for (const Form& form : kForms) {
    Words line = form.words;
    line.push_back("m");
    // One word too many.
    Words extra = line;
    // The usage message must win even though an option follows the stray word, so the number of
    // words is judged whether or not the command knows --timeout.
    extra.insert(extra.end(), {"now", "--timeout", "2000"});
    Json::Value e = error(extra);
    EXPECT_EQ(e["code"].asString(), "INVALID_ARGUMENT") << joined(extra);
    EXPECT_EQ(e["message"].asString(), "Use " + joined(form.words) + "VM_REF");
    // An option of another command.
    Words foreign = line;
    foreign.insert(foreign.end(), {"--nic", "nic-1", "--timeout", "2000"});
    e = error(foreign);
    EXPECT_EQ(e["code"].asString(), "INVALID_ARGUMENT") << joined(foreign);
    EXPECT_EQ(e["message"].asString(), std::string(form.label) + " does not accept --nic");
  }
  // The machine is still there at revision 1 after all the rows, including delete and the ones
  // that edit devices or media. The refusals therefore came before any change.
  EXPECT_EQ(data({"show", "m"})["config"]["config_revision"].asUInt(), 1u);
}

TEST_F(CommandForms, MisplacedOptionsAndValuesAreRefused) {
  create("m");
  // The file really exists, so the rows that pass it are refused for the option and not for a
  // missing file.
  const std::string file = write_document("f.png", Json::Value("x"));
  const fs::path other = home_ / "other-root";
  // Used as the root in one row below. Had --x taken --preset as its value, dos would be left over
  // as a machine name and a vms folder would appear here.
  struct Case {
    Words line;
    const char* code;
    const char* message;
  } cases[] = {
      {{"screen", "info", "m", "--output", file, "--timeout", "2000"}, "INVALID_ARGUMENT",
       "Screen info does not accept --output"},
      {{"screen", "capture", "m", "--key", "a", "--timeout", "2000"}, "INVALID_ARGUMENT",
       "Screen capture does not accept --key"},
      {{"media", "eject", "m", "--device", "cd0", "--path", file, "--revision", "1"}, "INVALID_ARGUMENT",
       "Media eject does not accept --path"},
      {{"input", "key", "m", "--key", "a", "--epoch", "abc", "--timeout", "2000"}, "INVALID_ARGUMENT",
       "Expected unsigned integer for --epoch"},
      {{"media", "attach", "m", "--device", "floppy0", "--path", "", "--format", "raw", "--revision", "1"},
       "INVALID_ARGUMENT", "--path must not be empty"},
      {{"screen", "capture", "m", "--output", "", "--timeout", "2000"}, "INVALID_ARGUMENT",
       "--output must not be empty"},
      {{"network", "connect", "m", "--nic", "", "--revision", "1"}, "NIC_REQUIRED", "--nic is required"},
      {{"network", "disconnect", "m", "--nic", "", "--revision", "1"}, "NIC_REQUIRED", "--nic is required"},
      // An option never takes the next option as its value.
      {{"--root", other.string(), "create", "--x", "--preset", "dos"}, "INVALID_ARGUMENT", "Missing value for --x"},
      {{"create", "--root", "--preset", "modern-x64"}, "INVALID_ARGUMENT", "Missing value for --root"},
      {{"create", "a", "b", "--preset", "dos"}, "INVALID_ARGUMENT", "Use create NAME"},
      {{"create", "a", "--revision", "3", "--preset", "dos"}, "INVALID_ARGUMENT", "Create does not accept --revision"},
  };
  // Relative paths of the runs land in the test's own folder.
  const fs::path cwd = fs::current_path();
  // If --root took --preset as its value, it would be a relative path. Working from home_ puts
  // such a folder where the check after the loop looks for it.
  fs::current_path(home_);
  for (const Case& c : cases) {
    const orvik_test::Outcome r = run(c.line);
    const Json::Value env = orvik_test::one_envelope(r.out);
    // Each of these refusals exits with status 2, including the NIC_REQUIRED ones, whose error
    // code differs from the rest.
    EXPECT_EQ(r.status, 2) << joined(c.line) << r.out;
    EXPECT_EQ(env["error"]["code"].asString(), c.code) << joined(c.line);
    EXPECT_EQ(env["error"]["message"].asString(), c.message) << joined(c.line);
  }
  // Nothing was made: no machine "dos" in the other root, no root "--preset".
  EXPECT_FALSE(fs::exists(other / "vms"));
  EXPECT_FALSE(fs::exists(home_ / "--preset"));
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow, once the checks on leftover folders are done.
  fs::current_path(cwd);
  // Only the machine m made at the start may be listed; none of the refused create lines added
  // another.
  EXPECT_EQ(data({"ls"})["machines"].size(), 1u);
}

// What the manual says of revisions and schema versions is what the
// commands do.
TEST_F(CommandForms, ManualAgreesWithTheCommands) {
  const Json::Value made = create("m");
  const Json::Value version = data({"version"});
  // The two numbers differ on purpose: a new machine is written with schema 1, while the program
  // reports 2 as its configuration schema. The manual has to say the first of new machines and
  // must not claim the second.
  EXPECT_EQ(made["schema_version"], Json::Value(1));
  EXPECT_EQ(version["config_schema_version"], Json::Value(2));
  const orvik_test::Outcome configuration = run({"help", "configuration"});
  EXPECT_NE(configuration.out.find("New machines start with their preset's schema 1"), std::string::npos);
  EXPECT_EQ(configuration.out.find("New machines use 2"), std::string::npos);
  // Media changes name the current revision on a running machine too: the
  // supervisor compares it.
  for (const char* word : {"attach", "eject"}) {
    const orvik_test::Outcome whole = run({"help", "media", word});
    orvik_test::Outcome help;
    // Cuts the help from the command's own heading to the end of the output. If the heading is
    // missing, find gives npos and min turns it into the text's length, so substr returns empty
    // text instead of throwing and the next check fails.
    help.out = whole.out.substr(std::min(whole.out.size(), whole.out.find(std::string("### media ") + word)));
    EXPECT_NE(help.out.find(" --revision N [--allow-lan]"), std::string::npos) << word;
    // Square brackets mark an optional argument, so this form would tell the user that the
    // revision may be left out.
    EXPECT_EQ(help.out.find("[--revision N]"), std::string::npos) << word;
    EXPECT_NE(help.out.find("\"Config revision mismatch\" (running machine)"), std::string::npos) << word;
  }
}

}  // namespace
