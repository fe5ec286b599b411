// The persistent memory region through the test protocol: its capability
// and registers, BAR 4 showing the backend only while PMRCTL.EN is set,
// guest writes through the BAR and command data at the controller base
// address reaching the backend's file, a window that would wrap, the
// realize refusals and the migration blocker.

#include <string>
#include <vector>

#include "hw/nvme/nvme_ytest_fixture.h"
#include "system/engine_test_util.h"

namespace {

using namespace nvme_ytest;

// Guest-physical address where start_with_pmr places BAR 4. The region's registers are reached
// separately, from kBar + 0xE00 on.
constexpr uint64_t kPmr = 0xC0000000;
constexpr uint64_t kPmrSize = 1 << 20;

class NvmePmrYtest : public NvmeYtest {
protected:
    std::string pmr_file() { return dir_ + "/pmr.img"; }

    // The size and id are parameters so that the refusal cases can ask for a bad size. With
    // share=on, stores into the mapping reach the file itself, which is what lets file_bytes
    // observe them.
    std::vector<std::string> backend(uint64_t size = kPmrSize, const std::string &id = "pmr")
    {
        return {"-object", "memory-backend-file,id=" + id + ",mem-path=" + pmr_file() +
                               ",size=" + std::to_string(size) + ",share=on"};
    }

    void start_with_pmr()
    {
        start_q35(",pmrdev=pmr", backend());
        // Offset 0x20 is BAR 4, and 0xC marks it as 64-bit and prefetchable, so the register at
        // 0x24 holds the upper address half and must be 0 for kPmr.
        cfg_write(0x20, (uint32_t)kPmr | 0xC);
        cfg_write(0x24, 0);
    }

    // Reads the backend's file directly instead of through the device, so a test can tell what
    // landed in the region even while BAR 4 hides it.
    std::vector<uint8_t> file_bytes(uint64_t off, size_t len)
    {
        std::vector<uint8_t> b(len);
        int fd = open(pmr_file().c_str(), O_RDONLY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pread(fd, b.data(), len, (off_t)off), (ssize_t)len);
        close(fd);
        return b;
    }
};

TEST_F(NvmePmrYtest, RegistersAndBarFollowEnable)
{
    start_with_pmr();
    EXPECT_EQ((in("readq", kBar + 0x00) >> 56) & 3, 1u) << "CAP.PMRS without CAP.CMBS";
    // 0x898 sets bits 3, 4, 7 and 11: read and write data support, BAR number 4 in bits 7:5, and a
    // PMRSTS read as the write barrier. Bit 24 announces that the controller memory space is
    // supported.
    EXPECT_EQ(in("readl", kBar + 0xE00), 0x01000898u) << "PMRCAP";
    EXPECT_EQ(in("readl", kBar + 0xE04), 0u) << "PMRCTL";
    EXPECT_EQ(in("readl", kBar + 0xE08), 0u) << "PMRSTS";

    // Read-only registers keep their values.
    for (uint64_t reg : {0xE00, 0xE08, 0xE0C, 0xE10}) {
        uint64_t before = in("readl", kBar + reg);
        out("writel", kBar + reg, 0xFFFFFFFF);
        EXPECT_EQ(in("readl", kBar + reg), before) << std::hex << reg;
    }

    // While disabled, BAR 4 does not reach the backend.
    out("writel", kPmr + 0x100, 0x11223344);
    EXPECT_EQ(file_bytes(0x100, 4), std::vector<uint8_t>(4, 0));

    out("writel", kBar + 0xE04, 1);
    EXPECT_EQ(in("readl", kBar + 0xE04), 1u);
    EXPECT_EQ(in("readl", kPmr + 0x100), 0u) << "the disabled write did not land";
    out("writeq", kPmr + 0x200, 0x8877665544332211ull);
    EXPECT_EQ(in("readq", kPmr + 0x200), 0x8877665544332211ull);
    EXPECT_EQ(in("readl", kBar + 0xE08), 0u) << "PMRSTS read as the write barrier";
    // The file holds the value in little-endian order, so the lowest byte, 0x11, comes first.
    EXPECT_EQ(file_bytes(0x200, 8), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));

    // Disabling hides the region again and reports it not ready.
    out("writel", kBar + 0xE04, 0);
    EXPECT_EQ(in("readl", kBar + 0xE08) & 0x100, 0x100u) << "PMRSTS.NRDY";
    EXPECT_NE(in("readq", kPmr + 0x200), 0x8877665544332211ull);
    out("writel", kBar + 0xE04, 1);
    EXPECT_EQ(in("readl", kBar + 0xE08), 0u);
    EXPECT_EQ(in("readq", kPmr + 0x200), 0x8877665544332211ull) << "the data persisted";
}

TEST_F(NvmePmrYtest, CommandsReachTheRegionAtItsBase)
{
    start_with_pmr();
    const uint64_t base = 0x8000000;  // a controller address over guest RAM
    // The upper half goes first because the write to the lower half carries the enable bit, 2, and
    // so puts the whole base into effect.
    out("writel", kBar + 0xE18, 0);
    out("writel", kBar + 0xE14, (uint32_t)base | 2);
    EXPECT_EQ(in("readl", kBar + 0xE08) & 0x1000, 0u) << "no CBAI";
    enable();
    Cmd id;
    id.opc = 0x06;
    id.prp1 = base + 0x3000;
    id.cdw10 = 1;
    ASSERT_EQ(admin(id).status, 0);
    // The model number starts at byte 24 of the Identify Controller data, and the expected text is
    // 14 characters long. The test body never sets PMRCTL.EN, so this path does not depend on BAR
    // 4 being open.
    std::vector<uint8_t> model = file_bytes(0x3000 + 24, 14);
    EXPECT_EQ(std::string(model.begin(), model.end()), "YAVO NVMe Ctrl");

    // A block read into the region, then one that runs past its end.
    create_io_queues();
    Cmd rd;
    rd.opc = 0x02;
    rd.nsid = 1;
    rd.prp1 = base + 0x4000;
    rd.cdw12 = 0;
    ASSERT_EQ(io(rd).status, 0);
    std::vector<uint8_t> blk = file_bytes(0x4000, 512);
    for (size_t k = 0; k < blk.size(); k++) ASSERT_EQ(blk[k], disk_byte(k)) << k;
    // Only 0x100 bytes are left before the region's end, half of the 512-byte block.
    rd.prp1 = base + kPmrSize - 0x100;
    EXPECT_NE(io(rd).status, 0) << "a transfer past the region's end";
    // Region and guest RAM in one mapping.
    id.prp1 = base + kPmrSize - 0x800;
    // Identify returns 4096 bytes: the first 0x800 would fill the region's tail and the other
    // 0x800 would go to guest RAM. The expected status is Invalid Use of Controller Memory Buffer
    // (0x12) with the do-not-retry bit 0x4000.
    id.prp2 = kData;
    EXPECT_EQ(admin(id).status, 0x4012);

    // A base whose window would wrap is refused and disables the window.
    out("writel", kBar + 0xE18, 0xFFFFFFFF);
    // Together the halves give base 0xFFFFFFFFFFFFF000, only 4 KiB below the top of the address
    // space, so adding the 1 MiB size would overflow 64 bits.
    out("writel", kBar + 0xE14, 0xFFFFF002);
    EXPECT_EQ(in("readl", kBar + 0xE08) & 0x1000, 0x1000u) << "PMRSTS.CBAI";
    id.prp1 = base + 0x5000;
    id.prp2 = 0;
    mem_write(base + 0x5000, std::vector<uint8_t>(64, 0));
    ASSERT_EQ(admin(id).status, 0);
    // With the window off, the same address means plain guest RAM, so the model number must not
    // show up in the file.
    EXPECT_EQ(file_bytes(0x5000 + 24, 4), std::vector<uint8_t>(4, 0)) << "went to guest RAM";
}

// One configuration the engine must refuse: device is appended to the nvme options, size goes to
// the backend, second adds another controller on the same backend, and message is a part of the
// expected error text.
struct RefusalCase {
    const char *name;
    std::string device;
    uint64_t size;
    bool second;
    const char *message;
};

TEST_F(NvmePmrYtest, RealizeRefusals)
{
    // 3 MiB is not a power of two; the other two cases keep the valid 1 MiB size so that only the
    // BAR layout or the shared backend can cause the refusal.
    const RefusalCase cases[] = {
        {"size", ",pmrdev=pmr", 3 << 20, false, "pmr backend size needs to be power of 2 in size"},
        {"bars", ",pmrdev=pmr,msix-exclusive-bar=on", kPmrSize, false,
         "not enough BARs available to enable PMR"},
        {"busy", ",pmrdev=pmr", kPmrSize, true, "can't use already busy memdev: pmr"},
    };
    for (const RefusalCase &c : cases) {
        // Drops the previous case's output so that an old message cannot satisfy this case.
        errors_.clear();
        std::vector<std::string> args = {
            "-machine", "pc-q35-11.1", "-nodefaults", "-accel", "ytest", "-m", "128",
            "-device", "nvme,serial=P1,addr=04.0" + c.device};
        std::vector<std::string> b = backend(c.size);
        args.insert(args.end(), b.begin(), b.end());
        if (c.second) {
            args.push_back("-device");
            args.push_back("nvme,serial=P2,addr=05.0,pmrdev=pmr");
        }
        start(args);  // the engine may connect before the device fails
        std::string text = wait_engine_exit();
        EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    }
}

TEST(NvmePmrMigrate, BufferAndRegionBlockMigration)
{
    EngineTestDir tmp("nvme-pmr");
    std::string dir = tmp.path;
    {
        // Both a controller memory buffer and a persistent region are configured, so the one error
        // must name both.
        EngineProcess engine({"-machine", "pc-q35-11.1", "-nodefaults", "-S", "-m", "128",
                              "-object", "memory-backend-ram,id=pmr,size=1M",
                              "-device", "nvme,id=n0,serial=PMR-1,cmb_size_mb=1,pmrdev=pmr", "-ymp", "stdio"},
                             dir + "/engine");
        engine.negotiate();
        std::string reply;
        reply = engine.request(R"({"execute": "migrate", "arguments": {"uri": "file:)" + dir + "/state\"}}");
        // The refusal may come as a direct error reply or as a migration that fails later. Only
        // the second needs polling, which also stops on "completed" or an empty reply, so an
        // unexpected success fails the check below instead of looping forever.
        if (reply.find("\"error\"") == std::string::npos) {
            do {
                reply = engine.request(R"({"execute": "query-migrate"})");
            } while (!reply.empty() && reply.find("\"failed\"") == std::string::npos &&
                     reply.find("\"completed\"") == std::string::npos);
        }
        EXPECT_NE(reply.find("Migration is not supported for CMB, PMR"), std::string::npos) << reply;
        EXPECT_EQ(engine.quit(), 0);
    }
}

}  // namespace
