// `start` of a machine whose run is still ending, with a real engine: the
// earlier run is held in "stopping" by stopping its engine's process before
// `poweroff` (the supervisor publishes "stopping" and then waits for the
// engine that reads no more), so every `start` below meets that run, however
// fast the machine would otherwise stop.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "frontend/cli/commands/test_process.h"

namespace {

using orvik_test::Outcome;

class StartWhileStopping : public orvik_test::CommandSession {
 protected:
  void TearDown() override {
    for (const pid_t pid : stopped_) ::kill(pid, SIGCONT);
    run({"poweroff", "churn"});
    if (poweroff_ > 0) ::waitpid(poweroff_, nullptr, 0);
    CommandSession::TearDown();
  }
  Json::Value runtime() { return data({"show", "churn"})["runtime"]; }
  // The parent process of `pid` (the engine's parent is its supervisor).
  static pid_t parent_of(pid_t pid) {
    const std::string stat = orvik_test_proc_text(pid, "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;  // no such process
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
  }
  void hold(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    stopped_.push_back(pid);
  }
  void release(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
    std::erase(stopped_, pid);
  }
  // Connections that wait in the listen queue of the stopped supervisor's
  // endpoint (the only one in this test's runtime folder): each is a status
  // question it has not taken yet.
  int queued_questions() {
    const std::string line = shell(std::string("ss -xlH | grep ' ") + (home_ / "runtime").string() + "/'");
    std::istringstream fields(line);
    std::string kind, state;
    int queued = 0;
    fields >> kind >> state >> queued;
    return queued;
  }
  static std::string shell(const std::string& line) {
    std::string out;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    return out;
  }

  std::vector<pid_t> stopped_;
  pid_t poweroff_ = -1;
};

// The earlier run stays "stopping": a start whose time runs out meanwhile
// fails busy and leaves that run alone; a start made while it stops waits for
// its end and answers a run of its own.
TEST_F(StartWhileStopping, StartWaitsForTheEndOfTheStoppingRunOrFailsBusy) {
  data({"create", "churn", "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
  const Json::Value first = data({"start", "churn"});
  ASSERT_EQ(first["state"], "running") << last_output_;
  const pid_t engine = static_cast<pid_t>(first["engine_pid"].asInt());
  const pid_t supervisor = parent_of(engine);
  ASSERT_GT(supervisor, 1);
  hold(engine);
  poweroff_ = start({"poweroff", "churn"});
  Json::Value seen;
  for (int i = 0; i < 400 && seen["state"] != "stopping"; ++i) seen = runtime();
  ASSERT_EQ(seen["state"], "stopping") << seen.toStyledString();

  const Json::Value busy = error({"start", "churn", "--timeout", "1500"});
  EXPECT_EQ(busy["code"].asString(), "OPERATION_BUSY") << last_output_;
  EXPECT_EQ(busy["message"].asString(), "Another operation holds this instance lock");
  const Json::Value still = runtime();
  EXPECT_EQ(still["state"].asString(), "stopping");
  EXPECT_EQ(still["runtime_id"].asString(), first["runtime_id"].asString());

  // The supervisor is held too, so that the start's question about the
  // earlier run waits in its endpoint's queue: the run ends only after the
  // start has found it there.
  hold(supervisor);
  auto again = std::async(std::launch::async, [this] { return run({"start", "churn", "--timeout", "60000"}); });
  while (queued_questions() == 0) {
    ASSERT_NE(again.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << again.get().out;
  }
  release(supervisor);
  release(engine);
  const Outcome started = again.get();
  const Json::Value envelope = orvik_test::one_envelope(started.out);
  ASSERT_EQ(envelope["ok"], true) << started.out;
  EXPECT_EQ(envelope["data"]["state"].asString(), "running");
  EXPECT_NE(envelope["data"]["runtime_id"].asString(), first["runtime_id"].asString());
  EXPECT_NE(envelope["data"]["engine_pid"].asInt(), first["engine_pid"].asInt());
  const Json::Value now = runtime();
  EXPECT_EQ(now["state"].asString(), "running");
  EXPECT_EQ(now["runtime_id"].asString(), envelope["data"]["runtime_id"].asString());
}

}  // namespace
