// The textual register dump.
#include "target/i386/cpu-dump.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Returns the dump as a std::string. The text is copied out by length before g_string_free
// releases the buffer along with the GString, so callers have nothing to free.
std::string dump(const X86CpuArchState &env, bool halted, int flags)
{
    GString *s = g_string_new(nullptr);
    x86_cpu_dump_state(&env, halted, s, flags);
    std::string r(s->str, s->len);
    g_string_free(s, TRUE);
    return r;
}

// Compares the complete text, so any change in spacing, field order or digit count fails here. The
// other tests look only for chosen lines.
TEST(CpuDump, RealModeShowsThirtyTwoBitForms)
{
    X86CpuArchState env{};
    env.regs[R_EAX] = 0x12345678;
    env.eip = 0xfff0;
    // 0x46 is 0x40 (ZF), 0x04 (PF) and the reserved bit 0x02, which has no letter. The dump
    // therefore shows Z and P in the fourth and sixth places of "---Z-P-".
    env.eflags = 0x46;  // ZF, PF
    // The fields are selector, base, limit and flags. Base 0xffff0000 plus EIP 0xfff0 is the x86
    // reset address 0xfffffff0.
    env.segs[R_CS] = {0xf000, 0xffff0000, 0xffff, 0x9b00};
    env.cr[0] = 0x60000010;
    env.dr[6] = 0xffff0ff0;
    env.dr[7] = 0x400;
    // The blank after DR3's value is part of the expected format.
    const std::string want =
        "EAX=12345678 EBX=00000000 ECX=00000000 EDX=00000000\n"
        "ESI=00000000 EDI=00000000 EBP=00000000 ESP=00000000\n"
        "EIP=0000fff0 EFL=00000046 [---Z-P-] CPL=0 II=0 A20=1 SMM=0 HLT=1\n"
        "ES =0000 00000000 00000000 00000000\n"
        "CS =f000 ffff0000 0000ffff 00009b00\n"
        "SS =0000 00000000 00000000 00000000\n"
        "DS =0000 00000000 00000000 00000000\n"
        "FS =0000 00000000 00000000 00000000\n"
        "GS =0000 00000000 00000000 00000000\n"
        "LDT=0000 00000000 00000000 00000000\n"
        "TR =0000 00000000 00000000 00000000\n"
        "GDT=     00000000 00000000\n"
        "IDT=     00000000 00000000\n"
        "CR0=60000010 CR2=00000000 CR3=00000000 CR4=00000000\n"
        "DR0=0000000000000000 DR1=0000000000000000 DR2=0000000000000000 DR3=0000000000000000 \n"
        "DR6=00000000ffff0ff0 DR7=0000000000000400\n"
        "EFER=0000000000000000\n";
    EXPECT_EQ(dump(env, true, 0), want);
}

TEST(CpuDump, LongModeShowsSixtyFourBitFormsAndDescriptorKinds)
{
    X86CpuArchState env{};
    env.regs[R_ESP] = 0xffff888000010000ull;
    env.regs[15] = 0xdeadbeefcafef00dull;
    env.eip = 0xffffffff81000000ull;
    env.eflags = 0x202;
    // LME, LMA and NXE. `hflags` stays zero in this test, so the 64-bit forms expected below
    // cannot come from the hidden flags.
    env.efer = 0xd00;
    env.cr[0] = 0x80050033;
    env.cr[3] = 0x1000;
    env.cr[4] = 0x20;
    env.segs[R_CS] = {0x10, 0, 0xffffffff, 0xa09b00};  // L, P, S, code, readable, accessed
    // Access byte 0x93 is a present, writable, accessed data segment, printed as "DS   [-WA]"; the
    // dash is the unset expand-down bit.
    env.segs[R_SS] = {0x18, 0, 0xffffffff, 0xc09300};
    // Access byte 0x8b has the S bit clear, so it is a system descriptor; type 11 is a busy 64-bit
    // TSS.
    env.tr = {0x40, 0xfffffe0000003000ull, 0x4087, 0x8b00};
    env.gdt = {0, 0xfffffe0000001000ull, 0x7f, 0};
    std::string out = dump(env, false, 0);
    EXPECT_NE(out.find("RSP=ffff888000010000"), std::string::npos) << out;
    EXPECT_NE(out.find("R12=0000000000000000 R13=0000000000000000 R14=0000000000000000 "
                       "R15=deadbeefcafef00d\n"),
              std::string::npos);
    // 0x202 is IF and the reserved bit, neither of which has a letter, so all seven places are
    // dashes.
    EXPECT_NE(out.find("RIP=ffffffff81000000 RFL=00000202 [-------] CPL=0 II=0 A20=1 SMM=0 HLT=0\n"),
              std::string::npos);
    EXPECT_NE(out.find("CS =0010 0000000000000000 ffffffff 00a09b00 DPL=0 CS64 [-RA]\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SS =0018 0000000000000000 ffffffff 00c09300 DPL=0 DS   [-WA]\n"),
              std::string::npos);
    EXPECT_NE(out.find("TR =0040 fffffe0000003000 00004087 00008b00 DPL=0 TSS64-busy\n"),
              std::string::npos);
    EXPECT_NE(out.find("GDT=     fffffe0000001000 0000007f\n"), std::string::npos);
    // CR2 and CR3 hold addresses and widen to 16 digits, while CR0 and CR4 keep 8.
    EXPECT_NE(out.find("CR0=80050033 CR2=0000000000000000 CR3=0000000000001000 CR4=00000020\n"),
              std::string::npos);
    EXPECT_EQ(out.find("FCW="), std::string::npos);  // no FPU part without the flag
}

TEST(CpuDump, FpuPartShowsPhysicalRegistersAndTheVectorWidth)
{
    X86CpuArchState env{};
    env.fpuc = 0x37f;
    // The top-of-stack index is kept apart from `fpus` and merged into bits 11 to 13 of the
    // printed status word: 7 << 11 is 0x3800.
    env.fp_top = 7;
    // A tag of 1 means empty, but the printed FTW has a set bit for each register in use. With
    // only register 7 filled it reads 80.
    for (int i = 0; i < 8; i++) env.fptags[i] = 1;
    env.fptags[7] = 0;
    // The value 1.0: the explicit integer bit and the biased exponent 0x3fff. With the top at 7,
    // this physical register is ST(0).
    env.fpregs[7] = {0x8000000000000000ull, 0x3fff};
    env.mxcsr = 0x1f80;
    env.xmm_regs[1].q[0] = 1;
    env.xmm_regs[1].q[1] = 2;
    env.xmm_regs[1].q[2] = 3;
    env.xmm_regs[1].q[3] = 4;
    std::string out = dump(env, false, CPU_DUMP_FPU);
    EXPECT_NE(out.find("FCW=037f FSW=3800 [ST=7] FTW=80 MXCSR=00001f80\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FPR6=0000000000000000 0000 FPR7=8000000000000000 3fff\n"), std::string::npos);
    // Quadwords are printed from high to low, so q[1] comes before q[0].
    EXPECT_NE(out.find("XMM01=0000000000000002 0000000000000001\n"), std::string::npos);
    EXPECT_EQ(out.find("XMM08"), std::string::npos);  // 8 registers outside 64-bit code
    // Bit 2 of XCR0 enables AVX state, which switches the same registers from two-quadword XMM
    // lines to four-quadword YMM lines.
    env.xcr0 = 7;
    out = dump(env, false, CPU_DUMP_FPU);
    EXPECT_NE(out.find("YMM01=0000000000000004 0000000000000003 0000000000000002 0000000000000001\n"),
              std::string::npos)
        << out;
}

}  // namespace
