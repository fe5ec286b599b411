// The ROM registry: blobs registered at start-up and copied into guest
// memory at every system reset.
#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "hw/core/loader.h"
#include "hw/core/reset.h"
#include "hw/core/trace-events.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/module.h"

RomHooks rom_hooks;

typedef struct RomEntry RomEntry;
struct RomEntry {
    char *name;
    char *path;
    size_t romsize;
    size_t datasize;
    uint8_t *data;
    MemoryRegion *mr;
    GuestAddressSpace *as;
    bool isrom;
    char *fw_dir;
    char *fw_file;
    GMappedFile *mapped_file;
    bool committed;
    hwaddr addr;
    RomEntry *next;
};

static RomEntry *roms;
static void *fw_cfg;
static bool roms_loaded;

static void rom_insert(RomEntry *rom)
{
    if (roms_loaded) {
        fprintf(stderr, "ROM images must be loaded at startup\n");
        abort();
    }
    if (!rom->as) {
        rom->as = &address_space_memory;
    }
    rom->committed = false;
    // Sorted by (address space, address); equal keys keep insertion order.
    RomEntry **pp = &roms;
    for (; *pp; pp = &(*pp)->next) {
        RomEntry *item = *pp;
        if ((uintptr_t)rom->as < (uintptr_t)item->as) {
            break;
        }
        if (rom->as == item->as && rom->addr < item->addr) {
            break;
        }
    }
    rom->next = *pp;
    *pp = rom;
}

static void rom_free_data(RomEntry *rom)
{
    if (rom->mapped_file) {
        g_mapped_file_unref(rom->mapped_file);
        rom->mapped_file = NULL;
    } else {
        g_free(rom->data);
    }
    rom->data = NULL;
}

static void rom_free(RomEntry *rom)
{
    rom_free_data(rom);
    g_free(rom->path);
    g_free(rom->name);
    g_free(rom->fw_dir);
    g_free(rom->fw_file);
    g_free(rom);
}

static void fw_cfg_resized(const char *id, uint64_t length, void *host)
{
    if (rom_hooks.fw_cfg_modify_file && fw_cfg) {
        const char *prefix = "/rom@";
        if (strncmp(id, prefix, strlen(prefix)) == 0) {
            id += strlen(prefix);
        }
        rom_hooks.fw_cfg_modify_file(fw_cfg, id, host, length);
    }
}

static void *rom_set_mr(RomEntry *rom, Object *owner, const char *name, bool ro)
{
    rom->mr = g_new0(MemoryRegion, 1);
    memory_region_init_resizeable_ram(rom->mr, owner, name, rom->datasize, rom->romsize,
                                      fw_cfg_resized, &error_fatal);
    memory_region_set_readonly(rom->mr, ro);
    void *data = memory_region_get_ram_ptr(rom->mr);
    if (!(rom_hooks.incoming_cpr && rom_hooks.incoming_cpr())) {
        memcpy(data, rom->data, rom->datasize);
    }
    return data;
}

int rom_add_file(const char *file, const char *fw_dir, hwaddr addr, int32_t bootindex,
                 bool option_rom, MemoryRegion *mr, GuestAddressSpace *as)
{
    if (mr && as) {
        fprintf(stderr, "Specifying an Address Space and Memory Region is not valid when "
                        "loading a rom\n");
        return -1;
    }
    RomEntry *rom = g_new0(RomEntry, 1);
    rom->name = g_strdup(file);
    rom->path = yavo_find_file(YAVO_FILE_TYPE_BIOS, rom->name);
    rom->as = as;
    if (rom->path == NULL) {
        rom->path = g_strdup(file);
    }

    gchar *contents = NULL;
    gsize len = 0;
    GError *gerr = NULL;
    if (!g_file_get_contents(rom->path, &contents, &len, &gerr)) {
        fprintf(stderr, "rom: file %-20s: error %s\n", rom->name, gerr->message);
        g_error_free(gerr);
        rom_free(rom);
        return -1;
    }
    rom->data = (uint8_t *)contents;
    if (fw_dir) {
        rom->fw_dir = g_strdup(fw_dir);
        rom->fw_file = g_strdup(file);
    }
    rom->addr = addr;
    rom->romsize = len;
    rom->datasize = rom->romsize;
    rom_insert(rom);

    char devpath[100];
    if (rom->fw_file && fw_cfg) {
        const char *basename = strrchr(rom->fw_file, '/');
        basename = basename ? basename + 1 : rom->fw_file;
        char fw_file_name[56];
        snprintf(fw_file_name, sizeof(fw_file_name), "%s/%s", rom->fw_dir, basename);
        snprintf(devpath, sizeof(devpath), "/rom@%s", fw_file_name);

        bool option_region = rom_hooks.option_rom_has_region && rom_hooks.option_rom_has_region();
        bool file_region = rom_hooks.rom_file_has_region && rom_hooks.rom_file_has_region();
        void *data;
        if ((!option_rom || option_region) && file_region) {
            data = rom_set_mr(rom, NULL, devpath, true);
        } else {
            data = rom->data;
        }
        if (rom_hooks.fw_cfg_add_file) {
            rom_hooks.fw_cfg_add_file(fw_cfg, fw_file_name, data, rom->romsize, NULL, NULL,
                                      true);
        }
    } else if (mr) {
        rom->mr = mr;
        snprintf(devpath, sizeof(devpath), "/rom@%s", file);
    } else {
        snprintf(devpath, sizeof(devpath), "/rom@%016llx", (unsigned long long)addr);
    }
    if (rom_hooks.add_boot_device_path) {
        rom_hooks.add_boot_device_path(bootindex, devpath);
    }
    return 0;
}

MemoryRegion *rom_add_blob(const char *name, const void *blob, size_t len, size_t max_len,
                           hwaddr addr, const char *fw_file_name,
                           void (*fw_callback)(void *opaque), void *callback_opaque,
                           GuestAddressSpace *as, bool read_only)
{
    RomEntry *rom = g_new0(RomEntry, 1);
    rom->name = g_strdup(name);
    rom->as = as;
    rom->addr = addr;
    if (max_len) {
        assert(max_len >= len);
    }
    rom->romsize = max_len ? max_len : len;
    rom->datasize = len;
    rom->data = (uint8_t *)g_malloc0(rom->datasize ? rom->datasize : 1);
    memcpy(rom->data, blob, len);
    rom_insert(rom);

    MemoryRegion *mr = NULL;
    if (fw_file_name && fw_cfg) {
        char devpath[100];
        snprintf(devpath, sizeof(devpath), read_only ? "/rom@%s" : "/ram@%s", fw_file_name);
        void *data;
        if (rom_hooks.rom_file_has_region && rom_hooks.rom_file_has_region()) {
            data = rom_set_mr(rom, NULL, devpath, read_only);
            mr = rom->mr;
        } else {
            data = rom->data;
        }
        if (rom_hooks.fw_cfg_add_file) {
            rom_hooks.fw_cfg_add_file(fw_cfg, fw_file_name, data, rom->datasize, fw_callback,
                                      callback_opaque, read_only);
        }
    }
    return mr;
}

int rom_add_elf_program(const char *name, GMappedFile *mapped_file, void *data, size_t datasize,
                        size_t romsize, hwaddr addr, GuestAddressSpace *as)
{
    RomEntry *rom = g_new0(RomEntry, 1);
    rom->name = g_strdup(name);
    rom->addr = addr;
    rom->datasize = datasize;
    rom->romsize = romsize;
    rom->data = (uint8_t *)data;
    rom->as = as;
    if (mapped_file && data) {
        g_mapped_file_ref(mapped_file);
        rom->mapped_file = mapped_file;
    }
    rom_insert(rom);
    return 0;
}

int rom_add_vga(const char *file)
{
    return rom_add_file(file, "vgaroms", 0, -1, true, NULL, NULL);
}

int rom_add_option(const char *file, int32_t bootindex)
{
    return rom_add_file(file, "genroms", 0, bootindex, true, NULL, NULL);
}

void rom_set_fw(void *f)
{
    fw_cfg = f;
}

void rom_reset(void *unused)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file) {
            continue;
        }
        // The incoming state supplies the contents.
        if (rom_hooks.runstate_is_inmigrate && rom_hooks.runstate_is_inmigrate()) {
            if (rom->data && rom->isrom) {
                rom_free_data(rom);
            }
            continue;
        }
        if (rom->data == NULL) {
            continue;
        }
        if (rom->mr) {
            void *host = memory_region_get_ram_ptr(rom->mr);
            size_t size = memory_region_size(rom->mr);
            size_t n = rom->datasize < size ? rom->datasize : size;
            memcpy(host, rom->data, n);
            size_t zero_end = rom->romsize < size ? rom->romsize : size;
            if (zero_end > n) {
                memset((uint8_t *)host + n, 0, zero_end - n);
            }
        } else {
            address_space_write_rom(rom->as, rom->addr, MEMTXATTRS_UNSPECIFIED, rom->data,
                                    rom->datasize);
            if (rom->romsize > rom->datasize) {
                size_t rest = rom->romsize - rom->datasize;
                uint8_t *zeros = (uint8_t *)g_malloc0(rest);
                address_space_write_rom(rom->as, rom->addr + rom->datasize,
                                        MEMTXATTRS_UNSPECIFIED, zeros, rest);
                g_free(zeros);
            }
        }
        if (rom->isrom) {
            // ROM contents cannot change: the copy is no longer needed.
            rom_free_data(rom);
        }
        address_space_flush_icache_range(rom->as, rom->addr, rom->datasize);
        trace_loader_write_rom(rom->name, rom->addr, rom->datasize, rom->isrom);
    }
}

int rom_check_and_register_reset(void)
{
    MemoryRegionSlice section;
    RomEntry *prev = NULL;
    bool found_overlap = false;

    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->fw_file) {
            continue;
        }
        if (!rom->mr) {
            if (prev && prev->as == rom->as && prev->addr + prev->romsize > rom->addr) {
                if (!found_overlap) {
                    found_overlap = true;
                    error_report("Some ROM regions are overlapping");
                    error_printf(
                        "These ROM regions might have been loaded by direct user request or "
                        "by default.\nThey could be BIOS/firmware images, a guest kernel, "
                        "initrd or some other file loaded into guest memory.\nCheck whether "
                        "you intended to load all this guest code, and whether it has been "
                        "built to load to the correct addresses.\n");
                }
                error_printf("\nThe following two regions overlap (in the %s address space):\n",
                             rom->as && rom->as->name ? rom->as->name : "anonymous");
                error_printf("  %s (addresses 0x%016llx - 0x%016llx)\n", prev->name,
                             (unsigned long long)prev->addr,
                             (unsigned long long)(prev->addr + prev->romsize));
                error_printf("  %s (addresses 0x%016llx - 0x%016llx)\n", rom->name,
                             (unsigned long long)rom->addr,
                             (unsigned long long)(rom->addr + rom->romsize));
            }
            prev = rom;
        }
        section = memory_region_find(rom->mr ? rom->mr : get_system_memory(), rom->addr, 1);
        rom->isrom = section.mr && memory_region_is_rom(section.mr);
        if (section.mr) {
            memory_region_unref(section.mr);
        }
    }
    if (found_overlap) {
        return -1;
    }
    yavo_register_reset(rom_reset, NULL);
    roms_loaded = true;
    return 0;
}

void rom_transaction_begin(void)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        rom->committed = true;
    }
}

void rom_transaction_end(bool commit)
{
    for (RomEntry **pp = &roms; *pp;) {
        RomEntry *rom = *pp;
        if (rom->committed) {
            pp = &rom->next;
            continue;
        }
        if (commit) {
            rom->committed = true;
            pp = &rom->next;
        } else {
            *pp = rom->next;
            rom_free(rom);
        }
    }
}

static bool rom_is_plain(const RomEntry *rom)
{
    return !rom->fw_file && !rom->mr;
}

int rom_copy(uint8_t *dest, hwaddr addr, size_t size)
{
    hwaddr end = addr + size;
    uint8_t *s, *d = dest;
    size_t l = 0;

    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (!rom_is_plain(rom)) {
            continue;
        }
        if (rom->addr + rom->romsize < addr) {
            continue;
        }
        if (rom->addr > end || rom->addr < addr) {
            break;
        }
        d = dest + (rom->addr - addr);
        s = rom->data;
        l = rom->datasize;
        if ((d + l) > (dest + size)) {
            l = (dest + size) - d;
        }
        if (l > 0 && s) {
            memcpy(d, s, l);
        }
        if (rom->romsize > rom->datasize) {
            // Zero the part reserved beyond the data.
            d += l;
            l = rom->romsize - rom->datasize;
            if ((d + l) > (dest + size)) {
                // Cut at the end of the destination area.
                l = (dest + size) - d;
            }
            if (l > 0) {
                memset(d, 0x0, l);
            }
        }
    }
    return (int)((d + l) - dest);
}

static RomEntry *find_rom(hwaddr addr, size_t size)
{
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (!rom_is_plain(rom)) {
            continue;
        }
        if (rom->addr > addr) {
            continue;
        }
        if (rom->addr + rom->romsize < addr + size) {
            continue;
        }
        return rom;
    }
    return NULL;
}

void *rom_ptr(hwaddr addr, size_t size)
{
    RomEntry *rom = find_rom(addr, size);
    if (!rom || !rom->data) {
        return NULL;
    }
    return rom->data + (addr - rom->addr);
}

void *rom_ptr_for_as(GuestAddressSpace *as, hwaddr addr, size_t size)
{
    void *p = rom_ptr(addr, size);
    if (p) {
        return p;
    }
    // Look for the entry wherever the same region is mapped.
    RCU_READ_LOCK_GUARD();
    hwaddr xlat, len = size;
    MemoryRegion *mr = flatview_translate(address_space_to_flatview(as), addr, &xlat, &len, false,
                                          MEMTXATTRS_UNSPECIFIED);
    (void)mr;
    if (len < size) {
        return NULL;
    }
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (!rom_is_plain(rom) || !rom->data) {
            continue;
        }
        hwaddr rxlat, rlen = rom->romsize;
        MemoryRegion *rmr = flatview_translate(address_space_to_flatview(as), rom->addr, &rxlat,
                                               &rlen, false, MEMTXATTRS_UNSPECIFIED);
        if (rmr == mr && rxlat <= xlat && xlat + size <= rxlat + rom->romsize &&
            xlat - rxlat + size <= rom->datasize) {
            return rom->data + (xlat - rxlat);
        }
    }
    return NULL;
}

typedef struct RomSpan {
    hwaddr start;
    hwaddr end;
} RomSpan;

static gint sort_spans(gconstpointer a, gconstpointer b)
{
    const RomSpan *ra = (const RomSpan *)a, *rb = (const RomSpan *)b;
    if (ra->start != rb->start) {
        return ra->start > rb->start ? 1 : -1;
    }
    return 0;
}

RomGap rom_find_largest_gap_between(hwaddr base, size_t size)
{
    RomGap gap = {0, 0};
    hwaddr end = base + size;
    GArray *spans = g_array_new(false, false, sizeof(RomSpan));

    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (!rom_is_plain(rom) || rom->as != &address_space_memory) {
            continue;
        }
        if (rom->addr + rom->romsize <= base || rom->addr >= end) {
            continue;
        }
        RomSpan s = {rom->addr < base ? base : rom->addr,
                     rom->addr + rom->romsize > end ? end : rom->addr + rom->romsize};
        g_array_append_val(spans, s);
    }
    g_array_sort(spans, sort_spans);

    // Sweep in address order; the first of equal gaps wins.
    hwaddr cur = base;
    for (guint i = 0; i < spans->len; i++) {
        RomSpan *s = &g_array_index(spans, RomSpan, i);
        if (s->start > cur && s->start - cur > gap.size) {
            gap.base = cur;
            gap.size = s->start - cur;
        }
        if (s->end > cur) {
            cur = s->end;
        }
    }
    if (end > cur && end - cur > gap.size) {
        gap.base = cur;
        gap.size = end - cur;
    }
    g_array_free(spans, true);
    return gap;
}

void pstrcpy_targphys(const char *name, hwaddr dest, int buf_size, const char *source)
{
    if (buf_size <= 0) {
        return;
    }
    size_t len = strlen(source);
    if (len + 1 <= (size_t)buf_size) {
        rom_add_blob_fixed(name, source, len + 1, dest);
    } else {
        char *copy = (char *)g_malloc(buf_size);
        memcpy(copy, source, buf_size - 1);
        copy[buf_size - 1] = 0;
        rom_add_blob_fixed(name, copy, buf_size, dest);
        g_free(copy);
    }
}

char *rom_query_text(void)
{
    GString *buf = g_string_new("");
    for (RomEntry *rom = roms; rom; rom = rom->next) {
        if (rom->mr) {
            g_string_append_printf(buf, "%s size=0x%06zx name=\"%s\"\n",
                                   memory_region_name(rom->mr), rom->romsize, rom->name);
        } else if (!rom->fw_file) {
            g_string_append_printf(buf, "addr=%016llx size=0x%06zx mem=%s name=\"%s\"\n",
                                   (unsigned long long)rom->addr, rom->romsize,
                                   rom->isrom ? "rom" : "ram", rom->name);
        } else {
            g_string_append_printf(buf, "fw=%s/%s size=0x%06zx name=\"%s\"\n", rom->fw_dir,
                                   rom->fw_file, rom->romsize, rom->name);
        }
    }
    return g_string_free(buf, false);
}

void rom_registry_reset_for_test(void)
{
    while (roms) {
        RomEntry *rom = roms;
        roms = rom->next;
        rom_free(rom);
    }
    roms_loaded = false;
    fw_cfg = NULL;
}
