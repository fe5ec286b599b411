// The machine editor's pending-request life cycle and page frame, against a
// command table (the command layer's answers, including the ones it gives
// after a lost answer) and the scripted window layer.
#include "frontend/ui/forms/machine_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "frontend/platform/json.h"
#include "frontend/ui/text/text.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::machine_ui::Editor;
using orvik::native_request_journal::local;

namespace {

const std::string kVm = "vm-0123456789abcdef0123456789abcdef";

// Runs a real Editor and a real journal under a temporary root, with the command layer and the
// windows replaced. A test sets answer to play the command layer and reads lines to see what was
// sent; both can change while an editor lives, because its run callback looks them up on each
// call.
class EditorFrame : public ::testing::Test {
 protected:
  Home home;
  fs::path root = home.base() / "root";
  orvik::forms_testing::ScriptedWindow window;
  std::vector<Words> lines;
  // Answers of the command layer by the first words of a line.
  std::function<Json::Value(const Words&)> answer = [](const Words&) { return Json::Value(Json::objectValue); };

  // Each call builds another editor over the same root, so a later one finds the journal that an
  // earlier one or pend() left, as a new process would. Without document_run, documents travel as
  // temporary files.
  std::unique_ptr<Editor> editor(orvik::native_list::DocumentRun document_run = {}) {
    auto run = [this](std::vector<std::string> argv) {
      // Noted before the answer is computed, so a command whose answer throws still counts as
      // sent.
      lines.push_back(argv);
      return answer(argv);
    };
    return std::make_unique<Editor>(root, kVm, window.former(), run, window.confirmer(), window.chooser(),
                                    window.filer(), [](const std::string&) { return std::vector<std::string>{}; },
                                    local(root, kVm), document_run);
  }
  // Reads the journal file from disk on each call, so the checks see what was really stored and
  // not the editor's own fields.
  Json::Value record() const { return orvik::read_json(root / "forms" / ("gui-pending-" + kVm + ".json")); }
  // Must encode exactly what the editor journals: the arguments without the request id, plus the
  // document, null if there is none. A repeated request is recognised by this text.
  static std::string signature(const Words& argv, const Json::Value& document) {
    Json::Value args(Json::arrayValue);
    for (const auto& a : argv) args.append(a);
    return orvik::encode(orvik::object({{"arguments", args}, {"document", document}}));
  }
  // Writes an unresolved record straight into the journal, with no editor involved, as if a
  // process had stopped before learning the outcome.
  void pend(const std::string& id, const std::string& sig) {
    local(root, kVm).begin(orvik::object({{"request_id", id}, {"signature", sig}}));
  }
  // The shape "request show" answers with: a success has state "completed" and its data, a failure
  // has state "failed" and its error, both inside "result".
  static Json::Value recorded(bool ok, const Json::Value& data_or_error) {
    return orvik::object({{"state", ok ? "completed" : "failed"},
                          {"result", orvik::object({{"ok", ok}, {ok ? "data" : "error", data_or_error}})}});
  }
};

// One id variable passes through all the steps, and each step starts from the journal the previous
// one left, so their order matters. Success keeps the id, a definite failure replaces it, and an
// unknown outcome keeps it so that the same request can be looked up.
TEST_F(EditorFrame, NewRequestsAndTheirOutcomes) {
  auto e = editor();
  // Success: journalled, then resolved; the id is the caller's.
  std::string id = "req-1";
  answer = [](const Words&) { return orvik::object({{"done", true}}); };
  EXPECT_EQ(e->mutate({"media", "eject", kVm}, Json::Value(), id)["done"], true);
  EXPECT_EQ(lines.back(), (Words{"media", "eject", kVm, "--request-id", "req-1"}));
  EXPECT_EQ(id, "req-1");
  EXPECT_EQ(record()["resolved"], true);
  EXPECT_EQ(record()["signature"], signature({"media", "eject", kVm}, Json::Value()));

  // A definite failure: resolved, the id replaced, the error unchanged.
  answer = [](const Words&) -> Json::Value { throw orvik::Error("INVALID_ARGUMENT", "bad", orvik::object({{"x", 1}})); };
  orvik::Error err = error_of([&] { e->mutate({"media", "eject", kVm}, Json::Value(), id); });
  EXPECT_EQ(err.code, "INVALID_ARGUMENT");
  EXPECT_STREQ(err.what(), "bad");
  EXPECT_EQ(err.details["x"], 1);
  // The failed request is finished, so the next attempt must count as a new one and gets a fresh
  // 32-character id.
  EXPECT_NE(id, "req-1");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(record()["resolved"], true);

  // An uncertain outcome: kept pending under the same id; the message ends in the id.
  const std::string uncertain = id;
  answer = [](const Words&) -> Json::Value { throw orvik::Error("OUTCOME_UNKNOWN", "lost", orvik::object({{"y", 2}})); };
  err = error_of([&] { e->mutate({"media", "eject", kVm}, Json::Value(), id); });
  EXPECT_EQ(err.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(std::string(err.what()), "lost\n" + uncertain);
  EXPECT_EQ(err.details["y"], 2);
  EXPECT_EQ(id, uncertain);
  EXPECT_EQ(record()["resolved"], false);
  EXPECT_EQ(e->pending_request_id, uncertain);

  // The same request again: looked up, not run; the recorded data returned.
  lines.clear();
  // The check inside the answer fails on any command but the lookup, and the line count below
  // shows that it ran just once.
  answer = [&](const Words& argv) {
    EXPECT_EQ(argv, (Words{"request", "show", uncertain}));
    return recorded(true, orvik::object({{"recorded", true}}));
  };
  EXPECT_EQ(e->mutate({"media", "eject", kVm}, Json::Value(), id)["recorded"], true);
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(id, uncertain);
  EXPECT_EQ(record()["resolved"], true);

  // An answer that is itself a request still in flight.
  answer = [](const Words&) { return orvik::object({{"request_id", "r"}, {"state", "pending"}}); };
  // The callback returns normally here, yet the "pending" state makes the outcome unknown. The
  // message names the caller's id, not the "r" of the answer, and carries it twice: once in the
  // sentence and once on the last line.
  err = error_of([&] { e->mutate({"start", kVm}, Json::Value(), id); });
  EXPECT_EQ(std::string(err.what()), "Check original request " + id + "\n" + id);
  EXPECT_EQ(record()["resolved"], false);
}

// The record exists before the editor is built, so the constructor has to find it. The table then
// covers what a lookup can say about it, and the end shows how start() behaves in the same
// situation.
TEST_F(EditorFrame, PendingRequestsFromAnEarlierProcess) {
  const Words start = {"start", kVm, "--timeout", "30000"};
  pend("old", signature(start, Json::Value()));
  auto e = editor();
  EXPECT_EQ(e->pending_request_id, "old");
  EXPECT_EQ(e->page("storage_devices", orvik::object({{"name", "dos"}}), "", "").note, "Check original request old");
  // A status given by the caller takes the place of the hint about the pending request.
  EXPECT_EQ(e->page("storage_devices", Json::Value(), "", "status").note, "status");
  // With a null configuration there is no name to show, and the heading is the machine id, a
  // middle dot in UTF-8 and the root path.
  EXPECT_EQ(e->page("storage_devices", Json::Value(), "", "").heading, kVm + " \xc2\xb7 " + root.string());
  EXPECT_TRUE(orvik::machine_ui::has_pending_request(root, kVm));

  // The last two fields move together: without a usable outcome the record stays open under its
  // id, while a known outcome closes it and replaces the id. That holds even in the last case,
  // where the caller asks for something else, a timeout of 1 instead of 30000, and is told to
  // refresh.
  struct Case {
    const char* name;
    Json::Value show;  // the answer of "request show"
    Words argv;        // the request the caller makes
    std::string code;
    std::string message;
    bool resolved;
    bool id_replaced;
  } cases[] = {
      {"still pending", orvik::object({{"state", "pending"}}), start, "OUTCOME_UNKNOWN", "Check original request old",
       false, false},
      {"incomplete", orvik::object({{"state", "completed"}}), start, "OUTCOME_UNKNOWN",
       "Original request result is incomplete", false, false},
      {"same, failed", recorded(false, orvik::object({{"code", "CONFIG_CONFLICT"}, {"message", "stale"}})), start,
       "CONFIG_CONFLICT", "stale", true, true},
      {"another request", recorded(true, Json::Value()), {"start", kVm, "--timeout", "1"}, "INVALID_STATE",
       "The previous request has finished. Refresh before making another change. old", true, true},
  };
  // Two of the cases resolve the record, so each round writes it again and starts from the id
  // "old".
  for (const Case& c : cases) {
    pend("old", signature(start, Json::Value()));
    answer = [&](const Words&) { return c.show; };
    std::string id = "old";
    lines.clear();
    orvik::Error err = error_of([&] { e->mutate(c.argv, Json::Value(), id); });
    EXPECT_EQ(err.code, c.code) << c.name;
    EXPECT_EQ(err.what(), c.message) << c.name;
    EXPECT_EQ(record()["resolved"].asBool(), c.resolved) << c.name;
    EXPECT_EQ(id != "old", c.id_replaced) << c.name;
    EXPECT_EQ(lines.size(), 1u) << c.name << ": only the lookup runs";
  }

  // start with a pending request shows its recorded data and starts nothing.
  pend("old", signature(start, Json::Value()));
  answer = [](const Words&) { return recorded(true, orvik::object({{"state", "running"}})); };
  lines.clear();
  // A new editor picks up the record just written. Showing its outcome also resolves it, which the
  // last check of this test confirms.
  editor()->start();
  EXPECT_EQ(lines, (std::vector<Words>{{"request", "show", "old"}}));
  ASSERT_FALSE(window.forms.empty());
  EXPECT_EQ(window.forms.back().title, "Original request");
  EXPECT_TRUE(window.forms.back().read_only);
  EXPECT_EQ(window.forms.back().fields[0].label, "Details");
  EXPECT_EQ(window.forms.back().fields[0].value, "{\n  \"state\" : \"running\"\n}");
  EXPECT_FALSE(orvik::machine_ui::has_pending_request(root, kVm));
}

// RESOURCE_MISSING from the lookup means that the command layer has no record of the request. The
// editor then sends it again from the journalled signature, and keeping the first id stops it from
// counting as a second change.
TEST_F(EditorFrame, UnrecordedRequestIsSentAgainUnderItsOwnId) {
  const Words eject = {"media", "eject", kVm, "--device", "cd0", "--revision", "4"};
  pend("lost", signature(eject, Json::Value()));
  auto e = editor();
  // Captured by reference, so clearing it later lets the same answer accept the resent command.
  bool busy = true;
  answer = [&](const Words& argv) -> Json::Value {
    if (argv[0] == "request") throw orvik::Error("RESOURCE_MISSING", "Cannot read JSON file");
    if (busy) throw orvik::Error("OPERATION_BUSY", "Another operation holds this instance lock");
    return orvik::object({{"config_revision", 5}});
  };
  // Busy: still pending, nothing else sent.
  orvik::Error err = error_of([&] { e->resolve_pending(); });
  // The busy error says nothing final about the request, so it surfaces as an unknown outcome and
  // the record stays open for another try.
  EXPECT_EQ(err.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(record()["resolved"], false);
  Words resent = eject;
  resent.insert(resent.end(), {"--request-id", "lost"});
  EXPECT_EQ(lines.back(), resent);
  // Then it runs: the outcome is the resent request's.
  busy = false;
  EXPECT_EQ(e->resolve_pending()["config_revision"], 5);
  EXPECT_EQ(lines.back(), resent);
  EXPECT_EQ(record()["resolved"], true);

  // A journalled document is sent again as a document.
  const Json::Value doc = orvik::object({{"vm_id", kVm}});
  const Words apply = {"config", "apply", kVm, "--revision", "3"};
  pend("lost2", signature(apply, doc));
  Json::Value seen;
  answer = [&](const Words& argv) -> Json::Value {
    if (argv[0] == "request") throw orvik::Error("RESOURCE_MISSING", "Cannot read JSON file");
    // The command has five words, so "--file" lands at index 5 and the path at 6. The file is read
    // here because it exists only while the command runs.
    seen = orvik::read_json(argv[6]);
    return Json::Value("applied");
  };
  std::string id = "lost2";
  EXPECT_EQ(e->mutate(apply, doc, id), "applied");
  EXPECT_EQ(seen, doc);
  EXPECT_EQ(lines.back()[5], "--file");
  EXPECT_EQ(lines.back().back(), "lost2");

  // A hand-edited signature is never guessed at.
  pend("lost3", "not json");
  // The answer above still reports the request as unrecorded, which leaves only the signature to
  // resend from, and this one does not parse. The record stays unresolved.
  err = error_of([&] { e->resolve_pending(); });
  EXPECT_EQ(err.code, "INVALID_STATE");
  EXPECT_EQ(record()["resolved"], false);
}

TEST_F(EditorFrame, DocumentsAsTemporaryFiles) {
  auto e = editor();
  unsigned mode = 0, dir_mode = 0;
  Json::Value seen;
  bool fail = false;
  // The file is gone once the command returns, so its mode, its directory's mode and its content
  // are all captured in here. The three command words put the path at index 4.
  answer = [&](const Words& argv) -> Json::Value {
    struct stat st {};
    stat(argv[4].c_str(), &st);
    // The mask drops the file type bits and keeps the permissions, so the value compares directly
    // with 0600.
    mode = st.st_mode & 07777;
    stat(fs::path(argv[4]).parent_path().c_str(), &st);
    dir_mode = st.st_mode & 07777;
    seen = orvik::read_json(argv[4]);
    if (fail) throw orvik::Error("INVALID_CONFIG", "no");
    return Json::Value("ok");
  };
  const Json::Value doc = orvik::object({{"vm_id", kVm}, {"name", "é"}});
  // The second round makes the command fail, to show that the file is removed after an error too.
  // The flag prints as 0 or 1, so the ids are doc-0 and doc-1, and each file is named after its
  // id.
  for (bool failing : {false, true}) {
    fail = failing;
    std::string id = "doc-" + std::to_string(failing);
    error_of([&] { e->mutate({"config", "validate", kVm}, doc, id); });
    EXPECT_EQ(lines.back(), (Words{"config", "validate", kVm, "--file", (root / "forms" / ("doc-" + std::to_string(failing) + ".json")).string(),
                                   "--request-id", "doc-" + std::to_string(failing)}));
    EXPECT_EQ(seen, doc);
    EXPECT_EQ(mode, 0600u);
    EXPECT_EQ(dir_mode, 0700u);
    EXPECT_FALSE(fs::exists(lines.back()[4]));
  }
  // A document run callback carries the document itself.
  Words got;
  // On this route the id arrives as an argument of its own, and the words carry neither "--file"
  // nor "--request-id".
  auto with_run = editor([&](std::vector<std::string> argv, const Json::Value& d, const std::string& id) {
    got = argv;
    got.push_back(id);
    seen = d;
    return Json::Value(1);
  });
  std::string id = "doc-3";
  EXPECT_EQ(with_run->mutate({"config", "validate", kVm}, doc, id), 1);
  EXPECT_EQ(got, (Words{"config", "validate", kVm, "doc-3"}));
  // An id that is no file name is refused before anything is written.
  EXPECT_EQ(error_of([&] { e->submit_document({"config", "validate", kVm}, doc, "../x"); }).code, "INVALID_ARGUMENT");
}

TEST_F(EditorFrame, StartForm) {
  auto e = editor();
  answer = [](const Words&) { return orvik::object({{"state", "running"}}); };
  // Both submissions go to the same form: "abc" is refused with a message and the form stays open,
  // then "030000" is accepted and sent as "30000", without its leading zero.
  window.submit({{"timeout", "abc"}});
  window.also({{"timeout", "030000"}});
  e->start();
  ASSERT_GE(window.forms.size(), 2u);
  const auto& start_form = window.forms[0];
  EXPECT_EQ(start_form.title, "Start");
  EXPECT_EQ(start_form.submit_label, "Start");
  ASSERT_EQ(start_form.fields.size(), 1u);
  EXPECT_EQ(start_form.fields[0].label, "Startup wait (milliseconds)");
  EXPECT_EQ(start_form.fields[0].value, "30000");
  EXPECT_EQ(start_form.errors, (std::vector<std::string>{"Expected a non-negative integer"}));
  ASSERT_EQ(lines.size(), 1u) << "nothing journalled or run for abc";
  // The editor made up this id itself, so the expected value is read back from the journal.
  EXPECT_EQ(lines[0], (Words{"start", kVm, "--timeout", "30000", "--request-id", record()["request_id"].asString()}));
  EXPECT_EQ(window.forms[1].title, "Start");
  EXPECT_TRUE(window.forms[1].read_only);
}

TEST_F(EditorFrame, FrameRules) {
  auto e = editor();
  orvik::native_list::Page p;
  // No row has this key, so show() moves the selection to the first row, "a", before the page is
  // displayed. The user's choice of "b" comes back in the result and leaves the page's selection
  // alone.
  p.selected = "nothing";
  p.rows = {{"a", {}}, {"b", {}}};
  p.actions = {orvik::native_list::Action{"go", "Go", true, true, "", std::nullopt}};
  window.choose("go", "b");
  EXPECT_EQ(e->show(p)->row, "b");
  EXPECT_EQ(p.selected, "a");
  EXPECT_EQ(window.pages.back().selected, "a");
  orvik::native_list::Page empty;
  // With no rows there is nothing to fall back to, so even an unknown selection is kept.
  empty.selected = "x";
  e->show(empty);
  EXPECT_EQ(empty.selected, "x");
  // A choice the page does not admit (a window layer out of contract).
  auto unchecked = std::make_unique<Editor>(
      root, kVm, window.former(), [](std::vector<std::string>) { return Json::Value(); }, window.confirmer(),
      [](const orvik::native_list::Page&) { return orvik::native_list::Choice{"go", "zzz"}; }, window.filer(),
      nullptr, local(root, kVm), nullptr);
  // The action "go" is enabled and was accepted above; the row "zzz" is what makes this choice
  // inadmissible.
  EXPECT_STREQ(error_of([&] { unchecked->show(p); }).what(), "Unavailable native action");

  const Json::Value config = orvik::object(
      {{"devices", orvik::array({orvik::object({{"id", "cd0"}}), orvik::object({{"id", "cd0"}, {"n", 2}})})}});
  // Two devices share the id and only the second has "n", so its absence shows that the first
  // match wins.
  EXPECT_FALSE(Editor::find_device(config, "cd0").isMember("n"));
  EXPECT_STREQ(error_of([&] { Editor::find_device(config, "x"); }).what(), "The selected device no longer exists");

  std::string id = "id";
  // The shown and the edited configuration name different machines. The check comes before
  // journalling, so no pending file may exist afterwards.
  EXPECT_EQ(error_of([&] { e->apply_configuration(orvik::object({{"vm_id", "other"}}), orvik::object({{"vm_id", kVm}}), id); }).code,
            "VM_IDENTITY_INVALID");
  EXPECT_FALSE(fs::exists(root / "forms" / ("gui-pending-" + kVm + ".json")));

  fs::create_directories(root / "forms");
  // A record the journal cannot accept counts as pending, since nobody can tell whether a change
  // is still open. Building an editor on it fails instead of ignoring it.
  write_file(root / "forms" / ("gui-pending-" + kVm + ".json"), "{\"schema_version\":2}\n");
  EXPECT_TRUE(orvik::machine_ui::has_pending_request(root, kVm));
  EXPECT_EQ(error_of([&] { editor(); }).code, "INVALID_STATE");
  EXPECT_TRUE(orvik::machine_ui::has_pending_request(root, "bad scope"));
}

}  // namespace

namespace {

// The storage and disk files pages' rules against a command table.
TEST_F(EditorFrame, StorageRulesByMachineState) {
  // Only cd0 has an entry under "media", which supplies the path and the read-only mark in its row
  // further down.
  Json::Value config = orvik::object(
      {{"vm_id", kVm}, {"name", "m"}, {"config_revision", 9},
       {"devices", orvik::array({orvik::object({{"id", "disk0"}, {"kind", "disk"}, {"bus", "ide"}, {"slot", 0}}),
                                 orvik::object({{"id", "cd0"}, {"kind", "cdrom"}, {"bus", "ide"}, {"slot", 2}})})},
       {"media", orvik::object({{"cd0", orvik::object({{"path", "/d.iso"}, {"format", "raw"}, {"readonly", true}})}})}});
  std::string state = "failed";
  bool refuse_remove = true;
  // Config and state are read through references at each call, so changing state later in the test
  // changes what the next page load sees.
  answer = [&](const Words& argv) -> Json::Value {
    if (argv[0] == "show") return orvik::object({{"config", config}, {"runtime", orvik::object({{"state", state}})}});
    if (argv[0] == "storage") return orvik::array({orvik::object({{"vm_id", kVm}, {"asset_id", "disk-1"}}),
                                                   orvik::object({{"vm_id", "other"}, {"asset_id", "disk-2"}})});
    if (argv[0] == "device" && refuse_remove) throw orvik::Error("CONFIG_CONFLICT", "stale");
    return config;
  };
  auto e = editor();
  window.choose("remove", "cd0");  // not admissible: the machine is not stopped
  e->storage();
  ASSERT_EQ(window.script_errors.size(), 1u);
  const auto& failed = window.pages.back();
  for (const auto& a : failed.actions) {
    // Where row_keys is set it lists the rows an action applies to; an empty list means it applies
    // to none.
    if (a.row_keys) {
      EXPECT_TRUE(a.row_keys->empty()) << a.id;
    }
    if (a.id == "add" || a.id == "edit" || a.id == "remove") {
      EXPECT_FALSE(a.enabled);
      EXPECT_EQ(a.reason, "Stop the virtual machine to edit its network configuration.");
    }
  }
  EXPECT_EQ(failed.rows[1].cells, (std::vector<std::string>{"cd0", orvik::ui::option_text("cdrom"), "ide", "2", "/d.iso",
                                                             orvik::ui::option_text("readonly")}));

  // Stopped: the remove question, "no" runs nothing; "yes" and a refusal
  // shown as the note, gone after the next choice.
  state = "stopped";
  lines.clear();
  // The script in order: remove and answer no, remove and answer yes, which the command layer
  // refuses, then refresh and close.
  window.choose("remove", "cd0");
  window.answer(false);
  window.choose("remove", "cd0");
  window.answer(true);
  window.choose("refresh");
  window.close();
  e->storage();
  EXPECT_EQ(window.questions[0], "Remove device \xe2\x80\x94 cd0\nRemoving a device or ejecting media keeps its files.");
  std::size_t removes = 0;
  for (const Words& l : lines) removes += l[0] == "device";
  // Two removals were asked for but only the confirmed one reached the command layer.
  EXPECT_EQ(removes, 1u);
  const std::size_t n = window.pages.size();
  // The last page is the one after the refresh, so the one before it is the page that followed the
  // refusal: it carries the error and still has cd0 selected. The refresh brings back the standing
  // note.
  EXPECT_EQ(window.pages[n - 2].note, "stale");
  EXPECT_EQ(window.pages[n - 2].selected, "cd0");
  EXPECT_EQ(window.pages[n - 1].note, "Removing a device or ejecting media keeps its files.");

  // A pending request: the disk files page offers no cleanup, names the request.
  pend("held", "sig");
  window.choose("assets");
  // The first close leaves the disk files page, the second the storage page beneath it.
  window.close();
  window.close();
  e->storage();
  const auto* files = window.last_page("VM disk files");
  ASSERT_NE(files, nullptr);
  EXPECT_EQ(files->note, "Check original request held");
  // The command layer lists two assets; disk-2 belongs to another machine and is left out.
  ASSERT_EQ(files->rows.size(), 1u);
  EXPECT_FALSE(orvik::native_list::allowed(*files, {"cleanup", "disk-1"}));
  EXPECT_TRUE(orvik::native_list::allowed(*files, {"inspect", "disk-1"}));
}

}  // namespace
