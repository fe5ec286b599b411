// The engine that walks device state descriptions: saving, loading,
// subsections, versions, JSON account of what was written.
#include "migration/vmstate.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <glib.h>

#include "migration/yavo-file.h"
#include "util/error.h"
#include "yobject/json-writer.h"

// The byte that opens a subsection. After it come one byte of name length, the name without
// terminator, a big-endian 32-bit version and the subsection's own contents.
#define VMS_SUBSECTION 0x05

// True on a thread while it loads earlier state back over a refused load. Loaders then replace
// what the refused load left: allocated buffers and elements are freed first, lists are cut back,
// and load_int32_le accepts values above its limit. Being thread-local, it does not relax the
// checks of loads on other threads.
thread_local bool vmstate_undo_mode;

// A variable count is read from the object itself, so when loading, the field that holds the count
// must come before the array in the description. Without a count flag there is one element. A zero
// or negative count makes the callers' loops run no times.
static int vmstate_n_elems(void *opaque, const SavedStateField *field)
{
    int n = 1;
    if (field->flags & VMS_ARRAY) {
        n = field->num;
    } else if (field->flags & (VMS_VARRAY_INT32 | VMS_VARRAY_UINT32)) {
        n = *(int32_t *)((char *)opaque + field->count_offset);
    } else if (field->flags & VMS_VARRAY_UINT16) {
        n = *(uint16_t *)((char *)opaque + field->count_offset);
    } else if (field->flags & VMS_VARRAY_UINT8) {
        n = *(uint8_t *)((char *)opaque + field->count_offset);
    }
    return n;
}

// Gives the distance between elements. A size field holding 3 with a unit size of 4 gives 12 under
// VMS_SIZE_TIMES. For arrays of pointers the result is the size of a slot, not of what it points
// to. As with counts, a size taken from the object must be loaded before the field that uses it.
static int vmstate_size(void *opaque, const SavedStateField *field)
{
    int size = (int)field->size;
    if (field->flags & VMS_SIZE_FROM_FIELD) {
        size = *(int32_t *)((char *)opaque + field->size_offset);
        if (field->flags & VMS_SIZE_TIMES) {
            size *= (int)field->size;
        }
    } else if (field->flags & VMS_ARRAY_OF_POINTER) {
        size = (int)sizeof(void *);
    }
    return size;
}

// A field_exists hook decides alone, and the field's version is then not looked at. Without one, a
// field of version 3 is skipped for a version 2 stream and present from version 3 on.
static bool vmstate_field_exists(const SavedStateField *field, void *opaque, int version_id)
{
    if (field->field_exists) {
        return field->field_exists(opaque, version_id);
    }
    return field->version_id <= version_id;
}

bool vmstate_section_needed(const SavedStateDescription *vmsd, void *opaque)
{
    return !vmsd->needed || vmsd->needed(opaque);
}

// Both conditions must hold. vmstate_check aborts on a nameless entry with other flags, which this
// test would not stop at.
static bool field_is_end(const SavedStateField *field)
{
    return field->name == NULL && field->flags == VMS_END;
}

// ---------------------------------------------------------------------------
// Loading

static bool vmstate_subsection_load(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque,
                                    Error **errp);

// Nested descriptions carry no version of their own in the stream. VMS_NESTED assumes the current
// version of the nested description, VMS_NESTED_VERSIONED the one fixed in the field, and
// vmstate_save_element must choose in the same way or the two sides disagree on which fields
// exist.
static bool vmstate_load_element(YAVOFile *f, const SavedStateDescription *vmsd, const SavedStateField *field,
                                 void *elem, int size, Error **errp)
{
    if (field->flags & VMS_NESTED) {
        return vmstate_load_vmsd(f, field->nested, elem, field->nested->version_id, errp);
    }
    if (field->flags & VMS_NESTED_VERSIONED) {
        return vmstate_load_vmsd(f, field->nested, elem, field->nested_version_id, errp);
    }
    const SavedStateFieldType *info = field->field_type;
    if (info->load) {
        return info->load(f, elem, size, field, errp);
    }
    int ret = info->get(f, elem, size, field);
    // The get form reports only a negative number, so the message is made here.
    if (ret < 0) {
        error_setg(errp, "Failed to load element of type %s for %s", info->name, field->name);
        return false;
    }
    return true;
}

// Checks the version, then runs the pre-load hook, the fields in order, the subsections and the
// post-load hook. Nothing is rolled back on failure: fields loaded before the error keep their new
// values.
bool vmstate_load_vmsd(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp)
{
    Error *local_err = NULL;

    if (version_id > vmsd->version_id) {
        error_setg(errp, "%s: incoming version_id %d is too new for local version_id %d", vmsd->name,
                   version_id, vmsd->version_id);
        return false;
    }
    if (version_id < vmsd->minimum_version_id) {
        error_setg(errp, "%s: incoming version_id %d is too old for local minimum version_id %d",
                   vmsd->name, version_id, vmsd->minimum_version_id);
        return false;
    }
    // When both hooks are set, only the one with an error argument runs. The plain pre_load fails
    // on any nonzero result, whereas the plain post_load below fails only on a negative one.
    if (vmsd->pre_load_with_error) {
        if (!vmsd->pre_load_with_error(opaque, &local_err)) {
            error_propagate_prepend(errp, local_err,
                                    "pre load hook failed for: '%s', version_id: %d, minimum version_id: %d: ",
                                    vmsd->name, vmsd->version_id, vmsd->minimum_version_id);
            return false;
        }
    } else if (vmsd->pre_load) {
        int ret = vmsd->pre_load(opaque);
        if (ret) {
            error_setg(errp, "pre load hook failed for: '%s', version_id: %d, minimum version_id: %d, ret: %d",
                       vmsd->name, vmsd->version_id, vmsd->minimum_version_id, ret);
            return false;
        }
    }

    for (const SavedStateField *field = vmsd->fields; field && !field_is_end(field); field++) {
        if (!vmstate_field_exists(field, opaque, version_id)) {
            // An absent field normally takes no bytes and is skipped. With this flag its absence
            // is itself the error, so a field_exists hook can serve as a validity check on what
            // has been loaded so far.
            if (field->flags & VMS_MUST_EXIST) {
                error_setg(errp, "Input validation failed: %s/%s version_id: %d", vmsd->name, field->name,
                           vmsd->version_id);
                return false;
            }
            continue;
        }
        // Worked out for each field in turn, since earlier fields of the same load may have just
        // set the count or size.
        int n_elems = vmstate_n_elems(opaque, field);
        int size = vmstate_size(opaque, field);
        void *first_elem = (char *)opaque + field->offset;
        if ((field->flags & VMS_DEREF) && (field->flags & VMS_ALLOCATE)) {
            // A negative size or count gives zero bytes instead of turning into a huge unsigned
            // value.
            size_t bytes = (size_t)(size > 0 ? size : 0) * (size_t)(n_elems > 0 ? n_elems : 0);
            if (vmstate_undo_mode) {
                // Frees the buffer that the refused load put here, before one of the earlier size
                // is allocated.
                free(*(void **)first_elem);
                *(void **)first_elem = NULL;
            }
            // With zero bytes nothing is allocated and outside undo mode the pointer keeps its
            // value.
            if (bytes) {
                void *buf = malloc(bytes);
                assert(buf);
                *(void **)first_elem = buf;
            }
        }
        if (field->flags & VMS_DEREF) {
            first_elem = *(void **)first_elem;
            // A NULL buffer is acceptable only when there is nothing to load into it.
            assert(first_elem || !n_elems || !size);
        }
        for (int i = 0; i < n_elems; i++) {
            // For arrays of pointers this is the address of the slot, since `size` is then the
            // size of a pointer.
            void *curr = (char *)first_elem + (size_t)size * i;
            bool ok = true;
            if ((field->flags & VMS_ARRAY_OF_POINTER) && (field->flags & VMS_AUTO_ALLOC)) {
                void **slot = (void **)curr;
                if (vmstate_undo_mode && *slot) {
                    // Empties the slot first, so that the check for an already loaded element
                    // below does not refuse the undo.
                    free(*slot);
                    *slot = NULL;
                }
                uint8_t marker = yavo_get_byte(f);
                if (*slot) {
                    // Only a stream that carries the same section twice
                    // gets here: refuse it rather than lose the element.
                    error_setg(&local_err, "%s/%s: element %d is already loaded", vmsd->name, field->name, i);
                    ok = false;
                } else if (marker == 0x31) {
                    // Uses field->size because `size` is only the width of the slot. The element
                    // is stored in the slot before it is loaded, so a failed load leaves it owned
                    // by the array and not lost.
                    void *elem = calloc(1, field->size);
                    assert(elem);
                    *slot = elem;
                    ok = vmstate_load_element(f, vmsd, field, elem, (int)field->size, &local_err);
                } else if (marker != 0x30) {
                    error_setg(&local_err, "Unexpected ptr marker: %d", marker);
                    ok = false;
                }
            } else if (field->flags & VMS_ARRAY_OF_POINTER) {
                void *p = *(void **)curr;
                if (p) {
                    // A set pointer has no marker in the stream, and its element follows directly.
                    // Both sides must therefore have NULL in the same slots before the load, or
                    // the bytes are taken for the wrong thing.
                    ok = vmstate_load_element(f, vmsd, field, p, size, &local_err);
                } else {
                    uint8_t marker = yavo_get_byte(f);
                    // The sender writes this single byte for a NULL slot; any other value means
                    // its slot was not NULL.
                    if (marker != 0x30) {
                        error_setg(&local_err, "Unexpected ptr marker: %d", marker);
                        ok = false;
                    }
                }
            } else if (curr) {
                // curr is NULL only when the buffer is NULL and its size zero, which the assertion
                // above lets through; such elements take no bytes.
                ok = vmstate_load_element(f, vmsd, field, curr, size, &local_err);
            }
            if (!ok) {
                // Marks the stream as failed as well, so later users of it do not go on from the
                // middle of a broken element.
                yavo_file_set_error(f, -EINVAL);
                error_propagate(errp, local_err);
                return false;
            }
            // Most loaders return true without checking their reads, so this is where a short or
            // failed stream is noticed, at the first element it affects.
            int e = yavo_file_get_error(f);
            if (e < 0) {
                error_setg(errp, "Failed to load %s state: stream error: %d", vmsd->name, e);
                return false;
            }
        }
    }

    // Comes before the post-load hook, so that the hook sees the optional state too.
    if (!vmstate_subsection_load(f, vmsd, opaque, &local_err)) {
        yavo_file_set_error(f, -EINVAL);
        error_propagate(errp, local_err);
        return false;
    }

    if (vmsd->post_load_with_error) {
        if (!vmsd->post_load_with_error(opaque, version_id, &local_err)) {
            error_propagate_prepend(errp, local_err,
                                    "post load hook failed for: %s, version_id: %d, minimum_version: %d: ",
                                    vmsd->name, vmsd->version_id, vmsd->minimum_version_id);
            return false;
        }
    } else if (vmsd->post_load) {
        int ret = vmsd->post_load(opaque, version_id);
        if (ret < 0) {
            error_setg(errp, "post load hook failed for: %s, version_id: %d, minimum_version: %d, ret: %d",
                       vmsd->name, vmsd->version_id, vmsd->minimum_version_id, ret);
            return false;
        }
    }
    return true;
}

// Same load for callers that want an errno value: every failure becomes -EINVAL, with the details
// in errp.
int vmstate_load_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, int version_id,
                       Error **errp)
{
    return vmstate_load_vmsd(f, vmsd, opaque, version_id, errp) ? 0 : -EINVAL;
}

// Accepts a missing list as well as an empty one; the list ends with a NULL entry.
static const SavedStateDescription *vmstate_find_subsection(const SavedStateDescription *const *sub,
                                                         const char *name)
{
    while (sub && *sub) {
        if (strcmp(name, (*sub)->name) == 0) {
            return *sub;
        }
        sub++;
    }
    return NULL;
}

// Loads the subsections that follow, in whatever order they come, as long as their names start
// with the name of vmsd. Headers are only peeked at until they are known to belong here. Returning
// true with the header unread hands it to the enclosing description: after "dev/a", the loader for
// "dev/a" sees "dev/b", stops, and the loader for "dev" takes it.
static bool vmstate_subsection_load(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque,
                                    Error **errp)
{
    size_t parent_len = strlen(vmsd->name);
    while (yavo_peek_byte(f, 0) == VMS_SUBSECTION) {
        char idstr[256];
        uint8_t *peeked;
        size_t len = (size_t)yavo_peek_byte(f, 1);
        // A subsection's name is its parent's name plus at least one more character.
        if (len < parent_len + 1) {
            return true;  // belongs to an enclosing description
        }
        // Peeks at the name, which starts after the marker and length bytes. If fewer bytes are
        // left than the length claims, this is no whole header and stays unread.
        size_t got = yavo_peek_buffer(f, &peeked, len, 2);
        if (got != len) {
            return true;
        }
        memcpy(idstr, peeked, len);
        // The stream has no terminator. The length is one byte, so at most 255 characters plus
        // this zero fill idstr.
        idstr[len] = 0;
        if (strncmp(vmsd->name, idstr, parent_len) != 0) {
            return true;
        }
        const SavedStateDescription *sub = vmstate_find_subsection(vmsd->subsections, idstr);
        // The prefix says the subsection belongs here, so an unknown name is an error and not left
        // for the parent. For this reason a name must not extend a sibling's: "dev/ab" following
        // "dev/a" would be looked up, and refused, inside "dev/a".
        if (!sub) {
            error_setg(errp, "VM subsection '%s' in '%s' does not exist", idstr, vmsd->name);
            return false;
        }
        // Only now are the marker, the length and the name consumed.
        yavo_file_skip(f, 1);
        yavo_file_skip(f, 1);
        yavo_file_skip(f, (int)len);
        uint32_t version_id = yavo_get_be32(f);
        Error *local_err = NULL;
        // The subsection loads into the same object as its parent, so its field offsets count from
        // the start of that object. Only the low byte of the version is used, so versions above
        // 255 would not arrive intact.
        if (!vmstate_load_vmsd(f, sub, opaque, (int)(version_id & 0xff), &local_err)) {
            error_propagate_prepend(errp, local_err, "Loading VM subsection '%s' in '%s' failed: ", idstr,
                                    vmsd->name);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Saving

static bool vmsd_can_compress(const SavedStateField *field)
{
    // Decides whether the elements of an array can share one JSON entry, which requires them all
    // to have the same layout. A field_exists hook or an allocated slot may differ from element to
    // element.
    if (field->field_exists || (field->flags & VMS_AUTO_ALLOC)) {
        return false;
    }
    if (field->flags & (VMS_NESTED | VMS_NESTED_VERSIONED)) {
        const SavedStateDescription *n = field->nested;
        // Subsections are written only when needed, so two nested elements may differ in length.
        if (n->subsections && n->subsections[0]) {
            return false;
        }
        // One member that can vary is enough to rule out sharing for the whole nested description,
        // at any depth.
        for (const SavedStateField *sf = n->fields; sf && !field_is_end(sf); sf++) {
            if (!vmsd_can_compress(sf)) {
                return false;
            }
        }
    }
    return true;
}

static bool vmsd_desc_field_start(const SavedStateDescription *vmsd, JsonWriter *vmdesc,
                                  const SavedStateField *field, int i, int max)
{
    if (!vmdesc) {
        return false;
    }
    // Names that occur more than once in a description get an index to tell them apart: fields a,
    // b, a become "a[0]", "b" and "a[1]".
    int dups = 0, earlier = 0;
    for (const SavedStateField *f2 = vmsd->fields; f2 && !field_is_end(f2); f2++) {
        if (strcmp(f2->name, field->name) == 0) {
            if (f2 < field) {
                earlier++;
            }
            dups++;
        }
    }
    char *name = dups > 1 ? g_strdup_printf("%s[%d]", field->name, earlier) : g_strdup(field->name);
    json_writer_start_object(vmdesc, NULL);
    json_writer_str(vmdesc, "name", name);
    g_free(name);
    if (max > 1) {
        json_writer_int64(vmdesc, "array_len", max);
    }
    const char *type;
    if (field->flags & VMS_NESTED) {
        type = "struct";
    } else if (field->flags & VMS_NESTED_VERSIONED) {
        type = "vstruct";
    } else if (field->field_type && field->field_type->name) {
        type = field->field_type->name;
    } else {
        type = "unknown";
    }
    json_writer_str(vmdesc, "type", type);
    // Only VMS_NESTED opens an inner object. vmsd_desc_field_end tests the same flag to close it,
    // so the two must change together.
    if (field->flags & VMS_NESTED) {
        json_writer_start_object(vmdesc, "struct");
    }
    (void)i;
    return true;
}

static void vmsd_desc_field_end(JsonWriter *vmdesc, const SavedStateField *field, size_t size)
{
    if (!vmdesc) {
        return;
    }
    if (field->flags & VMS_NESTED) {
        json_writer_end_object(vmdesc);
    }
    // Written after the inner object is closed, so the size belongs to the field's own entry.
    json_writer_uint64(vmdesc, "size", size);
    json_writer_end_object(vmdesc);
}

// Each level puts its own description and field name in front of the message, so an error deep in
// nested state reads as a path from the outside in. The choice of version mirrors
// vmstate_load_element.
static bool vmstate_save_element(YAVOFile *f, const SavedStateDescription *vmsd, const SavedStateField *field,
                                 void *elem, int size, JsonWriter *vmdesc, Error **errp)
{
    bool ok;
    Error *local_err = NULL;
    if (field->flags & VMS_NESTED) {
        ok = vmstate_save_vmsd_v(f, field->nested, elem, vmdesc, field->nested->version_id, &local_err);
    } else if (field->flags & VMS_NESTED_VERSIONED) {
        ok = vmstate_save_vmsd_v(f, field->nested, elem, vmdesc, field->nested_version_id, &local_err);
    } else if (field->field_type->save) {
        ok = field->field_type->save(f, elem, size, field, vmdesc, &local_err);
    } else {
        ok = field->field_type->put(f, elem, size, field, vmdesc) >= 0;
        if (!ok) {
            error_setg(&local_err, "put failed");
        }
    }
    if (!ok) {
        error_propagate_prepend(errp, local_err, "Save of field %s/%s failed: ", vmsd->name, field->name);
    }
    return ok;
}

// Saves one element with its JSON entry when `describe` is set.
static bool vmstate_save_described(YAVOFile *f, const SavedStateDescription *vmsd, const SavedStateField *field,
                                   void *elem, int size, JsonWriter *vmdesc, bool describe, int count,
                                   Error **errp)
{
    // Passing NULL down also silences nested descriptions, so the later elements of a shared entry
    // add nothing to the JSON.
    JsonWriter *w = describe ? vmdesc : NULL;
    // The entry's size is the growth of this counter across the save: 4 for a uint32.
    uint64_t before = yavo_file_transferred(f);
    vmsd_desc_field_start(vmsd, w, field, 0, count);
    // Nested descriptions write their members into the open entry.
    bool ok = vmstate_save_element(f, vmsd, field, elem, size, w, errp);
    vmsd_desc_field_end(w, field, yavo_file_transferred(f) - before);
    return ok;
}

// All members are zero, so a marker built from it has no hooks, offsets or flags beyond those set
// explicitly.
static const SavedStateField marker_field_template = {};

// Writes each needed subsection with the header that vmstate_subsection_load expects. The JSON
// array is opened at the first one written, so a description with none needed gets no
// "subsections" member.
static bool vmstate_subsection_save(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque,
                                    JsonWriter *vmdesc, Error **errp)
{
    bool opened = false;
    for (const SavedStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        const SavedStateDescription *s = *sub;
        if (!vmstate_section_needed(s, opaque)) {
            continue;
        }
        if (vmdesc) {
            if (!opened) {
                json_writer_start_array(vmdesc, "subsections");
                opened = true;
            }
            json_writer_start_object(vmdesc, NULL);
        }
        yavo_put_byte(f, VMS_SUBSECTION);
        size_t len = strlen(s->name);
        // The length has a single byte, so a subsection name can have at most 255 characters.
        yavo_put_byte(f, (uint8_t)len);
        yavo_put_buffer(f, (const uint8_t *)s->name, len);
        yavo_put_be32(f, (uint32_t)s->version_id);
        bool ok = vmstate_save_vmsd(f, s, opaque, vmdesc, errp);
        // Objects and arrays are closed on failure too, which keeps the JSON nesting balanced for
        // the callers.
        if (vmdesc) {
            json_writer_end_object(vmdesc);
        }
        if (!ok) {
            if (opened) {
                json_writer_end_array(vmdesc);
            }
            return false;
        }
    }
    if (opened) {
        json_writer_end_array(vmdesc);
    }
    return true;
}

// Writes the fields that exist at version_id, then the needed subsections. No version is written
// for vmsd itself; the caller does that where the format has one. If the pre-save hook fails, the
// function returns without running post_save, but after that point post_save runs whether or not
// the save succeeds.
bool vmstate_save_vmsd_v(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                         int version_id, Error **errp)
{
    Error *local_err = NULL;
    bool ok = true;

    if (vmsd->pre_save_with_error) {
        if (!vmsd->pre_save_with_error(opaque, &local_err)) {
            error_propagate_prepend(errp, local_err, "pre-save for %s failed: ", vmsd->name);
            return false;
        }
    } else if (vmsd->pre_save && vmsd->pre_save(opaque) < 0) {
        error_setg(errp, "pre-save failed: %s", vmsd->name);
        return false;
    }

    if (vmdesc) {
        json_writer_str(vmdesc, "vmsd_name", vmsd->name);
        json_writer_int64(vmdesc, "version", version_id);
        json_writer_start_array(vmdesc, "fields");
    }

    for (const SavedStateField *field = vmsd->fields; ok && field && !field_is_end(field); field++) {
        if (!vmstate_field_exists(field, opaque, version_id)) {
            // On load this condition refuses the stream; on save it means our own state is
            // invalid, so the program stops instead of sending it.
            if (field->flags & VMS_MUST_EXIST) {
                error_report("Output state validation failed: %s/%s", vmsd->name, field->name);
                abort();
            }
            continue;
        }
        int n_elems = vmstate_n_elems(opaque, field);
        int size = vmstate_size(opaque, field);
        void *first_elem = (char *)opaque + field->offset;
        bool compress = vmsd_can_compress(field);
        if (field->flags & VMS_DEREF) {
            first_elem = *(void **)first_elem;
            // As on load, a NULL buffer is accepted only when it has no elements or no size.
            assert(first_elem || !n_elems || !size);
        }
        assert(!(field->flags & VMS_AUTO_ALLOC) || (field->flags & VMS_ARRAY_OF_POINTER));
        bool is_null_prev = false;
        for (int i = 0; ok && i < n_elems; i++) {
            void *curr = (char *)first_elem + (size_t)size * i;
            if (!(field->flags & VMS_ARRAY_OF_POINTER)) {
                // A shared entry is written with element 0 and carries the whole count; otherwise
                // each element gets its own entry.
                bool describe = !compress || i == 0;
                ok = vmstate_save_described(f, vmsd, field, curr, size, vmdesc, describe, compress ? n_elems : 1,
                                            &local_err);
                continue;
            }
            void *p = *(void **)curr;
            bool is_null = p == NULL;
            // Runs of all-null or all-set pointers share one JSON entry.
            bool describe = !compress || i == 0 || is_null != is_null_prev;
            int run = 1;
            if (compress && describe) {
                // Counts how many slots from i on are NULL or set like this one. The slots set,
                // set, NULL, NULL, NULL, set give three entries, with lengths 2, 3 and 1.
                for (int j = i + 1; j < n_elems && ((*(void **)((char *)first_elem + (size_t)size * j)) == NULL) == is_null; j++) {
                    run++;
                }
            }
            is_null_prev = is_null;
            // Allocated slots get a marker whether set or not, because the loader has to know if
            // it should allocate. In other pointer arrays only a NULL slot writes one, in place of
            // its element.
            if (is_null || (field->flags & VMS_AUTO_ALLOC)) {
                SavedStateField marker = marker_field_template;
                marker.name = field->name;
                marker.field_type = &vmstate_info_ptr_marker;
                marker.version_id = field->version_id;
                marker.size = 1;
                marker.flags = VMS_SCALAR;
                // Passes the slot's address, since save_ptr_marker reads the pointer through it.
                ok = vmstate_save_described(f, vmsd, &marker, curr, 1, vmdesc, describe, run, &local_err);
                if (ok && !is_null) {
                    // The element follows its marker directly. Its size is field->size, as `size`
                    // is the width of the slot.
                    ok = vmstate_save_described(f, vmsd, field, p, (int)field->size, vmdesc, describe, 1, &local_err);
                }
            } else {
                ok = vmstate_save_described(f, vmsd, field, p, size, vmdesc, describe, run, &local_err);
            }
        }
    }

    if (vmdesc) {
        json_writer_end_array(vmdesc);
    }
    if (ok) {
        ok = vmstate_subsection_save(f, vmsd, opaque, vmdesc, &local_err);
    }
    // Runs after a failed save too, so it can release what pre_save prepared.
    if (vmsd->post_save) {
        vmsd->post_save(opaque);
    }
    if (!ok) {
        error_propagate(errp, local_err);
    }
    return ok;
}

bool vmstate_save_vmsd(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                       Error **errp)
{
    // Saves at the description's current version, the one a VMS_NESTED load assumes.
    return vmstate_save_vmsd_v(f, vmsd, opaque, vmdesc, vmsd->version_id, errp);
}

int vmstate_save_state(YAVOFile *f, const SavedStateDescription *vmsd, void *opaque, JsonWriter *vmdesc,
                       Error **errp)
{
    return vmstate_save_vmsd(f, vmsd, opaque, vmdesc, errp) ? 0 : -EINVAL;
}

// ---------------------------------------------------------------------------
// Description check

void vmstate_check(const SavedStateDescription *vmsd)
{
    // Walks a description with everything nested in it and aborts on a mistake in its tables, so
    // the engine can rely on these rules without testing them during a save or load.
    const SavedStateField *field = vmsd->fields;
    if (field) {
        for (; field->name; field++) {
            if (field->flags & (VMS_NESTED | VMS_NESTED_VERSIONED)) {
                vmstate_check(field->nested);
            }
            if (field->flags & VMS_ARRAY_OF_POINTER) {
                if (field->flags & VMS_AUTO_ALLOC) {
                    // The loader allocates these elements itself and so needs their size.
                    assert(field->size || field->size_offset);
                } else {
                    // Here the elements exist already and the distance between slots is the size
                    // of a pointer, so a size in the field would have no meaning.
                    assert(field->size == 0 && field->size_offset == 0);
                }
                assert(field->flags & (VMS_ARRAY | VMS_VARRAY_INT32 | VMS_VARRAY_UINT16 | VMS_VARRAY_UINT8 |
                                       VMS_VARRAY_UINT32));
            } else {
                assert(!(field->flags & VMS_AUTO_ALLOC));
            }
        }
        // The loop stops at the first nameless entry, which must be the end marker; field_is_end
        // would not recognise anything else and the engine would run past the table.
        if (field->flags != VMS_END) {
            error_report("VMSTATE not ending with VMS_END: %s", vmsd->name);
            abort();
        }
    }
    for (const SavedStateDescription *const *sub = vmsd->subsections; sub && *sub; sub++) {
        // The loader tells by this prefix which description a subsection belongs to; without it
        // the subsection would be passed up to the parent and never be found.
        assert(strncmp(vmsd->name, (*sub)->name, strlen(vmsd->name)) == 0);
        vmstate_check(*sub);
    }
}
