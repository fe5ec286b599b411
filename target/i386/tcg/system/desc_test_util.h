// Test support: a GDT with flat 16-, 32- and 64-bit segments and a TSS, an
// IDT, and the modes the tests start in.
#pragma once

#include "target/i386/tcg/system/sys_test_util.h"

namespace {

// Table addresses, chosen clear of each other and of the paging structures that long_mode puts at
// 0x1000, 0x6000 and 0x7000.
constexpr uint64_t kGdt = 0x2000, kIdt = 0x3000, kTss = 0x5000;
// The low two bits are the RPL, so 0x1b is the descriptor at GDT offset 0x18, requested at ring 3.
constexpr uint32_t kCode0 = 0x08, kData0 = 0x10, kCode3 = 0x1b, kData3 = 0x23, kTssSel = 0x28;
constexpr uint32_t kCode16 = 0x30, kCode64 = 0x38, kCode64u = 0x43;

constexpr uint32_t IF = 0x200, TF = 0x100, RF = 0x10000, VM = 0x20000, NT = 0x4000;

class DescTableTest : public X86SysTest {
protected:
    void SetUp() override
    {
        X86SysTest::SetUp();
        // Flat segments, a 32-bit TSS, 16- and 64-bit code.
        set_desc(kCode0, 0, 0xfffff, 0x00c09b00);
        set_desc(kData0, 0, 0xfffff, 0x00c09300);
        set_desc(kCode3, 0, 0xfffff, 0x00c0fb00);
        set_desc(kData3, 0, 0xfffff, 0x00c0f300);
        // Limit 0x67 spans the 104 bytes of a TSS; type 0xb marks it busy, as a loaded task
        // register requires.
        set_desc(kTssSel, kTss, 0x67, 0x00008b00);
        set_desc(kCode16, 0, 0xffff, 0x00009b00);
        // 0xa0 sets G and L with D clear, the combination that selects 64-bit code.
        set_desc(kCode64, 0, 0xfffff, 0x00a09b00);
        set_desc(kCode64u, 0, 0xfffff, 0x00a0fb00);
        X86CpuArchState *e = env();
        e->gdt.base = kGdt;
        e->gdt.limit = 0x7f;
        e->idt.base = kIdt;
        e->idt.limit = 0x7ff;
        // The TR cache is filled by hand and must agree with the descriptor written above.
        e->tr.selector = kTssSel;
        e->tr.base = kTss;
        e->tr.limit = 0x67;
        e->tr.flags = 0x00008b00;
    }

    // Scatters base and limit over the two descriptor words; flags supplies the remaining
    // high-word bits and must leave the base and limit fields zero. For the TSS, base 0x5000 and
    // limit 0x67 give 0x50000067 and 0x00008b00.
    void set_desc(uint32_t sel, uint32_t base, uint32_t limit, uint32_t flags)
    {
        uint32_t e1 = (base << 16) | (limit & 0xffff);
        uint32_t e2 = ((base >> 16) & 0xff) | (base & 0xff000000u) | (limit & 0xf0000) | flags;
        wrl(kGdt + (sel & ~7u), e1);
        wrl(kGdt + (sel & ~7u) + 4, e2);
    }

    // Type 0xe with DPL 3 and present yields 0xee00 in the low half of the second word.
    void set_gate32(int vec, uint32_t sel, uint32_t offset, int type, int dpl, bool present = true)
    {
        wrl(kIdt + vec * 8, (sel << 16) | (offset & 0xffff));
        wrl(kIdt + vec * 8 + 4, (offset & 0xffff0000u) | (present ? 0x8000u : 0) |
                                    ((uint32_t)dpl << 13) | ((uint32_t)type << 8));
    }

    // Long-mode gates take 16 bytes, so the IDT limit of 0x7ff covers vectors 0 to 127 here,
    // against 256 for the 8-byte gates. A nonzero ist picks a TSS stack; long_mode fills only slot
    // 2.
    void set_gate64(int vec, uint32_t sel, uint64_t offset, int type, int dpl, int ist = 0)
    {
        wrl(kIdt + vec * 16, (sel << 16) | (offset & 0xffff));
        wrl(kIdt + vec * 16 + 4, ((uint32_t)offset & 0xffff0000u) | 0x8000u |
                                     ((uint32_t)dpl << 13) | ((uint32_t)type << 8) | ist);
        wrl(kIdt + vec * 16 + 8, (uint32_t)(offset >> 32));
        wrl(kIdt + vec * 16 + 12, 0);
    }

    // Fills the segment cache straight from the GDT without privilege or presence checks, so the
    // descriptor must be written first.
    void load(int seg, uint32_t sel)
    {
        uint32_t e1 = rdl(kGdt + (sel & ~7u)), e2 = rdl(kGdt + (sel & ~7u) + 4);
        load_segment_cache(env(), seg, sel, get_seg_base(e1, e2), get_seg_limit(e1, e2), e2);
    }

    // Protected mode at CPL (0 or 3) with flat segments.
    void protected_mode(int cpl)
    {
        X86CpuArchState *e = env();
        e->cr[0] = 1;
        e->eflags = 0x2;
        e->hflags = HF_PE_MASK;
        load(R_CS, cpl ? kCode3 : kCode0);
        for (int s : {R_SS, R_DS, R_ES, R_FS, R_GS}) {
            load(s, cpl ? kData3 : kData0);
        }
        wrl(kTss + 4, 0x9000);  // ESP0
        wrl(kTss + 8, kData0);  // SS0
    }

    void long_mode(int cpl)
    {
        X86CpuArchState *e = env();
        // Paging, PAE, LME and LMA are set directly in the state, so hflags has to be given the
        // matching LMA bit by hand.
        e->cr[0] = 1 | (1u << 31);
        e->cr[4] = 1u << 5;
        e->efer = (1u << 8) | (1u << 10);
        e->eflags = 0x2;
        e->hflags = HF_PE_MASK | HF_LMA_MASK;
        // Identity-map the first 2 MiB with one large page.
        wrq(0x1000, 0x6000 | 7);
        // Each table needs only entry 0, as addresses below 2 MiB have zero indexes at every
        // level. The 7 grants present, write and user, letting ring 3 tests use the same mapping;
        // 0x87 adds the large-page bit.
        wrq(0x6000, 0x7000 | 7);
        wrq(0x7000, 0x0 | 0x87);
        e->cr[3] = 0x1000;
        load(R_CS, cpl ? kCode64u : kCode64);
        load(R_SS, cpl ? kData3 : kData0);
        e->tr.limit = 0x67;
        // Deliberately not a multiple of 16: 64-bit delivery aligns the stack down, so the frame
        // is pushed from 0x9000.
        wrq(kTss + 4, 0x9008);    // RSP0
        wrq(kTss + 0x2c, 0xa000); // IST2
    }

    // The setup in this class writes no gates, so a test installs the one for intno before calling
    // this.
    int deliver(int intno, int is_int, int error_code, uint64_t next_eip, int is_hw)
    {
        return run([&] { do_interrupt_all(env(), intno, is_int, error_code, next_eip, is_hw); });
    }
};

}  // namespace
