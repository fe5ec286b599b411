// References, version resolution and the official trust checkpoint.
#include <sys/stat.h>

#include <ctime>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/pull/pull_internal.h"
#include "frontend/cloud/session/session.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/image/official.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik {
namespace pull {

// Splits the text into namespace, repository and selector and throws INVALID_ARGUMENT on any
// mismatch, so a returned reference has passed the patterns. The scheme is matched exactly at the
// start, in lower case.
CloudReference parse_reference(const std::string& text) {
  CloudReference reference;
  std::string rest;
  if (text.size() >= 8 && text.rfind("cloud://", 0) == 0) {
    reference.name_space = "private";
    rest = text.substr(8);
  } else if (text.size() >= 11 && text.rfind("official://", 0) == 0) {
    reference.name_space = "official";
    rest = text.substr(11);
  } else {
    throw Error("INVALID_ARGUMENT", "Reference must be cloud://repository:version or official://system:version");
  }
  // The limit covers the whole text, scheme included.
  if (text.size() > 160) throw Error("INVALID_ARGUMENT", "Cloud reference is too long");
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos) throw Error("INVALID_ARGUMENT", "Cloud reference must include a version selector");
  reference.repository = rest.substr(0, colon);
  reference.selector = rest.substr(colon + 1);
  // A selector that starts with ver_ is taken as a version ID and must match the version pattern
  // too, so a mistyped ID is refused here and not sent on as a label.
  const bool version_like = reference.selector.size() > 3 && reference.selector.rfind("ver_", 0) == 0;
  if (!cloud_match(reference.repository, slug_pattern()) || !cloud_match(reference.selector, selector_pattern()) ||
      (version_like && !cloud_match(reference.selector, version_pattern()))) {
    throw Error("INVALID_ARGUMENT", "Cloud repository or version selector is invalid");
  }
  return reference;
}

// Builds the request from the reference and the host's abilities, posts it, and returns the raw
// answer only after validate_resolution has accepted it. The record which that check returns is
// dropped here, so a caller that needs it must call validate_resolution itself.
Json::Value resolve_source(const CloudReference& reference, const std::string& host_arch, bool accelerated,
                           const std::string& request_id, Clock::time_point deadline) {
  bool acceleration = accelerated;
  if (!accelerated) {
    const Json::Value& whpx = host_inspect()["acceleration"]["host_available"]["whpx"];
    acceleration = whpx.isBool() && whpx.asBool();
  }
  Json::Value capabilities(Json::arrayValue);
  for (const char* c : {"firmware-state-v1", "network-intent-v2", "nocloud-v1", "package-index-v1"}) {
    capabilities.append(c);
  }
  Json::Value features(Json::arrayValue);
  // The features follow from the architecture name alone, without probing the processor; a name
  // other than aarch64 gets the x86 list.
  if (host_arch == "aarch64") {
    features.append("armv8");
  } else {
    for (const char* f : {"long-mode", "nx", "pae", "sse2"}) features.append(f);
  }
  const Json::Value body = object({{"namespace", reference.name_space},
                                   {"repository", reference.repository},
                                   {"selector", reference.selector},
                                   {"host_arch", host_arch},
                                   {"hardware_acceleration", acceleration},
                                   {"capabilities", capabilities},
                                   {"cpu_features", features}});
  // Worked out just before the request, so time already spent in this function is taken off the
  // time allowed for the network call.
  const std::int32_t timeout = remaining(deadline);
  Json::Value answer = cloud_api_request("POST", "/resolve", body, request_id, timeout);
  validate_resolution(answer, reference);
  return answer;
}

// Checks the answer against the reference that was asked for and returns the part that identifies
// the version: the verified publication record for an official reference, or the version object
// for a private one. A mismatch found here throws CLOUD_PROTOCOL_ERROR, because it means a bad
// answer and not bad user input.
Json::Value validate_resolution(const Json::Value& answer, const CloudReference& reference) {
  exact(answer, {"preflight", "resolution"}, "Version resolution");
  const Json::Value& preflight = answer["preflight"];
  exact(preflight, {"compatible", "reasons"}, "Version preflight");
  // Both members must agree: compatible has to be true and the reasons list empty, so a positive
  // answer that still gives a reason is refused.
  if (!preflight["compatible"].isBool() || !preflight["compatible"].asBool() || !preflight["reasons"].isArray() ||
      !preflight["reasons"].empty()) {
    throw Error("CLOUD_PROTOCOL_ERROR", "Resolved version preflight is invalid");
  }
  const Json::Value& resolution = answer["resolution"];
  // Returns an empty string for a missing or non-string member, which lets the comparisons below
  // run without a type test for each field.
  auto text = [](const Json::Value& v, const char* member) {
    return v.isObject() && v[member].isString() ? v[member].asString() : std::string();
  };
  if (reference.name_space == "official") {
    exact(resolution, {"manifest", "namespace", "publication", "selector"}, "Resolved official version");
    if (!resolution["namespace"].isString() || text(resolution, "namespace") != "official" ||
        !resolution["selector"].isString() || text(resolution, "selector") != reference.selector ||
        !resolution["manifest"].isObject()) {
      throw Error("CLOUD_PROTOCOL_ERROR", "Resolved official version is invalid");
    }
    Json::Value record = cloud_verify_official_publication(resolution["publication"], resolution["manifest"],
                                                           cloud_product_official_trust_keys());
    // The slug is taken from the verified record, not from the unsigned wrapper, so a valid
    // publication of another system cannot stand in for the one requested.
    if (text(record, "system_slug") != reference.repository) {
      throw Error("CLOUD_PROTOCOL_ERROR", "Official publication system does not match reference");
    }
    return record;
  }
  exact(resolution, {"manifest", "namespace", "repository", "selector", "version"}, "Resolved private version");
  const Json::Value& repository = resolution["repository"];
  const Json::Value& version = resolution["version"];
  exact(repository, {"created_at", "display_name", "id", "revision", "slug"}, "Repository");
  exact(version,
        {"created_at", "id", "label", "manifest_sha256", "object_count", "repository_id", "revision", "sequence",
         "state", "stored_bytes", "task_id"},
        "Version");
  // Accepts both integer kinds, since JsonCpp stores a parsed number as signed or unsigned
  // depending on its size. Zero, negative numbers and reals such as 1.0 are refused.
  auto positive = [](const Json::Value& v) {
    return (v.type() == Json::intValue && v.asInt64() > 0) || (v.type() == Json::uintValue && v.asUInt64() > 0);
  };
  // Besides the format of each field, this ties the parts together: selector and slug must equal
  // the reference, and the version's repository_id must equal the id of the repository beside it.
  // Only a version in state active passes.
  const bool valid = text(resolution, "namespace") == "private" && text(resolution, "selector") == reference.selector &&
                     text(repository, "slug") == reference.repository &&
                     cloud_match(text(repository, "id"), repository_pattern()) && positive(repository["revision"]) &&
                     cloud_match(text(version, "id"), version_pattern()) &&
                     text(version, "repository_id") == text(repository, "id") &&
                     cloud_match(text(version, "label"), selector_pattern()) &&
                     cloud_match(text(version, "manifest_sha256"), digest_pattern()) &&
                     cloud_match(text(version, "task_id"), task_pattern()) && text(version, "state") == "active" &&
                     positive(version["object_count"]) && positive(version["stored_bytes"]) &&
                     positive(version["revision"]) && positive(version["sequence"]) && resolution["manifest"].isObject();
  if (!valid) throw Error("CLOUD_PROTOCOL_ERROR", "Resolved private version is invalid");
  return version;
}

// Fetches a snapshot and hands it to require_signed_official_trust, which takes the lock itself;
// the lock is therefore not held during the network request.
void refresh_official_trust(const Store& store, const Json::Value& publication, const std::string& request_id,
                            Clock::time_point deadline) {
  const std::int32_t timeout = remaining(deadline);
  const Json::Value data = cloud_api_request("GET", "/official/trust", Json::Value(), request_id, timeout);
  exact(data, {"snapshot"}, "Official trust response");
  require_signed_official_trust(store, publication, data["snapshot"]);
}

// Keeps a checkpoint file with the last accepted snapshot and the latest time seen, and tests the
// publication against it. A null snapshot means that the stored one is used; a given one must
// verify and, if there is a stored one, be its successor. The read, the checks and the write
// happen under one lock, so two processes cannot overwrite each other's checkpoint.
void require_signed_official_trust(const Store& store, const Json::Value& publication, const Json::Value& snapshot) {
  const fs::path cloud = cloud_root(store);
  create_private_directories(cloud);
  FileLock lock(cloud / "official-trust.lock", true);
  // Read once after the lock is obtained, so waiting for it does not make the time stale and the
  // checks below share one value.
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  const auto& keys = cloud_product_official_trust_keys();
  const fs::path path = cloud / "official-trust.json";
  Json::Value checkpoint;
  Json::Value previous;
  std::error_code ec;
  if (fs::exists(fs::status(path, ec))) {
    if (!regular_child(path, cloud)) throw Error("CACHE_CORRUPT", "Official trust checkpoint has an unsafe file type");
    checkpoint = read_json(path);
    exact_local(checkpoint, {"schema_version", "snapshot", "last_observed_unix"}, "Official trust checkpoint");
    const Json::Value& clock = checkpoint["last_observed_unix"];
    const bool schema = checkpoint["schema_version"].isNumeric() && checkpoint["schema_version"].asDouble() == 1;
    if (!schema || !clock.isInt64() || !clock.isIntegral() || clock.asInt64() < 0) {
      throw Error("CACHE_CORRUPT", "Official trust clock checkpoint is invalid");
    }
    // Allows the clock to be up to 300 seconds behind the stored time. With 1000 stored, 700 still
    // passes and 699 is refused.
    if (clock.asInt64() > now + 300) {
      throw Error("OFFICIAL_TRUST_REFRESH_REQUIRED", "System time moved behind an accepted trust observation");
    }
    // The stored snapshot is verified before it serves as the base for the successor check, so an
    // altered file cannot set that base. The last argument is false here and true for the snapshot
    // finally accepted.
    previous = cloud_verify_official_trust_snapshot(checkpoint["snapshot"], keys, now, false);
  }
  if (!snapshot.isNull()) {
    const Json::Value verified = cloud_verify_official_trust_snapshot(snapshot, keys, now, true);
    // Skipped when there is no checkpoint yet, so the first snapshot only has to verify.
    if (!previous.isNull()) cloud_require_official_snapshot_successor(previous, verified);
    if (checkpoint.isNull()) checkpoint = Json::Value(Json::objectValue);
    checkpoint["schema_version"] = 1;
    checkpoint["snapshot"] = snapshot;
  }
  // Still null only when there is neither a stored checkpoint nor a new snapshot, so there is
  // nothing to judge the publication by.
  if (checkpoint.isNull()) {
    throw Error("OFFICIAL_TRUST_REFRESH_REQUIRED", "Connect to obtain a signed official trust snapshot");
  }
  // Covers both sources: the new snapshot just stored in the checkpoint, or the old one, which so
  // far was only verified with false.
  const Json::Value accepted = cloud_verify_official_trust_snapshot(checkpoint["snapshot"], keys, now, true);
  const std::int64_t last = checkpoint.isMember("last_observed_unix") ? checkpoint["last_observed_unix"].asInt64() : 0;
  // The stored time never goes down. With 1000 stored and a clock at 800 it stays 1000, so
  // repeated small steps back cannot add up past the 300 seconds.
  checkpoint["last_observed_unix"] = Json::Int64(std::max(last, now));
  // Saved before the publication is judged, so a newer snapshot is kept even when it refuses this
  // publication, and a later call cannot fall back to the older one.
  save_json(path, checkpoint);
  cloud_require_official_snapshot_allows(accepted, publication);
}

}  // namespace pull

// Runs the parser only for its exceptions and drops the result, so a reference can be checked
// without a network request.
void cloud_pull_validate_reference(const std::string& reference) { pull::parse_reference(reference); }

}  // namespace orvik
