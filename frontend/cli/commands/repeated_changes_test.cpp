// Changes asked again under their request id, as a user whose answer was
// lost repeats them with the built executable: power operations on a machine
// run by the real engine, the web service's switches and password, and the
// media catalogue. Each is journaled in the data root and its repeat answers
// the first outcome, byte for byte, without acting again. Also how a
// recording start is refused before anything starts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <json/writer.h>

#include "frontend/cli/commands/test_process.h"

namespace {

namespace fs = std::filesystem;
using orvik_test::Words;

class RepeatedChanges : public orvik_test::CommandSession {
 protected:
  void TearDown() override {
    // A web service a case started goes with its home.
    run({"web", "disable"});
    CommandSession::TearDown();
  }
  // The whole answer line of `words`; a repeat must give the same line.
  std::string line(const Words& words) {
    command(words);
    return last_output_;
  }
  static std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
};

// A poweroff whose answer was lost is repeated after the machine stopped:
// the first outcome, not a second operation on a machine that no longer
// runs; the request can be looked up. A recording start is refused at once
// on a stopped machine, and on a running one when its output cannot be
// written, naming the path.
TEST_F(RepeatedChanges, PoweroffAndRecordStartOnTheRealEngine) {
  data({"create", "alpha", "--preset", "dos", "--disk-mib", "0", "--execution", "software"});
  const fs::path file = home_ / "plain-file";
  std::ofstream(file) << "not a directory";
  const Json::Value stopped = error({"record", "start", "alpha", "--output", (home_ / "x.mp4").string()});
  EXPECT_EQ(stopped["code"], "NOT_RUNNING");
  EXPECT_EQ(stopped["message"], "VM is stopped; start it before recording");

  data({"start", "alpha"});
  const Json::Value through_file = error({"record", "start", "alpha", "--output", (file / "x.mp4").string()});
  EXPECT_EQ(through_file["code"], "INVALID_ARGUMENT");
  EXPECT_NE(through_file["message"].asString().find("not a directory: " + (file / "x.mp4").string()),
            std::string::npos)
      << through_file;
  EXPECT_EQ(data({"record", "status", "alpha"})["state"], "idle");

  const std::string first = line({"poweroff", "alpha", "--request-id", "off-1"});
  EXPECT_EQ(orvik_test::parse(first)["ok"], true) << first;
  EXPECT_EQ(line({"poweroff", "alpha", "--request-id", "off-1"}), first);
  const Json::Value record = data({"request", "show", "off-1"});
  EXPECT_EQ(record["command"], "poweroff");
  EXPECT_EQ(record["state"], "completed");
  EXPECT_EQ(record["result"], orvik_test::parse(first));
  // Other arguments under the same id are another request.
  EXPECT_EQ(error({"shutdown", "alpha", "--request-id", "off-1"})["code"], "REQUEST_CONFLICT");
}

// Registering twice under one request id makes one entry; unregistering
// twice answers the first success instead of "not found".
TEST_F(RepeatedChanges, MediaCatalogueChanges) {
  const fs::path image = home_ / "disk.img";
  std::ofstream(image) << std::string(4096, '\0');
  const Words add = {"media-catalog", "register", "--path", image.string(), "--format", "raw", "--request-id", "reg-1"};
  const std::string registered = line(add);
  EXPECT_EQ(line(add), registered);
  const Json::Value list = data({"media-catalog", "list"});
  ASSERT_EQ(list.size(), 1u);
  const std::string id = list[0]["id"].asString();
  EXPECT_EQ(data({"request", "show", "reg-1"})["state"], "completed");

  const Words remove = {"media-catalog", "unregister", id, "--request-id", "unreg-1"};
  const std::string unregistered = line(remove);
  EXPECT_EQ(orvik_test::parse(unregistered)["ok"], true);
  EXPECT_EQ(line(remove), unregistered);
  EXPECT_TRUE(data({"media-catalog", "list"}).empty());
}

// A password reset asked twice changes the password once and answers it
// both times; the journal keeps it sealed, never as plain text. Enabling and
// disabling answer their first outcome too.
TEST_F(RepeatedChanges, WebSwitchesAndPasswordReset) {
  const std::string port = std::to_string(free_port());
  const Words enable = {"web", "enable", "--port", port, "--request-id", "web-on-1"};
  const std::string enabled = line(enable);
  ASSERT_EQ(orvik_test::parse(enabled)["ok"], true) << enabled;
  EXPECT_EQ(line(enable), enabled);

  const Words reset = {"web", "password", "reset", "--request-id", "pw-1"};
  const std::string first = line(reset);
  const std::string password = orvik_test::parse(first)["data"]["password"].asString();
  ASSERT_EQ(password.size(), 64u) << first;
  EXPECT_EQ(line(reset), first);
  EXPECT_EQ(data({"web", "password", "show"})["password"], password);
  const std::string stored = read_text(root() / "requests" / "pw-1.json");
  EXPECT_EQ(stored.find(password), std::string::npos);
  EXPECT_EQ(data({"request", "show", "pw-1"})["state"], "completed");

  const Words disable = {"web", "disable", "--request-id", "web-off-1"};
  const std::string disabled = line(disable);
  EXPECT_EQ(orvik_test::parse(disabled)["data"]["state"], "disabled");
  EXPECT_EQ(line(disable), disabled);
}

}  // namespace
