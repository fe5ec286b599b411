// Remote hardware and network edit lines become exact argument documents
// (or are refused before anything is sent), and the node's local command
// line of a change keeps every value an argument of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/remote_vm.h"
#include "frontend/node/client.h"
#include "frontend/node/vm_hardware.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik::commands {
namespace {

namespace fs = std::filesystem;

const std::string kNic = "nic-" + std::string(32, '1');
const std::string kRule = "fwd-" + std::string(32, '3');
const std::string kVm = "vm-" + std::string(32, '4');

// The fixture turns command lines into argument documents in-process. Accepted and refused lines
// both come back as one JSON value, which lets a single table hold either outcome.
class RemoteHardwareLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("orvik-remote-lines-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string file(const std::string& name, const Json::Value& document) const {
    const fs::path path = dir / name;
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its path is handed out.
    std::ofstream(path) << encode(document);
    return path.string();
  }
  // The document, or "CODE message" of the refusal.
  Json::Value edit(const std::string& operation, const std::vector<std::string>& line) const {
    try {
      // Parsing happens inside the try, so a refusal by Args is reported in the same form as one
      // by the edit builder.
      Args args(line);
      return remote_edit_arguments(operation, args);
    } catch (const Error& e) {
      return e.code + " " + e.what();
    }
  }
  fs::path dir;
};

// An object as the expected value means the line is accepted and gives exactly that document; a
// string means it is refused with that code and message.
TEST_F(RemoteHardwareLines, EachLineBecomesOneExactDocument) {
  const Json::Value device = object({{"id", "d1"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 1}});
  const Json::Value nic = object({{"id", kNic}, {"mode", "nat"}, {"model", "e1000"}});
  const Json::Value rule =
      object({{"name", "web"}, {"protocol", "tcp"}, {"host_port", 8080}, {"guest_port", 80}, {"enabled", true}});
  // The files hold the same values that the expected documents are built from, so a description
  // must pass through without gaining or losing a member.
  const std::string device_file = file("device.json", device);
  const std::string nic_file = file("nic.json", nic);
  const std::string rule_file = file("rule.json", rule);
  const std::string asset = "disk-" + std::string(32, 'a');
  const std::string digest(64, 'b');
  struct Case {
    const char* operation;
    std::vector<std::string> line;
    Json::Value expected;
  };
  // Several refused lines differ from an accepted one by a single option. For example,
  // storage-create without --disk-mib is refused by the validator because the size became 0, while
  // the next line with 64 passes.
  const std::vector<Case> cases = {
      {"device-add", {"device", "add", "vm1", "--file", device_file, "--revision", "2"},
       object({{"revision", 2}, {"device", device}})},
      {"device-add", {"device", "add", "vm1", "--revision", "2"},
       "INVALID_ARGUMENT Device description requires a client JSON file"},
      {"device-add", {"device", "add", "vm1", "--device", "d1", "--revision", "2"},
       "INVALID_ARGUMENT Remote hardware edits do not accept --device"},
      {"device-add", {"device", "add", "vm1", "--file", device_file},
       "INVALID_ARGUMENT Remote hardware edits require an exact VM reference and --revision"},
      {"storage-create", {"storage", "create", "vm1", "--device", "d1", "--format", "qcow2", "--revision", "2"},
       "INVALID_ARGUMENT Use the exact revision-bound node hardware operation; no file or host path is accepted"},
      {"storage-create",
       {"storage", "create", "vm1", "--device", "d1", "--disk-mib", "64", "--format", "qcow2", "--revision", "2"},
       object({{"revision", 2}, {"device", "d1"}, {"disk_mib", 64}, {"format", "qcow2"}})},
      {"storage-create", {"storage", "create", "vm1", "--device", "d1", "--path", "/x", "--revision", "2"},
       "INVALID_ARGUMENT Remote hardware edits do not accept --path"},
      {"media-attach",
       {"media", "attach", "vm1", "--device", "d1", "--asset", asset, "--asset-revision", digest, "--revision", "2"},
       "INVALID_ARGUMENT Choose exactly one of --readonly/--writable"},
      {"media-attach",
       {"media", "attach", "vm1", "--device", "d1", "--asset", asset, "--asset-revision", digest, "--readonly",
        "--writable", "--revision", "2"},
       "INVALID_ARGUMENT Choose exactly one of --readonly/--writable"},
      {"media-attach",
       {"media", "attach", "vm1", "--device", "d1", "--asset", asset, "--asset-revision", digest, "--writable",
        "--revision", "2"},
       object({{"revision", 2}, {"device", "d1"}, {"asset", asset}, {"asset_revision", digest}, {"readonly", false}})},
      {"media-eject", {"media", "eject", "vm1", "--device", "cd0", "--revision", "5"},
       object({{"revision", 5}, {"device", "cd0"}})},
      {"nic-update", {"network", "nic", "update", "vm1", "--nic", "nic-" + std::string(32, '9'), "--file", nic_file,
                      "--revision", "2"},
       "INVALID_ARGUMENT NIC description and --nic must match"},
      {"nic-update", {"network", "nic", "update", "vm1", "--nic", kNic, "--file", nic_file, "--revision", "2"},
       object({{"revision", 2}, {"nic", nic}})},
      {"nic-add", {"network", "nic", "add", "vm1", "--nic", kNic, "--file", nic_file, "--revision", "2"},
       "INVALID_ARGUMENT Remote network edits do not accept --nic"},
      {"nic-add", {"network", "nic", "add", "vm1", "--revision", "2"},
       "INVALID_ARGUMENT Network edit requires a client JSON file"},
      {"nic-remove", {"network", "nic", "remove", "--nic", kNic, "--revision", "2"},
       "INVALID_ARGUMENT Remote NIC/forward edits require an exact VM reference and --revision"},
      {"forward-add",
       {"network", "forward", "add", "vm1", "--nic", kNic, "--file", rule_file, "--allow-lan", "--revision", "2"},
       object({{"revision", 2}, {"nic", kNic}, {"rule", rule}, {"allow_lan", true}})},
      {"forward-remove", {"network", "forward", "remove", "vm1", "--nic", kNic, "--rule", kRule, "--revision", "2"},
       object({{"revision", 2}, {"nic", kNic}, {"rule", kRule}})},
  };
  for (const Case& c : cases) {
    // The trace is cut to 100 characters to keep long documents from flooding a failure report.
    SCOPED_TRACE(std::string(c.operation) + " " + encode(c.expected).substr(0, 100));
    // Both sides are compared as encoded text, so a failure prints the two documents in a readable
    // form.
    EXPECT_EQ(encode(edit(c.operation, c.line)), encode(c.expected));
  }
}

// The first half checks which words name an edit, the second half which options a view takes. An
// empty string means "not an edit" in the first and "accepted" in the second.
TEST_F(RemoteHardwareLines, RemoteEditWordsAreRecognised) {
  const auto operation = [](std::vector<std::string> line) { return remote_hardware_operation(Args(line)); };
  EXPECT_EQ(operation({"storage", "create", "vm1"}), "storage-create");
  EXPECT_EQ(operation({"device", "remove", "vm1"}), "device-remove");
  EXPECT_EQ(operation({"network", "forward", "update", "vm1"}), "forward-update");
  EXPECT_EQ(operation({"device", "list", "vm1"}), "");
  // This line has no machine, so it counts three words and is looked up as "network-nic", which is
  // no operation.
  EXPECT_EQ(operation({"network", "nic", "add"}), "");
  const auto views = [](std::vector<std::string> line) -> std::string {
    try {
      remote_view_options(Args(line));
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  };
  // "config show" shares the inspection message with "show", and neither takes --nic.
  EXPECT_EQ(views({"config", "show", "vm1", "--nic", "x"}), "Remote VM inspection does not accept --nic");
  EXPECT_EQ(views({"show", "vm1", "--plan"}), "Remote VM inspection does not accept --plan");
  EXPECT_EQ(views({"device", "list", "vm1", "--timeout", "500"}), "");
  // The same option is refused here and accepted on the network line below, because only network
  // views can be narrowed to one card.
  EXPECT_EQ(views({"media", "list", "vm1", "--nic", "x"}), "Remote hardware lists do not accept --nic");
  EXPECT_EQ(views({"network", "forward", "list", "vm1", "--nic", "x", "--json"}), "");
  EXPECT_TRUE(remote_resources_word(Args({"media", "catalog", "vm1"})));
  EXPECT_FALSE(remote_resources_word(Args({"media", "catalog"})));
}

// The binding of a machine of another node.
Json::Value node_target() {
  // The reference joins the node id and the machine id with a slash, and both also appear as
  // members of their own, so the parts must be kept in step.
  return object({{"schema", "orvik-vm-target/1"},
                 {"ref", "node-" + std::string(32, 'a') + "/" + kVm},
                 {"node_id", "node-" + std::string(32, 'a')},
                 {"root_id", "root-" + std::string(32, 'b')},
                 {"vm_id", kVm},
                 {"placement_revision", 1}});
}

// A node runs a peer's change as its own command line: a device id that
// looks like an option never becomes one (the line is refused whole, and
// --root keeps naming the machine's own data root).
TEST(NodeHardwareLine, AValueThatLooksLikeAnOptionNeverBecomesOne) {
  const Json::Value target = node_target();
  // The device id is itself the name of an option. In the line it follows --device, which is where
  // a careless parser could take it for the start of the next option.
  std::vector<std::string> line =
      node_vm_hardware_line(node_vm_hardware_plan("media-eject", target, object({{"device", "--root"}, {"revision", 7}})));
  // These words are appended after the plan's own, so a genuine --root comes later in the line
  // than the false one.
  for (const std::string word : {"--root", "/srv/node-root", "--request-id", "nodevm-1", "--timeout", "5000"}) {
    line.push_back(word);
  }
  try {
    // The constructor is expected to throw. If it returns, the failure below shows which root and
    // device the parser settled on.
    Args args(line);
    ADD_FAILURE() << "parsed with root " << args.get("root", "") << " and device " << args.get("device", "");
  } catch (const Error& e) {
    EXPECT_EQ(e.code, "INVALID_ARGUMENT");
    // The parser does not take a word that looks like an option as a value, so --device is left
    // without one and the whole line is refused.
    EXPECT_STREQ(e.what(), "Missing value for --device");
  }
  // An ordinary id is the value of its option, and the root is the node's.
  line = node_vm_hardware_line(node_vm_hardware_plan("media-eject", target, object({{"device", "cd0"}, {"revision", 7}})));
  line.insert(line.end(), {"--root", "/srv/node-root"});
  const Args args(line);
  EXPECT_EQ(args.get("device", ""), "cd0");
  EXPECT_EQ(args.get("root", ""), "/srv/node-root");
  // The machine is named by its bare vm_id and not by the node reference, since the line runs on
  // the node that holds it.
  EXPECT_EQ(args.words, (std::vector<std::string>{"media", "eject", kVm}));
}

// Seeded random documents for every hardware operation: the validator never
// crashes, and every accepted document becomes a line whose parse either
// refuses it whole or gives back exactly the plan's words and options with
// the node's own data root.
TEST(NodeHardwareLine, RandomDocumentsNeverTurnAValueIntoAnOption) {
  const Json::Value target = node_target();
  const Json::Value rule =
      object({{"name", "web"}, {"protocol", "tcp"}, {"host_port", 8080}, {"guest_port", 80}, {"enabled", true}});
  // These are the starting documents that the loop below alters. Each pairs an operation with its
  // members, so changes stay close to a plausible request and some still pass the validator.
  const std::vector<std::pair<std::string, Json::Value>> seeds = {
      {"device-add", object({{"device", object({{"id", "d1"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 1}})},
                             {"revision", 2}})},
      {"device-remove", object({{"device", "d1"}, {"revision", 2}})},
      {"storage-create", object({{"device", "d1"}, {"disk_mib", 64}, {"format", "raw"}, {"revision", 2}})},
      {"media-attach", object({{"asset", "disk-" + std::string(32, 'a')}, {"asset_revision", std::string(64, 'b')},
                               {"device", "cd0"}, {"readonly", true}, {"revision", 2}})},
      {"media-eject", object({{"device", "cd0"}, {"revision", 2}})},
      {"nic-add", object({{"nic", object({{"mode", "nat"}, {"model", "e1000"}})}, {"revision", 2}, {"allow_lan", true}})},
      {"nic-remove", object({{"nic", kNic}, {"revision", 2}})},
      {"forward-add", object({{"nic", kNic}, {"rule", rule}, {"revision", 2}})},
      {"forward-remove", object({{"nic", kNic}, {"rule", kRule}, {"revision", 2}})},
  };
  // The replacements mix option names, a lone dash, empty and spaced text, an overlong string,
  // numbers, and values of the wrong type, including null and empty containers.
  const std::vector<Json::Value> values = {Json::Value("--root"), Json::Value("--file"), Json::Value("-"),
                                           Json::Value(""), Json::Value("x y"), Json::Value(0), Json::Value(-1),
                                           Json::Value(7), Json::Value(true), Json::Value(), Json::Value("cd0"),
                                           Json::Value(Json::arrayValue), Json::Value(Json::objectValue),
                                           Json::Value("--allow-lan"), Json::Value(std::string(101, 'a'))};
  // The fixed seed gives the same sequence on every run, so a failing round can be reproduced and
  // the count checked at the end is stable.
  std::uint64_t state = 20261231;
  const auto next = [&state](std::uint64_t n) {
    // The unsigned arithmetic wraps by definition. The result uses the upper bits because the low
    // bits of such a generator repeat after short periods. The argument must not be zero, as it is
    // the divisor.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    const auto& [operation, seed] = seeds[next(seeds.size())];
    Json::Value document = seed;
    // The names are read once, before any change. A second change may therefore pick a member that
    // the first removed: assigning puts it back, and removing it again does nothing.
    const std::vector<std::string> names = document.getMemberNames();
    // One or two changes are made, since next(2) gives 0 or 1.
    for (int changes = 1 + static_cast<int>(next(2)); changes > 0; --changes) {
      const std::string& name = names[next(names.size())];
      // The three cases replace a member, remove one, or add an unknown one named x0, x1 or x2.
      switch (next(3)) {
        case 0: document[name] = values[next(values.size())]; break;
        case 1: document.removeMember(name); break;
        default: document["x" + std::to_string(next(3))] = values[next(values.size())]; break;
      }
    }
    try {
      // Only Error is caught here, so an exception of another type, such as one from reading a
      // value as the wrong JSON type, escapes and fails the test.
      validate_node_vm_arguments(operation, document);
    } catch (const Error& e) {
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << operation << " " << encode(document);
      continue;
    }
    ++accepted;
    const NodeVmHardwarePlan plan = node_vm_hardware_plan(operation, target, document);
    std::vector<std::string> line = node_vm_hardware_line(plan);
    line.insert(line.end(), {"--root", "/srv/node-root", "--request-id", "nodevm-1", "--timeout", "5000"});
    try {
      const Args args(line);
      // The words must equal the plan's exactly, so a value that slipped in as an extra positional
      // word would be noticed.
      EXPECT_EQ(args.words, plan.words) << encode(document);
      EXPECT_EQ(args.get("root", ""), "/srv/node-root") << encode(document);
      for (const auto& [name, value] : plan.options) EXPECT_EQ(args.get(name, ""), value) << encode(document);
      // The three extra options are --root, --request-id and --timeout. A plan with two options
      // must therefore parse to five; a value taken as an option of its own would change the
      // count.
      EXPECT_EQ(args.options.size(), plan.options.size() + 3) << encode(document);
    } catch (const Error& e) {
      // An accepted document may still give a line that the parser refuses whole, as with a device
      // id of "--root". That is allowed, as long as the code is INVALID_ARGUMENT.
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << encode(document);
    }
  }
  // Without this floor the test would also pass if the validator refused every document and the
  // checks on the parsed line never ran.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace orvik::commands
