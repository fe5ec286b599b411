/*
 * Tests the child-process class by starting this same executable again in small scripted roles. A
 * constructor function looks at the arguments before main, and when the first is "child-role" it
 * plays the role and ends the process, so a child never reaches the test framework. Roles report
 * through standard output in lines, which the tests read with line(), and arbitrary bytes travel
 * as hex so that they survive both the argument list and the line splitting. The tests then
 * compare lines, exit codes, error codes and the state in /proc. Generous limits such as 30000 ms
 * only bound a hang, while short ones are meant to expire.
 */
#include "frontend/platform/child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frontend/platform/error.h"
#include "frontend/platform/files.h"
#include "frontend/platform/host.h"
#include "frontend/platform/lock.h"
#include "frontend/platform/test_support.h"

// The test executable is also the program that Child starts: a constructor
// runs before the test framework and plays the role that the first argument
// names, then ends the process.
namespace {

// Writes straight to descriptor 1, because the roles leave through _exit, which flushes no stream
// buffers. A pipe may take only part of the bytes, hence the loop. When the reader is gone the
// role ends with 90, a code of its own.
void say(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n <= 0) ::_exit(90);
    done += static_cast<size_t>(n);
  }
}

using orvik_test::unhex;
std::string hex(const std::string& bytes) { return orvik_test::hex_of(bytes); }

// Runs one role and never returns. The operands argv[3] and argv[4] are read without a check, so a
// test must pass those its role uses. An unknown role falls through to exit code 99, and the other
// unusual codes (90 to 93) likewise tell a broken setup from a tested result.
[[noreturn]] void play(int argc, char** argv) {
  std::string role = argv[2];
  if (role == "echo") {  // copies standard input to standard output
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) ::_exit(0);
      say(std::string(buffer, static_cast<size_t>(n)));
    }
  }
  // Staying alive keeps the output pipe open, so a reader asking for one line too many meets a
  // timeout and not the end of output.
  if (role == "print") {  // prints hex-decoded bytes, then waits for stdin to close
    say(unhex(argv[3]));
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  // The counterpart of "print": the output ends right after the bytes, so an unfinished line is
  // followed by end of file.
  if (role == "print-exit") {  // prints hex-decoded bytes and exits at once
    say(unhex(argv[3]));
    ::_exit(0);
  }
  if (role == "big") {  // a line of n bytes
    size_t n = std::strtoull(argv[3], nullptr, 10);
    say(std::string(n, 'x') + "\n");
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
  }
  if (role == "exit") ::_exit(std::atoi(argv[3]));
  if (role == "sleep") {
    for (;;) ::pause();
  }
  if (role == "stderr") {  // appends to the log through standard error
    std::string text = std::string(argv[3]) + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(0);
  }
  if (role == "args") {  // every argument as one hex line
    for (int i = 3; i < argc; ++i) say(hex(argv[i]) + "\n");
    say("end\n");
    ::_exit(0);
  }
  // The names are collected into one string first, so the listing arrives as a single line. The
  // second line holds process group, session and process id, in that order.
  if (role == "fds") {  // open descriptors and process group facts
    std::string line;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      line += entry.path().filename().string() + " ";
    }
    say(line + "\n");
    say(std::to_string(::getpgid(0)) + " " + std::to_string(::getsid(0)) + " " + std::to_string(::getpid()) + "\n");
    ::_exit(0);
  }
  if (role == "spawn") {  // starts a child of argv[3] kind running "sleep", reports its pid, waits
    bool detached = std::string(argv[3]) == "detached";
    // Never deleted: this process is meant to be killed, so no destructor ends the inner child.
    // What happens to it then depends on the kernel's parent-death signal alone.
    auto* child = new orvik::Child({"child-role", "sleep"}, argv[4], detached);
    say(std::to_string(child->process_id()) + "\n");
    for (;;) ::pause();
  }
  // The lock object's scope closes before _exit, which would run no destructors itself. A failed
  // lock is reported as its error code in place of "locked".
  if (role == "lock") {  // holds a lock until standard input gets a line (or ends)
    try {
      orvik::FileLock lock(argv[3], false);
      say("locked\n");
      char c;
      while (::read(0, &c, 1) > 0 && c != '\n') {
      }
    } catch (const orvik::Error& e) {
      say(e.code + "\n");
    }
    ::_exit(0);
  }
  if (role == "lock-as-nobody") {  // tries a lock without root rights
    // The group goes first, because after the user id has changed the process no longer has the
    // right to change its group. Setting real, effective and saved ids together leaves no way
    // back. Without root rights at the start the role ends with 91.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(91);
    try {
      orvik::FileLock lock(argv[3], false);
      say("locked\n");
    } catch (const orvik::Error& e) {
      say(e.code + " " + e.what() + "\n");
    }
    ::_exit(0);
  }
  if (role == "hold-open") {  // keeps a file open for writing
    int fd = ::open(argv[3], O_RDWR);
    say(fd >= 0 ? "open\n" : "failed\n");
    for (;;) ::pause();
  }
  if (role == "rpc-as-nobody") {  // connects as another user and reports the greeting
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(91);
    int fd = orvik_test::connect_unix(argv[3]);
    if (fd < 0) {
      say("connect " + std::to_string(errno) + "\n");
      ::_exit(0);
    }
    // 255 stays in place when recv delivers nothing, so "greeting 255" means that the connection
    // gave no byte.
    unsigned char greeting = 255;
    ::recv(fd, &greeting, 1, 0);
    say("greeting " + std::to_string(greeting) + "\n");
    ::_exit(0);
  }
  if (role == "serve-as-nobody") {  // listens as another user and greets like a server
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, argv[3], sizeof addr.sun_path - 1);
    // Binding comes before the change of user, so the socket file can be made in a directory that
    // the other user may not write to. Listening comes after it, because Linux records the
    // credentials that a connecting client sees for its peer at the time of listen().
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(92);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(91);
    if (::listen(fd, 8) != 0) ::_exit(93);
    say("listening\n");
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      unsigned char ready = 1;
      ::send(c, &ready, 1, MSG_NOSIGNAL);
    }
  }
  if (role == "crash-write") {  // dies between the flushed temporary file and the rename
    // SIGKILL cannot be caught, so no cleanup or destructor runs and the files stay as they are at
    // that moment. Exit code 0 would mean that the hook was not reached.
    orvik::testing::atomic_write_before_rename = [] { ::raise(SIGKILL); };
    orvik::atomic_write(argv[3], argv[4], true, true, false);
    ::_exit(0);
  }
  ::_exit(99);
}

// The C library on Linux passes argc and argv to constructor functions. Child({"child-role",
// "sleep"}, ...) arrives here as argc 3 with the role in argv[2]. A normal test run lacks the
// marker word and goes on to main.
__attribute__((constructor)) void child_role(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "child-role") == 0) play(argc, argv);
}

}  // namespace

namespace {

using orvik_test::error_of;
using orvik_test::read_file;
using orvik_test::TempDir;

std::string to_hex(const std::string& bytes) { return hex(bytes); }

bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a parent that is not us.
  if (pid <= 1 || ::kill(pid, 0) != 0) return true;
  // The command name stands in parentheses and may itself contain one, so the last ")" is
  // searched. In "42 (x) Z 1" it is at index 5 and the state letter at index 7. Text without a
  // parenthesis counts as not gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Polls because waitpid works only for a process's own children, and the tests use this for
// grandchildren. The check after the loop counts a process that went away during the last sleep.
bool wait_gone(pid_t pid, int ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return process_gone(pid);
}

// The tests' guard on signals: process groups (0, negative numbers), init,
// this process and a process of another parent are refused without a signal.
TEST(Child, TestsSignalOnlyCheckedProcesses) {
  TempDir dir;
  // The last value names the test's own process group, so a signal sent there would hit the test
  // run itself.
  for (pid_t refused : {pid_t(0), pid_t(-1), pid_t(1), ::getpid(), -::getpgrp()}) {
    EXPECT_FALSE(orvik_test::signal_checked(refused, 0, -1)) << refused;
  }
  orvik::Child child({"child-role", "sleep"}, dir / "log", false);
  const pid_t pid = child.process_id();
  EXPECT_EQ(orvik_test::parent_pid_of(pid), ::getpid());
  // The child's parent is this process and not process 1, so SIGKILL must be refused; the next
  // line shows that it was not sent.
  EXPECT_FALSE(orvik_test::signal_checked(pid, SIGKILL, 1));
  EXPECT_TRUE(child.alive());
  EXPECT_TRUE(orvik_test::signal_checked(pid, 0, ::getpid()));
  // Far above the highest process id that Linux hands out, so no such process can exist.
  EXPECT_EQ(orvik_test::parent_pid_of(999999999), -1);
}

TEST(Child, ArgumentsArriveExactly) {
  TempDir dir;
  std::vector<std::string> args = {"child-role", "args", "a\"b\\", "with spaces", "", "\xc3\xa9", "--", "-x"};
  orvik::Child child(args, dir / "log", false);
  // Starts at 2 because the role prints only what follows the marker and its own name. The hex
  // form shows quotes, backslashes and the two UTF-8 bytes unaltered.
  for (size_t i = 2; i < args.size(); ++i) EXPECT_EQ(child.line(30000), to_hex(args[i])) << i;
  EXPECT_EQ(child.line(30000), "end");
  EXPECT_TRUE(child.wait(30000));
  EXPECT_EQ(child.exit_code(), 0);
}

TEST(Child, LinesKeepCarriageReturnsAndSplitOneRead) {
  TempDir dir;
  orvik::Child child({"child-role", "print", to_hex("a\r\nb\nc\n")}, dir / "log", false);
  EXPECT_EQ(child.line(30000), "a\r");
  // Both remaining lines may already sit in the buffer: each call returns one.
  EXPECT_EQ(child.line(30000), "b");
  EXPECT_EQ(child.line(30000), "c");
  try {
    child.line(50);
    ADD_FAILURE() << "expected a timeout";
  } catch (const orvik::Error& e) {
    EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
    EXPECT_STREQ(e.what(), "Engine response timed out");
  }
}

TEST(Child, PartialLineSurvivesTimeout) {
  TempDir dir;
  orvik::Child child({"child-role", "echo"}, dir / "log", false);
  child.write("hel");
  // The timeout must leave "hel" buffered: the next write completes it to "hello", and "world" is
  // already the line after.
  EXPECT_EQ(error_of([&] { child.line(200); }).code, "OUTCOME_UNKNOWN");
  child.write("lo\nworld\n");
  EXPECT_EQ(child.line(30000), "hello");
  EXPECT_EQ(child.line(30000), "world");
}

TEST(Child, LineLimitCountsTheLineFeed) {
  TempDir dir;
  {
    // 4194303 bytes and the line feed make exactly 4194304, which is 4 MiB and still allowed. One
    // more byte in the second case passes the limit.
    orvik::Child child({"child-role", "big", "4194303"}, dir / "log", false);
    EXPECT_EQ(child.line(60000).size(), 4194303u);
  }
  {
    orvik::Child child({"child-role", "big", "4194304"}, dir / "log", false);
    orvik::Error e = error_of([&] { child.line(60000); });
    EXPECT_EQ(e.code, "ENGINE_FAILED");
    EXPECT_STREQ(e.what(), "Engine message too large");
  }
}

TEST(Child, ExitWithoutLineIsEngineFailedNotTimeout) {
  TempDir dir;
  orvik::Child child({"child-role", "print-exit", to_hex("partial")}, dir / "log", false);
  // The end of output has to be noticed well before the 60 seconds pass, and the unfinished
  // "partial" must not be returned as a line.
  orvik::Error e = error_of([&] { child.line(60000); });
  EXPECT_EQ(e.code, "ENGINE_FAILED");
  EXPECT_STREQ(e.what(), "Engine exited before response; inspect instance logs");
}

TEST(Child, WriteToExitedChildFails) {
  TempDir dir;
  orvik::Child child({"child-role", "exit", "0"}, dir / "log", false);
  // Waiting first makes sure that the child's end of the pipe is closed. 1 MiB is also more than a
  // pipe holds by default, so the write could not just vanish into the buffer.
  ASSERT_TRUE(child.wait(30000));
  orvik::Error e = error_of([&] { child.write(std::string(1 << 20, 'x')); });
  EXPECT_EQ(e.code, "OUTCOME_UNKNOWN");
  EXPECT_STREQ(e.what(), "Engine pipe write failed");
}

TEST(Child, ExitCodes) {
  TempDir dir;
  orvik::Child running({"child-role", "sleep"}, dir / "log", false);
  EXPECT_TRUE(running.alive());
  EXPECT_EQ(running.exit_code(), 259);
  EXPECT_FALSE(running.wait(0));
  running.terminate();
  EXPECT_FALSE(running.alive());
  EXPECT_EQ(running.exit_code(), 1);

  orvik::Child signalled({"child-role", "sleep"}, dir / "log", true);
  ASSERT_TRUE(orvik_test::signal_checked(signalled.process_id(), SIGTERM, ::getpid()));
  EXPECT_TRUE(signalled.wait(30000));
  // SIGTERM is 15, so the expected code is 143.
  EXPECT_EQ(signalled.exit_code(), 128 + SIGTERM);

  orvik::Child exited({"child-role", "exit", "7"}, dir / "log", false);
  EXPECT_TRUE(exited.wait(-1));
  EXPECT_EQ(exited.exit_code(), 7);
  exited.terminate();  // nothing to do
  EXPECT_EQ(exited.exit_code(), 7);
}

TEST(Child, StandardErrorIsAppendedToTheLog) {
  TempDir dir;
  orvik::atomic_write(dir / "logs" / "x.log", "earlier\n", true, false, false);
  for (const char* text : {"one", "two"}) {
    orvik::Child child({"child-role", "stderr", text}, dir / "logs" / "x.log", false);
    // Each child must end before the next one starts, or the order of "one" and "two" in the log
    // would be open.
    ASSERT_TRUE(child.wait(30000));
  }
  EXPECT_EQ(read_file(dir / "logs" / "x.log"), "earlier\none\ntwo\n");
  // A new log is created with its directories, owner-only.
  orvik::Child child({"child-role", "stderr", "first"}, dir / "new" / "dir" / "y.log", true);
  ASSERT_TRUE(child.wait(30000));
  EXPECT_EQ(read_file(dir / "new" / "dir" / "y.log"), "first\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new" / "dir" / "y.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Child, InheritsExactlyThreeDescriptors) {
  TempDir dir;
  // A lock held by the parent must not leak into the child.
  orvik::FileLock lock(dir / "held.lock", false);
  // A plain fork and exec would hand this descriptor on, so its absence from the child's list
  // proves that the others are closed on purpose.
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(stray, 3);
  orvik::Child child({"child-role", "fds"}, dir / "log", false);
  ::close(stray);
  // The listing itself opens one descriptor for the directory.
  std::string fds = child.line(30000);
  EXPECT_EQ(fds, "0 1 2 3 ");
  std::string ids = child.line(30000);
  pid_t pid = child.process_id();
  // Supervised: its own process group, the parent's session.
  EXPECT_EQ(ids, std::to_string(pid) + " " + std::to_string(::getsid(0)) + " " + std::to_string(pid));
  // Starting a child must not release the parent's own lock either.
  EXPECT_FALSE(orvik::lock_available(dir / "held.lock"));
}

TEST(Child, DetachedChildHasItsOwnSession) {
  TempDir dir;
  orvik::Child child({"child-role", "sleep"}, dir / "log", true);
  pid_t pid = child.process_id();
  // Fields after the command name: state, parent, process group, session.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // Cutting after the last ")" keeps spaces in the command name from shifting the fields.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string state, parent, group, session;
  fields >> state >> parent >> group >> session;
  EXPECT_EQ(group, std::to_string(pid));
  EXPECT_EQ(session, std::to_string(pid));
  EXPECT_TRUE(child.alive());
  EXPECT_EQ(child.exit_code(), 259);
  child.terminate();
  EXPECT_EQ(child.exit_code(), 1);
}

TEST(Child, SupervisedChildDiesWithItsKilledSupervisor) {
  TempDir dir;
  orvik::Child supervisor({"child-role", "spawn", "supervised", (dir / "inner.log").string()}, dir / "log", false);
  pid_t inner = static_cast<pid_t>(std::stol(supervisor.line(30000)));
  ASSERT_FALSE(process_gone(inner));
  // A kill from outside leaves the supervisor no chance to run the destructor that would otherwise
  // end the inner child.
  ASSERT_TRUE(orvik_test::signal_checked(supervisor.process_id(), SIGKILL, ::getpid()));
  ASSERT_TRUE(supervisor.wait(30000));
  EXPECT_TRUE(wait_gone(inner, 30000));
}

TEST(Child, DetachedChildOutlivesItsKilledStarter) {
  TempDir dir;
  orvik::Child starter({"child-role", "spawn", "detached", (dir / "inner.log").string()}, dir / "log", false);
  pid_t inner = static_cast<pid_t>(std::stol(starter.line(30000)));
  ASSERT_TRUE(orvik_test::signal_checked(starter.process_id(), SIGKILL, ::getpid()));
  ASSERT_TRUE(starter.wait(30000));
  // Gives a parent-death signal, had one been set, time to act before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(process_gone(inner));
  // Detached: the leader of its own session, whoever its parent is now.
  ASSERT_EQ(::getsid(inner), inner);
  // The parent is no longer this test's starter, so -1 is passed in place of an expected parent;
  // the session check above confirms the process first. The inner child sleeps forever and must be
  // ended here.
  ASSERT_TRUE(orvik_test::signal_checked(inner, SIGKILL, -1));
  EXPECT_TRUE(wait_gone(inner, 30000));
}

TEST(Child, DestroyingTheObjectEndsASupervisedChild) {
  TempDir dir;
  pid_t pid;
  {
    orvik::Child child({"child-role", "sleep"}, dir / "log", false);
    pid = child.process_id();
  }
  // Checked once without polling, so the destructor has to return only after the process is gone.
  EXPECT_TRUE(process_gone(pid));
}

TEST(Child, ChildStartedFromAShortLivedThreadSurvivesIt) {
  TempDir dir;
  std::unique_ptr<orvik::Child> child;
  // Linux ties the parent-death signal to the thread that created the child, not to the whole
  // process. A child forked directly on this thread would be killed as soon as the thread ends.
  std::thread([&] { child = std::make_unique<orvik::Child>(std::vector<std::string>{"child-role", "echo"}, dir / "log", false); })
      .join();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(child->alive());
  child->write("still here\n");
  EXPECT_EQ(child->line(30000), "still here");
}

TEST(Child, WorksInAForkedCopyOfTheProcess) {
  TempDir dir;
  { orvik::Child warm({"child-role", "exit", "0"}, dir / "log", false); }  // the parent's spawner exists now
  // A fork copies only the calling thread, so a helper thread of the parent does not exist in the
  // copy and starting a child must not depend on one. The copy reports through its exit code and
  // leaves by _exit, so it does not run the remaining tests.
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      orvik::Child child({"child-role", "exit", "5"}, dir / "log", false);
      if (child.wait(30000) && child.exit_code() == 5) code = 0;
    } catch (...) {
    }
    ::_exit(code);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(Child, UnopenableLogFailsWithoutStartingAnything) {
  TempDir dir;
  // A directory cannot be opened for writing, so opening the log fails whatever rights the test
  // has.
  std::filesystem::create_directories(dir / "log-is-a-dir");
  orvik::Error e = error_of([&] { orvik::Child({"child-role", "sleep"}, dir / "log-is-a-dir", false); });
  EXPECT_EQ(e.code, "IO_ERROR");
  EXPECT_EQ(std::string(e.what()), "Is a directory");
}

}  // namespace
