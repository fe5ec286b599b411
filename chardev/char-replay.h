// The record/replay engine's services for character devices, as the device
// core calls them.
//
// Stand-in: this engine has no record/replay engine yet and the mode stays
// "none", so only the record path can be entered (by tests that set the
// mode). To be replaced by the replay engine's own calls when it lands:
// chr_replay_register is replay_register_char_driver, chr_replay_be_write is
// replay_chr_be_write, and the save/load pairs are replay_char_write_event_*
// and replay_char_read_all_*.
#pragma once

#include <stdint.h>

typedef struct Chardev Chardev;

void chr_replay_register(Chardev *chr);
void chr_replay_be_write(Chardev *chr, const uint8_t *buf, int len);
void chr_replay_write_event_save(int res, int count);
void chr_replay_write_event_load(int *res, int *count);
void chr_replay_read_all_save_error(int res);
void chr_replay_read_all_save_buf(const uint8_t *buf, int count);
int chr_replay_read_all_load(uint8_t *buf);
