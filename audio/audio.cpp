// Audio back-end objects, definitions, the default back end, lookup by id,
// query-audiodevs and the dispatch layer of the sound cards.
#include "audio/audio.h"

#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio_int.h"
#include "audio/audio-trace.h"
#include "system/vl.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/yapi-commands-audio.h"
#include "yapi/yapi-types-audio.h"
#include "yapi/yobject-input-visitor.h"

namespace {

GQueue audiodevs = G_QUEUE_INIT;          // Audiodev *, in the order given
GQueue default_audiodevs = G_QUEUE_INIT;  // candidates for the default back end
AudioBackend *default_audio_be;

const char *const audio_prio_list[] = {"spice", "dsound", "none"};

Object *audiodevs_container(void)
{
    return object_get_container("audiodevs");
}

Audiodev *audiodev_clone(const Audiodev *src)
{
    Audiodev *dst = (Audiodev *)src;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_Audiodev(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

bool audio_validate_per_direction_opts(AudiodevPerDirectionOptions *pdo, Error **errp)
{
    if (!pdo->has_mixing_engine) {
        pdo->has_mixing_engine = true;
        pdo->mixing_engine = true;
    }
    if (!pdo->has_fixed_settings) {
        pdo->has_fixed_settings = true;
        pdo->fixed_settings = pdo->mixing_engine;
    }
    if (!pdo->fixed_settings && (pdo->has_frequency || pdo->has_channels || pdo->has_format)) {
        error_setg(errp, "You can't use frequency, channels or format with fixed-settings=off");
        return false;
    }
    if (!pdo->mixing_engine && pdo->fixed_settings) {
        error_setg(errp, "You can't use fixed-settings without mixeng");
        return false;
    }
    if (!pdo->has_frequency) {
        pdo->has_frequency = true;
        pdo->frequency = 44100;
    }
    if (!pdo->has_channels) {
        pdo->has_channels = true;
        pdo->channels = 2;
    }
    if (!pdo->has_voices) {
        pdo->has_voices = true;
        pdo->voices = pdo->mixing_engine ? 1 : 2147483647;
    }
    if (!pdo->has_format) {
        pdo->has_format = true;
        pdo->format = AUDIO_FORMAT_S16;
    }
    return true;
}

[[noreturn]] void fatal_err(Error *err)
{
    error_report_err(err);
    exit(1);
}

}  // namespace

AudiodevPerDirectionOptions *audio_pdo_in(Audiodev *dev)
{
    switch (dev->driver) {
    case AUDIODEV_DRIVER_NONE:
        return dev->u.none.in;
    case AUDIODEV_DRIVER_DSOUND:
        return dev->u.dsound.in;
    case AUDIODEV_DRIVER_WAV:
        return dev->u.wav.in;
    default:
        abort();
    }
}

AudiodevPerDirectionOptions *audio_pdo_out(Audiodev *dev)
{
    switch (dev->driver) {
    case AUDIODEV_DRIVER_NONE:
        return dev->u.none.out;
    case AUDIODEV_DRIVER_DSOUND:
        return dev->u.dsound.out;
    case AUDIODEV_DRIVER_WAV:
        return dev->u.wav.out;
    default:
        abort();
    }
}

static AudiodevPerDirectionOptions **pdo_slot(Audiodev *dev, bool in)
{
    switch (dev->driver) {
    case AUDIODEV_DRIVER_NONE:
        return in ? &dev->u.none.in : &dev->u.none.out;
    case AUDIODEV_DRIVER_DSOUND:
        return in ? &dev->u.dsound.in : &dev->u.dsound.out;
    case AUDIODEV_DRIVER_WAV:
        return in ? &dev->u.wav.in : &dev->u.wav.out;
    default:
        abort();
    }
}

bool audio_validate_opts(Audiodev *dev, Error **errp)
{
    for (int in = 1; in >= 0; in--) {
        AudiodevPerDirectionOptions **slot = pdo_slot(dev, in);
        if (!*slot) {
            *slot = g_new0(AudiodevPerDirectionOptions, 1);
        }
    }
    if (!audio_validate_per_direction_opts(*pdo_slot(dev, true), errp) ||
        !audio_validate_per_direction_opts(*pdo_slot(dev, false), errp)) {
        return false;
    }
    if (!dev->has_timer_period) {
        dev->has_timer_period = true;
        dev->timer_period = 10000;
    }
    return true;
}

void audio_help(void)
{
    printf("Available audio drivers:\n");
    for (int i = 0; i < AUDIODEV_DRIVER__MAX; i++) {
        const char *name = AudiodevDriver_str((AudiodevDriver)i);
        if (audio_be_class_by_name(name)) {
            printf("%s\n", name);
        }
    }
}

void audio_parse_option(const char *opt)
{
    if (!strcmp(opt, "help") || !strcmp(opt, "?")) {
        audio_help();
        exit(0);
    }
    Error *err = nullptr;
    Visitor *v = yobject_input_visitor_new_str(opt, "driver", &err);
    if (!v) {
        fatal_err(err);
    }
    Audiodev *dev = nullptr;
    bool ok = visit_type_Audiodev(v, nullptr, &dev, &err);
    visit_free(v);
    if (!ok) {
        fatal_err(err);
    }
    audio_add_audiodev(dev);
}

void audio_add_audiodev(Audiodev *dev)
{
    Error *err = nullptr;
    if (!audio_validate_opts(dev, &err)) {
        fatal_err(err);
    }
    g_queue_push_tail(&audiodevs, dev);
}

void audio_add_default_audiodev(Audiodev *dev, Error **errp)
{
    if (!audio_validate_opts(dev, errp)) {
        return;
    }
    g_queue_push_tail(&default_audiodevs, dev);
}

bool audio_have_audiodevs(void)
{
    return !g_queue_is_empty(&audiodevs);
}

void audio_create_default_audiodevs(void)
{
    for (const char *name : audio_prio_list) {
        if (!audio_be_class_by_name(name)) {
            continue;
        }
        g_autofree char *text = g_strdup_printf("driver=%s,id=#default", name);
        Visitor *v = yobject_input_visitor_new_str(text, "driver", &error_fatal);
        Audiodev *dev = nullptr;
        visit_type_Audiodev(v, nullptr, &dev, &error_fatal);
        visit_free(v);
        audio_validate_opts(dev, &error_abort);
        g_queue_push_tail(&default_audiodevs, dev);
    }
}

void audio_init_audiodevs(void)
{
    for (GList *l = audiodevs.head; l; l = l->next) {
        audio_init(audiodev_clone((Audiodev *)l->data), &error_fatal);
    }
}

void audio_cleanup(void)
{
    default_audio_be = nullptr;
    Object *c = object_resolve_path_component(object_get_root(), "audiodevs");
    if (!c) {
        return;
    }
    // Collected first: unparenting changes the container being walked.
    GSList *children = nullptr;
    object_child_foreach(
        c,
        [](Object *child, void *opaque) {
            GSList **l = (GSList **)opaque;
            *l = g_slist_prepend(*l, child);
            return 0;
        },
        &children);
    for (GSList *l = children; l; l = l->next) {
        Object *obj = (Object *)l->data;
        if (object_dynamic_cast(obj, TYPE_AUDIO_MIXENG_BACKEND)) {
            audio_mixeng_backend_shutdown(AUDIO_MIXENG_BACKEND(obj));
        }
        object_unparent(obj);
    }
    g_slist_free(children);
}

AudioBackendClass *audio_be_class_by_name(const char *name)
{
    g_autofree char *type = g_strconcat("audio-", name, nullptr);
    ObjectClass *oc = module_object_class_by_name(type);
    if (!oc || !object_class_dynamic_cast(oc, TYPE_AUDIO_BACKEND)) {
        return nullptr;
    }
    return AUDIO_BACKEND_CLASS(oc);
}

AudioBackend *audio_be_by_name(const char *name, Error **errp)
{
    Object *obj = object_resolve_path_component(audiodevs_container(), name);
    if (!obj || !object_dynamic_cast(obj, TYPE_AUDIO_BACKEND)) {
        error_setg(errp, "audiodev '%s' not found", name);
        return nullptr;
    }
    return AUDIO_BACKEND(obj);
}

AudioBackend *audio_be_new(Audiodev *dev, Error **errp)
{
    const char *drv = AudiodevDriver_str(dev->driver);
    g_autofree char *type = g_strconcat("audio-", drv, nullptr);
    if (!audio_be_class_by_name(drv)) {
        error_setg(errp, "Unknown audio driver `%s'", drv);
        yapi_free_Audiodev(dev);
        return nullptr;
    }
    AudioBackend *be = AUDIO_BACKEND(object_new(type));
    if (!AUDIO_BACKEND_GET_CLASS(be)->realize(be, dev, errp)) {
        object_unref(OBJECT(be));
        return nullptr;
    }
    return be;
}

AudioBackend *audio_init(Audiodev *dev, Error **errp)
{
    AudioBackend *be = nullptr;
    if (dev) {
        be = audio_be_new(dev, errp);
        if (!be) {
            return nullptr;
        }
    } else {
        assert(!default_audio_be);
        while (!g_queue_is_empty(&default_audiodevs)) {
            Audiodev *cand = (Audiodev *)g_queue_pop_head(&default_audiodevs);
            be = audio_be_new(cand, nullptr);
            if (be) {
                break;
            }
        }
        if (!be) {
            error_setg(errp, "no default audio driver available");
            return nullptr;
        }
    }
    const char *id = audio_be_get_id(be);
    if (!object_property_try_add_child(audiodevs_container(), id, OBJECT(be), errp)) {
        object_unref(OBJECT(be));
        return nullptr;
    }
    object_unref(OBJECT(be));
    return be;
}

AudioBackend *audio_get_default_audio_be(Error **errp)
{
    if (default_audio_be) {
        return default_audio_be;
    }
    default_audio_be = audio_init(nullptr, errp);
    if (!default_audio_be && !g_queue_is_empty(&audiodevs)) {
        Audiodev *first = (Audiodev *)g_queue_peek_head(&audiodevs);
        error_append_hint(errp, "Perhaps you wanted to use -audio or set audiodev=%s?\n", first->id);
    }
    return default_audio_be;
}

bool audio_be_check(AudioBackend **be, Error **errp)
{
    assert(be != nullptr);
    if (*be) {
        return true;
    }
    *be = audio_get_default_audio_be(errp);
    return *be != nullptr;
}

const char *audio_be_get_id(AudioBackend *be)
{
    if (!be) {
        return "";
    }
    return AUDIO_BACKEND_GET_CLASS(be)->get_id(be);
}

const char *audio_application_name(void)
{
    const char *name = yavo_get_vm_name ? yavo_get_vm_name() : nullptr;
    return name ? name : "yavo";
}

AudiodevList *ymp_query_audiodevs(Error **)
{
    AudiodevList *list = nullptr;
    for (GList *l = audiodevs.head; l; l = l->next) {
        AudiodevList *e = g_new0(AudiodevList, 1);
        e->value = audiodev_clone((Audiodev *)l->data);
        e->next = list;
        list = e;
    }
    return list;
}

// ---------------------------------------------------------------------------
// Dispatch layer

AudioOutputVoice *audio_be_open_out(AudioBackend *be, AudioOutputVoice *sw, const char *name, void *opaque,
                                    audio_callback_fn callback_fn, const AudioSettings *as)
{
    assert(name != nullptr);
    assert(callback_fn != nullptr);
    assert(as != nullptr);
    return AUDIO_BACKEND_GET_CLASS(be)->open_out(be, sw, name, opaque, callback_fn, as);
}

AudioInputVoice *audio_be_open_in(AudioBackend *be, AudioInputVoice *sw, const char *name, void *opaque,
                                  audio_callback_fn callback_fn, const AudioSettings *as)
{
    assert(name != nullptr);
    assert(callback_fn != nullptr);
    assert(as != nullptr);
    return AUDIO_BACKEND_GET_CLASS(be)->open_in(be, sw, name, opaque, callback_fn, as);
}

void audio_be_close_out(AudioBackend *be, AudioOutputVoice *sw)
{
    if (sw) {
        AUDIO_BACKEND_GET_CLASS(be)->close_out(be, sw);
    }
}

void audio_be_close_in(AudioBackend *be, AudioInputVoice *sw)
{
    if (sw) {
        AUDIO_BACKEND_GET_CLASS(be)->close_in(be, sw);
    }
}

size_t audio_be_write(AudioBackend *be, AudioOutputVoice *sw, const void *buf, size_t size)
{
    return sw ? AUDIO_BACKEND_GET_CLASS(be)->write(be, sw, buf, size) : 0;
}

size_t audio_be_read(AudioBackend *be, AudioInputVoice *sw, void *buf, size_t size)
{
    return sw ? AUDIO_BACKEND_GET_CLASS(be)->read(be, sw, buf, size) : 0;
}

bool audio_be_is_active_out(AudioBackend *be, AudioOutputVoice *sw)
{
    return sw ? AUDIO_BACKEND_GET_CLASS(be)->is_active_out(be, sw) : false;
}

bool audio_be_is_active_in(AudioBackend *be, AudioInputVoice *sw)
{
    return sw ? AUDIO_BACKEND_GET_CLASS(be)->is_active_in(be, sw) : false;
}

void audio_be_set_active_out(AudioBackend *be, AudioOutputVoice *sw, bool on)
{
    if (sw) {
        trace_audio_be_set_active_out(sw, on);
        AUDIO_BACKEND_GET_CLASS(be)->set_active_out(be, sw, on);
    }
}

void audio_be_set_active_in(AudioBackend *be, AudioInputVoice *sw, bool on)
{
    if (sw) {
        trace_audio_be_set_active_in(sw, on);
        AUDIO_BACKEND_GET_CLASS(be)->set_active_in(be, sw, on);
    }
}

void audio_be_set_volume_out(AudioBackend *be, AudioOutputVoice *sw, const AudioVolume *vol)
{
    if (sw) {
        AUDIO_BACKEND_GET_CLASS(be)->set_volume_out(be, sw, vol);
    }
}

void audio_be_set_volume_in(AudioBackend *be, AudioInputVoice *sw, const AudioVolume *vol)
{
    if (sw) {
        AUDIO_BACKEND_GET_CLASS(be)->set_volume_in(be, sw, vol);
    }
}

int audio_be_get_buffer_size_out(AudioBackend *be, AudioOutputVoice *sw)
{
    return sw ? AUDIO_BACKEND_GET_CLASS(be)->get_buffer_size_out(be, sw) : 0;
}

AudioCaptureVoice *audio_be_add_capture(AudioBackend *be, const AudioSettings *as, const AudioCaptureOps *ops,
                                        void *opaque)
{
    assert(as != nullptr);
    assert(ops != nullptr);
    return AUDIO_BACKEND_GET_CLASS(be)->add_capture(be, as, ops, opaque);
}

void audio_be_del_capture(AudioBackend *be, AudioCaptureVoice *cap, void *opaque)
{
    if (cap) {
        AUDIO_BACKEND_GET_CLASS(be)->del_capture(be, cap, opaque);
    }
}

static const TypeDescriptor audio_backend_info = {
    .name = TYPE_AUDIO_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(AudioBackend),
    .abstract = true,
    .class_size = sizeof(AudioBackendClass),
};

static void audio_register_types(void)
{
    type_register_static(&audio_backend_info);
}

type_init(audio_register_types)
