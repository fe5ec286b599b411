/*
 * Builds the manager window's lists from one registry document and the user's current choices,
 * keeping no state between calls. The roots are walked twice: the first pass makes a source entry
 * per root and turns the selected source key into an index, and the second uses that result, the
 * search text and the state filter to pick the machine rows. The order matters, because a source
 * key that matches nothing must be known before rows are filtered. Small readers turn absent or
 * mistyped members into empty text, while a wrong document structure throws.
 */
#include "frontend/ui/manager/view.h"

#include <cctype>
#include <filesystem>

#include "frontend/cli/identity.h"
#include "frontend/platform/error.h"
#include "frontend/ui/forms/settings.h"
#include "frontend/ui/manager/rows.h"
#include "frontend/ui/text/text.h"

namespace orvik {

namespace {

// Applied to both the search text and the searched text, so "VM_1" finds "vm-1" and "web-server"
// finds "Web_Server".
std::string folded(std::string s) {
  for (char& c : s) {
    // std::tolower is undefined for negative values, which the bytes of UTF-8 names can be where
    // char is signed; hence the cast.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  return s;
}

std::string string_of(const Json::Value& v) { return v.isString() ? v.asString() : ""; }

// A member of an object; null for any other value.
const Json::Value& at(const Json::Value& v, const char* name) {
  return v.isObject() ? v[name] : Json::Value::nullSingleton();
}

// Filter 3 also keeps a machine without a state, since its text is empty; a number outside 1 to 3
// filters nothing.
bool state_kept(const std::string& state, int filter) {
  switch (filter) {
    case 1: return state == "running";
    case 2: return state == "stopped";
    case 3: return state != "running" && state != "stopped";
    default: return true;
  }
}

}  // namespace

std::string manager_source_name(const Json::Value& row) {
  if (manager_remote_row(row)) {
    const std::string node = string_of(at(row, "node_name"));
    const std::string root = string_of(at(row, "root_id"));
    return (node.empty() ? ui::text("remote_vm") : node) + (root.empty() ? "" : " · " + root);
  }
  if (at(row, "default").isBool() && at(row, "default").asBool()) return ui::text("on_this_computer");
  const std::string path = string_of(at(row, "path"));
  // A trailing slash leaves no file name: "/srv/lab" gives "lab", but "/srv/lab/" gives "", and
  // the whole path is returned instead.
  const std::string last = std::filesystem::path(path).filename().string();
  return last.empty() ? path : last;
}

std::string manager_detail_text(const Json::Value& row) {
  const std::string engine_error = string_of(at(row, "engine_error"));
  return string_of(at(row, "name")) + "\n\n" + ui::text("status") + ":  " + native_settings::state_label(row) +
         (engine_error.empty() ? "" : "\n\n" + ui::text("engine_error") + ":  " + engine_error) + "\n\n" +
         ui::text("data_sources") + ":  " +
         string_of(at(row, "source_name")) + "\n\n" + ui::text("execution_mode") + ":  " +
         native_settings::execution_label(row) + "\n\nID:  " + string_of(at(row, "vm_id"));
}

ManagerView manager_view(const Json::Value& registry, const ManagerViewInput& input) {
  ManagerView view;
  view.sources = Json::Value(Json::arrayValue);
  view.rows = Json::Value(Json::arrayValue);
  view.source_labels.push_back(ui::text("all_vms"));
  const Json::Value& roots = at(registry, "roots");
  if (!roots.isArray()) throw Error("INVENTORY_INVALID", "Manager requires its normal local root registry");
  for (const Json::Value& root : roots) {
    if (!root.isObject()) throw Error("INVENTORY_INVALID", "Manager requires its normal local root registry");
    // The source's members without its machine list, which is not copied.
    Json::Value source(Json::objectValue);
    for (auto it = root.begin(); it != root.end(); ++it) {
      if (it.name() != "machines") source[it.name()] = *it;
    }
    // Without the null test, a registry with no selected root would mark every root that has no
    // id, as null equals null.
    std::string label = root["root_id"] == registry["selected_root_id"] && !root["root_id"].isNull() ? "\u25CF  " : "    ";
    label += manager_source_name(root);
    if (root["available"].isBool() && root["available"].asBool()) {
      label += "  ·  " + std::to_string(root["machines"].isArray() ? root["machines"].size() : 0);
    } else {
      label += "  [" + ui::text("unavailable") + "]";
    }
    view.source_labels.push_back(label);
    // Index 0 doubles as "not found yet", so the first matching source wins. Entry 0 of the labels
    // stands for all sources, hence the added one: for the second root sources.size() is still 1
    // and the index becomes 2.
    if (view.source_index == 0 && !input.source_key.empty() && manager_source_key(source) == input.source_key) {
      view.source_index = static_cast<int>(view.sources.size()) + 1;
    }
    view.sources.append(std::move(source));
  }
  // Taken from the resolved index and not from the input, so the key of a vanished source leaves
  // this empty and shows all machines. Keys are computed on copies without "machines" above and on
  // full roots below, so a key must not depend on that member.
  const std::string only =
      view.source_index > 0 ? manager_source_key(view.sources[view.source_index - 1]) : std::string();
  const std::string needle = folded(input.search);
  for (const Json::Value& root : roots) {
    if (!only.empty() && manager_source_key(root) != only) continue;
    if (!root["machines"].isArray()) continue;
    const std::string source_name = manager_source_name(root);
    for (const Json::Value& machine : root["machines"]) {
      if (!machine.isObject()) throw Error("INVENTORY_INVALID", "Manager VM differs from its source root");
      if (!needle.empty()) {
        const std::string hay = folded(string_of(machine["name"]) + " " + string_of(root["path"]));
        if (hay.find(needle) == std::string::npos) continue;
      }
      // The filter reads the raw state, not the label: a running machine that needs attention
      // stays under filter 1.
      if (!state_kept(string_of(machine["state"]), input.state_filter)) continue;
      Json::Value row = manager_machine_row(root, machine);
      row["source_name"] = source_name;
      view.row_labels.push_back(string_of(machine["name"]) + "\t" + source_name + "\t" +
                                native_settings::state_label(machine) + "\t" +
                                native_settings::execution_label(row));
      if (view.row_index < 0 && !input.row_key.empty() && manager_row_key(row) == input.row_key) {
        view.row_index = static_cast<int>(view.rows.size());
      }
      view.rows.append(std::move(row));
    }
  }
  // A selected machine that was filtered out or removed gives way to the first row; -1 remains for
  // an empty list.
  if (view.row_index < 0 && !view.rows.empty()) view.row_index = 0;
  view.status = std::string("orvik ") + product_version + " · " + std::to_string(view.rows.size()) + " · " +
                ui::text("all_vms") + " · " + ui::text("exit_keeps_running");
  return view;
}

}  // namespace orvik
