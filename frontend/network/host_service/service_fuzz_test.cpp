// Random traffic against a running service in a root sandbox: envelopes with
// random members, raw bytes, frame-session bytes after a real open, and
// random grant, port and lifecycle records for the requests that read them.
// The service must answer every connection it reads and stay up.
//
// A short run is part of the suite; ORVIK_HOST_FUZZ_SECONDS=600 keeps drawing
// new seeds for that long, ORVIK_HOST_FUZZ_SEED=N replays one seed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "frontend/network/host_service/channel.h"
#include "frontend/network/host_service/manager.h"
#include "frontend/network/bridge/bridge.h"
#include "frontend/network/network.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

namespace orvik::host_service {
namespace {

bool inside() { return std::getenv("ORVIK_HOST_SANDBOX") != nullptr; }

int run_orvik(const std::string& args) {
  const std::string command = std::string(std::getenv("ORVIK_EXE")) + " " + args + " >/tmp/fuzz-out.json 2>/dev/null";
  return std::system(command.c_str());
}

Json::Value last_output() {
  std::ifstream in("/tmp/fuzz-out.json");
  std::string line;
  std::getline(in, line);
  try {
    return decode(line);
  } catch (...) {
    return Json::Value();
  }
}

struct Fuzzer {
  std::mt19937_64 rng;
  explicit Fuzzer(std::uint64_t seed) : rng(seed) {}

  std::uint64_t pick(std::uint64_t n) { return rng() % n; }

  Json::Value value(int depth = 0) {
    switch (pick(depth > 2 ? 5 : 8)) {
      case 0: return Json::Value();
      case 1: return pick(2) == 0;
      case 2: return Json::Int64(static_cast<std::int64_t>(rng()));
      case 3: return 2.0;
      case 4: {
        static const char* texts[] = {"", "prepare", "remove", "released", "authorized", "linux-tap", "0",
                                      "port-", "bridge-grant-", "../../etc/passwd", "brplan-0"};
        std::string t = texts[pick(11)];
        if (pick(3) == 0) t += digest(std::to_string(rng()));
        return t;
      }
      case 5: {
        Json::Value a(Json::arrayValue);
        for (std::uint64_t i = pick(4); i > 0; --i) a.append(value(depth + 1));
        return a;
      }
      default: {
        static const char* keys[] = {"op", "plan", "context", "caller_sid", "state", "binding_id", "resource_id",
                                     "action", "plan_id", "root_path_hash", "nic", "vm_id", "mac", "reopen"};
        Json::Value o(Json::objectValue);
        for (std::uint64_t i = pick(5); i > 0; --i) o[keys[pick(14)]] = value(depth + 1);
        return o;
      }
    }
  }

  Json::Value envelope() {
    // No "stop": as root it would end the run (its refusals are tested
    // apart).
    static const char* ops[] = {"status", "authorize", "grant", "outcome", "recover", "open", "Open", "x"};
    Json::Value request = value();
    if (!request.isObject()) request = Json::Value(Json::objectValue);
    request["op"] = ops[pick(8)];
    if (pick(8) != 0) {
      request["protocol"] = 2;
      request["build_id"] = network_build_id();
      request["product_version"] = "1.1.1";
    }
    return request;
  }

  std::vector<std::uint8_t> bytes(std::size_t max) {
    std::vector<std::uint8_t> b(1 + pick(max));
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    return b;
  }
};

// The grant of the sandbox's bridged network (null when none was made).
Json::Value g_grant;

// An open request the service accepts, for a random member.
Json::Value valid_open(Fuzzer& f) {
  char mac[18];
  std::snprintf(mac, sizeof mac, "52:54:00:%02x:%02x:%02x", int(f.pick(256)), int(f.pick(256)), int(f.pick(256)));
  return object({{"op", "open"},
                 {"protocol", 2},
                 {"build_id", network_build_id()},
                 {"product_version", "1.1.1"},
                 {"binding_id", g_grant["binding_id"]},
                 {"binding_revision", g_grant["binding_revision"]},
                 {"context", g_grant["context"]},
                 {"root_path_hash", g_grant["root_path_hash"]},
                 {"request_id", "fuzz-" + uuid()},
                 {"nic", object({{"vm_id", "vm-" + std::to_string(f.pick(4))},
                                 {"nic_id", "nic-1"},
                                 {"runtime_id", "run-1"},
                                 {"mac", mac}})}});
}

// One connection: a message and, when the service answers, its reply.
void one_exchange(Fuzzer& f) {
  int uid = 0;
  int pid = 0;
  std::unique_ptr<Pipe> pipe;
  try {
    pipe = connect_socket(kSocketPath, uid, pid);
  } catch (const Error&) {
    return;  // every slot busy for a moment
  }
  std::string text = f.pick(4) == 0 ? std::string() : encode(f.envelope());
  if (g_grant.isObject() && f.pick(3) == 0) text = encode(valid_open(f));
  std::vector<std::uint8_t> message(text.begin(), text.end());
  if (message.empty()) message = f.bytes(600);
  try {
    pipe->send(message.data(), message.size());
    while (!pipe->flush()) {
    }
    // A session that opened gets random frame-session bytes.
    std::vector<std::uint8_t> reply = pipe->receive(10000);
    Json::Value answer = decode(std::string(reply.begin(), reply.end()));
    ASSERT_TRUE(answer.isObject());
    if (answer["ok"].asBool() && text.find("\"op\":\"open\"") != std::string::npos) {
      for (std::uint64_t i = f.pick(20); i > 0; --i) {
        std::vector<std::uint8_t> frame = f.pick(3) == 0 ? std::vector<std::uint8_t>{std::uint8_t(f.pick(4))}
                                                          : f.bytes(2200);
        if (!pipe->send(frame.data(), frame.size())) break;
      }
    }
  } catch (const Error&) {
    // The service closed the connection: allowed for bad traffic.
  }
}

// Random records where the service reads them, named as it names them.
void plant_records(Fuzzer& f) {
  for (int i = 0; i < 4; ++i) {
    static const char* kinds[] = {"bridge-grant-", "port-", "adapter-offload-"};
    const std::string id = kinds[f.pick(3)] + digest(std::to_string(f.pick(6)));
    Json::Value record = f.value();
    if (f.pick(2) == 0) record = object({{"state", f.pick(2) ? "released" : "open"}, {"context", f.value()}});
    network_host::write_protected_file(network_host::journal_path(id), encode(record), 0644);
  }
}

TEST(Sandboxed, FuzzTheRunningService) {
  if (!inside()) GTEST_SKIP() << "runs inside its sandbox";
  // A private home on the sandbox's own /tmp.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "LOCALAPPDATA"}) {
    const std::string dir = std::string("/tmp/fuzz-home/") + name;
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  }
  ASSERT_EQ(run_orvik("version --json"), 0);
  set_network_build_id(last_output()["data"]["build_id"].asString());
  ASSERT_EQ(run_orvik("service install --request-id fuzz-1 --json"), 0);
  {
    std::ofstream("/tmp/net.json") << "{\"name\":\"lan\",\"type\":\"bridged\"}";
  }
  run_orvik("network create --file /tmp/net.json --json");
  const std::string network = last_output()["data"]["network_id"].asString();
  // The new bridge is listed once its link settles.
  std::string br0;
  Json::Value adapters;
  for (int i = 0; i < 200 && br0.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run_orvik("network adapters --json");
    adapters = last_output();
    for (const Json::Value& a : adapters["data"]) {
      if (a["native_name"].asString() == "br0") br0 = a["adapter_id"].asString();
    }
  }
  run_orvik("network host prepare --mode bridged --network " + network + " --adapter " + br0 +
            " --network-revision 1 --plan --json");
  const std::string plan = last_output()["data"]["plan_id"].asString();
  ASSERT_FALSE(plan.empty()) << network << " " << br0 << " " << encode(adapters);
  run_orvik("network host prepare --plan-id " + plan + " --request-id fuzz-prep --json");
  g_grant = last_output()["data"];
  ASSERT_EQ(g_grant["state"].asString(), "authorized") << encode(g_grant);
  std::uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("ORVIK_HOST_FUZZ_SEED")) seed = std::strtoull(s, nullptr, 10);
  int seconds = 0;
  if (const char* s = std::getenv("ORVIK_HOST_FUZZ_SECONDS")) seconds = std::atoi(s);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int rounds = 0;
  do {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Fuzzer f(seed);
    for (int i = 0; i < 60; ++i) {
      if (f.pick(10) == 0) plant_records(f);
      one_exchange(f);
      if (HasFatalFailure()) return;
    }
    // The service is still the registered one and answers.
    ASSERT_EQ(run_orvik("service status --json"), 0) << "seed " << seed;
    const Json::Value status = last_output();
    ASSERT_EQ(status["data"]["state"].asString(), "running") << "seed " << seed << " " << encode(status);
    ASSERT_TRUE(status["data"]["runtime"].isObject()) << "seed " << seed << " " << encode(status);
    // Lifecycle records of others: a query reads only this user's.
    network_host::write_protected_file(network_host::base() / ("service-request-" + digest(std::to_string(f.pick(9)))+ ".json"),
                         encode(f.value()), 0644);
    run_orvik("service status --request-id fuzz-" + std::to_string(f.pick(3)) + " --json");
    seed = std::mt19937_64(seed)();
    ++rounds;
  } while (std::chrono::steady_clock::now() < end);
  std::printf("fuzz rounds: %d\n", rounds);
}

}  // namespace
}  // namespace orvik::host_service
