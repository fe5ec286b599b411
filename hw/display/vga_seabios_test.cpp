// The packaged SeaBIOS and the bundle's VGA BIOS on the i440FX board under
// the translator: the firmware's messages are in the text buffer at
// 0xB8000, and the screen dump shows exactly the cells that hold visible
// characters, each in its attribute's two colours.
#include <poll.h>
#include <sys/inotify.h>

#include <chrono>
#include <filesystem>

#include "hw/display/display_test_util.h"
#include "system/engine_test_util.h"

namespace {

// The 16 colours the VGA BIOS loads for text modes, 6-bit DAC values
// widened to 8 bits as the adapter shows them.
uint32_t text_colour(unsigned index)
{
    // Shifts six bits up to eight and copies the lowest bit into the two new ones: 0x2a becomes
    // 0xa8, 0x15 becomes 0x57 and 0x3f becomes 0xff.
    auto widen = [](unsigned v) { return (v << 2) | ((v & 1) ? 3u : 0u); };
    // Bit 3 of the index brightens all three components. Index 12 has red 0x2a + 0x15 = 0x3f and
    // green and blue 0x15, which gives 0xff5757.
    unsigned hi = (index & 8) ? 0x15 : 0;
    unsigned r = ((index & 4) ? 0x2a : 0) + hi, g = ((index & 2) ? 0x2a : 0) + hi, b = ((index & 1) ? 0x2a : 0) + hi;
    // The bit rule alone would give index 6 equal red and green, a dark yellow. With green at 0x15
    // the result is 0xa85700.
    if (index == 6) {
        g = 0x15;  // brown
    }
    return widen(r) << 16 | widen(g) << 8 | widen(b);
}

// A file that cannot be opened gives an empty string, so wait_for_serial can poll before the
// serial file exists.
std::string read_file(const std::string &path)
{
    std::string out;
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Waits until the serial console file holds TEXT, or the engine ended, or
// the guard ran out (a hang, not a timing assumption).
std::string wait_for_serial(EngineProcess &engine, const std::string &dir, const std::string &serial,
                            const std::string &text)
{
    // Non-blocking, because the drain loop below reads until the queue is empty; a blocking
    // descriptor would hang there.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    // The directory is watched rather than the file, so the creation of the serial file wakes the
    // loop too.
    EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    std::string seen;
    for (;;) {
        // Read after the watch is in place and before each poll: text that arrives between this
        // read and the poll leaves an event queued, so it is not missed.
        seen = read_file(serial);
        if (seen.find(text) != std::string::npos || std::chrono::steady_clock::now() > deadline) break;
        pollfd fds[2] = {{watch, POLLIN, 0}, {engine.output_fd(), POLLIN, 0}};
        // The one-second limit brings the loop back to the deadline check even when neither
        // descriptor has anything to report.
        if (poll(fds, 2, 1000) > 0) {
            char buf[4096];
            // The events serve as a wake-up and their content is dropped. Left unread, they would
            // make the next poll return at once.
            while (read(watch, buf, sizeof(buf)) > 0) {
            }
            // An empty line counts as the end of the engine. The file is then read once more, as
            // the last text may have come after the read at the top of the loop.
            if ((fds[1].revents & (POLLIN | POLLHUP)) && engine.line().empty()) {
                seen = read_file(serial);
                break;
            }
        }
    }
    close(watch);
    // Also reached at the deadline or after the engine has ended, so the caller has to look for
    // the text itself.
    return seen;
}

struct Param {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores;
    // hence virtio_vga here beside the device name virtio-vga.
    const char *name;
    const char *adapter;
};

class FirmwareText : public ::testing::TestWithParam<Param> {};

TEST_P(FirmwareText, BannerInTextBufferAndScreenDump)
{
    EngineTestDir tmp("vga-seabios");
    std::string dir = tmp.path;
    std::string serial = dir + "/serial.txt";
    std::string port = dir + "/sercon-port";
    {
        // SeaBIOS copies its console to the serial port named here (0x3F8).
        std::ofstream f(port, std::ios::binary);
        // Port 0x03F8 as two bytes, low byte first. The explicit length keeps a terminating zero
        // out of the file.
        f.write("\xF8\x03", 2);
    }
    EngineProcess engine({"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off", "-nodefaults",
                          "-device", GetParam().adapter, "-accel", "tcg", "-m", "256", "-display", "none",
                          "-serial", "file:" + serial, "-fw_cfg", "name=etc/sercon-port,file=" + port, "-ymp",
                          "stdio"},
                         dir);
    engine.negotiate();
    ASSERT_NE(wait_for_serial(engine, dir, serial, "No bootable device.").find("No bootable device."),
              std::string::npos);
    const std::string text = dir + "/text.bin";
    // 753664 is 0xB8000, and 4000 bytes are 80 columns by 25 rows by two bytes for each cell.
    const std::string save = R"({"execute": "pmemsave", "arguments": {"val": 753664, "size": 4000, "filename": ")" +
                             text + R"("}})";
    const std::string cursor_file = dir + "/cursor.bin";
    // 1104 is 0x450, where the BIOS data area keeps the cursor position of the first page: column,
    // then row.
    ASSERT_EQ(engine.request(R"({"execute": "pmemsave", "arguments": {"val": 1104, "size": 2, "filename": ")" +
                             cursor_file + R"("}})"),
              R"({"return": {}})");
    std::string cursor = read_file(cursor_file);
    ASSERT_EQ(cursor.size(), 2u);
    const std::string dump = dir + "/screen.ppm";
    ASSERT_EQ(engine.request(R"({"execute": "screendump", "arguments": {"filename": ")" + dump + R"("}})"),
              R"({"return": {}})");
    ASSERT_EQ(engine.request(save), R"({"return": {}})");
    std::string buffer = read_file(text);
    ASSERT_EQ(buffer.size(), 4000u);
    {
        std::string chars;
        for (size_t i = 0; i < buffer.size(); i += 2) chars += buffer[i];
        // Position 0 means that the banner starts in the top left cell, so the screen has not
        // scrolled.
        EXPECT_EQ(chars.find("SeaBIOS (version "), 0u) << chars;
        EXPECT_NE(chars.find("No bootable device."), std::string::npos) << chars;
    }
    PpmImage img;
    ASSERT_TRUE(read_ppm(dump, &img));
    // 80 columns of 9 pixels make 720, and 25 rows of 16 lines make 400.
    ASSERT_EQ(img.width, 720);
    ASSERT_EQ(img.height, 400);
    const int cursor_col = (uint8_t)cursor[0], cursor_row = (uint8_t)cursor[1];
    int visible_cells = 0;
    for (int row = 0; row < 25; row++) {
        for (int col = 0; col < 80; col++) {
            // The cursor may be drawn over this cell, and whether it shows depends on its blink
            // phase at the moment of the dump.
            if (row == cursor_row && col == cursor_col) continue;
            // The character is at the even byte and its attribute at the odd one: row 1, column 2
            // uses bytes 164 and 165.
            uint8_t ch = buffer[(row * 80 + col) * 2], attr = buffer[(row * 80 + col) * 2 + 1];
            // Attribute 0x07 gives foreground 7, 0xa8a8a8, on background 0. Bit 7 is left out of
            // the background index.
            uint32_t fg = text_colour(attr & 15), bg = text_colour((attr >> 4) & 7);
            bool has_fg = false, only_two = true;
            for (int y = 0; y < 16; y++) {
                for (int x = 0; x < 9; x++) {
                    uint32_t p = img.at(col * 9 + x, row * 16 + y);
                    // With equal colours each background pixel would also match the foreground,
                    // and a blank cell would count as drawn.
                    has_fg |= p == fg && fg != bg;
                    only_two &= p == fg || p == bg;
                }
            }
            // These three codes have empty glyphs, so their cells must show background alone.
            bool visible = ch != 0 && ch != ' ' && ch != 0xff;
            visible_cells += visible;
            EXPECT_TRUE(only_two) << "cell " << col << "," << row;
            EXPECT_EQ(has_fg, visible) << "cell " << col << "," << row << " holds " << (int)ch;
        }
    }
    // An empty buffer with an empty picture would pass each cell check, so a minimum of visible
    // text is required as well.
    EXPECT_GT(visible_cells, 40);
    EXPECT_EQ(engine.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(I440fx, FirmwareText, ::testing::Values(Param{"vga", "VGA"}, Param{"cirrus", "cirrus-vga"},
                                                           Param{"virtio_vga", "virtio-vga"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
