/*
 * Keeps the manager's view of the VM inventory current on a worker thread, so that readers need
 * not wait for a query. refresh() raises `requested`; the worker wakes when that differs from
 * `generation`, runs the query without the lock, checks the document and publishes it or an error
 * code. status() and select() read the outcome under the same mutex, and select() works only on
 * the generation the caller names, if it is still current. Destroying the object stops and joins
 * the worker.
 */
#include "frontend/ui/manager/inventory.h"

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/inventory.h"
#include "frontend/store/vm_target.h"

namespace orvik {

namespace {

// Slots held across the process; the destructor or a failed thread start gives one back.
std::atomic<int> manager_readers{0};

// "NODE_1" passes; "", "1NODE" and "Node" do not, and the worker then reports
// INVENTORY_UNAVAILABLE instead.
bool error_code_form(const std::string& code) {
  if (code.empty() || code.size() > 80) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return code[0] >= 'A' && code[0] <= 'Z';
}

// What the worker accepts as an observation: an orvik-inventory/1 document
// of bounded collections and size whose every machine has a target binding.
void check_observation(const Json::Value& result) {
  static const std::regex node_id("node-[0-9a-f]{32}");
  if (!result.isObject() || result["schema"] != Json::Value("orvik-inventory/1") || !result["complete"].isBool() ||
      !result["node_id"].isString() || !std::regex_match(result["node_id"].asString(), node_id)) {
    throw Error("INVENTORY_INVALID", "Manager received an invalid inventory observation");
  }
  for (const char* name : {"machines", "sources", "errors", "unverified_sources", "unverified_instances"}) {
    // A missing collection reads as null and is refused too; 10000 entries pass, 10001 do not.
    if (!result[name].isArray() || result[name].size() > 10000) {
      throw Error("INVENTORY_INVALID", "Manager inventory exceeds its bounded collection contract");
    }
  }
  if (encode(result).size() > 8388608) {
    throw Error("INVENTORY_CAPACITY", "Manager inventory exceeds its finite display budget");
  }
  for (const Json::Value& machine : result["machines"]) vm_target_binding(machine);
}

}  // namespace

struct ManagerInventory::Impl {
  Query query;
  int timeout = 0;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::thread worker;
  bool stopping = false;
  // Starts one ahead of `generation`, so the worker queries at once without a refresh().
  std::uint64_t requested = 1;
  std::uint64_t generation = 0;
  Json::Value inventory;
  std::string error_code;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || requested != generation; });
      if (stopping) return;
      const std::uint64_t target = requested;
      // The query may take long; status() and refresh() stay usable meanwhile.
      lock.unlock();
      Json::Value result;
      std::string code;
      try {
        result = query(timeout);
        check_observation(result);
      } catch (const Error& e) {
        code = error_code_form(e.code) ? e.code : "INVENTORY_UNAVAILABLE";
      } catch (...) {
        code = "INVENTORY_UNAVAILABLE";
      }
      lock.lock();
      if (stopping) return;
      generation = target;
      // If refresh() moved `requested` on during the query, this result is dropped and the loop
      // queries again.
      if (requested == target) {
        if (code.empty()) {
          inventory = std::move(result);
          error_code.clear();
        } else {
          // A failure drops the previous inventory, so no old machine can be selected.
          inventory = Json::Value();
          error_code = code;
        }
      }
    }
  }
};

ManagerInventory::ManagerInventory(Query query, int timeout_ms) : impl_(std::make_unique<Impl>()) {
  impl_->query = std::move(query);
  impl_->timeout = timeout_ms;
  if (!impl_->query || timeout_ms < 1 || timeout_ms > 60000) {
    throw Error("INVALID_ARGUMENT", "Manager inventory requires a bounded normal query");
  }
  // fetch_add returns the count before this object: a fifth one sees 4 and backs out.
  if (manager_readers.fetch_add(1) >= 4) {
    manager_readers.fetch_sub(1);
    throw Error("INVENTORY_CAPACITY", "This process reached its finite manager query limit");
  }
  try {
    impl_->worker = std::thread([impl = impl_.get()] { impl->run(); });
  } catch (...) {
    // The destructor does not run when the constructor throws, so the slot is returned here.
    manager_readers.fetch_sub(1);
    throw;
  }
}

ManagerInventory::~ManagerInventory() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  // Waits for a query in progress, since the worker uses *impl_ until it ends.
  impl_->worker.join();
  manager_readers.fetch_sub(1);
}

Json::Value ManagerInventory::status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Json::Value s(Json::objectValue);
  const bool refreshing = impl_->generation != impl_->requested;
  s["state"] = refreshing ? "refreshing" : !impl_->error_code.empty() ? "unavailable" : "ready";
  s["generation"] = Json::UInt64(impl_->generation);
  s["requested_generation"] = Json::UInt64(impl_->requested);
  // During a refresh the previous inventory is still reported, but not as actionable.
  s["actionable"] = !refreshing && impl_->error_code.empty() && !impl_->inventory.isNull();
  s["error_code"] = impl_->error_code;
  s["inventory"] = impl_->inventory;
  return s;
}

void ManagerInventory::refresh() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const std::uint64_t r = impl_->requested;
  const std::uint64_t g = impl_->generation;
  // At most one query waits behind the running one. From r = g = 3 the first call asks for 4, a
  // second during that query for 5, and a third finds r = g + 2 and changes nothing.
  if (r == g || r == g + 1) {
    if (r == std::numeric_limits<std::uint64_t>::max()) {
      throw Error("INVENTORY_CAPACITY", "Manager observation sequence is exhausted");
    }
    impl_->requested = r == g ? r + 1 : g + 2;
  }
  impl_->wake.notify_one();
}

ManagerVmTarget ManagerInventory::select(const std::string& reference, std::uint64_t generation) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->generation != impl_->requested || generation != impl_->generation || !impl_->error_code.empty() ||
      impl_->inventory.isNull()) {
    throw Error("INVENTORY_CHANGED", "Refresh the manager and select the VM from its current observation");
  }
  return ManagerVmTarget::from_inventory(impl_->inventory, reference);
}

std::unique_ptr<ManagerInventory> normal_manager_inventory() {
  return std::make_unique<ManagerInventory>(
      [](int timeout_ms) {
        return query_vm_inventory(std::nullopt, false, Json::Value(Json::objectValue), timeout_ms);
      },
      60000);
}

}  // namespace orvik
