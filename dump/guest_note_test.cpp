// The guest's VMCOREINFO note as the dumps read it, with a stand-in for the
// "vmcoreinfo" device that points into RAM of the test's own; and the
// Windows dump's availability checks, which live on that note.
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "dump/dump-internal.h"
#include "dump/dump.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-commands-dump.h"

namespace {

// The test RAM is mapped at address 0, so this physical address is also the offset at which the
// note's bytes are written through the RAM pointer.
constexpr uint64_t kNoteAddr = 0x2000;

VmcoreinfoNote g_note;
bool g_device;

// Copies the record even when there is no device; the return value alone tells the two apart. True
// with an empty record is a device without a note, false is no device.
bool find_test_note(VmcoreinfoNote *note)
{
    *note = g_note;
    return g_device;
}

class GuestNoteTest : public ::testing::Test {
protected:
    // The lock, the main loop and the system memory are set up only when they are not there yet,
    // so the suite can share a process with others that did so. The RAM and the hook then stay in
    // place between tests, and SetUp resets what they hold.
    static void SetUpTestSuite()
    {
        module_call_init(MODULE_INIT_YOM);
        if (!bql_locked()) {
            bql_lock();
        }
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        monitor_init_globals();
        if (!get_system_memory()) {
            machine_memory_init();
        }
        ram_ = new MemoryRegion();
        ASSERT_TRUE(memory_region_init_ram(ram_, nullptr, "guest-note-ram", 0x100000, &error_abort));
        // Mapping at 0 makes 0x100000 bytes cover pages 0 to 0xff, which the test of the cut pages
        // relies on for its page numbers.
        memory_region_add_subregion(get_system_memory(), 0, ram_);
        dump_vmcoreinfo_hooks.find = find_test_note;
    }

    void SetUp() override
    {
        memset(memory_region_get_ram_ptr(ram_), 0, 0x100000);
        g_device = false;
        g_note = {};
        memset(&s_, 0, sizeof(s_));
        // The memset leaves 0 here, which is a valid descriptor, so it is replaced by -1.
        s_.fd = -1;
        s_.dump_info.d_endian = DUMP_LITTLE_ENDIAN;
        s_.dump_info.d_machine = EM_X86_64;
        s_.dump_info.d_class = ELFCLASS64;
    }

    // Plants an ELF note at kNoteAddr and registers it with the device.
    static size_t plant(const std::string &name, const std::string &desc, uint32_t name_size_override = 0)
    {
        std::string n = name;
        // ELF counts the terminating zero in the name size, so "VMCOREINFO" gives 11.
        n.push_back('\0');
        // Name size, descriptor size and type. The override makes the header claim another name
        // length while the bytes that follow stay the same.
        uint32_t hdr[3] = {name_size_override ? name_size_override : (uint32_t)n.size(), (uint32_t)desc.size(), 0};
        std::string note((const char *)hdr, 12);
        note += n;
        // Name and descriptor are each padded to four bytes: 12 + 11 = 23 becomes 24, where the
        // descriptor starts. A one-byte descriptor then ends at 25 and makes a note of 28. The
        // sizes in the header stay unpadded.
        note.resize((note.size() + 3) & ~size_t(3), '\0');
        note += desc;
        note.resize((note.size() + 3) & ~size_t(3), '\0');
        memcpy((uint8_t *)memory_region_get_ram_ptr(ram_) + kNoteAddr, note.data(), note.size());
        g_device = true;
        // Sets the whole record, so a test that wants a wrong size or format has to change g_note
        // after planting.
        g_note = {true, VMCOREINFO_FORMAT_ELF, kNoteAddr, (uint32_t)note.size()};
        return note.size();
    }

    std::string read_note_warnings()
    {
        // The reader reports through stderr and not through an Error, so capturing it is how a
        // test sees the warnings; an empty string means a silent read.
        testing::internal::CaptureStderr();
        dump_read_guest_note(&s_);
        return testing::internal::GetCapturedStderr();
    }

    // g_free accepts null, so tests that end without a note need no special case.
    void TearDown() override { g_free(s_.guest_note); }

    static MemoryRegion *ram_;
    GuestDumpState s_;
};

MemoryRegion *GuestNoteTest::ram_;

TEST_F(GuestNoteTest, RefusedNotes)
{
    struct Case {
        const char *name;
        std::function<void()> setup;
        const char *warning;  // null: none at all
    };
    // Size and format are altered after planting. 2u << 20 is 2097152, and 11 is one byte short of
    // the 12-byte ELF note header. The last case claims a 4096-byte name in a note of 28 bytes.
    const Case cases[] = {
        {"no device", [] {}, nullptr},
        {"no note", [] { g_device = true; }, "guest note is not present"},
        {"2 MiB", [] { plant("VMCOREINFO", "x"); g_note.size = 2u << 20; }, "guest note size is invalid: 2097152"},
        {"too small", [] { plant("VMCOREINFO", "x"); g_note.size = 11; }, "guest note size is invalid: 11"},
        {"format", [] { plant("VMCOREINFO", "x"); g_note.format = 2; }, "guest note format is unsupported: 2"},
        {"name beyond the note", [] { plant("VMCOREINFO", "x", 4096); }, "Invalid guest note header"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest calls SetUp once for a test, not for each case in it, so the loop resets the
        // device, the record and s_ itself.
        SetUp();
        c.setup();
        std::string err = read_note_warnings();
        if (c.warning) {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        // Whichever check stopped the note, nothing of it may remain in the state.
        EXPECT_EQ(s_.guest_note, nullptr);
        EXPECT_EQ(s_.note_size, 0);
        // SetUp zeroes s_ without freeing, so a note that was accepted against expectation is
        // released before the next case clears the pointer.
        g_free(s_.guest_note);
        s_.guest_note = nullptr;
    }
}

TEST_F(GuestNoteTest, VmcoreinfoGivesPhysBase)
{
    // The wanted line sits between two others, so it has to be found inside the text and end at
    // its newline. Its digits are hexadecimal without a prefix: 1000000 means 0x1000000.
    size_t size = plant("VMCOREINFO", "OSRELEASE=6.1\nNUMBER(phys_base)=1000000\nPAGESIZE=4096\n");
    EXPECT_EQ(read_note_warnings(), "");
    ASSERT_NE(s_.guest_note, nullptr);
    // Both sizes are those of the whole padded note, not of its descriptor.
    EXPECT_EQ(s_.guest_note_size, size);
    EXPECT_EQ(s_.note_size, (ssize_t)size);
    EXPECT_EQ(s_.dump_info.phys_base, 0x1000000u);
}

TEST_F(GuestNoteTest, PhysBaseOnlyForX86_64AndOnlyWhenItParses)
{
    plant("VMCOREINFO", "NUMBER(phys_base)=1000000\n");
    // Apart from the machine nothing stands in the way of parsing this line, so the zero below
    // shows that it is passed over, and without a warning.
    s_.dump_info.d_machine = EM_386;
    EXPECT_EQ(read_note_warnings(), "");
    EXPECT_EQ(s_.dump_info.phys_base, 0u);

    SetUp();
    plant("VMCOREINFO", "NUMBER(phys_base)=zz\n");
    // A value other than zero shows that a failed parse keeps the old phys_base instead of
    // clearing it.
    s_.dump_info.phys_base = 0x42;
    std::string err = read_note_warnings();
    EXPECT_NE(err.find("failed to parse NUMBER(phys_base)= in VMCOREINFO: 'zz'"), std::string::npos) << err;
    EXPECT_EQ(s_.dump_info.phys_base, 0x42u);
}

TEST_F(GuestNoteTest, WindowsDumpAvailability)
{
    Error *err = nullptr;
    EXPECT_FALSE(win_dump_available(&err));
    EXPECT_STREQ(error_get_pretty(err), "win-dump: no vmcoreinfo note from the guest");
    error_free(err);
    err = nullptr;

    struct Case {
        const char *sig;
        // Descriptor length. With 24 bytes in front, 8192 gives a note of 8216 and 4096 one of
        // 4120; 100 gives 124, which is refused for its size although the signature is good.
        size_t header;
        const char *error;  // null: available
    };
    const Case cases[] = {
        {"PAGEDU64", 8192, nullptr},
        {"PAGEDUMP", 4096, nullptr},
        {"PAGXDU64", 8192, "win-dump: invalid header, expected 'PAGE', got 'PAGX'"},
        {"PAGEDUMQ", 4096, "win-dump: invalid header, expected 'DUMP' or 'DU64', got 'DUMQ'"},
        {"PAGEDU64", 100, "win-dump: invalid vmcoreinfo note size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        std::string header(c.header, '\0');
        memcpy(header.data(), c.sig, 8);
        plant("VMCOREINFO", header);
        bool ok = win_dump_available(&err);
        if (c.error) {
            EXPECT_FALSE(ok);
            // A missing error compares as an empty string, so it fails the check instead of
            // handing a null pointer on.
            EXPECT_STREQ(err ? error_get_pretty(err) : "", c.error);
        } else {
            EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
        }
        error_free(err);
        err = nullptr;
    }
    // A usable note makes the format appear among the capabilities.
    std::string header(8192, '\0');
    memcpy(header.data(), "PAGEDU64", 8);
    plant("VMCOREINFO", header);
    DumpGuestMemoryCapability *cap = ymp_query_dump_guest_memory_capability(nullptr);
    int n = 0;
    bool win = false;
    // The count advances together with the list, so n ends as the number of formats.
    for (DumpGuestMemoryFormatList *l = cap->formats; l; l = l->next, n++) {
        win |= l->value == DUMP_GUEST_MEMORY_FORMAT_WIN_DMP;
    }
    EXPECT_EQ(n, 4);
    EXPECT_TRUE(win);
    yapi_free_DumpGuestMemoryCapability(cap);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(GuestNoteTest, DumpsCarryTheGuestNote)
{
    const std::string desc = "NUMBER(phys_base)=200000\n";
    size_t size = plant("VMCOREINFO", desc);
    char tmpl[] = "/tmp/guest-note-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string dir = tmpl;

    // ELF: the note segment holds the guest note, last.
    Error *err = nullptr;
    ymp_dump_guest_memory(false, ("file:" + dir + "/core").c_str(), false, false, true, 0, true, 0x10000, false,
                          DUMP_GUEST_MEMORY_FORMAT_ELF, &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    std::string d = read_file(dir + "/core");
    // No CPU: class 32. The note segment is the first program header.
    uint32_t phoff, off, filesz;
    // In a 32-bit ELF header the program header offset is at 28; within a program header the file
    // offset is at 4 and the file size at 16.
    memcpy(&phoff, d.data() + 28, 4);
    memcpy(&off, d.data() + phoff + 4, 4);
    memcpy(&filesz, d.data() + phoff + 16, 4);
    // The guest note fills the whole segment, padding included: 12 + 12 + 25 bytes, rounded up to
    // 52.
    EXPECT_EQ(filesz, size);
    EXPECT_EQ(d.compare(off, size, (const char *)memory_region_get_ram_ptr(ram_) + kNoteAddr, size), 0);

    // kdump: the sub-header points at the descriptor of the VMCOREINFO note.
    ymp_dump_guest_memory(false, ("file:" + dir + "/kdump").c_str(), false, false, false, 0, false, 0, true,
                          DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB, &err);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    std::string k = read_file(dir + "/kdump");
    uint32_t phys_base, off_vmci, size_vmci, off_note, size_note;
    // The sub-header starts at the second 4096-byte block; the numbers added to 4096 are offsets
    // within it.
    memcpy(&phys_base, k.data() + 4096 + 0, 4);
    memcpy(&off_vmci, k.data() + 4096 + 20, 4);
    memcpy(&size_vmci, k.data() + 4096 + 28, 4);
    memcpy(&off_note, k.data() + 4096 + 32, 4);
    memcpy(&size_note, k.data() + 4096 + 40, 4);
    EXPECT_EQ(phys_base, 0u);  // class 32: an i386 dump ignores phys_base
    EXPECT_EQ(off_note, 4096u + 80);
    EXPECT_EQ(size_note, size);
    // The descriptor follows the 12-byte header and the padded name, at 4176 + 24 = 4200. Its size
    // is the bare 25 bytes of text, while size_note is the padded 52.
    EXPECT_EQ(off_vmci, off_note + 12 + 12);
    EXPECT_EQ(size_vmci, desc.size());
    EXPECT_EQ(k.substr(off_vmci, size_vmci), desc);

    unlink((dir + "/core").c_str());
    unlink((dir + "/kdump").c_str());
    rmdir(dir.c_str());
}

}  // namespace

// A RAM block that starts and ends inside pages: those pages are dumped
// once each, with the bytes outside the block zero.
TEST_F(GuestNoteTest, KdumpPagesCutByBlockEdges)
{
    MemoryRegion *odd = new MemoryRegion();
    ASSERT_TRUE(memory_region_init_ram(odd, nullptr, "odd-ram", 0x1000, &error_abort));
    // Covers 0x100800 to 0x1017ff: the second half of page 0x100 and the first half of page 0x101.
    memory_region_add_subregion(get_system_memory(), 0x100800, odd);
    memset(memory_region_get_ram_ptr(odd), 0xab, 0x1000);
    char tmpl[] = "/tmp/kdump-edges-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    std::string path = std::string(tmpl) + "/k";
    Error *err = nullptr;
    ymp_dump_guest_memory(false, ("file:" + path).c_str(), false, false, false, 0, false, 0, true,
                          DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB, &err);
    // Unmapped before the assertion on err, which returns from the test on failure and would leave
    // the block in system memory for later tests.
    memory_region_del_subregion(get_system_memory(), odd);
    ASSERT_EQ(err, nullptr) << error_get_pretty(err);
    std::string k = read_file(path);
    unlink(path.c_str());
    rmdir(tmpl);

    uint32_t block, sub_hdr, bitmap_blocks, max_mapnr;
    memcpy(&block, k.data() + 416, 4);
    memcpy(&sub_hdr, k.data() + 420, 4);
    memcpy(&bitmap_blocks, k.data() + 424, 4);
    memcpy(&max_mapnr, k.data() + 428, 4);
    EXPECT_EQ(max_mapnr, 0x102u);  // the last block ends inside page 0x101, which is dumped
    // The file is laid out in blocks: one for the header, then the sub-header, the bitmap and the
    // page descriptors. Page 0x100 has its bit in byte 0x20 of the bitmap, and bits 0 and 1
    // together give 3.
    size_t bitmap = (size_t)block * (1 + sub_hdr);
    EXPECT_EQ((uint8_t)k[bitmap + 0x100 / 8], 3u);  // of pages 0x100..0x107, 0x100 and 0x101
    size_t desc = (size_t)block * (1 + sub_hdr + bitmap_blocks);
    // 0x100 pages of the first block, then the two cut pages.
    auto page = [&](size_t i) {
        uint64_t off;
        uint32_t size, flags;
        // Descriptors are 24 bytes apart. The index counts dumped pages, and equals the page
        // number here because pages 0 to 0xff are all dumped.
        memcpy(&off, k.data() + desc + 24 * i, 8);
        memcpy(&size, k.data() + desc + 24 * i + 8, 4);
        memcpy(&flags, k.data() + desc + 24 * i + 12, 4);
        std::string out(block, '\0');
        if (flags & 1) {
            // On entry the room in the output, on return the number of bytes produced.
            uLongf n = block;
            // EXPECT and not ASSERT, which would need a function that returns nothing.
            EXPECT_EQ(uncompress((Bytef *)out.data(), &n, (const Bytef *)k.data() + off, size), Z_OK);
        } else {
            out = k.substr(off, size);
        }
        return out;
    };
    std::string first = page(0x100), second = page(0x101);
    EXPECT_EQ(first.substr(0, 0x800), std::string(0x800, '\0'));
    EXPECT_EQ(first.substr(0x800), std::string(0x800, '\xab'));
    EXPECT_EQ(second.substr(0, 0x800), std::string(0x800, '\xab'));
    EXPECT_EQ(second.substr(0x800), std::string(0x800, '\0'));
}

namespace {

TEST(DumpState, OneDumpAtATime)
{
    GuestDumpState saved = dump_state_global;
    dump_state_global.status = DUMP_STATUS_ACTIVE;
    EXPECT_TRUE(yavo_system_dump_in_progress());
    Error *err = nullptr;
    // The directory does not exist, so if the check for a running dump did not come first, the
    // error would be about the file.
    ymp_dump_guest_memory(false, "file:/nonexistent-dir/x", false, false, false, 0, false, 0, false,
                          DUMP_GUEST_MEMORY_FORMAT_ELF, &err);
    EXPECT_STREQ(err ? error_get_pretty(err) : "", "There is a dump in process, please wait.");
    error_free(err);
    dump_state_global = saved;
    EXPECT_FALSE(yavo_system_dump_in_progress());
}

}  // namespace
