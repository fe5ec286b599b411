// String port I/O on the IDE data port as a driver does it, under the
// translator: a BIOS image (guests/pio_string.asm) reads six sectors with
// REP INSW, single INs, REP INSW across a page edge, REP INSW with DF set,
// REP INSD and a REP INSW longer than the sector, then writes two sectors
// back with REP OUTSW and single OUTs. What the guest read must be the disk's
// words in the order each instruction defines, and what it wrote must land
// on the disk; the same with the data-port trace on, which moves every word
// alone.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace {

uint16_t disk_word(unsigned sector, unsigned word)
{
    return (uint16_t)(sector * 0x0101u + word * 3u + 1u);
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void put16(std::vector<uint8_t> &v, size_t at, uint16_t w)
{
    v[at] = (uint8_t)w;
    v[at + 1] = (uint8_t)(w >> 8);
}

// What the image dumps: segment 0x2000 from 0 to 0x1858.
std::vector<uint8_t> expected_dump()
{
    std::vector<uint8_t> v(0x1858);
    for (size_t i = 0; i < v.size(); i += 2) {
        put16(v, i, 0xeeee);
    }
    for (unsigned w = 0; w < 256; w++) {
        put16(v, 0x0000 + 2 * w, disk_word(0, w));
        put16(v, 0x0200 + 2 * w, disk_word(1, w));
        put16(v, 0x0f00 + 2 * w, disk_word(2, w));
        put16(v, 0x13fe - 2 * w, disk_word(3, w));
        put16(v, 0x1400 + 2 * w, disk_word(4, w));
        put16(v, 0x1600 + 2 * w, disk_word(5, w));
    }
    for (unsigned w = 256; w < 300; w++) {
        put16(v, 0x1600 + 2 * w, 0);  // the port with no data request
    }
    return v;
}

TEST(IdePioString, DataPortStringsMoveTheWordsAsSingleAccessesDo)
{
    for (bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "data port traced" : "not traced");
        EngineTestDir tmp("orvik-pio-string");
        std::string disk = tmp.path + "/disk.raw", log = tmp.path + "/debugcon.bin";
        {
            std::vector<uint8_t> img(64 * 512);
            for (unsigned s = 0; s < 64; s++) {
                for (unsigned w = 0; w < 256; w++) {
                    put16(img, s * 512 + 2 * w, disk_word(s, w));
                }
            }
            std::ofstream f(disk, std::ios::binary);
            f.write((const char *)img.data(), (std::streamsize)img.size());
        }
        std::vector<std::string> args = {
            "-machine", "pc,acpi=off,smbus=off", "-accel", "tcg", "-m", "32", "-bios",
            std::string(HW_IDE_GUEST_DIR) + "/pio_string.bin", "-display", "none", "-nodefaults",
            "-drive", "file=" + disk + ",if=none,id=d0,format=raw", "-device", "ide-hd,drive=d0,bus=ide.0",
            "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
            "-device", "isa-debug-exit"};
        if (traced) {
            args.insert(args.end(), {"-trace", "ide_data_readw", "-trace", "ide_data_writew",
                                     "-trace", "ide_data_readl", "-D", tmp.path + "/trace.txt"});
        }
        int status = -1;
        std::string err;
        engine_run_batch(args, "", &status, &err);
        EXPECT_EQ(status, 1) << err;  // the image's write of 0 to the exit port
        std::string got = read_file(log);
        std::vector<uint8_t> want = expected_dump();
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i += 2) {
            ASSERT_EQ((uint8_t)got[i] | (uint8_t)got[i + 1] << 8, want[i] | want[i + 1] << 8)
                << "dump offset 0x" << std::hex << i;
        }
        std::string after = read_file(disk);
        ASSERT_EQ(after.size(), 64u * 512);
        EXPECT_EQ(after.substr(10 * 512, 512), after.substr(0, 512));
        EXPECT_EQ(after.substr(11 * 512, 512), after.substr(512, 512));
        if (traced) {
            // Every word of the strings went through the port alone.
            std::string trace = read_file(tmp.path + "/trace.txt");
            size_t reads = 0;
            for (size_t at = 0; (at = trace.find("ide_data_readw ", at)) != std::string::npos; at++) {
                reads++;
            }
            EXPECT_EQ(reads, 5u * 256);
        }
    }
}

}  // namespace
