// "vmcoreinfo" as a guest kernel drives it: it finds "etc/vmcoreinfo" in
// the firmware-configuration directory, reads the host's formats and
// writes its note's place through fw_cfg DMA; a reset gives the file back
// empty. The machine refuses a second device and one without fw_cfg DMA.
#include <gtest/gtest.h>

#include "hw/input/input_engine_util.h"

namespace {

const unsigned kCtl = 0x510, kData = 0x511, kDma = 0x514;

// The select key of NAME from the file directory, or -1.
int find_file(InputEngine &e, const std::string &name)
{
    e.out("w", kCtl, 0x19);
    unsigned count = 0;
    for (int i = 0; i < 4; i++) count = count << 8 | e.inb(kData);
    for (unsigned f = 0; f < count; f++) {
        uint8_t entry[64];
        for (uint8_t &b : entry) b = (uint8_t)e.inb(kData);
        if (name == (const char *)entry + 8) return entry[4] << 8 | entry[5];
    }
    return -1;
}

std::vector<unsigned> read_file(InputEngine &e, int key)
{
    e.out("w", kCtl, (unsigned)key);
    std::vector<unsigned> bytes(16);
    for (unsigned &b : bytes) b = e.inb(kData);
    return bytes;
}

void memwrite(InputEngine &e, uint64_t addr, const std::vector<uint8_t> &bytes)
{
    char hex[3];
    std::string s = "0x";
    for (uint8_t b : bytes) {
        snprintf(hex, sizeof(hex), "%02x", b);
        s += hex;
    }
    EXPECT_EQ(e.cmd("write " + std::to_string(addr) + " " + std::to_string(bytes.size()) + " " + s), "OK");
}

TEST(VmcoreinfoEngine, GuestPublishesItsNoteThroughDma)
{
    InputEngine e({"-machine", "pc,vmport=off,smbus=off,acpi=off", "-vga", "none", "-nodefaults", "-device",
                   "vmcoreinfo"});
    ASSERT_TRUE(e.connected());
    int key = find_file(e, "etc/vmcoreinfo");
    ASSERT_GE(key, 0);
    const std::vector<unsigned> empty = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(read_file(e, key), empty);

    // The note: ELF format, 0x100 bytes at 0x12345000.
    const std::vector<uint8_t> note = {1, 0, 1, 0, 0, 1, 0, 0, 0, 0x50, 0x34, 0x12, 0, 0, 0, 0};
    memwrite(e, 0x2000, note);
    // Descriptor (big-endian): select | write, length 16, address 0x2000.
    memwrite(e, 0x1000, {(uint8_t)(key >> 8), (uint8_t)key, 0, 0x18, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0x20, 0});
    e.out("l", kDma, 0);
    e.out("l", kDma + 4, 0x00100000);  // 0x1000, byte-swapped by the big-endian register
    EXPECT_EQ(e.cmd("read 0x1000 4"), "OK 0x00000000");  // the transfer completed
    std::vector<unsigned> want(note.begin(), note.end());
    EXPECT_EQ(read_file(e, key), want);

    EXPECT_EQ(e.ymp().request(R"({"execute": "system_reset"})").find("\"return\""), 1u);
    EXPECT_EQ(read_file(e, key), empty);
}

TEST(VmcoreinfoEngine, RefusedTwiceOrWithoutDma)
{
    struct Case {
        std::vector<std::string> extra;
        const char *err;
    } const cases[] = {
        {{"-device", "vmcoreinfo", "-device", "vmcoreinfo"}, "at most one vmcoreinfo device is permitted"},
        {{"-global", "fw_cfg_io.dma_enabled=off", "-device", "vmcoreinfo"},
         "vmcoreinfo device requires fw_cfg with DMA"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"-machine", "pc,vmport=off,smbus=off,acpi=off", "-accel", "ytest",
                                         "-vga", "none", "-nodefaults", "-display", "none"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        int status = -1;
        std::string err;
        engine_run_batch(args, "", &status, &err);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
}

}  // namespace
