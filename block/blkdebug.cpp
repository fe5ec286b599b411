// The "blkdebug" filter: between a node and its "image" child it injects
// errors into chosen requests, keeps a small state machine driven by the
// debug events its parents raise on it, and suspends requests at named
// breakpoints until they are resumed. Rules come from a configuration
// file ("config": [inject-error] and [set-state] sections) and from the
// "inject-error" and "set-state" options.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "block/blockdev-cmds.h"
#include "block/graph-lock.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/option.h"
#include "util/thread.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// Debug events and requests meet here through two lists of rules. An event raised on the node
// walks that event's own list, where rules that fit the current state arm injections, change the
// state or park the calling coroutine. Reads, writes, discards, flushes and status queries then
// look through the armed list in rule_check, and go on to the child only when no rule claims them.
// The state's lock guards both lists, the state number and the parked requests, and is released
// before a coroutine yields, sleeps or is woken. Opening reads the rules before it opens the
// child, and raises the "none" event last.
enum { ACTION_INJECT_ERROR, ACTION_SET_STATE, ACTION_SUSPEND };

// Owned by its event's list from the moment it is linked in; the armed list only borrows it.
typedef struct BlkdebugRule {
    int event;
    int action;
    // State the node must be in for the rule to act; 0 fits any state.
    int state;
    // Positive errno value; rule_check returns it negated.
    int error;
    bool immediately;
    bool once;
    // Byte offset a request must cover, or -1 for a request at any offset.
    int64_t offset;
    int64_t delay_ns;
    uint64_t iotype_mask;
    int new_state;
    // Set for breakpoints alone and null in the other rules, so check the action before comparing
    // it.
    char *tag;
    struct BlkdebugRule *next;         // in its event's list
    struct BlkdebugRule *active_next;  // in the armed list
    bool active;
} BlkdebugRule;

// A coroutine parked at a breakpoint. The entry is unlinked and freed by the resume that wakes it,
// so one entry stands for one wake-up.
typedef struct BlkdebugSuspendedReq {
    Coroutine *co;
    char *tag;
    struct BlkdebugSuspendedReq *next;
} BlkdebugSuspendedReq;

// Per-node state. The lists and the state number are used under the lock once the node is open.
typedef struct BDRVBlkdebugState {
    // Zero means the option was not given, and the limit is left as it was.
    uint64_t align, max_transfer;
    char *config_file;
    int state;
    BlkdebugRule *rules[BLKDEBUG_EVENT__MAX];
    // Injections armed by the latest event that had a matching one; they stay in force until
    // another such event replaces them.
    BlkdebugRule *active_rules;
    BlkdebugSuspendedReq *suspended_reqs;
    YavoMutex lock;
} BDRVBlkdebugState;

// Block status is left out, so a rule without "iotype" does not make status queries fail; it has
// to be named.
static const uint64_t DEFAULT_IOTYPE_MASK = (1u << BLKDEBUG_IO_TYPE_READ) | (1u << BLKDEBUG_IO_TYPE_WRITE) |
                                            (1u << BLKDEBUG_IO_TYPE_WRITE_ZEROES) |
                                            (1u << BLKDEBUG_IO_TYPE_DISCARD) | (1u << BLKDEBUG_IO_TYPE_FLUSH);

// A key of a rule's section: a string (configuration file, dotted
// options) or a typed value (structured options).
static bool rule_int(YDict *d, const char *key, int64_t def, int64_t *out, Error **errp)
{
    YObject *v = ydict_get(d, key);
    if (!v) {
        *out = def;
        return true;
    }
    if (yobject_type(v) == YTYPE_YNUM) {
        *out = ynum_get_int(yobject_to_ynum(v));
        return true;
    }
    if (yobject_type(v) == YTYPE_YSTRING) {
        char *end;
        const char *str = ystring_get_str(yobject_to_ystring(v));
        // Base 0 accepts decimal, 0x hexadecimal and leading-0 octal: "0x10" gives 16 and "010"
        // gives 8. The check below rejects an empty string and trailing text such as "5x".
        long long n = strtoll(str, &end, 0);
        if (*str && !*end) {
            *out = n;
            return true;
        }
    }
    error_setg(errp, "Parameter '%s' expects a number", key);
    return false;
}

// A missing key reads as false and succeeds.
static bool rule_bool(YDict *d, const char *key, bool *out, Error **errp)
{
    YObject *v = ydict_get(d, key);
    *out = false;
    if (!v) {
        return true;
    }
    if (yobject_type(v) == YTYPE_YBOOL) {
        *out = ybool_get_bool(yobject_to_ybool(v));
        return true;
    }
    // A value that is neither boolean nor string becomes "", which matches none of the words below
    // and so ends in the error.
    const char *s = yobject_type(v) == YTYPE_YSTRING ? ystring_get_str(yobject_to_ystring(v)) : "";
    if (!strcmp(s, "on") || !strcmp(s, "true")) {
        *out = true;
        return true;
    }
    if (!strcmp(s, "off") || !strcmp(s, "false")) {
        return true;
    }
    error_setg(errp, "Parameter '%s' expects 'on' or 'off'", key);
    return false;
}

// Builds one rule from its section and links it at the head of its event's list. Until it is
// linked the rule belongs to this function, so each failure after the allocation has to free it.
static int add_rule(BDRVBlkdebugState *s, YDict *d, int action, Error **errp)
{
    const char *event_name = ydict_get_try_str(d, "event");
    if (!event_name) {
        error_setg(errp, "Missing event name for rule");
        return -EINVAL;
    }
    int event = yapi_enum_parse(&BlkdebugEvent_lookup, event_name, -1, errp);
    if (event < 0) {
        return -EINVAL;
    }
    int64_t state, v;
    if (!rule_int(d, "state", 0, &state, errp)) {
        return -EINVAL;
    }
    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = event;
    rule->action = action;
    rule->state = (int)state;
    if (action == ACTION_INJECT_ERROR) {
        int64_t sector;
        if (!rule_int(d, "errno", EIO, &v, errp) || !rule_bool(d, "once", &rule->once, errp) ||
            !rule_bool(d, "immediately", &rule->immediately, errp) ||
            !rule_int(d, "delay-ns", 0, &rule->delay_ns, errp) || !rule_int(d, "sector", -1, &sector, errp)) {
            g_free(rule);
            return -EINVAL;
        }
        rule->error = (int)v;
        // -1 must stay -1, because it is the mark for any offset; scaled it would be -512 and
        // match nothing. Sector 2176 becomes byte 1114112, the start of the 64 KiB cluster 17.
        rule->offset = sector == -1 ? -1 : sector * 512;
        rule->iotype_mask = DEFAULT_IOTYPE_MASK;
        if (const char *iotype = ydict_get_try_str(d, "iotype")) {
            int t = yapi_enum_parse(&BlkdebugIOType_lookup, iotype, -1, errp);
            if (t < 0) {
                g_free(rule);
                return -EINVAL;
            }
            // A named type replaces the default mask, so the rule then applies to that one type.
            rule->iotype_mask = UINT64_C(1) << t;
        }
    } else {
        // Without "new_state" the node goes to state 0, where only rules that fit any state still
        // act.
        if (!rule_int(d, "new_state", 0, &v, errp)) {
            g_free(rule);
            return -EINVAL;
        }
        rule->new_state = (int)v;
    }
    yavo_mutex_lock(&s->lock);
    // Adding at the head reverses the order of the rules. The event walk pushes matches onto the
    // armed list and reverses them again, so of two injections armed by one event, the one added
    // first is tried first.
    rule->next = s->rules[event];
    s->rules[event] = rule;
    yavo_mutex_unlock(&s->lock);
    return 0;
}

// Carries the result out of config_section, which returns nothing itself.
typedef struct ConfigCtx {
    BDRVBlkdebugState *s;
    int ret;
} ConfigCtx;

static void config_section(const char *group, YDict *d, void *opaque, Error **errp)
{
    ConfigCtx *c = (ConfigCtx *)opaque;
    // After one bad section the rest are skipped, so errp keeps the first error.
    if (c->ret < 0) {
        return;
    }
    if (!strcmp(group, "inject-error")) {
        c->ret = add_rule(c->s, d, ACTION_INJECT_ERROR, errp);
    } else if (!strcmp(group, "set-state")) {
        c->ret = add_rule(c->s, d, ACTION_SET_STATE, errp);
    } else {
        error_setg(errp, "Unknown section '%s'", group);
        c->ret = -EINVAL;
    }
}

// The rules given as options: a list of records, or "KEY.N.field" keys.
static int rules_from_options(BDRVBlkdebugState *s, YDict *options, const char *key, int action,
                              Error **errp)
{
    int ret = 0;
    if (YObject *v = ydict_get(options, key)) {
        if (yobject_type(v) == YTYPE_YLIST) {
            // Stops at the first rule that fails; rules already added stay in the state and are
            // freed by the close that blkdebug_open runs on failure.
            for (const YListEntry *e = ylist_first(yobject_to_ylist(v)); e && !ret; e = ylist_next(e)) {
                YObject *item = ylist_entry_obj(e);
                if (yobject_type(item) != YTYPE_YDICT) {
                    error_setg(errp, "Invalid parameter '%s'", key);
                    return -EINVAL;
                }
                ret = add_rule(s, yobject_to_ydict(item), action, errp);
            }
        }
        ydict_del(options, key);
    }
    // Dotted keys are numbered from 0 without gaps: the first index that has no keys ends the
    // loop. The sub-dictionary is released on both ways out.
    for (int i = 0; !ret; i++) {
        g_autofree char *prefix = g_strdup_printf("%s.%d.", key, i);
        YDict *sub = nullptr;
        ydict_extract_subydict(options, &sub, prefix);
        if (!ydict_size(sub)) {
            ydict_unref(sub);
            break;
        }
        ret = add_rule(s, sub, action, errp);
        ydict_unref(sub);
    }
    return ret;
}

// Applies the rules of one event. It has to run in a coroutine if a breakpoint may be set on the
// event, since a hit yields the caller.
static void blkdebug_co_debug_event(BlockDriverState *bs, int event)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    assert((int)event >= 0 && event < BLKDEBUG_EVENT__MAX);
    int suspends = 0;
    BlkdebugSuspendedReq *mine[16];
    yavo_mutex_lock(&s->lock);
    // The new state is gathered here and stored after the walk, so each rule is matched against
    // the state the event found. With state 1, a rule 1 to 2 and a rule 2 to 3 on the same event
    // leave the state at 2, whatever their order.
    int new_state = s->state;
    bool injected = false;
    for (BlkdebugRule **p = &s->rules[event]; *p;) {
        BlkdebugRule *rule = *p;
        if (rule->state && rule->state != s->state) {
            p = &rule->next;
            continue;
        }
        switch (rule->action) {
        case ACTION_INJECT_ERROR:
            // The first matching injection empties the old armed list, and further matches of the
            // same event join it. An event without a matching injection leaves the armed list
            // alone, so an error armed by a write can still hit a later flush.
            if (!injected) {
                for (BlkdebugRule *r = s->active_rules; r; r = r->active_next) {
                    r->active = false;
                }
                s->active_rules = nullptr;
                injected = true;
            }
            rule->active_next = s->active_rules;
            rule->active = true;
            s->active_rules = rule;
            break;
        case ACTION_SET_STATE:
            new_state = rule->new_state;
            break;
        case ACTION_SUSPEND: {
            // A breakpoint fires once.
            *p = rule->next;
            // The parked request gets its own copy of the tag, because the rule is freed right
            // below.
            BlkdebugSuspendedReq *r = g_new0(BlkdebugSuspendedReq, 1);
            r->co = yavo_coroutine_self();
            r->tag = g_strdup(rule->tag);
            r->next = s->suspended_reqs;
            s->suspended_reqs = r;
            // Standard output carries the machine protocol: the notice
            // goes to standard error.
            fprintf(stderr, "blkdebug: Suspended request '%s'\n", r->tag);
            g_free(rule->tag);
            g_free(rule);
            if (suspends < 16) {
                mine[suspends] = r;
            }
            suspends++;
            // Unlinking already made the pointer refer to the next rule, so the advance at the
            // bottom of the loop must be skipped.
            continue;
        }
        }
        p = &rule->next;
    }
    s->state = new_state;
    yavo_mutex_unlock(&s->lock);
    (void)mine;
    // One yield for each breakpoint hit, since each entry is woken separately: two breakpoints on
    // one event take two resumes. The lock is released by now, as resuming needs it.
    while (suspends-- > 0) {
        yavo_coroutine_yield();
    }
}

// Returns 0 when the request may go on to the child, or the negative errno of the first armed rule
// that matches both type and range. It may sleep or yield before it returns an error, so callers
// must be in a coroutine.
static int rule_check(BlockDriverState *bs, int64_t offset, int64_t bytes, int iotype)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    yavo_mutex_lock(&s->lock);
    BlkdebugRule *rule = nullptr;
    for (BlkdebugRule *r = s->active_rules; r; r = r->active_next) {
        if (!(r->iotype_mask & (UINT64_C(1) << iotype))) {
            continue;
        }
        // The rule's byte must lie inside the request: byte 1114112 matches a request of 65536
        // bytes at 1114112, but not one that ends there. A request of zero bytes matches only
        // rules without a sector.
        if (r->offset == -1 || (bytes && r->offset >= offset && r->offset < offset + bytes)) {
            rule = r;
            break;
        }
    }
    if (!rule) {
        yavo_mutex_unlock(&s->lock);
        return 0;
    }
    // Copied out under the lock, because a "once" rule is freed below and another request could
    // free this one after the unlock.
    int error = rule->error;
    bool immediately = rule->immediately;
    int64_t delay_ns = rule->delay_ns;
    // A one-shot rule is on two lists, and has to leave both before it is freed. Doing so under
    // the same lock as the match means no second request can use it.
    if (rule->once) {
        for (BlkdebugRule **p = &s->active_rules; *p; p = &(*p)->active_next) {
            if (*p == rule) {
                *p = rule->active_next;
                break;
            }
        }
        for (BlkdebugRule **p = &s->rules[rule->event]; *p; p = &(*p)->next) {
            if (*p == rule) {
                *p = rule->next;
                break;
            }
        }
        g_free(rule);
    }
    yavo_mutex_unlock(&s->lock);
    if (delay_ns) {
        yavo_co_sleep_ns(YAVO_CLOCK_REALTIME, delay_ns);
    }
    // By default the error comes back only after a trip through the event loop, like that of a
    // real asynchronous request. The coroutine is scheduled before it yields, or nothing would
    // wake it.
    if (!immediately) {
        aio_co_schedule(yavo_get_current_aio_context(), yavo_coroutine_self());
        yavo_coroutine_yield();
    }
    return -error;
}

static int blkdebug_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                              BdrvRequestFlags flags)
{
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_READ);
    return err ? err : bdrv_co_preadv(bs->file, offset, bytes, yiov, flags);
}

static int blkdebug_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                               BdrvRequestFlags flags)
{
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_WRITE);
    return err ? err : bdrv_co_pwritev(bs->file, offset, bytes, yiov, flags);
}

static int blkdebug_co_pwrite_zeroes(BlockDriverState *bs, int64_t offset, int64_t bytes,
                                     BdrvRequestFlags flags)
{
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_WRITE_ZEROES);
    return err ? err : bdrv_co_pwrite_zeroes(bs->file, offset, bytes, flags);
}

static int blkdebug_co_pdiscard(BlockDriverState *bs, int64_t offset, int64_t bytes)
{
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_DISCARD);
    return err ? err : bdrv_co_pdiscard(bs->file, offset, bytes);
}

// A flush has no range, so it is checked with zero bytes and fails only by rules without a sector.
static int blkdebug_co_flush(BlockDriverState *bs)
{
    int err = rule_check(bs, 0, 0, BLKDEBUG_IO_TYPE_FLUSH);
    return err ? err : bdrv_co_flush(bs->file->bs);
}

// The filter shifts nothing, so the whole range maps to the same offset in the child, and the raw
// flag sends the block layer there for the real status.
static int blkdebug_co_block_status(BlockDriverState *bs, unsigned, int64_t offset, int64_t bytes,
                                    int64_t *pnum, int64_t *map, BlockDriverState **file)
{
    int err = rule_check(bs, offset, bytes, BLKDEBUG_IO_TYPE_BLOCK_STATUS);
    if (err) {
        return err;
    }
    assert(bs->file && bs->file->bs);
    *pnum = bytes;
    *map = offset;
    *file = bs->file->bs;
    return BDRV_BLOCK_RAW | BDRV_BLOCK_OFFSET_VALID;
}

static int64_t blkdebug_co_getlength(BlockDriverState *bs)
{
    return bdrv_co_getlength(bs->file->bs);
}

// Overrides just the limits that were set by option.
static void blkdebug_refresh_limits(BlockDriverState *bs, Error **)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    if (s->align) {
        bs->bl.request_alignment = (uint32_t)s->align;
    }
    if (s->max_transfer) {
        bs->bl.max_transfer = s->max_transfer;
    }
}

static void blkdebug_close(BlockDriverState *bs);

// Each failure simply returns; blkdebug_open then frees whatever was stored in the state so far.
static int blkdebug_do_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    s->config_file = g_strdup(ydict_get_try_str(options, "config"));
    ydict_del(options, "config");
    Error *local_err = nullptr;
    s->align = (uint64_t)bdrv_measure_opt_size(options, "align", 0, &local_err);
    if (!local_err) {
        s->max_transfer = (uint64_t)bdrv_measure_opt_size(options, "max-transfer", 0, &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    ydict_del(options, "align");
    ydict_del(options, "max-transfer");
    if (s->config_file) {
        FILE *f = fopen(s->config_file, "r");
        if (!f) {
            error_setg_errno(errp, errno, "Could not open '%s'", s->config_file);
            return -errno;
        }
        ConfigCtx c = {s, 0};
        int r = yavo_config_foreach(f, config_section, &c, s->config_file, errp);
        fclose(f);
        if (r < 0 || c.ret < 0) {
            return -EINVAL;
        }
    }
    // Rules are read before the child is opened, and their options are taken out of the dictionary
    // on the way.
    if (rules_from_options(s, options, "inject-error", ACTION_INJECT_ERROR, errp) < 0 ||
        rules_from_options(s, options, "set-state", ACTION_SET_STATE, errp) < 0) {
        return -EINVAL;
    }
    // Must be set before the "none" event below, so that rules for state 1 can match it.
    s->state = 1;
    const char *ximage = ydict_get_try_str(options, "x-image");
    g_autofree char *image_name = g_strdup(ximage);
    ydict_del(options, "x-image");
    bs->file = bdrv_open_child(image_name, options, "image", bs, false, flags, errp);
    if (!bs->file) {
        return -EINVAL;
    }
    // FUA is offered only if the child supports it, because the write callbacks pass their flags
    // straight down. The zero flags below follow the same rule.
    bs->supported_write_flags = BDRV_REQ_WRITE_UNCHANGED | (BDRV_REQ_FUA & bs->file->bs->supported_write_flags);
    bs->supported_zero_flags =
        BDRV_REQ_WRITE_UNCHANGED |
        ((BDRV_REQ_FUA | BDRV_REQ_MAY_UNMAP | BDRV_REQ_NO_FALLBACK) & bs->file->bs->supported_zero_flags);
    // Accepts powers of two, which share no bit with the value one below them: 4096 & 4095 is 0,
    // while 3000 & 2999 is not.
    if (s->align && (s->align >= INT32_MAX || (s->align & (s->align - 1)))) {
        error_setg(errp, "Cannot meet constraints with align %llu", (unsigned long long)s->align);
        return -EINVAL;
    }
    // The larger of the two alignments is the unit for max-transfer, which is why this check waits
    // for the child. With align 4096 over a child of 512, 65536 passes and 6144 is refused.
    uint64_t base = MAX(s->align, (uint64_t)bs->file->bs->bl.request_alignment);
    if (s->max_transfer && (s->max_transfer >= INT32_MAX || s->max_transfer % base)) {
        error_setg(errp, "Cannot meet constraints with max-transfer %llu", (unsigned long long)s->max_transfer);
        return -EINVAL;
    }
    // Arms the rules for event "none", so they are in force from the first request without waiting
    // for a parent to raise an event.
    blkdebug_co_debug_event(bs, BLKDEBUG_EVENT_NONE);
    return 0;
}

static int blkdebug_open(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    // The lock has to exist before the options are read, as add_rule takes it.
    yavo_mutex_init(&s->lock);
    int ret = blkdebug_do_open(bs, options, flags, errp);
    if (ret < 0) {
        // Rules read before the failure go with the node's state.
        blkdebug_close(bs);
    }
    return ret;
}

// Also serves as the cleanup of a failed open, so it must cope with a partly filled state. Freeing
// the event lists covers the armed rules too, because those are the same objects.
static void blkdebug_close(BlockDriverState *bs)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    for (int i = 0; i < BLKDEBUG_EVENT__MAX; i++) {
        while (BlkdebugRule *r = s->rules[i]) {
            s->rules[i] = r->next;
            g_free(r->tag);
            g_free(r);
        }
    }
    g_free(s->config_file);
    yavo_mutex_destroy(&s->lock);
}

// Adds a breakpoint for the next time the event is raised. Its state stays 0 from the zeroed
// allocation, so it fires in any state; an unknown event name gives -ENOENT.
static int blkdebug_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    int e = yapi_enum_parse(&BlkdebugEvent_lookup, event, -1, nullptr);
    if (e < 0) {
        return -ENOENT;
    }
    BlkdebugRule *rule = g_new0(BlkdebugRule, 1);
    rule->event = e;
    rule->action = ACTION_SUSPEND;
    rule->tag = g_strdup(tag);
    yavo_mutex_lock(&s->lock);
    rule->next = s->rules[e];
    s->rules[e] = rule;
    yavo_mutex_unlock(&s->lock);
    return 0;
}

// Resumes the newest request suspended with the tag (all of them when
// `all`); -ENOENT when there was none.
static int resume_req_by_tag(BDRVBlkdebugState *s, const char *tag, bool all)
{
    int found = 0;
    yavo_mutex_lock(&s->lock);
retry:
    for (BlkdebugSuspendedReq **p = &s->suspended_reqs; *p; p = &(*p)->next) {
        BlkdebugSuspendedReq *r = *p;
        if (strcmp(r->tag, tag)) {
            continue;
        }
        fprintf(stderr, "blkdebug: Resuming request '%s'\n", r->tag);
        *p = r->next;
        // The coroutine pointer is saved because the entry is freed before the wake.
        Coroutine *co = r->co;
        g_free(r->tag);
        g_free(r);
        // The woken coroutine may run at once and take this lock in its next request, so it must
        // not be held here.
        yavo_mutex_unlock(&s->lock);
        aio_co_wake(co);
        yavo_mutex_lock(&s->lock);
        found++;
        if (all) {
            // The list may have changed while the lock was free, so the search starts again from
            // the head rather than from a stale pointer.
            goto retry;
        }
        break;
    }
    yavo_mutex_unlock(&s->lock);
    return found ? 0 : -ENOENT;
}

static int blkdebug_debug_resume(BlockDriverState *bs, const char *tag)
{
    return resume_req_by_tag((BDRVBlkdebugState *)bs->opaque, tag, false);
}

// Drops breakpoints with the tag that have not fired yet, then wakes the requests already parked
// on it. It succeeds if either step found something.
static int blkdebug_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    bool removed = false;
    yavo_mutex_lock(&s->lock);
    for (int i = 0; i < BLKDEBUG_EVENT__MAX; i++) {
        for (BlkdebugRule **p = &s->rules[i]; *p;) {
            BlkdebugRule *r = *p;
            // The action is tested first because other rules have a null tag, which strcmp cannot
            // take.
            if (r->action == ACTION_SUSPEND && !strcmp(r->tag, tag)) {
                *p = r->next;
                g_free(r->tag);
                g_free(r);
                removed = true;
            } else {
                p = &r->next;
            }
        }
    }
    yavo_mutex_unlock(&s->lock);
    // Called after the unlock, since it takes the lock itself. With the breakpoints gone first, a
    // woken request cannot stop on the same tag again.
    int ret = resume_req_by_tag(s, tag, true);
    return removed || ret == 0 ? 0 : -ENOENT;
}

// True only while a request is parked with the tag; a breakpoint that is set but not yet reached
// does not count.
static bool blkdebug_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    BDRVBlkdebugState *s = (BDRVBlkdebugState *)bs->opaque;
    yavo_mutex_lock(&s->lock);
    bool found = false;
    for (BlkdebugSuspendedReq *r = s->suspended_reqs; r; r = r->next) {
        if (!strcmp(r->tag, tag)) {
            found = true;
            break;
        }
    }
    yavo_mutex_unlock(&s->lock);
    return found;
}

// Agrees to a reopen without reading the new options; rules, state and parked requests are not
// touched here.
static int blkdebug_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

static const char *const blkdebug_strong_runtime_opts[] = {"config", "inject-error.", "set-state.", "align",
                                                            "max-transfer", nullptr};

static const BlockNodeDriver bdrv_blkdebug = {
    .format_name = "blkdebug",
    .instance_size = sizeof(BDRVBlkdebugState),
    .is_filter = true,
    .strong_runtime_opts = blkdebug_strong_runtime_opts,
    .bdrv_open = blkdebug_open,
    .bdrv_close = blkdebug_close,
    .bdrv_co_preadv = blkdebug_co_preadv,
    .bdrv_co_pwritev = blkdebug_co_pwritev,
    .bdrv_co_pwrite_zeroes = blkdebug_co_pwrite_zeroes,
    .bdrv_co_pdiscard = blkdebug_co_pdiscard,
    .bdrv_co_flush_to_disk = blkdebug_co_flush,
    .bdrv_co_getlength = blkdebug_co_getlength,
    .bdrv_co_block_status = blkdebug_co_block_status,
    .bdrv_refresh_limits = blkdebug_refresh_limits,
    .bdrv_reopen_prepare = blkdebug_reopen_prepare,
    .bdrv_co_debug_event = blkdebug_co_debug_event,
    .bdrv_debug_breakpoint = blkdebug_debug_breakpoint,
    .bdrv_debug_remove_breakpoint = blkdebug_debug_remove_breakpoint,
    .bdrv_debug_resume = blkdebug_debug_resume,
    .bdrv_debug_is_suspended = blkdebug_debug_is_suspended,
};

void bdrv_blkdebug_init(void)
{
    bdrv_register(&bdrv_blkdebug);
}
