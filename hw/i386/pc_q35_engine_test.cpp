// The Q35 board as the engine runs it: it starts under the test accelerator,
// answers the machine protocol, and its host bridge and LPC bridge answer
// configuration reads through 0xCF8/0xCFC and through the MMCONFIG window
// once firmware enables it; bad board options end the engine with their
// message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

const std::vector<std::string> kQ35 = {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
                                       "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256"};

class Q35Engine : public YtestEngineFixture {
protected:
    // The reply to a configuration read at ADDR (the 0xCF8 value).
    std::string cfg_read(uint32_t addr)
    {
        out("outl", 0xCF8, addr);
        return cmd("inl 0xcfc");
    }
};

TEST_F(Q35Engine, StartsAndAnswersWithTheChipsetIds)
{
    std::vector<std::string> args = kQ35;
    args.push_back("-ymp");
    args.push_back("stdio");
    ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n"
                            "{\"execute\": \"query-status\"}\n"))
        << errors_;
    ASSERT_TRUE(wait_output("\"status\"")) << errors_;

    struct Case {
        uint32_t addr;
        const char *reply;
    } cases[] = {
        {0x80000000, "OK 0x29c08086"},  // 00:00.0 MCH
        {0x80000008, "OK 0x6000000"},  // host bridge class, revision 0
        {0x8000F800, "OK 0x29188086"},  // 00:1f.0 LPC
        {0x8000F808, "OK 0x6010002"},  // ISA bridge class, revision 2
        {0x8000F860, "OK 0x80808080"},  // PIRQA..D routes off
        {0x8000FA00, "OK 0xffffffff"},  // 00:1f.2: no AHCI with sata=off
        {0x8000FB00, "OK 0xffffffff"},  // 00:1f.3: no SMBus with smbus=off
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cfg_read(c.addr), c.reply) << std::hex << c.addr;
    }

    // Firmware enables MMCONFIG at 0xB0000000: the same functions by address.
    EXPECT_EQ(cmd("outl 0xcf8 0x80000060"), "OK");
    EXPECT_EQ(cmd("outl 0xcfc 0xb0000001"), "OK");
    EXPECT_EQ(cmd("readl 0xb0000000"), "OK 0x0000000029c08086");
    EXPECT_EQ(cmd("readl 0xb00f8000"), "OK 0x0000000029188086");
}

TEST_F(Q35Engine, RamSplitsAtFourGiB)
{
    const struct {
        const char *ram;
        const char *limit;  // max-ram-below-4g, null: unset
        uint64_t below, above;
        bool warns;
    } cases[] = {
        {"2G", nullptr, 0x80000000, 0, false},
        {"2560M", nullptr, 0xA0000000, 0, false},
        {"2816M", nullptr, 0x80000000, 0x30000000, false},
        {"3G", nullptr, 0x80000000, 0x40000000, false},
        {"4G", "1536M", 0x60000000, 0xA0000000, true},
        {"3G", "1536M", 0x60000000, 0x60000000, false},
        {"4G", "3584M", 0x80000000, 0x80000000, false},
    };
    for (const auto &c : cases) {
        std::string machine = kQ35[1];
        if (c.limit) machine += std::string(",max-ram-below-4g=") + c.limit;
        std::vector<std::string> args = kQ35;
        args[1] = machine;
        args[args.size() - 1] = c.ram;
        errors_.clear();
        ASSERT_TRUE(start(args)) << errors_;
        std::string name = std::string(c.ram) + " " + (c.limit ? c.limit : "");
        // RAM keeps what is written; the PCI hole and the space above the
        // RAM do not.
        auto is_ram = [&](uint64_t addr) {
            mmio_write(addr, 0x5aa5c33c, 4);
            return mmio_read(addr, 4) == 0x5aa5c33c;
        };
        EXPECT_TRUE(is_ram(c.below - 0x1000)) << name;
        EXPECT_FALSE(is_ram(c.below + 0x1000)) << name;
        if (c.above) {
            EXPECT_TRUE(is_ram(0x100000000ull + c.above - 0x1000)) << name;
        }
        EXPECT_FALSE(is_ram(0x100000000ull + c.above + 0x1000)) << name;
        stop_engine();
        EXPECT_EQ(errors_.find("There is possibly poor performance as the ram size  (0x") !=
                      std::string::npos,
                  c.warns)
            << name << ": " << errors_;
    }
}

TEST_F(Q35Engine, BadBoardOptionsEndTheEngine)
{
    const struct {
        std::vector<std::string> extra;
        const char *machine;
        const char *message;
    } cases[] = {
        {{"-global", "mch.extended-tseg-mbytes=4096"}, nullptr,
         "invalid extended-tseg-mbytes value: 4096"},
        {{"-global", "ICH9-LPC.x-smi-cpu-hotplug=off"}, nullptr,
         "cpu hot-unplug requires cpu hot-plug"},
        {{}, "pc-q35-5.1", "unsupported machine type: \"pc-q35-5.1\""},
        {{}, "pc-q35-11.1,sata=maybe", "Parameter 'sata' expects 'on' or 'off'"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = kQ35;
        if (c.machine) args[1] = c.machine;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        errors_.clear();
        // The engine may connect to the test socket before it builds the
        // machine: either way it must end.
        start(args);
        EXPECT_EQ(end_engine(0), 1) << c.message << ": " << errors_;
        stop_engine();
        EXPECT_NE(errors_.find(c.message), std::string::npos) << errors_;
    }
}

}  // namespace
