/*
 * I/O threads: each "iothread" object owns an AioContext and a joinable host
 * thread that runs the context's loop, entering the context's glib loop only
 * once someone asked for the glib context. The event-loop base contributes
 * the batch and thread-pool properties; the poll properties are ours.
 */
#include "block/iothread.h"

#include <assert.h>
#include <stdint.h>
#include <string.h>

#include "block/block_int.h"
#include "block/node-context.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/rcu.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-misc.h"
#include "yom/object.h"

// Gives block work a host thread of its own, from the properties that configure it to the join
// that ends it. iothread_init builds both contexts, applies the parameters and returns only once
// the new thread has published its id. From then on other threads reach it by scheduling bottom
// halves on ctx, and iothread_stop ends the loop in the same way before it joins. That stop has to
// come before ctx is released, which the finalizer sees to. The poll properties share one getter
// and one setter, told apart by a descriptor holding a field offset.
IOThread *IOTHREAD(const void *obj) { return OBJECT_CHECK(IOThread, obj, TYPE_IOTHREAD); }

bool yavo_in_iothread(void)
{
    return yavo_get_current_aio_context() != yavo_get_aio_context();
}

// ---------------------------------------------------------------------------
// The thread

static void *iothread_run(void *opaque)
{
    IOThread *iothread = (IOThread *)opaque;

    rcu_register_thread();
    g_main_context_push_thread_default(iothread->worker_context);
    yavo_set_current_aio_context(iothread->ctx);
    // The release pairs with the acquire load in iothread_init. The store must come before the
    // post: a creator woken too early would still read -1 and wait again, with no second post to
    // come.
    __atomic_store_n(&iothread->thread_id, yavo_get_thread_id(), __ATOMIC_RELEASE);
    yavo_sem_post(&iothread->init_done_sem);

    // running needs no atomic access: once iothread_init has set it, before the thread exists,
    // only iothread_stop_bh changes it, and that runs on this thread.
    while (iothread->running) {
        aio_poll(iothread->ctx, true);
        // Only once asked for: the glib loop is the slower road.
        if (iothread->running && __atomic_load_n(&iothread->run_gcontext, __ATOMIC_ACQUIRE)) {
            // ctx is attached to worker_context as a source, so its bottom halves are served in
            // here too, the stopping one included. running is tested just before because aio_poll
            // may have executed the stop, and a quit given before the run would not end it.
            g_main_loop_run(iothread->main_loop);
        }
    }

    g_main_context_pop_thread_default(iothread->worker_context);
    rcu_unregister_thread();
    return nullptr;
}

/* Runs in the I/O thread itself, so the loop sees the change at once. */
static void iothread_stop_bh(void *opaque)
{
    IOThread *iothread = (IOThread *)opaque;
    iothread->running = false;
    g_main_loop_quit(iothread->main_loop);
}

void iothread_stop(IOThread *iothread)
{
    // No ctx means there is no thread to join. The stopping flag covers the call from the
    // finalizer after an explicit stop, since a thread can be joined only once.
    if (!iothread->ctx || iothread->stopping) {
        return;
    }
    iothread->stopping = true;
    // Setting a flag from here would not wake a thread asleep in aio_poll; a bottom half does. The
    // join then waits for the thread to run it, so this must not be called from the I/O thread
    // itself.
    aio_bh_schedule_oneshot_full(iothread->ctx, iothread_stop_bh, iothread, "iothread_stop_bh");
    yavo_thread_join(&iothread->thread);
}

// ---------------------------------------------------------------------------
// Parameters

static void iothread_set_aio_context_params(EventLoopBase *base, Error **errp)
{
    ERRP_GUARD();
    IOThread *iothread = IOTHREAD(base);
    if (!iothread->ctx) {
        return;
    }
    aio_context_set_poll_params(iothread->ctx, iothread->poll_max_ns, iothread->poll_grow,
                                iothread->poll_shrink, errp);
    if (*errp) {
        return;
    }
    aio_context_set_aio_params(iothread->ctx, base->aio_max_batch);
    aio_context_set_thread_pool_params(iothread->ctx, base->thread_pool_min, base->thread_pool_max, errp);
}

// Lets one getter and one setter serve all four properties: the name for messages, the byte offset
// of the field in IOThread and the highest accepted value. The lowest is 0 for each.
typedef struct PollParamInfo {
    const char *name;
    ptrdiff_t offset;
    int64_t max;
} PollParamInfo;

static const PollParamInfo poll_max_ns_info = {"poll-max-ns", offsetof(IOThread, poll_max_ns), INT64_MAX};
static const PollParamInfo poll_grow_info = {"poll-grow", offsetof(IOThread, poll_grow), INT64_MAX};
static const PollParamInfo poll_shrink_info = {"poll-shrink", offsetof(IOThread, poll_shrink), INT64_MAX};
static const PollParamInfo poll_weight_info = {"poll-weight", offsetof(IOThread, poll_weight), 63};

static void iothread_get_poll_param(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    const PollParamInfo *info = (const PollParamInfo *)opaque;
    // parent_obj is the first member, so obj is also the address of the IOThread and the offset
    // leads to the field. A new descriptor must name an int64_t field.
    int64_t *field = (int64_t *)((char *)obj + info->offset);
    visit_type_int64(v, name, field, errp);
}

static void iothread_set_poll_param(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    IOThread *iothread = IOTHREAD(obj);
    const PollParamInfo *info = (const PollParamInfo *)opaque;
    int64_t *field = (int64_t *)((char *)obj + info->offset);
    // Parsed into a local, so a failed visit or a value out of range leaves the field as it was.
    int64_t value;
    if (!visit_type_int64(v, name, &value, errp)) {
        return;
    }
    if (value < 0 || value > info->max) {
        error_setg(errp, "%s value must be in range [0, %lld]", info->name, (long long)info->max);
        return;
    }
    *field = value;
    // Without a context the value is just stored and iothread_init applies it later. On a live
    // object the store has already happened when the context is asked, so a refused poll-max-ns of
    // 1000 reports the error and still reads back as 1000.
    if (iothread->ctx) {
        aio_context_set_poll_params(iothread->ctx, iothread->poll_max_ns, iothread->poll_grow,
                                    iothread->poll_shrink, errp);
    }
}

// ---------------------------------------------------------------------------
// The object

static void iothread_instance_init(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);
    iothread->thread_id = -1;
    yavo_sem_init(&iothread->init_done_sem, 0);
}

static void iothread_init(EventLoopBase *base, Error **errp)
{
    ERRP_GUARD();
    IOThread *iothread = IOTHREAD(base);

    iothread->stopping = false;
    iothread->running = true;
    iothread->ctx = aio_context_new(errp);
    if (!iothread->ctx) {
        return;
    }

    char *thread_name = g_strdup_printf("IO %s", object_get_canonical_path_component(OBJECT(base)));

    iothread->worker_context = g_main_context_new();
    // The attach takes its own reference to the source, so ours is dropped right after it.
    GSource *source = aio_get_g_source(iothread->ctx);
    char *source_name = g_strdup_printf("%s aio-context", thread_name);
    g_source_set_name(source, source_name);
    g_source_attach(source, iothread->worker_context);
    g_source_unref(source);
    g_free(source_name);
    iothread->main_loop = g_main_loop_new(iothread->worker_context, TRUE);

    iothread_set_aio_context_params(base, errp);
    if (*errp) {
        // ctx must end up null here: the finalizer calls iothread_stop, which would otherwise try
        // to join a thread that was not created. main_loop and worker_context stay set for the
        // finalizer to release.
        g_source_destroy(&iothread->ctx->source);
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
        g_free(thread_name);
        return;
    }

    yavo_thread_create(&iothread->thread, thread_name, iothread_run, iothread, YAVO_THREAD_JOINABLE);
    g_free(thread_name);
    // The id decides, not the semaphore: if it is already published, the wait is skipped and the
    // post stays unused.
    while (__atomic_load_n(&iothread->thread_id, __ATOMIC_ACQUIRE) == -1) {
        yavo_sem_wait(&iothread->init_done_sem);
    }
}

static void iothread_instance_finalize(Object *obj)
{
    IOThread *iothread = IOTHREAD(obj);
    // The join comes first because a running thread uses everything released below, and its post
    // on init_done_sem may come after iothread_init has stopped waiting.
    iothread_stop(iothread);
    if (iothread->ctx) {
        // The thread has left its loop: detach the context from the glib
        // context and drop it.
        g_source_destroy(&iothread->ctx->source);
        aio_context_unref(iothread->ctx);
        iothread->ctx = nullptr;
    }
    if (iothread->main_loop) {
        g_main_loop_unref(iothread->main_loop);
    }
    if (iothread->worker_context) {
        g_main_context_unref(iothread->worker_context);
    }
    yavo_sem_destroy(&iothread->init_done_sem);
}

// Block nodes moved into the thread keep its context: deleting the thread
// under them would leave their requests nowhere to run.
static bool iothread_prepare_delete(EventLoopBase *base, Error **errp)
{
    IOThread *iothread = IOTHREAD(base);
    // One user is enough to refuse; the walk goes on only for a better name. If "#block12" is
    // found first and "disk0" later, disk0 is reported, and later nodes no longer replace it.
    BlockDriverState *user = nullptr;
    for (BlockDriverState *bs = bdrv_next_node(nullptr); bs; bs = bdrv_next_node(bs)) {
        if (iothread->ctx && bdrv_get_aio_context(bs) == iothread->ctx) {
            // The user's own name of a node tells more than an automatic one.
            if (!user || (user->node_name[0] == '#' && bs->node_name[0] != '#')) {
                user = bs;
            }
        }
    }
    if (user) {
        error_setg(errp, "IOThread '%s' is in use by block node '%s'",
                   object_get_canonical_path_component(OBJECT(base)), user->node_name);
        return false;
    }
    return true;
}

static void iothread_class_init(ObjectClass *oc, void *)
{
    EventLoopBaseClass *bc = EVENT_LOOP_BASE_CLASS(oc);
    bc->init = iothread_init;
    bc->prepare_delete = iothread_prepare_delete;
    bc->update_params = iothread_set_aio_context_params;
    static const PollParamInfo *const params[] = {&poll_max_ns_info, &poll_grow_info, &poll_shrink_info,
                                                  &poll_weight_info};
    for (const PollParamInfo *info : params) {
        // The accessors get the descriptor's address back as their opaque pointer on later calls,
        // so descriptors need static storage.
        object_class_property_add(oc, info->name, "int", iothread_get_poll_param, iothread_set_poll_param, nullptr,
                                  (void *)info);
    }
}

static const TypeDescriptor iothread_types[] = {
    {
        .name = TYPE_IOTHREAD,
        .parent = TYPE_EVENT_LOOP_BASE,
        .instance_size = sizeof(IOThread),
        .instance_init = iothread_instance_init,
        .instance_finalize = iothread_instance_finalize,
        .class_init = iothread_class_init,
    },
};

DEFINE_TYPES(iothread_types)

// ---------------------------------------------------------------------------
// Services

IOThread *iothread_create(const char *id, Error **errp)
{
    Object *obj = object_new_with_props(TYPE_IOTHREAD, object_get_internal_root(), id, errp, nullptr);
    return obj ? IOTHREAD(obj) : nullptr;
}

void iothread_destroy(IOThread *iothread)
{
    object_unparent(OBJECT(iothread));
}

IOThread *iothread_by_id(const char *id)
{
    Object *obj = object_resolve_path_type(id, TYPE_IOTHREAD, nullptr);
    return obj ? IOTHREAD(obj) : nullptr;
}

// The id is the last component of the object's path, returned as a copy that the caller frees.
char *iothread_get_id(IOThread *iothread)
{
    return g_strdup(object_get_canonical_path_component(OBJECT(iothread)));
}

AioContext *iothread_get_aio_context(IOThread *iothread)
{
    return iothread->ctx;
}

static void iothread_wake_bh(void *)
{
}

GMainContext *iothread_get_g_main_context(IOThread *iothread)
{
    // Set before the bottom half is scheduled, so the pass it causes finds the flag true. Nothing
    // clears the flag again.
    __atomic_store_n(&iothread->run_gcontext, true, __ATOMIC_RELEASE);
    // A bare notification is lost when the thread is between two waits of
    // its loop; a bottom half always ends the wait, and the loop looks at
    // the flag right after it.
    aio_bh_schedule_oneshot_full(iothread->ctx, iothread_wake_bh, nullptr, "iothread_wake_bh");
    return iothread->worker_context;
}

// tail points at the link to fill next: the caller's head at first, then the next field of the
// newest element. This keeps the order of the walk and needs no case for an empty list.
typedef struct IOThreadListState {
    IOThreadInfoList **tail;
} IOThreadListState;

static int query_one_iothread(Object *obj, void *opaque)
{
    IOThreadListState *st = (IOThreadListState *)opaque;
    if (!object_dynamic_cast(obj, TYPE_IOTHREAD)) {
        return 0;
    }
    IOThread *iothread = IOTHREAD(obj);
    IOThreadInfo *info = g_new0(IOThreadInfo, 1);
    info->id = iothread_get_id(iothread);
    info->thread_id = iothread->thread_id;
    info->poll_max_ns = iothread->poll_max_ns;
    info->poll_grow = iothread->poll_grow;
    info->poll_shrink = iothread->poll_shrink;
    info->poll_weight = iothread->poll_weight;
    info->aio_max_batch = iothread->parent_obj.aio_max_batch;
    IOThreadInfoList *elem = g_new0(IOThreadInfoList, 1);
    elem->value = info;
    *st->tail = elem;
    st->tail = &elem->next;
    return 0;
}

// The caller owns the list and frees it with yapi_free_IOThreadInfoList; with no I/O thread it is
// null.
IOThreadInfoList *ymp_query_iothreads(Error **)
{
    IOThreadInfoList *head = nullptr;
    IOThreadListState st = {&head};
    object_child_foreach(object_get_objects_root(), query_one_iothread, &st);
    return head;
}
