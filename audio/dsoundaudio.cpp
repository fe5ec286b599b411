// The "dsound" driver: plays and captures through the host's sound server
// (PulseAudio, asynchronous API on its own threaded main loop). Without a
// reachable server realize fails, so as a default candidate the back end
// becomes "none".
#include <pulse/pulseaudio.h>
#include <string.h>

#include "audio/audio_int.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Joins the mixing engine to a PulseAudio server: realize starts a threaded main loop and waits
// for the context, then each hardware voice opens one stream on that shared connection. The state
// callbacks run on the loop's thread and only signal it, so that the waits in realize and
// wait_stream_ready wake and look at the state again. Output is written into memory the stream
// lends out and takes back; input is read in pieces from a fragment that stays peeked between
// calls. Streams are created corked and run once an enable operation uncorks them. Calls that
// change a stream hold the loop's lock, and streams close before the connection does.
struct AudioDsoundBackend {
    AudioMixengBackend parent_obj;
    pa_threaded_mainloop *mainloop;
    pa_context *context;  // playback and capture share the connection
    bool capture;         // a capture side exists
};

// hw has to stay the first member: the engine allocates voice_size_out bytes, handles the block as
// an AudioHardwareOutput, and the operations below cast that pointer back.
struct DsoundVoiceOut {
    AudioHardwareOutput hw;
    pa_stream *stream;
    bool first_time;
};

// The same layout rule holds here: hw comes first, because the engine knows the block only as an
// AudioHardwareInput.
struct DsoundVoiceIn {
    AudioHardwareInput hw;
    pa_stream *stream;
    bool first_time;
    // The fragment last peeked and not yet dropped, or null. Its memory belongs to the stream, so
    // the pointer is invalid after pa_stream_drop.
    const void *peek;
    // Both are in bytes: peek_len is cut down to whole frames, and peek_off is the part the engine
    // has already taken.
    size_t peek_len, peek_off;
};

#define AUDIO_DSOUND(obj) OBJECT_CHECK(AudioDsoundBackend, (obj), "audio-dsound")

AudioDsoundBackend *be_of(AudioMixengBackend *s)
{
    return AUDIO_DSOUND(s);
}

// Adds the context's last error to the message, so it belongs directly after the failed call and
// needs a context that exists.
void dsound_logerr(AudioDsoundBackend *d, const char *msg)
{
    error_printf("dsound: %s Reason: %s\n", msg, pa_strerror(pa_context_errno(d->context)));
}

// The loop's thread holds the lock while it runs callbacks, so the waiter goes on only after this
// has returned. The 0 means that the loop does not wait for the waiter to acknowledge.
void context_state_cb(pa_context *, void *userdata)
{
    pa_threaded_mainloop_signal((pa_threaded_mainloop *)userdata, 0);
}

void stream_state_cb(pa_stream *, void *userdata)
{
    pa_threaded_mainloop_signal((pa_threaded_mainloop *)userdata, 0);
}

void stream_request_cb(pa_stream *, size_t, void *userdata)
{
    pa_threaded_mainloop_signal((pa_threaded_mainloop *)userdata, 0);
}

// Signedness is not kept: S8 asks for U8, U16 for S16 and U32 for S32. That works because
// settings_from_spec reports the chosen form back, and the engine then produces that form.
bool sample_spec_from(const AudioSettings *as, pa_sample_spec *ss)
{
    switch (as->fmt) {
    case AUDIO_FORMAT_U8:
    case AUDIO_FORMAT_S8:
        ss->format = PA_SAMPLE_U8;
        break;
    case AUDIO_FORMAT_U16:
    case AUDIO_FORMAT_S16:
        ss->format = PA_SAMPLE_S16LE;
        break;
    case AUDIO_FORMAT_U32:
    case AUDIO_FORMAT_S32:
        ss->format = PA_SAMPLE_S32LE;
        break;
    case AUDIO_FORMAT_F32:
        ss->format = PA_SAMPLE_FLOAT32LE;
        break;
    default:
        error_report("dsound: Internal logic error: Bad audio format %d", as->fmt);
        return false;
    }
    ss->rate = (uint32_t)as->freq;
    ss->channels = (uint8_t)as->nchannels;
    return true;
}

// The format the stream really plays, as the mixing engine must produce it.
void settings_from_spec(const pa_sample_spec *ss, AudioSettings *as)
{
    as->freq = (int)ss->rate;
    as->nchannels = ss->channels;
    // The multi-byte formats sample_spec_from asks for are all little-endian, so the byte order is
    // fixed here whatever the card asked for.
    as->endianness = 0;
    switch (ss->format) {
    case PA_SAMPLE_U8:
        as->fmt = AUDIO_FORMAT_U8;
        break;
    case PA_SAMPLE_S32LE:
        as->fmt = AUDIO_FORMAT_S32;
        break;
    case PA_SAMPLE_FLOAT32LE:
        as->fmt = AUDIO_FORMAT_F32;
        break;
    default:
        // S16LE, the remaining format that sample_spec_from can ask for, is handled here.
        as->fmt = AUDIO_FORMAT_S16;
        break;
    }
}

// Waits, with the loop locked, until the stream leaves its creating state.
bool wait_stream_ready(AudioDsoundBackend *d, pa_stream *st)
{
    // The wait gives up the lock while it sleeps, and a signal may come from the context or
    // another stream, so the state is read afresh on each round.
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(st);
        if (state == PA_STREAM_READY) {
            return true;
        }
        // A failed or terminated stream never becomes ready; without this exit the wait would have
        // nothing left to wake it.
        if (!PA_STREAM_IS_GOOD(state)) {
            return false;
        }
        pa_threaded_mainloop_wait(d->mainloop);
    }
}

// Returns a stream that is ready but still corked, or null after an error, with the lock released
// in both cases. kind appears only in the messages.
pa_stream *create_stream(AudioDsoundBackend *d, const AudioSettings *as, bool out, uint32_t bytes,
                         const char *kind)
{
    pa_sample_spec ss;
    // The library's own check turns down rates and channel counts it cannot handle before a stream
    // is made from them.
    if (!sample_spec_from(as, &ss) || !pa_sample_spec_valid(&ss)) {
        return nullptr;
    }
    pa_threaded_mainloop_lock(d->mainloop);
    pa_stream *st = pa_stream_new(d->context, out ? "playback" : "capture", &ss, nullptr);
    if (!st) {
        error_printf("dsound: Could not initialize %s: Could not create %s buffer Reason: %s\n", kind,
                     out ? "playback" : "capture", pa_strerror(pa_context_errno(d->context)));
        pa_threaded_mainloop_unlock(d->mainloop);
        return nullptr;
    }
    // Has to be in place before wait_stream_ready sleeps, since this callback is what wakes it.
    pa_stream_set_state_callback(st, stream_state_cb, d->mainloop);
    pa_buffer_attr ba;
    // All bits set makes each field (uint32_t)-1, which PulseAudio reads as "let the server
    // choose". Only the two fields set below ask for something definite.
    memset(&ba, 0xff, sizeof(ba));
    ba.tlength = bytes;
    // Counts for recording only, as tlength does for playback. A buffer of 4096 bytes asks for
    // fragments of 1024, so captured sound arrives before a whole buffer has filled.
    ba.fragsize = bytes / 4;
    // Starting corked keeps the stream silent until cork() is called for it; the latency flag lets
    // the server adjust the device so that the requested buffer size is met overall.
    pa_stream_flags_t flags =
        (pa_stream_flags_t)(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE);
    int r = out ? pa_stream_connect_playback(st, nullptr, &ba, flags, nullptr, nullptr)
                : pa_stream_connect_record(st, nullptr, &ba, flags);
    if (r < 0 || !wait_stream_ready(d, st)) {
        error_printf("dsound: Could not initialize %s: Could not create %s buffer Reason: %s\n", kind,
                     out ? "playback" : "capture", pa_strerror(pa_context_errno(d->context)));
        pa_stream_unref(st);
        pa_threaded_mainloop_unlock(d->mainloop);
        return nullptr;
    }
    pa_threaded_mainloop_unlock(d->mainloop);
    return st;
}

// Clears the caller's pointer, so a second call does nothing. The driver's finaliser and the
// engine both reach this for the same voice.
void destroy_stream(AudioDsoundBackend *d, pa_stream **st)
{
    if (!*st) {
        return;
    }
    // The lock keeps the loop's thread away from the stream while it is disconnected and released.
    pa_threaded_mainloop_lock(d->mainloop);
    pa_stream_disconnect(*st);
    pa_stream_unref(*st);
    pa_threaded_mainloop_unlock(d->mainloop);
    *st = nullptr;
}

// Opens the stream first and then describes the voice from it. The engine relies on hw->info and
// hw->samples after a return of 0, and on nothing being left open after -1.
int dsound_init_out(AudioHardwareOutput *hw, const AudioSettings *as)
{
    DsoundVoiceOut *v = (DsoundVoiceOut *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    if (!d->context) {
        error_report("dsound: Attempt to initialize voice without DirectSound object");
        return -1;
    }
    uint32_t bytes = audio_buffer_bytes(audio_pdo_out(hw->s->dev), as, 92880);
    v->stream = create_stream(d, as, true, bytes, "DAC");
    if (!v->stream) {
        return -1;
    }
    AudioSettings obt;
    settings_from_spec(pa_stream_get_sample_spec(v->stream), &obt);
    // Taken from the stream and not from as: for a U16 request the stream plays S16, and the
    // engine picks its clip function from hw->info.
    audio_pcm_init_info(&hw->info, &obt);
    v->first_time = true;
    // Only a warning: the division below drops the part of a frame that is left over.
    if (bytes % (uint32_t)hw->info.bytes_per_frame) {
        warn_report("dsound: GetCaps returned misaligned buffer size %ld, alignment %d", (long)bytes,
                    hw->info.bytes_per_frame);
    }
    hw->size_emul = bytes;
    // The engine sizes its mix ring from this: 16384 bytes of 16-bit stereo, at 4 bytes a frame,
    // make 4096 frames.
    hw->samples = bytes / (uint32_t)hw->info.bytes_per_frame;
    return 0;
}

void dsound_fini_out(AudioHardwareOutput *hw)
{
    destroy_stream(be_of(hw->s), &((DsoundVoiceOut *)hw)->stream);
}

// Gives the room in bytes. An error counts as no room, so the engine asks the cards for no data in
// this pass and tries again in the next.
size_t dsound_buffer_get_free(AudioHardwareOutput *hw)
{
    DsoundVoiceOut *v = (DsoundVoiceOut *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    if (!v->stream) {
        return 0;
    }
    pa_threaded_mainloop_lock(d->mainloop);
    size_t n = pa_stream_writable_size(v->stream);
    pa_threaded_mainloop_unlock(d->mainloop);
    if (n == (size_t)-1) {
        dsound_logerr(d, "Could not get playback buffer position");
        return 0;
    }
    v->first_time = false;
    // Rounds down to whole frames: 1023 writable bytes at 4 bytes a frame become 1020.
    return n - n % (size_t)hw->info.bytes_per_frame;
}

// Takes the wanted bytes in *size and returns there what the lent block can hold, in whole frames;
// null comes with 0. A block that is returned must go to dsound_put_buffer_out.
void *dsound_get_buffer_out(AudioHardwareOutput *hw, size_t *size)
{
    DsoundVoiceOut *v = (DsoundVoiceOut *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    void *data = nullptr;
    size_t req = *size;
    pa_threaded_mainloop_lock(d->mainloop);
    size_t writable = v->stream ? pa_stream_writable_size(v->stream) : 0;
    if (writable == (size_t)-1) {
        writable = 0;
    }
    req = req < writable ? req : writable;
    req -= req % (size_t)hw->info.bytes_per_frame;
    // begin_write may change req to the size of the block it offers, which is why req is rounded
    // to frames a second time below.
    if (req && pa_stream_begin_write(v->stream, &data, &req) < 0) {
        data = nullptr;
        req = 0;
    }
    pa_threaded_mainloop_unlock(d->mainloop);
    if (req && !data) {
        req = 0;
    }
    req -= req % (size_t)hw->info.bytes_per_frame;
    // The block is smaller than one frame. The write already begun has to be cancelled, as the
    // caller sees a size of 0 and will not hand the block back.
    if (!req && data) {
        pa_threaded_mainloop_lock(d->mainloop);
        pa_stream_cancel_write(v->stream);
        pa_threaded_mainloop_unlock(d->mainloop);
        data = nullptr;
    }
    *size = req;
    return data;
}

// Commits the block from dsound_get_buffer_out; size may be less than was lent. A return of 0
// makes audio_pcm_hw_run_out stop and keep those frames in the mix ring for a later pass.
size_t dsound_put_buffer_out(AudioHardwareOutput *hw, void *buf, size_t size)
{
    DsoundVoiceOut *v = (DsoundVoiceOut *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    if (!buf || !size) {
        return 0;
    }
    pa_threaded_mainloop_lock(d->mainloop);
    int r = pa_stream_write(v->stream, buf, size, nullptr, 0, PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(d->mainloop);
    if (r < 0) {
        dsound_logerr(d, "Could not unlock playback buffer");
        error_report("dsound: Failed to unlock buffer");
        return 0;
    }
    return size;
}

// on means "let it run", the reverse of PulseAudio's cork argument. The call does not wait for the
// server: dropping the operation's reference leaves the request under way.
void cork(AudioDsoundBackend *d, pa_stream *st, bool on)
{
    pa_threaded_mainloop_lock(d->mainloop);
    pa_operation *op = pa_stream_cork(st, on ? 0 : 1, nullptr, nullptr);
    if (op) {
        pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(d->mainloop);
}

void dsound_enable_out(AudioHardwareOutput *hw, bool on)
{
    DsoundVoiceOut *v = (DsoundVoiceOut *)hw;
    if (!v->stream) {
        error_report("dsound: Attempt to control voice without a buffer");
        return;
    }
    cork(be_of(hw->s), v->stream, on);
}

// Works like dsound_init_out, but also needs the capture side, which realize leaves out when the
// definition asks for 0 input voices.
int dsound_init_in(AudioHardwareInput *hw, const AudioSettings *as)
{
    DsoundVoiceIn *v = (DsoundVoiceIn *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    if (!d->context || !d->capture) {
        error_report("dsound: Attempt to initialize voice without DirectSoundCapture object");
        return -1;
    }
    uint32_t bytes = audio_buffer_bytes(audio_pdo_in(hw->s->dev), as, 92880);
    v->stream = create_stream(d, as, false, bytes, "ADC");
    if (!v->stream) {
        return -1;
    }
    AudioSettings obt;
    settings_from_spec(pa_stream_get_sample_spec(v->stream), &obt);
    audio_pcm_init_info(&hw->info, &obt);
    v->first_time = true;
    hw->size_emul = bytes;
    hw->samples = bytes / (uint32_t)hw->info.bytes_per_frame;
    return 0;
}

void dsound_fini_in(AudioHardwareInput *hw)
{
    DsoundVoiceIn *v = (DsoundVoiceIn *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    // A fragment still held is given back while the stream exists; once the stream is destroyed
    // the pointer would refer to memory that is gone.
    if (v->peek && v->stream) {
        pa_threaded_mainloop_lock(d->mainloop);
        pa_stream_drop(v->stream);
        pa_threaded_mainloop_unlock(d->mainloop);
        v->peek = nullptr;
    }
    destroy_stream(d, &v->stream);
}

// Lends a piece of the held fragment without copying. The piece stays valid until the fragment is
// dropped, which happens at the earliest in the next call here or in dsound_fini_in.
void *dsound_get_buffer_in(AudioHardwareInput *hw, size_t *size)
{
    DsoundVoiceIn *v = (DsoundVoiceIn *)hw;
    AudioDsoundBackend *d = be_of(hw->s);
    if (!v->stream) {
        *size = 0;
        return nullptr;
    }
    pa_threaded_mainloop_lock(d->mainloop);
    while (!v->peek || v->peek_off >= v->peek_len) {
        if (v->peek_len) {
            pa_stream_drop(v->stream);
            v->peek = nullptr;
            v->peek_len = v->peek_off = 0;
        }
        const void *data;
        size_t len;
        // Nothing to read. A size of 0 ends the engine's capture loop for this pass, and with a
        // length of 0 there is no fragment to drop.
        if (pa_stream_readable_size(v->stream) == 0 || pa_stream_peek(v->stream, &data, &len) < 0 || len == 0) {
            pa_threaded_mainloop_unlock(d->mainloop);
            *size = 0;
            return nullptr;
        }
        if (!data) {
            // A hole in the stream: skip it.
            pa_stream_drop(v->stream);
            continue;
        }
        v->peek = data;
        v->peek_len = len - len % (size_t)hw->info.bytes_per_frame;
        v->peek_off = 0;
    }
    pa_threaded_mainloop_unlock(d->mainloop);
    // A fragment of 1024 bytes with 1000 already taken offers 24, even if the caller asked for
    // 4096; the engine calls again for more.
    size_t avail = v->peek_len - v->peek_off;
    *size = *size < avail ? *size : avail;
    *size -= *size % (size_t)hw->info.bytes_per_frame;
    return (uint8_t *)v->peek + v->peek_off;
}

// Only moves the offset. The fragment itself is dropped by the next dsound_get_buffer_in, once its
// end has been reached.
void dsound_put_buffer_in(AudioHardwareInput *hw, void *, size_t size)
{
    DsoundVoiceIn *v = (DsoundVoiceIn *)hw;
    v->peek_off += size;
}

void dsound_enable_in(AudioHardwareInput *hw, bool on)
{
    DsoundVoiceIn *v = (DsoundVoiceIn *)hw;
    if (!v->stream) {
        error_report("dsound: Attempt to control capture voice without a buffer");
        return;
    }
    cork(be_of(hw->s), v->stream, on);
}

// On failure the loop and context made so far stay in d, and audio_dsound_finalize releases them;
// the early returns therefore only have to give up the lock.
bool audio_dsound_realize(AudioBackend *be, Audiodev *dev, Error **errp)
{
    AudioDsoundBackend *d = AUDIO_DSOUND(be);
    if (!audio_mixeng_backend_realize(be, dev, errp)) {
        return false;
    }
    assert(dev->driver == AUDIODEV_DRIVER_DSOUND);
    d->mainloop = pa_threaded_mainloop_new();
    if (!d->mainloop) {
        error_setg(errp, "%s: %s", "Could not initialize COM", "no main loop");
        return false;
    }
    d->context = pa_context_new(pa_threaded_mainloop_get_api(d->mainloop), audio_application_name());
    if (!d->context) {
        error_setg(errp, "%s: %s", "Could not create DirectSound instance", "no context");
        return false;
    }
    pa_context_set_state_callback(d->context, context_state_cb, d->mainloop);
    // NOAUTOSPAWN keeps the library from starting a server of its own, so a host without one gets
    // an error here.
    if (pa_context_connect(d->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        error_setg(errp, "%s: %s", "Could not create DirectSound instance", pa_strerror(pa_context_errno(d->context)));
        return false;
    }
    // Taken before the thread starts, so that no state change can be signalled between reading the
    // state and starting to wait for the next one.
    pa_threaded_mainloop_lock(d->mainloop);
    if (pa_threaded_mainloop_start(d->mainloop) < 0) {
        pa_threaded_mainloop_unlock(d->mainloop);
        error_setg(errp, "%s: %s", "Could not initialize DirectSound", "the main loop did not start");
        return false;
    }
    for (;;) {
        pa_context_state_t state = pa_context_get_state(d->context);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            error_setg(errp, "%s: %s", "Could not create DirectSound instance",
                       pa_strerror(pa_context_errno(d->context)));
            pa_threaded_mainloop_unlock(d->mainloop);
            return false;
        }
        pa_threaded_mainloop_wait(d->mainloop);
    }
    pa_threaded_mainloop_unlock(d->mainloop);
    AudiodevPerDirectionOptions *in = audio_pdo_in(dev);
    // An in.voices of 0 given in the definition creates no capture side.
    d->capture = !(in->has_voices && in->voices == 0);
    return true;
}

void audio_dsound_finalize(Object *obj)
{
    AudioDsoundBackend *d = AUDIO_DSOUND(obj);
    AudioMixengBackend *s = &d->parent_obj;
    // The streams go first (the mixing engine's finaliser, which runs after
    // this one, then finds them closed), then the connection.
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)l->data;
        if (hw->enabled) {
            dsound_enable_out(hw, false);
            // Cleared so that the engine's finaliser does not call the enable operation on a
            // stream that no longer exists.
            hw->enabled = false;
        }
        dsound_fini_out(hw);
    }
    for (GSList *l = s->hw_head_in; l; l = l->next) {
        AudioHardwareInput *hw = (AudioHardwareInput *)l->data;
        hw->enabled = false;
        dsound_fini_in(hw);
    }
    // Stopping waits for the loop's thread to end, so the lock must not be held here. After it no
    // callback can run while the context is taken down.
    if (d->mainloop) {
        pa_threaded_mainloop_stop(d->mainloop);
    }
    if (d->context) {
        pa_context_disconnect(d->context);
        pa_context_unref(d->context);
        d->context = nullptr;
    }
    // Freed last, because the context was built on this loop's API.
    if (d->mainloop) {
        pa_threaded_mainloop_free(d->mainloop);
        d->mainloop = nullptr;
    }
}

void audio_dsound_instance_init(Object *) {}

void dsound_class_init(ObjectClass *oc, void *)
{
    AudioMixengBackendClass *k = AUDIO_MIXENG_BACKEND_CLASS(oc);
    AUDIO_BACKEND_CLASS(oc)->realize = audio_dsound_realize;
    k->max_voices_out = 2147483647;
    // A single capture voice: audio_mixeng_backend_realize lowers a larger request to this.
    k->max_voices_in = 1;
    k->voice_size_out = sizeof(DsoundVoiceOut);
    k->voice_size_in = sizeof(DsoundVoiceIn);
    k->init_out = dsound_init_out;
    k->fini_out = dsound_fini_out;
    // Reached when the mixing engine is off; this and the generic read go through the get and put
    // operations set here. With no volume operation set, the engine scales the frames itself.
    k->write = audio_generic_write;
    k->buffer_get_free = dsound_buffer_get_free;
    k->get_buffer_out = dsound_get_buffer_out;
    k->put_buffer_out = dsound_put_buffer_out;
    k->enable_out = dsound_enable_out;
    k->init_in = dsound_init_in;
    k->fini_in = dsound_fini_in;
    k->read = audio_generic_read;
    k->get_buffer_in = dsound_get_buffer_in;
    k->put_buffer_in = dsound_put_buffer_in;
    k->enable_in = dsound_enable_in;
}

const TypeDescriptor dsound_info = {
    .name = "audio-dsound",
    .parent = TYPE_AUDIO_MIXENG_BACKEND,
    .instance_size = sizeof(AudioDsoundBackend),
    .instance_init = audio_dsound_instance_init,
    .instance_finalize = audio_dsound_finalize,
    .class_init = dsound_class_init,
};

void dsound_register_types(void)
{
    type_register_static(&dsound_info);
}

}  // namespace

type_init(dsound_register_types)
