/*
 * Backs the cloud pages: it builds command lines, runs them through run_cli and turns the JSON
 * answers into text and form descriptions. A command passes from invoke through command_arguments,
 * which adds the process-wide timeout and architecture and then the data root, to
 * invoke_arguments, which unwraps the reply or throws Error. snapshot makes several such calls and
 * gathers their data in one object, and fields flattens that object into display rows. The forms
 * come separately from input_field_descriptors. The second namespace handles image destinations,
 * and its remote_run decides whether command_arguments may add a local root.
 */
#include "frontend/cloud/cloud_ui.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <regex>
#include <cstdlib>
#include <set>

#include "frontend/cli/router.h"
#include "frontend/cloud/session/storage.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

namespace orvik::cloud_ui {

namespace {

// Rejects the empty string too, so set_request_options can hand a passing text to std::stoul
// without meeting its no-digits exception, a sign or leading spaces.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares whole words, which is how request_arguments sees that a caller already supplied an
// option and leaves that choice in place.
bool has_word(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Fields are optional and start blank unless the caller says otherwise. The texts are taken by
// value so that temporaries from ui::text can be moved into the field.
network_ui::Field descriptor(const char* key, std::string label, std::string value = {}, bool required = false) {
  network_ui::Field f;
  f.key = key;
  f.label = std::move(label);
  f.value = std::move(value);
  f.required = required;
  return f;
}

// Puts a title and its hint into a single label, separated by a line break.
std::string two_lines(const char* first, const char* second) { return ui::text(first) + "\n" + ui::text(second); }

// choices and choice_labels are matched by position, so an entry added to one needs its partner at
// the same index in the other. The field's initial value is empty, which is the first choice, the
// one labelled as this architecture.
network_ui::Field arch_field() {
  network_ui::Field f = descriptor("arch", ui::text("guest_arch"));
  f.choices = {"", "x86_64", "aarch64", "i386"};
  f.choice_labels = {ui::text("cloud_this_arch"), "x86_64", "aarch64", "i386"};
  return f;
}

// The value "local" is the same word that target_arguments turns into "--on local" and that
// remote_run treats as not remote, so the three have to change together.
network_ui::Field location_field(const char* label_key) {
  network_ui::Field f = descriptor("location", ui::text(label_key), "local", true);
  f.choices = {"local"};
  f.choice_labels = {ui::text("this_computer")};
  return f;
}

network_ui::Field budget_field() { return descriptor("timeout_ms", ui::text("cloud_transfer_budget")); }

}  // namespace

namespace {

// The options of this process and the lock every read and write takes:
// pages may assemble commands on worker threads while the settings form
// replaces them.
struct SharedOptions {
  std::mutex lock;
  RequestOptions options;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so a worker thread may be the first caller. It returns a reference: the caller must
// take the lock before touching options.
SharedOptions& shared_options() {
  static SharedOptions shared;
  return shared;
}

}  // namespace

// Returns a copy made under the lock. The caller then works with a timeout and architecture from
// the same update, even if the settings form replaces them a moment later.
RequestOptions request_options() {
  SharedOptions& shared = shared_options();
  std::lock_guard<std::mutex> hold(shared.lock);
  return shared.options;
}

// Replaces both options at once; an empty text means no override for that option. Both checks run
// before the lock is taken, so a rejected value throws and leaves the previous pair in force.
void set_request_options(const std::string& timeout, const std::string& arch) {
  if (!timeout.empty()) {
    // The order matters: the length and digit tests come first, so std::stoul sees at most six
    // digits and can neither throw nor overflow. "300000" passes, while "0", "300001" and
    // "1000000" are refused, the last by its length.
    if (timeout.size() > 6 || !all_digits(timeout) || std::stoul(timeout) < 1 || std::stoul(timeout) > 300000) {
      throw Error("INVALID_ARGUMENT", "Request timeout must be 1..300000 milliseconds");
    }
  }
  // Narrower than the choices in arch_field: i386 can be picked for a guest but is refused as a
  // catalog filter.
  if (!arch.empty() && arch != "x86_64" && arch != "aarch64") {
    throw Error("INVALID_ARGUMENT", "Catalog architecture must be x86_64 or aarch64");
  }
  SharedOptions& shared = shared_options();
  std::lock_guard<std::mutex> hold(shared.lock);
  shared.options = RequestOptions{timeout, arch};
}

// Appends the shared options to the commands they apply to. With timeout "5000" and architecture
// "aarch64", {"cloud", "catalog"} becomes cloud catalog --timeout 5000 --arch aarch64, while
// {"cloud", "cache", "list"} comes back unchanged. The tests look at words[0] and words[1], so the
// command name must still be in front.
std::vector<std::string> request_arguments(std::vector<std::string> words) {
  const RequestOptions options = request_options();
  // Also guarantees that words[1] exists, which the later tests guarded by this flag rely on.
  const bool cloud = words.size() >= 2 && words[0] == "cloud";
  // Pushes, pulls and resumed tasks move whole images, so the short request timeout is kept away
  // from them. The push and download forms offer their own timeout_ms field instead.
  const bool long_transfer =
      cloud && (words[1] == "push" || words[1] == "pull" || (words.size() >= 3 && words[1] == "task" && words[2] == "resume"));
  const bool account = !words.empty() && (words[0] == "login" || words[0] == "logout");
  const bool timeout_applies = account || (cloud && !long_transfer && words[1] != "cache");
  if (timeout_applies && !options.timeout.empty() && !has_word(words, "--timeout")) {
    words.push_back("--timeout");
    words.push_back(options.timeout);
  }
  if (cloud && words[1] == "catalog" && !options.arch.empty() && !has_word(words, "--arch")) {
    words.push_back("--arch");
    words.push_back(options.arch);
  }
  return words;
}

// request_arguments has to run before the root is inserted: once "--root" is in front, words[0] is
// no longer the command, and neither the option rules nor remote_run would recognise it. Login,
// logout and remote runs go out without a local root.
std::vector<std::string> command_arguments(const std::filesystem::path& root, std::vector<std::string> words) {
  words = request_arguments(std::move(words));
  const bool account = !words.empty() && (words[0] == "login" || words[0] == "logout");
  if (!account && !image_run_ui::remote_run(words)) {
    words.insert(words.begin(), {"--root", utf8(root)});
  }
  return words;
}

// Returns the data member of a successful reply and turns everything else into an Error. Success
// needs "ok" to be the JSON value true; a reply that is not an object, or has "ok" as text, counts
// as a failure with code CLOUD_ERROR unless its error object names another.
Json::Value invoke_arguments(const std::vector<std::string>& words) {
  const Json::Value envelope = run_cli(words);
  if (envelope.isObject() && envelope["ok"] == Json::Value(true)) return envelope["data"];
  const Json::Value error = envelope.isObject() ? envelope["error"] : Json::Value();
  const std::string code = error.isObject() && error["code"].isString() ? error["code"].asString() : "CLOUD_ERROR";
  std::string message;
  // These two codes get localized guidance in place of the command's own message. Other codes keep
  // that message, with a general text when it is missing or empty. The code itself is passed on
  // unchanged, and snapshot depends on that to recognise a waitlisted account.
  if (code == "LOGIN_REQUIRED") {
    message = ui::text("cloud_login_required");
  } else if (code == "FREE_ACCOUNT_CAPACITY_WAITLISTED") {
    message = ui::text("cloud_waitlist_guidance");
  } else {
    message = string_value(error, "message", "");
    if (message.empty()) message = ui::text("cloud_unavailable");
  }
  throw Error(code, message, error.isObject() ? error["details"] : Json::Value());
}

Json::Value invoke(const std::filesystem::path& root, const std::vector<std::string>& words) {
  return invoke_arguments(command_arguments(root, words));
}

// Sample data with the members that snapshot collects, so fields can render it without running a
// command. The trash is an explicit empty array, which exercises the empty-list row.
Json::Value fixture() {
  Json::Value s = object({{"schema_version", 1}});
  s["account"] = object({{"user_id", "user_sample"},
                         {"plan_id", "plan_standard"},
                         {"quota_bytes", Json::UInt64(107374182400ULL)},
                         {"max_concurrent_transfers", 4},
                         {"policy_version", "2026-01"}});
  s["quota"] = object({{"used_bytes", Json::UInt64(1610612736ULL)},
                       {"quota_bytes", Json::UInt64(107374182400ULL)},
                       {"reserved_bytes", Json::UInt64(536870912ULL)}});
  s["repositories"].append(object({{"id", "repo_" + std::string(32, '1')},
                                   {"slug", "team-images"},
                                   {"display_name", "Team images"},
                                   {"updated_at", "2026-01-02T03:04:05Z"}}));
  Json::Value system = object({{"system_slug", "debian"},
                               {"display_name", "Debian"},
                               {"summary", "A small Debian system"},
                               {"updated_at", "2026-01-02T03:04:05Z"}});
  system["architectures"].append("x86_64");
  system["architectures"].append("aarch64");
  s["systems"].append(system);
  s["tasks"].append(object({{"id", "task_" + std::string(32, '2')},
                            {"direction", "upload"},
                            {"stage", "transferring"},
                            {"completed_bytes", Json::UInt64(1073741824ULL)},
                            {"total_bytes", Json::UInt64(4294967296ULL)}}));
  s["caches"].append(object({{"cache_id", "cache_" + std::string(32, '3')},
                             {"repository_slug", "team-images"},
                             {"version_label", "v1"},
                             {"stored_bytes", Json::UInt64(268435456ULL)},
                             {"state", "complete"}}));
  s["trash"] = Json::Value(Json::arrayValue);
  return s;
}

namespace {

// The member of a command's data, null when absent.
Json::Value data_member(const Json::Value& data, const char* name) {
  return data.isObject() && data.isMember(name) ? data[name] : Json::Value();
}

}  // namespace

// When ORVIK_NATIVE_CLOUD_FIXTURE is set, its value replaces the live commands: empty or "1"
// selects the built-in sample, and other values are read as the path of a JSON file. Otherwise the
// sections are fetched one after another, and an error outside the waitlist case ends the whole
// snapshot.
Json::Value snapshot(const std::filesystem::path& root, SnapshotSection section) {
  if (const char* fixture_value = std::getenv("ORVIK_NATIVE_CLOUD_FIXTURE")) {
    const std::string value = fixture_value;
    if (value.empty() || value == "1") return fixture();
    return read_json(std::filesystem::path(value));
  }
  Json::Value s = object({{"schema_version", 1}});
  // The name in the snapshot and the name in the command's data can differ: the trash list arrives
  // as "versions". A member absent from the data is stored as null, which fields shows as an empty
  // list.
  const auto read = [&](const char* member, std::vector<std::string> words, const char* from) {
    s[member] = data_member(invoke(root, words), from);
  };
  try {
    read("account", {"cloud", "account"}, "account");
    read("quota", {"cloud", "quota"}, "quota");
  } catch (const Error& e) {
    // Only the waitlist refusal is survivable. The account is then rebuilt from the stored
    // credentials, with a dash if they hold no user id, and marked waitlisted so that fields shows
    // guidance in place of plan and usage. This also overwrites an account that was read before
    // the quota call failed.
    if (e.code != "FREE_ACCOUNT_CAPACITY_WAITLISTED") throw;
    const Json::Value credentials = cloud_credentials_read(false);
    s["account"] = object({{"user_id", string_value(data_member(credentials, "account"), "globalUserId", "\u2014")},
                           {"admission_status", "waitlisted"}});
    // Keeps the waitlisted snapshot free of a quota entry, whichever of the two reads was refused.
    s.removeMember("quota");
  }
  read("repositories", {"cloud", "list"}, "repositories");
  read("systems", {"cloud", "catalog"}, "systems");
  read("tasks", {"cloud", "task", "list"}, "tasks");
  read("caches", {"cloud", "cache", "list"}, "caches");
  read("trash", {"cloud", "trash"}, "versions");
  return s;
}

// The stage comes from command data, so it is checked against a fixed set before being joined into
// a text key; an unfamiliar stage reads as unknown instead of producing a key with no text. A new
// stage needs an entry here as well as its text. "starting" shares the preflight wording.
std::string transfer_stage(const std::string& stage) {
  static const std::set<std::string> known = {"preflight",     "reserving",      "transferring",    "verifying",
                                              "committing",    "paused",         "waiting_client",  "waiting_network",
                                              "awaiting_login", "failed",        "canceled"};
  if (stage == "completed") return ui::text("completed");
  if (stage == "starting") return ui::text("cloud_stage_preflight");
  if (known.count(stage) != 0) return ui::text("cloud_stage_" + stage);
  return ui::text("unknown");
}

// Wraps the text in the Unicode left-to-right embedding and its closing mark, so slugs, sizes and
// similar runs keep their order inside Arabic lines. The marks become part of the string, which is
// why fields applies this to labels and leaves identifiers in values bare.
std::string ltr_label(const std::string& text) {
  if (text.empty() || ui::locale() != "ar") return text;
  return "\u202a" + text + "\u202c";
}

namespace {

const char* const kSeparator = "  \u00b7  ";
const char* const kDash = "\u2014";

// The member of a record, null when the record is not an object or lacks it.
const Json::Value& at(const Json::Value& record, const char* name) { return member(record, name); }

// An unsigned byte count; 0 for anything that is not one (a count given as
// text or as an object reads as nothing rather than failing the page).
std::uint64_t count_of(const Json::Value& value) { return value.isUInt64() ? value.asUInt64() : 0; }

std::string text_or(const Json::Value& record, const char* name, const std::string& fallback) {
  return string_value(record, name, fallback);
}

// string_value of the first member, or of the second when the first has no
// text; the second is looked up only then.
std::string either(const Json::Value& record, const char* first, const char* second, const std::string& fallback) {
  // The type test mirrors the kinds string_value can print. An empty string still counts as text,
  // so it is returned as it is and the second name is not tried.
  const Json::Value& a = at(record, first);
  if (a.isString() || a.isBool() || a.isUInt64() || a.isInt64()) return string_value(record, first, fallback);
  return text_or(record, second, fallback);
}

// Ties a snapshot member to its row key, its section title and the text shown when the list is
// empty; the last two are text keys, not finished texts.
struct ListShape {
  const char* member;
  const char* key;
  const char* section;
  const char* empty;
};

}  // namespace

// Builds rows in a fixed order: account, plan and storage, then the five lists. Labels are for
// reading, while the values of list rows carry the bare identifier. Absent or mistyped data gives
// a dash, a zero count or an empty-list row, so a partial snapshot still renders.
std::vector<DisplayField> fields(const Json::Value& snapshot) {
  std::vector<DisplayField> out;
  const Json::Value& account = at(snapshot, "account");
  const Json::Value& quota = at(snapshot, "quota");
  const std::string account_section = ui::text("cloud_account");
  out.push_back({"account", account_section, text_or(account, "user_id", kDash), account_section});
  // string_value turns a boolean into localized words, so the isString test makes sure that the
  // match came from a real status text.
  if (text_or(account, "admission_status", "") == "waitlisted" && at(account, "admission_status").isString()) {
    out.push_back({"quota", ui::text("cloud_storage") + "\n" + ui::text("cloud_waitlist_guidance"),
                   ui::text("cloud_waitlisted"), account_section});
  } else {
    // The quota record's limit wins, with the account's as the fallback when it is absent or null.
    // The sample data gives "1.5 GiB / 100.0 GiB".
    const Json::Value& total = at(quota, "quota_bytes").isNull() ? at(account, "quota_bytes") : at(quota, "quota_bytes");
    out.push_back({"plan", ui::text("cloud_plan"), text_or(account, "plan_id", kDash), account_section});
    out.push_back({"quota", ui::text("cloud_storage"),
                   bytes(count_of(at(quota, "used_bytes"))) + " / " + bytes(count_of(total)), account_section});
    out.push_back({"reserved", ui::text("cloud_reserved"), bytes(count_of(at(quota, "reserved_bytes"))),
                   account_section});
    out.push_back({"concurrency", ui::text("cloud_concurrency"), text_or(account, "max_concurrent_transfers", kDash),
                   account_section});
  }
  static const ListShape lists[] = {
      {"repositories", "repositories", "cloud_private_repositories", "cloud_empty_repositories"},
      {"systems", "official", "cloud_official_catalog", "cloud_empty_official"},
      {"tasks", "tasks", "cloud_transfers", "cloud_empty_transfers"},
      {"caches", "cache", "cloud_storage", "cloud_empty_cache"},
      {"trash", "trash", "cloud_storage", "cloud_empty_trash"},
  };
  for (const ListShape& list : lists) {
    const Json::Value& entries = at(snapshot, list.member);
    const std::string section = ui::text(list.section);
    if (!entries.isArray() || entries.empty()) {
      // An empty or non-array list still yields one row, keyed by the bare list key with no index.
      out.push_back({list.key, section, ui::text(list.empty), section});
      continue;
    }
    const std::string member = list.member;
    for (Json::ArrayIndex i = 0; i < entries.size(); ++i) {
      const Json::Value& e = entries[i];
      std::string label, value;
      if (member == "repositories") {
        const std::string slug = text_or(e, "slug", kDash);
        const std::string name = text_or(e, "display_name", slug);
        // A repository without a display name falls back to its slug, and this comparison then
        // keeps the slug from appearing twice.
        label = name == slug ? name : name + kSeparator + ltr_label(slug);
        value = either(e, "id", "repository_id", kDash);
      } else if (member == "systems") {
        label = text_or(e, "display_name", kDash);
        const Json::Value& architectures = at(e, "architectures");
        if (architectures.isArray()) {
          for (const Json::Value& arch : architectures) {
            label += kSeparator + ltr_label(arch.isString() ? arch.asString() : kDash);
          }
        }
        const std::string summary = text_or(e, "summary", "");
        if (!summary.empty()) label += "\n" + summary;
        value = "official://" + text_or(e, "system_slug", kDash) + ":latest";
      } else if (member == "tasks") {
        const std::string direction = either(e, "direction", "kind", kDash);
        label = ui::text(direction == "upload"     ? "cloud_upload"
                         : direction == "download" ? "cloud_download"
                                                   : "cloud_transfers");
        label += kSeparator + transfer_stage(text_or(e, "stage", kDash));
        const Json::Value &total = at(e, "total_bytes"), &done = at(e, "completed_bytes");
        // Progress is added only when both counts are usable and the total is not zero, so a task
        // whose size is not yet known shows just direction and stage. The sample task ends in "1.0
        // GiB / 4.0 GiB".
        if (total.isUInt64() && total.asUInt64() != 0 && done.isUInt64()) {
          label += kSeparator + ltr_label(bytes(done.asUInt64()) + " / " + bytes(total.asUInt64()));
        }
        value = either(e, "id", "task_id", kDash);
      } else if (member == "caches") {
        label = either(e, "repository_slug", "cache_id", kDash) + kSeparator +
                either(e, "version_label", "selector", kDash) + kSeparator +
                ltr_label(bytes(count_of(at(e, "stored_bytes"))));
        value = text_or(e, "cache_id", kDash);
      } else {
        // Worked out before the label because the identifier doubles as the label when the version
        // has no name.
        value = either(e, "version_id", "id", kDash);
        label = either(e, "version_label", "label", value) + kSeparator +
                ltr_label(either(e, "purge_after", "delete_after", kDash));
      }
      // The index is the entry's position in this snapshot, as in "official.0", so the same key
      // can mean another entry after a reload. The value is what identifies the entry.
      out.push_back({std::string(list.key) + "." + std::to_string(i), label, value, section});
    }
  }
  return out;
}

// Push and cache are labelled as a preflight rather than as the final action. The switch has no
// default, which lets compilers warn about an unhandled action; the text after it covers values
// outside the enumeration.
std::string submit_label(InputAction action) {
  switch (action) {
    case InputAction::create_repository: return ui::text("cloud_create_repository");
    case InputAction::push: return ui::text("cloud_preflight");
    case InputAction::download: return ui::text("cloud_download");
    case InputAction::run: return ui::text("image_run");
    case InputAction::cancel_transfer: return ui::text("cloud_cancel_transfer");
    case InputAction::resume_transfer: return ui::text("cloud_resume_transfer");
    case InputAction::cache: return ui::text("cloud_preflight");
    case InputAction::export_image: return ui::text("image_export");
  }
  return ui::text("save");
}

// A null result means that the command had nothing to report, so it reads as done. Strings are
// shown without JSON quotes, and other values are encoded as JSON.
std::string result_text(const Json::Value& value) {
  if (value.isNull()) return ui::text("cloud_done");
  if (value.isString()) return value.asString();
  return encode(value);
}

// Prints a scalar member as display text. Booleans become the localized yes or no, so the result
// is not suited to comparing flags. Null, arrays, objects and fractional numbers give the
// fallback, but an empty string is returned as found.
std::string string_value(const Json::Value& object, const std::string& name, const std::string& fallback) {
  if (!object.isObject()) return fallback;
  const Json::Value* v = object.find(name.data(), name.data() + name.size());
  if (v == nullptr) return fallback;
  if (v->isString()) return v->asString();
  if (v->isBool()) return ui::text(v->asBool() ? "yes" : "no");
  // isUInt64/isInt64 hold for integral doubles in range too (3.0 is 3).
  if (v->isUInt64()) return std::to_string(v->asUInt64());
  if (v->isInt64()) return std::to_string(v->asInt64());
  return fallback;
}

// Divides by 1024 until the value drops below it or TiB is reached: 1536 gives "1.5 KiB" and 1023
// stays "1023 B". Larger counts stay in TiB, so 2^50 bytes reads "1024.0 TiB".
std::string bytes(std::uint64_t count) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(count);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
  return text;
}

// Lists the inputs of an action in display order. The given text prefills the machine field of
// push and export and is ignored by the other actions.
std::vector<network_ui::Field> input_field_descriptors(InputAction action, const std::string& given) {
  std::vector<network_ui::Field> f;
  switch (action) {
    case InputAction::create_repository:
      f.push_back(descriptor("slug", ui::text("cloud_repository_slug"), "", true));
      f.push_back(descriptor("name", ui::text("name"), "", true));
      break;
    case InputAction::push:
      f.push_back(descriptor("vm", ui::text("cloud_vm_reference"), given, true));
      f.push_back(descriptor("repository", ui::text("cloud_repository_slug"), "", true));
      f.push_back(descriptor("version", ui::text("cloud_version_label")));
      f.push_back(budget_field());
      break;
    case InputAction::download:
      f.push_back(descriptor("reference", two_lines("cloud_reference", "cloud_reference_hint"), "", true));
      f.push_back(location_field("download_location"));
      f.push_back(arch_field());
      f.push_back(budget_field());
      break;
    case InputAction::run: {
      f.push_back(descriptor("reference", two_lines("image_source", "image_source_hint"), "", true));
      f.push_back(location_field("execution_location"));
      f.push_back(descriptor("name", ui::text("name"), ui::text("new_vm_name"), true));
      f.push_back(descriptor("init_user", two_lines("cloud_init_user", "cloud_init_hint")));
      f.push_back(descriptor("ssh_public_key", ui::text("cloud_public_key_file")));
      f.push_back(descriptor("network_map", ui::text("cloud_network_map_file")));
      network_ui::Field networks = descriptor("configure_networks", ui::text("cloud_configure_networks"), "off");
      networks.choices = {"off", "on"};
      f.push_back(std::move(networks));
      f.push_back(arch_field());
      f.push_back(budget_field());
      break;
    }
    case InputAction::cancel_transfer:
    case InputAction::resume_transfer:
      f.push_back(descriptor("task", ui::text("cloud_task_id"), "", true));
      break;
    case InputAction::cache:
      f.push_back(descriptor("cache", ui::text("cloud_cache_id"), "", true));
      break;
    case InputAction::export_image:
      f.push_back(descriptor("vm", ui::text("cloud_local_vm"), given, true));
      f.push_back(descriptor("output", ui::text("image_output"), "", true));
      f.push_back(budget_field());
      break;
  }
  return f;
}

}  // namespace orvik::cloud_ui

namespace orvik::image_run_ui {

// Lists the data roots that can receive an image, as pairs of destination and label. A registry
// without a roots array gives an empty list, and unsuitable roots are skipped, but a malformed or
// repeated identifier among the suitable ones throws and discards the whole list.
std::vector<std::pair<std::string, std::string>> destinations(const Json::Value& registry) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!registry.isObject() || !registry["roots"].isArray()) return out;
  std::set<std::string> seen;
  const Json::Value yes(true), online("online"), manager("manager");
  for (const Json::Value& root : registry["roots"]) {
    if (!root.isObject()) continue;
    // JSON comparison includes the type, so a flag must be the boolean true; the text "true" or a
    // missing member excludes the root.
    if (root["manager_remote"] != yes || root["available"] != yes || root["connection_state"] != online ||
        root["manager_role"] != manager) {
      continue;
    }
    const std::string node = text_of(root["node_id"]);
    const std::string root_id = text_of(root["root_id"]);
    const std::string destination = node + "/" + root_id;
    // Called for its check alone: it throws unless the pair has the exact form that will later be
    // accepted as a destination.
    target_arguments(destination);
    if (!seen.insert(destination).second) throw Error("INVENTORY_INVALID", "Duplicate image destination");
    const std::string name = root["node_name"].isString() ? root["node_name"].asString() : node;
    out.emplace_back(destination, name + " \u00b7 " + root_id);
  }
  return out;
}

// Converts a chosen destination into command options. "local" gives --on local; a node and root
// joined by a slash give --on with the node and --root-id with the root. The pattern must match
// the whole text, with 32 lowercase hex digits in each identifier.
std::vector<std::string> target_arguments(const std::string& destination) {
  if (destination == "local") return {"--on", "local"};
  static const std::regex pattern("(node-[0-9a-f]{32})/(root-[0-9a-f]{32})");
  std::smatch m;
  if (!std::regex_match(destination, m, pattern)) {
    throw Error("INVALID_ARGUMENT", "Select this computer or an authorized node data root");
  }
  return {"--on", m[1].str(), "--root-id", m[2].str()};
}

// Tells whether a command works on another node, in which case command_arguments leaves out
// --root. A push is remote when its third word is a node and machine reference; run and pull are
// remote when --on names something other than "local".
bool remote_run(const std::vector<std::string>& words) {
  if (words.size() >= 3 && words[0] == "cloud" && words[1] == "push" &&
      std::regex_match(words[2], std::regex("node-[0-9a-f]{32}/vm-[0-9a-f]{32}"))) {
    return true;
  }
  const bool run = words.size() >= 2 && words[0] == "run";
  const bool pull = words.size() >= 2 && words[0] == "cloud" && words[1] == "pull";
  if (!run && !pull) return false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    // The first --on decides, in either spelling: "--on local" and "--on=local" are both local. A
    // trailing --on with no value counts as local too, and the bounds test keeps the lookahead
    // inside the vector.
    if (words[i] == "--on") return i + 1 < words.size() && words[i + 1] != "local";
    if (words[i].rfind("--on=", 0) == 0) return words[i].substr(5) != "local";
  }
  return false;
}

}  // namespace orvik::image_run_ui
