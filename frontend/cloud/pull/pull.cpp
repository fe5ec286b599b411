// The pull command: the journal of one request id, resolution, transfer
// and publication, replays and the offline answers of completed pulls.
#include <sys/stat.h>

#include <optional>
#include <set>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/cloud/session/session.h"
#include "frontend/cloud/session/settings.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/package_manifest.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace pull {

// Checks a saved result before it is handed out again, both for a repeated request and for an
// offline answer. The member sets are checked first, so the later lookups can rely on the members
// being there. Faults found here are reported as CACHE_CORRUPT, since the data comes from a local
// file.
void validate_completed_result(const Json::Value& result, const std::string& reference, const CloudReference& parsed) {
  exact_local(result, {"cache", "reference", "resolved_reference"}, "Completed pull result");
  const Json::Value& cache = result["cache"];
  exact_local(cache,
              {"schema_version", "cache_id", "state", "namespace", "service_id", "account_subject", "repository_id",
               "version_id", "manifest_sha256", "selector", "guest_arch", "created_at", "objects", "object_count",
               "stored_bytes", "replayed"},
              "Completed pull cache");
  // A value of another type is parsed as an empty string, because asString throws a JsonCpp
  // exception on arrays and objects.
  const CloudReference resolved =
      parse_reference(result["resolved_reference"].isString() ? result["resolved_reference"].asString() : "");
  auto text = [&](const char* member) { return cache[member].isString() ? cache[member].asString() : std::string(); };
  const char* invalid = "Completed Cloud pull result is invalid";
  // The selectors are not compared: a pull of "latest" may have resolved to another label.
  // Namespace and repository must still be the ones asked for.
  if (!result["reference"].isString() || result["reference"].asString() != reference ||
      resolved.name_space != parsed.name_space || resolved.repository != parsed.repository) {
    throw Error("CACHE_CORRUPT", invalid);
  }
  // An error from the settings is not reported as such. The name then stays empty, and a record
  // that names a service fails the comparison below.
  std::string service;
  try {
    service = cloud_settings().service_id;
  } catch (const Error&) {
  }
  const Json::Value& objects = cache["objects"];
  // The order within this chain matters: each type test stands before the conversion it protects,
  // since asUInt64 throws a JsonCpp exception on text. Private caches carry a repository ID, while
  // official ones carry a publication ID in the same member.
  const bool identity =
      text("selector") == resolved.selector && cloud_match(text("cache_id"), cache_pattern()) &&
      cloud_match(text("repository_id"), parsed.name_space == "private" ? repository_pattern() : publication_pattern()) &&
      cloud_match(text("version_id"), version_pattern()) && cloud_match(text("manifest_sha256"), digest_pattern()) &&
      cache["account_subject"].isString() && safe_subject(text("account_subject")) &&
      text("namespace") == parsed.name_space && text("service_id") == service && text("state") == "complete" &&
      is_unsigned(cache["schema_version"]) && cache["schema_version"].asUInt64() == 1 && objects.isArray() &&
      !objects.empty() && is_unsigned(cache["object_count"]) && cache["object_count"].asUInt64() == objects.size() &&
      is_unsigned(cache["stored_bytes"]) && cache["replayed"].isBool();
  if (!identity) throw Error("CACHE_CORRUPT", invalid);
  const std::string arch = text("guest_arch");
  if (!cloud_match(text("selector"), selector_pattern()) || (arch != "i386" && arch != "x86_64" && arch != "aarch64")) {
    throw Error("CACHE_CORRUPT", "Completed Cloud pull cache identity is invalid");
  }
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (const Json::Value& object : objects) {
    exact_local(object, {"digest", "size"}, "Completed pull object");
    const std::string digest = object["digest"].isString() ? object["digest"].asString() : std::string();
    // A repeated digest fails because insert reports that it was already there. The last term
    // catches a sum that wraps: with unsigned numbers, a total that grows past the maximum comes
    // out smaller than before.
    const bool ok = cloud_match(digest, digest_pattern()) && seen.insert(digest).second && is_unsigned(object["size"]) &&
                    object["size"].asUInt64() >= 1 && object["size"].asUInt64() <= kObjectLimit &&
                    total + object["size"].asUInt64() >= total;
    if (!ok) throw Error("CACHE_CORRUPT", "Completed Cloud pull object set is invalid");
    total += object["size"].asUInt64();
  }
  // The stored total must equal the sum of the listed sizes, so two objects of 3 bytes need a
  // total of 6.
  if (total != cache["stored_bytes"].asUInt64()) {
    throw Error("CACHE_CORRUPT", "Completed Cloud pull byte total is invalid");
  }
}

namespace {

// The exact members of a record whose transfer is unfinished. The check allows no others, so a new
// member in the saved record has to be added here and in the completed list too.
const std::initializer_list<std::string_view> kResolved = {"schema_version", "request_id", "fingerprint",
                                                           "account_subject", "state", "created_at", "resolution"};
// The resolved members plus the two that are added when the pull completes.
const std::initializer_list<std::string_view> kCompleted = {
    "schema_version", "request_id", "fingerprint", "account_subject", "state",
    "created_at",     "resolution", "completed_at", "result"};

// A missing or non-text ID gives an empty string instead of an error, so each caller reports it in
// its own terms.
std::string account_subject_of(int timeout_ms) {
  const Json::Value credentials = cloud_account_credentials(timeout_ms, false);
  const Json::Value& id = credentials["account"]["globalUserId"];
  return id.isString() ? id.asString() : std::string();
}

}  // namespace
}  // namespace pull

using namespace pull;

// Carries one request ID from no record to "resolved" to "completed". The record is saved after
// resolution and again after the transfer, so a repeated request continues from the last saved
// step. The same ID with other arguments is refused.
Json::Value pull_impl(const Store& store, const std::string& reference, const std::string& arch,
                      const std::string& request_id, int timeout_ms, bool node_transfer,
                      const std::string& expected_subject, const std::function<void()>& commit_guard) {
  // The longest timeout is 86400000 ms, which is 24 hours.
  if (timeout_ms < 1 || timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT", "Cloud transfer timeout is outside its supported range");
  }
  const CloudReference parsed = parse_reference(reference);
  image_budget_check();
  // Set only for guarded node pulls. The login is compared before the lock and the record are
  // touched, so a wrong account leaves no trace in the journal.
  if (!expected_subject.empty()) {
    if (account_subject_of(std::min(timeout_ms, 300000)) != expected_subject) {
      throw Error("NODE_AUTHORITY_CHANGED", "Execution node must use its own normal login for the same Cloud account");
    }
    image_budget_check();
  }
  // An omitted architecture becomes x86_64 before the fingerprint is made, so leaving it out and
  // naming it count as the same request.
  const std::string effective = arch.empty() ? "x86_64" : arch;
  if (node_transfer) {
    if (effective != "x86_64" && effective != "aarch64") {
      throw Error("INVALID_ARGUMENT", "Use the selected node's registered architecture");
    }
  } else if (effective != "x86_64") {
    throw Error("INCOMPATIBLE_HOST", "Pull architecture must match this host",
                object({{"host_arch", "x86_64"}, {"requested_arch", effective}}));
  }
  // The account lookup, resolution and transfer below share this one deadline, so a slow step
  // leaves less time for the next.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const fs::path pulls = cloud_root(store) / "pulls";
  create_private_directories(pulls);
  // The lock is taken before the record is looked for and held until the function returns, so a
  // second run of the same ID finds the finished state of the first. Other IDs use other lock
  // files.
  FileLock lock(pulls / (request_id + ".lock"), true);
  // Covers what decides the outcome: reference, architecture and whether the pull is for a node.
  // The timeout is left out, so a paused request may be repeated with a longer one.
  const std::string fingerprint =
      orvik::digest(reference + "\n" + effective + (node_transfer ? "\nnode-transfer-v1" : ""));
  const fs::path record_path = pulls / (request_id + ".json");
  // Stays null when no file exists, which is how the code below tells a new request from a resumed
  // one.
  Json::Value record;
  if (entry_exists(record_path)) {
    record = read_json(record_path);
    // A record that is no object gives a null schema here, and the condition below rejects it
    // before looking up any member.
    const Json::Value& schema = record.isObject() ? record["schema_version"] : Json::Value();
    if (!record.isObject() || !is_unsigned(schema) || schema.asUInt64() != 2 || record["request_id"] != request_id ||
        record["fingerprint"] != fingerprint) {
      throw Error("REQUEST_CONFLICT", "Request ID already has different pull arguments");
    }
    // Checked before the completed branch, so a finished result is not handed to another account
    // either.
    if (!expected_subject.empty() && record["account_subject"] != expected_subject) {
      throw Error("NODE_AUTHORITY_CHANGED", "Original node pull belongs to another account");
    }
    // A finished request is answered from its record, before the stored login is read and without
    // another transfer.
    if (record["state"] == "completed") {
      exact_local(record, kCompleted, "Completed pull record");
      // An official result needs its trust refreshed on each replay, so this branch depends on the
      // deadline even though the content is already local. The resolution is validated first
      // because the publication is taken out of it.
      if (parsed.name_space == "official") {
        validate_resolution(record["resolution"], parsed);
        refresh_official_trust(store, record["resolution"]["resolution"]["publication"], request_id, deadline);
      }
      validate_completed_result(record["result"], reference, parsed);
      return record["result"];
    }
    // Anything not completed must have the exact shape of a resolved record, or resuming would
    // work from unknown data.
    exact_local(record, kResolved, "Resolved pull record");
    if (record["state"] != "resolved" || !record["resolution"].isObject()) {
      throw Error("CACHE_CORRUPT", "Saved Cloud pull state is invalid");
    }
  }
  const std::string subject = account_subject_of(remaining(deadline));
  if (subject.empty()) throw Error("CREDENTIAL_CORRUPT", "Stored Cloud account identity is missing");
  // The resolution is saved before anything is transferred. A repeat after an interruption then
  // fetches the same version, even if the label has moved in the meantime.
  if (record.isNull()) {
    const Json::Value answer = resolve_source(parsed, effective, node_transfer, request_id, deadline);
    record = object({{"schema_version", 2},
                     {"request_id", request_id},
                     {"fingerprint", fingerprint},
                     {"account_subject", subject},
                     {"state", "resolved"},
                     {"created_at", timestamp()},
                     {"resolution", answer}});
    image_budget_check();
    save_json(record_path, record);
  } else if (record["account_subject"] != subject) {
    throw Error("REQUEST_CONFLICT", "Saved Cloud pull belongs to a different account");
  }
  // Applies to a fresh answer and to one read back from disk alike.
  const Json::Value description = validate_resolution(record["resolution"], parsed);
  // Filled in by the transfer and used for the resolved reference, which names the label found
  // rather than the selector asked for.
  std::string label;
  const Json::Value cache = transfer_closure(store, parsed, request_id, subject, record["resolution"], description,
                                             deadline, commit_guard, label);
  const Json::Value result =
      object({{"reference", reference},
              {"resolved_reference",
               std::string(parsed.name_space == "official" ? "official://" : "cloud://") + parsed.repository + ":" + label},
              {"cache", cache}});
  record["state"] = "completed";
  record["completed_at"] = timestamp();
  record["result"] = result;
  // The guard runs as the last step before completion is saved. If it throws, the file still says
  // "resolved", and a repeat of the request can go on from there.
  if (commit_guard) commit_guard();
  save_json(record_path, record);
  return result;
}

Json::Value cloud_pull_command(const Store& store, const std::string& reference, const std::string& arch,
                               const std::string& request_id, int timeout_ms) {
  // The empty account skips the login comparison, and the empty guard skips the check before
  // completion.
  return pull_impl(store, reference, arch, request_id, timeout_ms, false, "", {});
}

Json::Value cloud_pull_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                const std::string& request_id, int timeout_ms) {
  // The node flag enters the fingerprint, so a request ID used here cannot be reused for an
  // ordinary pull, or the other way round.
  return pull_impl(store, reference, arch, request_id, timeout_ms, true, "", {});
}

Json::Value cloud_pull_guarded_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                        const std::string& request_id, int timeout_ms,
                                        const std::string& account_subject, const CloudPullNodeGuards& guards) {
  // Both guards and the account are required, because the shared code would silently skip an empty
  // one.
  if (account_subject.empty() || !guards.observation_guard || !guards.commit_guard || timeout_ms < 1 ||
      timeout_ms > 86400000) {
    throw Error("INVALID_ARGUMENT",
                "Use the normal node account, finite timeout and directory observation/commit guards");
  }
  const std::function<void()> observation = guards.observation_guard;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A deadline already set on this thread is kept if it is earlier, so a nested call cannot extend
  // the time of its caller.
  if (image_deadline && *image_deadline < deadline) deadline = *image_deadline;
  // The context receives pointers to the two locals above, so they must be declared before it and
  // stay alive as long as it does.
  ThreadImageContext context(&deadline, &observation);
  image_budget_check();
  Json::Value result =
      pull_impl(store, reference, arch, request_id, timeout_ms, true, account_subject, guards.commit_guard);
  // Checked once more after the pull. If this throws, the caller gets no result, but the record is
  // already complete and the same request ID can replay it.
  image_budget_check();
  return result;
}

// One guard serves both as the repeated observation and as the final check before completion.
Json::Value cloud_pull_guarded_for_node(const Store& store, const std::string& reference, const std::string& arch,
                                        const std::string& request_id, int timeout_ms,
                                        const std::string& account_subject, const std::function<void()>& guard) {
  return cloud_pull_guarded_for_node(store, reference, arch, request_id, timeout_ms, account_subject,
                                     CloudPullNodeGuards{guard, guard});
}

// Searches the finished pulls for one that answers this reference without contacting the service.
// Returns null when nothing matches. An empty account or cache ID means that this member is not
// compared.
Json::Value cloud_pull_cached_result(const Store& store, const std::string& reference, const std::string& arch,
                                     const std::string& account_subject, const std::string& cache_id) {
  const CloudReference parsed = parse_reference(reference);
  const std::string effective = arch.empty() ? "x86_64" : arch;
  const fs::path pulls = cloud_root(store) / "pulls";
  std::error_code ec;
  // A root without pulls has no answer; the directory is not created just to look.
  if (!fs::exists(fs::status(pulls, ec)) || ec) return Json::Value();
  Json::Value kept;
  // Keeps the first fault met during the search. It is thrown only if no record matches, so one
  // damaged record does not hide a usable one.
  std::optional<Error> remembered;
  try {
    for (const fs::directory_entry& entry :
         fs::directory_iterator(pulls, fs::directory_options::skip_permission_denied)) {
      std::error_code kind;
      // Passes over the lock files that lie beside the records.
      if (!fs::is_regular_file(entry.status(kind)) || kind || entry.path().extension() != ".json") continue;
      try {
        const Json::Value record = read_json(entry.path());
        // Records for other references or unfinished pulls are skipped before the strict checks,
        // so a fault in their remaining members does not affect this search.
        if (!record.isObject() || !is_unsigned(record["schema_version"]) || record["schema_version"].asUInt64() != 2 ||
            record["state"] != "completed" || !record["result"].isObject() || record["result"]["reference"] != reference ||
            (!cache_id.empty() &&
             !(record["result"]["cache"].isObject() && record["result"]["cache"]["cache_id"] == cache_id))) {
          continue;
        }
        exact_local(record, kCompleted, "Completed pull record");
        if (parsed.name_space == "official") {
          validate_resolution(record["resolution"], parsed);
          // Uses the trust data held locally, where the replay of a request refreshes it.
          require_signed_official_trust(store, record["resolution"]["resolution"]["publication"], Json::Value());
        }
        const Json::Value& result = record["result"];
        validate_completed_result(result, reference, parsed);
        // The record tells what was pulled once; the cache may have been removed or damaged since.
        // Loading it makes the answer depend on what is there now.
        Json::Value cache = cloud_cache_load(store, result["cache"]["cache_id"].asString());
        const std::string cache_arch = cache["guest_arch"].asString();
        // The loaded cache must agree with the record on account, version and manifest. An i386
        // cache also serves a request for x86_64, but not one for aarch64.
        if ((!cache_id.empty() && cache["cache_id"] != cache_id) ||
            cache["account_subject"] != record["account_subject"] ||
            cache["account_subject"] != result["cache"]["account_subject"] ||
            cache["version_id"] != result["cache"]["version_id"] ||
            cache["manifest_sha256"] != result["cache"]["manifest_sha256"] ||
            !(cache_arch == effective || (cache_arch == "i386" && effective == "x86_64")) ||
            (!account_subject.empty() && cache["account_subject"] != account_subject)) {
          continue;
        }
        cache["replayed"] = true;
        Json::Value candidate = result;
        candidate["cache"] = cache;
        // Several requests may have pulled the same cache, and they count as one match. Two
        // different cache IDs are ambiguous, and picking one would depend on the directory order.
        if (!kept.isNull() && kept["cache"]["cache_id"] != cache["cache_id"]) {
          throw Error("REFERENCE_UNRESOLVED", "More than one account or version matches this offline reference");
        }
        kept = candidate;
      } catch (const Error& e) {
        // Ambiguity has to leave the loop at once; remembered like the other faults, it would be
        // hidden by the match already kept.
        if (e.code == "REFERENCE_UNRESOLVED") throw;
        if (!remembered) remembered = Error(e.code, e.what());
      }
    }
  } catch (const fs::filesystem_error&) {
    throw Error("IO_ERROR", "Cannot enumerate completed Cloud pulls");
  }
  // A match wins over a remembered fault, and a fault wins over the null that means nothing was
  // found.
  if (!kept.isNull()) return kept;
  if (remembered) throw *remembered;
  return Json::Value();
}

// Resolves the reference again and compares the answer with a manifest that is already held. It
// writes no pull record and transfers no objects; returning without an error is the positive
// result.
void cloud_verify_local_official_source(const Store& store, const std::string& reference,
                                        const std::string& manifest_sha256, const std::string& arch,
                                        const std::string& request_id, int timeout_ms) {
  if (timeout_ms < 1 || timeout_ms > 86400000 || arch != "x86_64" || !cloud_match(manifest_sha256, digest_pattern())) {
    throw Error("INVALID_ARGUMENT", "Use the original official manifest and execution architecture");
  }
  const CloudReference parsed = parse_reference(reference);
  if (parsed.name_space != "official") {
    throw Error("INVALID_ARGUMENT", "Official provenance requires an official reference");
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Clock::time_point scope = deadline;
  // An outer deadline counts only when an authority is set with it, and only if it is earlier than
  // this call's own.
  if (image_deadline && image_authority && *image_deadline < scope) scope = *image_deadline;
  ThreadImageContext context(&scope, image_authority);
  image_budget_check();
  const Json::Value answer = resolve_source(parsed, arch, false, request_id, deadline);
  const Json::Value publication = validate_resolution(answer, parsed);
  const CloudManifest manifest =
      cloud_validate_manifest(answer["resolution"]["manifest"], publication["manifest_sha256"].asString());
  // The manifest now behind the reference must be the very one held locally, so a label that has
  // moved to another version fails here. As with pulls, i386 content is accepted for x86_64.
  if (manifest.sha256 != manifest_sha256 || (manifest.guest_arch != arch && manifest.guest_arch != "i386")) {
    throw Error("OFFICIAL_SIGNATURE_INVALID", "Official provenance differs from this verified local package");
  }
  image_budget_check();
  // The trust is refreshed only after the manifest has matched, so a mismatch ends the call before
  // this step.
  refresh_official_trust(store, answer["resolution"]["publication"], request_id, deadline);
  image_budget_check();
}

}  // namespace orvik
