// Error records, report lines, the location stack and the printing helpers.
#include "util/error.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

struct Error {
    char *msg;
    YapiErrorClass err_class;
    const char *func;
    const char *src;
    int src_len;
    int line;
    GString *hint;
};

Error *error_abort;
Error *error_fatal;

bool message_with_timestamp;
bool error_with_guestname;
const char *error_guest_name;
char *yavo_glog_domains;

// Program name printed in front of report lines (set by error_init).
static char *error_prog_name;

static Location std_loc = {LOC_NONE, 0, NULL, NULL};
Location *cur_loc = &std_loc;

enum { REPORT_TYPE_ERROR = 0, REPORT_TYPE_WARNING = 1, REPORT_TYPE_INFO = 2 };

static void vreport(int type, const char *fmt, va_list ap) YAVO_PRINTF(2, 0);

// ---------------------------------------------------------------------------
// Printing helpers

int error_vprintf(const char *fmt, va_list ap)
{
    Monitor *mon = monitor_cur();
    if (mon) {
        va_list aq;
        va_copy(aq, ap);
        int ret = monitor_vprintf(mon, fmt, aq);
        va_end(aq);
        if (ret != -1) {
            return ret;
        }
    }
    return vfprintf(stderr, fmt, ap);
}

int error_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = error_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

int error_printf_mon(Monitor *mon, const char *fmt, ...)
{
    va_list ap;
    int ret = -1;
    va_start(ap, fmt);
    if (mon) {
        va_list aq;
        va_copy(aq, ap);
        ret = monitor_vprintf(mon, fmt, aq);
        va_end(aq);
    }
    if (ret == -1) {
        ret = vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
    return ret;
}

int yavo_vprintf(const char *fmt, va_list ap)
{
    Monitor *mon = monitor_cur();
    if (mon) {
        return monitor_vprintf(mon, fmt, ap);
    }
    return vprintf(fmt, ap);
}

int yavo_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = yavo_vprintf(fmt, ap);
    va_end(ap);
    return ret;
}

int yavo_vfprintf(FILE *stream, const char *fmt, va_list ap)
{
    if (!stream) {
        return monitor_vprintf(monitor_cur(), fmt, ap);
    }
    return vfprintf(stream, fmt, ap);
}

int yavo_fprintf(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = yavo_vfprintf(stream, fmt, ap);
    va_end(ap);
    return ret;
}

char *real_time_iso8601(void)
{
    GDateTime *dt = g_date_time_new_now_utc();
    char *s = g_date_time_format_iso8601(dt);
    g_date_time_unref(dt);
    return s;
}

// ---------------------------------------------------------------------------
// Location stack

Location *loc_push_restore(Location *loc)
{
    assert(!loc->prev);
    loc->prev = cur_loc;
    cur_loc = loc;
    return loc;
}

Location *loc_push_none(Location *loc)
{
    loc->kind = LOC_NONE;
    loc->num = 0;
    loc->ptr = NULL;
    loc->prev = NULL;
    return loc_push_restore(loc);
}

Location *loc_pop(Location *loc)
{
    assert(cur_loc == loc && loc->prev);
    cur_loc = loc->prev;
    loc->prev = NULL;
    return loc;
}

Location *loc_save(Location *loc)
{
    loc->kind = cur_loc->kind;
    loc->num = cur_loc->num;
    loc->ptr = cur_loc->ptr;
    loc->prev = NULL;
    return loc;
}

void loc_restore(Location *loc)
{
    assert(!loc->prev);
    cur_loc->kind = loc->kind;
    cur_loc->num = loc->num;
    cur_loc->ptr = loc->ptr;
}

void loc_set_none(void)
{
    cur_loc->kind = LOC_NONE;
}

void loc_set_cmdline(char **argv, int idx, int cnt)
{
    cur_loc->kind = LOC_CMDLINE;
    cur_loc->num = cnt;
    cur_loc->ptr = argv + idx;
}

void loc_set_file(const char *fname, int lno)
{
    assert(fname || cur_loc->kind == LOC_FILE);
    cur_loc->kind = LOC_FILE;
    cur_loc->num = lno;
    if (fname) {
        cur_loc->ptr = fname;
    }
}

// ---------------------------------------------------------------------------
// Report lines

// Prints to the monitor when one is the target, else to stderr (whose lock
// the caller holds).
static void report_print(Monitor *mon, const char *fmt, ...) YAVO_PRINTF(2, 3);
static void report_print(Monitor *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    if (mon) {
        va_list aq;
        va_copy(aq, ap);
        int ret = monitor_vprintf(mon, fmt, aq);
        va_end(aq);
        if (ret == -1) {
            vfprintf(stderr, fmt, ap);
        }
    } else {
        vfprintf(stderr, fmt, ap);
    }
    va_end(ap);
}

static void vreport(int type, const char *fmt, va_list ap)
{
    Monitor *mon = monitor_cur();
    if (mon && !monitor_is_hmp(mon)) {
        mon = NULL;
    }
    const char *sep = "";

    if (!mon) {
        flockfile(stderr);
        if (message_with_timestamp) {
            char *ts = real_time_iso8601();
            fprintf(stderr, "%s ", ts);
            g_free(ts);
        }
        if (error_with_guestname && error_guest_name) {
            fprintf(stderr, "%s ", error_guest_name);
        }
        if (error_prog_name) {
            fprintf(stderr, "%s:", error_prog_name);
            sep = " ";
        }
    }

    switch (cur_loc->kind) {
    case LOC_CMDLINE: {
        char *const *argp = (char *const *)cur_loc->ptr;
        for (int i = 0; i < cur_loc->num; i++) {
            report_print(mon, "%s%s", sep, argp[i]);
            sep = " ";
        }
        report_print(mon, ": ");
        break;
    }
    case LOC_FILE:
        report_print(mon, "%s:", (const char *)cur_loc->ptr);
        if (cur_loc->num) {
            report_print(mon, "%d:", cur_loc->num);
        }
        report_print(mon, " ");
        break;
    default:
        report_print(mon, "%s", sep);
        break;
    }

    if (type == REPORT_TYPE_WARNING) {
        report_print(mon, "warning: ");
    } else if (type == REPORT_TYPE_INFO) {
        report_print(mon, "info: ");
    }

    if (mon) {
        va_list aq;
        va_copy(aq, ap);
        int ret = monitor_vprintf(mon, fmt, aq);
        va_end(aq);
        if (ret == -1) {
            vfprintf(stderr, fmt, ap);
        }
        report_print(mon, "\n");
    } else {
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
        fflush(stderr);
        funlockfile(stderr);
    }
}

void error_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_ERROR, fmt, ap);
}

void warn_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_WARNING, fmt, ap);
}

void info_vreport(const char *fmt, va_list ap)
{
    vreport(REPORT_TYPE_INFO, fmt, ap);
}

void error_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
}

void warn_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
}

void info_report(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_INFO, fmt, ap);
    va_end(ap);
}

bool error_report_once_cond(bool *printed, const char *fmt, ...)
{
    assert(printed);
    if (*printed) {
        return false;
    }
    *printed = true;
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_ERROR, fmt, ap);
    va_end(ap);
    return true;
}

bool warn_report_once_cond(bool *printed, const char *fmt, ...)
{
    assert(printed);
    if (*printed) {
        return false;
    }
    *printed = true;
    va_list ap;
    va_start(ap, fmt);
    vreport(REPORT_TYPE_WARNING, fmt, ap);
    va_end(ap);
    return true;
}

// ---------------------------------------------------------------------------
// Error records

static void error_handle(Error **errp, Error *err)
{
    if (errp == &error_abort) {
        if (err->func) {
            fprintf(stderr, "Unexpected error in %s() at %.*s:%d:\n", err->func,
                    err->src_len, err->src, err->line);
        } else {
            fprintf(stderr, "Unexpected error at %.*s:%d:\n", err->src_len, err->src,
                    err->line);
        }
        error_report("%s", err->msg);
        if (err->hint) {
            error_printf("%s", err->hint->str);
        }
        fflush(stderr);
        abort();
    }
    if (errp == &error_fatal) {
        error_report_err(err);
        exit(1);
    }
    *errp = err;
}

static void error_setv(Error **errp, const char *src, int line, const char *func,
                       YapiErrorClass err_class, const char *fmt, va_list ap,
                       const char *suffix) YAVO_PRINTF(6, 0);
static void error_setv(Error **errp, const char *src, int line, const char *func,
                       YapiErrorClass err_class, const char *fmt, va_list ap,
                       const char *suffix)
{
    int saved_errno = errno;
    if (!errp) {
        return;
    }
    assert(*errp == ((void *)0));

    Error *err = g_new0(Error, 1);
    err->msg = g_strdup_vprintf(fmt, ap);
    if (suffix) {
        char *msg = err->msg;
        err->msg = g_strdup_printf("%s: %s", msg, suffix);
        g_free(msg);
    }
    err->err_class = err_class;
    err->func = func;
    err->src = src;
    err->src_len = -1;
    err->line = line;

    error_handle(errp, err);
    errno = saved_errno;
}

void error_setg_internal(Error **errp, const char *src, int line, const char *func,
                         const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, YAPI_ERROR_CLASS_GENERIC_ERROR, fmt, ap, NULL);
    va_end(ap);
}

void error_set_internal(Error **errp, const char *src, int line, const char *func,
                        YapiErrorClass err_class, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, err_class, fmt, ap, NULL);
    va_end(ap);
}

void error_setg_errno_internal(Error **errp, const char *src, int line, const char *func,
                               int os_errno, const char *fmt, ...)
{
    int saved_errno = errno;
    va_list ap;
    va_start(ap, fmt);
    error_setv(errp, src, line, func, YAPI_ERROR_CLASS_GENERIC_ERROR, fmt, ap,
               os_errno != 0 ? g_strerror(os_errno) : NULL);
    va_end(ap);
    errno = saved_errno;
}

void error_setg_win32_internal(Error **errp, const char *src, int line, const char *func,
                               int win32_err, const char *fmt, ...)
{
    int saved_errno = errno;
    if (!errp) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    // The host error code is an errno value on this platform; its text comes
    // from the base library, which keeps it for the life of the process.
    error_setv(errp, src, line, func, YAPI_ERROR_CLASS_GENERIC_ERROR, fmt, ap,
               win32_err != 0 ? g_strerror(win32_err) : NULL);
    va_end(ap);
    errno = saved_errno;
}

void error_setg_file_open_internal(Error **errp, const char *src, int line, const char *func,
                                   int os_errno, const char *filename)
{
    error_setg_errno_internal(errp, src, line, func, os_errno, "Could not open '%s'", filename);
}

const char *error_get_pretty(const Error *err)
{
    return err->msg;
}

YapiErrorClass error_get_class(const Error *err)
{
    return err->err_class;
}

Error *error_copy(const Error *err)
{
    Error *copy = g_new0(Error, 1);
    copy->msg = g_strdup(err->msg);
    copy->err_class = err->err_class;
    copy->func = err->func;
    copy->src = err->src;
    copy->src_len = err->src_len;
    copy->line = err->line;
    if (err->hint) {
        copy->hint = g_string_new(err->hint->str);
    }
    return copy;
}

void error_vprepend(Error *const *errp, const char *fmt, va_list ap)
{
    if (!errp) {
        return;
    }
    Error *err = *errp;
    assert(err);
    int saved_errno = errno;
    char *prefix = g_strdup_vprintf(fmt, ap);
    char *msg = g_strconcat(prefix, err->msg, NULL);
    g_free(prefix);
    g_free(err->msg);
    err->msg = msg;
    errno = saved_errno;
}

void error_prepend(Error *const *errp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(errp, fmt, ap);
    va_end(ap);
}

void error_append_hint(Error *const *errp, const char *fmt, ...)
{
    if (!errp) {
        return;
    }
    int saved_errno = errno;
    assert(errp != &error_abort);
    assert(errp != &error_fatal);
    assert(*errp);
    Error *err = *errp;
    if (!err->hint) {
        err->hint = g_string_new(NULL);
    }
    va_list ap;
    va_start(ap, fmt);
    g_string_append_vprintf(err->hint, fmt, ap);
    va_end(ap);
    errno = saved_errno;
}

void error_propagate(Error **dst_errp, Error *local_err)
{
    if (!local_err) {
        return;
    }
    if (dst_errp == &error_abort || dst_errp == &error_fatal) {
        error_handle(dst_errp, local_err);
        return;
    }
    if (dst_errp && !*dst_errp) {
        *dst_errp = local_err;
    } else {
        error_free(local_err);
    }
}

void error_propagate_prepend(Error **dst_errp, Error *local_err, const char *fmt, ...)
{
    if (dst_errp && !*dst_errp) {
        va_list ap;
        va_start(ap, fmt);
        error_vprepend(&local_err, fmt, ap);
        va_end(ap);
    }
    error_propagate(dst_errp, local_err);
}

void error_free(Error *err)
{
    if (!err) {
        return;
    }
    g_free(err->msg);
    if (err->hint) {
        g_string_free(err->hint, TRUE);
    }
    g_free(err);
}

void error_free_or_abort(Error **errp)
{
    assert(errp && *errp);
    error_free(*errp);
    *errp = NULL;
}

void error_report_err(Error *err)
{
    error_report("%s", err->msg);
    if (err->hint) {
        error_printf("%s", err->hint->str);
    }
    error_free(err);
}

void warn_report_err(Error *err)
{
    warn_report("%s", err->msg);
    if (err->hint) {
        error_printf("%s", err->hint->str);
    }
    error_free(err);
}

void error_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    error_report_err(err);
}

void warn_reportf_err(Error *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    error_vprepend(&err, fmt, ap);
    va_end(ap);
    warn_report_err(err);
}

bool warn_report_err_once_cond(bool *printed, Error *err)
{
    if (*printed) {
        error_free(err);
        return false;
    }
    *printed = true;
    warn_report_err(err);
    return true;
}

// ---------------------------------------------------------------------------
// Start-up and base-library messages

void yavo_log_func(const char *log_domain, int log_level, const char *message,
                   void *user_data)
{
    (void)user_data;
    int level = log_level & ~(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL);
    const char *dom = log_domain ? log_domain : "";
    const char *colon = log_domain ? ": " : "";

    switch (level) {
    case G_LOG_LEVEL_WARNING:
        warn_report("%s%s%s", dom, colon, message);
        break;
    case G_LOG_LEVEL_ERROR:
    case G_LOG_LEVEL_CRITICAL:
        error_report("%s%s%s", dom, colon, message);
        break;
    case G_LOG_LEVEL_MESSAGE:
        info_report("%s%s%s", dom, colon, message);
        break;
    case G_LOG_LEVEL_INFO:
    case G_LOG_LEVEL_DEBUG:
        if (yavo_glog_domains &&
            (strcmp(yavo_glog_domains, "all") == 0 ||
             (log_domain && strstr(yavo_glog_domains, log_domain)))) {
            info_report("%s%s%s", dom, colon, message);
        }
        break;
    default:
        break;
    }
}

static void glog_handler(const gchar *log_domain, GLogLevelFlags log_level,
                         const gchar *message, gpointer user_data)
{
    yavo_log_func(log_domain, (int)log_level, message, user_data);
}

void error_init(const char *argv0)
{
    const char *slash = strrchr(argv0, '/');
    g_free(error_prog_name);
    error_prog_name = g_strdup(slash ? slash + 1 : argv0);

    g_log_set_default_handler(glog_handler, NULL);

    g_warn_if_fail(yavo_glog_domains == NULL);
    g_free(yavo_glog_domains);
    yavo_glog_domains = g_strdup(g_getenv("G_MESSAGES_DEBUG"));
}
