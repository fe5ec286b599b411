// The mixing-engine back end: voices, hardware voices, the generic buffer
// helpers of the drivers, the timer and the mixing pass, capture voices.
#include <assert.h>
#include <glib.h>
#include <string.h>

#include "audio/audio-trace.h"
#include "audio/audio_int.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "yapi/yapi-types-audio.h"

namespace {

// Carries sound between the cards' voices and hardware voices. For playback, a card's frames are
// converted, resampled and added to a mix ring; each timer pass clips what all voices have reached
// into the driver's buffer, feeds it to capture taps and clears it. Recording fills a conversion
// ring that each voice reads at its own pace. Voice counters are in hardware frames, measured from
// a base that moves with every pass. Opening a voice finds or creates its hardware voice, and
// closing the last one frees it. With mixing_engine off, cards reach the driver's read and write
// directly.
size_t min_sz(size_t a, size_t b)
{
    return a < b ? a : b;
}

AudiodevPerDirectionOptions *pdo_out(AudioMixengBackend *s)
{
    return audio_pdo_out(s->dev);
}

AudiodevPerDirectionOptions *pdo_in(AudioMixengBackend *s)
{
    return audio_pdo_in(s->dev);
}

// ---------------------------------------------------------------------------
// Timer

bool audio_hw_enabled(AudioMixengBackend *s)
{
    // Capture voices are in neither list and need no check, since their enabled flag follows the
    // outputs that feed them.
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        if (((AudioHardwareOutput *)l->data)->enabled) {
            return true;
        }
    }
    for (GSList *l = s->hw_head_in; l; l = l->next) {
        if (((AudioHardwareInput *)l->data)->enabled) {
            return true;
        }
    }
    return false;
}

// To be called after an enabled flag may have changed: it arms the next pass while a hardware
// voice is enabled and removes the timer otherwise.
void audio_reset_timer(AudioMixengBackend *s)
{
    if (audio_hw_enabled(s)) {
        int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
        timer_mod_anticipate_ns(&s->ts, now + (int64_t)s->period_ticks);
        // timer_last is set only when the timer starts up, so the first delay measured in
        // audio_timer does not include the time it stood still.
        if (!s->timer_running) {
            s->timer_running = true;
            s->timer_last = now;
            trace_audio_timer_start((int)(s->period_ticks / 1000000));
        }
    } else {
        timer_del(&s->ts);
        if (s->timer_running) {
            s->timer_running = false;
            trace_audio_timer_stop();
        }
    }
}

// Arms the timer again only after the pass, because the pass itself may disable the last hardware
// voice.
void audio_timer(void *opaque)
{
    AudioMixengBackend *s = (AudioMixengBackend *)opaque;
    int64_t now = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    int64_t diff = now - s->timer_last;
    // Half a period of lateness is tolerated: with a period of 10 ms, a gap of more than 15 ms is
    // traced.
    if (diff > (int64_t)(s->period_ticks * 3 / 2)) {
        trace_audio_timer_delayed((int)(diff / 1000000));
    }
    s->timer_last = now;
    audio_run(s, "timer");
    audio_reset_timer(s);
}

// ---------------------------------------------------------------------------
// Capture voices

void audio_notify_capture(AudioCaptureVoice *cap, int cmd)
{
    trace_audio_notify_capture(cmd);
    for (GSList *l = cap->cb_head; l; l = l->next) {
        AudioCaptureClient *cb = (AudioCaptureClient *)l->data;
        cb->ops.notify(cb->opaque, cmd);
    }
}

// Clients are told about changes only, so a second hardware voice starting up causes no second
// enable message.
void audio_capture_maybe_changed(AudioCaptureVoice *cap, bool enabled)
{
    if (cap->hw.enabled != enabled) {
        cap->hw.enabled = enabled;
        audio_notify_capture(cap, enabled ? AUD_CNOTIFY_ENABLE : AUD_CNOTIFY_DISABLE);
    }
}

// A capture voice counts as enabled while at least one of its taps is active.
void audio_recalc_and_notify_capture(AudioCaptureVoice *cap)
{
    bool enabled = false;
    for (GSList *l = cap->hw.sw_head; l; l = l->next) {
        if (((AudioOutputVoice *)l->data)->active) {
            enabled = true;
            break;
        }
    }
    audio_capture_maybe_changed(cap, enabled);
}

// Removes each tap of this hardware voice from both lists it is in, the voice's cap_head and the
// capture voice's sw_head, before freeing it.
void audio_detach_capture(AudioHardwareOutput *hw)
{
    while (hw->cap_head) {
        AudioCaptureTap *sc = (AudioCaptureTap *)hw->cap_head->data;
        hw->cap_head = g_slist_remove(hw->cap_head, sc);
        AudioCaptureVoice *cap = sc->cap;
        // Read before the tap is freed. The recalculation has to come after the tap has left
        // sw_head, or it would still be counted.
        bool was_active = sc->sw.active;
        cap->hw.sw_head = g_slist_remove(cap->hw.sw_head, &sc->sw);
        st_rate_stop(sc->sw.rate);
        g_free(sc->sw.name);
        g_free(sc);
        if (was_active) {
            audio_recalc_and_notify_capture(cap);
        }
    }
}

// Gives the hardware voice one tap for each capture voice. Old taps are removed first, so
// add_capture can call this again for voices that already have some.
void audio_attach_capture(AudioHardwareOutput *hw)
{
    AudioMixengBackend *s = hw->s;
    audio_detach_capture(hw);
    for (GSList *l = s->cap_head; l; l = l->next) {
        AudioCaptureVoice *cap = (AudioCaptureVoice *)l->data;
        AudioCaptureTap *sc = g_new0(AudioCaptureTap, 1);
        sc->cap = cap;
        AudioOutputVoice *sw = &sc->sw;
        sw->s = s;
        sw->hw = &cap->hw;
        // The tap's input is the mixed sound, so it takes the hardware voice's format and converts
        // from that rate to the capture voice's.
        sw->info = hw->info;
        sw->empty = true;
        sw->active = hw->enabled;
        sw->conv = mixeng_conv[0][0][0][0];  // unused: taps take frames
        // Unity gain, the same value vol_from gives for a volume of 255.
        sw->vol.l = sw->vol.r = 1LL << 32;
        sw->rate = st_rate_start(hw->info.freq, cap->hw.info.freq);
        sw->name = g_strdup_printf("for %p %d,%s,%d", (void *)hw, hw->info.freq, AudioFormat_str(hw->info.fmt),
                                   hw->info.nchannels);
        cap->hw.sw_head = g_slist_prepend(cap->hw.sw_head, sw);
        hw->cap_head = g_slist_prepend(hw->cap_head, sc);
        if (sw->active && !cap->hw.enabled) {
            audio_capture_maybe_changed(cap, true);
        }
    }
}

// ---------------------------------------------------------------------------
// Output voices

size_t audio_pcm_hw_get_live_out(AudioHardwareOutput *hw, int *nb_live)
{
    // The slowest voice decides: if one voice is 300 frames ahead and another 100, only the first
    // 100 frames hold everyone's sound and may be played.
    size_t m = SIZE_MAX;
    int nb = 0;
    for (GSList *l = hw->sw_head; l; l = l->next) {
        AudioOutputVoice *sw = (AudioOutputVoice *)l->data;
        // A stopped voice still counts until its last frames are played. An active voice with
        // nothing mixed brings the result down to 0 and so holds the others back.
        if (sw->active || !sw->empty) {
            m = min_sz(m, sw->total_hw_samples_mixed);
            nb++;
        }
    }
    if (nb_live) {
        *nb_live = nb;
    }
    if (!nb) {
        return 0;
    }
    // No voice can be further ahead than the ring is long; a larger count is reported and nothing
    // is played from it.
    if (m > hw->mix_buf.size) {
        error_report("%s: live=%zu hw->mix_buf.size=%zu", "audio_pcm_hw_get_live_out", m, hw->mix_buf.size);
        return 0;
    }
    return m;
}

// Resamples the voice's resample buffer into the ring from (pos + live).
void audio_pcm_sw_resample_out(AudioOutputVoice *sw, size_t frames_in_max, size_t frames_out_max,
                               size_t *total_in, size_t *total_out)
{
    AudioSampleBuffer *mix = &sw->hw->mix_buf;
    size_t live = sw->total_hw_samples_mixed;
    size_t pos = (mix->pos + live) % mix->size;
    size_t in = 0, out = 0;
    size_t frames_in = frames_in_max, frames_out = frames_out_max;
    // The first run stops at the ring's end. In a ring of 1024 frames with pos at 1000 it can
    // place 24, and the second run continues from the ring's start.
    size_t room = min_sz(frames_out, mix->size - pos);
    size_t isamp = frames_in, osamp = room;
    // isamp and osamp go in as the frames at hand and the room, and come back as the frames used
    // and made. The output is added to what other voices have already mixed there.
    st_rate_flow_mix(sw->rate, sw->resample_buf.buffer, mix->buffer + pos, &isamp, &osamp);
    in += isamp;
    out += osamp;
    // A second run is needed only if input and room are left and the first one really reached the
    // end; a converter that stopped early for lack of input would leave a gap otherwise.
    if (in < frames_in && out < frames_out && pos + osamp >= mix->size) {
        isamp = frames_in - in;
        osamp = frames_out - out;
        st_rate_flow_mix(sw->rate, sw->resample_buf.buffer + in, mix->buffer, &isamp, &osamp);
        in += isamp;
        out += osamp;
    }
    *total_in = in;
    *total_out = out;
}

// Returns how many bytes of buf were used, which may be fewer than len or 0; the caller still owns
// the rest. Frames kept from an earlier call are not counted again.
size_t audio_pcm_sw_write(AudioOutputVoice *sw, const void *buf, size_t len)
{
    AudioHardwareOutput *hw = sw->hw;
    AudioMixengBackendClass *k = audio_mixeng_class(sw->s);
    size_t live = sw->total_hw_samples_mixed;
    if (live > hw->mix_buf.size) {
        error_report("%s: live=%zu hw->mix_buf.size=%zu", "audio_pcm_sw_write", live, hw->mix_buf.size);
        return 0;
    }
    if (live == hw->mix_buf.size) {
        trace_audio_out_full(sw->name, hw->mix_buf.size);
        return 0;
    }
    // Frames of the ring this voice has not filled yet.
    size_t dead = hw->mix_buf.size - live;
    // A driver that cannot tell its free space is treated as having practically no limit, and the
    // ring alone sets the bound.
    size_t hw_free = (k->buffer_get_free ? k->buffer_get_free(hw) : 2147483647) / (size_t)hw->info.bytes_per_frame;
    // Frames mixed but not yet played will use the driver's room first: space for 500 frames with
    // 200 waiting leaves 300 for new ones.
    hw_free = hw_free > live ? hw_free - live : 0;
    size_t frames_out = min_sz(dead, hw_free);
    // The room is in hardware frames; this turns it into the number of the card's frames needed to
    // fill it at the current conversion rate.
    size_t frames_in = st_rate_frames_in(sw->rate, (uint32_t)min_sz(frames_out, UINT32_MAX));
    // A frame left over from the last write counts as input at hand, on top of the whole frames in
    // buf.
    frames_in = min_sz(frames_in, len / (size_t)sw->info.bytes_per_frame + sw->resample_buf.pos);
    frames_in = min_sz(frames_in, sw->resample_buf.size);
    if (!frames_in) {
        return 0;
    }
    // 0 or 1: the number of frames at the front of the resample buffer that came from an earlier
    // write. New frames are converted in behind them.
    size_t kept = sw->resample_buf.pos;
    if (frames_in > kept) {
        sw->conv(sw->resample_buf.buffer + kept, buf, (int)(frames_in - kept));
        // Full volume leaves frames of an integer format as they are.
        if (!k->volume_out && !(sw->info.fmt != AUDIO_FORMAT_F32 && mixeng_volume_is_unity(&sw->vol))) {
            mixeng_volume(sw->resample_buf.buffer + kept, (int)(frames_in - kept), &sw->vol);
        }
    }
    size_t total_in, total_out;
    audio_pcm_sw_resample_out(sw, frames_in, frames_out, &total_in, &total_out);
    sw->total_hw_samples_mixed += total_out;
    sw->empty = sw->total_hw_samples_mixed == 0;
    // Upsampling can leave one frame unused, and it moves to the front for the next write. With
    // kept 1, frames_in 10 and total_in 9, the result is 9 + 1 - 1 = 9, exactly the new frames
    // taken from buf.
    if (frames_in - total_in == 1) {
        sw->resample_buf.buffer[0] = sw->resample_buf.buffer[total_in];
        total_in = total_in + 1 - kept;
        sw->resample_buf.pos = 1;
    } else if (total_in >= kept) {
        // The kept frame was reported in the call that brought it, so it is taken off here: 10
        // frames used with 1 kept means 9 from buf.
        total_in -= kept;
        sw->resample_buf.pos = 0;
    }
    return total_in * (size_t)sw->info.bytes_per_frame;
}

size_t audio_pcm_sw_read(AudioInputVoice *sw, void *buf, size_t len)
{
    AudioHardwareInput *hw = sw->hw;
    // Frames captured that this voice has not read yet. Both counters are rebased together in
    // audio_run_in, so their difference stays right.
    size_t live = hw->total_samples_captured - sw->total_hw_samples_acquired;
    if (!live) {
        return 0;
    }
    if (live > hw->conv_buf.size) {
        error_report("%s: live=%zu hw->conv_buf.size=%zu", "audio_pcm_sw_read", live, hw->conv_buf.size);
        return 0;
    }
    size_t frames_out_max = min_sz(len / (size_t)sw->info.bytes_per_frame, sw->resample_buf.size);
    // pos is where the next captured frame goes, and the oldest unread one lies live frames behind
    // it. Adding the size first avoids going below zero: size 1024, pos 10 and live 30 give 1004.
    size_t rpos = (hw->conv_buf.pos + hw->conv_buf.size - live) % hw->conv_buf.size;
    size_t in = 0, out = 0;
    size_t isamp = min_sz(live, hw->conv_buf.size - rpos), osamp = frames_out_max;
    st_rate_flow(sw->rate, hw->conv_buf.buffer + rpos, sw->resample_buf.buffer, &isamp, &osamp);
    in += isamp;
    out += osamp;
    // The unread frames wrap around the ring's end, so the remainder is taken from its start and
    // appended to the output made so far.
    if (in < live && out < frames_out_max && rpos + isamp >= hw->conv_buf.size) {
        isamp = live - in;
        osamp = frames_out_max - out;
        st_rate_flow(sw->rate, hw->conv_buf.buffer, sw->resample_buf.buffer + out, &isamp, &osamp);
        in += isamp;
        out += osamp;
    }
    if (!audio_mixeng_class(sw->s)->volume_in) {
        mixeng_volume(sw->resample_buf.buffer, (int)out, &sw->vol);
    }
    sw->clip(buf, sw->resample_buf.buffer, (int)out);
    // Counted in hardware frames, whereas the return value is in bytes of the card's own format
    // and rate.
    sw->total_hw_samples_acquired += in;
    return out * (size_t)sw->info.bytes_per_frame;
}

// Clears each pointer it frees, as the voice may live on: open_out sets it up again under fixed
// settings, and after a failed set-up close_out comes through here a second time.
void sw_fini_out(AudioOutputVoice *sw)
{
    g_free(sw->resample_buf.buffer);
    sw->resample_buf.buffer = nullptr;
    if (sw->rate) {
        st_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

void sw_fini_in(AudioInputVoice *sw)
{
    g_free(sw->resample_buf.buffer);
    sw->resample_buf.buffer = nullptr;
    if (sw->rate) {
        st_rate_stop(sw->rate);
        sw->rate = nullptr;
    }
    g_free(sw->name);
    sw->name = nullptr;
}

// Works out how many of the card's frames correspond to a full hardware ring, and refuses a rate
// so low that not even one does.
bool resample_size(size_t hwsize, int hwfreq, int swfreq, const char *name, bool out, size_t *size)
{
    // The wide type keeps the product from overflowing. A ring of 1024 frames at 44100 Hz and a
    // card at 22050 Hz give 512, and the size returned is 513.
    unsigned __int128 n = (unsigned __int128)hwsize * (unsigned)swfreq / (unsigned)hwfreq;
    if (n == 0) {
        // The lowest rate named is hwfreq / hwsize rounded up: 44100 Hz with a ring of 4096 frames
        // gives 11 Hz.
        yavo_log_mask(LOG_UNIMP,
                      "audio: The guest selected a %s sample rate of %d Hz for %s. Only sample rates >= %llu Hz "
                      "are supported.\n",
                      out ? "playback" : "capture", swfreq, name,
                      (unsigned long long)((hwfreq + hwsize - 1) / hwsize));
        return false;
    }
    *size = (size_t)n + 1;
    return true;
}

// Sets up the card's side of a voice, inactive and with nothing mixed. sw->s has to be set
// already, and hw must have its ring, since the resample buffer is sized from it.
bool audio_pcm_sw_init_out(AudioOutputVoice *sw, AudioHardwareOutput *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = false;
    sw->empty = true;
    sw->total_hw_samples_mixed = 0;
    sw->conv = audio_pcm_conv_for(&sw->info);
    sw->name = g_strdup(name);
    if (pdo_out(sw->s)->mixing_engine) {
        size_t size;
        if (!resample_size(hw->mix_buf.size, hw->info.freq, sw->info.freq, name, true, &size)) {
            // Cleared as well as freed, because close_out may still run sw_fini_out on this voice.
            g_free(sw->name);
            sw->name = nullptr;
            return false;
        }
        sw->resample_buf.size = size;
        sw->resample_buf.pos = 0;
        sw->resample_buf.buffer = g_new0(AudioSample, size);
        sw->rate = st_rate_start(sw->info.freq, hw->info.freq);
    }
    return true;
}

// The mirror of audio_pcm_sw_init_out, with a clip function towards the card and a rate from
// hardware to card. The read position is not set here; set_active_in does that when the voice
// starts.
bool audio_pcm_sw_init_in(AudioInputVoice *sw, AudioHardwareInput *hw, const char *name, const AudioSettings *as)
{
    audio_pcm_init_info(&sw->info, as);
    sw->hw = hw;
    sw->active = false;
    sw->clip = audio_pcm_clip_for(&sw->info);
    sw->name = g_strdup(name);
    if (pdo_in(sw->s)->mixing_engine) {
        size_t size;
        if (!resample_size(hw->conv_buf.size, hw->info.freq, sw->info.freq, name, false, &size)) {
            g_free(sw->name);
            sw->name = nullptr;
            return false;
        }
        sw->resample_buf.size = size;
        sw->resample_buf.buffer = g_new0(AudioSample, size);
        sw->rate = st_rate_start(hw->info.freq, sw->info.freq);
    }
    return true;
}

// Returns null if no voices are left in the budget, if the driver has no playback, or if it cannot
// open the stream. Callers then fall back on another hardware voice or give up.
AudioHardwareOutput *audio_pcm_hw_add_new_out(AudioMixengBackend *s, const AudioSettings *as)
{
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (!s->nb_hw_voices_out) {
        return nullptr;
    }
    if (!k->init_out) {
        error_report("%s: No host audio driver or missing init_%s", "audio_pcm_hw_add_new_out", "playback");
        return nullptr;
    }
    // The driver states the size, as its own structure begins with this one and adds fields behind
    // it. Drivers can rely on those fields starting as zero.
    AudioHardwareOutput *hw = (AudioHardwareOutput *)g_malloc0(k->voice_size_out);
    hw->s = s;
    // Each hardware voice holds a reference on the back end; audio_pcm_hw_gc_out or the error
    // paths below drop it.
    object_ref(OBJECT(s));
    if (k->init_out(hw, as) < 0) {
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        error_report("%s: hw->samples=%zd", "audio_pcm_hw_add_new_out", (ssize_t)hw->samples);
        // init_out has succeeded at this point, so the driver has to undo it before the memory
        // goes.
        if (k->fini_out) {
            k->fini_out(hw);
        }
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    // Chosen only now because init_out may have filled hw->info with a format other than the one
    // asked for.
    hw->clip = audio_pcm_clip_for(&hw->info);
    if (pdo_out(s)->mixing_engine) {
        hw->mix_buf.size = hw->samples;
        hw->mix_buf.pos = 0;
        hw->mix_buf.buffer = g_new0(AudioSample, hw->samples);
    }
    // Newest first, which is why the fallback in choose_hw_out picks the voice created last.
    s->hw_head_out = g_slist_prepend(s->hw_head_out, hw);
    s->nb_hw_voices_out--;
    // Needs hw->info from the driver: the taps made for existing capture voices copy their format
    // and rate from it.
    audio_attach_capture(hw);
    return hw;
}

// Works as for playback, but with a conversion ring in place of the mix ring and without capture
// taps.
AudioHardwareInput *audio_pcm_hw_add_new_in(AudioMixengBackend *s, const AudioSettings *as)
{
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (!s->nb_hw_voices_in) {
        return nullptr;
    }
    if (!k->init_in) {
        error_report("%s: No host audio driver or missing init_%s", "audio_pcm_hw_add_new_in", "capture");
        return nullptr;
    }
    AudioHardwareInput *hw = (AudioHardwareInput *)g_malloc0(k->voice_size_in);
    hw->s = s;
    object_ref(OBJECT(s));
    if (k->init_in(hw, as) < 0) {
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    if (hw->samples == 0) {
        error_report("%s: hw->samples=%zd", "audio_pcm_hw_add_new_in", (ssize_t)hw->samples);
        if (k->fini_in) {
            k->fini_in(hw);
        }
        object_unref(OBJECT(s));
        g_free(hw);
        return nullptr;
    }
    hw->conv = audio_pcm_conv_for(&hw->info);
    if (pdo_in(s)->mixing_engine) {
        hw->conv_buf.size = hw->samples;
        hw->conv_buf.buffer = g_new0(AudioSample, hw->samples);
    }
    s->hw_head_in = g_slist_prepend(s->hw_head_in, hw);
    s->nb_hw_voices_in--;
    return hw;
}

// Frees the hardware voice once no card voice uses it. Callers must unlink their own voice first,
// or nothing happens.
void audio_pcm_hw_gc_out(AudioHardwareOutput *hw)
{
    if (hw->sw_head) {
        return;
    }
    AudioMixengBackend *s = hw->s;
    // Capture voices link to the taps of this voice, so the taps go before the voice's memory
    // does.
    audio_detach_capture(hw);
    s->hw_head_out = g_slist_remove(s->hw_head_out, hw);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (k->fini_out) {
        k->fini_out(hw);
    }
    s->nb_hw_voices_out++;
    g_free(hw->buf_emul);
    g_free(hw->mix_buf.buffer);
    g_free(hw);
    // Comes last, since it may release the back end that the lines above still use.
    object_unref(OBJECT(s));
}

void audio_pcm_hw_gc_in(AudioHardwareInput *hw)
{
    if (hw->sw_head) {
        return;
    }
    AudioMixengBackend *s = hw->s;
    s->hw_head_in = g_slist_remove(s->hw_head_in, hw);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (k->fini_in) {
        k->fini_in(hw);
    }
    s->nb_hw_voices_in++;
    g_free(hw->buf_emul);
    g_free(hw->conv_buf.buffer);
    g_free(hw);
    object_unref(OBJECT(s));
}

// Fixed settings make the host stream follow the definition, and cards are resampled to it.
// Otherwise the stream is asked for in the card's own format.
void hw_settings_from_pdo(AudiodevPerDirectionOptions *pdo, const AudioSettings *as, AudioSettings *hw_as)
{
    if (pdo->fixed_settings) {
        hw_as->freq = (int)pdo->frequency;
        hw_as->nchannels = (int)pdo->channels;
        hw_as->fmt = pdo->format;
        hw_as->endianness = 0;
    } else {
        *hw_as = *as;
    }
}

AudioHardwareOutput *find_hw_out(AudioMixengBackend *s, const AudioSettings *as)
{
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)l->data;
        if (audio_pcm_info_eq(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

AudioHardwareInput *find_hw_in(AudioMixengBackend *s, const AudioSettings *as)
{
    for (GSList *l = s->hw_head_in; l; l = l->next) {
        AudioHardwareInput *hw = (AudioHardwareInput *)l->data;
        if (audio_pcm_info_eq(&hw->info, as)) {
            return hw;
        }
    }
    return nullptr;
}

// Picks the hardware voice for a new card voice. Without mixing it must be one of its own, or
// none. With fixed settings a new one is tried first; after that come an exact match, a new one,
// and finally one that already exists.
AudioHardwareOutput *choose_hw_out(AudioMixengBackend *s, AudiodevPerDirectionOptions *pdo, const AudioSettings *hw_as)
{
    AudioHardwareOutput *hw = nullptr;
    if (!pdo->mixing_engine || pdo->fixed_settings) {
        hw = audio_pcm_hw_add_new_out(s, hw_as);
        if (!pdo->mixing_engine || hw) {
            return hw;
        }
    }
    hw = find_hw_out(s, hw_as);
    if (!hw) {
        hw = audio_pcm_hw_add_new_out(s, hw_as);
    }
    // The budget is used up or the driver refused, so an existing voice of another format is
    // shared; the resampler and converters bridge the difference.
    if (!hw && s->hw_head_out) {
        hw = (AudioHardwareOutput *)s->hw_head_out->data;
    }
    return hw;
}

AudioHardwareInput *choose_hw_in(AudioMixengBackend *s, AudiodevPerDirectionOptions *pdo, const AudioSettings *hw_as)
{
    AudioHardwareInput *hw = nullptr;
    // The same order as in choose_hw_out: without mixing, recording voices cannot share a stream.
    if (!pdo->mixing_engine || pdo->fixed_settings) {
        hw = audio_pcm_hw_add_new_in(s, hw_as);
        if (!pdo->mixing_engine || hw) {
            return hw;
        }
    }
    hw = find_hw_in(s, hw_as);
    if (!hw) {
        hw = audio_pcm_hw_add_new_in(s, hw_as);
    }
    if (!hw && s->hw_head_in) {
        hw = (AudioHardwareInput *)s->hw_head_in->data;
    }
    return hw;
}

// A null voice is allowed. The card's frames that are mixed but not yet played lose their owner
// here.
void close_out(AudioBackend *be, AudioOutputVoice *sw)
{
    (void)be;
    if (!sw) {
        return;
    }
    AudioMixengBackend *s = sw->s;
    AudioHardwareOutput *hw = sw->hw;
    sw_fini_out(sw);
    if (hw) {
        // The voice must leave the list first, because audio_pcm_hw_gc_out keeps a hardware voice
        // whose list is not empty.
        hw->sw_head = g_slist_remove(hw->sw_head, sw);
        audio_pcm_hw_gc_out(hw);
    }
    g_free(sw);
    // Drops the reference taken in open_out, after the last use of s.
    object_unref(OBJECT(s));
}

void close_in(AudioBackend *be, AudioInputVoice *sw)
{
    (void)be;
    if (!sw) {
        return;
    }
    AudioMixengBackend *s = sw->s;
    AudioHardwareInput *hw = sw->hw;
    sw_fini_in(sw);
    if (hw) {
        hw->sw_head = g_slist_remove(hw->sw_head, sw);
        audio_pcm_hw_gc_in(hw);
    }
    g_free(sw);
    object_unref(OBJECT(s));
}

void finish_open_out(AudioOutputVoice *sw, void *opaque, audio_callback_fn cb)
{
    sw->vol.mute = 0;
    sw->vol.l = sw->vol.r = 1LL << 32;
    sw->callback_fn = cb;
    sw->callback_opaque = opaque;
}

// Takes over the old voice passed in sw, which may be null: it is reused, rebuilt or closed, and
// on failure it is closed too. The caller must therefore go on with the returned pointer only.
AudioOutputVoice *open_out(AudioBackend *be, AudioOutputVoice *sw, const char *name, void *opaque,
                           audio_callback_fn callback_fn, const AudioSettings *as)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    AudiodevPerDirectionOptions *pdo = pdo_out(s);
    if (!audio_settings_valid(as)) {
        g_autofree char *t = audio_settings_text(as);
        error_report("audio: Invalid audio settings: %s", t);
        close_out(be, sw);
        return nullptr;
    }
    if (!k->init_out) {
        error_report("audio: Can not open `%s' (no host audio driver)", name);
        close_out(be, sw);
        return nullptr;
    }
    if (sw) {
        // Nothing changes for the same settings: the voice comes back as it stands, with the
        // callback and opaque pointer of its earlier opening.
        if (audio_pcm_info_eq(&sw->info, as)) {
            return sw;
        }
        // The host stream does not depend on the card's settings here, so only the card's side is
        // rebuilt and the voice keeps its address and hardware voice.
        if (pdo->fixed_settings) {
            if (!sw->hw) {
                error_report("%s: Internal logic error: voice '%s' has no backend", "open_out", name);
                close_out(be, sw);
                return nullptr;
            }
            sw_fini_out(sw);
            if (!audio_pcm_sw_init_out(sw, sw->hw, name, as)) {
                close_out(be, sw);
                return nullptr;
            }
            finish_open_out(sw, opaque, callback_fn);
            return sw;
        }
        // Closing the old voice before looking for a new one gives its hardware voice back to the
        // budget, which matters for a driver that has just one.
        close_out(be, sw);
    }
    AudioSettings hw_as;
    hw_settings_from_pdo(pdo, as, &hw_as);
    sw = g_new0(AudioOutputVoice, 1);
    sw->s = s;
    // Each card voice holds its own reference, besides the one its hardware voice holds.
    object_ref(OBJECT(s));
    AudioHardwareOutput *hw = choose_hw_out(s, pdo, &hw_as);
    if (!hw) {
        error_report("audio: Could not create a backend for voice '%s'", name);
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    hw->sw_head = g_slist_prepend(hw->sw_head, sw);
    if (!audio_pcm_sw_init_out(sw, hw, name, as)) {
        // Unlinked first, so that a hardware voice created just for this card is freed again while
        // a shared one stays.
        hw->sw_head = g_slist_remove(hw->sw_head, sw);
        audio_pcm_hw_gc_out(hw);
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    finish_open_out(sw, opaque, callback_fn);
    return sw;
}

// Follows the same rules as open_out, including that the old voice is used up on every path.
AudioInputVoice *open_in(AudioBackend *be, AudioInputVoice *sw, const char *name, void *opaque,
                         audio_callback_fn callback_fn, const AudioSettings *as)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    AudiodevPerDirectionOptions *pdo = pdo_in(s);
    if (!audio_settings_valid(as)) {
        g_autofree char *t = audio_settings_text(as);
        error_report("audio: Invalid audio settings: %s", t);
        close_in(be, sw);
        return nullptr;
    }
    if (!k->init_in) {
        error_report("audio: Can not open `%s' (no host audio driver)", name);
        close_in(be, sw);
        return nullptr;
    }
    if (sw) {
        if (audio_pcm_info_eq(&sw->info, as)) {
            return sw;
        }
        if (pdo->fixed_settings) {
            if (!sw->hw) {
                error_report("%s: Internal logic error: voice '%s' has no backend", "open_in", name);
                close_in(be, sw);
                return nullptr;
            }
            // Frees the old name, buffer and converter, which audio_pcm_sw_init_in would otherwise
            // overwrite and lose.
            sw_fini_in(sw);
            if (!audio_pcm_sw_init_in(sw, sw->hw, name, as)) {
                close_in(be, sw);
                return nullptr;
            }
            sw->vol.mute = 0;
            sw->vol.l = sw->vol.r = 1LL << 32;
            sw->callback_fn = callback_fn;
            sw->callback_opaque = opaque;
            return sw;
        }
        close_in(be, sw);
    }
    AudioSettings hw_as;
    hw_settings_from_pdo(pdo, as, &hw_as);
    sw = g_new0(AudioInputVoice, 1);
    sw->s = s;
    object_ref(OBJECT(s));
    AudioHardwareInput *hw = choose_hw_in(s, pdo, &hw_as);
    if (!hw) {
        error_report("audio: Could not create a backend for voice '%s'", name);
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    hw->sw_head = g_slist_prepend(hw->sw_head, sw);
    if (!audio_pcm_sw_init_in(sw, hw, name, as)) {
        hw->sw_head = g_slist_remove(hw->sw_head, sw);
        audio_pcm_hw_gc_in(hw);
        object_unref(OBJECT(s));
        g_free(sw);
        return nullptr;
    }
    sw->vol.mute = 0;
    sw->vol.l = sw->vol.r = 1LL << 32;
    sw->callback_fn = callback_fn;
    sw->callback_opaque = opaque;
    return sw;
}

bool is_active_out(AudioBackend *, AudioOutputVoice *sw)
{
    return sw ? sw->active : false;
}

bool is_active_in(AudioBackend *, AudioInputVoice *sw)
{
    return sw ? sw->active : false;
}

// Starting takes effect at once; stopping only marks the hardware voice, so that sound already
// mixed is still heard. A call that changes nothing returns early.
void set_active_out(AudioBackend *, AudioOutputVoice *sw, bool on)
{
    if (!sw || sw->active == on) {
        return;
    }
    AudioHardwareOutput *hw = sw->hw;
    AudioMixengBackend *s = sw->s;
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (on) {
        // A restart before the last frames have been played cancels the stop that was waiting for
        // them.
        hw->pending_disable = false;
        if (!hw->enabled) {
            hw->enabled = true;
            // While the machine is stopped only the flag is set; audio_vm_change_state_handler
            // starts the stream and the timer when it runs again.
            if (runstate_is_running()) {
                if (k->enable_out) {
                    k->enable_out(hw, true);
                }
                audio_reset_timer(s);
            }
        }
    } else if (hw->enabled) {
        int nb_active = 0;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            nb_active += ((AudioOutputVoice *)l->data)->active ? 1 : 0;
        }
        // This voice still has its active flag, so a count of 1 means it is the last one.
        // audio_run_out does the actual stop after the ring has drained.
        hw->pending_disable = nb_active == 1;
    }
    // Taps follow the hardware voice and not this card voice, so during a pending stop they stay
    // active and record the end of the sound.
    for (GSList *l = hw->cap_head; l; l = l->next) {
        AudioCaptureTap *sc = (AudioCaptureTap *)l->data;
        sc->sw.active = hw->enabled;
        if (hw->enabled && !sc->cap->hw.enabled) {
            audio_capture_maybe_changed(sc->cap, true);
        }
    }
    sw->active = on;
}

void set_active_in(AudioBackend *, AudioInputVoice *sw, bool on)
{
    if (!sw || sw->active == on) {
        return;
    }
    AudioHardwareInput *hw = sw->hw;
    AudioMixengBackend *s = sw->s;
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (on) {
        if (!hw->enabled) {
            hw->enabled = true;
            if (runstate_is_running()) {
                if (k->enable_in) {
                    k->enable_in(hw, true);
                }
                audio_reset_timer(s);
            }
        }
        // Reading starts from the present: frames captured before this moment, perhaps for other
        // voices, are not delivered to this one.
        sw->total_hw_samples_acquired = hw->total_samples_captured;
    } else if (hw->enabled) {
        int nb_active = 0;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            nb_active += ((AudioInputVoice *)l->data)->active ? 1 : 0;
        }
        // Unlike playback, recording has nothing to drain, so the stream stops right away with its
        // last active voice.
        if (nb_active == 1) {
            hw->enabled = false;
            if (k->enable_in) {
                k->enable_in(hw, false);
            }
        }
    }
    sw->active = on;
}

// Turns 0 to 255 into a factor with 32 fraction bits: 255 becomes exactly 1 << 32, and 51, a fifth
// of it, becomes 858993459.
void vol_from(AudioMixVolume *mv, const AudioVolume *vol)
{
    mv->mute = vol->mute;
    mv->l = ((int64_t)vol->vol[0] << 32) / 255;
    // With a single channel its volume goes to both sides.
    mv->r = ((int64_t)vol->vol[vol->channels > 1 ? 1 : 0] << 32) / 255;
}

// If the driver has a volume operation it sets the level of the whole hardware voice, and
// audio_pcm_sw_write then leaves the frames unscaled so the volume is not applied twice.
void set_volume_out(AudioBackend *, AudioOutputVoice *sw, const AudioVolume *vol)
{
    if (!sw) {
        return;
    }
    vol_from(&sw->vol, vol);
    AudioMixengBackendClass *k = audio_mixeng_class(sw->s);
    if (k->volume_out) {
        k->volume_out(sw->hw, vol);
    }
}

void set_volume_in(AudioBackend *, AudioInputVoice *sw, const AudioVolume *vol)
{
    if (!sw) {
        return;
    }
    vol_from(&sw->vol, vol);
    AudioMixengBackendClass *k = audio_mixeng_class(sw->s);
    if (k->volume_in) {
        k->volume_in(sw->hw, vol);
    }
}

// Returns the bytes accepted, 0 for a null voice or a disabled stream. What counts is the hardware
// voice's flag and not the card voice's own.
size_t write_out(AudioBackend *, AudioOutputVoice *sw, const void *buf, size_t size)
{
    if (!sw) {
        return 0;
    }
    AudioHardwareOutput *hw = sw->hw;
    if (!hw->enabled) {
        warn_report("audio: Writing to disabled voice %s", sw->name ? sw->name : "unknown");
        return 0;
    }
    // Without mixing there is no resample buffer or ring, and the card's bytes go to the driver as
    // they are.
    if (!pdo_out(sw->s)->mixing_engine) {
        return audio_mixeng_class(sw->s)->write(hw, buf, size);
    }
    return audio_pcm_sw_write(sw, buf, size);
}

size_t read_in(AudioBackend *, AudioInputVoice *sw, void *buf, size_t size)
{
    if (!sw) {
        return 0;
    }
    AudioHardwareInput *hw = sw->hw;
    if (!hw->enabled) {
        warn_report("audio: Reading from disabled voice %s", sw->name ? sw->name : "unknown");
        return 0;
    }
    if (!pdo_in(sw->s)->mixing_engine) {
        return audio_mixeng_class(sw->s)->read(hw, buf, size);
    }
    return audio_pcm_sw_read(sw, buf, size);
}

// With mixing this is the resample buffer, the most a card can hand over in one write; without it,
// the size of the driver's buffer.
int get_buffer_size_out(AudioBackend *, AudioOutputVoice *sw)
{
    if (!sw) {
        return 0;
    }
    if (pdo_out(sw->s)->mixing_engine) {
        return (int)(sw->resample_buf.size * (size_t)sw->info.bytes_per_frame);
    }
    return (int)(sw->hw->samples * (size_t)sw->hw->info.bytes_per_frame);
}

const char *get_id(AudioBackend *be)
{
    return AUDIO_MIXENG_BACKEND(be)->dev->id;
}

// Clients that want the same format share one capture voice and its taps; for a new format a ring
// is created and tapped into each existing output.
AudioCaptureVoice *add_capture(AudioBackend *be, const AudioSettings *as, const AudioCaptureOps *ops, void *opaque)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    if (!pdo_out(s)->mixing_engine) {
        error_report("audio: Can't capture with mixeng disabled");
        return nullptr;
    }
    if (!audio_settings_valid(as)) {
        g_autofree char *t = audio_settings_text(as);
        error_report("audio: Invalid audio settings when trying to add capture: %s", t);
        return nullptr;
    }
    AudioCaptureClient *cb = g_new0(AudioCaptureClient, 1);
    // The operations are copied, so the caller's structure need not outlive the call, but whatever
    // opaque points to must.
    cb->ops = *ops;
    cb->opaque = opaque;
    for (GSList *l = s->cap_head; l; l = l->next) {
        AudioCaptureVoice *cap = (AudioCaptureVoice *)l->data;
        if (audio_pcm_info_eq(&cap->hw.info, as)) {
            cap->cb_head = g_slist_prepend(cap->cb_head, cb);
            return cap;
        }
    }
    AudioCaptureVoice *cap = g_new0(AudioCaptureVoice, 1);
    // This hardware voice is only a ring to mix into: no driver opens it, it is not in
    // hw_head_out, and audio_run_capture empties it.
    AudioHardwareOutput *hw = &cap->hw;
    hw->s = s;
    hw->samples = 16384;
    hw->mix_buf.size = 16384;
    hw->mix_buf.buffer = g_new0(AudioSample, 16384);
    audio_pcm_init_info(&hw->info, as);
    // As long as the whole ring, so that any unbroken piece of it fits in one clip call.
    cap->buf = (uint8_t *)g_malloc0(16384 * (size_t)hw->info.bytes_per_frame);
    hw->clip = audio_pcm_clip_for(&hw->info);
    // Has to be in the list before the loop below, as audio_attach_capture makes taps by walking
    // s->cap_head.
    s->cap_head = g_slist_prepend(s->cap_head, cap);
    cap->cb_head = g_slist_prepend(cap->cb_head, cb);
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        audio_attach_capture((AudioHardwareOutput *)l->data);
    }
    return cap;
}

// Finds the client by its opaque pointer and removes one per call; an unknown pointer is ignored.
// Clients that share a capture voice therefore need different pointers.
void del_capture(AudioBackend *be, AudioCaptureVoice *cap, void *opaque)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    if (!cap) {
        return;
    }
    AudioCaptureClient *found = nullptr;
    for (GSList *l = cap->cb_head; l; l = l->next) {
        AudioCaptureClient *cb = (AudioCaptureClient *)l->data;
        if (cb->opaque == opaque) {
            found = cb;
            break;
        }
    }
    if (!found) {
        return;
    }
    found->ops.destroy(found->opaque);
    cap->cb_head = g_slist_remove(cap->cb_head, found);
    g_free(found);
    // Other clients still listen, so the ring and the taps stay.
    if (cap->cb_head) {
        return;
    }
    while (cap->hw.sw_head) {
        AudioOutputVoice *sw = (AudioOutputVoice *)cap->hw.sw_head->data;
        AudioCaptureTap *sc = (AudioCaptureTap *)sw;  // the voice is the tap's first member
        trace_audio_capture_free_sw(sw->name);
        cap->hw.sw_head = g_slist_remove(cap->hw.sw_head, sw);
        // A tap does not record which output it listens to, so it is taken out of each one's list;
        // g_slist_remove leaves a list without it unchanged.
        for (GSList *l = s->hw_head_out; l; l = l->next) {
            AudioHardwareOutput *hw = (AudioHardwareOutput *)l->data;
            hw->cap_head = g_slist_remove(hw->cap_head, sc);
        }
        g_free(sw->name);
        st_rate_stop(sw->rate);
        g_free(sc);
    }
    s->cap_head = g_slist_remove(s->cap_head, cap);
    g_free(cap->hw.mix_buf.buffer);
    g_free(cap->buf);
    g_free(cap);
}

// ---------------------------------------------------------------------------
// Mixing pass

void audio_capture_mix_and_clear(AudioHardwareOutput *hw, size_t rpos, size_t samples)
{
    // Taps get the frames after they were played and before they are cleared below, so a capture
    // holds what was really handed to the driver.
    if (hw->enabled) {
        for (GSList *l = hw->cap_head; l; l = l->next) {
            AudioCaptureTap *sc = (AudioCaptureTap *)l->data;
            AudioOutputVoice *sw = &sc->sw;
            size_t n = samples, pos = rpos;
            while (n) {
                size_t till_end = hw->mix_buf.size - pos;
                size_t to_read = min_sz(till_end, n);
                AudioSampleBuffer saved = sw->resample_buf;
                // Lends the tap a piece of the mix ring as its input, which saves a copy. The
                // saved buffer is put back right after the run, as the tap must not keep memory it
                // does not own.
                sw->resample_buf.buffer = hw->mix_buf.buffer + pos;
                sw->resample_buf.size = to_read;
                // What the capture ring can still take after the frames this tap has already
                // added.
                size_t room = sw->hw->mix_buf.size - sw->total_hw_samples_mixed;
                size_t in, out;
                audio_pcm_sw_resample_out(sw, to_read, room, &in, &out);
                sw->resample_buf = saved;
                sw->total_hw_samples_mixed += out;
                sw->empty = sw->total_hw_samples_mixed == 0;
                // The capture ring is full, so the rest of this stretch is missing for this tap;
                // other taps are not affected.
                if (in != to_read) {
                    error_report("%s: Could not mix %zu frames into a capture buffer, mixed %zu",
                                 "audio_capture_mix_and_clear", to_read, in);
                    break;
                }
                n -= to_read;
                pos = (pos + to_read) % hw->mix_buf.size;
            }
        }
    }
    // Mixing adds to the ring, so played frames must be zeroed before it comes round again. With a
    // size of 1024, rpos 900 and 200 samples, 124 are cleared at the end and 76 at the start.
    size_t n = min_sz(samples, hw->mix_buf.size - rpos);
    mixeng_clear(hw->mix_buf.buffer + rpos, (int)n);
    mixeng_clear(hw->mix_buf.buffer, (int)(samples - n));
}

// Moves up to live frames from the ring to the driver and returns how many it took. It also
// advances mix_buf.pos, but clearing the frames is left to the caller.
size_t audio_pcm_hw_run_out(AudioHardwareOutput *hw, size_t live)
{
    AudioMixengBackendClass *k = audio_mixeng_class(hw->s);
    size_t clipped = 0;
    while (live > 0) {
        size_t size = live * (size_t)hw->info.bytes_per_frame;
        void *buf = k->get_buffer_out(hw, &size);
        if (size == 0) {
            break;
        }
        size_t decr = min_sz(size / (size_t)hw->info.bytes_per_frame, live);
        if (buf) {
            // The frames may wrap around the ring's end, while the driver's block is continuous,
            // so they are clipped in two parts laid one behind the other.
            size_t n1 = min_sz(decr, hw->mix_buf.size - hw->mix_buf.pos);
            hw->clip(buf, hw->mix_buf.buffer + hw->mix_buf.pos, (int)n1);
            if (decr > n1) {
                hw->clip((uint8_t *)buf + n1 * (size_t)hw->info.bytes_per_frame, hw->mix_buf.buffer,
                         (int)(decr - n1));
            }
        }
        // The driver may take less than was offered. Only what it took moves the read position,
        // and the remaining frames are clipped again in a later pass.
        size_t proc = k->put_buffer_out(hw, buf, decr * (size_t)hw->info.bytes_per_frame) /
                      (size_t)hw->info.bytes_per_frame;
        live -= proc;
        clipped += proc;
        hw->mix_buf.pos = (hw->mix_buf.pos + proc) % hw->mix_buf.size;
        // A short take means the driver is full for now; trying again at once could loop without
        // progress.
        if (proc == 0 || proc < decr) {
            break;
        }
    }
    // Lets a driver that collects data in its own buffer pass it on now, even if no new frames
    // were added.
    if (k->run_buffer_out) {
        k->run_buffer_out(hw);
    }
    return clipped;
}

void audio_run_out(AudioMixengBackend *s)
{
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    bool mixeng = pdo_out(s)->mixing_engine;
    for (GSList *hl = s->hw_head_out; hl; hl = hl->next) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)hl->data;
        if (!hw->enabled) {
            continue;
        }
        size_t hw_free = k->buffer_get_free ? k->buffer_get_free(hw) : 2147483647;
        hw_free /= (size_t)hw->info.bytes_per_frame;
        if (!mixeng) {
            // Without mixing choose_hw_out never shares a stream, so the list holds at most this
            // one voice.
            AudioOutputVoice *sw = hw->sw_head ? (AudioOutputVoice *)hw->sw_head->data : nullptr;
            // No mix ring has to drain in this mode, so a pending stop is carried out at once.
            if (hw->pending_disable) {
                hw->enabled = false;
                hw->pending_disable = false;
                if (k->enable_out) {
                    k->enable_out(hw, false);
                }
            }
            if (sw && sw->active) {
                sw->callback_fn(sw->callback_opaque, (int)min_sz(hw_free * (size_t)sw->info.bytes_per_frame,
                                                                  INT32_MAX));
            }
            if (k->run_buffer_out) {
                k->run_buffer_out(hw);
            }
            continue;
        }
        // Asks each active voice for data. The callbacks are expected to write back through
        // write_out, so the ring may be fuller after this loop.
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioOutputVoice *sw = (AudioOutputVoice *)l->data;
            if (!sw->active) {
                continue;
            }
            size_t sw_free;
            if (sw->total_hw_samples_mixed > hw->mix_buf.size) {
                error_report("%s: live=%zu sw->hw->mix_buf.size=%zu", "audio_get_free", sw->total_hw_samples_mixed,
                             hw->mix_buf.size);
                sw_free = 0;
            } else {
                sw_free = hw->mix_buf.size - sw->total_hw_samples_mixed;
            }
            if (sw->total_hw_samples_mixed < hw_free) {
                // The same bound that audio_pcm_sw_write applies, so a voice is offered what it
                // can place. With a ring of 1024, 400 frames mixed and room for 1000 in the
                // driver, that is min(624, 600) = 600.
                size_t want = min_sz(sw_free, hw_free - sw->total_hw_samples_mixed);
                size_t n = st_rate_frames_in(sw->rate, (uint32_t)min_sz(want, UINT32_MAX));
                // A frame kept from the last write already covers part of the need, so only what
                // goes beyond it is requested.
                if (n > sw->resample_buf.pos) {
                    size_t frames = min_sz(n, sw->resample_buf.size) - sw->resample_buf.pos;
                    sw->callback_fn(sw->callback_opaque, (int)(frames * (size_t)sw->info.bytes_per_frame));
                }
            }
        }
        int nb_live;
        // Counted after the callbacks, so that frames they have just written can still be played
        // in this pass.
        size_t live = audio_pcm_hw_get_live_out(hw, &nb_live);
        if (!nb_live) {
            // The frames already in the driver's buffer are the end of the
            // sound: a stream stops once they are written.
            if (k->run_buffer_out) {
                k->run_buffer_out(hw);
            }
            // With no voice live, the mix ring holds nothing more to play; pending_emul covers the
            // bytes still waiting in the generic driver buffer. Both must be used up before the
            // stream stops.
            if (hw->pending_disable && !hw->pending_emul) {
                trace_audio_out_disable();
                hw->enabled = false;
                hw->pending_disable = false;
                if (k->enable_out) {
                    k->enable_out(hw, false);
                }
                // The taps lose their source, and their capture voices tell their clients if no
                // other output keeps them enabled.
                for (GSList *l = hw->cap_head; l; l = l->next) {
                    AudioCaptureTap *sc = (AudioCaptureTap *)l->data;
                    sc->sw.active = false;
                    audio_recalc_and_notify_capture(sc->cap);
                }
            }
            continue;
        }
        if (live > hw->mix_buf.size) {
            error_report("%s: live=%zu hw->mix_buf.size=%zu", "audio_run_out", live, hw->mix_buf.size);
            continue;
        }
        // Some voice is active but has written nothing yet. The driver still gets its turn, so
        // earlier data does not sit in its buffer.
        if (!live) {
            if (k->run_buffer_out) {
                k->run_buffer_out(hw);
            }
            continue;
        }
        // audio_pcm_hw_run_out moves the position, and the capture step needs the place where the
        // played frames began.
        size_t prev_rpos = hw->mix_buf.pos;
        size_t played = audio_pcm_hw_run_out(hw, live);
        if (hw->mix_buf.pos >= hw->mix_buf.size) {
            error_report("%s: hw->mix_buf.pos=%zu hw->mix_buf.size=%zu played=%zu", "audio_run_out",
                         hw->mix_buf.pos, hw->mix_buf.size, played);
            hw->mix_buf.pos = 0;
        }
        trace_audio_out_played(played);
        if (played) {
            audio_capture_mix_and_clear(hw, prev_rpos, played);
        }
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioOutputVoice *sw = (AudioOutputVoice *)l->data;
            // Such a voice had no part in the frames just played, so its count stays as it is.
            if (!sw->active && sw->empty) {
                continue;
            }
            if (played > sw->total_hw_samples_mixed) {
                error_report("%s: played=%zu sw->total_hw_samples_mixed=%zu", "audio_run_out", played,
                             sw->total_hw_samples_mixed);
                played = sw->total_hw_samples_mixed;
            }
            // Counts are relative to the ring's read position, which has moved on: with 100 frames
            // played, voices at 300 and 100 go to 200 and 0.
            sw->total_hw_samples_mixed -= played;
            if (!sw->total_hw_samples_mixed) {
                sw->empty = true;
            }
        }
    }
}

size_t audio_pcm_hw_conv_in(AudioHardwareInput *hw, void *pcm_buf, size_t samples)
{
    // Converts the driver's samples into the ring at its write position. The caller must not pass
    // more than the free space, or frames not yet read would be overwritten.
    size_t conv = 0;
    while (samples) {
        // Cuts the run at the ring's end: with size 1024 and pos 1000, 100 samples are stored as
        // 24 and then 76.
        size_t proc = min_sz(samples, hw->conv_buf.size - hw->conv_buf.pos);
        hw->conv(hw->conv_buf.buffer + hw->conv_buf.pos, (uint8_t *)pcm_buf + conv * hw->info.bytes_per_frame,
                 (int)proc);
        hw->conv_buf.pos = (hw->conv_buf.pos + proc) % hw->conv_buf.size;
        samples -= proc;
        conv += proc;
    }
    return conv;
}

void audio_run_in(AudioMixengBackend *s)
{
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    if (!pdo_in(s)->mixing_engine) {
        for (GSList *hl = s->hw_head_in; hl; hl = hl->next) {
            AudioHardwareInput *hw = (AudioHardwareInput *)hl->data;
            AudioInputVoice *sw = hw->sw_head ? (AudioInputVoice *)hw->sw_head->data : nullptr;
            if (hw->enabled && sw && sw->active) {
                // How much the driver has is not known here, so the card is told there is no limit
                // and learns the real amount from what read returns.
                sw->callback_fn(sw->callback_opaque, INT32_MAX);
            }
        }
        return;
    }
    for (GSList *hl = s->hw_head_in; hl; hl = hl->next) {
        AudioHardwareInput *hw = (AudioHardwareInput *)hl->data;
        if (!hw->enabled) {
            continue;
        }
        size_t m = SIZE_MAX;
        bool any = false;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioInputVoice *sw = (AudioInputVoice *)l->data;
            if (sw->active) {
                // The active voice that has read least decides how much of the ring is still in
                // use; voices that are not active do not hold it back.
                m = min_sz(m, sw->total_hw_samples_acquired);
                any = true;
            }
        }
        size_t live = any ? hw->total_samples_captured - m : 0;
        if (live > hw->conv_buf.size) {
            error_report("%s: live=%zu hw->conv_buf.size=%zu", "audio_pcm_hw_get_live_in", live, hw->conv_buf.size);
            live = 0;
        }
        // Room for new frames without overwriting any that the slowest active voice still has to
        // read. At 0 nothing is fetched and the data stays with the driver.
        size_t samples = hw->conv_buf.size - live;
        size_t captured = 0;
        // Runs before the loop below, so that a driver using the generic buffer has fresh data in
        // it to lend.
        if (k->run_buffer_in) {
            k->run_buffer_in(hw);
        }
        while (samples) {
            size_t size = samples * (size_t)hw->info.bytes_per_frame;
            void *buf = k->get_buffer_in(hw, &size);
            assert(size % (size_t)hw->info.bytes_per_frame == 0);
            if (size == 0) {
                break;
            }
            size_t proc = audio_pcm_hw_conv_in(hw, buf, size / (size_t)hw->info.bytes_per_frame);
            samples -= proc;
            captured += proc;
            // Returned in the same amount that was converted, so the driver knows what it may
            // release before the next get_buffer_in.
            k->put_buffer_in(hw, buf, proc * (size_t)hw->info.bytes_per_frame);
        }
        // Moves the base of the counters so they stay small. With a total of 1000, voices at 900
        // and 950 and 100 new frames, min is 900; the total becomes 200 and the voices 0 and 50.
        size_t old_total = hw->total_samples_captured;
        size_t min = old_total;
        any = false;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioInputVoice *sw = (AudioInputVoice *)l->data;
            if (sw->active) {
                min = any ? min_sz(min, sw->total_hw_samples_acquired) : sw->total_hw_samples_acquired;
                any = true;
            }
        }
        hw->total_samples_captured = old_total + captured - min;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            ((AudioInputVoice *)l->data)->total_hw_samples_acquired -= min;
        }
        // A separate loop, because a callback may read at once through audio_pcm_sw_read, which
        // needs the counters to be rebased already.
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioInputVoice *sw = (AudioInputVoice *)l->data;
            if (!sw->active) {
                continue;
            }
            size_t avail = hw->total_samples_captured - sw->total_hw_samples_acquired;
            if (avail > hw->conv_buf.size) {
                error_report("%s: live=%zu sw->hw->conv_buf.size=%zu", "audio_get_avail", avail, hw->conv_buf.size);
                avail = 0;
            }
            // Turns the unread hardware frames into frames at the card's rate; the offer is then
            // capped by the resample buffer, the most one read can return.
            size_t out = st_rate_frames_out(sw->rate, (uint32_t)min_sz(avail, UINT32_MAX));
            if (out > 0) {
                sw->callback_fn(sw->callback_opaque,
                                (int)(min_sz(out, sw->resample_buf.size) * (size_t)sw->info.bytes_per_frame));
            }
        }
    }
}

void audio_run_capture(AudioMixengBackend *s)
{
    // Hands each capture voice's mixed frames to its clients. The taps were filled by
    // audio_run_out earlier in the same pass.
    for (GSList *cl = s->cap_head; cl; cl = cl->next) {
        AudioCaptureVoice *cap = (AudioCaptureVoice *)cl->data;
        AudioHardwareOutput *hw = &cap->hw;
        // The slowest tap sets the limit here too, so clients get only frames to which each active
        // output has contributed.
        size_t live = audio_pcm_hw_get_live_out(hw, nullptr);
        size_t rpos = hw->mix_buf.pos;
        size_t n = live;
        while (n) {
            size_t till_end = hw->mix_buf.size - rpos;
            size_t to_capture = min_sz(till_end, n);
            hw->clip(cap->buf, hw->mix_buf.buffer + rpos, (int)to_capture);
            // Cleared as soon as it is copied out, for the same reason as the mix ring: taps add
            // their sound to what is there.
            mixeng_clear(hw->mix_buf.buffer + rpos, (int)to_capture);
            for (GSList *l = cap->cb_head; l; l = l->next) {
                AudioCaptureClient *cb = (AudioCaptureClient *)l->data;
                // Clients share one buffer, and the next piece overwrites it, so a client has to
                // copy whatever it wants to keep. A stretch that wraps arrives as two calls.
                cb->ops.capture(cb->opaque, cap->buf, (int)(to_capture * (size_t)hw->info.bytes_per_frame));
            }
            rpos = (rpos + to_capture) % hw->mix_buf.size;
            n -= to_capture;
        }
        hw->mix_buf.pos = rpos;
        for (GSList *l = hw->sw_head; l; l = l->next) {
            AudioOutputVoice *sw = (AudioOutputVoice *)l->data;
            if (!sw->active && sw->empty) {
                continue;
            }
            if (live > sw->total_hw_samples_mixed) {
                error_report("%s: captured=%zu sw->total_hw_samples_mixed=%zu", "audio_run_capture", live,
                             sw->total_hw_samples_mixed);
                live = sw->total_hw_samples_mixed;
                sw->total_hw_samples_mixed = 0;
                sw->empty = true;
                continue;
            }
            // The read position moved by live frames, so each tap is now that much less ahead of
            // it.
            sw->total_hw_samples_mixed -= live;
            sw->empty = sw->total_hw_samples_mixed == 0;
        }
    }
}

// Stops or restarts the driver's streams with the machine but leaves the enabled flags alone, so
// after a pause the same streams run again.
void audio_vm_change_state_handler(void *opaque, bool running, RunState)
{
    AudioMixengBackend *s = (AudioMixengBackend *)opaque;
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)l->data;
        if (hw->enabled && k->enable_out) {
            k->enable_out(hw, running);
        }
    }
    for (GSList *l = s->hw_head_in; l; l = l->next) {
        AudioHardwareInput *hw = (AudioHardwareInput *)l->data;
        if (hw->enabled && k->enable_in) {
            k->enable_in(hw, running);
        }
    }
    audio_reset_timer(s);
}

// False in every case, and the field list below is empty as well: voices and rings are not
// described for saving.
bool vmstate_audio_needed(void *)
{
    return false;
}

const SavedStateField audio_fields[] = {vmstate_end_of_fields()};

const SavedStateDescription vmstate_audio = {
    .name = "audio",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = vmstate_audio_needed,
    .fields = audio_fields,
};

// Runs before realize, so s->dev and the voice budgets are not set yet; only the timer and the
// registrations that the finaliser undoes are made here.
void mixeng_instance_init(Object *obj)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(obj);
    timer_init_ns(&s->ts, YAVO_CLOCK_VIRTUAL, audio_timer, s);
    s->vmse = yavo_add_vm_change_state_handler(audio_vm_change_state_handler, s);
    assert(s->vmse != nullptr);
    vmstate_register(nullptr, -1, &vmstate_audio, s);
}

void mixeng_instance_finalize(Object *obj)
{
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(obj);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    while (s->hw_head_out) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)s->hw_head_out->data;
        if (hw->enabled && k->enable_out) {
            k->enable_out(hw, false);
        }
        // May be the second call for this voice, after audio_mixeng_backend_shutdown or a driver's
        // own finaliser, so a driver's operation has to cope with a stream that is already closed.
        if (k->fini_out) {
            k->fini_out(hw);
        }
        s->hw_head_out = g_slist_remove(s->hw_head_out, hw);
        for (GSList *l = hw->cap_head; l; l = l->next) {
            AudioCaptureTap *sc = (AudioCaptureTap *)l->data;
            for (GSList *c = sc->cap->cb_head; c; c = c->next) {
                AudioCaptureClient *cb = (AudioCaptureClient *)c->data;
                cb->ops.destroy(cb->opaque);
            }
        }
    }
    while (s->hw_head_in) {
        AudioHardwareInput *hw = (AudioHardwareInput *)s->hw_head_in->data;
        if (hw->enabled && k->enable_in) {
            k->enable_in(hw, false);
        }
        if (k->fini_in) {
            k->fini_in(hw);
        }
        s->hw_head_in = g_slist_remove(s->hw_head_in, hw);
    }
    // The back end owns the definition from realize on. It is freed after the drivers' operations,
    // which may still read it through hw->s.
    if (s->dev) {
        yapi_free_Audiodev(s->dev);
        s->dev = nullptr;
    }
    // The timer, the state handler and the saved-state entry all carry a pointer to s and must be
    // gone before its memory is.
    timer_del(&s->ts);
    if (s->vmse) {
        yavo_del_vm_change_state_handler(s->vmse);
        s->vmse = nullptr;
    }
    vmstate_unregister(nullptr, &vmstate_audio, s);
}

void mixeng_class_init(ObjectClass *oc, void *)
{
    AudioBackendClass *bc = AUDIO_BACKEND_CLASS(oc);
    // A driver's class sets its own realize over this one and calls it first, as it sets s->dev
    // and the voice budgets.
    bc->realize = audio_mixeng_backend_realize;
    bc->get_id = get_id;
    bc->open_out = open_out;
    bc->open_in = open_in;
    bc->close_out = close_out;
    bc->close_in = close_in;
    bc->is_active_out = is_active_out;
    bc->is_active_in = is_active_in;
    bc->set_active_out = set_active_out;
    bc->set_active_in = set_active_in;
    bc->set_volume_out = set_volume_out;
    bc->set_volume_in = set_volume_in;
    bc->write = write_out;
    bc->read = read_in;
    bc->get_buffer_size_out = get_buffer_size_out;
    bc->add_capture = add_capture;
    bc->del_capture = del_capture;
}

const TypeDescriptor mixeng_info = {
    .name = TYPE_AUDIO_MIXENG_BACKEND,
    .parent = TYPE_AUDIO_BACKEND,
    .instance_size = sizeof(AudioMixengBackend),
    .instance_init = mixeng_instance_init,
    .instance_finalize = mixeng_instance_finalize,
    .class_size = sizeof(AudioMixengBackendClass),
    .class_init = mixeng_class_init,
};

void mixeng_register_types(void)
{
    type_register_static(&mixeng_info);
}

}  // namespace

// Nothing is freed or unlinked here, because the cards still hold their voices and may close them
// later.
void audio_mixeng_backend_shutdown(AudioMixengBackend *s)
{
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    timer_del(&s->ts);
    s->timer_running = false;
    for (GSList *l = s->hw_head_out; l; l = l->next) {
        AudioHardwareOutput *hw = (AudioHardwareOutput *)l->data;
        if (hw->enabled && k->enable_out) {
            k->enable_out(hw, false);
        }
        // With the flag off, later writes from cards are refused, passes skip the voice and the
        // finaliser does not disable it again.
        hw->enabled = false;
        if (k->fini_out) {
            k->fini_out(hw);
        }
        for (GSList *t = hw->cap_head; t; t = t->next) {
            AudioCaptureTap *sc = (AudioCaptureTap *)t->data;
            for (GSList *c = sc->cap->cb_head; c; c = c->next) {
                AudioCaptureClient *cb = (AudioCaptureClient *)c->data;
                cb->ops.destroy(cb->opaque);
            }
        }
    }
    for (GSList *l = s->hw_head_in; l; l = l->next) {
        AudioHardwareInput *hw = (AudioHardwareInput *)l->data;
        if (hw->enabled && k->enable_in) {
            k->enable_in(hw, false);
        }
        hw->enabled = false;
        if (k->fini_in) {
            k->fini_in(hw);
        }
    }
}

// The order matters: playback fills the capture voices' rings, and audio_run_capture last hands
// that sound to the clients in the same pass.
void audio_run(AudioMixengBackend *s, const char *)
{
    audio_run_out(s);
    audio_run_in(s);
    audio_run_capture(s);
}

// Stores the definition, fills in default buffer operations and fixes how many hardware voices may
// be open at once. A count that does not fit is adjusted with a message and does not make it fail.
bool audio_mixeng_backend_realize(AudioBackend *be, Audiodev *dev, Error **errp)
{
    (void)errp;
    AudioMixengBackend *s = AUDIO_MIXENG_BACKEND(be);
    AudioMixengBackendClass *k = audio_mixeng_class(s);
    const char *tname = object_get_typename(OBJECT(be));
    s->dev = dev;
    // Defaults are used only if both halves are missing, since a get and a put must agree on the
    // buffer they share. They go into the class and so apply to each instance of the driver.
    if (!k->get_buffer_out && !k->put_buffer_out) {
        k->get_buffer_out = audio_generic_get_buffer_out;
        k->put_buffer_out = audio_generic_put_buffer_out;
    }
    if (!k->get_buffer_in && !k->put_buffer_in) {
        k->get_buffer_in = audio_generic_get_buffer_in;
        k->put_buffer_in = audio_generic_put_buffer_in;
    }
    s->nb_hw_voices_out = (int)audio_pdo_out(dev)->voices;
    // The budget counts down as hardware voices are created and up again as they are freed, so
    // this is the limit on open streams.
    if (s->nb_hw_voices_out > k->max_voices_out) {
        if (!k->max_voices_out) {
            warn_report("audio: '%s' backend does not support playback", tname);
        } else {
            warn_report("audio: '%s' backend does not support %d playback voices, max %d", tname,
                        s->nb_hw_voices_out, k->max_voices_out);
        }
        s->nb_hw_voices_out = k->max_voices_out;
    }
    // Playback keeps a budget of at least 1 at this step, while capture below may end at 0.
    if (s->nb_hw_voices_out < 1) {
        warn_report("audio: Bogus number of playback voices %d, setting to %d", s->nb_hw_voices_out, 1);
        s->nb_hw_voices_out = 1;
    }
    // Without a structure size no voice can be allocated, so the budget goes to 0 and opening
    // fails cleanly.
    if (k->max_voices_out && !k->voice_size_out) {
        error_report("%s: backend=`%s' voice_size=0 max_voices=%d", "audio_init_nb_voices_out", tname,
                     k->max_voices_out);
        s->nb_hw_voices_out = 0;
    } else if (k->voice_size_out && !k->max_voices_out) {
        error_report("%s: backend=`%s' voice_size=%zu max_voices=0", "audio_init_nb_voices_out", tname,
                     k->voice_size_out);
    }
    s->nb_hw_voices_in = (int)audio_pdo_in(dev)->voices;
    if (s->nb_hw_voices_in > k->max_voices_in) {
        if (k->max_voices_in) {
            warn_report("audio: '%s' backend does not support %d capture voices, max %d", tname,
                        s->nb_hw_voices_in, k->max_voices_in);
        }
        s->nb_hw_voices_in = k->max_voices_in;
    }
    if (s->nb_hw_voices_in < 0) {
        warn_report("audio: Bogus number of capture voices %d, setting to %d", s->nb_hw_voices_in, 0);
        s->nb_hw_voices_in = 0;
    }
    if (k->max_voices_in && !k->voice_size_in) {
        error_report("%s: backend=`%s' voice_size=0 max_voices=%d", "audio_init_nb_voices_in", tname,
                     k->max_voices_in);
        s->nb_hw_voices_in = 0;
    } else if (k->voice_size_in && !k->max_voices_in) {
        error_report("%s: backend=`%s' voice_size=%zu max_voices=0", "audio_init_nb_voices_in", tname,
                     k->voice_size_in);
    }
    // The timer works in nanoseconds, so 10000 in the definition gives 10000000, a pass every 10
    // ms. A period of 0 becomes 1 and not 0.
    s->period_ticks = dev->timer_period ? (uint64_t)dev->timer_period * 1000 : 1;
    return true;
}

// ---------------------------------------------------------------------------
// Generic buffer helpers

void audio_generic_initialize_buffer_out(AudioHardwareOutput *hw)
{
    // Can be called again for the same voice: the old buffer and any bytes waiting in it are
    // dropped. hw->samples and hw->info must be set before.
    g_free(hw->buf_emul);
    hw->size_emul = hw->samples * (size_t)hw->info.bytes_per_frame;
    hw->buf_emul = (uint8_t *)g_malloc(hw->size_emul);
    hw->pos_emul = hw->pending_emul = 0;
}

// Sized like the output buffer; run_buffer_in creates it on first use.
void audio_generic_initialize_buffer_in(AudioHardwareInput *hw)
{
    g_free(hw->buf_emul);
    hw->size_emul = hw->samples * (size_t)hw->info.bytes_per_frame;
    hw->buf_emul = (uint8_t *)g_malloc(hw->size_emul);
    hw->pos_emul = hw->pending_emul = 0;
}

// Ignores the size passed in and offers the free bytes up to the buffer's end. With a size of
// 4096, pos 4000 and 100 pending it offers min(3996, 96) = 96; the next call continues at the
// start.
void *audio_generic_get_buffer_out(AudioHardwareOutput *hw, size_t *size)
{
    if (!hw->buf_emul) {
        audio_generic_initialize_buffer_out(hw);
    }
    *size = min_sz(hw->size_emul - hw->pending_emul, hw->size_emul - hw->pos_emul);
    return hw->buf_emul + hw->pos_emul;
}

// Accepts only the block just lent by audio_generic_get_buffer_out. The bytes stay pending until
// audio_generic_run_buffer_out writes them.
size_t audio_generic_put_buffer_out(AudioHardwareOutput *hw, void *buf, size_t size)
{
    assert((uint8_t *)buf == hw->buf_emul + hw->pos_emul && size + hw->pending_emul <= hw->size_emul);
    hw->pending_emul += size;
    hw->pos_emul = (hw->pos_emul + size) % hw->size_emul;
    return size;
}

// Writes pending bytes until none are left or the driver takes less than offered. The driver needs
// a write of its own: audio_generic_write with the default get and put would store them in this
// same buffer again.
void audio_generic_run_buffer_out(AudioHardwareOutput *hw)
{
    AudioMixengBackendClass *k = audio_mixeng_class(hw->s);
    while (hw->pending_emul) {
        // The oldest pending byte lies pending_emul behind pos_emul. With a size of 4096, pos 100
        // and 300 pending it is at 3896, so 200 bytes go out first and then 100 from the start.
        size_t start = (hw->pos_emul + hw->size_emul - hw->pending_emul) % hw->size_emul;
        assert(start < hw->size_emul);
        size_t len = min_sz(hw->pending_emul, hw->size_emul - start);
        size_t written = k->write(hw, hw->buf_emul + start, len);
        hw->pending_emul -= written;
        if (written < len) {
            break;
        }
    }
}

// Before the buffer exists all of it counts as free, so the first pass can already ask the cards
// for data.
size_t audio_generic_buffer_get_free(AudioHardwareOutput *hw)
{
    if (hw->buf_emul) {
        return hw->size_emul - hw->pending_emul;
    }
    return hw->samples * (size_t)hw->info.bytes_per_frame;
}

// Offers a write on top of the get and put operations, for a driver that lends its own memory. It
// returns the bytes accepted, which may be fewer than size.
size_t audio_generic_write(AudioHardwareOutput *hw, const void *buf, size_t size)
{
    AudioMixengBackendClass *k = audio_mixeng_class(hw->s);
    size_t total = 0;
    if (k->buffer_get_free) {
        size = min_sz(size, k->buffer_get_free(hw));
    }
    while (total < size) {
        size_t dst_size = size - total;
        void *dst = k->get_buffer_out(hw, &dst_size);
        if (dst_size == 0) {
            break;
        }
        size_t copy = min_sz(dst_size, size - total);
        // A driver may report room without lending memory; the bytes are then counted through
        // put_buffer_out but not copied.
        if (dst) {
            memcpy(dst, (const uint8_t *)buf + total, copy);
        }
        size_t done = k->put_buffer_out(hw, dst, copy);
        total += done;
        if (done == 0 || done < copy) {
            break;
        }
    }
    return total;
}

// Fills the buffer from the driver's read until it is full or a read comes back short. It must not
// be paired with audio_generic_read, which calls run_buffer_in and would recurse without end.
void audio_generic_run_buffer_in(AudioHardwareInput *hw)
{
    AudioMixengBackendClass *k = audio_mixeng_class(hw->s);
    if (!hw->buf_emul) {
        audio_generic_initialize_buffer_in(hw);
    }
    while (hw->pending_emul < hw->size_emul) {
        size_t len = min_sz(hw->size_emul - hw->pending_emul, hw->size_emul - hw->pos_emul);
        size_t got = k->read(hw, hw->buf_emul + hw->pos_emul, len);
        hw->pending_emul += got;
        hw->pos_emul = (hw->pos_emul + got) % hw->size_emul;
        if (got < len) {
            break;
        }
    }
}

// Lends the oldest unread bytes up to the buffer's end; bytes that wrap come with the next call.
// Before audio_generic_run_buffer_in has created the buffer there is nothing to lend.
void *audio_generic_get_buffer_in(AudioHardwareInput *hw, size_t *size)
{
    if (!hw->buf_emul) {
        *size = 0;
        return nullptr;
    }
    size_t start = (hw->pos_emul + hw->size_emul - hw->pending_emul) % hw->size_emul;
    assert(start < hw->size_emul);
    *size = min_sz(min_sz(*size, hw->pending_emul), hw->size_emul - start);
    return hw->buf_emul + start;
}

// Only lowers the pending count; the read position is worked out from it, so the next get starts
// behind the released bytes.
void audio_generic_put_buffer_in(AudioHardwareInput *hw, void *, size_t size)
{
    assert(size <= hw->pending_emul);
    hw->pending_emul -= size;
}

// Copies captured bytes through the driver's get and put until buf is full or nothing more is
// there. It serves cards directly when mixing is off.
size_t audio_generic_read(AudioHardwareInput *hw, void *buf, size_t size)
{
    AudioMixengBackendClass *k = audio_mixeng_class(hw->s);
    size_t total = 0;
    if (k->run_buffer_in) {
        k->run_buffer_in(hw);
    }
    while (total < size) {
        size_t src_size = size - total;
        void *src = k->get_buffer_in(hw, &src_size);
        // No more data for now; what has been copied so far is returned, possibly 0 bytes.
        if (src_size == 0) {
            break;
        }
        memcpy((uint8_t *)buf + total, src, src_size);
        k->put_buffer_in(hw, src, src_size);
        total += src_size;
    }
    return total;
}

type_init(mixeng_register_types)
