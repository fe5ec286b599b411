// The cloud pages' shared toolkit: the input forms of the cloud and image
// actions, the request options of this process, the command lines the pages
// run in process, and the display texts of raw values.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend/ui/forms/field.h"

namespace orvik::cloud_ui {

// The input forms of the cloud pages, by their numbers.
enum class InputAction {
  create_repository = 0,
  push = 1,
  download = 2,
  run = 3,
  cancel_transfer = 4,
  resume_transfer = 5,
  cache = 6,
  export_image = 7,
};

// One read-only line of the cloud overview.
struct DisplayField {
  std::string key;
  std::string label;
  std::string value;
  std::string section;
};

// The sections of the cloud account snapshot; the overview reads `account`.
enum class SnapshotSection { account = 0 };

// The request options of this process: kept in memory only, lost at exit.
struct RequestOptions {
  std::string timeout;  // 1..300000 ms as typed, or empty
  std::string arch;     // "x86_64", "aarch64" or empty
};

// A copy of the options of this process (empty on first use). Reads and
// replacements are serialised, so any thread may assemble commands.
RequestOptions request_options();
// Replaces both options. INVALID_ARGUMENT "Request timeout must be
// 1..300000 milliseconds" or "Catalog architecture must be x86_64 or
// aarch64"; nothing changes on a failure.
void set_request_options(const std::string& timeout, const std::string& arch);

// The words with the request options added: --timeout for login, logout and
// the short cloud commands (not push, pull, task resume or cache), --arch
// for the cloud catalogue; an option already given is left alone.
std::vector<std::string> request_arguments(std::vector<std::string> words);
// request_arguments, then "--root" and the root in front unless the command
// is login or logout or runs on another node.
std::vector<std::string> command_arguments(const std::filesystem::path& root, std::vector<std::string> words);
// Runs the complete words in this process (safe from any thread) and
// returns the result's data; a failure is thrown with the command's code.
Json::Value invoke_arguments(const std::vector<std::string>& words);
// invoke_arguments of command_arguments.
Json::Value invoke(const std::filesystem::path& root, const std::vector<std::string>& words);

// The signed-in account's snapshot for the overview: account, quota,
// repositories, official systems, tasks, caches and recently deleted
// versions, read by seven in-process commands. A waitlisted account keeps
// only its user and admission status; any other failure is thrown.
// ORVIK_NATIVE_CLOUD_FIXTURE "1" or "" gives fixture(); any other value is
// a JSON file returned as it stands.
Json::Value snapshot(const std::filesystem::path& root, SnapshotSection section);
// The display lines of a snapshot, in display order: the account, then the
// repositories, official systems, transfers, cached downloads and recently
// deleted versions (an empty list gives one line with its empty text). A
// member of the wrong type reads as its fallback.
std::vector<DisplayField> fields(const Json::Value& snapshot);
// The sample snapshot ORVIK_NATIVE_CLOUD_FIXTURE "1" (or empty) stands in with.
Json::Value fixture();
// The display text of a transfer stage ("unknown" for anything else).
std::string transfer_stage(const std::string& stage);
// The text isolated left to right in an Arabic interface; unchanged otherwise.
std::string ltr_label(const std::string& text);

// The catalogue text of the action's submit button ("save" beyond the
// known actions).
std::string submit_label(InputAction action);

// null: the text of cloud_done; a string: itself; anything else: compact JSON.
std::string result_text(const Json::Value& value);
// The member as text: a string as it is, a boolean as the yes/no text, an
// integral number in decimal; the fallback for anything else.
std::string string_value(const Json::Value& object, const std::string& name, const std::string& fallback);
// A byte count in binary units with one decimal ("1.5 KiB"; "1023 B").
std::string bytes(std::uint64_t count);

// The fields of an input action's form, in display order; `given` is the
// machine of a push or an export. Any field type with the descriptor's
// members works (the manager's own form records too).
std::vector<network_ui::Field> input_field_descriptors(InputAction action, const std::string& given);

template <class FieldType>
std::vector<FieldType> input_fields(InputAction action, const std::string& given) {
  std::vector<FieldType> out;
  for (network_ui::Field& d : input_field_descriptors(action, given)) {
    FieldType f{};
    f.key = std::move(d.key);
    f.label = std::move(d.label);
    f.value = std::move(d.value);
    f.choices = std::move(d.choices);
    f.read_only = d.read_only;
    f.required = d.required;
    f.choice_labels = std::move(d.choice_labels);
    f.multiline = d.multiline;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace orvik::cloud_ui

namespace orvik::image_run_ui {

// The node data roots an image can be downloaded to or run on, as
// (destination, label) pairs in registry order: "node-…/root-…" and
// "NODE_NAME · ROOT_ID". INVENTORY_INVALID "Duplicate image destination".
std::vector<std::pair<std::string, std::string>> destinations(const Json::Value& registry);
// "local" gives --on local; a node destination --on NODE --root-id ROOT.
// INVALID_ARGUMENT "Select this computer or an authorized node data root".
std::vector<std::string> target_arguments(const std::string& destination);
// True when the words run on another node (a push of a node machine, a run
// or pull whose first --on names a node).
bool remote_run(const std::vector<std::string>& words);

}  // namespace orvik::image_run_ui
