// The library pages of the manager's cloud menu: private repositories,
// the versions of a repository (or the recently deleted ones) with their
// recorded changes, and the local download caches. Each page lists, shows,
// acts on the user's choice and lists again; every command goes through the
// page's `run` callback, every change of a version through the journal.
#include <map>

#include "frontend/cloud/cloud_workflow.h"
#include "frontend/cloud/page_loop.h"
#include "frontend/image/cloud_patterns.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/field.h"
#include "frontend/ui/text/text.h"

namespace orvik::cloud_library_ui {

namespace {

using cloud_pages::Act;
using cloud_pages::Build;
using cloud_pages::error_text;
using cloud_pages::page_action;
using cloud_ui::string_value;
using Listed = ListedEntries;

const char* const kDot = " \u00b7 ";

// Common frame of the pages here. Title and heading arrive as finished text, while empty_key is
// looked up. The primary value is the id of one of the actions that the caller adds afterwards.
native_list::Page library_page(const std::string& title, const std::string& heading, const char* empty_key,
                               const char* primary) {
  native_list::Page page;
  page.title = title;
  page.heading = heading;
  page.empty_text = ui::text(empty_key);
  page.primary = primary;
  return page;
}

// The listed array of a command's data; an empty array when it has none.
const Json::Value& listed_array(const Json::Value& data, const char* name) {
  // Static, so the returned reference stays valid. Otherwise the reference points into data, which
  // the caller must keep alive while using it.
  static const Json::Value none(Json::arrayValue);
  const Json::Value& entries = member(data, name);
  return entries.isArray() ? entries : none;
}

// The identity of a listed entry: it becomes a command word, so only a text
// of the entry kind's own pattern counts as one.
std::string identity(const std::string& id, const std::regex& pattern, const char* message) {
  // One bad id fails the whole listing; its row is not skipped.
  if (!cloud_match(id, pattern)) throw Error("CLOUD_PROTOCOL_ERROR", message);
  return id;
}

// The object listed under the key (the last one of that key), or null.
const Json::Value& listed_entry(const Listed& listed, const std::string& key) {
  // The map holds pointers into the JSON of the current listing, so the result may be used only
  // while that document exists.
  static const Json::Value none;
  const auto it = listed.find(key);
  return it == listed.end() ? none : *it->second;
}

std::uint64_t stored_bytes(const Json::Value& entry) {
  const Json::Value& v = member(entry, "stored_bytes");
  // A missing, negative or textual size counts as 0, so the row can still be shown.
  return v.isUInt64() ? v.asUInt64() : 0;
}

std::uint64_t revision_of(const Json::Value& version) {
  const Json::Value& v = member(version, "revision");
  // isUInt64 alone would also accept a real number such as 3.0, so the type is tested first. The
  // result 0 means there is no usable revision, and versions_page offers no change for such a
  // version.
  const bool integer = v.type() == Json::intValue || v.type() == Json::uintValue;
  return integer && v.isUInt64() ? v.asUInt64() : 0;
}

std::string version_label(const Json::Value& v) {
  return string_value(v, "label", string_value(v, "version_label", string_value(v, "id", "")));
}

// The journal's pending record. A record that cannot be read keeps the
// versions page closed; its failure names the file that holds it.
Json::Value pending_record(const native_request_journal::Journal& journal, const std::string& root) {
  try {
    return journal.pending();
  } catch (const Error& e) {
    // The path is only reported and the file is left as it is. The original code and message
    // travel along as the cause.
    const std::string file = utf8(std::filesystem::path(root) / "forms" / "gui-pending-cloud-versions.json");
    throw Error("INVALID_STATE", "Native request record is invalid; preserve it for diagnosis",
                object({{"path", file}, {"cause", object({{"code", e.code}, {"message", std::string(e.what())}})}}));
  }
}

}  // namespace

void repositories(const native_list::Form& form, const native_list::Choose& choose,
                  const native_list::Confirm& review, const native_list::Run& run,
                  const native_request_journal::Journal& journal, const std::string& root) {
  // Shared by the two callbacks below: build fills it from the fresh listing, and the action looks
  // up the chosen row in it.
  Listed listed;
  const std::string title = ui::text("cloud_private_repositories");
  const Build build = [&](const Json::Value& data, std::string&) {
    native_list::Page page = library_page(title, root, "cloud_empty_repositories", "versions");
    page.columns = {ui::text("name"), ui::text("cloud_repository_slug"), "ID"};
    // The old pointers refer to the previous turn's listing, which no longer exists, so they are
    // dropped before new ones are stored.
    listed.clear();
    for (const Json::Value& r : listed_array(data, "repositories")) {
      const std::string id =
          identity(string_value(r, "id", ""), repository_pattern(), "Repository identity is missing");
      listed[id] = &r;
      const std::string slug = string_value(r, "slug", "");
      // The name falls back step by step: without a display name the slug is shown, and with an
      // empty slug the id.
      page.rows.push_back({id, {string_value(r, "display_name", slug.empty() ? id : slug), slug, id}});
    }
    page.actions = {page_action("versions", "cloud_versions", true), page_action("details", "details", true),
                    page_action("refresh", "refresh", false)};
    return page;
  };
  // No step runs before the listing, because this page changes nothing itself; versions() does its
  // own check for a pending request.
  cloud_pages::page_loop(
      choose, nullptr, [&] { return run({"cloud", "list"}); }, build,
      [&](const native_list::Choice& choice, std::string&) {
        const Json::Value& repository = listed_entry(listed, choice.row);
        if (choice.action == "details") {
          cloud_workflow_ui::details(form, title, repository);
          return;
        }
        const std::string name = string_value(repository, "display_name", string_value(repository, "slug", ""));
        // Opens a nested page and returns when that closes, after which the repositories are
        // listed again. An Error that escapes from it is caught by this page's loop and shown as a
        // notice.
        versions(choice.row, name, false, form, choose, review, run, journal, root);
      });
}

// Builds the page and fills listed with pointers into listing, so the caller must keep listing
// alive as long as it uses listed.
native_list::Page versions_page(const Json::Value& listing, bool trash, const std::string& repository_name,
                                const std::string& root, Listed& listed) {
  native_list::Page page = library_page(ui::text(trash ? "cloud_trash" : "cloud_versions"),
                                        repository_name.empty() ? root : root + "\n" + repository_name,
                                        trash ? "cloud_empty_trash" : "cloud_empty_versions", "details");
  page.columns = {ui::text("version"), ui::text("status"), ui::text("cloud_storage"), "ID"};
  listed.clear();
  std::vector<std::string> eligible;
  const Json::Value& versions = listed_array(listing, "versions");
  page.rows.reserve(versions.size());
  for (const Json::Value& v : versions) {
    const std::string id = identity(string_value(v, "id", string_value(v, "version_id", "")), version_pattern(),
                                    "Version identity is missing");
    const std::string state = string_value(v, "state", "");
    page.rows.push_back({id, {version_label(v), state, cloud_ui::bytes(stored_bytes(v)), id}});
    // A row is shown for every version, but a change is offered only in the matching state and
    // with a revision above 0. For example, an active version with revision 0 can be viewed but
    // not deleted.
    const bool in_state = trash ? (state == "trash" || state == "trashed") : state == "active";
    if (in_state && revision_of(v) > 0) eligible.push_back(id);
    listed[id] = &v;
  }
  // Called only after the loop has filled eligible, and copies it into the action. Calling it
  // earlier would give an incomplete list of rows.
  const auto change = [&](const char* id, const char* label_key) {
    native_list::Action a = page_action(id, label_key, true);
    a.row_keys = eligible;
    return a;
  };
  page.actions.push_back(page_action("details", "details", true));
  if (trash) {
    // The action ids are also the operation words of the command that versions() builds, and
    // recorded_arguments() accepts just these three. Renaming one here alone would break the
    // change.
    page.actions.push_back(change("restore", "cloud_restore_version"));
    page.actions.push_back(change("purge", "cloud_purge_version"));
  } else {
    page.actions.push_back(change("delete", "cloud_trash_version"));
  }
  page.actions.push_back(page_action("refresh", "refresh", false));
  return page;
}

void versions(const std::string& repository, const std::string& repository_name, bool trash,
              const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
              const native_list::Run& run, const native_request_journal::Journal& journal, const std::string& root) {
  Listed listed;
  const std::string title = ui::text(trash ? "cloud_trash" : "cloud_versions");
  const auto listing = [&] {
    // The trash command takes no repository word, so in that mode its listing is not narrowed to
    // the repository passed in.
    return trash ? run({"cloud", "trash"}) : run({"cloud", "versions", repository});
  };
  const Build build = [&](const Json::Value& data, std::string&) { return versions_page(data, trash, repository_name, root, listed); };
  const Act act = [&](const native_list::Choice& choice, std::string& notice) {
    const Json::Value& version = listed_entry(listed, choice.row);
    if (choice.action == "details") {
      cloud_workflow_ui::details(form, title, version);
      return;
    }
    // A lifecycle change: preview, question, record, then the change
    // itself from the record.
    const std::string& operation = choice.action;
    // Gives six words, such as cloud version delete ID --revision 7. The revision is the one
    // listed on the page, and recorded_arguments() later checks this same layout.
    std::vector<std::string> words = {"cloud", "version", operation, choice.row, "--revision",
                                      std::to_string(revision_of(version))};
    Json::Value plan;
    // Restore has no preview, so its plan stays null. The others add --plan to a copy, which keeps
    // that word out of the command that is recorded and run.
    if (operation != "restore") {
      std::vector<std::string> preview = words;
      preview.push_back("--plan");
      plan = run(preview);
    }
    std::string message = ui::text(operation == "purge"    ? "cloud_purge_version"
                                   : operation == "delete" ? "cloud_trash_version"
                                                           : "cloud_restore_version") +
                          "\n" + version_label(version) + "\n" + choice.row + "\n\n" + ui::text("cloud_version_only") +
                          "\n";
    if (!plan.isNull()) message += "\n" + network_ui::json_text(plan);
    // A refusal returns before anything is recorded, so it leaves no pending request.
    if (!review(message)) return;
    // Added only after the user agreed. It brings a purge to eight words, and recorded_arguments()
    // rejects a purge without them.
    if (operation == "purge") words.insert(words.end(), {"--confirm", "permanent"});
    Json::Value arguments(Json::arrayValue);
    for (const std::string& w : words) arguments.append(w);
    // The signature is the encoded argument list, which ties the record to exactly these words.
    // The plan is kept for the details view and is not used when the change is carried out.
    const Json::Value record = object(
        {{"request_id", uuid()}, {"signature", encode(arguments)}, {"arguments", arguments}, {"plan", plan}});
    // Recorded before the command runs: if the program stops midway, the request and its id
    // survive, and pending() offers it when the page is next opened.
    journal.begin(record);
    execute_record(record, run, journal);
    // Reached only on success, because execute_record() throws on failure.
    notice = ui::text("cloud_done");
  };
  cloud_pages::page_loop(
      choose, [&] { return pending(form, choose, review, run, journal, root); }, listing, build, act);
}

// Turns a record back into command words and throws INVALID_STATE unless it has the form that
// versions() writes. New records and those read from the journal pass through the same checks.
std::vector<std::string> recorded_arguments(const Json::Value& record) {
  const Json::Value& arguments = member(record, "arguments");
  if (!arguments.isArray()) throw Error("INVALID_STATE", "Cloud version request has no arguments");
  std::vector<std::string> words;
  for (const Json::Value& a : arguments) {
    if (!a.isString()) throw Error("INVALID_STATE", "Invalid Cloud version request argument");
    words.push_back(a.asString());
  }
  const auto mismatch = [] {
    return Error("INVALID_STATE", "Cloud version request does not match its saved operation");
  };
  // The count is tested first, so the indexes up to words[5] exist in the tests that follow.
  if ((words.size() != 6 && words.size() != 8) || words[0] != "cloud" || words[1] != "version" ||
      (words[2] != "delete" && words[2] != "restore" && words[2] != "purge") ||
      !cloud_match(words[3], version_pattern()) || words[4] != "--revision") {
    throw mismatch();
  }
  if (network_ui::integer(words[5]) == 0) throw mismatch();
  const bool purge = words[2] == "purge";
  // Ties the count to the operation. A delete with eight words passes the first test but fails
  // here, as does a purge with six.
  if (purge ? (words.size() != 8 || words[6] != "--confirm" || words[7] != "permanent") : words.size() != 6) {
    throw mismatch();
  }
  // The request id goes out as a command word too: only the kind the page
  // writes (32 lower-case hexadecimal digits) is sent.
  const Json::Value& id = member(record, "request_id");
  // The arguments are encoded again and compared, so a record whose words were changed without its
  // signature is refused.
  if (member(record, "signature") != Json::Value(encode(arguments)) || !id.isString() ||
      !full_match(id.asString(), "[0-9a-f]{32}")) {
    throw mismatch();
  }
  return words;
}

// Runs a recorded change and settles its record: resolved on success, otherwise usually kept with
// the error. Failures are thrown on to the caller.
void execute_record(const Json::Value& record, const native_list::Run& run,
                    const native_request_journal::Journal& journal) {
  // Checked outside the try block, so a malformed record throws before anything is sent and is not
  // written again.
  std::vector<std::string> words = recorded_arguments(record);
  const std::string id = record["request_id"].asString();
  const bool purge = words[2] == "purge";
  // The id is added to the local copy only. The recorded arguments stay at six or eight words and
  // still match their signature when the request is resumed.
  words.insert(words.end(), {"--request-id", id});
  try {
    run(words);
    // Inside the same try block as the command: if the change succeeds but resolving throws an
    // Error, the record is kept, and a resume sends the same request id.
    journal.resolve(id);
  } catch (const Error& e) {
    // A first definite refusal of a trash or restore ends the record; any
    // other failure stays pending with its error, to be completed later
    // under the same request id.
    if (!record.isMember("last_error") && !purge && (e.code == "VERSION_CONFLICT" || e.code == "QUOTA_EXCEEDED")) {
      journal.resolve(id);
      throw;
    }
    // Works on a copy with the same request id and arguments, so only the error changes between
    // attempts.
    Json::Value kept = record;
    kept["last_error"] = object({{"code", e.code}, {"message", std::string(e.what())}, {"details", e.details}});
    journal.begin(kept);
    throw;
  }
}

// Shows the unfinished request until it is settled. True means none is left and the versions may
// be listed; false means the user left it pending, which also closes the versions page.
bool pending(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& confirm,
             const native_list::Run& run, const native_request_journal::Journal& journal, const std::string& root) {
  const std::string title = ui::text("pending_request");
  std::string resume_notice;
  for (;;) {
    // Read again on every turn, because a resume may have settled the record. After a success it
    // is null and the function returns true.
    const Json::Value record = pending_record(journal, root);
    if (record.isNull()) return true;
    const std::vector<std::string> words = recorded_arguments(record);
    const std::string id = record["request_id"].asString();
    native_list::Page page = library_page(title, root, "", "details");
    page.empty_text.clear();
    page.selected = "pending";
    page.note = resume_notice;
    // An error saved in the record takes the place of the notice from this session, so it is also
    // shown after a restart.
    const Json::Value& last = member(record, "last_error");
    if (last.isObject()) page.note = string_value(last, "code", "") + ": " + string_value(last, "message", "");
    page.columns = {ui::text("name"), ui::text("version"), ui::text("request_id")};
    page.rows.push_back({"pending", {words[2], words[3], id}});
    page.actions = {page_action("details", "details", true), page_action("resume", "resume_original_request", true)};
    const std::optional<native_list::Choice> choice = choose(page);
    if (!choice || !native_list::allowed(page, *choice)) return false;
    if (choice->action == "details") {
      cloud_workflow_ui::details(form, title, record);
      continue;
    }
    // Declining returns to the page and leaves the record as it was.
    if (!confirm(ui::text("resume_original_request") + "\n" + words[2] + kDot + words[3] + "\n" + id)) continue;
    try {
      execute_record(record, run, journal);
    } catch (const Error& e) {
      // Not thrown on: execute_record() has already decided whether the record stays, and the next
      // turn reads the journal to find out.
      resume_notice = error_text(e);
    }
  }
}

// Lists the local downloads and removes one after a preview and a question. Removal is not
// journaled, so a failure only appears as a notice and leaves nothing to resume.
void cache(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
           const native_list::Run& run, const std::string& root) {
  Listed listed;
  const std::string title = ui::text("cloud_local_cache");
  const Build build = [&](const Json::Value& data, std::string&) {
    native_list::Page page = library_page(title, root, "cloud_empty_cache", "details");
    page.columns = {ui::text("name"), ui::text("version"), ui::text("cloud_storage"), ui::text("status")};
    listed.clear();
    for (const Json::Value& c : listed_array(data, "caches")) {
      const std::string id = identity(string_value(c, "cache_id", ""), cache_pattern(), "Cache identity is missing");
      listed[id] = &c;
      page.rows.push_back({id,
                           {string_value(c, "repository_slug", id),
                            string_value(c, "version_label", string_value(c, "selector", "")),
                            cloud_ui::bytes(stored_bytes(c)), string_value(c, "state", "")}});
    }
    page.actions = {page_action("details", "details", true), page_action("remove", "cloud_remove_cache", true),
                    page_action("refresh", "refresh", false)};
    return page;
  };
  cloud_pages::page_loop(
      choose, nullptr, [&] { return run({"cloud", "cache", "list"}); }, build,
      [&](const native_list::Choice& choice, std::string& notice) {
        const Json::Value& entry = listed_entry(listed, choice.row);
        if (choice.action == "details") {
          cloud_workflow_ui::details(form, title, entry);
          return;
        }
        const Json::Value plan = run({"cloud", "cache", "remove", choice.row, "--plan"});
        // The plan must be for the chosen cache before it is shown for approval. A missing or
        // non-text cache_id also differs and is refused.
        if (member(plan, "cache_id") != Json::Value(choice.row)) {
          throw Error("CLOUD_PROTOCOL_ERROR", "Cache plan identity changed");
        }
        const std::string message = ui::text("cloud_remove_cache") + "\n" +
                                    string_value(entry, "repository_slug", choice.row) + kDot +
                                    string_value(entry, "version_label", "") + "\n\n" +
                                    ui::text("cloud_cache_remove_scope") + "\n\n" + network_ui::json_text(plan);
        if (!review(message)) return;
        // The removal sends the same words as the preview without --plan, and the notice is set
        // only if it does not throw.
        run({"cloud", "cache", "remove", choice.row});
        notice = ui::text("cloud_done");
      });
}

}  // namespace orvik::cloud_library_ui

namespace orvik::cloud_pages {

// Repeats check, listing, page, choice and action until the user leaves. Only an Error from act
// becomes a notice; one from before, listing, build or choose ends the loop and reaches the
// caller.
void page_loop(const native_list::Choose& choose, const std::function<bool()>& before,
               const std::function<Json::Value()>& listing, const Build& build, const Act& act) {
  std::string selected, notice;
  for (;;) {
    if (before && !before()) return;
    // Lives until the end of the turn, which keeps the pointers that build stores into it valid
    // while act runs.
    const Json::Value data = listing();
    native_list::Page page = build(data, notice);
    page.selected = selected;
    // Set after build, which receives the notice by reference and may change it.
    page.note = notice;
    const std::optional<native_list::Choice> choice = choose(page);
    // Closing the page and a choice the page does not allow both end the loop, so act sees only
    // allowed choices.
    if (!choice || !native_list::allowed(page, *choice)) return;
    // Kept across turns, so the same row is selected again after a refresh or an action.
    selected = choice->row;
    if (choice->action == "refresh") {
      // Only a refresh clears the notice here. Otherwise it stays through later turns until an
      // action or an error replaces it.
      notice.clear();
      continue;
    }
    try {
      act(*choice, notice);
    } catch (const Error& e) {
      notice = error_text(e);
    }
  }
}

// Leaves row_keys untouched; a caller that limits an action to certain rows sets them afterwards,
// as versions_page() does.
native_list::Action page_action(const char* id, const char* label_key, bool needs_row, bool enabled) {
  native_list::Action a;
  a.id = id;
  a.label = ui::text(label_key);
  a.needs_row = needs_row;
  a.enabled = enabled;
  return a;
}

// Gives the form "VERSION_CONFLICT: message", the same as the note that pending() builds from a
// saved error.
std::string error_text(const Error& e) { return e.code + ": " + e.what(); }

}  // namespace orvik::cloud_pages
