// The cloud HTTPS client against curl, both reading from the loopback cloud
// test server: a 64 MiB object in one GET (goal: within 1.3x of curl), an
// 8 MiB object in 1 MiB ranges against curl reading it whole (goal 1.5x),
// and reading the sealed credentials (goal: under 2 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/cloud/session/storage.h"

namespace {

orvik_cloud_test::CloudPeer* peer = nullptr;
std::string big_digest, object_digest;
const std::string kVersion = "ver_" + std::string(32, 'c');

std::string seed(size_t size, int salt) {
  return peer
      ->control("POST", "/test/seed",
                orvik::object({{"size", static_cast<Json::UInt64>(size)}, {"seed", salt}, {"version_id", kVersion},
                               {"official", true}}))["digest"]
      .asString();
}

std::string get_url(const std::string& digest) {
  return peer->control("POST", "/test/put_ticket",
                       orvik::object({{"digest", digest}, {"method", "GET"}, {"ttl", 3600}}))["url"]
      .asString();
}

void curl_whole(benchmark::State& state, const std::string& digest, size_t size) {
  const std::string command = "curl -sS -o /dev/null --cacert '" + peer->ca_file + "' '" + get_url(digest) + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_CloudHttpsGet64MiB(benchmark::State& state) {
  orvik::CloudHttpRequest request;
  request.method = "GET";
  request.url = get_url(big_digest);
  request.response_limit = 67108864;
  request.timeout_ms = 120000;
  for (auto _ : state) benchmark::DoNotOptimize(orvik::cloud_https(request).body.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 67108864));
}
BENCHMARK(BM_CloudHttpsGet64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Curl64MiB(benchmark::State& state) { curl_whole(state, big_digest, 67108864); }
BENCHMARK(BM_Curl64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Object8MiBInRanges(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orvik::cloud_download_official_object(kVersion, object_digest, 8388608, "bench-1", 120000, "", nullptr).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8388608));
}
BENCHMARK(BM_Object8MiBInRanges)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Curl8MiB(benchmark::State& state) { curl_whole(state, object_digest, 8388608); }
BENCHMARK(BM_Curl8MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// One exchange of a few bytes: the fixed cost of a fresh connection and TLS
// handshake that every range of a download pays.
void BM_CloudHttpsSmallExchange(benchmark::State& state) {
  orvik::CloudHttpRequest request;
  request.method = "GET";
  request.url = peer->origin + "/device";
  request.response_limit = 65536;
  request.timeout_ms = 30000;
  for (auto _ : state) benchmark::DoNotOptimize(orvik::cloud_https(request).status);
}
BENCHMARK(BM_CloudHttpsSmallExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlSmallExchange(benchmark::State& state) {
  const std::string command = "curl -sS -o /dev/null --cacert '" + peer->ca_file + "' '" + peer->origin + "/device'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlSmallExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CredentialsRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(orvik::cloud_credentials_read(true));
}
BENCHMARK(BM_CredentialsRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  orvik_cloud_test::CloudPeer server;
  server.open_home();
  server.start_server();
  peer = &server;
  big_digest = seed(67108864, 1);
  object_digest = seed(8388608, 2);
  if (server.sign_in()["data"]["status"] != "signed_in") return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
