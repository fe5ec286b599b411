// The guard CRCs of protection information against their check values,
// and tuples generated for a namespace checked back, with escapes and the
// first-block exception.

#include <gtest/gtest.h>
#include <string.h>

#include "hw/nvme/nvme.h"

namespace {

TEST(NvmeDif, GuardCrcCheckValues)
{
    const uint8_t text[] = "123456789";
    EXPECT_EQ(nvme_crc16_t10dif(0, text, 9), 0xD0DB);
    EXPECT_EQ(~nvme_crc64_nvme(~0ull, text, 9), 0xAE8B14860A799888ull);
}

TEST(NvmeDif, GeneratedTuplesCheckAndTamperedOnesFail)
{
    static NvmeNamespace ns;
    memset(&ns, 0, sizeof(ns));
    ns.lbaf = NvmeLbaf{8, 9, 0};
    ns.lbasz = 512;
    ns.id_ns[29] = 1;  // type 1, tuple last
    uint8_t data[4 * 512], md[4 * 8];
    for (size_t i = 0; i < sizeof(data); i++) data[i] = (uint8_t)(i * 3 + 1);
    uint64_t ref = 100;
    nvme_dif_pract_generate_dif(&ns, data, sizeof(data), md, sizeof(md), 0x1234, &ref);
    EXPECT_EQ(ref, 104u);
    EXPECT_EQ(md[8 + 7], 101) << "consecutive reference tags";

    struct Case {
        const char *what;
        uint64_t slba, ref;
        int tamper_byte;  // index into md, -1 for none
        uint16_t prinfo, apptag;
        uint16_t status;
    } cases[] = {
        {"all checks pass", 100, 100, -1, 0x7, 0x1234, 0},
        {"a reference tag other than the start LBA", 101, 100, -1, 0x1, 0x1234, 0x4181},
        {"stored reference tags other than expected", 101, 101, -1, 0x1, 0x1234, 0x0284},
        {"guard changed in the second block", 100, 100, 8, 0x4, 0x1234, 0x0282},
        {"guard not checked", 100, 100, 8, 0x3, 0x1234, 0},
        {"application tag mismatch", 100, 100, -1, 0x2, 0x4321, 0x0283},
        {"escaped block: application tag all ones", 100, 100, 10, 0x7, 0x1234, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t m[sizeof(md)];
        memcpy(m, md, sizeof(md));
        if (c.tamper_byte >= 0) {
            m[c.tamper_byte] ^= 0xFF;
            if (c.tamper_byte == 10) m[11] = 0xFF, m[10] = 0xFF;
        }
        uint64_t r = c.ref;
        EXPECT_EQ(nvme_dif_check(&ns, data, sizeof(data), m, sizeof(m), c.prinfo, c.slba, c.apptag,
                                 0xFFFF, &r),
                  c.status);
    }
    // A bad guard in block 0 of a check from LBA 0 is not reported.
    uint64_t r0 = 0;
    uint8_t m0[sizeof(md)];
    memcpy(m0, md, sizeof(md));
    ref = 0;
    nvme_dif_pract_generate_dif(&ns, data, sizeof(data), m0, sizeof(m0), 0x1234, &ref);
    m0[0] ^= 0xFF;
    EXPECT_EQ(nvme_dif_check(&ns, data, sizeof(data), m0, sizeof(m0), 0x4, 0, 0, 0, &r0), 0);
}

}  // namespace
