// Saved states are outside input: the PIIX IDE function (a disk in the
// middle of a PIO read, a CD in the middle of a packet command), the Q35
// board's AHCI function (two ports running, one with a queued read) and
// the floppy controller with its ISA DMA pair (a non-DMA read half done)
// and the board's flash pair (a buffered write half given) are saved under the test protocol; their sections are changed at seeded
// random places and a fresh engine loads the result. It refuses the load
// or loads it and keeps answering while its clock runs and the controller
// is read and given new commands; a crash, a sanitizer report or a hang
// fails with the controller and the seed.
//
// ORVIK_DISK_STATE_FUZZ_SEED=N replays one seed (of every controller, or
// of ORVIK_DISK_STATE_FUZZ_CONTROLLER=name); ORVIK_DISK_STATE_FUZZ_SECONDS=S
// keeps drawing new seeds for that long, else each runs a fixed set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "system/ytest_state_fuzz_util.h"

namespace {

constexpr uint64_t kAbar = 0xE0000000, kClb = 0x100000, kFb = 0x101000, kTbl = 0x102000;

struct FuzzController {
    const char *name;
    std::vector<std::string> (*args)(const std::string &dir);
    void (*prepare)(YtestAccess &);  // brings the controller mid-way through commands
    std::vector<const char *> sections;
    std::vector<std::string> drive;  // test-protocol lines after a load
};

std::string image(const std::string &dir, const char *name, off_t size)
{
    std::string p = dir + "/" + name;
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> data((size_t)size);
    for (size_t k = 0; k < data.size(); k++) data[k] = (uint8_t)(k * 7 + (k >> 9));
    EXPECT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
    close(fd);
    return p;
}

std::vector<std::string> piix_args(const std::string &dir)
{
    return {"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
            "-drive", "file=" + image(dir, "disk.raw", 1 << 20) + ",format=raw,if=none,id=d0",
            "-device", "ide-hd,drive=d0,bus=ide.0,unit=0",
            "-drive", "file=" + image(dir, "cd.iso", 2048 * 64) + ",format=raw,if=none,id=c0,media=cdrom",
            "-device", "ide-cd,drive=c0,bus=ide.1,unit=0"};
}

void piix_prepare(YtestAccess &t)
{
    // 00:01.1: bus-master registers at 0xC000, I/O and bus mastering on;
    // a PRD table at kClb for the primary channel.
    t.pci_cfg_write(0x80000920, 0xC001);
    t.pci_cfg_write(0x80000904, 0x0005);
    t.mem_write(kClb, {0x00, 0x00, 0x20, 0x00, 0x00, 0x02, 0x00, 0x80});
    t.out("outl", 0xC004, kClb);
    // IDENTIFY DEVICE, its data window read a little way.
    t.out("outb", 0x1F6, 0xA0);
    t.out("outb", 0x1F7, 0xEC);
    for (int i = 0; i < 10; i++) t.in("inw", 0x1F0);
    // READ (10) of one block by PIO to the CD on the secondary channel.
    t.out("outb", 0x176, 0xA0);
    t.out("outb", 0x171, 0x00);
    t.out("outb", 0x174, 0x00);
    t.out("outb", 0x175, 0x08);
    t.out("outb", 0x177, 0xA0);
    for (uint32_t w : {0x0028u, 0u, 0u, 0u, 0x0001u, 0u}) t.out("outw", 0x170, w);
    for (int i = 0; i < 1000 && (t.in("inb", 0x177) & 0x88) != 0x08; i++) {
    }
    for (int i = 0; i < 7; i++) t.in("inw", 0x170);
}

std::vector<std::string> ahci_args(const std::string &dir)
{
    return {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off", "-vga", "none", "-nodefaults",
            "-accel", "ytest", "-m", "128",
            "-drive", "file=" + image(dir, "disk.raw", 1 << 20) + ",format=raw,if=none,id=d0",
            "-device", "ide-hd,drive=d0,bus=ide.0",
            "-drive", "file=" + image(dir, "cd.iso", 2048 * 64) + ",format=raw,if=none,id=c0,media=cdrom",
            "-device", "ide-cd,drive=c0,bus=ide.2"};
}

// A command header in SLOT of port PORT's list, its table with FIS and one
// PRD of BYTES to DATA.
void ahci_slot(YtestAccess &t, unsigned port, unsigned slot, const std::vector<uint8_t> &fis,
               uint64_t data, uint32_t bytes)
{
    uint64_t clb = kClb + 0x10000 * port, tbl = kTbl + 0x10000 * port + 0x1000 * slot;
    std::vector<uint8_t> hdr(32, 0);
    hdr[0] = 5;
    hdr[2] = 1;
    for (int i = 0; i < 8; i++) hdr[8 + i] = (uint8_t)(tbl >> (8 * i));
    t.mem_write(clb + 32 * slot, hdr);
    t.mem_write(tbl, fis);
    std::vector<uint8_t> prd(16, 0);
    for (int i = 0; i < 8; i++) prd[i] = (uint8_t)(data >> (8 * i));
    for (int i = 0; i < 3; i++) prd[12 + i] = (uint8_t)((bytes - 1) >> (8 * i));
    t.mem_write(tbl + 0x80, prd);
}

void ahci_prepare(YtestAccess &t)
{
    t.pci_cfg_write(0x8000FA24, (uint32_t)kAbar);
    t.pci_cfg_write(0x8000FA04, 0x0006);
    t.out("writel", kAbar + 0x04, 0x80000002);
    for (unsigned port : {0u, 2u}) {
        uint64_t p = kAbar + 0x100 + 0x80 * port;
        t.out("writel", p + 0x00, kClb + 0x10000 * port);
        t.out("writel", p + 0x08, kFb + 0x10000 * port);
        t.out("writel", p + 0x14, 0xFFFFFFFF);
        t.out("writel", p + 0x18, 0x11);
    }
    uint64_t p0 = kAbar + 0x100;
    // IDENTIFY DEVICE in slot 0, done; a queued read of 8 sectors in slot
    // 1 (tag 1) left issued.
    ahci_slot(t, 0, 0, {0x27, 0x80, 0xEC, 0, 0, 0, 0, 0xE0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x200000, 512);
    t.out("writel", p0 + 0x38, 1);
    for (int i = 0; i < 1000 && t.in("readl", p0 + 0x38); i++) {
    }
    ahci_slot(t, 0, 1, {0x27, 0x80, 0x60, 8, 16, 0, 0, 0x40, 0, 0, 0, 0, 1 << 3, 0, 0, 0, 0, 0, 0, 0}, 0x210000,
              4096);
    t.out("writel", p0 + 0x34, 2);
    t.out("writel", p0 + 0x38, 2);
    // READ (10) through a packet command in slot 0 of the CD's port.
    std::vector<uint8_t> fis = {0x27, 0x80, 0xA0, 0x01, 0, 0, 0x08, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    fis.resize(0x40, 0);
    std::vector<uint8_t> pkt = {0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0, 0, 0};
    fis.insert(fis.end(), pkt.begin(), pkt.end());
    ahci_slot(t, 2, 0, fis, 0x220000, 2048);
    t.mem_write(kClb + 0x20000, {0x25, 0x00, 0x01, 0x00});  // ATAPI bit, one PRD
    t.out("writel", kAbar + 0x200 + 0x38, 1);
}

std::vector<std::string> fdc_args(const std::string &dir)
{
    return {"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
            "-drive", "file=" + image(dir, "fd.img", 1474560) + ",format=raw,if=none,id=f0",
            "-device", "floppy,unit=0,drive=f0"};
}

void fdc_prepare(YtestAccess &t)
{
    // Out of reset with drive A's motor on; SPECIFY non-DMA, RECALIBRATE
    // and its SENSE INTERRUPT; then READ of track 0 by the FIFO, 100 bytes
    // taken. The DMA channel 2 registers hold an address and a count.
    t.out("outb", 0x3F2, 0x08);
    t.out("outb", 0x3F2, 0x1C);
    for (int i = 0; i < 4; i++) {
        t.out("outb", 0x3F5, 0x08);
        t.in("inb", 0x3F5);
        t.in("inb", 0x3F5);
    }
    for (uint32_t b : {0x03u, 0xDFu, 0x03u, 0x07u, 0x00u}) t.out("outb", 0x3F5, b);
    t.out("outb", 0x3F5, 0x08);
    t.in("inb", 0x3F5);
    t.in("inb", 0x3F5);
    t.out("outb", 0x0C, 0);
    t.out("outb", 0x04, 0x00);
    t.out("outb", 0x04, 0x10);
    t.out("outb", 0x81, 0x02);
    t.out("outb", 0x05, 0xFF);
    t.out("outb", 0x05, 0x01);
    t.out("outb", 0x0B, 0x46);
    for (uint32_t b : {0xE6u, 0x00u, 0x00u, 0x00u, 0x01u, 0x02u, 0x12u, 0x1Bu, 0xFFu}) t.out("outb", 0x3F5, b);
    for (int i = 0; i < 100; i++) t.in("inb", 0x3F5);
}

std::vector<std::string> pflash_args(const std::string &dir)
{
    return {"-machine", "pc-i440fx-11.1", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "128",
            "-drive", "if=pflash,format=raw,readonly=on,unit=0,file=" + image(dir, "code.fd", 256 << 10),
            "-drive", "if=pflash,format=raw,unit=1,file=" + image(dir, "vars.fd", 128 << 10)};
}

// The variable chip (below the code chip under 4 GiB) in the middle of a
// buffered write: 8 of 16 bytes given, no confirm yet.
constexpr uint64_t kVars = 0x100000000ull - (256 << 10) - (128 << 10);

void pflash_prepare(YtestAccess &t)
{
    t.out("writeb", kVars + 0x2000, 0xE8);
    t.out("writeb", kVars + 0x2000, 15);
    for (int i = 0; i < 8; i++) t.out("writeb", kVars + 0x2000 + i, 0x10 + i);
}

const FuzzController kControllers[] = {
    {"piix",
     piix_args,
     piix_prepare,
     {"ide"},
     {"inb 0x1f7", "inw 0x1f0", "inw 0x1f0", "inl 0x1f0", "inb 0x177", "inw 0x170", "inw 0x170", "inb 0xc002",
      "inb 0xc00a", "outb 0x1f6 0xa0", "outb 0x1f2 0x1", "outb 0x1f7 0xc8", "outb 0xc000 0x9", "clock_step 1000000",
      "inb 0xc002", "outb 0x1f7 0x20", "inw 0x1f0", "outb 0x177 0xa0", "outw 0x170 0x28", "inb 0x377"}},
    {"ahci",
     ahci_args,
     ahci_prepare,
     {"ich9_ahci"},
     {"readl 0xe0000008", "readl 0xe0000110", "readl 0xe0000120", "readl 0xe0000134", "readl 0xe0000138",
      "readl 0xe0000210", "readl 0xe0000238", "writel 0xe0000110 0xffffffff", "writel 0xe0000138 0x1",
      "writel 0xe0000134 0x2", "writel 0xe0000138 0x2", "writel 0xe0000238 0x1", "clock_step 1000000",
      "readl 0xe0000138", "writel 0xe0000118 0x10", "writel 0xe0000118 0x11", "readl 0xe0000118",
      "writel 0xe0000004 0x1", "readl 0xe0000004"}},
    {"fdc",
     fdc_args,
     fdc_prepare,
     {"fdc", "dma"},
     {"inb 0x3f4", "inb 0x3f5", "inb 0x3f5", "inb 0x3f5", "inb 0x3f7", "outb 0x3f5 0x8", "inb 0x3f5", "inb 0x3f5",
      "outb 0x3f5 0x4a", "outb 0x3f5 0x0", "inb 0x3f5", "inb 0x3f5", "outb 0x0b 0x46", "outb 0x0a 0x2",
      "outb 0x3f5 0x03", "outb 0x3f5 0xdf", "outb 0x3f5 0x02", "outb 0x3f5 0xe6", "outb 0x3f5 0x0",
      "outb 0x3f5 0x0", "outb 0x3f5 0x0", "outb 0x3f5 0x1", "outb 0x3f5 0x2", "outb 0x3f5 0x12",
      "outb 0x3f5 0x1b", "outb 0x3f5 0xff", "clock_step 10000000", "inb 0x3f4", "inb 0x08"}},
    {"pflash",
     pflash_args,
     pflash_prepare,
     {"pflash_cfi01"},
     {"readb 0xfffa2000", "writeb 0xfffa2008 0x55", "writeb 0xfffa2000 0xd0", "readb 0xfffa2000",
      "writeb 0xfffa0000 0xff", "readl 0xfffa2000", "writeb 0xfffa3000 0xe8", "writeb 0xfffa3000 0xff",
      "writeb 0xfffa3000 0x1", "writeb 0xfffa3000 0xd0", "writeb 0xfffa0000 0x20", "writeb 0xfffa0000 0xd0",
      "readb 0xfffa0000", "writeb 0xfffa0000 0x98", "readb 0xfffa0010", "clock_step 1000000"}},
};

void PrintTo(const FuzzController &c, std::ostream *os)
{
    *os << c.name;
}

class DiskStateFuzz : public StateFuzzFixture, public ::testing::WithParamInterface<FuzzController> {
protected:
    std::vector<std::string> args()
    {
        std::vector<std::string> a = GetParam().args(dir_);
        std::vector<std::string> y = ymp_args();
        a.insert(a.end(), y.begin(), y.end());
        return a;
    }
};

TEST_P(DiskStateFuzz, RandomSectionsAreRefusedOrRunCleanly)
{
    const FuzzController &c = GetParam();
    const char *only = getenv("ORVIK_DISK_STATE_FUZZ_CONTROLLER");
    if (only && std::string(only) != c.name) GTEST_SKIP() << "another controller was asked for";
    ASSERT_TRUE(start(args())) << errors_;
    c.prepare(*this);
    ASSERT_FALSE(HasFailure());
    std::string state = dir_ + "/base.state";
    save_to(state);
    std::string base = read_file(state);
    ASSERT_FALSE(base.empty());
    std::vector<std::pair<size_t, size_t>> spans;
    for (const char *name : c.sections) {
        size_t from, to;
        ASSERT_TRUE(state_fuzz::find_section(base, name, &from, &to)) << name;
        spans.push_back({from, to});
    }
    // The unchanged stream loads and runs.
    ASSERT_EQ(load_and_drive(base, args(), c.drive), "");

    std::vector<uint32_t> seeds;
    const char *seed_env = getenv("ORVIK_DISK_STATE_FUZZ_SEED");
    const char *secs_env = getenv("ORVIK_DISK_STATE_FUZZ_SECONDS");
    if (seed_env) {
        seeds.push_back((uint32_t)strtoul(seed_env, nullptr, 0));
    } else {
        for (uint32_t s = 1; s <= 24; s++) seeds.push_back(s);
    }
    // A longer run draws seeds until its time is up; the time only bounds
    // the run, no result depends on it.
    time_t until = secs_env ? time(nullptr) + atol(secs_env) : 0;
    std::mt19937 draw((uint32_t)time(nullptr));
    size_t runs = 0, refused = 0;
    for (size_t i = 0; i < seeds.size() || (until && time(nullptr) < until); i++) {
        uint32_t seed = i < seeds.size() ? seeds[i] : draw();
        std::string failure = load_and_drive(state_fuzz::mutate(base, spans, seed), args(), c.drive);
        ASSERT_EQ(failure, "") << c.name << " seed " << seed << " (ORVIK_DISK_STATE_FUZZ_SEED=" << seed
                               << " ORVIK_DISK_STATE_FUZZ_CONTROLLER=" << c.name << ")";
        runs++;
        refused += !last_loaded_;
    }
    printf("%s: %zu changed streams, %zu refused\n", c.name, runs, refused);
}

INSTANTIATE_TEST_SUITE_P(Controllers, DiskStateFuzz, ::testing::ValuesIn(kControllers),
                         [](const ::testing::TestParamInfo<FuzzController> &i) { return std::string(i.param.name); });

}  // namespace
