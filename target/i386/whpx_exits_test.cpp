// Port I/O and MMIO exits of a running guest reach devices of the memory API.
#include "target/i386/whpx-exits.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/memory.h"
#include "target/i386/whpx-memory.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/test-paths.h"

namespace {

// Drives small guest programs, and some hand-built exit records, through the whpx exit handlers
// and checks what reaches devices in the memory API. The fixture places two recording devices, one
// in port space and one in system memory, behind the same pair of callbacks. A guest test builds a
// partition, copies code into guest RAM, sets the start registers, then passes each exit to a
// handler or leaves that to whpx_vcpu_run_loop. The device logs and guest RAM are then compared
// with expected values. The fixture holds the big lock while a test body runs, so a test must
// release it around code that takes it itself.
struct Access {
    uint64_t addr;
    unsigned size;
    bool write;
    uint64_t value;
};

// The log keeps accesses in arrival order, so a comparison by index also checks their order. A
// read of any size is answered with the same read_value, which a test sets before it starts the
// guest.
struct Device {
    std::vector<Access> log;
    uint64_t read_value = 0;
};

uint64_t dev_read(void *opaque, hwaddr addr, unsigned size)
{
    auto *d = (Device *)opaque;
    // A read is logged with value 0, because its data flows the other way. Expected entries for
    // reads therefore end in 0 whatever read_value holds.
    d->log.push_back({addr, size, false, 0});
    return d->read_value;
}

void dev_write(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    auto *d = (Device *)opaque;
    d->log.push_back({addr, size, true, data});
}

// The lambda runs once at start-up and zeroes the fields it doesn't set. The impl range equals the
// valid range, so an access of 1, 2, 4 or 8 bytes needs no splitting or merging on its way to a
// callback, and the log shows the size the guest used.
const MemoryRegionAccessOps dev_ops = [] {
    MemoryRegionAccessOps o{};
    o.read = dev_read;
    o.write = dev_write;
    o.valid.min_size = 1;
    o.valid.max_size = 8;
    o.impl.min_size = 1;
    o.impl.max_size = 8;
    return o;
}();

class WhvExits : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        // The memory tree is global and outlives a test. The first test in the process creates it
        // and later ones reuse it.
        if (!get_system_memory()) machine_memory_init();
        memory_region_init_io(&mmio_, nullptr, &dev_ops, &mmio_dev_, "test-mmio", 0x1000);
        // Callbacks receive offsets into the region, not guest addresses: an access at 0xd0010 is
        // logged as 0x10.
        memory_region_add_subregion(get_system_memory(), 0xd0000, &mmio_);
        memory_region_init_io(&pio_, nullptr, &dev_ops, &pio_dev_, "test-pio", 0x400);
        // With the region at port 0, offset and port number are the same. It covers ports 0 to
        // 0x3ff, so a four-byte access at 0x3f8 still fits.
        memory_region_add_subregion(get_system_io(), 0, &pio_);
    }

    void TearDown() override
    {
        // Both regions are members of the fixture, so they must leave the global trees before it
        // is destroyed. The drain lets deferred RCU callbacks finish while the regions still
        // exist.
        memory_region_del_subregion(get_system_memory(), &mmio_);
        memory_region_del_subregion(get_system_io(), &pio_);
        bql_unlock();
        drain_call_rcu();
    }

    MemoryRegion mmio_{}, pio_{};
    Device mmio_dev_, pio_dev_;
};

TEST_F(WhvExits, GuestAccessesReachDevicesWithTheirSizesAndValues)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    // 512 KiB of RAM ends at 0x80000, below the device at 0xd0000. That address has no mapping in
    // the partition, so guest accesses to it exit.
    const size_t ram_size = 512 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, ram_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ram, MAP_FAILED);
    ASSERT_EQ(whv_map_gpa_range(p, ram, 0, ram_size,
                                WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                    WhvMapGpaRangeFlagExecute),
              WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/realmode.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(code.empty());
    memcpy(ram + 0x1000, code.data(), code.size());
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterRip,
                               WhvX64RegisterRflags};
    WhvRegisterValue v[4] = {};
    // Both segments have base 0, so RIP 0x1000 points at guest physical 0x1000, where the code was
    // copied. Attributes 0x9b describe a present, readable code segment and 0x93 a present,
    // writable data segment.
    v[0].segment = {0, 0xffff, 0, 0x9b};
    v[1].segment = {0, 0xffff, 0, 0x93};
    v[2].reg64 = 0x1000;
    // Bit 1 of RFLAGS is reserved and reads as one, so 2 is the value with every flag clear,
    // interrupts included.
    v[3].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 4, v), WHV_S_OK);

    pio_dev_.read_value = 0x5a;
    mmio_dev_.read_value = 0x12345678;
    int exits = 0;
    for (;; exits++) {
        // Eight device accesses come before the halt, so a good run leaves the loop with exits at
        // 8. The bound stops a guest that never halts from hanging the test.
        ASSERT_LT(exits, 20);
        WhvRunVpExitContext e;
        ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
        if (e.exit_reason == WhvRunVpExitReasonX64Halt) break;
        if (e.exit_reason == WhvRunVpExitReasonX64IoPortAccess) {
            ASSERT_TRUE(whpx_handle_port_io(&e.io_port_access));
        } else {
            ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonMemoryAccess);
            ASSERT_TRUE(whpx_handle_memory_access(&e.memory_access));
        }
    }
    // Entries are in the order in which the guest makes its accesses, and the last one in each
    // table is the read.
    const Access want_pio[] = {
        {0x10, 1, true, 0x11}, {0x12, 2, true, 0x2233}, {0x3f8, 4, true, 0x44556677},
        {0x20, 1, false, 0}};
    const Access want_mmio[] = {
        {0x10, 1, true, 0xab}, {0x20, 2, true, 0xbeef}, {0x30, 4, true, 0xdeadbeef},
        {0x40, 4, false, 0}};
    // The sizes are asserted first because the loop below indexes both logs up to 3.
    ASSERT_EQ(pio_dev_.log.size(), 4u);
    ASSERT_EQ(mmio_dev_.log.size(), 4u);
    for (int i = 0; i < 4; i++) {
        for (auto [got, want] : {std::pair{pio_dev_.log[i], want_pio[i]},
                                 std::pair{mmio_dev_.log[i], want_mmio[i]}}) {
            EXPECT_EQ(got.addr, want.addr) << i;
            EXPECT_EQ(got.size, want.size) << i;
            EXPECT_EQ(got.write, want.write) << i;
            EXPECT_EQ(got.value, want.value) << i;
        }
    }
    // These bytes show the way back: the device's answer went through the handler into the guest,
    // which stored the port result at 0x2000 and the MMIO result at 0x2004.
    EXPECT_EQ(ram[0x2000], 0x5a);
    uint32_t stored;
    memcpy(&stored, ram + 0x2004, 4);
    EXPECT_EQ(stored, 0x12345678u);
    whv_delete_partition(p);
    munmap(ram, ram_size);
}

// The contexts are filled in by hand and no partition is created, so this test also runs where the
// hypervisor is unavailable.
TEST_F(WhvExits, OutOfRangeExitsAreRefusedWithoutTouchingDevices)
{
    uint8_t data[16] = {};
    struct MemCase { uint64_t gpa; uint32_t size; };
    // The first three sizes are zero, not a power of two, and too wide. The last two are legal
    // sizes whose range wraps: UINT64_MAX - 6 plus 7 puts the eighth byte at address 0.
    const MemCase mem_cases[] = {
        {0xd0000, 0}, {0xd0000, 3}, {0xd0000, 16}, {UINT64_MAX, 2}, {UINT64_MAX - 6, 8}};
    for (const MemCase &c : mem_cases) {
        WhvMemoryAccessContext ma{c.gpa, c.size, true, data};
        EXPECT_FALSE(whpx_handle_memory_access(&ma)) << c.gpa << " " << c.size;
    }
    // Address and size are valid here, which leaves the null data pointer as the only ground for
    // refusal.
    WhvMemoryAccessContext no_data{0xd0000, 4, true, nullptr};
    EXPECT_FALSE(whpx_handle_memory_access(&no_data));
    struct IoCase { uint16_t port; uint32_t size, count; };
    // Two bytes at 0xffff would need port 0x10000, and four at 0xfffe would run to 0x10001. Next
    // come two bad sizes and a zero count. The last case asks for 400000 bytes, far more than the
    // 16 in data.
    const IoCase io_cases[] = {
        {0xffff, 2, 1}, {0xfffe, 4, 1}, {0x10, 8, 1}, {0x10, 3, 1}, {0x10, 1, 0},
        {0x10, 4, 100000}};
    for (const IoCase &c : io_cases) {
        WhvIoPortAccessContext io{c.port, c.size, true, c.count, data};
        EXPECT_FALSE(whpx_handle_port_io(&io)) << c.port << " " << c.size << " " << c.count;
    }
    EXPECT_TRUE(mmio_dev_.log.empty());
    EXPECT_TRUE(pio_dev_.log.empty());
    // The last byte of the port space is still reachable with one byte.
    WhvIoPortAccessContext last{0xffff, 1, false, 1, data};
    EXPECT_TRUE(whpx_handle_port_io(&last));
}

TEST_F(WhvExits, GuestRamComesFromTheMemoryApiThroughTheListener)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    // The regions live on the heap so that they can be deleted at a chosen point, after the RCU
    // drain at the end of the test.
    auto *ram = new MemoryRegion();
    ASSERT_TRUE(memory_region_init_ram(ram, nullptr, "whpx-test-ram", 512 << 10, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0, ram);
    // A small ROM: mapped read-only, so the guest's write to it exits.
    auto *rom = new MemoryRegion();
    ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "whpx-test-rom", 0x1000, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0xe0000000, rom);
    WhpxMemoryListener listener;
    // RAM and ROM are already in the tree, and nothing here maps them into the partition directly.
    // Registration itself has to report the existing regions, or the guest would have no code to
    // run.
    whpx_memory_listener_register(&listener, p);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);

    auto *host = (uint8_t *)memory_region_get_ram_ptr(ram);
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/protmode.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(code.empty());
    memcpy(host + 0x1000, code.data(), code.size());
    uint32_t rom_word = 0xa5a5f00d;
    memcpy((uint8_t *)memory_region_get_ram_ptr(rom) + 4, &rom_word, 4);
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterRip,
                               WhvX64RegisterRflags};
    WhvRegisterValue v[4] = {};
    v[0].segment = {0, 0xffff, 0, 0x9b};
    v[1].segment = {0, 0xffff, 0, 0x93};
    v[2].reg64 = 0x1000;
    v[3].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 4, v), WHV_S_OK);
    std::vector<WhvRunVpExitReason> reasons;
    for (int i = 0; i < 10; i++) {
        WhvRunVpExitContext e;
        ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
        reasons.push_back(e.exit_reason);
        if (e.exit_reason == WhvRunVpExitReasonX64Halt) break;
        if (e.exit_reason == WhvRunVpExitReasonX64IoPortAccess) {
            ASSERT_TRUE(whpx_handle_port_io(&e.io_port_access));
        } else {
            ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonMemoryAccess);
            // The write faults at the ROM's base address. The handler must still report success,
            // so that the guest moves past the instruction and reaches its halt.
            EXPECT_EQ(e.memory_access.gpa, 0xe0000000u);
            EXPECT_TRUE(e.memory_access.is_write);
            ASSERT_TRUE(whpx_handle_memory_access(&e.memory_access));
        }
    }
    // Port write, the refused ROM write, then the ROM read needs no exit.
    ASSERT_EQ(reasons.size(), 3u);
    EXPECT_EQ(reasons.back(), WhvRunVpExitReasonX64Halt);
    uint32_t stored;
    memcpy(&stored, host + 0x2000, 4);
    EXPECT_EQ(stored, rom_word);
    ASSERT_EQ(pio_dev_.log.size(), 1u);
    EXPECT_EQ(pio_dev_.log[0].value, 0xc0de0032u);

    // Removing the RAM unmaps it: the range can be mapped again afterwards.
    memory_region_del_subregion(get_system_memory(), ram);
    // The new mapping borrows the RAM region's host pages, which stay valid until the region is
    // released below. It is unmapped again before that happens.
    uint8_t *spare = host;
    EXPECT_EQ(whv_map_gpa_range(p, spare, 0, 0x1000, WhvMapGpaRangeFlagRead), WHV_S_OK);
    EXPECT_EQ(whv_unmap_gpa_range(p, 0, 0x1000), WHV_S_OK);

    whpx_memory_listener_unregister(&listener);
    memory_region_del_subregion(get_system_memory(), rom);
    // Unparenting gives up the objects but not the memory from new. That is deleted only after the
    // partition is gone and the drain has run, since deferred callbacks may still use the regions.
    object_unparent(OBJECT(ram));
    object_unparent(OBJECT(rom));
    whv_delete_partition(p);
    drain_call_rcu();
    delete ram;
    delete rom;
}

TEST_F(WhvExits, RunLoopCarriesExitsUntilHalt)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    const size_t ram_size = 512 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, ram_size, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(whv_map_gpa_range(p, ram, 0, ram_size,
                                WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite |
                                    WhvMapGpaRangeFlagExecute),
              WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/realmode.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    memcpy(ram + 0x1000, code.data(), code.size());
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterRip,
                               WhvX64RegisterRflags};
    WhvRegisterValue v[4] = {};
    v[0].segment = {0, 0xffff, 0, 0x9b};
    v[1].segment = {0, 0xffff, 0, 0x93};
    v[2].reg64 = 0x1000;
    v[3].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 4, v), WHV_S_OK);
    pio_dev_.read_value = 0x77;
    mmio_dev_.read_value = 0xcafe;

    // The loop takes the big lock itself around each device access.
    bql_unlock();
    WhpxVcpuRun run{p, 0, false, 0};
    int r = whpx_vcpu_run_loop(&run);
    // The lock is taken again because TearDown releases it and expects this thread to hold it.
    bql_lock();
    EXPECT_EQ(r, WHPX_EXCP_HALTED);
    EXPECT_TRUE(run.halted);
    EXPECT_EQ(run.exits, 9u);  // four port, four MMIO accesses and the halt
    EXPECT_EQ(pio_dev_.log.size(), 4u);
    EXPECT_EQ(mmio_dev_.log.size(), 4u);
    EXPECT_EQ(ram[0x2000], 0x77);
    // The guest is little-endian, so the lowest byte of 0xcafe comes first in RAM.
    EXPECT_EQ(ram[0x2004], 0xfe);

    // A cancel ends the next run with the interrupt index.
    ASSERT_EQ(whv_cancel_run_virtual_processor(p, 0), WHV_S_OK);
    EXPECT_EQ(whpx_vcpu_run_loop(&run), WHPX_EXCP_INTERRUPT);
    whv_delete_partition(p);
    munmap(ram, ram_size);
}

}  // namespace
