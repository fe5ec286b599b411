// Input vectors, the send-keys dialog, the input panel and the capture
// editor, against command tables and the scripted window layer.
#include <gtest/gtest.h>

#include "frontend/platform/json.h"
#include "frontend/ui/forms/capture_ui.h"
#include "frontend/ui/forms/input_ui.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using Values = std::map<std::string, std::string>;

namespace {

TEST(InputArguments, Table) {
  using orvik::input_ui::arguments;
  struct Case {
    const char* op;
    Values values;
    Words expected;        // empty: refused
    const char* message;
  } cases[] = {
      {"key", {{"action", "key"}, {"key", " ctrl "}}, {"input", "key", "m", "--key", " ctrl "}, ""},
      {"key", {{"action", "key-down"}, {"key", "shift"}}, {"input", "key-down", "m", "--key", "shift"}, ""},
      {"key", {{"action", "press"}, {"key", "a"}}, {}, "Unknown key action"},
      {"key", {{"action", "key"}, {"key", "   "}}, {}, "A physical YAVO YCODE is required"},
      {"key", {{"action", "key"}, {"key", "--session-id"}}, {"input", "key", "m", "--key", "--session-id"}, ""},
      {"move", {{"mode", "absolute"}, {"x", "-12345678"}, {"y", "-0"}}, {"input", "move", "m", "--mode", "absolute", "--x", "-12345678", "--y", "-0"}, ""},
      {"move", {{"mode", "Absolute"}, {"x", "1"}, {"y", "1"}}, {}, "Unknown pointer mode"},
      {"move", {{"mode", "relative"}, {"x", "123456789"}, {"y", "1"}}, {}, "Coordinates must be integers"},
      {"move", {{"mode", "relative"}, {"x", "+5"}, {"y", "1"}}, {}, "Coordinates must be integers"},
      {"move", {{"mode", "relative"}, {"x", "1"}, {"y", "1.5"}}, {}, "Coordinates must be integers"},
      {"move", {{"mode", "relative"}, {"x", ""}, {"y", "1"}}, {}, "Coordinates must be integers"},
      {"button", {{"button", "middle"}, {"state", "down"}}, {"input", "button", "m", "--button", "middle", "--state", "down"}, ""},
      {"button", {{"button", "side"}, {"state", "down"}}, {}, "Unknown mouse button or state"},
      {"wheel", {{"steps", "100"}}, {"input", "wheel", "m", "--steps", "100"}, ""},
      {"wheel", {{"steps", "-100"}}, {"input", "wheel", "m", "--steps", "-100"}, ""},
      {"wheel", {{"steps", "007"}}, {"input", "wheel", "m", "--steps", "7"}, ""},
      {"wheel", {{"steps", "-05"}}, {"input", "wheel", "m", "--steps", "-5"}, ""},
      {"wheel", {{"steps", "101"}}, {}, "Wheel steps must be -100..100, excluding zero"},
      {"wheel", {{"steps", "0"}}, {}, "Wheel steps must be -100..100, excluding zero"},
      {"wheel", {{"steps", "-0"}}, {}, "Wheel steps must be -100..100, excluding zero"},
      {"wheel", {{"steps", "1000"}}, {}, "Wheel steps must be -100..100, excluding zero"},
      {"wheel", {{"steps", ""}}, {}, "Wheel steps must be -100..100, excluding zero"},
      {"type", {}, {}, "Unknown input operation"},
  };
  for (const Case& c : cases) {
    if (c.expected.empty()) {
      orvik::Error e = error_of([&] { arguments("m", c.op, c.values); });
      EXPECT_EQ(e.code, "INVALID_ARGUMENT") << c.op;
      EXPECT_STREQ(e.what(), c.message) << c.op;
    } else {
      EXPECT_EQ(arguments("m", c.op, c.values), c.expected) << c.op;
    }
  }
}

TEST(InputShortcuts, TableAndDialog) {
  const auto table = orvik::input_ui::shortcuts();
  ASSERT_EQ(table.size(), 30u);
  EXPECT_EQ(table[2].first, "alt+f4");
  EXPECT_EQ(table[12].first, "alt+f4");
  EXPECT_EQ(table[29].first, "ctrl+alt+f12");

  std::vector<Words> lines;
  std::string failing;
  auto run = [&](std::vector<std::string> argv) -> Json::Value {
    lines.push_back(argv);
    if (argv[0] == failing || (argv.size() > 1 && argv[0] + " " + argv[1] == failing)) {
      throw orvik::Error("CONTROL_BUSY", "Another controller owns this VM");
    }
    if (argv[0] == "control" && argv[1] == "open") return orvik::object({{"session_id", "s1"}, {"epoch", 7}});
    return Json::Value();
  };
  orvik::forms_testing::ScriptedWindow window;
  window.submit({{"key", "ctrl+alt+delete"}});
  orvik::input_ui::send_shortcut("m", window.former(), run);
  const auto& form = window.forms.back();
  EXPECT_EQ(form.title, "Send keys");
  EXPECT_EQ(form.submit_label, "Send");
  ASSERT_EQ(form.fields[0].choices.size(), 29u);
  EXPECT_EQ(form.fields[0].choice_labels[2], "Alt+F4");
  const auto& options = form.fields[0].choices;
  const auto four = std::find(options.begin(), options.end(), "ctrl+alt+f4");
  EXPECT_EQ(*(four - 1), "ctrl+alt+f3");
  EXPECT_EQ(*(four + 1), "alt+f5");
  EXPECT_EQ(lines, (std::vector<Words>{{"control", "open", "m", "--owner-kind", "sdl"},
                                       {"input", "key", "m", "--key", "ctrl+alt+delete", "--session-id", "s1", "--epoch", "7"},
                                       {"control", "close", "m", "--session-id", "s1", "--epoch", "7"}}));
  // The input fails: the session is still closed; the open fails: nothing sent.
  for (const char* which : {"input key", "control"}) {
    lines.clear();
    failing = which;
    window.submit({{"key", "alt+tab"}});
    orvik::input_ui::send_shortcut("m", window.former(), run);
    EXPECT_EQ(window.forms.back().errors, (std::vector<std::string>{"Another controller owns this VM"}));
    if (std::string(which) == "control") {
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2][1], "close");
    }
  }
  window.submit({{"key", "ctrl+alt+f13"}});
  orvik::input_ui::send_shortcut("m", window.former(), run);
  EXPECT_EQ(window.forms.back().errors[0], "Choose a value for every field.") << "the window refuses it first";
}

TEST(InputPanel, ControlAndForms) {
  orvik::forms_testing::ScriptedWindow window;
  bool control = false;
  int releases = 0;
  std::vector<Words> lines;
  orvik::input_ui::Editor e;
  e.vm = "m";
  e.context = "/root\nm";
  e.form = window.former();
  e.choose = window.chooser();
  e.run = [&](std::vector<std::string> argv) {
    lines.push_back(argv);
    return Json::Value();
  };
  e.has_control = [&] { return control; };
  bool busy = true;
  e.acquire = [&] {
    if (busy) throw orvik::Error("CONTROL_BUSY", "Another controller owns this VM");
    control = true;
  };
  e.release = [&] {
    ++releases;
    control = false;
    throw orvik::Error("IO_ERROR", "ignored on the way out");
  };
  window.choose("take");
  window.decide([&](const orvik::native_list::Page&) {
    busy = false;
    return std::optional<orvik::native_list::Choice>({"take", ""});
  });
  window.choose("move");
  window.submit({{"x", "1.5"}});
  window.choose("key");
  window.decide([&](const orvik::native_list::Page&) { return std::optional<orvik::native_list::Choice>({"move", ""}); });
  window.submit({{"action", "key-down"}, {"key", "shift"}});
  window.close();
  e.open();
  ASSERT_GE(window.pages.size(), 3u);
  const auto& first = window.pages[0];
  EXPECT_EQ(first.title, "Keyboard and mouse");
  EXPECT_EQ(first.heading, "/root\nm");
  EXPECT_EQ(first.note, "Closing this panel or leaving the app releases all held keys and buttons.");
  EXPECT_EQ(first.rows[0].cells[1], "View only");
  EXPECT_FALSE(orvik::native_list::allowed(first, {"key", ""}));
  EXPECT_EQ(window.pages[1].note, "CONTROL_BUSY: Another controller owns this VM");
  EXPECT_EQ(window.pages[2].rows[0].cells[1], "Control acquired");
  // The refused pointer values are offered again.
  EXPECT_EQ(window.forms[0].errors, (std::vector<std::string>{"Coordinates must be integers"}));
  EXPECT_EQ(e.move_values.at("x"), "1.5");
  EXPECT_EQ(lines, (std::vector<Words>{{"input", "key-down", "m", "--key", "shift"}}));
  EXPECT_EQ(releases, 1) << "leaving releases control, its error ignored";

  // The session lost while a form is open.
  window.submit({{"action", "key-down"}, {"key", "shift"}});
  control = false;
  e.edit("key");
  EXPECT_EQ(window.forms.back().errors, (std::vector<std::string>{"Control keyboard & mouse"}));
}

TEST(CaptureArguments, Table) {
  using orvik::capture_ui::start_arguments;
  auto values = [](std::initializer_list<std::pair<const std::string, std::string>> changes) {
    Values v = {{"width", "1920"}, {"height", "1080"}, {"fps", "30"}, {"bitrate", "6000000"}, {"location", "automatic"}, {"output", ""}};
    for (const auto& [k, value] : changes) v[k] = value;
    return v;
  };
  const std::string canvas =
      "Recording requires an even 64..3840 by 64..2160 canvas, 1..60 fps and 100000..50000000 bitrate";
  EXPECT_EQ(start_arguments("m", values({{"width", "3840"}, {"height", "2160"}, {"fps", "60"}, {"bitrate", "50000000"}})).size(), 11u);
  EXPECT_EQ(start_arguments("m", values({{"width", "0640"}}))[4], "640");
  EXPECT_EQ(start_arguments("m", values({{"location", "custom"}, {"output", " a b "}})),
            (Words{"record", "start", "m", "--width", "1920", "--height", "1080", "--fps", "30", "--bitrate", "6000000", "--output", " a b "}));
  EXPECT_EQ(start_arguments("m", values({{"location", "custom"}, {"output", "  "}})).size(), 11u);
  for (const Values& v : {values({{"width", "3842"}}), values({{"height", "2162"}}), values({{"fps", "61"}}),
                          values({{"bitrate", "50000001"}}), values({{"width", "641"}}), values({{"height", "63"}}),
                          values({{"fps", "0"}})}) {
    EXPECT_EQ(error_of([&] { start_arguments("m", v); }).what(), canvas);
  }
  EXPECT_STREQ(error_of([&] { start_arguments("m", values({{"width", " 640"}})); }).what(), "Expected a non-negative integer");
  EXPECT_STREQ(error_of([&] { start_arguments("m", values({{"location", "desktop"}})); }).what(), "Unknown output location selection");
  using orvik::capture_ui::state_label;
  EXPECT_EQ(state_label("recording"), "Recording");
  EXPECT_EQ(state_label("finalizing"), "Finishing the video file");
  EXPECT_EQ(state_label("idle"), "Not recording");
  EXPECT_EQ(state_label(""), "Unknown");
  EXPECT_EQ(state_label("odd"), "odd");
}

class CaptureEditor : public ::testing::Test {
 protected:
  Home home;
  orvik::forms_testing::ScriptedWindow window;
  std::vector<Words> lines;
  Json::Value status = Json::Value(Json::objectValue);
  std::function<Json::Value(const Words&)> on_start = [](const Words&) { return orvik::object({{"state", "starting"}}); };
  orvik::capture_ui::Editor editor() {
    orvik::capture_ui::Editor e;
    e.vm = "m";
    e.context = "/root\nm";
    e.form = window.former();
    e.choose = window.chooser();
    e.confirm = window.confirmer();
    e.save_as = [this](const std::string& name) {
      window.file_requests.push_back(true);
      saved_names.push_back(name);
      return std::string();
    };
    e.run = [this](std::vector<std::string> argv) -> Json::Value {
      lines.push_back(argv);
      if (argv[0] == "record" && argv[1] == "status") return status;
      if (argv[0] == "record" && argv[1] == "start") return on_start(argv);
      if (argv[0] == "show") return orvik::object({{"runtime", orvik::object({{"state", "running"}})}});
      return Json::Value();
    };
    e.journal = orvik::native_request_journal::local(home.base(), "recording-m");
    return e;
  }
  Json::Value journal() const { return orvik::read_json(home.base() / "forms" / "gui-pending-recording-m.json"); }
  std::vector<std::string> saved_names;
};

TEST_F(CaptureEditor, DefiniteFailuresResolveUncertainOnesStayPending) {
  for (const char* code : {"NOT_SUPPORTED", "CAPABILITY_UNAVAILABLE", "ALREADY_RECORDING"}) {
    on_start = [code](const Words&) -> Json::Value { throw orvik::Error(code, "no"); };
    window.submit();
    window.dismiss();
    editor().start();
    EXPECT_EQ(journal()["resolved"], true) << code;
    int starts = 0;
    for (const auto& f : window.forms) starts += f.title == "Start recording";
    EXPECT_GE(starts, 2) << code << ": the form comes back";
  }
  on_start = [](const Words&) -> Json::Value { throw orvik::Error("OUTCOME_UNKNOWN", "lost"); };
  window.submit({{"width", "640"}, {"height", "480"}});
  editor().start();
  Json::Value record = journal();
  EXPECT_EQ(record["resolved"], false);
  EXPECT_EQ(record["error"]["code"], "OUTCOME_UNKNOWN");
  EXPECT_EQ(record["arguments"][4], "640");
  EXPECT_EQ(record["signature"], orvik::encode(record["arguments"]));
  const std::string id = record["request_id"].asString();
  EXPECT_EQ(lines.back().back(), id);

  // The next start opens the pending page; a resume failing with a
  // definite code still stays pending: the first outcome was uncertain.
  on_start = [](const Words&) -> Json::Value { throw orvik::Error("NOT_RUNNING", "stopped"); };
  window.choose("resume");
  window.answer(true);
  lines.clear();
  editor().start();
  EXPECT_EQ(window.last_page("Check original request")->note, "OUTCOME_UNKNOWN: lost");
  EXPECT_EQ(window.questions.back(), "Continue original request\n" + id);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].back(), id);
  EXPECT_EQ(journal()["resolved"], false);
  EXPECT_EQ(journal()["error"]["code"], "NOT_RUNNING");

  // A resume that succeeds resolves it; then the form opens.
  on_start = [](const Words&) { return orvik::object({{"state", "recording"}}); };
  window.choose("resume");
  window.answer(true);
  window.dismiss();
  editor().start();
  EXPECT_EQ(journal()["resolved"], true);
}

TEST_F(CaptureEditor, StoredRequestsOfAnotherShapeAreRefused) {
  auto e = editor();
  Json::Value args = orvik::array({"record", "start", "other", "--width", "1920", "--height", "1080", "--fps", "30",
                                   "--bitrate", "6000000"});
  Json::Value request = orvik::object({{"arguments", args}, {"signature", orvik::encode(args)}, {"request_id", "r"}});
  EXPECT_STREQ(error_of([&] { e.execute(request); }).what(), "Saved recording request does not match this virtual machine");
  request["arguments"][2] = "m";
  EXPECT_STREQ(error_of([&] { e.execute(request); }).what(), "Saved recording request does not match this virtual machine");
  request["signature"] = orvik::encode(request["arguments"]);
  request["arguments"][5] = 1;
  EXPECT_STREQ(error_of([&] { e.execute(request); }).what(), "Invalid recording request");
  EXPECT_TRUE(lines.empty());
}

TEST_F(CaptureEditor, PanelAndScreenshot) {
  status = orvik::object({{"state", "recording"}});
  window.choose("capture");
  window.submit({{"location", "custom"}, {"output", "  "}});
  window.dismiss();
  window.close();
  editor().open();
  const auto& page = window.pages[0];
  EXPECT_EQ(page.title, "Screenshot and recording");
  EXPECT_EQ(page.rows[0].cells[1], "Recording");
  EXPECT_FALSE(orvik::native_list::allowed(page, {"stop", ""})) << "no recording id";
  EXPECT_FALSE(orvik::native_list::allowed(page, {"start", ""}));
  EXPECT_EQ(saved_names, (std::vector<std::string>{"screenshot.png"}));
  const auto* again = window.last_form("Save screenshot");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->fields[1].value, "  ") << "the values just entered";
  status = Json::Value(Json::objectValue);
  window.close();
  editor().open();
  EXPECT_EQ(window.pages.back().rows[0].cells[1], "Not recording");
  EXPECT_TRUE(orvik::native_list::allowed(window.pages.back(), {"start", ""}));
  status = orvik::object({{"state", "finalizing"}, {"recording_id", "r"}});
  window.close();
  editor().open();
  EXPECT_FALSE(orvik::native_list::allowed(window.pages.back(), {"start", ""}));
  EXPECT_FALSE(orvik::native_list::allowed(window.pages.back(), {"stop", ""}));
}

TEST(CaptureOfAStoppedMachine, PanelReadsIdleAndOffersNoStart) {
  Home home;
  ASSERT_TRUE(home.data({"create", "dos", "--preset", "dos", "--disk-mib", "0"}).isObject());
  orvik::forms_testing::ScriptedWindow window;
  orvik::capture_ui::Editor e;
  e.vm = "dos";
  e.form = window.former();
  e.choose = window.chooser();
  e.confirm = window.confirmer();
  e.run = process_runner(home);
  e.journal = orvik::native_request_journal::local(home.root(), "recording-dos");
  // The recorder's status of a machine that never recorded: idle, no error row.
  window.choose("details");
  window.close();
  e.open();
  ASSERT_EQ(window.pages.size(), 2u);
  EXPECT_EQ(window.pages[0].rows[0].cells[1], "Not recording");
  EXPECT_EQ(window.pages[0].rows.size(), 3u);
  EXPECT_FALSE(orvik::native_list::allowed(window.pages[0], {"start", ""})) << "the machine is stopped";
  EXPECT_TRUE(e.journal.pending().isNull());
}

}  // namespace
