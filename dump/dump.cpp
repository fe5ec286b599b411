// Guest memory dumps: the commands, the global state, the preparation
// shared by every format, the job, and the ELF core writer.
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
#include "system/physmem.h"
#include "system/runstate.h"
#include "util/bql.h"
#include "util/cutils.h"
#include "util/error.h"
#include "yapi/yapi-commands-dump.h"
#include "yapi/yapi-events-dump.h"
#include "yobject/yobject.h"

// Writes a guest memory dump as an ELF core and holds the one global dump state. dump_create_elf
// runs the ELF steps in file order through plain sequential writes with no seeking, so the offsets
// stored in the headers are right only if each later step writes exactly the bytes that were
// planned for it. The GuestDumpState carries the layout, the descriptor and the progress counter
// between the steps. The byte order, filter and note helpers take the same state, and
// dump_read_guest_note has to run before the notes are written, since it fills the guest note and
// enlarges note_size.
GuestDumpState dump_state_global = {.fd = -1, .status = DUMP_STATUS_NONE};

// The status is read by other threads while a detached job runs.
static DumpStatus dump_status_get(const GuestDumpState *s)
{
    // With acquire order, a thread that sees a status also sees what the job wrote before
    // publishing it with release order.
    return __atomic_load_n(&s->status, __ATOMIC_ACQUIRE);
}

bool yavo_system_dump_in_progress(void)
{
    // Only the active state counts, so a dump that completed or failed no longer holds anything
    // up.
    return dump_status_get(&dump_state_global) == DUMP_STATUS_ACTIVE;
}

// ---------------------------------------------------------------------------
// Byte order and file writes

uint16_t cpu_to_dump16(const GuestDumpState *s, uint16_t val)
{
    // Any d_endian other than DUMP_BIG_ENDIAN means little endian. On a little-endian host, 0x1234
    // for a big-endian dump becomes 0x3412, which lies in the file as bytes 12 34.
    return s->dump_info.d_endian == DUMP_BIG_ENDIAN ? GUINT16_TO_BE(val) : GUINT16_TO_LE(val);
}

uint32_t cpu_to_dump32(const GuestDumpState *s, uint32_t val)
{
    return s->dump_info.d_endian == DUMP_BIG_ENDIAN ? GUINT32_TO_BE(val) : GUINT32_TO_LE(val);
}

uint64_t cpu_to_dump64(const GuestDumpState *s, uint64_t val)
{
    return s->dump_info.d_endian == DUMP_BIG_ENDIAN ? GUINT64_TO_BE(val) : GUINT64_TO_LE(val);
}

// Inverse of cpu_to_dump32, for fields read back from the guest note, which is taken to be in the
// dump's byte order.
uint32_t dump_to_cpu32(const GuestDumpState *s, uint32_t val)
{
    return s->dump_info.d_endian == DUMP_BIG_ENDIAN ? GUINT32_FROM_BE(val) : GUINT32_FROM_LE(val);
}

// Returns 0 once the whole buffer is out, or a negative errno. A short write moves the pointer on
// and the loop goes round again; a size of 0 succeeds without calling write. On failure part of
// the buffer may already be in the file.
int dump_write_fd(int fd, const void *buf, size_t size)
{
    const uint8_t *p = (const uint8_t *)buf;
    while (size) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            // Interrupted before any byte was written, so the same pointer and size are tried
            // again.
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        // A write that makes no progress is turned into an error, because looping on it might
        // never end.
        if (n == 0) {
            return -EIO;
        }
        p += n;
        size -= (size_t)n;
    }
    return 0;
}

// Fits dump_write_fd to the note writers' callback type. The errno is reduced to -1 here, which is
// why note errors carry no system reason.
static int fd_write_vmcore(const void *buf, size_t size, void *opaque)
{
    GuestDumpState *s = (GuestDumpState *)opaque;
    return dump_write_fd(s->fd, buf, size) < 0 ? -1 : 0;
}

// ---------------------------------------------------------------------------
// Filters

bool dump_has_filter(const GuestDumpState *s)
{
    // A length of 0 stands for "no filter", so a zero-length range has to be refused before it
    // gets this far.
    return s->filter_area_length > 0;
}

// Returns how many bytes of the block lie in the filter range, or -1 if none do. For a block 0 to
// 0x4000000 and a filter at 0xff000 of length 0x2000, left is 0xff000, right is 0x101000 and the
// result is 0x2000.
int64_t dump_filtered_memblock_size(const GuestRamBlock *block, int64_t filter_area_start,
                                    int64_t filter_area_length)
{
    int64_t size = (int64_t)(block->target_end - block->target_start);
    if (filter_area_length) {
        int64_t left = MAX(filter_area_start, (int64_t)block->target_start);
        int64_t right = MIN(filter_area_start + filter_area_length, (int64_t)block->target_end);
        size = right - left;
        size = size > 0 ? size : -1;
    }
    return size;
}

// Returns an offset into the block, not a guest address, or -1 when block and filter do not
// overlap. Both ranges exclude their end, so a block that ends exactly where the filter begins is
// left out. A block at 0x100000 with a filter from 0x101000 gives 0x1000.
int64_t dump_filtered_memblock_start(const GuestRamBlock *block, int64_t filter_area_start,
                                     int64_t filter_area_length)
{
    if (filter_area_length) {
        if ((int64_t)block->target_end <= filter_area_start ||
            filter_area_start + filter_area_length <= (int64_t)block->target_start) {
            return -1;
        }
        if (filter_area_start > (int64_t)block->target_start) {
            return filter_area_start - (int64_t)block->target_start;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Notes

void dump_get_note(const GuestDumpState *s, uint32_t *name_size, uint32_t *desc_size)
{
    // Both header layouts start with the name and descriptor sizes.
    uint32_t n, d;
    // memcpy avoids an unaligned or aliased read of the byte buffer; the caller must have a
    // guest_note of at least 8 bytes.
    memcpy(&n, s->guest_note, 4);
    memcpy(&d, s->guest_note + 4, 4);
    *name_size = dump_to_cpu32(s, n);
    *desc_size = dump_to_cpu32(s, d);
}

// Sends the notes through f, so the caller decides where the bytes go. The order is fixed: a
// register note for each CPU, then a state note for each CPU, then the guest's own note. A null
// hook skips its group. Only a negative result counts as failure.
bool dump_write_elf_notes(GuestDumpState *s, WriteCoreDumpFunction f, void *opaque, Error **errp)
{
    CPUState *cpu;
    DumpTargetHooks *h = &dump_target_hooks;
    if (h->write_elf_note) {
        CPU_FOREACH(cpu) {
            // The id handed to the note writer starts at 1, so cpu_index 0 becomes 1.
            if (h->write_elf_note(s->dump_info.d_class, f, cpu, cpu->cpu_index + 1, opaque) < 0) {
                error_setg(errp, "dump: failed to write elf notes");
                return false;
            }
        }
    }
    if (h->write_elf_state_note) {
        CPU_FOREACH(cpu) {
            if (h->write_elf_state_note(s->dump_info.d_class, f, cpu, opaque) < 0) {
                error_setg(errp, "dump: failed to write CPU status");
                return false;
            }
        }
    }
    if (s->guest_note && f(s->guest_note, s->guest_note_size, opaque) < 0) {
        error_setg(errp, "dump: failed to write guest note");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// ELF

static void write_elf_header(GuestDumpState *s, Error **errp)
{
    bool is64 = s->dump_info.d_class == ELFCLASS64;
    // e_phnum has 16 bits. From PN_XNUM (0xffff) on it holds that marker, and the real count goes
    // into sh_info of section 0: 70000 headers give 0xffff here and 70000 there.
    uint16_t phnum = s->phdr_num >= PN_XNUM ? PN_XNUM : (uint16_t)s->phdr_num;
    int ret;
    if (is64) {
        Elf64_Ehdr eh;
        memset(&eh, 0, sizeof(eh));
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS64;
        // d_endian is stored unconverted as the EI_DATA byte, so its values have to match the ELF
        // encoding constants.
        eh.e_ident[EI_DATA] = (uint8_t)s->dump_info.d_endian;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = cpu_to_dump16(s, ET_CORE);
        eh.e_machine = cpu_to_dump16(s, (uint16_t)s->dump_info.d_machine);
        eh.e_version = cpu_to_dump32(s, EV_CURRENT);
        eh.e_ehsize = cpu_to_dump16(s, sizeof(eh));
        eh.e_phoff = cpu_to_dump64(s, s->phdr_offset);
        eh.e_phentsize = cpu_to_dump16(s, sizeof(Elf64_Phdr));
        eh.e_phnum = cpu_to_dump16(s, phnum);
        eh.e_shoff = cpu_to_dump64(s, s->shdr_offset);
        eh.e_shentsize = cpu_to_dump16(s, sizeof(Elf64_Shdr));
        eh.e_shnum = cpu_to_dump16(s, (uint16_t)s->shdr_num);
        // The string table is the last section, the same slot write_elf_section_headers fills.
        eh.e_shstrndx = cpu_to_dump16(s, (uint16_t)(s->shdr_num - 1));
        ret = dump_write_fd(s->fd, &eh, sizeof(eh));
    } else {
        Elf32_Ehdr eh;
        memset(&eh, 0, sizeof(eh));
        memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = (uint8_t)s->dump_info.d_endian;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = cpu_to_dump16(s, ET_CORE);
        eh.e_machine = cpu_to_dump16(s, (uint16_t)s->dump_info.d_machine);
        eh.e_version = cpu_to_dump32(s, EV_CURRENT);
        eh.e_ehsize = cpu_to_dump16(s, sizeof(eh));
        eh.e_phoff = cpu_to_dump32(s, (uint32_t)s->phdr_offset);
        eh.e_phentsize = cpu_to_dump16(s, sizeof(Elf32_Phdr));
        eh.e_phnum = cpu_to_dump16(s, phnum);
        eh.e_shoff = cpu_to_dump32(s, (uint32_t)s->shdr_offset);
        eh.e_shentsize = cpu_to_dump16(s, sizeof(Elf32_Shdr));
        eh.e_shnum = cpu_to_dump16(s, (uint16_t)s->shdr_num);
        eh.e_shstrndx = cpu_to_dump16(s, (uint16_t)(s->shdr_num - 1));
        ret = dump_write_fd(s->fd, &eh, sizeof(eh));
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write elf header");
    }
}

// Builds the whole table in memory and writes it in one go: entry 0 is the null section,
// architecture sections follow if there are any, and the string table header comes last.
static void write_elf_section_headers(GuestDumpState *s, Error **errp)
{
    bool is64 = s->dump_info.d_class == ELFCLASS64;
    size_t shdr_size = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    size_t len = shdr_size * s->shdr_num;
    // Zeroed, so entry 0 is a valid null section and fields not set below read as 0.
    uint8_t *buf = (uint8_t *)g_malloc0(len);

    // Entry 0 carries the program header count under extended numbering.
    if (s->phdr_num >= PN_XNUM) {
        if (is64) {
            ((Elf64_Shdr *)buf)->sh_info = cpu_to_dump32(s, s->phdr_num);
        } else {
            ((Elf32_Shdr *)buf)->sh_info = cpu_to_dump32(s, s->phdr_num);
        }
    }
    // More than two entries means there are sections besides the null one and the string table;
    // the hook fills them in from entry 1.
    if (s->shdr_num > 2 && s->dump_info.arch_sections_write_hdr_fn) {
        if (!s->dump_info.arch_sections_write_hdr_fn(s, buf + shdr_size)) {
            error_setg(errp, "dump: failed to write section headers");
            g_free(buf);
            return;
        }
    }
    // The string table: ".shstrtab" is its own first name.
    uint32_t name = (uint32_t)s->string_table_buf->len;
    // sizeof counts the closing NUL, so ten bytes are added. This must come before sh_size is
    // taken from the length below and before dump_create_elf writes the table.
    g_array_append_vals(s->string_table_buf, ".shstrtab", sizeof(".shstrtab"));
    uint8_t *last = buf + shdr_size * (s->shdr_num - 1);
    // The string table sits directly behind the architecture section data, as dump_create_elf
    // writes it.
    uint64_t offset = s->section_offset + s->elf_section_data_size;
    if (is64) {
        Elf64_Shdr *sh = (Elf64_Shdr *)last;
        sh->sh_name = cpu_to_dump32(s, name);
        sh->sh_type = cpu_to_dump32(s, SHT_STRTAB);
        sh->sh_offset = cpu_to_dump64(s, offset);
        sh->sh_size = cpu_to_dump64(s, s->string_table_buf->len);
    } else {
        Elf32_Shdr *sh = (Elf32_Shdr *)last;
        sh->sh_name = cpu_to_dump32(s, name);
        sh->sh_type = cpu_to_dump32(s, SHT_STRTAB);
        sh->sh_offset = cpu_to_dump32(s, (uint32_t)offset);
        sh->sh_size = cpu_to_dump32(s, s->string_table_buf->len);
    }
    int ret = dump_write_fd(s->fd, buf, len);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write section headers");
    }
    g_free(buf);
}

// One PT_NOTE header covers all notes together, so note_size must equal what dump_write_elf_notes
// really writes.
static void write_elf_phdr_note(GuestDumpState *s, Error **errp)
{
    int ret;
    if (s->dump_info.d_class == ELFCLASS64) {
        Elf64_Phdr ph;
        memset(&ph, 0, sizeof(ph));
        ph.p_type = cpu_to_dump32(s, PT_NOTE);
        ph.p_offset = cpu_to_dump64(s, s->note_offset);
        ph.p_filesz = cpu_to_dump64(s, (uint64_t)s->note_size);
        ph.p_memsz = cpu_to_dump64(s, (uint64_t)s->note_size);
        ret = dump_write_fd(s->fd, &ph, sizeof(ph));
    } else {
        Elf32_Phdr ph;
        memset(&ph, 0, sizeof(ph));
        ph.p_type = cpu_to_dump32(s, PT_NOTE);
        ph.p_offset = cpu_to_dump32(s, (uint32_t)s->note_offset);
        ph.p_filesz = cpu_to_dump32(s, (uint32_t)s->note_size);
        ph.p_memsz = cpu_to_dump32(s, (uint32_t)s->note_size);
        ret = dump_write_fd(s->fd, &ph, sizeof(ph));
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write program header table");
    }
}

// Finds where a mapping's first byte lies in the file and how many of its bytes are there. An
// offset of -1 with size 0 means the file holds none of it. With memory_offset 0xc4 and a first
// block at 0, physical address 0x100000 lands at 0x1000c4.
void dump_get_offset_range(GuestDumpState *s, const GuestMapping *mapping, hwaddr *p_offset,
                           hwaddr *p_filesz)
{
    hwaddr phys_addr = mapping->phys_addr;
    uint64_t size = mapping->length;
    hwaddr offset = (hwaddr)-1;
    hwaddr filesz = 0;

    if (dump_has_filter(s)) {
        if ((int64_t)phys_addr < s->filter_area_begin ||
            (int64_t)phys_addr >= s->filter_area_begin + s->filter_area_length) {
            *p_offset = (hwaddr)-1;
            *p_filesz = 0;
            return;
        }
    }
    // Counts the file bytes of the blocks passed so far. The walk must skip and clip blocks just
    // as write_elf_memory does, or every later offset would be off.
    hwaddr running = s->memory_offset;
    for (GuestRamBlock *block = s->guest_phys_blocks.head; block; block = block->next) {
        hwaddr start = block->target_start;
        hwaddr end = block->target_end;
        if (dump_has_filter(s)) {
            if ((int64_t)start >= s->filter_area_begin + s->filter_area_length ||
                (int64_t)end <= s->filter_area_begin) {
                continue;
            }
            if ((int64_t)start < s->filter_area_begin) {
                start = (hwaddr)s->filter_area_begin;
            }
            if ((int64_t)end > s->filter_area_begin + s->filter_area_length) {
                end = (hwaddr)(s->filter_area_begin + s->filter_area_length);
            }
        }
        if (phys_addr >= start && phys_addr < end) {
            offset = running + (phys_addr - start);
            // A mapping that runs past the clipped block is cut at its end; the header's p_memsz
            // still carries the full length.
            filesz = MIN(end - phys_addr, size);
            break;
        }
        running += end - start;
    }
    g_assert(filesz <= size);
    *p_offset = offset;
    *p_filesz = filesz;
}

static void write_elf_phdr_loads(GuestDumpState *s, Error **errp)
{
    // phdr_num includes the note header, hence one less for the loads. The bound keeps the table
    // from growing over the notes that follow it.
    uint32_t max_index = s->phdr_num - 1;
    uint32_t index = 0;
    for (GuestMapping *m = s->list.head; m && index < max_index; m = m->next, index++) {
        hwaddr offset, filesz;
        dump_get_offset_range(s, m, &offset, &filesz);
        // Mappings with no virtual address use the physical one, so a debugger can read memory by
        // physical address.
        hwaddr vaddr = m->virt_addr ? m->virt_addr : m->phys_addr;
        int ret;
        if (s->dump_info.d_class == ELFCLASS64) {
            Elf64_Phdr ph;
            memset(&ph, 0, sizeof(ph));
            ph.p_type = cpu_to_dump32(s, PT_LOAD);
            ph.p_offset = cpu_to_dump64(s, offset);
            ph.p_paddr = cpu_to_dump64(s, m->phys_addr);
            ph.p_filesz = cpu_to_dump64(s, filesz);
            ph.p_memsz = cpu_to_dump64(s, m->length);
            ph.p_vaddr = cpu_to_dump64(s, vaddr);
            ret = dump_write_fd(s->fd, &ph, sizeof(ph));
        } else {
            Elf32_Phdr ph;
            memset(&ph, 0, sizeof(ph));
            ph.p_type = cpu_to_dump32(s, PT_LOAD);
            ph.p_offset = cpu_to_dump32(s, (uint32_t)offset);
            ph.p_paddr = cpu_to_dump32(s, (uint32_t)m->phys_addr);
            ph.p_filesz = cpu_to_dump32(s, (uint32_t)filesz);
            ph.p_memsz = cpu_to_dump32(s, (uint32_t)m->length);
            ph.p_vaddr = cpu_to_dump32(s, (uint32_t)vaddr);
            ret = dump_write_fd(s->fd, &ph, sizeof(ph));
        }
        if (ret < 0) {
            error_setg_errno(errp, -ret, "dump: failed to write program header table");
            return;
        }
    }
}

// Writes the filtered part of each block back to back in list order, the layout
// dump_get_offset_range assumes.
static void write_elf_memory(GuestDumpState *s, Error **errp)
{
    for (GuestRamBlock *block = s->guest_phys_blocks.head; block; block = block->next) {
        int64_t start = dump_filtered_memblock_start(block, s->filter_area_begin, s->filter_area_length);
        if (start == -1) {
            continue;
        }
        int64_t size = dump_filtered_memblock_size(block, s->filter_area_begin, s->filter_area_length);
        if (size <= 0) {
            continue;
        }
        const uint8_t *p = block->host_addr + start;
        int64_t page = s->dump_info.page_size;
        int64_t done = 0;
        while (done < size) {
            // Going page by page lets the progress counter move during a large block; the last
            // piece may be shorter than a page.
            int64_t n = MIN(page, size - done);
            int ret = dump_write_fd(s->fd, p + done, (size_t)n);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "dump: failed to save memory");
                return;
            }
            done += n;
            // Atomic because progress can be read from another thread; relaxed is enough for a
            // counter that guards no other data.
            __atomic_add_fetch(&s->written_size, n, __ATOMIC_RELAXED);
        }
    }
}

static void write_elf_section_data(GuestDumpState *s, Error **errp)
{
    if (!s->elf_section_data_size) {
        return;
    }
    // Without a hook the zeroed buffer is still written in full, which keeps the string table at
    // its announced offset.
    uint8_t *buf = (uint8_t *)g_malloc0(s->elf_section_data_size);
    int ret = s->dump_info.arch_sections_write_fn ? s->dump_info.arch_sections_write_fn(s, buf) : 0;
    if (ret) {
        // The hook may report an errno with either sign.
        error_setg_errno(errp, ret < 0 ? -ret : ret, "dump: failed to get arch section data");
        g_free(buf);
        return;
    }
    ret = dump_write_fd(s->fd, buf, s->elf_section_data_size);
    g_free(buf);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write architecture section data");
    }
}

// Runs the steps in file order: ELF header, section headers, program headers, notes, memory,
// section data, string table. The first error stops the rest and leaves a partial file.
void dump_create_elf(GuestDumpState *s, Error **errp)
{
    // A local error lets each step test for failure even when the caller passes a null errp.
    Error *err = nullptr;
    write_elf_header(s, &err);
    // 65279 is the last count below SHN_LORESERVE (0xff00), where ordinary section numbers end.
    if (!err && s->shdr_num > 65279) {
        error_setg_errno(&err, EINVAL, "dump: too many architecture defined sections");
    }
    if (!err) {
        write_elf_section_headers(s, &err);
    }
    if (!err) {
        write_elf_phdr_note(s, &err);
    }
    if (!err) {
        write_elf_phdr_loads(s, &err);
    }
    if (!err) {
        dump_write_elf_notes(s, fd_write_vmcore, s, &err);
    }
    if (!err) {
        write_elf_memory(s, &err);
    }
    if (!err) {
        write_elf_section_data(s, &err);
    }
    if (!err) {
        // Written last, since its content is complete only after write_elf_section_headers has
        // added a name.
        int ret = dump_write_fd(s->fd, s->string_table_buf->data, s->string_table_buf->len);
        if (ret < 0) {
            error_setg_errno(&err, -ret, "dump: failed to write string table data");
        }
    }
    error_propagate(errp, err);
}

// ---------------------------------------------------------------------------
// The guest's VMCOREINFO note

static bool no_vmcoreinfo_device(VmcoreinfoNote *)
{
    // Returning false makes dump_read_guest_note leave at once, so guest_note keeps its value and
    // no warning is printed.
    return false;
}

// Stand-in until the "vmcoreinfo" device lands: no device.
DumpVmcoreinfoHooks dump_vmcoreinfo_hooks = {no_vmcoreinfo_device};

// Needs a guest_note whose sizes dump_read_guest_note has already checked. A note under another
// name is left alone and phys_base stays as it was.
void dump_get_phys_base_from_vmcoreinfo(GuestDumpState *s)
{
    uint32_t name_size, desc_size;
    dump_get_note(s, &name_size, &desc_size);
    // sizeof includes the NUL, so the name size must be 11; padded to 12, it puts the descriptor
    // at byte 24.
    if (name_size != sizeof("VMCOREINFO") ||
        memcmp(s->guest_note + 12, "VMCOREINFO", sizeof("VMCOREINFO"))) {
        return;
    }
    // The descriptor follows the padded name; the buffer is one byte larger
    // than the note, and the note fits it (checked when it was read).
    size_t desc_off = 12 + ((name_size + 3) & ~3u);
    char *text = g_strndup((const char *)s->guest_note + desc_off, desc_size);
    if (s->dump_info.d_machine == EM_X86_64) {
        char **lines = g_strsplit(text, "\n", -1);
        const char *prefix = "NUMBER(phys_base)=";
        for (char **l = lines; *l; l++) {
            if (g_str_has_prefix(*l, prefix)) {
                const char *value = *l + strlen(prefix);
                uint64_t v;
                if (yavo_strtou64(value, nullptr, 16, &v) < 0) {
                    warn_report("failed to parse %s in VMCOREINFO: '%s'", prefix, value);
                } else {
                    s->dump_info.phys_base = v;
                }
                // Only the first matching line is used, even when its value fails to parse.
                break;
            }
        }
        g_strfreev(lines);
    }
    g_free(text);
}

// Fetches the guest's note if there is one. Each problem only warns and returns, so the dump goes
// on without the note.
void dump_read_guest_note(GuestDumpState *s)
{
    VmcoreinfoNote vi = {};
    if (!dump_vmcoreinfo_hooks.find || !dump_vmcoreinfo_hooks.find(&vi)) {
        return;
    }
    if (!vi.has_note) {
        warn_report("guest note is not present");
        return;
    }
    // 12 bytes is the fixed ELF note header of three 32-bit words; the upper limit of 1 MiB bounds
    // the allocation below.
    if (vi.size < 12 || vi.size > 1u << 20) {
        warn_report("guest note size is invalid: %u", vi.size);
        return;
    }
    if (vi.format != VMCOREINFO_FORMAT_ELF) {
        warn_report("guest note format is unsupported: %u", vi.format);
        return;
    }
    s->guest_note = (uint8_t *)g_malloc0(vi.size + 1);
    if (address_space_read(&address_space_memory, vi.paddr, MEMTXATTRS_UNSPECIFIED, s->guest_note, vi.size) != MEMTX_OK) {
        // Unreadable: treated as a malformed note.
        warn_report("Invalid guest note header");
        g_free(s->guest_note);
        s->guest_note = nullptr;
        return;
    }
    uint32_t name_size, desc_size;
    dump_get_note(s, &name_size, &desc_size);
    // Name and descriptor are each padded to 4 bytes: sizes 11 and 100 give 12 + 12 + 100 = 124.
    // The sum is 64-bit because a size near 4 GiB would wrap in 32 bits and pass the check against
    // vi.size.
    uint64_t note_size = 12 + (((uint64_t)name_size + 3) & ~3ull) + (((uint64_t)desc_size + 3) & ~3ull);
    s->guest_note_size = (size_t)note_size;
    if (name_size > 1u << 20 || desc_size > 1u << 20 || note_size > vi.size) {
        warn_report("Invalid guest note header");
        g_free(s->guest_note);
        s->guest_note = nullptr;
        s->guest_note_size = 0;
        return;
    }
    dump_get_phys_base_from_vmcoreinfo(s);
    // Widens the note segment by the bytes dump_write_elf_notes will add for this note.
    s->note_size += (ssize_t)s->guest_note_size;
}
