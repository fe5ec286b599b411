// Multiboot kernel loading: the kernel (from its address header or as an
// ELF image), its modules, command lines and the Multiboot information
// structure, published for "multiboot_dma.bin".
#include <stdlib.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/i386/x86-linux.h"
#include "hw/nvram/fw_cfg.h"
#include "util/option.h"

enum {
    MULTIBOOT_MAGIC = 0x1BADB002,
    MULTIBOOT_SEARCH = LINUX_HDR_SIZE - 48,
    MULTIBOOT_INFO_ADDR = 0x9500,
    MULTIBOOT_MMAP_ADDR = 0x9000,
    MBI_SIZE = 88,
    MBI_FLAGS = 0,
    MBI_BOOT_DEVICE = 12,
    MBI_CMDLINE = 16,
    MBI_MODS_COUNT = 20,
    MBI_MODS_ADDR = 24,
    MBI_MMAP_ADDR = 48,
    MBI_BOOT_LOADER_NAME = 64,
    MB_MOD_SIZE = 16,
};
#define MULTIBOOT_LOADER_NAME "yavo"

static uint32_t ld32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}
static void st32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
static uint64_t align4k(uint64_t v) { return (v + 4095) & ~(uint64_t)4095; }

static int fail(Error **errp, const char *msg)
{
    error_setg(errp, "%s", msg);
    return -1;
}

int load_multiboot(const X86KernelParams *p, const X86BootSinkOps *ops, void *opaque,
                   const uint8_t *file, size_t file_size, const uint8_t *header,
                   GPtrArray *buffers, Error **errp)
{
    int i;
    for (i = 0; i < MULTIBOOT_SEARCH; i += 4) {
        if (ld32(header + i) == MULTIBOOT_MAGIC &&
            (uint32_t)(ld32(header + i + 4) + ld32(header + i + 8)) == 0xE4524FFEu) {
            break;
        }
    }
    if (i >= MULTIBOOT_SEARCH) {
        return 0;
    }
    uint32_t flags = ld32(header + i + 4);
    if (flags & 0x4) {
        error_report("multiboot knows VBE. we don't");
    }

    uint32_t load_addr, entry;
    uint64_t kernel_size;
    uint8_t *kernel;
    if (flags & 0x10000) {
        uint32_t header_addr = ld32(header + i + 12);
        load_addr = ld32(header + i + 16);
        uint32_t load_end_addr = ld32(header + i + 20);
        uint32_t bss_end_addr = ld32(header + i + 24);
        entry = ld32(header + i + 28);
        if (header_addr < load_addr) {
            return fail(errp, "invalid load_addr address");
        }
        if (header_addr - load_addr > (uint32_t)i) {
            return fail(errp, "invalid header_addr address");
        }
        uint32_t text_offset = (uint32_t)i - (header_addr - load_addr);
        uint64_t load_size;
        if (load_end_addr) {
            if (load_end_addr < load_addr) {
                return fail(errp, "invalid load_end_addr address");
            }
            load_size = load_end_addr - load_addr;
        } else {
            if (file_size < text_offset) {
                return fail(errp, "invalid kernel_file_size");
            }
            load_size = file_size - text_offset;
        }
        if ((uint64_t)load_addr + load_size > (1ull << 32)) {
            return fail(errp, "kernel does not fit in address space");
        }
        if (bss_end_addr) {
            if (bss_end_addr < load_addr + load_size) {
                return fail(errp, "invalid bss_end_addr address");
            }
            kernel_size = bss_end_addr - load_addr;
        } else {
            kernel_size = load_size;
        }
        // The image, its bss included, must lie in RAM below 4 GiB.
        if (load_addr + kernel_size > p->below_4g_mem_size) {
            return fail(errp, "kernel does not fit in address space");
        }
        if (text_offset > file_size || load_size > file_size - text_offset) {
            return fail(errp, "fread() failed");
        }
        kernel = (uint8_t *)g_malloc0(kernel_size ? kernel_size : 1);
        memcpy(kernel, file + text_offset, load_size);
    } else {
        if (ld32(header + 0x10) >> 16 == 62) {
            return fail(errp, "Cannot load x86-64 image, give a 32bit one.");
        }
        uint64_t elf_entry = 0, low = 0, high = 0;
        ssize_t r = load_elf(p->kernel_filename, NULL, NULL, NULL, &elf_entry, &low, &high, NULL,
                             ELFDATA2LSB, EM_386, 0, 0);
        if (r < 0) {
            return fail(errp, "Error while loading elf kernel");
        }
        if (high < low || high > p->below_4g_mem_size) {
            return fail(errp, "kernel does not fit in address space");
        }
        load_addr = (uint32_t)low;
        kernel_size = high - low;
        entry = (uint32_t)elf_entry;
        kernel = (uint8_t *)g_malloc0(kernel_size ? kernel_size : 1);
        if ((uint64_t)rom_copy(kernel, low, kernel_size) != kernel_size) {
            g_free(kernel);
            return fail(errp, "Error while fetching elf kernel from rom");
        }
    }

    // Module list: the initrd text split at single commas.
    const char *initrd = p->initrd_filename;
    const char *cmdline = p->cmdline ? p->cmdline : "";
    GPtrArray *mods = g_ptr_array_new_with_free_func(g_free);
    for (const char *s = initrd; s && *s;) {
        char *v;
        s = get_opt_value(s, &v);
        g_ptr_array_add(mods, v);
        if (*s == ',') {
            s++;
        }
    }
    uint64_t cmdline_space = strlen(p->kernel_filename) + strlen(cmdline) + 2;
    if (initrd) {
        cmdline_space += strlen(initrd) + 1;
    }
    uint64_t mbinfo_off = align4k(kernel_size);
    uint64_t cmdlines_off = mbinfo_off + MB_MOD_SIZE * (uint64_t)mods->len;
    uint64_t loader_off = cmdlines_off + cmdline_space;
    uint64_t buf_size = align4k(loader_off + strlen(MULTIBOOT_LOADER_NAME) + 1);
    if (load_addr + buf_size > p->below_4g_mem_size) {
        g_free(kernel);
        g_ptr_array_free(mods, true);
        return fail(errp, "kernel does not fit in address space");
    }
    uint8_t *buf = (uint8_t *)g_malloc0(buf_size);
    memcpy(buf, kernel, kernel_size);
    g_free(kernel);

    uint64_t cmd_cur = cmdlines_off;
    for (unsigned m = 0; m < mods->len; m++) {
        const char *text = (const char *)g_ptr_array_index(mods, m);
        size_t tlen = strlen(text);
        memcpy(buf + cmd_cur, text, tlen + 1);
        uint64_t text_off = cmd_cur;
        cmd_cur += tlen + 1;
        char *name = g_strndup(text, strcspn(text, " "));
        int64_t size = get_image_size(name, NULL);
        if (size < 0) {
            error_setg(errp, "Failed to open file '%s'", name);
            g_free(name), g_free(buf), g_ptr_array_free(mods, true);
            return -1;
        }
        uint64_t old_end = buf_size;
        if (load_addr + old_end + align4k((uint64_t)size) > p->below_4g_mem_size) {
            g_free(name), g_free(buf), g_ptr_array_free(mods, true);
            return fail(errp, "kernel does not fit in address space");
        }
        buf_size += align4k((uint64_t)size);
        buf = (uint8_t *)g_realloc(buf, buf_size);
        memset(buf + old_end, 0, buf_size - old_end);
        if (load_image_size(name, buf + old_end, (size_t)size) != size) {
            error_setg(errp, "Error loading file '%s'", name);
            g_free(name), g_free(buf), g_ptr_array_free(mods, true);
            return -1;
        }
        g_free(name);
        uint8_t *rec = buf + mbinfo_off + MB_MOD_SIZE * (uint64_t)m;
        uint32_t mod_start = (uint32_t)(load_addr + old_end);
        st32(rec, mod_start);
        st32(rec + 4, mod_start + (uint32_t)size);
        st32(rec + 8, (uint32_t)(load_addr + text_off));
        st32(rec + 12, 0);
    }
    uint32_t mods_count = mods->len;
    g_ptr_array_free(mods, true);

    char *kcmd = g_strdup_printf("%s %s", p->kernel_filename, cmdline);
    memcpy(buf + cmd_cur, kcmd, strlen(kcmd) + 1);
    g_free(kcmd);
    memcpy(buf + loader_off, MULTIBOOT_LOADER_NAME, strlen(MULTIBOOT_LOADER_NAME) + 1);

    uint8_t *mbi = (uint8_t *)g_malloc0(MBI_SIZE);
    st32(mbi + MBI_FLAGS, 0x24F);
    st32(mbi + MBI_BOOT_DEVICE, 0x8000FFFF);
    st32(mbi + MBI_CMDLINE, (uint32_t)(load_addr + cmd_cur));
    st32(mbi + MBI_MODS_COUNT, mods_count);
    st32(mbi + MBI_MODS_ADDR, (uint32_t)(load_addr + mbinfo_off));
    st32(mbi + MBI_MMAP_ADDR, MULTIBOOT_MMAP_ADDR);
    st32(mbi + MBI_BOOT_LOADER_NAME, (uint32_t)(load_addr + loader_off));

    g_ptr_array_add(buffers, buf);
    g_ptr_array_add(buffers, mbi);
    ops->add_i32(opaque, FW_CFG_KERNEL_ENTRY, entry);
    ops->add_i32(opaque, FW_CFG_KERNEL_ADDR, load_addr);
    ops->add_i32(opaque, FW_CFG_KERNEL_SIZE, (uint32_t)buf_size);
    ops->add_bytes(opaque, FW_CFG_KERNEL_DATA, buf, buf_size);
    ops->add_i32(opaque, FW_CFG_INITRD_ADDR, MULTIBOOT_INFO_ADDR);
    ops->add_i32(opaque, FW_CFG_INITRD_SIZE, MBI_SIZE);
    ops->add_bytes(opaque, FW_CFG_INITRD_DATA, mbi, MBI_SIZE);
    return 1;
}
