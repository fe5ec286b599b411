// Device state descriptions: static tables that say how an object's state
// is written to and read from a saved-state stream, and the engine that
// walks them. The encoding is positional; only subsections name themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct JsonWriter JsonWriter;
typedef struct YAVOFile YAVOFile;
typedef struct SavedStateDescription SavedStateDescription;
typedef struct SavedStateField SavedStateField;
typedef struct SavedStateFieldType SavedStateFieldType;

struct SavedStateFieldType {
    const char *name;
    int (*get)(YAVOFile *f, void *pv, size_t size, const SavedStateField *field);
    int (*put)(YAVOFile *f, void *pv, size_t size, const SavedStateField *field, JsonWriter *vmdesc);
    bool (*load)(YAVOFile *f, void *pv, size_t size, const SavedStateField *field, Error **errp);
    bool (*save)(YAVOFile *f, void *pv, size_t size, const SavedStateField *field, JsonWriter *vmdesc,
                 Error **errp);
};

enum {
    VMS_SCALAR = 0x1,
    VMS_DEREF = 0x2,
    VMS_ARRAY = 0x4,
    VMS_NESTED = 0x8,
    VMS_VARRAY_INT32 = 0x10,
    VMS_BYTES = 0x20,
    VMS_ARRAY_OF_POINTER = 0x40,
    VMS_VARRAY_UINT16 = 0x80,
    VMS_SIZE_FROM_FIELD = 0x100,
    VMS_SIZE_TIMES = 0x200,
    VMS_VARRAY_UINT8 = 0x400,
    VMS_VARRAY_UINT32 = 0x800,
    VMS_MUST_EXIST = 0x1000,
    VMS_ALLOCATE = 0x2000,
    VMS_NESTED_VERSIONED = 0x8000,
    VMS_AUTO_ALLOC = 0x10000,
    VMS_END = 0x20000,
};

#define MIG_PRI_MAX 9

struct SavedStateField {
    const char *name;
    size_t offset;
    size_t size;
    size_t size_offset;
    size_t aux_value;
    int32_t num;
    size_t count_offset;
    const SavedStateFieldType *field_type;
    uint32_t flags;
    const SavedStateDescription *nested;
    int32_t version_id;
    int32_t nested_version_id;
    bool (*field_exists)(void *opaque, int version_id);
};

// One scalar, array or buffer field of a description's table, for tables
// written with designated values rather than positional initialisers.
constexpr SavedStateField vmstate_field(const char *name, size_t offset, size_t size,
                                        const SavedStateFieldType *type,
                                        uint32_t flags = VMS_SCALAR, int version = 0, int num = 0)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.field_type = type;
    f.flags = flags;
    f.version_id = version;
    f.num = num;
    return f;
}

// A nested description at `offset`, or an array of `num` of them each
// `size` bytes long.
constexpr SavedStateField vmstate_nested(const char *name, size_t offset, size_t size,
                                         const SavedStateDescription *nested, int num = 0)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.flags = num ? (VMS_NESTED | VMS_ARRAY) : VMS_NESTED;
    f.num = num;
    f.nested = nested;
    return f;
}

// The entry that ends a field table.
constexpr SavedStateField vmstate_end_of_fields()
{
    SavedStateField f = {};
    f.flags = VMS_END;
    return f;
}

struct SavedStateDescription {
    const char *name;
    bool not_migratable;
    bool send_at_setup;
    int32_t version_id;
    int32_t minimum_version_id;
    int32_t priority;
    int (*pre_load)(void *opaque);
    bool (*pre_load_with_error)(void *opaque, Error **errp);
    int (*post_load)(void *opaque, int version_id);
    bool (*post_load_with_error)(void *opaque, int version_id, Error **errp);
    int (*pre_save)(void *opaque);
    bool (*pre_save_with_error)(void *opaque, Error **errp);
    int (*post_save)(void *opaque);
    bool (*needed)(void *opaque);
    bool (*unplug_pending)(void *opaque);
    const SavedStateField *fields;
    const SavedStateDescription *const *subsections;
};

extern const SavedStateFieldType vmstate_info_bool;
extern const SavedStateFieldType vmstate_info_int8;
extern const SavedStateFieldType vmstate_info_uint8;
extern const SavedStateFieldType vmstate_info_int16;
extern const SavedStateFieldType vmstate_info_uint16;
extern const SavedStateFieldType vmstate_info_int32;
extern const SavedStateFieldType vmstate_info_uint32;
extern const SavedStateFieldType vmstate_info_int64;
extern const SavedStateFieldType vmstate_info_uint64;
extern const SavedStateFieldType vmstate_info_uint8_equal;
extern const SavedStateFieldType vmstate_info_uint16_equal;
extern const SavedStateFieldType vmstate_info_int32_equal;
extern const SavedStateFieldType vmstate_info_uint32_equal;
extern const SavedStateFieldType vmstate_info_uint64_equal;
extern const SavedStateFieldType vmstate_info_int32_le;
extern const SavedStateFieldType vmstate_info_cpudouble;
extern const SavedStateFieldType vmstate_info_ptr_marker;
extern const SavedStateFieldType vmstate_info_buffer;
extern const SavedStateFieldType vmstate_info_unused_buffer;
extern const SavedStateFieldType vmstate_info_bitmap;
extern const SavedStateFieldType vmstate_info_qtailq;
extern const SavedStateFieldType vmstate_info_g_byte_array;
extern const SavedStateFieldType vmstate_info_timer;
// A migration capability number, written as the capability's name.
extern const SavedStateFieldType vmstate_info_capability;

bool vmstate_save_vmsd_v(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                         int version_id, Error **errp);
bool vmstate_save_vmsd(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                       Error **errp);
int vmstate_save_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                       Error **errp);
bool vmstate_load_vmsd(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp);
int vmstate_load_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp);
// Set while a refused stream's changes are undone by loading the state
// kept before it: loads then replace what the refused stream allocated
// (automatic pointer elements, allocated buffers, appended list elements)
// instead of asserting on or appending to it.
extern thread_local bool vmstate_undo_mode;

bool vmstate_section_needed(const SavedStateDescription *vmsd, void *opaque);
// Validates a description tree; a violation ends the process.
void vmstate_check(const SavedStateDescription *vmsd);
