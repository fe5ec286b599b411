// What a guest target tells the dump about itself: the ELF header values
// and the hooks of target-specific sections.
#pragma once

#include <stdint.h>

struct GuestDumpState;

enum {
    DUMP_LITTLE_ENDIAN = 1,
    DUMP_BIG_ENDIAN = 2,
};

typedef struct ArchDumpInfo {
    int d_machine;  // ELF machine
    int d_endian;   // DUMP_LITTLE_ENDIAN or DUMP_BIG_ENDIAN
    int d_class;    // ELFCLASS32 or ELFCLASS64
    uint32_t page_size;
    uint64_t phys_base;
    void (*arch_sections_add_fn)(struct GuestDumpState *s);
    bool (*arch_sections_write_hdr_fn)(struct GuestDumpState *s, uint8_t *buff);
    int (*arch_sections_write_fn)(struct GuestDumpState *s, uint8_t *buff);
    void (*arch_cleanup_fn)(struct GuestDumpState *s);
} ArchDumpInfo;
