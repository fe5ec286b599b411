// The node model: the node inventory observation, the registry of rows
// built from it, and one background operation at a time on a node machine.
#include "frontend/ui/manager/nodes.h"

#include <future>
#include <set>

#include "frontend/platform/envelope.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/store/vm_target.h"
#include "frontend/ui/manager/inventory.h"
#include "frontend/ui/manager/node_services.h"
#include "frontend/ui/manager/rows.h"

namespace orvik {

namespace {

// The actions a node machine's row may submit.
const std::set<std::string>& operations() {
  // submit tests this set before it looks at anything else in the row.
  static const std::set<std::string> names = {"show",   "start", "shutdown", "poweroff", "reboot",
                                              "reset",  "delete", "view",    "view-web"};
  return names;
}

// Runs on the background thread and turns exceptions into failure envelopes, so take_result
// receives a value where it would otherwise rethrow. An exception that is not an Error says
// nothing about whether the node acted, hence OUTCOME_UNKNOWN and the advice to read the request
// before acting again.
Json::Value envelope(const ManagerNodes::Perform& perform, const Json::Value& binding, const Json::Value& authority,
                     const std::string& action, const std::string& request_id) {
  try {
    return success(perform(binding, authority, action, request_id), request_id, "completed");
  } catch (const Error& e) {
    return failure(e, request_id);
  } catch (...) {
    return failure(Error("OUTCOME_UNKNOWN", "Read the original manager request before taking another action"),
                   request_id);
  }
}

}  // namespace

struct ManagerNodes::Impl {
  Impl(Observe observe, Perform perform_, Clock clock_)
      : inventory(std::move(observe), 60000), perform(std::move(perform_)), clock(std::move(clock_)) {
    if (!perform) throw Error("INVALID_ARGUMENT", "Manager needs a typed normal node adapter");
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    seen_at = clock();
  }

  // Members are destroyed in reverse order, so the future goes before the callbacks and the
  // inventory. Keep the inventory first if fields are added.
  ManagerInventory inventory;
  Perform perform;
  Clock clock;
  // Its validity is the busy flag: valid from submit until take_result collects the value, even
  // when the operation finished earlier.
  std::future<Json::Value> running;
  std::string request_id;
  Json::Value last_result;
  std::uint64_t seen_generation = 0;
  // When registry first noticed seen_generation, not when the observation was made; the refresh
  // age is counted from here.
  std::chrono::steady_clock::time_point seen_at;
};

ManagerNodes::ManagerNodes(Observe observe, Perform perform, Clock clock)
    : impl_(std::make_unique<Impl>(std::move(observe), std::move(perform), std::move(clock))) {}

ManagerNodes::~ManagerNodes() {
  if (!impl_) return;
  impl_->last_result = Json::Value();
  impl_->request_id.clear();
  // There is no cancellation, so this blocks for as long as perform still needs, and the result is
  // discarded.
  if (impl_->running.valid()) impl_->running.wait();
}

void ManagerNodes::refresh() { impl_->inventory.refresh(); }

bool ManagerNodes::busy() const { return impl_->running.valid(); }

std::optional<Json::Value> ManagerNodes::last_result() const {
  if (impl_->last_result.isNull()) return std::nullopt;
  return impl_->last_result;
}

std::optional<Json::Value> ManagerNodes::take_result() {
  if (!impl_->running.valid()) return std::nullopt;
  if (impl_->running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  // get() leaves the future invalid, which ends the busy state and makes a second call return
  // nothing.
  Json::Value result = impl_->running.get();
  impl_->last_result = result;
  // The operation may have changed the machine, and a failed one may have too, so a new
  // observation is requested for either outcome.
  impl_->inventory.refresh();
  return result;
}

Json::Value ManagerNodes::status() const { return impl_->inventory.status(); }

// The row comes from a view that may be out of date, so it serves to find the machine while the
// inventory's current entry decides. All checks precede the launch, and a rejected call leaves the
// earlier result in place.
void ManagerNodes::submit(const Json::Value& row, const std::string& action) {
  if (!operations().count(action) || !manager_remote_row(row)) {
    throw Error("CAPABILITY_UNAVAILABLE", "Select a supported remote VM action");
  }
  if (!(row.isObject() && row["available"] == Json::Value(true))) {
    throw Error("TARGET_UNAVAILABLE", "Refresh the unavailable node before selecting an operation");
  }
  if (impl_->running.valid()) {
    throw Error("OPERATION_BUSY", "Wait for the original manager request; it will not be submitted again");
  }
  // A generation that is no unsigned number can never be the current one:
  // generation 0 is never settled.
  const Json::Value& generation = row["manager_generation"];
  // The JSON library may store a small positive number as signed or unsigned, so both are
  // accepted. For example 7 stays 7, while -1 and "7" become 0.
  const std::uint64_t seen =
      generation.type() == Json::uintValue || (generation.type() == Json::intValue && generation.asInt64() >= 0)
          ? generation.asUInt64()
          : 0;
  const ManagerVmTarget target =
      impl_->inventory.select(row["ref"].isString() ? row["ref"].asString() : std::string(), seen);
  // Finding the reference again is not sufficient: the binding derived from the displayed row must
  // equal the current one, or the operation could reach a machine that has since moved.
  if (target.local || !manager_node::same_value(target.binding, vm_target_binding(row))) {
    throw Error("VM_LOCATION_CHANGED", "Refresh and select the current remote VM placement");
  }
  // Permission is judged on the inventory's row, not on the one passed in.
  if (!manager_node_action_available(target.row, action)) {
    throw Error("NODE_PERMISSION_DENIED",
                "This node directory grant does not permit the selected action; refresh its permissions");
  }
  const Json::Value authority = row["manager_authority"];
  if (!authority.isObject()) {
    throw Error("NODE_AUTHORITY_CHANGED", "Refresh the normal node directory before operating this VM");
  }
  std::string request_id = "manager-" + uuid();
  // std::launch::async is required. A deferred task would never report ready to the zero wait in
  // take_result, so its result would never be delivered. The arguments are copied into the task,
  // so the caller's row need not outlive this call.
  impl_->running = std::async(std::launch::async, envelope, impl_->perform, target.binding, authority, action,
                              request_id);
  // Recorded after the launch, so if starting the thread throws, the previous id and result
  // remain.
  impl_->request_id = std::move(request_id);
  impl_->last_result = Json::Value();
}

Json::Value ManagerNodes::registry(const Json::Value& listing) {
  if (!listing.isObject() || !listing["roots"].isArray()) {
    throw Error("INVENTORY_INVALID", "Manager requires its normal local root registry");
  }
  Json::Value status = impl_->inventory.status();
  // While a refresh is under way, the age and generation are left untouched, so repeated calls do
  // not request another one.
  if (status["state"] != Json::Value("refreshing")) {
    const std::uint64_t generation = status["generation"].asUInt64();
    const auto now = impl_->clock();
    if (generation == impl_->seen_generation) {
      // One nanosecond under 30 s with a strict comparison makes exactly 30 s count as old:
      // 29999999999 ns does not refresh, 30000000000 ns does.
      if (now - impl_->seen_at > std::chrono::nanoseconds(29999999999LL)) {
        impl_->inventory.refresh();
        // Read again so that the registry returned below reflects the refresh just requested.
        status = impl_->inventory.status();
      }
    } else {
      impl_->seen_generation = generation;
      impl_->seen_at = now;
    }
  }
  return manager_registry(listing, status);
}

// No clock is passed, so the constructor falls back to the steady clock.
std::unique_ptr<ManagerNodes> normal_manager_nodes() {
  return std::make_unique<ManagerNodes>(
      [](int timeout_ms) { return normal_manager_node_inventory(timeout_ms); },
      [](const Json::Value& binding, const Json::Value& authority, const std::string& action,
         const std::string& request_id) {
        return manager_node::perform(binding, authority, action, request_id, manager_node::normal());
      });
}

}  // namespace orvik
