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

// The refresh runs every kRefreshMs while the picture changes. Once
// kStillTicks ticks in a row have found it as it was, each further still
// tick doubles the wait up to kStillRefreshMs (a still screen wakes the
// engine 10 times a second instead of 30), and the first change brings the
// short wait back. One or two still ticks keep the short wait: a guest that
// redraws faster than the refresh can show the same picture at two ticks
// while it draws on, and a longer wait would miss its next pictures.
constexpr uint64_t kRefreshMs = 33;
constexpr uint64_t kStillRefreshMs = 100;
constexpr unsigned kStillTicks = 3;

// The parts of a publish and its refresh that tests check on their own.
// The wait after a tick that waited INTERVAL ms, when STILL ticks in a row
// up to this one have published nothing (0: this one published a frame).
uint64_t orvik_display_next_refresh(uint64_t interval, unsigned still);

// Writes CURSOR at (x - hot x, y - hot y) over the W x H x8r8g8b8 frame.
void orvik_display_blend_cursor(uint32_t *frame, uint32_t w, uint32_t h, const DisplayCursor *cursor, int x,
                                int y);
