// The node's side of an image transfer: a package of 128 objects of 8 MiB
// (1 GiB) arriving as 4,096 base64 chunks of 256 KiB, each decoded and
// stored through the object receipt (the rate, and the node's processor
// seconds per MiB as the `cpu_s_per_MiB` counter); and one accept against
// a journal of 1,023 records. Private per-user folders under TMPDIR.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "frontend/image/canonical_json.h"
#include "frontend/node/image/image_tasks.h"
#include "frontend/node/image/testing/image_fixture.h"
#include "frontend/platform/base64.h"
#include "frontend/platform/host.h"
#include "frontend/platform/ids.h"
#include "frontend/platform/json.h"
#include "frontend/store/store.h"

namespace fs = std::filesystem;

namespace {

// Runs the receiving side of an image transfer in this process, with no network between sender and
// receiver. Each benchmark makes its own `Home`, which redirects the per-user folders, opens a
// store there and prepares the access record that the node calls take. A transfer starts with an
// accept under a request id; `send` then delivers the descriptor and the objects under that same
// id. Cleanup between rounds happens with the timer paused, so each round starts from the same
// state.
constexpr std::uint64_t kObject = 8388608;
constexpr int kObjects = 128;
// Used both in the access scope and in the request's location, so the two name the same node.
const std::string kNode = "node-" + std::string(32, 'a');

// Returns user plus system time of all threads of this process since it started; callers take the
// difference of two readings. For example, 2 s in total and 500,000 microseconds give 2.5.
double cpu_seconds() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Owns the temporary folder and deletes it on destruction. The constructor also changes the
// environment of the whole process, so the most recently built Home decides where per-user paths
// lead.
struct Home {
  fs::path base;
  fs::path root;
  orvik::NodeImageTaskAccess access;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "orvik-image-bench-XXXXXX").string();
    base = ::mkdtemp(pattern.data());
    for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      fs::create_directories(base / name);
      ::setenv(name, (base / name).c_str(), 1);
    }
    // Opened after the variables are set, because the default root has to resolve inside `base`.
    // The store lives only for the constructor; its root path and root_id are copied out for later
    // use.
    const orvik::Store store(orvik::default_root(), true);
    root = store.root;
    access.scope = orvik::object({{"app_id", "app_orvik"}, {"owner_id", "owner1"}, {"node_id", kNode},
                                  {"root_id", store.record["root_id"]}});
    access.root = root;
    // Both rechecks do nothing, so the figures leave out what a real access check would cost.
    access.recheck = [](const orvik::Store&) {};
    access.recheck_cached = [](const orvik::Store&) {};
  }
  ~Home() {
    std::error_code error;
    fs::remove_all(base, error);
  }
  // Builds the run request for task `id`. The location repeats the node_id and root_id of
  // `access.scope`, so request and access agree.
  Json::Value body(const std::string& id, const Json::Value& source) const {
    return orvik::object({{"schema_version", 1},
                          {"operation", "run"},
                          {"request_id", id},
                          {"location", orvik::object({{"schema", "orvik-node-image-location/1"},
                                                      {"node_id", kNode},
                                                      {"root_id", access.scope["root_id"]}})},
                          {"source", source},
                          {"arguments", orvik::object({{"name", "bench"}, {"guest_arch", "x64"}})}});
  }
};

// Sends `bytes` as object `kind` in base64 chunks, decoded as the dispatch does.
void send(const orvik::NodeImageTaskAccess& access, const std::string& id, const std::string& kind,
          const std::string& bytes) {
  // The digest of the whole object is computed once and goes with each chunk, next to the total
  // size and the offset.
  const std::string sha = orvik::digest(bytes);
  // substr shortens the last piece when the size is not a multiple of the chunk size, and an empty
  // `bytes` sends nothing. An 8 MiB object takes 32 rounds of 256 KiB.
  for (std::uint64_t offset = 0; offset < bytes.size(); offset += orvik::kNodeImageChunkBytes) {
    const std::string piece = bytes.substr(offset, orvik::kNodeImageChunkBytes);
    const std::string piece_sha = orvik::digest(piece);
    const std::string text = orvik::base64_encode(piece);
    // The expected size and digest are those of the raw piece, not of the base64 text, which is
    // about a third longer.
    const std::string decoded = orvik::node_image_chunk_decode(Json::Value(text), piece.size(), piece_sha);
    orvik::node_image_object_write(access, id, kind, sha, bytes.size(), offset, piece_sha, decoded);
  }
}

void BM_NodeImageReceive1GiB(benchmark::State& state) {
  Home home;
  // A fixed seed repeats the same bytes in each run, while the random content gives the objects
  // different digests; equal objects would share one.
  std::mt19937_64 generator(5);
  std::vector<std::string> objects;
  Json::Value list(Json::arrayValue);
  for (int i = 0; i < kObjects; ++i) {
    std::string bytes(kObject, '\0');
    // Fills eight bytes at a time. The bound keeps memcpy inside the string even for a size that
    // is not a multiple of 8, whose tail would stay zero.
    for (std::uint64_t j = 0; j + 8 <= kObject; j += 8) {
      const std::uint64_t word = generator();
      std::memcpy(bytes.data() + j, &word, 8);
    }
    list.append(orvik::object({{"digest", orvik::digest(bytes)}, {"size", Json::Int64(kObject)}}));
    // Moved only after the digest is taken. All 1 GiB is in memory before timing starts, so
    // generating it costs the figure nothing.
    objects.push_back(std::move(bytes));
  }
  // The manifest digest is that of the first object, so it refers to an entry of the list. The
  // encoded string is kept because its digest and length go into `source` and the same bytes are
  // sent later.
  const std::string descriptor = orvik::encode(orvik::object({{"format", "orvik-image-directory/1"},
                                                               {"state", "complete"},
                                                               {"manifest_sha256", list[0]["digest"]},
                                                               {"objects", list},
                                                               {"provenance", orvik::object({{"kind", "private-local"}})}}));
  const Json::Value source = orvik::object({{"schema", "orvik-node-image-source/1"},
                                            {"kind", "client-package"},
                                            {"image_sha256", orvik::digest(descriptor)},
                                            {"image_bytes", Json::Int64(descriptor.size())},
                                            {"transfer_bytes", Json::Int64(descriptor.size() + kObjects * kObject)},
                                            {"object_count", kObjects}});
  int round = 0;
  double cpu = 0;
  for (auto _ : state) {
    // A new id in each round makes the accept start a new task instead of meeting the previous
    // one.
    const std::string id = "bench-" + std::to_string(round++);
    orvik::node_image_task_accept(home.access, home.body(id, source));
    // Read after the accept, so the processor figure covers the chunks alone, while the wall time
    // includes the accept too.
    const double start = cpu_seconds();
    send(home.access, id, "descriptor", descriptor);
    for (const std::string& bytes : objects) send(home.access, id, "object", bytes);
    cpu += cpu_seconds() - start;
    state.PauseTiming();
    std::error_code error;
    // Drops the received gigabyte with the timer stopped, so disk use does not grow from round to
    // round.
    fs::remove_all(home.root / "node-image-staging", error);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObjects * kObject));
  // The 8 is the object size in MiB and has to follow `kObject`; one round is 128 * 8 = 1024 MiB.
  // The few descriptor bytes are not counted.
  state.counters["cpu_s_per_MiB"] = cpu / static_cast<double>(state.iterations() * kObjects * 8);
}
BENCHMARK(BM_NodeImageReceive1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_NodeImageAcceptAgainst1023(benchmark::State& state) {
  Home home;
  const Json::Value source = orvik::object({{"schema", "orvik-node-image-source/1"},
                                            {"kind", "client-package"},
                                            {"image_sha256", std::string(64, '1')},
                                            {"image_bytes", 100},
                                            {"transfer_bytes", 200},
                                            {"object_count", 1}});
  // One real accept writes a record in the true format, which then serves as the template for the
  // copies.
  orvik::node_image_task_accept(home.access, home.body("seed", source));
  const fs::path tasks = orvik::node_image_task_directory(false);
  const Json::Value seed = orvik::decode(
      orvik_image_test::slurp(tasks / (orvik::node_image::task_key(home.access.scope, "seed") + ".json")));
  // 1,022 copies and the seed make the 1,023 records that the timed accept meets.
  orvik_image_test::copy_records(home.access, tasks, seed, 1022);
  int round = 0;
  for (auto _ : state) {
    const std::string id = "new-" + std::to_string(round++);
    orvik::node_image_task_accept(home.access, home.body(id, source));
    state.PauseTiming();
    // Removes the record just written, so the next round again meets 1,023. Without this the
    // journal would grow by one each time.
    fs::remove(tasks / (orvik::node_image::task_key(home.access.scope, id) + ".json"));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NodeImageAcceptAgainst1023)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
