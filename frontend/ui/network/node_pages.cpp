// The network pages of a machine on another node: everything is read
// through the caller's readers and every change leaves as one operation
// name and change document for the caller's submitter.
#include "frontend/network/network.h"
#include "frontend/node/resources.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/network/support.h"

namespace orvik {

using namespace network_ui::detail;
using network_ui::Field;

namespace {

// Runs the adapter page and the port-forward page of one machine in a single loop. Each pass reads
// the machine and the node's resources again, requires both to show the same config revision,
// builds the page and turns the user's choice into navigation, a read-only details form or an edit
// form. Only the selected row, the adapter whose forwards are open and a message survive from one
// pass to the next. A submitted form becomes one change document based on the revision just read,
// and the following pass picks up its effect by reading again.
native_list::Action action(std::string id, std::string label, bool enabled, bool needs_row) {
  native_list::Action a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.enabled = enabled;
  a.needs_row = needs_row;
  return a;
}

// The element of `list` whose `key` equals `id`; null when none.
Json::Value lookup(const Json::Value& list, const char* key, const std::string& id) {
  // A value that is not a list counts as having no such element.
  if (!list.isArray()) return Json::Value();
  for (const Json::Value& item : list) {
    // Compared as JSON values, so a numeric id never equals the text looked for. With duplicate
    // ids the first one wins.
    if (member(item, key) == Json::Value(id)) return item;
  }
  return Json::Value();
}

bool lan_rule(const Json::Value& rule) {
  return member(rule, "enabled").isBool() && rule["enabled"].asBool() &&
         member(rule, "host_address") != Json::Value("127.0.0.1");
}

// When adding, `record` is an empty object and the defaults apply. The field keys are the names
// under which the submitted values reach nic_value, so they have to change together.
std::vector<Field> nic_fields(const Json::Value& record, bool add, const Json::Value& projection) {
  const char* const modes[] = {"nat", "shared-nat", "internal", "bridged"};
  std::vector<std::string> models;
  const Json::Value& catalog_models = member(member(projection, "catalog"), "network_models");
  if (catalog_models.isArray()) {
    for (const Json::Value& m : catalog_models) models.push_back(as_text(m));
  }
  std::vector<Field> fields;
  fields.push_back(field("mode", t("network_mode"),
                         has(record, "mode") ? as_text(record["mode"]) : "nat",
                         {std::begin(modes), std::end(modes)}));
  // Without a stored model the first one of the catalog is preselected; without a catalog the
  // field starts empty and offers no choices.
  fields.push_back(field("model", t("network_adapter"),
                         has(record, "model") ? as_text(record["model"])
                                                  : (models.empty() ? std::string() : models.front()),
                         models));
  const bool enabled = member(record, "enabled").isBool() && record["enabled"].asBool();
  fields.push_back(field("enabled", t("network_enabled"), add || enabled ? "on" : "off", {"on", "off"}));
  fields.push_back(field("link", t("network_cable"),
                         member(record, "link_state") == Json::Value("connected") ? "on" : "off", {"on", "off"}));
  fields.push_back(field("slot", t("slot"), add ? std::string() : as_text(member(record, "slot"))));
  fields.push_back(field("mac", "MAC", as_text(member(record, "mac"))));
  fields.push_back(field("cidr", "IPv4 CIDR", as_text(member(record, "nat_cidr"))));
  // The empty first choice stands for "automatic". Labels belong to choices by position, so each
  // addition must extend both lists.
  Field network = field("network_id", t("networks"), as_text(member(record, "network_id")), {""});
  network.choice_labels = {t("automatic")};
  const Json::Value& networks = member(projection, "networks");
  if (networks.isArray()) {
    // Networks of every type are listed, because the mode can still change while the form is open.
    // Whether type and mode fit is checked on submit.
    for (const Json::Value& n : networks) {
      const std::string id = as_text(member(n, "network_id"));
      network.choices.push_back(id);
      network.choice_labels.push_back(as_text(member(n, "name")) + kDot + as_text(member(n, "type")) + kDot + id);
    }
  }
  fields.push_back(network);
  if (!add) {
    std::string lines;
    const Json::Value& rules = member(record, "forwards");
    if (rules.isArray()) {
      for (const Json::Value& rule : rules) {
        if (!lan_rule(rule)) continue;
        lines += as_text(member(rule, "protocol")) + " " + as_text(member(rule, "host_address")) + ":" +
                 as_text(member(rule, "host_port")) + " \xe2\x86\x92 " + as_text(member(rule, "guest_port")) + "\n";
      }
    }
    // The confirmation is offered only when the adapter already has such rules, and starts "off",
    // so every save has to confirm it again.
    if (!lines.empty()) {
      Field ports = field("lan_ports", t("network_forwards"), lines, {}, true);
      ports.multiline = true;
      fields.push_back(ports);
      fields.push_back(field("allow_lan", t("network_lan_confirm"), "off", {"off", "on"}));
    }
  }
  return fields;
}

// When adding, `record` is an empty object, which gives an enabled tcp rule on 127.0.0.1.
std::vector<Field> rule_fields(const Json::Value& record, bool add) {
  std::vector<Field> fields;
  fields.push_back(field("name", t("name"), as_text(member(record, "name")), {}, false, true));
  fields.push_back(field("protocol", t("network_protocol"),
                         has(record, "protocol") ? as_text(record["protocol"]) : "tcp", {"tcp", "udp"}));
  fields.push_back(field("address", t("network_host_address"),
                         has(record, "host_address") ? as_text(record["host_address"]) : "127.0.0.1"));
  fields.push_back(field("adapter", t("network_host_adapter"), as_text(member(record, "host_adapter_id"))));
  fields.push_back(field("host_port", t("network_host_port"), as_text(member(record, "host_port")), {}, false, true));
  fields.push_back(field("guest_port", t("network_guest_port"), as_text(member(record, "guest_port")), {}, false, true));
  fields.push_back(field("guest_ipv4", t("network_guest_address"), as_text(member(record, "guest_ipv4"))));
  const bool enabled = member(record, "enabled").isBool() && record["enabled"].asBool();
  fields.push_back(field("enabled", t("status"), add || enabled ? "on" : "off", {"on", "off"}));
  // Offered for every rule, unlike in nic_fields, since the host address can be changed in this
  // very form. It starts "off" even if the stored rule already listens beyond 127.0.0.1.
  fields.push_back(field("allow_lan", t("network_lan_confirm"), "off", {"off", "on"}));
  return fields;
}

}  // namespace

// Returns when `page` yields no choice. Failures of the two readers, the projection check and the
// revision check leave the function as exceptions; an Error raised while a form is open becomes
// the note of the next page.
void manager_node_network_ui(const Json::Value& target, const native_list::Form& form,
                             const native_list::Choose& page, const std::function<Json::Value()>& read_machine,
                             const std::function<Json::Value()>& read_resources,
                             const std::function<bool()>& may_change,
                             const std::function<void(const std::string&, const Json::Value&)>& submit) {
  // Holds an adapter id on the adapter page and a rule id on the forwards page, so it has to be
  // cleared on each switch between them.
  std::string selection;
  std::string forwards_nic;
  std::string message;
  for (;;) {
    const Json::Value machine = read_machine();
    const Json::Value& config = member(machine, "config");
    const Json::Value projection = read_resources();
    validate_node_vm_resources_projection(projection, target);
    // The two reads are separate, so the configuration can change in between. With the machine at
    // revision 7 and the projection at 8, an edit would mix two states, and the page is refused
    // instead.
    if (encode(member(config, "config_revision")) != encode(member(projection, "config_revision"))) {
      throw Error("CONFIG_CHANGED", "Refresh networking before editing");
    }
    const Json::Value interfaces = network_interfaces(config);
    const bool stopped = member(member(machine, "runtime"), "state") == Json::Value("stopped");
    // may_change is asked again on each pass, but only for a stopped machine. The result disables
    // the changing actions; viewing stays possible.
    const bool editable = stopped && may_change();

    Json::Value nic;
    if (!forwards_nic.empty()) {
      nic = lookup(interfaces, "id", forwards_nic);
      // The adapter whose forwards were open is gone from the configuration, so this pass falls
      // back to the adapter page instead of showing an empty rule list.
      if (nic.isNull()) {
        forwards_nic.clear();
        selection.clear();
      }
    }
    const bool on_forwards = !forwards_nic.empty();
    native_list::Page p;
    p.title = t(on_forwards ? "network_forwards" : "network_settings");
    p.heading = as_text(member(config, "name")) + kDot + as_text(member(target, "ref"));
    p.selected = selection;
    p.note = message;
    p.compact = true;
    // Both action lists below contain this id.
    p.primary = "details";
    if (on_forwards) {
      const std::string mode = text_of(member(nic, "mode"));
      const bool nat = mode == "nat" || mode == "shared-nat";
      p.columns = {t("name"), t("network_protocol"), t("network_host_address"), t("network_host_port"),
                   t("network_guest_port")};
      if (member(nic, "forwards").isArray()) {
        for (const Json::Value& rule : nic["forwards"]) {
          // The row key comes back as the choice's row and is what lookup searches for, so it must
          // be the rule id here and the adapter id on the other page.
          p.rows.push_back({as_text(member(rule, "rule_id")),
                            {as_text(member(rule, "name")), as_text(member(rule, "protocol")),
                             as_text(member(rule, "host_address")), as_text(member(rule, "host_port")),
                             as_text(member(rule, "guest_port"))}});
        }
      }
      // Rules can be added or changed only in the two NAT modes. Removal does not depend on the
      // mode, so rules left on an adapter that now has another mode can still be deleted.
      p.actions = {action("add", t("add"), editable && nat, false),
                   action("edit", t("modify"), editable && nat, true),
                   action("remove", t("remove"), editable, true),
                   action("details", t("details"), true, true),
                   action("back", t("back"), true, false),
                   action("refresh", t("refresh"), true, false)};
    } else {
      p.columns = {t("network_adapter"), t("network_mode"), "MAC", t("slot")};
      if (interfaces.isArray()) {
        for (const Json::Value& n : interfaces) {
          p.rows.push_back({as_text(member(n, "id")),
                            {as_text(member(n, "id")), option(as_text(member(n, "mode"))), as_text(member(n, "mac")),
                             as_text(member(n, "slot"))}});
        }
      }
      p.actions = {action("add", t("network_nic_add"), editable, false),
                   action("edit", t("network_nic_update"), editable, true),
                   action("remove", t("remove"), editable, true),
                   action("forwards", t("network_forwards"), true, true),
                   action("details", t("details"), true, true),
                   action("refresh", t("refresh"), true, false)};
    }

    std::optional<native_list::Choice> choice = page(p);
    if (!choice) return;
    // A refused choice changes nothing: selection and message stay, and the page is built again
    // from fresh data.
    if (!native_list::allowed(p, *choice)) continue;
    selection = choice->row;
    message.clear();
    const std::string& act = choice->action;
    if (act == "refresh") continue;
    if (act == "back") {
      forwards_nic.clear();
      selection.clear();
      continue;
    }
    if (act == "forwards") {
      // The selected adapter id has to be moved before the selection is cleared, as the next page
      // selects among rules.
      forwards_nic = selection;
      selection.clear();
      continue;
    }
    // Looked up in this pass's data by the chosen row. For "add" the result is not used, whatever
    // row is selected.
    const Json::Value record =
        on_forwards ? lookup(member(nic, "forwards"), "rule_id", selection) : lookup(interfaces, "id", selection);
    try {
      if (act == "details") {
        Field document = field("document", t("details"), network_ui::json_text(record), {}, true);
        document.multiline = true;
        form(t("details"), {document}, [](const native_list::Values&) {}, true, "");
        continue;
      }
      // Stops other action ids here, because the operation name below treats whatever is neither
      // add nor remove as an update.
      if (act != "add" && act != "edit" && act != "remove") continue;
      const bool add = act == "add";
      const bool remove = act == "remove";
      // The field builders get an empty object when adding, while nic_value and forward_value
      // further down expect null for the same case.
      const Json::Value current = add ? Json::Value(Json::objectValue) : record;
      std::vector<Field> fields;
      if (remove) {
        fields.push_back(field("id", t("ID"), selection, {}, true));
      } else {
        fields = on_forwards ? rule_fields(current, add) : nic_fields(current, add, projection);
      }
      fields.push_back(field("target", t("data_sources"), as_text(member(target, "ref")), {}, true));
      const std::string chosen = selection;
      const Json::Value forwards_id(forwards_nic);
      // The callback refers to locals of this pass, so `form` must call it before returning and
      // must not keep it.
      form(t(on_forwards ? "network_forwards" : "network_settings"), fields,
           [&](const native_list::Values& values) {
             // Carries the revision the page was built from, which lets the receiver notice that
             // the configuration has moved on since.
             Json::Value document = object({{"revision", member(config, "config_revision")}});
             if (!on_forwards) {
               if (remove) {
                 // A removal names the adapter by its id alone; add and edit send the whole
                 // desired record under the same member.
                 document["nic"] = chosen;
               } else {
                 const Json::Value desired = network_ui::nic_value(add ? Json::Value() : record, values);
                 document["nic"] = desired;
                 const std::string mode = text_of(desired["mode"]);
                 // Plain "nat" needs no named network. The other modes also send the revision of
                 // the network they refer to.
                 if (mode != "nat") {
                   Json::Value revision;
                   const Json::Value& networks = member(projection, "networks");
                   if (networks.isArray()) {
                     for (const Json::Value& n : networks) {
                       // Id and type must both match. Mode "bridged" with the id of an "internal"
                       // network finds no revision and ends in NETWORK_NOT_FOUND, before anything
                       // is submitted.
                       if (member(n, "network_id") == desired["network_id"] && member(n, "type") == Json::Value(mode)) {
                         revision = member(n, "revision");
                       }
                     }
                   }
                   if (revision.isNull()) {
                     throw Error("NETWORK_NOT_FOUND", "Select a network of the chosen type on this execution node");
                   }
                   document["network_revision"] = revision;
                 }
               }
             } else {
               document["nic"] = forwards_id;
               // Here too a removal sends only the id, while add and edit send the full rule.
               document["rule"] = remove ? Json::Value(chosen)
                                         : network_ui::forward_value(add ? Json::Value() : record, values);
             }
             if (!remove) {
               // The field is missing from adapter forms without LAN rules. The member is set only
               // on an explicit "on", so its absence means not confirmed.
               auto it = values.find("allow_lan");
               if (it != values.end() && it->second == "on") document["allow_lan"] = true;
             }
             // Gives names such as "nic-add" or "forward-remove"; the page's "edit" becomes
             // "update".
             const std::string name =
                 std::string(on_forwards ? "forward-" : "nic-") + (add ? "add" : remove ? "remove" : "update");
             submit(name, document);
           },
           false, remove ? t("remove") : t("save"));
    } catch (const Error& error) {
      // Shown as the note of the next page, which is built from newly read data with the same row
      // selected.
      message = error.what();
    }
  }
}

}  // namespace orvik
