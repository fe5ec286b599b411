// Static device properties: a class declares its configurable fields with a
// table of DeviceProperty entries, each turned into a class property whose
// accessors go through the entry's kind. Static properties refuse changes
// once the device is realized. Also the global property list (-global).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/core/ydev.h"

typedef struct DevicePropertyInfo DevicePropertyInfo;
typedef struct GlobalProperty GlobalProperty;

struct DeviceProperty {
    const char *name;
    const DevicePropertyInfo *info;
    ptrdiff_t offset;
    const char *link_type;
    uint64_t bitmask;
    union {
        int64_t i;
        uint64_t u;
    } defval;
    const DevicePropertyInfo *arrayinfo;
    int arrayoffset;
    int arrayfieldsize;
    uint8_t bitnr;
    bool set_default;
};

struct DevicePropertyInfo {
    const char *type;
    const char *description;
    const EnumLookupTable *enum_table;
    bool realized_set_allowed;
    int (*print)(Object *obj, const DeviceProperty *prop, char *dest, size_t len);
    void (*set_default_value)(ObjectProperty *op, const DeviceProperty *prop);
    ObjectProperty *(*create)(ObjectClass *oc, const char *name, const DeviceProperty *prop);
    ObjectPropertyAccessor *get;
    ObjectPropertyAccessor *set;
    ObjectPropertyRelease *release;
};

extern const DevicePropertyInfo ydev_prop_bit;
extern const DevicePropertyInfo ydev_prop_bit64;
extern const DevicePropertyInfo ydev_prop_on_off_auto_bit64;
extern const DevicePropertyInfo ydev_prop_bool;
extern const DevicePropertyInfo ydev_prop_uint8;
extern const DevicePropertyInfo ydev_prop_uint16;
extern const DevicePropertyInfo ydev_prop_uint32;
extern const DevicePropertyInfo ydev_prop_int32;
extern const DevicePropertyInfo ydev_prop_uint64;
extern const DevicePropertyInfo ydev_prop_int64;
extern const DevicePropertyInfo ydev_prop_uint64_checkmask;
extern const DevicePropertyInfo ydev_prop_usize;
extern const DevicePropertyInfo ydev_prop_string;
extern const DevicePropertyInfo ydev_prop_on_off_auto;
extern const DevicePropertyInfo ydev_prop_size32;
extern const DevicePropertyInfo ydev_prop_size;
extern const DevicePropertyInfo ydev_prop_array;
extern const DevicePropertyInfo ydev_prop_link;

// OnOffAuto, as the schema numbers it.
typedef enum OnOffAutoValue {
    ON_OFF_AUTO_AUTO_ = 0,
    ON_OFF_AUTO_ON_ = 1,
    ON_OFF_AUTO_OFF_ = 2,
} OnOffAutoValue;
extern const EnumLookupTable ydev_on_off_auto_lookup;

#define YDEV_FIELD_OFFSET(state, field) offsetof(state, field)

#define DEFINE_PROP(_name, _state, _field, _prop, _type, ...)                  \
    {                                                                          \
        .name = (_name), .info = &(_prop), .offset = offsetof(_state, _field), \
        __VA_ARGS__                                                            \
    }
#define DEFINE_PROP_SIGNED(_name, _state, _field, _defval, _prop, _type)       \
    DEFINE_PROP(_name, _state, _field, _prop, _type, .defval = {.i = (_defval)}, .set_default = true)
#define DEFINE_PROP_UNSIGNED(_name, _state, _field, _defval, _prop, _type)     \
    DEFINE_PROP(_name, _state, _field, _prop, _type, .defval = {.u = (_defval)}, .set_default = true)
#define DEFINE_PROP_BIT(_name, _state, _field, _bit, _defval)                  \
    DEFINE_PROP(_name, _state, _field, ydev_prop_bit, uint32_t,                 \
                .defval = {.u = (bool)(_defval)}, .bitnr = (_bit), .set_default = true)
#define DEFINE_PROP_BIT64(_name, _state, _field, _bit, _defval)                \
    DEFINE_PROP(_name, _state, _field, ydev_prop_bit64, uint64_t,               \
                .defval = {.u = (bool)(_defval)}, .bitnr = (_bit), .set_default = true)
#define DEFINE_PROP_BOOL(_name, _state, _field, _defval)                       \
    DEFINE_PROP(_name, _state, _field, ydev_prop_bool, bool,                    \
                .defval = {.u = (bool)(_defval)}, .set_default = true)
#define DEFINE_PROP_UINT8(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_uint8, uint8_t)
#define DEFINE_PROP_UINT16(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_uint16, uint16_t)
#define DEFINE_PROP_UINT32(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_uint32, uint32_t)
#define DEFINE_PROP_INT32(_n, _s, _f, _d) DEFINE_PROP_SIGNED(_n, _s, _f, _d, ydev_prop_int32, int32_t)
#define DEFINE_PROP_UINT64(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_uint64, uint64_t)
#define DEFINE_PROP_INT64(_n, _s, _f, _d) DEFINE_PROP_SIGNED(_n, _s, _f, _d, ydev_prop_int64, int64_t)
#define DEFINE_PROP_USIZE(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_usize, size_t)
#define DEFINE_PROP_SIZE(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_size, uint64_t)
#define DEFINE_PROP_SIZE32(_n, _s, _f, _d) DEFINE_PROP_UNSIGNED(_n, _s, _f, _d, ydev_prop_size32, uint32_t)
#define DEFINE_PROP_ON_OFF_AUTO(_n, _s, _f, _d) DEFINE_PROP_SIGNED(_n, _s, _f, _d, ydev_prop_on_off_auto, int)
#define DEFINE_PROP_UINT64_CHECKMASK(_name, _state, _field, _mask)             \
    DEFINE_PROP(_name, _state, _field, ydev_prop_uint64_checkmask, uint64_t, .bitmask = (_mask))
#define DEFINE_PROP_STRING(_name, _state, _field)                              \
    DEFINE_PROP(_name, _state, _field, ydev_prop_string, char *)
#define DEFINE_PROP_LINK(_name, _state, _field, _type, _ptr_type)              \
    DEFINE_PROP(_name, _state, _field, ydev_prop_link, _ptr_type, .link_type = (_type))
#define DEFINE_PROP_ARRAY(_name, _state, _field, _arrayfield, _arrayprop, _arraytype) \
    DEFINE_PROP(_name, _state, _field, ydev_prop_array, uint32_t,               \
                .arrayinfo = &(_arrayprop),                                    \
                .arrayoffset = offsetof(_state, _arrayfield),                  \
                .arrayfieldsize = sizeof(_arraytype), .set_default = true)

void device_class_set_props_n(DeviceClass *dc, const DeviceProperty *props, size_t n);
#define device_class_set_props(dc, props)                                      \
    device_class_set_props_n((dc), (props), sizeof(props) / sizeof((props)[0]))
void ydev_property_add_static(DeviceState *dev, const DeviceProperty *prop);
void ydev_alias_all_properties(DeviceState *target, Object *source);
void *object_field_prop_ptr(Object *obj, const DeviceProperty *prop);
void ydev_prop_allow_set_link_before_realize(const Object *obj, const char *name, Object *val,
                                             Error **errp);
void error_set_from_ydev_prop_error(Error **errp, int ret, Object *obj, const char *name,
                                    const char *value);

void ydev_prop_set_bit(DeviceState *dev, const char *name, bool value);
void ydev_prop_set_uint8(DeviceState *dev, const char *name, uint8_t value);
void ydev_prop_set_uint16(DeviceState *dev, const char *name, uint16_t value);
void ydev_prop_set_uint32(DeviceState *dev, const char *name, uint32_t value);
void ydev_prop_set_int32(DeviceState *dev, const char *name, int32_t value);
void ydev_prop_set_uint64(DeviceState *dev, const char *name, uint64_t value);
void ydev_prop_set_string(DeviceState *dev, const char *name, const char *value);
void ydev_prop_set_enum(DeviceState *dev, const char *name, int value);
void ydev_prop_set_array(DeviceState *dev, const char *name, YList *values);
void ylist_append_link(YList *list, Object *obj);

void ydev_prop_register_global(GlobalProperty *prop);
const GlobalProperty *ydev_find_global_prop(Object *obj, const char *name);
bool ydev_prop_check_globals(void);
void ydev_prop_set_globals(DeviceState *dev);
// Forgets every global property (tests only).
void ydev_prop_reset_globals(void);

// Helpers for enum and integer kinds defined elsewhere.
void ydev_propinfo_get_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp);
void ydev_propinfo_set_enum(Object *obj, Visitor *v, const char *name, void *opaque,
                            Error **errp);
void ydev_propinfo_set_default_value_enum(ObjectProperty *op, const DeviceProperty *prop);
void ydev_propinfo_set_default_value_int(ObjectProperty *op, const DeviceProperty *prop);
void ydev_propinfo_set_default_value_uint(ObjectProperty *op, const DeviceProperty *prop);
void ydev_propinfo_get_int32(Object *obj, Visitor *v, const char *name, void *opaque,
                             Error **errp);
void ydev_propinfo_get_size32(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp);
