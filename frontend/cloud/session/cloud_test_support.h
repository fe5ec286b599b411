// The tests' peer: a private home and the loopback cloud test server
// (frontend/cloud/testing/cloud_server.py) as a real HTTPS process, with
// cloud.json pointing at it. The server is killed by its PID afterwards.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frontend/cloud/session/http.h"
#include "frontend/cloud/session/session.h"
#include "frontend/platform/error.h"
#include "frontend/platform/json.h"

namespace orvik_cloud_test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void spit(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `sha256sum` of every file under `folder`, in name order: two equal
// digests mean no file was added, removed or changed in between.
inline std::string folder_sha256(const std::filesystem::path& folder) {
  const std::string command = "cd '" + folder.string() + "' && find . -type f -print0 | sort -z | xargs -0 sha256sum";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The error an action throws; code "" when none.
template <typename F>
orvik::Error error_of(F&& action) {
  try {
    action();
  } catch (const orvik::Error& e) {
    return e;
  }
  return orvik::Error("", "");
}

// Starts the test server with `arguments` (its folder, --listen ...) in the
// working directory `cwd` (the test's own when empty); `hello` gets the
// line it prints once it serves. Its PID; it dies with the test process.
inline pid_t spawn_cloud_server(const std::vector<std::string>& arguments, const std::filesystem::path& cwd,
                                Json::Value& hello) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(126);
    ::dup2(out[1], 1);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<const char*> argv = {"/usr/bin/python3", ORVIK_CLOUD_SERVER};
    for (const std::string& a : arguments) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    ::execv("/usr/bin/python3", const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  hello = orvik::decode(line);
  return pid;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  Json::Value envelope;  // the last JSON line of the output
};

// The server process and a private home, usable without GoogleTest (the
// benchmarks start it too). Failures to start throw std::runtime_error.
class CloudPeer {
 public:
  void open_home() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-cloud-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base = pattern;
    ::chmod(base.c_str(), 0711);
    for (const auto& [name, dir] : std::vector<std::pair<const char*, const char*>>{
             {"LOCALAPPDATA", "appdata"}, {"HOME", "home"}, {"XDG_DATA_HOME", "data"},
             {"XDG_CONFIG_HOME", "config"}, {"XDG_RUNTIME_DIR", "run"}, {"XDG_CACHE_HOME", "cache"}}) {
      std::filesystem::create_directories(base / dir);
      ::chmod((base / dir).c_str(), 0711);
      remember(name);
      ::setenv(name, (base / dir).c_str(), 1);
    }
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY", "no_proxy",
                              "NO_PROXY", "BROWSER", "DISPLAY", "XDG_CURRENT_DESKTOP"}) {
      remember(proxy);
      ::unsetenv(proxy);
    }
  }

  void close_home() {
    stop_server();
    for (const auto& [name, value] : saved) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    saved.clear();
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }

  // `listen`: further addresses the server also answers on (same port).
  void start_server(const std::vector<std::string>& listen = {}) {
    const std::filesystem::path dir = base / "server";
    std::filesystem::create_directories(dir);
    std::vector<std::string> arguments = {dir.string()};
    for (const std::string& address : listen) arguments.insert(arguments.end(), {"--listen", address});
    Json::Value hello;
    server_pid = spawn_cloud_server(arguments, {}, hello);
    port = hello["port"].asInt();
    ca_file = hello["ca_file"].asString();
    origin = "https://localhost:" + std::to_string(port);
    write_settings(orvik::object({{"api_base_url", origin + "/api/v1"},
                                  {"account_base_url", origin + "/client/v1"},
                                  {"ca_file", ca_file}}));
  }

  void stop_server() {
    if (server_pid > 0) {
      ::kill(server_pid, SIGKILL);
      int status = 0;
      ::waitpid(server_pid, &status, 0);
      server_pid = -1;
    }
  }

  std::filesystem::path settings_file() const { return base / "config" / "orvik" / "cloud.json"; }
  void write_settings(const Json::Value& value) { spit(settings_file(), orvik::encode(value)); }
  std::filesystem::path cloud_folder() const { return base / "appdata" / "orvik" / "cloud"; }

  // A request of the test's own to the server (control paths included).
  Json::Value control(const std::string& method, const std::string& path, const Json::Value& body = Json::Value()) {
    orvik::CloudHttpRequest request;
    request.method = method;
    request.url = origin + path;
    if (method != "GET") request.body = orvik::encode(body.isNull() ? Json::Value(Json::objectValue) : body);
    request.response_limit = 67108864;
    request.timeout_ms = 30000;
    const orvik::CloudHttpResponse response = orvik::cloud_https(request);
    return response.body.empty() ? Json::Value() : orvik::decode(response.body);
  }
  void script(const std::string& method, const std::string& path, const Json::Value& answers) {
    control("POST", "/test/script", orvik::object({{"method", method}, {"path", path}, {"answers", answers}}));
  }
  void settings(const Json::Value& value) { control("POST", "/test/settings", value); }
  // The server's request log, optionally only the entries whose path starts with `prefix`.
  Json::Value log(const std::string& prefix = "") {
    Json::Value all = control("GET", "/test/log");
    Json::Value out(Json::arrayValue);
    for (const auto& entry : all) {
      if (entry["path"].asString().rfind(prefix, 0) == 0) out.append(entry);
    }
    return out;
  }
  void reset_log() { control("POST", "/test/reset_log"); }

  // Runs the built executable with the test's environment; stdin is a pipe
  // that is closed at once. `pty` runs it under script(1) instead.
  ProgramRun orvik(const std::vector<std::string>& args, bool pty = false, const std::vector<std::string>& env = {}) {
    const char* exe = std::getenv("ORVIK_EXE");
    std::vector<std::string> argv;
    if (pty) {
      std::string line = std::string("exec '") + (exe ? exe : "orvik") + "'";
      for (const auto& a : args) line += " '" + a + "'";
      argv = {"/usr/bin/script", "-qec", line, "/dev/null"};
    } else {
      argv = {exe ? exe : "orvik"};
      argv.insert(argv.end(), args.begin(), args.end());
    }
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> raw;
      for (auto& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv(raw[0], raw.data());
      _exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    ProgramRun run;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    size_t end = run.out.find_last_of('}');
    size_t start = end == std::string::npos ? std::string::npos : run.out.rfind("{\"data\"", end);
    if (start != std::string::npos) {
      try {
        run.envelope = orvik::decode(run.out.substr(start, end - start + 1));
      } catch (const orvik::Error&) {
      }
    }
    return run;
  }

  // Signs in through the library: a pending authorization, its approval at
  // the server (by USER, the server's first user when empty) and the wait
  // that receives the session.
  Json::Value sign_in(const std::string& user = "") {
    settings(orvik::object({{"next_poll_ms", 0}}));
    const Json::Value pending = orvik::cloud_login_command(orvik::object({{"no_wait", true}}), "signin-1");
    Json::Value approval = orvik::object({{"user_code", pending["data"]["user_code"]}});
    if (!user.empty()) approval["user"] = user;
    control("POST", "/test/approve", approval);
    return orvik::cloud_login_command(orvik::object({{"wait", true}, {"resume", "signin-1"}}), "signin-2");
  }

  // A private home, the server started in it and a session signed in:
  // whether the sign-in succeeded.
  bool open_signed_in() {
    open_home();
    start_server();
    return sign_in()["data"]["status"] == "signed_in";
  }

  std::filesystem::path base;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  pid_t server_pid = -1;
  int port = 0;
  std::string ca_file;
  std::string origin;
};

class CloudTest : public ::testing::Test, public CloudPeer {
 protected:
  void SetUp() override {
    open_home();
    start_server();
  }
  void TearDown() override { close_home(); }
};

}  // namespace orvik_cloud_test
