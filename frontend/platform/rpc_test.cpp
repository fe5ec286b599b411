#include "frontend/platform/rpc.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "frontend/platform/child.h"
#include "frontend/platform/error.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/platform/test_support.h"

namespace fs = std::filesystem;

namespace {

using orvik_test::error_of;
using orvik_test::ScopedEnv;
using orvik_test::TempDir;

// A server on its own thread, stopped and joined by the destructor.
class TestServer {
 public:
  TestServer(std::string pipe, std::function<Json::Value(const Json::Value&)> handler)
      : pipe_(std::move(pipe)), handler_(std::move(handler)) {
    thread_ = std::thread([this] {
      try {
        orvik::serve(pipe_, [this] { return !stop_; }, handler_, [this] { ++ticks_; });
      } catch (const orvik::Error& e) {
        std::lock_guard<std::mutex> guard(mutex_);
        failure_ = e.code + " " + e.what();
      }
      finished_ = true;
    });
  }
  ~TestServer() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits until the endpoint answers.
  void wait_ready() {
    orvik::rpc(pipe_, orvik::object({{"op", "status"}, {"ping", true}}), 30000);
  }
  std::string failure() {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_;
  }
  bool finished() const { return finished_; }
  int ticks() const { return ticks_; }

 private:
  std::string pipe_;
  std::function<Json::Value(const Json::Value&)> handler_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> ticks_{0};
  std::mutex mutex_;
  std::string failure_;
  std::thread thread_;
};

// Connects without the client's rules: returns the descriptor after the
// greeting byte, or -1.
int raw_connect(const std::string& pipe, unsigned char* greeting) {
  int fd = orvik_test::connect_unix(pipe);
  if (fd < 0) return -1;
  if (::recv(fd, greeting, 1, 0) != 1) {
    ::close(fd);
    return -1;
  }
  timeval tv {30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void raw_send(int fd, const std::string& text, uint32_t length) {
  unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
  ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
  if (!text.empty()) ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The reply to one raw request, or null when the server closed without one.
Json::Value raw_exchange(const std::string& pipe, const std::string& text) {
  unsigned char greeting = 0;
  int fd = raw_connect(pipe, &greeting);
  if (fd < 0 || greeting != 1) {
    ADD_FAILURE() << "no connection";
    return Json::Value();
  }
  raw_send(fd, text, static_cast<uint32_t>(text.size()));
  unsigned char header[4];
  Json::Value reply;
  if (::recv(fd, header, 4, MSG_WAITALL) == 4) {
    uint32_t length = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    std::string body(length, '\0');
    if (::recv(fd, body.data(), length, MSG_WAITALL) == static_cast<ssize_t>(length)) reply = orvik::decode(body);
    char ack = 1;
    ::send(fd, &ack, 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return reply;
}

class Rpc : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::string pipe = orvik::endpoint(dir / "root", "runtime-vm-1");
};

Json::Value echo(const Json::Value& request) { return orvik::object({{"echo", request}}); }

TEST_F(Rpc, EndpointNamesFollowTheCanonicalRoot) {
  fs::create_directories(dir / "root" / "sub");
  fs::create_directory_symlink(dir / "root", dir / "alias");
  std::string name = orvik::endpoint(dir / "root", "svc");
  EXPECT_EQ(fs::path(name).parent_path(), dir / "orvik");
  std::string base = fs::path(name).filename().string();
  EXPECT_EQ(base.size(), 6u + 40u);
  EXPECT_EQ(base.rfind("orvik-", 0), 0u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  for (fs::path same : {dir / "root" / "sub" / "..", dir / "root" / ".", dir / "alias", dir / "root/"}) {
    EXPECT_EQ(orvik::endpoint(same, "svc"), name) << same;
  }
  EXPECT_NE(orvik::endpoint(dir / "root", "other"), name);
  // Linux paths are case-sensitive: another spelling is another root.
  EXPECT_NE(orvik::endpoint(dir / "ROOT", "svc"), name);
  // Without XDG_RUNTIME_DIR the endpoints live in /tmp/orvik-<uid>.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(fs::path(orvik::endpoint(dir / "root", "svc")).parent_path(),
            fs::path("/tmp") / ("orvik-" + std::to_string(::geteuid())));
}

TEST_F(Rpc, RoundTripSetsProtocolVersionAndTicks) {
  TestServer server(pipe, echo);
  Json::Value reply = orvik::rpc(pipe, orvik::object({{"op", "start"}, {"protocol_version", 7}, {"x", "y"}}), 30000);
  EXPECT_EQ(reply["echo"]["protocol_version"].type(), Json::intValue);
  EXPECT_EQ(reply["echo"]["protocol_version"].asInt(), 1);
  EXPECT_EQ(reply["echo"]["x"].asString(), "y");
  // Owner-only socket in an owner-only directory.
  struct stat st {};
  ASSERT_EQ(::stat(pipe.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(pipe).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GT(server.ticks(), 0);
  server.stop();
  EXPECT_EQ(server.failure(), "");
  EXPECT_FALSE(fs::exists(pipe));  // the socket goes with its server
}

TEST_F(Rpc, MissingEndpointRetriesUntilTheDeadlineOrAServerAppears) {
  orvik::Error e = error_of([&] { orvik::rpc(pipe, orvik::object({{"op", "stop"}}), 300); });
  EXPECT_EQ(e.code, "STATE_UNKNOWN");
  EXPECT_STREQ(e.what(), "Runtime connection unavailable");

  std::unique_ptr<TestServer> server;
  std::thread starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server = std::make_unique<TestServer>(pipe, echo);
  });
  Json::Value reply = orvik::rpc(pipe, orvik::object({{"op", "stop"}}), 60000);
  starter.join();
  EXPECT_EQ(reply["echo"]["op"].asString(), "stop");
}

TEST_F(Rpc, StaleSocketOfACrashedServerCountsAsMissing) {
  fs::create_directories(dir / "orvik");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  int dir_fd = ::open((dir / "orvik").c_str(), O_PATH | O_CLOEXEC);
  std::string short_path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + fs::path(pipe).filename().string();
  std::strncpy(addr.sun_path, short_path.c_str(), sizeof addr.sun_path - 1);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::close(dir_fd);
  ::close(fd);
  ASSERT_EQ(rc, 0);  // bound, never listening: like a server that died
  EXPECT_STREQ(error_of([&] { orvik::rpc(pipe, orvik::object({{"op", "status"}}), 200); }).what(),
               "Runtime connection unavailable");
  TestServer server(pipe, echo);
  EXPECT_EQ(orvik::rpc(pipe, orvik::object({{"op", "status"}}), 30000)["echo"]["op"].asString(), "status");
}

TEST_F(Rpc, BusyEndpointRefusesWritesAndMakesReadsWait) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> blocked{0};
  TestServer server(pipe, [&](const Json::Value& request) {
    if (request["op"].asString() == "slow") {
      std::unique_lock<std::mutex> guard(mutex);
      ++blocked;
      cv.wait(guard, [&] { return release; });
    }
    return echo(request);
  });
  server.wait_ready();
  std::vector<std::future<Json::Value>> slow;
  // Whatever the outcome, the handlers are let go before the futures are
  // waited for: a failed assertion must not leave the test blocked.
  struct Release {
    std::mutex& mutex;
    std::condition_variable& cv;
    bool& release;
    ~Release() {
      {
        std::lock_guard<std::mutex> guard(mutex);
        release = true;
      }
      cv.notify_all();
    }
  } release_at_exit{mutex, cv, release};
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      // A slot is free only once its worker has finished the previous
      // exchange (the readiness probe's, or a refused attempt's), which can
      // come after that exchange's client saw its reply: ask again.
      for (int attempt = 1;; ++attempt) {
        try {
          return orvik::rpc(pipe, orvik::object({{"op", "slow"}}), 60000);
        } catch (const orvik::Error& e) {
          if (e.code != "OPERATION_BUSY" || attempt == 1000) throw;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    }));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (blocked < 8 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(blocked, 8);

  orvik::Error busy = error_of([&] { orvik::rpc(pipe, orvik::object({{"op", "start"}}), 60000); });
  EXPECT_EQ(busy.code, "OPERATION_BUSY");
  EXPECT_STREQ(busy.what(), "Runtime request slots are occupied; no operation was submitted");
  // A request without "op" is not read-only either.
  EXPECT_EQ(error_of([&] { orvik::rpc(pipe, orvik::object({{"x", 1}}), 60000); }).code, "OPERATION_BUSY");

  for (const char* op : {"status", "screen.info", "screen.capture", "record.status"}) {
    // Read-only operations keep trying until the deadline...
    EXPECT_EQ(error_of([&] { orvik::rpc(pipe, orvik::object({{"op", op}}), 100); }).code, "STATE_UNKNOWN") << op;
  }
  // ...and get through once an instance is free.
  auto status = std::async(std::launch::async,
                           [&] { return orvik::rpc(pipe, orvik::object({{"op", "status"}}), 60000); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(status.get()["echo"]["op"].asString(), "status");
  for (auto& f : slow) EXPECT_EQ(f.get()["echo"]["op"].asString(), "slow");
}

TEST_F(Rpc, ProtocolMismatchAndHandlerErrorsBecomeFailureReplies) {
  std::atomic<int> calls{0};
  TestServer server(pipe, [&](const Json::Value& request) -> Json::Value {
    ++calls;
    std::string op = request["op"].asString();
    if (op == "find") throw orvik::Error("NOT_FOUND", "No such machine", orvik::object({{"name", "x"}}));
    if (op == "crash") throw std::runtime_error("broken invariant");
    if (op == "write") {
      throw std::filesystem::filesystem_error("cannot create directories", std::filesystem::path("/f/x"),
                                              std::make_error_code(std::errc::not_a_directory));
    }
    return echo(request);
  });
  server.wait_ready();
  calls = 0;
  struct Case {
    const char* request;
    const char* code;
    const char* message;
    const char* request_id;
  } cases[] = {
      {R"({"op":"x","protocol_version":2,"request_id":"r1"})", "PROTOCOL_MISMATCH",
       "Unsupported internal request protocol", "r1"},
      {R"({"op":"x","protocol_version":1.0,"request_id":"r2"})", "PROTOCOL_MISMATCH",
       "Unsupported internal request protocol", "r2"},
      {R"({"op":"x","request_id":"r3"})", "PROTOCOL_MISMATCH", "Unsupported internal request protocol", "r3"},
      {R"([1,2])", "PROTOCOL_MISMATCH", "Unsupported internal request protocol", ""},
      {R"({"op":"find","protocol_version":1,"request_id":"r5"})", "NOT_FOUND", "No such machine", "r5"},
      {R"({"op":"crash","protocol_version":1,"request_id":"r6"})", "INTERNAL_ERROR", "broken invariant", ""},
      // A file the request names that cannot be written is the caller's error.
      {R"({"op":"write","protocol_version":1,"request_id":"r8"})", "IO_ERROR", "Not a directory: /f/x", "r8"},
  };
  for (const auto& c : cases) {
    Json::Value reply = raw_exchange(pipe, c.request);
    EXPECT_FALSE(reply["ok"].asBool()) << c.request;
    EXPECT_EQ(reply["error"]["code"].asString(), c.code) << c.request;
    EXPECT_EQ(reply["error"]["message"].asString(), c.message) << c.request;
    EXPECT_EQ(reply["request_id"].asString(), c.request_id) << c.request;
    EXPECT_EQ(reply["operation_state"].asString(), "rejected") << c.request;
  }
  EXPECT_EQ(calls, 3);
  // Through the client the failure envelope is the returned value, not a throw.
  Json::Value reply = orvik::rpc(pipe, orvik::object({{"op", "find"}, {"request_id", "r7"}}), 30000);
  EXPECT_EQ(reply["error"]["code"].asString(), "NOT_FOUND");
  EXPECT_EQ(reply["error"]["details"]["name"].asString(), "x");
  EXPECT_EQ(reply["request_id"].asString(), "r7");
}

TEST_F(Rpc, MalformedRequestsEndTheExchangeWithoutHurtingTheServer) {
  std::atomic<int> calls{0};
  TestServer server(pipe, [&](const Json::Value& request) {
    ++calls;
    return echo(request);
  });
  server.wait_ready();
  calls = 0;
  // Oversized through the client: the request may have been read in part.
  orvik::Error e = error_of([&] {
    orvik::rpc(pipe, orvik::object({{"op", "put"}, {"blob", std::string(4194304, 'x')}}), 30000);
  });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  // Invalid JSON, an empty message and nesting deeper than the reader allows.
  for (const std::string& text : {std::string("{not json"), std::string(), std::string(100000, '[')}) {
    EXPECT_TRUE(raw_exchange(pipe, text).isNull());
  }
  // A length above the limit is refused before any text is read.
  unsigned char greeting = 0;
  int fd = raw_connect(pipe, &greeting);
  ASSERT_GE(fd, 0);
  raw_send(fd, "", 4194305);
  char byte;
  EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
  ::close(fd);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(orvik::rpc(pipe, orvik::object({{"op", "status"}}), 30000)["echo"]["op"].asString(), "status");
  EXPECT_EQ(server.failure(), "");
}

TEST_F(Rpc, ClientsThatNeverAcknowledgeFreeTheirInstanceLater) {
  TestServer server(pipe, echo);
  server.wait_ready();
  // Take every instance with a client that reads its reply and then stalls.
  // The instance of the readiness probe is released only after the server has
  // read that client's acknowledgment, which the client does not wait for: a
  // busy greeting here means that instance is still held, so connect again.
  std::vector<int> stalled;
  while (stalled.size() < 8) {
    unsigned char greeting = 0;
    int fd = raw_connect(pipe, &greeting);
    ASSERT_GE(fd, 0);
    if (greeting == 0) {
      ::close(fd);
      continue;
    }
    ASSERT_EQ(greeting, 1);
    std::string text = R"({"op":"x","protocol_version":1})";
    raw_send(fd, text, static_cast<uint32_t>(text.size()));
    unsigned char header[4];
    ASSERT_EQ(::recv(fd, header, 4, MSG_WAITALL), 4);
    stalled.push_back(fd);
  }
  // Every instance may still be held: a write must not wait for one...
  orvik::Error e = error_of([&] { orvik::rpc(pipe, orvik::object({{"op", "start"}}), 60000); });
  EXPECT_TRUE(e.code == "OPERATION_BUSY" || e.code.empty()) << e.code;
  // ...while a read gets through once the server gives up on the stalled ones.
  EXPECT_EQ(orvik::rpc(pipe, orvik::object({{"op", "status"}}), 60000)["echo"]["op"].asString(), "status");
  for (int fd : stalled) ::close(fd);
}

TEST_F(Rpc, ShortSocketPathsAreBoundDirectly) {
  // Endpoints normally live in a short runtime directory such as /run/user/N.
  std::string short_dir = "/tmp/ov-" + orvik::uuid().substr(0, 8);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", short_dir.c_str());
  std::string short_pipe = orvik::endpoint(dir / "root", "svc");
  ASSERT_LT(short_pipe.size(), 100u);
  {
    TestServer server(short_pipe, echo);
    EXPECT_EQ(orvik::rpc(short_pipe, orvik::object({{"op", "status"}}), 30000)["echo"]["op"].asString(), "status");
  }
  fs::remove_all(short_dir);
}

TEST_F(Rpc, ReplyTimeoutIsOutcomeUnknown) {
  std::atomic<bool> done{false};
  TestServer server(pipe, [&](const Json::Value& request) {
    if (request["op"].asString() == "hang") {
      while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return echo(request);
  });
  server.wait_ready();
  orvik::Error e = error_of([&] { orvik::rpc(pipe, orvik::object({{"op", "hang"}}), 300); });
  done = true;
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Local operation timed out; request not retried");
}

TEST_F(Rpc, SecondServerIsRefusedAndTheFirstKeepsServing) {
  TestServer first(pipe, echo);
  first.wait_ready();
  orvik::Error e = error_of([&] { orvik::serve(pipe, [] { return true; }, echo, [] {}); });
  EXPECT_EQ(e.code, "STATE_UNKNOWN");
  EXPECT_STREQ(e.what(), "Cannot claim runtime endpoint: Permission denied");
  EXPECT_EQ(orvik::rpc(pipe, orvik::object({{"op", "status"}}), 30000)["echo"]["op"].asString(), "status");
}

TEST_F(Rpc, FailuresOfKeepRunningOrTickStopTheServerAndPropagate) {
  std::atomic<int> calls{0};
  orvik::Error e = error_of([&] {
    orvik::serve(pipe, [] { return true; }, echo, [&] {
      if (++calls == 3) throw orvik::Error("IO_ERROR", "tick failed");
    });
  });
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_STREQ(e.what(), "tick failed");
  // The endpoint is free again.
  TestServer server(pipe, echo);
  server.wait_ready();
}

TEST_F(Rpc, PeersOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (!orvik_test::others_can_reach(dir.path())) GTEST_SKIP() << "the temporary folder is private";
  std::atomic<int> calls{0};
  TestServer server(pipe, [&](const Json::Value& request) {
    ++calls;
    return echo(request);
  });
  server.wait_ready();
  calls = 0;
  // Open the way on purpose, so that only the peer check stands between.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(fs::path(pipe).parent_path().c_str(), 0755);
  ::chmod(pipe.c_str(), 0777);
  orvik::Child client({"child-role", "rpc-as-nobody", pipe}, dir / "log", false);
  EXPECT_EQ(client.line(30000), "greeting 2");
  EXPECT_TRUE(client.wait(30000));
  EXPECT_EQ(calls, 0);

  // And a client refuses a server of another user.
  std::string foreign = (dir / "foreign.sock").string();
  orvik::Child rogue({"child-role", "serve-as-nobody", foreign}, dir / "log", false);
  ASSERT_EQ(rogue.line(30000), "listening");
  orvik::Error e = error_of([&] { orvik::rpc(foreign, orvik::object({{"op", "status"}}), 30000); });
  EXPECT_EQ(e.code, "STATE_UNKNOWN");
  EXPECT_STREQ(e.what(), "Permission denied");
}

}  // namespace
