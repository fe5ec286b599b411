// End-to-end protection information: the guard CRCs (CRC-16/T10-DIF and
// CRC-64/NVME, tables built here), tuple generation, checking with the
// escape values, and tuples of blocks the backend reads as zeroes.

#include <errno.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/nvme/nvme.h"
#include "util/error.h"

namespace {

struct Crc16Table {
    uint16_t t[256];
    constexpr Crc16Table() : t()
    {
        for (int i = 0; i < 256; i++) {
            uint16_t c = (uint16_t)(i << 8);
            for (int b = 0; b < 8; b++) {
                c = (uint16_t)((c & 0x8000) ? (c << 1) ^ 0x8BB7 : c << 1);
            }
            t[i] = c;
        }
    }
};

struct Crc64Table {
    uint64_t t[256];
    constexpr Crc64Table() : t()
    {
        for (int i = 0; i < 256; i++) {
            uint64_t c = (uint64_t)i;
            for (int b = 0; b < 8; b++) {
                c = (c & 1) ? (c >> 1) ^ 0x9A6C9329AC4BC9B5ull : c >> 1;
            }
            t[i] = c;
        }
    }
};

constexpr Crc16Table crc16_t10dif_table;
constexpr Crc64Table crc64_nvme_table;

}  // namespace

uint16_t nvme_crc16_t10dif(uint16_t crc, const uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc = (uint16_t)((crc << 8) ^ crc16_t10dif_table.t[((crc >> 8) ^ buf[i]) & 0xFF]);
    }
    return crc;
}

uint64_t nvme_crc64_nvme(uint64_t crc, const uint8_t *buf, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        crc = crc64_nvme_table.t[(crc ^ buf[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc;
}

static unsigned nvme_pi_tuple_size(const NvmeNamespace *ns)
{
    return ns->pif ? 16 : 8;
}

unsigned nvme_pi_tuple_offset(const NvmeNamespace *ns)
{
    return (nvme_ns_dps(ns) & 0x8) ? 0 : ns->lbaf.ms - nvme_pi_tuple_size(ns);
}

bool nvme_pi_strips_metadata(const NvmeNamespace *ns, uint16_t prinfo)
{
    return (nvme_ns_dps(ns) & 7) && (prinfo & 0x8) && ns->lbaf.ms == nvme_pi_tuple_size(ns);
}

static uint64_t nvme_pi_guard(const NvmeNamespace *ns, const uint8_t *data, const uint8_t *md)
{
    unsigned toff = nvme_pi_tuple_offset(ns);
    if (ns->pif) {
        uint64_t crc = nvme_crc64_nvme(~0ull, data, ns->lbasz);
        crc = nvme_crc64_nvme(crc, md, toff);
        return ~crc;
    }
    uint16_t crc = nvme_crc16_t10dif(0, data, ns->lbasz);
    return nvme_crc16_t10dif(crc, md, toff);
}

static void nvme_put_be(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--, v >>= 8) {
        p[i] = (uint8_t)v;
    }
}

static uint64_t nvme_get_be(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

uint16_t nvme_check_prinfo(const NvmeNamespace *ns, uint16_t prinfo, uint64_t slba, uint64_t reftag)
{
    uint8_t type = nvme_ns_dps(ns) & 7;
    if (!(prinfo & 0x1)) {
        return NVME_SUCCESS;
    }
    uint64_t mask = ns->pif ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull;
    if (type == 1 && (slba & mask) != reftag) {
        return 0x0181 | NVME_DNR;
    }
    if (type == 3) {
        return 0x0181;
    }
    return NVME_SUCCESS;
}

void nvme_dif_pract_generate_dif(const NvmeNamespace *ns, const uint8_t *buf, size_t len,
                                 uint8_t *mbuf, size_t mlen, uint16_t apptag, uint64_t *reftag)
{
    (void)mlen;
    uint8_t type = nvme_ns_dps(ns) & 7;
    unsigned toff = nvme_pi_tuple_offset(ns);
    assert(ns->pif == 0 || ns->pif == 2);
    for (size_t off = 0, moff = 0; off < len; off += ns->lbasz, moff += ns->lbaf.ms) {
        uint8_t *t = mbuf + moff + toff;
        uint64_t guard = nvme_pi_guard(ns, buf + off, mbuf + moff);
        if (ns->pif) {
            nvme_put_be(t, guard, 8);
            nvme_put_be(t + 8, apptag, 2);
            nvme_put_be(t + 10, *reftag & 0xFFFFFFFFFFFFull, 6);
        } else {
            nvme_put_be(t, guard, 2);
            nvme_put_be(t + 2, apptag, 2);
            nvme_put_be(t + 4, *reftag & 0xFFFFFFFFull, 4);
        }
        if (type != 3) {
            (*reftag)++;
        }
    }
}

uint16_t nvme_dif_check(const NvmeNamespace *ns, uint8_t *buf, size_t len, uint8_t *mbuf,
                        size_t mlen, uint16_t prinfo, uint64_t slba, uint16_t apptag,
                        uint16_t appmask, uint64_t *reftag)
{
    (void)mlen;
    uint8_t type = nvme_ns_dps(ns) & 7;
    unsigned toff = nvme_pi_tuple_offset(ns);
    uint16_t status = nvme_check_prinfo(ns, prinfo, slba, *reftag);
    if (status) {
        return status;
    }
    bool first = true;
    for (size_t off = 0, moff = 0; off < len; off += ns->lbasz, moff += ns->lbaf.ms) {
        uint8_t *t = mbuf + moff + toff;
        uint64_t g = ns->pif ? nvme_get_be(t, 8) : nvme_get_be(t, 2);
        uint16_t at = (uint16_t)(ns->pif ? nvme_get_be(t + 8, 2) : nvme_get_be(t + 2, 2));
        uint64_t rt = ns->pif ? nvme_get_be(t + 10, 6) : nvme_get_be(t + 4, 4);
        uint64_t rt_ones = ns->pif ? 0xFFFFFFFFFFFFull : 0xFFFFFFFFull;
        bool escaped = (type != 3 && at == 0xFFFF) || (type == 3 && at == 0xFFFF && rt == rt_ones);
        if (!escaped) {
            if (prinfo & 0x4) {
                uint64_t want = nvme_pi_guard(ns, buf + off, mbuf + moff);
                if (want != g) {
                    if (first && slba == 0) {
                        bool zero = true;
                        for (size_t k = 0; k < ns->lbasz && zero; k++) zero = buf[off + k] == 0;
                        if (zero) {
                            memset(t, 0xFF, nvme_pi_tuple_size(ns));
                        }
                    } else {
                        return 0x0282;
                    }
                }
            }
            if ((prinfo & 0x2) && ((at ^ apptag) & appmask)) {
                return 0x0283;
            }
            if ((prinfo & 0x1) && rt != (*reftag & rt_ones)) {
                return 0x0284;
            }
        }
        first = false;
        if (type != 3) {
            (*reftag)++;
        }
    }
    return NVME_SUCCESS;
}

uint16_t nvme_dif_mangle_mdata(NvmeNamespace *ns, uint8_t *mbuf, size_t mlen, uint64_t slba)
{
    BlockDriverState *bs = blk_bs(nvme_blk(ns));
    if (!bs || !ns->lbaf.ms) {
        return NVME_SUCCESS;
    }
    uint64_t nlb = mlen / ns->lbaf.ms;
    int64_t offset = (int64_t)nvme_l2b(ns, slba);
    int64_t bytes = (int64_t)nvme_l2b(ns, nlb);
    unsigned toff = nvme_pi_tuple_offset(ns);
    unsigned tsz = nvme_pi_tuple_size(ns);
    while (bytes > 0) {
        int64_t pnum = 0;
        int ret = bdrv_block_status(bs, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            error_report("unable to get block status: %s", strerror(-ret));
            return NVME_INTERNAL_DEV_ERROR;
        }
        if (pnum <= 0) {
            break;
        }
        if (ret & BDRV_BLOCK_ZERO) {
            uint64_t first = ((uint64_t)offset >> ns->lbaf.ds) - slba;
            uint64_t count = (uint64_t)pnum >> ns->lbaf.ds;
            for (uint64_t b = first; b < first + count && b < nlb; b++) {
                memset(mbuf + b * ns->lbaf.ms + toff, 0xFF, tsz);
            }
        }
        offset += pnum;
        bytes -= pnum;
    }
    return NVME_SUCCESS;
}
