// The node operations: authority reads, deadlines, the node inventory
// observation and the typed operations on a machine of another node.
#include <algorithm>
#include <climits>
#include <regex>
#include <set>

#include "frontend/node/client.h"
#include "frontend/node/images.h"
#include "frontend/node/viewer.h"
#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/node_services.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/web/web.h"

namespace orvik {
namespace manager_node {

namespace {

// Both the authority reads and the check inside gateway use this constant. The gateway recognises
// an authority answer by exact path, so a read sent under any other spelling would pass through
// uncompared.
constexpr const char* kAuthorityPath = "/nodes/authority";

[[noreturn]] void fail(const char* code, const char* message) { throw Error(code, message); }

// Shared by left and inventory_observe, so an exhausted deadline gives the same error code
// wherever it is noticed.
[[noreturn]] void timeout() { fail("INVENTORY_SOURCE_TIMEOUT", "The manager query reached its original deadline"); }

// Whole milliseconds from `now` to `deadline`, 0 when under one.
long long remaining_ms(Clock::time_point deadline, Clock::time_point now) {
  // The division truncates: 1,999,999 ns gives 1 and 999,999 ns gives 0. A deadline already passed
  // makes the difference negative, which also falls under the test and gives 0.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  return ns < 1000000 ? 0 : ns / 1000000;
}

// Only the upper end is clamped. Callers pass values of at least 1, so the result stays a positive
// timeout.
int clamp_int(long long ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// The messages by which one operation's observation and authority check
// refuse it.
struct Messages {
  const char* moved;
  const char* denied;   // nullptr: no permission test
  const char* no_login;
};

// With no denied text, the observation checks only that the machine has not moved and leaves the
// grant in its inventory row untested.
const Messages kPerform = {"The selected manager VM moved before its operation", nullptr,
                           "Refresh and select the VM from the current normal login"};
const Messages kConfiguration = {"The selected settings belong to a different VM placement",
                                 "This node requires a current manager grant to change settings",
                                 "Refresh settings under the current normal login"};
const Messages kHardware = {"Selected hardware belongs to another VM placement",
                            "A current manager grant is required to edit node hardware",
                            "Refresh hardware under the current normal login"};

// Each read gets a fresh request id under the caller's prefix. The 5000 ms is a ceiling: the
// gateway lowers it to the time left, so 1200 ms before the deadline the read gets 1200.
Json::Value authority_read(const CloudCall& cloud, const std::string& prefix) {
  return cloud("GET", kAuthorityPath, Json::Value(), prefix + uuid(), 5000);
}

// The operation's cloud call, after an authority read that must answer the
// given login.
CloudCall checked_gateway(Clock::time_point deadline, const Json::Value& given, const std::string& prefix,
                          const char* no_login, const Services& s) {
  // The returned call keeps comparing later authority reads with `given`, not just the one made
  // here.
  CloudCall cloud = gateway(deadline, given, s);
  // For a non-null `given` the gateway has already compared the answer and thrown its own message.
  // A null `given` switches that comparison off, but authority returns an object, so the
  // inequality holds here and the operation is refused with `no_login`.
  if (authority(authority_read(cloud, prefix)) != given) fail("NODE_AUTHORITY_CHANGED", no_login);
  return cloud;
}

// Watches the machine while a command runs: it must stay where it was
// selected and, for settings changes, keep a grant for `operation`.
NodeObservation observation(const Json::Value& binding, Clock::time_point deadline, const std::string& operation,
                            const Messages& messages, const Services& s) {
  // The binding, deadline and messages are copied into the closure, but the services are held by
  // reference and must outlive it.
  return [binding, deadline, operation, messages, &s](int budget) {
    // The caller's budget can shorten the query but not extend it past the operation's deadline.
    // Once the deadline has passed, left throws and no query is made.
    const int granted = std::min(budget, left(deadline, s));
    Json::Value filters(Json::objectValue);
    filters["node"] = binding["node_id"];
    Json::Value inventory = s.inventory(filters, granted);
    const ManagerVmTarget found = ManagerVmTarget::from_inventory(inventory, binding["ref"].asString());
    // The ref alone is not enough: the whole binding must match the one selected, so a machine
    // that kept its ref but changed any other bound value counts as moved. A ref that now resolves
    // to a local machine is refused too.
    if (found.local || !same_value(found.binding, binding)) fail("VM_LOCATION_CHANGED", messages.moved);
    // The grant is read from the row just fetched, so a permission withdrawn after the selection
    // is noticed at the next observation.
    if (messages.denied && !manager_node_action_available(found.row, operation)) {
      fail("NODE_PERMISSION_DENIED", messages.denied);
    }
    return inventory;
  };
}

Json::Value command(const Json::Value& binding, const std::string& operation, const std::string& request_id,
                    const Json::Value& arguments, Clock::time_point deadline, const CloudCall& cloud,
                    const Messages& messages, const Services& s) {
  const NodeObservation observe = observation(binding, deadline, operation, messages, s);
  // The time left is measured here, after the authority read has used part of it. The same request
  // id goes to command_result, so the receipt is interpreted against the request that was sent.
  const Json::Value receipt = s.command(binding["ref"].asString(), operation, request_id, left(deadline, s), cloud,
                                        s.connector, observe, arguments, binding);
  return s.command_result(receipt, request_id);
}

bool authority_text(const Json::Value& value) {
  // regex_match must cover the whole string, so an empty value, one of 201 characters or one
  // containing a space fails. The pattern is compiled once, on first use.
  static const std::regex pattern("[A-Za-z0-9_-]{1,200}");
  return value.isString() && std::regex_match(value.asString(), pattern);
}

}  // namespace

// jsoncpp's == treats values of different stored types as unequal, such as a signed 5 and an
// unsigned 5. Comparing the encoded text accepts such a pair when both encode alike.
bool same_value(const Json::Value& a, const Json::Value& b) { return a == b || encode(a) == encode(b); }

// The production set of services. The static is built once and lives until the program ends, which
// keeps valid the references held by the closures from gateway and observation.
const Services& normal() {
  static const Services services = [] {
    Services s;
    s.now = [] { return Clock::now(); };
    s.cloud = cloud_api_request;
    s.connector = node_cloud_connect_peer;
    s.inventory = [](const Json::Value& filters, int budget) {
      return query_vm_inventory(std::nullopt, false, filters, budget);
    };
    s.inspect = node_vm_client_inspect;
    s.resources = node_vm_client_resources;
    s.command = node_vm_client_command;
    s.command_result = node_vm_command_result;
    s.read = node_vm_client_read;
    s.client_history = node_vm_client_history_page;
    s.settings_history = manager_node_settings_history_page;
    s.cache_history = node_cache_pull_history_page;
    s.client_observe = node_vm_client_observe_existing;
    s.cache_observe = node_cache_pull_observe_existing;
    s.settings_observe = manager_node_settings_observe;
    s.cache_read = node_cloud_cache_pull_read;
    s.cache_validate = validate_node_cache_pull_receipt;
    s.viewer_available = node_viewer_platform_available;
    s.start_viewer = [](const std::vector<std::string>& arguments, const std::filesystem::path& log) {
      // The Child object is destroyed when this lambda returns; the caller keeps only the process
      // id.
      const Child child(arguments, log, true);
      return static_cast<std::uint32_t>(child.process_id());
    };
    s.web = web_command;
    s.default_root = [] { return orvik::default_root(); };
    return s;
  }();
  return services;
}

// Reduces an authority answer to the three ids that identify a login. Dropping the times lets two
// reads of one login compare equal although their timestamps differ. It throws when an id is
// missing or malformed.
Json::Value authority(const Json::Value& response) {
  Json::Value result(Json::objectValue);
  for (const char* name : {"app_id", "owner_id", "session_family_id"}) {
    const Json::Value& value = response.isObject() ? response[name] : Json::Value::nullSingleton();
    if (!authority_text(value)) fail("NODE_AUTHORITY_CHANGED", "The manager's normal login is unavailable");
    result[name] = value;
  }
  // The loop has thrown for anything but an object, so indexing the response is valid from here
  // on.
  const long long expires = node_protocol_time_ms(response["authority_expires_at"]);
  const long long observed = node_protocol_time_ms(response["observed_at"]);
  // Both times come from the same answer, so the local clock plays no part. Equal times count as
  // expired.
  if (!(observed < expires)) fail("NODE_AUTHORITY_CHANGED", "The manager's normal login expired");
  return result;
}

// Returns at least 1 or throws, so no callee is handed a zero or negative timeout. Call it right
// before each use, because the value shrinks as earlier steps spend time.
int left(Clock::time_point deadline, const Services& s) {
  const long long ms = remaining_ms(deadline, s.now());
  if (ms < 1) timeout();
  return clamp_int(ms);
}

// Wraps the cloud call with a fixed deadline and, when `expected` is not null, a login check.
// `expected` must have the shape authority returns, because the two are compared whole. The
// services are held by reference and must outlive the returned call.
CloudCall gateway(Clock::time_point deadline, const Json::Value& expected, const Services& s) {
  return [deadline, expected, &s](const std::string& method, const std::string& path, const Json::Value& body,
                                  const std::string& request_id, int timeout_ms) {
    const int budget = std::min(left(deadline, s), timeout_ms);
    Json::Value response = s.cloud(method, path, body, request_id, budget);
    // Only authority reads are compared; other answers go back unexamined. The authority call also
    // throws by itself when the answer is malformed or expired.
    if (method == "GET" && path == kAuthorityPath && !expected.isNull() && authority(response) != expected) {
      fail("NODE_AUTHORITY_CHANGED", "The manager selection belongs to an earlier normal login");
    }
    return response;
  };
}

// Brackets the inventory query between two authority reads and accepts the result only if both
// show the same login. Without a login, an inventory holding no node machines is still returned.
Json::Value inventory_observe(int timeout_ms, const std::function<Json::Value(int)>& read_authority,
                              const std::function<Json::Value(int)>& inventory,
                              const std::function<Clock::time_point()>& now) {
  const Clock::time_point deadline = now() + std::chrono::milliseconds(timeout_ms);
  Json::Value first;
  if (const long long ms = remaining_ms(deadline, now()); ms >= 1) {
    try {
      first = read_authority(clamp_int(std::min(ms, 5000LL)));
    } catch (const Error&) {
      first = Json::Value();
    }
  }
  const long long r = remaining_ms(deadline, now());
  if (r < 1) timeout();
  // Holds back time for the second authority read: about a quarter of what remains, between 1 and
  // 5000 ms. With r = 8000 the inventory gets 6000, with 30000 it gets 25000, and with 7 it gets
  // 6. At r = 1 nothing would remain, so the max raises it to 1.
  const long long reserve = r <= 7 ? 1 : r >= 20000 ? 5000 : r / 4;
  Json::Value result = inventory(clamp_int(std::max(r - reserve, 1LL)));
  if (first.isNull()) {
    const Json::Value& machines = result.isObject() ? result["machines"] : Json::Value::nullSingleton();
    if (machines.isArray()) {
      for (const Json::Value& machine : machines) {
        const Json::Value& location = machine.isObject() ? machine["location"] : Json::Value::nullSingleton();
        // One node machine is enough to refuse the whole result, since no login vouches for it.
        if (location.isObject() && location["kind"] == Json::Value("node")) {
          fail("NODE_AUTHORITY_CHANGED", "Remote inventory has no stable normal login observation");
        }
      }
    }
    return result;
  }
  const long long again = remaining_ms(deadline, now());
  if (again < 1) timeout();
  // Unlike the first read, a failure here propagates: once a login was seen, the inventory is not
  // returned unless it is confirmed.
  if (read_authority(clamp_int(std::min(again, 5000LL))) != first) {
    fail("NODE_AUTHORITY_CHANGED", "Normal login changed while reading the manager inventory");
  }
  if (!result.isObject()) return result;  // the inventory model refuses it
  // Records the confirmed login with the inventory, and only on this path; a result obtained
  // without a login lacks the field.
  result["manager_authority"] = first;
  return result;
}

Json::Value observe(int timeout_ms, const Services& s) {
  const Clock::time_point deadline = s.now() + std::chrono::milliseconds(timeout_ms);
  // No login has been selected yet, so null turns off the gateway's comparison. The two reads are
  // compared in inventory_observe instead.
  const CloudCall cloud = gateway(deadline, Json::Value(), s);
  return inventory_observe(
      timeout_ms,
      [&](int budget) {
        return authority(cloud("GET", kAuthorityPath, Json::Value(), "manager-authority-" + uuid(), budget));
      },
      [&](int budget) { return s.inventory(Json::Value(Json::objectValue), budget); }, s.now);
}

// Runs one action under a single deadline that the authority read, inspection and command all draw
// on. It does not check the action name: whatever is not a read or a view is sent on as a command.
Json::Value perform(const Json::Value& binding, const Json::Value& given, const std::string& action,
                    const std::string& request_id, const Services& s) {
  validate_vm_target_binding(binding);
  const bool reading = action == "show" || action == "resources" || action == "view" || action == "view-web";
  const Clock::time_point deadline = s.now() + std::chrono::seconds(reading ? 60 : 90);
  const CloudCall cloud = checked_gateway(deadline, given, "manager-action-authority-", kPerform.no_login, s);
  if (action == "show") return s.inspect(binding, request_id, left(deadline, s), cloud, s.connector);
  if (action == "resources") return s.resources(binding, request_id, left(deadline, s), cloud, s.connector);
  if (action == "view" || action == "view-web") {
    const Json::Value inspected = s.inspect(binding, request_id, left(deadline, s), cloud, s.connector);
    // The result is ignored on purpose: the gateway throws if the login changed while the machine
    // was being inspected, before any viewer is opened.
    authority_read(cloud, "manager-view-authority-");
    Json::Value result(Json::objectValue);
    result["target"] = binding;
    result["mode"] = "read_only";
    if (action == "view") {
      if (!s.viewer_available()) fail("CAPABILITY_UNAVAILABLE", "This native node Viewer is unavailable");
      // The log directory sits beside the default root, not in it: a root of /data/main gives
      // /data/logs.
      const std::filesystem::path log =
          s.default_root().parent_path() / "logs" / ("node-viewer-" + request_id + ".log");
      result["viewer"] = "sdl";
      // The viewer's title names the machine from the start.
      Json::Value shown = binding;
      const Json::Value& name = member(member(inspected, "config"), "name");
      // An absent, empty or over 256-byte name is skipped, and the viewer still starts with the
      // plain binding.
      if (name.isString() && !name.asString().empty() && name.asString().size() <= 256) shown["name"] = name;
      result["viewer_pid"] = Json::UInt(s.start_viewer({"__node-viewer", encode(shown)}, log));
      return result;
    }
    Json::Value web = s.web("status", Json::Value(Json::objectValue));
    // The gateway is enabled only when the status does not already report it so. The answer to
    // whichever command ran last is what gets checked below.
    if (!(web.isObject() && web["enabled"] == Json::Value(true))) web = s.web("enable", Json::Value(Json::objectValue));
    const Json::Value& urls = web.isObject() ? web["urls"] : Json::Value::nullSingleton();
    // The order matters: the type and emptiness tests short-circuit before urls[0] is read.
    if (!web.isObject() || web["state"] != Json::Value("listening") || !urls.isArray() || urls.empty() ||
        !urls[0].isString() || urls[0].asString().empty()) {
      fail("WEB_UNAVAILABLE", "The normal local browser gateway is unavailable");
    }
    result["viewer"] = "web";
    // Everything after # is a fragment, which a browser keeps to itself and does not send in the
    // request. Node n1, machine v1, root r1 and revision 4 give #node/n1/v1/r1/4.
    result["url"] = urls[0].asString() + "#node/" + binding["node_id"].asString() + "/" +
                    binding["vm_id"].asString() + "/" + binding["root_id"].asString() + "/" +
                    std::to_string(binding["placement_revision"].asUInt64());
    // The result names the command that shows the password instead of carrying the password.
    result["password_command"] = "orvik web password show";
    return result;
  }
  return command(binding, action, request_id, Json::Value(Json::objectValue), deadline, cloud, kPerform, s);
}

Json::Value action(const Json::Value& binding, const Json::Value& given, const std::string& name,
                   const std::string& request_id, const Services& s) {
  // The gate for action names, since perform has none. The view and view-web actions are absent,
  // so they are reached by calling perform directly.
  static const std::set<std::string> allowed = {"show",     "resources", "start", "shutdown",
                                                "poweroff", "reboot",    "reset", "delete"};
  if (!allowed.count(name)) {
    fail("CAPABILITY_UNAVAILABLE", "Select an explicit supported node management operation");
  }
  return perform(binding, given, name, request_id, s);
}

Json::Value configuration(const Json::Value& binding, const Json::Value& given, const Json::Value& config,
                          std::uint64_t revision, const std::string& request_id, const Services& s) {
  // The binding, arguments and machine id are all checked before the deadline starts, so a bad
  // request fails without any cloud call.
  validate_vm_target_binding(binding);
  Json::Value arguments(Json::objectValue);
  arguments["config"] = config;
  arguments["revision"] = Json::UInt64(revision);
  validate_node_vm_arguments("config-apply", arguments);
  // The settings carry their own machine id, which must equal the selected one; otherwise settings
  // read from one machine could be applied to another.
  if (!config.isObject() || config["vm_id"] != binding["vm_id"]) fail("VM_IDENTITY_INVALID", "Settings belong to a different permanent VM");
  const Clock::time_point deadline = s.now() + std::chrono::seconds(30);
  const CloudCall cloud =
      checked_gateway(deadline, given, "manager-config-authority-", kConfiguration.no_login, s);
  return command(binding, "config-apply", request_id, arguments, deadline, cloud, kConfiguration, s);
}

// The operation name serves twice: it is the command sent and the grant that the observation looks
// for in the machine's row.
Json::Value hardware(const Json::Value& binding, const Json::Value& given, const std::string& operation,
                     const Json::Value& arguments, const std::string& request_id, const Services& s) {
  validate_vm_target_binding(binding);
  validate_node_vm_arguments(operation, arguments);
  // The argument validator also serves config-apply, so passing it does not show that the
  // operation is a hardware one. This test does.
  if (!node_vm_hardware_operation(operation)) fail("INVALID_ARGUMENT", "Select a typed hardware operation");
  const Clock::time_point deadline = s.now() + std::chrono::seconds(30);
  const CloudCall cloud = checked_gateway(deadline, given, "manager-hardware-authority-", kHardware.no_login, s);
  return command(binding, operation, request_id, arguments, deadline, cloud, kHardware, s);
}

}  // namespace manager_node

Json::Value manager_inventory_observe(int timeout_ms, const std::function<Json::Value(int)>& authority,
                                      const std::function<Json::Value(int)>& inventory) {
  // A steady clock does not jump when the system time is changed, so the deadline measures elapsed
  // time only.
  return manager_node::inventory_observe(timeout_ms, authority, inventory,
                                         [] { return std::chrono::steady_clock::now(); });
}

Json::Value normal_manager_node_inventory(int timeout_ms) {
  return manager_node::observe(timeout_ms, manager_node::normal());
}

// The `authority` given here must hold exactly the three ids that were recorded as
// `manager_authority` with the inventory; extra fields would make the comparison fail.
Json::Value normal_manager_node_action(const Json::Value& binding, const Json::Value& authority,
                                       const std::string& action, const std::string& request_id) {
  return manager_node::action(binding, authority, action, request_id, manager_node::normal());
}

Json::Value normal_manager_node_configuration(const Json::Value& binding, const Json::Value& authority,
                                              const Json::Value& configuration, std::uint64_t revision,
                                              const std::string& request_id) {
  return manager_node::configuration(binding, authority, configuration, revision, request_id,
                                     manager_node::normal());
}

Json::Value normal_manager_node_hardware(const Json::Value& binding, const Json::Value& authority,
                                         const std::string& operation, const Json::Value& arguments,
                                         const std::string& request_id) {
  return manager_node::hardware(binding, authority, operation, arguments, request_id, manager_node::normal());
}

}  // namespace orvik
