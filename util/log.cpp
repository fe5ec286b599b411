// The diagnostic log stream, the item mask and the address filter.
//
// Writers never take the global mutex: they read the global stream inside
// an RCU read-side section and lock the stream itself, so a file replaced by
// a name change is closed only after every writer has let go of it.
#include "util/log.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "trace/control.h"
#include "util/cutils.h"
#include "util/notify.h"
#include "util/range.h"
#include "util/rcu.h"
#include "util/thread.h"

int yavo_loglevel;

static YavoMutex global_mutex;
static char *global_filename;
static FILE *global_file;
static bool log_per_thread;
static int log_thread_counter;  // atomic: numbers per-thread log files

static __thread FILE *thread_file;
static __thread int log_depth;
static __thread Notifier *thread_exit_notifier;

static GArray *debug_regions;

const YAVOLogItem yavo_log_items[] = {
    {CPU_LOG_TB_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB"},
    {CPU_LOG_TB_IN_ASM, "in_asm", "show target assembly code for each compiled TB"},
    {CPU_LOG_TB_OP, "op", "show micro ops for each compiled TB"},
    {CPU_LOG_TB_OP_OPT, "op_opt", "show micro ops after optimization"},
    {CPU_LOG_TB_OP_IND, "op_ind", "show micro ops before indirect lowering"},
    {CPU_LOG_INT, "int", "show interrupts/exceptions in short format"},
    {CPU_LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)"},
    {CPU_LOG_TB_CPU, "cpu", "show CPU registers before entering a TB (lots of logs)"},
    {CPU_LOG_TB_FPU, "fpu", "include FPU registers in the 'cpu' logging"},
    {CPU_LOG_MMU, "mmu", "log MMU-related activities"},
    {CPU_LOG_PCALL, "pcall", "x86 only: show protected mode far calls/returns/exceptions"},
    {CPU_LOG_RESET, "cpu_reset", "show CPU state before CPU resets"},
    {LOG_UNIMP, "unimp", "log unimplemented functionality"},
    {LOG_GUEST_ERROR, "guest_errors",
     "log when the guest OS does something invalid (eg accessing a\n"
     "non-existent register)"},
    {CPU_LOG_PAGE, "page", "dump pages at beginning of user mode emulation"},
    {CPU_LOG_TB_NOCHAIN, "nochain",
     "do not chain compiled TBs so that \"exec\" and \"cpu\" show\n"
     "complete traces"},
    {LOG_STRACE, "strace", "log every user-mode syscall, its input, and its result"},
    {LOG_PER_THREAD, "tid", "open a separate log file per thread; filename must contain '%d'"},
    {CPU_LOG_TB_VPU, "vpu", "include VPU registers in the 'cpu' logging"},
    {LOG_INVALID_MEM, "invalid_mem", "log invalid memory accesses"},
    {0, NULL, NULL},
};

static void __attribute__((constructor)) log_startup(void)
{
    yavo_mutex_init(&global_mutex);
}

// Replaces the single "%d" of a validated template with a number. Done by
// hand so that no user text ever reaches a printf format.
static char *subst_template(const char *tmpl, long n)
{
    const char *pct = strstr(tmpl, "%d");
    assert(pct);
    return g_strdup_printf("%.*s%ld%s", (int)(pct - tmpl), tmpl, n, pct + 2);
}

// ---------------------------------------------------------------------------
// Taking the stream

typedef struct ThreadLogExit {
    Notifier n;
    FILE *file;
} ThreadLogExit;

static void thread_log_exit(Notifier *n, void *data)
{
    (void)data;
    ThreadLogExit *e = (ThreadLogExit *)n;
    if (e->file && e->file != stderr) {
        fclose(e->file);
    }
    if (thread_file == e->file) {
        thread_file = NULL;
    }
    thread_exit_notifier = NULL;
    g_free(e);
}

static FILE *yavo_log_trylock_with_err(Error **errp)
{
    FILE *logfile = thread_file;

    if (!logfile) {
        if (__atomic_load_n(&log_per_thread, __ATOMIC_ACQUIRE)) {
            int n = __atomic_fetch_add(&log_thread_counter, 1, __ATOMIC_RELAXED);
            yavo_mutex_lock(&global_mutex);
            char *filename = subst_template(global_filename, n);
            yavo_mutex_unlock(&global_mutex);
            logfile = fopen(filename, "w");
            if (!logfile) {
                error_setg_errno(errp, errno, "Error opening logfile %s for thread %d",
                                 filename, n);
                g_free(filename);
                return NULL;
            }
            g_free(filename);
            thread_file = logfile;
            ThreadLogExit *e = g_new0(ThreadLogExit, 1);
            e->n.notify = thread_log_exit;
            e->file = logfile;
            thread_exit_notifier = &e->n;
            yavo_thread_atexit_add(&e->n);
        } else {
            rcu_read_lock();
            logfile = yavo_atomic_rcu_read(&global_file);
            if (!logfile) {
                rcu_read_unlock();
                error_setg(errp, "Global log file output is not open");
                return NULL;
            }
        }
    }

    flockfile(logfile);
    return logfile;
}

FILE *yavo_log_trylock(void)
{
    log_depth++;
    return yavo_log_trylock_with_err(NULL);
}

FILE *yavo_log_trylock_with_context(void)
{
    FILE *f = yavo_log_trylock();
    if (f && log_depth == 1 && message_with_timestamp) {
        char *timestr = real_time_iso8601();
        fprintf(f, "%s ", timestr);
        g_free(timestr);
    }
    return f;
}

void yavo_log_unlock(FILE *logfile)
{
    assert(log_depth);
    log_depth--;
    if (logfile) {
        fflush(logfile);
        funlockfile(logfile);
        // Only the global stream is read inside an RCU section.
        if (logfile != thread_file) {
            rcu_read_unlock();
        }
    }
}

void yavo_log(const char *fmt, ...)
{
    FILE *f = yavo_log_trylock_with_context();
    if (f) {
        va_list ap;
        va_start(ap, fmt);
        vfprintf(f, fmt, ap);
        va_end(ap);
    }
    yavo_log_unlock(f);
}

bool yavo_log_enabled(void)
{
    if (__atomic_load_n(&log_per_thread, __ATOMIC_ACQUIRE)) {
        return true;
    }
    return yavo_atomic_rcu_read(&global_file) != NULL;
}

bool yavo_log_separate(void)
{
    if (__atomic_load_n(&log_per_thread, __ATOMIC_ACQUIRE)) {
        return true;
    }
    rcu_read_lock();
    FILE *f = yavo_atomic_rcu_read(&global_file);
    bool res = f && f != stderr;
    rcu_read_unlock();
    return res;
}

// ---------------------------------------------------------------------------
// Applying a mask or a file name

typedef struct RCUCloseFILE {
    RcuHead rcu;
    FILE *fd;
} RCUCloseFILE;

static void rcu_close_file(RcuHead *head)
{
    RCUCloseFILE *r = (RCUCloseFILE *)head;
    fclose(r->fd);
    g_free(r);
}

typedef enum {
    vft_error,
    vft_stderr,
    vft_strdup,
    vft_pid_printf,
} ValidFilenameTemplateResult;

static ValidFilenameTemplateResult valid_filename_template(const char *filename,
                                                           bool per_thread, Error **errp)
{
    if (filename) {
        const char *pidstr = strchr(filename, '%');
        if (pidstr) {
            if (pidstr[1] != 'd' || strchr(pidstr + 2, '%')) {
                error_setg(errp, "Bad logfile template: %s", filename);
                return vft_error;
            }
            return per_thread ? vft_strdup : vft_pid_printf;
        }
    }
    if (per_thread) {
        error_setg(errp, "Filename template with '%%d' required for 'tid'");
        return vft_error;
    }
    return filename ? vft_strdup : vft_stderr;
}

static bool yavo_set_log_internal(const char *filename, bool changed_name, int log_flags,
                                  Error **errp)
{
    bool ok = false;
    yavo_mutex_lock(&global_mutex);

    if (log_per_thread) {
        if (changed_name) {
            error_setg(errp, "Cannot change log filename after setting 'tid'");
            goto out;
        }
        log_flags |= LOG_PER_THREAD;
    } else if (global_filename) {
        log_flags &= ~LOG_PER_THREAD;
    }

    {
        bool per_thread = log_flags & LOG_PER_THREAD;

        if (changed_name) {
            char *newname = NULL;
            switch (valid_filename_template(filename, per_thread, errp)) {
            case vft_error:
                goto out;
            case vft_stderr:
                break;
            case vft_strdup:
                newname = g_strdup(filename);
                break;
            case vft_pid_printf:
                newname = subst_template(filename, (long)getpid());
                break;
            }
            g_free(global_filename);
            global_filename = newname;
            filename = newname;
        } else {
            filename = global_filename;
            if (per_thread && valid_filename_template(filename, true, errp) == vft_error) {
                goto out;
            }
        }

        if (per_thread) {
            __atomic_store_n(&log_per_thread, true, __ATOMIC_RELEASE);
        }
    }

    yavo_loglevel = (log_flags | LOG_TRACE) & ~LOG_PER_THREAD;

    {
        FILE *logfile = global_file;
        if (logfile) {
            fflush(logfile);
            if (changed_name) {
                yavo_atomic_rcu_set(&global_file, (FILE *)NULL);
                if (logfile != stderr) {
                    RCUCloseFILE *r = g_new0(RCUCloseFILE, 1);
                    r->fd = logfile;
                    call_rcu1(&r->rcu, rcu_close_file);
                }
                logfile = NULL;
            }
        }

        if (!log_per_thread && (changed_name || !logfile)) {
            if (filename) {
                logfile = fopen(filename, "w");
                if (!logfile) {
                    error_setg_errno(errp, errno, "Error opening logfile %s", filename);
                    goto out;
                }
            } else {
                logfile = stderr;
            }
            yavo_atomic_rcu_set(&global_file, logfile);
        }
    }
    ok = true;

out:
    yavo_mutex_unlock(&global_mutex);
    return ok;
}

bool yavo_set_log(int log_flags, Error **errp)
{
    return yavo_set_log_internal(NULL, false, log_flags, errp);
}

bool yavo_set_log_filename(const char *filename, Error **errp)
{
    return yavo_set_log_internal(filename, true, yavo_loglevel, errp);
}

bool yavo_set_log_filename_flags(const char *name, int flags, Error **errp)
{
    return yavo_set_log_internal(name, true, flags, errp);
}

// ---------------------------------------------------------------------------
// Address filter

bool yavo_log_in_addr_range(uint64_t addr)
{
    if (!debug_regions) {
        return true;
    }
    for (guint i = 0; i < debug_regions->len; i++) {
        Range *range = &g_array_index(debug_regions, Range, i);
        if (range_contains(range, addr)) {
            return true;
        }
    }
    return false;
}

void yavo_set_dfilter_ranges(const char *filter_spec, Error **errp)
{
    gchar **ranges = g_strsplit(filter_spec, ",", 0);

    if (debug_regions) {
        g_array_unref(debug_regions);
        debug_regions = NULL;
    }
    debug_regions = g_array_sized_new(FALSE, FALSE, sizeof(Range), g_strv_length(ranges));

    for (int i = 0; ranges[i]; i++) {
        const char *r = ranges[i];
        const char *range_op, *r2, *e;
        uint64_t r1val, r2val, lob = 0, upb = 0;

        range_op = strstr(r, "-");
        r2 = range_op ? range_op + 1 : NULL;
        if (!range_op) {
            range_op = strstr(r, "+");
            r2 = range_op ? range_op + 1 : NULL;
        }
        if (!range_op) {
            range_op = strstr(r, "..");
            r2 = range_op ? range_op + 2 : NULL;
        }
        if (!range_op) {
            error_setg(errp, "Bad range specifier");
            break;
        }
        if (yavo_strtou64(r, &e, 0, &r1val) || e != range_op) {
            error_setg(errp, "Invalid number to the left of %.*s", (int)(r2 - range_op),
                       range_op);
            break;
        }
        if (yavo_strtou64(r2, NULL, 0, &r2val)) {
            error_setg(errp, "Invalid number to the right of %.*s", (int)(r2 - range_op),
                       range_op);
            break;
        }

        bool valid = true;
        switch (*range_op) {
        case '+':
            lob = r1val;
            upb = r1val + r2val - 1;
            valid = r2val != 0 && upb >= lob;
            break;
        case '-':
            upb = r1val;
            lob = r1val - (r2val - 1);
            valid = r2val != 0 && lob <= upb;
            break;
        case '.':
            lob = r1val;
            upb = r2val;
            valid = lob <= upb;
            break;
        default:
            g_assert_not_reached();
        }
        if (!valid) {
            error_setg(errp, "Invalid range");
            break;
        }
        Range range;
        range.lob = lob;
        range.upb = upb;
        g_array_append_val(debug_regions, range);
    }
    g_strfreev(ranges);
}

// ---------------------------------------------------------------------------
// Log items

int yavo_str_to_log_mask(const char *str)
{
    int mask = 0;
    char **parts = g_strsplit(str, ",", 0);

    for (char **tmp = parts; tmp && *tmp; tmp++) {
        const YAVOLogItem *item;
        if (g_str_equal(*tmp, "all")) {
            for (item = yavo_log_items; item->mask != 0; item++) {
                mask |= item->mask;
            }
        } else if (g_str_has_prefix(*tmp, "trace:") && (*tmp)[6] != '\0') {
            trace_enable_events((*tmp) + 6);
            mask |= LOG_TRACE;
        } else {
            for (item = yavo_log_items; item->mask != 0; item++) {
                if (g_str_equal(*tmp, item->name)) {
                    goto found;
                }
            }
            goto error;
        found:
            mask |= item->mask;
        }
    }
    g_strfreev(parts);
    return mask;

error:
    g_strfreev(parts);
    return 0;
}

void yavo_print_log_usage(FILE *f)
{
    fprintf(f, "Log items (comma separated):\n");
    for (const YAVOLogItem *item = yavo_log_items; item->mask != 0; item++) {
        fprintf(f, "%-15s %s\n", item->name, item->help);
    }
    fprintf(f, "trace:PATTERN   enable trace events\n");
    fprintf(f, "\nUse \"-d trace:help\" to get a list of trace events.\n\n");
}
