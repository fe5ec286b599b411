// Error records, error slots and report lines of the engine.
//
// A function that can fail takes `Error **errp` as its last argument. The
// callee raises into the slot with error_setg() and friends; the caller
// inspects, prepends context, propagates, reports or frees the record.
// `&error_abort` and `&error_fatal` are sinks: raising into them aborts or
// exits with status 1 after a report.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

#ifndef YAPI_ERROR_CLASS_DEFINED
#define YAPI_ERROR_CLASS_DEFINED 1
// Error classes, numbered as they are exchanged with clients.
typedef enum YapiErrorClass {
    YAPI_ERROR_CLASS_GENERIC_ERROR = 0,
    YAPI_ERROR_CLASS_COMMAND_NOT_FOUND = 1,
    YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE = 2,
    YAPI_ERROR_CLASS_DEVICE_NOT_FOUND = 3,
    YAPI_ERROR_CLASS_KVM_MISSING_CAP = 4,
    YAPI_ERROR_CLASS__MAX = 5,
} YapiErrorClass;
#endif

#define ERROR_CLASS_GENERIC_ERROR YAPI_ERROR_CLASS_GENERIC_ERROR

typedef struct Error Error;
typedef struct Monitor Monitor;

#define YAVO_PRINTF(a, b) __attribute__((format(printf, a, b)))
#define YAVO_NORETURN __attribute__((noreturn))

// ---------------------------------------------------------------------------
// Sinks and report settings

// Two slots that always stay empty; pass their addresses.
extern Error *error_abort;
extern Error *error_fatal;

// Set by engine start-up while parsing options.
extern bool message_with_timestamp;
extern bool error_with_guestname;
extern const char *error_guest_name;

// Copy of G_MESSAGES_DEBUG taken by error_init().
extern char *yavo_glog_domains;

// ---------------------------------------------------------------------------
// Creation. Use the macros: they record the raising place.

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...) YAVO_PRINTF(5, 6);
void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        YapiErrorClass err_class, const char *fmt, ...) YAVO_PRINTF(6, 7);
void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...) YAVO_PRINTF(6, 7);
// Host error numbers: on this platform the code is an errno value.
void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...) YAVO_PRINTF(6, 7);
void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename);

#define error_setg(errp, fmt, ...) \
    error_setg_internal((errp), __FILE__, __LINE__, __func__, (fmt), ##__VA_ARGS__)
#define error_set(errp, err_class, fmt, ...) \
    error_set_internal((errp), __FILE__, __LINE__, __func__, (err_class), (fmt), ##__VA_ARGS__)
#define error_setg_errno(errp, os_errno, fmt, ...) \
    error_setg_errno_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (fmt), ##__VA_ARGS__)
#define error_setg_win32(errp, win32_err, fmt, ...) \
    error_setg_win32_internal((errp), __FILE__, __LINE__, __func__, (win32_err), (fmt), ##__VA_ARGS__)
#define error_setg_file_open(errp, os_errno, filename) \
    error_setg_file_open_internal((errp), __FILE__, __LINE__, __func__, (os_errno), (filename))

// ---------------------------------------------------------------------------
// Inspection and editing

const char *error_get_pretty(const Error *err);
YapiErrorClass error_get_class(const Error *err);
Error *error_copy(const Error *err);
void error_prepend(Error *const *errp, const char *fmt, ...) YAVO_PRINTF(2, 3);
void error_vprepend(Error *const *errp, const char *fmt, va_list ap) YAVO_PRINTF(2, 0);
void error_append_hint(Error *const *errp, const char *fmt, ...) YAVO_PRINTF(2, 3);

// ---------------------------------------------------------------------------
// Passing on

void error_propagate(Error **dst_errp, Error *local_err);
void error_propagate_prepend(Error **dst_errp, Error *local_err, const char *fmt, ...)
    YAVO_PRINTF(3, 4);

// ---------------------------------------------------------------------------
// Reporting and freeing

void error_report_err(Error *err);
void warn_report_err(Error *err);
void error_reportf_err(Error *err, const char *fmt, ...) YAVO_PRINTF(2, 3);
void warn_reportf_err(Error *err, const char *fmt, ...) YAVO_PRINTF(2, 3);
bool warn_report_err_once_cond(bool *printed, Error *err);
void error_free(Error *err);
void error_free_or_abort(Error **errp);

#define warn_report_err_once(err) \
    ({ static bool print_once_; warn_report_err_once_cond(&print_once_, (err)); })

// ---------------------------------------------------------------------------
// Report lines

void error_report(const char *fmt, ...) YAVO_PRINTF(1, 2);
void warn_report(const char *fmt, ...) YAVO_PRINTF(1, 2);
void info_report(const char *fmt, ...) YAVO_PRINTF(1, 2);
void error_vreport(const char *fmt, va_list ap) YAVO_PRINTF(1, 0);
void warn_vreport(const char *fmt, va_list ap) YAVO_PRINTF(1, 0);
void info_vreport(const char *fmt, va_list ap) YAVO_PRINTF(1, 0);
bool error_report_once_cond(bool *printed, const char *fmt, ...) YAVO_PRINTF(2, 3);
bool warn_report_once_cond(bool *printed, const char *fmt, ...) YAVO_PRINTF(2, 3);

#define error_report_once(fmt, ...) \
    ({ static bool print_once_; error_report_once_cond(&print_once_, fmt, ##__VA_ARGS__); })
#define warn_report_once(fmt, ...) \
    ({ static bool print_once_; warn_report_once_cond(&print_once_, fmt, ##__VA_ARGS__); })

int error_printf(const char *fmt, ...) YAVO_PRINTF(1, 2);
int error_vprintf(const char *fmt, va_list ap) YAVO_PRINTF(1, 0);
int error_printf_mon(Monitor *mon, const char *fmt, ...) YAVO_PRINTF(2, 3);

// ---------------------------------------------------------------------------
// Location stack: context printed in front of report lines.

enum { LOC_NONE = 0, LOC_CMDLINE = 1, LOC_FILE = 2 };

typedef struct Location {
    int kind;
    int num;          // argument count (command line) or line (file)
    const void *ptr;  // first argument (command line) or file name (file)
    struct Location *prev;
} Location;

extern Location *cur_loc;

Location *loc_push_restore(Location *loc);
Location *loc_push_none(Location *loc);
Location *loc_pop(Location *loc);
Location *loc_save(Location *loc);
void loc_restore(Location *loc);
void loc_set_none(void);
void loc_set_cmdline(char **argv, int idx, int cnt);
void loc_set_file(const char *fname, int lno);

// ---------------------------------------------------------------------------
// Printing helpers: current monitor when there is one, else a standard stream.

int yavo_printf(const char *fmt, ...) YAVO_PRINTF(1, 2);
int yavo_vprintf(const char *fmt, va_list ap) YAVO_PRINTF(1, 0);
int yavo_fprintf(FILE *stream, const char *fmt, ...) YAVO_PRINTF(2, 3);
int yavo_vfprintf(FILE *stream, const char *fmt, va_list ap) YAVO_PRINTF(2, 0);
char *real_time_iso8601(void);

// ---------------------------------------------------------------------------
// Start-up and the base library's log handler

void error_init(const char *argv0);
void yavo_log_func(const char *log_domain, int log_level, const char *message, void *user_data);

// ---------------------------------------------------------------------------
// Monitor services used for routing text. Until a monitor exists in the
// link these answer "no monitor"; the monitor provides the real ones.

Monitor *monitor_cur(void);
int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) YAVO_PRINTF(2, 0);
bool monitor_is_hmp(const Monitor *mon);

// ---------------------------------------------------------------------------
// Error guard: lets a function look at its own errors even when the caller
// passed a null slot or the fatal sink. Put ERRP_GUARD(); first in the body.

typedef struct ErrorPropagator {
    Error *local_err;
    Error **errp;
} ErrorPropagator;

static inline void error_propagator_cleanup(ErrorPropagator *prop)
{
    error_propagate(prop->errp, prop->local_err);
}

#define ERRP_GUARD()                                                        \
    ErrorPropagator _auto_errp_prop __attribute__((cleanup(error_propagator_cleanup))) = { \
        NULL, errp};                                                        \
    do {                                                                    \
        if (!errp || errp == &error_fatal) {                                \
            errp = &_auto_errp_prop.local_err;                              \
        }                                                                   \
    } while (0)
