// The hypervisor-emulated local APIC: register page mapping, APIC base
// transitions, MSI requests, and the record through a real partition.
#include "target/i386/whpx-apic.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "hw/core/ydev.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/whpx-platform.h"
#include "util/bql.h"
#include "target/i386/x86-cpu.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"
#include "system/machine_test_util.h"
#include "util/test-paths.h"

namespace {

// Tests the emulated local APIC from the pure conversions outwards: record to register page, APIC
// base changes, MSI decoding, then the same through a partition, a running guest and the device
// object. Most checks start from one sample record and read the page with this helper, which takes
// register n from byte n * 16, so register 0x22 lies at 0x220. The partition tests share a fixture
// that enables APIC emulation before creating processor 0, and they skip where the host cannot
// provide it.
uint32_t reg(const uint8_t *page, int n)
{
    uint32_t v;
    memcpy(&v, page + n * 16, 4);
    return v;
}

LocalApic sample_record()
{
    LocalApic s {};
    // Enabled in xAPIC mode, since EXTD is clear; tests that want x2APIC add that bit.
    s.apicbase = 0xFEE00000 | MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_BSP;
    s.id = 3;
    s.initial_id = 3;
    s.version = 0x14;
    s.tpr = 0x20;
    s.spurious_vec = 0x1FF;
    s.log_dest = 0x04;
    s.dest_mode = 0xF;
    s.tmr[1] = 0x10;
    s.esr = 0;
    s.icr[0] = 0x000C4500;
    s.icr[1] = 0x02000000;
    // Bit 16 masks each entry, so no local source can interrupt: the six values run from 0x10030
    // to 0x10035.
    for (int i = 0; i < 6; i++) s.lvt[i] = 0x10000 | (0x30 + i);
    // An initial count of 0 keeps the timer stopped.
    s.initial_count = 0;
    s.divide_conf = 0xB;
    return s;
}

TEST(WhpxApicPage, RecordToPageTable)
{
    LocalApic s = sample_record();
    s.isr[2] = 0x100;
    s.irr[7] = 0x80000000;
    s.initial_count = 1234;
    uint8_t page[WHV_APIC_PAGE_SIZE];
    // The filler makes any byte that the conversion leaves unwritten show up in the zero checks
    // below.
    memset(page, 0xAA, sizeof page);
    whpx_apic_record_to_page(&s, page);
    // The xAPIC ID sits in the top byte, and 0x50014 is version 0x14 with the highest LVT index,
    // 5, in bits 16-23. The bitmaps start at 0x10 (ISR), 0x18 (TMR) and 0x20 (IRR), so isr[2]
    // appears in 0x12, tmr[1] in 0x19 and irr[7] in 0x27.
    struct { int reg; uint32_t value; } cases[] = {
        {0x02, 3u << 24}, {0x03, 0x50014}, {0x08, 0x20}, {0x09, 0}, {0x0D, 0x04000000},
        {0x0E, 0xFFFFFFFF}, {0x0F, 0x1FF}, {0x12, 0x100}, {0x19, 0x10}, {0x27, 0x80000000},
        {0x28, 0}, {0x30, 0x000C4500}, {0x31, 0x02000000}, {0x32, 0x10030}, {0x37, 0x10035},
        {0x38, 1234}, {0x39, 0}, {0x3E, 0xB},
    };
    for (auto &c : cases) EXPECT_EQ(reg(page, c.reg), c.value) << "register " << c.reg;
    // Everything outside the registers is zero, including each register's tail.
    for (int n = 0; n < WHV_APIC_PAGE_SIZE / 16; n++) {
        for (int b = 4; b < 16; b++) EXPECT_EQ(page[n * 16 + b], 0) << n;
    }
    for (int n = 0x40; n < WHV_APIC_PAGE_SIZE / 16; n++) EXPECT_EQ(reg(page, n), 0u) << n;
}

TEST(WhpxApicPage, X2ApicIdAndRoundTrip)
{
    LocalApic s = sample_record();
    s.apicbase |= MSR_IA32_APICBASE_EXTD;
    // Too wide for the 8-bit xAPIC ID; in x2APIC mode the register holds the whole number,
    // unshifted.
    s.initial_id = 0x123;
    uint8_t page[WHV_APIC_PAGE_SIZE];
    whpx_apic_record_to_page(&s, page);
    EXPECT_EQ(reg(page, 0x02), 0x123u);
    LocalApic back = s;
    // LVT and TPR are cleared first, so their later equality shows that they were read from the
    // page.
    memset(back.lvt, 0, sizeof back.lvt);
    back.tpr = 0;
    whpx_apic_page_to_record(&back, page);
    EXPECT_EQ(back.tpr, s.tpr);
    EXPECT_EQ(memcmp(back.lvt, s.lvt, sizeof s.lvt), 0);
    EXPECT_EQ(back.dest_mode, 0xF);
    EXPECT_EQ(back.log_dest, 4);
}

TEST(WhpxApicPage, DivideConfigurationGivesCountShift)
{
    // Divide by 2, 4, 8, 16, 32, 64, 128 and 1.
    struct { uint32_t conf; int shift; } cases[] = {
        {0x0, 1}, {0x1, 2}, {0x2, 3}, {0x3, 4}, {0x8, 5}, {0x9, 6}, {0xA, 7}, {0xB, 0},
    };
    for (auto &c : cases) {
        LocalApic s = sample_record();
        s.divide_conf = c.conf;
        uint8_t page[WHV_APIC_PAGE_SIZE];
        whpx_apic_record_to_page(&s, page);
        whpx_apic_page_to_record(&s, page);
        EXPECT_EQ(s.count_shift, c.shift) << c.conf;
    }
}

// A refused change returns -1 and leaves the base as it was. EXTD is accepted only together with
// ENABLE, and from an APIC that is already enabled; leaving x2APIC mode goes through the disabled
// state.
TEST(WhpxApicBase, TransitionTable)
{
    const uint64_t B = MSR_IA32_APICBASE_BSP, X = MSR_IA32_APICBASE_EXTD,
                   E = MSR_IA32_APICBASE_ENABLE, A = 0xFEE00000, A2 = 0xFED00000;
    struct {
        bool x2apic;
        uint64_t cur, val;
        int ret;
        uint64_t after;
    } cases[] = {
        {true, A | B | E | X, A | E, -1, A | B | E | X},   // x2APIC to xAPIC
        {true, A | B | E, A2 | E, 0, A2 | B | E},           // move the base
        {true, A | B | E, A | E | X, 0, A | B | E | X},     // xAPIC to x2APIC
        {true, A | B | E | X, A | E | X, 0, A | B | E | X}, // stay in x2APIC
        {true, A | B, A | E | X, -1, A | B},                // disabled to x2APIC
        {true, A | B, A2 | E, 0, A2 | B | E},               // enable
        {true, A | B | E, A | X, -1, A | B | E},            // disable with EXTD
        {true, A | B | E | X, A2, 0, A2 | B},               // disable
        {false, A | B | E, A | E | X, -1, A | B | E},       // no x2APIC at all
        {false, A | B | E, A2 | E, 0, A2 | B | E},
        {false, A | E, A | B, 0, A},                        // BSP comes from the current value
        {false, A | B | E, A2, 0, A2 | B},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        auto &c = cases[i];
        LocalApic s {};
        s.apicbase = c.cur;
        EXPECT_EQ(whpx_apic_set_base(&s, c.x2apic, c.val), c.ret) << i;
        EXPECT_EQ(s.apicbase, c.after) << i;
    }
}

// Address bits 12-19 are the destination and bit 2 the logical mode; data bits 0-7 are the vector,
// 8-10 the delivery type and 15 the level trigger. Data 0x8122 thus gives vector 0x22, type 1,
// level. Only a physical 0xFF is widened to 0xFFFFFFFF, and only while every APIC is in xAPIC
// mode.
TEST(WhpxApicMsi, RequestFromMessage)
{
    struct {
        uint64_t addr;
        uint32_t data;
        bool all_xapic;
        bool sent;
        WhvInterruptControl ic;
    } cases[] = {
        {0xFEE00000, 0x0000, true, false, {}},                          // vector 0 dropped
        {0xFEE01000, 0x0031, true, true, {0, 0, 0, 1, 0x31}},
        {0xFEEFF000, 0x0041, true, true, {0, 0, 0, 0xFFFFFFFF, 0x41}},  // widened broadcast
        {0xFEEFF000, 0x0041, false, true, {0, 0, 0, 0xFF, 0x41}},       // some x2APIC
        {0xFEEFF004, 0x0041, true, true, {0, 1, 0, 0xFF, 0x41}},        // logical stays
        {0xFEE02004, 0x8122, true, true, {1, 1, 1, 2, 0x22}},           // lowest priority, level
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        auto &c = cases[i];
        WhvInterruptControl ic;
        EXPECT_EQ(whpx_apic_msi_to_control(c.addr, c.data, c.all_xapic, &ic), c.sent) << i;
        // For a dropped message the contents of the request are not part of the contract.
        if (!c.sent) continue;
        EXPECT_EQ(ic.type, c.ic.type) << i;
        EXPECT_EQ(ic.dest_mode, c.ic.dest_mode) << i;
        EXPECT_EQ(ic.trigger, c.ic.trigger) << i;
        EXPECT_EQ(ic.destination, c.ic.destination) << i;
        EXPECT_EQ(ic.vector, c.ic.vector) << i;
    }
}

class WhpxApicKvm : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *reason = nullptr;
        if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
        ASSERT_EQ(whv_create_partition(&p_), WHV_S_OK);
        // Has to come before the processor is created; EnablingAfterProcessorsIsRefused checks the
        // refusal of the other order.
        WhvStatus st = whv_enable_local_apic_emulation(p_);
        // WHV_E_INVALIDARG is kept out of the skip, so a wrong call order fails the assertion
        // below instead of passing as an unsupported host.
        if (st == WHV_E_CAPABILITY_NOT_SUPPORTED || (whv_failed(st) && st != WHV_E_INVALIDARG)) {
            GTEST_SKIP() << "this KVM refuses an in-kernel local APIC without its I/O APIC";
        }
        ASSERT_EQ(st, WHV_S_OK);
        ASSERT_EQ(whv_create_virtual_processor(p_, 0), WHV_S_OK);
    }
    void TearDown() override
    {
        // Also runs after a skipped SetUp, when there may be no partition.
        if (p_) whv_delete_partition(p_);
    }
    WhvPartition *p_ = nullptr;
};

TEST_F(WhpxApicKvm, EnablingAfterProcessorsIsRefused)
{
    EXPECT_EQ(whv_enable_local_apic_emulation(p_), WHV_E_INVALIDARG);
    EXPECT_TRUE(whv_local_apic_emulation_enabled(p_));
}

TEST_F(WhpxApicKvm, RecordSurvivesPutAndGet)
{
    LocalApic s = sample_record();
    // The ID has to agree with processor 0, the only one in the partition.
    s.id = 0;
    s.initial_id = 0;
    s.wait_for_sipi = 1;
    // Reset clears the SIPI wait set above and puts the record into the partition, as the page
    // read next shows.
    whpx_apic_reset(p_, 0, &s);
    EXPECT_FALSE(s.wait_for_sipi);

    uint8_t page[WHV_APIC_PAGE_SIZE];
    ASSERT_EQ(whv_get_interrupt_controller_state(p_, 0, page, sizeof page), WHV_S_OK);
    EXPECT_EQ(reg(page, 0x08), 0x20u);
    EXPECT_EQ(reg(page, 0x0F), 0x1FFu);

    LocalApic back {};
    // The base is not one of the page's registers, so the reader has to know it beforehand; its
    // EXTD bit also decides the format of the ID.
    back.apicbase = s.apicbase;
    whpx_apic_get(p_, 0, &back);
    EXPECT_EQ(back.id, s.id);
    EXPECT_EQ(back.tpr, s.tpr);
    EXPECT_EQ(back.spurious_vec, s.spurious_vec);
    EXPECT_EQ(back.log_dest, s.log_dest);
    EXPECT_EQ(back.dest_mode, s.dest_mode);
    EXPECT_EQ(memcmp(back.lvt, s.lvt, sizeof s.lvt), 0);
    EXPECT_EQ(back.icr[1], s.icr[1]);
    EXPECT_EQ(back.divide_conf, s.divide_conf);
    EXPECT_EQ(back.count_shift, 0);
    // The timer is re-armed from the moment of the read.
    LocalApic expect = back;
    // Repeating the timer calculation from the recorded load time must give the same expiry,
    // whatever the clock read.
    apic_next_timer(&expect, back.initial_count_load_time);
    EXPECT_EQ(back.timer_expiry, expect.timer_expiry);
    EXPECT_EQ(back.next_time, expect.next_time);

    WhvRegisterName name = WhvX64RegisterApicBase;
    WhvRegisterValue v;
    ASSERT_EQ(whv_get_virtual_processor_registers(p_, 0, &name, 1, &v), WHV_S_OK);
    EXPECT_EQ(v.reg64, s.apicbase);
}

TEST_F(WhpxApicKvm, MsiReachesThePartition)
{
    LocalApic s = sample_record();
    s.id = 0;
    whpx_apic_put(p_, 0, &s);
    WhvInterruptControl ic;
    ASSERT_TRUE(whpx_apic_msi_to_control(0xFEE00000, 0x0051, true, &ic));
    EXPECT_FALSE(whv_failed(whv_request_interrupt(p_, &ic)));
    uint8_t page[WHV_APIC_PAGE_SIZE];
    ASSERT_EQ(whv_get_interrupt_controller_state(p_, 0, page, sizeof page), WHV_S_OK);
    // Vector 0x51 is 81, which is 2 * 32 + 17, so it is bit 17 of register 0x22.
    EXPECT_TRUE(reg(page, 0x20 + 0x51 / 32) & (1u << (0x51 % 32))) << "vector pending in IRR";
    // A destination that does not fit in eight bits is refused here.
    ic.destination = 0x1FF;
    EXPECT_EQ(whv_request_interrupt(p_, &ic), WHV_E_INVALIDARG);
}

TEST_F(WhpxApicKvm, MsiWindowDeliversWritesAndReadsAllOnes)
{
    module_call_init(MODULE_INIT_YOM);
    // The lock may already be held by this thread; it is released at the end only if it was taken
    // here.
    bool locked_here = false;
    if (!bql_locked()) {
        bql_lock();
        locked_here = true;
    }
    if (!get_system_memory()) machine_memory_init();
    LocalApic s = sample_record();
    s.id = 0;
    whpx_apic_put(p_, 0, &s);
    WhpxApicMsiTarget target {p_, nullptr};
    auto *mr = new MemoryRegion();
    whpx_apic_msi_region_init(mr, nullptr, &target);
    memory_region_add_subregion(get_system_memory(), 0xfee00000, mr);
    // The data written is the MSI data word, so this requests vector 0x62 for destination 0, given
    // by the address.
    uint32_t data = 0x0062, v = 0;
    EXPECT_EQ(address_space_write(&address_space_memory, 0xfee00000, MEMTXATTRS_UNSPECIFIED, &data, 4),
              MEMTX_OK);
    EXPECT_EQ(address_space_read(&address_space_memory, 0xfee00010, MEMTXATTRS_UNSPECIFIED, &v, 4), MEMTX_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // The region refers to target, a local variable, so it must leave the address space before
    // this function returns.
    memory_region_del_subregion(get_system_memory(), mr);
    object_unparent(OBJECT(mr));
    uint8_t page[WHV_APIC_PAGE_SIZE];
    ASSERT_EQ(whv_get_interrupt_controller_state(p_, 0, page, sizeof page), WHV_S_OK);
    // Vector 0x62 is 98, which is 3 * 32 + 2, so it is bit 2 of register 0x23.
    EXPECT_TRUE(reg(page, 0x20 + 0x62 / 32) & (1u << (0x62 % 32))) << "vector pending in IRR";
    if (locked_here) bql_unlock();
}

// This partition is created without APIC emulation, so it does not use the fixture.
TEST(WhpxApicPlatform, RequestsNeedTheEmulatedApic)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    WhvPartition *p = nullptr;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    WhvInterruptControl ic {0, 0, 0, 0, 0x30};
    EXPECT_EQ(whv_request_interrupt(p, &ic), WHV_E_PROPERTY_NOT_SUPPORTED);
    uint8_t page[WHV_APIC_PAGE_SIZE];
    EXPECT_EQ(whv_get_interrupt_controller_state(p, 0, page, sizeof page),
              WHV_E_PROPERTY_NOT_SUPPORTED);
    // The short buffer is reported as such even though the APIC is absent, so the size is judged
    // first.
    EXPECT_EQ(whv_get_interrupt_controller_state(p, 0, page, 100), WHV_E_INVALIDARG);
    whv_delete_partition(p);
}

}  // namespace

#include <fstream>
#include <iterator>
#include <sys/mman.h>
#include <vector>

namespace {

// A real-mode guest with interrupts enabled takes an MSI through the
// hypervisor's local APIC.
TEST_F(WhpxApicKvm, GuestTakesTheInterruptOfAnMsi)
{
    const size_t size = 64 << 10;
    auto *ram = (uint8_t *)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ram, MAP_FAILED);
    ASSERT_EQ(whv_map_gpa_range(p_, ram, 0, size,
                                WhvMapGpaRangeFlagRead | WhvMapGpaRangeFlagWrite | WhvMapGpaRangeFlagExecute),
              WHV_S_OK);
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/apicmsi.bin", std::ios::binary);
    std::vector<uint8_t> code(std::istreambuf_iterator<char>(f), {});
    ASSERT_FALSE(code.empty());
    // Guest address 0x1000 must match the RIP set below, and the code has to fit in the remaining
    // 60 KiB.
    memcpy(ram + 0x1000, code.data(), code.size());

    LocalApic s = sample_record();
    s.id = 0;
    s.tpr = 0;
    // Masking the local entries leaves the MSI as the interrupt to be seen.
    for (auto &l : s.lvt) l = 0x10000;  // everything local masked
    whpx_apic_put(p_, 0, &s);
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterRip, WhvX64RegisterRflags};
    WhvRegisterValue vals[3] = {};
    // Base 0 makes RIP a physical address directly; 0x9b is a present, accessed, readable code
    // segment.
    vals[0].segment = {0, 0xffff, 0, 0x9b};
    vals[1].reg64 = 0x1000;
    // Only the reserved bit 1 is set. Interrupts start disabled, so the message waits until the
    // guest enables them.
    vals[2].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p_, 0, names, 3, vals), WHV_S_OK);

    // Pending before the guest runs: its hlt wakes up for it.
    whpx_send_msi(p_, 0xFEE00000, 0x0051, true);
    WhvRunVpExitContext e;
    ASSERT_EQ(whv_run_virtual_processor(p_, 0, &e), WHV_S_OK);
    ASSERT_EQ(e.exit_reason, WhvRunVpExitReasonX64IoPortAccess);
    // The run returns at the first port access, so a write elsewhere or any other exit fails the
    // test.
    EXPECT_EQ(e.io_port_access.port, 0x80) << "the handler ran";
    munmap(ram, size);
}

// The device type through the common APIC calls, without a partition.
TEST(WhpxApicDevice, HooksThroughTheCommonCalls)
{
    module_call_init(MODULE_INIT_YOM);
    test_machine_ensure();
    auto cpu = std::make_unique<X86Vcpu>();  // no x2APIC feature
    LocalApic *s = APIC_COMMON(object_new(TYPE_WHPX_APIC));
    s->cpu = cpu.get();
    ASSERT_TRUE(object_property_set_uint(OBJECT(s), "id", 1, &error_abort));
    ASSERT_TRUE(ydev_realize(DEVICE(s), nullptr, &error_abort));
    EXPECT_STREQ(memory_region_name(&s->mmio), "whpx-apic-msi");
    // One MiB from 0xFEE00000 covers each value of address bits 12-19, hence each 8-bit MSI
    // destination.
    EXPECT_EQ(memory_region_size(&s->mmio), 0x100000u);

    // Full reset: enabled at the default base, nothing waits for a SIPI.
    device_cold_reset(DEVICE(s));
    EXPECT_EQ(s->apicbase, 0xFEE00000u | MSR_IA32_APICBASE_ENABLE);
    EXPECT_EQ(s->wait_for_sipi, 0);
    // Base writes go through the transition table: no x2APIC on this CPU.
    EXPECT_EQ(cpu_set_apic_base(s, 0xFED00000 | MSR_IA32_APICBASE_ENABLE | MSR_IA32_APICBASE_EXTD), -1);
    // The refused write must leave the previous base in force.
    EXPECT_EQ(cpu_get_apic_base(s), 0xFEE00000u | MSR_IA32_APICBASE_ENABLE);
    EXPECT_EQ(cpu_set_apic_base(s, 0xFED00000 | MSR_IA32_APICBASE_ENABLE), 0);
    EXPECT_EQ(cpu_get_apic_base(s), 0xFED00000u | MSR_IA32_APICBASE_ENABLE);
    cpu_set_apic_tpr(s, 9);
    EXPECT_EQ(s->tpr, 9);
    EXPECT_EQ(cpu_get_apic_tpr(s), 9);
    // No vCPU has an APIC in xAPIC mode here: no broadcast widening.
    EXPECT_FALSE(whpx_apic_all_xapic());
    // Unrealized before the last reference goes, while the vCPU that s->cpu points to still
    // exists.
    ydev_unrealize(DEVICE(s));
    object_unref(OBJECT(s));
}

}  // namespace
