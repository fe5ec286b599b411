// Shared set-up of the runtime's tests: a private home, data root, endpoint
// directory and fake-engine directory per test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <json/value.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/store/store.h"

namespace Json {
// Readable JSON in test failure messages.
inline void PrintTo(const Value& value, std::ostream* os) { *os << orvik::encode(value); }
}  // namespace Json

// JSON equality by value, whatever integer kind holds a number.
#define EXPECT_JSON(actual, expected) EXPECT_EQ(orvik::encode(actual), orvik::encode(expected))

namespace orvik::testing {

// The orvik::Error that `body` throws; a test failure when it throws none.
inline Error expect_error(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return Error("NONE", "");
}

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvik-runtime-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    root = base / "root";
    engine_dir = base / "engine";
    std::filesystem::create_directories(engine_dir);
    std::filesystem::create_directories(base / "home");
    std::filesystem::create_directories(base / "run");
    ::chmod((base / "run").c_str(), 0700);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("LOCALAPPDATA", (base / "home" / "local").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (base / "home" / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base / "home" / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (base / "run").c_str(), 1);
    ::setenv("ORVIK_FAKE_ENGINE_DIR", engine_dir.c_str(), 1);
    root_id = Store(root, true).record["root_id"].asString();
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
  }

  // A valid machine of the given schema with one enabled NAT NIC whose link
  // is disconnected, so that the start sends one set_link.
  Json::Value write_vm(const std::string& vm_id, int schema, Json::Value extra = Json::Value(Json::objectValue)) {
    Json::Value config = preset("modern-x64");
    config["vm_id"] = vm_id;
    config["name"] = "machine one";
    config["config_revision"] = 3;
    config["execution"] = "software";
    if (schema == 2) {
      config["schema_version"] = 2;
      config["pci_layout"] = decode(R"({"display": 1, "usb": 2})");
      config["network"] = decode(R"({"interfaces": [{
        "id": "nic-a", "slot": 3, "enabled": true, "mode": "nat", "model": "e1000",
        "mac": "02:00:00:00:00:01", "link_state": "disconnected", "nat_cidr": "10.0.2.0/24",
        "forwards": [{"rule_id": "fwd-ssh", "nic_id": "nic-a", "name": "ssh", "protocol": "tcp",
                      "host_address": "127.0.0.1", "host_port": 2222, "guest_port": 22, "enabled": true}]}]})");
    } else {
      // The older single-NIC form.
      config["network"] = decode(R"({"mode": "disconnected", "model": "e1000"})");
    }
    for (const auto& key : extra.getMemberNames()) config[key] = extra[key];
    std::filesystem::create_directories(root / "vms" / vm_id);
    save_json(root / "vms" / vm_id / "config.json", config);
    return config;
  }

  void behave(const std::string& json) { save_json(engine_dir / "behaviour.json", decode(json)); }

  Json::Value runtime_record(const std::string& vm_id) {
    return read_json(root / "vms" / vm_id / "runtime.json");
  }

  // The commands the fake engine received, in order.
  std::vector<Json::Value> engine_commands() {
    std::vector<Json::Value> result;
    std::ifstream in(engine_dir / "commands.jsonl");
    std::string line;
    while (std::getline(in, line)) result.push_back(decode(line));
    return result;
  }

  std::vector<std::string> engine_command_names() {
    std::vector<std::string> names;
    for (const auto& c : engine_commands()) names.push_back(c["execute"].asString());
    return names;
  }

  Json::Value request(const std::string& vm_id, const std::string& op) {
    Json::Value r(Json::objectValue);
    r["protocol_version"] = 1;
    r["request_id"] = "req-" + op;
    r["vm_id"] = vm_id;
    r["root_id"] = root_id;
    r["op"] = op;
    return r;
  }

  // Polls `condition` every 20 ms for up to `seconds`.
  static bool eventually(const std::function<bool()>& condition, int seconds = 30) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
  }

  std::filesystem::path base, root, engine_dir;
  std::string root_id;
};

}  // namespace orvik::testing
