/*
 * Dynamically typed, reference-counted values: null, numbers, strings,
 * booleans, dictionaries and lists, plus static literal tables that
 * describe constant value trees.
 *
 * Ownership: storing a value in a container takes over the caller's
 * reference; getters and entry accessors lend a pointer that stays valid
 * while the container holds the value.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "yapi/enum-lookup.h"

typedef struct _GString GString;

typedef enum YType {
    YTYPE_NONE,
    YTYPE_YNULL,
    YTYPE_YNUM,
    YTYPE_YSTRING,
    YTYPE_YDICT,
    YTYPE_YLIST,
    YTYPE_YBOOL,
    YTYPE__MAX,
} YType;

extern const EnumLookupTable YType_lookup;

/* Common header at the start of every value. */
typedef struct YObject {
    YType type;
    uint64_t refcnt;
} YObject;

typedef struct YNull {
    YObject base;
} YNull;

typedef enum YNumKind {
    YNUM_I64 = 0,
    YNUM_U64 = 1,
    YNUM_DOUBLE = 2,
} YNumKind;

typedef struct YNum {
    YObject base;
    YNumKind kind;
    union {
        int64_t i64;
        uint64_t u64;
        double dbl;
    } u;
} YNum;

typedef struct YString {
    YObject base;
    char *string;
} YString;

typedef struct YBool {
    YObject base;
    bool value;
} YBool;

#define YDICT_BUCKET_MAX 512

typedef struct YDictEntry {
    char *key;
    YObject *value;
    struct YDictEntry *next;
    struct YDictEntry **pprev;
} YDictEntry;

typedef struct YDict {
    YObject base;
    size_t size;
    YDictEntry *table[YDICT_BUCKET_MAX];
} YDict;

typedef struct YListEntry {
    YObject *value;
    struct YListEntry *next;
    struct YListEntry **pprev;
} YListEntry;

typedef struct YList {
    YObject base;
    YListEntry *head;
    YListEntry **tail;
} YList;

/* Upcasts from any value type to its header; a null pointer stays null. */
static inline YObject *YOBJECT(YObject *obj) { return obj; }
static inline YObject *YOBJECT(const YObject *obj) { return (YObject *)obj; }
template <typename T>
static inline YObject *YOBJECT(T *obj) { return obj ? (YObject *)&obj->base : nullptr; }

/* Common operations. */
YObject *yobject_ref(YObject *obj);
void yobject_unref(YObject *obj);
template <typename T>
static inline T *yobject_ref(T *obj) { yobject_ref(YOBJECT(obj)); return obj; }
template <typename T>
static inline void yobject_unref(T *obj) { yobject_unref(YOBJECT(obj)); }
YType yobject_type(const YObject *obj);
YObject *yobject_check_type(const YObject *obj, YType type);
void yobject_destroy(YObject *obj);
bool yobject_is_equal(const YObject *x, const YObject *y);

/* Typed downcasts: the value when it has that type, else null. */
static inline YNull *yobject_to_ynull(const YObject *o) { return (YNull *)yobject_check_type(o, YTYPE_YNULL); }
static inline YNum *yobject_to_ynum(const YObject *o) { return (YNum *)yobject_check_type(o, YTYPE_YNUM); }
static inline YString *yobject_to_ystring(const YObject *o) { return (YString *)yobject_check_type(o, YTYPE_YSTRING); }
static inline YDict *yobject_to_ydict(const YObject *o) { return (YDict *)yobject_check_type(o, YTYPE_YDICT); }
static inline YList *yobject_to_ylist(const YObject *o) { return (YList *)yobject_check_type(o, YTYPE_YLIST); }
static inline YBool *yobject_to_ybool(const YObject *o) { return (YBool *)yobject_check_type(o, YTYPE_YBOOL); }

void ynull_unref(YNull *v);
void ynum_unref(YNum *v);
void ystring_unref(YString *v);
void ydict_unref(YDict *v);
void ylist_unref(YList *v);
void ybool_unref(YBool *v);

/* Null: the single shared instance. */
extern YNull ynull_;
YNull *ynull(void);
bool ynull_is_equal(const YObject *x, const YObject *y);

/* Numbers. */
YNum *ynum_from_int(int64_t value);
YNum *ynum_from_uint(uint64_t value);
YNum *ynum_from_double(double value);
bool ynum_get_try_int(const YNum *num, int64_t *val);
int64_t ynum_get_int(const YNum *num);
bool ynum_get_try_uint(const YNum *num, uint64_t *val);
uint64_t ynum_get_uint(const YNum *num);
double ynum_get_double(const YNum *num);
char *ynum_to_string(const YNum *num); /* g_free the result */
bool ynum_is_equal(const YObject *x, const YObject *y);
void ynum_destroy_obj(YObject *obj);

/* Strings. */
YString *ystring_new(void);
YString *ystring_from_str(const char *str);
YString *ystring_from_substr(const char *str, size_t start, size_t end);
YString *ystring_from_gstring(GString *gstr);
const char *ystring_get_str(const YString *str);
bool ystring_is_equal(const YObject *x, const YObject *y);
void ystring_destroy_obj(YObject *obj);

/* Booleans. */
YBool *ybool_from_bool(bool value);
bool ybool_get_bool(const YBool *b);
bool ybool_is_equal(const YObject *x, const YObject *y);
void ybool_destroy_obj(YObject *obj);

/* Dictionaries. */
YDict *ydict_new(void);
void ydict_put_obj(YDict *dict, const char *key, YObject *value);
template <typename T>
static inline void ydict_put(YDict *dict, const char *key, T *value) { ydict_put_obj(dict, key, YOBJECT(value)); }
void ydict_put_int(YDict *dict, const char *key, int64_t value);
void ydict_put_bool(YDict *dict, const char *key, bool value);
void ydict_put_str(YDict *dict, const char *key, const char *value);
void ydict_put_null(YDict *dict, const char *key);
YObject *ydict_get(const YDict *dict, const char *key);
bool ydict_haskey(const YDict *dict, const char *key);
size_t ydict_size(const YDict *dict);
double ydict_get_double(const YDict *dict, const char *key);
int64_t ydict_get_int(const YDict *dict, const char *key);
uint64_t ydict_get_uint(const YDict *dict, const char *key);
bool ydict_get_bool(const YDict *dict, const char *key);
const char *ydict_get_str(const YDict *dict, const char *key);
YDict *ydict_get_ydict(const YDict *dict, const char *key);
YList *ydict_get_ylist(const YDict *dict, const char *key);
int64_t ydict_get_try_int(const YDict *dict, const char *key, int64_t def_value);
bool ydict_get_try_bool(const YDict *dict, const char *key, bool def_value);
const char *ydict_get_try_str(const YDict *dict, const char *key);
const YDictEntry *ydict_first(const YDict *dict);
const YDictEntry *ydict_next(const YDict *dict, const YDictEntry *entry);
const char *ydict_entry_key(const YDictEntry *entry);
YObject *ydict_entry_value(const YDictEntry *entry);
YDict *ydict_clone_shallow(const YDict *dict);
void ydict_del(YDict *dict, const char *key);
bool ydict_is_equal(const YObject *x, const YObject *y);
void ydict_destroy_obj(YObject *obj);

/* Lists. */
YList *ylist_new(void);
void ylist_append_obj(YList *list, YObject *value);
template <typename T>
static inline void ylist_append(YList *list, T *value) { ylist_append_obj(list, YOBJECT(value)); }
void ylist_append_int(YList *list, int64_t value);
void ylist_append_bool(YList *list, bool value);
void ylist_append_str(YList *list, const char *value);
void ylist_append_null(YList *list);
YList *ylist_copy(const YList *list);
YObject *ylist_pop(YList *list);
YObject *ylist_peek(const YList *list);
bool ylist_empty(const YList *list);
size_t ylist_size(const YList *list);
bool ylist_is_equal(const YObject *x, const YObject *y);
void ylist_destroy_obj(YObject *obj);

static inline const YListEntry *ylist_first(const YList *list) { return list->head; }
static inline const YListEntry *ylist_next(const YListEntry *entry) { return entry->next; }
static inline YObject *ylist_entry_obj(const YListEntry *entry) { return entry->value; }

/* Literal tables describing constant value trees in static data. */
typedef struct YLitDictEntry YLitDictEntry;
typedef struct YLitObject {
    YType type;
    union {
        bool ybool;
        int64_t ynum;
        const char *ystr;
        const YLitDictEntry *ydict;
        const struct YLitObject *ylist;
    } value;
} YLitObject;

struct YLitDictEntry {
    const char *key;
    YLitObject value;
};

constexpr YLitObject YLIT_YNULL() { YLitObject o{}; o.type = YTYPE_YNULL; o.value.ynum = 0; return o; }
constexpr YLitObject YLIT_YNUM(int64_t v) { YLitObject o{}; o.type = YTYPE_YNUM; o.value.ynum = v; return o; }
constexpr YLitObject YLIT_YBOOL(bool v) { YLitObject o{}; o.type = YTYPE_YBOOL; o.value.ybool = v; return o; }
constexpr YLitObject YLIT_YSTR(const char *v) { YLitObject o{}; o.type = YTYPE_YSTRING; o.value.ystr = v; return o; }
constexpr YLitObject YLIT_YDICT(const YLitDictEntry *v) { YLitObject o{}; o.type = YTYPE_YDICT; o.value.ydict = v; return o; }
constexpr YLitObject YLIT_YLIST(const YLitObject *v) { YLitObject o{}; o.type = YTYPE_YLIST; o.value.ylist = v; return o; }
constexpr YLitObject YLIT_END() { YLitObject o{}; o.type = YTYPE_NONE; o.value.ynum = 0; return o; }

YObject *yobject_from_ylit(const YLitObject *lit);
bool ylit_equal_yobject(const YLitObject *lit, const YObject *obj);
