// The FSTENV, FSAVE, FXSAVE and XSAVE layouts, written and read through
// the small memory interface of xsave-helper.h.
#include "target/i386/tcg/xsave-helper.h"

#include "target/i386/tcg/fpu-helper.h"

// Copies x87, SSE, AVX, MPX and PKRU state between env and an image in memory, each access going
// through the FpuMem callbacks. FXSAVE and XSAVE share the routines for the first 512 bytes, while
// FSAVE and FRSTOR build on the FSTENV and FLDENV code. Register slots hold ST(0) to ST(7) in
// stack order but tags are in physical order, so a load has to set fp_top before it touches a
// register. The XSAVE routines add a header whose bitmap tells the restore side which components
// to read and which to reset.
enum {
    CR4_OSFXSR_MASK = 1u << 9,
    EFER_FFXSR_MASK = 1u << 14,
    XSAVE_HEADER = 512,
    XSAVE_YMMH = 576,
    XSAVE_BNDREGS = 960,
    XSAVE_BNDCSR = 1024,
    XSAVE_PKRU = 2688,
};

// Turns a stack-relative index into a physical one, wrapping at eight: with fp_top 6, ST(3) is
// fpregs[1]. The result depends on the fp_top in force at the call.
static inline X87Register &st(X86CpuArchState *env, int i)
{
    return env->fpregs[(env->fp_top + i) & 7];
}

// ---- x87 environment and FSAVE image -----------------------------------------

void x87_do_fstenv(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32)
{
    uint16_t fpus = x87_status_word(env);
    uint16_t fptag = x87_full_tag_word(env);
    if (data32) {
        m->ops->stl(m->ctx, ptr + 0, env->fpuc);
        m->ops->stl(m->ctx, ptr + 4, fpus);
        m->ops->stl(m->ctx, ptr + 8, fptag);
        // Only the low part of a 64-bit pointer fits: fpip 0x1122334455 is stored as 0x22334455
        // here and as 0x4455 in the 16-bit form.
        m->ops->stl(m->ctx, ptr + 12, (uint32_t)env->fpip);
        m->ops->stl(m->ctx, ptr + 16, env->fpcs);
        m->ops->stl(m->ctx, ptr + 20, (uint32_t)env->fpdp);
        m->ops->stl(m->ctx, ptr + 24, env->fpds);
    } else {
        m->ops->stw(m->ctx, ptr + 0, env->fpuc);
        m->ops->stw(m->ctx, ptr + 2, fpus);
        m->ops->stw(m->ctx, ptr + 4, fptag);
        m->ops->stw(m->ctx, ptr + 6, (uint16_t)env->fpip);
        m->ops->stw(m->ctx, ptr + 8, env->fpcs);
        m->ops->stw(m->ctx, ptr + 10, (uint16_t)env->fpdp);
        m->ops->stw(m->ctx, ptr + 12, env->fpds);
    }
}

// Status word with TOP; B follows ES.
static void load_status_word(X86CpuArchState *env, uint16_t s)
{
    env->fp_top = (s >> 11) & 7;
    // The mask keeps bits 0-10 and 14. TOP is dropped because it lives in fp_top, and B because it
    // is derived again below, so a B bit in the image without ES is lost.
    env->fpus = s & 0x47ff;
    if (env->fpus & FPUS_SE) {
        env->fpus |= FPUS_B;
    }
}

void x87_do_fldenv(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32)
{
    // Fields are 2 or 4 bytes apart, which puts the three words at 0, 2, 4 or at 0, 4, 8. The
    // shift requires data32 to be exactly 0 or 1.
    unsigned step = 2u << data32;
    helper_fldcw(env, m->ops->ldw(m->ctx, ptr));
    uint16_t s = m->ops->ldw(m->ctx, ptr + step);
    uint16_t w = m->ops->ldw(m->ctx, ptr + 2 * step);
    load_status_word(env, s);
    for (int n = 0; n < 8; n++) {
        // Two tag bits per physical register, with 3 meaning empty; the other three values all
        // become 0 (in use). A word of 0x000c marks only register 1 empty.
        env->fptags[n] = ((w >> (2 * n)) & 3) == 3;
    }
}

// Writes exactly 10 bytes. FSAVE packs the slots at that stride; the 16-byte slots of the legacy
// area keep their last 6 bytes as they were.
static void store_reg(const FpuMem *m, uint64_t addr, const X87Register &r)
{
    m->ops->stq(m->ctx, addr, r.low);
    m->ops->stw(m->ctx, addr + 8, r.high);
}

static void load_reg(const FpuMem *m, uint64_t addr, X87Register *r)
{
    r->low = m->ops->ldq(m->ctx, addr);
    r->high = m->ops->ldw(m->ctx, addr + 8);
}

void x87_do_fsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32)
{
    x87_do_fstenv(env, m, ptr, data32);
    uint64_t addr = ptr + x87_env_size(data32);
    for (int i = 0; i < 8; i++) {
        store_reg(m, addr + 10 * i, st(env, i));
    }
    // Has to come last: it resets the control word and tags, which the stores above still need.
    helper_fninit(env);
}

void x87_do_frstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, int data32)
{
    // Loads TOP first, since st() below relies on it. With TOP 5 in the image, slot 3 lands in
    // fpregs[0].
    x87_do_fldenv(env, m, ptr, data32);
    uint64_t addr = ptr + x87_env_size(data32);
    for (int i = 0; i < 8; i++) {
        load_reg(m, addr + 10 * i, &st(env, i));
    }
}

// ---- Legacy area ---------------------------------------------------------------

static void do_xsave_fpu(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    m->ops->stw(m->ctx, ptr + 0, env->fpuc);
    m->ops->stw(m->ctx, ptr + 2, x87_status_word(env));
    m->ops->stw(m->ctx, ptr + 4, x87_abridged_tag(env));
    // The instruction and data pointer fields, bytes 8-23, are stored as zeros whatever fpip and
    // fpdp hold. Bytes 6-7 are not written at all.
    m->ops->stq(m->ctx, ptr + 8, 0);
    m->ops->stq(m->ctx, ptr + 16, 0);
    for (int i = 0; i < 8; i++) {
        store_reg(m, ptr + 32 + 16 * i, st(env, i));
    }
}

static void do_xrstor_fpu(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    helper_fldcw(env, m->ops->ldw(m->ctx, ptr + 0));
    load_status_word(env, m->ops->ldw(m->ctx, ptr + 2));
    uint8_t tag = (uint8_t)m->ops->ldw(m->ctx, ptr + 4);
    for (int n = 0; n < 8; n++) {
        // The abridged tag has one bit per physical register, with the opposite sense to fptags:
        // tag 0x01 gives fptags[0] = 0 and 1 for the other seven.
        env->fptags[n] = !((tag >> n) & 1);
    }
    for (int i = 0; i < 8; i++) {
        load_reg(m, ptr + 32 + 16 * i, &st(env, i));
    }
}

// Outside 64-bit code, registers 8-15 are neither saved nor restored, and their slots in the image
// stay untouched.
static int xmm_count(const X86CpuArchState *env)
{
    return (env->hflags & HF_CS64_MASK) ? 16 : 8;
}

static void do_xsave_mxcsr(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    // Brings env->mxcsr up to date with the SSE status before it is stored. MXCSR is kept apart
    // from the XMM loop because some callers save it without the registers.
    update_mxcsr_from_sse_status(env);
    m->ops->stl(m->ctx, ptr + 24, env->mxcsr);
    m->ops->stl(m->ctx, ptr + 28, 0x0000ffff);
}

// Covers the low 128 bits only, XMM0 at 160 up to XMM15 ending at 416. The upper halves, q[2] and
// q[3], belong to the YMM component.
static void do_xsave_sse(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    for (int i = 0; i < xmm_count(env); i++) {
        m->ops->stq(m->ctx, ptr + 160 + 16 * i, env->xmm_regs[i].q[0]);
        m->ops->stq(m->ctx, ptr + 168 + 16 * i, env->xmm_regs[i].q[1]);
    }
}

static void do_xrstor_sse(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    for (int i = 0; i < xmm_count(env); i++) {
        env->xmm_regs[i].q[0] = m->ops->ldq(m->ctx, ptr + 160 + 16 * i);
        env->xmm_regs[i].q[1] = m->ops->ldq(m->ctx, ptr + 168 + 16 * i);
    }
}

// FXSAVE and FXRSTOR skip the XMM registers at CPL 0 in long mode with
// EFER.FFXSR set.
static bool fast_fxsave(const X86CpuArchState *env)
{
    return (env->efer & EFER_FFXSR_MASK) && (env->hflags & HF_CPL_MASK) == 0 && (env->hflags & HF_LMA_MASK);
}

void x87_do_fxsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    do_xsave_fpu(env, m, ptr);
    // With OSFXSR clear, bytes 24-31 and the XMM slots keep their old contents. The fast form
    // still writes MXCSR.
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        do_xsave_mxcsr(env, m, ptr);
        if (!fast_fxsave(env)) {
            do_xsave_sse(env, m, ptr);
        }
    }
}

void x87_do_fxrstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    do_xrstor_fpu(env, m, ptr);
    if (env->cr[4] & CR4_OSFXSR_MASK) {
        helper_ldmxcsr(env, m->ops->ldl(m->ctx, ptr + 24));
        if (!fast_fxsave(env)) {
            do_xrstor_sse(env, m, ptr);
        }
    }
}

// ---- XSAVE area ----------------------------------------------------------------

uint32_t x87_xsave_area_end(uint64_t mask)
{
    // The tests run in order of rising offset, so the highest component decides and sizes are not
    // summed: YMM alone gives 832, FP with PKRU gives 2696, and an empty mask gives 576.
    uint32_t end = XSAVE_YMMH;
    if (mask & XSTATE_YMM) {
        end = XSAVE_YMMH + 256;
    }
    if (mask & XSTATE_BNDREGS) {
        end = XSAVE_BNDREGS + 64;
    }
    if (mask & XSTATE_BNDCSR) {
        end = XSAVE_BNDCSR + 16;
    }
    if (mask & XSTATE_PKRU) {
        end = XSAVE_PKRU + 8;
    }
    return end;
}

uint64_t x87_xinuse(const X86CpuArchState *env)
{
    // Only the bound registers are tracked; other components count as in use even when they hold
    // initial values.
    uint64_t inuse = ~0ull;
    if (!(env->hflags & HF_MPX_IU_MASK)) {
        inuse &= ~(uint64_t)XSTATE_BNDREGS;
    }
    return inuse;
}

void x87_do_xsave(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, uint64_t rfbm, uint64_t inuse,
                  uint64_t opt)
{
    rfbm &= env->xcr0;
    // From here opt selects the data to write, while rfbm alone governs MXCSR and the header. A
    // component in rfbm but not in opt has its data skipped and its header bit still updated.
    opt &= rfbm;
    if (opt & XSTATE_FP) {
        do_xsave_fpu(env, m, ptr);
    }
    // MXCSR belongs to the SSE and the AVX state alike.
    if (rfbm & (XSTATE_SSE | XSTATE_YMM)) {
        do_xsave_mxcsr(env, m, ptr);
    }
    if (opt & XSTATE_SSE) {
        do_xsave_sse(env, m, ptr);
    }
    if (opt & XSTATE_YMM) {
        for (int i = 0; i < xmm_count(env); i++) {
            m->ops->stq(m->ctx, ptr + XSAVE_YMMH + 16 * i, env->xmm_regs[i].q[2]);
            m->ops->stq(m->ctx, ptr + XSAVE_YMMH + 8 + 16 * i, env->xmm_regs[i].q[3]);
        }
    }
    if (opt & XSTATE_BNDREGS) {
        for (int i = 0; i < 4; i++) {
            m->ops->stq(m->ctx, ptr + XSAVE_BNDREGS + 16 * i, env->bnd_regs[i].lb);
            m->ops->stq(m->ctx, ptr + XSAVE_BNDREGS + 8 + 16 * i, env->bnd_regs[i].ub);
        }
    }
    if (opt & XSTATE_BNDCSR) {
        m->ops->stq(m->ctx, ptr + XSAVE_BNDCSR, env->bndcs_regs.cfgu);
        m->ops->stq(m->ctx, ptr + XSAVE_BNDCSR + 8, env->bndcs_regs.sts);
    }
    if (opt & XSTATE_PKRU) {
        m->ops->stq(m->ctx, ptr + XSAVE_PKRU, env->pkru);
    }
    uint64_t old = m->ops->ldq(m->ctx, ptr + XSAVE_HEADER);
    // Bits outside rfbm survive: old 0x14 with rfbm 3 and both in use becomes 0x17. The later
    // header words are left alone, and x87_xrstor_check rejects an area where the next two are not
    // zero.
    m->ops->stq(m->ctx, ptr + XSAVE_HEADER, (old & ~rfbm) | (inuse & rfbm));
}

int x87_xrstor_check(X86CpuArchState *env, const FpuMem *m, uint64_t ptr)
{
    uint64_t bv = m->ops->ldq(m->ctx, ptr + XSAVE_HEADER);
    uint64_t comp = m->ops->ldq(m->ctx, ptr + XSAVE_HEADER + 8);
    uint64_t reserved = m->ops->ldq(m->ctx, ptr + XSAVE_HEADER + 16);
    // The bitmap is compared with all of XCR0, not with the requested components, so a stray bit
    // fails even if it would not be restored. Nothing in env changes here.
    if (comp || reserved || (bv & ~env->xcr0)) {
        return 13;
    }
    return 0;
}

// Each component has three outcomes: outside rfbm it is kept, with its header bit set it is
// loaded, and with the bit clear it is reset. The header is not validated here, so
// x87_xrstor_check has to pass first.
bool x87_do_xrstor(X86CpuArchState *env, const FpuMem *m, uint64_t ptr, uint64_t rfbm)
{
    uint64_t bv = m->ops->ldq(m->ctx, ptr + XSAVE_HEADER);
    rfbm &= env->xcr0;
    if (rfbm & XSTATE_FP) {
        if (bv & XSTATE_FP) {
            do_xrstor_fpu(env, m, ptr);
        } else {
            helper_fninit(env);
            // FNINIT marks the registers empty without clearing their contents, so the initial
            // state needs this loop too.
            for (int i = 0; i < 8; i++) {
                env->fpregs[i] = X87Register{};
            }
        }
    }
    if (rfbm & (XSTATE_SSE | XSTATE_YMM)) {
        // Read from the image whatever the header says: with bitmap 1 and rfbm SSE, MXCSR is
        // loaded while the XMM registers are zeroed.
        helper_ldmxcsr(env, m->ops->ldl(m->ctx, ptr + 24));
    }
    if (rfbm & XSTATE_SSE) {
        if (bv & XSTATE_SSE) {
            do_xrstor_sse(env, m, ptr);
        } else {
            for (int i = 0; i < xmm_count(env); i++) {
                env->xmm_regs[i].q[0] = env->xmm_regs[i].q[1] = 0;
            }
        }
    }
    if (rfbm & XSTATE_YMM) {
        for (int i = 0; i < xmm_count(env); i++) {
            if (bv & XSTATE_YMM) {
                env->xmm_regs[i].q[2] = m->ops->ldq(m->ctx, ptr + XSAVE_YMMH + 16 * i);
                env->xmm_regs[i].q[3] = m->ops->ldq(m->ctx, ptr + XSAVE_YMMH + 8 + 16 * i);
            } else {
                env->xmm_regs[i].q[2] = env->xmm_regs[i].q[3] = 0;
            }
        }
    }
    if (rfbm & XSTATE_BNDREGS) {
        for (int i = 0; i < 4; i++) {
            if (bv & XSTATE_BNDREGS) {
                env->bnd_regs[i].lb = m->ops->ldq(m->ctx, ptr + XSAVE_BNDREGS + 16 * i);
                env->bnd_regs[i].ub = m->ops->ldq(m->ctx, ptr + XSAVE_BNDREGS + 8 + 16 * i);
            } else {
                env->bnd_regs[i] = X86BoundRegister{};
            }
        }
        // The flag has to follow the registers because x87_xinuse reads it; left stale, a later
        // XSAVEOPT could skip live bounds.
        if (bv & XSTATE_BNDREGS) {
            env->hflags |= HF_MPX_IU_MASK;
        } else {
            env->hflags &= ~HF_MPX_IU_MASK;
        }
    }
    if (rfbm & XSTATE_BNDCSR) {
        if (bv & XSTATE_BNDCSR) {
            env->bndcs_regs.cfgu = m->ops->ldq(m->ctx, ptr + XSAVE_BNDCSR);
            env->bndcs_regs.sts = m->ops->ldq(m->ctx, ptr + XSAVE_BNDCSR + 8);
        } else {
            env->bndcs_regs = X86BoundConfig{};
        }
    }
    bool pkru_changed = false;
    if (rfbm & XSTATE_PKRU) {
        uint32_t old = env->pkru;
        // A clear header bit resets PKRU to 0, which counts as a change only if the old value
        // differed. Loading 0x55 twice returns true, then false.
        env->pkru = (bv & XSTATE_PKRU) ? (uint32_t)m->ops->ldq(m->ctx, ptr + XSAVE_PKRU) : 0;
        pkru_changed = env->pkru != old;
    }
    return pkru_changed;
}
