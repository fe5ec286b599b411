// Host services: descriptor flags, anonymous memory, files, terminals and
// host facts, on Linux. Sockets are plain descriptors here and their error
// numbers are errno values already.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct Error Error;

// Host cache line sizes and their base-2 logarithms, filled at start-up.
extern int yavo_icache_linesize;
extern int yavo_dcache_linesize;
extern int yavo_icache_linesize_log;
extern int yavo_dcache_linesize_log;

// The errno of the last failed socket call (sockets report errno directly).
int socket_error(void);

bool yavo_set_blocking(int fd, bool block, Error **errp);
int socket_set_fast_reuse(int fd);
// A connected pair of local stream sockets (close-on-exec); 0 or -1.
int yavo_socketpair(int domain, int type, int protocol, int sv[2]);

void *yavo_anon_ram_alloc(size_t size, uint64_t *alignment, bool shared, bool noreserve);
void yavo_anon_ram_free(void *ptr, size_t size);
bool yavo_prealloc_mem(int fd, char *area, size_t sz, int max_threads, void *tc, bool async,
                       Error **errp);
bool yavo_finish_async_prealloc_mem(Error **errp);
size_t yavo_get_host_physmem(void);
int yavo_msync(void *addr, size_t length, int fd);

int yavo_ftruncate64(int fd, int64_t length);
bool yavo_write_pidfile(const char *path, Error **errp);
char *yavo_get_local_state_dir(void);
void yavo_set_tty_echo(int fd, bool echo);
void yavo_set_cloexec(int fd);
void yavo_clear_cloexec(int fd);
