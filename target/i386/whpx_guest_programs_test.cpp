// CPU-bound guest programs under the hypervisor: each flat binary enters
// 64-bit mode by itself, runs its kernel and halts; the answer it leaves in
// RAX and RAM must match the same algorithm computed here (or, for the
// digest, the known SHA-256 of that message).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"
#include "util/test-paths.h"

namespace {

// Runs compute-bound programs as guests and checks their answers against the host. A test creates
// a Guest on its stack, and run() builds the partition, loads a binary, drives it to its halt
// through whpx_vcpu_run_loop and hands back RAX. Host functions recompute the sieve and sort
// answers, while the digest is compared with fixed bytes. Guest keeps its RAM mapped until it is
// destroyed, so a test can still inspect memory after the run.
constexpr size_t kRamSize = 16 << 20;
// RAM is mapped at guest physical 0, so these guest addresses also serve as offsets into
// Guest::ram.
constexpr uint64_t kLoad = 0x1000, kResult = 0x8000, kWork = 0x100000;

std::vector<uint8_t> guest_binary(const char *name)
{
    // A file that can't be opened yields an empty vector, not an error. The caller has to check
    // for that.
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Serves a single run, since run() overwrites both pointers without releasing earlier ones. The
// destructor also cleans up when an assertion leaves run() halfway.
struct Guest {
    WhvPartition *p = nullptr;
    uint8_t *ram = nullptr;

    ~Guest()
    {
        // The partition goes first because it still maps the RAM. A failed mmap leaves MAP_FAILED
        // rather than null, hence both tests on ram.
        if (p) whv_delete_partition(p);
        if (ram && ram != MAP_FAILED) munmap(ram, kRamSize);
    }
    // Loads NAME at 0x1000, starts it in real mode and runs it to its hlt.
    void run(const char *name, uint64_t *rax)
    {
        std::vector<uint8_t> code = guest_binary(name);
        ASSERT_FALSE(code.empty()) << name << ".bin missing";
        ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
        ram = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(ram, MAP_FAILED);
        ASSERT_EQ(whv_map_gpa_range(p, ram, 0, kRamSize,
                                    WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                        WhvMapGpaRangeFlagExecute),
                  WHV_S_OK);
        ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
        // The programs enter long mode themselves: the processor must offer it.
        WhvCpuidEntry table[4] = {{0}, {1}, {0x80000000}, {0x80000001}};
        // Each leaf starts from what the hypervisor supports for this partition. Leaf 0x80000001
        // carries the long mode bit in EDX.
        for (WhvCpuidEntry &e : table) {
            uint32_t r[4];
            ASSERT_EQ(whv_get_supported_cpuid(p, e.function, 0, r), WHV_S_OK);
            e.eax = r[0];
            e.ebx = r[1];
            e.ecx = r[2];
            e.edx = r[3];
        }
        // EAX of leaves 0 and 0x80000000 states the highest leaf in its range. It is lowered to
        // match the table, so the guest isn't told of leaves that have no entry.
        table[0].eax = 1;
        table[2].eax = 0x80000001;
        ASSERT_EQ(whv_set_virtual_processor_cpuid(p, 0, table, 4), WHV_S_OK);
        memcpy(ram + kLoad, code.data(), code.size());
        WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags};
        WhvRegisterValue v[3] = {};
        v[0].segment = {0, 0xffff, 0, 0x9b};
        v[1].reg64 = kLoad;
        v[2].reg64 = 2;
        ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 3, v), WHV_S_OK);
        WhpxVcpuRun r{};
        r.partition = p;
        ASSERT_EQ(whpx_vcpu_run_loop(&r), WHPX_EXCP_HALTED) << name;
        WhvRegisterName n = WhvX64RegisterRax;
        WhvRegisterValue got;
        ASSERT_EQ(whv_get_virtual_processor_registers(p, 0, &n, 1, &got), WHV_S_OK);
        *rax = got.reg64;
        uint64_t stored;
        memcpy(&stored, ram + kResult, 8);
        EXPECT_EQ(stored, *rax) << name << ": the answer in RAM differs from RAX";
    }
};

uint64_t primes_below(size_t n)
{
    std::vector<bool> composite(n);
    uint64_t count = 0;
    for (size_t i = 2; i < n; i++) {
        if (composite[i]) continue;
        count++;
        // Striking starts at i * i because smaller multiples have a smaller prime factor and are
        // already marked: for 5 it starts at 25, as 10, 15 and 20 are gone. For n = 10 this leaves
        // 2, 3, 5 and 7, a count of 4.
        for (size_t j = i * i; j < n; j += i) composite[j] = true;
    }
    return count;
}

uint64_t sorted_xorshift_sum(size_t n)
{
    std::vector<uint32_t> a(n);
    // The seed must not be zero, since xorshift would then yield only zeros.
    uint32_t x = 2463534242u;
    for (auto &v : a) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = x;
    }
    std::sort(a.begin(), a.end());
    uint64_t sum = 0;
    // Weighting by rank makes the sum depend on order: 1, 2 gives 5, but 2, 1 gives 4. For 2^20
    // values the total exceeds 64 bits and wraps, so the guest's sum has to wrap modulo 2^64 too.
    for (size_t i = 0; i < n; i++) sum += (uint64_t)a[i] * (i + 1);
    return sum;
}

class WhpxGuestPrograms : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *reason = nullptr;
        // A skip in SetUp also keeps the test body from running.
        if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    }
};

TEST_F(WhpxGuestPrograms, SieveCountsThePrimesBelowTwoToTheTwentyTwo)
{
    Guest g;
    uint64_t rax = 0;
    // A failed ASSERT inside run() returns only from run(). This wrapper ends the test as well, so
    // that it doesn't go on to judge a RAX that was never filled in.
    ASSERT_NO_FATAL_FAILURE(g.run("sieve", &rax));
    // The literal checks the guest independently of primes_below, which could share a mistake with
    // it.
    EXPECT_EQ(rax, 295947u);
    EXPECT_EQ(rax, primes_below(1 << 22));
}

TEST_F(WhpxGuestPrograms, HeapSortOrdersAMillionValues)
{
    Guest g;
    uint64_t rax = 0;
    ASSERT_NO_FATAL_FAILURE(g.run("heapsort", &rax));
    EXPECT_NE(rax, 0u) << "the guest found its array out of order";
    EXPECT_EQ(rax, sorted_xorshift_sum(1 << 20));
}

TEST_F(WhpxGuestPrograms, Sha256OfAMegabyteMatchesTheKnownDigest)
{
    Guest g;
    uint64_t rax = 0;
    ASSERT_NO_FATAL_FAILURE(g.run("sha256", &rax));
    // SHA-256 of the 1 MiB message 00 01 .. ff 00 01 .. (as sha256sum gives it).
    const uint8_t want[32] = {0xfb, 0xba, 0xb2, 0x89, 0xf7, 0xf9, 0x4b, 0x25, 0x73, 0x6c, 0x58,
                              0xbe, 0x46, 0xa9, 0x94, 0xc4, 0x41, 0xfd, 0x02, 0x55, 0x2c, 0xc6,
                              0x02, 0x23, 0x52, 0xe3, 0xd8, 0x6d, 0x2f, 0xab, 0x7c, 0x83};
    // The digest sits 64 bytes past the end of the 1 MiB message area, at guest address 0x200040.
    const uint8_t *got = g.ram + kWork + (1 << 20) + 64;
    EXPECT_EQ(memcmp(got, want, sizeof want), 0);
    uint64_t head;
    // The first eight digest bytes are loaded in host order, so on x86 RAX must be
    // 0x254bf9f789b2bafb, with 0xfb as its lowest byte.
    memcpy(&head, want, 8);
    EXPECT_EQ(rax, head);
}

}  // namespace
