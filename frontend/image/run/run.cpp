// `run`: the run journal cloud/runs/<request id>.json, the choice of the
// package (a local image directory, a pinned or matching complete cache, or
// the run's own pull), reconstruction and the start of the made machine.
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>

#include "frontend/cli/commands/commands.h"
#include "frontend/cli/router.h"
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/cloud/session/storage.h"
#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/local/local_image.h"
#include "frontend/image/network_section.h"
#include "frontend/image/run/run_internal.h"
#include "frontend/platform/error.h"
#include "frontend/platform/exit_point.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/node.h"
#include "frontend/store/run_stage.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;

namespace run {

Reference parse_reference(const std::string& text) {
  if (!text.empty() && text.find("://") == std::string::npos) return {"local", "local-image", digest(text)};
  std::smatch groups;
  static const std::regex pattern(
      "(cloud|official)://([a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?):([A-Za-z0-9][A-Za-z0-9._-]{0,63})");
  // The size test comes first, so long text never reaches the regex. It costs no valid reference:
  // the longest match has 8 + 3 + 63 + 1 + 64 = 139 characters.
  if (text.size() > 160 || !std::regex_match(text, groups, pattern)) {
    throw Error("INVALID_ARGUMENT", "Reference must be cloud://repository:version or official://system:version");
  }
  return {groups[1].str() == "official" ? "official" : "private", groups[2].str(), groups[3].str()};
}

// Turns the run's single deadline into the timeout of one step, so that steps share the time
// instead of each getting the full amount. With 500000 ms left and a cap of 300000 the step gets
// 300000; with 1200 ms left it gets 1200. The caps used here fit an int.
int remaining(Clock::time_point deadline, std::int64_t cap) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // The cast drops fractions, so less than one whole millisecond counts as expired. This code
  // makes record_failure save the state "unknown", which a repeat of the request may continue
  // from.
  if (left < 1) throw Error("OUTCOME_UNKNOWN", "Cloud run reached its timeout; repeat the same request ID");
  return static_cast<int>(std::min<std::int64_t>(left, cap));
}

Json::Value start_vm(const Store& store, const std::string& vm_id, const std::string& request_id, int timeout_ms,
                     const VmGuard& guard) {
  // Derived from the request ID rather than drawn at random, so a repeated run sends its start
  // under the same ID as before.
  const std::string start_id = "run-start-" + digest(request_id).substr(0, 32);
  const std::vector<std::string> argv = {"start",        vm_id,    "--root",    utf8(store.root),
                                         "--request-id", start_id, "--timeout", std::to_string(timeout_ms)};
  // Kept as a lambda because the start may be sent twice, with identical arguments and timeout.
  // The guarded path is taken only when a guard was passed.
  const auto start = [&] { return guard ? run_cli_guarded(argv, guard, Json::Value()) : run_cli(argv); };
  Json::Value envelope = start();
  // A start of this run that ended before the machine ran applied nothing:
  // the run owns its start's request, and starts the machine again under it.
  if (member(member(envelope, "error"), "code") == Json::Value("REQUEST_INTERRUPTED") &&
      commands::drop_interrupted_request(store, start_id)) {
    envelope = start();
  }
  if (member(envelope, "ok").asBool()) return envelope["data"];
  // The start's own code and message are rethrown unchanged, since record_failure and a later
  // replay both depend on the code. Details that are not an object become an empty object.
  const Json::Value& error = member(envelope, "error");
  throw Error(text_of(member(error, "code")), text_of(member(error, "message")),
              member(error, "details").isObject() ? error["details"] : Json::Value(Json::objectValue));
}

Json::Value run_result(const Json::Value& config, const Json::Value& source, const Json::Value& start, bool reused) {
  // The mode follows the namespace, so a local image also reports "private-restore", unless the
  // source carries an initialization object, whose mode then wins.
  std::string mode = text_of(member(source, "namespace")) == "official" ? "official-restore" : "private-restore";
  if (member(source, "initialization").isObject()) mode = text_of(source["initialization"]["mode"]);
  return object({{"vm_id", member(config, "vm_id")},
                 {"name", member(config, "name")},
                 {"source", source},
                 {"reused_local_instance", reused},
                 {"vm_state", start.isMember("state") ? start["state"] : Json::Value("unknown")},
                 {"initialization_mode", mode},
                 {"guest_readiness", "unverified"},
                 {"readiness_guidance",
                  "Open the VM console or sign in with your SSH key and confirm the guest finished initialization; "
                  "a running process is not proof of guest readiness"},
                 {"headless", true},
                 {"runtime", start}});
}

// The signed-in account's subject, "" when nobody is signed in.
std::string account_subject() {
  const Json::Value credentials = cloud_credentials_read(false);
  if (credentials.isNull()) return "";
  return text_of(member(member(credentials, "account"), "globalUserId"));
}

namespace {

// Accepts lowercase digits only, 64 of them; an uppercase digest is refused.
bool hex_digest(const Json::Value& value) { return value.isString() && full_match(value.asString(), "[0-9a-f]{64}"); }

// The checks of a source record read back from a machine directory.
void validate_source(const Json::Value& source) {
  if (!source.isObject()) throw Error("CACHE_CORRUPT", "Cloud source must be an object");
  // The optional sections are removed from a copy, so the exact key check covers just the
  // mandatory fields while the originals stay in `source` for their own checks below.
  Json::Value top = source;
  for (const char* optional : {"initialization", "network", "provenance"}) top.removeMember(optional);
  exact(top, {"account_subject", "arch", "cache_id", "created_at", "manifest_sha256", "namespace",
              "original_reference", "repository_id", "repository_slug", "resolved_reference", "schema_version",
              "service_id", "version_id"},
        "Cloud source");
  const std::string ns = text_of(source["namespace"]);
  const std::string repository = text_of(source["repository_id"]);
  // Local sources carry a fixed service ID. The others must match the service in the current
  // settings, so a record made against another service is refused.
  const std::string service = ns == "local" ? cloud_local_service_id : cloud_settings().service_id;
  // The ID prefix must agree with the namespace: "repo_" for private, "pub_" for official, each
  // with 32 hex digits. Local sources skip the repository ID tests but still need a valid manifest
  // digest.
  const bool metadata = store::is_int(source["schema_version"], 1) && (ns == "private" || ns == "official" || ns == "local") &&
                        source["service_id"] == Json::Value(service) &&
                        (ns == "local" || full_match(repository, ns == "private" ? "repo_[0-9a-f]{32}" : "pub_[0-9a-f]{32}")) &&
                        (ns == "local" || source["repository_id"].isString()) && hex_digest(source["manifest_sha256"]);
  if (!metadata) throw Error("CACHE_CORRUPT", "Local Cloud source metadata is invalid");
  if (source.isMember("initialization")) {
    if (ns != "official") throw Error("CACHE_CORRUPT", "Private sources cannot declare first-start initialization");
    const Json::Value& init = source["initialization"];
    if (!init.isObject()) throw Error("CACHE_CORRUPT", "Initialization source must be an object");
    const std::string mode = text_of(member(init, "mode"));
    // Each mode has its own exact key set: "nocloud-v1" must name a fingerprint and a user of 1 to
    // 32 characters, while "console-first-boot" may hold nothing besides the mode.
    if (mode == "nocloud-v1") {
      exact(init, {"mode", "fingerprint", "user"}, "Initialization source");
      if (!hex_digest(init["fingerprint"]) || !init["user"].isString() ||
          !full_match(init["user"].asString(), "[a-z_][a-z0-9_-]{0,31}")) {
        throw Error("CACHE_CORRUPT", "Local initialization identity is invalid");
      }
    } else if (mode == "console-first-boot") {
      exact(init, {"mode"}, "Initialization source");
    } else {
      throw Error("CACHE_CORRUPT", "Local initialization mode is invalid");
    }
  }
  if (source.isMember("network")) {
    const Json::Value& network = source["network"];
    exact(network, {"schema_version", "mapping_fingerprint", "interfaces", "topology_changes", "allow_topology_change"},
          "Network source");
    // An empty fingerprint is valid here and so is a full digest; anything between, such as a
    // shortened digest, is refused.
    const Json::Value& fingerprint = network["mapping_fingerprint"];
    if (!store::is_int(network["schema_version"], 2) || !fingerprint.isString() ||
        !(fingerprint.asString().empty() || hex_digest(fingerprint)) || !network["interfaces"].isArray() ||
        !network["topology_changes"].isArray() || !network["allow_topology_change"].isBool()) {
      throw Error("CACHE_CORRUPT", "Local network source metadata is invalid");
    }
    // The two sets keep the card association one to one. With cards a to x and b to x, the second
    // is refused because x is already in `locals`. The string tests stand before the inserts, so
    // asString runs only on strings.
    std::set<std::string> sources, locals;
    for (const Json::Value& card : network["interfaces"]) {
      if (!member(card, "source_nic_id").isString() || !member(card, "local_nic_id").isString() ||
          !sources.insert(card["source_nic_id"].asString()).second ||
          !locals.insert(card["local_nic_id"].asString()).second) {
        throw Error("CACHE_CORRUPT", "Local network source association is invalid");
      }
    }
  }
}

}  // namespace

// Looks for a machine that already has the run's name and starts it if it belongs to this request.
// Null means no such machine, and the caller then builds one; each mismatch throws, so a foreign
// machine is never started. The conflict checks all come before start_vm.
Json::Value existing_instance(const Store& store, const std::string& reference, const std::string& name,
                              const std::string& arch, const std::string& request_id, int start_timeout_ms,
                              const CloudInitialization& initialization, const Json::Value& mapping,
                              const std::string& planned_vm_id, bool legacy, const VmGuard& guard) {
  std::optional<Json::Value> candidate;
  // The scan goes on after the first hit, because a second machine with the same name makes the
  // choice ambiguous and must stop the run.
  for (const Json::Value& config : store.configs()) {
    if (member(config, "name") != Json::Value(name)) continue;
    if (candidate) throw Error("AMBIGUOUS_LOCAL_INSTANCE", "More than one local VM has the requested name");
    candidate = config;
  }
  if (!candidate) return Json::Value();
  const std::string vm_id = text_of(member(*candidate, "vm_id"));
  // A machine left by an earlier attempt of this request has the planned ID from the run record.
  // Another ID means the name was taken by something else. Legacy runs skip this test and rely on
  // the source checks below.
  if (!legacy && vm_id != planned_vm_id) {
    throw Error("INSTANCE_ALREADY_EXISTS", "Use start with the existing VM reference",
                object({{"vm_id", vm_id}, {"ref", local_vm_ref(vm_id)}, {"next_command", "start"}}));
  }
  const fs::path file = store.vm_dir(vm_id) / "cloud-source.json";
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the source record is refused just
  // like a missing one.
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Error("LOCAL_SOURCE_CONFLICT", "A local VM with this name exists but has no matching Cloud source");
  }
  const Json::Value source = read_json(file);
  validate_source(source);
  const Reference parsed = parse_reference(reference);
  // One of three matches is enough for the version: the reference as first typed, the resolved
  // one, or the version ID equal to the selector. Namespace and repository must match in any case.
  bool fits = (source["original_reference"] == Json::Value(reference) ||
               source["resolved_reference"] == Json::Value(reference) ||
               source["version_id"] == Json::Value(parsed.selector)) &&
              source["namespace"] == Json::Value(parsed.name_space) &&
              source["repository_slug"] == Json::Value(parsed.repository);
  // Local images have no account to compare. For the rest, a signed-out user passes, while a
  // signed-in user must be the account recorded in the source.
  if (fits && parsed.name_space != "local") {
    const Json::Value credentials = cloud_credentials_read(false);
    fits = credentials.isNull() ||
           text_of(member(member(credentials, "account"), "globalUserId")) == text_of(source["account_subject"]);
  }
  // An x86_64 request also accepts a machine whose source is i386; no other mixed pair fits.
  fits = fits && (source["arch"] == Json::Value(arch) || (arch == "x86_64" && source["arch"] == Json::Value("i386")));
  if (!fits) {
    throw Error("LOCAL_SOURCE_CONFLICT", "The requested name belongs to a different Cloud source or account",
                object({{"vm_id", vm_id}, {"source", source}}));
  }
  // Checked only when this call asks for first-start settings; without them the machine starts
  // with whatever it was made with.
  if (!initialization.fingerprint.empty() &&
      text_of(member(member(source, "initialization"), "fingerprint")) != initialization.fingerprint) {
    throw Error("INITIALIZATION_CONFLICT",
                "This local instance already has different first-start settings; use its original settings or start "
                "it by VM ID");
  }
  // A null mapping means the caller stated none and is not compared. A given mapping needs a
  // recorded network section with the same fingerprint.
  if (!mapping.isNull() && (!source.isMember("network") || text_of(source["network"]["mapping_fingerprint"]) !=
                                                               cloud_network_mapping_fingerprint(mapping))) {
    throw Error("NETWORK_MAPPING_CONFLICT",
                "This local instance already has different network mappings; use its original mapping or start it "
                "by VM ID");
  }
  const Json::Value start = start_vm(store, vm_id, request_id, start_timeout_ms, guard);
  return run_result(*candidate, source, start, true);
}

}  // namespace run

namespace {

using run::Clock;

constexpr std::int64_t kStepCap = 300000;
constexpr std::int64_t kPullCap = 86400000;

// Saves the thread's image context and installs the run's own; puts the
// saved one back when the run returns or throws.
class RunContext {
 public:
  // The constructor stores pointers to this object's own members in the thread's context. The
  // object must therefore stay in place for the whole run, which is why copying is deleted.
  RunContext(Clock::time_point deadline, std::function<void()> authority)
      : saved_deadline_(image_deadline), saved_authority_(image_authority), deadline_(deadline),
        authority_(std::move(authority)) {
    // A run without its own authority keeps the one of the enclosing context, so nesting does not
    // drop a check that is already in force.
    const std::function<void()>* effective = authority_ ? &authority_ : saved_authority_;
    // Under an authority the earlier deadline wins: with 10 s left outside and 60 s asked here,
    // the run gets 10 s. Without an authority the run's own deadline stands.
    if (effective && *effective && saved_deadline_ && *saved_deadline_ < deadline_) deadline_ = *saved_deadline_;
    image_deadline = &deadline_;
    image_authority = effective;
  }
  ~RunContext() {
    image_deadline = saved_deadline_;
    image_authority = saved_authority_;
  }
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

 private:
  const Clock::time_point* saved_deadline_;
  const std::function<void()>* saved_authority_;
  Clock::time_point deadline_;
  std::function<void()> authority_;
};

// The checked and normalized arguments of one run, filled once by cloud_run_impl and then passed
// on as const to the planning and package steps.
struct RunInputs {
  std::string reference;
  std::string name;
  std::string arch;  // effective
  std::string request_id;
  // Shared suffix of the pull and trust request IDs, so that a repeat of the run addresses the
  // same sub-requests.
  std::string hash;  // the first 32 digits of the request id's digest
  run::Reference parsed;
  Json::Value local_package;  // null for a cloud reference
  CloudInitialization initialization;
  Json::Value mapping;
  // Absolute time, from which each step computes what it has left through remaining().
  Clock::time_point deadline;
};

// Gives a local image the outer form that reconstruct takes as its source, in place of a pull
// result.
Json::Value local_source(const RunInputs& in) {
  return object({{"local_package", in.local_package}, {"resolved_reference", in.reference}});
}

// A local image naming an official origin: true when that origin is cached
// with the same manifest or was verified online; false in a plan without it.
bool official_origin(const Store& store, const RunInputs& in, bool plan_only) {
  if (in.local_package.isNull()) return true;
  const Json::Value& provenance = member(in.local_package, "provenance");
  if (!member(provenance, "official_source").isObject()) return true;
  const Json::Value& official = provenance["official_source"];
  // The cache is asked first, so an origin that is already present needs no online check. A cached
  // manifest that differs from the recorded one is an error and does not fall back to the online
  // check.
  const Json::Value cached =
      cloud_pull_cached_result(store, text_of(official["reference"]), in.arch, run::account_subject(), "");
  if (!cached.isNull()) {
    if (member(member(cached, "cache"), "manifest_sha256") != official["manifest_sha256"]) {
      throw Error("PACKAGE_INVALID", "Original official publication does not match this provenance");
    }
    return true;
  }
  if (plan_only) return false;
  // The request ID comes from the run's hash and is thus the same on a repeat. The call reports a
  // failure by throwing, so reaching the next line counts as verified.
  cloud_verify_local_official_source(store, text_of(official["reference"]), text_of(official["manifest_sha256"]),
                                     in.arch, "image-trust-" + in.hash, run::remaining(in.deadline, kStepCap));
  return true;
}

// The first machine of the data root named `name`, or null.
Json::Value named_machine(const Store& store, const std::string& name) {
  // Stops at the first match, unlike existing_instance, because its callers refuse the name as
  // soon as one machine holds it.
  for (const Json::Value& config : store.configs()) {
    if (member(config, "name") == Json::Value(name)) return config;
  }
  return Json::Value();
}

// Answers what a run would do. An unverified origin or an absent package gives ready=false with
// the next action, a taken name throws, and otherwise the draft configuration comes back. It is
// called before the run record and the locks exist, so it leaves no journal entry.
Json::Value plan(const Store& store, const RunInputs& in) {
  if (!official_origin(store, in, true)) {
    return object({{"operation", "run"}, {"plan_only", true}, {"ready", false}, {"image", in.reference},
                   {"location", "local"}, {"next_action", "cloud pull original official source"}});
  }
  const Json::Value existing = named_machine(store, in.name);
  if (!existing.isNull()) {
    throw Error("INSTANCE_ALREADY_EXISTS", "Use start with the existing VM reference",
                object({{"ref", local_vm_ref(text_of(existing["vm_id"]))}}));
  }
  const Json::Value source =
      in.local_package.isNull() ? cloud_pull_cached_result(store, in.reference, in.arch, run::account_subject(), "")
                                : local_source(in);
  if (source.isNull()) {
    return object({{"operation", "run"}, {"plan_only", true}, {"ready", false}, {"image", in.reference},
                   {"location", "local"}, {"name", in.name}, {"next_action", "cloud pull"}});
  }
  // The machine ID is a throwaway needed to build the draft. It is removed from the result below,
  // since a real run draws its own and the planned one would mislead.
  auto [config, extra] = run::reconstruct(store, source, in.reference, in.name, "vm-" + uuid(), in.initialization,
                                          in.mapping, true, false, {});
  config.removeMember("vm_id");
  return object({{"operation", "run"}, {"plan_only", true}, {"ready", true}, {"image", in.reference},
                 {"location", "local"}, {"name", in.name}, {"draft_config", config},
                 {"manifest_sha256", extra["manifest_sha256"]}, {"network", extra["network"]}});
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records `error` in the run record before it propagates.
void record_failure(const Store& store, const fs::path& record_path, const std::string& vm_id, const Error& error) {
  // Reads the record again instead of using a caller's copy, so fields saved during the run, such
  // as the pinned cache ID, survive the update.
  Json::Value record = read_json(record_path);
  // The machine's config.json decides whether the failure is final. With it the state is "failed"
  // and a repeat rethrows the saved error; without it the state stays "creating" and a repeat
  // continues. OUTCOME_UNKNOWN gives "unknown" in both cases, and retry_required still tells
  // whether the machine exists.
  const bool made = regular_file(store.vm_dir(vm_id) / "config.json");
  record["state"] = error.code == "OUTCOME_UNKNOWN" ? "unknown" : made ? "failed" : "creating";
  record["retry_required"] = !made;
  record["error"] = object({{"code", error.code}, {"message", error.what()}, {"details", error.details}});
  record["observed_at"] = timestamp();
  save_json(record_path, record);
}

// The package of a cloud run: the pinned cache, the run's own pull resumed,
// any matching complete cache, or a new pull.
Json::Value cloud_package(const Store& store, const RunInputs& in, const Json::Value& record) {
  const std::string pinned = text_of(member(record, "cache_id"));
  const std::string subject = run::account_subject();
  // Once a cache is pinned, only that one will do. Falling back to another could give a repeated
  // request a different version than its first attempt chose.
  if (!pinned.empty()) {
    Json::Value package = cloud_pull_cached_result(store, in.reference, in.arch, subject, pinned);
    if (package.isNull()) {
      throw Error("CACHE_REQUIRED", "Restore the original run's pinned cache; latest will not be resolved again");
    }
    return package;
  }
  const std::string pull_id = "run-pull-" + in.hash;
  // An existing pull journal means an earlier attempt began this download. It is taken up under
  // the same ID before other caches are considered, with at most 300000 ms for this call.
  if (entry_exists(store.root / "cloud" / "pulls" / (pull_id + ".json"))) {
    return cloud_pull_command(store, in.reference, in.arch, pull_id, run::remaining(in.deadline, kStepCap));
  }
  Json::Value package = cloud_pull_cached_result(store, in.reference, in.arch, subject, "");
  if (!package.isNull()) return package;
  // A new pull may use all the time left, up to 24 hours, rather than the 300000 ms of the other
  // steps.
  return cloud_pull_command(store, in.reference, in.arch, pull_id, run::remaining(in.deadline, kPullCap));
}

}  // namespace

// Runs one request so that it can be repeated with the same ID: replay if completed, otherwise
// validate, lock, load or create the record, then find or build the machine and start it. The
// record is saved before each larger step, so a repeat knows the planned machine and the pinned
// package.
Json::Value cloud_run_impl(Store& store, const std::string& reference, const std::string& name,
                           const std::string& arch, const std::string& request_id, int timeout_ms,
                           const std::string& init_user, const std::string& public_key_file,
                           const Json::Value& network_mapping, bool plan_only, const CloudRunGuards& guards) {
  if (timeout_ms < 1 || timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Cloud transfer timeout is outside its supported range");
  }
  std::function<void()> authority;
  if (guards.root_commit) authority = [&] { guards.root_commit(store); };
  // Installed before the local image is validated, so that work already runs under this deadline
  // and authority. The lambda holds references to `guards` and `store`, which outlive the context.
  RunContext context(Clock::now() + std::chrono::milliseconds(timeout_ms), authority);
  if (guards.root_commit) guards.root_commit(store);
  if (name.empty() || name.size() > 200) throw Error("INVALID_ARGUMENT", "Run name must contain 1 to 200 UTF-8 bytes");
  // The raw arguments, kept for the fast replay. An empty arch and "x86_64" differ here though
  // they mean the same; such a repeat misses the fast path and still gets its saved result further
  // down, where the fingerprint uses the effective arch.
  const Json::Value invocation = object({{"reference", reference},
                                         {"name", name},
                                         {"arch", arch},
                                         {"init_user", init_user},
                                         {"public_key_file", public_key_file},
                                         {"network_mapping", network_mapping}});
  const fs::path runs = store.root / "cloud" / "runs";
  const fs::path record_path = runs / (request_id + ".json");
  const fs::path lock_path = runs / (request_id + ".lock");

  // Fast replay of a completed run.
  if (!plan_only && regular_file(record_path)) {
    FileLock lock(lock_path, true);
    const Json::Value record = read_json(record_path);
    if (member(record, "invocation") == invocation && text_of(member(record, "state")) == "completed") {
      return record["result"];
    }
  }

  RunInputs in;
  in.reference = reference;
  in.name = name;
  in.arch = arch.empty() ? "x86_64" : arch;
  in.request_id = request_id;
  in.hash = digest(request_id).substr(0, 32);
  in.parsed = run::parse_reference(reference);
  if (in.parsed.name_space == "local") {
    if (!valid_utf8(reference)) throw Error("INVALID_ARGUMENT", "Path is not valid UTF-8");
    Json::Value package = local_image_validate(fs::u8path(reference));
    package["namespace"] = "local";
    package["service_id"] = cloud_local_service_id;
    package["account_subject"] = "local";
    package["repository_id"] = "local-image";
    package["version_id"] = package["manifest_sha256"];
    package["cache_id"] = "";
    // The fields added above give a local image the identity a cloud package has, with fixed names
    // for service, account and repository and the manifest digest as its version.
    in.local_package = package;
  }
  in.initialization = cloud_initialization_request(init_user, public_key_file);
  // An empty fingerprint is the sign that no first-start settings were asked for; the conflict
  // checks and the request fingerprint both build on this.
  const bool requested = !in.initialization.fingerprint.empty();
  if (requested && in.parsed.name_space != "official") {
    throw Error("INVALID_ARGUMENT", "First-start parameters are supported only for official templates");
  }
  if (in.arch != "x86_64") throw Error("INCOMPATIBLE_HOST", "Run architecture must match this host");
  in.mapping = network_mapping;
  in.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Returns before directories, locks and the record are made, so planning does not use up the
  // request ID.
  if (plan_only) return plan(store, in);

  create_private_directories(runs);
  // The lock of this request is taken first and the lock of the whole root second; both are held
  // until the function returns. Other code taking both must keep this order, or two runs could
  // block each other.
  FileLock run_lock(lock_path, true);
  FileLock operations(store.root / "operations.lock", true);

  // The base identifies what is run, apart from first-start settings. Each further part is hashed
  // onto the previous digest only when present, so a plain cloud run keeps the simple form.
  std::string base = digest(reference + "\n" + name + "\n" + in.arch);
  if (!in.local_package.isNull()) {
    // Binds the request to the image's content and not just its path: if the directory holds
    // another manifest on a repeat, the fingerprint changes and the request is refused.
    base = digest(base + "\nlocal-manifest\n" + text_of(in.local_package["manifest_sha256"]) + "\nprovenance\n" +
                  cloud_canonical_json(in.local_package["provenance"]));
  }
  const std::string mapping_fingerprint = cloud_network_mapping_fingerprint(network_mapping);
  if (!mapping_fingerprint.empty()) base = digest(base + "\nnetwork-map\n" + mapping_fingerprint);
  // First-start settings go in last and `base` stays separate, so a mismatch can later be traced
  // to these settings or to the other arguments.
  const std::string fingerprint = requested ? digest(base + "\n" + in.initialization.fingerprint) : base;
  std::string vm_id = "vm-" + uuid();
  bool legacy = false;

  if (entry_exists(record_path)) {
    const Json::Value record = read_json(record_path);
    // A record without a schema version counts as 0, which is not accepted, and ends as a request
    // conflict.
    const Json::Value schema = record.isObject() && record.isMember("schema_version") ? record["schema_version"] : Json::Value(0);
    if (!record.isObject() || !(store::is_int(schema, 1) || store::is_int(schema, 2)) ||
        text_of(member(record, "request_id")) != request_id) {
      throw Error("REQUEST_CONFLICT", "Request ID already has different run arguments");
    }
    const std::string recorded = text_of(member(record, "fingerprint"));
    // Equal bases with different fingerprints mean that only the first-start settings changed. For
    // example, a request recorded without settings and repeated with an SSH key gives
    // INITIALIZATION_CONFLICT, while a changed name gives REQUEST_CONFLICT. Records without a base
    // field use their fingerprint as the base.
    if (recorded != fingerprint) {
      const std::string recorded_base =
          record.isMember("base_fingerprint") ? text_of(record["base_fingerprint"]) : recorded;
      if (recorded_base == base) {
        throw Error("INITIALIZATION_CONFLICT", "Repeat this request with its original first-start account and SSH key");
      }
      throw Error("REQUEST_CONFLICT", "Request ID already has different run arguments");
    }
    const std::string state = text_of(member(record, "state"));
    if (state == "completed") return record["result"];
    // A failure after the machine was made is final for this request ID, so the saved error is
    // thrown again and nothing is retried.
    if (store::is_int(schema, 2) && state == "failed") {
      const Json::Value& error = member(record, "error");
      throw Error(text_of(member(error, "code")), text_of(member(error, "message")),
                  member(error, "details").isObject() ? error["details"] : Json::Value(Json::objectValue));
    }
    const std::string planned = text_of(member(record, "planned_vm_id"));
    // Only unfinished states may continue, and the planned ID must be well formed because
    // directory paths are built from it.
    if ((state != "creating" && state != "starting" && state != "unknown") || !full_match(planned, "vm-[0-9a-f]{32}")) {
      throw Error("CACHE_CORRUPT", "Saved Cloud run state is invalid");
    }
    // The fresh ID drawn above is dropped for the recorded one. Without this a repeat would not
    // recognize the machine its earlier attempt made.
    vm_id = planned;
    legacy = store::is_int(schema, 1);
  } else {
    // Only a new request tests the name here. A repeat may rightly meet its own machine, which
    // existing_instance sorts out.
    const Json::Value existing = named_machine(store, name);
    if (!existing.isNull()) {
      const std::string id = text_of(existing["vm_id"]);
      throw Error("INSTANCE_ALREADY_EXISTS", "Use start with the existing VM reference",
                  object({{"vm_id", id}, {"ref", local_vm_ref(id)}, {"next_command", "start"}}));
    }
    // Written before anything is built, so that after an interruption the same request ID leads
    // back to the same planned machine.
    save_json(record_path, object({{"schema_version", 2},
                                   {"request_id", request_id},
                                   {"fingerprint", fingerprint},
                                   {"base_fingerprint", base},
                                   {"invocation", invocation},
                                   {"state", "creating"},
                                   {"planned_vm_id", vm_id},
                                   {"created_at", timestamp()}}));
    exit_point("run-recorded");
  }
  // Staging directories whose run is gone hold nothing anyone continues.
  store::remove_orphan_run_stages(store);

  try {
    // Comes first because an earlier attempt may have made the machine and then stopped before
    // completion. In that case it is only started, with no new pull or reconstruction.
    Json::Value result = run::existing_instance(store, reference, name, in.arch, request_id,
                                                run::remaining(in.deadline, kStepCap), in.initialization,
                                                network_mapping, vm_id, legacy, guards.vm_commit);
    if (result.isNull()) {
      official_origin(store, in, false);
      Json::Value source;
      if (!in.local_package.isNull()) {
        source = local_source(in);
      } else {
        source = cloud_package(store, in, read_json(record_path));
        if (!legacy) {
          Json::Value record = read_json(record_path);
          // The pin is saved before reconstruction, so a repeat after a failure there uses exactly
          // this cache, even if the reference would by then resolve to another version.
          record["cache_id"] = source["cache"]["cache_id"];
          record["manifest_sha256"] = source["cache"]["manifest_sha256"];
          record["resolved_reference"] = source["resolved_reference"];
          save_json(record_path, record);
        }
      }
      auto [config, made] = run::reconstruct(store, source, reference, name, vm_id, in.initialization,
                                             network_mapping, false, !legacy, guards.vm_commit);
      if (!legacy) {
        // "starting" is saved once the machine is made and before it is started, together with its
        // source, so the record shows which side of the build an interruption fell on.
        Json::Value record = read_json(record_path);
        record["state"] = "starting";
        record["vm_id"] = vm_id;
        record["source"] = made;
        save_json(record_path, record);
        exit_point("run-starting");
      }
      const Json::Value start =
          run::start_vm(store, vm_id, request_id, run::remaining(in.deadline, kStepCap), guards.vm_commit);
      result = run::run_result(config, made, start, false);
    }
    // The record is read afresh to keep what the steps above saved. An error left by an earlier
    // attempt is removed, so a completed record holds only its result. Legacy records are
    // completed here too.
    Json::Value record = read_json(record_path);
    record["state"] = "completed";
    record["completed_at"] = timestamp();
    record["result"] = result;
    record.removeMember("error");
    save_json(record_path, record);
    return result;
  } catch (const Error& error) {
    // A legacy record is left as it was. Exceptions of other types pass by this handler, so the
    // record keeps its last saved state, from which a repeat can continue.
    if (!legacy) record_failure(store, record_path, vm_id, error);
    throw;
  }
}

Json::Value cloud_run_command(Store& store, const std::string& reference, const std::string& name,
                              const std::string& arch, const std::string& request_id, int timeout_ms,
                              const std::string& init_user, const std::string& public_key_file,
                              const Json::Value& network_mapping, bool plan_only) {
  // Empty guards mean no authority of its own; RunContext then keeps one that the calling thread
  // already has in force.
  return cloud_run_impl(store, reference, name, arch, request_id, timeout_ms, init_user, public_key_file,
                        network_mapping, plan_only, {});
}

Json::Value cloud_run_guarded_command(Store& store, const std::string& reference, const std::string& name,
                                      const std::string& arch, const std::string& request_id, int timeout_ms,
                                      const CloudRunGuards& guards, const std::string& init_user,
                                      const std::string& public_key_file, const Json::Value& network_mapping,
                                      bool plan_only) {
  // Both guards are demanded up front because each covers a different part: root_commit becomes
  // the authority of the image work, and vm_commit goes to reconstruction and the machine's start.
  // With one of them empty, that part would run unguarded.
  if (!guards.root_commit || !guards.vm_commit) {
    throw Error("INVALID_ARGUMENT", "Guarded image execution requires both root and VM commit authorization");
  }
  return cloud_run_impl(store, reference, name, arch, request_id, timeout_ms, init_user, public_key_file,
                        network_mapping, plan_only, guards);
}

}  // namespace orvik
