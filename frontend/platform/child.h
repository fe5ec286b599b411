// Child processes: this same executable started in another role.
//
// A supervised child lives in its own process group, is killed when its
// supervisor dies (the kernel's parent-death signal) and when its Child
// object is destroyed; its standard input and output are pipes to the
// parent. A detached child starts a session of its own and outlives the
// parent; its standard input and output are /dev/null. Both append their
// standard error to a log file and inherit no other descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orvik {

class Child {
 public:
  // Exit code reported while the child still runs.
  static constexpr int kStillActive = 259;

  // Starts the running executable with `arguments` (not including the
  // program). Returns only once the new program runs; throws IO_ERROR with
  // the system error text otherwise, leaving no process and no descriptor.
  Child(const std::vector<std::string>& arguments, const std::filesystem::path& log, bool detached);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Next line of the child's standard output, without its line feed (a
  // carriage return before it stays). Errors: ENGINE_FAILED "Engine exited
  // before response; inspect instance logs" when the output has ended,
  // "Engine output closed" on a read error, "Engine message too large" past
  // 4 MiB buffered; OUTCOME_UNKNOWN "Engine response timed out" when no
  // complete line arrives in `timeout_ms`. Supervised children only.
  std::string line(int timeout_ms);
  // Writes the bytes to the child's standard input as they are. Throws
  // OUTCOME_UNKNOWN "Engine pipe write failed". Supervised children only.
  void write(const std::string& bytes);
  // True when the child has ended within `timeout_ms` (-1: no limit).
  bool wait(int timeout_ms);
  bool alive() const;
  // The exit status; kStillActive while it runs; 1 after terminate(); 128 +
  // the signal number when a signal ended it; -1 when it cannot be read.
  int exit_code() const;
  // Ends a running child (and, when supervised, its process group) with
  // exit code 1 and waits up to 5000 ms for it to be gone.
  void terminate();

  pid_t process_id() const { return pid_; }
  bool supervised() const { return supervised_; }

 private:
  bool reap(int timeout_ms) const;

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int pidfd_ = -1;
  bool supervised_ = false;
  mutable bool exited_ = false;
  mutable int status_ = 0;
  bool terminated_ = false;
  std::string pending_;
};

}  // namespace orvik
