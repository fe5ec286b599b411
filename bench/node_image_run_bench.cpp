// A remote image run and a remote cache pull between two computers (two
// homes on the cloud test server in a private network namespace; B serves
// its root as "manager"). RemoteImageRun: A's `orvik run --image DIR --on
// nodeB` of an export with one disk of ORVIK_BENCH_RUN_MIB MiB (64 unless
// set) against B's local `orvik run --image DIR` of the same directory.
// RemoteCachePull: A's `cloud pull --on nodeB` of a version with a raw
// disk of ORVIK_BENCH_PULL_MIB MiB (64 unless set) against B's local
// `cloud pull` of a version of the same size. Counters: seconds of each,
// MB/s of the package, the client's and the node's processor seconds per
// MB, and the transfer channels A opened.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>

#include "frontend/node/image/testing/lab_version.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/platform/ids.h"

namespace fs = std::filesystem;

namespace {

// Times one remote command against its local counterpart and reports both as counters. main starts
// the cloud server, registers B as nodeB, joins A and starts B's serve process, then puts the
// addresses of its own locals in these four pointers. The benchmarks and helpers reach everything
// through them, so they must be set before the benchmarks run and are valid only until main
// returns. They own nothing.
orvik_cloud_test::CloudPeer* server = nullptr;
orvik_node_test::Computer* a = nullptr;
orvik_node_test::Computer* b = nullptr;
orvik_node_test::Serving* serving = nullptr;

// The value has to be a positive whole number, because the pull benchmark divides by it. Text that
// atoi cannot read gives 0, not the default of 64.
int mib_of(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : 64;
}

// Fills the file from a xorshift generator, so the same seed and size give the same bytes on every
// run.
void random_file(const fs::path& path, int mib, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  // Xorshift never leaves a zero state, so the lowest bit is forced on; a seed of 0 would
  // otherwise write only zeros.
  std::uint64_t x = seed | 1;
  std::vector<std::uint64_t> block(8192);
  // A block is 8192 words of 8 bytes, or 64 KiB, so 64 MiB takes 1024 passes. The cast comes
  // before the shift to keep sizes of 2048 MiB and more from overflowing int.
  for (std::size_t i = 0; i < (static_cast<std::size_t>(mib) << 20) / sizeof(std::uint64_t) / block.size(); ++i) {
    for (std::uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// RUSAGE_CHILDREN counts only children that have ended and been waited for. The difference of two
// readings therefore covers the commands reaped in between, and not a serve process that is still
// running.
double child_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts every "create" the server has listed so far, so callers subtract an earlier reading to
// get the channels of one command.
int transfer_channels() {
  int n = 0;
  for (const Json::Value& action : server->control("GET", "/test/nodes/channel_actions")) n += action == "create";
  return n;
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void RemoteImageRun(benchmark::State& state) {
  const int mib = mib_of("ORVIK_BENCH_RUN_MIB");
  const fs::path disk = a->base / "bench-disk.img";
  random_file(disk, mib, 0x9e3779b97f4a7c15ULL);
  a->data({"create", "bench", "--preset", "dos", "--disk-mib", "0"});
  a->data({"media", "attach", "bench", "--device", "disk0", "--path", disk.string(), "--format", "raw", "--writable",
           "--revision", "1"});
  const fs::path image = a->base / "bench-image";
  a->data({"image", "export", "bench", "--output", image.string(), "--include-device", "disk0", "--request-id",
           "bench-export"});
  // The source disk is deleted only after the export has read it; both runs below are given just
  // the image directory.
  fs::remove(disk);
  const double bytes = static_cast<double>(tree_bytes(image));
  int n = 0;
  for (auto _ : state) {
    // The counter keeps machine names and request ids distinct: the first pass uses r1,
    // bench-run-1 and l1.
    ++n;
    // The channel count and processor readings are taken before the clock starts, and the clock is
    // read first afterwards, so their cost stays out of remote_s.
    const int channels = transfer_channels();
    const double client_before = child_cpu();
    const double node_before = orvik_node_test::cpu_seconds(serving->pid());
    const auto start = std::chrono::steady_clock::now();
    const auto remote = a->run({"run", "--image", image.string(), "--on", "nodeB", "--name", "r" + std::to_string(n),
                                "--request-id", "bench-run-" + std::to_string(n), "--json"});
    const double remote_s = seconds_since(start);
    const double client_cpu = child_cpu() - client_before;
    const double node_cpu = orvik_node_test::cpu_seconds(serving->pid()) - node_before;
    if (remote.envelope["ok"] != true) {
      state.SkipWithError(("remote run failed: " + remote.out.substr(0, 400)).c_str());
      return;
    }
    state.counters["transfer_channels"] = transfer_channels() - channels;
    // The machine was started on B, so B powers it off, before the local run is timed on the same
    // computer.
    b->run({"poweroff", "r" + std::to_string(n)});
    const auto local_start = std::chrono::steady_clock::now();
    const auto local = b->run({"run", "--image", image.string(), "--on", "local", "--name", "l" + std::to_string(n), "--json"});
    const double local_s = seconds_since(local_start);
    if (local.envelope["ok"] != true) {
      state.SkipWithError(("local run failed: " + local.out.substr(0, 400)).c_str());
      return;
    }
    b->run({"poweroff", "l" + std::to_string(n)});
    state.counters["remote_s"] = remote_s;
    state.counters["local_s"] = local_s;
    state.counters["package_MB"] = bytes / 1e6;
    state.counters["MB_per_s"] = bytes / 1e6 / remote_s;
    state.counters["client_cpu_s_per_MB"] = client_cpu / (bytes / 1e6);
    state.counters["node_cpu_s_per_MB"] = node_cpu / (bytes / 1e6);
  }
}
// The row's own time spans both runs and the poweroffs in the loop; the separate times are in
// remote_s and local_s.
BENCHMARK(RemoteImageRun)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Version `label` of repository lab with one raw disk of `mib` MiB.
void seed_version(const std::string& label, int mib, std::uint64_t seed) {
  const fs::path file = server->base / ("lab-" + label + ".img");
  random_file(file, mib, seed);
  orvik_image_test::seed_lab_version(*server, label, file);
}

void RemoteCachePull(benchmark::State& state) {
  const int mib = mib_of("ORVIK_BENCH_PULL_MIB");
  // The two seeds give the versions different contents, so the local pull, which comes second,
  // cannot gain from disk data that the remote pull already brought to B.
  seed_version("remote", mib, 0x2545f4914f6cdd1dULL);
  seed_version("local", mib, 0x5851f42d4c957f2dULL);
  for (auto _ : state) {
    const double node_before = orvik_node_test::cpu_seconds(serving->pid());
    const auto start = std::chrono::steady_clock::now();
    // The request id is fixed, which fits the single iteration registered below; a second pass
    // would repeat both the id and an already pulled version.
    const auto remote = a->run({"cloud", "pull", "cloud://lab:remote", "--on", "nodeB", "--request-id", "bench-pull",
                                "--json"});
    const double remote_s = seconds_since(start);
    const double node_cpu = orvik_node_test::cpu_seconds(serving->pid()) - node_before;
    if (remote.envelope["ok"] != true) {
      state.SkipWithError(("remote pull failed: " + remote.out.substr(0, 400)).c_str());
      return;
    }
    const auto local_start = std::chrono::steady_clock::now();
    const auto local = b->run({"cloud", "pull", "cloud://lab:local", "--json"});
    const double local_s = seconds_since(local_start);
    if (local.envelope["ok"] != true) {
      state.SkipWithError(("local pull failed: " + local.out.substr(0, 400)).c_str());
      return;
    }
    state.counters["remote_s"] = remote_s;
    state.counters["local_s"] = local_s;
    // Converts MiB to decimal MB: 64 MiB is 67.108864 MB.
    state.counters["version_MB"] = mib * 1.048576;
    state.counters["node_cpu_s_per_MB"] = node_cpu / (mib * 1.048576);
  }
}
BENCHMARK(RemoteCachePull)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  const std::string reason = orvik_test::private_network(4);
  // A non-empty reason means the namespace could not be set up; the program then exits with 0, as
  // a skip and not a failure.
  if (!reason.empty()) {
    std::fprintf(stderr, "skipped: %s\n", reason.c_str());
    return 0;
  }
  orvik_cloud_test::CloudPeer cloud;
  cloud.open_home();
  cloud.start_server();
  server = &cloud;
  cloud.control("POST", "/test/nodes/control", orvik::object({{"owners", orvik::object({{"*", "owner_shared"}})}}));
  orvik_node_test::Computer node, client;
  node.join(cloud);
  node.data({"create", "b0", "--preset", "dos", "--disk-mib", "0"});
  node.data({"root", "register", node.default_root().string()});
  std::string root_id;
  const Json::Value roots = node.data({"root", "list"});
  for (const Json::Value& r : roots["roots"]) {
    // The grant below needs the id of the default root, which is known only after the root has
    // been registered and listed.
    if (r["default"] == true) root_id = r["root_id"].asString();
  }
  node.data({"node", "register", "--name", "nodeB", "--grant", root_id + ":manager"});
  client.join(cloud);
  cloud.control("POST", "/test/image_tasks/first_account_owns_nodes");
  orvik_node_test::Serving served(node.env, node.base / "serve.json");
  if (!served.ready()) {
    std::fprintf(stderr, "node serve did not come online\n");
    return 1;
  }
  a = &client;
  b = &node;
  serving = &served;
  // The node's status lines are read all along, so that a long run never
  // stops it on a full pipe.
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done.load()) served.ready();
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The flag is set before the kill, so the drain thread leaves its loop once its current ready()
  // call returns; join comes last because the thread uses served and done.
  done = true;
  served.kill();
  drain.join();
  client.close_home();
  node.close_home();
  cloud.close_home();
  return 0;
}
