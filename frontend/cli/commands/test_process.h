// Running the built executable from tests: a private per-user folder for
// every test (HOME, LOCALAPPDATA, XDG_*), one run with its exit status and
// both output streams, and the checks of a one-line result envelope.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cmake/test-environment.h"

namespace orvik_test {

using Words = std::vector<std::string>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// A private home for every run: data root, LOCALAPPDATA, XDG_* and HOME all
// point into a temporary directory of the fixture.
class CliProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("ORVIK_EXE");
    ASSERT_NE(exe, nullptr) << "ORVIK_EXE is not set";
    exe_ = exe;
    char tmpl[] = "/tmp/orvik-cli-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    for (const char* d : {"home", "local", "data", "config", "cache", "state", "runtime"}) {
      std::filesystem::create_directories(home_ / d);
    }
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);
  }
  // What the test left running in its home (a supervisor still writing a
  // machine's last runtime record after an accepted `poweroff`, an engine
  // of a machine the test did not stop) is ended before the home goes.
  void TearDown() override {
    end_processes_of_home();
    for (int attempt = 0;; ++attempt) {
      std::error_code failed;
      std::filesystem::remove_all(home_, failed);
      if (!failed || attempt == 100) break;
      ::usleep(10000);
    }
  }

  // The processes started in this test's folders: they carry its runtime
  // folder in their environment.
  std::vector<pid_t> processes_of_home() const {
    std::vector<pid_t> found;
    const std::string mark = "XDG_RUNTIME_DIR=" + (home_ / "runtime").string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* entry = ::readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
      // A process that ends meanwhile reads as an empty text.
      const std::string variables = '\0' + orvik_test_proc_text(static_cast<pid_t>(pid), "environ") + '\0';
      const bool ours = variables.find('\0' + mark + '\0') != std::string::npos;
      const std::string line = orvik_test_proc_text(static_cast<pid_t>(pid), "stat");
      const auto close = line.rfind(')');
      const bool zombie = close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
      if (ours && !zombie) found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return found;
  }
  void end_processes_of_home() const {
    std::vector<pid_t> left = processes_of_home();
    for (int round = 0; !left.empty() && round < 1000; ++round, left = processes_of_home()) {
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      ::usleep(10000);
    }
    EXPECT_TRUE(left.empty()) << "processes of the test's home outlived SIGKILL";
  }

  // The environment of every run: the private folders only.
  std::vector<std::string> environment() const {
    std::vector<std::string> env = {"HOME=" + (home_ / "home").string(),           "LOCALAPPDATA=" + (home_ / "local").string(),
            "XDG_DATA_HOME=" + (home_ / "data").string(),  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
            "XDG_CACHE_HOME=" + (home_ / "cache").string(), "XDG_STATE_HOME=" + (home_ / "state").string(),
            "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(), "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    return env;
  }

  Outcome run(const Words& words) {
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), words.begin(), words.end());
    return spawn(argv, environment(), in_child_);
  }

  // Starts the product with `words` in the private folders, output
  // discarded, without waiting; returns its process id.
  pid_t start(const Words& words) {
    std::vector<std::string> env = environment();
    std::vector<std::string> argv = {exe_};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    // Ended with the test program when it is killed.
    std::string test_home = orvik_test_home_entry();
    cenv.push_back(test_home.data());
    cenv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    return pid;
  }

  static Outcome spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       void (*in_child)() = nullptr) {
    Outcome r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    // Ended with the test program when it is killed.
    std::string test_home = orvik_test_home_entry();
    cenv.push_back(test_home.data());
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      dup2(devnull, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      if (in_child) in_child();
      execve(cargv[0], cargv.data(), cenv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_fds = 2;
    while (open_fds > 0) {
      if (poll(fds, 2, 60000) <= 0) break;  // a generous deadline for a loaded machine
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
        } else {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) close(f.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
  }

  std::string exe_;
  std::filesystem::path home_;
  // Added to the environment of every run, and called in every child just
  // before it becomes the executable (process limits, signal dispositions).
  std::vector<std::string> extra_env_;
  void (*in_child_)() = nullptr;
};

inline Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Exactly one line on the stream, a JSON envelope; returns it.
inline Json::Value one_envelope(const std::string& stream) {
  EXPECT_FALSE(stream.empty());
  EXPECT_EQ(stream.back(), '\n');
  EXPECT_EQ(stream.find('\n'), stream.size() - 1) << stream;
  Json::Value env = parse(stream);
  EXPECT_EQ(env["schema_version"].asInt(), 1);
  EXPECT_TRUE(std::regex_match(env["observed_at"].asString(),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")));
  return env;
}

// Commands against the private default data root, each answered by exactly
// one envelope whose exit code matches its outcome.
class CommandSession : public CliProcess {
 protected:
  Json::Value command(const Words& words) {
    Outcome r = run(words);
    EXPECT_EQ(r.err, "");
    Json::Value env = one_envelope(r.out);
    EXPECT_EQ(r.status, env["ok"].asBool() ? 0 : 2) << r.out;
    last_output_ = r.out;
    return env;
  }
  // A command that must succeed; returns its data.
  Json::Value data(const Words& words) {
    Json::Value env = command(words);
    EXPECT_TRUE(env["ok"].asBool()) << last_output_;
    return env["data"];
  }
  // A command that must fail; returns its error.
  Json::Value error(const Words& words) {
    Json::Value env = command(words);
    EXPECT_FALSE(env["ok"].asBool()) << last_output_;
    return env["error"];
  }
  Json::Value create(const std::string& name) {
    return data({"create", name, "--preset", "dos", "--disk-mib", "0", "--request-id", "create-" + name});
  }
  // Gives NAME's disk0 a qcow2 header the front end takes but no engine
  // can open (its cluster size is 1 byte), so that its engine stops at
  // start-up: a start that fails in the engine.
  void break_engine_start(const std::string& name) {
    const std::string bad = (home_ / (name + "-broken.qcow2")).string();
    std::string header(104, '\0');
    header.replace(0, 8, std::string("QFI\xfb\0\0\0\3", 8));
    std::ofstream(bad, std::ios::binary) << header;
    const Json::Value config = data({"show", name})["config"];
    data({"media", "attach", name, "--device", "disk0", "--path", bad, "--format", "qcow2", "--writable",
          "--revision", std::to_string(config["config_revision"].asUInt())});
  }
  std::filesystem::path root() const { return home_ / "local" / "orvik" / "data"; }
  std::filesystem::path vm_dir(const Json::Value& config) const {
    return root() / "vms" / config["vm_id"].asString();
  }
  // Writes `value` as a JSON file under the test's home; returns its path.
  std::string write_document(const std::string& name, const Json::Value& value) {
    const std::filesystem::path file = home_ / name;
    std::ofstream(file) << value.toStyledString();
    return file.string();
  }

  std::string last_output_;
};

}  // namespace orvik_test
