// The network editor of the native windows: a machine's network adapters and
// port forwards, the data root's named networks, the network pages of a
// machine on another node and the network map of an image before it runs.
//
// Nothing here creates a window or writes configuration: pages and forms are
// values handed to the window layer's callbacks, and every change runs as a
// `network` command line in process, journalled under its request id so
// that a change whose answer was lost is looked up, never sent twice.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/ui/forms/field.h"
#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik {
class Error;
}

namespace orvik::network_ui {

// One line describing a NIC record: slot, mode, model, MAC, link, then the
// network id and the observed state when the record has them.
std::string nic_summary(const Json::Value& nic);
// The desired NIC document: the current record (null when adding) with the
// submitted values of the adapter form.
Json::Value nic_value(const Json::Value& current, const native_list::Values& values);
// The desired forwarding rule: the current rule (null when adding) with the
// submitted values of the rule form.
Json::Value forward_value(const Json::Value& current, const native_list::Values& values);

class Editor {
 public:
  Editor(std::filesystem::path root, std::string machine, native_list::Form form, native_list::Run run,
         native_list::Confirm confirm, native_list::Choose choose, native_request_journal::Journal journal);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // The element of `list` whose member `key` equals `id` (as JSON strings).
  // NOT_FOUND "The selected network object no longer exists".
  static Json::Value find(const Json::Value& list, const char* key, const std::string& id);
  // The text of a runtime state record: its state, then its reason code.
  static std::string state_text(const Json::Value& state);

  // Page helpers.
  native_list::Page base_page(const std::string& title, const std::string& selected, const std::string& message) const;
  void details(const std::string& title, const Json::Value& value);
  std::optional<std::string> select(const std::string& title, const Json::Value& list, const char* id_key);
  std::optional<native_list::Values> choose(const std::string& title, const std::vector<Field>& fields);

  // The machine page (the registry alone without a machine).
  void open();
  // Shows a page with the refresh action and the pending-request guard.
  std::optional<native_list::Choice> workspace(native_list::Page& page);
  void vm_action(const std::string& action, const std::string& nic_id, const Json::Value& config,
                 const Json::Value& view, const std::string& rule_id);

  // Journalled changes.
  Json::Value mutate(std::vector<std::string> words, const Json::Value& document, std::string& request_id);
  Json::Value command_mutation(std::vector<std::string> words);
  Json::Value submit_document(std::vector<std::string> words, const Json::Value& document,
                              const std::string& request_id);
  Json::Value original_request();
  // True when `error` (of `request show`) says the command layer has no
  // record of the request; `resend` then sends the journalled request again
  // under its id.
  bool never_recorded(const Error& error, const std::string& id) const;
  Json::Value resend(const Json::Value& pending);

  // Adapters.
  void edit_nic(bool add, const Json::Value& state, const Json::Value& nic);
  std::optional<std::string> choose_network(const std::string& type, std::string current);

  // Named networks.
  void registry();
  void registry_action(const std::string& action, const std::string& id, const Json::Value& networks,
                       const std::string& type);

  // Port forwards.
  void forwards(const std::string& nic_id);
  void edit_forward(bool add, const Json::Value& config, const Json::Value& nic, const Json::Value& rule);

  std::filesystem::path root;
  std::string machine;
  native_list::Form form;
  native_list::Run run;
  native_list::Confirm confirm;
  native_list::Choose page;
  std::string created_network;
  std::string selected_nic;
  std::string display_name;
  native_request_journal::Journal journal;
};

}  // namespace orvik::network_ui

namespace orvik {

// The network pages of a machine on another node: everything is read
// through `read_machine` and `read_resources`, and every change leaves as
// one operation name and change document given to `submit`.
void manager_node_network_ui(const Json::Value& target, const native_list::Form& form,
                             const native_list::Choose& page, const std::function<Json::Value()>& read_machine,
                             const std::function<Json::Value()>& read_resources,
                             const std::function<bool()>& may_change,
                             const std::function<void(const std::string&, const Json::Value&)>& submit);

namespace cloud_network_ui {

// Checks a network map document against the network list; throws to refuse.
using Preview = std::function<Json::Value(const Json::Value& map, const Json::Value& networks)>;

// The mapping page of an image source record (`reference`, `manifest_sha256`,
// `manifest`): the confirmed network map document, or nothing when the user
// left the page or the package has no network requirements.
std::optional<Json::Value> edit(const Json::Value& source, const native_list::Form& form,
                                const native_list::Choose& page, const native_list::Run& run,
                                const Preview& preview);

// Saves a confirmed map as cloud/ui-network-maps/<uuid>.json of the data
// root (owner-only) and returns its path.
std::filesystem::path save_network_map(const std::filesystem::path& root, const Json::Value& map);

// The image source record of an exported image directory or of a cloud
// reference already downloaded to the data root, read without the network.
// PACKAGE_INVALID "Local image has no manifest", CACHE_REQUIRED (download
// first), CACHE_CORRUPT, and the readers' own failures.
Json::Value cached_source(const std::filesystem::path& root, const std::string& source, const std::string& arch);

// The run form's mapping step: the source of `values` ("reference",
// "arch"), its mapping page, and the confirmed map saved; the saved map's
// path ("network_map") and the image reference to run ("reference"), or
// nothing when the page was left.
std::optional<native_list::Values> configure(const std::filesystem::path& root, const native_list::Values& values,
                                             const native_list::Form& form, const native_list::Choose& page,
                                             const native_list::Run& run);

}  // namespace cloud_network_ui
}  // namespace orvik
