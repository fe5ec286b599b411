// A window process that dies at the worst moments: the test runs an editor
// in a driver process (this program started again in its driver role),
// which stops on a pipe the test holds (a) right after the journal recorded
// the request and (b) while the command runs, and is killed there with
// SIGKILL. Another editor then finds the request and settles it under its
// own id: one runtime, the media inserted once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmake/test-environment.h"
#include "frontend/platform/json.h"
#include "frontend/store/presets.h"
#include "frontend/ui/forms/machine_editor.h"
#include "frontend/ui/forms/testing/scripted_window.h"
#include "frontend/ui/forms/testing/test_support.h"

namespace fs = std::filesystem;
using namespace orvik_forms_test;
using orvik::machine_ui::Editor;

namespace {

// Tells the test (on standard output) that the driver has reached its
// point, then waits on standard input, a pipe the test holds and never
// writes to, until the test kills it.
void hold_at() {
  const char here = 'h';
  if (write(1, &here, 1) != 1) _exit(4);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  _exit(5);  // the test closed its end without killing the driver
}

// The driver: an editor that starts the machine or inserts the disc, with
// a journal and a run callback that stop at the named point.
int drive(const std::string& point) {
  const std::string root = getenv("FORMS_ROOT");
  const std::string vm = getenv("FORMS_VM");
  const std::string action = getenv("FORMS_ACTION");
  const std::string exe = getenv("ORVIK_EXE");
  orvik::native_request_journal::Journal journal = orvik::native_request_journal::local(root, vm);
  auto begin = journal.begin;
  journal.begin = [begin, point](const Json::Value& record) {
    begin(record);
    if (point == "before") hold_at();
  };
  auto run = [&](std::vector<std::string> argv) -> Json::Value {
    const bool change = argv[0] == "start" || argv[0] == "media";
    std::vector<std::string> line = {exe, "--root", root};
    line.insert(line.end(), argv.begin(), argv.end());
    const fs::path out = fs::path(root).parent_path() / ("driver-" + orvik_forms_test::Words(argv)[0] + ".out");
    pid_t child = fork();
    if (child == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int none = open("/dev/null", O_RDONLY);
      dup2(none, 0);
      dup2(fd, 1);
      std::vector<char*> cargv;
      for (auto& a : line) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    if (change && point == "during") {
      orvik_forms_test::write_file(fs::path(root).parent_path() / "child.pid", std::to_string(child));
      hold_at();
    }
    int status = 0;
    waitpid(child, &status, 0);
    Json::Value envelope = orvik::decode(orvik_forms_test::read_file(out));
    if (envelope["ok"].asBool()) return envelope["data"];
    throw orvik::Error(envelope["error"]["code"].asString(), envelope["error"]["message"].asString());
  };
  orvik::forms_testing::ScriptedWindow window;
  Editor editor(root, vm, window.former(), run, window.confirmer(), window.chooser(), window.filer(),
                &orvik::catalog_choices, journal, nullptr);
  if (action == "start") {
    window.submit({{"timeout", "30000"}});
    editor.start();
  } else {
    window.choose("attach", "cd0");
    window.pick(getenv("FORMS_ISO"));
    window.submit();
    window.close();
    editor.storage();
  }
  return 3;  // never reached: the test kills the driver at its point
}

struct DriverRole {
  DriverRole() {
    if (const char* point = getenv("FORMS_DRIVER")) _exit(drive(point));
  }
} driver_role;

class Crash : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home.exe().empty());
    vm = home.data({"create", "dos", "--preset", "dos", "--disk-mib", "0"})["vm_id"].asString();
  }
  void TearDown() override { home.stop("dos", vm); }

  // Runs the driver until it waits at `point`, then kills it. Returns the
  // pid of the command it had started (0 when none).
  pid_t kill_driver_at(const std::string& point, const std::string& action) {
    Words env = home.env();
    env.insert(env.end(), {"ORVIK_EXE=" + home.exe(), "FORMS_DRIVER=" + point, "FORMS_ROOT=" + home.root().string(),
                           "FORMS_VM=" + vm, "FORMS_ACTION=" + action, "FORMS_ISO=" + iso.string()});
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    // Ended with the test program when it is killed.
    std::string test_home = orvik_test_home_entry();
    cenv.push_back(test_home.data());
    cenv.push_back(nullptr);
    int hold[2], ready[2];
    if (pipe2(hold, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) std::abort();
    const fs::path log = home.base() / "driver.log";
    pid_t driver = fork();
    if (driver == 0) {
      dup2(hold[0], 0);
      dup2(ready[1], 1);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(err, 2);
      char self[] = "/proc/self/exe";
      char* argv[] = {self, nullptr};
      execve("/proc/self/exe", argv, cenv.data());
      _exit(127);
    }
    close(hold[0]);
    close(ready[1]);
    char here = 0;
    const bool reached = read(ready[0], &here, 1) == 1;  // the driver waits at its point
    close(ready[0]);
    EXPECT_TRUE(reached) << "the driver ended before its point: " << read_file(log);
    pid_t command = 0;
    int pidfd = -1;
    if (reached && point == "during") {
      command = std::stoi(read_file(home.base() / "child.pid"));
      pidfd = static_cast<int>(syscall(SYS_pidfd_open, command, 0));
    }
    kill(driver, SIGKILL);
    int status = 0;
    waitpid(driver, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(hold[1]);
    if (pidfd >= 0) {  // the command the driver had started runs to its end
      struct pollfd p = {pidfd, POLLIN, 0};
      poll(&p, 1, -1);
      close(pidfd);
    }
    return command;
  }

  std::unique_ptr<Editor> editor() {
    return std::make_unique<Editor>(home.root(), vm, window.former(), process_runner(home), window.confirmer(),
                                    window.chooser(), window.filer(), &orvik::catalog_choices,
                                    orvik::native_request_journal::local(home.root(), vm), nullptr);
  }
  Json::Value journal() const { return orvik::read_json(home.root() / "forms" / ("gui-pending-" + vm + ".json")); }

  Home home;
  std::string vm;
  fs::path iso = home.base() / "disc.iso";
  orvik::forms_testing::ScriptedWindow window;
};

TEST_P(Crash, StartIsSettledUnderItsOwnId) {
  kill_driver_at(GetParam(), "start");
  const Json::Value pending = journal();
  ASSERT_EQ(pending["resolved"], false);
  const std::string id = pending["request_id"].asString();
  auto e = editor();
  EXPECT_EQ(e->page("storage_devices", Json::Value(), "", "").note, "Check original request " + id);
  e->start();
  const auto* original = window.last_form("Original request");
  ASSERT_NE(original, nullptr) << (window.forms.empty() ? "" : window.forms.back().title);
  const Json::Value recorded = home.data({"request", "show", id});
  EXPECT_EQ(recorded["state"], "completed") << orvik::encode(recorded);
  EXPECT_EQ(orvik::decode(original->fields[0].value), recorded["result"]["data"]);
  EXPECT_EQ(journal()["resolved"], true);
  const Json::Value ps = home.data({"ps"});
  const Json::Value& rows = ps.isArray() ? ps : ps["machines"];
  EXPECT_EQ(rows.size(), 1u) << orvik::encode(ps);
  EXPECT_EQ(home.data({"show", "dos"})["runtime"]["state"], "running");
}

TEST_P(Crash, InsertIsSettledUnderItsOwnId) {
  write_file(iso, std::string(2048, 'x'));
  kill_driver_at(GetParam(), "insert");
  if (HasFailure()) return;
  const std::string id = journal()["request_id"].asString();
  ASSERT_EQ(journal()["resolved"], false);
  window.choose("resume");
  window.close();
  editor()->storage();
  const auto& first = window.pages.at(0);
  EXPECT_EQ(first.note, "Check original request " + id);
  for (const auto& a : first.actions) {
    if (a.id == "attach" || a.id == "add") {
      EXPECT_FALSE(a.enabled);
      EXPECT_EQ(a.reason, "Check original request " + id);
    }
  }
  const auto* resumed = window.last_form("Check original request");
  ASSERT_NE(resumed, nullptr);
  EXPECT_EQ(home.data({"show", "dos"})["config"]["media"]["cd0"]["path"], iso.string());
  EXPECT_EQ(home.data({"request", "show", id})["state"], "completed");
  EXPECT_EQ(journal()["resolved"], true);
  EXPECT_EQ(window.pages.at(1).note, "Removing a device or ejecting media keeps its files.");
}

INSTANTIATE_TEST_SUITE_P(Points, Crash, ::testing::Values("before", "during"));

}  // namespace
