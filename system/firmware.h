/*
 * Embedded firmware bundle: the product hooks the process entry calls for
 * the engine roles. Directories are absolute UTF-8 paths.
 */
#pragma once

/* Writes the bundle (twelve images and manifest.json) into `directory`.
 * A relative path prints "resource directory must be absolute" and fails. */
bool orvik_write_firmware(const char *directory);
/* 0 when the bundle was written into `directory`, 1 on any failure. */
int orvik_prepare_resources(const char *directory);
/* "x86_64". */
const char *orvik_guest_arch(void);
/* The bundle identifier: SHA-256 of the embedded manifest text, 64 hex digits. */
const char *orvik_firmware_bundle(void);
/* Number of images in the bundle (12). */
enum { ORVIK_FIRMWARE_COUNT = 12 };
