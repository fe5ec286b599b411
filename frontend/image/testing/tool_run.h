// Runs a peer program (the package kit, openssl, date, sha256sum) as a child
// of the test, feeding its standard input and collecting both outputs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

// Runs a child program with its three standard streams on pipes and returns its exit code and
// output. One poll loop feeds the input and drains both outputs together, so neither side can
// stall on a full pipe while the other waits. The child is reaped after both outputs have closed.
// The kit runner puts the interpreter and script in front of the arguments and takes the same
// path.
extern char** environ;

#include "frontend/platform/test_support.h"

namespace orvik_test {

struct ToolResult {
  int status = -1;  // exit code, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline ToolResult run_tool(const std::vector<std::string>& argv, const std::string& input = std::string()) {
  // A child that stops reading must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the dup2 copies on 0, 1 and 2
  // stay open. If the child inherited in[1], it would hold its own input open and never see end of
  // file.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent then drops the child's ends; an open out[1] or err[1] here would keep the reads
  // below from ever reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  ToolResult result;
  std::size_t written = 0;
  int writer = in[1];
  // With no input the pipe closes at once, so a child that reads standard input sees end of file.
  if (input.empty()) {
    ::close(writer);
    writer = -1;
  }
  int readers[2] = {out[0], err[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  while (writer >= 0 || readers[0] >= 0 || readers[1] >= 0) {
    // A finished stream is -1, which poll skips and reports with no events.
    pollfd fds[3] = {{writer, POLLOUT, 0}, {readers[0], POLLIN, 0}, {readers[1], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (writer >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = ::write(writer, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Any error but a full pipe, such as EPIPE from a child that stopped reading, ends the input
      // early without failing the run.
      if (n < 0 && errno != EAGAIN) written = input.size();
      if (written == input.size()) {
        ::close(writer);
        writer = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      // POLLHUP may come without POLLIN; the read then returns 0 and closes this stream.
      if (readers[i] < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t n = ::read(readers[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(readers[i]);
        readers[i] = -1;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

inline std::string from_hex(const std::string& hex) {
  std::string bytes;
  // "0aff" gives the bytes 0x0a and 0xff; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The package kit, run by Debian's interpreter.
inline ToolResult run_kit(std::vector<std::string> args, const std::string& input = std::string()) {
  // Inserted before the interpreter, so the final order is interpreter, kit, arguments.
  args.insert(args.begin(), ORVIK_PACKAGE_KIT);
  args.insert(args.begin(), "/usr/bin/python3");
  return run_tool(args, input);
}

}  // namespace orvik_test
