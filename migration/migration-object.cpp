// The "migration" object and its 53 properties.
#include "migration/migration-object.h"

#include <glib.h>
#include <string.h>

#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-migration.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

// Settings that no command changes: the object is their only source.
struct StreamSettings {
    // The first three settings have no getter; migration_object_create copies them into
    // savevm_stream_options, while the rest are read back through the migrate_* functions at the
    // end.
    bool store_global_state;
    bool send_configuration;
    bool send_section_footer;
    bool send_switchover_start;
    bool multifd_flush_after_each_section;
    uint8_t clear_bitmap_shift;
    bool preempt_pre_7_2;
    bool multifd_clean_tls_termination;
    bool switchover_ack_legacy;
};

// The property table writes into this structure by field offset, so moving a field is harmless,
// but changing its type means changing the matching property macro too.
struct MigrationObject {
    // Must stay the first member: the code casts between Object pointers and MigrationObject
    // pointers without adjusting the address.
    DeviceState parent_obj;
    StreamSettings settings;
    MigrationParameters parameters;
    // Indexed by the capability enumerators. The table names 16 of them through the C() macro; a
    // capability without such a line gets no default from the properties.
    bool capabilities[MIGRATION_CAPABILITY__MAX];
};

// What programs without the start-up (tests, benchmarks) see as well.
StreamSettings settings = {
    .store_global_state = true,
    .send_configuration = true,
    .send_section_footer = true,
    .send_switchover_start = true,
    .multifd_flush_after_each_section = false,
    .clear_bitmap_shift = 18,
    .preempt_pre_7_2 = false,
    .multifd_clean_tls_termination = true,
    .switchover_ack_legacy = false,
};

// Null until migration_object_create has run. Nothing in this code drops the reference, so the one
// instance stays for the life of the program.
Object *migration_object;

// A TLS setting: a string, never null once the object exists.
void get_str_or_null(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    // The field itself is a pointer, so the property's address has one more level of indirection
    // than the value.
    StrOrNull **ptr = (StrOrNull **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    StrOrNull *str_or_null = *ptr;
    // Holds because instance_init fills in a string and the setter stores only strings. A new way
    // of writing these fields has to keep to that, or reading the property aborts.
    g_assert(str_or_null && str_or_null->type != YTYPE_YNULL);
    // A borrowed pointer into the object's value; the getter neither copies nor frees it.
    char *s = str_or_null->u.s;
    visit_type_str(v, name, &s, errp);
}

// Reads the new string first and touches the field only afterwards, so a failed visit leaves the
// old value in place and the getter's assertion intact.
void set_str_or_null(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    StrOrNull **ptr = (StrOrNull **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    char *s = NULL;
    if (!visit_type_str(v, name, &s, errp)) {
        return;
    }
    // The wrapper takes over the string the visitor produced; from here yapi_free_StrOrNull of the
    // wrapper is what frees it.
    StrOrNull *value = g_new0(StrOrNull, 1);
    value->type = YTYPE_YSTRING;
    value->u.s = s;
    // The old wrapper goes together with its string, which is why each field needs an allocation
    // of its own and can't share one with another setting.
    yapi_free_StrOrNull(*ptr);
    *ptr = value;
}

// Leaves null behind instead of a dangling pointer. The getter must not run after this, since it
// asserts a value.
void release_str_or_null(Object *obj, const char *, void *opaque)
{
    StrOrNull **ptr = (StrOrNull **)object_field_prop_ptr(obj, (const DeviceProperty *)opaque);
    yapi_free_StrOrNull(*ptr);
    *ptr = NULL;
}

// Has no set_default_value hook, unlike the enum properties below: the initial strings come from
// migration_instance_init instead of the property table.
const DevicePropertyInfo prop_str_or_null = {
    .type = "StrOrNull",
    .get = get_str_or_null,
    .set = set_str_or_null,
    .release = release_str_or_null,
};

// Makes one property kind per enumeration: values are given and shown by the names in the lookup
// table, and the default is set as a number. PROP_ENUM stores them as int, so the field has to be
// an int-sized enumeration.
#define ENUM_PROP_INFO(var, type_name, table)                       \
    const DevicePropertyInfo var = {                                \
        .type = type_name,                                          \
        .enum_table = &(table),                                     \
        .set_default_value = ydev_propinfo_set_default_value_enum,  \
        .get = ydev_propinfo_get_enum,                              \
        .set = ydev_propinfo_set_enum,                              \
    };
ENUM_PROP_INFO(prop_multifd_compression, "MultiFDCompression", MultiFDCompression_lookup)
ENUM_PROP_INFO(prop_mig_mode, "MigMode", MigMode_lookup)
ENUM_PROP_INFO(prop_zero_page_detection, "ZeroPageDetection", ZeroPageDetection_lookup)
#undef ENUM_PROP_INFO

#define S(f) settings.f
#define P(f) parameters.f
#define C(cap) capabilities[MIGRATION_CAPABILITY_##cap]
#define PROP_ENUM(name, field, def, info) DEFINE_PROP_SIGNED(name, MigrationObject, field, def, info, int)

const DeviceProperty migration_properties[] = {
    DEFINE_PROP_BOOL("store-global-state", MigrationObject, S(store_global_state), true),
    DEFINE_PROP_BOOL("send-configuration", MigrationObject, S(send_configuration), true),
    DEFINE_PROP_BOOL("send-section-footer", MigrationObject, S(send_section_footer), true),
    DEFINE_PROP_BOOL("send-switchover-start", MigrationObject, S(send_switchover_start), true),
    DEFINE_PROP_BOOL("multifd-flush-after-each-section", MigrationObject, S(multifd_flush_after_each_section), false),
    DEFINE_PROP_UINT8("x-clear-bitmap-shift", MigrationObject, S(clear_bitmap_shift), 18),
    DEFINE_PROP_BOOL("x-preempt-pre-7-2", MigrationObject, S(preempt_pre_7_2), false),
    DEFINE_PROP_BOOL("multifd-clean-tls-termination", MigrationObject, S(multifd_clean_tls_termination), true),
    DEFINE_PROP_BOOL("switchover-ack-legacy", MigrationObject, S(switchover_ack_legacy), false),

    DEFINE_PROP_UINT8("x-throttle-trigger-threshold", MigrationObject, P(throttle_trigger_threshold), 50),
    DEFINE_PROP_UINT8("x-cpu-throttle-initial", MigrationObject, P(cpu_throttle_initial), 20),
    DEFINE_PROP_UINT8("x-cpu-throttle-increment", MigrationObject, P(cpu_throttle_increment), 10),
    DEFINE_PROP_BOOL("x-cpu-throttle-tailslow", MigrationObject, P(cpu_throttle_tailslow), false),
    DEFINE_PROP_SIZE("x-max-bandwidth", MigrationObject, P(max_bandwidth), 128ull << 20),
    DEFINE_PROP_SIZE("avail-switchover-bandwidth", MigrationObject, P(avail_switchover_bandwidth), 0),
    DEFINE_PROP_UINT64("x-downtime-limit", MigrationObject, P(downtime_limit), 300),
    DEFINE_PROP_UINT32("x-checkpoint-delay", MigrationObject, P(x_checkpoint_delay), 20000),
    DEFINE_PROP_UINT8("multifd-channels", MigrationObject, P(multifd_channels), 2),
    PROP_ENUM("multifd-compression", P(multifd_compression), MULTI_FD_COMPRESSION_NONE, prop_multifd_compression),
    DEFINE_PROP_UINT8("multifd-zlib-level", MigrationObject, P(multifd_zlib_level), 1),
    DEFINE_PROP_UINT8("multifd-qatzip-level", MigrationObject, P(multifd_qatzip_level), 1),
    DEFINE_PROP_UINT8("multifd-zstd-level", MigrationObject, P(multifd_zstd_level), 1),
    DEFINE_PROP_SIZE("xbzrle-cache-size", MigrationObject, P(xbzrle_cache_size), 64ull << 20),
    DEFINE_PROP_SIZE("max-postcopy-bandwidth", MigrationObject, P(max_postcopy_bandwidth), 0),
    DEFINE_PROP_UINT8("max-cpu-throttle", MigrationObject, P(max_cpu_throttle), 99),
    DEFINE_PROP(
        "tls-creds", MigrationObject, P(tls_creds), prop_str_or_null, StrOrNull *),
    DEFINE_PROP(
        "tls-hostname", MigrationObject, P(tls_hostname), prop_str_or_null, StrOrNull *),
    DEFINE_PROP(
        "tls-authz", MigrationObject, P(tls_authz), prop_str_or_null, StrOrNull *),
    DEFINE_PROP_UINT64("x-vcpu-dirty-limit-period", MigrationObject, P(x_vcpu_dirty_limit_period), 1000),
    DEFINE_PROP_UINT64("vcpu-dirty-limit", MigrationObject, P(vcpu_dirty_limit), 1),
    PROP_ENUM("mode", P(mode), MIG_MODE_NORMAL, prop_mig_mode),
    PROP_ENUM("zero-page-detection", P(zero_page_detection), ZERO_PAGE_DETECTION_MULTIFD, prop_zero_page_detection),
    DEFINE_PROP_SIZE("announce-initial", MigrationObject, P(announce_initial), 50),
    DEFINE_PROP_SIZE("announce-max", MigrationObject, P(announce_max), 550),
    DEFINE_PROP_SIZE("announce-rounds", MigrationObject, P(announce_rounds), 5),
    DEFINE_PROP_SIZE("announce-step", MigrationObject, P(announce_step), 100),
    DEFINE_PROP_UINT64("x-rdma-chunk-size", MigrationObject, P(x_rdma_chunk_size), 1ull << 20),

    DEFINE_PROP_BOOL("x-xbzrle", MigrationObject, C(XBZRLE), false),
    DEFINE_PROP_BOOL("x-rdma-pin-all", MigrationObject, C(RDMA_PIN_ALL), false),
    DEFINE_PROP_BOOL("x-auto-converge", MigrationObject, C(AUTO_CONVERGE), false),
    DEFINE_PROP_BOOL("x-events", MigrationObject, C(EVENTS), false),
    DEFINE_PROP_BOOL("x-postcopy-ram", MigrationObject, C(POSTCOPY_RAM), false),
    DEFINE_PROP_BOOL("x-colo", MigrationObject, C(X_COLO), false),
    DEFINE_PROP_BOOL("x-release-ram", MigrationObject, C(RELEASE_RAM), false),
    DEFINE_PROP_BOOL("x-return-path", MigrationObject, C(RETURN_PATH), false),
    DEFINE_PROP_BOOL("x-multifd", MigrationObject, C(MULTIFD), false),
    DEFINE_PROP_BOOL("postcopy-blocktime", MigrationObject, C(POSTCOPY_BLOCKTIME), false),
    DEFINE_PROP_BOOL("x-ignore-shared", MigrationObject, C(X_IGNORE_SHARED), false),
    DEFINE_PROP_BOOL("x-background-snapshot", MigrationObject, C(BACKGROUND_SNAPSHOT), false),
    DEFINE_PROP_BOOL("x-postcopy-preempt", MigrationObject, C(POSTCOPY_PREEMPT), false),
    DEFINE_PROP_BOOL("x-switchover-ack", MigrationObject, C(SWITCHOVER_ACK), false),
    DEFINE_PROP_BOOL("x-dirty-limit", MigrationObject, C(DIRTY_LIMIT), false),
    DEFINE_PROP_BOOL("mapped-ram", MigrationObject, C(MAPPED_RAM), false),
};
// Catches a line added or lost by accident: 9 stream settings, 28 parameters and 16 capabilities
// make 53. It doesn't cover the has_ flags in migration_object_create, which need their own
// update.
static_assert(sizeof(migration_properties) / sizeof(migration_properties[0]) == 53);

#undef S
#undef P
#undef C
#undef PROP_ENUM

// Does the work a default hook would do for the three TLS strings, which makes the getter's
// assertion hold even when no global names them.
void migration_instance_init(Object *obj)
{
    MigrationObject *m = (MigrationObject *)obj;
    // The TLS settings are strings from the start; -global may replace them.
    StrOrNull **tls[] = {&m->parameters.tls_creds, &m->parameters.tls_hostname, &m->parameters.tls_authz};
    // One wrapper per field, because the setter and the release hook free each of them on its own.
    for (StrOrNull **p : tls) {
        StrOrNull *v = g_new0(StrOrNull, 1);
        v->type = YTYPE_YSTRING;
        // Has to be heap memory, even for an empty string, as it is later freed with its wrapper.
        v->u.s = g_strdup("");
        *p = v;
    }
}

// Attaches the table to the class, so that its defaults are in force for the instance, and keeps
// users from creating a second object as a device.
void migration_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    device_class_set_props(dc, migration_properties);
    dc->user_creatable = false;
}

const TypeDescriptor migration_type = {
    .name = TYPE_MIGRATION,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(MigrationObject),
    .instance_init = migration_instance_init,
    .class_init = migration_class_init,
};

// object_new finds the type by its name, so this registration must have run before
// migration_object_create is called.
void register_migration_type(void)
{
    type_register_static(&migration_type);
}

}  // namespace

type_init(register_migration_type)

bool migration_object_create(Error **errp)
{
    // Start-up calls this once. A second call aborts, even after a first one that returned false,
    // because the object is already stored by then.
    g_assert(!migration_object);
    // Globals and compatibility values are applied while the object is made.
    migration_object = object_new(TYPE_MIGRATION);
    MigrationObject *m = (MigrationObject *)migration_object;
    // A whole copy, so the getters need no object. Until this line they return the initial values
    // above, which equal the defaults in the property table.
    settings = m->settings;
    savevm_stream_options.store_global_state = settings.store_global_state;
    savevm_stream_options.send_configuration = settings.send_configuration;
    savevm_stream_options.send_section_footer = settings.send_section_footer;

    // Every parameter with a property counts as given.
    MigrationParameters *p = &m->parameters;
    // These chains set 25 flags for the 28 parameter properties; the three TLS settings are
    // pointers and have no flag in the list. A new parameter property needs its flag added by
    // hand, otherwise its value would not count as given.
    p->has_announce_initial = p->has_announce_max = p->has_announce_rounds = p->has_announce_step = true;
    p->has_throttle_trigger_threshold = p->has_cpu_throttle_initial = p->has_cpu_throttle_increment = true;
    p->has_cpu_throttle_tailslow = p->has_max_bandwidth = p->has_avail_switchover_bandwidth = true;
    p->has_downtime_limit = p->has_x_checkpoint_delay = p->has_multifd_channels = true;
    p->has_xbzrle_cache_size = p->has_max_postcopy_bandwidth = p->has_max_cpu_throttle = true;
    p->has_multifd_compression = p->has_multifd_zlib_level = p->has_multifd_qatzip_level = true;
    p->has_multifd_zstd_level = p->has_x_vcpu_dirty_limit_period = p->has_vcpu_dirty_limit = true;
    p->has_mode = p->has_zero_page_detection = p->has_x_rdma_chunk_size = true;
    // The last step, since the check needs both the capabilities and the flagged parameters. On
    // false the object and the settings stay as they are, and migration_object_init ends the
    // program.
    return migration_options_preset(m->capabilities, p, errp);
}

// The getters read the copy without a lock, which works because the only write to it happens once,
// in migration_object_create.
bool migrate_send_switchover_start(void) { return settings.send_switchover_start; }
bool migrate_multifd_flush_after_each_section(void) { return settings.multifd_flush_after_each_section; }
uint8_t migrate_clear_bitmap_shift(void) { return settings.clear_bitmap_shift; }
bool migrate_preempt_pre_7_2(void) { return settings.preempt_pre_7_2; }
bool migrate_multifd_clean_tls_termination(void) { return settings.multifd_clean_tls_termination; }
bool migrate_switchover_ack_legacy(void) { return settings.switchover_ack_legacy; }
