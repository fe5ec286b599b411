// The "loader" and "guest-loader" devices.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "hw/core/loader-devices.h"
#include "hw/core/loader.h"
#include "hw/core/machine.h"
#include "system/device_tree.h"
#include "hw/core/reset.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/bql.h"
#include "hw/core/test-machine-tree.h"
#include "util/module.h"
#include "yom/test-error-text.h"

namespace {

// Creates the two loader devices from property strings, realizes them, and checks what comes out:
// an error text, ROM entries, guest memory or device tree nodes. Each test holds the BQL from
// SetUp to TearDown and starts with an empty ROM registry, while guest RAM stays in place for the
// whole process. realize() leaves the new device in dev and a failure in err, err_text() takes the
// message out, and the test itself must drop its reference to dev before it calls realize() again.
class LoaderDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        static MemoryRegion *ram;
        // Guest memory is global, so the RAM is mapped at address 0 by the first test only. Its 1
        // MiB covers the addresses 0x2000 to 0x5000 used below.
        if (!ram) {
            if (!get_system_memory()) {
                machine_memory_init();
            }
            ram = g_new0(MemoryRegion, 1);
            memory_region_init_ram(ram, NULL, "test-ram", 1 << 20, &error_abort);
            memory_region_add_subregion(get_system_memory(), 0, ram);
            test_machine_tree();
        }
        rom_registry_reset_for_test();
    }
    void TearDown() override
    {
        error_free(err);
        bql_unlock();
    }
    bool realize(const char *type, std::initializer_list<std::pair<const char *, const char *>> props)
    {
        dev = ydev_new(type);
        for (auto &p : props) {
            // A mistyped property aborts the run, so a false result from realize() means that
            // realizing failed, not parsing.
            object_property_parse(OBJECT(dev), p.first, p.second, &error_abort);
        }
        return ydev_realize(dev, NULL, &err);
    }
    std::string err_text() { return take_error_text(&err); }
    DeviceState *dev = nullptr;
    Error *err = NULL;
};

TEST_F(LoaderDeviceTest, RealizeRules)
{
    struct Case {
        const char *type;
        std::initializer_list<std::pair<const char *, const char *>> props;
        const char *message;
    } cases[] = {
        {TYPE_GENERIC_LOADER, {}, "please include valid arguments"},
        {TYPE_GENERIC_LOADER, {{"addr", "0x1000"}},
         "cpu_num must be specified when setting a program counter"},
        {TYPE_GENERIC_LOADER, {{"data", "1"}}, "Both data and data-len must be specified"},
        {TYPE_GENERIC_LOADER, {{"data", "1"}, {"data-len", "9"}},
         "data-len cannot be greater then 8 bytes"},
        {TYPE_GENERIC_LOADER, {{"data", "1"}, {"data-len", "1"}, {"file", "/x"}},
         "Specifying a file is not supported when loading memory values"},
        {TYPE_GENERIC_LOADER, {{"data-len", "1"}, {"force-raw", "on"}},
         "Specifying force-raw is not supported when loading memory values"},
        {TYPE_GENERIC_LOADER, {{"addr", "0x1000"}, {"cpu-num", "3"}},
         "Specified boot CPU#3 is nonexistent"},
        {TYPE_GUEST_LOADER, {{"kernel", "/k"}, {"initrd", "/i"}},
         "Cannot specify a kernel and initrd in same stanza"},
        {TYPE_GUEST_LOADER, {}, "Need to specify a kernel or initrd image"},
        {TYPE_GUEST_LOADER, {{"kernel", "/k"}}, "Need to specify the address of guest blob"},
        {TYPE_GUEST_LOADER, {{"initrd", "/i"}, {"addr", "0x1000"}, {"bootargs", "x"}},
         "Boot args only relevant to kernel blobs"},
    };
    // The test never creates /x, /k or /i, so the expected messages must come from argument checks
    // rather than from opening a file.
    for (const Case &c : cases) {
        EXPECT_FALSE(realize(c.type, c.props));
        EXPECT_EQ(err_text(), c.message);
        object_unref(OBJECT(dev));
    }
}

TEST_F(LoaderDeviceTest, DataIsWrittenAtEveryReset)
{
    ASSERT_TRUE(realize(TYPE_GENERIC_LOADER, {{"addr", "0x2000"}, {"data", "0x12345678"},
                                              {"data-len", "4"}}))
        << err_text();
    // Clearing the bytes first means the value can only come from the reset. The fifth byte lies
    // just past data-len and must stay zero. The value is stored least significant byte first:
    // 0x12345678 gives 78 56 34 12.
    address_space_write(&address_space_memory, 0x2000, MEMTXATTRS_UNSPECIFIED, "\0\0\0\0\0", 5);
    yavo_devices_reset(RESET_TYPE_COLD);
    uint8_t buf[5];
    address_space_read(&address_space_memory, 0x2000, MEMTXATTRS_UNSPECIFIED, buf, 5);
    EXPECT_EQ(buf[0], 0x78);
    EXPECT_EQ(buf[3], 0x12);
    EXPECT_EQ(buf[4], 0);
    // A realized device is unparented before the test drops its own reference; after a failed
    // realize only the reference is dropped.
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));
}

TEST_F(LoaderDeviceTest, RawFilesAndMissingTree)
{
    char *dir = g_dir_make_tmp("orvik-ldev-XXXXXX", NULL);
    std::string path = std::string(dir) + "/blob.bin";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "ABCDEFGH", 8, NULL));
    ASSERT_TRUE(realize(TYPE_GENERIC_LOADER, {{"addr", "0x3000"}, {"file", path.c_str()},
                                              {"force-raw", "on"}}))
        << err_text();
    const char *p = (const char *)rom_ptr(0x3000, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, "ABCDEFGH", 8), 0);
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));

    EXPECT_FALSE(realize(TYPE_GENERIC_LOADER, {{"addr", "0x3000"}, {"file", "/nonexistent/f"},
                                               {"force-raw", "on"}}));
    // rfind with position 0 matches only at the start, which leaves the system's reason after the
    // colon unchecked.
    EXPECT_EQ(err_text().rfind("Cannot load specified image /nonexistent/f: ", 0), 0u);
    object_unref(OBJECT(dev));

    EXPECT_FALSE(realize(TYPE_GUEST_LOADER, {{"addr", "0x4000"}, {"kernel", path.c_str()}}));
    EXPECT_EQ(err_text(), "Cannot modify FDT fields if the machine has none");
    object_unref(OBJECT(dev));
    unlink(path.c_str());
    rmdir(dir);
    g_free(dir);
}

// With a device tree, the guest loader describes its image under /chosen.
TEST_F(LoaderDeviceTest, GuestLoaderDescribesTheImageInTheTree)
{
    char *dir = g_dir_make_tmp("orvik-ldev-XXXXXX", NULL);
    std::string path = std::string(dir) + "/kernel.bin";
    ASSERT_TRUE(g_file_set_contents(path.c_str(), "KERNEL!!", 8, NULL));
    MachineState *saved = current_machine;
    MachineState *ms = (MachineState *)object_new("none-machine");
    int size = 0;
    ms->ram_size = 1 << 20;
    ms->fdt = create_device_tree(&size);
    ASSERT_GE(yavo_fdt_add_subnode(ms->fdt, "/chosen"), 0);
    // The swap comes after the tree is known to be good, so a failed assertion above leaves the
    // global machine untouched.
    current_machine = ms;

    ASSERT_TRUE(realize(TYPE_GUEST_LOADER, {{"addr", "0x5000"}, {"kernel", path.c_str()}, {"bootargs", "console=ttyS0"}}))
        << err_text();
    const char *node = "/chosen/module@0x00005000";
    int len = 0;
    const char *compat = (const char *)yavo_fdt_getprop(ms->fdt, node, "compatible", &len, &error_abort);
    // The property is a list of NUL-terminated strings: 16 + 1 + 16 + 1 = 34 bytes. The next check
    // passes explicit lengths, as a plain C string comparison would stop at the inner NUL.
    ASSERT_EQ(len, (int)sizeof("multiboot,module\0multiboot,kernel"));
    EXPECT_EQ(std::string(compat, (size_t)len - 1), std::string("multiboot,module\0multiboot,kernel", (size_t)len - 1));
    const char *args = (const char *)yavo_fdt_getprop(ms->fdt, node, "bootargs", &len, &error_abort);
    EXPECT_STREQ(args, "console=ttyS0");
    const uint8_t *reg = (const uint8_t *)yavo_fdt_getprop(ms->fdt, node, "reg", &len, &error_abort);
    // Two big-endian 64-bit values: the address in bytes 0 to 7 and the size in bytes 8 to 15.
    ASSERT_EQ(len, 16);
    EXPECT_EQ(reg[6], 0x50);  // big-endian 0x5000
    EXPECT_EQ(reg[15], 8);    // the image's size
    object_unparent(OBJECT(dev));
    object_unref(OBJECT(dev));

    // The global goes back first, so it never points at the machine being released.
    current_machine = saved;
    g_free(ms->fdt);
    ms->fdt = NULL;
    object_unref(OBJECT(ms));
    unlink(path.c_str());
    rmdir(dir);
    g_free(dir);
}

}  // namespace
