// The pull against curl, both reading from the loopback cloud test server:
// a version of 128 objects of 8 MiB (goal: at least half of `curl --parallel
// --parallel-max 4` on the same signed URLs), the bytes the pull writes per
// object (the `written_per_object` counter: the object itself plus its
// checkpoints), and `cloud_cache_has_object` over 1,000 objects against one
// `sha256sum` of their files (goal: within 1.2x). Run it under taskset.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "frontend/cloud/pull/pull.h"
#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/platform/ids.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kObject = 8388608;
constexpr int kObjects = 128;
orvik_cloud_test::CloudPeer* peer = nullptr;
Json::Value version;  // the seeded version's facts
std::vector<std::string> data_digests;

std::string random_bytes(std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  return bytes;
}

std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::uint64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") return value;
  }
  return 0;
}

void BM_CloudPull1GiB(benchmark::State& state) {
  int round = 0;
  std::uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path root = peer->base / ("pull-root-" + std::to_string(round));
    std::error_code ec;
    fs::remove_all(root, ec);
    orvik::Store store(root, true);
    const std::uint64_t before = written_bytes();
    state.ResumeTiming();
    orvik::cloud_pull_command(store, "cloud://bench:v1", "", "bench-" + std::to_string(round++), 600000);
    state.PauseTiming();
    written += written_bytes() - before;
    fs::remove_all(root, ec);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjects * kObject));
  state.counters["written_per_object_MiB"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * kObjects) / 1048576.0;
}
BENCHMARK(BM_CloudPull1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CurlParallel4(benchmark::State& state) {
  const fs::path config = peer->base / "curl.conf";
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream out(config);
    for (const std::string& digest : data_digests) {
      const Json::Value url =
          peer->control("POST", "/test/put_ticket", orvik::object({{"digest", digest}, {"method", "GET"}, {"ttl", 3600}}));
      out << "url = \"" << url["url"].asString() << "\"\noutput = \"/dev/null\"\n";
    }
    out.close();
    const std::string command = "curl -sS --parallel --parallel-max 4 --cacert '" + peer->ca_file + "' -K '" +
                                config.string() + "'";
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjects * kObject));
}
BENCHMARK(BM_CurlParallel4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 1,000 objects of 256 KiB.
struct CheckedObjects {
  std::unique_ptr<orvik::Store> store;
  std::vector<std::string> digests;
  std::string file_list;
};
CheckedObjects& checked() {
  static CheckedObjects objects = [] {
    CheckedObjects o;
    o.store = std::make_unique<orvik::Store>(peer->base / "check-root", true);
    for (int i = 0; i < 1000; ++i) {
      const std::string bytes = random_bytes(262144, 1000 + i);
      o.digests.push_back(orvik::digest(bytes));
      orvik::cloud_cache_store_object(*o.store, o.digests.back(), bytes);
      o.file_list += " '" + (peer->base / "check-root" / "cloud" / "objects" / o.digests.back().substr(0, 2) /
                             o.digests.back()).string() + "'";
    }
    return o;
  }();
  return objects;
}

void BM_HasObject1000(benchmark::State& state) {
  CheckedObjects& o = checked();
  for (auto _ : state) {
    for (const std::string& d : o.digests) benchmark::DoNotOptimize(orvik::cloud_cache_has_object(*o.store, d, 262144));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1000 * 262144));
}
BENCHMARK(BM_HasObject1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256sum1000(benchmark::State& state) {
  CheckedObjects& o = checked();
  const std::string command = "sha256sum" + o.file_list + " > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1000 * 262144));
}
BENCHMARK(BM_Sha256sum1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
  orvik_cloud_test::CloudPeer server;
  peer = &server;
  if (!server.open_signed_in()) return 1;
  const fs::path source = server.base / "bench.img";
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < kObjects; ++i) {
      const std::string piece = random_bytes(kObject, static_cast<std::uint64_t>(i) + 1);
      data_digests.push_back(orvik::digest(piece));
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
  }
  version = server.control(
      "POST", "/test/version",
      orvik::object({{"repository", "bench"},
                     {"label", "v1"},
                     {"recipe", orvik::object({{"assets", orvik::array({orvik::object({{"id", "disk0"},
                                                                                     {"kind", "disk"},
                                                                                     {"format", "raw"},
                                                                                     {"file", source.string()}})})}})}}));
  fs::remove(source);
  if (!version.isMember("version_id")) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
