// The field conversions of the network forms and the editor's lookups.
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/ui/network/network_ui.h"
#include "frontend/ui/network/support.h"
#include "frontend/ui/text/text.h"

namespace orvik::network_ui {

namespace detail {

// Converts between the strings of form fields and the JSON of adapters and forwarding rules.
// nic_value and forward_value start from the stored record and overwrite what the form covers, so
// other members, such as ids, survive an update. nic_summary and state_text go the other way and
// build one line of text. Editor::find picks one object out of a listing and throws when it is not
// there.
std::string t(std::string_view key) { return ui::text(key); }
std::string option(std::string_view value) { return ui::option_text(value); }

// Leaves choice_labels alone; callers whose labels differ from the values set them afterwards.
Field field(std::string key, std::string label, std::string value, std::vector<std::string> choices, bool read_only,
            bool required) {
  Field f;
  f.key = std::move(key);
  f.label = std::move(label);
  f.value = std::move(value);
  f.choices = std::move(choices);
  f.read_only = read_only;
  f.required = required;
  return f;
}

}  // namespace detail

using namespace detail;

namespace {

const std::string& value_of(const native_list::Values& values, const char* key) {
  static const std::string empty;
  auto it = values.find(key);
  return it == values.end() ? empty : it->second;
}

}  // namespace

std::string nic_summary(const Json::Value& nic) {
  // "On" needs both an enabled adapter and a connected cable.
  const bool on = member(nic, "enabled").isBool() && member(nic, "enabled").asBool() &&
                  member(nic, "link_state") == Json::Value("connected");
  std::string text = t("slot") + " " + as_text(member(nic, "slot"));
  text += kDot + option(as_text(member(nic, "mode")));
  text += kDot + as_text(member(nic, "model"));
  text += kDot + as_text(member(nic, "mac"));
  text += kDot + option(on ? "on" : "off");
  if (nic.isObject() && nic.isMember("network_id")) text += kDot + as_text(nic["network_id"]);
  if (nic.isObject() && nic.isMember("effective")) {
    const Json::Value& effective = nic["effective"];
    // An effective object without a state still adds "unknown"; a null reason adds nothing.
    text += kDot + (effective.isObject() && effective.isMember("state") ? as_text(effective["state"]) : "unknown");
    const Json::Value& reason = member(effective, "reason_code");
    if (!reason.isNull()) text += kDot + as_text(reason);
  }
  return text;
}

Json::Value nic_value(const Json::Value& current, const native_list::Values& values) {
  Json::Value nic = current.isObject() ? current : Json::Value(Json::objectValue);
  const std::string& mode = value_of(values, "mode");
  nic["mode"] = mode;
  nic["model"] = value_of(values, "model");
  nic["enabled"] = value_of(values, "enabled") == "on";
  nic["link_state"] = value_of(values, "link") == "on" ? "connected" : "disconnected";
  // A blank slot or MAC leaves the stored one in place; on a new adapter the member stays absent.
  if (!value_of(values, "slot").empty()) {
    nic["slot"] = Json::Value(static_cast<Json::UInt64>(integer(value_of(values, "slot"))));
  }
  if (!value_of(values, "mac").empty()) nic["mac"] = value_of(values, "mac");
  // nat_cidr and network_id exclude each other, so each mode removes the other's member. A blank
  // CIDR keeps the stored one.
  if (mode == "nat") {
    nic.removeMember("network_id");
    if (!value_of(values, "cidr").empty()) nic["nat_cidr"] = value_of(values, "cidr");
    return nic;
  }
  nic.removeMember("nat_cidr");
  nic["network_id"] = value_of(values, "network_id");
  return nic;
}

Json::Value forward_value(const Json::Value& current, const native_list::Values& values) {
  Json::Value rule = current.isObject() ? current : Json::Value(Json::objectValue);
  rule["name"] = value_of(values, "name");
  rule["protocol"] = value_of(values, "protocol");
  rule["host_address"] = value_of(values, "address");
  // integer throws on blank, negative or too large text, so the caller gets no half-converted
  // rule.
  rule["host_port"] = Json::Value(static_cast<Json::UInt64>(integer(value_of(values, "host_port"))));
  rule["guest_port"] = Json::Value(static_cast<Json::UInt64>(integer(value_of(values, "guest_port"))));
  rule["enabled"] = value_of(values, "enabled") == "on";
  // A missing key keeps the stored address, while a blank field deletes it.
  if (values.count("guest_ipv4")) {
    if (value_of(values, "guest_ipv4").empty()) {
      rule.removeMember("guest_ipv4");
    } else {
      rule["guest_ipv4"] = value_of(values, "guest_ipv4");
    }
  }
  // Here a missing key counts as blank, and both remove the adapter.
  if (value_of(values, "adapter").empty()) {
    rule.removeMember("host_adapter_id");
  } else {
    rule["host_adapter_id"] = value_of(values, "adapter");
  }
  return rule;
}

std::string Editor::state_text(const Json::Value& state) {
  std::string text = t(state.isObject() && state.isMember("state") ? as_text(state["state"]) : "unknown");
  const Json::Value& reason = member(state, "reason_code");
  if (!reason.isNull()) text += kDot + as_text(reason);
  return text;
}

// Returns a copy, which stays valid after the listing is gone.
Json::Value Editor::find(const Json::Value& list, const char* key, const std::string& id) {
  if (list.isArray()) {
    // Compared as a JSON string: a numeric member 7 does not match the id "7".
    const Json::Value wanted(id);
    for (const Json::Value& item : list) {
      if (member(item, key) == wanted) return item;
    }
  }
  throw Error("NOT_FOUND", "The selected network object no longer exists");
}

}  // namespace orvik::network_ui
