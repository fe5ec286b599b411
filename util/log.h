// The engine's diagnostic log: one text stream (standard error or a file),
// or one file per thread, selected by a mask of log items.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "util/error.h"

extern int yavo_loglevel;

#define CPU_LOG_TB_OUT_ASM (1 << 0)
#define CPU_LOG_TB_IN_ASM (1 << 1)
#define CPU_LOG_TB_OP (1 << 2)
#define CPU_LOG_TB_OP_OPT (1 << 3)
#define CPU_LOG_INT (1 << 4)
#define CPU_LOG_EXEC (1 << 5)
#define CPU_LOG_PCALL (1 << 6)
#define CPU_LOG_TB_CPU (1 << 8)
#define CPU_LOG_RESET (1 << 9)
#define LOG_UNIMP (1 << 10)
#define LOG_GUEST_ERROR (1 << 11)
#define CPU_LOG_MMU (1 << 12)
#define CPU_LOG_TB_NOCHAIN (1 << 13)
#define CPU_LOG_PAGE (1 << 14)
#define LOG_TRACE (1 << 15)
#define CPU_LOG_TB_OP_IND (1 << 16)
#define CPU_LOG_TB_FPU (1 << 17)
#define LOG_STRACE (1 << 19)
#define LOG_PER_THREAD (1 << 20)
#define CPU_LOG_TB_VPU (1 << 21)
#define LOG_INVALID_MEM (1 << 23)

typedef struct YAVOLogItem {
    int mask;
    const char *name;
    const char *help;
} YAVOLogItem;

extern const YAVOLogItem yavo_log_items[];

static inline bool yavo_loglevel_mask(int mask)
{
    return (yavo_loglevel & mask) != 0;
}

// Logs when any bit of MASK is on.
#define yavo_log_mask(MASK, FMT, ...)                                          \
    do {                                                                       \
        if (__builtin_expect(yavo_loglevel_mask(MASK), 0)) {                  \
            yavo_log(FMT, ##__VA_ARGS__);                                      \
        }                                                                      \
    } while (0)

bool yavo_log_enabled(void);
bool yavo_log_separate(void);

// Takes the calling thread's log stream (locked) or returns null; every call
// must be matched by yavo_log_unlock() with the value it returned.
FILE *yavo_log_trylock(void);
FILE *yavo_log_trylock_with_context(void);
void yavo_log_unlock(FILE *logfile);

void yavo_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

int yavo_str_to_log_mask(const char *str);
void yavo_print_log_usage(FILE *f);

bool yavo_set_log(int log_flags, Error **errp);
bool yavo_set_log_filename(const char *filename, Error **errp);
bool yavo_set_log_filename_flags(const char *name, int flags, Error **errp);

void yavo_set_dfilter_ranges(const char *filter_spec, Error **errp);
bool yavo_log_in_addr_range(uint64_t addr);
