// A CXL fixed memory window on Q35 through the test protocol: a "pxb-cxl"
// host bridge (bus 12) with one "cxl-rp" and a "cxl-type3" behind it, the
// window targeting that host bridge, and a second "cxl-type3" on the main
// root bus that no window reaches. Both backends are shared files, so what
// lands in them is read from the files. Also the CEDT and the CXL host
// bridge's DSDT device as iasl decompiles them, and the start-up refusals.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "hw/cxl/cxl_ytest_fixture.h"

namespace {

using cxl_ytest::CxlYtest;
using cxl_ytest::le;

constexpr uint64_t kWin = 0x110000000;   // 4 GiB + 256 MiB: after the host registers
constexpr uint64_t kCompA = 0xE0000000;  // behind the root port
constexpr uint64_t kCompB = 0xE0100000;  // on the main root bus
constexpr uint64_t kCompC = 0xE0200000;  // behind the second host bridge
constexpr uint64_t kMiB = 1ull << 20;

class CxlFmwYtest : public CxlYtest {
protected:
    std::string file_a_, file_b_, file_c_;

    std::vector<std::string> machine(const std::string &props)
    {
        return {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off" + props,
                "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128"};
    }

    // INTERLEAVED: a second host bridge (bus 20, id cxl.2) with a root port
    // and a device, and the window interleaved over both host bridges.
    void start_window(bool interleaved = false)
    {
        file_a_ = dir_ + "/vmem0";
        file_b_ = dir_ + "/vmem1";
        file_c_ = dir_ + "/vmem2";
        for (const std::string &f : {file_a_, file_b_, file_c_}) {
            int fd = open(f.c_str(), O_CREAT | O_RDWR, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ftruncate(fd, 256 * kMiB), 0);
            close(fd);
        }
        std::vector<std::string> args = machine(
            interleaved ? ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.targets.1=cxl.2,cxl-fmw.0.size=4G"
                        : ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G");
        if (interleaved) {
            args.insert(args.end(),
                        {"-object", "memory-backend-file,id=vmem2,size=256M,share=on,mem-path=" + file_c_,
                         "-device", "pxb-cxl,bus_nr=20,bus=pcie.0,id=cxl.2",
                         "-device", "cxl-rp,port=0,bus=cxl.2,id=root_port21,chassis=0,slot=3",
                         "-device", "cxl-type3,bus=root_port21,volatile-memdev=vmem2,id=cxl-vmem2"});
        }
        args.insert(args.end(),
                    {"-object", "memory-backend-file,id=vmem0,size=256M,share=on,mem-path=" + file_a_,
                     "-object", "memory-backend-file,id=vmem1,size=256M,share=on,mem-path=" + file_b_,
                     "-device", "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1",
                     "-device", "cxl-rp,port=0,bus=cxl.1,id=root_port13,chassis=0,slot=2",
                     "-device", "cxl-type3,bus=root_port13,volatile-memdev=vmem0,id=cxl-vmem0",
                     "-device", "cxl-type3,bus=pcie.0,addr=04.0,volatile-memdev=vmem1,id=cxl-vmem1"});
        ASSERT_TRUE(start(args)) << errors_;
        // Firmware's part: root port 12:00.0 forwards buses 13 and 1 MiB of
        // memory at kCompA; each device's component registers in BAR 0.
        pci_write(12, 0, 0x18, 0x000D0D0C);
        pci_write(12, 0, 0x20, 0xE000E000);
        pci_write(12, 0, 0x04, 0x6);
        pci_write(13, 0, 0x10, (uint32_t)kCompA | 4);
        pci_write(13, 0, 0x14, 0);
        pci_write(13, 0, 0x04, 0x6);
        pci_write(0, 4 << 3, 0x10, (uint32_t)kCompB | 4);
        pci_write(0, 4 << 3, 0x14, 0);
        pci_write(0, 4 << 3, 0x04, 0x6);
        if (interleaved) {
            pci_write(20, 0, 0x18, 0x00151514);
            pci_write(20, 0, 0x20, 0xE020E020);
            pci_write(20, 0, 0x04, 0x6);
            pci_write(21, 0, 0x10, (uint32_t)kCompC | 4);
            pci_write(21, 0, 0x14, 0);
            pci_write(21, 0, 0x04, 0x6);
        }
    }

    // Fw_cfg file NAME through the DMA interface, into guest RAM at 1 MiB.
    std::vector<uint8_t> fw_cfg_file(const std::string &name)
    {
        auto dma = [&](uint32_t key, uint32_t len) {
            const uint64_t desc = 0x1000, buf = kMiB;
            uint32_t control = key << 16 | 0x08 | 0x02;  // select, read
            out("writel", desc, __builtin_bswap32(control));
            out("writel", desc + 4, __builtin_bswap32(len));
            out("writeq", desc + 8, __builtin_bswap64(buf));
            out("outl", 0x514, 0);
            out("outl", 0x518, __builtin_bswap32((uint32_t)desc));
            return mem_read(buf, len);
        };
        std::vector<uint8_t> head = dma(0x19, 4);
        if (head.size() != 4) return {};
        uint32_t count = head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
        std::vector<uint8_t> dir = dma(0x19, 4 + 64 * count);
        for (uint32_t i = 0; i < count && 4 + 64 * (i + 1) <= dir.size(); i++) {
            const uint8_t *e = dir.data() + 4 + 64 * i;
            if (name == std::string((const char *)e + 8, strnlen((const char *)e + 8, 56))) {
                uint32_t size = (uint32_t)e[0] << 24 | e[1] << 16 | e[2] << 8 | e[3];
                return dma((uint32_t)(e[4] << 8 | e[5]), size);
            }
        }
        return {};
    }

    // Table SIG of "etc/acpi/tables" decompiled by iasl, or empty.
    std::string table_text(const std::vector<uint8_t> &blob, const char *sig)
    {
        // The FACS (64 bytes) first, then the tables one after the other.
        for (size_t at = 64; at + 8 <= blob.size();) {
            uint32_t len = (uint32_t)le(blob, at + 4, 4);
            if (len < 36 || at + len > blob.size()) break;
            if (std::string((const char *)blob.data() + at, 4) == sig) {
                std::string dat = dir_ + "/" + sig + ".dat";
                std::ofstream(dat, std::ios::binary).write((const char *)blob.data() + at, len);
                std::string c = "cd " + dir_ + " && iasl -d " + sig + ".dat >/dev/null 2>&1";
                int st = system(c.c_str());
                EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c;
                std::ifstream in(dir_ + "/" + sig + ".dsl");
                std::stringstream text;
                text << in.rdbuf();
                return text.str();
            }
            at += len;
        }
        return "";
    }
};

// Window accesses reach the backend of the device whose committed decoder
// covers them, and only when the window routes that decoder's base to that
// very device and the whole range lies in the window.
TEST_F(CxlFmwYtest, CommittedDecoderMapsTheWindowToTheBackend)
{
    start_window();
    const uint64_t pat = 0x1122334455667788ull;
    // Nothing committed: reads are 0, writes go nowhere.
    out("writeq", kWin + 0x100, pat);
    EXPECT_EQ(in("readq", kWin + 0x100), 0u);

    struct Case {
        const char *name;
        uint64_t comp, base, size;
        bool lands;  // in the backend of the device under the root port
    } cases[] = {
        // The device on the main root bus claims the window's base: the
        // window routes there to the other device, so nothing maps.
        {"device the window does not route to", kCompB, kWin, 256 * kMiB, false},
        {"base below the window", kCompA, 0x100000000, 256 * kMiB, false},
        {"range past the window's end", kCompA, kWin + 0xF0000000, 512 * kMiB, false},
        // Not mapped directly, but routed: the first 256 MiB are there.
        {"range past the backend", kCompA, kWin, 1024 * kMiB, true},
        {"the committing device, inside the window", kCompA, kWin, 256 * kMiB, true},
    };
    uint64_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        decoder0(kCompA, 0, 0, false);
        decoder0(kCompB, 0, 0, false);
        decoder0(c.comp, c.base, c.size);
        uint64_t off = 0x1000 * ++n, v = pat + n;
        out("writeq", kWin + off, v);
        EXPECT_EQ(in("readq", kWin + off), c.lands ? v : 0u);
        EXPECT_EQ(file_qword(file_a_, off), c.lands ? v : 0u);
        EXPECT_EQ(file_qword(file_b_, off), 0u);
        // Unaligned and narrow accesses go the same way.
        out("writew", kWin + off + 0x11, 0xBEEF);
        EXPECT_EQ(in("readw", kWin + off + 0x11), c.lands ? 0xBEEFu : 0u);
        // Beyond the backend nothing answers.
        out("writeq", kWin + 512 * kMiB, v);
        EXPECT_EQ(in("readq", kWin + 512 * kMiB), 0u);
    }
    // Uncommitting takes the mapping away again.
    decoder0(kCompA, 0, 0, false);
    EXPECT_EQ(in("readq", kWin + 0x5000), 0u);
    out("writeq", kWin + 0x5000, 1);
    EXPECT_EQ(file_qword(file_a_, 0x5000), pat + 5);
    // A reset of the device (secondary bus reset at the root port)
    // uncommits its decoders, and their mappings go too.
    decoder0(kCompA, kWin, 256 * kMiB);
    EXPECT_EQ(in("readq", kWin + 0x5000), pat + 5);
    pci_write(12, 0, 0x3C, 1u << 22);
    pci_write(12, 0, 0x3C, 0);
    EXPECT_EQ(in("readq", kWin + 0x5000), 0u);
}

// A window over two host bridges, 256-byte granularity: consecutive
// 256-byte pieces alternate between the devices behind them, each device
// decoding its own half (two-way decoders, routed on every access).
TEST_F(CxlFmwYtest, InterleavedWindowAlternatesBetweenHostBridges)
{
    start_window(true);
    decoder0(kCompA, kWin, 512 * kMiB, true, 1);
    decoder0(kCompC, kWin, 512 * kMiB, true, 1);
    struct {
        uint64_t hpa_off;
        bool second;      // behind cxl.2
        uint64_t dpa;
    } cases[] = {
        {0x000, false, 0x000}, {0x100, true, 0x000}, {0x208, false, 0x108},
        {0x3F0, true, 0x1F0}, {0x10000400, false, 0x8000200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hpa_off);
        uint64_t v = 0xA5A5000000000000ull | c.hpa_off;
        out("writeq", kWin + c.hpa_off, v);
        EXPECT_EQ(in("readq", kWin + c.hpa_off), v);
        EXPECT_EQ(file_qword(c.second ? file_c_ : file_a_, c.dpa), v);
        EXPECT_NE(file_qword(c.second ? file_a_ : file_c_, c.dpa), v);
    }
}

TEST_F(CxlFmwYtest, CedtAndHostBridgeDescription)
{
    if (system("iasl -v >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "iasl is not installed (package acpica-tools)";
    }
    start_window();
    std::vector<uint8_t> blob = fw_cfg_file("etc/acpi/tables");
    ASSERT_FALSE(blob.empty());
    // iasl of Debian 12 decodes the CEDT header only: the structures are
    // compared as bytes.
    std::string cedt = table_text(blob, "CEDT");
    ASSERT_NE(cedt.find("Table Length : 0000006C"), std::string::npos) << cedt;
    const std::vector<uint8_t> body = {
        // Host bridge: UID 12, CXL 2.0, registers at 4 GiB, 64 KiB.
        0x00, 0x00, 0x20, 0x00, 0x0C, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0,
        // Window: base 4 GiB + 256 MiB, 4 GiB, one way, 256 bytes,
        // restrictions 0x2F, QoS group 0, target UID 12.
        0x01, 0x00, 0x28, 0x00, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0,
        0, 0, 0, 0, 0x01, 0, 0, 0, 0x00, 0x00, 0, 0, 0, 0, 0, 0,
        0x2F, 0x00, 0x00, 0x00, 0x0C, 0, 0, 0};
    size_t at = 64;
    while (at + 8 <= blob.size() && std::string((const char *)blob.data() + at, 4) != "CEDT") {
        at += le(blob, at + 4, 4);
    }
    ASSERT_LE(at + 36 + body.size(), blob.size());
    EXPECT_EQ(std::vector<uint8_t>(blob.begin() + at + 36, blob.begin() + at + 36 + body.size()), body);

    std::string dsdt = table_text(blob, "DSDT");
    at = dsdt.find("Device (CL0C)");
    ASSERT_NE(at, std::string::npos) << dsdt;
    std::string cl = dsdt.substr(at, dsdt.find("Device (", at + 1) - at);
    for (const char *want : {"Name (_HID, \"ACPI0016\")", "EisaId (\"PNP0A08\")", "EisaId (\"PNP0A03\")",
                             "Name (_UID, 0x0C)", "Method (_OSC", "ToUUID (\"68f2d50b-c469-4d8a-bd3d-941a103fd3fc\")",
                             "CreateDWordField (Arg3, 0x10, CDW5)"}) {
        EXPECT_NE(cl.find(want), std::string::npos) << want << " in\n" << cl;
    }
    at = dsdt.find("Device (CXLM)");
    ASSERT_NE(at, std::string::npos) << dsdt;
    std::string cxlm = dsdt.substr(at, 1200);
    for (const char *want : {"Name (_HID, \"ACPI0017\")", "Method (_DSM",
                             "ToUUID (\"f365f9a6-a7de-4071-a66a-b40c0b4f8e52\")"}) {
        EXPECT_NE(cxlm.find(want), std::string::npos) << want << " in\n" << cxlm;
    }
}

TEST_F(CxlFmwYtest, Refusals)
{
    const std::string pxb = "pxb-cxl,bus_nr=12,bus=pcie.0,id=cxl.1";
    struct Case {
        const char *name;
        std::string props;
        std::vector<std::string> devices;
        const char *message;
    } cases[] = {
        {"window of 384 MiB", ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=0x18000000", {pxb},
         "Size of a CXL fixed memory window must be a multiple of 256MiB"},
        {"five targets",
         ",cxl=on,cxl-fmw.0.targets.0=a,cxl-fmw.0.targets.1=b,cxl-fmw.0.targets.2=c,"
         "cxl-fmw.0.targets.3=d,cxl-fmw.0.targets.4=e,cxl-fmw.0.size=4G",
         {}, "Interleave ways: 5 not supported"},
        {"granularity", ",cxl=on,cxl-fmw.0.targets.0=cxl.1,cxl-fmw.0.size=4G,cxl-fmw.0.interleave-granularity=300",
         {pxb}, "Interleave granularity: 300 invalid"},
        {"unknown target", ",cxl=on,cxl-fmw.0.targets.0=nope,cxl-fmw.0.size=4G", {pxb},
         "Could not resolve CXLFM target nope"},
        {"host bridge without cxl=on", "", {pxb}, "CXL host bridges present, but cxl=off"},
        {"seventeen host bridges", ",cxl=on", {}, "Insufficient space for pxb cxl host register space"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.devices.empty() && strstr(c.message, "Insufficient")) {
            for (int i = 0; i < 17; i++) {
                c.devices.push_back("pxb-cxl,bus_nr=" + std::to_string(0x20 + 8 * i) + ",bus=pcie.0");
            }
        }
        std::vector<std::string> args = machine(c.props);
        for (const std::string &d : c.devices) {
            args.push_back("-device");
            args.push_back(d);
        }
        errors_.clear();
        start(args);
        std::string out = wait_engine_exit();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // On the i440FX board's conventional root bus.
    errors_.clear();
    start({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,cxl=on", "-vga", "none", "-nodefaults",
           "-accel", "ytest", "-device", "pxb-cxl,bus_nr=12"});
    EXPECT_NE(wait_engine_exit().find("pxb-cxl devices cannot reside on a PCI bus"), std::string::npos);
}

}  // namespace
