// The ROM registry and the guest image loaders.
//
// Loaders never write guest memory at load time (except the ELF loader's
// direct mode): they register ROM entries with their data and target
// address. Machine creation checks the entries for overlaps and registers
// the reset copy; every system reset then writes them into guest memory.
//
// Every byte of an image is untrusted: parsers check each offset and size
// against the bytes actually read and report a damaged file as the format's
// error, never by reading outside the buffer.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "util/error.h"

typedef uint64_t hwaddr;
typedef struct MemoryRegion MemoryRegion;
typedef struct GuestAddressSpace GuestAddressSpace;
typedef struct _GMappedFile GMappedFile;

// ---------------------------------------------------------------------------
// Firmware configuration, boot order and run state: provided by the layers
// that own them; left null, entries are never published as files.
typedef struct RomHooks {
    void (*fw_cfg_add_file)(void *fw_cfg, const char *filename, void *data, size_t len,
                            void (*select_cb)(void *opaque), void *cb_opaque, bool read_only);
    void (*fw_cfg_modify_file)(void *fw_cfg, const char *filename, void *data, size_t len);
    void (*add_boot_device_path)(int32_t bootindex, const char *suffix);
    bool (*option_rom_has_region)(void);
    bool (*rom_file_has_region)(void);
    bool (*runstate_is_inmigrate)(void);
    bool (*incoming_cpr)(void);
} RomHooks;
extern RomHooks rom_hooks;

int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, GuestAddressSpace *as);
MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name,
                           void (*fw_callback)(void *opaque), void *callback_opaque,
                           GuestAddressSpace *as, bool read_only);
int rom_add_elf_program(const char *name, GMappedFile *mapped_file, void *data, size_t datasize,
                        size_t romsize, hwaddr addr, GuestAddressSpace *as);
int rom_add_vga(const char *file);
int rom_add_option(const char *file, int32_t bootindex);
void rom_set_fw(void *fw_cfg);
int rom_check_and_register_reset(void);
void rom_transaction_begin(void);
void rom_transaction_end(bool commit);
int rom_copy(uint8_t *dest, hwaddr addr, size_t size);
void *rom_ptr(hwaddr addr, size_t size);
void *rom_ptr_for_as(GuestAddressSpace *as, hwaddr addr, size_t size);
typedef struct RomGap {
    hwaddr base;
    size_t size;
} RomGap;
RomGap rom_find_largest_gap_between(hwaddr base, size_t size);
void pstrcpy_targphys(const char *name, hwaddr dest, int buf_size, const char *source);
// The text of x-query-roms (g_free it).
char *rom_query_text(void);
// The copy done at every system reset.
void rom_reset(void *unused);
// Forgets every entry (tests only).
void rom_registry_reset_for_test(void);

#define rom_add_blob_fixed(_f, _b, _l, _a)                                     \
    rom_add_blob(_f, _b, _l, _l, _a, NULL, NULL, NULL, NULL, true)
#define rom_add_blob_fixed_as(_f, _b, _l, _a, _as)                             \
    rom_add_blob(_f, _b, _l, _l, _a, NULL, NULL, NULL, _as, true)

// ---------------------------------------------------------------------------
// Image loaders

int64_t get_image_size(const char *filename, Error **errp);
ssize_t load_image_size(const char *filename, void *addr, size_t size);
ssize_t load_image_targphys_as(const char *filename, hwaddr addr, uint64_t max_sz,
                               GuestAddressSpace *as, Error **errp);
ssize_t load_image_targphys(const char *filename, hwaddr addr, uint64_t max_sz, Error **errp);
ssize_t load_image_mr(const char *filename, MemoryRegion *mr);

#define ELF_LOAD_FAILED -1
#define ELF_LOAD_NOT_ELF -2
#define ELF_LOAD_WRONG_ARCH -3
#define ELF_LOAD_WRONG_ENDIAN -4
#define ELF_LOAD_TOO_BIG -5
const char *load_elf_strerror(ssize_t error);

#define ELFDATANONE 0
#define ELFDATA2LSB 1
#define ELFDATA2MSB 2
#define EM_NONE 0
#define EM_386 3
#define EM_MIPS 8
#define EM_PPC 20
#define EM_PPC64 21
#define EM_S390 22
#define EM_ARM 40
#define EM_X86_64 62
#define EM_MICROBLAZE 189
#define EM_NANOMIPS 249
#define EM_MICROBLAZE_OLD 0xbaab

typedef void (*symbol_fn_t)(const char *st_name, int st_info, uint64_t st_value,
                            uint64_t st_size);
typedef uint64_t (*translate_fn_t)(void *opaque, uint64_t addr);
typedef void (*elf_note_fn_t)(void *note, void *ptr, bool is64);

ssize_t load_elf_ram_sym(const char *filename, elf_note_fn_t elf_note_fn,
                         translate_fn_t translate_fn, void *translate_opaque, uint64_t *pentry,
                         uint64_t *lowaddr, uint64_t *highaddr, uint32_t *pflags, int elf_data_order,
                         int elf_machine, int clear_lsb, int data_swab, GuestAddressSpace *as,
                         bool load_rom, symbol_fn_t sym_cb);
ssize_t load_elf_as(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                    void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr,
                    uint64_t *highaddr, uint32_t *pflags, int elf_data_order, int elf_machine,
                    int clear_lsb, int data_swab, GuestAddressSpace *as);
ssize_t load_elf(const char *filename, elf_note_fn_t elf_note_fn, translate_fn_t translate_fn,
                 void *translate_opaque, uint64_t *pentry, uint64_t *lowaddr, uint64_t *highaddr,
                 uint32_t *pflags, int elf_data_order, int elf_machine, int clear_lsb,
                 int data_swab);
void load_elf_hdr(const char *filename, void *hdr, bool *is64, Error **errp);

// A loaded ELF symbol table: function symbols sorted by value, for naming
// guest addresses in execution logs.
typedef struct ElfSymbol {
    uint64_t value;
    uint64_t size;
    const char *name;
} ElfSymbol;
typedef struct SymInfo {
    ElfSymbol *syms;
    size_t nsyms;
    char *strtab;
    struct SymInfo *next;
} SymInfo;
extern SymInfo *syminfos;
// The name of the function holding ADDR, or NULL.
const char *lookup_symbol(uint64_t addr);

#define IH_TYPE_KERNEL 2
#define IH_TYPE_RAMDISK 3
#define IH_TYPE_KERNEL_NOLOAD 14
ssize_t load_uimage(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                    translate_fn_t translate_fn, void *translate_opaque);
ssize_t load_uimage_as(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                       translate_fn_t translate_fn, void *translate_opaque,
                       GuestAddressSpace *as);
ssize_t load_ramdisk(const char *filename, hwaddr addr, uint64_t max_sz);
ssize_t load_ramdisk_as(const char *filename, hwaddr addr, uint64_t max_sz,
                        GuestAddressSpace *as);
ssize_t load_aout(const char *filename, hwaddr addr, int max_sz, bool bswap_needed,
                  hwaddr target_page_size);
ssize_t load_targphys_hex_as(const char *filename, hwaddr *entry, GuestAddressSpace *as);

#define LOAD_IMAGE_MAX_GUNZIP_BYTES (256 << 20)
#define LOAD_UIMAGE_MAX_GUNZIP_BYTES (64 << 20)
ssize_t load_image_gzipped_buffer(const char *filename, uint64_t max_sz, uint8_t **buffer);
ssize_t unpack_efi_zboot_image(uint8_t **buffer, ssize_t *size);
ssize_t gunzip(void *dst, size_t dstlen, uint8_t *src, size_t srclen);
