// libFuzzer target: bytes into a YMP session as a client would send them
// (JSON lines, broken or hostile), each input on a freshly opened session.
// Commands that reach the host (files, sockets, devices) are disabled in
// this program; the session, the reader, the dispatcher and the control
// and query commands are what it exercises.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "chardev/char.h"
#include "monitor/monitor-internal.h"
#include "monitor/monitor.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"

static Chardev *chr;
static MonitorYMP *mon;

static const char *const allowed[] = {
    "ymp_capabilities", "query-version", "query-commands", "query-status", "stop", "cont",
    "human-monitor-command", "query-chardev", "query-chardev-backends", "yom-list", "yom-get",
    "yom-list-types", "query-yank", "query-name", "query-target", "query-machines",
};

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    module_call_init(MODULE_INIT_YOM);
    bql_lock();
    yavo_init_main_loop(&error_abort);
    monitor_init_globals();
    for (YmpCommandEntry *e = ymp_commands.head; e; e = e->next) {
        bool ok = false;
        for (const char *name : allowed) {
            ok |= !strcmp(e->name, name);
        }
        if (!ok) {
            e->enabled = false;
            e->disable_reason = "not exercised by the fuzzer";
        }
    }
    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "null,id=fuzz-ymp", true, &error_abort);
    chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    yavo_opts_del(opts);
    monitor_new_ymp("fuzz-mon", "fuzz-ymp", false, &error_abort);
    mon = MONITOR_YMP(object_resolve_path_component(object_get_objects_root(), "fuzz-mon"));
    return 0;
}

static void settle(void)
{
    // Until every queued request was answered and input is taken again.
    for (int i = 0; i < 1000 && (!g_queue_is_empty(mon->requests) || yavo_chr_be_can_write(chr) == 0); i++) {
        main_loop_wait(1);
    }
    main_loop_wait(1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    yavo_chr_be_event(chr, CHARDEV_EVENT_CLOSED);
    yavo_chr_be_event(chr, CHARDEV_EVENT_OPENED);
    size_t pos = 0;
    while (pos < size) {
        int room = yavo_chr_be_can_write(chr);
        if (room <= 0) {
            settle();
            continue;
        }
        size_t n = size - pos < (size_t)room ? size - pos : (size_t)room;
        yavo_chr_be_write(chr, data + pos, (int)n);
        pos += n;
    }
    json_message_parser_flush(&mon->parser);
    settle();
    // Output nobody reads must not pile up.
    pthread_mutex_lock(&mon->common.lock);
    g_string_truncate(mon->common.output, 0);
    pthread_mutex_unlock(&mon->common.lock);
    return 0;
}
