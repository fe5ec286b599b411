#include "frontend/platform/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/fd.h"
#include "frontend/platform/host.h"
#include "frontend/platform/lock.h"

extern char** environ;

namespace orvik {

namespace {

constexpr size_t kReadChunk = 16384;
constexpr size_t kMaxPending = 4194304;

// The parent-death signal of a child is tied to the thread that forked it,
// not to the process. Supervised children are therefore forked by one
// thread that lives as long as the process, so that a child dies with its
// supervisor and not with whichever thread happened to start it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner();  // never destroyed: the thread outlives static destruction
    return *spawner;
  }

  // Runs the task on the spawner thread. In a copy of the process made by a
  // fork without exec the thread does not exist: the task runs right here.
  void run(const std::function<void()>& task) {
    if (::getpid() != owner_) {
      task();
      return;
    }
    std::unique_lock<std::mutex> guard(mutex_);
    uint64_t ticket = ++queued_;
    tasks_.push_back(&task);
    wake_.notify_all();
    done_.wait(guard, [&] { return finished_ >= ticket; });
  }

 private:
  Spawner() : owner_(::getpid()) {
    // The thread starts with every signal blocked, so that signal handlers of
    // the process run elsewhere; children reset their mask before exec.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
      wake_.wait(guard, [&] { return !tasks_.empty(); });
      const std::function<void()>* task = tasks_.front();
      tasks_.pop_front();
      guard.unlock();
      try {
        (*task)();
      } catch (...) {
        // the caller sees that no child was started
      }
      guard.lock();
      ++finished_;
      done_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<const std::function<void()>*> tasks_;
  uint64_t queued_ = 0;
  uint64_t finished_ = 0;
};

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Marks every descriptor from 3 up as close-on-exec. Runs in the forked
// child, so it uses only async-signal-safe calls.
void close_extra_descriptors_on_exec() {
  if (::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 1048576) max = 1048576;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

struct Launch {
  const std::vector<std::string>* arguments;
  std::string program;
  bool detached;
  int child_in, child_out, child_err;
  pid_t pid = -1;
  int error = 0;
};

[[noreturn]] void exec_child(const Launch& l, char** argv, int report, pid_t parent) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (l.detached) {
    ::setsid();
  } else {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The supervisor may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  // Move the three descriptors above 2 first so that dup2 never meets a
  // descriptor already in place (which would keep its close-on-exec flag).
  int in = ::fcntl(l.child_in, F_DUPFD, 3);
  int out = ::fcntl(l.child_out, F_DUPFD, 3);
  int err = ::fcntl(l.child_err, F_DUPFD, 3);
  if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  close_extra_descriptors_on_exec();
  // /proc/self/exe runs exactly the image of the parent, even when the file
  // on disk was replaced meanwhile.
  ::execve("/proc/self/exe", argv, environ);
  ::execve(l.program.c_str(), argv, environ);
  int e = errno;
  (void)!::write(report, &e, sizeof e);
  ::_exit(127);
}

void launch(Launch& l) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(l.program.c_str()));
  for (const std::string& a : *l.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    l.error = errno;
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) exec_child(l, argv.data(), report[1], parent);
  int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    l.error = fork_error;
    return;
  }
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    l.error = child_error ? child_error : EIO;
    return;
  }
  l.pid = pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& arguments, const std::filesystem::path& log, bool detached)
    : supervised_(!detached) {
  ignore_sigpipe();
  Launch l{&arguments, executable().string(), detached, -1, -1, -1};

  if (log.has_parent_path()) create_private_directories(log.parent_path());
  UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kOwnerOnlyFileMode));
  if (log_fd.get() < 0) throw Error("IO_ERROR", system_error_text());

  UniqueFd child_in, child_out, parent_in, parent_out;
  if (detached) {
    child_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (child_in.get() < 0) throw Error("IO_ERROR", system_error_text());
    child_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (child_out.get() < 0) throw Error("IO_ERROR", system_error_text());
  } else {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error("IO_ERROR", system_error_text());
    child_in.reset(p[0]);
    parent_in.reset(p[1]);
    if (::pipe2(p, O_CLOEXEC) != 0) throw Error("IO_ERROR", system_error_text());
    parent_out.reset(p[0]);
    child_out.reset(p[1]);
    // line() never blocks in a read.
    ::fcntl(parent_out.get(), F_SETFL, ::fcntl(parent_out.get(), F_GETFL) | O_NONBLOCK);
  }
  l.child_in = child_in.get();
  l.child_out = child_out.get();
  l.child_err = log_fd.get();

  if (detached) {
    launch(l);
  } else {
    Spawner::instance().run([&l] { launch(l); });
  }
  if (l.pid < 0) throw Error("IO_ERROR", system_error_text(l.error));

  pid_ = l.pid;
  input_ = parent_in.release();
  output_ = parent_out.release();
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Child::~Child() {
  if (supervised_ && pid_ > 0) {
    if (alive()) terminate();
    // Whatever the child left in its process group goes with it; the
    // unreaped leader keeps the group id from being reused until now.
    ::kill(-pid_, SIGKILL);
  }
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (pid_ <= 0) return;
  if (supervised_ || reap(0)) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    // A detached child goes on running; collect its exit status when it ends
    // so that it does not linger as a zombie.
    pid_t pid = pid_;
    std::thread([pid] {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

bool Child::reap(int timeout_ms) const {
  if (exited_) return true;
  if (pid_ <= 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    siginfo_t info {};
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid_) {
      exited_ = true;
      status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
      return true;
    }
    if (rc != 0 && errno == EINTR) continue;
    if (rc != 0) {
      // Someone else collected it (or SIGCHLD is ignored): it is gone.
      exited_ = true;
      status_ = -1;
      return true;
    }
    int wait_ms;
    if (timeout_ms < 0) {
      wait_ms = -1;
    } else {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    if (pidfd_ >= 0) {
      struct pollfd p {pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      ::poll(nullptr, 0, wait_ms < 0 || wait_ms > 10 ? 10 : wait_ms);
    }
  }
}

std::string Child::line(int timeout_ms) {
  auto start = std::chrono::steady_clock::now();
  char buffer[kReadChunk];
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string result = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return result;
    }
    if (output_ < 0) throw Error("ENGINE_FAILED", "Engine output closed");
    ssize_t n = ::read(output_, buffer, sizeof buffer);
    if (n > 0) {
      pending_.append(buffer, static_cast<size_t>(n));
      if (pending_.size() > kMaxPending) throw Error("ENGINE_FAILED", "Engine message too large");
      continue;
    }
    if (n == 0) throw Error("ENGINE_FAILED", "Engine exited before response; inspect instance logs");
    if (errno == EINTR) continue;
    if (errno != EAGAIN) throw Error("ENGINE_FAILED", "Engine output closed");
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::milliseconds(timeout_ms) - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::steady_clock::now() - start);
      if (left.count() <= 0) throw Error("OUTCOME_UNKNOWN", "Engine response timed out");
      wait_ms = static_cast<int>(left.count());
    }
    struct pollfd p {output_, POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
}

void Child::write(const std::string& bytes) {
  if (input_ < 0) throw Error("OUTCOME_UNKNOWN", "Engine pipe write failed");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("OUTCOME_UNKNOWN", "Engine pipe write failed");
    done += static_cast<size_t>(n);
  }
}

bool Child::wait(int timeout_ms) { return reap(timeout_ms); }

bool Child::alive() const { return pid_ > 0 && !reap(0); }

int Child::exit_code() const {
  if (pid_ <= 0) return -1;
  if (!reap(0)) return kStillActive;
  if (terminated_ && status_ == 128 + SIGKILL) return 1;
  return status_;
}

void Child::terminate() {
  if (!alive()) return;
  ::kill(supervised_ ? -pid_ : pid_, SIGKILL);
  terminated_ = true;
  reap(5000);
}

}  // namespace orvik
