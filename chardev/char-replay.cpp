// Stand-in for the record/replay engine's character-device services (see
// char-replay.h): recording keeps nothing and delivers input directly;
// playing back cannot happen without a log.
#include "chardev/char-replay.h"

#include <stdlib.h>

#include "chardev/char.h"
#include "util/error.h"

namespace {

[[noreturn]] void no_replay_log()
{
    error_report("Replay: this engine has no record/replay log to play back");
    exit(1);
}

}  // namespace

void chr_replay_register(Chardev *) {}

void chr_replay_be_write(Chardev *chr, const uint8_t *buf, int len) { yavo_chr_be_write_impl(chr, buf, len); }

void chr_replay_write_event_save(int, int) {}

void chr_replay_write_event_load(int *, int *) { no_replay_log(); }

void chr_replay_read_all_save_error(int) {}

void chr_replay_read_all_save_buf(const uint8_t *, int) {}

int chr_replay_read_all_load(uint8_t *) { no_replay_log(); }
