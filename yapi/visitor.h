/*
 * Visitor interface: typed records of the generated API are walked with a
 * visitor to read them from, or write them to, another form. Generated
 * visit functions and property accessors use only the calls below.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/error.h"
#include "yapi/enum-lookup.h"
#include "yobject/yobject.h"

/* Declares what callers need to walk a record with a visitor whose layout stays hidden. A walk
   brackets members between a start and an end call, with the matching check call before the end to
   report leftover problems. Most calls return false on failure and describe it through errp, while
   the end calls return nothing. The same generated walk can therefore read, write, clone or free a
   record, depending on the visitor it is given. */
typedef struct Visitor Visitor;

/* Common head of every generated list element. */
typedef struct GenericList {
    /* Must stay first, so that code knowing only GenericList can link elements of any generated
       list type. */
    struct GenericList *next;
    /* Stands for the element's value, whose size is unknown here. The size arguments of the list
       calls carry the real element size. */
    char padding[];
} GenericList;

/* Common head of every generated alternate. */
typedef struct GenericAlternate {
    /* First member for the same reason as next above: it is read through the generic type to tell
       which branch is held. */
    YType type;
    char padding[];
} GenericAlternate;

typedef enum CompatPolicyInput {
    /* Has to stay 0, because a zero-filled CompatPolicy relies on it to accept. */
    COMPAT_POLICY_INPUT_ACCEPT = 0,
    COMPAT_POLICY_INPUT_REJECT = 1,
    COMPAT_POLICY_INPUT_CRASH = 2,
    /* One past the last value, here 3. New values go before it. */
    COMPAT_POLICY_INPUT__MAX,
} CompatPolicyInput;

typedef enum CompatPolicyOutput {
    COMPAT_POLICY_OUTPUT_ACCEPT = 0,
    /* Output has no reject or crash setting, so its values do not line up with those of
       CompatPolicyInput. */
    COMPAT_POLICY_OUTPUT_HIDE = 1,
    COMPAT_POLICY_OUTPUT__MAX,
} CompatPolicyOutput;

extern const EnumLookupTable CompatPolicyInput_lookup;
extern const EnumLookupTable CompatPolicyOutput_lookup;

/* How deprecated and unstable members are treated; all zero accepts everything. */
typedef struct CompatPolicy {
    /* Each has_ flag goes with the setting that follows it, separately for deprecated and unstable
       members and for input and output. */
    bool has_deprecated_input;
    CompatPolicyInput deprecated_input;
    bool has_deprecated_output;
    CompatPolicyOutput deprecated_output;
    bool has_unstable_input;
    CompatPolicyInput unstable_input;
    bool has_unstable_output;
    CompatPolicyOutput unstable_output;
} CompatPolicy;

/* Walking protocol */
bool visit_start_struct(Visitor *v, const char *name, void **obj, size_t size, Error **errp);
/* Call before visit_end_struct, which has no way to report an error. */
bool visit_check_struct(Visitor *v, Error **errp);
void visit_end_struct(Visitor *v, void **obj);
bool visit_start_list(Visitor *v, const char *name, GenericList **list, size_t size, Error **errp);
/* Takes the current element and returns the next one. Start from the head that visit_start_list
   stored, and only if it is not null. */
GenericList *visit_next_list(Visitor *v, GenericList *tail, size_t size);
bool visit_check_list(Visitor *v, Error **errp);
void visit_end_list(Visitor *v, void **list);
bool visit_start_alternate(Visitor *v, const char *name, GenericAlternate **obj,
                           size_t size, Error **errp);
void visit_end_alternate(Visitor *v, void **obj);
/* Returns the final value of *present, so it can be used directly as the condition for visiting
   the member. */
bool visit_optional(Visitor *v, const char *name, bool *present);
bool visit_policy_reject(Visitor *v, const char *name, uint64_t features, Error **errp);
/* Has no errp: true means leave the member out quietly, in contrast to visit_policy_reject. */
bool visit_policy_skip(Visitor *v, const char *name, uint64_t features);
void visit_set_policy(Visitor *v, const CompatPolicy *policy);
bool visit_is_input(Visitor *v);
bool visit_is_dealloc(Visitor *v);
/* Hands over the result of an output visitor. Call it before visit_free. */
void visit_complete(Visitor *v, void *opaque);
void visit_free(Visitor *v);

/* Scalars */
bool visit_type_int(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_int8(Visitor *v, const char *name, int8_t *obj, Error **errp);
bool visit_type_int16(Visitor *v, const char *name, int16_t *obj, Error **errp);
bool visit_type_int32(Visitor *v, const char *name, int32_t *obj, Error **errp);
bool visit_type_int64(Visitor *v, const char *name, int64_t *obj, Error **errp);
bool visit_type_uint8(Visitor *v, const char *name, uint8_t *obj, Error **errp);
bool visit_type_uint16(Visitor *v, const char *name, uint16_t *obj, Error **errp);
bool visit_type_uint32(Visitor *v, const char *name, uint32_t *obj, Error **errp);
bool visit_type_uint64(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_size(Visitor *v, const char *name, uint64_t *obj, Error **errp);
bool visit_type_bool(Visitor *v, const char *name, bool *obj, Error **errp);
bool visit_type_str(Visitor *v, const char *name, char **obj, Error **errp);
bool visit_type_number(Visitor *v, const char *name, double *obj, Error **errp);
bool visit_type_any(Visitor *v, const char *name, YObject **obj, Error **errp);
bool visit_type_null(Visitor *v, const char *name, YNull **obj, Error **errp);
/* Enumerations travel as an int plus a table of names. On input, *obj is written only when the
   name is known and the policy permits it. */
bool visit_type_enum(Visitor *v, const char *name, int *obj,
                     const EnumLookupTable *lookup, Error **errp);

/* Utilities shared by generated code */
const char *yapi_enum_lookup(const EnumLookupTable *lookup, int val);
/* The def argument lets a caller detect failure: the enumeration reader passes -1 and treats a
   negative result as unknown. */
int yapi_enum_parse(const EnumLookupTable *lookup, const char *buf, int def, Error **errp);
bool yapi_bool_parse(const char *name, const char *value, bool *obj, Error **errp);
int parse_yapi_name(const char *name, bool complete);
bool compat_policy_input_ok(uint64_t special_features, const CompatPolicy *policy,
                            YapiErrorClass error_class, const char *kind,
                            const char *name, Error **errp);

/* Repeats GLib's own typedef so that this header need not include glib.h. */
typedef struct _GString GString;

typedef struct HumanReadableText {
    char *human_readable_text;
} HumanReadableText;

HumanReadableText *human_readable_text_from_str(GString *str);
void yapi_free_HumanReadableText(HumanReadableText *obj);

/* Generated string list. */
typedef struct strList {
    /* Same position as in GenericList, which the list calls depend on when they are given a
       strList. */
    struct strList *next;
    char *value;
} strList;

char **strv_from_str_list(const strList *list);
bool visit_type_strList(Visitor *v, const char *name, strList **obj, Error **errp);
void yapi_free_strList(strList *obj);

typedef struct intList {
    struct intList *next;
    int64_t value;
} intList;

bool visit_type_intList(Visitor *v, const char *name, intList **obj, Error **errp);
void yapi_free_intList(intList *obj);
