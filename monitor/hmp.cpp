/*
 * The human monitor: the "monitor-hmp" type, its command table and the
 * line parser that runs one command line, and the generic commands that
 * the built subsystems can answer.
 */
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include <glib.h>

#include "block/block-hmp-cmds.h"
#include "hw/core/ydev.h"
#include "migration/hmp-migration.h"
#include "monitor/monitor-internal.h"
#include "monitor/hmp-register.h"
#include "system/runstate.h"
#include "target/i386/x86-monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "block/block-backend.h"
#include "block/drive.h"
#include "util/option.h"
#include "util/readline.h"
#include "util/log.h"
#include "yapi/yapi-commands-control.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-control.h"
#include "yapi/yapi-types-misc.h"
#include "yapi/yapi-types-common.h"
#include "yobject/yobject.h"
#include "dump/dump.h"
#include "gdbstub/gdbstub.h"
#include "gdbstub/gdbstub-regs.h"
#include "hw/core/cpu.h"
#include "yom/object-interfaces.h"

// Turns text from a character device into human-monitor commands and runs them. Bytes enter at
// monitor_hmp_read, go through the line editor if there is one, and reach handle_hmp_command,
// which finds a table entry, converts the rest of the line to a dictionary as the entry's type
// string says, and calls its handler. Help and completion walk the same tables. The tables are
// shared and change at run time: sort_tables_once sorts them and fills in registered handlers, so
// it must run before a lookup. The remembered /fmt defaults are shared as well, while the editor
// belongs to one monitor.
static MonitorHMP *MONITOR_HMP(const void *obj) { return OBJECT_CHECK(MonitorHMP, obj, TYPE_MONITOR_HMP); }

// One row of a command table. Rows are filled by position, so a new field belongs at the end,
// where older rows leave it zero. A row whose name is null ends the table, and the loops over a
// table stop on that alone.
typedef struct HmpCommandEntry {
    const char *name;        /* alternatives separated by '|' */
    // Comma-separated "key:type" items, read from left to right by monitor_parse_arguments. A "?"
    // after the type letter makes an s, S, F, B, o, l, i or M argument optional, "." marks an
    // index written as ".N", and "-x" is an option letter, with "-xs" for an option that takes a
    // word. For example "force:-f,device:B" accepts "-f disk0" or just "disk0".
    const char *args_type;
    const char *params;
    const char *help;
    // May be null in the tables below: apply_registrations can supply it later, and until it does
    // handle_hmp_command answers that the command is not available.
    void (*handler)(Monitor *mon, const YDict *args);
    // Set for "info". A further word on the line is then looked up in this table, while the bare
    // command runs the row's own handler.
    struct HmpCommandEntry *sub_table;
    // Null counts as no flags. cmd_available looks for the letter anywhere in the string.
    const char *flags;       /* "p": available before the machine is ready */
    /* Completes the word being typed (word count with the command). */
    void (*completer)(ReadLineState *rs, int nb_args, const char *str);
    /* Info commands printing the text of a query; set at start-up by the
     * subsystem that owns it (monitor_register_hmp_info_hrt). */
    HumanReadableText *(*text_handler)(Error **errp);
    /* Target architectures (bit n: the n-th SysEmuTarget); 0: every one. */
    uint32_t arch_mask;
} HmpCommandEntry;

/* This engine's own target, as a bit of an entry's architecture mask. */
#define HMP_ARCH_X86_64 (1u << 26)
// Shares no bit with HMP_ARCH_X86_64 (bit 20 against bit 26), so cmd_available hides the rows that
// carry this mask from lookup, help and completion in this engine.
#define HMP_ARCH_S390X (1u << 20)

// ---------------------------------------------------------------------------
// Handlers

bool hmp_handle_error(Monitor *mon, Error *err)
{
    // Takes over the error: after a true result err has been freed and must not be used again. A
    // null error prints nothing and gives false, so handlers can pass their err here without
    // testing it first.
    if (!err) {
        return false;
    }
    monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
    error_free(err);
    return true;
}

// Declared early because the command table names these two handlers, while their bodies need the
// table through hmp_help_cmd.
static void hmp_help(Monitor *mon, const YDict *args);
static void hmp_info_help(Monitor *mon, const YDict *args);

static void hmp_info_version(Monitor *mon, const YDict *)
{
    VersionInfo *info = ymp_query_version(nullptr);
    // The package text follows the micro number with no separator, so any space or bracket has to
    // be part of the string itself.
    monitor_printf(mon, "%lld.%lld.%lld%s\n", (long long)info->yavo->major, (long long)info->yavo->minor,
                   (long long)info->yavo->micro, info->package);
    yapi_free_VersionInfo(info);
}

static void hmp_info_name(Monitor *mon, const YDict *)
{
    NameInfo *info = ymp_query_name(nullptr);
    // The name is optional in the query's answer. Without one the command prints nothing at all,
    // not even an empty line.
    if (info->name) {
        monitor_printf(mon, "%s\n", info->name);
    }
    yapi_free_NameInfo(info);
}

/* Stand-in until the run-state code provides its own "info status". */
static void hmp_info_status(Monitor *mon, const YDict *)
{
    RunState state = runstate_get();
    bool running = runstate_is_running();
    monitor_printf(mon, "VM status: %s", running ? "running" : "paused");
    // The bracketed state name is added when the machine is stopped for a reason other than a
    // plain pause, where it would just repeat the word "paused". A running machine gets no bracket
    // either.
    if (!running && state != RUN_STATE_PAUSED) {
        monitor_printf(mon, " (%s)", runstate_name(state));
    }
    monitor_printf(mon, "\n");
}

static void hmp_info_iothreads(Monitor *mon, const YDict *)
{
    IOThreadInfoList *list = ymp_query_iothreads(nullptr);
    // The loop only borrows the elements. The single free call after it releases the whole list,
    // so info and its id must not be kept beyond this function.
    for (IOThreadInfoList *l = list; l; l = l->next) {
        IOThreadInfo *info = l->value;
        monitor_printf(mon, "%s:\n", info->id);
        monitor_printf(mon, "  thread_id=%lld\n", (long long)info->thread_id);
        monitor_printf(mon, "  poll-max-ns=%lld\n", (long long)info->poll_max_ns);
        monitor_printf(mon, "  poll-grow=%lld\n", (long long)info->poll_grow);
        monitor_printf(mon, "  poll-shrink=%lld\n", (long long)info->poll_shrink);
        monitor_printf(mon, "  poll-weight=%lld\n", (long long)info->poll_weight);
        monitor_printf(mon, "  aio-max-batch=%lld\n", (long long)info->aio_max_batch);
    }
    yapi_free_IOThreadInfoList(list);
}

static void hmp_stop(Monitor *mon, const YDict *)
{
    // Must start as null, since hmp_handle_error takes a null err to mean success and then prints
    // nothing.
    Error *err = nullptr;
    ymp_stop(&err);
    hmp_handle_error(mon, err);
}

static void hmp_cont(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    ymp_cont(&err);
    hmp_handle_error(mon, err);
}

static void hmp_quit(Monitor *mon, const YDict *)
{
    // monitor_command_cb suspends the monitor before a command and resumes it afterwards. This
    // extra suspend leaves the count above zero after that resume, so the editor does not show
    // another prompt while the engine is shutting down. Without the editor there is no such pair
    // and no prompt to hold back.
    if (MONITOR_HMP(mon)->use_readline) {
        monitor_suspend(mon);
    }
    ymp_quit(nullptr);
}

static void hmp_system_reset(Monitor *, const YDict *)
{
    yavo_system_reset_request(SHUTDOWN_CAUSE_HOST_YMP_SYSTEM_RESET);
}

static void hmp_system_powerdown(Monitor *, const YDict *)
{
    yavo_system_powerdown_request();
}

static void hmp_clear(Monitor *mon, const YDict *)
{
    // Terminal control sequences: cursor to the top left, erase the screen, then erase the
    // scrollback.
    monitor_printf(mon, "\33[H\33[2J\33[3J");
}

static void hmp_print(Monitor *mon, const YDict *args)
{
    // The "/" argument type stores its result under the fixed keys "count", "format" and "size",
    // not under the row's own key "fmt". This command uses the format alone, so a count or a unit
    // size given with it has no effect on the output.
    int format = (int)ydict_get_int(args, "format");
    int64_t val = ydict_get_int(args, "val");
    // The letters d and i both end in the default branch and print a signed decimal. The others
    // reinterpret the same 64 bits as unsigned: for the value -1, /d prints -1, /u prints
    // 18446744073709551615 and /x prints 0xffffffffffffffff.
    switch (format) {
    case 'c':
        monitor_printc(mon, (int)val);
        break;
    case 'o':
        monitor_printf(mon, "%#llo", (unsigned long long)val);
        break;
    case 'u':
        monitor_printf(mon, "%llu", (unsigned long long)val);
        break;
    case 'x':
        monitor_printf(mon, "%#llx", (unsigned long long)val);
        break;
    default:
        monitor_printf(mon, "%lld", (long long)val);
        break;
    }
    monitor_printf(mon, "\n");
}

// These handlers are defined elsewhere and declared by hand here. Each must keep the common
// handler signature, because the tables store their addresses in HmpCommandEntry::handler.
void hmp_trace_event(Monitor *mon, const YDict *args);
void hmp_info_trace_events(Monitor *mon, const YDict *args);
void hmp_yom_list(Monitor *mon, const YDict *args);
void hmp_yom_get(Monitor *mon, const YDict *args);
void hmp_yom_set(Monitor *mon, const YDict *args);
void hmp_info_yom_tree(Monitor *mon, const YDict *args);
void hmp_object_add(Monitor *mon, const YDict *args);
void hmp_object_del(Monitor *mon, const YDict *args);
void hmp_info_chardev(Monitor *mon, const YDict *args);
void hmp_chardev_remove(Monitor *mon, const YDict *args);
void hmp_ringbuf_write(Monitor *mon, const YDict *args);
void hmp_ringbuf_read(Monitor *mon, const YDict *args);
void hmp_chardev_add(Monitor *mon, const YDict *args);
void hmp_chardev_change(Monitor *mon, const YDict *args);
void hmp_chardev_send_break(Monitor *mon, const YDict *args);
void hmp_info_mtree(Monitor *mon, const YDict *args);
void hmp_info_cpus(Monitor *mon, const YDict *args);
void hmp_hotpluggable_cpus(Monitor *mon, const YDict *args);
void hmp_info_memdev(Monitor *mon, const YDict *args);
void hmp_info_kvm(Monitor *mon, const YDict *args);
void hmp_info_accelerators(Monitor *mon, const YDict *args);
void hmp_info_uuid(Monitor *mon, const YDict *args);
void hmp_info_balloon(Monitor *mon, const YDict *args);
void hmp_info_memory_devices(Monitor *mon, const YDict *args);
void hmp_info_vm_generation_id(Monitor *mon, const YDict *args);
void hmp_info_memory_size_summary(Monitor *mon, const YDict *args);
void hmp_info_cryptodev(Monitor *mon, const YDict *args);
void hmp_info_numa(Monitor *mon, const YDict *args);
void hmp_info_roms(Monitor *mon, const YDict *args);
void hmp_info_ramblock(Monitor *mon, const YDict *args);
void hmp_info_irq(Monitor *mon, const YDict *args);
void hmp_info_pic(Monitor *mon, const YDict *args);
void hmp_info_stats(Monitor *mon, const YDict *args);
void hmp_info_registers(Monitor *mon, const YDict *args);
// Record/replay commands.
void hmp_info_replay(Monitor *mon, const YDict *args);
// Used by the replay_break row, whose "icount:l" item delivers the count as a 64-bit integer in
// the dictionary.
void hmp_replay_break(Monitor *mon, const YDict *args);
void hmp_replay_delete_break(Monitor *mon, const YDict *args);
void hmp_replay_seek(Monitor *mon, const YDict *args);
void hmp_info_sev(Monitor *mon, const YDict *args);
void hmp_info_sgx(Monitor *mon, const YDict *args);
void hmp_xen_event_list(Monitor *mon, const YDict *args);
void hmp_xen_event_inject(Monitor *mon, const YDict *args);
void hmp_info_via(Monitor *mon, const YDict *args);
void hmp_snapshot_blkdev(Monitor *mon, const YDict *args);
void hmp_snapshot_blkdev_internal(Monitor *mon, const YDict *args);
void hmp_snapshot_delete_blkdev_internal(Monitor *mon, const YDict *args);
void hmp_info_snapshots(Monitor *mon, const YDict *args);
void hmp_info_tpm(Monitor *mon, const YDict *args);
void hmp_watchdog_action(Monitor *mon, const YDict *args);
void hmp_one_insn_per_tb(Monitor *mon, const YDict *args);
void hmp_device_del(Monitor *mon, const YDict *args);
void hmp_device_add(Monitor *mon, const YDict *args);
void hmp_set_vcpu_dirty_limit(Monitor *mon, const YDict *args);
void hmp_cancel_vcpu_dirty_limit(Monitor *mon, const YDict *args);
void hmp_info_vcpu_dirty_limit(Monitor *mon, const YDict *args);
void hmp_info_ydm(Monitor *mon, const YDict *args);
void hmp_info_ytree(Monitor *mon, const YDict *args);
void hmp_cpu(Monitor *mon, const YDict *args);
void hmp_memory_dump(Monitor *mon, const YDict *args);
void hmp_physical_memory_dump(Monitor *mon, const YDict *args);
void hmp_sum(Monitor *mon, const YDict *args);
void hmp_memsave(Monitor *mon, const YDict *args);
void hmp_pmemsave(Monitor *mon, const YDict *args);
void hmp_ioport_read(Monitor *mon, const YDict *args);
void hmp_ioport_write(Monitor *mon, const YDict *args);
void hmp_gva2gpa(Monitor *mon, const YDict *args);
void hmp_gpa2hva(Monitor *mon, const YDict *args);
void hmp_exit_preconfig(Monitor *mon, const YDict *args);
void hmp_closefd(Monitor *mon, const YDict *args);
void hmp_boot_set(Monitor *mon, const YDict *args);
void hmp_nmi(Monitor *mon, const YDict *args);
void hmp_system_wakeup(Monitor *mon, const YDict *args);
void hmp_dumpdtb(Monitor *mon, const YDict *args);
void hmp_change(Monitor *mon, const YDict *args);
void hmp_logfile(Monitor *mon, const YDict *args);
void hmp_log(Monitor *mon, const YDict *args);
void hmp_sync_profile(Monitor *mon, const YDict *args);
void hmp_info_sync_profile(Monitor *mon, const YDict *args);
void hmp_calc_dirty_rate(Monitor *mon, const YDict *args);
void hmp_info_dirty_rate(Monitor *mon, const YDict *args);
void hmp_info_history(Monitor *mon, const YDict *args);
void hmp_dump_skeys(Monitor *mon, const YDict *args);
void hmp_migrationmode(Monitor *mon, const YDict *args);
void hmp_info_skeys(Monitor *mon, const YDict *args);
void hmp_info_cmma(Monitor *mon, const YDict *args);

// Completers for rows that need more than the type letters can tell. They get the number of words
// including the command and the word being typed, which may be empty. One completer can serve
// several rows: chardev_remove_completion also completes chardev-send-break.
void trace_event_completion(ReadLineState *rs, int nb_args, const char *str);
void info_trace_events_completion(ReadLineState *rs, int nb_args, const char *str);
void object_add_completion(ReadLineState *rs, int nb_args, const char *str);
void object_del_completion(ReadLineState *rs, int nb_args, const char *str);
void chardev_add_completion(ReadLineState *rs, int nb_args, const char *str);
void chardev_remove_completion(ReadLineState *rs, int nb_args, const char *str);
void ringbuf_write_completion(ReadLineState *rs, int nb_args, const char *str);
void device_add_completion(ReadLineState *rs, int nb_args, const char *str);
void device_del_completion(ReadLineState *rs, int nb_args, const char *str);
void watchdog_action_completion(ReadLineState *rs, int nb_args, const char *str);

// Rows reached through the sub_table of "info". A null handler marks a row that a subsystem may
// fill with a registration, and a registration for a row that already has a handler trips an
// assertion in apply_registrations. The source order does not matter, since the rows are sorted
// before first use. The empty last row must stay, as it is the only end mark.
static HmpCommandEntry hmp_info_cmds[] = {
    {"block", "nodes:-n,verbose:-v,device:B?", "[-n] [-v] [device]",
     "show info of one block device or all block devices (-n: show named nodes; -v: show details)",
     hmp_info_block, nullptr, nullptr},
    {"blockstats", "", "", "show block device statistics", hmp_info_blockstats, nullptr, nullptr},
    {"block-jobs", "", "", "show progress of ongoing block device operations", hmp_info_block_jobs, nullptr,
     nullptr},
    {"snapshots", "", "", "show the currently saved VM snapshots", hmp_info_snapshots, nullptr, nullptr},
    {"chardev", "", "", "show the character devices", hmp_info_chardev, nullptr, "p"},
    {"dump", "", "", "show the status of the last guest memory dump", hmp_info_dump, nullptr, nullptr},
    {"mtree", "flatview:-f,dispatch_tree:-d,owner:-o,disabled:-D", "[-f][-d][-o][-D]",
     "show memory tree (-f: dump flat view for address spaces;-d: dump dispatch tree, valid with -f only);"
     "-o: dump region owners/parents;-D: dump disabled regions", hmp_info_mtree, nullptr, nullptr},
    {"trace-events", "name:s?,vcpu:i?", "[name] [vcpu]", "show available trace-events & their state",
     hmp_info_trace_events, nullptr, "p", info_trace_events_completion},
    {"yom-tree", "path:s?", "[path]", "show YOM composition tree", hmp_info_yom_tree, nullptr, "p"},
    {"name", "", "", "show the current VM name", hmp_info_name, nullptr, "p"},
    {"sev", "", "", "show the state of SEV memory encryption", hmp_info_sev, nullptr, nullptr},
    {"sgx", "", "", "show the state of SGX enclaves", hmp_info_sgx, nullptr, nullptr},
    {"stats", "target:s,names:s?,provider:s?", "target [names] [provider]",
     "show statistics for the given target (vm, vcpu or cryptodev); names: comma-separated value names, "
     "or * for all; provider: the provider whose values are shown", hmp_info_stats, nullptr, nullptr},
    {"via", "", "", "show the MOS6522 VIA devices", hmp_info_via, nullptr, nullptr},
    {"registers", "cpustate_all:-a,vcpu:i?", "[-a|vcpu]",
     "show the cpu registers (-a: show register info for all cpus; vcpu: specific vCPU to query; show the current "
     "CPU's registers if omitted)", hmp_info_registers, nullptr, nullptr},
    {"migrate", "all:-a", "[-a]", "show migration status (-a: all, dump all status)", hmp_info_migrate, nullptr,
     nullptr},
    {"migrate_capabilities", "", "", "show current migration capabilities", hmp_info_migrate_capabilities, nullptr,
     nullptr},
    {"migrate_parameters", "", "", "show current migration parameters", hmp_info_migrate_parameters, nullptr,
     nullptr},
    {"replay", "", "", "show record/replay information", hmp_info_replay, nullptr, nullptr},
    {"tlb", "", "", "show virtual to physical memory mappings", hmp_info_tlb, nullptr, nullptr},
    {"mem", "", "", "show the active virtual memory mappings", hmp_info_mem, nullptr, nullptr},
    {"lapic", "apic-id:i?", "[apic-id]", "show local apic state (apic-id: local apic to read, default is which of current CPU)",
     hmp_info_local_apic, nullptr, nullptr},
    {"tpm", "", "", "show the TPM device", hmp_info_tpm, nullptr, nullptr},
    {"ydm", "", "", "show device model help", hmp_info_ydm, nullptr, nullptr},
    {"pci", "", "", "show PCI info", nullptr, nullptr, nullptr},
    {"network", "", "", "show the network state", nullptr, nullptr, nullptr},
    {"rocker", "name:s", "name", "Show rocker switch", nullptr, nullptr, nullptr},
    {"rocker-ports", "name:s", "name", "Show rocker ports", nullptr, nullptr, nullptr},
    {"rocker-of-dpa-flows", "name:s,tbl_id:i?", "name [tbl_id]", "Show rocker OF-DPA flow tables", nullptr, nullptr,
     nullptr},
    {"rocker-of-dpa-groups", "name:s,type:i?", "name [type]", "Show rocker OF-DPA groups", nullptr, nullptr,
     nullptr},
    {"usernet", "", "", "show user network stack connection states", nullptr, nullptr, nullptr},
    {"capture", "", "", "show capture information (deprecated)", nullptr, nullptr, nullptr},
    {"ytree", "brief:-b", "[-b]", "show device tree", hmp_info_ytree, nullptr, nullptr},
    {"vcpu_dirty_limit", "", "", "show dirty page limit information of all vCPU", hmp_info_vcpu_dirty_limit, nullptr,
     nullptr},
    {"status", "", "", "show the current VM status (running|paused)", hmp_info_status, nullptr, "p"},
    {"version", "", "", "show the version of YAVO", hmp_info_version, nullptr, "p"},
    {"accelerators", "", "", "show present and enabled information of accelerators", hmp_info_accelerators,
     nullptr, nullptr},
    {"balloon", "", "", "show balloon information", hmp_info_balloon, nullptr, nullptr},
    {"cpus", "", "", "show infos for each CPU", hmp_info_cpus, nullptr, nullptr},
    {"mice", "", "", "show which guest mouse is receiving events", nullptr, nullptr, nullptr},
    {"usb", "", "", "show guest USB devices", nullptr, nullptr, nullptr},
    {"usbhost", "", "", "show host USB devices", nullptr, nullptr, nullptr},
    {"cryptodev", "", "", "show the crypto devices", hmp_info_cryptodev, nullptr, "p"},
    {"virtio", "", "", "List all available virtio devices", nullptr, nullptr, "p"},
    {"virtio-status", "path:s", "path", "Display status of a given virtio device", nullptr, nullptr, "p"},
    {"virtio-queue-status", "path:s,queue:i", "path queue", "Display status of a given virtio queue", nullptr,
     nullptr, "p"},
    {"virtio-vhost-queue-status", "path:s,queue:i", "path queue", "Display status of a given vhost queue",
     nullptr, nullptr, "p"},
    {"virtio-queue-element", "path:s,queue:i,index:i?", "path queue [index]",
     "Display element of a given virtio queue", nullptr, nullptr, "p"},
    {"hotpluggable-cpus", "", "", "Show information about hotpluggable CPUs", hmp_hotpluggable_cpus, nullptr, "p"},
    {"iothreads", "", "", "show iothreads", hmp_info_iothreads, nullptr, "p"},
    {"irq", "", "", "show the interrupts statistics (if available)", hmp_info_irq, nullptr, nullptr},
    {"kvm", "", "", "show KVM information", hmp_info_kvm, nullptr, nullptr},
    {"memdev", "", "", "show memory backends", hmp_info_memdev, nullptr, "p"},
    {"memory-devices", "", "", "show memory devices", hmp_info_memory_devices, nullptr, nullptr},
    {"firmware-log", "max-size:o?", "[max-size]", "show the firmware (ovmf) debug log", nullptr, nullptr,
     nullptr},
    {"memory_size_summary", "", "", "show the amount of initially allocated and present hotpluggable (if enabled) "
     "memory in bytes.", hmp_info_memory_size_summary, nullptr, nullptr},
    {"numa", "", "", "show NUMA information", hmp_info_numa, nullptr, nullptr},
    {"pic", "", "", "show PIC state", hmp_info_pic, nullptr, nullptr},
    {"ramblock", "", "", "Display system ramblock information", hmp_info_ramblock, nullptr, nullptr},
    {"roms", "", "", "show roms", hmp_info_roms, nullptr, nullptr},
    {"uuid", "", "", "show the current VM UUID", hmp_info_uuid, nullptr, "p"},
    {"vm-generation-id", "", "", "Show Virtual Machine Generation ID", hmp_info_vm_generation_id, nullptr,
     nullptr},
    {"sync-profile", "mean:-m,no_coalesce:-n,max:i?", "[-m] [-n] [max]",
     "show synchronization profiling info, up to max entries (default: 10), sorted by total wait time. (-m: sort "
     "by mean wait time; -n: do not coalesce objects with the same call site)", hmp_info_sync_profile, nullptr,
     nullptr},
    {"history", "", "", "show the command line history", hmp_info_history, nullptr, "p"},
    {"dirty_rate", "", "", "show dirty rate information", hmp_info_dirty_rate, nullptr, nullptr},
    {"jit", "", "", "show dynamic compiler info", nullptr, nullptr, nullptr},
    {"accel", "", "", "show accelerator statistics", nullptr, nullptr, nullptr},
    {"skeys", "addr:l", "address", "Display the value of a storage key", hmp_info_skeys, nullptr, nullptr,
     nullptr, nullptr, HMP_ARCH_S390X},
    {"cmma", "addr:l,count:l?", "address [count]", "Display the values of the CMMA storage attributes for a range "
     "of pages", hmp_info_cmma, nullptr, nullptr, nullptr, nullptr, HMP_ARCH_S390X},
    {},
};

// The top-level commands. The handler reads its arguments by the keys in args_type, so renaming a
// key here means changing the handler too. The name must match a registration's name as a whole
// string, alternatives included. An S item takes the rest of the line, so it has to be the last
// one.
static HmpCommandEntry hmp_cmds[] = {
    {"savevm", "name:s?", "tag", "save a VM snapshot. If no tag is provided, a new snapshot is created", hmp_savevm,
     nullptr, nullptr},
    {"loadvm", "name:s", "tag", "restore a VM snapshot from its tag", hmp_loadvm, nullptr, nullptr},
    {"delvm", "name:s", "tag", "delete a VM snapshot from its tag", hmp_delvm, nullptr, nullptr},
    {"migrate", "detach:-d,resume:-r,uri:s", "[-d] [-r] uri",
     "migrate to URI (using -d to not wait for completion)\n\t\t\t -r to resume a paused postcopy migration",
     hmp_migrate, nullptr, nullptr},
    {"migrate_cancel", "", "", "cancel the current VM migration", hmp_migrate_cancel, nullptr, nullptr},
    {"migrate_continue", "state:s", "state", "Continue migration from the given paused state",
     hmp_migrate_continue, nullptr, nullptr},
    {"migrate_incoming", "uri:s", "uri", "Continue an incoming migration from an -incoming defer",
     hmp_migrate_incoming, nullptr, nullptr},
    {"migrate_recover", "uri:s", "uri", "Continue a paused incoming postcopy migration", hmp_migrate_recover,
     nullptr, nullptr},
    {"migrate_pause", "", "", "Pause an ongoing migration (postcopy-only)", hmp_migrate_pause, nullptr, nullptr},
    {"migrate_set_capability", "capability:s,state:b", "capability state",
     "Enable/Disable the usage of a capability for migration", hmp_migrate_set_capability, nullptr, nullptr},
    {"migrate_set_parameter", "parameter:s,value:S", "parameter value", "Set the parameter for migration",
     hmp_migrate_set_parameter, nullptr, nullptr},
    {"migrate_start_postcopy", "", "",
     "Followup to a migration command to switch the migration to postcopy mode. The postcopy-ram capability must "
     "be set on both source and destination before the original migration command .",
     hmp_migrate_start_postcopy, nullptr, nullptr},
    {"replay_break", "icount:l", "icount", "set breakpoint at the specified instruction count", hmp_replay_break,
     nullptr, nullptr},
    {"replay_delete_break", "", "", "remove replay breakpoint", hmp_replay_delete_break, nullptr, nullptr},
    {"replay_seek", "icount:l", "icount", "replay execution to the specified instruction count", hmp_replay_seek,
     nullptr, nullptr},
    {"mce", "broadcast:-b,cpu_index:i,bank:i,status:l,mcg_status:l,addr:l,misc:l",
     "[-b] cpu bank status mcgstatus addr misc",
     "inject a MCE on the given CPU [and broadcast to other CPUs with -b option]", hmp_mce, nullptr, nullptr},
    {"chardev-add", "args:s", "args", "add a character device", hmp_chardev_add, nullptr, nullptr,
     chardev_add_completion},
    {"chardev-change", "id:s,args:s", "id args", "change the backend of a character device", hmp_chardev_change,
     nullptr, nullptr},
    {"pcie_aer_inject_error",
     "advisory_non_fatal:-a,correctable:-c,id:s,error_status:s,header0:i?,header1:i?,header2:i?,header3:i?,"
     "prefix0:i?,prefix1:i?,prefix2:i?,prefix3:i?",
     "[-a] [-c] id <error_status> [<tlp header> [<tlp header prefix>]]",
     "inject pcie aer error\n\t\t\t -a for advisory non fatal error\n\t\t\t -c for correctable error\n\t\t\t"
     "<id> = ydev device id\n\t\t\t<error_status> = error string or 32bit\n\t\t\t<tlp header> = 32bit x 4\n"
     "\t\t\t<tlp header prefix> = 32bit x 4",
     nullptr, nullptr, nullptr},
    {"set_link", "name:s,up:b", "name on|off", "change the link status of a network adapter", nullptr, nullptr,
     nullptr},
    {"netdev_add", "netdev:O",
     "[user|tap|socket|stream|dgram|vde|bridge|hubport|netmap|vhost-user],id=str[,prop=value][,...]",
     "add host network device", nullptr, nullptr, nullptr},
    {"netdev_del", "id:s", "id", "remove host network device", nullptr, nullptr, nullptr},
    {"announce_self", "interfaces:s?,id:s?", "[interfaces] [id]", "Trigger GARP/RARP announcements", nullptr,
     nullptr, nullptr},
    {"wavcapture", "path:F,audiodev:s,freq:i?,bits:i?,nchannels:i?", "path audiodev [frequency [bits [channels]]]",
     "capture audio to a wave file (deprecated, default frequency=44100 bits=16 channels=2)", nullptr, nullptr,
     nullptr},
    {"stopcapture", "n:i", "capture index", "stop capture (deprecated)", nullptr, nullptr, nullptr},
    {"hostfwd_add", "arg1:s,arg2:s?", "[netdev_id] [tcp|udp|unix]:[[hostaddr]:hostport|hostpath]-[guestaddr]:guestport",
     "redirect TCP, UDP or UNIX connections from host to guest (requires -net user)", nullptr, nullptr, nullptr},
    {"hostfwd_remove", "arg1:s,arg2:s?", "[netdev_id] [tcp|udp]:[hostaddr]:hostport",
     "remove host-to-guest TCP or UDP redirection", nullptr, nullptr, nullptr},
    {"chardev-remove", "id:s", "id", "remove chardev", hmp_chardev_remove, nullptr, nullptr,
     chardev_remove_completion},
    {"chardev-send-break", "id:s", "id", "send a break on chardev", hmp_chardev_send_break, nullptr, nullptr,
     chardev_remove_completion},
    {"object_add", "object:S", "[yom-type=]type,id=str[,prop=value][,...]", "create YOM object", hmp_object_add,
     nullptr, "p", object_add_completion},
    {"object_del", "id:s", "id", "destroy YOM object", hmp_object_del, nullptr, "p", object_del_completion},
    {"trace-event", "name:s,option:b,vcpu:i?", "name on|off [vcpu]", "changes status of a specific trace event",
     hmp_trace_event, nullptr, nullptr, trace_event_completion},
    {"yom-get", "path:s,property:s", "path property", "print YOM property", hmp_yom_get, nullptr, "p"},
    {"yom-list", "path:s?", "path", "list YOM properties", hmp_yom_list, nullptr, "p"},
    {"yavo-io", "ydev:-d,device:B,command:s", "[-d] [device] \"[command]\"",
     "run a yavo-io command on a block device\n\t\t\t-d: [device] is a device ID rather than a drive ID or "
     "node name", hmp_yavo_io, nullptr, nullptr},
    {"block_set_io_throttle", "device:B,bps:l,bps_rd:l,bps_wr:l,iops:l,iops_rd:l,iops_wr:l",
     "device bps bps_rd bps_wr iops iops_rd iops_wr", "change I/O throttle limits for a block drive",
     hmp_block_set_io_throttle, nullptr, nullptr},
    {"commit", "device:B", "device|all",
     "commit changes to the disk images (if -snapshot is used) or backing files", hmp_commit, nullptr,
     nullptr},
    {"drive_del", "id:B", "device", "remove host block device", hmp_drive_del, nullptr, nullptr},
    {"block_resize", "device:B,size:o", "device size", "resize a block image", hmp_block_resize, nullptr,
     nullptr},
    {"block_stream", "device:B,speed:o?,base:s?", "device [speed [base]]",
     "copy data from a backing file into a block device", hmp_block_stream, nullptr, nullptr},
    {"block_job_set_speed", "device:B,speed:o", "device speed",
     "set maximum speed for a background block operation", hmp_block_job_set_speed, nullptr, nullptr},
    {"block_job_cancel", "force:-f,device:B", "[-f] device",
     "stop an active background block operation (use -f\n\t\t\t if you want to abort the operation "
     "immediately\n\t\t\t instead of keep running until data is in sync)",
     hmp_block_job_cancel, nullptr, nullptr},
    {"block_job_complete", "device:B", "device", "stop an active background block operation",
     hmp_block_job_complete, nullptr, nullptr},
    {"block_job_pause", "device:B", "device", "pause an active background block operation",
     hmp_block_job_pause, nullptr, nullptr},
    {"block_job_resume", "device:B", "device", "resume a paused background block operation",
     hmp_block_job_resume, nullptr, nullptr},
    {"eject", "force:-f,device:B", "[-f] device", "eject a removable medium (use -f to force it)", hmp_eject,
     nullptr, nullptr},
    {"drive_mirror", "reuse:-n,full:-f,device:B,target:s,format:s?", "[-n] [-f] device target [format]",
     "initiates live storage\n\t\t\tmigration for a device. The device's contents are\n\t\t\tcopied to "
     "the new image file, including data that\n\t\t\tis written after the command is started.\n\t\t\t"
     "The -n flag requests YAVO to reuse the image found\n\t\t\tin new-image-file, instead of recreating "
     "it from scratch.\n\t\t\tThe -f flag requests YAVO to copy the whole disk,\n\t\t\tso that the "
     "result does not need a backing file.\n\t\t\t",
     hmp_drive_mirror, nullptr, nullptr},
    {"drive_backup", "reuse:-n,full:-f,compress:-c,device:B,target:s,format:s?",
     "[-n] [-f] [-c] device target [format]",
     "initiates a point-in-time\n\t\t\tcopy for a device. The device's contents are\n\t\t\tcopied to "
     "the new image file, excluding data that\n\t\t\tis written after the command is started.\n\t\t\t"
     "The -n flag requests YAVO to reuse the image found\n\t\t\tin new-image-file, instead of recreating "
     "it from scratch.\n\t\t\tThe -f flag requests YAVO to copy the whole disk,\n\t\t\tso that the "
     "result does not need a backing file.\n\t\t\tThe -c flag requests YAVO to compress backup "
     "data\n\t\t\t(if the target format supports it).\n\t\t\t",
     hmp_drive_backup, nullptr, nullptr},
    {"nbd_server_start", "all:-a,writable:-w,uri:s", "nbd_server_start [-a] [-w] host:port",
     "serve block devices on the given host and port", hmp_nbd_server_start, nullptr, nullptr},
    {"nbd_server_add", "writable:-w,device:B,name:s?", "nbd_server_add [-w] device [name]",
     "export a block device via NBD", hmp_nbd_server_add, nullptr, nullptr},
    {"nbd_server_remove", "force:-f,name:s", "nbd_server_remove [-f] name",
     "remove an export previously exposed via NBD", hmp_nbd_server_remove, nullptr, nullptr},
    {"nbd_server_stop", "", "nbd_server_stop", "stop serving block devices using the NBD protocol",
     hmp_nbd_server_stop, nullptr, nullptr},
    {"drive_add", "node:-n,pci_addr:s,opts:s",
     "[-n] [[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n[,unit=m][,media=d][,index=i]\n"
     "[,snapshot=on|off][,cache=on|off]\n[,readonly=on|off][,copy-on-read=on|off]",
     "add drive to PCI storage controller", hmp_drive_add, nullptr, nullptr},
    {"snapshot_blkdev", "reuse:-n,device:B,snapshot-file:s?,format:s?",
     "[-n] device [new-image-file] [format]",
     "initiates a live snapshot\n\t\t\tof device. If a new image file is specified, the\n\t\t\tnew image "
     "file will become the new root image.\n\t\t\tIf format is specified, the snapshot file will\n\t\t\tbe "
     "created in that format.\n\t\t\tThe default format is qcow2.  The -n flag requests YAVO\n\t\t\tto "
     "reuse the image found in new-image-file, instead of\n\t\t\trecreating it from scratch.",
     hmp_snapshot_blkdev, nullptr, nullptr},
    {"snapshot_blkdev_internal", "device:B,name:s", "device name",
     "take an internal snapshot of device.\n\t\t\tThe format of the image used by device must\n\t\t\t"
     "support it, such as qcow2.\n\t\t\t",
     hmp_snapshot_blkdev_internal, nullptr, nullptr},
    {"snapshot_delete_blkdev_internal", "device:B,name:s,id:s?", "device name [id]",
     "delete an internal snapshot of device.\n\t\t\tIf id is specified, yavo will try delete\n\t\t\tthe "
     "snapshot matching both id and name.\n\t\t\tThe format of the image used by device must\n\t\t\t"
     "support it, such as qcow2.\n\t\t\t",
     hmp_snapshot_delete_blkdev_internal, nullptr, nullptr},
    {"yom-set", "json:-j,path:s,property:s,value:S", "[-j] path property value",
     "set YOM property.\n\t\t\t-j: the value is specified in json format.", hmp_yom_set, nullptr, "p"},
    {"dump-guest-memory", "paging:-p,detach:-d,windmp:-w,zlib:-z,lzo:-l,snappy:-s,raw:-R,filename:F,begin:l?,length:l?",
     "[-p] [-d] [-z|-l|-s|-w] [-R] filename [begin length]",
     "write the guest's memory into a file (-p: through the guest's page tables; -d: in the background;"
     " -z, -l, -s: kdump-compressed with zlib, lzo or snappy; -R: kdump without the flattened framing;"
     " -w: Windows crash dump; begin, length: a guest-physical range)",
     hmp_dump_guest_memory, nullptr, nullptr},
    {"gdbserver", "device:s?", "[device]",
     "start the GDB server on a character device (tcp::1234 when none is given), or stop it with none",
     hmp_gdbserver, nullptr, nullptr},
    {"ringbuf_write", "device:s,data:s", "device data", "write text to a ring buffer device", hmp_ringbuf_write,
     nullptr, nullptr, ringbuf_write_completion},
    {"ringbuf_read", "device:s,size:i", "device size", "read up to size bytes from a ring buffer device",
     hmp_ringbuf_read, nullptr, nullptr, ringbuf_write_completion},
    {"help|?", "name:S?", "[cmd]", "show the help", hmp_help, nullptr, "p"},
    {"clear", "", "", "clear the terminal screen", hmp_clear, nullptr, "p"},
    {"quit|q", "", "", "quit the emulator", hmp_quit, nullptr, "p"},
    {"stop|s", "", "", "stop emulation", hmp_stop, nullptr, nullptr},
    {"cont|c", "", "", "resume emulation", hmp_cont, nullptr, nullptr},
    {"system_reset", "", "", "reset the system", hmp_system_reset, nullptr, nullptr},
    {"watchdog_action", "action:s", "[reset|shutdown|poweroff|pause|debug|none|inject-nmi]",
     "change watchdog action", hmp_watchdog_action, nullptr, nullptr, watchdog_action_completion},
    {"one-insn-per-tb", "option:s?", "[on|off]", "run emulation with one guest instruction per translation block",
     hmp_one_insn_per_tb, nullptr, nullptr},
    {"device_add", "device:O", "driver[,prop=value][,...]",
     "add device, like -device on the command line", hmp_device_add, nullptr, nullptr, device_add_completion},
    {"device_del", "id:s", "device", "remove device", hmp_device_del, nullptr, nullptr, device_del_completion},
    {"set_vcpu_dirty_limit", "dirty_rate:l,cpu_index:l?", "dirty_rate [cpu_index]",
     "set dirty page rate limit, use cpu_index to set limit on a specified virtual CPU", hmp_set_vcpu_dirty_limit,
     nullptr, nullptr},
    {"cancel_vcpu_dirty_limit", "cpu_index:l?", "[cpu_index]",
     "cancel dirty page rate limit, use cpu_index to cancel limit on a specified virtual CPU",
     hmp_cancel_vcpu_dirty_limit, nullptr, nullptr},
    {"system_powerdown", "", "", "send system power down event", hmp_system_powerdown, nullptr, nullptr},
    {"print|p", "fmt:/,val:l", "/fmt expr", "print expression value (use $reg for CPU register access)", hmp_print,
     nullptr, "p"},
    {"x", "fmt:/,addr:l", "/fmt addr", "virtual memory dump starting at 'addr'", hmp_memory_dump, nullptr,
     nullptr},
    {"xp", "fmt:/,addr:l", "/fmt addr", "physical memory dump starting at 'addr'", hmp_physical_memory_dump,
     nullptr, nullptr},
    {"memsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk virtual memory dump starting at 'addr' of size 'size'", hmp_memsave, nullptr, nullptr},
    {"pmemsave", "val:l,size:i,filename:s", "addr size file",
     "save to disk physical memory dump starting at 'addr' of size 'size'", hmp_pmemsave, nullptr, nullptr},
    {"sum", "start:i,size:i", "addr size", "compute the checksum of a memory region", hmp_sum, nullptr, nullptr},
    {"i", "fmt:/,addr:i,index:i.", "/fmt addr", "I/O port read", hmp_ioport_read, nullptr, nullptr},
    {"o", "fmt:/,addr:i,val:i", "/fmt addr value", "I/O port write", hmp_ioport_write, nullptr, nullptr},
    {"cpu", "index:i", "index", "set the default CPU", hmp_cpu, nullptr, nullptr},
    {"gva2gpa", "addr:l", "addr", "print the guest physical address corresponding to a guest virtual address",
     hmp_gva2gpa, nullptr, nullptr},
    {"gpa2hva", "addr:l", "addr", "print the host virtual address corresponding to a guest physical address",
     hmp_gpa2hva, nullptr, nullptr},
    {"exit_preconfig", "", "", "exit the preconfig state", hmp_exit_preconfig, nullptr, "p"},
    {"closefd", "fdname:s", "closefd name", "close a file descriptor previously passed via SCM rights",
     hmp_closefd, nullptr, "p"},
    {"boot_set", "bootdevice:s", "bootdevice", "define new values for the boot device list", hmp_boot_set, nullptr,
     nullptr},
    {"nmi", "", "", "inject an NMI", hmp_nmi, nullptr, nullptr},
    {"balloon", "value:M", "target", "request VM to change its memory allocation (in MB)", nullptr, nullptr,
     nullptr},
    {"mouse_move", "dx_str:s,dy_str:s,dz_str:s?", "dx dy [dz]", "send mouse move events", nullptr, nullptr,
     nullptr},
    {"mouse_button", "button_state:i", "state", "change mouse button state (1=L, 2=R, 4=M)", nullptr, nullptr,
     nullptr},
    {"mouse_set", "index:i", "index", "set which mouse device receives events", nullptr, nullptr, nullptr},
    {"sendkey", "keys:s,hold-time:i?", "keys [hold_ms]",
     "send keys to the VM (e.g. 'sendkey ctrl-alt-f1', default hold time=100 ms)", nullptr, nullptr, nullptr},
    {"screendump", "filename:F,format:-fs,device:s?,head:i?", "filename [-f format] [device [head]]",
     "save screen from head 'head' of display device 'device' in specified format 'format' as image "
     "'filename'. Currently only 'png' and 'ppm' formats are supported.", nullptr, nullptr, nullptr},
    {"set_password", "protocol:s,password:s,display:-ds,connected:s?",
     "protocol password [-d display] [action-if-connected]", "set spice/vnc password", nullptr, nullptr, nullptr},
    {"expire_password", "protocol:s,time:s,display:-ds", "protocol time [-d display]",
     "set spice/vnc password expire-time", nullptr, nullptr, nullptr},
    {"client_migrate_info", "protocol:s,hostname:s,port:i?,tls-port:i?,cert-subject:s?",
     "protocol hostname port tls-port cert-subject", "set migration information for remote display", nullptr,
     nullptr, nullptr},
    {"xen-event-list", "", "", "list event channel state", hmp_xen_event_list, nullptr, nullptr},
    {"xen-event-inject", "port:i", "port", "inject event channel", hmp_xen_event_inject, nullptr, nullptr},
    {"system_wakeup", "", "", "wakeup guest from suspend", hmp_system_wakeup, nullptr, nullptr},
    {"dumpdtb", "filename:F", "filename", "dump the FDT in dtb format to 'filename'", hmp_dumpdtb, nullptr,
     nullptr},
    {"change", "device:B,force:-f,target:F,arg:s?,read-only-mode:s?", "device [-f] filename [format [read-only-mode]]",
     "change a removable medium, optional format, use -f to force the operation", hmp_change, nullptr, nullptr},
    {"logfile", "filename:F", "filename", "output logs to 'filename'", hmp_logfile, nullptr, nullptr},
    {"log", "items:s", "item1[,...]", "activate logging of the specified items", hmp_log, nullptr, nullptr},
    {"sync-profile", "op:s?", "[on|off|reset]",
     "enable, disable or reset synchronization profiling. With no arguments, prints whether profiling is on or off.",
     hmp_sync_profile, nullptr, nullptr},
    {"calc_dirty_rate", "dirty_ring:-r,dirty_bitmap:-b,second:l,sample_pages_per_GB:l?",
     "[-r] [-b] second [sample_pages_per_GB]",
     "start a round of guest dirty rate measurement (using -r to specify dirty ring, or -b for dirty bitmap)",
     hmp_calc_dirty_rate, nullptr, nullptr},
    {"dump-skeys", "filename:F", "", "Save guest storage keys into file 'filename'.", hmp_dump_skeys, nullptr,
     nullptr, nullptr, nullptr, HMP_ARCH_S390X},
    {"migration_mode", "mode:i", "mode", "Enables or disables migration mode", hmp_migrationmode, nullptr, nullptr,
     nullptr, nullptr, HMP_ARCH_S390X},
    {"info", "item:s?", "[subcommand]", "show various information about the system state", hmp_info_help,
     hmp_info_cmds, "p"},
    {},
};

// ---------------------------------------------------------------------------
// Table lookup and help

static bool compare_cmd(const char *word, size_t len, const char *names)
{
    // The word is a slice of the command line with a length and no terminating NUL, hence the
    // length test before memcmp. With names "quit|q" and the word "q", the first alternative has
    // length 4 and fails, then p moves past the bar and "q" matches. Prefixes do not match, so
    // "qui" is unknown.
    const char *p = names;
    while (*p) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        if (n == len && !memcmp(p, word, len)) {
            return true;
        }
        if (!bar) {
            break;
        }
        p = bar + 1;
    }
    return false;
}

static bool cmd_available(const HmpCommandEntry *cmd)
{
    // A zero mask means every target. Otherwise the row needs this engine's bit, and this test
    // comes first so that the "p" flag cannot bring back a row of another target.
    if (cmd->arch_mask && !(cmd->arch_mask & HMP_ARCH_X86_64)) {
        return false;
    }
    // Before the machine is ready just the rows flagged "p" pass. Since the phase changes over
    // time, the answer must be asked for at each lookup and not stored.
    return phase_check(PHASE_MACHINE_READY) || (cmd->flags && strchr(cmd->flags, 'p'));
}

static void help_cmd_dump_one(Monitor *mon, const HmpCommandEntry *cmd, char **prefix, int nprefix)
{
    // The prefix holds the words that led to this table, so a row of the info table prints as
    // "info block ..." although its own name is just "block".
    for (int i = 0; i < nprefix; i++) {
        monitor_printf(mon, "%s ", prefix[i]);
    }
    monitor_printf(mon, "%s %s -- %s\n", cmd->name, cmd->params, cmd->help);
}

static void help_cmd_dump(Monitor *mon, const HmpCommandEntry *table, char **words, int nwords, int start)
{
    // start counts the words already used, and those words are the prefix to print. For "help
    // info", "info" matches at start 0 and the call for its sub-table arrives here with start 1
    // and one word, so all available info rows are listed. With no words at all, nothing is read
    // from the words array, which may then be null.
    if (start >= nwords) {
        for (const HmpCommandEntry *c = table; c->name; c++) {
            if (cmd_available(c)) {
                help_cmd_dump_one(mon, c, words, start);
            }
        }
        return;
    }
    for (const HmpCommandEntry *c = table; c->name; c++) {
        // The loop stops at the first row that matches, so a name must be unique within its table.
        // A row that exists but is not available yet is passed over and ends in the "unknown
        // command" message.
        if (compare_cmd(words[start], strlen(words[start]), c->name) && cmd_available(c)) {
            if (c->sub_table && start + 1 < nwords) {
                help_cmd_dump(mon, c->sub_table, words, nwords, start + 1);
            } else if (c->sub_table) {
                help_cmd_dump(mon, c->sub_table, words, nwords, start + 1);
            } else {
                help_cmd_dump_one(mon, c, words, start);
            }
            // Words after a command without a sub-table are ignored: "help stop now" prints the
            // help of stop.
            return;
        }
    }
    monitor_printf(mon, "unknown command: '");
    // Prints the words up to and including the one that failed, so "help info nosuch" reports
    // 'info nosuch' and not just the last word.
    for (int i = 0; i <= start; i++) {
        monitor_printf(mon, "%s%s", words[i], i == start ? "'\n" : " ");
    }
}

// Declared early because the help code needs sorted tables, while the sorting code stands further
// down with the registrations.
static void sort_tables_once(void);

void hmp_help_cmd(Monitor *mon, const char *name)
{
    // Callers can get here without going through handle_hmp_command, so the tables are put in
    // order here too. A repeated call costs one flag test and a look at the registration list.
    sort_tables_once();
    // Only the exact text "log" gets the list of log items. It replaces the row's one-line help,
    // since the items come from yavo_log_items and not from the table.
    if (name && !strcmp(name, "log")) {
        monitor_printf(mon, "Log items (comma separated):\n");
        monitor_printf(mon, "%-15s %s\n", "none", "remove all logs");
        for (const YAVOLogItem *item = yavo_log_items; item->mask; item++) {
            monitor_printf(mon, "%-15s %s\n", item->name, item->help);
        }
        monitor_printf(mon, "trace:PATTERN   enable trace events\n");
        monitor_printf(mon, "\nUse \"log trace:help\" to get a list of trace events.\n\n");
        return;
    }
    if (!name) {
        help_cmd_dump(mon, hmp_cmds, nullptr, 0, 0);
        return;
    }
    char **words = g_strsplit_set(name, " \t\n", -1);
    // g_strsplit_set gives an empty string between two neighbouring separators. Only the words
    // with text are collected, so "info  block" becomes two words. The array borrows the pointers
    // and words keeps ownership.
    GPtrArray *kept = g_ptr_array_new();
    for (char **w = words; *w; w++) {
        if (**w) {
            g_ptr_array_add(kept, *w);
        }
    }
    // More than 16 words are dropped without output. Both containers still have to be freed on
    // this path.
    if (kept->len > 16) {
        g_ptr_array_free(kept, TRUE);
        g_strfreev(words);
        return;
    }
    help_cmd_dump(mon, hmp_cmds, (char **)kept->pdata, (int)kept->len, 0);
    // Frees the array but not the strings, which g_strfreev releases next. Both must outlive
    // help_cmd_dump, which prints from them.
    g_ptr_array_free(kept, TRUE);
    g_strfreev(words);
}

static void hmp_help(Monitor *mon, const YDict *args)
{
    // The key is absent for a bare "help", and the null string that results selects the full list.
    hmp_help_cmd(mon, ydict_get_try_str(args, "name"));
}

static void hmp_info_help(Monitor *mon, const YDict *)
{
    // Handler of "info" without a subcommand. It runs because monitor_parse_command returns the
    // "info" row itself when no further word follows.
    hmp_help_cmd(mon, "info");
}

// ---------------------------------------------------------------------------
// Argument parsing

/* Reads one word; returns false at the end of the line or on a bad quote. */
static bool get_str(char *buf, size_t buf_size, const char **pp)
{
    // Works on a local copy, and *pp moves only on success, so after a false result the caller
    // still points at the start of the word. A quoted word may be empty: two quotes give true with
    // an empty buffer, which differs from the false at the end of the line.
    const char *p = *pp;
    while (isspace((unsigned char)*p)) {
        p++;
    }
    if (!*p) {
        return false;
    }
    size_t n = 0;
    if (*p == '"') {
        p++;
        while (*p && *p != '"') {
            char c = *p;
            if (c == '\\') {
                p++;
                switch (*p) {
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case '\\': case '\'': case '"': c = *p; break;
                default:
                    // Also reached when the backslash is the last character of the line. Returning
                    // here keeps the p++ below from stepping over the terminating NUL.
                    printf("unsupported escape code: '\\%c'\n", *p);
                    return false;
                }
            }
            // A word that is too long is cut to buf_size - 1 characters but still read to its end,
            // so its tail does not turn up as the next argument.
            if (n + 1 < buf_size) {
                buf[n++] = c;
            }
            p++;
        }
        if (*p != '"') {
            printf("unterminated string\n");
            return false;
        }
        // Steps over the closing quote. No space is required after it, so "a"b is read as the word
        // a followed by the word b.
        p++;
    } else {
        // Quotes and backslashes inside a word that does not start with a quote are ordinary
        // characters.
        while (*p && !isspace((unsigned char)*p)) {
            if (n + 1 < buf_size) {
                buf[n++] = *p;
            }
            p++;
        }
    }
    // n is at most buf_size - 1 here, so the terminator fits.
    buf[n] = 0;
    *pp = p;
    return true;
}

// The remembered display format and unit size of "/fmt" arguments, shared
// by every human monitor (commands run in the main thread only).
static int default_fmt_format = 'x';
// Replaced by the parser for formats other than 'i' only, so an instruction dump leaves the unit
// size of the last data dump in place. The value is 1, 2, 4 or 8.
static int default_fmt_size = 4;

// Expressions: 64-bit integers with the usual C operators. The scanner
// stops at the first error; the message is printed once and every level
// unwinds with the error flag set.
typedef struct HmpExpr {
    // Receives the error text and also selects the CPU whose registers "$name" reads.
    Monitor *mon;
    // The next character to read. Between the levels it stands on a character that is not a space,
    // because each operand skips the spaces behind it and each operator does the same.
    const char *p;
    // Once set it stays set. Results computed after that are meaningless, and get_expr throws them
    // away.
    bool failed;
} HmpExpr;

static void expr_error(HmpExpr *e, const char *msg)
{
    // Keeps the first message only. For "(1/0" the division reports the error, and the levels
    // above return without adding a complaint about the missing bracket.
    if (!e->failed) {
        monitor_printf(e->mon, "%s\n", msg);
        e->failed = true;
    }
}

static void expr_skip_space(HmpExpr *e)
{
    while (isspace((unsigned char)*e->p)) {
        e->p++;
    }
}

// Declared early because a bracketed operand in expr_unary starts again at the lowest precedence
// level.
static int64_t expr_sum(HmpExpr *e);

/* Register `name` of the monitor's CPU as the debugger sees it: registers
 * of 1, 2, 4 or 8 bytes, in the target's byte order. */
static bool get_register_value(Monitor *mon, const char *name, int64_t *pval)
{
    // The monitor may have no CPU to ask. The caller then reports the register as unknown.
    CPUState *cpu = mon_get_cpu(mon);
    if (!cpu) {
        return false;
    }
    GArray *regs = gdb_get_register_list(cpu);
    bool found = false;
    // The loop ends at the first register that has the name and a usable size. One of another
    // size, such as a 16-byte vector register, is passed over, and the search goes on in case a
    // later entry has the same name.
    for (guint i = 0; regs && i < regs->len && !found; i++) {
        const GdbRegisterEntry *r = &g_array_index(regs, GdbRegisterEntry, i);
        if (!r->reg_name || strcmp(r->reg_name, name)) {
            continue;
        }
        GByteArray *buf = g_byte_array_new();
        int size = gdb_read_register(cpu, buf, r->number);
        // Checks the byte count as well as the size, so the loop below stays within the buffer.
        if ((size == 1 || size == 2 || size == 4 || size == 8) && buf->len >= (guint)size) {
            uint64_t v = 0;
            for (int k = 0; k < size; k++) {
                // Builds the value from the most significant byte down. On a little-endian target
                // the bytes 78 56 34 12 are read from index 3 to 0 and give 0x12345678. Small
                // registers are not sign-extended, so a one-byte 0xff becomes 255.
                int idx = target_big_endian() ? k : size - 1 - k;
                v = (v << 8) | buf->data[idx];
            }
            *pval = (int64_t)v;
            found = true;
        }
        g_byte_array_unref(buf);
    }
    if (regs) {
        // The entries, r among them, live inside this array, so it is released after the last use
        // of them.
        g_array_unref(regs);
    }
    return found;
}

static int64_t expr_unary(HmpExpr *e)
{
    // Reads one operand with its signs and brackets, and expects p to be on its first character.
    // The early return keeps a failed expression from consuming more input.
    if (e->failed) {
        return 0;
    }
    int64_t n = 0;
    switch (*e->p) {
    case '+':
        e->p++;
        expr_skip_space(e);
        return expr_unary(e);
    case '-':
        e->p++;
        expr_skip_space(e);
        // Negates in unsigned arithmetic, where overflow wraps: the negative of INT64_MIN is
        // INT64_MIN again instead of undefined behaviour. The recursive call has already skipped
        // the spaces behind the operand.
        return (int64_t)(0 - (uint64_t)expr_unary(e));
    case '~':
        e->p++;
        expr_skip_space(e);
        return ~expr_unary(e);
    case '(':
        e->p++;
        expr_skip_space(e);
        // Brackets hold a full expression. The failure test after it comes first, so a missing ")"
        // is not reported on top of an inner error.
        n = expr_sum(e);
        if (e->failed) {
            return 0;
        }
        if (*e->p != ')') {
            expr_error(e, "')' expected");
            return 0;
        }
        e->p++;
        break;
    case '\'':
        e->p++;
        if (!*e->p) {
            expr_error(e, "character constant expected");
            return 0;
        }
        // The cast keeps bytes above 127 positive. 'A' gives 65, and there are no escapes: the
        // character between the quotes is taken as it is.
        n = (unsigned char)*e->p++;
        if (*e->p != '\'') {
            expr_error(e, "missing terminating ' character");
            return 0;
        }
        e->p++;
        break;
    case '$': {
        e->p++;
        char name[128];
        size_t len = 0;
        while (isalnum((unsigned char)*e->p) || *e->p == '_' || *e->p == '.') {
            // A name longer than 127 characters is cut but consumed in full. A "$" with nothing
            // behind it leaves an empty name, which goes through the same lookup.
            if (len < sizeof(name) - 1) {
                name[len++] = *e->p;
            }
            e->p++;
        }
        name[len] = 0;
        if (!get_register_value(e->mon, name, &n)) {
            expr_error(e, "unknown register");
            return 0;
        }
        break;
    }
    case '\0':
        expr_error(e, "unexpected end of expression");
        return 0;
    default: {
        // strtoull would accept leading spaces and signs by itself. Requiring a digit here leaves
        // those to the cases above.
        if (!isdigit((unsigned char)*e->p)) {
            char msg[40];
            snprintf(msg, sizeof(msg), "invalid char '%c' in expression", *e->p);
            expr_error(e, msg);
            return 0;
        }
        char *end;
        // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
        // otherwise be taken for an error of this number.
        errno = 0;
        // Base 0 picks the base from the prefix: 16 is sixteen, 0x10 is sixteen and 010 is eight.
        // Values from 2^63 up to 2^64 - 1 are accepted and become negative in the cast, so
        // 0xffffffffffffffff is -1.
        unsigned long long v = strtoull(e->p, &end, 0);
        if (errno == ERANGE) {
            expr_error(e, "number too large");
            return 0;
        }
        n = (int64_t)v;
        e->p = end;
        break;
    }
    }
    expr_skip_space(e);
    return n;
}

static int64_t expr_prod(HmpExpr *e)
{
    // Highest binary level, grouped from the left: 100/5*2 is 20 * 2 = 40. Division truncates
    // toward zero as in C++, so -7/2 is -3 and -7%2 is -1.
    int64_t val = expr_unary(e);
    for (;;) {
        char op = *e->p;
        if (e->failed || (op != '*' && op != '/' && op != '%')) {
            return val;
        }
        e->p++;
        expr_skip_space(e);
        int64_t val2 = expr_unary(e);
        if (e->failed) {
            return 0;
        }
        if (op == '*') {
            // Multiplies as unsigned so that an overflow wraps modulo 2^64 instead of being
            // undefined for signed values.
            val = (int64_t)((uint64_t)val * (uint64_t)val2);
        } else if (val2 == 0) {
            expr_error(e, "division by zero");
            return 0;
        } else if (val2 == -1) {
            // INT64_MIN / -1 does not fit; wrap as the other operators do.
            val = op == '/' ? (int64_t)(0 - (uint64_t)val) : 0;
        } else {
            val = op == '/' ? val / val2 : val % val2;
        }
    }
}

static int64_t expr_logic(HmpExpr *e)
{
    // The bit operators form the middle level: they bind more loosely than * / % but more tightly
    // than + and -. So 4+4&4 is 4 + (4 & 4) = 8. The three share one level and group from the
    // left, so 1|2&2 is (1|2) & 2 = 2.
    int64_t val = expr_prod(e);
    for (;;) {
        char op = *e->p;
        if (e->failed || (op != '&' && op != '|' && op != '^')) {
            return val;
        }
        e->p++;
        expr_skip_space(e);
        int64_t val2 = expr_prod(e);
        // Runs even when the right operand failed. The result does not matter then, since the next
        // round of the loop sees the flag and leaves.
        val = op == '&' ? (val & val2) : op == '|' ? (val | val2) : (val ^ val2);
    }
}

static int64_t expr_sum(HmpExpr *e)
{
    // Lowest level and the entry point for a whole expression or a bracketed one. It stops at the
    // first character that is not + or - and leaves it for the caller: a bracket, the next
    // argument or the end of the line.
    int64_t val = expr_logic(e);
    for (;;) {
        char op = *e->p;
        if (e->failed || (op != '+' && op != '-')) {
            return val;
        }
        e->p++;
        expr_skip_space(e);
        uint64_t val2 = (uint64_t)expr_logic(e);
        // Unsigned arithmetic again, so sums that leave the signed range wrap around.
        val = (int64_t)(op == '+' ? (uint64_t)val + val2 : (uint64_t)val - val2);
    }
}

/* Evaluates the expression at *pp; false (message printed) on error. */
static bool get_expr(Monitor *mon, int64_t *pval, const char **pp)
{
    // Parses on a copy of the position, so a failure leaves *pp and *pval as they were. Text
    // behind a complete expression is no error here. Spaces do not end an expression if an
    // operator follows: with "o 0x70 -1" the address becomes 0x6f and the value is then missing.
    HmpExpr e = {mon, *pp, false};
    expr_skip_space(&e);
    int64_t val = expr_sum(&e);
    if (e.failed) {
        return false;
    }
    *pval = val;
    *pp = e.p;
    return true;
}

static YDict *monitor_parse_arguments(Monitor *mon, const char **endp, const HmpCommandEntry *cmd)
{
    // Walks the type string and the line side by side and returns a new dictionary that the caller
    // must release. On bad input it prints a message in most cases, frees what it built and
    // returns null with *endp unchanged. An optional argument that was left out has no key at all,
    // so handlers must ask with a default.
    const char *p = *endp;
    const char *typestr = cmd->args_type;
    YDict *args = ydict_new();
    // Shared by the string cases. A single word is therefore cut to 1023 characters, while an S
    // argument comes straight from the line and has no such limit.
    char buf[1024];
    while (*typestr) {
        const char *colon = strchr(typestr, ':');
        if (!colon) {
            break;
        }
        char *key = g_strndup(typestr, colon - typestr);
        // For "fmt:/,val:l" the first round has the key "fmt" and the letter '/', and typestr
        // moves on to the rest.
        char c = colon[1];
        char opt_letter = 0;
        bool opt_value = false;  // "-xs": the option takes a word
        typestr = colon + 2;
        if (c == '-') {
            opt_letter = *typestr;
            if (opt_letter) {
                typestr++;
            }
            // An "s" right after the option letter means that the option takes a word:
            // "display:-ds" accepts "-d head0", while "detach:-d" is a plain switch.
            if (opt_letter && *typestr == 's') {
                opt_value = true;
                typestr++;
            }
        }
        bool optional = *typestr == '?';
        bool index_form = *typestr == '.';
        if (optional || index_form) {
            typestr++;
        }
        // Leaves typestr at the next key. The search for later options in the '-' case depends on
        // this, since it must not find the current item again.
        while (*typestr == ',') {
            typestr++;
        }
        // After this, an empty rest means that no argument is left, which is what the tests for
        // optional arguments below rely on.
        while (isspace((unsigned char)*p)) {
            p++;
        }
        switch (c) {
        case 'F':
        case 'B':
        case 's':
            if (optional && !*p) {
                break;
            }
            if (!get_str(buf, sizeof(buf), &p)) {
                monitor_printf(mon, c == 'F'   ? "%s: filename expected\n"
                                    : c == 'B' ? "%s: block device name expected\n"
                                               : "%s: string expected\n",
                               cmd->name);
                goto fail;
            }
            ydict_put_str(args, key, buf);
            break;
        case 'S':
            if (optional && !*p) {
                break;
            }
            if (!*p) {
                monitor_printf(mon, "%s: string expected\n", cmd->name);
                goto fail;
            }
            // Stores the rest of the line as typed, inner spaces and quotes included. Nothing is
            // unquoted or cut, which suits JSON values and option lists.
            ydict_put_str(args, key, p);
            p += strlen(p);
            break;
        case 'O': {
            // Option text of the group named by the key; its keys join the
            // arguments.
            YavoOptsList *group = yavo_find_opts(key);
            // Accepts groups whose description table is empty, meaning groups without a fixed list
            // of option names. The argument's key doubles as the group's name, so for "device:O"
            // it is "device".
            if (!group || group->desc[0].name) {
                monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
                goto fail;
            }
            // An empty rest is accepted even without "?", and the handler then sees none of the
            // option keys.
            if (!*p) {
                break;
            }
            if (!get_str(buf, sizeof(buf), &p)) {
                goto fail;
            }
            YavoOpts *opts = yavo_opts_parse_noisily(group, buf, true);
            if (!opts) {
                goto fail;
            }
            yavo_opts_to_ydict(opts, args);
            // The parsed options served only to fill the dictionary. They are removed from the
            // group before the handler runs, so that nothing of this parse stays behind there.
            yavo_opts_del(opts);
            break;
        }
        case 'o': {
            // A size in bytes; without a unit suffix it counts MiB.
            if (optional && !*p) {
                break;
            }
            uint64_t size;
            const char *end = nullptr;
            // The dictionary holds signed integers, so a size of 2^63 bytes or more is refused
            // along with malformed text. A plain 512 becomes 536870912.
            if (yavo_strtosz_MiB(p, &end, &size) < 0 || (int64_t)size < 0) {
                monitor_printf(mon, "invalid size\n");
                goto fail;
            }
            ydict_put_int(args, key, (int64_t)size);
            p = end;
            break;
        }
        case 'l':
        case 'i':
        case 'M': {
            if (optional && !*p) {
                break;
            }
            if (index_form) {
                // An index is present only if a dot follows the previous argument: in "i /x
                // 0x70.5" the address stops at the dot and the index is 5. Without the dot the key
                // stays unset and the parser moves on.
                if (*p != '.') {
                    break;
                }
                p++;
                while (isspace((unsigned char)*p)) {
                    p++;
                }
            }
            int64_t val;
            if (!get_expr(mon, &val, &p)) {
                goto fail;
            }
            // Looks at the upper 32 bits as unsigned. 0xffffffff passes as 4294967295, but -1 has
            // its upper bits set and is refused, so an 'i' argument lies between 0 and 2^32 - 1.
            if (c == 'i' && ((uint64_t)val >> 32)) {
                monitor_printf(mon, "'%s' has failed: ", cmd->name);
                monitor_printf(mon, "integer is for 32-bit values\n");
                goto fail;
            }
            if (c == 'M') {
                // MiB; a value whose byte count does not fit is refused too.
                if (val < 0 || val > INT64_MAX / (1024 * 1024)) {
                    monitor_printf(mon, "enter a positive value\n");
                    goto fail;
                }
                // Cannot overflow, as the test above limits val to 8796093022207. The target 512
                // becomes 536870912 bytes.
                val *= 1024 * 1024;
            }
            ydict_put_int(args, key, val);
            break;
        }
        case '/': {
            // Reads "/", an optional count, then format and size letters in any order. "/4xb"
            // gives the count 4, the format 'x' and the size 1. When a kind of letter is repeated
            // the last one wins. The count is not remembered and falls back to 1.
            int count = 1, format, size;
            if (*p == '/') {
                p++;
                if (isdigit((unsigned char)*p)) {
                    char *end;
                    unsigned long v = strtoul(p, &end, 10);
                    // Clamped because the count is an int, and a plain cast of a larger number
                    // could turn it negative.
                    count = v > INT_MAX ? INT_MAX : (int)v;
                    p = end;
                }
                // -1 means "not given", which lets the code below tell a missing letter from a
                // chosen one.
                format = -1;
                size = -1;
                for (;; p++) {
                    switch (*p) {
                    case 'o': case 'd': case 'u': case 'x': case 'i': case 'c':
                        format = *p;
                        // Goes on with the outer loop, since a continue inside a switch belongs to
                        // the loop around it. A character that is no format letter leaves the
                        // switch and then the loop by the two breaks.
                        continue;
                    case 'b': size = 1; continue;
                    case 'h': size = 2; continue;
                    case 'w': size = 4; continue;
                    case 'g':
                    case 'L': size = 8; continue;
                    default:
                        break;
                    }
                    break;
                }
                if (*p && !isspace((unsigned char)*p)) {
                    monitor_printf(mon, "invalid char in format: '%c'\n", *p);
                    goto fail;
                }
                if (format < 0) {
                    format = default_fmt_format;
                }
                // For instructions the size may stay at -1, which tells the handler that no size
                // was given. For the other formats a missing size comes from the last command:
                // after "/xb", a plain "/d" still uses one byte.
                if (format != 'i') {
                    if (size < 0) {
                        size = default_fmt_size;
                    }
                    default_fmt_size = size;
                }
                // The defaults change as soon as the format has been read, so they stick even if a
                // later argument of the same command is refused.
                default_fmt_format = format;
            } else {
                format = default_fmt_format;
                size = format == 'i' ? -1 : default_fmt_size;
            }
            // The keys are fixed, so a row can hold one "/" item only.
            ydict_put_int(args, "count", count);
            ydict_put_int(args, "format", format);
            ydict_put_int(args, "size", size);
            break;
        }
        case 'b': {
            const char *beg = p;
            while (*p && isgraph((unsigned char)*p)) {
                p++;
            }
            size_t n = p - beg;
            // Compares the whole word, so "one" or "ON" is refused. A missing word has length 0
            // and fails in the same way.
            if (n == 2 && !strncmp(beg, "on", 2)) {
                ydict_put_bool(args, key, true);
            } else if (n == 3 && !strncmp(beg, "off", 3)) {
                ydict_put_bool(args, key, false);
            } else {
                monitor_printf(mon, "Expected 'on' or 'off'\n");
                goto fail;
            }
            break;
        }
        case '-':
            if (!opt_letter) {
                monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
                goto fail;
            }
            // Options may be left out without a "?". A lone "-" is not an option and stays in
            // place for the next argument.
            if (*p == '-' && p[1]) {
                if (p[1] == opt_letter) {
                    p += 2;
                    if (!opt_value) {
                        ydict_put_bool(args, key, true);
                    } else if (!get_str(buf, sizeof(buf), &p)) {
                        monitor_printf(mon, "%s: value expected for -%c\n", cmd->name, opt_letter);
                        goto fail;
                    } else {
                        ydict_put_str(args, key, buf);
                    }
                } else {
                    /* Another option of this command takes it, or none does. */
                    bool later = false;
                    // Checks whether an option of a later item has this letter. For
                    // "reuse:-n,full:-f" and the input "-f", the first item leaves the text alone
                    // and the second takes it. Options are therefore expected in the order of the
                    // type string: once an item has been passed, its letter is no longer
                    // recognised.
                    for (const char *t = typestr; (t = strchr(t, '-')); t++) {
                        later |= t[1] == p[1];
                    }
                    if (!later) {
                        monitor_printf(mon, "%s: unsupported option -%c\n", cmd->name, p[1]);
                        goto fail;
                    }
                }
            }
            break;
        default:
            monitor_printf(mon, "%s: unknown type '%c'\n", cmd->name, c);
            goto fail;
        }
        // Each round owns its key. The continue keeps the normal path out of the failure code,
        // which frees the same key, then the dictionary.
        g_free(key);
        continue;
    fail:
        g_free(key);
        yobject_unref(args);
        return nullptr;
    }
    while (isspace((unsigned char)*p)) {
        p++;
    }
    // All items are done, so more text means too many arguments. The command is refused as a whole
    // instead of running with part of the line.
    if (*p) {
        monitor_printf(mon, "%s: extraneous characters at the end of line\n", cmd->name);
        yobject_unref(args);
        return nullptr;
    }
    *endp = p;
    return args;
}

/* Finds the command of a line; returns it with *endp after its words. */
static const HmpCommandEntry *monitor_parse_command(Monitor *mon, const char *cmdp_start, const char **cmdp,
                                                    const HmpCommandEntry *table)
{
    // Skips leading spaces, and an empty line returns null without a message. On success *cmdp
    // points behind the command words and the spaces after them, at the first argument.
    const char *p = *cmdp;
    while (isspace((unsigned char)*p)) {
        p++;
    }
    if (!*p) {
        return nullptr;
    }
    const char *word = p;
    // A slash ends the word as well, so "x/10i" is read as the command x with the format "/10i"
    // and needs no space. No command name contains a slash for this reason.
    while (*p && *p != '/' && !isspace((unsigned char)*p) && p - word < 255) {
        p++;
    }
    size_t len = p - word;
    const HmpCommandEntry *cmd = nullptr;
    for (const HmpCommandEntry *c = table; c->name; c++) {
        if (compare_cmd(word, len, c->name)) {
            cmd = c;
            break;
        }
    }
    if (!cmd) {
        // Prints from the start of the whole line, so a failed subcommand is shown together with
        // the "info" before it.
        monitor_printf(mon, "unknown command: '%.*s'\n", (int)(p - cmdp_start), cmdp_start);
        return nullptr;
    }
    if (!cmd_available(cmd)) {
        monitor_printf(mon, "Command '%.*s' not available until machine initialization has completed.\n",
                       (int)(p - cmdp_start), cmdp_start);
        return nullptr;
    }
    while (isspace((unsigned char)*p)) {
        p++;
    }
    *cmdp = p;
    // Goes one table deeper when more text follows. "info block" returns the row for block, while
    // "info" alone, with or without trailing spaces, returns the "info" row itself.
    if (cmd->sub_table && *p) {
        return monitor_parse_command(mon, cmdp_start, cmdp, cmd->sub_table);
    }
    return cmd;
}

/* Both tables in byte order of their names, as lookups and help see them. */
static void sort_cmds(HmpCommandEntry *table)
{
    // Counts up to the end row and leaves it out of the sort, as comparing its null name would
    // crash. A "-" sorts before letters, so block-jobs comes between block and blockstats.
    size_t n = 0;
    while (table[n].name) {
        n++;
    }
    // Moves whole rows within the array. A row pointer taken before the sort would then show
    // another command, while the sub_table pointer to the start of the array stays valid.
    std::sort(table, table + n,
              [](const HmpCommandEntry &a, const HmpCommandEntry &b) { return strcmp(a.name, b.name) < 0; });
}

static HmpCommandEntry *hmp_find_entry(HmpCommandEntry *table, const char *name)
{
    for (HmpCommandEntry *c = table; c->name; c++) {
        // Needs the full name string with its alternatives, such as "stop|s", unlike compare_cmd,
        // which matches any one of them.
        if (!strcmp(c->name, name)) {
            return c;
        }
    }
    return nullptr;
}

// Gives the table entries the handlers registered since the last call
// (each entry exactly one, once).
static void apply_registrations(void)
{
    // Head of the registration list at the previous call, null at first. New registrations go in
    // front of it, so walking from the newest to this one visits just those added since.
    static const HmpRegistration *applied;
    const HmpRegistration *newest = hmp_registrations();
    for (const HmpRegistration *r = newest; r != applied; r = r->next) {
        HmpCommandEntry *cmd = hmp_find_entry(r->info ? hmp_info_cmds : hmp_cmds, r->name);
        // A registration with a completer sets nothing else. A subsystem that has both a handler
        // and a completer for a row needs two registrations.
        if (r->completer) {
            g_assert(cmd && !cmd->completer);
            cmd->completer = r->completer;
            continue;
        }
        // Stops the engine when a subsystem names a row that does not exist or one that already
        // has a handler. Since no row can be filled twice, the newest-first order of the walk has
        // no effect on the result.
        g_assert(cmd && !cmd->handler && !cmd->text_handler);
        cmd->handler = r->handler;
        cmd->text_handler = r->text_handler;
    }
    // Recorded after the loop, whose end condition still needs the old value.
    applied = newest;
}

static void sort_tables_once(void)
{
    static bool sorted;
    if (!sorted) {
        sort_cmds(hmp_cmds);
        sort_cmds(hmp_info_cmds);
        sorted = true;
    }
    // Runs on every call, outside the flag, so that a subsystem registering after the first
    // command is picked up as well.
    apply_registrations();
}

static void hmp_info_human_readable_text(Monitor *mon, HumanReadableText *(*handler)(Error **errp))
{
    Error *err = nullptr;
    // The handler hands over the text it returns, which is freed below after printing. If it
    // reports an error, info is not touched.
    HumanReadableText *info = handler(&err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_puts(mon, info->human_readable_text);
    yapi_free_HumanReadableText(info);
}

void handle_hmp_command(Monitor *mon, const char *cmdline)
{
    sort_tables_once();
    // Moves to the first argument during the lookup. When the lookup fails the message has already
    // been printed, or the line was empty, so there is nothing to add.
    const char *p = cmdline;
    const HmpCommandEntry *cmd = monitor_parse_command(mon, cmdline, &p, hmp_cmds);
    if (!cmd) {
        return;
    }
    // A row that no subsystem has filled in gets this answer before its arguments are parsed, so
    // the user is not asked to correct arguments for nothing.
    if (!cmd->handler && !cmd->text_handler) {
        monitor_printf(mon, "Command \"%.*s\" is not available.\n", (int)(p - cmdline), cmdline);
        return;
    }
    const char *words_end = p;
    YDict *args = monitor_parse_arguments(mon, &p, cmd);
    if (!args) {
        int len = (int)(words_end - cmdline);
        // The lookup has skipped the spaces behind the command words, so they are trimmed for the
        // hint. For "sum  1" the length goes from 5 to 3 and the text reads "help sum".
        while (len > 0 && isspace((unsigned char)cmdline[len - 1])) {
            len--;
        }
        monitor_printf(mon, "Try \"help %.*s\" for more information\n", len, cmdline);
        return;
    }
    // Makes this monitor the current one while the command runs. The previous one is put back
    // afterwards rather than cleared, so a command run from within another command leaves the
    // outer one's monitor in place.
    Monitor *prev = monitor_set_cur(mon);
    if (cmd->text_handler) {
        hmp_info_human_readable_text(mon, cmd->text_handler);
    } else {
        cmd->handler(mon, args);
    }
    monitor_set_cur(prev);
    // Released after the handler returns, so a handler must not keep pointers to strings from the
    // dictionary.
    yobject_unref(args);
}

// ---------------------------------------------------------------------------
// The object

static int monitor_hmp_vprintf(Monitor *mon, const char *fmt, va_list ap)
{
    // Formats into a heap string of the size needed, so long output is not cut, and leaves the
    // writing to monitor_puts.
    char *buf = g_strdup_vprintf(fmt, ap);
    int n = monitor_puts(mon, buf);
    g_free(buf);
    return n;
}

static int monitor_hmp_can_read(void *opaque)
{
    Monitor *mon = (Monitor *)opaque;
    if (MONITOR_HMP(mon)->rs) {
        /* One byte at a time: a line may suspend the monitor. */
        return monitor_can_read(opaque);
    }
    // Without the editor a whole command has to arrive in one chunk, so up to 1024 bytes are asked
    // for at once.
    return monitor_can_read(opaque) ? 1024 : 0;
}

static void monitor_hmp_read(void *opaque, const uint8_t *buf, int size)
{
    Monitor *mon = (Monitor *)opaque;
    MonitorHMP *hmp = MONITOR_HMP(mon);
    if (hmp->rs) {
        // The editor collects the bytes and calls monitor_command_cb when a line is complete.
        for (int i = 0; i < size; i++) {
            readline_handle_byte(hmp->rs, buf[i]);
        }
        return;
    }
    /* Without a line editor every chunk is one NUL-terminated line. */
    if (size > 0 && buf[size - 1] == 0 && memchr(buf, 0, size) == buf + size - 1) {
        handle_hmp_command(mon, (const char *)buf);
    } else {
        monitor_printf(mon, "corrupted command\n");
    }
}

static void monitor_command_cb(void *opaque, const char *cmdline, void *)
{
    Monitor *mon = (Monitor *)opaque;
    // Holds back further input while the command runs. The resume after it balances the count and
    // brings back the prompt, unless the command has left a suspend of its own in place, as
    // hmp_quit does.
    monitor_suspend(mon);
    handle_hmp_command(mon, cmdline);
    monitor_resume(mon);
}

static void monitor_hmp_event(void *opaque, ChardevEvent event)
{
    Monitor *mon = (Monitor *)opaque;
    MonitorHMP *hmp = MONITOR_HMP(mon);
    switch (event) {
    case CHARDEV_EVENT_OPENED: {
        monitor_printf(mon, "YAVO %s monitor - type 'help' for more information\n", "11.1.1");
        // The lock covers open_seen and muxed_away. It is released before the suspend and resume
        // below, because monitor_hmp_accept_input takes the same lock.
        pthread_mutex_lock(&mon->lock);
        mon->open_seen = 1;
        // No prompt while the device's focus is elsewhere. The focus-in event resumes the monitor
        // later and shows it then.
        bool show = !mon->muxed_away && hmp->rs;
        pthread_mutex_unlock(&mon->lock);
        if (show) {
            /* Input acceptance restarts the editor and shows the prompt. */
            monitor_suspend(mon);
            monitor_resume(mon);
        }
        break;
    }
    case CHARDEV_EVENT_FOCUS_IN: {
        pthread_mutex_lock(&mon->lock);
        // Takes the old value and clears the flag in one locked step. The resume then runs only if
        // a focus-out came before, so a repeated focus-in cannot lower the suspend count too far.
        bool was_away = mon->muxed_away;
        mon->muxed_away = 0;
        pthread_mutex_unlock(&mon->lock);
        if (was_away && hmp->rs) {
            monitor_resume(mon);
        }
        monitor_flush(mon);
        break;
    }
    case CHARDEV_EVENT_FOCUS_OUT: {
        pthread_mutex_lock(&mon->lock);
        bool was_away = mon->muxed_away;
        if (!was_away) {
            // With the device open and the monitor not suspended, a prompt is likely on the
            // screen. The line break ends that line before another front end writes to the device.
            if (mon->open_seen && !__atomic_load_n(&mon->suspend_count, __ATOMIC_SEQ_CST)) {
                g_string_append(mon->output, "\r\n");
            }
            // Pending output is flushed while muxed_away is still 0, and the flag is set
            // afterwards. This is the variant for callers that already hold the lock.
            monitor_flush_locked(mon);
            mon->muxed_away = 1;
        }
        pthread_mutex_unlock(&mon->lock);
        // Counterpart of the resume on focus-in. Both test for the editor, so the count stays
        // balanced for monitors without one.
        if (!was_away && hmp->rs) {
            monitor_suspend(mon);
        }
        break;
    }
    case CHARDEV_EVENT_CLOSED:
        monitor_fdsets_cleanup();
        break;
    default:
        break;
    }
}

static void monitor_hmp_accept_input(Monitor *mon)
{
    MonitorHMP *hmp = MONITOR_HMP(mon);
    pthread_mutex_lock(&mon->lock);
    // Before the open event there is nobody to show a prompt to, and the open event itself causes
    // one later.
    bool prompt = mon->open_seen && hmp->rs;
    if (prompt) {
        readline_restart(hmp->rs);
    }
    yavo_chr_fe_accept_input(&mon->frontend);
    pthread_mutex_unlock(&mon->lock);
    // The prompt is printed through this monitor's own output functions, so it waits until the
    // lock is released. The decision was stored in a local variable for that reason.
    if (prompt) {
        readline_show_prompt(hmp->rs);
    }
}

// ---------------------------------------------------------------------------
// The line editor and completion

static void monitor_readline_printf(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprintf((Monitor *)opaque, fmt, ap);
    va_end(ap);
}

static void monitor_readline_flush(void *opaque)
{
    monitor_flush((Monitor *)opaque);
}

#define HMP_MAX_ARGS 16

/* Splits a line into at most 16 words with the word reader; false on a
 * seventeenth word or a bad word. */
static bool hmp_split_words(const char *line, char **args, int *nb_args)
{
    // On success the caller owns the strings and must free each one. On failure the copies made so
    // far are freed here and *nb_args is not written.
    const char *p = line;
    char buf[1024];
    int n = 0;
    for (;;) {
        while (isspace((unsigned char)*p)) {
            p++;
        }
        if (!*p) {
            break;
        }
        // The limit is tested before reading, so args is not written past its 16 slots.
        if (n >= HMP_MAX_ARGS || !get_str(buf, sizeof(buf), &p)) {
            for (int i = 0; i < n; i++) {
                g_free(args[i]);
            }
            return false;
        }
        args[n++] = g_strdup(buf);
    }
    *nb_args = n;
    return true;
}

static void cmd_completion(ReadLineState *rs, const char *name, const char *list)
{
    // Offers each alternative that starts with the typed text. "q" offers both quit and q of
    // "quit|q", and an empty text matches every alternative.
    size_t len = strlen(name);
    const char *p = list;
    for (;;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        char cmd[127];
        // Alternatives are cut to 126 characters to fit the buffer with its terminator.
        if (n > sizeof(cmd) - 1) {
            n = sizeof(cmd) - 1;
        }
        memcpy(cmd, p, n);
        cmd[n] = 0;
        if (!strncmp(name, cmd, len)) {
            readline_add_completion(rs, cmd);
        }
        if (!bar) {
            break;
        }
        p = bar + 1;
    }
}

static void file_completion(ReadLineState *rs, const char *input)
{
    char path[1024];
    const char *slash = strrchr(input, '/');
    const char *prefix;
    if (!slash) {
        snprintf(path, sizeof(path), ".");
        prefix = input;
    } else {
        // Splits after the last slash and keeps it in the path: "/tmp/ab" gives the directory
        // "/tmp/" and the prefix "ab". A file abc is then offered as "/tmp/abc", a directory abd
        // as "/tmp/abd/". Without a slash the current directory is searched and nothing is put
        // before the name.
        size_t n = (size_t)(slash - input) + 1;
        if (n > sizeof(path) - 1) {
            n = sizeof(path) - 1;
        }
        memcpy(path, input, n);
        path[n] = 0;
        prefix = slash + 1;
    }
    GDir *dir = g_dir_open(path, 0, nullptr);
    // A directory that cannot be opened gives no suggestions and no message, since the user is
    // still typing.
    if (!dir) {
        return;
    }
    /* What is offered keeps what the user typed before the file name. */
    const char *typed_dir = slash ? path : "";
    const char *name;
    while ((name = g_dir_read_name(dir))) {
        if (!g_str_has_prefix(name, prefix)) {
            continue;
        }
        // The type test needs the real path, while the offered text has to repeat what was typed,
        // so two strings are built. The name itself belongs to the directory handle and is not
        // freed.
        char *full = g_build_filename(path, name, nullptr);
        char *offer = g_strdup_printf("%s%s%s", typed_dir, name,
                                      g_file_test(full, G_FILE_TEST_IS_DIR) ? "/" : "");
        readline_add_completion(rs, offer);
        g_free(offer);
        g_free(full);
    }
    g_dir_close(dir);
}

static void block_completion(ReadLineState *rs, const char *str)
{
    // A null argument starts the walk and a null result ends it.
    for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
        readline_add_completion_of(rs, str, blk_name(blk));
    }
}

static void monitor_find_completion_by_table(MonitorHMP *hmp, const HmpCommandEntry *table, char **args,
                                             int nb_args)
{
    ReadLineState *rs = hmp->rs;
    // nb_args includes the word being typed. With one word or none the command name itself is
    // being completed. Otherwise args[0] is complete and picks the row: for "info bl" that is
    // "info", and the call for its sub-table gets "bl" as its only word.
    if (nb_args <= 1) {
        const char *cmdname = nb_args == 0 ? "" : args[0];
        readline_set_completion_index(rs, (int)strlen(cmdname));
        for (const HmpCommandEntry *c = table; c->name; c++) {
            if (cmd_available(c)) {
                cmd_completion(rs, cmdname, c->name);
            }
        }
        return;
    }
    const HmpCommandEntry *cmd = nullptr;
    for (const HmpCommandEntry *c = table; c->name; c++) {
        if (compare_cmd(args[0], strlen(args[0]), c->name) && cmd_available(c)) {
            cmd = c;
            break;
        }
    }
    if (!cmd) {
        return;
    }
    if (cmd->sub_table) {
        monitor_find_completion_by_table(hmp, cmd->sub_table, args + 1, nb_args - 1);
        return;
    }
    // A row's own completer takes precedence over the type letters. Inside a sub-table the count
    // starts at the subcommand, so the completer does not see "info".
    if (cmd->completer) {
        cmd->completer(rs, nb_args, args[nb_args - 1]);
        return;
    }
    /* The type letters of the argument entries, in order. */
    std::vector<const char *> types;
    for (const char *t = cmd->args_type; (t = strchr(t, ':')); t++) {
        types.push_back(t + 1);
    }
    if (types.empty()) {
        return;
    }
    // Maps the word's position to an argument, with the last type serving all further words.
    // Options are skipped because they need no completion: for "change disk0 im" the index is 3 -
    // 2 = 1, which is the "-f" item, so it moves to 2 and file names are offered.
    size_t idx = std::min((size_t)(nb_args - 2), types.size() - 1);
    while (types[idx][0] == '-' && idx + 1 < types.size()) {
        idx++;
    }
    const char *str = args[nb_args - 1];
    switch (types[idx][0]) {
    case 'F':
        readline_set_completion_index(rs, (int)strlen(str));
        file_completion(rs, str);
        break;
    case 'B':
        readline_set_completion_index(rs, (int)strlen(str));
        block_completion(rs, str);
        break;
    case 's':
    case 'S':
        // The argument of help is itself a command, so the same table is searched again without
        // the first word. "help info bl" completes exactly like "info bl". Other string arguments
        // get no suggestions.
        if (!strcmp(cmd->name, "help|?")) {
            monitor_find_completion_by_table(hmp, table, args + 1, nb_args - 1);
        }
        break;
    default:
        break;
    }
}

static void monitor_find_completion(void *opaque, const char *cmdline)
{
    MonitorHMP *hmp = MONITOR_HMP(opaque);
    // Completion can be used before the first command has run, so the tables are prepared here as
    // well.
    sort_tables_once();
    char *args[HMP_MAX_ARGS];
    int nb_args = 0;
    if (!hmp_split_words(cmdline, args, &nb_args)) {
        return;
    }
    size_t len = strlen(cmdline);
    // Splitting drops a trailing space, yet "info " and "info" differ: the first asks for
    // subcommands. An empty last word is added to keep that difference, if a slot is left for it.
    if (len > 0 && isspace((unsigned char)cmdline[len - 1])) {
        /* The word being typed is a new, empty one. */
        if (nb_args >= HMP_MAX_ARGS) {
            goto out;
        }
        args[nb_args++] = g_strdup("");
    }
    monitor_find_completion_by_table(hmp, hmp_cmds, args, nb_args);
// Both ways out free all the words, including the added empty one.
out:
    for (int i = 0; i < nb_args; i++) {
        g_free(args[i]);
    }
}

static void monitor_hmp_complete(UserCreatable *uc, Error **errp)
{
    Monitor *mon = MONITOR(uc);
    MonitorHMP *hmp = MONITOR_HMP(mon);
    Error *local = nullptr;
    // The base class goes first, and its error ends the completion before an editor, handlers or a
    // list entry exist.
    monitor_complete_base(mon, &local);
    if (local) {
        error_propagate(errp, local);
        return;
    }
    if (mon->chardev_id) {
        if (hmp->use_readline) {
            // The read and event callbacks decide by hmp->rs, so the editor must exist before they
            // are installed. If readline is off, rs stays null and the callbacks take the path
            // without an editor.
            hmp->rs = readline_init(monitor_readline_printf, monitor_readline_flush, mon, monitor_find_completion);
            readline_start(hmp->rs, "(yavo) ", 0, monitor_command_cb, nullptr);
        }
        yavo_chr_fe_set_handlers(&mon->frontend, monitor_hmp_can_read, monitor_hmp_read, monitor_hmp_event,
                                 nullptr, mon, nullptr, true);
    }
    // Comes last, so a monitor enters the list fully set up. A monitor without a character device
    // is listed too, but has neither an editor nor callbacks.
    monitor_list_append(mon);
}

static void monitor_hmp_instance_init(Object *obj)
{
    // The default, set before any property is applied, so an explicit "readline" setting overrides
    // it.
    MONITOR_HMP(obj)->use_readline = true;
}

/* Human monitors end with the engine. */
static bool monitor_hmp_prepare_delete(UserCreatable *, Error **errp)
{
    // Refuses each request, so an object of this type cannot be removed through the user-creatable
    // interface.
    error_setg(errp, "Deleting HMP monitors is not supported");
    return false;
}

static void monitor_hmp_instance_finalize(Object *obj)
{
    MonitorHMP *hmp = MONITOR_HMP(obj);
    // rs is null if readline was off or the object was never completed.
    if (hmp->rs) {
        readline_free(hmp->rs);
        hmp->rs = nullptr;
    }
}

static bool monitor_hmp_get_readline(Object *obj, Error **) { return MONITOR_HMP(obj)->use_readline; }
// The value is read when the object is completed. Changing it later does not create or remove the
// editor, though hmp_quit still looks at it.
static void monitor_hmp_set_readline(Object *obj, bool value, Error **) { MONITOR_HMP(obj)->use_readline = value; }

static void monitor_hmp_class_init(ObjectClass *oc, void *)
{
    MonitorClass *mc = (MonitorClass *)oc;
    // Connects the base monitor to this type: formatted output goes through vprintf, and
    // accept_input restarts the editor once input is accepted again.
    mc->vprintf = monitor_hmp_vprintf;
    mc->accept_input = monitor_hmp_accept_input;
    // The user-creatable methods live in an interface's own class structure, which has to be
    // fetched by the cast before its slots can be set.
    UserCreatableClass *ucc = (UserCreatableClass *)object_class_dynamic_cast(oc, TYPE_USER_CREATABLE);
    ucc->complete = monitor_hmp_complete;
    ucc->prepare_delete = monitor_hmp_prepare_delete;
    object_class_property_add_bool(oc, "readline", monitor_hmp_get_readline, monitor_hmp_set_readline);
}

static const TypeDescriptor monitor_hmp_types[] = {
    {
        .name = TYPE_MONITOR_HMP,
        .parent = TYPE_MONITOR,
        .instance_size = sizeof(MonitorHMP),
        .instance_init = monitor_hmp_instance_init,
        .instance_finalize = monitor_hmp_instance_finalize,
        .class_size = sizeof(MonitorClass),
        .class_init = monitor_hmp_class_init,
    },
};

// Registers the type, so the object functions can create it by name.
DEFINE_TYPES(monitor_hmp_types)

Monitor *monitor_hmp_new_detached(void)
{
    // Creates the object without completing it, so it has no editor, no device callbacks and no
    // place in the monitor list. Commands can still be run on it by calling handle_hmp_command
    // directly.
    return MONITOR(object_new(TYPE_MONITOR_HMP));
}

bool monitor_new_hmp(const char *id, const char *chardev, bool use_readline, Error **errp)
{
    char *compat = nullptr;
    // Without an id a numbered one is made up, such as compat_monitor0. compat remembers the
    // allocation so that it can be freed later, while an id from the caller is left alone.
    if (!id) {
        compat = g_strdup_printf("compat_monitor%d", monitor_compat_id());
        id = compat;
    }
    monitor_init_globals();
    // Creates the object under the objects root and sets both properties from text, hence "yes"
    // and "no" for the boolean. A failure gives null with errp filled in, and the caller sees
    // false.
    Object *obj = object_new_with_props(TYPE_MONITOR_HMP, object_get_objects_root(), id, errp, "chardev",
                                        chardev, "readline", use_readline ? "yes" : "no", nullptr);
    // Freed after the creation, as id may point to it until then. With an id from the caller
    // compat is null, which g_free accepts.
    g_free(compat);
    return obj != nullptr;
}
