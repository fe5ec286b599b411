// The cloud and image workflows of the manager: the transfer form sequence
// (input, storage media, plan and review, start, result), the upload of a
// machine on a node, the argument builder of the four transfer commands,
// and the cloud pages and transfer jobs the manager opens.
//
// Nothing here creates a window or runs a transfer itself: forms, choosers
// and commands arrive as callbacks.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/forms/request_journal.h"

namespace orvik::cloud_workflow_ui {

using Values = native_list::Values;
// Storage device id -> "default", "include", "eject" or "template".
using Media = std::map<std::string, std::string>;
// The path of an SSH public key the user chose, or "" when cancelled.
using KeyChooser = std::function<std::string()>;
// Edits the network map of an image run: the values to continue with, or
// nothing when the user left the editor.
using NetworkMapEditor = std::function<std::optional<Values>(const Values&)>;

// The value of the key, or "" when absent.
std::string value(const Values& values, const std::string& key);

// The command words of a transfer action (export, push, run, pull) without
// the data root. `check` lets a first-start user without a key pass (the
// workflow asks for the key later). Throws INVALID_ARGUMENT ("Missing KEY",
// "Not a transfer action", "Invalid or repeated first-start media
// selection", "First-start user and SSH public key must be provided
// together", "Transfer timeout exceeds the selected operation's finite
// budget") or CAPABILITY_UNAVAILABLE for first-start options of a remote run.
std::vector<std::string> transfer_arguments(cloud_ui::InputAction action, const Values& values, const Media& media,
                                            bool check);

// Shows the value as indented JSON in one read-only field on a view-only form.
void details(const native_list::Form& form, const std::string& title, const Json::Value& value);
// The same record as one read-only field per value, named by its path
// ("result · error · code"), a list of plain values in one field.
void record_details(const native_list::Form& form, const std::string& title, const Json::Value& value);

// The guided transfer: input form, network or key step of an image run,
// storage page, plan and review of an upload or export, then the starter and
// the result page. Returns when the input form is cancelled or the result
// page is closed; the argument builder's and the starter's failures past the
// input form are thrown.
void transfer(cloud_ui::InputAction action, const std::string& title, const std::string& source,
              const native_list::Form& form, const KeyChooser& key_chooser, const native_list::Run& plan_runner,
              const native_list::Run& starter, const std::string& scope, const NetworkMapEditor& network_editor,
              const Json::Value& registry);

// The upload workflow of a machine on a node (its manager row). Throws
// TARGET_UNAVAILABLE "Refresh the selected node before uploading" unless the
// row is an available node machine of an online node.
void remote_upload(const Json::Value& row, const native_list::Form& form);

// The request id of a sign-in result: its `request_id`, else the one its
// `next_command` resumes; "" when neither. INVALID_RESPONSE "Invalid login
// request identity" for an id that is no request id.
std::string login_request(const Json::Value& state);

// The sign-in page: the pending request's status, activation code and
// expiry; opening the sign-in page (an https address only, else
// OPEN_FAILED), checking the approval and the confirmed cancellation.
// Closing the page cancels nothing.
//
// The transfers page: the GUI transfer jobs of the data root and, with
// `cloud_mode`, the account's cloud tasks; details, resume and cancel.
//
// The request settings form: the request timeout and the catalogue
// architecture of this process.
void login(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& question,
           const std::function<void(const std::string&)>& open, const native_list::Run& run);
void transfers(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
               const native_list::Run& run, const std::function<Json::Value()>& list_jobs,
               const std::function<Json::Value(const std::string&)>& read_job,
               const std::function<Json::Value(const std::string&)>& launch_job, const native_list::Run& start_job,
               const std::string& root, bool cloud_mode);
void request_settings(const native_list::Form& form);

}  // namespace orvik::cloud_workflow_ui

namespace orvik::cloud_library_ui {

// The library pages: private repositories (leading to their versions), the
// versions of a repository or, with `deleted`, the recently deleted ones,
// and the local download caches. Each runs until closed; the listing's
// failure and an entry whose identity is not one of its kind
// (CLOUD_PROTOCOL_ERROR) leave it, an action's failure is its notice.
void repositories(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
                  const native_list::Run& run, const native_request_journal::Journal& journal,
                  const std::string& root);
void versions(const std::string& repository, const std::string& version, bool deleted, const native_list::Form& form,
              const native_list::Choose& choose, const native_list::Confirm& review, const native_list::Run& run,
              const native_request_journal::Journal& journal, const std::string& root);
void cache(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& review,
           const native_list::Run& run, const std::string& root);

// Row key -> the listed entry of that row (the last one listed under the
// key), pointing into the listing.
using ListedEntries = std::map<std::string, const Json::Value*>;

// The versions page of a listing; `listed` gets each row's version.
// CLOUD_PROTOCOL_ERROR "Version identity is missing" for an entry without a
// version id.
native_list::Page versions_page(const Json::Value& listing, bool deleted, const std::string& repository_name,
                                const std::string& root, ListedEntries& listed);

// The command words of a recorded version change, checked: a trash,
// restore or permanent deletion of one version at a revision, its signature
// and a request id. INVALID_STATE otherwise (INVALID_ARGUMENT for a
// revision that is no number).
std::vector<std::string> recorded_arguments(const Json::Value& record);
// Runs a recorded change under its request id and settles the journal:
// resolved on success or on a first definite refusal of a trash or restore,
// otherwise kept with its `last_error`. The command's failure is rethrown.
void execute_record(const Json::Value& record, const native_list::Run& run,
                    const native_request_journal::Journal& journal);
// The page of the change still pending in the journal, until it is
// completed (true, also when nothing was pending) or the page is closed
// while it is still pending (false). INVALID_STATE for a record that cannot
// be read (its details name the file) or that no longer matches its
// operation.
bool pending(const native_list::Form& form, const native_list::Choose& choose, const native_list::Confirm& confirm,
             const native_list::Run& run, const native_request_journal::Journal& journal, const std::string& root);

}  // namespace orvik::cloud_library_ui

