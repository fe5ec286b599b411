// CRC-32C (Castagnoli). Start with 0xffffffff for the standard checksum.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct iovec;

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length);
uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt);
