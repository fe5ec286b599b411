// What the machine's configuration puts into fw_cfg when the device is
// realized (boot menu, splash, reboot timeout) and the image loaders.
#include "hw/nvram/fw_cfg_test_util.h"

#include <unistd.h>

#include <zlib.h>

#include "hw/core/machine.h"
#include "yapi/yapi-types-machine.h"

namespace {

std::string temp_file(const std::string &bytes)
{
    char path[] = "/tmp/fw_cfg-config-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return path;
}

// The device is created with this boot configuration on the machine.
class FwCfgConfig : public FwCfgFixture {
public:
    void SetUp() override {}
    // With CREATE false the test makes the device itself.
    void start(BootConfiguration boot, bool create = true)
    {
        module_call_init(MODULE_INIT_YOM);
        machine = MACHINE(object_new("none-machine"));
        yapi_free_BootConfiguration(machine->boot_config);
        machine->boot_config = g_new0(BootConfiguration, 1);
        *machine->boot_config = boot;
        saved = current_machine;
        current_machine = machine;
        // In the tree, so that the device made as its child is found.
        object_property_add_child(test_machine_tree(), "config-test-machine", OBJECT(machine));
        if (create) {
            FwCfgFixture::SetUp();
        } else {
            bql_lock();
            if (!get_system_memory()) {
                machine_memory_init();
            }
            test_machine_tree();
        }
    }
    void TearDown() override
    {
        if (!machine) {
            return;
        }
        FwCfgFixture::TearDown();
        current_machine = saved;
        machine->boot_config->splash = nullptr;  // the tests' own storage
        bql_lock();
        object_unparent(OBJECT(machine));
        object_unref(OBJECT(machine));
        bql_unlock();
    }
    std::string file(const std::string &name)
    {
        select(FW_CFG_FILE_DIR);
        std::string dir = read_bytes(4 + 64 * 32);
        for (size_t i = 0; i < 32; i++) {
            const char *e = dir.data() + 4 + 64 * i;
            if (name == std::string(e + 8)) {
                uint32_t size;
                uint16_t key;
                memcpy(&size, e, 4);
                memcpy(&key, e + 4, 2);
                select(__builtin_bswap16(key));
                return read_bytes(__builtin_bswap32(size));
            }
        }
        return "<missing>";
    }

    MachineState *machine = nullptr;
    MachineState *saved = nullptr;
};

TEST_F(FwCfgConfig, MenuSplashTimeAndRebootTimeout)
{
    BootConfiguration boot = {};
    boot.has_menu = boot.menu = true;
    boot.has_splash_time = true;
    boot.splash_time = 2500;
    boot.has_reboot_timeout = true;
    boot.reboot_timeout = 1000;
    start(boot);
    select(FW_CFG_BOOT_MENU);
    EXPECT_EQ(read_bytes(2), std::string("\x01\x00", 2));
    select(FW_CFG_NOGRAPHIC);
    EXPECT_EQ(read_bytes(2), std::string("\x00\x00", 2));  // graphics on
    EXPECT_EQ(file("etc/boot-menu-wait"), std::string("\xc4\x09", 2));
    EXPECT_EQ(file("etc/boot-fail-wait"), std::string("\xe8\x03\x00\x00", 4));
}

TEST_F(FwCfgConfig, SplashFilesByFormat)
{
    std::string bmp = "BM" + std::string(26, '\0') + std::string("\x18\x00", 2) + "pixels";
    std::string jpeg = std::string("\xff\xd8", 2) + std::string(40, 'j');
    std::string short_bmp = bmp.substr(0, 29);
    struct Case {
        std::string bytes;
        const char *file;
    } cases[] = {{bmp, "bootsplash.bmp"}, {jpeg, "bootsplash.jpg"}, {short_bmp, nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "refused");
        std::string path = temp_file(c.bytes);
        BootConfiguration boot = {};
        boot.splash = path.data();
        start(boot);
        EXPECT_EQ(file("bootsplash.bmp"), c.file && !strcmp(c.file, "bootsplash.bmp") ? c.bytes : "<missing>");
        EXPECT_EQ(file("bootsplash.jpg"), c.file && !strcmp(c.file, "bootsplash.jpg") ? c.bytes : "<missing>");
        TearDown();
        machine = nullptr;
        unlink(path.c_str());
    }
}

TEST_F(FwCfgConfig, ImageLoaders)
{
    start(BootConfiguration{});
    std::string plain = temp_file("kernel bytes");
    char gz_path[] = "/tmp/fw_cfg-config-gz-XXXXXX";
    close(mkstemp(gz_path));
    gzFile gz = gzopen(gz_path, "wb");
    gzputs(gz, "unpacked initrd");
    gzclose(gz);

    load_image_to_fw_cfg(s, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_DATA, plain.c_str(), true);
    load_image_to_fw_cfg(s, FW_CFG_INITRD_SIZE, FW_CFG_INITRD_DATA, gz_path, true);
    load_image_to_fw_cfg(s, FW_CFG_SETUP_SIZE, FW_CFG_SETUP_DATA, nullptr, false);  // nothing
    load_image_to_fw_cfg_file(s, "etc/boot/kernel", plain.c_str());
    select(FW_CFG_KERNEL_SIZE);
    EXPECT_EQ(read_bytes(4), std::string("\x0c\0\0\0", 4));
    select(FW_CFG_KERNEL_DATA);
    EXPECT_EQ(read_bytes(12), "kernel bytes");
    select(FW_CFG_INITRD_DATA);
    EXPECT_EQ(read_bytes(15), "unpacked initrd");
    select(FW_CFG_SETUP_SIZE);
    EXPECT_EQ(data_byte(), 0);
    EXPECT_EQ(file("etc/boot/kernel"), "kernel bytes");
    unlink(plain.c_str());
    unlink(gz_path);
}

using FwCfgConfigDeathTest = FwCfgConfig;

TEST_F(FwCfgConfigDeathTest, OutOfRangeTimesEndTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    start(BootConfiguration{}, false);
    BootConfiguration *boot = machine->boot_config;
    boot->has_reboot_timeout = true;
    boot->reboot_timeout = 65536;
    EXPECT_EXIT(make_device(), ::testing::ExitedWithCode(1),
                "reboot timeout is invalid,it should be a value between -1 and 65535");
    boot->has_reboot_timeout = false;
    boot->has_splash_time = true;
    boot->splash_time = -1;
    EXPECT_EXIT(make_device(), ::testing::ExitedWithCode(1),
                "splash-time is invalid,it should be a value between 0 and 65535");
    EXPECT_EXIT(load_image_to_fw_cfg(nullptr, FW_CFG_KERNEL_SIZE, FW_CFG_KERNEL_DATA, "/nonexistent/k", false),
                ::testing::ExitedWithCode(1), "failed to load \"/nonexistent/k\"");
}

}  // namespace
