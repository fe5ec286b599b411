// Deterministic record and replay of a whole machine run.
//
// In record mode every input that could make two runs differ is written to
// a log together with the guest instruction count at which it took effect;
// in play mode the inputs come from the log at the same counts. The mode
// and its file come from the "rr" and "rrfile" keys of the "-icount"
// option group (replay_configure). With record/replay off every hook
// performs the ordinary action at once, so callers need no test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/icount.h"

typedef struct AioContext AioContext;
typedef struct Chardev Chardev;
typedef struct Error Error;
typedef struct YavoOpts YavoOpts;
typedef void YAVOBHFunc(void *opaque);

// Log format version, the first four bytes of a closed log (big-endian).
#define REPLAY_VERSION 0x00E0200Eu
#define REPLAY_HEADER_SIZE 12

// Event codes of the log; each is one byte followed by its payload.
enum ReplayEvents {
    EVENT_INSTRUCTION = 0,
    EVENT_INTERRUPT = 1,
    EVENT_EXCEPTION = 2,
    EVENT_ASYNC = 3,  // 3 + asynchronous kind
    EVENT_ASYNC_LAST = EVENT_ASYNC + 6,
    EVENT_SHUTDOWN = 10,  // 10 + shutdown cause
    EVENT_SHUTDOWN_LAST = 21,
    EVENT_CHAR_WRITE = 22,
    EVENT_CHAR_READ_ALL = 23,
    EVENT_CHAR_READ_ALL_FAILED = 24,
    EVENT_AUDIO_OUT = 25,
    EVENT_AUDIO_IN = 26,
    EVENT_RANDOM = 27,
    EVENT_CLOCK = 28,  // 28 + replay clock kind
    EVENT_CLOCK_LAST = 29,
    EVENT_CHECKPOINT = 30,  // 30 + checkpoint
    EVENT_CHECKPOINT_LAST = 38,
    EVENT_LOG_END = 39,
    EVENT_COUNT = 40,
};

// Kinds of asynchronous events (log code EVENT_ASYNC + kind).
enum ReplayAsyncEventKind {
    REPLAY_ASYNC_EVENT_BH = 0,
    REPLAY_ASYNC_EVENT_BH_ONESHOT = 1,
    REPLAY_ASYNC_EVENT_INPUT = 2,
    REPLAY_ASYNC_EVENT_INPUT_SYNC = 3,
    REPLAY_ASYNC_EVENT_CHAR_READ = 4,
    REPLAY_ASYNC_EVENT_BLOCK = 5,
    REPLAY_ASYNC_EVENT_NET = 6,
    REPLAY_ASYNC_COUNT = 7,
};

// Checkpoints besides those of util/icount.h.
enum {
    CHECKPOINT_RESET_REQUESTED = 2,
    CHECKPOINT_SUSPEND_REQUESTED = 3,
};

// The stream position and counters.
typedef struct ReplayState {
    int64_t cached_clock[2];
    uint64_t current_icount;
    int32_t instruction_count;
    uint32_t current_event;
    uint32_t data_kind;
    bool has_unread_data;
    uint64_t file_offset;
    uint64_t block_request_id;
    uint64_t read_event_id;
    uint64_t n_audio_samples;
} ReplayState;

extern ReplayState replay_state;
// The instruction count at which play stops (-1: none).
extern uint64_t replay_break_icount;

// ---- configuration and status ----
// Sets up record or play from the "-icount" group (null: nothing). Problems
// are reported and end the process with status 1.
int replay_configure(YavoOpts *opts);
// Machine creation is complete: refuses blockers and a run without
// instruction counting, then queues asynchronous events from here on.
void replay_start(void);
// Closes the log (a recording gets its end events and version) and turns
// record/replay off.
void replay_finish(void);
void replay_add_blocker(const char *feature);
const char *replay_get_filename(void);
// Text of the human monitor's "info replay".
char *replay_info_text(void);

// Until instruction counting supplies icount_get_raw, the runtime that
// counts instructions names the source of the raw counter here.
void replay_set_icount_source(int64_t (*raw)(void));

// ---- stream primitives (nothing without an open log; reads return 0) ----
void replay_put_byte(uint8_t byte);
void replay_put_event(uint8_t event);
void replay_put_word(uint16_t word);
void replay_put_dword(uint32_t dword);
void replay_put_qword(int64_t qword);
void replay_put_array(const uint8_t *buf, size_t size);
uint8_t replay_get_byte(void);
uint16_t replay_get_word(void);
uint32_t replay_get_dword(void);
int64_t replay_get_qword(void);
// Reads an array into BUF of CAPACITY bytes; a longer one is a read error.
void replay_get_array(uint8_t *buf, size_t *size, size_t capacity);
void replay_get_array_alloc(uint8_t **buf, size_t *size);
void replay_fetch_data_kind(void);
void replay_finish_event(void);
bool replay_next_event_is(int event);
void replay_check_error(void);
[[noreturn]] void replay_read_error(void);
[[noreturn]] void replay_sync_error(const char *message);

// ---- instruction synchronisation ----
uint64_t replay_get_current_icount(void);
void replay_save_instructions(void);
void replay_advance_current_icount(uint64_t current_icount);
void replay_account_executed_instructions(void);
int replay_get_instructions(void);

// ---- hooks of the execution loop and the rest of the system ----
bool replay_exception(void);
bool replay_has_exception(void);
bool replay_interrupt(void);
bool replay_has_interrupt(void);
void replay_shutdown_request(int cause);
void replay_async_events(void);
bool replay_has_event(void);
void replay_mutex_init(void);
bool replay_mutex_locked(void);

// ---- asynchronous events ----
void replay_enable_events(void);
bool replay_events_enabled(void);
bool replay_has_events(void);
void replay_init_events(void);
void replay_finish_events(void);
void replay_flush_events(void);
void replay_save_events(void);
void replay_read_events(void);
uint64_t blkreplay_next_id(void);
void replay_bh_schedule_oneshot_event(AioContext *ctx, YAVOBHFunc *cb, void *opaque);
void replay_block_event(YAVOBH *bh, uint64_t id);

// ---- input events and network packets ----
// An input event is the input layer's flat record of six 8-byte words:
// the kind (32 bits) in the first; for keys (0) and buttons (1) the number
// (32 bits) and the pressed flag (byte, at byte 12) in the second; for
// relative (2) and absolute (3) moves the axis (32 bits) in the second and
// the value in the third; for multi-touch (4) the touch type, slot,
// tracking id, axis and value in the second to sixth.
#define REPLAY_INPUT_EVENT_SIZE 48
// Where the input layer and the network filters take delivered events;
// installed by them (until then inputs and packets cannot be replayed).
typedef struct ReplayDeliveryHooks {
    void (*input_send)(const void *event);  // no console
    void (*input_sync)(void);
    // Passes a packet to the stage after FILTER.
    void (*net_pass)(void *filter, uint32_t flags, const uint8_t *buf, size_t size);
} ReplayDeliveryHooks;
void replay_set_delivery_hooks(const ReplayDeliveryHooks *hooks);
void replay_input_event(void *console, const void *event);
void replay_input_sync_event(void);
void replay_add_input_event(void *event);
void replay_add_input_sync_event(void);

typedef struct ReplayNetFilter ReplayNetFilter;
ReplayNetFilter *replay_register_net(void *filter);
void replay_unregister_net(ReplayNetFilter *handle);
void replay_net_packet_event(ReplayNetFilter *handle, uint32_t flags, const struct iovec *iov,
                             int iovcnt);

// ---- character devices ----
void replay_register_char_driver(Chardev *chr);
void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len);
void replay_char_write_event_save(int res, int offset);
void replay_char_write_event_load(int *res, int *offset);
void replay_char_read_all_save_error(int res);
void replay_char_read_all_save_buf(const uint8_t *buf, int size);
// The recorded count (or negative result) of a read-all into BUF.
int replay_char_read_all_load(uint8_t *buf, size_t capacity);

// ---- snapshots and reverse debugging ----
typedef struct ReplaySnapshotEntry {
    char *name;      // owned by the list
    int64_t icount;  // -1: taken with record/replay off
} ReplaySnapshotEntry;

// What record/replay needs of machine snapshots, supplied by the snapshot
// code: taking and loading one by name, and the snapshots of the device
// that holds the machine state.
typedef struct ReplaySnapshotHooks {
    bool (*save)(const char *name, Error **errp);
    bool (*load)(const char *name, Error **errp);
    // A new array of COUNT entries, in list order; false on a list error.
    bool (*list)(ReplaySnapshotEntry **entries, int *count);
    // 1: every device holds NAME; 0: one lacks it; -1: error.
    int (*has_all)(const char *name);
} ReplaySnapshotHooks;
void replay_set_snapshot_hooks(const ReplaySnapshotHooks *hooks);

// The initial "rrsnapshot": taken when recording, loaded when replaying.
void replay_vmstate_init(void);
bool replay_can_snapshot(void);
// The saved-state description of section "replay" (over replay_state).
const struct SavedStateDescription *replay_vmstate_description(void);
// The commands: break, delete the break, seek (play mode).
bool replay_set_break(int64_t icount, Error **errp);
bool replay_remove_break(Error **errp);
bool replay_seek_to(int64_t icount, Error **errp);
bool replay_reverse_step(void);
bool replay_reverse_continue(void);
// A debugger breakpoint or watchpoint was hit while reverse debugging.
void replay_breakpoint(void);
bool replay_running_debug(void);

// ---- audio and random bytes ----
void replay_audio_out(size_t *played);
void replay_audio_in_start(size_t *recorded);
void replay_audio_in_sample_lr(uint64_t *left, uint64_t *right);
void replay_audio_in_finish(void);
void replay_save_random(int ret, const void *buf, size_t len);
int replay_read_random(void *buf, size_t len);
