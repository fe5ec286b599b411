// The manager's cloud and image commands over a scripted window: the data
// source each command works on, the machine an upload or export takes, the
// refusals for machines on nodes and the pages each command opens.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/manager/cloud_commands.h"
#include "frontend/ui/text/text.h"

namespace {

using orvik_forms_test::error_of;
using orvik::ui::text;

// Each id is a prefix and 32 hex digits, the form the inventory check demands of a node id.
const std::string kNode = "node-0123456789abcdef0123456789abcdef";
const std::string kRoot = "root-fedcba9876543210fedcba9876543210";
const std::string kVm = "vm-00112233445566778899aabbccddeeff";

// A missing field gives "<absent>" and not "", so a test that expects an empty value fails when
// the field is not there at all.
std::string field(const orvik::forms_testing::ScriptedWindow::FormRecord& f, const std::string& key) {
  for (const auto& x : f.fields) {
    if (x.key == key) return x.value;
  }
  return "<absent>";
}

// Runs the commands against a context whose callbacks record what they are given. The rows are
// read when a callback is called, so a test can change the selection between commands without
// rebuilding anything.
class CloudCommands : public ::testing::Test {
 protected:
  orvik_forms_test::Home home;
  orvik::forms_testing::ScriptedWindow window;
  Json::Value machine_row;  // null: no machine selected
  // Available by default; a test changes only the part whose refusal it checks.
  Json::Value source_row = orvik::object({{"root_id", kRoot}, {"path", "/data/source"}, {"available", true}});
  // Shows whether a command looked at the machine selection at all, even if it then ignored the
  // row.
  int machine_reads = 0;
  std::vector<std::pair<std::string, std::string>> asked;
  // Used up from the front, one for each question.
  std::vector<bool> answers;
  std::vector<std::pair<std::string, std::vector<orvik::cloud_ui::DisplayField>>> overviews;
  int background_runs = 0;

  // The callbacks capture the fixture, so the counters and records survive the context, which most
  // tests pass as a temporary.
  orvik::ManagerCloudContext context() {
    orvik::ManagerCloudContext c;
    c.machine = [this] {
      ++machine_reads;
      return machine_row;
    };
    c.source = [this](bool require_available) {
      // A missing selection is an error whether or not availability is required, and it is checked
      // first; otherwise an unavailable row is refused only on demand.
      if (source_row.isNull()) throw orvik::Error("INVALID_ARGUMENT", text("select_root_error"));
      if (require_available && !source_row["available"].asBool()) {
        throw orvik::Error("ROOT_UNAVAILABLE", text("unavailable"));
      }
      return source_row;
    };
    c.form = [this] { return window.former(); };
    c.choose = [this] { return window.chooser(); };
    c.review = window.confirmer();
    c.question = window.confirmer();
    c.open = [](const std::string&) {};
    c.key_file = [] { return std::string(); };
    c.ask = [this](const std::string& question, const std::string& caption) {
      asked.emplace_back(question, caption);
      // With no answer left the reply is No, so an unexpected question cannot let a command go
      // ahead.
      const bool yes = !answers.empty() && answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return yes;
    };
    c.overview = [this](const std::string& title, const std::vector<orvik::cloud_ui::DisplayField>& lines) {
      overviews.emplace_back(title, lines);
    };
    c.background = [this](const std::function<void()>& work) {
      // The work runs in place and is finished on return, as off_window needs; the counter is the
      // only sign that it came through the background callback.
      ++background_runs;
      work();
    };
    return c;
  }
  // Gives each call a new context. A command that throws nothing yields an empty code, which other
  // tests use to check for success.
  orvik::Error fails(int id) { return error_of([&] { orvik::manager_cloud_command(id, context()); }); }
};

TEST_F(CloudCommands, IdsLabelsAndTheCloudMenu) {
  // The range reaches past both ends and over the gap, so 335, 350, 351 and 355 are checked to be
  // refused.
  for (int id = 300; id <= 357; ++id) {
    const bool cloud = (id >= 336 && id <= 349) || (id >= 352 && id <= 354);
    EXPECT_EQ(orvik::manager_cloud_command_id(id), cloud) << id;
  }
  // Pins the order as well as the contents: 355 stands between 345 and 348 although it is not a
  // command id.
  EXPECT_EQ(orvik::manager_cloud_menu(),
            (std::vector<int>{336, 337, 338, 339, 340, 341, 342, 343, 344, 345, 355, 348, 352}));
  EXPECT_EQ(orvik::manager_cloud_label(342), text("cloud_upload"));
  EXPECT_EQ(orvik::manager_cloud_label(355), text("node_requests"));
  EXPECT_EQ(orvik::manager_cloud_label(301), "");
}

TEST_F(CloudCommands, UploadAndExportTakeTheSelectedMachine) {
  // No machine: the data source, an empty machine.
  window.dismiss();
  // The window's reaction is scripted before the command, because the form opens and ends inside
  // this call.
  orvik::manager_cloud_command(342, context());
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_EQ(window.forms[0].title, text("cloud_upload"));
  EXPECT_EQ(field(window.forms[0], "vm"), "");
  EXPECT_EQ(field(window.forms[0], "scope"), "/data/source");

  // A machine of another root: its id and its root.
  machine_row = orvik::object({{"vm_id", kVm}, {"root_id", "root-" + std::string(32, 'e')},
                               {"path", "/data/other"}, {"available", true}});
  window.dismiss();
  // The machine's path differs from the source's, so the scope checked below can only come from
  // the machine row.
  orvik::manager_cloud_command(353, context());
  ASSERT_EQ(window.forms.size(), 2u);
  EXPECT_EQ(window.forms[1].title, text("image_export"));
  EXPECT_EQ(field(window.forms[1], "vm"), kVm);
  EXPECT_EQ(field(window.forms[1], "scope"), "/data/other");

  // An unavailable machine ends the command, even with an available source.
  machine_row["available"] = false;
  orvik::Error e = fails(342);
  EXPECT_EQ(e.code, "ROOT_UNAVAILABLE");
  EXPECT_EQ(std::string(e.what()), text("unavailable"));
  // Still two forms: the refusal came before a third could open.
  EXPECT_EQ(window.forms.size(), 2u);
}

// The machine is unavailable on purpose. If these commands took it into account, they would fail
// with ROOT_UNAVAILABLE instead of opening their forms.
TEST_F(CloudCommands, DownloadAndRunReadOnlyTheDataSource) {
  machine_row = orvik::object({{"vm_id", kVm}, {"path", "/data/other"}, {"available", false}});
  for (int id : {343, 344}) {
    window.dismiss();
    orvik::manager_cloud_command(id, context());
    EXPECT_EQ(field(window.forms.back(), "scope"), "/data/source") << id;
    EXPECT_EQ(window.forms.back().title, text(id == 343 ? "cloud_download" : "image_run"));
  }
  // Zero reads also covers the node check at the start of manager_cloud_command, which is limited
  // to uploads and exports.
  EXPECT_EQ(machine_reads, 0);
  // An unavailable data source is refused before any form.
  source_row["available"] = false;
  // Emptied so that the last check speaks only of the two refusals that follow.
  window.forms.clear();
  // The source callback lets the unavailable row through here, since transfers read it without
  // requiring availability; the refusal is the transfer's own check. The null row below is refused
  // by the callback itself.
  EXPECT_EQ(fails(344).code, "ROOT_UNAVAILABLE");
  source_row = Json::Value();
  EXPECT_EQ(fails(343).code, "INVALID_ARGUMENT");
  EXPECT_TRUE(window.forms.empty());
}

// The row has no local path, so a command that treated this machine as local would have no root to
// work in.
TEST_F(CloudCommands, MachinesOnNodes) {
  machine_row = orvik::object({{"location", orvik::object({{"kind", "node"}})},
                               {"manager_remote", true},
                               {"available", true},
                               {"connection_state", "offline"},
                               {"manager_role", "manager"},
                               {"ref", kNode + "/" + kVm},
                               {"node_id", kNode},
                               {"root_id", kRoot},
                               {"vm_id", kVm},
                               {"placement_revision", 2}});
  // One member of the machine row is set to `value`, and the command must then fail with this code
  // and message.
  struct Case {
    int id;
    const char* member;
    Json::Value value;
    const char* code;
    const char* message;
  };
  // The export is refused even while the node is online, so its refusal depends on the action and
  // not on the node's state.
  const Case cases[] = {
      {353, "connection_state", "online", "CAPABILITY_UNAVAILABLE",
       "This action is not connected to the selected remote node; no local fallback was attempted"},
      {342, "connection_state", "offline", "TARGET_UNAVAILABLE",
       "The node list is refreshing or this node is unavailable; wait for its current observation"},
      {342, "available", false, "TARGET_UNAVAILABLE",
       "The node list is refreshing or this node is unavailable; wait for its current observation"},
      {342, "manager_role", "operator", "NODE_PERMISSION_DENIED",
       "Uploading requires this node directory's manager grant"},
  };
  for (const Case& c : cases) {
    Json::Value row = machine_row;
    machine_row[c.member] = c.value;
    // The row starts offline. Cases about another member bring the node online first, so that only
    // the member under test can cause the refusal.
    if (std::string(c.member) != "connection_state") machine_row["connection_state"] = "online";
    orvik::Error e = fails(c.id);
    EXPECT_EQ(e.code, c.code) << c.id << " " << c.member;
    EXPECT_EQ(std::string(e.what()), c.message);
    // Undoes the change, so that the cases do not build on each other.
    machine_row = row;
  }
  EXPECT_TRUE(window.forms.empty());
  // A current node machine with the grant opens its upload.
  machine_row["connection_state"] = "online";
  window.dismiss();
  orvik::manager_cloud_command(342, context());
  ASSERT_EQ(window.forms.size(), 1u);
  // A node upload names the machine by its full reference, node and VM, where a local upload shows
  // the bare VM id.
  EXPECT_EQ(field(window.forms[0], "vm"), kNode + "/" + kVm);
  EXPECT_EQ(field(window.forms[0], "scope"), kNode + " \u00b7 " + kRoot);
  // Download passes a node machine by: it works on the data source.
  window.dismiss();
  orvik::manager_cloud_command(343, context());
  EXPECT_EQ(field(window.forms.back(), "scope"), "/data/source");
}

TEST_F(CloudCommands, SignOutAsksFirst) {
  answers = {false};
  orvik::manager_cloud_command(340, context());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, text("cloud_sign_out_confirm"));
  EXPECT_EQ(asked[0].second, text("cloud_sign_out"));
  // A No leaves no trace: no result form and, by the count at the end of this test, no background
  // run.
  EXPECT_TRUE(window.forms.empty());
  // Signed out already, the sign-out succeeds and shows its result; the
  // command ran off the window's thread.
  answers = {true};
  orvik::manager_cloud_command(340, context());
  ASSERT_EQ(window.forms.size(), 1u);
  EXPECT_EQ(window.forms[0].title, text("cloud_sign_out"));
  EXPECT_TRUE(window.forms[0].read_only);
  // One run for both commands together, so it belongs to the confirmed sign-out.
  EXPECT_EQ(background_runs, 1);
}

TEST_F(CloudCommands, RepositoryFormKeepsItsRefusal) {
  // The scripted submission fails inside the form's callback. The error is recorded by the form,
  // and the command itself returns without throwing.
  window.submit({{"slug", "team-repo"}, {"name", "Team"}});
  orvik::manager_cloud_command(341, context());
  ASSERT_EQ(window.forms.size(), 1u);
  const auto& form = window.forms[0];
  EXPECT_EQ(form.title, text("cloud_create_repository"));
  EXPECT_EQ(form.submit_label, text("cloud_create_repository"));
  ASSERT_EQ(form.fields.size(), 2u);
  EXPECT_EQ(form.fields[0].key, "slug");
  EXPECT_EQ(form.fields[1].key, "name");
  // The command ran in process: this home has no cloud endpoint.
  EXPECT_EQ(form.errors, (std::vector<std::string>{"The cloud service endpoint is not configured"}));
  EXPECT_FALSE(form.submitted);
  // The data source is read when the form is submitted.
  source_row["available"] = false;
  window.forms.clear();
  window.submit({{"slug", "team-repo"}, {"name", "Team"}});
  orvik::manager_cloud_command(341, context());
  // The form opened although the source was unavailable, and the refusal appears among its errors.
  EXPECT_EQ(window.forms.at(0).errors, (std::vector<std::string>{text("unavailable")}));
}

TEST_F(CloudCommands, PagesRunTheirCommandsOffTheWindowThread) {
  // The pages run their commands in process, off the window's thread: this
  // home has no cloud endpoint, so the first command fails.
  for (int id : {336, 337, 338, 339}) {
    // The count is compared before and after, so each command must make exactly one background run
    // before it gives up. The overview calls the background directly; the other three go through
    // their runner.
    const int before = background_runs;
    orvik::Error e = fails(id);
    EXPECT_EQ(e.code, "CAPABILITY_UNAVAILABLE") << id;
    EXPECT_EQ(std::string(e.what()), "The cloud service endpoint is not configured") << id;
    EXPECT_EQ(background_runs, before + 1) << id;
  }
  // The cache page lists this data root's caches: none.
  for (int id : {348, 349}) {
    window.close();
    // An empty code means that the command ended without an error.
    EXPECT_EQ(fails(id).code, "") << id;
    ASSERT_FALSE(window.pages.empty()) << id;
    // Both ids must open the same page, with the cache title even for 349.
    EXPECT_EQ(window.pages.back().title, text("cloud_local_cache")) << id;
    EXPECT_TRUE(window.pages.back().rows.empty()) << id;
  }
  // The request settings form.
  window.dismiss();
  EXPECT_EQ(fails(352).code, "");
  EXPECT_EQ(window.forms.back().title, text("cloud_request_settings"));
  // The overview command failed while taking its snapshot, so it never got as far as showing
  // lines.
  EXPECT_TRUE(overviews.empty());
  // The selection errors come first, except where no selection is read.
  source_row["available"] = false;
  // (The sign-in page reads it at its first command.)
  for (int id : {336, 337, 338, 339, 345, 348, 354}) EXPECT_EQ(fails(id).code, "ROOT_UNAVAILABLE") << id;
  window.dismiss();
  // The settings form still opens with the source unavailable, because it reads no selection.
  EXPECT_EQ(fails(352).code, "");
}

TEST_F(CloudCommands, OverviewShowsTheSnapshotLines) {
  ::setenv("ORVIK_NATIVE_CLOUD_FIXTURE", "1", 1);
  // With the variable set the snapshot succeeds without a cloud endpoint, where the same command
  // fails in the page test.
  orvik::manager_cloud_command(336, context());
  ::unsetenv("ORVIK_NATIVE_CLOUD_FIXTURE");
  ASSERT_EQ(overviews.size(), 1u);
  EXPECT_EQ(overviews[0].first, text("cloud_overview"));
  // Stops the test here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(overviews[0].second.size(), 10u);
  EXPECT_EQ(overviews[0].second[0].key, "account");
  EXPECT_EQ(overviews[0].second[0].section, text("cloud_account"));
  EXPECT_EQ(background_runs, 1);
}

}  // namespace
