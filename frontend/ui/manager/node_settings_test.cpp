// The settings of a machine on a node, driven as the window layer drives
// them (scripted pages and forms) against a loopback node whose machine
// lives in a second data root served by the built executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "frontend/platform/host.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/manager/node_settings.h"
#include "frontend/ui/manager/nodes.h"
#include "frontend/ui/manager/testing/loopback_node.h"
#include "frontend/ui/manager/testing/settings_records.h"
#include "frontend/ui/text/text.h"

namespace {

namespace fs = std::filesystem;
using orvik::forms_testing::ScriptedWindow;
using orvik_forms_test::error_of;
using orvik_forms_test::Home;
using orvik_forms_test::Words;
using orvik_node_settings_test::LoopbackNode;

// A home, its loopback node with "Lab" in R2 and the user's journal of Lab.
struct Node {
  // Construction does the whole setup: the members take their paths, environment and executable
  // from home, and create() then makes the node. The driver builds a LoopbackNode over the same
  // directories but leaves create() out, because they already exist by then.
  Node() : node(home.root(), home.base() / "node", home.env(), home.exe()) { node.create(); }
  Json::Value binding() const { return node.binding(); }
  // Built from the same binding as record(), so the journal handed to a dialog and the file the
  // assertions read belong to the same machine.
  orvik::native_request_journal::Journal journal() const { return orvik::manager_node_settings_journal(binding()); }
  fs::path control() const { return orvik::default_root().parent_path() / "node-control"; }
  fs::path record() const { return orvik::manager_node_settings_journal_file(binding()); }
  // `jq -r .resolved` of the journal record.
  std::string resolved() const {
    // A separate jq process reads the file, so the value is what is on disk and not a copy held in
    // memory. jq ends its output with a newline, which is why callers compare with "true\n" and
    // "false\n".
    return home.tool({"/usr/bin/jq", "-r", ".resolved", record().string()}).out;
  }
  // Asks the node again on each call. Callers rely on this to get the current config_revision and
  // to see changes made outside the dialog.
  Json::Value config() const { return node.data({"config", "show", "Lab"}); }
  // Returns the request ids of one operation in the order they were logged. A log line is the
  // operation, one space and the id, so "config-apply manager-settings-first" asked for
  // "config-apply" yields "manager-settings-first".
  std::vector<std::string> sends(const std::string& operation) const {
    std::vector<std::string> ids;
    for (const std::string& line : node.sends()) {
      // The space is part of the compared prefix, so an operation whose name merely begins with
      // the requested one does not match. It also puts the id at operation.size() + 1, which is 13
      // for "config-apply".
      if (line.compare(0, operation.size() + 1, operation + " ") == 0) ids.push_back(line.substr(operation.size() + 1));
    }
    return ids;
  }
  // Must stay declared before node: members are initialised in declaration order, and node's
  // initialiser reads home's paths, environment and executable. Destruction runs the other way, so
  // node goes first.
  Home home;
  LoopbackNode node;
};

// The "compute" form with the memory changed; the list is closed afterwards.
void change_memory(ScriptedWindow& w, const std::string& memory) {
  // This only queues answers in the script. Nothing reaches the dialog until open() runs, so the
  // call has to come before it.
  w.choose("edit", "compute");
  w.submit({{"memory", memory}});
}

// Pass an empty row for an action that belongs to the page as a whole, such as "add".
bool admits(const orvik::native_list::Page& page, const std::string& action, const std::string& row) {
  return orvik::native_list::allowed(page, {action, row});
}

// Looks a form up by the text of its title key, so the tests name keys and not wording. The result
// can be null; callers assert on it before they read the record.
const ScriptedWindow::FormRecord* form_titled(const ScriptedWindow& w, const std::string& key) {
  return w.last_form(orvik::ui::text(key));
}

// Follows one change from end to end: the scripted answers, the list shown first, the submitted
// form, the machine's new configuration, the single send and the settled journal record.
TEST(NodeSettings, ListChangeAndJournalThroughTheNode) {
  Node s;
  ScriptedWindow w;
  // The machine starts with 32 MiB, the value the failed task test reads back, so 64 is a real
  // change.
  change_memory(w, "64");
  auto dialog = s.node.dialog(s.journal());
  dialog->open(w.former(), w.chooser());
  ASSERT_FALSE(w.pages.empty());
  // The front page is the list as it stood before the scripted change.
  const orvik::native_list::Page& page = w.pages.front();
  EXPECT_EQ(page.title, "Settings");
  EXPECT_EQ(page.heading, "Lab \u00B7 " + s.binding()["ref"].asString());
  EXPECT_EQ(page.note, "");
  std::vector<std::string> keys;
  for (const auto& row : page.rows) keys.push_back(row.key);
  // Comparing whole vectors checks the order of the rows as well as their keys. The next check
  // depends on that order when it takes rows[1] to be "compute".
  EXPECT_EQ(keys, (std::vector<std::string>{"general", "compute", "firmware_boot", "storage", "network_settings",
                                            "display_input", "audio_device", "compatibility", "advanced"}));
  EXPECT_EQ(page.rows[1].cells, (std::vector<std::string>{"Processor & memory", "edit"}));
  const auto* compute = form_titled(w, "settings");
  ASSERT_NE(compute, nullptr);
  // On failure the message carries the form's first error. The empty() test is needed because a
  // form that was never submitted may have no errors to index.
  EXPECT_TRUE(compute->submitted) << (compute->errors.empty() ? "" : compute->errors[0]);
  // Another process sees the change on the node.
  EXPECT_EQ(s.config()["memory_mib"], 64);
  // The size is compared with exactly one, so a repeated send fails here even if the memory ends
  // up right.
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
  // The journal is named by the SHA-256 of the binding's compact JSON.
  const std::string h = s.home.tool({"/bin/sh", "-c", "printf %s \"$0\" | sha256sum | cut -c1-64",
                                     orvik::encode(s.binding())}).out;
  // The tool's output still ends with the newline written by cut, so only its first 64 characters
  // go into the file name. The JSON was passed to the shell as $0 and printed with %s, which keeps
  // its quotes intact and adds no newline to what is hashed.
  EXPECT_EQ(s.record(), s.control() / "forms" / ("gui-pending-node-settings-" + h.substr(0, 64) + ".json"));
  EXPECT_EQ(s.resolved(), "true\n");
}

TEST(NodeSettings, GeneralFormShowsTheNodeRootAndARunningMachineIsReadOnly) {
  Node s;
  s.node.state("running");
  ScriptedWindow w;
  // Neither choice is followed by a submit, so both forms are merely shown. A running machine
  // still lets its forms be opened; what changes is that they come up read-only.
  w.choose("edit", "general");
  w.choose("edit", "compute");
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  EXPECT_EQ(w.pages.front().note, "Stop the virtual machine to edit its network configuration.");
  ASSERT_EQ(w.forms.size(), 2u);
  for (const auto& form : w.forms) {
    EXPECT_TRUE(form.read_only);
    // The flag is checked on the form and again on its fields, since a form marked read-only could
    // still hold an editable field.
    for (const auto& field : form.fields) EXPECT_TRUE(field.read_only) << field.key;
  }
  const Json::Value b = s.binding();
  // Without this flag the test would pass if the form had no "root" field at all, because the
  // comparison inside the loop would not run.
  bool root_seen = false;
  for (const auto& field : w.forms[0].fields) {
    if (field.key == "root") {
      root_seen = true;
      // The root is shown as the two ids joined by a slash and not as a directory on the node.
      EXPECT_EQ(field.value, b["node_id"].asString() + "/" + b["root_id"].asString());
    }
  }
  EXPECT_TRUE(root_seen);
  EXPECT_TRUE(s.node.sends().empty());
}

TEST(NodeSettings, NetworkPagesReadTheMachineThroughTheNode) {
  Node s;
  ScriptedWindow w;
  w.choose("edit", "network_settings");
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  // Three is the least that fits the path: the settings list, at least one network page, and the
  // settings list again after the network pages close.
  ASSERT_GE(w.pages.size(), 3u);
  EXPECT_NE(w.pages[1].title, "Settings");
  EXPECT_EQ(w.pages.back().title, "Settings");
  // An empty note on the last page means the network pages opened and closed without an error
  // being carried back to the list.
  EXPECT_EQ(w.pages.back().note, "");
  EXPECT_TRUE(s.node.sends().empty());
}

TEST(NodeSettings, WithoutTheManagerGrantEverythingIsReadOnly) {
  Node s;
  // Set before the dialog is made, so the forms and pages below are built under the lesser role.
  s.node.role("operator");
  ScriptedWindow w;
  w.choose("edit", "compute");
  w.choose("edit", "storage");
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  // The running machine puts an explanation in this note; a missing grant leaves it empty,
  // although the forms are read-only in both cases.
  EXPECT_EQ(w.pages.front().note, "");
  const auto* compute = form_titled(w, "settings");
  ASSERT_NE(compute, nullptr);
  EXPECT_TRUE(compute->read_only);
  const orvik::native_list::Page* storage = w.last_page("Storage & devices");
  ASSERT_NE(storage, nullptr);
  for (const auto& row : storage->rows) {
    for (const auto& action : storage->actions) {
      // The equality checks both directions for each pair of action and row: "details" has to be
      // admitted, and anything else has to be refused.
      EXPECT_EQ(admits(*storage, action.id, row.key), action.id == "details") << action.id << " " << row.key;
    }
  }
}

TEST(NodeSettings, LostAnswerIsReadBackNeverSentTwice) {
  Node s;
  // With this fault the node makes the change but its answer does not arrive. The dialog therefore
  // cannot tell success from failure and has to leave the record pending.
  s.node.fault("lost");
  ScriptedWindow w;
  change_memory(w, "64");
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  const auto* form = form_titled(w, "settings");
  ASSERT_NE(form, nullptr);
  ASSERT_EQ(form->errors.size(), 1u);
  EXPECT_EQ(form->errors[0], "Read the original settings task before another change");
  EXPECT_EQ(s.resolved(), "false\n");
  // Reopening settles the change from the node's receipt and shows it.
  ScriptedWindow again;
  // This is a new dialog and a new window with nothing scripted. The only thing carried over from
  // the first attempt is the journal record on disk, found again through the binding.
  s.node.dialog(s.journal())->open(again.former(), again.chooser());
  // A pending record takes precedence over the settings list: the user is shown what became of the
  // earlier request before any page on which another change could be chosen.
  EXPECT_TRUE(again.pages.empty());
  ASSERT_EQ(again.forms.size(), 1u);
  EXPECT_EQ(again.forms[0].title, "Original request");
  // The quotes are part of the search text, so it matches the JSON string value and not a longer
  // word that contains it.
  EXPECT_NE(again.forms[0].fields[0].value.find("\"completed\""), std::string::npos);
  EXPECT_EQ(s.resolved(), "true\n");
  // Counted after both openings. One send in total shows that the second opening read the task's
  // result and did not repeat the change.
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
  EXPECT_EQ(s.config()["memory_mib"], 64);
}

TEST(NodeSettings, ChangeWhileTheTaskRunsNamesTheOriginalRequest) {
  Node s;
  // The node takes the task but leaves it unfinished until complete() is called, so the test
  // decides when the pending change ends.
  s.node.fault("accepted");
  auto dialog = s.node.dialog(s.journal());
  // Kept so that the configuration can be compared after the refused attempts, without writing the
  // starting value into the test.
  Json::Value config = s.config();
  const Json::Value description = dialog->inspect();
  Json::Value document = description["config"];
  document["memory_mib"] = 64;
  // One revision serves for all three calls to apply. The first change does not take effect until
  // complete() runs, so the refusals below come from the pending request and not from a changed
  // revision.
  const std::uint64_t revision = document["config_revision"].asUInt64();
  orvik::Error first = error_of([&] { dialog->apply(document, revision, "manager-settings-first"); });
  EXPECT_EQ(first.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(std::string(first.what()), "Read the original settings task before another change");
  const std::string ref = dialog->reference("manager-settings-first");
  // Two attempts show that being refused does not disturb the pending record: the second gets the
  // same code, message and request id as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // A value different from the pending 64, so the final configuration shows which of the two
    // changes the node made.
    document["memory_mib"] = 48;
    orvik::Error second = error_of([&] { dialog->apply(document, revision, "manager-settings-second"); });
    EXPECT_EQ(second.code, "OUTCOME_UNKNOWN");
    EXPECT_EQ(std::string(second.what()), "Check original request " + ref);
    // The details name the request that is in the way, not the one just refused, so a caller knows
    // which task to look up.
    EXPECT_EQ(second.details["request_id"], "manager-settings-first");
  }
  EXPECT_EQ(s.sends("config-apply"), (std::vector<std::string>{"manager-settings-first"}));
  EXPECT_EQ(s.config()["memory_mib"], config["memory_mib"]);
  // Once the task completed, the next change returns its receipt and sends nothing new.
  s.node.complete("manager-settings-first");
  // The document still asks for 48, yet the call returns the first request's receipt and the
  // machine ends with 64. The second change is dropped, not queued: a caller has to compare
  // request_id and submit again if it still wants its own change.
  const Json::Value receipt = dialog->apply(document, revision, "manager-settings-second");
  EXPECT_EQ(receipt["request_id"], "manager-settings-first");
  EXPECT_EQ(receipt["state"], "completed");
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
  EXPECT_EQ(s.config()["memory_mib"], 64);
  EXPECT_EQ(s.resolved(), "true\n");
}

// A success answer whose task receipt is not completed settles nothing:
// the change stays pending until the node's own task says how it ended.
TEST(NodeSettings, SuccessAnswerWithAReceiptNotCompletedLeavesTheChangePending) {
  // The states are tried in turn, each with its own node and journal, because a record left
  // pending by one would block the change made in the next.
  for (const std::string state : {"unknown", "attempted", "failed", "accepted"}) {
    SCOPED_TRACE(state);
    Node s;
    s.node.fault("claims-" + state);
    auto dialog = s.node.dialog(s.journal());
    Json::Value document = dialog->inspect()["config"];
    document["memory_mib"] = 64;
    const std::uint64_t revision = document["config_revision"].asUInt64();
    // The answer claims success while its receipt says otherwise. The receipt decides, so the
    // caller gets the same unknown outcome as when the answer is lost.
    const orvik::Error e = error_of([&] { dialog->apply(document, revision, "manager-settings-claim"); });
    EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
    EXPECT_EQ(std::string(e.what()), "Read the original settings task before another change");
    EXPECT_EQ(s.resolved(), "false\n");
    // The node's task settles it: as it failed, or once it completed.
    if (state != "failed") s.node.complete("manager-settings-claim");
    // In the "failed" round complete() is not called, so recover() finds the task as it failed. A
    // failed task has ended just as a completed one has, and both resolve the record.
    const std::optional<Json::Value> receipt = dialog->recover();
    ASSERT_TRUE(receipt);
    EXPECT_EQ((*receipt)["state"], state == "failed" ? "failed" : "completed");
    EXPECT_EQ(s.resolved(), "true\n");
    // Recovery looks the task up by its id and sends nothing, so the list still holds the one id
    // after the record is resolved.
    EXPECT_EQ(s.sends("config-apply"), (std::vector<std::string>{"manager-settings-claim"}));
  }
}

TEST(NodeSettings, StaleFormIsRefusedBeforeTheNodeIsContacted) {
  Node s;
  ScriptedWindow w;
  change_memory(w, "64");
  // The scripted window's own form function, kept so that the wrapper below can hand over to it
  // once the competing change has been made.
  const orvik::native_list::Form shown = w.former();
  const orvik::native_list::Form form = [&](const std::string& title, const std::vector<orvik::network_ui::Field>& f,
                                            const orvik::native_list::Submit& submit, bool ro, const std::string& l) {
    // Another process changes the machine while the form is open.
    Json::Value config = s.config();
    // 48 differs from the starting 32 and from the 64 typed into the form, so the value read at
    // the end identifies the writer that won.
    config["memory_mib"] = 48;
    const fs::path file = s.home.base() / "other.json";
    orvik::save_json(file, config);
    // This goes to the machine as a plain command and not through the dialog's adapter. It
    // therefore leaves no line in sends(), which the test later expects to be empty.
    s.node.data({"config", "apply", "Lab", "--file", file.string(), "--revision",
                 config["config_revision"].asString()});
    // Called last, so the form is filled in and submitted against a revision that is already out
    // of date.
    return shown(title, f, submit, ro, l);
  };
  s.node.dialog(s.journal())->open(form, w.chooser());
  const auto* record = form_titled(w, "settings");
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(record->errors.size(), 1u);
  EXPECT_EQ(record->errors[0], "Settings changed since this form was opened; refresh before saving");
  EXPECT_TRUE(s.node.sends().empty());
  // The record exists and is resolved. Since the refusal is known to have come before any send,
  // nothing is left in doubt and the next change is not blocked.
  EXPECT_EQ(s.resolved(), "true\n");
  EXPECT_EQ(s.config()["memory_mib"], 48);
}

TEST(NodeSettings, ForgedRefusalOfTheNodeLeavesTheChangePending) {
  Node s;
  s.node.fault("forged");
  auto dialog = s.node.dialog(s.journal());
  Json::Value document = dialog->inspect()["config"];
  document["memory_mib"] = 64;
  // The fault makes the node's answer look like a refusal although the task completes. apply must
  // report an unknown outcome here: treating the answer as final would resolve the record and lose
  // track of a change that was made.
  orvik::Error e =
      error_of([&] { dialog->apply(document, document["config_revision"].asUInt64(), "manager-settings-forged"); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_EQ(std::string(e.what()), "Read the original settings task before another change");
  // This detail must not be passed on from the answer, because a caller could conclude from it
  // that nothing was done.
  EXPECT_FALSE(e.details.isMember("effect_not_submitted"));
  EXPECT_EQ(s.resolved(), "false\n");
  // The change was made: the next recovery learns it from the receipt.
  const std::optional<Json::Value> receipt = dialog->recover();
  ASSERT_TRUE(receipt);
  EXPECT_EQ((*receipt)["state"], "completed");
  EXPECT_EQ(s.resolved(), "true\n");
}

TEST(NodeSettings, FailedTaskIsSettledAndReportedWithItsCode) {
  Node s;
  ScriptedWindow w;
  // The node's own command fails: so does its task.
  s.node.fault("node-refuses");
  w.choose("edit", "compute");
  w.submit({{"memory", "64"}});
  // Submits a second time in the form that is still open. The first submission meets the unknown
  // outcome, and the second finds the pending record and reads how the task ended.
  w.also({{"memory", "64"}});
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  const auto* form = form_titled(w, "settings");
  ASSERT_NE(form, nullptr);
  // One error for each of the two submissions, in order.
  ASSERT_EQ(form->errors.size(), 2u);
  EXPECT_EQ(form->errors[0], "Read the original settings task before another change");
  // The second submission is used up by settling the earlier request. It reports the failure and
  // sends nothing, so the count below stays at one and the user has to refresh before trying
  // again.
  EXPECT_EQ(form->errors[1], "The original settings task failed; refresh before changing settings");
  EXPECT_EQ(s.resolved(), "true\n");
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
  EXPECT_EQ(s.config()["memory_mib"], 32);
}

TEST(NodeSettings, RecordsOfAnotherAccountAndLifecycleOperationsAreRefused) {
  Node s;
  auto journal = s.journal();
  const Json::Value b = s.binding();
  // Written through the journal itself so that it looks like an earlier pending change. The target
  // and request_ref are those of this machine; it is the account in "authority" that does not fit
  // the dialog.
  journal.begin(orvik::object({{"request_id", "manager-settings-other"},
                               {"request_ref", b["node_id"].asString() + "/" + b["root_id"].asString() +
                                                   "/vm/manager-settings-other"},
                               {"target", b},
                               {"authority", orvik::object({{"app_id", "app-1"}, {"owner_id", "owner-2"}})},
                               {"signature", "node-config/1"}}));
  // Comparing the bytes shows that the refusals leave the record as it was, so the account it
  // belongs to can still settle it.
  const std::string before = orvik_forms_test::read_file(s.record());
  auto dialog = s.node.dialog(journal);
  const orvik::Error e = error_of([&] { dialog->recover(); });
  EXPECT_EQ(e.code, "REQUEST_CONFLICT");
  EXPECT_EQ(std::string(e.what()),
            "Preserve the pending settings task; it belongs to a different selected VM or account");
  EXPECT_EQ(orvik_forms_test::read_file(s.record()), before);
  const Json::Value arguments = orvik::object({{"revision", 1}});
  // "start" is not a hardware change this entry point accepts. error_of gives an empty code when
  // nothing was thrown, so a non-empty one is enough to show a refusal.
  EXPECT_NE(error_of([&] { dialog->apply_hardware("start", arguments, "manager-hardware-x"); }).code, "");
  EXPECT_EQ(orvik_forms_test::read_file(s.record()), before);
  EXPECT_TRUE(s.node.sends().empty());
  // Without the resources callback the network pages refuse to open.
  orvik::ManagerNodeSettings bare(b, orvik_node_settings_test::manager_authority(), s.node.inventory(),
                                  s.node.action(), s.node.request(), s.node.configuration(),
                                  orvik::native_request_journal::local(s.home.base() / "bare", "bare"), nullptr,
                                  nullptr);
  // Leaving the resources callback null is allowed when the object is made. It matters only once
  // the network row is opened, and the rest of the list still works.
  ScriptedWindow w;
  w.choose("edit", "network_settings");
  bare.open(w.former(), w.chooser());
  // The refusal does not throw out of open(). The list is shown a second time with the reason in
  // its note and the same row still selected.
  ASSERT_EQ(w.pages.size(), 2u);
  EXPECT_EQ(w.pages[1].note, "Node network adapter is unavailable");
  EXPECT_EQ(w.pages[1].selected, "network_settings");
  // A required callback missing.
  EXPECT_EQ(std::string(error_of([&] {
              // Here the third argument, the inventory callback, is null. The object is never
              // opened, so the error comes from the constructor, unlike the optional callback
              // above.
              orvik::ManagerNodeSettings(b, Json::Value(), nullptr, s.node.action(), s.node.request(),
                                         s.node.configuration(), journal, nullptr, nullptr);
            }).what()),
            "The selected node settings adapter is unavailable");
}

TEST(NodeSettings, ReceiptOfAnotherOperationLeavesTheRecordPending) {
  Node s;
  s.node.fault("accepted");
  auto dialog = s.node.dialog(s.journal());
  Json::Value document = dialog->inspect()["config"];
  EXPECT_EQ(error_of([&] {
              dialog->apply(document, document["config_revision"].asUInt64(), "manager-settings-f1");
            }).code,
            "OUTCOME_UNKNOWN");
  // The node answers the lookup with a task of another operation.
  const fs::path task = s.home.base() / "node" / "tasks" / "manager-settings-f1.json";
  // The task file is edited in place with its request id unchanged. The lookup therefore succeeds,
  // and only the operation tells that the answer does not fit the record.
  Json::Value foreign = orvik::read_json(task);
  foreign["operation"] = "media-eject";
  orvik::save_json(task, foreign);
  const std::string before = orvik_forms_test::read_file(s.record());
  const orvik::Error e = error_of([&] { dialog->recover(); });
  EXPECT_EQ(e.code, "REQUEST_CONFLICT");
  EXPECT_EQ(std::string(e.what()), "The original settings result belongs to another operation");
  // A receipt that does not match must not resolve the record, or the real outcome of the change
  // could no longer be asked for.
  EXPECT_EQ(orvik_forms_test::read_file(s.record()), before);
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
}

TEST(NodeSettingsJournal, ObservedReceiptsResolveOnlyTheirOwnRequest) {
  Node s;
  const Json::Value b = s.binding();
  // A journal in a directory of its own. The dialog is needed only for inspect() and reference(),
  // and using the machine's journal would create the node-control directory that is expected to be
  // absent below.
  auto dialog = s.node.dialog(orvik::native_request_journal::local(s.home.base() / "plain", "p"));
  Json::Value document = dialog->inspect()["config"];
  const std::uint64_t revision = document["config_revision"].asUInt64();
  s.node.fault("accepted");
  // Calling the adapter directly bypasses the dialog, so the node has a task for which no journal
  // record was written.
  s.node.configuration()(b, Json::Value(), document, revision, "manager-settings-o1");
  const std::string ref = dialog->reference("manager-settings-o1");
  const Json::Value owner = orvik_node_settings_test::owner();
  // No record file: nothing happens and nothing is made.
  s.node.complete("manager-settings-o1");
  const Json::Value done = s.node.request()(b, Json::Value(), ref);
  orvik::manager_node_settings_observe(owner, done);
  // Observing a receipt settles records that are already there and does not create one. With
  // nothing to settle, not even the directory appears.
  EXPECT_FALSE(fs::exists(s.control()));
  // A pending record of the machine for that request.
  auto journal = s.journal();
  // The reference, target and account all agree with the receipt held in "done", so the cases
  // below differ only in the receipt they pass.
  const Json::Value record = orvik::object({{"request_id", "manager-settings-o1"},
                                            {"request_ref", ref},
                                            {"target", b},
                                            {"authority", owner},
                                            {"signature", "node-config/1"}});
  journal.begin(record);
  // Still running: nothing changes.
  Json::Value running = done;
  // A copy of the finished receipt put back to a running state. The node's own task has completed
  // by now, so this also shows that the observation goes by the receipt it is given.
  running["state"] = "accepted";
  running["result"] = Json::Value();
  orvik::manager_node_settings_observe(owner, running);
  EXPECT_EQ(s.resolved(), "false\n");
  // The receipt of another request of the machine.
  s.node.configuration()(b, Json::Value(), document, revision, "manager-settings-o2");
  // Same machine and same account but another request, so the refusal can rest only on the request
  // reference.
  const Json::Value other = s.node.request()(b, Json::Value(), dialog->reference("manager-settings-o2"));
  const orvik::Error e = error_of([&] { orvik::manager_node_settings_observe(owner, other); });
  EXPECT_EQ(e.code, "REQUEST_CONFLICT");
  EXPECT_EQ(std::string(e.what()), "Preserve the unrelated native task reference");
  EXPECT_EQ(s.resolved(), "false\n");
  // Its own ended receipt resolves it.
  orvik::manager_node_settings_observe(owner, done);
  EXPECT_EQ(s.resolved(), "true\n");
}

// ---------------------------------------------------------------------------
// Storage

TEST(NodeSettings, StoragePageAddsAttachesAndRefusesInTheForm) {
  Node s;
  // Leaves a gap at disk2 on purpose, for the proposed id to fill. The slot comes from the fifth
  // character of the id, so "disk1" goes to slot 1 and "disk3" to slot 3.
  for (const char* id : {"disk1", "disk3"}) {
    const fs::path file = s.home.base() / (std::string(id) + ".json");
    orvik::save_json(file, orvik::object({{"id", id}, {"kind", "disk"}, {"bus", "virtio"}, {"slot", id[4] - '0'}}));
    // The revision is read again for each device, because the second add has to name the
    // configuration that the first one left behind.
    s.node.data({"device", "add", "Lab", "--file", file.string(), "--revision", s.config()["config_revision"].asString()});
  }
  ScriptedWindow w;
  // The steps are queued in the order the page will ask for them: each action on the storage page,
  // then the answer to the form it opens.
  w.choose("edit", "storage");
  w.choose("add");
  // An empty submit accepts the values the form proposes, which is how the suggested id ends up on
  // the machine.
  w.submit();
  w.choose("attach", "disk1");
  w.submit();
  w.choose("create", "disk3");
  w.submit({{"size", "0"}});
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  // Checked before the forms, since a scripted step that could not be carried out would make the
  // later failures misleading.
  EXPECT_TRUE(w.script_errors.empty());
  const auto* add = form_titled(w, "add_device");
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->fields[0].key, "id");
  // The lowest free number is proposed. With disk1 and disk3 taken that is disk2, not disk4.
  EXPECT_EQ(add->fields[0].value, "disk2");
  EXPECT_TRUE(add->submitted) << (add->errors.empty() ? "" : add->errors[0]);
  std::set<std::string> ids;
  for (const Json::Value& d : s.node.data({"device", "list", "Lab"})) ids.insert(d["id"].asString());
  EXPECT_EQ(ids.count("disk2"), 1u);
  // The attach sends the node's asset, never a path.
  const std::vector<std::string> attached = s.sends("media-attach");
  ASSERT_EQ(attached.size(), 1u);
  // The fixture keeps the arguments of a send in a file named by its request id, which is why the
  // id from the log is needed to find them.
  const Json::Value arguments = orvik::read_json(s.home.base() / "node" / ("arguments-" + attached[0] + ".json"));
  std::set<std::string> names;
  for (const std::string& n : arguments.getMemberNames()) names.insert(n);
  // The full set of names is compared, so an extra member such as a path fails the test just as a
  // missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"revision", "device", "asset", "asset_revision", "readonly"}));
  EXPECT_EQ(arguments["device"], "disk1");
  // "0" passes the form's digits check and is refused before the journal.
  const auto* create = form_titled(w, "create_disk");
  ASSERT_NE(create, nullptr);
  ASSERT_EQ(create->errors.size(), 1u);
  EXPECT_EQ(create->errors[0], "Use the exact revision-bound node hardware operation; no file or host path is accepted");
  // The refusal happens before anything is sent. The record read next is resolved, so the rejected
  // form left nothing pending.
  EXPECT_TRUE(s.sends("storage-create").empty());
  EXPECT_EQ(s.resolved(), "true\n");
}

TEST(NodeSettings, RunningMachineAdmitsOnlyDetailsAndRemovableEject) {
  Node s;
  const fs::path iso = s.home.base() / "boot.iso";
  orvik_forms_test::write_file(iso, std::string(2048, '\0'));
  // Attached with a path by a command run on the machine's own side, and before the state becomes
  // "running". Without a medium in cd0 there would be nothing to eject.
  s.node.data({"media", "attach", "Lab", "--device", "cd0", "--path", iso.string(), "--format", "raw", "--revision",
               s.config()["config_revision"].asString()});
  s.node.state("running");
  ScriptedWindow w;
  w.choose("edit", "storage");
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  const orvik::native_list::Page* page = w.last_page("Storage & devices");
  ASSERT_NE(page, nullptr);
  for (const auto& row : page->rows) {
    for (const auto& action : page->actions) {
      // Eject depends on the row as well as the action: it is admitted for cd0 and has to be
      // refused for the other devices on the page.
      const bool expected = action.id == "details" || (action.id == "eject" && row.key == "cd0");
      EXPECT_EQ(admits(*page, action.id, row.key), expected) << action.id << " " << row.key;
    }
  }
  EXPECT_FALSE(admits(*page, "add", ""));
}

// ---------------------------------------------------------------------------
// The storage guard

orvik::Error with_guard(const std::function<void()>& f) { return error_of(f); }

TEST(NodeSettingsJournal, RedirectedFormsDirectoryIsPreserved) {
  Node s;
  const auto journal = s.journal();  // creates node-control
  const fs::path elsewhere = s.home.base() / "elsewhere";
  fs::create_directories(elsewhere);
  // The forms directory does not exist at this point, so ln makes a link of that name. Had it been
  // a directory already, ln would have put the link inside it and nothing would be redirected.
  ASSERT_EQ(s.home.tool({"/bin/ln", "-s", elsewhere.string(), (s.control() / "forms").string()}).status, 0);
  const fs::path marker = s.home.base() / "marker";
  orvik_forms_test::write_file(marker, "");
  const Json::Value record = orvik::object({{"request_id", "x"}, {"signature", "node-config/1"}});
  // Reading, beginning and resolving are each tried, because any one that followed the link would
  // read or write outside the control directory.
  for (const auto& op : std::vector<std::function<void()>>{[&] { journal.pending(); }, [&] { journal.begin(record); },
                                                          [&] { journal.resolve("x"); }}) {
    const orvik::Error e = with_guard(op);
    EXPECT_EQ(e.code, "NODE_CLIENT_HISTORY_INVALID");
    EXPECT_EQ(std::string(e.what()), "Preserve redirected original task history");
  }
  ScriptedWindow w;
  // The error leaves open() itself. The dialog does not fall back to a list, since it could not
  // tell whether an earlier change is still pending.
  const orvik::Error opened = error_of([&] { s.node.dialog(s.journal())->open(w.former(), w.chooser()); });
  EXPECT_EQ(std::string(opened.what()), "Preserve redirected original task history");
  // A receipt of the machine: the observation refuses the redirected area too.
  s.node.fault("");
  // A separate journal again, because the machine's own one now refuses. It is needed just to
  // obtain a document and revision for the direct call that follows.
  Json::Value document = s.node.dialog(orvik::native_request_journal::local(s.home.base() / "plain", "p"))
                             ->inspect()["config"];
  s.node.configuration()(s.binding(), Json::Value(), document, document["config_revision"].asUInt64(), "observed-1");
  const Json::Value receipt = s.node.request()(s.binding(), Json::Value(), "x/vm/observed-1");
  const orvik::Error observed = error_of([&] { orvik::manager_node_settings_observe(orvik_node_settings_test::owner(), receipt); });
  EXPECT_EQ(observed.code, "NODE_CLIENT_HISTORY_INVALID");
  // The observation has its own wording, "native" where the journal members say "original", so the
  // two checks cannot be swapped unnoticed.
  EXPECT_EQ(std::string(observed.what()), "Preserve redirected native task history");
  // The directory itself is part of the listing. A temporary file that was made there and removed
  // again would change its modification time and show up here.
  const std::string newer = s.home.tool({"/usr/bin/find", elsewhere.string() + "/", "-newer", marker.string()}).out;
  EXPECT_EQ(newer, "");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST(NodeSettingsJournal, OversizedOrLinkedFilesStayAsTheyAre) {
  Node s;
  const auto journal = s.journal();
  fs::create_directories(s.control() / "forms");
  const Json::Value b = s.binding();
  const std::string ref = b["node_id"].asString() + "/" + b["root_id"].asString() + "/vm/manager-settings-a";
  // This is the record as it is stored, so it carries schema_version and resolved, which the
  // records passed to begin() in other tests leave out.
  Json::Value record = orvik::object({{"schema_version", 1},
                                      {"resolved", false},
                                      {"request_id", "manager-settings-a"},
                                      {"request_ref", ref},
                                      {"target", b},
                                      {"authority", orvik_node_settings_test::owner()},
                                      {"signature", "node-config/1"}});
  const std::string text = orvik::encode(record);
  // Exactly 8192 bytes pass the guard.
  orvik_forms_test::write_file(s.record(), text + std::string(8192 - text.size(), ' '));
  // The padding is spaces after the JSON text, which a parser skips. The file's size changes while
  // its content does not, so 8192 bytes is an accepted size and 8193 is refused on size alone.
  EXPECT_EQ(journal.pending()["request_id"], "manager-settings-a");
  // One byte more fails every member and the file stays byte for byte.
  orvik_forms_test::write_file(s.record(), text + std::string(8193 - text.size(), ' '));
  const fs::path copy = s.home.base() / "copy.json";
  // A reference copy taken before the three calls, for the byte comparison after them. It later
  // serves as the target of the link as well.
  fs::copy_file(s.record(), copy);
  for (const auto& op : std::vector<std::function<void()>>{[&] { journal.pending(); },
                                                          [&] { journal.begin(record); },
                                                          [&] { journal.resolve("manager-settings-a"); }}) {
    const orvik::Error e = error_of(op);
    EXPECT_EQ(std::string(e.what()), "Preserve invalid or oversized original task history");
  }
  EXPECT_EQ(s.home.tool({"/usr/bin/cmp", s.record().string(), copy.string()}).status, 0);
  // A lock file that is a link fails the guard beside a sound record.
  orvik_forms_test::write_file(s.record(), text);
  // The lock has the record's name with .lock in place of .json. The record was put back to its
  // short form first, so the link is the one thing left to refuse.
  fs::path lock = s.record();
  lock.replace_extension(".lock");
  // An earlier journal call may have left a lock file, and create_symlink fails if the name is
  // taken. Removing a file that is not there is no error.
  fs::remove(lock);
  fs::create_symlink(copy, lock);
  EXPECT_EQ(std::string(error_of([&] { journal.pending(); }).what()),
            "Preserve invalid or oversized original task history");
}

TEST(NodeSettingsJournal, PendingOperationAndScope) {
  // This signature implies its operation. A hardware record has to name one, as the next check
  // shows.
  EXPECT_EQ(orvik::manager_node_pending_operation(orvik::object({{"signature", "node-config/1"}})), "config-apply");
  EXPECT_EQ(orvik::manager_node_pending_operation(
                orvik::object({{"signature", "node-hardware/1"}, {"operation", "media-eject"}})),
            "media-eject");
  // Three ways to be invalid with one answer: a hardware record without an operation, one naming a
  // lifecycle operation, and a signature that is not a string.
  for (const Json::Value& bad : {orvik::object({{"signature", "node-hardware/1"}}),
                                 orvik::object({{"signature", "node-hardware/1"}, {"operation", "start"}}),
                                 orvik::object({{"signature", 1}})}) {
    const orvik::Error e = error_of([&] { orvik::manager_node_pending_operation(bad); });
    EXPECT_EQ(std::string(e.what()), "Preserve invalid native operation metadata");
  }
  Json::Value b = orvik::object({{"schema", "orvik-vm-target/1"},
                                 {"ref", "node-" + std::string(32, 'a') + "/vm-" + std::string(32, 'b')},
                                 {"node_id", "node-" + std::string(32, 'a')},
                                 {"root_id", "root-" + std::string(32, 'c')},
                                 {"vm_id", "vm-" + std::string(32, 'b')},
                                 {"placement_revision", 1}});
  const std::string first = orvik::manager_node_settings_scope(b);
  EXPECT_EQ(first.size(), 78u);
  b["placement_revision"] = 2;
  // Changing just the placement revision gives another scope, so a record made for one placement
  // is not taken for a record of the next.
  EXPECT_NE(orvik::manager_node_settings_scope(b), first);
}

// ---------------------------------------------------------------------------
// The driver: another process that opens the dialog and is killed

// Runs this program's driver test in a process of its own with `mode`;
// true when the driver stopped itself and was then killed with SIGKILL.
bool run_driver(const Node& s, const std::string& mode, const Words& wrapper = {}) {
  // The wrapper's words go in front, so a tool such as strace is what gets executed and this
  // program becomes its argument.
  Words argv = wrapper;
  // Resolved here, in the parent. Passed on as it stands, the link would name whichever program
  // opened it, which under a wrapper would be the wrapper.
  argv.push_back(fs::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_filter=NodeSettingsDriver.Run");
  // execve receives just this list, so the child gets the test home's variables and does not
  // inherit the parent's environment.
  Words env = s.home.env();
  env.push_back("ORVIK_NODE_SETTINGS_DRIVER=" + mode);
  env.push_back("ORVIK_NODE_SETTINGS_HOME=" + s.home.base().string());
  env.push_back("ORVIK_EXE=" + s.home.exe());
  env.push_back(orvik_test_home_entry());
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a, e;
    // These are pointers into the strings of argv and env, which must stay unchanged until execve
    // has run. Both arrays need the closing null pointer that execve looks for.
    for (auto& w : argv) a.push_back(w.data());
    a.push_back(nullptr);
    for (auto& w : env) e.push_back(w.data());
    e.push_back(nullptr);
    // Both output streams go to this file. The listing test reads it afterwards to find the line
    // the driver printed.
    const int log = ::open((s.home.base() / "driver.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 1);
    dup2(log, 2);
    execve(a[0], a.data(), e.data());
    // Reached only when execve fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  // WUNTRACED makes the wait return when the child stops, not just when it ends. Without it the
  // parent would wait forever for a driver that has stopped itself.
  waitpid(pid, &status, WUNTRACED);
  // A child that ended on its own has been reaped by this wait, so there is nothing left to kill.
  // The "history" mode ends this way, which is why its caller ignores the result.
  if (!WIFSTOPPED(status)) return false;
  // SIGKILL takes effect on a stopped process without letting it run again, so no destructor or
  // handler can tidy up. The files stay as they were at the moment of the stop.
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(NodeSettingsDriver, Run) {
  const char* mode = std::getenv("ORVIK_NODE_SETTINGS_DRIVER");
  // An ordinary run of the suite has no mode set and skips here. The real work happens in the
  // process run_driver starts.
  if (!mode) GTEST_SKIP() << "started by the crash and listing tests";
  const fs::path base = std::getenv("ORVIK_NODE_SETTINGS_HOME");
  Words env;
  for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "PATH", "LANG"}) {
    // Whoever starts the driver has to set each of these names, because adding a null pointer from
    // getenv to a std::string is undefined.
    env.push_back(std::string(name) + "=" + std::getenv(name));
  }
  // Opens the directories the parent test has already filled, so create() is not called. A fault
  // the parent has set is in force for this process too.
  LoopbackNode node(base / "root", base / "node", env, std::getenv("ORVIK_EXE"));
  // This mode prints its count and returns normally. The other modes are expected not to return at
  // all.
  if (std::string(mode) == "history") {
    const Json::Value page =
        orvik::manager_node_settings_history_page(orvik_node_settings_test::owner(), "", 15000);
    std::printf("entries %u\n", page["entries"].size());
    return;
  }
  orvik::native_request_journal::Journal journal = orvik::manager_node_settings_journal(node.binding());
  if (std::string(mode) == "after-begin") {
    // The function is copied before it is replaced, and the wrapper holds that copy. Calling
    // journal.begin from inside the wrapper would call the wrapper itself without end.
    const auto begin = journal.begin;
    journal.begin = [begin](const Json::Value& record) {
      // The real begin finishes first and the process stops after it. The record is then on disk
      // while the send, which comes later, has not happened.
      begin(record);
      ::raise(SIGSTOP);
    };
  }
  ScriptedWindow w;
  change_memory(w, "64");
  node.dialog(journal)->open(w.former(), w.chooser());
  // Reached when open() returns, which means the expected stop did not take place.
  ADD_FAILURE() << "the driver was not stopped";
}

TEST(NodeSettingsCrash, KilledAfterTheNodeAppliedTheChange) {
  Node s;
  // Has to be set before the driver starts, since it is the driver's process that meets the fault.
  s.node.fault("stop-after-apply");
  ASSERT_TRUE(run_driver(s, "after-apply"));
  // The driver was killed before it could use the node's answer, so its record is still pending
  // although the change was made.
  EXPECT_EQ(s.resolved(), "false\n");
  ASSERT_EQ(s.sends("config-apply").size(), 1u);
  ScriptedWindow w;
  // The test's own process carries on from the files the killed one left. No script is needed,
  // because the pending record is handled before a list would be shown.
  s.node.dialog(s.journal())->open(w.former(), w.chooser());
  EXPECT_TRUE(w.pages.empty());
  ASSERT_EQ(w.forms.size(), 1u);
  EXPECT_EQ(w.forms[0].title, "Original request");
  EXPECT_NE(w.forms[0].fields[0].value.find(s.sends("config-apply")[0]), std::string::npos);
  EXPECT_EQ(s.resolved(), "true\n");
  // Made once, seen by another process.
  EXPECT_EQ(s.config()["memory_mib"], 64);
  EXPECT_EQ(s.sends("config-apply").size(), 1u);
}

TEST(NodeSettingsCrash, KilledBeforeTheSendKeepsTheRecordAndSendsNothing) {
  Node s;
  ASSERT_TRUE(run_driver(s, "after-begin"));
  EXPECT_EQ(s.resolved(), "false\n");
  // The id was produced in the killed process, so the file is the one place to learn it from.
  const std::string id = orvik::read_json(s.record())["request_id"].asString();
  const std::string ref = orvik::read_json(s.record())["request_ref"].asString();
  // Repeated to show that an unsuccessful recovery leaves the record as it was, and that trying
  // again gives the same answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ScriptedWindow w;
    // These answers stay unused: the dialog shows the pending request and no list. If the list did
    // open, 80 would be sent and the checks below would fail.
    change_memory(w, "80");
    s.node.dialog(s.journal())->open(w.former(), w.chooser());
    EXPECT_TRUE(w.pages.empty());
    ASSERT_EQ(w.forms.size(), 1u);
    const Json::Value shown = orvik::decode(w.forms[0].fields[0].value);
    EXPECT_EQ(shown["request_id"], "manager-settings");
    // That the node does not know the task is not taken as proof that the change was never made.
    // The record stays pending, and the user is told the reference and the journal file to go by.
    EXPECT_EQ(shown["error"]["code"], "NOT_FOUND");
    EXPECT_EQ(shown["error"]["message"], "Original node VM task was not found");
    EXPECT_EQ(shown["error"]["details"]["request_ref"], ref);
    EXPECT_EQ(shown["error"]["details"]["journal"], s.record().string());
    EXPECT_EQ(s.resolved(), "false\n");
  }
  EXPECT_EQ(orvik::read_json(s.record())["request_id"], id);
  EXPECT_TRUE(s.node.sends().empty());
}

// ---------------------------------------------------------------------------
// History pages

using orvik_node_settings_test::write_pending;

TEST(NodeSettingsHistory, PagesOfSixtyFourAndTheirCursor) {
  Home home;
  const fs::path control = orvik::default_root().parent_path() / "node-control";
  const Json::Value owner = orvik_node_settings_test::owner();
  // Nothing there: an empty, complete page, and nothing is made.
  const Json::Value none = orvik::manager_node_settings_history_page(owner, "", 15000);
  EXPECT_EQ(none["entries"].size(), 0u);
  EXPECT_EQ(none["complete"], true);
  EXPECT_FALSE(fs::exists(control));
  const fs::path forms = control / "forms";
  fs::create_directories(forms);
  std::vector<std::string> keys;
  for (int n = 0; n < 65; ++n) keys.push_back(write_pending(forms, n, owner));
  // Pages follow the order of the keys, while the records were written in the order of n. Sorting
  // makes keys[63] the last entry of the first page.
  std::sort(keys.begin(), keys.end());
  // Neither this lock file nor the name with capital letters counts as a record. The second holds
  // "junk", so opening it would spoil the page.
  orvik_forms_test::write_file(forms / ("gui-pending-node-settings-" + keys[0] + ".lock"), "");
  orvik_forms_test::write_file(forms / ("gui-pending-node-settings-" + std::string(64, 'A') + ".json"), "junk");
  const Json::Value first = orvik::manager_node_settings_history_page(owner, "", 15000);
  EXPECT_EQ(first["entries"].size(), 64u);
  // The cursor is the key of the last entry listed: with 65 records the first page holds keys 0 to
  // 63 and the cursor is keys[63].
  EXPECT_EQ(first["next_cursor"], keys[63]);
  EXPECT_EQ(first["complete"], false);
  // The entries come from the local records and no node is asked, so their state is "unknown" and
  // the page says it is not current.
  EXPECT_EQ(first["state_is_current"], false);
  EXPECT_EQ(first["entries"][0]["origin"], "native-settings");
  EXPECT_EQ(first["entries"][0]["state"], "unknown");
  EXPECT_EQ(first["entries"][0]["operation"], "config-apply");
  // The cursor is exclusive. Continuing after keys[63] leaves just keys[64], and the empty next
  // cursor marks the end.
  const Json::Value second = orvik::manager_node_settings_history_page(owner, keys[63], 15000);
  EXPECT_EQ(second["entries"].size(), 1u);
  EXPECT_EQ(second["next_cursor"], "");
  EXPECT_EQ(second["complete"], true);
  // Another account's records are examined but not listed.
  const Json::Value other = orvik::object({{"app_id", "app-1"}, {"owner_id", "owner-2"}});
  EXPECT_EQ(orvik::manager_node_settings_history_page(other, "", 15000)["entries"].size(), 0u);
  // Bad arguments change nothing.
  Json::Value third = owner;
  // The account must have the expected shape: one extra member is refused, and so is an app_id of
  // 201 characters.
  third["session_family_id"] = "f";
  Json::Value long_app = owner;
  long_app["app_id"] = std::string(201, 'a');
  struct Bad {
    Json::Value authority;
    std::string cursor;
    int budget;
    const char* code;
  };
  // A cursor has to be 64 lower-case hexadecimal digits, so 63 letters fail and so do 64 capitals.
  // The budget fails at 0 and at 15001, while the 15000 used above is accepted.
  for (const Bad& bad : {Bad{third, "", 15000, "NODE_AUTHORITY_CHANGED"},
                         Bad{long_app, "", 15000, "NODE_AUTHORITY_CHANGED"},
                         Bad{owner, std::string(63, 'a'), 15000, "INVALID_ARGUMENT"},
                         Bad{owner, std::string(64, 'A'), 15000, "INVALID_ARGUMENT"},
                         Bad{owner, "", 0, "INVALID_ARGUMENT"},
                         Bad{owner, "", 15001, "INVALID_ARGUMENT"}}) {
    const orvik::Error e = error_of([&] { orvik::manager_node_settings_history_page(bad.authority, bad.cursor, bad.budget); });
    EXPECT_EQ(e.code, bad.code);
  }
  // A pending record whose file carries another target's key.
  fs::rename(forms / ("gui-pending-node-settings-" + keys[5] + ".json"),
             forms / ("gui-pending-node-settings-" + std::string(64, '0') + ".json"));
  // Sixty-four zeros make a valid record name, so the file is opened, but its target does not lead
  // to that key. The whole page fails; the record is not silently skipped.
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_node_settings_history_page(owner, "", 15000); }).what()),
            "Original native task identity differs");
}

TEST(NodeSettingsHistory, AtMostSixtyFourRecordsAreOpenedPerPage) {
  Node s;
  const fs::path forms = s.control() / "forms";
  fs::create_directories(forms);
  for (int n = 0; n < 65; ++n) write_pending(forms, n, orvik_node_settings_test::owner());
  const fs::path log = s.home.base() / "openat.log";
  // The result is ignored because this mode ends without stopping. strace -f also follows
  // processes the driver starts, so their opened files would be counted as well.
  run_driver(s, "history", {"/usr/bin/strace", "-f", "-e", "trace=openat", "-o", log.string()});
  // Confirms that the driver ran and listed a full page. Without this, a failed start would show
  // up only as a wrong count below.
  EXPECT_NE(orvik_forms_test::read_file(s.home.base() / "driver.log").find("entries 64"), std::string::npos);
  const std::string opened = s.home.tool({"/bin/sh", "-c", "grep -c 'gui-pending-node-settings-[0-9a-f]*[.]json' \"$0\"",
                                          log.string()}).out;
  // The pattern ends in .json and leaves lock files out. With 65 records present, the last one is
  // left unopened although the listing has to know of it to report that more follow.
  EXPECT_EQ(opened, "64\n");
}

TEST(NodeSettingsHistory, MoreThan4096FilesFillTheListing) {
  Home home;
  const fs::path forms = orvik::default_root().parent_path() / "node-control" / "forms";
  fs::create_directories(forms);
  const fs::path marker = home.base() / "marker";
  // Made by the shell: 4096 record files are accepted, a 4097th is not.
  ASSERT_EQ(home.tool({"/bin/sh", "-c",
                       "cd \"$0\" && i=0; while [ $i -lt 4096 ]; do : > gui-pending-node-settings-$(printf %064x $i).json; "
                       "i=$((i+1)); done",
                       forms.string()}).status, 0);
  // The shell names the files 0 to 4095 in hexadecimal. The cursor of 64 "f" sorts after all of
  // them, so none of the empty files is opened and the number of names is what gets tested.
  const orvik::Error full4096 = error_of([&] {
    orvik::manager_node_settings_history_page(orvik_node_settings_test::owner(), std::string(64, 'f'), 15000);
  });
  // An empty code means that nothing was thrown, so 4096 files are still within the limit.
  EXPECT_EQ(full4096.code, "");
  // This name also sorts before the cursor. The one difference from the call above is therefore
  // that there are now 4097 files.
  orvik_forms_test::write_file(forms / ("gui-pending-node-settings-" + std::string(64, 'e') + ".json"), "");
  // Written after the last record file, so the find below reports only what the refused listing
  // itself might have changed.
  orvik_forms_test::write_file(marker, "");
  const orvik::Error full = error_of([&] {
    orvik::manager_node_settings_history_page(orvik_node_settings_test::owner(), std::string(64, 'f'), 15000);
  });
  // Too many files are an error and not a shortened list, so a caller cannot mistake a part of the
  // history for the whole.
  EXPECT_EQ(full.code, "NODE_CLIENT_HISTORY_FULL");
  EXPECT_EQ(std::string(full.what()), "Native task history reached its bounded listing capacity");
  EXPECT_EQ(home.tool({"/usr/bin/find", forms.parent_path().string(), "-newer", marker.string()}).out, "");
}

// ---------------------------------------------------------------------------
// The node task browser

TEST(NodeTasks, SettingsEntryIsCheckedWithoutAnotherPageRead) {
  Node s;
  auto dialog = s.node.dialog(s.journal());
  Json::Value document = dialog->inspect()["config"];
  s.node.configuration()(s.binding(), Json::Value(), document, document["config_revision"].asUInt64(), "manager-settings-t1");
  const std::string ref = dialog->reference("manager-settings-t1");
  const Json::Value receipt = s.node.request()(s.binding(), Json::Value(), ref);
  // Counts page reads, to show that checking a task updates its row without loading the page
  // again.
  int fetched = 0;
  const auto fetch = [&](const std::string& cursor) {
    ++fetched;
    EXPECT_EQ(cursor, "");
    // The entry says "unknown" while the node already holds a receipt for the task. The row can
    // therefore change only through a check.
    Json::Value entry = orvik::object({{"request_id", "manager-settings-t1"}, {"request_ref", ref},
                                       {"target", s.binding()}, {"operation", "config-apply"},
                                       {"state", "unknown"}, {"origin", "native-settings"}});
    return orvik::object({{"entries", orvik::array({entry})}, {"next_cursor", ""},
                          {"authority", orvik_node_settings_test::manager_authority()}});
  };
  bool offline = false;
  const orvik::node_ops::TaskCheck check = [&](const Json::Value& target, const Json::Value& authority,
                                               const std::string& reference) {
    // The browser has to hand over the entry's own target and reference together with the account
    // its page came with.
    EXPECT_EQ(target, s.binding());
    EXPECT_EQ(authority, orvik_node_settings_test::manager_authority());
    EXPECT_EQ(reference, ref);
    if (offline) throw orvik::Error("NODE_OFFLINE", "The node is offline");
    return orvik::object({{"receipt", receipt}, {"local_cache_warning", ""}});
  };
  ScriptedWindow w;
  w.choose("check", ref);
  // The second answer is computed when the page is shown, so the callback can be switched to
  // failing between the two checks.
  w.decide([&](const orvik::native_list::Page&) {
    offline = true;
    return std::optional<orvik::native_list::Choice>(orvik::native_list::Choice{"check", ref});
  });
  orvik::manager_node_tasks_ui(w.former(), w.chooser(), fetch, check);
  // The page as loaded, the page after the successful check, and the page after the failed one.
  ASSERT_EQ(w.pages.size(), 3u);
  EXPECT_EQ(w.pages[0].title, "Node tasks");
  EXPECT_EQ(w.pages[0].rows[0].cells, (std::vector<std::string>{"Settings", s.binding()["ref"].asString(), "Unconfirmed"}));
  EXPECT_EQ(w.pages[1].rows[0].cells[2], "Completed");
  EXPECT_EQ(fetched, 1);
  // Only the successful check opens a form. The failed one puts its code in the note and keeps the
  // row selected.
  ASSERT_EQ(w.forms.size(), 1u);
  EXPECT_EQ(w.forms[0].title, "Original request");
  EXPECT_EQ(w.pages[2].note, "Unavailable \u00B7 NODE_OFFLINE");
  EXPECT_EQ(w.pages[2].selected, ref);
}

TEST(NodeTasks, PagesRowsAndAccountChanges) {
  const Json::Value b = orvik_node_settings_test::binding_of(1);
  const std::string prefix = b["node_id"].asString() + "/" + b["root_id"].asString();
  const auto entry = [&](const char* operation, const char* state, int n) {
    return orvik::object({{"target", b}, {"request_ref", prefix + "/vm/r" + std::to_string(n)},
                          {"operation", operation}, {"state", state}});
  };
  // A cache task belongs to a node and root, not to a machine. It carries a location in place of a
  // target, and its row shows the two ids where the others show the machine's ref.
  const Json::Value location = orvik::object({{"schema", "orvik-node-image-location/1"},
                                              {"node_id", b["node_id"]}, {"root_id", b["root_id"]}});
  const Json::Value cache = orvik::object({{"domain", "cache"}, {"location", location}, {"request_id", "c1"},
                                           {"operation", "cloud-pull"}, {"request_ref", prefix + "/cache/c1"},
                                           {"state", "completed"}});
  Json::Value account = orvik_node_settings_test::manager_authority();
  std::vector<std::string> cursors;
  const auto fetch = [&](const std::string& cursor) {
    cursors.push_back(cursor);
    Json::Value entries = orvik::array({entry("nic-remove", "failed", 1), entry("reboot", "unsubmitted", 2),
                                        entry("media-attach", "attempted", 3), cache});
    // The empty cursor leads to a page with a successor and any other cursor to the last page.
    // account is read at each call, so a change of owner shows up on the next page fetched.
    return orvik::object({{"entries", entries}, {"next_cursor", cursor.empty() ? "native/" : ""}, {"authority", account}});
  };
  ScriptedWindow w;
  w.choose("next");
  w.decide([&](const orvik::native_list::Page&) {
    account["owner_id"] = "owner-2";
    return std::optional<orvik::native_list::Choice>(orvik::native_list::Choice{"refresh", ""});
  });
  orvik::manager_node_tasks_ui(w.former(), w.chooser(), fetch, nullptr);
  // The refresh starts again from the empty cursor, and the new owner is accepted there. An
  // account may change between listings, but not in the middle of one.
  EXPECT_EQ(cursors, (std::vector<std::string>{"", "native/", ""}));
  ASSERT_EQ(w.pages.size(), 3u);
  const auto& rows = w.pages[0].rows;
  EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"remove", b["ref"].asString(), "Failed"}));
  EXPECT_EQ(rows[1].cells, (std::vector<std::string>{"Restart guest", b["ref"].asString(), "Not submitted"}));
  // "attempted" reads the same as "unknown" does: the request may have reached the node, but its
  // result is not known.
  EXPECT_EQ(rows[2].cells[2], "Unconfirmed");
  EXPECT_EQ(rows[3].cells, (std::vector<std::string>{"Download system", prefix, "Completed"}));
  // Enabled while the page has a next cursor and disabled on the following page, where the cursor
  // is empty.
  EXPECT_TRUE(w.pages[0].actions[1].enabled);
  EXPECT_FALSE(w.pages[1].actions[1].enabled);
  // "next" keeps the account: a page of another one ends the browser.
  ScriptedWindow again;
  again.decide([&](const orvik::native_list::Page&) {
    // The first page was read under "owner-2". Asking for the next one under "owner-3" would mix
    // two accounts in one listing, so the browser ends with an error.
    account["owner_id"] = "owner-3";
    return std::optional<orvik::native_list::Choice>(orvik::native_list::Choice{"next", ""});
  });
  const orvik::Error changed = error_of([&] { orvik::manager_node_tasks_ui(again.former(), again.chooser(), fetch, nullptr); });
  EXPECT_EQ(changed.code, "NODE_AUTHORITY_CHANGED");
  // A page of 65 entries.
  const auto big = [&](const std::string&) {
    Json::Value entries(Json::arrayValue);
    // One entry more than the 64 a history page holds. The browser rejects the page outright and
    // does not cut it down.
    for (int n = 0; n < 65; ++n) entries.append(entry("start", "completed", n));
    return orvik::object({{"entries", entries}, {"next_cursor", ""}, {"authority", account}});
  };
  ScriptedWindow third;
  EXPECT_EQ(std::string(error_of([&] { orvik::manager_node_tasks_ui(third.former(), third.chooser(), big, nullptr); })
                            .what()),
            "Original task page is invalid");
}

}  // namespace
