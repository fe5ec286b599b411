// What the broker's in-process tests share.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "frontend/network/broker/broker.h"
#include "frontend/network/network.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik::network::testing {

// A broker of `root` with machine "alpha" running as `runtime`
// (its runtime lock held by the returned lock).
inline std::unique_ptr<FileLock> broker_with_running_alpha(std::unique_ptr<Broker>& broker, const std::filesystem::path& root,
                                                           const std::string& runtime) {
  set_network_build_id(std::string(64, 'b'));
  broker = std::make_unique<Broker>(root);
  Json::Value config = testing_support::machine_from("modern-x64");
  config["vm_id"] = "alpha";
  config["name"] = "alpha";
  const std::filesystem::path dir = broker->store->root / "vms" / "alpha";
  std::filesystem::create_directories(dir);
  save_json(dir / "config.json", config);
  auto lock = std::make_unique<FileLock>(dir / "runtime.lock", false);
  save_json(dir / "runtime.json", object({{"runtime_id", runtime}}));
  return lock;
}

}  // namespace orvik::network::testing
