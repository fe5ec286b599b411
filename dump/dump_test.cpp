// Guest memory dumps as users take them: the engine started with a
// pattern planted in RAM by the loader device, "dump-guest-memory" over
// its machine protocol, and the files read back by Debian's readelf and gdb
// (ELF) or field by field (kdump).
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

namespace fs = std::filesystem;

namespace {

// Starts a real engine process per test, has it dump its RAM to a temporary directory, and checks
// the resulting files byte by byte or with host tools. Engine owns the process and the directory,
// and its helpers send protocol or monitor commands whose replies are compared as exact text. The
// ELF tests compute sizes and offsets by hand, while the kdump tests share check_kdump, with
// unflatten first turning the flattened form into the raw one. All of them rely on RAM being zero
// except for the pattern planted at this address.
constexpr uint64_t kPatternAddr = 0x100000;
// Shorter than a page and starting on a page boundary, so exactly one page of RAM, number 0x100000
// / 4096 = 256, is not zero.
const std::string kPattern = "ORVIK-DUMP-PATTERN-0123456789abcdef";

// A file that cannot be opened gives an empty string, so a missing dump shows up as a failed size
// check.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a command of the host and returns its standard output.
std::string run_host(const std::string &cmd)
{
    // Stays empty if the shell cannot be started. The exit status is not looked at, and standard
    // error is lost unless the command redirects it.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// "command -v" prints something only when the shell finds the program, so any output means it is
// there.
bool have_program(const char *name)
{
    return run_host(std::string("command -v ") + name + " 2>/dev/null").size() > 0;
}

// A paused engine with the pattern at kPatternAddr, its machine protocol
// negotiated; a directory for the dumps.
class Engine {
public:
    explicit Engine(const std::vector<std::string> &extra, const std::string &mem = "64")
        : dir_(make_dir()), engine_(args(dir_, extra, mem), dir_.string())
    {
        // The protocol accepts ordinary commands only after negotiation, so it is done before a
        // test can send one.
        engine_.negotiate();
    }

    ~Engine()
    {
        // The engine must exit with 0 after every test, and it has to be gone before its directory
        // is removed.
        EXPECT_EQ(engine_.quit(), 0);
        // With an error_code, remove_all reports failure through it instead of throwing a
        // filesystem error out of a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Sends a request and returns its response; events seen on the way are kept.
    std::string cmd(const std::string &json) { return engine_.request(json); }
    // Waits for the named event (already seen or still to come).
    std::string event(const std::string &name) { return engine_.event(name); }
    std::string hmp(const std::string &line) { return engine_.hmp(line); }

    // The text in more is pasted in as raw JSON behind the protocol member, so it must be empty or
    // start with a comma.
    std::string dump(const std::string &file, const std::string &more = "")
    {
        return cmd(R"({"execute":"dump-guest-memory","arguments":{"paging":false,"protocol":"file:)" + file +
                   "\"" + more + "}}");
    }

    fs::path dir() const { return dir_; }

private:
    static fs::path make_dir()
    {
        // The process id separates test programs running at once, the counter separates engines
        // within one program.
        fs::path dir = fs::temp_directory_path() /
                       ("orvik-dump-test-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the pattern is on disk
        // before the engine starts and loads it.
        std::ofstream(dir / "pattern.bin", std::ios::binary) << kPattern;
        return dir;
    }

    static std::vector<std::string> args(const fs::path &dir, const std::vector<std::string> &extra,
                                         const std::string &mem)
    {
        // -S keeps the guest paused, so RAM cannot change between loading the pattern and dumping
        // it.
        std::vector<std::string> a = {"-machine", "none", "-m", mem, "-nodefaults", "-ymp", "stdio", "-S",
                                      "-device",
                                      "loader,file=" + (dir / "pattern.bin").string() + ",addr=" +
                                          std::to_string(kPatternAddr)};
        // Extra options go last, after the common ones.
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    static inline int counter_ = 0;
    // Must stay declared before engine_: members are initialised in this order, and the engine's
    // arguments use the directory.
    fs::path dir_;
    EngineProcess engine_;
};

// These little-endian readers copy the bytes as they are, so they need a little-endian host. They
// do not check bounds; callers test the file size first.
uint16_t le16(const std::string &d, size_t off)
{
    uint16_t v;
    memcpy(&v, d.data() + off, 2);
    return v;
}

uint32_t le32(const std::string &d, size_t off)
{
    uint32_t v;
    memcpy(&v, d.data() + off, 4);
    return v;
}

uint64_t le64(const std::string &d, size_t off)
{
    uint64_t v;
    memcpy(&v, d.data() + off, 8);
    return v;
}

// Builds the value byte by byte, whatever the host order. The result is signed so that eight 0xff
// bytes compare equal to -1.
int64_t be64(const std::string &d, size_t off)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        // The cast matters: a plain char of 0xff could be negative and set all the higher bits.
        v = v << 8 | (uint8_t)d[off + i];
    }
    return (int64_t)v;
}

// ---------------------------------------------------------------------------
// ELF

TEST(DumpElf, ReadelfAndGdbReadThePattern)
{
    if (!have_program("readelf") || !have_program("gdb")) {
        GTEST_SKIP() << "readelf or gdb is not installed";
    }
    Engine e({});
    std::string core = e.dir() / "core.elf";
    EXPECT_EQ(e.dump(core), R"({"return": {}})");
    std::string ev = e.event("DUMP_COMPLETED");
    // 67108864 is 64 MiB, the default memory size of Engine.
    EXPECT_NE(ev.find(R"("result": {"total": 67108864, "status": "completed", "completed": 67108864})"),
              std::string::npos)
        << ev;
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump"})"),
              R"({"return": {"total": 67108864, "status": "completed", "completed": 67108864}})");

    std::string d = read_file(core);
    // Stops the test here if the file is short, as the reads below would run past the end.
    ASSERT_GE(d.size(), 64u * 1024 * 1024);
    // No CPU: an i386 core of class 32 with one RAM block.
    EXPECT_EQ(d.substr(0, 4), "\x7f" "ELF");
    EXPECT_EQ(d[4], 1);
    EXPECT_EQ(le16(d, 16), 4);                      // core file
    EXPECT_EQ(le16(d, 18), 3);                      // EM_386
    EXPECT_EQ(le16(d, 40), 52);                     // header size
    EXPECT_EQ(le32(d, 32), 52u);                    // section headers right after the header
    EXPECT_EQ(le16(d, 48), 2);                      // null section and the string table
    EXPECT_EQ(le16(d, 44), 2);                      // note and one load segment
    EXPECT_EQ(le16(d, 50), 1);                      // string table index
    // The string table ends the file.
    EXPECT_EQ(d.substr(d.size() - 11), std::string("\0.shstrtab\0", 11));
    // ELF header 52, two section headers of 40, two program headers of 32, all of RAM, and 11
    // bytes of string table. Without a CPU there are no note bytes.
    EXPECT_EQ(d.size(), 52u + 2 * 40 + 2 * 32 + 64u * 1024 * 1024 + 11);

    std::string phdrs = run_host("readelf -W -l " + core);
    // The load segment starts at 0xc4 = 196 = 52 + 80 + 64, directly behind the headers.
    EXPECT_NE(phdrs.find("LOAD           0x0000c4 0x00000000 0x00000000 0x4000000 0x4000000"),
              std::string::npos)
        << phdrs;
    EXPECT_NE(phdrs.find("NOTE"), std::string::npos) << phdrs;

    // gdb can look up the physical address because the segment's virtual address equals it when
    // paging is off.
    std::string out = run_host("gdb -batch -nx -ex 'set architecture i386' -ex 'core-file " + core +
                               "' -ex 'x/s " + std::to_string(kPatternAddr) + "' 2>&1");
    EXPECT_NE(out.find("\"" + kPattern + "\""), std::string::npos) << out;
}

TEST(DumpElf, VcpuGivesItsRegisterAndStateNotes)
{
    if (!have_program("readelf") || !have_program("gdb")) {
        GTEST_SKIP() << "readelf or gdb is not installed";
    }
    // One vCPU at reset, in real mode: a 32-bit core whose note segment
    // holds the vCPU's register note and its state note.
    Engine e({"-accel", "ytest", "-cpu", "max,apic-id=0"}, "16");
    std::string core = e.dir() / "core.elf";
    EXPECT_EQ(e.dump(core), R"({"return": {}})");
    e.event("DUMP_COMPLETED");
    std::string notes = run_host("readelf -W -n " + core);
    // readelf shows the owner and the descriptor size, so 0x90 means a register descriptor of 144
    // bytes.
    EXPECT_NE(notes.find("CORE                 0x00000090\tNT_PRSTATUS"), std::string::npos) << notes;
    EXPECT_NE(notes.find("YAVO                 0x000001b8"), std::string::npos) << notes;
    // gdb reads the registers of the note: the reset vector's EIP.
    std::string out = run_host("gdb -batch -nx -ex 'set architecture i386' -ex 'core-file " + core +
                               "' -ex 'info registers eip' 2>&1");
    EXPECT_NE(out.find("0xfff0"), std::string::npos) << out;
}

TEST(DumpElf, FilterWritesOnlyTheRange)
{
    if (!have_program("gdb")) {
        GTEST_SKIP() << "gdb is not installed";
    }
    Engine e({});
    std::string core = e.dir() / "part.elf";
    // Two pages around the pattern.
    EXPECT_EQ(e.dump(core, R"(,"begin":1044480,"length":8192)"), R"({"return": {}})");
    std::string d = read_file(core);
    // Same layout as a full dump, with the 8192 filtered bytes in place of RAM.
    EXPECT_EQ(d.size(), 52u + 2 * 40 + 2 * 32 + 8192 + 11);
    // The load segment covers the range only.
    size_t ph = le32(d, 28) + 32;
    // ph is the second program header: the table's offset is read from byte 28 of the ELF header,
    // and 32 skips the note entry.
    EXPECT_EQ(le32(d, ph + 0), 1u);           // PT_LOAD
    EXPECT_EQ(le32(d, ph + 4), 52u + 80 + 64);  // offset
    EXPECT_EQ(le32(d, ph + 12), 1044480u);    // physical address
    EXPECT_EQ(le32(d, ph + 16), 8192u);       // file size
    // The range begins at 1044480 = 0xff000, one page below the pattern, so the pattern is 4096
    // bytes into the segment.
    EXPECT_EQ(d.substr(52 + 80 + 64 + 4096, kPattern.size()), kPattern);
    std::string out = run_host("gdb -batch -nx -ex 'set architecture i386' -ex 'core-file " + core +
                               "' -ex 'x/s " + std::to_string(kPatternAddr) + "' 2>&1");
    EXPECT_NE(out.find("\"" + kPattern + "\""), std::string::npos) << out;

    // Outside every RAM block: nothing to dump.
    EXPECT_EQ(e.dump(e.dir() / "none.elf", R"(,"begin":1099511627776,"length":4096)"),
              R"({"error": {"class": "GenericError", "desc": "dump: no guest memory to dump"}})");
}

// ---------------------------------------------------------------------------
// kdump

// The file's layout as written: the raw form directly, the flattened form
// replayed from its records.
std::string unflatten(const std::string &flat)
{
    std::string img;
    EXPECT_EQ(flat.substr(0, 12), "makedumpfile");
    EXPECT_EQ(flat[12], 0);
    EXPECT_EQ(be64(flat, 16), 1);
    EXPECT_EQ(be64(flat, 24), 1);
    // The first record comes after a header padded to 4096 bytes.
    size_t pos = 4096;
    for (;;) {
        EXPECT_LE(pos + 16, flat.size());
        // EXPECT_LE does not leave the loop, so this break is what prevents reading past a file
        // with no end marker.
        if (pos + 16 > flat.size()) {
            break;
        }
        // Each record starts with 16 bytes: the target offset and the data size, both big endian.
        // The data follows at once.
        int64_t off = be64(flat, pos), size = be64(flat, pos + 8);
        pos += 16;
        if (off == -1 && size == -1) {
            // The end marker, -1 in both fields, must be the last thing in the file.
            EXPECT_EQ(pos, flat.size());
            break;
        }
        if (img.size() < (size_t)(off + size)) {
            // New bytes are zero, so stretches that no record covers read as zeros, like holes in
            // the raw file.
            img.resize((size_t)(off + size));
        }
        img.replace((size_t)off, (size_t)size, flat.substr(pos, (size_t)size));
        pos += (size_t)size;
    }
    return img;
}

// What decides the expected layout: the header width and the RAM size in bytes, which must be a
// multiple of 4096.
struct KdumpCheck {
    bool is64;
    uint64_t ram;
};

// Walks the file in order: header block, sub-header, two bitmaps, page descriptors, page data.
// Each expected offset is computed from the sizes before it. An ASSERT here ends only this
// function, not the calling test.
void check_kdump(const std::string &d, const KdumpCheck &k)
{
    const uint32_t block = 4096;
    ASSERT_GE(d.size(), 3u * block);
    EXPECT_EQ(d.substr(0, 8), "KDUMP   ");
    EXPECT_EQ(le32(d, 8), 6u);
    // Four text fields of 65 bytes each, 260 in total, which puts the next one at 12 + 260 = 272.
    EXPECT_EQ(d.substr(12, 260), std::string(260, '\0'));  // system, node, release, version
    EXPECT_EQ(d.substr(272, 8), std::string("Unknown\0", 8));
    // Offset of the status field, directly behind the timestamp, which takes 16 bytes in the
    // 64-bit header and 8 in the 32-bit one.
    size_t base = k.is64 ? 424 : 412;
    // The timestamp is zero.
    EXPECT_EQ(d.substr(k.is64 ? 408 : 404, k.is64 ? 16 : 8), std::string(k.is64 ? 16 : 8, '\0'));
    uint64_t frames = k.ram / block;
    // One bit per page, rounded up to whole bytes and then to whole blocks. 64 MiB has 16384
    // pages, so 2048 bytes, rounded to 4096. 4100 MiB has 1049600 pages, so 131200 bytes, rounded
    // to 33 blocks.
    uint64_t bitmap_len = ((frames + 7) / 8 + block - 1) / block * block;
    uint32_t sub_hdr_blocks = 1;  // sub-header and no notes fit one block
    // Twice one bitmap, because the file holds two of them back to back.
    uint32_t bitmap_blocks = (uint32_t)(bitmap_len / block * 2);
    EXPECT_EQ(le32(d, base + 0), 1u);              // status: zlib pages may occur
    EXPECT_EQ(le32(d, base + 4), block);           // block_size
    EXPECT_EQ(le32(d, base + 8), sub_hdr_blocks);  // sub_hdr_size
    EXPECT_EQ(le32(d, base + 12), bitmap_blocks);  // bitmap_blocks
    EXPECT_EQ(le32(d, base + 16), (uint32_t)frames);
    for (size_t f = 20; f <= 32; f += 4) {
        EXPECT_EQ(le32(d, base + f), 0u) << f;  // ram, device, written blocks, current cpu
    }
    EXPECT_EQ(le32(d, base + 36), 0u);  // nr_cpus: none on this machine
    // The rest of the header, up to its size of 464 or 452 bytes, is zero.
    EXPECT_EQ(d.substr(base + 40, (k.is64 ? 464 : 452) - base - 40), std::string((k.is64 ? 464 : 452) - base - 40, '\0'));

    // Sub-header.
    size_t s = block;
    if (k.is64) {
        EXPECT_EQ(le64(d, s + 0), 0u);    // phys_base
        EXPECT_EQ(le32(d, s + 8), 1u);    // dump_level
        EXPECT_EQ(le32(d, s + 12), 0u);   // split
        EXPECT_EQ(le64(d, s + 32), 0u);   // no VMCOREINFO
        // The note offset points right behind the 104-byte sub-header; the 32-bit form below is 80
        // bytes long.
        EXPECT_EQ(le64(d, s + 48), block + 104u);  // offset_note
        EXPECT_EQ(le64(d, s + 56), 0u);   // size_note
        EXPECT_EQ(le64(d, s + 96), frames);
    } else {
        EXPECT_EQ(le32(d, s + 0), 0u);
        EXPECT_EQ(le32(d, s + 4), 1u);
        EXPECT_EQ(le32(d, s + 8), 0u);
        EXPECT_EQ(le64(d, s + 20), 0u);
        EXPECT_EQ(le64(d, s + 32), block + 80u);
        EXPECT_EQ(le32(d, s + 40), 0u);
        EXPECT_EQ(le64(d, s + 72), frames);
    }

    // Both bitmaps have every page of RAM.
    size_t bitmap = (size_t)block * (1 + sub_hdr_blocks);
    ASSERT_GE(d.size(), bitmap + 2 * bitmap_len);
    // Samples the first page, the pattern's page and the last one. The lowest bit comes first:
    // page 256 is bit 0 of byte 32.
    for (uint64_t pfn : {(uint64_t)0, kPatternAddr / block, frames - 1}) {
        EXPECT_TRUE(d[bitmap + pfn / 8] & (1 << (pfn % 8))) << pfn;
        EXPECT_TRUE(d[bitmap + bitmap_len + pfn / 8] & (1 << (pfn % 8))) << pfn;
    }
    // Nothing is filtered out by page type, so the two bitmaps are identical.
    EXPECT_EQ(d.compare(bitmap, bitmap_len, d, bitmap + bitmap_len, bitmap_len), 0);

    // Descriptors: all zero pages share the zero page; the pattern's page is
    // compressed (it is mostly zero) and inflates to the pattern.
    size_t desc = (size_t)block * (1 + sub_hdr_blocks + bitmap_blocks);
    // A descriptor has 24 bytes: data offset (8), size (4), flags (4) and page flags (8). Page
    // data follows the last descriptor.
    size_t data = desc + 24 * frames;
    auto desc_at = [&](uint64_t pfn) { return desc + 24 * pfn; };
    // Page 0 is all zeros and points at the first data block; the last page points at the same
    // one.
    EXPECT_EQ(le64(d, desc_at(0)), data);
    EXPECT_EQ(le32(d, desc_at(0) + 8), block);
    EXPECT_EQ(le32(d, desc_at(0) + 12), 0u);
    EXPECT_EQ(le64(d, desc_at(frames - 1)), data);
    EXPECT_EQ(d.substr(data, block), std::string(block, '\0'));
    size_t pd = desc_at(kPatternAddr / block);
    EXPECT_EQ(le64(d, pd), data + block);  // the first non-zero page
    EXPECT_EQ(le32(d, pd + 12), 1u);       // compressed
    EXPECT_EQ(le64(d, pd + 16), 0u);       // page flags
    uint32_t zsize = le32(d, pd + 8);
    EXPECT_LT(zsize, block);
    std::string page(block, '\0');
    uLongf plen = block;
    // Inflates straight into the string's buffer, which was sized to a full page beforehand.
    ASSERT_EQ(uncompress((Bytef *)page.data(), &plen, (const Bytef *)d.data() + le64(d, pd), zsize), Z_OK);
    EXPECT_EQ(plen, block);
    EXPECT_EQ(page.substr(0, kPattern.size()), kPattern);
    // The data area holds just one shared zero page and the one compressed page, so any page
    // stored twice would show up here.
    EXPECT_EQ(d.size(), data + block + zsize);
}

TEST(DumpKdump, FlattenedAndRawHaveTheSameLayout)
{
    Engine e({});
    std::string flat = e.dir() / "k.flat", raw = e.dir() / "k.raw";
    EXPECT_EQ(e.dump(flat, R"(,"format":"kdump-zlib")"), R"({"return": {}})");
    EXPECT_EQ(e.dump(raw, R"(,"format":"kdump-raw-zlib")"), R"({"return": {}})");
    std::string img = unflatten(read_file(flat));
    std::string r = read_file(raw);
    check_kdump(r, {false, 64u << 20});
    // Replaying the flattened records must give the raw file exactly, so the checks on the raw
    // file cover both forms.
    EXPECT_EQ(img, r);
}

TEST(DumpKdump, RamAbove4GiBGivesThe64BitHeader)
{
    Engine e({}, "4100M");
    std::string raw = e.dir() / "k64.raw";
    EXPECT_EQ(e.dump(raw, R"(,"format":"kdump-raw-zlib")"), R"({"return": {}})");
    // 4100 MiB is 4 MiB more than 4 GiB, just enough to need the wider header.
    check_kdump(read_file(raw), {true, 4100ull << 20});
}

TEST(DumpKdump, RawFormRefusesAPipe)
{
    Engine e({});
    std::string fifo = e.dir() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A reader keeps the engine's open from blocking.
    int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A non-blocking open for reading succeeds on a pipe that has no writer yet.
    ASSERT_GE(rd, 0);
    EXPECT_EQ(e.dump(fifo, R"(,"format":"kdump-raw-zlib")"),
              R"({"error": {"class": "GenericError", "desc": "kdump-raw formats require a seekable file"}})");
    close(rd);
    // The refusal comes before the state changes, so the status is still "none" rather than
    // "failed".
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump"})"), R"({"return": {"total": 0, "status": "none", "completed": 0}})");
}

// ---------------------------------------------------------------------------
// The command

struct RefusalCase {
    const char *name;
    // Raw JSON members without the outer braces, which the loop adds.
    std::string arguments;
    // The complete expected message; the reply is compared as a whole.
    std::string desc;
};

TEST(DumpCommand, Refusals)
{
    Engine e({});
    std::string file = (e.dir() / "x").string();
    // A directory that is not there, inside the test's own.
    std::string missing = (e.dir() / "missing" / "x").string();
    // All cases run against one engine, so each refusal must also leave it ready for the next.
    const std::vector<RefusalCase> cases = {
        {"paging with kdump", R"("paging":true,"protocol":"file:)" + file + R"(","format":"kdump-zlib")",
         "kdump-compressed format doesn't support paging or filter"},
        {"filter with win-dmp", R"("paging":false,"protocol":"file:)" + file + R"(","format":"win-dmp","begin":0)",
         "kdump-compressed format doesn't support paging or filter"},
        {"begin without length", R"("paging":false,"protocol":"file:)" + file + R"(","begin":0)",
         "Parameter 'length' is missing"},
        {"length without begin", R"("paging":false,"protocol":"file:)" + file + R"(","length":4096)",
         "Parameter 'begin' is missing"},
        {"lzo", R"("paging":false,"protocol":"file:)" + file + R"(","format":"kdump-raw-lzo")",
         "kdump-lzo is not available now"},
        {"snappy", R"("paging":false,"protocol":"file:)" + file + R"(","format":"kdump-snappy")",
         "kdump-snappy is not available now"},
        {"win-dmp without a note", R"("paging":false,"protocol":"file:)" + file + R"(","format":"win-dmp")",
         "win-dump: no vmcoreinfo note from the guest"},
        {"unknown protocol", R"("paging":false,"protocol":"tcp:1")",
         "parameter 'protocol' must start with 'file:' or 'fd:'"},
        {"unknown fd", R"("paging":false,"protocol":"fd:nosuch")", "File descriptor named 'nosuch' has not been found"},
        {"missing directory", R"("paging":false,"protocol":"file:)" + missing + "\"",
         "Could not create '" + missing + "': No such file or directory"},
    };
    for (const RefusalCase &c : cases) {
        std::string r = e.cmd(R"({"execute":"dump-guest-memory","arguments":{)" + c.arguments + "}}");
        EXPECT_EQ(r, R"({"error": {"class": "GenericError", "desc": ")" + c.desc + "\"}}") << c.name;
    }
    // None of them started a dump.
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump"})"), R"({"return": {"total": 0, "status": "none", "completed": 0}})");
    // The file named by most cases was never created, so those refusals happen before the output
    // is opened.
    EXPECT_FALSE(fs::exists(file));

    // A zero length fails in the preparation: the dump is marked failed.
    EXPECT_EQ(e.dump(file, R"(,"begin":0,"length":0)"),
              R"({"error": {"class": "GenericError", "desc": "parameter 'length' expects a non-zero size"}})");
    // Unlike the refusals above, this one gets far enough to change the status, and no total has
    // been set yet.
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump"})"), R"({"return": {"total": 0, "status": "failed", "completed": 0}})");
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump-guest-memory-capability"})"),
              R"({"return": {"formats": ["elf", "kdump-zlib", "kdump-raw-zlib"]}})");
}

TEST(DumpCommand, DetachedDumpCompletesAndKeepsThePausedVm)
{
    Engine e({});
    std::string core = e.dir() / "d.elf";
    EXPECT_EQ(e.dump(core, R"(,"detach":true)"), R"({"return": {}})");
    // A detached command may reply before the job is done, so the event has to arrive before the
    // file and status are checked.
    std::string ev = e.event("DUMP_COMPLETED");
    EXPECT_NE(ev.find(R"("status": "completed")"), std::string::npos) << ev;
    EXPECT_EQ(ev.find("\"error\""), std::string::npos) << ev;
    EXPECT_EQ(e.cmd(R"({"execute":"query-dump"})"),
              R"({"return": {"total": 67108864, "status": "completed", "completed": 67108864}})");
    // The guest was never started, and the dump must put back that same state instead of resuming
    // it.
    EXPECT_EQ(e.cmd(R"({"execute":"query-status"})"),
              R"({"return": {"status": "prelaunch", "running": false}})");
    EXPECT_EQ(fs::file_size(core), 52u + 2 * 40 + 2 * 32 + 64u * 1024 * 1024 + 11);
    // The file is the owner's to read only.
    EXPECT_EQ(fs::status(core).permissions() & fs::perms::all, fs::perms::owner_read);
}

TEST(DumpCommand, RunningVmRunsAgainAfterTheDump)
{
    Engine e({});
    EXPECT_EQ(e.cmd(R"({"execute":"cont"})"), R"({"return": {}})");
    EXPECT_EQ(e.dump(e.dir() / "r.elf"), R"({"return": {}})");
    // The running guest is stopped for the dump and resumed afterwards; both events are kept by
    // the engine helper if they came before the reply.
    EXPECT_NE(e.event("STOP").find("STOP"), std::string::npos);
    EXPECT_NE(e.event("RESUME").find("RESUME"), std::string::npos);
    EXPECT_EQ(e.cmd(R"({"execute":"query-status"})"), R"({"return": {"status": "running", "running": true}})");
}

TEST(DumpCommand, HumanMonitor)
{
    Engine e({});
    EXPECT_EQ(e.hmp("info dump"), R"({"return": "Status: none\r\n"})");
    // Format flags exclude one another, and the clash is reported before any dump starts.
    EXPECT_EQ(e.hmp("dump-guest-memory -w -z " + (e.dir() / "h").string()),
              R"({"return": "Error: only one of '-z|-l|-s|-w' can be set\r\n"})");
    EXPECT_EQ(e.hmp("dump-guest-memory -l " + (e.dir() / "h").string()),
              R"({"return": "Error: kdump-lzo is not available now\r\n"})");
    // The two numbers are begin and length, the same range as in the filter test, so the size
    // below matches that file.
    EXPECT_EQ(e.hmp("dump-guest-memory " + (e.dir() / "h.elf").string() + " 1044480 8192"), R"({"return": ""})");
    EXPECT_EQ(fs::file_size(e.dir() / "h.elf"), 52u + 2 * 40 + 2 * 32 + 8192 + 11);
    EXPECT_EQ(e.hmp("dump-guest-memory -z -R " + (e.dir() / "h.kdump").string()), R"({"return": ""})");
    // With -R the file begins with the kdump signature itself, not with the flattened header.
    EXPECT_EQ(read_file(e.dir() / "h.kdump").substr(0, 8), "KDUMP   ");
    EXPECT_EQ(e.hmp("info dump"), R"({"return": "Status: completed\r\n"})");
    // rfind limited to position 0 is a prefix test, since the usage text after this line is not
    // compared.
    EXPECT_EQ(e.hmp("dump-guest-memory").rfind(R"({"return": "dump-guest-memory: filename expected\r\n)", 0), 0u);
}

}  // namespace
