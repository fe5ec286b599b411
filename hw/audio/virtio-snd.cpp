// "virtio-sound-device": the control queue answers stream information,
// parameters, prepare, release, start and stop (jacks and channel maps are
// not supported, no events are sent); the tx and rx queues carry playback
// and capture buffers that wait in their stream's queue until its voice
// has consumed or filled them.
//
// Everything in the rings is hostile: request sizes come from the guest's
// descriptor chains, so an I/O request above VIRTIO_SND_MAX_IO_BYTES is
// refused rather than copied, and buffers still held at a device reset are
// dropped unanswered (the guest's new rings know nothing of them).
#include "hw/audio/virtio-snd.h"

#include <string.h>

#include "audio/audio-trace.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// Bit n stands for wire format number n, so S16, format 5, is bit 5 (0x20). The set bits must
// match the cases of format_to_audio: set_pcm_params checks both, and pcm_prepare asserts on the
// result.
constexpr uint64_t kFormats = 0x000E0078ull;  // S8 U8 S16 U16 S32 U32 FLOAT
// The low 14 bits, one for each entry of rate_hz. A bit set beyond the table would let a rate
// through that trips the assertion in pcm_prepare.
constexpr uint64_t kRates = 0x3FFFull;
constexpr int kQueueSize = 64;
constexpr uint32_t kMaxChannels = 16;

// Indexes into the device's queues array. snd_realize adds the queues in this same order, which
// gives them their virtqueue numbers 0 to 3.
enum { CTRL, EVENT, TX, RX };

// Indexed by the rate number from the request: 6 is 44100 and 7 is 48000. The order is part of the
// guest interface.
const int rate_hz[] = {5512, 8000, 11025, 16000, 22050, 32000, 44100,
                       48000, 64000, 88200, 96000, 176400, 192000, 384000};

// Leaves *out untouched when it returns false, so the result must be checked before the format is
// used.
bool format_to_audio(uint8_t f, AudioFormat *out)
{
    switch (f) {
    case 3: *out = AUDIO_FORMAT_S8; return true;
    case 4: *out = AUDIO_FORMAT_U8; return true;
    case 5: *out = AUDIO_FORMAT_S16; return true;
    case 6: *out = AUDIO_FORMAT_U16; return true;
    case 17: *out = AUDIO_FORMAT_S32; return true;
    case 18: *out = AUDIO_FORMAT_U32; return true;
    case 19: *out = AUDIO_FORMAT_F32; return true;
    default: return false;
    }
}

const char *print_code(uint32_t code)
{
    switch (code) {
    case VIRTIO_SND_R_JACK_INFO: return "VIRTIO_SND_R_JACK_INFO";
    case VIRTIO_SND_R_JACK_REMAP: return "VIRTIO_SND_R_JACK_REMAP";
    case VIRTIO_SND_R_PCM_INFO: return "VIRTIO_SND_R_PCM_INFO";
    case VIRTIO_SND_R_PCM_SET_PARAMS: return "VIRTIO_SND_R_PCM_SET_PARAMS";
    case VIRTIO_SND_R_PCM_PREPARE: return "VIRTIO_SND_R_PCM_PREPARE";
    case VIRTIO_SND_R_PCM_RELEASE: return "VIRTIO_SND_R_PCM_RELEASE";
    case VIRTIO_SND_R_PCM_START: return "VIRTIO_SND_R_PCM_START";
    case VIRTIO_SND_R_PCM_STOP: return "VIRTIO_SND_R_PCM_STOP";
    case VIRTIO_SND_R_CHMAP_INFO: return "VIRTIO_SND_R_CHMAP_INFO";
    default: return "invalid code";
    }
}

// Playback streams come first, and an odd count gives the extra one to playback: 2 streams make id
// 0 output and id 1 input, while 3 streams make ids 0 and 1 output. The id is not checked against
// nstreams here; stream_get does that.
bool is_output(const VirtioSoundDevice *s, uint32_t id)
{
    return id < s->nstreams / 2 + (s->nstreams % 2);
}

// Gives null for three cases alike: the table is gone, the id is past its end, or the slot holds
// no prepared stream. Callers treat each of them as a bad stream id.
VirtioSoundStream *stream_get(VirtioSoundDevice *s, uint32_t id)
{
    return s->streams && id < s->nstreams ? s->streams[id] : nullptr;
}

// Frees the element without handing it back to the ring, so a buffer that is to be answered must
// be pushed first. Playback buffers have a null data pointer, which g_free accepts.
void buffer_free(VirtioSoundBuffer *b)
{
    g_free(b->elem);
    g_free(b->data);
    g_free(b);
}

// Writes 8 bytes, two little-endian words, into the device-writable part of the element. Playback
// passes offset 0; capture passes the number of data bytes, so that the status follows the
// samples.
void put_io_status(VirtQueueElement *elem, size_t offset, uint32_t status, uint32_t latency)
{
    uint32_t st[2] = {GUINT32_TO_LE(status), GUINT32_TO_LE(latency)};
    iov_from_buf(elem->in_sg, elem->in_num, offset, st, sizeof(st));
}

// Completes the first playback buffer of its stream (stream lock held).
void return_tx_buffer(VirtioSoundStream *st, VirtioSoundBuffer *b)
{
    // b->size is what remains unplayed, since pcm_out_cb has already taken the played bytes off
    // both counters. The clamp keeps the unsigned count from wrapping below zero. The result, the
    // bytes still waiting behind this buffer, goes out as the latency.
    st->queued_bytes = st->queued_bytes > b->size ? st->queued_bytes - (uint32_t)b->size : 0;
    put_io_status(b->elem, 0, VIRTIO_SND_S_OK, st->queued_bytes);
    virtqueue_push(b->vq, b->elem, 8);
    virtio_notify(VIRTIO_DEVICE(st->s), b->vq);
    g_queue_remove(&st->queue, b);
    buffer_free(b);
}

// Completes a capture buffer with what it has collected so far; the stream lock must be held. With
// 1500 bytes captured, the samples fill bytes 0 to 1499, the status starts at 1500 and the used
// length is 1508. The data is copied to the guest here, since pcm_in_cb gathers it in b->data.
void return_rx_buffer(VirtioSoundStream *st, VirtioSoundBuffer *b)
{
    iov_from_buf(b->elem->in_sg, b->elem->in_num, 0, b->data, (size_t)b->size);
    put_io_status(b->elem, (size_t)b->size, VIRTIO_SND_S_OK, 0);
    virtqueue_push(b->vq, b->elem, (unsigned)(b->size + 8));
    virtio_notify(VIRTIO_DEVICE(st->s), b->vq);
    g_queue_remove(&st->queue, b);
    buffer_free(b);
}

// Answers the held buffers in order, playback with its remainder unplayed and capture with a
// partial fill. The loop peeks rather than pops because the return functions unlink the buffer
// themselves, and they rely on the lock taken here.
void stream_flush(VirtioSoundStream *st)
{
    YavoMutexGuard g(&st->lock);
    while (VirtioSoundBuffer *b = (VirtioSoundBuffer *)g_queue_peek_head(&st->queue)) {
        if (is_output(st->s, st->id)) {
            return_tx_buffer(st, b);
        } else {
            return_rx_buffer(st, b);
        }
    }
}

// Drops every held buffer without answering it: after a reset the guest's
// rings no longer know these elements.
void stream_drop_buffers(VirtioSoundStream *st)
{
    YavoMutexGuard g(&st->lock);
    while (VirtioSoundBuffer *b = (VirtioSoundBuffer *)g_queue_pop_head(&st->queue)) buffer_free(b);
    st->queued_bytes = 0;
}

// Checks the whole request before storing any of it, so a refused one leaves the earlier
// parameters in place. The voice is not touched: new values take effect at the next pcm_prepare,
// which reads them from this table.
uint32_t set_pcm_params(VirtioSoundDevice *s, uint32_t id, const VirtioSndPcmSetParams *p)
{
    if (!s->pcm_params || id >= s->nstreams) {
        virtio_error(VIRTIO_DEVICE(s), "Streams have not been initialized.\n");
        return VIRTIO_SND_S_BAD_MSG;
    }
    AudioFormat fmt;
    if (p->channels < 1 || p->channels > kMaxChannels) {
        error_report("Number of channels is not supported.");
        return VIRTIO_SND_S_NOT_SUPP;
    }
    // The range test comes before the shift, because shifting a 64-bit value by 64 or more is
    // undefined. fmt is needed just for the call; pcm_prepare converts the format again.
    if (p->format >= 32 || !((kFormats >> p->format) & 1) || !format_to_audio(p->format, &fmt)) {
        error_report("Stream format is not supported.");
        return VIRTIO_SND_S_NOT_SUPP;
    }
    if (p->rate >= 64 || !((kRates >> p->rate) & 1)) {
        error_report("Stream rate is not supported.");
        return VIRTIO_SND_S_NOT_SUPP;
    }
    VirtioSndPcmSetParams *dst = &s->pcm_params[id];
    dst->buffer_bytes = p->buffer_bytes;
    dst->period_bytes = p->period_bytes;
    dst->features = p->features;
    dst->channels = p->channels;
    dst->format = p->format;
    dst->rate = p->rate;
    return VIRTIO_SND_S_OK;
}

void pcm_out_cb(void *opaque, int available);
void pcm_in_cb(void *opaque, int available);

// Turns the stored parameters into an open voice. The first call for an id creates the stream;
// later ones keep the object and its queue and pass the current voice to the open call again.
// set_pcm_params must have filled the entry before: a zeroed one has format 0, which
// format_to_audio rejects, and the assertion below would end the process. snd_realize ensures this
// by storing defaults first.
uint32_t pcm_prepare(VirtioSoundDevice *s, uint32_t id)
{
    if (!s->pcm_params || !s->streams || id >= s->nstreams) return VIRTIO_SND_S_BAD_MSG;
    VirtioSndPcmSetParams *p = &s->pcm_params[id];
    VirtioSoundStream *st = s->streams[id];
    if (!st) {
        st = g_new0(VirtioSoundStream, 1);
        st->id = id;
        st->s = s;
        yavo_mutex_init(&st->lock);
        g_queue_init(&st->queue);
        s->streams[id] = st;
    }
    AudioSettings as = {};
    assert(p->rate < G_N_ELEMENTS(rate_hz) && "stream rate within the table");
    bool fmt_ok = format_to_audio(p->format, &as.fmt);
    assert(fmt_ok && "stream format within the table");
    (void)fmt_ok;
    as.freq = rate_hz[p->rate];
    as.nchannels = MIN((int)p->channels, (int)kMaxChannels);
    as.endianness = 0;
    st->as = as;
    st->info = {};
    // Kept in little-endian form from here on, so handle_pcm_info can copy the record to the guest
    // without converting it.
    st->info.formats = GUINT64_TO_LE(kFormats);
    st->info.rates = GUINT64_TO_LE(kRates);
    st->info.direction = is_output(s, id) ? 0 : 1;
    st->info.channels_min = 1;
    st->info.channels_max = (uint8_t)as.nchannels;
    // pcm_in_cb takes its period from this copy, so a later change of parameters does not alter a
    // stream until it is prepared again.
    st->params = *p;
    AudioVolume vol = {false, 2, {255, 255}};
    if (is_output(s, id)) {
        // The stream is the callback's opaque pointer, so it has to outlive the voice;
        // snd_unrealize closes the voice before freeing it.
        st->out = audio_be_open_out(s->audio_be, st->out, "virtio-sound.out", st, pcm_out_cb, &as);
        audio_be_set_volume_out(s->audio_be, st->out, &vol);
    } else {
        st->in = audio_be_open_in(s->audio_be, st->in, "virtio-sound.in", st, pcm_in_cb, &as);
        audio_be_set_volume_in(s->audio_be, st->in, &vol);
    }
    return VIRTIO_SND_S_OK;
}

// Logs and nothing more; the caller still has to set the failing status.
void size_message(const char *fn, size_t got, size_t want)
{
    yavo_log_mask(LOG_GUEST_ERROR, "%s: virtio-snd command size incorrect %zu vs %zu\n", fn, got, want);
}

// One control request; fills in its status and payload size.
void handle_pcm_info(VirtioSoundDevice *s, VirtioSoundRequest *r)
{
    // The request is four words; q[1] is the first stream id and q[2] the number of streams. q[3],
    // the record size named by the guest, is read but not used.
    uint32_t q[4];
    size_t n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 0, q, sizeof(q));
    if (n != sizeof(q)) {
        size_message("virtio_snd_handle_pcm_info", n, sizeof(q));
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    uint32_t start = GUINT32_FROM_LE(q[1]), count = GUINT32_FROM_LE(q[2]);
    // The sum is made in 64 bits because 32 would wrap: start 1 with count 0xffffffff would give 0
    // and pass. Once this check holds, count is at most nstreams, which snd_realize limits to 10,
    // so the sizes below stay small.
    if (start > s->nstreams || (uint64_t)start + count > s->nstreams) {
        error_report("pcm info: start_id + count is greater than the total number of streams, got: "
                     "start_id = %u, count = %u",
                     start, count);
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    // What is written decides the room needed: count records of 32 bytes
    // after the 4-byte status, whatever record size the guest named.
    size_t have = iov_size(r->elem->in_sg, r->elem->in_num);
    size_t need = (size_t)count * sizeof(VirtioSndPcmInfo);
    if (have < need + 4) {
        error_report("pcm info: buffer too small, got: %zu, needed: %zu", have, need);
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    // Records go in behind the status word, record i at 4 + i * sizeof(info). If a stream is
    // missing halfway, payload_size is still 0, and process_cmd then reports just the 4 status
    // bytes as written.
    for (uint32_t i = 0; i < count; i++) {
        trace_virtio_snd_handle_pcm_info(start + i);
        VirtioSoundStream *st = stream_get(s, start + i);
        if (!st) {
            error_report("Invalid stream id: %u", start + i);
            r->status = VIRTIO_SND_S_BAD_MSG;
            return;
        }
        VirtioSndPcmInfo info = st->info;
        memset(info.padding, 0, sizeof(info.padding));
        iov_from_buf(r->elem->in_sg, r->elem->in_num, 4 + (size_t)i * sizeof(info), &info, sizeof(info));
    }
    r->payload_size = need;
    r->status = VIRTIO_SND_S_OK;
}

// Start and stop differ in one flag, given both to the stream and to its voice. Held buffers are
// not touched here: the callbacks look at active and hand buffers back when it is false.
void handle_pcm_start_stop(VirtioSoundDevice *s, VirtioSoundRequest *r, bool start)
{
    uint32_t hdr[2];
    size_t n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 0, hdr, sizeof(hdr));
    if (n != sizeof(hdr)) {
        size_message("virtio_snd_handle_pcm_start_stop", n, sizeof(hdr));
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    uint32_t id = GUINT32_FROM_LE(hdr[1]);
    r->status = VIRTIO_SND_S_OK;
    trace_virtio_snd_handle_pcm_start_stop(start ? "VIRTIO_SND_R_PCM_START" : "VIRTIO_SND_R_PCM_STOP", id);
    VirtioSoundStream *st = stream_get(s, id);
    if (!st) {
        error_report("Invalid stream id: %u", id);
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    {
        // The audio callbacks read active under this lock. The scope releases it before the voice
        // is switched, so that call is made without the stream lock.
        YavoMutexGuard g(&st->lock);
        st->active = start;
    }
    if (is_output(s, id)) {
        audio_be_set_active_out(s->audio_be, st->out, start);
    } else {
        audio_be_set_active_in(s->audio_be, st->in, start);
    }
}

// Release hands back the buffers the stream still holds and nothing else. The stream object, its
// parameters and its voice stay, so a second release of the same id finds the stream and succeeds.
void handle_pcm_release(VirtioSoundDevice *s, VirtioSoundRequest *r)
{
    uint32_t id;
    // The stream id is the second word of the request, after the 4-byte command code.
    size_t n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 4, &id, sizeof(id));
    if (n != sizeof(id)) {
        size_message("virtio_snd_handle_pcm_release", n, sizeof(id));
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    id = GUINT32_FROM_LE(id);
    trace_virtio_snd_handle_pcm_release(id);
    VirtioSoundStream *st = stream_get(s, id);
    if (!st) {
        error_report("already released stream %u", id);
        virtio_error(VIRTIO_DEVICE(s), "already released stream %u", id);
        r->status = VIRTIO_SND_S_BAD_MSG;
        return;
    }
    if (!g_queue_is_empty(&st->queue)) {
        trace_virtio_snd_pcm_stream_flush(id);
        stream_flush(st);
    }
    r->status = VIRTIO_SND_S_OK;
}

// Runs one control request and answers it. The handlers set status and, for stream information,
// write the payload at offset 4; the status word at offset 0 is written last, in one place. The
// caller frees the element and the request afterwards on each path, so nothing here may keep a
// pointer to them.
void process_cmd(VirtioSoundDevice *s, VirtioSoundRequest *r)
{
    uint32_t code;
    size_t n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 0, &code, sizeof(code));
    if (n != sizeof(code)) {
        yavo_log_mask(LOG_GUEST_ERROR, "%s: virtio-snd command size incorrect %zu vs                 %zu\n",
                      "process_cmd", n, sizeof(code));
        // Dropped without an answer: the element goes back unused.
        virtqueue_detach_element(r->vq, r->elem, 0);
        return;
    }
    code = GUINT32_FROM_LE(code);
    r->code = code;
    trace_virtio_snd_handle_code(code, print_code(code));
    switch (code) {
    case VIRTIO_SND_R_JACK_INFO:
    case VIRTIO_SND_R_JACK_REMAP:
        yavo_log_mask(LOG_UNIMP, "virtio_snd: jack functionality is unimplemented.\n");
        r->status = VIRTIO_SND_S_NOT_SUPP;
        break;
    case VIRTIO_SND_R_PCM_INFO:
        handle_pcm_info(s, r);
        break;
    case VIRTIO_SND_R_PCM_SET_PARAMS: {
        VirtioSndPcmSetParams p;
        // Read from offset 0, because the structure includes the command code and the stream id. A
        // short request is refused before any field is used.
        n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 0, &p, sizeof(p));
        if (n != sizeof(p)) {
            size_message("virtio_snd_handle_pcm_set_params", n, sizeof(p));
            r->status = VIRTIO_SND_S_BAD_MSG;
            break;
        }
        // The 32-bit fields are converted in the local copy, so set_pcm_params works on host-order
        // values, and the defaults from snd_realize can go through the same function.
        p.stream_id = GUINT32_FROM_LE(p.stream_id);
        p.buffer_bytes = GUINT32_FROM_LE(p.buffer_bytes);
        p.period_bytes = GUINT32_FROM_LE(p.period_bytes);
        p.features = GUINT32_FROM_LE(p.features);
        trace_virtio_snd_handle_pcm_set_params(p.stream_id);
        r->status = set_pcm_params(s, p.stream_id, &p);
        break;
    }
    case VIRTIO_SND_R_PCM_PREPARE: {
        uint32_t id;
        n = iov_to_buf(r->elem->out_sg, r->elem->out_num, 4, &id, sizeof(id));
        r->status = n != sizeof(id) ? VIRTIO_SND_S_BAD_MSG : pcm_prepare(s, GUINT32_FROM_LE(id));
        break;
    }
    case VIRTIO_SND_R_PCM_RELEASE:
        handle_pcm_release(s, r);
        break;
    case VIRTIO_SND_R_PCM_START:
    case VIRTIO_SND_R_PCM_STOP:
        handle_pcm_start_stop(s, r, code == VIRTIO_SND_R_PCM_START);
        break;
    case VIRTIO_SND_R_CHMAP_INFO:
        yavo_log_mask(LOG_UNIMP, "virtio_snd: chmap info functionality is unimplemented.\n");
        trace_virtio_snd_handle_chmap_info();
        r->status = VIRTIO_SND_S_NOT_SUPP;
        break;
    default:
        error_report("virtio snd header not recognized: %u", code);
        r->status = VIRTIO_SND_S_BAD_MSG;
        break;
    }
    // payload_size is 0 from g_new0 unless handle_pcm_info succeeded. Two streams of 32 bytes each
    // give a used length of 4 + 64 = 68; other commands give 4.
    uint32_t st = GUINT32_TO_LE(r->status);
    iov_from_buf(r->elem->in_sg, r->elem->in_num, 0, &st, sizeof(st));
    virtqueue_push(r->vq, r->elem, (unsigned)(sizeof(st) + r->payload_size));
    virtio_notify(VIRTIO_DEVICE(s), r->vq);
}

// Drains the command queue in arrival order with cmdq_mutex held throughout, including while a
// command opens or switches voices.
void process_cmdq(VirtioSoundDevice *s)
{
    // Tested before the mutex is taken: a nested call made while a command runs returns at once
    // instead of waiting for the lock its own caller holds. The outer loop picks up whatever is
    // queued.
    if (s->processing_cmdq) return;
    YavoMutexGuard g(&s->cmdq_mutex);
    s->processing_cmdq = true;
    while (VirtioSoundRequest *r = (VirtioSoundRequest *)g_queue_pop_head(&s->cmdq)) {
        process_cmd(s, r);
        g_free(r->elem);
        g_free(r);
    }
    s->processing_cmdq = false;
}

// Works in two steps: first moves each available element from the ring to cmdq, then runs them.
// The request takes over the popped element, and process_cmdq frees both.
void handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtioSoundDevice *s = VIRTIO_SND(vdev);
    trace_virtio_snd_handle_ctrl(s, vq);
    if (!virtio_queue_ready(vq)) return;
    while (auto *elem = (VirtQueueElement *)virtqueue_pop(vq, sizeof(VirtQueueElement))) {
        VirtioSoundRequest *r = g_new0(VirtioSoundRequest, 1);
        r->elem = elem;
        r->vq = vq;
        r->status = VIRTIO_SND_S_OK;
        {
            // The lock ends with this scope, since process_cmdq takes the same mutex after the
            // loop.
            YavoMutexGuard g(&s->cmdq_mutex);
            g_queue_push_tail(&s->cmdq, r);
        }
    }
    process_cmdq(s);
}

void handle_event(VirtIODevice *, VirtQueue *)
{
    yavo_log_mask(LOG_UNIMP, "virtio_snd: event queue is unimplemented.\n");
    trace_virtio_snd_handle_event();
}

// Answers the refused buffers of one handle_xfer call with a bad-message status and a single
// notification at the end. The queue check holds because handle_xfer fills the list and empties it
// before returning, so entries from tx and rx do not mix.
void empty_invalid_queue(VirtioSoundDevice *s, VirtQueue *vq)
{
    assert(!g_queue_is_empty(&s->invalid) && "invalid list holds entries");
    while (VirtioSoundBuffer *b = (VirtioSoundBuffer *)g_queue_pop_head(&s->invalid)) {
        assert(b->vq == vq && "invalid entries come from the queue being answered");
        put_io_status(b->elem, 0, VIRTIO_SND_S_BAD_MSG, 0);
        virtqueue_push(vq, b->elem, 8);
        buffer_free(b);
    }
    virtio_notify(VIRTIO_DEVICE(s), vq);
}

// The tx and rx handlers: each popped element becomes a buffer of its
// stream, or an entry of the invalid list answered before returning.
void handle_xfer(VirtIODevice *vdev, VirtQueue *vq, bool tx)
{
    VirtioSoundDevice *s = VIRTIO_SND(vdev);
    if (!virtio_queue_ready(vq)) return;
    if (tx) {
        trace_virtio_snd_handle_tx_xfer();
    } else {
        trace_virtio_snd_handle_rx_xfer();
    }
    while (auto *elem = (VirtQueueElement *)virtqueue_pop(vq, sizeof(VirtQueueElement))) {
        uint32_t id = 0;
        size_t n = iov_to_buf(elem->out_sg, elem->out_num, 0, &id, sizeof(id));
        id = GUINT32_FROM_LE(id);
        size_t out_size = iov_size(elem->out_sg, elem->out_num);
        size_t in_size = iov_size(elem->in_sg, elem->in_num);
        // A request too short to hold the 4-byte stream id gets no stream and so ends up on the
        // invalid list.
        VirtioSoundStream *st = n == sizeof(id) ? stream_get(s, id) : nullptr;
        // The direction must fit the queue: a capture stream id on the tx queue is refused, and so
        // is a playback id on rx. There must also be room for the 8 status bytes.
        bool valid = st && is_output(s, id) == tx && in_size >= 8;
        uint64_t room = 0;
        if (valid) {
            // Neither subtraction can wrap, as the checks above ensure at least 4 bytes out and 8
            // bytes in. A playback request of 2052 bytes thus carries 2048 bytes of samples.
            room = tx ? out_size - sizeof(id) : in_size - 8;
            valid = room <= VIRTIO_SND_MAX_IO_BYTES;
        }
        VirtioSoundBuffer *b = g_new0(VirtioSoundBuffer, 1);
        b->elem = elem;
        b->vq = vq;
        if (!valid) {
            g_queue_push_tail(&s->invalid, b);
            continue;
        }
        // Capture buffers collect here; playback is read from the element.
        b->data = tx ? nullptr : (uint8_t *)g_malloc0(room ? room : 1);
        // size counts down for playback, from the payload to 0, and up for capture, from 0 to the
        // limit set in pcm_in_cb. The return functions depend on this difference.
        b->size = tx ? room : 0;
        // Taken anew for each buffer, because each element may name another stream. The audio
        // callback can start on the buffer as soon as the lock is released.
        YavoMutexGuard g(&st->lock);
        g_queue_push_tail(&st->queue, b);
        if (tx) st->queued_bytes += (uint32_t)room;
    }
    if (!g_queue_is_empty(&s->invalid)) empty_invalid_queue(s, vq);
}

void handle_tx(VirtIODevice *vdev, VirtQueue *vq) { handle_xfer(vdev, vq, true); }
void handle_rx(VirtIODevice *vdev, VirtQueue *vq) { handle_xfer(vdev, vq, false); }

// Plays up to `want` bytes of a playback request from byte `pos` of its
// device-readable buffers, piece by piece, straight from guest memory;
// stops where the voice takes less than it was offered.
size_t play_from_elem(VirtioSoundStream *st, VirtQueueElement *elem, size_t pos, size_t want)
{
    size_t done = 0;
    for (unsigned i = 0; i < elem->out_num && done < want; i++) {
        size_t len = elem->out_sg[i].iov_len;
        // Skips pieces that lie wholly before pos. With pieces of 4, 1000 and 1048 bytes and pos
        // 504, the first is passed, pos becomes 500, and playing starts in the middle of the
        // second.
        if (pos >= len) {
            pos -= len;
            continue;
        }
        size_t n = MIN(len - pos, want - done);
        size_t w = audio_be_write(st->s->audio_be, st->out, (uint8_t *)elem->out_sg[i].iov_base + pos, n);
        assert(w <= n && "the voice takes at most what it was offered");
        done += w;
        // A short write means the voice is full. Going on to the next piece would leave a gap in
        // the sound, as the caller resumes from the number of bytes returned.
        if (w < n) break;
        pos = 0;
    }
    return done;
}

// Called by the audio layer with the number of bytes it can take. Feeds buffers in queue order;
// one that is partly played stays at the head with offset moved on and size reduced, so the next
// call resumes there. Buffers of a stopped stream are handed back unplayed.
void pcm_out_cb(void *opaque, int available)
{
    VirtioSoundStream *st = (VirtioSoundStream *)opaque;
    VirtioSoundDevice *s = st->s;
    YavoMutexGuard g(&st->lock);
    while (VirtioSoundBuffer *b = (VirtioSoundBuffer *)g_queue_peek_head(&st->queue)) {
        if (!virtio_queue_ready(b->vq)) return;
        if (!st->active) {
            return_tx_buffer(st, b);
            continue;
        }
        // The payload is played where the guest put it: the element keeps
        // its buffers mapped until it is pushed back.
        b->populated = true;
        // A negative available counts as 0. With 2048 bytes left and 1500 available, 1500 are
        // offered; if all are taken, size becomes 548 and offset 1500, and the next call reads
        // from byte 1504 of the element, past the 4-byte stream id.
        size_t want = (size_t)MIN(b->size, (uint64_t)MAX(available, 0));
        size_t written = want ? play_from_elem(st, b->elem, sizeof(uint32_t) + (size_t)b->offset, want) : 0;
        if (!written) return;
        b->size -= written;
        b->offset += written;
        st->queued_bytes = st->queued_bytes > written ? st->queued_bytes - (uint32_t)written : 0;
        available -= (int)written;
        if (b->size) return;  // the voice is full, or nothing more is available
        // By now the played bytes are already off queued_bytes, so the latency covers just the
        // buffers queued behind this one.
        put_io_status(b->elem, 0, VIRTIO_SND_S_OK, st->queued_bytes);
        virtqueue_push(b->vq, b->elem, 8);
        virtio_notify(VIRTIO_DEVICE(s), b->vq);
        g_queue_remove(&st->queue, b);
        buffer_free(b);
        if (available <= 0) return;
    }
}

// Counterpart of pcm_out_cb: fills the head buffer from the voice and returns it once a period is
// complete. A partly filled buffer stays at the head until the next call. When the stream is
// stopped, buffers go back with what they hold.
void pcm_in_cb(void *opaque, int available)
{
    VirtioSoundStream *st = (VirtioSoundStream *)opaque;
    VirtioSoundDevice *s = st->s;
    YavoMutexGuard g(&st->lock);
    while (VirtioSoundBuffer *b = (VirtioSoundBuffer *)g_queue_peek_head(&st->queue)) {
        if (!virtio_queue_ready(b->vq)) return;
        size_t in_size = iov_size(b->elem->in_sg, b->elem->in_num);
        // With 8 bytes or less there is room for the status at most, so the buffer is answered
        // without reading. This also keeps the subtraction below from reaching zero or wrapping.
        if (!st->active || in_size <= 8) {
            return_rx_buffer(st, b);
            continue;
        }
        // A period of 0 (never set by a sane guest) fills the whole buffer.
        uint64_t max = in_size - 8;
        // The limit never exceeds in_size - 8, the size handle_xfer allocated for data, so reads
        // stay inside it. An element of 4104 bytes with a period of 2048 is returned after 2048
        // bytes, not 4096.
        uint64_t limit = st->params.period_bytes ? MIN((uint64_t)st->params.period_bytes, max) : max;
        bool stalled = false;
        while (b->size < limit) {
            // If 1500 of 2048 bytes are available, the first call reads those and stalls; the next
            // one asks for the remaining 548 at data + 1500.
            size_t want = (size_t)MIN((uint64_t)MAX(available, 0), limit - b->size);
            size_t got = want ? audio_be_read(s->audio_be, st->in, b->data + b->size, want) : 0;
            if (!got) {
                stalled = true;
                break;
            }
            b->size += got;
            available -= (int)got;
            if (b->size >= limit) break;
            if (available <= 0) {
                stalled = true;
                break;
            }
        }
        if (stalled) return;
        return_rx_buffer(st, b);
        if (available <= 0) return;
    }
}

void vm_state_change(void *, bool running, RunState)
{
    if (running) {
        trace_virtio_snd_vm_state_running();
    } else {
        trace_virtio_snd_vm_state_stopped();
    }
}

// Copies 16 bytes, the configuration size that snd_realize passes to virtio_init; the two must
// change together. The last word is zero.
void get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtioSoundDevice *s = VIRTIO_SND(vdev);
    trace_virtio_snd_get_config(s, s->jacks, s->nstreams, s->chmaps);
    uint32_t c[4] = {GUINT32_TO_LE(s->jacks), GUINT32_TO_LE(s->nstreams), GUINT32_TO_LE(s->chmaps), 0};
    memcpy(config, c, sizeof(c));
}

uint64_t get_features(VirtIODevice *vdev, uint64_t features, Error **)
{
    VirtioSoundDevice *s = VIRTIO_SND(vdev);
    trace_virtio_snd_get_features(s, (unsigned long long)(features | s->features));
    return features | s->features;
}

void snd_unrealize(DeviceState *dev);

// Checks the counts before allocating anything, so those failures just return. Once the tables,
// queues and locks exist, a failure goes through snd_unrealize, which copes with streams that were
// not yet prepared.
void snd_realize(DeviceState *dev, Error **errp)
{
    VirtioSoundDevice *s = VIRTIO_SND(dev);
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    trace_virtio_snd_realize(s);
    if (s->jacks > 8) {
        error_setg(errp, "Invalid number of jacks: %u", s->jacks);
        return;
    }
    if (s->nstreams < 1 || s->nstreams > 10) {
        error_setg(errp, "Invalid number of streams: %u", s->nstreams);
        return;
    }
    if (s->chmaps > 18) {
        error_setg(errp, "Invalid number of channel maps: %u", s->chmaps);
        return;
    }
    if (!audio_be_check(&s->audio_be, errp)) return;
    s->vmstate = yavo_add_vm_change_state_handler(vm_state_change, s);
    s->streams = g_new0(VirtioSoundStream *, s->nstreams);
    s->pcm_params = g_new0(VirtioSndPcmSetParams, s->nstreams);
    virtio_init(vdev, VIRTIO_ID_SOUND, 16);
    s->features |= 1ull << VIRTIO_F_VERSION_1;
    s->queues[CTRL] = virtio_add_queue(vdev, kQueueSize, handle_ctrl);
    s->queues[EVENT] = virtio_add_queue(vdev, kQueueSize, handle_event);
    s->queues[TX] = virtio_add_queue(vdev, kQueueSize, handle_tx);
    s->queues[RX] = virtio_add_queue(vdev, kQueueSize, handle_rx);
    // The mutex and the lists must be ready before the stream loop below: if a stream fails there,
    // snd_unrealize may run process_cmdq, which uses them.
    yavo_mutex_init(&s->cmdq_mutex);
    g_queue_init(&s->cmdq);
    g_queue_init(&s->invalid);
    // Format 5 is S16 and rate 7 is 48000 Hz. With 2 channels a frame is 4 bytes, so a period of
    // 2048 bytes is 512 frames, about 10.7 ms, and the buffer holds four periods.
    VirtioSndPcmSetParams def = {};
    def.buffer_bytes = 8192;
    def.period_bytes = 2048;
    def.channels = 2;
    def.format = 5;
    def.rate = 7;
    // Each stream gets parameters and a voice here, so a guest may ask for stream information or
    // start a stream without preparing it first.
    for (uint32_t i = 0; i < s->nstreams; i++) {
        uint32_t st = set_pcm_params(s, i, &def);
        if (st != VIRTIO_SND_S_OK) {
            error_setg(errp, "Can't initialize stream params, device responded with %s.", print_code(st));
            snd_unrealize(dev);
            return;
        }
        st = pcm_prepare(s, i);
        if (st != VIRTIO_SND_S_OK) {
            error_setg(errp, "Can't prepare streams, device responded with %s.", print_code(st));
            snd_unrealize(dev);
            return;
        }
    }
}

// Also the cleanup path of snd_realize, hence the checks for missing streams and queues. The order
// matters: pending commands and held buffers are answered while the virtqueues still exist, and
// voices are closed before the streams their callbacks point to are freed.
void snd_unrealize(DeviceState *dev)
{
    VirtioSoundDevice *s = VIRTIO_SND(dev);
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    if (s->vmstate) {
        yavo_del_vm_change_state_handler(s->vmstate);
        s->vmstate = nullptr;
    }
    trace_virtio_snd_unrealize(s);
    for (uint32_t i = 0; s->streams && i < s->nstreams; i++) {
        VirtioSoundStream *st = s->streams[i];
        if (!st) continue;
        process_cmdq(s);
        stream_flush(st);
        if (st->out) audio_be_close_out(s->audio_be, st->out);
        if (st->in) audio_be_close_in(s->audio_be, st->in);
        yavo_mutex_destroy(&st->lock);
        g_free(st);
        s->streams[i] = nullptr;
    }
    g_free(s->streams);
    // Cleared so that stream_get, pcm_prepare and snd_reset see that the table is gone instead of
    // using freed memory.
    s->streams = nullptr;
    g_free(s->pcm_params);
    s->pcm_params = nullptr;
    yavo_mutex_destroy(&s->cmdq_mutex);
    for (VirtQueue *&q : s->queues) {
        if (q) virtio_delete_queue(q);
        q = nullptr;
    }
    virtio_cleanup(vdev);
}

// Discards pending commands and held buffers. Stream objects, parameters, voices and the active
// flags are left as they were.
void snd_reset(VirtIODevice *vdev)
{
    VirtioSoundDevice *s = VIRTIO_SND(vdev);
    // handle_xfer empties this list before it returns, so an entry here would mean that rule was
    // broken.
    assert(g_queue_is_empty(&s->invalid) && "invalid list answered in its handler");
    {
        YavoMutexGuard g(&s->cmdq_mutex);
        // Freed without a push, like the stream buffers below: these elements belong to the rings
        // from before the reset.
        while (VirtioSoundRequest *r = (VirtioSoundRequest *)g_queue_pop_head(&s->cmdq)) {
            g_free(r->elem);
            g_free(r);
        }
    }
    for (uint32_t i = 0; s->streams && i < s->nstreams; i++) {
        if (s->streams[i]) stream_drop_buffers(s->streams[i]);
    }
}

const DeviceProperty snd_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", VirtioSoundDevice, audio_be),
    DEFINE_PROP_UINT32("jacks", VirtioSoundDevice, jacks, 0),
    DEFINE_PROP_UINT32("streams", VirtioSoundDevice, nstreams, 2),
    DEFINE_PROP_UINT32("chmaps", VirtioSoundDevice, chmaps, 0),
};

// Held buffers point into guest rings and voices run on host time: a
// machine with this device is not saved or migrated.
const SavedStateDescription vmstate_virtio_snd = {
    .name = TYPE_VIRTIO_SND,
    .not_migratable = true,
};

void snd_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, snd_properties);
    dc->categories |= 1ull << DEVICE_CATEGORY_SOUND;
    dc->vmsd = &vmstate_virtio_snd;
    vdc->realize = snd_realize;
    vdc->unrealize = snd_unrealize;
    vdc->get_config = get_config;
    vdc->get_features = get_features;
    vdc->reset = snd_reset;
}

void virtio_snd_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_SND,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtioSoundDevice),
        .class_init = snd_class_init,
    };
    type_register_static(&info);
}

}  // namespace

type_init(virtio_snd_register_types)
