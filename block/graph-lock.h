// The lock of the block-node graph. Only the main thread changes the graph
// (outside coroutines), as the writer; requests reading it run as
// coroutines in any context, as readers. A read lock costs a counter update
// of the reader's own context and a barrier; the writer quiesces every
// node, then polls the main loop until no reader is left. Readers that meet
// a writer sleep until it leaves. Read sections nest.
#pragma once

// Writer: main thread, not in a coroutine, not while a writer exists.
void bdrv_graph_wrlock(void);
// Drains every node (with polling) first; the matching unlock ends it.
void bdrv_graph_wrlock_drained(void);
void bdrv_graph_wrunlock(void);

// Readers in coroutines of the current context.
void bdrv_graph_co_rdlock(void);
void bdrv_graph_co_rdunlock(void);

// Read sections of main-loop code outside coroutines: the writer runs on the
// same thread, so these only check where they run.
void bdrv_graph_rdlock_main_loop(void);
void bdrv_graph_rdunlock_main_loop(void);

// Marks code that needs a read section (checks nothing).
void assert_bdrv_graph_readable(void);
// Checks that the caller is the main thread holding the write lock.
void assert_bdrv_graph_writable(void);
