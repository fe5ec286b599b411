// "ati-vga" through the test protocol on the i440FX board (slot 2; video
// memory BAR 0 at 0xe0000000, the register block BAR 2 at 0xfe000000, the
// I/O BAR 1 at 0xc000): the register table, realize refusals, the DDC
// read over the bit-banged lines, the vertical-blank status, the guest
// cursor and a table of 2D blits whose result is the screen dump compared
// with a model of the picture.
#include <fstream>
#include <functional>

#include "hw/display/display_test_util.h"
#include "system/engine_test_util.h"

namespace {

// These must equal the addresses kMap programs into BAR 0 and BAR 2, since the helpers below add
// register offsets to kRegs and the blit tests write pictures at kVram. Change one without the
// other and the accesses no longer reach the adapter. Offset 0x1404, for example, is reached at
// 0xfe001404.
constexpr uint64_t kVram = 0xe0000000, kRegs = 0xfe000000;

// Builds the command line for one adapter under test. "-nodefaults" and "-vga none" keep a second
// display adapter off the board. With LOG the guest-error and unimplemented messages go to that
// file, where tests search for them; with an empty LOG no logging options are added.
std::vector<std::string> board(const std::string &device, const std::string &log = "")
{
    std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                     "-nodefaults", "-vga", "none", "-device", device, "-accel", "ytest"};
    if (!log.empty()) {
        args.insert(args.end(), {"-d", "guest_errors,unimp", "-D", log});
    }
    return args;
}

// Configuration addresses are 0x80000000 | slot << 11 | register, so slot 2 gives 0x80001000 and
// BAR 0 is 0x80001010. The command register at offset 4 is written last: 3 turns on I/O and memory
// decoding only once the BARs hold their addresses. That write is 16 bits wide, so the status half
// beside it is left alone.
const std::vector<std::string> kMap = {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001014",
                                       "outl 0xcfc 0xc000",     "outl 0xcf8 0x80001018", "outl 0xcfc 0xfe000000",
                                       "outl 0xcf8 0x80001004", "outw 0xcfc 0x3"};

// Makes one script line that writes VALUE at a register offset. OP sets the width, so "writeb"
// with offset 0x11 reaches only byte 1 of the register at 0x10, which is how the byte-lane cases
// are written.
std::string reg_write(unsigned offset, uint32_t value, const char *op = "writel")
{
    char buf[80];
    snprintf(buf, sizeof(buf), "%s 0x%llx 0x%x", op, (unsigned long long)(kRegs + offset), value);
    return buf;
}

// The counterpart of reg_write: the wanted value follows " = ", so one script line is both the
// access and its check. Reads can have side effects, such as stepping the palette index, so their
// place in a script matters.
std::string reg_read(unsigned offset, uint32_t want, const char *op = "readl")
{
    char buf[80];
    snprintf(buf, sizeof(buf), "%s 0x%llx = 0x%x", op, (unsigned long long)(kRegs + offset), want);
    return buf;
}

// Returns the whole file as one string. A file that can't be opened gives an empty string, so a
// search for a log message then fails in the caller instead of here.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Takes the screen dump through the monitor and parses it. The checks are EXPECT, as gtest's
// ASSERT can't be used in a function that returns a value, so after a failure the caller gets
// whatever image resulted and should check its size before reading pixels. Successive calls on one
// board overwrite the same file.
PpmImage dump(DisplayBoard &b)
{
    const std::string path = b.dir() + "/dump.ppm";
    EXPECT_EQ(b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})"),
              R"({"return": {}})");
    PpmImage img;
    EXPECT_TRUE(read_ppm(path, &img));
    return img;
}

// Joins scripts in order, so a case can be written as setup + datapath + blit. A is taken by value
// and extended, which leaves shared scripts such as kMap unchanged. At least one operand has to be
// a real vector: a bare braced list can't stand beside +, hence the spelled-out
// std::vector<std::string>{...} in the tables.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One script run on a board of its own, so a case may leave registers in whatever state it likes.
// Scripts that touch the register block or I/O BAR begin with kMap; the two identity cases use
// configuration space only. Those size a BAR by writing ones and reading back the mask: 0xfc000008
// has address bits 0xfc000000, hence 64 MiB, and 0xffffc000 means 16 KiB.
struct RegCase {
    const char *name;
    const char *device;
    std::vector<std::string> script;
};

// The two models unpack a combined pitch and offset differently. On the Rage 128 Pro 0x85000010
// gives offset 0x10 * 32 = 0x200 and, from bit 21 up, pitch 40, with bit 31 showing as 0x10000 in
// the pitch register. On the R100 0xc5000010 gives offset 0x10 * 1024 = 0x4000 and, from bit 22
// up, 20 * 64 = 0x500. Reads after a masked write expect only the bits the register keeps.
const RegCase kRegCases[] = {
    {"identity and BARs of the Rage 128 Pro",
     "ati-vga",
     {"outl 0xcf8 0x80001000", "inl 0xcfc = 0x50461002", "outl 0xcf8 0x80001008", "inl 0xcfc = 0x03000000",
      "outl 0xcf8 0x8000103c", "inl 0xcfc = 0x0100", "outl 0xcf8 0x80001010", "outl 0xcfc 0xffffffff",
      "inl 0xcfc = 0xfc000008", "outl 0xcf8 0x80001014", "outl 0xcfc 0xffffffff", "inl 0xcfc = 0xffffff01",
      "outl 0xcf8 0x80001018", "outl 0xcfc 0xffffffff", "inl 0xcfc = 0xffffc000", "outl 0xcf8 0x80001030",
      "inl 0xcfc = 0"}},
    {"identity of the R100 and its aperture", "ati-vga,model=rv100",
     {"outl 0xcf8 0x80001000", "inl 0xcfc = 0x51591002", "outl 0xcf8 0x80001010", "outl 0xcfc 0xffffffff",
      "inl 0xcfc = 0xf8000008"}},
    {"configuration registers", "ati-vga",
     kMap + std::vector<std::string>{reg_read(0xf8, 0x1000000), reg_read(0x100, 0xe0000000),
                                     reg_read(0x104, 0xe0000000), reg_read(0x108, 0x2000000),
                                     reg_read(0x10c, 0xfe000000), reg_read(0x110, 0x2000), reg_read(0x130, 0x800000),
                                     reg_read(0x150, 5), reg_read(0x158, 0), reg_read(0xe40, 64),
                                     reg_read(0x1740, 64), reg_read(0xf00, 0x50461002), reg_read(0xf3c, 0x100, "readw"),
                                     reg_write(0xf00, 0), reg_read(0xf00, 0x50461002), reg_write(0xf8, 5),
                                     reg_read(0xf8, 0x1000000), reg_read(0x3ffc, 0), reg_write(0x3ffc, 1),
                                     reg_read(0x3ffc, 0), "inl 0xc0f8 = 0x1000000", "inl 0xc000 = 0"}},
    {"R100 memory controller", "ati-vga,model=rv100", kMap + std::vector<std::string>{reg_read(0x158, 0x10100000),
                                                                                       reg_read(0x108, 0x4000000)}},
    {"register masks", "ati-vga",
     kMap + std::vector<std::string>{
                reg_write(0x0, 0xffffffff), reg_read(0x0, 0xfffffffc), reg_write(0x200, 0xffffffff),
                reg_read(0x200, 0x07ff07ff), reg_write(0x204, 0xffffffff), reg_read(0x204, 0x17bf1fff),
                reg_write(0x208, 0xffffffff), reg_read(0x208, 0x0fff0fff), reg_write(0x20c, 0xffffffff),
                reg_read(0x20c, 0x009f0fff), reg_write(0x58, 0xffffffff), reg_read(0x58, 0xffffe3ff),
                reg_write(0x1404, 0xffffffff), reg_read(0x1404, 0xfffffff0), reg_write(0x1408, 0xffffffff),
                reg_read(0x1408, 0x13fff), reg_write(0x16c4, 0xffffffff), reg_read(0x16c4, 0xe0070f0f),
                reg_write(0x16c8, 0xffffffff), reg_read(0x16c8, 0x00ff0700), reg_write(0x1640, 0xffffffff),
                reg_read(0x1640, 0x3fff), reg_write(0x15ac, 0x12345678), reg_read(0x15ac, 0x12345670),
                reg_write(0x16e4, 0x12345), reg_read(0x16e4, 0x12345), reg_write(0x16e8, 0xffffffff),
                reg_read(0x16e8, 0x3fff3fff), reg_read(0x16ec, 0), reg_read(0x16f0, 0), reg_read(0x17c0, 0),
                reg_write(0x60, 0xffffffff), reg_read(0x60, 0), reg_write(0x64, 0xffffffff), reg_read(0x64, 0),
                reg_write(0x1700, 3), reg_read(0x1700, 0)}},
    {"GUI master control splits into datatype and mix", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x16e0, 0x1000), reg_write(0x16e4, 40), reg_write(0x16e8, 0x00c7013f),
                                     reg_write(0x1644, 5), reg_write(0x146c, 0x12cc36f0), reg_read(0x16c4, 0x00030f06),
                                     reg_read(0x16c8, 0x00cc0200), reg_read(0x146c, 0x12cc36f0),
                                     reg_read(0x1404, 0x1000), reg_read(0x1408, 40), reg_read(0x15ac, 0x1000),
                                     reg_read(0x1644, 0x13f), reg_read(0x164c, 0xc7), reg_read(0x165c, 0xc7),
                                     // With the keep bits set the registers stay.
                                     reg_write(0x1644, 7), reg_write(0x1404, 0x20), reg_write(0x146c, 0x0000000f),
                                     reg_read(0x1644, 7), reg_read(0x1404, 0x20), reg_read(0x16c4, 0)}},
    {"combined pitch and offset, Rage 128 Pro", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x142c, 0x85000010), reg_read(0x1404, 0x200), reg_read(0x1408, 0x10028),
                                     reg_write(0x1428, 0x05000020), reg_read(0x15ac, 0x400), reg_read(0x15b0, 40),
                                     reg_write(0x1438, 0x00070003), reg_read(0x141c, 3), reg_read(0x1420, 7),
                                     reg_write(0x1594, 0x00090004), reg_read(0x141c, 9), reg_read(0x1420, 4)}},
    {"combined pitch and offset, R100", "ati-vga,model=rv100",
     kMap + std::vector<std::string>{reg_write(0x142c, 0xc5000010), reg_read(0x1404, 0x4000), reg_read(0x1408, 0x500),
                                     reg_write(0x16e0, 0x45000020), reg_read(0x16e0, 0x45000020),
                                     reg_write(0x16e4, 7), reg_read(0x16e4, 0), reg_write(0x1700, 7),
                                     reg_write(0x2c, 0x77), reg_read(0x2c, 0x77)}},
    {"R100 clock registers: power-on dividers, writes only with the write enable", "ati-vga,model=rv100",
     kMap + std::vector<std::string>{
                reg_read(0x8, 0), reg_write(0x8, 3, "writeb"), reg_read(0xc, 12), reg_write(0x8, 4, "writeb"),
                reg_read(0xc, 0x30059), reg_write(0x8, 5, "writeb"), reg_read(0xc, 0x30065),
                reg_write(0x8, 6, "writeb"), reg_read(0xc, 0x30059), reg_write(0x8, 7, "writeb"),
                reg_read(0xc, 0x30059), reg_write(0x8, 0xa, "writeb"), reg_read(0xc, 0x4a4a0c),
                reg_write(0x8, 0x3f, "writeb"), reg_read(0xc, 0),
                // Without the write enable a write is dropped.
                reg_write(0x8, 7, "writeb"), reg_write(0xc, 0x1234), reg_read(0xc, 0x30059),
                reg_write(0x8, 0x87, "writeb"), reg_write(0xc, 0x20077), reg_read(0xc, 0x20077),
                reg_write(0xd, 0x01, "writeb"), reg_read(0xc, 0x20177),
                // The divider select in byte 1 stays under byte writes of the index.
                reg_write(0x8, 0x3ff), reg_read(0x8, 0x3bf), reg_write(0x8, 0x83, "writeb"),
                reg_read(0x9, 3, "readb"), reg_read(0x8, 0x383),
                // An asked-for divider update is complete at once.
                reg_write(0xc, 0x800c), reg_read(0xc, 0xc), reg_write(0xc, 0x18), reg_read(0xc, 0x18),
                // The index reaches only 64 registers.
                reg_write(0x8, 0xc3), reg_read(0xc, 0x18)}},
    {"no clock registers on the Rage 128 Pro", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x8, 0x83), reg_read(0x8, 0), reg_write(0xc, 5), reg_read(0xc, 0)}},
    {"BIOS scratch bytes; only four on the Rage 128 Pro", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x11, 0x55, "writeb"), reg_read(0x10, 0x5500),
                                     reg_write(0x12, 0xabcd, "writew"), reg_read(0x10, 0xabcd5500),
                                     reg_read(0x13, 0xab, "readb"), reg_write(0x2c, 0x77), reg_read(0x2c, 0)}},
    {"indirect access to video memory and registers", "ati-vga",
     kMap + std::vector<std::string>{
                reg_write(0x0, 0x80000010), reg_write(0x4, 0x12345678), "readl 0xe0000010 = 0x12345678",
                reg_write(0x6, 0xab, "writeb"), "readl 0xe0000010 = 0x123456ab", "writel 0xe0000020 0xcafe",
                reg_write(0x0, 0x80000020), reg_read(0x4, 0xcafe),
                // The last bytes of video memory, and one past them.
                reg_write(0x0, 0x80fffffc), reg_write(0x4, 0x11223344), "readl 0xe0fffffc = 0x11223344",
                reg_write(0x0, 0x81000000), reg_write(0x4, 0x55667788), "readl 0xe0fffffc = 0x11223344",
                reg_read(0x4, 0), reg_write(0x0, 0xfffffffc), reg_write(0x4, 1), reg_read(0x4, 0),
                // A register index reaches the block itself.
                reg_write(0x0, 0x14), reg_write(0x4, 0xbeef), reg_read(0x14, 0xbeef), reg_read(0x4, 0xbeef),
                reg_write(0x0, 0xf8), reg_read(0x4, 0x1000000), reg_write(0x0, 0x4), reg_read(0x4, 0),
                reg_write(0x4, 9)}},
    {"palette through the index and data registers", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0xb0, 0x00070005), reg_read(0xb0, 0x00070005),
                                     reg_write(0xb4, 0x003f2010), reg_read(0xb0, 0x00070006), "outb 0x3c7 0x5",
                                     "inb 0x3c9 = 0x3f", "inb 0x3c9 = 0x20", "inb 0x3c9 = 0x10",
                                     reg_write(0xb0, 9, "writeb"), reg_write(0xb1, 5, "writeb"),
                                     reg_read(0xb0, 0x00050009), reg_read(0xb4, 0x3f), reg_read(0xb4, 0x20),
                                     reg_write(0xb0, 9, "writeb"), reg_write(0xb4, 0x11, "writeb"), reg_write(0xb4, 0x12, "writeb"),
                                     reg_write(0xb4, 0x13, "writeb"), "outb 0x3c7 0x9", "inb 0x3c9 = 0x11",
                                     "inb 0x3c9 = 0x12", "inb 0x3c9 = 0x13",
                                     // The 30-bit form: 10 bits per component, the top 8 reach the DAC.
                                     reg_write(0xb0, 0x000c000c), reg_write(0x58, 0x100),
                                     reg_write(0xb8, 0x3fc0400c), reg_read(0xb8, 0x3fc0400c), "outb 0x3c7 0xc",
                                     "inb 0x3c9 = 0xff", "inb 0x3c9 = 0x04", "inb 0x3c9 = 0x03"}},
    {"a zero mode becomes 640x480 in the VBE registers", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x50, 0x03000400), reg_read(0x200, 0x004f0000),
                                     reg_read(0x208, 0x01df0000), "outw 0x1ce 0x1", "inw 0x1cf = 640",
                                     "outw 0x1ce 0x2", "inw 0x1cf = 480", "outw 0x1ce 0x3", "inw 0x1cf = 16",
                                     "outw 0x1ce 0x4", "inw 0x1cf = 0xc1",
                                     // Extended display off: VGA again.
                                     reg_write(0x50, 0x02000400), "outw 0x1ce 0x4", "inw 0x1cf = 0",
                                     // An unknown depth leaves VBE off.
                                     reg_write(0x50, 0x03000700), "outw 0x1ce 0x4", "inw 0x1cf = 0"}},
    {"pitch and page flip", "ati-vga",
     kMap + std::vector<std::string>{reg_write(0x200, 0x00270000), reg_write(0x208, 0x00c70000),
                                     reg_write(0x50, 0x03000600), reg_write(0x22c, 0x50), "outw 0x1ce 0x6",
                                     "inw 0x1cf = 640", reg_write(0x224, 0x1000), reg_read(0x224, 0x1000),
                                     // A start whose picture would end past video memory is not taken.
                                     reg_write(0x224, 0x0ffffff8), reg_read(0x224, 0x07fffff8)}},
};

// Runs the table with a new engine for each row, so neither the palette index nor a register value
// carries over to the next. A board that fails to connect ends the whole test, while the case name
// passed to run() tells which script was at work.
TEST(AtiVga, Registers)
{
    for (const RegCase &c : kRegCases) {
        DisplayBoard b(board(c.device));
        ASSERT_TRUE(b.connected()) << c.name;
        b.run(c.name, c.script);
    }
}

// Starts the adapter with good and bad properties. A refused device is run once and must exit with
// an error. An accepted one is started twice: first as a batch that quits at once, to collect its
// exit status and standard error, then as a live board, to read the memory size register.
TEST(AtiVga, RealizeChecks)
{
    struct Case {
        std::string device;
        const char *error;    // nullptr: starts
        const char *warning;  // expected on standard error, or nullptr
        uint32_t memsize;     // the memory size register when it starts
    };
    // The directory has to outlive the loop below, because the last case passes the ROM's path to
    // the engine.
    EngineTestDir tmp("ati-rom");
    std::string rom = tmp.path + "/rom.bin";
    {
        // The smallest image with a PC option ROM header: the signature 0x55 0xaa, then the length
        // in units of 512 bytes. The 4 in byte 2 matches the file, as 4 * 512 = 2048.
        std::vector<char> bytes(2048, 0);
        bytes[0] = 0x55;
        bytes[1] = (char)0xaa;
        bytes[2] = 4;
        std::ofstream(rom, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
    }
    // The aperture sizes sit on both sides of the limits: 16777216 is 16 MiB and 268435456 is 256
    // MiB, which are accepted; 15728640 is 15 MiB and 269484032 is 257 MiB, which are refused. Too
    // little memory on the R100 is only a warning and is raised to 16 MiB (0x1000000), whereas the
    // Rage 128 Pro keeps its 8 MiB (0x800000). An explicit device id is checked even when the
    // model name is unknown.
    const Case cases[] = {
        {"ati-vga,model=rv100,vgamem_mb=8", nullptr, "Too small video memory for device id", 0x1000000},
        {"ati-vga,model=rage128p,vgamem_mb=8", nullptr, nullptr, 0x800000},
        {"ati-vga,model=mach64", nullptr, "Unknown ATI VGA model name, using default rage128p", 0x1000000},
        {"ati-vga,x-device-id=0x5159,vgamem_mb=4", nullptr, "Too small video memory for device id", 0x1000000},
        {"ati-vga,x-device-id=0x1234", "Unknown ATI VGA device id, only 0x5046 and 0x5159 are supported", nullptr, 0},
        {"ati-vga,model=mach64,x-device-id=0x4754",
         "Unknown ATI VGA device id, only 0x5046 and 0x5159 are supported", nullptr, 0},
        {"ati-vga,x-linear-aper-size=16777216", nullptr, nullptr, 0x1000000},
        {"ati-vga,x-linear-aper-size=268435456", nullptr, nullptr, 0x1000000},
        {"ati-vga,x-linear-aper-size=269484032", "x-linear-aper-size is too large (maximum 256 MiB)", nullptr, 0},
        {"ati-vga,x-linear-aper-size=15728640", "x-linear-aper-size is too small (minimum 16 MiB)", nullptr, 0},
        {"ati-vga,romfile=", nullptr, nullptr, 0x1000000},
        {"ati-vga,romfile=" + rom, nullptr, nullptr, 0x1000000},
    };
    for (const Case &c : cases) {
        int status = 0;
        std::string err;
        std::vector<std::string> args = board(c.device);
        args.push_back("-S");
        if (c.error) {
            // A refused device makes the engine exit by itself, so no input is needed. Both the
            // exit status and the message are checked, since a failure for some other reason would
            // also give a nonzero status.
            engine_run_batch(args, "", &status, &err);
            EXPECT_NE(status, 0) << c.device;
            EXPECT_NE(err.find(c.error), std::string::npos) << c.device << ": " << err;
            continue;
        }
        args.insert(args.end(), {"-ymp", "stdio"});
        // The monitor takes "quit" only after the capabilities exchange, hence the two lines in
        // this order. The orderly exit gives status 0 and closes standard error, so the warning
        // text is complete when it is searched.
        std::string batch = R"({"execute": "ymp_capabilities"})"
                            "\n"
                            R"({"execute": "quit"})"
                            "\n";
        engine_run_batch(args, batch, &status, &err);
        EXPECT_EQ(status, 0) << c.device << ": " << err;
        if (c.warning) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << c.device << ": " << err;
        }
        // The batch run above has already ended, so a second engine with the same device is needed
        // to look at its registers.
        DisplayBoard b(board(c.device));
        ASSERT_TRUE(b.connected()) << c.device;
        b.run(c.device, kMap);
        b.run(c.device, {reg_read(0xf8, c.memsize)});
        // The slash picks out the case with a real file: "romfile=" with nothing after it doesn't
        // match, and an absolute path does. The ROM BAR is then sized by writing 0xfffff800; all
        // those bits read back because the 2048-byte image needs a 2 KiB (0x800) window. Bit 0,
        // the ROM enable, stays clear.
        if (c.device.find("romfile=/") != std::string::npos) {
            // The user's ROM is offered in the ROM BAR.
            b.run(c.device, {"outl 0xcf8 0x80001030", "outl 0xcfc 0xfffff800", "inl 0xcfc = 0xfffff800"});
        }
    }
}

// The monitor's EDID over the R100's DVI DDC register and the Rage 128
// Pro's monitor-id register, bit by bit: SDA is bit BASE (input BASE+8,
// drive BASE+16), SCL bit BASE+1 (input BASE+9, drive BASE+17).
class Ddc {
public:
    // EXTRA is ORed into the value of each write, for bits the register needs besides the two
    // lines. With BASE 1, SDA is driven by bit 17 and read at bit 9, and SCL is driven by bit 18
    // and read at bit 10.
    Ddc(DisplayBoard &b, unsigned reg, int base, uint32_t extra) : b_(b), reg_(reg), base_(base), extra_(extra) {}

    // Drives SCL and SDA (1 releases a line); returns the SDA level read.
    int set(int scl, int sda)
    {
        uint32_t v = extra_;
        // A drive bit that is set pulls its line low, so the levels are inverted here. With BASE 0
        // and EXTRA 0, set(1, 0) writes 0x10000 and set(0, 1) writes 0x20000. Both lines change in
        // a single register write.
        if (!scl) v |= 1u << (base_ + 17);
        if (!sda) v |= 1u << (base_ + 16);
        b_.mmio_write(kRegs + reg_, v, 4);
        uint32_t got = (uint32_t)b_.mmio_read(kRegs + reg_, 4);
        // SCL must read back as driven, as nothing else is expected to hold the clock. SDA is
        // returned without a check because the monitor may be pulling it low, and that is the
        // answer send() and recv() look for.
        EXPECT_EQ((got >> (base_ + 9)) & 1, (uint32_t)scl) << "SCL read back";
        return (int)((got >> (base_ + 8)) & 1);
    }
    // A start is SDA falling while SCL is high. It also works as a repeated start: send() leaves
    // SCL low and SDA released, so the first step raises the clock without making a stop. Both
    // lines end low, ready for the first data bit.
    void start()
    {
        set(1, 1);
        set(1, 0);
        set(0, 0);
    }
    // A stop is SDA rising while SCL is high. SDA is therefore pulled low while the clock is low,
    // and released only after the clock has gone up.
    void stop()
    {
        set(0, 0);
        set(1, 0);
        set(1, 1);
    }
    // Sends the most significant bit first and returns whether the byte was acknowledged. Data
    // changes only while SCL is low, since a change under a high clock would be taken for a start
    // or a stop; each bit thus takes three steps: set up, clock high, clock low.
    bool send(uint8_t byte)
    {
        for (int i = 7; i >= 0; i--) {
            int bit = (byte >> i) & 1;
            set(0, bit);
            set(1, bit);
            set(0, bit);
        }
        set(0, 1);
        // On the ninth clock the sender releases SDA and the receiver answers by pulling it low,
        // so a level of 0 means acknowledged. It has to be sampled while SCL is high.
        bool ack = set(1, 1) == 0;
        set(0, 1);
        return ack;
    }
    // Receives a byte, most significant bit first, with SDA released so that the monitor can drive
    // it. ACK is what the host answers on the ninth clock: true pulls SDA low and asks for another
    // byte, false leaves it high and ends the read.
    uint8_t recv(bool ack)
    {
        uint8_t byte = 0;
        for (int i = 0; i < 8; i++) {
            set(0, 1);
            // The bit is sampled with the clock high and shifted in from the right, so the first
            // one read ends up as bit 7 after eight rounds.
            byte = (uint8_t)(byte << 1 | set(1, 1));
            set(0, 1);
        }
        set(0, ack ? 0 : 1);
        set(1, ack ? 0 : 1);
        set(0, 1);
        return byte;
    }

private:
    // Held by reference: the board has to live longer than the Ddc that drives it.
    DisplayBoard &b_;
    unsigned reg_;
    int base_;
    uint32_t extra_;
};

// Reads the first EDID block from both models with the same bit-level code. Only the register, the
// bit position of the lines and the extra bits differ, so a failure in one case alone points to
// that model's register wiring.
TEST(AtiVga, EdidOverDdc)
{
    struct Case {
        const char *device;
        unsigned reg;
        int base;
        uint32_t extra;
    };
    const Case cases[] = {
        {"ati-vga,model=rv100,xres=1024,yres=768", 0x64, 0, 0},
        {"ati-vga,xres=1024,yres=768", 0x68, 1, 1u << 25},
    };
    for (const Case &c : cases) {
        DisplayBoard b(board(c.device));
        ASSERT_TRUE(b.connected());
        b.run("map", kMap);
        // The random-read sequence: write address 0xa0 (7-bit address 0x50) and offset 0, then a
        // repeated start and read address 0xa1. The offset has to be sent first, because the read
        // continues from wherever it was set.
        Ddc ddc(b, c.reg, c.base, c.extra);
        ddc.start();
        ASSERT_TRUE(ddc.send(0xa0)) << c.device;
        ASSERT_TRUE(ddc.send(0x00));
        ddc.start();
        ASSERT_TRUE(ddc.send(0xa1));
        std::vector<uint8_t> block;
        // The first 127 bytes are acknowledged to ask for the next one. The last is not, which
        // makes the monitor let go of SDA so that the stop can be formed.
        for (int i = 0; i < 128; i++) block.push_back(ddc.recv(i < 127));
        ddc.stop();
        const std::vector<uint8_t> header = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
        EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 8), header) << c.device;
        // The last byte of an EDID block is chosen so that all 128 bytes add up to 0 modulo 256.
        // The sum is kept in eight bits and wraps for that reason; one misread bit would make it
        // nonzero.
        uint8_t sum = 0;
        for (uint8_t v : block) sum = (uint8_t)(sum + v);
        EXPECT_EQ(sum, 0) << c.device;
        // The preferred mode's detailed timing: 1024 x 768.
        EXPECT_EQ(block[54 + 2] | (block[54 + 4] & 0xf0) << 4, 1024) << c.device;
        // The first detailed timing begins at byte 54. The low eight bits of the height are in its
        // byte 5 and the top four in the high nibble of its byte 7: for 768 = 0x300 these are 0x00
        // and 0x30, and 0x30 << 4 = 0x300. The width above is put together in the same way from
        // bytes 2 and 4.
        EXPECT_EQ(block[54 + 5] | (block[54 + 7] & 0xf0) << 4, 768) << c.device;
    }
}

// Follows the status bit at 0x44 on the virtual clock, which moves only when the test steps it, so
// the result doesn't depend on the speed of the host.
TEST(AtiVga, VerticalBlankStatus)
{
    DisplayBoard b(board("ati-vga"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    // Turning the control bit at 0x40 on sets the status at once, before any time has passed. It
    // is cleared by writing 1 to it, and must be cleared here or the next check could not tell a
    // new blank from this one.
    b.run("enable", {reg_write(0x40, 1), reg_read(0x44, 1), reg_write(0x44, 1), reg_read(0x44, 0)});
    // 16666666 is one period of a 60 Hz display in nanoseconds, just enough for the next blank to
    // fall due.
    b.clock_step(16666666);
    b.run("first blank", {reg_read(0x44, 1), reg_write(0x44, 0xffffffff), reg_read(0x44, 0)});
    b.clock_step(16666666);
    // Control is turned off before the status is cleared, so that no blank can set it again
    // afterwards.
    b.run("second blank", {reg_read(0x44, 1), reg_write(0x40, 0), reg_write(0x44, 1)});
    // About three periods. With the control bit off none of them may set the status.
    b.clock_step(50000000);
    b.run("disabled", {reg_read(0x44, 0), reg_read(0x40, 0)});
}

// The interrupt line is (control & status) != 0: INTA of slot 2 through
// the chipset's PIRQ routing (every PIRQ to ISA IRQ 11 here).
TEST(AtiVga, InterruptLineFollowsControlAndStatus)
{
    DisplayBoard b(board("ati-vga"));
    ASSERT_TRUE(b.connected());
    // Register 0x60 of slot 1 holds four one-byte routes, and 0x0b in each sends them all to IRQ
    // 11, so it doesn't matter which PIRQ the adapter's INTA arrives on. Intercepting the I/O APIC
    // inputs makes the test protocol report level changes. It must be in place before the first
    // interrupt below.
    b.run("map", kMap + std::vector<std::string>{"outl 0xcf8 0x80000860", "outl 0xcfc 0x0b0b0b0b",
                                                 "irq_intercept_in ioapic"});
    // The reports of IRQ 11 while LINE runs (the timer's IRQ 0 aside).
    auto irqs_of = [&](const std::string &line) {
        std::vector<std::string> irqs;
        // The base class's cmd() is named explicitly: it hands back the interrupt reports that
        // arrived along with the reply.
        EXPECT_EQ(b.YtestBoard::cmd(line, &irqs).rfind("OK", 0), 0u) << line;
        std::string all;
        for (const std::string &i : irqs) {
            // Keeps reports ending in " 11", such as "IRQ raise 11". The length test comes first
            // because size() - 3 is unsigned and would wrap on a shorter string.
            if (i.size() > 3 && i.compare(i.size() - 3, 3, " 11") == 0) all += i + ";";
        }
        return all;
    };
    // These steps build on each other: enabling raises the line because the status is set at once,
    // clearing the status lowers it, the next blank raises it, and clearing the control bit lowers
    // it again. One step left out would change what all later ones see.
    EXPECT_EQ(irqs_of(reg_write(0x40, 1)), "IRQ raise 11;");
    EXPECT_EQ(irqs_of(reg_write(0x44, 1)), "IRQ lower 11;");
    EXPECT_EQ(irqs_of("clock_step 16666666"), "IRQ raise 11;");
    EXPECT_EQ(irqs_of(reg_write(0x40, 0)), "IRQ lower 11;");
    // Status without control keeps the line low.
    EXPECT_EQ(irqs_of("clock_step 50000000"), "");
    // The status set by the blank above is still there, since nothing wrote 1 to it: turning the
    // control bit off masks the interrupt and doesn't clear it.
    b.run("status kept", {reg_read(0x44, 1)});
}

// A 320x200 mode at 32 bits per pixel over the start of video memory,
// the display on (the attribute controller's screen bit, which only the
// VGA BIOS would set otherwise).
const std::vector<std::string> kMode320 = {reg_write(0x200, 0x00270000), reg_write(0x208, 0x00c70000),
                                           reg_write(0x50, 0x03000600), reg_write(0x54, 0)};

// The model of the screen, starting with the picture that tests copy into video memory. Its size
// has to agree with kMode320, where (0x27 + 1) * 8 = 320 and 0xc7 + 1 = 200. Width and height are
// declared before px because members are initialised in that order and px takes its size from
// them.
struct Frame {
    int width = 320, height = 200;
    std::vector<uint32_t> px;
    Frame() : px((size_t)width * height)
    {
        // Neighbouring pixels get different values, so a copy that is off by a column or row shows
        // up: (1, 0) is 0x252525, (0, 1) is 0x656565 and (1, 1) is 0x8a8a8b. The arithmetic is
        // done in int, and its largest product, 31902 * 0x10101 at (319, 199), just fits; a larger
        // frame needs a wider type.
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++) px[(size_t)y * width + x] = (uint32_t)((x * 37 + y * 101) * 0x10101 + x * y) & 0xffffff;
    }
    // There is no bounds check, so callers must keep x and y inside the frame.
    uint32_t &at(int x, int y) { return px[(size_t)y * width + x]; }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out(px.size() * 4);
        // Copies the pixels in host byte order. On a little-endian host 0x123456 becomes 56 34 12
        // 00, the layout of the 32-bit mode.
        memcpy(out.data(), px.data(), out.size());
        return out;
    }
};

// The screen dump against the model; the first differing pixel is named.
void expect_frame(DisplayBoard &b, const Frame &want, const std::string &what)
{
    // A wrong size returns early, before any pixel is read, since img.at() would otherwise be
    // asked for positions the dump doesn't have. The failure is recorded but the calling test
    // carries on.
    PpmImage img = dump(b);
    ASSERT_EQ(img.width, want.width) << what;
    ASSERT_EQ(img.height, want.height) << what;
    for (int y = 0; y < want.height; y++) {
        for (int x = 0; x < want.width; x++) {
            uint32_t w = want.px[(size_t)y * want.width + x] & 0xffffff;
            if (img.at(x, y) != w) {
                ADD_FAILURE() << what << ": pixel (" << x << ", " << y << ") is 0x" << std::hex << img.at(x, y)
                              << ", want 0x" << w;
                // One wrong blit can spoil thousands of pixels, so the comparison ends at the
                // first one.
                return;
            }
        }
    }
}

struct Rect {
    int x, y, w, h;
};

// Fills the part of R that lies inside CLIP. Both are given as a corner and a size, unlike the
// scissor registers, whose right and bottom edges are inclusive. If the two don't meet, the lower
// bound reaches the upper one and the loops do nothing.
void model_fill(Frame &f, Rect r, uint32_t colour, Rect clip = {0, 0, 320, 200})
{
    for (int y = std::max(r.y, clip.y); y < std::min(r.y + r.h, clip.y + clip.h); y++)
        for (int x = std::max(r.x, clip.x); x < std::min(r.x + r.w, clip.x + clip.w); x++) f.at(x, y) = colour;
}

// Copies a D.w x D.h area from (SX, SY) to D. Coordinates are top-left corners whatever direction
// the blit itself runs in. Nothing is clipped, so both areas must lie inside the frame.
void model_copy(Frame &f, int sx, int sy, Rect d)
{
    // Reading from a snapshot gives the result an overlapping copy should have: source pixels as
    // they were before the blit, not ones it has already overwritten.
    Frame before = f;
    for (int y = 0; y < d.h; y++)
        for (int x = 0; x < d.w; x++) f.at(d.x + x, d.y + y) = before.at(sx + x, sy + y);
}

// Datapath settings of a blit: defaults for offset 0, pitch 40 (x 32 bits
// = 1280 bytes) and the whole screen as scissor; DATATYPE 6 (32 bits).
std::vector<std::string> gmc(uint32_t rop, uint32_t source, uint32_t src_datatype = 0, uint32_t keep = 0)
{
    // The defaults go first because the write to 0x146c loads them into the working registers,
    // except those held back by a KEEP bit. The scissor 0x00c7013f is inclusive: bottom 199, right
    // 319. gmc(0xf0, 1) ends with 0x01f00600. Callers pass KEEP 8 for a scissor of their own, 1
    // for the source and 2 for the destination.
    return {reg_write(0x16e0, 0), reg_write(0x16e4, 40), reg_write(0x16e8, 0x00c7013f),
            reg_write(0x146c, keep | 0x600 | rop << 16 | source << 24 | src_datatype << 12)};
}

// Starts a blit at (x, y) of W x H with datapath control DIR; the source
// (for copies) at (sx, sy). For right to left or bottom to top the
// coordinates are the right or bottom edges, as the guest gives them.
std::vector<std::string> blit(unsigned dir, int x, int y, int w, int h, int sx = 0, int sy = 0)
{
    // The size register comes last since writing it starts the blit. In DIR bit 0 means left to
    // right and bit 1 top to bottom, so 3 is the plain direction and 0 runs from the bottom right
    // corner. Coordinates are packed as y << 16 | x: blit(3, 10, 20, 50, 30) writes 0x0014000a and
    // 0x001e0032.
    return {reg_write(0x16c0, dir), reg_write(0x1434, (uint32_t)(sy << 16 | sx)),
            reg_write(0x1438, (uint32_t)(y << 16 | x)), reg_write(0x143c, (uint32_t)(h << 16 | w))};
}

// SCRIPT is run on the adapter and MODEL on a Frame that starts with the same picture; the two
// must then agree. A case that should draw nothing has an empty model.
struct BlitCase {
    const char *name;
    std::vector<std::string> script;
    std::function<void(Frame &)> model;
    const char *log;  // a message the engine log must hold, or nullptr
};

// Builds the table at run time, since several scripts are put together in loops. The lambdas take
// the frame as an argument and capture nothing but plain values, so the cases can be copied and
// run after this function has returned.
std::vector<BlitCase> blit_cases()
{
    std::vector<BlitCase> cases;
    // Raster operation 0xf0 takes the brush colour alone. Register 0x147c has to be set before
    // blit(), whose last write starts the drawing.
    cases.push_back({"brush fill", gmc(0xf0, 1) + std::vector<std::string>{reg_write(0x147c, 0x123456)} +
                                       blit(3, 10, 20, 50, 30),
                     [](Frame &f) { model_fill(f, {10, 20, 50, 30}, 0x123456); }, nullptr});
    // One index write serves both entries, as the index steps on after each full data write. The
    // colours are unlike black and white, so the case shows that these operations go through the
    // palette. The second square touches the bottom right corner of the screen, pixel (319, 199).
    cases.push_back({"blackness and whiteness take DAC entries 0 and 1",
                     std::vector<std::string>{reg_write(0x58, 0x100), reg_write(0xb0, 0), reg_write(0xb4, 0x112233),
                                              reg_write(0xb4, 0xa0b0c0)} +
                         gmc(0x00, 1) + blit(3, 0, 0, 4, 4) + gmc(0xff, 1) + blit(3, 316, 196, 4, 4),
                     [](Frame &f) {
                         model_fill(f, {0, 0, 4, 4}, 0x112233);
                         model_fill(f, {316, 196, 4, 4}, 0xa0b0c0);
                     },
                     nullptr});
    // The scissor registers hold y << 16 | x: the first corner is (15, 25) and the last (39, 45).
    // Both are inclusive, hence the model's clip of 39 - 15 + 1 = 25 by 45 - 25 + 1 = 21 pixels.
    cases.push_back({"fill clipped by the scissor",
                     gmc(0xf0, 1, 0, 8) + std::vector<std::string>{reg_write(0x147c, 0xff00ff),
                                                                   reg_write(0x16ec, 0x0019000f),
                                                                   reg_write(0x16f0, 0x002d0027)} +
                         blit(3, 0, 0, 100, 100),
                     [](Frame &f) { model_fill(f, {0, 0, 100, 100}, 0xff00ff, {15, 25, 25, 21}); }, nullptr});
    // The scissor covers (0, 0) to (9, 9) and the fill starts at (20, 20), so the intersection is
    // empty. Its computed size is negative and must not be used as a large unsigned one.
    cases.push_back({"fill outside the scissor draws nothing",
                     gmc(0xf0, 1, 0, 8) + std::vector<std::string>{reg_write(0x147c, 0xff00ff),
                                                                   reg_write(0x16ec, 0x00000000),
                                                                   reg_write(0x16f0, 0x00090009)} +
                         blit(3, 20, 20, 30, 30),
                     [](Frame &) {}, nullptr});
    // Left is 0x50 = 80 and right 0x10 = 16, which makes a width of 16 - 80 + 1 = -63. The fill
    // covers the whole screen, so a wrongly handled width would show somewhere.
    cases.push_back({"a scissor ending before it starts holds nothing",
                     gmc(0xf0, 1, 0, 8) + std::vector<std::string>{reg_write(0x147c, 0xff00ff),
                                                                   reg_write(0x16ec, 0x00000050),
                                                                   reg_write(0x16f0, 0x00c70010)} +
                         blit(3, 0, 0, 320, 200),
                     [](Frame &) {}, nullptr});
    // Written out by hand because gmc() always selects datatype 6; here it is 5. The frame must
    // stay as it was and the message must be in the log.
    cases.push_back({"fill in 24 bits draws nothing",
                     std::vector<std::string>{reg_write(0x16e0, 0), reg_write(0x16e4, 40),
                                              reg_write(0x16e8, 0x00c7013f), reg_write(0x146c, 0x01f00500)} +
                         blit(3, 0, 0, 10, 10),
                     [](Frame &) {}, "Fill blt unsupported in 24 bits\n"});
    cases.push_back({"unknown raster operation draws nothing", gmc(0x66, 2) + blit(3, 0, 0, 10, 10),
                     [](Frame &) {}, "Unimplemented ati_2d blt op 66\n"});
    // The second write to 0x146c sets all four keep bits, so the default pitch isn't loaded again,
    // and the 0 written to 0x1408 is what the blit finds.
    cases.push_back({"zero pitch", gmc(0xf0, 1) + std::vector<std::string>{reg_write(0x146c, 0x01f0060f),
                                                                            reg_write(0x1408, 0)} +
                                      blit(3, 0, 0, 10, 10),
                     [](Frame &) {}, "Zero dest pitch\n"});
    // Source and destination don't overlap here, so this case checks the coordinates alone. The
    // ones after it add overlap, where the order of rows and columns decides the result.
    cases.push_back({"copy left to right, top to bottom", gmc(0xcc, 2) + blit(3, 200, 100, 60, 40, 10, 5),
                     [](Frame &f) { model_copy(f, 10, 5, {200, 100, 60, 40}); }, nullptr});
    // Overlapping copies, each direction with the source on the side it
    // reads from first.
    cases.push_back({"overlapping copy right to left, bottom to top",
                     gmc(0xcc, 2) + blit(0, 59 + 7, 49 + 5, 50, 40, 59, 49),
                     [](Frame &f) { model_copy(f, 10, 10, {17, 15, 50, 40}); }, nullptr});
    // The destination is up and to the left of the source, so walking right and down reads pixels
    // before they are overwritten.
    cases.push_back({"overlapping copy left to right, top to bottom", gmc(0xcc, 2) + blit(3, 10, 10, 50, 40, 17, 15),
                     [](Frame &f) { model_copy(f, 17, 15, {10, 10, 50, 40}); }, nullptr});
    // Going bottom to top, y is the last row: the source covers rows 10 to 49 and the destination
    // 15 to 54. The columns still start at the left, 17 and 10. The model is given the top rows,
    // 10 and 15.
    cases.push_back({"overlapping copy left to right, bottom to top",
                     gmc(0xcc, 2) + blit(1, 10, 49 + 5, 50, 40, 17, 49),
                     [](Frame &f) { model_copy(f, 17, 10, {10, 15, 50, 40}); }, nullptr});
    // Going right to left, x is the last column: 10 + 50 - 1 = 59 for the source and 17 + 50 - 1 =
    // 66 for the destination. The rows are still given from the top.
    cases.push_back({"overlapping copy right to left, top to bottom",
                     gmc(0xcc, 2) + blit(2, 59 + 7, 10, 50, 40, 59, 15),
                     [](Frame &f) { model_copy(f, 10, 15, {17, 10, 50, 40}); }, nullptr});
    // Source columns 0 to 289 go to 10 to 299 in the same row, so 280 columns overlap. With a
    // height of 1 the row order can't help: only copying from the right keeps the source intact.
    cases.push_back({"copy along one row to the right", gmc(0xcc, 2) + blit(0, 299, 60, 290, 1, 289, 60),
                     [](Frame &f) { model_copy(f, 0, 60, {10, 60, 290, 1}); }, nullptr});
    // Host data: 8 x 2 colour pixels, four words per flush.
    {
        std::vector<std::string> s = gmc(0xcc, 3, 3) + blit(3, 100, 150, 8, 2);
        // Sixteen words go through the eight data registers 0x17c0 to 0x17dc twice, one pixel per
        // word. The values rise from 0x010080 to 0x100080, so a word lost or out of order shows as
        // a wrong pixel.
        for (int i = 0; i < 16; i++) s.push_back(reg_write(0x17c0 + 4 * (i % 8), 0x010000u * (i + 1) + 0x80));
        // The blit is complete: more data changes nothing.
        s.push_back(reg_write(0x17c0, 0xffffff));
        // 0x17e0 is the register the other cases use for the last word. It too must draw nothing
        // once the blit has all its data.
        s.push_back(reg_write(0x17e0, 0xffffff));
        cases.push_back({"host data colour 8x2", s,
                         [](Frame &f) {
                             for (int i = 0; i < 16; i++) f.at(100 + i % 8, 150 + i / 8) = 0x010000u * (i + 1) + 0x80;
                         },
                         nullptr});
    }
    // Monochrome host data, 32 x 4 pixels from four words.
    for (bool lsb : {false, true}) {
        // Set bits are drawn in the colour from 0x15d8 and clear bits in the one from 0x15dc.
        // Register 0x16c4 is written after gmc(), as the master control write would replace its
        // contents; bit 30 selects the bit order within a byte.
        std::vector<std::string> s = gmc(0xcc, 3, 0) + std::vector<std::string>{
                                                           reg_write(0x15d8, 0xffffff), reg_write(0x15dc, 0x000040),
                                                           reg_write(0x16c4, lsb ? 0x40000006 : 0x6)} +
                                     blit(3, 40, 120, 32, 4);
        // Each word is one row of 32 pixels. Three go through the same register, since the order
        // of writes places the data, not the address, and the fourth is sent through 0x17e0 as the
        // last one.
        for (uint32_t w : {1u, 0x80u << 24, 0u}) s.push_back(reg_write(0x17c0, w));
        s.push_back(reg_write(0x17e0, 0xf0));
        cases.push_back({lsb ? "host data monochrome, least significant bit first"
                             : "host data monochrome, most significant bit first",
                         s,
                         [lsb](Frame &f) {
                             // The background is filled first and the lit pixels are set on top.
                             // Row 122 keeps only background, as its word is 0.
                             model_fill(f, {40, 120, 32, 4}, 0x000040);
                             // The word 1 has bit 0 of its first byte set. That is column 0 with
                             // the least significant bit first and column 7 with the most
                             // significant first, hence x = 40 or 47.
                             f.at(lsb ? 40 : 47, 120) = 0xffffff;
                             f.at(40 + (lsb ? 31 : 24), 121) = 0xffffff;  // bit 7 of the word's last byte
                             // 0xf0 sets bits 4 to 7 of the first byte: columns 4 to 7 with the
                             // least significant bit first, columns 0 to 3 otherwise.
                             for (int i = 0; i < 4; i++) f.at(40 + (lsb ? 4 + i : 3 - i), 123) = 0xffffff;
                         },
                         nullptr});
    }
    {
        // A host-data blit cut short by the next blit start: the words
        // given are drawn, nothing more (the words of the last flush are
        // not drawn again), and the next blit runs.
        std::vector<std::string> s = gmc(0xcc, 3, 3) + blit(3, 0, 190, 16, 1);
        // Six of the sixteen words wanted: four make up a full flush and two are still waiting
        // when the next blit starts.
        for (int i = 0; i < 6; i++) s.push_back(reg_write(0x17c0, 0xabcdef));
        // Only the size is written, 1 row of 16 pixels, and that starts a new blit. The
        // destination registers are untouched, so it begins at (0, 190) again.
        s.push_back(reg_write(0x143c, 0x00010010));
        for (int i = 0; i < 4; i++) s.push_back(reg_write(0x17c0, 0x102030));
        s = s + gmc(0xf0, 1) + std::vector<std::string>{reg_write(0x147c, 0x00ff00)} + blit(3, 0, 0, 2, 2);
        // No host-data blit is open after the fill, so this word must have no effect.
        s.push_back(reg_write(0x17c0, 0x123456));
        cases.push_back({"host data ended early", s,
                         [](Frame &f) {
                             model_fill(f, {0, 190, 6, 1}, 0xabcdef);
                             // The second blit's four words cover the first four pixels, which
                             // leaves pixels 4 and 5 in the first blit's colour. Those two show
                             // that the waiting words were drawn.
                             model_fill(f, {0, 190, 4, 1}, 0x102030);
                             model_fill(f, {0, 0, 2, 2}, 0x00ff00);
                         },
                         "HOST_DATA blit ended before all data was written\n"});
    }
    // Direction 2 is right to left, top to bottom, which the log message shows as "<v". The single
    // word sent afterwards must not be drawn either.
    cases.push_back({"host data right to left is refused",
                     gmc(0xcc, 3, 3) + blit(2, 50, 50, 4, 1) + std::vector<std::string>{reg_write(0x17e0, 0xffffff)},
                     [](Frame &) {}, "host_data_blt: unsupported blit direction <v\n"});
    // The width is 0 while the height is 5. Four words fill a whole flush, so the drawing code
    // does run with a row that holds no pixels, and it must come to an end without drawing.
    cases.push_back({"host data without pixels", gmc(0xcc, 3, 3) + blit(3, 50, 50, 0, 5) +
                                                     std::vector<std::string>{reg_write(0x17c0, 0xffffff),
                                                                              reg_write(0x17c4, 0xffffff),
                                                                              reg_write(0x17c8, 0xffffff),
                                                                              reg_write(0x17cc, 0xffffff)},
                     [](Frame &) {}, nullptr});
    return cases;
}

struct BlitBoard {
    const char *name;
    const char *device;
    bool shadow;  // a transparent guest cursor: the picture is drawn, not shared
};

class AtiVgaBlits : public ::testing::TestWithParam<BlitBoard> {};

// Runs the whole table on one kind of board, with a new engine and a new picture for each case.
// The model frame is checked before the blit and again after it.
TEST_P(AtiVgaBlits, ScreenDumps)
{
    EngineTestDir tmp("ati-blit");
    for (const BlitCase &c : blit_cases()) {
        std::string log = tmp.path + "/log";
        // The log file's name is the same for all cases, so the old file is removed first. A
        // message left by an earlier case would otherwise satisfy a later one.
        unlink(log.c_str());
        DisplayBoard b(board(GetParam().device, log));
        ASSERT_TRUE(b.connected());
        b.run("map", kMap);
        Frame want;
        b.mem_write(kVram, want.bytes());
        b.run("mode", kMode320);
        if (GetParam().shadow) {
            // A cursor whose AND mask is all ones and XOR mask zero: it
            // leaves the picture alone but has it drawn into a surface of
            // its own instead of shown from video memory.
            std::vector<uint8_t> cursor(1024, 0);
            // A cursor row is 16 bytes, 8 of AND mask followed by 8 of XOR mask, and 64 rows make
            // the 1024 bytes above. Only the AND halves are filled here.
            for (int i = 0; i < 64; i++) memset(&cursor[i * 16], 0xff, 8);
            b.mem_write(kVram + 0x100000, cursor);
            b.run("cursor", {reg_write(0x260, 0x100000), reg_write(0x264, 0x00100010), reg_write(0x50, 0x03010600)});
        }
        // Without this check a mistake in the mode or cursor setup would look like a wrong blit.
        // It has to come before c.model(), which changes WANT in place.
        expect_frame(b, want, std::string(c.name) + " (before)");
        b.run(c.name, c.script);
        c.model(want);
        expect_frame(b, want, c.name);
        if (c.log) {
            EXPECT_NE(slurp(log).find(c.log), std::string::npos) << c.name << ": " << slurp(log);
        }
    }
}

// The same cases must give identical pictures with pixman, with x-pixman=0, and with a guest
// cursor in the picture. A case that fails on one board only therefore points to that drawing
// path, not to the table.
INSTANTIATE_TEST_SUITE_P(Boards, AtiVgaBlits,
                         ::testing::Values(BlitBoard{"pixman", "ati-vga", false},
                                           BlitBoard{"no_pixman", "ati-vga,x-pixman=0", false},
                                           BlitBoard{"shadow", "ati-vga,guest_hwcursor=on", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AtiVga, BlitsStayInsideVideoMemory)
{
    EngineTestDir tmp("ati-blit");
    std::string log = tmp.path + "/log";
    // With 4 MiB the memory ends at 0xe0400000, within easy reach of the offsets below.
    DisplayBoard b(board("ati-vga,vgamem_mb=4", log));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    // Marks the last four bytes of video memory, 0xe0000000 + 0x400000 - 4. The first fill would
    // start at 0x3ffff0 and cover 8 * 4 = 32 bytes, ending 16 past the end, so it would change
    // this word if any of it were drawn.
    b.run("guard", {"writel 0xe03ffffc 0x5a5a5a5a"});
    // Destination offset near the end of video memory: refused whole.
    b.run("fill past the end",
          gmc(0xf0, 1, 0, 2) + std::vector<std::string>{reg_write(0x147c, 0xffffffff), reg_write(0x1404, 0x3ffff0),
                                                        reg_write(0x1408, 40)} +
              blit(3, 0, 0, 8, 1) + std::vector<std::string>{"readl 0xe03ffffc = 0x5a5a5a5a"});
    // A source past the end.
    b.run("copy from past the end",
          gmc(0xcc, 2, 0, 1) + std::vector<std::string>{reg_write(0x15ac, 0x3ffff0), reg_write(0x15b0, 40)} +
              blit(3, 0, 0, 8, 8) + std::vector<std::string>{"readl 0xe0000000 = 0"});
    // Rows stepping 16 KiB apart from far down run off the end.
    b.run("tall fill", gmc(0xf0, 1, 0, 2) + std::vector<std::string>{reg_write(0x1404, 0), reg_write(0x1408, 0x3fff),
                                                                      reg_write(0x16e8, 0x3fff3fff)} +
                           blit(3, 0, 0, 1, 0x3fff) + std::vector<std::string>{"readl 0xe03ffffc = 0x5a5a5a5a"});
    std::string text = slurp(log);
    EXPECT_NE(text.find("blt outside vram not implemented\n"), std::string::npos) << text;
    // A reply to an ordinary query shows that the engine is still running after the refused blits.
    EXPECT_NE(b.ymp().request(R"({"execute": "query-status"})").find("\"return\""), std::string::npos);
}

TEST(AtiVga, MmIndexTooSmallIsLogged)
{
    EngineTestDir tmp("ati-log");
    std::string log = tmp.path + "/log";
    DisplayBoard b(board("ati-vga", log));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    // Index 4 names the data register itself, the one this access comes through, so it is refused:
    // the read gives 0 and the write is dropped. The last read adds the message for a write-only
    // register, which also reads as 0.
    b.run("index 4", {reg_write(0x0, 4), reg_read(0x4, 0), reg_write(0x4, 7), reg_read(0x16ec, 0)});
    std::string text = slurp(log);
    EXPECT_NE(text.find("ati_mm_read: mm_index too small: 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ati_mm_write: mm_index too small: 4\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Read from write-only register 0x16ec\n"), std::string::npos) << text;
}

// The guest cursor drawn into the picture: a 64x64 image of four
// quadrants (colour 0, colour 1, transparent, inverted), at the position
// registers, held while the lock bit is set.
TEST(AtiVga, GuestCursorAndLock)
{
    // With guest_hwcursor=on the adapter draws the cursor into the picture, so the screen dump can
    // show it.
    DisplayBoard b(board("ati-vga,guest_hwcursor=on"));
    ASSERT_TRUE(b.connected());
    b.run("map", kMap);
    Frame base;
    b.mem_write(kVram, base.bytes());
    std::vector<uint8_t> cursor(1024, 0);
    for (int row = 0; row < 64; row++) {
        // The AND mask is the first 8 bytes of a row and the XOR mask the next 8. Bytes 4 to 7 of
        // a mask are columns 32 to 63, the right half.
        uint8_t *and_mask = &cursor[row * 16], *xor_mask = and_mask + 8;
        // Left half: AND clear (XOR picks colour 0 on top, colour 1 below);
        // right half: AND set (transparent on top, inverted below).
        for (int i = 4; i < 8; i++) and_mask[i] = 0xff;
        if (row >= 32) memset(xor_mask, 0xff, 8);
    }
    b.mem_write(kVram + 0x200000, cursor);
    // The colours, image offset and position are set before 0x03010600 turns the cursor on. The
    // position holds x in the high half and y in the low: 0x00640032 is (100, 50).
    b.run("cursor", kMode320 + std::vector<std::string>{reg_write(0x26c, 0x0000ff), reg_write(0x270, 0x00ff00),
                                                        reg_write(0x260, 0x200000), reg_write(0x264, 0x00640032),
                                                        reg_write(0x50, 0x03010600)});
    // Compares chosen pixels with the cursor's top left corner at (CX, CY). The corner must leave
    // room for the probes: one column to its left and 64 rows below have to be on the screen.
    auto expect_at = [&](int cx, int cy, const std::string &what) {
        PpmImage img = dump(b);
        ASSERT_EQ(img.width, 320) << what;
        struct Probe {
            int dx, dy;
            uint32_t want;
        };
        // One or two points per quadrant, and two just outside the image, at column -1 and row 64,
        // to catch a cursor that is misplaced or too large. The transparent and outside probes
        // expect the base picture, the inverted one its complement cut to 24 bits.
        const Probe probes[] = {{0, 0, 0x0000ff}, {31, 31, 0x0000ff},
                                {0, 40, 0x00ff00}, {40, 10, base.at(cx + 40, cy + 10)},
                                {40, 40, ~base.at(cx + 40, cy + 40) & 0xffffff}, {-1, 0, base.at(cx - 1, cy)},
                                {0, 64, base.at(cx, cy + 64)}};
        for (const Probe &p : probes) {
            EXPECT_EQ(img.at(cx + p.dx, cy + p.dy), p.want)
                << what << " at (" << p.dx << ", " << p.dy << ")";
        }
    };
    expect_at(100, 50, "shown");
    // Locked: the new position waits for the unlock.
    b.run("lock", {reg_write(0x264, 0x80c80064), reg_read(0x264, 0x80c80064), reg_read(0x260, 0x80200000)});
    // 0x80c80064 asks for (200, 100) with the lock in bit 31, which reads back in 0x260 as well.
    // The register already holds the new position while the picture still has the old one.
    expect_at(100, 50, "locked");
    b.run("unlock", {reg_write(0x264, 0x00c80064), reg_read(0x260, 0x200000)});
    // Writing the same position with bit 31 clear releases the lock and lets the move take effect.
    expect_at(200, 100, "moved");
    // Disabled: the picture is whole again.
    b.run("off", {reg_write(0x50, 0x03000600)});
    // The full comparison also shows that the cursor was only drawn into the displayed picture and
    // never into video memory.
    expect_frame(b, base, "cursor off");
}

}  // namespace
