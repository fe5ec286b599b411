// The test guest's storage check on the PC boards: Linux's ata_piix and
// ahci drivers find the disks and CD drives, a pattern written with direct
// I/O reads back, an ISO made with xorriso mounts with the right checksum;
// after quit the host reads each pattern through the block layer and the
// qcow2 images check clean.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

class IdeGuest : public ::testing::Test {
public:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("ide-guest-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const std::string &name) { return std::string(dir_) + "/" + name; }

    // An ISO 9660 image holding data.bin; its md5 sum in *md5. False
    // (after a skip message) when xorriso is missing.
    bool make_iso(const std::string &name, const std::string &content, std::string *md5)
    {
        std::string tree = path(name + ".d");
        std::string cmd = "mkdir -p '" + tree + "' && printf '%s' '" + content + "' > '" + tree +
                          "/data.bin' && xorriso -as mkisofs -quiet -o '" + path(name) + "' '" +
                          tree + "' >/dev/null 2>&1";
        if (system(cmd.c_str()) != 0) {
            return false;
        }
        g_autofree char *sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, content.data(),
                                                             (gssize)content.size());
        *md5 = sum;
        return true;
    }

    // The pattern the check writes to disk NAME.
    static std::string pattern(int seed, const std::string &name)
    {
        std::string line = "orvik-storage-pattern-" + std::to_string(seed) + "-" + name + "\n";
        std::string out;
        while (out.size() < 1048576) {
            out += line;
        }
        out.resize(1048576);
        return out;
    }

    // Reads the first MiB of the qcow2 image through the block layer,
    // checks the image and returns the disk name the pattern names.
    std::string check_image(const std::string &file, int seed)
    {
        BlockBackend *blk = open_image_over_file(file, true, &error_abort);
        std::vector<char> buf(1048576);
        EXPECT_EQ(blk_pread(blk, 0, (int64_t)buf.size(), buf.data()), 0);
        std::string got(buf.begin(), buf.end());
        std::string prefix = "orvik-storage-pattern-" + std::to_string(seed) + "-";
        std::string name;
        if (got.rfind(prefix, 0) == 0) {
            size_t end = got.find('\n');
            name = got.substr(prefix.size(), end - prefix.size());
            EXPECT_TRUE(got == pattern(seed, name)) << file;
        } else {
            ADD_FAILURE() << file << " holds no pattern";
        }
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0) << file;
        EXPECT_EQ(res.leaks, 0) << file;
        EXPECT_EQ(res.check_errors, 0) << file;
        blk_unref(blk);
        return name;
    }

    char *dir_ = nullptr;
};

struct Drive {
    const char *bus;
    bool cd;
};

// Boots the kit on MACHINE with a qcow2 disk or an ISO on each of DRIVES
// (extra_args first: controllers) and checks everything the guest and the
// host can tell.
void boot_and_check(IdeGuest *t, const GuestKit &kit, const std::string &machine,
                    const std::vector<std::string> &extra_args, const std::vector<Drive> &drives,
                    const std::string &append = "")
{
    const int seed = 7;
    std::vector<std::string> args = extra_args;
    std::vector<std::string> disks, cd_sums;
    int n = 0;
    for (const Drive &d : drives) {
        std::string id = "drv" + std::to_string(n++);
        if (d.cd) {
            std::string md5;
            std::string iso = id + ".iso";
            if (!t->make_iso(iso, "cd contents of " + id + " " + std::string(5000, 'x'), &md5)) {
                GTEST_SKIP() << "xorriso is not installed";
            }
            cd_sums.push_back(md5);
            args.insert(args.end(), {"-drive", "file=" + t->path(iso) +
                                                   ",format=raw,if=none,media=cdrom,id=" + id,
                                     "-device", "ide-cd,drive=" + id + ",bus=" + d.bus});
        } else {
            std::string img = t->path(id + ".qcow2");
            create_qcow2_image(img, 64 << 20);
            disks.push_back(img);
            args.insert(args.end(),
                        {"-drive", "file=" + img + ",format=qcow2,if=none,id=" + id, "-device",
                         "ide-hd,drive=" + id + ",bus=" + d.bus});
        }
    }
    GuestKitBoot boot;
    boot.machine = machine;
    boot.engine_args = args;
    boot.append = "orvik.check=storage orvik.seed=" + std::to_string(seed) +
                  " orvik.disks=" + std::to_string(disks.size()) +
                  " orvik.cds=" + std::to_string(cd_sums.size()) + append;
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors[0];
    if (append.find("libata.dma=0") != std::string::npos) {
        std::string log = f.section_text("dmesg-ata");
        EXPECT_NE(log.find("configured for PIO"), std::string::npos) << log;
        EXPECT_EQ(log.find("configured for UDMA"), std::string::npos) << log;
    }

    std::vector<std::string> seen_cds;
    for (size_t i = 0; i < disks.size(); i++) {
        std::string name = std::string("sd") + (char)('a' + i);
        EXPECT_EQ(f.fact("model-" + name), "YAVO HARDDISK");
        EXPECT_EQ(f.fact("disk-md5-" + name), f.fact("pattern-md5-" + name)) << name;
        EXPECT_FALSE(f.fact("disk-md5-" + name).empty()) << f.tail();
    }
    for (size_t i = 0; i < cd_sums.size(); i++) {
        std::string name = "sr" + std::to_string(i);
        EXPECT_EQ(f.fact("model-" + name), "YAVO DVD-ROM");
        seen_cds.push_back(f.fact("cd-md5-" + name));
    }
    for (const std::string &sum : cd_sums) {
        EXPECT_NE(std::find(seen_cds.begin(), seen_cds.end(), sum), seen_cds.end()) << f.tail();
    }
    // After quit, each image holds its disk's pattern and checks clean.
    std::vector<std::string> names;
    for (const std::string &img : disks) {
        names.push_back(t->check_image(img, seed));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
}

TEST_F(IdeGuest, PiixAndAhciDrivesOnI440fx)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // The board's PIIX IDE (disk as primary master, CD as secondary master,
    // as the front end places them) and an AHCI function beside it, whose
    // disk the guest drives with NCQ.
    boot_and_check(this, kit, "pc-i440fx-11.1", {"-device", "ich9-ahci,id=sata"},
                   {{"ide.0,unit=0", false}, {"ide.1,unit=0", true}, {"sata.0", false},
                    {"sata.2", true}});
}

TEST_F(IdeGuest, PioOnlyDrivesOnI440fx)
{
    if (guest_kit_engine_machine("pc-i440fx").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // libata.dma=0: every command, on PIIX and AHCI, moves its data by PIO.
    boot_and_check(this, kit, "pc-i440fx-11.1", {"-device", "ich9-ahci,id=sata"},
                   {{"ide.0,unit=0", false}, {"ide.1,unit=0", true}, {"sata.0", false},
                    {"sata.2", true}},
                   " libata.dma=0");
}

TEST_F(IdeGuest, AhciDrivesOnQ35)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // The board's own AHCI function as the front end addresses it: disk0 on
    // port 0, cd0 on port 2 (bus = slot, unit 0).
    boot_and_check(this, kit, "pc-q35-11.1", {},
                   {{"ide.0,unit=0", false}, {"ide.2,unit=0", true}});
}

}  // namespace
