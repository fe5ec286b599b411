// A NOR flash chip with the Intel command set (CFI 0x0001) mapped as a ROM
// device: reads go straight to its storage in read-array mode, writes go to
// the command state machine, and programmed, erased or flushed ranges are
// written through to the block backend.

#include <algorithm>
#include <errno.h>
#include <glib.h>
#include <string.h>

#include "block/block-backend.h"
#include "block/block.h"
#include "hw/block/block.h"
#include "hw/block/pflash.h"
#include "hw/core/sysbus.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/ram.h"
#include "migration/vmstate.h"
#include "system/memory.h"
#include "system/runstate.h"
#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

// Guest accesses enter through the two memory callbacks, which check the range and pass them to
// pflash_read or pflash_write. Both work on one state machine: wcycle says how far a command has
// come and cmd which command it is, and cmd alone decides what a read returns. Programs and erases
// change the mapped storage at once and widen a pending range that later goes to the backend,
// while buffered writes gather in a separate block until confirmed. Realize has to fill the CFI
// table before it allocates that block, since the table sets its size. After a load the whole
// array is written to the backend once the machine changes state.
#define PFLASH_BE 0
// Both constants are bit numbers in features, not masks, hence the tests with 1u << PFLASH_SECURE.
#define PFLASH_SECURE 1

TRACE_EVENT_DECLARE(pflash_write_block_start)
TRACE_EVENT_DECLARE(pflash_postload_cb)
TRACE_EVENT_DECLARE(pflash_unsupported_device_configuration)
TRACE_EVENT_DECLARE(pflash_read_unknown_state)

struct PFlashCFI01 {
    SysBusDevice parent_obj;
    BlockBackend *blk;
    // Times sector_len this is the chip's size; realize refuses zero and totals above 4 GiB.
    uint32_t nb_blocs;
    uint64_t sector_len;
    uint8_t bank_width;
    // Zero means the bank isn't described as separate devices; status, identifier and CFI reads
    // then take simpler paths that look at bank_width alone.
    uint8_t device_width;
    // Realize copies device_width here when this is left at zero.
    uint8_t max_device_width;
    uint32_t features;
    // 0 waits for a command, 1 for its second write, 2 takes buffer data and 3 waits for the
    // buffer's confirmation.
    uint8_t wcycle;
    // Taken from the backend's write permission; a chip without a backend is writable.
    bool ro;
    uint8_t cmd;
    // 0x80 is ready, 0x10 a failed program, 0x20 a failed erase. Operations only add bits, so
    // errors stay until command 0x50 or a reset.
    uint8_t status;
    uint16_t ident0, ident1, ident2, ident3;
    uint8_t cfi_table[0x52];
    // Data writes still to come after the current one during a buffered write.
    uint64_t counter;
    // Computed with the CFI table; it is the size of blk_bytes and the alignment of blk_offset.
    uint32_t writeblock_size;
    MemoryRegion mem;
    char *name;
    // Points into the RAM behind mem, so it isn't freed separately.
    void *storage;
    // Set only between loading a saved state and the next run state change.
    VMChangeStateEntry *vmstate;
    // Heap copy of the block being filled, owned by the device and freed in finalize.
    uint8_t *blk_bytes;
    // Start of the open write block, or 0xFFFFFFFF when none is open.
    uint32_t blk_offset;
    // Programmed and erased bytes not yet in the backend: [start, end).
    uint64_t pending_start;
    uint64_t pending_end;
    // Registered only for a writable backend; finalize has to remove it because it holds a raw
    // pointer to the device.
    VMChangeStateEntry *stop_entry;
};

static PFlashCFI01 *PFLASH_CFI01(const void *obj)
{
    return OBJECT_CHECK(PFlashCFI01, obj, TYPE_PFLASH_CFI01);
}

static void pflash_write_pending(PFlashCFI01 *pfl);

// The way out of every command. It leaves status and blk_offset alone, so a guest can still ask
// for error bits afterwards, and callers that give up a write block must close it themselves.
static void pflash_mode_read_array(PFlashCFI01 *pfl)
{
    pflash_write_pending(pfl);
    // From here reads are served directly from storage and no longer reach pflash_read.
    memory_region_rom_device_set_romd(&pfl->mem, true);
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
}

// Offsets past the table read as zero instead of running into the fields behind it.
static uint32_t pflash_cfi_query(PFlashCFI01 *pfl, hwaddr offset)
{
    if (offset >= sizeof(pfl->cfi_table)) {
        return 0;
    }
    return pfl->cfi_table[offset];
}

// Only the low eight bits select, so the identifiers repeat every 256 units.
static uint32_t pflash_devid_query(PFlashCFI01 *pfl, hwaddr offset)
{
    switch (offset & 0xFF) {
    case 0:
        return pfl->ident0;
    case 1:
        return pfl->ident1;
    default:
        return 0;
    }
}

static int ilog2_u(unsigned v)
{
    // __builtin_clz is undefined for zero, so a width of zero is given logarithm 0.
    return v ? 31 - __builtin_clz(v) : 0;
}

// One identifier or CFI byte per bank-width slice, with a device width.
static uint32_t pflash_slice_query(PFlashCFI01 *pfl, hwaddr offset, bool cfi)
{
    // Turns a byte address into a table index. With bank width 4 and both device widths 2 the
    // shift is 2 + 1 - 1 = 2, so offset 0x40 reads entry 0x10, the 'Q'.
    hwaddr boff = offset >> (ilog2_u(pfl->bank_width) + ilog2_u(pfl->max_device_width) -
                             ilog2_u(pfl->device_width));
    uint32_t resp;
    if (!cfi) {
        resp = pflash_devid_query(pfl, boff);
    } else {
        if (boff >= sizeof(pfl->cfi_table)) {
            return 0;
        }
        resp = pfl->cfi_table[boff];
        if (pfl->device_width != pfl->max_device_width) {
            // Padding inside a device is done only for devices in one-byte mode on banks up to
            // four bytes wide; other mixes read as zero.
            if (pfl->device_width != 1 || pfl->bank_width > 4) {
                TRACE_EMIT(pflash_unsupported_device_configuration, "%s: unsupported device "
                           "configuration: device_width:%d max_device_width:%d",
                           pfl->name, pfl->device_width, pfl->max_device_width);
                return 0;
            }
            // Fills the device's full width: with device width 1 and maximum 4, 0x51 grows to
            // 0x5151, 0x515151 and 0x51515151.
            for (int i = pfl->device_width; i < pfl->max_device_width; i += pfl->device_width) {
                resp = resp | (resp << (8 * pfl->device_width));
            }
        }
    }
    // Replicated to every device of the bank.
    for (int i = pfl->max_device_width; i < pfl->bank_width; i += pfl->max_device_width) {
        // With bank width 4 and maximum device width 2, 0x51 becomes 0x00510051.
        resp = resp | (resp << (8 * pfl->max_device_width));
    }
    return resp;
}

// Builds the value from the most significant byte down. Bytes 0x12, 0x34 read as 0x1234 big-endian
// and 0x3412 otherwise. The callers have already checked that the access fits the chip.
static uint32_t pflash_data_read(PFlashCFI01 *pfl, hwaddr offset, int width, bool be)
{
    const uint8_t *p = (const uint8_t *)pfl->storage + offset;
    uint32_t ret = 0;
    for (int i = 0; i < width; i++) {
        int k = be ? i : width - 1 - i;
        ret = ret << 8 | p[k];
    }
    return ret;
}

// Reads leave the command state as it is, except that an unknown cmd drops back to the array. This
// runs only while direct reads are switched off.
static uint32_t pflash_read(PFlashCFI01 *pfl, hwaddr offset, int width, bool be)
{
    uint32_t ret;
    switch (pfl->cmd) {
    default:
        TRACE_EMIT(pflash_read_unknown_state, "%s: unknown command state: 0x%x", pfl->name,
                   pfl->cmd);
        pfl->wcycle = 0;
        pfl->cmd = 0x00;
        /* fall through */
    case 0x00:
        ret = pflash_data_read(pfl, offset, width, be);
        break;
    case 0x10:
    case 0x20:
    case 0x28:
    case 0x40:
    case 0x50:
    case 0x60:
    case 0x70:
    case 0xE8:
        ret = pfl->status;
        if (pfl->device_width) {
            int shift = pfl->device_width * 8;
            // One copy of the status per device the access covers: device width 2 and a four-byte
            // read turn 0x80 into 0x00800080.
            while (shift + pfl->device_width * 8 <= width * 8) {
                ret |= (uint32_t)pfl->status << shift;
                shift += pfl->device_width * 8;
            }
        } else if (width > 2) {
            // Without a device width a four-byte read is treated as two 16-bit halves.
            ret |= (uint32_t)pfl->status << 16;
        }
        break;
    case 0x90:
        // The address is scaled to bank units first, so with bank width 2 offset 2 is unit 1 and
        // returns the second identifier pair.
        if (!pfl->device_width) {
            hwaddr boff = offset & 0xFF;
            if (pfl->bank_width == 2) {
                boff >>= 1;
            } else if (pfl->bank_width == 4) {
                boff >>= 2;
            }
            switch (boff) {
            case 0:
                ret = (uint32_t)pfl->ident0 << 8 | pfl->ident1;
                break;
            case 1:
                ret = (uint32_t)pfl->ident2 << 8 | pfl->ident3;
                break;
            default:
                ret = 0;
                break;
            }
        } else {
            ret = 0;
            for (int i = 0; i < width; i += pfl->bank_width) {
                // The shift is done in 64 bits because a bank width of 4 shifts by 32, which is
                // undefined on a 32-bit value.
                ret = (uint32_t)((uint64_t)ret << (8 * pfl->bank_width)) |
                      pflash_slice_query(pfl, offset + i, false);
            }
        }
        break;
    case 0x98:
        if (!pfl->device_width) {
            // Unlike the identifier read, the offset isn't masked, so the table appears once and
            // everything beyond it reads as zero.
            hwaddr boff = offset;
            if (pfl->bank_width == 2) {
                boff >>= 1;
            } else if (pfl->bank_width == 4) {
                boff >>= 2;
            }
            ret = pflash_cfi_query(pfl, boff);
        } else {
            ret = 0;
            for (int i = 0; i < width; i += pfl->bank_width) {
                ret = (uint32_t)((uint64_t)ret << (8 * pfl->bank_width)) |
                      pflash_slice_query(pfl, offset + i, true);
            }
        }
        break;
    }
    return ret;
}

// Writes [offset, offset + size) of the storage back to the backend.
static void pflash_write_back(PFlashCFI01 *pfl, uint64_t offset, uint64_t size)
{
    if (!pfl->blk) {
        return;
    }
    uint64_t total = (uint64_t)pfl->nb_blocs * pfl->sector_len;
    // The range is widened to whole 512-byte sectors: one byte at 0x205 writes [0x200, 0x400). The
    // extra bytes come from storage, which holds the current contents.
    uint64_t start = offset & ~(uint64_t)511;
    uint64_t end = (offset + size + 511) & ~(uint64_t)511;
    // Erase blocks may be smaller than 512 bytes, so rounding up could pass the end of the chip.
    if (end > total) {
        end = total;
    }
    int ret = blk_pwrite(pfl->blk, (int64_t)start, (int64_t)(end - start),
                         (uint8_t *)pfl->storage + start);
    // The guest isn't told of a failed backend write; storage keeps the new contents.
    if (ret < 0) {
        error_report("Could not update PFLASH: %s", strerror(-ret));
    }
}

static void pflash_write_pending(PFlashCFI01 *pfl)
{
    if (pfl->pending_end > pfl->pending_start) {
        uint64_t start = pfl->pending_start;
        uint64_t size = pfl->pending_end - start;
        // Emptied before the write, so a range is handed to the backend once, whatever the result.
        pfl->pending_start = pfl->pending_end = 0;
        pflash_write_back(pfl, start, size);
    }
}

// A change of the storage for the backend. Firmware programs its variables
// a byte at a time, each a separate command, and puts the chip back into
// read-array mode when the update is done: the bytes of one update are
// gathered and written together when the chip goes back to reading its
// array, when a write buffer is confirmed, or when the machine stops,
// instead of one backend write (a round trip through the I/O workers) per
// byte.
static void pflash_update(PFlashCFI01 *pfl, uint64_t offset, uint64_t size)
{
    // A chip without a backend lives in memory only, so there is nothing to gather.
    if (!pfl->blk) {
        return;
    }
    if (pfl->pending_end > pfl->pending_start) {
        // One range covers all changes: a byte at 0x100 and one at 0x300 give [0x100, 0x301). The
        // untouched bytes between are rewritten with their present values.
        pfl->pending_start = std::min(pfl->pending_start, offset);
        pfl->pending_end = std::max(pfl->pending_end, offset + size);
    } else {
        pfl->pending_start = offset;
        pfl->pending_end = offset + size;
    }
}

// Catches an update the guest has not ended with a return to read-array mode, so the backend is
// current while the machine is stopped.
static void pflash_stop_cb(void *opaque, bool running, RunState)
{
    if (!running) {
        pflash_write_pending((PFlashCFI01 *)opaque);
    }
}

// An open write block redirects the bytes into blk_bytes; otherwise they go straight into storage.
// In the second case the caller reports the change through pflash_update.
static void pflash_data_write(PFlashCFI01 *pfl, hwaddr offset, uint32_t value, int width,
                              bool be)
{
    uint8_t *p;
    if (pfl->blk_offset != 0xFFFFFFFFu) {
        // For a 0x800-byte block at 0x800, four bytes at 0xFFE would end at 0x1002 and are
        // refused. The error bit then makes the confirmation drop the whole block.
        if (offset < pfl->blk_offset ||
            offset + (hwaddr)width > (hwaddr)pfl->blk_offset + pfl->writeblock_size) {
            pfl->status |= 0x10;  // outside the block being written
            return;
        }
        p = pfl->blk_bytes + (offset - pfl->blk_offset);
    } else {
        p = (uint8_t *)pfl->storage + offset;
    }
    for (int i = 0; i < width; i++) {
        // The mirror image of pflash_data_read: big-endian puts the lowest value byte at the
        // highest address.
        int k = be ? width - 1 - i : i;
        p[k] = (uint8_t)(value >> (8 * i));
    }
}

static void pflash_blk_write_flush(PFlashCFI01 *pfl)
{
    g_assert(pfl->blk_offset != 0xFFFFFFFFu);
    // The whole block can be copied back because bytes the guest did not write still hold what
    // pflash_blk_write_start loaded.
    memcpy((uint8_t *)pfl->storage + pfl->blk_offset, pfl->blk_bytes, pfl->writeblock_size);
    pflash_update(pfl, pfl->blk_offset, pfl->writeblock_size);
    // A confirmed buffer goes out at once, along with any range that was already pending.
    pflash_write_pending(pfl);
    pfl->blk_offset = 0xFFFFFFFFu;
}

// Closing the block is enough to undo it, since storage has not been touched yet.
static void pflash_blk_write_abort(PFlashCFI01 *pfl)
{
    pfl->blk_offset = 0xFFFFFFFFu;
}

static void pflash_blk_write_start(PFlashCFI01 *pfl, hwaddr offset)
{
    // The mask works because the block size is a power of two; offset 0x1234 with 0x800-byte
    // blocks starts at 0x1000.
    hwaddr mask = ~(hwaddr)(pfl->writeblock_size - 1);
    hwaddr total = (hwaddr)pfl->nb_blocs * pfl->sector_len;
    hwaddr start = offset & mask;
    g_assert(pfl->blk_offset == 0xFFFFFFFFu);
    if (start + pfl->writeblock_size > total) {
        return;  // a write block never leaves the chip
    }
    // Preloading the current contents lets the guest write only part of the block.
    memcpy(pfl->blk_bytes, (uint8_t *)pfl->storage + start, pfl->writeblock_size);
    pfl->blk_offset = (uint32_t)start;
    TRACE_EMIT(pflash_write_block_start, "%s: block write start: counter:0x%llx", pfl->name,
               (unsigned long long)pfl->counter);
}

// Logs an unknown sequence and returns to read-array mode, so a confused guest finds a readable
// array rather than a half-finished command.
static void pflash_unimplemented(PFlashCFI01 *pfl, hwaddr offset, uint32_t value)
{
    yavo_log_mask(LOG_UNIMP,
                  "%s: Unimplemented flash cmd sequence (offset %016llx, wcycle 0x%x cmd 0x%x "
                  "value 0x%x)\n",
                  "pflash_write", (unsigned long long)offset, pfl->wcycle, pfl->cmd, value);
    pflash_mode_read_array(pfl);
}

// A break out of the first switch makes a command wait for another write, while a return ends it
// with wcycle still 0. Only the low byte of value is a command; the full value counts for data and
// buffer lengths.
static void pflash_write(PFlashCFI01 *pfl, hwaddr offset, uint32_t value, int width, bool be)
{
    uint8_t cmd = (uint8_t)value;

    // Every new command turns direct reads off first; otherwise a guest polling the status would
    // see array bytes.
    if (!pfl->wcycle) {
        memory_region_rom_device_set_romd(&pfl->mem, false);
    }
    switch (pfl->wcycle) {
    case 0:
        switch (cmd) {
        case 0x00:
        case 0xF0:
        case 0xFF:
            pflash_mode_read_array(pfl);
            return;
        // Only remembers the command; the address and data come with the next write.
        case 0x10:
        case 0x40:
            break;
        case 0x20: {
            // Any address in the block selects it: with 0x10000-byte blocks, 0x23456 becomes
            // 0x20000. The cast-free mask relies on sector_len being a 64-bit power of two.
            offset &= ~(pfl->sector_len - 1);
            if (!pfl->ro) {
                memset((uint8_t *)pfl->storage + offset, 0xFF, pfl->sector_len);
                // The erase joins the pending range, so reprogramming the block right afterwards
                // costs no extra backend write.
                pflash_update(pfl, offset, pfl->sector_len);
            } else {
                pfl->status |= 0x20;
            }
            pfl->status |= 0x80;
            break;
        }
        case 0x50:
            // The one command that clears the error bits.
            pfl->status = 0x00;
            pflash_mode_read_array(pfl);
            return;
        case 0x60:
            break;
        case 0x70:
        case 0x90:
            // wcycle stays 0, so reads answer with status or identifiers while the next write is
            // already taken as a new command.
            pfl->cmd = cmd;
            return;
        case 0x98:
            break;
        case 0xE8:
            // A guest polls for ready before it sends the length, so the buffer is announced as
            // available here.
            pfl->status |= 0x80;
            break;
        default:
            pflash_unimplemented(pfl, offset, value);
            return;
        }
        pfl->wcycle++;
        pfl->cmd = cmd;
        break;
    case 1:
        switch (pfl->cmd) {
        case 0x10:
        case 0x40:
            if (!pfl->ro) {
                // cmd is kept afterwards, so reads return the status until the guest sends another
                // command.
                pflash_data_write(pfl, offset, value, width, be);
                pflash_update(pfl, offset, (uint64_t)width);
            } else {
                pfl->status |= 0x10;
            }
            pfl->status |= 0x80;
            pfl->wcycle = 0;
            break;
        case 0x20:
        case 0x28:
            // The block was already filled with 0xFF on the first write; the confirmation only
            // ends the sequence.
            if (cmd == 0xD0) {
                pfl->wcycle = 0;
                pfl->status |= 0x80;
            } else if (cmd == 0xFF) {
                pflash_mode_read_array(pfl);
            } else {
                pflash_unimplemented(pfl, offset, value);
            }
            break;
        case 0xE8: {
            uint32_t mask = 0xFFFFFFFFu;
            // In a bank of several devices each one receives the length on its own lanes. With
            // device width 2, 0x000F000F is cut to 0x000F, one device's count.
            int w = pfl->device_width ? pfl->device_width : pfl->bank_width;
            if (w > 0 && w < 4) {
                mask = (1u << (w * 8)) - 1;
            }
            pfl->counter = value & mask;
            pfl->wcycle++;
            break;
        }
        case 0x60:
            // No lock state is kept: locking and unlocking both just report ready.
            if (cmd == 0xD0 || cmd == 0x01) {
                pfl->wcycle = 0;
                pfl->status |= 0x80;
            } else if (cmd == 0xFF) {
                pflash_mode_read_array(pfl);
            } else {
                // Unknown (un)locking command.
                pflash_mode_read_array(pfl);
            }
            break;
        case 0x98:
            if (cmd == 0xFF) {
                pflash_mode_read_array(pfl);
            }
            // Otherwise the chip stays in query mode.
            break;
        default:
            pflash_unimplemented(pfl, offset, value);
            return;
        }
        break;
    case 2:
        switch (pfl->cmd) {
        case 0xE8:
            if (pfl->blk_offset == 0xFFFFFFFFu && pfl->counter) {
                pflash_blk_write_start(pfl, offset);
            }
            // A read-only chip, or one without an open block, records an error but goes on
            // counting writes, so the guest's sequence stays in step until the confirmation.
            if (!pfl->ro && pfl->blk_offset != 0xFFFFFFFFu) {
                pflash_data_write(pfl, offset, value, width, be);
            } else {
                pfl->status |= 0x10;
            }
            pfl->status |= 0x80;
            // The length is one less than the number of writes: a length of 3 accepts writes at
            // counter 3, 2, 1 and 0, and the fourth moves on to the confirmation.
            if (!pfl->counter) {
                pfl->wcycle++;  // block write finished
                break;
            }
            pfl->counter--;
            break;
        default:
            pflash_unimplemented(pfl, offset, value);
            return;
        }
        break;
    case 3:
        switch (pfl->cmd) {
        case 0xE8:
            // The error bit is sticky, so one left by an earlier program also blocks this flush
            // until the guest clears it with 0x50.
            if (cmd == 0xD0 && !(pfl->status & 0x10) && pfl->blk_offset != 0xFFFFFFFFu) {
                pflash_blk_write_flush(pfl);
                pfl->wcycle = 0;
                pfl->status |= 0x80;
            } else {
                // The block is closed before leaving; an open one would redirect later single
                // programs into the buffer.
                pflash_blk_write_abort(pfl);
                pflash_mode_read_array(pfl);
            }
            break;
        default:
            // Reached when a restored state pairs this cycle with another command.
            pflash_blk_write_abort(pfl);
            pflash_unimplemented(pfl, offset, value);
            return;
        }
        break;
    default:
        // Invalid write state.
        pflash_mode_read_array(pfl);
        return;
    }
}

static MemAccessResult pflash_mem_read_with_attrs(void *opaque, hwaddr addr, uint64_t *value,
                                                  unsigned len, MemAccessAttrs attrs)
{
    (void)attrs;
    PFlashCFI01 *pfl = (PFlashCFI01 *)opaque;
    bool be = !!(pfl->features & (1u << PFLASH_BE));
    hwaddr total = (hwaddr)pfl->nb_blocs * pfl->sector_len;
    // Accesses that cross the end of the chip read as zero and still succeed.
    if (addr + len > total) {
        *value = 0;
        return MEMTX_OK;
    }
    // No access on this machine is secure: with the secure feature every
    // read goes to the array.
    if (pfl->features & (1u << PFLASH_SECURE)) {
        *value = pflash_data_read(pfl, addr, (int)len, be);
    } else {
        *value = pflash_read(pfl, addr, (int)len, be);
    }
    return MEMTX_OK;
}

static MemAccessResult pflash_mem_write_with_attrs(void *opaque, hwaddr addr, uint64_t value,
                                                   unsigned len, MemAccessAttrs attrs)
{
    (void)attrs;
    PFlashCFI01 *pfl = (PFlashCFI01 *)opaque;
    bool be = !!(pfl->features & (1u << PFLASH_BE));
    hwaddr total = (hwaddr)pfl->nb_blocs * pfl->sector_len;
    // Tested before the range, so with the secure feature every guest write fails, even past the
    // end.
    if (pfl->features & (1u << PFLASH_SECURE)) {
        return MEMTX_ERROR;
    }
    if (addr + len > total) {
        return MEMTX_OK;
    }
    // Narrowing is lossless because accesses are at most four bytes wide.
    pflash_write(pfl, addr, (uint32_t)value, (int)len, be);
    return MEMTX_OK;
}

static const MemoryRegionAccessOps pflash_cfi01_ops = {
    .read_with_attrs = pflash_mem_read_with_attrs,
    .write_with_attrs = pflash_mem_write_with_attrs,
    .valid = {.min_size = 1, .max_size = 4},
    .impl = {.min_size = 1, .max_size = 4},
};

// Describes one device of the bank, not the whole bank, so sizes are divided by the number of
// devices. It also sets writeblock_size, which later steps depend on.
static void pflash_cfi01_fill_cfi_table(PFlashCFI01 *pfl)
{
    uint8_t *t = pfl->cfi_table;
    // Bank width 4 with device width 2 gives two devices; an undescribed bank counts as one.
    uint32_t num_devices = pfl->device_width ? pfl->bank_width / pfl->device_width : 1;
    // A device wider than the bank divides to zero, which would break the division below.
    if (!num_devices) {
        num_devices = 1;
    }
    uint64_t blocks_per_device = pfl->nb_blocs;
    uint64_t sector_len_per_device = pfl->sector_len / num_devices;
    uint64_t device_len = sector_len_per_device * blocks_per_device;

    memset(t, 0, sizeof(pfl->cfi_table));
    t[0x10] = 'Q';
    t[0x11] = 'R';
    t[0x12] = 'Y';
    t[0x13] = 0x01;
    // Table index of the extended query block, whose 'P', 'R', 'I' are stored from 0x31 on.
    t[0x15] = 0x31;
    t[0x1B] = 0x45;
    t[0x1C] = 0x55;
    t[0x1F] = 0x07;
    t[0x20] = 0x07;
    t[0x21] = 0x0A;
    t[0x23] = 0x04;
    t[0x24] = 0x04;
    t[0x25] = 0x04;
    uint32_t low = (uint32_t)device_len;
    // The size is stored as a power of two: 8 MiB gives 23. A 4 GiB device truncates to zero, for
    // which __builtin_ctz is undefined, hence the explicit 32.
    t[0x27] = (uint8_t)(low ? __builtin_ctz(low) : 32);
    t[0x28] = 0x02;
    // Also an exponent: 0x0B means 2048 bytes per device, 0x08 means 256.
    t[0x2A] = pfl->bank_width == 1 ? 0x08 : 0x0B;
    pfl->writeblock_size = 1u << t[0x2A];
    if (num_devices > 1) {
        // The devices fill their buffers side by side, so two with 2048 bytes each form a
        // 4096-byte block.
        pfl->writeblock_size *= num_devices;
    }
    t[0x2C] = 0x01;
    // Block count minus one, low byte first: 128 blocks are stored as 0x7F, 0x00.
    t[0x2D] = (uint8_t)(blocks_per_device - 1);
    t[0x2E] = (uint8_t)((blocks_per_device - 1) >> 8);
    // Block size in units of 256 bytes: 0x10000 is stored as 0x00, 0x01.
    t[0x2F] = (uint8_t)(sector_len_per_device >> 8);
    t[0x30] = (uint8_t)(sector_len_per_device >> 16);
    t[0x31] = 'P';
    t[0x32] = 'R';
    t[0x33] = 'I';
    t[0x34] = '1';
    t[0x35] = '0';
    t[0x3F] = 0x01;
}

static void pflash_cfi01_realize(DeviceState *dev, Error **errp)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);

    // The attributes are checked before anything is created, so these early returns have nothing
    // to undo.
    if (pfl->sector_len == 0) {
        error_setg(errp, "attribute \"sector-length\" not specified or zero.");
        return;
    }
    if (pfl->nb_blocs == 0) {
        error_setg(errp, "attribute \"num-blocks\" not specified or zero.");
        return;
    }
    if (pfl->name == nullptr) {
        error_setg(errp, "attribute \"name\" not specified.");
        return;
    }
    uint64_t total_len = (uint64_t)pfl->nb_blocs * pfl->sector_len;
    // Erase blocks are found by masking, and the chip sits below 4 GiB.
    if (pfl->sector_len & (pfl->sector_len - 1)) {
        error_setg(errp, "attribute \"sector-length\" must be a power of two.");
        return;
    }
    // The division catches a product that wrapped in 64 bits. The 4 GiB limit keeps block starts
    // within blk_offset, and an aligned start can't equal its 0xFFFFFFFF marker.
    if (total_len / pfl->sector_len != pfl->nb_blocs || total_len > (1ull << 32)) {
        error_setg(errp, "flash of %u blocks of %llu bytes is too large.", pfl->nb_blocs,
                   (unsigned long long)pfl->sector_len);
        return;
    }
    if (!memory_region_init_rom_device(&pfl->mem, OBJECT(dev), &pflash_cfi01_ops, pfl, pfl->name,
                                       total_len, errp)) {
        return;
    }
    pfl->storage = memory_region_get_ram_ptr(&pfl->mem);
    sysbus_init_mmio(SYS_BUS_DEVICE(dev), &pfl->mem);

    if (pfl->blk) {
        // A read-only backend makes a read-only chip instead of failing, and write permission is
        // requested only when it can be granted.
        pfl->ro = !blk_supports_write_perm(pfl->blk);
        uint64_t perm = BLK_PERM_CONSISTENT_READ | (pfl->ro ? 0 : BLK_PERM_WRITE);
        if (blk_set_perm(pfl->blk, perm, BLK_PERM_ALL, errp) < 0) {
            // The region's RAM already exists by now, so both failures below have to withdraw its
            // registration.
            vmstate_unregister_ram(&pfl->mem, DEVICE(pfl));
            return;
        }
        // The array is loaded once here; afterwards reads come from storage and the backend is
        // only written.
        if (!blk_check_size_and_read_all(pfl->blk, dev, pfl->storage, total_len, errp)) {
            vmstate_unregister_ram(&pfl->mem, DEVICE(pfl));
            return;
        }
    } else {
        pfl->ro = false;
    }
    if (!pfl->max_device_width) {
        pfl->max_device_width = pfl->device_width;
    }
    pfl->wcycle = 0;
    pfl->cmd = 0x00;
    pfl->status = 0x80;
    pflash_cfi01_fill_cfi_table(pfl);
    // Must follow the table fill, which computes the size.
    pfl->blk_bytes = (uint8_t *)g_malloc(pfl->writeblock_size);
    pfl->blk_offset = 0xFFFFFFFFu;
    pfl->pending_start = pfl->pending_end = 0;
    // Other chips never gather a pending range: without a backend pflash_update returns early, and
    // a read-only chip isn't changed.
    if (pfl->blk && !pfl->ro) {
        pfl->stop_entry = yavo_add_vm_change_state_handler(pflash_stop_cb, pfl);
    }
}

static void pflash_cfi01_system_reset(DeviceState *dev)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(dev);
    // Also writes out pending bytes, so a reset in the middle of an update loses nothing already
    // programmed.
    pflash_mode_read_array(pfl);
    pfl->status = 0x80;
    // Drops a half-filled write block; the array itself survives a reset.
    pfl->blk_offset = 0xFFFFFFFFu;
}

static void pflash_cfi01_finalize(Object *obj)
{
    PFlashCFI01 *pfl = PFLASH_CFI01(obj);
    // Null when the chip has no writable backend or never got through realize.
    if (pfl->stop_entry) {
        yavo_del_vm_change_state_handler(pfl->stop_entry);
        pfl->stop_entry = nullptr;
    }
    g_free(pfl->blk_bytes);
    pfl->blk_bytes = nullptr;
}

// ---------------------------------------------------------------------------
// Saved state

static void postload_update_cb(void *opaque, bool running, RunState state)
{
    (void)running;
    (void)state;
    // Runs once: it removes its own handler, and the cleared pointer lets a later load register it
    // again.
    PFlashCFI01 *pfl = (PFlashCFI01 *)opaque;
    // This is called after bdrv_activate_all.
    yavo_del_vm_change_state_handler(pfl->vmstate);
    pfl->vmstate = nullptr;
    TRACE_EMIT(pflash_postload_cb, "%s", pfl->name);
    // The full write below covers any pending range.
    pfl->pending_start = pfl->pending_end = 0;
    // The array arrives with the machine's RAM, and the backend here may still hold older
    // contents.
    pflash_write_back(pfl, 0, (uint64_t)pfl->sector_len * pfl->nb_blocs);
}

static int pflash_post_load(void *opaque, int version_id)
{
    (void)version_id;
    PFlashCFI01 *pfl = (PFlashCFI01 *)opaque;
    // Refuses a stream with a cycle far outside the state machine; pflash_write sends 4 back to
    // read-array mode.
    if (pfl->wcycle > 4) {
        return -EINVAL;
    }
    // Whether reads are direct isn't saved but follows from the state: only with no command under
    // way.
    memory_region_rom_device_set_romd(&pfl->mem, pfl->wcycle == 0 && pfl->cmd == 0);
    // The backend write is put off until the run state changes, and the second test prevents a
    // double registration when a state is loaded again.
    if (!pfl->ro && !pfl->vmstate) {
        pfl->vmstate = yavo_add_vm_change_state_handler(postload_update_cb, pfl);
    }
    return 0;
}

// The block is saved only while it is open, so an idle chip leaves the subsection out.
static bool pflash_blk_write_state_needed(void *opaque)
{
    return ((PFlashCFI01 *)opaque)->blk_offset != 0xFFFFFFFFu;
}

static int pflash_blk_write_post_load(void *opaque, int version_id)
{
    (void)version_id;
    PFlashCFI01 *pfl = (PFlashCFI01 *)opaque;
    uint64_t total = (uint64_t)pfl->nb_blocs * pfl->sector_len;
    // A later flush copies to this offset without another check, so a misaligned start or one past
    // the end has to be refused here.
    if (pfl->blk_offset != 0xFFFFFFFFu &&
        ((pfl->blk_offset & (pfl->writeblock_size - 1)) ||
         (uint64_t)pfl->blk_offset + pfl->writeblock_size > total)) {
        return -EINVAL;
    }
    return 0;
}

// The length of blk_bytes comes from this device's writeblock_size, not from the stream, so both
// sides need the same widths.
static const SavedStateField vmstate_pflash_blk_write_fields[] = {
    {"blk_bytes", offsetof(PFlashCFI01, blk_bytes), 0, offsetof(PFlashCFI01, writeblock_size), 0,
     0, 0, &vmstate_info_buffer, VMS_DEREF | VMS_BYTES | VMS_SIZE_FROM_FIELD, nullptr, 0, 0,
     nullptr},
    vmstate_field("blk_offset", offsetof(PFlashCFI01, blk_offset), 4, &vmstate_info_uint32),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_pflash_blk_write = {
    .name = "pflash_cfi01_blk_write",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pflash_blk_write_post_load,
    .needed = pflash_blk_write_state_needed,
    .fields = vmstate_pflash_blk_write_fields,
};

// Neither storage nor the pending range is listed: the array travels as RAM, and stopping the
// machine has already written the range out.
static const SavedStateField vmstate_pflash_fields[] = {
    vmstate_field("wcycle", offsetof(PFlashCFI01, wcycle), 1, &vmstate_info_uint8),
    vmstate_field("cmd", offsetof(PFlashCFI01, cmd), 1, &vmstate_info_uint8),
    vmstate_field("status", offsetof(PFlashCFI01, status), 1, &vmstate_info_uint8),
    vmstate_field("counter", offsetof(PFlashCFI01, counter), 8, &vmstate_info_uint64),
    vmstate_end_of_fields(),
};

// The null entry ends the list.
static const SavedStateDescription *const vmstate_pflash_subsections[] = {
    &vmstate_pflash_blk_write, nullptr};

static const SavedStateDescription vmstate_pflash = {
    .name = "pflash_cfi01",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = pflash_post_load,
    .fields = vmstate_pflash_fields,
    .subsections = vmstate_pflash_subsections,
};

// ---------------------------------------------------------------------------
// Type

static const DeviceProperty pflash_cfi01_properties[] = {
    DEFINE_PROP_DRIVE("drive", PFlashCFI01, blk),
    DEFINE_PROP_UINT32("num-blocks", PFlashCFI01, nb_blocs, 0),
    DEFINE_PROP_UINT64("sector-length", PFlashCFI01, sector_len, 0),
    DEFINE_PROP_UINT8("width", PFlashCFI01, bank_width, 0),
    DEFINE_PROP_UINT8("device-width", PFlashCFI01, device_width, 0),
    DEFINE_PROP_UINT8("max-device-width", PFlashCFI01, max_device_width, 0),
    DEFINE_PROP_BIT("big-endian", PFlashCFI01, features, PFLASH_BE, 0),
    DEFINE_PROP_BIT("secure", PFlashCFI01, features, PFLASH_SECURE, 0),
    DEFINE_PROP_UINT16("id0", PFlashCFI01, ident0, 0),
    DEFINE_PROP_UINT16("id1", PFlashCFI01, ident1, 0),
    DEFINE_PROP_UINT16("id2", PFlashCFI01, ident2, 0),
    DEFINE_PROP_UINT16("id3", PFlashCFI01, ident3, 0),
    DEFINE_PROP_STRING("name", PFlashCFI01, name),
};

static void pflash_cfi01_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_legacy_reset(dc, pflash_cfi01_system_reset);
    dc->realize = pflash_cfi01_realize;
    device_class_set_props(dc, pflash_cfi01_properties);
    dc->vmsd = &vmstate_pflash;
    dc->categories |= 1ull << DEVICE_CATEGORY_STORAGE;
}

static const TypeDescriptor pflash_cfi01_info = {
    .name = TYPE_PFLASH_CFI01,
    .parent = TYPE_SYS_BUS_DEVICE,
    .instance_size = sizeof(PFlashCFI01),
    .instance_finalize = pflash_cfi01_finalize,
    .class_init = pflash_cfi01_class_init,
};

TRACE_EVENT_DEFINE(pflash_write_block_start, true)
TRACE_EVENT_DEFINE(pflash_postload_cb, true)
TRACE_EVENT_DEFINE(pflash_unsupported_device_configuration, true)
TRACE_EVENT_DEFINE(pflash_read_unknown_state, true)

static TraceEvent *pflash_trace_events[] = {
    &_TRACE_pflash_write_block_start_EVENT, &_TRACE_pflash_postload_cb_EVENT,
    &_TRACE_pflash_unsupported_device_configuration_EVENT, &_TRACE_pflash_read_unknown_state_EVENT,
    nullptr};

static void pflash_cfi01_register_types(void)
{
    type_register_static(&pflash_cfi01_info);
}

static void pflash_register_trace(void)
{
    trace_event_register_group(pflash_trace_events);
}

type_init(pflash_cfi01_register_types)
trace_init(pflash_register_trace)

// ---------------------------------------------------------------------------
// Helpers for boards

PFlashCFI01 *pflash_cfi01_register(hwaddr base, const char *name, hwaddr size, BlockBackend *blk,
                                   uint32_t sector_len, int bank_width, uint16_t id0,
                                   uint16_t id1, uint16_t id2, uint16_t id3, int be)
{
    // Properties have to be set before the device is realized, because realize reads them to size
    // the region and the table.
    DeviceState *dev = ydev_new(TYPE_PFLASH_CFI01);
    if (blk) {
        ydev_prop_set_drive(dev, "drive", blk);
    }
    // A remainder would be lost in the division and leave the chip shorter than the board asked
    // for.
    g_assert(size % sector_len == 0);
    ydev_prop_set_uint32(dev, "num-blocks", (uint32_t)(size / sector_len));
    ydev_prop_set_uint64(dev, "sector-length", sector_len);
    // Device width isn't set, so chips made here answer status and identifier reads in the simple
    // bank-width form.
    ydev_prop_set_uint8(dev, "width", (uint8_t)bank_width);
    ydev_prop_set_bit(dev, "big-endian", !!be);
    ydev_prop_set_uint16(dev, "id0", id0);
    ydev_prop_set_uint16(dev, "id1", id1);
    ydev_prop_set_uint16(dev, "id2", id2);
    ydev_prop_set_uint16(dev, "id3", id3);
    ydev_prop_set_string(dev, "name", name);
    sysbus_realize_and_unref(SYS_BUS_DEVICE(dev), &error_fatal);
    // Needs the region that realize registered, as index 0.
    sysbus_mmio_map(SYS_BUS_DEVICE(dev), 0, base);
    return PFLASH_CFI01(dev);
}

// Null when the chip was created without a drive; the device keeps its use of the backend.
BlockBackend *pflash_cfi01_get_blk(PFlashCFI01 *fl)
{
    return fl->blk;
}

// The region is embedded in the device, so the pointer is good only as long as the device lives.
MemoryRegion *pflash_cfi01_get_memory(PFlashCFI01 *fl)
{
    return &fl->mem;
}
