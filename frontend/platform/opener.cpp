/*
 * Checks that an address is a plain web address, then forks a child that runs xdg-open on it, and
 * polls that child for up to 5 seconds to turn an early failure into an exception.
 */
#include "frontend/platform/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frontend/platform/error.h"

namespace orvik {

namespace {

bool web_address(const std::string& address) {
  auto starts = [&](const char* prefix) { return address.rfind(prefix, 0) == 0; };
  if (!starts("http://") && !starts("https://")) return false;
  for (unsigned char c : address) {
    if (c <= 0x20 || c == 0x7F) return false;  // one argument, no control characters or spaces
  }
  return address.size() > (starts("https://") ? 8u : 7u);
}

}  // namespace

void open_web_address(const std::string& address) {
  if (!web_address(address)) throw Error("OPEN_FAILED", "Only http and https addresses can be opened");
  pid_t pid = fork();
  if (pid < 0) throw Error("OPEN_FAILED", "Cannot start xdg-open");
  if (pid == 0) {
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    close_range(3, ~0U, 0);
    // An ignored signal stays ignored across exec, so the default is restored for the opener.
    signal(SIGPIPE, SIG_DFL);
    execlp("xdg-open", "xdg-open", address.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec failed. The parent's loop sees the non-zero status and throws; _exit
    // skips the exit handlers copied from the parent.
    _exit(127);
  }
  // A failure shows within 5 seconds; an opener still running has handed
  // the address on and is left to finish (reaped in the background).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
      throw Error("OPEN_FAILED", "The browser could not be started");
    }
    if (done < 0) throw Error("OPEN_FAILED", "The browser could not be started");
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace orvik
