// The manager's model of the machines on enrolled nodes: the node inventory
// observation read under a stable cloud login, the registry of rows built
// from it, one background operation at a time on a node machine, and the
// typed node operations, request reads and task pages that the manager,
// the node settings view and the web interface share.
//
// Every function throws orvik::Error with an empty details object.
#pragma once

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frontend/ui/forms/native_list.h"
#include "frontend/ui/manager/node_settings.h"

namespace orvik {

class ManagerInventory;

class ManagerNodes {
 public:
  // Node inventory query: timeout in ms -> one orvik-inventory/1 observation.
  using Observe = std::function<Json::Value(int timeout_ms)>;
  // One operation on a node machine: (binding, authority, action, request id) -> its data.
  using Perform = std::function<Json::Value(const Json::Value& binding, const Json::Value& authority,
                                            const std::string& action, const std::string& request_id)>;
  // The steady clock behind the registry's periodic refresh (tests pass their own).
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Starts the node inventory model (60 s per observation) at once.
  // INVALID_ARGUMENT "Manager needs a typed normal node adapter" for an empty
  // perform; the inventory model's own failures pass through.
  ManagerNodes(Observe observe, Perform perform, Clock clock = nullptr);
  // Waits for a running operation and for the inventory worker.
  ~ManagerNodes();
  ManagerNodes(const ManagerNodes&) = delete;
  ManagerNodes& operator=(const ManagerNodes&) = delete;

  // Asks for a newer node observation.
  void refresh();
  // True while a submitted operation has not been taken.
  bool busy() const;
  // The last taken result envelope, until the next submission.
  std::optional<Json::Value> last_result() const;
  // The finished operation's result envelope (once), else nothing; never waits.
  std::optional<Json::Value> take_result();
  // Checks that `row` is still the current observation of its machine, that
  // its login and grant allow `action`, and starts the operation.
  void submit(const Json::Value& row, const std::string& action);
  // The local root listing with the node sources (or the "node-directory"
  // placeholder) appended; refreshes an observation older than 30 s.
  Json::Value registry(const Json::Value& listing);
  // The node inventory model's status document.
  Json::Value status() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The node model over the normal node inventory and node operations.
std::unique_ptr<ManagerNodes> normal_manager_nodes();

// One observation of this computer's and the enrolled nodes' machines within
// `timeout_ms`, with "manager_authority" set when the login was stable.
Json::Value normal_manager_node_inventory(int timeout_ms);

// The bounded inventory query under a login: reads the authority (at most
// 5000 ms; a failure leaves it null), then the inventory with a reserve
// kept for a second authority read that must agree with the first.
// INVENTORY_SOURCE_TIMEOUT, NODE_AUTHORITY_CHANGED.
Json::Value manager_inventory_observe(int timeout_ms, const std::function<Json::Value(int)>& authority,
                                      const std::function<Json::Value(int)>& inventory);

// "show", "resources", the power operations or "delete" on a node machine
// under `authority`; CAPABILITY_UNAVAILABLE for any other action.
Json::Value normal_manager_node_action(const Json::Value& binding, const Json::Value& authority,
                                       const std::string& action, const std::string& request_id);
// Applies a configuration document at `revision` to a node machine.
Json::Value normal_manager_node_configuration(const Json::Value& binding, const Json::Value& authority,
                                              const Json::Value& configuration, std::uint64_t revision,
                                              const std::string& request_id);
// A typed hardware or network change of a node machine.
Json::Value normal_manager_node_hardware(const Json::Value& binding, const Json::Value& authority,
                                         const std::string& operation, const Json::Value& arguments,
                                         const std::string& request_id);
// The node's record of an earlier operation on the machine (its full
// reference node_id/root_id/vm/REQUEST_ID).
Json::Value normal_manager_node_request(const Json::Value& binding, const Json::Value& authority,
                                        const std::string& reference);
// An earlier machine or image-cache task read again, with the local history
// brought up to date: {receipt, local_cache_warning}.
Json::Value normal_manager_node_task_check(const Json::Value& target, const Json::Value& authority,
                                           const std::string& reference);
// One page of the user's earlier node tasks (client history, then native
// settings requests, then cache tasks), with one opaque cursor.
Json::Value normal_manager_node_tasks(const std::string& cursor);

// One page of the user's native node settings requests ({origin
// "native-settings", entries, next_cursor, complete}).
Json::Value manager_node_settings_history_page(const Json::Value& owner, const std::string& cursor, int budget_ms);
// Records the node's record of a task in the user's native settings request.
void manager_node_settings_observe(const Json::Value& owner, const Json::Value& record);

}  // namespace orvik
