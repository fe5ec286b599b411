// Per-context reader records of the block graph, as contexts register
// them. The graph's lock and readers are the block layer's; contexts only
// give each of themselves a record and hand it back when they go.
#pragma once

typedef struct AioContext AioContext;

typedef struct BdrvGraphRWlock {
    int reader_count;
    struct BdrvGraphRWlock *next;
    struct BdrvGraphRWlock **pprev;
} BdrvGraphRWlock;

void register_aiocontext(AioContext *ctx);
void unregister_aiocontext(AioContext *ctx);
// Readers left behind by contexts that went away.
int bdrv_graph_orphaned_reader_count(void);
// Every reader: those of the contexts that exist and those left behind.
int bdrv_graph_total_reader_count(void);
