// A private data root holding one machine, "alpha", for tests of the
// network command: its stored configuration and revision, the command run
// with numbered request ids, and documents written for the "file" option.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frontend/network/network.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"
#include "frontend/store/test_support.h"

namespace orvik::testing_support {

class NetworkCommandFixture : public PrivateHome {
 protected:
  // The machine lives in vms/MACHINE_DIR; VM_ID, when given, is its vm_id.
  explicit NetworkCommandFixture(std::string machine_dir, std::string vm_id = "")
      : machine_dir_(std::move(machine_dir)), vm_id_(std::move(vm_id)) {}

  void SetUp() override {
    PrivateHome::SetUp();
    store = std::make_unique<Store>(default_root(), true);
    Json::Value config = machine_from("modern-x64");
    config["name"] = "alpha";
    if (!vm_id_.empty()) config["vm_id"] = vm_id_;
    std::filesystem::create_directories(dir());
    save_json(dir() / "config.json", config);
  }
  void TearDown() override {
    store.reset();
    PrivateHome::TearDown();
  }

  std::filesystem::path dir() const { return store->root / "vms" / machine_dir_; }
  Json::Value stored() const { return read_json(dir() / "config.json"); }
  std::string revision() const { return std::to_string(stored()["config_revision"].asUInt64()); }
  Json::Value run(const std::vector<std::string>& words, const std::map<std::string, std::string>& options = {},
                  const std::string& request_id = "req-" + std::to_string(++requests)) {
    return network_command(*store, words, options, request_id, nullptr, Json::Value());
  }
  // The path of a file NAME holding TEXT.
  std::string document(const std::string& name, const std::string& text) {
    const std::filesystem::path file = base / name;
    write_file(file, text);
    return file.string();
  }

  std::unique_ptr<Store> store;
  static inline int requests = 0;

 private:
  std::string machine_dir_;
  std::string vm_id_;
};

}  // namespace orvik::testing_support
