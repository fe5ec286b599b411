// LUKS version 1 on-disk header, as held in memory (host byte order).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "crypto/block.h"

// Fixes the field sizes, slot markers and in-memory structs of the volume header, and declares the
// calls that convert it and that store or erase one key slot. luks_header_from_disk turns raw
// bytes into these structs and luks_header_to_disk turns them back. The sizes depend on each
// other: 208 bytes of fields plus 8 slots of 48 bytes make LUKS_HEADER_SIZE, 592.
enum {
    LUKS_MAGIC_LEN = 6,
    LUKS_CIPHER_NAME_LEN = 32,
    LUKS_CIPHER_MODE_LEN = 32,
    LUKS_HASH_SPEC_LEN = 32,
    LUKS_DIGEST_LEN = 20,
    LUKS_SALT_LEN = 32,
    LUKS_UUID_LEN = 40,
    LUKS_NUM_KEY_SLOTS = 8,
    // A 24-byte key times 4000 stripes is 96000 bytes, or 187.5 sectors of 512, so key material
    // can end in mid-sector.
    LUKS_STRIPES = 4000,
    LUKS_SECTOR_SIZE = 512,
    LUKS_KEY_SLOT_SIZE = 48,
    LUKS_HEADER_SIZE = 592,
};

#define LUKS_KEY_SLOT_ACTIVE 0x00AC71F3u
#define LUKS_KEY_SLOT_INACTIVE 0x0000DEADu

typedef struct LuksKeySlot {
    // Compare this with the markers above: both are nonzero, so a plain truth test would take an
    // inactive slot for an active one.
    uint32_t active;
    uint32_t iterations;
    uint8_t salt[LUKS_SALT_LEN];
    uint32_t key_offset_sector;
    uint32_t stripes;
} LuksKeySlot;

typedef struct LuksHeader {
    uint8_t magic[LUKS_MAGIC_LEN];
    uint16_t version;
    char cipher_name[LUKS_CIPHER_NAME_LEN];
    char cipher_mode[LUKS_CIPHER_MODE_LEN];
    char hash_spec[LUKS_HASH_SPEC_LEN];
    uint32_t payload_offset_sector;
    uint32_t master_key_len;
    uint8_t mk_digest[LUKS_DIGEST_LEN];
    uint8_t mk_digest_salt[LUKS_SALT_LEN];
    uint32_t mk_digest_iterations;
    char uuid[LUKS_UUID_LEN];
    LuksKeySlot key_slots[LUKS_NUM_KEY_SLOTS];
} LuksHeader;

// Conversions between the on-disk bytes and the in-memory header.
void luks_header_from_disk(LuksHeader *hdr, const uint8_t *buf);
void luks_header_to_disk(const LuksHeader *hdr, uint8_t *buf);

int ycrypto_block_luks_store_key(YCryptoBlock *block, unsigned int slot_idx, const char *password,
                                 uint8_t *masterkey, uint64_t iter_time, YCryptoBlockWriter writefunc,
                                 void *opaque, Error **errp);
int ycrypto_block_luks_erase_key(YCryptoBlock *block, unsigned int slot_idx, YCryptoBlockWriter writefunc,
                                 void *opaque, Error **errp);
