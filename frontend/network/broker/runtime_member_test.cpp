// Machines on a named network as users run them: `orvik start` makes the
// runtime start the root's broker on its own and hand the engine its
// channel, the network command sees the members, a killed runtime loses
// them, and after the last stop the broker ends by itself. The guests only
// run their firmware here; the frames themselves are the broker test's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"
#include "frontend/store/test_support.h"

namespace orvik {
namespace {

std::string exe() {
  const char* e = std::getenv("ORVIK_EXE");
  return e ? e : "orvik";
}

Json::Value orvik_cli(const std::string& args) {
  std::string out;
  FILE* p = popen((exe() + " " + args + " 2>/dev/null").c_str(), "r");
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (p) pclose(p);
  try {
    return decode(out);
  } catch (...) {
    return object({{"ok", false}, {"output", out}});
  }
}

bool eventually(const std::function<bool()>& done, int seconds = 120) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class RuntimeMembers : public testing_support::PrivateHome {
 protected:
  Json::Value data(const std::string& args) {
    Json::Value env = orvik_cli(args);
    EXPECT_TRUE(env["ok"].asBool()) << args << ": " << encode(env);
    return env["data"];
  }
  std::string file(const std::string& name, const std::string& text) {
    testing_support::write_file(base / name, text);
    return (base / name).string();
  }
  std::filesystem::path root() const { return default_root(); }
};

TEST_F(RuntimeMembers, StartedMachinesJoinTheBrokerAndLeaveIt) {
  Json::Value net = data("network create --file " + file("net.json", R"({"name":"lab","type":"shared-nat"})"));
  const std::string net_id = net["network_id"].asString();
  ASSERT_FALSE(net_id.empty());
  std::map<std::string, std::string> nic_of;
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value config = data("create " + name + " --preset modern-x64 --execution software --disk-mib 16");
    const std::string card = file(name + "-nic.json", R"({"mode":"shared-nat","model":"virtio-net-pci","network_id":")" +
                                                          net_id + "\"}");
    Json::Value changed = data("network nic add " + name + " --file " + card + " --revision " +
                               std::to_string(config["config_revision"].asUInt64()) + " --network-revision 1");
    Json::Value cards = data("network nic list " + name);
    for (const Json::Value& c : cards["interfaces"])
      if (c["mode"].asString() == "shared-nat") nic_of[name] = c["id"].asString();
    ASSERT_FALSE(nic_of[name].empty()) << encode(cards);
  }
  EXPECT_TRUE(lock_available(root() / "networks" / "backend.lock"));
  for (const std::string name : {"alpha", "beta"}) {
    Json::Value started = orvik_cli("start " + name);
    ASSERT_TRUE(started["ok"].asBool()) << encode(started) << testing_support::read_file(
        root() / "vms" / data("show " + name)["config"]["vm_id"].asString() / "logs" / "engine.log");
  }
  // The first start brought the broker up; both cards are its members.
  EXPECT_FALSE(lock_available(root() / "networks" / "backend.lock"));
  Json::Value effective;
  ASSERT_TRUE(eventually([&] {
    effective = data("network inspect " + net_id)["effective"];
    return effective["members"].size() == 2 && effective["state"].asString() == "ready";
  })) << encode(effective);
  for (const Json::Value& m : effective["members"]) EXPECT_TRUE(m["ready"].asBool()) << encode(m);
  const std::string broker_run = effective["runtime_id"].asString();
  EXPECT_EQ(broker_run.rfind("network-run-", 0), 0u);

  // The cable follows the network command.
  Json::Value beta = data("show beta");
  Json::Value connected = data("network connect beta --nic " + nic_of["beta"] + " --revision " +
                               std::to_string(beta["config"]["config_revision"].asUInt64()));
  ASSERT_TRUE(eventually([&] {
    const Json::Value members = data("network inspect " + net_id)["effective"]["members"];
    for (const Json::Value& m : members)
      if (m["nic_id"].asString() == nic_of["beta"]) return m["link_state"].asString() == "connected";
    return false;
  })) << encode(data("network inspect " + net_id)) << encode(connected) << nic_of["beta"];

  // A runtime killed without a word loses its card.
  const std::string beta_dir = (root() / "vms" / beta["config"]["vm_id"].asString()).string();
  Json::Value record = read_json(beta_dir + "/runtime.json");
  std::ifstream stat("/proc/" + std::to_string(record["engine_pid"].asInt()) + "/stat");
  std::string pid, comm, state, ppid;
  stat >> pid >> comm >> state >> ppid;
  ASSERT_GT(std::stoi(ppid), 1);
  ::kill(std::stoi(ppid), SIGKILL);
  ASSERT_TRUE(eventually([&] { return data("network inspect " + net_id)["effective"]["members"].size() == 1; }));
  EXPECT_EQ(data("network inspect " + net_id)["effective"]["runtime_id"].asString(), broker_run);

  // After the last machine stops, the broker ends by itself.
  data("poweroff alpha");
  ASSERT_TRUE(eventually([&] { return lock_available(root() / "networks" / "backend.lock"); }, 180));
  EXPECT_EQ(data("network inspect " + net_id)["effective"]["state"].asString(), "inactive");
}

}  // namespace
}  // namespace orvik
