// Moving samples between guest memory and a voice the way bus-master sound
// cards do: through a 4 KiB bounce buffer, piece by piece, until `len`
// bytes have moved or the voice takes (or gives) nothing more.
#pragma once

#include <stdint.h>

#include "audio/audio.h"

typedef struct GuestAddressSpace GuestAddressSpace;

// Plays `len` bytes read from guest memory at `addr`; returns the bytes the
// voice took. When all of them were taken and `last_frame` is given, it
// receives the last four bytes of the final piece (0 when that piece was
// shorter than four bytes).
uint32_t audio_dma_play(GuestAddressSpace *as, uint64_t addr, uint32_t len, AudioBackend *be,
                        AudioOutputVoice *voice, uint32_t *last_frame);

// Records up to `len` bytes from the voice into guest memory at `addr`;
// returns the bytes written.
uint32_t audio_dma_record(GuestAddressSpace *as, uint64_t addr, uint32_t len, AudioBackend *be,
                          AudioInputVoice *voice);
