// The x86 monitor commands: info tlb, info mem and machine-check injection.
#include "target/i386/x86-monitor.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

#include "hw/core/cpu.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/thread.h"
#include "schema/ymp-support.h"
#include "system/machine_test_util.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

// The base lies below 4 GiB so that it also fits CR3 in the 32-bit and PAE tests. The region holds
// just the paging structures; frames named by leaf entries, such as 0x200000, lie outside it.
constexpr uint64_t kRamBase = 0x40000000, kRamSize = 1 << 20;

// Consumes the string: the text is copied by its stored length, then both the GString and its
// buffer are freed, so the caller must not touch s afterwards.
std::string take(GString *s)
{
    std::string out(s->str, s->len);
    g_string_free(s, TRUE);
    return out;
}

// Gives a test its own RAM region and its own "max" CPU object, which is never realized here. cpu
// and env point into obj and die with its reference; tests set up paging by writing env fields and
// putting table entries into the RAM.
struct X86Monitor : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        // The lock may already be held by this thread, so locked_here records whether this fixture
        // took it and TearDown releases it only then.
        if (!bql_locked()) {
            bql_lock();
            locked_here = true;
        }
        if (!get_system_memory()) machine_memory_init();
        ram = new MemoryRegion();
        // The counter outlives the fixture, so regions made by successive tests get different
        // names.
        static int n;
        std::string name = "monitor-test-ram-" + std::to_string(n++);
        ASSERT_TRUE(memory_region_init_ram(ram, nullptr, name.c_str(), kRamSize, &error_abort));
        memory_region_add_subregion(get_system_memory(), kRamBase, ram);
        obj = object_new(object_class_get_name(x86_cpu_class_by_name("max")));
        cpu = X86_CPU(obj);
        env = &cpu->env;
    }
    void TearDown() override
    {
        object_unref(obj);
        // System memory outlives the test, so the region is unmapped from it before being
        // unparented; the next test maps its own at the same address.
        memory_region_del_subregion(get_system_memory(), ram);
        object_unparent(OBJECT(ram));
        if (locked_here) bql_unlock();
    }
    // Stores the first size bytes of v as they lie in host memory. On a little-endian host, size 4
    // therefore writes the low half, which is what a 32-bit page directory entry needs.
    void put(uint64_t addr, uint64_t v, int size = 8)
    {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, size);
    }
    std::string tlb(const X86CpuArchState *e)
    {
        GString *s = g_string_new(nullptr);
        x86_info_tlb_text(s, e, nullptr);
        return take(s);
    }
    std::string mem(const X86CpuArchState *e)
    {
        GString *s = g_string_new(nullptr);
        x86_info_mem_text(s, e, nullptr);
        return take(s);
    }
    // The address 0x1000 and the misc value 0x86 are fixed here; the injection test looks for them
    // in words 2 and 3 of the bank.
    std::string mce(int bank, uint64_t status, uint64_t mcg_status, int flags = MCE_INJECT_UNCOND_AO)
    {
        GString *s = g_string_new(nullptr);
        x86_inject_mce_text(s, cpu, bank, status, mcg_status, 0x1000, 0x86, flags);
        return take(s);
    }
    // Sets CR0.PG and PE, CR4.PAE, and EFER.LME with LMA (0x500), and makes the first page of the
    // test RAM the PML4.
    void long_mode()
    {
        env->cr[0] = 0x80000001;
        env->cr[3] = kRamBase;
        env->cr[4] = 0x20;
        env->efer = 0x500;
    }
    Object *obj;
    X86Vcpu *cpu;
    X86CpuArchState *env;
    MemoryRegion *ram;
    bool locked_here = false;
};

TEST_F(X86Monitor, NothingToWalk)
{
    EXPECT_EQ(tlb(nullptr), "No CPU available\n");
    EXPECT_EQ(mem(nullptr), "No CPU available\n");
    EXPECT_EQ(tlb(env), "PG disabled\n");
    EXPECT_EQ(mem(env), "PG disabled\n");
}

TEST_F(X86Monitor, TlbInLongMode)
{
    long_mode();
    const uint64_t pml4 = kRamBase, pdpt = kRamBase + 0x1000, pd = kRamBase + 0x2000,
                   pt = kRamBase + 0x3000;
    put(pml4, pdpt | 7);
    // Slots 0 and 511 share one PDPT, so both leaves are listed twice. 511 << 39 is
    // 0xff8000000000, which sign extension turns into ffffff8000000000. This entry lacks the user
    // bit, yet the upper alias still shows U: the listed flags are the leaf's own.
    put(pml4 + 511 * 8, pdpt | 3);
    put(pdpt, pd | 7);
    put(pd + 0 * 8, 0x200000 | 0xE3);  // 2 MiB, dirty, accessed, writable
    put(pd + 2 * 8, pt | 7);
    // Bit 7 means a large page in a directory entry but PAT in a 4 KiB entry, so the P column must
    // stay empty here.
    put(pt + 0 * 8, 0x400000 | 0x87 | (1ull << 63));  // PAT bit, user, execute-disable
    EXPECT_EQ(tlb(env),
              "0000000000000000: 0000000000200000 --PDA---W\n"
              "0000000000400000: 0000000000400000 X------UW\n"
              "ffffff8000000000: 0000000000200000 --PDA---W\n"
              "ffffff8000400000: 0000000000400000 X------UW\n");
}

TEST_F(X86Monitor, TlbInPaeAndThirtyTwoBitPaging)
{
    env->cr[0] = 0x80000001;
    env->cr[3] = kRamBase;
    env->cr[4] = 0x20;
    // EFER.LMA is clear, so CR3 points at the four-entry PAE table. Slot 3 gives 3 << 30 =
    // 0xc0000000, and directory slot 5 adds 5 * 2 MiB, making 0xc0a00000.
    put(kRamBase + 3 * 8, (kRamBase + 0x1000) | 1);
    put(kRamBase + 0x1000 + 5 * 8, 0x12345000ull | 0x3 | (1ull << 63));
    put(kRamBase + 0x1000 + 5 * 8, 0x00600000ull | 0x83 | (1ull << 63));
    EXPECT_EQ(tlb(env), "00000000c0a00000: 0000000000600000 X-P-----W\n");

    env->cr[4] = 0x10;  // 32-bit paging with 4 MiB pages
    // Without PAE these eight bytes would be read as directory entries 6 and 7, and the old
    // pointer would add mappings to the listing.
    put(kRamBase + 3 * 8, 0);
    // With 4 MiB pages, bit 13 of the entry supplies physical address bit 32, hence frame
    // 0x100400000. Slot 0x300 is linear 0x300 << 22 = 0xc0000000.
    put(kRamBase + 0x300 * 4, 0x00400000 | 0x83 | (1u << 13), 4);
    EXPECT_EQ(tlb(env), "00000000c0000000: 0000000100400000 --P-----W\n");
}

TEST_F(X86Monitor, MemMergesRangesByRights)
{
    env->cr[0] = 0x80000001;
    env->cr[3] = kRamBase;
    env->cr[4] = 0x10;
    // 8 MiB read/write supervisor at 0xc0000000.
    put(kRamBase + 0x300 * 4, 0x00000000 | 0x83, 4);
    // Slot 0x301 begins where slot 0x300 ends and has the same rights, so the two print as one
    // range whose end address is exclusive.
    put(kRamBase + 0x301 * 4, 0x00400000 | 0x83, 4);
    EXPECT_EQ(mem(env), "00000000c0000000-00000000c0800000 0000000000800000 -rw\n");
    // A user page next to it starts a range of its own; a hole closes it.
    put(kRamBase + 0x302 * 4, 0x00800000 | 0x87, 4);
    put(kRamBase + 0x304 * 4, 0x00C00000 | 0x81, 4);
    EXPECT_EQ(mem(env),
              "00000000c0000000-00000000c0800000 0000000000800000 -rw\n"
              "00000000c0800000-00000000c0c00000 0000000000400000 urw\n"
              "00000000c1000000-00000000c1400000 0000000000400000 -r-\n");
}

TEST_F(X86Monitor, MemInLongModeUsesTheRightsOfEveryLevel)
{
    long_mode();
    const uint64_t pdpt = kRamBase + 0x1000, pd = kRamBase + 0x2000;
    put(kRamBase, pdpt | 5);  // not writable at the top
    put(pdpt, pd | 7);
    put(pd, 0x200000 | 0x87);
    put(pd + 8, 0x400000 | 0x87);
    // The leaves allow writes but the PML4 entry does not, so the range is "ur-": unlike the TLB
    // listing, rights are combined over the levels.
    EXPECT_EQ(mem(env), "0000000000000000-0000000000400000 0000000000400000 ur-\n");
}

// opaque must be a vector of strings that outlives the sink's registration. Other events are
// dropped, and the action is copied into a string of its own.
void record_memory_failure(YapiEventId id, YDict *ymp, void *opaque)
{
    if (id != YAPI_EVENT_MEMORY_FAILURE) return;
    YDict *data = ydict_get_ydict(ymp, "data");
    static_cast<std::vector<std::string> *>(opaque)->push_back(ydict_get_str(data, "action"));
}

// The steps build on one another: each refusal is followed by the state change that lets the next
// call get further, and bank contents and mcg_status carry over. Reordering them changes the
// answers.
TEST_F(X86Monitor, MceChecksAndInjection)
{
    std::vector<std::string> events;
    yapi_event_set_sink(record_memory_failure, &events);
    // The check is raised through the accelerator, on the vCPU's thread:
    // the test's own stands in for it.
    const CpuHooks saved_hooks = cpu_hooks;
    cpus_register_accel(test_dummy_vcpu_ops());
    cpu_hooks = saved_hooks;
    yavo_thread_get_self(CPU(obj)->vcpu_thread);
    CPU(obj)->cpu_index = 0;
    cpu->mcg_cap = 0;
    EXPECT_EQ(mce(0, 1ull << 63, 0), "MCE injection not supported\n");
    // The low byte is the bank count, 10, so bank 9 is the last valid one and 10 is refused.
    cpu->mcg_cap = 0x0100010A;
    cpu->mcg_ctl = ~0ull;
    // A bank takes four words: control, status, address, misc. All ones in the control word
    // enables its error reporting.
    for (int b = 0; b < 10; b++) cpu->mce_banks[b * 4] = ~0ull;
    EXPECT_EQ(mce(10, 1ull << 63, 0), "Invalid MCE bank number\n");
    EXPECT_EQ(mce(1, 1ull << 61, 0), "Invalid MCE status code\n");

    const uint64_t uc = 0xB000000000000000ull;  // VAL, UC, EN
    env->cr[4] = 0;
    EXPECT_EQ(mce(2, uc, 5), "CPU 0: MCE capability is not enabled, raising triple fault\n");
    env->cr[4] = 1u << 6;
    cpu->mce_banks[2 * 4] = 0;
    EXPECT_EQ(mce(2, uc, 5), "CPU 0: Uncorrected error reporting disabled for bank 2\n");
    cpu->mce_banks[2 * 4] = ~0ull;
    EXPECT_EQ(mce(2, uc, 5), "");
    EXPECT_EQ(cpu->mce_banks[2 * 4 + 1], uc);
    EXPECT_EQ(cpu->mce_banks[2 * 4 + 2], 0x1000u);
    EXPECT_EQ(cpu->mce_banks[2 * 4 + 3], 0x86u);
    EXPECT_EQ(env->mcg_status, 5u);
    EXPECT_TRUE(CPU(obj)->interrupt_request & 0x1000);
    // A second one while the first is in progress raises a triple fault.
    EXPECT_EQ(mce(2, uc, 5), "CPU 0: Previous MCE still in progress, raising triple fault\n");

    // A corrected error on a bank holding an uncorrected one only sets OVER.
    const uint64_t corrected = 0x8000000000000001ull;
    EXPECT_EQ(mce(2, corrected, 0), "");
    EXPECT_EQ(cpu->mce_banks[2 * 4 + 1], uc | (1ull << 62));
    EXPECT_EQ(mce(3, corrected, 0), "");
    EXPECT_EQ(cpu->mce_banks[3 * 4 + 1], corrected);

    // Without the unconditional flag an action-optional event is ignored
    // while another is in progress.
    EXPECT_EQ(mce(4, corrected, 0, 0), "");
    EXPECT_EQ(cpu->mce_banks[4 * 4 + 1], 0u);
    // The sink holds a pointer to the local vector, so it is removed before the vector goes out of
    // scope.
    yapi_event_set_sink(nullptr, nullptr);
    // Six of the ten calls report an event. The unsupported, bad-bank, bad-status and
    // disabled-bank refusals leave none.
    EXPECT_EQ(events, (std::vector<std::string> {"reset", "inject", "reset", "inject", "inject", "ignore"}));
}

}  // namespace

#include "target/i386/whpx-apic.h"

namespace {

// The 1 is the CPU index printed in the heading; now is the clock from which the timer's current
// count is worked out.
std::string apic_text(const LocalApic *s, int64_t now = 100)
{
    GString *out = g_string_new(nullptr);
    x86_local_apic_dump_text(out, s, 1, now);
    return take(out);
}

TEST(X86LocalApicDump, Lines)
{
    EXPECT_EQ(apic_text(nullptr), "local apic state not available\n");
    LocalApic s {};
    s.apicbase = 0xFEE00000 | MSR_IA32_APICBASE_ENABLE;
    s.lvt[0] = 0x300EF;  // timer: periodic, masked, vector 239
    s.lvt[1] = 0x10000;
    s.lvt[2] = 0x400;    // NMI
    s.lvt[3] = 0x700;    // ExtINT
    s.lvt[4] = 0x400;
    s.lvt[5] = 0x190FE;  // level, masked, pending, vector 254 (delivery Fixed)
    s.divide_conf = 0xB;
    // The load time stays zero and the divisor is 1, so at time 100 the current count is 1000 -
    // 100 = 900.
    s.initial_count = 1000;
    s.spurious_vec = 0x1FF;
    s.icr[0] = 0x4031;
    s.icr[1] = 0x02000000;
    // Word 1 covers vectors 32 to 63, so bit 17 is 32 + 17 = 49. The same bit in tmr makes it
    // print as level.
    s.isr[1] = 1u << 17;  // vector 49
    s.tmr[1] = 1u << 17;
    // The PPR takes the higher priority class: vector 49 (0x31) in service is class 3, above the
    // TPR's class 2, so 0x30 is expected.
    s.tpr = 0x20;
    s.dest_mode = 0xF;
    s.log_dest = 0x04;
    const std::string text = apic_text(&s);
    // Absent attributes print as blanks as wide as "masked", "pending" and the timer mode column,
    // which keeps the columns aligned.
    const std::string sp7(7, ' '), sp12(12, ' '), sp6(6, ' ');
    for (const std::string &line : {
             std::string("dumping local APIC state for CPU 1 \n\n"),
             "LVT0\t 0x00000700 active-hi edge  " + sp6 + " " + sp7 + " " + sp12 + " ExtINT (vec 0)\n",
             "LVTPC\t 0x00000400 active-hi edge  " + sp6 + " " + sp7 + " " + sp12 + " NMI   \n",
             "LVTERR\t 0x000190fe active-hi level masked pending " + sp12 + " Fixed  (vec 254)\n",
             "LVTT\t 0x000300ef active-hi edge  masked " + sp7 + " periodic     Fixed  (vec 239)\n",
             std::string("Timer\t DCR=0xb (divide by 1) initial_count = 1000 current_count = 900\n"),
             std::string("SPIV\t 0x000001ff APIC enabled, focus=off, spurious vec 255\n"),
             std::string("ICR\t 0x00004031 physical edge assert no-shorthand\n"),
             std::string("ICR2\t 0x02000000 cpu 2 (APIC ID)\n"),
             std::string("ESR\t 0x00000000\n"),
             std::string("ISR\t 49(level) \n"),
             std::string("IRR\t (none)\n"),
             std::string("\nAPR 0x00 TPR 0x20 DFR 0x0f LDR 0x04 PPR 0x30\n"),
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // Logical flat and cluster destinations.
    s.icr[0] = 0x4831;
    s.icr[1] = 0x05000000;
    EXPECT_NE(apic_text(&s).find("ICR2\t 0x05000000 mask 00000101 (APIC ID)\n"), std::string::npos);
    // Zero selects the cluster model: the destination's high nibble is the cluster and the low one
    // a member mask, so 0x35 reads as cluster 3, mask 0101.
    s.dest_mode = 0;
    s.icr[1] = 0x35000000;
    s.log_dest = 0x32;
    std::string cluster = apic_text(&s);
    EXPECT_NE(cluster.find("ICR2\t 0x35000000 cluster 3 mask 0101 (APIC ID)\n"), std::string::npos);
    EXPECT_NE(cluster.find("LDR 0x32(cluster 3: id 2) PPR"), std::string::npos);
}

}  // namespace
