// The cloud pages' work between a command's answer and the window, measured
// in process:
//   - the versions page (rows, eligible rows, the map of listed versions)
//     of a listing of 10,000 versions (goal: within 50 ms);
//   - the overview's display lines of a snapshot of 10,000 entries, 2,000
//     in each of its five lists (goal: within 20 ms).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "frontend/cloud/cloud_ui.h"
#include "frontend/cloud/cloud_workflow.h"
#include "frontend/platform/json.h"

namespace {

std::string hex32(unsigned n) {
  char text[33];
  std::snprintf(text, sizeof text, "%032x", n);
  return text;
}

Json::Value listing(unsigned count) {
  Json::Value versions(Json::arrayValue);
  for (unsigned i = 0; i < count; ++i) {
    versions.append(orvik::object({{"id", "ver_" + hex32(i)},
                                   {"repository_id", "repo_" + hex32(1)},
                                   {"label", "v" + std::to_string(i)},
                                   {"state", i % 3 ? "active" : "uploading"},
                                   {"revision", Json::UInt64(i % 5 + 1)},
                                   {"stored_bytes", Json::UInt64(1073741824ULL + i)},
                                   {"created_at", "2026-01-01T00:00:00Z"}}));
  }
  return orvik::object({{"versions", versions}, {"next_cursor", Json::Value()}});
}

Json::Value snapshot(unsigned each) {
  Json::Value s = orvik::cloud_ui::fixture();
  for (const char* list : {"repositories", "systems", "tasks", "caches", "trash"}) s[list] = Json::Value(Json::arrayValue);
  for (unsigned i = 0; i < each; ++i) {
    s["repositories"].append(orvik::object(
        {{"id", "repo_" + hex32(i)}, {"slug", "repo-" + std::to_string(i)}, {"display_name", "Repository " + std::to_string(i)}}));
    Json::Value system = orvik::object({{"system_slug", "system-" + std::to_string(i)},
                                        {"display_name", "System " + std::to_string(i)},
                                        {"summary", "A packaged system"}});
    system["architectures"].append("x86_64");
    system["architectures"].append("aarch64");
    s["systems"].append(system);
    s["tasks"].append(orvik::object({{"id", "task_" + hex32(i)},
                                     {"direction", i % 2 ? "upload" : "download"},
                                     {"stage", "transferring"},
                                     {"completed_bytes", Json::UInt64(i) * 1048576},
                                     {"total_bytes", Json::UInt64(4294967296ULL)}}));
    s["caches"].append(orvik::object({{"cache_id", "cache_" + hex32(i)},
                                      {"repository_slug", "repo-" + std::to_string(i)},
                                      {"version_label", "v1"},
                                      {"stored_bytes", Json::UInt64(268435456ULL)}}));
    s["trash"].append(orvik::object(
        {{"version_id", "ver_" + hex32(i)}, {"version_label", "old"}, {"purge_after", "2026-02-01T00:00:00Z"}}));
  }
  return s;
}

void BM_VersionsPage(benchmark::State& state) {
  const Json::Value data = listing(static_cast<unsigned>(state.range(0)));
  orvik::cloud_library_ui::ListedEntries listed;
  for (auto _ : state) {
    orvik::native_list::Page page = orvik::cloud_library_ui::versions_page(data, false, "Repository", "/data", listed);
    benchmark::DoNotOptimize(page.rows.data());
  }
}
BENCHMARK(BM_VersionsPage)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_OverviewFields(benchmark::State& state) {
  const Json::Value data = snapshot(static_cast<unsigned>(state.range(0)) / 5);
  for (auto _ : state) {
    std::vector<orvik::cloud_ui::DisplayField> lines = orvik::cloud_ui::fields(data);
    benchmark::DoNotOptimize(lines.data());
  }
}
BENCHMARK(BM_OverviewFields)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
