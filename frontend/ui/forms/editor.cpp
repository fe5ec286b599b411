// The machine editor's frame: pages, the read-only result view, the pending
// request life cycle and the start form.
#include <regex>
#include <system_error>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/text/text.h"

namespace fs = std::filesystem;

namespace orvik::machine_ui {

namespace detail {

std::string t(std::string_view key) { return ui::text(key); }

std::string message_of(const std::exception& error) { return error.what(); }

std::string coded_message_of(const std::exception& error) {
  if (const auto* e = dynamic_cast<const Error*>(&error)) return e->code + ": " + e->what();
  return error.what();
}

}  // namespace detail

using detail::as_text;
using detail::t;

namespace {

Json::Value signature_of(const std::vector<std::string>& argv, const Json::Value& document) {
  Json::Value arguments(Json::arrayValue);
  for (const std::string& word : argv) arguments.append(word);
  return object({{"arguments", arguments}, {"document", document}});
}

// The request record of the answer shows a request still in flight.
bool in_flight(const Json::Value& answer) {
  const Json::Value& state = member(answer, "state");
  return answer.isObject() && answer.isMember("request_id") &&
         (state == Json::Value("pending") || state == Json::Value("unknown"));
}

bool final_state(const Json::Value& answer) {
  const Json::Value& state = member(answer, "state");
  return state == Json::Value("completed") || state == Json::Value("failed");
}

bool complete_result(const Json::Value& answer) {
  const Json::Value& result = member(answer, "result");
  return result.isObject() && member(result, "ok").isBool();
}

[[noreturn]] void throw_recorded(const Json::Value& result) {
  const Json::Value& error = member(result, "error");
  Json::Value details = member(error, "details");
  if (details.isNull()) details = Json::Value(Json::objectValue);
  throw Error(as_text(member(error, "code")), as_text(member(error, "message")), details);
}

}  // namespace

Editor::Editor(fs::path root_, std::string vm_, native_list::Form form_, native_list::Run run_,
               native_list::Confirm confirm_, native_list::Choose choose_, native_list::File file_,
               native_list::Choices choices_, native_request_journal::Journal journal_,
               native_list::DocumentRun document_run_)
    : root(std::move(root_)),
      vm(std::move(vm_)),
      form(std::move(form_)),
      run(std::move(run_)),
      confirm(std::move(confirm_)),
      choose(std::move(choose_)),
      file(std::move(file_)),
      choices(std::move(choices_)),
      journal(std::move(journal_)),
      document_run(std::move(document_run_)) {
  read_pending();
}

native_list::Page Editor::page(const std::string& title_key, const Json::Value& config, const std::string& selected,
                               const std::string& status) const {
  native_list::Page p;
  p.title = t(title_key);
  const Json::Value& name = member(config, "name");
  p.heading = (config.isObject() && config.isMember("name") ? as_text(name) : vm) + " \xc2\xb7 " + utf8(root);
  p.selected = selected;
  if (!status.empty()) {
    p.note = status;
  } else if (!pending_request_id.empty()) {
    p.note = t("pending_request") + " " + pending_request_id;
  }
  return p;
}

std::optional<native_list::Choice> Editor::show(native_list::Page& p) const {
  if (!p.rows.empty()) {
    bool found = false;
    for (const native_list::Row& row : p.rows) found = found || row.key == p.selected;
    if (!found) p.selected = p.rows.front().key;
  }
  std::optional<native_list::Choice> choice = choose(p);
  if (!choice) return std::nullopt;
  if (!native_list::allowed(p, *choice)) throw Error("INVALID_STATE", "Unavailable native action");
  return choice;
}

void Editor::details(const std::string& title_key, const Json::Value& value) const {
  network_ui::Field field;
  field.key = "document";
  field.label = t("details");
  field.value = network_ui::json_text(value);
  field.read_only = true;
  field.multiline = true;
  form(t(title_key), {field}, native_list::Submit([](const native_list::Values&) {}), true, "");
}

Json::Value Editor::find_device(const Json::Value& config, const std::string& device_id) {
  const Json::Value& devices = member(config, "devices");
  if (devices.isArray()) {
    for (const Json::Value& device : devices) {
      if (member(device, "id") == Json::Value(device_id)) return device;
    }
  }
  throw Error("NOT_FOUND", "The selected device no longer exists");
}

void Editor::read_pending() {
  const Json::Value record = journal.pending();
  pending_request_id = as_text(member(record, "request_id"));
  pending_signature = as_text(member(record, "signature"));
}

void Editor::finish_pending() {
  try {
    journal.resolve(pending_request_id);
  } catch (const std::exception& e) {
    throw Error("OUTCOME_UNKNOWN", std::string(e.what()) + "\n" + pending_request_id);
  }
  pending_request_id.clear();
  pending_signature.clear();
}

Json::Value Editor::send(std::vector<std::string> argv, const Json::Value& document, const std::string& request_id) {
  if (!document.isNull()) return submit_document(std::move(argv), document, request_id);
  argv.push_back("--request-id");
  argv.push_back(request_id);
  return run(std::move(argv));
}

Json::Value Editor::pending_answer() {
  try {
    return run({"request", "show", pending_request_id});
  } catch (const Error& e) {
    if (e.code != "RESOURCE_MISSING") throw;
  }
  // The command layer never recorded the request (the process that began it
  // ended before the command ran): send it again, exactly as journalled and
  // under its own id, and take its answer as the recorded outcome.
  Json::Value signature;
  try {
    signature = decode(pending_signature);
  } catch (const Error&) {
  }
  const Json::Value& arguments = member(signature, "arguments");
  std::vector<std::string> argv;
  bool valid = arguments.isArray() && !arguments.empty() && signature.isMember("document");
  if (valid) {
    for (const Json::Value& word : arguments) {
      valid = valid && word.isString();
      if (word.isString()) argv.push_back(word.asString());
    }
  }
  if (!valid) throw Error("INVALID_STATE", "Native request record is invalid; preserve it for diagnosis");
  Json::Value answer;
  try {
    answer = send(argv, signature["document"], pending_request_id);
  } catch (const Error& e) {
    if (e.code == "OUTCOME_UNKNOWN" || e.code == "OPERATION_BUSY") {
      throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + pending_request_id);
    }
    return object({{"state", "failed"},
                   {"result", object({{"ok", false},
                                      {"data", Json::Value()},
                                      {"error", object({{"code", e.code}, {"message", e.what()},
                                                        {"details", e.details}})}})}});
  }
  if (in_flight(answer)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + pending_request_id);
  return object({{"state", "completed"}, {"result", object({{"ok", true}, {"data", answer}, {"error", Json::Value()}})}});
}

Json::Value Editor::resolve_pending() {
  read_pending();
  if (pending_request_id.empty()) return Json::Value();
  const Json::Value answer = pending_answer();
  if (!final_state(answer)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + pending_request_id);
  if (!complete_result(answer)) throw Error("OUTCOME_UNKNOWN", "Original request result is incomplete");
  finish_pending();
  const Json::Value& result = answer["result"];
  if (result["ok"].asBool()) return member(result, "data");
  throw_recorded(result);
}

Json::Value Editor::submit_document(std::vector<std::string> argv, const Json::Value& document,
                                    const std::string& request_id) {
  if (document_run) return document_run(std::move(argv), document, request_id);
  // The id names a file: only the ids this system makes are taken.
  static const std::regex id_pattern("[A-Za-z0-9_-]{1,100}");
  if (document.isNull() || !std::regex_match(request_id, id_pattern)) {
    throw Error("INVALID_ARGUMENT", "Document submission needs its original request ID");
  }
  const fs::path path = root / "forms" / (request_id + ".json");
  save_json(path, document);
  argv.push_back("--file");
  argv.push_back(utf8(path));
  argv.push_back("--request-id");
  argv.push_back(request_id);
  auto remove = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  try {
    Json::Value result = run(std::move(argv));
    remove();
    return result;
  } catch (...) {
    remove();
    throw;
  }
}

Json::Value Editor::mutate(std::vector<std::string> argv, const Json::Value& document, std::string& request_id) {
  read_pending();
  const std::string signature = encode(signature_of(argv, document));
  if (!pending_request_id.empty()) {
    const Json::Value answer = pending_answer();
    if (!final_state(answer)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + pending_request_id);
    if (!complete_result(answer)) throw Error("OUTCOME_UNKNOWN", "Original request result is incomplete");
    const std::string previous_id = pending_request_id;
    const std::string previous_signature = pending_signature;
    finish_pending();
    if (previous_id == request_id && previous_signature == signature) {
      if (answer["result"]["ok"].asBool()) return member(answer["result"], "data");
      request_id = uuid();
      throw_recorded(answer["result"]);
    }
    request_id = uuid();
    throw Error("INVALID_STATE", t("refresh_after_request") + " " + previous_id);
  }
  journal.begin(object({{"request_id", request_id}, {"signature", signature}}));
  pending_request_id = request_id;
  pending_signature = signature;
  Json::Value result;
  try {
    result = send(std::move(argv), document, request_id);
    if (in_flight(result)) throw Error("OUTCOME_UNKNOWN", t("pending_request") + " " + request_id);
  } catch (const Error& e) {
    if (e.code == "OUTCOME_UNKNOWN") {
      pending_request_id = request_id;
      pending_signature = signature;
      throw Error(e.code, std::string(e.what()) + "\n" + request_id, e.details);
    }
    finish_pending();
    request_id = uuid();
    throw;
  }
  finish_pending();
  return result;
}

Json::Value Editor::apply_configuration(const Json::Value& shown, const Json::Value& edited, std::string& request_id) {
  if (member(shown, "vm_id") != Json::Value(vm) || member(edited, "vm_id") != Json::Value(vm)) {
    throw Error("VM_IDENTITY_INVALID", "Configuration belongs to a different selected VM");
  }
  return mutate({"config", "apply", vm, "--revision", as_text(member(shown, "config_revision"))}, edited, request_id);
}

void Editor::start() {
  read_pending();
  if (!pending_request_id.empty()) {
    const Json::Value recorded = resolve_pending();
    details("original_request", recorded);
    return;
  }
  std::string request_id = uuid();
  Json::Value result;
  bool started = false;
  network_ui::Field timeout;
  timeout.key = "timeout";
  timeout.label = t("startup_wait_ms");
  timeout.value = "30000";
  timeout.required = true;
  native_list::Submit submit = [&](const native_list::Values& values) {
    auto it = values.find("timeout");
    const std::uint64_t ms = network_ui::integer(it == values.end() ? std::string() : it->second);
    result = mutate({"start", vm, "--timeout", std::to_string(ms)}, Json::Value(), request_id);
    started = true;
  };
  form(t("start"), {timeout}, submit, false, t("start"));
  if (started) details("start", result);
}

bool has_pending_request(const fs::path& root, const std::string& vm) {
  try {
    return !native_request_journal::local(root, vm).pending().isNull();
  } catch (const Error&) {
    return true;
  }
}

}  // namespace orvik::machine_ui
