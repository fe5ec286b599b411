// The record/replay engine's calls the character devices make. They are
// weak here so that programs without the engine (this library's own tests)
// link: there the replay mode stays "none" and none of them is reached.
#pragma once

#include "replay/replay.h"

__attribute__((weak)) void replay_register_char_driver(Chardev *chr);
__attribute__((weak)) void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len);
__attribute__((weak)) void replay_char_write_event_save(int res, int offset);
__attribute__((weak)) void replay_char_write_event_load(int *res, int *offset);
__attribute__((weak)) void replay_char_read_all_save_error(int res);
__attribute__((weak)) void replay_char_read_all_save_buf(const uint8_t *buf, int size);
__attribute__((weak)) int replay_char_read_all_load(uint8_t *buf, size_t capacity);
