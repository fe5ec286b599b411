// An image package received over one channel: this computer's `orvik node
// serve` answers the outside aiortc client (Python) that sends a package of
// 8 MiB objects (ORVIK_BENCH_IMAGE_MIB, 1024 unless set) in 256 KiB base64
// chunks, one request after the other. Counters: MB/s of package bytes
// and the serving process's processor seconds per MiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>

#include "frontend/cloud/session/cloud_test_support.h"
#include "frontend/node/testing/two_computers.h"
#include "frontend/node/cloud.h"
#include "frontend/platform/ids.h"

namespace fs = std::filesystem;

namespace {

// Measures a transfer between separate processes: a local test server, a serving node and a Python
// client. `main` starts the server, signs in, registers a root and a node, and leaves the results
// in these globals for the benchmark. The benchmark writes a package to disk, starts the node,
// connects the client, has one task accepted and then asks the client for one chunk after the
// other. After the timed loop it also takes latency medians over the same connection.
orvik_cloud_test::CloudPeer* peer = nullptr;
// Filled in by `main` before the benchmarks run. `root_id` stays empty if no listed root has the
// expected path.
std::string node_id, root_id;
constexpr std::uint64_t kObject = 8388608;

// Sends one line and waits up to 120 seconds for its answer, so there is never more than one
// request under way. Another event throws, but a refusal comes back as a normal payload, so
// callers that care have to check `ok`.
Json::Value ask(orvik_test::Program& client, const Json::Value& line) {
  client.write(line);
  const Json::Value answer = client.line(120000);
  if (answer["event"] != "answer") throw std::runtime_error("no answer: " + orvik::encode(answer));
  return answer["payload"];
}

void ImageOverOneChannel(benchmark::State& state) {
  const char* mib = std::getenv("ORVIK_BENCH_IMAGE_MIB");
  // Rounds down to whole 8 MiB objects: 1024 gives 128, and 100 gives 12, which is 96 MiB.
  const int objects = (mib ? std::atoi(mib) : 1024) / 8;
  const fs::path image = peer->base / "bench-image";
  // The fixed seed makes the package the same in each run; the random words keep its objects
  // distinct.
  std::mt19937_64 generator(3);
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < objects; ++i) {
    std::string bytes(kObject, '\0');
    for (std::uint64_t j = 0; j + 8 <= kObject; j += 8) {
      const std::uint64_t word = generator();
      std::memcpy(bytes.data() + j, &word, 8);
    }
    const std::string sha = orvik::digest(bytes);
    // Objects lie under the first two characters of their digest. The sending loop builds the same
    // path again, so both places have to change together.
    fs::create_directories(image / "objects" / sha.substr(0, 2));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // client opens it.
    std::ofstream(image / "objects" / sha.substr(0, 2) / sha, std::ios::binary) << bytes;
    list.append(orvik::object({{"digest", sha}, {"size", Json::Int64(kObject)}}));
  }
  const std::string descriptor = orvik::encode(orvik::object({{"format", "orvik-image-directory/1"},
                                                               {"state", "complete"},
                                                               {"manifest_sha256", list[0]["digest"]},
                                                               {"objects", list},
                                                               {"provenance", orvik::object({{"kind", "private-local"}})}}));
  std::ofstream(image / "image.json", std::ios::binary) << descriptor;
  // The digest and length come from the very string written to image.json, since those are the
  // bytes the client sends as the descriptor.
  const Json::Value source = orvik::object({{"schema", "orvik-node-image-source/1"},
                                            {"kind", "client-package"},
                                            {"image_sha256", orvik::digest(descriptor)},
                                            {"image_bytes", Json::Int64(descriptor.size())},
                                            {"transfer_bytes", Json::Int64(descriptor.size() + objects * kObject)},
                                            {"object_count", objects}});
  // Declared before `client`, so on each way out the client is destroyed first and the node after
  // it.
  orvik_node_test::Serving serving({}, peer->base / "serve.out");
  if (!serving.ready()) {
    state.SkipWithError("node serve did not come online");
    return;
  }
  const std::string token = peer->control("POST", "/test/nodes/node_sign_in")["accessToken"].asString();
  orvik_test::Program client({"/usr/bin/python3", ORVIK_AIORTC_PEER, "--role", "offer", "--mode", "client-requests",
                              "--gateway", peer->origin + "/api/v1", "--ca", peer->ca_file, "--token", token,
                              "--node", node_id, "--root", root_id, "--action", "create"});
  // The first line has to be the hello; the client gets 60 seconds to set up its channel before
  // the run is given up.
  const Json::Value hello = client.line(60000);
  if (hello["event"] != "hello") {
    state.SkipWithError(("no channel: " + orvik::encode(hello) + " " + node_id + " " + root_id).c_str());
    return;
  }
  int n = 0;
  // Takes `members` by value and adds the common fields. It overwrites any request_id with the
  // next number, so an id of one's own has to be set afterwards.
  const auto request = [&](const std::string& operation, Json::Value members) {
    members["schema_version"] = 1;
    members["domain"] = "image";
    members["operation"] = operation;
    members["request_id"] = "bench-" + std::to_string(++n);
    return members;
  };
  const Json::Value body = orvik::object(
      {{"schema_version", 1}, {"operation", "run"}, {"request_id", "bench-task"},
       {"location", orvik::object({{"schema", "orvik-node-image-location/1"}, {"node_id", node_id}, {"root_id", root_id}})},
       {"source", source}, {"arguments", orvik::object({{"name", "bench"}, {"guest_arch", "x64"}})}});
  Json::Value accept = request("accept", orvik::object({{"body", body}}));
  // Replaces the numbered id with the task's own, which the body also carries and which later
  // requests name as original_request_id. The number 1 is already used up, so the first chunk is
  // bench-2.
  accept["request_id"] = "bench-task";
  // A missing `ok` reads as null, which also differs from true and counts as a refusal.
  if (ask(client, accept)["ok"] != true) {
    state.SkipWithError("accept refused");
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    // Reads the processor time of the serving process, so the work of the client and of this
    // process stays out of the counter.
    const double before = orvik_node_test::cpu_seconds(serving.pid());
    const auto send = [&](const std::string& kind, const fs::path& file, const std::string& sha, std::uint64_t size) {
      // Steps by 256 KiB, and the length below is cut to what remains: a size of 300,000 gives
      // chunks of 262,144 and 37,856 bytes.
      for (std::uint64_t offset = 0; offset < size; offset += 262144) {
        const Json::Value r = request("object_chunk", orvik::object({{"original_request_id", "bench-task"},
                                                                     {"object", orvik::object({{"kind", kind},
                                                                                               {"sha256", sha},
                                                                                               {"size", Json::Int64(size)}})},
                                                                     {"offset", Json::Int64(offset)}}));
        // The file's bytes do not pass through this process. The client gets the request with a
        // path, an offset and a length that tell it which piece to send.
        const Json::Value answer = ask(client, orvik::object({{"chunk", orvik::object({{"request", r},
                                                                                       {"file", file.string()},
                                                                                       {"offset", Json::Int64(offset)},
                                                                                       {"length", Json::Int64(std::min<std::uint64_t>(262144, size - offset))}})}}));
        // One refused chunk ends the run by exception, so a partial transfer cannot yield a rate.
        if (answer["ok"] != true) throw std::runtime_error(orvik::encode(answer));
      }
    };
    send("descriptor", image / "image.json", orvik::digest(descriptor), descriptor.size());
    for (const Json::Value& entry : list) {
      const std::string sha = entry["digest"].asString();
      send("object", image / "objects" / sha.substr(0, 2) / sha, sha, kObject);
    }
    // Assigned, not added up, which fits the single iteration set at registration; the counter
    // below likewise divides by the MiB of one pass.
    cpu = orvik_node_test::cpu_seconds(serving.pid()) - before;
  }
  // One "object_progress" answer against one authority round trip of this
  // process to the same gateway: medians of 21.
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> progress, authority;
  const Json::Value& first = list[0];
  // Runs after the timed loop, so it adds nothing to the transfer rate. The two requests
  // alternate, so a slow spell on the machine touches both lists alike.
  for (int i = 0; i < 21; ++i) {
    auto t = std::chrono::steady_clock::now();
    ask(client, request("object_progress",
                        orvik::object({{"original_request_id", "bench-task"},
                                       {"object", orvik::object({{"kind", "object"},
                                                                 {"sha256", first["digest"]},
                                                                 {"size", Json::Int64(kObject)}})}})));
    progress.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
    t = std::chrono::steady_clock::now();
    // Each call carries its own id, so no two rounds share one.
    orvik::cloud_api_request("GET", "/nodes/authority", Json::Value(), "bench-authority-" + std::to_string(i), 5000);
    authority.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  state.counters["progress_median_ms"] = median(progress);
  state.counters["authority_median_ms"] = median(authority);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * objects * kObject));
  state.counters["node_cpu_s_per_MiB"] = cpu / static_cast<double>(objects * 8);
}
BENCHMARK(ImageOverOneChannel)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The steps build on each other: the server has to run before the sign-in, the root has to be
// registered before a grant can name it, and both ids have to be known before the benchmark
// starts.
int main(int argc, char** argv) {
  ::setenv("ORVIK_EXE", ORVIK_BENCH_EXE, 0);
  orvik_cloud_test::CloudPeer server;
  server.open_home();
  server.start_server();
  // `server` is local to `main` and outlives the run below, so the pointer stays valid while the
  // benchmark uses it.
  peer = &server;
  // Only the presence of the variable counts; even a value of 0 turns this on.
  if (std::getenv("ORVIK_BENCH_KEEP")) server.control("POST", "/test/connections/keep", orvik::object({{"keep", true}}));
  if (server.sign_in()["data"]["status"] != "signed_in") return 1;
  server.orvik({"create", "m0", "--preset", "dos", "--disk-mib", "0", "--json"});
  const fs::path root = server.base / "appdata" / "orvik" / "data";
  server.orvik({"root", "register", root.string(), "--json"});
  const Json::Value roots = orvik::decode(server.orvik({"root", "list", "--json"}).out)["data"]["roots"];
  for (const Json::Value& r : roots) {
    // The list may hold other roots, so the id is taken from the entry whose path equals the one
    // just registered.
    if (fs::path(r["path"].asString()) == root) root_id = r["root_id"].asString();
  }
  // The grant joins the root's id and the role with a colon, which is why the root list is read
  // first.
  server.orvik({"node", "register", "--name", "bench", "--grant", root_id + ":manager", "--json"});
  // Read back from the status after registration.
  node_id = orvik::decode(server.orvik({"node", "status", "--json"}).out)["data"]["node_id"].asString();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  server.close_home();
  return 0;
}
