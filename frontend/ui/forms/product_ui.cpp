// Product dialog texts. Everything is read from commands run in process.
#include "frontend/ui/forms/product_ui.h"

#include "frontend/platform/command_line.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"

#ifndef ORVIK_WEBSITE
// A build may define this macro itself; it has to be a string literal, because it initialises the
// const char pointer below.
#define ORVIK_WEBSITE ""
#endif

namespace orvik::product_ui {
namespace {

constexpr const char* kCompany = "Taveron LLC";
constexpr const char* kWebsite = ORVIK_WEBSITE;

std::string txt(const char* key) { return ui::text(key); }
// A missing or mistyped member turns into empty text instead of an exception; a number is not
// converted either.
std::string str(const Json::Value& v) { return v.isString() ? v.asString() : std::string(); }
// Only a JSON true counts: null, 1 and "true" all read as false, so an absent flag means no.
bool truth(const Json::Value& v) { return v.isBool() && v.asBool(); }
// Returns null for a missing member or for a value that is not an object, so lookups can be
// nested, as in help(), without checking each level first.
Json::Value get(const Json::Value& v, const char* name) { return v.isObject() && v.isMember(name) ? v[name] : Json::Value(); }

Json::Value version_data() {
  const Json::Value envelope = run_command_line({"version"});
  if (!truth(get(envelope, "ok"))) {
    // The envelope's own error is dropped for this fixed code, unlike in setup(), which passes the
    // command's error on.
    throw Error("VERSION_UNAVAILABLE", "Unable to read the running build", Json::Value(Json::objectValue));
  }
  return get(envelope, "data");
}

// Runs `setup` in process: its data, or its error thrown unchanged.
Json::Value setup(std::vector<std::string> argv) {
  // Callers pass only the options; the command word goes in front here.
  argv.insert(argv.begin(), "setup");
  const Json::Value envelope = run_command_line(std::move(argv));
  if (truth(get(envelope, "ok"))) return get(envelope, "data");
  const Json::Value error = get(envelope, "error");
  Json::Value details = get(error, "details");
  // Error details stay an object even when the envelope carries none.
  if (details.isNull()) details = Json::Value(Json::objectValue);
  throw Error(str(get(error, "code")), str(get(error, "message")), details);
}

// The order of the tests decides: a modified installation reports skill_modified even when it is
// also current, and detected matters only when nothing is installed. A null status fails each test
// and ends as skill_client_missing.
const char* status_key(const Json::Value& status) {
  if (truth(get(status, "modified"))) return "skill_modified";
  if (truth(get(status, "installed"))) return truth(get(status, "current")) ? "skill_current" : "skill_update_available";
  return truth(get(status, "detected")) ? "skill_ready" : "skill_client_missing";
}

}  // namespace

// Runs parallel to client_names(): skill_summary() pairs the two by index, so an entry added,
// removed or moved here needs the same change there.
std::vector<std::string> client_ids() { return {"codex", "claude-code", "opencode"}; }
std::vector<std::string> client_names() { return {"Codex", "Claude Code", "OpenCode"}; }

// Picks the members one by one instead of passing the version data through, so a member added to
// that command's output does not become public by itself.
Json::Value public_info() {
  const Json::Value data = version_data();
  return object({{"version", get(data, "version")}, {"company", kCompany}, {"website", kWebsite}});
}

// Joins two lists of the check: the client's entry is found by id, then the installation results
// are matched to it by skill_directory. The entry is copied, so the caller's check stays as it
// was. Without a matching result the three flags are not set here, and status_key() reads absent
// ones as false.
Json::Value inspect_client(const Json::Value& check, const std::string& client) {
  Json::Value status;
  const Json::Value clients = get(check, "clients");
  if (clients.isArray()) {
    for (const Json::Value& entry : clients) {
      if (get(entry, "client") == Json::Value(client)) status = entry;
    }
  }
  const Json::Value results = get(check, "results");
  if (results.isArray()) {
    for (const Json::Value& result : results) {
      if (status.isNull() || get(result, "skill_directory") != get(status, "skill_directory")) continue;
      status["installed"] = truth(get(result, "installed"));
      // Both matches are needed: the same program from another build counts as not current, which
      // status_key() turns into skill_update_available.
      status["current"] = truth(get(result, "matches_running_program")) && truth(get(result, "matches_running_build"));
      const Json::Value modified = get(result, "modified_files");
      status["modified"] = modified.isArray() && !modified.empty();
    }
  }
  return status;
}

// Lists each id of client_ids() even when the check does not mention it; such a client gets the
// missing-client text and an empty directory line.
std::string skill_summary(const Json::Value& check) {
  std::string text = txt("skill_description") + "\n\n";
  const std::vector<std::string> ids = client_ids();
  const std::vector<std::string> names = client_names();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json::Value status = inspect_client(check, ids[i]);
    text += names[i] + " \u2014 " + txt(status_key(status)) + "\n" + str(get(status, "skill_directory")) + "\n\n";
  }
  return text + txt("skill_scope") + "\n\n" + txt("skill_reload");
}

std::string install_result(const Json::Value& install) {
  std::string text = txt("skill_success") + "\n" + txt("skill_reload");
  const Json::Value results = get(install, "results");
  if (results.isArray()) {
    for (const Json::Value& r : results) text += "\n\n" + str(get(r, "skill_directory"));
  }
  const Json::Value warnings = get(install, "warnings");
  if (warnings.isArray()) {
    for (const Json::Value& w : warnings) {
      // This warning is told by client name with a translated text; other codes are shown raw with
      // their path.
      if (str(get(w, "code")) == "CLIENT_NOT_DETECTED") {
        text += "\n\n" + str(get(w, "client")) + ": " + txt("skill_client_missing");
      } else {
        text += "\n\n" + str(get(w, "code")) + "\n" + str(get(w, "path"));
      }
    }
  }
  return text;
}

// The ok flag is not consulted: when the envelope has no content the translated introduction still
// appears, followed by nothing.
std::string help() {
  const Json::Value envelope = run_command_line({"help"});
  return txt("gui_help_intro") + "\n\n" + txt("skill_description") + "\n\n" + txt("cli_reference") + "\n\n" +
         str(get(get(envelope, "data"), "content"));
}

// Ends with the encoded public_info(), so the dialog shows the same JSON that is public elsewhere.
// Like caption(), it throws VERSION_UNAVAILABLE when the version command fails.
std::string about() {
  const Json::Value info = public_info();
  return "orvik " + str(get(info, "version")) + "\n\n" + txt("developed_by") + ": " + kCompany + "\n\n" + kWebsite +
         "\n\n" + encode(info);
}

std::string caption() { return "orvik " + str(get(version_data(), "version")); }

std::string failure(const Error& error) {
  std::string text = txt(error.code == "SETUP_CONFLICT" ? "skill_conflict" : "skill_failed") + "\n" + error.code +
                     ": " + error.what();
  // Details are optional: those present as strings are added in this fixed order, one per line.
  for (const char* name : {"skill_directory", "target", "path"}) {
    const Json::Value value = get(error.details, name);
    if (value.isString()) text += "\n" + value.asString();
  }
  const Json::Value completed = get(error.details, "completed_targets");
  // Null, an empty array and an empty object all mean that no target was finished; a value such as
  // [1] adds the note about a partial installation.
  if (!completed.isNull() && !(completed.isArray() && completed.empty()) && !(completed.isObject() && completed.empty())) {
    text += "\n\n" + txt("skill_partial");
  }
  return text;
}

// Refuses an empty selection before any command runs. Errors of the setup command reach the caller
// unchanged, which lets failure() pick its text by their code.
Json::Value install(const std::vector<std::string>& clients) {
  if (clients.empty()) throw Error("INVALID_ARGUMENT", txt("skill_select"), Json::Value(Json::objectValue));
  std::string joined;
  // The comma goes before each id but the first: codex and opencode become "codex,opencode".
  for (const std::string& id : clients) joined += (joined.empty() ? "" : ",") + id;
  return setup({"--action", "install", "--clients", joined, "--scope", "user"});
}

}  // namespace orvik::product_ui
