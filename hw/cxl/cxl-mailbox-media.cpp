// The type-3 primary mailbox's feature, media operation, media scan and
// maintenance commands. Payloads are guest-written: lengths and offsets
// are checked before a buffer is touched, and media operations write only
// inside the device's own backends.
#include <string.h>

#include <glib.h>

#include "hw/cxl/cxl_type3.h"
#include "util/log.h"

// Device-side handlers for eight mailbox commands, installed into a CXLCCI's opcode table by
// cxl_type3_add_media_commands. Feature commands work on per-feature byte records: a set collects
// chunks in a write buffer, and a full or finish action copies its fields into the record that a
// get reads. Media operations and media scan are two-step: the command validates, saves its state
// in the device, sets bg.runtime and returns CXL_MBOX_BG_STARTED, and a matching complete function
// does the rest. Scan results are readable only after a scan has completed. Maintenance consumes
// remembered entries from maint_list and turns them, or a request's own fields, into event
// records.
#define ld cxl_le_get
// ld(p, n) reads an n-byte number at p, and st(p, v, n) stores v in n bytes, so the value comes
// before the size.
#define st cxl_le_put

enum {
    FEATURES_GET_SUPPORTED = 0x0500,
    FEATURES_GET_FEATURE = 0x0501,
    FEATURES_SET_FEATURE = 0x0502,
    MAINTENANCE_PERFORM = 0x0600,
    GET_SCAN_MEDIA_CAPABILITIES = 0x4303,
    SCAN_MEDIA = 0x4304,
    GET_SCAN_MEDIA_RESULTS = 0x4305,
    MEDIA_OPERATIONS = 0x4402,
};

// Gives every handler the one signature that a CXLCommandEntry points to. Handlers return a
// mailbox status and set *len_out only when they produce output.
#define CMD(name) \
    static int cmd_##name(const CXLCommandEntry *cmd, const uint8_t *in, size_t len_in, \
                          uint8_t *out, size_t *len_out, CXLCCI *cci)
// Handlers expand this whether or not they use all the arguments; the casts only silence
// unused-parameter warnings.
#define UNUSED_ARGS (void)cmd, (void)in, (void)len_in, (void)out, (void)len_out, (void)cci

// Appends by doubling: capacity goes 0, 16, 32, 64. The vector must start zeroed, since g_renew on
// a null pointer allocates fresh memory. Growth may move the array, so pointers into v->v do not
// survive a push.
void cxl_poison_vec_push(CXLPoisonVec *v, CXLPoison p)
{
    if (v->n == v->cap) {
        v->cap = v->cap ? 2 * v->cap : 16;
        v->v = g_renew(CXLPoison, v->v, v->cap);
    }
    v->v[v->n++] = p;
}

// Resetting to the empty state leaves the vector ready for new pushes and makes a second free
// harmless.
void cxl_poison_vec_free(CXLPoisonVec *v)
{
    g_free(v->v);
    *v = CXLPoisonVec{};
}

// ---------------------------------------------------------------------------
// Features

static const struct Feature {
    // The row number is the feature's identity elsewhere: it indexes feat_rec and feat_wr and must
    // agree with the FEAT_ constants below the table.
    uint8_t uuid[16];
    // Bytes in the readable record and in the writable image. The two layouts differ: error check
    // scrub reads 1 + 3 * 4 = 13 bytes but is written as 1 + 3 * 2 = 7, and apply_feature maps one
    // onto the other.
    uint16_t get_size, set_size;
    uint32_t flags;
    uint8_t version;
} features[CXL_FEATURE_COUNT] = {
    {{0x96, 0xda, 0xd7, 0xd6, 0xfd, 0xe8, 0x48, 0x2b, 0xa7, 0x33, 0x75, 0x77, 0x4e, 0x06, 0xdb, 0x8a},
     4, 2, 0x01, 1},  // patrol scrub
    {{0xe5, 0xb1, 0x3f, 0x22, 0x23, 0x28, 0x4a, 0x14, 0xb8, 0xba, 0xb9, 0x69, 0x1e, 0x89, 0x33, 0x86},
     13, 7, 0x01, 1},  // error check scrub
    {{0x89, 0x2b, 0xa4, 0x75, 0xfa, 0xd8, 0x47, 0x4e, 0x9d, 0x3e, 0x69, 0x2c, 0x91, 0x75, 0x68, 0xbb},
     20, 3, 0x21, 3},  // soft PPR
    {{0x80, 0xea, 0x45, 0x21, 0x78, 0x6f, 0x41, 0x27, 0xaf, 0xb1, 0xec, 0x74, 0x59, 0xfb, 0x0e, 0x24},
     20, 3, 0x21, 3},  // hard PPR
    {{0x96, 0xc3, 0x33, 0x86, 0x91, 0xdd, 0x44, 0xc7, 0x9e, 0xcb, 0xfd, 0xaf, 0x65, 0x03, 0xba, 0xc4},
     19, 2, 0x21, 1},  // cacheline sparing
    {{0x45, 0x0e, 0xbf, 0x67, 0xb1, 0x35, 0x4f, 0x97, 0xa4, 0x98, 0xc2, 0xd5, 0x7f, 0x27, 0x9b, 0xed},
     19, 2, 0x21, 1},  // row sparing
    {{0x78, 0xb7, 0x96, 0x36, 0x90, 0xdd, 0x4b, 0x64, 0xa4, 0xef, 0xfa, 0xac, 0x5d, 0x18, 0xa8, 0x63},
     19, 2, 0x21, 1},  // bank sparing
    {{0x34, 0xdb, 0xaf, 0xf5, 0x05, 0x52, 0x42, 0x81, 0x8f, 0x76, 0xda, 0x0e, 0x5d, 0x7a, 0x76, 0xa7},
     19, 2, 0x21, 1},  // rank sparing
};
// Row numbers in features. Rows from FEAT_SPARING_FIRST onward are handled alike, so a new row
// that is not a sparing one has to go before it.
enum { FEAT_PATROL, FEAT_ECS, FEAT_SOFT_PPR, FEAT_HARD_PPR, FEAT_SPARING_FIRST };

// Returns the row that also selects the feature's record and write buffer, or -1 for an unknown
// uuid. Callers must test for -1 before indexing.
static int find_feature(const uint8_t *uuid)
{
    for (int i = 0; i < CXL_FEATURE_COUNT; i++) {
        if (!memcmp(features[i].uuid, uuid, 16)) return i;
    }
    return -1;
}

// Puts the records back to their defaults. Clearing set_feat and feat_wr as well drops any
// half-finished transfer, so no old chunk can leak into a later one.
void cxl_type3_features_init(CXLType3Dev *ct3d)
{
    memset(ct3d->feat_rec, 0, sizeof(ct3d->feat_rec));
    memset(ct3d->feat_wr, 0, sizeof(ct3d->feat_wr));
    memset(&ct3d->set_feat, 0, sizeof(ct3d->set_feat));
    uint8_t *p = ct3d->feat_rec[FEAT_PATROL];
    p[0] = 0x03;
    p[1] = 12;  // cycle hours
    p[2] = 1;   // minimum cycle hours
    uint8_t *e = ct3d->feat_rec[FEAT_ECS];
    e[0] = 1;
    // Three groups of four bytes follow byte 0. For i = 2 the flag lands in byte 9 and the 16-bit
    // value in bytes 10 and 11, within the 13-byte record.
    for (int i = 0; i < 3; i++) {
        e[1 + 4 * i] = 1;
        st(e + 2 + 4 * i, 3, 2);
    }
    // Both repair records differ only in byte 6, which is 0 for soft and 1 for hard. Byte 19
    // starts at 1; in the soft record its low bit makes maintenance_perform post an event for a
    // repair.
    for (int f = FEAT_SOFT_PPR; f <= FEAT_HARD_PPR; f++) {
        uint8_t *r = ct3d->feat_rec[f];
        r[0] = 5;
        r[5] = 1;
        r[6] = (uint8_t)(f - FEAT_SOFT_PPR);
        r[16] = 5;
        r[19] = 1;
    }
    for (int f = FEAT_SPARING_FIRST; f < CXL_FEATURE_COUNT; f++) {
        uint8_t *r = ct3d->feat_rec[f];
        r[0] = 5;
        r[5] = 2;
        r[6] = (uint8_t)(f - FEAT_SPARING_FIRST);
        st(r + 17, 6, 2);
    }
}

// A completed set transfer: the write buffer's fields into the record.
static void apply_feature(CXLType3Dev *ct3d, int f)
{
    uint8_t *r = ct3d->feat_rec[f];
    const uint8_t *w = ct3d->feat_wr[f];
    switch (f) {
    case FEAT_PATROL:
        r[1] = w[0];
        // Only bit 0 is writable; the other bits of the record byte keep their value.
        r[3] = (uint8_t)((r[3] & ~1u) | (w[1] & 1u));
        break;
    case FEAT_ECS:
        r[0] = w[0];
        // Write fields are packed two bytes apart but sit four apart in the record: for i = 2,
        // bytes 5 and 6 go to bytes 10 and 11. Only the low five bits are kept, so 0xFFE3 is
        // stored as 0x0003.
        for (int i = 0; i < 3; i++) st(r + 2 + 4 * i, ld(w + 1 + 2 * i, 2) & 0x1F, 2);
        break;
    case FEAT_SOFT_PPR:
    case FEAT_HARD_PPR:
        memcpy(r + 3, w, 2);
        r[19] = w[2];
        break;
    default:
        // The sparing features take just two bytes, stored at offset 3 of the record.
        memcpy(r + 3, w, 2);
        break;
    }
}

CMD(get_supported_features)
{
    UNUSED_ARGS;
    if (!cci_ct3d(cci)) return CXL_MBOX_UNSUPPORTED;
    uint64_t size = ld(in, 4), start = ld(in + 4, 2);
    // The 7 is the index of the last row listed in features. It is a literal, so it has to move
    // with the table. Rejecting sizes under 8 also keeps size - 8 below from wrapping.
    if (size < 8 || start > 7) {
        return CXL_MBOX_INVALID_INPUT;
    }
    uint64_t n = CXL_FEATURE_COUNT - start;
    // Returns only whole 48-byte entries that fit after the 8-byte header. A size of 104 gives
    // (104 - 8) / 48 = 2 entries, and a size of 8 gives the header alone, which still carries the
    // total count.
    if ((size - 8) / 48 < n) n = (size - 8) / 48;
    memset(out, 0, 8 + 48 * n);
    st(out, n, 2);
    st(out + 2, CXL_FEATURE_COUNT, 2);
    for (uint64_t i = 0; i < n; i++) {
        const Feature *f = &features[start + i];
        uint8_t *e = out + 8 + 48 * i;
        memcpy(e, f->uuid, 16);
        st(e + 16, start + i, 2);
        st(e + 18, f->get_size, 2);
        st(e + 20, f->set_size, 2);
        st(e + 22, f->flags, 4);
        e[26] = e[27] = f->version;
        st(e + 28, 0x202, 2);
    }
    *len_out = 8 + 48 * n;
    return CXL_MBOX_SUCCESS;
}

CMD(get_feature)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_UNSUPPORTED;
    uint64_t offset = ld(in + 16, 2), count = ld(in + 18, 2);
    // A feature with an open set transfer cannot be read until that transfer ends; other features
    // stay readable.
    if (ct3d->set_feat.in_progress && !memcmp(ct3d->set_feat.uuid, in, 16)) {
        return CXL_MBOX_FEATURE_TRANSFER_IN_PROGRESS;
    }
    if (in[20] != 0) {
        return CXL_MBOX_UNSUPPORTED;
    }
    int f = find_feature(in);
    // Refusing an offset at or past the record's end keeps the subtraction below positive. The f
    // >= 0 test must come first because an unknown uuid is rejected only afterwards.
    if (offset + count > cci->payload_max || (f >= 0 && offset >= features[f].get_size)) {
        return CXL_MBOX_INVALID_INPUT;
    }
    if (f < 0) {
        return CXL_MBOX_UNSUPPORTED;
    }
    // A count past the end is shortened, not refused: offset 16 and count 100 on a 20-byte record
    // return 4 bytes.
    uint64_t n = features[f].get_size - offset;
    if (count < n) n = count;
    memcpy(out, ct3d->feat_rec[f] + offset, n);
    *len_out = n;
    return CXL_MBOX_SUCCESS;
}

// The payload is a 32-byte header followed by data: uuid at 0, flags at 16, offset at 20, version
// at 22. The low three flag bits choose the action. A start or continue stores its chunk and
// leaves the transfer open, while full, finish and abort share the reset at the end.
CMD(set_feature)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_UNSUPPORTED;
    if (len_in < 32) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    auto *t = &ct3d->set_feat;
    // There is one set_feat per device, so a second feature cannot be written while another's
    // transfer is open.
    if (t->in_progress && memcmp(t->uuid, in, 16)) {
        return CXL_MBOX_FEATURE_TRANSFER_IN_PROGRESS;
    }
    int f = find_feature(in);
    if (f < 0) {
        return CXL_MBOX_UNSUPPORTED;
    }
    uint32_t flags = (uint32_t)ld(in + 16, 4);
    uint8_t action = flags & 7;
    uint64_t offset = ld(in + 20, 2), len = len_in - 32;
    t->saved = flags & (1u << 3);
    if (action == 1) {
        t->in_progress = true;
        memcpy(t->uuid, in, 16);
        t->received = 0;
    }
    t->action = action;
    t->offset = (uint16_t)offset;
    if (!len) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    if (in[22] != features[f].version) {
        return CXL_MBOX_UNSUPPORTED;
    }
    // The sum is done in 64 bits and cannot wrap. With a 7-byte write image, 3 bytes at offset 4
    // end exactly at 7 and pass, while 4 bytes are refused. This check must stay ahead of the
    // memcpy.
    if (offset + len > features[f].set_size) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    memcpy(ct3d->feat_wr[f] + offset, in + 32, len);
    t->received += (uint32_t)len;
    switch (action) {
    case 0:  // full
    case 3:  // finish
        apply_feature(ct3d, f);
        break;
    case 1:
    case 2:
        return CXL_MBOX_SUCCESS;
    case 4:  // abort
        break;
    default:
        return CXL_MBOX_INVALID_INPUT;
    }
    t->in_progress = false;
    memset(ct3d->feat_wr[f], 0,
           t->received < features[f].set_size ? t->received : features[f].set_size);
    t->received = 0;
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Media operations

static uint64_t device_capacity(CXLType3Dev *ct3d)
{
    return ct3d->static_mem_size + ct3d->dc.total_capacity;
}

// Class 0, subclass 0 lists the supported operations and answers at once. Class 1 fills ranges,
// with subclass picking the fill byte; here it only validates and records them, and
// cxl_type3_media_op_complete does the writing.
CMD(media_operations)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 8) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint8_t op_class = in[0], subclass = in[1];
    uint64_t count = ld(in + 4, 4);
    if (op_class == 0 && subclass == 0) {
        if (len_in < 12) {
            return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
        }
        uint64_t start = ld(in + 8, 2), want = ld(in + 10, 2);
        if (count || start >= 2) {
            return CXL_MBOX_INVALID_INPUT;
        }
        static const uint8_t ops[2][2] = {{1, 0}, {1, 1}};
        // Clips the request to what remains of the two-entry list: start 1 and want 5 give one
        // entry and a 14-byte reply.
        uint64_t n = 2 - start < want ? 2 - start : want;
        st(out, 64, 8);
        st(out + 8, 2, 2);
        st(out + 10, n, 2);
        for (uint64_t i = 0; i < n; i++) {
            out[12 + 2 * i] = ops[start + i][0];
            out[13 + 2 * i] = ops[start + i][1];
        }
        *len_out = 12 + 2 * n;
        return CXL_MBOX_SUCCESS;
    }
    if (op_class != 1 || subclass > 1) {
        return CXL_MBOX_UNSUPPORTED;
    }
    if (!count) {
        return CXL_MBOX_SUCCESS;
    }
    // Dividing the length avoids multiplying a guest-supplied count. Three ranges need 8 + 48 = 56
    // bytes; with 55, 47 / 16 is 2 and the request fails.
    if ((len_in - 8) / 16 < count) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint64_t total = 0;
    // All ranges are checked before media_op is touched, so a bad one late in the list leaves
    // nothing recorded.
    for (uint64_t i = 0; i < count; i++) {
        uint64_t start = ld(in + 8 + 16 * i, 8), len = ld(in + 16 + 16 * i, 8);
        // The start + len < start test catches wraparound and has to precede the capacity
        // comparison, which a wrapped sum would pass.
        if (start % 64 || len % 64 || !len || start + len < start ||
            start + len > device_capacity(ct3d)) {
            return CXL_MBOX_INVALID_INPUT;
        }
        // Addresses from static_mem_size up are dynamic capacity, where being below the capacity
        // limit is not enough: the blocks must also be backed.
        if (start >= ct3d->static_mem_size && !cxl_type3_dc_block_backed(ct3d, start, len)) {
            return CXL_MBOX_INVALID_INPUT;
        }
        total += len;
    }
    ct3d->media_op.count = (uint32_t)count;
    ct3d->media_op.fill = subclass == 0 ? 0x0F : 0x00;
    // The ranges are copied because the fill happens in a later call that does not receive the
    // payload.
    for (uint64_t i = 0; i < count; i++) {
        ct3d->media_op.ranges[i].start = ld(in + 8 + 16 * i, 8);
        ct3d->media_op.ranges[i].len = ld(in + 16 + 16 * i, 8);
    }
    cci->bg.runtime = cxl_op_duration_ms(total >> 20);
    return CXL_MBOX_BG_STARTED;
}

// Fills [dpa, dpa + len) chunk by chunk, each chunk inside one backend
// (and, in dynamic capacity, one backed block); false at the first chunk
// that has no backing.
static bool fill_range(CXLType3Dev *ct3d, uint64_t dpa, uint64_t len, uint8_t fill)
{
    while (len) {
        uint64_t limit;
        if (dpa < ct3d->vmem_size) {
            limit = ct3d->vmem_size;
        } else if (dpa < ct3d->static_mem_size) {
            limit = ct3d->static_mem_size;
        } else {
            uint64_t block = 2ull << 20;
            // End of the 2 MiB block holding dpa: an address 3 MiB in gives (3 / 2 + 1) * 2 = 4
            // MiB. An address already on a boundary gets the whole next block, so the limit is
            // above dpa and the loop advances.
            limit = (dpa / block + 1) * block;
        }
        uint64_t n = limit - dpa < len ? limit - dpa : len;
        MemoryRegion *mr;
        uint64_t off;
        uint8_t *p = cxl_type3_dpa_ptr(ct3d, dpa, n, &mr, &off);
        if (!p) {
            return false;
        }
        memset(p, fill, n);
        // The memset goes through a host pointer, past the region's own write path, so the change
        // has to be marked dirty by hand.
        memory_region_set_dirty(mr, off, n);
        dpa += n;
        len -= n;
    }
    return true;
}

// Runs the fills saved by media_operations, in request order. A chunk without backing ends the
// whole operation; bytes filled before it stay filled. Zeroing count keeps a repeated call from
// filling again.
void cxl_type3_media_op_complete(CXLType3Dev *ct3d)
{
    for (uint32_t i = 0; i < ct3d->media_op.count; i++) {
        if (!fill_range(ct3d, ct3d->media_op.ranges[i].start, ct3d->media_op.ranges[i].len,
                        ct3d->media_op.fill)) {
            break;
        }
    }
    ct3d->media_op.count = 0;
}

// ---------------------------------------------------------------------------
// Media scan

bool cxl_type3_scan_running(CXLType3Dev *ct3d)
{
    return ct3d->cci.bg.runtime && ct3d->cci.bg.opcode == SCAN_MEDIA;
}

// The range of a scan request: 0 when it is inside the static memory.
static int scan_range(CXLType3Dev *ct3d, const uint8_t *in, uint64_t *start, uint64_t *len)
{
    *start = ld(in, 8);
    uint64_t units = ld(in + 8, 8);
    if (*start % 64) {
        return CXL_MBOX_INVALID_INPUT;
    }
    // The order matters: the first test keeps units * 64 from wrapping, the second keeps
    // static_mem_size - *start from going negative. A length of zero passes, even with start at
    // the very end.
    if (units > (UINT64_MAX >> 6) || *start > ct3d->static_mem_size ||
        units * 64 > ct3d->static_mem_size - *start) {
        return CXL_MBOX_INVALID_PA;
    }
    *len = units * 64;
    return 0;
}

static uint64_t scan_estimate_ms(uint64_t len)
{
    // About 1 ms per 128000 bytes, so 256 MiB takes 2097 ms. Small ranges truncate to 0 and are
    // raised to 1, because cxl_type3_scan_running reads a zero runtime as no scan.
    uint64_t ms = (uint64_t)((double)len * 0.0000078125);
    return ms ? ms : 1;
}

CMD(get_scan_media_capabilities)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t start, len;
    int rc = scan_range(ct3d, in, &start, &len);
    if (rc) {
        return rc;
    }
    st(out, scan_estimate_ms(len), 4);
    *len_out = 4;
    return CXL_MBOX_SUCCESS;
}

// Moves backup poison entries that overlap the range into scan_results, and into the poison list
// while it has room. This happens when the command starts; completion only settles the flags.
CMD(scan_media)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    uint64_t start, len;
    int rc = scan_range(ct3d, in, &start, &len);
    if (rc) {
        return rc;
    }
    if (!(in[16] & 1)) {
        yavo_log_mask(LOG_UNIMP, "Scan Media Event Log is unsupported\n");
    }
    ct3d->scan_results.n = 0;
    // An overflowed list is incomplete, so it is emptied and refilled from the entries this scan
    // finds.
    if (ct3d->poison_list_overflowed) {
        ct3d->poison_list_cnt = 0;
    }
    CXLPoisonVec *b = &ct3d->poison_backup;
    unsigned kept = 0;
    for (unsigned i = 0; i < b->n; i++) {
        CXLPoison p = b->v[i];
        // Half-open overlap test. For a scan of 0x1000 to 0x2000, an entry at 0xFC0 of length 64
        // ends at 0x1000 and is kept in the backup.
        if (p.start < start + len && start < p.start + p.length) {
            cxl_poison_vec_push(&ct3d->scan_results, p);
            if (ct3d->poison_list_cnt < CXL_POISON_LIST_LIMIT) {
                // New entries go in front, so the list ends up in reverse backup order.
                memmove(&ct3d->poison_list[1], &ct3d->poison_list[0],
                        ct3d->poison_list_cnt * sizeof(CXLPoison));
                ct3d->poison_list[0] = p;
                ct3d->poison_list_cnt++;
            }
        } else {
            // Compacts in place. kept never exceeds i, so no unread entry is overwritten.
            b->v[kept++] = p;
        }
    }
    b->n = kept;
    cci->bg.runtime = scan_estimate_ms(len);
    return CXL_MBOX_BG_STARTED;
}

void cxl_type3_scan_media_complete(CXLType3Dev *ct3d)
{
    // Equal counts mean that every entry found also fitted in the list, which is then complete. If
    // the limit cut some off, the overflow flag stays set.
    if (ct3d->poison_list_overflowed && ct3d->scan_results.n == ct3d->poison_list_cnt) {
        ct3d->poison_list_overflowed = false;
    }
    ct3d->scan_media_hasrun = true;
}

// Delivers results in pages and removes what it returns. With max + 1 entries, the first call
// returns max with byte 16 set to 1, and the second returns the last one with it at 0.
CMD(get_scan_media_results)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    if (!ct3d->scan_media_hasrun) {
        return CXL_MBOX_UNSUPPORTED;
    }
    const unsigned max = (CXL_MAILBOX_MAX_PAYLOAD_SIZE - 32) / 16;
    CXLPoisonVec *r = &ct3d->scan_results;
    unsigned n = r->n < max ? r->n : max;
    memset(out, 0, 32 + 16 * n);
    out[16] = r->n > n ? 1 : 0;
    st(out + 18, n, 2);
    for (unsigned i = 0; i < n; i++) {
        st(out + 32 + 16 * i, r->v[i].start & ~63ull, 8);
        st(out + 40 + 16 * i, r->v[i].length / 64, 4);
    }
    memmove(r->v, r->v + n, (r->n - n) * sizeof(CXLPoison));
    r->n -= n;
    *len_out = 32 + 16 * n;
    return CXL_MBOX_SUCCESS;
}

// ---------------------------------------------------------------------------
// Maintenance

static const uint8_t sparing_uuid[16] = {0xe7, 0x1f, 0x3a, 0x40, 0x2d, 0x29, 0x40, 0x92,
                                         0x8a, 0x39, 0x4d, 0x1c, 0x96, 0x6c, 0x7c, 0x65};

// A memory sparing event into the informational log. SOURCE is 0 for a
// repair of a remembered event, 1 for a sparing request.
static void sparing_event(CXLType3Dev *ct3d, uint8_t subclass, uint16_t source,
                          const CXLMaintenance *m)
{
    uint8_t r[CXL_EVENT_RECORD_SIZE] = {};
    cxl_assign_event_header(r, sparing_uuid, 1, true, 2, true, subclass, false, 0, false, 0);
    st(r + 50, source, 2);
    st(r + 52, m->validity, 2);
    st(r + 60, source ? 1 : 2, 2);
    r[62] = m->channel;
    r[63] = m->rank;
    st(r + 64, m->nibble_mask, 3);
    r[67] = m->bank_group;
    r[68] = m->bank;
    st(r + 69, m->row, 3);
    st(r + 72, m->column, 2);
    // Bit 7 of validity says whether component_id holds data; otherwise those bytes stay zero.
    if (m->validity & (1u << 7)) memcpy(r + 74, m->component_id, 16);
    r[90] = m->sub_channel;
    cxl_type3_event_post(ct3d, CXL_EVENT_LOG_INFO, r);
}

// Sparing input from byte 2: flags, channel, rank, nibble mask (3), bank
// group, bank, row (3), column (2), sub-channel.
static void sparing_event_from_input(CXLType3Dev *ct3d, uint8_t subclass, const uint8_t *p)
{
    uint8_t flags = p[0];
    CXLMaintenance m = {};
    // 0x27F is 0x7F plus bit 9, added exactly when the sub-channel byte is taken from the input.
    m.validity = flags & (1u << 2) ? 0x27F : 0x7F;
    m.channel = p[1];
    m.rank = p[2];
    if (flags & (1u << 3)) m.nibble_mask = (uint32_t)ld(p + 3, 3);
    m.bank_group = p[6];
    m.bank = p[7];
    m.row = (uint32_t)ld(p + 8, 3);
    m.column = (uint16_t)ld(p + 11, 2);
    if (flags & (1u << 2)) m.sub_channel = p[13];
    sparing_event(ct3d, subclass, 1, &m);
}

CMD(maintenance_perform)
{
    UNUSED_ARGS;
    CXLType3Dev *ct3d = cci_ct3d(cci);
    if (!ct3d) return CXL_MBOX_INTERNAL_ERROR;
    if (len_in < 3) {
        return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
    }
    uint8_t op_class = in[0], subclass = in[1], flags = in[2];
    switch (op_class) {
    case 0:
        return CXL_MBOX_SUCCESS;
    case 1: {  // post-package repair
        if (flags & 1) return CXL_MBOX_SUCCESS;
        if (subclass > 1) return CXL_MBOX_INVALID_INPUT;
        if (len_in < 11) return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
        uint64_t dpa = ld(in + 3, 8);
        // Walking by pointer to the link lets the first node be unlinked like any other. Only the
        // first match is removed, and having no match is still a success.
        for (CXLMaintenance **pp = &ct3d->maint_list; *pp; pp = &(*pp)->next) {
            CXLMaintenance *m = *pp;
            if (m->dpa != dpa) continue;
            if (ct3d->feat_rec[FEAT_SOFT_PPR][19] & 1) {
                // Must run before the node is freed, since the event is built from its fields.
                sparing_event(ct3d, subclass, 0, m);
            }
            *pp = m->next;
            g_free(m);
            break;
        }
        return CXL_MBOX_SUCCESS;
    }
    case 2:  // memory sparing
        if (flags & 1) {
            // The parser gets in + 2 and reads up to its byte 13, which is payload byte 15, hence
            // 16 bytes.
            if (len_in < 16) return CXL_MBOX_INVALID_PAYLOAD_LENGTH;
            sparing_event_from_input(ct3d, subclass, in + 2);
            return CXL_MBOX_SUCCESS;
        }
        // Also bounds the index into names below.
        if (subclass > 3) return CXL_MBOX_INVALID_INPUT;
        {
            static const char *const names[] = {"Cacheline Memory Sparing\n", "Row Memory Sparing\n",
                                                "Bank Memory Sparing\n", "Rank Memory Sparing\n"};
            yavo_log_mask(LOG_UNIMP, "%s", names[subclass]);
        }
        return CXL_MBOX_SUCCESS;
    default:
        return CXL_MBOX_INVALID_INPUT;
    }
}

// Files each entry under the opcode's high and low byte, so 0x0501 goes to [5][1]. The number
// after the handler is the input length. Handlers with a fixed length do not check len_in, so it
// must cover the highest byte they read: get_feature reads in[20] and needs 21. Rows with -1 take
// a variable length, and their handlers check it themselves.
void cxl_type3_add_media_commands(CXLCCI *cci)
{
    static const struct {
        uint16_t opcode;
        CXLCommandEntry entry;
    } rows[] = {
        {FEATURES_GET_SUPPORTED, {"FEATURES_GET_SUPPORTED", cmd_get_supported_features, 8, 0}},
        {FEATURES_GET_FEATURE, {"FEATURES_GET_FEATURE", cmd_get_feature, 21, 0}},
        {FEATURES_SET_FEATURE, {"FEATURES_SET_FEATURE", cmd_set_feature, -1, 0x3E}},
        {MAINTENANCE_PERFORM, {"MAINTENANCE_PERFORM", cmd_maintenance_perform, -1, 0x56}},
        {GET_SCAN_MEDIA_CAPABILITIES,
         {"MEDIA_AND_POISON_GET_SCAN_MEDIA_CAPABILITIES", cmd_get_scan_media_capabilities, 16, 0}},
        {SCAN_MEDIA, {"MEDIA_AND_POISON_SCAN_MEDIA", cmd_scan_media, 17, 0xC0}},
        {GET_SCAN_MEDIA_RESULTS,
         {"MEDIA_AND_POISON_GET_SCAN_MEDIA_RESULTS", cmd_get_scan_media_results, 0, 0}},
        {MEDIA_OPERATIONS, {"MEDIA_OPERATIONS", cmd_media_operations, -1, 0x44}},
    };
    for (const auto &r : rows) {
        cci->cxl_cmd_set[r.opcode >> 8][r.opcode & 0xFF] = r.entry;
    }
}
