// The writer of the frame channel: the display change listener
// "orvik-shared-frame" that publishes console 0 into POSIX shared memory
// for the front end's readers (layout in frontend/platform/frame_channel.h).
#pragma once

#include <stdint.h>

typedef struct DisplaySurface DisplaySurface;
typedef struct DisplayCursor DisplayCursor;

// Creates the channel NAME ("Local\\orvik-frame-run-" and 32 hexadecimal
// digits) and attaches the listener to console 0. Failures end the engine
// with status 1 and the channel's messages.
void orvik_display_init(const char *channel);

// The parts of a publish that tests check on their own.
// Writes CURSOR at (x - hot x, y - hot y) over the W x H x8r8g8b8 frame.
void orvik_display_blend_cursor(uint32_t *frame, uint32_t w, uint32_t h, const DisplayCursor *cursor, int x,
                                int y);
