#include "frontend/cli/router.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

#include "frontend/cli/help.h"
#include "frontend/cli/identity.h"
#include "frontend/cli/services.h"
#include "frontend/platform/command_line.h"
#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/vm_target.h"

namespace orvik {

volatile std::sig_atomic_t node_interrupted = 0;

void node_interrupt(int) { node_interrupted = 1; }

bool interactive_terminal() { return ::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO); }

namespace {

// Every option name a command outside the node, preference and service
// families may carry.
const char* const kKnownOptions[] = {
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

constexpr std::uint64_t kDefaultTimeoutCeiling = 300000;
constexpr std::uint64_t kTransferTimeoutCeiling = 86400000;
constexpr std::uint64_t kMemoryMibLimit = 1048576;
constexpr std::uint64_t kCpuLimit = 64;

bool known_option(const std::string& name) {
  return std::any_of(std::begin(kKnownOptions), std::end(kKnownOptions),
                     [&](const char* known) { return name == known; });
}

Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }

// The exact form of each command on one machine, of creation and of the
// commands on this computer's services and caches: its words (the command
// words, then its operands in capitals, an optional one in brackets), and
// the options it reads besides "root", "json", "request-id" and "timeout".
// A line with another number of words, or with an option of another
// command, is refused before anything acts, so that a stray word or a
// misplaced option is never taken for something else.
struct CommandForm {
  const char* usage;    // after "Use "; its words are the command's words
  const char* label;    // before " does not accept --"
  const char* options;  // space separated
};

constexpr const char* kSession = "session-id epoch";

const CommandForm kCommandForms[] = {
    {"create NAME", "Create", "preset execution memory-mib cpu cpus disk-mib on"},
    {"show VM_REF", "Show", ""},
    {"start VM_REF", "Start", ""},
    {"shutdown VM_REF", "Shutdown", kSession},
    {"poweroff VM_REF", "Poweroff", kSession},
    {"reset VM_REF", "Reset", kSession},
    {"reboot VM_REF", "Reboot", kSession},
    {"delete VM_REF", "Delete", ""},
    {"view VM_REF", "View", "viewer"},
    {"config show VM_REF", "Config show", ""},
    {"config validate VM_REF", "Config validate", "file"},
    {"config apply VM_REF", "Config apply", "file revision allow-lan"},
    {"device list VM_REF", "Device list", ""},
    {"device add VM_REF", "Device add", "file revision allow-lan"},
    {"device update VM_REF", "Device update", "file revision allow-lan"},
    {"device remove VM_REF", "Device remove", "device revision allow-lan"},
    {"media list VM_REF", "Media list", ""},
    {"media attach VM_REF", "Media attach",
     "device revision path format readonly writable asset asset-revision allow-lan session-id epoch"},
    {"media eject VM_REF", "Media eject", "device revision allow-lan session-id epoch"},
    {"storage create VM_REF", "Storage create", "device disk-mib format revision allow-lan"},
    {"screen info VM_REF", "Screen info", kSession},
    {"screen capture VM_REF", "Screen capture", "output session-id epoch"},
    {"input key VM_REF", "Input key", "key session-id epoch"},
    {"input key-down VM_REF", "Input key-down", "key session-id epoch"},
    {"input key-up VM_REF", "Input key-up", "key session-id epoch"},
    {"input move VM_REF", "Input move", "mode x y session-id epoch"},
    {"input button VM_REF", "Input button", "button state session-id epoch"},
    {"input wheel VM_REF", "Input wheel", "steps session-id epoch"},
    {"control open VM_REF", "Control open", "owner-kind session-id epoch"},
    {"control renew VM_REF", "Control renew", "owner-kind session-id epoch"},
    {"control close VM_REF", "Control close", "owner-kind session-id epoch"},
    {"record start VM_REF", "Record start", "output width height fps bitrate session-id epoch"},
    {"record status VM_REF", "Record status", ""},
    {"record stop VM_REF", "Record stop", "recording-id"},
    {"web status", "Web status", ""},
    {"web enable", "Web enable", "scope port"},
    {"web disable", "Web disable", ""},
    {"web password show", "Web password show", ""},
    {"web password reset", "Web password reset", ""},
    {"media-catalog list", "Media catalog list", ""},
    {"media-catalog register", "Media catalog register", "path format writable"},
    {"media-catalog unregister [ID]", "Media catalog unregister", ""},
    {"firmware list", "Firmware list", ""},
    {"firmware cleanup", "Firmware cleanup", "bundle plan"},
    {"storage list", "Storage list", ""},
    {"storage cleanup", "Storage cleanup", "asset stage plan"},
};

// Options whose value is always a number; a value that is not one is
// refused whether or not the command ends up reading it.
const char* const kNumberOptions[] = {"epoch", "revision", "disk-mib", "memory-mib", "cpus",
                                      "width", "height",   "fps",      "bitrate"};

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> out;
  std::string word;
  for (const char* c = text;; ++c) {
    if (*c == ' ' || *c == '\0') {
      if (!word.empty()) out.push_back(word);
      word.clear();
      if (*c == '\0') break;
    } else {
      word += *c;
    }
  }
  return out;
}

// The number of command words of a form: the words before its operands.
std::size_t command_words(const std::vector<std::string>& usage) {
  std::size_t fixed = 0;
  while (fixed < usage.size() && !(usage[fixed][0] >= 'A' && usage[fixed][0] <= 'Z') && usage[fixed][0] != '[') {
    ++fixed;
  }
  return fixed;
}

// The form of the line's command: the form whose command words begin the
// line.
const CommandForm* command_form(const std::vector<std::string>& words) {
  for (const CommandForm& form : kCommandForms) {
    const std::vector<std::string> usage = split_words(form.usage);
    const std::size_t fixed = command_words(usage);
    if (words.size() < fixed) continue;
    if (std::equal(usage.begin(), usage.begin() + static_cast<std::ptrdiff_t>(fixed), words.begin())) return &form;
  }
  return nullptr;
}

void check_command_form(const Args& args) {
  const CommandForm* form = command_form(args.words);
  if (form == nullptr) return;
  const std::vector<std::string> usage = split_words(form->usage);
  const auto optional = std::count_if(usage.begin(), usage.end(), [](const std::string& word) { return word[0] == '['; });
  if (args.words.size() > usage.size() || args.words.size() < usage.size() - static_cast<std::size_t>(optional)) {
    throw invalid(std::string("Use ") + form->usage);
  }
  std::vector<std::string> allowed = split_words(form->options);
  for (const char* global : {"root", "json", "request-id", "timeout"}) allowed.emplace_back(global);
  for (const auto& [name, value] : args.options) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw invalid(std::string(form->label) + " does not accept --" + name);
    }
  }
  for (const char* name : kNumberOptions) args.number(name, 0);
}

bool refused_option(const std::vector<std::string>& line, const std::string& option) {
  std::vector<std::string> words;
  try {
    words = Args(line).words;
  } catch (const std::exception&) {
    return false;
  }
  const CommandForm* form = command_form(words);
  if (form == nullptr) return false;
  const std::vector<std::string> allowed = split_words(form->options);
  return std::find(allowed.begin(), allowed.end(), option) == allowed.end();
}

// The position of the machine reference among the words, or 0 when the line
// names no machine.
std::size_t machine_position(const Args& args) {
  const auto& w = args.words;
  const std::string& first = w[0];
  const std::string second = w.size() > 1 ? w[1] : std::string();
  static const char* const at_one[] = {"show", "start", "shutdown", "poweroff", "reboot", "reset", "delete", "view"};
  static const char* const at_two[] = {"config", "device", "media", "screen", "input", "control", "record"};
  for (const char* word : at_one) {
    if (first == word) return 1;
  }
  for (const char* word : at_two) {
    if (first == word) return 2;
  }
  if (first == "storage" && second == "create") return 2;
  if (first == "network") {
    if (second == "show" || second == "set" || second == "connect" || second == "disconnect") return 2;
    if (second == "capabilities" && w.size() == 3) return 2;
    if (second == "nic" || second == "forward") return 3;
  }
  if (first == "cloud" && second == "push") return 2;
  if (first == "image" && second == "export") return 2;
  return 0;
}

Json::Value route(Args& args, const std::string& request_id) {
  const auto& words = args.words;
  auto done = [&](Json::Value data) { return success(std::move(data), request_id, "completed"); };

  // Help, version and setup.
  if (wants_help(args)) {
    return done(object({{"format", "markdown"}, {"content", markdown_help(words)}}));
  }
  if ((!words.empty() && words[0] == "version") || (words.empty() && args.has("version"))) {
    return done(version_record());
  }
  const std::string& w = args.word(0);
  const std::size_t n = words.size();
  if (w == "setup") return done(agent_setup(words, args.options));

  // Families that judge their own options and request ids.
  if (w == "node") return done(node_data(args, request_id));
  if (w == "preferences") return done(preferences_data(args, request_id));
  if (w == "service") return done(service_data(args, request_id));

  // Options and request id; the map holds the names in ascending byte order.
  // An image export line refuses a name no command knows with its own text.
  for (const auto& [name, value] : args.options) {
    if (known_option(name)) continue;
    if (w == "image" && n == 3 && words[1] == "export") image_export_options(args);
    throw invalid("Unknown option --" + name);
  }
  if (!full_match(request_id, "[a-zA-Z0-9_-]{1,100}")) throw invalid("Invalid request ID");

  std::optional<std::filesystem::path> root;
  if (args.has("root")) {
    // The path names a directory to open or create: an empty text names
    // none, and a text that is not UTF-8 cannot be recorded or shown.
    const std::string text = args.get("root", "");
    if (text.empty()) throw invalid("Data root path must not be empty");
    if (!valid_utf8(text)) throw invalid("Data root path is not valid UTF-8");
    root = std::filesystem::path(text);
  }

  // A guard checks one exact machine: a line that names none (a listing, a
  // lookup, a word-stage command) would otherwise run without the caller's
  // check ever being made.
  if (args.guard && machine_position(args) == 0) {
    throw invalid("Guarded VM invocation requires an existing exact VM target");
  }

  // Inventory and request references.
  if (w == "ls" || w == "list" || w == "ps") {
    if (n != 1) throw invalid("Use ls or ps with options only");
    return done(inventory_data(args, request_id));
  }
  if (w == "request" && n == 2 && words[1] == "list") return done(request_list_data(args));
  if (args.has("source") || args.has("cursor")) {
    throw invalid("Use --source and --cursor only with request list; node list has its own cursor");
  }
  if (w == "request" && n == 3 && words[1] == "show") {
    const std::string& ref = words[2];
    if (full_match(ref, "node-[0-9a-f]{32}/root-[0-9a-f]{32}/input/[A-Za-z0-9_-]{1,100}")) {
      return done(request_input_lookup_data(args));
    }
    if (full_match(ref, "node-[0-9a-f]{32}/root-[0-9a-f]{32}/(vm|image)/[A-Za-z0-9_-]{1,100}")) {
      return done(request_remote_task_lookup_data(args));
    }
    if (full_match(ref, "node-[0-9a-f]{32}/root-[0-9a-f]{32}/cache/[A-Za-z0-9_-]{1,100}")) {
      return done(request_cache_lookup_data(args));
    }
    if (ref.find('/') != std::string::npos) return done(request_placement_lookup_data(args, root));
    // Anything else is a local request id, looked up once the store is open.
  }

  // Placement options.
  const bool cloud_push = w == "cloud" && n >= 2 && words[1] == "push";
  if (w == "cloud" && n >= 2 && words[1] == "pull" && args.has("on")) {
    if (args.get("on", "") != "local") return cloud_pull_remote(args, request_id);
    args.options.erase("on");
    args.values.erase("on");
  }
  if (args.has("on") && w != "run" && w != "create") throw invalid("Existing VM actions use VM_REF without --on");
  if (w == "run" && args.has("on") && args.get("on", "") != "local") return image_run_remote(args, request_id);
  if (args.has("on") && args.get("on", "") != "local") {
    throw Error("CAPABILITY_UNAVAILABLE",
                "Machines are created on this computer only; run --image SOURCE --on NODE makes one on a node");
  }
  if (args.has("root-id") && !cloud_push) {
    throw Error("CAPABILITY_UNAVAILABLE", "--root-id applies only to run --on NODE and a pinned cloud push");
  }
  if (args.has("placement-revision") && !cloud_push) {
    throw invalid("--placement-revision applies only to a pinned node upload");
  }
  if (args.has("local") || args.has("node") || args.has("cloud")) {
    throw invalid("Source filters apply only to ls/list/ps");
  }
  if (args.has("image") && w != "run") throw invalid("--image applies only to run");
  if (w == "push" || w == "pull") throw invalid("Use cloud " + w + " instead of " + w);

  // Time-out ceiling: long transfers get a day, everything else five minutes.
  const bool transfer = w == "run" || w == "image" ||
                        (w == "cloud" && n >= 2 && (words[1] == "push" || words[1] == "pull")) ||
                        (w == "cloud" && n >= 3 && words[1] == "task" && words[2] == "resume");
  const std::uint64_t ceiling = transfer ? kTransferTimeoutCeiling : kDefaultTimeoutCeiling;
  const std::uint64_t timeout = args.number("timeout", 15000);
  if (timeout < 1 || timeout > ceiling) {
    throw invalid("Timeout must be 1.." + std::to_string(ceiling) + " milliseconds for this command");
  }

  // Word stage: commands that need no data root of the line.
  if (w == "login") return login_command(args, request_id);
  if (w == "logout") return logout_command(args, request_id);
  if (w == "compatibility") return done(compatibility_data(args));
  if (w == "capabilities") return done(capabilities_data(args));
  if (w == "preset") return done(preset_data(args));
  if (args.number("memory-mib", 4) > kMemoryMibLimit || args.number("cpus", 1) > kCpuLimit) {
    throw invalid("Memory or CPU count exceeds supported limits");
  }
  // Each command's own words and options, before anything acts or any
  // machine is looked up.
  check_command_form(args);
  if (w == "host" || w == "doctor") return done(host_data(args));
  if (w == "root") return done(root_data(args));
  if (w == "web" || w == "media-catalog") {
    auto act = [&] { return w == "web" ? web_data(args, root) : media_catalog_data(args); };
    if (!word_change(args)) return done(act());
    // A change asked again under its request id answers its first outcome.
    std::shared_ptr<Store> store = open_store(args, root, std::nullopt);
    return journal_word_change(*store, args, request_id, act);
  }
  if (w == "manager") return done(manager_data(args, false));
  if (w == "tray") return done(manager_data(args, true));

  if (w == "network" && args.has("nic") && args.get("nic", "").empty()) {
    throw Error("NIC_REQUIRED", "--nic is required");
  }

  // Machine selection: a machine on a node is served there; a local one
  // becomes the target whose data root the store stage opens.
  std::optional<VmTarget> target;
  if (std::size_t position = machine_position(args)) {
    if (std::optional<Json::Value> answered = select_vm(args, request_id, position, root, target)) return *answered;
  }

  // Store stage.
  std::shared_ptr<Store> store = open_store(args, root, target);
  if (w == "image") return done(image_export_data(*store, args, request_id));
  if (w == "network") return done(network_data(*store, args, request_id));
  if (cloud_push) return cloud_push_command(*store, args, request_id);
  if (w == "cloud" && n >= 2 && words[1] == "pull") return cloud_pull_command(*store, args, request_id);
  if (w == "run") return image_run_command(*store, args, request_id);
  if (w == "cloud") return done(execute_local(*store, args, request_id, ""));
  if (w == "firmware") return done(firmware_data(*store, args));
  if (w == "storage" && n >= 2 && (words[1] == "list" || words[1] == "cleanup")) return done(storage_data(*store, args));
  if (w == "request") {
    if (n >= 2 && words[1] == "show") return done(request_show_data(*store, args));
    throw invalid("Use request show");
  }
  if (is_mutation(args)) return journal_run(*store, args, request_id);
  return done(execute_local(*store, args, request_id, ""));
}

}  // namespace

Json::Value run_cli_guarded(std::vector<std::string> argv, Guard guard, const Json::Value& context) {
  // A line that does not parse is answered like any other failure.
  std::optional<Args> parsed;
  try {
    parsed.emplace(argv);
  } catch (const Error& error) {
    return failure(error, "");
  } catch (const std::exception& error) {
    return failure(Error("INTERNAL_ERROR", error.what()), "");
  }
  Args& args = *parsed;
  args.guard = std::move(guard);
  if (!context.isNull()) {
    if (!args.has("file")) {
      return failure(invalid("Internal typed document requires the fixed document option"),
                     args.get("request-id", ""));
    }
    args.document_value = context;
    args.document_loaded = true;
  }
  std::string request_id;
  try {
    request_id = args.has("request-id") ? args.get("request-id", "") : "request-" + uuid();
  } catch (const Error& error) {
    return failure(error, "");
  }

  try {
    return route(args, request_id);
  } catch (const Error& error) {
    return failure(error, request_id);
  } catch (const std::filesystem::filesystem_error& error) {
    // A failed file operation is the user's IO or argument error, never an
    // internal one.
    return failure(file_system_failure(error), request_id);
  } catch (const std::exception& error) {
    return failure(Error("INTERNAL_ERROR", error.what()), request_id);
  }
}

Json::Value run_cli(std::vector<std::string> argv) { return run_cli_guarded(std::move(argv), Guard(), Json::Value()); }

bool command_refuses_option(const std::vector<std::string>& line, const std::string& option) {
  return refused_option(line, option);
}

// The in-process command line of the modules this driver links (the
// windows run their commands through it).
namespace {
[[maybe_unused]] const bool runner_registered = (set_command_line_runner(&run_cli), true);
}  // namespace

}  // namespace orvik
