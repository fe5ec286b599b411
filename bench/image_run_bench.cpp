// Image run speed. One private home holds a stopped machine whose 4 GiB
// qcow2 disk file carries 1 GiB of data, exported once; each run makes a
// new machine from the export under a new request id (its start included)
// and is powered off again. Then a machine booting the test CD, exported
// with the CD: a run of it to the CD's first serial marker against `orvik
// start` of the machine itself to the same marker. Run under taskset, once:
//   taskset -c 3 image_run_bench
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_main.h"
#include "bench/private_home.h"

namespace {

namespace fs = std::filesystem;

// The first call creates the home and later calls return the same path. The setup constructors
// call it before they start any program.
fs::path home() {
  static const fs::path path = orvik_bench::private_home("orvik-run-bench");
  return path;
}

// Runs a program, its output kept in `out` when given.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipe_fds[2];
  // A failed pipe gives -1, the same value as a child ended by a signal.
  if (::pipe(pipe_fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Only standard output goes into the pipe; standard error stays that of the benchmark.
    dup2(pipe_fds[1], 1);
    ::close(pipe_fds[0]);
    execv(args[0], args.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // Reading ends when no process holds the write end any more, which is why the parent closes its
  // own copy first. The output is drained before waitpid because a child that fills the pipe would
  // block and never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string orvik() { return getenv("ORVIK_EXE"); }
fs::path vms() { return home() / "local" / "orvik" / "data" / "vms"; }

// The directory of the machine `vm_id` named in a command's output.
fs::path machine_of(const std::string& output) {
  // The searched text is 9 characters long, so at + 9 is the first character of the id, and the
  // next 35 are taken as the directory name. Output without this exact text, for instance with a
  // space after the colon, gives an empty path.
  const std::size_t at = output.find("\"vm_id\":\"");
  return at == std::string::npos ? fs::path() : vms() / output.substr(at + 9, 35);
}

// A file that cannot be opened reads as an empty string, so wait_marker can poll before the log
// exists.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the whole log anew on each pass and sleeps 5 ms in between, so a measured time can exceed
// the marker's arrival by about that much. Gives up after ten minutes.
bool wait_marker(const fs::path& dir, const std::string& marker) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < limit) {
    if (slurp(dir / "logs" / "serial.log").find(marker) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Shared by the benchmarks below, so that no copy, machine name or request id repeats: copy-1 may
// be followed by run-2 and boot-run-3.
int runs = 0;

// The exported 4 GiB disk holding 1 GiB, once per process.
struct Disk {
  fs::path disk, image;
  Disk() {
    home();
    std::string out;
    run({orvik(), "create", "big", "--preset", "dos", "--disk-mib", "4096", "--request-id", "bench-create"}, &out);
    disk = machine_of(out) / "disks" / "disk0.qcow2";
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
    // The 1024 blocks of 1 MiB fill the file from 3 GiB to 4 GiB. Space before that which create
    // did not write stays a hole, so the file size is four times the data written here.
    file.seekp(static_cast<std::streamoff>(3ull << 30));
    for (int i = 0; i < 1024; ++i) {
      for (auto& w : block) w = random();
      file.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    // Closing flushes the stream's buffer before the export, a separate process, reads the file.
    file.close();
    image = home() / "big-image";
    run({orvik(), "image", "export", "big", "--output", image.string(), "--eject-device", "cd0", "--request-id",
         "bench-export"});
  }
};
const Disk& disk() {
  static const Disk d;
  return d;
}

void BM_CpSparseOfTheDisk(benchmark::State& state) {
  const Disk& d = disk();
  for (auto _ : state) {
    const fs::path copy = home() / ("copy-" + std::to_string(++runs));
    // With --sparse=always, cp turns runs of zeros into holes in the copy instead of writing them.
    run({"/bin/cp", "--sparse=always", d.disk.string(), copy.string()});
    // Removing the copy frees its space for later work and is kept out of the time.
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fs::file_size(d.disk));
}
BENCHMARK(BM_CpSparseOfTheDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImageRunOfTheDisk(benchmark::State& state) {
  const Disk& d = disk();
  for (auto _ : state) {
    // The name also serves as the request id, so both are new in each pass.
    const std::string name = "run-" + std::to_string(++runs);
    std::string out;
    if (run({orvik(), "run", "--image", d.image.string(), "--on", "local", "--name", name, "--request-id", name},
            &out) != 0) {
      state.SkipWithError("image run failed");
    }
    // The clock covers the run command alone; powering the machine off is not counted.
    state.PauseTiming();
    run({orvik(), "poweroff", name});
    state.ResumeTiming();
  }
  // Counts the full file size, holes included, as the cp benchmark does, so the two rates can be
  // compared directly.
  state.SetBytesProcessed(state.iterations() * fs::file_size(d.disk));
}
BENCHMARK(BM_ImageRunOfTheDisk)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A machine booting the test CD, exported with it.
struct Bootable {
  fs::path dir, image;
  Bootable() {
    home();
    std::string out;
    run({orvik(), "create", "boot", "--preset", "traditional", "--disk-mib", "64", "--request-id", "bench-boot"},
        &out);
    dir = machine_of(out);
    const std::string config = slurp(dir / "config.json");
    // Switches the first serial setting on by editing the text: the pattern is 14 characters long,
    // the length given to replace. If it is absent, the configuration is applied unchanged.
    // wait_marker depends on the serial log.
    const std::size_t serial = config.find("\"serial\":false");
    std::string on = config;
    if (serial != std::string::npos) on.replace(serial, 14, "\"serial\":true");
    const fs::path file = home() / "boot.json";
    // The temporary stream is destroyed at the end of this statement, so the file is complete
    // before the next command reads it.
    std::ofstream(file) << on;
    // The two changes to this machine name revisions 1 and 2 in turn, so their order matters.
    run({orvik(), "config", "apply", "boot", "--file", file.string(), "--revision", "1"});
    run({orvik(), "media", "attach", "boot", "--device", "cd0", "--path", ORVIK_BENCH_CD, "--format", "raw",
         "--revision", "2"});
    image = home() / "boot-image";
    run({orvik(), "image", "export", "boot", "--output", image.string(), "--include-device", "cd0", "--request-id",
         "bench-boot-export"});
  }
};
const Bootable& bootable() {
  static const Bootable b;
  return b;
}

void BM_StartToFirstMarker(benchmark::State& state) {
  const Bootable& b = bootable();
  for (auto _ : state) {
    // A log left from an earlier start could already hold the marker and end the wait at once.
    fs::remove(b.dir / "logs" / "serial.log");
    run({orvik(), "start", "boot"});
    if (!wait_marker(b.dir, "ORVIK-MB-READY")) state.SkipWithError("no marker");
    state.PauseTiming();
    run({orvik(), "poweroff", "boot"});
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToFirstMarker)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImageRunToFirstMarker(benchmark::State& state) {
  const Bootable& b = bootable();
  for (auto _ : state) {
    const std::string name = "boot-run-" + std::to_string(++runs);
    std::string out;
    run({orvik(), "run", "--image", b.image.string(), "--on", "local", "--name", name, "--request-id", name}, &out);
    // The id comes from the run command's output, as each run makes a machine with its own log
    // directory. No old log has to be removed here.
    if (!wait_marker(machine_of(out), "ORVIK-MB-READY")) state.SkipWithError("no marker");
    state.PauseTiming();
    run({orvik(), "poweroff", name});
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImageRunToFirstMarker)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

ORVIK_BENCH_MAIN()
