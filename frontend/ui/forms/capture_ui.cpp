/*
 * Drives the panel as a loop: each pass reads the recorder and machine state, builds a page whose
 * enabled actions follow from it, and runs the chosen action, whose failure becomes the note of
 * the next page. A new recording goes through form values, an argument vector and a journalled
 * request before it is run. A saved request takes the same last step when resumed, so both are
 * checked and settled in one place. An unsettled request blocks new starts until it is resolved.
 */
#include "frontend/ui/forms/capture_ui.h"

#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/editor_support.h"
#include "frontend/ui/text/text.h"

namespace orvik::capture_ui {

using machine_ui::detail::as_text;
using machine_ui::detail::t;

namespace {

// True for the empty string too, since the search then finds nothing.
bool blank(const std::string& text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string::npos; }

native_list::Action action(const char* id, const char* label, bool enabled) {
  native_list::Action a;
  a.id = id;
  a.label = t(label);
  a.enabled = enabled;
  return a;
}

// The key must be present in values: at() throws std::out_of_range otherwise.
network_ui::Field text_field(const char* key, const char* label, const std::map<std::string, std::string>& values) {
  network_ui::Field f;
  f.key = key;
  f.label = t(label);
  f.value = values.at(key);
  return f;
}

// The failures of a start that prove no recording began.
bool nothing_started(const std::string& code) {
  for (const char* c : {"INVALID_ARGUMENT", "ALREADY_EXISTS", "ALREADY_RECORDING", "CONTROL_BUSY", "NOT_RUNNING",
                        "CAPABILITY_UNAVAILABLE", "NOT_SUPPORTED"}) {
    if (code == c) return true;
  }
  // Any other code leaves open whether a recording began, so the request stays pending.
  return false;
}

Json::Value error_object(const Error& e) {
  return object({{"code", e.code}, {"message", e.what()}, {"details", e.details}});
}

}  // namespace

// "starting" is looked up as "record_starting", and so on for the listed states. A state not known
// here is shown as it came, and an empty one as unknown.
std::string state_label(const std::string& state) {
  if (state == "recording") return t("recording");
  if (state == "completed") return t("completed");
  for (const char* s : {"starting", "finalizing", "failed", "interrupted", "idle"}) {
    if (state == s) return t(std::string("record_") + s);
  }
  if (state.empty()) return t("unknown");
  return state;
}

// Serves both as the form's validator, where only the throw matters, and as the builder of the
// final vector. The word order is fixed because execute checks it position by position.
std::vector<std::string> start_arguments(const std::string& vm, const std::map<std::string, std::string>& values) {
  const std::uint64_t width = network_ui::integer(values.at("width"));
  const std::uint64_t height = network_ui::integer(values.at("height"));
  const std::uint64_t fps = network_ui::integer(values.at("fps"));
  const std::uint64_t bitrate = network_ui::integer(values.at("bitrate"));
  // The bounds are inclusive and both sides must be even: 1920 by 1080 passes, 1919 by 1080 does
  // not.
  if (width < 64 || width > 3840 || height < 64 || height > 2160 || width % 2 || height % 2 || fps < 1 || fps > 60 ||
      bitrate < 100000 || bitrate > 50000000) {
    throw Error("INVALID_ARGUMENT",
                "Recording requires an even 64..3840 by 64..2160 canvas, 1..60 fps and 100000..50000000 bitrate");
  }
  std::vector<std::string> argv = {"record",   "start", vm, "--width", std::to_string(width), "--height",
                                   std::to_string(height), "--fps", std::to_string(fps), "--bitrate",
                                   std::to_string(bitrate)};
  const std::string& location = values.at("location");
  if (location == "custom") {
    const std::string& output = values.at("output");
    // A blank custom path is no error, so the form can be submitted without one and start can then
    // ask save_as for it.
    if (!blank(output)) {
      argv.push_back("--output");
      argv.push_back(output);
    }
  } else if (location != "automatic") {
    throw Error("INVALID_ARGUMENT", "Unknown output location selection");
  }
  return argv;
}

std::vector<network_ui::Field> Editor::location_fields(const std::map<std::string, std::string>& values) {
  network_ui::Field location;
  location.key = "location";
  location.label = t("save_location");
  location.value = values.at("location");
  // The labels below go with these choices by position, so both lists must keep the same order.
  location.choices = {"automatic", "custom"};
  location.choice_labels = {t("automatic_location"), t("custom_location")};
  network_ui::Field output;
  output.key = "output";
  output.label = t("file");
  output.value = values.at("output");
  return {location, output};
}

void Editor::details(const std::string& title, const Json::Value& value) {
  network_ui::Field f;
  f.key = "details";
  f.label = t("details");
  f.value = network_ui::json_text(value);
  f.read_only = true;
  f.multiline = true;
  // The submit callback does nothing and the form's answer is ignored, as there is nothing to
  // save.
  form(title, {f}, native_list::Submit([](const native_list::Values&) {}), true, "");
}

// Returns when the page is closed without a choice. Errors while reading the state, other than the
// two tolerated codes, leave this method; errors of a chosen action do not.
void Editor::open() {
  std::string notice;
  for (;;) {
    Json::Value status;
    try {
      status = run({"record", "status", vm});
    } catch (const Error& e) {
      // A build without the recorder still takes screenshots: its status
      // reads as not recording, with the reason as the error row.
      if (e.code != "NOT_SUPPORTED" && e.code != "CAPABILITY_UNAVAILABLE") throw;
      status = object({{"state", "idle"}, {"error", error_object(e)}});
    }
    const Json::Value shown = run({"show", vm});
    const bool running = member(member(shown, "runtime"), "state") == Json::Value("running");
    const std::string state = status.isMember("state") ? as_text(status["state"]) : std::string("idle");
    const std::string recording_id = as_text(member(status, "recording_id"));
    native_list::Page p;
    p.title = t("capture_tools");
    p.heading = context;
    p.note = notice;
    p.primary = "details";
    p.columns = {t("name"), t("details")};
    p.rows = {{"state", {t("recording"), state_label(state)}},
              {"path", {t("file"), as_text(member(status, "path"))}},
              {"id", {t("recording_id"), recording_id}}};
    if (status.isObject() && status.isMember("error")) {
      p.rows.push_back({"error", {t("details"), network_ui::json_text(status["error"])}});
    }
    // Finalizing still counts as active, so it blocks a new start, although it can no longer be
    // stopped.
    const bool active = state == "starting" || state == "recording" || state == "finalizing";
    // An unsettled request disables this button; it is reached through the "pending" action
    // instead.
    const bool can_start = running && !active && journal.pending().isNull();
    const bool has_pending = !journal.pending().isNull();
    p.actions = {action("capture", "capture_screen", running),
                 action("start", "record_start", can_start),
                 action("stop", "record_stop", (state == "starting" || state == "recording") && !recording_id.empty()),
                 action("details", "details", true),
                 action("screen", "screen_info", running),
                 action("refresh", "refresh", true),
                 action("pending", "pending_request", has_pending)};
    std::optional<native_list::Choice> choice = choose(p);
    if (!choice) return;
    // A choice the page does not allow only redraws it; the notice is cleared after this check and
    // so survives.
    if (!native_list::allowed(p, *choice)) continue;
    // "refresh" has no branch below: going round the loop reads everything again.
    notice.clear();
    try {
      const std::string& id = choice->action;
      if (id == "capture") {
        capture();
      } else if (id == "start") {
        start();
      } else if (id == "stop") {
        stop(status);
      } else if (id == "details") {
        details(p.title, status);
      } else if (id == "screen") {
        details(t("screen_info"), run({"screen", "info", vm}));
      } else if (id == "pending") {
        pending();
      }
    } catch (const Error& e) {
      notice = e.code + ": " + e.what();
    }
  }
}

// Takes a screenshot without the journal. A failure of the command is thrown to open, which shows
// it as the notice.
void Editor::capture() {
  // Kept outside the loop so that the form comes back with the user's entries after a dismissed
  // save dialog.
  std::map<std::string, std::string> values = {{"location", "automatic"}, {"output", ""}};
  for (;;) {
    native_list::Submit submit = [&](const native_list::Values& submitted) {
      const std::string& location = submitted.count("location") ? submitted.at("location") : std::string();
      if (location != "custom" && location != "automatic") {
        throw Error("INVALID_ARGUMENT", "Unknown output location selection");
      }
      // Stored only after the check, so a refused submission leaves the earlier values in place.
      values = submitted;
    };
    if (!form(t("capture_screen"), location_fields(values), submit, false, t("save"))) return;
    if (values["location"] == "custom" && blank(values["output"])) {
      const std::string chosen = save_as ? save_as("screenshot.png") : std::string();
      // No file name means the save dialog was dismissed or there is none; back to the form rather
      // than saving elsewhere.
      if (chosen.empty()) continue;
      values["output"] = chosen;
    }
    std::vector<std::string> argv = {"screen", "capture", vm};
    if (values["location"] == "custom") {
      argv.push_back("--output");
      argv.push_back(values["output"]);
    }
    details(t("capture_screen"), run(std::move(argv)));
    return;
  }
}

// Settles any earlier request first, then offers the form until a start succeeds, the user
// cancels, or a failure leaves its request unsettled.
void Editor::start() {
  if (!pending()) return;
  // Read after pending, because resuming an earlier request may just have started a recording; its
  // status is then shown instead of the form.
  const Json::Value status = run({"record", "status", vm});
  const std::string state = as_text(member(status, "state"));
  if (state == "starting" || state == "recording" || state == "finalizing") {
    details(t("record_status"), status);
    return;
  }
  std::map<std::string, std::string> values = {{"width", "1920"},   {"height", "1080"},        {"fps", "30"},
                                                {"bitrate", "6000000"}, {"location", "automatic"}, {"output", ""}};
  for (;;) {
    std::vector<network_ui::Field> fields = location_fields(values);
    fields.push_back(text_field("width", "canvas_width", values));
    fields.push_back(text_field("height", "canvas_height", values));
    fields.push_back(text_field("fps", "frame_rate", values));
    fields.push_back(text_field("bitrate", "bitrate", values));
    native_list::Submit submit = [&](const native_list::Values& submitted) {
      // Called only for its exception; the vector is built again below, once the output path is
      // final.
      start_arguments(vm, submitted);
      values = submitted;
    };
    if (!form(t("record_start"), fields, submit, false, t("record_start"))) return;
    if (values["location"] == "custom" && blank(values["output"])) {
      const std::string chosen = save_as ? save_as("recording.mp4") : std::string();
      if (chosen.empty()) continue;
      values["output"] = chosen;
    }
    const std::vector<std::string> argv = start_arguments(vm, values);
    Json::Value arguments(Json::arrayValue);
    for (const std::string& word : argv) arguments.append(word);
    const Json::Value request =
        object({{"arguments", arguments}, {"signature", encode(arguments)}, {"request_id", uuid()}});
    // Must come before execute: if the process dies while the command runs, the id is already on
    // record and can be resumed.
    journal.begin(request);
    try {
      details(t("record_status"), execute(request));
      return;
    } catch (const Error& e) {
      details(t("record_status"),
              object({{"code", e.code}, {"message", e.what()}, {"request_id", request["request_id"]}}));
      // Still pending means the outcome is unknown, so a second start must not be offered. If
      // execute resolved the request, the form returns with the same values and the next attempt
      // gets a new id.
      if (!journal.pending().isNull()) return;
    }
  }
}

// Runs a new or a saved request under its own id and settles the journal by the outcome. The
// record is checked first, since a saved one is read back from storage and could belong to another
// machine.
Json::Value Editor::execute(const Json::Value& request) {
  const Json::Value& arguments = member(request, "arguments");
  std::vector<std::string> argv;
  if (arguments.isArray()) {
    for (const Json::Value& word : arguments) {
      if (!word.isString()) throw Error("INVALID_STATE", "Invalid recording request");
      argv.push_back(word.asString());
    }
  }
  // Positions count from 1: at(4, "--width") looks at argv[3].
  auto at = [&](std::size_t position, const char* expected) {
    return argv.size() >= position && argv[position - 1] == expected;
  };
  // "record start VM" and four option pairs make 3 + 8 = 11 words; "--output" and its path make
  // 13. Only the option names are matched, not their values.
  const bool shape = (argv.size() == 11 || argv.size() == 13) && at(1, "record") && at(2, "start") && argv[2] == vm &&
                     at(4, "--width") && at(6, "--height") && at(8, "--fps") && at(10, "--bitrate") &&
                     (argv.size() == 11 || at(12, "--output"));
  const Json::Value& id = member(request, "request_id");
  if (!shape || member(request, "signature") != Json::Value(encode(arguments)) || !id.isString() ||
      id.asString().empty()) {
    throw Error("INVALID_STATE", "Saved recording request does not match this virtual machine");
  }
  // Added after the check, because the signature covers the arguments without the id.
  argv.push_back("--request-id");
  argv.push_back(id.asString());
  try {
    Json::Value result = run(std::move(argv));
    journal.resolve(id.asString());
    return result;
  } catch (const Error& e) {
    // A request that already carries an error had an attempt with an unknown outcome. A later
    // ALREADY_RECORDING may then refer to the recording that attempt began, so it no longer proves
    // that nothing started and the request stays pending.
    if (!request.isMember("error") && nothing_started(e.code)) {
      journal.resolve(id.asString());
    } else {
      Json::Value failed = request;
      failed["error"] = error_object(e);
      // Recorded again under the same id, now with the failure, which pending shows as its note
      // and the test above looks for on the next attempt.
      journal.begin(failed);
    }
    throw;
  }
}

// True once nothing is pending, false when the user closes the page or a resumed request fails.
// After a successful resume the loop reads the journal again and finds it settled.
bool Editor::pending() {
  for (;;) {
    const Json::Value record = journal.pending();
    if (record.isNull()) return true;
    native_list::Page p;
    p.title = t("pending_request");
    p.heading = context;
    const Json::Value& error = member(record, "error");
    if (error.isObject()) p.note = as_text(member(error, "code")) + ": " + as_text(member(error, "message"));
    p.columns = {t("name"), t("details")};
    p.rows = {{"request", {t("recording"), as_text(member(record, "request_id"))}}};
    p.primary = "details";
    p.actions = {action("details", "details", true), action("resume", "resume_original_request", true)};
    std::optional<native_list::Choice> choice = choose(p);
    if (!choice) return false;
    if (!native_list::allowed(p, *choice)) continue;
    if (choice->action == "details") {
      details(p.title, record);
    } else if (confirm(t("resume_original_request") + "\n" + as_text(member(record, "request_id")))) {
      try {
        execute(record);
      } catch (const Error& e) {
        details(p.title, error_object(e));
        return false;
      }
    }
  }
}

// Works from the status the page was built from, and the id ties the request to that recording.
// The guard repeats the button's condition, so a call in any other state does nothing.
void Editor::stop(const Json::Value& status) {
  const std::string id = as_text(member(status, "recording_id"));
  const std::string state = as_text(member(status, "state"));
  if (id.empty() || (state != "starting" && state != "recording")) return;
  details(t("record_status"), run({"record", "stop", vm, "--recording-id", id}));
}

}  // namespace orvik::capture_ui
