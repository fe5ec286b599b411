// NVMe data transfer: PRP lists and SGL segment chains turned into DMA
// lists of guest ranges, copies between a mapping and a buffer of the
// controller, and block requests straight into a mapping.

#include <glib.h>
#include <string.h>

#include "backends/hostmem.h"
#include "block/block-backend.h"
#include "hw/nvme/nvme.h"
#include "system/physmem.h"
#include "util/iov.h"
#include "util/log.h"

// The controller's own BAR0 window: commands may not point into it.
static bool nvme_addr_is_iomem(NvmeCtrl *n, uint64_t addr)
{
    uint64_t lo = pci_get_bar_addr(&n->parent_obj, 0);
    if (lo == PCI_BAR_UNMAPPED) {
        return false;
    }
    MemoryRegion *bar = n->params.msix_exclusive_bar ? &n->iomem : &n->bar0;
    uint64_t hi = lo + memory_region_size(bar);
    return addr >= lo && addr < hi;
}

static uint64_t nvme_cmb_window(NvmeCtrl *n)
{
    return n->params.legacy_cmb ? pci_get_bar_addr(&n->parent_obj, 2) : n->cmb_base;
}

bool nvme_addr_is_cmb(NvmeCtrl *n, uint64_t addr)
{
    if (!n->cmb_buf || !n->cmb_enabled) {
        return false;
    }
    uint64_t base = nvme_cmb_window(n);
    return base != PCI_BAR_UNMAPPED && addr >= base &&
           addr - base < (uint64_t)n->params.cmb_size_mb << 20;
}

uint8_t *nvme_cmb_ptr(NvmeCtrl *n, uint64_t addr, uint64_t len)
{
    if (!len || addr + len - 1 < addr || !nvme_addr_is_cmb(n, addr) ||
        !nvme_addr_is_cmb(n, addr + len - 1)) {
        return nullptr;
    }
    return n->cmb_buf + (addr - nvme_cmb_window(n));
}

// The persistent memory region at its controller base address.
static uint64_t nvme_pmr_size(NvmeCtrl *n)
{
    return memory_region_size(host_memory_backend_get_memory(n->pmrdev));
}

static bool nvme_addr_is_pmr(NvmeCtrl *n, uint64_t addr)
{
    return n->pmrdev && n->pmr_enabled && addr >= n->pmr_base && addr - n->pmr_base < nvme_pmr_size(n);
}

static uint8_t *nvme_pmr_ptr(NvmeCtrl *n, uint64_t addr, uint64_t len)
{
    if (!len || addr + len - 1 < addr || !nvme_addr_is_pmr(n, addr) ||
        !nvme_addr_is_pmr(n, addr + len - 1)) {
        return nullptr;
    }
    uint8_t *base = (uint8_t *)memory_region_get_ram_ptr(host_memory_backend_get_memory(n->pmrdev));
    return base + (addr - n->pmr_base);
}

// Controller memory the host reaches directly: the buffer or the region.
static bool nvme_addr_is_host(NvmeCtrl *n, uint64_t addr)
{
    return nvme_addr_is_cmb(n, addr) || nvme_addr_is_pmr(n, addr);
}

// The host bytes of [ADDR, ADDR + LEN) when the whole range lies in one
// window of controller memory, else null.
static uint8_t *nvme_host_ptr(NvmeCtrl *n, uint64_t addr, uint64_t len)
{
    if (uint8_t *p = nvme_cmb_ptr(n, addr, len)) {
        return p;
    }
    return nvme_pmr_ptr(n, addr, len);
}

int nvme_addr_read(NvmeCtrl *n, uint64_t addr, void *buf, uint64_t size)
{
    if (size && addr + size - 1 < addr) {
        return 1;
    }
    if (uint8_t *p = nvme_host_ptr(n, addr, size)) {
        memcpy(buf, p, size);
        return 0;
    }
    return address_space_read(pci_get_address_space(&n->parent_obj), addr,
                              MEMTXATTRS_UNSPECIFIED, buf, size) != MEMTX_OK;
}

int nvme_addr_write(NvmeCtrl *n, uint64_t addr, const void *buf, uint64_t size)
{
    if (size && addr + size - 1 < addr) {
        return 1;
    }
    if (uint8_t *p = nvme_host_ptr(n, addr, size)) {
        memcpy(p, buf, size);
        return 0;
    }
    return address_space_write(pci_get_address_space(&n->parent_obj), addr,
                               MEMTXATTRS_UNSPECIFIED, buf, size) != MEMTX_OK;
}

void nvme_sg_unmap(NvmeDataMap *sg)
{
    if (!(sg->flags & NVME_SG_ALLOC)) {
        return;
    }
    if (sg->flags & NVME_SG_DMA_LIST) {
        yavo_sglist_destroy(&sg->qsg);
    } else {
        yavo_iovec_destroy(&sg->iov);
    }
    memset(sg, 0, sizeof(*sg));
}

// A mapping is of one kind, chosen by its first address: host pieces of
// controller memory (buffer or persistent region), or a DMA list of guest
// ranges.
static void nvme_sg_init(NvmeCtrl *n, NvmeDataMap *sg, uint64_t first)
{
    memset(sg, 0, sizeof(*sg));
    if (nvme_addr_is_host(n, first)) {
        yavo_iovec_init(&sg->iov, 4);
        sg->flags = NVME_SG_ALLOC;
        return;
    }
    yavo_sglist_init(&sg->qsg, OBJECT(n), 0, pci_get_address_space(&n->parent_obj));
    sg->flags = NVME_SG_ALLOC | NVME_SG_DMA_LIST;
}

static bool nvme_sg_full(NvmeDataMap *sg)
{
    return (sg->flags & NVME_SG_DMA_LIST) ? sg->qsg.nsg >= NVME_MAX_MAPPINGS
                                          : sg->iov.niov >= NVME_MAX_MAPPINGS;
}

static uint64_t nvme_sg_size(NvmeDataMap *sg)
{
    return (sg->flags & NVME_SG_DMA_LIST) ? sg->qsg.size : sg->iov.size;
}

static uint16_t nvme_map_addr(NvmeCtrl *n, NvmeDataMap *sg, uint64_t addr, size_t len)
{
    if (!len) {
        return NVME_SUCCESS;
    }
    if (nvme_addr_is_iomem(n, addr)) {
        return NVME_DATA_TRAS_ERROR;
    }
    bool cmb = nvme_addr_is_host(n, addr);
    if (cmb == !!(sg->flags & NVME_SG_DMA_LIST)) {
        return NVME_INVALID_USE_OF_CMB | NVME_DNR;
    }
    if (nvme_sg_full(sg)) {
        yavo_log_mask(LOG_GUEST_ERROR,
                      "pci_nvme_ub_too_many_mappings in %s: number of mappings exceed 1024\n",
                      "nvme_map_addr");
        return NVME_INTERNAL_DEV_ERROR | NVME_DNR;
    }
    if (cmb) {
        uint8_t *p = nvme_host_ptr(n, addr, len);
        if (!p) {
            return NVME_DATA_TRAS_ERROR;
        }
        yavo_iovec_add(&sg->iov, p, len);
        return NVME_SUCCESS;
    }
    yavo_sglist_add(&sg->qsg, addr, len);
    return NVME_SUCCESS;
}

static uint16_t nvme_map_prp(NvmeCtrl *n, NvmeDataMap *sg, uint64_t prp1, uint64_t prp2,
                             uint32_t len)
{
    uint64_t psz = n->page_size;
    uint64_t trans_len = psz - (prp1 % psz);
    trans_len = MIN((uint64_t)len, trans_len);
    uint16_t status;

    nvme_sg_init(n, sg, prp1);
    status = nvme_map_addr(n, sg, prp1, trans_len);
    if (status) {
        goto unmap;
    }
    len -= (uint32_t)trans_len;
    if (len) {
        if (len > psz) {
            uint32_t max_ents = n->max_prp_ents;
            uint64_t *prp_list = g_new0(uint64_t, max_ents);
            uint32_t nents = (uint32_t)((psz - (prp2 & (psz - 1))) >> 3);
            if (!nents) {
                g_free(prp_list);
                status = NVME_INVALID_PRP_OFFSET | NVME_DNR;
                goto unmap;
            }
            uint32_t prp_trans = MIN(max_ents, nents);
            uint32_t i = 0;
            if (nvme_addr_read(n, prp2, prp_list, (uint64_t)prp_trans * 8)) {
                g_free(prp_list);
                status = NVME_DATA_TRAS_ERROR;
                goto unmap;
            }
            while (len != 0) {
                if (i >= prp_trans) {
                    g_free(prp_list);
                    status = NVME_INVALID_PRP_OFFSET | NVME_DNR;
                    goto unmap;
                }
                uint64_t prp_ent = prp_list[i];
                if (i == nents - 1 && len > psz) {
                    if (prp_ent & (psz - 1)) {
                        g_free(prp_list);
                        status = NVME_INVALID_PRP_OFFSET | NVME_DNR;
                        goto unmap;
                    }
                    i = 0;
                    nents = (uint32_t)((len + psz - 1) >> n->page_bits);
                    nents = MIN(nents, max_ents);
                    prp_trans = nents;
                    if (nvme_addr_read(n, prp_ent, prp_list, (uint64_t)prp_trans * 8)) {
                        g_free(prp_list);
                        status = NVME_DATA_TRAS_ERROR;
                        goto unmap;
                    }
                    prp_ent = prp_list[i];
                }
                if (prp_ent & (psz - 1)) {
                    g_free(prp_list);
                    status = NVME_INVALID_PRP_OFFSET | NVME_DNR;
                    goto unmap;
                }
                trans_len = MIN((uint64_t)len, psz);
                status = nvme_map_addr(n, sg, prp_ent, trans_len);
                if (status) {
                    g_free(prp_list);
                    goto unmap;
                }
                len -= (uint32_t)trans_len;
                i++;
            }
            g_free(prp_list);
        } else {
            if (prp2 & (psz - 1)) {
                status = NVME_INVALID_PRP_OFFSET | NVME_DNR;
                goto unmap;
            }
            status = nvme_map_addr(n, sg, prp2, len);
            if (status) {
                goto unmap;
            }
        }
    }
    return NVME_SUCCESS;
unmap:
    nvme_sg_unmap(sg);
    return status;
}

enum {
    NVME_SGL_DATA_BLOCK = 0,
    NVME_SGL_SEGMENT = 2,
    NVME_SGL_LAST_SEGMENT = 3,
};

static uint8_t nvme_sgl_type(const NvmeSglDescriptor *d) { return d->type >> 4; }

static uint16_t nvme_map_sgl_data(NvmeCtrl *n, NvmeDataMap *sg, NvmeSglDescriptor *segment,
                                  uint64_t nsgld, size_t *len)
{
    for (uint64_t i = 0; i < nsgld; i++) {
        uint8_t type = nvme_sgl_type(&segment[i]);
        switch (type) {
        case NVME_SGL_DATA_BLOCK:
            break;
        case NVME_SGL_SEGMENT:
        case NVME_SGL_LAST_SEGMENT:
            return NVME_INVALID_NUM_SGL_DESCRS | NVME_DNR;
        default:
            return NVME_SGL_DESCR_TYPE_INVALID | NVME_DNR;
        }
        uint32_t dlen = segment[i].len;
        if (!dlen) {
            continue;
        }
        if (*len == 0) {
            uint32_t sgls = nvme_ld32(&n->id_ctrl[536]);
            if (sgls & (1u << 18)) {
                break;
            }
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        uint64_t addr = segment[i].addr;
        if (addr + dlen < addr) {
            return NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        }
        size_t trans = MIN(*len, (size_t)dlen);
        uint16_t status = nvme_map_addr(n, sg, addr, trans);
        if (status) {
            return status;
        }
        *len -= trans;
    }
    return NVME_SUCCESS;
}

static uint16_t nvme_map_sgl(NvmeCtrl *n, NvmeDataMap *sg, NvmeSglDescriptor sgl, size_t len)
{
    const int SEG_CHUNK = 256;
    NvmeSglDescriptor *segment = nullptr;
    NvmeSglDescriptor *last_sgld = &sgl;
    uint16_t status;

    nvme_sg_init(n, sg, sgl.addr);
    if (nvme_sgl_type(&sgl) == NVME_SGL_DATA_BLOCK) {
        status = nvme_map_sgl_data(n, sg, &sgl, 1, &len);
        if (status) {
            goto unmap;
        }
        goto out;
    }
    {
        size_t prev_len = len;
        segment = g_new(NvmeSglDescriptor, SEG_CHUNK);
        for (;;) {
            uint8_t t = nvme_sgl_type(last_sgld);
            if (t != NVME_SGL_SEGMENT && t != NVME_SGL_LAST_SEGMENT) {
                status = NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
                goto free_only;
            }
            uint64_t addr = last_sgld->addr;
            uint32_t seg_len = last_sgld->len;
            if (!seg_len || (seg_len & 0xF)) {
                status = NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
                goto free_only;
            }
            if (addr + seg_len < addr) {
                status = NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
                goto free_only;
            }
            bool was_last = t == NVME_SGL_LAST_SEGMENT;
            uint64_t nsgld = seg_len / sizeof(NvmeSglDescriptor);
            while (nsgld > (uint64_t)SEG_CHUNK) {
                if (nvme_addr_read(n, addr, segment, SEG_CHUNK * sizeof(NvmeSglDescriptor))) {
                    status = NVME_DATA_TRAS_ERROR;
                    goto unmap;
                }
                status = nvme_map_sgl_data(n, sg, segment, SEG_CHUNK, &len);
                if (status) {
                    goto unmap;
                }
                nsgld -= SEG_CHUNK;
                addr += SEG_CHUNK * sizeof(NvmeSglDescriptor);
            }
            if (nvme_addr_read(n, addr, segment, nsgld * sizeof(NvmeSglDescriptor))) {
                status = NVME_DATA_TRAS_ERROR;
                goto unmap;
            }
            NvmeSglDescriptor *last = &segment[nsgld - 1];
            if (nvme_sgl_type(last) == NVME_SGL_DATA_BLOCK) {
                status = nvme_map_sgl_data(n, sg, segment, nsgld, &len);
                if (status) {
                    goto unmap;
                }
                break;
            }
            if (was_last) {
                status = NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
                goto unmap;
            }
            status = nvme_map_sgl_data(n, sg, segment, nsgld - 1, &len);
            if (status) {
                goto unmap;
            }
            // A chain whose segments map nothing would go on for ever.
            if (len == prev_len) {
                status = NVME_INVALID_SGL_SEG_DESCR | NVME_DNR;
                goto unmap;
            }
            prev_len = len;
            sgl = *last;
            last_sgld = &sgl;
        }
    }
out:
    if (len) {
        status = NVME_DATA_SGL_LEN_INVALID | NVME_DNR;
        goto unmap;
    }
    g_free(segment);
    return NVME_SUCCESS;
free_only:
    // The mapping is released with the request.
    g_free(segment);
    return status;
unmap:
    nvme_sg_unmap(sg);
    g_free(segment);
    return status;
}

uint16_t nvme_map_dptr(NvmeCtrl *n, NvmeDataMap *sg, size_t len, NvmeCmd *cmd)
{
    switch (NVME_CMD_FLAGS_PSDT(cmd->flags)) {
    case 0:
        return nvme_map_prp(n, sg, cmd->prp1, cmd->prp2, (uint32_t)len);
    case 1:
    case 2: {
        NvmeSglDescriptor d;
        memcpy(&d, &cmd->prp1, sizeof(d));
        return nvme_map_sgl(n, sg, d, len);
    }
    default:
        return NVME_INVALID_FIELD;
    }
}

uint16_t nvme_map_mptr(NvmeCtrl *n, NvmeDataMap *sg, size_t len, NvmeCmd *cmd)
{
    if (NVME_CMD_FLAGS_PSDT(cmd->flags) == 2) {
        NvmeSglDescriptor d;
        if (nvme_addr_read(n, cmd->mptr, &d, sizeof(d))) {
            return NVME_DATA_TRAS_ERROR;
        }
        uint16_t status = nvme_map_sgl(n, sg, d, len);
        if (status && (status & 0xFF) == NVME_DATA_SGL_LEN_INVALID) {
            status = NVME_MD_SGL_LEN_INVALID | NVME_DNR;
        }
        return status;
    }
    nvme_sg_init(n, sg, cmd->mptr);
    uint16_t status = nvme_map_addr(n, sg, cmd->mptr, len);
    if (status) {
        nvme_sg_unmap(sg);
    }
    return status;
}

// Maps the interleaved buffer of NLB blocks and keeps only the data runs
// (WANT_DATA) or only the metadata runs in the request's mapping.
static uint16_t nvme_map_split(NvmeCtrl *n, NvmeRequest *req, uint32_t nlb, bool want_data)
{
    NvmeNamespace *ns = req->ns;
    size_t full = nvme_l2b(ns, nlb) + nvme_m2b(ns, nlb);
    NvmeDataMap tmp;
    uint16_t status = nvme_map_dptr(n, &tmp, full, &req->cmd);
    if (status) {
        nvme_sg_unmap(&tmp);
        return status;
    }
    nvme_sg_unmap(&req->sg);
    bool dma = tmp.flags & NVME_SG_DMA_LIST;
    req->sg = {};
    if (dma) {
        yavo_sglist_init(&req->sg.qsg, OBJECT(n), 0, pci_get_address_space(&n->parent_obj));
        req->sg.flags = NVME_SG_ALLOC | NVME_SG_DMA_LIST;
    } else {
        yavo_iovec_init(&req->sg.iov, 4);
        req->sg.flags = NVME_SG_ALLOC;
    }
    uint64_t lbasz = ns->lbasz, ms = ns->lbaf.ms;
    uint64_t run = lbasz, left = full;
    bool data = true;
    int pieces = dma ? tmp.qsg.nsg : tmp.iov.niov;
    for (int i = 0; i < pieces && left; i++) {
        uint64_t base = dma ? tmp.qsg.sg[i].base : 0;
        uint8_t *host = dma ? nullptr : (uint8_t *)tmp.iov.iov[i].iov_base;
        uint64_t elen = dma ? tmp.qsg.sg[i].len : tmp.iov.iov[i].iov_len, off = 0;
        while (off < elen && left) {
            uint64_t step = MIN(MIN(left, run), elen - off);
            if (data == want_data && step) {
                if (dma) {
                    yavo_sglist_add(&req->sg.qsg, base + off, step);
                } else {
                    yavo_iovec_add(&req->sg.iov, host + off, step);
                }
            }
            off += step;
            left -= step;
            run -= step;
            if (!run) {
                data = !data;
                run = data ? lbasz : ms;
            }
        }
    }
    nvme_sg_unmap(&tmp);
    return NVME_SUCCESS;
}

uint16_t nvme_map_data(NvmeCtrl *n, uint32_t nlb, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    if (nvme_ns_ext(ns) && !nvme_pi_strips_metadata(ns, nvme_prinfo(&req->cmd))) {
        return nvme_map_split(n, req, nlb, true);
    }
    return nvme_map_dptr(n, &req->sg, nvme_l2b(ns, nlb), &req->cmd);
}

uint16_t nvme_map_mdata(NvmeCtrl *n, uint32_t nlb, NvmeRequest *req)
{
    NvmeNamespace *ns = req->ns;
    if (nvme_ns_ext(ns)) {
        return nvme_map_split(n, req, nlb, false);
    }
    nvme_sg_unmap(&req->sg);
    return nvme_map_mptr(n, &req->sg, nvme_m2b(ns, nlb), &req->cmd);
}

uint16_t nvme_tx(NvmeCtrl *n, NvmeDataMap *sg, void *buf, uint32_t len, DmaDirection dir)
{
    (void)n;
    assert(sg->flags & NVME_SG_ALLOC);
    if (nvme_sg_size(sg) < len) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    if (!(sg->flags & NVME_SG_DMA_LIST)) {
        size_t done = dir == DMA_DIRECTION_TO_DEVICE ? iov_to_buf(sg->iov.iov, sg->iov.niov, 0, buf, len)
                                                     : iov_from_buf(sg->iov.iov, sg->iov.niov, 0, buf, len);
        return done == len ? NVME_SUCCESS : NVME_DATA_TRAS_ERROR;
    }
    int64_t residual = 0;
    MemAccessResult r = dir == DMA_DIRECTION_TO_DEVICE
                            ? dma_buf_write(buf, len, &residual, &sg->qsg, MEMTXATTRS_UNSPECIFIED)
                            : dma_buf_read(buf, len, &residual, &sg->qsg, MEMTXATTRS_UNSPECIFIED);
    if (r != MEMTX_OK) {
        return NVME_DATA_TRAS_ERROR;
    }
    return NVME_SUCCESS;
}

static uint16_t nvme_dptr_tx(NvmeCtrl *n, void *buf, uint32_t len, NvmeRequest *req,
                             DmaDirection dir)
{
    uint16_t status = nvme_map_dptr(n, &req->sg, len, &req->cmd);
    if (status) {
        return status;
    }
    return nvme_tx(n, &req->sg, buf, len, dir);
}

uint16_t nvme_c2h(NvmeCtrl *n, void *buf, uint32_t len, NvmeRequest *req)
{
    return nvme_dptr_tx(n, buf, len, req, DMA_DIRECTION_FROM_DEVICE);
}

uint16_t nvme_h2c(NvmeCtrl *n, void *buf, uint32_t len, NvmeRequest *req)
{
    return nvme_dptr_tx(n, buf, len, req, DMA_DIRECTION_TO_DEVICE);
}

uint16_t nvme_check_mdts(NvmeCtrl *n, size_t len)
{
    uint8_t mdts = n->params.mdts;
    if (mdts && len > ((size_t)n->page_size << mdts)) {
        return NVME_INVALID_FIELD | NVME_DNR;
    }
    return NVME_SUCCESS;
}

static BlockAIOCB *nvme_blk_read_fn(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                    void *cb_opaque, void *opaque)
{
    return blk_aio_preadv((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

static BlockAIOCB *nvme_blk_write_fn(int64_t offset, YAVOIOVector *iov, BlockCompletionFunc *cb,
                                     void *cb_opaque, void *opaque)
{
    return blk_aio_pwritev((BlockBackend *)opaque, offset, iov, 0, cb, cb_opaque);
}

BlockAIOCB *nvme_blk_read(BlockBackend *blk, int64_t offset, uint32_t align,
                          BlockCompletionFunc *cb, NvmeRequest *req)
{
    assert(req->sg.flags & NVME_SG_ALLOC);
    if (!(req->sg.flags & NVME_SG_DMA_LIST)) {
        return blk_aio_preadv(blk, offset, &req->sg.iov, 0, cb, req);
    }
    return dma_blk_io(&req->sg.qsg, (uint64_t)offset, align, nvme_blk_read_fn, blk, cb, req,
                      DMA_DIRECTION_FROM_DEVICE);
}

BlockAIOCB *nvme_blk_write(BlockBackend *blk, int64_t offset, uint32_t align,
                           BlockCompletionFunc *cb, NvmeRequest *req)
{
    assert(req->sg.flags & NVME_SG_ALLOC);
    if (!(req->sg.flags & NVME_SG_DMA_LIST)) {
        return blk_aio_pwritev(blk, offset, &req->sg.iov, 0, cb, req);
    }
    return dma_blk_io(&req->sg.qsg, (uint64_t)offset, align, nvme_blk_write_fn, blk, cb, req,
                      DMA_DIRECTION_TO_DEVICE);
}
