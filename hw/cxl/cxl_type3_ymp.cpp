// Machine-protocol error injection into a "cxl-type3": poison, and the RAS
// uncorrectable and correctable errors with their AER reports. Also the
// RAS first-error queue the guest walks by clearing status bits.
#include <string.h>

#include <glib.h>

#include "hw/cxl/cxl_type3.h"
#include "hw/pci/pcie_aer.h"
#include "util/error.h"
#include "yapi/yapi-commands-cxl.h"

#define CXL_RAS_FEP_MASK 0x3Fu
#define CXL_RAS_FEP_NONE 0x3Fu

static CXLType3Dev *resolve_ct3d(const char *path, Error **errp)
{
    Object *obj = object_resolve_path(path, nullptr);
    if (!obj) {
        error_setg(errp, "Unable to resolve path");
        return nullptr;
    }
    if (!object_dynamic_cast(obj, TYPE_CXL_TYPE3)) {
        error_setg(errp, "Path does not point to a CXL type 3 device");
        return nullptr;
    }
    return CXL_TYPE3(obj);
}

void ymp_cxl_inject_poison(const char *path, uint64_t start, uint64_t length, Error **errp)
{
    if (length % 64) {
        error_setg(errp, "Poison injection must be in multiples of 64 bytes");
        return;
    }
    if (start % 64) {
        error_setg(errp, "Poison start address must be 64 byte aligned");
        return;
    }
    CXLType3Dev *ct3d = resolve_ct3d(path, errp);
    if (!ct3d) {
        return;
    }
    for (unsigned i = 0; i < ct3d->poison_list_cnt; i++) {
        const CXLPoison *p = &ct3d->poison_list[i];
        // Half-open ranges; computed without overflow.
        bool before = start + length <= p->start && start + length >= start;
        bool after = start >= p->start + p->length;
        if (!before && !after) {
            error_setg(errp, "Overlap with existing poisoned region not supported");
            return;
        }
    }
    if (ct3d->poison_list_cnt < CXL_POISON_LIST_LIMIT) {
        memmove(&ct3d->poison_list[1], &ct3d->poison_list[0],
                ct3d->poison_list_cnt * sizeof(CXLPoison));
        ct3d->poison_list[0] = CXLPoison{start, length, 2};
        ct3d->poison_list_cnt++;
        return;
    }
    if (!ct3d->poison_list_overflowed) {
        ct3d->poison_list_overflowed = true;
        ct3d->poison_list_overflow_ts = cxl_device_get_timestamp(&ct3d->cxl_dstate);
    }
}

// ---------------------------------------------------------------------------
// RAS

static uint32_t *cm(CXLType3Dev *ct3d) { return ct3d->cxl_cstate.cache_mem_registers; }

static void set_fep(CXLType3Dev *ct3d, uint32_t fep)
{
    uint32_t *r = &cm(ct3d)[CXL_RAS_ERR_CAP_CTRL / 4];
    *r = (*r & ~CXL_RAS_FEP_MASK) | (fep & CXL_RAS_FEP_MASK);
}

static void log_head(CXLType3Dev *ct3d)
{
    CXLError *head = ct3d->error_list;
    memcpy(&cm(ct3d)[CXL_RAS_ERR_HEADER0 / 4], head->header, 16 * sizeof(uint32_t));
    set_fep(ct3d, (uint32_t)head->type);
}

static uint32_t queued_bits(CXLType3Dev *ct3d)
{
    uint32_t bits = 0;
    for (CXLError *e = ct3d->error_list; e; e = e->next) bits |= 1u << e->type;
    return bits;
}

void cxl_type3_clear_errors(CXLType3Dev *ct3d)
{
    while (ct3d->error_list) {
        CXLError *e = ct3d->error_list;
        ct3d->error_list = e->next;
        g_free(e);
    }
}

void cxl_type3_ras_unc_status_write(CXLType3Dev *ct3d, uint32_t value)
{
    if (ct3d->error_list) {
        uint32_t fep = cm(ct3d)[CXL_RAS_ERR_CAP_CTRL / 4] & CXL_RAS_FEP_MASK;
        if (fep < 32 && value == 1u << fep) {
            CXLError *head = ct3d->error_list;
            ct3d->error_list = head->next;
            g_free(head);
        } else {
            CXLError **pp = &ct3d->error_list;
            while (*pp) {
                CXLError *e = *pp;
                if (value & (1u << e->type)) {
                    *pp = e->next;
                    g_free(e);
                } else {
                    pp = &e->next;
                }
            }
        }
        if (ct3d->error_list) {
            log_head(ct3d);
        } else {
            set_fep(ct3d, CXL_RAS_FEP_NONE);
        }
    }
    cm(ct3d)[CXL_RAS_UNC_ERR_STATUS / 4] = queued_bits(ct3d);
}

// Status bits of the error types, in the order of the enumeration.
static const int unc_error_bit[CXL_UNCOR_ERROR_TYPE__MAX] = {0, 1, 2, 3, 4, 5, 6, 7,
                                                              8, 9, 10, 11, 14, 15, 16};

void ymp_cxl_inject_uncorrectable_errors(const char *path, CXLUncorErrorRecordList *errors,
                                         Error **errp)
{
    CXLType3Dev *ct3d = resolve_ct3d(path, errp);
    if (!ct3d) {
        return;
    }
    bool was_empty = !ct3d->error_list;
    CXLError **tail = &ct3d->error_list;
    while (*tail) tail = &(*tail)->next;
    uint32_t mask = cm(ct3d)[CXL_RAS_UNC_ERR_MASK / 4];
    for (CXLUncorErrorRecordList *l = errors; l; l = l->next) {
        CXLUncorErrorRecord *r = l->value;
        if ((unsigned)r->type >= CXL_UNCOR_ERROR_TYPE__MAX) {
            error_setg(errp, "Unknown error code");
            return;
        }
        int bit = unc_error_bit[r->type];
        if (mask & (1u << bit)) {
            continue;
        }
        CXLError *e = g_new0(CXLError, 1);
        e->type = bit;
        int i = 0;
        for (uint32List *h = r->header; h && i < 32; h = h->next) e->header[i++] = h->value;
        *tail = e;
        tail = &e->next;
    }
    if (was_empty && ct3d->error_list) {
        log_head(ct3d);
    }
    if (ct3d->error_list) {
        cm(ct3d)[CXL_RAS_UNC_ERR_STATUS / 4] = queued_bits(ct3d);
        PCIDevice *pd = PCI_DEVICE(ct3d);
        PCIEAERErrorRecord err = {};
        err.status = 0x400000;  // uncorrectable internal error
        err.source_id = pci_requester_id(pd);
        pcie_aer_inject_error(pd, &err);
    }
}

void ymp_cxl_inject_correctable_error(const char *path, CxlCorErrorType type, Error **errp)
{
    CXLType3Dev *ct3d = resolve_ct3d(path, errp);
    if (!ct3d) {
        return;
    }
    if ((unsigned)type > 6) {
        error_setg(errp, "Invalid COR error");
        return;
    }
    uint32_t bit = 1u << type;
    if (!(cm(ct3d)[CXL_RAS_COR_ERR_MASK / 4] & bit)) {
        cm(ct3d)[CXL_RAS_COR_ERR_STATUS / 4] |= bit;
        PCIDevice *pd = PCI_DEVICE(ct3d);
        PCIEAERErrorRecord err = {};
        err.status = 0x4000;  // corrected internal error
        err.source_id = pci_requester_id(pd);
        err.flags = PCIE_AER_ERR_IS_CORRECTABLE;
        pcie_aer_inject_error(pd, &err);
    }
}
