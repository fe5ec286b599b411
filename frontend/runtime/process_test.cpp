// The runtime as a process of its own: started in the runtime role, reached
// over its endpoint, and ended by its engine or by a kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/frame_channel.h"
#include "frontend/platform/host.h"
#include "frontend/platform/rpc.h"
#include "frontend/platform/test_support.h"
#include "frontend/runtime/testing/fixture.h"

namespace orvik {
namespace {

using testing::RuntimeFixture;

// Each test drives a real child process: spawn() starts it, wait_running() or reap() follows it,
// and both pids are kept in the fixture so that TearDown() can kill whatever a failed check left
// behind. A pid of -1 means there is nothing to signal.
class RuntimeProcessTest : public RuntimeFixture {
 protected:
  void TearDown() override {
    // The engine first, while its parent is still the runtime that the
    // check below expects.
    if (engine_pid > 0 && runtime_pid > 0) {
      orvik_test::signal_checked(engine_pid, SIGKILL, runtime_pid);
    }
    if (engine_pid > 0) {
      // A runtime killed before its end cannot sweep its engine's frame channel.
      ::shm_unlink(("/orvik-fake-pixels-" + std::to_string(engine_pid)).c_str());
    }
    if (runtime_pid > 0) {
      orvik_test::signal_checked(runtime_pid, SIGKILL, ::getpid());
      ::waitpid(runtime_pid, nullptr, 0);
    }
    // A test may have ended before a record was written, or with one that cannot be read. The
    // error is dropped so that the base class still tears down.
    try {
      const Json::Value record = runtime_record("vm1");
      if (record["frame_channel"].isString())
        ::shm_unlink(shared_memory_name(record["frame_channel"].asString()).c_str());
    } catch (const Error&) {
    }
    RuntimeFixture::TearDown();
  }

  // Starts this test program in the runtime role, as the start command does.
  void spawn(const std::string& vm_id) {
    // The strings are built before the fork, so the child only borrows their buffers until exec
    // replaces it.
    const std::string exe = executable().string();
    const std::string log = (base / "runtime.log").string();
    runtime_pid = ::fork();
    // A failed assertion returns from spawn() only; the calling test goes on with runtime_pid
    // negative.
    ASSERT_GE(runtime_pid, 0);
    // The child never returns into the test: either exec replaces it or it leaves with 127, which
    // reap() can tell from the runtime's own 0 and 1.
    if (runtime_pid == 0) {
      ::setsid();
      // Append mode keeps the first run's output when a test spawns twice.
      FILE* err = std::freopen(log.c_str(), "a", stderr);
      (void)err;
      ::execl(exe.c_str(), exe.c_str(), "__runtime", "--root", root.c_str(), "--vm", vm_id.c_str(), "--request-id",
              "req-start", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // Waits for the runtime process to end and returns its exit code.
  int reap() {
    int status = 0;
    // WNOHANG with a bounded wait turns a hanging runtime into a failed check instead of a blocked
    // test program.
    const bool ended = eventually([&] { return ::waitpid(runtime_pid, &status, WNOHANG) == runtime_pid; }, 60);
    EXPECT_TRUE(ended);
    // A reaped pid can be reused by the system, so TearDown() must not signal it any more.
    runtime_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Polls runtime.json, taking an unreadable record as "not yet". It also stops at "failed", so a
  // broken start shows its state at once instead of using up the wait. Sets engine_pid as a side
  // effect, which the later signals and gone() checks rely on.
  Json::Value wait_running(const std::string& vm_id) {
    Json::Value record;
    const bool running = eventually([&] {
      try {
        record = runtime_record(vm_id);
      } catch (const Error&) {
        return false;
      }
      return record["state"] == "running" || record["state"] == "failed";
    });
    EXPECT_TRUE(running);
    EXPECT_EQ(record["state"], "running");
    // Only a running record names the engine; anything else leaves no pid
    // to signal.
    if (record["state"] == "running" && record["engine_pid"].isUInt()) {
      engine_pid = pid_t(record["engine_pid"].asUInt());
    }
    return record;
  }

  Json::Value call(const std::string& vm_id, const std::string& op) {
    return rpc(endpoint(root, vm_id), request(vm_id, op), 20000);
  }

  // Signal 0 only probes for the process. Pids up to 1 are answered first, because kill() takes 0
  // and -1 as groups of processes; an engine_pid that was never set therefore counts as gone.
  static bool gone(pid_t pid) {
    if (pid <= 1 || ::kill(pid, 0) != 0) return true;
    // A zombie waiting for its new parent counts as gone.
    const std::string text = orvik_test_proc_text(pid, "stat");
    // The command name stands in parentheses and may itself contain ")", so the last one is
    // searched. In "42 (a) b) Z 1" the state letter "Z" is two characters after it. Empty text,
    // from a process that vanished since the probe, also counts as gone.
    const auto close = text.rfind(')');
    return close == std::string::npos || (close + 2 < text.size() && text[close + 2] == 'Z');
  }

  pid_t runtime_pid = -1;
  pid_t engine_pid = -1;
};

TEST_F(RuntimeProcessTest, ServesUntilPoweroffAndRecordsTheEnd) {
  write_vm("vm1", 2);
  spawn("vm1");
  Json::Value record = wait_running("vm1");

  Json::Value status = call("vm1", "status");
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["data"]["runtime_id"], record["runtime_id"]);
  EXPECT_EQ(status["data"]["state"], "running");

  // A request carrying another root's identity is refused without harm to the run: the poweroff
  // below is still served.
  Json::Value wrong = request("vm1", "status");
  wrong["root_id"] = "root-ffffffffffffffffffffffffffffffff";
  Json::Value refused = rpc(endpoint(root, "vm1"), wrong, 20000);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "IDENTITY_MISMATCH");
  EXPECT_EQ(refused["operation_state"], "rejected");

  Json::Value off = call("vm1", "poweroff");
  EXPECT_EQ(off["ok"], true);
  EXPECT_EQ(off["data"]["power_action"], "forced_poweroff");
  EXPECT_EQ(reap(), 0);
  record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "stopped");
  EXPECT_EQ(record["exit_code"], 0);
  EXPECT_TRUE(record["ended_at"].isString());
  EXPECT_TRUE(gone(engine_pid));
}

// The delayed greeting keeps the engine start open long enough for the poll to see "starting",
// which the constructor saves before it launches the engine.
TEST_F(RuntimeProcessTest, RecordSaysStartingUntilTheEngineAnswers) {
  write_vm("vm1", 2);
  behave(R"({"greeting_delay": 1500})");
  spawn("vm1");
  Json::Value record;
  ASSERT_TRUE(eventually([&] {
    try {
      record = runtime_record("vm1");
    } catch (const Error&) {
      return false;
    }
    return record["state"] == "starting";
  }));
  EXPECT_EQ(record["start_request_id"], "req-start");
  EXPECT_TRUE(record["started_at"].isString());
  EXPECT_FALSE(record.isMember("engine_pid"));
  Json::Value running = wait_running("vm1");
  // The same identifier and start time show that one run updated its record rather than a second
  // run replacing it.
  EXPECT_EQ(running["runtime_id"], record["runtime_id"]);
  EXPECT_EQ(running["started_at"], record["started_at"]);
}

TEST_F(RuntimeProcessTest, KilledEngineMarksTheMachineFailed) {
  write_vm("vm1", 2);
  spawn("vm1");
  wait_running("vm1");
  ASSERT_TRUE(orvik_test::signal_checked(engine_pid, SIGKILL, runtime_pid));
  // The runtime itself ends normally: serving stops once the engine is dead, and finish() writes
  // the outcome.
  EXPECT_EQ(reap(), 0);
  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "failed");
  // 128 + 9 gives 137, which is not zero, and nobody asked for a stop, so the state is "failed".
  EXPECT_EQ(record["exit_code"], 128 + SIGKILL);
  EXPECT_TRUE(record["ended_at"].isString());
}

TEST_F(RuntimeProcessTest, GuestPowerOffEndsTheRunAsStopped) {
  write_vm("vm1", 1);
  behave(R"({"exit_after": {"system_powerdown": 0}})");
  spawn("vm1");
  wait_running("vm1");
  // The reply does not vouch for the guest's end; that is read from the record after the process
  // is reaped.
  EXPECT_EQ(call("vm1", "shutdown")["data"]["guest_shutdown_confirmed"], false);
  EXPECT_EQ(reap(), 0);
  EXPECT_EQ(runtime_record("vm1")["state"], "stopped");
}

// SIGKILL runs no destructor and no finish(), so nothing in the runtime can end the engine or
// correct the record.
TEST_F(RuntimeProcessTest, KilledSupervisorTakesItsEngineAlong) {
  write_vm("vm1", 2);
  spawn("vm1");
  wait_running("vm1");
  ASSERT_TRUE(orvik_test::signal_checked(runtime_pid, SIGKILL, ::getpid()));
  ::waitpid(runtime_pid, nullptr, 0);
  runtime_pid = -1;
  EXPECT_TRUE(eventually([&] { return gone(engine_pid); }));
  // The record still says running, but the free runtime lock tells readers
  // that the machine is stopped.
  EXPECT_EQ(runtime_record("vm1")["state"], "running");
}

// A killed supervisor leaves its engine's frame channel behind; the next
// supervisor of the machine removes it before it starts its own engine.
TEST_F(RuntimeProcessTest, NextStartSweepsTheFrameChannelOfAKilledSupervisor) {
  // Without O_CREAT the open only looks the object up and cannot bring it into being.
  auto exists = [](const std::string& object) {
    const int fd = ::shm_open(object.c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  write_vm("vm1", 2);
  spawn("vm1");
  const std::string channel = wait_running("vm1")["frame_channel"].asString();
  const std::string metadata = shared_memory_name(channel);
  // Built now, because the second wait_running() overwrites engine_pid.
  const std::string pixels = "/orvik-fake-pixels-" + std::to_string(engine_pid);
  ASSERT_TRUE(orvik_test::signal_checked(runtime_pid, SIGKILL, ::getpid()));
  ::waitpid(runtime_pid, nullptr, 0);
  runtime_pid = -1;
  ASSERT_TRUE(eventually([&] { return gone(engine_pid); }));
  // Both objects must still be there, or their absence after the second start would prove nothing
  // about the sweep.
  EXPECT_TRUE(exists(metadata));
  EXPECT_TRUE(exists(pixels));

  spawn("vm1");
  // The killed run's record says "running" until the new run replaces it.
  ASSERT_TRUE(eventually([&] {
    try {
      const Json::Value record = runtime_record("vm1");
      // The state has to be checked too: the new run's first record has no frame_channel, which
      // reads as an empty string and already differs from the old name.
      return record["frame_channel"].asString() != channel && record["state"] == "running";
    } catch (const Error&) {
      return false;
    }
  }));
  const std::string second = wait_running("vm1")["frame_channel"].asString();
  EXPECT_FALSE(exists(metadata));
  EXPECT_FALSE(exists(pixels));
  EXPECT_TRUE(exists(shared_memory_name(second)));
  EXPECT_EQ(call("vm1", "poweroff")["ok"], true);
  EXPECT_EQ(reap(), 0);
  EXPECT_FALSE(exists(shared_memory_name(second)));
}

TEST_F(RuntimeProcessTest, UnservableEndpointEndsTheRunAndTheEngine) {
  write_vm("vm1", 2);
  // Another server already holds the machine's endpoint.
  std::atomic<bool> serving{true};
  std::thread other([&] {
    serve(endpoint(root, "vm1"), [&] { return serving.load(); }, [](const Json::Value&) { return Json::Value(); },
          [] {});
  });
  // The runtime must find the endpoint taken, so it is spawned only once the other server has
  // created it.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(endpoint(root, "vm1")); }));
  spawn("vm1");
  // serve() throws in runtime_main, which destroys the Runtime, and the engine with it, before
  // returning 1.
  EXPECT_EQ(reap(), 1);
  serving = false;
  other.join();
  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "running");  // the last state written
  // This test never calls wait_running(), so the engine's pid comes from the record.
  engine_pid = pid_t(record["engine_pid"].asUInt());
  EXPECT_TRUE(gone(engine_pid));
  std::ifstream log(base / "runtime.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Runtime failed: Cannot claim runtime endpoint"), std::string::npos) << text;
}

TEST_F(RuntimeProcessTest, StartFailureExitsWithOne) {
  write_vm("vm1", 2);
  // The engine dies on "cont", which is sent before the record turns to "running". The
  // constructor's handler therefore writes "failed", with the code of the thrown Error rather than
  // the START_FAILED default.
  behave(R"({"die": {"cont": 5}})");
  spawn("vm1");
  EXPECT_EQ(reap(), 1);
  Json::Value record = runtime_record("vm1");
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["error_code"], "ENGINE_FAILED");
  std::ifstream log(base / "runtime.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Runtime failed: "), std::string::npos);
}

}  // namespace
}  // namespace orvik
