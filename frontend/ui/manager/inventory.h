// The manager's inventory observation: one query on a worker thread of its
// own, published with generation counters so that the window never waits and
// never acts on a view that has moved on.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend/ui/manager/rows.h"

namespace orvik {

class ManagerInventory {
 public:
  using Query = std::function<Json::Value(int timeout_ms)>;

  // Starts the worker; the first query runs at once. INVALID_ARGUMENT for an
  // empty query or a timeout outside 1..60000 ms; INVENTORY_CAPACITY when
  // four models already live in this process.
  ManagerInventory(Query query, int timeout_ms);
  // Stops and joins the worker (waits for a running query to return).
  ~ManagerInventory();
  ManagerInventory(const ManagerInventory&) = delete;
  ManagerInventory& operator=(const ManagerInventory&) = delete;

  // {state, generation, requested_generation, actionable, error_code, inventory}.
  Json::Value status() const;
  // Asks for a newer observation and returns at once.
  void refresh();
  // The machine `reference` of the observation of `generation`, which must
  // be the current settled one.
  ManagerVmTarget select(const std::string& reference, std::uint64_t generation) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The model over this host's inventory (all registered data roots), 60 s per query.
std::unique_ptr<ManagerInventory> normal_manager_inventory();

}  // namespace orvik
