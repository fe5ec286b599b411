// Legacy drives.
#include "block/drive.h"
#include "block/filename.h"
#include "block/activation.h"
#include "block/block_int.h"
#include "block/throttle-groups.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include <glib.h>

#include "block/accounting.h"
#include "block/block-backend.h"
#include "block/block.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/option.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-common.h"
#include "yobject/yobject.h"

// The drives are the named backends that carry a drive record, in the
// order in which they were named: the drive after d (null: the first).
static DriveInfo *drive_next(DriveInfo *d)
{
    // Resumes behind d's own backend and skips backends without a drive record. Since d is read to
    // find the next one, a loop that releases drives can't step with this; drive_cleanup_all walks
    // the backends itself.
    for (BlockBackend *blk = blk_next(d ? d->blk : nullptr); blk; blk = blk_next(blk)) {
        if (DriveInfo *n = blk_legacy_dinfo(blk)) {
            return n;
        }
    }
    return nullptr;
}

// Indexed by BlockInterfaceType. drive_new turns the position of a match straight into the enum
// value, so the order must follow the enum, as must that of if_max_devs and if_error_actions.
static const char *const if_names[IF_COUNT] = {"none", "ide", "scsi", "floppy", "pflash",
                                               "mtd", "sd", "virtio", "xen"};

// Splits "a=b,c=d" into a dictionary of strings; ",," is a literal comma.
static YDict *parse_keyval(const char *s, Error **errp)
{
    // The caller owns the result and releases it or hands it on. On failure the partly filled
    // dictionary is released here and null is returned.
    YDict *d = ydict_new();
    const char *p = s;
    while (*p) {
        const char *eq = strchr(p, '=');
        const char *comma = strchr(p, ',');
        // The '=' has to come before the next comma. For "a,b=c" the first comma precedes it, so
        // the error names 'a' as the parameter without a value.
        if (!eq || (comma && comma < eq)) {
            g_autofree char *key = g_strndup(p, comma ? comma - p : strlen(p));
            error_setg(errp, "Expected '=' after parameter '%s'", key);
            ydict_unref(d);
            return nullptr;
        }
        g_autofree char *key = g_strndup(p, eq - p);
        GString *val = g_string_new(nullptr);
        p = eq + 1;
        // Collects the value up to a single comma. For "file=a,,b,if=none" it appends 'a', turns
        // ",," into one comma, appends 'b' and stops at the next comma, giving "a,b"; "if" is then
        // the next key.
        while (*p) {
            if (*p == ',') {
                if (p[1] == ',') {
                    g_string_append_c(val, ',');
                    p += 2;
                    continue;
                }
                // Steps over the separator, so the outer loop starts at the next key. After a
                // trailing comma it finds the end of the string and finishes without an error.
                p++;
                break;
            }
            g_string_append_c(val, *p++);
        }
        // A repeated key is an error; neither the first nor the last value wins silently. The
        // value buffer is not freed automatically, so this path has to release it.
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

// Reads the option without removing it. It returns def both when the key is absent and when the
// value is bad, so a caller can tell these apart only by the error; take_bool does so with a local
// one.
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
    // Counts up from 0 and stops at the first number that is absent, so the windows have to be
    // numbered without gaps.
    for (unsigned i = 0;; i++) {
        g_autofree char *key = g_strdup_printf("stats-intervals.%u", i);
        const char *v = ydict_get_try_str(d, key);
        if (!v) {
            break;
        }
        char *end = nullptr;
        errno = 0;
        unsigned long long n = g_ascii_strtoull(v, &end, 10);
        // The text must be a whole decimal number from 1 to UINT32_MAX. The explicit test for '-'
        // is needed because strtoull-style parsing accepts a minus sign and wraps the value, and
        // errno catches numbers beyond 64 bits.
        if (!*v || *end || errno || v[0] == '-' || n < 1 || n > UINT32_MAX) {
            error_setg(errp, "Invalid interval length: %s", v);
            return false;
        }
        // g_array_append_val takes the address of its argument and copies one element, so it needs
        // a variable of exactly the array's element type.
        uint32_t len = (uint32_t)n;
        g_array_append_val(intervals, len);
        // Taking the key out keeps it from reaching the node's options, and lets the loop below
        // treat whatever is left as an error.
        ydict_del(d, key);
    }
    // Finds keys the counting did not reach. With "stats-intervals.0" and "stats-intervals.2" the
    // first loop stops at 1, and the key ending in 2 is reported here.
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
    // The middle part of the option key: "bps-read" stands for "throttling.bps-read" and its
    // "-max" and "-max-length" forms.
    const char *name;
    // The slot in ThrottleConfig's buckets that these keys fill.
    BucketType bucket;
} throttle_keys[] = {
    {"bps-total", THROTTLE_BPS_TOTAL},   {"bps-read", THROTTLE_BPS_READ},
    {"bps-write", THROTTLE_BPS_WRITE},   {"iops-total", THROTTLE_OPS_TOTAL},
    {"iops-read", THROTTLE_OPS_READ},    {"iops-write", THROTTLE_OPS_WRITE},
};

// Old spellings, renamed first (old key, new key).
static const char *const drive_renames[][2] = {
    {"iops", "throttling.iops-total"},       {"iops_rd", "throttling.iops-read"},
    {"iops_wr", "throttling.iops-write"},    {"bps", "throttling.bps-total"},
    {"bps_rd", "throttling.bps-read"},       {"bps_wr", "throttling.bps-write"},
    {"iops_max", "throttling.iops-total-max"}, {"iops_rd_max", "throttling.iops-read-max"},
    {"iops_wr_max", "throttling.iops-write-max"}, {"bps_max", "throttling.bps-total-max"},
    {"bps_rd_max", "throttling.bps-read-max"}, {"bps_wr_max", "throttling.bps-write-max"},
    {"iops_size", "throttling.iops-size"},   {"group", "throttling.group"},
    {"readonly", "read-only"},
};

// Reads a decimal number without removing its key. An absent key is a success that leaves *out as
// it was, so callers put the default there first.
static bool parse_number(YDict *d, const char *key, uint64_t *out, Error **errp)
{
    const char *v = ydict_get_try_str(d, key);
    if (!v) {
        return true;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(v, &end, 10);
    // Rejects empty text, trailing characters, overflow and a leading minus, which strtoull would
    // otherwise accept and wrap.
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
    // Must come first: parse_number leaves the fields of absent keys alone, so they keep the
    // values set here.
    throttle_config_init(cfg);
    for (const auto &k : throttle_keys) {
        g_autofree char *avg = g_strdup_printf("throttling.%s", k.name);
        g_autofree char *max = g_strdup_printf("throttling.%s-max", k.name);
        g_autofree char *len = g_strdup_printf("throttling.%s-max-length", k.name);
        LeakyBucket *b = &cfg->buckets[k.bucket];
        // The keys are only read at this point; drive_take_throttle_config removes them once the
        // whole configuration has passed.
        if (!parse_number(d, avg, &b->avg, errp) || !parse_number(d, max, &b->max, errp) ||
            !parse_number(d, len, &b->burst_length, errp)) {
            return false;
        }
    }
    if (!parse_number(d, "throttling.iops-size", &cfg->op_size, errp)) {
        return false;
    }
    // Checked after the last value is in, since validity may depend on how the limits combine.
    return throttle_is_valid(cfg, errp);
}

// Units per bus of each interface type (0: no bus split), whether write
// and read error actions may be set, and whether the default id names the
// medium.
static int if_max_devs[IF_COUNT] = {0, 2, 7, 0, 0, 0, 0, 0, 0};
// In the order of if_names, the entries that are true are none, ide, scsi and virtio. For the
// other types drive_new refuses werror and rerror.
static const bool if_error_actions[IF_COUNT] = {true, true, true, false, false,
                                                false, false, true, false};

// Takes a number option out of d; -1 when absent.
static bool take_int(YDict *d, const char *key, int *out, Error **errp)
{
    // Marks "not given": parse_number leaves it in place when the key is absent, and it becomes -1
    // below.
    uint64_t v = UINT64_MAX;
    if (!parse_number(d, key, &v, errp)) {
        return false;
    }
    // Keeps the cast to int from overflowing. The error text is the same as for a value that is no
    // number.
    if (v != UINT64_MAX && v > INT32_MAX) {
        error_setg(errp, "Parameter '%s' expects a number", key);
        return false;
    }
    *out = v == UINT64_MAX ? -1 : (int)v;
    ydict_del(d, key);
    return true;
}

// An error action ("ignore", "stop", "report" and, for writes, "enospc").
static bool parse_error_action(const char *v, bool is_read, int *out, Error **errp)
{
    // "enospc" is accepted for writes alone; as a read action it falls through to the error at the
    // end. *out is left unchanged on failure, so the caller's default stands.
    if (!strcmp(v, "ignore")) {
        *out = BLOCKDEV_ON_ERROR_IGNORE;
    } else if (!is_read && !strcmp(v, "enospc")) {
        *out = BLOCKDEV_ON_ERROR_ENOSPC;
    } else if (!strcmp(v, "stop")) {
        *out = BLOCKDEV_ON_ERROR_STOP;
    } else if (!strcmp(v, "report")) {
        *out = BLOCKDEV_ON_ERROR_REPORT;
    } else {
        error_setg(errp, "'%s' invalid %s error action", v, is_read ? "read" : "write");
        return false;
    }
    return true;
}

// Walks the named drives and compares all three parts of the address. Null means the place is
// free, which is how drive_place uses it.
DriveInfo *drive_get(BlockInterfaceType type, int bus, int unit)
{
    for (DriveInfo *d = drive_next(nullptr); d; d = drive_next(d)) {
        if (d->type == type && d->bus == bus && d->unit == unit) {
            return d;
        }
    }
    return nullptr;
}

// Where a new drive of the type goes on its buses: index, or bus and unit
// (-1: not given), or the first free unit; false with the error set.
static bool drive_place(BlockInterfaceType type, int bus, int unit, int index, int *pbus,
                        int *punit, Error **errp)
{
    int max_devs = if_max_devs[type];
    // Bus 0 is the default, so an explicit bus=0 passes the index check below just as an absent
    // bus does.
    if (bus < 0) {
        bus = 0;
    }
    if (index >= 0) {
        if (bus != 0 || unit != -1) {
            error_setg(errp, "index cannot be used with bus and unit");
            return false;
        }
        // An index counts through the buses in order. With two units per bus, index 5 is bus 2,
        // unit 1. Without a split it is simply the unit on bus 0.
        if (max_devs) {
            bus = index / max_devs;
            unit = index % max_devs;
        } else {
            unit = index;
        }
    }
    // Looks for the first free unit, starting on the chosen bus and moving to the next when that
    // one is full. With ide units 0 and 1 of bus 0 taken, the result is bus 1, unit 0. Without a
    // split the unit keeps growing on the same bus.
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
    // This concerns a unit given explicitly, since the index and the search stay below max_devs.
    // For ide with two units per bus, unit=2 gives "max is 1".
    if (max_devs && unit >= max_devs) {
        error_setg(errp, "unit %d too big (max is %d)", unit, max_devs - 1);
        return false;
    }
    // Catches a place that was asked for by index or by unit and is already taken. The message
    // shows index=-1 when no index was given.
    if (drive_get(type, bus, unit)) {
        error_setg(errp, "drive with bus=%d, unit=%d (index=%d) exists", bus, unit, index);
        return false;
    }
    *pbus = bus;
    *punit = unit;
    return true;
}

// Moves the old spellings to their new keys and expands "cache".
static bool drive_rename_options(YDict *d, Error **errp)
{
    // For example, "iops=100" becomes "throttling.iops-total=100". Giving both spellings is an
    // error, even when the values agree.
    for (const auto &r : drive_renames) {
        if (!ydict_haskey(d, r[0])) {
            continue;
        }
        if (ydict_haskey(d, r[1])) {
            error_setg(errp, "'%s' and its alias '%s' can't be used at the same time", r[1], r[0]);
            return false;
        }
        // The new key is set before the old one goes, because the value is read from the old
        // entry.
        ydict_put_str(d, r[1], ydict_get_try_str(d, r[0]));
        ydict_del(d, r[0]);
    }
    const char *v = ydict_get_try_str(d, "cache");
    if (v) {
        // A mode is shorthand for three switches. "unsafe", for instance, means writeback on,
        // direct off and no-flush on.
        static const struct {
            const char *mode;
            bool writeback, direct, no_flush;
        } modes[] = {
            {"off", true, true, false},        {"none", true, true, false},
            {"directsync", false, true, false}, {"writeback", true, false, false},
            {"unsafe", true, false, true},     {"writethrough", false, false, false},
        };
        const auto *m = std::find_if(std::begin(modes), std::end(modes),
                                     [v](const auto &x) { return !strcmp(x.mode, v); });
        if (m == std::end(modes)) {
            error_setg(errp, "invalid cache option");
            return false;
        }
        const struct {
            const char *key;
            bool on;
        } derived[] = {{"cache.writeback", m->writeback},
                       {"cache.direct", m->direct},
                       {"cache.no-flush", m->no_flush}};
        // A switch given explicitly wins over the mode: "cache=none,cache.direct=off" keeps direct
        // off and takes the other two from "none".
        for (const auto &k : derived) {
            if (!ydict_haskey(d, k.key)) {
                ydict_put_str(d, k.key, k.on ? "on" : "off");
            }
        }
        // The shorthand must go, because keys left in the dictionary are passed on as options of
        // the node.
        ydict_del(d, "cache");
    }
    return true;
}

// Takes the throttling keys out of d into cfg and checks them.
static bool drive_take_throttle_config(YDict *d, ThrottleConfig *cfg, Error **errp)
{
    // Parsing and checking come before any removal, so a rejected configuration leaves the
    // dictionary as it was.
    if (!drive_throttle_config(d, cfg, errp)) {
        return false;
    }
    for (const auto &k : throttle_keys) {
        // These are the same three forms per bucket that drive_throttle_config read. A form added
        // there has to be removed here too, or it would reach the node's options.
        for (const char *suffix : {"", "-max", "-max-length"}) {
            g_autofree char *key = g_strdup_printf("throttling.%s%s", k.name, suffix);
            ydict_del(d, key);
        }
    }
    ydict_del(d, "throttling.iops-size");
    return true;
}

// Like parse_bool, but removes the key after a valid read. The local error is needed because the
// returned value can't show a failure; on failure the key stays and def is returned.
static bool take_bool(YDict *d, const char *key, bool def, Error **errp)
{
    Error *err = nullptr;
    bool v = parse_bool(d, key, def, &err);
    if (err) {
        error_propagate(errp, err);
        return def;
    }
    ydict_del(d, key);
    return v;
}

// Called by bdrv_iterate_format once per name. The leading space separates the names from the
// heading and from each other.
static void print_format_name(void *opaque, const char *name)
{
    yavo_printf(" %s", name);
}

// The formats there are for read-write use, then those for reading only.
static void print_format_lists(void)
{
    yavo_printf("Supported formats:");
    bdrv_iterate_format(print_format_name, nullptr, false);
    yavo_printf("\nSupported formats (read-only):");
    bdrv_iterate_format(print_format_name, nullptr, true);
    yavo_printf("\n");
    // Pushes the list out at once, as stdout may be buffered when it is not a terminal.
    fflush(stdout);
}

// Describes the options for place, medium and error actions. drive_new does not consult this table
// but picks its keys out by hand, so a row added here has no effect there. The row with a null
// name ends the list.
YavoOptsList drive_legacy_opts = {
    "drive", nullptr, false, {},
    {
        {"bus", YAVO_OPT_NUMBER, "bus number", nullptr},
        {"unit", YAVO_OPT_NUMBER, "unit number (i.e. lun for scsi)", nullptr},
        {"index", YAVO_OPT_NUMBER, "index number", nullptr},
        {"media", YAVO_OPT_STRING, "media type (disk, cdrom)", nullptr},
        {"if", YAVO_OPT_STRING, "interface (ide, scsi, sd, mtd, floppy, pflash, virtio)", nullptr},
        {"file", YAVO_OPT_STRING, "file name", nullptr},
        {"read-only", YAVO_OPT_BOOL, "open drive file as read-only", nullptr},
        {"rerror", YAVO_OPT_STRING, "read error action", nullptr},
        {"werror", YAVO_OPT_STRING, "write error action", nullptr},
        {"copy-on-read", YAVO_OPT_BOOL, "copy read data from backing file into image file", nullptr},
        {nullptr},
    },
};

// Describes the backend options under their new spellings, as drive_rename_options leaves them. It
// has the same list name as the table above and repeats read-only, copy-on-read, rerror and
// werror. Some rows, such as detect-zeroes, have no handling in drive_new and travel on with the
// node's options.
YavoOptsList drive_common_opts = {
    "drive", nullptr, false, {},
    {
        {"snapshot", YAVO_OPT_BOOL, "enable/disable snapshot mode", nullptr},
        {"aio", YAVO_OPT_STRING, "host AIO implementation (threads, native, io_uring)", nullptr},
        {"cache.writeback", YAVO_OPT_BOOL, "Enable writeback mode", nullptr},
        {"format", YAVO_OPT_STRING, "disk format (raw, qcow2, ...)", nullptr},
        {"rerror", YAVO_OPT_STRING, "read error action", nullptr},
        {"werror", YAVO_OPT_STRING, "write error action", nullptr},
        {"read-only", YAVO_OPT_BOOL, "open drive file as read-only", nullptr},
        {"throttling.iops-total", YAVO_OPT_NUMBER, "limit total I/O operations per second", nullptr},
        {"throttling.iops-read", YAVO_OPT_NUMBER, "limit read operations per second", nullptr},
        {"throttling.iops-write", YAVO_OPT_NUMBER, "limit write operations per second", nullptr},
        {"throttling.bps-total", YAVO_OPT_NUMBER, "limit total bytes per second", nullptr},
        {"throttling.bps-read", YAVO_OPT_NUMBER, "limit read bytes per second", nullptr},
        {"throttling.bps-write", YAVO_OPT_NUMBER, "limit write bytes per second", nullptr},
        {"throttling.iops-total-max", YAVO_OPT_NUMBER, "I/O operations burst", nullptr},
        {"throttling.iops-read-max", YAVO_OPT_NUMBER, "I/O operations read burst", nullptr},
        {"throttling.iops-write-max", YAVO_OPT_NUMBER, "I/O operations write burst", nullptr},
        {"throttling.bps-total-max", YAVO_OPT_NUMBER, "total bytes burst", nullptr},
        {"throttling.bps-read-max", YAVO_OPT_NUMBER, "total bytes read burst", nullptr},
        {"throttling.bps-write-max", YAVO_OPT_NUMBER, "total bytes write burst", nullptr},
        {"throttling.iops-total-max-length", YAVO_OPT_NUMBER,
         "length of the iops-total-max burst period, in seconds", nullptr},
        {"throttling.iops-read-max-length", YAVO_OPT_NUMBER,
         "length of the iops-read-max burst period, in seconds", nullptr},
        {"throttling.iops-write-max-length", YAVO_OPT_NUMBER,
         "length of the iops-write-max burst period, in seconds", nullptr},
        {"throttling.bps-total-max-length", YAVO_OPT_NUMBER,
         "length of the bps-total-max burst period, in seconds", nullptr},
        {"throttling.bps-read-max-length", YAVO_OPT_NUMBER,
         "length of the bps-read-max burst period, in seconds", nullptr},
        {"throttling.bps-write-max-length", YAVO_OPT_NUMBER,
         "length of the bps-write-max burst period, in seconds", nullptr},
        {"throttling.iops-size", YAVO_OPT_NUMBER, "when limiting by iops max size of an I/O in bytes", nullptr},
        {"throttling.group", YAVO_OPT_STRING, "name of the block throttling group", nullptr},
        {"copy-on-read", YAVO_OPT_BOOL, "copy read data from backing file into image file", nullptr},
        {"detect-zeroes", YAVO_OPT_STRING, "try to optimize zero writes (off, on, unmap)", nullptr},
        {"stats-account-invalid", YAVO_OPT_BOOL, "whether to account for invalid I/O operations in the statistics",
         nullptr},
        {"stats-account-failed", YAVO_OPT_BOOL, "whether to account for failed I/O operations in the statistics",
         nullptr},
        {nullptr},
    },
};

// Builds a drive from its option string. Each stage removes the keys it understands, and what is
// left in d goes to blk_new_open as options of the node. So a key handled here must also be
// deleted here. The result is null on failure, and also after a format listing, where no error is
// set.
DriveInfo *drive_new(const char *optstr, Error **errp)
{
    bdrv_init();
    YDict *d = parse_keyval(optstr, errp);
    if (!d) {
        return nullptr;
    }
    Error *err = nullptr;
    DriveInfo *dinfo = nullptr;
    BlockBackend *blk = nullptr;
    int flags = 0;
    BlockInterfaceType type = IF_IDE;
    // These variables are declared ahead of the first goto, because C++ does not allow a jump to
    // out past an initialisation in the same scope.
    bool cdrom = false, read_only, copy_on_read, snapshot, write_cache;
    int bus, unit, index, max_devs;
    // The defaults when rerror and werror are absent: report read errors, and treat write errors
    // with the enospc action.
    int on_read_error = BLOCKDEV_ON_ERROR_REPORT, on_write_error = BLOCKDEV_ON_ERROR_ENOSPC;
    g_autofree char *id = nullptr;
    g_autofree char *file = nullptr;
    g_autofree char *werror = nullptr;
    g_autofree char *rerror = nullptr;
    g_autofree char *group = nullptr;
    const char *v;
    ThrottleConfig throttle_cfg;
    // Auto stands for "not given" and is passed on as such to block_acct_setup.
    int account_invalid = ON_OFF_AUTO_AUTO, account_failed = ON_OFF_AUTO_AUTO;
    GArray *stats_intervals = g_array_new(FALSE, FALSE, sizeof(uint32_t));

    // Has to run first: the rest of the function looks for the new spellings only, so "readonly"
    // or "iops" would otherwise be missed.
    if (!drive_rename_options(d, errp)) {
        goto out;
    }
    if ((v = ydict_get_try_str(d, "id"))) {
        if (!id_wellformed(v)) {
            error_setg(errp, "Parameter 'id' expects an identifier");
            goto out;
        }
        // Looks among the drives alone. A clash with another name can still surface when
        // monitor_add_blk is called at the end.
        if (drive_get_by_id(v)) {
            error_setg(errp, "Duplicate ID '%s' for drive", v);
            goto out;
        }
        // Copied before the deletion, since v points into the dictionary. The other text options
        // below follow the same order.
        id = g_strdup(v);
        ydict_del(d, "id");
    }

    // Where the drive sits: interface, bus, unit and medium.
    if (!take_int(d, "bus", &bus, errp) || !take_int(d, "unit", &unit, errp) ||
        !take_int(d, "index", &index, errp)) {
        goto out;
    }
    // "disk" is the default and needs no flag; other words besides "cdrom" are errors.
    if ((v = ydict_get_try_str(d, "media"))) {
        if (!strcmp(v, "cdrom")) {
            cdrom = true;
        } else if (strcmp(v, "disk")) {
            error_setg(errp, "'%s' invalid media", v);
            goto out;
        }
        ydict_del(d, "media");
    }
    // A cdrom is read-only whatever the option says. take_bool stands on the left of the || so
    // that the key is checked and removed in that case too.
    read_only = take_bool(d, "read-only", false, &err) || cdrom;
    copy_on_read = take_bool(d, "copy-on-read", false, &err);
    if (err) {
        error_propagate(errp, err);
        goto out;
    }
    // Copying on read writes to the image, which a read-only drive can't do. The request is
    // dropped with a warning and the drive is still created.
    if (read_only && copy_on_read) {
        warn_report("disabling copy-on-read on read-only drive");
        copy_on_read = false;
    }
    if ((v = ydict_get_try_str(d, "if"))) {
        int i;
        for (i = 0; i < IF_COUNT && strcmp(if_names[i], v); i++) {
        }
        // The search ran off the end of if_names, so the name is unknown. Otherwise i is the enum
        // value.
        if (i == IF_COUNT) {
            error_setg(errp, "unsupported bus type '%s'", v);
            goto out;
        }
        type = (BlockInterfaceType)i;
        ydict_del(d, "if");
    }
    max_devs = if_max_devs[type];
    // Bus, unit and index are -1 where not given. On success bus and unit hold the final place,
    // from which the default id is then built.
    if (!drive_place(type, bus, unit, index, &bus, &unit, errp)) {
        goto out;
    }
    if (!id) {
        const char *suffix = "";
        // Only ide and scsi ids tell the medium; for the other types the suffix stays empty.
        if (type == IF_IDE || type == IF_SCSI) {
            suffix = cdrom ? "-cd" : "-hd";
        }
        // Named after where it sits: ide0-hd1, scsi0-cd3, floppy0, none1.
        id = max_devs ? g_strdup_printf("%s%i%s%i", if_names[type], bus, suffix, unit)
                      : g_strdup_printf("%s%s%i", if_names[type], suffix, unit);
        // The place is free, but a drive elsewhere may have been given this very name as its
        // explicit id.
        if (drive_get_by_id(id)) {
            error_setg(errp, "Duplicate ID '%s' for drive", id);
            goto out;
        }
    }
    // The action is only copied here, after checking that the interface supports one. Its text is
    // parsed further down, once the format option has been dealt with.
    if ((v = ydict_get_try_str(d, "werror"))) {
        if (!if_error_actions[type]) {
            error_setg(errp, "werror is not supported by this bus type");
            goto out;
        }
        werror = g_strdup(v);
        ydict_del(d, "werror");
    }
    if ((v = ydict_get_try_str(d, "rerror"))) {
        if (!if_error_actions[type]) {
            error_setg(errp, "rerror is not supported by this bus type");
            goto out;
        }
        rerror = g_strdup(v);
        ydict_del(d, "rerror");
    }
    // Taken out so that the later size check on d sees the node's own options and not the file
    // name.
    if ((v = ydict_get_try_str(d, "file"))) {
        file = g_strdup(v);
        ydict_del(d, "file");
    }

    // What the backend does: snapshot mode, statistics, write cache, I/O
    // mode, limits, format and error actions.
    snapshot = take_bool(d, "snapshot", false, &err);
    // The key is tested first so that an absent option stays auto instead of turning into the
    // default of true. The checks of err skip further parsing once one option has failed.
    if (!err && ydict_haskey(d, "stats-account-invalid")) {
        account_invalid =
            take_bool(d, "stats-account-invalid", true, &err) ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    if (!err && ydict_haskey(d, "stats-account-failed")) {
        account_failed =
            take_bool(d, "stats-account-failed", true, &err) ? ON_OFF_AUTO_ON : ON_OFF_AUTO_OFF;
    }
    // The write cache is on unless switched off. The value true after an error is a filler, as the
    // next check leaves the function.
    write_cache = err ? true : take_bool(d, "cache.writeback", true, &err);
    if (err) {
        error_propagate(errp, err);
        goto out;
    }
    if (!drive_stats_intervals(d, stats_intervals, errp)) {
        goto out;
    }
    // "threads" is the default and sets no flag.
    if ((v = ydict_get_try_str(d, "aio"))) {
        if (!strcmp(v, "native")) {
            flags |= BDRV_O_NATIVE_AIO;
        } else if (strcmp(v, "threads")) {
            error_setg(errp, "invalid aio option");
            goto out;
        }
        ydict_del(d, "aio");
    }
    // Taken out separately because drive_take_throttle_config handles the limits and not the group
    // name.
    if ((v = ydict_get_try_str(d, "throttling.group"))) {
        group = g_strdup(v);
        ydict_del(d, "throttling.group");
    }
    if (!drive_take_throttle_config(d, &throttle_cfg, errp)) {
        goto out;
    }
    if ((v = ydict_get_try_str(d, "format"))) {
        // A request for help prints the lists and leaves with null and no error, so a caller can't
        // treat null alone as a failure.
        if (!strcmp(v, "?") || !strcmp(v, "help")) {
            print_format_lists();
            goto out;
        }
        if (ydict_haskey(d, "driver")) {
            error_setg(errp, "Cannot specify both 'driver' and 'format'");
            goto out;
        }
        // From here on "format" is just another name for "driver". Giving both was refused above,
        // so nothing is overwritten.
        ydict_put_str(d, "driver", v);
        ydict_del(d, "format");
    }
    if ((werror && !parse_error_action(werror, false, &on_write_error, errp)) ||
        (rerror && !parse_error_action(rerror, true, &on_read_error, errp))) {
        goto out;
    }
    if (snapshot) {
        // Writes go to a temporary overlay; the image is only read.
        flags |= BDRV_O_SNAPSHOT;
    }
    if (copy_on_read) {
        // Reads copy what they find in the backing chain into the image.
        flags |= BDRV_O_COPY_ON_READ;
    }

    // By now the options handled above are gone from d, so an empty d and no file name mean that
    // no node was described at all.
    if ((!file || !*file) && !ydict_size(d)) {
        // An empty drive: a removable medium may be inserted later, and
        // opened read-write unless the drive is read-only. Until then the
        // backend asks nothing of a node.
        blk = blk_new(0, BLK_PERM_ALL);
        // Remembers the mode for a medium that comes later, since no node exists yet to carry the
        // flags.
        blk_get_root_state(blk)->open_flags = flags | (read_only ? 0 : BDRV_O_RDWR);
    } else {
        const char *driver = ydict_get_try_str(d, "driver");
        // Stays null when no driver was given or the name is not a known format; the file name is
        // then passed on as a plain "filename".
        const BlockNodeDriver *drv = driver ? bdrv_find_format(driver) : nullptr;
        if (!read_only) {
            flags |= BDRV_O_RDWR;
        }
        flags |= bdrv_open_inactive_flag();
        ydict_put_str(d, "read-only", read_only ? "on" : "off");
        // Fills in just the missing switches, so values set explicitly or derived from "cache"
        // survive.
        for (const char *key : {"cache.direct", "cache.no-flush"}) {
            if (!ydict_haskey(d, key)) {
                ydict_put_str(d, key, "off");
            }
        }
        // An image the host lets us only read opens read-only.
        if (!ydict_haskey(d, "auto-read-only")) {
            ydict_put_str(d, "auto-read-only", "on");
        }
        const char *open_name = nullptr;
        if (file && g_str_has_prefix(file, "json:")) {
            // The name carries the node's options; the open reads them.
            open_name = file;
        } else if (file && *file) {
            // Decides whether the name belongs to this node or to one below it. With
            // "file=a.img,format=raw" the raw driver is no protocol, so the name goes to
            // "file.filename" and its protocol to "file.driver". If the options already describe
            // the file node, this branch is skipped.
            if (drv && !drv->protocol && !ydict_haskey(d, "file") &&
                !ydict_haskey(d, "file.filename")) {
                // A format over the named file (or what its protocol
                // prefix names).
                g_autofree char *path = nullptr;
                const char *proto = bdrv_find_protocol(file, &path, errp);
                if (!proto) {
                    goto out;
                }
                // A protocol chosen explicitly wins over the one found from the name.
                if (!ydict_haskey(d, "file.driver")) {
                    ydict_put_str(d, "file.driver", proto);
                }
                ydict_put_str(d, "file.filename", path);
            } else if (ydict_haskey(d, "filename")) {
                // The name would have to go into "filename", which the options already set.
                error_setg(errp, "Can't specify 'file' and 'filename' options at the same time");
                goto out;
            } else {
                // A protocol driver, or no driver: the format is probed.
                ydict_put_str(d, "filename", file);
            }
        }
        blk = blk_new_open(open_name, d, flags, errp);
        // The open has taken the dictionary over, whether it succeeded or not. Clearing d keeps
        // the exit path from releasing it a second time.
        d = nullptr;
        if (!blk) {
            goto out;
        }
    }
    // Statistics the devices feed: what counts, and the latency windows.
    if (!block_acct_setup(blk_get_stats(blk), account_invalid, account_failed,
                          (const uint32_t *)stats_intervals->data, stats_intervals->len, errp)) {
        // Until the drive is complete nothing else looks after the backend, so a failure after its
        // creation has to drop the reference by hand.
        blk_unref(blk);
        goto out;
    }
    // Without limits the backend joins no throttle group, even if a group was named. With limits,
    // the drive's id serves as the group name when none was given.
    if (throttle_enabled(&throttle_cfg)) {
        blk_io_limits_enable(blk, group ? group : id);
        blk_set_io_limits(blk, &throttle_cfg);
    }
    // Gives the backend its name. drive_next walks named backends, so the drive would not be found
    // without this step.
    if (!monitor_add_blk(blk, id, errp)) {
        blk_unref(blk);
        goto out;
    }
    // Zeroed, so flags not set below, such as auto_del and is_default, start as false.
    dinfo = g_new0(DriveInfo, 1);
    dinfo->id = g_strdup(id);
    dinfo->type = type;
    dinfo->bus = bus;
    dinfo->unit = unit;
    // On the other interfaces media=cdrom still makes the drive read-only, but the record does not
    // call it a cdrom.
    dinfo->is_cdrom =
        cdrom && (type == IF_NONE || type == IF_IDE || type == IF_SCSI || type == IF_XEN);
    dinfo->blk = blk;
    // Keeps the place the option came from, so that drive_report_orphaned can point its message
    // there later.
    loc_save(&dinfo->loc);
    // From here on the backend counts as a drive: drive_next and the lookups recognise it by this
    // record.
    blk_set_legacy_dinfo(blk, dinfo);
    blk_set_enable_write_cache(blk, write_cache);
    blk_set_on_error(blk, on_read_error, on_write_error);
// Success and failure both end here. dinfo is still null unless the whole setup went through, and
// d is still set when no open took it over, as for an empty drive.
out:
    g_array_free(stats_intervals, TRUE);
    if (d) {
        ydict_unref(d);
    }
    return dinfo;
}

// Null means either that no backend has this name or that the one that has it carries no drive
// record.
DriveInfo *drive_get_by_id(const char *id)
{
    BlockBackend *blk = blk_by_name(id);
    return blk ? blk_legacy_dinfo(blk) : nullptr;
}

// Frees the record and its id but leaves the backend alone. Null is accepted.
void drive_info_del(DriveInfo *dinfo)
{
    if (dinfo) {
        g_free(dinfo->id);
        g_free(dinfo);
    }
}

// Uses the same mapping as drive_place: with seven units per bus, scsi index 9 is bus 1, unit 2.
// An index finds the right drive only while the split stays as it was when the drive was placed.
DriveInfo *drive_get_by_index(BlockInterfaceType type, int index)
{
    int max_devs = if_max_devs[type];
    return max_devs ? drive_get(type, index / max_devs, index % max_devs) : drive_get(type, 0, index);
}

// Changes the units per bus of a type, where zero or less means "keep the default". It must run
// before the first drive of that type is created, because existing drives were placed with the old
// split; otherwise the process exits.
void override_max_devs(BlockInterfaceType type, int max_devs)
{
    if (max_devs <= 0) {
        return;
    }
    for (DriveInfo *d = drive_next(nullptr); d; d = drive_next(d)) {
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

// Returns -1 when the type has no drives, so a caller can loop from 0 up to the result.
int drive_get_max_bus(BlockInterfaceType type)
{
    int max_bus = -1;
    for (DriveInfo *d = drive_next(nullptr); d; d = drive_next(d)) {
        if (d->type == type && d->bus > max_bus) {
            max_bus = d->bus;
        }
    }
    return max_bus;
}

// Prefers the name of the first backend whose root is this node. A node further down a chain, or
// one without a named backend, gives its node name.
const char *bdrv_get_device_or_node_name(const BlockDriverState *bs)
{
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        if (blk_bs(blk) == bs) {
            return blk_name(blk);
        }
    }
    return bs->node_name;
}

// Sets the mark that blockdev_auto_del acts on later. A backend without a drive record is left as
// it is.
void blockdev_mark_auto_del(BlockBackend *blk)
{
    DriveInfo *d = blk_legacy_dinfo(blk);
    // No block job exists that could still use the drive's node: nothing
    // to cancel first.
    if (d) {
        d->auto_del = true;
    }
}

// Does nothing unless blockdev_mark_auto_del ran before. The name is removed first, while the
// reference dropped afterwards still keeps the backend alive.
void blockdev_auto_del(BlockBackend *blk)
{
    DriveInfo *d = blk_legacy_dinfo(blk);
    if (d && d->auto_del) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

// Reports the drives that no device has picked up and returns whether there were any. Default
// drives are skipped, as are the types none, virtio and xen.
bool drive_report_orphaned(void)
{
    bool orphans = false;
    Location loc;
    // Pushes a location that the loop can overwrite with that of each orphan, so error_report
    // names the option at fault. The pop at the end puts the caller's location back.
    loc_push_none(&loc);
    for (DriveInfo *d = drive_next(nullptr); d; d = drive_next(d)) {
        if (d->is_default || d->type == IF_NONE || d->type == IF_VIRTIO || d->type == IF_XEN ||
            blk_get_attached_dev(d->blk)) {
            continue;
        }
        loc_restore(&d->loc);
        error_report("machine type does not support if=%s,bus=%d,unit=%d", if_names[d->type],
                     d->bus, d->unit);
        orphans = true;
    }
    loc_pop(&loc);
    return orphans;
}

// Exits after the full report, so the user sees all orphaned drives in one run.
void drive_check_orphaned(void)
{
    if (drive_report_orphaned()) {
        exit(1);
    }
}

// Gives the raw options as written: old spellings are not renamed and "cache" is not expanded. The
// caller owns the result.
YDict *drive_parse_options(const char *optstr, Error **errp)
{
    return parse_keyval(optstr, errp);
}

void drive_cleanup_all(void)
{
    BlockBackend *next;
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = next) {
        // Fetched before the removal, because afterwards blk may be gone or no longer in the list.
        // Backends without a drive record are passed over and keep their name.
        next = blk_next(blk);
        if (blk_legacy_dinfo(blk)) {
            // A device that still holds the drive takes the drive's
            // reference over: releasing the device drops both.
            bool held = blk_get_attached_dev(blk);
            monitor_remove_blk(blk);
            if (!held) {
                blk_unref(blk);
            }
        }
    }
}

// A backend of that name gives its root node (none: no medium), else the
// node of that name.
BlockDriverState *bdrv_lookup_bs(const char *device, const char *node_name, Error **errp)
{
    // The backend name comes first. A backend without a medium ends the search with an error, even
    // if node_name would have matched a node.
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
    // Reached when neither name matched or none was given. Absent names are shown as empty text,
    // since a null pointer must not be printed with %s.
    error_setg(errp, "Cannot find device='%s' nor node-name='%s'", device ? device : "",
               node_name ? node_name : "");
    return nullptr;
}
