// The interface text catalogue. Its rows are constant data; the first
// lookup builds the key index. A lookup is compared with a find in a
// std::map<std::string, ...> holding the same rows, the structure a
// catalogue built at run time would use.
#include <benchmark/benchmark.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "frontend/ui/text/catalogue_index.h"
#include "frontend/ui/text/text.h"

namespace {

using orvik::ui::detail::CatalogueRow;
using orvik::ui::detail::kCatalogueRowCount;
using orvik::ui::detail::kCatalogueRows;

std::map<std::string, std::array<const char*, 12>> build_map() {
  std::map<std::string, std::array<const char*, 12>> map;
  for (std::size_t i = 0; i < kCatalogueRowCount; ++i) {
    std::array<const char*, 12> texts;
    for (std::size_t k = 0; k < 12; ++k) texts[k] = kCatalogueRows[i].texts[k];
    map.emplace_hint(map.end(), kCatalogueRows[i].key, texts);
  }
  return map;
}

// The keys in a fixed shuffled order, so that successive lookups do not
// walk the same path.
std::vector<std::string> shuffled_keys() {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < kCatalogueRowCount; ++i) keys.emplace_back(kCatalogueRows[(i * 211) % kCatalogueRowCount].key);
  return keys;
}

void BM_CatalogueIndexBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto index = orvik::ui::detail::build_catalogue_index();
    benchmark::DoNotOptimize(index.slots.data());
  }
}
BENCHMARK(BM_CatalogueIndexBuild);

void BM_StdMapBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto map = build_map();
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_StdMapBuild);

void BM_CatalogueFind(benchmark::State& state) {
  const auto& index = orvik::ui::detail::catalogue();
  const auto keys = shuffled_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    const CatalogueRow* row = index.find(keys[i]);
    benchmark::DoNotOptimize(row);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_CatalogueFind);

void BM_StdMapFind(benchmark::State& state) {
  const auto map = build_map();
  const auto keys = shuffled_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i]);
    benchmark::DoNotOptimize(it);
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StdMapFind);

// The whole call a window makes: find, resolve the locale from the process
// record, copy the text.
void BM_Text(benchmark::State& state) {
  orvik::ui::set_preferences({"de", "system"});
  const auto keys = shuffled_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = orvik::ui::text(keys[i]);
    benchmark::DoNotOptimize(text.data());
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Text);

// The same with a std::map find and the copy of the text, no locale rule.
void BM_StdMapFindAndCopy(benchmark::State& state) {
  const auto map = build_map();
  const auto keys = shuffled_keys();
  std::size_t i = 0;
  for (auto _ : state) {
    auto it = map.find(keys[i]);
    std::string text = it->second[5];
    benchmark::DoNotOptimize(text.data());
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_StdMapFindAndCopy);

}  // namespace

BENCHMARK_MAIN();
