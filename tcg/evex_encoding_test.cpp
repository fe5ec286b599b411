// The back end's EVEX (AVX-512) vector forms: each emitted form against
// what GNU as assembles from the instruction's text, the bytes read back
// by objdump, and the choice of forms by the host's features.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tcg/tcg-internal.h"
#include "tcg/tcg-op-vec.h"
#include "tcg/tcg_test_util.h"
#include "util/cpuinfo.h"

namespace {

// Vector registers are numbered from 16.
constexpr uint64_t X(int n)
{
    // X(9) is 25, whether the row means xmm9 or ymm9: the number names the register alone, and the
    // width comes from the form's type.
    return 16 + (uint64_t)n;
}

// One row of the table: an op as the back end receives it, and the instructions it must turn into.
// The two halves are written by hand and have to agree, registers included.
struct Form {
    TCGOpcode opc;
    TCGType type;
    // The element size as a power of two in bytes: 0 is 8 bits, 1 is 16, 2 is 32 and 3 is 64,
    // hence the b, w, d and q endings in the text.
    unsigned vece;
    // Output first, then the inputs, then an immediate or a condition. The vpshldv and vpshrdv
    // rows repeat the output as first input because those instructions shift their destination in
    // place.
    std::vector<uint64_t> args;
    // Newlines separate instructions and must not end the text: the test takes the number of
    // newlines plus one as the instruction count, so a trailing one would put every later form out
    // of step.
    const char *text;  // Intel syntax, one instruction per line
    // Runs parallel to args, a 1 marking an operand that is a constant and not a register. The one
    // row that sets it, a cmpsel with a zero as its fourth argument, expects a zero-masked blend.
    // Left empty, it counts as all zeros.
    std::vector<int> consts = {};
};

constexpr uint64_t C(TCGCondition c)
{
    // Conditions travel in the same array as register numbers, so they are widened to its element
    // type.
    return (uint64_t)c;
}

// The rows are walked twice, once for the assembler's source and once for the back end's bytes,
// and are matched by position alone. In the cmpsel rows a set bit of k1 picks the blend's last
// operand, the value for a true condition. With a constant zero for true, the comparison is
// inverted (EQ becomes predicate 4, not equal), so that the elements whose bit is clear are the
// ones zeroed.
const std::vector<Form> &forms()
{
    // A vpternlogq immediate is the result of the wanted function on 0xf0, 0xcc and 0xaa, standing
    // for the destination, the second and the third operand. So orc is 0xcc | ~0xaa = 0xdd, and
    // nand is ~(0xcc & 0xaa) = 0x77. The destination is also an input, which gives bitsel three
    // immediates: 0xca when the output already holds the selector, 0xe2 when it holds the value
    // for set bits, and 0xb8 after the value for clear bits has been copied into it.
    static const std::vector<Form> f = {
        {INDEX_op_mul_vec, TCG_TYPE_V128, 3, {X(1), X(2), X(3)}, "vpmullq xmm1, xmm2, xmm3"},
        {INDEX_op_mul_vec, TCG_TYPE_V256, 3, {X(1), X(2), X(3)}, "vpmullq ymm1, ymm2, ymm3"},
        {INDEX_op_mul_vec, TCG_TYPE_V128, 3, {X(9), X(12), X(15)}, "vpmullq xmm9, xmm12, xmm15"},
        {INDEX_op_smin_vec, TCG_TYPE_V128, 3, {X(0), X(4), X(2)}, "vpminsq xmm0, xmm4, xmm2"},
        {INDEX_op_umin_vec, TCG_TYPE_V256, 3, {X(1), X(2), X(3)}, "vpminuq ymm1, ymm2, ymm3"},
        {INDEX_op_smax_vec, TCG_TYPE_V128, 3, {X(8), X(2), X(3)}, "vpmaxsq xmm8, xmm2, xmm3"},
        {INDEX_op_umax_vec, TCG_TYPE_V128, 3, {X(1), X(10), X(3)}, "vpmaxuq xmm1, xmm10, xmm3"},
        {INDEX_op_abs_vec, TCG_TYPE_V128, 3, {X(1), X(11)}, "vpabsq xmm1, xmm11"},
        {INDEX_op_abs_vec, TCG_TYPE_V256, 3, {X(3), X(2)}, "vpabsq ymm3, ymm2"},
        {INDEX_op_sars_vec, TCG_TYPE_V128, 3, {X(1), X(2), X(3)}, "vpsraq xmm1, xmm2, xmm3"},
        {INDEX_op_shlv_vec, TCG_TYPE_V128, 1, {X(1), X(2), X(3)}, "vpsllvw xmm1, xmm2, xmm3"},
        {INDEX_op_shrv_vec, TCG_TYPE_V256, 1, {X(1), X(2), X(3)}, "vpsrlvw ymm1, ymm2, ymm3"},
        {INDEX_op_sarv_vec, TCG_TYPE_V128, 1, {X(1), X(2), X(3)}, "vpsravw xmm1, xmm2, xmm3"},
        {INDEX_op_sarv_vec, TCG_TYPE_V256, 3, {X(1), X(2), X(3)}, "vpsravq ymm1, ymm2, ymm3"},
        {INDEX_op_rotlv_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3)}, "vprolvd xmm1, xmm2, xmm3"},
        {INDEX_op_rotlv_vec, TCG_TYPE_V256, 3, {X(1), X(2), X(3)}, "vprolvq ymm1, ymm2, ymm3"},
        {INDEX_op_rotrv_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3)}, "vprorvd xmm1, xmm2, xmm3"},
        {INDEX_op_rotrv_vec, TCG_TYPE_V128, 3, {X(4), X(0), X(13)}, "vprorvq xmm4, xmm0, xmm13"},
        {INDEX_op_sari_vec, TCG_TYPE_V128, 3, {X(1), X(2), 5}, "vpsraq xmm1, xmm2, 0x5"},
        {INDEX_op_sari_vec, TCG_TYPE_V256, 3, {X(9), X(2), 63}, "vpsraq ymm9, ymm2, 0x3f"},
        {INDEX_op_rotli_vec, TCG_TYPE_V128, 2, {X(1), X(2), 7}, "vprold xmm1, xmm2, 0x7"},
        {INDEX_op_rotli_vec, TCG_TYPE_V256, 3, {X(1), X(14), 33}, "vprolq ymm1, ymm14, 0x21"},
        {INDEX_op_not_vec, TCG_TYPE_V128, 0, {X(1), X(2)}, "vpternlogq xmm1, xmm2, xmm2, 0x33"},
        {INDEX_op_orc_vec, TCG_TYPE_V256, 0, {X(1), X(2), X(3)}, "vpternlogq ymm1, ymm2, ymm3, 0xdd"},
        {INDEX_op_nand_vec, TCG_TYPE_V128, 0, {X(1), X(2), X(3)}, "vpternlogq xmm1, xmm2, xmm3, 0x77"},
        {INDEX_op_nor_vec, TCG_TYPE_V128, 0, {X(1), X(2), X(3)}, "vpternlogq xmm1, xmm2, xmm3, 0x11"},
        {INDEX_op_eqv_vec, TCG_TYPE_V128, 0, {X(1), X(2), X(3)}, "vpternlogq xmm1, xmm2, xmm3, 0x99"},
        {INDEX_op_bitsel_vec, TCG_TYPE_V128, 0, {X(1), X(1), X(2), X(3)},
         "vpternlogq xmm1, xmm2, xmm3, 0xca"},
        {INDEX_op_bitsel_vec, TCG_TYPE_V128, 0, {X(2), X(1), X(2), X(3)},
         "vpternlogq xmm2, xmm1, xmm3, 0xe2"},
        {INDEX_op_bitsel_vec, TCG_TYPE_V256, 0, {X(4), X(1), X(2), X(3)},
         "vmovdqa ymm4, ymm3\nvpternlogq ymm4, ymm1, ymm2, 0xb8"},
        // Double shifts and the bit-matrix multiply.
        {INDEX_op_x86_vpshldi_vec, TCG_TYPE_V128, 1, {X(1), X(2), X(2), 3},
         "vpshldw xmm1, xmm2, xmm2, 0x3"},
        {INDEX_op_x86_vpshldi_vec, TCG_TYPE_V256, 2, {X(1), X(2), X(3), 9},
         "vpshldd ymm1, ymm2, ymm3, 0x9"},
        {INDEX_op_x86_vpshldi_vec, TCG_TYPE_V128, 3, {X(1), X(2), X(3), 40},
         "vpshldq xmm1, xmm2, xmm3, 0x28"},
        {INDEX_op_x86_vpshldv_vec, TCG_TYPE_V128, 1, {X(1), X(1), X(2), X(3)},
         "vpshldvw xmm1, xmm2, xmm3"},
        {INDEX_op_x86_vpshldv_vec, TCG_TYPE_V256, 2, {X(1), X(1), X(2), X(3)},
         "vpshldvd ymm1, ymm2, ymm3"},
        {INDEX_op_x86_vpshldv_vec, TCG_TYPE_V128, 3, {X(1), X(1), X(2), X(3)},
         "vpshldvq xmm1, xmm2, xmm3"},
        {INDEX_op_x86_vpshrdv_vec, TCG_TYPE_V128, 1, {X(1), X(1), X(2), X(3)},
         "vpshrdvw xmm1, xmm2, xmm3"},
        {INDEX_op_x86_vpshrdv_vec, TCG_TYPE_V128, 2, {X(1), X(1), X(2), X(3)},
         "vpshrdvd xmm1, xmm2, xmm3"},
        {INDEX_op_x86_vpshrdv_vec, TCG_TYPE_V256, 3, {X(4), X(4), X(12), X(3)},
         "vpshrdvq ymm4, ymm12, ymm3"},
        {INDEX_op_x86_vgf2p8affineqb_vec, TCG_TYPE_V128, 0, {X(1), X(2), X(3), 0},
         "vgf2p8affineqb xmm1, xmm2, xmm3, 0x0"},
        {INDEX_op_x86_vgf2p8affineqb_vec, TCG_TYPE_V256, 0, {X(1), X(2), X(3), 0},
         "vgf2p8affineqb ymm1, ymm2, ymm3, 0x0"},
        // Compares through k1.
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3), C(TCG_COND_LTU)},
         "vpcmpud k1, xmm2, xmm3, 0x1\nvpmovm2d xmm1, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V256, 0, {X(1), X(2), X(3), C(TCG_COND_NE)},
         "vpcmpb k1, ymm2, ymm3, 0x4\nvpmovm2b ymm1, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 3, {X(1), X(2), X(3), C(TCG_COND_GEU)},
         "vpcmpuq k1, xmm2, xmm3, 0x5\nvpmovm2q xmm1, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 1, {X(9), X(2), X(3), C(TCG_COND_LE)},
         "vpcmpw k1, xmm2, xmm3, 0x2\nvpmovm2w xmm9, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3), C(TCG_COND_TSTNE)},
         "vptestmd k1, xmm2, xmm3\nvpmovm2d xmm1, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 3, {X(1), X(2), X(3), C(TCG_COND_TSTEQ)},
         "vptestnmq k1, xmm2, xmm3\nvpmovm2q xmm1, k1"},
        {INDEX_op_cmp_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3), C(TCG_COND_EQ)},
         "vpcmpeqd xmm1, xmm2, xmm3"},
        {INDEX_op_cmpsel_vec, TCG_TYPE_V128, 2, {X(1), X(2), X(3), X(4), X(0), C(TCG_COND_GT)},
         "vpcmpd k1, xmm2, xmm3, 0x6\nvpblendmd xmm1{k1}, xmm0, xmm4"},
        {INDEX_op_cmpsel_vec, TCG_TYPE_V128, 0, {X(1), X(2), X(3), 0, X(4), C(TCG_COND_EQ)},
         "vpcmpb k1, xmm2, xmm3, 0x4\nvpblendmb xmm1{k1}{z}, xmm4, xmm4", {0, 0, 0, 1, 0, 0}},
        {INDEX_op_cmpsel_vec, TCG_TYPE_V256, 3, {X(1), X(2), X(3), X(4), X(0), C(TCG_COND_LTU)},
         "vpcmpuq k1, ymm2, ymm3, 0x1\nvpblendmq ymm1{k1}, ymm0, ymm4"},
        {INDEX_op_cmpsel_vec, TCG_TYPE_V256, 1, {X(1), X(2), X(3), X(4), X(0), C(TCG_COND_GEU)},
         "vpcmpuw k1, ymm2, ymm3, 0x5\nvpblendmw ymm1{k1}, ymm0, ymm4"},
    };
    return f;
}

// Encodes a single form and returns just the bytes written. It works on copies of the operand
// arrays, since the table is const and they have to be padded.
std::vector<uint8_t> emit(const Form &f)
{
    // The encoder is not told this size. The longest rows are two instructions, and x86 allows 15
    // bytes for each, so at most 30 bytes are used; a much longer form would need a larger buffer.
    uint8_t buf[64];
    std::vector<int> consts = f.consts;
    // Both arrays are filled up to six entries, the operand count of the longest op here (cmpsel),
    // so the encoder finds a defined zero in a slot the row does not give.
    consts.resize(6, 0);
    std::vector<uint64_t> args = f.args;
    args.resize(6, 0);
    size_t n = tcg_target_encode_vec_for_test(buf, f.opc, f.type, f.vece, args.data(),
                                              consts.data());
    return std::vector<uint8_t>(buf, buf + n);
}

// Writes bytes the way objdump's middle column does, in lower case with one space between, so that
// the two can be compared as strings: 0x62 0xf2 becomes "62 f2".
std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    // Two digits, the space and the terminating null fill this exactly.
    char h[4];
    for (uint8_t x : b) {
        snprintf(h, sizeof h, "%02x ", x);
        s += h;
    }
    // The loop leaves a space after the last byte, which the trimmed objdump column does not have.
    // An empty string must not be popped.
    if (!s.empty()) s.pop_back();
    return s;
}

// Returns what the command writes to standard output; a caller that wants its errors too adds
// 2>&1. The exit status is not passed on, and a failed popen gives an empty string, so callers
// judge by the output.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    char line[512];
    while (fgets(line, sizeof line, p)) out += line;
    // Waits for the command to end, so files it writes are complete when the next command reads
    // them.
    pclose(p);
    return out;
}

// objdump -d lines ("  addr:\tbytes\tinsn") as (bytes, instruction text).
std::vector<std::pair<std::string, std::string>> disassembled(const std::string &dump)
{
    std::vector<std::pair<std::string, std::string>> v;
    std::istringstream in(dump);
    std::string line;
    while (std::getline(in, line)) {
        size_t t1 = line.find('\t');
        // Headings and symbol lines have no tab, or no colon before it, and are skipped. With no
        // colon at all, find gives npos, which is greater than t1, so that case is covered as
        // well.
        if (t1 == std::string::npos || line.find(':') > t1) continue;
        size_t t2 = line.find('\t', t1 + 1);
        // The length leaves out both tabs. Without a second tab the rest of the line is bytes and
        // the text stays empty.
        std::string bytes = line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
        while (!bytes.empty() && bytes.back() == ' ') bytes.pop_back();
        std::string text = t2 == std::string::npos ? "" : line.substr(t2 + 1);
        // One space between words, none after commas.
        std::string norm;
        for (char c : text) {
            // Spaces at the start, after another space or after a comma are dropped, so "vpmullq
            // xmm1, xmm2" and "vpmullq xmm1,xmm2" come out the same.
            if (c == ' ' && (norm.empty() || norm.back() == ' ' || norm.back() == ',')) continue;
            norm += c;
        }
        while (!norm.empty() && norm.back() == ' ') norm.pop_back();
        v.push_back({bytes, norm});
    }
    return v;
}

class EvexForms : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (system("command -v as >/dev/null 2>&1 && command -v objdump >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "GNU as and objdump are needed";
        }
        // The forms as a host with every AVX-512 extension gets them.
        saved_ = cpuinfo;
        // The bits are added whatever the machine has. That works because the test using this
        // fixture only encodes into a buffer and never runs the instructions.
        cpuinfo |= CPUINFO_AVX1 | CPUINFO_AVX2 | CPUINFO_AVX512F | CPUINFO_AVX512VL |
                   CPUINFO_AVX512BW | CPUINFO_AVX512DQ | CPUINFO_AVX512VBMI2 | CPUINFO_GFNI;
        // Must be a writable array: mkdtemp replaces the X's in place, and the result is the
        // directory's name.
        char tmpl[] = "/tmp/evex-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        cpuinfo = saved_;
        // dir_ is set only once the directory exists, so there is nothing to remove while it is
        // empty.
        if (!dir_.empty()) run("rm -rf '" + dir_ + "'");
    }
    std::string dir_;
    unsigned saved_ = 0;
};

// lines, expected and back are parallel: entry i of each is the same instruction as written, as
// assembled, and as read back from our bytes. The size checks come before the loops that index
// them, and are ASSERTs for that reason.
TEST_F(EvexForms, EveryFormIsWhatTheAssemblerWrites)
{
    // One line of text per instruction; the lines of all forms in order.
    std::string source = ".intel_syntax noprefix\n";
    std::vector<std::string> lines;
    for (const Form &f : forms()) {
        std::istringstream in(f.text);
        std::string l;
        while (std::getline(in, l)) {
            source += l + "\n";
            lines.push_back(l);
        }
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the assembler opens it.
    std::ofstream(dir_ + "/e.s") << source;
    const std::string log =
        run("as --64 -o '" + dir_ + "/e.o' '" + dir_ + "/e.s' 2>&1");
    // Errors are merged into the log, so even a warning stops the test here, as does an assembler
    // that does not know one of the extensions.
    ASSERT_EQ(log, "");
    auto expected = disassembled(
        run("objdump -d --insn-width=16 -M intel '" + dir_ + "/e.o' 2>/dev/null"));
    // Runs the same command again without hiding its errors, so that objdump's own message shows
    // beside the failure that follows.
    if (expected.size() != lines.size()) {
        expected = disassembled(run("objdump -d --insn-width=16 -M intel '" + dir_ + "/e.o'"));
    }
    ASSERT_EQ(expected.size(), lines.size());

    // Our bytes, all forms one after the other, read back by objdump.
    std::vector<uint8_t> all;
    // Counts instructions across all forms and is not reset per form: it is the index in expected
    // of the next one to match.
    size_t k = 0;
    for (const Form &f : forms()) {
        std::vector<uint8_t> ours = emit(f);
        std::string want;
        size_t n = 0;
        // The third bitsel row holds one newline, so n is 1, the loop below runs twice, and want
        // joins the bytes of the vmovdqa and the vpternlogq.
        for (char c : std::string(f.text)) n += c == '\n';
        for (size_t i = 0; i <= n; i++, k++) {
            if (!want.empty()) want += ' ';
            want += expected[k].first;
        }
        // An EXPECT, so one wrong form does not hide the others; its bytes are still added to the
        // stream below.
        EXPECT_EQ(hex(ours), want) << f.text;
        all.insert(all.end(), ours.begin(), ours.end());
    }
    std::ofstream(dir_ + "/ours.bin", std::ios::binary)
        .write((const char *)all.data(), (std::streamsize)all.size());
    // The file is bare code with no header, so the format and the machine have to be named. The
    // width of 16 keeps even a 15-byte instruction on one line, which the count of lines relies
    // on.
    auto back = disassembled(run("objdump -D -b binary -m i386:x86-64 --insn-width=16 -M intel '" +
                                 dir_ + "/ours.bin'"));
    // A form of the wrong length can make objdump split the bytes after it differently, and the
    // pairs below would no longer match up.
    ASSERT_EQ(back.size(), lines.size());
    // objdump names our instructions as it names the assembler's (VPCMP
    // with a predicate reads back as its pseudo-op, such as VPCMPLTUD).
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(back[i].second, expected[i].second) << lines[i];
        EXPECT_EQ(back[i].first, expected[i].first) << lines[i];
    }
}

// Which forms the back end takes, by the host's features.
TEST(EvexSelection, FormsFollowTheHostFeatures)
{
    tcgtest::harness();
    const unsigned saved = cpuinfo;
    // Fixes the features under test whatever the machine is: AVX1 and AVX2 on, the AVX-512 ones
    // and GFNI off. The host's other bits stay.
    const unsigned base = (saved | CPUINFO_AVX1 | CPUINFO_AVX2) &
                          ~(CPUINFO_AVX512F | CPUINFO_AVX512VL | CPUINFO_AVX512BW |
                            CPUINFO_AVX512DQ | CPUINFO_AVX512VBMI2 | CPUINFO_GFNI);
    const unsigned F = CPUINFO_AVX512F, VL = CPUINFO_AVX512VL, BW = CPUINFO_AVX512BW,
                   DQ = CPUINFO_AVX512DQ;
    struct Case {
        const char *name;
        TCGOpcode op;
        TCGType type;
        unsigned vece;
        // In the order of hosts below: 1 means the op is emitted directly, -1 that the back end
        // expands it into other ops, 0 that it does not take it.
        int none, f_only, vl, vl_bw, vl_dq;  // answers on each host
    } cases[] = {
        {"mul 64", INDEX_op_mul_vec, TCG_TYPE_V128, 3, 0, 0, 0, 0, 1},
        {"mul 32", INDEX_op_mul_vec, TCG_TYPE_V128, 2, 1, 1, 1, 1, 1},
        {"umax 64", INDEX_op_umax_vec, TCG_TYPE_V256, 3, 0, 0, 1, 1, 1},
        {"abs 64", INDEX_op_abs_vec, TCG_TYPE_V128, 3, 0, 0, 1, 1, 1},
        {"sari 64 V128", INDEX_op_sari_vec, TCG_TYPE_V128, 3, 0, 0, 1, 1, 1},
        {"sari 64 V256", INDEX_op_sari_vec, TCG_TYPE_V256, 3, -1, -1, 1, 1, 1},
        {"sars 64", INDEX_op_sars_vec, TCG_TYPE_V128, 3, 0, 0, 1, 1, 1},
        {"shlv 16", INDEX_op_shlv_vec, TCG_TYPE_V128, 1, 0, 0, 0, 1, 0},
        {"sarv 16", INDEX_op_sarv_vec, TCG_TYPE_V256, 1, 0, 0, 0, 1, 0},
        {"sarv 32", INDEX_op_sarv_vec, TCG_TYPE_V128, 2, 1, 1, 1, 1, 1},
        {"sarv 64", INDEX_op_sarv_vec, TCG_TYPE_V128, 3, 0, 0, 1, 1, 1},
        {"rotli 32", INDEX_op_rotli_vec, TCG_TYPE_V128, 2, -1, -1, 1, 1, 1},
        {"rotli 16", INDEX_op_rotli_vec, TCG_TYPE_V128, 1, -1, -1, -1, -1, -1},
        {"rotlv 64", INDEX_op_rotlv_vec, TCG_TYPE_V256, 3, -1, -1, 1, 1, 1},
        {"rotrv 16", INDEX_op_rotrv_vec, TCG_TYPE_V128, 1, 0, 0, 0, 0, 0},
        {"vpshldv 16", INDEX_op_x86_vpshldv_vec, TCG_TYPE_V128, 1, 0, 0, 0, 0, 0},
        {"not", INDEX_op_not_vec, TCG_TYPE_V128, 0, 0, 0, 1, 1, 1},
        {"bitsel", INDEX_op_bitsel_vec, TCG_TYPE_V256, 0, 0, 0, 1, 1, 1},
        {"eqv", INDEX_op_eqv_vec, TCG_TYPE_V128, 0, 0, 0, 1, 1, 1},
        {"add 8", INDEX_op_add_vec, TCG_TYPE_V128, 0, 1, 1, 1, 1, 1},
    };
    // The first three hosts add one feature at a time; the last two add BW or DQ separately to VL,
    // so a row shows which of them matters. "shlv 16" turns to 1 only under BW, "mul 64" only
    // under DQ.
    const unsigned hosts[5] = {base, base | F, base | F | VL, base | F | VL | BW,
                               base | F | VL | DQ};
    for (const Case &c : cases) {
        const int want[5] = {c.none, c.f_only, c.vl, c.vl_bw, c.vl_dq};
        for (int h = 0; h < 5; h++) {
            // The answer depends on the global at the time of the call, so it is set before every
            // query.
            cpuinfo = hosts[h];
            EXPECT_EQ(tcg_can_emit_vec_op(c.op, c.type, c.vece), want[h]) << c.name << " host " << h;
        }
        cpuinfo = base | F | VL;
        const bool logic = c.op == INDEX_op_not_vec || c.op == INDEX_op_bitsel_vec ||
                           c.op == INDEX_op_eqv_vec;
        if (logic) {
            // The general query has to follow the same features as the vector one: yes with F and
            // VL, no on the base host.
            EXPECT_TRUE(tcg_op_supported(c.op, c.type, 0)) << c.name;
            cpuinfo = base;
            EXPECT_FALSE(tcg_op_supported(c.op, c.type, 0)) << c.name;
        }
    }

    // Compares: through k1 only where the element size's mask forms exist
    // and the condition is not a plain vector compare.
    struct CmpCase {
        const char *name;
        unsigned host;
        unsigned vece;
        TCGCondition cond;
        // False also where AVX-512 is complete but AVX2 has the comparison itself, as for GT and
        // EQ.
        bool k1;
    } cmps[] = {
        {"no AVX-512", base, 2, TCG_COND_LTU, false},
        {"VL+BW, 8-bit", base | F | VL | BW, 0, TCG_COND_NE, true},
        {"VL+BW, 32-bit (no DQ)", base | F | VL | BW, 2, TCG_COND_LTU, false},
        {"VL+DQ, 32-bit", base | F | VL | DQ, 2, TCG_COND_LTU, true},
        {"VL+DQ, 16-bit (no BW)", base | F | VL | DQ, 1, TCG_COND_GE, false},
        {"all, GT", base | F | VL | BW | DQ, 2, TCG_COND_GT, false},
        {"all, EQ", base | F | VL | BW | DQ, 0, TCG_COND_EQ, false},
    };
    for (const CmpCase &c : cmps) {
        cpuinfo = c.host;
        const uint64_t args[6] = {X(1), X(2), X(3), (uint64_t)c.cond};
        const int consts[6] = {};
        uint8_t buf[64];
        // An ASSERT, since buf is not initialized and its first byte is read next.
        ASSERT_GT(tcg_target_encode_vec_for_test(buf, INDEX_op_cmp_vec, TCG_TYPE_V128, c.vece, args,
                                                 consts),
                  0u);
        // 0x62 is the first byte of an EVEX prefix, while VEX instructions start with 0xc4 or
        // 0xc5. Looking at the first instruction is enough, because a compare through k1 begins
        // with the one that writes the mask.
        EXPECT_EQ(buf[0] == 0x62, c.k1) << c.name;
    }
    // VBMI2's double shifts, with VL; GFNI's multiply on bytes.
    const unsigned V2 = CPUINFO_AVX512VBMI2, G = CPUINFO_GFNI;
    // Each feature is tried with and without what it depends on: the 16-bit rotrv is expanded with
    // VBMI2 and VL but refused without VL, and vpshldi has no 8-bit form.
    struct Extra {
        TCGOpcode op;
        unsigned vece, host;
        int want;
    } extras[] = {
        {INDEX_op_rotrv_vec, 1, base | F | VL | V2, -1},
        {INDEX_op_rotrv_vec, 1, base | F | V2, 0},
        {INDEX_op_x86_vpshldv_vec, 1, base | F | VL | V2, 1},
        {INDEX_op_x86_vpshldi_vec, 3, base | F | VL | V2, 1},
        {INDEX_op_x86_vpshldi_vec, 0, base | F | VL | V2, 0},
        {INDEX_op_x86_vgf2p8affineqb_vec, 0, base | G, 1},
        {INDEX_op_x86_vgf2p8affineqb_vec, 0, base, 0},
        {INDEX_op_x86_vgf2p8affineqb_vec, 1, base | G, 0},
    };
    for (const Extra &e : extras) {
        cpuinfo = e.host;
        EXPECT_EQ(tcg_can_emit_vec_op(e.op, TCG_TYPE_V128, e.vece), e.want)
            << tcg_op_defs[e.op].name << " " << e.vece << " host " << std::hex << e.host;
    }

    // 64-bit unsigned compares need the bias of 2^63 without VL and DQ.
    cpuinfo = base | F | VL | BW;
    // The bias turns unsigned order into signed order: 1 and 2^63 become -2^63 + 1 and 0, which a
    // signed compare puts the right way round. VL with BW still needs it; VL with DQ has vpcmpuq
    // and vpmovm2q.
    EXPECT_FALSE(tcg_target_vec_cmp_unsigned64());
    cpuinfo = base | F | VL | DQ;
    EXPECT_TRUE(tcg_target_vec_cmp_unsigned64());
    // Tests that run later in this process see the machine's own features again.
    cpuinfo = saved;
}

}  // namespace
