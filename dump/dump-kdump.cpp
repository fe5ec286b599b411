// The kdump-compressed dump (disk dump format): headers, notes, the two
// page bitmaps, page descriptors and zlib-compressed page data, written as
// a flattened stream of records or directly into a seekable file.
#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <glib.h>
#include <zlib.h>

#include "dump/dump-internal.h"
#include "util/bufferiszero.h"
#include "util/error.h"

namespace {

constexpr size_t kDiskDumpHeader64 = 464;
constexpr size_t kDiskDumpHeader32 = 452;
constexpr size_t kSubHeader64 = 104;
constexpr size_t kSubHeader32 = 80;
constexpr size_t kPageDescSize = 24;
constexpr size_t kFlatHeaderSize = 4096;
constexpr uint32_t kDumpLevel = 1;
constexpr uint32_t kDumpDhCompressedZlib = 1;

// Little helpers that put a field of the dump's byte order at an offset.

void put32(const GuestDumpState *s, uint8_t *buf, size_t off, uint32_t v)
{
    v = cpu_to_dump32(s, v);
    memcpy(buf + off, &v, 4);
}

void put64(const GuestDumpState *s, uint8_t *buf, size_t off, uint64_t v)
{
    v = cpu_to_dump64(s, v);
    memcpy(buf + off, &v, 8);
}

void put_be64(uint8_t *buf, size_t off, int64_t v)
{
    uint64_t be = GUINT64_TO_BE((uint64_t)v);
    memcpy(buf + off, &be, 8);
}

bool is64(const GuestDumpState *s)
{
    return s->dump_info.d_class == ELFCLASS64;
}

// One write of the file's layout: a record in the flattened stream, or a
// write at its offset in the raw form. 0 or -errno.
int write_buffer(GuestDumpState *s, off_t offset, const void *buf, size_t size)
{
    if (s->kdump_raw) {
        if (lseek(s->fd, offset, SEEK_SET) == (off_t)-1) {
            return -errno;
        }
        return dump_write_fd(s->fd, buf, size);
    }
    uint8_t rec[16];
    put_be64(rec, 0, offset);
    put_be64(rec, 8, (int64_t)size);
    int ret = dump_write_fd(s->fd, rec, sizeof(rec));
    if (ret < 0) {
        return ret;
    }
    return dump_write_fd(s->fd, buf, size);
}

int write_start_flat_header(GuestDumpState *s)
{
    if (s->kdump_raw) {
        return 0;
    }
    uint8_t *hdr = (uint8_t *)g_malloc0(kFlatHeaderSize);
    memcpy(hdr, "makedumpfile", strlen("makedumpfile"));
    put_be64(hdr, 16, 1);  // type
    put_be64(hdr, 24, 1);  // version
    int ret = dump_write_fd(s->fd, hdr, kFlatHeaderSize);
    g_free(hdr);
    return ret;
}

int write_end_flat_header(GuestDumpState *s)
{
    if (s->kdump_raw) {
        return 0;
    }
    uint8_t end[16];
    memset(end, 0xff, sizeof(end));
    return dump_write_fd(s->fd, end, sizeof(end));
}

// Collects the notes in memory; an overflow fails the note writer.
int buf_write_note(const void *buf, size_t size, void *opaque)
{
    GuestDumpState *s = (GuestDumpState *)opaque;
    if (s->note_buf_offset + size > (size_t)s->note_size) {
        return -1;
    }
    memcpy(s->note_buf + s->note_buf_offset, buf, size);
    s->note_buf_offset += size;
    return 0;
}

uint64_t div_round_up(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

void create_header(GuestDumpState *s, Error **errp)
{
    uint32_t block_size = s->dump_info.page_size;
    size_t hdr_size = is64(s) ? kDiskDumpHeader64 : kDiskDumpHeader32;
    size_t sub_size = is64(s) ? kSubHeader64 : kSubHeader32;
    uint8_t *h = (uint8_t *)g_malloc0(hdr_size);
    uint8_t *k = (uint8_t *)g_malloc0(sub_size);
    int ret;

    uint32_t sub_hdr_size = (uint32_t)div_round_up(sub_size + (uint64_t)s->note_size, block_size);
    uint32_t bitmap_blocks = (uint32_t)div_round_up(s->len_dump_bitmap, block_size) * 2;
    uint64_t offset_note = (uint64_t)block_size + sub_size;

    // Disk dump header. The timestamp stays zero; only the machine name of
    // the system identification is filled.
    memcpy(h, "KDUMP   ", 8);
    put32(s, h, 8, 6);
    memcpy(h + 12 + 4 * 65, "Unknown", strlen("Unknown"));
    size_t base = is64(s) ? 424 : 412;
    put32(s, h, base + 0, s->flag_compress & kDumpDhCompressedZlib);
    put32(s, h, base + 4, block_size);
    put32(s, h, base + 8, sub_hdr_size);
    put32(s, h, base + 12, bitmap_blocks);
    put32(s, h, base + 16, s->max_mapnr > UINT32_MAX ? UINT32_MAX : (uint32_t)s->max_mapnr);
    // total_ram_blocks, device_blocks, written_blocks, current_cpu: zero.
    put32(s, h, base + 36, (uint32_t)s->nr_cpus);

    ret = write_buffer(s, 0, h, hdr_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write disk dump header");
        goto out;
    }

    // kdump sub-header.
    {
        uint64_t off_vmci = 0, size_vmci = 0;
        if (s->guest_note) {
            uint32_t name_size, desc_size;
            dump_get_note(s, &name_size, &desc_size);
            if (name_size == sizeof("VMCOREINFO") &&
                !memcmp(s->guest_note + 12, "VMCOREINFO", sizeof("VMCOREINFO"))) {
                off_vmci = offset_note + (uint64_t)s->note_size - s->guest_note_size + 12 +
                           ((name_size + 3) & ~3u);
                size_vmci = desc_size;
            }
        }
        if (is64(s)) {
            put64(s, k, 0, s->dump_info.phys_base);
            put32(s, k, 8, kDumpLevel);
            put32(s, k, 12, 0);
            put64(s, k, 32, off_vmci);
            put64(s, k, 40, size_vmci);
            put64(s, k, 48, offset_note);
            put64(s, k, 56, (uint64_t)s->note_size);
            put64(s, k, 96, s->max_mapnr);
        } else {
            put32(s, k, 0, (uint32_t)s->dump_info.phys_base);
            put32(s, k, 4, kDumpLevel);
            put32(s, k, 8, 0);
            put64(s, k, 20, off_vmci);
            put32(s, k, 28, (uint32_t)size_vmci);
            put64(s, k, 32, offset_note);
            put32(s, k, 40, (uint32_t)s->note_size);
            put64(s, k, 72, s->max_mapnr);
        }
    }
    ret = write_buffer(s, block_size, k, sub_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write kdump sub header");
        goto out;
    }

    // Notes.
    s->note_buf = (uint8_t *)g_malloc0(s->note_size ? (size_t)s->note_size : 1);
    s->note_buf_offset = 0;
    if (!dump_write_elf_notes(s, buf_write_note, s, errp)) {
        goto out;
    }
    ret = write_buffer(s, (off_t)offset_note, s->note_buf, (size_t)s->note_size);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write notes");
        goto out;
    }
    s->offset_dump_bitmap = (off_t)block_size * (1 + sub_hdr_size);
    s->offset_page = (off_t)block_size * (1 + sub_hdr_size + bitmap_blocks);

out:
    g_free(h);
    g_free(k);
}

// Pages of guest RAM in pfn order. A page that blocks cover only in part
// (a block starting or ending inside it, or two blocks sharing it) is
// assembled in a zero-filled buffer, once.
struct PageIter {
    GuestRamBlock *block = nullptr;
    uint64_t pfn = 0;
    bool started = false;
};

bool next_page(GuestDumpState *s, PageIter *it, uint64_t *pfn, const uint8_t **data, uint8_t *scratch)
{
    uint64_t psize = s->dump_info.page_size;
    if (!it->started) {
        it->started = true;
        it->block = s->guest_phys_blocks.head;
        if (!it->block) {
            return false;
        }
        it->pfn = it->block->target_start / psize;
    } else {
        it->pfn++;
    }
    while (it->block && it->pfn * psize >= it->block->target_end) {
        it->block = it->block->next;
        if (it->block) {
            it->pfn = MAX(it->pfn, it->block->target_start / psize);
        }
    }
    if (!it->block) {
        return false;
    }
    *pfn = it->pfn;
    if (!data) {
        return true;
    }
    uint64_t a = it->pfn * psize, b = a + psize;
    GuestRamBlock *blk = it->block;
    if (blk->target_start <= a && b <= blk->target_end) {
        *data = blk->host_addr + (a - blk->target_start);
        return true;
    }
    memset(scratch, 0, psize);
    for (; blk && blk->target_start < b; blk = blk->next) {
        uint64_t lo = MAX(a, blk->target_start), hi = MIN(b, blk->target_end);
        if (lo < hi) {
            memcpy(scratch + (lo - a), blk->host_addr + (lo - blk->target_start), hi - lo);
        }
    }
    *data = scratch;
    return true;
}

int write_bitmap_chunk(GuestDumpState *s, uint64_t chunk, const uint8_t *buf)
{
    size_t bufsize = s->dump_info.page_size;
    off_t off = s->offset_dump_bitmap + (off_t)(chunk * bufsize);
    int ret = write_buffer(s, off, buf, bufsize);
    if (ret < 0) {
        return ret;
    }
    return write_buffer(s, off + (off_t)s->len_dump_bitmap, buf, bufsize);
}

void write_dump_bitmap(GuestDumpState *s, Error **errp)
{
    size_t bufsize = s->dump_info.page_size;
    uint64_t bits_per_chunk = (uint64_t)bufsize * 8;
    uint8_t *buf = (uint8_t *)g_malloc0(bufsize);
    PageIter it;
    uint64_t pfn;
    uint64_t chunk = 0;
    size_t num = 0;
    int ret;

    while (next_page(s, &it, &pfn, nullptr, nullptr)) {
        uint64_t c = pfn / bits_per_chunk;
        while (c > chunk) {
            ret = write_bitmap_chunk(s, chunk, buf);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "dump: failed to set dump_bitmap");
                goto out;
            }
            memset(buf, 0, bufsize);
            chunk++;
        }
        uint64_t bit = pfn % bits_per_chunk;
        buf[bit / 8] |= (uint8_t)(1u << (bit % 8));
        num++;
    }
    if (num) {
        ret = write_bitmap_chunk(s, chunk, buf);
        if (ret < 0) {
            error_setg_errno(errp, -ret, "dump: failed to sync dump_bitmap");
            goto out;
        }
    }
    s->num_dumpable = num;
out:
    g_free(buf);
}

struct WriteCache {
    uint8_t *buf;
    size_t length;  // capacity
    size_t fill;
    off_t offset;   // file offset of buf[0]
};

void cache_init(WriteCache *c, size_t size, off_t offset)
{
    c->buf = (uint8_t *)g_malloc0(size);
    c->length = size;
    c->fill = 0;
    c->offset = offset;
}

void cache_free(WriteCache *c)
{
    g_free(c->buf);
    c->buf = nullptr;
}

int cache_sync(GuestDumpState *s, WriteCache *c)
{
    if (!c->fill) {
        return 0;
    }
    int ret = write_buffer(s, c->offset, c->buf, c->fill);
    if (ret < 0) {
        return ret;
    }
    c->offset += (off_t)c->fill;
    c->fill = 0;
    return 0;
}

int cache_append(GuestDumpState *s, WriteCache *c, const void *data, size_t size)
{
    g_assert(size <= c->length);
    if (c->fill + size > c->length) {
        int ret = cache_sync(s, c);
        if (ret < 0) {
            return ret;
        }
    }
    memcpy(c->buf + c->fill, data, size);
    c->fill += size;
    return 0;
}

void page_desc(const GuestDumpState *s, uint8_t out[kPageDescSize], int64_t offset, uint32_t size,
               uint32_t flags)
{
    memset(out, 0, kPageDescSize);
    put64(s, out, 0, (uint64_t)offset);
    put32(s, out, 8, size);
    put32(s, out, 12, flags);
    // page_flags at 16: zero.
}

void write_dump_pages(GuestDumpState *s, Error **errp)
{
    size_t psize = s->dump_info.page_size;
    WriteCache desc, data;
    cache_init(&desc, 4 * psize, s->offset_page);
    off_t data_offset = s->offset_page + (off_t)(kPageDescSize * s->num_dumpable);
    cache_init(&data, 4 * psize, data_offset);
    uint8_t *scratch = (uint8_t *)g_malloc0(psize);
    uLong bound = compressBound((uLong)psize);
    uint8_t *zbuf = (uint8_t *)g_malloc(bound);
    uint8_t zero_desc[kPageDescSize];
    uint8_t d[kPageDescSize];
    PageIter it;
    uint64_t pfn;
    const uint8_t *page;
    int ret;

    // The zero page, shared by every all-zero page.
    memset(scratch, 0, psize);
    ret = cache_append(s, &data, scratch, psize);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write page data (zero page)");
        goto out;
    }
    page_desc(s, zero_desc, data_offset, (uint32_t)psize, 0);
    data_offset += (off_t)psize;

    while (next_page(s, &it, &pfn, &page, scratch)) {
        if (buffer_is_zero(page, psize)) {
            memcpy(d, zero_desc, sizeof(d));
        } else {
            uLongf zsize = bound;
            bool stored_compressed = false;
            if ((s->flag_compress & DUMP_COMPRESS_ZLIB) &&
                compress2(zbuf, &zsize, page, (uLong)psize, Z_BEST_SPEED) == Z_OK && zsize < psize) {
                stored_compressed = true;
            }
            const uint8_t *src = stored_compressed ? zbuf : page;
            size_t n = stored_compressed ? zsize : psize;
            ret = cache_append(s, &data, src, n);
            if (ret < 0) {
                error_setg_errno(errp, -ret, "dump: failed to write page data");
                goto out;
            }
            page_desc(s, d, data_offset, (uint32_t)n, stored_compressed ? kDumpDhCompressedZlib : 0);
            data_offset += (off_t)n;
        }
        ret = cache_append(s, &desc, d, sizeof(d));
        if (ret < 0) {
            error_setg_errno(errp, -ret, "dump: failed to write page desc");
            goto out;
        }
        __atomic_add_fetch(&s->written_size, (int64_t)psize, __ATOMIC_RELAXED);
    }
    ret = cache_sync(s, &desc);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to sync cache for page_desc");
        goto out;
    }
    ret = cache_sync(s, &data);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to sync cache for page_data");
        goto out;
    }
out:
    g_free(scratch);
    g_free(zbuf);
    cache_free(&desc);
    cache_free(&data);
}

}  // namespace

void dump_create_kdump(GuestDumpState *s, Error **errp)
{
    Error *err = nullptr;
    int ret = write_start_flat_header(s);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write start flat header");
        return;
    }
    create_header(s, &err);
    if (!err) {
        write_dump_bitmap(s, &err);
    }
    if (!err) {
        write_dump_pages(s, &err);
    }
    if (err) {
        error_propagate(errp, err);
        return;
    }
    ret = write_end_flat_header(s);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "dump: failed to write end flat header");
    }
}
