// The test guest's sd check on Q35: three sdhci-pci functions whose
// capabilities offer ADMA2, only SDMA, and neither, each with an SD card;
// Linux's sdhci-pci and mmc_block drivers write and read a pattern on each
// card (through ADMA2, SDMA and PIO), and after quit the host finds every
// pattern in its raw image. The emmc check on an eMMC: its partitions,
// its extended CSD and RPMB through mmc-utils.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

class SdGuest : public ::testing::Test {
public:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("sd-guest-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }
    std::string path(const std::string &name) { return std::string(dir_) + "/" + name; }

    static std::string pattern(int seed, const std::string &name)
    {
        std::string line = "orvik-sd-pattern-" + std::to_string(seed) + "-" + name + "\n";
        std::string out;
        while (out.size() < 1048576) out += line;
        out.resize(1048576);
        return out;
    }

    // The name of the card whose pattern the image holds.
    std::string image_card(const std::string &file, int seed)
    {
        std::string got = read_file_bytes(file).substr(0, 1048576);
        std::string prefix = "orvik-sd-pattern-" + std::to_string(seed) + "-";
        if (got.rfind(prefix, 0) != 0) {
            ADD_FAILURE() << file << " holds no pattern";
            return "";
        }
        std::string name = got.substr(prefix.size(), got.find('\n') - prefix.size());
        EXPECT_TRUE(got == pattern(seed, name)) << file;
        return name;
    }

    char *dir_ = nullptr;
};

TEST_F(SdGuest, CardsThroughAdma2SdmaAndPioOnQ35)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    const int seed = 5;
    // Capabilities: the default (ADMA2, ADMA1, SDMA), SDMA only, neither.
    const char *capas[] = {"0x057834B4", "0x056034B4", "0x052034B4"};
    std::vector<std::string> args, images;
    for (int i = 0; i < 3; i++) {
        std::string img = path("card" + std::to_string(i) + ".raw");
        std::string cmd = "truncate -s 16M '" + img + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        images.push_back(img);
        std::string id = "sdhc" + std::to_string(i);
        args.insert(args.end(),
                    {"-drive", "file=" + img + ",format=raw,if=none,id=sd" + std::to_string(i),
                     "-device", "sdhci-pci,id=" + id + ",capareg=" + capas[i],
                     "-device", "sd-card,drive=sd" + std::to_string(i) + ",bus=" + id + ".0"});
    }
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = args;
    boot.append = "orvik.check=sd orvik.sd=3 orvik.seed=" + std::to_string(seed);
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors[0] << f.tail();
    std::string log = f.section_text("dmesg-mmc");
    EXPECT_EQ(f.fact("sd-cards"), "3") << log;
    for (const char *mode : {"using ADMA", "using DMA", "using PIO"}) {
        EXPECT_NE(log.find(mode), std::string::npos) << mode << "\n" << log;
    }
    std::vector<std::string> names;
    for (int i = 0; i < 3; i++) {
        std::string name = "mmcblk" + std::to_string(i);
        EXPECT_EQ(f.fact("size-" + name), std::to_string((16 << 20) / 512)) << log;
        EXPECT_EQ(f.fact("cardname-" + name), "YAVO!");
        EXPECT_FALSE(f.fact("disk-md5-" + name).empty());
        EXPECT_EQ(f.fact("disk-md5-" + name), f.fact("pattern-md5-" + name)) << name;
    }
    for (const std::string &img : images) {
        names.push_back(image_card(img, seed));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mmcblk0", "mmcblk1", "mmcblk2"}));
}

// The eMMC with 1 MiB boot partitions and 128 KiB of RPMB: Linux sees the
// partitions with those sizes, mmc-utils reads the extended CSD and runs
// the RPMB key, counter, write and read requests, and a frame signed with
// a wrong key fails authentication.
TEST_F(SdGuest, EmmcBootPartitionsAndRpmbOnQ35)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    const int seed = 9;
    const uint64_t boot = 1 << 20, rpmb = 128 << 10, user = 16 << 20;
    std::string img = path("emmc.raw");
    std::string cmd = "truncate -s " + std::to_string(2 * boot + rpmb + user) + " '" + img + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    GuestKitBoot b;
    b.machine = "pc-q35-11.1";
    b.engine_args = {"-drive", "file=" + img + ",format=raw,if=none,id=emmc0",
                     "-device", "sdhci-pci,id=sdhc0",
                     "-device", "emmc,drive=emmc0,bus=sdhc0.0,boot-partition-size=1048576,"
                                "rpmb-partition-size=131072"};
    b.append = "orvik.check=emmc orvik.seed=" + std::to_string(seed);
    GuestFacts f = guest_kit_boot(kit, b);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors[0] << f.tail();
    std::string log = f.section_text("dmesg-mmc");
    EXPECT_EQ(f.fact("type"), "MMC") << log;
    EXPECT_EQ(f.fact("cardname"), "YAVO!!") << log;
    EXPECT_EQ(f.fact("size-mmcblk0"), std::to_string(user / 512)) << log;
    EXPECT_EQ(f.fact("size-mmcblk0boot0"), std::to_string(boot / 512)) << log;
    EXPECT_EQ(f.fact("size-mmcblk0boot1"), std::to_string(boot / 512)) << log;
    EXPECT_EQ(f.fact("rpmb"), "/dev/mmcblk0rpmb") << log;
    for (const char *name : {"mmcblk0", "mmcblk0boot0"}) {
        EXPECT_FALSE(f.fact(std::string("disk-md5-") + name).empty()) << name;
        EXPECT_EQ(f.fact(std::string("disk-md5-") + name), f.fact(std::string("pattern-md5-") + name)) << name;
    }
    // mmc-utils: the extended CSD fields the card sets, as the tool
    // decodes them (boot partitions in 128 KiB units, RPMB likewise, the
    // user area in sectors), and the RPMB sequence with a key file.
    std::string ext_csd = f.section_text("extcsd");
    bool have_mmc = f.fact("mmc-utils") != "missing";
    if (have_mmc) {
        for (const char *line : {"Extended CSD rev 1.5 (MMC 4.41)",
                                 "Card Supported Command sets [S_CMD_SET: 0x01]",
                                 "Boot partition size [BOOT_SIZE_MULTI: 0x08]",
                                 "RPMB Size [RPMB_SIZE_MULT]: 0x01",
                                 "Sector Count [SEC_COUNT: 0x00008000]",
                                 "Card Type [CARD_TYPE: 0x03]",
                                 "CSD structure version [CSD_STRUCTURE: 0x02]",
                                 "Partitioning Support [PARTITIONING_SUPPORT]: 0x07",
                                 "Access size [ACC_SIZE: 0x01]",
                                 "[MIN_PERF_W_8_52: 0x46]"}) {
            EXPECT_NE(ext_csd.find(line), std::string::npos) << line << "\n" << ext_csd;
        }
        struct Step {
            const char *name;
            const char *status;
            const char *output;
        };
        const Step steps[] = {
            {"rpmb-write-key", "0", ""},
            {"rpmb-counter-0", "0", "Counter value: 0x00000000"},
            {"rpmb-write-block", "0", ""},
            {"rpmb-counter-1", "0", "Counter value: 0x00000001"},
            {"rpmb-read-block", "0", ""},
            // A frame whose MAC was made with another key: authentication
            // failure, nothing written, the counter unchanged.
            {"rpmb-bad-key-write", "1", "RPMB operation failed, retcode 0x0002"},
            {"rpmb-counter-2", "0", "Counter value: 0x00000001"},
        };
        for (const Step &s : steps) {
            EXPECT_EQ(f.fact(s.name), s.status) << s.name << ": " << f.fact(std::string(s.name) + "-output");
            EXPECT_EQ(f.fact(std::string(s.name) + "-output"), s.output) << s.name;
        }
        EXPECT_FALSE(f.fact("rpmb-read-md5").empty());
        EXPECT_EQ(f.fact("rpmb-read-md5"), f.fact("rpmb-data-md5"));
    }
    // On the host: boot partition 0 at the start of the image, the user
    // area after both boot partitions and RPMB, RPMB block 5 (256 bytes)
    // written, block 6 not.
    std::string bytes = read_file_bytes(img);
    if (have_mmc) {
        std::string block;
        while (block.size() < 256) block += "orvik-rpmb-block-" + std::to_string(seed) + "\n";
        block.resize(256);
        EXPECT_EQ(bytes.substr(2 * boot + 5 * 256, 256), block);
        EXPECT_EQ(bytes.substr(2 * boot + 6 * 256, 256), std::string(256, '\0'));
    }
    std::string user_line = "orvik-emmc-pattern-" + std::to_string(seed) + "-mmcblk0\n";
    EXPECT_EQ(bytes.substr(0, 30), ("orvik-emmc-pattern-" + std::to_string(seed) + "-mmcblk0boot0\n").substr(0, 30));
    EXPECT_EQ(bytes.substr(2 * boot + rpmb, user_line.size()), user_line);
}

}  // namespace
