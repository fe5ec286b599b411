// Number parsing, size and frequency formatting, string helpers, the
// modified UTF-8 codec, identifiers, hex dumps, relocated paths and the thin
// host file and socket wrappers.
//
// Parsers return 0, -EINVAL or -ERANGE and raise no Error.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include "util/error.h"

typedef struct _GString GString;
struct iovec;
struct sockaddr;

// ---------------------------------------------------------------------------
// Strict number parsers

int yavo_strtoi(const char *nptr, const char **endptr, int base, int *result);
int yavo_strtoui(const char *nptr, const char **endptr, int base, unsigned int *result);
int yavo_strtol(const char *nptr, const char **endptr, int base, long *result);
int yavo_strtoul(const char *nptr, const char **endptr, int base, unsigned long *result);
int yavo_strtoi64(const char *nptr, const char **endptr, int base, int64_t *result);
int yavo_strtou64(const char *nptr, const char **endptr, int base, uint64_t *result);
int yavo_strtod(const char *nptr, const char **endptr, double *result);
int yavo_strtod_finite(const char *nptr, const char **endptr, double *result);

int parse_uint(const char *s, const char **endptr, int base, uint64_t *value);
int parse_uint_full(const char *s, int base, uint64_t *value);

// Sizes: "1.5K", "0x20", "2M"... Binary units unless metric.
int yavo_strtosz(const char *nptr, const char **end, uint64_t *result);
int yavo_strtosz_MiB(const char *nptr, const char **end, uint64_t *result);
int yavo_strtosz_metric(const char *nptr, const char **end, uint64_t *result);

// ---------------------------------------------------------------------------
// Formatting for people

char *size_to_str(uint64_t val);
char *freq_to_str(uint64_t freq_hz);
const char *si_prefix(int exp10);
const char *iec_binary_prefix(int exp2);

// ---------------------------------------------------------------------------
// String helpers

void pstrcpy(char *buf, int buf_size, const char *str);
char *pstrcat(char *buf, int buf_size, const char *s);
void strpadcpy(char *buf, int buf_size, const char *str, char pad);
int strstart(const char *str, const char *val, const char **ptr);
int stristart(const char *str, const char *val, const char **ptr);
char *yavo_strsep(char **input, const char *delim);
const char *yavo_strchrnul(const char *s, int c);
int yavo_pstrcmp0(const char **str1, const char **str2);
time_t mktimegm(struct tm *tm);
int yavo_parse_fd(const char *param);
int uleb128_encode_small(uint8_t *out, uint32_t n);
int uleb128_decode_small(const uint8_t *in, uint32_t *n);
int parse_debug_env(const char *name, int max, int initial);
// A switch of the environment: DEFAULT while NAME is unset; set, off when
// its value starts with '0' and on otherwise.
bool env_switch(const char *name, bool dflt);

// ---------------------------------------------------------------------------
// Modified UTF-8

int mod_utf8_codepoint(const char *s, size_t n, char **end);
ssize_t mod_utf8_encode(char buf[], size_t bufsz, int codepoint);

// ---------------------------------------------------------------------------
// Identifiers

typedef enum IdSubSystems {
    ID_YDEV = 0,
    ID_BLOCK = 1,
    ID_CHR = 2,
    ID_NET = 3,
    ID_MAX = 4,
} IdSubSystems;

bool id_wellformed(const char *id);
char *id_generate(IdSubSystems id);

// ---------------------------------------------------------------------------
// Hex dumps

GString *yavo_hexdump_line(GString *str, const void *buf, size_t len, size_t unit_len,
                           size_t block_len);
void yavo_hexdump(FILE *fp, const char *prefix, const void *bufptr, size_t size);
void yavo_hexdump_to_buffer(char *buffer, size_t buffer_size, const uint8_t *data,
                            size_t size);

// ---------------------------------------------------------------------------
// Executable directory and relocated install paths

void yavo_init_exec_dir(const char *argv0);
const char *yavo_get_exec_dir(void);
char *get_relocated_path(const char *dir);

// ---------------------------------------------------------------------------
// Host file and socket wrappers. Descriptors are opened close-on-exec.

int yavo_open(const char *name, int flags, Error **errp);
int yavo_create(const char *name, int flags, mode_t mode, Error **errp);
int yavo_open_old(const char *name, int flags, ...);
int yavo_close(int fd);
int yavo_unlink(const char *name);
ssize_t yavo_write_full(int fd, const void *buf, size_t count);
ssize_t yavo_send_full(int s, const void *buf, size_t count);
int yavo_socket(int domain, int type, int protocol);
int yavo_accept(int s, struct sockaddr *addr, unsigned int *addrlen);
int socket_init(void);
int socket_set_nodelay(int fd);
int socket_set_cork(int fd, int v);
int yavo_mprotect_rw(void *addr, size_t size);
int yavo_mprotect_rwx(void *addr, size_t size);
int yavo_mprotect_none(void *addr, size_t size);
int yavo_madvise(void *addr, size_t len, int advice);
bool yavo_has_direct_io(void);
int yavo_fdatasync(int fd);

// The monitor forgets a descriptor it handed out before the descriptor is
// closed; without a monitor in the program this does nothing.
void monitor_fdset_dup_fd_remove(int dup_fd);
