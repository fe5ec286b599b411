// The embedded manual: its structure, and that every command the router
// dispatches is documented with its options and its error codes.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/cli/commands/test_process.h"
#include "frontend/cli/help.h"

namespace orvik {
namespace {

// The separator between a heading's key and its title. It must equal, byte for byte, the one
// help.cpp splits headings on, or the headings expected here would not match the keys of
// cli_help_topics. The dash is spelled as its three UTF-8 bytes, so the literal does not depend on
// the encoding of the source file.
const char* const kDash = " \xE2\x80\x94 ";  // space, em dash, space

// One row of the expected outline: a level-2 heading and the level-3 command headings that follow
// it. HeadingsFollowTheSectionTable compares the whole outline with the manual, and
// SectionsEndWithABlankLineAndFencesClose uses the keys to fetch each section's text.
struct Section {
  const char* key;
  // Compared in full with the manual, so rewording a section title means changing it in both
  // places.
  const char* title;
  // Full command paths in manual order, such as "network nic add". The table test compares the
  // path, not the subsection's title. Empty when the section has no command headings; the heading
  // without a command in the workflow section is therefore not listed here but checked on its own.
  std::vector<const char*> subsections;
};

// The sections in their fixed order, with their titles and command paths.
const std::vector<Section>& sections() {
  // Row i is compared with the i-th level-2 heading, so the order matters as much as the contents.
  // A section added to the manual needs a row at the same place here, and the fixed counts change
  // with it: 103 subsections below, 48 sections and 151 topics in help_test.cpp, which also lists
  // the groups.
  static const std::vector<Section> table = {
      {"overview", "Capabilities, navigation, and conventions", {}},
      {"service",
       "Manage the Linux network service",
       {"service install", "service status", "service start", "service stop", "service restart", "service update",
        "service uninstall", "service delete"}},
      {"global", "Global options, directories, and execution", {}},
      {"setup", "Install the AI agent Skill", {}},
      {"preferences", "Set native interface language and appearance", {"preferences show", "preferences set"}},
      {"version", "Identify the running executable", {}},
      {"host", "Inspect the host", {"host inspect"}},
      {"doctor", "Diagnose host prerequisites", {}},
      {"capabilities", "Inspect this build's actual capabilities", {}},
      {"preset", "Inspect machine templates", {"preset list", "preset show"}},
      {"create", "Create a machine and optional disk", {}},
      {"list", "List available VMs", {}},
      {"ls", "Alias for list", {}},
      {"ps", "List confirmed running VMs", {}},
      {"show", "Inspect configuration and runtime state", {}},
      {"start", "Start headless", {}},
      {"shutdown", "Request graceful shutdown", {}},
      {"poweroff", "Force power off", {}},
      {"reset", "Perform a hard reset", {}},
      {"reboot", "Current graceful reboot limitation", {}},
      {"delete", "Remove VM registration while retaining data", {}},
      {"config",
       "Read, validate, and replace complete configuration",
       {"config show", "config resources", "config validate", "config apply"}},
      {"device", "Manage virtual peripherals", {"device list", "device add", "device update", "device remove"}},
      {"media", "Attach, inspect, and eject media", {"media list", "media catalog", "media attach", "media eject"}},
      {"storage", "Owned disks and cleanup", {"storage list", "storage create", "storage cleanup"}},
      {"firmware", "Manage embedded firmware caches", {"firmware list", "firmware cleanup"}},
      {"network",
       "Manage network interfaces, named networks, and port forwarding",
       {"network capabilities", "network adapters", "network host inspect", "network list", "network create",
        "network inspect", "network members", "network update", "network delete", "network show",
        "network nic list", "network nic add", "network nic update", "network nic remove", "network attach",
        "network connect", "network disconnect", "network forward list", "network forward add",
        "network forward update", "network forward remove"}},
      {"screen", "Observe the actual guest display", {"screen info", "screen capture"}},
      {"input",
       "Send keyboard, mouse, and wheel events",
       {"input key", "input key-down", "input key-up", "input move", "input button", "input wheel"}},
      {"control", "Maintain control across commands", {"control open", "control renew", "control close"}},
      {"view", "Explicitly view one VM", {}},
      {"manager", "Open the VM manager", {}},
      {"tray", "Open the tray or menu-bar entry", {}},
      {"root",
       "Register and select VM data directories",
       {"root list", "root register", "root unregister", "root select"}},
      {"web",
       "HTTPS and LAN access",
       {"web status", "web enable", "web disable", "web password show", "web password reset"}},
      {"media-catalog",
       "Register media for browser selection",
       {"media-catalog list", "media-catalog register", "media-catalog unregister"}},
      {"record", "Record the guest display", {"record start", "record status", "record stop"}},
      {"login", "Sign in to orvik Cloud", {}},
      {"logout", "Remove the local orvik Cloud session", {}},
      {"run", "Create and start a new VM from an image", {}},
      {"image", "Export a complete local image", {"image export"}},
      {"node",
       "Register computers and manage the node process",
       {"node register", "node list", "node show", "node unregister", "node request", "node serve", "node status",
        "node stop"}},
      {"cloud",
       "Transfer and manage Cloud versions",
       {"cloud push", "cloud pull", "cloud account", "cloud catalog", "cloud list", "cloud repository",
        "cloud versions", "cloud trash", "cloud version", "cloud quota", "cloud task", "cloud cache"}},
      {"request", "Resolve uncertain persisted operation results", {"request list", "request show"}},
      {"compatibility",
       "Query historical guest compatibility evidence",
       {"compatibility list", "compatibility show", "compatibility query"}},
      {"configuration", "Complete configuration-file fields", {}},
      {"results", "JSON results, exit codes, and error handling", {}},
      {"workflow", "Create, install, operate, and hand over a VM", {}},
  };
  return table;
}

// What a topic must name: the options that the command's parser accepts
// beyond the global ones, and the error codes that the command reports.
struct Coverage {
  // A key of cli_help_topics, and it decides how much text is searched. A section key such as
  // "network" covers the whole section with its subsections; a command path such as "network
  // create" covers the section's head and that one subsection, so what the head says counts for
  // each command beneath it.
  const char* topic;
  // Written without the leading dashes, which mentions puts in front.
  std::vector<const char*> options;
  std::vector<const char*> codes;
};

const std::vector<Coverage>& coverage() {
  // The rows set a lower bound: a topic may name more options and codes than its row lists, and
  // that passes. Topics without a row, such as "media list" and "network adapters", are not
  // checked for options or codes. An empty list asks for nothing of that kind, but the row still
  // requires the topic to exist. When a command gains an option or a code, its row has to grow by
  // hand, since nothing here is derived from the parser.
  static const std::vector<Coverage> table = {
      {"service install", {"plan"}, {"INVALID_ARGUMENT", "LOCAL_AUTHORIZATION_REQUIRED", "STATE_UNKNOWN", "IDEMPOTENCY_CONFLICT", "ACCESS_DENIED"}},
      {"service status", {}, {"REQUEST_NOT_FOUND", "ACCESS_DENIED"}},
      {"service start", {"plan"}, {"SERVICE_AUTHORIZATION_REQUIRED", "SERVICE_BUSY", "ACCESS_DENIED"}},
      {"service stop", {"plan"}, {"SERVICE_AUTHORIZATION_REQUIRED", "SERVICE_BUSY", "ACCESS_DENIED", "STATE_UNKNOWN"}},
      {"service restart", {"plan"}, {"SERVICE_AUTHORIZATION_REQUIRED", "SERVICE_BUSY", "STATE_UNKNOWN"}},
      {"service update", {"plan"}, {"LOCAL_AUTHORIZATION_REQUIRED", "STATE_UNKNOWN"}},
      {"service uninstall", {"plan"}, {"LOCAL_AUTHORIZATION_REQUIRED", "STATE_UNKNOWN"}},
      {"global", {"help", "version", "root", "json", "request-id", "timeout"}, {"INVALID_ARGUMENT", "REQUEST_CONFLICT"}},
      {"setup",
       {"action", "clients", "scope", "project", "root", "output", "dry-run"},
       {"INVALID_ARGUMENT", "IO_ERROR", "SETUP_SELECTION_REQUIRED", "SETUP_CONFLICT", "NOT_FOUND", "OPERATION_BUSY"}},
      {"preferences set", {"locale", "theme"}, {"INVALID_ARGUMENT"}},
      {"version", {"version"}, {}},
      {"host inspect", {}, {"IO_ERROR"}},
      {"doctor", {}, {"IO_ERROR"}},
      {"preset show", {}, {"NOT_FOUND", "ARCH_MISMATCH"}},
      {"create",
       {"preset", "execution", "memory-mib", "cpu", "cpus", "disk-mib", "on"},
       {"ALREADY_EXISTS", "NOT_FOUND", "ARCH_MISMATCH", "INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE", "OPERATION_BUSY"}},
      {"list", {"local", "node", "cloud", "root", "format", "timeout"}, {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE"}},
      {"ls", {"local", "node", "cloud", "root", "format", "timeout"}, {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE"}},
      {"ps", {"local", "node", "cloud", "root", "format", "timeout"}, {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE"}},
      {"show", {"timeout"}, {"NOT_FOUND", "AMBIGUOUS_NAME", "INVENTORY_SOURCE_TIMEOUT", "VM_LOCATION_CHANGED", "ROOT_IDENTITY_CHANGED"}},
      {"start",
       {"timeout"},
       {"NOT_FOUND", "ACCEL_UNAVAILABLE", "RESOURCE_MISSING", "START_FAILED", "OUTCOME_UNKNOWN", "OPERATION_BUSY", "IO_ERROR",
        "NETWORK_TRANSACTION_PENDING"}},
      {"shutdown", {"session-id", "epoch", "timeout"}, {"STATE_UNKNOWN", "OPERATION_BUSY"}},
      {"poweroff", {"session-id", "epoch", "timeout"}, {"STATE_UNKNOWN", "OPERATION_BUSY"}},
      {"reset", {"session-id", "epoch", "timeout"}, {"STATE_UNKNOWN", "OPERATION_BUSY"}},
      {"reboot", {"session-id", "epoch", "timeout"}, {"STATE_UNKNOWN", "OPERATION_BUSY"}},
      {"config show", {}, {"NOT_FOUND", "AMBIGUOUS_NAME"}},
      {"config resources", {}, {"INVALID_ARGUMENT", "NOT_FOUND"}},
      {"config validate", {"file"}, {"INVALID_ARGUMENT", "RESOURCE_MISSING"}},
      {"config apply",
       {"file", "revision", "allow-lan"},
       {"INVALID_ARGUMENT", "CONFIG_CONFLICT", "REQUIRES_STOPPED", "CONTROL_BUSY", "OPERATION_BUSY", "NOT_FOUND",
        "NETWORK_TRANSACTION_PENDING"}},
      {"device list", {}, {"NOT_FOUND"}},
      {"device add",
       {"file", "revision", "allow-lan"},
       {"INVALID_ARGUMENT", "ALREADY_EXISTS", "CONFIG_CONFLICT", "REQUIRES_STOPPED", "CONTROL_BUSY", "OPERATION_BUSY"}},
      {"device update",
       {"file", "revision", "allow-lan"},
       {"INVALID_ARGUMENT", "NOT_FOUND", "CONFIG_CONFLICT", "REQUIRES_STOPPED", "CONTROL_BUSY", "OPERATION_BUSY"}},
      {"device remove",
       {"device", "revision", "allow-lan"},
       {"NOT_FOUND", "CONFIG_CONFLICT", "REQUIRES_STOPPED", "CONTROL_BUSY", "OPERATION_BUSY"}},
      {"media catalog", {}, {"INVALID_ARGUMENT"}},
      {"media attach",
       {"device", "path", "format", "readonly", "writable", "asset", "asset-revision", "revision", "allow-lan",
        "session-id", "epoch", "timeout"},
       {"INVALID_ARGUMENT", "MEDIA_REFERENCE_UNAVAILABLE", "MEDIA_REFERENCE_CHANGED", "REQUIRES_STOPPED", "NOT_FOUND",
        "CONFIG_CONFLICT", "CONTROL_BUSY", "OPERATION_BUSY", "OUTCOME_UNKNOWN"}},
      {"media eject",
       {"device", "revision", "allow-lan", "session-id", "epoch", "timeout"},
       {"NOT_FOUND", "CONFIG_CONFLICT", "INVALID_ARGUMENT", "CONTROL_BUSY", "OPERATION_BUSY"}},
      {"storage list", {"root"}, {"INVALID_ARGUMENT"}},
      {"storage create",
       {"device", "disk-mib", "format", "revision", "allow-lan"},
       {"NOT_FOUND", "INVALID_ARGUMENT", "ALREADY_EXISTS", "OUTCOME_UNKNOWN", "CONFIG_CONFLICT", "REQUIRES_STOPPED"}},
      {"storage cleanup",
       {"asset", "stage", "plan"},
       {"INVALID_ARGUMENT", "MEDIA_IN_USE", "INVALID_STATE", "OPERATION_BUSY", "RESOURCE_MISSING"}},
      {"firmware list", {"root"}, {}},
      {"firmware cleanup",
       {"bundle", "plan"},
       {"INVALID_ARGUMENT", "RESOURCE_IN_USE", "RESOURCE_CORRUPT", "INVALID_STATE", "OPERATION_BUSY"}},
      {"network",
       {"mode", "network", "adapter", "network-revision", "plan", "plan-id", "revision"},
       {"INVALID_ARGUMENT", "OPERATION_BUSY", "NETWORK_CONFLICT", "REQUEST_CONFLICT"}},
      {"network capabilities", {}, {"INVALID_ARGUMENT", "NOT_FOUND"}},
      {"network host inspect", {}, {"INVALID_ARGUMENT", "OPERATION_BUSY"}},
      {"network create",
       {"file"},
       {"INVALID_ARGUMENT", "ALREADY_EXISTS", "NETWORK_SUBNET_CONFLICT", "NETWORK_SUBNET_EXHAUSTED"}},
      {"network inspect", {}, {"NETWORK_NOT_FOUND"}},
      {"network members", {}, {"NETWORK_NOT_FOUND"}},
      {"network update",
       {"file", "revision"},
       {"NETWORK_NOT_FOUND", "NETWORK_CONFLICT", "CONTROL_BUSY", "ALREADY_EXISTS", "NETWORK_SUBNET_CONFLICT",
        "NIC_RULE_MISMATCH"}},
      {"network delete", {"revision"}, {"NETWORK_NOT_FOUND", "NETWORK_CONFLICT", "NETWORK_IN_USE"}},
      {"network show", {"nic"}, {"NOT_FOUND", "NIC_NOT_FOUND"}},
      {"network nic add",
       {"file", "revision", "network-revision", "allow-lan"},
       {"INVALID_ARGUMENT", "CONFIG_CONFLICT", "NETWORK_REVISION_REQUIRED", "NETWORK_CONFLICT", "NETWORK_NOT_FOUND",
        "NIC_SLOT_CONFLICT"}},
      {"network nic update",
       {"nic", "file", "revision", "network-revision", "allow-lan"},
       {"NIC_REQUIRED", "NIC_NOT_FOUND", "INVALID_ARGUMENT", "CONFIG_CONFLICT", "NETWORK_REVISION_REQUIRED"}},
      {"network nic remove", {"nic", "revision"}, {"NIC_REQUIRED", "NIC_NOT_FOUND", "CONFIG_CONFLICT"}},
      {"network attach",
       {"nic", "mode", "network", "network-revision", "nat-cidr", "revision"},
       {"INVALID_ARGUMENT", "NIC_REQUIRED", "NETWORK_REVISION_REQUIRED", "NETWORK_CONFLICT", "CONFIG_CONFLICT"}},
      {"network connect", {"nic", "revision", "session-id", "epoch"}, {"NIC_DISABLED", "NIC_REQUIRED", "CONFIG_CONFLICT"}},
      {"network disconnect", {"nic", "revision", "session-id", "epoch"}, {"NIC_DISABLED", "NIC_REQUIRED", "CONFIG_CONFLICT"}},
      {"network forward list", {"nic"}, {}},
      {"network forward add",
       {"nic", "file", "revision", "allow-lan"},
       {"INVALID_ARGUMENT", "NETWORK_LAN_CONFIRMATION_REQUIRED", "CONFIG_CONFLICT", "NIC_REQUIRED"}},
      {"network forward update", {"nic", "file", "revision", "allow-lan"}, {"FORWARD_NOT_FOUND", "INVALID_ARGUMENT", "CONFIG_CONFLICT"}},
      {"network forward remove", {"nic", "rule", "revision"}, {"FORWARD_NOT_FOUND", "CONFIG_CONFLICT"}},
      {"screen info", {"timeout"}, {"STATE_UNKNOWN"}},
      {"screen capture", {"output", "timeout"}, {"ALREADY_EXISTS", "IO_ERROR", "STATE_UNKNOWN"}},
      {"input",
       {"session-id", "epoch", "timeout"},
       {"INVALID_ARGUMENT", "CONTROL_BUSY", "STALE_CONTROL_EPOCH", "STATE_UNKNOWN", "OPERATION_BUSY"}},
      {"input key", {"key", "session-id", "epoch"}, {"INVALID_ARGUMENT", "ENGINE_REJECTED"}},
      {"input key-down", {"key", "session-id", "epoch"}, {"CONTROL_SESSION_REQUIRED", "INVALID_ARGUMENT"}},
      {"input key-up", {"key", "session-id", "epoch"}, {"CONTROL_SESSION_REQUIRED"}},
      {"input move", {"mode", "x", "y"}, {"INVALID_ARGUMENT", "NOT_SUPPORTED"}},
      {"input button", {"button", "state"}, {"INVALID_ARGUMENT", "CONTROL_SESSION_REQUIRED"}},
      {"input wheel", {"steps"}, {"INVALID_ARGUMENT"}},
      {"control open", {"owner-kind"}, {"CONTROL_BUSY", "INVALID_ARGUMENT", "STATE_UNKNOWN"}},
      {"control renew", {"session-id", "epoch"}, {"STALE_CONTROL_EPOCH", "CONTROL_BUSY"}},
      {"control close", {"session-id", "epoch"}, {"STALE_CONTROL_EPOCH"}},
      {"view",
       {"viewer"},
       {"INVALID_ARGUMENT", "ROOT_NOT_REGISTERED", "WEB_UNAVAILABLE", "VIEWER_FAILED", "IO_ERROR", "CAPABILITY_UNAVAILABLE"}},
      {"manager", {}, {"IO_ERROR"}},
      {"tray", {}, {"IO_ERROR"}},
      {"root register", {}, {"INVALID_ARGUMENT", "ROOT_UNAVAILABLE", "ROOT_IDENTITY_CHANGED", "ROOT_IDENTITY_CONFLICT", "OPERATION_BUSY"}},
      {"root unregister", {}, {"NOT_FOUND", "INVALID_ARGUMENT"}},
      {"root select", {}, {"NOT_FOUND", "ROOT_UNAVAILABLE"}},
      {"web enable",
       {"scope", "port"},
       {"INVALID_ARGUMENT", "OPERATION_BUSY", "OUTCOME_UNKNOWN", "WEB_UNAVAILABLE", "WEB_RUNTIME_CONFLICT"}},
      {"web disable", {}, {"OUTCOME_UNKNOWN"}},
      {"web password show", {}, {"NOT_FOUND"}},
      {"web password reset", {}, {"NOT_FOUND"}},
      {"media-catalog register", {"path", "format", "writable"}, {"INVALID_ARGUMENT", "NOT_FOUND"}},
      {"media-catalog unregister", {}, {"NOT_FOUND"}},
      {"record start",
       {"output", "width", "height", "fps", "bitrate"},
       {"INVALID_ARGUMENT", "ALREADY_RECORDING", "ALREADY_EXISTS", "REQUEST_CONFLICT", "NOT_RUNNING", "STATE_UNKNOWN"}},
      {"record stop", {"recording-id"}, {"NOT_FOUND"}},
      {"login",
       {"no-browser", "wait", "no-wait", "resume", "cancel", "timeout"},
       {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE", "NOT_FOUND", "AUTH_EXPIRED", "OUTCOME_UNKNOWN"}},
      {"logout", {"timeout"}, {"INVALID_ARGUMENT", "AUTH_PROTOCOL_ERROR"}},
      {"run",
       {"image", "on", "name", "arch", "init-user", "ssh-public-key", "network-map", "plan", "root", "root-id", "timeout"},
       {"INVALID_ARGUMENT", "ALREADY_EXISTS", "RESOURCE_MISSING"}},
      {"image export",
       {"output", "plan", "include-device", "eject-device", "timeout"},
       {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE", "REQUIRES_STOPPED", "ALREADY_EXISTS"}},
      {"node",
       {},
       {"INVALID_ARGUMENT", "CAPABILITY_UNAVAILABLE", "NIC_NOT_FOUND", "NODE_PROTOCOL_ERROR", "REQUEST_CONFLICT",
        "CONTROL_SESSION_REQUIRED"}},
      {"node register", {"name", "grant", "revision", "timeout"}, {"INVALID_ARGUMENT"}},
      {"node list", {"limit", "cursor", "timeout"}, {"INVALID_ARGUMENT"}},
      {"node show", {"timeout"}, {"INVALID_ARGUMENT"}},
      {"node unregister", {"revision", "timeout"}, {"INVALID_ARGUMENT"}},
      {"node request", {"timeout"}, {"INVALID_ARGUMENT"}},
      {"node serve", {}, {"INVALID_ARGUMENT"}},
      {"cloud", {}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR", "OUTCOME_UNKNOWN"}},
      {"cloud push",
       {"version", "plan", "include-device", "eject-device", "template-init-device", "root-id", "placement-revision",
        "timeout"},
       {"INVALID_ARGUMENT", "EXTERNAL_DEPENDENCY_REQUIRES_ACTION", "REQUIRES_STOPPED"}},
      {"cloud pull", {"arch", "on", "root-id", "plan", "timeout"}, {"INVALID_ARGUMENT"}},
      {"cloud account", {}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR"}},
      {"cloud catalog", {"arch"}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR"}},
      {"cloud list", {}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR"}},
      {"cloud repository", {"display-name"}, {"INVALID_ARGUMENT"}},
      {"cloud versions", {}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR"}},
      {"cloud trash", {}, {"INVALID_ARGUMENT", "CLOUD_PROTOCOL_ERROR"}},
      {"cloud version",
       {"revision", "plan", "confirm"},
       {"INVALID_ARGUMENT", "PERMANENT_CONFIRMATION_REQUIRED", "OPERATION_BUSY", "REQUEST_CONFLICT", "LOCAL_STATE_INVALID",
        "CLOUD_PROTOCOL_ERROR", "OUTCOME_UNKNOWN"}},
      {"cloud quota", {"timeout"}, {"INVALID_ARGUMENT"}},
      {"cloud task",
       {"timeout"},
       {"INVALID_ARGUMENT", "RESUME_DATA_MISSING", "CLOUD_PROTOCOL_ERROR", "OUTCOME_UNKNOWN"}},
      {"cloud cache", {"plan"}, {"INVALID_ARGUMENT"}},
      {"request list", {"source", "cursor"}, {"INVALID_ARGUMENT"}},
      {"request show", {"timeout"}, {"INVALID_ARGUMENT", "RESOURCE_MISSING"}},
      {"compatibility list", {"guest", "host-platform"}, {"INVALID_ARGUMENT"}},
      {"compatibility show", {}, {"NOT_FOUND"}},
      {"compatibility query", {"guest", "file", "host-platform", "host-version"}, {"INVALID_ARGUMENT"}},
      {"results",
       {},
       {"INVALID_ARGUMENT", "NOT_FOUND", "CONFIG_CONFLICT", "REQUEST_CONFLICT", "OPERATION_BUSY", "OUTCOME_UNKNOWN",
        "INTERNAL_ERROR"}},
      {"workflow", {"request-id", "revision", "session-id", "epoch"}, {}},
      {"delete", {}, {"REQUIRES_STOPPED", "CONTROL_BUSY", "RECORDING_BUSY", "NOT_FOUND", "OPERATION_BUSY"}},
  };
  return table;
}

// Every command word the router dispatches: each has a section of its own.
const char* const kRouterWords[] = {
    "version", "setup",    "node",     "preferences", "service",  "ls",      "list",    "ps",
    "request", "login",    "logout",   "compatibility", "capabilities", "preset", "host", "doctor",
    "root",    "web",      "media-catalog", "manager", "tray",    "image",   "network", "cloud",
    "run",     "firmware", "storage",  "create",      "show",     "start",   "shutdown", "poweroff",
    "reboot",  "reset",    "delete",   "view",        "config",   "device",  "media",   "screen",
    "input",   "control",  "record"};

// Every option name the router knows; each is explained somewhere.
const char* const kRouterOptions[] = {
    "root",         "json",          "request-id",   "timeout",        "preset",
    "disk-mib",     "execution",     "memory-mib",   "cpu",            "cpus",
    "revision",     "file",          "device",       "path",           "format",
    "readonly",     "writable",      "output",       "owner-kind",     "session-id",
    "epoch",        "key",           "mode",         "x",              "y",
    "button",       "state",         "steps",        "plan",           "recording-id",
    "fps",          "width",         "height",       "bitrate",        "viewer",
    "scope",        "port",          "asset",        "asset-revision", "bundle",
    "guest",        "host-platform", "host-version", "wait",           "no-wait",
    "no-browser",   "resume",        "cancel",       "arch",           "name",
    "version",      "include-device", "eject-device", "template-init-device", "display-name",
    "confirm",      "init-user",     "ssh-public-key", "nic",          "network",
    "network-revision", "nat-cidr",  "allow-lan",    "rule",           "adapter",
    "plan-id",      "network-map",   "image",        "on",             "root-id",
    "placement-revision", "local",   "node",         "cloud",          "source",
    "cursor",       "stage"};

// Splits on newlines and drops them. A newline at the very end adds no empty line, while blank
// lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Searching backwards from position 0 can only match at position 0, so the rest of the text is not
// scanned; a text shorter than the prefix gives false.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Cells of a table row: split on pipes that are not escaped.
std::size_t cell_count(const std::string& row) {
  std::size_t pipes = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // A backslash takes the next character with it, so in the row "| a\|b | c |" the escaped pipe
    // is passed over, three pipes are counted and the row has two cells.
    if (row[i] == '\\') {
      ++i;
      continue;
    }
    if (row[i] == '|') ++pipes;
  }
  // There are n cells between n + 1 pipes, which holds for rows that both open and close with a
  // pipe. The callers pass only lines starting with one, so pipes is at least 1 and the unsigned
  // subtraction does not wrap.
  return pipes - 1;
}

// True when the text names the option: "--name" not followed by more of a name.
bool mentions(const std::string& text, const std::string& option) {
  const std::string name = "--" + option;
  // A hit on a longer name does not end the search. Looking for "root" in "--root-id ID --root
  // DIRECTORY" passes over the first hit, because a hyphen follows it, goes on one character
  // further and accepts the second, which a space follows.
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    // A name that ends the text counts as complete, and the test also keeps the index inside the
    // string.
    char next = at + name.size() < text.size() ? text[at + name.size()] : '\n';
    // Letters, digits and hyphens continue an option name; a backtick, space, pipe or equals sign
    // ends it. The cast is needed because isalnum is undefined for negative values other than EOF,
    // which the bytes of the manual's dashes become where char is signed.
    if (!std::isalnum(static_cast<unsigned char>(next)) && next != '-') return true;
  }
  return false;
}

// Collects the headings of the manual and compares them with the section table: level 2 by
// position and in full, level 3 by position and path. Lines inside code blocks are left out, so
// sample text there cannot upset the outline.
TEST(Manual, HeadingsFollowTheSectionTable) {
  const std::string& manual = cli_help_manual();
  std::vector<std::string> level2, level3;
  bool fenced = false;
  for (const std::string& line : lines_of(manual)) {
    if (starts_with(line, "```")) fenced = !fenced;
    if (fenced) continue;
    if (starts_with(line, "## ")) level2.push_back(line);
    if (starts_with(line, "### ")) level3.push_back(line);
    // help.cpp cuts topics only at levels 2 and 3, so a deeper heading would be plain text inside
    // its topic; the outline is kept to the two levels that can be looked up.
    if (starts_with(line, "#### ")) ADD_FAILURE() << "heading below level 3: " << line;
  }
  ASSERT_EQ(level2.size(), sections().size());
  // Runs on through all sections instead of starting again in each, because level3 is one flat
  // list. The eight service paths use entries 0 to 7, and the two of preferences use 8 and 9.
  std::size_t sub = 0;
  std::size_t subsection_count = 0;
  for (std::size_t i = 0; i < sections().size(); ++i) {
    const Section& s = sections()[i];
    EXPECT_EQ(level2[i], std::string("## ") + s.key + kDash + s.title);
    for (const char* path : s.subsections) {
      ++subsection_count;
      ASSERT_LT(sub, level3.size());
      // The separator is part of the prefix, so the path "input key" does not match the heading of
      // "input key-down". What follows the separator is free.
      EXPECT_TRUE(starts_with(level3[sub], std::string("### ") + path + kDash)) << level3[sub];
      ++sub;
    }
  }
  // Guards the table itself: a subsection dropped from the table and the manual together would
  // pass the comparisons above, but not this count.
  EXPECT_EQ(subsection_count, 103u);
  // The workflow section's one extra heading names no command.
  ASSERT_EQ(level3.size(), sub + 1);
  EXPECT_EQ(level3.back(), "### Send special keys to the guest");
  // Subsection titles are otherwise not compared here; this one is, up to its newline, because it
  // tells the reader that the command is another name for service uninstall.
  EXPECT_NE(cli_help_topics().at("service delete").find(std::string("### service delete") + kDash +
                                                        "Alias for service uninstall\n"),
            std::string::npos);
}

// Checks the spacing and the code fences section by section, using the texts cut by help.cpp.
// Since markdown_help joins topic texts directly, the blank line at the end of a section is what
// separates it from the global section appended after it.
TEST(Manual, SectionsEndWithABlankLineAndFencesClose) {
  const std::string& manual = cli_help_manual();
  ASSERT_EQ(manual.back(), '\n');
  ASSERT_NE(manual[manual.size() - 2], '\n');
  for (const Section& s : sections()) {
    const std::string& text = cli_help_topics().at(s.key);
    // The last section ends where the manual ends, so it has the single newline checked above and
    // no blank line.
    bool last = std::string(s.key) == "workflow";
    if (!last) {
      ASSERT_GE(text.size(), 2u);
      EXPECT_EQ(text.substr(text.size() - 2), "\n\n") << s.key;
      EXPECT_NE(text[text.size() - 3], '\n') << s.key << " ends with more than one blank line";
    }
    // Starts afresh for each section, so a block opened in one section cannot be closed by a fence
    // in the next.
    bool fenced = false;
    for (const std::string& line : lines_of(text)) {
      if (!starts_with(line, "```")) continue;
      if (!fenced) {
        // An opening fence needs one of three language tags; a bare fence gives an empty tag here
        // and fails.
        const std::string lang = line.substr(3);
        EXPECT_TRUE(lang == "sh" || lang == "text" || lang == "json") << s.key << ": " << line;
      } else {
        // While a block is open, a line beginning with a fence is read as its end, so it must be
        // the three backticks alone. A second tagged fence here means that the block before it was
        // not closed.
        EXPECT_EQ(line, "```") << s.key;
      }
      fenced = !fenced;
    }
    EXPECT_FALSE(fenced) << s.key << " leaves a fenced block open";
  }
}

// Walks the manual line by line and, at the first row of a table, checks the table as a whole. A
// table is a run of lines that begin with a pipe, outside code blocks, where pipes are ordinary
// text.
TEST(Manual, TablesHaveAHeaderSeparatorAndEvenRows) {
  std::vector<std::string> lines = lines_of(cli_help_manual());
  bool fenced = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (starts_with(lines[i], "```")) fenced = !fenced;
    if (fenced || !starts_with(lines[i], "|")) continue;
    // The first row of a table: a separator row follows, and every row has
    // the header's number of cells.
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(starts_with(lines[i + 1], "|---") || starts_with(lines[i + 1], "| ---")) << lines[i];
    const std::size_t cells = cell_count(lines[i]);
    // Starts at the separator, so its cells are counted too and must equal the header's.
    std::size_t j = i + 1;
    for (; j < lines.size() && starts_with(lines[j], "|"); ++j) {
      EXPECT_EQ(cell_count(lines[j]), cells) << lines[j];
    }
    i = j;
  }
}

// Pins a few passages word for word: the overview's table head, the global options with their
// placeholders, and the setup lines in the introduction.
TEST(Manual, FixedTexts) {
  const auto& t = cli_help_topics();
  EXPECT_NE(t.at("overview").find("| Command/topic | Purpose and help example |\n|---"), std::string::npos);
  const std::string& global = t.at("global");
  for (const char* option : {"`--help`", "`--version`", "`--root DIRECTORY`", "`--json`", "`--request-id ID`",
                             "`--timeout MILLISECONDS`"}) {
    EXPECT_NE(global.find(option), std::string::npos) << option;
  }
  EXPECT_NE(global.find("before or after"), std::string::npos);
  const std::string& intro = cli_help_intro();
  // The first three end in a newline, so nothing may follow them on their line; the last two may
  // be followed by more options.
  for (const char* line : {"orvik setup --clients codex\n", "orvik setup --clients claude-code\n",
                           "orvik setup --clients opencode\n", "setup --action check --clients codex",
                           "setup --action update --clients codex"}) {
    EXPECT_NE(intro.find(line), std::string::npos) << line;
  }
  // The introduction may not contain ".exe" at all, while the whole manual is only barred from
  // naming the program "orvik.exe", so other file names with that ending may appear in the
  // sections.
  EXPECT_EQ(intro.find(".exe"), std::string::npos);
  EXPECT_EQ(cli_help_manual().find("orvik.exe"), std::string::npos);
}

TEST(Manual, EveryRouterWordHasItsSection) {
  for (const char* word : kRouterWords) {
    auto it = cli_help_topics().find(word);
    ASSERT_NE(it, cli_help_topics().end()) << word;
    // A subsection's text opens with the head of its parent section, for instance "## network —"
    // for "network list". Requiring the word itself after "## " therefore proves that it is the
    // key of a section and not just a topic.
    EXPECT_TRUE(starts_with(it->second, std::string("## ") + word + kDash)) << word;
  }
}

// The whole manual is searched, so an explanation in one section is enough here. Whether an option
// is named where its command is described is the matter of TopicsNameTheirOptionsAndErrorCodes.
TEST(Manual, EveryRouterOptionIsExplained) {
  const std::string& manual = cli_help_manual();
  for (const char* option : kRouterOptions) {
    EXPECT_TRUE(mentions(manual, option)) << option;
  }
}

TEST(Manual, TopicsNameTheirOptionsAndErrorCodes) {
  for (const Coverage& c : coverage()) {
    auto it = cli_help_topics().find(c.topic);
    ASSERT_NE(it, cli_help_topics().end()) << c.topic;
    // This is the topic's own text, without the global section that markdown_help appends. An
    // option or code explained only there does not count, which is why a row that lists "timeout"
    // needs the option in the topic itself.
    const std::string& text = it->second;
    for (const char* option : c.options) {
      EXPECT_TRUE(mentions(text, option)) << c.topic << " does not mention --" << option;
    }
    for (const char* code : c.codes) {
      // The backticks on both sides make this a whole-code match: NIC_NOT_FOUND in the text does
      // not satisfy a search for NOT_FOUND, because a backtick would have to stand right before
      // the shorter code.
      EXPECT_NE(text.find(std::string("`") + code + "`"), std::string::npos) << c.topic << " lacks " << code;
    }
  }
}

// What the manual says of the network forms that carry out a plan, of the
// card view sent back and of the journal is what the product does: the
// lines below are the manual's own, and the claims it once made of them
// are gone.
TEST(Manual, NetworkPlanFormsAndRepeatsAreTheProducts) {
  // Holds the whole section with its subsections, so the phrases are sought or ruled out over all
  // network commands. An expectation equal to npos means that the phrase must be absent, one
  // unequal to it that it must be present.
  const std::string network = cli_help_topics().at("network");
  EXPECT_EQ(network.find("answer `CAPABILITY_UNAVAILABLE`"), std::string::npos);
  EXPECT_EQ(network.find("the same lines with `--plan-id ID` instead of `--plan`"), std::string::npos);
  EXPECT_NE(network.find("`orvik network host prepare --plan-id ID --request-id R`"), std::string::npos);
  EXPECT_NE(network.find("`orvik network reconcile NET_ID --revision N --plan-id ID`"), std::string::npos);
  EXPECT_EQ(network.find("host network preparation gate"), std::string::npos);
  const std::string update = cli_help_topics().at("network nic update");
  EXPECT_NE(update.find("(`effective`, `reserved_ipv4`, `dns_name`) are read-only"), std::string::npos);
  const std::string global = cli_help_topics().at("global");
  for (const char* word : {"`poweroff`", "`web enable|disable`", "`web password reset`",
                           "`media-catalog register|unregister`"}) {
    EXPECT_NE(global.find(word), std::string::npos) << word;
  }
}

// These tests run the built executable. Its output is compared with fixed messages or with what
// markdown_help and the tables return in the test process, so they cover the way from the argument
// vector to the lookup, which the tests above leave out.
class ManualLookup : public orvik_test::CliProcess {};

// The carrying-out form takes the plan id alone: the form the manual gives
// is the one the command line takes, the old one it refuses.
TEST_F(ManualLookup, PlanIdFormTakesNoOtherOption) {
  // The line joins --plan-id with a second option. The exact message is compared, so it must be
  // --mode that is refused and not the plan id, although this test makes no plan called "plan-x".
  const orvik_test::Outcome old_form = run({"network", "host", "prepare", "--plan-id", "plan-x", "--mode", "bridged"});
  EXPECT_EQ(orvik_test::one_envelope(old_form.out)["error"]["message"].asString(), "Unexpected option --mode");
}

TEST_F(ManualLookup, CommandLineHelpGivesTheLookupText) {
  // Here line is the argument list of the process and topic the words given to markdown_help for
  // the same help. An empty topic stands for the whole manual. The rows cover both spellings, a
  // leading help and a trailing --help, which must lead to the same text.
  struct Case {
    orvik_test::Words line;
    std::vector<std::string> topic;
  } cases[] = {
      {{"help"}, {}},
      {{"help", "create"}, {"create"}},
      {{"create", "--help"}, {"create"}},
      {{"device", "add", "--help"}, {"device", "add"}},
      {{"help", "device", "add"}, {"device", "add"}},
      {{"help", "network nic add"}, {"network nic add"}},
      {{"help", "web", "password"}, {"web", "password"}},
      {{"help", "web", "password", "reset"}, {"web", "password", "reset"}},
      {{"host", "inspect", "--help"}, {"host", "inspect"}},
  };
  for (const Case& c : cases) {
    orvik_test::Outcome r = run(c.line);
    EXPECT_EQ(r.status, 0) << c.line[0];
    EXPECT_EQ(r.out, markdown_help(c.topic)) << c.line[0];
  }
  const auto& t = cli_help_topics();
  const std::string device_add = markdown_help({"device", "add"});
  // One command's help is titled with its topic, not as the whole manual.
  const std::string& intro = cli_help_intro();
  // The prefix fixes the order of the opening: the new title, the rest of the introduction with
  // its own title line cut off, then the head of the device section directly after it.
  EXPECT_EQ(device_add.rfind("# orvik help: device add" + intro.substr(intro.find('\n')) + "## device" + kDash, 0),
            0u);
  EXPECT_NE(device_add.find("### device add" + std::string(kDash)), std::string::npos);
  EXPECT_EQ(device_add.find("### device remove"), std::string::npos);
  EXPECT_NE(device_add.find(t.at("global")), std::string::npos);
}

TEST_F(ManualLookup, ThreeWordPathsAsSeparateWordsAreUnknown) {
  // network is a group, so "nic" joins it, but a third word is joined only after "web password".
  // "add" is therefore dropped, and "network nic", which no heading has as its key, is looked up
  // and refused. Given as one argument, "network nic add" is found, as the table above shows.
  orvik_test::Outcome r = run({"network", "nic", "add", "--help"});
  // The failure arrives as an envelope on standard output with exit status 2, not as help text.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(orvik_test::one_envelope(r.out)["error"]["message"].asString(),
            "Unknown help topic: network nic; use --help");
}

}  // namespace
}  // namespace orvik
