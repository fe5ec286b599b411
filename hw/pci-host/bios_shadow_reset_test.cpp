// The BIOS area across a reset on both boards: whatever the guest wrote
// into the shadow of 0xEE000-0xEFFFF (by the CPU after opening the PAM
// segment, or by a bus master's DMA, open or not), a reset through port
// 0xCF9 or over YMP gives the firmware its own bytes back there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_board_util.h"

namespace {

constexpr uint64_t kShadow = 0xee000, kTop = 0xfffee000;  // the same bytes of the image
constexpr size_t kLen = 0x2000;
constexpr uint32_t kEduBar = 0xfd000000;
constexpr uint64_t kBuf = 0x100000;

struct Board {
    const char *name, *machine;
    unsigned pam;  // the PAM register that holds the segment at 0xEC000
};

enum class Write { CpuOpen, DmaOpen, CpuLocked, DmaLocked };
struct WriteCase {
    const char *name;
    Write how;
};

class ShadowBoard : public YtestBoard {
public:
    explicit ShadowBoard(const Board &b)
        : YtestBoard({"-machine", b.machine, "-m", "64", "-accel", "ytest", "-vga", "none", "-nodefaults", "-device",
                      "edu,addr=5"},
                     "orvik-shadow"),
          pam_(b.pam)
    {
    }

    void cfg_byte(unsigned dev, unsigned reg, uint8_t v)
    {
        out("outl", 0xcf8, 0x80000000u | dev << 11 | (reg & ~3u));
        out("outb", 0xcfc + (reg & 3), v);
    }
    void cfg_long(unsigned dev, unsigned reg, uint32_t v)
    {
        out("outl", 0xcf8, 0x80000000u | dev << 11 | reg);
        out("outl", 0xcfc, v);
    }
    // Read-write RAM for the segments at 0xE8000 and 0xEC000, or PCI.
    void open_shadow(bool open) { cfg_byte(0, pam_, open ? 0x33 : 0x00); }

    // The edu device copies LEN bytes at SRC in RAM to DST by DMA.
    void edu_dma_to(uint64_t dst, uint64_t src, size_t len)
    {
        cfg_long(5, 0x10, kEduBar);
        cfg_long(5, 0x04, 0x6);
        for (size_t at = 0; at < len; at += 0x1000) {
            edu(src + at, 0x40000, 1);
            edu(0x40000, dst + at, 3);
        }
    }

private:
    void edu(uint64_t src, uint64_t dst, unsigned cmd)
    {
        out("writeq", kEduBar + 0x80, src);
        out("writeq", kEduBar + 0x88, dst);
        out("writeq", kEduBar + 0x90, 0x1000);
        out("writeq", kEduBar + 0x98, cmd);
        clock_step(200000000);
        EXPECT_EQ(in("readq", kEduBar + 0x98) & 1, 0u);
    }

    unsigned pam_;
};

TEST(BiosShadowReset, ResetGivesTheFirmwareItsBytesBack)
{
    const Board boards[] = {{"i440fx", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off", 0x5f},
                            {"q35", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", 0x96}};
    const WriteCase writes[] = {{"cpu-open", Write::CpuOpen},
                                {"dma-open", Write::DmaOpen},
                                {"cpu-locked", Write::CpuLocked},
                                {"dma-locked", Write::DmaLocked}};
    std::vector<uint8_t> junk(kLen);
    for (size_t i = 0; i < kLen; i++) junk[i] = (uint8_t)(0xa5 ^ i * 7);
    for (const Board &board : boards) {
        for (const WriteCase &w : writes) {
            for (bool by_ymp : {false, true}) {
                SCOPED_TRACE(std::string(board.name) + " " + w.name + (by_ymp ? " system_reset" : " 0xcf9"));
                ShadowBoard b(board);
                ASSERT_TRUE(b.connected());
                std::vector<uint8_t> image = b.mem_read(kTop, kLen);
                ASSERT_EQ(b.mem_read(kShadow, kLen), image);
                bool open = w.how == Write::CpuOpen || w.how == Write::DmaOpen;
                b.open_shadow(open);
                if (w.how == Write::CpuOpen || w.how == Write::CpuLocked) {
                    b.mem_write(kShadow, junk);
                } else {
                    b.mem_write(kBuf, junk);
                    b.edu_dma_to(kShadow, kBuf, kLen);
                }
                // Open, the shadow holds what was written; locked, the
                // image does not change.
                EXPECT_EQ(b.mem_read(kShadow, kLen) == junk, open);
                EXPECT_EQ(b.mem_read(kTop, kLen), image);
                if (by_ymp) {
                    EXPECT_EQ(b.ymp().request(R"({"execute": "system_reset"})"), R"({"return": {}})");
                } else {
                    b.out("outb", 0xcf9, 0x06);
                }
                // A round trip over YMP: the reset has been carried out.
                EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
                EXPECT_EQ(b.mem_read(kShadow, kLen), image);
                EXPECT_EQ(b.mem_read(kTop, kLen), image);
            }
        }
    }
}

}  // namespace
