// The CD-ROM table-of-contents layouts of one data track, shared by the
// ATAPI and SCSI CD models.

#include <string.h>

#include "hw/block/block.h"

static void put_be32(uint8_t *q, uint32_t v)
{
    q[0] = (uint8_t)(v >> 24);
    q[1] = (uint8_t)(v >> 16);
    q[2] = (uint8_t)(v >> 8);
    q[3] = (uint8_t)v;
}

static void put_be16(uint8_t *q, uint16_t v)
{
    q[0] = (uint8_t)(v >> 8);
    q[1] = (uint8_t)v;
}

static void lba_to_msf(uint8_t *buf, int lba)
{
    lba += 150;
    buf[0] = (uint8_t)(lba / 4500);
    buf[1] = (uint8_t)((lba / 75) % 60);
    buf[2] = (uint8_t)(lba % 75);
}

static void put_address(uint8_t *q, int lba, int msf)
{
    if (msf) {
        q[0] = 0;
        lba_to_msf(q + 1, lba);
    } else {
        put_be32(q, (uint32_t)lba);
    }
}

int cdrom_read_toc(int nb_sectors, uint8_t *buf, int msf, int start_track)
{
    if (start_track > 1 && start_track != 0xAA) {
        return -1;
    }
    uint8_t *q = buf + 2;
    *q++ = 1;  // first track
    *q++ = 1;  // last track
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = 0x14;  // ADR 1, data track
        *q++ = 1;     // track number
        *q++ = 0;
        put_address(q, 0, msf);
        q += 4;
    }
    *q++ = 0;
    *q++ = 0x16;
    *q++ = 0xAA;  // lead-out
    *q++ = 0;
    put_address(q, nb_sectors, msf);
    q += 4;
    int len = (int)(q - buf);
    put_be16(buf, (uint16_t)(len - 2));
    return len;
}

int cdrom_read_toc_raw(int nb_sectors, uint8_t *buf, int msf, int session_num)
{
    (void)session_num;
    memset(buf, 0, 48);
    uint8_t *q = buf + 2;
    *q++ = 1;  // first session
    *q++ = 1;  // last session

    static const uint8_t points[4] = {0xA0, 0xA1, 0xA2, 0x01};
    for (int i = 0; i < 4; i++) {
        q[0] = 1;     // session
        q[1] = 0x14;  // ADR, control
        q[2] = 0;     // TNO
        q[3] = points[i];
        // MIN, SEC, FRAME stay 0.
        uint8_t *p = q + 7;  // ZERO, PMIN, PSEC, PFRAME
        switch (points[i]) {
        case 0xA0:
        case 0xA1:
            p[1] = 1;  // first or last track; disc type 0
            break;
        case 0xA2:
            put_address(p, nb_sectors, msf);
            break;
        default:
            put_address(p, 0, msf);
            break;
        }
        q += 11;
    }
    int len = (int)(q - buf);
    put_be16(buf, (uint16_t)(len - 2));
    return len;
}
