// ATAPI packet commands of a read-only CD/DVD drive: the packet phase,
// sense reporting, the reply and read engines (PIO and DMA) and the media
// callbacks.

#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "hw/block/block.h"
#include "hw/ide/ide-trace.h"
#include "hw/ide/ide.h"
#include "util/error.h"

// Counted in the same 512-byte units as nb_sectors: 80 min * 60 s * 75 frames = 360000 sectors of
// 2048 bytes, times 4 gives 1440000. A medium of exactly this size is still a CD; one unit more
// makes it a DVD.
#define CD_MAX_SECTORS 1440000  // 80-minute CD in 512-byte units
// The command runs even while a unit attention or a media change waits to be reported, which a
// guest needs in order to find out about either.
#define ALLOW_UA 0x01
// ide_atapi_cmd refuses the command with "medium not present" before its handler runs, so such
// handlers need no media check of their own.
#define CHECK_READY 0x02
// The command moves no data, so a zero byte count limit in the cylinder registers is acceptable.
#define NONDATA 0x04
// Whether data moves depends on the packet, so the handler must call atapi_bcl_ok itself once it
// knows.
#define CONDDATA 0x08

static void ide_atapi_cmd_read_dma_cb(void *opaque, int ret);

static uint16_t be16(const uint8_t *p)
{
    return (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts because a byte promotes to signed int, where a top byte of
    // 0x80 or more would be shifted into the sign bit.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Fills a fixed-width text field: a longer source is cut, a shorter one is padded with spaces, and
// no terminating zero is written. The source itself must be terminated because strlen measures it.
static void padstr8(uint8_t *buf, int buf_size, const char *src)
{
    size_t n = strlen(src);
    for (int i = 0; i < buf_size; i++) {
        buf[i] = (size_t)i < n ? (uint8_t)src[i] : ' ';
    }
}

// An open tray counts as no medium even when nb_sectors still holds a size.
static bool media_present(IDEState *s)
{
    return !s->tray_open && s->nb_sectors > 0;
}

static bool media_is_dvd(IDEState *s)
{
    return media_present(s) && s->nb_sectors > CD_MAX_SECTORS;
}

static bool media_is_cd(IDEState *s)
{
    return media_present(s) && s->nb_sectors <= CD_MAX_SECTORS;
}

// Capacity in 2048-byte sectors, the unit of the packet commands' block addresses: 1440000 >> 2 =
// 360000. The clamp keeps the result in an int, and range checks against it make later casts of an
// lba to int lossless.
static int cd_capacity(IDEState *s)
{
    int64_t cap = s->nb_sectors >> 2;
    return cap > INT32_MAX ? INT32_MAX : (int)cap;
}

// Builds a 2352-byte raw sector around 2048 data bytes that must already lie at buf + 16: 12 sync
// bytes, 4 header bytes, the data, then 288 zero bytes. Callers therefore move or read the data
// into place first.
static void cd_data_to_raw(uint8_t *buf, int lba)
{
    // Sync pattern.
    buf[0] = 0x00;
    memset(buf + 1, 0xFF, 10);
    buf[11] = 0x00;
    buf += 12;
    // MSF header.
    int a = lba + 150;
    // Minute, second and frame at 75 frames a second, after the 150-frame lead. For lba 0, a is
    // 150 and the header reads 0, 2, 0; for lba 4350, a is 4500 and it reads 1, 0, 0.
    buf[0] = (uint8_t)(a / 4500);
    buf[1] = (uint8_t)(a / 75 - 60 * (a / 4500));
    buf[2] = (uint8_t)(a % 75);
    buf[3] = 0x01;  // mode 1
    buf += 4;
    // The 2048 data bytes stay where they are; no error-correction codes.
    buf += 2048;
    memset(buf, 0, 288);
}

// Ends a command successfully. The stored sense key and code are left as they are; registers are
// set before the transfer is stopped and the interrupt raised, so the guest sees the final status.
void ide_atapi_cmd_ok(IDEState *s)
{
    s->error = 0;
    s->status = READY_STAT | SEEK_STAT;
    // The low three bits of nsector are the ATAPI interrupt reason: 1 asks for the packet, 2
    // announces data to the host, 3 reports completion. The upper bits are preserved.
    s->nsector = (s->nsector & ~7u) | 3;
    ide_transfer_stop(s);
    ide_bus_set_irq(s->bus);
}

// Ends a command with a check condition. The key goes into the high nibble of the error register
// (key 2 gives 0x20), and key and code are also kept in the state so that a later request-sense
// command can report them.
void ide_atapi_cmd_error(IDEState *s, int sense_key, int asc)
{
    trace_ide_atapi_cmd_error(s, (uint8_t)sense_key, (uint8_t)asc);
    s->error = (uint8_t)(sense_key << 4);
    s->status = READY_STAT | ERR_STAT;
    s->nsector = (s->nsector & ~7u) | 3;
    s->sense_key = (uint8_t)sense_key;
    s->asc = (uint8_t)asc;
    ide_transfer_stop(s);
    ide_bus_set_irq(s->bus);
}

// Turns a negative errno from the block layer into sense data; anything other than a missing
// medium is reported as an address out of range.
void ide_atapi_io_error(IDEState *s, int ret)
{
    if (ret == -ENOMEDIUM) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
    } else {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
    }
}

// The guest puts the largest PIO chunk it accepts in the cylinder registers. 0xFFFF is lowered to
// 0xFFFE to keep the chunk even. Zero is returned unchanged, so callers have to reject it.
static uint16_t atapi_byte_count_limit(IDEState *s)
{
    uint16_t bcl = (uint16_t)(s->lcyl | (s->hcyl << 8));
    return bcl == 0xFFFF ? 0xFFFE : bcl;
}

// Completes one PIO chunk read started by ide_atapi_cmd_reply_end: formats the sectors, announces
// the chunk to the guest and steps the position on. It relies on elementary_transfer_size and
// io_buffer_index being unchanged since the read was issued.
static void cd_read_sector_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    s->pio_aiocb = nullptr;
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
        ide_atapi_io_error(s, ret);
        return;
    }
    block_acct_done(blk_get_stats(s->blk), &s->acct);

    // End of the chunk, measured from the start of the first sector read, since the chunk may
    // begin partway into that sector.
    int e = s->elementary_transfer_size + s->io_buffer_index;
    if (s->cd_sector_size == 2352) {
        int n = (e + 2351) / 2352;
        // The read packed the data at 2048-byte steps, and raw sectors need 2352-byte steps. Going
        // from last to first keeps a wider sector from overwriting data not yet moved: sector 1
        // goes from 2048 to 2368 before sector 0 is expanded over bytes 0 to 2351. Source and
        // target can overlap, hence memmove.
        for (int k = n - 1; k >= 0; k--) {
            memmove(s->io_buffer + 2352 * k + 16, s->io_buffer + 2048 * k, 2048);
            cd_data_to_raw(s->io_buffer + 2352 * k, s->lba + k);
        }
    }
    // Tells the guest how many bytes this chunk holds; the guest's own limit in these registers is
    // replaced by the actual size.
    s->lcyl = (uint8_t)s->elementary_transfer_size;
    s->hcyl = (uint8_t)(s->elementary_transfer_size >> 8);
    s->status &= ~BUSY_STAT;
    s->nsector = (s->nsector & ~7u) | 2;
    ide_bus_set_irq(s->bus);
    s->packet_transfer_size -= s->elementary_transfer_size;
    // Whole sectors advance lba and the rest becomes the offset into the next one. With 2048-byte
    // sectors and a 3000-byte chunk from offset 0, lba grows by 1 and the index becomes 952; the
    // half-sent sector is read again for the next chunk. The raw headers above needed the old lba.
    s->lba += e / s->cd_sector_size;
    // The start offset and size are saved because the fields are updated before the transfer
    // begins, and the end callback works from the updated values.
    int start = s->io_buffer_index;
    int size = s->elementary_transfer_size;
    s->io_buffer_index = e % s->cd_sector_size;
    s->elementary_transfer_size = 0;
    // On a true result the reply is continued here; otherwise that is left to the end callback
    // passed in.
    if (ide_transfer_start_norecurse(s, s->io_buffer + start, size, ide_atapi_cmd_reply_end)) {
        ide_atapi_cmd_reply_end(s);
    }
}

// Drives the PIO data phase, one chunk for each pass, and is also the callback at the end of each
// chunk. An lba of -1 means that the reply is already in io_buffer; any other value means that
// sectors must be fetched first, and cd_read_sector_cb then carries on.
void ide_atapi_cmd_reply_end(IDEState *s)
{
    if (!s->blk || s->drive_kind != IDE_CD) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        return;
    }
    // Looping over chunks that finish at once, instead of letting each call the next, keeps the
    // stack flat when a small byte count limit splits a reply into many pieces.
    for (;;) {
        if (s->packet_transfer_size <= 0) {
            trace_ide_atapi_cmd_reply_end_eot(s, s->status);
            ide_atapi_cmd_ok(s);
            return;
        }
        int byte_count_limit = atapi_byte_count_limit(s);
        int size = s->packet_transfer_size;
        if (size > byte_count_limit) {
            // A chunk that has to be cut is made even, so a limit of 3001 moves 3000 bytes. A
            // final chunk that fits the limit keeps its exact size, odd or not.
            size = byte_count_limit & ~1;
        }
        if (s->lba == -1) {
            if (size <= 0 || s->io_buffer_index < 0 ||
                s->io_buffer_index > IDE_IO_BUFFER_TOTAL_LEN - size) {
                // Nothing can move (a zero limit) or the reply would leave
                // the buffer: end the transfer.
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
                return;
            }
            s->nsector = (s->nsector & ~7u) | 2;
            ide_bus_set_irq(s->bus);
            s->lcyl = (uint8_t)size;
            s->hcyl = (uint8_t)(size >> 8);
            // The counters move before the transfer starts, because its end callback reads them to
            // find the next chunk; the start address therefore subtracts size again.
            s->packet_transfer_size -= size;
            s->io_buffer_index += size;
            if (!ide_transfer_start_norecurse(s, s->io_buffer + s->io_buffer_index - size, size,
                                              ide_atapi_cmd_reply_end)) {
                return;
            }
            continue;
        }
        // Medium data.
        s->elementary_transfer_size = size;
        if (s->cd_sector_size != 2048 && s->cd_sector_size != 2352) {
            block_acct_invalid(blk_get_stats(s->blk), BLOCK_ACCT_READ);
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
            return;
        }
        // A zero limit would make no progress, and an offset of a full sector or more would mean
        // that lba no longer names the sector holding the next byte.
        if (size <= 0 || s->io_buffer_index < 0 || s->io_buffer_index >= s->cd_sector_size) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
        // Sectors touched by the chunk, rounded up: offset 952 plus 3000 bytes at 2048 a sector
        // gives (3952 + 2047) / 2048 = 2.
        int n = (size + s->io_buffer_index + s->cd_sector_size - 1) / s->cd_sector_size;
        // A chunk is at most 65534 bytes and its offset is below one sector, so n reaches at most
        // 33 for 2048-byte sectors and 29 for raw ones.
        g_assert(n * s->cd_sector_size <= IDE_IO_BUFFER_TOTAL_LEN);
        block_acct_start(blk_get_stats(s->blk), &s->acct, (int64_t)n * 2048, BLOCK_ACCT_READ);
        trace_cd_read_sector(s->lba);
        s->iov.iov_base = s->io_buffer;
        // Just the 2048 data bytes of each sector are read, also for raw sectors; the callback
        // adds the rest.
        s->iov.iov_len = (size_t)n * 2048;
        yavo_iovec_init_external(&s->yiov, &s->iov, 1);
        s->status |= BUSY_STAT;
        s->pio_aiocb =
            ide_buffered_readv(s, (int64_t)s->lba << 2, &s->yiov, n * 4, cd_read_sector_cb, s);
        return;
    }
}

// Sends a reply that a handler has built at the start of io_buffer, cut to the guest's allocation
// length. If that length is zero, the command still completes successfully without a data phase.
static void ide_atapi_cmd_reply(IDEState *s, int size, int max_size)
{
    if (size > max_size) {
        size = max_size;
    }
    // Marks the data as coming from the buffer, so that neither engine tries to read the medium.
    s->lba = -1;
    s->packet_transfer_size = size;
    s->io_buffer_size = size;
    s->elementary_transfer_size = 0;
    if (s->atapi_dma) {
        block_acct_start(blk_get_stats(s->blk), &s->acct, size, BLOCK_ACCT_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT;
        // io_buffer_size is already set, so the callback's first run finds data to deliver before
        // it considers fetching more.
        ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->status = READY_STAT | SEEK_STAT;
        s->io_buffer_index = 0;
        ide_atapi_cmd_reply_end(s);
    }
}

// Starts a medium read of sectors that the caller has already range-checked. sector_size picks
// plain data (2048) or raw sectors (2352), and the guest's packet picks the engine.
static void ide_atapi_cmd_read(IDEState *s, int lba, int nb_sectors, int sector_size)
{
    trace_ide_atapi_cmd_read(s, s->atapi_dma ? "dma" : "pio", lba, nb_sectors);
    s->lba = lba;
    s->cd_sector_size = sector_size;
    s->packet_transfer_size = nb_sectors * sector_size;
    if (s->atapi_dma) {
        // Zero tells the DMA callback that nothing is buffered yet, so its first run goes straight
        // to fetching.
        s->io_buffer_size = 0;
        // DMA accounts for the whole command once, here; PIO opens and closes an accounting entry
        // for each chunk instead.
        block_acct_start(blk_get_stats(s->blk), &s->acct, s->packet_transfer_size,
                         BLOCK_ACCT_READ);
        s->status = READY_STAT | SEEK_STAT | DRQ_STAT | BUSY_STAT;
        ide_start_dma(s, ide_atapi_cmd_read_dma_cb);
    } else {
        s->elementary_transfer_size = 0;
        s->io_buffer_index = 0;
        s->status = READY_STAT | SEEK_STAT;
        ide_atapi_cmd_reply_end(s);
    }
}

// DMA engine, run once to start and again after each block read. Each run first delivers what the
// previous one buffered, then either completes the command or issues the next read.
static void ide_atapi_cmd_read_dma_cb(void *opaque, int ret)
{
    IDEState *s = (IDEState *)opaque;
    int data_offset, n;

    if (ret < 0) {
        if (ide_handle_rw_error(s, -ret, IDE_RETRY_READ)) {
            // With an error status recorded on the bus, the command is left open: its accounting
            // is not closed and the DMA engine is not set inactive.
            if (s->bus->error_status) {
                s->bus->dma->aiocb = nullptr;
                return;
            }
            goto eot;
        }
    }

    if (s->io_buffer_size > 0) {
        if (s->lba != -1) {
            if (s->cd_sector_size == 2352) {
                n = 1;
                // The header takes the address of the sector just read, so it must be written
                // before lba advances.
                cd_data_to_raw(s->io_buffer, s->lba);
            } else {
                n = s->io_buffer_size >> 11;
            }
            s->lba += n;
        }
        s->packet_transfer_size -= s->io_buffer_size;
        // A zero result ends the transfer here, bypassing the completion status and interrupt set
        // below.
        if (s->bus->dma->ops->rw_buf(s->bus->dma, true) == 0) {
            goto eot;
        }
    }

    if (s->packet_transfer_size <= 0) {
        s->status = READY_STAT | SEEK_STAT;
        s->nsector = (s->nsector & ~7u) | 3;
        ide_bus_set_irq(s->bus);
        goto eot;
    }

    s->io_buffer_index = 0;
    // Raw sectors go one at a time: the read lands at offset 16, leaving room for the sync and
    // header bytes that the next run writes in front of it.
    if (s->cd_sector_size == 2352) {
        n = 1;
        s->io_buffer_size = 2352;
        data_offset = 16;
    } else {
        n = s->packet_transfer_size >> 11;
        // At most 64 sectors, or 128 KiB, are buffered in one round. A read of 100 sectors runs as
        // 64 and then 36.
        if (n > 64) {
            n = 64;
        }
        s->io_buffer_size = n * 2048;
        data_offset = 0;
    }
    if (n <= 0 || s->lba < 0) {
        // A reply or read shorter than one sector cannot be fetched again.
        s->status = READY_STAT | SEEK_STAT;
        s->nsector = (s->nsector & ~7u) | 3;
        ide_bus_set_irq(s->bus);
        goto eot;
    }
    s->bus->dma->iov.iov = nullptr;
    s->iov.iov_base = s->io_buffer + data_offset;
    s->iov.iov_len = (size_t)n * 2048;
    yavo_iovec_init_external(&s->bus->dma->iov, &s->iov, 1);
    s->bus->dma->aiocb = ide_buffered_readv(s, (int64_t)s->lba << 2, &s->bus->dma->iov, n * 4,
                                            ide_atapi_cmd_read_dma_cb, s);
    return;

eot:
    // Closes the accounting entry opened by ide_atapi_cmd_reply or ide_atapi_cmd_read.
    if (ret < 0) {
        block_acct_failed(blk_get_stats(s->blk), &s->acct);
    } else {
        block_acct_done(blk_get_stats(s->blk), &s->acct);
    }
    ide_set_inactive(s, false);
}

// ---------------------------------------------------------------------------
// Command handlers

typedef void AtapiHandler(IDEState *s, const uint8_t *buf);

// The readiness test itself is the CHECK_READY step in ide_atapi_cmd; getting here means it
// passed.
static void cmd_test_unit_ready(IDEState *s, const uint8_t *buf)
{
    (void)buf;
    ide_atapi_cmd_ok(s);
}

// Reports the key and code saved by the last failed command in 18 bytes of fixed-format sense
// data. Byte 7 counts the bytes after the first eight: 18 - 8 = 10.
static void cmd_request_sense(IDEState *s, const uint8_t *buf)
{
    int max_len = buf[4];
    uint8_t *b = s->io_buffer;
    memset(b, 0, 18);
    b[0] = 0x70 | (1 << 7);
    b[2] = s->sense_key;
    b[7] = 10;
    b[12] = s->asc;
    // Reading the sense acknowledges a unit attention; until the key changes, ide_atapi_cmd keeps
    // refusing commands without ALLOW_UA.
    if (s->sense_key == SENSE_UNIT_ATTENTION) {
        s->sense_key = SENSE_NONE;
    }
    ide_atapi_cmd_reply(s, 18, max_len);
}

static void cmd_inquiry(IDEState *s, const uint8_t *buf)
{
    uint8_t page_code = buf[2];
    int max_len = buf[4];
    uint8_t *b = s->io_buffer;
    int idx = 36;

    // This bit asks for a vital product data page instead of the standard inquiry data. In those
    // pages byte 3 holds the length after the four-byte header, that is idx - 4.
    if (buf[1] & 0x01) {
        b[0] = 0x05;
        b[1] = page_code;
        b[2] = 0;
        switch (page_code) {
        case 0x00:
            b[3] = 2;
            b[4] = 0x00;
            b[5] = 0x83;
            idx = 6;
            break;
        case 0x83:
            if (max_len < 28) {
                ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_DATA_PHASE_ERROR);
                return;
            }
            b[4] = 0x02;
            b[5] = 0x00;
            b[6] = 0x00;
            b[7] = 0x14;
            padstr8(b + 8, 20, s->serial_str);
            // Identification descriptors are added only if they fit whole. The serial number ends
            // at byte 28; the second takes 4 + 68 bytes (68 = 8 + 40 + 20) and ends at 100; the
            // WWN takes 4 + 8 and ends at 112. An allocation length of 99 thus gets the first one
            // alone.
            if (max_len < 100) {
                b[3] = 24;
                idx = 28;
                break;
            }
            b[28] = 0x02;
            b[29] = 0x01;
            b[30] = 0x00;
            b[31] = 0x44;
            padstr8(b + 32, 8, "ATA");
            padstr8(b + 40, 40, s->model_str);
            padstr8(b + 80, 20, s->serial_str);
            if (s->wwn && max_len > 111) {
                b[100] = 0x01;
                b[101] = 0x03;
                b[102] = 0x00;
                b[103] = 0x08;
                for (int i = 0; i < 8; i++) {
                    // Stored most significant byte first: i = 0 shifts by 56, i = 7 by 0.
                    b[104 + i] = (uint8_t)(s->wwn >> (56 - 8 * i));
                }
                b[3] = 108;
                idx = 112;
            } else {
                b[3] = 96;
                idx = 100;
            }
            break;
        default:
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
        ide_atapi_cmd_reply(s, idx, max_len);
        return;
    }
    b[0] = 0x05;
    b[1] = 0x80;
    b[2] = 0x00;
    b[3] = 0x21;
    // Counts the bytes after this one: 36 - 5 = 31.
    b[4] = 31;
    b[5] = b[6] = b[7] = 0;
    padstr8(b + 8, 8, "YAVO");
    padstr8(b + 16, 16, "YAVO DVD-ROM");
    // The fifth byte stays zero and terminates the copy, because four version characters may leave
    // no terminator for the strlen in padstr8.
    char rev[5] = {};
    memcpy(rev, s->version, 4);
    padstr8(b + 32, 4, rev);
    ide_atapi_cmd_reply(s, 36, max_len);
}

// Answers with one feature, the profile list, and accepts a starting feature number of 0 only.
static void cmd_get_configuration(IDEState *s, const uint8_t *buf)
{
    if (buf[2] != 0 || buf[3] != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    int max_len = be16(buf + 7);
    if (max_len > 512) {
        max_len = 512;
    }
    uint8_t *b = s->io_buffer;
    // At least the 20 bytes filled in below are cleared, even when the guest asks for fewer.
    memset(b, 0, max_len > 20 ? max_len : 20);
    // The profile is DVD-ROM (0x0010), CD-ROM (0x0008) or 0 with no medium. Both profiles are
    // listed, and the one matching the medium is flagged as current.
    uint16_t profile = media_is_dvd(s) ? 0x0010 : media_is_cd(s) ? 0x0008 : 0;
    // Length after this four-byte field: 20 - 4 = 16.
    put_be32(b, 16);
    put_be16(b + 6, profile);
    b[10] = 0x03;
    b[11] = 8;
    put_be16(b + 12, 0x0010);
    b[14] = profile == 0x0010;
    put_be16(b + 16, 0x0008);
    b[18] = profile == 0x0008;
    ide_atapi_cmd_reply(s, 20, max_len);
}

// Lets the guest poll for media changes and eject requests. Without the polled bit the command is
// refused, as there is no asynchronous notification.
static void cmd_get_event_status_notification(IDEState *s, const uint8_t *buf)
{
    int max_len = be16(buf + 7);
    uint8_t *b = s->io_buffer;
    if (!(buf[1] & 0x01)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    uint8_t classes = buf[4];
    memset(b, 0, 8);
    b[3] = 0x10;
    if (classes & 0x10) {
        b[2] = 0x04;
        uint8_t media_status = s->tray_open ? 1 : blk_is_inserted(s->blk) ? 2 : 0;
        uint8_t event = 0;
        // One event is reported and cleared per poll, a new medium before an eject request. With
        // the tray open neither flag is consumed, so the event is still there after the tray
        // closes.
        if (!s->tray_open) {
            if (s->events.new_media) {
                event = 2;
                s->events.new_media = false;
            } else if (s->events.eject_request) {
                event = 1;
                s->events.eject_request = false;
            }
        }
        b[4] = event;
        b[5] = media_status;
        put_be16(b, 4);
        ide_atapi_cmd_reply(s, 8, max_len);
    } else {
        b[2] = 0x80;
        put_be16(b, 0);
        ide_atapi_cmd_reply(s, 4, max_len);
    }
}

// Answers from fixed page images after an eight-byte header. The top two bits of byte 2 select the
// kind of values: current ones (0) are supported, saved ones (3) get their own error code, and the
// other two are invalid.
static void cmd_mode_sense(IDEState *s, const uint8_t *buf)
{
    int max_len = be16(buf + 7);
    int action = buf[2] >> 6;
    int code = buf[2] & 0x3F;
    uint8_t *b = s->io_buffer;

    switch (action) {
    case 0:
        memset(b, 0, 30);
        b[2] = 0x70;
        switch (code) {
        case 0x01:
            // The mode data length leaves out its own two bytes, hence total - 2 on each page.
            put_be16(b, 16 - 2);
            b[8] = 0x01;
            b[9] = 0x06;
            b[10] = 0x00;
            b[11] = 0x05;
            ide_atapi_cmd_reply(s, 16, max_len);
            return;
        case 0x0E:
            put_be16(b, 24 - 2);
            b[8] = 0x0E;
            b[9] = 14;
            memset(b + 10, 0, 14);
            ide_atapi_cmd_reply(s, 24, max_len);
            return;
        case 0x2A:
            put_be16(b, 30 - 2);
            b[8] = 0x2A;
            b[9] = 0x14;
            b[10] = 0x3B;
            b[11] = 0x00;
            b[12] = 0x71;
            b[13] = 0x60;
            // Bit 1 reports the lock state, the one part of this page that changes at run time.
            b[14] = s->tray_locked ? 0x2B : 0x29;
            b[15] = 0x00;
            put_be16(b + 16, 704);
            b[18] = 0;
            b[19] = 2;
            put_be16(b + 20, 512);
            put_be16(b + 22, 704);
            memset(b + 24, 0, 6);
            ide_atapi_cmd_reply(s, 30, max_len);
            return;
        default:
            break;
        }
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    case 3:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_SAVING_PARAMETERS_NOT_SUPPORTED);
        return;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
}

// Opens or closes the tray when the load/eject bit is set; spin-up, spin-down and power conditions
// succeed without doing anything. Asking for the position the tray is already in succeeds too.
static void cmd_start_stop_unit(IDEState *s, const uint8_t *buf)
{
    bool start = buf[4] & 1;
    bool loej = buf[4] & 2;
    int pwrcnd = buf[4] & 0xF0;
    if (pwrcnd || !loej) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (start && s->tray_open) {
        blk_eject(s->blk, false);
        s->tray_open = false;
    } else if (!start && !s->tray_open) {
        // The lock blocks opening only. The sense key depends on whether a medium is inserted.
        if (s->tray_locked) {
            int sense = blk_is_inserted(s->blk) ? SENSE_NOT_READY : SENSE_ILLEGAL_REQUEST;
            ide_atapi_cmd_error(s, sense, ASC_MEDIA_REMOVAL_PREVENTED);
            return;
        }
        blk_eject(s->blk, true);
        s->tray_open = true;
    }
    ide_atapi_cmd_ok(s);
}

static void cmd_prevent_allow_medium_removal(IDEState *s, const uint8_t *buf)
{
    // The drive's flag and the backend's lock are set from the same bit, so they stay in step.
    s->tray_locked = buf[4] & 1;
    blk_lock_medium(s->blk, buf[4] & 1);
    ide_atapi_cmd_ok(s);
}

// Reports the address of the last sector, not the count: 360000 sectors give 359999. The packet
// has no allocation length, so the reply size is fixed.
static void cmd_read_cdvd_capacity(IDEState *s, const uint8_t *buf)
{
    (void)buf;
    put_be32(s->io_buffer, (uint32_t)(cd_capacity(s) - 1));
    put_be32(s->io_buffer + 4, 2048);
    ide_atapi_cmd_reply(s, 8, 8);
}

// True if the whole range lies on the medium. The sum is made in 64 bits so a large count cannot
// wrap. With 360000 sectors, lba 359998 passes with count 2 and fails with 3. Callers handle a
// count of zero beforehand.
static bool atapi_range_ok(IDEState *s, uint32_t lba, uint32_t count)
{
    uint64_t cap = (uint64_t)cd_capacity(s);
    return lba < cap && (uint64_t)lba + count - 1 < cap;
}

static void cmd_read(IDEState *s, const uint8_t *buf)
{
    uint32_t lba = be32(buf + 2);
    // The 10-byte form (0x28) has a 16-bit count, the 12-byte form (0xA8) a 32-bit one at a
    // different offset.
    uint32_t nb = buf[0] == 0x28 ? be16(buf + 7) : be32(buf + 6);
    // Reading nothing is a success, whatever the address.
    if (nb == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (!atapi_range_ok(s, lba, nb)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    ide_atapi_cmd_read(s, (int)lba, (int)nb, 2048);
}

// A PIO data phase with a zero byte count limit could never move a byte, so it is aborted up
// front. DMA ignores the limit. After false the command has ended and the caller must just return.
static bool atapi_bcl_ok(IDEState *s)
{
    if (!s->atapi_dma && (s->lcyl | (s->hcyl << 8)) == 0) {
        ide_abort_command(s);
        return false;
    }
    return true;
}

static void cmd_read_cd(IDEState *s, const uint8_t *buf)
{
    uint32_t nb = (uint32_t)buf[6] << 16 | (uint32_t)buf[7] << 8 | buf[8];
    uint32_t lba = be32(buf + 2);
    if (nb == 0) {
        ide_atapi_cmd_ok(s);
        return;
    }
    if (!atapi_range_ok(s, lba, nb)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    // These bits choose the parts of each sector to return: 0x10 is the user data alone and 0xF8
    // the full raw sector; other mixes are refused.
    int transfer_request = buf[9] & 0xF8;
    if (transfer_request == 0x00) {
        ide_atapi_cmd_ok(s);
        return;
    }
    // Checked this late because the requests answered above move no data and are valid with a zero
    // limit.
    if (!atapi_bcl_ok(s)) {
        return;
    }
    switch (transfer_request) {
    case 0x10:
        ide_atapi_cmd_read(s, (int)lba, (int)nb, 2048);
        break;
    case 0xF8:
        ide_atapi_cmd_read(s, (int)lba, (int)nb, 2352);
        break;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        break;
    }
}

// Checks the address and succeeds; no position is recorded.
static void cmd_seek(IDEState *s, const uint8_t *buf)
{
    uint32_t lba = be32(buf + 2);
    if ((uint64_t)lba >= (uint64_t)cd_capacity(s)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_LOGICAL_BLOCK_OOR);
        return;
    }
    ide_atapi_cmd_ok(s);
}

static void cmd_read_toc_pma_atip(IDEState *s, const uint8_t *buf)
{
    int max_len = be16(buf + 7);
    int format = buf[9] >> 6;
    int msf = (buf[1] >> 1) & 1;
    int start_track = buf[6];
    int len;
    uint8_t *b = s->io_buffer;

    switch (format) {
    case 0:
        // A negative length means that the table of contents could not be built for this start
        // track.
        len = cdrom_read_toc(cd_capacity(s), b, msf, start_track);
        if (len < 0) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
        ide_atapi_cmd_reply(s, len, max_len);
        return;
    case 1:
        memset(b, 0, 12);
        // Session information for a single session; the length leaves out its own two bytes: 12 -
        // 2 = 10.
        b[1] = 0x0A;
        b[2] = 0x01;
        b[3] = 0x01;
        ide_atapi_cmd_reply(s, 12, max_len);
        return;
    case 2:
        len = cdrom_read_toc_raw(cd_capacity(s), b, msf, start_track);
        ide_atapi_cmd_reply(s, len, max_len);
        return;
    default:
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
}

static void cmd_read_disc_information(IDEState *s, const uint8_t *buf)
{
    int max_len = be16(buf + 7);
    if ((buf[1] & 7) != 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    uint8_t *b = s->io_buffer;
    memset(b, 0, 34);
    // The length again leaves out its own two bytes: 34 - 2 = 32.
    b[1] = 32;
    b[2] = 0x0E;
    b[3] = 1;
    b[4] = 1;
    b[5] = 1;
    b[6] = 1;
    b[7] = 0x20;
    ide_atapi_cmd_reply(s, 34, max_len);
}

// Each format case builds its reply and sets ret to the size, or to a negated additional sense
// code that becomes the error at the end.
static void cmd_read_dvd_structure(IDEState *s, const uint8_t *buf)
{
    int media = buf[1];
    int format = buf[7];
    int layer = buf[6];
    int max_len = be16(buf + 8);
    uint8_t *b = s->io_buffer;
    int ret;

    // Format 0xFF lists the supported structures instead of reading one, so it skips the media
    // checks.
    if (format < 0xFF) {
        if (media_is_cd(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INCOMPATIBLE_FORMAT);
            return;
        }
        if (!media_present(s)) {
            ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
            return;
        }
    }
    memset(b, 0, max_len > 2052 ? 2052 : max_len);
    if (media != 0 || (format >= 0x80 && format <= 0xFE)) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_INV_FIELD_IN_CMD_PACKET);
        return;
    }
    switch (format) {
    case 0x00: {
        if (layer != 0) {
            ret = -ASC_INV_FIELD_IN_CMD_PACKET;
            break;
        }
        int cap = cd_capacity(s);
        if (cap == 0) {
            ret = -ASC_MEDIUM_NOT_PRESENT;
            break;
        }
        // The clear above stops at the allocation length, which can be shorter than this reply, so
        // the full 2052 bytes are cleared here.
        memset(b, 0, 2052);
        b[4] = 1;
        b[5] = 0x0F;
        b[6] = 1;
        b[7] = 0;
        put_be32(b + 8, 0);
        put_be32(b + 12, (uint32_t)(cap - 1));
        put_be32(b + 16, (uint32_t)(cap - 1));
        // The length field counts what follows it: 2052 bytes in all, less 2.
        put_be16(b, 2048 + 2);
        ret = 2048 + 4;
        break;
    }
    case 0x01:
        b[4] = 0;
        b[5] = 0;
        put_be16(b, 4 + 2);
        ret = 4 + 4;
        break;
    case 0x04:
        memset(b, 0, 2052);
        put_be16(b, 2048 + 2);
        ret = 2048 + 4;
        break;
    case 0xFF: {
        static const uint8_t caps[4][2] = {{0x00, 0}, {0x01, 0}, {0x03, 0}, {0x04, 0}};
        static const uint16_t lens[4] = {2052, 8, 188, 2052};
        memset(b, 0, 20);
        for (int i = 0; i < 4; i++) {
            b[4 + 4 * i] = caps[i][0];
            b[5 + 4 * i] = 0x40;
            put_be16(b + 6 + 4 * i, lens[i]);
        }
        // Four entries of four bytes after a four-byte header: 20 bytes in all, of which 18 follow
        // the length field.
        put_be16(b, 16 + 2);
        ret = 16 + 4;
        break;
    }
    default:
        ret = -ASC_INV_FIELD_IN_CMD_PACKET;
        break;
    }
    if (ret < 0) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, -ret);
        return;
    }
    ide_atapi_cmd_reply(s, ret, max_len);
}

// Accepted without effect, since no speed is kept.
static void cmd_set_speed(IDEState *s, const uint8_t *buf)
{
    (void)buf;
    ide_atapi_cmd_ok(s);
}

static void cmd_mechanism_status(IDEState *s, const uint8_t *buf)
{
    int max_len = be16(buf + 8);
    uint8_t *b = s->io_buffer;
    memset(b, 0, 8);
    b[5] = 1;
    ide_atapi_cmd_reply(s, 8, max_len);
}

// A null handler marks an unsupported opcode.
struct AtapiCmd {
    AtapiHandler *handler;
    int flags;
};

// Fills the table on first use. It has 256 entries, so any opcode byte is a valid index, and
// entries not listed stay zero: no handler and no flags.
static const AtapiCmd *atapi_cmd_table_get(void)
{
    static AtapiCmd table[256];
    static bool built;
    if (built) {
        return table;
    }
    table[0x00] = {cmd_test_unit_ready, CHECK_READY | NONDATA};
    table[0x03] = {cmd_request_sense, ALLOW_UA};
    table[0x12] = {cmd_inquiry, ALLOW_UA};
    table[0x1B] = {cmd_start_stop_unit, NONDATA};
    table[0x1E] = {cmd_prevent_allow_medium_removal, NONDATA};
    table[0x25] = {cmd_read_cdvd_capacity, CHECK_READY};
    table[0x28] = {cmd_read, CHECK_READY};
    table[0x2B] = {cmd_seek, CHECK_READY | NONDATA};
    table[0x43] = {cmd_read_toc_pma_atip, CHECK_READY};
    table[0x46] = {cmd_get_configuration, ALLOW_UA};
    table[0x4A] = {cmd_get_event_status_notification, ALLOW_UA};
    table[0x51] = {cmd_read_disc_information, CHECK_READY};
    table[0x5A] = {cmd_mode_sense, 0};
    table[0xA8] = {cmd_read, CHECK_READY};
    table[0xAD] = {cmd_read_dvd_structure, CHECK_READY};
    table[0xBB] = {cmd_set_speed, NONDATA};
    table[0xBD] = {cmd_mechanism_status, 0};
    table[0xBE] = {cmd_read_cd, CHECK_READY | CONDDATA};
    built = true;
    return table;
}

// Runs when the 12 packet bytes have arrived. The checks go in order: pending unit attention,
// media change, readiness, known opcode, byte count limit; the first that fails ends the command,
// and otherwise the handler takes over.
void ide_atapi_cmd(IDEState *s)
{
    uint8_t buf[12];
    // Handlers build their replies in the same io_buffer, so the packet has to be copied out
    // first.
    memcpy(buf, s->io_buffer, sizeof(buf));
    const AtapiCmd *entry = &atapi_cmd_table_get()[buf[0]];

    trace_ide_atapi_cmd(s, buf[0]);
    if (!s->blk || s->drive_kind != IDE_CD) {
        ide_abort_command(s);
        ide_bus_set_irq(s->bus);
        return;
    }
    if (trace_event_should_emit(&_TRACE_ide_atapi_cmd_packet_DSTATE)) {
        char text[12 * 3 + 1];
        for (int i = 0; i < 12; i++) {
            // Three characters a byte, with a size of 4 for the terminator that the next round
            // overwrites; 12 * 3 + 1 bytes hold it all.
            snprintf(text + 3 * i, 4, "%02x ", buf[i]);
        }
        trace_ide_atapi_cmd_packet(s, (uint16_t)(s->lcyl | (s->hcyl << 8)), text);
    }

    if (s->sense_key == SENSE_UNIT_ATTENTION && !(entry->flags & ALLOW_UA)) {
        // Check condition: the unit attention stays pending.
        s->error = 0x60;
        s->status = ERR_STAT;
        s->nsector = 0;
        // The controller learns that the command ended (AHCI completes
        // the slot with the error status).
        ide_transfer_stop(s);
        ide_bus_set_irq(s->bus);
        return;
    }
    if (!(entry->flags & ALLOW_UA) && !s->tray_open && blk_is_inserted(s->blk) &&
        s->cdrom_changed) {
        // A change is reported in two steps, so the guest first sees the medium gone and then a
        // new one. The first command gets "not ready" (1 becomes 2), the next a unit attention (2
        // becomes 0), which then holds until the sense key changes.
        if (s->cdrom_changed == 1) {
            ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
            s->cdrom_changed = 2;
        } else {
            ide_atapi_cmd_error(s, SENSE_UNIT_ATTENTION, ASC_MEDIUM_MAY_HAVE_CHANGED);
            s->cdrom_changed = 0;
        }
        return;
    }
    // Both views must agree: the drive's own tray state and sector count, and the backend's.
    if ((entry->flags & CHECK_READY) && (!media_present(s) || !blk_is_inserted(s->blk))) {
        ide_atapi_cmd_error(s, SENSE_NOT_READY, ASC_MEDIUM_NOT_PRESENT);
        return;
    }
    if (!entry->handler) {
        ide_atapi_cmd_error(s, SENSE_ILLEGAL_REQUEST, ASC_ILLEGAL_OPCODE);
        return;
    }
    if (!(entry->flags & (NONDATA | CONDDATA)) && !atapi_bcl_ok(s)) {
        return;
    }
    entry->handler(s, buf);
}

// Runs the command again from its packet rather than from the failed sector, since the handlers
// set position and remaining length anew. The start of io_buffer must hold the packet at this
// point.
void ide_atapi_dma_restart(IDEState *s)
{
    s->bus->dma->ops->restart_dma(s->bus->dma);
    ide_atapi_cmd(s);
}

bool ide_cmd_packet(IDEState *s, uint8_t cmd)
{
    (void)cmd;
    // Feature bit 1 asks for overlapped execution, which is refused; bit 0 selects DMA for the
    // data phase.
    if (s->feature & 0x02) {
        ide_abort_command(s);
        return true;
    }
    s->status = READY_STAT | SEEK_STAT;
    s->atapi_dma = s->feature & 1;
    if (s->atapi_dma) {
        s->dma_cmd = IDE_DMA_ATAPI;
    }
    // Interrupt reason 1: the device now expects the command packet.
    s->nsector = 1;
    // The packet itself comes in by PIO even if the data will go by DMA; ide_atapi_cmd runs once
    // all 12 bytes are in.
    ide_transfer_start(s, s->io_buffer, 12, ide_atapi_cmd);
    return false;
}

// ---------------------------------------------------------------------------
// Media callbacks

static void ide_cd_change_cb(void *opaque, bool load, Error **errp)
{
    (void)errp;
    IDEState *s = (IDEState *)opaque;
    uint64_t nb_sectors = 0;
    s->tray_open = !load;
    // The count starts at zero, so if no geometry is stored, the drive counts as empty.
    blk_get_geometry(s->blk, &nb_sectors);
    s->nb_sectors = (int64_t)nb_sectors;
    // Arms the two-step report in ide_atapi_cmd. The new-medium event replaces an eject request
    // that was still waiting.
    s->cdrom_changed = 1;
    s->events.new_media = true;
    s->events.eject_request = false;
    ide_bus_set_irq(s->bus);
}

// Does not open the tray: it records the request for the guest to find in its next event poll,
// after which the guest can eject by itself. Force also drops the guest's lock, which would make
// that eject fail.
static void ide_cd_eject_request_cb(void *opaque, bool force)
{
    IDEState *s = (IDEState *)opaque;
    s->events.eject_request = true;
    if (force) {
        s->tray_locked = false;
    }
    ide_bus_set_irq(s->bus);
}

static bool ide_cd_is_tray_open(void *opaque)
{
    return ((IDEState *)opaque)->tray_open;
}

static bool ide_cd_is_medium_locked(void *opaque)
{
    return ((IDEState *)opaque)->tray_locked;
}

// Each callback casts its opaque pointer to IDEState, so that is what must be registered along
// with this table.
const BlockDevOps ide_cd_block_ops = {
    .change_media_cb = ide_cd_change_cb,
    .eject_request_cb = ide_cd_eject_request_cb,
    .is_medium_locked = ide_cd_is_medium_locked,
    .is_tray_open = ide_cd_is_tray_open,
};
