/*
 * Dynamically typed values: constructors, accessors, equality and
 * destruction of the six value kinds, and literal tables.
 */
#include "yobject/yobject.h"

#include <assert.h>
#include <inttypes.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

// Indexed by YType, so the order must match the enumerators, with "none" at index 0. The two
// function tables below depend on the same order.
static const char *const YType_names[] = {
    "none", "ynull", "ynum", "ystring", "ydict", "ylist", "ybool",
};

const EnumLookupTable YType_lookup = {
    YType_names, nullptr, YTYPE__MAX,
};

/* The program holds the initial reference, so the count never drops to 0. */
YNull ynull_ = { { YTYPE_YNULL, 1 } };

// The creator owns the first reference. YTYPE_NONE is refused because it marks the absence of a
// kind.
static void yobject_init(YObject *obj, YType type)
{
    assert(type > YTYPE_NONE && type < YTYPE__MAX);
    obj->type = type;
    obj->refcnt = 1;
}

// Accepts null and returns its argument, so a reference can be taken inside a call, as the copying
// functions do.
YObject *yobject_ref(YObject *obj)
{
    if (obj) {
        // Relaxed order is enough, because the caller already holds a reference that keeps the
        // object alive.
        __atomic_fetch_add(&obj->refcnt, 1, __ATOMIC_RELAXED);
    }
    return obj;
}

static void yobject_unref_impl(YObject *obj)
{
    // The release half publishes this thread's writes to the object, and the acquire half lets the
    // thread that drops the last reference see everyone's before it destroys. The call returns the
    // count before the subtraction, so 1 means that none are left.
    uint64_t old = __atomic_fetch_sub(&obj->refcnt, 1, __ATOMIC_ACQ_REL);
    assert(old != 0 && "yobject_unref_impl");
    if (old == 1) {
        yobject_destroy(obj);
    }
}

void yobject_unref(YObject *obj)
{
    if (obj) {
        yobject_unref_impl(obj);
    }
}

void ynull_unref(YNull *v) { yobject_unref(YOBJECT(v)); }
void ynum_unref(YNum *v) { yobject_unref(YOBJECT(v)); }
void ystring_unref(YString *v) { yobject_unref(YOBJECT(v)); }
void ydict_unref(YDict *v) { yobject_unref(YOBJECT(v)); }
void ylist_unref(YList *v) { yobject_unref(YOBJECT(v)); }
void ybool_unref(YBool *v) { yobject_unref(YOBJECT(v)); }

// The object must not be null. The range check stops a bad type before it can index a table.
YType yobject_type(const YObject *obj)
{
    assert(YTYPE_NONE < obj->type && obj->type < YTYPE__MAX);
    return obj->type;
}

// Acts as a checked downcast: null and a wrong kind both give null, so lookups and casts can be
// chained with one test at the end. The reference count is untouched, and const is cast away.
YObject *yobject_check_type(const YObject *obj, YType type)
{
    if (obj && yobject_type(obj) == type) {
        return (YObject *)obj;
    }
    return nullptr;
}

typedef void (*YDestroyFn)(YObject *);
typedef bool (*YEqualFn)(const YObject *, const YObject *);

// The first two slots are empty because neither YTYPE_NONE nor the shared null may be destroyed.
static const YDestroyFn ydestroy[YTYPE__MAX] = {
    nullptr, nullptr, ynum_destroy_obj, ystring_destroy_obj,
    ydict_destroy_obj, ylist_destroy_obj, ybool_destroy_obj,
};

// Unlike the destroy table, this one has an entry for null, since nulls do get compared.
static const YEqualFn yequal[YTYPE__MAX] = {
    nullptr, ynull_is_equal, ynum_is_equal, ystring_is_equal,
    ydict_is_equal, ylist_is_equal, ybool_is_equal,
};

void yobject_destroy(YObject *obj)
{
    assert(obj->refcnt == 0);
    // The lower bound also shuts out the shared null, which is static storage and must never reach
    // g_free.
    assert(obj->type > YTYPE_YNULL && obj->type < YTYPE__MAX);
    ydestroy[obj->type](obj);
}

// Two null pointers are equal, and a null pointer differs from any object, including a YNull. The
// per-kind functions can therefore rely on two non-null operands of the same type.
bool yobject_is_equal(const YObject *x, const YObject *y)
{
    if (!x && !y) {
        return true;
    }
    if (!x || !y || yobject_type(x) != yobject_type(y)) {
        return false;
    }
    return yequal[x->type](x, y);
}

/* Null */

YNull *ynull(void)
{
    // Takes a reference on the shared object, so callers can unreference the result like any other
    // value.
    yobject_ref(YOBJECT(&ynull_));
    return &ynull_;
}

bool ynull_is_equal(const YObject *x, const YObject *y)
{
    // yobject_is_equal has already matched the types, and there is just one null value.
    return true;
}

/* Numbers */

static YNum *ynum_alloc(YNumKind kind)
{
    YNum *num = g_new0(YNum, 1);
    yobject_init(&num->base, YTYPE_YNUM);
    num->kind = kind;
    return num;
}

YNum *ynum_from_int(int64_t value)
{
    YNum *num = ynum_alloc(YNUM_I64);
    num->u.i64 = value;
    return num;
}

YNum *ynum_from_uint(uint64_t value)
{
    YNum *num = ynum_alloc(YNUM_U64);
    num->u.u64 = value;
    return num;
}

YNum *ynum_from_double(double value)
{
    YNum *num = ynum_alloc(YNUM_DOUBLE);
    num->u.dbl = value;
    return num;
}

// Succeeds only for integers that fit, and leaves *val alone on failure. Doubles are refused even
// when integral, so 1.0 does not pass for 1.
bool ynum_get_try_int(const YNum *num, int64_t *val)
{
    switch (num->kind) {
    case YNUM_I64:
        *val = num->u.i64;
        return true;
    case YNUM_U64:
        // 9223372036854775807 still fits, and 9223372036854775808 does not.
        if (num->u.u64 > (uint64_t)INT64_MAX) {
            return false;
        }
        *val = (int64_t)num->u.u64;
        return true;
    case YNUM_DOUBLE:
        return false;
    }
    assert(false);
    return false;
}

// For callers that know the number fits; a double or an unsigned value above INT64_MAX fails the
// assertion.
int64_t ynum_get_int(const YNum *num)
{
    int64_t val = 0;
    bool success = ynum_get_try_int(num, &val);
    assert(success);
    (void)success;
    return val;
}

bool ynum_get_try_uint(const YNum *num, uint64_t *val)
{
    switch (num->kind) {
    case YNUM_I64:
        // A cast would turn -1 into 18446744073709551615, so negative numbers are refused first.
        if (num->u.i64 < 0) {
            return false;
        }
        *val = (uint64_t)num->u.i64;
        return true;
    case YNUM_U64:
        *val = num->u.u64;
        return true;
    case YNUM_DOUBLE:
        return false;
    }
    assert(false);
    return false;
}

uint64_t ynum_get_uint(const YNum *num)
{
    uint64_t val = 0;
    bool success = ynum_get_try_uint(num, &val);
    assert(success);
    (void)success;
    return val;
}

// Accepts all three kinds, but integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
double ynum_get_double(const YNum *num)
{
    switch (num->kind) {
    case YNUM_I64:
        return (double)num->u.i64;
    case YNUM_U64:
        return (double)num->u.u64;
    case YNUM_DOUBLE:
        return num->u.dbl;
    }
    assert(false);
    return 0;
}

// The caller releases the text with g_free. Seventeen significant digits are enough to recover a
// finite double exactly, which is why 0.1 prints as 0.10000000000000001. A double of 1.0 prints as
// "1", without a sign of its kind.
char *ynum_to_string(const YNum *num)
{
    switch (num->kind) {
    case YNUM_I64:
        return g_strdup_printf("%" PRId64, num->u.i64);
    case YNUM_U64:
        return g_strdup_printf("%" PRIu64, num->u.u64);
    case YNUM_DOUBLE:
        return g_strdup_printf("%.17g", num->u.dbl);
    }
    assert(false);
    return nullptr;
}

// Signed and unsigned integers compare by value, whichever way they are stored, but an integer
// never equals a double, so 1 and 1.0 differ. A NaN is not equal even to itself.
bool ynum_is_equal(const YObject *x, const YObject *y)
{
    const YNum *a = yobject_to_ynum(x);
    const YNum *b = yobject_to_ynum(y);

    switch (a->kind) {
    case YNUM_I64:
        switch (b->kind) {
        case YNUM_I64:
            return a->u.i64 == b->u.i64;
        case YNUM_U64:
            // The sign is tested before the cast, or -1 would equal 18446744073709551615.
            return a->u.i64 >= 0 && (uint64_t)a->u.i64 == b->u.u64;
        case YNUM_DOUBLE:
            return false;
        }
        break;
    case YNUM_U64:
        switch (b->kind) {
        case YNUM_I64:
            return b->u.i64 >= 0 && (uint64_t)b->u.i64 == a->u.u64;
        case YNUM_U64:
            return a->u.u64 == b->u.u64;
        case YNUM_DOUBLE:
            return false;
        }
        break;
    case YNUM_DOUBLE:
        return b->kind == YNUM_DOUBLE && a->u.dbl == b->u.dbl;
    }
    assert(false);
    return false;
}

void ynum_destroy_obj(YObject *obj)
{
    g_free(yobject_to_ynum(obj));
}

/* Strings */

YString *ystring_new(void)
{
    return ystring_from_str("");
}

// Copies the bytes from start up to but not including end: "hello" with 1 and 3 gives "el". Equal
// bounds give an empty string.
YString *ystring_from_substr(const char *str, size_t start, size_t end)
{
    assert(start <= end && "start <= end");
    YString *s = g_new0(YString, 1);
    yobject_init(&s->base, YTYPE_YSTRING);
    s->string = g_strndup(str + start, end - start);
    return s;
}

YString *ystring_from_str(const char *str)
{
    return ystring_from_substr(str, 0, strlen(str));
}

YString *ystring_from_gstring(GString *gstr)
{
    YString *s = g_new0(YString, 1);
    yobject_init(&s->base, YTYPE_YSTRING);
    // Frees the GString wrapper but keeps its character buffer, which the new string now owns. The
    // caller must not use gstr afterwards.
    s->string = g_string_free(gstr, false);
    return s;
}

// The text belongs to the string object and lives only as long as it does.
const char *ystring_get_str(const YString *str)
{
    return str->string;
}

bool ystring_is_equal(const YObject *x, const YObject *y)
{
    return strcmp(yobject_to_ystring(x)->string, yobject_to_ystring(y)->string) == 0;
}

void ystring_destroy_obj(YObject *obj)
{
    YString *s = yobject_to_ystring(obj);
    // The text is a separate allocation, so it goes before the object that points to it.
    g_free(s->string);
    g_free(s);
}

/* Booleans */

YBool *ybool_from_bool(bool value)
{
    YBool *b = g_new0(YBool, 1);
    yobject_init(&b->base, YTYPE_YBOOL);
    b->value = value;
    return b;
}

bool ybool_get_bool(const YBool *b)
{
    return b->value;
}

bool ybool_is_equal(const YObject *x, const YObject *y)
{
    return yobject_to_ybool(x)->value == yobject_to_ybool(y)->value;
}

void ybool_destroy_obj(YObject *obj)
{
    g_free(yobject_to_ybool(obj));
}

/* Dictionaries */

static unsigned ydict_bucket(const char *key)
{
    size_t len = strlen(key);
    // Unsigned arithmetic wraps, which is harmless in a hash. The shift runs 0, 5, 10, 15, 20,
    // then 25 % 24 = 1, and stays below 24, so a shifted byte still fits in 32 bits. The result
    // depends on the key alone, which lets ydict_next work out an entry's bucket again.
    uint32_t h = 0x238F13AFu * (uint32_t)len;
    for (size_t i = 0; i < len; i++) {
        h += (uint32_t)(uint8_t)key[i] << ((5 * i) % 24);
    }
    return (0x41C64E6Bu * h + 0x3039u) % YDICT_BUCKET_MAX;
}

YDict *ydict_new(void)
{
    YDict *dict = g_new0(YDict, 1);
    yobject_init(&dict->base, YTYPE_YDICT);
    return dict;
}

// The bucket must be the one ydict_bucket gives for this key, since no other chain is searched.
static YDictEntry *ydict_find(const YDict *dict, const char *key, unsigned bucket)
{
    for (YDictEntry *e = dict->table[bucket]; e; e = e->next) {
        if (strcmp(e->key, key) == 0) {
            return e;
        }
    }
    return nullptr;
}

// Takes over the caller's reference to value but copies the key. A JSON null is stored as a YNull
// object, never as a null pointer, so a null from ydict_get means that the key is missing.
void ydict_put_obj(YDict *dict, const char *key, YObject *value)
{
    assert(value);
    unsigned bucket = ydict_bucket(key);
    YDictEntry *e = ydict_find(dict, key, bucket);
    if (e) {
        // Replacing keeps the entry, its key and the size. The new value is in place before the
        // old one is released, so the entry never points to a destroyed object.
        YObject *old = e->value;
        e->value = value;
        yobject_unref(old);
        return;
    }
    e = g_new0(YDictEntry, 1);
    e->key = g_strdup(key);
    e->value = value;
    // New entries go to the front of the chain, so keys that share a bucket are iterated newest
    // first.
    e->next = dict->table[bucket];
    if (e->next) {
        e->next->pprev = &e->next;
    }
    dict->table[bucket] = e;
    // pprev holds the address of the pointer that leads to this entry, here the bucket slot. The
    // old front entry was just redirected to the new entry's next field.
    e->pprev = &dict->table[bucket];
    dict->size++;
}

// This and the next three functions make a fresh value and hand its only new reference to the
// dictionary, so there is nothing to release afterwards.
void ydict_put_int(YDict *dict, const char *key, int64_t value)
{
    ydict_put(dict, key, ynum_from_int(value));
}

void ydict_put_bool(YDict *dict, const char *key, bool value)
{
    ydict_put(dict, key, ybool_from_bool(value));
}

void ydict_put_str(YDict *dict, const char *key, const char *value)
{
    ydict_put(dict, key, ystring_from_str(value));
}

void ydict_put_null(YDict *dict, const char *key)
{
    ydict_put(dict, key, ynull());
}

// The result is borrowed: a caller that keeps it beyond the entry's life must take its own
// reference.
YObject *ydict_get(const YDict *dict, const char *key)
{
    YDictEntry *e = ydict_find(dict, key, ydict_bucket(key));
    return e ? e->value : nullptr;
}

bool ydict_haskey(const YDict *dict, const char *key)
{
    return ydict_find(dict, key, ydict_bucket(key)) != nullptr;
}

size_t ydict_size(const YDict *dict)
{
    return dict->size;
}

// The getters from here to ydict_get_str demand that the key exists with the right kind, and
// assert otherwise. This one also converts integers.
double ydict_get_double(const YDict *dict, const char *key)
{
    YNum *num = yobject_to_ynum(ydict_get(dict, key));
    assert(num);
    return ynum_get_double(num);
}

// Beyond being a number, the value must also be an integer in range, as ynum_get_int asserts.
int64_t ydict_get_int(const YDict *dict, const char *key)
{
    YNum *num = yobject_to_ynum(ydict_get(dict, key));
    assert(num);
    return ynum_get_int(num);
}

uint64_t ydict_get_uint(const YDict *dict, const char *key)
{
    YNum *num = yobject_to_ynum(ydict_get(dict, key));
    assert(num);
    return ynum_get_uint(num);
}

bool ydict_get_bool(const YDict *dict, const char *key)
{
    YBool *b = yobject_to_ybool(ydict_get(dict, key));
    assert(b);
    return b->value;
}

const char *ydict_get_str(const YDict *dict, const char *key)
{
    YString *s = yobject_to_ystring(ydict_get(dict, key));
    assert(s);
    return s->string;
}

// Gives null both for a missing key and for a value of another kind, and adds no reference.
YDict *ydict_get_ydict(const YDict *dict, const char *key)
{
    return yobject_to_ydict(ydict_get(dict, key));
}

YList *ydict_get_ylist(const YDict *dict, const char *key)
{
    return yobject_to_ylist(ydict_get(dict, key));
}

// The default covers a missing key, a value that is not a number, a double, and an integer above
// INT64_MAX.
int64_t ydict_get_try_int(const YDict *dict, const char *key, int64_t def_value)
{
    YNum *num = yobject_to_ynum(ydict_get(dict, key));
    int64_t val;
    if (!num || !ynum_get_try_int(num, &val)) {
        return def_value;
    }
    return val;
}

bool ydict_get_try_bool(const YDict *dict, const char *key, bool def_value)
{
    YBool *b = yobject_to_ybool(ydict_get(dict, key));
    return b ? b->value : def_value;
}

const char *ydict_get_try_str(const YDict *dict, const char *key)
{
    YString *s = yobject_to_ystring(ydict_get(dict, key));
    return s ? s->string : nullptr;
}

// Returns the front entry of the first filled bucket at or after first. Starting at
// YDICT_BUCKET_MAX is allowed and gives null, which is how iteration ends after the last bucket.
static const YDictEntry *ydict_next_bucket(const YDict *dict, unsigned first)
{
    for (unsigned i = first; i < YDICT_BUCKET_MAX; i++) {
        if (dict->table[i]) {
            return dict->table[i];
        }
    }
    return nullptr;
}

const YDictEntry *ydict_first(const YDict *dict)
{
    return ydict_next_bucket(dict, 0);
}

// Reads the entry's next pointer and key, so the entry must still be in the dictionary. To delete
// while iterating, fetch the next entry first.
const YDictEntry *ydict_next(const YDict *dict, const YDictEntry *entry)
{
    if (entry->next) {
        return entry->next;
    }
    return ydict_next_bucket(dict, ydict_bucket(entry->key) + 1);
}

const char *ydict_entry_key(const YDictEntry *entry)
{
    return entry->key;
}

YObject *ydict_entry_value(const YDictEntry *entry)
{
    return entry->value;
}

YDict *ydict_clone_shallow(const YDict *dict)
{
    YDict *copy = ydict_new();
    for (const YDictEntry *e = ydict_first(dict); e; e = ydict_next(dict, e)) {
        // The copy shares the values, each with an added reference that the put takes over, and
        // has its own keys. Because puts go to the front, a chain b, a becomes a, b in the copy.
        ydict_put_obj(copy, e->key, yobject_ref(e->value));
    }
    return copy;
}

// The entry must be unlinked first, since its neighbours would otherwise point to freed memory.
static void ydict_entry_destroy(YDictEntry *e)
{
    assert(e->key && e->value);
    yobject_unref(e->value);
    g_free(e->key);
    g_free(e);
}

// Writing through pprev works alike for a bucket slot and for a previous entry's next field, so
// the front of a chain needs no special case. The entry itself is left intact for the caller to
// free.
static void ydict_unlink(YDict *dict, YDictEntry *e)
{
    *e->pprev = e->next;
    if (e->next) {
        e->next->pprev = e->pprev;
    }
    dict->size--;
}

// A missing key is ignored.
void ydict_del(YDict *dict, const char *key)
{
    YDictEntry *e = ydict_find(dict, key, ydict_bucket(key));
    if (e) {
        ydict_unlink(dict, e);
        ydict_entry_destroy(e);
    }
}

bool ydict_is_equal(const YObject *x, const YObject *y)
{
    const YDict *a = yobject_to_ydict(x);
    const YDict *b = yobject_to_ydict(y);
    // With equal sizes and unique keys, finding each key of a in b is enough, and b need not be
    // walked too.
    if (a->size != b->size) {
        return false;
    }
    for (const YDictEntry *e = ydict_first(a); e; e = ydict_next(a, e)) {
        // A key missing from b yields null, which never equals a stored value. Iteration order
        // plays no part.
        if (!yobject_is_equal(e->value, ydict_get(b, e->key))) {
            return false;
        }
    }
    return true;
}

void ydict_destroy_obj(YObject *obj)
{
    YDict *dict = yobject_to_ydict(obj);
    for (unsigned i = 0; i < YDICT_BUCKET_MAX; i++) {
        YDictEntry *e = dict->table[i];
        while (e) {
            // Saved first, because the entry is freed before the loop moves on.
            YDictEntry *next = e->next;
            ydict_unlink(dict, e);
            ydict_entry_destroy(e);
            e = next;
        }
    }
    g_free(dict);
}

/* Lists */

YList *ylist_new(void)
{
    YList *list = g_new0(YList, 1);
    yobject_init(&list->base, YTYPE_YLIST);
    list->head = nullptr;
    // tail holds the address of the pointer that the next append fills in. In an empty list that
    // is head itself, so appending needs no special case.
    list->tail = &list->head;
    return list;
}

// Takes over the caller's reference and runs in constant time.
void ylist_append_obj(YList *list, YObject *value)
{
    YListEntry *e = g_new0(YListEntry, 1);
    e->value = value;
    e->next = nullptr;
    // The slot that tail points to is about to lead to this entry, so it becomes the entry's back
    // link.
    e->pprev = list->tail;
    *list->tail = e;
    list->tail = &e->next;
}

void ylist_append_int(YList *list, int64_t value)
{
    ylist_append(list, ynum_from_int(value));
}

void ylist_append_bool(YList *list, bool value)
{
    ylist_append(list, ybool_from_bool(value));
}

void ylist_append_str(YList *list, const char *value)
{
    ylist_append(list, ystring_from_str(value));
}

void ylist_append_null(YList *list)
{
    ylist_append(list, ynull());
}

YList *ylist_copy(const YList *list)
{
    YList *copy = ylist_new();
    for (const YListEntry *e = list->head; e; e = e->next) {
        // Only the list structure is duplicated; each element is shared and gains a reference.
        ylist_append_obj(copy, yobject_ref(e->value));
    }
    return copy;
}

static void ylist_unlink(YList *list, YListEntry *e)
{
    *e->pprev = e->next;
    if (e->next) {
        e->next->pprev = e->pprev;
    } else {
        // Removing the last entry moves tail back to the slot that led to it. For a sole entry
        // that is head, which restores the empty state.
        list->tail = e->pprev;
    }
}

// The list's reference passes to the caller, who must release the value. A null or empty list
// gives null.
YObject *ylist_pop(YList *list)
{
    if (!list || !list->head) {
        return nullptr;
    }
    YListEntry *e = list->head;
    ylist_unlink(list, e);
    YObject *value = e->value;
    g_free(e);
    return value;
}

// Unlike ylist_pop, this leaves the value in the list and the reference with it.
YObject *ylist_peek(const YList *list)
{
    if (!list || !list->head) {
        return nullptr;
    }
    return list->head->value;
}

bool ylist_empty(const YList *list)
{
    return list->head == nullptr;
}

// Walks the whole list, as no count is stored, so ylist_empty is the cheaper test for emptiness.
size_t ylist_size(const YList *list)
{
    size_t n = 0;
    for (const YListEntry *e = list->head; e; e = e->next) {
        n++;
    }
    return n;
}

bool ylist_is_equal(const YObject *x, const YObject *y)
{
    const YListEntry *a = yobject_to_ylist(x)->head;
    const YListEntry *b = yobject_to_ylist(y)->head;
    for (; a && b; a = a->next, b = b->next) {
        if (!yobject_is_equal(a->value, b->value)) {
            return false;
        }
    }
    // Both lists must end together: [1] and [1, 2] agree on the first element, but then only one
    // has run out.
    return !a && !b;
}

void ylist_destroy_obj(YObject *obj)
{
    YList *list = yobject_to_ylist(obj);
    YListEntry *e = list->head;
    while (e) {
        YListEntry *next = e->next;
        yobject_unref(e->value);
        g_free(e);
        e = next;
    }
    g_free(list);
}

/* Literal tables */

YObject *yobject_from_ylit(const YLitObject *lit)
{
    // Builds a new tree that the caller owns. Strings and keys are copied, so the result does not
    // depend on the literal table.
    switch (lit->type) {
    case YTYPE_YNULL:
        return YOBJECT(ynull());
    case YTYPE_YNUM:
        return YOBJECT(ynum_from_int(lit->value.ynum));
    case YTYPE_YSTRING:
        return YOBJECT(ystring_from_str(lit->value.ystr));
    case YTYPE_YDICT: {
        YDict *dict = ydict_new();
        // A null key ends the table of members. If a key occurs twice, the later value wins.
        for (const YLitDictEntry *e = lit->value.ydict; e->key; e++) {
            ydict_put_obj(dict, e->key, yobject_from_ylit(&e->value));
        }
        return YOBJECT(dict);
    }
    case YTYPE_YLIST: {
        YList *list = ylist_new();
        // An element of type YTYPE_NONE ends the list, so each table needs one.
        for (const YLitObject *e = lit->value.ylist; e->type != YTYPE_NONE; e++) {
            ylist_append_obj(list, yobject_from_ylit(e));
        }
        return YOBJECT(list);
    }
    case YTYPE_YBOOL:
        return YOBJECT(ybool_from_bool(lit->value.ybool));
    default:
        assert(false && "not a value kind");
        return nullptr;
    }
}

// Compares without building a tree from the literal. A null object matches nothing, not even a
// null literal.
bool ylit_equal_yobject(const YLitObject *lit, const YObject *obj)
{
    if (!obj || lit->type != yobject_type(obj)) {
        return false;
    }
    switch (lit->type) {
    case YTYPE_YNULL:
        return true;
    case YTYPE_YNUM:
        return lit->value.ynum == ynum_get_int(yobject_to_ynum(obj));
    case YTYPE_YSTRING:
        return strcmp(lit->value.ystr, ystring_get_str(yobject_to_ystring(obj))) == 0;
    case YTYPE_YDICT: {
        const YDict *dict = yobject_to_ydict(obj);
        size_t n = 0;
        for (const YLitDictEntry *e = lit->value.ydict; e->key; e++, n++) {
            if (!ylit_equal_yobject(&e->value, ydict_get(dict, e->key))) {
                return false;
            }
        }
        // The loop has shown that each literal key is present, so with distinct keys an equal
        // count rules out extra ones in the dictionary.
        return n == ydict_size(dict);
    }
    case YTYPE_YLIST: {
        const YListEntry *le = yobject_to_ylist(obj)->head;
        const YLitObject *e = lit->value.ylist;
        for (; e->type != YTYPE_NONE; e++, le = le->next) {
            // The object's list may be the shorter one, so its entry is checked before use.
            if (!le || !ylit_equal_yobject(e, le->value)) {
                return false;
            }
        }
        // Entries left over after the literal has ended mean that the object's list is longer.
        return le == nullptr;
    }
    case YTYPE_YBOOL:
        return lit->value.ybool == ybool_get_bool(yobject_to_ybool(obj));
    default:
        assert(false);
        return false;
    }
}
