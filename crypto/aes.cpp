// Table-driven AES and carry-less multiplication.
//
// The tables are the standard AES tables; they are computed at compile time
// from the field arithmetic instead of being typed in, so a typo cannot hide
// in 4 KiB of hex.
#include "crypto/aes.h"

#include <array>
#include <assert.h>
#include <string.h>

namespace {

// Multiplies by x in GF(2^8): a bit shifted out of the top is folded back as 0x1b, and the cast
// drops bit 8 itself. 0x57 gives 0xae, while 0xae gives 0x5c ^ 0x1b = 0x47.
constexpr uint8_t xtime(uint8_t x) { return (uint8_t)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add multiplication in GF(2^8), where addition is XOR. For a = 0x63, b = 3 the first
// pass sets r = 0x63 and a = 0xc6, the second gives r = 0x63 ^ 0xc6 = 0xa5.
constexpr uint8_t gmul(uint8_t a, uint8_t b)
{
    uint8_t r = 0;
    while (b) {
        if (b & 1) {
            r ^= a;
        }
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr uint8_t rotl8(uint8_t x, int s) { return (uint8_t)((x << s) | (x >> (8 - s))); }

constexpr std::array<uint8_t, 256> make_sbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        // Multiplicative inverse as x^254; 0 maps to 0.
        uint8_t inv = 1, base = (uint8_t)x;
        // Square-and-multiply over the bits of 254. Every nonzero x has x^255 = 1 in this field,
        // so x^254 is its inverse.
        for (int e = 254; e; e >>= 1) {
            if (e & 1) {
                inv = gmul(inv, base);
            }
            base = gmul(base, base);
        }
        if (x == 0) {
            inv = 0;
        }
        // The affine step of the S-box. For x = 1 the inverse is 1, the five rotations XOR to
        // 0x1f, and 0x1f ^ 0x63 = 0x7c.
        s[x] = (uint8_t)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
    }
    return s;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();

// Inverts kSbox by swapping index and value. This fills every slot because the S-box is a
// permutation: kSbox[0] = 0x63 puts 0 into slot 0x63.
constexpr std::array<uint8_t, 256> make_isbox()
{
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; x++) {
        s[kSbox[x]] = (uint8_t)x;
    }
    return s;
}

constexpr std::array<uint8_t, 256> kIsbox = make_isbox();

// Little-endian word of four bytes, lowest first.
constexpr uint32_t le4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return (uint32_t)b0 | ((uint32_t)b1 << 8) | ((uint32_t)b2 << 16) | ((uint32_t)b3 << 24);
}

// Big-endian word: b0 is the most significant byte.
constexpr uint32_t be4(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) { return le4(b3, b2, b1, b0); }

// A count of 0 needs its own case: the other half would shift by 32, which is undefined and would
// stop make_table from being evaluated at compile time.
constexpr uint32_t ror32(uint32_t x, int s) { return s ? (x >> s) | (x << (32 - s)) : x; }
constexpr uint32_t rol32(uint32_t x, int s) { return s ? (x << s) | (x >> (32 - s)) : x; }

// The two ROT kinds hold only the column mix, as little-endian words. TE and TD fold in the
// forward or inverse S-box and are big-endian. TE4 and TD4 repeat the plain S-box byte four times,
// so a mask can pick it at whichever position is needed.
enum TableKind { MC_ROT, IMC_ROT, TE, TE4, TD, TD4 };

// Each entry is what one state byte contributes to a whole output column. For TE and i = 0, s is
// 0x63, so w is be4(0xc6, 0x63, 0x63, 0xa5) = 0xc66363a5.
constexpr std::array<uint32_t, 256> make_table(TableKind kind, int rot)
{
    std::array<uint32_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t x = (uint8_t)i;
        uint8_t s = kSbox[i], is = kIsbox[i];
        uint32_t w = 0;
        switch (kind) {
        case MC_ROT: w = le4(gmul(x, 2), x, x, gmul(x, 3)); break;
        case IMC_ROT: w = le4(gmul(x, 14), gmul(x, 9), gmul(x, 13), gmul(x, 11)); break;
        case TE: w = be4(gmul(s, 2), s, s, gmul(s, 3)); break;
        case TE4: w = be4(s, s, s, s); break;
        case TD: w = be4(gmul(is, 14), gmul(is, 9), gmul(is, 13), gmul(is, 11)); break;
        case TD4: w = be4(is, is, is, is); break;
        }
        // Rotating right by 8 per row turns the row 0 contribution into that of a lower row, as
        // the matrix is circulant: 0xc66363a5 becomes 0xa5c66363 in kTe1.
        t[i] = ror32(w, rot);
    }
    return t;
}

constexpr auto kMcRot = make_table(MC_ROT, 0);
constexpr auto kImcRot = make_table(IMC_ROT, 0);
constexpr auto kTe0 = make_table(TE, 0), kTe1 = make_table(TE, 8), kTe2 = make_table(TE, 16),
               kTe3 = make_table(TE, 24), kTe4 = make_table(TE4, 0);
constexpr auto kTd0 = make_table(TD, 0), kTd1 = make_table(TD, 8), kTd2 = make_table(TD, 16),
               kTd3 = make_table(TD, 24), kTd4 = make_table(TD4, 0);

// Spot checks against the published tables.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kSbox[0xff] == 0x16);
static_assert(kIsbox[0x63] == 0x00 && kIsbox[0x00] == 0x52);
static_assert(kTe0[0] == 0xc66363a5u && kTd0[0] == 0x51f4a750u);

// Successive powers of x in the top byte, so 0x80 is followed by the reduced 0x1b. Ten entries
// suffice: AES-128 reaches index 40 / 4 - 1 = 9, and the longer keys stop earlier.
constexpr uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline uint32_t get_be32(const uint8_t *p)
{
    // The casts come before the shifts because a promoted byte of 0x80 or more would not fit in an
    // int once shifted by 24. Reading bytewise makes the result independent of host byte order and
    // alignment.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

inline void put_le32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Byte (row r, column c) of a natural-order state.
inline uint8_t at(const uint8_t *s, int r, int c) { return s[r + 4 * (c & 3)]; }

// Applies a circulant column matrix using one table. Rotating the little-endian word left by 8
// moves a contribution down one row: a lone 1 in row 0 yields 02 01 01 03, in row 1 it yields 03
// 02 01 01.
void mix_columns(uint8_t *out, const uint8_t *in, const std::array<uint32_t, 256> &rot)
{
    uint8_t tmp[16];
    for (int c = 0; c < 4; c++) {
        const uint8_t *b = in + 4 * c;
        uint32_t w = rot[b[0]] ^ rol32(rot[b[1]], 8) ^ rol32(rot[b[2]], 16) ^ rol32(rot[b[3]], 24);
        put_le32(tmp + 4 * c, w);
    }
    // The result goes through tmp, so out may be the same buffer as in.
    memcpy(out, tmp, 16);
}

// SubBytes with ShiftRows, or both inverses. They can share one pass because substitution ignores
// a byte's position.
void sub_shift(uint8_t *out, const uint8_t *in, bool inverse)
{
    uint8_t tmp[16];
    for (int c = 0; c < 4; c++) {
        for (int r = 0; r < 4; r++) {
            // Row r comes from r columns to the right, or to the left for the inverse. at() wraps
            // the column with & 3, which also handles negatives: r = 1, c = 0 in the inverse reads
            // column -1 & 3 = 3, byte 13.
            tmp[r + 4 * c] = inverse ? kIsbox[at(in, r, c - r)] : kSbox[at(in, r, c + r)];
        }
    }
    memcpy(out, tmp, 16);
}

void add_key(uint8_t *out, const uint8_t *in, const uint8_t *rk)
{
    for (int i = 0; i < 16; i++) {
        out[i] = in[i] ^ rk[i];
    }
}

void reverse16(uint8_t *out, const uint8_t *in)
{
    uint8_t tmp[16];
    for (int i = 0; i < 16; i++) {
        tmp[i] = in[15 - i];
    }
    memcpy(out, tmp, 16);
}

// The reversed-order variants read every position k as 15 - k: reverse the
// operands, run the natural form and reverse the result.
template <void (*F)(AesBlockState *, const AesBlockState *)>
void rev1(AesBlockState *r, const AesBlockState *st)
{
    // F runs in place on the local copy, so F has to accept its output aliasing its input. r is
    // written last, which lets it alias st.
    AesBlockState s;
    reverse16(s.b, st->b);
    F(&s, &s);
    reverse16(r->b, s.b);
}

// As rev1, but the round key is reversed too, since AddRoundKey must still pair each state byte
// with its own key byte.
template <void (*F)(AesBlockState *, const AesBlockState *, const AesBlockState *)>
void rev2(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    AesBlockState s, k;
    reverse16(s.b, st->b);
    reverse16(k.b, rk->b);
    F(&s, &s, &k);
    reverse16(r->b, s.b);
}

}  // namespace

namespace {

// Built-in arrays are needed here because the exported references have type T (&)[256], which
// cannot bind to a std::array. Index 4 of te and td is the replicated S-box; indices 0 to 3 serve
// the four state rows.
struct AesTables {
    uint8_t sbox[256], isbox[256];
    uint32_t mc_rot[256], imc_rot[256];
    uint32_t te[5][256], td[5][256];
};

constexpr AesTables make_tables()
{
    AesTables t{};
    for (int i = 0; i < 256; i++) {
        t.sbox[i] = kSbox[i];
        t.isbox[i] = kIsbox[i];
        t.mc_rot[i] = kMcRot[i];
        t.imc_rot[i] = kImcRot[i];
        t.te[0][i] = kTe0[i];
        t.te[1][i] = kTe1[i];
        t.te[2][i] = kTe2[i];
        t.te[3][i] = kTe3[i];
        t.te[4][i] = kTe4[i];
        t.td[0][i] = kTd0[i];
        t.td[1][i] = kTd1[i];
        t.td[2][i] = kTd2[i];
        t.td[3][i] = kTd3[i];
        t.td[4][i] = kTd4[i];
    }
    return t;
}

constexpr AesTables kTables = make_tables();

}  // namespace

// These references bind to a constant-initialised static object, so the tables are usable even
// from other files' static initialisers.
const uint8_t (&AES_sbox)[256] = kTables.sbox;
const uint8_t (&AES_isbox)[256] = kTables.isbox;
const uint32_t (&AES_mc_rot)[256] = kTables.mc_rot;
const uint32_t (&AES_imc_rot)[256] = kTables.imc_rot;
const uint32_t (&AES_Te0)[256] = kTables.te[0];
const uint32_t (&AES_Te1)[256] = kTables.te[1];
const uint32_t (&AES_Te2)[256] = kTables.te[2];
const uint32_t (&AES_Te3)[256] = kTables.te[3];
const uint32_t (&AES_Te4)[256] = kTables.te[4];
const uint32_t (&AES_Td0)[256] = kTables.td[0];
const uint32_t (&AES_Td1)[256] = kTables.td[1];
const uint32_t (&AES_Td2)[256] = kTables.td[2];
const uint32_t (&AES_Td3)[256] = kTables.td[3];
const uint32_t (&AES_Td4)[256] = kTables.td[4];

// ---------------------------------------------------------------------------
// Single-round primitives, natural byte order

void aesenc_MC_gen(AesBlockState *r, const AesBlockState *st) { mix_columns(r->b, st->b, kMcRot); }

// The final encryption round, which has no MixColumns.
void aesenc_SB_SR_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    sub_shift(r->b, st->b, false);
    add_key(r->b, r->b, rk->b);
}

void aesenc_SB_SR_MC_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    const uint8_t *in = st->b;
    uint8_t tmp[16];
    for (int c = 0; c < 4; c++) {
        // The tables do SubBytes and MixColumns while the column offsets do ShiftRows. For c = 3,
        // rows 1 to 3 wrap to columns 0, 1 and 2. The words have row 0 in the top byte, hence
        // put_be32.
        uint32_t w = kTe0[at(in, 0, c)] ^ kTe1[at(in, 1, c + 1)] ^ kTe2[at(in, 2, c + 2)] ^
                     kTe3[at(in, 3, c + 3)];
        put_be32(tmp + 4 * c, w);
    }
    // r is first written here, after all of st has been read, so the two may alias.
    add_key(r->b, tmp, rk->b);
}

void aesdec_IMC_gen(AesBlockState *r, const AesBlockState *st) { mix_columns(r->b, st->b, kImcRot); }

void aesdec_ISB_ISR_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    sub_shift(r->b, st->b, true);
    add_key(r->b, r->b, rk->b);
}

// InvMixColumns acts on the state before the key is added. To match the straight inverse cipher,
// rk must therefore have been through InvMixColumns, as YAVO_AES_set_decrypt_key does for the
// middle rounds.
void aesdec_ISB_ISR_IMC_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    const uint8_t *in = st->b;
    uint8_t tmp[16];
    for (int c = 0; c < 4; c++) {
        uint32_t w = kTd0[at(in, 0, c)] ^ kTd1[at(in, 1, c - 1)] ^ kTd2[at(in, 2, c - 2)] ^
                     kTd3[at(in, 3, c - 3)];
        put_be32(tmp + 4 * c, w);
    }
    add_key(r->b, tmp, rk->b);
}

// Adds the key before InvMixColumns, so it takes an encryption round key unchanged. InvMixColumns
// is linear, so this equals aesdec_ISB_ISR_IMC_AK_gen with a transformed key.
void aesdec_ISB_ISR_AK_IMC_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    uint8_t tmp[16];
    sub_shift(tmp, st->b, true);
    add_key(tmp, tmp, rk->b);
    mix_columns(r->b, tmp, kImcRot);
}

// Reversed byte order

void aesenc_MC_genrev(AesBlockState *r, const AesBlockState *st) { rev1<aesenc_MC_gen>(r, st); }
void aesdec_IMC_genrev(AesBlockState *r, const AesBlockState *st) { rev1<aesdec_IMC_gen>(r, st); }
void aesenc_SB_SR_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    rev2<aesenc_SB_SR_AK_gen>(r, st, rk);
}
void aesenc_SB_SR_MC_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    rev2<aesenc_SB_SR_MC_AK_gen>(r, st, rk);
}
void aesdec_ISB_ISR_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    rev2<aesdec_ISB_ISR_AK_gen>(r, st, rk);
}
void aesdec_ISB_ISR_IMC_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    rev2<aesdec_ISB_ISR_IMC_AK_gen>(r, st, rk);
}
void aesdec_ISB_ISR_AK_IMC_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk)
{
    rev2<aesdec_ISB_ISR_AK_IMC_gen>(r, st, rk);
}

// ---------------------------------------------------------------------------
// Block cipher

int YAVO_AES_set_encrypt_key(const unsigned char *user_key, int bits, AesKeySchedule *key)
{
    if (!user_key || !key) {
        return -1;
    }
    int nk;
    switch (bits) {
    case 128: nk = 4; key->rounds = 10; break;
    case 192: nk = 6; key->rounds = 12; break;
    case 256: nk = 8; key->rounds = 14; break;
    default:
        // Zero rounds marks the schedule unusable, and the asserts in the block functions reject
        // it. The words in rd_key are left as they were.
        key->rounds = 0;
        return -2;
    }
    uint32_t *w = key->rd_key;
    // One four-word key per round plus the initial one: 44, 52 or 60 words, the last filling
    // rd_key completely.
    int total = 4 * (key->rounds + 1);
    for (int i = 0; i < nk; i++) {
        w[i] = get_be32(user_key + 4 * i);
    }
    for (int i = nk; i < total; i++) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            // RotWord and SubWord in one pass, then the round constant.
            t = (kTe4[(t >> 16) & 0xff] & 0xff000000u) ^ (kTe4[(t >> 8) & 0xff] & 0x00ff0000u) ^
                (kTe4[t & 0xff] & 0x0000ff00u) ^ (kTe4[t >> 24] & 0x000000ffu) ^ kRcon[i / nk - 1];
        } else if (nk == 8 && i % nk == 4) {
            // With 256-bit keys the word halfway through each group of eight (i = 12, 20, ...)
            // gets SubWord alone, without rotation or round constant.
            t = (kTe4[t >> 24] & 0xff000000u) ^ (kTe4[(t >> 16) & 0xff] & 0x00ff0000u) ^
                (kTe4[(t >> 8) & 0xff] & 0x0000ff00u) ^ (kTe4[t & 0xff] & 0x000000ffu);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Shorter schedules clear the tail, for AES-128 words 44 to 59, so the whole array has defined
    // contents.
    for (int i = total; i < 60; i++) {
        w[i] = 0;
    }
    return 0;
}

// Derives the schedule for the equivalent inverse cipher from the encryption one. Errors are
// passed on unchanged before any word is transformed.
int YAVO_AES_set_decrypt_key(const unsigned char *user_key, int bits, AesKeySchedule *key)
{
    int ret = YAVO_AES_set_encrypt_key(user_key, bits, key);
    if (ret < 0) {
        return ret;
    }
    uint32_t *w = key->rd_key;
    int n = key->rounds;
    // Reverse the order of the round keys.
    for (int i = 0, j = 4 * n; i < j; i += 4, j -= 4) {
        // Swaps whole round keys and keeps the word order inside each. With 10 rounds i and j meet
        // at 20, so the middle key stays in place.
        for (int k = 0; k < 4; k++) {
            uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    }
    // InvMixColumns on every round key except the first and the last.
    for (int i = 4; i < 4 * n; i++) {
        uint32_t t = w[i];
        // The kTd tables begin with the inverse S-box, so each byte first goes through the forward
        // S-box in kTe4. The two cancel and only InvMixColumns remains.
        w[i] = kTd0[kTe4[t >> 24] & 0xff] ^ kTd1[kTe4[(t >> 16) & 0xff] & 0xff] ^
               kTd2[kTe4[(t >> 8) & 0xff] & 0xff] ^ kTd3[kTe4[t & 0xff] & 0xff];
    }
    return 0;
}

// Expects a schedule from YAVO_AES_set_encrypt_key. Each state word is one column with row 0 in
// its top byte.
void YAVO_AES_encrypt(const unsigned char *in, unsigned char *out, const AesKeySchedule *key)
{
    assert(in && out && key);
    assert(key->rounds == 10 || key->rounds == 12 || key->rounds == 14);
    const uint32_t *rk = key->rd_key;
    uint32_t s[4], t[4];
    for (int i = 0; i < 4; i++) {
        s[i] = get_be32(in + 4 * i) ^ rk[i];
    }
    for (int round = 1; round < key->rounds; round++) {
        rk += 4;
        for (int c = 0; c < 4; c++) {
            // Every output column reads four different input columns, so the results collect in t
            // and replace s only once all four are done.
            t[c] = kTe0[s[c] >> 24] ^ kTe1[(s[(c + 1) & 3] >> 16) & 0xff] ^
                   kTe2[(s[(c + 2) & 3] >> 8) & 0xff] ^ kTe3[s[(c + 3) & 3] & 0xff] ^ rk[c];
        }
        memcpy(s, t, sizeof(s));
    }
    rk += 4;
    for (int c = 0; c < 4; c++) {
        // The last round omits MixColumns, so kTe4 supplies bare S-box bytes and the masks place
        // them. The input was fully loaded into s at the start, so out may be in.
        t[c] = (kTe4[s[c] >> 24] & 0xff000000u) ^ (kTe4[(s[(c + 1) & 3] >> 16) & 0xff] & 0x00ff0000u) ^
               (kTe4[(s[(c + 2) & 3] >> 8) & 0xff] & 0x0000ff00u) ^
               (kTe4[s[(c + 3) & 3] & 0xff] & 0x000000ffu) ^ rk[c];
        put_be32(out + 4 * c, t[c]);
    }
}

// Mirrors encryption but needs the schedule from YAVO_AES_set_decrypt_key, because kTd0 to kTd3
// apply InvMixColumns before the key is added.
void YAVO_AES_decrypt(const unsigned char *in, unsigned char *out, const AesKeySchedule *key)
{
    assert(in && out && key);
    assert(key->rounds == 10 || key->rounds == 12 || key->rounds == 14);
    const uint32_t *rk = key->rd_key;
    uint32_t s[4], t[4];
    for (int i = 0; i < 4; i++) {
        s[i] = get_be32(in + 4 * i) ^ rk[i];
    }
    for (int round = 1; round < key->rounds; round++) {
        rk += 4;
        for (int c = 0; c < 4; c++) {
            // InvShiftRows moves the other way: offsets 3, 2 and 1 are -1, -2 and -3 modulo 4.
            t[c] = kTd0[s[c] >> 24] ^ kTd1[(s[(c + 3) & 3] >> 16) & 0xff] ^
                   kTd2[(s[(c + 2) & 3] >> 8) & 0xff] ^ kTd3[s[(c + 1) & 3] & 0xff] ^ rk[c];
        }
        memcpy(s, t, sizeof(s));
    }
    rk += 4;
    for (int c = 0; c < 4; c++) {
        t[c] = (kTd4[s[c] >> 24] & 0xff000000u) ^ (kTd4[(s[(c + 3) & 3] >> 16) & 0xff] & 0x00ff0000u) ^
               (kTd4[(s[(c + 2) & 3] >> 8) & 0xff] & 0x0000ff00u) ^
               (kTd4[s[(c + 1) & 3] & 0xff] & 0x000000ffu) ^ rk[c];
        put_be32(out + 4 * c, t[c]);
    }
}

// ---------------------------------------------------------------------------
// Carry-less multiplication

namespace {

// Lane-parallel product of operands whose lanes are `2 * bits` wide and
// hold `bits`-bit values: for each bit i of a lane of a, b's lane shifted
// left by i is added. `lane_ones` has bit 0 of every lane set.
uint64_t clmul_lanes(uint64_t a, uint64_t b, int bits, uint64_t lane_ones)
{
    const uint64_t lane_mask = (1ull << (2 * bits)) - 1;
    uint64_t r = 0;
    for (int i = 0; i < bits; i++) {
        uint64_t sel = (a >> i) & lane_ones;
        // sel * lane_mask turns each selected lane into all ones without carrying into its
        // neighbour. The shifted b stays inside its lane because its values have only `bits` bits
        // and i is below `bits`.
        r ^= (b << i) & (sel * lane_mask);
    }
    return r;
}

}  // namespace

// Eight byte products, each cut to its low 8 bits. A lane holding 0x80 in a and 2 in b gives 0, as
// the product 0x100 falls outside.
uint64_t clmul_8x8_low(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    for (int i = 0; i < 8; i++) {
        uint64_t sel = (a >> i) & 0x0101010101010101ull;
        uint64_t mask = sel * 0xff;
        // b's lanes shifted left by i, bits that leave a lane dropped.
        uint64_t shifted = (b << i) & (0x0101010101010101ull * (uint8_t)(0xff << i));
        r ^= shifted & mask;
    }
    return r;
}

uint64_t clmul_8x4_even(uint64_t a, uint64_t b)
{
    const uint64_t lo = 0x00ff00ff00ff00ffull;
    return clmul_lanes(a & lo, b & lo, 8, 0x0001000100010001ull);
}

// Moves the odd bytes into the even positions; the masks in clmul_8x4_even discard the rest.
uint64_t clmul_8x4_odd(uint64_t a, uint64_t b) { return clmul_8x4_even(a >> 8, b >> 8); }

uint64_t clmul_8x4_packed(uint32_t a, uint32_t b)
{
    // Spread the four bytes to the low halves of four 16-bit lanes.
    auto spread = [](uint32_t x) {
        uint64_t v = x;
        // 0x44332211 becomes 0x0000443300002211 here and 0x0044003300220011 on the next line.
        v = ((v << 16) | v) & 0x0000ffff0000ffffull;
        v = ((v << 8) | v) & 0x00ff00ff00ff00ffull;
        return v;
    };
    return clmul_8x4_even(spread(a), spread(b));
}

uint64_t clmul_16x2_even(uint64_t a, uint64_t b)
{
    const uint64_t lo = 0x0000ffff0000ffffull;
    return clmul_lanes(a & lo, b & lo, 16, 0x0000000100000001ull);
}

uint64_t clmul_16x2_odd(uint64_t a, uint64_t b) { return clmul_16x2_even(a >> 16, b >> 16); }

uint64_t clmul_32(uint32_t a, uint32_t b)
{
    uint64_t r = 0;
    for (int i = 0; i < 32; i++) {
        if ((a >> i) & 1) {
            // Widening before the shift keeps the high half. The top product bit is at most 62, so
            // nothing is lost.
            r ^= (uint64_t)b << i;
        }
    }
    return r;
}

Int128Pair clmul_64_gen(uint64_t a, uint64_t b)
{
    Int128Pair r = {0, 0};
    for (int i = 0; i < 64; i++) {
        if ((a >> i) & 1) {
            r.lo ^= b << i;
            // Collects the bits of b that the left shift pushed out of lo. For i = 0 there are
            // none, and a shift by 64 would be undefined. With a = b = 1 << 63, lo stays 0 and hi
            // becomes 1 << 62.
            r.hi ^= i ? b >> (64 - i) : 0;
        }
    }
    return r;
}
