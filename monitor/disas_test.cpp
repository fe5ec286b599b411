// Code printed as marked hexadecimal bytes, for host code, guest code and
// the monitor's instruction display.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <string.h>

#include "monitor/disas.h"

namespace {

// Checks the exact text the printers produce by capturing a memory stream and comparing it with
// strings built independently. The small helpers rebuild address lines and hexadecimal runs, and a
// fake guest memory serves the reads of guest blocks. The last test calls the error callback
// directly, with a GString as output.
std::string capture(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    // Closing flushes the stream and settles buf and len, so it must come before they are read.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string hex(const std::vector<uint8_t> &bytes, size_t from, size_t n)
{
    std::string s;
    char t[3];
    for (size_t i = from; i < from + n; i++) {
        snprintf(t, sizeof(t), "%02x", bytes[i]);
        s += t;
    }
    return s;
}

std::string addr_line(uint64_t a)
{
    char t[32];
    snprintf(t, sizeof(t), "0x%08llx:  ", (unsigned long long)a);
    return t;
}

struct HostCase {
    size_t size;
    std::vector<size_t> line_lengths;  // bytes per marker line
};

TEST(Disas, HostCodeIsPrintedAsMarkedBytes)
{
    std::vector<uint8_t> code(100);
    for (size_t i = 0; i < code.size(); i++) {
        // Since 7 and 256 share no factor, all 100 bytes differ and a repeated or shifted chunk
        // shows up.
        code[i] = (uint8_t)(i * 7 + 1);
    }
    // 32 is the exact boundary, where no empty second marker may follow; 40 and 100 end in a short
    // line.
    const HostCase cases[] = {{0, {}}, {1, {1}}, {32, {32}}, {40, {32, 8}}, {100, {32, 32, 32, 4}}};
    for (const HostCase &c : cases) {
        SCOPED_TRACE(c.size);
        std::string out = capture([&](FILE *f) { disas(f, code.data(), c.size); });
        if (!c.size) {
            EXPECT_EQ(out, "");
            continue;
        }
        std::string want = addr_line((uintptr_t)code.data());
        size_t at = 0;
        for (size_t n : c.line_lengths) {
            want += "\nOBJD-H: " + hex(code, at, n);
            at += n;
        }
        want += "\n";
        EXPECT_EQ(out, want);
    }
}

int read_guest(uint64_t addr, uint8_t *dest, size_t len, DisasInfo *info)
{
    auto *mem = (std::vector<uint8_t> *)info->application_data;
    // The lower bound is tested first so that the subtraction cannot wrap. Four bytes at 0x1000
    // exceed a two-byte memory and give 5.
    if (addr < 0x1000 || addr - 0x1000 + len > mem->size()) {
        return 5;
    }
    memcpy(dest, mem->data() + (addr - 0x1000), len);
    return 0;
}

TEST(Disas, GuestBlockAndUnreadableMemory)
{
    std::vector<uint8_t> mem = {0x90, 0xc3};
    // A null CPU is fine here because read_guest never looks at it.
    EXPECT_EQ(capture([&](FILE *f) { target_disas(f, nullptr, 0x1000, 1, read_guest, &mem); }),
              "0x00001000:  \nOBJD-T: 90\n");
    // Two of the four bytes exist, yet none is printed, as the block is read whole.
    EXPECT_EQ(capture([&](FILE *f) { target_disas(f, nullptr, 0x1000, 4, read_guest, &mem); }),
              "0x00001000:  unable to read memory\n");
}

TEST(Disas, MemoryErrorsThroughThePrinter)
{
    DisasInfo info;
    disas_initialize_debug(&info);
    EXPECT_EQ(info.library_arch, -1);
    EXPECT_EQ(info.unit, 4);
    EXPECT_EQ(info.split, 4);
    GString *s = g_string_new(nullptr);
    info.fprintf_func = disas_gstring_printf;
    info.stream = s;
    info.memory_error_func(5, 0x1234, &info);
    info.memory_error_func(7, 0x1234, &info);
    EXPECT_STREQ(s->str, "Address 0x1234 is out of bounds.\nUnknown error 7\n");
    g_string_free(s, TRUE);
}

}  // namespace
