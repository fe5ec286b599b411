// Dirty page rate measurement: how fast the guest dirties its memory, by
// sampling page hashes or by counting dirty-bitmap pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The 64-bit xxHash of a buffer.
uint64_t dirtyrate_xxh64(const void *data, size_t len, uint64_t seed);
