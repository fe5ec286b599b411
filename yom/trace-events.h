// Trace points of the object model (the "yom" group).
#pragma once

#include "trace/control.h"

// Declares the trace events and wraps each in a typed inline function, so that callers pass plain
// arguments and the message format is kept in one place. A wrapper forwards its arguments to
// TRACE_EMIT under the event's name, and that name must match both a declaration here and a
// definition in the source file. Objects arrive as untyped pointers, which keeps the object
// model's own headers out of this one.
TRACE_EVENT_DECLARE(object_dynamic_cast_assert)
TRACE_EVENT_DECLARE(object_class_dynamic_cast_assert)
TRACE_EVENT_DECLARE(object_new)
TRACE_EVENT_DECLARE(object_finalize)
TRACE_EVENT_DECLARE(object_property_add_child)
TRACE_EVENT_DECLARE(object_property_del_child)
TRACE_EVENT_DECLARE(object_property_del)
TRACE_EVENT_DECLARE(object_property_add)
TRACE_EVENT_DECLARE(object_class_property_add)
TRACE_EVENT_DECLARE(object_property_parse)
TRACE_EVENT_DECLARE(user_creatable_complete)
TRACE_EVENT_DECLARE(user_creatable_prepare_delete)
TRACE_EVENT_DECLARE(user_creatable_prepare_delete_result)

void trace_yom_register_events(void);

static inline void trace_object_dynamic_cast_assert(const void *obj, const char *type, const char *target, const char *file, int line, const char *func)
{
    // The arguments must follow the order and types of the format: pointer, two strings, then
    // file, line and function of the place that asked for the cast.
    TRACE_EMIT(object_dynamic_cast_assert, "%p->%s %s (%s:%d:%s)", obj, type, target, file, line, func);
}

static inline void trace_object_class_dynamic_cast_assert(const char *type, const char *target, const char *file, int line, const char *func)
{
    // A class cast has no instance, so the line starts with the type name instead of an address.
    TRACE_EMIT(object_class_dynamic_cast_assert, "%s->%s (%s:%d:%s)", type, target, file, line, func);
}

static inline void trace_object_new(const void *obj, const char *type)
{
    TRACE_EMIT(object_new, "obj=%p type=%s", obj, type);
}

static inline void trace_object_finalize(const void *obj, const char *type)
{
    TRACE_EMIT(object_finalize, "obj=%p type=%s", obj, type);
}

static inline void trace_object_property_add_child(const void *obj, const char *type, const char *name, const void *child, const char *child_type)
{
    TRACE_EMIT(object_property_add_child, "obj=%p(%s) name=%s child=%p(%s)", obj, type, name, child, child_type);
}

static inline void trace_object_property_del_child(const void *obj, const char *type, const void *child, const char *child_type)
{
    // Identifies the child by address and type; unlike the add event, it carries no property name.
    TRACE_EMIT(object_property_del_child, "obj=%p(%s) child=%p(%s)", obj, type, child, child_type);
}

static inline void trace_object_property_del(const void *obj, const char *type, const char *name, const void *opaque)
{
    // Only the address of opaque is printed, so it may point to data of any kind.
    TRACE_EMIT(object_property_del, "obj=%p(%s) name=%s opaque=%p", obj, type, name, opaque);
}

static inline void trace_object_property_add(const void *obj, const char *type, const char *name, const void *opaque)
{
    TRACE_EMIT(object_property_add, "obj=%p(%s) name=%s opaque=%p", obj, type, name, opaque);
}

static inline void trace_object_class_property_add(const char *type, const char *name, const void *opaque)
{
    TRACE_EMIT(object_class_property_add, "type=%s name=%s opaque=%p", type, name, opaque);
}

static inline void trace_object_property_parse(const void *obj, const char *type, const char *name, const char *value)
{
    // The value is printed as the text given, so it must be a terminated string.
    TRACE_EMIT(object_property_parse, "obj=%p(%s) name=%s value=%s", obj, type, name, value);
}

static inline void trace_user_creatable_complete(const void *obj, const char *type)
{
    TRACE_EMIT(user_creatable_complete, "obj=%p(%s)", obj, type);
}

static inline void trace_user_creatable_prepare_delete(const void *obj, const char *type)
{
    TRACE_EMIT(user_creatable_prepare_delete, "obj=%p(%s)", obj, type);
}

static inline void trace_user_creatable_prepare_delete_result(const void *obj, const char *type, const char *msg)
{
    // msg may be null, and passing null for %s is undefined in C, so a fixed text takes its place.
    TRACE_EMIT(user_creatable_prepare_delete_result, "obj=%p(%s) result=%s", obj, type, msg ? msg : "(null)");
}
