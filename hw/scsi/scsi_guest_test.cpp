// One boot of the test guest on Q35 with SCSI disks and a CD drive behind
// virtio-scsi-pci, a disk behind lsi53c895a (Linux's sym53c8xx) and one behind
// pvscsi (vmw_pvscsi), megasas, megasas-gen2 (megaraid_sas) and mptsas1068
// (mptsas), am53c974 and dc390 (both Linux's am53c974): the guest sees each disk with its size, vendor, model
// and serial, writes a pattern naming the serial that the host then finds
// in the image, and reads a file from the CD's ISO; a disk plugged into the
// virtio SCSI bus with device_add appears and goes again with device_del,
// block_resize of a disk reaches the guest's view of its size, and after
// blockdev-change-medium the guest reads the new ISO's file; a disk
// plugged into and removed from the PVSCSI bus reaches the guest through
// the adapter's message ring. A disk over a blkdebug node whose first write
// fails, with werror=stop, stops the machine with an I/O error; after
// "cont" the retried write reaches the image. Debian's sg3-utils in the
// guest read a virtio SCSI disk's INQUIRY data, VPD pages, capacity and
// mode pages and the CD's profile, and find the CD's eject refused while
// medium removal is prevented. The mptsas disk has no WWN.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

namespace {

constexpr size_t kDiskSize = 32 << 20;
constexpr size_t kResized = 48 << 20;

std::string read_all(const std::string &path)
{
    std::string text;
    EXPECT_TRUE(guest_kit_read_file(path, &text)) << path;
    return text;
}

bool make_iso(const std::string &dir, const std::string &iso, const std::string &text)
{
    std::string tree = dir + "/isotree-" + text;
    std::string cmd = "mkdir -p '" + tree + "' && echo " + text + " > '" + tree +
                      "/hello.txt' && xorriso -as mkisofs -quiet -o '" + iso + "' '" + tree +
                      "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

struct Disk {
    const char *serial;
    std::string device;  // the -device text without drive and serial
    const char *driver;  // the guest driver of its adapter
};

TEST(ScsiGuest, DisksAndCdBehindAdapters)
{
    std::string machine = guest_kit_engine_machine("pc-q35");
    if (machine.empty()) GTEST_SKIP() << "no pc-q35 board in this build";
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("scsi-guest");
    std::string dir = tmp.path;
    std::string iso = dir + "/cd.iso";
    std::string iso2 = dir + "/cd2.iso";
    if (!make_iso(dir, iso, "ORVIK-SCSI-ISO") || !make_iso(dir, iso2, "ORVIK-SCSI-ISO2")) {
        GTEST_SKIP() << "xorriso is not installed";
    }
    const std::vector<Disk> disks = {
        {"vscsi0", "scsi-hd,bus=scsi.0,channel=0,scsi-id=0,lun=0", "virtio_scsi"},
        {"vscsi1", "scsi-hd,bus=scsi.0,channel=0,scsi-id=2,lun=0", "virtio_scsi"},
        {"lsi0", "scsi-hd,bus=lsi.0,scsi-id=0", "sym53c8xx"},
        {"pv0", "scsi-hd,bus=pv.0,scsi-id=0", "vmw_pvscsi"},
        {"mega0", "scsi-hd,bus=mega.0,scsi-id=0", "megaraid_sas"},
        {"mega2", "scsi-hd,bus=mega2.0,scsi-id=1", "megaraid_sas"},
        {"mpt0", "scsi-hd,bus=mpt.0,scsi-id=2", "mptsas"},
        {"am0", "scsi-hd,bus=am.0,scsi-id=1", "am53c974"},
        {"dc0", "scsi-hd,bus=dc.0,scsi-id=3", "am53c974"},
    };
    std::vector<std::string> args = {"-m", "256", "-device", "virtio-scsi-pci,id=scsi,addr=4",
                                     "-device", "lsi53c895a,id=lsi,addr=5", "-device", "pvscsi,id=pv,addr=6",
                                     "-device", "megasas,id=mega,addr=7", "-device", "megasas-gen2,id=mega2,addr=8",
                                     "-device", "mptsas1068,id=mpt,addr=9", "-device", "am53c974,id=am,addr=10",
                                     "-device", "dc390,id=dc,addr=11"};
    for (size_t i = 0; i < disks.size(); i++) {
        std::string img = dir + "/" + disks[i].serial + ".raw";
        int fd = open(img.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kDiskSize), 0);
        close(fd);
        std::string id = "d" + std::to_string(i);
        args.insert(args.end(), {"-drive", "file=" + img + ",if=none,id=" + id + ",format=raw",
                                 "-device", disks[i].device + ",drive=" + id + ",serial=" + disks[i].serial});
    }
    args.insert(args.end(), {"-drive", "file=" + iso + ",if=none,id=cd0,media=cdrom,format=raw,readonly=on",
                             "-device", "scsi-cd,bus=scsi.0,channel=0,scsi-id=1,lun=0,drive=cd0,id=cdrom0"});
    // A disk plugged into scsi.0 and removed while the guest runs, and a
    // resize of the first disk.
    for (const char *hpid : {"hp0", "hp1"}) {
        std::string hp = dir + "/" + hpid + ".raw";
        int fd = open(hp.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
        close(fd);
        args.insert(args.end(), {"-drive", "file=" + hp + ",if=none,id=" + hpid + ",format=raw"});
    }
    // A disk whose first write at 1 MiB fails once, with werror=stop: the
    // machine stops with an I/O error, and after "cont" the request is
    // retried and the guest's write goes through.
    std::string werr = dir + "/werr0.raw";
    {
        int fd = open(werr.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, kDiskSize), 0);
        close(fd);
    }
    args.insert(args.end(),
                {"-blockdev",
                 R"({"driver": "raw", "node-name": "werr", "file": {"driver": "blkdebug", "inject-error": )"
                 R"([{"event": "write_aio", "errno": 5, "once": true, "sector": 2048}], "image": )"
                 R"({"driver": "file", "filename": ")" + werr + R"("}}})",
                 "-device", "scsi-hd,bus=scsi.0,scsi-id=5,drive=werr,serial=werr0,werror=stop,rerror=stop"});
    GuestKitBoot boot = {machine, args,
                         "orvik.check=scsi orvik.disks=" + std::to_string(disks.size() + 1) +
                             " orvik.cds=1 orvik.hotplug=1 orvik.pvhotplug=1 orvik.sg=vscsi1",
                         "ORVIK-KIT-DONE"};
    boot.requests_after = {
        {"ORVIK-SCSI-HOTPLUG",
         R"({"execute": "device_add", "arguments": {"driver": "scsi-hd", "bus": "scsi.0", "scsi-id": 3, )"
         R"("drive": "hp0", "serial": "hp0", "id": "hpdisk"}})"},
        {"ORVIK-SCSI-UNPLUG", R"({"execute": "device_del", "arguments": {"id": "hpdisk"}})"},
        {"ORVIK-SCSI-RESIZE",
         R"({"execute": "block_resize", "arguments": {"device": "d0", "size": )" + std::to_string(kResized) + "}}"},
        {"ORVIK-SCSI-MEDIUM",
         R"({"execute": "blockdev-change-medium", "arguments": {"id": "cdrom0", "filename": ")" + iso2 +
             R"(", "format": "raw", "read-only-mode": "read-only"}})"},
        {"ORVIK-SCSI-PVHOTPLUG",
         R"({"execute": "device_add", "arguments": {"driver": "scsi-hd", "bus": "pv.0", "scsi-id": 4, )"
         R"("drive": "hp1", "serial": "hp1", "id": "pvdisk"}})"},
        {"ORVIK-SCSI-PVUNPLUG", R"({"execute": "device_del", "arguments": {"id": "pvdisk"}})"},
    };
    bool watched = false;
    std::string stopped_status, resumed;
    boot.on_serial = [&](const std::string &serial, EngineProcess &engine) {
        if (watched || serial.find("ORVIK-SCSI-WRITE-werr0") == std::string::npos) return;
        watched = true;
        engine.request(R"({"execute": "ymp_capabilities"})");
        // The machine stops when the write fails; it stays stopped until
        // told to go on, so the bounded polling ends once it has.
        for (int i = 0; i < 1000000; i++) {
            stopped_status = engine.request(R"({"execute": "query-status"})");
            if (stopped_status.find("io-error") != std::string::npos) break;
        }
        resumed = engine.request(R"({"execute": "cont"})");
    };
    GuestFacts f = guest_kit_boot(kit, boot);
    EXPECT_NE(stopped_status.find("io-error"), std::string::npos) << stopped_status;
    EXPECT_EQ(resumed, R"({"return": {}})");
    EXPECT_EQ(f.fact("disk-werr0-readback"), "ok") << f.tail();
    {
        std::string data = read_all(werr);
        std::string want = "ORVIK-SCSI-werr0\n";
        EXPECT_EQ(data.substr(1 << 20, want.size()), want);
    }
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    EXPECT_EQ(f.fact("scsi-disks"), std::to_string(disks.size() + 1)) << f.tail();
    EXPECT_EQ(f.fact("scsi-cds"), "1") << f.tail();
    for (const Disk &d : disks) {
        std::string s = d.serial;
        SCOPED_TRACE(s);
        EXPECT_EQ(f.fact("disk-" + s + "-vendor"), "YAVO") << f.tail();
        EXPECT_EQ(f.fact("disk-" + s + "-model"), "YAVO HARDDISK");
        EXPECT_EQ(f.fact("disk-" + s + "-rev"), "2.5+");
        EXPECT_EQ(f.fact("disk-" + s + "-size"), std::to_string(kDiskSize / 512));
        EXPECT_EQ(f.fact("disk-" + s + "-readback"), "ok") << f.tail();
        EXPECT_EQ(f.fact("disk-" + s + "-driver"), d.driver);
        std::string data = read_all(dir + "/" + s + ".raw");
        ASSERT_EQ(data.size(), s == "vscsi0" ? kResized : kDiskSize);
        std::string want = "ORVIK-SCSI-" + s + "\n";
        EXPECT_EQ(data.substr(1 << 20, want.size()), want);
    }
    EXPECT_NE(f.fact("hotplug-disk"), "none") << f.tail();
    EXPECT_EQ(f.fact("hotplug-size"), std::to_string((8 << 20) / 512));
    EXPECT_EQ(f.fact("unplugged"), "yes") << f.tail();
    EXPECT_EQ(f.fact("resized"), std::to_string(kResized / 512)) << f.tail();
    EXPECT_EQ(f.fact("cd-sr0-model"), "YAVO CD-ROM") << f.tail();
    EXPECT_EQ(f.fact("cd-sr0-file"), "ORVIK-SCSI-ISO") << f.tail();
    EXPECT_EQ(f.fact("cd-new-file"), "ORVIK-SCSI-ISO2") << f.tail();
    EXPECT_NE(f.fact("pv-hotplug-disk"), "none") << f.tail();
    EXPECT_EQ(f.fact("pv-hotplug-driver"), "vmw_pvscsi") << f.tail();
    EXPECT_EQ(f.fact("pv-unplugged"), "yes") << f.tail();
    if (f.fact("sg-tools") == "missing") {
        std::cout << "[   NOTE   ] the kit has no sg3-utils: their checks are not run\n";
    } else {
        std::string sg = f.section_text("sg-output");
        EXPECT_EQ(f.fact("sg-tools"), "present") << f.tail();
        EXPECT_EQ(f.fact("sg-vendor"), "YAVO") << sg;
        EXPECT_EQ(f.fact("sg-product"), "YAVO HARDDISK") << sg;
        EXPECT_EQ(f.fact("sg-rev"), "2.5+") << sg;
        EXPECT_EQ(f.fact("sg-vpd-pages"), "00 80 83 b0 b1 b2") << sg;
        EXPECT_EQ(f.fact("sg-size"), std::to_string(kDiskSize)) << sg;
        EXPECT_EQ(f.fact("sg-mode-pages"), "01 04 05 08") << sg;
        EXPECT_EQ(f.fact("sg-cd-profile"), "CD-ROM") << sg;
        EXPECT_EQ(f.fact("sg-eject-prevented"), "rc=5 05/53/02") << sg;
    }
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

}  // namespace
