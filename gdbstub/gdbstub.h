/*
 * The GDB remote serial protocol server: one per engine, at most one
 * debugger connection on one character device.
 */
#pragma once

#include <stdbool.h>

typedef struct CPUState CPUState;
typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct YDict YDict;

/* Starts, restarts ("tcp::1234", any device string) or switches
 * off ("none") the server. */
bool gdbserver_start(const char *device, Error **errp);
/* The human monitor's "gdbserver [device]". */
void hmp_gdbserver(Monitor *mon, const YDict *args);
/* At engine exit: sends the exit reply when the debugger waits for one. */
void gdb_exit(int code);
/* A CPU stopped for a debug event. */
void gdb_set_stop_cpu(CPUState *cpu);
