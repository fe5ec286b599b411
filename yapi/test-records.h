/*
 * Typed records and visit functions written the way the schema generator
 * writes them, for the visitor tests.
 */
#pragma once

#include <assert.h>

#include <glib.h>

#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"

typedef enum Color {
    COLOR_RED,
    COLOR_GREEN,
    COLOR_OLD,
    COLOR__MAX,
} Color;

static const char *const Color_names[] = { "red", "green", "old" };
static const uint64_t Color_features[] = { 0, 0, 1u << YAPI_DEPRECATED };
static const EnumLookupTable Color_lookup = { Color_names, Color_features, COLOR__MAX };

typedef struct Inner {
    char *name;
    int64_t n;
} Inner;

typedef struct InnerList {
    struct InnerList *next;
    Inner *value;
} InnerList;

typedef struct Record {
    int64_t i;
    uint8_t u8;
    int8_t i8;
    bool b;
    char *s;
    bool has_opt;
    uint64_t opt;
    uint64_t size;
    double d;
    Color color;
    intList *ints;
    InnerList *inners;
    Inner *inner;
    bool has_dep;
    int64_t dep;
} Record;

static inline void yapi_free_Inner(Inner *obj);
static inline void yapi_free_InnerList(InnerList *obj);
static inline void yapi_free_Record(Record *obj);

static inline bool visit_type_Inner_members(Visitor *v, Inner *obj, Error **errp)
{
    if (!visit_type_str(v, "name", &obj->name, errp)) {
        return false;
    }
    return visit_type_int(v, "n", &obj->n, errp);
}

static inline bool visit_type_Inner(Visitor *v, const char *name, Inner **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(Inner), errp)) {
        return false;
    }
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    if (!visit_type_Inner_members(v, *obj, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    if (!ok && visit_is_input(v)) {
        yapi_free_Inner(*obj);
        *obj = nullptr;
    }
    return ok;
}

static inline bool visit_type_InnerList(Visitor *v, const char *name, InnerList **obj,
                                        Error **errp)
{
    bool ok = false;
    if (!visit_start_list(v, name, (GenericList **)obj, sizeof(InnerList), errp)) {
        return false;
    }
    for (InnerList *tail = *obj; tail;
         tail = (InnerList *)visit_next_list(v, (GenericList *)tail, sizeof(InnerList))) {
        if (!visit_type_Inner(v, nullptr, &tail->value, errp)) {
            goto out_obj;
        }
    }
    ok = visit_check_list(v, errp);
out_obj:
    visit_end_list(v, (void **)obj);
    if (!ok && visit_is_input(v)) {
        yapi_free_InnerList(*obj);
        *obj = nullptr;
    }
    return ok;
}

static inline bool visit_type_Record_members(Visitor *v, Record *obj, Error **errp)
{
    int color = obj->color;
    if (!visit_type_int(v, "i", &obj->i, errp)
        || !visit_type_uint8(v, "u8", &obj->u8, errp)
        || !visit_type_int8(v, "i8", &obj->i8, errp)
        || !visit_type_bool(v, "b", &obj->b, errp)
        || !visit_type_str(v, "s", &obj->s, errp)) {
        return false;
    }
    if (visit_optional(v, "opt", &obj->has_opt)) {
        if (!visit_type_uint64(v, "opt", &obj->opt, errp)) {
            return false;
        }
    }
    if (!visit_type_size(v, "size", &obj->size, errp)
        || !visit_type_number(v, "d", &obj->d, errp)
        || !visit_type_enum(v, "color", &color, &Color_lookup, errp)) {
        return false;
    }
    obj->color = (Color)color;
    if (!visit_type_intList(v, "ints", &obj->ints, errp)
        || !visit_type_InnerList(v, "inners", &obj->inners, errp)
        || !visit_type_Inner(v, "inner", &obj->inner, errp)) {
        return false;
    }
    if (visit_optional(v, "dep", &obj->has_dep)) {
        if (visit_policy_reject(v, "dep", 1u << YAPI_DEPRECATED, errp)) {
            return false;
        }
        if (!visit_policy_skip(v, "dep", 1u << YAPI_DEPRECATED)
            && !visit_type_int(v, "dep", &obj->dep, errp)) {
            return false;
        }
    }
    return true;
}

static inline bool visit_type_Record(Visitor *v, const char *name, Record **obj, Error **errp)
{
    bool ok = false;
    if (!visit_start_struct(v, name, (void **)obj, sizeof(Record), errp)) {
        return false;
    }
    if (!*obj) {
        assert(visit_is_dealloc(v));
        ok = true;
        goto out_obj;
    }
    if (!visit_type_Record_members(v, *obj, errp)) {
        goto out_obj;
    }
    ok = visit_check_struct(v, errp);
out_obj:
    visit_end_struct(v, (void **)obj);
    if (!ok && visit_is_input(v)) {
        yapi_free_Record(*obj);
        *obj = nullptr;
    }
    return ok;
}

static inline void yapi_free_Inner(Inner *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_Inner(v, nullptr, &obj, nullptr);
    visit_free(v);
}

static inline void yapi_free_InnerList(InnerList *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_InnerList(v, nullptr, &obj, nullptr);
    visit_free(v);
}

static inline void yapi_free_Record(Record *obj)
{
    if (!obj) {
        return;
    }
    Visitor *v = yapi_dealloc_visitor_new();
    visit_type_Record(v, nullptr, &obj, nullptr);
    visit_free(v);
}

static inline Record *yapi_clone_Record(const Record *src)
{
    if (!src) {
        return nullptr;
    }
    Record *dst = (Record *)src;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_Record(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}
