// Record/replay: configuration, the log and its byte stream, instruction
// synchronisation, the replay lock, and the hooks of the execution loop.
#include "replay/replay.h"

#include <assert.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "hw/core/cpu.h"
#include "system/cpus.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "replay/replay-internal.h"
#include "block/block.h"

int replay_mode = REPLAY_MODE_NONE;
ReplayState replay_state;
uint64_t replay_break_icount = (uint64_t)-1;

FILE *replay_file;
static char *replay_filename;
char *replay_snapshot;
static GSList *replay_blockers;  // error records, newest first
static bool write_error;
static int64_t (*icount_source)(void) = icount_get_raw;

// ---------------------------------------------------------------------------
// Replay lock: a fair ticket lock.

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t mutex_cond = PTHREAD_COND_INITIALIZER;
static uint32_t mutex_head;
static uint32_t mutex_tail;
static thread_local bool replay_locked;
// The holder runs guest code with the lock (replay_mutex_lock_for_run).
static bool held_for_run;
// Threads that are not vCPUs waiting for the lock.
static int outside_waiters;

void replay_mutex_init(void)
{
    pthread_mutex_lock(&lock);
    // The configuring thread (the main thread) holds ticket 0.
    mutex_head = 0;
    mutex_tail = 1;
    pthread_mutex_unlock(&lock);
    replay_locked = true;
}

bool replay_mutex_locked(void)
{
    return replay_locked;
}

static void kick_all_vcpus(void)
{
    CPUState *cpu;
    CPU_FOREACH(cpu) {
        if (cpu->created) {
            yavo_cpu_kick(cpu);
        }
    }
}

void replay_mutex_lock(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    assert(!bql_locked());
    assert(!replay_mutex_locked());
    pthread_mutex_lock(&lock);
    uint32_t ticket = mutex_tail++;
    bool waits_outside = mutex_head != ticket && !current_cpu;
    if (waits_outside) {
        outside_waiters++;
        if (held_for_run) {
            // A vCPU holds the lock for the whole of its run, which without
            // a timer may last 2^31 instructions: a thread that is not a
            // vCPU (the main loop with a monitor command, say) makes it
            // leave guest code now. Where it stops is recorded (or, in
            // play, taken from the log) like any other end of a run. A
            // vCPU that holds the lock between runs is not kicked: it
            // gives the lock back soon, and the kick would cancel its next
            // run before it ran anything, so that a monitor asking without
            // pause would keep the guest from moving at all.
            pthread_mutex_unlock(&lock);
            kick_all_vcpus();
            pthread_mutex_lock(&lock);
        }
    }
    while (mutex_head != ticket) {
        pthread_cond_wait(&mutex_cond, &lock);
    }
    if (waits_outside) {
        outside_waiters--;
    }
    replay_locked = true;
    pthread_mutex_unlock(&lock);
}

bool replay_mutex_lock_for_run(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return false;
    }
    replay_mutex_lock();
    pthread_mutex_lock(&lock);
    held_for_run = true;
    // A thread that is not a vCPU already waits behind this run: it came
    // while the lock was held between runs, so nobody kicked.
    bool others_wait = outside_waiters > 0;
    pthread_mutex_unlock(&lock);
    return others_wait;
}

void replay_mutex_unlock(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    assert(replay_mutex_locked());
    pthread_mutex_lock(&lock);
    mutex_head++;
    held_for_run = false;
    replay_locked = false;
    pthread_cond_broadcast(&mutex_cond);
    pthread_mutex_unlock(&lock);
}

// ---------------------------------------------------------------------------
// The byte stream. Multi-byte numbers are big-endian.

static void put_failed(void)
{
    if (!write_error) {
        error_report("replay write error");
        write_error = true;
    }
}

void replay_put_byte(uint8_t byte)
{
    if (replay_file && putc(byte, replay_file) == EOF) {
        put_failed();
    }
}

void replay_put_event(uint8_t event)
{
    assert(event < EVENT_COUNT);
    replay_put_byte(event);
}

void replay_put_word(uint16_t word)
{
    replay_put_byte(word >> 8);
    replay_put_byte(word);
}

void replay_put_dword(uint32_t dword)
{
    replay_put_word(dword >> 16);
    replay_put_word(dword);
}

void replay_put_qword(int64_t qword)
{
    replay_put_dword((uint64_t)qword >> 32);
    replay_put_dword((uint32_t)qword);
}

void replay_put_array(const uint8_t *buf, size_t size)
{
    if (!replay_file) {
        return;
    }
    replay_put_dword(size);
    if (size && fwrite(buf, 1, size, replay_file) != size) {
        put_failed();
    }
}

void replay_read_error(void)
{
    error_report("error reading the replay data");
    exit(1);
}

uint8_t replay_get_byte(void)
{
    if (!replay_file) {
        return 0;
    }
    int byte = getc(replay_file);
    if (byte == EOF) {
        replay_read_error();
    }
    return byte;
}

uint16_t replay_get_word(void)
{
    uint16_t hi = replay_get_byte();
    return hi << 8 | replay_get_byte();
}

uint32_t replay_get_dword(void)
{
    uint32_t hi = replay_get_word();
    return hi << 16 | replay_get_word();
}

int64_t replay_get_qword(void)
{
    uint64_t hi = replay_get_dword();
    return (int64_t)(hi << 32 | replay_get_dword());
}

void replay_get_array(uint8_t *buf, size_t *size, size_t capacity)
{
    if (!replay_file) {
        *size = 0;
        return;
    }
    *size = replay_get_dword();
    // A length beyond the caller's buffer is a damaged or foreign log.
    if (*size > capacity || fread(buf, 1, *size, replay_file) != *size) {
        replay_read_error();
    }
}

void replay_get_array_alloc(uint8_t **buf, size_t *size)
{
    *buf = nullptr;
    *size = 0;
    if (!replay_file) {
        return;
    }
    size_t len = replay_get_dword();
    // Never trust the length further than the file reaches.
    long pos = ftell(replay_file);
    if (pos >= 0 && fseek(replay_file, 0, SEEK_END) == 0) {
        long end = ftell(replay_file);
        if (end < pos || (uint64_t)(end - pos) < len || fseek(replay_file, pos, SEEK_SET) != 0) {
            replay_read_error();
        }
    }
    *buf = (uint8_t *)g_malloc(len ? len : 1);
    if (fread(*buf, 1, len, replay_file) != len) {
        replay_read_error();
    }
    *size = len;
}

void replay_check_error(void)
{
    if (!replay_file) {
        return;
    }
    if (feof(replay_file)) {
        error_report("replay file is over");
        yavo_system_vmstop_request_prepare();
        yavo_system_vmstop_request(RUN_STATE_PAUSED);
    } else if (ferror(replay_file)) {
        error_report("replay file is over or something goes wrong");
        yavo_system_vmstop_request_prepare();
        yavo_system_vmstop_request(RUN_STATE_INTERNAL_ERROR);
    }
}

void replay_fetch_data_kind(void)
{
    if (!replay_file || replay_state.has_unread_data) {
        return;
    }
    replay_state.data_kind = replay_get_byte();
    replay_state.current_event++;
    if (replay_state.data_kind == EVENT_INSTRUCTION) {
        replay_state.instruction_count = (int32_t)replay_get_dword();
        // The recorder never writes an empty or negative count.
        if (replay_state.instruction_count <= 0) {
            error_report("Replay: invalid instruction count %d in the log",
                         replay_state.instruction_count);
            exit(1);
        }
    }
    replay_check_error();
    replay_state.has_unread_data = true;
    if (replay_state.data_kind >= EVENT_COUNT) {
        error_report("Replay: unknown event kind %d", (int)replay_state.data_kind);
        exit(1);
    }
}

void replay_finish_event(void)
{
    replay_state.has_unread_data = false;
    replay_fetch_data_kind();
}

bool replay_next_event_is(int event)
{
    // A pending instruction event comes before anything else.
    if (replay_state.instruction_count != 0) {
        assert(replay_state.data_kind == EVENT_INSTRUCTION);
        return event == EVENT_INSTRUCTION;
    }
    bool res = (uint32_t)event == replay_state.data_kind;
    // A logged shutdown request is delivered while the machine runs and no
    // replay breakpoint reached at this count still has to stop it: a
    // recording that ended there (the monitor's quit) must not end the
    // play before its stop, nor while it stays stopped there, whoever asks
    // the log then (the vCPU thread on its way to the stop, timers). The
    // first question once it runs again delivers it.
    while (runstate_is_running() && !replay_break_is_due() &&
           replay_state.data_kind >= EVENT_SHUTDOWN && replay_state.data_kind <= EVENT_SHUTDOWN_LAST) {
        int cause = replay_state.data_kind - EVENT_SHUTDOWN;
        replay_finish_event();
        yavo_system_shutdown_request((ShutdownCause)cause);
        res = res || (uint32_t)event == replay_state.data_kind;
    }
    return res;
}

static const char *const event_names[EVENT_COUNT] = {
    "EVENT_INSTRUCTION",
    "EVENT_INTERRUPT",
    "EVENT_EXCEPTION",
    "ASYNC_EVENT_BH",
    "ASYNC_EVENT_BH_ONESHOT",
    "ASYNC_EVENT_INPUT",
    "ASYNC_EVENT_INPUT_SYNC",
    "ASYNC_EVENT_CHAR_READ",
    "ASYNC_EVENT_BLOCK",
    "ASYNC_EVENT_NET",
    "SHUTDOWN_CAUSE_NONE",
    "SHUTDOWN_CAUSE_HOST_ERROR",
    "SHUTDOWN_CAUSE_HOST_YMP_QUIT",
    "SHUTDOWN_CAUSE_HOST_YMP_SYSTEM_RESET",
    "SHUTDOWN_CAUSE_HOST_SIGNAL",
    "SHUTDOWN_CAUSE_HOST_UI",
    "SHUTDOWN_CAUSE_GUEST_SHUTDOWN",
    "SHUTDOWN_CAUSE_GUEST_RESET",
    "SHUTDOWN_CAUSE_GUEST_PANIC",
    "SHUTDOWN_CAUSE_SUBSYSTEM_RESET",
    "SHUTDOWN_CAUSE_SNAPSHOT_LOAD",
    "EVENT_SHUTDOWN_LAST",
    "EVENT_CHAR_WRITE",
    "EVENT_CHAR_READ_ALL",
    "EVENT_CHAR_READ_ALL_FAILED",
    "EVENT_AUDIO_OUT",
    "EVENT_AUDIO_IN",
    "EVENT_RANDOM",
    "CLOCK_HOST",
    "CLOCK_VIRTUAL_RT",
    "CHECKPOINT_CLOCK_WARP_START",
    "CHECKPOINT_CLOCK_WARP_ACCOUNT",
    "CHECKPOINT_RESET_REQUESTED",
    "CHECKPOINT_SUSPEND_REQUESTED",
    "CHECKPOINT_CLOCK_VIRTUAL",
    "CHECKPOINT_CLOCK_HOST",
    "CHECKPOINT_CLOCK_VIRTUAL_RT",
    "CHECKPOINT_INIT",
    "CHECKPOINT_RESET",
    "EVENT_LOG_END",
};

const char *replay_event_name(uint32_t event)
{
    return event < EVENT_COUNT ? event_names[event] : "nothing";
}

void replay_sync_error(const char *message)
{
    error_report("%s (insn total %llu/%d left, event %u is %s)", message,
                 (unsigned long long)replay_state.current_icount, replay_state.instruction_count,
                 replay_state.current_event, replay_event_name(replay_state.data_kind));
    abort();
}

// ---------------------------------------------------------------------------
// Instruction synchronisation

void replay_set_icount_source(int64_t (*raw)(void))
{
    icount_source = raw ? raw : icount_get_raw;
}

uint64_t replay_get_current_icount(void)
{
    return icount_source();
}

void replay_advance_current_icount(uint64_t current_icount)
{
    uint64_t total = current_icount - replay_state.current_icount;
    assert((int64_t)total >= 0 && "diff >= 0");
    if (replay_mode == REPLAY_MODE_RECORD) {
        while (total) {
            // One instruction event holds a 31-bit count: longer gaps are split.
            uint32_t diff = total > 0x7fffffffu ? 0x7fffffffu : (uint32_t)total;
            replay_put_event(EVENT_INSTRUCTION);
            replay_put_dword(diff);
            replay_state.current_icount += diff;
            total -= diff;
        }
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        // A long gap may come as several instruction events in a row.
        while (total && replay_state.instruction_count > 0) {
            uint64_t diff = total < (uint64_t)replay_state.instruction_count
                                ? total : (uint64_t)replay_state.instruction_count;
            replay_state.current_icount += diff;
            replay_state.instruction_count -= (int32_t)diff;
            total -= diff;
            if (replay_state.instruction_count == 0) {
                assert(replay_state.data_kind == EVENT_INSTRUCTION);
                replay_state.has_unread_data = false;
                replay_fetch_data_kind();
                yavo_notify_event();
            }
        }
    }
    if (replay_mode == REPLAY_MODE_PLAY && replay_state.current_icount == replay_break_icount) {
        replay_break_reached();
    }
}

void replay_save_instructions(void)
{
    if (replay_file && replay_mode == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_advance_current_icount(replay_get_current_icount());
    }
}

void replay_account_executed_instructions(void)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (replay_state.instruction_count > 0) {
            replay_advance_current_icount(replay_get_current_icount());
        }
    }
}

// Events that the vCPU thread takes itself while it runs or between runs.
static bool taken_by_vcpu_thread(uint32_t kind)
{
    return kind == EVENT_INTERRUPT || kind == EVENT_EXCEPTION ||
           (kind >= EVENT_ASYNC && kind <= EVENT_ASYNC_LAST) ||
           kind == EVENT_CHECKPOINT + CHECKPOINT_CLOCK_WARP_ACCOUNT;
}

int replay_get_instructions(void)
{
    assert(replay_mutex_locked());
    if (!replay_next_event_is(EVENT_INSTRUCTION)) {
        // No instruction may run before the next event is taken. One the
        // main loop takes (a queued reset, a warp, a timer) may have come
        // up after its last look, once the vCPU thread took the events
        // before it: wake it, or it could sleep while the vCPU waits.
        if (!taken_by_vcpu_thread(replay_state.data_kind)) {
            yavo_notify_event();
        }
        return 0;
    }
    int res = replay_state.instruction_count;
    if (replay_break_icount != (uint64_t)-1) {
        uint64_t current = replay_get_current_icount();
        assert(replay_break_icount >= current);
        if (current + res > replay_break_icount) {
            res = replay_break_icount - current;
        }
    }
    return res;
}

// ---------------------------------------------------------------------------
// Exceptions, interrupts, shutdown requests, checkpoints

bool replay_has_exception(void)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        return false;
    }
    replay_account_executed_instructions();
    return replay_next_event_is(EVENT_EXCEPTION);
}

bool replay_exception(void)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_EXCEPTION);
        return true;
    }
    if (replay_mode == REPLAY_MODE_PLAY) {
        bool res = replay_has_exception();
        if (res) {
            replay_finish_event();
        }
        return res;
    }
    return true;
}

bool replay_has_interrupt(void)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        return false;
    }
    replay_account_executed_instructions();
    return replay_next_event_is(EVENT_INTERRUPT);
}

bool replay_interrupt(void)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_INTERRUPT);
        return true;
    }
    if (replay_mode == REPLAY_MODE_PLAY) {
        bool res = replay_has_interrupt();
        if (res) {
            replay_finish_event();
        }
        return res;
    }
    return true;
}

void replay_shutdown_request(int cause)
{
    assert(cause >= 0 && EVENT_SHUTDOWN + cause < EVENT_SHUTDOWN_LAST);
    if (replay_mode == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_save_instructions();
        replay_put_event(EVENT_SHUTDOWN + cause);
    }
}

bool replay_checkpoint(int checkpoint)
{
    assert(checkpoint >= 0 && EVENT_CHECKPOINT + checkpoint <= EVENT_CHECKPOINT_LAST);
    replay_save_instructions();
    if (replay_mode == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        if (replay_next_event_is(EVENT_CHECKPOINT + checkpoint)) {
            replay_finish_event();
            return true;
        }
        return false;
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_put_event(EVENT_CHECKPOINT + checkpoint);
    }
    return true;
}

static bool processing;

void replay_async_events(void)
{
    assert(!processing);
    processing = true;
    replay_save_instructions();
    if (replay_mode == REPLAY_MODE_PLAY) {
        assert(replay_mutex_locked());
        replay_read_events();
    } else if (replay_mode == REPLAY_MODE_RECORD) {
        assert(replay_mutex_locked());
        replay_save_events();
    }
    processing = false;
}

bool replay_has_event(void)
{
    if (replay_mode != REPLAY_MODE_PLAY) {
        return false;
    }
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    uint32_t kind = replay_state.data_kind;
    return (kind >= EVENT_CHECKPOINT && kind <= EVENT_CHECKPOINT_LAST) ||
           (kind >= EVENT_ASYNC && kind <= EVENT_ASYNC_LAST);
}

// ---------------------------------------------------------------------------
// Configuration

static void configure_fail(const char *fmt, const char *arg)
{
    error_report(fmt, arg);
    exit(1);
}

void replay_finish(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    replay_save_instructions();
    if (replay_file) {
        if (replay_mode == REPLAY_MODE_RECORD) {
            // The shutdown and end events, then the version: a log cut off
            // before this point keeps a zero version and is refused.
            replay_shutdown_request(SHUTDOWN_CAUSE_HOST_SIGNAL);
            replay_put_event(EVENT_LOG_END);
            if (fflush(replay_file) != 0 || fseek(replay_file, 0, SEEK_SET) != 0) {
                put_failed();
            } else {
                replay_put_dword(REPLAY_VERSION);
            }
        }
        if (fclose(replay_file) != 0 && replay_mode == REPLAY_MODE_RECORD) {
            put_failed();
        }
        replay_file = nullptr;
    }
    g_free(replay_filename);
    replay_filename = nullptr;
    g_free(replay_snapshot);
    replay_snapshot = nullptr;
    replay_finish_events();
    replay_mode = REPLAY_MODE_NONE;
}

static void replay_exit_hook(void)
{
    replay_finish();
}

int replay_configure(YavoOpts *opts)
{
    if (!opts) {
        return 0;
    }
    Location loc;
    loc_push_none(&loc);
    yavo_opts_loc_restore(opts);

    const char *rr = yavo_opt_get(opts, "rr");
    if (!rr) {
        loc_pop(&loc);
        return 0;
    }
    int mode;
    if (!strcmp(rr, "record")) {
        mode = REPLAY_MODE_RECORD;
    } else if (!strcmp(rr, "replay")) {
        mode = REPLAY_MODE_PLAY;
    } else {
        configure_fail("Invalid icount rr option: %s", rr);
    }
    const char *fname = yavo_opt_get(opts, "rrfile");
    if (!fname) {
        error_report("File name not specified for replay");
        exit(1);
    }
    const char *snapshot = yavo_opt_get(opts, "rrsnapshot");
    replay_snapshot = g_strdup(snapshot);
    replay_vmstate_register();

    assert(!replay_file);
    static bool exit_hook;
    if (!exit_hook) {
        atexit(replay_exit_hook);
        exit_hook = true;
    }
    replay_file = fopen(fname, mode == REPLAY_MODE_PLAY ? "rb" : "wb");
    if (!replay_file) {
        fprintf(stderr, "Replay: open %s: %s\n", fname, strerror(errno));
        exit(1);
    }
    replay_filename = g_strdup(fname);
    replay_mode = mode;
    replay_mutex_init();

    write_error = false;
    replay_state = ReplayState{};
    replay_state.data_kind = (uint32_t)-1;
    if (mode == REPLAY_MODE_RECORD) {
        if (fseek(replay_file, REPLAY_HEADER_SIZE, SEEK_SET) != 0) {
            put_failed();
        }
    } else {
        // Short files fail the version test rather than the read.
        uint8_t header[4];
        uint32_t version = 0;
        if (fread(header, 1, 4, replay_file) == 4) {
            version = (uint32_t)header[0] << 24 | header[1] << 16 | header[2] << 8 | header[3];
        }
        if (version != REPLAY_VERSION) {
            fprintf(stderr, "Replay: invalid input log file version\n");
            exit(1);
        }
        if (fseek(replay_file, REPLAY_HEADER_SIZE, SEEK_SET) != 0) {
            replay_read_error();
        }
        replay_fetch_data_kind();
    }
    runstate_replay_enable();
    replay_init_events();
    // Requests through "blkreplay" nodes complete as logged block events.
    blkreplay_next_id_hook = blkreplay_next_id;
    blkreplay_block_event_hook = replay_block_event;
    loc_pop(&loc);
    return 0;
}

void replay_start(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    if (replay_blockers) {
        error_reportf_err((Error *)replay_blockers->data, "Record/replay: ");
        replay_blockers->data = nullptr;
        exit(1);
    }
    if (!use_icount) {
        error_report("Please enable icount to use record/replay");
        exit(1);
    }
    replay_enable_events();
}

void replay_add_blocker(const char *feature)
{
    Error *err = nullptr;
    error_setg(&err, "Record/replay is not supported with %s", feature);
    replay_blockers = g_slist_prepend(replay_blockers, err);
}

const char *replay_get_filename(void)
{
    return replay_filename;
}

char *replay_info_text(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return g_strdup("Record/replay is not active\n");
    }
    return g_strdup_printf("%s execution '%s': instruction count = %lld\n",
                           replay_mode == REPLAY_MODE_RECORD ? "Recording" : "Replaying",
                           replay_filename, (long long)replay_get_current_icount());
}
