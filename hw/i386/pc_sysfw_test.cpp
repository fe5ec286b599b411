// System firmware: BIOS images checked and mapped below 4 GiB with the ISA
// window below 1 MiB, flash drives stacked below 4 GiB, and the refusals of
// images of the wrong size (message and exit status 1).
#include <gtest/gtest.h>

#include "block/block-backend.h"
#include "block/drive.h"
#include "hw/core/loader.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc_test_util.h"
#include "util/loop_test_helpers.h"

namespace {

// Builds a PC machine, runs pc_system_firmware_init on an empty root region and checks which
// subregions appear and where. PcFirmware::boot is the common path: it turns the requested flash
// images into drives, makes the machine without CPUs and returns the root, which the tests search
// with find_subregion. TestFlash stands in for the flash device when its type name is still free.
// Refused images are death tests, since a refusal ends the process. Machine, drives and ROM
// registry outlive a single boot, so they are cleared between tests.
constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// A flash device with the properties the machine sets, serving its
// drive's bytes as ROM.
struct TestFlash {
    // Must stay the first member: realize casts the DeviceState pointer straight to TestFlash.
    SysBusDevice parent_obj;
    BlockBackend *blk;
    uint32_t num_blocks;
    uint64_t sector_length;
    uint8_t width;
    char *name;
    MemoryRegion mem;
};

const DeviceProperty test_flash_props[] = {
    DEFINE_PROP_DRIVE("drive", TestFlash, blk),
    DEFINE_PROP_UINT32("num-blocks", TestFlash, num_blocks, 0),
    DEFINE_PROP_UINT64("sector-length", TestFlash, sector_length, 0),
    DEFINE_PROP_UINT8("width", TestFlash, width, 0),
    DEFINE_PROP_STRING("name", TestFlash, name),
};

void test_flash_realize(DeviceState *dev, Error **errp)
{
    TestFlash *f = (TestFlash *)dev;
    // The region is as long as the block count times the block size, for example 512 blocks of
    // 4096 bytes for a 2 MiB image.
    uint64_t size = (uint64_t)f->num_blocks * f->sector_length;
    if (!memory_region_init_rom(&f->mem, OBJECT(dev), f->name, size, errp)) return;
    // Copies the whole drive into the ROM's backing memory at realize time; later reads of the
    // region do not go to the drive.
    if (blk_pread(f->blk, 0, (int64_t)size, memory_region_get_ram_ptr(&f->mem)) < 0) {
        error_setg(errp, "read failed");
        return;
    }
    // Reached only when the contents are in place, so a failed read leaves the device without an
    // MMIO region.
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &f->mem);
}

void test_flash_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->realize = test_flash_realize;
    device_class_set_props(dc, test_flash_props);
}

void register_test_flash()
{
    static const TypeDescriptor t = {.name = TYPE_PFLASH_CFI01,
                                     .parent = TYPE_SYS_BUS_DEVICE,
                                     .instance_size = sizeof(TestFlash),
                                     .class_init = test_flash_class_init};
    // SetUp calls this for every test, so a name that is already registered is left alone.
    if (!object_class_by_name(TYPE_PFLASH_CFI01)) type_register_static(&t);
}

struct PcFirmware : PcMachineFixture {
    FirmwareDir dir;
    void SetUp() override
    {
        // The base fixture goes first: it registers the machine types and takes the lock that the
        // rest of the test runs under.
        PcMachineFixture::SetUp();
        test_main_ctx();
        register_test_flash();
        // Called for its side effect: the first call writes bios.bin and adds its directory to the
        // firmware search path.
        test_firmware_dir();
        rom_registry_reset_for_test();
    }
    void TearDown() override
    {
        // The machine goes before the drives, because its flash devices refer to their block
        // backends.
        PcMachineFixture::TearDown();
        drive_cleanup_all();
        rom_registry_reset_for_test();
    }
    // The firmware of a machine of `type` with -bios FILE (null: the
    // default) and -drive if=pflash images of the given sizes.
    MemoryRegion *boot(const char *type, const char *bios, std::vector<std::pair<int, uint64_t>> flash = {})
    {
        // The drives have to exist before pc_system_firmware_init runs, which is when the
        // machine's flash devices are matched with them.
        for (const auto &[unit, size] : flash) {
            // The last byte of each image is 0xA0 plus the unit, so a test can tell whose contents
            // a region shows.
            std::string file = dir.write(("flash" + std::to_string(unit) + ".fd").c_str(), size,
                                         (uint8_t)(0xA0 + unit));
            std::string opts = "if=pflash,format=raw,readonly=on,unit=" + std::to_string(unit) +
                               ",file=" + file;
            EXPECT_NE(drive_new(opts.c_str(), &error_abort), nullptr);
        }
        PcLayout l;
        l.type = type;
        make(l, false);
        // Has to be set between make, which creates the machine, and the firmware init below,
        // which uses the name.
        if (bios) MACHINE(pcms)->firmware = g_strdup(bios);
        MemoryRegion *rom = fresh_memory();
        pc_system_firmware_init(pcms, rom);
        return rom;
    }
};

TEST_F(PcFirmware, BiosImagesMapBelow4GAndInTheIsaWindow)
{
    // isa_size is the smaller of the image size and 128 KiB. A 256 KiB image maps at 0xFFFC0000
    // with its window at 0xE0000 and alias offset 128 KiB; a 64 KiB image is shown whole, at
    // 0xF0000 with offset 0.
    const struct {
        const char *type;
        uint64_t size;
        bool writable;
        uint64_t isa_size;
    } cases[] = {
        {TYPE_TEST_PC, 256 * KiB, false, 128 * KiB},
        {TYPE_TEST_ISAPC, 256 * KiB, true, 128 * KiB},
        {TYPE_TEST_PC, 64 * KiB, false, 64 * KiB},
        {TYPE_TEST_PC, 16 * MiB, false, 128 * KiB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.size));
        std::string file = dir.write("user.bin", c.size);
        MemoryRegion *rom = boot(c.type, file.c_str());
        MemoryRegion *bios = find_subregion(rom, "pc.bios");
        // Compares addresses: the mapped region must be the one embedded in the machine state, not
        // a separate region of the same name.
        ASSERT_EQ(bios, &x86()->bios);
        EXPECT_EQ(bios->addr, 0x100000000ull - c.size);
        EXPECT_EQ(memory_region_size(bios), c.size);
        EXPECT_EQ(bios->readonly, !c.writable);
        MemoryRegion *isa = find_subregion(rom, "isa-bios");
        ASSERT_EQ(isa, &x86()->isa_bios);
        EXPECT_EQ(isa->addr, 0x100000 - c.isa_size);
        EXPECT_EQ(isa->alias, bios);
        // The window shows the end of the image, so the offset skips everything before its last
        // isa_size bytes.
        EXPECT_EQ(isa->alias_offset, c.size - c.isa_size);
        EXPECT_EQ(isa->readonly, !c.writable);
        // No flash drive: the unused flash devices are gone.
        EXPECT_EQ(pcms->flash[0], nullptr);
        EXPECT_EQ(object_property_find(OBJECT(pcms), "pflash0"), nullptr);
        // TearDown runs only after the last case, so each round removes its own machine and ROM
        // entries before the next boot.
        drop_machine();
        rom_registry_reset_for_test();
    }
    // The default image comes from the firmware search path.
    MemoryRegion *rom = boot(TYPE_TEST_PC, nullptr);
    // 4 GiB minus the 256 KiB of bios.bin.
    EXPECT_EQ(find_subregion(rom, "pc.bios")->addr, 0xFFFC0000u);
}

TEST_F(PcFirmware, UntrustedBiosFilesAreRefused)
{
    // The threadsafe style runs the test binary again for each death test instead of continuing in
    // a forked copy, so the child goes through SetUp itself.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        uint64_t size;  // 0 with `missing`: no file
        bool missing;
    } cases[] = {
        {"missing", 0, true},    {"empty", 0, false},           {"64 KiB - 1", 64 * KiB - 1, false},
        {"64 KiB + 1", 64 * KiB + 1, false}, {"100 KiB", 100 * KiB, false},
        // Beyond the firmware window below 4 GiB.
        {"16 MiB + 64 KiB", 16 * MiB + 64 * KiB, false}, {"4 GiB", 4096 * MiB, false},
        {"8 GiB", 8192 * MiB, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The files are sparse, so even the 8 GiB case takes almost no disk space.
        std::string file = c.missing ? std::string(dir.path) + "/none.bin" : dir.write("bad.bin", c.size);
        // The death test runs in a process of its own, with its own directory.
        std::string message = std::string("yavo: could not load PC BIOS '.*/") +
                              (c.missing ? "none.bin'" : "bad.bin'");
        // The pattern is searched in the child's stderr. A boot that returns normally fails the
        // check too, because the child never exits with status 1.
        EXPECT_EXIT(boot(TYPE_TEST_PC, file.c_str()), testing::ExitedWithCode(1), message.c_str());
    }
}

TEST_F(PcFirmware, FlashImagesStackBelow4G)
{
    MemoryRegion *rom = boot(TYPE_TEST_PC, nullptr, {{0, 2 * MiB}, {1, 128 * KiB}});
    ASSERT_NE(pcms->flash[0], nullptr);
    ASSERT_NE(pcms->flash[1], nullptr);
    MemoryRegion *f0 = find_subregion(rom, "system.flash0");
    MemoryRegion *f1 = find_subregion(rom, "system.flash1");
    ASSERT_NE(f0, nullptr);
    ASSERT_NE(f1, nullptr);
    // 4 GiB - 2 MiB: flash 0 ends at the 4 GiB boundary.
    EXPECT_EQ(f0->addr, 0xFFE00000u);
    EXPECT_EQ(memory_region_size(f0), 2 * MiB);
    // Flash 1 ends where flash 0 begins: 0xFFE00000 - 0x20000.
    EXPECT_EQ(f1->addr, 0xFFDE0000u);
    // 2 MiB / 512 gives blocks of 4096 bytes.
    EXPECT_EQ(object_property_get_uint(OBJECT(pcms->flash[0]), "num-blocks", &error_abort), 512u);
    // The ISA window shows flash 0's last 128 KiB.
    MemoryRegion *isa = find_subregion(rom, "isa-bios");
    ASSERT_NE(isa, nullptr);
    EXPECT_EQ(isa->addr, 0xE0000u);
    EXPECT_EQ(isa->alias, f0);
    EXPECT_EQ(isa->alias_offset, 2 * MiB - 128 * KiB);
    // With flash 0 present no BIOS image is mapped as well.
    EXPECT_EQ(find_subregion(rom, "pc.bios"), nullptr);
}

TEST_F(PcFirmware, OneFlashLeavesTheOtherRemovedAndOlderBoardsCopyTheWindow)
{
    // Boards up to 9.0 copy the flash top into RAM instead of aliasing it.
    PC_MACHINE_CLASS(object_class_by_name(TYPE_TEST_PC))->isa_bios_window_is_alias = false;
    MemoryRegion *rom = boot(TYPE_TEST_PC, nullptr, {{0, 256 * KiB}});
    // The class is shared by every machine of this type in the process, so the flag is put back
    // before the first check.
    PC_MACHINE_CLASS(object_class_by_name(TYPE_TEST_PC))->isa_bios_window_is_alias = true;
    EXPECT_NE(pcms->flash[0], nullptr);
    EXPECT_EQ(pcms->flash[1], nullptr);
    EXPECT_NE(object_property_find(OBJECT(pcms), "pflash0"), nullptr);
    EXPECT_EQ(object_property_find(OBJECT(pcms), "pflash1"), nullptr);
    // The child object must be gone from the machine, not just the pointer and the property.
    EXPECT_EQ(object_resolve_path_component(OBJECT(pcms), "system.flash1"), nullptr);
    EXPECT_EQ(find_subregion(rom, "system.flash0")->addr, 0xFFFC0000u);
    MemoryRegion *isa = find_subregion(rom, "isa-bios");
    ASSERT_NE(isa, nullptr);
    // A copy has memory of its own, so there is no alias target.
    EXPECT_EQ(isa->alias, nullptr);
    EXPECT_TRUE(isa->readonly);
    EXPECT_EQ(isa->addr, 0xE0000u);
    uint8_t *p = (uint8_t *)memory_region_get_ram_ptr(isa);
    // The last byte of the 256 KiB image must land at the last byte of the 128 KiB window, which
    // shows that the top of the flash was copied.
    EXPECT_EQ(p[128 * KiB - 1], 0xA0);
}

TEST_F(PcFirmware, FlashRefusals)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *name;
        std::vector<std::pair<int, uint64_t>> flash;
        // A regular expression looked for in the child's stderr.
        const char *message;
    } cases[] = {
        {"pflash1 alone", {{1, 128 * KiB}}, "pflash1 requires pflash0"},
        {"4097 bytes", {{0, 4097}},
         "system firmware block device .* has invalid size 4097\n.*its size must be a non-zero "
         "multiple of 0x1000"},
        {"empty", {{0, 0}}, "has invalid size 0"},
        {"two 5 MiB images", {{0, 5 * MiB}, {1, 5 * MiB}},
         "combined size of system firmware exceeds 8388608 bytes"},
        {"one 9 MiB image", {{0, 9 * MiB}}, "combined size of system firmware exceeds 8388608 bytes"},
    };
    // The limit of 8388608 bytes is 8 MiB and holds for the sum: 5 + 5 MiB exceeds it just as a
    // single 9 MiB image does. 4097 is one byte past a multiple of 0x1000.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(boot(TYPE_TEST_PC, nullptr, c.flash), testing::ExitedWithCode(1), c.message);
    }
}

}  // namespace
