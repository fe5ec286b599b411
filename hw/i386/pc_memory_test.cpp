// The PC memory map: RAM below and above 4 GiB, the AMD HyperTransport
// hole, device memory and the 64-bit PCI hole, the option-ROM area, the
// layout refusals (message and exit status 1), and the CMOS hand-over.
#include <gtest/gtest.h>

#include "hw/core/loader.h"
#include "hw/i386/pc_test_util.h"
#include "target/i386/x86-cpu.h"

namespace {

// Runs the memory-map and CMOS code on machines built from table rows and compares the outcome
// with literal numbers. Most layouts go through PcMemory::layout into pc_memory_init; results are
// read from the machine, from the subregions of sysmem and from the global pc_record. The records
// outlive a machine, so the layout loop clears them and drops the machine between rows. Refused
// layouts exit, so they run in death-test child processes.
constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30, TiB = 1ull << 40;

struct PcMemory : PcMachineFixture {
    // The ROM registry is global, so it is emptied before and after a test to keep ROMs from
    // leaking into the next one.
    void SetUp() override
    {
        PcMachineFixture::SetUp();
        test_firmware_dir();
        rom_registry_reset_for_test();
    }
    void TearDown() override
    {
        rom_registry_reset_for_test();
        PcMachineFixture::TearDown();
    }
    // The machine must be made first: phys_bits is written to its first CPU and has to be in place
    // when pc_memory_init checks the address limit. One region serves as system and ROM memory, so
    // pc.rom is found beside the RAM regions.
    void layout(const PcLayout &l, uint32_t phys_bits, uint64_t hole64 = 32 * GiB)
    {
        make(l);
        X86_CPU(first_cpu)->phys_bits = phys_bits;
        MemoryRegion *mem = fresh_memory();
        pc_memory_init(pcms, mem, mem, hole64);
    }
};

using E820 = std::tuple<uint64_t, uint64_t, uint32_t>;

TEST_F(PcMemory, LayoutsAroundThePciHoleAndAbove4G)
{
    // Device memory is max_ram - ram plus 1 GiB per slot: 8 - 4 + 2 = 6 GiB from 5 GiB, so the
    // hole starts at 11 GiB. In the last row it would end at 5 + 1021 = 1026 GiB, past the
    // reserved start at 0xFD00000000 (1012 GiB), so high RAM moves. With 39 bits that range lies
    // beyond the 512 GiB limit and gets no entry.
    const struct {
        const char *name;
        const char *cpu;
        uint32_t phys_bits;
        uint64_t ram, below, max_ram, slots;
        uint64_t above_start;
        std::vector<E820> e820;
        uint64_t device_base, device_size, hole64_start;
    } cases[] = {
        {"3 GiB all below, Intel", "Haswell-x86_64-cpu", 40, 3 * GiB, 3 * GiB, 0, 0, 4 * GiB,
         {{0, 3 * GiB, 1}}, 0, 0, 4 * GiB},
        {"8 GiB split at 2 GiB, Intel", "Haswell-x86_64-cpu", 40, 8 * GiB, 2 * GiB, 0, 0, 4 * GiB,
         {{0, 2 * GiB, 1}, {4 * GiB, 6 * GiB, 1}}, 0, 0, 10 * GiB},
        {"AMD reserves the HyperTransport range", "yavo64-x86_64-cpu", 40, 4 * GiB, 3 * GiB, 0,
         0, 4 * GiB, {{0xFD00000000, 0x300000000, 2}, {0, 3 * GiB, 1}, {4 * GiB, GiB, 1}}, 0, 0,
         5 * GiB},
        {"AMD, 39 bits: no reserved entry", "yavo64-x86_64-cpu", 39, 4 * GiB, 3 * GiB, 0, 0,
         4 * GiB, {{0, 3 * GiB, 1}, {4 * GiB, GiB, 1}}, 0, 0, 5 * GiB},
        {"device memory above high RAM", "Haswell-x86_64-cpu", 40, 4 * GiB, 3 * GiB, 8 * GiB, 2,
         4 * GiB, {{0, 3 * GiB, 1}, {4 * GiB, GiB, 1}}, 5 * GiB, 6 * GiB, 11 * GiB},
        {"AMD layout reaching the hole moves RAM to 1 TiB", "yavo64-x86_64-cpu", 42, 4 * GiB,
         3 * GiB, TiB, 1, TiB, {{0xFD00000000, 0x300000000, 2}, {0, 3 * GiB, 1}, {TiB, GiB, 1}},
         TiB + GiB, TiB - 3 * GiB, 2 * TiB - 2 * GiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pc_record.e820.clear();
        pc_record.fw_cfg_files.clear();
        PcLayout l;
        l.cpu_type = c.cpu, l.ram_size = c.ram, l.below_4g = c.below, l.max_ram = c.max_ram;
        l.slots = c.slots;
        layout(l, c.phys_bits);
        EXPECT_EQ(x86()->above_4g_mem_start, c.above_start);
        EXPECT_EQ(pc_record.e820, c.e820);

        MemoryRegion *low = find_subregion(sysmem, "ram-below-4g");
        ASSERT_NE(low, nullptr);
        EXPECT_EQ(low->addr, 0u);
        EXPECT_EQ(memory_region_size(low), c.below);
        MemoryRegion *high = find_subregion(sysmem, "ram-above-4g");
        // High RAM is an alias into the same RAM block: with 8 GiB split at 2 GiB, guest address 4
        // GiB shows RAM offset 2 GiB.
        EXPECT_EQ(high != nullptr, c.ram > c.below);
        if (high) {
            EXPECT_EQ(high->addr, c.above_start);
            EXPECT_EQ(high->alias_offset, c.below);
            EXPECT_EQ(memory_region_size(high), c.ram - c.below);
        }
        MemoryRegion *dev = find_subregion(sysmem, "device-memory");
        EXPECT_EQ(dev != nullptr, c.device_size != 0);
        if (dev) {
            EXPECT_EQ(dev->addr, c.device_base);
            EXPECT_EQ(memory_region_size(dev), c.device_size);
            // The end is rounded up to 1 GiB and stored as eight little-endian bytes: 11 GiB is
            // 0x2C0000000, so 00 00 00 C0 02 00 00 00.
            uint64_t end = (c.device_base + c.device_size + GiB - 1) / GiB * GiB;
            std::vector<uint8_t> want(8);
            for (int i = 0; i < 8; i++) want[i] = (uint8_t)(end >> (8 * i));
            EXPECT_EQ(pc_record.fw_cfg_files["etc/reserved-memory-end"], want);
        } else {
            EXPECT_EQ(pc_record.fw_cfg_files.count("etc/reserved-memory-end"), 0u);
        }
        EXPECT_EQ(pc_pci_hole64_start(), c.hole64_start);

        // Option ROMs: 128 KiB read-only at 0xC0000 on a PCI board.
        MemoryRegion *rom = find_subregion(sysmem, "pc.rom");
        ASSERT_NE(rom, nullptr);
        EXPECT_EQ(rom->addr, 0xC0000u);
        EXPECT_EQ(memory_region_size(rom), 0x20000u);
        EXPECT_TRUE(rom->readonly);
        EXPECT_EQ(x86()->fw_cfg, &pc_record_fake_device);
        EXPECT_EQ(x86()->ioapic_as, &address_space_memory);
        EXPECT_EQ(pcms->memhp_io_base, 0xA00u);

        drop_machine();
        rom_registry_reset_for_test();
    }
}

TEST_F(PcMemory, HighestUsedAddressForCpusWithoutLongMode)
{
    PcLayout l;
    l.cpu_type = "yavo32-x86_64-cpu", l.ram_size = 4 * GiB, l.below_4g = 3 * GiB;
    make(l);
    // Without long mode the 32 GiB hole does not count, so 1 GiB of high RAM ends at 5 GiB - 1.
    // The legacy rule answers with the phys_bits limit instead.
    EXPECT_EQ(pc_max_used_gpa(pcms, 32 * GiB), 5 * GiB - 1);
    PC_MACHINE_GET_CLASS(pcms)->legacy_highest_address_rule = true;
    EXPECT_EQ(pc_max_used_gpa(pcms, 32 * GiB), (1ull << X86_CPU(first_cpu)->phys_bits) - 1);
    // The flag sits in the class, which machines of this type share, so it must be put back.
    PC_MACHINE_GET_CLASS(pcms)->legacy_highest_address_rule = false;
}

TEST_F(PcMemory, LayoutRefusalsEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Messages are regular expressions, hence the escapes. In the first row 4 GiB + 1 GiB of high
    // RAM + the 32 GiB hole end at 37 GiB - 1 = 0x93fffffff, above the 35-bit limit. 257 slots is
    // one more than ACPI_MAX_RAM_SLOTS.
    const struct {
        const char *name;
        const char *type;
        uint32_t phys_bits;
        uint64_t ram, below, max_ram, slots;
        const char *message;
    } cases[] = {
        {"phys-bits too low", TYPE_TEST_PC, 35, 4 * GiB, 3 * GiB, 0, 0,
         "Address space limit 0x7ffffffff < 0x93fffffff phys-bits too low \\(35\\)"},
        {"AMD layout at the hole with 40 bits", TYPE_TEST_PC, 40, 4 * GiB, 3 * GiB, TiB, 1,
         "phys-bits too low \\(40\\)"},
        {"257 slots", TYPE_TEST_PC, 40, 4 * GiB, 3 * GiB, 8 * GiB, 257,
         "unsupported amount of memory slots: 257"},
        {"maxmem not page aligned", TYPE_TEST_PC, 40, 4 * GiB, 3 * GiB, 8 * GiB + 1, 1,
         "maximum memory size must by aligned to multiple of 4096 bytes"},
        {"slots on a board without device memory", TYPE_TEST_PC_NO_RESERVED, 40, 4 * GiB,
         3 * GiB, 0, 2, "\"-memory 'slots\\|maxmem'\" is not supported by: test-pc-noreserved-machine"},
        {"maxmem on a board without device memory", TYPE_TEST_PC_NO_RESERVED, 40, 4 * GiB,
         3 * GiB, 8 * GiB, 0, "is not supported by: test-pc-noreserved-machine"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PcLayout l;
        l.type = c.type, l.ram_size = c.ram, l.below_4g = c.below, l.max_ram = c.max_ram;
        l.slots = c.slots;
        EXPECT_EXIT(layout(l, c.phys_bits), testing::ExitedWithCode(1), c.message);
    }
}

TEST_F(PcMemory, WrappingDeviceMemoryIsRefused)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PcLayout l;
    l.cpu_type = "Haswell-x86_64-cpu";
    // The area is max_ram - 4 GiB + 1 GiB for the slot; placed at 5 GiB it ends at 2^64 + 2 GiB -
    // 4096 and wraps. The mask keeps max_ram page aligned, so the alignment refusal does not
    // apply.
    l.ram_size = 4 * GiB, l.below_4g = 3 * GiB, l.max_ram = ~0ull & ~0xFFFull, l.slots = 1;
    // The address check cannot hold such an area either; with 64 address
    // bits the area's own wrap check is the one that refuses.
    EXPECT_EXIT(layout(l, 64), testing::ExitedWithCode(1),
                "unsupported amount of maximum memory: fffffffffffff000");
}

TEST_F(PcMemory, CmosMemoryBytesAndEquipment)
{
    // Values are stored low byte first. For 32 MiB, base memory is 640 KiB = 0x0280, extended
    // memory 31 MiB = 0x7C00 KiB, and the 16 MiB above 16 MiB are 0x0100 units of 64 KiB. The 5
    // GiB of high RAM are 0x14000 such units, spread over 0x5B to 0x5D.
    const struct {
        uint64_t below, above;
        std::map<int, int> cmos;
    } cases[] = {
        {512 << 10, 0,
         {{0x15, 0x00}, {0x16, 0x02}, {0x17, 0}, {0x18, 0}, {0x30, 0}, {0x31, 0}, {0x34, 0},
          {0x35, 0}, {0x5B, 0}, {0x5C, 0}, {0x5D, 0}, {0x14, 0x06}, {0x10, 0}, {0x12, 0}}},
        {32 * MiB, 0,
         {{0x15, 0x80}, {0x16, 0x02}, {0x17, 0x00}, {0x18, 0x7C}, {0x30, 0x00}, {0x31, 0x7C},
          {0x34, 0x00}, {0x35, 0x01}}},
        // Extended memory is capped at 65535 KiB; 64 KiB units above 16 MiB.
        {3 * GiB, 5 * GiB,
         {{0x17, 0xFF}, {0x18, 0xFF}, {0x34, 0x00}, {0x35, 0xBF}, {0x5B, 0x00}, {0x5C, 0x40},
          {0x5D, 0x01}}},
    };
    for (const auto &c : cases) {
        PcLayout l;
        l.ram_size = c.below + c.above, l.below_4g = c.below;
        make(l, false);
        x86()->rtc = (IsaDevice *)&pc_record_fake_device;
        pc_record.cmos.clear();
        pc_cmos_init_late(pcms);
        for (const auto &[addr, val] : c.cmos) {
            EXPECT_EQ(pc_record.cmos[addr], val) << std::hex << "below 0x" << c.below << " reg 0x" << addr;
        }
        drop_machine();
    }
}

// The firmware hook is a bare function pointer without a context argument, so its call count is
// kept at namespace scope.
int firmware_steps;
void count_firmware_step(PcMachine *) { firmware_steps++; }

TEST_F(PcMemory, CompletionStepRecountsCpusAndFillsCmos)
{
    PcLayout l;
    l.cpus = 2, l.cores = 2, l.ram_size = 32 * MiB;
    make(l);
    x86()->rtc = (IsaDevice *)&pc_record_fake_device;
    x86()->fw_cfg = &pc_record_fake_device;
    firmware_steps = 0;
    pc_board_hooks.machine_done_firmware = count_firmware_step;
    // Emptied after make, so the values checked below come from pc_machine_done and not from
    // machine creation.
    pc_record.cmos.clear();
    pc_record.fw_cfg_i16.clear();
    pc_machine_done(&pcms->machine_done, nullptr);
    EXPECT_EQ(firmware_steps, 1);
    EXPECT_EQ(pc_record.cmos[0x5F], 1);
    EXPECT_EQ(pc_record.fw_cfg_i16[FW_CFG_NB_CPUS], 2);
    EXPECT_EQ(pc_record.cmos[0x18], 0x7C);
    EXPECT_EQ(pc_record.cmos[0x14], 0x06);
}

TEST_F(PcMemory, BootOrderIntoCmos)
{
    make(PcLayout{}, false);
    IsaDevice *rtc = (IsaDevice *)&pc_record_fake_device;
    // The codes are a = 1, c = 2, d = 3, n = 4. The first device takes the low half of 0x3D, the
    // second its high half, the third the high half of 0x38; bit 0 of 0x38 is set when fd_bootchk
    // is off. The -1 values are not compared.
    const struct {
        const char *order;
        bool fd_bootchk;
        const char *error;
        int r3d, r38;
    } cases[] = {
        {"cdn", true, nullptr, 0x32, 0x40},
        {"cdn", false, nullptr, 0x32, 0x41},
        {"a", true, nullptr, 0x01, 0x00},
        {"dc", true, nullptr, 0x23, 0x00},
        {"cxd", true, "Invalid boot device for PC: 'x'", -1, -1},
        {"cdna", true, "Too many boot devices for PC", -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.order);
        pc_record.cmos.clear();
        pcms->fd_bootchk = c.fd_bootchk;
        Error *err = nullptr;
        bool ok = set_boot_dev(pcms, rtc, c.order, &err);
        EXPECT_EQ(ok, c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(take_error_text(&err), c.error);
            // "cxd" begins with a valid letter and still writes nothing: the order is checked
            // before the first register write.
            EXPECT_TRUE(pc_record.cmos.empty());
        } else {
            EXPECT_EQ(pc_record.cmos[0x3D], c.r3d);
            EXPECT_EQ(pc_record.cmos[0x38], c.r38);
        }
    }
}

}  // namespace
