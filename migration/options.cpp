// Migration capabilities and parameters, their checks, accessors and the
// four commands that set and show them.
#include "migration/options.h"
#include "migration/postcopy.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "migration/block-dirty-bitmap.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/yavo-file.h"
#include "system/runstate.h"
#include "util/bitops.h"
#include "util/error.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-migration.h"
#include "yobject/yobject.h"

// Keeps the migration settings in two file-wide stores, a bool array indexed by capability and one
// parameters record, which the accessors read directly. Start-up fills them through
// migration_options_init or migration_options_preset, and later changes come through the two set
// commands. Those commands build a trial copy, run migrate_caps_check or migrate_params_check on
// it, and touch the live store only when the check passes. The parameters record owns its strings
// and lists, so values are deep-copied on the way in and on the way out to a query. The parameter
// check also reads the live capabilities, so these have to be in place before it runs.
#define TARGET_PAGE_SIZE 4096

// Indexed by MigrationCapability; true means enabled. Code outside the commands, the reset and the
// preset only reads it.
static bool capabilities[MIGRATION_CAPABILITY__MAX];
// Every scalar member has a default, so the accessors read the values without looking at the has_
// flags. The TLS members always point to a string value, and block_bitmap_mapping is the one
// member that may be absent.
static MigrationParameters parameters;
// block-bitmap-mapping counts as set only once a command gave it.
static bool bitmap_mapping_set;

// Wraps a private copy of s in a new string value. The caller owns the result and releases it with
// yapi_free_StrOrNull, so s itself may go away after the call.
static StrOrNull *str_value(const char *s)
{
    StrOrNull *v = g_new0(StrOrNull, 1);
    v->type = YTYPE_YSTRING;
    v->u.s = g_strdup(s);
    return v;
}

// The returned pointer belongs to v. Null values are ruled out by the assertion, which holds for
// the stored parameters because str_or_null_copy turns a null into a string before it is stored.
static const char *str_of(const StrOrNull *v)
{
    g_assert(v && v->type != YTYPE_YNULL);
    return v->u.s;
}

static MigrationParameters *params_clone(const MigrationParameters *src)
{
    // The clone visitor starts from a pointer to the source and replaces it with a pointer to a
    // new deep copy. The cast only satisfies the visitor's signature; the source is not written.
    MigrationParameters *dst = (MigrationParameters *)src;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_MigrationParameters(v, NULL, &dst, &error_abort);
    visit_free(v);
    return dst;
}

// Frees what the record owns, not the record.
static void params_free_members(MigrationParameters *p)
{
    // The generated free function releases the record together with its members, but p may be the
    // static record. A shallow copy on the heap takes over the member pointers and is freed in p's
    // place.
    MigrationParameters *copy = g_new(MigrationParameters, 1);
    *copy = *p;
    yapi_free_MigrationParameters(copy);
    // The member pointers are dangling now. Zeroing them, along with the has_ flags, lets the
    // record be filled or freed again.
    memset(p, 0, sizeof(*p));
}

// Also usable on a record that is already filled: old strings and lists are released first. A new
// scalar parameter needs a line here as well as one in params_apply, since the accessors rely on a
// default being present.
static void params_set_defaults(MigrationParameters *p)
{
    params_free_members(p);
    p->has_announce_initial = true, p->announce_initial = 50;
    p->has_announce_max = true, p->announce_max = 550;
    p->has_announce_rounds = true, p->announce_rounds = 5;
    p->has_announce_step = true, p->announce_step = 100;
    p->has_throttle_trigger_threshold = true, p->throttle_trigger_threshold = 50;
    p->has_cpu_throttle_initial = true, p->cpu_throttle_initial = 20;
    p->has_cpu_throttle_increment = true, p->cpu_throttle_increment = 10;
    p->has_cpu_throttle_tailslow = true, p->cpu_throttle_tailslow = false;
    p->tls_creds = str_value("");
    p->tls_hostname = str_value("");
    p->tls_authz = str_value("");
    // Shifting by 20 multiplies by 1048576, so this is 134217728; the cache size below becomes
    // 67108864 the same way, a power of two as migrate_params_check demands.
    p->has_max_bandwidth = true, p->max_bandwidth = 128ull << 20;
    p->has_avail_switchover_bandwidth = true, p->avail_switchover_bandwidth = 0;
    p->has_downtime_limit = true, p->downtime_limit = 300;
    p->has_x_checkpoint_delay = true, p->x_checkpoint_delay = 20000;
    p->has_multifd_channels = true, p->multifd_channels = 2;
    p->has_xbzrle_cache_size = true, p->xbzrle_cache_size = 64ull << 20;
    p->has_max_postcopy_bandwidth = true, p->max_postcopy_bandwidth = 0;
    p->has_max_cpu_throttle = true, p->max_cpu_throttle = 99;
    p->has_multifd_compression = true, p->multifd_compression = MULTI_FD_COMPRESSION_NONE;
    p->has_multifd_zlib_level = true, p->multifd_zlib_level = 1;
    p->has_multifd_zstd_level = true, p->multifd_zstd_level = 1;
    p->has_multifd_qatzip_level = true, p->multifd_qatzip_level = 1;
    p->has_x_vcpu_dirty_limit_period = true, p->x_vcpu_dirty_limit_period = 1000;
    p->has_vcpu_dirty_limit = true, p->vcpu_dirty_limit = 1;
    p->has_mode = true, p->mode = MIG_MODE_NORMAL;
    p->has_zero_page_detection = true, p->zero_page_detection = ZERO_PAGE_DETECTION_MULTIFD;
    p->has_direct_io = true, p->direct_io = false;
    p->has_x_rdma_chunk_size = true, p->x_rdma_chunk_size = 1ull << 20;
    // Present but empty: the flag is set while the list is NULL. block_bitmap_mapping gets no line
    // here and so stays absent after a reset.
    p->has_cpr_exec_command = true, p->cpr_exec_command = NULL;
}

// Programs that never run the start-up (unit tests, benchmarks) see the
// defaults too.
static const bool defaults_ready = (params_set_defaults(&parameters), true);

// Frees the strings and lists of the old record, so pointers obtained earlier from
// migrate_tls_creds, migrate_cpr_exec_command or migrate_block_bitmap_mapping must not be used
// afterwards.
void migration_options_reset(void)
{
    memset(capabilities, 0, sizeof(capabilities));
    params_set_defaults(&parameters);
    bitmap_mapping_set = false;
}

void migration_options_init(void)
{
    migration_options_reset();
    // With nothing enabled as the old state, each capability that is on counts as newly enabled,
    // so the checks that apply only to a change run too.
    bool none[MIGRATION_CAPABILITY__MAX] = {};
    Error *err = NULL;
    if (!migrate_params_check(&parameters, &err) || !migrate_caps_check(none, capabilities, &err)) {
        error_report_err(err);
        exit(1);
    }
}

static void params_apply(const MigrationParameters *src, MigrationParameters *dst);

// Replaces the whole state: caps must hold MIGRATION_CAPABILITY__MAX entries, while params needs
// only the members that differ from the defaults. The values are stored before they are checked,
// so a false return leaves them in place and the caller has to act on it.
bool migration_options_preset(const bool *caps, const MigrationParameters *params, Error **errp)
{
    migration_options_reset();
    // Capabilities go in before the parameter check, because that check asks migrate_mapped_ram.
    // With mapped-ram on and zlib compression given, the combination is refused only if the flag
    // is already stored.
    memcpy(capabilities, caps, sizeof(capabilities));
    params_apply(params, &parameters);
    bool none[MIGRATION_CAPABILITY__MAX] = {};
    return migrate_params_check(&parameters, errp) && migrate_caps_check(none, capabilities, errp);
}

// ---------------------------------------------------------------------------
// Accessors

bool migrate_xbzrle(void) { return capabilities[MIGRATION_CAPABILITY_XBZRLE]; }
bool migrate_auto_converge(void) { return capabilities[MIGRATION_CAPABILITY_AUTO_CONVERGE]; }
bool migrate_events(void) { return capabilities[MIGRATION_CAPABILITY_EVENTS]; }
bool migrate_postcopy_ram(void) { return capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM]; }
bool migrate_release_ram(void) { return capabilities[MIGRATION_CAPABILITY_RELEASE_RAM]; }
bool migrate_return_path(void) { return capabilities[MIGRATION_CAPABILITY_RETURN_PATH]; }
bool migrate_pause_before_switchover(void) { return capabilities[MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER]; }
bool migrate_multifd(void) { return capabilities[MIGRATION_CAPABILITY_MULTIFD]; }
bool migrate_zero_copy_send(void) { return capabilities[MIGRATION_CAPABILITY_ZERO_COPY_SEND]; }
bool migrate_dirty_bitmaps(void) { return capabilities[MIGRATION_CAPABILITY_DIRTY_BITMAPS]; }
bool migrate_ignore_shared(void) { return capabilities[MIGRATION_CAPABILITY_X_IGNORE_SHARED]; }
bool migrate_validate_uuid(void) { return capabilities[MIGRATION_CAPABILITY_VALIDATE_UUID]; }
bool migrate_postcopy_preempt(void) { return capabilities[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT]; }
bool migrate_switchover_ack(void) { return capabilities[MIGRATION_CAPABILITY_SWITCHOVER_ACK]; }
bool migrate_mapped_ram(void) { return capabilities[MIGRATION_CAPABILITY_MAPPED_RAM]; }
bool migrate_background_snapshot(void) { return capabilities[MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT]; }
// Covers both kinds of postcopy, RAM pages and dirty bitmaps; code that cares about guest memory
// alone has to ask migrate_postcopy_ram.
bool migrate_postcopy(void) { return migrate_postcopy_ram() || migrate_dirty_bitmaps(); }

uint64_t migrate_max_bandwidth(void) { return parameters.max_bandwidth; }
uint64_t migrate_max_postcopy_bandwidth(void) { return parameters.max_postcopy_bandwidth; }
uint64_t migrate_avail_switchover_bandwidth(void) { return parameters.avail_switchover_bandwidth; }
uint64_t migrate_downtime_limit(void) { return parameters.downtime_limit; }
uint64_t migrate_xbzrle_cache_size(void) { return parameters.xbzrle_cache_size; }
int migrate_multifd_channels(void) { return parameters.multifd_channels; }
int migrate_multifd_compression(void)
{
    // The value is stored as given, without a range test in migrate_params_check, so the assertion
    // stops a bad enum value before a caller can use it as an index.
    g_assert(parameters.multifd_compression < MULTI_FD_COMPRESSION__MAX);
    return parameters.multifd_compression;
}
int migrate_multifd_zlib_level(void) { return parameters.multifd_zlib_level; }
int migrate_zero_page_detection(void) { return parameters.zero_page_detection; }
int migrate_mode(void)
{
    int mode = parameters.mode;
    g_assert(mode >= 0 && mode < MIG_MODE__MAX);
    return mode;
}
uint8_t migrate_throttle_trigger_threshold(void) { return parameters.throttle_trigger_threshold; }
uint8_t migrate_cpu_throttle_initial(void) { return parameters.cpu_throttle_initial; }
uint8_t migrate_cpu_throttle_increment(void) { return parameters.cpu_throttle_increment; }
bool migrate_cpu_throttle_tailslow(void) { return parameters.cpu_throttle_tailslow; }
uint8_t migrate_max_cpu_throttle(void) { return parameters.max_cpu_throttle; }
// Returns NULL when the stored string is empty, so callers need one test only. The pointer refers
// into the parameters record and is valid until the credentials are replaced or the options are
// reset.
const char *migrate_tls_creds(void)
{
    const char *s = str_of(parameters.tls_creds);
    return *s ? s : NULL;
}
bool migrate_tls(void) { return migrate_tls_creds() != NULL; }
const struct strList *migrate_cpr_exec_command(void) { return parameters.cpr_exec_command; }
const struct BitmapMigrationNodeAliasList *migrate_block_bitmap_mapping(void)
{
    // Unlike the scalars this member has no default, so the flag decides. The list stays owned by
    // the parameters record.
    return parameters.has_block_bitmap_mapping ? parameters.block_bitmap_mapping : NULL;
}

// ---------------------------------------------------------------------------
// Checks

bool migrate_caps_check(const bool *old_caps, const bool *new_caps, Error **errp)
{
    if (new_caps[MIGRATION_CAPABILITY_X_COLO]) {
        error_setg(errp, "YAVO compiled without replication module can't enable COLO");
        error_append_hint(errp, "Please enable replication before COLO.\n");
        return false;
    }
    if (new_caps[MIGRATION_CAPABILITY_POSTCOPY_RAM]) {
        // A destination must be able to catch faults on its guest memory.
        Error *local_err = NULL;
        // The host is probed only when the capability changes from off to on and the program is
        // waiting for an incoming migration. A source can enable postcopy without this support,
        // and setting an enabled capability again does not repeat the probe.
        if (!old_caps[MIGRATION_CAPABILITY_POSTCOPY_RAM] && runstate_check(RUN_STATE_INMIGRATE) &&
            !postcopy_ram_supported_by_host(&local_err)) {
            error_propagate_prepend(errp, local_err, "Postcopy is not supported: ");
            return false;
        }
        if (new_caps[MIGRATION_CAPABILITY_X_IGNORE_SHARED]) {
            error_setg(errp, "Postcopy is not compatible with ignore-shared");
            return false;
        }
    }
    if (new_caps[MIGRATION_CAPABILITY_BACKGROUND_SNAPSHOT]) {
        if (!ram_write_tracking_available()) {
            error_setg(errp, "Background-snapshot is not supported by host kernel");
            return false;
        }
        if (!ram_write_tracking_compatible()) {
            error_setg(errp, "Background-snapshot is not compatible with guest memory configuration");
            return false;
        }
        // The first enabled entry in this order is the one reported. With both multifd and xbzrle
        // on, the message names multifd, since it stands earlier in the table.
        static const MigrationCapability incompatible[] = {
            MIGRATION_CAPABILITY_POSTCOPY_RAM,   MIGRATION_CAPABILITY_DIRTY_BITMAPS,
            MIGRATION_CAPABILITY_POSTCOPY_BLOCKTIME, MIGRATION_CAPABILITY_LATE_BLOCK_ACTIVATE,
            MIGRATION_CAPABILITY_RETURN_PATH,    MIGRATION_CAPABILITY_MULTIFD,
            MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER, MIGRATION_CAPABILITY_AUTO_CONVERGE,
            MIGRATION_CAPABILITY_RELEASE_RAM,    MIGRATION_CAPABILITY_RDMA_PIN_ALL,
            MIGRATION_CAPABILITY_XBZRLE,         MIGRATION_CAPABILITY_X_COLO,
            MIGRATION_CAPABILITY_VALIDATE_UUID,  MIGRATION_CAPABILITY_ZERO_COPY_SEND,
        };
        for (MigrationCapability cap : incompatible) {
            if (new_caps[cap]) {
                error_setg(errp, "Background-snapshot is not compatible with %s",
                           MigrationCapability_lookup.array[cap]);
                return false;
            }
        }
    }
    if (new_caps[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT]) {
        if (!new_caps[MIGRATION_CAPABILITY_POSTCOPY_RAM]) {
            error_setg(errp, "Postcopy preempt requires postcopy-ram");
            return false;
        }
        // Only a change from off to on is refused once the incoming side has started. Repeating
        // the current value in a later command still passes, and so does switching it off.
        if (!old_caps[MIGRATION_CAPABILITY_POSTCOPY_PREEMPT] && migration_incoming_started()) {
            error_setg(errp, "Postcopy preempt must be set before incoming starts");
            return false;
        }
    }
    if (new_caps[MIGRATION_CAPABILITY_MULTIFD] && !old_caps[MIGRATION_CAPABILITY_MULTIFD] &&
        migration_incoming_started()) {
        error_setg(errp, "Multifd must be set before incoming starts");
        return false;
    }
    if (new_caps[MIGRATION_CAPABILITY_SWITCHOVER_ACK] && !new_caps[MIGRATION_CAPABILITY_RETURN_PATH]) {
        error_setg(errp, "Capability 'switchover-ack' requires capability 'return-path'");
        return false;
    }
    // Either branch refuses, so dirty-limit can never be enabled here; the test for auto-converge
    // only selects the more specific message.
    if (new_caps[MIGRATION_CAPABILITY_DIRTY_LIMIT]) {
        if (new_caps[MIGRATION_CAPABILITY_AUTO_CONVERGE]) {
            error_setg(errp, "dirty-limit conflicts with auto-converge either of then available currently");
            return false;
        }
        error_setg(errp, "dirty-limit requires KVM with accelerator property 'dirty-ring-size' set");
        return false;
    }
    if (new_caps[MIGRATION_CAPABILITY_MULTIFD]) {
        if (new_caps[MIGRATION_CAPABILITY_XBZRLE]) {
            error_setg(errp, "Multifd is not compatible with xbzrle");
            return false;
        }
    }
    if (new_caps[MIGRATION_CAPABILITY_MAPPED_RAM]) {
        if (new_caps[MIGRATION_CAPABILITY_XBZRLE]) {
            error_setg(errp, "Mapped-ram migration is incompatible with xbzrle");
            return false;
        }
        if (new_caps[MIGRATION_CAPABILITY_POSTCOPY_RAM]) {
            error_setg(errp, "Mapped-ram migration is incompatible with postcopy");
            return false;
        }
    }
    return true;
}

// Checks members whose has_ flag is set and stops at the first failure, with errp describing that
// one. The callers here pass a complete record, which the comparison between two throttle members
// depends on.
bool migrate_params_check(const MigrationParameters *p, Error **errp)
{
    if (p->has_throttle_trigger_threshold &&
        (p->throttle_trigger_threshold < 1 || p->throttle_trigger_threshold > 100)) {
        error_setg(errp, "Option throttle-trigger-threshold expects an integer in the range of 1 to 100");
        return false;
    }
    if (p->has_cpu_throttle_initial && (p->cpu_throttle_initial < 1 || p->cpu_throttle_initial > 99)) {
        error_setg(errp, "Option cpu-throttle-initial expects an integer in the range of 1 to 99");
        return false;
    }
    if (p->has_cpu_throttle_increment && (p->cpu_throttle_increment < 1 || p->cpu_throttle_increment > 99)) {
        error_setg(errp, "Option cpu-throttle-increment expects an integer in the range of 1 to 99");
        return false;
    }
    if (p->has_downtime_limit && p->downtime_limit > 2000000) {
        error_setg(errp, "Option downtime-limit expects an integer in the range of 0 to (2000 * 1000) ms");
        return false;
    }
    if (p->has_multifd_channels && p->multifd_channels < 1) {
        error_setg(errp, "Option multifd-channels expects a value between 1 and 255");
        return false;
    }
    if (p->has_multifd_zlib_level && p->multifd_zlib_level > 9) {
        error_setg(errp, "Option multifd-zlib-level expects a value between 0 and 9");
        return false;
    }
    if (p->has_multifd_qatzip_level && (p->multifd_qatzip_level < 1 || p->multifd_qatzip_level > 9)) {
        error_setg(errp, "Option multifd-qatzip-level expects a value between 1 and 9");
        return false;
    }
    if (p->has_multifd_zstd_level && p->multifd_zstd_level > 20) {
        error_setg(errp, "Option multifd-zstd-level expects a value between 0 and 20");
        return false;
    }
    // Both conditions must hold: 2048 is a power of two but smaller than a page, 6000 is large
    // enough but not a power of two, and 8192 passes.
    if (p->has_xbzrle_cache_size && (p->xbzrle_cache_size < TARGET_PAGE_SIZE || !is_power_of_2(p->xbzrle_cache_size))) {
        error_setg(errp, "Option xbzrle-cache-size expects a power of two no less than the target page size");
        return false;
    }
    // The lower bound is another parameter, not a constant. With cpu-throttle-initial at 20, a
    // maximum of 10 is refused and 20 is accepted; raising the initial value above the stored
    // maximum fails here too.
    if (p->has_max_cpu_throttle && (p->max_cpu_throttle < p->cpu_throttle_initial || p->max_cpu_throttle > 99)) {
        error_setg(errp, "Option max-cpu-throttle expects an integer in the range of cpu-throttle-initial to 99");
        return false;
    }
    if (p->has_announce_initial && p->announce_initial > 100000) {
        error_setg(errp, "Option announce-initial expects a value between 0 and 100000");
        return false;
    }
    if (p->has_announce_max && p->announce_max > 100000) {
        error_setg(errp, "Option announce-max expects a value between 0 and 100000");
        return false;
    }
    if (p->has_announce_rounds && p->announce_rounds > 1000) {
        error_setg(errp, "Option announce-rounds expects a value between 0 and 1000");
        return false;
    }
    if (p->has_announce_step && (p->announce_step < 1 || p->announce_step > 10000)) {
        error_setg(errp, "Option announce-step expects a value between 0 and 10000");
        return false;
    }
    // The helper has already filled errp when it returns false, so the text is put in front of its
    // message instead of setting a second error.
    if (p->has_block_bitmap_mapping && !check_dirty_bitmap_mig_alias_map(p->block_bitmap_mapping, errp)) {
        error_prepend(errp, "Invalid mapping given for block-bitmap-mapping: ");
        return false;
    }
    // Uses the live capability, not an argument, so the result for the same record can change with
    // the capabilities. TLS counts as requested only when the credentials are a non-empty string;
    // a null or absent value passes.
    if (migrate_mapped_ram() &&
        ((p->has_multifd_compression && p->multifd_compression != MULTI_FD_COMPRESSION_NONE) ||
         (p->tls_creds && p->tls_creds->type == YTYPE_YSTRING && *p->tls_creds->u.s))) {
        error_setg(errp, "Mapped-ram only available for non-compressed non-TLS multifd migration");
        return false;
    }
    if (p->has_x_vcpu_dirty_limit_period &&
        (p->x_vcpu_dirty_limit_period < 1 || p->x_vcpu_dirty_limit_period > 1000)) {
        error_setg(errp, "Option x-vcpu-dirty-limit-period expects a value between 1 and 1000");
        return false;
    }
    if (p->has_vcpu_dirty_limit && p->vcpu_dirty_limit < 1) {
        error_setg(errp, "Parameter 'vcpu-dirty-limit' must be greater than 1 MB/s");
        return false;
    }
    if (p->has_direct_io && p->direct_io) {
        error_setg(errp, "No build-time support for direct-io");
        return false;
    }
    // The bounds are 1048576 and 1073741824, both included. 3 MiB lies between them but fails as
    // it is not a power of two.
    if (p->has_x_rdma_chunk_size &&
        (p->x_rdma_chunk_size < (1ull << 20) || p->x_rdma_chunk_size > (1ull << 30) ||
         !is_power_of_2(p->x_rdma_chunk_size))) {
        error_setg(errp, "Option x_rdma_chunk_size expects a power of 2 in the range 1MiB to 1024MiB");
        return false;
    }
    return true;
}

bool migrate_can_snapshot(Error **errp)
{
    if (migrate_multifd()) {
        error_setg(errp, "Snapshots are not compatible with %s", "multifd");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Commands

void ymp_migrate_set_capabilities(MigrationCapabilityStatusList *params, Error **errp)
{
    if (migration_is_running()) {
        error_setg(errp, "There's a migration process in progress");
        return;
    }
    // The request is laid over a copy of the current state, so the check sees the final
    // combination. Enabling return-path and switchover-ack in one command therefore works in
    // either order.
    bool new_caps[MIGRATION_CAPABILITY__MAX];
    memcpy(new_caps, capabilities, sizeof(new_caps));
    for (MigrationCapabilityStatusList *c = params; c; c = c->next) {
        new_caps[c->value->capability] = c->value->state;
    }
    if (!migrate_caps_check(capabilities, new_caps, errp)) {
        return;
    }
    // Runs only after the check passed, so a refused command changes nothing. Both loops walk the
    // list in the same order, so if a capability is named twice the last entry wins in the checked
    // copy and in the live array alike.
    for (MigrationCapabilityStatusList *c = params; c; c = c->next) {
        capabilities[c->value->capability] = c->value->state;
    }
}

MigrationCapabilityStatusList *ymp_query_migrate_capabilities(Error **)
{
    // tail points to the link that the next node has to fill, first head and then each node's
    // next. Entries thus keep the enum order without a search for the end; the caller owns the
    // list.
    MigrationCapabilityStatusList *head = NULL, **tail = &head;
    for (int i = 0; i < MIGRATION_CAPABILITY__MAX; i++) {
        MigrationCapabilityStatus *c = g_new0(MigrationCapabilityStatus, 1);
        c->capability = (MigrationCapability)i;
        c->state = capabilities[i];
        MigrationCapabilityStatusList *node = g_new0(MigrationCapabilityStatusList, 1);
        node->value = c;
        *tail = node;
        tail = &node->next;
    }
    return head;
}

static StrOrNull *str_or_null_copy(const StrOrNull *v)
{
    // Null means "none": stored as the empty string.
    return str_value(v->type == YTYPE_YNULL ? "" : v->u.s);
}

// Works like params_clone for a single list: the visitor swaps dst for a deep copy. The visit
// function is a parameter because each list type has its own.
template <typename T>
static T *clone_list(T *list, bool (*visit)(Visitor *, const char *, T **, Error **))
{
    T *dst = list;
    Visitor *v = yapi_clone_visitor_new();
    visit(v, NULL, &dst, &error_abort);
    visit_free(v);
    return dst;
}

// Copies every member present in src into dst.
static void params_apply(const MigrationParameters *src, MigrationParameters *dst)
{
// Plain assignment is enough for these members because they own no memory. Members holding
// pointers are handled after the macro, where the old value must be freed and the new one copied.
#define APPLY(m)                    \
    if (src->has_##m) {             \
        dst->has_##m = true;        \
        dst->m = src->m;            \
    }
    APPLY(announce_initial)
    APPLY(announce_max)
    APPLY(announce_rounds)
    APPLY(announce_step)
    APPLY(throttle_trigger_threshold)
    APPLY(cpu_throttle_initial)
    APPLY(cpu_throttle_increment)
    APPLY(cpu_throttle_tailslow)
    APPLY(max_bandwidth)
    APPLY(avail_switchover_bandwidth)
    APPLY(downtime_limit)
    APPLY(x_checkpoint_delay)
    APPLY(multifd_channels)
    APPLY(xbzrle_cache_size)
    APPLY(max_postcopy_bandwidth)
    APPLY(max_cpu_throttle)
    APPLY(multifd_compression)
    APPLY(multifd_zlib_level)
    APPLY(multifd_qatzip_level)
    APPLY(multifd_zstd_level)
    APPLY(x_vcpu_dirty_limit_period)
    APPLY(vcpu_dirty_limit)
    APPLY(mode)
    APPLY(zero_page_detection)
    APPLY(direct_io)
    APPLY(x_rdma_chunk_size)
#undef APPLY
    StrOrNull *const *tls_src[] = {&src->tls_creds, &src->tls_hostname, &src->tls_authz};
    // Addresses of the pointers, not the pointers themselves, so the loop can replace the members
    // of dst. The order must match tls_src, since both are read with the same index.
    StrOrNull **tls_dst[] = {&dst->tls_creds, &dst->tls_hostname, &dst->tls_authz};
    for (int i = 0; i < 3; i++) {
        // These members have no has_ flag; a NULL pointer means not given and keeps the old value,
        // while a null value object is given and clears the setting.
        if (*tls_src[i]) {
            yapi_free_StrOrNull(*tls_dst[i]);
            *tls_dst[i] = str_or_null_copy(*tls_src[i]);
        }
    }
    if (src->has_block_bitmap_mapping) {
        // The old list is freed before the new one is cloned, so src and dst must not share it;
        // otherwise the clone would read freed memory. The same holds for the strings above and
        // the command list below.
        yapi_free_BitmapMigrationNodeAliasList(dst->block_bitmap_mapping);
        dst->has_block_bitmap_mapping = true;
        dst->block_bitmap_mapping =
            clone_list(src->block_bitmap_mapping, visit_type_BitmapMigrationNodeAliasList);
    }
    if (src->has_cpr_exec_command) {
        yapi_free_strList(dst->cpr_exec_command);
        dst->has_cpr_exec_command = true;
        dst->cpr_exec_command = clone_list(src->cpr_exec_command, visit_type_strList);
    }
}

void ymp_migrate_set_parameters(MigrationParameters *params, Error **errp)
{
    // The check runs on the current settings with the request merged in, because some limits
    // compare two parameters. With initial throttle 20 stored, a request holding only
    // max-cpu-throttle 10 is refused on this copy, and the live record stays as it was.
    MigrationParameters *tmp = params_clone(&parameters);
    params_apply(params, tmp);
    bool ok = migrate_params_check(tmp, errp);
    yapi_free_MigrationParameters(tmp);
    if (!ok) {
        return;
    }
    params_apply(params, &parameters);
    // Recorded only after the mapping is accepted; the query uses this flag to decide whether to
    // show it.
    if (params->has_block_bitmap_mapping) {
        bitmap_mapping_set = true;
    }
    // The stored value alone would not alter the rate of a migration under way, so it is passed on
    // at once. Which of the two limits applies depends on the phase: max_bandwidth before
    // postcopy, max_postcopy_bandwidth during it.
    if (params->has_max_bandwidth && migration_is_running() && !migration_in_postcopy()) {
        migration_rate_set(parameters.max_bandwidth);
    }
    if (params->has_max_postcopy_bandwidth && migration_is_running() && migration_in_postcopy()) {
        migration_rate_set(parameters.max_postcopy_bandwidth);
    }
}

MigrationParameters *ymp_query_migrate_parameters(Error **)
{
    MigrationParameters *p = params_clone(&parameters);
    // A mapping that came through migration_options_preset is in effect for
    // migrate_block_bitmap_mapping but is left out of the answer. It is removed from the clone
    // only, and the pointer is cleared so that the caller's free does not release it twice.
    if (!bitmap_mapping_set) {
        yapi_free_BitmapMigrationNodeAliasList(p->block_bitmap_mapping);
        p->block_bitmap_mapping = NULL;
        p->has_block_bitmap_mapping = false;
    }
    return p;
}
