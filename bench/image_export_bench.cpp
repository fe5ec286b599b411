// Export speed. One private home holds a stopped machine whose 4 GiB qcow2
// disk file carries 1 GiB of data, and another whose cd0 holds an external
// 64 GiB sparse raw image with 100 MiB of data beside a 1 MiB disk. Each
// export writes a new directory under a new request id. Run under taskset,
// once:
//   taskset -c 3 image_export_bench
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/private_home.h"
#include "frontend/image/local/local_image.h"
#include "frontend/platform/json.h"

namespace {

namespace fs = std::filesystem;

// The static local is set up on the first call, so private_home runs once and every later path in
// this process lies under the same directory.
fs::path home() {
  static const fs::path path = orvik_bench::private_home("orvik-export-bench");
  return path;
}

// Returns the child's exit status, 127 when execv fails, and -1 when a signal ended the child.
// execv does not search PATH, so argv[0] has to be a path.
int run(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    // Only standard output is discarded; error messages of the child still reach the terminal.
    dup2(null, 1);
    execv(args[0], args.data());
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string orvik() { return getenv("ORVIK_EXE"); }

// Overwrites the range from `at` in whole 1 MiB blocks, so `bytes` is in effect rounded up to a
// full MiB. The fixed seed gives the same data in each run. Opening with in and out keeps the
// existing content, and the file has to exist already.
void fill(const fs::path& file, std::uint64_t at, std::uint64_t bytes) {
  std::mt19937_64 random(11);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  out.seekp(static_cast<std::streamoff>(at));
  for (std::uint64_t done = 0; done < bytes; done += 1 << 20) {
    for (auto& w : block) w = random();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
}

// The machine, once per process.
struct Machine {
  fs::path disk, sparse;
  Machine() {
    home();
    run({orvik(), "create", "vm1", "--preset", "dos", "--disk-mib", "4096", "--request-id", "bench-create"});
    const fs::path vms = home() / "local" / "orvik" / "data" / "vms";
    // Takes the first directory entry, which is vm1 only as long as no other machine exists.
    // Therefore vm2 is created further down.
    disk = fs::directory_iterator(vms)->path() / "disks" / "disk0.qcow2";
    // The current size is the offset, so the data goes behind what create wrote and the file grows
    // by 1024 blocks of 1 MiB.
    fill(disk, fs::file_size(disk), 1ull << 30);
    // A second machine, with a disk of 1 MiB, holds the sparse image.
    run({orvik(), "create", "vm2", "--preset", "dos", "--disk-mib", "1", "--request-id", "bench-create-2"});
    sparse = home() / "sparse.img";
    std::ofstream(sparse).close();
    // Growing the empty file sets its length without writing data. The fill below then covers 32
    // GiB to 32 GiB + 100 MiB, with unwritten space on both sides.
    fs::resize_file(sparse, 64ull << 30);
    fill(sparse, 32ull << 30, 100ull << 20);
    run({orvik(), "media", "attach", "vm2", "--device", "cd0", "--path", sparse.string(), "--format", "raw",
         "--revision", "1"});
  }
};
// Built on first use. The benchmarks call this before their timing loop, so the setup is not
// measured.
const Machine& machine() {
  static const Machine m;
  return m;
}

int exports = 0;
// Returns the new directory, or an empty path on failure, which callers test with empty(). The
// flag picks the machine and the treatment of cd0 together: vm2 with its image included, or vm1
// with the device ejected.
fs::path export_once(bool sparse) {
  const std::string id = "bench-" + std::to_string(++exports);
  const fs::path output = home() / "out" / id;
  fs::create_directories(output.parent_path());
  if (run({orvik(), "image", "export", sparse ? "vm2" : "vm1", "--output", output.string(),
           sparse ? "--include-device" : "--eject-device", "cd0", "--request-id", id}) != 0) {
    return fs::path();
  }
  return output;
}

void BM_Sha256sumOfTheDisk(benchmark::State& state) {
  const Machine& m = machine();
  for (auto _ : state) run({"/usr/bin/sha256sum", m.disk.string()});
  state.SetBytesProcessed(state.iterations() * fs::file_size(m.disk));
}
// The work is done in a child process, so wall time is measured instead of this process's own
// processor time.
BENCHMARK(BM_Sha256sumOfTheDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImageExportOfTheDisk(benchmark::State& state) {
  const Machine& m = machine();
  for (auto _ : state) {
    if (export_once(false).empty()) state.SkipWithError("image export failed");
  }
  state.SetBytesProcessed(state.iterations() * fs::file_size(m.disk));
}
BENCHMARK(BM_ImageExportOfTheDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImageExportOfSparse64GiB(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    if (export_once(true).empty()) state.SkipWithError("image export failed");
  }
}
BENCHMARK(BM_ImageExportOfSparse64GiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// One export serves both benchmarks below. It is made on the first call, which each of them makes
// before its timing loop.
fs::path exported() {
  static const fs::path dir = [] {
    machine();
    return export_once(false);
  }();
  return dir;
}

void BM_ZipStreamOfTheExport(benchmark::State& state) {
  const Json::Value descriptor = orvik::local_image_validate(exported());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    // The pieces are only counted and then dropped, so no output file adds to the time.
    orvik::image_zip_stream(descriptor, [&](const std::string& piece) { bytes += piece.size(); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ZipStreamOfTheExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_Sha256sumOfTheObjects(benchmark::State& state) {
  std::vector<std::string> argv = {"/usr/bin/sha256sum"};
  // The list is collected before the loop, so a single sha256sum process hashes all the files and
  // the directory walk is not timed.
  for (const auto& e : fs::recursive_directory_iterator(exported() / "objects")) {
    if (e.is_regular_file()) argv.push_back(e.path().string());
  }
  for (auto _ : state) run(argv);
}
BENCHMARK(BM_Sha256sumOfTheObjects)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

ORVIK_BENCH_MAIN()
