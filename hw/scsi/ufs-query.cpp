// The UFS controller's query transactions: descriptors, attributes and
// flags, and the WriteBooster and defragmentation model that successful
// writes feed and an idle timer drains. The model moves no data: it keeps
// byte counters and publishes them through attributes and exception events.
#include <string.h>

#include <glib.h>

#include "hw/scsi/ufs.h"
#include "util/timer.h"

// Answers query requests from tables in the controller state and runs a small background model
// beside them. ufs_exec_query_cmd picks a handler from the function and opcode bytes, and the
// handlers read or change dev_desc, geo_desc, attrs and flags. Writes reported to
// ufs_wb_account_write raise the counters in wb; the idle timer lowers or resizes them through
// ufs_idle_run, one step per tick while no request is outstanding. The two sides meet in attrs, so
// a query can start work that later ticks carry out and a later read acknowledges.
// ufs_init_query_state must run first.
enum {
    QUERY_OK = 0x00,
    QUERY_NOT_READABLE = 0xF6,
    QUERY_NOT_WRITEABLE = 0xF7,
    QUERY_INVALID_VALUE = 0xFA,
    QUERY_INVALID_SELECTOR = 0xFB,
    QUERY_INVALID_INDEX = 0xFC,
    QUERY_INVALID_IDN = 0xFD,
    QUERY_INVALID_OPCODE = 0xFE,
    QUERY_GENERAL_FAILURE = 0xFF,
};

enum { FLAG_READ = 1, FLAG_SET = 2, FLAG_CLEAR = 4, FLAG_TOGGLE = 8 };

// The largest valid IDNs, both inclusive. They are checked before attrs or flags is indexed, so
// raising one needs an array that is large enough.
#define ATTR_MAX 0x46
#define FLAG_MAX 0x13
#define MIB (1024ull * 1024)
// The most one flush step takes out of the buffer. With a step every 100 ms that is about 40 MiB
// per second.
#define WB_FLUSH_CHUNK (4 * MIB)

enum {
    A_EE_CONTROL = 0x0D,
    A_EE_STATUS = 0x0E,
    A_TEMPERATURE = 0x18,
    A_TOO_HIGH_TEMP = 0x19,
    A_TOO_LOW_TEMP = 0x1A,
    A_WB_FLUSH_STATUS = 0x1C,
    A_WB_AVAIL = 0x1D,
    A_WB_CURR = 0x1F,
    A_TIMESTAMP = 0x30,
    A_DEFRAG_OP = 0x35,
    A_DEFRAG_AVAIL = 0x36,
    A_DEFRAG_SIZE = 0x37,
    A_DEFRAG_PROGRESS = 0x38,
    A_DEFRAG_STATE = 0x39,
    A_RESIZE_HINT = 0x3C,
    A_RESIZE_REQ = 0x3D,
    A_RESIZE_STATUS = 0x3E,
    A_PARTIAL_FLUSH = 0x3F,
    A_FIFO_LIMIT = 0x40,
    A_FIFO_CURR = 0x41,
    A_PINNED_CURR = 0x42,
    A_PINNED_AVAIL = 0x43,
    A_PINNED_WRITTEN = 0x44,
    A_PINNED_LIMIT = 0x45,
    A_NONPINNED_MIN = 0x46,
};

enum {
    F_DEVICE_INIT = 0x01,
    F_WB_EN = 0x0E,
    F_WB_FLUSH_EN = 0x0F,
    F_PINNED_FLUSH = 0x13,
};

// Attribute access and width by IDN; width 0 means no attribute.
typedef struct UfsAttrInfo {
    uint8_t readable : 1, writable : 1;
    uint8_t width;
} UfsAttrInfo;

// Scans the table and turns the access string into two bits. An IDN without a row gets all zeros,
// so a gap such as 0x01 is answered as not readable or not writeable, while only IDNs above
// ATTR_MAX count as invalid.
static constexpr UfsAttrInfo ufs_attr_info(uint8_t idn)
{
    struct Row {
        uint8_t idn;
        const char *acc;
        uint8_t width;
    };
    constexpr Row rows[] = {
        {0x00, "R", 8},  {0x02, "R", 8},  {0x03, "RW", 8}, {0x04, "R", 8},  {0x05, "R", 8},  {0x06, "R", 8},
        {0x07, "RW", 8}, {0x08, "RW", 8}, {0x09, "R", 32}, {0x0A, "RW", 8}, {0x0B, "R", 8},  {0x0C, "RW", 8},
        {0x0D, "RW", 16}, {0x0E, "R", 16}, {0x0F, "W", 32}, {0x10, "R", 16}, {0x14, "R", 8}, {0x15, "RW", 8},
        {0x16, "RW", 32}, {0x17, "R", 8}, {0x18, "R", 8},  {0x19, "R", 8},  {0x1A, "R", 8},  {0x1B, "R", 8},
        {0x1C, "R", 8},  {0x1D, "R", 8},  {0x1E, "R", 8},  {0x1F, "R", 32}, {0x2A, "R", 8},  {0x2B, "R", 16},
        {0x2C, "R", 8},  {0x2D, "R", 8},  {0x2E, "R", 8},  {0x30, "W", 64}, {0x34, "R", 64}, {0x35, "RW", 8},
        {0x36, "R", 32}, {0x37, "RW", 32}, {0x38, "R", 8}, {0x39, "R", 8},  {0x3C, "R", 8},  {0x3D, "W", 8},
        {0x3E, "R", 8},  {0x3F, "RW", 8}, {0x40, "RW", 32}, {0x41, "R", 32}, {0x42, "R", 32}, {0x43, "R", 8},
        {0x44, "R", 32}, {0x45, "RW", 32}, {0x46, "RW", 32},
    };
    for (const Row &r : rows) {
        if (r.idn == idn) {
            bool rd = r.acc[0] == 'R', wr = r.acc[0] == 'W' || (r.acc[0] && r.acc[1] == 'W');
            return UfsAttrInfo{(uint8_t)rd, (uint8_t)wr, r.width};
        }
    }
    return UfsAttrInfo{0, 0, 0};
}

// Flag operations allowed by IDN.
static uint8_t ufs_flag_ops(uint8_t idn)
{
    switch (idn) {
    case 0x01: return FLAG_READ | FLAG_SET;
    case 0x02: case 0x03: case 0x08: case 0x09: case 0x0B: case 0x10: return FLAG_READ;
    case 0x04: case 0x05: case 0x0E: case 0x0F: case 0x13: return FLAG_READ | FLAG_SET | FLAG_CLEAR | FLAG_TOGGLE;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// WriteBooster model

static uint64_t ufs_au_bytes(UfsHostState *u)
{
    // Bytes in one allocation unit, the unit of the WriteBooster size attributes. With the values
    // from ufs_init_query_state this is 0x2000 * 1 * 512 = 4 MiB.
    return (uint64_t)ufs_be32(u->geo_desc + 0x0D) * u->geo_desc[0x11] * 512;
}

// Rounds down: 10 MiB is 20480 sectors, and 20480 / 8192 gives 2 units. A zero in the geometry
// returns 0 instead of dividing by it.
static uint64_t ufs_bytes_to_units(UfsHostState *u, uint64_t bytes)
{
    uint64_t seg = ufs_be32(u->geo_desc + 0x0D), aus = u->geo_desc[0x11];
    if (!seg || !aus) return 0;
    return bytes / 512 / seg / aus;
}

static void ufs_wb_update_avail_buffer(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    u->attrs[A_FIFO_CURR] = ufs_bytes_to_units(u, wb->fifo_curr_bytes);
    u->attrs[A_PINNED_CURR] = ufs_bytes_to_units(u, wb->pinned_curr_bytes);
    u->attrs[A_PINNED_AVAIL] = wb->pinned_used_bytes < wb->pinned_curr_bytes
                                   ? (wb->pinned_curr_bytes - wb->pinned_used_bytes) * 10 / wb->pinned_curr_bytes
                                   : 0;
    uint64_t nonpinned = wb->curr_bytes - wb->pinned_curr_bytes;
    u->attrs[A_WB_CURR] = ufs_bytes_to_units(u, nonpinned);
    // Free non-pinned space in tenths, rounded down. With 4 GiB non-pinned and 1 GiB of it used, 3
    // * 10 / 4 publishes 7.
    u->attrs[A_WB_AVAIL] = nonpinned ? (nonpinned - wb->used_bytes + wb->pinned_used_bytes) * 10 / nonpinned : 0;
    assert(wb->curr_bytes >= wb->pinned_curr_bytes && "wb->curr_bytes >= wb->pinned_curr_bytes");
    assert(wb->used_bytes >= wb->pinned_used_bytes && "wb->used_bytes >= wb->pinned_used_bytes");
}

// Derives the FIFO and pinned sizes again from curr_bytes, the limits and the partial flush mode,
// then publishes them. Call it after changing one of these. It keeps pinned_used_bytes <=
// pinned_curr_bytes <= curr_bytes.
static void ufs_wb_sync_buffer_size(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    wb->fifo_curr_bytes = MIN(wb->curr_bytes, wb->fifo_limit_bytes);
    if (u->attrs[A_PARTIAL_FLUSH] == 2 && wb->nonpinned_min_bytes < wb->curr_bytes) {
        // The pinned area may only take space that non-pinned data does not occupy. With 4 GiB in
        // all, 3 GiB of non-pinned data and a 2 GiB limit, it becomes 1 GiB.
        uint64_t nonpinned_used = wb->used_bytes - wb->pinned_used_bytes;
        uint64_t room = wb->curr_bytes > nonpinned_used ? wb->curr_bytes - nonpinned_used : 0;
        wb->pinned_curr_bytes = MIN(room, wb->pinned_limit_bytes);
        wb->pinned_used_bytes = MIN(wb->pinned_used_bytes, wb->pinned_curr_bytes);
    } else {
        // used_bytes is kept when the pinned area disappears, so data that was pinned counts as
        // ordinary buffered data from here on.
        wb->pinned_curr_bytes = 0;
        wb->pinned_used_bytes = 0;
    }
    ufs_wb_update_avail_buffer(u);
}

// Recomputes the status bits from the current model just before they are looked at, by an
// attribute read or a response header. Bits without a put call keep their stored value.
void ufs_update_ee_status(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    uint64_t st = u->attrs[A_EE_STATUS];
    auto put = [&](int bit, bool on) { st = on ? (st | 1u << bit) : (st & ~(1ull << bit)); };
    put(3, wb->temperature >= u->attrs[A_TOO_HIGH_TEMP]);
    put(4, wb->temperature <= u->attrs[A_TOO_LOW_TEMP]);
    // True when non-pinned data fills its area. For a size of zero the - 1 wraps to the largest
    // 64-bit value, so an area of no size does not report itself as full.
    put(5, wb->used_bytes - wb->pinned_used_bytes > wb->curr_bytes - wb->pinned_curr_bytes - 1);
    put(8, u->attrs[A_RESIZE_HINT] != 0);
    put(10, wb->pinned_used_bytes != 0 && wb->pinned_used_bytes >= wb->pinned_curr_bytes);
    u->attrs[A_EE_STATUS] = st & 0xFFFF;
}

// Adds at most the free non-pinned space to used_bytes; the rest of t is not counted. This keeps
// used_bytes from passing curr_bytes.
static void ufs_wb_fill_nonpinned(UfsWriteBooster *wb, uint64_t t)
{
    uint64_t size = wb->curr_bytes - wb->pinned_curr_bytes;
    uint64_t held = wb->used_bytes - wb->pinned_used_bytes;
    if (wb->curr_bytes && held < size) wb->used_bytes += MIN(t, size - held);
}

void ufs_wb_account_write(UfsHostState *u, const uint8_t *cdb, uint64_t t)
{
    UfsWriteBooster *wb = &u->wb;
    uint8_t op = cdb[0];
    if (op != 0x0A && op != 0x2A && op != 0x8A) return;
    if (u->flags[F_WB_EN]) {
        // The group number is the low five bits of CDB byte 6 in WRITE(10) and of byte 14 in
        // WRITE(16). WRITE(6) has no such field, so it cannot be pinned.
        uint8_t group = op == 0x2A ? (cdb[6] & 0x1F) : op == 0x8A ? (cdb[14] & 0x1F) : 0;
        bool pinned = u->attrs[A_PARTIAL_FLUSH] == 2 && op != 0x0A && group == 0x18;
        if (pinned && wb->pinned_curr_bytes && wb->pinned_used_bytes < wb->pinned_curr_bytes) {
            // Pinned data fills its area first and the rest spills over: a 6 MiB write with 2 MiB
            // of pinned room adds 2 MiB pinned and up to 4 MiB non-pinned.
            uint64_t a = MIN(t, wb->pinned_curr_bytes - wb->pinned_used_bytes);
            wb->pinned_used_bytes += a;
            wb->used_bytes += a;
            wb->pinned_written_bytes += a;
            // Derived from a running byte total, so small writes add up instead of being rounded
            // away; 25 MiB reads as 2.
            u->attrs[A_PINNED_WRITTEN] = (uint32_t)(wb->pinned_written_bytes / (10 * MIB));
            ufs_wb_fill_nonpinned(wb, t - a);
        } else {
            ufs_wb_fill_nonpinned(wb, t);
        }
        ufs_wb_update_avail_buffer(u);
    }
    // Counted even when WriteBooster is off. The cap of 1024 bounds the work a defragmentation can
    // find.
    if (wb->frag_count < 1024) wb->frag_count++;
}

// Returns the operation to state 0. frag_count is left alone, so abandoning a run keeps the
// fragments not yet removed.
static void ufs_defrag_reset(UfsHostState *u)
{
    u->attrs[A_DEFRAG_OP] = 0;
    u->attrs[A_DEFRAG_PROGRESS] = 0;
    u->attrs[A_DEFRAG_STATE] = 0;
    u->attrs[A_DEFRAG_AVAIL] = 0xFFFFFFFF;
    u->wb.defrag_total = u->wb.defrag_remaining = 0;
}

// Advances the flush status by one step: 0 is idle, 1 running, 2 stopped by the flag and 3
// finished. From 10 MiB with nothing kept back, used_bytes goes to 6, 2 and 0 MiB, and the last
// step sets 3.
static void ufs_wb_flush_step(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    uint64_t mode = u->attrs[A_PARTIAL_FLUSH];
    assert(mode <= 2);
    bool flush_en = u->flags[F_WB_FLUSH_EN], pinned_flush = u->flags[F_PINNED_FLUSH];
    // x is what the flush leaves in the buffer: the FIFO size in mode 1, the pinned data in mode 2
    // unless pinned flushing is on, and nothing in mode 0.
    uint64_t x = mode == 1 ? wb->fifo_curr_bytes : mode == 2 && !pinned_flush ? wb->pinned_used_bytes : 0;
    int64_t to_flush = (int64_t)(wb->used_bytes - x);
    uint64_t &status = u->attrs[A_WB_FLUSH_STATUS];
    if (status == 1 && !flush_en) {
        status = 2;
    } else if (((status == 0 || status == 2) && flush_en && wb->used_bytes > x) || (status == 1 && flush_en)) {
        // A running flush gets here when x has grown since the last step, for example after the
        // guest raised the FIFO limit. The signed difference is then zero or negative.
        if (to_flush <= 0) {
            status = 3;
            return;
        }
        uint64_t chunk;
        if (pinned_flush && wb->pinned_used_bytes) {
            chunk = MIN(wb->pinned_used_bytes, WB_FLUSH_CHUNK);
            wb->pinned_used_bytes -= chunk;
        } else {
            chunk = MIN((uint64_t)to_flush, WB_FLUSH_CHUNK);
        }
        wb->used_bytes -= MIN(chunk, wb->used_bytes);
        status = wb->used_bytes > x ? 1 : 3;
    } else if (status == 3) {
        // New data above the kept amount reopens a finished flush. Nothing is flushed in this
        // step; with the flag set, the next one does it.
        if (wb->used_bytes > x) status = flush_en ? 1 : 0;
    }
}

// Carries out a resize the guest has queued, marked by status 1, and ends it with 2 for success or
// 3 for failure. Only curr_bytes changes here, so ufs_wb_sync_buffer_size has to follow.
static void ufs_wb_resize_step(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    uint64_t &status = u->attrs[A_RESIZE_STATUS];
    if (status != 1) return;
    switch (u->attrs[A_RESIZE_REQ]) {
    case 1:
        if (wb->curr_bytes > wb->min_bytes && wb->curr_bytes > wb->used_bytes) {
            // Shrinks by one step, but not below the data held or the minimum. With size 1000, use
            // 950 and a step of 100, only 50 is free, so n is 950.
            uint64_t n = wb->curr_bytes - wb->used_bytes >= wb->resize_step ? wb->curr_bytes - wb->resize_step
                                                                           : wb->used_bytes;
            wb->curr_bytes = MAX(n, wb->min_bytes);
            status = 2;
        } else {
            status = 3;
        }
        break;
    case 2:
        if (wb->curr_bytes < wb->max_bytes) {
            wb->curr_bytes = MIN(wb->curr_bytes + wb->resize_step, wb->max_bytes);
            status = 2;
        } else {
            status = 3;
        }
        break;
    default:
        status = 2;
        break;
    }
}

// Makes at most one state change per call: 1 analyses, 2 holds the result, 3 works, 4 is done and
// 5 means nothing was found. States 4 and 5 last until a read acknowledges them or a new operation
// is written.
static void ufs_defrag_step(UfsHostState *u)
{
    UfsWriteBooster *wb = &u->wb;
    switch (u->attrs[A_DEFRAG_STATE]) {
    case 1:
        u->attrs[A_DEFRAG_AVAIL] = wb->frag_count;
        if (wb->frag_count) {
            u->attrs[A_DEFRAG_STATE] = 2;
            // Operation 1 asks for the analysis alone and ends here. Operation 2 is kept, so the
            // next call starts the work.
            if (u->attrs[A_DEFRAG_OP] == 1) u->attrs[A_DEFRAG_OP] = 0;
        } else {
            u->attrs[A_DEFRAG_STATE] = 5;
            u->attrs[A_DEFRAG_OP] = 0;
        }
        break;
    case 2:
        if (u->attrs[A_DEFRAG_OP] != 2) break;
        {
            uint32_t a = (uint32_t)MIN(u->attrs[A_DEFRAG_AVAIL], u->attrs[A_DEFRAG_SIZE]);
            if (a) {
                wb->defrag_total = wb->defrag_remaining = a;
                u->attrs[A_DEFRAG_PROGRESS] = 0;
                u->attrs[A_DEFRAG_STATE] = 3;
            } else {
                u->attrs[A_DEFRAG_OP] = 0;
                u->attrs[A_DEFRAG_PROGRESS] = 100;
                u->attrs[A_DEFRAG_STATE] = 4;
            }
        }
        break;
    case 3:
        if (wb->defrag_remaining) {
            // Removes a tenth of what remains, but at least 1, so the run comes to an end. From
            // 100 it removes 10 and then 9, and progress reads 10 and then 19.
            uint32_t step = wb->defrag_remaining < 10 ? 1 : wb->defrag_remaining / 10;
            wb->frag_count -= MIN(step, wb->frag_count);
            wb->defrag_remaining -= step;
            // The division rounds down, so progress stays under 100 while work remains. This
            // matters because reading 100 resets the operation.
            u->attrs[A_DEFRAG_PROGRESS] =
                (uint64_t)(wb->defrag_total - wb->defrag_remaining) * 100 / wb->defrag_total;
            if (wb->defrag_remaining) break;
        }
        u->attrs[A_DEFRAG_OP] = 0;
        u->attrs[A_DEFRAG_PROGRESS] = 100;
        u->attrs[A_DEFRAG_STATE] = 4;
        break;
    default:
        break;
    }
}

// Busy means a doorbell bit is set, a submission queue has entries to fetch or requests in use, or
// a completion queue has entries the guest has not consumed or results still waiting.
static bool ufs_busy(UfsHostState *u)
{
    if (u->reg[0x58 / 4]) return true;
    for (int q = 0; q < UFS_MAX_MCQ_QNUM; q++) {
        UfsSubmissionQueue *sq = u->sq[q];
        if (sq) {
            if (u->mcq_op[q][0x04 / 4] != u->mcq_op[q][0]) return true;
            // Requests back on the free list count as idle.
            uint32_t free = 0;
            for (UfsTransferRequest *r = sq->free_head; r; r = r->next) free++;
            if (free != sq->size) return true;
        }
        UfsCompletionQueue *cq = u->cq[q];
        if (cq && (u->mcq_op[q][0x20 / 4] != u->mcq_op[q][0x1C / 4] || cq->head)) return true;
    }
    return false;
}

// The order counts: flushing first lowers used_bytes, which gives a shrink more room, and the sync
// then publishes the outcome of both.
void ufs_idle_run(UfsHostState *u)
{
    if (ufs_busy(u)) return;
    ufs_wb_flush_step(u);
    ufs_wb_resize_step(u);
    ufs_wb_sync_buffer_size(u);
    ufs_defrag_step(u);
}

void ufs_idle_timer_cb(void *opaque)
{
    UfsHostState *u = (UfsHostState *)opaque;
    ufs_idle_run(u);
    timer_mod(&u->idle_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL_RT) + 100);
}

// ---------------------------------------------------------------------------
// Initial state

void ufs_init_query_state(UfsHostState *u)
{
    // The geometry has to be filled in before ufs_au_bytes is called further down, because the
    // byte sizes derive from it.
    uint8_t *d = u->dev_desc;
    memset(d, 0, sizeof u->dev_desc);
    d[0x00] = 0x59;
    d[0x04] = 0x01;
    d[0x07] = 0x04;
    d[0x0A] = 0x01;
    d[0x0B] = 0x7F;
    ufs_put_be16(d + 0x10, 0x0410);
    d[0x15] = 0x01;
    d[0x16] = 0x02;
    d[0x17] = 0x03;
    d[0x1A] = 0x16;
    d[0x1B] = 0x1A;
    d[0x1C] = 0x02;
    d[0x1F] = 0x30;
    d[0x21] = u->nutrs;
    d[0x2A] = 0x04;
    ufs_put_be16(d + 0x4D, 0x0007);
    ufs_put_be32(d + 0x4F, 0x00002130);
    d[0x53] = 0x01;
    d[0x54] = 0x01;
    ufs_put_be32(d + 0x55, u->wb_max_size);

    uint8_t *g = u->geo_desc;
    memset(g, 0, sizeof u->geo_desc);
    g[0x00] = 0x69;
    g[0x01] = 0x07;
    g[0x0C] = 0x01;
    ufs_put_be32(g + 0x0D, 0x2000);
    g[0x11] = 0x01;
    g[0x12] = 0x08;
    g[0x15] = 0x08;
    g[0x16] = 0x08;
    g[0x17] = 0x40;
    g[0x1A] = 0x05;
    ufs_put_be16(g + 0x1E, 0x8001);
    ufs_put_be32(g + 0x4F, u->wb_max_size);
    g[0x53] = 0x01;
    g[0x54] = 0x03;
    g[0x55] = 0x01;
    g[0x56] = 0x01;

    memset(u->attrs, 0, sizeof u->attrs);
    u->attrs[0x07] = 8;
    u->attrs[0x08] = 8;
    u->attrs[0x0A] = 1;
    u->attrs[0x0B] = 1;
    u->attrs[0x0C] = 2;
    u->attrs[A_TOO_HIGH_TEMP] = 160;
    u->attrs[A_TOO_LOW_TEMP] = 60;
    u->attrs[A_WB_AVAIL] = 10;
    u->attrs[0x1E] = 1;
    u->attrs[A_WB_CURR] = u->wb_max_size;
    u->attrs[A_DEFRAG_AVAIL] = 0xFFFFFFFF;
    u->attrs[A_DEFRAG_SIZE] = 0xFFFFFFFF;
    u->attrs[A_FIFO_LIMIT] = u->wb_max_size;
    u->attrs[A_FIFO_CURR] = u->wb_max_size;
    u->attrs[A_PINNED_LIMIT] = u->wb_max_size;

    memset(u->flags, 0, sizeof u->flags);
    u->flags[0x0B] = 1;

    UfsWriteBooster *wb = &u->wb;
    memset(wb, 0, sizeof *wb);
    uint64_t au = ufs_au_bytes(u);
    wb->max_bytes = (uint64_t)u->wb_max_size * au;
    wb->min_bytes = (uint64_t)u->wb_min_size * au;
    wb->curr_bytes = wb->max_bytes;
    // A tenth of the adjustable range. With 1024 and 256 units of 4 MiB, that is 3 GiB / 10, about
    // 307 MiB.
    wb->resize_step = (wb->max_bytes - wb->min_bytes) / 10;
    wb->fifo_limit_bytes = wb->max_bytes;
    wb->fifo_curr_bytes = wb->max_bytes;
    // The pinned limit starts at the maximum, so the guest has to lower it before ufs_write_attr
    // accepts a non-pinned minimum above 0.
    wb->pinned_limit_bytes = wb->max_bytes;
    wb->temperature = 120;
}

// ---------------------------------------------------------------------------
// Queries

static uint8_t ufs_read_attr(UfsHostState *u, uint8_t idn, uint32_t *value)
{
    if (idn > ATTR_MAX) return QUERY_INVALID_IDN;
    if (!ufs_attr_info(idn).readable) return QUERY_NOT_READABLE;
    uint64_t &a = u->attrs[idn];
    switch (idn) {
    case A_EE_STATUS:
        ufs_update_ee_status(u);
        break;
    case A_TEMPERATURE: {
        uint8_t feat = u->dev_desc[0x1F];
        uint64_t ctl = u->attrs[A_EE_CONTROL];
        // The temperature reads as 0 unless a feature bit and its exception enable bit are both
        // set: 0x10 with 0x08, or 0x20 with 0x10.
        bool on = ((feat & 0x10) && (ctl & 0x08)) || ((feat & 0x20) && (ctl & 0x10));
        a = on ? u->wb.temperature : 0;
        break;
    }
    default:
        break;
    }
    *value = (uint32_t)a;
    // Side effects come after the value is taken, so the guest still receives the state that its
    // read clears.
    switch (idn) {
    case A_WB_FLUSH_STATUS:
    case A_RESIZE_STATUS:
        // Reading a finished status acknowledges it and returns it to 0; a running operation, 1,
        // is left alone.
        if (a >= 2 && a <= (idn == A_WB_FLUSH_STATUS ? 4u : 3u)) a = 0;
        break;
    case A_DEFRAG_PROGRESS:
        // Reading either the final progress or the final state resets both, so the guest sees the
        // end of a run only once.
        if (a == 100) ufs_defrag_reset(u);
        break;
    case A_DEFRAG_STATE:
        if (a == 4 || a == 5) ufs_defrag_reset(u);
        break;
    default:
        break;
    }
    return QUERY_OK;
}

// Attributes that drive the model have their own cases, which check the value before changing
// anything and resync where sizes are involved. The others are stored by the width switch at the
// end.
static uint8_t ufs_write_attr(UfsHostState *u, uint8_t idn, uint32_t v)
{
    if (idn > ATTR_MAX) return QUERY_INVALID_IDN;
    UfsAttrInfo info = ufs_attr_info(idn);
    if (!info.writable) return QUERY_NOT_WRITEABLE;
    UfsWriteBooster *wb = &u->wb;
    uint64_t au = ufs_au_bytes(u), bytes = (uint64_t)v * au;
    switch (idn) {
    case 0x03:
        if (v > 15) return QUERY_INVALID_VALUE;
        break;
    case A_DEFRAG_OP:
        if (v == 0) {
            ufs_defrag_reset(u);
            return QUERY_OK;
        }
        if (v > 2) return QUERY_INVALID_VALUE;
        u->attrs[A_DEFRAG_OP] = v;
        u->attrs[A_DEFRAG_PROGRESS] = 0;
        u->attrs[A_DEFRAG_STATE] = 1;
        return QUERY_OK;
    case A_RESIZE_REQ:
        if (v > 2) return QUERY_INVALID_VALUE;
        // A request made while another is pending is ignored yet answered with success, and so is
        // 0.
        if (v && u->attrs[A_RESIZE_STATUS] != 1) {
            u->attrs[A_RESIZE_REQ] = v;
            u->attrs[A_RESIZE_STATUS] = 1;
            u->attrs[A_RESIZE_HINT] = 0;
        }
        return QUERY_OK;
    case A_PARTIAL_FLUSH:
        if (v > 2) return QUERY_INVALID_VALUE;
        u->attrs[idn] = v;
        ufs_wb_sync_buffer_size(u);
        return QUERY_OK;
    case A_FIFO_LIMIT:
        if (bytes > wb->max_bytes) return QUERY_INVALID_VALUE;
        wb->fifo_limit_bytes = bytes;
        u->attrs[idn] = v;
        ufs_wb_sync_buffer_size(u);
        return QUERY_OK;
    case A_PINNED_LIMIT:
        // The pinned limit and the non-pinned minimum must together fit in the largest buffer. The
        // next case checks the same sum from the other side.
        if (wb->nonpinned_min_bytes + bytes > wb->max_bytes) return QUERY_INVALID_VALUE;
        wb->pinned_limit_bytes = bytes;
        u->attrs[idn] = v;
        ufs_wb_sync_buffer_size(u);
        return QUERY_OK;
    case A_NONPINNED_MIN:
        if (wb->pinned_limit_bytes + bytes > wb->max_bytes) return QUERY_INVALID_VALUE;
        wb->nonpinned_min_bytes = bytes;
        u->attrs[idn] = v;
        ufs_wb_sync_buffer_size(u);
        return QUERY_OK;
    default:
        break;
    }
    switch (info.width) {
    // Bits above the attribute's width are dropped: 0x1234 stores 0x34.
    case 8: u->attrs[idn] = v & 0xFF; break;
    case 16: u->attrs[idn] = v & 0xFFFF; break;
    default: u->attrs[idn] = v; break;
    }
    return QUERY_OK;
}

static uint8_t ufs_read_flag_value(UfsHostState *u, uint8_t idn) { return u->flags[idn]; }

static uint8_t ufs_write_flag_value(UfsHostState *u, uint8_t idn, uint8_t value)
{
    if (value > 1) return QUERY_INVALID_VALUE;
    // Initialisation finishes at once: the flag is stored as 0 even when set, so a guest that
    // polls it sees the work done.
    u->flags[idn] = idn == F_DEVICE_INIT ? 0 : value;
    return QUERY_OK;
}

static uint8_t ufs_exec_query_flag(UfsTransferRequest *req, int op, uint32_t *value)
{
    UfsHostState *u = req->hc;
    uint8_t idn = req->req_upiu[13];
    if (idn > FLAG_MAX) return QUERY_INVALID_IDN;
    if (!(ufs_flag_ops(idn) & op)) return op == FLAG_READ ? QUERY_NOT_READABLE : QUERY_NOT_WRITEABLE;
    uint8_t v;
    switch (op) {
    case FLAG_READ:
        *value = ufs_read_flag_value(u, idn);
        return QUERY_OK;
    case FLAG_SET: v = 1; break;
    case FLAG_CLEAR: v = 0; break;
    default: v = ufs_read_flag_value(u, idn) ? 0 : 1; break;
    }
    uint8_t r = ufs_write_flag_value(u, idn, v);
    *value = v;
    return r;
}

// Copies descriptor IDN/INDEX into BUF (at most 256 bytes); returns its
// length or a negative query code.
static int ufs_get_descriptor(UfsHostState *u, uint8_t idn, uint8_t index, uint8_t *buf)
{
    switch (idn) {
    case 0x00:
        memcpy(buf, u->dev_desc, sizeof u->dev_desc);
        return sizeof u->dev_desc;
    case 0x07:
        memcpy(buf, u->geo_desc, sizeof u->geo_desc);
        return sizeof u->geo_desc;
    case 0x02:
        if (index == UFS_WLUN_RPMB) {
            memset(buf, 0, 35);
            buf[0] = 0x23;
            buf[1] = 0x02;
            buf[2] = UFS_WLUN_RPMB;
            return 35;
        }
        if (index < UFS_MAX_LUS && u->lus[index]) {
            memcpy(buf, u->lus[index]->unit_desc, sizeof u->lus[index]->unit_desc);
            return sizeof u->lus[index]->unit_desc;
        }
        return -QUERY_INVALID_INDEX;
    case 0x04:
        buf[0] = 0x06;
        buf[1] = 0x04;
        ufs_put_be16(buf + 2, 0x0180);
        ufs_put_be16(buf + 4, 0x0410);
        return 6;
    case 0x05: {
        const char *text;
        int len;
        if (index == u->dev_desc[0x14]) {
            text = "REDHAT", len = 18;
        } else if (index == u->dev_desc[0x15]) {
            text = "YAVO UFS", len = 34;
        } else if (index == u->dev_desc[0x16] || index == u->dev_desc[0x17]) {
            text = "", len = 2;
        } else if (index == u->dev_desc[0x2A]) {
            text = "0001", len = 10;
        } else {
            return -QUERY_INVALID_INDEX;
        }
        memset(buf, 0, (size_t)len);
        buf[0] = (uint8_t)len;
        buf[1] = 0x05;
        // Strings hold big-endian 16-bit characters, so each ASCII byte goes to the second byte of
        // its pair. "0001" fills 2 + 4 * 2 = 10 bytes; where len is larger than the text needs,
        // the memset leaves zeros.
        for (size_t i = 0; text[i]; i++) buf[2 + 2 * i + 1] = (uint8_t)text[i];
        return len;
    }
    case 0x08:
        memset(buf, 0, 98);
        buf[0] = 0x62;
        buf[1] = 0x08;
        return 98;
    case 0x09:
        memset(buf, 0, 45);
        buf[0] = 0x2D;
        buf[1] = 0x09;
        return 45;
    default:
        return -QUERY_INVALID_IDN;
    }
}

static uint8_t ufs_read_desc(UfsTransferRequest *req, uint16_t *rsp_len)
{
    const uint8_t *q = req->req_upiu;
    if (q[15] != 0) return QUERY_INVALID_SELECTOR;
    uint8_t desc[UFS_MAX_DATA_SEGMENT];
    int len = ufs_get_descriptor(req->hc, q[13], q[14], desc);
    if (len < 0) return (uint8_t)-len;
    uint16_t want = ufs_be16(q + 18);
    // Copies the smallest of the length asked for, the descriptor's own length byte and the bytes
    // filled in. Asking for 2 bytes returns just the header, enough to learn the full length.
    uint16_t n = (uint16_t)MIN((int)want, (int)desc[0]);
    n = (uint16_t)MIN((int)n, len);
    memcpy(req->rsp_upiu + UFS_UPIU_DATA_OFFSET, desc, n);
    *rsp_len = n;
    return QUERY_OK;
}

// Function 0x01 reads and 0x81 writes. A response is built in each case, so a refused query also
// carries its code to the guest; the return value only selects the status that ufs_complete_req
// stores.
int ufs_exec_query_cmd(UfsTransferRequest *req)
{
    UfsHostState *u = req->hc;
    const uint8_t *q = req->req_upiu;
    uint8_t function = q[5], opcode = q[12];
    uint16_t rsp_len = 0;
    uint32_t value = 0;
    uint8_t code;
    if (function == 0x01) {
        switch (opcode) {
        case 0x00: code = QUERY_OK; break;
        case 0x01: code = ufs_read_desc(req, &rsp_len); break;
        case 0x03: code = ufs_read_attr(u, q[13], &value); break;
        case 0x05: code = ufs_exec_query_flag(req, FLAG_READ, &value); break;
        default: code = QUERY_INVALID_OPCODE; break;
        }
    } else if (function == 0x81) {
        switch (opcode) {
        case 0x00: code = QUERY_OK; break;
        case 0x02: code = QUERY_NOT_WRITEABLE; break;
        case 0x04:
            value = ufs_be32(q + 20);
            code = ufs_write_attr(u, q[13], value);
            break;
        case 0x06: code = ufs_exec_query_flag(req, FLAG_SET, &value); break;
        case 0x07: code = ufs_exec_query_flag(req, FLAG_CLEAR, &value); break;
        case 0x08: code = ufs_exec_query_flag(req, FLAG_TOGGLE, &value); break;
        default: code = QUERY_INVALID_OPCODE; break;
        }
    } else {
        code = QUERY_GENERAL_FAILURE;
    }
    ufs_build_upiu_header(req, 0x36, 0, code, 0, rsp_len);
    uint8_t *r = req->rsp_upiu;
    memcpy(r + 12, q + 12, 4);
    ufs_put_be16(r + 18, rsp_len);
    ufs_put_be32(r + 20, value);
    return code == QUERY_OK ? UFS_REQUEST_SUCCESS : UFS_REQUEST_FAIL;
}
