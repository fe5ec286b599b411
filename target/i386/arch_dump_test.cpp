// Dump notes and page-table mappings of an x86 vCPU.
#include "target/i386/arch-dump.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "system/memory-mapping.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/x86-cpu.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "yom/object.h"

namespace {

constexpr uint64_t kRamBase = 0x40000000, kRamSize = 8 << 20;

int collect(const void *buf, size_t size, void *opaque)
{
    auto *out = (std::vector<std::string> *)opaque;
    out->emplace_back((const char *)buf, size);
    return 0;
}

int refuse(const void *, size_t, void *) { return -1; }

template <typename T>
T at(const std::string &s, size_t off)
{
    T v;
    memcpy(&v, s.data() + off, sizeof v);
    return v;
}

struct ArchDump : testing::Test {
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        if (!bql_locked()) {
            bql_lock();
            locked_here = true;
        }
        obj = object_new(object_class_get_name(x86_cpu_class_by_name("max")));
        cpu = X86_CPU(obj);
        env = &cpu->env;
    }
    void TearDown() override
    {
        object_unref(obj);
        if (locked_here) bql_unlock();
    }
    Object *obj;
    X86Vcpu *cpu;
    X86CpuArchState *env;
    bool locked_here = false;
};

TEST_F(ArchDump, LongModeNotes)
{
    env->efer = 0x500;
    for (int i = 0; i < 16; i++) env->regs[i] = 0x100 + i;
    env->eip = 0xFFFFFFFF81000000ull;
    env->eflags = 0x246;
    env->segs[R_CS].selector = 0x10;
    env->segs[R_SS].selector = 0x18;
    env->segs[R_FS].base = 0x7F0000001000ull;
    env->cr[3] = 0x1234000;
    env->kernelgsbase = 0xFFFF888000000000ull;
    std::vector<std::string> notes;
    ASSERT_EQ(x86_cpu_write_elf64_note(collect, CPU(obj), 3, &notes), 0);
    ASSERT_EQ(x86_cpu_write_elf64_yavonote(collect, CPU(obj), &notes), 0);
    ASSERT_EQ(notes.size(), 2u);
    const std::string &core = notes[0], &yavo = notes[1];
    EXPECT_EQ(core.size(), 356u);
    EXPECT_EQ(at<uint32_t>(core, 0), 5u);
    EXPECT_EQ(at<uint32_t>(core, 4), 336u);
    EXPECT_EQ(at<uint32_t>(core, 8), 1u);
    EXPECT_EQ(core.substr(12, 5), std::string("CORE\0", 5));
    const size_t d = 20;
    EXPECT_EQ(at<uint32_t>(core, d + 32), 3u) << "process id";
    EXPECT_EQ(at<uint64_t>(core, d + 112), 0x10Fu) << "R15 first";
    EXPECT_EQ(at<uint64_t>(core, d + 112 + 10 * 8), 0x100u) << "RAX";
    EXPECT_EQ(at<uint64_t>(core, d + 112 + 16 * 8), env->eip);
    EXPECT_EQ(at<uint64_t>(core, d + 112 + 17 * 8), 0x10u);
    EXPECT_EQ(at<uint64_t>(core, d + 112 + 21 * 8), 0x7F0000001000ull);

    EXPECT_EQ(yavo.size(), 460u);
    EXPECT_EQ(yavo.substr(12, 5), std::string("YAVO\0", 5));
    EXPECT_EQ(at<uint32_t>(yavo, 8), 0u) << "type";
    EXPECT_EQ(at<uint32_t>(yavo, d), 1u);
    EXPECT_EQ(at<uint32_t>(yavo, d + 4), 440u);
    EXPECT_EQ(at<uint64_t>(yavo, d + 8 + 8), 0x103u) << "RBX second";
    EXPECT_EQ(at<uint64_t>(yavo, d + 136), env->eip);
    EXPECT_EQ(at<uint32_t>(yavo, d + 152), 0x10u) << "CS record first";
    EXPECT_EQ(at<uint64_t>(yavo, d + 392 + 24), 0x1234000u) << "CR3";
    EXPECT_EQ(at<uint64_t>(yavo, d + 432), env->kernelgsbase);

    EXPECT_EQ(x86_cpu_write_elf64_note(refuse, CPU(obj), 1, nullptr), -1);
    EXPECT_EQ(x86_cpu_write_elf32_yavonote(refuse, CPU(obj), nullptr), -1);
}

TEST_F(ArchDump, ThirtyTwoBitNotesAndSizes)
{
    env->regs[R_EAX] = 0x1111111122222222ull;
    env->regs[R_EBX] = 0xB;
    env->eip = 0x7C00;
    env->segs[R_DS].selector = 0x23;
    std::vector<std::string> notes;
    ASSERT_EQ(x86_cpu_write_elf64_note(collect, CPU(obj), 1, &notes), 0);
    ASSERT_EQ(x86_cpu_write_elf32_note(collect, CPU(obj), 1, &notes), 0);
    for (const std::string &core : notes) {
        EXPECT_EQ(core.size(), 164u);
        EXPECT_EQ(at<uint32_t>(core, 20 + 24), 1u);
        EXPECT_EQ(at<uint32_t>(core, 20 + 72), 0xBu);
        EXPECT_EQ(at<uint32_t>(core, 20 + 72 + 6 * 4), 0x22222222u) << "EAX low half";
        EXPECT_EQ(at<uint16_t>(core, 20 + 100), 0x23u);
        EXPECT_EQ(at<uint32_t>(core, 20 + 120), 0x7C00u);
    }
    EXPECT_EQ(cpu_get_note_size(1, 3, 2), 2 * 624);
    EXPECT_EQ(cpu_get_note_size(2, 62, 2), 2 * 816);
    EXPECT_EQ(cpu_get_note_size(2, 3, 1), 624);
}

TEST_F(ArchDump, DumpInfo)
{
    ArchDumpInfo info;
    GuestRamBlockList low {}, high {};
    GuestRamBlock b {0, 0x180000000ull, nullptr, nullptr, nullptr};
    high.head = high.tail = &b;
    high.num = 1;
    // Without a realized vCPU the 32-bit form is chosen.
    ASSERT_EQ(cpu_get_dump_info(&info, &low), 0);
    EXPECT_EQ(info.d_machine, 3);
    EXPECT_EQ(info.d_class, 1);
    EXPECT_EQ(info.d_endian, 1);
    ASSERT_EQ(cpu_get_dump_info(&info, &high), 0);
    EXPECT_EQ(info.d_machine, 3);
    EXPECT_EQ(info.d_class, 2) << "memory above 4 GiB needs ELF64";
}

struct Mapping {
    uint64_t phys, virt, len;
    bool operator==(const Mapping &o) const { return phys == o.phys && virt == o.virt && len == o.len; }
};

std::ostream &operator<<(std::ostream &os, const Mapping &m)
{
    return os << std::hex << "{" << m.phys << " " << m.virt << " " << m.len << "}";
}

struct ArchDumpMapping : ArchDump {
    void SetUp() override
    {
        ArchDump::SetUp();
        if (!get_system_memory()) machine_memory_init();
        ram = new MemoryRegion();
        static int n;
        std::string name = "dump-test-ram-" + std::to_string(n++);
        ASSERT_TRUE(memory_region_init_ram(ram, nullptr, name.c_str(), kRamSize, &error_abort));
        memory_region_add_subregion(get_system_memory(), kRamBase, ram);
        env->a20_mask = ~0ull;
    }
    void TearDown() override
    {
        memory_region_del_subregion(get_system_memory(), ram);
        object_unparent(OBJECT(ram));
        ArchDump::TearDown();
    }
    void put(uint64_t addr, uint64_t v, int size = 8)
    {
        address_space_write(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &v, size);
    }
    std::vector<Mapping> mappings()
    {
        GuestMappingList list;
        memory_mapping_list_init(&list);
        EXPECT_TRUE(x86_cpu_get_memory_mapping(CPU(obj), &list, nullptr));
        std::vector<Mapping> out;
        for (GuestMapping *m = list.head; m; m = m->next) out.push_back({m->phys_addr, m->virt_addr, m->length});
        memory_mapping_list_free(&list);
        return out;
    }
    MemoryRegion *ram;
};

TEST_F(ArchDumpMapping, LongModeLargeSmallAndUpperHalfPages)
{
    const uint64_t pml4 = kRamBase, pdpt = kRamBase + 0x1000, pd = kRamBase + 0x2000,
                   pt = kRamBase + 0x3000, pdpt_hi = kRamBase + 0x4000;
    env->cr[0] = 0x80000001;
    env->cr[3] = pml4;
    env->cr[4] = 0x20;
    env->efer = 0x500;
    put(pml4 + 0 * 8, pdpt | 3);
    put(pdpt + 0 * 8, pd | 3);
    put(pd + 1 * 8, (kRamBase + 0x200000) | 0x83);  // 2 MiB page at 0x200000
    put(pd + 2 * 8, pt | 3);                        // 4 KiB pages at 0x400000
    put(pt + 0 * 8, (kRamBase + 0x10000) | 3);
    put(pt + 1 * 8, (kRamBase + 0x11000) | 3);      // contiguous: merged
    put(pml4 + 511 * 8, pdpt_hi | 3);
    put(pdpt_hi + 510 * 8, pd | 3);                 // the kernel half reuses the directory
    std::vector<Mapping> m = mappings();
    const uint64_t hi = 0xFFFFFFFF80000000ull;
    // Sorted by physical address; of two equal ones the later walk's comes first.
    std::vector<Mapping> want = {
        {kRamBase + 0x10000, hi + 0x400000, 0x2000},
        {kRamBase + 0x10000, 0x400000, 0x2000},
        {kRamBase + 0x200000, hi + 0x200000, 0x200000},
        {kRamBase + 0x200000, 0x200000, 0x200000},
    };
    EXPECT_EQ(m, want);
}

TEST_F(ArchDumpMapping, PagingOffAddsNothing)
{
    env->cr[0] = 1;
    EXPECT_TRUE(mappings().empty());
}

TEST_F(ArchDumpMapping, ThirtyTwoBitPagingWithAndWithoutPse)
{
    const uint64_t pd = kRamBase, pt = kRamBase + 0x1000;
    env->cr[0] = 0x80000001;
    env->cr[3] = pd;
    put(pd + 1 * 4, (kRamBase + 0x400000) | 0x83, 4);  // 4 MiB page
    put(pd + 2 * 4, pt | 0x83, 4);  // PS without PSE: a page table
    put(pt + 3 * 4, (kRamBase + 0x5000) | 1, 4);
    env->cr[4] = 0x10;
    std::vector<Mapping> with_pse = mappings();
    ASSERT_EQ(with_pse.size(), 2u);
    EXPECT_EQ(with_pse[0], (Mapping {kRamBase, 0x800000, 0x400000}));
    EXPECT_EQ(with_pse[1], (Mapping {kRamBase + 0x400000, 0x400000, 0x400000}));
    env->cr[4] = 0;
    std::vector<Mapping> without = mappings();
    ASSERT_EQ(without.size(), 1u) << "the 4 MiB entry now points to an empty table";
    EXPECT_EQ(without[0], (Mapping {kRamBase + 0x5000, 0x803000, 0x1000}));
}

}  // namespace

#include "hw/core/cpu.h"

namespace {

TEST_F(ArchDumpMapping, CommonCpuHooksReachTheWalk)
{
    env->cr[0] = 1;
    EXPECT_FALSE(cpu_paging_enabled(CPU(obj)));
    env->cr[0] = 0x80000001;
    env->cr[3] = kRamBase;
    env->cr[4] = 0x10;
    put(kRamBase + 4, (kRamBase + 0x400000) | 0x83, 4);
    EXPECT_TRUE(cpu_paging_enabled(CPU(obj)));
    GuestMappingList list;
    memory_mapping_list_init(&list);
    ASSERT_TRUE(cpu_get_memory_mapping(CPU(obj), (GuestMemoryMappingList *)&list, nullptr));
    ASSERT_EQ(list.num, 1u);
    EXPECT_EQ(list.head->phys_addr, kRamBase + 0x400000);
    EXPECT_EQ(list.head->virt_addr, 0x400000u);
    memory_mapping_list_free(&list);
}

}  // namespace
