// Vector helpers that select, compare or move elements: the SSE4.2 string
// compares, PSHUFB, SHUFPS/SHUFPD, the AVX and AVX2 permutes and the
// duplicating moves. Results are built in a temporary, so the destination
// may be a source.
#include "target/i386/tcg/vec-helper-common.h"

using namespace vec;

namespace {

// ---- string compares ---------------------------------------------------------

struct StrOperand {
    int32_t e[16];
};

// fmt bit 0 selects words over bytes and bit 1 signed over unsigned: byte 0xff reads as 255 with
// fmt 0 and as -1 with fmt 2. Word formats leave e[8] to e[15] zero.
void read_elements(StrOperand *o, const uint8_t *r, int fmt)
{
    for (int i = 0; i < 16; i++) {
        switch (fmt) {
        case 0: o->e[i] = i < 16 ? r[i] : 0; break;
        case 1: o->e[i] = i < 8 ? get<uint16_t>(r, i) : 0; break;
        case 2: o->e[i] = (int8_t)r[i]; break;
        default: o->e[i] = i < 8 ? get<int16_t>(r, i) : 0; break;
        }
    }
}

// The absolute value, capped at n: with n = 16, -3 gives 3 and -20 gives 16. The range test comes
// before the negation, so the most negative 64-bit value returns n and is never negated.
int explicit_length(int64_t value, int n)
{
    if (value > n || value < -n) {
        return n;
    }
    return value < 0 ? (int)-value : (int)value;
}

int implicit_length(const StrOperand *o, int n)
{
    for (int i = 0; i < n; i++) {
        if (o->e[i] == 0) {
            return i;
        }
    }
    return n;
}

}  // namespace

// Builds one result bit per element of s, applies the polarity, stores the flags and returns the
// bits. ctrl bits 0-1 give the format, 2-3 the comparison and 4-5 the polarity. Both lengths must
// already be in 0 to n. ls comes before ld here, while the length functions take ld first, and the
// compiler cannot catch a swap.
unsigned pcmpxstrx(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl, int ls, int ld)
{
    int fmt = ctrl & 3;
    int n = (ctrl & 1) ? 8 : 16;
    int upper = n - 1;
    StrOperand a, b;
    read_elements(&a, d->b, fmt);
    read_elements(&b, s->b, fmt);

    // ZF tells that s ends inside the block and SF that d does. cc_src is later replaced whole, so
    // the flag bits not set here or below read as zero.
    uint32_t flags = (ls < n ? 0x40 : 0) | (ld < n ? 0x80 : 0);
    unsigned res = 0;
    switch ((ctrl >> 2) & 3) {
    case 0:  // equal any
        for (int j = 0; j < ls; j++) {
            for (int i = 0; i < ld; i++) {
                if (b.e[j] == a.e[i]) {
                    res |= 1u << j;
                    break;
                }
            }
        }
        break;
    case 1:  // ranges: (lower, upper) pairs of d
        for (int j = 0; j < ls; j++) {
            // Starts at the upper bound of the last complete pair: ld = 4 or 5 gives i = 3, so an
            // odd last element is ignored. ld = 0 or 1 gives -1 and no range matches.
            for (int i = ((ld - 2) | 1); i >= 1; i -= 2) {
                if (a.e[i - 1] <= b.e[j] && b.e[j] <= a.e[i]) {
                    res |= 1u << j;
                    break;
                }
            }
        }
        break;
    // Bits below both lengths compare elements, bits between the lengths stay 0 and bits past both
    // are 1. With lengths 3 and 5 and n = 16, bits 3 and 4 are 0 and bits 5 to 15 are 1.
    case 2: {  // equal each
        int lo = ls < ld ? ls : ld, hi = ls < ld ? ld : ls;
        for (int j = 0; j < n; j++) {
            if (j < lo) {
                res |= (unsigned)(b.e[j] == a.e[j]) << j;
            } else if (j >= hi) {
                res |= 1u << j;
            }
        }
        break;
    }
    default:  // equal ordered: d the needle, s the haystack
        if (ld == 0) {
            res = (1u << n) - 1;
            break;
        }
        // A full block may end in the middle of a match, so j starts at the last element;
        // otherwise the whole needle has to fit. For needle "ab", ls = 16 tests j = 15 against 'a'
        // alone, while ls = 15 starts at 13.
        for (int j = ls == n ? upper : ls - ld; j >= 0; j--) {
            bool match = true;
            for (int i = 0; i < ld && i + j < ls; i++) {
                if (b.e[i + j] != a.e[i]) {
                    match = false;
                    break;
                }
            }
            res |= (unsigned)match << j;
        }
        break;
    }

    switch ((ctrl >> 4) & 3) {
    case 1:
        res ^= (1u << n) - 1;
        break;
    case 3:
        // Inverts just the bits of valid elements of s, where case 1 inverts all n. With ls = 0
        // the mask is 0.
        res ^= (1u << ls) - 1;
        break;
    default:
        break;
    }
    if (res) {
        flags |= 0x01;
    }
    if (res & 1) {
        flags |= 0x800;
    }
    env->cc_src = flags;
    env->cc_op = VEC_CC_OP_EFLAGS;
    return res;
}

namespace {

// Bit 8 of ctrl, above the 8-bit immediate, selects 64-bit lengths; otherwise the low halves are
// sign-extended. RAX = 0x100000005 means 5 without the bit and is capped to n with it. The callers
// mask the bit off before pcmpxstrx.
void explicit_lengths(X86CpuArchState *env, uint32_t ctrl, int *ld, int *ls)
{
    int n = (ctrl & 1) ? 8 : 16;
    int64_t rax = (ctrl & 0x100) ? (int64_t)env->regs[R_EAX] : (int64_t)(int32_t)env->regs[R_EAX];
    int64_t rdx = (ctrl & 0x100) ? (int64_t)env->regs[R_EDX] : (int64_t)(int32_t)env->regs[R_EDX];
    *ld = explicit_length(rax, n);
    *ls = explicit_length(rdx, n);
}

void implicit_lengths(ZmmRegister *d, ZmmRegister *s, uint32_t ctrl, int *ld, int *ls)
{
    int n = (ctrl & 1) ? 8 : 16;
    StrOperand a, b;
    read_elements(&a, d->b, ctrl & 3);
    read_elements(&b, s->b, ctrl & 3);
    *ld = implicit_length(&a, n);
    *ls = implicit_length(&b, n);
}

// An empty result gives n, which also keeps 0 away from clz and ctz, where it is undefined. Bit 6
// takes the highest set bit, else the lowest: res = 0x28 gives 5 or 3.
void write_index(X86CpuArchState *env, unsigned res, uint32_t ctrl)
{
    int n = (ctrl & 1) ? 8 : 16;
    if (res == 0) {
        env->regs[R_ECX] = n;
    } else if (ctrl & 0x40) {
        env->regs[R_ECX] = 31 - __builtin_clz(res);
    } else {
        env->regs[R_ECX] = __builtin_ctz(res);
    }
}

// Writes the low 16 bytes of xmm0 and leaves those above. With bit 6 clear the result bits are
// zero-extended to 128 bits. The callers compute res before this runs, so d or s may be xmm0
// itself.
void write_mask(X86CpuArchState *env, unsigned res, uint32_t ctrl)
{
    ZmmRegister *x = &env->xmm_regs[0];
    if (!(ctrl & 0x40)) {
        x->q[0] = res;
        x->q[1] = 0;
    } else if (ctrl & 1) {
        for (int i = 0; i < 8; i++) {
            put<uint16_t>(x->b, i, (res >> i) & 1 ? 0xffff : 0);
        }
    } else {
        for (int i = 0; i < 16; i++) {
            x->b[i] = (res >> i) & 1 ? 0xff : 0;
        }
    }
}

}  // namespace

void helper_pcmpestri_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl)
{
    int ld, ls;
    explicit_lengths(env, ctrl, &ld, &ls);
    write_index(env, pcmpxstrx(env, d, s, ctrl & 0xff, ls, ld), ctrl);
}

void helper_pcmpestrm_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl)
{
    int ld, ls;
    explicit_lengths(env, ctrl, &ld, &ls);
    write_mask(env, pcmpxstrx(env, d, s, ctrl & 0xff, ls, ld), ctrl);
}

void helper_pcmpistri_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl)
{
    int ld, ls;
    implicit_lengths(d, s, ctrl, &ld, &ls);
    write_index(env, pcmpxstrx(env, d, s, ctrl & 0xff, ls, ld), ctrl);
}

void helper_pcmpistrm_xmm(X86CpuArchState *env, ZmmRegister *d, ZmmRegister *s, uint32_t ctrl)
{
    int ld, ls;
    implicit_lengths(d, s, ctrl, &ld, &ls);
    write_mask(env, pcmpxstrx(env, d, s, ctrl & 0xff, ls, ld), ctrl);
}

// ---- shuffles and permutes ----------------------------------------------------------

namespace {

// v holds the data and s the selectors. i & ~15 keeps each choice in its own 16-byte lane: byte 20
// with selector 3 reads v[19]. The 8-byte form uses three selector bits.
template <int N> void pshufb(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N; i++) {
        uint8_t sel = s[i];
        if (sel & 0x80) {
            r[i] = 0;
        } else if (N == 8) {
            r[i] = v[sel & 7];
        } else {
            r[i] = v[(i & ~15) + (sel & 15)];
        }
    }
    memcpy(d, r, N);
}

template <int N> void vpermilps(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 4; i++) {
        put<uint32_t>(r, i, get<uint32_t>(v, (i & ~3) + (get<uint32_t>(s, i) & 3)));
    }
    memcpy(d, r, N);
}

template <int N> void vpermilpd(X86CpuArchState *, uint8_t *d, const uint8_t *v, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 8; i++) {
        // The selector is bit 1 of each control qword, not bit 0; the immediate form below starts
        // at bit 0.
        put<uint64_t>(r, i, get<uint64_t>(v, (i & ~1) + ((get<uint64_t>(s, i) >> 1) & 1)));
    }
    memcpy(d, r, N);
}

// The low two dwords of a lane come from v and the high two from s, with the same imm for both
// lanes. imm 0x1b gives v3, v2, s1, s0.
template <int N> void shufps(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    uint8_t r[N];
    for (int l = 0; l < N; l += 16) {
        put<uint32_t>(r + l, 0, get<uint32_t>(v + l, imm & 3));
        put<uint32_t>(r + l, 1, get<uint32_t>(v + l, (imm >> 2) & 3));
        put<uint32_t>(r + l, 2, get<uint32_t>(s + l, (imm >> 4) & 3));
        put<uint32_t>(r + l, 3, get<uint32_t>(s + l, (imm >> 6) & 3));
    }
    memcpy(d, r, N);
}

template <int N> void shufpd(uint8_t *d, const uint8_t *v, const uint8_t *s, uint32_t imm)
{
    uint8_t r[N];
    for (int l = 0; l < N / 16; l++) {
        put<uint64_t>(r, 2 * l, get<uint64_t>(v, 2 * l + ((imm >> (2 * l)) & 1)));
        put<uint64_t>(r, 2 * l + 1, get<uint64_t>(s, 2 * l + ((imm >> (2 * l + 1)) & 1)));
    }
    memcpy(d, r, N);
}

template <int N> void vpermilps_imm(uint8_t *d, const uint8_t *s, uint32_t imm)
{
    uint8_t r[N];
    for (int i = 0; i < N / 4; i++) {
        put<uint32_t>(r, i, get<uint32_t>(s, (i & ~3) + ((imm >> (2 * (i & 3))) & 3)));
    }
    memcpy(d, r, N);
}

template <int N> void vpermilpd_imm(uint8_t *d, const uint8_t *s, uint32_t imm)
{
    uint8_t r[N];
    for (int i = 0; i < N / 8; i++) {
        put<uint64_t>(r, i, get<uint64_t>(s, (i & ~1) + ((imm >> i) & 1)));
    }
    memcpy(d, r, N);
}

template <int N, int kind> void dup(uint8_t *d, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / 8; i++) {
        uint32_t lo = get<uint32_t>(s, 2 * i), hi = get<uint32_t>(s, 2 * i + 1);
        if (kind == 0) {
            put<uint32_t>(r, 2 * i, lo);
            put<uint32_t>(r, 2 * i + 1, lo);
        } else if (kind == 1) {
            put<uint32_t>(r, 2 * i, hi);
            put<uint32_t>(r, 2 * i + 1, hi);
        } else {
            // The low qword of the lane goes to both halves: i = 3 reads qword 2.
            put<uint64_t>(r, i, get<uint64_t>(s, i & ~1));
        }
    }
    memcpy(d, r, N);
}

}  // namespace

VEC_DEF3(helper_pshufb, pshufb)
VEC_DEF2(helper_vpermilps, vpermilps)
VEC_DEF2(helper_vpermilpd, vpermilpd)

void helper_shufps_xmm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { shufps<16>(d->b, v->b, s->b, imm); }
void helper_shufps_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { shufps<32>(d->b, v->b, s->b, imm); }
void helper_shufpd_xmm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { shufpd<16>(d->b, v->b, s->b, imm); }
void helper_shufpd_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm) { shufpd<32>(d->b, v->b, s->b, imm); }
void helper_vpermilps_imm_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) { vpermilps_imm<16>(d->b, s->b, imm); }
void helper_vpermilps_imm_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) { vpermilps_imm<32>(d->b, s->b, imm); }
void helper_vpermilpd_imm_xmm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) { vpermilpd_imm<16>(d->b, s->b, imm); }
void helper_vpermilpd_imm_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm) { vpermilpd_imm<32>(d->b, s->b, imm); }

void helper_vpermd_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    uint8_t r[32];
    for (int i = 0; i < 8; i++) {
        // v holds the indices and s the data, the reverse of vpermilps. Three bits pick from all
        // eight dwords, so elements can cross lanes.
        put<uint32_t>(r, i, get<uint32_t>(s->b, get<uint32_t>(v->b, i) & 7));
    }
    memcpy(d->b, r, 32);
}

void helper_vpermq_ymm(ZmmRegister *d, ZmmRegister *s, uint32_t imm)
{
    uint64_t r[4];
    for (int i = 0; i < 4; i++) {
        r[i] = s->q[(imm >> (2 * i)) & 3];
    }
    memcpy(d->b, r, 32);
}

void helper_vpermdq_ymm(ZmmRegister *d, ZmmRegister *v, ZmmRegister *s, uint32_t imm)
{
    // Halves 0 and 1 are v, halves 2 and 3 are s. imm 0x28 clears the low half through bit 3 and
    // takes the low half of s for the high one.
    uint64_t src[8] = {v->q[0], v->q[1], v->q[2], v->q[3], s->q[0], s->q[1], s->q[2], s->q[3]};
    uint64_t r[4];
    for (int h = 0; h < 2; h++) {
        uint32_t sel = (imm >> (4 * h)) & 3;
        bool zero = (imm >> (4 * h + 3)) & 1;
        r[2 * h] = zero ? 0 : src[2 * sel];
        r[2 * h + 1] = zero ? 0 : src[2 * sel + 1];
    }
    memcpy(d->b, r, 32);
}

void helper_pmovsldup_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<16, 0>(d->b, s->b); }
void helper_pmovsldup_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<32, 0>(d->b, s->b); }
void helper_pmovshdup_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<16, 1>(d->b, s->b); }
void helper_pmovshdup_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<32, 1>(d->b, s->b); }
void helper_pmovdldup_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<16, 2>(d->b, s->b); }
void helper_pmovdldup_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s) { dup<32, 2>(d->b, s->b); }

// Masked loads: the memory operand was loaded whole before the call.
namespace {
template <class T, int N> void maskload(uint8_t *d, const uint8_t *m, const uint8_t *s)
{
    uint8_t r[N];
    for (int i = 0; i < N / (int)sizeof(T); i++) {
        // The top bit of the element's last byte decides, so for dwords element 1 looks at byte 7.
        // Unselected elements become zero rather than keep the old d as a gather does.
        put<T>(r, i, (m[(i + 1) * sizeof(T) - 1] & 0x80) ? get<T>(s, i) : 0);
    }
    memcpy(d, r, N);
}
}  // namespace

void helper_vpmaskmovd_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) { maskload<uint32_t, 16>(d->b, v->b, s->b); }
void helper_vpmaskmovd_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) { maskload<uint32_t, 32>(d->b, v->b, s->b); }
void helper_vpmaskmovq_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) { maskload<uint64_t, 16>(d->b, v->b, s->b); }
void helper_vpmaskmovq_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s) { maskload<uint64_t, 32>(d->b, v->b, s->b); }
