// The machine editor: the pages and forms of one local machine (start,
// storage, devices, disk files, advanced configuration). Every change is
// journalled before it runs, so a change whose answer was lost is looked up
// or resumed under its first request id and never sent as a second change.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik::machine_ui {

class Editor {
 public:
  // Takes the callbacks over and reads the machine's pending request (an
  // invalid journal record fails with the journal's INVALID_STATE).
  Editor(std::filesystem::path root, std::string vm, native_list::Form form, native_list::Run run,
         native_list::Confirm confirm, native_list::Choose choose, native_list::File file,
         native_list::Choices choices, native_request_journal::Journal journal,
         native_list::DocumentRun document_run);

  // Page frame.
  native_list::Page page(const std::string& title_key, const Json::Value& config, const std::string& selected,
                         const std::string& status) const;
  std::optional<native_list::Choice> show(native_list::Page& page) const;
  void details(const std::string& title_key, const Json::Value& value) const;
  static Json::Value find_device(const Json::Value& config, const std::string& device_id);

  // Pending requests.
  void read_pending();
  void finish_pending();
  Json::Value resolve_pending();
  Json::Value submit_document(std::vector<std::string> argv, const Json::Value& document,
                              const std::string& request_id);
  Json::Value mutate(std::vector<std::string> argv, const Json::Value& document, std::string& request_id);
  Json::Value apply_configuration(const Json::Value& shown, const Json::Value& edited, std::string& request_id);

  // Entry operations of the window layer.
  void start();
  void storage();
  void advanced();
  void assets();
  void device_form(const Json::Value& config, bool adding, std::string& selected);

  std::filesystem::path root;
  std::string vm;
  native_list::Form form;
  native_list::Run run;
  native_list::Confirm confirm;
  native_list::Choose choose;
  native_list::File file;
  native_list::Choices choices;
  native_request_journal::Journal journal;
  native_list::DocumentRun document_run;
  std::string pending_request_id;
  std::string pending_signature;

 private:
  // Runs a request of this editor under `request_id` (its document, if any,
  // as a file or through the document run callback).
  Json::Value send(std::vector<std::string> argv, const Json::Value& document, const std::string& request_id);
  // The recorded outcome of the pending request; a request the command layer
  // never recorded is sent again from its journalled signature.
  Json::Value pending_answer();
  void insert_media(const Json::Value& device, const std::string& selected, const std::string& revision);
  void create_disk(const std::string& selected, const std::string& revision);
};

// True when the machine's journal holds an unresolved request or cannot be read.
bool has_pending_request(const std::filesystem::path& root, const std::string& vm);

// The device record of the form values over the existing record D (null for
// a new device): INVALID_ARGUMENT when the id of D would change, or for a
// slot that is not decimal digits.
Json::Value device_document(const Json::Value& device, const std::map<std::string, std::string>& values);

// The multi-line field that shows a configuration document.
network_ui::Field document_field(const Json::Value& value, bool read_only);
// The typed text as a configuration: an object with "vm_id" and without "ok".
Json::Value configuration_document(const std::string& text);

}  // namespace orvik::machine_ui
