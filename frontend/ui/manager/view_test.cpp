// The window's lists from a registry document: filters, selection by key,
// labels and the status line.
#include <gtest/gtest.h>
#include <json/value.h>

#include "frontend/cli/identity.h"
#include "frontend/platform/json.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/manager/view.h"

namespace {

// Three kinds of source: the default root with two machines, a root whose path ends in a slash,
// and an unavailable remote placeholder with neither root id nor node name. Each call decodes a
// new document, so a test can alter its own copy.
Json::Value registry() {
  return orvik::decode(R"({"selected_root_id":"root-a","roots":[
    {"root_id":"root-a","path":"/home/u/.local/orvik/data","default":true,"available":true,"machines":[
      {"root_id":"root-a","vm_id":"vm-1","name":"vm-1","state":"stopped","requested_execution":"software"},
      {"root_id":"root-a","vm_id":"vm-2","name":"Web_Server","state":"running"}]},
    {"root_id":"root-b","path":"/srv/lab/","available":true,"machines":[
      {"root_id":"root-b","vm_id":"vm-3","name":"db","state":"failed"}]},
    {"source_key":"node-directory","manager_remote":true,"available":false,"machines":[]}]})");
}

// Keeps the order of the rows, so comparing with an expected list checks the order as well as the
// choice.
std::vector<std::string> names(const orvik::ManagerView& v) {
  std::vector<std::string> out;
  for (const Json::Value& row : v.rows) out.push_back(row["name"].asString());
  return out;
}

TEST(ManagerView, FiltersSelectionAndLabels) {
  struct Case {
    std::string source;
    std::string search;
    int state;
    std::vector<std::string> rows;
  };
  // With an empty search and state 0, a case shows one filter alone. The pair "root-b" and "vm-1"
  // shows that filters combine: the name exists, but under the other root, so nothing is left.
  const Case cases[] = {
      {"", "", 0, {"vm-1", "Web_Server", "db"}},
      {"", "VM_1", 0, {"vm-1"}},
      {"", "web-server", 0, {"Web_Server"}},
      {"", "/srv/lab", 0, {"db"}},  // the root's directory matches too
      {"", "", 1, {"Web_Server"}},
      {"", "", 2, {"vm-1"}},
      {"", "", 3, {"db"}},
      {"root-b", "", 0, {"db"}},
      {"root-b", "vm-1", 0, {}},
      {"gone", "", 0, {"vm-1", "Web_Server", "db"}},  // a vanished source falls back to all
  };
  for (const Case& c : cases) {
    orvik::ManagerViewInput in;
    in.source_key = c.source;
    in.search = c.search;
    in.state_filter = c.state;
    EXPECT_EQ(names(orvik::manager_view(registry(), in)), c.rows) << c.source << " " << c.search << " " << c.state;
  }

  orvik::ManagerViewInput in;
  // A row key joins root id and machine id with a colon. vm-3 comes after the two machines of
  // root-a, which gives index 2.
  in.row_key = "root-b:vm-3";
  orvik::ManagerView v = orvik::manager_view(registry(), in);
  EXPECT_EQ(v.row_index, 2);
  // Machines added before the selected one keep it selected.
  Json::Value more = registry();
  // The new machine joins root-a, ahead of root-b's rows, so the same key must now be found at 3
  // instead of 2.
  more["roots"][0]["machines"].append(orvik::decode(R"({"root_id":"root-a","vm_id":"vm-9","name":"a"})"));
  EXPECT_EQ(orvik::manager_view(more, in).row_index, 3);
  // A key that matches no row falls back to the first one.
  in.row_key = "root-x:vm-0";
  EXPECT_EQ(orvik::manager_view(registry(), in).row_index, 0);

  // One entry for all sources plus three roots. The assertion stops the test here on a mismatch,
  // before the fixed indexes below could run past the end.
  ASSERT_EQ(v.source_labels.size(), 4u);
  EXPECT_EQ(v.source_labels[0], "All virtual machines");
  EXPECT_EQ(v.source_labels[1], "\u25CF  On this computer  ·  2");
  EXPECT_EQ(v.source_labels[2], "    /srv/lab/  ·  1");  // no last component: the whole directory
  // The node placeholder has no root id to show.
  EXPECT_EQ(v.source_labels[3], "    Remote virtual machine  [Unavailable]");
  EXPECT_EQ(v.row_labels[0], "vm-1\tOn this computer\tStopped\tSoftware emulation");
  // rfind with position 0 is a starts-with test. It leaves out the execution column, as this
  // machine requests no execution mode; the "failed" state reads "Unknown" in the list.
  EXPECT_EQ(v.row_labels[2].rfind("db\t/srv/lab/\tUnknown\t", 0), 0u);
  EXPECT_EQ(v.status, std::string("orvik ") + orvik::product_version +
                          " · 3 · All virtual machines · Exiting the manager keeps virtual machines running");
  EXPECT_FALSE(v.sources[0].isMember("machines"));

  in = orvik::ManagerViewInput();
  // root-b is the second root and entry 0 stands for all sources, so its index is 2.
  in.source_key = "root-b";
  EXPECT_EQ(orvik::manager_view(registry(), in).source_index, 2);
}

// A machine whose runtime runs but whose engine stopped: its row, its
// detail text and its state word say what the engine reports, and why.
TEST(ManagerView, AnEngineThatStoppedIsNotShownAsRunning) {
  // The label and the word are expected separately because they differ: "stopping" is labelled
  // "Unknown" but keeps its own word, and an attention state without an execution state gives
  // "unknown" as the word.
  struct Case {
    const char* machine;
    const char* label;  // the row's state column
    const char* word;   // the state word of the tray's entries
  } cases[] = {
      {R"({"state":"running","execution_state":"running","health":"ok"})", "Running", "running"},
      {R"({"state":"running","execution_state":"internal-error","health":"attention"})",
       "Needs attention (internal-error)", "internal-error"},
      {R"({"state":"running","execution_state":"paused","health":"attention"})", "Needs attention (paused)", "paused"},
      {R"({"state":"running","health":"attention"})", "Needs attention (unknown)", "unknown"},
      {R"({"state":"stopping","execution_state":"running","health":"ok"})", "Unknown", "stopping"},
      {R"({"state":"stopped"})", "Stopped", "stopped"},
      {R"({"state":"failed","health":"attention"})", "Unknown", "failed"},
  };
  for (const Case& c : cases) {
    // The document is rebuilt for every case, so exactly one machine is listed. The identity and
    // name are added afterwards, which keeps the table down to the members that decide the state.
    Json::Value doc = orvik::decode(R"({"selected_root_id":"root-a","roots":[
      {"root_id":"root-a","path":"/d","default":true,"available":true,"machines":[]}]})");
    Json::Value machine = orvik::decode(c.machine);
    machine["root_id"] = "root-a";
    machine["vm_id"] = "vm-1";
    machine["name"] = "m";
    doc["roots"][0]["machines"].append(machine);
    const orvik::ManagerView v = orvik::manager_view(doc, orvik::ManagerViewInput());
    ASSERT_EQ(v.row_labels.size(), 1u) << c.machine;
    // The expected prefix ends with the tab after the label, so a longer label that merely begins
    // the same way would fail.
    EXPECT_EQ(v.row_labels[0].rfind(std::string("m\tOn this computer\t") + c.label + "\t", 0), 0u)
        << c.machine << ": " << v.row_labels[0];
    EXPECT_EQ(orvik::native_settings::state_word(machine), c.word) << c.machine;
  }

  // The row is written by hand and goes straight to the detail text, so it must bring the
  // "source_name" that manager_view otherwise adds.
  Json::Value row = orvik::decode(R"({"name":"m","vm_id":"vm-1","state":"running","health":"attention",
    "execution_state":"internal-error","engine_error":"KVM: Unexpected VP exit code 6","source_name":"here"})");
  EXPECT_EQ(orvik::manager_detail_text(row).rfind("m\n\nStatus:  Needs attention (internal-error)\n\n"
                                                  "Engine error:  KVM: Unexpected VP exit code 6\n\n"
                                                  "Data sources:  here\n\n",
                                                  0),
            0u)
      << orvik::manager_detail_text(row);
  // Without an engine error its whole paragraph must go, leaving the status directly followed by
  // the data source with a single blank line between.
  row.removeMember("engine_error");
  row["health"] = "ok";
  row["execution_state"] = "running";
  EXPECT_EQ(orvik::manager_detail_text(row).rfind("m\n\nStatus:  Running\n\nData sources:  here\n\n", 0), 0u)
      << orvik::manager_detail_text(row);
}

}  // namespace
