// Descriptor and event-notifier handlers of an AioContext, and aio_poll.
//
// Every handler is a descriptor polled with ppoll (event notifiers are
// eventfds), so a context can watch any number of them. The handler list is
// walked by counting in on the context's YavoLockCnt; changes take its lock,
// and a node removed while walkers exist is only marked deleted and freed
// by the last walker.

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>

#include "util/aio.h"
#include "util/main-loop.h"

struct AioHandlerNode {
    EventNotifier *e;  // event handlers only
    IOHandler *io_read;
    IOHandler *io_write;
    EventNotifierHandler *io_notify;
    GPollFD pfd;
    bool deleted;
    void *opaque;
    AioHandlerNode *next;
    AioHandlerNode **pprev;
};

// The handler list changed: aio_poll must gather its descriptors again.
static void handlers_changed(AioContext *ctx)
{
    __atomic_fetch_add(&ctx->handlers_gen, 1u, __ATOMIC_RELEASE);
}

static void node_insert_head(AioContext *ctx, AioHandlerNode *node)
{
    node->next = ctx->aio_handlers;
    if (node->next) {
        node->next->pprev = &node->next;
    }
    node->pprev = &ctx->aio_handlers;
    __atomic_store_n(&ctx->aio_handlers, node, __ATOMIC_RELEASE);
    handlers_changed(ctx);
}

static void node_unlink(AioContext *ctx, AioHandlerNode *node)
{
    if (node->next) {
        node->next->pprev = node->pprev;
    }
    __atomic_store_n(node->pprev, node->next, __ATOMIC_RELEASE);
    handlers_changed(ctx);
}

static AioHandlerNode *find_fd_node(AioContext *ctx, int fd)
{
    for (AioHandlerNode *node = ctx->aio_handlers; node; node = node->next) {
        if (node->pfd.fd == fd && !node->deleted && !node->io_notify) {
            return node;
        }
    }
    return nullptr;
}

static AioHandlerNode *find_notifier_node(AioContext *ctx, EventNotifier *e)
{
    for (AioHandlerNode *node = ctx->aio_handlers; node; node = node->next) {
        if (node->e == e && !node->deleted) {
            return node;
        }
    }
    return nullptr;
}

// With the list lock held.
static void aio_remove_fd_handler(AioContext *ctx, AioHandlerNode *node)
{
    if (!g_source_is_destroyed(&ctx->source)) {
        g_source_remove_poll(&ctx->source, &node->pfd);
    }
    node->pfd.revents = 0;
    if (yavo_lockcnt_count(&ctx->list_lock)) {
        node->deleted = true;
        handlers_changed(ctx);
    } else {
        node_unlink(ctx, node);
        g_free(node);
    }
}

void aio_set_fd_handler(AioContext *ctx, int fd, IOHandler *io_read, IOHandler *io_write,
                        AioPollFn *io_poll, IOHandler *io_poll_ready, void *opaque)
{
    yavo_lockcnt_lock(&ctx->list_lock);
    AioHandlerNode *old = find_fd_node(ctx, fd);
    if (!io_read && !io_write) {
        if (old) {
            aio_remove_fd_handler(ctx, old);
        }
        yavo_lockcnt_unlock(&ctx->list_lock);
        aio_notify(ctx);
        return;
    }
    AioHandlerNode *node = static_cast<AioHandlerNode *>(g_malloc0(sizeof(AioHandlerNode)));
    node->pfd.fd = fd;
    node->pfd.events = (io_read ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) |
                       (io_write ? G_IO_OUT | G_IO_ERR : 0);
    node->io_read = io_read;
    node->io_write = io_write;
    node->opaque = opaque;
    node_insert_head(ctx, node);
    g_source_add_poll(&ctx->source, &node->pfd);
    // The new node is in place before the old one goes.
    if (old) {
        aio_remove_fd_handler(ctx, old);
    }
    yavo_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier(AioContext *ctx, EventNotifier *e, EventNotifierHandler *io_notify,
                            AioPollFn *io_poll, EventNotifierHandler *io_poll_ready)
{
    yavo_lockcnt_lock(&ctx->list_lock);
    AioHandlerNode *node = find_notifier_node(ctx, e);
    if (!io_notify) {
        if (node) {
            aio_remove_fd_handler(ctx, node);
        }
    } else {
        if (!node) {
            node = static_cast<AioHandlerNode *>(g_malloc0(sizeof(AioHandlerNode)));
            node->e = e;
            node->pfd.fd = event_notifier_get_fd(e);
            node->pfd.events = G_IO_IN;
            node_insert_head(ctx, node);
            g_source_add_poll(&ctx->source, &node->pfd);
        }
        node->io_notify = io_notify;
    }
    yavo_lockcnt_unlock(&ctx->list_lock);
    aio_notify(ctx);
}

void aio_set_event_notifier_poll(AioContext *ctx, EventNotifier *notifier,
                                 EventNotifierHandler *io_poll_begin,
                                 EventNotifierHandler *io_poll_end)
{
}

// Frees every node; used when the context goes away.
void aio_context_handlers_cleanup(AioContext *ctx)
{
    yavo_lockcnt_lock(&ctx->list_lock);
    while (ctx->aio_handlers) {
        AioHandlerNode *node = ctx->aio_handlers;
        node_unlink(ctx, node);
        g_free(node);
    }
    yavo_lockcnt_unlock(&ctx->list_lock);
    g_free(ctx->poll_set);
    g_free(ctx->poll_set_nodes);
    ctx->poll_set = nullptr;
    ctx->poll_set_nodes = nullptr;
    ctx->poll_set_len = ctx->poll_set_cap = 0;
}

// Readiness of descriptors is only known after a poll here; nothing to
// prepare without waiting.
bool aio_prepare(AioContext *ctx)
{
    return false;
}

bool aio_pending(AioContext *ctx)
{
    bool result = false;
    yavo_lockcnt_inc(&ctx->list_lock);
    for (AioHandlerNode *node = ctx->aio_handlers; node; node = node->next) {
        if (node->deleted) {
            continue;
        }
        int revents = node->pfd.revents & node->pfd.events;
        if ((revents && node->io_notify) ||
            ((revents & (G_IO_IN | G_IO_HUP | G_IO_ERR)) && node->io_read) ||
            ((revents & (G_IO_OUT | G_IO_ERR)) && node->io_write)) {
            result = true;
            break;
        }
    }
    yavo_lockcnt_dec(&ctx->list_lock);
    return result;
}

static void free_deleted_node(AioContext *ctx, AioHandlerNode *node)
{
    // Only the last walker may unlink: it takes the lock as the count
    // drops to zero, then counts itself back in.
    if (yavo_lockcnt_dec_if_lock(&ctx->list_lock)) {
        node_unlink(ctx, node);
        g_free(node);
        yavo_lockcnt_inc_and_unlock(&ctx->list_lock);
    }
}

// The caller has counted in on the list.
static bool aio_dispatch_handlers(AioContext *ctx)
{
    bool progress = false;
    AioHandlerNode *node = __atomic_load_n(&ctx->aio_handlers, __ATOMIC_ACQUIRE);
    while (node) {
        AioHandlerNode *next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
        if (node->deleted) {
            free_deleted_node(ctx, node);
            node = next;
            continue;
        }
        int revents = node->pfd.revents & node->pfd.events;
        node->pfd.revents = 0;
        if (revents) {
            if (node->io_notify) {
                node->io_notify(node->e);
                if (node->e != &ctx->notifier) {
                    progress = true;
                }
            } else {
                if (!node->deleted && node->io_read &&
                    (revents & (G_IO_IN | G_IO_HUP | G_IO_ERR))) {
                    node->io_read(node->opaque);
                    progress = true;
                }
                if (!node->deleted && node->io_write && (revents & (G_IO_OUT | G_IO_ERR))) {
                    node->io_write(node->opaque);
                    progress = true;
                }
            }
        }
        if (node->deleted) {
            free_deleted_node(ctx, node);
        }
        node = next;
    }
    return progress;
}

void aio_dispatch(AioContext *ctx)
{
    yavo_lockcnt_inc(&ctx->list_lock);
    aio_bh_poll(ctx);
    aio_dispatch_handlers(ctx);
    yavo_lockcnt_dec(&ctx->list_lock);
    timerlistgroup_run_timers(&ctx->tlg);
}

// Fills the context's descriptor array from the live handlers; the caller
// has counted in on the list.
static void gather_poll_set(AioContext *ctx)
{
    unsigned n = 0;
    for (AioHandlerNode *node = __atomic_load_n(&ctx->aio_handlers, __ATOMIC_ACQUIRE); node;
         node = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)) {
        if (node->deleted || !node->pfd.events) {
            continue;
        }
        if (n == ctx->poll_set_cap) {
            ctx->poll_set_cap = ctx->poll_set_cap ? ctx->poll_set_cap * 2 : 8;
            ctx->poll_set = g_renew(GPollFD, ctx->poll_set, ctx->poll_set_cap);
            ctx->poll_set_nodes = g_renew(AioHandlerNode *, ctx->poll_set_nodes, ctx->poll_set_cap);
        }
        ctx->poll_set[n] = node->pfd;
        ctx->poll_set_nodes[n] = node;
        n++;
    }
    ctx->poll_set_len = n;
}

bool aio_poll(AioContext *ctx, bool blocking)
{
    assert(aio_context_in_home_thread(ctx));

    if (blocking) {
        __atomic_store_n(&ctx->notify_me, __atomic_load_n(&ctx->notify_me, __ATOMIC_RELAXED) + 2,
                         __ATOMIC_RELAXED);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }

    yavo_lockcnt_inc(&ctx->list_lock);

    // The live handlers' descriptors, gathered again only when the list
    // changed since the last call (the array grows with them, no fixed
    // limit). Nodes in it cannot be freed while this call is counted in, and
    // a node freed between calls moved the generation.
    unsigned gen = __atomic_load_n(&ctx->handlers_gen, __ATOMIC_ACQUIRE);
    if (!ctx->poll_set || gen != ctx->poll_set_gen) {
        gather_poll_set(ctx);
        ctx->poll_set_gen = gen;
    }
    GPollFD *fds = ctx->poll_set;
    AioHandlerNode **nodes = ctx->poll_set_nodes;
    unsigned nfds = ctx->poll_set_len;
    assert(nfds);  // the context's own notifier is always there
    for (unsigned i = 0; i < nfds; i++) {
        fds[i].revents = 0;
    }

    // A notification that came before notify_me was raised has only set
    // the notified flag (nobody was waiting, so the event stayed clear):
    // it must end this wait at once, or the wake-up is lost. One that comes
    // after the barrier above sees notify_me and signals the event.
    int64_t timeout = 0;
    if (blocking && !__atomic_load_n(&ctx->notified, __ATOMIC_RELAXED)) {
        timeout = aio_compute_timeout(ctx);
    }
    int ret = yavo_poll_ns(fds, nfds, timeout);
    if (ret < 0 && errno != EINTR) {
        ret = 0;
    }

    if (blocking) {
        __atomic_store_n(&ctx->notify_me, __atomic_load_n(&ctx->notify_me, __ATOMIC_RELAXED) - 2,
                         __ATOMIC_RELAXED);
        aio_notify_accept(ctx);
    }

    if (ret > 0) {
        for (unsigned i = 0; i < nfds; i++) {
            if (fds[i].revents && !nodes[i]->deleted) {
                nodes[i]->pfd.revents |= fds[i].revents;
            }
        }
    }

    bool progress = aio_bh_poll(ctx);
    if (ret > 0) {
        progress |= aio_dispatch_handlers(ctx);
    }

    yavo_lockcnt_dec(&ctx->list_lock);

    progress |= timerlistgroup_run_timers(&ctx->tlg);
    return progress;
}
