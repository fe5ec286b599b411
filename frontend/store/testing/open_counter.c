// Preloaded into the executable by tests that count file reads: every open
// of a path that ends in ORVIK_COUNT_OPEN_SUFFIX is counted, and the process
// appends its count as one line to the file ORVIK_COUNT_OPEN_FILE when it
// exits. Only the process's own calls of the C library's open functions are
// seen, which is how the front end reads its records.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int opened = 0;

static void count(const char* path) {
  const char* suffix = getenv("ORVIK_COUNT_OPEN_SUFFIX");
  if (!path || !suffix) return;
  const size_t length = strlen(path), wanted = strlen(suffix);
  if (length >= wanted && memcmp(path + length - wanted, suffix, wanted) == 0) __atomic_add_fetch(&opened, 1, __ATOMIC_RELAXED);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_LIKE(name)                                                          \
  int name(const char* path, int flags, ...) {                                   \
    va_list args;                                                                \
    va_start(args, flags);                                                       \
    const mode_t mode = mode_of(flags, args);                                    \
    va_end(args);                                                                \
    count(path);                                                                 \
    int (*real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(path, flags, mode);                                              \
  }
#define OPENAT_LIKE(name)                                                        \
  int name(int dir, const char* path, int flags, ...) {                          \
    va_list args;                                                                \
    va_start(args, flags);                                                       \
    const mode_t mode = mode_of(flags, args);                                    \
    va_end(args);                                                                \
    count(path);                                                                 \
    int (*real)(int, const char*, int, ...) = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(dir, path, flags, mode);                                         \
  }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

__attribute__((destructor)) static void report(void) {
  const char* file = getenv("ORVIK_COUNT_OPEN_FILE");
  if (!file) return;
  FILE* out = fopen(file, "a");
  if (!out) return;
  fprintf(out, "%d\n", __atomic_load_n(&opened, __ATOMIC_RELAXED));
  fclose(out);
}
