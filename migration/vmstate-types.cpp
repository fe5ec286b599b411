// Shared field types: integers, checked integers, floating point, buffers,
// bitmaps, lists and byte arrays.
#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/yapi-types-migration.h"

// Defines a load and save pair for one integer type. Neither function looks at the stream's error
// state: vmstate_load_vmsd checks it after each element, so returning true after a failed read
// does not hide the failure. The cast restores the sign, e.g. byte 0xff loads as -1 for int8_t.
#define SCALAR_TYPE(fn, ctype, put, get)                                                              \
    static bool load_##fn(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **)          \
    {                                                                                                \
        *(ctype *)pv = (ctype)get(f);                                                                \
        return true;                                                                                 \
    }                                                                                                \
    static bool save_##fn(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **) \
    {                                                                                                \
        put(f, *(ctype *)pv);                                                                        \
        return true;                                                                                 \
    }

SCALAR_TYPE(int8, int8_t, yavo_put_byte, yavo_get_byte)
SCALAR_TYPE(uint8, uint8_t, yavo_put_byte, yavo_get_byte)
SCALAR_TYPE(int16, int16_t, yavo_put_be16, yavo_get_be16)
SCALAR_TYPE(uint16, uint16_t, yavo_put_be16, yavo_get_be16)
SCALAR_TYPE(int32, int32_t, yavo_put_be32, yavo_get_be32)
SCALAR_TYPE(uint32, uint32_t, yavo_put_be32, yavo_get_be32)
SCALAR_TYPE(int64, int64_t, yavo_put_be64, yavo_get_be64)
SCALAR_TYPE(uint64, uint64_t, yavo_put_be64, yavo_get_be64)

static bool load_bool(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **)
{
    *(bool *)pv = yavo_get_byte(f) != 0;
    return true;
}

// One byte is written, 0 or 1; load_bool takes any nonzero byte as true.
static bool save_bool(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    yavo_put_byte(f, *(bool *)pv);
    return true;
}

// The members are the name, then get and put, then load and save. The engine takes load and save
// when they are set and falls back to get and put otherwise, so a type needs just one of the two
// pairs. The name also appears as "type" in the JSON account.
const SavedStateFieldType vmstate_info_bool = {"bool", NULL, NULL, load_bool, save_bool};
const SavedStateFieldType vmstate_info_int8 = {"int8", NULL, NULL, load_int8, save_int8};
const SavedStateFieldType vmstate_info_uint8 = {"uint8", NULL, NULL, load_uint8, save_uint8};
const SavedStateFieldType vmstate_info_int16 = {"int16", NULL, NULL, load_int16, save_int16};
const SavedStateFieldType vmstate_info_uint16 = {"uint16", NULL, NULL, load_uint16, save_uint16};
const SavedStateFieldType vmstate_info_int32 = {"int32", NULL, NULL, load_int32, save_int32};
const SavedStateFieldType vmstate_info_uint32 = {"uint32", NULL, NULL, load_uint32, save_uint32};
const SavedStateFieldType vmstate_info_int64 = {"int64", NULL, NULL, load_int64, save_int64};
const SavedStateFieldType vmstate_info_uint64 = {"uint64", NULL, NULL, load_uint64, save_uint64};

// Checked kinds: the stream must carry the value the object already holds.
#define EQUAL_TYPE(fn, ctype, get, fmt)                                                               \
    static bool load_##fn##_equal(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp) \
    {                                                                                                \
        ctype v = (ctype)get(f);                                                                     \
        if (v == *(ctype *)pv) {                                                                     \
            return true;                                                                             \
        }                                                                                            \
        error_setg(errp, fmt, *(ctype *)pv, v);                                                      \
        return false;                                                                                \
    }

// These loaders compare and leave the object as it is. The message gives the local value first,
// then the stream's: 4 here and 8 in the stream reads "4 != 8".
EQUAL_TYPE(uint8, uint8_t, yavo_get_byte, "%x != %x")
EQUAL_TYPE(uint16, uint16_t, yavo_get_be16, "%x != %x")
EQUAL_TYPE(int32, int32_t, yavo_get_be32, "%x != %x")
EQUAL_TYPE(uint32, uint32_t, yavo_get_be32, "%x != %x")

static bool load_uint64_equal(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp)
{
    uint64_t v = yavo_get_be64(f);
    if (v == *(uint64_t *)pv) {
        return true;
    }
    // %llx needs unsigned long long arguments, hence the casts, which the macro above does not
    // make.
    error_setg(errp, "%llx != %llx", (unsigned long long)*(uint64_t *)pv, (unsigned long long)v);
    return false;
}

// The checked types save through the plain integer functions, so their bytes in the stream are the
// same as those of the unchecked types.
const SavedStateFieldType vmstate_info_uint8_equal = {"uint8 equal", NULL, NULL, load_uint8_equal, save_uint8};
const SavedStateFieldType vmstate_info_uint16_equal = {"uint16 equal", NULL, NULL, load_uint16_equal, save_uint16};
const SavedStateFieldType vmstate_info_int32_equal = {"int32 equal", NULL, NULL, load_int32_equal, save_int32};
const SavedStateFieldType vmstate_info_uint32_equal = {"uint32 equal", NULL, NULL, load_uint32_equal, save_uint32};
const SavedStateFieldType vmstate_info_uint64_equal = {"int64 equal", NULL, NULL, load_uint64_equal, save_uint64};

// The value already in the object is the upper limit, and an accepted value replaces it. With 8 in
// the object, 5 is accepted and 9 or -1 is refused; afterwards the limit for another load into the
// same object is 5.
static bool load_int32_le(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp)
{
    int32_t *cur = (int32_t *)pv;
    int32_t v = (int32_t)yavo_get_be32(f);
    // Undoing a refused load puts back the value this check allowed before.
    if ((v >= 0 && v <= *cur) || vmstate_undo_mode) {
        *cur = v;
        return true;
    }
    error_setg(errp, "Invalid value %d expecting positive value <= %d", v, *cur);
    return false;
}

const SavedStateFieldType vmstate_info_int32_le = {"int32 le", NULL, NULL, load_int32_le, save_int32};

// The 64-bit pattern travels as two big-endian words, high word first: 1.0 is 0x3ff00000, then 0.
// It is moved with memcpy, so no conversion touches the value and the bits of a NaN survive.
static bool load_cpudouble(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **)
{
    uint64_t bits = (uint64_t)yavo_get_be32(f) << 32;
    bits |= yavo_get_be32(f);
    memcpy(pv, &bits, 8);
    return true;
}

static bool save_cpudouble(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    uint64_t bits;
    memcpy(&bits, pv, 8);
    yavo_put_be32(f, (uint32_t)(bits >> 32));
    yavo_put_be32(f, (uint32_t)bits);
    return true;
}

const SavedStateFieldType vmstate_info_cpudouble = {"CPU_Double_U", NULL, NULL, load_cpudouble, save_cpudouble};

static bool load_ptr_marker(YAVOFile *, void *, size_t, const SavedStateField *, Error **)
{
    // The engine reads markers itself.
    abort();
}

// Here pv is the address of the pointer slot, not of the element it points to, so the caller must
// pass the slot even when it holds NULL. The loader in vmstate_load_vmsd compares with the same
// two byte values.
static bool save_ptr_marker(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    yavo_put_byte(f, *(void **)pv ? 0x31 : 0x30);
    return true;
}

const SavedStateFieldType vmstate_info_ptr_marker = {"ptr-marker", NULL, NULL, load_ptr_marker, save_ptr_marker};

// A short read is not reported here; the engine finds it through the stream's error state after
// the element.
static bool load_buffer(YAVOFile *f, void *pv, size_t size, const SavedStateField *, Error **)
{
    yavo_get_buffer(f, (uint8_t *)pv, size);
    return true;
}

static bool save_buffer(YAVOFile *f, void *pv, size_t size, const SavedStateField *, JsonWriter *, Error **)
{
    yavo_put_buffer(f, (const uint8_t *)pv, size);
    return true;
}

const SavedStateFieldType vmstate_info_buffer = {"buffer", NULL, NULL, load_buffer, save_buffer};

// Reads and drops `size` bytes, leaving the object alone, so that the next field starts at the
// right place. A size of 2500 is taken as 1024, 1024 and 452.
static bool load_unused_buffer(YAVOFile *f, void *, size_t size, const SavedStateField *, Error **)
{
    uint8_t buf[1024];
    while (size > 0) {
        size_t block = size < sizeof(buf) ? size : sizeof(buf);
        size_t got = yavo_get_buffer(f, buf, block);
        // A short read ends the loop, since a large size would otherwise keep it reading from a
        // stream that has nothing left.
        if (got != block) {
            break;
        }
        size -= block;
    }
    return true;
}

// Writes as many zero bytes as load_unused_buffer skips for the same size, which keeps both sides
// in step.
static bool save_unused_buffer(YAVOFile *f, void *, size_t size, const SavedStateField *, JsonWriter *, Error **)
{
    static const uint8_t zeros[1024] = {};
    while (size > 0) {
        size_t block = size < sizeof(zeros) ? size : sizeof(zeros);
        yavo_put_buffer(f, zeros, block);
        size -= block;
    }
    return true;
}

const SavedStateFieldType vmstate_info_unused_buffer = {"unused_buffer", NULL, NULL, load_unused_buffer,
                                                        save_unused_buffer};

// Bitmaps are arrays of 32-bit host words; the stream carries 64-bit words.
static bool load_bitmap(YAVOFile *f, void *pv, size_t bits, const SavedStateField *, Error **)
{
    uint32_t *map = (uint32_t *)pv;
    // The size argument counts bits here. For 70 bits the map has 3 host words and the stream 2
    // words of 64 bits, so the last stream word has a high half with no place in the map.
    size_t words32 = (bits + 31) / 32;
    for (size_t i = 0; i < (bits + 63) / 64; i++) {
        uint64_t w = yavo_get_be64(f);
        map[2 * i] = (uint32_t)w;
        // The low half goes to the even index and the high half to the odd one. Without this
        // check, 70 bits would write map[3], one past the end of a 3-word map.
        if (2 * i + 1 < words32) {
            map[2 * i + 1] = (uint32_t)(w >> 32);
        }
    }
    return true;
}

static bool save_bitmap(YAVOFile *f, void *pv, size_t bits, const SavedStateField *, JsonWriter *, Error **)
{
    const uint32_t *map = (const uint32_t *)pv;
    size_t words32 = (bits + 31) / 32;
    for (size_t i = 0; i < (bits + 63) / 64; i++) {
        // Mirrors load_bitmap: the low half comes from the even index, and a missing odd word is
        // sent as zero instead of being read from beyond the map.
        uint64_t w = map[2 * i];
        if (2 * i + 1 < words32) {
            w |= (uint64_t)map[2 * i + 1] << 32;
        }
        yavo_put_be64(f, w);
    }
    return true;
}

const SavedStateFieldType vmstate_info_bitmap = {"bitmap", NULL, NULL, load_bitmap, save_bitmap};

// Intrusive tail queue: head = {first, last-link pointer}; link = {next, prev}.
typedef struct QTailLink {
    void *next;
    // Address of the pointer that leads to this element: the previous element's next, or the
    // head's first.
    void **prev;
} QTailLink;

typedef struct QTailHead {
    void *first;
    void **last;  // address of the last element's next pointer (or of first)
} QTailHead;

// Each element is preceded by a nonzero byte and a zero byte ends the list. `size` is the size of
// a whole element and field->aux_value the offset of its link. Loaded elements are appended to
// what the list already holds. When an element fails, it is freed, but those linked before it stay
// in the list.
static bool load_qtailq(YAVOFile *f, void *pv, size_t size, const SavedStateField *field, Error **errp)
{
    const SavedStateDescription *vmsd = field->nested;
    QTailHead *head = (QTailHead *)pv;
    // vmstate_load_vmsd checks versions too, but it runs once per element, so for an empty list
    // this is the only check.
    if (field->version_id > vmsd->version_id) {
        error_setg(errp, "%s %s", vmsd->name, "too new");
        return false;
    }
    if (field->version_id < vmsd->minimum_version_id) {
        error_setg(errp, "%s %s", vmsd->name, "too old");
        return false;
    }
    // A head that is all zero has no last-link pointer yet, and appending writes through that
    // pointer.
    if (!head->last) {
        head->last = &head->first;
    }
    if (vmstate_undo_mode) {
        // The list held the stream's elements before the refused load
        // appended to it: keep that many, free the rest.
        void *scratch = malloc(size);
        assert(scratch);
        size_t count = 0;
        // The elements are decoded just to move through the stream and count them; their contents
        // in scratch are dropped.
        while (yavo_get_byte(f)) {
            memset(scratch, 0, size);
            if (!vmstate_load_vmsd(f, vmsd, scratch, field->version_id, errp)) {
                free(scratch);
                return false;
            }
            count++;
        }
        free(scratch);
        // Walks to the link after the first `count` elements. If the list had 2 elements and the
        // refused load added 3, link ends at the second element's next and the other 3 are cut
        // off. With a count of 0 it stays at head->first and the list becomes empty.
        void **link = &head->first;
        for (size_t i = 0; i < count && *link; i++) {
            link = &((QTailLink *)((char *)*link + field->aux_value))->next;
        }
        void *rest = *link;
        *link = NULL;
        // The tail must point at the cut link, or the next append would write into a freed
        // element.
        head->last = link;
        while (rest) {
            // The next pointer lives inside the element, so it has to be read before the free.
            void *next = ((QTailLink *)((char *)rest + field->aux_value))->next;
            free(rest);
            rest = next;
        }
        return true;
    }
    while (yavo_get_byte(f)) {
        void *elm = malloc(size);
        assert(elm);
        // Zeroing gives fields that the stream does not carry a defined value and makes pointers
        // in the element start as NULL.
        memset(elm, 0, size);
        if (!vmstate_load_vmsd(f, vmsd, elm, field->version_id, errp)) {
            free(elm);
            return false;
        }
        QTailLink *link = (QTailLink *)((char *)elm + field->aux_value);
        link->next = NULL;
        // Takes the old tail before it is moved below. For an empty list the tail is &head->first,
        // so the store through it sets the first element without a special case.
        link->prev = head->last;
        *head->last = elm;
        head->last = &link->next;
    }
    return true;
}

// Writes the byte 1 before each element and 0 after the last, so an empty list is a single zero
// byte. No count is sent, and the loader learns the length only from these bytes.
static bool save_qtailq(YAVOFile *f, void *pv, size_t, const SavedStateField *field, JsonWriter *vmdesc,
                        Error **errp)
{
    QTailHead *head = (QTailHead *)pv;
    for (void *elm = head->first; elm; elm = ((QTailLink *)((char *)elm + field->aux_value))->next) {
        yavo_put_byte(f, 1);
        if (!vmstate_save_vmsd(f, field->nested, elm, vmdesc, errp)) {
            return false;
        }
    }
    yavo_put_byte(f, 0);
    return true;
}

const SavedStateFieldType vmstate_info_qtailq = {"qtailq", NULL, NULL, load_qtailq, save_qtailq};

// Uses the get form, so failures are negative errno values that the engine turns into an error
// message. The GByteArray must exist before the load: its old contents are dropped but the array
// itself is reused.
static int get_g_byte_array(YAVOFile *f, void *pv, size_t, const SavedStateField *)
{
    GByteArray **arr = (GByteArray **)pv;
    uint32_t len = yavo_get_be32(f);
    // A length read from a failing stream means nothing, so stop before the old contents are
    // dropped.
    if (yavo_file_get_error(f)) {
        return -EIO;
    }
    // The length comes from the stream: read in pieces so that a lying
    // length costs no more memory than the bytes that really arrive.
    g_byte_array_set_size(*arr, 0);
    uint8_t buf[4096];
    while (len > 0) {
        size_t block = len < sizeof(buf) ? len : sizeof(buf);
        // A length of 10000 is read as 4096, 4096 and 1808 bytes. If the stream ends early, the
        // array keeps the pieces that arrived whole.
        if (yavo_get_buffer(f, buf, block) != block) {
            return -EIO;
        }
        g_byte_array_append(*arr, buf, (guint)block);
        len -= (uint32_t)block;
    }
    return 0;
}

// The 32-bit length goes first, because the loader needs it to know where the bytes end.
static int put_g_byte_array(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *)
{
    GByteArray *arr = *(GByteArray **)pv;
    yavo_put_be32(f, arr->len);
    yavo_put_buffer(f, arr->data, arr->len);
    return 0;
}

const SavedStateFieldType vmstate_info_g_byte_array = {"GByteArray", get_g_byte_array, put_g_byte_array, NULL,
                                                       NULL};

// Timers travel as their expiry time in ns, or -1 when not armed.
static bool load_timer(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **)
{
    YAVOTimer *ts = (YAVOTimer *)pv;
    int64_t expire = (int64_t)yavo_get_be64(f);
    // Leaves the timer as it was instead of arming or deleting it from a value that did not arrive
    // whole.
    if (yavo_file_get_error(f)) {
        return true;  // the engine reports the stream error
    }
    // -1 has the same 64 bits as the UINT64_MAX that save_timer writes for a timer that is not
    // pending.
    if (expire != -1) {
        timer_mod_ns(ts, expire);
    } else {
        timer_del(ts);
    }
    return true;
}

static bool save_timer(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    YAVOTimer *ts = (YAVOTimer *)pv;
    yavo_put_be64(f, timer_pending(ts) ? (uint64_t)timer_expire_time_ns(ts) : UINT64_MAX);
    return true;
}

const SavedStateFieldType vmstate_info_timer = {"timer", NULL, NULL, load_timer, save_timer};

// A migration capability, by its name: a counted string in the stream.
static bool load_capability(YAVOFile *f, void *pv, size_t, const SavedStateField *, Error **errp)
{
    char name[256];
    yavo_get_counted_string(f, name);
    // The stream carries the name and the object gets the local index, so the two sides may number
    // their capabilities differently. A name this side does not know is refused.
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        if (!strcmp(MigrationCapability_lookup.array[i], name)) {
            *(int32_t *)pv = i;
            return true;
        }
    }
    error_setg(errp, "Received unknown capability %s", name);
    return false;
}

static bool save_capability(YAVOFile *f, void *pv, size_t, const SavedStateField *, JsonWriter *, Error **)
{
    int32_t cap = *(int32_t *)pv;
    // The value indexes the name table, so one out of range stops the program here instead of
    // reading past the table.
    assert(cap >= 0 && cap < MIGRATION_CAPABILITY__MAX);
    yavo_put_counted_string(f, MigrationCapability_lookup.array[cap]);
    return true;
}

const SavedStateFieldType vmstate_info_capability = {"capability", NULL, NULL, load_capability, save_capability};
