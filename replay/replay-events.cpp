// Record/replay of asynchronous events (bottom halves, block completions,
// character-device input) and of the synchronous inputs recorded when they
// happen: clock readings, character-device write and read results, audio
// sample counts and samples, random bytes.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <sys/uio.h>

#include <vector>

#include <glib.h>

#include "chardev/char.h"
#include "hw/core/cpu.h"
#include "replay/replay-internal.h"
#include "replay/replay.h"
#include "util/aio.h"
#include "util/error.h"

namespace {

struct ReplayCharEvent {
    uint32_t id;
    uint8_t *buf;
    size_t len;
};

struct ReplayEvent {
    uint32_t event_kind;
    void *opaque;
    void *opaque2;
    uint64_t id;
    ReplayEvent *next;
};

struct ReplayNetEvent {
    uint8_t id;
    uint32_t flags;
    uint8_t *data;
    size_t size;
};

const ReplayDeliveryHooks *delivery;
std::vector<void *> network_filters;  // cleared entries are never reused

// First in, first out.
ReplayEvent *events_head;
ReplayEvent **events_tail = &events_head;
bool events_enabled;
std::vector<Chardev *> char_drivers;

void replay_run_event(ReplayEvent *event)
{
    switch (event->event_kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BLOCK:
        aio_bh_call((YAVOBH *)event->opaque);
        break;
    case REPLAY_ASYNC_EVENT_BH_ONESHOT:
        ((YAVOBHFunc *)event->opaque)(event->opaque2);
        break;
    case REPLAY_ASYNC_EVENT_INPUT:
        if (delivery && delivery->input_send) {
            delivery->input_send(event->opaque);
        }
        g_free(event->opaque);
        break;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        if (delivery && delivery->input_sync) {
            delivery->input_sync();
        }
        break;
    case REPLAY_ASYNC_EVENT_NET: {
        auto *ev = (ReplayNetEvent *)event->opaque;
        // A log from another configuration may name a filter we lack.
        if (ev->id < network_filters.size() && network_filters[ev->id] && delivery && delivery->net_pass) {
            delivery->net_pass(network_filters[ev->id], ev->flags, ev->data, ev->size);
        } else {
            error_report("Replay: no network filter with index %u", ev->id);
        }
        g_free(ev->data);
        g_free(ev);
        break;
    }
    case REPLAY_ASYNC_EVENT_CHAR_READ: {
        auto *ev = (ReplayCharEvent *)event->opaque;
        // A log from another configuration may name a device we lack.
        if (ev->id < char_drivers.size() && char_drivers[ev->id]) {
            yavo_chr_be_write_impl(char_drivers[ev->id], ev->buf, (int)ev->len);
        } else {
            error_report("Replay: no character device with index %u", ev->id);
        }
        g_free(ev->buf);
        g_free(ev);
        break;
    }
    default:
        error_report("Replay: invalid async event ID (%d) in the queue", (int)event->event_kind);
        exit(1);
    }
}

uint32_t word32(const uint64_t *w, int i)
{
    return (uint32_t)w[i];
}

void save_input_event(const uint64_t *w)
{
    uint32_t kind = word32(w, 0);
    replay_put_dword(kind);
    switch (kind) {
    case 0:
    case 1:
        replay_put_dword(word32(w, 1));
        replay_put_byte((uint8_t)(w[1] >> 32));
        break;
    case 2:
    case 3:
        replay_put_dword(word32(w, 1));
        replay_put_qword(w[2]);
        break;
    case 4:
        replay_put_dword(word32(w, 1));
        replay_put_qword(w[2]);
        replay_put_qword(w[3]);
        replay_put_dword(word32(w, 4));
        replay_put_qword(w[5]);
        break;
    default:
        break;
    }
}

uint64_t *read_input_event(void)
{
    auto *w = (uint64_t *)g_malloc0(REPLAY_INPUT_EVENT_SIZE);
    uint32_t kind = replay_get_dword();
    w[0] = kind;
    switch (kind) {
    case 0:
    case 1:
        w[1] = replay_get_dword();
        w[1] |= (uint64_t)(replay_get_byte() ? 1 : 0) << 32;
        break;
    case 2:
    case 3:
        w[1] = replay_get_dword();
        w[2] = replay_get_qword();
        break;
    case 4:
        w[1] = replay_get_dword();
        w[2] = replay_get_qword();
        w[3] = replay_get_qword();
        w[4] = replay_get_dword();
        w[5] = replay_get_qword();
        break;
    default:
        // Other kinds carry nothing after the kind.
        break;
    }
    return w;
}

void queue_append(ReplayEvent *event)
{
    event->next = nullptr;
    *events_tail = event;
    events_tail = &event->next;
}

ReplayEvent *queue_pop_head(void)
{
    ReplayEvent *event = events_head;
    if (event) {
        events_head = event->next;
        if (!events_head) {
            events_tail = &events_head;
        }
    }
    return event;
}

void replay_add_event(uint32_t event_kind, void *opaque, void *opaque2, uint64_t id)
{
    assert(event_kind < REPLAY_ASYNC_COUNT);
    if (!replay_file || replay_mode == REPLAY_MODE_NONE || !events_enabled) {
        ReplayEvent event = {event_kind, opaque, opaque2, id, nullptr};
        replay_run_event(&event);
        return;
    }
    auto *event = g_new0(ReplayEvent, 1);
    event->event_kind = event_kind;
    event->opaque = opaque;
    event->opaque2 = opaque2;
    event->id = id;
    assert(replay_mutex_locked());
    queue_append(event);
    // The vCPU thread processes the queue once it leaves its run.
    if (first_cpu) {
        cpu_exit(first_cpu);
    }
}

void replay_save_event(ReplayEvent *event)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        return;
    }
    replay_put_event(EVENT_ASYNC + event->event_kind);
    switch (event->event_kind) {
    case REPLAY_ASYNC_EVENT_BH:
    case REPLAY_ASYNC_EVENT_BH_ONESHOT:
    case REPLAY_ASYNC_EVENT_BLOCK:
        replay_put_qword(event->id);
        break;
    case REPLAY_ASYNC_EVENT_CHAR_READ: {
        auto *ev = (ReplayCharEvent *)event->opaque;
        replay_put_byte(ev->id);
        replay_put_array(ev->buf, ev->len);
        break;
    }
    case REPLAY_ASYNC_EVENT_INPUT:
        save_input_event((const uint64_t *)event->opaque);
        break;
    case REPLAY_ASYNC_EVENT_INPUT_SYNC:
        break;
    case REPLAY_ASYNC_EVENT_NET: {
        auto *ev = (ReplayNetEvent *)event->opaque;
        replay_put_byte(ev->id);
        replay_put_dword(ev->flags);
        replay_put_array(ev->data, ev->size);
        break;
    }
    default:
        error_report("Replay: invalid async event ID (%d) in the queue", (int)event->event_kind);
        exit(1);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue

void replay_enable_events(void)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        events_enabled = true;
    }
}

bool replay_events_enabled(void)
{
    return events_enabled;
}

bool replay_has_events(void)
{
    return events_head != nullptr;
}

void replay_init_events(void)
{
    replay_state.read_event_id = (uint64_t)-1;
}

void replay_flush_events(void)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    assert(replay_mutex_locked());
    while (ReplayEvent *event = queue_pop_head()) {
        replay_run_event(event);
        g_free(event);
    }
}

void replay_finish_events(void)
{
    events_enabled = false;
    replay_flush_events();
    char_drivers.clear();
}

void replay_save_events(void)
{
    assert(replay_mutex_locked());
    while (ReplayEvent *event = queue_pop_head()) {
        replay_save_event(event);
        replay_run_event(event);
        g_free(event);
    }
}

void replay_read_events(void)
{
    assert(replay_mutex_locked());
    while (replay_state.data_kind >= EVENT_ASYNC && replay_state.data_kind <= EVENT_ASYNC_LAST &&
           replay_state.instruction_count == 0) {
        uint32_t kind = replay_state.data_kind - EVENT_ASYNC;
        ReplayEvent *found = nullptr;
        ReplayEvent local = {};
        switch (kind) {
        case REPLAY_ASYNC_EVENT_BH:
        case REPLAY_ASYNC_EVENT_BH_ONESHOT:
        case REPLAY_ASYNC_EVENT_BLOCK: {
            if (replay_state.read_event_id == (uint64_t)-1) {
                replay_state.read_event_id = replay_get_qword();
            }
            // The first queued event of this kind with the logged id.
            ReplayEvent **link = &events_head;
            for (; *link; link = &(*link)->next) {
                if ((*link)->event_kind == kind && (*link)->id == replay_state.read_event_id) {
                    break;
                }
            }
            if (!*link) {
                // Not produced yet: the log event stays pending.
                return;
            }
            found = *link;
            *link = found->next;
            if (!*link) {
                events_tail = link;
            }
            break;
        }
        case REPLAY_ASYNC_EVENT_CHAR_READ: {
            auto *ev = g_new0(ReplayCharEvent, 1);
            ev->id = replay_get_byte();
            replay_get_array_alloc(&ev->buf, &ev->len);
            local.event_kind = kind;
            local.opaque = ev;
            found = &local;
            break;
        }
        case REPLAY_ASYNC_EVENT_INPUT:
            local.event_kind = kind;
            local.opaque = read_input_event();
            found = &local;
            break;
        case REPLAY_ASYNC_EVENT_INPUT_SYNC:
            local.event_kind = kind;
            found = &local;
            break;
        case REPLAY_ASYNC_EVENT_NET: {
            auto *ev = g_new0(ReplayNetEvent, 1);
            ev->id = replay_get_byte();
            ev->flags = replay_get_dword();
            replay_get_array_alloc(&ev->data, &ev->size);
            local.event_kind = kind;
            local.opaque = ev;
            found = &local;
            break;
        }
        default:
            error_report("Replay: invalid async event ID (%d) in the queue", (int)kind);
            exit(1);
        }
        replay_finish_event();
        replay_state.read_event_id = (uint64_t)-1;
        replay_run_event(found);
        if (found != &local) {
            g_free(found);
        }
    }
}

uint64_t blkreplay_next_id(void)
{
    if (!events_enabled) {
        return 0;
    }
    return replay_state.block_request_id++;
}

// ---------------------------------------------------------------------------
// Producers

void replay_bh_schedule_event(YAVOBH *bh)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BH, bh, nullptr, replay_get_current_icount());
    } else {
        yavo_bh_schedule(bh);
    }
}

void replay_bh_schedule_oneshot_event(AioContext *ctx, YAVOBHFunc *cb, void *opaque)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BH_ONESHOT, (void *)cb, opaque,
                         replay_get_current_icount());
    } else {
        aio_bh_schedule_oneshot_full(ctx, cb, opaque, "cb");
    }
}

void replay_block_event(YAVOBH *bh, uint64_t id)
{
    if (events_enabled) {
        replay_add_event(REPLAY_ASYNC_EVENT_BLOCK, bh, nullptr, id);
    } else {
        yavo_bh_schedule(bh);
    }
}

// ---------------------------------------------------------------------------
// Input events and network packets

void replay_set_delivery_hooks(const ReplayDeliveryHooks *hooks)
{
    delivery = hooks;
}

void replay_add_input_event(void *event)
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT, event, nullptr, 0);
}

void replay_add_input_sync_event(void)
{
    replay_add_event(REPLAY_ASYNC_EVENT_INPUT_SYNC, nullptr, nullptr, 0);
}

void replay_input_event(void *console, const void *event)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        // The log supplies the inputs.
        return;
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_add_input_event(g_memdup2(event, REPLAY_INPUT_EVENT_SIZE));
        return;
    }
    if (delivery && delivery->input_send) {
        delivery->input_send(event);
    }
}

void replay_input_sync_event(void)
{
    if (replay_mode == REPLAY_MODE_PLAY) {
        return;
    }
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_add_input_sync_event();
        return;
    }
    if (delivery && delivery->input_sync) {
        delivery->input_sync();
    }
}

struct ReplayNetFilter {
    void *filter;
    uint32_t index;
};

ReplayNetFilter *replay_register_net(void *filter)
{
    auto *handle = g_new0(ReplayNetFilter, 1);
    handle->filter = filter;
    handle->index = (uint32_t)network_filters.size();
    network_filters.push_back(filter);
    return handle;
}

void replay_unregister_net(ReplayNetFilter *handle)
{
    if (handle->index < network_filters.size()) {
        network_filters[handle->index] = nullptr;
    }
    g_free(handle);
}

void replay_net_packet_event(ReplayNetFilter *handle, uint32_t flags, const struct iovec *iov,
                             int iovcnt)
{
    auto *ev = g_new0(ReplayNetEvent, 1);
    ev->id = (uint8_t)handle->index;
    ev->flags = flags;
    for (int i = 0; i < iovcnt; i++) {
        ev->size += iov[i].iov_len;
    }
    ev->data = (uint8_t *)g_malloc(ev->size ? ev->size : 1);
    size_t off = 0;
    for (int i = 0; i < iovcnt; i++) {
        memcpy(ev->data + off, iov[i].iov_base, iov[i].iov_len);
        off += iov[i].iov_len;
    }
    replay_add_event(REPLAY_ASYNC_EVENT_NET, ev, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Character devices

void replay_register_char_driver(Chardev *chr)
{
    if (replay_mode != REPLAY_MODE_NONE) {
        char_drivers.push_back(chr);
    }
}

void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len)
{
    uint32_t index = 0;
    while (index < char_drivers.size() && char_drivers[index] != chr) {
        index++;
    }
    if (index == char_drivers.size()) {
        fprintf(stderr, "Replay: cannot find char driver\n");
        exit(1);
    }
    auto *ev = g_new0(ReplayCharEvent, 1);
    ev->id = index;
    ev->len = len > 0 ? len : 0;
    ev->buf = (uint8_t *)g_memdup2(buf, ev->len ? ev->len : 1);
    replay_add_event(REPLAY_ASYNC_EVENT_CHAR_READ, ev, nullptr, 0);
}

void replay_char_write_event_save(int res, int offset)
{
    assert(replay_mode == REPLAY_MODE_RECORD);
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_WRITE);
    replay_put_dword(res);
    replay_put_dword(offset);
}

void replay_char_write_event_load(int *res, int *offset)
{
    assert(replay_mode == REPLAY_MODE_PLAY);
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_CHAR_WRITE)) {
        replay_sync_error("Missing character write event in the replay log");
    }
    *res = (int)replay_get_dword();
    *offset = (int)replay_get_dword();
    replay_finish_event();
}

void replay_char_read_all_save_error(int res)
{
    assert(res < 0);
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL_FAILED);
    replay_put_dword(res);
}

void replay_char_read_all_save_buf(const uint8_t *buf, int size)
{
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL);
    replay_put_array(buf, size);
}

int replay_char_read_all_load(uint8_t *buf, size_t capacity)
{
    replay_account_executed_instructions();
    if (replay_next_event_is(EVENT_CHAR_READ_ALL)) {
        size_t size;
        replay_get_array(buf, &size, capacity);
        replay_finish_event();
        if (size > 0x7fffffff) {
            replay_read_error();
        }
        return (int)size;
    }
    if (replay_next_event_is(EVENT_CHAR_READ_ALL_FAILED)) {
        int res = (int)replay_get_dword();
        replay_finish_event();
        return res;
    }
    replay_sync_error("Missing character read all event in the replay log");
}

// ---------------------------------------------------------------------------
// Clocks

int64_t replay_save_clock(int kind, int64_t clock, int64_t raw_icount)
{
    assert(replay_file);
    assert(replay_mutex_locked());
    replay_advance_current_icount(raw_icount);
    replay_put_event(EVENT_CLOCK + kind);
    replay_put_qword(clock);
    return clock;
}

int64_t replay_read_clock(int kind, int64_t raw_icount)
{
    assert(replay_file);
    assert(replay_mutex_locked());
    replay_advance_current_icount(raw_icount);
    if (replay_next_event_is(EVENT_CLOCK + kind)) {
        int64_t value = replay_get_qword();
        replay_check_error();
        replay_finish_event();
        replay_state.cached_clock[kind] = value;
    }
    return replay_state.cached_clock[kind];
}

// ---------------------------------------------------------------------------
// Audio

void replay_audio_out(size_t *played)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_OUT);
        replay_put_qword(*played);
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_OUT)) {
            error_report("Missing audio out event in the replay log");
            abort();
        }
        *played = replay_get_qword();
        replay_finish_event();
    }
}

void replay_audio_in_start(size_t *recorded)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_save_instructions();
        replay_put_event(EVENT_AUDIO_IN);
        replay_put_qword(*recorded);
        replay_state.n_audio_samples = *recorded;
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        replay_account_executed_instructions();
        if (!replay_next_event_is(EVENT_AUDIO_IN)) {
            error_report("Missing audio in event in the replay log");
            abort();
        }
        *recorded = replay_get_qword();
        replay_state.n_audio_samples = *recorded;
    }
}

void replay_audio_in_sample_lr(uint64_t *left, uint64_t *right)
{
    if (replay_mode == REPLAY_MODE_RECORD) {
        replay_put_qword(*left);
        replay_put_qword(*right);
    } else if (replay_mode == REPLAY_MODE_PLAY) {
        *left = replay_get_qword();
        *right = replay_get_qword();
    } else {
        return;
    }
    assert(replay_state.n_audio_samples > 0);
    replay_state.n_audio_samples--;
}

void replay_audio_in_finish(void)
{
    assert(replay_state.n_audio_samples == 0);
    if (replay_mode == REPLAY_MODE_PLAY) {
        replay_finish_event();
    }
}

// ---------------------------------------------------------------------------
// Random bytes

void replay_save_random(int ret, const void *buf, size_t len)
{
    replay_save_instructions();
    replay_put_event(EVENT_RANDOM);
    replay_put_dword(ret);
    replay_put_array((const uint8_t *)buf, len);
}

int replay_read_random(void *buf, size_t len)
{
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_RANDOM)) {
        error_report("Missing random event in the replay log");
        exit(1);
    }
    int ret = (int)replay_get_dword();
    size_t buf_size;
    replay_get_array((uint8_t *)buf, &buf_size, len);
    assert(buf_size == len);
    replay_finish_event();
    return ret;
}
