/*
 * Trace points of the visitor core calls: one per call, written as the
 * call's name, the visitor and the call's arguments.
 */
#pragma once

#include <stddef.h>

#include "trace/control.h"

/* Formats the arguments of visitor core calls into trace lines. Each wrapper is the first
   statement of its function in visitor.cpp, ahead of the assertions and the dispatch, so a line
   records the call as it was made and not its outcome. Pointers are printed as addresses and are
   not followed, except for the name string. A new event needs a declaration and a wrapper here,
   plus a definition and an array entry in trace-events.cpp. The incomplete Visitor type is enough
   because the wrappers only convert the pointer. */
typedef struct Visitor Visitor;

/* The suffix must match the one in trace-events.cpp and the first argument of TRACE_EMIT, since
   the macros build the event's identifiers from it. */
TRACE_EVENT_DECLARE(visit_free)
TRACE_EVENT_DECLARE(visit_complete)
TRACE_EVENT_DECLARE(visit_start_struct)
TRACE_EVENT_DECLARE(visit_check_struct)
TRACE_EVENT_DECLARE(visit_end_struct)
TRACE_EVENT_DECLARE(visit_start_list)
TRACE_EVENT_DECLARE(visit_next_list)
TRACE_EVENT_DECLARE(visit_check_list)
TRACE_EVENT_DECLARE(visit_end_list)
TRACE_EVENT_DECLARE(visit_start_alternate)
TRACE_EVENT_DECLARE(visit_end_alternate)
TRACE_EVENT_DECLARE(visit_optional)
TRACE_EVENT_DECLARE(visit_policy_reject)
TRACE_EVENT_DECLARE(visit_policy_skip)
TRACE_EVENT_DECLARE(visit_type_int)
TRACE_EVENT_DECLARE(visit_type_uint8)
TRACE_EVENT_DECLARE(visit_type_uint16)
TRACE_EVENT_DECLARE(visit_type_uint32)
TRACE_EVENT_DECLARE(visit_type_uint64)
TRACE_EVENT_DECLARE(visit_type_int8)
TRACE_EVENT_DECLARE(visit_type_int16)
TRACE_EVENT_DECLARE(visit_type_int32)
TRACE_EVENT_DECLARE(visit_type_int64)
TRACE_EVENT_DECLARE(visit_type_size)
TRACE_EVENT_DECLARE(visit_type_bool)
TRACE_EVENT_DECLARE(visit_type_str)
TRACE_EVENT_DECLARE(visit_type_number)
TRACE_EVENT_DECLARE(visit_type_any)
TRACE_EVENT_DECLARE(visit_type_null)
TRACE_EVENT_DECLARE(visit_type_enum)

void trace_yapi_register_events(void);

/* A null visitor is acceptable here: visit_free traces before it tests the pointer, and only the
   pointer's value is printed. */
static inline void trace_visit_free(Visitor *v)
{
    /* The cast matters because %p expects a void pointer, and variadic arguments get no automatic
       conversion from Visitor *. */
    TRACE_EMIT(visit_free, "v=%p", (const void *)v);
}

/* The opaque pointer is whatever the caller of visit_complete passed, printed as an address only. */
static inline void trace_visit_complete(Visitor *v, void *opaque)
{
    TRACE_EMIT(visit_complete, "v=%p opaque=%p", (const void *)v, (const void *)opaque);
}

/* Callers pass a void **, which converts implicitly to void *. The traced obj is therefore the
   address of the caller's record pointer, not of the record, and it is null when the walk has no
   native record. */
static inline void trace_visit_start_struct(Visitor *v, const char *name, void *obj, size_t size)
{
    /* Passing a null string to %s is undefined, so an unnamed value is written as "(null)". The
       same guard is used wherever a name is traced. */
    TRACE_EMIT(visit_start_struct, "v=%p name=%s obj=%p size=%zu", (const void *)v, name ? name : "(null)", (const void *)obj, size);
}

static inline void trace_visit_check_struct(Visitor *v)
{
    TRACE_EMIT(visit_check_struct, "v=%p", (const void *)v);
}

static inline void trace_visit_end_struct(Visitor *v, void *obj)
{
    TRACE_EMIT(visit_end_struct, "v=%p obj=%p", (const void *)v, (const void *)obj);
}

/* Here obj is the address of the list head pointer, and size is the size of one element as given
   by the caller. */
static inline void trace_visit_start_list(Visitor *v, const char *name, void *obj, size_t size)
{
    TRACE_EMIT(visit_start_list, "v=%p name=%s obj=%p size=%zu", (const void *)v, name ? name : "(null)", (const void *)obj, size);
}

/* Unlike obj in the start calls, tail is the address of the current element itself. */
static inline void trace_visit_next_list(Visitor *v, void *tail, size_t size)
{
    TRACE_EMIT(visit_next_list, "v=%p tail=%p size=%zu", (const void *)v, (const void *)tail, size);
}

static inline void trace_visit_check_list(Visitor *v)
{
    TRACE_EMIT(visit_check_list, "v=%p", (const void *)v);
}

/* Prints the same kind of address as the start call, so a start and its end can be paired when the
   caller passes the same pointer to both. */
static inline void trace_visit_end_list(Visitor *v, void *obj)
{
    TRACE_EMIT(visit_end_list, "v=%p obj=%p", (const void *)v, (const void *)obj);
}

static inline void trace_visit_start_alternate(Visitor *v, const char *name, void *obj, size_t size)
{
    TRACE_EMIT(visit_start_alternate, "v=%p name=%s obj=%p size=%zu", (const void *)v, name ? name : "(null)", (const void *)obj, size);
}

static inline void trace_visit_end_alternate(Visitor *v, void *obj)
{
    TRACE_EMIT(visit_end_alternate, "v=%p obj=%p", (const void *)v, (const void *)obj);
}

/* The address of the flag is traced, not its value, because the visitor may still change the flag
   after this point. */
static inline void trace_visit_optional(Visitor *v, const char *name, void *present)
{
    TRACE_EMIT(visit_optional, "v=%p name=%s present=%p", (const void *)v, name ? name : "(null)", (const void *)present);
}

/* The features argument of visit_policy_reject is not passed on, so the line does not show which
   feature bits were asked about. */
static inline void trace_visit_policy_reject(Visitor *v, const char *name)
{
    TRACE_EMIT(visit_policy_reject, "v=%p name=%s", (const void *)v, name ? name : "(null)");
}

/* Leaves out the feature bits in the same way as the reject event. */
static inline void trace_visit_policy_skip(Visitor *v, const char *name)
{
    TRACE_EMIT(visit_policy_skip, "v=%p name=%s", (const void *)v, name ? name : "(null)");
}

/* Separate from the int64 event even though both calls end in the same type_int64 operation, so
   the trace shows which entry point was used. */
static inline void trace_visit_type_int(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_int, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

/* For a member named x the line reads "visit_type_uint8 v=<address> name=x obj=<address>", which
   is the form the trace test looks for. */
static inline void trace_visit_type_uint8(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_uint8, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_uint16(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_uint16, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_uint32(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_uint32, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_uint64(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_uint64, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_int8(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_int8, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_int16(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_int16, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_int32(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_int32, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_int64(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_int64, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

/* Records the size call even when the visitor has no type_size operation and the work is done by
   type_uint64. */
static inline void trace_visit_type_size(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_size, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_bool(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_bool, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

/* Also fires inside an enumeration visit on input and output visitors, because those read or write
   the value through visit_type_str. */
static inline void trace_visit_type_str(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_str, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_number(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_number, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_any(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_any, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

static inline void trace_visit_type_null(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_null, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}

/* The lookup table is not traced. On input and output visitors this line comes before the string
   event of the same value. */
static inline void trace_visit_type_enum(Visitor *v, const char *name, void *obj)
{
    TRACE_EMIT(visit_type_enum, "v=%p name=%s obj=%p", (const void *)v, name ? name : "(null)", (const void *)obj);
}
