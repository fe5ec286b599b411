// The cloud management words of the local executor: the account, the
// official catalog, the user's repositories, versions and trash, version
// changes with their local request record, the quota and the service's
// transfer tasks. Every word checks its line first, then calls the cloud API
// through the signed-in session and returns one JSON result.
#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

#include "frontend/cli/args.h"
#include "frontend/cli/commands/commands.h"
#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/push/push.h"
#include "frontend/cloud/session/session.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace orvik::commands {

namespace {

using Clock = std::chrono::steady_clock;

// This and protocol only build the error, and the caller throws it. This one is for a command line
// that is wrong, protocol for a cloud answer whose shape breaks the expected form.
Error invalid(const std::string& message) { return Error("INVALID_ARGUMENT", message); }
Error protocol(const std::string& message) { return Error("CLOUD_PROTOCOL_ERROR", message); }

// The pattern has to cover the entire text, so patterns passed here need no anchors: "repo_"
// followed by 32 hex digits and one more character fails.
bool whole(const std::string& text, const char* pattern) {
  const std::regex re(pattern);
  return std::regex_match(text, re);
}
// One to 63 characters (1 + 61 + 1), with hyphens allowed inside but not at either end: "a" and
// "a-b" match, "a-" does not.
const char* const kSlug = "[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?";
// These characters have no special meaning in a URL query, so a cursor that matches can be
// appended to a path without escaping.
const char* const kCursor = "[A-Za-z0-9_-]{1,256}";

// The first 40 digits of the SHA-256 of `text`.
std::string short_digest(const std::string& text) { return digest(text).substr(0, 40); }

// The id depends on nothing but its inputs, so repeating a request sends the same id for the same
// page, while each page of a listing gets its own. The result is 46 characters long: "cloud-" and
// 40 digits.
std::string cloud_call_id(const std::string& request_id, const std::string& label, std::uint64_t page) {
  return "cloud-" + short_digest(request_id + ":" + label + ":" + std::to_string(page));
}

// The four common options pass without being listed, so callers name just the options their own
// word adds. The label opens the error message and should read as its subject.
void reject_unlisted_options(const Args& args, const std::vector<std::string>& allowed, const std::string& label) {
  for (const auto& [name, value] : args.options) {
    if (name == "root" || name == "json" || name == "request-id" || name == "timeout") continue;
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      throw invalid(label + " does not accept --" + name);
    }
  }
}

Clock::time_point monotonic() { return Clock::now(); }
// Both deadline_after and call_budget read the time through this variable, so a replaced clock
// moves the deadline and the time left together.
CloudWordsClock clock_now = monotonic;

// Fixes one point in time for the whole command. Calls made later share what is left of --timeout;
// they do not each start with the full amount.
Clock::time_point deadline_after(const Args& args, std::uint64_t fallback) {
  return clock_now() + std::chrono::milliseconds(args.number("timeout", fallback));
}

// Turns the time left into the timeout of the next call and throws before that call is sent when
// less than one whole millisecond remains. The cast drops fractions, so 0.9 ms counts as 0 and is
// refused.
int32_t call_budget(Clock::time_point deadline, const char* message) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_now()).count();
  if (left < 1) throw Error("OUTCOME_UNKNOWN", message);
  // A single call gets at most 300000 ms even when the deadline is further off: with --timeout
  // 86400000 the first call still gets 300000. The cap also keeps the value within int32_t.
  return static_cast<int32_t>(std::min<long long>(left, 300000));
}
const char* const kMetadataTimeout = "Cloud metadata operation reached its timeout; inspect current Cloud state";
const char* const kTaskTimeout = "Cloud task operation reached its timeout; inspect the task state";
int32_t metadata_call_budget(Clock::time_point deadline) { return call_budget(deadline, kMetadataTimeout); }
int32_t task_call_budget(Clock::time_point deadline) { return call_budget(deadline, kTaskTimeout); }

// An empty result means that the page was the last one; a null or empty next_cursor both lead to
// it. Any other cursor must be well formed and differ from the one just used, since the same
// cursor would fetch the same page again. A longer cycle of cursors is stopped by kPageLimit.
std::string next_page_cursor(const Json::Value& page, const std::string& previous) {
  const Json::Value& value = member(page, "next_cursor");
  if (value.isNull()) return "";
  if (!value.isString()) throw protocol("Cloud page cursor is invalid");
  const std::string cursor = value.asString();
  if (cursor.empty()) return "";
  if (cursor == previous || !whole(cursor, kCursor)) throw protocol("Cloud page cursor is invalid");
  return cursor;
}

struct Listing {
  // Must already hold a query string, because later pages append "&cursor=" to it. It is empty
  // where the path depends on an argument, and the caller then passes the path to paged_listing
  // itself.
  const char* first_path;
  const char* label;
  const char* array;
  const char* page_refusal;
  const char* limit_refusal;
};
// The count is compared after a page that names a successor, so a listing that ends on page 100001
// is still returned, and one that wants page 100002 is refused.
constexpr std::uint64_t kPageLimit = 100001;

// Every element of every page of one listing; `keep` tests an element and
// says whether it belongs to the result.
Json::Value paged_listing(const Listing& row, const std::string& first_path, const std::string& request_id,
                          Clock::time_point deadline, const std::function<bool(const Json::Value&)>& keep) {
  Json::Value items(Json::arrayValue);
  std::string cursor;
  for (std::uint64_t page = 0;;) {
    const std::string path = cursor.empty() ? first_path : first_path + "&cursor=" + cursor;
    // Taken anew for each page, so a long listing ends with the timeout error once the shared
    // deadline has passed. The pages read so far are then dropped, not returned as a partial
    // result.
    const int32_t budget = metadata_call_budget(deadline);
    Json::Value answer =
        cloud_api_request("GET", path, Json::Value(), cloud_call_id(request_id, row.label, page), budget);
    if (!answer.isObject() || !member(answer, row.array).isArray()) throw protocol(row.page_refusal);
    for (Json::Value& item : answer[row.array]) {
      // The filter must see the item before it is moved out of the answer. An empty filter keeps
      // every item; a filter may also throw, which ends the whole listing.
      if (!keep || keep(item)) items.append(std::move(item));
    }
    // Moving the items out has not touched next_cursor, which is a separate member of the same
    // answer.
    const std::string next = next_page_cursor(answer, cursor);
    if (next.empty()) return items;
    if (++page >= kPageLimit) throw protocol(row.limit_refusal);
    cursor = next;
  }
}

const Listing kCatalog{"/catalog?limit=200", "catalog", "systems", "Official catalog page is invalid",
                       "Official catalog pagination did not terminate"};
const Listing kRepositories{"/repositories?limit=200", "repositories", "repositories",
                            "Cloud repository page is invalid", "Cloud repository pagination did not terminate"};
// Has no first path because the path contains the repository ID, which versions supplies.
const Listing kVersions{"", "versions", "versions", "Cloud version page is invalid",
                        "Cloud version pagination did not terminate"};
const Listing kTrash{"/trash?limit=200", "trash", "versions", "Cloud trash page is invalid",
                     "Cloud trash pagination did not terminate"};

// True when the object has exactly these members, none missing and none extra. Both name lists are
// sorted, so order does not matter; names is taken by value so that sorting does not affect the
// caller. The object test comes first because getMemberNames cannot be called on a string, number
// or array.
bool exact_members(const Json::Value& value, std::vector<std::string> names) {
  if (!value.isObject()) return false;
  std::vector<std::string> have = value.getMemberNames();
  std::sort(have.begin(), have.end());
  std::sort(names.begin(), names.end());
  return have == names;
}
bool nonempty_string(const Json::Value& value) { return value.isString() && !value.asString().empty(); }
// Both bounds are inclusive, and equal bounds make it an equality test. Negative numbers are
// refused before the value is read as unsigned. A value above INT64_MAX is not an Int64, so it
// skips that test and is judged as unsigned.
bool integer_in(const Json::Value& value, std::uint64_t low, std::uint64_t high) {
  if (!value.isIntegral()) return false;
  if (value.isInt64() && value.asInt64() < 0) return false;
  if (!value.isUInt64()) return false;
  const std::uint64_t n = value.asUInt64();
  return n >= low && n <= high;
}
// The size is counted in UTF-8 bytes, not characters, so an accented letter may use up two of the
// limit.
bool bytes_between(const Json::Value& value, std::size_t low, std::size_t high) {
  return value.isString() && value.asString().size() >= low && value.asString().size() <= high;
}

// exact_members must stay first: once it holds, the value is an object and the lookups after it
// find existing members. A quota of 0 bytes is valid, whereas the transfer limit and the
// entitlement revision start at 1.
bool account_record(const Json::Value& a) {
  return exact_members(a, {"app_id", "user_id", "plan_id", "quota_bytes", "max_concurrent_transfers",
                           "entitlement_revision", "policy_version", "observed_at"}) &&
         nonempty_string(a["app_id"]) && nonempty_string(a["user_id"]) && nonempty_string(a["plan_id"]) &&
         integer_in(a["quota_bytes"], 0, UINT64_MAX) &&
         integer_in(a["max_concurrent_transfers"], 1, 4294967295ULL) &&
         integer_in(a["entitlement_revision"], 1, INT64_MAX) && nonempty_string(a["policy_version"]) &&
         nonempty_string(a["observed_at"]);
}

// A member read as text: strings as they are, numbers and booleans by their
// JSON text, anything else (null included) as the empty text.
std::string as_text(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isNumeric() || value.isBool()) return encode(value);
  return "";
}

// Tests one catalog item; true when it is kept under the filter `arch`.
bool catalog_item(const Json::Value& e, const std::string& arch) {
  // Runs in full before the filter is applied, so a malformed item fails the whole catalog even
  // when the filter would have left it out.
  if (!exact_members(e, {"system_slug", "display_name", "summary", "architectures", "updated_at"}) ||
      !whole(as_text(e["system_slug"]), kSlug) || !bytes_between(e["display_name"], 1, 512) ||
      !bytes_between(e["summary"], 1, 8192) || !e["architectures"].isArray() || !nonempty_string(e["updated_at"])) {
    throw protocol("Official catalog item is invalid");
  }
  std::vector<std::string> seen;
  for (const Json::Value& a : e["architectures"]) {
    // An element that is not a string becomes the empty text, which matches none of the three
    // names and is refused by the same test.
    const std::string name = a.isString() ? a.asString() : "";
    if ((name != "i386" && name != "x86_64" && name != "aarch64") ||
        std::find(seen.begin(), seen.end(), name) != seen.end()) {
      throw protocol("Official catalog architectures are invalid");
    }
    seen.push_back(name);
  }
  if (seen.empty()) throw protocol("Official catalog architectures are empty");
  // An item may list i386, but catalog accepts just x86_64 and aarch64 as a filter. A system that
  // offers i386 alone therefore shows up only when no filter is given.
  return arch.empty() || std::find(seen.begin(), seen.end(), arch) != seen.end();
}

// The count includes the command words themselves: "cloud account" is 2 words, "cloud versions ID"
// is 3.
void word_count(const Args& args, std::size_t count, const std::string& usage) {
  if (args.words.size() != count) throw invalid(usage);
}

Json::Value listed(const char* member_name, Json::Value items) {
  Json::Value result(Json::objectValue);
  // Has to come before the move in the next statement, which takes the array out of items.
  result["count"] = Json::UInt64(items.size());
  result[member_name] = std::move(items);
  return result;
}

Json::Value account(Args& args, const std::string& request_id) {
  word_count(args, 2, "Use cloud account");
  reject_unlisted_options(args, {}, "Cloud account status");
  const auto deadline = deadline_after(args, 30000);
  // There is a single call, so the request id is used as it is, without a derived id per page.
  const Json::Value a = cloud_api_request("GET", "/me", Json::Value(), request_id, metadata_call_budget(deadline));
  if (!account_record(a)) throw protocol("Cloud account response is invalid");
  return object({{"account", a}});
}

Json::Value catalog(Args& args, const std::string& request_id) {
  word_count(args, 2, "Use cloud catalog [--arch x86_64|aarch64]");
  reject_unlisted_options(args, {"arch"}, "Official Cloud catalog");
  const std::string arch = args.get("arch", "");
  if (!arch.empty() && arch != "x86_64" && arch != "aarch64") {
    throw invalid("Official catalog architecture must be x86_64 or aarch64");
  }
  const auto deadline = deadline_after(args, 30000);
  Json::Value result = listed("systems", paged_listing(kCatalog, kCatalog.first_path, request_id, deadline,
                                                       [&](const Json::Value& e) { return catalog_item(e, arch); }));
  // Set to null when no filter was given, so the member is present in both cases.
  result["architecture_filter"] = arch.empty() ? Json::Value() : Json::Value(arch);
  return result;
}


Json::Value list(Args& args, const std::string& request_id) {
  word_count(args, 2, "Use cloud list");
  reject_unlisted_options(args, {}, "Cloud repository list");
  const auto deadline = deadline_after(args, 30000);
  return listed("repositories", paged_listing(kRepositories, kRepositories.first_path, request_id, deadline, {}));
}

Json::Value repository(Args& args, const std::string& request_id) {
  // has tells only that the option is present; an empty name passes here and is refused with the
  // slug below.
  if (args.words.size() != 4 || args.words[2] != "create" || !args.has("display-name")) {
    throw invalid("Use cloud repository create <slug> --display-name <name>");
  }
  reject_unlisted_options(args, {"display-name"}, "Cloud repository creation");
  const std::string slug = args.words[3];
  const std::string name = args.get("display-name", "");
  if (!whole(slug, kSlug) || name.empty() || name.size() > 512) {
    throw invalid("Repository slug or display name is invalid");
  }
  const auto deadline = deadline_after(args, 30000);
  // The request id is also the idempotency key, so a command repeated with the same id presents
  // the same key to the service.
  return cloud_api_request_headers("POST", "/repositories", object({{"slug", slug}, {"display_name", name}}),
                                   request_id, {{"Idempotency-Key", request_id}}, metadata_call_budget(deadline));
}

Json::Value versions(Args& args, const std::string& request_id) {
  word_count(args, 3, "Use cloud versions <repository-id>");
  reject_unlisted_options(args, {}, "Cloud version list");
  const std::string id = args.words[2];
  // Checked before any call because the ID is placed in the request path without escaping.
  if (!whole(id, "repo_[0-9a-f]{32}")) throw invalid("Cloud repository ID is invalid");
  const auto deadline = deadline_after(args, 30000);
  Json::Value result =
      listed("versions", paged_listing(kVersions, "/repositories/" + id + "/versions?limit=200", request_id,
                                       deadline, {}));
  result["repository_id"] = id;
  return result;
}

Json::Value trash(Args& args, const std::string& request_id) {
  word_count(args, 2, "Use cloud trash");
  reject_unlisted_options(args, {}, "Cloud trash list");
  const auto deadline = deadline_after(args, 30000);
  return listed("versions", paged_listing(kTrash, kTrash.first_path, request_id, deadline, {}));
}

// One delete or purge of a version as the command asked it.
struct VersionChange {
  std::string operation;  // "delete" or "purge"
  std::string mode;       // "trash" or "permanent"
  std::string version_id;
  // The revision the user named; a deletion plan for any other revision is refused.
  std::uint64_t revision;
  // Names the local record and its lock, and is sent as the id of the call that makes the change.
  std::string request_id;
  Clock::time_point deadline;
};

// Accepts a plan only if its version, mode and revision are those of the change, so a plan made
// for revision 8 cannot serve a request for revision 7. It takes the plan wrapped in an object
// because it checks both the service's answer and a plan read back from the local record.
Json::Value check_deletion_plan(const Json::Value& answer, const VersionChange& change) {
  if (!answer.isObject() || !member(answer, "plan").isObject()) throw protocol("Cloud deletion plan is invalid");
  const Json::Value& plan = answer["plan"];
  const Json::Value& revision = member(plan, "version_revision");
  if (!whole(text_of(member(plan, "id")), "release_[0-9a-f]{32}") ||
      text_of(member(plan, "version_id")) != change.version_id || text_of(member(plan, "mode")) != change.mode ||
      !revision.isIntegral() || !integer_in(revision, change.revision, change.revision)) {
    throw protocol("Cloud deletion plan does not match the request");
  }
  return plan;
}

Json::Value fetch_deletion_plan(const VersionChange& change) {
  const int32_t budget = metadata_call_budget(change.deadline);
  // Derived from the request id but different from it, since the request id itself is kept for the
  // change call that follows.
  const std::string id = "cloud-" + short_digest(change.request_id + ":deletion-plan");
  return check_deletion_plan(cloud_api_request("POST", "/versions/" + change.version_id + "/deletion-plan",
                                               object({{"mode", change.mode}}), id, budget),
                             change);
}

// Carries out a delete or purge so that it can be repeated under the same request id. The record
// goes from "prepared", saved with the plan before the change is sent, to "completed", saved with
// the answer. A repetition of a completed request returns the stored result without a cloud call;
// a repetition of a prepared one sends the change again with the stored plan.
Json::Value change_version(Store& store, const VersionChange& change) {
  const fs::path dir = store.root / "cloud" / "version-requests";
  ensure_private_directory(store.root / "cloud");
  ensure_private_directory(dir);
  // Request ids enter the file name only after the router has checked them;
  // a name that still holds a separator is refused here all the same.
  if (!whole(change.request_id, "[A-Za-z0-9_-]{1,100}")) throw invalid("Request ID is invalid");
  // Held until the function returns, so it covers reading the record, the cloud calls and both
  // saves. Each request id has its own lock file, so different requests do not exclude each other
  // here.
  const FileLock lock(dir / (change.request_id + ".lock"), false);
  // These three values identify the request. The mode is left out because it follows from the
  // operation, and the timeout is not part of it, so a repetition may allow more time.
  const Json::Value key = object({{"operation", change.operation},
                                  {"version_id", change.version_id},
                                  {"revision", Json::UInt64(change.revision)}});
  const std::string fingerprint = digest(encode(key));
  const fs::path file = dir / (change.request_id + ".json");
  Json::Value record;
  Json::Value plan;
  std::error_code error;
  // symlink_status does not follow links, so a link whose target is gone counts as an existing
  // record and does not start a new request.
  if (fs::exists(fs::symlink_status(file, error))) {
    record = read_json(file);
    // For example, deleting at revision 3 and then reusing the id for revision 4 gives another
    // fingerprint and ends here, before any cloud call.
    if (!record.isObject() || !integer_in(member(record, "schema_version"), 1, 1) ||
        member(record, "fingerprint") != Json::Value(fingerprint)) {
      throw Error("REQUEST_CONFLICT", "Request ID already used with different Cloud version arguments");
    }
    const std::string state = text_of(member(record, "state"));
    if (state == "completed") {
      if (member(record, "result").isObject()) return record["result"];
      throw Error("LOCAL_STATE_INVALID", "Completed Cloud version request has no valid result");
    }
    if (state != "prepared" || !member(record, "plan").isObject()) {
      throw Error("LOCAL_STATE_INVALID", "Cloud version request record is invalid");
    }
    plan = check_deletion_plan(object({{"plan", record["plan"]}}), change);
  } else {
    plan = fetch_deletion_plan(change);
    record = object({{"schema_version", 1},
                     {"request_id", change.request_id},
                     {"fingerprint", fingerprint},
                     {"operation", change.operation},
                     {"version_id", change.version_id},
                     {"revision", Json::UInt64(change.revision)},
                     {"state", "prepared"},
                     {"plan", plan},
                     {"accepted_at", timestamp()}});
    // Must happen before the change is sent. If the process stops after this point, the next run
    // finds the plan and continues with it instead of asking for a new one.
    save_json(file, record);
  }
  Json::Value body = object({{"plan_id", plan["id"]}, {"revision", Json::UInt64(change.revision)}});
  if (change.operation == "purge") body["confirm"] = "permanent";
  const int32_t budget = metadata_call_budget(change.deadline);
  // If this throws, the record stays "prepared" and the command can be repeated with the same
  // request id, which sends the same plan ID and call id again.
  Json::Value answer =
      cloud_api_request("POST", "/versions/" + change.version_id + "/" + change.operation, body, change.request_id,
                        budget);
  if (!answer.isObject()) throw protocol("Cloud version change response is invalid");
  // Added before the result is stored, so a repetition returns the plan as well, just like the
  // first run.
  answer["plan"] = plan;
  record["state"] = "completed";
  record["result"] = answer;
  record["finished_at"] = timestamp();
  save_json(file, record);
  return answer;
}

Json::Value version(Store& store, Args& args, const std::string& request_id) {
  const std::string op = args.words.size() > 2 ? args.words[2] : "";
  if ((op != "delete" && op != "restore" && op != "purge") || args.words.size() != 4 || !args.has("revision")) {
    throw invalid("Use cloud version delete|restore|purge <version-id> --revision <n>");
  }
  std::vector<std::string> allowed{"revision"};
  if (op != "restore") allowed.push_back("plan");
  if (op == "purge") allowed.push_back("confirm");
  reject_unlisted_options(args, allowed, "Cloud version " + op);
  const std::string id = args.words[3];
  // Zero stands for no usable revision and is refused together with a malformed ID, so valid
  // revisions start at 1.
  const std::uint64_t revision = args.number("revision", 0);
  if (!whole(id, "ver_[0-9a-f]{32}") || revision == 0) throw invalid("Cloud version ID or revision is invalid");
  const auto deadline = deadline_after(args, 30000);
  // Restoring needs neither a deletion plan nor a local record: it is one call that carries the
  // revision.
  if (op == "restore") {
    return cloud_api_request("POST", "/versions/" + id + "/restore", object({{"revision", Json::UInt64(revision)}}),
                             request_id, metadata_call_budget(deadline));
  }
  const VersionChange change{op, op == "purge" ? "permanent" : "trash", id, revision, request_id, deadline};
  // Tested before the confirmation, so purge --plan works without --confirm. It asks for the plan
  // but writes no record and does not send the change.
  if (args.has("plan")) return object({{"plan", fetch_deletion_plan(change)}, {"operation", op}, {"changed", false}});
  // The refusal carries a fresh plan in its details, so the user can see what would be deleted.
  // Fetching it is a cloud call, so a timeout or a bad plan can surface here in place of the
  // confirmation error.
  if (op == "purge" && args.get("confirm", "") != "permanent") {
    throw Error("PERMANENT_CONFIRMATION_REQUIRED", "Permanent deletion requires --confirm permanent",
                object({{"plan", fetch_deletion_plan(change)}}));
  }
  return change_version(store, change);
}

// Quota and task test their options themselves: only the common ones pass.
void common_options_only(const Args& args, const std::string& label) {
  reject_unlisted_options(args, {}, label);
}

Json::Value quota(Args& args, const std::string& request_id) {
  word_count(args, 2, "Use cloud quota");
  common_options_only(args, "Cloud quota");
  // The one call gets the whole timeout, without the 300000 ms cap of call_budget. The value is
  // limited before the cast so that it fits int32_t: 3000000000 would become 2147483647.
  const auto timeout = static_cast<int32_t>(std::min<std::uint64_t>(args.number("timeout", 30000), INT32_MAX));
  return object({{"quota", cloud_api_request("GET", "/quota", Json::Value(), request_id, timeout)}});
}

// Pages like paged_listing, but with the task timeout message and its own call ids, hashed from
// the request id, ":list:" and the page number.
Json::Value task_list(const std::string& request_id, Clock::time_point deadline) {
  Json::Value tasks(Json::arrayValue);
  std::string cursor;
  for (std::uint64_t page = 0;;) {
    const std::string path = cursor.empty() ? "/tasks?limit=200" : "/tasks?limit=200&cursor=" + cursor;
    const int32_t budget = task_call_budget(deadline);
    const std::string id = "task-" + short_digest(request_id + ":list:" + std::to_string(page));
    Json::Value answer = cloud_api_request("GET", path, Json::Value(), id, budget);
    if (!answer.isObject() || !member(answer, "tasks").isArray()) throw protocol("Cloud task page is invalid");
    for (Json::Value& task : answer["tasks"]) tasks.append(std::move(task));
    const Json::Value& next = member(answer, "next_cursor");
    // Any cursor that is not a string ends the list here, whereas next_page_cursor refuses one
    // that is neither null nor a string.
    if (!next.isString() || next.asString().empty()) break;
    if (next.asString() == cursor) throw protocol("Cloud task cursor is invalid");
    // The page is counted only after the cursor has passed its pattern; the limit then works as in
    // paged_listing.
    if (!whole(next.asString(), kCursor) || ++page >= kPageLimit) throw protocol("Cloud task cursor is invalid");
    cursor = next.asString();
  }
  return listed("tasks", tasks);
}

Json::Value task(Store& store, Args& args, const std::string& request_id) {
  common_options_only(args, "Cloud task");
  const std::string s = args.words.size() > 2 ? args.words[2] : "";
  const bool list_form = s == "list" && args.words.size() == 3;
  const bool id_form = (s == "show" || s == "cancel" || s == "resume") && args.words.size() == 4;
  if (!list_form && !id_form) throw invalid("Use cloud task list or cloud task show|cancel|resume <task-id>");
  // Handled before the shared deadline is set, because resuming has its own default of 86400000
  // ms, which is 24 hours. The other forms default to 300000 ms, or five minutes.
  if (s == "resume") {
    // The router has held --timeout to 1 .. 86400000 ms.
    return cloud_push_resume(store, args.words[3], static_cast<int>(args.number("timeout", 86400000)));
  }
  const auto deadline = deadline_after(args, 300000);
  if (s == "list") return task_list(request_id, deadline);
  const std::string id = args.words[3];
  if (!whole(id, "task_[0-9a-f]{32}")) throw invalid("Cloud task ID is invalid");
  if (s == "show") {
    return object({{"task", cloud_api_request("GET", "/tasks/" + id, Json::Value(), request_id,
                                              task_call_budget(deadline))}});
  }
  // Cancelling sends the task's current revision, so the task is read first. The read has a
  // derived id, and the request id is left for the cancel call.
  const int32_t read_budget = task_call_budget(deadline);
  const Json::Value read =
      cloud_api_request("GET", "/tasks/" + id, Json::Value(), "task-" + short_digest(request_id + ":read"),
                        read_budget);
  if (!read.isObject() || !integer_in(member(read, "revision"), 1, INT64_MAX)) {
    throw protocol("Cloud task revision is invalid");
  }
  const std::string stage = text_of(member(read, "stage"));
  // A task in one of these stages has already ended, so no cancel is sent and its state is
  // returned. Repeating a cancel that has taken effect therefore succeeds.
  if (stage == "canceled" || stage == "completed" || stage == "failed") {
    return object({{"task", read}, {"next_action", "none"}, {"replayed", true}});
  }
  // The budget is computed again, so the time spent on the read is deducted from what this call
  // may use.
  return cloud_api_request("POST", "/tasks/" + id + "/cancel", object({{"revision", read["revision"]}}), request_id,
                           task_call_budget(deadline));
}

}  // namespace

// Chooses the handler by the word after "cloud"; each one checks its own arguments. Push and pull
// appear in the final message but have no arm here, so they would end in that refusal.
Json::Value cloud_command(Store& store, Args& args, const std::string& request_id) {
  const std::string& s = args.word(1);
  if (s == "account") return account(args, request_id);
  if (s == "catalog") return catalog(args, request_id);
  if (s == "list") return list(args, request_id);
  if (s == "repository") return repository(args, request_id);
  if (s == "versions") return versions(args, request_id);
  if (s == "trash") return trash(args, request_id);
  if (s == "version") return version(store, args, request_id);
  if (s == "quota") return quota(args, request_id);
  if (s == "cache") {
    const std::size_t n = args.words.size();
    if (!((n == 3 && args.word(2) == "list") || (n == 4 && args.word(2) == "remove"))) {
      throw invalid("Use cloud cache list or cloud cache remove <cache-id>");
    }
    // The list form has no ID and passes the empty text, so cache_id is present in both forms.
    return cloud_cache_command(store, args.word(2),
                               object({{"cache_id", n == 4 ? args.word(3) : std::string()}, {"plan", args.has("plan")}}));
  }
  if (s == "task") return task(store, args, request_id);
  throw invalid(
      "Use cloud push, pull, account, catalog, list, repository, versions, version, trash, quota, cache, or task; "
      "run remains a top-level command");
}

// Passing a null clock restores the steady clock, so clock_now can be called at any time.
void set_cloud_words_clock(CloudWordsClock now) { clock_now = now ? now : monotonic; }

}  // namespace orvik::commands
