// Legacy drives.
#include "block/drive.h"
#include "block/activation.h"
#include "block/block_int.h"
#include "block/throttle-groups.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yapi/yapi-types-common.h"
#include "yobject/yobject.h"

static DriveInfo *drives;

static const char *const if_names[IF_COUNT] = {"none", "ide", "scsi", "floppy", "pflash",
                                               "mtd", "sd", "virtio", "xen"};
// Units per bus of each interface type; 0: one bus of unlimited units.
static int if_max_devs[IF_COUNT] = {0, 2, 7, 0, 0, 0, 0, 0, 0};

// A number option (never negative); def when absent.
static bool parse_int_opt(YDict *d, const char *key, int def, int *out, Error **errp)
{
    const char *v = ydict_get_try_str(d, key);
    *out = def;
    if (!v) {
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (!*v || *end || errno || n < 0 || n > INT32_MAX) {
        error_setg(errp, "Parameter '%s' expects a number", key);
        return false;
    }
    *out = (int)n;
    return true;
}

// Where a new drive of the type goes on its buses: "index", or "bus" and
// "unit", or the first free unit; false with the error set.
static bool drive_place(YDict *d, BlockInterfaceType type, int *pbus, int *punit, Error **errp)
{
    int bus, unit, index;
    if (!parse_int_opt(d, "bus", 0, &bus, errp) || !parse_int_opt(d, "unit", -1, &unit, errp) ||
        !parse_int_opt(d, "index", -1, &index, errp)) {
        return false;
    }
    int max_devs = if_max_devs[type];
    if (index != -1) {
        if (bus != 0 || unit != -1) {
            error_setg(errp, "index cannot be used with bus and unit");
            return false;
        }
        if (max_devs == 0) {
            bus = 0;
            unit = index;
        } else {
            bus = index / max_devs;
            unit = index % max_devs;
        }
    }
    if (unit == -1) {
        unit = 0;
        while (drive_get(type, bus, unit)) {
            unit++;
            if (max_devs && unit >= max_devs) {
                unit = 0;
                bus++;
            }
        }
    }
    if (max_devs && unit >= max_devs) {
        error_setg(errp, "unit %d too big (max is %d)", unit, max_devs - 1);
        return false;
    }
    if (drive_get(type, bus, unit)) {
        error_setg(errp, "drive with bus=%d, unit=%d (index=%d) exists", bus, unit, index);
        return false;
    }
    *pbus = bus;
    *punit = unit;
    return true;
}

// Splits "a=b,c=d" into a dictionary of strings; ",," is a literal comma.
static YDict *parse_keyval(const char *s, Error **errp)
{
    YDict *d = ydict_new();
    const char *p = s;
    while (*p) {
        const char *eq = strchr(p, '=');
        const char *comma = strchr(p, ',');
        if (!eq || (comma && comma < eq)) {
            g_autofree char *key = g_strndup(p, comma ? comma - p : strlen(p));
            error_setg(errp, "Expected '=' after parameter '%s'", key);
            ydict_unref(d);
            return nullptr;
        }
        g_autofree char *key = g_strndup(p, eq - p);
        GString *val = g_string_new(nullptr);
        p = eq + 1;
        while (*p) {
            if (*p == ',') {
                if (p[1] == ',') {
                    g_string_append_c(val, ',');
                    p += 2;
                    continue;
                }
                p++;
                break;
            }
            g_string_append_c(val, *p++);
        }
        if (ydict_haskey(d, key)) {
            error_setg(errp, "Parameter '%s' given more than once", key);
            g_string_free(val, true);
            ydict_unref(d);
            return nullptr;
        }
        ydict_put_str(d, key, val->str);
        g_string_free(val, true);
    }
    return d;
}

static bool parse_bool(YDict *d, const char *key, bool def, Error **errp)
{
    const char *v = ydict_get_try_str(d, key);
    if (!v) {
        return def;
    }
    if (!strcmp(v, "on")) {
        return true;
    }
    if (!strcmp(v, "off")) {
        return false;
    }
    error_setg(errp, "Parameter '%s' expects 'on' or 'off'", key);
    return def;
}

// The statistics windows of a drive ("stats-intervals.0", ".1", ... in
// seconds), taken out of the options; false with the error set.
static bool drive_stats_intervals(YDict *d, GArray *intervals, Error **errp)
{
    for (unsigned i = 0;; i++) {
        g_autofree char *key = g_strdup_printf("stats-intervals.%u", i);
        const char *v = ydict_get_try_str(d, key);
        if (!v) {
            break;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long long n = g_ascii_strtoull(v, &end, 10);
        if (!*v || *end || errno || v[0] == '-' || n < 1 || n > UINT32_MAX) {
            error_setg(errp, "Invalid interval length: %s", v);
            return false;
        }
        uint32_t len = (uint32_t)n;
        g_array_append_val(intervals, len);
        ydict_del(d, key);
    }
    for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
        if (g_str_has_prefix(ydict_entry_key(e), "stats-intervals.")) {
            error_setg(errp, "Invalid option %s", ydict_entry_key(e));
            return false;
        }
    }
    return true;
}

// The throttling keys of a drive: an average, a maximum and a burst length
// per bucket.
static const struct {
    const char *name;
    BucketType bucket;
} throttle_keys[] = {
    {"bps-total", THROTTLE_BPS_TOTAL},   {"bps-read", THROTTLE_BPS_READ},
    {"bps-write", THROTTLE_BPS_WRITE},   {"iops-total", THROTTLE_OPS_TOTAL},
    {"iops-read", THROTTLE_OPS_READ},    {"iops-write", THROTTLE_OPS_WRITE},
};

// The old spellings of the throttling keys, renamed first.
static const char *const legacy_throttle_keys[][2] = {
    {"iops", "throttling.iops-total"},       {"iops_rd", "throttling.iops-read"},
    {"iops_wr", "throttling.iops-write"},    {"bps", "throttling.bps-total"},
    {"bps_rd", "throttling.bps-read"},       {"bps_wr", "throttling.bps-write"},
    {"iops_max", "throttling.iops-total-max"}, {"iops_rd_max", "throttling.iops-read-max"},
    {"iops_wr_max", "throttling.iops-write-max"}, {"bps_max", "throttling.bps-total-max"},
    {"bps_rd_max", "throttling.bps-read-max"}, {"bps_wr_max", "throttling.bps-write-max"},
    {"iops_size", "throttling.iops-size"},   {"group", "throttling.group"},
};

static bool is_throttle_key(const char *key)
{
    if (!g_str_has_prefix(key, "throttling.")) {
        return false;
    }
    key += strlen("throttling.");
    if (!strcmp(key, "group") || !strcmp(key, "iops-size")) {
        return true;
    }
    for (const auto &k : throttle_keys) {
        size_t n = strlen(k.name);
        if (!strncmp(key, k.name, n) &&
            (!key[n] || !strcmp(key + n, "-max") || !strcmp(key + n, "-max-length"))) {
            return true;
        }
    }
    return false;
}

static bool parse_number(YDict *d, const char *key, uint64_t *out, Error **errp)
{
    const char *v = ydict_get_try_str(d, key);
    if (!v) {
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(v, &end, 10);
    if (!*v || *end || errno || v[0] == '-') {
        error_setg(errp, "Parameter '%s' expects a number", key);
        return false;
    }
    *out = n;
    return true;
}

// Fills cfg from the throttling keys and checks it.
static bool drive_throttle_config(YDict *d, ThrottleConfig *cfg, Error **errp)
{
    throttle_config_init(cfg);
    for (const auto &k : throttle_keys) {
        g_autofree char *avg = g_strdup_printf("throttling.%s", k.name);
        g_autofree char *max = g_strdup_printf("throttling.%s-max", k.name);
        g_autofree char *len = g_strdup_printf("throttling.%s-max-length", k.name);
        LeakyBucket *b = &cfg->buckets[k.bucket];
        if (!parse_number(d, avg, &b->avg, errp) || !parse_number(d, max, &b->max, errp) ||
            !parse_number(d, len, &b->burst_length, errp)) {
            return false;
        }
    }
    if (!parse_number(d, "throttling.iops-size", &cfg->op_size, errp)) {
        return false;
    }
    return throttle_is_valid(cfg, errp);
}

DriveInfo *drive_new(const char *optstr, Error **errp)
{
    bdrv_init();
    YDict *d = parse_keyval(optstr, errp);
    if (!d) {
        return nullptr;
    }
    Error *err = nullptr;
    DriveInfo *dinfo = nullptr;
    YDict *bo = nullptr;
    int flags = BDRV_O_RDWR;
    BlockInterfaceType type = IF_IDE;
    bool cdrom = false;
    const char *v;
    ThrottleConfig throttle_cfg;
    int account_invalid = ON_OFF_AUTO_AUTO, account_failed = ON_OFF_AUTO_AUTO;
    GArray *stats_intervals = g_array_new(FALSE, FALSE, sizeof(uint32_t));
    for (const auto &r : legacy_throttle_keys) {
        if (ydict_haskey(d, r[0])) {
            if (ydict_haskey(d, r[1])) {
                error_setg(errp, "'%s' and its alias '%s' can't be used at the same time", r[1],
                           r[0]);
                goto out;
            }
            ydict_put_str(d, r[1], ydict_get_try_str(d, r[0]));
            ydict_del(d, r[0]);
        }
    }
    static const char *const known[] = {"file", "format", "readonly", "cache", "media", "if", "id",
                                        "aio", "node-name", "index", "unit", "bus", "discard",
                                        "detect-zeroes", "snapshot", "werror", "rerror",
                                        "copy-on-read",
                                        "stats-account-invalid", "stats-account-failed"};
    for (const YDictEntry *e = ydict_first(d); e; e = ydict_next(d, e)) {
        bool ok = false;
        for (const char *k : known) {
            ok |= !strcmp(k, ydict_entry_key(e));
        }
        ok |= is_throttle_key(ydict_entry_key(e));
        ok |= g_str_has_prefix(ydict_entry_key(e), "stats-intervals.");
        if (!ok) {
            error_setg(errp, "Invalid parameter '%s'", ydict_entry_key(e));
            goto out;
        }
    }
    if ((v = ydict_get_try_str(d, "if"))) {
        int i;
        for (i = 0; i < IF_COUNT && strcmp(if_names[i], v); i++) {
        }
        if (i == IF_COUNT) {
            error_setg(errp, "unsupported bus type '%s'", v);
            goto out;
        }
        type = (BlockInterfaceType)i;
    }
    if ((v = ydict_get_try_str(d, "media"))) {
        if (!strcmp(v, "cdrom")) {
            cdrom = true;
        } else if (strcmp(v, "disk")) {
            error_setg(errp, "'%s' invalid media", v);
            goto out;
        }
    }
    if (parse_bool(d, "snapshot", false, &err)) {
        // Writes go to a temporary overlay; the image is only read.
        flags |= BDRV_O_SNAPSHOT;
    }
    if (parse_bool(d, "readonly", cdrom, &err) || cdrom) {
        flags &= ~BDRV_O_RDWR;
    }
    if (parse_bool(d, "copy-on-read", false, &err)) {
        if (flags & BDRV_O_RDWR) {
            flags |= BDRV_O_COPY_ON_READ;
        } else {
            warn_report("disabling copy-on-read on read-only drive");
        }
    }
    flags |= bdrv_open_inactive_flag();
    if (err) {
        error_propagate(errp, err);
        goto out;
    }
    if ((v = ydict_get_try_str(d, "id"))) {
        if (drive_get_by_id(v)) {
            error_setg(errp, "Duplicate ID '%s' for drive", v);
            goto out;
        }
        if (!id_wellformed(v)) {
            error_setg(errp, "Invalid device name");
            goto out;
        }
    }
    bo = ydict_new();
    if ((v = ydict_get_try_str(d, "cache"))) {
        bool direct, no_flush = false;
        if (!strcmp(v, "writeback") || !strcmp(v, "writethrough")) {
            direct = false;
        } else if (!strcmp(v, "none") || !strcmp(v, "directsync")) {
            direct = true;
        } else if (!strcmp(v, "unsafe")) {
            direct = false;
            no_flush = true;
        } else {
            error_setg(errp, "invalid cache option");
            goto out;
        }
        ydict_put_bool(bo, "file.cache.direct", direct);
        ydict_put_bool(bo, "cache.no-flush", no_flush);
    }
    if ((v = ydict_get_try_str(d, "aio"))) {
        ydict_put_str(bo, "file.aio", v);
    }
    if ((v = ydict_get_try_str(d, "discard"))) {
        ydict_put_str(bo, "discard", v);
    }
    if ((v = ydict_get_try_str(d, "detect-zeroes"))) {
        ydict_put_str(bo, "detect-zeroes", v);
    }
    if ((v = ydict_get_try_str(d, "node-name"))) {
        ydict_put_str(bo, "node-name", v);
    }
    if (!drive_throttle_config(d, &throttle_cfg, errp)) {
        goto out;
    }
    account_invalid = ydict_haskey(d, "stats-account-invalid")
                          ? (parse_bool(d, "stats-account-invalid", true, &err) ? ON_OFF_AUTO_ON
                                                                                 : ON_OFF_AUTO_OFF)
                          : ON_OFF_AUTO_AUTO;
    account_failed = ydict_haskey(d, "stats-account-failed")
                         ? (parse_bool(d, "stats-account-failed", true, &err) ? ON_OFF_AUTO_ON
                                                                               : ON_OFF_AUTO_OFF)
                         : ON_OFF_AUTO_AUTO;
    if (err) {
        error_propagate(errp, err);
        goto out;
    }
    if (!drive_stats_intervals(d, stats_intervals, errp)) {
        goto out;
    }
    int bus, unit;
    if (!drive_place(d, type, &bus, &unit, errp)) {
        goto out;
    }
    dinfo = g_new0(DriveInfo, 1);
    if (ydict_get_try_str(d, "id")) {
        dinfo->id = g_strdup(ydict_get_try_str(d, "id"));
    } else {
        // Named after where it sits: ide0-hd1, scsi0-cd3, floppy0, none1.
        const char *suffix = type == IF_IDE || type == IF_SCSI ? (cdrom ? "-cd" : "-hd") : "";
        dinfo->id = if_max_devs[type] ? g_strdup_printf("%s%i%s%i", if_names[type], bus, suffix, unit)
                                      : g_strdup_printf("%s%s%i", if_names[type], suffix, unit);
        if (drive_get_by_id(dinfo->id)) {
            error_setg(errp, "Duplicate ID '%s' for drive", dinfo->id);
            g_free(dinfo->id);
            g_free(dinfo);
            dinfo = nullptr;
            goto out;
        }
    }
    dinfo->type = type;
    dinfo->is_cdrom = cdrom;
    dinfo->bus = bus;
    dinfo->unit = unit;
    if ((v = ydict_get_try_str(d, "file")) && *v) {
        const char *fmt = ydict_get_try_str(d, "format");
        ydict_put_str(bo, "file.driver", "file");
        ydict_put_str(bo, "file.filename", v);
        if (fmt) {
            ydict_put_str(bo, "driver", fmt);
        } else {
            // No format: probe the file's contents.
            ydict_del(bo, "file.driver");
            ydict_del(bo, "file.filename");
            ydict_put_str(bo, "filename", v);
        }
        dinfo->blk = blk_new_open(nullptr, bo, flags, errp);
        bo = nullptr;
        if (!dinfo->blk) {
            g_free(dinfo->id);
            g_free(dinfo);
            dinfo = nullptr;
            goto out;
        }
    } else {
        if (!cdrom && type != IF_NONE) {
            // An empty drive: a removable medium may be inserted later.
        }
        dinfo->blk = blk_new(0, BLK_PERM_ALL);
    }
    // Statistics the devices feed: what counts, and the latency windows.
    if (!block_acct_setup(blk_get_stats(dinfo->blk), account_invalid, account_failed,
                          (const uint32_t *)stats_intervals->data, stats_intervals->len, errp)) {
        blk_unref(dinfo->blk);
        g_free(dinfo->id);
        g_free(dinfo);
        dinfo = nullptr;
        goto out;
    }
    if (throttle_enabled(&throttle_cfg)) {
        const char *group = ydict_get_try_str(d, "throttling.group");
        blk_io_limits_enable(dinfo->blk, group ? group : dinfo->id);
        blk_set_io_limits(dinfo->blk, &throttle_cfg);
    }
    // Drive and node names share one name space: lookups by either must
    // find one thing.
    if (bdrv_find_node(dinfo->id)) {
        error_setg(errp, "Device name '%s' conflicts with an existing node name", dinfo->id);
        blk_unref(dinfo->blk);
        g_free(dinfo->id);
        g_free(dinfo);
        dinfo = nullptr;
        goto out;
    }
    {
        DriveInfo **p = &drives;
        while (*p) {
            p = &(*p)->next;
        }
        *p = dinfo;
    }
out:
    if (bo) {
        ydict_unref(bo);
    }
    g_array_free(stats_intervals, TRUE);
    ydict_unref(d);
    return dinfo;
}

DriveInfo *drive_get_by_id(const char *id)
{
    for (DriveInfo *d = drives; d; d = d->next) {
        if (!strcmp(d->id, id)) {
            return d;
        }
    }
    return nullptr;
}

DriveInfo *drive_get(BlockInterfaceType type, int bus, int unit)
{
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->type == type && d->bus == bus && d->unit == unit) {
            return d;
        }
    }
    return nullptr;
}

DriveInfo *drive_get_by_index(BlockInterfaceType type, int index)
{
    int max_devs = if_max_devs[type];
    return max_devs ? drive_get(type, index / max_devs, index % max_devs)
                    : drive_get(type, 0, index);
}

void override_max_devs(BlockInterfaceType type, int max_devs)
{
    if (max_devs <= 0) {
        return;
    }
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->type == type) {
            fprintf(stderr,
                    "Cannot override units-per-bus property of the %s interface, because a drive "
                    "of that type has already been added.\n",
                    if_names[type]);
            exit(1);
        }
    }
    if_max_devs[type] = max_devs;
}

int drive_get_max_bus(BlockInterfaceType type)
{
    int max_bus = -1;
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->type == type && d->bus > max_bus) {
            max_bus = d->bus;
        }
    }
    return max_bus;
}

const char *blk_name(const BlockBackend *blk)
{
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->blk == blk) {
            return d->id;
        }
    }
    return "";
}

const char *bdrv_get_device_or_node_name(const BlockDriverState *bs)
{
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->blk && blk_bs(d->blk) == bs && d->id && *d->id) {
            return d->id;
        }
    }
    return bs->node_name;
}

BlockBackend *blk_by_name(const char *name)
{
    DriveInfo *d = drive_get_by_id(name);
    return d ? d->blk : nullptr;
}

void monitor_remove_blk(BlockBackend *blk)
{
    for (DriveInfo **p = &drives; *p; p = &(*p)->next) {
        if ((*p)->blk == blk) {
            DriveInfo *d = *p;
            *p = d->next;
            g_free(d->id);
            g_free(d);
            return;
        }
    }
}

static DriveInfo *drive_of(BlockBackend *blk)
{
    for (DriveInfo *d = drives; d; d = d->next) {
        if (d->blk == blk) {
            return d;
        }
    }
    return nullptr;
}

void blockdev_mark_auto_del(BlockBackend *blk)
{
    DriveInfo *d = drive_of(blk);
    // No block job exists that could still use the drive's node: nothing
    // to cancel first.
    if (d) {
        d->auto_del = true;
    }
}

void blockdev_auto_del(BlockBackend *blk)
{
    DriveInfo *d = drive_of(blk);
    if (d && d->auto_del) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

YDict *drive_parse_options(const char *optstr, Error **errp)
{
    return parse_keyval(optstr, errp);
}

void drive_cleanup_all(void)
{
    while (drives) {
        DriveInfo *d = drives;
        drives = d->next;
        blk_unref(d->blk);
        g_free(d->id);
        g_free(d);
    }
}

// A backend of that name gives its root node (none: no medium), else the
// node of that name.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    if (device) {
        BlockBackend *blk = blk_by_name(device);
        if (blk) {
            BlockDriverState *bs = blk_bs(blk);
            if (!bs) {
                error_setg(errp, "Device '%s' has no medium", device);
            }
            return bs;
        }
    }
    if (node_name) {
        BlockDriverState *bs = bdrv_find_node(node_name);
        if (bs) {
            return bs;
        }
    }
    error_setg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}
