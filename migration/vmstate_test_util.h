// Test helper: an object's state saved by its description into bytes, and
// loaded back from bytes, through an in-memory channel.
#pragma once

#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"

inline std::string vmstate_test_save(const SavedStateDescription *vmsd, void *opaque)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    bool ok = vmstate_save_vmsd(f, vmsd, opaque, nullptr, &error_abort);
    yavo_file_release(f);
    std::string out = ok ? std::string((const char *)bioc->data, bioc->usage) : std::string();
    object_unref(bioc);
    return out;
}

// Loads at the given stream version; false (with the message in *message
// when given) when the stream is refused.
inline bool vmstate_test_load(const SavedStateDescription *vmsd, void *opaque,
                              const std::string &bytes, int version,
                              std::string *message = nullptr)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_load_vmsd(f, vmsd, opaque, version, &err);
    if (err) {
        if (message) {
            *message = error_get_pretty(err);
        }
        error_free(err);
    }
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}
