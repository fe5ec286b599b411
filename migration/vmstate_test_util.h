// Test helpers: a description saved to bytes and loaded back from them
// through a memory channel.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"

typedef struct JsonWriter JsonWriter;

// Saves through a memory channel and returns the bytes.
inline std::string save_bytes(const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc = nullptr,
                              int version = -1)
{
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    Error *err = nullptr;
    bool ok = vmstate_save_vmsd_v(f, vmsd, opaque, vmdesc, version < 0 ? vmsd->version_id : version, &err);
    EXPECT_TRUE(ok) << (err ? error_get_pretty(err) : "");
    if (err) {
        error_free(err);
    }
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

struct LoadResult {
    bool ok;
    std::string message;
    int stream_error;
};

inline LoadResult load_bytes(const SavedStateDescription *vmsd, void *opaque, const std::string &bytes,
                             int version)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *err = nullptr;
    LoadResult r;
    r.ok = vmstate_load_vmsd(f, vmsd, opaque, version, &err);
    r.message = err ? error_get_pretty(err) : "";
    if (err) {
        error_free(err);
    }
    r.stream_error = yavo_file_get_error(f);
    yavo_file_release(f);
    object_unref(bioc);
    return r;
}
