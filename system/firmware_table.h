/*
 * The embedded firmware table and manifest. The build generates their
 * definitions (zlib streams of the images, sizes, manifest text and bundle
 * identifier) from the firmware files it embeds; this header is what the
 * bundle writer and its tests see of them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "system/firmware.h"

typedef struct EmbeddedFirmware {
    const char *name;            /* file name inside the bundle directory */
    const unsigned char *data;   /* zlib stream (header, deflate, Adler-32) */
    uint64_t size;               /* exact decompressed size in bytes */
    uint32_t compressed_size;    /* length of the zlib stream in bytes */
    /* SHA-256 of the decompressed image; all zero when not known, and the
     * writer then compares the file with the decompressed stream. */
    unsigned char sha256[32];
} EmbeddedFirmware;

/* The twelve images, in bundle order. */
extern const EmbeddedFirmware orvik_firmware[ORVIK_FIRMWARE_COUNT];
/* manifest.json: one JSON array on one line, no trailing newline. */
extern const char orvik_firmware_manifest[];
extern const size_t orvik_firmware_manifest_size;
/* SHA-256 of the manifest text, 64 lower-case hexadecimal digits. */
extern const char orvik_firmware_bundle_id[];

/*
 * The bundle writer over an explicit table: creates the absolute directory
 * `directory` with its parents, brings every image file up to date and writes
 * manifest.json last. Reports failures on stderr and returns false.
 * orvik_write_firmware() runs it over the embedded table.
 */
bool firmware_write_bundle(const char *directory,
                           const EmbeddedFirmware *table, size_t count,
                           const char *manifest, size_t manifest_size);
