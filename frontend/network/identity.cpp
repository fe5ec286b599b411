// The user's network identity on this host: a random host id made once and
// an owner id derived from the user's account, kept in network-host beside
// the default data root whatever data root a command works on.
#include <regex>

#include "frontend/network/checks.h"
#include "frontend/network/host.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace fs = std::filesystem;

namespace orvik {

namespace {

bool valid_identity(const Json::Value& record, const std::string& owner_id) {
  static const std::regex host_id("host-[0-9a-f]{32}");
  if (!record.isObject() || !net::equals_int(member(record, "schema_version"), 1)) return false;
  const Json::Value& host = member(record, "host_id");
  return host.isString() && std::regex_match(host.asString(), host_id) &&
         member(record, "owner_id") == Json::Value(owner_id);
}

}  // namespace

Json::Value network_host_identity() {
  const fs::path dir = default_root().parent_path() / "network-host";
  const fs::path record_path = dir / "identity.json";
  const fs::path lock_path = dir / "identity.lock";
  for (const fs::path& path : {dir, record_path, lock_path}) {
    const EntryFacts facts = entry_facts(path);
    if (facts.error != 0) net::probe_error("Cannot inspect host identity path", static_cast<std::uint64_t>(facts.error));
    if (facts.link) throw Error("ACCESS_DENIED", "Host network identity must not use symbolic links");
  }
  try {
    create_private_directories(dir);
  } catch (const fs::filesystem_error& error) {
    throw file_system_failure(error);
  }
  FileLock lock(lock_path, true);

  // The stable identity of the account: the user id (what a SID is to a
  // Windows account).
  const std::string owner_id = "owner-" + digest(current_user_text()).substr(0, 32);
  const EntryFacts existing = entry_facts(record_path);
  if (existing.error != 0) {
    throw file_system_failure(fs::filesystem_error("cannot inspect", record_path,
                                                   std::error_code(existing.error, std::generic_category())));
  }
  if (existing.exists) {
    const Json::Value record = read_json(record_path);
    if (!valid_identity(record, owner_id)) {
      throw Error("NETWORK_HOST_IDENTITY_INVALID",
                  "Host network identity is invalid or belongs to another user; no bindings were changed");
    }
    return record;
  }
  const Json::Value record = object({{"schema_version", 1}, {"host_id", "host-" + uuid()}, {"owner_id", owner_id}});
  atomic_write(record_path, encode(record), false, true, false);
  return record;
}

}  // namespace orvik
