// The manager's commands on a machine of another node: the node actions
// handed to the node model, the refusals, what the window shows of a
// finished node operation, and which actions a node row offers.
#pragma once

#include <json/value.h>

#include <functional>
#include <optional>
#include <string>

#include "frontend/ui/forms/native_list.h"

namespace orvik {

class ManagerNodes;

struct ManagerRemoteCallbacks {
  // A yes/no question owned by the window (No is the default button): true for Yes.
  std::function<bool(const std::string& text)> ask;
  native_list::Form form;
  native_list::Choose choose;
};

enum class ManagerRemoteStage {
  local,    // not a command of a node machine: the local stage goes on
  done,     // handled (or a question declined): no refresh follows
  refresh,  // handled: the node model and the window refresh
};

// The node action of a command id ("view", "start", ...), "" for none.
std::string manager_remote_action(int id);

// Runs command `id` for `row` when the row is a machine on a node: checks
// the grant (NODE_PERMISSION_DENIED), asks before a forced power-off or a
// delete, and submits the action; refuses what has no node counterpart.
ManagerRemoteStage manager_remote_command(int id, const Json::Value& row, ManagerNodes& nodes,
                                          const ManagerRemoteCallbacks& callbacks);

// The upload of a machine on a node: only a current, online row whose node
// grants the push goes on to the guided upload.
void manager_node_upload(const Json::Value& row, const native_list::Form& form);

// The node tasks page (no selection needed).
void manager_node_tasks_command(const ManagerRemoteCallbacks& callbacks);

// Whether command `id` is offered for the remote `row`; nothing for an id
// whose rule does not depend on the node grant.
std::optional<bool> manager_remote_action_enabled(int id, const Json::Value& row, const ManagerNodes& nodes);

// What the window does with a finished node operation: open `url` in the
// browser, show `message` in an information box, or nothing (both empty).
// A failed envelope is thrown as an orvik::Error with its code, its text
// and its details.
struct ManagerNodeOutcome {
  std::string url;
  std::string message;
};
ManagerNodeOutcome manager_node_outcome(const Json::Value& envelope);

// The status line's text while the last node operation failed, else "".
std::string manager_node_failure_text(const ManagerNodes& nodes);

}  // namespace orvik
