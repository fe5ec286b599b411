// Texts of the human-monitor migration commands: "info migrate",
// "info migrate_capabilities", "info migrate_parameters", and the parameter
// record that migrate_set_parameter builds from its text arguments.
#include "migration/hmp-migration.h"

#include <glib.h>
#include <inttypes.h>
#include <string.h>

#include "migration/blocker.h"
#include "migration/migration-object.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"
#include "yapi/string-input-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-common.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"
#include "yobject/yobject.h"

static const char *on_off(bool b) { return b ? "on" : "off"; }

static void append_size(GString *out, const char *fmt, uint64_t v)
{
    char *s = size_to_str(v);
    g_string_append_printf(out, fmt, s);
    g_free(s);
}

void hmp_format_migrate_info(GString *out, const MigrationInfo *info, bool all)
{
    if (info->blocked_reasons) {
        g_string_append(out, "Outgoing migration blocked:\n");
        for (const strList *r = info->blocked_reasons; r; r = r->next) {
            g_string_append_printf(out, "  %s\n", r->value);
        }
    }
    if (info->has_status) {
        g_string_append_printf(out, "Status: \t\t%s", yapi_enum_lookup(&MigrationStatus_lookup, info->status));
        if ((info->status == MIGRATION_STATUS_FAILED || info->status == MIGRATION_STATUS_POSTCOPY_PAUSED) &&
            info->error_desc) {
            g_string_append_printf(out, " (%s)\n", info->error_desc);
        } else {
            g_string_append(out, "\n");
        }
        if (info->total_time) {
            g_string_append_printf(out, "Time (ms): \t\ttotal=%" PRIu64, (uint64_t)info->total_time);
            if (info->has_setup_time) {
                g_string_append_printf(out, ", setup=%" PRIu64, (uint64_t)info->setup_time);
            }
            if (info->has_expected_downtime) {
                g_string_append_printf(out, ", exp_down=%" PRIu64, (uint64_t)info->expected_downtime);
            }
            if (info->has_downtime) {
                g_string_append_printf(out, ", down=%" PRIu64, (uint64_t)info->downtime);
            }
            g_string_append(out, "\n");
        }
    }
    if (info->has_remaining) {
        append_size(out, "Remaining: \t\t%s\n", info->remaining);
    }
    if (info->socket_address) {
        g_string_append(out, "Sockets: [\n");
        for (SocketAddressList *a = info->socket_address; a; a = a->next) {
            char *uri = socket_uri(a->value);
            g_string_append_printf(out, "\t%s\n", uri);
            g_free(uri);
        }
        g_string_append(out, "]\n");
    }
    if (info->ram) {
        const MigrationRAMStats *r = info->ram;
        g_string_append(out, "RAM info:\n");
        g_string_append_printf(out, "  Throughput (Mbps): \t%0.2f\n", r->mbps);
        char *page = size_to_str(r->page_size), *total = size_to_str(r->total);
        g_string_append_printf(out, "  Sizes: \t\tpagesize=%s, total=%s\n", page, total);
        g_free(page);
        g_free(total);
        char *sent = size_to_str(r->transferred), *remain = size_to_str(r->remaining);
        g_string_append_printf(out, "  Transfers: \t\ttransferred=%s, remain=%s\n", sent, remain);
        g_free(sent);
        g_free(remain);
        char *pre = size_to_str(r->precopy_bytes), *multi = size_to_str(r->multifd_bytes),
             *post = size_to_str(r->postcopy_bytes);
        g_string_append_printf(out, "    Channels: \t\tprecopy=%s, multifd=%s, postcopy=%s\n", pre, multi, post);
        g_free(pre);
        g_free(multi);
        g_free(post);
        g_string_append_printf(out, "    Page Types: \tnormal=%" PRIu64 ", zero=%" PRIu64 "\n", (uint64_t)r->normal,
                               (uint64_t)r->duplicate);
        g_string_append_printf(out, "  Page Rates (pps): \ttransfer=%" PRIu64, r->pages_per_second);
        if (r->dirty_pages_rate) {
            g_string_append_printf(out, ", dirty=%" PRIu64, (uint64_t)r->dirty_pages_rate);
        }
        g_string_append(out, "\n");
        g_string_append_printf(out, "  Others: \t\tdirty_syncs=%" PRIu64, (uint64_t)r->dirty_sync_count);
        if (r->postcopy_requests) {
            g_string_append_printf(out, ", postcopy_req=%" PRIu64, (uint64_t)r->postcopy_requests);
        }
        if (r->downtime_bytes) {
            g_string_append_printf(out, ", downtime_bytes=%" PRIu64, r->downtime_bytes);
        }
        if (r->dirty_sync_missed_zero_copy) {
            g_string_append_printf(out, ", zerocopy_fallbacks=%" PRIu64, r->dirty_sync_missed_zero_copy);
        }
        g_string_append(out, "\n");
    }
    if (!all) {
        return;
    }
    const SavevmStreamOptions *g = &savevm_stream_options;
    g_string_append(out, "Globals:\n");
    g_string_append_printf(out, "  store-global-state: %s\n", on_off(g->store_global_state));
    g_string_append_printf(out, "  only-migratable: %s\n", on_off(migration_only_migratable()));
    g_string_append_printf(out, "  send-configuration: %s\n", on_off(g->send_configuration));
    g_string_append_printf(out, "  send-section-footer: %s\n", on_off(g->send_section_footer));
    g_string_append_printf(out, "  send-switchover-start: %s\n", on_off(migrate_send_switchover_start()));
    g_string_append_printf(out, "  clear-bitmap-shift: %u\n", (unsigned)migrate_clear_bitmap_shift());
    if (info->xbzrle_cache) {
        const XBZRLECacheStats *x = info->xbzrle_cache;
        g_string_append_printf(out,
                               "XBZRLE: size=%" PRIu64 ", transferred=%" PRIu64 ", pages=%" PRIu64 ", miss=%" PRIu64
                               "\n  miss_rate=%0.2f, encode_rate=%0.2f, overflow=%" PRIu64 "\n",
                               x->cache_size, (uint64_t)x->bytes, (uint64_t)x->pages, (uint64_t)x->cache_miss,
                               x->cache_miss_rate, x->encoding_rate, (uint64_t)x->overflow);
    }
    if (info->has_cpu_throttle_percentage) {
        g_string_append_printf(out, "CPU Throttle (%%): %" PRIu64 "\n", (uint64_t)info->cpu_throttle_percentage);
    }
    if (info->has_dirty_limit_throttle_time_per_round) {
        g_string_append_printf(out, "Dirty-limit Throttle (us): %" PRIu64 "\n",
                               info->dirty_limit_throttle_time_per_round);
    }
    if (info->has_dirty_limit_ring_full_time) {
        g_string_append_printf(out, "Dirty-limit Ring Full (us): %" PRIu64 "\n", info->dirty_limit_ring_full_time);
    }
}

void hmp_format_migrate_capabilities(GString *out, const MigrationCapabilityStatusList *caps)
{
    for (const MigrationCapabilityStatusList *c = caps; c; c = c->next) {
        g_string_append_printf(out, "%s: %s\n", yapi_enum_lookup(&MigrationCapability_lookup, c->value->capability),
                               on_off(c->value->state));
    }
}

static const char *pname(MigrationParameter p) { return yapi_enum_lookup(&MigrationParameter_lookup, p); }

void hmp_format_migrate_parameters(GString *out, const MigrationParameters *p)
{
    g_assert(p->has_announce_initial);
    g_string_append_printf(out, "%s: %" PRIu64 " ms\n", pname(MIGRATION_PARAMETER_ANNOUNCE_INITIAL), p->announce_initial);
    g_assert(p->has_announce_max);
    g_string_append_printf(out, "%s: %" PRIu64 " ms\n", pname(MIGRATION_PARAMETER_ANNOUNCE_MAX), p->announce_max);
    g_assert(p->has_announce_rounds);
    g_string_append_printf(out, "%s: %" PRIu64 "\n", pname(MIGRATION_PARAMETER_ANNOUNCE_ROUNDS), p->announce_rounds);
    g_assert(p->has_announce_step);
    g_string_append_printf(out, "%s: %" PRIu64 " ms\n", pname(MIGRATION_PARAMETER_ANNOUNCE_STEP), p->announce_step);
    g_assert(p->has_throttle_trigger_threshold);
    g_string_append_printf(out, "%s: %u\n", pname(MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD),
                           p->throttle_trigger_threshold);
    g_assert(p->has_cpu_throttle_initial);
    g_string_append_printf(out, "%s: %u\n", pname(MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL), p->cpu_throttle_initial);
    g_assert(p->has_cpu_throttle_increment);
    g_string_append_printf(out, "%s: %u\n", pname(MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT),
                           p->cpu_throttle_increment);
    g_assert(p->has_cpu_throttle_tailslow);
    g_string_append_printf(out, "%s: %s\n", pname(MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW),
                           on_off(p->cpu_throttle_tailslow));
    g_assert(p->has_max_cpu_throttle);
    g_string_append_printf(out, "%s: %u\n", pname(MIGRATION_PARAMETER_MAX_CPU_THROTTLE), p->max_cpu_throttle);
    g_assert(p->tls_creds);
    g_string_append_printf(out, "%s: '%s'\n", pname(MIGRATION_PARAMETER_TLS_CREDS), p->tls_creds->u.s);
    g_assert(p->tls_hostname);
    g_string_append_printf(out, "%s: '%s'\n", pname(MIGRATION_PARAMETER_TLS_HOSTNAME), p->tls_hostname->u.s);
    g_assert(p->tls_authz);
    g_string_append_printf(out, "%s: '%s'\n", pname(MIGRATION_PARAMETER_TLS_AUTHZ), p->tls_authz->u.s);
    g_assert(p->has_max_bandwidth);
    g_string_append_printf(out, "%s: %" PRIu64 " bytes/second\n", pname(MIGRATION_PARAMETER_MAX_BANDWIDTH),
                           p->max_bandwidth);
    g_assert(p->has_avail_switchover_bandwidth);
    g_string_append_printf(out, "%s: %" PRIu64 " bytes/second\n",
                           pname(MIGRATION_PARAMETER_AVAIL_SWITCHOVER_BANDWIDTH), p->avail_switchover_bandwidth);
    g_assert(p->has_max_postcopy_bandwidth);
    g_string_append_printf(out, "%s: %" PRIu64 " bytes/second\n", pname(MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH),
                           p->max_postcopy_bandwidth);
    g_assert(p->has_downtime_limit);
    g_string_append_printf(out, "%s: %" PRIu64 " ms\n", pname(MIGRATION_PARAMETER_DOWNTIME_LIMIT), p->downtime_limit);
    g_assert(p->has_x_checkpoint_delay);
    g_string_append_printf(out, "%s: %u ms\n", pname(MIGRATION_PARAMETER_X_CHECKPOINT_DELAY), p->x_checkpoint_delay);
    g_assert(p->has_multifd_channels);
    g_string_append_printf(out, "%s: %u\n", pname(MIGRATION_PARAMETER_MULTIFD_CHANNELS), p->multifd_channels);
    g_assert(p->has_multifd_compression);
    g_string_append_printf(out, "%s: %s\n", pname(MIGRATION_PARAMETER_MULTIFD_COMPRESSION),
                           yapi_enum_lookup(&MultiFDCompression_lookup, p->multifd_compression));
    g_assert(p->has_zero_page_detection);
    g_string_append_printf(out, "%s: %s\n", pname(MIGRATION_PARAMETER_ZERO_PAGE_DETECTION),
                           yapi_enum_lookup(&ZeroPageDetection_lookup, p->zero_page_detection));
    g_assert(p->has_xbzrle_cache_size);
    g_string_append_printf(out, "%s: %" PRIu64 " bytes\n", pname(MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE),
                           p->xbzrle_cache_size);
    if (p->has_block_bitmap_mapping) {
        g_string_append_printf(out, "%s:\n", pname(MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING));
        for (const BitmapMigrationNodeAliasList *n = p->block_bitmap_mapping; n; n = n->next) {
            g_string_append_printf(out, "  '%s' -> '%s'\n", n->value->node_name, n->value->alias);
            for (const BitmapMigrationBitmapAliasList *b = n->value->bitmaps; b; b = b->next) {
                g_string_append_printf(out, "    '%s' -> '%s'\n", b->value->name, b->value->alias);
            }
        }
    }
    g_assert(p->has_x_vcpu_dirty_limit_period);
    g_string_append_printf(out, "%s: %" PRIu64 " ms\n", pname(MIGRATION_PARAMETER_X_VCPU_DIRTY_LIMIT_PERIOD),
                           p->x_vcpu_dirty_limit_period);
    g_assert(p->has_vcpu_dirty_limit);
    g_string_append_printf(out, "%s: %" PRIu64 " MB/s\n", pname(MIGRATION_PARAMETER_VCPU_DIRTY_LIMIT),
                           p->vcpu_dirty_limit);
    g_assert(p->has_mode);
    g_string_append_printf(out, "%s: %s\n", pname(MIGRATION_PARAMETER_MODE), yapi_enum_lookup(&MigMode_lookup, p->mode));
    if (p->has_direct_io) {
        g_string_append_printf(out, "%s: %s\n", pname(MIGRATION_PARAMETER_DIRECT_IO), on_off(p->direct_io));
    }
    if (p->has_x_rdma_chunk_size) {
        g_string_append_printf(out, "%s: %" PRIu64 " bytes\n", pname(MIGRATION_PARAMETER_X_RDMA_CHUNK_SIZE),
                               p->x_rdma_chunk_size);
    }
    g_assert(p->has_cpr_exec_command);
    g_string_append_printf(out, "%s:", pname(MIGRATION_PARAMETER_CPR_EXEC_COMMAND));
    for (const strList *w = p->cpr_exec_command; w; w = w->next) {
        g_string_append_printf(out, " %s", w->value);
    }
    g_string_append(out, "\n");
}

MigrationParameters *hmp_migrate_parameter_record(const char *param, const char *value, Error **errp)
{
    Error *err = NULL;
    int which = yapi_enum_parse(&MigrationParameter_lookup, param, -1, &err);
    if (which < 0) {
        error_propagate(errp, err);
        return NULL;
    }
    MigrationParameters *p = g_new0(MigrationParameters, 1);
    Visitor *v = string_input_visitor_new(value);
    uint64_t sz = 0;
    switch ((MigrationParameter)which) {
#define SIZE_MEMBER(ENUM, m)                                     \
    case ENUM:                                                   \
        p->has_##m = true;                                       \
        visit_type_size(v, param, &p->m, &err);                  \
        break;
#define U8_MEMBER(ENUM, m)                                       \
    case ENUM:                                                   \
        p->has_##m = true;                                       \
        visit_type_uint8(v, param, &p->m, &err);                 \
        break;
        SIZE_MEMBER(MIGRATION_PARAMETER_ANNOUNCE_INITIAL, announce_initial)
        SIZE_MEMBER(MIGRATION_PARAMETER_ANNOUNCE_MAX, announce_max)
        SIZE_MEMBER(MIGRATION_PARAMETER_ANNOUNCE_ROUNDS, announce_rounds)
        SIZE_MEMBER(MIGRATION_PARAMETER_ANNOUNCE_STEP, announce_step)
        SIZE_MEMBER(MIGRATION_PARAMETER_DOWNTIME_LIMIT, downtime_limit)
        SIZE_MEMBER(MIGRATION_PARAMETER_MAX_POSTCOPY_BANDWIDTH, max_postcopy_bandwidth)
        SIZE_MEMBER(MIGRATION_PARAMETER_X_VCPU_DIRTY_LIMIT_PERIOD, x_vcpu_dirty_limit_period)
        SIZE_MEMBER(MIGRATION_PARAMETER_VCPU_DIRTY_LIMIT, vcpu_dirty_limit)
        SIZE_MEMBER(MIGRATION_PARAMETER_X_RDMA_CHUNK_SIZE, x_rdma_chunk_size)
        U8_MEMBER(MIGRATION_PARAMETER_THROTTLE_TRIGGER_THRESHOLD, throttle_trigger_threshold)
        U8_MEMBER(MIGRATION_PARAMETER_CPU_THROTTLE_INITIAL, cpu_throttle_initial)
        U8_MEMBER(MIGRATION_PARAMETER_CPU_THROTTLE_INCREMENT, cpu_throttle_increment)
        U8_MEMBER(MIGRATION_PARAMETER_MAX_CPU_THROTTLE, max_cpu_throttle)
        U8_MEMBER(MIGRATION_PARAMETER_MULTIFD_CHANNELS, multifd_channels)
        U8_MEMBER(MIGRATION_PARAMETER_MULTIFD_ZLIB_LEVEL, multifd_zlib_level)
        U8_MEMBER(MIGRATION_PARAMETER_MULTIFD_ZSTD_LEVEL, multifd_zstd_level)
        U8_MEMBER(MIGRATION_PARAMETER_MULTIFD_QATZIP_LEVEL, multifd_qatzip_level)
#undef SIZE_MEMBER
#undef U8_MEMBER
    case MIGRATION_PARAMETER_X_CHECKPOINT_DELAY:
        p->has_x_checkpoint_delay = true;
        visit_type_uint32(v, param, &p->x_checkpoint_delay, &err);
        break;
    case MIGRATION_PARAMETER_CPU_THROTTLE_TAILSLOW:
        p->has_cpu_throttle_tailslow = true;
        visit_type_bool(v, param, &p->cpu_throttle_tailslow, &err);
        break;
    case MIGRATION_PARAMETER_DIRECT_IO:
        p->has_direct_io = true;
        visit_type_bool(v, param, &p->direct_io, &err);
        break;
    case MIGRATION_PARAMETER_TLS_CREDS:
    case MIGRATION_PARAMETER_TLS_HOSTNAME:
    case MIGRATION_PARAMETER_TLS_AUTHZ: {
        StrOrNull *s = g_new0(StrOrNull, 1);
        s->type = YTYPE_YSTRING;
        visit_type_str(v, param, &s->u.s, &err);
        if (which == MIGRATION_PARAMETER_TLS_CREDS) {
            p->tls_creds = s;
        } else if (which == MIGRATION_PARAMETER_TLS_HOSTNAME) {
            p->tls_hostname = s;
        } else {
            p->tls_authz = s;
        }
        break;
    }
    case MIGRATION_PARAMETER_MAX_BANDWIDTH:
    case MIGRATION_PARAMETER_AVAIL_SWITCHOVER_BANDWIDTH: {
        const char *end = NULL;
        // Without a unit the value is in MiB/s.
        int ret = yavo_strtosz_MiB(value, &end, &sz);
        if (ret < 0 || (int64_t)sz < 0 || (end && *end)) {
            error_setg(&err, "Invalid size %s", value);
            break;
        }
        if (which == MIGRATION_PARAMETER_MAX_BANDWIDTH) {
            p->has_max_bandwidth = true;
            p->max_bandwidth = sz;
        } else {
            p->has_avail_switchover_bandwidth = true;
            p->avail_switchover_bandwidth = sz;
        }
        break;
    }
    case MIGRATION_PARAMETER_XBZRLE_CACHE_SIZE:
        visit_type_size(v, param, &sz, &err);
        if (!err && (int64_t)sz < 0) {
            error_setg(&err, "Invalid size %s", value);
        }
        p->has_xbzrle_cache_size = true;
        p->xbzrle_cache_size = sz;
        break;
    case MIGRATION_PARAMETER_MULTIFD_COMPRESSION:
        p->has_multifd_compression = true;
        visit_type_MultiFDCompression(v, param, &p->multifd_compression, &err);
        break;
    case MIGRATION_PARAMETER_MODE:
        p->has_mode = true;
        visit_type_MigMode(v, param, &p->mode, &err);
        break;
    case MIGRATION_PARAMETER_ZERO_PAGE_DETECTION:
        p->has_zero_page_detection = true;
        visit_type_ZeroPageDetection(v, param, &p->zero_page_detection, &err);
        break;
    case MIGRATION_PARAMETER_BLOCK_BITMAP_MAPPING:
        error_setg(&err, "The block-bitmap-mapping parameter can only be set through YMP");
        break;
    case MIGRATION_PARAMETER_CPR_EXEC_COMMAND: {
        int argc = 0;
        char **argv = NULL;
        GError *gerr = NULL;
        if (!g_shell_parse_argv(value, &argc, &argv, &gerr)) {
            error_setg(&err, "%s", gerr->message);
            g_error_free(gerr);
            break;
        }
        p->has_cpr_exec_command = true;
        strList **tail = &p->cpr_exec_command;
        for (int i = 0; i < argc; i++) {
            strList *node = g_new0(strList, 1);
            node->value = g_strdup(argv[i]);
            *tail = node;
            tail = &node->next;
        }
        g_strfreev(argv);
        break;
    }
    default:
        g_assert_not_reached();
    }
    visit_free(v);
    if (err) {
        yapi_free_MigrationParameters(p);
        error_propagate(errp, err);
        return NULL;
    }
    return p;
}

