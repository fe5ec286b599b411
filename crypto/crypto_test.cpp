// Hashes, HMAC, cipher refusals, IV generators, key derivation refusal, the
// anti-forensic splitter, the DER codec and RSA key parsing.
#include <errno.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

#include "crypto/akcipher.h"
#include "crypto/cipher.h"
#include "crypto/der.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"
#include "crypto/pbkdf.h"
#include "util/error.h"

namespace {

// The message of a raised error; the slot is emptied for the next call.
std::string take_error(Error *&err)
{
    // The text is copied into the string before the error is freed. With no error raised, the
    // placeholder makes a comparison fail readably instead of following a null pointer.
    std::string s = err ? error_get_pretty(err) : "(no error)";
    error_free(err);
    err = nullptr;
    return s;
}

// Two digits make one byte, so "7856" gives 0x78, 0x56. A leftover odd digit is dropped by the
// loop condition, and an empty string gives an empty vector.
std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        v.push_back((uint8_t)std::stoul(s.substr(i, 2), nullptr, 16));
    }
    return v;
}

// ---------------------------------------------------------------------------
// Hashes

struct HashCase {
    YCryptoHashAlgo alg;
    const char *abc;  // digest of "abc", or null when unsupported
};

// Other tests pick entries by position, 0 for MD5 and 3 for SHA-256, so new rows belong at the
// end.
const HashCase kHashCases[] = {
    {Y_CRYPTO_HASH_ALGO_MD5, "900150983cd24fb0d6963f7d28e17f72"},
    {Y_CRYPTO_HASH_ALGO_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Y_CRYPTO_HASH_ALGO_SHA224, nullptr},
    {Y_CRYPTO_HASH_ALGO_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Y_CRYPTO_HASH_ALGO_SHA384,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {Y_CRYPTO_HASH_ALGO_SHA512,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd4"
     "54d4423643ce80e2a9ac94fa54ca49f"},
    {Y_CRYPTO_HASH_ALGO_RIPEMD160, nullptr},
    {Y_CRYPTO_HASH_ALGO_SM3, nullptr},
};

// Walks the table in both directions: a row with a digest must produce it, and a row without one
// must fail, name the algorithm in its message and be reported as unsupported.
TEST(CryptoHash, AbcVectorsAndRefusals)
{
    for (const auto &c : kHashCases) {
        const char *name = ycrypto_enum_str(&YCryptoHashAlgo_lookup, c.alg);
        SCOPED_TRACE(name);
        char *digest = nullptr;
        Error *err = nullptr;
        int ret = ycrypto_hash_digest(c.alg, "abc", 3, &digest, &err);
        if (c.abc) {
            // The streamed part is evaluated only when the assertion fails, so the error is not
            // consumed on success.
            ASSERT_EQ(ret, 0) << take_error(err);
            EXPECT_STREQ(digest, c.abc);
            // Each digest byte becomes two hex digits: 32 bytes of SHA-256 give 64 characters.
            EXPECT_EQ(strlen(digest), 2 * ycrypto_hash_digest_len(c.alg));
            g_free(digest);
        } else {
            EXPECT_EQ(ret, -1);
            EXPECT_EQ(take_error(err), std::string("Unsupported hash algorithm ") + name);
            EXPECT_FALSE(ycrypto_hash_supports(c.alg));
        }
    }
}

TEST(CryptoHash, VectorAndIncrementalFormsAgree)
{
    // Pieces of 1, 0 and 2 bytes that add up to "abc". The empty one in the middle must neither
    // end the input nor change the digest.
    struct iovec iov[3] = {{(void *)"a", 1}, {(void *)"", 0}, {(void *)"bc", 2}};
    char *digest = nullptr, *b64 = nullptr;
    ASSERT_EQ(ycrypto_hash_digestv(Y_CRYPTO_HASH_ALGO_SHA256, iov, 3, &digest, &error_abort), 0);
    EXPECT_STREQ(digest, kHashCases[3].abc);
    g_free(digest);

    ASSERT_EQ(ycrypto_hash_base64(Y_CRYPTO_HASH_ALGO_SHA1, "abc", 3, &b64, &error_abort), 0);
    // Base64 of the raw 20 digest bytes, not of their hex text: 20 bytes fill 27 characters plus
    // one "=" of padding.
    EXPECT_STREQ(b64, "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    g_free(b64);

    // Splitting the input into "ab" and "c" must give the same digest as hashing it in one call,
    // so state has to carry over between updates.
    YCryptoHash *h = ycrypto_hash_new(Y_CRYPTO_HASH_ALGO_MD5, &error_abort);
    ASSERT_EQ(ycrypto_hash_update(h, "ab", 2, &error_abort), 0);
    ASSERT_EQ(ycrypto_hash_update(h, "c", 1, &error_abort), 0);
    ASSERT_EQ(ycrypto_hash_finalize_digest(h, &digest, &error_abort), 0);
    EXPECT_STREQ(digest, kHashCases[0].abc);
    g_free(digest);
    // Finalizing does not release the context; the caller still frees it. Freeing null must do
    // nothing.
    ycrypto_hash_free(h);
    ycrypto_hash_free(nullptr);
}

TEST(CryptoHash, ResultBufferOfWrongSize)
{
    uint8_t buf[64];
    uint8_t *result = buf;
    // One byte short of a SHA-256 digest. With a non-null result pointer, len states the size of
    // the caller's buffer and is checked before use.
    size_t len = 31;
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_hash_bytes(Y_CRYPTO_HASH_ALGO_SHA256, "abc", 3, &result, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Result buffer size 31 is smaller than hash 32");
    len = 32;
    ASSERT_EQ(ycrypto_hash_bytes(Y_CRYPTO_HASH_ALGO_SHA256, "abc", 3, &result, &len, &error_abort), 0);
    // An unchanged pointer shows that the digest went into the caller's buffer and not into a new
    // allocation.
    EXPECT_EQ(result, buf);
    EXPECT_EQ(buf[0], 0xba);
}

// ---------------------------------------------------------------------------
// HMAC: RFC 4231 cases 1, 2 and 6 for SHA-256 and SHA-512, RFC 2202 case 1
// for MD5 and SHA-1.

struct HmacCase {
    YCryptoHashAlgo alg;
    std::vector<uint8_t> key;
    std::string data;
    const char *mac;
};

TEST(CryptoHmac, RfcVectors)
{
    // The 131-byte key is longer than the block of SHA-256 (64 bytes) and of SHA-512 (128 bytes),
    // so it takes the path where the key itself is hashed first. MD5 has its own 16-byte key
    // because its RFC case uses one, where SHA-1 uses 20 bytes.
    std::vector<uint8_t> k20(20, 0x0b), k16(16, 0x0b), jefe = {'J', 'e', 'f', 'e'}, k131(131, 0xaa);
    const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
    const HmacCase cases[] = {
        {Y_CRYPTO_HASH_ALGO_SHA256, k20, "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Y_CRYPTO_HASH_ALGO_SHA512, k20, "Hi There",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
         "be9d914eeb61f1702e696c203a126854"},
        {Y_CRYPTO_HASH_ALGO_SHA256, jefe, "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Y_CRYPTO_HASH_ALGO_SHA512, jefe, "what do ya want for nothing?",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
         "caeab1a34d4a6b4b636e070a38bce737"},
        {Y_CRYPTO_HASH_ALGO_SHA256, k131, big,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {Y_CRYPTO_HASH_ALGO_SHA512, k131, big,
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
         "95e64f73f63f0aec8b915a985d786598"},
        {Y_CRYPTO_HASH_ALGO_MD5, k16, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {Y_CRYPTO_HASH_ALGO_SHA1, k20, "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    };
    for (const auto &c : cases) {
        // The key is fixed when the context is created, so each case needs a new one.
        YCryptoHmac *h = ycrypto_hmac_new(c.alg, c.key.data(), c.key.size(), &error_abort);
        ASSERT_TRUE(h);
        char *digest = nullptr;
        ASSERT_EQ(ycrypto_hmac_digest(h, c.data.data(), c.data.size(), &digest, &error_abort), 0);
        EXPECT_STREQ(digest, c.mac);
        g_free(digest);
        ycrypto_hmac_free(h);
    }
}

TEST(CryptoHmac, UnsupportedAndWrongBuffer)
{
    Error *err = nullptr;
    uint8_t key[4] = {1, 2, 3, 4};
    // SHA-384 is refused for HMAC although plain hashing supports it two lines below, so support
    // for one says nothing about the other.
    EXPECT_FALSE(ycrypto_hmac_new(Y_CRYPTO_HASH_ALGO_SHA384, key, 4, &err));
    EXPECT_EQ(take_error(err), "Unsupported hmac algorithm sha384");
    EXPECT_TRUE(ycrypto_hash_supports(Y_CRYPTO_HASH_ALGO_SHA384));
    EXPECT_FALSE(ycrypto_hmac_supports(Y_CRYPTO_HASH_ALGO_SHA224));

    YCryptoHmac *h = ycrypto_hmac_new(Y_CRYPTO_HASH_ALGO_SHA256, key, 4, &error_abort);
    uint8_t buf[32];
    uint8_t *result = buf;
    // Half the 32 bytes a SHA-256 MAC needs. The failed call leaves the context with the caller,
    // who still has to free it.
    size_t len = 16;
    EXPECT_EQ(ycrypto_hmac_bytes(h, "x", 1, &result, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Result buffer size 16 is smaller than hmac 32");
    ycrypto_hmac_free(h);
    ycrypto_hmac_free(nullptr);
}

TEST(CryptoRandom, FillsBuffers)
{
    ASSERT_EQ(ycrypto_init(&error_abort), 0);
    uint8_t a[64] = {}, b[64] = {};
    ASSERT_EQ(ycrypto_random_bytes(a, sizeof(a), &error_abort), 0);
    ASSERT_EQ(ycrypto_random_bytes(b, sizeof(b), &error_abort), 0);
    // Both buffers start out as zeros, so a call that reports success without writing would leave
    // them equal and fail here. Two real 64-byte fills match by chance once in 2^512.
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
}

// ---------------------------------------------------------------------------
// Ciphers: argument checks, then the refusal.

TEST(CryptoCipher, LengthsAndRefusals)
{
    // ECB uses no IV; the other three modes take one as long as the cipher block, 16 bytes for
    // AES.
    EXPECT_EQ(ycrypto_cipher_get_iv_len(Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_MODE_ECB), 0u);
    for (auto mode : {Y_CRYPTO_CIPHER_MODE_CBC, Y_CRYPTO_CIPHER_MODE_XTS, Y_CRYPTO_CIPHER_MODE_CTR}) {
        EXPECT_EQ(ycrypto_cipher_get_iv_len(Y_CRYPTO_CIPHER_ALGO_AES_128, mode), 16u);
    }
    // An algorithm out of range is only tried on the IV query, because the key and block length
    // queries would assert and end the run.
    EXPECT_EQ(ycrypto_cipher_get_iv_len((YCryptoCipherAlgo)99, Y_CRYPTO_CIPHER_MODE_CBC), 0u);
    EXPECT_EQ(ycrypto_cipher_get_key_len(Y_CRYPTO_CIPHER_ALGO_3DES), 24u);
    EXPECT_EQ(ycrypto_cipher_get_block_len(Y_CRYPTO_CIPHER_ALGO_CAST5_128), 8u);

    // As long as the largest nkey in the table below, so no case names more bytes than exist.
    uint8_t key[64] = {};
    // Each row is meant to reach one particular check. 13 is the first value past the enumeration.
    // DES with 16 bytes has the right doubled length, 2 * 8, so only the mode rule can refuse it.
    // 32 bytes is a proper AES-256 key but half of what XTS needs. The rows with 64 bytes for XTS
    // and 24 for Twofish-192 pass every check and end at the final refusal.
    struct {
        YCryptoCipherAlgo alg;
        YCryptoCipherMode mode;
        size_t nkey;
        const char *msg;
    } cases[] = {
        {(YCryptoCipherAlgo)13, Y_CRYPTO_CIPHER_MODE_ECB, 16, "Cipher algorithm 13 out of range"},
        {Y_CRYPTO_CIPHER_ALGO_DES, Y_CRYPTO_CIPHER_MODE_XTS, 16, "XTS mode not compatible with DES/3DES"},
        {Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_MODE_XTS, 33, "XTS cipher key length should be a multiple of 2"},
        {Y_CRYPTO_CIPHER_ALGO_AES_256, Y_CRYPTO_CIPHER_MODE_XTS, 32, "Cipher key length 32 should be 64"},
        {Y_CRYPTO_CIPHER_ALGO_AES_256, Y_CRYPTO_CIPHER_MODE_XTS, 64,
         "Unsupported cipher algorithm aes-256, no crypto library enabled in build"},
        {Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_MODE_CBC, 15, "Cipher key length 15 should be 16"},
        {Y_CRYPTO_CIPHER_ALGO_TWOFISH_192, Y_CRYPTO_CIPHER_MODE_CBC, 24,
         "Unsupported cipher algorithm twofish-192, no crypto library enabled in build"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(ycrypto_cipher_new(c.alg, c.mode, key, c.nkey, &err));
        EXPECT_EQ(take_error(err), c.msg);
        EXPECT_FALSE(ycrypto_cipher_supports(c.alg, c.mode));
    }
    ycrypto_cipher_free(nullptr);
}

// ---------------------------------------------------------------------------
// IV generators

TEST(CryptoIvgen, PlainForms)
{
    // The sector number is written little-endian. Sector 2^32 + 1 tells the two forms apart: plain
    // keeps the low 32 bits, giving 1, while plain64 writes all 64 and shows a second 01 at byte
    // 4. The last two rows have an IV shorter than the number, which keeps just the low bytes:
    // 0x12345678 in 2 bytes is 78 56.
    struct {
        YCryptoIVGenAlgo alg;
        size_t niv;
        uint64_t sector;
        const char *iv;
    } cases[] = {
        {Y_CRYPTO_IV_GEN_ALGO_PLAIN, 16, (1ull << 32) + 1, "01000000000000000000000000000000"},
        {Y_CRYPTO_IV_GEN_ALGO_PLAIN64, 16, (1ull << 32) + 1, "01000000010000000000000000000000"},
        {Y_CRYPTO_IV_GEN_ALGO_PLAIN, 2, 0x12345678, "7856"},
        {Y_CRYPTO_IV_GEN_ALGO_PLAIN64, 4, 0x1122334455667788ull, "88776655"},
    };
    for (const auto &c : cases) {
        // The plain forms work from the sector number alone, so a null key of length 0 is
        // accepted.
        YCryptoIVGen *g = ycrypto_ivgen_new(c.alg, Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_HASH_ALGO_SHA256,
                                            nullptr, 0, &error_abort);
        ASSERT_TRUE(g);
        EXPECT_EQ(ycrypto_ivgen_get_algorithm(g), c.alg);
        // Filled with a non-zero pattern, so bytes after the sector number that were not cleared
        // would show up in the comparison.
        std::vector<uint8_t> iv(c.niv, 0xee);
        ASSERT_EQ(ycrypto_ivgen_calculate(g, c.sector, iv.data(), iv.size(), &error_abort), 0);
        EXPECT_EQ(iv, hex(c.iv));
        ycrypto_ivgen_free(g);
    }
}

TEST(CryptoIvgen, UnknownAndEssivRefused)
{
    Error *err = nullptr;
    uint8_t key[32] = {};
    EXPECT_FALSE(ycrypto_ivgen_new((YCryptoIVGenAlgo)3, Y_CRYPTO_CIPHER_ALGO_AES_128,
                                   Y_CRYPTO_HASH_ALGO_SHA256, key, 32, &err));
    EXPECT_EQ(take_error(err), "Unknown block IV generator algorithm 3");
    // A SHA-256 digest is 32 bytes, exactly an AES-256 key, so the length check passes and the
    // message comes from the cipher refusal.
    EXPECT_FALSE(ycrypto_ivgen_new(Y_CRYPTO_IV_GEN_ALGO_ESSIV, Y_CRYPTO_CIPHER_ALGO_AES_256,
                                   Y_CRYPTO_HASH_ALGO_SHA256, key, 32, &err));
    EXPECT_EQ(take_error(err), "Unsupported cipher algorithm aes-256, no crypto library enabled in build");
    // Same cipher, but the hash is unsupported. The message names sm3 and not the cipher, which
    // shows that the hash step comes first.
    EXPECT_FALSE(ycrypto_ivgen_new(Y_CRYPTO_IV_GEN_ALGO_ESSIV, Y_CRYPTO_CIPHER_ALGO_AES_256,
                                   Y_CRYPTO_HASH_ALGO_SM3, key, 32, &err));
    EXPECT_EQ(take_error(err), "Unsupported hash algorithm sm3");
    ycrypto_ivgen_free(nullptr);
}

// ---------------------------------------------------------------------------
// Key derivation and the splitter

TEST(CryptoPbkdf, Refused)
{
    // Built with g_strerror because the system's text for ENOSYS differs between platforms and
    // locales.
    const std::string expected =
        std::string("No crypto library supporting PBKDF in this build: ") + g_strerror(ENOSYS);
    Error *err = nullptr;
    uint8_t out[32];
    EXPECT_FALSE(ycrypto_pbkdf2_supports(Y_CRYPTO_HASH_ALGO_SHA256));
    EXPECT_EQ(ycrypto_pbkdf2(Y_CRYPTO_HASH_ALGO_SHA256, (const uint8_t *)"pw", 2, (const uint8_t *)"salt", 4,
                             1000, out, sizeof(out), &err),
              -1);
    EXPECT_EQ(take_error(err), expected);
    // The result is an unsigned count, so failure is signalled by the largest value where other
    // calls return -1.
    EXPECT_EQ(ycrypto_pbkdf2_count_iters(Y_CRYPTO_HASH_ALGO_SHA256, (const uint8_t *)"pw", 2,
                                         (const uint8_t *)"salt", 4, 32, &err),
              UINT64_MAX);
    EXPECT_EQ(take_error(err), expected);
}

TEST(CryptoAfsplit, DiffusionPieces)
{
    // 50 bytes with SHA-1: two full pieces and one of 10 bytes, piece i
    // being the hash of its big-endian index followed by the piece.
    uint8_t block[50];
    for (int i = 0; i < 50; i++) {
        block[i] = (uint8_t)i;
    }
    // The diffusion overwrites block in place, so the input is saved to compute the expected
    // digests from.
    uint8_t orig[50];
    memcpy(orig, block, 50);
    ASSERT_EQ(ycrypto_afsplit_hash(Y_CRYPTO_HASH_ALGO_SHA1, 50, block, &error_abort), 0);
    for (int piece = 0; piece < 3; piece++) {
        // Gives offsets 0, 20 and 40 with lengths 20, 20 and 10, together the 50 bytes.
        size_t off = 20 * piece, len = piece < 2 ? 20 : 10;
        // Room for a 4-byte index and a full 20-byte piece. Big-endian order puts a small index in
        // the last of the four bytes.
        uint8_t in[24] = {0, 0, 0, (uint8_t)piece};
        memcpy(in + 4, orig + off, len);
        // A null pointer with length 0 asks the hash call to allocate the result, which is why it
        // is freed below.
        uint8_t *digest = nullptr;
        size_t dlen = 0;
        ASSERT_EQ(ycrypto_hash_bytes(Y_CRYPTO_HASH_ALGO_SHA1, (const char *)in, 4 + len, &digest, &dlen,
                                     &error_abort),
                  0);
        // Only len bytes are compared, so for the last piece the second half of the 20-byte digest
        // is left out.
        EXPECT_EQ(memcmp(block + off, digest, len), 0) << "piece " << piece;
        g_free(digest);
    }
}

TEST(CryptoAfsplit, RoundTripAndSensitivity)
{
    const size_t blocklen = 32;
    const uint32_t stripes = 4000;
    uint8_t key[blocklen];
    // Runs from 1 to 218 in steps of 7, so all bytes differ and a swapped or lost one would be
    // noticed.
    for (size_t i = 0; i < blocklen; i++) {
        key[i] = (uint8_t)(i * 7 + 1);
    }
    // The split form takes blocklen bytes for every stripe: 32 * 4000 = 128000.
    std::vector<uint8_t> split(blocklen * stripes);
    ASSERT_EQ(ycrypto_afsplit_encode(Y_CRYPTO_HASH_ALGO_SHA256, blocklen, stripes, key, split.data(),
                                     &error_abort),
              0);
    uint8_t back[blocklen];
    ASSERT_EQ(ycrypto_afsplit_decode(Y_CRYPTO_HASH_ALGO_SHA256, blocklen, stripes, split.data(), back,
                                     &error_abort),
              0);
    EXPECT_EQ(memcmp(back, key, blocklen), 0);
    // Tries the first byte, byte 39493 (32 * 1234 + 5) inside stripe 1234, and the last byte. One
    // flipped bit at any of them must change the recovered key.
    for (size_t pos : {(size_t)0, (size_t)blocklen * 1234 + 5, split.size() - 1}) {
        split[pos] ^= 0x40;
        // Decoding damaged material still succeeds: the splitter cannot tell that its input
        // changed, and the damage shows only as a wrong key.
        ASSERT_EQ(ycrypto_afsplit_decode(Y_CRYPTO_HASH_ALGO_SHA256, blocklen, stripes, split.data(), back,
                                         &error_abort),
                  0);
        EXPECT_NE(memcmp(back, key, blocklen), 0) << pos;
        // A second XOR with the same value restores the byte, so each position is tested alone.
        split[pos] ^= 0x40;
    }
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_afsplit_decode(Y_CRYPTO_HASH_ALGO_RIPEMD160, blocklen, stripes, split.data(), back, &err), -1);
    EXPECT_EQ(take_error(err), "Unsupported hash algorithm ripemd160");
}

// ---------------------------------------------------------------------------
// DER

struct DerDecodeCase {
    // A null msg marks a case that must decode; otherwise it is the exact error text expected.
    std::vector<uint8_t> bytes;
    int result;
    const char *msg;
};

TEST(CryptoDer, DecodeIntegerCases)
{
    // 0x89 announces a length written in nine bytes, more than a 64-bit size can hold.
    std::vector<uint8_t> nine = {0x02, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The first two rows encode the same value with the short and the long length form. In {0x02,
    // 0x82, 0x01} two length bytes are announced and one is present, so the error reports 2, the
    // missing length field. With 0x82, 0x01, 0x00 the length is readable as 256, but one content
    // byte remains, so the error reports 256.
    const DerDecodeCase cases[] = {
        {{0x02, 0x01, 0x05}, 1, nullptr},
        {{0x02, 0x81, 0x01, 0x05}, 1, nullptr},
        {{0x02, 0x80}, -1, "Only definite length format is allowed"},
        {nine, -1, "Invalid byte count of content length: 9"},
        {{}, -1, "Need more data"},
        {{0x02}, -1, "Need more data"},
        {{0x04, 0x01, 0x05}, -1, "Unexpected tag: expected: 2, actual: 4"},
        {{0x02, 0x82, 0x01}, -1, "Invalid content length: 2"},
        {{0x02, 0x82, 0x01, 0x00, 0x05}, -1, "Invalid content length: 256"},
        {{0x02, 0x05, 0x01}, -1, "Invalid content length: 5"},
    };
    for (const auto &c : cases) {
        const uint8_t *p = c.bytes.data();
        size_t left = c.bytes.size();
        Error *err = nullptr;
        // Without a callback the decoder still checks the element, moves the cursor past it and
        // returns the content length.
        int ret = ycrypto_der_decode_int(&p, &left, nullptr, nullptr, &err);
        EXPECT_EQ(ret, c.result);
        if (c.msg) {
            EXPECT_EQ(take_error(err), c.msg);
            // A failed decode must leave both the pointer and the remaining count as they were.
            EXPECT_EQ(p, c.bytes.data());
            EXPECT_EQ(left, c.bytes.size());
        } else {
            EXPECT_EQ(left, 0u);
            // The cursor stops just after the content, so the byte before it is the integer's last
            // one.
            EXPECT_EQ(p[-1], 0x05);
        }
    }
}

TEST(CryptoDer, ShortSequenceKeepsCursor)
{
    // A sequence that claims 3 content bytes when only 2 follow.
    const uint8_t bytes[] = {0x30, 0x03, 0x02, 0x01};
    const uint8_t *p = bytes;
    size_t left = sizeof(bytes);
    Error *err = nullptr;
    EXPECT_EQ(ycrypto_der_decode_seq(&p, &left, nullptr, nullptr, &err), -1);
    EXPECT_EQ(take_error(err), "Invalid content length: 3");
    EXPECT_EQ(p, bytes);
    EXPECT_EQ(left, sizeof(bytes));
    // The cursor being unchanged, another tag may be tried.
    EXPECT_EQ(ycrypto_der_decode_int(&p, &left, nullptr, nullptr, &err), -1);
    // 48 is 0x30, the sequence tag, so the second attempt really started again from the first
    // byte.
    EXPECT_EQ(take_error(err), "Unexpected tag: expected: 2, actual: 48");
}

TEST(CryptoDer, EncodeLengthForms)
{
    // Covers each change of length form. Up to 127 the length is a single byte; from 128 on, a
    // first byte of 0x80 plus a count announces the bytes that follow. 200 needs one (0xc8), 300
    // needs two (0x01 0x2c), and 16777216, which is 2^24, needs four.
    struct {
        size_t len;
        std::vector<uint8_t> header;
    } cases[] = {
        {0, {0x04, 0x00}},
        {127, {0x04, 0x7f}},
        {200, {0x04, 0x81, 0xc8}},
        {300, {0x04, 0x82, 0x01, 0x2c}},
        {16777216, {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> content(c.len, 0x5a);
        YCryptoDerEncoder *ctx = ycrypto_der_encode_ctx_new();
        ycrypto_der_encode_octet_str(ctx, content.data(), content.size());
        // The size has to be asked for before flushing, because the flush also frees the context
        // and expects a buffer of that size.
        size_t total = ycrypto_der_encode_ctx_buffer_len(ctx);
        ASSERT_EQ(total, c.header.size() + c.len);
        std::vector<uint8_t> out(total);
        ycrypto_der_encode_ctx_flush_and_free(ctx, out.data());
        // Only the header bytes are compared here; the content is covered by its length when
        // decoding back.
        EXPECT_TRUE(std::equal(c.header.begin(), c.header.end(), out.begin())) << c.len;
        // And it decodes back.
        const uint8_t *p = out.data();
        size_t left = out.size();
        EXPECT_EQ(ycrypto_der_decode_octet_str(&p, &left, nullptr, nullptr, &error_abort), (int)c.len);
    }
}

TEST(CryptoDer, Pkcs8Export)
{
    const uint8_t key[2] = {0xab, 0xcd};
    uint8_t *out = nullptr;
    size_t len = 0;
    YCryptoAkCipherOptions opts = {};
    opts.alg = Y_CRYPTO_AK_CIPHER_ALGO_RSA;
    ASSERT_EQ(ycrypto_akcipher_export_p8info(&opts, (uint8_t *)key, 2, &out, &len, &error_abort), 0);
    std::vector<uint8_t> got(out, out + len);
    // The adjacent literals join into one string. Its outer length 0x16 is 22 bytes: 3 for the
    // version, 15 for the algorithm identifier and 4 for the key, wrapped as an octet string (04
    // 02 ab cd).
    EXPECT_EQ(got, hex("301602010030" "0d06092a864886f70d0101010500" "0402abcd"));
    g_free(out);
    Error *err = nullptr;
    // A value that is not a known algorithm must be refused with its number in the message.
    opts.alg = (YCryptoAkCipherAlgo)5;
    EXPECT_EQ(ycrypto_akcipher_export_p8info(&opts, (uint8_t *)key, 2, &out, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Unsupported algorithm: 5");
}

// ---------------------------------------------------------------------------
// RSA keys

std::vector<uint8_t> der_seq(const std::vector<std::vector<uint8_t>> &items)
{
    std::vector<uint8_t> body;
    for (const auto &i : items) {
        body.insert(body.end(), i.begin(), i.end());
    }
    std::vector<uint8_t> out = {0x30, (uint8_t)body.size()};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Encodes the bytes exactly as given, adding no sign byte and trimming no zeros, so the tests
// decide the precise form. Like der_seq, it handles contents below 128 bytes.
std::vector<uint8_t> der_int(std::vector<uint8_t> v)
{
    std::vector<uint8_t> out = {0x02, (uint8_t)v.size()};
    out.insert(out.end(), v.begin(), v.end());
    return out;
}

TEST(CryptoRsaKey, ParsesKeys)
{
    // The modulus starts with 0x00 because 0xc3 has its top bit set and would otherwise read as a
    // negative integer.
    auto pub = der_seq({der_int({0x00, 0xc3, 0x11}), der_int({0x01, 0x00, 0x01})});
    YCryptoAkCipherRSAKey *k =
        ycrypto_akcipher_rsakey_parse(Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, pub.data(), pub.size(), &error_abort);
    ASSERT_TRUE(k);
    ASSERT_EQ(k->n.len, 3u);  // the leading zero is kept
    EXPECT_EQ(k->n.data[1], 0xc3);
    EXPECT_EQ(k->e.len, 3u);
    // A public key carries two numbers only, so the private fields stay null.
    EXPECT_FALSE(k->d.data);
    ycrypto_akcipher_rsakey_free(k);

    // The version comes first, then eight integers whose values 1 to 8 equal their position, so a
    // field stored in the wrong place can be recognised.
    std::vector<std::vector<uint8_t>> fields = {der_int({0})};
    for (int i = 0; i < 8; i++) {
        fields.push_back(der_int({(uint8_t)(i + 1)}));
    }
    auto priv = der_seq(fields);
    k = ycrypto_akcipher_rsakey_parse(Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, priv.data(), priv.size(),
                                      &error_abort);
    ASSERT_TRUE(k);
    // u is the last of the eight, so finding 8 here shows that all the earlier fields were
    // consumed in order.
    EXPECT_EQ(k->u.data[0], 8);
    ycrypto_akcipher_rsakey_free(k);

    // Version 1 with other-prime information.
    fields[0] = der_int({1});
    // The extra item is a sequence placed after the eight numbers; version 1 allows it, whereas
    // version 0 permits nothing there.
    fields.push_back(der_seq({der_int({9})}));
    priv = der_seq(fields);
    k = ycrypto_akcipher_rsakey_parse(Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, priv.data(), priv.size(),
                                      &error_abort);
    EXPECT_TRUE(k);
    ycrypto_akcipher_rsakey_free(k);
}

TEST(CryptoRsaKey, RefusesBadKeys)
{
    // A valid version 0 key. Each variant below changes one thing in a copy, so only that change
    // can cause the refusal.
    std::vector<std::vector<uint8_t>> base = {der_int({0})};
    for (int i = 0; i < 8; i++) {
        base.push_back(der_int({(uint8_t)(i + 1)}));
    }
    auto v2 = base;
    v2[0] = der_int({2});
    auto trailing = base;
    trailing.push_back(der_int({9}));
    auto empty_mpi = base;
    // Index 0 is the version, so this replaces the third number with an integer that has no
    // content bytes.
    empty_mpi[3] = {0x02, 0x00};
    // The last key type is outside the enumeration. The row before it has no bytes at all, and the
    // one before that claims 6 content bytes but holds 3.
    struct {
        YCryptoAkCipherKeyType type;
        std::vector<uint8_t> der;
        const char *msg;
    } cases[] = {
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, der_seq(v2), "Invalid rsakey version"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, der_seq(trailing), "Invalid RSA private key"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, der_seq(empty_mpi), "Empty mpi field"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, der_seq({der_int({1}), der_int({2}), der_int({3})}),
         "Invalid RSA public key"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, {0x30, 0x00}, "Empty sequence"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, {0x30, 0x06, 0x02, 0x01, 0x01}, "Invalid content length: 6"},
        {Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, {}, "Need more data"},
        {(YCryptoAkCipherKeyType)7, {0x30, 0x00}, "Unknown key type: 7"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        EXPECT_FALSE(ycrypto_akcipher_rsakey_parse(c.type, c.der.data(), c.der.size(), &err));
        EXPECT_EQ(take_error(err), c.msg);
    }
    // Bytes after the key are refused too, with a reason.
    auto pub = der_seq({der_int({1}), der_int({2})});
    // This byte lies outside the outer sequence, unlike the extra integer above, which sits inside
    // it. Only the presence of an error is checked, not its wording.
    pub.push_back(0);
    Error *err = nullptr;
    EXPECT_FALSE(ycrypto_akcipher_rsakey_parse(Y_CRYPTO_AK_CIPHER_KEY_TYPE_PUBLIC, pub.data(), pub.size(), &err));
    EXPECT_TRUE(err);
    error_free(err);
}

// Feeds every proper prefix of a valid private key to the parser. The outer header promises 35
// bytes (3 for the version and 8 * 4 for the numbers), so anything shorter than the full 37 must
// fail and must set an error.
TEST(CryptoRsaKey, TruncationsNeverReadPastTheBuffer)
{
    std::vector<std::vector<uint8_t>> fields = {der_int({0})};
    for (int i = 0; i < 8; i++) {
        fields.push_back(der_int({(uint8_t)(i + 1), 0x22}));
    }
    auto priv = der_seq(fields);
    // Stops before the full size, because the complete key would parse.
    for (size_t n = 0; n < priv.size(); n++) {
        // A heap copy of exactly n bytes, so a sanitizer run sees overreads.
        uint8_t *copy = (uint8_t *)g_memdup2(priv.data(), n);
        Error *err = nullptr;
        // For n = 0, g_memdup2 returns null, so the first round also covers a null pointer with
        // length 0.
        EXPECT_FALSE(ycrypto_akcipher_rsakey_parse(Y_CRYPTO_AK_CIPHER_KEY_TYPE_PRIVATE, copy, n, &err));
        EXPECT_TRUE(err);
        error_free(err);
        g_free(copy);
    }
}

}  // namespace
