// Linux bzImage and PVH kernel loading for the x86 boards.
#include "hw/i386/x86-linux.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hw/core/loader.h"
#include "hw/nvram/fw_cfg.h"

OptionRomEntry option_rom[MAX_OPTION_ROMS];
int nb_option_roms;

static uint64_t pvh_start_addr;

enum {
    PVH_NOTE_TYPE = 0x12,
    // End of the low-memory area the command line may reach.
    LINUX_CMDLINE_END = 0x9A000,
};

static uint16_t ld16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t ld32(const uint8_t *p) { return ld16(p) | (uint32_t)ld16(p + 2) << 16; }
static void st16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static void st32(uint8_t *p, uint32_t v)
{
    st16(p, (uint16_t)v);
    st16(p + 2, (uint16_t)(v >> 16));
}
static void st64(uint8_t *p, uint64_t v)
{
    st32(p, (uint32_t)v);
    st32(p + 4, (uint32_t)(v >> 32));
}

// Reads a whole file; false with *ERR the errno value.
static bool read_file(const char *path, uint8_t **data, size_t *len, int *err)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = errno;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        *err = errno;
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size > UINT32_MAX) {
        *err = S_ISREG(st.st_mode) ? EFBIG : EINVAL;
        close(fd);
        return false;
    }
    size_t size = (size_t)st.st_size;
    uint8_t *buf = (uint8_t *)g_malloc(size ? size : 1);
    size_t done = 0;
    while (done < size) {
        ssize_t n = read(fd, buf + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += (size_t)n;
    }
    close(fd);
    *data = buf;
    *len = done;
    *err = done < size ? EIO : 0;
    return true;
}

static void *keep(X86KernelLoad *out, void *buf)
{
    g_ptr_array_add(out->buffers, buf);
    return buf;
}

void x86_kernel_load_release(X86KernelLoad *load)
{
    if (load->buffers) {
        g_ptr_array_free(load->buffers, true);
        load->buffers = NULL;
    }
    if (load->initrd) {
        g_mapped_file_unref(load->initrd);
        load->initrd = NULL;
    }
}

void read_pvh_start_addr(void *note, void *align, bool is64)
{
    // The loader guarantees that name and descriptor lie in the segment.
    const uint8_t *n = (const uint8_t *)note;
    uint32_t namesz = ld32(n);
    uint32_t descsz = ld32(n + 4);
    uint64_t a = *(uint64_t *)align;
    if (a == 0) {
        a = 1;
    }
    const uint8_t *desc = n + 12 + (namesz + a - 1) / a * a;
    if (is64) {
        if (descsz >= 8) {
            pvh_start_addr = ld32(desc) | (uint64_t)ld32(desc + 4) << 32;
        }
    } else if (descsz >= 4) {
        pvh_start_addr = ld32(desc);
    }
}

void linux_placement(uint16_t protocol, uint8_t loadflags, uint32_t cmdline_size,
                     LinuxPlacement *out)
{
    if (protocol < 0x200 || !(loadflags & 0x01)) {
        out->real_addr = 0x90000;
        out->prot_addr = 0x10000;
        out->cmdline_addr = LINUX_CMDLINE_END - cmdline_size;
    } else if (protocol < 0x202) {
        out->real_addr = 0x90000;
        out->prot_addr = 0x100000;
        out->cmdline_addr = LINUX_CMDLINE_END - cmdline_size;
    } else {
        out->real_addr = 0x10000;
        out->prot_addr = 0x100000;
        out->cmdline_addr = 0x20000;
    }
}

uint32_t linux_initrd_max(uint16_t protocol, const uint8_t *header, uint64_t below_4g_mem_size,
                          uint64_t acpi_data_size)
{
    uint64_t max;
    if (protocol >= 0x20C && (ld16(header + LINUX_XLOADFLAGS) & 0x02)) {
        max = UINT32_MAX;
    } else if (protocol >= 0x203) {
        max = ld32(header + LINUX_INITRD_ADDR_MAX);
    } else {
        max = 0x37FFFFFF;
    }
    uint64_t limit = below_4g_mem_size > acpi_data_size ? below_4g_mem_size - acpi_data_size : 0;
    if (max >= limit) {
        max = limit ? limit - 1 : 0;
    }
    return (uint32_t)max;
}

bool linux_parse_vga(const char *cmdline, bool *present, uint16_t *mode, Error **errp)
{
    const char *vga = strstr(cmdline, "vga=");
    *present = vga != NULL;
    if (!vga) {
        return true;
    }
    vga += 4;
    if (!strncmp(vga, "normal", 6)) {
        *mode = 0xFFFF;
    } else if (!strncmp(vga, "ext", 3)) {
        *mode = 0xFFFE;
    } else if (!strncmp(vga, "ask", 3)) {
        *mode = 0xFFFD;
    } else {
        char *end;
        errno = 0;
        unsigned long v = strtoul(vga, &end, 0);
        if (end == vga || errno || (*end && *end != ' ' && *end != '\t' && *end != '\n')) {
            error_setg(errp, "yavo: invalid 'vga=' kernel parameter.");
            return false;
        }
        *mode = (uint16_t)v;
    }
    return true;
}

static GMappedFile *map_initrd(const char *path, Error **errp)
{
    GError *gerr = NULL;
    GMappedFile *mapped = g_mapped_file_new(path, false, &gerr);
    if (!mapped) {
        error_setg(errp, "yavo: error reading initrd %s: %s", path, gerr->message);
        g_error_free(gerr);
        return NULL;
    }
    return mapped;
}

// The uncompressed ELF kernel with a PVH entry note.
static bool load_pvh(const X86KernelParams *p, const X86BootSinkOps *ops, void *opaque,
                     const uint8_t *file, size_t file_size, const uint8_t *header,
                     X86KernelLoad *out, Error **errp)
{
    uint32_t flags = 0;
    if (file_size > 4 && file[4] == 2) {
        flags = ld32(header + 0x30);
    } else {
        flags = ld32(header + 0x24);
    }
    if (flags & (0x10000 | 0x4)) {
        error_setg(errp, "elfboot unsupported flags = %x", flags);
        return false;
    }
    pvh_start_addr = 0;
    uint64_t want = PVH_NOTE_TYPE;
    uint64_t entry = 0, low = 0, high = 0;
    ssize_t r = load_elf(p->kernel_filename, read_pvh_start_addr, NULL, &want, &entry, &low,
                         &high, NULL, ELFDATA2LSB, EM_X86_64, 0, 0);
    if (r < 0) {
        error_setg(errp, "Error while loading elf kernel");
        return false;
    }
    if (!pvh_start_addr) {
        error_setg(errp, "Error loading uncompressed kernel without PVH ELF Note");
        return false;
    }
    ops->add_i32(opaque, FW_CFG_KERNEL_ENTRY, (uint32_t)pvh_start_addr);
    ops->add_i32(opaque, FW_CFG_KERNEL_ADDR, (uint32_t)low);
    ops->add_i32(opaque, FW_CFG_KERNEL_SIZE, (uint32_t)(high - low));

    const char *cmdline = p->cmdline ? p->cmdline : "";
    size_t len = strlen(cmdline);
    ops->add_i32(opaque, FW_CFG_CMDLINE_SIZE, (uint32_t)(len + 1));
    ops->add_bytes(opaque, FW_CFG_CMDLINE_DATA, keep(out, g_strdup(cmdline)), len + 1);
    ops->add_i32(opaque, FW_CFG_SETUP_SIZE, LINUX_HDR_SIZE);
    ops->add_bytes(opaque, FW_CFG_SETUP_DATA, keep(out, g_memdup2(header, LINUX_HDR_SIZE)),
                   LINUX_HDR_SIZE);

    if (p->initrd_filename) {
        GMappedFile *mapped = map_initrd(p->initrd_filename, errp);
        if (!mapped) {
            return false;
        }
        out->initrd = mapped;
        uint64_t limit = p->below_4g_mem_size > p->acpi_data_size
                             ? p->below_4g_mem_size - p->acpi_data_size
                             : 0;
        uint32_t max = limit ? (uint32_t)MIN(limit - 1, (uint64_t)UINT32_MAX) : 0;
        size_t size = g_mapped_file_get_length(mapped);
        if (size >= max) {
            error_setg(errp, "yavo: initrd is too large, cannot support.(max: %u, need %lld)", max,
                       (long long)size);
            return false;
        }
        uint32_t addr = (uint32_t)((max - size) & ~(uint64_t)0xFFF);
        ops->add_i32(opaque, FW_CFG_INITRD_ADDR, addr);
        ops->add_i32(opaque, FW_CFG_INITRD_SIZE, (uint32_t)size);
        ops->add_bytes(opaque, FW_CFG_INITRD_DATA, g_mapped_file_get_contents(mapped), size);
    }
    out->option_rom = "pvh.bin";
    return true;
}

bool x86_load_kernel(const X86KernelParams *p, const X86BootSinkOps *ops, void *opaque,
                     X86KernelLoad *out, Error **errp)
{
    *out = X86KernelLoad{};
    out->buffers = g_ptr_array_new_with_free_func(g_free);

    uint8_t *file;
    size_t file_size;
    int err;
    if (!read_file(p->kernel_filename, &file, &file_size, &err)) {
        error_setg(errp, "yavo: could not open kernel file '%s': %s", p->kernel_filename,
                   g_strerror(err));
        return false;
    }
    keep(out, file);
    if (file_size == 0 || (err && file_size < LINUX_HDR_SIZE)) {
        error_setg(errp, "yavo: could not load kernel '%s': %s", p->kernel_filename,
                   g_strerror(err ? err : EINVAL));
        return false;
    }
    if (err) {
        error_setg(errp, "fread() failed");
        return false;
    }

    uint8_t *header = (uint8_t *)keep(out, g_malloc0(LINUX_HDR_SIZE));
    memcpy(header, file, MIN(file_size, (size_t)LINUX_HDR_SIZE));

    const char *cmdline = p->cmdline ? p->cmdline : "";
    size_t cmdline_len = strlen(cmdline);
    // Command lines beyond the low-memory area cannot be placed at all.
    if (cmdline_len >= LINUX_CMDLINE_END - 0x20000) {
        error_setg(errp, "yavo: kernel command line too long");
        return false;
    }
    uint32_t cmdline_size = (uint32_t)((cmdline_len + 16) & ~(size_t)15);

    uint16_t protocol;
    if (ld32(header + LINUX_MAGIC) == LINUX_HDRS_MAGIC) {
        protocol = ld16(header + LINUX_PROTOCOL);
    } else {
        int r = load_multiboot(p, ops, opaque, file, file_size, header, out->buffers, errp);
        if (r < 0) {
            return false;
        }
        if (r == 1) {
            out->option_rom = "multiboot_dma.bin";
            return true;
        }
        if (file_size >= 4 && !memcmp(file, "\x7f" "ELF", 4)) {
            return load_pvh(p, ops, opaque, file, file_size, header, out, errp);
        }
        protocol = 0;
    }

    LinuxPlacement at;
    linux_placement(protocol, header[LINUX_LOADFLAGS], cmdline_size, &at);
    uint32_t initrd_max =
        linux_initrd_max(protocol, header, p->below_4g_mem_size, p->acpi_data_size);

    uint32_t setup_sects = header[LINUX_SETUP_SECTS];
    uint32_t setup_size = ((setup_sects ? setup_sects : 4) + 1) * 512;
    // The real-mode part and its heap must end below the command line.
    if (at.real_addr + setup_size > at.cmdline_addr) {
        error_setg(errp, "yavo: invalid kernel header");
        return false;
    }

    ops->add_i32(opaque, FW_CFG_CMDLINE_ADDR, at.cmdline_addr);
    ops->add_i32(opaque, FW_CFG_CMDLINE_SIZE, (uint32_t)(cmdline_len + 1));
    ops->add_bytes(opaque, FW_CFG_CMDLINE_DATA, keep(out, g_strdup(cmdline)), cmdline_len + 1);

    if (protocol >= 0x202) {
        st32(header + LINUX_CMD_LINE_PTR, at.cmdline_addr);
    } else {
        st16(header + LINUX_OLD_CL_MAGIC, 0xA33F);
        st16(header + LINUX_OLD_CL_OFFSET, (uint16_t)(at.cmdline_addr - at.real_addr));
    }

    bool has_vga;
    uint16_t vga_mode;
    if (!linux_parse_vga(cmdline, &has_vga, &vga_mode, errp)) {
        return false;
    }
    if (has_vga) {
        st16(header + LINUX_VID_MODE, vga_mode);
    }

    if (protocol >= 0x200) {
        header[LINUX_TYPE_OF_LOADER] = 0xB0;
    }
    if (protocol >= 0x201) {
        header[LINUX_LOADFLAGS] |= 0x80;
        st16(header + LINUX_HEAP_END_PTR,
             (uint16_t)(at.cmdline_addr - at.real_addr - 0x200));
    }

    if (p->initrd_filename) {
        if (protocol < 0x200) {
            error_setg(errp, "yavo: linux kernel too old to load a ram disk");
            return false;
        }
        GMappedFile *mapped = map_initrd(p->initrd_filename, errp);
        if (!mapped) {
            return false;
        }
        out->initrd = mapped;
        size_t size = g_mapped_file_get_length(mapped);
        if (size >= initrd_max) {
            error_setg(errp, "yavo: initrd is too large, cannot support.(max: %u, need %lld)",
                       initrd_max, (long long)size);
            return false;
        }
        uint32_t initrd_addr = (uint32_t)((initrd_max - size) & ~(uint64_t)0xFFF);
        ops->add_i32(opaque, FW_CFG_INITRD_ADDR, initrd_addr);
        ops->add_i32(opaque, FW_CFG_INITRD_SIZE, (uint32_t)size);
        ops->add_bytes(opaque, FW_CFG_INITRD_DATA, g_mapped_file_get_contents(mapped), size);
        st32(header + LINUX_RAMDISK_IMAGE, initrd_addr);
        st32(header + LINUX_RAMDISK_SIZE, (uint32_t)size);
    }

    if (file_size < setup_size) {
        error_setg(errp, "yavo: invalid kernel header");
        return false;
    }
    uint8_t *setup = (uint8_t *)keep(out, g_memdup2(file, setup_size));
    uint8_t *kernel = file;
    size_t kernel_size = file_size;

    if (p->dtb_filename) {
        if (protocol < 0x209) {
            error_setg(errp, "yavo: Linux kernel too old to load a dtb");
            return false;
        }
        uint8_t *dtb = NULL;
        size_t dtb_size = 0;
        if (!read_file(p->dtb_filename, &dtb, &dtb_size, &err) || err || dtb_size == 0) {
            if (err == 0) {
                err = EINVAL;
            }
            if (dtb) {
                g_free(dtb);
            }
            error_setg(errp, "yavo: error reading dtb %s: %s", p->dtb_filename, g_strerror(err));
            return false;
        }
        size_t offset = (file_size + 15) & ~(size_t)15;
        if (offset + 16 + dtb_size > UINT32_MAX) {
            g_free(dtb);
            error_setg(errp, "yavo: error reading dtb %s: %s", p->dtb_filename,
                       g_strerror(EFBIG));
            return false;
        }
        kernel_size = offset + 16 + dtb_size;
        kernel = (uint8_t *)g_malloc0(kernel_size);
        memcpy(kernel, file, file_size);
        keep(out, kernel);
        // The record lands at prot_addr plus its offset past the setup
        // code, which is not loaded there.
        st64(header + LINUX_SETUP_DATA, at.prot_addr + (offset - setup_size));
        st64(kernel + offset, 0);
        st32(kernel + offset + 8, 2);
        st32(kernel + offset + 12, (uint32_t)dtb_size);
        memcpy(kernel + offset + 16, dtb, dtb_size);
        g_free(dtb);
    }

    if (!p->confidential_guest && protocol != 0) {
        memcpy(setup, header, MIN((size_t)LINUX_HDR_SIZE, (size_t)setup_size));
    }

    ops->add_i32(opaque, FW_CFG_KERNEL_ADDR, at.prot_addr);
    ops->add_i32(opaque, FW_CFG_KERNEL_SIZE, (uint32_t)(kernel_size - setup_size));
    ops->add_bytes(opaque, FW_CFG_KERNEL_DATA, kernel + setup_size, kernel_size - setup_size);
    ops->add_i32(opaque, FW_CFG_SETUP_ADDR, at.real_addr);
    ops->add_i32(opaque, FW_CFG_SETUP_SIZE, setup_size);
    ops->add_bytes(opaque, FW_CFG_SETUP_DATA, setup, setup_size);
    ops->add_file(opaque, "etc/boot/kernel", kernel, kernel_size);
    if (p->shim_filename) {
        ops->add_file_from_path(opaque, "etc/boot/shim", p->shim_filename);
    }
    assert(p->fw_cfg_dma && "fw_cfg_dma_enabled(fw_cfg)");
    out->option_rom = "linuxboot_dma.bin";
    return true;
}

void x86_kernel_load_fail(Error *err)
{
    const char *msg = error_get_pretty(err);
    if (g_str_has_prefix(msg, "yavo: ") || !strcmp(msg, "fread() failed")) {
        fprintf(stderr, "%s\n", msg);
    } else {
        error_report("%s", msg);
    }
    error_free(err);
    exit(1);
}

// ---------------------------------------------------------------------------
// The machine's fw_cfg device as the loader's sink.

static void fw_add_i32(void *opaque, uint16_t key, uint32_t value)
{
    fw_cfg_add_i32((FWCfgDevice *)opaque, key, value);
}
static void fw_add_bytes(void *opaque, uint16_t key, void *data, size_t len)
{
    fw_cfg_add_bytes((FWCfgDevice *)opaque, key, data, len);
}
static void fw_add_file(void *opaque, const char *name, void *data, size_t len)
{
    fw_cfg_add_file((FWCfgDevice *)opaque, name, data, len);
}
static void fw_add_file_from_path(void *opaque, const char *name, const char *path)
{
    load_image_to_fw_cfg_file((FWCfgDevice *)opaque, name, path);
}

const X86BootSinkOps x86_fw_cfg_sink_ops = {
    fw_add_i32,
    fw_add_bytes,
    fw_add_file,
    fw_add_file_from_path,
};

void x86_load_linux(X86Machine *x86ms, void *fw_cfg, int acpi_data_size)
{
    MachineState *ms = MACHINE(x86ms);
    FWCfgDevice *dev = FW_CFG(fw_cfg);
    X86KernelParams p = {};
    p.kernel_filename = ms->kernel_filename;
    p.initrd_filename = ms->initrd_file;
    p.cmdline = ms->kernel_cmdline;
    p.dtb_filename = ms->dtb;
    p.shim_filename = ms->shim_file;
    p.below_4g_mem_size = x86ms->below_4g_mem_size;
    p.acpi_data_size = (uint64_t)acpi_data_size;
    p.confidential_guest = ms->cgs != NULL;
    p.fw_cfg_dma = fw_cfg_dma_enabled(dev);

    X86KernelLoad load;
    Error *err = NULL;
    if (!x86_load_kernel(&p, &x86_fw_cfg_sink_ops, dev, &load, &err)) {
        x86_kernel_load_fail(err);
    }
    // The items stay published for the machine's lifetime.
    g_free(g_ptr_array_free(load.buffers, false));
    x86ms->initrd_mapped_file = load.initrd;
    assert(nb_option_roms < MAX_OPTION_ROMS);
    option_rom[nb_option_roms].name = load.option_rom;
    option_rom[nb_option_roms].bootindex = 0;
    nb_option_roms++;
}
