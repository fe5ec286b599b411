// Registry of the per-context block-graph reader records.

#include "util/block-graph.h"

#include <assert.h>
#include <glib.h>

#include "util/aio.h"

static YavoMutex aio_context_list_lock = {PTHREAD_MUTEX_INITIALIZER, true};
static BdrvGraphRWlock *aio_context_list;
static int orphaned_reader_count;

void register_aiocontext(AioContext *ctx)
{
    BdrvGraphRWlock *graph = static_cast<BdrvGraphRWlock *>(g_malloc0(sizeof(*graph)));
    assert(graph->reader_count == 0);
    ctx->bdrv_graph = graph;
    yavo_mutex_lock(&aio_context_list_lock);
    graph->next = aio_context_list;
    if (graph->next) {
        graph->next->pprev = &graph->next;
    }
    aio_context_list = graph;
    graph->pprev = &aio_context_list;
    yavo_mutex_unlock(&aio_context_list_lock);
}

void unregister_aiocontext(AioContext *ctx)
{
    BdrvGraphRWlock *graph = ctx->bdrv_graph;
    if (!graph) {
        return;
    }
    yavo_mutex_lock(&aio_context_list_lock);
    orphaned_reader_count += graph->reader_count;
    if (graph->next) {
        graph->next->pprev = graph->pprev;
    }
    *graph->pprev = graph->next;
    yavo_mutex_unlock(&aio_context_list_lock);
    g_free(graph);
    ctx->bdrv_graph = nullptr;
}

int bdrv_graph_total_reader_count(void)
{
    yavo_mutex_lock(&aio_context_list_lock);
    int n = orphaned_reader_count;
    for (BdrvGraphRWlock *g = aio_context_list; g; g = g->next) {
        n += __atomic_load_n(&g->reader_count, __ATOMIC_RELAXED);
    }
    yavo_mutex_unlock(&aio_context_list_lock);
    return n;
}

int bdrv_graph_orphaned_reader_count(void)
{
    yavo_mutex_lock(&aio_context_list_lock);
    int n = orphaned_reader_count;
    yavo_mutex_unlock(&aio_context_list_lock);
    return n;
}
