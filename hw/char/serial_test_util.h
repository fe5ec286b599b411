// Test helpers for the UART: a character device that records what reaches
// it, answers control requests when asked to and can refuse bytes.
#pragma once

#include <errno.h>
#include <glib.h>

#include <string>

#include "chardev/char.h"
#include "hw/char/serial.h"
#include "hw/core/test-vclock.h"
#include "util/error.h"
#include "util/module.h"

struct UartProbe {
    std::string out;
    bool refuse = false;        // writes take nothing
    bool has_ioctl = false;     // control requests are implemented
    bool writable = false;      // a pending watch fires
    int lines = CHR_TIOCM_CTS | CHR_TIOCM_DSR | CHR_TIOCM_CAR;  // far-end lines seen by GET
    // Stays -1 until the first SET, so a test can tell "never set" from "all lines off".
    int set_lines = -1;         // last SET
    SerialParams params = {};
    int params_calls = 0;
    int break_state = -1;
    int watches = 0;
};

// The callbacks ignore their Chardev argument and use this one record, so only one probe device
// can be in use at a time.
inline UartProbe uart_probe;

// Takes all bytes or none. A return of 0 makes the UART keep its byte and ask for a watch.
inline int probe_write(Chardev *, const uint8_t *buf, int len)
{
    if (uart_probe.refuse) {
        return 0;
    }
    uart_probe.out.append((const char *)buf, (size_t)len);
    return len;
}

// Answering -ENOTSUP to everything is how the probe plays a device without modem lines.
inline int probe_ioctl(Chardev *, int cmd, void *arg)
{
    if (!uart_probe.has_ioctl) {
        return -ENOTSUP;
    }
    switch (cmd) {
    case CHR_IOCTL_SERIAL_SET_PARAMS:
        uart_probe.params = *(SerialParams *)arg;
        uart_probe.params_calls++;
        return 0;
    case CHR_IOCTL_SERIAL_SET_BREAK:
        uart_probe.break_state = *(int *)arg;
        return 0;
    case CHR_IOCTL_SERIAL_SET_TIOCM:
        uart_probe.set_lines = *(int *)arg;
        return 0;
    // The answer joins the far-end lines with the outputs last set. The test for a positive value
    // matters because -1 & 6 is 6, which would report both outputs as on before any SET.
    case CHR_IOCTL_SERIAL_GET_TIOCM:
        *(int *)arg = uart_probe.lines | (uart_probe.set_lines > 0 ? uart_probe.set_lines & 6 : 0);
        return 0;
    default:
        return -ENOTSUP;
    }
}

// A watch that becomes ready when the probe says the device is writable.
inline gboolean probe_watch_prepare(GSource *, gint *timeout)
{
    *timeout = -1;
    // A timeout of -1 sets no deadline, so readiness depends on the flag alone. There is no
    // descriptor to poll, hence the same test in check.
    return uart_probe.writable;
}
inline gboolean probe_watch_check(GSource *)
{
    return uart_probe.writable;
}
// GLib stores the callback as a GSourceFunc, but a watch callback takes three arguments, so it is
// cast back before the call. Its result is passed on, and FALSE removes the source.
inline gboolean probe_watch_dispatch(GSource *, GSourceFunc cb, gpointer data)
{
    typedef gboolean (*WatchFunc)(void *, GIOCondition, void *);
    return ((WatchFunc)(void *)cb)(nullptr, G_IO_OUT, data);
}
inline GSourceFuncs probe_watch_funcs = {probe_watch_prepare, probe_watch_check, probe_watch_dispatch, nullptr,
                                         nullptr, nullptr};

// Returns the source unattached; the caller gives it a callback and a context. The counter lets
// tests see how often the UART had to wait.
inline GSource *probe_add_watch(Chardev *, GIOCondition)
{
    uart_probe.watches++;
    return g_source_new(&probe_watch_funcs, sizeof(GSource));
}

inline void probe_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = probe_write;
    cc->chr_ioctl = probe_ioctl;
    cc->chr_add_watch = probe_add_watch;
}

#define TYPE_CHARDEV_UART_PROBE "chardev-uart-probe"

inline void register_uart_probe(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_CHARDEV_UART_PROBE,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(Chardev),
        .class_size = sizeof(ChardevClass),
        .class_init = probe_class_init,
    };
    // Every test creates a probe, but a type may be registered only once per process.
    if (!object_class_by_name(TYPE_CHARDEV_UART_PROBE)) {
        type_register_static(&info);
    }
}

// Clears the shared record, so flags must be set after this call. The error text is dropped, which
// leaves the caller to check the returned pointer.
inline Chardev *uart_probe_new(const char *id)
{
    register_uart_probe();
    uart_probe = UartProbe();
    ChardevBackend b = {};
    b.type = CHARDEV_BACKEND_KIND_NULL;
    ChardevCommon common = {};
    b.u.null.data = &common;
    Error *err = nullptr;
    Chardev *chr = yavo_chardev_new(id, TYPE_CHARDEV_UART_PROBE, &b, nullptr, &err);
    if (err) {
        error_free(err);
    }
    return chr;
}

// Runs pending main-context sources (watches) without blocking.
inline void run_pending_sources(void)
{
    // Continues until an iteration dispatches nothing, so a watch added during a dispatch is
    // served in the same call. A source that stays ready for good would keep this loop running.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
