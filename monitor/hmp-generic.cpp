/*
 * The human monitor's own generic commands that look at the machine:
 * the per-monitor CPU selection, guest memory dumps and checksums, port
 * input and output, address translation and memory saving.
 */
#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "hw/core/cpu.h"
#include "monitor/disas.h"
#include "monitor/monitor-internal.h"
#include "system/cpus.h"
#include "system/ioport.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "system/vcpu-memory.h"
#include "system/bootdevice.h"
#include "util/error.h"
#include "util/log.h"
#include "util/readline.h"
#include "util/sync-profile.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-block.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-commands-misc.h"
#include "yapi/yapi-types-block.h"
#include "yapi/yapi-types-migration.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// The monitor's CPU

int monitor_set_cpu(Monitor *mon, int64_t cpu_index)
{
    // The range is checked before narrowing to int, so an index such as 4294967296 is refused and
    // does not wrap round to CPU 0.
    CPUState *cpu = cpu_index >= 0 && cpu_index <= INT32_MAX ? yavo_get_cpu((int)cpu_index) : nullptr;
    if (!cpu) {
        return -1;
    }
    // Reached only with a valid CPU, so a refused index leaves the previous selection in place.
    // The monitor owns the path string and frees the old one here.
    g_free(mon->cpu_path);
    // A path is stored, not a pointer. A CPU can then be removed while selected, and the next
    // lookup notices because the path no longer resolves.
    mon->cpu_path = object_get_canonical_path(OBJECT(cpu));
    return 0;
}

// Finds the monitor's CPU from its stored path, falling back to the first CPU when nothing is
// selected or the selected one is gone. Returns null when the machine has no CPU, which callers
// have to handle.
CPUState *mon_get_cpu_sync(Monitor *mon, bool synchronize)
{
    CPUState *cpu = nullptr;
    if (mon->cpu_path) {
        cpu = (CPUState *)object_resolve_path_type(mon->cpu_path, TYPE_CPU, nullptr);
        if (!cpu) {
            // The CPU went away: the first one is taken again below.
            g_free(mon->cpu_path);
            mon->cpu_path = nullptr;
        }
    }
    if (!mon->cpu_path) {
        if (!first_cpu) {
            return nullptr;
        }
        // The fallback is stored as the selection, so later commands stay on the same CPU.
        monitor_set_cpu(mon, first_cpu->cpu_index);
        cpu = first_cpu;
    }
    g_assert(cpu);
    if (synchronize) {
        cpu_synchronize_state(cpu);
    }
    return cpu;
}

CPUState *mon_get_cpu(Monitor *mon)
{
    return mon_get_cpu_sync(mon, true);
}

int monitor_get_cpu_index(Monitor *mon)
{
    // The index does not depend on register contents, so the synchronization is skipped.
    CPUState *cpu = mon_get_cpu_sync(mon, false);
    return cpu ? cpu->cpu_index : -1;
}

void hmp_cpu(Monitor *mon, const YDict *args)
{
    if (monitor_set_cpu(mon, ydict_get_int(args, "index")) < 0) {
        monitor_printf(mon, "invalid CPU index\n");
    }
}

// ---------------------------------------------------------------------------
// Guest memory

/* A value of `size` bytes in the target's byte order, zero-extended. */
static uint64_t load_value(const uint8_t *p, int size)
{
    uint64_t v = 0;
    // For the bytes 12 34 and size 2, a big-endian target gives 0x1234 and a little-endian one
    // 0x3412. The result depends on the guest's order, not the host's.
    if (target_big_endian()) {
        for (int i = 0; i < size; i++) {
            v = (v << 8) | p[i];
        }
    } else {
        for (int i = size - 1; i >= 0; i--) {
            v = (v << 8) | p[i];
        }
    }
    return v;
}

// Prints count items of wsize bytes starting at addr, where format is a letter code. Physical
// addresses are read through an address space, virtual ones through the CPU's debug access, and
// instructions are left to the disassembler.
static void memory_dump(Monitor *mon, int count, int format, int wsize, uint64_t addr, bool is_physical)
{
    CPUState *cs = mon_get_cpu(mon);
    // Hex digits for the address column: a 64-bit target gets 64 / 4 = 16. Physical addresses are
    // padded to 8 and simply grow wider when they need more.
    int addr_width = is_physical ? 8 : (int)target_long_bits() / 4;
    // Disassembly and virtual addresses depend on a CPU; a physical data dump works without one.
    if (!cs && (format == 'i' || !is_physical)) {
        monitor_printf(mon, "Can not dump without CPU\n");
        return;
    }
    if (format == 'i') {
        // Here count means instructions, so wsize plays no part.
        monitor_disas(mon, cs, addr, count, is_physical);
        return;
    }
    // The product is formed in 64 bits, as two int factors could overflow. A zero or negative
    // count prints nothing.
    int64_t len = (int64_t)wsize * count;
    if (len <= 0) {
        return;
    }
    // Single bytes go 8 to a line; larger items fill 16 bytes, for example four 4-byte values.
    int line_size = wsize == 1 ? 8 : 16;
    int max_digits;
    switch (format) {
    case 'o':
        // An octal digit holds 3 bits, rounded up: 8 bits need 3 digits, 32 need 11 and 64 need
        // 22.
        max_digits = (wsize * 8 + 2) / 3;
        break;
    case 'd':
    case 'u':
        // 10/33 approximates the decimal digits per bit, rounded up: 8 bits give 112 / 33 = 3, 32
        // bits give 10 and 64 bits give 20.
        max_digits = (wsize * 8 * 10 + 32) / 33;
        break;
    case 'c':
        max_digits = 0;
        // Characters are shown byte by byte whatever size was asked for. The length was computed
        // before this, so a count of 2 with size 4 still prints 8 characters.
        wsize = 1;
        break;
    default:
        max_digits = wsize * 2;
        break;
    }
    // The selected CPU may have an address space of its own; without one the system-wide memory is
    // read.
    GuestAddressSpace *as = cs && cs->as ? cs->as : &address_space_memory;
    // Holds one output line, so it must be at least as large as the biggest line_size above.
    uint8_t buf[16];
    while (len > 0) {
        monitor_printf(mon, "%0*llx:", addr_width, (unsigned long long)addr);
        // The last line may be short: ten 2-byte items are 20 bytes, printed as lines of 16 and 4.
        int l = len < line_size ? (int)len : line_size;
        bool ok;
        if (is_physical) {
            ok = address_space_read(as, addr, MEMTXATTRS_UNSPECIFIED, buf, l) == MEMTX_OK;
        } else {
            ok = cpu_memory_rw_debug(cs, addr, buf, l, false) >= 0;
        }
        if (!ok) {
            monitor_printf(mon, " Cannot access memory\n");
            // The dump ends at the first line that cannot be read; later addresses are not tried.
            break;
        }
        for (int i = 0; i + wsize <= l; i += wsize) {
            uint64_t v = load_value(buf + i, wsize);
            monitor_printf(mon, " ");
            switch (format) {
            case 'o':
                monitor_printf(mon, "0%*llo", max_digits, (unsigned long long)v);
                break;
            case 'x':
                monitor_printf(mon, "0x%0*llx", max_digits, (unsigned long long)v);
                break;
            case 'u':
                monitor_printf(mon, "%*llu", max_digits, (unsigned long long)v);
                break;
            case 'd':
                monitor_printf(mon, "%*lld", max_digits, (long long)v);
                break;
            case 'c':
                monitor_printc(mon, (int)v);
                break;
            }
        }
        monitor_printf(mon, "\n");
        addr += l;
        len -= l;
    }
}

void hmp_memory_dump(Monitor *mon, const YDict *args)
{
    memory_dump(mon, (int)ydict_get_int(args, "count"), (int)ydict_get_int(args, "format"),
                (int)ydict_get_int(args, "size"), (uint64_t)ydict_get_int(args, "addr"), false);
}

void hmp_physical_memory_dump(Monitor *mon, const YDict *args)
{
    memory_dump(mon, (int)ydict_get_int(args, "count"), (int)ydict_get_int(args, "format"),
                (int)ydict_get_int(args, "size"), (uint64_t)ydict_get_int(args, "addr"), true);
}

/* BSD 16-bit checksum of guest-physical bytes [start, start + size). */
void hmp_sum(Monitor *mon, const YDict *args)
{
    uint32_t start = (uint32_t)ydict_get_int(args, "start");
    uint32_t size = (uint32_t)ydict_get_int(args, "size");
    uint32_t end = start + size;
    uint16_t sum = 0;
    for (uint32_t addr = start; addr < end; addr++) {
        uint8_t val = 0;
        address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, &val, 1);
        // Rotates right by one bit before adding, which makes the sum depend on the order of the
        // bytes. For the bytes 01 02 the sum goes 0x0001, then 0x8000 after the rotation, then
        // 0x8002, printed as 32770.
        sum = (uint16_t)((sum >> 1) | (sum << 15));
        sum = (uint16_t)(sum + val);
    }
    monitor_printf(mon, "%05d\n", sum);
}

void hmp_memsave(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    // The address is virtual, so its meaning depends on a CPU; the monitor's current one is passed
    // along by index.
    int cpu_index = monitor_get_cpu_index(mon);
    if (cpu_index < 0) {
        monitor_printf(mon, "No CPU available\n");
        return;
    }
    ymp_memsave((uint64_t)ydict_get_int(args, "val"), (uint64_t)ydict_get_int(args, "size"),
                ydict_get_str(args, "filename"), true, cpu_index, &err);
    hmp_handle_error(mon, err);
}

void hmp_pmemsave(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_pmemsave((uint64_t)ydict_get_int(args, "val"), (uint64_t)ydict_get_int(args, "size"),
                 ydict_get_str(args, "filename"), &err);
    hmp_handle_error(mon, err);
}

// ---------------------------------------------------------------------------
// Ports

void hmp_ioport_read(Monitor *mon, const YDict *args)
{
    int size = (int)ydict_get_int(args, "size");
    // Port numbers have 16 bits, so higher address bits are dropped: 0x103f8 means port 0x3f8.
    uint32_t addr = (uint32_t)ydict_get_int(args, "addr") & 0xffff;
    if (ydict_haskey(args, "index")) {
        // An index register: the index goes to the port, the value comes
        // from the next one.
        cpu_outb(addr, (uint8_t)ydict_get_int(args, "index"));
        // The address is changed here for good, so the printed line names the data port and not
        // the index port. Port 0xffff is followed by 0.
        addr = (addr + 1) & 0xffff;
    }
    uint32_t val;
    char suffix;
    switch (size) {
    case 2:
        val = cpu_inw(addr);
        suffix = 'w';
        break;
    case 4:
        val = cpu_inl(addr);
        suffix = 'l';
        break;
    // Any size other than 2 or 4 is handled as a single byte.
    default:
        val = cpu_inb(addr);
        suffix = 'b';
        break;
    }
    // Two hex digits per byte, zero-padded, so the width shows the access size.
    monitor_printf(mon, "port%c[0x%04x] = 0x%0*x\n", suffix, addr, size * 2, val);
}

void hmp_ioport_write(Monitor *, const YDict *args)
{
    int size = (int)ydict_get_int(args, "size");
    uint32_t addr = (uint32_t)ydict_get_int(args, "addr") & 0xffff;
    uint32_t val = (uint32_t)ydict_get_int(args, "val");
    switch (size) {
    case 2:
        // The value is cut to the access width: writing 0x12345 as a word sends 0x2345.
        cpu_outw(addr, (uint16_t)val);
        break;
    case 4:
        cpu_outl(addr, val);
        break;
    default:
        cpu_outb(addr, (uint8_t)val);
        break;
    }
}

// ---------------------------------------------------------------------------
// Address translation

void hmp_gva2gpa(Monitor *mon, const YDict *args)
{
    uint64_t addr = (uint64_t)ydict_get_int(args, "addr");
    // Fetched with synchronization, since the translation depends on the CPU's current paging
    // registers.
    CPUState *cs = mon_get_cpu(mon);
    if (!cs) {
        monitor_printf(mon, "No cpu\n");
        return;
    }
    CPUTranslateResult res;
    if (!cpu_translate_for_debug(cs, addr, &res)) {
        monitor_printf(mon, "Unmapped\n");
        return;
    }
    // The translation gives the page; the offset in it is the virtual one's.
    uint64_t offset_mask = res.lg_page_size > 0 && res.lg_page_size < 64 ? (1ull << res.lg_page_size) - 1 : 0;
    // With 4 KiB pages the mask is 0xfff, so physical 0x5000 and virtual address 0x7f1234 give
    // 0x5234. A page-size exponent outside 1 to 63 gives mask 0 and the translated address is
    // printed unchanged; shifting by 64 would be undefined.
    monitor_printf(mon, "gpa: 0x%llx\n", (unsigned long long)((res.physical & ~offset_mask) | (addr & offset_mask)));
}

/* The host address of guest-physical `addr`, which must lie in RAM (or a
 * ROM device read directly) for `size` bytes; *p_mr holds a reference to
 * the region on success. */
static void *gpa2hva(MemoryRegion **p_mr, uint64_t addr, uint64_t size, Error **errp)
{
    // The region found comes with a reference. The failing paths after this drop it, while success
    // hands it to the caller through p_mr.
    MemoryRegionSlice mrs = memory_region_find(get_system_memory(), addr, size);
    if (!mrs.mr) {
        error_setg(errp, "No memory is mapped at address 0x%llx", (unsigned long long)addr);
        return nullptr;
    }
    if (!memory_region_is_ram(mrs.mr) && !memory_region_is_romd(mrs.mr)) {
        error_setg(errp, "Memory at address 0x%llx is not RAM", (unsigned long long)addr);
        memory_region_unref(mrs.mr);
        return nullptr;
    }
    // The lookup cuts the range at the end of the region, so a smaller size than requested means
    // the range runs past it. Asking for 0x1000 bytes with 0x800 left is refused.
    if (mrs.size < (Int128)size) {
        error_setg(errp, "Size of memory region at 0x%llx exceeded.", (unsigned long long)addr);
        memory_region_unref(mrs.mr);
        return nullptr;
    }
    *p_mr = mrs.mr;
    // Start of the region's host memory plus the offset of the address inside it. The pointer is
    // good for as long as the region reference is held.
    return (uint8_t *)memory_region_get_ram_ptr(mrs.mr) + mrs.offset_within_region;
}

void hmp_gpa2hva(Monitor *mon, const YDict *args)
{
    uint64_t addr = (uint64_t)ydict_get_int(args, "addr");
    Error *err = nullptr;
    MemoryRegion *mr = nullptr;
    // One byte is enough, since only the address of the start is wanted.
    void *ptr = gpa2hva(&mr, addr, 1, &err);
    if (err) {
        error_report_err(err);
        return;
    }
    monitor_printf(mon, "Host virtual address for 0x%llx (%s) is %p\n", (unsigned long long)addr,
                   memory_region_name(mr), ptr);
    // Dropped last, because the message above still uses the region's name and the pointer into
    // it.
    memory_region_unref(mr);
}

// ---------------------------------------------------------------------------
// Start-up phase, descriptors, boot order, machine events

void hmp_exit_preconfig(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    ymp_x_exit_preconfig(&err);
    hmp_handle_error(mon, err);
}

void hmp_closefd(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_closefd(ydict_get_str(args, "fdname"), &err);
    hmp_handle_error(mon, err);
}

void hmp_boot_set(Monitor *mon, const YDict *args)
{
    const char *bootdevice = ydict_get_str(args, "bootdevice");
    Error *err = nullptr;
    // The confirmation below is printed only once the new order has been accepted.
    yavo_boot_set(bootdevice, &err);
    if (err) {
        error_report_err(err);
        return;
    }
    monitor_printf(mon, "boot device list now set to %s\n", bootdevice);
}

void hmp_nmi(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    ymp_inject_nmi(&err);
    hmp_handle_error(mon, err);
}

void hmp_system_wakeup(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    ymp_system_wakeup(&err);
    hmp_handle_error(mon, err);
}

void hmp_dumpdtb(Monitor *mon, const YDict *args)
{
    const char *filename = ydict_get_str(args, "filename");
    Error *err = nullptr;
    ymp_dumpdtb(filename, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "DTB dumped to '%s'\n", filename);
}

void hmp_change(Monitor *mon, const YDict *args)
{
    const char *device = ydict_get_str(args, "device");
    const char *target = ydict_get_str(args, "target");
    const char *format = ydict_get_try_str(args, "arg");
    const char *mode_text = ydict_get_try_str(args, "read-only-mode");
    bool force = ydict_get_try_bool(args, "force", false);
    Error *err = nullptr;
    int mode = 0;
    if (mode_text) {
        mode = yapi_enum_parse(&BlockdevChangeReadOnlyMode_lookup, mode_text, 0, &err);
        // Failure has to be read from the error, since the fallback value 0 could also be a parsed
        // mode.
        if (hmp_handle_error(mon, err)) {
            return;
        }
    }
    // Whether a mode was typed is passed separately, so the 0 left in mode without one is not
    // taken for a choice.
    ymp_blockdev_change_medium(device, nullptr, target, format, true, force, mode_text != nullptr,
                               (BlockdevChangeReadOnlyMode)mode, &err);
    hmp_handle_error(mon, err);
}

// ---------------------------------------------------------------------------
// Logging and the lock profiler

void hmp_logfile(Monitor *, const YDict *args)
{
    Error *err = nullptr;
    if (!yavo_set_log_filename(ydict_get_str(args, "filename"), &err)) {
        error_report_err(err);
    }
}

void hmp_log(Monitor *mon, const YDict *args)
{
    const char *items = ydict_get_str(args, "items");
    int mask = 0;
    // Both "none" and an unknown item would end up as mask 0. Testing the word first lets "none"
    // switch logging off, while a zero mask from the parser leads to the help text.
    if (strcmp(items, "none")) {
        mask = yavo_str_to_log_mask(items);
        if (!mask) {
            hmp_help_cmd(mon, "log");
            return;
        }
    }
    Error *err = nullptr;
    if (!yavo_set_log(mask, &err)) {
        error_report_err(err);
    }
}

void hmp_sync_profile(Monitor *mon, const YDict *args)
{
    const char *op = ydict_get_try_str(args, "op");
    // Without an operation the command changes nothing and reports the current state.
    if (!op) {
        monitor_printf(mon, "sync-profile is %s\n", ysp_is_enabled() ? "on" : "off");
    } else if (!strcmp(op, "on")) {
        ysp_enable();
    } else if (!strcmp(op, "off")) {
        ysp_disable();
    } else if (!strcmp(op, "reset")) {
        ysp_reset();
    } else {
        Error *err = nullptr;
        error_setg(&err, "invalid parameter '%s', expecting 'on', 'off', or 'reset'", op);
        hmp_handle_error(mon, err);
    }
}

void hmp_info_sync_profile(Monitor *, const YDict *args)
{
    int64_t max = ydict_get_try_int(args, "max", 10);
    bool mean = ydict_get_try_bool(args, "mean", false);
    // The option is phrased negatively, so the flag is inverted; entries are merged unless the
    // user asks otherwise.
    bool coalesce = !ydict_get_try_bool(args, "no_coalesce", false);
    // A negative limit becomes 0 before the cast, which would otherwise turn -1 into a huge count.
    ysp_report(max < 0 ? 0 : (unsigned)max, mean ? YSP_SORT_BY_AVG_WAIT_TIME : YSP_SORT_BY_TOTAL_WAIT_TIME,
               coalesce);
}

// ---------------------------------------------------------------------------
// Dirty page rate measurement

void hmp_calc_dirty_rate(Monitor *mon, const YDict *args)
{
    int64_t sec = ydict_get_try_int(args, "second", 0);
    // Presence is recorded on its own, so the -1 used as a default is not mistaken for a request.
    bool has_sample_pages = ydict_haskey(args, "sample_pages_per_GB");
    int64_t sample_pages = ydict_get_try_int(args, "sample_pages_per_GB", -1);
    bool dirty_ring = ydict_get_try_bool(args, "dirty_ring", false);
    bool dirty_bitmap = ydict_get_try_bool(args, "dirty_bitmap", false);
    // The period has no usable default: leaving it out yields 0, which is refused here.
    if (!sec) {
        monitor_printf(mon, "Incorrect period length specified!\n");
        return;
    }
    if (dirty_ring && dirty_bitmap) {
        monitor_printf(mon, "Either dirty ring or dirty bitmap can be specified!\n");
        return;
    }
    // Both flags together were refused above, so the order of the tests does not matter. With
    // neither flag, page sampling is used.
    DirtyRateMeasureMode mode = dirty_bitmap ? DIRTY_RATE_MEASURE_MODE_DIRTY_BITMAP
                                : dirty_ring ? DIRTY_RATE_MEASURE_MODE_DIRTY_RING
                                             : DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING;
    Error *err = nullptr;
    ymp_calc_dirty_rate(sec, false, (TimeUnit)0, has_sample_pages, sample_pages, true, mode, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    // The command returns as soon as the measurement is started; the result is fetched later with
    // the info command named below.
    monitor_printf(mon, "Starting dirty rate measurement with period %lli seconds\n", (long long)sec);
    monitor_printf(mon, "[Please use 'info dirty_rate' to check results]\n");
}

void hmp_info_dirty_rate(Monitor *mon, const YDict *)
{
    Error *err = nullptr;
    DirtyRateInfo *info = ymp_query_dirty_rate(false, (TimeUnit)0, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    monitor_printf(mon, "Status: %s\n", yapi_enum_lookup(&DirtyRateStatus_lookup, info->status));
    monitor_printf(mon, "Start Time: %lli (ms)\n", (long long)info->start_time);
    // The sample count belongs to the sampling mode and would mean nothing for the other two.
    if (info->mode == DIRTY_RATE_MEASURE_MODE_PAGE_SAMPLING) {
        monitor_printf(mon, "Sample Pages: %llu (per GB)\n", (unsigned long long)info->sample_pages);
    }
    monitor_printf(mon, "Period: %lli (sec)\n", (long long)info->calc_time);
    monitor_printf(mon, "Mode: %s\n", yapi_enum_lookup(&DirtyRateMeasureMode_lookup, info->mode));
    monitor_printf(mon, "Dirty rate: ");
    // The rate is absent until a measurement has finished; the status and settings above are
    // printed regardless.
    if (info->has_dirty_rate) {
        monitor_printf(mon, "%lli (MB/s)\n", (long long)info->dirty_rate);
        if (info->has_vcpu_dirty_rate) {
            for (DirtyRateVcpuList *l = info->vcpu_dirty_rate; l; l = l->next) {
                monitor_printf(mon, "vcpu[%lli], Dirty rate: %lli (MB/s)\n", (long long)l->value->id,
                               (long long)l->value->dirty_rate);
            }
        }
    } else {
        monitor_printf(mon, "(not ready)\n");
    }
    yapi_free_DirtyRateInfo(info);
}

// ---------------------------------------------------------------------------
// "info history": the line editor's history, oldest first.

void hmp_info_history(Monitor *mon, const YDict *)
{
    // The cast checks the monitor's type, because only the human monitor has a line editor, and it
    // may lack one too. In both cases nothing is printed.
    MonitorHMP *hmp = (MonitorHMP *)object_dynamic_cast(OBJECT(mon), TYPE_MONITOR_HMP);
    if (!hmp || !hmp->rs) {
        return;
    }
    const char *line;
    // The end of the history is marked by a null line, so the length need not be known beforehand.
    for (unsigned i = 0; (line = readline_get_history(hmp->rs, i)); i++) {
        monitor_printf(mon, "%d: '%s'\n", (int)i, line);
    }
}

// ---------------------------------------------------------------------------
// Commands of the s390x architecture: their table entries carry its mask,
// so the parser never runs them in this engine.

void hmp_dump_skeys(Monitor *, const YDict *)
{
    // Stops the program if it is ever reached, so this stub depends on the mask in the command
    // table. It needs a real body before that mask can be widened.
    g_assert_not_reached();
}

void hmp_migrationmode(Monitor *, const YDict *)
{
    g_assert_not_reached();
}

void hmp_info_skeys(Monitor *, const YDict *)
{
    g_assert_not_reached();
}

void hmp_info_cmma(Monitor *, const YDict *)
{
    g_assert_not_reached();
}
