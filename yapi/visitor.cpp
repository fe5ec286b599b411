/*
 * Core visitor calls: check the walking protocol and dispatch to the
 * visitor's operations. Also the ranged integers and enumerations, which
 * every visitor shares.
 */
#include <assert.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "yapi/trace-events.h"
#include "yapi/visitor-impl.h"

// Checks the caller's side of the visitor contract, forwards to the operation table in Visitor,
// and checks what comes back. Public calls that trace do so first, then assert their
// preconditions, then dispatch. Some operations may be missing from the table, and the call then
// supplies a default result. The kind bits decide which checks apply: bit 0 covers input and
// clone, bit 1 covers output and clone. Narrow integers and enumerations have no operation of
// their own and are built on the 64-bit and string ones.
void visit_complete(Visitor *v, void *opaque)
{
    trace_visit_complete(v, opaque);
    // A plain output visitor must provide complete. For the other kinds, including clone, it is
    // optional and the call may do nothing.
    assert(v->type != VISITOR_OUTPUT || v->complete);
    if (v->complete) {
        v->complete(v, opaque);
    }
}

// Accepts null, so cleanup code can call it unconditionally. Every non-null visitor must supply a
// free operation.
void visit_free(Visitor *v)
{
    trace_visit_free(v);
    if (v) {
        v->free(v);
    }
}

// A null obj means walking without a native record, and both the size check and the pointer checks
// are then skipped.
bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp)
{
    trace_visit_start_struct(v, name, obj, size);
    if (obj) {
        assert(size);
        // Output and clone visitors read the record, so it must already exist.
        assert(!(v->type & VISITOR_OUTPUT) || *obj);
    }
    bool ok = v->start_struct(v, name, obj, size, errp);
    if (obj && (v->type & VISITOR_INPUT)) {
        // For input and clone, success and a non-null record must go together: a failed start may
        // not leave a record behind, and a successful one must produce it.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

// A visitor without a check operation accepts the struct as it stands.
bool visit_check_struct(Visitor *v, Error **errp)
{
    trace_visit_check_struct(v);
    return v->check_struct ? v->check_struct(v, errp) : true;
}

// The end operation is mandatory and cannot report an error, so failures have to surface in
// visit_check_struct.
void visit_end_struct(Visitor *v, void **obj)
{
    trace_visit_end_struct(v, obj);
    v->end_struct(v, obj);
}

bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size,
                      Error **errp)
{
    trace_visit_start_list(v, name, list, size);
    assert(!list || size >= sizeof(GenericList));
    bool ok = v->start_list(v, name, list, size, errp);
    if (list && (v->type & VISITOR_INPUT)) {
        // Weaker than the struct check on purpose of the data: an empty list is a success with a
        // null head. Only a failure that leaves a non-null head is forbidden.
        assert(ok || !*list);
    }
    return ok;
}

// Needs an existing element to continue from, so it cannot be used on an empty list. The size must
// at least cover the next pointer.
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size)
{
    trace_visit_next_list(v, tail, size);
    assert(tail && size >= sizeof(GenericList));
    return v->next_list(v, tail, size);
}

bool visit_check_list(Visitor *v, Error **errp)
{
    trace_visit_check_list(v);
    return v->check_list ? v->check_list(v, errp) : true;
}

void visit_end_list(Visitor *v, void **obj)
{
    trace_visit_end_list(v, obj);
    v->end_list(v, obj);
}

// Unlike structs and lists, an alternate always needs an obj, as its type tag has to be stored or
// read there.
bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                           size_t size, Error **errp)
{
    trace_visit_start_alternate(v, name, obj, size);
    assert(obj && size >= sizeof(GenericAlternate));
    assert(!(v->type & VISITOR_OUTPUT) || *obj);
    if (!v->start_alternate) {
        // Only visitors without the input bit may omit this operation, because input and clone
        // have to create the object.
        assert(!(v->type & VISITOR_INPUT));
        return true;
    }
    bool ok = v->start_alternate(v, name, obj, size, errp);
    if (v->type & VISITOR_INPUT) {
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

void visit_end_alternate(Visitor *v, void **obj)
{
    trace_visit_end_alternate(v, obj);
    if (v->end_alternate) {
        v->end_alternate(v, obj);
    }
}

// Without an optional operation the flag keeps the caller's value, so present must be set
// beforehand for such visitors.
bool visit_optional(Visitor *v, const char *name, bool *present)
{
    trace_visit_optional(v, name, present);
    if (v->optional) {
        v->optional(v, name, present);
    }
    return *present;
}

// Returns true when the member is rejected. A visitor without the operation rejects nothing.
bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp)
{
    trace_visit_policy_reject(v, name);
    return v->policy_reject ? v->policy_reject(v, name, features, errp) : false;
}

bool visit_policy_skip(Visitor *v, const char *name, uint64_t features)
{
    trace_visit_policy_skip(v, name);
    return v->policy_skip ? v->policy_skip(v, name, features) : false;
}

// The policy is copied by value, so the caller's record need not outlive this call.
void visit_set_policy(Visitor *v, const CompatPolicy *policy)
{
    v->compat_policy = *policy;
}

// Compares the whole kind, not bit 0, so a clone visitor (1 | 2 = 3) is not reported as input.
bool visit_is_input(Visitor *v)
{
    return v->type == VISITOR_INPUT;
}

bool visit_is_dealloc(Visitor *v)
{
    return v->type == VISITOR_DEALLOC;
}

bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    trace_visit_type_int(v, name, obj);
    assert(obj);
    return v->type_int64(v, name, obj, errp);
}

bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp)
{
    trace_visit_type_int64(v, name, obj);
    assert(obj);
    return v->type_int64(v, name, obj, errp);
}

// Shared by the 8, 16 and 32 bit unsigned calls. The visitor works on a local 64-bit copy, and
// *obj changes only after the range check. Reading 300 for a uint8_t gives 300 > 255, so an error
// is set, false is returned and the caller's byte stays as it was.
static bool visit_type_uintN(Visitor *v, uint64_t *obj, const char *name,
                             uint64_t max, const char *type, Error **errp)
{
    uint64_t value = *obj;
    // Visitors other than input start from a value already held in the narrow type, so it must be
    // in range.
    assert(v->type == VISITOR_INPUT || value <= max);
    if (!v->type_uint64(v, name, &value, errp)) {
        return false;
    }
    if (value > max) {
        // Only an input visitor can bring in a value from outside, so any other kind producing one
        // is a programming error.
        assert(v->type == VISITOR_INPUT);
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
        return false;
    }
    *obj = value;
    return true;
}

// Widens the byte, lets visit_type_uintN do the work, and narrows only on success, when the value
// is known to fit. The byte is read before the visitor runs.
bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp)
{
    trace_visit_type_uint8(v, name, obj);
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT8_MAX, "uint8_t", errp);
    if (ok) {
        *obj = (uint8_t)value;
    }
    return ok;
}

bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp)
{
    trace_visit_type_uint16(v, name, obj);
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT16_MAX, "uint16_t", errp);
    if (ok) {
        *obj = (uint16_t)value;
    }
    return ok;
}

bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp)
{
    trace_visit_type_uint32(v, name, obj);
    uint64_t value = *obj;
    bool ok = visit_type_uintN(v, &value, name, UINT32_MAX, "uint32_t", errp);
    if (ok) {
        *obj = (uint32_t)value;
    }
    return ok;
}

// No range check is needed at full width, so the operation writes straight to the caller's
// variable.
bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    trace_visit_type_uint64(v, name, obj);
    assert(obj);
    return v->type_uint64(v, name, obj, errp);
}

// Signed counterpart of visit_type_uintN, with a lower bound as well: -129 for an int8_t is below
// -128 and fails without touching *obj.
static bool visit_type_intN(Visitor *v, int64_t *obj, const char *name,
                            int64_t min, int64_t max, const char *type, Error **errp)
{
    int64_t value = *obj;
    assert(v->type == VISITOR_INPUT || (value >= min && value <= max));
    if (!v->type_int64(v, name, &value, errp)) {
        return false;
    }
    if (value < min || value > max) {
        assert(v->type == VISITOR_INPUT);
        error_setg(errp, "Parameter '%s' expects %s", name ? name : "null", type);
        return false;
    }
    *obj = value;
    return true;
}

bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp)
{
    trace_visit_type_int8(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT8_MIN, INT8_MAX, "int8_t", errp);
    if (ok) {
        *obj = (int8_t)value;
    }
    return ok;
}

bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp)
{
    trace_visit_type_int16(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT16_MIN, INT16_MAX, "int16_t", errp);
    if (ok) {
        *obj = (int16_t)value;
    }
    return ok;
}

bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp)
{
    trace_visit_type_int32(v, name, obj);
    int64_t value = *obj;
    bool ok = visit_type_intN(v, &value, name, INT32_MIN, INT32_MAX, "int32_t", errp);
    if (ok) {
        *obj = (int32_t)value;
    }
    return ok;
}

// Lets a visitor treat sizes specially, and otherwise handles them as plain uint64_t values.
bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp)
{
    trace_visit_type_size(v, name, obj);
    assert(obj);
    if (v->type_size) {
        return v->type_size(v, name, obj, errp);
    }
    return v->type_uint64(v, name, obj, errp);
}

bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp)
{
    trace_visit_type_bool(v, name, obj);
    assert(obj);
    return v->type_bool(v, name, obj, errp);
}

bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp)
{
    trace_visit_type_str(v, name, obj);
    assert(obj);
    bool ok = v->type_str(v, name, obj, errp);
    if (v->type & VISITOR_INPUT) {
        // On input and clone a null string cannot stand for success. An empty string must still be
        // a non-null pointer.
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp)
{
    trace_visit_type_number(v, name, obj);
    assert(obj);
    return v->type_number(v, name, obj, errp);
}

bool visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp)
{
    trace_visit_type_any(v, name, obj);
    assert(obj);
    assert(v->type != VISITOR_OUTPUT || *obj);
    bool ok = v->type_any(v, name, obj, errp);
    // Tests for exactly input, as the assertion above tests for exactly output, so clone visitors
    // are exempt from both here.
    if (v->type == VISITOR_INPUT) {
        assert(ok == (*obj != nullptr));
    }
    return ok;
}

// No assertion on obj, so a null pointer is passed through to the operation.
bool visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp)
{
    trace_visit_type_null(v, name, obj);
    return v->type_null(v, name, obj, errp);
}

// The string pointer is a local, so nothing the visitor does to it reaches *obj. The cast only
// fits the char ** parameter.
static bool output_type_enum(Visitor *v, const char *name, int *obj,
                             const EnumLookupTable *lookup, Error **errp)
{
    char *enum_str = (char *)yapi_enum_lookup(lookup, *obj);
    return visit_type_str(v, name, &enum_str, errp);
}

static bool input_type_enum(Visitor *v, const char *name, int *obj,
                            const EnumLookupTable *lookup, Error **errp)
{
    char *enum_str = nullptr;
    if (!visit_type_str(v, name, &enum_str, errp)) {
        return false;
    }
    // The default of -1 marks an unknown string. The parser gets no error pointer because the
    // message below names the parameter.
    int value = yapi_enum_parse(lookup, enum_str, -1, nullptr);
    if (value < 0) {
        error_setg(errp, "Parameter '%s' does not accept value '%s'",
                   name ? name : "null", enum_str);
        // The string belongs to this function after a successful read, and is freed only after the
        // error message has used it.
        g_free(enum_str);
        return false;
    }
    // Runs after the lookup because value indexes the feature table. A refused value leaves *obj
    // unchanged.
    if (lookup->special_features
        && !compat_policy_input_ok(lookup->special_features[value], &v->compat_policy,
                                   ERROR_CLASS_GENERIC_ERROR, "value", enum_str, errp)) {
        g_free(enum_str);
        return false;
    }
    g_free(enum_str);
    *obj = value;
    return true;
}

bool visit_type_enum(Visitor *v, const char *name, int *obj,
                     const EnumLookupTable *lookup, Error **errp)
{
    trace_visit_type_enum(v, name, obj);
    assert(obj && lookup);
    switch (v->type) {
    case VISITOR_INPUT:
        return input_type_enum(v, name, obj, lookup, errp);
    case VISITOR_OUTPUT:
        return output_type_enum(v, name, obj, lookup, errp);
    // Nothing to convert or release: the value is a plain int, so *obj is left alone.
    case VISITOR_CLONE:
    case VISITOR_DEALLOC:
        return true;
    }
    // Reached only if type holds something other than the four kinds.
    abort();
}
