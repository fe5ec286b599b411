// AES round primitives, the table-driven AES block cipher and carry-less
// multiplication. No cipher library is involved: the x86 AESENC/AESDEC/
// AESIMC and PCLMULQDQ helpers call these directly.
#pragma once
#include <stdint.h>

// One AES state. In the natural byte order state byte k is row k % 4 of
// column k / 4 (column-major, as in FIPS-197).
typedef union AesBlockState {
    uint8_t b[16];
    uint32_t w[4];
    uint64_t d[2];
} AesBlockState;

typedef struct AesKeySchedule {
    uint32_t rd_key[60];
    int32_t rounds;  // 10, 12 or 14; 0 when the schedule is unusable
} AesKeySchedule;

extern const uint8_t (&AES_sbox)[256];
extern const uint8_t (&AES_isbox)[256];
extern const uint32_t (&AES_mc_rot)[256];
extern const uint32_t (&AES_imc_rot)[256];
extern const uint32_t (&AES_Te0)[256];
extern const uint32_t (&AES_Te1)[256];
extern const uint32_t (&AES_Te2)[256];
extern const uint32_t (&AES_Te3)[256];
extern const uint32_t (&AES_Te4)[256];
extern const uint32_t (&AES_Td0)[256];
extern const uint32_t (&AES_Td1)[256];
extern const uint32_t (&AES_Td2)[256];
extern const uint32_t (&AES_Td3)[256];
extern const uint32_t (&AES_Td4)[256];

// Single-round primitives. `_gen` works on the natural byte order, `_genrev`
// on the reversed one (state byte k at offset 15 - k). The result may alias
// the input.
void aesenc_MC_gen(AesBlockState *r, const AesBlockState *st);
void aesenc_MC_genrev(AesBlockState *r, const AesBlockState *st);
void aesenc_SB_SR_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesenc_SB_SR_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesenc_SB_SR_MC_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesenc_SB_SR_MC_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_IMC_gen(AesBlockState *r, const AesBlockState *st);
void aesdec_IMC_genrev(AesBlockState *r, const AesBlockState *st);
void aesdec_ISB_ISR_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_ISB_ISR_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_ISB_ISR_IMC_AK_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_ISB_ISR_IMC_AK_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_ISB_ISR_AK_IMC_gen(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);
void aesdec_ISB_ISR_AK_IMC_genrev(AesBlockState *r, const AesBlockState *st, const AesBlockState *rk);

// Block cipher. The key setters return 0, -1 for a null key or schedule,
// -2 for a size other than 128, 192 or 256 bits.
int YAVO_AES_set_encrypt_key(const unsigned char *user_key, int bits, AesKeySchedule *key);
int YAVO_AES_set_decrypt_key(const unsigned char *user_key, int bits, AesKeySchedule *key);
void YAVO_AES_encrypt(const unsigned char *in, unsigned char *out, const AesKeySchedule *key);
void YAVO_AES_decrypt(const unsigned char *in, unsigned char *out, const AesKeySchedule *key);

// Carry-less products; every lane is independent.
typedef struct Int128Pair {
    uint64_t lo, hi;
} Int128Pair;
uint64_t clmul_8x8_low(uint64_t a, uint64_t b);
uint64_t clmul_8x4_even(uint64_t a, uint64_t b);
uint64_t clmul_8x4_odd(uint64_t a, uint64_t b);
uint64_t clmul_8x4_packed(uint32_t a, uint32_t b);
uint64_t clmul_16x2_even(uint64_t a, uint64_t b);
uint64_t clmul_16x2_odd(uint64_t a, uint64_t b);
uint64_t clmul_32(uint32_t a, uint32_t b);
Int128Pair clmul_64_gen(uint64_t a, uint64_t b);
