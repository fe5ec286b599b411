// The test guest's nvme check on Q35: Linux's nvme driver finds the
// controller with its legacy namespace (512-byte blocks) and an nvme-ns
// (4096-byte blocks), sets up its I/O queues with MSI-X, writes a pattern
// to each namespace with direct I/O, reads it back, discards a range and
// flushes; a zoned namespace is host-managed and takes writes only at a
// zone's write pointer, and blkzone reports its zones, their write
// pointers and a reset; a namespace with protection information (type 1) reads back
// what it wrote and fails a read whose guard the host changed; a namespace added and removed while it runs appears and goes;
// nvme-cli reads the identify data and the SMART log's command counts;
// after quit the host finds each pattern in its image through
// the block layer and the images check clean. A second boot brings up a
// secondary controller with SR-IOV.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

class NvmeGuest : public ::testing::Test {
public:
    void SetUp() override
    {
        test_main_ctx();
        bdrv_init();
        dir_ = g_dir_make_tmp("nvme-guest-XXXXXX", nullptr);
        ASSERT_NE(dir_, nullptr);
    }
    void TearDown() override { remove_scratch_dir(dir_); }

    std::string path(const std::string &name) { return std::string(dir_) + "/" + name; }

    static std::string pattern(int seed, const std::string &name)
    {
        std::string line = "orvik-nvme-pattern-" + std::to_string(seed) + "-" + name + "\n";
        std::string out;
        while (out.size() < 1048576) {
            out += line;
        }
        out.resize(1048576);
        return out;
    }

    // The image holds NAME's pattern in its first MiB, zeroes where the
    // guest discarded, and checks clean.
    void check_image(const std::string &file, int seed, const std::string &name)
    {
        SCOPED_TRACE(file);
        BlockBackend *blk = open_image_over_file(file, true, &error_abort);
        std::vector<char> buf(1048576);
        EXPECT_EQ(blk_pread(blk, 0, (int64_t)buf.size(), buf.data()), 0);
        EXPECT_TRUE(std::string(buf.begin(), buf.end()) == pattern(seed, name)) << name;
        std::vector<char> hole(65536, 1);
        EXPECT_EQ(blk_pread(blk, 2097152, (int64_t)hole.size(), hole.data()), 0);
        EXPECT_EQ(std::count(hole.begin(), hole.end(), 0), (long)hole.size()) << "discarded range";
        BdrvCheckResult res = {};
        EXPECT_EQ(bdrv_check(blk_bs(blk), &res, (BdrvCheckMode)0), 0);
        EXPECT_EQ(res.corruptions, 0);
        EXPECT_EQ(res.leaks, 0);
        blk_unref(blk);
    }

    // nvme-cli and its libraries ride in an add-on archive, too large for
    // the main initramfs; the guest then needs more memory.
    static void use_nvme_addon(GuestKit &kit, GuestKitBoot &boot)
    {
        std::string addon = kit.initrd.substr(0, kit.initrd.rfind('/')) + "/initramfs-nvme.cpio.gz";
        if (access(addon.c_str(), R_OK) == 0) {
            kit.initrd = addon;
        }
        boot.engine_args.insert(boot.engine_args.end(), {"-m", "512M"});
    }

    // One zone of `blkzone report`: "start: 0x.., len 0x.., cap 0x..,
    // wptr 0x.. reset:N non-seq:N, zcond: N(xx) [type: N(NAME)]".
    struct BlkZone {
        uint64_t start = ~0ull, len = 0, cap = 0, wptr = ~0ull;
        std::string cond, type;
    };
    static BlkZone parse_blkzone(const std::string &line)
    {
        BlkZone z;
        unsigned long long start, len, cap, wptr;
        char cond[32] = "", type[64] = "";
        if (sscanf(line.c_str(), " start: %llx, len %llx, cap %llx, wptr %llx reset:%*d non-seq:%*d, zcond: %31s [type: %63[^]]]",
                   &start, &len, &cap, &wptr, cond, type) == 6) {
            z = {start, len, cap, wptr, cond, type};
        }
        return z;
    }

    char *dir_ = nullptr;
};

TEST_F(NvmeGuest, ControllerAndNamespacesOnQ35)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    const int seed = 11;
    std::string img0 = path("ns1.qcow2"), img1 = path("ns2.qcow2"), img2 = path("ns4.qcow2");
    std::string pi_img = path("ns3.raw");
    create_qcow2_image(img0, 64 << 20);
    create_qcow2_image(img1, 32 << 20);
    create_qcow2_image(img2, 8 << 20);
    std::string zoned_img = path("ns4.raw");
    std::string mk = "truncate -s 8M '" + pi_img + "' && truncate -s 64M '" + zoned_img + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    // 8 MiB of 512-byte blocks with 8 bytes of metadata each: the blocks,
    // then their tuples.
    const uint64_t pi_blocks = (8 << 20) / 520;
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = {
        "-drive", "file=" + img0 + ",format=qcow2,if=none,id=drv0,discard=unmap",
        "-drive", "file=" + img1 + ",format=qcow2,if=none,id=drv1,discard=unmap",
        "-device", "nvme,id=nvme0,serial=ORVIK-NVME-01,drive=drv0",
        "-device", "nvme-ns,drive=drv1,logical_block_size=4096,physical_block_size=4096",
        "-drive", "file=" + pi_img + ",format=raw,if=none,id=drv3,discard=unmap",
        "-device", "nvme-ns,drive=drv3,ms=8,pi=1",
        "-drive", "file=" + zoned_img + ",format=raw,if=none,id=drv4",
        "-device", "nvme-ns,drive=drv4,zoned=on,zoned.zone_size=8M,zoned.zone_capacity=6M",
    };
    use_nvme_addon(kit, boot);
    // Once the guest reads the protected namespace in a loop, the guard of
    // its block 1 changes in the image: the next read fails its check.
    bool tampered = false;
    boot.on_serial = [&](const std::string &serial, EngineProcess &) {
        if (tampered || serial.find("ORVIK-NVME-PI-WAITING") == std::string::npos) {
            return;
        }
        tampered = true;
        int fd = open(pi_img.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        uint8_t b = 0;
        off_t at = (off_t)(pi_blocks * 512 + 1 * 8);
        ASSERT_EQ(pread(fd, &b, 1, at), 1);
        b ^= 0x5A;
        ASSERT_EQ(pwrite(fd, &b, 1, at), 1);
        close(fd);
    };
    // A third namespace comes and goes while the guest runs: the driver
    // learns of both from the namespace-changed event.
    boot.requests_after = {
        {"ORVIK-NVME-PLUG-WAITING",
         R"({"execute": "blockdev-add", "arguments": {"driver": "qcow2", "node-name": "drv2", )"
         R"("file": {"driver": "file", "filename": ")" + img2 + R"("}}})"},
        {"ORVIK-NVME-PLUG-WAITING",
         R"({"execute": "device_add", "arguments": {"driver": "nvme-ns", "id": "ns3", "drive": "drv2", )"
         R"("bus": "nvme0"}})"},
        {"ORVIK-NVME-UNPLUG-WAITING", R"({"execute": "device_del", "arguments": {"id": "ns3"}})"},
    };
    boot.append = "orvik.check=nvme orvik.nvme-ns=4 orvik.nvme-hotplug=1 orvik.nvme-pi=nvme0n3 "
                  "orvik.seed=" + std::to_string(seed);
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.errors[0] << f.tail();

    EXPECT_EQ(f.fact("nvme-model"), "YAVO NVMe Ctrl");
    EXPECT_EQ(f.fact("nvme-serial"), "ORVIK-NVME-01");
    EXPECT_EQ(f.fact("nvme-firmware"), "11.1.1");
    EXPECT_EQ(f.fact("nvme-namespaces"), "4");
    // The zoned namespace: host-managed, 8 zones of 8 MiB; a write at a
    // zone's write pointer succeeds, one elsewhere fails.
    EXPECT_EQ(f.fact("zoned-nvme0n4"), "host-managed");
    EXPECT_EQ(f.fact("zones-nvme0n4"), "8");
    EXPECT_EQ(f.fact("zone-sectors-nvme0n4"), "16384");
    EXPECT_EQ(f.fact("zone-writes-nvme0n4"), "ok,failed,ok");
    // blkzone: 8 zones of 0x4000 sectors with 0x3000 writable, zones 0
    // and 1 implicitly open with 64 KiB written; 64 KiB more at zone 0's
    // write pointer moves it on, and a reset empties the zone.
    if (f.fact("blkzone") != "missing") {
        std::vector<BlkZone> zones;
        for (const std::string &line : f.sections["zone-report-nvme0n4"]) {
            zones.push_back(parse_blkzone(line));
        }
        ASSERT_EQ(zones.size(), 8u) << f.section_text("zone-report-nvme0n4");
        for (size_t i = 0; i < zones.size(); i++) {
            SCOPED_TRACE("zone " + std::to_string(i));
            EXPECT_EQ(zones[i].start, i * 0x4000);
            EXPECT_EQ(zones[i].len, 0x4000u);
            EXPECT_EQ(zones[i].cap, 0x3000u);
            EXPECT_EQ(zones[i].wptr, i < 2 ? 0x80u : 0u);
            EXPECT_EQ(zones[i].cond, i < 2 ? "2(oi)" : "1(em)");
            EXPECT_EQ(zones[i].type, "2(SEQ_WRITE_REQUIRED)");
        }
        BlkZone z0 = parse_blkzone(f.fact("zone0-nvme0n4"));
        EXPECT_EQ(z0.wptr, 0x100u) << f.fact("zone0-nvme0n4");
        EXPECT_EQ(z0.cond, "2(oi)");
        BlkZone reset = parse_blkzone(f.fact("zone0-reset-nvme0n4"));
        EXPECT_EQ(reset.len, 0x4000u) << f.fact("zone0-reset-nvme0n4");
        EXPECT_EQ(reset.wptr, 0u);
        EXPECT_EQ(reset.cond, "1(em)");
    }
    // The admin queue and at least one I/O queue, on MSI-X vectors.
    EXPECT_GE(atoi(f.fact("nvme-msix-queues").c_str()), 2) << f.section_text("dmesg-nvme");
    // The function has no MSI capability: message interrupts are MSI-X.
    EXPECT_EQ(f.fact("nvme-msix-kind").rfind("PCI-MSI", 0), 0u) << f.section_text("nvme-interrupts");
    EXPECT_NE(f.section_text("nvme-interrupts").find("nvme0q1"), std::string::npos);
    EXPECT_EQ(f.fact("size-nvme0n1"), std::to_string((64 << 20) / 512));
    EXPECT_EQ(f.fact("lbs-nvme0n1"), "512");
    EXPECT_EQ(f.fact("size-nvme0n2"), std::to_string((32 << 20) / 512));
    EXPECT_EQ(f.fact("lbs-nvme0n2"), "4096");
    EXPECT_EQ(f.fact("size-nvme0n3"), std::to_string(pi_blocks));
    EXPECT_EQ(f.fact("integrity-nvme0n3"), "T10-DIF-TYPE1-CRC");
    EXPECT_EQ(f.fact("pi-bad-read"), "failed");
    EXPECT_TRUE(tampered);
    for (const char *ns : {"nvme0n1", "nvme0n2", "nvme0n3"}) {
        std::string name = ns;
        EXPECT_FALSE(f.fact("disk-md5-" + name).empty()) << f.tail();
        EXPECT_EQ(f.fact("disk-md5-" + name), f.fact("pattern-md5-" + name)) << name;
        EXPECT_EQ(f.fact("discard-" + name), "0") << name;
    }
    EXPECT_EQ(f.fact("hotplug-size"), std::to_string((8 << 20) / 512)) << f.section_text("dmesg-nvme");
    EXPECT_EQ(f.fact("hotplug-removed"), "yes");
    // nvme-cli: the identify data, and the SMART log counting the guest's
    // 16 direct reads.
    if (f.fact("nvme-cli") != "missing") {
        EXPECT_EQ(f.fact("id-model"), "YAVO NVMe Ctrl") << f.tail();
        EXPECT_EQ(f.fact("id-serial"), "ORVIK-NVME-01");
        ASSERT_FALSE(f.fact("smart-reads-before").empty()) << f.tail();
        ASSERT_FALSE(f.fact("smart-reads-after").empty()) << f.tail();
        EXPECT_EQ(std::stoull(f.fact("smart-reads-after")) - std::stoull(f.fact("smart-reads-before")), 16u);
        EXPECT_GT(std::stoull("0" + f.fact("smart-writes")), 0u);
    }
    check_image(img0, seed, "nvme0n1");
    check_image(img1, seed, "nvme0n2");
}

// A controller with SR-IOV in a subsystem: nvme virt-mgmt moves flexible
// queues and interrupts from the primary to its first secondary
// controller, sriov_numvfs makes the virtual function, and once the
// secondary is online the guest's nvme driver binds it as a controller of
// its own.
TEST_F(NvmeGuest, SecondaryControllerOnQ35)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    std::string img = path("sr.qcow2");
    create_qcow2_image(img, 16 << 20);
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = {
        "-drive", "file=" + img + ",format=qcow2,if=none,id=drv0",
        "-device", "nvme-subsys,id=subsys0",
        "-device", "nvme,id=nvme0,serial=ORVIK-NVME-SR,subsys=subsys0,max_ioqpairs=6,sriov_max_vfs=2,"
                   "sriov_vq_flexible=4,sriov_vi_flexible=2",
        "-device", "nvme-ns,drive=drv0,bus=nvme0",
    };
    use_nvme_addon(kit, boot);
    boot.append = "orvik.check=nvme orvik.nvme-ns=1 orvik.nvme-sriov=1 orvik.seed=3";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    if (f.fact("nvme-cli") == "missing") {
        GTEST_SKIP() << "the guest kit has no nvme-cli";
    }
    EXPECT_TRUE(f.errors.empty()) << f.errors[0] << f.tail();
    EXPECT_EQ(f.fact("id-model"), "YAVO NVMe Ctrl");
    EXPECT_EQ(f.fact("sriov-virtfns"), "1");
    EXPECT_EQ(f.fact("sriov-vf-ctrl"), "nvme1") << f.section_text("dmesg-nvme");
    EXPECT_EQ(f.fact("sriov-vf-state"), "live");
    EXPECT_EQ(f.fact("sriov-vf-model"), "YAVO NVMe Ctrl");
    EXPECT_EQ(f.fact("disk-md5-nvme0n1"), f.fact("pattern-md5-nvme0n1"));
}

// nvme-cli in the guest on a controller with event-notifier doorbells (the
// guest's driver configures the shadow doorbell buffer): Copy with
// protection information, zone descriptor extensions and a zone random
// write area.
TEST_F(NvmeGuest, CopyAndZoneExtrasThroughNvmeCli)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) {
        GTEST_SKIP() << "no Q35 board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    std::string pi_img = path("pi.raw"), zoned_img = path("zoned.raw");
    std::string mk = "truncate -s 8M '" + pi_img + "' '" + zoned_img + "'";
    ASSERT_EQ(system(mk.c_str()), 0);
    GuestKitBoot boot;
    boot.machine = "pc-q35-11.1";
    boot.engine_args = {
        "-device", "nvme,id=nvme0,serial=ORVIK-NVME-CLI,ioeventfd=on",
        "-drive", "file=" + pi_img + ",format=raw,if=none,id=drv1",
        "-device", "nvme-ns,drive=drv1,ms=8,pi=1",
        "-drive", "file=" + zoned_img + ",format=raw,if=none,id=drv2",
        "-device", "nvme-ns,drive=drv2,zoned=on,zoned.zone_size=1M,zoned.descr_ext_size=64,"
                   "zoned.zrwas=8K,zoned.zrwafg=2K",
    };
    use_nvme_addon(kit, boot);
    boot.append = "orvik.check=nvme-cli";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    if (f.fact("nvme-cli") == "missing") {
        GTEST_SKIP() << "no nvme-cli in the kit";
    }
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("copy-pi"), "0") << f.tail();
    EXPECT_EQ(f.fact("copy-readback"), "ok") << "the kernel checks the destination's tuples";
    EXPECT_EQ(f.fact("copy-pi-bad"), "failed");
    EXPECT_NE(f.fact("copy-pi-bad-text").find("Invalid Protection Information"), std::string::npos)
        << f.fact("copy-pi-bad-text");
    EXPECT_NE(f.fact("copy-pi-bad-text").find("(0x4181)"), std::string::npos);
    std::string id = f.section_text("zns-id-ns");
    EXPECT_NE(id.find("zrwasz  : 16"), std::string::npos) << id;
    EXPECT_NE(id.find("zrwafg  : 4"), std::string::npos) << id;
    EXPECT_NE(id.find("zdes:1 (in use)"), std::string::npos) << id;  // 64-byte units
    EXPECT_EQ(f.fact("zone-desc-set"), "0");
    EXPECT_NE(f.fact("zone-desc-again"), "0") << "zone 1 is no longer empty";
    std::string rep = f.section_text("zone-report-ext");
    EXPECT_NE(rep.find("Zone Descriptor Extension is Vaild"), std::string::npos) << rep;
    EXPECT_NE(rep.find("\"orvik-zone-exten\""), std::string::npos) << rep;
    EXPECT_EQ(f.fact("zrwa-open"), "0");
    EXPECT_EQ(f.fact("zrwa-write"), "0") << "ahead of the write pointer, inside the area";
    EXPECT_EQ(f.fact("zrwa-wp-before"), "0x1000");
    EXPECT_EQ(f.fact("zrwa-wp-after"), "0x1010");
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
