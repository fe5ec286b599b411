// Recording of a back end's playback into WAV files: the monitor commands
// wavcapture, info capture and stopcapture, and the capture client that
// appends the bytes and completes the header when it is removed.
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "audio/audio.h"
#include "audio/wav-header.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"
#include "yobject/yobject.h"

// Declared here by hand; the bool is true for an info subcommand, as "capture" is registered
// below, and false for a plain command.
void monitor_register_hmp(const char *name, bool info, void (*handler)(Monitor *mon, const YDict *args));

// One running recording as the monitor commands see it. Both callbacks take opaque; destroy
// releases what opaque points to but not this struct, which hmp_stopcapture frees afterwards.
struct CaptureState {
    void *opaque;
    void (*info)(void *opaque);
    void (*destroy)(void *opaque);
};

namespace {

// State of one recording, from wav_start_capture to wav_capture_destroy. The same pointer is the
// opaque of the audio callbacks and of the CaptureState.
struct WAVState {
    FILE *f;
    // Bytes of sample data, without the 44 of the header; becomes the data length in the file.
    int bytes;
    // Own copy of the name, shown by "info capture".
    char *path;
    int freq;
    int bits;
    int nchannels;
    // Kept with cap because removing the capture needs both.
    AudioBackend *be;
    AudioCaptureVoice *cap;
};

GList *capture_head;  // CaptureState *, newest first

// Notifications leave the recording as it is: the file grows in wav_capture alone.
void wav_notify(void *, int) {}

// Completes the two lengths and closes the file. It frees the path but not the WAVState, which
// wav_capture_destroy still holds.
void wav_destroy(void *opaque)
{
    WAVState *wav = (WAVState *)opaque;
    if (wav->f) {
        uint8_t rlen[4], dlen[4];
        // The RIFF length leaves out its own 8 leading bytes, so it is the data plus 44 - 8 = 36:
        // 1000 bytes of samples give 1036 here and 1000 in dlen.
        wav_le32(rlen, (uint32_t)wav->bytes + 36);
        wav_le32(dlen, (uint32_t)wav->bytes);
        if (fseek(wav->f, 4, SEEK_SET)) {
            error_report("wav_destroy: rlen fseek failed: %s", strerror(errno));
        } else if (fwrite(rlen, 4, 1, wav->f) != 1) {
            error_report("wav_destroy: rlen fwrite failed: %s", strerror(errno));
        } else if (fseek(wav->f, 32, SEEK_CUR)) {
            error_report("wav_destroy: dlen fseek failed: %s", strerror(errno));
        } else if (fwrite(dlen, 4, 1, wav->f) != 1) {
            error_report("wav_destroy: dlen fwrite failed: %s", strerror(errno));
        }
        // Reached whether or not the lengths could be written, so a failed seek still gives the
        // file back. Buffered samples may fail to reach the disk only now, hence the check.
        if (fclose(wav->f)) {
            error_report("wav_destroy: fclose failed: %s", strerror(errno));
        }
        wav->f = nullptr;
    }
    g_free(wav->path);
    wav->path = nullptr;
}

void wav_capture(void *opaque, const void *buf, int size)
{
    WAVState *wav = (WAVState *)opaque;
    // fwrite returns 0 for a size of 0, which would look like an error, so empty blocks are kept
    // away from it.
    if (wav->f && size > 0 && fwrite(buf, (size_t)size, 1, wav->f) != 1) {
        error_report("wav_capture: fwrite error: %s", strerror(errno));
    }
    wav->bytes += size;
}

void wav_capture_destroy(void *opaque)
{
    WAVState *wav = (WAVState *)opaque;
    // The capture has to be gone before the free, since its callbacks work on wav.
    audio_be_del_capture(wav->be, wav->cap, wav);
    g_free(wav);
}

void wav_capture_info(void *opaque)
{
    WAVState *wav = (WAVState *)opaque;
    // The callback is handed no monitor, so the text goes to the current one.
    monitor_printf(monitor_cur(), "Capturing audio(%d,%d,%d) to %s: %d bytes\n", wav->freq, wav->bits,
                   wav->nchannels, wav->path ? wav->path : "<not available>", wav->bytes);
}

// The caller's static flag makes the warning appear once per command, not once for the three
// together.
void warn_once(bool *done, const char *what)
{
    if (!*done) {
        *done = true;
        warn_report("'%s' is deprecated since v10.2, to be removed", what);
    }
}

void hmp_wavcapture(Monitor *mon, const YDict *args)
{
    static bool warned;
    const char *path = ydict_get_try_str(args, "path");
    const char *audiodev = ydict_get_try_str(args, "audiodev");
    // Left-out arguments give 44100 Hz, 16 bits and two channels.
    int freq = (int)ydict_get_try_int(args, "freq", 44100);
    int bits = (int)ydict_get_try_int(args, "bits", 16);
    int nchannels = (int)ydict_get_try_int(args, "nchannels", 2);
    Error *err = nullptr;
    AudioBackend *be = audio_be_by_name(audiodev, &err);
    warn_once(&warned, "wavcapture");
    if (!be) {
        hmp_handle_error(mon, err);
        return;
    }
    // Belongs to this function until the capture has started; from then on the list holds it.
    CaptureState *s = g_new0(CaptureState, 1);
    if (wav_start_capture(be, s, path, freq, bits, nchannels)) {
        monitor_printf(mon, "Failed to add wave capture\n");
        g_free(s);
        return;
    }
    capture_head = g_list_prepend(capture_head, s);
}

void hmp_info_capture(Monitor *mon, const YDict *)
{
    static bool warned;
    warn_once(&warned, "info capture");
    // Numbers are positions in the list, newest first. After starting A, B and C, C is 0, B is 1
    // and A is 2; stopping 1 turns A into 1.
    int i = 0;
    for (GList *l = capture_head; l; l = l->next, i++) {
        CaptureState *s = (CaptureState *)l->data;
        monitor_printf(mon, "[%d]: ", i);
        s->info(s->opaque);
    }
}

void hmp_stopcapture(Monitor *, const YDict *args)
{
    static bool warned;
    warn_once(&warned, "stopcapture");
    int64_t n = ydict_get_int(args, "n");
    int i = 0;
    // A number outside the list, negative ones included, matches no entry and the command ends
    // without a message.
    for (GList *l = capture_head; l; l = l->next, i++) {
        if (i == n) {
            CaptureState *s = (CaptureState *)l->data;
            s->destroy(s->opaque);
            // The link is freed here, so the loop must not step on through l: the return below is
            // needed.
            capture_head = g_list_delete_link(capture_head, l);
            g_free(s);
            return;
        }
    }
}

void wavcapture_hmp_register(void)
{
    monitor_register_hmp("wavcapture", false, hmp_wavcapture);
    monitor_register_hmp("stopcapture", false, hmp_stopcapture);
    monitor_register_hmp("capture", true, hmp_info_capture);
}

}  // namespace

int wav_start_capture(AudioBackend *be, CaptureState *s, const char *path, int freq, int bits, int nchannels)
{
    // wav_header_fill works out its sizes for 8 or 16 bits and one or two channels, so other
    // values are turned away before a file is created.
    if (bits != 8 && bits != 16) {
        error_report("incorrect bit count %d, must be 8 or 16", bits);
        return -1;
    }
    if (nchannels != 1 && nchannels != 2) {
        error_report("incorrect channel count %d, must be 1 or 2", nchannels);
        return -1;
    }
    // Format and header come from the same arguments, so the samples fit what the header says. For
    // 44100 Hz, 16 bits and two channels that is a block of 4 bytes and 176400 bytes a second.
    AudioSettings as = {freq, nchannels, bits == 16 ? AUDIO_FORMAT_S16 : AUDIO_FORMAT_U8, 0};
    static const AudioCaptureOps ops = {wav_notify, wav_capture, wav_destroy};
    uint8_t hdr[44];
    wav_header_fill(hdr, nchannels, freq, bits);
    WAVState *wav = g_new0(WAVState, 1);
    wav->f = fopen(path, "wb");
    if (!wav->f) {
        error_report("Failed to open wave file `%s': %s", path, strerror(errno));
        g_free(wav);
        return -1;
    }
    wav->path = g_strdup(path);
    wav->bits = bits;
    wav->nchannels = nchannels;
    wav->freq = freq;
    wav->be = be;
    bool ok = true;
    if (fwrite(hdr, sizeof(hdr), 1, wav->f) != 1) {
        error_report("Failed to write header: %s", strerror(errno));
        ok = false;
    } else {
        // Added after the header is written, so that the first samples land behind byte 44.
        wav->cap = audio_be_add_capture(be, &as, &ops, wav);
        if (!wav->cap) {
            error_report("Failed to add audio capture");
            ok = false;
        }
    }
    // No capture exists on this path, so wav_destroy won't run and the cleanup is done here. The
    // file stays on disk, and s is untouched for the caller to free.
    if (!ok) {
        g_free(wav->path);
        if (fclose(wav->f)) {
            error_report("Failed to close wave file: %s", strerror(errno));
        }
        g_free(wav);
        return -1;
    }
    s->opaque = wav;
    s->info = wav_capture_info;
    s->destroy = wav_capture_destroy;
    return 0;
}

type_init(wavcapture_hmp_register)
