// The ISA DMA controller: channel and control registers, page registers,
// the "isa-dma" operations its devices call, the run of requested channels
// from an idle bottom half, and saved state.
#include "hw/dma/i8257.h"

#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/dma/i8257-trace.h"
#include "migration/vmstate.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/module.h"

// Mode register fields.
#define I8257_MODE_TYPE 0x0c  // 0 verify, 4 write to memory, 8 read from memory
#define I8257_MODE_AUTOINIT 0x10
#define I8257_MODE_DECREMENT 0x20

// Commands other than 0 are accepted only with no bit outside this one
// (controller disable); the command is kept and has no effect.
#define I8257_CMD_NOT_SUPPORTED 0xfb

static void i8257_dma_run(void *opaque);

// The channel of a page register port, by its low three bits.
static const int8_t i8257_page_channel[8] = {-1, 2, 3, 1, -1, -1, -1, 0};

// Masking with 7 gives the same answer for a port and its offset as long as the page base is a
// multiple of 8, as 0x80 and 0x88 are. Port 0x8b gives index 3, so channel 1 of the second
// controller, which is channel 5 to a device. A result of -1 means no channel, and callers must
// test it before indexing regs.
static int i8257_page_port_channel(uint32_t port)
{
    return i8257_page_channel[port & 7];
}

static void i8257_write_page(void *opaque, uint32_t port, uint32_t data)
{
    I8257State *d = (I8257State *)opaque;
    int ichan = i8257_page_port_channel(port);
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", port, data);
        return;
    }
    d->regs[ichan].page = (uint8_t)data;
}

static void i8257_write_pageh(void *opaque, uint32_t port, uint32_t data)
{
    I8257State *d = (I8257State *)opaque;
    int ichan = i8257_page_port_channel(port);
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel %#x %#x\n", port, data);
        return;
    }
    d->regs[ichan].pageh = (uint8_t)data;
}

static uint32_t i8257_read_page(void *opaque, uint32_t port)
{
    I8257State *d = (I8257State *)opaque;
    int ichan = i8257_page_port_channel(port);
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel read %#x\n", port);
        return 0;
    }
    return d->regs[ichan].page;
}

static uint32_t i8257_read_pageh(void *opaque, uint32_t port)
{
    I8257State *d = (I8257State *)opaque;
    int ichan = i8257_page_port_channel(port);
    if (ichan < 0) {
        fprintf(stderr, "dma: invalid channel read %#x\n", port);
        return 0;
    }
    return d->regs[ichan].pageh;
}

// Offsets are relative to page-base. Offsets 4 to 6 are not claimed, so ports such as 0x84 never
// reach these handlers.
static const PortIoRange i8257_page_portio_list[] = {
    {0x01, 3, 1, i8257_read_page, i8257_write_page},
    {0x07, 1, 1, i8257_read_page, i8257_write_page},
    PORTIO_END_OF_LIST(),
};

static const PortIoRange i8257_pageh_portio_list[] = {
    {0x01, 3, 1, i8257_read_pageh, i8257_write_pageh},
    {0x07, 3, 1, i8257_read_pageh, i8257_write_pageh},
    PORTIO_END_OF_LIST(),
};

// ---------------------------------------------------------------------------
// Channel registers

static void i8257_init_chan(I8257State *d, int ichan)
{
    I8257Channel *r = &d->regs[ichan];
    // The base is in transfer units but the running address is in bytes: on the word controller a
    // base of 0x0800 becomes 0x1000. The page is left out here and joined in only when memory is
    // accessed, so a page written after the address still applies.
    r->now[I8257_ADDR] = (int32_t)r->base[I8257_ADDR] << d->dshift;
    r->now[I8257_COUNT] = 0;
}

// The byte the flip-flop selects (0 low, 1 high); toggles it.
static int i8257_getff(I8257State *d)
{
    int ff = d->flip_flop ? 1 : 0;
    d->flip_flop = !ff;
    return ff;
}

// Register numbers alternate address and count per channel, so bit 0 picks which and bits 1-2 pick
// the channel. Each read toggles the flip-flop shared by the whole controller, so a read between
// two writes changes which byte the second write reaches.
static uint64_t i8257_read_chan(void *opaque, hwaddr addr, unsigned size)
{
    I8257State *d = (I8257State *)opaque;
    int nport = (int)((addr >> d->dshift) & 0x0f);
    I8257Channel *r = &d->regs[(nport >> 1) & 3];
    int64_t dir = (r->mode & I8257_MODE_DECREMENT) ? -1 : 1;
    int ff = i8257_getff(d);
    int64_t val;
    if (nport & 1) {
        // This is the remaining count, worked out in bytes: base 0x1ff with 0x100 bytes moved
        // gives 0xff. Once all 0x200 bytes have moved it is -1, which reads back as 0xffff; the
        // signed 64-bit type keeps that right after the shift.
        val = ((int64_t)r->base[I8257_COUNT] << d->dshift) - r->now[I8257_COUNT];
    } else {
        val = r->now[I8257_ADDR] + r->now[I8257_COUNT] * dir;
    }
    // Shifting by dshift turns bytes back into transfer units before the flip-flop picks the low
    // or high byte, so a word channel reads back the value that was programmed.
    return (uint64_t)((val >> (d->dshift + ff * 8)) & 0xff);
}

static void i8257_write_chan(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    I8257State *d = (I8257State *)opaque;
    int nport = (int)((addr >> d->dshift) & 0x0f);
    int ichan = (nport >> 1) & 3;
    I8257Channel *r = &d->regs[ichan];
    uint16_t *reg = &r->base[nport & 1];
    uint16_t v = (uint16_t)(data & 0xff);
    // The position restarts only on the high byte, when the 16-bit base is complete. Writing
    // either register's high byte reloads the address and zeroes the moved count, while a low byte
    // alone changes the base and leaves a transfer where it was.
    if (i8257_getff(d)) {
        *reg = (uint16_t)((*reg & 0x00ff) | (v << 8));
        i8257_init_chan(d, ichan);
    } else {
        *reg = (uint16_t)((*reg & 0xff00) | v);
    }
}

// ---------------------------------------------------------------------------
// Control registers

static void i8257_master_clear(I8257State *d)
{
    // Channel registers, pages and handlers are left alone. With every channel masked and no
    // request held there is nothing to run, so callers need no run afterwards.
    d->flip_flop = 0;
    d->mask = 0xff;
    d->status = 0;
    d->command = 0;
}

// Offsets start at the control region, so register 0 here is port 0x08 on the first controller and
// 0xd0 on the second. Writes that can make a channel runnable end in i8257_dma_run, which may call
// device handlers before the port write returns.
static void i8257_write_cont(void *opaque, hwaddr addr, uint64_t data, unsigned size)
{
    I8257State *d = (I8257State *)opaque;
    int iport = (int)((addr >> d->dshift) & 0x0f);
    uint8_t v = (uint8_t)data;
    int ichan = v & 3;

    switch (iport) {
    case 0:  // command
        // A refused command leaves the previous one in place: 0x04 is stored, but 0x44 has a bit
        // outside the accepted one and is dropped whole.
        if (v && (v & I8257_CMD_NOT_SUPPORTED)) {
            yavo_log_mask(LOG_UNIMP, "%s: cmd 0x%02llx not supported\n", __func__,
                          (unsigned long long)v);
            return;
        }
        d->command = v;
        break;
    case 1:  // request
        if (v & 4) {
            d->status |= (uint8_t)(1 << (ichan + 4));
        } else {
            d->status &= (uint8_t) ~(1 << (ichan + 4));
        }
        // Setting or withdrawing a request by register also forgets that the channel reached
        // terminal count. This must come before the run, which may set the bit again at once.
        d->status &= (uint8_t) ~(1 << ichan);
        i8257_dma_run(d);
        break;
    case 2:  // single mask
        if (v & 4) {
            d->mask |= (uint8_t)(1 << ichan);
        } else {
            d->mask &= (uint8_t) ~(1 << ichan);
        }
        i8257_dma_run(d);
        break;
    case 3:  // mode
        // The whole byte is kept, channel bits included. No run is needed, since the mode affects
        // neither mask nor request; the next memory operation uses it.
        d->regs[ichan].mode = v;
        break;
    case 4:  // clear the flip-flop
        d->flip_flop = 0;
        break;
    case 5:  // master clear
        i8257_master_clear(d);
        break;
    case 6:  // clear all mask bits
        d->mask = 0;
        i8257_dma_run(d);
        break;
    case 7:  // write all mask bits
        // All eight bits are stored and read back, but only the low four take part in choosing
        // channels.
        d->mask = v;
        i8257_dma_run(d);
        break;
    default:
        fprintf(stderr, "dma: unknown iport %#x\n", iport);
        break;
    }
}

static uint64_t i8257_read_cont(void *opaque, hwaddr addr, unsigned size)
{
    I8257State *d = (I8257State *)opaque;
    int iport = (int)((addr >> d->dshift) & 0x0f);
    switch (iport) {
    case 0: {  // status; reading clears the terminal-count bits
        uint8_t val = d->status;
        // Only the low four bits are cleared, since the upper four are live requests that devices
        // still hold. A status of 0x22 is returned once and then reads as 0x20.
        d->status &= 0xf0;
        return val;
    }
    case 1:
        return d->mask;
    default:
        return 0;
    }
}

// The handlers take one byte per call because each call toggles the flip-flop; a wider access is
// split into byte calls.
static const MemoryRegionAccessOps i8257_channel_io_ops = {
    .read = i8257_read_chan,
    .write = i8257_write_chan,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

static const MemoryRegionAccessOps i8257_cont_io_ops = {
    .read = i8257_read_cont,
    .write = i8257_write_cont,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .impl = {1, 1, false},
};

// ---------------------------------------------------------------------------
// Running requested channels

static void i8257_channel_run(I8257State *d, int ichan)
{
    I8257Channel *r = &d->regs[ichan];
    // The programmed count is one less than the number of units, so 0x01ff means 0x200 bytes, and
    // 0xffff on the word controller means 0x20000 bytes.
    int len = ((int)r->base[I8257_COUNT] + 1) << d->dshift;
    // Handlers see the system-wide channel number: dshift 1 adds 4, so local channel 1 becomes 5.
    // The return value is the new absolute position, not the number of bytes moved in this call.
    int n = r->transfer_handler(r->opaque, ichan + (d->dshift << 2), r->now[I8257_COUNT], len);
    r->now[I8257_COUNT] = n;
    // Terminal count is only recorded here. The request stays held, so the handler is called again
    // in the next round unless it is released or the channel is masked.
    if (n == len) {
        d->status |= (uint8_t)(1 << ichan);
    }
}

static void i8257_reschedule(I8257State *d)
{
    yavo_bh_schedule_idle(d->dma_bh);
    d->dma_bh_scheduled = true;
}

// Register writes, request changes, a load and the bottom half come here.
static void i8257_dma_run(void *opaque)
{
    I8257State *d = (I8257State *)opaque;
    if (d->running) {
        // A handler re-entered the controller: the next round picks it up.
        i8257_reschedule(d);
        return;
    }
    // This flag keeps handlers from nesting. A handler that releases its request comes back into
    // this function, which then only queues a round, so no handler is called from inside another.
    d->running = 1;
    bool rearm = false;
    for (int ichan = 0; ichan < 4; ichan++) {
        int mask = 1 << ichan;
        // Mask and status are read afresh for each channel, because a handler may have changed
        // them. If channel 1's handler raises a request on channel 3, channel 3 is served in this
        // same round.
        if (!(d->mask & mask) && (d->status & (mask << 4))) {
            i8257_channel_run(d, ichan);
            rearm = true;
        }
    }
    d->running = 0;
    // One round calls each requested channel at most once, and more work waits for the bottom half
    // so that a long transfer cannot hold up the caller. If the handler has just released its
    // request, the extra round finds nothing and queues no further one.
    if (rearm) {
        i8257_reschedule(d);
    }
}

// Returning the position unchanged means no progress. A guest can request a channel that has no
// device through the request register; rounds then go on until it masks the channel or withdraws
// the request.
static int i8257_phony_handler(void *opaque, int nchan, int dma_pos, int dma_len)
{
    trace_i8257_unregistered_dma(nchan, dma_pos, dma_len);
    return dma_pos;
}

// ---------------------------------------------------------------------------
// Guest memory of a transfer

#define I8257_CHUNK 256

// Copies n bytes between guest address `addr` (which may lie below 0 for
// a decrementing channel) and buf. Bytes below address 0 exist nowhere:
// they read as zero and take no writes.
static void i8257_guest_rw(int64_t addr, uint8_t *buf, int n, bool is_write)
{
    if (addr < 0) {
        // With addr -3 and n 8, three bytes are skipped and the other five start at address 0.
        // With addr -10 the skip is capped at 8, which leaves n at 0 and no memory access.
        int64_t skip = -addr < n ? -addr : n;
        if (!is_write) {
            memset(buf, 0, (size_t)skip);
        }
        buf += skip;
        n -= (int)skip;
        addr = 0;
    }
    if (n > 0) {
        address_space_rw(&address_space_memory, (hwaddr)addr, MEMTXATTRS_UNSPECIFIED, buf,
                         (hwaddr)n, is_write);
    }
}

static int64_t i8257_channel_addr(I8257Channel *r)
{
    // Bit 7 of the high page is dropped, giving a 31-bit address. The parts are joined by OR, so
    // the running address must not be negative or its sign bits would cover the page;
    // i8257_post_load refuses such a value.
    return ((int64_t)(r->pageh & 0x7f) << 24) | ((int64_t)r->page << 16) |
           (int64_t)r->now[I8257_ADDR];
}

// Moves len bytes between the device's buffer and the channel's memory at
// offset pos. Counting down, byte k of the buffer is the byte at
// address - pos - k; the copy goes through a small bounce buffer so that
// the caller's buffer is never reordered.
static int i8257_transfer(I8257State *d, int nchan, uint8_t *buf, int pos, int len, bool is_write)
{
    I8257Channel *r = &d->regs[nchan & 3];
    // Empty and negative lengths return 0 before the mode is looked at, so the size_t conversions
    // below only see positive values.
    if (len <= 0) {
        return len < 0 ? 0 : len;
    }
    if ((r->mode & I8257_MODE_TYPE) == 0) {  // verify: no memory cycle
        // The device is still told that all bytes moved, so its position reaches terminal count as
        // usual. A read gets zeros instead of stale buffer contents, and a write leaves memory
        // untouched.
        if (!is_write) {
            memset(buf, 0, (size_t)len);
        }
        return len;
    }
    int64_t addr = i8257_channel_addr(r);
    if (!(r->mode & I8257_MODE_DECREMENT)) {
        i8257_guest_rw(addr + pos, buf, len, is_write);
        return len;
    }
    uint8_t tmp[I8257_CHUNK];
    for (int k0 = 0; k0 < len; k0 += I8257_CHUNK) {
        int n = len - k0 < I8257_CHUNK ? len - k0 : I8257_CHUNK;
        // For addr 0x1000, pos 0 and len 4, buf[0] belongs at 0x1000 and buf[3] at 0xffd, so lo is
        // 0xffd and the block is copied reversed. With len 300 the second block holds 44 bytes and
        // starts at addr - 299.
        int64_t lo = addr - pos - k0 - n + 1;  // the byte of buf[k0 + n - 1]
        if (is_write) {
            for (int j = 0; j < n; j++) {
                tmp[j] = buf[k0 + n - 1 - j];
            }
            i8257_guest_rw(lo, tmp, n, true);
        } else {
            i8257_guest_rw(lo, tmp, n, false);
            for (int j = 0; j < n; j++) {
                buf[k0 + n - 1 - j] = tmp[j];
            }
        }
    }
    return len;
}

// ---------------------------------------------------------------------------
// "isa-dma" operations

static bool i8257_dma_has_autoinitialization(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    // The bit is only reported. The controller does not reload the channel by itself; a handler
    // that wants to start over returns position 0.
    return (d->regs[nchan & 3].mode & I8257_MODE_AUTOINIT) != 0;
}

static int i8257_dma_read_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    return i8257_transfer(I8257(obj), nchan, (uint8_t *)buf, pos, len, false);
}

static int i8257_dma_write_memory(IsaDma *obj, int nchan, void *buf, int pos, int len)
{
    return i8257_transfer(I8257(obj), nchan, (uint8_t *)buf, pos, len, true);
}

static void i8257_dma_hold_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    // The low two bits turn channels 4-7 into this controller's 0-3. If the channel is unmasked
    // and no round is in progress, the device's handler runs before this call returns, so the
    // device must be ready for it first.
    d->status |= (uint8_t)(1 << ((nchan & 3) + 4));
    i8257_dma_run(d);
}

static void i8257_dma_release_DREQ(IsaDma *obj, int nchan)
{
    I8257State *d = I8257(obj);
    d->status &= (uint8_t) ~(1 << ((nchan & 3) + 4));
    // Other channels may still be requested, so releasing one can call another device's handler
    // from here.
    i8257_dma_run(d);
}

static void i8257_dma_schedule(IsaDma *obj)
{
    I8257State *d = I8257(obj);
    // Until a first round has been queued this call does nothing.
    if (d->dma_bh_scheduled) {
        yavo_notify_event();
    }
}

static void i8257_dma_register_channel(IsaDma *obj, int nchan, IsaDmaTransferHandler handler,
                                       void *opaque)
{
    I8257State *d = I8257(obj);
    I8257Channel *r = &d->regs[nchan & 3];
    // The handler must not be null, since i8257_channel_run calls it without a test. Registering
    // neither raises a request nor changes the mask or position.
    r->transfer_handler = handler;
    r->opaque = opaque;
}

// ---------------------------------------------------------------------------
// Saved state

static int i8257_pre_load(void *opaque)
{
    I8257State *d = (I8257State *)opaque;
    // The stream carries its own dshift and overwrites the field, so the configured value is set
    // aside to compare with afterwards.
    d->loaded_dshift = d->dshift;
    return 0;
}

// A stream is refused when it holds what these registers cannot: another
// transfer width than the controller's, a flip-flop other than 0 or 1, or
// positions no programming reaches.
static int i8257_post_load(void *opaque, int version_id)
{
    I8257State *d = (I8257State *)opaque;
    if (d->dshift != d->loaded_dshift || d->flip_flop > 1) {
        // The port regions were sized for the configured width, so that value is put back before
        // the load fails.
        d->dshift = d->loaded_dshift;
        return -EINVAL;
    }
    for (int i = 0; i < 4; i++) {
        const I8257Channel *r = &d->regs[i];
        int32_t addr = r->now[I8257_ADDR];
        int32_t count = r->now[I8257_COUNT];
        // The address must be one a 16-bit base can give: at most 0xffff, or an even value up to
        // 0x1fffe for words. The count may reach the longest transfer, 0x10000 or 0x20000 bytes.
        // It is not compared with the channel's own length, which a rewritten low byte can put
        // below it.
        if (addr < 0 || addr > (0xffff << d->dshift) || (addr & ((1 << d->dshift) - 1)) ||
            count < 0 || count > (0x10000 << d->dshift)) {
            return -EINVAL;
        }
    }
    // This comes after all checks, so handlers are never called with refused positions.
    i8257_dma_run(d);
    return 0;
}

// A num of 0 makes a scalar field and any other value an array of that many elements. The size is
// that of one element and must match the member's type.
#define REG_FIELD(name, num, size, type)                                                          \
    {#name, offsetof(I8257Channel, name), size, 0, 0, num, 0, &type, (num) ? VMS_ARRAY : VMS_SCALAR, \
     nullptr, 0, 0, nullptr}
#define DMA_FIELD(name, size, type)                                                               \
    {#name, offsetof(I8257State, name), size, 0, 0, 0, 0, &type, VMS_SCALAR, nullptr, 0, 0, nullptr}
#define FIELD_END {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr}

// Handler and opaque are left out because they are host pointers; devices supply them through
// register_channel.
static const SavedStateField vmstate_i8257_regs_fields[] = {
    REG_FIELD(now, 2, 4, vmstate_info_int32),
    REG_FIELD(base, 2, 2, vmstate_info_uint16),
    REG_FIELD(mode, 0, 1, vmstate_info_uint8),
    REG_FIELD(page, 0, 1, vmstate_info_uint8),
    REG_FIELD(pageh, 0, 1, vmstate_info_uint8),
    REG_FIELD(dack, 0, 1, vmstate_info_uint8),
    REG_FIELD(eop, 0, 1, vmstate_info_uint8),
    FIELD_END,
};

static const SavedStateDescription vmstate_i8257_regs = {
    .name = "dma_regs",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = vmstate_i8257_regs_fields,
};

// Status is not among the fields, so a load keeps the requests and terminal-count bits the
// controller already has.
static const SavedStateField vmstate_i8257_fields[] = {
    DMA_FIELD(command, 1, vmstate_info_uint8),
    DMA_FIELD(mask, 1, vmstate_info_uint8),
    DMA_FIELD(flip_flop, 1, vmstate_info_uint8),
    DMA_FIELD(dshift, 4, vmstate_info_int32),
    {"regs", offsetof(I8257State, regs), sizeof(I8257Channel), 0, 0, 4, 0, nullptr,
     VMS_NESTED | VMS_ARRAY, &vmstate_i8257_regs, 1, 0, nullptr},
    FIELD_END,
};

const SavedStateDescription vmstate_i8257 = {
    .name = "dma",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = i8257_pre_load,
    .post_load = i8257_post_load,
    .fields = vmstate_i8257_fields,
};

// ---------------------------------------------------------------------------
// Device

static void i8257_reset(DeviceState *dev)
{
    // A reset also drops held requests, so a device must raise its request again. Page registers
    // and programmed addresses survive.
    i8257_master_clear(I8257(dev));
}

static void i8257_realize(DeviceState *dev, Error **errp)
{
    IsaDevice *isa = ISA_DEVICE(dev);
    I8257State *d = I8257(dev);

    // This test comes first because the shifts below rely on a width of 0 or 1.
    if (d->dshift != 0 && d->dshift != 1) {
        error_setg(errp, "dshift must be 0 or 1");
        return;
    }
    int32_t span = 16 << d->dshift;  // channel and control registers
    // The limits keep the last port of each block at or below 0xffff: page registers end at +7
    // (0xfff8 + 7) and high page registers at +9 (0xfff6 + 9). A negative pageh-base passes and
    // means no high pages.
    if (d->base < 0 || d->base > 0x10000 - span || d->page_base < 0 || d->page_base > 0xfff8 ||
        d->pageh_base > 0xfff6) {
        error_setg(errp, "DMA controller ports out of the I/O space");
        return;
    }

    // The channel half comes first and the control half directly after it. With base 0xc0 and
    // dshift 1 these are 16 ports each, 0xc0-0xcf and 0xd0-0xdf.
    memory_region_init_io(&d->channel_io, OBJECT(dev), &i8257_channel_io_ops, d, "dma-chan",
                          (uint64_t)(8 << d->dshift));
    isa_register_ioport(isa, &d->channel_io, (uint16_t)d->base);
    memory_region_init_io(&d->cont_io, OBJECT(dev), &i8257_cont_io_ops, d, "dma-cont",
                          (uint64_t)(8 << d->dshift));
    isa_register_ioport(isa, &d->cont_io, (uint16_t)(d->base + (8 << d->dshift)));

    isa_register_portio_list(isa, &d->portio_page, (uint16_t)d->page_base,
                             i8257_page_portio_list, d, "dma-page");
    if (d->pageh_base >= 0) {
        isa_register_portio_list(isa, &d->portio_pageh, (uint16_t)d->pageh_base,
                                 i8257_pageh_portio_list, d, "dma-pageh");
    }

    // Created last, so the failed checks above leave no bottom half behind. Any run that queues a
    // round needs it, so requests must wait until the device is realized.
    d->dma_bh = yavo_bh_new(i8257_dma_run, d);
}

static void i8257_instance_init(Object *obj)
{
    I8257State *d = I8257(obj);
    for (int i = 0; i < 4; i++) {
        // Set at instance creation so that every channel has a callable handler before any device
        // registers.
        d->regs[i].transfer_handler = i8257_phony_handler;
        d->regs[i].opaque = nullptr;
    }
}

// The defaults describe the byte-wide controller at its usual PC ports.
static const DeviceProperty i8257_properties[] = {
    DEFINE_PROP_INT32("base", I8257State, base, 0x00),
    DEFINE_PROP_INT32("page-base", I8257State, page_base, 0x80),
    DEFINE_PROP_INT32("pageh-base", I8257State, pageh_base, 0x480),
    DEFINE_PROP_INT32("dshift", I8257State, dshift, 0),
};

static void i8257_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IsaDmaClass *idc = OBJECT_CLASS_CHECK(IsaDmaClass, klass, TYPE_ISA_DMA);

    dc->realize = i8257_realize;
    device_class_set_legacy_reset(dc, i8257_reset);
    dc->vmsd = &vmstate_i8257;
    device_class_set_props(dc, i8257_properties);
    // Created by the chipset through i8257_dma_init only.
    dc->user_creatable = false;

    // Devices reach the controller only through this table, so they need not know which controller
    // serves their channel.
    idc->has_autoinitialization = i8257_dma_has_autoinitialization;
    idc->read_memory = i8257_dma_read_memory;
    idc->write_memory = i8257_dma_write_memory;
    idc->hold_DREQ = i8257_dma_hold_DREQ;
    idc->release_DREQ = i8257_dma_release_DREQ;
    idc->schedule = i8257_dma_schedule;
    idc->register_channel = i8257_dma_register_channel;
}

static const InterfaceRef i8257_interfaces[] = {{TYPE_ISA_DMA}, {nullptr}};

static const TypeDescriptor i8257_info = {
    .name = TYPE_I8257,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(I8257State),
    .instance_init = i8257_instance_init,
    .class_init = i8257_class_init,
    .interfaces = i8257_interfaces,
};

static void i8257_register_types(void)
{
    type_register_static(&i8257_info);
}

type_init(i8257_register_types)

// ---------------------------------------------------------------------------
// Creation by the chipset

static IsaDevice *i8257_create(Object *parent, IsaBus *bus, int32_t base, int32_t page_base,
                               int32_t pageh_base, int32_t dshift)
{
    IsaDevice *isa = isa_new(TYPE_I8257);
    Object *obj = OBJECT(isa);
    object_property_add_child(parent, "dma[*]", obj);
    // All properties must be set before the device is realized, since that step checks them and
    // registers the ports from them.
    object_property_set_int(obj, "base", base, &error_fatal);
    object_property_set_int(obj, "page-base", page_base, &error_fatal);
    object_property_set_int(obj, "pageh-base", pageh_base, &error_fatal);
    object_property_set_int(obj, "dshift", dshift, &error_fatal);
    isa_realize_and_unref(isa, bus, &error_fatal);
    return isa;
}

void i8257_dma_init(Object *parent, IsaBus *bus, bool high_page_enable)
{
    // A base of -1 leaves out the high page ports. The order of the two controllers matters to
    // isa_bus_dma: the byte-wide one serves channels 0-3 and the word-wide one 4-7.
    IsaDevice *isa1 = i8257_create(parent, bus, 0x00, 0x80, high_page_enable ? 0x480 : -1, 0);
    IsaDevice *isa2 = i8257_create(parent, bus, 0xc0, 0x88, high_page_enable ? 0x488 : -1, 1);
    isa_bus_dma(bus, ISADMA(isa1), ISADMA(isa2));
}

// ---------------------------------------------------------------------------
// Trace group

TRACE_EVENT_DEFINE(i8257_unregistered_dma, true)

static TraceEvent *i8257_trace_events[] = {&_TRACE_i8257_unregistered_dma_EVENT, nullptr};

static void trace_i8257_register_events(void)
{
    trace_event_register_group(i8257_trace_events);
}

trace_init(trace_i8257_register_events)
