// The adapter form and its network chooser, the network registry and the
// port-forwarding page of one adapter.
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/network/support.h"

namespace orvik::network_ui {

using namespace detail;

namespace {

// Turns the JSON of network commands into list pages and forms, and submitted fields back into
// commands that change the stored state. The page loops run a list or show command, build a page
// from it, wait for a choice in workspace, act on it and then start again with fresh data.
// Revisions and plan ids read before a form or question opens travel back with the change, so the
// command names the state the user was looking at. The chooser and the registry both go through
// registry_action, which hands a new network's id back through created_network.
native_list::Action action(std::string id, std::string label, bool enabled, bool needs_row,
                           std::string reason = {}) {
  native_list::Action a;
  a.id = std::move(id);
  a.label = std::move(label);
  a.enabled = enabled;
  a.needs_row = needs_row;
  a.reason = std::move(reason);
  return a;
}

// Exact, case-sensitive match by linear scan; edit_nic uses it so that the stored model is not
// offered twice.
bool contains(const std::vector<std::string>& list, const std::string& value) {
  for (const std::string& item : list) {
    if (item == value) return true;
  }
  return false;
}

// A missing key reads like a blank field. The empty string is static because the result is a
// reference; a found value is a reference into the map and lives only as long as the map does.
const std::string& value_of(const native_list::Values& values, const char* key) {
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

// "nat" belongs to the adapter alone and refers to no named network, so it is a mode here but not
// a type in the next list.
const char* const kModes[] = {"nat", "shared-nat", "internal", "bridged"};
const char* const kTypes[] = {"shared-nat", "internal", "bridged"};
// These are both the JSON member names under "ipv4" and the form's field keys, so one loop can
// fill the form and another can read it back.
const char* const kIpv4Keys[] = {"cidr", "dhcp_start", "dhcp_end", "dns", "gateway"};

}  // namespace

// ---- Adapters ----

void Editor::edit_nic(bool add, const Json::Value& state, const Json::Value& nic) {
  // The mode is asked before anything else, because the network list, the CIDR field and the words
  // of the final command all depend on it.
  Field mode_field = field("mode", t("network_mode"), add ? "nat" : as_text(member(nic, "mode")),
                           {std::begin(kModes), std::end(kModes)});
  std::optional<native_list::Values> picked = choose(t("network_adapter"), {mode_field});
  if (!picked) return;
  const std::string mode = value_of(*picked, "mode");
  std::string chosen;
  if (mode != "nat") {
    // On an update the adapter's present network starts as the selected row. If the user has just
    // changed the mode, that id may have no row, since the chooser lists one type only.
    std::optional<std::string> network = choose_network(mode, add ? std::string() : as_text(member(nic, "network_id")));
    // Closing the chooser abandons the whole edit; nothing has been sent yet.
    if (!network) return;
    chosen = *network;
  }

  // Listed after the chooser has returned, because the chooser may have created a network. The
  // callback below also takes the network's revision from this listing.
  const Json::Value networks = run({"network", "list"});
  std::vector<std::string> ids;
  std::vector<std::string> labels;
  if (networks.isArray()) {
    for (const Json::Value& n : networks) {
      if (text_of(member(n, "type")) != mode) continue;
      ids.push_back(as_text(member(n, "network_id")));
      // Labels and ids grow together: labels[i] describes ids[i].
      labels.push_back(as_text(member(n, "name")) + kDot + option(mode) + kDot + ids.back());
    }
  }
  // The chooser returned a row, yet this later listing may hold no network of that type any more.
  // The listing is shown before the error is raised.
  if (mode != "nat" && ids.empty()) {
    details(t("networks"), networks);
    throw Error("NETWORK_NOT_FOUND", t("network_create_first"));
  }

  const Json::Value capabilities = run({"network", "capabilities", machine});
  const Json::Value& hardware = member(capabilities, "hardware");
  std::vector<std::string> models;
  if (member(hardware, "models").isArray()) {
    for (const Json::Value& m : hardware["models"]) models.push_back(as_text(m));
  }
  // The catalog is asked only when the machine's capabilities name no model.
  if (models.empty()) models = catalog_choices("network_models");
  // An update keeps the stored model among the choices even where the capabilities do not list it,
  // so opening the form does not force a change of hardware.
  if (!add && !contains(models, as_text(member(nic, "model")))) models.push_back(as_text(member(nic, "model")));
  // Without any model the form would offer an undefined default.
  if (models.empty()) throw Error("CAPABILITY_UNAVAILABLE", "No network adapter model is available");
  // The blank entry means automatic placement: nic_value writes no slot for it.
  std::vector<std::string> slots = {""};
  if (member(hardware, "available_slots").isArray()) {
    for (const Json::Value& s : hardware["available_slots"]) slots.push_back(as_text(s));
  }
  // The adapter's own slot is added by hand, so the field's value is among its choices even if the
  // available slots leave it out.
  if (!add) slots.push_back(as_text(member(nic, "slot")));
  const Json::Value& count = member(hardware, "available_count");

  std::vector<Field> fields;
  // The mode is settled by now, but nic_value reads it from the submitted values, so it stays in
  // the form as a read-only field with itself as the only choice.
  fields.push_back(field("mode", t("network_mode"), mode, {mode}, true));
  fields.push_back(field("model", t("network_adapter"), add ? models.front() : as_text(member(nic, "model")), models));
  // A missing or non-boolean member counts as off, and the type check comes first so that asBool
  // sees only a boolean.
  const bool enabled = member(nic, "enabled").isBool() && nic["enabled"].asBool();
  fields.push_back(field("enabled", t("network_enabled"), add || enabled ? "on" : "off", {"on", "off"}));
  // A new adapter starts enabled but with the cable out. For an existing one, only the exact text
  // "connected" shows as on.
  Field link = field("link", t("network_cable"),
                     !add && member(nic, "link_state") == Json::Value("connected") ? "on" : "off", {"on", "off"});
  // Labels match choices by position, so "connected" must stay first, beside "on".
  link.choice_labels = {t("network_connected"), t("disconnected")};
  fields.push_back(link);
  // The slot can be chosen only while adding; on an update the field is read-only.
  Field slot = field("slot", t("slot"), add ? std::string() : as_text(member(nic, "slot")), slots, !add);
  slot.choice_labels = {t("automatic")};
  // Starts at 1 because the label for the blank entry is already in place. With slots "", "3" and
  // "5" the labels become the automatic text, "3" and "5".
  for (std::size_t i = 1; i < slots.size(); ++i) slot.choice_labels.push_back(slots[i]);
  fields.push_back(slot);
  fields.push_back(field("mac", "MAC", add ? std::string() : as_text(member(nic, "mac"))));
  // Information only: nic_value does not read this field, nor the routing hint after it.
  fields.push_back(field("capacity", t("network_capacity"), count.isNull() ? "0" : as_text(count), {}, true));
  fields.push_back(field("routing", t("details"), t("network_routing_hint"), {}, true));
  if (mode == "nat") {
    fields.push_back(field("cidr", "IPv4 CIDR", as_text(member(nic, "nat_cidr"))));
  } else {
    Field network = field("network_id", t("networks"), chosen, ids);
    network.choice_labels = labels;
    fields.push_back(network);
  }

  // Made once, before the form opens, so every submission of this form carries the same request
  // id. Creating it inside the callback would make a repeated submission look like a new request.
  std::string request_id = uuid();
  // A null record tells nic_value to start from an empty object; otherwise it starts from the
  // stored adapter and keeps the members the form does not show.
  const Json::Value record = add ? Json::Value() : nic;
  form(t(add ? "network_nic_add" : "network_nic_update"), fields,
       [&](const native_list::Values& submitted) {
         native_list::Values values = submitted;
         // emplace fills in only a key the form did not have and leaves a submitted value alone.
         // In "nat" mode the form has no network_id, in the other modes it has no cidr.
         values.emplace("cidr", "");
         values.emplace("network_id", "");
         // Converted before the command is put together: a slot that is not a whole number throws
         // here, and nothing is sent.
         const Json::Value document = nic_value(record, values);
         std::vector<std::string> words = {"network", "nic", add ? "add" : "update", machine, "--revision",
                                           as_text(member(state, "config_revision"))};
         if (!add) {
           words.push_back("--nic");
           words.push_back(as_text(member(nic, "id")));
         }
         // A named network has a revision of its own, sent beside the machine's. find throws
         // NOT_FOUND when the chosen id is not in the listing. It returns a copy, so the member is
         // turned into text within the same expression.
         if (mode != "nat") {
           words.push_back("--network-revision");
           words.push_back(as_text(member(find(networks, "network_id", values["network_id"]), "revision")));
         }
         const Json::Value result = mutate(std::move(words), document, request_id);
         const Json::Value& interfaces = member(member(result, "network"), "interfaces");
         // The new adapter is taken to be the last interface in the reply and becomes the selected
         // one. An update leaves the selection as it was.
         if (add && interfaces.isArray() && !interfaces.empty()) {
           selected_nic = as_text(member(interfaces[interfaces.size() - 1], "id"));
         }
       },
       false, "");
}

// Offers the networks of one type until the user selects one, which returns its id, or closes the
// page, which returns nullopt. A network can also be created from here; if that fails, the reason
// becomes the note of the next page.
std::optional<std::string> Editor::choose_network(const std::string& type, std::string current) {
  std::string message;
  for (;;) {
    // Listed anew on each turn, so a network created on the last one has a row.
    const Json::Value networks = run({"network", "list"});
    native_list::Page p = base_page(t("networks"), current, message);
    p.heading += kDot + option(type);
    p.columns = {t("name"), "IPv4", "ID"};
    if (networks.isArray()) {
      for (const Json::Value& n : networks) {
        if (text_of(member(n, "type")) != type) continue;
        const std::string id = as_text(member(n, "network_id"));
        // The row id is the network id, which is why the chosen row can be returned as it stands.
        p.rows.push_back({id, {as_text(member(n, "name")), as_text(member(member(n, "ipv4"), "cidr")), id}});
      }
    }
    p.actions.push_back(action("select", t("network_select"), true, true));
    p.actions.push_back(action("create", option("network_create"), true, false));
    p.primary = "select";
    std::optional<native_list::Choice> choice = workspace(p);
    if (!choice) return std::nullopt;
    // Stored before the checks, so the same row stays selected when the page is only drawn again.
    current = choice->row;
    if (!native_list::allowed(p, *choice)) continue;
    // Going round the loop is the refresh. The note survives it, because the message is cleared
    // only before a create.
    if (choice->action == "refresh") continue;
    if (choice->action == "select") return choice->row;
    message.clear();
    // Cleared first, so that a cancelled or failed create does not pick up the id of an earlier
    // one.
    created_network.clear();
    try {
      // Only "create" is left at this point. Passing the type skips the type question, so the new
      // network fits the list it was asked from.
      registry_action("network_create", "", networks, type);
    } catch (const std::exception& error) {
      message = error.what();
    }
    // The new network is only selected, not returned: the user still has to choose it.
    if (!created_network.empty()) current = created_network;
  }
}

// ---- Named networks ----

void Editor::registry() {
  // Selection and message live outside the loop, because page and listing are rebuilt on every
  // turn.
  std::string selection;
  std::string message;
  for (;;) {
    const Json::Value networks = run({"network", "list"});
    native_list::Page p = base_page(t("networks"), selection, message);
    p.columns = {t("name"), t("network_mode"), "IPv4", "ID"};
    if (networks.isArray()) {
      for (const Json::Value& n : networks) {
        const std::string id = as_text(member(n, "network_id"));
        p.rows.push_back({id,
                          {as_text(member(n, "name")), option(as_text(member(n, "type"))),
                           as_text(member(member(n, "ipv4"), "cidr")), id}});
      }
    }
    // Each id serves as action id, as the key of its label and as the act that registry_action
    // compares, so a change here must be made there too.
    for (const char* id : {"network_create", "network_inspect", "network_update", "network_delete",
                           "network_prepare_host", "network_remove_host", "network_reconcile", "network_adapters"}) {
      // These two do not work on a chosen network, so they stay usable while the list is empty.
      const bool without_row = std::string(id) == "network_create" || std::string(id) == "network_adapters";
      p.actions.push_back(action(id, option(id), true, !without_row));
    }
    p.primary = "network_inspect";
    std::optional<native_list::Choice> choice = workspace(p);
    if (!choice) return;
    selection = choice->row;
    if (!native_list::allowed(p, *choice)) continue;
    // Unlike in the chooser, every permitted choice clears the old note, a refresh included.
    message.clear();
    try {
      // The listing the page was drawn from goes along, so the row is looked up in what the user
      // saw. The empty hint makes a create ask for the type.
      registry_action(choice->action, choice->row, networks, "");
    } catch (const std::exception& error) {
      message = error.what();
    }
  }
}

// Carries out one registry action; declining a question or closing a selection returns with no
// change sent. Errors are not caught here but reach the calling loop, which shows them as a note.
void Editor::registry_action(const std::string& act, const std::string& id, const Json::Value& networks,
                             const std::string& type_hint) {
  if (act == "refresh") return;
  // Handled before the lookup: it may come without a row, and find would throw on an empty id.
  if (act == "network_adapters") {
    details(t("network_host_adapter"), run({"network", "host", "inspect"}));
    return;
  }
  const bool creating = act == "network_create";
  // A create goes on with a null value, whose members read as blank text and so leave the form's
  // fields empty.
  const Json::Value network = creating ? Json::Value() : find(networks, "network_id", id);
  // The revision comes from the listing on screen, not from a newer read, so the later command
  // refers to the state the user decided on.
  const std::string revision = as_text(member(network, "revision"));
  auto question = [&](const char* key) { return t(key) + kDash + as_text(member(network, "name")) + "?"; };

  if (act == "network_inspect") {
    details(t("networks"), run({"network", "inspect", id}));
  } else if (act == "network_delete") {
    if (!confirm(question("delete"))) return;
    command_mutation({"network", "delete", id, "--revision", revision, "--request-id", uuid()});
  } else if (act == "network_reconcile") {
    // The first call asks for a plan. Its plan_id goes into the second call, which ties the change
    // to the plan that was shown and confirmed.
    const Json::Value preview = run({"network", "reconcile", id, "--revision", revision, "--plan"});
    details(t("network_reconcile"), preview);
    // The plan is shown even when it cannot be carried out, but then no question follows. A
    // missing or non-boolean flag counts as not executable.
    if (!(member(preview, "executable").isBool() && preview["executable"].asBool())) return;
    if (!confirm(question("network_reconcile"))) return;
    details(t("network_reconcile"),
            command_mutation({"network", "reconcile", id, "--revision", revision, "--plan-id",
                              as_text(member(preview, "plan_id")), "--request-id", uuid()}));
  } else if (act == "network_prepare_host") {
    std::optional<std::string> adapter =
        select(t("network_host_adapter"), run({"network", "adapters"}), "adapter_id");
    if (!adapter) return;
    // The network's revision goes in at the planning step; the later call passes only the plan id
    // and a request id.
    const Json::Value plan = run({"network", "host", "prepare", "--mode", "bridged", "--network", id, "--adapter",
                                  *adapter, "--network-revision", revision, "--plan"});
    details(t("network_prepare_host"), plan);
    // This plan reports its state under "backend_executable", whereas the reconcile plan uses
    // "executable".
    if (!(member(plan, "backend_executable").isBool() && plan["backend_executable"].asBool())) return;
    if (!confirm(question("network_prepare_host"))) return;
    details(t("network_prepare_host"),
            command_mutation({"network", "host", "prepare", "--plan-id", as_text(member(plan, "plan_id")),
                              "--request-id", uuid()}));
  } else if (act == "network_remove_host") {
    const Json::Value plan = run({"network", "host", "remove", "--network", id, "--plan"});
    details(t("network_remove_host"), plan);
    if (!confirm(question("network_remove_host"))) return;
    details(t("network_remove_host"),
            command_mutation({"network", "host", "remove", "--plan-id", as_text(member(plan, "plan_id")),
                              "--request-id", uuid()}));
  } else if (creating || act == "network_update") {
    // The type comes from the stored network on an update, from the caller's hint when the chooser
    // creates, and from a question only when the registry creates.
    std::string type;
    if (!creating) {
      type = as_text(member(network, "type"));
    } else if (!type_hint.empty()) {
      type = type_hint;
    } else {
      std::optional<native_list::Values> picked =
          choose(t("networks"),
                 {field("type", t("network_mode"), "shared-nat", {std::begin(kTypes), std::end(kTypes)})});
      if (!picked) return;
      type = value_of(*picked, "type");
    }
    const Json::Value& ipv4 = member(network, "ipv4");
    std::vector<Field> fields;
    fields.push_back(field("name", t("name"), as_text(member(network, "name")), {}, false, true));
    fields.push_back(field("type", t("network_mode"), type, {}, true));
    // A bridged network gets no IPv4 fields, and the callback leaves "ipv4" out of its document as
    // well.
    if (type != "bridged") {
      for (const char* key : kIpv4Keys) {
        // An internal network has no gateway field. The callback notices the missing key and
        // leaves the member out.
        if (type == "internal" && std::string(key) == "gateway") continue;
        fields.push_back(field(key, std::string(key) == "cidr" ? "IPv4 CIDR" : key, as_text(member(ipv4, key))));
      }
    }
    std::string request_id = uuid();
    form(t("networks"), fields,
         [&](const native_list::Values& values) {
           Json::Value document = object({{"name", value_of(values, "name")}});
           // The type is sent only on a create; an update carries the name and, where given, the
           // IPv4 settings.
           if (creating) document["type"] = type;
           if (type != "bridged") {
             bool any = false;
             for (const char* key : kIpv4Keys) any = any || !value_of(values, key).empty();
             if (any) {
               Json::Value settings(Json::objectValue);
               for (const char* key : kIpv4Keys) {
                 if (values.count(key)) settings[key] = value_of(values, key);
               }
               document["ipv4"] = settings;
             }
           }
           std::vector<std::string> words = {"network", "create"};
           if (!creating) words = {"network", "update", as_text(member(network, "network_id")), "--revision", revision};
           const Json::Value result = mutate(std::move(words), document, request_id);
           // This is how choose_network learns which row to select.
           if (creating) created_network = as_text(member(result, "network_id"));
         },
         false, "");
  }
}

// ---- Port forwards ----

void Editor::forwards(const std::string& nic_id) {
  std::string selection;
  std::string message;
  for (;;) {
    // Two reads are needed: the first gives the configuration and run state, the second the
    // interfaces with their rules.
    const Json::Value record = run({"show", machine});
    const Json::Value view = run({"network", "show", machine});
    const Json::Value& config = member(record, "config");
    display_name = config.isObject() && config.isMember("name") ? as_text(config["name"]) : machine;
    // Outside the try block, so if the adapter has gone, NOT_FOUND ends this page and reaches the
    // caller instead of becoming a note.
    const Json::Value nic = find(member(view, "interfaces"), "id", nic_id);

    native_list::Page p = base_page(t("network_forwards"), selection, message);
    p.heading += kDot + t("slot") + " " + as_text(member(nic, "slot")) + kDot + nic_id;
    p.columns = {t("name"), t("network_protocol"), t("network_host_address"), t("network_guest_port"), t("status")};
    const Json::Value& rules = member(nic, "forwards");
    if (rules.isArray()) {
      for (const Json::Value& rule : rules) {
        std::string guest = as_text(member(rule, "guest_ipv4"));
        if (!has(rule, "guest_ipv4")) guest = as_text(member(nic, "reserved_ipv4"));
        const bool on = member(rule, "enabled").isBool() && rule["enabled"].asBool();
        p.rows.push_back({as_text(member(rule, "rule_id")),
                          {as_text(member(rule, "name")), as_text(member(rule, "protocol")),
                           as_text(member(rule, "host_address")) + ":" + as_text(member(rule, "host_port")),
                           guest + ":" + as_text(member(rule, "guest_port")), option(on ? "on" : "off")}});
      }
    }
    const std::string mode = text_of(member(nic, "mode"));
    const bool nat = mode == "nat" || mode == "shared-nat";
    // Only the exact state "stopped" unlocks editing; a missing state counts as not stopped.
    const bool stopped = member(member(record, "runtime"), "state") == Json::Value("stopped");
    const bool editable = nat && stopped;
    // The mode is checked first, because stopping the machine would not unlock an adapter in
    // another mode.
    const std::string lock =
        !nat ? t("network_forward_nat_only") : (!stopped ? t("network_stop_to_edit") : std::string());
    // An error from the last action takes precedence over the lock reason, which the locked
    // actions carry in any case.
    if (message.empty()) p.note = lock;
    p.actions.push_back(action("network_forward_add", option("network_forward_add"), editable, false, lock));
    p.actions.push_back(action("network_forward_update", option("network_forward_update"), editable, true, lock));
    p.actions.push_back(action("network_forward_remove", option("network_forward_remove"), editable, true, lock));
    p.actions.push_back(action("details", t("details"), true, true));
    // While editing is locked, the default action falls back to the one that stays enabled.
    p.primary = editable ? "network_forward_update" : "details";

    std::optional<native_list::Choice> choice = workspace(p);
    if (!choice) return;
    selection = choice->row;
    if (!native_list::allowed(p, *choice)) continue;
    message.clear();
    try {
      if (choice->action == "details") {
        details(t("network_forwards"), find(rules, "rule_id", choice->row));
      } else {
        // Passes on the config and view read on this turn, so the edit starts from the data on the
        // page.
        vm_action(choice->action, nic_id, config, view, choice->row);
      }
    } catch (const std::exception& error) {
      message = error.what();
    }
  }
}

void Editor::edit_forward(bool add, const Json::Value& config, const Json::Value& nic, const Json::Value& rule) {
  const Json::Value adapters = run({"network", "adapters"});
  // The blank first entry stands for no particular host adapter; forward_value drops
  // host_adapter_id when it is chosen.
  std::vector<std::string> ids = {""};
  std::vector<std::string> labels = {"\xe2\x80\x94"};
  if (adapters.isArray()) {
    for (const Json::Value& a : adapters) {
      const std::string id = as_text(member(a, "adapter_id"));
      // The label prefers display_name, then name, then the id itself, in which case the id
      // appears twice.
      std::string name = id;
      if (a.isObject() && a.isMember("display_name")) {
        name = as_text(a["display_name"]);
      } else if (a.isObject() && a.isMember("name")) {
        name = as_text(a["name"]);
      }
      ids.push_back(id);
      labels.push_back(name + kDot + id);
    }
  }
  std::string request_id = uuid();
  const bool on = add || (member(rule, "enabled").isBool() && rule["enabled"].asBool());
  std::vector<Field> fields;
  fields.push_back(field("name", t("name"), as_text(member(rule, "name")), {}, false, true));
  fields.push_back(field("protocol", t("network_protocol"),
                         rule.isObject() && rule.isMember("protocol") ? as_text(rule["protocol"]) : "tcp",
                         {"tcp", "udp"}));
  fields.back().choice_labels = {"tcp", "udp"};
  // A new rule listens on loopback unless the user changes it, and that address needs no LAN
  // question below.
  fields.push_back(field("address", t("network_host_address"),
                         rule.isObject() && rule.isMember("host_address") ? as_text(rule["host_address"])
                                                                          : "127.0.0.1"));
  Field adapter = field("adapter", t("network_host_adapter"), as_text(member(rule, "host_adapter_id")), ids);
  adapter.choice_labels = labels;
  fields.push_back(adapter);
  fields.push_back(field("host_port", t("network_host_port"), as_text(member(rule, "host_port")), {}, false, true));
  fields.push_back(field("guest_port", t("network_guest_port"), as_text(member(rule, "guest_port")), {}, false, true));
  fields.push_back(field("guest_ipv4", t("network_guest_address"), as_text(member(rule, "guest_ipv4"))));
  fields.push_back(field("enabled", t("status"), on ? "on" : "off", {"on", "off"}));
  // Shown for information only: the command takes the adapter id from nic, and forward_value does
  // not read this field.
  fields.push_back(field("nic", t("network_adapter"), as_text(member(nic, "id")), {}, true));

  const Json::Value current = add ? Json::Value() : rule;
  form(t("network_forwards"), fields,
       [&](const native_list::Values& values) {
         // Ports are parsed here, so a bad number throws before the user is asked anything.
         const Json::Value document = forward_value(current, values);
         std::vector<std::string> words = {"network", "forward", add ? "add" : "update", machine, "--nic",
                                           as_text(member(nic, "id")), "--revision",
                                           as_text(member(config, "config_revision"))};
         const std::string address = as_text(document["host_address"]);
         if (document["enabled"].asBool() && address != "127.0.0.1") {
           const Json::Value& reserved = member(nic, "reserved_ipv4");
           const std::string question =
               t("network_lan_confirm") + "\n" + as_text(document["protocol"]) + " " + address + ":" +
               as_text(document["host_port"]) + " \xe2\x86\x92 " + machine + " / " + as_text(member(nic, "id")) +
               " / " + t("slot") + " " + as_text(member(nic, "slot")) + " / " +
               (nic.isObject() && nic.isMember("reserved_ipv4") ? as_text(reserved) : as_text(member(nic, "id"))) +
               ":" + as_text(document["guest_port"]);
           // Throwing leaves the callback before mutate, so a refusal sends nothing. The flag
           // below is added only after consent.
           if (!confirm(question)) throw Error("CANCELLED", t("cancel"));
           words.push_back("--allow-lan");
         }
         mutate(std::move(words), document, request_id);
       },
       false, "");
}

}  // namespace orvik::network_ui
