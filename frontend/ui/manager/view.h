// What the manager window's lists show for one registry document: the
// data-source entries, the machine rows after the source, search and state
// filters, the selection carried over by its keys, and the status line.
// Plain values, so the rules are tested without a display.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace orvik {

struct ManagerViewInput {
  std::string source_key;  // the selected source ("" for all)
  std::string row_key;     // the selected machine ("" for none)
  std::string search;      // the search box's text
  int state_filter = 0;    // 0 all, 1 running, 2 stopped, 3 any other state
};

struct ManagerView {
  std::vector<std::string> source_labels;  // entry 0 is every source
  Json::Value sources;                     // the source rows without "machines"
  int source_index = 0;
  std::vector<std::string> row_labels;     // name, source, state, execution, joined by tabs
  Json::Value rows;                        // the machine rows
  int row_index = -1;
  std::string status;                      // the status line
};

ManagerView manager_view(const Json::Value& registry, const ManagerViewInput& input);

// (A machine's state text is native_settings::state_label.)
// The name of a data source: the node's name and root id, "On this
// computer" for the default root, else the directory's last component.
std::string manager_source_name(const Json::Value& row);
// The detail text of a machine row.
std::string manager_detail_text(const Json::Value& row);

}  // namespace orvik
