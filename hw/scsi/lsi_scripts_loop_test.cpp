// lsi53c895a SCRIPTS that never end, as a hostile guest writes them: long
// memory moves into RAM, out of and into unassigned space, jumping back
// for ever. The guest may loop as long as it likes, but every run of the
// processor does a bounded amount of work, so the test protocol, YMP,
// system_reset and quit keep being answered while it loops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_board_util.h"

namespace {

constexpr unsigned kDev = 4;
constexpr uint32_t kMmio = 0xfebf0000, kRam = 0xfebf2000;
constexpr uint32_t kProg = 0x100000;
// RAM ends at 512 MiB: 0x20100000 is unassigned.
constexpr uint32_t kSrc = 0x1000000, kDstRam = 0x4000000, kHole = 0x20100000;

class LsiBoard : public YtestBoard {
public:
    LsiBoard()
        : YtestBoard({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-m", "512", "-accel",
                      "ytest", "-vga", "none", "-nodefaults", "-device", "lsi53c895a,id=lsi,addr=4"},
                     "orvik-lsi-loop")
    {
    }

    // One command whose answer must come while the guest loops: a stuck
    // engine gives no answer in a minute (no well-behaved run comes near).
    bool answered(const std::string &line, std::string *reply = nullptr)
    {
        std::string out = line + "\n";
        if (write(connection(), out.data(), out.size()) != (ssize_t)out.size()) return false;
        std::string r;
        for (;;) {
            pollfd p{connection(), POLLIN, 0};
            if (poll(&p, 1, 60000) != 1) return false;
            char c;
            if (read(connection(), &c, 1) != 1) return false;
            if (c != '\n') {
                r += c;
                continue;
            }
            if (r.rfind("IRQ", 0) == 0) {
                r.clear();
                continue;
            }
            if (reply) *reply = r;
            return true;
        }
    }

    void cfg(unsigned reg, uint32_t v)
    {
        out("outl", 0xcf8, 0x80000000u | kDev << 11 | reg);
        out("outl", 0xcfc, v);
    }
};

struct LoopCase {
    const char *name;
    uint32_t src, dst;
};

TEST(LsiScriptsLoop, EndlessLongMovesLeaveTheEngineAnswering)
{
    const LoopCase cases[] = {
        {"into-unassigned", kSrc, kHole},
        {"out-of-unassigned", kHole, kDstRam},
        {"ram-to-ram", kSrc, kDstRam},
    };
    for (const LoopCase &c : cases) {
        SCOPED_TRACE(c.name);
        LsiBoard b;
        ASSERT_TRUE(b.connected());
        b.cfg(0x10, 0xc000);
        b.cfg(0x14, kMmio);
        b.cfg(0x18, kRam);
        b.cfg(0x04, 0x7);
        // MOVE MEMORY of 16 MiB - 1 bytes, then JUMP back to it.
        const uint32_t prog[] = {0xc0000000u | 0xffffff, c.src, c.dst, 0x80080000u, kProg};
        std::vector<uint8_t> bytes;
        for (uint32_t w : prog)
            for (int i = 0; i < 4; i++) bytes.push_back((uint8_t)(w >> (8 * i)));
        b.mem_write(kProg, bytes);
        // Starting it answers, and the processor stays running.
        std::string r;
        ASSERT_TRUE(b.answered("writel " + YtestAccess::hex(kMmio + 0x2c) + " " + YtestAccess::hex(kProg)));
        ASSERT_TRUE(b.answered("readb " + YtestAccess::hex(kMmio + 0x15), &r));
        EXPECT_EQ(strtoul(r.c_str() + 3, nullptr, 16) & 0x02, 0x02u) << r;
        // Its timer keeps it going, a run at a time.
        for (int i = 0; i < 4; i++) ASSERT_TRUE(b.answered("clock_step 1000000")) << i;
        ASSERT_TRUE(b.answered("readb " + YtestAccess::hex(kMmio + 0x15), &r));
        EXPECT_EQ(strtoul(r.c_str() + 3, nullptr, 16) & 0x02, 0x02u) << r;
        EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
        // A reset stops the processor; quit ends the engine.
        EXPECT_EQ(b.ymp().request(R"({"execute": "system_reset"})"), R"({"return": {}})");
        ASSERT_TRUE(b.answered("clock_step 1000000"));
        b.cfg(0x14, kMmio);
        b.cfg(0x04, 0x7);
        ASSERT_TRUE(b.answered("readb " + YtestAccess::hex(kMmio + 0x15), &r));
        EXPECT_EQ(strtoul(r.c_str() + 3, nullptr, 16) & 0x02, 0u) << r;
        EXPECT_EQ(b.quit(), 0);
    }
}

}  // namespace
