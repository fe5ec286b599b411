// The ROM registry and the image loaders, on files the tests write and on
// Debian's own ELF binaries.
#include <elf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "hw/core/loader.h"
#include "system/memory.h"
#include "util/module.h"
#include "yom/test-error-text.h"

namespace {

// Builds small images in memory, writes them to a temporary directory, runs the loaders on them
// and checks return values, messages and the ROM entries they leave. The builder functions produce
// well-formed images, and the tests then damage single fields or cut the files short to reach the
// error paths. Entries are inspected through rom_ptr(), rom_copy() and the text from query(). The
// registry is global, so it is cleared around each test and also inside tests that load several
// images at the same addresses.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        static bool memory_ready;
        if (!memory_ready) {
            // Another test in the same process may already have set up the system memory, so it is
            // created only if absent.
            if (!get_system_memory()) {
                machine_memory_init();
            }
            memory_ready = true;
        }
        rom_registry_reset_for_test();
        dir = g_dir_make_tmp("orvik-loader-XXXXXX", NULL);
        // A fatal failure in SetUp keeps the test body from running without a directory.
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        rom_registry_reset_for_test();
        // rmdir() only removes an empty directory, so each written file goes first. A path written
        // several times is listed several times; the later unlink() calls fail and their result is
        // ignored.
        for (const std::string &f : files) {
            unlink(f.c_str());
        }
        rmdir(dir);
        g_free(dir);
        error_free(err);
    }
    std::string write_file(const char *name, const std::vector<uint8_t> &bytes)
    {
        std::string path = std::string(dir) + "/" + name;
        // An existing file of the same name is replaced, which lets a loop reuse one name for all
        // its cases.
        EXPECT_TRUE(g_file_set_contents(path.c_str(), (const char *)bytes.data(),
                                        (gssize)bytes.size(), NULL));
        files.push_back(path);
        return path;
    }
    std::string write_text(const char *name, const std::string &text)
    {
        return write_file(name, std::vector<uint8_t>(text.begin(), text.end()));
    }
    std::string err_text() { return take_error_text(&err); }
    std::string query()
    {
        // The text has one line per ROM entry, so the tests count newlines to count entries.
        char *t = rom_query_text();
        std::string s = t;
        g_free(t);
        return s;
    }
    char *dir = nullptr;
    std::vector<std::string> files;
    Error *err = NULL;
};

// A small ELF64 executable: two loadable segments (one with a zero-filled
// tail), a zero-size segment and a symbol table with two functions.
std::vector<uint8_t> build_elf64(uint16_t machine, bool big_endian = false)
{
    // Layout of the 0x400 bytes: ELF header at 0, three program headers from 0x40 to 0xe8, segment
    // data from 0x200 to 0x230, symbols at 0x280, strings at 0x2e0 and three section headers from
    // 0x300 to 0x3c0. The regions must not overlap, and the damage cases rely on these offsets.
    std::vector<uint8_t> f(0x400, 0);
    Elf64_Ehdr eh = {};
    memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = big_endian ? ELFDATA2MSB : ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = machine;
    eh.e_version = EV_CURRENT;
    eh.e_entry = 0xffff800000100010ull;  // virtual, inside segment 0
    eh.e_phoff = sizeof(Elf64_Ehdr);
    eh.e_shoff = 0x300;
    eh.e_ehsize = sizeof(Elf64_Ehdr);
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 3;
    eh.e_shentsize = sizeof(Elf64_Shdr);
    eh.e_shnum = 3;
    memcpy(&f[0], &eh, sizeof(eh));

    Elf64_Phdr ph[3] = {};
    ph[0].p_type = PT_LOAD;
    ph[0].p_flags = PF_R | PF_X;
    ph[0].p_offset = 0x200;
    // The virtual and physical addresses differ, so the entry point needs translating:
    // 0xffff800000100010 lies 0x10 into the segment and becomes 0x100000 + 0x10 = 0x100010.
    ph[0].p_vaddr = 0xffff800000100000ull;
    ph[0].p_paddr = 0x100000;
    ph[0].p_filesz = 0x20;
    ph[0].p_memsz = 0x20;
    ph[1].p_type = PT_LOAD;
    ph[1].p_flags = PF_R | PF_W;
    ph[1].p_offset = 0x220;
    ph[1].p_vaddr = 0x200000;
    ph[1].p_paddr = 0x200000;
    ph[1].p_filesz = 0x10;
    // Only 0x10 bytes come from the file; the remaining 0xff0 have to be supplied as zeros.
    ph[1].p_memsz = 0x1000;  // bss tail
    ph[2].p_type = PT_LOAD;
    ph[2].p_offset = 0x230;
    ph[2].p_paddr = 0x300000;
    memcpy(&f[sizeof(eh)], ph, sizeof(ph));
    for (int i = 0; i < 0x30; i++) {
        // Each data byte tells its own position: segment 0 holds 0xa0 to 0xbf and segment 1 holds
        // 0xc0 to 0xcf, so physical address 0x100004 must read 0xa4.
        f[0x200 + i] = (uint8_t)(0xa0 + i);
    }

    // Symbols at 0x280, strings at 0x2e0.
    const char strs[] = "\0start\0helper\0data_obj";
    memcpy(&f[0x2e0], strs, sizeof(strs));
    Elf64_Sym syms[4] = {};
    // Entry 0 stays zero, as ELF reserves it. The st_name values are offsets into strs: "start" at
    // 1, "helper" at 7 and "data_obj" at 14. This symbol has no size, so lookups inside it depend
    // on the loader working one out.
    syms[1].st_name = 1;
    syms[1].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    syms[1].st_shndx = 1;
    syms[1].st_value = 0x100000;
    syms[2].st_name = 7;
    syms[2].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_FUNC);
    syms[2].st_shndx = 1;
    syms[2].st_value = 0x100010;
    syms[2].st_size = 0x10;
    syms[3].st_name = 14;
    syms[3].st_info = ELF64_ST_INFO(STB_GLOBAL, STT_OBJECT);
    syms[3].st_shndx = 1;
    syms[3].st_value = 0x200000;
    memcpy(&f[0x280], syms, sizeof(syms));
    Elf64_Shdr sh[3] = {};
    sh[1].sh_type = SHT_SYMTAB;
    sh[1].sh_offset = 0x280;
    sh[1].sh_size = sizeof(syms);
    // sh_link holds the section index of the string table that names these symbols, here section
    // 2.
    sh[1].sh_link = 2;
    sh[1].sh_entsize = sizeof(Elf64_Sym);
    sh[2].sh_type = SHT_STRTAB;
    sh[2].sh_offset = 0x2e0;
    sh[2].sh_size = sizeof(strs);
    memcpy(&f[0x300], sh, sizeof(sh));
    // The identification bytes and the segment data are single bytes and need no swapping. The
    // values were written in host order, so the swap gives big-endian fields on a little-endian
    // host.
    if (big_endian) {
        // Swap every multi-byte header field in place.
        Elf64_Ehdr *e = (Elf64_Ehdr *)&f[0];
        e->e_type = __builtin_bswap16(e->e_type);
        e->e_machine = __builtin_bswap16(e->e_machine);
        e->e_version = __builtin_bswap32(e->e_version);
        e->e_entry = __builtin_bswap64(e->e_entry);
        e->e_phoff = __builtin_bswap64(e->e_phoff);
        e->e_shoff = __builtin_bswap64(e->e_shoff);
        e->e_ehsize = __builtin_bswap16(e->e_ehsize);
        e->e_phentsize = __builtin_bswap16(e->e_phentsize);
        e->e_phnum = __builtin_bswap16(e->e_phnum);
        e->e_shentsize = __builtin_bswap16(e->e_shentsize);
        e->e_shnum = __builtin_bswap16(e->e_shnum);
        Elf64_Phdr *p = (Elf64_Phdr *)&f[sizeof(eh)];
        for (int i = 0; i < 3; i++) {
            p[i].p_type = __builtin_bswap32(p[i].p_type);
            p[i].p_flags = __builtin_bswap32(p[i].p_flags);
            p[i].p_offset = __builtin_bswap64(p[i].p_offset);
            p[i].p_vaddr = __builtin_bswap64(p[i].p_vaddr);
            p[i].p_paddr = __builtin_bswap64(p[i].p_paddr);
            p[i].p_filesz = __builtin_bswap64(p[i].p_filesz);
            p[i].p_memsz = __builtin_bswap64(p[i].p_memsz);
        }
        // The section headers and symbols were not swapped, so the section count is set to zero to
        // keep the loader from reading them.
        e->e_shnum = 0;  // no symbols in the big-endian variant
    }
    return f;
}

TEST_F(LoaderTest, ElfSegmentsBecomeRomEntries)
{
    std::string path = write_file("k.elf", build_elf64(EM_X86_64));
    uint64_t entry = 0, low = 0, high = 0;
    ssize_t size = load_elf(path.c_str(), NULL, NULL, NULL, &entry, &low, &high, NULL,
                            ELFDATA2LSB, EM_X86_64, 0, 0);
    // The result adds up the memory sizes of the segments, not the span between them: the hole
    // from 0x100020 to 0x200000 is not counted, although low and high enclose it.
    EXPECT_EQ(size, 0x20 + 0x1000);
    EXPECT_EQ(low, 0x100000u);
    EXPECT_EQ(high, 0x201000u);
    EXPECT_EQ(entry, 0x100010u);  // virtual entry turned physical
    // Two entries: the zero-size segment registers none.
    std::string q = query();
    EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 2) << q;
    // The entry covers the full memory size of segment 1, zero tail included, not just its 0x10
    // file bytes.
    EXPECT_NE(q.find("addr=0000000000200000 size=0x001000 mem=ram"), std::string::npos) << q;
    const uint8_t *p = (const uint8_t *)rom_ptr(0x100004, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], 0xa4);
    // Function symbols only, sorted, sizes filled to the next symbol.
    EXPECT_STREQ(lookup_symbol(0x100008), "start");
    // The unsized "start" is extended to the next symbol, 0x100010 - 0x100000 = 0x10 bytes, so
    // 0x100018 belongs to "helper". The object symbol at 0x200000 is not a function and yields no
    // name.
    EXPECT_STREQ(lookup_symbol(0x100018), "helper");
    EXPECT_EQ(lookup_symbol(0x200000), nullptr);

    uint8_t out[0x30];
    // The filler makes a write past the requested 0x10 bytes visible, although the segment itself
    // has 0x20 bytes to offer.
    memset(out, 0x55, sizeof(out));
    EXPECT_EQ(rom_copy(out, 0x100000, 0x10), 0x10);
    EXPECT_EQ(out[0], 0xa0);
    EXPECT_EQ(out[0x10], 0x55);  // nothing past the area
}

TEST_F(LoaderTest, ElfChecksMachineOrderAndDamage)
{
    std::vector<uint8_t> good = build_elf64(EM_X86_64);
    std::string path = write_file("ok.elf", good);
    std::string i386 = write_file("i386.elf", build_elf64(EM_386));
    // A 386 image is accepted where x86-64 is asked for. Passing 0 (ELFDATANONE) demands no
    // particular byte order.
    EXPECT_GT(load_elf(i386.c_str(), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_X86_64, 0, 0), 0);
    rom_registry_reset_for_test();
    EXPECT_EQ(load_elf(path.c_str(), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_ARM, 0, 0),
              ELF_LOAD_WRONG_ARCH);
    EXPECT_EQ(load_elf(path.c_str(), NULL, NULL, NULL, NULL, NULL, NULL, NULL, ELFDATA2MSB,
                       EM_X86_64, 0, 0),
              ELF_LOAD_WRONG_ENDIAN);
    std::string be = write_file("be.elf", build_elf64(EM_PPC64, true));
    uint64_t low = 0;
    EXPECT_EQ(load_elf(be.c_str(), NULL, NULL, NULL, NULL, &low, NULL, NULL, ELFDATA2MSB, EM_PPC64,
                       0, 0),
              0x20 + 0x1000);
    EXPECT_EQ(low, 0x100000u);
    rom_registry_reset_for_test();

    // The cuts are chosen by the layout of build_elf64(): 16 bytes keep just the identification,
    // 0x60 falls inside the program headers and 0x210 halfway through the data of segment 0. The
    // pokes change one byte of a little-endian field: 0x7f in byte 5 of e_phoff turns 0x40 into
    // 0x7f0000000040, and 1 in the low byte of p_memsz turns 0x20 into 1, below the file size of
    // 0x20.
    struct Damage {
        const char *what;
        size_t cut;        // file length kept (0: all)
        size_t poke_at;    // byte to change (0: none)
        uint8_t poke_val;
        ssize_t expect;
    } cases[] = {
        {"not elf", 0, 1, 'X', ELF_LOAD_NOT_ELF},
        {"ident only", 16, 0, 0, ELF_LOAD_FAILED},
        {"short ident", 10, 0, 0, ELF_LOAD_FAILED},
        {"program headers cut", 0x60, 0, 0, ELF_LOAD_FAILED},
        {"segment data cut", 0x210, 0, 0, ELF_LOAD_FAILED},
        {"phoff far away", 0, offsetof(Elf64_Ehdr, e_phoff) + 5, 0x7f, ELF_LOAD_FAILED},
        {"memsz below filesz", 0, sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_memsz), 0x1,
         ELF_LOAD_TOO_BIG},
        {"symbol table far away", 0, 0x300 + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_offset) + 6,
         0x7f, 0x20 + 0x1000},
    };
    // The last case must still load with the full size of 0x1020, because an unreadable symbol
    // table costs only the names and not the image.
    for (const Damage &d : cases) {
        std::vector<uint8_t> bytes = good;
        if (d.cut) {
            bytes.resize(d.cut);
        }
        if (d.poke_at) {
            bytes[d.poke_at] = d.poke_val;
        }
        std::string p = write_file("damaged.elf", bytes);
        EXPECT_EQ(load_elf(p.c_str(), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_X86_64, 0, 0),
                  d.expect)
            << d.what;
        // A case that loads leaves entries behind, so the registry is emptied before the next one.
        rom_registry_reset_for_test();
    }
    EXPECT_STREQ(load_elf_strerror(ELF_LOAD_TOO_BIG), "The image segments are too big to load");
    EXPECT_STREQ(load_elf_strerror(-9), "Unknown error");
}

TEST_F(LoaderTest, DebianBinariesLoad)
{
    // Debian's own executables and libraries: position-independent x86-64.
    const char *candidates[] = {"/bin/true", "/usr/bin/env", "/lib/x86_64-linux-gnu/libc.so.6"};
    // Candidates that are absent are skipped, so the count makes the test fail when none was tried
    // at all.
    int loaded = 0;
    for (const char *bin : candidates) {
        if (access(bin, R_OK) != 0) {
            continue;
        }
        bool is64 = false;
        // The 64-bit header is the larger of the two ELF header types, so the buffer has room for
        // either class.
        Elf64_Ehdr hdr;
        load_elf_hdr(bin, &hdr, &is64, &error_abort);
        EXPECT_TRUE(is64) << bin;
        EXPECT_EQ(hdr.e_machine, EM_X86_64);
        uint64_t low = 0, high = 0;
        ssize_t size = load_elf(bin, NULL, NULL, NULL, NULL, &low, &high, NULL, ELFDATA2LSB,
                                EM_X86_64, 0, 0);
        EXPECT_GT(size, 0) << bin;
        EXPECT_LT(low, high) << bin;
        EXPECT_EQ(load_elf(bin, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_ARM, 0, 0),
                  ELF_LOAD_WRONG_ARCH);
        rom_registry_reset_for_test();
        loaded++;
    }
    EXPECT_GT(loaded, 0);

    // A running program's image loads (it cannot be opened for writing),
    // and so does a read-only file: nothing is opened for writing.
    EXPECT_GT(load_elf("/proc/self/exe", NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_X86_64, 0,
                       0),
              0);
    rom_registry_reset_for_test();
    std::string ro = write_file("ro.elf", build_elf64(EM_X86_64));
    chmod(ro.c_str(), 0444);
    EXPECT_GT(load_elf(ro.c_str(), NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, EM_X86_64, 0, 0), 0);
    rom_registry_reset_for_test();

    std::string notelf = write_text("plain.txt", "hello, not an ELF file\n");
    // Both output pointers may be null here; the file is checked all the same and the error is
    // reported.
    load_elf_hdr(notelf.c_str(), NULL, NULL, &err);
    EXPECT_EQ(err_text(), "Bad ELF magic");
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape. The file has a valid magic but ends before the identification does, so it fails on
    // reading rather than on the magic.
    std::string tiny = write_text("tiny", "\x7f" "ELF");
    load_elf_hdr(tiny.c_str(), NULL, NULL, &err);
    EXPECT_NE(err_text().find("Failed to read file"), std::string::npos);
}

// Compresses through a temporary file, since the gz functions of zlib write a complete gzip file
// with header and trailer. The file is not listed in the fixture's files, so it is removed here;
// otherwise the directory could not be deleted.
std::vector<uint8_t> gzip_bytes(const std::string &dir, const std::vector<uint8_t> &plain)
{
    std::string path = dir + "/gz.tmp";
    gzFile gz = gzopen(path.c_str(), "wb");
    gzwrite(gz, plain.data(), (unsigned)plain.size());
    gzclose(gz);
    gchar *data;
    gsize len;
    g_file_get_contents(path.c_str(), &data, &len, NULL);
    unlink(path.c_str());
    std::vector<uint8_t> out(data, data + len);
    g_free(data);
    return out;
}

TEST_F(LoaderTest, GzipStreamsInflateWithinLimits)
{
    std::vector<uint8_t> plain(100000);
    for (size_t i = 0; i < plain.size(); i++) {
        // The i / 256 term keeps the pattern from repeating every 256 bytes: index 0 gives 0 and
        // index 256 gives 1. A block that is lost or moved therefore shows up in the comparison.
        plain[i] = (uint8_t)(i * 7 + i / 256);
    }
    std::vector<uint8_t> gz = gzip_bytes(dir, plain);
    std::string path = write_file("kernel.gz", gz);
    uint8_t *buf = NULL;
    ASSERT_EQ(load_image_gzipped_buffer(path.c_str(), 1 << 20, &buf), (ssize_t)plain.size());
    EXPECT_EQ(memcmp(buf, plain.data(), plain.size()), 0);
    g_free(buf);

    // Only the header: out of data. Damaged flags: bad data.
    testing::internal::CaptureStdout();
    std::vector<uint8_t> header(gz.begin(), gz.begin() + 10);
    std::vector<uint8_t> out(16);
    EXPECT_EQ(gunzip(out.data(), out.size(), header.data(), header.size()), -1);
    std::vector<uint8_t> bad = gz;
    // Byte 3 of a gzip header holds the flags, and 0x20 is one of its reserved bits.
    bad[3] |= 0x20;
    EXPECT_EQ(gunzip(out.data(), out.size(), bad.data(), bad.size()), -1);
    // A name flag whose name runs to the end of the input.
    std::vector<uint8_t> noname = {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'};
    // Flag 8 announces a NUL-terminated file name, but the input ends after "ab", so the search
    // for the NUL must stop at the given length.
    EXPECT_EQ(gunzip(out.data(), out.size(), noname.data(), noname.size()), -1);
    std::string msgs = testing::internal::GetCapturedStdout();
    EXPECT_NE(msgs.find("Error: gunzip out of data in header"), std::string::npos);
    EXPECT_NE(msgs.find("Error: Bad gzipped data"), std::string::npos);

    // A truncated stream fails; so does a file that is not gzip.
    std::vector<uint8_t> cut(gz.begin(), gz.begin() + gz.size() / 2);
    std::string cutp = write_file("cut.gz", cut);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_image_gzipped_buffer(cutp.c_str(), 1 << 20, &buf), -1);
    // Messages on standard output are only drained here; the loader's own complaint is looked for
    // on standard error.
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unable to decompress gzipped kernel file"),
              std::string::npos);
    std::string raw = write_text("raw.bin", "plain");
    EXPECT_EQ(load_image_gzipped_buffer(raw.c_str(), 1 << 20, &buf), -1);
}

// Builds a 64-byte header followed by the payload: payload offset at 8, payload size at 12, name
// of the compression at 24. A negative off_override keeps the true offset of 64, and any other
// value is stored as given, so that a test can point the payload elsewhere.
std::vector<uint8_t> zboot(const std::vector<uint8_t> &payload, const char *comp,
                           int32_t off_override = -1)
{
    std::vector<uint8_t> img(64, 0);
    uint32_t v;
    img[0] = 'M';
    img[1] = 'Z';
    memcpy(&img[4], "zimg", 4);
    int32_t off = off_override >= 0 ? off_override : 64;
    int32_t size = (int32_t)payload.size();
    memcpy(&img[8], &off, 4);
    memcpy(&img[12], &size, 4);
    // The name field runs from 24 to 55; copying at most 31 bytes leaves its last byte zero, so
    // the name stays terminated.
    strncpy((char *)&img[24], comp, 31);
    v = 0x818223cd;
    memcpy(&img[56], &v, 4);
    img.insert(img.end(), payload.begin(), payload.end());
    return img;
}

TEST_F(LoaderTest, EfiZbootImages)
{
    std::vector<uint8_t> plain(5000, 0x5a);
    std::vector<uint8_t> img = zboot(gzip_bytes(dir, plain), "gzip");
    ssize_t size = (ssize_t)img.size();
    // The function takes the address of the buffer and on success puts the unpacked image in its
    // place, so it gets a heap copy. The test frees whatever buf holds afterwards, after a failure
    // too.
    uint8_t *buf = (uint8_t *)g_memdup2(img.data(), img.size());
    EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), 5000);
    EXPECT_EQ(size, 5000);
    EXPECT_EQ(buf[4999], 0x5a);
    g_free(buf);

    // Not a zboot image: left alone.
    std::vector<uint8_t> other(100, 1);
    size = 100;
    buf = (uint8_t *)g_memdup2(other.data(), other.size());
    // Zero means "not this format", as distinct from -1 for a zboot image that cannot be unpacked.
    EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), 0);
    EXPECT_EQ(size, 100);
    g_free(buf);

    testing::internal::CaptureStderr();
    // The payload really starts at 64. Claiming 200 with the same size makes it end 136 bytes past
    // the image.
    std::vector<uint8_t> corrupt = zboot(gzip_bytes(dir, plain), "gzip", 200);
    size = (ssize_t)corrupt.size();
    buf = (uint8_t *)g_memdup2(corrupt.data(), corrupt.size());
    EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), -1);
    g_free(buf);
    // The payload is not compressed at all; the name in the header alone must cause the refusal.
    std::vector<uint8_t> zstd = zboot(plain, "zstd");
    size = (ssize_t)zstd.size();
    buf = (uint8_t *)g_memdup2(zstd.data(), zstd.size());
    EXPECT_EQ(unpack_efi_zboot_image(&buf, &size), -1);
    g_free(buf);
    std::string msgs = testing::internal::GetCapturedStderr();
    EXPECT_NE(msgs.find("unable to handle corrupt EFI zboot image"), std::string::npos);
    EXPECT_NE(msgs.find("unable to handle EFI zboot image with \"zstd\" compression"),
              std::string::npos);
}

// Builds a 64-byte U-Boot header followed by the data. Words are big-endian: data size at 12, load
// address at 16, entry point at 20. Single bytes from 28 on hold the operating system,
// architecture, image type and compression. The checksum words at 4 and 24 stay zero, so these
// images load only as long as the loader does not verify them.
std::vector<uint8_t> uimage(uint8_t type, uint8_t comp, const std::vector<uint8_t> &data,
                            uint32_t load = 0x8000, uint32_t ep = 0x8040)
{
    std::vector<uint8_t> h(64, 0);
    auto put = [&](size_t off, uint32_t v) {
        v = g_htonl(v);
        memcpy(&h[off], &v, 4);
    };
    put(0, 0x27051956);
    put(12, (uint32_t)data.size());
    put(16, load);
    put(20, ep);
    h[28] = 5;  // Linux
    h[29] = 22;
    h[30] = type;
    h[31] = comp;
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

TEST_F(LoaderTest, UImages)
{
    std::vector<uint8_t> body(256, 0x11);
    std::string k = write_file("uimage", uimage(IH_TYPE_KERNEL, 0, body));
    hwaddr ep = 0, load = 0;
    int is_linux = 0;
    EXPECT_EQ(load_uimage(k.c_str(), &ep, &load, &is_linux, NULL, NULL), 256);
    EXPECT_EQ(ep, 0x8040u);
    EXPECT_EQ(load, 0x8000u);
    EXPECT_EQ(is_linux, 1);
    ASSERT_NE(rom_ptr(0x8000, 256), nullptr);

    // A gzip RAM disk goes in compressed.
    std::vector<uint8_t> gz = gzip_bytes(dir, body);
    std::string rd = write_file("initrd", uimage(IH_TYPE_RAMDISK, 1, gz));
    EXPECT_EQ(load_ramdisk(rd.c_str(), 0x100000, 0), (ssize_t)gz.size());
    const uint8_t *p = (const uint8_t *)rom_ptr(0x100000, 2);
    ASSERT_NE(p, nullptr);
    // The data still begins with the first byte of the gzip magic, and the size returned above is
    // the compressed one.
    EXPECT_EQ(p[0], 0x1f);

    std::string gzk = write_file("uimage.gz", uimage(IH_TYPE_KERNEL, 1, gz, 0x20000));
    // A kernel is inflated before it is registered, so the result is the 256 bytes of body and not
    // the size of gz.
    EXPECT_EQ(load_uimage(gzk.c_str(), &ep, &load, NULL, NULL, NULL), 256);

    testing::internal::CaptureStderr();
    // Kernel without load address needs one.
    std::string noload = write_file("noload", uimage(IH_TYPE_KERNEL_NOLOAD, 0, body, 0, 0x10));
    // The image brings no load address of its own, so without a pointer to one from the caller it
    // is refused.
    EXPECT_EQ(load_uimage(noload.c_str(), &ep, NULL, NULL, NULL, NULL), -1);
    hwaddr la = 0x400000;
    EXPECT_EQ(load_uimage(noload.c_str(), &ep, &la, NULL, NULL, NULL), 256);
    // The data lands behind the space of the 64-byte header: 0x400000 + 0x40. The header's entry
    // of 0x10 is relative to that, which gives 0x400050. Both values are written back to the
    // caller.
    EXPECT_EQ(la, 0x400040u);
    EXPECT_EQ(ep, 0x400050u);
    EXPECT_EQ(load_ramdisk(k.c_str(), 0, 0), -1);
    std::string truncated = write_file("trunc", uimage(IH_TYPE_KERNEL, 0, body));
    std::vector<uint8_t> tb = uimage(IH_TYPE_KERNEL, 0, body);
    // This leaves 36 of the 256 data bytes that the header promises.
    tb.resize(100);
    truncated = write_file("trunc", tb);
    EXPECT_EQ(load_uimage(truncated.c_str(), &ep, &load, NULL, NULL, NULL), -1);
    // A header that claims 4 GiB of data in a small file is refused
    // without allocating it.
    std::vector<uint8_t> liar = uimage(IH_TYPE_KERNEL, 0, body);
    liar[12] = liar[13] = liar[14] = liar[15] = 0xff;
    std::string liarp = write_file("liar", liar);
    EXPECT_EQ(load_uimage(liarp.c_str(), &ep, &load, NULL, NULL, NULL), -1);
    std::string badcomp = write_file("bz", uimage(IH_TYPE_KERNEL, 2, body));
    EXPECT_EQ(load_uimage(badcomp.c_str(), &ep, &load, NULL, NULL, NULL), -1);
    std::string msgs = testing::internal::GetCapturedStderr();
    EXPECT_NE(msgs.find("this image format (kernel_noload) cannot be loaded on this machine type"),
              std::string::npos);
    EXPECT_NE(msgs.find("Wrong image type 2, expected 3"), std::string::npos);
    EXPECT_NE(msgs.find("Error reading file"), std::string::npos);
    EXPECT_NE(msgs.find("Unable to load u-boot images with compression type 2"),
              std::string::npos);
}

TEST_F(LoaderTest, IntelHexRecords)
{
    hwaddr entry = 0;
    // A record is a colon, then the byte count, a 16-bit address, a type, the data and a checksum
    // that brings the sum of all bytes to zero modulo 256. For the first one, 04 + 01 + 02 + 03 +
    // 04 = 0x0e, so the checksum is 0xf2. The unknown type record has a correct checksum, so that
    // only its type can be at fault. expect is the number of data bytes or -1, and entries is the
    // number of ROM entries left behind.
    struct Case {
        const char *what;
        const char *text;
        ssize_t expect;
        int entries;
    } cases[] = {
        {"two blocks and entry",
         ":0400000001020304F2\n:02001000AABB89\n:0400000500000100F6\n:00000001FF\n", 6, 2},
        {"extended linear address",
         ":020000040001F9\n:0100000042BD\n:00000001FF\n", 1, 1},
        {"no line end after eof", ":0100000042BD\n:00000001FF", 1, 0},
        {"bad checksum", ":0400000001020304F3\n:00000001FF\n", -1, 0},
        {"stray character", ":0100000042BD\nx\n:00000001FF\n", -1, 0},
        {"digit outside a record", "1:00000001FF\n", -1, 0},
        {"digit too many", ":0100000042BD0\n:00000001FF\n", -1, 0},
        {"unknown type", ":00000007F9\n", -1, 0},
    };
    for (const Case &c : cases) {
        // The entry count below covers the whole registry, so nothing may remain from the case
        // before.
        rom_registry_reset_for_test();
        std::string path = write_text("image.hex", c.text);
        EXPECT_EQ(load_targphys_hex_as(path.c_str(), &entry, NULL), c.expect) << c.what;
        std::string q = query();
        EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), c.entries) << c.what << "\n" << q;
    }
    rom_registry_reset_for_test();
    std::string path = write_text("image.hex", cases[0].text);
    // The 6 bytes are 4 at address 0 and 2 at 0x10; the hole between them is why they become two
    // entries. The type 05 record supplies the entry point 0x100.
    EXPECT_EQ(load_targphys_hex_as(path.c_str(), &entry, NULL), 6);
    EXPECT_EQ(entry, 0x100u);
    const uint8_t *p = (const uint8_t *)rom_ptr(0x10, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[1], 0xbb);
    // The linear address record moves the block.
    rom_registry_reset_for_test();
    path = write_text("image.hex", cases[1].text);
    EXPECT_EQ(load_targphys_hex_as(path.c_str(), &entry, NULL), 1);
    // The type 04 record gives the upper 16 bits of the address: 0x0001 shifted left by 16, plus
    // offset 0, is 0x10000.
    EXPECT_NE(rom_ptr(0x10000, 1), nullptr);
}

TEST_F(LoaderTest, AoutImages)
{
    std::vector<uint8_t> f(32, 0);
    // The first three words of the 32-byte a.out header are the magic, the text size and the data
    // size, in host order because the loads below ask for no byte swap. Magic 0407 means that data
    // follows text directly, so 8 + 4 = 12 bytes load in one piece and the last of them is 12.
    uint32_t info = 0407, text = 8, data = 4;
    memcpy(&f[0], &info, 4);
    memcpy(&f[4], &text, 4);
    memcpy(&f[8], &data, 4);
    for (int i = 0; i < 12; i++) {
        f.push_back((uint8_t)(i + 1));
    }
    std::string path = write_file("a.out", f);
    EXPECT_EQ(load_aout(path.c_str(), 0x1000, 64, false, 4096), 12);
    EXPECT_EQ(((const uint8_t *)rom_ptr(0x1000, 12))[11], 12);
    rom_registry_reset_for_test();
    EXPECT_EQ(load_aout(path.c_str(), 0x1000, 8, false, 4096), -1);  // too big
    // With magic 0410 the data starts on a page boundary: text ends at 0x1008, which rounds up to
    // 0x2000 for 4096-byte pages. The result still counts 12 bytes, although the image now spans
    // 0x1004, more than the limit of 64 used above would hold.
    info = 0410;
    memcpy(&f[0], &info, 4);
    path = write_file("n.out", f);
    EXPECT_EQ(load_aout(path.c_str(), 0x1000, 8192, false, 4096), 12);
    EXPECT_NE(rom_ptr(0x2000, 4), nullptr);  // data on the next page
    // This magic is none of the a.out kinds, so the load is refused whatever the sizes say.
    info = 0123;
    memcpy(&f[0], &info, 4);
    path = write_file("bad.out", f);
    EXPECT_EQ(load_aout(path.c_str(), 0x1000, 8192, false, 4096), -1);
}

TEST_F(LoaderTest, RawImagesAndRegistry)
{
    std::string empty = write_text("empty", "");
    EXPECT_EQ(load_image_targphys(empty.c_str(), 0, 1024, &err), -1);
    EXPECT_EQ(err_text(), "empty file: " + empty);
    std::string big = write_file("big", std::vector<uint8_t>(2048, 7));
    EXPECT_EQ(load_image_targphys(big.c_str(), 0, 1024, &err), -1);
    EXPECT_EQ(err_text(), big + " exceeds maximum image size (1 KiB)");
    EXPECT_EQ(load_image_targphys((std::string(dir) + "/missing").c_str(), 0, 1024, &err), -1);
    // Only the file name is looked for, as the rest of the message depends on the system.
    EXPECT_NE(err_text().find("missing"), std::string::npos);
    // This entry, from 0x1000 to 0x1800, stays registered and later shows that a rolled-back
    // transaction leaves older entries alone.
    EXPECT_EQ(load_image_targphys(big.c_str(), 0x1000, 4096, &error_abort), 2048);

    // Transactions drop exactly what was added since they began.
    rom_transaction_begin();
    uint8_t blob[16] = {1};
    rom_add_blob_fixed("t1", blob, sizeof(blob), 0x9000);
    rom_transaction_end(false);
    EXPECT_EQ(rom_ptr(0x9000, 1), nullptr);
    EXPECT_NE(rom_ptr(0x1000, 1), nullptr);

    rom_add_blob_fixed("gap-a", blob, sizeof(blob), 0x10000);
    // The entry has 16 bytes of data but reserves max_len, 0x100 bytes, up to 0x10300. Within
    // 0x10000 to 0x11000 that leaves gaps of 0x1f0 bytes at 0x10010 and 0xd00 bytes at 0x10300,
    // and the second is the larger.
    rom_add_blob("gap-b", blob, 16, 0x100, 0x10200, NULL, NULL, NULL, NULL, true);
    RomGap g = rom_find_largest_gap_between(0x10000, 0x1000);
    EXPECT_EQ(g.base, 0x10300u);
    EXPECT_EQ(g.size, 0xd00u);

    // The size of 4 includes the terminating NUL, so three characters of the text remain.
    pstrcpy_targphys("cmdline", 0x20000, 4, "console=ttyS0");
    const char *s = (const char *)rom_ptr(0x20000, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "con");

    EXPECT_EQ(rom_check_and_register_reset(), 0);
}

TEST_F(LoaderTest, OverlapsAreAllReported)
{
    uint8_t blob[0x100] = {};
    rom_add_blob_fixed("first", blob, 0x100, 0x1000);
    rom_add_blob_fixed("second", blob, 0x100, 0x1080);
    // End addresses are exclusive: first ends at 0x1100, exactly where third begins, so these two
    // do not collide. The overlapping pairs are first with second and second with third, which
    // makes two reports.
    rom_add_blob_fixed("third", blob, 0x100, 0x1100);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rom_check_and_register_reset(), -1);
    std::string out = testing::internal::GetCapturedStderr();
    size_t n = 0;
    // Moving pos one past each match keeps find() from returning the same match forever.
    for (size_t pos = 0; (pos = out.find("The following two regions overlap", pos)) != std::string::npos; pos++) {
        n++;
    }
    EXPECT_EQ(n, 2u);
    EXPECT_NE(out.find("Some ROM regions are overlapping"), std::string::npos);
    EXPECT_NE(out.find("  second (addresses 0x0000000000001080 - 0x0000000000001180)"),
              std::string::npos);
}

}  // namespace
