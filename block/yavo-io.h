// The block I/O debugging command set behind the human-monitor command
// "yavo-io": one command line run on a block backend, its report appended
// to `out`.
#pragma once

#include <glib.h>

typedef struct BlockBackend BlockBackend;

// 0 or a negative errno value; an unknown command is -EINVAL with the
// message "command not found" in `out`.
int yavo_io_command(BlockBackend *blk, const char *cmdline, GString *out);
