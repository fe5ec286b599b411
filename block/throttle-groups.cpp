// Throttle groups.
#include "block/throttle-groups.h"

#include <assert.h>
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "util/aio-wait.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/thread.h"
#include "yapi/visitor.h"
#include "yapi/yapi-types-block-core.h"
#include "yom/object-interfaces.h"
#include "yom/object.h"

// The test accelerator's flag lives in the system layer, which the block
// layer does not link; a weak reference reads it when it is linked in.
// To be replaced by an accelerator query once util offers one.
extern bool ytest_allowed __attribute__((weak));

// Decides when the requests of a group's members may go ahead. A request enters through
// throttle_group_co_io_limits_intercept, which parks it in its member's queue if it must wait and
// then charges it to the shared ThrottleState. A timer or a request that has just been let through
// wakes the next one, so turns pass along in schedule_next_request. The lock guards the bucket
// state, the member list, the tokens and the armed flags. A member must be registered before it
// sends requests, and must have none waiting when it is detached or unregistered. The group is
// also a user-creatable object with its limits as properties.
typedef struct ThrottleGroup {
    Object parent_obj;
    bool is_initialized;
    char *name;
    YavoMutex lock;
    ThrottleState ts;
    ThrottleGroupMember *head;  // newest first
    // The round-robin search for the next turn starts after this member. An empty slot is filled
    // by the next member to register, and unregistering the token's member moves the slot on, or
    // clears it when that member was the last.
    ThrottleGroupMember *tokens[THROTTLE_MAX];
    // True while a member's timer is armed for the direction, and also from its firing until the
    // restart coroutine clears the flag, so that other members wait without arming a timer of
    // their own.
    bool any_timer_armed[THROTTLE_MAX];
    YAVOClockType clock_type;
} ThrottleGroup;

#define THROTTLE_GROUP(obj) OBJECT_CHECK(ThrottleGroup, (obj), TYPE_THROTTLE_GROUP)

// The list holds no reference on its entries: a group goes in when it completes and comes out in
// its finalizer.
static GList *throttle_groups;  // completed groups, main context only

// throttle_state points at the ts field inside a ThrottleGroup, so subtracting the field's offset
// gives the group. The member must be registered, as a null throttle_state would give a
// meaningless pointer.
static ThrottleGroup *group_of(ThrottleGroupMember *tgm)
{
    return (ThrottleGroup *)((char *)tgm->throttle_state - offsetof(ThrottleGroup, ts));
}

// Returns a group with one reference for the caller, to be dropped with throttle_group_unref. A
// listed group of that name is shared, even one the user created; otherwise the reference from
// object_new is handed over, and the new group goes away with its last reference.
ThrottleState *throttle_group_incref(const char *name)
{
    for (GList *l = throttle_groups; l; l = l->next) {
        ThrottleGroup *tg = (ThrottleGroup *)l->data;
        if (g_strcmp0(name, tg->name) == 0) {
            object_ref(OBJECT(tg));
            return &tg->ts;
        }
    }
    ThrottleGroup *tg = THROTTLE_GROUP(object_new(TYPE_THROTTLE_GROUP));
    // The name is set before completion, because throttle_group_obj_complete asks for the object's
    // path component when there is none, and this object has not been given a parent.
    tg->name = g_strdup(name);
    Error *err = nullptr;
    if (!user_creatable_complete((UserCreatable *)tg, &err)) {
        error_report_err(err);
        abort();
    }
    return &tg->ts;
}

void throttle_group_unref(ThrottleState *ts)
{
    ThrottleGroup *tg = (ThrottleGroup *)((char *)ts - offsetof(ThrottleGroup, ts));
    object_unref(OBJECT(tg));
}

bool throttle_group_exists(const char *name)
{
    for (GList *l = throttle_groups; l; l = l->next) {
        if (g_strcmp0(name, ((ThrottleGroup *)l->data)->name) == 0) {
            return true;
        }
    }
    return false;
}

const char *throttle_group_get_name(ThrottleGroupMember *tgm)
{
    return group_of(tgm)->name;
}

// The list is not circular, so the last member, whose rr_next is null, wraps round to the head. A
// member alone in its group is its own successor.
static ThrottleGroupMember *throttle_group_next_tgm(ThrottleGroupMember *tgm)
{
    return tgm->rr_next ? tgm->rr_next : group_of(tgm)->head;
}

static unsigned pending(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    return __atomic_load_n(&tgm->pending_reqs[d], __ATOMIC_RELAXED);
}

// Whose turn it is: a drained member with waiting requests runs at once;
// otherwise the next member in round-robin order with waiting requests.
static ThrottleGroupMember *next_throttle_token(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    ThrottleGroup *tg = group_of(tgm);
    if (pending(tgm, d) && __atomic_load_n(&tgm->io_limits_disabled, __ATOMIC_RELAXED)) {
        return tgm;
    }
    ThrottleGroupMember *start = tg->tokens[d];
    if (!start) {
        return tgm;
    }
    // The member after the current token comes first; the token itself
    // runs again only when nobody else waits.
    ThrottleGroupMember *token = start;
    // In a list of three with the token at the second member and only the first waiting, the
    // search tries the third, wraps to the first and stops. If it comes back to the start and
    // nobody waits, the calling member is chosen.
    do {
        token = throttle_group_next_tgm(token);
    } while (token != start && !pending(token, d));
    if (token == start && !pending(start, d)) {
        token = tgm;
    }
    // The chosen member may be the caller with nothing waiting, so schedule_next_request checks
    // for waiting requests once more.
    assert(token == tgm || pending(token, d));
    return token;
}

// Tells whether the member must wait; the group lock is held. A drained member is not held back,
// an armed timer in the group means waiting, and otherwise throttle_schedule_timer decides from
// the buckets and arms this member's timer if there is no room yet.
static bool throttle_group_schedule_timer(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    ThrottleGroup *tg = group_of(tgm);
    if (__atomic_load_n(&tgm->io_limits_disabled, __ATOMIC_RELAXED)) {
        return false;
    }
    if (tg->any_timer_armed[d]) {
        return true;
    }
    bool must_wait = throttle_schedule_timer(&tg->ts, &tgm->throttle_timers, d);
    if (must_wait) {
        tg->tokens[d] = tgm;
        tg->any_timer_armed[d] = true;
    }
    return must_wait;
}

// Wakes the first request in the member's queue, or returns false if there is none. The woken
// request lowers pending_reqs only when it resumes, so until then the count still includes it.
static bool throttle_group_co_restart_queue(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    return yavo_co_queue_next(&tgm->throttled_reqs[d]);
}

// Group lock held.
static void schedule_next_request(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    ThrottleGroup *tg = group_of(tgm);
    ThrottleGroupMember *token = next_throttle_token(tgm, d);
    // Nobody waits in this direction, so no timer is armed and the token stays as it is. The next
    // request to arrive starts the chain again.
    if (!pending(token, d)) {
        return;
    }
    if (throttle_group_schedule_timer(token, d)) {
        return;
    }
    // It may run now: the calling member keeps the turn when it can wake
    // one of its own requests; else the token's timer fires at once.
    if (yavo_in_coroutine() && throttle_group_co_restart_queue(tgm, d)) {
        token = tgm;
    } else {
        // A timer set to the current time lets the wake-up happen in the token's own AioContext.
        // The flag set with it keeps other members from arming a second timer before this one has
        // fired.
        YAVOTimer *t = token->throttle_timers.timers[d];
        timer_mod(t, yavo_clock_get_ns(tg->clock_type));
        tg->any_timer_armed[d] = true;
    }
    tg->tokens[d] = token;
}

// Must run in a coroutine, since a request that has to wait yields. One that need not wait keeps
// the lock from the check to the charge, so no other request can claim the same room in between.
void throttle_group_co_io_limits_intercept(ThrottleGroupMember *tgm, int64_t bytes,
                                           ThrottleDirection direction)
{
    assert(bytes >= 0);
    assert(direction < THROTTLE_MAX);
    ThrottleGroup *tg = group_of(tgm);
    yavo_mutex_lock(&tg->lock);
    // The decision is made for the member whose turn it is, which need not be the caller, so the
    // timer armed here may belong to another member.
    ThrottleGroupMember *token = next_throttle_token(tgm, direction);
    bool must_wait = throttle_group_schedule_timer(token, direction);
    // Requests of one member never overtake each other.
    if (must_wait || tgm->pending_reqs[direction]) {
        // The count goes up before the wait, which has to let go of the group lock, so that
        // searches by other members already see this request.
        __atomic_fetch_add(&tgm->pending_reqs[direction], 1u, __ATOMIC_RELAXED);
        YavoLockable lk = yavo_make_lockable(&tg->lock);
        yavo_co_queue_wait_impl(&tgm->throttled_reqs[direction], &lk, 0);
        __atomic_fetch_sub(&tgm->pending_reqs[direction], 1u, __ATOMIC_RELAXED);
    }
    // The charge comes before the next turn is given out. The other way round, a further request
    // could be let through on room that this one is using.
    throttle_account(&tg->ts, direction, (uint64_t)bytes);
    schedule_next_request(tgm, direction);
    yavo_mutex_unlock(&tg->lock);
}

// Arguments of one restart coroutine, allocated by throttle_group_restart_queue and freed by the
// coroutine.
typedef struct RestartData {
    ThrottleGroupMember *tgm;
    ThrottleDirection direction;
    bool clear_armed;
} RestartData;

// Wakes one request, which then passes the turn on itself at the end of
// throttle_group_co_io_limits_intercept. With an empty queue nobody would do that, so the turn is
// passed on from here and other members do not stall.
static void throttle_group_restart_queue_entry(void *opaque)
{
    RestartData *data = (RestartData *)opaque;
    ThrottleGroupMember *tgm = data->tgm;
    ThrottleGroup *tg = group_of(tgm);
    ThrottleDirection d = data->direction;

    yavo_mutex_lock(&tg->lock);
    // This must precede schedule_next_request: with the flag still set,
    // throttle_group_schedule_timer would report a wait although no timer is left to end it.
    if (data->clear_armed) {
        tg->any_timer_armed[d] = false;
    }
    if (!throttle_group_co_restart_queue(tgm, d)) {
        schedule_next_request(tgm, d);
    }
    yavo_mutex_unlock(&tg->lock);
    g_free(data);
    // This is the last use of the member, as throttle_group_unregister_tgm waits for the count to
    // reach zero and then takes it apart. The kick makes that wait look at the count again.
    __atomic_fetch_sub(&tgm->restart_pending, 1u, __ATOMIC_SEQ_CST);
    aio_wait_kick();
}

static void throttle_group_restart_queue(ThrottleGroupMember *tgm, ThrottleDirection d,
                                         bool clear_armed)
{
    if (clear_armed) {
        assert(!timer_pending(tgm->throttle_timers.timers[d]));
    }
    // Raised before the coroutine is entered, so that unregistering cannot overtake a restart that
    // has not begun to run.
    __atomic_fetch_add(&tgm->restart_pending, 1u, __ATOMIC_SEQ_CST);
    RestartData *rd = g_new0(RestartData, 1);
    rd->tgm = tgm;
    rd->direction = d;
    rd->clear_armed = clear_armed;
    Coroutine *co = yavo_coroutine_create(throttle_group_restart_queue_entry, rd);
    aio_co_enter(tgm->aio_context, co);
}

// Starts one restart coroutine for each direction and settles under the lock who owns the armed
// flag. A pending timer of this member is deleted and its wake-up done now. If no timer is armed,
// the flag is taken until the coroutine has run. If the flag is already taken, it is left alone,
// since it will be cleared by whoever holds it.
void throttle_group_restart_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleGroup *tg = group_of(tgm);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        ThrottleDirection d = (ThrottleDirection)i;
        YAVOTimer *t = tgm->throttle_timers.timers[d];
        bool clear;
        yavo_mutex_lock(&tg->lock);
        if (timer_pending(t)) {
            timer_del(t);
            clear = true;
        } else if (!tg->any_timer_armed[d]) {
            tg->any_timer_armed[d] = true;
            clear = true;
        } else {
            clear = false;
        }
        yavo_mutex_unlock(&tg->lock);
        throttle_group_restart_queue(tgm, d, clear);
    }
}

// Changes the limits of the whole group, not just of this member. The restart lets waiting
// requests be judged by the new limits, and it follows the unlock because
// throttle_group_restart_tgm takes the same lock.
void throttle_group_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = group_of(tgm);
    yavo_mutex_lock(&tg->lock);
    throttle_config(&tg->ts, tg->clock_type, cfg);
    yavo_mutex_unlock(&tg->lock);
    throttle_group_restart_tgm(tgm);
}

void throttle_group_get_config(ThrottleGroupMember *tgm, ThrottleConfig *cfg)
{
    ThrottleGroup *tg = group_of(tgm);
    yavo_mutex_lock(&tg->lock);
    throttle_get_config(&tg->ts, cfg);
    yavo_mutex_unlock(&tg->lock);
}

// A timer that has fired is no longer pending, but the group's flag is still set, so the restart
// coroutine is told to clear it.
static void timer_cb(ThrottleGroupMember *tgm, ThrottleDirection d)
{
    throttle_group_restart_queue(tgm, d, true);
}

static void read_timer_cb(void *opaque) { timer_cb((ThrottleGroupMember *)opaque, THROTTLE_READ); }
static void write_timer_cb(void *opaque) { timer_cb((ThrottleGroupMember *)opaque, THROTTLE_WRITE); }

// Holds a group reference for the member until it is unregistered. The queues and counts start
// empty, while io_limits_disabled is kept, so a member drained beforehand stays free of limits.
void throttle_group_register_tgm(ThrottleGroupMember *tgm, const char *groupname,
                                 AioContext *ctx)
{
    ThrottleState *ts = throttle_group_incref(groupname);
    ThrottleGroup *tg = (ThrottleGroup *)((char *)ts - offsetof(ThrottleGroup, ts));
    tgm->throttle_state = ts;
    tgm->aio_context = ctx;
    __atomic_store_n(&tgm->restart_pending, 0u, __ATOMIC_SEQ_CST);

    yavo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        if (!tg->tokens[i]) {
            tg->tokens[i] = tgm;
        }
        yavo_co_queue_init(&tgm->throttled_reqs[i]);
        tgm->pending_reqs[i] = 0;
    }
    tgm->rr_next = tg->head;
    tg->head = tgm;
    throttle_timers_init(&tgm->throttle_timers, tgm->aio_context, tg->clock_type,
                         read_timer_cb, write_timer_cb, tgm);
    yavo_mutex_unlock(&tg->lock);
}

// Waits for restart coroutines to finish, then unlinks the member. The caller must have got rid of
// waiting requests and pending timers first, as the asserts check. Without a group it does
// nothing, so a second call has no effect.
void throttle_group_unregister_tgm(ThrottleGroupMember *tgm)
{
    if (!tgm->throttle_state) {
        return;
    }
    ThrottleGroup *tg = group_of(tgm);
    AIO_WAIT_WHILE_POLL(tgm->aio_context,
                        __atomic_load_n(&tgm->restart_pending, __ATOMIC_SEQ_CST) > 0);

    yavo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(yavo_co_queue_empty(&tgm->throttled_reqs[i]));
        assert(!timer_pending(tgm->throttle_timers.timers[i]));
        if (tg->tokens[i] == tgm) {
            // The successor has to be found while the member is still linked. A member that is its
            // own successor is the last one, and the token becomes null.
            ThrottleGroupMember *next = throttle_group_next_tgm(tgm);
            tg->tokens[i] = next == tgm ? nullptr : next;
        }
    }
    for (ThrottleGroupMember **p = &tg->head; *p; p = &(*p)->rr_next) {
        if (*p == tgm) {
            *p = tgm->rr_next;
            break;
        }
    }
    tgm->rr_next = nullptr;
    throttle_timers_destroy(&tgm->throttle_timers);
    yavo_mutex_unlock(&tg->lock);

    // Dropped after the unlock, because this may finalize the group and destroy the lock with it.
    throttle_group_unref(&tg->ts);
    tgm->throttle_state = nullptr;
}

void throttle_group_attach_aio_context(ThrottleGroupMember *tgm, AioContext *new_context)
{
    throttle_timers_attach_aio_context(&tgm->throttle_timers, new_context);
    tgm->aio_context = new_context;
}

// Has to run before throttle_group_attach_aio_context moves the member to another context. Its
// queues must be empty, though a timer may still be armed.
void throttle_group_detach_aio_context(ThrottleGroupMember *tgm)
{
    ThrottleGroup *tg = group_of(tgm);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        assert(tgm->pending_reqs[i] == 0);
        assert(yavo_co_queue_empty(&tgm->throttled_reqs[i]));
    }
    yavo_mutex_lock(&tg->lock);
    for (int i = 0; i < THROTTLE_MAX; i++) {
        // Other members may be waiting for this timer, which is about to be removed. Clearing the
        // flag and giving out the turn again lets one of them carry on.
        if (timer_pending(tgm->throttle_timers.timers[i])) {
            tg->any_timer_armed[i] = false;
            schedule_next_request(tgm, (ThrottleDirection)i);
        }
    }
    yavo_mutex_unlock(&tg->lock);
    throttle_timers_detach_aio_context(&tgm->throttle_timers);
    tgm->aio_context = nullptr;
}

// ---------------------------------------------------------------------------
// The "throttle-group" object

static void throttle_group_obj_init(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    tg->clock_type = (&ytest_allowed && ytest_allowed) ? YAVO_CLOCK_VIRTUAL : YAVO_CLOCK_REALTIME;
    tg->is_initialized = false;
    yavo_mutex_init(&tg->lock);
    throttle_init(&tg->ts);
    tg->head = nullptr;
}

// Checks the name and the limits before publishing the group. The list entry and is_initialized
// come last, so a group that fails here cannot be found by name and its finalizer leaves the list
// alone.
static void throttle_group_obj_complete(UserCreatable *obj, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    if (!tg->name) {
        const char *id = object_get_canonical_path_component(OBJECT(obj));
        assert(id);
        tg->name = g_strdup(id);
    }
    if (throttle_group_exists(tg->name)) {
        error_setg(errp, "A group with this name already exists");
        return;
    }
    ThrottleConfig cfg;
    throttle_get_config(&tg->ts, &cfg);
    if (!throttle_is_valid(&cfg, errp)) {
        return;
    }
    throttle_config(&tg->ts, tg->clock_type, &cfg);
    throttle_groups = g_list_append(throttle_groups, tg);
    tg->is_initialized = true;
}

static bool throttle_group_prepare_delete(UserCreatable *obj, Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    // One reference belongs to the object tree and each registered member adds another, so a group
    // with a single member has 2 and is refused.
    if (OBJECT(tg)->ref > 1) {
        error_setg(errp, "Cannot delete throttle group '%s' with active references",
                   object_get_canonical_path_component(OBJECT(obj)));
        return false;
    }
    return true;
}

static void throttle_group_obj_finalize(Object *obj)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    if (tg->is_initialized) {
        throttle_groups = g_list_remove(throttle_groups, tg);
    }
    yavo_mutex_destroy(&tg->lock);
    g_free(tg->name);
}

typedef enum { AVG, MAX, BURST_LENGTH, IOPS_SIZE } ThrottleParamCategory;

typedef struct ThrottleParamInfo {
    const char *name;
    ThrottleParamCategory category;
    BucketType type;
} ThrottleParamInfo;

// Ties each property name to the bucket and field it stands for. The accessors get an entry as
// their opaque pointer, so the table must outlive the class. For x-iops-size the bucket type is
// not read, since op_size belongs to the whole configuration.
static const ThrottleParamInfo properties[] = {
    {"x-iops-total", AVG, THROTTLE_OPS_TOTAL},
    {"x-iops-total-max", MAX, THROTTLE_OPS_TOTAL},
    {"x-iops-total-max-length", BURST_LENGTH, THROTTLE_OPS_TOTAL},
    {"x-iops-read", AVG, THROTTLE_OPS_READ},
    {"x-iops-read-max", MAX, THROTTLE_OPS_READ},
    {"x-iops-read-max-length", BURST_LENGTH, THROTTLE_OPS_READ},
    {"x-iops-write", AVG, THROTTLE_OPS_WRITE},
    {"x-iops-write-max", MAX, THROTTLE_OPS_WRITE},
    {"x-iops-write-max-length", BURST_LENGTH, THROTTLE_OPS_WRITE},
    {"x-bps-total", AVG, THROTTLE_BPS_TOTAL},
    {"x-bps-total-max", MAX, THROTTLE_BPS_TOTAL},
    {"x-bps-total-max-length", BURST_LENGTH, THROTTLE_BPS_TOTAL},
    {"x-bps-read", AVG, THROTTLE_BPS_READ},
    {"x-bps-read-max", MAX, THROTTLE_BPS_READ},
    {"x-bps-read-max-length", BURST_LENGTH, THROTTLE_BPS_READ},
    {"x-bps-write", AVG, THROTTLE_BPS_WRITE},
    {"x-bps-write-max", MAX, THROTTLE_BPS_WRITE},
    {"x-bps-write-max-length", BURST_LENGTH, THROTTLE_BPS_WRITE},
    {"x-iops-size", IOPS_SIZE, THROTTLE_BPS_TOTAL},
};

// Works only before completion, when the group is not yet listed and so no member can join it by
// name; that is why the configuration is written without the lock.
static void throttle_group_set(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleParamInfo *info = (const ThrottleParamInfo *)opaque;
    if (tg->is_initialized) {
        error_setg(errp, "Property cannot be set after initialization");
        return;
    }
    int64_t value;
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0) {
        error_setg(errp, "Property values cannot be negative");
        return;
    }
    ThrottleConfig *cfg = &tg->ts.cfg;
    switch (info->category) {
    case AVG:
        cfg->buckets[info->type].avg = (uint64_t)value;
        break;
    case MAX:
        cfg->buckets[info->type].max = (uint64_t)value;
        break;
    case BURST_LENGTH:
        if (value > UINT32_MAX) {
            error_setg(errp, "%s value must be in therange [0, %u]", info->name, UINT32_MAX);
            return;
        }
        cfg->buckets[info->type].burst_length = (uint64_t)value;
        break;
    case IOPS_SIZE:
        cfg->op_size = (uint64_t)value;
        break;
    }
}

static void throttle_group_get(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    const ThrottleParamInfo *info = (const ThrottleParamInfo *)opaque;
    ThrottleConfig cfg;
    throttle_get_config(&tg->ts, &cfg);
    int64_t value = 0;
    switch (info->category) {
    case AVG:
        value = (int64_t)cfg.buckets[info->type].avg;
        break;
    case MAX:
        value = (int64_t)cfg.buckets[info->type].max;
        break;
    case BURST_LENGTH:
        value = (int64_t)cfg.buckets[info->type].burst_length;
        break;
    case IOPS_SIZE:
        value = (int64_t)cfg.op_size;
        break;
    }
    visit_type_int64(v, name, &value, errp);
}

// Unlike the single properties, this also works on a completed group, hence the lock. The new
// limits are laid over a copy of the current ones and applied only if the conversion succeeds, so
// a bad value changes nothing.
static void throttle_group_set_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleLimits *arg = nullptr;
    if (!visit_type_ThrottleLimits(v, name, &arg, errp)) {
        return;
    }
    Error *err = nullptr;
    ThrottleConfig cfg;
    yavo_mutex_lock(&tg->lock);
    throttle_get_config(&tg->ts, &cfg);
    throttle_limits_to_config(arg, &cfg, &err);
    if (!err) {
        throttle_config(&tg->ts, tg->clock_type, &cfg);
    }
    yavo_mutex_unlock(&tg->lock);
    if (err) {
        error_propagate(errp, err);
    }
    yapi_free_ThrottleLimits(arg);
}

static void throttle_group_get_limits(Object *obj, Visitor *v, const char *name, void *,
                                      Error **errp)
{
    ThrottleGroup *tg = THROTTLE_GROUP(obj);
    ThrottleConfig cfg;
    ThrottleLimits limits = {};
    // The visitor wants the address of a pointer, so this one points at the struct on the stack
    // and nothing has to be freed.
    ThrottleLimits *arg = &limits;
    yavo_mutex_lock(&tg->lock);
    throttle_get_config(&tg->ts, &cfg);
    yavo_mutex_unlock(&tg->lock);
    throttle_config_to_limits(&cfg, arg);
    visit_type_ThrottleLimits(v, name, &arg, errp);
}

static void throttle_group_obj_class_init(ObjectClass *klass, void *)
{
    UserCreatableClass *ucc =
        (UserCreatableClass *)object_class_dynamic_cast(klass, TYPE_USER_CREATABLE);
    ucc->complete = throttle_group_obj_complete;
    ucc->prepare_delete = throttle_group_prepare_delete;
    for (const ThrottleParamInfo &p : properties) {
        object_class_property_add(klass, p.name, "int", throttle_group_get, throttle_group_set,
                                  nullptr, (void *)&p);
    }
    object_class_property_add(klass, "limits", "ThrottleLimits", throttle_group_get_limits,
                              throttle_group_set_limits, nullptr, nullptr);
}

static const InterfaceRef throttle_group_interfaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeDescriptor throttle_group_info = {
    .name = TYPE_THROTTLE_GROUP,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ThrottleGroup),
    .instance_init = throttle_group_obj_init,
    .instance_finalize = throttle_group_obj_finalize,
    .class_init = throttle_group_obj_class_init,
    .interfaces = throttle_group_interfaces,
};

void throttle_groups_init(void)
{
    static bool done;
    if (!done) {
        done = true;
        type_register_static(&throttle_group_info);
    }
}
