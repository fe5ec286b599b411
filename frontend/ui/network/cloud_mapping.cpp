// The network map of an image before it runs: one destination per network
// adapter of the package, confirmed on a summary form and checked by the
// caller's preview.
#include <set>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/network/support.h"

namespace fs = std::filesystem;

namespace orvik::cloud_network_ui {

using namespace network_ui::detail;
using network_ui::Field;

namespace {

native_list::Action action(std::string id, std::string label, bool enabled, bool needs_row, std::string reason = {}) {
  native_list::Action a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.reason = std::move(reason);
  return a;
}

// Describes an adapter as the package recorded it: the mode, then the logical network or, failing
// that, the NAT range. The page's source column and the confirmation summary both use it, so the
// two read alike.
std::string original_text(const Json::Value& nic) {
  std::string text = option(as_text(member(nic, "mode"))) + kDot;
  if (has(nic, "logical_network")) return text + as_text(nic["logical_network"]);
  if (has(nic, "nat_cidr")) return text + as_text(nic["nat_cidr"]);
  return text;
}

}  // namespace

// Loops over one page until every adapter has a destination and the summary form is confirmed,
// then returns the mapping document; closing the page returns nullopt. "edit" fills `mapping` for
// one adapter, "save" builds the document from it and hands it to `preview`. An Error raised by
// either action becomes the note of the next page, while errors from the checks ahead of the loop
// reach the caller.
std::optional<Json::Value> edit(const Json::Value& source, const native_list::Form& form,
                                const native_list::Choose& page, const native_list::Run& run,
                                const Preview& preview) {
  const std::string title = t("cloud_configure_networks");
  const Json::Value& manifest = member(source, "manifest");
  // Without network_requirements there are no adapters to map: one form shows the explanation, and
  // the result is the same as a cancelled page, so configure() saves no map.
  if (!has(manifest, "network_requirements")) {
    form(title, {field("legacy", t("details"), t("cloud_mapping_legacy"), {}, true)},
         [](const native_list::Values&) {}, true, "");
    return std::nullopt;
  }
  const Json::Value& requirements = manifest["network_requirements"];
  const Json::Value& version = member(requirements, "schema_version");
  // The type is tested first because asLargestInt() would truncate a real such as 2.5 to 2 and
  // throws for a string.
  const bool two =
      (version.type() == Json::intValue || version.type() == Json::uintValue) && version.asLargestInt() == 2;
  if (!two || !member(requirements, "interfaces").isArray()) {
    throw Error("PACKAGE_INVALID", "Package network interfaces are missing");
  }
  const Json::Value& package = requirements["interfaces"];
  // `order` keeps the package's sequence, which the maps lose by sorting their keys. `labels`
  // holds the names of chosen networks for display only; it stays apart from `mapping` because
  // those entries go unchanged into the returned document.
  std::vector<std::string> order;
  std::map<std::string, Json::Value> by_id;
  std::map<std::string, Json::Value> mapping;
  std::map<std::string, std::string> labels;
  for (const Json::Value& nic : package) {
    const Json::Value& id_value = member(nic, "source_nic_id");
    const std::string id = text_of(id_value);
    // Ids key the rows and all three maps. With a repeated id, `order` would hold two entries and
    // `mapping` at most one, so the size comparison that enables "save" could never succeed.
    if (!id_value.isString() || id.empty() || by_id.count(id)) {
      throw Error("PACKAGE_INVALID", "Package network identity is invalid");
    }
    order.push_back(id);
    by_id[id] = nic;
    // NAT adapters start out mapped, with the package's range where it has one, so a package of
    // NAT adapters alone can go straight to "save".
    if (member(nic, "mode") == Json::Value("nat")) {
      Json::Value entry = object({{"source_nic_id", id}, {"target_mode", "nat"}});
      if (has(nic, "nat_cidr")) entry["nat_cidr"] = nic["nat_cidr"];
      mapping[id] = entry;
    }
  }
  // Captures by reference and looks the entry up at each call, so both the redrawn rows and the
  // final summary show the current state of `mapping`.
  auto destination = [&](const std::string& id) {
    auto it = mapping.find(id);
    if (it == mapping.end()) return t("cloud_mapping_required");
    const Json::Value& entry = it->second;
    std::string text = option(as_text(member(entry, "target_mode"))) + kDot;
    auto label = labels.find(id);
    if (label != labels.end()) text += label->second + kDot;
    if (has(entry, "target_network_id")) return text + as_text(entry["target_network_id"]);
    if (has(entry, "nat_cidr")) return text + as_text(entry["nat_cidr"]);
    // Reached by a NAT entry stored without a range, since entries for other modes carry a
    // target_network_id.
    return text + t("automatic");
  };

  // These two outlive a pass of the loop, while the page itself is rebuilt each time from
  // `mapping`.
  std::string selected;
  std::string message;
  for (;;) {
    native_list::Page p;
    p.title = title;
    p.heading = as_text(member(source, "reference"));
    p.selected = selected;
    p.note = message;
    p.empty_text = t("network_empty");
    p.columns = {"ID", t("slot"), t("cloud_mapping_source"), t("cloud_mapping_target")};
    for (const std::string& id : order) {
      p.rows.push_back({id, {id, as_text(member(by_id[id], "slot")), original_text(by_id[id]), destination(id)}});
    }
    p.actions.push_back(action("edit", t("network_nic_update"), true, true));
    // Entries are added only under ids from `order`, so equal sizes mean that no adapter is left
    // out. With three adapters of which two are NAT, the action stays disabled until the third is
    // edited; mapping.at() below relies on this.
    p.actions.push_back(action("save", t("next_step"), mapping.size() == order.size(), false,
                               t("cloud_mapping_required")));
    p.primary = "edit";
    std::optional<native_list::Choice> choice = page(p);
    if (!choice) return std::nullopt;
    if (!native_list::allowed(p, *choice)) continue;
    selected = choice->row;
    message.clear();
    try {
      if (choice->action == "edit") {
        const Json::Value& nic = by_id.at(choice->row);
        const std::string mode = text_of(member(nic, "mode"));
        // An adapter can keep the package's mode or be turned into NAT. For one that is NAT
        // already, the list has a single entry.
        std::vector<std::string> modes = {mode};
        if (mode != "nat") modes.push_back("nat");
        auto current = mapping.find(choice->row);
        // The current entry supplies the defaults of the forms below, so reopening an adapter
        // shows its earlier choice; it is null while the adapter is unmapped.
        const Json::Value entry_now = current == mapping.end() ? Json::Value() : current->second;
        std::string chosen;
        const bool picked = form(
            title,
            {field("source", t("cloud_mapping_source"), mode + kDot + choice->row, {}, true),
             field("mode", t("network_mode"), has(entry_now, "target_mode") ? as_text(entry_now["target_mode"]) : mode,
                   modes)},
            [&](const native_list::Values& values) {
              auto it = values.find("mode");
              const std::string m = it == values.end() ? std::string() : it->second;
              bool ok = false;
              for (const std::string& allowed_mode : modes) ok = ok || allowed_mode == m;
              if (!ok) throw Error("INVALID_ARGUMENT", "Unsupported mapping mode");
              chosen = m;
            },
            false, t("next_step"));
        // `chosen` is filled only by a callback that accepted the mode. Nothing has been written
        // to `mapping` at this point, so leaving here keeps the earlier destination.
        if (!picked || chosen.empty()) continue;
        // The entry is built anew rather than changed in place, so turning a mapped adapter into
        // NAT drops the old target_network_id and its revision.
        Json::Value entry = object({{"source_nic_id", choice->row}, {"target_mode", chosen}});
        if (chosen == "nat") {
          if (form(title, {field("cidr", "IPv4 CIDR", as_text(member(entry_now, "nat_cidr")))},
                   [&](const native_list::Values& values) {
                     auto it = values.find("cidr");
                     // An empty range is left out of the entry instead of being stored as an empty
                     // string; destination() then shows it as automatic.
                     if (it != values.end() && !it->second.empty()) entry["nat_cidr"] = it->second;
                   },
                   false, t("save"))) {
            mapping[choice->row] = entry;
            // The label names the network chosen before. If it stayed, destination() would print
            // that name in front of the NAT range.
            labels.erase(choice->row);
          }
          continue;
        }
        // Listed again for each edit, so a network created since the page was opened can be
        // picked.
        const Json::Value networks = run({"network", "list"});
        std::vector<std::string> ids;
        std::vector<std::string> names;
        if (networks.isArray()) {
          for (const Json::Value& n : networks) {
            if (text_of(member(n, "type")) != chosen) continue;
            ids.push_back(as_text(member(n, "network_id")));
            names.push_back(as_text(member(n, "name")) + kDot + ids.back());
          }
        }
        // Caught at the end of the loop body, so the user returns to the page with this text as
        // its note.
        if (ids.empty()) throw Error("NETWORK_NOT_FOUND", t("network_create_first"));
        // The current target stays the default while it is still listed. With ids a and b and a
        // current target of b, b is preselected; if b has since gone, it is a.
        std::string preselected = ids.front();
        for (const std::string& id : ids) {
          if (Json::Value(id) == member(entry_now, "target_network_id")) preselected = id;
        }
        Field network = field("network", t("networks"), preselected, ids, false, true);
        network.choice_labels = names;
        std::string name;
        if (form(title, {network},
                 [&](const native_list::Values& values) {
                   auto it = values.find("network");
                   const std::string wanted = it == values.end() ? std::string() : it->second;
                   // The id and revision are copied from the same listed record that offered the
                   // choice, so the entry describes one consistent state of the network.
                   for (const Json::Value& n : networks) {
                     if (text_of(member(n, "type")) != chosen || text_of(member(n, "network_id")) != wanted) continue;
                     entry["target_network_id"] = n["network_id"];
                     entry["target_network_revision"] = member(n, "revision");
                     name = as_text(member(n, "name"));
                     return;
                   }
                   throw Error("NETWORK_NOT_FOUND", "The selected destination network is no longer available");
                 },
                 false, t("save"))) {
          mapping[choice->row] = entry;
          labels[choice->row] = name;
        }
      } else if (choice->action == "save") {
        // `document` keeps allow_topology_change at false; only the copy made in the form's
        // callback takes the user's answer.
        Json::Value document = object({{"schema_version", 2}, {"allow_topology_change", false}});
        document["interfaces"] = Json::Value(Json::arrayValue);
        // Interfaces are written in package order, whatever order they were edited in.
        for (const std::string& id : order) document["interfaces"].append(mapping.at(id));
        std::string summary;
        for (const std::string& id : order) {
          summary += id + kDot + original_text(by_id[id]) + " \xe2\x86\x92 " + destination(id) + "\n";
        }
        Field text = field("summary", t("details"), summary, {}, true);
        text.multiline = true;
        std::optional<Json::Value> confirmed;
        form(title, {text, field("topology", t("cloud_mapping_topology"), "off", {"off", "on"})},
             [&](const native_list::Values& values) {
               auto it = values.find("topology");
               const std::string answer = it == values.end() ? std::string() : it->second;
               if (answer != "on" && answer != "off") throw Error("INVALID_ARGUMENT", "Invalid topology confirmation");
               // Each submission starts from a fresh copy, so a rejected "on" leaves no trace in
               // the next attempt.
               Json::Value candidate = document;
               candidate["allow_topology_change"] = answer == "on";
               // Networks are read once more, because they may have changed since the adapters
               // were edited. `confirmed` is set after this call, so a preview that throws leaves
               // it empty.
               preview(candidate, run({"network", "list"}));
               confirmed = candidate;
             },
             false, t("save"));
        // If the form was closed without confirmation, the loop goes on and the page returns with
        // all destinations kept.
        if (confirmed) return confirmed;
      }
    } catch (const Error& error) {
      // Only Error is turned into a note, with its code in front, as in "NETWORK_NOT_FOUND: ...";
      // other exceptions leave edit().
      message = error.code + ": " + error.what();
    }
  }
}

// Gives each map a new uuid as its file name, so saving one never replaces a map that an earlier
// run form may still refer to. The returned path is what configure() passes on.
fs::path save_network_map(const fs::path& root, const Json::Value& map) {
  const fs::path dir = root / "cloud" / "ui-network-maps";
  try {
    create_private_directories(dir);
  } catch (const fs::filesystem_error& error) {
    throw file_system_failure(error);
  }
  const fs::path file = dir / (uuid() + ".json");
  save_json(file, map);
  return file;
}

}  // namespace orvik::cloud_network_ui
