// The saved-state registry and the machine-wide stream: header,
// configuration record, sections with their headers and footers, commands,
// end of stream and the device description trailer.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct JsonWriter JsonWriter;
typedef struct Object Object;
typedef struct YAVOFile YAVOFile;
typedef struct SavedStateDescription SavedStateDescription;

#define YAVM_FILE_MAGIC 0x5941564d  // "YAVM"
#define YAVM_FILE_VERSION_COMPAT 0x00000002
#define YAVM_FILE_VERSION 0x00000003

enum {
    YAVM_EOF = 0x00,
    YAVM_SECTION_START = 0x01,
    YAVM_SECTION_PART = 0x02,
    YAVM_SECTION_END = 0x03,
    YAVM_SECTION_FULL = 0x04,
    YAVM_SUBSECTION = 0x05,
    YAVM_VMDESCRIPTION = 0x06,
    YAVM_CONFIGURATION = 0x07,
    YAVM_COMMAND = 0x08,
    YAVM_SECTION_FOOTER = 0x7e,
};

typedef struct LiveSaveHandlers {
    void (*save_state)(YAVOFile *f, void *opaque);
    int (*save_prepare)(void *opaque, Error **errp);
    int (*save_setup)(YAVOFile *f, void *opaque, Error **errp);
    void (*save_cleanup)(void *opaque);
    int (*save_complete)(YAVOFile *f, void *opaque);
    void *save_complete_thread;
    bool (*is_active)(void *opaque);
    bool (*has_postcopy)(void *opaque);
    bool (*is_active_iterate)(void *opaque);
    void *state_pending;
    int (*save_iterate)(YAVOFile *f, void *opaque);
    bool (*save_postcopy_prepare)(YAVOFile *f, void *opaque, Error **errp);
    int (*load_state)(YAVOFile *f, void *opaque, int version_id);
    bool (*load_state_buffer)(void *opaque, char *buf, size_t len, Error **errp);
    int (*load_setup)(YAVOFile *f, void *opaque, Error **errp);
    void (*load_cleanup)(void *opaque);
    void *resume_prepare;
    int (*switchover_start)(void *opaque);
} LiveSaveHandlers;

typedef struct CompatIdentity {
    char idstr[256];
    int32_t instance_id;
} CompatIdentity;

typedef struct SaveStateEntry SaveStateEntry;
struct SaveStateEntry {
    SaveStateEntry *next;
    SaveStateEntry **pprev;
    char idstr[256];
    int32_t instance_id;
    int32_t alias_id;
    int32_t version_id;
    int32_t loaded_version_id;
    uint32_t section_id;
    uint32_t loaded_section_id;
    const LiveSaveHandlers *handlers;
    const SavedStateDescription *description;
    void *opaque;
    CompatIdentity *compat;
};

// Stream options that both sides must agree on. Defaults: all on.
typedef struct SavevmStreamOptions {
    bool send_configuration;
    bool send_section_footer;
    bool store_global_state;
} SavevmStreamOptions;
extern SavevmStreamOptions savevm_stream_options;

// Machine type name written into and checked against the configuration
// record; set by machine creation.
void savevm_set_machine_type(const char *name);
// The machine's UUID (null: none), written into the configuration record
// while "validate-uuid" is on and checked against one received; set by
// start-up.
typedef struct YavoUUID YavoUUID;
void savevm_set_machine_uuid(const YavoUUID *uuid);

int register_savevm_live(const char *idstr, int32_t instance_id, int version_id, const LiveSaveHandlers *ops,
                         void *opaque);
int vmstate_register_with_alias_id(Object *obj, int32_t instance_id, const SavedStateDescription *vmsd,
                                   void *opaque, int alias_id, int required_for_version, Error **errp);
static inline int vmstate_register(Object *obj, int32_t instance_id, const SavedStateDescription *vmsd,
                                   void *opaque)
{
    return vmstate_register_with_alias_id(obj, instance_id, vmsd, opaque, -1, 0, nullptr);
}
void vmstate_unregister(Object *obj, const SavedStateDescription *vmsd, void *opaque);
void unregister_savevm(Object *obj, const char *idstr, void *opaque);
SaveStateEntry *find_se(const char *idstr, uint32_t instance_id);
int calculate_new_instance_id(const char *idstr);
SaveStateEntry *savevm_state_first(void);
bool yavo_savevm_state_blocked(Error **errp);

void yavo_savevm_send_header(YAVOFile *f);
void yavo_savevm_state_header(YAVOFile *f, JsonWriter *vmdesc);
void yavo_savevm_command_send(YAVOFile *f, uint16_t command, uint16_t len, const uint8_t *data);
void yavo_savevm_send_ping(YAVOFile *f, uint32_t value);
void yavo_savevm_state_end(YAVOFile *f);
// The end of the stream and the device description after it.
void yavo_savevm_state_end_precopy(YAVOFile *f, JsonWriter *vmdesc);
int yavo_savevm_state_non_iterable_early(YAVOFile *f, JsonWriter *vmdesc, Error **errp);
bool yavo_savevm_state_non_iterable(YAVOFile *f, JsonWriter *vmdesc, Error **errp);
int yavo_savevm_state_do_setup(YAVOFile *f, Error **errp);
// 1 when every iterating section finished, 0 when more remains, negative on error.
int yavo_savevm_state_iterate(YAVOFile *f);
int yavo_savevm_state_complete_precopy_iterable(YAVOFile *f);
// Switching to postcopy: the last parts of the sections that take no part
// in it. At the end of postcopy: the others' last parts and the end mark.
int yavo_savevm_state_complete_precopy_non_postcopiable(YAVOFile *f);
int yavo_savevm_state_complete_postcopy(YAVOFile *f);
bool yavo_savevm_state_complete_precopy(YAVOFile *f, JsonWriter *vmdesc, Error **errp);
void yavo_savevm_state_cleanup(void);

// Device state only (no header): setup-time sections, the final pass, end.
int yavo_save_device_state(YAVOFile *f, Error **errp);
// A whole stream with the guest stopped: header, configuration, setup of
// the live sections, their completion, device state, end and trailer.
int yavo_savevm_state_all(YAVOFile *f, bool with_vmdesc, Error **errp);

int yavo_loadvm_state(YAVOFile *f, Error **errp);
int yavo_loadvm_state_main(YAVOFile *f, Error **errp);
// The calling thread is the postcopy listen thread (see savevm.cpp).
void yavo_loadvm_set_listen_thread(void);
int yavo_load_device_state(YAVOFile *f, Error **errp);
// Runs the live sections' load clean-up (the incoming migration's end).
void yavo_loadvm_state_cleanup(void);
