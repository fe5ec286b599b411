// The sound-card models selectable with -audio model=, and the handling of
// the -audio option.
#include <assert.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/core/ydev.h"
#include "system/device-add.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/yapi-types-audio.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yobject.h"

namespace {

// Keeps a table of sound-card models, lets the -audio option pick one, and creates the card later.
// Models register first; audio_parse_audio_option then splits the option into a model name and a
// back-end description, and audio_set_model remembers the choice with a copy of the back end's id.
// audio_model_init finally acts on it. An entry carries either a device type to create or a
// callback to run, and the other one is null.
struct AudioModel {
    const char *name;
    const char *descr;
    const char *typename_;
    void (*init)(const char *audiodev);
};

AudioModel audio_models[9];
int audio_models_count;
AudioModel *selected;
char *audiodev_id;

// The cards register in the order their files are linked; the list shows
// the last one registered first.
void add_model(const char *name, const char *descr, const char *type, void (*init)(const char *))
{
    // At most eight models fit; the ninth element stays unused.
    assert(audio_models_count < (int)G_N_ELEMENTS(audio_models) - 1);
    // The old count gives the size to move and is then raised, so with two models entries 0 and 1
    // move to 1 and 2.
    memmove(&audio_models[1], &audio_models[0], sizeof(audio_models[0]) * (size_t)audio_models_count++);
    audio_models[0] = {name, descr, type, init};
}

}  // namespace

void audio_register_model(const char *name, const char *descr, const char *typename_)
{
    add_model(name, descr, typename_, nullptr);
}

void audio_register_model_with_cb(const char *name, const char *descr, void (*init_audio_model)(const char *audiodev))
{
    add_model(name, descr, nullptr, init_audio_model);
}

void audio_print_available_models(void)
{
    if (!audio_models_count) {
        printf("Machine has no user-selectable audio hardware (it may or may not have always-present audio "
               "hardware).\n");
        return;
    }
    printf("Valid audio device model names:\n");
    for (int i = 0; i < audio_models_count; i++) {
        printf("%-11s %s\n", audio_models[i].name, audio_models[i].descr);
    }
}

void audio_set_model(const char *name, const char *audiodev)
{
    if (selected) {
        error_report("only one -audio option is allowed");
        exit(1);
    }
    for (int i = 0; i < audio_models_count; i++) {
        if (!strcmp(audio_models[i].name, name)) {
            // Points into the table, which add_model shifts, so registration must be over by now.
            selected = &audio_models[i];
            audiodev_id = g_strdup(audiodev);
            return;
        }
    }
    error_report("Unknown audio device model `%s'", name);
    audio_print_available_models();
    exit(1);
}

// Does nothing when no model was chosen, which includes an -audio option without model=.
void audio_model_init(void)
{
    if (!selected) {
        return;
    }
    if (!selected->typename_) {
        selected->init(audiodev_id);
        return;
    }
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", selected->typename_);
    ydict_put_str(opts, "audiodev", audiodev_id);
    DeviceState *dev = ydev_device_add_from_ydict(opts, false, &error_fatal);
    // Drops the reference the creation returned; opts is released separately.
    object_unref(OBJECT(dev));
    yobject_unref(YOBJECT(opts));
}

void audio_parse_audio_option(const char *opt)
{
    if (!strcmp(opt, "help") || !strcmp(opt, "?")) {
        audio_help();
        exit(0);
    }
    bool help = false;
    // A first value without a key counts as the driver.
    YDict *dict = keyval_parse(opt, "driver", &help, &error_fatal);
    const char *model = ydict_get_try_str(dict, "model");
    // Copied because deleting the key below may free the string.
    g_autofree char *model_name = model ? g_strdup(model) : nullptr;
    if (model_name && (!strcmp(model_name, "help") || !strcmp(model_name, "?"))) {
        audio_print_available_models();
        exit(0);
    }
    // The model is not part of the back end's description, so it goes before the rest is read as
    // an Audiodev.
    if (model_name) {
        ydict_del(dict, "model");
    }
    if (!ydict_haskey(dict, "id")) {
        ydict_put_str(dict, "id", "audiodev0");
    }
    Visitor *v = yobject_input_visitor_new_keyval(YOBJECT(dict));
    Audiodev *dev = nullptr;
    visit_type_Audiodev(v, nullptr, &dev, &error_fatal);
    visit_free(v);
    yobject_unref(YOBJECT(dict));
    if (model_name) {
        // The id is copied here, before dev is handed over.
        audio_set_model(model_name, dev->id);
        audio_add_audiodev(dev);
    } else {
        audio_add_default_audiodev(dev, &error_fatal);
    }
}
