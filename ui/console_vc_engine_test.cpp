// Text consoles as a guest sees them: a serial port bound to a "vc"
// character device, bytes written to the UART through the test protocol,
// the console's picture taken with screendump and read cell by cell, the
// cursor read back with the terminal's position report.
#include <random>

#include "hw/display/display_test_util.h"
#include "ui/vt100_test_util.h"

namespace {

using vt100_test::kBlack;
using vt100_test::kGrey;
using vt100_test::Run;
using vt100_test::Screen;

// The serial port names chardev c0, so the chardev text passed in must carry id=c0. The machine
// string has to stay second in the list, because the encoding test replaces args[1] to choose
// another machine version.
std::vector<std::string> board(const std::string &chardev)
{
    // No display adapter: the text console is console 0.
    return {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults", "-vga", "none",
            "-chardev", chardev, "-device", "isa-serial,chardev=c0", "-accel", "ytest"};
}

void send(DisplayBoard &b, const std::string &bytes)
{
    // Looping as unsigned char keeps bytes from 0x80 up positive where char is signed: 0xC3 goes
    // out as 195, not as a negative number.
    for (unsigned char c : bytes) {
        b.out("outb", 0x3f8, c);
    }
}

// What the terminal answers, read from the UART until FINAL arrives.
std::string receive(DisplayBoard &b, char final)
{
    std::string got;
    // The empty check comes first because back() on an empty string is undefined. The count caps
    // an answer that never ends in the expected letter at 64 bytes.
    for (int i = 0; i < 64 && (got.empty() || got.back() != final); i++) {
        // Bit 0 of the line status register says a received byte is waiting. When it is clear the
        // loop gives up and returns what it has, so a missing answer shows up as a failed
        // comparison and not as a hang.
        if (!(b.in("inb", 0x3fd) & 1)) break;
        got += (char)b.in("inb", 0x3f8);
    }
    return got;
}

std::string cursor_report(DisplayBoard &b)
{
    // The report comes back as ESC [ row ; column R. Any answer still unread in the UART would be
    // read ahead of it, so a test must collect each answer before asking for the next.
    send(b, "\033[6n");
    return receive(b, 'R');
}

PpmImage dump(DisplayBoard &b)
{
    // Every dump of a board uses the same file name, so the picture has to be read back before the
    // next request, as is done here.
    const std::string path = b.dir() + "/vc.ppm";
    EXPECT_EQ(b.ymp().request(R"({"execute": "screendump", "arguments": {"filename": ")" + path + R"("}})"),
              R"({"return": {}})");
    PpmImage img;
    EXPECT_TRUE(read_ppm(path, &img));
    return img;
}

std::string compare(const PpmImage &img, const Screen &want)
{
    // 640x384 is 80 columns of 8 pixels by 24 rows of 16. The size is checked before any cell is
    // read, so a picture of another size is reported as such and its pixels are not looked up. An
    // empty result means the picture matches.
    if (img.width != 640 || img.height != 384) return "picture of " + std::to_string(img.width) + "x" +
                                                      std::to_string(img.height);
    return vt100_test::compare(80, 24, [&](int x, int y) { return img.at(x, y); }, want);
}

struct Case {
    const char *name;
    std::string bytes;
    // The rows of text come first, then the coloured runs as column, row, length, foreground and
    // background, with column and row counted from 0. In the inverse case, {2, 0, 1, kBlack,
    // 0xAA00AA} is the single C in the third column of the top row.
    Screen want;
    const char *cursor;  // the position report, row;column from 1
};

std::string numbered_lines(int n)
{
    std::string s;
    // The line break goes before each number except the first, so the cursor stays behind the last
    // one. For n = 30 it ends after "29", in column 3, and the 24-row screen has scrolled by 6
    // lines.
    for (int i = 0; i < n; i++) s += (i ? "\r\n" : "") + std::to_string(i);
    return s;
}

// Both ends are included: 6 to 29 gives exactly the 24 rows of a full screen.
Screen lines_from(int first, int last)
{
    Screen s;
    for (int i = first; i <= last; i++) s.rows.push_back(std::to_string(i));
    return s;
}

const std::string kA80(80, 'A');

TEST(ConsoleVcEngine, Vt100SequencesDrawTheScreen)
{
    // Cursor movements, traced: X lands at row 5, column 10; two up puts Y at row 3, column 11;
    // three left puts Z at column 9; one down puts W at row 4, column 10; column 1 then takes V,
    // leaving the cursor at 4;2. Some literals are split after a hex escape because a following A
    // or d is itself a hex digit and would be read as part of it.
    const Case cases[] = {
        {"81 characters wrap when the 81st arrives", kA80 + "B", {{kA80, "B"}, {}}, "2;2"},
        {"80 characters leave the cursor past the last column", kA80, {{kA80}, {}}, "1;81"},
        {"tab at column 78 reaches column 80", "\033[1;79H\tX", {{"", "X"}, {}}, "2;2"},
        {"tab at column 80 goes to the next line", kA80 + "\tX", {{kA80, "X"}, {}}, "2;2"},
        {"erase display keeps the cursor", "hello\033[2J", {}, "1;6"},
        {"home moves to the top left", "ab\033[Hc", {{"cb"}, {}}, "1;2"},
        {"bold red", "\033[31;1mred", {{"red"}, {{0, 0, 3, 0xFF0000, kBlack}}}, "1;4"},
        {"foreground and background, then reset", "\033[32;44mgb\033[0m.",
         {{"gb."}, {{0, 0, 2, 0x00AA00, 0x0000AA}}}, "1;4"},
        {"bold takes both colours from the bright row", "\033[1;43mY", {{"Y"}, {{0, 0, 1, 0xFFFFFF, 0xFFFF00}}},
         "1;2"},
        {"inverse, and the flags cleared again", "\033[1;7mA\033[22;27mB\033[35;7mC",
         {{"ABC"}, {{0, 0, 1, 0x000000, 0xFFFFFF}, {2, 0, 1, kBlack, 0xAA00AA}}}, "1;4"},
        {"underline, blink and invisible draw normally", "\033[4;5;8mu\033[24;25;28mv", {{"uv"}, {}}, "1;3"},
        {"UTF-8 to code page 437; a broken sequence is dropped", "\xC3\xA9\xC3" "A\x80Z\xE2\x96\x88",
         {{"\x82" "AZ\xDB"}, {}}, "1;5"},
        {"code points without a glyph", "\xF0\x9F\x98\x80\xE2\x82\xAC", {{"??"}, {}}, "1;3"},
        {"control characters are drawn, BEL SO SI ignored", "\x01\x07\x0E\x0F\x02", {{"\x01\x02"}, {}}, "1;3"},
        {"designations and strings are swallowed", "a\033(Bb\033)0c\033]0;title\x07" "d\033Pxyz\033\\e",
         {{"abcde"}, {}}, "1;6"},
        {"backspace and carriage return", "abc\b\bX\rY", {{"YXc"}, {}}, "1;2"},
        {"cursor movements", "\033[5;10HX\033[2AY\033[3DZ\033[BW\033[GV",
         {{"", "", "        Z Y", "V        W", "         X"}, {}}, "4;2"},
        {"a huge parameter saturates and clamps", "\033[99999999999CX\033[99999999999;99999999999HY",
         {{std::string(79, ' ') + "X", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
           "", "", "", std::string(79, ' ') + "Y"},
          {}},
         "24;81"},
        {"erase to the end of the line", "abcdef\033[3G\033[K", {{"ab"}, {}}, "1;3"},
        {"erase to the cursor", "abcdef\033[3G\033[1K", {{"   def"}, {}}, "1;3"},
        {"erase the line", "abcdef\033[2K", {}, "1;7"},
        {"erase below", "11111\r\n22222\r\n33333\033[2;3H\033[J", {{"11111", "22"}, {}}, "2;3"},
        {"erase above", "11111\r\n22222\r\n33333\033[2;3H\033[1J", {{"", "   22", "33333"}, {}}, "2;3"},
        {"insert blanks", "abcdef\033[1G\033[2@", {{"  abcdef"}, {}}, "1;1"},
        {"delete characters", "abcdef\033[2G\033[3P", {{"aef"}, {}}, "1;2"},
        {"save and restore cursor and attributes", "\033[3;3Hq\033[s\033[10;10H\033[31m\033[uw\0337\033[1;1H\0338x",
         {{"", "", "  qwx"}, {}}, "3;6"},
        {"unknown sequences do nothing", "\033[5zQ\033[?25lR\033c", {{"QR"}, {}}, "1;3"},
        {"scrolling keeps the last lines", numbered_lines(30), lines_from(6, 29), "24;3"},
    };
    // One board serves the whole table, so the state a case leaves behind is still there when the
    // next one begins.
    DisplayBoard b(board("vc,id=c0"));
    ASSERT_TRUE(b.connected());
    // The device's label comes first, on blue.
    {
        // This must run before any bytes are sent, while the label is still on the screen. The
        // cursor report of 2;1 shows that the label ended its line.
        std::string err = compare(dump(b), {{"c0 console"}, {{0, 0, 10, kGrey, 0x0000AA}}});
        EXPECT_EQ(err, "") << "label";
        EXPECT_EQ(cursor_report(b), "\033[2;1R");
        send(b, "\033[5n");
        EXPECT_EQ(receive(b, 'n'), "\033[0n");
    }
    for (const Case &c : cases) {
        // Attributes are reset first so colours from the last case do not carry over. The home
        // sequence is needed as well, because erasing the display leaves the cursor where it was.
        send(b, "\033[0m\033[2J\033[H" + c.bytes);
        EXPECT_EQ(compare(dump(b), c.want), "") << c.name;
        EXPECT_EQ(cursor_report(b), "\033[" + std::string(c.cursor) + "R") << c.name;
    }
}

TEST(ConsoleVcEngine, EncodingsByOptionAndMachineVersion)
{
    struct Case {
        const char *machine, *chardev;
        Screen want;
    };
    // The same three bytes are sent in each case. As code page 437 they are three glyphs; as
    // UTF-8, C3 A9 is U+00E9, drawn as glyph 0x82, and DB is only the start of another sequence.
    const Case cases[] = {
        {"pc-i440fx-11.1", "vc,id=c0,encoding=cp437", {{"\xC3\xA9\xDB"}, {}}},
        {"pc-i440fx-11.1", "vc,id=c0", {{"\x82"}, {}}},
        {"pc-i440fx-11.0", "vc,id=c0", {{"\xC3\xA9\xDB"}, {}}},  // older machines: code page 437
        {"pc-i440fx-11.0", "vc,id=c0,encoding=utf8", {{"\x82"}, {}}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = board(c.chardev);
        args[1] = std::string(c.machine) + ",i8042=off,vmport=off,smbus=off,acpi=off";
        DisplayBoard b(args);
        ASSERT_TRUE(b.connected());
        send(b, "\033[2J\033[H\xC3\xA9\xDB");  // UTF-8 waits for more after the last byte
        EXPECT_EQ(compare(dump(b), c.want), "") << c.machine << " " << c.chardev;
    }
}

TEST(ConsoleVcEngine, SizesAndOptions)
{
    struct SizeCase {
        std::vector<std::string> device;
        int width, height;
        const char *label;
    };
    // Columns and rows are turned into pixels at 8x16 per cell, so 100 by 30 gives 800x480. A size
    // given in pixels need not be a whole number of cells: 100 pixels of height hold six rows and
    // 4 pixels over.
    const SizeCase sizes[] = {
        {{"-chardev", "vc,id=c0"}, 640, 384, "c0"},
        {{"-chardev", "vc,id=c0,cols=100,rows=30"}, 800, 480, "c0"},
        {{"-chardev", "vc,id=c0,width=800"}, 640, 384, "c0"},  // one size alone: the variable console
        {{"-chardev", "vc,id=c0,width=200,height=100"}, 200, 100, "c0"},
        {{"-serial", "vc:80Cx24C"}, 640, 384, "serial0"},
    };
    for (const SizeCase &c : sizes) {
        // The arguments are built here and not with board(), since one case uses -serial, which
        // brings its own port and chardev.
        std::vector<std::string> args = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                         "-nodefaults", "-vga", "none", "-accel", "ytest"};
        args.insert(args.end(), c.device.begin(), c.device.end());
        DisplayBoard b(args);
        ASSERT_TRUE(b.connected());
        PpmImage img = dump(b);
        EXPECT_EQ(img.width, c.width) << c.device[1];
        EXPECT_EQ(img.height, c.height) << c.device[1];
        // The label line: its first character's cell has blue in it.
        std::string label = std::string(c.label) + " console";
        Screen want = {{label}, {{0, 0, (int)label.size(), kGrey, 0x0000AA}}};
        // At most 20 cells of the top row are compared, which fits the narrowest picture (200 / 8
        // = 25 columns) and still holds the longest label, "serial0 console", at 15 characters.
        EXPECT_EQ(vt100_test::compare(img.width / 8 < 20 ? img.width / 8 : 20, 1,
                                      [&](int x, int y) { return img.at(x, y); }, want),
                  "")
            << c.device[1];
    }
    struct BadCase {
        const char *chardev;
        const char *error;
    };
    // The limit is in pixels, so 100000 columns fail at 800000 pixels, and a height of 9000 fails
    // even with no width given.
    const BadCase bad[] = {
        {"vc,id=c0,encoding=latin1", "invalid parameter value: latin1"},
        {"vc,id=c0,cols=100000", "Text console size out of range (at most 8192x8192 pixels)"},
        {"vc,id=c0,height=9000", "Text console size out of range (at most 8192x8192 pixels)"},
        {"null,id=c0,cols=80", "chardev 'c0' does not support size options"},
    };
    for (const BadCase &c : bad) {
        int status = 0;
        std::string err;
        engine_run_batch({"-machine", "pc-i440fx-11.1", "-nodefaults", "-vga", "none", "-accel", "ytest",
                          "-chardev", c.chardev, "-ymp", "stdio"},
                         "", &status, &err);
        EXPECT_NE(status, 0) << c.chardev;
        // The message is searched for as a substring, so text printed around it does not matter.
        EXPECT_NE(err.find(c.error), std::string::npos) << c.chardev << ": " << err;
    }
}

TEST(ConsoleVcEngine, RandomGuestBytesKeepTheTerminalSound)
{
    // Escape-heavy noise: the screen stays 640x384, every answer names a
    // cell on it, and the terminal still draws afterwards.
    DisplayBoard b(board("vc,id=c0"));
    ASSERT_TRUE(b.connected());
    // The fixed seed makes the generator give the same noise on each run, so a failure can be
    // repeated.
    std::mt19937 rng(35);
    const std::string pieces[] = {"\033", "[", ";", "?", "9999999999", "1", "m", "H", "J", "K", "@", "P", "n",
                                  "\t", "\r\n", "\b", "\xC3", "\xE2\x96", "\x80", "]", "\x07", "s", "u", "A",
                                  "C", "7", "8", "(", "\xFF", "G"};
    for (int round = 0; round < 4; round++) {
        std::string noise;
        for (int i = 0; i < 400; i++) {
            const std::string &p = pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
            if (p != "n") noise += p;  // answers are read below, not left in the UART
        }
        send(b, noise);
        send(b, "\033\\\033[0m");  // leave any string or sequence
        PpmImage img = dump(b);
        EXPECT_EQ(img.width, 640);
        EXPECT_EQ(img.height, 384);
        std::string report = cursor_report(b);
        int row = 0, col = 0;
        // The assertion stops the test when the two numbers cannot be read, before the range
        // checks use them.
        ASSERT_EQ(sscanf(report.c_str(), "\033[%d;%dR", &row, &col), 2) << report;
        EXPECT_GE(row, 1);
        EXPECT_LE(row, 24);
        EXPECT_GE(col, 1);
        // Column 81 is allowed: after a character in column 80 the cursor waits past the edge
        // until the next one wraps.
        EXPECT_LE(col, 81);
    }
    send(b, "\033[0m\033[2J\033[Hok");
    EXPECT_EQ(compare(dump(b), {{"ok"}, {}}), "");
}

}  // namespace
