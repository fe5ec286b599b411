// The node's image task journal over directories the test writes: the
// idempotent accept, its limits, entries that block it and the two marks.
#include <dlfcn.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "frontend/node/image/testing/image_fixture.h"

namespace {

// While set, every file system of this process reports a terabyte free.
std::atomic<bool> plenty_of_space{false};

}  // namespace

// Each record of a full history reserves at least 8 MiB, so 1024 of them ask
// for more free space than a test host may have: the history tests see the
// space they need, whatever the disk holds. Every other caller of this
// process gets the file system's own answer.
extern "C" int statvfs(const char* path, struct statvfs* vfs) {
  using Real = int (*)(const char*, struct statvfs*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "statvfs"));
  const int result = real(path, vfs);
  if (result == 0 && plenty_of_space.load()) {
    vfs->f_bavail = (std::uint64_t{1} << 40) / vfs->f_frsize;
    vfs->f_bfree = vfs->f_bavail;
  }
  return result;
}

namespace {

struct PlentyOfSpace {
  PlentyOfSpace() { plenty_of_space = true; }
  ~PlentyOfSpace() { plenty_of_space = false; }
};

using namespace orvik_image_test;

class NodeImageJournal : public NodeImageHome {
 protected:
  // Records for the ids PREFIX0.. written into the journal by the outside
  // writer (Python), with `extra` plan members; the file names it wrote.
  std::vector<std::string> outside_records(const std::string& prefix, int count,
                                           const Json::Value& extra = Json::Value(Json::objectValue)) {
    Json::Value plan = extra;
    plan["tasks"] = orvik::utf8(tasks());
    plan["scope"] = access.scope;
    plan["body"] = body("unused", Package({10}).source());
    plan["prefix"] = prefix;
    plan["count"] = count;
    const fs::path plan_file = root / ".." / "records-plan.json";
    const fs::path written = root / ".." / "records-written.txt";
    spill(plan_file, orvik::encode(plan));
    const std::string command = std::string("/usr/bin/python3 ") + ORVIK_IMAGE_JOURNAL_SCRIPT + " " + plan_file.string() +
                                " > " + written.string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<std::string> names;
    std::istringstream lines(slurp(written));
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
  }
};

TEST_F(NodeImageJournal, TheSameBodyFindsTheFirstTaskAndAnotherIsAConflict) {
  const Package package({1000, 2000});
  const Json::Value b = body("run-1", package.source());
  const Json::Value first = orvik::node_image_task_accept(access, b);
  EXPECT_EQ(first.size(), 12u);
  EXPECT_EQ(first["state"], "accepted");
  EXPECT_EQ(failure([&] { orvik::validate_node_image_task_receipt(first, b); }), "");
  const auto before = snapshot(tasks());
  EXPECT_EQ(orvik::encode(orvik::node_image_task_accept(access, b)), orvik::encode(first));
  EXPECT_EQ(snapshot(tasks()), before);
  EXPECT_TRUE(fs::exists(record_file(access, "run-1")));

  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("run-1", package.source(), "other")); }),
            "REQUEST_CONFLICT: Original image admission has different source or arguments");
  // Another application's same id is another task.
  const auto other = access_for("app_other");
  EXPECT_EQ(orvik::node_image_task_accept(other, body("run-1", package.source(), "other"))["request_id"], "run-1");
  EXPECT_EQ(orvik::encode(orvik::node_image_task_read(access, "run-1")), orvik::encode(first));
  EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-2"); }),
            "NOT_FOUND: Original image admission was not found");
}

// A record file holding another task's record (copied over this task's
// name) is history to preserve: accept, read and mark refuse it and change
// no file.
TEST_F(NodeImageJournal, ARecordOfAnotherTaskUnderThisNameIsRefused) {
  const Package package({1000});
  orvik::node_image_task_accept(access, body("run-1", package.source()));
  orvik::node_image_task_accept(access, body("run-2", package.source()));
  fs::copy_file(record_file(access, "run-1"), record_file(access, "run-2"), fs::copy_options::overwrite_existing);
  const auto before = snapshot(tasks());
  const std::string other = "NODE_TASK_HISTORY_INVALID: Original image history belongs to another scope or request";
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("run-2", package.source())); }), other);
  EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-2"); }), other);
  EXPECT_EQ(failure([&] { orvik::node_image_task_transfer_mark(access, "run-2"); }), other);
  EXPECT_EQ(snapshot(tasks()), before);
}

// A record file changed into well-formed JSON that is no valid record is
// refused as history and left as it is.
TEST_F(NodeImageJournal, AChangedRecordIsRefusedAndKept) {
  const Package package({1000});
  orvik::node_image_task_accept(access, body("run-1", package.source()));
  const Json::Value good = orvik::decode(slurp(record_file(access, "run-1")));
  const std::function<void(Json::Value&)> changes[] = {
      [](Json::Value& r) { r["state"] = "finished"; },
      [](Json::Value& r) { r["body_sha256"] = std::string(64, '0'); },
      [](Json::Value& r) { r["extra"] = 1; },
  };
  for (const auto& change : changes) {
    Json::Value record = good;
    change(record);
    spill(record_file(access, "run-1"), orvik::encode(record));
    const auto before = snapshot(tasks());
    const std::string invalid = "NODE_TASK_HISTORY_INVALID: Preserve invalid original image admission history";
    EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-1"); }), invalid) << orvik::encode(record);
    EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("run-1", package.source())); }), invalid);
    EXPECT_EQ(snapshot(tasks()), before);
  }
}

TEST_F(NodeImageJournal, ABodyForAnotherRootTouchesNothing) {
  Json::Value b = body("run-1", Package({10}).source());
  b["location"]["root_id"] = "root-" + std::string(32, 'f');
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, b); }),
            "NODE_PERMISSION_DENIED: Image request is outside this root capability");
  EXPECT_FALSE(fs::exists(tasks()));
  EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-1"); }),
            "NOT_FOUND: Original image admission was not found");
  EXPECT_EQ(failure([&] { orvik::node_image_task_transfer_mark(access, "run-1"); }),
            "NOT_FOUND: Original image admission was not found");
  EXPECT_FALSE(fs::exists(tasks()));
  access.recheck = nullptr;
  EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-1"); }),
            "INVALID_ARGUMENT: Use an exact root-scoped original image request without host paths");
}

TEST_F(NodeImageJournal, AFullHistoryNeedsMaintenance) {
  const PlentyOfSpace space;
  const Package package({10});
  // 1023 records of an outside writer: a new task is accepted beside them,
  // and with 1024 the journal is full.
  EXPECT_EQ(outside_records("task-", 1023).size(), 1023u);
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("new-1", package.source())); }), "");
  const auto full = snapshot(tasks());
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("new-2", package.source())); }),
            "NODE_TASK_HISTORY_FULL: Original image history requires explicit maintenance");
  EXPECT_EQ(snapshot(tasks()), full);
  // The outside records are tasks of this scope under their own keys.
  EXPECT_EQ(orvik::node_image_task_read(access, "task-1022")["request_id"], "task-1022");
  // A repeated accept ignores every limit.
  EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("new-1", package.source())); }), "");
}

TEST_F(NodeImageJournal, EntriesThatAreNoRecordBlockNewTasks) {
  const Package package({10});
  orvik::node_image_task_accept(access, body("first", package.source()));
  const fs::path first = record_file(access, "first");
  const std::string full = "NODE_TASK_HISTORY_FULL: Original image history requires explicit maintenance";
  const std::string unexpected = "NODE_TASK_HISTORY_INVALID: Preserve unexpected original image history entry";
  struct Case {
    const char* name;
    std::function<void()> lay_out;
    std::string expected;
  } cases[] = {
      {"a dead writer's temporary", [&] { spill(tasks() / (".orvik-" + std::string(32, 'a') + ".tmp"), "x"); }, ""},
      {"a text file", [&] { spill(tasks() / "notes.txt", "x"); }, full},
      {"a subdirectory", [&] { fs::create_directory(tasks() / "sub"); }, unexpected},
      {"a symbolic link", [&] { fs::create_symlink(first, tasks() / "link.json"); }, unexpected},
      {"a record under another key",
       [&] { fs::rename(first, tasks() / (std::string(64, '0') + ".json")); },
       "NODE_TASK_HISTORY_INVALID: Original image history filename differs from its identity"},
      {"an outside record under another id's key",
       [&] { outside_records("moved-", 1, object({{"stored_under", "elsewhere"}})); },
       "NODE_TASK_HISTORY_INVALID: Original image history filename differs from its identity"},
      {"a record with a second link", [&] { fs::create_hard_link(first, root / "second-name"); },
       "NODE_TASK_HISTORY_INVALID: Original image history type or size is invalid"},
      {"an outside record with a second link",
       [&] { outside_records("linked-", 1, object({{"second_name", orvik::utf8(root / "second-name")}})); },
       "NODE_TASK_HISTORY_INVALID: Original image history type or size is invalid"},
      {"a record of 32769 bytes",
       [&] { spill(first, slurp(first) + std::string(32769 - fs::file_size(first), ' ')); },
       "NODE_TASK_HISTORY_INVALID: Original image history type or size is invalid"},
      {"a record that is no JSON", [&] { spill(first, "{"); },
       "NODE_TASK_HISTORY_INVALID: Preserve invalid original image admission history"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string saved = slurp(first);
    c.lay_out();
    const auto before = snapshot(tasks());
    EXPECT_EQ(failure([&] { orvik::node_image_task_accept(access, body("next-" + std::to_string(n++), package.source())); }),
              c.expected)
        << c.name;
    if (!c.expected.empty()) {
      EXPECT_EQ(snapshot(tasks()), before) << c.name;
    }
    // Clean up by hand, as an operator would.
    for (const auto& entry : fs::directory_iterator(tasks())) {
      if (entry.path().filename() != "admission.lock") fs::remove_all(entry.path());
    }
    fs::remove(root / "second-name");
    spill(first, saved);
  }
  // Reads of an existing task go on while a stray file blocks accepts.
  spill(tasks() / "notes.txt", "x");
  EXPECT_EQ(orvik::node_image_task_read(access, "first")["request_id"], "first");
}

TEST_F(NodeImageJournal, TheMarksAreSetOnceAndInOrder) {
  const Package package({10});
  orvik::node_image_task_accept(access, body("run-1", package.source()));
  EXPECT_EQ(failure([&] { orvik::node_image_task_execution_begin(access, "run-1"); }),
            "NODE_IMAGE_DESCRIPTOR_REQUIRED: Receive the original package before execution");
  EXPECT_FALSE(orvik::node_image_task_transfer_started(access, "run-1"));
  orvik::node_image_task_transfer_mark(access, "run-1");
  const std::string marked = slurp(record_file(access, "run-1"));
  orvik::node_image_task_transfer_mark(access, "run-1");
  EXPECT_EQ(slurp(record_file(access, "run-1")), marked);
  EXPECT_TRUE(orvik::node_image_task_transfer_started(access, "run-1"));
  EXPECT_TRUE(orvik::node_image_task_execution_begin(access, "run-1"));
  EXPECT_FALSE(orvik::node_image_task_execution_begin(access, "run-1"));
  EXPECT_EQ(orvik::node_image_task_original(access, "run-1")["execution_started"], true);
}

TEST_F(NodeImageJournal, ARedirectedJournalOrAMovedRootIsRefused) {
  const Package package({10});
  fs::create_directories(user_folder() / "node-control");
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", tasks());
  for (const auto& f : std::vector<std::function<void()>>{
           [&] { orvik::node_image_task_accept(access, body("run-1", package.source())); },
           [&] { orvik::node_image_task_read(access, "run-1"); },
           [&] { orvik::node_image_task_transfer_mark(access, "run-1"); }}) {
    EXPECT_EQ(failure(f), "ACCESS_DENIED: Original image history cannot be redirected");
  }
  access.scope["root_id"] = "root-" + std::string(32, '9');
  EXPECT_EQ(failure([&] { orvik::node_image_task_read(access, "run-1"); }),
            "ROOT_IDENTITY_CHANGED: Original image task root changed; no repair was performed");
}

}  // namespace
