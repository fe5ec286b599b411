// `orvik node serve`, `node status` and `node stop` as a user runs them:
// the executable as a child process against the cloud test server, its
// "node-control" lines read from its standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/identity.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/lock.h"

namespace orvik {
namespace {

using orvik_cloud_test::spit;
using orvik_node_test::cpu_seconds;


// `orvik node serve` in the background: its standard error line by line,
// its standard output at the end.
class Serve {
 public:
  Serve() {
    int err[2], out[2];
    if (::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const char* exe = std::getenv("ORVIK_EXE");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(exe ? exe : "orvik", "orvik", "node", "serve", "--json", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err[1]);
    ::close(out[1]);
    err_ = err[0];
    out_ = out[0];
  }
  ~Serve() {
    kill(SIGKILL);
    wait();
    ::close(err_);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  void kill(int signal) {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, signal);
  }
  // The first "node-control" line whose data satisfies `wanted` (every line
  // read goes to `lines`); null when the program ends first or within
  // `limit_ms` none came.
  Json::Value until(const std::function<bool(const Json::Value&)>& wanted, int limit_ms = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        const Json::Value line = decode(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        lines.append(line);
        if (line["event"] == "node-control" && wanted(line["data"])) return line["data"];
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Json::Value();
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(err_, buffer, sizeof buffer);
      if (n <= 0) return Json::Value();
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Waits for the end: the exit status; the envelope on standard output in `result`.
  int wait() {
    if (status_ >= 0 || pid_ <= 0) return status_;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out_, buffer, sizeof buffer)) > 0) out_text_.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    const std::size_t start = out_text_.find('{');
    if (start != std::string::npos) result = decode(out_text_.substr(start));
    return status_;
  }
  Json::Value lines{Json::arrayValue};
  Json::Value result;

 private:
  pid_t pid_ = -1;
  int err_ = -1, out_ = -1;
  int status_ = -1;
  std::string pending_, out_text_;
};

class NodeServe : public orvik_cloud_test::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    sign_in();
    const Json::Value authority = cloud_api_request("GET", "/nodes/authority", Json::Value(), "test-authority", 5000);
    identity = node_public_identity(true);
    control("POST", "/test/nodes/enroll",
            object({{"node_id", identity["node_id"]}, {"owner_id", authority["owner_id"]},
                    {"public_key", identity["public_key"]}, {"tls_fingerprint", identity["tls_fingerprint"]},
                    {"roots", array({object({{"root_id", "root-" + std::string(32, 'b')}, {"role", "manager"}})})}}));
  }
  Json::Value posts() { return control("GET", "/test/nodes/control_posts"); }
  Json::Value status() { return orvik({"node", "status", "--json"}).envelope; }
  static bool online(const Json::Value& s) { return s["connection_state"] == "online" && s["data"]["state"] == "ready"; }

  Json::Value identity;
};

TEST_F(NodeServe, ServeGoesOnlineRenewsAndStopsOnRequest) {
  control("POST", "/test/connections/keep");  // the server leaves connections open, as a real gateway does
  Serve serve;
  const Json::Value first = serve.until(online);
  ASSERT_FALSE(first.isNull()) << encode(serve.lines);
  EXPECT_EQ(first["session"]["sequence"], 0);
  EXPECT_EQ(first["data"]["inventory_ready"], true);

  const Json::Value running = status();
  EXPECT_EQ(running["data"]["agent_running"], true) << encode(running);
  EXPECT_EQ(running["data"]["process"]["pid"], serve.pid());
  EXPECT_EQ(running["data"]["last_session"]["state"], "active");

  // A second serve is refused at once and leaves the first one's record alone.
  const std::filesystem::path record = default_root().parent_path() / "node-control" / "process.json";
  const std::string before = orvik_cloud_test::slurp(record);
  const Json::Value second = orvik({"node", "serve", "--json"}).envelope;
  EXPECT_EQ(second["error"]["code"], "OPERATION_BUSY") << encode(second);
  EXPECT_EQ(orvik_cloud_test::slurp(record), before);

  // Renewals at the session's cadence: sequences 1, 2, 3.
  const auto idle_start = std::chrono::steady_clock::now();
  const std::size_t requests_before = log("/api/v1/nodes").size();
  const double cpu_before = cpu_seconds(serve.pid());
  const int connections_before = control("GET", "/test/connections")["connections"].asInt();
  ASSERT_FALSE(serve.until([](const Json::Value& s) { return s["session"]["sequence"] == 3; }, 90000).isNull());
  // The idle cadence, as a figure (not a check): gateway requests per minute and processor use.
  const double minutes =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count() / 60.0;
  const std::size_t idle_requests = log("/api/v1/nodes").size() - requests_before;
  std::printf("idle node: %.1f gateway requests per minute, %.2f%% of a core\n", idle_requests / minutes,
              100.0 * (cpu_seconds(serve.pid()) - cpu_before) / (minutes * 60.0));
  // The idle node polls over the connection it keeps: the serve opened none of
  // the connections between (the test's own two requests opened one each).
  EXPECT_GE(idle_requests, 3u);
  EXPECT_EQ(control("GET", "/test/connections")["connections"].asInt(), connections_before + 2);
  const Json::Value sent = posts();
  ASSERT_GE(sent.size(), 4u);
  const std::string session = first["session"]["session_id"].asString();
  const std::string base = "/api/v1/nodes/" + identity["node_id"].asString() + "/session/";
  EXPECT_EQ(sent[0]["path"], base + "open");
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(sent[n]["path"], base + "renew");
    EXPECT_EQ(sent[n]["request_id"], session + "_r_" + std::to_string(n));
  }
  // Every line differs from the one before it.
  for (Json::ArrayIndex i = 1; i < serve.lines.size(); ++i) EXPECT_NE(serve.lines[i], serve.lines[i - 1]);

  const Json::Value stop = orvik({"node", "stop", "--json"}).envelope;
  EXPECT_EQ(stop["data"]["status"], "stop_requested") << encode(stop);
  EXPECT_EQ(stop["data"]["instance_id"], running["data"]["process"]["instance_id"]);
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_EQ(serve.result["data"]["connection_state"], "closed") << encode(serve.result);
  EXPECT_EQ(serve.result["data"]["data"]["state"], "stopped");
  EXPECT_EQ(posts()[posts().size() - 1]["path"], base + "close");
  const Json::Value after = status();
  EXPECT_EQ(after["data"]["agent_running"], false);
  EXPECT_EQ(after["data"]["last_session"]["state"], "closed");
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST_F(NodeServe, KilledServeResubmitsItsJournaledOpenAndIgnoresAnOlderStop) {
  control("POST", "/test/nodes/control_hold", object({{"open", 1}}));
  {
    Serve serve;
    // The open has reached the server, whose answer is held.
    for (int i = 0; i < 2000 && posts().size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(posts().size(), 1u);
    serve.kill(SIGKILL);
    serve.wait();
  }
  control("POST", "/test/nodes/control_release");
  spit(default_root().parent_path() / "node-control" / "stop.json",
       encode(object({{"schema_version", 1}, {"instance_id", uuid()}})));
  Serve again;
  ASSERT_FALSE(again.until(online).isNull()) << encode(again.lines);
  const Json::Value sent = posts();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request_id"], sent[0]["request_id"]);
  EXPECT_EQ(sent[1]["body_b64"], sent[0]["body_b64"]);
  EXPECT_EQ(status()["data"]["agent_running"], true);
  again.kill(SIGTERM);
  EXPECT_EQ(again.wait(), 0);
  EXPECT_EQ(again.result["data"]["connection_state"], "closed");
}

TEST_F(NodeServe, ControlFilesOutsideTheirFormsAreRefusedOrIgnored) {
  const std::filesystem::path control = default_root().parent_path() / "node-control";
  // Nothing served yet: status reads no file and makes no folder.
  const Json::Value fresh = status()["data"];
  EXPECT_EQ(fresh["agent_running"], false);
  EXPECT_TRUE(fresh["process"].isNull());
  EXPECT_TRUE(fresh["last_session"].isNull());
  EXPECT_TRUE(fresh["pending_request_id"].isNull());
  EXPECT_FALSE(std::filesystem::exists(control));

  // A malformed stop request ends a running serve, which still removes its record.
  {
    Serve serve;
    ASSERT_FALSE(serve.until(online).isNull()) << encode(serve.lines);
    spit(control / "stop.json", encode(object({{"schema_version", 2}, {"instance_id", uuid()}})));
    EXPECT_NE(serve.wait(), 0);
    EXPECT_EQ(serve.result["error"]["code"], "NODE_PROTOCOL_ERROR") << encode(serve.result);
    EXPECT_FALSE(std::filesystem::exists(control / "process.json"));
  }
  // A record whose pid now names another process reads as not running, even with the lock held.
  {
    FileLock held(control / "agent.lock", false);
    spit(control / "process.json",
         encode(object({{"schema_version", 1}, {"node_id", identity["node_id"]}, {"instance_id", uuid()},
                        {"pid", static_cast<Json::UInt64>(::getpid())},
                        {"creation_stamp", static_cast<Json::UInt64>(process_creation_stamp(::getpid()) + 1)}})));
    EXPECT_EQ(status()["data"]["agent_running"], false);
  }
  // A journal of another node.
  Json::Value journal = decode(orvik_cloud_test::slurp(control / "session.json"));
  journal["node_id"] = "node-" + std::string(32, 'f');
  spit(control / "session.json", encode(journal));
  EXPECT_EQ(status()["error"]["code"], "NODE_IDENTITY_CHANGED");
}

TEST_F(NodeServe, RevokedNodeClosesAndServeReturnsRevoked) {
  Serve serve;
  ASSERT_FALSE(serve.until(online).isNull()) << encode(serve.lines);
  control("POST", "/test/nodes/control_change", object({{"node_id", identity["node_id"]}, {"enrollment", "revoked"}}));
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_EQ(serve.result["data"]["connection_state"], "revoked") << encode(serve.result);
}

}  // namespace
}  // namespace orvik
