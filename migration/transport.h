// Channels of the "exec:" and "fd:" migration addresses.
#pragma once

typedef struct Error Error;
typedef struct IoChannel IoChannel;

// Runs the command through /bin/sh -c with its standard input and output on
// one end of a socket pair, and returns a channel on the other end. The
// child is reaped when it ends.
IoChannel *migration_exec_channel(const char *command, const char *name, Error **errp);
// Wraps a socket or pipe descriptor; anything else is refused and closed.
IoChannel *migration_fd_channel(int fd, const char *name, Error **errp);
