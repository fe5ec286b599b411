// The bounce-buffer transfers of the bus-master sound cards.
#include "hw/audio/audio-dma.h"

#include <glib.h>

#include "system/memory.h"
#include "system/physmem.h"

// Both routines bounce pieces of at most 4096 bytes between guest memory and the voice, and moved
// serves as byte count and as offset from addr. A piece the voice takes only in part is not an
// error: the next pass starts at the first byte not taken. A transfer of zero bytes ends the loop.
uint32_t audio_dma_play(GuestAddressSpace *as, uint64_t addr, uint32_t len, AudioBackend *be,
                        AudioOutputVoice *voice, uint32_t *last_frame)
{
    uint8_t tmpbuf[4096];
    uint32_t moved = 0, to_copy = 0;
    while (moved < len) {
        to_copy = MIN(len - moved, (uint32_t)sizeof(tmpbuf));
        address_space_read(as, addr + moved, MEMTXATTRS_UNSPECIFIED, tmpbuf, to_copy);
        uint32_t copied = (uint32_t)audio_be_write(be, voice, tmpbuf, to_copy);
        if (!copied) break;
        moved += copied;
    }
    // The frame is built low byte first from the last piece, which may be a remainder: if 4094 of
    // 4096 bytes are taken, the next piece has two and gives 0.
    if (last_frame && len && moved == len) {
        *last_frame = to_copy < 4 ? 0
                                  : tmpbuf[to_copy - 4] | tmpbuf[to_copy - 3] << 8 | tmpbuf[to_copy - 2] << 16 |
                                        (uint32_t)tmpbuf[to_copy - 1] << 24;
    }
    return moved;
}

uint32_t audio_dma_record(GuestAddressSpace *as, uint64_t addr, uint32_t len, AudioBackend *be,
                          AudioInputVoice *voice)
{
    uint8_t tmpbuf[4096];
    uint32_t moved = 0;
    while (moved < len) {
        uint32_t to_copy = MIN(len - moved, (uint32_t)sizeof(tmpbuf));
        uint32_t got = (uint32_t)audio_be_read(be, voice, tmpbuf, to_copy);
        if (!got) break;
        address_space_write(as, addr + moved, MEMTXATTRS_UNSPECIFIED, tmpbuf, got);
        moved += got;
    }
    return moved;
}
