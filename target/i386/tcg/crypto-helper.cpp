// AES, SHA, carry-less multiply and CRC32 helpers of the x86 translator.
// AES and PCLMULQDQ run on the host instruction when the host has it, on
// the crypto layer's portable routines otherwise; both give equal results.
#include <string.h>

#include "crypto/aes.h"
#include "target/i386/tcg/vec-helper.h"
#include "util/cpuinfo.h"

namespace {

// The host feature word is probed once, before any vCPU runs.
__attribute__((constructor)) void probe_host_features(void)
{
    cpuinfo_init();
}

inline uint32_t rd32(const ZmmRegister *r, int i)
{
    // memcpy avoids any alignment or aliasing assumption about the register bytes; i counts 32-bit
    // words from the low end.
    uint32_t v;
    memcpy(&v, r->b + 4 * i, 4);
    return v;
}

inline void wr32(ZmmRegister *r, int i, uint32_t v)
{
    memcpy(r->b + 4 * i, &v, 4);
}

inline uint32_t rol32(uint32_t x, int n)
{
    // n must lie in 1 to 31, since n = 0 would shift by 32, which is undefined. The same holds for
    // ror32.
    return (x << n) | (x >> (32 - n));
}

inline uint32_t ror32(uint32_t x, int n)
{
    return (x >> n) | (x << (32 - n));
}

// Passed as a template argument, so each instance of aes_round has its switch settled at compile
// time.
enum AesOp { AES_ENC, AES_ENCLAST, AES_DEC, AES_DECLAST };

// One round on every 128-bit lane of LANES lanes: v the state, s the key.
template <AesOp op>
void aes_round(ZmmRegister *d, const ZmmRegister *v, const ZmmRegister *s, int lanes)
{
    for (int l = 0; l < lanes; l++) {
        // State and key are copied out before the lane of d is written, so d may be the same
        // register as v or s. Bytes of d above the last lane keep their values.
        alignas(16) uint8_t st[16], rk[16], r[16];
        memcpy(st, v->b + 16 * l, 16);
        memcpy(rk, s->b + 16 * l, 16);
        // The feature word is tested at run time for each lane, so a change to cpuinfo takes
        // effect without rebuilding anything.
        if (cpuinfo & CPUINFO_AES) {
            switch (op) {
            case AES_ENC: aesenc_SB_SR_MC_AK_accel(r, st, rk); break;
            case AES_ENCLAST: aesenc_SB_SR_AK_accel(r, st, rk); break;
            case AES_DEC: aesdec_ISB_ISR_IMC_AK_accel(r, st, rk); break;
            case AES_DECLAST: aesdec_ISB_ISR_AK_accel(r, st, rk); break;
            }
        } else {
            AesBlockState bst, bk, br;
            memcpy(bst.b, st, 16);
            memcpy(bk.b, rk, 16);
            switch (op) {
            case AES_ENC: aesenc_SB_SR_MC_AK_gen(&br, &bst, &bk); break;
            case AES_ENCLAST: aesenc_SB_SR_AK_gen(&br, &bst, &bk); break;
            case AES_DEC: aesdec_ISB_ISR_IMC_AK_gen(&br, &bst, &bk); break;
            case AES_DECLAST: aesdec_ISB_ISR_AK_gen(&br, &bst, &bk); break;
            }
            memcpy(r, br.b, 16);
        }
        memcpy(d->b + 16 * l, r, 16);
    }
}

// Bit 0 of imm picks the quadword of v and bit 4 that of s, for each lane alike; the other bits
// are ignored. With imm 0x10, lane 1 multiplies v->q[2] by s->q[3].
void pclmul(ZmmRegister *d, const ZmmRegister *v, const ZmmRegister *s, uint32_t imm, int lanes)
{
    for (int l = 0; l < lanes; l++) {
        // Both factors are read before the lane is stored, which keeps the result right when d is
        // also v or s.
        uint64_t x = v->q[2 * l + (imm & 1)];
        uint64_t y = s->q[2 * l + ((imm >> 4) & 1)];
        uint64_t lo, hi;
        if (cpuinfo & CPUINFO_PCLMUL) {
            clmul_64_accel(x, y, &lo, &hi);
        } else {
            Int128Pair p = clmul_64_gen(x, y);
            lo = p.lo;
            hi = p.hi;
        }
        d->q[2 * l] = lo;
        d->q[2 * l + 1] = hi;
    }
}

inline uint32_t sub_word(uint32_t x)
{
    // Each byte is replaced in place by its S-box entry. The casts come before the shifts because
    // a table byte promoted to int could overflow when moved up by 24.
    return (uint32_t)AES_sbox[x & 0xff] | (uint32_t)AES_sbox[(x >> 8) & 0xff] << 8 |
           (uint32_t)AES_sbox[(x >> 16) & 0xff] << 16 | (uint32_t)AES_sbox[x >> 24] << 24;
}

// SHA-1 round functions with their constants.
inline uint32_t sha1_f0(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }
// Parity serves two of the four SHA-1 round groups, so helper_sha1rnds4_f1 and helper_sha1rnds4_f3
// share it and differ in the constant alone.
inline uint32_t sha1_f1(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t sha1_f2(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (b & d) | (c & d); }

// Runs four SHA-1 rounds with A in the highest word of a and D in the lowest. E starts at zero
// because the first message word is expected to contain it already, which is what helper_sha1nexte
// prepares.
template <uint32_t (*F)(uint32_t, uint32_t, uint32_t), uint32_t K>
void sha1rnds4(ZmmRegister *d, const ZmmRegister *a, const ZmmRegister *b)
{
    uint32_t A = rd32(a, 3), B = rd32(a, 2), C = rd32(a, 1), D = rd32(a, 0), E = 0;
    uint32_t w[4] = {rd32(b, 3), rd32(b, 2), rd32(b, 1), rd32(b, 0)};
    for (int i = 0; i < 4; i++) {
        uint32_t t = F(B, C, D) + rol32(A, 5) + w[i] + E + K;
        // The variables move from the far end, each taking its neighbour's old value; another
        // order would overwrite one before it is copied.
        E = D;
        D = C;
        C = rol32(B, 30);
        B = A;
        A = t;
    }
    // E is not stored. After four rounds it equals the starting A rotated left by 30, so
    // helper_sha1nexte can derive it from the earlier state.
    wr32(d, 3, A);
    wr32(d, 2, B);
    wr32(d, 1, C);
    wr32(d, 0, D);
}

// The lowercase pair expands the message schedule and ends in a plain shift; the uppercase pair
// mixes the working variables and uses rotations only.
inline uint32_t sigma0(uint32_t x) { return ror32(x, 7) ^ ror32(x, 18) ^ (x >> 3); }
inline uint32_t sigma1(uint32_t x) { return ror32(x, 17) ^ ror32(x, 19) ^ (x >> 10); }
inline uint32_t Sigma0(uint32_t x) { return ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22); }
inline uint32_t Sigma1(uint32_t x) { return ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25); }
// Takes the bit of f where e is one and the bit of g where it is zero.
inline uint32_t ch(uint32_t e, uint32_t f, uint32_t g) { return (e & f) ^ (~e & g); }
inline uint32_t maj(uint32_t a, uint32_t b, uint32_t c) { return (a & b) ^ (a & c) ^ (b & c); }

}  // namespace

// The round helpers differ only in operation and lane count: one lane for xmm, two for ymm. The
// environment argument is unused, and anything above the lanes is left for the caller to deal
// with.
void helper_aesenc_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_ENC>(d, v, s, 1);
}
void helper_aesenc_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_ENC>(d, v, s, 2);
}
void helper_aesenclast_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_ENCLAST>(d, v, s, 1);
}
void helper_aesenclast_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_ENCLAST>(d, v, s, 2);
}
void helper_aesdec_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_DEC>(d, v, s, 1);
}
void helper_aesdec_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_DEC>(d, v, s, 2);
}
void helper_aesdeclast_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_DECLAST>(d, v, s, 1);
}
void helper_aesdeclast_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s)
{
    aes_round<AES_DECLAST>(d, v, s, 2);
}

// Applies InvMixColumns alone, with no key. Decryption with AESDEC needs the middle encryption
// round keys passed through it.
void helper_aesimc_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s)
{
    alignas(16) uint8_t st[16], r[16];
    memcpy(st, s->b, 16);
    if (cpuinfo & CPUINFO_AES) {
        aesdec_IMC_accel(r, st);
    } else {
        AesBlockState bst, br;
        memcpy(bst.b, st, 16);
        aesdec_IMC_gen(&br, &bst);
        memcpy(r, br.b, 16);
    }
    memcpy(d->b, r, 16);
}

void helper_aeskeygenassist_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *s, uint32_t imm)
{
    ZmmRegister t;
    // Only the low 16 bytes of t are filled, which is enough because words 1 and 3 are the ones
    // read.
    memcpy(t.b, s->b, 16);
    uint32_t rcon = imm & 0xff;
    uint32_t x1 = sub_word(rd32(&t, 1)), x3 = sub_word(rd32(&t, 3));
    wr32(d, 0, x1);
    // In little-endian words the key schedule's byte rotation is a right rotate by 8, and the
    // round constant lands in the lowest byte. A zero source with imm 0x1b gives 0x63636363 in
    // word 0 and 0x63636378 here.
    wr32(d, 1, ror32(x1, 8) ^ rcon);
    wr32(d, 2, x3);
    wr32(d, 3, ror32(x3, 8) ^ rcon);
}

void helper_pclmulqdq_xmm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,
                          uint32_t imm)
{
    pclmul(d, v, s, imm, 1);
}

void helper_pclmulqdq_ymm(X86CpuArchState *, ZmmRegister *d, ZmmRegister *v, ZmmRegister *s,
                          uint32_t imm)
{
    pclmul(d, v, s, imm, 2);
}

void helper_sha1rnds4_f0(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    sha1rnds4<sha1_f0, 0x5A827999>(d, a, b);
}
void helper_sha1rnds4_f1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    sha1rnds4<sha1_f1, 0x6ED9EBA1>(d, a, b);
}
void helper_sha1rnds4_f2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    sha1rnds4<sha1_f2, 0x8F1BBCDC>(d, a, b);
}
void helper_sha1rnds4_f3(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    sha1rnds4<sha1_f1, 0xCA62C1D6>(d, a, b);
}

void helper_sha1nexte(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    // The top word of a is the A of four rounds ago; rotated by 30 it is the E of the next group,
    // added to that group's first message word. The other three words of b pass through.
    uint32_t r3 = rd32(b, 3) + rol32(rd32(a, 3), 30);
    uint32_t r0 = rd32(b, 0), r1 = rd32(b, 1), r2 = rd32(b, 2);
    wr32(d, 0, r0);
    wr32(d, 1, r1);
    wr32(d, 2, r2);
    wr32(d, 3, r3);
}

// First part of the SHA-1 schedule. The oldest word sits at the top, so a3 to a0 are W0 to W3, and
// b3 and b2 are W4 and W5; each output is a word XOR the one two places later.
void helper_sha1msg1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    uint32_t a0 = rd32(a, 0), a1 = rd32(a, 1), a2 = rd32(a, 2), a3 = rd32(a, 3);
    uint32_t b2 = rd32(b, 2), b3 = rd32(b, 3);
    wr32(d, 3, a3 ^ a1);
    wr32(d, 2, a2 ^ a0);
    wr32(d, 1, a1 ^ b3);
    wr32(d, 0, a0 ^ b2);
}

void helper_sha1msg2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    uint32_t a0 = rd32(a, 0), a1 = rd32(a, 1), a2 = rd32(a, 2), a3 = rd32(a, 3);
    uint32_t b0 = rd32(b, 0), b1 = rd32(b, 1), b2 = rd32(b, 2);
    uint32_t w16 = rol32(a3 ^ b2, 1);
    uint32_t w17 = rol32(a2 ^ b1, 1);
    uint32_t w18 = rol32(a1 ^ b0, 1);
    // The last word depends on w16, computed just above, so the four cannot all be worked out
    // independently.
    uint32_t w19 = rol32(a0 ^ w16, 1);
    wr32(d, 3, w16);
    wr32(d, 2, w17);
    wr32(d, 1, w18);
    wr32(d, 0, w19);
}

// Register a holds C, D, G, H and b holds A, B, E, F, from the top down; wk0 and wk1 are message
// words with the round constants already added. After two rounds the old A, B, E, F are the new C,
// D, G, H, so the old b can serve as a of the next call.
void helper_sha256rnds2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b, uint32_t wk0,
                        uint32_t wk1)
{
    uint32_t A = rd32(b, 3), B = rd32(b, 2), C = rd32(a, 3), D = rd32(a, 2);
    uint32_t E = rd32(b, 1), F = rd32(b, 0), G = rd32(a, 1), H = rd32(a, 0);
    uint32_t wk[2] = {wk0, wk1}, a_out[2], e_out[2];
    for (int i = 0; i < 2; i++) {
        uint32_t t1 = H + Sigma1(E) + ch(E, F, G) + wk[i];
        uint32_t t2 = Sigma0(A) + maj(A, B, C);
        H = G;
        G = F;
        F = E;
        E = D + t1;
        D = C;
        C = B;
        B = A;
        A = t1 + t2;
        // The new A and E of both rounds are kept, as the first round's pair ends up as B and F.
        a_out[i] = A;
        e_out[i] = E;
    }
    wr32(d, 3, a_out[1]);
    wr32(d, 2, a_out[0]);
    wr32(d, 1, e_out[1]);
    wr32(d, 0, e_out[0]);
}

void helper_sha256msg1(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    // Here the oldest word is the lowest, unlike in the SHA-1 helpers. The fourth sum needs the
    // word after a, hence the fifth entry taken from b.
    uint32_t w[5] = {rd32(a, 0), rd32(a, 1), rd32(a, 2), rd32(a, 3), rd32(b, 0)};
    for (int i = 0; i < 4; i++) {
        wr32(d, i, w[i] + sigma0(w[i + 1]));
    }
}

void helper_sha256msg2(ZmmRegister *d, ZmmRegister *a, ZmmRegister *b)
{
    uint32_t a0 = rd32(a, 0), a1 = rd32(a, 1), a2 = rd32(a, 2), a3 = rd32(a, 3);
    uint32_t b2 = rd32(b, 2), b3 = rd32(b, 3);
    uint32_t r0 = a0 + sigma1(b2);
    uint32_t r1 = a1 + sigma1(b3);
    // The third and fourth schedule words feed on the first two, so r0 and r1 have to be complete
    // first.
    uint32_t r2 = a2 + sigma1(r0);
    uint32_t r3 = a3 + sigma1(r1);
    wr32(d, 0, r0);
    wr32(d, 1, r1);
    wr32(d, 2, r2);
    wr32(d, 3, r3);
}

// Advances a CRC-32C by the low bits of message, one bit per step. It does no inversion before or
// after, so the caller applies the usual all-ones start and final complement.
uint64_t helper_crc32(uint32_t crc, uint64_t message, uint32_t bits)
{
    // Width 64 is handled apart because a shift by 64 is undefined.
    uint64_t mask = bits >= 64 ? ~(uint64_t)0 : (((uint64_t)1 << bits) - 1);
    uint64_t value = crc ^ (message & mask);
    for (uint32_t i = 0; i < bits; i++) {
        // The polynomial is in bit-reflected form, so data leaves at the low end and the shift
        // goes right. For widths below 32, the unused upper part of the old CRC moves down and
        // remains in the result.
        value = (value >> 1) ^ ((value & 1) ? 0x82F63B78u : 0);
    }
    return value & 0xffffffffu;
}
