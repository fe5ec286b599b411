// The command families the router hands a line to. Each is the boundary to a
// subsystem; a family whose subsystem is not part of this build refuses with
// CAPABILITY_UNAVAILABLE "<feature> is not available in this build".
//
// Families named *_data return the data the router wraps in a success
// envelope; the others return a whole envelope of their own.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvik {

class Args;
class Store;
struct VmTarget;

// The refusal of a feature this build lacks.
[[noreturn]] void unavailable(const std::string& feature);

// Answered before the option checks.
Json::Value agent_setup(const std::vector<std::string>& words, const std::map<std::string, std::string>& options);
Json::Value node_data(Args& args, const std::string& request_id);
Json::Value preferences_data(Args& args, const std::string& request_id);
Json::Value service_data(Args& args, const std::string& request_id);

// Inventory and request references.
Json::Value inventory_data(Args& args, const std::string& request_id);
Json::Value request_list_data(Args& args);
Json::Value request_input_lookup_data(Args& args);
Json::Value request_remote_task_lookup_data(Args& args);
Json::Value request_cache_lookup_data(Args& args);
Json::Value request_placement_lookup_data(Args& args,
                                     const std::optional<std::filesystem::path>& root);

// Work on another node.
Json::Value cloud_pull_remote(Args& args, const std::string& request_id);
Json::Value image_run_remote(Args& args, const std::string& request_id);

// The word stage.
Json::Value login_command(Args& args, const std::string& request_id);
Json::Value logout_command(Args& args, const std::string& request_id);
Json::Value compatibility_data(Args& args);
Json::Value capabilities_data(Args& args);
Json::Value preset_data(Args& args);
Json::Value host_data(Args& args);
Json::Value root_data(Args& args);
Json::Value web_data(Args& args, const std::optional<std::filesystem::path>& root);
Json::Value media_catalog_data(Args& args);
// Whether a `web` or `media-catalog` line changes the user's service or
// catalogue; such a change is journaled in the line's data root.
bool word_change(const Args& args);
Json::Value journal_word_change(Store& store, Args& args, const std::string& request_id,
                                const std::function<Json::Value()>& act);
Json::Value manager_data(Args& args, bool tray);

// Machine selection: an envelope when the named machine lives on a node and
// was served there; nothing when it is a local machine, which is then
// `target` (its vm_id replaces the word at `position`).
std::optional<Json::Value> select_vm(Args& args, const std::string& request_id, std::size_t position,
                                     const std::optional<std::filesystem::path>& root,
                                     std::optional<VmTarget>& target);

// The store stage: the target's data root, else `root`, else the selected
// root; the caller's guard is called with a target.
std::shared_ptr<Store> open_store(Args& args, const std::optional<std::filesystem::path>& root,
                                  const std::optional<VmTarget>& target);
// The image export line's options against its own set: INVALID_ARGUMENT
// "Image export does not accept --NAME" for the first name outside it.
void image_export_options(const Args& args);
Json::Value image_export_data(Store& store, Args& args, const std::string& request_id);
Json::Value network_data(Store& store, Args& args, const std::string& request_id);
Json::Value cloud_push_command(Store& store, Args& args, const std::string& request_id);
Json::Value cloud_pull_command(Store& store, Args& args, const std::string& request_id);
Json::Value image_run_command(Store& store, Args& args, const std::string& request_id);
Json::Value firmware_data(Store& store, Args& args);
Json::Value storage_data(Store& store, Args& args);
Json::Value request_show_data(Store& store, Args& args);
bool is_mutation(const Args& args);
Json::Value journal_run(Store& store, Args& args, const std::string& request_id);
Json::Value execute_local(Store& store, Args& args, const std::string& request_id, const std::string& vm_id);

// The Markdown table of an inventory answer's data (ls, list, ps --format table).
std::string inventory_table(const Json::Value& data);

}  // namespace orvik
