// The inventory a node answers on an admitted list channel: one root of this
// node, resolved through the registry of data roots, paged behind a cursor
// bound to the content revision of the whole snapshot.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/image/canonical_json.h"
#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/platform/error.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/roots.h"
#include "frontend/store/store.h"

namespace orvik {
namespace fs = std::filesystem;
namespace {

// Nanoseconds in a millisecond. Deadlines are kept in monotonic nanoseconds and divided by this
// where a timeout in milliseconds is needed.
constexpr std::int64_t kMs = 1000000;

bool text(const Json::Value& value, const char* re) { return node_text_matches(value, re); }

// Reads the root's ID from the store inside the directory, not from the registry. page() relies on
// it twice: through authorized_root() before the listing and directly after it.
Json::Value store_root_id(const fs::path& dir) {
  const Store store(dir, false);
  return store.record["root_id"];
}

// Maps a root ID to its directory in two steps: the registry names the path, then the store found
// there must carry the same ID. A registry entry alone is therefore not enough to serve a
// directory.
fs::path authorized_root(const std::string& root_id) {
  const fs::path registry = store::registry_path();
  struct stat st {};
  // lstat does not follow links, so a symlink in place of the registry is refused like a missing
  // file. The size limit applies before the file is parsed.
  if (::lstat(registry.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 2097152) {
    throw Error("NODE_ROOT_UNAVAILABLE", "Registered root inventory is unavailable");
  }
  const Json::Value file = read_json(registry);
  const Json::Value& roots = member(file, "roots");
  if (member(file, "schema_version") != 1 || !roots.isArray() || roots.size() > 1024) {
    throw Error("NODE_ROOT_UNAVAILABLE", "Invalid registered root inventory");
  }
  std::optional<fs::path> found;
  // This pass checks every entry before any is used, so one malformed entry refuses the lookup
  // even when it stands behind the matching one.
  for (const Json::Value& entry : roots) {
    if (!text(member(entry, "root_id"), "root-[0-9a-f]{32}") || !member(entry, "path").isString()) {
      throw Error("NODE_ROOT_UNAVAILABLE", "Invalid registered root entry");
    }
  }
  for (const Json::Value& entry : roots) {
    if (entry["root_id"] != root_id) continue;
    // A relative path is first made absolute against the working directory; links and dot segments
    // are then resolved as far as the path exists.
    const fs::path path = fs::weakly_canonical(fs::absolute(fs::u8path(entry["path"].asString())));
    if (!found) {
      found = path;
      continue;
    }
    // The same ID may be listed twice if both paths lead to the same directory, for example
    // through a link. A comparison that fails with an error counts as a conflict too, so neither
    // path is chosen by guesswork.
    std::error_code ec;
    if (!fs::equivalent(*found, path, ec) || ec) {
      throw Error("ROOT_IDENTITY_CONFLICT", "Authorized root has more than one physical location");
    }
  }
  if (!found) throw Error("NODE_ROOT_UNAVAILABLE", "The authorized root is not registered on this node");
  if (store_root_id(*found) != root_id) {
    throw Error("ROOT_IDENTITY_CHANGED", "Registered root identity has changed; no repair was performed");
  }
  return *found;
}

// The bounded look at vms/ before the inventory reads it.
void prescan(const fs::path& root) {
  const fs::path vms = root / "vms";
  // A root without vms/ has nothing to measure and passes. If vms is a plain file, the iterator
  // below throws a filesystem error, which node_inventory_dispatch() reports as
  // NODE_ROOT_UNAVAILABLE.
  if (!fs::exists(fs::symlink_status(vms))) return;
  std::uint64_t entries = 0, total = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(vms)) {
    // Stray files count here as well, although they are skipped below: entry 5000 is accepted and
    // entry 5001 ends the scan.
    if (++entries > 5000) throw Error("INVENTORY_CAPACITY", "Authorized root exceeds the bounded inventory size");
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) throw Error("VM_IDENTITY_INVALID", "VM inventory contains an aliased directory");
    if (!fs::is_directory(status)) continue;
    for (const char* name : {"config.json", "runtime.json"}) {
      struct stat st {};
      const fs::path file = entry.path() / name;
      if (::lstat(file.c_str(), &st) != 0) continue;
      // Because lstat was used, a link to a regular file is refused here rather than followed.
      if (!S_ISREG(st.st_mode)) throw Error("VM_IDENTITY_INVALID", "VM metadata is not an ordinary file");
      if (st.st_size > 1048576) throw Error("VM_IDENTITY_INVALID", "VM metadata exceeds its file bound");
      total += static_cast<std::uint64_t>(st.st_size);
      // The sum runs over both files of all machines. Sixteen files of 1048576 bytes reach exactly
      // 16777216 and still pass; one byte more is refused.
      if (total > 16777216) {
        throw Error("INVENTORY_CAPACITY", "Authorized inventory metadata exceeds its aggregate bound");
      }
    }
  }
}

// Builds the answer's data or throws; node_inventory_dispatch() turns a throw into an envelope.
// The order matters: request shape, admission, scope and currency are settled before the disk is
// touched, and currency and root identity are checked again once the listing has been read.
Json::Value page(const NodeChannelAdmission& admission, const Json::Value& request, const CloudCall& gateway) {
  if (!request.isObject()) throw Error("INVALID_ARGUMENT", "Inventory request must be an object");
  // getMemberNames() returns names in sorted order, so this list must stay alphabetical. Comparing
  // the whole vector refuses an extra member as well as an absent one.
  static const std::vector<std::string> names = {"cursor", "limit", "operation", "request_id", "root_id",
                                                 "running_only", "schema_version"};
  if (request.getMemberNames() != names) {
    throw Error("INVALID_ARGUMENT", "Inventory request fields do not match the remote contract");
  }
  // A whole number written as a real is accepted: 2.0 equals its truncated value, while 2.5
  // truncates to 2 and is refused.
  const Json::Value& limit = request["limit"];
  if (request["schema_version"] != 1 || request["operation"] != "list" ||
      !text(request["request_id"], "[A-Za-z0-9_-]{1,100}") || !request["cursor"].isString() || !limit.isNumeric() ||
      !(limit.isIntegral() || limit.asDouble() == static_cast<double>(static_cast<long long>(limit.asDouble()))) ||
      limit.asDouble() < 1 || limit.asDouble() > 100 || !request["running_only"].isBool()) {
    throw Error("INVALID_ARGUMENT", "Invalid remote inventory selection");
  }
  validate_node_channel_admission(admission);
  const Json::Value& claim = admission.channel["claim"];
  // The request cannot pick a root of its own; it must repeat the one in the claim. The code below
  // takes the root from the claim.
  if (admission.connection["side"] != "node" || claim["action"] != "list" || request["root_id"] != claim["root_id"]) {
    throw Error("NODE_PERMISSION_DENIED", "This node connection does not grant the selected inventory scope");
  }
  const std::int64_t current = node_channel_current(admission, gateway, 5000);
  const fs::path root = authorized_root(claim["root_id"].asString());
  prescan(root);
  // The earlier of the two deadlines counts, and the time spent in the prescan is already gone
  // from it. The division rounds down, so 2500000 ns gives 2 ms and anything under 1000000 ns
  // gives 0, which is expired. The read itself gets at most 3000 ms.
  const std::int64_t left = (std::min(admission.deadline, current) - node_monotonic_ns()) / kMs;
  if (left < 1) throw Error("NODE_CHANNEL_EXPIRED", "Inventory scope expired before metadata read");
  const bool running_only = request["running_only"].asBool();
  const Json::Value inventory = vm_inventory(root, running_only, static_cast<int>(std::min<std::int64_t>(left, 3000)));
  if (inventory["node_id"] != claim["node_id"] || !inventory["machines"].isArray()) {
    throw Error("NODE_IDENTITY_CHANGED", "Inventory belongs to another node");
  }
  const std::string node_id = claim["node_id"].asString();
  std::vector<Json::Value> items;
  for (const Json::Value& entry : inventory["machines"]) {
    // One item outside the claimed scope or with malformed metadata refuses the whole listing; it
    // is not dropped quietly, since the client would then see a shorter list with no sign of why.
    const Json::Value& revision = entry["config_revision"];
    if (entry["root_id"] != claim["root_id"] || !text(entry["vm_id"], "vm-[0-9a-f]{32}") ||
        entry["node_id"] != claim["node_id"] || entry["ref"] != node_id + "/" + text_of(entry["vm_id"]) ||
        !entry["name"].isString() || entry["name"].asString().size() > 4096 || !revision.isInt64() ||
        revision.asInt64() <= 0 || !text(entry["state"], "[a-z][a-z0-9_-]{0,31}") ||
        !text(entry["requested_execution"], "required|software")) {
      throw Error("VM_IDENTITY_INVALID", "Inventory item has invalid scoped metadata");
    }
    Json::Value item(Json::objectValue);
    // Only the members named here leave the node, so a new field in the inventory stays local
    // until it is added. With all eleven present, the three set below make fourteen.
    for (const char* name : {"vm_id", "name", "config_revision", "state", "observed_at", "ref", "root_id", "node_id",
                             "placement_revision", "connection_state", "requested_execution"}) {
      if (entry.isMember(name)) item[name] = entry[name];
    }
    item["location"] = object({{"kind", "node"}, {"node_id", node_id}});
    item["permissions"] = object({{"scope", "current-node-root-grant"}, {"action", "list"}});
    item["capabilities"] = object({{"execution_location", "node"}});
    items.push_back(std::move(item));
  }
  // Paging compares IDs, so it needs this order. Sorting also keeps the revision independent of
  // the order in which the inventory returned the machines.
  std::sort(items.begin(), items.end(),
            [](const Json::Value& a, const Json::Value& b) { return a["vm_id"].asString() < b["vm_id"].asString(); });
  Json::Value summary(Json::arrayValue);
  // Only these four fields of a machine enter the revision. A change in another one, such as
  // observed_at, leaves a cursor valid.
  for (const Json::Value& item : items) {
    summary.append(object({{"vm_id", item["vm_id"]},
                           {"config_revision", item["config_revision"]},
                           {"name", item["name"]},
                           {"state", item["state"]}}));
  }
  // The digest covers the full list, not the page, along with the filter and the completeness
  // flag. A cursor taken with running_only set thus fails without it, whereas the limit may differ
  // from page to page.
  const std::string revision = digest(cloud_canonical_json(object({{"root_id", claim["root_id"]},
                                                                    {"running_only", running_only},
                                                                    {"machines", summary},
                                                                    {"complete", inventory["complete"]}})));
  const std::string cursor = request["cursor"].asString();
  std::string after;
  if (!cursor.empty()) {
    if (!full_match(cursor, "vm-[0-9a-f]{32}:[0-9a-f]{64}")) throw Error("INVALID_ARGUMENT", "Invalid inventory cursor");
    // The ID takes 3 + 32 = 35 characters and the colon sits at index 35, so the revision starts
    // at index 36.
    if (cursor.substr(36) != revision) {
      throw Error("INVENTORY_CHANGED", "Inventory changed between pages; query a fresh read snapshot");
    }
    after = cursor.substr(0, 35);
    // The matching revision says nothing about the ID half of the cursor, so that half is looked
    // up separately.
    if (std::none_of(items.begin(), items.end(), [&](const Json::Value& i) { return i["vm_id"] == after; })) {
      throw Error("INVENTORY_CHANGED", "Inventory cursor no longer identifies an item");
    }
  }
  const std::size_t most = static_cast<std::size_t>(limit.asDouble());
  Json::Value machines(Json::arrayValue);
  bool more = false;
  for (const Json::Value& item : items) {
    if (item["vm_id"].asString() <= after) continue;
    // The flag is set only when a further item turns up behind a full page. Three machines with
    // limit 2 give a cursor; with limit 3 the loop ends first and there is none.
    if (machines.size() == most) {
      more = true;
      break;
    }
    machines.append(item);
  }
  Json::Value errors(Json::arrayValue);
  for (const Json::Value& e : inventory["errors"]) {
    // The code may stand inside an "error" object or directly on the entry. One that does not fit
    // the pattern is replaced, and nothing else of the entry except the claimed root ID is sent.
    Json::Value code = e.isMember("error") ? member(e["error"], "code") : member(e, "code");
    if (!text(code, "[A-Z][A-Z0-9_]{0,63}")) code = "INVENTORY_SOURCE_UNAVAILABLE";
    errors.append(object({{"code", code}, {"root_id", claim["root_id"]}}));
  }
  // The grant or the directory may have changed while the listing was read, so both are checked
  // again before anything is returned. The returned time is not used here; only an exception stops
  // the answer.
  node_channel_current(admission, gateway, 5000);
  if (store_root_id(root) != claim["root_id"]) {
    throw Error("ROOT_IDENTITY_CHANGED", "Authorized root changed during inventory read");
  }
  // The limit is at least 1, so whenever more is set there is a last machine and the cursor below
  // gets a real ID.
  const Json::Value last = machines.empty() ? Json::Value() : machines[machines.size() - 1]["vm_id"];
  return object({{"schema", "orvik-node-inventory/1"},
                 {"request_id", request["request_id"]},
                 {"node_id", claim["node_id"]},
                 {"root_id", claim["root_id"]},
                 {"node_revision", claim["node_revision"]},
                 {"observed_at", inventory["observed_at"]},
                 {"complete", inventory["complete"]},
                 {"machines", machines},
                 {"errors", errors},
                 {"unverified_instance_count", static_cast<int>(member(inventory, "unverified_instances").size())},
                 {"inventory_revision", revision},
                 {"next_cursor", more ? Json::Value(last.asString() + ":" + revision) : Json::Value()}});
}

}  // namespace

// Checks the form of the ID before the registry is opened. Errors are thrown again with just their
// code and message; other exceptions, such as filesystem errors, pass through unchanged.
fs::path node_authorized_root(const std::string& root_id) {
  if (!full_match(root_id, "root-[0-9a-f]{32}")) throw Error("INVALID_ARGUMENT", "Invalid authorized root identity");
  try {
    return authorized_root(root_id);
  } catch (const Error& e) {
    throw Error(e.code, e.what());
  }
}

// Refusals raised by page() come back as an envelope with ok false, so the caller reads the result
// from the envelope.
Json::Value node_inventory_dispatch(const NodeChannelAdmission& admission, const Json::Value& request,
                                    const CloudCall& gateway) {
  const Json::Value& id = member(request, "request_id");
  Json::Value envelope = object({{"schema_version", 1},
                                 {"request_id", text(id, "[A-Za-z0-9_-]{1,100}") ? id : Json::Value()},
                                 {"ok", true},
                                 {"data", Json::Value()},
                                 {"error", Json::Value()}});
  try {
    envelope["data"] = page(admission, request, gateway);
    return envelope;
  } catch (const Error& e) {
    // The code is passed on, but the message is replaced by a fixed one, which keeps inner details
    // such as paths out of the answer.
    envelope["error"] = object({{"code", e.code}, {"message", "The authorized node inventory request could not be completed"}});
  } catch (...) {
    // Reached by exceptions other than Error, for example a filesystem error from the directory
    // scan.
    envelope["error"] =
        object({{"code", "NODE_ROOT_UNAVAILABLE"}, {"message", "The authorized node directory is unavailable"}});
  }
  envelope["ok"] = false;
  envelope["data"] = Json::Value();
  return envelope;
}

}  // namespace orvik
