// LUKS version 1: header parsing and checks, key-slot loading, creation,
// key storing and erasing, amendment and reporting.
//
// Every header field comes from a file the user may not control: lengths,
// offsets and names are checked before anything is derived from them.
#include "crypto/block-luks.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/ivgen.h"
#include "crypto/pbkdf.h"
#include "crypto/secret.h"
#include "util/error.h"
#include "util/uuid.h"

namespace {

const uint8_t kLuksMagic[LUKS_MAGIC_LEN] = {'L', 'U', 'K', 'S', 0xBA, 0xBE};

// Per-volume state kept in block->opaque. The enum values are decoded from the header's name
// strings, and key-slot changes rewrite the disk header from the copy held here.
struct LuksState {
    LuksHeader header;
    YCryptoCipherAlgo cipher_alg;
    YCryptoCipherMode cipher_mode;
    YCryptoIVGenAlgo ivgen_alg;
    YCryptoHashAlgo ivgen_hash_alg;
    // The cipher used inside the IV generator. It equals cipher_alg except with ESSIV, where
    // essiv_cipher may pick another key size of the same family.
    YCryptoCipherAlgo ivgen_cipher_alg;
    YCryptoHashAlgo hash_alg;
    // The identifier of the secret, not the password itself; amend_add looks the password up again
    // through it. It stays null after a header-only open.
    char *secret;
};

// Maps a cipher name plus key size to one algorithm, since the name in the header carries no size.
// A zero key_bytes marks an unused entry.
struct CipherNameMap {
    const char *name;
    struct {
        size_t key_bytes;
        YCryptoCipherAlgo alg;
    } sizes[4];
};

const CipherNameMap kCipherNameMap[] = {
    {"aes",
     {{16, Y_CRYPTO_CIPHER_ALGO_AES_128}, {24, Y_CRYPTO_CIPHER_ALGO_AES_192}, {32, Y_CRYPTO_CIPHER_ALGO_AES_256}, {0, {}}}},
    {"cast5", {{16, Y_CRYPTO_CIPHER_ALGO_CAST5_128}, {0, {}}}},
    {"serpent",
     {{16, Y_CRYPTO_CIPHER_ALGO_SERPENT_128},
      {24, Y_CRYPTO_CIPHER_ALGO_SERPENT_192},
      {32, Y_CRYPTO_CIPHER_ALGO_SERPENT_256},
      {0, {}}}},
    {"twofish",
     {{16, Y_CRYPTO_CIPHER_ALGO_TWOFISH_128},
      {24, Y_CRYPTO_CIPHER_ALGO_TWOFISH_192},
      {32, Y_CRYPTO_CIPHER_ALGO_TWOFISH_256},
      {0, {}}}},
};

uint32_t get_be32(const uint8_t *p)
{
    // Each byte is widened to unsigned before the shift, because a promoted int would overflow for
    // a top byte of 0x80 or more. The bytes 00 00 0F C8 give 15 * 256 + 200 = 4040.
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Key material of one slot, in sectors, rounded up to a 4 KiB boundary.
uint64_t splitkey_sectors(const LuksHeader *hdr)
{
    // Widened to 64 bits first, since a key length from the header could overflow a 32-bit
    // product. A 64-byte key with 4000 stripes gives 256000 bytes, 500 sectors of 512 bytes, and
    // (500 + 7) / 8 * 8 = 504 sectors.
    uint64_t bytes = (uint64_t)hdr->master_key_len * LUKS_STRIPES;
    uint64_t sectors = (bytes + LUKS_SECTOR_SIZE - 1) / LUKS_SECTOR_SIZE;
    return (sectors + 7) / 8 * 8;
}

const char *optprefix_or_empty(const char *p) { return p ? p : ""; }

// Returns the position of name in the table. Callers cast it straight to the enum, so the table
// order must match the enum values. An unknown name gives -1.
int lookup_enum(const EnumLookupTable *table, const char *name, const char *what, Error **errp)
{
    for (int i = 0; i < table->size; i++) {
        if (strcmp(table->array[i], name) == 0) {
            return i;
        }
    }
    error_setg(errp, "%s '%s' not supported", what, name);
    return -1;
}

// Takes the size of a single cipher key; for XTS the caller has already halved the length. A size
// of 0 cannot match, because zero entries are skipped, so a header with a zero key length is
// refused here.
bool cipher_name_lookup(const char *name, size_t key_bytes, YCryptoCipherAlgo *alg, Error **errp)
{
    for (const auto &m : kCipherNameMap) {
        if (strcmp(m.name, name) != 0) {
            continue;
        }
        for (const auto &s : m.sizes) {
            if (s.key_bytes && s.key_bytes == key_bytes) {
                *alg = s.alg;
                return true;
            }
        }
    }
    error_setg(errp, "Algorithm '%s' with key size %d bytes not supported", name, (int)key_bytes);
    return false;
}

const char *cipher_alg_to_name(YCryptoCipherAlgo alg)
{
    for (const auto &m : kCipherNameMap) {
        for (const auto &s : m.sizes) {
            // The key_bytes test keeps unused entries out: their alg is zero-initialised and could
            // otherwise equal a real enum value and return the wrong name.
            if (s.key_bytes && s.alg == alg) {
                return m.name;
            }
        }
    }
    return nullptr;
}

// The cipher that keys the ESSIV generator.
bool essiv_cipher(YCryptoCipherAlgo cipher, YCryptoHashAlgo hash, YCryptoCipherAlgo *out, Error **errp)
{
    // ESSIV keys its cipher with a hash of the volume key, so that cipher must take a key as long
    // as the digest. AES-128 with SHA-256 has 16 against 32 bytes, so the family search below
    // returns AES-256.
    size_t digest_len = ycrypto_hash_digest_len(hash);
    size_t key_bytes = ycrypto_cipher_get_key_len(cipher);
    if (digest_len == key_bytes) {
        *out = cipher;
        return true;
    }
    struct Family {
        const char *label;
        YCryptoCipherAlgo members[3];
    };
    static const Family families[] = {
        {"AES", {Y_CRYPTO_CIPHER_ALGO_AES_128, Y_CRYPTO_CIPHER_ALGO_AES_192, Y_CRYPTO_CIPHER_ALGO_AES_256}},
        {"Serpent",
         {Y_CRYPTO_CIPHER_ALGO_SERPENT_128, Y_CRYPTO_CIPHER_ALGO_SERPENT_192, Y_CRYPTO_CIPHER_ALGO_SERPENT_256}},
        {"Twofish",
         {Y_CRYPTO_CIPHER_ALGO_TWOFISH_128, Y_CRYPTO_CIPHER_ALGO_TWOFISH_192, Y_CRYPTO_CIPHER_ALGO_TWOFISH_256}},
    };
    for (const auto &f : families) {
        bool member = false;
        for (auto m : f.members) {
            member |= m == cipher;
        }
        if (!member) {
            continue;
        }
        for (auto m : f.members) {
            if (ycrypto_cipher_get_key_len(m) == digest_len) {
                *out = m;
                return true;
            }
        }
        // The family is known but lacks the size, as with a 20-byte SHA-1 digest and AES, whose
        // sizes are 16, 24 and 32.
        error_setg(errp, "No %s cipher with key size %zu available", f.label, digest_len);
        return false;
    }
    error_setg(errp, "Cipher %s not supported with essiv", ycrypto_enum_str(&YCryptoCipherAlgo_lookup, cipher));
    return false;
}

bool nul_terminated(const char *field, size_t width) { return memchr(field, '\0', width) != nullptr; }

// Has to pass before parse_names, which reads the name fields as C strings, and before load_key,
// which uses the slot fields for sizes and offsets. With detached set, comparisons against the
// payload offset are dropped.
bool check_header(const LuksHeader *hdr, bool detached, Error **errp)
{
    if (memcmp(hdr->magic, kLuksMagic, LUKS_MAGIC_LEN) != 0) {
        error_setg(errp, "Volume is not in LUKS format");
        return false;
    }
    if (hdr->version != 1) {
        error_setg(errp, "LUKS version %u is not supported", hdr->version);
        return false;
    }
    if (!nul_terminated(hdr->cipher_name, LUKS_CIPHER_NAME_LEN)) {
        error_setg(errp, "LUKS header cipher name is not NUL terminated");
        return false;
    }
    if (!nul_terminated(hdr->cipher_mode, LUKS_CIPHER_MODE_LEN)) {
        error_setg(errp, "LUKS header cipher mode is not NUL terminated");
        return false;
    }
    if (!nul_terminated(hdr->hash_spec, LUKS_HASH_SPEC_LEN)) {
        error_setg(errp, "LUKS header hash spec is not NUL terminated");
        return false;
    }
    // Sectors 0 to 7 are the first 4 KiB, kept for the header, so neither payload nor key material
    // may start below sector 8.
    if (!detached && hdr->payload_offset_sector < 8) {
        error_setg(errp, "LUKS payload is overlapping with the header");
        return false;
    }
    if (hdr->mk_digest_iterations == 0) {
        error_setg(errp, "LUKS key iteration count is zero");
        return false;
    }
    uint64_t sk = splitkey_sectors(hdr);
    for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        const LuksKeySlot *s = &hdr->key_slots[i];
        // Stripes and offsets are checked for inactive slots too, because storing a key later
        // reuses the values already in the header.
        if (s->stripes != LUKS_STRIPES) {
            error_setg(errp, "Keyslot %zu is corrupted (stripes %d != %d)", i, (int)s->stripes, LUKS_STRIPES);
            return false;
        }
        if (s->active != LUKS_KEY_SLOT_ACTIVE && s->active != LUKS_KEY_SLOT_INACTIVE) {
            error_setg(errp, "Keyslot %zu state (active/disable) is corrupted", i);
            return false;
        }
        if (s->active == LUKS_KEY_SLOT_ACTIVE && s->iterations == 0) {
            error_setg(errp, "Keyslot %zu iteration count is zero", i);
            return false;
        }
        if (s->key_offset_sector < 8) {
            error_setg(errp, "Keyslot %zu is overlapping with the LUKS header", i);
            return false;
        }
        // The sum is done in 64 bits so that an offset near the 32-bit maximum cannot wrap. Ending
        // exactly at the payload is allowed: 3536 + 504 = 4040 passes for a payload at 4040.
        if (!detached && (uint64_t)s->key_offset_sector + sk > hdr->payload_offset_sector) {
            error_setg(errp, "Keyslot %zu is overlapping with the encrypted payload", i);
            return false;
        }
        if (sk == 0) {
            continue;
        }
        // Inclusive first and last sectors. With sk = 504, a slot at 8 covers 8 to 511 and one at
        // 512 covers 512 to 1015, so they touch without overlapping. Starting j at i + 1 tests
        // each pair once.
        uint64_t a0 = s->key_offset_sector, a1 = a0 + sk - 1;
        for (size_t j = i + 1; j < LUKS_NUM_KEY_SLOTS; j++) {
            uint64_t b0 = hdr->key_slots[j].key_offset_sector, b1 = b0 + sk - 1;
            if (a0 <= b1 && b0 <= a1) {
                error_setg(errp, "Keyslots %zu and %zu are overlapping in the header", i, j);
                return false;
            }
        }
    }
    return true;
}

// Turns the header's strings into enum values in st. The cipher_mode field holds a mode, an IV
// generator and an optional hash: cbc-essiv:sha256 splits at the first dash into cbc and
// essiv:sha256, then at the colon into essiv and sha256.
bool parse_names(LuksState *st, Error **errp)
{
    const LuksHeader *hdr = &st->header;
    const char *dash = strchr(hdr->cipher_mode, '-');
    if (!dash) {
        error_setg(errp, "Unexpected cipher mode string format '%s'", hdr->cipher_mode);
        return false;
    }
    g_autofree char *mode = g_strndup(hdr->cipher_mode, dash - hdr->cipher_mode);
    // A private copy, because the colon is overwritten with a NUL below and the header must stay
    // unchanged for a later rewrite to disk.
    g_autofree char *ivgen = g_strdup(dash + 1);
    bool has_ivhash = false;
    char *colon = strchr(ivgen, ':');
    // Gives the field a defined value when no hash is named. ESSIV, which needs a real one, is
    // refused further down in that case.
    st->ivgen_hash_alg = Y_CRYPTO_HASH_ALGO_MD5;
    if (colon) {
        *colon = '\0';
        int h = lookup_enum(&YCryptoHashAlgo_lookup, colon + 1, "Hash algorithm", errp);
        if (h < 0) {
            return false;
        }
        st->ivgen_hash_alg = (YCryptoHashAlgo)h;
        has_ivhash = true;
    }
    int m = lookup_enum(&YCryptoCipherMode_lookup, mode, "Cipher mode", errp);
    if (m < 0) {
        return false;
    }
    st->cipher_mode = (YCryptoCipherMode)m;
    size_t key_bytes = hdr->master_key_len;
    // XTS uses two keys of equal size, both held in the master key. A 64-byte master key therefore
    // means 32 bytes per key, which selects AES-256 for the name aes.
    if (st->cipher_mode == Y_CRYPTO_CIPHER_MODE_XTS) {
        key_bytes /= 2;
    }
    if (!cipher_name_lookup(hdr->cipher_name, key_bytes, &st->cipher_alg, errp)) {
        return false;
    }
    int h = lookup_enum(&YCryptoHashAlgo_lookup, hdr->hash_spec, "Hash algorithm", errp);
    if (h < 0) {
        return false;
    }
    st->hash_alg = (YCryptoHashAlgo)h;
    int iv = lookup_enum(&YCryptoIVGenAlgo_lookup, ivgen, "IV generator", errp);
    if (iv < 0) {
        return false;
    }
    st->ivgen_alg = (YCryptoIVGenAlgo)iv;
    if (st->ivgen_alg == Y_CRYPTO_IV_GEN_ALGO_ESSIV) {
        if (!has_ivhash) {
            error_setg(errp, "Missing IV generator hash name");
            return false;
        }
        return essiv_cipher(st->cipher_alg, st->ivgen_hash_alg, &st->ivgen_cipher_alg, errp);
    }
    st->ivgen_cipher_alg = st->cipher_alg;
    return true;
}

// 1 found, 0 not this slot, -1 hard failure.
int load_key(YCryptoBlock *block, size_t slot_idx, const char *password, uint8_t *masterkey,
             YCryptoBlockReader readfunc, void *opaque, Error **errp)
{
    // The password is stretched into a slot key, that key decrypts the split material, the pieces
    // are merged into masterkey, and a digest decides. masterkey needs room for master_key_len
    // bytes and may hold a wrong candidate after a return of 0.
    LuksState *st = (LuksState *)block->opaque;
    const LuksKeySlot *slot = &st->header.key_slots[slot_idx];
    size_t mklen = st->header.master_key_len;
    if (slot->active != LUKS_KEY_SLOT_ACTIVE) {
        return 0;
    }
    int ret = -1;
    size_t splitlen = mklen * slot->stripes;
    uint8_t *possiblekey = (uint8_t *)g_malloc0(mklen ? mklen : 1);
    uint8_t *splitkey = nullptr;
    YCryptoCipher *cipher = nullptr;
    YCryptoIVGen *ivgen = nullptr;
    uint8_t digest[LUKS_DIGEST_LEN];
    size_t niv;

    if (ycrypto_pbkdf2(st->hash_alg, (const uint8_t *)password, strlen(password), slot->salt, LUKS_SALT_LEN,
                       slot->iterations, possiblekey, mklen, errp) < 0) {
        goto out;
    }
    splitkey = (uint8_t *)g_malloc0(splitlen ? splitlen : 1);
    if (readfunc(block, (size_t)slot->key_offset_sector * LUKS_SECTOR_SIZE, splitkey, splitlen, opaque, errp) < 0) {
        goto out;
    }
    cipher = ycrypto_cipher_new(st->cipher_alg, st->cipher_mode, possiblekey, mklen, errp);
    if (!cipher) {
        goto out;
    }
    niv = ycrypto_cipher_get_iv_len(st->cipher_alg, st->cipher_mode);
    ivgen = ycrypto_ivgen_new(st->ivgen_alg, st->ivgen_cipher_alg, st->ivgen_hash_alg, possiblekey, mklen, errp);
    if (!ivgen) {
        goto out;
    }
    // The offset for the IVs starts at 0 wherever the slot lies, and ycrypto_block_luks_store_key
    // encrypts with the same start. Merging needs decrypted pieces and the digest needs the merged
    // key, so these calls cannot be reordered.
    if (ycrypto_block_cipher_decrypt_helper(cipher, niv, ivgen, LUKS_SECTOR_SIZE, 0, splitkey,
                                            splitlen, errp) < 0 ||
        ycrypto_afsplit_decode(st->hash_alg, mklen, slot->stripes, splitkey, masterkey, errp) < 0 ||
        ycrypto_pbkdf2(st->hash_alg, masterkey, mklen, st->header.mk_digest_salt, LUKS_SALT_LEN,
                       st->header.mk_digest_iterations, digest, LUKS_DIGEST_LEN, errp) < 0) {
        goto out;
    }
    // A wrong password need not make any step above fail; it just yields a different key. This
    // comparison with the stored digest is what tells the two cases apart.
    ret = memcmp(digest, st->header.mk_digest, LUKS_DIGEST_LEN) == 0 ? 1 : 0;
out:
    ycrypto_ivgen_free(ivgen);
    ycrypto_cipher_free(cipher);
    memset(possiblekey, 0, mklen);
    g_free(possiblekey);
    if (splitkey) {
        memset(splitkey, 0, splitlen);
        g_free(splitkey);
    }
    return ret;
}

// Finds the master key for a password; false with the error set when no
// slot yields it.
bool find_key(YCryptoBlock *block, const char *password, uint8_t *masterkey, YCryptoBlockReader readfunc,
              void *opaque, Error **errp)
{
    // Slots are tried in index order and the first match wins. Leftovers of a failed slot in
    // masterkey are overwritten by the next match. A hard failure ends the search, because errp is
    // already set.
    for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        int r = load_key(block, i, password, masterkey, readfunc, opaque, errp);
        if (r < 0) {
            return false;
        }
        if (r > 0) {
            return true;
        }
    }
    error_setg(errp, "Invalid password, cannot unlock any keyslot");
    return false;
}

void set_geometry(YCryptoBlock *block, const LuksHeader *hdr)
{
    block->sector_size = LUKS_SECTOR_SIZE;
    block->payload_offset = (uint64_t)hdr->payload_offset_sector * LUKS_SECTOR_SIZE;
    // Offset 0 is how the header records a payload stored elsewhere; luks_create writes the same 0
    // for a detached header.
    block->detached_header = hdr->payload_offset_sector == 0;
}

bool setup_data_cipher(YCryptoBlock *block, LuksState *st, const uint8_t *masterkey, Error **errp)
{
    size_t mklen = st->header.master_key_len;
    block->kdfhash = st->hash_alg;
    block->niv = ycrypto_cipher_get_iv_len(st->cipher_alg, st->cipher_mode);
    block->ivgen = ycrypto_ivgen_new(st->ivgen_alg, st->ivgen_cipher_alg, st->ivgen_hash_alg, masterkey,
                                     mklen, errp);
    if (!block->ivgen) {
        return false;
    }
    if (ycrypto_block_init_cipher(block, st->cipher_alg, st->cipher_mode, masterkey, mklen, errp) < 0) {
        // Leaves the block with a null generator rather than a freed one, so later clean-up cannot
        // release it twice.
        ycrypto_ivgen_free(block->ivgen);
        block->ivgen = nullptr;
        return false;
    }
    return true;
}

// Accepts a block without state and may be called twice, as opaque is reset. The secret string has
// to be freed before the memset, which clears the pointer to it.
void free_state(YCryptoBlock *block)
{
    LuksState *st = (LuksState *)block->opaque;
    if (st) {
        g_free(st->secret);
        memset(st, 0, sizeof(*st));
        g_free(st);
    }
    block->opaque = nullptr;
}

// Checks the header, then finds the master key by password and sets up the data cipher. A
// header-only open needs no secret and stops once the names are decoded and the geometry is set,
// so it leaves no cipher for payload access.
int luks_open(YCryptoBlock *block, YCryptoBlockOpenOptions *options, const char *optprefix,
              YCryptoBlockReader readfunc, void *opaque, unsigned int flags, Error **errp)
{
    g_autofree char *password = nullptr;
    bool header_only = flags & YCRYPTO_BLOCK_OPEN_HEADER_ONLY;
    if (!header_only) {
        if (!options->u.luks.key_secret) {
            error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix_or_empty(optprefix));
            return -1;
        }
        password = ycrypto_secret_lookup_as_utf8(options->u.luks.key_secret, errp);
        if (!password) {
            return -1;
        }
    }
    LuksState *st = g_new0(LuksState, 1);
    block->opaque = st;
    uint8_t raw[LUKS_HEADER_SIZE];
    uint8_t *masterkey = nullptr;
    if (readfunc(block, 0, raw, sizeof(raw), opaque, errp) < 0) {
        goto fail;
    }
    luks_header_from_disk(&st->header, raw);
    if (!check_header(&st->header, flags & YCRYPTO_BLOCK_OPEN_SEPARATE_HEADER, errp) || !parse_names(st, errp)) {
        goto fail;
    }
    if (header_only) {
        set_geometry(block, &st->header);
        return 0;
    }
    // Allocated only now, because parse_names has matched master_key_len against a known key size.
    // A huge length in the header is refused before it can size this buffer.
    masterkey = (uint8_t *)g_malloc0(st->header.master_key_len);
    if (!find_key(block, password, masterkey, readfunc, opaque, errp) ||
        !setup_data_cipher(block, st, masterkey, errp)) {
        goto fail;
    }
    st->secret = g_strdup(options->u.luks.key_secret);
    set_geometry(block, &st->header);
    memset(masterkey, 0, st->header.master_key_len);
    g_free(masterkey);
    memset(password, 0, strlen(password));
    return 0;
fail:
    if (masterkey) {
        memset(masterkey, 0, st->header.master_key_len);
        g_free(masterkey);
    }
    if (password) {
        memset(password, 0, strlen(password));
    }
    free_state(block);
    return -1;
}

// PBKDF2 iterations for a time budget; false with the error set.
bool scale_iterations(uint64_t iters_per_sec, uint64_t iter_time, uint64_t divisor, uint32_t *out,
                      Error **errp)
{
    if (iter_time && iters_per_sec > UINT64_MAX / iter_time) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu too large to scale",
                         (unsigned long long)iters_per_sec);
        return false;
    }
    // The divisor fixes the unit of iter_time. At 1600000 iterations per second and a time of
    // 2000, a divisor of 1000 gives 3200000 and one of 8000 gives 400000.
    uint64_t iters = iters_per_sec * iter_time / divisor;
    // The header stores the count in 32 bits, so a larger value is an error rather than being cut.
    // Counts below 1000 are raised to 1000, which also covers an iter_time of 0.
    if (iters > UINT32_MAX) {
        error_setg_errno(errp, ERANGE, "PBKDF iterations %llu larger than %u", (unsigned long long)iters,
                         UINT32_MAX);
        return false;
    }
    *out = iters < 1000 ? 1000 : (uint32_t)iters;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header conversion

void luks_header_from_disk(LuksHeader *hdr, const uint8_t *buf)
{
    // Fields are converted one by one because the integers are big-endian on disk. buf must hold
    // LUKS_HEADER_SIZE bytes. Nothing is validated here; check_header does that on the result.
    memcpy(hdr->magic, buf, LUKS_MAGIC_LEN);
    hdr->version = (uint16_t)((buf[6] << 8) | buf[7]);
    memcpy(hdr->cipher_name, buf + 8, LUKS_CIPHER_NAME_LEN);
    memcpy(hdr->cipher_mode, buf + 40, LUKS_CIPHER_MODE_LEN);
    memcpy(hdr->hash_spec, buf + 72, LUKS_HASH_SPEC_LEN);
    hdr->payload_offset_sector = get_be32(buf + 104);
    hdr->master_key_len = get_be32(buf + 108);
    memcpy(hdr->mk_digest, buf + 112, LUKS_DIGEST_LEN);
    memcpy(hdr->mk_digest_salt, buf + 132, LUKS_SALT_LEN);
    hdr->mk_digest_iterations = get_be32(buf + 164);
    memcpy(hdr->uuid, buf + 168, LUKS_UUID_LEN);
    for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        // The slot table follows 208 bytes of fixed fields. With 48 bytes per slot, slot 1 starts
        // at 256 and slot 7 at 544, ending at 592.
        const uint8_t *s = buf + 208 + LUKS_KEY_SLOT_SIZE * i;
        LuksKeySlot *k = &hdr->key_slots[i];
        k->active = get_be32(s);
        k->iterations = get_be32(s + 4);
        memcpy(k->salt, s + 8, LUKS_SALT_LEN);
        k->key_offset_sector = get_be32(s + 40);
        k->stripes = get_be32(s + 44);
    }
}

void luks_header_to_disk(const LuksHeader *hdr, uint8_t *buf)
{
    // Cleared first because write_header passes an uninitialised stack buffer, and bytes not
    // covered by a field would otherwise reach the disk. The offsets below must mirror
    // luks_header_from_disk.
    memset(buf, 0, LUKS_HEADER_SIZE);
    memcpy(buf, hdr->magic, LUKS_MAGIC_LEN);
    buf[6] = (uint8_t)(hdr->version >> 8);
    buf[7] = (uint8_t)hdr->version;
    memcpy(buf + 8, hdr->cipher_name, LUKS_CIPHER_NAME_LEN);
    memcpy(buf + 40, hdr->cipher_mode, LUKS_CIPHER_MODE_LEN);
    memcpy(buf + 72, hdr->hash_spec, LUKS_HASH_SPEC_LEN);
    put_be32(buf + 104, hdr->payload_offset_sector);
    put_be32(buf + 108, hdr->master_key_len);
    memcpy(buf + 112, hdr->mk_digest, LUKS_DIGEST_LEN);
    memcpy(buf + 132, hdr->mk_digest_salt, LUKS_SALT_LEN);
    put_be32(buf + 164, hdr->mk_digest_iterations);
    memcpy(buf + 168, hdr->uuid, LUKS_UUID_LEN);
    for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        uint8_t *s = buf + 208 + LUKS_KEY_SLOT_SIZE * i;
        const LuksKeySlot *k = &hdr->key_slots[i];
        put_be32(s, k->active);
        put_be32(s + 4, k->iterations);
        memcpy(s + 8, k->salt, LUKS_SALT_LEN);
        put_be32(s + 40, k->key_offset_sector);
        put_be32(s + 44, k->stripes);
    }
}

// ---------------------------------------------------------------------------
// Key slots

namespace {

int write_header(YCryptoBlock *block, YCryptoBlockWriter writefunc, void *opaque, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    uint8_t raw[LUKS_HEADER_SIZE];
    luks_header_to_disk(&st->header, raw);
    return writefunc(block, 0, raw, sizeof(raw), opaque, errp);
}

}  // namespace

// Puts the master key into one slot under a password, the reverse of load_key. slot_idx is not
// range-checked, so callers must pass a valid index, and the slot's stripes and offset must
// already be set.
int ycrypto_block_luks_store_key(YCryptoBlock *block, unsigned int slot_idx, const char *password,
                                 uint8_t *masterkey, uint64_t iter_time, YCryptoBlockWriter writefunc,
                                 void *opaque, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    LuksKeySlot *slot = &st->header.key_slots[slot_idx];
    size_t mklen = st->header.master_key_len;
    size_t splitlen = mklen * slot->stripes;
    uint8_t *slotkey = (uint8_t *)g_malloc0(mklen);
    uint8_t *splitkey = nullptr;
    YCryptoCipher *cipher = nullptr;
    YCryptoIVGen *ivgen = nullptr;
    int ret = -1;
    uint64_t ips;
    size_t niv;
    uint32_t iters;

    if (ycrypto_random_bytes(slot->salt, LUKS_SALT_LEN, errp) < 0) {
        goto out;
    }
    ips = ycrypto_pbkdf2_count_iters(st->hash_alg, (const uint8_t *)password, strlen(password), slot->salt,
                                     LUKS_SALT_LEN, mklen, errp);
    // UINT64_MAX is the error value of the count call. iter_time is in milliseconds, so dividing
    // by 1000 turns a rate per second into a count for the requested time.
    if (ips == UINT64_MAX || !scale_iterations(ips, iter_time, 1000, &iters, errp)) {
        goto out;
    }
    slot->iterations = iters;
    if (ycrypto_pbkdf2(st->hash_alg, (const uint8_t *)password, strlen(password), slot->salt, LUKS_SALT_LEN,
                       slot->iterations, slotkey, mklen, errp) < 0) {
        goto out;
    }
    cipher = ycrypto_cipher_new(st->cipher_alg, st->cipher_mode, slotkey, mklen, errp);
    if (!cipher) {
        goto out;
    }
    niv = ycrypto_cipher_get_iv_len(st->cipher_alg, st->cipher_mode);
    ivgen = ycrypto_ivgen_new(st->ivgen_alg, st->ivgen_cipher_alg, st->ivgen_hash_alg, slotkey, mklen, errp);
    if (!ivgen) {
        goto out;
    }
    splitkey = (uint8_t *)g_malloc0(splitlen);
    // The master key is spread over the stripes, encrypted in place and written. The header
    // follows only if this succeeds, so a slot that was inactive is not marked active on disk
    // before its key material is there.
    if (ycrypto_afsplit_encode(st->hash_alg, mklen, slot->stripes, masterkey, splitkey, errp) < 0 ||
        ycrypto_block_cipher_encrypt_helper(cipher, niv, ivgen, LUKS_SECTOR_SIZE, 0, splitkey,
                                            splitlen, errp) < 0 ||
        writefunc(block, (size_t)slot->key_offset_sector * LUKS_SECTOR_SIZE, splitkey, splitlen, opaque,
                  errp) < 0) {
        goto out;
    }
    slot->active = LUKS_KEY_SLOT_ACTIVE;
    if (write_header(block, writefunc, opaque, errp) < 0) {
        goto out;
    }
    ret = 0;
out:
    ycrypto_ivgen_free(ivgen);
    ycrypto_cipher_free(cipher);
    memset(slotkey, 0, mklen);
    g_free(slotkey);
    if (splitkey) {
        memset(splitkey, 0, splitlen);
        g_free(splitkey);
    }
    return ret;
}

// First the header loses the slot's salt and iteration count, then the key material is overwritten
// repeatedly. Offset and stripes stay, so the slot can be filled again. The result is -1 if one
// step failed, even when later ones succeeded.
int ycrypto_block_luks_erase_key(YCryptoBlock *block, unsigned int slot_idx, YCryptoBlockWriter writefunc,
                                 void *opaque, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    LuksKeySlot *slot = &st->header.key_slots[slot_idx];
    size_t splitlen = (size_t)st->header.master_key_len * slot->stripes;
    Error *local_err = nullptr;
    int ret = 0;

    memset(slot->salt, 0, LUKS_SALT_LEN);
    slot->iterations = 0;
    slot->active = LUKS_KEY_SLOT_INACTIVE;
    if (write_header(block, writefunc, opaque, &local_err) < 0) {
        // Reported, but the key material is wiped all the same.
        error_propagate(errp, local_err);
        local_err = nullptr;
        ret = -1;
    }
    uint8_t *garbage = (uint8_t *)g_malloc0(splitlen ? splitlen : 1);
    for (int pass = 0; pass < 40; pass++) {
        // If random bytes fail on the first pass, the buffer, which was allocated zeroed, is still
        // written so that the old material is overwritten. On a later pass that has already
        // happened, and the loop stops.
        if (ycrypto_random_bytes(garbage, splitlen, &local_err) < 0) {
            if (ret == 0) {
                error_propagate(errp, local_err);
            } else {
                error_free(local_err);
            }
            local_err = nullptr;
            ret = -1;
            if (pass > 0) {
                break;
            }
        }
        if (writefunc(block, (size_t)slot->key_offset_sector * LUKS_SECTOR_SIZE, garbage, splitlen, opaque,
                      &local_err) < 0) {
            if (ret == 0) {
                error_propagate(errp, local_err);
            } else {
                error_free(local_err);
            }
            ret = -1;
            break;
        }
    }
    memset(garbage, 0, splitlen);
    g_free(garbage);
    return ret;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

// Picks defaults, makes a random master key and its digest, lays out the slots and stores the
// password in slot 0. That last store also writes the header for the first time, so the header
// fields must be complete by then.
int luks_create(YCryptoBlock *block, YCryptoBlockCreateOptions *options, const char *optprefix,
                YCryptoBlockHeaderInit initfunc, YCryptoBlockWriter writefunc, void *opaque, Error **errp)
{
    YCryptoBlockCreateOptionsLUKS o = options->u.luks;
    uint64_t iter_time = o.has_iter_time ? (uint64_t)o.iter_time : 2000;
    YCryptoCipherAlgo cipher_alg = o.has_cipher_alg ? o.cipher_alg : Y_CRYPTO_CIPHER_ALGO_AES_256;
    YCryptoCipherMode cipher_mode = o.has_cipher_mode ? o.cipher_mode : Y_CRYPTO_CIPHER_MODE_XTS;
    YCryptoIVGenAlgo ivgen_alg = o.has_ivgen_alg ? o.ivgen_alg : Y_CRYPTO_IV_GEN_ALGO_PLAIN64;
    YCryptoHashAlgo hash_alg = o.has_hash_alg ? o.hash_alg : Y_CRYPTO_HASH_ALGO_SHA256;
    bool has_ivhash = o.has_ivgen_hash_alg;
    YCryptoHashAlgo ivgen_hash = o.ivgen_hash_alg;
    // ESSIV cannot work without a hash, so SHA-256 is filled in. With other generators a hash
    // given by the caller still goes into the mode string.
    if (ivgen_alg == Y_CRYPTO_IV_GEN_ALGO_ESSIV && !has_ivhash) {
        ivgen_hash = Y_CRYPTO_HASH_ALGO_SHA256;
        has_ivhash = true;
    }
    if (!o.key_secret) {
        error_setg(errp, "Parameter '%skey-secret' is required for cipher", optprefix_or_empty(optprefix));
        return -1;
    }
    if ((int)cipher_alg < 0 || cipher_alg >= Y_CRYPTO_CIPHER_ALGO__MAX) {
        error_setg(errp, "Cipher algorithm %d out of range", (int)cipher_alg);
        return -1;
    }
    g_autofree char *password = ycrypto_secret_lookup_as_utf8(o.key_secret, errp);
    if (!password) {
        return -1;
    }
    LuksState *st = g_new0(LuksState, 1);
    block->opaque = st;
    LuksHeader *hdr = &st->header;
    memcpy(hdr->magic, kLuksMagic, LUKS_MAGIC_LEN);
    hdr->version = 1;
    YavoUUID uuid;
    yavo_uuid_generate(&uuid);
    yavo_uuid_unparse(&uuid, hdr->uuid);

    const char *cipher_name = cipher_alg_to_name(cipher_alg);
    g_autofree char *mode_spec = nullptr;
    const char *hash_name = ycrypto_enum_str(&YCryptoHashAlgo_lookup, hash_alg);
    uint8_t *masterkey = nullptr;
    size_t mklen = 0;
    uint64_t sk;
    if (!cipher_name) {
        error_setg(errp, "Algorithm '%s' not supported", ycrypto_enum_str(&YCryptoCipherAlgo_lookup, cipher_alg));
        goto fail;
    }
    if (has_ivhash) {
        mode_spec = g_strdup_printf("%s-%s:%s", ycrypto_enum_str(&YCryptoCipherMode_lookup, cipher_mode),
                                    ycrypto_enum_str(&YCryptoIVGenAlgo_lookup, ivgen_alg),
                                    ycrypto_enum_str(&YCryptoHashAlgo_lookup, ivgen_hash));
    } else {
        mode_spec = g_strdup_printf("%s-%s", ycrypto_enum_str(&YCryptoCipherMode_lookup, cipher_mode),
                                    ycrypto_enum_str(&YCryptoIVGenAlgo_lookup, ivgen_alg));
    }
    // Comparing with >= leaves room for the terminating NUL, which check_header insists on when
    // the volume is opened. The strcpy calls below rely on these three tests.
    if (strlen(cipher_name) >= LUKS_CIPHER_NAME_LEN) {
        error_setg(errp, "Cipher name '%s' is too long for LUKS header", cipher_name);
        goto fail;
    }
    if (strlen(mode_spec) >= LUKS_CIPHER_MODE_LEN) {
        error_setg(errp, "Cipher mode '%s' is too long for LUKS header", mode_spec);
        goto fail;
    }
    if (strlen(hash_name) >= LUKS_HASH_SPEC_LEN) {
        error_setg(errp, "Hash name '%s' is too long for LUKS header", hash_name);
        goto fail;
    }
    strcpy(hdr->cipher_name, cipher_name);
    strcpy(hdr->cipher_mode, mode_spec);
    strcpy(hdr->hash_spec, hash_name);
    st->cipher_alg = cipher_alg;
    st->cipher_mode = cipher_mode;
    st->ivgen_alg = ivgen_alg;
    st->ivgen_hash_alg = ivgen_hash;
    st->hash_alg = hash_alg;
    if (ivgen_alg == Y_CRYPTO_IV_GEN_ALGO_ESSIV) {
        if (!essiv_cipher(cipher_alg, ivgen_hash, &st->ivgen_cipher_alg, errp)) {
            goto fail;
        }
    } else {
        st->ivgen_cipher_alg = cipher_alg;
    }
    // XTS needs two keys, so AES-256 gives 32 * 2 = 64 bytes; parse_names halves the length again
    // on open.
    mklen = ycrypto_cipher_get_key_len(cipher_alg) * (cipher_mode == Y_CRYPTO_CIPHER_MODE_XTS ? 2 : 1);
    hdr->master_key_len = (uint32_t)mklen;
    masterkey = (uint8_t *)g_malloc0(mklen ? mklen : 1);
    if (ycrypto_random_bytes(hdr->mk_digest_salt, LUKS_SALT_LEN, errp) < 0 ||
        ycrypto_random_bytes(masterkey, mklen, errp) < 0 || !setup_data_cipher(block, st, masterkey, errp)) {
        goto fail;
    }
    {
        // The divisor 8000 below is 1000 for milliseconds times 8, so the master key digest gets
        // an eighth of the time spent on a slot: 250 ms for the default of 2000 ms.
        uint64_t ips = ycrypto_pbkdf2_count_iters(hash_alg, masterkey, mklen, hdr->mk_digest_salt,
                                                  LUKS_SALT_LEN, LUKS_DIGEST_LEN, errp);
        uint32_t iters;
        if (ips == UINT64_MAX || !scale_iterations(ips, iter_time, 8000, &iters, errp)) {
            goto fail;
        }
        hdr->mk_digest_iterations = iters;
    }
    if (ycrypto_pbkdf2(hash_alg, masterkey, mklen, hdr->mk_digest_salt, LUKS_SALT_LEN,
                       hdr->mk_digest_iterations, hdr->mk_digest, LUKS_DIGEST_LEN, errp) < 0) {
        goto fail;
    }
    sk = splitkey_sectors(hdr);
    // The slots all get their place now, though only slot 0 is used, because storing a key expects
    // offset and stripes to be set. With sk = 504 they start at 8, 512, 1016 and so on up to 3536.
    for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        hdr->key_slots[i].active = LUKS_KEY_SLOT_INACTIVE;
        hdr->key_slots[i].stripes = LUKS_STRIPES;
        hdr->key_slots[i].key_offset_sector = (uint32_t)(8 + i * sk);
    }
    // The first sector after the last slot: 8 header sectors plus 8 slots of sk sectors, so sk =
    // 504 gives 8 * 505 = 4040. detached_header is read here, so it must be set on the block
    // before creation.
    hdr->payload_offset_sector = block->detached_header ? 0 : (uint32_t)(8 * (sk + 1));
    block->sector_size = LUKS_SECTOR_SIZE;
    block->payload_offset = (uint64_t)hdr->payload_offset_sector * LUKS_SECTOR_SIZE;
    // 4096 * (sk + 1) bytes is the header area with all slots, 2068480 bytes for sk = 504.
    // initfunc must run before the first write, which the key store makes.
    if (initfunc(block, (size_t)(sk + 1) * 4096, opaque, errp) < 0 ||
        ycrypto_block_luks_store_key(block, 0, password, masterkey, iter_time, writefunc, opaque, errp) < 0) {
        goto fail;
    }
    st->secret = g_strdup(o.key_secret);
    memset(masterkey, 0, mklen);
    g_free(masterkey);
    memset(password, 0, strlen(password));
    return 0;
fail:
    if (masterkey) {
        memset(masterkey, 0, mklen);
        g_free(masterkey);
    }
    memset(password, 0, strlen(password));
    free_state(block);
    return -1;
}

// ---------------------------------------------------------------------------
// Amendment

int count_active(const LuksHeader *hdr)
{
    int n = 0;
    for (const auto &s : hdr->key_slots) {
        n += s.active == LUKS_KEY_SLOT_ACTIVE;
    }
    return n;
}

// Recovers the master key with an existing password and stores it under the new one. The payload
// is not re-encrypted, because the master key stays the same.
int amend_add(YCryptoBlock *block, YCryptoBlockReader readfunc, YCryptoBlockWriter writefunc, void *opaque,
              const YCryptoBlockAmendOptionsLUKS *o, bool force, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    if (!o->new_secret) {
        error_setg(errp, "'new-secret' is required to activate a keyslot");
        return -1;
    }
    if (o->old_secret) {
        error_setg(errp, "'old-secret' must not be given when activating keyslots");
        return -1;
    }
    uint64_t iter_time = o->has_iter_time ? (uint64_t)o->iter_time : 2000;
    // Without an explicit secret, the identifier remembered from open or create is used. It is
    // null after a header-only open, which is refused below.
    const char *unlock_id = o->secret ? o->secret : st->secret;
    int slot;
    if (o->has_keyslot) {
        if (o->keyslot < 0 || o->keyslot >= LUKS_NUM_KEY_SLOTS) {
            error_setg(errp, "Invalid keyslot %u specified, must be between 0 and %u", (unsigned)o->keyslot,
                       LUKS_NUM_KEY_SLOTS - 1);
            return -1;
        }
        slot = (int)o->keyslot;
    } else {
        slot = -1;
        for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
            if (st->header.key_slots[i].active != LUKS_KEY_SLOT_ACTIVE) {
                slot = i;
                break;
            }
        }
        if (slot < 0) {
            error_setg(errp, "Can't add a keyslot - all keyslots are in use");
            return -1;
        }
    }
    // With force an active slot may be overwritten, even the one the unlocking password belongs
    // to, because the master key is already in memory when the slot is rewritten.
    if (!force && st->header.key_slots[slot].active == LUKS_KEY_SLOT_ACTIVE) {
        error_setg(errp, "Refusing to overwrite active keyslot %i - please erase it first", slot);
        return -1;
    }
    if (!unlock_id) {
        error_setg(errp, "Parameter 'key-secret' is required for cipher");
        return -1;
    }
    g_autofree char *old_password = ycrypto_secret_lookup_as_utf8(unlock_id, errp);
    if (!old_password) {
        return -1;
    }
    size_t mklen = st->header.master_key_len;
    uint8_t *masterkey = (uint8_t *)g_malloc0(mklen ? mklen : 1);
    int ret = -1;
    char *new_password = nullptr;
    if (!find_key(block, old_password, masterkey, readfunc, opaque, errp)) {
        error_append_hint(errp, "Failed to retrieve the master key\n");
        goto out;
    }
    new_password = ycrypto_secret_lookup_as_utf8(o->new_secret, errp);
    if (!new_password) {
        goto out;
    }
    if (ycrypto_block_luks_store_key(block, (unsigned)slot, new_password, masterkey, iter_time, writefunc,
                                     opaque, errp) < 0) {
        error_append_hint(errp, "Failed to write to keyslot %i\n", slot);
        goto out;
    }
    ret = 0;
out:
    memset(masterkey, 0, mklen);
    g_free(masterkey);
    if (new_password) {
        memset(new_password, 0, strlen(new_password));
        g_free(new_password);
    }
    memset(old_password, 0, strlen(old_password));
    return ret;
}

// The options choose the target: old_secret with keyslot means that slot if the password opens it,
// old_secret alone means each slot it opens, and keyslot alone goes by index. Options meant for
// adding a key are refused first.
int amend_erase(YCryptoBlock *block, YCryptoBlockReader readfunc, YCryptoBlockWriter writefunc, void *opaque,
                const YCryptoBlockAmendOptionsLUKS *o, bool force, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    if (o->new_secret) {
        error_setg(errp, "'new-secret' must not be given when erasing keyslots");
        return -1;
    }
    if (o->has_iter_time) {
        error_setg(errp, "'iter-time' must not be given when erasing keyslots");
        return -1;
    }
    if (o->secret) {
        error_setg(errp, "'secret' must not be given when erasing keyslots");
        return -1;
    }
    if (o->has_keyslot && (o->keyslot < 0 || o->keyslot >= LUKS_NUM_KEY_SLOTS)) {
        error_setg(errp, "Invalid keyslot %i specified, must be between 0 and %i", (int)o->keyslot,
                   LUKS_NUM_KEY_SLOTS - 1);
        return -1;
    }
    size_t mklen = st->header.master_key_len;
    if (o->old_secret) {
        g_autofree char *old_password = ycrypto_secret_lookup_as_utf8(o->old_secret, errp);
        if (!old_password) {
            return -1;
        }
        uint8_t *tmpkey = (uint8_t *)g_malloc0(mklen ? mklen : 1);
        int ret = -1;
        if (o->has_keyslot) {
            int r = load_key(block, (size_t)o->keyslot, old_password, tmpkey, readfunc, opaque, errp);
            if (r == 0) {
                error_setg(errp, "Given keyslot %i doesn't contain the given old password for erase operation",
                           (int)o->keyslot);
            } else if (r > 0) {
                ret = ycrypto_block_luks_erase_key(block, (unsigned)o->keyslot, writefunc, opaque, errp);
                if (ret < 0) {
                    error_append_hint(errp, "Failed to erase keyslot %i\n", (int)o->keyslot);
                }
            }
        } else {
            // Matches are collected before any slot is erased, so the refusal below can be decided
            // on the full count. load_key returns 0 for inactive slots, so nmatch counts only
            // active ones and can be compared with count_active.
            bool match[LUKS_NUM_KEY_SLOTS] = {};
            int nmatch = 0;
            bool hard_fail = false;
            for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
                int r = load_key(block, i, old_password, tmpkey, readfunc, opaque, errp);
                if (r < 0) {
                    hard_fail = true;
                    break;
                }
                match[i] = r > 0;
                nmatch += r > 0;
            }
            if (hard_fail) {
                // error already set
            } else if (nmatch == 0) {
                error_setg(errp, "No keyslots match given (old) password for erase operation");
            } else if (!force && nmatch == count_active(&st->header)) {
                error_setg(errp, "All the active keyslots match the (old) password that was given and erasing "
                                 "them will erase all the data in the image irreversibly - refusing operation");
            } else {
                ret = 0;
                for (size_t i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
                    if (match[i] && ycrypto_block_luks_erase_key(block, (unsigned)i, writefunc, opaque, errp) < 0) {
                        error_append_hint(errp, "Failed to erase keyslot %zu\n", i);
                        ret = -1;
                        break;
                    }
                }
            }
        }
        memset(tmpkey, 0, mklen);
        g_free(tmpkey);
        memset(old_password, 0, strlen(old_password));
        return ret;
    }
    if (!o->has_keyslot) {
        error_setg(errp, "To erase keyslot(s), either explicit keyslot index or the password currently "
                         "contained in them must be given");
        return -1;
    }
    int slot = (int)o->keyslot;
    // With an index alone there is no password to prove what the slot holds, so without force both
    // an inactive slot and the last active one are refused.
    if (!force) {
        if (st->header.key_slots[slot].active != LUKS_KEY_SLOT_ACTIVE) {
            error_setg(errp, "Given keyslot %i is already erased (inactive) ", slot);
            return -1;
        }
        if (count_active(&st->header) == 1) {
            error_setg(errp, "Attempt to erase the only active keyslot %i which will erase all the data in the "
                             "image irreversibly - refusing operation",
                       slot);
            return -1;
        }
    }
    if (ycrypto_block_luks_erase_key(block, (unsigned)slot, writefunc, opaque, errp) < 0) {
        error_append_hint(errp, "Failed to erase keyslot %i\n", slot);
        return -1;
    }
    return 0;
}

int luks_amend(YCryptoBlock *block, YCryptoBlockReader readfunc, YCryptoBlockWriter writefunc, void *opaque,
               YCryptoBlockAmendOptions *options, bool force, Error **errp)
{
    const YCryptoBlockAmendOptionsLUKS *o = &options->u.luks;
    // Any state other than active is treated as a request to erase.
    if (o->state == Y_CRYPTO_BLOCK_LUKS_KEYSLOT_STATE_ACTIVE) {
        return amend_add(block, readfunc, writefunc, opaque, o, force, errp);
    }
    return amend_erase(block, readfunc, writefunc, opaque, o, force, errp);
}

// Reports from memory without reading the disk, so it also works after a header-only open.
// has_ivgen_hash_alg is only set to true, never cleared, so info has to arrive zeroed.
int luks_get_info(YCryptoBlock *block, YCryptoBlockInfo *info, Error **errp)
{
    LuksState *st = (LuksState *)block->opaque;
    YCryptoBlockInfoLUKS *l = &info->u.luks;
    l->cipher_alg = st->cipher_alg;
    l->cipher_mode = st->cipher_mode;
    l->ivgen_alg = st->ivgen_alg;
    if (st->ivgen_alg == Y_CRYPTO_IV_GEN_ALGO_ESSIV) {
        l->has_ivgen_hash_alg = true;
        l->ivgen_hash_alg = st->ivgen_hash_alg;
    }
    l->hash_alg = st->hash_alg;
    l->detached_header = block->detached_header;
    l->payload_offset = (int64_t)block->payload_offset;
    l->master_key_iters = st->header.mk_digest_iterations;
    // The copy is bounded because check_header does not require the uuid field to be NUL
    // terminated.
    l->uuid = g_strndup(st->header.uuid, LUKS_UUID_LEN);
    // tail points at the pointer to fill next, so entries are appended in slot order without a
    // special case for the first. The list ends at the null next left by g_new0.
    YCryptoBlockInfoLUKSSlotList **tail = &l->slots;
    for (int i = 0; i < LUKS_NUM_KEY_SLOTS; i++) {
        const LuksKeySlot *s = &st->header.key_slots[i];
        YCryptoBlockInfoLUKSSlotList *entry = g_new0(YCryptoBlockInfoLUKSSlotList, 1);
        YCryptoBlockInfoLUKSSlot *d = entry->value = g_new0(YCryptoBlockInfoLUKSSlot, 1);
        *tail = entry;
        tail = &entry->next;
        d->active = s->active == LUKS_KEY_SLOT_ACTIVE;
        d->key_offset = (int64_t)s->key_offset_sector * LUKS_SECTOR_SIZE;
        if (d->active) {
            d->has_iters = d->has_stripes = true;
            d->iters = s->iterations;
            d->stripes = s->stripes;
        }
    }
    return 0;
}

void luks_cleanup(YCryptoBlock *block) { free_state(block); }

int luks_encrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    // A misaligned request aborts the program instead of returning an error, as data is encrypted
    // in whole sectors. The block must have been created or opened with its key, not header-only.
    g_assert(offset % LUKS_SECTOR_SIZE == 0 && len % LUKS_SECTOR_SIZE == 0);
    return ycrypto_block_encrypt_helper(block, LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

int luks_decrypt(YCryptoBlock *block, uint64_t offset, uint8_t *buf, size_t len, Error **errp)
{
    g_assert(offset % LUKS_SECTOR_SIZE == 0 && len % LUKS_SECTOR_SIZE == 0);
    return ycrypto_block_decrypt_helper(block, LUKS_SECTOR_SIZE, offset, buf, len, errp);
}

// A quick probe: the magic, then version 1 as a big-endian 16-bit number. The length test guards
// the read of buf[7]. The full header checks are left to luks_open.
bool luks_has_format(const uint8_t *buf, size_t buflen)
{
    return buflen >= 8 && memcmp(buf, kLuksMagic, LUKS_MAGIC_LEN) == 0 && buf[6] == 0 && buf[7] == 1;
}

}  // namespace

// The entries are positional, so their order has to follow the member order of YCryptoBlockDriver.
const YCryptoBlockDriver ycrypto_block_driver_luks = {
    luks_open, luks_create, luks_amend, luks_get_info, luks_cleanup, luks_encrypt, luks_decrypt, luks_has_format,
};
