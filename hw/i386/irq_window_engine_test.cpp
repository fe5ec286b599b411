// Where a pending interrupt is taken once an instruction lets it in, under
// the translator: the BIOS image guests/irq_window.asm sends itself an IPI
// with interrupts off and unmasks it by STI (after the instruction in its
// shadow), POPF, IRETQ, SYSRET to ring 3 and a CR8 write below the vector's
// priority, each checked at the exact instruction, after running all five
// many times with nothing pending; then an interrupt held behind a clear IF
// through many blocks that end where one could come in, and an NMI taken
// with IF clear whose handler holds a second one until its IRETQ. Both
// ways the translator ends such blocks: looking the next block up unless a
// request is pending, and always going back to the execution loop
// (ORVIK_TCG_EOB_LOOKUP=0); both ways the loop treats a request the masks
// keep out: tested without the big lock, or always under it
// (ORVIK_TCG_MASKED_IRQ=0).
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "system/engine_test_util.h"
#include "tests/guest-kit/guest_kit.h"

namespace {

struct WindowCase {
    const char *name;
    const char *lookup;  // ORVIK_TCG_EOB_LOOKUP for the engine
    const char *masked;  // ORVIK_TCG_MASKED_IRQ
    const char *machine;
};

void PrintTo(const WindowCase &c, std::ostream *os)
{
    *os << c.name;
}

class IrqWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(IrqWindow, PendingInterruptIsTakenRightWhereTheInstructionLetsItIn)
{
    const WindowCase &c = GetParam();
    setenv("ORVIK_TCG_EOB_LOOKUP", c.lookup, 1);
    setenv("ORVIK_TCG_MASKED_IRQ", c.masked, 1);
    EngineTestDir tmp("irq-window");
    const std::string log = tmp.path + "/debugcon.bin";
    EngineProcess e({"-machine", c.machine, "-accel", "tcg", "-cpu", "max", "-m", "32", "-bios",
                     std::string(HW_I386_GUEST_DIR) + "/irq_window.bin", "-display", "none",
                     "-nodefaults", "-chardev", "file,id=d,path=" + log, "-device",
                     "isa-debugcon,iobase=0x402,chardev=d", "-ymp", "stdio"},
                    tmp.path);
    unsetenv("ORVIK_TCG_EOB_LOOKUP");
    unsetenv("ORVIK_TCG_MASKED_IRQ");
    e.negotiate();
    GuestSerialFollower report(tmp.path, log);
    ASSERT_TRUE(report.wait(e, "E")) << report.text();
    const std::string out = report.text();
    // 300 rounds of the five cases with nothing pending: 1500, whose low
    // byte is 0xDC. Then each case: one interrupt between the IPI and the
    // read at the instruction where it must have been taken.
    EXPECT_EQ(out.substr(0, 2), std::string("L\xDC"));
    EXPECT_EQ(out.substr(2), std::string("S\1P\1I\1R\1C\1M\1N\1E", 15))
        << "a case's count is not 1: the interrupt came late (0), or early ('!': before the "
           "IPI was sent, or in the shadow of STI)";
    EXPECT_EQ(e.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, IrqWindow,
                         ::testing::Values(WindowCase{"LookupPc", "1", "1", "pc"},
                                           WindowCase{"LoopPc", "0", "1", "pc"},
                                           WindowCase{"LookupQ35", "1", "1", "q35"},
                                           WindowCase{"LookupLockedPc", "1", "0", "pc"},
                                           WindowCase{"LoopLockedQ35", "0", "0", "q35"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
