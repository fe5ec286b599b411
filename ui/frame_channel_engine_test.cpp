// The frame channel as the front end reads it: an engine started with
// --frame-channel publishes console 0, a mode change gives a new pixel
// object, a second engine cannot claim the channel, and nothing is left in
// /dev/shm after the engine ends.
#include <dirent.h>

#include <chrono>
#include <random>
#include <thread>

#include "frontend/platform/frame_channel.h"
#include "hw/display/display_test_util.h"

namespace {

const std::vector<std::string> kBoard = {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off,acpi=off",
                                         "-nodefaults", "-vga", "std", "-accel", "ytest"};

std::string random_channel()
{
    std::random_device rd;
    static const char hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 32; i++) id += hex[rd() % 16];
    return "Local\\orvik-frame-run-" + id;
}

// Objects in /dev/shm whose name starts with the channel's.
std::vector<std::string> leftovers(const std::string &channel)
{
    std::string prefix = orvik::shared_memory_name(channel).substr(1);
    std::vector<std::string> found;
    if (DIR *d = opendir("/dev/shm")) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(e->d_name);
        }
        closedir(d);
    }
    return found;
}

// The first published frame for which DONE holds; the guard only ends a
// hang of the writer.
template <typename Pred>
orvik::DisplayFrame wait_frame(const std::string &channel, Pred done)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        try {
            orvik::DisplayFrame f = orvik::read_frame(channel, 0, true);
            if (done(f)) return f;
        } catch (const std::exception &) {
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no such frame was published";
            return {};
        }
    }
}

std::string hex_bytes(const std::vector<uint8_t> &bytes)
{
    static const char hex[] = "0123456789abcdef";
    std::string s = "0x";
    for (uint8_t b : bytes) {
        s += hex[b >> 4];
        s += hex[b & 15];
    }
    return s;
}

TEST(FrameChannel, PublishesModesAndLeavesNothingBehind)
{
    const std::string channel = random_channel();
    {
        DisplayBoard b(kBoard, {"--frame-channel", channel});
        ASSERT_TRUE(b.connected());
        // Before the guest draws, the console shows its 640x480 placeholder.
        orvik::DisplayFrame first = wait_frame(channel, [](const orvik::DisplayFrame &f) { return f.width; });
        EXPECT_EQ(first.width, 640u);
        EXPECT_EQ(first.height, 480u);
        EXPECT_EQ(first.generation, 1u);

        // A second engine on the same channel ends at once.
        int status = -1;
        std::string err;
        engine_run_batch({"-machine", "pc-i440fx-11.1", "-nodefaults", "-vga", "std", "-accel", "ytest", "-ymp",
                          "stdio"},
                         "", &status, &err, {"--frame-channel", channel});
        (void)status;

        // Video memory at 0xe0000000, VBE 320x200x32, picture on.
        b.run("vbe mode", {"outl 0xcf8 0x80001010", "outl 0xcfc 0xe0000000", "outl 0xcf8 0x80001004",
                           "outw 0xcfc 0x2", "outw 0x1ce 0x1", "outw 0x1cf 320", "outw 0x1ce 0x2",
                           "outw 0x1cf 200", "outw 0x1ce 0x3", "outw 0x1cf 32", "outw 0x1ce 0x4",
                           "outw 0x1cf 0x41", "outb 0x3c0 0x20"});
        std::vector<uint8_t> row(320 * 4);
        for (size_t i = 0; i < row.size(); i++) row[i] = (uint8_t)(i * 7 + 3);
        for (int y = 0; y < 200; y += 50) {
            char cmd[64];
            snprintf(cmd, sizeof(cmd), "write 0x%x %zu ", 0xe0000000u + y * 1280, row.size());
            ASSERT_EQ(b.cmd(cmd + hex_bytes(row)), "OK");
        }
        // Row 150 is written last: a refresh between the writes may publish
        // the first rows alone.
        orvik::DisplayFrame f = wait_frame(channel, [](const orvik::DisplayFrame &f) {
            return f.width == 320 && f.pixels.size() == 320 * 200 * 4 && f.pixels[150 * 1280 + 5] != 0;
        });
        EXPECT_EQ(f.generation, 2u);
        EXPECT_EQ(f.height, 200u);
        for (int y = 0; y < 200; y += 50) {
            for (size_t x = 0; x < 320; x++) {
                for (int c = 0; c < 3; c++) {
                    ASSERT_EQ(f.pixels[y * 1280 + x * 4 + c], row[x * 4 + c]) << "pixel " << x << "," << y;
                }
            }
        }
        // A later write reaches the channel through the dirty log alone.
        std::vector<uint8_t> line(320 * 4, 0x5c);
        ASSERT_EQ(b.cmd("write 0xe001f400 1280 " + hex_bytes(line)), "OK");  // row 100
        orvik::DisplayFrame g = wait_frame(channel, [](const orvik::DisplayFrame &f) {
            return f.width == 320 && f.pixels.size() == 320 * 200 * 4 && f.pixels[100 * 1280 + 4] == 0x5c;
        });
        EXPECT_EQ(g.generation, 2u);
        EXPECT_GT(g.frame_counter, f.frame_counter);
        EXPECT_EQ(g.pixels[100 * 1280 + 319 * 4 + 2], 0x5c);
        EXPECT_EQ(g.pixels[50 * 1280 + 4], row[4]);
        // A change of ten pixels arrives with its neighbours and the rows
        // written before as they were (only what changed is copied).
        std::vector<uint8_t> dab(10 * 4, 0xa7);
        char at[32];
        snprintf(at, sizeof(at), "write 0x%x 40 ", 0xe0000000u + 150 * 1280 + 100 * 4);
        ASSERT_EQ(b.cmd(at + hex_bytes(dab)), "OK");
        orvik::DisplayFrame d = wait_frame(channel, [](const orvik::DisplayFrame &f) {
            return f.width == 320 && f.pixels.size() == 320 * 200 * 4 && f.pixels[150 * 1280 + 100 * 4] == 0xa7;
        });
        EXPECT_GT(d.frame_counter, g.frame_counter);
        EXPECT_EQ(d.pixels[150 * 1280 + 109 * 4 + 1], 0xa7);
        for (int c = 0; c < 3; c++) {
            EXPECT_EQ(d.pixels[150 * 1280 + 99 * 4 + c], row[99 * 4 + c]);
            EXPECT_EQ(d.pixels[150 * 1280 + 110 * 4 + c], row[110 * 4 + c]);
            EXPECT_EQ(d.pixels[50 * 1280 + 200 * 4 + c], row[200 * 4 + c]);
        }
        EXPECT_EQ(d.pixels[100 * 1280 + 319 * 4 + 2], 0x5c);
        // Pixels written again as they were (a guest redrawing its screen
        // unchanged) publish no frame: the next frame after them is the
        // next change, one count on.
        for (int i = 0; i < 5; i++) {
            ASSERT_EQ(b.cmd("write 0xe001f400 1280 " + hex_bytes(line)), "OK");
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        ASSERT_EQ(b.cmd(at + hex_bytes(std::vector<uint8_t>(10 * 4, 0x3b))), "OK");
        orvik::DisplayFrame e = wait_frame(channel, [](const orvik::DisplayFrame &f) {
            return f.width == 320 && f.pixels.size() == 320 * 200 * 4 && f.pixels[150 * 1280 + 100 * 4] == 0x3b;
        });
        EXPECT_EQ(e.frame_counter, d.frame_counter + 1);
        // The replaced pixel object is gone; the current one and the
        // metadata remain while the engine runs.
        EXPECT_EQ(leftovers(channel).size(), 2u);
        EXPECT_EQ(status, 1);
        EXPECT_NE(err.find("Cannot claim shared display channel"), std::string::npos) << err;
    }
    EXPECT_TRUE(leftovers(channel).empty());
}

}  // namespace
