// `native_transfer_jobs::list` of a data root holding 1,000 finished export
// jobs (request, launch, state and result files as a worker leaves them),
// against one jq process reading the same files. The goal: the listing
// within 3x of jq.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <vector>

#include "bench/private_home.h"
#include "frontend/cloud/transfer_jobs.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"

// Both benchmarks read one fixture, which the first call to `store()` writes to disk before a
// timed loop begins and later calls reuse. `BM_List` passes its root to the in-process listing,
// while `BM_JqSameFiles` passes its file paths to a child process. The fixture must stay unchanged
// between them, or the two times no longer cover the same bytes.
extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kJobs = 1000;

struct Store {
  fs::path root;
  std::vector<std::string> files;
};

const Store& store() {
  static const Store made = [] {
    Store s;
    s.root = orvik_bench::private_home("orvik-jobs-bench") / "local" / "orvik" / "data";
    for (int i = 0; i < kJobs; ++i) {
      // The id depends only on `i`, and it also names the job's directory and output path, so
      // these must change together.
      const std::string id = orvik::digest("job " + std::to_string(i)).substr(0, 32);
      const fs::path dir = s.root / "forms" / "transfers" / ("job-" + id);
      fs::create_directories(dir);
      const std::string output = "/var/tmp/out/" + id;
      Json::Value request = orvik::object({{"schema_version", 1}, {"id", id}, {"request_id", id},
                                           {"root", s.root.string()}, {"created_at", "2026-01-01T00:00:00Z"}});
      // The first append turns the absent `arguments` member into an array.
      for (const char* w : {"image", "export", "vm-00000000000000000000000000000000", "--output"}) {
        request["arguments"].append(w);
      }
      request["arguments"].append(output);
      const Json::Value files[] = {
          request,
          orvik::object({{"pid", 4000000 + i}, {"creation_stamp", 1}, {"created_at", "2026-01-01T00:00:00Z"}}),
          orvik::object({{"stage", "completed"}, {"finished_at", "2026-01-01T00:01:00Z"}, {"request_id", id}}),
          orvik::object({{"ok", true}, {"request_id", id}, {"operation_state", "completed"},
                         {"data", orvik::object({{"output", output}, {"format", "orvik-image-directory/1"},
                                                 {"object_count", 12}})}}),
      };
      const char* names[] = {"request.json", "launch.json", "state.json", "result.json"};
      for (int f = 0; f < 4; ++f) {
        // `names` and `files` pair up by index. The temporary stream closes at the end of the
        // statement, so each file is flushed before the next opens.
        std::ofstream(dir / names[f]) << orvik::encode(files[f]) << "\n";
        s.files.push_back((dir / names[f]).string());
      }
    }
    return s;
  }();
  return made;
}

void BM_List(benchmark::State& state) {
  const Store& s = store();
  for (auto _ : state) {
    const Json::Value jobs = orvik::native_transfer_jobs::list(s.root);
    if (jobs.size() != kJobs) state.SkipWithError("listing lost jobs");
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["jobs"] = kJobs;
}
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqSameFiles(benchmark::State& state) {
  const Store& s = store();
  // The argument pointers borrow the strings in `s.files`, which live in a static object. With
  // 1000 jobs of four files, the vector holds 3 + 4000 + 1 = 4004 entries.
  std::vector<char*> argv = {const_cast<char*>("/usr/bin/jq"), const_cast<char*>("-c"), const_cast<char*>(".")};
  for (const std::string& f : s.files) argv.push_back(const_cast<char*>(f.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    // A nonzero return means there is no child to wait for, so the loop ends before `waitpid` but
    // still reaches the destroy call.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("jq did not start");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("jq failed");
  }
  posix_spawn_file_actions_destroy(&actions);
}
// Real time is needed because the work happens in the child, whose processor time this process's
// own clock leaves out.
BENCHMARK(BM_JqSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
