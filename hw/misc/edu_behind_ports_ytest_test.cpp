// Bus-master DMA of functions behind PCI Express root ports on Q35, as the
// guest drives them through the test protocol: an "edu" present from the
// start (its bus-master view mapped with every other when the machine was
// complete) and one hot-plugged once the machine runs (mapped as it is
// realized). Both move bytes both ways with bus mastering on and none with
// it off, and answer where the guest moves their port's window and BAR.
#include "hw/misc/testdev_ytest_util.h"

#include <unistd.h>

namespace {

struct Function {
    const char *what;
    int port_slot;  // the root port on bus 0
    int bus;        // the port's secondary bus, where the edu sits
    uint32_t window;
};

const Function kFunctions[] = {
    {"edu present from the start", 2, 1, 0xFE000000},
    {"edu hot-plugged after start", 3, 2, 0xFE100000},
};

class EduBehindPortsYtest : public TestdevYtest {
protected:
    void SetUp() override
    {
        TestdevYtest::SetUp();
        const char *input =
            "{\"execute\": \"ymp_capabilities\"}\n"
            "{\"execute\": \"device_add\", \"arguments\": {\"driver\": \"edu\", \"id\": \"hot\", \"bus\": \"rp1\"}}\n"
            "{\"execute\": \"query-pci\"}\n";
        ASSERT_TRUE(start(q35({"-device", "pcie-root-port,id=rp0,chassis=1,slot=1,addr=2,io-reserve=0",
                               "-device", "pcie-root-port,id=rp1,chassis=1,slot=2,addr=3,io-reserve=0",
                               "-device", "edu,bus=rp0", "-ymp", "stdio"}),
                          input))
            << errors_;
        // The hot-plug is done once query-pci, sent after it, has answered.
        while (errors_.find("\"devices\"") == std::string::npos) {
            char buf[4096];
            ssize_t n = read(err_fd_, buf, sizeof(buf));
            ASSERT_GT(n, 0) << errors_;
            errors_.append(buf, (size_t)n);
        }
        ASSERT_EQ(errors_.find("\"error\""), std::string::npos) << errors_;
    }

    void cfg_out(int bus, int slot, int off, const char *op, uint32_t v)
    {
        out("outl", 0xCF8, 0x80000000u | bus << 16 | slot << 11 | (off & 0xFC));
        out(op, 0xCFC + (off & 3), v);
    }
    uint32_t cfg_inl(int bus, int slot, int off)
    {
        out("outl", 0xCF8, 0x80000000u | bus << 16 | slot << 11 | (off & 0xFC));
        return (uint32_t)in("inl", 0xCFC);
    }

    // The port forwards bus f.bus and a 1 MiB window at `at`; the edu's
    // BAR 0 (1 MiB) fills the window.
    void place(const Function &f, uint32_t at, uint16_t edu_command)
    {
        cfg_out(0, f.port_slot, 0x18, "outl", (uint32_t)(f.bus << 16 | f.bus << 8));
        // Slot control (PCI Express capability at 0x54): power on, power
        // indicator on, attention indicator off, as the guest's hot-plug
        // driver leaves a slot it enumerated.
        cfg_out(0, f.port_slot, 0x54 + 0x18, "outw", 0x01C0);
        cfg_out(0, f.port_slot, 0x20, "outl", (at >> 16) | (at & 0xFFF00000u));
        cfg_out(0, f.port_slot, 0x04, "outw", 0x0006);
        cfg_out(f.bus, 0, 0x10, "outl", at);
        cfg_out(f.bus, 0, 0x04, "outw", edu_command);
    }

    // One edu DMA of 8 bytes; true when it ended.
    bool dma(uint32_t bar, uint64_t src, uint64_t dst, uint64_t cmd)
    {
        out("writeq", bar + 0x80, src);
        out("writeq", bar + 0x88, dst);
        out("writeq", bar + 0x90, 8);
        out("writeq", bar + 0x98, cmd);
        clock_step(100 * 1000 * 1000);
        return (in("readq", bar + 0x98) & 1) == 0;
    }
};

TEST_F(EduBehindPortsYtest, DmaAndMovedWindows)
{
    const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Function &f : kFunctions) {
        SCOPED_TRACE(f.what);
        EXPECT_EQ(cfg_inl(f.bus, 0, 0), 0xFFFFFFFFu) << "no bus behind the port yet";
        place(f, f.window, 0x0006);
        ASSERT_EQ(cfg_inl(f.bus, 0, 0), 0x11E81234u);
        struct Case {
            const char *what;
            uint16_t command;
            bool moved;
        } const cases[] = {
            {"bus mastering on", 0x0006, true},
            {"bus mastering off", 0x0002, false},
            {"bus mastering on again", 0x0006, true},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            place(f, f.window, c.command);
            ASSERT_EQ(in("readl", f.window), 0x010000EDu) << "the edu answers in its port's window";
            EXPECT_EQ(cmd("write 0x10000 8 0x0102030405060708"), "OK");
            fill(0x20000, 8, 0xEE);
            // Guest memory into the edu's buffer, then out of it again.
            EXPECT_TRUE(dma(f.window, 0x10000, 0x40000, 1));
            EXPECT_TRUE(dma(f.window, 0x40000, 0x20000, 1 | 2));
            EXPECT_EQ(mem_read(0x20000, 8), c.moved ? bytes : std::vector<uint8_t>(8, 0xEE));
        }
        // The guest moves the window and the BAR: the edu answers at the
        // new place only, and its DMA still works.
        const uint32_t moved = f.window + 0x00800000;
        place(f, moved, 0x0006);
        EXPECT_EQ(in("readl", moved), 0x010000EDu);
        EXPECT_NE(in("readl", f.window), 0x010000EDu);
        fill(0x20000, 8, 0xEE);
        EXPECT_TRUE(dma(moved, 0x40000, 0x20000, 1 | 2));
        EXPECT_EQ(mem_read(0x20000, 8), bytes);
        // Closing the port's memory window hides the edu.
        cfg_out(0, f.port_slot, 0x20, "outl", 0x0000FFF0);
        EXPECT_NE(in("readl", moved), 0x010000EDu);
    }
}

}  // namespace
