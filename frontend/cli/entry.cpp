#include "frontend/cli/entry.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "frontend/cli/args.h"
#include "frontend/cli/identity.h"
#include "frontend/cli/help.h"
#include "frontend/cli/router.h"
#include "frontend/web/web.h"
#include "frontend/cli/services.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/platform/envelope.h"
#include "frontend/runtime/runtime.h"
#include "frontend/network/broker/broker.h"
#include "frontend/network/host_service/host_service.h"
#include "frontend/node/control.h"
#include "frontend/node/input.h"
#include "frontend/node/viewer.h"
#include "frontend/node/web_viewer.h"
#include "frontend/ui/viewer/recording.h"
#include "frontend/ui/manager/manager.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/viewer/node_window.h"
#include "frontend/ui/viewer/viewer.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/platform/ids.h"
#include "system/firmware.h"
#include "system/vl.h"
#include "ui/shared-frame.h"
#include "util/bql.h"

namespace {

using orvik::Error;

constexpr int kExitFailure = 2;
constexpr int kExitEngineFailure = 1;

void print_line(std::ostream& out, const Json::Value& envelope) {
  out << orvik::encode(envelope) << '\n';
  out.flush();
}

// ---------------------------------------------------------------------------
// Hidden roles

// What a role's further arguments yield once their form is accepted.
struct RoleCall {
  std::string role;
  std::filesystem::path root;
  std::string vm;
  std::string id;  // request id, recording id or job id
  Json::Value document;
  bool tray = false;
  bool hidden_test = false;
  int test_ms = 0;
};

enum class Form {
  kNone,              // no further arguments
  kJson4k,            // one JSON text of at most 4,096 bytes
  kJson8k,            // ... 8,192 bytes
  kJson16k,           // ... 16,384 bytes
  kRoot,              // --root ROOT
  kRuntime,           // --root ROOT --vm VM --request-id ID
  kRecord,            // --root ROOT --vm VM --recording ID
  kViewer,            // --root ROOT --vm VM [--test-ms N [--visible]]
  kManager,           // manager|tray [--test-ms N [--visible]]
  kJob,               // --root ROOT --job JOB
};

struct HiddenRole {
  const char* word;
  Form form;
  int (*entry)(const RoleCall& call);
};

// The per-machine runtime supervisor.
int runtime_role(const RoleCall& call) { return orvik::runtime_main(call.root, call.vm, call.id); }
// The browser's viewer of a machine on another node, through the cloud gateway.
class CloudWebViewer final : public orvik::WebNodeViewer {
 public:
  explicit CloudWebViewer(const Json::Value& target) : viewer_(orvik::node_cloud_web_viewer(target)) {}
  void receive(const Json::Value& message) override { viewer_->receive(message); }
  void tick() override { viewer_->tick(); }
  Json::Value status() const override { return viewer_->status(); }
  std::shared_ptr<const Json::Value> shown_status() const override { return viewer_->shown_status(); }
  std::shared_ptr<const orvik::DisplayFrame> frame() const override { return viewer_->frame(); }
  void close() override { viewer_->close(); }

 private:
  std::shared_ptr<orvik::NodeWebViewer> viewer_;
};

int web_role(const RoleCall&) {
  orvik::set_web_node_viewers([](const Json::Value& target) { return std::make_shared<CloudWebViewer>(target); });
  orvik::set_web_node_actions(orvik::normal_manager_web_action);
  orvik::set_web_push_authority(orvik::normal_manager_push_authority);
  orvik::set_web_node_inventory(orvik::normal_manager_node_inventory);
  return orvik::web_main();
}

// The screen recorder of one machine.
int record_role(const RoleCall& call) { return orvik::recording_main(call.root, call.vm, call.id); }

// The native viewer of a machine on another node.
int node_viewer_role(const RoleCall& call) {
  orvik::node_viewer_window(call.document, orvik::node_cloud_gateway(), orvik::node_cloud_connect_peer, 0);
  return 0;
}

// The native viewer of one machine.
int viewer_role(const RoleCall& call) {
  return orvik::viewer_main(call.root, call.vm, call.hidden_test, call.test_ms);
}

// The privileged network host service and its elevated maintenance.
int network_host_role(const RoleCall&) { return orvik::network_bridge_role_main(); }
int network_service_role(const RoleCall& call) { return orvik::network_service_role(call.document); }
// An administrator's step on one plan; the result on standard output.
int plan_role(const RoleCall& call, Json::Value (*step)(const Json::Value&)) {
  print_line(std::cout, orvik::success(step(call.document), "", "completed"));
  return 0;
}
int authorize_role(const RoleCall& call) { return plan_role(call, orvik::network_bridge_role_bootstrap); }
int authorize_installed_role(const RoleCall& call) { return plan_role(call, orvik::network_bridge_role_authorize); }
int reconcile_role(const RoleCall& call) { return plan_role(call, orvik::network_bridge_role_reconcile_bootstrap); }
int reconcile_installed_role(const RoleCall& call) { return plan_role(call, orvik::network_bridge_role_outcome); }

// The data root's network broker.
int network_role(const RoleCall& call) { return orvik::network_backend_main(call.root); }
// The detached worker of one GUI transfer job.
int transfer_role(const RoleCall& call) { return orvik::native_transfer_jobs::worker(call.root, call.id); }
// The per-user manager window and tray icon.
int manager_role(const RoleCall& call) { return orvik::manager_main(call.tray, call.hidden_test, call.test_ms); }

// The per-user input role that keeps remote control between commands.
int node_input_client_role(const RoleCall&) { return orvik::node_input_client_main(); }

// The one table of hidden roles. A role's subsystem plugs in by replacing
// its entry.
const HiddenRole kHiddenRoles[] = {
    {"__network-service", Form::kJson8k, network_service_role},
    {"__network-host", Form::kNone, network_host_role},
    {"__network-host-authorize", Form::kJson16k, authorize_role},
    {"__network-host-authorize-installed", Form::kJson16k, authorize_installed_role},
    {"__network-host-reconcile", Form::kJson16k, reconcile_role},
    {"__network-host-reconcile-installed", Form::kJson16k, reconcile_installed_role},
    {"__network", Form::kRoot, network_role},
    {"__node-input-client", Form::kNone, node_input_client_role},
    {"__node-viewer", Form::kJson4k, node_viewer_role},
    {"__runtime", Form::kRuntime, runtime_role},
    {"__record", Form::kRecord, record_role},
    {"__viewer", Form::kViewer, viewer_role},
    {"__manager", Form::kManager, manager_role},
    {"__gui-transfer", Form::kJob, transfer_role},
    {"__web", Form::kNone, web_role},
};


// A decimal test time: leading white space and a sign accepted, trailing
// text ignored. False when the value lies outside 0..60,000; text without
// any number is an invalid argument.
bool parse_test_ms(const std::string& text, int& out) {
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str()) throw Error("INVALID_ARGUMENT", "Expected integer for --test-ms");
  if (errno == ERANGE || n < 0 || n > 60000) return false;
  out = static_cast<int>(n);
  return true;
}

// Reads the optional tail "--test-ms N [--visible]" starting at `at`.
bool parse_test_tail(const std::vector<std::string>& list, std::size_t at, RoleCall& call) {
  const std::size_t rest = list.size() - at;
  if (rest == 0) return true;
  if (rest != 2 && rest != 3) return false;
  if (list[at] != "--test-ms") return false;
  if (rest == 3 && list[at + 2] != "--visible") return false;
  if (!parse_test_ms(list[at + 1], call.test_ms)) return false;
  call.hidden_test = rest == 2;
  return true;
}

bool parse_json_form(const std::vector<std::string>& list, std::size_t limit, RoleCall& call) {
  if (list.size() != 2 || list[1].size() > limit) return false;
  call.document = orvik::decode(list[1]);
  return true;
}

// Checks the further arguments of a role; false for a malformed form.
bool parse_role(const HiddenRole& role, const std::vector<std::string>& list, RoleCall& call) {
  const std::size_t n = list.size();
  switch (role.form) {
    case Form::kNone:
      return n == 1;
    case Form::kJson4k:
      return parse_json_form(list, 4096, call);
    case Form::kJson8k:
      return parse_json_form(list, 8192, call);
    case Form::kJson16k:
      return parse_json_form(list, 16384, call);
    case Form::kRoot:
      if (n != 3 || list[1] != "--root") return false;
      call.root = list[2];
      return true;
    case Form::kRuntime:
    case Form::kRecord: {
      const bool runtime = role.form == Form::kRuntime;
      if (n != 7 || list[1] != "--root" || list[3] != "--vm" || list[5] != (runtime ? "--request-id" : "--recording")) {
        return false;
      }
      if (!orvik::full_match(list[6], runtime ? "[a-zA-Z0-9_-]{1,100}" : "record-[0-9a-f]{32}")) return false;
      call.root = list[2];
      call.vm = list[4];
      call.id = list[6];
      return true;
    }
    case Form::kViewer:
      if (n < 5 || list[1] != "--root" || list[3] != "--vm") return false;
      call.root = list[2];
      call.vm = list[4];
      return parse_test_tail(list, 5, call);
    case Form::kManager:
      if (n < 2 || (list[1] != "manager" && list[1] != "tray")) return false;
      call.tray = list[1] == "tray";
      return parse_test_tail(list, 2, call);
    case Form::kJob:
      if (n != 5 || list[1] != "--root" || list[3] != "--job") return false;
      call.root = list[2];
      call.id = list[4];
      return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Front end

int command_path(const std::vector<std::string>& list) {
  orvik::Args args(list);
  if (orvik::wants_help(args)) {
    orvik::write_markdown(orvik::markdown_help(args.words));
    return 0;
  }
  Json::Value envelope = orvik::run_cli(list);
  const bool ok = envelope["ok"].asBool();
  if (ok && args.get("format", "") == "table" && !args.words.empty() &&
      (args.words[0] == "ls" || args.words[0] == "list" || args.words[0] == "ps")) {
    orvik::write_markdown(orvik::inventory_table(envelope["data"]));
    return 0;
  }
  print_line(std::cout, envelope);
  return ok ? 0 : kExitFailure;
}

int front_end(const std::vector<std::string>& list) {
  // The starter of a hidden role reads its standard output as data (or not
  // at all); errors of a role go to standard error.
  const bool role_errors = list.size() && list[0].size() > 1 && list[0].compare(0, 2, "__") == 0;
  try {
    if (!list.empty()) {
      for (const HiddenRole& role : kHiddenRoles) {
        if (list[0] != role.word) continue;
        if (role.form == Form::kNone && list[0] == "__web" && list.size() > 1) break;  // an ordinary line
        RoleCall call;
        call.role = role.word;
        if (!parse_role(role, list, call)) return kExitFailure;
        return role.entry(call);
      }
    }
    return command_path(list);
  } catch (const Error& error) {
    print_line(role_errors ? std::cerr : std::cout, orvik::failure(error, ""));
  } catch (const std::exception& error) {
    print_line(role_errors ? std::cerr : std::cout, orvik::failure(Error("INTERNAL_ERROR", error.what()), ""));
  }
  return kExitFailure;
}

// ---------------------------------------------------------------------------
// Engine roles

// "--frame-channel" and "--firmware-bundle" pairs, then "--" and the engine's
// own arguments. Returns -1 when the vector is not an engine invocation.
int engine_role(int argc, char** argv) {
  // Find where the option pairs end; without a "--" there the line is an
  // ordinary command line, whatever the pairs hold.
  int i = 4;
  while (i + 1 < argc && std::string(argv[i]) != "--") i += 2;
  if (i >= argc || std::string(argv[i]) != "--") return -1;

  std::string bundle = orvik_firmware_bundle();
  std::string frame_channel;
  for (int p = 4; p < i; p += 2) {
    const std::string name = argv[p];
    const std::string value = argv[p + 1];
    if (name == "--frame-channel" && orvik::full_match(value, R"(Local\\orvik-frame-run-[0-9a-f]{32})")) {
      frame_channel = value;
    } else if (name == "--firmware-bundle" && orvik::full_match(value, "[0-9a-f]{64}")) {
      bundle = value;
    } else {
      std::fputs("invalid internal engine option\n", stderr);
      return kExitFailure;
    }
  }

  const std::filesystem::path firmware = std::filesystem::path(argv[3]) / bundle;
  if (bundle == orvik_firmware_bundle()) {
    // The writer refuses a relative directory and says so.
    if (!orvik_write_firmware(firmware.c_str())) return kExitEngineFailure;
  } else {
    std::error_code ec;
    if (!std::filesystem::is_directory(firmware, ec)) return kExitEngineFailure;
  }

  // The engine runs in this process from here on, with the display none:
  // the picture leaves it only through the frame channel.
  std::vector<std::string> words = {argv[0], "-L", firmware.string(), "-display", "none", "-monitor", "none"};
  for (int a = i + 1; a < argc; ++a) words.emplace_back(argv[a]);
  std::vector<char*> engine_argv;
  for (std::string& w : words) engine_argv.push_back(w.data());
  engine_argv.push_back(nullptr);
  // Both calls end the process themselves on errors and at shutdown; the
  // argument strings stay alive until then.
  yavo_init(static_cast<int>(words.size()), engine_argv.data());
  // The channel is made once the machine exists; it ends the engine itself
  // when it cannot be claimed.
  if (!frame_channel.empty()) orvik_display_init(frame_channel.c_str());
  bql_unlock();
  yavo_default_main();
}

}  // namespace

int orvik_product_main(int argc, char** argv) {
  orvik::set_network_build_id(orvik::build_id());
  orvik::set_node_input_identity(orvik::product_version, orvik::build_id());
  std::vector<std::string> list;
  for (int i = 1; i < argc; ++i) list.emplace_back(argv[i]);
  return front_end(list);
}

int orvik_main(int argc, char** argv) {
  // A closed reader of our output must end a write with an error, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  orvik::set_node_viewer_platform(orvik::node_viewer_window_available);

  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 4 && first == "__resources" && std::string(argv[2]) == "--directory") {
    const std::filesystem::path target = std::filesystem::path(argv[3]) / orvik_firmware_bundle();
    if (!orvik_write_firmware(target.c_str())) return kExitEngineFailure;
    std::printf("{\"bundle\":\"%s\",\"assets\":%d}\n", orvik_firmware_bundle(), ORVIK_FIRMWARE_COUNT);
    std::fflush(stdout);
    return 0;
  }
  if (argc == 2 && first == "--engine-info") {
    std::printf(
        "{\"stage\":\"internal-engine-validation\",\"yavo_version\":\"11.1.1\",\"target\":\"x86_64\","
        "\"firmware_bundle\":\"%s\",\"firmware_count\":%d}\n",
        orvik_firmware_bundle(), ORVIK_FIRMWARE_COUNT);
    std::fflush(stdout);
    return 0;
  }
  if (argc >= 5 && first == "__engine" && std::string(argv[2]) == "--resource-dir") {
    int code = engine_role(argc, argv);
    if (code >= 0) return code;
  }
  return orvik_product_main(argc, argv);
}
