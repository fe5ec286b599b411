// The EDID generator's blocks for the monitor descriptions that matter,
// checked byte by byte and through Debian's edid-decode, and the "i2c-ddc"
// device read over an I2C bus.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hw/core/test-machine-tree.h"
#include "hw/core/ydev-properties.h"
#include "hw/display/edid.h"
#include "hw/i2c/i2c.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Calls the generator directly and compares exact bytes at fixed offsets, then feeds blobs to the
// external decoder, and finally drives the device through a bus. The helpers generate, slice and
// info_of build inputs and cut out ranges, while expect_block_sums checks each block the blob
// declares. Expected bytes are literals worked out from the layout, so a change to the mode table,
// the defaults or the descriptor order means recomputing them.
typedef std::vector<uint8_t> Bytes;

// Takes info by value, so defaults written back by the generator do not reach the caller. The
// buffer starts zeroed, as the generator requires.
Bytes generate(size_t size, EdidInfo info)
{
    Bytes b(size, 0);
    yavo_edid_generate(b.data(), size, &info);
    return b;
}

Bytes slice(const Bytes &b, size_t off, size_t len)
{
    return Bytes(b.begin() + off, b.begin() + off + len);
}

// Zero for a size asks for the default, so info_of(0, 0, serial) varies the serial alone.
EdidInfo info_of(uint32_t x, uint32_t y, const char *serial = nullptr)
{
    EdidInfo i = {};
    i.prefx = x;
    i.prefy = y;
    i.serial = serial;
    return i;
}

// What fills a descriptor slot nobody claimed: tag 0x10 and zeros.
const Bytes dummy = {0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Takes the block count from the blob itself. A bad header would give zero blocks and check
// nothing, so the tests also assert the size or the extension count.
void expect_block_sums(const Bytes &b)
{
    for (size_t blk = 0; blk < yavo_edid_size(b.data()) / 128; blk++) {
        uint8_t sum = 0;
        for (size_t i = 0; i < 128; i++) sum += b[128 * blk + i];
        EXPECT_EQ(sum, 0) << "block " << blk;
    }
}

TEST(Edid, DefaultMonitorBaseBlock)
{
    EdidInfo info = {};
    Bytes b = generate(128, info);
    // A direct call, because generate() works on a copy and would hide the write-back.
    yavo_edid_generate(Bytes(128).data(), 128, &info);
    // Defaults are written back.
    EXPECT_STREQ(info.vendor, "VEZ");
    EXPECT_STREQ(info.name, "YAVO Monitor");
    EXPECT_EQ(info.prefx, 1280u);
    EXPECT_EQ(info.prefy, 800u);

    EXPECT_EQ(slice(b, 0, 8), (Bytes{0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}));
    EXPECT_EQ(slice(b, 8, 8), (Bytes{0x58, 0xba, 0x34, 0x12, 0, 0, 0, 0}));
    // 24 is 2014 - 1990, and 32 and 20 are 325 and 203 mm cut down to whole centimetres.
    EXPECT_EQ(slice(b, 16, 9), (Bytes{42, 24, 1, 4, 0xa5, 32, 20, 0x78, 0x06}));
    // Three established-timing bytes, then eight standard pairs in table order, from 2048x1152
    // (0xe1, 0xc0) to 1280x960 (0x81, 0x40).
    EXPECT_EQ(slice(b, 35, 19), (Bytes{0x21, 0x08, 0x00, 0xe1, 0xc0, 0xd1, 0xc0, 0xd1, 0x00, 0xa9, 0x40, 0xb3,
                                       0x00, 0x95, 0x00, 0x81, 0x80, 0x81, 0x40}));
    // The preferred timing: 107.30 MHz, 1280+448 x 800+28, 325 x 203 mm.
    EXPECT_EQ(slice(b, 54, 18), (Bytes{0xea, 0x29, 0x00, 0xc0, 0x51, 0x20, 0x1c, 0x30, 0x40, 0x26, 0x44, 0x40,
                                       0x45, 0xcb, 0x10, 0x00, 0x00, 0x18}));
    // ET III (1280x768, 1360x768, 1440x1050, 1792x1344, 1856x1392, 1920x1440).
    EXPECT_EQ(slice(b, 72, 18), (Bytes{0, 0, 0, 0xf7, 0, 0x0a, 0, 0x40, 0x82, 0, 0x28, 0x20, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(slice(b, 90, 18), (Bytes{0, 0, 0, 0xfd, 0, 0x32, 0x7d, 0x1e, 0xa0, 0xff, 0x01, 0x0a, ' ', ' ', ' ',
                                       ' ', ' ', ' '}));
    // The explicit length of 18 keeps the leading NULs, at which a plain literal would end.
    EXPECT_EQ(std::string(b.begin() + 108, b.begin() + 126),
              std::string("\0\0\0\xfc\0YAVO Monitor\n", 18));
    EXPECT_EQ(b[126], 0);
    EXPECT_EQ(yavo_edid_size(b.data()), 128u);
    expect_block_sums(b);
}

// The layouts that depend on size, serial, limits and preferred mode.
TEST(Edid, ExtensionsSerialsLimitsAndLargeModes)
{
    // 256 bytes: the CTA block with six VICs and six dummies.
    Bytes b = generate(256, EdidInfo{});
    EXPECT_EQ(b[126], 1);
    // Six codes put the first descriptor at 5 + 6 = 0x0b and make the data block header 0x40 | 6 =
    // 0x46. The codes follow in table order: 125, 101, 96, 89, 31, 97.
    EXPECT_EQ(slice(b, 128, 11), (Bytes{0x02, 0x03, 0x0b, 0x00, 0x46, 0x7d, 0x65, 0x60, 0x59, 0x1f, 0x61}));
    for (size_t off : {11, 29, 47, 65, 83, 101}) EXPECT_EQ(slice(b, 128 + off, 18), dummy) << off;
    EXPECT_EQ(yavo_edid_size(b.data()), 256u);
    expect_block_sums(b);
    // A 384-byte buffer with an ordinary preferred mode has no DisplayID.
    Bytes b384 = generate(384, EdidInfo{});
    EXPECT_EQ(b384[126], 1);
    EXPECT_EQ(slice(b384, 256, 128), Bytes(128, 0));

    // A serial: its number, and its descriptor in the CTA block, or nowhere.
    b = generate(256, info_of(0, 0, "12345"));
    // 12345 is 0x3039, stored low byte first.
    EXPECT_EQ(slice(b, 12, 4), (Bytes{0x39, 0x30, 0, 0}));
    // The literal is split after \0 because "\012" would be read as one octal escape.
    EXPECT_EQ(std::string(b.begin() + 128 + 11, b.begin() + 128 + 29),
              std::string("\0\0\0\xff\0" "12345\n       ", 18));
    EXPECT_EQ(slice(b, 128 + 29, 18), dummy);
    expect_block_sums(b);
    b = generate(128, info_of(0, 0, "12345"));
    // The timing, established timings III, range and name fill all four base slots, so the last
    // one holds the name and not the serial.
    EXPECT_EQ(b[108 + 3], 0xfc);
    expect_block_sums(b);

    // Limits: only the established timings remain.
    EdidInfo lim = {};
    lim.maxx = 1024;
    lim.maxy = 768;
    b = generate(256, lim);
    EXPECT_EQ(slice(b, 35, 3), (Bytes{0x21, 0x08, 0}));
    for (int i = 0; i < 8; i++) EXPECT_EQ(slice(b, 38 + 2 * i, 2), (Bytes{1, 1}));
    // The descriptor is still written, but with all its mode bits clear.
    EXPECT_EQ(slice(b, 72 + 6, 6), Bytes(6, 0));
    // A data block of length zero: no mode with a video code fits the limits.
    EXPECT_EQ(b[128 + 4], 0x40);

    // 3840x2160: no DTD; the DisplayID block carries it with 86896.
    b = generate(384, info_of(3840, 2160));
    EXPECT_EQ(b[126], 2);
    // With no detailed timing, established timings III moves into the first slot.
    EXPECT_EQ(b[54 + 3], 0xf7);
    EXPECT_EQ(slice(b, 256, 12), (Bytes{0x70, 0x13, 23, 3, 0, 0x03, 0, 20, 0x70, 0x53, 0x01, 0x88}));
    // Each value is stored minus one: 3839, 1343, 959 and 114 across, then 2159, 74, 9 and 9 down.
    EXPECT_EQ(slice(b, 268, 16), (Bytes{0xff, 0x0e, 0x3f, 0x05, 0xbf, 0x03, 0x72, 0x00, 0x6f, 0x08, 0x4a, 0x00,
                                        0x09, 0x00, 0x09, 0x00}));
    uint8_t section = 0;
    // Bytes 1 to 28 of the third block, the section with its own checksum but without the
    // extension tag.
    for (int i = 257; i <= 284; i++) section += b[i];
    EXPECT_EQ(section, 0);
    EXPECT_EQ(yavo_edid_size(b.data()), 384u);
    expect_block_sums(b);
    // With 256 bytes the large mode appears nowhere.
    b = generate(256, info_of(3840, 2160));
    EXPECT_EQ(b[126], 1);
    EXPECT_EQ(b[54 + 3], 0xf7);

    // Vendor and name rules.
    EdidInfo named = {};
    // Two letters are not a valid vendor, so the id falls back to VEZ.
    named.vendor = "AB";
    named.name = "A monitor with a long name";
    b = generate(128, named);
    EXPECT_EQ(slice(b, 8, 2), (Bytes{0x58, 0xba}));
    // The name is cut to 12 characters to leave room for the newline.
    EXPECT_EQ(std::string(b.begin() + 108 + 5, b.begin() + 126), "A monitor wi\n");

    // Sizes that reach past every field stay inside the buffer.
    b = generate(384, info_of(0xffffffff, 0xffffffff));
    EXPECT_EQ(b[126], 2);
    expect_block_sums(b);
    // An all-zero buffer fails the header test, which needs 0xff in byte 1.
    EXPECT_EQ(yavo_edid_size(Bytes(128, 0).data()), 0u);
}

// edid-decode reads the blocks as the Part's layout makes them.
TEST(Edid, EdidDecodeReadsTheBlocks)
{
    if (system("command -v edid-decode >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "edid-decode is not installed (scripts/install-deps)";
    }
    struct Case {
        size_t size;
        uint32_t x, y;
        // Whether the decoder should accept the blob. Two cases expect a failure and pin the
        // complaint it prints, so a generator change that satisfies the decoder also needs an
        // update here.
        bool passes;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {128, 0, 0, true, {"107.300000 MHz", "'YAVO Monitor'", "Manufacturer: VEZ", "(325 mm x 203 mm)"}},
        {256, 0, 0, false, {"107.300000 MHz", "VIC  97", "Missing VCDB"}},
        {384, 3840, 2160, false, {"DisplayID Extension Block", "3840x2160", "Missing preferred timing"}},
    };
    for (const Case &c : cases) {
        Bytes b = generate(c.size, info_of(c.x, c.y));
        char path[] = "/tmp/edid-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size());
        close(fd);
        // Both streams are captured, so the searches below also see what goes to stderr.
        std::string cmd = std::string("edid-decode --check ") + path + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        int status = pclose(p);
        // Removed before the expectations, once the decoder has finished with the file.
        unlink(path);
        EXPECT_EQ(WEXITSTATUS(status) == 0, c.passes) << out;
        EXPECT_NE(out.find(c.passes ? "EDID conformity: PASS" : "EDID conformity: FAIL"), std::string::npos);
        for (const std::string &s : c.shows) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    }
}

// A bare device that owns the bus.
const TypeDescriptor ddc_owner_info = {
    .name = "test-ddc-owner",
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(DeviceState),
};

TEST(Edid, DdcReadsWrapInsideTheBlock)
{
    bql_lock();
    module_call_init(MODULE_INIT_YOM);
    type_register_static(&ddc_owner_info);
    test_machine_tree();
    DeviceState *owner = ydev_new("test-ddc-owner");
    I2cBus *bus = i2c_init_bus(owner, "ddc");
    I2cSlave *ddc = i2c_slave_new(TYPE_I2CDDC, 0x50);
    // The sizes must be set before realize, which builds the block from them.
    object_property_set_uint(OBJECT(ddc), "xres", 1024, &error_abort);
    object_property_set_uint(OBJECT(ddc), "yres", 768, &error_abort);
    i2c_slave_realize_and_unref(ddc, bus, &error_abort);
    Bytes want = generate(128, info_of(1024, 768));

    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    EXPECT_EQ(i2c_send(bus, 0x00), 0);
    // The read starts without ending the write, and the pointer set to 0 carries over.
    EXPECT_EQ(i2c_start_recv(bus, 0x50), 0);
    Bytes got;
    // Two reads past the 128 bytes show the wrap to the start.
    for (int i = 0; i < 130; i++) got.push_back(i2c_recv(bus));
    i2c_end_transfer(bus);
    Bytes expect = want;
    expect.push_back(want[0]);
    expect.push_back(want[1]);
    EXPECT_EQ(got, expect);

    // The first written byte sets the pointer; later ones only advance it.
    ASSERT_EQ(i2c_start_send(bus, 0x50), 0);
    EXPECT_EQ(i2c_send(bus, 126), 0);
    // The pointer goes from 126 to 127; the value 0 sent here is not stored.
    EXPECT_EQ(i2c_send(bus, 0), 0);
    EXPECT_EQ(i2c_start_recv(bus, 0x50), 0);
    EXPECT_EQ(i2c_recv(bus), want[127]);
    EXPECT_EQ(i2c_recv(bus), want[0]);
    i2c_end_transfer(bus);
    object_unparent(OBJECT(owner));
    bql_unlock();
}

}  // namespace
