// The browser's road to the machine of another node: computer B serves "vm1"
// running the kit's test CD, this process is computer A, whose own browser
// access service carries B's screen over /node-frames. The checks live in
// frontend/web/testing/node_frames.py: through python3-websocket (frames
// equal to B's captures, a key on B's serial log, a withheld acknowledgement
// ended), and in headless Chromium on the address `orvik view vm1 --viewer
// web` opens.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace orvik {
namespace {

namespace fs = std::filesystem;
using orvik_node_test::Serving;

class BrowserRemoteViewer : public orvik_node_test::ServedMachine {
 protected:
  void SetUp() override {
    ServedMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_with_serial();
    serving_ = std::make_unique<Serving>(b_.env, b_.base / "serve.out");
    ASSERT_TRUE(serving_->ready());
    const fs::path serial = b_.default_root() / "vms" / b_data({"show", "vm1"})["config"]["vm_id"].asString() /
                            "logs" / "serial.log";
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);  // only a hung guest
    while (orvik_cloud_test::slurp(serial).find("ORVIK-MB-READY") == std::string::npos &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  void TearDown() override {
    serving_.reset();
    ServedMachine::TearDown();
  }
  // The environment file of a computer, for the checks' script.
  fs::path environment(const orvik_node_test::Computer& computer, const std::string& name) {
    Json::Value values(Json::objectValue);
    for (const std::string& e : computer.env) values[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    const fs::path file = a_.base / (name + ".json");
    orvik_cloud_test::spit(file, encode(values));
    return file;
  }
  // Runs one scenario of the checks' script; skips on its 77.
  void scenario(const std::string& name) {
    const char* exe = std::getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr);
    const orvik_test::CommandRun run =
        orvik_test::run_command(std::string("/usr/bin/python3 ") + ORVIK_NODE_FRAMES + " " + name + " '" + exe +
                                "' '" + environment(a_, "a").string() + "' '" + environment(b_, "b").string() + "'");
    if (run.exit_code == 77) GTEST_SKIP() << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    std::printf("%s", run.output.c_str());
  }

  std::unique_ptr<Serving> serving_;
};

TEST_F(BrowserRemoteViewer, SocketShowsAndTypesIntoTheMachineOfB) { scenario("remote"); }

TEST_F(BrowserRemoteViewer, PageOfTheViewCommandDrivesTheBridge) { scenario("page"); }

}  // namespace
}  // namespace orvik
