// Table-driven CRC-32C, one byte at a time, reflected polynomial 0x82F63B78.
#include "util/crc32c.h"

#include <sys/uio.h>

#include <array>

static constexpr std::array<uint32_t, 256> make_crc32c_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        // After eight steps, c holds the effect of one input byte on the register, so the main
        // loop needs one lookup instead of eight shifts.
        uint32_t c = i;
        for (int k = 0; k < 8; k++) {
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        t[i] = c;
    }
    return t;
}

static constexpr std::array<uint32_t, 256> crc32c_table = make_crc32c_table();

uint32_t crc32c(uint32_t crc, const uint8_t *data, unsigned int length)
{
    while (length--) {
        crc = crc32c_table[(crc ^ *data++) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xffffffffu;
}

uint32_t iov_crc32c(uint32_t crc, const struct iovec *iov, size_t iov_cnt)
{
    // Keep the running value uncomplemented between buffers.
    for (size_t i = 0; i < iov_cnt; i++) {
        // crc32c returns the complemented value, so a second complement restores the running
        // register. Buffers split at different places then give the same checksum, and an empty
        // list returns just the complement of crc.
        crc = crc32c(crc, (const uint8_t *)iov[i].iov_base, (unsigned)iov[i].iov_len) ^
              0xffffffffu;
    }
    return crc ^ 0xffffffffu;
}
