// The user's bridge plans and host bindings: the bridge context of a named
// network, the per-user bridge directory, prepare and removal plans, and the
// binding the privileged service granted.
#include <ctime>
#include <regex>

#include "frontend/network/bridge/bridge.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/host_network.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace orvik {

namespace fs = std::filesystem;

namespace {

// Ten minutes in seconds. It sets the expiry of new plans and is also the longest lifetime
// well_formed accepts.
constexpr std::uint64_t kPlanLifetime = 600;

void require(bool ok, const char* code, const char* message, int err = 0) {
  if (!ok) throw Error(code, message, object({{"native_error", err}}));
}

// Accepts both integer types because jsoncpp may hold the same number as signed or unsigned.
// Negative numbers, strings, doubles and null fail, so asUInt64 is called only on values it can
// convert.
bool whole(const Json::Value& value) {
  return value.type() == Json::uintValue || (value.type() == Json::intValue && value.asInt64() >= 0);
}


// Wall-clock time, since the result is stored in plan files and compared again later, possibly by
// another process.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// `network host prepare|remove` plan through these.
const bool installed = (set_network_bridge_calls({network_bridge_prepare_plan, network_bridge_remove_plan,
                                                  network_bridge_read_plan}),
                        true);

// The file name is the plan_id, which is how network_bridge_read_plan finds it again, so the plan
// must carry its ID by now.
void save_plan(const Json::Value& plan) { save_json(bridge_plan::directory() / (plan["plan_id"].asString() + ".json"), plan); }

}  // namespace

namespace bridge_plan {

// Collects the values that tie a binding to one host, user, store, network revision and build.
// They are hashed into both the binding's file name and its ID, so adding or changing a field
// makes existing bindings unfindable.
Json::Value binding_context(const Store& store, const Json::Value& network) {
  const Json::Value identity = network_host_identity();
  Json::Value context(Json::objectValue);
  context["host_id"] = identity["host_id"];
  context["owner_id"] = identity["owner_id"];
  context["root_id"] = member(store.record, "root_id");
  context["network_id"] = member(network, "network_id");
  const Json::Value& revision = member(network, "revision");
  // A missing or malformed revision becomes 0, a value validate_context refuses.
  context["network_revision"] = Json::UInt64(whole(revision) ? revision.asUInt64() : 0);
  context["product_version"] = network_build_id();
  context["caller_sid"] = network_bridge_posix_caller_sid();
  return context;
}

// The path is resolved first, so that two spellings of the same root, through a link or "..", give
// the same hash.
std::string path_hash(const Store& store) { return digest(fs::weakly_canonical(store.root).string()); }

// Checks every ancestor before creating anything, then returns the directory for plans and
// bindings. Every read and save here passes through it, so the ownership check is repeated each
// time.
fs::path directory() {
  network_host_identity();
  const fs::path path = default_root().parent_path() / "network-host" / "bridges";
  // A link among the ancestors is accepted only when root or this user owns
  // it: either could have made the directory tree point anywhere anyway.
  const uid_t self = current_user();
  for (fs::path current = path; !current.empty(); current = current.parent_path()) {
    const EntryFacts facts = entry_facts(current);
    require(facts.error == 0 && !(facts.link && facts.owner != 0 && facts.owner != self), "ACCESS_DENIED",
            "Bridge host state must not traverse symbolic links", facts.error);
    // The parent of "/" is "/" itself, so without this the loop would not end.
    if (current.parent_path() == current) break;
  }
  try {
    create_private_directories(path);
  } catch (const fs::filesystem_error& error) {
    throw file_system_failure(error);
  }
  return path;
}

// The name is a digest of the context and root hash. When a network goes from revision 2 to 3 this
// points to another file, so the old binding is simply not found.
fs::path location(const Store& store, const Json::Value& network) {
  const Json::Value key = object({{"context", binding_context(store, network)}, {"root_path_hash", path_hash(store)}});
  return directory() / (digest(encode(key)) + ".json");
}

// Accepts a binding only if it is authorized and matches the current build, context and root. The
// contexts are compared as encoded text, because jsoncpp treats a signed and an unsigned 2 as
// different values and a record read from disk may hold either.
void verify(const Store& store, const Json::Value& network, const Json::Value& binding) {
  if (member(binding, "state") != Json::Value("authorized") ||
      member(binding, "build_id") != Json::Value(network_build_id()) ||
      encode(binding_context(store, network)) != encode(member(binding, "context")) ||
      member(binding, "root_path_hash") != Json::Value(path_hash(store))) {
    throw Error("NETWORK_HOST_PREPARATION_REQUIRED",
                "Bridge binding is absent or belongs to another host, owner, path or build");
  }
  // The ID must equal the digest of the record's own context and root hash, which the first check
  // has already matched to the current ones. A record with the right fields but a foreign ID stops
  // here.
  const Json::Value key = object({{"context", binding["context"]}, {"root_path_hash", binding["root_path_hash"]}});
  if (member(binding, "binding_id") != Json::Value("bridge-grant-" + digest(encode(key)))) {
    throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Bridge binding identity does not match the current network");
  }
}

// Ownership is checked first, then the form of the IDs and the revision, and the build last, so
// the error code tells how far a plan got. With same_build false a plan from another build passes.
void validate_context(const Json::Value& plan, const std::string& caller_sid, bool same_build) {
  const Json::Value& context = member(plan, "context");
  static const std::regex hash("[a-f0-9]{64}");
  const std::string root_hash = text_of(member(plan, "root_path_hash"));
  // The owner ID is derived again from the caller, as "owner-" and the first 32 characters of the
  // digest, so a plan cannot pair one user's uid with another's owner ID.
  require(context.isObject() && member(context, "caller_sid") == Json::Value(caller_sid) && network_host::valid_sid(caller_sid) &&
              member(context, "owner_id") == Json::Value("owner-" + digest(caller_sid).substr(0, 32)) &&
              member(plan, "root_path_hash").isString() && std::regex_match(root_hash, hash),
          "ACCESS_DENIED", "Bridge authorization does not belong to this user");
  // A lowercase word, a dash and 32 hex digits: "net-" followed by 32 times "a" passes, "HOST"
  // does not.
  static const std::regex identity("[a-z]+-[a-f0-9]{32}");
  for (const char* key : {"host_id", "root_id", "network_id"}) {
    const Json::Value& value = member(context, key);
    require(value.isString() && std::regex_match(value.asString(), identity), "INVALID_ARGUMENT",
            "Invalid bridge context identity");
  }
  const Json::Value& revision = member(context, "network_revision");
  require(whole(revision) && revision.asUInt64() != 0, "INVALID_ARGUMENT", "Invalid bridge context revision");
  if (same_build) {
    require(member(context, "product_version") == Json::Value(network_build_id()), "PROTOCOL_MISMATCH",
            "Bridge authorization belongs to another build");
  }
}

// Checks form only, without the clock. Created 1000 and expires 1600 passes, 1601 is too long. The
// test that created lies before expires comes ahead of the subtraction, which would otherwise
// wrap.
bool well_formed(const Json::Value& plan) {
  static const std::regex id("brplan-[a-f0-9]{32}");
  const Json::Value& created = member(plan, "created_at_epoch");
  const Json::Value& expires = member(plan, "expires_at_epoch");
  return whole(member(plan, "authorization_protocol")) && plan["authorization_protocol"].asUInt64() == 2 &&
         member(plan, "plan_id").isString() && std::regex_match(plan["plan_id"].asString(), id) && whole(created) &&
         whole(expires) && created.asUInt64() < expires.asUInt64() &&
         expires.asUInt64() - created.asUInt64() <= kPlanLifetime;
}

void valid_plan(const Json::Value& plan) {
  const std::uint64_t now = now_seconds();
  // The creation second counts as valid and the expiry second does not. A malformed plan, or one
  // created in the future, gets the same PLAN_STALE as an expired one.
  const bool ok = well_formed(plan) && plan["created_at_epoch"].asUInt64() <= now &&
                  now < plan["expires_at_epoch"].asUInt64();
  if (!ok) throw Error("PLAN_STALE", "Bridge preparation plan expired");
}

}  // namespace bridge_plan

// Checks the network type and that the adapter is present now, then extends the host-side plan
// with the user's context and saves it. A refused request leaves no file behind.
Json::Value network_bridge_prepare_plan(const Store& store, const Json::Value& network, const std::string& adapter_id) {
  if (member(network, "type") != Json::Value("bridged")) {
    throw Error("INVALID_ARGUMENT", "Local bridge preparation requires a bridged network");
  }
  const Json::Value context = bridge_plan::binding_context(store, network);
  bool found = false;
  for (const Json::Value& adapter : network_host_adapters()) found = found || member(adapter, "adapter_id") == Json::Value(adapter_id);
  if (!found) throw Error("ADAPTER_NOT_FOUND", "The selected host adapter no longer exists");
  // The host-side plan is made over the same values, the user id as a number.
  BridgePosixContext posix{text_of(context["host_id"]),        text_of(context["owner_id"]),
                           text_of(context["root_id"]),        text_of(context["network_id"]),
                           text_of(context["product_version"]), current_user(),
                           context["network_revision"].asUInt64()};
  // Read once, so that the host-side plan and the two times below rest on the same second.
  const std::uint64_t now = now_seconds();
  Json::Value plan = network_bridge_posix_prepare_plan(posix, adapter_id, network_bridge_posix_inspect(), now);
  // The assignments from here on replace fields of the same name in the host-side plan. plan_id is
  // not among them: it has to come from network_bridge_posix_prepare_plan, as save_plan needs it.
  plan["backend"] = "linux-tap";
  plan["schema_version"] = 1;
  plan["authorization_protocol"] = 2;
  plan["context"] = context;
  plan["created_at_epoch"] = Json::UInt64(now);
  plan["expires_at_epoch"] = Json::UInt64(now + kPlanLifetime);
  plan["action"] = "prepare";
  plan["root_path_hash"] = bridge_plan::path_hash(store);
  save_plan(plan);
  return plan;
}

// Only describes and saves the removal; the binding itself is untouched. It starts from a verified
// binding, so a network without one throws here and gets no plan.
Json::Value network_bridge_remove_plan(const Store& store, const Json::Value& network) {
  const Json::Value binding = network_bridge_binding(store, network);
  const std::uint64_t now = now_seconds();
  Json::Value plan(Json::objectValue);
  plan["action"] = "remove";
  // uuid() has to give 32 lowercase hex digits without dashes, or network_bridge_read_plan would
  // refuse the ID.
  plan["plan_id"] = "brplan-" + uuid();
  plan["authorization_protocol"] = 2;
  plan["context"] = binding["context"];
  plan["root_path_hash"] = binding["root_path_hash"];
  plan["binding_id"] = binding["binding_id"];
  plan["binding_revision"] = member(binding, "binding_revision");
  plan["created_at_epoch"] = Json::UInt64(now);
  plan["expires_at_epoch"] = Json::UInt64(now + kPlanLifetime);
  plan["backend_executable"] = true;
  plan["requires_local_os_authorization"] = false;
  plan["requires_installed_service_authorization"] = true;
  plan["steps"] = array({"require all members of this bridge to be stopped",
                         "revoke only this host, OS user, root path and network authorization",
                         "retain third-party bridges, adapters, IP addresses, routes and DNS",
                         "retain the protected role for other authorized networks"});
  save_plan(plan);
  return plan;
}

Json::Value network_bridge_read_plan(const std::string& plan_id) {
  static const std::regex id("brplan-[a-f0-9]{32}");
  // Checked before the ID becomes part of a path, so it can hold no slash or "..".
  if (!std::regex_match(plan_id, id)) throw Error("INVALID_ARGUMENT", "Invalid local bridge plan ID");
  const fs::path path = bridge_plan::directory() / (plan_id + ".json");
  if (!entry_facts(path).regular) throw Error("PLAN_STALE", "The local bridge plan is absent");
  const Json::Value plan = read_json(path);
  // The ID inside must match the file name, so a plan copied to another name is not taken for that
  // plan. Expiry is not checked here; that is the work of valid_plan.
  if (member(plan, "plan_id") != Json::Value(plan_id)) throw Error("PLAN_STALE", "The local bridge plan identity changed");
  return plan;
}

Json::Value network_bridge_binding(const Store& store, const Json::Value& network) {
  const fs::path path = bridge_plan::location(store, network);
  if (!entry_facts(path).regular) {
    throw Error("NETWORK_HOST_PREPARATION_REQUIRED", "Prepare this bridge locally before starting its members");
  }
  const Json::Value binding = read_json(path);
  // The file name only shows where the record was looked up; this checks that its contents belong
  // there too.
  bridge_plan::verify(store, network, binding);
  return binding;
}

void network_bridge_save_binding(const Store& store, const Json::Value& network, const Json::Value& record) {
  // Verified before writing, so a refused record leaves an earlier binding as it was.
  bridge_plan::verify(store, network, record);
  save_json(bridge_plan::location(store, network), record);
}

}  // namespace orvik
