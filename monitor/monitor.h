/*
 * The engine's control endpoints: a YMP monitor (JSON machine protocol) or
 * a human monitor on a character device, the print path every command
 * uses, the current monitor, and event delivery to the YMP monitors.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct ReadLineState ReadLineState;
typedef struct MonitorOptions MonitorOptions;
typedef struct YavoOpts YavoOpts;
typedef struct YDict YDict;
typedef struct YObject YObject;
typedef struct YmpCommandList YmpCommandList;
typedef struct _GMainContext GMainContext;

/* The main context of the monitor I/O thread (NULL until a monitor needed
 * the thread): work given to it runs without the main loop and the big
 * lock, as out-of-band commands do. */
GMainContext *monitor_iothread_gcontext(void);

/* Printing. Lines written on a device end in CR LF. */
int monitor_puts(Monitor *mon, const char *str);
int monitor_vprintf(Monitor *mon, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
int monitor_printf(Monitor *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_printc(Monitor *mon, int c);
void monitor_flush(Monitor *mon);
bool monitor_is_hmp(const Monitor *mon);

/* Input suspension; calls nest and must pair. */
int monitor_suspend(Monitor *mon);
void monitor_resume(Monitor *mon);

/* The monitor whose command runs in this thread, or none. */
Monitor *monitor_cur(void);
Monitor *monitor_set_cur(Monitor *mon);   /* returns the previous one */

/* Ids "compat_monitor%d" shared with the option parser's implicit devices. */
int monitor_compat_id(void);

/* Creation. */
bool monitor_new_ymp(const char *id, const char *chardev, bool pretty, Error **errp);
bool monitor_new_hmp(const char *id, const char *chardev, bool use_readline, Error **errp);
int monitor_new(MonitorOptions *opts, bool allow_hmp, Error **errp);
int monitor_new_opts(YavoOpts *opts, Error **errp);

/* Descriptors handed over by a monitor's client. */
int monitor_get_fd(Monitor *mon, const char *name, Error **errp);
int monitor_fd_param(Monitor *mon, const char *text, Error **errp);
void monitor_fdset_dup_fd_remove(int dup_fd);

/* Human-monitor commands whose handler lives in another subsystem: the
 * entry of that name (in the "info" table with `info`) gets the handler.
 * Each entry is registered once, at start-up. */
typedef struct HumanReadableText HumanReadableText;
void monitor_register_hmp(const char *name, bool info, void (*handler)(Monitor *mon, const YDict *args));
void monitor_register_hmp_info_hrt(const char *name, HumanReadableText *(*handler)(Error **errp));
// The completion of a top-level command's arguments.
void monitor_register_hmp_completion(const char *name,
                                     void (*completer)(ReadLineState *rs, int nb_args, const char *str));
/* Prints "Error: " and the message when there is an error; true then. */
bool hmp_handle_error(Monitor *mon, Error *err);

/* Start-up and exit. */
void monitor_init_globals(void);
void monitor_cleanup(void);

/* The machine protocol's dispatcher, for the server and its tests. */
YDict *ymp_dispatch(const YmpCommandList *cmds, YObject *request, bool allow_oob, Monitor *cur_mon);
bool ymp_is_oob(const YDict *dict);
YDict *ymp_error_response(Error *err);
