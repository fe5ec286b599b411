// Option ROMs: sizing and refusal of user images, the ROM BAR, the ID
// patching of a class's default ROM, and malformed images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hw/core/loader.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/pci_test_support.h"

using pcitest::Env;

namespace {

// Path of the image that t-pci-defrom devices load by default. The class is given a pointer into
// this string, not a copy, so the string must outlive the class.
std::string default_rom_path;

// The common class setup runs first, then the default ROM is filled in on top of it.
void defrom_class_init(ObjectClass *oc, void *data)
{
    pcitest::dev_class_init(oc, data);
    PCI_DEVICE_CLASS(oc)->romfile = default_rom_path.c_str();
}

void register_defrom(void)
{
    // More than one test calls this, alone or in any order, so the type is registered just once
    // per process.
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static const TypeDescriptor info = {.name = "t-pci-defrom",
                                        .parent = TYPE_PCI_DEVICE,
                                        .instance_size = sizeof(pcitest::TDev),
                                        .class_init = defrom_class_init,
                                        .class_data = (void *)2,
                                        .interfaces = pcitest::conventional_ifaces};
    type_register_static(&info);
}

// A file that exists as long as the object does. Keep it in scope until the device that reads it
// has been realized.
struct TempFile {
    std::string path;
    explicit TempFile(const std::vector<uint8_t> &bytes)
    {
        // mkstemp replaces the X's in place, so the template must be a writable array, and the
        // path is taken from it afterwards.
        char tmpl[] = "/tmp/pci-rom-test-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        // An empty vector leaves a file of zero length, which the empty image case needs.
        if (!bytes.empty()) {
            EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        }
        close(fd);
        path = tmpl;
    }
    ~TempFile() { unlink(path.c_str()); }
};

// An expansion ROM image: signature, checksum byte, PCI data structure at
// `pcir` naming vendor and device.
std::vector<uint8_t> rom_image(size_t size, uint16_t pcir, uint16_t vendor, uint16_t device)
{
    std::vector<uint8_t> img(size, 0);
    for (size_t i = 0; i < size; i++) {
        // A varying fill, so that a byte changed in the wrong place shows up in a comparison. The
        // header fields are then written over it.
        img[i] = (uint8_t)(i * 7);
    }
    img[0] = 0x55;
    img[1] = 0xaa;
    img[0x18] = (uint8_t)pcir;
    img[0x19] = (uint8_t)(pcir >> 8);
    // Keeps the structure inside the vector. With 4096 - 8 in a 4096-byte image the sum equals the
    // size, so only the pointer at 0x18 is written and no "PCIR" signature.
    if (pcir + 8u < size) {
        memcpy(&img[pcir], "PCIR", 4);
        img[pcir + 4] = (uint8_t)vendor;
        img[pcir + 5] = (uint8_t)(vendor >> 8);
        img[pcir + 6] = (uint8_t)device;
        img[pcir + 7] = (uint8_t)(device >> 8);
    }
    return img;
}

// Sum modulo 256, the measure an option ROM's checksum byte balances.
uint8_t byte_sum(const uint8_t *p, size_t n)
{
    uint8_t s = 0;
    for (size_t i = 0; i < n; i++) {
        s = (uint8_t)(s + p[i]);
    }
    return s;
}

// All properties are set before realize, which is when they take effect. A romsize of 0 leaves the
// property alone, so the size follows from the file; a rombar of 0 asks for no ROM BAR. On failure
// the result is null and err holds the message.
PCIDevice *with_rom(Env &e, const char *type, const std::string &file, uint32_t romsize,
                    int32_t rombar, std::string *err)
{
    PCIDevice *d = pci_new(-1, type);
    object_property_set_str(OBJECT(d), "romfile", file.c_str(), &error_abort);
    if (romsize) {
        ydev_prop_set_uint32(&d->parent_obj, "romsize", romsize);
    }
    ydev_prop_set_int32(&d->parent_obj, "rombar", rombar);
    return Env::realize(d, e.bus, err);
}

// Without a romsize the file size is rounded up to a power of two, 5000 to 8192. A romsize of 3000
// is also too small for the file, yet the power-of-two message is expected, so that check comes
// first.
TEST(PciRomTest, UserImagesAreSizedAndChecked)
{
    Env e;
    TempFile img(rom_image(5000, 0x1c, 0x8086, 0x100e));
    TempFile empty({});
    std::string missing = img.path + ".absent";
    struct Case {
        const std::string *file;
        uint32_t romsize;
        std::string msg;      // empty: realize succeeds
        uint64_t bar_size;
    } cases[] = {
        {&img.path, 0, "", 8192},
        {&img.path, 16384, "", 16384},
        {&img.path, 4096,
         "romfile \"" + img.path + "\" (5000 bytes) is too large for ROM size 4096", 0},
        {&img.path, 3000, "ROM size 3000 is not a power of two", 0},
        {&empty.path, 0, "romfile \"" + empty.path + "\" is empty", 0},
        {&missing, 0, "failed to find romfile \"" + missing + "\"", 0},
    };
    for (const Case &c : cases) {
        std::string err;
        PCIDevice *d = with_rom(e, "t-pci-plain", *c.file, c.romsize, -1, &err);
        if (c.msg.empty()) {
            ASSERT_TRUE(d) << err;
            EXPECT_EQ(d->bar_regions[PCI_ROM_SLOT].size, c.bar_size);
            EXPECT_TRUE(d->has_rom);
            // A user's ROM is loaded as it is.
            uint8_t *rom = (uint8_t *)memory_region_get_ram_ptr(&d->rom);
            // Low byte of the vendor ID 0x8086 in the PCIR structure; patching to the device's own
            // 0x1234 would leave 0x34 here.
            EXPECT_EQ(rom[0x1c + 4], 0x86);
            // The guest sizes it like any BAR and maps it with its enable bit.
            e.cfg_write(d, PCI_ROM_ADDRESS, 0xffffffff, 4);
            // Writing all ones reads back the size mask plus the enable bit: 8192 gives 0xffffe000
            // | 1 = 0xffffe001.
            EXPECT_EQ(e.cfg_read(d, PCI_ROM_ADDRESS, 4), (uint32_t)~(c.bar_size - 1) | 1);
            object_unparent(OBJECT(d));
        } else {
            EXPECT_FALSE(d);
            EXPECT_EQ(err, c.msg);
        }
    }
}

bool incoming(void) { return true; }

TEST(PciRomTest, IncomingMigrationDoesNotReadTheFile)
{
    Env e;
    bool (*saved)(void) = rom_hooks.runstate_is_inmigrate;
    rom_hooks.runstate_is_inmigrate = incoming;
    std::string err;
    // The path does not exist, so success shows that the file was not opened. The BAR size can
    // then come only from romsize.
    PCIDevice *d = with_rom(e, "t-pci-plain", "/nonexistent/rom.bin", 65536, -1, &err);
    // The hook is global and is put back before the ASSERT, which would leave the test early and
    // keep it set for later tests.
    rom_hooks.runstate_is_inmigrate = saved;
    ASSERT_TRUE(d) << err;
    EXPECT_EQ(d->bar_regions[PCI_ROM_SLOT].size, 65536u) << "the stream brings the contents";
}

TEST(PciRomTest, NoRomBarAndEmptyName)
{
    Env e;
    TempFile img(rom_image(512, 0x1c, 0x8086, 0x100e));
    std::string err;
    PCIDevice *vga = with_rom(e, "t-pci-vga", img.path, 0, 0, &err);
    ASSERT_TRUE(vga) << err;
    EXPECT_EQ(vga->bar_regions[PCI_ROM_SLOT].size, 0u) << "handed to firmware, no BAR";

    PCIDevice *hot = pci_new(-1, "t-pci-plain");
    object_property_set_str(OBJECT(hot), "romfile", img.path.c_str(), &error_abort);
    ydev_prop_set_int32(&hot->parent_obj, "rombar", 0);
    // Set by hand before realize, so that the device is treated as hot-plugged and the missing ROM
    // BAR becomes an error.
    hot->parent_obj.hotplugged = 1;
    EXPECT_FALSE(Env::realize(hot, e.bus, &err));
    EXPECT_EQ(err, "Hot-plugged device without ROM bar can't have an option ROM");

    // An empty name turns the class's default ROM off.
    register_defrom();
    // Names a valid image, so the missing ROM below is due to the property and not to an
    // unreadable file.
    default_rom_path = img.path;
    PCIDevice *none = pci_new(-1, "t-pci-defrom");
    object_property_set_str(OBJECT(none), "romfile", "", &error_abort);
    ASSERT_TRUE(Env::realize(none, e.bus));
    EXPECT_FALSE(none->has_rom);
}

// Only a well-formed image is patched. The malformed ones must still load, byte for byte, without
// failing realize.
TEST(PciRomTest, DefaultRomIdsArePatched)
{
    register_defrom();
    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        bool patched;
    } cases[] = {
        {"foreign IDs", rom_image(4096, 0x1c, 0x8086, 0x100e), true},
        {"bad signature", [] {
             auto v = rom_image(4096, 0x1c, 0x8086, 0x100e);
             v[0] = 0;
             return v;
         }(), false},
        {"PCIR beyond the image", rom_image(4096, 0xfffc, 0x8086, 0x100e), false},
        {"PCIR at the very end", rom_image(4096, 4096 - 8, 0x8086, 0x100e), false},
        {"image shorter than its header", std::vector<uint8_t>{0x55, 0xaa, 0x01}, false},
    };
    for (const Case &c : cases) {
        Env e;
        TempFile img(c.image);
        default_rom_path = img.path;
        PCIDevice *d = pci_new(-1, "t-pci-defrom");
        std::string err;
        ASSERT_TRUE(Env::realize(d, e.bus, &err)) << c.name << ": " << err;
        uint8_t *rom = (uint8_t *)memory_region_get_ram_ptr(&d->rom);
        // Compares just the image's own bytes, as the ROM region can be larger than the file.
        size_t n = c.image.size();
        // Patching must keep the byte sum. Replacing 8086:100e by 1234:0002 lowers the sum of the
        // ID bytes from 0x124 to 0x48, so 0xdc has to be made up elsewhere in the image.
        EXPECT_EQ(byte_sum(rom, n), byte_sum(c.image.data(), n)) << c.name;
        EXPECT_EQ(memcmp(rom, c.image.data(), n) != 0, c.patched) << c.name;
        if (c.patched) {
            EXPECT_EQ(pci_get_word(rom + 0x1c + 4), 0x1234) << c.name;
            EXPECT_EQ(pci_get_word(rom + 0x1c + 6), 0x0002) << c.name;
        }
    }

    // A ROM the user named is never patched.
    Env e;
    TempFile img(rom_image(4096, 0x1c, 0x8086, 0x100e));
    std::string err;
    // The same class and the same kind of image as the patched case; only the romfile property
    // differs.
    PCIDevice *d = with_rom(e, "t-pci-defrom", img.path, 0, -1, &err);
    ASSERT_TRUE(d) << err;
    uint8_t *rom = (uint8_t *)memory_region_get_ram_ptr(&d->rom);
    EXPECT_EQ(pci_get_word(rom + 0x1c + 4), 0x8086);
}

}  // namespace
