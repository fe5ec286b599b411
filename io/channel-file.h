// File channels (one descriptor of a file or device) and command channels
// (pipes to a child process's standard input and output).
#pragma once

#include <sys/types.h>

#include "io/channel.h"

#define TYPE_YIO_CHANNEL_FILE "yio-channel-file"
#define TYPE_YIO_CHANNEL_COMMAND "yio-channel-command"

typedef struct FileChannel {
    IoChannel parent;
    int fd;
} FileChannel;

typedef struct CommandChannel {
    IoChannel parent;
    int writefd;
    int readfd;
    pid_t pid;
    bool blocking;
} CommandChannel;

#define YIO_CHANNEL_FILE(obj) OBJECT_CHECK(FileChannel, (obj), TYPE_YIO_CHANNEL_FILE)
#define YIO_CHANNEL_COMMAND(obj) OBJECT_CHECK(CommandChannel, (obj), TYPE_YIO_CHANNEL_COMMAND)

FileChannel *yio_channel_file_new_fd(int fd);
FileChannel *yio_channel_file_new_dupfd(int fd, Error **errp);
FileChannel *yio_channel_file_new_path(const char *path, int flags, mode_t mode, Error **errp);

CommandChannel *yio_channel_command_new_spawn(const char *const argv[], int flags, Error **errp);
