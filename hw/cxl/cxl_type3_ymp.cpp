// Machine-protocol error injection into a "cxl-type3": poison, and the RAS
// uncorrectable and correctable errors with their AER reports. Also the
// RAS first-error queue the guest walks by clearing status bits.
#include <string.h>

#include <glib.h>

#include "hw/cxl/cxl_type3.h"
#include "hw/pci/pcie_aer.h"
#include "util/error.h"
#include "yapi/yapi-commands-cxl.h"

// The first-error pointer sits in the low six bits of the capability and control register; the
// other bits there must survive an update.
#define CXL_RAS_FEP_MASK 0x3Fu
// Stored once the queue is empty. At 63 it fails the fep < 32 test in the status write handler, so
// it is not used as a shift count on a 32-bit value.
#define CXL_RAS_FEP_NONE 0x3Fu

// Turns a QOM path into the device. On failure it sets errp and returns null, so callers just
// return without adding an error of their own. The type check comes before the cast because
// CXL_TYPE3 is meant for an object already known to be of that type.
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

// Adds one poisoned range to the device. Alignment is checked before the path is resolved, so a
// bad range is reported even when the path is wrong too. A length of 100 leaves a remainder of 36
// and is refused.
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
    // A new range must lie wholly before or wholly after each listed one; touching is allowed.
    // With 0x1000 to 0x1040 listed, a range at 0xFC0 of length 0x40 ends at 0x1000 and passes,
    // while length 0x80 ends at 0x1040 and is refused.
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
    // The list is a packed array with the newest range first, so existing entries move up one
    // slot. Source and destination overlap, which is why this is memmove and not memcpy. Testing
    // the limit first keeps the shift within CXL_POISON_LIST_LIMIT entries.
    if (ct3d->poison_list_cnt < CXL_POISON_LIST_LIMIT) {
        memmove(&ct3d->poison_list[1], &ct3d->poison_list[0],
                ct3d->poison_list_cnt * sizeof(CXLPoison));
        ct3d->poison_list[0] = CXLPoison{start, length, 2};
        ct3d->poison_list_cnt++;
        return;
    }
    // The timestamp records the first range that did not fit; later ones leave it alone while the
    // flag stays set.
    if (!ct3d->poison_list_overflowed) {
        ct3d->poison_list_overflowed = true;
        ct3d->poison_list_overflow_ts = cxl_device_get_timestamp(&ct3d->cxl_dstate);
    }
    // Kept for a media scan to find.
    cxl_poison_vec_push(&ct3d->poison_backup, CXLPoison{start, length, 2});
}

// ---------------------------------------------------------------------------
// RAS

static uint32_t *cm(CXLType3Dev *ct3d) { return ct3d->cxl_cstate.cache_mem_registers; }

// Replaces the pointer field alone. Register constants are byte offsets while cm() yields an array
// of 32-bit words, hence the division by 4 here and elsewhere.
static void set_fep(CXLType3Dev *ct3d, uint32_t fep)
{
    uint32_t *r = &cm(ct3d)[CXL_RAS_ERR_CAP_CTRL / 4];
    *r = (*r & ~CXL_RAS_FEP_MASK) | (fep & CXL_RAS_FEP_MASK);
}

// Publishes the head of the queue as the first error: its header words go to the header log and
// its status bit number to the pointer. The list must not be empty, since head is dereferenced
// unchecked.
static void log_head(CXLType3Dev *ct3d)
{
    CXLError *head = ct3d->error_list;
    memcpy(&cm(ct3d)[CXL_RAS_ERR_HEADER0 / 4], head->header, 16 * sizeof(uint32_t));
    set_fep(ct3d, (uint32_t)head->type);
}

// Rebuilds the uncorrectable status from the queue, so a bit stays set as long as at least one
// queued error has that type. Duplicates collapse into one bit.
static uint32_t queued_bits(CXLType3Dev *ct3d)
{
    uint32_t bits = 0;
    for (CXLError *e = ct3d->error_list; e; e = e->next) bits |= 1u << e->type;
    return bits;
}

// Frees the queue and leaves error_list null. The registers are not touched, so status, pointer
// and header log keep their values until something else writes them.
void cxl_type3_clear_errors(CXLType3Dev *ct3d)
{
    while (ct3d->error_list) {
        CXLError *e = ct3d->error_list;
        ct3d->error_list = e->next;
        g_free(e);
    }
}

// Handles a guest write to the uncorrectable status register. The written bits select queue
// entries to drop, and the register is then recomputed from what remains instead of having the
// bits cleared directly.
void cxl_type3_ras_unc_status_write(CXLType3Dev *ct3d, uint32_t value)
{
    if (ct3d->error_list) {
        uint32_t fep = cm(ct3d)[CXL_RAS_ERR_CAP_CTRL / 4] & CXL_RAS_FEP_MASK;
        // Writing exactly the bit the pointer names pops one entry, which lets the guest step
        // through errors one at a time. With types 14, 14, 2 queued, writing 0x4000 removes the
        // first 14; the second keeps bit 14 set, so status reads 0x4004 and the pointer stays at
        // 14.
        if (fep < 32 && value == 1u << fep) {
            CXLError *head = ct3d->error_list;
            ct3d->error_list = head->next;
            g_free(head);
        } else {
            // Any other value drops every entry whose bit is set: 0x4004 on the queue 14, 14, 2
            // empties it. Walking by the address of the link lets the head and later entries be
            // unlinked the same way, and pp stays put after a removal so the successor is tested
            // too.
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
        // The head may have changed, so the header log and pointer are refreshed from the new one.
        // With nothing left, the header log keeps its old words and the pointer alone says there
        // is no first error.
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

// Appends the requested errors to the queue in list order, then updates the registers and raises
// one AER report for the whole call, however many errors were added.
void ymp_cxl_inject_uncorrectable_errors(const char *path, CXLUncorErrorRecordList *errors,
                                         Error **errp)
{
    CXLType3Dev *ct3d = resolve_ct3d(path, errp);
    if (!ct3d) {
        return;
    }
    // Must be sampled before anything is appended, as it decides below whether the first-error
    // registers are to be written.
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
        // Types and status bits part ways after 11: type 12 maps to bit 14. The queue stores the
        // bit number, which the mask test, the status and the pointer all use.
        int bit = unc_error_bit[r->type];
        // The mask is applied at injection. A masked error is dropped, not held back, so unmasking
        // it later does not bring it up.
        if (mask & (1u << bit)) {
            continue;
        }
        CXLError *e = g_new0(CXLError, 1);
        e->type = bit;
        int i = 0;
        // Takes at most 32 words and ignores the rest. A shorter list leaves zeros, since the
        // entry was allocated zeroed. log_head() copies the first 16 of them to the registers.
        for (uint32List *h = r->header; h && i < 32; h = h->next) e->header[i++] = h->value;
        *tail = e;
        tail = &e->next;
    }
    // If errors were already pending, the first error is still the old head, so its header log and
    // pointer must not be overwritten by newcomers.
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

// Sets one correctable status bit and raises a corrected AER report. There is no queue here:
// repeating a type leaves the register as it was but reports again. A masked type changes nothing
// and sets no error.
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

// ---------------------------------------------------------------------------
// Event records

static const uint8_t gen_media_uuid[16] = {0xfb, 0xcd, 0x0a, 0x77, 0xc2, 0x60, 0x41, 0x7f,
                                           0x85, 0xa9, 0x08, 0x8b, 0x16, 0x21, 0xeb, 0xa6};
static const uint8_t dram_uuid[16] = {0x60, 0x1d, 0xcb, 0xb3, 0x9c, 0x06, 0x4e, 0xab,
                                      0xb8, 0xaf, 0x4e, 0x9b, 0xfb, 0x5c, 0x96, 0x24};
static const uint8_t memory_module_uuid[16] = {0xfe, 0x92, 0x74, 0x75, 0xdd, 0x59, 0x43, 0x39,
                                               0xa5, 0x86, 0x79, 0xba, 0xb1, 0x13, 0xb7, 0x74};

// Value 8 in the flags. It makes the two media events leave a maintenance entry, and bars them
// from the informational log.
#define CXL_EVENT_FLAG_MAINT_NEEDED (1u << 3)

#define put_le cxl_le_put

// The checks every injection makes before it builds a record.
static CXLType3Dev *event_target(const char *path, CxlEventLog log, uint32_t flags,
                                 bool maint_refused_on_info, Error **errp)
{
    // Null means errp is already set. This runs before any record is posted or maintenance entry
    // added, so a refused injection leaves the device unchanged.
    CXLType3Dev *ct3d = resolve_ct3d(path, errp);
    if (!ct3d) {
        return nullptr;
    }
    if ((unsigned)log > 3) {
        error_setg(errp, "Unhandled error log type");
        return nullptr;
    }
    if (maint_refused_on_info && log == CXL_EVENT_LOG_INFORMATIONAL &&
        (flags & CXL_EVENT_FLAG_MAINT_NEEDED)) {
        error_setg(errp, "Informational event cannot require maintenance");
        return nullptr;
    }
    return ct3d;
}

// The component id is carried as text, at most 16 bytes of it.
static bool put_component_id(uint8_t *dst, const char *component_id)
{
    if (!component_id) {
        return false;
    }
    // strncpy fills the rest of the field with zeros for a short text and writes no terminator for
    // one of 16 characters or more, so the field must be treated as a fixed width, not as a C
    // string.
    strncpy((char *)dst, component_id, 16);
    return true;
}

// Keeps one entry per DPA. If the address is already listed the older entry wins and the new
// details are discarded.
static void add_maintenance(CXLType3Dev *ct3d, const CXLMaintenance *m)
{
    for (CXLMaintenance *e = ct3d->maint_list; e; e = e->next) {
        if (e->dpa == m->dpa) {
            return;
        }
    }
    CXLMaintenance *e = g_new(CXLMaintenance, 1);
    *e = *m;
    // Linking must follow the structure copy, which also overwrites next with the value from m.
    e->next = ct3d->maint_list;
    ct3d->maint_list = e;
}

// What the general media and DRAM events share: the checks, the header,
// the DPA, descriptor (bit 1: a count is given), type and transaction
// type; the maintenance entry the event may leave starts at the DPA.
static CXLType3Dev *media_event_start(uint8_t *r, CXLMaintenance *m, const uint8_t *uuid,
                                      const char *path, CxlEventLog log, uint32_t flags,
                                      bool has_class, uint8_t op_class, bool has_subclass,
                                      uint8_t subclass, bool has_ld_id, uint16_t ld_id,
                                      bool has_head_id, uint8_t head_id, uint64_t dpa,
                                      uint8_t descriptor, bool has_count, uint8_t type,
                                      uint8_t transaction_type, Error **errp)
{
    CXLType3Dev *ct3d = event_target(path, log, flags, true, errp);
    if (!ct3d) {
        return nullptr;
    }
    cxl_assign_event_header(r, uuid, flags, has_class, op_class, has_subclass, subclass,
                            has_ld_id, ld_id, has_head_id, head_id);
    m->dpa = dpa;
    put_le(r + 48, dpa, 8);
    // The count bit is only added, so a descriptor of 1 with a count becomes 3, and a bit 1 the
    // caller passed in stays set without one.
    r[56] = (uint8_t)(descriptor | (has_count ? 1u << 1 : 0));
    r[57] = type;
    r[58] = transaction_type;
    return ct3d;
}

// Posts the finished record, then queues the maintenance entry if the flags ask for it. The entry
// is copied to the heap, so m may live on the caller's stack.
static void media_event_finish(CXLType3Dev *ct3d, CxlEventLog log, uint32_t flags,
                               const uint8_t *r, const CXLMaintenance *m)
{
    cxl_type3_event_post(ct3d, (int)log, r);
    if (flags & CXL_EVENT_FLAG_MAINT_NEEDED) {
        add_maintenance(ct3d, m);
    }
}

// Sets a record validity bit and a maintenance validity bit for a field
// that is given.
struct Validity {
    uint16_t record = 0;
    CXLMaintenance *m;
    // Returns its argument so that one if statement both marks the field and guards its store. A
    // negative mbit marks a field the maintenance entry does not track. A given channel and row in
    // a DRAM event yield 0x21 in both masks.
    bool operator()(bool has, int rbit, int mbit)
    {
        if (has) {
            record |= (uint16_t)(1u << rbit);
            if (mbit >= 0) m->validity |= (uint16_t)(1u << mbit);
        }
        return has;
    }
};

// Builds a general media record in a zeroed buffer, so fields not given read as zero with their
// validity bit clear. Channel, rank and component id are mirrored into the maintenance entry; the
// device number is not.
void ymp_cxl_inject_general_media_event(
    const char *path, CxlEventLog log, uint32_t flags, bool has_maint_op_class,
    uint8_t maint_op_class, bool has_maint_op_subclass, uint8_t maint_op_subclass, bool has_ld_id,
    uint16_t ld_id, bool has_head_id, uint8_t head_id, uint64_t dpa, uint8_t descriptor,
    uint8_t type, uint8_t transaction_type, bool has_channel, uint8_t channel, bool has_rank,
    uint8_t rank, bool has_device, uint32_t device, const char *component_id,
    bool has_is_comp_id_pldm, bool is_comp_id_pldm, bool has_cme_ev_flags, uint8_t cme_ev_flags,
    bool has_cme_count, uint32_t cme_count, uint8_t sub_type, Error **errp)
{
    uint8_t r[CXL_EVENT_RECORD_SIZE] = {};
    CXLMaintenance m = {};
    CXLType3Dev *ct3d = media_event_start(
        r, &m, gen_media_uuid, path, log, flags, has_maint_op_class, maint_op_class,
        has_maint_op_subclass, maint_op_subclass, has_ld_id, ld_id, has_head_id, head_id, dpa,
        descriptor, has_cme_count, type, transaction_type, errp);
    if (!ct3d) {
        return;
    }
    Validity given{0, &m};
    if (given(has_channel, 0, 0)) r[61] = m.channel = channel;
    if (given(has_rank, 1, 1)) r[62] = m.rank = rank;
    if (given(has_device, 2, -1)) put_le(r + 63, device, 3);
    // put_component_id() runs as the argument, so the text is already in the record when it is
    // copied to the maintenance entry. The PLDM bit is set only for a given id, as a format
    // without an id would mean nothing.
    if (given(put_component_id(r + 66, component_id), 3, 7)) {
        memcpy(m.component_id, r + 66, 16);
        given(has_is_comp_id_pldm && is_comp_id_pldm, 4, 8);
    }
    // Written after the last given() call, because the mask is still being gathered until then.
    put_le(r + 59, given.record, 2);
    if (has_cme_ev_flags) {
        r[82] = cme_ev_flags;
    }
    if (has_cme_count) {
        put_le(r + 83, cme_count, 3);
    }
    r[86] = sub_type;
    media_event_finish(ct3d, log, flags, r, &m);
}

// Works like the general media event but with a different layout from byte 63 on, and with more of
// the location mirrored into the maintenance entry. The correction mask is left out of that entry.
void ymp_cxl_inject_dram_event(
    const char *path, CxlEventLog log, uint32_t flags, bool has_maint_op_class,
    uint8_t maint_op_class, bool has_maint_op_subclass, uint8_t maint_op_subclass, bool has_ld_id,
    uint16_t ld_id, bool has_head_id, uint8_t head_id, uint64_t dpa, uint8_t descriptor,
    uint8_t type, uint8_t transaction_type, bool has_channel, uint8_t channel, bool has_rank,
    uint8_t rank, bool has_nibble_mask, uint32_t nibble_mask, bool has_bank_group,
    uint8_t bank_group, bool has_bank, uint8_t bank, bool has_row, uint32_t row, bool has_column,
    uint16_t column, bool has_correction_mask, uint64List *correction_mask,
    const char *component_id, bool has_is_comp_id_pldm, bool is_comp_id_pldm,
    bool has_sub_channel, uint8_t sub_channel, bool has_cme_ev_flags, uint8_t cme_ev_flags,
    bool has_cvme_count, uint32_t cvme_count, uint8_t sub_type, Error **errp)
{
    uint8_t r[CXL_EVENT_RECORD_SIZE] = {};
    CXLMaintenance m = {};
    CXLType3Dev *ct3d = media_event_start(
        r, &m, dram_uuid, path, log, flags, has_maint_op_class, maint_op_class,
        has_maint_op_subclass, maint_op_subclass, has_ld_id, ld_id, has_head_id, head_id, dpa,
        descriptor, has_cvme_count, type, transaction_type, errp);
    if (!ct3d) {
        return;
    }
    Validity given{0, &m};
    if (given(has_channel, 0, 0)) r[61] = m.channel = channel;
    if (given(has_rank, 1, 1)) r[62] = m.rank = rank;
    if (given(has_nibble_mask, 2, 2)) put_le(r + 63, m.nibble_mask = nibble_mask, 3);
    if (given(has_bank_group, 3, 3)) r[66] = m.bank_group = bank_group;
    if (given(has_bank, 4, 4)) r[67] = m.bank = bank;
    if (given(has_row, 5, 5)) put_le(r + 68, m.row = row, 3);
    if (given(has_column, 6, 6)) put_le(r + 71, m.column = column, 2);
    if (given(has_correction_mask, 7, -1)) {
        int i = 0;
        // Up to four 8-byte words fill bytes 73 to 104, ending right before the component id at
        // 105. Further list items are ignored.
        for (uint64List *l = correction_mask; l && i < 4; l = l->next) {
            put_le(r + 73 + 8 * i++, l->value, 8);
        }
    }
    // The two masks number these bits differently: an id in PLDM form sets bits 8 and 9 in the
    // record, 0x300, but 7 and 8 in the maintenance entry, 0x180.
    if (given(put_component_id(r + 105, component_id), 8, 7)) {
        memcpy(m.component_id, r + 105, 16);
        given(has_is_comp_id_pldm && is_comp_id_pldm, 9, 8);
    }
    if (given(has_sub_channel, 10, 9)) r[121] = m.sub_channel = sub_channel;
    put_le(r + 59, given.record, 2);
    if (has_cme_ev_flags) {
        r[122] = cme_ev_flags;
    }
    if (has_cvme_count) {
        put_le(r + 123, cvme_count, 3);
    }
    r[126] = sub_type;
    media_event_finish(ct3d, log, flags, r, &m);
}

// Posts a device health record. It has no DPA, so it bypasses the media helpers: the maintenance
// flag is accepted on the informational log too, and no maintenance entry is queued.
void ymp_cxl_inject_memory_module_event(
    const char *path, CxlEventLog log, uint32_t flags, bool has_maint_op_class,
    uint8_t maint_op_class, bool has_maint_op_subclass, uint8_t maint_op_subclass, bool has_ld_id,
    uint16_t ld_id, bool has_head_id, uint8_t head_id, uint8_t type, uint8_t health_status,
    uint8_t media_status, uint8_t additional_status, uint8_t life_used, int16_t temperature,
    uint32_t dirty_shutdown_count, uint32_t corrected_volatile_error_count,
    uint32_t corrected_persistent_error_count, const char *component_id,
    bool has_is_comp_id_pldm, bool is_comp_id_pldm, uint8_t sub_type, Error **errp)
{
    CXLType3Dev *ct3d = event_target(path, log, flags, false, errp);
    if (!ct3d) {
        return;
    }
    uint8_t r[CXL_EVENT_RECORD_SIZE] = {};
    cxl_assign_event_header(r, memory_module_uuid, flags, has_maint_op_class, maint_op_class,
                            has_maint_op_subclass, maint_op_subclass, has_ld_id, ld_id,
                            has_head_id, head_id);
    r[48] = type;
    r[49] = health_status;
    r[50] = media_status;
    r[51] = additional_status;
    r[52] = life_used;
    // The cast keeps the two's complement pattern in 16 bits: -5 is stored as 0xFFFB.
    put_le(r + 53, (uint16_t)temperature, 2);
    put_le(r + 55, dirty_shutdown_count, 4);
    put_le(r + 59, corrected_volatile_error_count, 4);
    put_le(r + 63, corrected_persistent_error_count, 4);
    // With no maintenance entry to mirror into, the validity mask is built by hand: 1 for an id, 3
    // for an id in PLDM form.
    uint16_t valid = 0;
    if (put_component_id(r + 69, component_id)) {
        valid |= 1u << 0;
        if (has_is_comp_id_pldm && is_comp_id_pldm) valid |= 1u << 1;
    }
    put_le(r + 67, valid, 2);
    r[85] = sub_type;
    cxl_type3_event_post(ct3d, (int)log, r);
}
