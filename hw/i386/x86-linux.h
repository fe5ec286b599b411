// Direct kernel boot on the x86 boards: the kernel file given to the machine
// is recognised as a Linux bzImage, a Multiboot kernel or an ELF kernel
// with a PVH entry note, and published through fw_cfg in the form the
// matching boot option ROM reads ("linuxboot_dma.bin", "multiboot_dma.bin",
// "pvh.bin").
//
// Kernel, initrd, device tree and command line are user input: every header
// field is checked against the bytes actually read.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <glib.h>

#include "hw/i386/x86.h"
#include "util/error.h"

typedef struct FWCfgDevice FWCfgDevice;

// The boot option-ROM list; the board adds every entry as an option ROM.
typedef struct OptionRomEntry {
    const char *name;
    int32_t bootindex;
} OptionRomEntry;
enum { MAX_OPTION_ROMS = 16 };
extern OptionRomEntry option_rom[MAX_OPTION_ROMS];
extern int nb_option_roms;

// Where the loader puts its items: the machine's fw_cfg device, or a
// recorder in tests. Data buffers are g_malloc'd and handed over.
typedef struct X86BootSinkOps {
    void (*add_i32)(void *opaque, uint16_t key, uint32_t value);
    void (*add_bytes)(void *opaque, uint16_t key, void *data, size_t len);
    void (*add_file)(void *opaque, const char *name, void *data, size_t len);
    // The file NAME with the contents of the file at PATH.
    void (*add_file_from_path)(void *opaque, const char *name, const char *path);
} X86BootSinkOps;

// The sink that publishes into a fw_cfg device (the opaque).
extern const X86BootSinkOps x86_fw_cfg_sink_ops;

typedef struct X86KernelParams {
    const char *kernel_filename;
    const char *initrd_filename;  // null: none (Multiboot: the module list)
    const char *cmdline;          // null: empty
    const char *dtb_filename;
    const char *shim_filename;
    uint64_t below_4g_mem_size;
    uint64_t acpi_data_size;
    bool confidential_guest;
    bool fw_cfg_dma;
} X86KernelParams;

// The result of a successful load.
typedef struct X86KernelLoad {
    const char *option_rom;   // the boot ROM to add
    GMappedFile *initrd;      // the mapped initrd, kept while the machine lives
    GPtrArray *buffers;       // the item buffers the sink was given
} X86KernelLoad;
// Frees the buffers and the initrd mapping (tests; a machine keeps them).
void x86_kernel_load_release(X86KernelLoad *load);

// Header offsets of the Linux boot protocol.
enum {
    LINUX_HDR_SIZE = 8192,
    LINUX_SETUP_SECTS = 0x1F1,
    LINUX_VID_MODE = 0x1FA,
    LINUX_MAGIC = 0x202,
    LINUX_PROTOCOL = 0x206,
    LINUX_TYPE_OF_LOADER = 0x210,
    LINUX_LOADFLAGS = 0x211,
    LINUX_RAMDISK_IMAGE = 0x218,
    LINUX_RAMDISK_SIZE = 0x21C,
    LINUX_HEAP_END_PTR = 0x224,
    LINUX_CMD_LINE_PTR = 0x228,
    LINUX_INITRD_ADDR_MAX = 0x22C,
    LINUX_XLOADFLAGS = 0x236,
    LINUX_SETUP_DATA = 0x250,
    LINUX_OLD_CL_MAGIC = 0x20,
    LINUX_OLD_CL_OFFSET = 0x22,
};
#define LINUX_HDRS_MAGIC 0x53726448u  // "HdrS"

// Where a Linux kernel of PROTOCOL with LOADFLAGS goes, and the top of its
// initrd.
typedef struct LinuxPlacement {
    uint32_t real_addr;
    uint32_t prot_addr;
    uint32_t cmdline_addr;
} LinuxPlacement;
void linux_placement(uint16_t protocol, uint8_t loadflags, uint32_t cmdline_size,
                     LinuxPlacement *out);
uint32_t linux_initrd_max(uint16_t protocol, const uint8_t *header, uint64_t below_4g_mem_size,
                          uint64_t acpi_data_size);
// The video mode of "vga=" in CMDLINE: *PRESENT says whether it is there,
// *MODE gets its value; false with ERRP set when the value is malformed.
bool linux_parse_vga(const char *cmdline, bool *present, uint16_t *mode, Error **errp);

// The whole loader. False with ERRP set on any failure (the caller reports
// and exits).
bool x86_load_kernel(const X86KernelParams *p, const X86BootSinkOps *ops, void *opaque,
                     X86KernelLoad *out, Error **errp);

// 1: a Multiboot kernel, loaded; 0: no Multiboot header; -1: ERRP set.
int load_multiboot(const X86KernelParams *p, const X86BootSinkOps *ops, void *opaque,
                   const uint8_t *file, size_t file_size, const uint8_t *header,
                   GPtrArray *buffers, Error **errp);

// The ELF note callback for the PVH entry note (type 0x12).
void read_pvh_start_addr(void *note, void *align, bool is64);

// Reports ERR the way the loader's messages go out ("yavo: " texts and the
// read failure straight to standard error, the others through
// error_report) and ends the process with status 1.
[[noreturn]] void x86_kernel_load_fail(Error *err);

void x86_load_linux(X86Machine *x86ms, void *fw_cfg, int acpi_data_size);
