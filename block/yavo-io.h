// The block I/O debugging command set behind the human-monitor command
// "yavo-io": one command line run on a block backend, its report appended
// to `out`.
#pragma once

#include <glib.h>

typedef struct BlockBackend BlockBackend;
typedef struct BlockDriverState BlockDriverState;

// 0 or a negative errno value; an unknown command is -EINVAL with the
// message 'command "WORD" not found' in `out`. Words are split at blanks
// (no quoting). Asynchronous requests (aio_read, aio_write, aio_discard)
// report in the output of the command during which they complete, at the
// latest that of "aio_flush", which waits for them.
int yavo_io_command(BlockBackend *blk, const char *cmdline, GString *out);

// Whether the command of the line works on a node alone, without I/O
// (the breakpoint commands). Such a command on a node takes no backend:
// attaching one changes the graph, which waits for every request in
// flight, also one a breakpoint holds.
bool yavo_io_command_is_node_only(const char *cmdline);
// Runs a node-only command line on BS; other commands are refused.
int yavo_io_node_command(BlockDriverState *bs, const char *cmdline, GString *out);
