// The "testdev" back end behind a serial port: what the guest writes ends
// the engine with the status it asks for, and no write ever waits.
#include "system/ytest_engine_util.h"

namespace {

struct TestdevCase {
    const char *name;
    std::string bytes;  // written to the port, the last one ends the engine
    int status;
};

void PrintTo(const TestdevCase &c, std::ostream *os) { *os << c.name; }

class TestdevEngine : public YtestEngineFixture, public ::testing::WithParamInterface<TestdevCase> {};

TEST_P(TestdevEngine, GuestEndsTheEngine)
{
    const TestdevCase &c = GetParam();
    ASSERT_TRUE(start({"-machine", "pc-i440fx-11.1,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
                       "-accel", "ytest", "-chardev", "testdev,id=t", "-device", "isa-serial,chardev=t"}))
        << errors_;
    out("outb", 0x3FB, 0x03);  // 8N1
    // Every byte but the last is taken while the engine goes on answering.
    for (size_t i = 0; i + 1 < c.bytes.size(); i++) {
        out("outb", 0x3F8, (uint8_t)c.bytes[i]);
    }
    std::string last = "outb 0x3f8 " + hex((uint8_t)c.bytes.back()) + "\n";
    ASSERT_EQ(write(conn_, last.data(), last.size()), (ssize_t)last.size());
    EXPECT_EQ(end_engine(0), c.status) << errors_;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, TestdevEngine,
    ::testing::Values(TestdevCase{"SpacesNumberSpaceQ", "  3 q", 7}, TestdevCase{"QAlone", "q", 1},
                      TestdevCase{"OtherCommandsAreConsumed", "x 4y5q", 11},
                      TestdevCase{"NumberAfterLineEnds", "\r\n\t12\nq", 25},
                      // A full buffer without a packet is dropped: the 32
                      // spaces go, the rest is a packet of its own.
                      TestdevCase{"LongWhiteSpace", std::string(40, ' ') + "2q", 5},
                      TestdevCase{"LongNumber", std::string(35, '1') + "q", (111 * 2 + 1) & 0xFF},
                      // Only the low bits of a large number reach the status.
                      TestdevCase{"LargeNumber", "300q", (300 * 2 + 1) & 0xFF}),
    [](const ::testing::TestParamInfo<TestdevCase> &info) { return std::string(info.param.name); });

}  // namespace
