// The Cirrus adapter's registers, banking and BitBLT engine as the guest
// sees them, through the test protocol on the i440FX board; each case is a
// script of accesses with the values they must give, run after a reset.
#include "hw/display/display_test_util.h"

namespace {

const std::vector<std::string> kBoard = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                         "-nodefaults", "-vga", "cirrus", "-accel", "ytest", "-S"};

// One named script for DisplayBoard::run. Steps with an equals sign carry the value the read must
// give, and the name identifies the case.
struct RegCase {
    const char *name;
    std::vector<std::string> script;
};

// GR register writes through ports 0x3ce/0x3cf.
std::vector<std::string> gr(std::initializer_list<std::pair<int, int>> regs)
{
    // Keeps the order of the pairs, because some registers act when written. The pair {0x20, 15}
    // becomes "outb 0x3ce 0x20" followed by "outb 0x3cf 0xf".
    std::vector<std::string> out;
    for (auto [index, value] : regs) {
        char a[32], b[32];
        snprintf(a, sizeof(a), "outb 0x3ce 0x%x", index);
        snprintf(b, sizeof(b), "outb 0x3cf 0x%x", value);
        out.push_back(a);
        out.push_back(b);
    }
    return out;
}

// Takes the left side by value, so chains that begin with kLinearBank extend a copy and leave the
// shared prefix unchanged. The prefixes are defined above kCases because objects in one file are
// initialised from top to bottom.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Extended 8-bit mode with bank 0 at video memory 0 (the window at 0xa0000
// shows the first 32 KiB), and a 16-byte foreground fill of two lines at
// 0x10 with pitch 0x20.
const std::vector<std::string> kLinearBank = {"outb 0x3c4 0x7", "outb 0x3c5 0x1"};
// The write of GR31 stays last, since its bit 0x02 starts the blit with whatever the other
// registers hold. GR20 = 15 and GR22 = 1 mean 16 bytes by 2 lines, and GR32 = 0x0d is the plain
// source operation.
const std::vector<std::string> kFill = gr({{0x01, 0x5a}, {0x20, 15}, {0x21, 0}, {0x22, 1}, {0x23, 0}, {0x24, 0x20},
                                           {0x25, 0}, {0x28, 0x10}, {0x29, 0}, {0x2a, 0}, {0x30, 0xc0},
                                           {0x33, 0x04}, {0x32, 0x0d}, {0x31, 0x02}});

// The expected values follow from the register arithmetic. In the bank case GR09 = 0xff in 16 KiB
// units gives 0x3fc000, leaving 0x4000 bytes below 4 MiB, so 0xa3fff answers and 0xa4000 reads
// 0xff. In the CPU copy a width of 10 is padded to 12 bytes, and three lines need 36: after 35
// GR31 still shows 0x3, and one more byte brings it to 0. The hidden DAC needs a read of 0x3c8 and
// four reads of 0x3c6 before the fifth reaches its data.
const RegCase kCases[] = {
    {"hidden dac after reset and after a 0x3c8 read",
     {"inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff",
      "inb 0x3c8 = *", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff",
      "outb 0x3c6 0x1", "inb 0x3c8 = *", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff", "inb 0x3c6 = 0xff",
      "inb 0x3c6 = 0xff", "inb 0x3c6 = 0x1"}},
    {"extension unlock and chip identity",
     {"outb 0x3c4 0x6", "outb 0x3c5 0x12", "inb 0x3c5 = 0x12", "outb 0x3c5 0x92", "inb 0x3c5 = 0x12",
      "outb 0x3c5 0x13", "inb 0x3c5 = 0x0f", "outb 0x3c4 0x17", "inb 0x3c5 = 0x20", "outb 0x3b4 0x27",
      "inb 0x3b5 = 0xb8", "outb 0x3c4 0x90", "outb 0x3c5 0x10", "outb 0x3c4 0x10", "inb 0x3c5 = 0x10",
      "outb 0x3c4 0x05", "inb 0x3c5 = 0"}},
    {"GR00 keeps the full byte in its shadow",
     {"outb 0x3ce 0x0", "outb 0x3cf 0xa5", "inb 0x3cf = 0xa5", "outb 0x3ce 0x3a", "inb 0x3cf = 0xff"}},
    {"pci identity and bars",
     {"outl 0xcf8 0x80001000", "inl 0xcfc = 0x00b81013", "outl 0xcf8 0x80001008", "inl 0xcfc = 0x03000000",
      "outl 0xcf8 0x80001010", "outl 0xcfc 0xffffffff", "inl 0xcfc = 0xfe000008", "outl 0xcf8 0x80001014",
      "outl 0xcfc 0xffffffff", "inl 0xcfc = 0xfffff000"}},
    {"a bank at the end of video memory stops there",
     kLinearBank + gr({{0x0b, 0x20}, {0x09, 0xff}}) +
         std::vector<std::string>{"writeb 0xa0000 0x77", "readb 0xa0000 = 0x77", "writeb 0xa3fff 0x66",
                                  "readb 0xa3fff = 0x66", "writeb 0xa4000 0x55", "readb 0xa4000 = 0xff",
                                  "readb 0xa7fff = 0xff", "readb 0xa8000 = 0xff"}},
    {"solid fill",
     kLinearBank + kFill +
         std::vector<std::string>{"readb 0xa0010 = 0x5a", "readb 0xa001f = 0x5a", "readb 0xa0020 = 0",
                                  "readb 0xa0030 = 0x5a", "readb 0xa003f = 0x5a", "readb 0xa0040 = 0",
                                  "readb 0xa000f = 0", "outb 0x3ce 0x31", "inb 0x3cf = 0"}},
    {"forward copy, and a pitch below the width draws nothing",
     kLinearBank + kFill +
         gr({{0x30, 0}, {0x33, 0}, {0x2c, 0x10}, {0x2d, 0}, {0x2e, 0}, {0x26, 0x20}, {0x27, 0},
             {0x28, 0x00}, {0x29, 0x01}, {0x31, 0x02}}) +
         std::vector<std::string>{"readb 0xa0100 = 0x5a", "readb 0xa010f = 0x5a", "readb 0xa0120 = 0x5a",
                                  "readb 0xa0110 = 0"} +
         gr({{0x31, 0}, {0x24, 8}, {0x29, 0x02}, {0x31, 0x02}}) +
         std::vector<std::string>{"readb 0xa0200 = 0", "outb 0x3ce 0x31", "inb 0x3cf = 0"}},
    {"unknown raster operation draws nothing",
     kLinearBank + gr({{0x01, 0x5a}, {0x20, 3}, {0x22, 0}, {0x24, 0x20}, {0x28, 0x10}, {0x30, 0xc0},
                       {0x33, 0x04}, {0x32, 0x06}, {0x31, 0x02}}) +
         std::vector<std::string>{"readb 0xa0010 = 0", "outb 0x3ce 0x32", "outb 0x3cf 0x77", "outb 0x3ce 0x31",
                                  "outb 0x3cf 0", "outb 0x3cf 0x2", "readb 0xa0010 = 0"}},
    {"blits past video memory are refused",
     kLinearBank + gr({{0x01, 0x5a}, {0x20, 0xff}, {0x21, 0x1f}, {0x22, 0xff}, {0x23, 0x1f}, {0x24, 0xff},
                       {0x25, 0x1f}, {0x28, 0xf0}, {0x29, 0xff}, {0x2a, 0x3f}, {0x30, 0}, {0x32, 0x0d},
                       {0x26, 0xff}, {0x27, 0x1f}, {0x2c, 0}, {0x2d, 0}, {0x2e, 0}, {0x31, 0x02}}) +
         std::vector<std::string>{"outb 0x3ce 0x31", "inb 0x3cf = 0", "readb 0xa0000 = 0"} +
         gr({{0x30, 0x01}, {0x28, 0}, {0x29, 0}, {0x2a, 0}, {0x31, 0}, {0x31, 0x02}}) +
         std::vector<std::string>{"outb 0x3ce 0x31", "inb 0x3cf = 0", "readb 0xa0000 = 0"}},
    {"cpu to video copy takes 12 bytes per line",
     kLinearBank + gr({{0x20, 9}, {0x22, 2}, {0x24, 0x20}, {0x28, 0x00}, {0x29, 0x03}, {0x30, 0x04},
                       {0x32, 0x0d}, {0x31, 0x02}}) +
         std::vector<std::string>{"outb 0x3ce 0x31", "inb 0x3cf = 0x3", "write 0xa0000 35 0x" +
                                                                           std::string(70, 'a'),
                                  "inb 0x3cf = 0x3", "writeb 0xa0000 0xbb", "inb 0x3cf = 0", "readb 0xa0300 = 0xaa",
                                  "readb 0xa0309 = 0xaa", "readb 0xa030a = 0", "readb 0xa0349 = 0xaa",
                                  "readb 0xa034a = 0"}},
};

TEST(CirrusRegisters, Table)
{
    // A single board serves the whole table, so anything a case leaves behind would be seen by the
    // next one unless it is cleared in the loop.
    DisplayBoard b(kBoard);
    ASSERT_TRUE(b.connected());
    for (const RegCase &c : kCases) {
        // The reset brings the registers back to their starting values and drops a blit left
        // waiting for data, which would otherwise swallow the clearing writes below.
        EXPECT_EQ(b.ymp().request(R"({"execute": "system_reset"})"), R"({"return": {}})");
        // Video memory survives a reset: each case starts from zeros.
        b.run("clear", {"outb 0x3c4 0x7", "outb 0x3c5 0x1", "memset 0xa0000 0x10000 0x0", "outb 0x3c5 0x0"});
        // The clearing script puts SR7 back to 0, so cases that use the banked window at 0xa0000
        // must switch it on again themselves, which is what kLinearBank does.
        b.run(c.name, c.script);
    }
}

}  // namespace
