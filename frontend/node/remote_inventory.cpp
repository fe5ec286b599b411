// The client side of remote inventories: every authorized root of every
// enrolled node asked in turn over a read-only channel, its pages checked
// against the node's contract and merged into this computer's document.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "frontend/node/control.h"
#include "frontend/node/control_files.h"
#include "frontend/node/directory.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik {
namespace {

using Clock = std::chrono::steady_clock;

// Raised for a reply that breaks the contract. Its code is in the fatal set of
// node_remote_inventory, so there it also discards pages that were already merged.
[[noreturn]] void protocol() {
  throw Error("NODE_PROTOCOL_ERROR", "Remote inventory response differs from the authorized source");
}

bool text(const Json::Value& value, const char* re) { return node_text_matches(value, re); }

void exact(const Json::Value& value, std::initializer_list<const char*> names) {
  if (!node_exact_members(value, names)) protocol();
}

bool positive_int64(const Json::Value& value) { return value.isInt64() && value.asInt64() > 0; }

// Gives the milliseconds left, from 1 to 300000, so the cast to int cannot overflow. Fractions are
// cut off: with 0.9 ms left the count is 0 and this throws. Some callers ignore the result and use
// it only as a deadline check.
int remaining(Clock::time_point deadline) {
  const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 1) throw Error("INVENTORY_SOURCE_TIMEOUT", "Remote inventory query reached its deadline");
  return static_cast<int>(std::min<long long>(left, 300000));
}

// The remaining time is worked out when the wrapped call is made, not when it is wrapped, so
// successive calls get shorter timeouts and a call after the deadline throws without reaching the
// gateway. Both values are captured by copy, so the wrapper may outlive its creator's arguments.
// Wrapping twice is fine: the earlier deadline wins.
CloudCall bounded(CloudCall call, Clock::time_point deadline) {
  return [call, deadline](const std::string& method, const std::string& path, const Json::Value& body,
                          const std::string& id, int timeout) {
    return call(method, path, body, id, std::min(timeout, remaining(deadline)));
  };
}

const char* const kUnavailable = "The authorized node inventory source is unavailable";

// Builds the record for a source that was not read. The message is fixed, so only the code tells
// causes apart. A directory failure belongs to no node and is passed with an empty node id and a
// null root.
Json::Value source_error(const std::string& node_id, const Json::Value& root_id, const std::string& code) {
  return object({{"kind", "node-root"},
                 {"node_id", node_id},
                 {"root_id", root_id},
                 {"connection_state", "unavailable"},
                 {"complete", false},
                 {"error", object({{"code", code}, {"message", kUnavailable}})}});
}

}  // namespace

// Reads one root of one node: the gateway supplies the node record, the record's grant and live
// session become a claim, and the claim opens a channel over which pages are fetched until the
// cursor is null. There are three outcomes: the full list, a partial list with machine states set
// to unknown when a later step fails, or an Error when no machine was read or the failure is a
// fatal one.
Json::Value node_remote_inventory(CloudCall gateway, NodePeerConnector connector, const std::string& node_id,
                                  const std::string& root_id, bool running_only, int timeout_ms) {
  // Both ids must match in full before use, since node_id is pasted into the gateway path below.
  if (!gateway || !connector || timeout_ms < 1 || timeout_ms > 300000 || !full_match(node_id, "node-[0-9a-f]{32}") ||
      !full_match(root_id, "root-[0-9a-f]{32}")) {
    throw Error("INVALID_ARGUMENT", "Select an enrolled node, an authorized root and a bounded query");
  }
  // One deadline covers the record, the handshake and the pages together; timeout_ms is not a
  // per-request allowance.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Capped at five seconds so that a slow gateway cannot use up a long query: with 60000 ms left
  // the timeout is 5000, with 1200 ms left it is 1200.
  const Json::Value record = gateway("GET", "/nodes/" + node_id, Json::Value(), "inventory-node-" + uuid(),
                                     std::min(remaining(deadline), 5000));
  // The object test comes first because JsonCpp's lookup by name is only valid on an object or
  // null. The revision and fingerprint checked here are what the session, the claim and the pages
  // are later compared with.
  if (!record.isObject() || record["node_id"] != node_id || record["state"] != "enrolled" ||
      record["protocol"] != "orvik-node/1" || !positive_int64(record["revision"]) ||
      !text(record["tls_fingerprint"], "[0-9a-f]{64}") || !record["roots"].isArray()) {
    protocol();
  }
  // The loop does not stop at the first match, so a malformed entry after the granted root still
  // fails the query. A root listed with a role outside these three does not count as granted.
  bool granted = false;
  for (const Json::Value& root : record["roots"]) {
    if (!root.isObject()) protocol();
    if (root["root_id"] == root_id && text(root["role"], "view|operator|manager")) granted = true;
  }
  if (!granted) throw Error("NODE_PERMISSION_DENIED", "Selected node does not grant this directory");
  const Json::Value& presence = record["presence"];
  const Json::Value& lease = member(presence, "lease");
  // The session must belong to the same node revision and TLS fingerprint as the record. A session
  // left from an earlier enrollment state therefore counts as offline, not as a protocol error,
  // and node_inventory_sources reports the source as "offline".
  if (!presence.isObject() || presence["online"] != true || presence["node_id"] != node_id ||
      presence["node_revision"] != record["revision"] || presence["enrollment_state"] != "enrolled" ||
      !lease.isObject() || !text(lease["session_id"], "ns_[0-9a-f]{32}") || !positive_int64(lease["epoch"]) ||
      lease["tls_fingerprint"] != record["tls_fingerprint"]) {
    throw Error("NODE_OFFLINE", "Selected node has no current online session");
  }
  // The claim repeats the exact revision, session, epoch and fingerprint just checked, and asks
  // for nothing beyond listing this one root.
  const Json::Value claim = object({{"node_id", node_id},
                                    {"node_revision", record["revision"]},
                                    {"session_id", lease["session_id"]},
                                    {"epoch", lease["epoch"]},
                                    {"root_id", root_id},
                                    {"action", "list"},
                                    {"tls_fingerprint", record["tls_fingerprint"]}});
  const auto client = NodeClientChannel::read_only(bounded(gateway, deadline), claim);
  NodeChannelAdmission admission = client->take_connection();
  // The admission's deadline is in node_monotonic_ns time, so the time left is added to that
  // clock's present value: with 2 s left the limit is now plus 2000000000 ns. The minimum keeps an
  // earlier deadline the admission already had. This must come before the channel and its guard
  // are built from the admission.
  const std::int64_t limit_ns = node_monotonic_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                          deadline - Clock::now()).count();
  admission.deadline = std::min(admission.deadline, limit_ns);
  NodePeerChannel channel(admission, std::move(connector), node_channel_guard(admission, bounded(gateway, deadline)));
  channel.handshake();

  // State carried across pages. An empty cursor asks for the first page, and revision stays empty
  // until that page has been checked, so a non-empty items list implies that revision is set.
  std::string cursor, revision, observed;
  Json::Value items(Json::arrayValue), errors(Json::arrayValue);
  bool complete = true;
  std::int64_t unverified = 0;
  std::set<std::string> seen_vms, seen_cursors;
  for (int page = 1;; ++page) {
    try {
      // Called only for its throw. Being inside the try, a timeout after the first page yields the
      // partial list instead of losing what was read.
      remaining(deadline);
      // A fresh request id per page ties the answer to its question: the reply must echo it both
      // in the envelope and in the data, so a late answer to an earlier page is refused.
      const Json::Value request = object({{"schema_version", 1},
                                          {"operation", "list"},
                                          {"request_id", "inventory-page-" + uuid()},
                                          {"root_id", root_id},
                                          {"cursor", cursor},
                                          {"limit", 100},
                                          {"running_only", running_only}});
      channel.send_payload(request);
      const Json::Value envelope = channel.receive_payload(5000);
      exact(envelope, {"schema_version", "request_id", "ok", "data", "error"});
      if (envelope["schema_version"] != 1 || envelope["request_id"] != request["request_id"] ||
          !envelope["ok"].isBool()) {
        protocol();
      }
      if (envelope["ok"] != true) {
        // The code comes from the node and becomes this Error's code, so its form is checked
        // first. A node answering NODE_PERMISSION_DENIED thereby reaches the fatal set below,
        // while its own message text is not passed on.
        if (!text(member(envelope["error"], "code"), "[A-Z][A-Z0-9_]{0,63}")) protocol();
        throw Error(envelope["error"]["code"].asString(), "Authorized node did not return an inventory page");
      }
      if (!envelope["error"].isNull()) protocol();
      const Json::Value& data = envelope["data"];
      exact(data, {"schema", "request_id", "node_id", "root_id", "node_revision", "observed_at", "complete", "machines",
                   "errors", "unverified_instance_count", "inventory_revision", "next_cursor"});
      const Json::Value& count = data["unverified_instance_count"];
      if (data["schema"] != "orvik-node-inventory/1" || data["request_id"] != request["request_id"] ||
          data["node_id"] != node_id || data["root_id"] != root_id || data["node_revision"] != record["revision"] ||
          !data["complete"].isBool() || !data["machines"].isArray() || data["machines"].size() > 100 ||
          !data["errors"].isArray() || data["errors"].size() > 64 || !count.isIntegral() || count.asInt64() < 0 ||
          count.asInt64() > 4294967295LL || !text(data["inventory_revision"], "[0-9a-f]{64}")) {
        protocol();
      }
      node_protocol_time_ms(data["observed_at"]);
      // The first page has nothing to compare with. Later pages must show the same revision, or
      // the list would mix machines from two states of the inventory.
      if (page > 1 && data["inventory_revision"] != revision) {
        throw Error("INVENTORY_CHANGED", "Node inventory changed between pages");
      }
      revision = data["inventory_revision"].asString();
      for (const Json::Value& item : data["machines"]) {
        exact(item, {"vm_id", "name", "config_revision", "state", "observed_at", "ref", "root_id", "node_id",
                     "placement_revision", "connection_state", "requested_execution", "location", "permissions",
                     "capabilities"});
        // The object comparisons are exact, so an extra member in location, permissions or
        // capabilities is refused too. The insert stands last so that it runs only for an item
        // that passed the other tests; it fails when a vm_id repeats, on this page or an earlier
        // one.
        if (!text(item["vm_id"], "vm-[0-9a-f]{32}") || item["node_id"] != node_id || item["root_id"] != root_id ||
            item["ref"] != node_id + "/" + item["vm_id"].asString() || !item["name"].isString() ||
            item["name"].asString().size() > 4096 || !positive_int64(item["config_revision"]) ||
            !positive_int64(item["placement_revision"]) || !text(item["state"], "[a-z][a-z0-9_-]{0,31}") ||
            item["connection_state"] != "online" || !text(item["requested_execution"], "required|software") ||
            item["location"] != object({{"kind", "node"}, {"node_id", node_id}}) ||
            item["permissions"] != object({{"scope", "current-node-root-grant"}, {"action", "list"}}) ||
            item["capabilities"] != object({{"execution_location", "node"}}) ||
            !seen_vms.insert(item["vm_id"].asString()).second) {
          protocol();
        }
        node_protocol_time_ms(item["observed_at"]);
        // Items are added before the rest of the page is checked. That is harmless to the result
        // because a later protocol error is fatal and discards the list.
        items.append(item);
      }
      for (const Json::Value& e : data["errors"]) {
        exact(e, {"code", "root_id"});
        if (e["root_id"] != root_id || !text(e["code"], "[A-Z][A-Z0-9_]{0,63}")) protocol();
        // Entries beyond 64 are still checked but dropped: two pages with 40 errors each leave 64.
        if (errors.size() < 64) errors.append(e);
      }
      // One incomplete page makes the whole list incomplete. The unverified count is the largest
      // reported, not a sum: pages saying 3, 3 and 2 give 3.
      complete = complete && data["complete"].asBool();
      unverified = std::max<std::int64_t>(unverified, count.asInt64());
      observed = data["observed_at"].asString();
      const Json::Value& next = data["next_cursor"];
      if (next.isNull()) {
        channel.close();
        return object({{"machines", items},
                       {"complete", complete},
                       {"errors", errors},
                       {"unverified_instance_count", static_cast<Json::Int64>(unverified)},
                       {"observed_at", observed},
                       {"inventory_revision", revision}});
      }
      // The cursor is "vm-", 32 hex digits and a colon, 3 + 32 + 1 = 36 characters, then the
      // revision, hence substr(36). The pattern test must run first, since substr throws on a
      // shorter string. A repeated cursor, or an empty page that promises more, is refused because
      // paging would make no progress.
      if (!text(next, "vm-[0-9a-f]{32}:[0-9a-f]{64}") || next.asString().substr(36) != revision ||
          !seen_cursors.insert(next.asString()).second || data["machines"].empty()) {
        protocol();
      }
      cursor = next.asString();
      // Reached only if page 50 still names a successor, so a list that ends on page 50 succeeds.
      // At 100 machines a page the bound is 5000, and passing it returns those read as a partial
      // list.
      if (page == 50) throw Error("INVENTORY_CAPACITY", "Remote inventory pagination exceeded its source bound");
    } catch (const Error& e) {
      // A failure to close is swallowed so that it does not replace the error being handled; the
      // bare throw below still rethrows that first one.
      try {
        channel.close();
      } catch (const Error&) {
      }
      // For these codes the pages already read are not returned, even as a partial list.
      static const std::set<std::string> fatal = {"INVENTORY_CHANGED", "NODE_PERMISSION_DENIED",
                                                  "NODE_AUTHORITY_CHANGED", "NODE_SESSION_FENCED",
                                                  "NODE_PROTOCOL_ERROR"};
      if (items.empty() || fatal.count(e.code)) throw;
      // The last known state moves aside, so a machine read as "running" becomes "unknown" with
      // last_observed_state "running". A running_only query then drops it from the caller's
      // machine list, but the copy in unverified_instances remains.
      for (Json::Value& item : items) {
        item["last_observed_state"] = item["state"];
        item["state"] = "unknown";
        item["connection_state"] = "unknown";
      }
      errors.append(object({{"code", e.code}, {"root_id", root_id}}));
      return object({{"machines", items},
                     {"complete", false},
                     {"errors", errors},
                     {"unverified_instance_count", static_cast<Json::Int64>(unverified)},
                     {"observed_at", timestamp()},
                     {"inventory_revision", revision}});
    }
  }
}

// Merges remote roots into a copy of the given inventory document. A node or root that cannot be
// read does not end the query: it becomes a record in sources, errors and unverified_sources and
// clears complete. Errors leave this function only for bad arguments, a malformed document, or
// when nothing at all could be read.
Json::Value node_inventory_sources(const Json::Value& inventory, bool keep_local, const std::string& selector,
                                   bool running_only, int timeout_ms, CloudCall gateway, NodePeerConnector connector) {
  if (timeout_ms < 1 || timeout_ms > 300000 || !gateway || !connector || !inventory.isObject()) {
    throw Error("INVALID_ARGUMENT", "Inventory requires a bounded normal source query");
  }
  Json::Value result = inventory;
  static const char* const arrays[] = {"machines", "sources", "errors", "unverified_sources", "unverified_instances"};
  // Looking up a missing name on this non-const value creates a null, which is not an array, so an
  // absent list is refused like one of the wrong type.
  for (const char* name : arrays) {
    if (!result[name].isArray()) protocol();
  }
  bool readable = false;
  // Without the local part the lists start empty and complete starts true, to be cleared by the
  // first source that falls short. With it, a complete local inventory counts as readable even
  // when it has no machines.
  if (!keep_local) {
    for (const char* name : arrays) result[name] = Json::Value(Json::arrayValue);
    result["complete"] = true;
  } else {
    readable = result["complete"] == true || !result["machines"].empty();
  }
  // Shared by the directory and the roots, which are read one after another, so a slow early root
  // leaves less time for later ones.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const CloudCall call = bounded(gateway, deadline);
  // Filled page by page outside the try: if the second directory page fails, the nodes of the
  // first are still queried and the failure is recorded beside them.
  Json::Value nodes(Json::arrayValue);
  std::string directory_failure;
  try {
    const Json::Value c = gateway("GET", "/nodes/capabilities", Json::Value(), "inventory-capabilities-" + uuid(),
                                  std::min(remaining(deadline), 5000));
    if (!c.isObject() || c["protocol"] != "orvik-node/1" || c["session_api_enabled"] != true ||
        c["rtc_api_enabled"] != true) {
      throw Error("CAPABILITY_UNAVAILABLE", "Node WebRTC API is not enabled");
    }
    if (selector.empty()) {
      std::string cursor;
      for (int page = 1;; ++page) {
        const Json::Value listed = node_directory_command(
            "list", "",
            object({{"timeout_ms", remaining(deadline)}, {"limit", 100}, {"cursor", cursor}}),
            "inventory-directory-" + uuid(), call);
        for (const Json::Value& node : member(listed, "nodes")) nodes.append(node);
        if (!listed.isMember("next_cursor")) break;
        // Ten pages of 100 bound the directory at 1000 nodes. Nodes already listed are kept when
        // this throws.
        if (page == 10) throw Error("INVENTORY_CAPACITY", "Node directory exceeded the bounded page count");
        cursor = text_of(listed["next_cursor"]);
      }
    } else {
      nodes.append(node_directory_command("show", selector, object({{"timeout_ms", remaining(deadline)}}),
                                          "inventory-show-" + uuid(), call));
    }
  } catch (const Error& e) {
    directory_failure = e.code;
  }
  if (!directory_failure.empty()) {
    const Json::Value record = source_error("", Json::Value(), directory_failure);
    for (const char* name : {"sources", "errors", "unverified_sources"}) result[name].append(record);
    result["complete"] = false;
  }
  // Counts roots over all nodes, not per node. The stop flag is set before the throw, so the
  // source that hits a limit is still recorded by the catch before both loops end.
  int sources = 0;
  bool stop = false;
  for (const Json::Value& node : nodes) {
    if (stop) break;
    const std::string node_id = text_of(node["node_id"]);
    // This computer's machines are already in the kept local part. Reading them again through its
    // own node would give each vm_id twice and flag it as an identity conflict.
    if (keep_local && selector.empty() && node["node_id"] == result["node_id"]) continue;
    for (const Json::Value& root : member(node, "roots")) {
      // Starts as incomplete, so a throw at whatever point below leaves it that way.
      Json::Value source = object({{"kind", "node-root"},
                                   {"node_id", node_id},
                                   {"node_name", node["name"]},
                                   {"root_id", member(root, "root_id")},
                                   {"manager_role", member(root, "role")},
                                   {"connection_state", node["connection_state"]},
                                   {"complete", false}});
      try {
        if (++sources > 1000) {
          stop = true;
          throw Error("INVENTORY_CAPACITY", "Node source count exceeded its query bound");
        }
        // Decided from the directory record, before time is spent on a gateway call or a channel.
        if (node["state"] != "enrolled") throw Error("NODE_PERMISSION_DENIED", "Node enrollment was revoked");
        if (node["connection_state"] != "online") throw Error("NODE_OFFLINE", "Node is not currently online");
        // Once the deadline has passed, remaining throws here inside the try, so the roots still
        // to come are each recorded with INVENTORY_SOURCE_TIMEOUT instead of being left out.
        const Json::Value read = node_remote_inventory(call, connector, node_id, text_of(root["root_id"]),
                                                       running_only, remaining(deadline));
        // Tested before anything is appended, so a source is taken whole or not at all: with 9950
        // machines held, a root of 80 adds none. Local machines count towards the limit.
        if (result["machines"].size() + read["machines"].size() > 10000) {
          stop = true;
          throw Error("INVENTORY_CAPACITY", "Combined inventory exceeded its bounded item count");
        }
        source["observed_at"] = read["observed_at"];
        source["complete"] = read["complete"];
        source["inventory_revision"] = read["inventory_revision"];
        // A partial read is enough to count as readable.
        readable = true;
        for (Json::Value item : read["machines"]) {
          item["node_name"] = node["name"];
          item["manager_role"] = root["role"];
          result["machines"].append(item);
          if (item["state"] == "unknown") result["unverified_instances"].append(item);
        }
        for (const Json::Value& e : read["errors"]) {
          result["errors"].append(object({{"node_id", node_id}, {"root_id", root["root_id"]}, {"error", e}}));
        }
        if (read["unverified_instance_count"] != 0) {
          source["unverified_instance_count"] = read["unverified_instance_count"];
        }
      } catch (const Error& e) {
        source["connection_state"] = e.code == "NODE_OFFLINE" ? "offline" : "unavailable";
        source["error"] = object({{"code", e.code}, {"message", kUnavailable}});
        result["errors"].append(source);
      }
      // Covers partial reads as well as failures; a partly read source keeps its "online"
      // connection state but is listed as unverified.
      if (source["complete"] != true) {
        result["complete"] = false;
        result["unverified_sources"].append(source);
      }
      result["sources"].append(source);
      if (stop) break;
    }
  }
  // Must run before the running_only filter. If a vm_id is running on one node and stopped on
  // another, filtering first would hide the stopped copy and the conflict with it. Here both are
  // marked, and a running_only query then keeps neither, while the error entry still names the
  // vm_id.
  std::map<std::string, std::vector<Json::ArrayIndex>> by_id;
  for (Json::ArrayIndex i = 0; i < result["machines"].size(); ++i) {
    by_id[text_of(result["machines"][i]["vm_id"])].push_back(i);
  }
  for (const auto& [vm_id, places] : by_id) {
    if (places.size() < 2) continue;
    result["complete"] = false;
    for (Json::ArrayIndex i : places) result["machines"][i]["identity_conflict"] = true;
    result["errors"].append(object({{"code", "VM_IDENTITY_CONFLICT"}, {"vm_id", vm_id}}));
  }
  std::vector<Json::Value> kept;
  for (const Json::Value& entry : result["machines"]) {
    if (!running_only || (entry["state"] == "running" && member(entry, "identity_conflict") != true)) {
      kept.push_back(entry);
    }
  }
  // The ref breaks ties between equal names, so machines of the same name on different nodes keep
  // a fixed order. Names compare by bytes: "VM2" sorts before "vm1".
  std::sort(kept.begin(), kept.end(), [](const Json::Value& a, const Json::Value& b) {
    const std::string an = text_of(a["name"]), bn = text_of(b["name"]);
    return an != bn ? an < bn : text_of(a["ref"]) < text_of(b["ref"]);
  });
  Json::Value machines(Json::arrayValue);
  for (Json::Value& entry : kept) machines.append(std::move(entry));
  result["machines"] = machines;
  // The state tells only whether the directory could be read; it stays "queried" even if the roots
  // themselves failed.
  result["remote_sources"] = object({{"state", directory_failure.empty() ? "queried" : "unavailable"},
                                     {"stage", "P2"},
                                     {"cloud_compute", "not_enabled"}});
  // The merged document travels in the error's details, so the caller can still show why sources
  // failed. An empty directory with no failed source is not an error and returns an empty list.
  if (!readable && !result["unverified_sources"].empty()) {
    throw Error("INVENTORY_UNAVAILABLE", "No selected inventory source could be read", object({{"inventory", result}}));
  }
  return result;
}

}  // namespace orvik
