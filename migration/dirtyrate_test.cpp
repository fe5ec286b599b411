// Our XXH64 against the xxHash library of the system, when it is there.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <random>
#include <vector>

#include "migration/dirtyrate.h"

namespace {

TEST(DirtyRateHash, MatchesTheSystemXxhash)
{
    void *lib = dlopen("libxxhash.so.0", RTLD_NOW);
    if (!lib) {
        GTEST_SKIP() << "libxxhash.so.0 is not installed";
    }
    auto xxh64 = reinterpret_cast<uint64_t (*)(const void *, size_t, uint64_t)>(dlsym(lib, "XXH64"));
    ASSERT_NE(xxh64, nullptr);
    std::mt19937_64 rng(3);
    std::vector<uint8_t> buf(4096 + 64);
    for (auto &b : buf) {
        b = (uint8_t)rng();
    }
    // Every tail length of the short paths, a page, and a few seeds.
    for (size_t len : {0, 1, 3, 4, 7, 8, 15, 31, 32, 33, 63, 64, 100, 4095, 4096, 4096 + 37}) {
        for (uint64_t seed : {0ull, 1ull, 0x9e3779b97f4a7c15ull}) {
            EXPECT_EQ(dirtyrate_xxh64(buf.data(), len, seed), xxh64(buf.data(), len, seed)) << len << " " << seed;
        }
    }
    dlclose(lib);
}

}  // namespace
