// How the guest's memory map becomes hypervisor memory slots, first as the
// listener decides it over a memory map of its own (no hypervisor needed):
// RAM read-write; ROM and a read-only alias of RAM read-only; a ROM device
// (a flash chip) read-only while it reads as its array and unmapped while
// it is in command mode, mapped again when it returns; device memory never;
// a section that is not whole pages unmapped. Then under the hypervisor: a
// guest runs code from a ROM and from a flash-like ROM device, puts the
// device in command mode from RAM (its reads and writes exit to the
// device), returns it to array mode and runs from it again; its write to
// the ROM changes nothing.
#include "target/i386/whpx-memory.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "system/physmem.h"
#include "target/i386/whpx-exits.h"
#include "target/i386/whpx-platform.h"
#include "target/i386/whpx-run.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "util/test-paths.h"

namespace {

// A flash-like ROM device: reads as its array until 0x90 is written, then
// every read answers 0x89 (its identifier) until 0xFF returns it to the
// array; writes never reach the array.
struct Flash {
    MemoryRegion mr;
    bool command = false;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
};

uint64_t flash_read(void *opaque, hwaddr, unsigned)
{
    return ((Flash *)opaque)->command ? 0x89 : 0;
}

void flash_write(void *opaque, hwaddr addr, uint64_t data, unsigned)
{
    Flash *f = (Flash *)opaque;
    f->writes.emplace_back(addr, data);
    f->command = (data & 0xFF) != 0xFF;
    memory_region_rom_device_set_romd(&f->mr, !f->command);
}

uint64_t mmio_read(void *, hwaddr, unsigned) { return 0; }
void mmio_write(void *, hwaddr, uint64_t, unsigned) {}

MemoryRegionAccessOps ops_of(uint64_t (*r)(void *, hwaddr, unsigned), void (*w)(void *, hwaddr, uint64_t, unsigned))
{
    MemoryRegionAccessOps o{};
    o.read = r;
    o.write = w;
    o.endianness = DEVICE_LITTLE_ENDIAN;
    o.valid.min_size = 1;
    o.valid.max_size = 4;
    o.impl.min_size = 1;
    o.impl.max_size = 1;
    return o;
}

const MemoryRegionAccessOps flash_ops = ops_of(flash_read, flash_write);
const MemoryRegionAccessOps mmio_ops = ops_of(mmio_read, mmio_write);

// What the listener decided: the section's start, size and action.
struct Decision {
    uint64_t start;
    uint64_t size;
    WhpxSlotAction action;
    bool operator==(const Decision &o) const { return start == o.start && size == o.size && action == o.action; }
};

std::ostream &operator<<(std::ostream &os, const Decision &d)
{
    static const char *const names[] = {"none", "unmap", "read-only", "read-write"};
    return os << std::hex << "{0x" << d.start << " +0x" << d.size << " " << names[d.action] << "}";
}

struct Recorder {
    MemoryTopologyListener listener{};
    std::vector<Decision> log;
};

Recorder *recorder_of(MemoryTopologyListener *l)
{
    return (Recorder *)((char *)l - offsetof(Recorder, listener));
}

void record(MemoryTopologyListener *l, MemoryRegionSlice *s, bool added)
{
    recorder_of(l)->log.push_back({s->offset_within_address_space, int128_get64(s->size),
                                   whpx_slot_for_section(s, added, 0x1000)});
}

void on_add(MemoryTopologyListener *l, MemoryRegionSlice *s) { record(l, s, true); }
void on_del(MemoryTopologyListener *l, MemoryRegionSlice *s) { record(l, s, false); }

class WhpxMemorySlots : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        if (!get_system_memory()) machine_memory_init();
    }
    void TearDown() override
    {
        bql_unlock();
        drain_call_rcu();
    }
};

TEST_F(WhpxMemorySlots, EachKindOfMemoryGetsItsSlot)
{
    MemoryRegion root, ram, rom, alias, mmio, odd;
    memory_region_init(&root, nullptr, "slots-root", UINT64_MAX);
    ASSERT_TRUE(memory_region_init_ram(&ram, nullptr, "slots-ram", 0x10000, &error_abort));
    memory_region_add_subregion(&root, 0, &ram);
    ASSERT_TRUE(memory_region_init_rom(&rom, nullptr, "slots-rom", 0x10000, &error_abort));
    memory_region_add_subregion(&root, 0xd0000, &rom);
    memory_region_init_alias(&alias, nullptr, "slots-alias", &ram, 0, 0x1000);
    memory_region_set_readonly(&alias, true);
    memory_region_add_subregion(&root, 0xc0000, &alias);
    memory_region_init_io(&mmio, nullptr, &mmio_ops, nullptr, "slots-mmio", 0x1000);
    memory_region_add_subregion(&root, 0xfee00000, &mmio);
    ASSERT_TRUE(memory_region_init_ram(&odd, nullptr, "slots-odd", 0x800, &error_abort));
    memory_region_add_subregion(&root, 0x100000, &odd);
    Flash flash;
    ASSERT_TRUE(memory_region_init_rom_device(&flash.mr, nullptr, &flash_ops, &flash, "slots-flash", 0x10000,
                                              &error_abort));
    memory_region_add_subregion(&root, 0xffff0000, &flash.mr);

    GuestAddressSpace as;
    address_space_init(&as, &root, "slots");
    Recorder r;
    r.listener.region_add = on_add;
    r.listener.region_del = on_del;
    r.listener.name = "slots-test";
    memory_listener_register(&r.listener, &as);
    const Decision at_start[] = {
        {0, 0x10000, WHPX_SLOT_READ_WRITE},         // RAM
        {0xc0000, 0x1000, WHPX_SLOT_READ_ONLY},     // read-only view of RAM
        {0xd0000, 0x10000, WHPX_SLOT_READ_ONLY},    // ROM
        {0x100000, 0x800, WHPX_SLOT_UNMAP},         // half a page of RAM: exits
        {0xfee00000, 0x1000, WHPX_SLOT_NONE},       // device memory
        {0xffff0000, 0x10000, WHPX_SLOT_READ_ONLY}, // the flash reading its array
    };
    EXPECT_EQ(r.log, std::vector<Decision>(std::begin(at_start), std::end(at_start)));

    // A command write takes the flash out of array mode: its slot goes; the
    // read-array command brings it back.
    r.log.clear();
    uint8_t b = 0x90;
    EXPECT_EQ(address_space_write(&as, 0xffff0000, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    EXPECT_TRUE(flash.command);
    const Decision to_command[] = {{0xffff0000, 0x10000, WHPX_SLOT_UNMAP}, {0xffff0000, 0x10000, WHPX_SLOT_UNMAP}};
    EXPECT_EQ(r.log, std::vector<Decision>(std::begin(to_command), std::end(to_command)));
    uint8_t id = 0;
    EXPECT_EQ(address_space_read(&as, 0xffff0000, MEMTXATTRS_UNSPECIFIED, &id, 1), MEMTX_OK);
    EXPECT_EQ(id, 0x89);
    r.log.clear();
    b = 0xFF;
    EXPECT_EQ(address_space_write(&as, 0xffff0000, MEMTXATTRS_UNSPECIFIED, &b, 1), MEMTX_OK);
    const Decision to_array[] = {{0xffff0000, 0x10000, WHPX_SLOT_UNMAP}, {0xffff0000, 0x10000, WHPX_SLOT_READ_ONLY}};
    EXPECT_EQ(r.log, std::vector<Decision>(std::begin(to_array), std::end(to_array)));

    // Removing a region removes its slot.
    r.log.clear();
    memory_region_del_subregion(&root, &rom);
    const Decision removed[] = {{0xd0000, 0x10000, WHPX_SLOT_UNMAP}};
    EXPECT_EQ(r.log, std::vector<Decision>(std::begin(removed), std::end(removed)));

    memory_listener_unregister(&r.listener);
    address_space_destroy(&as);
}

std::vector<uint8_t> guest_binary(const char *name)
{
    std::ifstream f(orvik_build_path(ORVIK_GUEST_DIR) + "/" + name + ".bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(WhpxMemorySlots, GuestRunsFromRomAndFromFlashAcrossItsCommandMode)
{
    const char *reason = nullptr;
    if (whv_failed(whv_probe(&reason))) GTEST_SKIP() << "hypervisor unavailable: " << reason;
    std::vector<uint8_t> code = guest_binary("romexec");
    ASSERT_FALSE(code.empty());
    // The program's RAM part at 0x1000, its ROM part at 0xD0000, its flash
    // part at 0xE0000 (all reachable in real mode).
    ASSERT_GE(code.size(), 0x300u);

    auto *ram = new MemoryRegion();
    ASSERT_TRUE(memory_region_init_ram(ram, nullptr, "romexec-ram", 512 << 10, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0, ram);
    auto *rom = new MemoryRegion();
    ASSERT_TRUE(memory_region_init_rom(rom, nullptr, "romexec-rom", 0x10000, &error_abort));
    memory_region_add_subregion(get_system_memory(), 0xd0000, rom);
    auto *flash = new Flash();
    ASSERT_TRUE(memory_region_init_rom_device(&flash->mr, nullptr, &flash_ops, flash, "romexec-flash", 0x10000,
                                              &error_abort));
    memory_region_add_subregion(get_system_memory(), 0xe0000, &flash->mr);
    auto *host_ram = (uint8_t *)memory_region_get_ram_ptr(ram);
    memcpy(host_ram + 0x1000, code.data(), 0x100);
    memcpy(memory_region_get_ram_ptr(rom), code.data() + 0x100, 0x100);
    memcpy(memory_region_get_ram_ptr(&flash->mr), code.data() + 0x200, 0x100);

    WhvPartition *p;
    ASSERT_EQ(whv_create_partition(&p), WHV_S_OK);
    WhpxMemoryListener listener;
    whpx_memory_listener_register(&listener, p);
    ASSERT_EQ(whv_create_virtual_processor(p, 0), WHV_S_OK);
    WhvRegisterName names[] = {WhvX64RegisterCs, WhvX64RegisterDs, WhvX64RegisterSs, WhvX64RegisterRsp,
                               WhvX64RegisterRip, WhvX64RegisterRflags};
    WhvRegisterValue v[6] = {};
    v[0].segment = {0, 0xffff, 0, 0x9b};
    v[1].segment = {0, 0xffff, 0, 0x93};
    v[2].segment = {0, 0xffff, 0, 0x93};
    v[3].reg64 = 0x8000;
    v[4].reg64 = 0x1000;
    v[5].reg64 = 2;
    ASSERT_EQ(whv_set_virtual_processor_registers(p, 0, names, 6, v), WHV_S_OK);

    bool halted = false;
    std::string failure;
    for (int exits = 0; exits < 50 && !halted && failure.empty(); exits++) {
        WhvRunVpExitContext e;
        ASSERT_EQ(whv_run_virtual_processor(p, 0, &e), WHV_S_OK);
        switch (e.exit_reason) {
        case WhvRunVpExitReasonX64Halt:
            halted = true;
            break;
        case WhvRunVpExitReasonMemoryAccess:
            ASSERT_TRUE(whpx_handle_memory_access(&e.memory_access));
            break;
        default: {
            char what[256];
            whv_describe_exit(&e, what, sizeof what);
            failure = what;
        }
        }
    }
    EXPECT_TRUE(halted) << failure;
    // The answers the program left: ROM code ran (0x1111), flash code ran
    // before and after command mode (twice), the identifier read in
    // command mode, the ROM byte unchanged by the guest's write.
    uint16_t words[5];
    memcpy(words, host_ram + 0x2000, sizeof words);
    EXPECT_EQ(words[0], 0x1111);
    EXPECT_EQ(words[1], 2);
    EXPECT_EQ(words[2], 0x89);
    EXPECT_EQ(words[3], code[0x100 + 0xF0]);
    EXPECT_EQ(words[4], 0x600D);
    // The device saw the command and the return to array mode; the ROM
    // write went nowhere.
    ASSERT_EQ(flash->writes.size(), 2u);
    EXPECT_EQ(flash->writes[0].second, 0x90u);
    EXPECT_EQ(flash->writes[1].second, 0xFFu);
    EXPECT_FALSE(flash->command);

    whpx_memory_listener_unregister(&listener);
    memory_region_del_subregion(get_system_memory(), &flash->mr);
    memory_region_del_subregion(get_system_memory(), rom);
    memory_region_del_subregion(get_system_memory(), ram);
    whv_delete_partition(p);
}

}  // namespace
