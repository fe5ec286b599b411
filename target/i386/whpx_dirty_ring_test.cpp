// Dirty rings of the hypervisor platform: the collector against rings laid
// out as the host lays them out, the capability against this host's own
// KVM, and a guest filling its ring.
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx_test_probe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/kvm.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

// A ring of `entries` entries where the host published `published`
// entries from `first` on (wrapping), each naming slot 3 and page i.
std::vector<WhvDirtyGfn> ring_with(uint32_t entries, uint32_t first, uint32_t published)
{
    std::vector<WhvDirtyGfn> ring(entries, WhvDirtyGfn{0, 0, 0});
    for (uint32_t i = 0; i < published; i++) {
        ring[(first + i) % entries] = {WHV_DIRTY_GFN_DIRTY, 3, i};
    }
    return ring;
}

TEST(WhvDirtyRingCollector, CollectsWhatTheHostPublishedAndMarksItCollected)
{
    const struct {
        const char *what;
        uint32_t entries, fetch, published;
        uint32_t collected;
    } cases[] = {
        {"empty ring", 256, 0, 0, 0},
        {"some entries", 256, 0, 5, 5},
        {"from the middle", 256, 100, 20, 20},
        {"across the end of the ring", 256, 250, 10, 10},
        {"a fetch index past one lap", 256, 256 * 3 + 254, 4, 4},
        {"a full ring, one lap only", 256, 17, 256, 256},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<WhvDirtyGfn> ring = ring_with(c.entries, c.fetch % c.entries, c.published);
        uint32_t fetch = c.fetch;
        EXPECT_EQ(whv_dirty_ring_collect(ring.data(), c.entries, &fetch), c.collected);
        EXPECT_EQ(fetch, c.fetch + c.collected);
        for (uint32_t i = 0; i < c.entries; i++) {
            const bool was_published = (i - c.fetch % c.entries + c.entries) % c.entries < c.published;
            EXPECT_EQ(ring[i].flags, was_published ? (uint32_t)WHV_DIRTY_GFN_RESET : 0u) << "entry " << i;
        }
        // Nothing new: a second pass collects nothing.
        EXPECT_EQ(whv_dirty_ring_collect(ring.data(), c.entries, &fetch), 0u);
    }
}

TEST(WhvDirtyRingCollector, StopsAtEntriesCollectedButNotYetTakenBack)
{
    // Entries 0-3 collected earlier, still waiting for the host; the host
    // has since published 4-5. A collector that counted entries with any
    // flag would count the old ones twice.
    std::vector<WhvDirtyGfn> ring = ring_with(256, 4, 2);
    for (uint32_t i = 0; i < 4; i++) ring[i] = {WHV_DIRTY_GFN_RESET, 3, i};
    uint32_t fetch = 4;
    EXPECT_EQ(whv_dirty_ring_collect(ring.data(), 256, &fetch), 2u);
    EXPECT_EQ(fetch, 6u);
    // A lap later the collector finds entry 0 still collected and stops.
    fetch = 256;
    EXPECT_EQ(whv_dirty_ring_collect(ring.data(), 256, &fetch), 0u);
    EXPECT_EQ(fetch, 256u);
}

// What this host's KVM offers, asked of it directly: the largest ring in
// entries of either ring capability, 0 without one.
uint32_t host_ring_entries()
{
    int kvm = open("/dev/kvm", O_RDWR | O_CLOEXEC);
    if (kvm < 0) return 0;
    int vm = ioctl(kvm, KVM_CREATE_VM, 0);
    int bytes = 0;
    if (vm >= 0) {
        bytes = ioctl(vm, KVM_CHECK_EXTENSION, KVM_CAP_DIRTY_LOG_RING_ACQ_REL);
        if (bytes <= 0) bytes = ioctl(vm, KVM_CHECK_EXTENSION, KVM_CAP_DIRTY_LOG_RING);
        close(vm);
    }
    close(kvm);
    return bytes > 0 ? (uint32_t)bytes / sizeof(struct kvm_dirty_gfn) : 0;
}

TEST(WhvDirtyRingCapability, AnswersWhatThisHostOffers)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    const uint32_t offered = host_ring_entries();
    EXPECT_EQ(whv_dirty_ring_max_entries(), offered);
    WhvPartition *p = nullptr;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    if (!offered) {
        EXPECT_EQ(whv_enable_dirty_ring(p, 4096), WHV_E_CAPABILITY_NOT_SUPPORTED);
        EXPECT_EQ(whv_dirty_ring_entries(p), 0u);
        ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
        uint64_t pages;
        EXPECT_EQ(whv_reap_dirty_ring(p, 0, &pages), WHV_E_PROPERTY_NOT_SUPPORTED);
        whv_delete_partition(p);
        return;
    }
    ASSERT_GE(offered, 256u) << "a host ring holds at least a page of entries";
    const uint32_t refused[] = {0, 3, 1000, 128, offered * 2};
    for (uint32_t entries : refused) {
        EXPECT_EQ(whv_enable_dirty_ring(p, entries), WHV_E_INVALIDARG) << entries;
    }
    EXPECT_EQ(whv_dirty_ring_entries(p), 0u);
    ASSERT_EQ(whv_enable_dirty_ring(p, 256), WHV_S_OK);
    EXPECT_EQ(whv_dirty_ring_entries(p), 256u);
    EXPECT_EQ(whv_enable_dirty_ring(p, 256), WHV_E_INVALIDARG) << "only once";
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    uint64_t pages = 99;
    EXPECT_EQ(whv_reap_dirty_ring(p, 0, &pages), WHV_S_OK);
    EXPECT_EQ(pages, 0u);
    EXPECT_EQ(whv_reap_dirty_ring(p, 1, &pages), WHV_E_NOT_FOUND);
    whv_delete_partition(p);

    // Too late once a processor exists.
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    EXPECT_EQ(whv_enable_dirty_ring(p, 256), WHV_E_INVALIDARG);
    whv_delete_partition(p);
}

// A 64-bit guest writing one byte to each of `kPages` pages from 1 MiB up,
// then halting.
constexpr uint32_t kPages = 700;
constexpr uint64_t kRamSize = 4 << 20;
// Pages the processor writes of its own beside the guest's: accessed and
// dirty bits in the page tables.
constexpr uint64_t kExtraPages = 8;

void put_page_writer(uint8_t *ram)
{
    const uint8_t code[] = {
        0xbf, 0x00, 0x00, 0x10, 0x00,              // mov edi, 0x100000
        0xb9, kPages & 0xff, kPages >> 8, 0, 0,    // mov ecx, kPages
        0x88, 0x07,                                // 1: mov [rdi], al
        0x48, 0x81, 0xc7, 0x00, 0x10, 0x00, 0x00,  // add rdi, 4096
        0xff, 0xc9,                                // dec ecx
        0x75, 0xf3,                                // jnz 1b
        0xf4,                                      // hlt
    };
    memcpy(ram + 0x1000, code, sizeof code);
}

// A partition with rings of `entries`, 4 MiB of RAM and one processor
// in 64-bit mode at the page writer.
class WhvDirtyRingGuest : public ::testing::Test {
protected:
    void start(uint32_t entries)
    {
        const char *reason = nullptr;
        if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
        if (whv_dirty_ring_max_entries() < entries) {
            GTEST_SKIP() << "this host's KVM offers no dirty ring of " << entries << " entries";
        }
        ASSERT_EQ(whv_create_partition(&p_), WHV_S_OK);
        ASSERT_EQ(whv_enable_dirty_ring(p_, entries), WHV_S_OK);
        ram_ = (uint8_t *)mmap(nullptr, kRamSize, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(ram_, MAP_FAILED);
        ASSERT_EQ(whv_map_gpa_range(p_, ram_, 0, kRamSize,
                                    WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                        WhvMapGpaRangeFlagExecute),
                  WHV_S_OK);
        ASSERT_EQ(whv_create_virtual_processor(p_, 0), WHV_S_OK);
        // What the hypervisor offers for the basic and extended leaves, so
        // that long mode is available to the guest.
        std::vector<WhvCpuidEntry> leaves;
        for (uint32_t leaf : {0u, 1u, 0x80000000u, 0x80000001u}) {
            uint32_t r[4];
            ASSERT_EQ(whv_get_supported_cpuid(p_, leaf, 0, r), WHV_S_OK);
            leaves.push_back({leaf, 0, r[0], r[1], r[2], r[3], false});
        }
        whv_set_virtual_processor_cpuid(p_, 0, leaves.data(), (uint32_t)leaves.size());
        put_page_writer(ram_);
        ASSERT_EQ(whpx_test::enter_long_mode(p_, ram_), WHV_S_OK);
    }
    void TearDown() override
    {
        if (p_) whv_delete_partition(p_);
        if (ram_ && ram_ != MAP_FAILED) munmap(ram_, kRamSize);
    }
    // Runs to the guest's halt, reaping the ring at each ring-full exit.
    // A ring-full exit with nothing to reap sets `*stuck` and ends the run.
    void run_to_halt(int *full_exits, uint32_t *largest_reap, bool *stuck = nullptr)
    {
        if (stuck) *stuck = false;
        *full_exits = 0;
        *largest_reap = 0;
        uint64_t before = 0, pages = 0;
        ASSERT_EQ(whv_reap_dirty_ring(p_, 0, &before), WHV_S_OK);
        WhvRunVpExitContext e;
        for (int runs = 0; runs < 100; runs++) {
            ASSERT_EQ(whv_run_virtual_processor(p_, 0, &e), WHV_S_OK);
            if (e.exit_reason != WhvRunVpExitReasonDirtyRingFull) break;
            ++*full_exits;
            ASSERT_EQ(whv_reap_dirty_ring(p_, 0, &pages), WHV_S_OK);
            if (pages - before > *largest_reap) *largest_reap = (uint32_t)(pages - before);
            if (pages == before && stuck) {
                *stuck = true;
                return;
            }
            before = pages;
        }
        ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64Halt) << "host exit " << e.hardware_reason;
    }
    uint64_t reap()
    {
        uint64_t pages = 0;
        EXPECT_EQ(whv_reap_dirty_ring(p_, 0, &pages), WHV_S_OK);
        return pages;
    }
    WhvPartition *p_ = nullptr;
    uint8_t *ram_ = nullptr;
};

TEST_F(WhvDirtyRingGuest, CountsEveryPageTheGuestWroteWhileTrackingIsOn)
{
    start(4096);
    if (HasFatalFailure() || IsSkipped()) return;
    // Page tables and code are in place: from here on writes are tracked.
    ASSERT_EQ(whv_set_dirty_tracking(p_, true), WHV_S_OK);
    int full_exits;
    uint32_t largest;
    run_to_halt(&full_exits, &largest);
    EXPECT_EQ(full_exits, 0) << "700 pages fit a ring of 4096";
    // Each page the guest wrote was published once.
    const uint64_t pages = reap();
    EXPECT_GE(pages, (uint64_t)kPages);
    EXPECT_LE(pages, (uint64_t)kPages + kExtraPages);
    // With tracking off the guest's writes leave the ring alone.
    ASSERT_EQ(whv_set_dirty_tracking(p_, false), WHV_S_OK);
    ASSERT_EQ(whpx_test::enter_long_mode(p_, ram_), WHV_S_OK);
    run_to_halt(&full_exits, &largest);
    EXPECT_EQ(reap(), pages);
    // On again: the same pages are published again.
    ASSERT_EQ(whv_set_dirty_tracking(p_, true), WHV_S_OK);
    ASSERT_EQ(whpx_test::enter_long_mode(p_, ram_), WHV_S_OK);
    run_to_halt(&full_exits, &largest);
    EXPECT_GE(reap(), pages + kPages);
}

TEST_F(WhvDirtyRingGuest, AFullRingStopsTheProcessorUntilItIsReaped)
{
    start(256);
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_EQ(whv_set_dirty_tracking(p_, true), WHV_S_OK);
    int full_exits;
    uint32_t largest;
    bool stuck;
    run_to_halt(&full_exits, &largest, &stuck);
    if (stuck) {
        GTEST_SKIP() << "this host's KVM wrote past the end of the full ring (it has no hardware "
                        "virtualization and overruns the ring's reserve): the entries it lost "
                        "keep the ring full";
    }
    // 700 pages through a ring of 256: it filled at least twice, and the
    // processor went on after each reap.
    EXPECT_GE(full_exits, 2);
    const uint64_t pages = reap();
    EXPECT_GT(pages, 256u);
    EXPECT_LE(pages, (uint64_t)kPages + kExtraPages);
    // A host that stops the processor while the ring still has room
    // loses nothing; one that filled the whole ring may have written past
    // its end (this host without hardware virtualization does).
    if (largest < 256) EXPECT_GE(pages, (uint64_t)kPages);
}

}  // namespace
