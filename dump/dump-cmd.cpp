// The dump commands: checks, preparation, the job and its clean-up, the
// queries and the human-monitor forms.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>

#include "dump/dump-internal.h"
#include "dump/dump.h"
#include "hw/core/cpu.h"
#include "monitor/monitor.h"
#include "system/cpus.h"
#include "system/memory-mapping.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yapi/yapi-commands-dump.h"
#include "yapi/yapi-events-dump.h"
#include "yobject/yobject.h"

static bool dump_is_elf(const GuestDumpState *s)
{
    return !s->has_format || s->format == DUMP_GUEST_MEMORY_FORMAT_ELF;
}

static void dump_cleanup(GuestDumpState *s)
{
    if (s->dump_info.arch_cleanup_fn) {
        s->dump_info.arch_cleanup_fn(s);
    }
    guest_phys_blocks_free(&s->guest_phys_blocks);
    memory_mapping_list_free(&s->list);
    if (s->fd >= 0) {
        close(s->fd);
        s->fd = -1;
    }
    g_free(s->guest_note);
    s->guest_note = nullptr;
    g_free(s->note_buf);
    s->note_buf = nullptr;
    g_free(s->elf_section_hdrs);
    s->elf_section_hdrs = nullptr;
    g_free(s->elf_section_data);
    s->elf_section_data = nullptr;
    if (s->string_table_buf) {
        g_array_unref(s->string_table_buf);
        s->string_table_buf = nullptr;
    }
    if (s->resume) {
        if (s->detached) {
            bql_lock();
        }
        vm_start();
        if (s->detached) {
            bql_unlock();
        }
        s->resume = false;
    }
    // Live migration stays possible: this engine has no migration
    // blockers to register yet.
}

static void dump_state_prepare(GuestDumpState *s)
{
    memset(s, 0, sizeof(*s));
    s->fd = -1;
    __atomic_store_n(&s->status, DUMP_STATUS_ACTIVE, __ATOMIC_RELEASE);
}

static void dump_init(GuestDumpState *s, int fd, bool has_format, DumpGuestMemoryFormat format,
                      bool paging, bool has_filter, int64_t begin, int64_t length, bool kdump_raw,
                      Error **errp)
{
    CPUState *cpu;
    int nr_cpus = 0;
    Error *err = nullptr;

    s->has_format = has_format;
    s->format = format;
    s->kdump_raw = kdump_raw;
    s->written_size = 0;
    g_assert(dump_is_elf(s) || (!paging && !has_filter));

    if (runstate_is_running()) {
        vm_stop(RUN_STATE_SAVE_VM);
        s->resume = true;
    }
    cpu_synchronize_all_states();
    CPU_FOREACH(cpu) {
        nr_cpus++;
    }

    s->fd = fd;
    if (has_filter && !length) {
        error_setg(errp, "parameter 'length' expects a non-zero size");
        goto cleanup;
    }
    s->filter_area_begin = begin;
    s->filter_area_length = length;
    s->string_table_buf = g_array_new(FALSE, TRUE, 1);
    g_array_set_size(s->string_table_buf, 1);
    memory_mapping_list_init(&s->list);
    guest_phys_blocks_init(&s->guest_phys_blocks);
    guest_phys_blocks_append(&s->guest_phys_blocks);

    s->total_size = 0;
    for (GuestRamBlock *b = s->guest_phys_blocks.head; b; b = b->next) {
        int64_t sz = dump_filtered_memblock_size(b, begin, length);
        if (sz > 0) {
            s->total_size += sz;
        }
    }
    if (s->total_size == 0) {
        error_setg(errp, "dump: no guest memory to dump");
        goto cleanup;
    }

    if (!dump_target_hooks.get_dump_info ||
        dump_target_hooks.get_dump_info(&s->dump_info, &s->guest_phys_blocks) < 0) {
        error_setg(errp, "dumping guest memory is not supported on this target");
        goto cleanup;
    }
    if (!s->dump_info.page_size) {
        s->dump_info.page_size = 1u << target_page_bits();
    }

    s->note_size = dump_target_hooks.get_note_size
                       ? dump_target_hooks.get_note_size(s->dump_info.d_class, s->dump_info.d_machine,
                                                         nr_cpus)
                       : 0;
    g_assert(s->note_size >= 0);
    dump_read_guest_note(s);

    if (paging) {
        if (!yavo_get_guest_memory_mapping(&s->list, &s->guest_phys_blocks, &err)) {
            error_propagate(errp, err);
            goto cleanup;
        }
    } else {
        yavo_get_guest_simple_memory_mapping(&s->list, &s->guest_phys_blocks);
    }

    s->nr_cpus = nr_cpus;
    {
        uint64_t last_end = s->guest_phys_blocks.tail ? s->guest_phys_blocks.tail->target_end : 0;
        uint32_t page = s->dump_info.page_size;
        // Rounded up: a block that ends inside a page still has that page
        // dumped, and its bit must lie inside the bitmaps.
        s->max_mapnr = (last_end + page - 1) / page;
        uint64_t bits = (s->max_mapnr + 7) / 8;
        s->len_dump_bitmap = (size_t)((bits + page - 1) / page * page);
    }

    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        switch (format) {
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB:
            s->flag_compress = DUMP_COMPRESS_ZLIB;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO:
            s->flag_compress = DUMP_COMPRESS_LZO;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY:
            s->flag_compress = DUMP_COMPRESS_SNAPPY;
            break;
        default:
            s->flag_compress = 0;
        }
        return;
    }

    // ELF
    if (dump_has_filter(s)) {
        memory_mapping_filter(&s->list, s->filter_area_begin, s->filter_area_length);
    }
    s->shdr_num = 2;
    if (s->dump_info.arch_sections_add_fn) {
        s->dump_info.arch_sections_add_fn(s);
    }
    s->phdr_num = s->list.num == UINT32_MAX ? UINT32_MAX : 1 + s->list.num;
    {
        bool is64 = s->dump_info.d_class == ELFCLASS64;
        size_t ehdr = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        size_t shdr = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
        size_t phdr = is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
        s->shdr_offset = ehdr;
        s->phdr_offset = s->shdr_offset + (hwaddr)shdr * s->shdr_num;
        s->note_offset = s->phdr_offset + (hwaddr)phdr * s->phdr_num;
        s->memory_offset = s->note_offset + (hwaddr)s->note_size;
        s->section_offset = s->memory_offset + (hwaddr)s->total_size;
    }
    return;

cleanup:
    dump_cleanup(s);
}

static void dump_process(GuestDumpState *s, Error **errp)
{
    Error *local_err = nullptr;
    if (s->has_format && s->format == DUMP_GUEST_MEMORY_FORMAT_WIN_DMP) {
        create_win_dump(s, &local_err);
    } else if (s->has_format && s->format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        dump_create_kdump(s, &local_err);
    } else {
        dump_create_elf(s, &local_err);
    }
    __atomic_store_n(&s->status, local_err ? DUMP_STATUS_FAILED : DUMP_STATUS_COMPLETED, __ATOMIC_RELEASE);

    DumpQueryResult result = {};
    result.status = local_err ? DUMP_STATUS_FAILED : DUMP_STATUS_COMPLETED;
    result.completed = __atomic_load_n(&s->written_size, __ATOMIC_RELAXED);
    result.total = s->total_size;
    if (s->detached) {
        // Events are built and sent under the big lock.
        bql_lock();
    }
    yapi_event_send_dump_completed(&result, local_err ? error_get_pretty(local_err) : nullptr);
    if (s->detached) {
        bql_unlock();
    }
    dump_cleanup(s);
    error_propagate(errp, local_err);
}

static void *dump_thread(void *data)
{
    dump_process((GuestDumpState *)data, nullptr);
    return nullptr;
}

DumpQueryResult *ymp_query_dump(Error **)
{
    DumpQueryResult *r = g_new0(DumpQueryResult, 1);
    GuestDumpState *s = &dump_state_global;
    r->status = __atomic_load_n(&s->status, __ATOMIC_ACQUIRE);
    r->completed = __atomic_load_n(&s->written_size, __ATOMIC_RELAXED);
    r->total = s->total_size;
    return r;
}

static bool dump_migration_incoming(void)
{
    return runstate_check(RUN_STATE_INMIGRATE);
}

void ymp_dump_guest_memory(bool paging, const char *protocol, bool has_detach, bool detach,
                           bool has_begin, int64_t begin, bool has_length, int64_t length,
                           bool has_format, DumpGuestMemoryFormat format, Error **errp)
{
    GuestDumpState *s = &dump_state_global;
    bool kdump_raw = false;
    int fd = -1;

    if (dump_migration_incoming()) {
        error_setg(errp, "Dump not allowed during migration.");
        return;
    }
    if (yavo_system_dump_in_progress()) {
        error_setg(errp, "There is a dump in process, please wait.");
        return;
    }
    if (has_format && format != DUMP_GUEST_MEMORY_FORMAT_ELF) {
        switch (format) {
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB;
            kdump_raw = true;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO;
            kdump_raw = true;
            break;
        case DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_SNAPPY:
            format = DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY;
            kdump_raw = true;
            break;
        default:
            break;
        }
        if (paging || has_begin || has_length) {
            error_setg(errp, "kdump-compressed format doesn't support paging or filter");
            return;
        }
    }
    if (!has_format || format == DUMP_GUEST_MEMORY_FORMAT_ELF) {
        if (has_begin && !has_length) {
            error_setg(errp, "Parameter '%s' is missing", "length");
            return;
        }
        if (!has_begin && has_length) {
            error_setg(errp, "Parameter '%s' is missing", "begin");
            return;
        }
    }
    if (has_format && format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO) {
        error_setg(errp, "kdump-lzo is not available now");
        return;
    }
    if (has_format && format == DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY) {
        error_setg(errp, "kdump-snappy is not available now");
        return;
    }
    if (has_format && format == DUMP_GUEST_MEMORY_FORMAT_WIN_DMP && !win_dump_available(errp)) {
        return;
    }

    const char *p;
    if (strstart(protocol, "fd:", &p)) {
        fd = monitor_get_fd(monitor_cur(), p, errp);
        if (fd == -1) {
            return;
        }
    } else if (strstart(protocol, "file:", &p)) {
        fd = yavo_create(p, O_WRONLY | O_TRUNC | O_CLOEXEC, S_IRUSR, errp);
        if (fd < 0) {
            return;
        }
    } else {
        error_setg(errp, "parameter 'protocol' must start with 'file:' or 'fd:'");
        return;
    }
    if (kdump_raw && lseek(fd, 0, SEEK_CUR) == (off_t)-1) {
        close(fd);
        error_setg(errp, "kdump-raw formats require a seekable file");
        return;
    }

    dump_state_prepare(s);
    Error *local_err = nullptr;
    dump_init(s, fd, has_format, format, paging, has_begin, begin, length, kdump_raw, &local_err);
    if (local_err) {
        // dump_init ran the clean-up, which closed the descriptor.
        __atomic_store_n(&s->status, DUMP_STATUS_FAILED, __ATOMIC_RELEASE);
        error_propagate(errp, local_err);
        return;
    }
    if (has_detach && detach) {
        s->detached = true;
        yavo_thread_create(&s->dump_thread, "dump_thread", dump_thread, s, YAVO_THREAD_DETACHED);
    } else {
        dump_process(s, errp);
    }
}

DumpGuestMemoryCapability *ymp_query_dump_guest_memory_capability(Error **)
{
    DumpGuestMemoryCapability *cap = g_new0(DumpGuestMemoryCapability, 1);
    DumpGuestMemoryFormatList **tail = &cap->formats;
    auto add = [&](DumpGuestMemoryFormat f) {
        DumpGuestMemoryFormatList *e = g_new0(DumpGuestMemoryFormatList, 1);
        e->value = f;
        *tail = e;
        tail = &e->next;
    };
    add(DUMP_GUEST_MEMORY_FORMAT_ELF);
    add(DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB);
    add(DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB);
    if (win_dump_available(nullptr)) {
        add(DUMP_GUEST_MEMORY_FORMAT_WIN_DMP);
    }
    return cap;
}

// ---------------------------------------------------------------------------
// Human monitor

void hmp_dump_guest_memory(Monitor *mon, const YDict *args)
{
    bool win_dmp = ydict_get_try_bool(args, "windmp", false);
    bool paging = ydict_get_try_bool(args, "paging", false);
    bool zlib = ydict_get_try_bool(args, "zlib", false);
    bool lzo = ydict_get_try_bool(args, "lzo", false);
    bool raw = ydict_get_try_bool(args, "raw", false);
    bool snappy = ydict_get_try_bool(args, "snappy", false);
    const char *file = ydict_get_str(args, "filename");
    bool has_begin = ydict_haskey(args, "begin");
    bool has_length = ydict_haskey(args, "length");
    bool has_detach = ydict_haskey(args, "detach");
    int64_t begin = has_begin ? ydict_get_int(args, "begin") : 0;
    int64_t length = has_length ? ydict_get_int(args, "length") : 0;
    bool detach = ydict_get_try_bool(args, "detach", false);
    DumpGuestMemoryFormat dump_format = DUMP_GUEST_MEMORY_FORMAT_ELF;

    if ((int)zlib + (int)lzo + (int)snappy + (int)win_dmp > 1) {
        monitor_printf(mon, "Error: only one of '-z|-l|-s|-w' can be set\n");
        return;
    }
    if (zlib) {
        dump_format = raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_ZLIB : DUMP_GUEST_MEMORY_FORMAT_KDUMP_ZLIB;
    } else if (lzo) {
        dump_format = raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_LZO : DUMP_GUEST_MEMORY_FORMAT_KDUMP_LZO;
    } else if (snappy) {
        dump_format = raw ? DUMP_GUEST_MEMORY_FORMAT_KDUMP_RAW_SNAPPY : DUMP_GUEST_MEMORY_FORMAT_KDUMP_SNAPPY;
    } else if (win_dmp) {
        dump_format = DUMP_GUEST_MEMORY_FORMAT_WIN_DMP;
    }
    char *prot = g_strconcat("file:", file, nullptr);
    Error *err = nullptr;
    ymp_dump_guest_memory(paging, prot, has_detach, detach, has_begin, begin, has_length, length, true,
                          dump_format, &err);
    if (err) {
        monitor_printf(mon, "Error: %s\n", error_get_pretty(err));
        error_free(err);
    }
    g_free(prot);
}

void hmp_info_dump(Monitor *mon, const YDict *)
{
    DumpQueryResult *result = ymp_query_dump(nullptr);
    monitor_printf(mon, "Status: %s\n", DumpStatus_lookup.array[result->status]);
    if (result->status == DUMP_STATUS_ACTIVE) {
        g_assert(result->total != 0);
        float percent = 100.0f * (float)result->completed / (float)result->total;
        monitor_printf(mon, "Finished: %.2f %%\n", percent);
    }
    yapi_free_DumpQueryResult(result);
}
