// The test protocol: a line protocol over a character device (or in
// process) that reads and writes guest memory and I/O ports, raises device
// input lines, reports device interrupt lines and, with the test
// accelerator, moves the virtual clock.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct Error Error;

#define TYPE_YTEST "ytest"

void ytest_server_init(const char *chr_spec, const char *log_path, Error **errp);
typedef void (*YtestSendFunc)(void *opaque, const char *text);
void ytest_server_set_send_handler(YtestSendFunc send, void *opaque);
void ytest_server_inproc_recv(void *opaque, const char *text);
typedef bool (*YtestCommandCb)(char **words);
void ytest_set_command_cb(YtestCommandCb cb);
bool ytest_driver(void);

// The test accelerator: its allowed flag enables the clock commands; its
// virtual clock is this counter (ns).
extern bool ytest_allowed;
extern int64_t ytest_clock_counter;
// Binds the test accelerator's clock (accelerator initialisation).
void ytest_accel_init_clock(void);
// Registers the test accelerator and its vCPU operations.
void ytest_accel_register_types(void);
