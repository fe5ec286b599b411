// The dump's global state and what the format writers share.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <glib.h>

#include "dump/dump-arch.h"
#include "system/memory-mapping.h"
#include "util/thread.h"
#include "yapi/yapi-types-dump.h"

typedef struct CPUState CPUState;
typedef int (*WriteCoreDumpFunction)(const void *buf, size_t size, void *opaque);


enum {
    DUMP_COMPRESS_ZLIB = 1,
    DUMP_COMPRESS_LZO = 2,
    DUMP_COMPRESS_SNAPPY = 4,
};


// The target's side of a dump: the dump information and the per-CPU
// notes (dump-target.cpp fills it from the x86 model).
typedef struct DumpTargetHooks {
    int (*get_dump_info)(ArchDumpInfo *info, const GuestRamBlockList *blocks);
    // Size of all per-CPU notes for `nr_cpus` CPUs; negative when unknown.
    ssize_t (*get_note_size)(int d_class, int d_machine, int nr_cpus);
    int (*write_elf_note)(int d_class, WriteCoreDumpFunction f, CPUState *cpu, int cpuid, void *opaque);
    int (*write_elf_state_note)(int d_class, WriteCoreDumpFunction f, CPUState *cpu, void *opaque);
} DumpTargetHooks;
extern DumpTargetHooks dump_target_hooks;

// Where the guest registered its VMCOREINFO note (the "vmcoreinfo"
// device). Stand-in until that device exists: `find` reports whether the
// device is present and, when the guest registered a note, its address,
// size and format.
typedef struct VmcoreinfoNote {
    bool has_note;
    uint16_t format;  // 1: an ELF note
    uint64_t paddr;
    uint32_t size;
} VmcoreinfoNote;
typedef struct DumpVmcoreinfoHooks {
    bool (*find)(VmcoreinfoNote *note);  // false: no device
} DumpVmcoreinfoHooks;
extern DumpVmcoreinfoHooks dump_vmcoreinfo_hooks;
enum { VMCOREINFO_FORMAT_ELF = 1 };

typedef struct GuestDumpState {
    GuestRamBlockList guest_phys_blocks;
    ArchDumpInfo dump_info;
    GuestMappingList list;
    bool resume;
    bool detached;
    bool kdump_raw;
    ssize_t note_size;
    hwaddr shdr_offset;
    hwaddr phdr_offset;
    hwaddr section_offset;
    hwaddr note_offset;

    void *elf_section_hdrs;
    uint64_t elf_section_data_size;
    void *elf_section_data;

    uint64_t memory_offset;
    int fd;

    // The filter: [filter_area_begin, filter_area_begin + filter_area_length).
    int64_t filter_area_begin;
    int64_t filter_area_length;

    uint32_t phdr_num;
    uint32_t shdr_num;
    GArray *string_table_buf;

    // kdump
    uint8_t *note_buf;
    size_t note_buf_offset;
    int nr_cpus;
    uint64_t max_mapnr;
    size_t len_dump_bitmap;
    off_t offset_dump_bitmap;
    off_t offset_page;
    size_t num_dumpable;
    uint32_t flag_compress;

    DumpStatus status;
    bool has_format;
    DumpGuestMemoryFormat format;
    YavoThread dump_thread;

    // Bytes of guest memory to write and written so far.
    int64_t total_size;
    int64_t written_size;

    uint8_t *guest_note;
    size_t guest_note_size;
} GuestDumpState;

// Byte order of the dump.
uint16_t cpu_to_dump16(const GuestDumpState *s, uint16_t val);
uint32_t cpu_to_dump32(const GuestDumpState *s, uint32_t val);
uint64_t cpu_to_dump64(const GuestDumpState *s, uint64_t val);
uint32_t dump_to_cpu32(const GuestDumpState *s, uint32_t val);

// Writes `size` bytes at the current position, retrying partial writes;
// 0 or -errno (-EIO when the file takes no more bytes without saying why).
int dump_write_fd(int fd, const void *buf, size_t size);

bool dump_has_filter(const GuestDumpState *s);
// Part of `block` inside the filter (whole when there is none); -1 when
// they do not overlap.
int64_t dump_filtered_memblock_size(const GuestRamBlock *block, int64_t filter_area_start,
                                    int64_t filter_area_length);
int64_t dump_filtered_memblock_start(const GuestRamBlock *block, int64_t filter_area_start,
                                     int64_t filter_area_length);

// Writes the per-CPU notes and the guest note through `f`.
bool dump_write_elf_notes(GuestDumpState *s, WriteCoreDumpFunction f, void *opaque, Error **errp);
void dump_get_note(const GuestDumpState *s, uint32_t *name_size, uint32_t *desc_size);

// The formats.
void dump_create_elf(GuestDumpState *s, Error **errp);
void dump_create_kdump(GuestDumpState *s, Error **errp);
void create_win_dump(GuestDumpState *s, Error **errp);

// Preparation pieces shared with the tests.
void dump_read_guest_note(GuestDumpState *s);
void dump_get_phys_base_from_vmcoreinfo(GuestDumpState *s);
void dump_get_offset_range(GuestDumpState *s, const GuestMapping *mapping, hwaddr *p_offset,
                           hwaddr *p_filesz);

extern GuestDumpState dump_state_global;
