// The README's how-to for the cloud and a second computer, run as a user
// types it: the shell lines of its blocks, taken from README.md itself (so
// the text and this test cannot drift apart), fed to bash in order from the
// top of the source tree with the built orvik first on the PATH. A command
// that fails ends the run (errexit, also in the shell the how-to opens).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines of the ```sh blocks between the how-to's two markers.
std::string howto_script(const std::string& readme) {
  const std::string begin = "<!-- how-to: cloud and nodes -->", end = "<!-- end of how-to -->";
  const std::size_t from = readme.find(begin), to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return {};
  std::istringstream text(readme.substr(from, to - from));
  std::string line, script;
  bool in_block = false;
  while (std::getline(text, line)) {
    if (line == "```sh") {
      in_block = true;
    } else if (line == "```") {
      in_block = false;
    } else if (in_block) {
      script += line + "\n";
    }
  }
  return script;
}

TEST(ReadmeHowto, TheCloudAndTwoComputersWorkAsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the how-to's private network needs root or user namespaces";
  const std::string script = howto_script(slurp(fs::path(ORVIK_SOURCE_DIR) / "README.md"));
  ASSERT_NE(script.find("cloud_server.py"), std::string::npos) << "no how-to in README.md";
  ASSERT_NE(script.find("unshare"), std::string::npos);
  const char* exe = std::getenv("ORVIK_EXE");
  ASSERT_NE(exe, nullptr);
  const fs::path log = fs::path(std::getenv("HOME")) / "howto.log";
  const std::string path = fs::path(exe).parent_path().string() + ":" + std::getenv("PATH");

  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (::chdir(ORVIK_SOURCE_DIR) != 0) _exit(126);
    ::setenv("PATH", path.c_str(), 1);
    // Every shell of the how-to, the one it opens too, stops at a failure.
    ::setenv("SHELLOPTS", "errexit:pipefail:xtrace", 1);
    ::execl("/bin/bash", "bash", "-s", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  // The shell reads its input byte by byte from a pipe, so the shell the
  // how-to opens reads the lines after it, as if they were typed there.
  ASSERT_EQ(::write(in[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::kill(-pid, SIGKILL);  // whatever a failed run left behind
  const std::string output = slurp(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // What the lines claim happened, from their own outputs.
  const fs::path home = std::getenv("HOME");
  EXPECT_NE(output.find("\"label\":\"v1\""), std::string::npos) << output;
  EXPECT_NE(output.find("\"used_bytes\":"), std::string::npos);
  EXPECT_EQ(output.find("\"used_bytes\":0"), std::string::npos) << output;
  EXPECT_NE(output.find("\"node_name\":\"nodeB\""), std::string::npos) << output;
  EXPECT_GT(fs::file_size(home / "orvik-lab" / "a" / "vm1.png"), 0u);
  EXPECT_NE(output.find("\"name\":\"own-copy\""), std::string::npos) << output;
}

}  // namespace
