// The network service page against a scripted stand-in of the service
// command, with the per-user history read back by jq in another process.
#include <gtest/gtest.h>

#include <regex>

#include "frontend/platform/json.h"
#include "frontend/ui/forms/maintenance_ui.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"
#include "frontend/ui/text/text.h"

namespace {

using namespace orvik_forms_test;
using orvik::forms_testing::ScriptedWindow;
using orvik::maintenance_ui::Panel;

// Answers the service command as the privileged service does: plans, the
// operation (with the outcome the test sets), and lookups by request id.
struct ServiceStandIn {
  // The value stays in force until a test assigns another. Text other than the two codes checked
  // in operator() lets the operation complete.
  std::string outcome = "ok";  // or an error code for the next operation
  // Operations add to this map, and a test may edit it directly to play the service finishing its
  // work later.
  std::map<std::string, std::string> entries;  // request id -> state
  // Every command received, in order, across all openings of the panel in one test, so an index
  // counts from the start of the test.
  std::vector<Words> lines;
  // Runs before the outcome is decided, which lets a test look at the history while the operation
  // is still under way.
  std::function<void()> on_operation;

  // The number of words tells the commands apart: {"service", "install", "--request-id", id,
  // "--plan"} has five and is a plan, while the same words without "--plan" are the operation
  // itself. The four-word status lookup has to be tested before the four-word operation, or a
  // lookup would be stored as a completed operation. The command is logged first, so calls that
  // end in an exception are counted too.
  Json::Value operator()(const Words& argv) {
    lines.push_back(argv);
    if (argv.size() == 2 && argv[1] == "status") return orvik::object({{"installed", true}});
    if (argv.size() == 4 && argv[1] == "status") {
      const auto found = entries.find(argv[3]);
      if (found == entries.end()) throw orvik::Error("NOT_FOUND", "No maintenance entry for this request ID");
      return orvik::object({{"request_id", argv[3]}, {"state", found->second}});
    }
    if (argv.size() == 5) return orvik::object({{"operation", argv[1]}, {"plan", orvik::array({"step"})}});
    if (argv.size() == 4) {
      if (on_operation) on_operation();
      // Thrown before an entry is stored, so a later lookup of this request id answers NOT_FOUND.
      if (outcome == "LOCAL_AUTHORIZATION_REQUIRED") {
        throw orvik::Error(outcome, "Service maintenance was not authorized; no daily operation will retry UAC");
      }
      if (outcome == "STATE_UNKNOWN") {
        // The entry is stored before the throw: the caller sees an error, yet a lookup by the same
        // id finds the request "running".
        entries[argv[3]] = "running";
        throw orvik::Error(outcome, "Service maintenance is unresolved; query service status with the same request ID");
      }
      entries[argv[3]] = "completed";
      return orvik::object({{"state", "completed"}});
    }
    return orvik::object({{"done", argv[1]}});
  }
};

class ServicePage : public ::testing::Test {
 protected:
  // The callbacks capture this fixture, so a panel must not outlive the test. History and remember
  // are the real functions, which is why the tests can check the file they write.
  Panel panel() {
    Panel p;
    p.root = home.root();
    p.form = window.former();
    p.choose = window.chooser();
    p.confirm = window.confirmer();
    p.run = [this](std::vector<std::string> argv) -> Json::Value {
      if (!argv.empty() && argv[0] == "service") return service(argv);
      return process_runner(home)(argv);
    };
    p.history = orvik::maintenance_ui::history;
    p.remember = orvik::maintenance_ui::remember;
    p.windows = true;
    return p;
  }
  // Returns jq's raw output: the expected texts therefore end in a newline, and JSON strings keep
  // their quotes.
  std::string jq(const std::string& filter) {
    return home.tool({"/usr/bin/jq", "-c", filter, orvik::maintenance_ui::history_path().string()}).out;
  }
  // Opens the service page from the start list and makes these choices there.
  void on_service_page(const std::vector<std::string>& actions) {
    // The choices are queued here and used up when the panel is opened, so this must be called
    // before open().
    window.choose("open", "service");
    for (const std::string& a : actions) window.choose(a);
  }
  // Counts back from the latest service page, 0 being the last one shown. from_end must be smaller
  // than the number of such pages, as the index is not checked.
  const orvik::native_list::Page& service_page(std::size_t from_end = 0) {
    std::vector<const orvik::native_list::Page*> pages;
    for (const auto& p : window.pages) {
      if (p.title == orvik::ui::text("network_service")) pages.push_back(&p);
    }
    return *pages[pages.size() - 1 - from_end];
  }
  Home home;
  ScriptedWindow window;
  ServiceStandIn service;
};

TEST_F(ServicePage, InstallIsRecordedBeforeItStartsAndResolvedAfter) {
  std::string during;
  // Reads the file from within the running operation; "false" here shows that the record was
  // written before the operation began.
  service.on_operation = [&] { during = jq(".[0].resolved"); };
  on_service_page({"install"});
  window.answer(true);
  panel().open();
  // An assertion rather than an expectation, because the lines below index into this list.
  ASSERT_EQ(service.lines.size(), 4u);  // status, plan, operation, status
  const Words& plan = service.lines[1];
  ASSERT_EQ(plan.size(), 5u);
  EXPECT_TRUE(std::regex_match(plan[3], std::regex("gui-service-[0-9a-f]{32}")));
  EXPECT_EQ(plan[4], "--plan");
  EXPECT_EQ(service.lines[2], (Words{"service", "install", "--request-id", plan[3]}));
  EXPECT_EQ(during, "false\n");
  EXPECT_EQ(jq(".[0].resolved"), "true\n");
  EXPECT_EQ(jq(".[0].request_id"), "\"" + plan[3] + "\"\n");
  EXPECT_EQ(service_page().rows[1].cells[0], "Build ID");
  EXPECT_TRUE(window.script_errors.empty());

  // Declining after the plan writes nothing.
  on_service_page({"update"});
  // Only the confirmation is declined; the history still has the one record of the install above.
  window.answer(false);
  panel().open();
  EXPECT_EQ(jq("length"), "1\n");
}

TEST_F(ServicePage, DeclinedApprovalResolvesAndAnOpenOutcomeBlocksUntilLookedUp) {
  service.outcome = "LOCAL_AUTHORIZATION_REQUIRED";
  on_service_page({"install"});
  window.answer(true);
  panel().open();
  EXPECT_EQ(jq(".[0].resolved"), "true\n");
  // rfind with position 0 finds the text only at the very start, so this is a prefix test.
  EXPECT_EQ(service_page().note.rfind("LOCAL_AUTHORIZATION_REQUIRED: ", 0), 0u);

  service.outcome = "STATE_UNKNOWN";
  // Both actions are queued for one opening but only one answer is, since the blocked uninstall
  // must not get as far as a question.
  on_service_page({"install", "uninstall"});
  window.answer(true);
  panel().open();
  EXPECT_EQ(jq(".[1].resolved"), "false\n");
  // Decoding removes the JSON quotes and the newline, leaving the bare id that the note and the
  // lookup need.
  const std::string id = orvik::decode(jq(".[1].request_id")).asString();
  EXPECT_EQ(service_page().note,
            "STATE_UNKNOWN: " + orvik::ui::text("service_pending") + "\n" + id);
  for (const Words& line : service.lines) EXPECT_FALSE(line[1] == "uninstall") << "no plan runs while blocked";

  // A lookup while the service still runs it changes nothing; once completed it unblocks.
  const auto lookup = [&] {
    window.choose("open", "service");
    window.choose("original");
    window.choose("show", id);
    panel().open();
  };
  lookup();
  EXPECT_EQ(jq(".[1].resolved"), "false\n");
  // Plays the service finishing the request after the caller had lost track of it.
  service.entries[id] = "completed";
  lookup();
  EXPECT_EQ(jq(".[1].resolved"), "true\n");
  // Without this reset the update would also end in STATE_UNKNOWN and stay unresolved.
  service.outcome = "ok";
  on_service_page({"update"});
  window.answer(true);
  panel().open();
  EXPECT_EQ(jq("length"), "3\n");
  EXPECT_EQ(jq(".[2].resolved"), "true\n");
}

TEST_F(ServicePage, RecordTheServiceNeverHeardOfIsStartedUnderItsOwnId) {
  const std::string id = "gui-service-00112233445566778899aabbccddeeff";
  orvik::maintenance_ui::remember(
      orvik::object({{"request_id", id}, {"operation", "install"}, {"build_id", "b"}, {"resolved", false}}));
  window.choose("open", "service");
  window.choose("original");
  window.choose("show", id);
  window.answer(true);
  panel().open();
  EXPECT_EQ(service.lines[2], (Words{"service", "install", "--request-id", id}));
  EXPECT_EQ(jq(".[0].resolved"), "true\n");
  // The existing record was resolved in place; a restart under a fresh id would have left two.
  EXPECT_EQ(jq("length"), "1\n");
}

TEST_F(ServicePage, ConfirmedOperationsLookupFormAndCall) {
  on_service_page({"restart"});
  window.answer(true);
  panel().open();
  EXPECT_EQ(window.questions[0],
            orvik::ui::text("service_restart") + "\n\n" + orvik::ui::text("service_scope"));
  // A restart carries no request id, so there is nothing to look up later and no history file is
  // created.
  EXPECT_EQ(service.lines[1], (Words{"service", "restart"}));
  EXPECT_FALSE(std::filesystem::exists(orvik::maintenance_ui::history_path()));

  // The lookup form refuses an id that would be read as an option.
  window.choose("open", "request");
  window.submit({{"request", "--root"}});
  window.also({{"request", "missing-id"}});
  panel().open();
  const auto* lookup = window.last_form(orvik::ui::text("original_request"));
  ASSERT_NE(lookup, nullptr);
  ASSERT_FALSE(lookup->errors.empty());
  EXPECT_NE(lookup->errors[0].find("would be read as an option"), std::string::npos);
  EXPECT_NE(window.pages.back().note, "");  // the general journal has no such request

  EXPECT_EQ(error_of([&] { orvik::maintenance_ui::call(home.root(), {}); }).what(),
            std::string("Missing application operation"));
  EXPECT_EQ(orvik::maintenance_ui::call(home.root(), {"compatibility", "list"})["records"].size(), 13u);
}

}  // namespace
