// Saved-state registry, stream writer and stream reader.
#include "migration/savevm.h"
#include "migration/return-path.h"
#include "migration/postcopy.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "io/channel-buffer.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "util/bql.h"
#include "system/ramblock.h"
#include "migration/incoming.h"
#include "util/error.h"
#include "util/uuid.h"
#include "yapi/yapi-types-migration.h"
#include "yobject/json-writer.h"
#include "yom/object.h"

// Keeps the ordered list of saved-state entries and writes and reads the stream made from them.
// Registration gives an entry its name, instance and section id and places it by priority; the
// writers walk the list, frame each entry's data as a section and can describe it in JSON
// alongside. The reader loops over record types, finds the entry by name or by the sender's
// section id, and remembers old state so that a refused load can be undone. savevm_state holds the
// list and the configuration values. send_configuration and send_section_footer change the
// stream's layout, so both sides must agree on them.
SavevmStreamOptions savevm_stream_options = {true, true, true};

// ---------------------------------------------------------------------------
// Registry

typedef struct SaveState {
    // The list runs from high to low priority, and sections are written in this order.
    SaveStateEntry *head;
    // Address of the last next pointer, or of head while the list is empty, so appending needs no
    // special case.
    SaveStateEntry **tail;
    // The first entry of each priority, or null when there is none; an insert finds its place from
    // these without walking the list.
    SaveStateEntry *handler_pri_head[MIG_PRI_MAX + 1];
    uint32_t global_section_id;
    // Configuration record values.
    uint32_t len;
    // After a load this has len bytes and no terminator, so it must be compared and printed with
    // len.
    char *name;
    uint32_t target_page_bits;
    // The validated capabilities that are on (numbers), and the UUID.
    uint32_t caps_count;
    int32_t *capabilities;
    YavoUUID uuid;
} SaveState;

// tail starts out pointing at this object's own head, which makes the empty list ready for an
// append. The 12 is target_page_bits: 2 to the power of 12 is the 4096-byte page.
static SaveState savevm_state = {NULL, &savevm_state.head, {}, 0, 0, NULL, 12, 0, NULL, {}};
static char *local_machine_type;
static bool local_uuid_set;
static YavoUUID local_uuid;

void savevm_set_machine_uuid(const YavoUUID *uuid)
{
    // Null only clears the flag. The old value stays in local_uuid, but the flag keeps it out of
    // the stream and out of the comparison.
    local_uuid_set = uuid != NULL;
    if (uuid) {
        local_uuid = *uuid;
    }
}

void savevm_set_machine_type(const char *name)
{
    // The name is copied, so the caller keeps its own string. Null brings back "none".
    g_free(local_machine_type);
    local_machine_type = g_strdup(name);
}

static const char *machine_type(void) { return local_machine_type ? local_machine_type : "none"; }

SaveStateEntry *savevm_state_first(void) { return savevm_state.head; }

static int save_state_priority(const SaveStateEntry *se)
{
    // A priority of 0 counts as not set, so such a description gets 2, just like an entry without
    // a description.
    if (se->description && se->description->priority) {
        return se->description->priority;
    }
    return 2;
}

// pprev is the address of the pointer that leads to an entry, be it head or another entry's next,
// so inserting before the first entry is no special case. pos->pprev must be copied and written
// through before it is changed. tail stays as it is, because pos remains behind the new entry.
static void list_insert_before(SaveStateEntry *pos, SaveStateEntry *se)
{
    se->next = pos;
    se->pprev = pos->pprev;
    *pos->pprev = se;
    pos->pprev = &se->next;
}

static void list_append(SaveStateEntry *se)
{
    se->next = NULL;
    se->pprev = savevm_state.tail;
    *savevm_state.tail = se;
    savevm_state.tail = &se->next;
}

static void list_remove(SaveStateEntry *se)
{
    if (se->next) {
        se->next->pprev = se->pprev;
    } else {
        // When the last entry goes, tail falls back to the pointer that led to it, which is head
        // if the list is now empty.
        savevm_state.tail = se->pprev;
    }
    *se->pprev = se->next;
}

// Places an entry behind those of its own or higher priority and before the first one of the next
// lower priority in use. With priorities 3 and 1 present, a new 2 goes before the first 1, and
// another 2 lands behind the first 2.
static void savevm_state_handler_insert(SaveStateEntry *nse)
{
    int priority = save_state_priority(nse);
    assert(priority <= MIG_PRI_MAX);

    // The reader finds entries by name and instance, so the pair must be unique; a clash ends the
    // process. find_se also matches alias and compat identities, so those count as clashes too.
    if (find_se(nse->idstr, (uint32_t)nse->instance_id)) {
        error_report("%s: Detected duplicate SaveStateEntry: id=%s, instance_id=0x%x",
                     "savevm_state_handler_insert", nse->idstr, nse->instance_id);
        exit(1);
    }
    SaveStateEntry *se = NULL;
    for (int i = priority - 1; i >= 0; i--) {
        se = savevm_state.handler_pri_head[i];
        if (se) {
            assert(save_state_priority(se) < priority);
            break;
        }
    }
    if (se) {
        list_insert_before(se, nse);
    } else {
        list_append(nse);
    }
    // Only the first entry of a priority becomes its head; moving the head to a later one would
    // make lower-cost inserts land in the middle of the group.
    if (!savevm_state.handler_pri_head[priority]) {
        savevm_state.handler_pri_head[priority] = nse;
    }
}

static void savevm_state_handler_remove(SaveStateEntry *se)
{
    int priority = save_state_priority(se);
    // An entry that heads its priority hands the place to its follower if that has the same
    // priority; otherwise the slot becomes empty. A slot left pointing at the removed entry would
    // break later inserts.
    if (se == savevm_state.handler_pri_head[priority]) {
        SaveStateEntry *next = se->next;
        savevm_state.handler_pri_head[priority] =
            (next && save_state_priority(next) == priority) ? next : NULL;
    }
    list_remove(se);
}

int calculate_new_instance_id(const char *idstr)
{
    int instance_id = 0;
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        // The result is one above the highest instance in use, not the lowest gap: instances 0 and
        // 5 give 6, an unused name gives 0.
        if (strcmp(idstr, se->idstr) == 0 && instance_id <= se->instance_id) {
            instance_id = se->instance_id + 1;
        }
    }
    return instance_id;
}

// Counts like calculate_new_instance_id, but over the compat identities, which are numbered by the
// bare description name.
static int calculate_compat_instance_id(const char *idstr)
{
    int instance_id = 0;
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (se->compat && strcmp(idstr, se->compat->idstr) == 0 && instance_id <= se->compat->instance_id) {
            instance_id = se->compat->instance_id + 1;
        }
    }
    return instance_id;
}

// Matches an entry by its own name or by its compat name, each with either the instance or the
// alias id, so a stream that names a device without its path still finds it. An alias_id of -1
// compares as 0xFFFFFFFF.
SaveStateEntry *find_se(const char *idstr, uint32_t instance_id)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (strcmp(se->idstr, idstr) == 0 &&
            ((uint32_t)se->instance_id == instance_id || (uint32_t)se->alias_id == instance_id)) {
            return se;
        }
        // An entry with a path is called path/name and its compat name is the bare name, so the
        // bare name occurs inside the full one. The strstr only sorts out entries early; the exact
        // comparison decides.
        if (strstr(se->idstr, idstr) && se->compat && strcmp(se->compat->idstr, idstr) == 0 &&
            ((uint32_t)se->compat->instance_id == instance_id || (uint32_t)se->alias_id == instance_id)) {
            return se;
        }
    }
    return NULL;
}

int register_savevm_live(const char *idstr, int32_t instance_id, int version_id, const LiveSaveHandlers *ops,
                         void *opaque)
{
    SaveStateEntry *se = (SaveStateEntry *)calloc(1, sizeof(*se));
    assert(se);
    se->version_id = version_id;
    se->section_id = savevm_state.global_section_id++;
    // ops and opaque are kept as plain pointers and must stay valid until the entry is
    // unregistered.
    se->handlers = ops;
    se->opaque = opaque;
    se->alias_id = -1;
    g_strlcpy(se->idstr, idstr, sizeof(se->idstr));
    // -1 asks for the next number after the highest in use; any other value is taken as it is and
    // must still be unused for this name.
    se->instance_id = instance_id == -1 ? calculate_new_instance_id(se->idstr) : instance_id;
    savevm_state_handler_insert(se);
    return 0;
}

// Layout of the device core's "vmstate-if" interface class. Stand-in until
// the device core exports its declaration.
typedef struct SavedStateIfClassView {
    // Must stay the first member, because the class pointer is cast to this struct and get_id is
    // found by its offset.
    InterfaceClass parent_class;
    char *(*get_id)(Object *obj);
} SavedStateIfClassView;

// The caller frees the string with g_free. Null (no object, no such interface, or no get_id) makes
// the registration use the bare description name.
static char *vmstate_if_get_id(Object *obj)
{
    if (!obj) {
        return NULL;
    }
    ObjectClass *k = object_class_dynamic_cast(object_get_class(obj), "vmstate-if");
    if (!k) {
        return NULL;
    }
    SavedStateIfClassView *vc = (SavedStateIfClassView *)k;
    return vc->get_id ? vc->get_id(obj) : NULL;
}

int vmstate_register_with_alias_id(Object *obj, int32_t instance_id, const SavedStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version, Error **errp)
{
    // An alias may not be tied to a version older than the oldest one the description still loads.
    assert(alias_id == -1 || required_for_version >= vmsd->minimum_version_id);
    SaveStateEntry *se = (SaveStateEntry *)calloc(1, sizeof(*se));
    assert(se);
    se->version_id = vmsd->version_id;
    se->section_id = savevm_state.global_section_id++;
    se->opaque = opaque;
    se->description = vmsd;
    se->alias_id = alias_id;

    char *id = vmstate_if_get_id(obj);
    if (id) {
        // g_strlcpy and g_strlcat return the length they would have needed, so a result that
        // reaches the buffer size means the text was cut. The - 1 in the first test keeps a place
        // for the slash.
        if (g_strlcpy(se->idstr, id, sizeof(se->idstr)) >= sizeof(se->idstr) - 1 ||
            g_strlcat(se->idstr, "/", sizeof(se->idstr)) >= sizeof(se->idstr)) {
            error_setg(errp, "Path too long for VMState (%s)", id);
            g_free(id);
            // The entry is not in the list yet, so it is freed directly; free_entry would try to
            // unlink it.
            free(se);
            return -1;
        }
        g_free(id);
        se->compat = (CompatIdentity *)calloc(1, sizeof(*se->compat));
        assert(se->compat);
        g_strlcpy(se->compat->idstr, vmsd->name, sizeof(se->compat->idstr));
        // The caller's instance number goes to the compat identity. The entry itself is numbered
        // under its path name.
        se->compat->instance_id = instance_id == -1 ? calculate_compat_instance_id(vmsd->name) : instance_id;
        g_strlcat(se->idstr, vmsd->name, sizeof(se->idstr));
        se->instance_id = calculate_new_instance_id(se->idstr);
    } else {
        g_strlcpy(se->idstr, vmsd->name, sizeof(se->idstr));
        se->instance_id = instance_id == -1 ? calculate_new_instance_id(se->idstr) : instance_id;
    }
    if (getenv("YAVO_TEST_VMSTATE_CHECK")) {
        vmstate_check(vmsd);
    }
    // With a path the name should be new, which gives instance 0. A second registration of the
    // same description under the same path would get 1 and stop here.
    assert(!se->compat || se->instance_id == 0);
    savevm_state_handler_insert(se);
    return 0;
}

// Unlinking comes first because it reads the entry's priority and neighbours. The description and
// opaque belong to whoever registered them and are left alone.
static void free_entry(SaveStateEntry *se)
{
    savevm_state_handler_remove(se);
    free(se->compat);
    free(se);
}

void vmstate_unregister(Object *, const SavedStateDescription *vmsd, void *opaque)
{
    for (SaveStateEntry *se = savevm_state.head, *next; se; se = next) {
        // Fetched before the entry may be freed. The walk goes on after a match, so each
        // registration with this description and opaque is removed.
        next = se->next;
        if (se->description == vmsd && se->opaque == opaque) {
            free_entry(se);
        }
    }
}

void unregister_savevm(Object *obj, const char *idstr, void *opaque)
{
    char id[256] = "";
    char *path = vmstate_if_get_id(obj);
    if (path) {
        g_strlcpy(id, path, sizeof(id));
        g_strlcat(id, "/", sizeof(id));
        g_free(path);
    }
    // Rebuilds the path/name form that registration gives to an object with a path; without a path
    // it is idstr alone.
    g_strlcat(id, idstr, sizeof(id));
    for (SaveStateEntry *se = savevm_state.head, *next; se; se = next) {
        next = se->next;
        if (strcmp(se->idstr, id) == 0 && se->opaque == opaque) {
            free_entry(se);
        }
    }
}

// True means blocked, with errp set, so here true is the bad answer. The first such entry is the
// one named.
bool yavo_savevm_state_blocked(Error **errp)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (se->description && se->description->not_migratable) {
            error_setg(errp, "State blocked by non-migratable device '%s'", se->idstr);
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Configuration record

// The capabilities that both sides of a stream must have alike, in the
// order the record lists them.
static const MigrationCapability validated_capabilities[] = {
    MIGRATION_CAPABILITY_X_IGNORE_SHARED,
    MIGRATION_CAPABILITY_MAPPED_RAM,
};

static bool capability_on(MigrationCapability cap)
{
    // Each entry of validated_capabilities needs its case here; one without it would reach the
    // abort in the default branch.
    switch (cap) {
    case MIGRATION_CAPABILITY_X_IGNORE_SHARED:
        return migrate_ignore_shared();
    case MIGRATION_CAPABILITY_MAPPED_RAM:
        return migrate_mapped_ram();
    default:
        g_assert_not_reached();
    }
}

// Clears pointers and counts together, so that a count does not outlive its array and a second
// call does no harm. name is released by g_free and capabilities by free, so whoever fills them
// must allocate to match.
static void configuration_free(SaveState *state)
{
    g_free(state->name);
    state->name = NULL;
    state->len = 0;
    free(state->capabilities);
    state->capabilities = NULL;
    state->caps_count = 0;
}

// Fills the record from the local settings right before it is written; configuration_post_save
// frees it again.
static int configuration_pre_save(void *opaque)
{
    SaveState *state = (SaveState *)opaque;
    configuration_free(state);
    state->name = g_strdup(machine_type());
    state->len = (uint32_t)strlen(state->name);
    state->target_page_bits = 12;
    // There is room for all validated capabilities, while caps_count below counts only those that
    // are on. If it stays 0, capabilities_needed leaves the subsection out.
    state->capabilities = (int32_t *)calloc(G_N_ELEMENTS(validated_capabilities), sizeof(int32_t));
    assert(state->capabilities);
    for (MigrationCapability cap : validated_capabilities) {
        if (capability_on(cap)) {
            state->capabilities[state->caps_count++] = cap;
        }
    }
    state->uuid = local_uuid;
    return 0;
}

static int configuration_post_save(void *opaque)
{
    configuration_free((SaveState *)opaque);
    return 0;
}

#define MACHINE_TYPE_NAME_MAX 255

static int configuration_pre_load(void *opaque)
{
    SaveState *state = (SaveState *)opaque;
    configuration_free(state);
    // The stream may come without the page-bits subsection; then this preset stands and passes the
    // check after the load.
    state->target_page_bits = 12;
    // The preset is the limit for the incoming length, so it has to be set before the field is
    // read.
    state->len = MACHINE_TYPE_NAME_MAX;
    return 0;
}

// Every validated capability must be on here exactly when the stream says
// it was on at the source.
static bool configuration_validate_capabilities(SaveState *state)
{
    // The loop goes on after a mismatch, so one attempt reports all of them. Without the
    // subsection caps_count is still 0, and each capability counts as off at the source.
    bool ok = true;
    for (MigrationCapability cap : validated_capabilities) {
        bool received = false;
        for (uint32_t i = 0; i < state->caps_count; i++) {
            received |= state->capabilities[i] == cap;
        }
        bool local = capability_on(cap);
        if (received != local) {
            error_report("Capability %s is %s, but received capability is %s",
                         MigrationCapability_lookup.array[cap], local ? "on" : "off", received ? "on" : "off");
            ok = false;
        }
    }
    return ok;
}

static bool configuration_post_load(void *opaque, int, Error **errp)
{
    SaveState *state = (SaveState *)opaque;
    const char *current = machine_type();
    bool ok = true;
    // The lengths are compared first because strncmp over the received length alone would accept a
    // prefix: a received "ab" would match a local "abc".
    if (state->len != strlen(current) || strncmp(state->name, current, state->len) != 0) {
        error_setg(errp, "Machine type received is '%.*s' and local is '%s'", (int)state->len, state->name,
                   current);
        ok = false;
    } else if (state->target_page_bits != 12) {
        error_setg(errp, "Received TARGET_PAGE_BITS is %d but local is %d", (int)state->target_page_bits, 12);
        ok = false;
    } else if (!configuration_validate_capabilities(state)) {
        error_setg(errp, "Failed to validate capabilities");
        ok = false;
    }
    // Freed on success and failure alike, but only after the messages above have used the name.
    configuration_free(state);
    return ok;
}

// The name arrives with its length from the stream and is allocated by that
// length: `len` is checked against the longest name (its encoding is the
// same 32 bits) so that a peer cannot make the reader allocate gigabytes.
static const SavedStateField configuration_fields[] = {
    {"len", offsetof(SaveState, len), sizeof(uint32_t), 0, 0, 0, 0, &vmstate_info_int32_le, VMS_SCALAR, NULL, 0, 0,
     NULL},
    {"name", offsetof(SaveState, name), 1, offsetof(SaveState, len), 0, 0, 0, &vmstate_info_buffer,
     VMS_DEREF | VMS_ALLOCATE | VMS_SIZE_FROM_FIELD | VMS_BYTES, NULL, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

// This side does not ask for the subsection when writing; a received one is still compared with 12
// in configuration_post_load.
static bool target_page_bits_needed(void *) { return false; }

static const SavedStateField target_page_bits_fields[] = {
    {"target_page_bits", offsetof(SaveState, target_page_bits), sizeof(uint32_t), 0, 0, 0, 0,
     &vmstate_info_uint32, VMS_SCALAR, NULL, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

static const SavedStateDescription vmstate_target_page_bits = {
    .name = "configuration/target-page-bits",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = target_page_bits_needed,
    .fields = target_page_bits_fields,
};

static bool capabilities_needed(void *opaque) { return ((SaveState *)opaque)->caps_count > 0; }

// The count is checked like `len`: at most one entry per capability there
// is, so a peer cannot make the reader allocate more.
static int capabilities_pre_load(void *opaque)
{
    SaveState *state = (SaveState *)opaque;
    // An array from before must go first, since the loader allocates a new one for the incoming
    // count.
    free(state->capabilities);
    state->capabilities = NULL;
    state->caps_count = MIGRATION_CAPABILITY__MAX;
    return 0;
}

static const SavedStateField capabilities_fields[] = {
    {"caps_count", offsetof(SaveState, caps_count), sizeof(uint32_t), 0, 0, 0, 0, &vmstate_info_int32_le, VMS_SCALAR,
     NULL, 0, 0, NULL},
    {"capabilities", offsetof(SaveState, capabilities), sizeof(int32_t), 0, 0, 0, offsetof(SaveState, caps_count),
     &vmstate_info_capability, VMS_VARRAY_UINT32 | VMS_DEREF | VMS_ALLOCATE, NULL, 0, 0, NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

static const SavedStateDescription vmstate_capabilities = {
    .name = "configuration/capabilities",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = capabilities_pre_load,
    .needed = capabilities_needed,
    .fields = capabilities_fields,
};

// Both the option and a set UUID are needed for sending. uuid_post_load does not ask for the
// option: it compares whatever arrives.
static bool uuid_needed(void *) { return migrate_validate_uuid() && local_uuid_set; }

static bool uuid_post_load(void *opaque, int, Error **errp)
{
    SaveState *state = (SaveState *)opaque;
    char received[UUID_STR_LEN];
    yavo_uuid_unparse(&state->uuid, received);
    // With no local UUID there is nothing to compare, so the load goes on with a warning.
    if (!local_uuid_set) {
        warn_report("UUID is received %s, but local uuid isn't set", received);
        return true;
    }
    if (!yavo_uuid_is_equal(&state->uuid, &local_uuid)) {
        char local[UUID_STR_LEN];
        yavo_uuid_unparse(&local_uuid, local);
        error_setg(errp, "UUID received is %s and local is %s", received, local);
        return false;
    }
    return true;
}

static const SavedStateField uuid_fields[] = {
    {"uuid", offsetof(SaveState, uuid), sizeof(YavoUUID), 0, 0, 0, 0, &vmstate_info_buffer, VMS_BYTES, NULL, 0, 0,
     NULL},
    {NULL, 0, 0, 0, 0, 0, 0, NULL, VMS_END, NULL, 0, 0, NULL},
};

static const SavedStateDescription vmstate_uuid = {
    .name = "configuration/uuid",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load_with_error = uuid_post_load,
    .needed = uuid_needed,
    .fields = uuid_fields,
};

static const SavedStateDescription *const configuration_subsections[] = {
    &vmstate_target_page_bits, &vmstate_capabilities, &vmstate_uuid, NULL};

static const SavedStateDescription vmstate_configuration = {
    .name = "configuration",
    .version_id = 1,
    .minimum_version_id = 0,
    .pre_load = configuration_pre_load,
    .post_load_with_error = configuration_post_load,
    .pre_save = configuration_pre_save,
    .post_save = configuration_post_save,
    .fields = configuration_fields,
    .subsections = configuration_subsections,
};

// ---------------------------------------------------------------------------
// Writing

void yavo_savevm_send_header(YAVOFile *f)
{
    yavo_put_be32(f, YAVM_FILE_MAGIC);
    yavo_put_be32(f, YAVM_FILE_VERSION);
}

// The outer JSON object opened here stays open on return. The caller adds its members and the
// "devices" array, and yavo_savevm_state_end_precopy closes both; only "configuration" is closed
// here.
void yavo_savevm_state_header(YAVOFile *f, JsonWriter *vmdesc)
{
    yavo_savevm_send_header(f);
    if (vmdesc) {
        json_writer_start_object(vmdesc, NULL);
    }
    if (savevm_stream_options.send_configuration) {
        yavo_put_byte(f, YAVM_CONFIGURATION);
        if (vmdesc) {
            json_writer_start_object(vmdesc, "configuration");
        }
        Error *err = NULL;
        if (!vmstate_save_vmsd(f, &vmstate_configuration, &savevm_state, vmdesc, &err)) {
            error_report_err(err);
        }
        if (vmdesc) {
            json_writer_end_object(vmdesc);
        }
    }
}

void yavo_savevm_command_send(YAVOFile *f, uint16_t command, uint16_t len, const uint8_t *data)
{
    yavo_put_byte(f, YAVM_COMMAND);
    yavo_put_be16(f, command);
    yavo_put_be16(f, len);
    yavo_put_buffer(f, data, len);
    // Flushed at once, so the command does not wait in the buffer until later data pushes it out.
    yavo_fflush(f);
}

void yavo_savevm_send_ping(YAVOFile *f, uint32_t value)
{
    uint8_t buf[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
    // Command 2 is PING in mig_cmd_args, with a fixed payload of 4 bytes; the reader answers it
    // with a PONG of the same value.
    yavo_savevm_command_send(f, 2, 4, buf);
}

void yavo_savevm_state_end(YAVOFile *f) { yavo_put_byte(f, YAVM_EOF); }

static void save_section_header(YAVOFile *f, SaveStateEntry *se, uint8_t section_type)
{
    yavo_put_byte(f, section_type);
    yavo_put_be32(f, se->section_id);
    // Only the first record of an entry names it. PART and END records carry just the section id,
    // which the reader has tied to the entry by then.
    if (section_type == YAVM_SECTION_FULL || section_type == YAVM_SECTION_START) {
        yavo_put_counted_string(f, se->idstr);
        yavo_put_be32(f, (uint32_t)se->instance_id);
        yavo_put_be32(f, (uint32_t)se->version_id);
    }
}

static void save_section_footer(YAVOFile *f, SaveStateEntry *se)
{
    if (savevm_stream_options.send_section_footer) {
        yavo_put_byte(f, YAVM_SECTION_FOOTER);
        // Repeating the id behind the data lets the reader notice at once when a handler consumed
        // more or less than was written.
        yavo_put_be32(f, se->section_id);
    }
}

static int vmstate_save(YAVOFile *f, SaveStateEntry *se, JsonWriter *vmdesc, Error **errp)
{
    // An entry with neither a description nor a save_state handler has nothing to write here; that
    // is no error, as its data may go out in the iterable sections.
    if ((!se->handlers || !se->handlers->save_state) && !se->description) {
        return 0;
    }
    // Asked before the header is written, because an unneeded section must leave no trace in the
    // stream.
    if (se->description && !vmstate_section_needed(se->description, se->opaque)) {
        return 0;
    }
    save_section_header(f, se, YAVM_SECTION_FULL);
    if (vmdesc) {
        json_writer_start_object(vmdesc, NULL);
        json_writer_str(vmdesc, "name", se->idstr);
        json_writer_int64(vmdesc, "instance_id", se->instance_id);
    }
    if (se->description) {
        if (!vmstate_save_vmsd(f, se->description, se->opaque, vmdesc, errp)) {
            if (vmdesc) {
                json_writer_end_object(vmdesc);
            }
            return -EINVAL;
        }
    } else {
        // The handler writes raw bytes without describing them, so the size is measured: a count
        // of 100 before and 164 after gives 64. The JSON then lists one field "data" of that size.
        uint64_t before = yavo_file_transferred(f);
        se->handlers->save_state(f, se->opaque);
        uint64_t size = yavo_file_transferred(f) - before;
        if (vmdesc) {
            json_writer_uint64(vmdesc, "size", size);
            json_writer_start_array(vmdesc, "fields");
            json_writer_start_object(vmdesc, NULL);
            json_writer_str(vmdesc, "name", "data");
            json_writer_uint64(vmdesc, "size", size);
            json_writer_str(vmdesc, "type", "buffer");
            json_writer_end_object(vmdesc);
            json_writer_end_array(vmdesc);
        }
    }
    save_section_footer(f, se);
    if (vmdesc) {
        json_writer_end_object(vmdesc);
    }
    return 0;
}

int yavo_savevm_state_non_iterable_early(YAVOFile *f, JsonWriter *vmdesc, Error **errp)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        // The entries written here are exactly those that yavo_savevm_state_non_iterable skips, so
        // the two passes together visit each entry once.
        if (se->description && se->description->send_at_setup) {
            if (vmstate_save(f, se, vmdesc, errp) < 0) {
                // The error is also put on the stream, for callers that look only at f.
                yavo_file_set_error(f, -EINVAL);
                return -EINVAL;
            }
        }
    }
    return 0;
}

bool yavo_savevm_state_non_iterable(YAVOFile *f, JsonWriter *vmdesc, Error **errp)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (se->description && se->description->send_at_setup) {
            continue;
        }
        if (vmstate_save(f, se, vmdesc, errp) < 0) {
            yavo_file_set_error(f, -EINVAL);
            return false;
        }
    }
    return true;
}

static bool se_active(SaveStateEntry *se)
{
    // An entry without an is_active handler counts as active; one without any handlers does not.
    return se->handlers && (!se->handlers->is_active || se->handlers->is_active(se->opaque));
}

// Writes the START records that tie a name to its section id on the reading side, so it has to run
// before any PART or END record of these entries.
int yavo_savevm_state_do_setup(YAVOFile *f, Error **errp)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (!se->handlers || !se->handlers->save_setup || !se_active(se)) {
            continue;
        }
        save_section_header(f, se, YAVM_SECTION_START);
        int ret = se->handlers->save_setup(f, se->opaque, errp);
        save_section_footer(f, se);
        if (ret < 0) {
            yavo_file_set_error(f, ret);
            return ret;
        }
    }
    return 0;
}

int yavo_savevm_state_iterate(YAVOFile *f)
{
    // Stays 1 when each handler that was asked reports it is done; skipped entries do not count
    // against it. The result is 1 for done, 0 for more to come, or a negative error.
    int all_finished = 1;
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (!se->handlers || !se->handlers->save_iterate || !se_active(se)) {
            continue;
        }
        if (se->handlers->is_active_iterate && !se->handlers->is_active_iterate(se->opaque)) {
            continue;
        }
        // In postcopy only the sections that take part in it go on.
        if (migration_in_postcopy() &&
            (!se->handlers->has_postcopy || !se->handlers->has_postcopy(se->opaque))) {
            continue;
        }
        // The limit is tested between sections, not inside one. Returning 0 tells the caller to
        // come back, and the next round starts again at the head of the list.
        if (migration_rate_exceeded(f)) {
            return 0;
        }
        save_section_header(f, se, YAVM_SECTION_PART);
        int ret = se->handlers->save_iterate(f, se->opaque);
        save_section_footer(f, se);
        if (ret < 0) {
            error_report("failed to save SaveStateEntry with id(name): %d(%s): %d", se->section_id, se->idstr, ret);
            yavo_file_set_error(f, ret);
            return ret;
        }
        if (ret == 0) {
            all_finished = 0;
        }
    }
    return all_finished;
}

// Which iterable sections get their last parts written: all of them, or by
// whether they take part in postcopy.
enum { COMPLETE_ALL, COMPLETE_NON_POSTCOPIABLE, COMPLETE_POSTCOPIABLE };

// Writes the last parts of the iterable sections WHICH selects; -1, with F's
// error set, when a handler fails.
static int complete_iterable(YAVOFile *f, int which)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (!se->handlers || !se->handlers->save_complete || !se_active(se)) {
            continue;
        }
        if (which != COMPLETE_ALL) {
            bool has = se->handlers->has_postcopy && se->handlers->has_postcopy(se->opaque);
            // The right side says which kind is wanted: for COMPLETE_NON_POSTCOPIABLE it is false,
            // so an entry with has true is skipped. Each entry thus belongs to exactly one of the
            // two kinds.
            if (has != (which == COMPLETE_POSTCOPIABLE)) {
                continue;
            }
        }
        save_section_header(f, se, YAVM_SECTION_END);
        int ret = se->handlers->save_complete(f, se->opaque);
        save_section_footer(f, se);
        if (ret < 0) {
            yavo_file_set_error(f, ret);
            return -1;
        }
    }
    return 0;
}

int yavo_savevm_state_complete_precopy_iterable(YAVOFile *f)
{
    return complete_iterable(f, COMPLETE_ALL);
}

// At the switch to postcopy only the sections that do not take part in it,
// at its end only those that do.
int yavo_savevm_state_complete_precopy_non_postcopiable(YAVOFile *f)
{
    return complete_iterable(f, COMPLETE_NON_POSTCOPIABLE);
}

int yavo_savevm_state_complete_postcopy(YAVOFile *f)
{
    if (complete_iterable(f, COMPLETE_POSTCOPIABLE) < 0) {
        return -1;
    }
    // No JSON description follows the end mark here, and yavo_loadvm_state does not look for one
    // after postcopy.
    yavo_savevm_state_end(f);
    return yavo_fflush(f);
}

void yavo_savevm_state_end_precopy(YAVOFile *f, JsonWriter *vmdesc)
{
    yavo_savevm_state_end(f);
    if (vmdesc) {
        // Closes the "devices" array and the outer object, so that the JSON is complete before its
        // text is taken. It goes out after the end mark: the record loop stops at the mark, and
        // yavo_loadvm_state reads past the description.
        json_writer_end_array(vmdesc);
        json_writer_end_object(vmdesc);
        const char *text = json_writer_get(vmdesc);
        size_t len = strlen(text);
        yavo_put_byte(f, YAVM_VMDESCRIPTION);
        yavo_put_be32(f, (uint32_t)len);
        yavo_put_buffer(f, (const uint8_t *)text, len);
    }
}

// The last parts of the iterable sections go first, then the device states, then the end mark, and
// the flush shows whether it all got out.
bool yavo_savevm_state_complete_precopy(YAVOFile *f, JsonWriter *vmdesc, Error **errp)
{
    if (yavo_savevm_state_complete_precopy_iterable(f) < 0) {
        Error *err = NULL;
        // The iterable step has no errp of its own, so its cause is fetched from the stream and
        // given a prefix.
        yavo_file_get_error_obj(f, &err);
        error_propagate_prepend(errp, err, "Failed to save iterable device state: ");
        return false;
    }
    if (!yavo_savevm_state_non_iterable(f, vmdesc, errp)) {
        return false;
    }
    yavo_savevm_state_end_precopy(f, vmdesc);
    if (yavo_fflush(f) < 0) {
        Error *err = NULL;
        yavo_file_get_error_obj(f, &err);
        error_propagate_prepend(errp, err, "Failed to flush YAVOFile: ");
        return false;
    }
    return true;
}

void yavo_savevm_state_cleanup(void)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        // Entries are not asked whether their setup ran, so save_cleanup can be called without a
        // save_setup before it, for example after a setup that failed at an earlier entry.
        if (se->handlers && se->handlers->save_cleanup) {
            se->handlers->save_cleanup(se->opaque);
        }
    }
}

// Writes the non-iterable entries alone, without file header, configuration record or JSON;
// yavo_load_device_state reads this form.
int yavo_save_device_state(YAVOFile *f, Error **errp)
{
    if (yavo_savevm_state_non_iterable_early(f, NULL, errp) < 0) {
        return -EINVAL;
    }
    if (!yavo_savevm_state_non_iterable(f, NULL, errp)) {
        return -EINVAL;
    }
    yavo_savevm_state_end(f);
    return yavo_fflush(f) < 0 ? -1 : 0;
}

int yavo_savevm_state_all(YAVOFile *f, bool with_vmdesc, Error **errp)
{
    JsonWriter *vmdesc = with_vmdesc ? json_writer_new(false) : NULL;
    yavo_savevm_state_header(f, vmdesc);
    if (vmdesc) {
        json_writer_int64(vmdesc, "page_size", 4096);
        json_writer_start_array(vmdesc, "devices");
    }
    int ret = 0;
    // The order of the calls is the order in the stream, and the first failure stops the chain.
    if (yavo_savevm_state_non_iterable_early(f, vmdesc, errp) < 0 || yavo_savevm_state_do_setup(f, errp) < 0 ||
        !yavo_savevm_state_complete_precopy(f, vmdesc, errp)) {
        // The stream's error code is preferred. The fallback is needed because a step can fail
        // without one, and a failure must not be returned as 0.
        ret = yavo_file_get_error(f) ? yavo_file_get_error(f) : -EINVAL;
    }
    yavo_savevm_state_cleanup();
    if (vmdesc) {
        json_writer_free(vmdesc);
    }
    return ret;
}

// ---------------------------------------------------------------------------
// Reading

// State of the entries touched by a load, kept so that a refused stream
// leaves the machine as it was: each entry's current state is saved into a
// memory buffer before its first section is loaded and loaded back when the
// stream is refused.
typedef struct LoadUndo {
    SaveStateEntry *se;
    // A reference owned by this record and dropped in undo_free; the entry itself is only pointed
    // to.
    BufferChannel *bioc;
    struct LoadUndo *next;
} LoadUndo;

static bool undo_remember(LoadUndo **undo, SaveStateEntry *se)
{
    // Without a description there is no way to save the state into memory, so such an entry counts
    // as handled and is not restored later.
    if (!se->description) {
        return true;
    }
    // An entry may come in many sections, and only its state before the first one is wanted.
    // Saving it again would keep half-loaded values.
    for (LoadUndo *u = *undo; u; u = u->next) {
        if (u->se == se) {
            return true;
        }
    }
    BufferChannel *bioc = yio_channel_buffer_new(4096);
    YAVOFile *out = yavo_file_new_output(&bioc->parent);
    Error *err = NULL;
    // The flush counts as well, since bytes that did not reach the channel would be missing on a
    // restore.
    bool ok = vmstate_save_vmsd(out, se->description, se->opaque, NULL, &err) && yavo_fflush(out) == 0;
    yavo_file_release(out);
    if (!ok) {
        error_free(err);
        object_unref(bioc);
        return false;
    }
    LoadUndo *u = g_new0(LoadUndo, 1);
    u->se = se;
    u->bioc = bioc;
    // The newest record goes to the front, so a restore runs in the reverse order of the first
    // touches.
    u->next = *undo;
    *undo = u;
    return true;
}

// Frees the whole list in either case; with restore false the loaded state simply stays.
static void undo_free(LoadUndo *undo, bool restore)
{
    while (undo) {
        LoadUndo *next = undo->next;
        if (restore) {
            undo->bioc->offset = 0;
            YAVOFile *in = yavo_file_new_input(&undo->bioc->parent);
            Error *err = NULL;
            // Raised for this one load and lowered after success and failure alike; left on, it
            // would also apply to the next ordinary load.
            vmstate_undo_mode = true;
            // The bytes were written by this same description, so its current version is the one
            // to load. A failure is reported, and the remaining entries are still restored.
            if (!vmstate_load_vmsd(in, undo->se->description, undo->se->opaque, undo->se->description->version_id,
                                   &err)) {
                error_report_err(err);
            }
            vmstate_undo_mode = false;
            yavo_file_release(in);
        }
        object_unref(undo->bioc);
        g_free(undo);
        undo = next;
    }
}

static bool check_section_footer(YAVOFile *f, SaveStateEntry *se)
{
    // With footers off nothing may be read here, or the type byte of the next record would be
    // lost.
    if (!savevm_stream_options.send_section_footer) {
        return true;
    }
    uint8_t read_mark = yavo_get_byte(f);
    // Asked before the mark is judged, so that a broken stream is not reported as a missing
    // footer.
    int ret = yavo_file_get_error(f);
    if (ret) {
        error_report("%s: Read section footer failed: %d", "check_section_footer", ret);
        return false;
    }
    if (read_mark != YAVM_SECTION_FOOTER) {
        error_report("Missing section footer for %s", se->idstr);
        return false;
    }
    uint32_t read_section_id = yavo_get_be32(f);
    // Compared with the sender's number, not with se->section_id: the two sides may have
    // registered their entries in a different order.
    if (read_section_id != se->loaded_section_id) {
        error_report("Mismatched section id in footer for %s - read 0x%x expected 0x%x", se->idstr,
                     read_section_id, se->loaded_section_id);
        return false;
    }
    return true;
}

// Set on the postcopy listen thread, which loads without the big lock
// (vCPUs that hold it may wait for a page the thread has to place): only
// the sections other than guest RAM take it.
static thread_local bool loadvm_listen_thread;

void yavo_loadvm_set_listen_thread(void) { loadvm_listen_thread = true; }

static int vmstate_load_locked(YAVOFile *f, SaveStateEntry *se, Error **errp);

static int vmstate_load(YAVOFile *f, SaveStateEntry *se, Error **errp)
{
    if (!loadvm_listen_thread || strcmp(se->idstr, "ram") == 0) {
        return vmstate_load_locked(f, se, errp);
    }
    bql_lock();
    int ret = vmstate_load_locked(f, se, errp);
    bql_unlock();
    return ret;
}

static int vmstate_load_locked(YAVOFile *f, SaveStateEntry *se, Error **errp)
{
    // The description takes precedence; handlers are used only without one. A handler returns just
    // a number, so the error text is made here.
    if (!se->description) {
        if (!se->handlers || !se->handlers->load_state) {
            error_setg(errp, "Failed to load vmstate version_id: %d, ret: %d", se->loaded_version_id, -EINVAL);
            return -EINVAL;
        }
        int ret = se->handlers->load_state(f, se->opaque, se->loaded_version_id);
        if (ret < 0) {
            error_setg(errp, "Failed to load vmstate version_id: %d, ret: %d", se->loaded_version_id, ret);
        }
        return ret;
    }
    return vmstate_load_state(f, se->description, se->opaque, se->loaded_version_id, errp);
}

static int load_section_start_full(YAVOFile *f, LoadUndo **undo, Error **errp)
{
    char idstr[256];
    uint32_t section_id = yavo_get_be32(f);
    if (!yavo_get_counted_string(f, idstr)) {
        error_setg(errp, "Unable to read ID string for section %u", section_id);
        return -EINVAL;
    }
    uint32_t instance_id = yavo_get_be32(f);
    uint32_t version_id = yavo_get_be32(f);
    int ret = yavo_file_get_error(f);
    if (ret) {
        error_setg(errp, "Failed to read instance/version ID: %d", ret);
        return ret;
    }
    SaveStateEntry *se = find_se(idstr, instance_id);
    if (!se) {
        error_setg(errp,
                   "Unknown section or instance '%s' %u. Make sure that your current VM setup matches your "
                   "saved VM setup, including any hotplugged devices",
                   idstr, instance_id);
        return -EINVAL;
    }
    // Only a version newer than the local one is refused here. An older one goes on to the
    // description or handler, which gets it as loaded_version_id.
    if ((int32_t)version_id > se->version_id) {
        error_setg(errp, "unsupported version %d for '%s' v%d", (int32_t)version_id, idstr, se->version_id);
        return -EINVAL;
    }
    se->loaded_version_id = (int32_t)version_id;
    // Later PART and END records and the footer are matched against this number.
    se->loaded_section_id = section_id;
    // Must come before vmstate_load, which overwrites the state to be kept.
    if (!undo_remember(undo, se)) {
        error_setg(errp, "error while loading state for instance 0x%x of device '%s': cannot keep its state",
                   instance_id, idstr);
        return -EINVAL;
    }
    // The error is collected apart from errp so that the instance and device can be put in front
    // of its text.
    Error *local_err = NULL;
    ret = vmstate_load(f, se, &local_err);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "error while loading state for instance 0x%x of device '%s': ",
                                instance_id, idstr);
        return ret;
    }
    if (!check_section_footer(f, se)) {
        error_setg(errp, "Section footer error, section_id: %d", section_id);
        return -EINVAL;
    }
    return 0;
}

static int load_section_part_end(YAVOFile *f, LoadUndo **undo, Error **errp)
{
    uint32_t section_id = yavo_get_be32(f);
    int ret = yavo_file_get_error(f);
    if (ret) {
        error_setg(errp, "Failed to read section ID: %d", ret);
        return ret;
    }
    SaveStateEntry *se;
    for (se = savevm_state.head; se; se = se->next) {
        // These records carry no name, so the entry is found by the section id that its START or
        // FULL record stored.
        if (se->loaded_section_id == section_id) {
            break;
        }
    }
    if (!se) {
        error_setg(errp, "Unknown section %d", section_id);
        return -EINVAL;
    }
    if (!undo_remember(undo, se)) {
        error_setg(errp, "Unknown section %d", section_id);
        return -EINVAL;
    }
    ret = vmstate_load(f, se, errp);
    if (ret < 0) {
        return ret;
    }
    if (!check_section_footer(f, se)) {
        error_setg(errp, "Section footer error, section_id: %d", section_id);
        return -EINVAL;
    }
    return 0;
}

// Indexed by command number. The length is that of the counted payload: for PACKAGED this is only
// the 4-byte size, and the package itself comes after it.
static const struct {
    int len;  // -1: variable
    const char *name;
} mig_cmd_args[] = {
    {-1, "INVALID"}, {0, "OPEN_RETURN_PATH"}, {4, "PING"},  {-1, "POSTCOPY_ADVISE"},
    {0, "POSTCOPY_LISTEN"}, {0, "POSTCOPY_RUN"}, {-1, "POSTCOPY_RAM_DISCARD"}, {4, "PACKAGED"},
    {0, NULL}, {0, "POSTCOPY_RESUME"}, {-1, "RECV_BITMAP"}, {0, "SWITCHOVER_START"},
};

static int loadvm_main_undo(YAVOFile *f, LoadUndo **undo, int depth, Error **errp);

// Reads one command record behind its type byte. A negative result refuses the stream, 0 goes on
// with the next record, and 1 is handed to loadvm_main_undo to act on.
static int loadvm_process_command(YAVOFile *f, LoadUndo **undo, int depth, Error **errp)
{
    uint16_t cmd = yavo_get_be16(f);
    uint16_t len = yavo_get_be16(f);
    int ret = yavo_file_get_error(f);
    if (ret) {
        error_setg(errp, "Failed to load VM process command: stream error: %d", ret);
        return ret;
    }
    // 12 is the number of rows in mig_cmd_args, and the test protects the lookup below. A new
    // command needs both a row and a higher limit.
    if (cmd == 0 || cmd >= 12) {
        error_setg(errp, "MIG_CMD 0x%x unknown (len 0x%x)", cmd, len);
        return -EINVAL;
    }
    // Command 8 passes with whatever length it has, so that it gets its own message below; its row
    // has no name to print.
    if (mig_cmd_args[cmd].len != -1 && mig_cmd_args[cmd].len != len && cmd != 8) {
        error_setg(errp, "%s received with bad length - expecting %zu, got %d", mig_cmd_args[cmd].name,
                   (size_t)mig_cmd_args[cmd].len, len);
        return -ERANGE;
    }
    switch (cmd) {
    case 3:
        return loadvm_postcopy_handle_advise(f, len, errp);
    case 4:
        return loadvm_postcopy_handle_listen(errp);
    case 5:
        return loadvm_postcopy_handle_run(errp);
    case 6:
        return loadvm_postcopy_ram_handle_discard(f, len, errp);
    case 1:  // OPEN_RETURN_PATH: answers go back on the same channel
        migration_incoming_open_return_path(f);
        return 0;
    case 2: {  // PING
        // The value is read before the check because the error message shows it.
        uint32_t v = yavo_get_be32(f);
        if (!migration_incoming_has_return_path()) {
            error_setg(errp, "CMD_PING (0x%x) received with no return path", v);
            return -1;
        }
        // The result is not used: an answer that cannot be sent does not fail the load.
        migrate_send_rp_pong(v);
        return 0;
    }
    case 7: {  // PACKAGED: a nested stream of records
        uint32_t length = yavo_get_be32(f);
        if (depth > 0) {
            // Writers never put a package inside a package; following
            // such a chain would recurse once per nine bytes of input.
            error_setg(errp, "CMD_PACKAGED: package inside a package");
            return -EINVAL;
        }
        BufferChannel *bioc = yio_channel_buffer_new(4096);
        yio_channel_set_name(&bioc->parent, "migration-loadvm-buffer");
        // Copy in pieces: the length is the peer's word until bytes arrive.
        YAVOFile *out = yavo_file_new_output(&bioc->parent);
        uint8_t buf[4096];
        size_t copied = 0;
        while (copied < length) {
            // A package of 5000 bytes is taken as 4096 and then 904.
            size_t block = length - copied < sizeof(buf) ? length - copied : sizeof(buf);
            size_t got = yavo_get_buffer(f, buf, block);
            yavo_put_buffer(out, buf, got);
            copied += got;
            if (got != block) {
                break;
            }
        }
        yavo_file_release(out);
        // Nothing is loaded from a package until all of it has arrived; a partial copy is thrown
        // away.
        if (copied != length) {
            object_unref(bioc);
            error_setg(errp, "CMD_PACKAGED: Buffer receive fail ret=%d length=%zu", -EAGAIN, (size_t)length);
            return -EAGAIN;
        }
        bioc->offset = 0;
        YAVOFile *packf = yavo_file_new_input(&bioc->parent);
        // The package shares the undo list, so a refusal later in the outer stream also takes back
        // what the package loaded. depth + 1 is what makes a PACKAGED command inside it fail.
        ret = loadvm_main_undo(packf, undo, depth + 1, errp);
        yavo_file_release(packf);
        object_unref(bioc);
        return ret;
    }
    case 8:
        error_setg(errp, "MIG_CMD 0x%x deprecated (len 0x%x)", cmd, len);
        return -EINVAL;
    case 9:  // POSTCOPY_RESUME
        // A resume at the wrong moment or on another stream is only warned about, and the load
        // goes on.
        if (!migration_incoming_is_main_stream(f) ||
            migration_incoming_state() != MIGRATION_STATUS_POSTCOPY_RECOVER) {
            warn_report("%s: illegal resume received", "loadvm_postcopy_handle_resume");
            return 0;
        }
        migration_incoming_resumed();
        migrate_send_rp_resume_ack(1);
        postcopy_resend_requests();
        postcopy_fault_thread_notify();
        return 0;
    case 10: {  // RECV_BITMAP
        char name[256];
        size_t n = yavo_get_counted_string(f, name);
        ret = yavo_file_get_error(f);
        if (ret) {
            error_setg(errp, "loadvm failed: stream error: %d", ret);
            return ret;
        }
        if (n == 0) {
            error_setg(errp, "failed to read block name");
            return -EINVAL;
        }
        // The payload is one length byte and the name, so "pc.ram" must come with len 7.
        if (len != n + 1) {
            error_setg(errp, "invalid payload length (%d)", len);
            return -EINVAL;
        }
        // An unknown block refuses the stream here. The result of the sender below is not used.
        if (!yavo_ram_block_by_name(name)) {
            error_setg(errp, "block '%s' not found", name);
            return -EINVAL;
        }
        migrate_send_rp_recv_bitmap(name);
        return 0;
    }
    default: {
        // Commands of live migration and postcopy: handled by the incoming
        // migration; a plain load skips their payload.
        uint8_t buf[256];
        size_t left = len;
        while (left > 0) {
            size_t block = left < sizeof(buf) ? left : sizeof(buf);
            yavo_get_buffer(f, buf, block);
            left -= block;
        }
        return 0;
    }
    }
}

// Each handler consumes its whole record, footer included, so that the next byte read here is a
// record type again. The undo list belongs to the caller.
static int loadvm_main_undo(YAVOFile *f, LoadUndo **undo, int depth, Error **errp)
{
    Error *local_err = NULL;
    int ret = 0;
    for (;;) {
        uint8_t section_type = yavo_get_byte(f);
        // Checked before the byte is used, so that a read that failed is not taken for a record
        // and a truncated stream does not pass as finished.
        ret = yavo_file_get_error(f);
        if (ret) {
            error_setg(&local_err, "Failed to load section ID: stream error: %d: ", ret);
            break;
        }
        switch (section_type) {
        case YAVM_EOF:
            return 0;
        case YAVM_SECTION_START:
        case YAVM_SECTION_FULL:
            ret = load_section_start_full(f, undo, &local_err);
            break;
        case YAVM_SECTION_PART:
        case YAVM_SECTION_END:
            ret = load_section_part_end(f, undo, &local_err);
            break;
        case YAVM_COMMAND:
            ret = loadvm_process_command(f, undo, depth, &local_err);
            // Inside a package the 1 is returned as it is and comes back here through the PACKAGED
            // command, so the switch is made only at depth 0, which owns the rest of the stream.
            if (ret == 1 && depth == 0 && postcopy_state_get() == POSTCOPY_INCOMING_RUNNING) {
                // The guest runs from here on: what was loaded stays, and
                // the rest of the stream (the postcopy phase) loads on,
                // here or on the listen thread.
                undo_free(*undo, false);
                *undo = NULL;
                // That thread reads f from now on, so this loop must not take another byte.
                if (migration_incoming_listen_thread_running()) {
                    return 0;
                }
                ret = 0;
                break;
            }
            if (ret == 1) {
                return 1;
            }
            break;
        default:
            error_setg(&local_err, "Unknown section type %d", section_type);
            ret = -EINVAL;
            break;
        }
        // The breaks above leave only the switch, so a second one is needed to leave the loop.
        if (ret < 0) {
            break;
        }
    }
    // Only failures get here. Marking the stream lets code that looks at f alone notice them.
    yavo_file_set_error(f, ret);
    error_propagate(errp, local_err);
    return ret;
}

int yavo_loadvm_state_main(YAVOFile *f, Error **errp)
{
    LoadUndo *undo = NULL;
    int ret = loadvm_main_undo(f, &undo, 0, errp);
    // A negative result restores the touched entries; 0 or 1 keeps what was loaded. Once the guest
    // runs, the list has been emptied, so a later failure restores only what was touched since
    // then.
    undo_free(undo, ret < 0);
    return ret;
}

int yavo_load_device_state(YAVOFile *f, Error **errp) { return yavo_loadvm_state_main(f, errp); }

static int loadvm_header(YAVOFile *f, Error **errp)
{
    uint32_t v = yavo_get_be32(f);
    if (v != YAVM_FILE_MAGIC) {
        error_setg(errp, "Not a migration stream, magic: %x != %x", v, YAVM_FILE_MAGIC);
        return -EINVAL;
    }
    v = yavo_get_be32(f);
    if (v == YAVM_FILE_VERSION_COMPAT) {
        error_setg(errp, "SaveVM v2 format is obsolete and no longer supported");
        return -ENOTSUP;
    }
    if (v != YAVM_FILE_VERSION) {
        error_setg(errp, "Unsupported migration stream version, file version %x != %x", v, YAVM_FILE_VERSION);
        return -ENOTSUP;
    }
    if (savevm_stream_options.send_configuration) {
        uint8_t b = yavo_get_byte(f);
        if (b != YAVM_CONFIGURATION) {
            error_setg(errp, "Configuration section missing, %x != %x", b, YAVM_CONFIGURATION);
            return -EINVAL;
        }
        // Loads into a copy, so that incoming values do not replace those in savevm_state. The
        // pointers are cleared because configuration_pre_load frees them, and here they would
        // still belong to the original.
        SaveState scratch = savevm_state;
        scratch.name = NULL;
        scratch.len = 0;
        scratch.capabilities = NULL;
        scratch.caps_count = 0;
        if (!vmstate_load_vmsd(f, &vmstate_configuration, &scratch, 0, errp)) {
            // A load that fails before its post-load step may leave allocated members behind. If
            // that step did run, they are already null and this does nothing.
            configuration_free(&scratch);
            return -EINVAL;
        }
    }
    return 0;
}

int yavo_loadvm_state(YAVOFile *f, Error **errp)
{
    if (yavo_savevm_state_blocked(errp)) {
        return -EINVAL;
    }
    int ret = loadvm_header(f, errp);
    if (ret) {
        return ret;
    }
    // Runs after the header is accepted and before any section is read, so the handlers are ready
    // when their data comes.
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (!se->handlers || !se->handlers->load_setup || !se_active(se)) {
            continue;
        }
        Error *local_err = NULL;
        ret = se->handlers->load_setup(f, se->opaque, &local_err);
        if (ret < 0) {
            error_propagate_prepend(errp, local_err, "Load state of device %s failed: ", se->idstr);
            yavo_file_set_error(f, ret);
            yavo_loadvm_state_cleanup();
            return -EINVAL;
        }
    }
    ret = yavo_loadvm_state_main(f, errp);
    // Leaving here skips both the trailer and the cleanup, which would disturb the load that is
    // still going on in that thread.
    if (migration_incoming_listen_thread_running()) {
        // The listen thread owns the stream now.
        return ret;
    }
    // After postcopy the stream ends without the device description.
    if (ret == 0 && yavo_file_get_error(f) == 0 && postcopy_state_get() != POSTCOPY_INCOMING_RUNNING) {
        // The device description trailer: read and skipped.
        uint8_t b = yavo_get_byte(f);
        if (yavo_file_get_error(f) == 0 && b == YAVM_VMDESCRIPTION) {
            uint32_t size = yavo_get_be32(f);
            uint8_t buf[4096];
            // The size is what the peer claims, so the loop also ends on a stream error, and the
            // fixed buffer keeps a large claim from costing memory.
            while (size > 0 && yavo_file_get_error(f) == 0) {
                uint32_t block = size < sizeof(buf) ? size : (uint32_t)sizeof(buf);
                yavo_get_buffer(f, buf, block);
                size -= block;
            }
        } else {
            // A missing trailer is reported but ret stays 0, as the state itself has been loaded.
            error_report("Expected vmdescription section, but got %d", b);
        }
    }
    yavo_loadvm_state_cleanup();
    return ret;
}

// Also called when a load_setup fails, and entries are not asked whether theirs ran, so
// load_cleanup can be called without it.
void yavo_loadvm_state_cleanup(void)
{
    for (SaveStateEntry *se = savevm_state.head; se; se = se->next) {
        if (se->handlers && se->handlers->load_cleanup) {
            se->handlers->load_cleanup(se->opaque);
        }
    }
}
