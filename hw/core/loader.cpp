// Raw, uImage, a.out, Intel HEX, gzip and EFI zboot image loaders.
#include "hw/core/loader.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include "system/memory.h"
#include "util/cutils.h"

// Measures the file by seeking to its end, so the path must name something seekable; a pipe fails
// in lseek and gives -1. An empty file is not an error here and returns 0, which leaves callers to
// decide whether that is acceptable.
int64_t get_image_size(const char *filename, Error **errp)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        return -1;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0) {
        // errno is used before close(), because close() may overwrite it.
        error_setg_errno(errp, errno, "lseek failure: %s", filename);
        close(fd);
        return -1;
    }
    close(fd);
    return size;
}

// Loops because read() may deliver fewer bytes than asked for. End of file ends the loop early and
// gives a short count, so callers that need an exact amount must compare the result with size. A
// read error returns -1 even if some bytes have already been stored.
static ssize_t read_full(int fd, void *buf, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t r = read(fd, (uint8_t *)buf + done, size - done);
        if (r < 0) {
            // A signal that interrupts the call before any data arrives is not a failure, so the
            // same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (r == 0) {
            break;
        }
        done += r;
    }
    return (ssize_t)done;
}

// Reads at most size bytes, and addr must have room for that many. A longer file is cut off
// without an error, and a shorter one shows up as a smaller return value.
ssize_t load_image_size(const char *filename, void *addr, size_t size)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t actsize = read_full(fd, addr, size);
    close(fd);
    return actsize;
}

// Checks the file's size before registering it as a ROM at addr, and returns that size. Each
// failure is reported through errp, with the one for an unreadable file already set by
// get_image_size().
ssize_t load_image_targphys_as(const char *filename, hwaddr addr, uint64_t max_sz,
                               GuestAddressSpace *as, Error **errp)
{
    ERRP_GUARD();
    int64_t size = get_image_size(filename, errp);
    if (size < 0) {
        return -1;
    }
    // An empty file is refused here, unlike in load_image_mr(), which accepts it and returns 0.
    if (size == 0) {
        error_setg(errp, "empty file: %s", filename);
        return -1;
    }
    if ((uint64_t)size > max_sz) {
        char *limit = size_to_str(max_sz);
        error_setg(errp, "%s exceeds maximum image size (%s)", filename, limit);
        g_free(limit);
        return -1;
    }
    if (rom_add_file(filename, NULL, addr, -1, false, NULL, as) < 0) {
        error_setg(errp, "could not load '%s' at %llx", filename, (unsigned long long)addr);
        return -1;
    }
    return size;
}

ssize_t load_image_targphys(const char *filename, hwaddr addr, uint64_t max_sz, Error **errp)
{
    return load_image_targphys_as(filename, addr, max_sz, NULL, errp);
}

// Loads a file into a memory region and gives no reason on failure, just -1. The file may fill the
// region exactly but not exceed it.
ssize_t load_image_mr(const char *filename, MemoryRegion *mr)
{
    // Accepts ordinary RAM and regions in ROM-device mode, but rejects RAM that belongs to a
    // device.
    bool readable = (memory_region_is_ram(mr) && !memory_region_is_ram_device(mr)) ||
                    memory_region_is_romd(mr);
    if (!readable) {
        return -1;
    }
    int64_t size = get_image_size(filename, NULL);
    if (size < 0 || (uint64_t)size > memory_region_size(mr)) {
        return -1;
    }
    // An empty file skips the registration and still succeeds with 0.
    if (size > 0 && rom_add_file(filename, NULL, 0, -1, false, mr, NULL) < 0) {
        return -1;
    }
    return size;
}

// ---------------------------------------------------------------------------
// gzip

static void *zalloc(void *x, unsigned items, unsigned size)
{
    // Rounds the request up to a multiple of 16: 5 items of 7 bytes need 35, and (35 + 15) with
    // the low four bits cleared gives 48. The cast makes the product use size_t rather than
    // unsigned.
    size_t n = ((size_t)items * size + 15) & ~(size_t)15;
    return g_malloc(n);
}

static void zfree(void *x, void *addr)
{
    g_free(addr);
}

// Bits of the flag byte in a gzip header. The first four each announce an optional field that
// gunzip() has to step over; a set bit in RESERVED makes it reject the data.
#define HEAD_CRC 2
#define EXTRA_FIELD 4
#define ORIG_NAME 8
#define COMMENT 0x10
#define RESERVED 0xe0
#define DEFLATED 8

// Steps over the gzip header by hand, then inflates the raw deflate data behind it into dst.
// Returns the number of bytes produced, or -1 after printing a message. The optional fields have a
// fixed order in the format (extra, name, comment, header CRC), so the tests below must stay in
// that order.
ssize_t gunzip(void *dst, size_t dstlen, uint8_t *src, size_t srclen)
{
    // The fixed part of a gzip header is 10 bytes, so without optional fields the deflate data
    // starts at index 10.
    size_t i = 10;
    if (srclen < 4) {
        puts("Error: gunzip out of data in header");
        return -1;
    }
    int flags = src[3];
    if (src[2] != DEFLATED || (flags & RESERVED) != 0) {
        puts("Error: Bad gzipped data");
        return -1;
    }
    if ((flags & EXTRA_FIELD) != 0) {
        if (srclen < 12) {
            puts("Error: gunzip out of data in header");
            return -1;
        }
        // The extra field starts with a two-byte little-endian length at 10 and 11, and its
        // content follows at 12. With src[10] = 6 and src[11] = 1 the length is 262 and i becomes
        // 274.
        i = 12 + src[10] + (src[11] << 8);
    }
    if ((flags & ORIG_NAME) != 0) {
        // The name is zero-terminated, and the increment inside the condition leaves i just past
        // the terminator. The bound on i stops the scan if the terminator never comes.
        while (i < srclen && src[i++] != 0) {
        }
    }
    if ((flags & COMMENT) != 0) {
        while (i < srclen && src[i++] != 0) {
        }
    }
    if ((flags & HEAD_CRC) != 0) {
        i += 2;
    }
    // The skips above can move i beyond the input. This test has to come before srclen - i is
    // computed, since that unsigned subtraction would wrap to a huge length.
    if (i >= srclen) {
        puts("Error: gunzip out of data in header");
        return -1;
    }

    z_stream s = {};
    s.zalloc = zalloc;
    s.zfree = zfree;
    // A negative window size tells zlib to expect raw deflate data with no header of its own,
    // which fits because the gzip header has already been skipped.
    int r = inflateInit2(&s, -MAX_WBITS);
    if (r != Z_OK) {
        printf("Error: inflateInit2() returned %d\n", r);
        return -1;
    }
    s.next_in = src + i;
    s.avail_in = (uInt)(srclen - i);
    s.next_out = (Bytef *)dst;
    s.avail_out = (uInt)dstlen;
    // Z_FINISH asks for the whole stream in a single call. If dst is too small zlib returns
    // Z_BUF_ERROR, so oversized output ends as a failure and not as a truncated image.
    r = inflate(&s, Z_FINISH);
    if (r != Z_OK && r != Z_STREAM_END) {
        printf("Error: inflate() returned %d\n", r);
        inflateEnd(&s);
        return -1;
    }
    size_t dstbytes = s.next_out - (unsigned char *)dst;
    inflateEnd(&s);
    return (ssize_t)dstbytes;
}

// On success *buffer receives a new allocation that the caller must release with g_free(), and the
// decompressed size is returned. On failure *buffer is left untouched.
ssize_t load_image_gzipped_buffer(const char *filename, uint64_t max_sz, uint8_t **buffer)
{
    gchar *compressed_data = NULL;
    gsize len = 0;
    if (!g_file_get_contents(filename, &compressed_data, &len, NULL)) {
        return -1;
    }
    ssize_t ret = -1;
    // A file without the gzip magic fails without a message, whereas one that has it but does not
    // decompress is reported on stderr.
    if (len < 2 || (uint8_t)compressed_data[0] != 0x1f || (uint8_t)compressed_data[1] != 0x8b) {
        g_free(compressed_data);
        return -1;
    }
    // The output buffer is allocated at its full limit before decompression, so a generous max_sz
    // from the caller is capped first.
    if (max_sz > LOAD_IMAGE_MAX_GUNZIP_BYTES) {
        max_sz = LOAD_IMAGE_MAX_GUNZIP_BYTES;
    }
    // g_malloc(0) returns NULL, so at least one byte is requested to keep a valid pointer for
    // zlib. The g_realloc() below needs the same care, as a size of 0 would free the block.
    uint8_t *data = (uint8_t *)g_malloc(max_sz ? max_sz : 1);
    ssize_t bytes = gunzip(data, max_sz, (uint8_t *)compressed_data, len);
    if (bytes < 0) {
        fprintf(stderr, "%s: unable to decompress gzipped kernel file\n", filename);
        g_free(data);
    } else {
        *buffer = (uint8_t *)g_realloc(data, bytes ? bytes : 1);
        ret = bytes;
    }
    g_free(compressed_data);
    return ret;
}

// ---------------------------------------------------------------------------
// EFI zboot

ssize_t unpack_efi_zboot_image(uint8_t **buffer, ssize_t *size)
{
    const uint8_t *h = *buffer;
    // The fields read below end at offset 60, so this minimum keeps the copies inside the buffer.
    if (*size < 64) {
        return 0;
    }
    uint32_t mz, zimg, pe_magic;
    int32_t payload_offset, payload_size;
    memcpy(&mz, h, 4);
    memcpy(&zimg, h + 4, 4);
    memcpy(&payload_offset, h + 8, 4);
    memcpy(&payload_size, h + 12, 4);
    char compression[32];
    memcpy(compression, h + 24, 32);
    memcpy(&pe_magic, h + 56, 4);
    if ((mz & 0xffff) != 0x5a4d || zimg != 0x676d697a || pe_magic != 0x818223cd) {
        return 0;
    }
    // The sum is formed in 64 bits because two large 32-bit values would overflow: 0x7fffffff + 1
    // would turn negative and pass the comparison. Negative fields are ruled out first.
    if (payload_offset < 0 || payload_size < 0 ||
        (int64_t)payload_offset + payload_size > *size) {
        fprintf(stderr, "unable to handle corrupt EFI zboot image\n");
        return -1;
    }
    // The comparison includes the terminating zero, so a longer name that merely begins with
    // "gzip" does not match. The field may lack a terminator, which is why the message below
    // limits the printed length to 31.
    if (strncmp(compression, "gzip", sizeof(compression)) != 0) {
        fprintf(stderr, "unable to handle EFI zboot image with \"%.*s\" compression\n",
                (int)sizeof(compression) - 1, compression);
        return -1;
    }
    uint8_t *data = (uint8_t *)g_malloc(LOAD_IMAGE_MAX_GUNZIP_BYTES);
    ssize_t bytes = gunzip(data, LOAD_IMAGE_MAX_GUNZIP_BYTES, *buffer + payload_offset,
                           payload_size);
    if (bytes < 0) {
        fprintf(stderr, "failed to decompress EFI zboot image\n");
        g_free(data);
        return -1;
    }
    // The old buffer can go only now, because gunzip() was reading the payload from it.
    g_free(*buffer);
    *buffer = (uint8_t *)g_realloc(data, bytes ? bytes : 1);
    *size = bytes;
    return bytes;
}

// ---------------------------------------------------------------------------
// uImage

#define IH_MAGIC 0x27051956
#define IH_NMLEN 32
#define IH_OS_LINUX 5
#define IH_OS_VXWORKS 14
#define IH_ARCH_PPC 7
#define IH_ARCH_ARM64 22
#define IH_ARCH_RISCV 26
#define IH_COMP_NONE 0
#define IH_COMP_GZIP 1

// Matches the on-disk header byte for byte: seven 32-bit words, four single bytes and a 32-byte
// name, 64 bytes in total. load_uboot_image() reads the file straight into it, so field order and
// sizes must not change.
typedef struct UImageHeader {
    uint32_t ih_magic;
    uint32_t ih_hcrc;
    uint32_t ih_time;
    uint32_t ih_size;
    uint32_t ih_load;
    uint32_t ih_ep;
    uint32_t ih_dcrc;
    uint8_t ih_os;
    uint8_t ih_arch;
    uint8_t ih_type;
    uint8_t ih_comp;
    uint8_t ih_name[IH_NMLEN];
} UImageHeader;

// The header is stored big-endian. Converting the words in place must come before any of them is
// used; the single-byte fields and the name need no conversion.
static void bswap_uboot_header(UImageHeader *hdr)
{
    hdr->ih_magic = g_ntohl(hdr->ih_magic);
    hdr->ih_hcrc = g_ntohl(hdr->ih_hcrc);
    hdr->ih_time = g_ntohl(hdr->ih_time);
    hdr->ih_size = g_ntohl(hdr->ih_size);
    hdr->ih_load = g_ntohl(hdr->ih_load);
    hdr->ih_ep = g_ntohl(hdr->ih_ep);
    hdr->ih_dcrc = g_ntohl(hdr->ih_dcrc);
}

// Common worker for kernels and RAM disks, selected by image_type. Returns the number of bytes
// registered, after decompression where that applies, or -1. The meaning of loadaddr depends on
// the type: it is an output for a normal kernel, an input for a RAM disk and both for a no-load
// kernel. For kernels, the outputs may already have been written when a later step fails, so they
// count only if the result is not negative.
static ssize_t load_uboot_image(const char *filename, hwaddr *ep, hwaddr *loadaddr,
                                int *is_linux, uint8_t image_type, translate_fn_t translate_fn,
                                void *translate_opaque, GuestAddressSpace *as)
{
    UImageHeader h;
    hwaddr address;
    ssize_t ret = -1;
    // Starts as NULL so that the cleanup at out can free it even when the header was rejected
    // before any allocation.
    uint8_t *data = NULL;

    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (read_full(fd, &h, sizeof(h)) != (ssize_t)sizeof(h)) {
        goto out;
    }
    bswap_uboot_header(&h);
    if (h.ih_magic != IH_MAGIC) {
        goto out;
    }

    if (h.ih_type == image_type) {
        switch (h.ih_type) {
        case IH_TYPE_KERNEL:
            // The blob goes to the translated address, while the caller gets the untranslated one
            // from the header through loadaddr.
            address = h.ih_load;
            if (translate_fn) {
                address = translate_fn(translate_opaque, address);
            }
            if (loadaddr) {
                *loadaddr = h.ih_load;
            }
            break;
        case IH_TYPE_RAMDISK: {
            // RAM disks go in as they are, compressed or not.
            address = loadaddr ? *loadaddr : 0;
            data = (uint8_t *)g_malloc(h.ih_size ? h.ih_size : 1);
            if (read_full(fd, data, h.ih_size) != (ssize_t)h.ih_size) {
                fprintf(stderr, "Error reading file\n");
                goto out;
            }
            rom_add_blob_fixed_as(filename, data, h.ih_size, address, as);
            ret = h.ih_size;
            goto out;
        }
        default:
            fprintf(stderr, "Wrong image type %d, expected %d\n", h.ih_type, image_type);
            goto out;
        }
    } else if (image_type == IH_TYPE_KERNEL && h.ih_type == IH_TYPE_KERNEL_NOLOAD) {
        // A no-load kernel has no fixed address of its own, so the caller must supply one; NULL or
        // -1 means it has none.
        if (!loadaddr || *loadaddr == (hwaddr)-1) {
            fprintf(stderr, "this image format (kernel_noload) cannot be loaded on this "
                            "machine type\n");
            goto out;
        }
        // The payload is placed 64 bytes, one header, past the address supplied, and the entry
        // point in the file counts as an offset from there. With *loadaddr = 0x200000 and ih_ep =
        // 0x10, the image goes to 0x200040 and the entry point becomes 0x200050.
        hwaddr image_load = *loadaddr + sizeof(h);
        h.ih_load = (uint32_t)image_load;
        h.ih_ep += (uint32_t)image_load;
        address = image_load;
        if (translate_fn) {
            address = translate_fn(translate_opaque, address);
        }
        *loadaddr = image_load;
    } else {
        fprintf(stderr, "Wrong image type %d, expected %d\n", h.ih_type, image_type);
        goto out;
    }

    if (h.ih_comp != IH_COMP_NONE && h.ih_comp != IH_COMP_GZIP) {
        fprintf(stderr, "Unable to load u-boot images with compression type %d\n", h.ih_comp);
        goto out;
    }
    if (ep) {
        *ep = h.ih_ep;
    }
    if (is_linux) {
        *is_linux = h.ih_os == IH_OS_LINUX ||
                    (h.ih_os == IH_OS_VXWORKS &&
                     (h.ih_arch == IH_ARCH_ARM64 || h.ih_arch == IH_ARCH_PPC ||
                      h.ih_arch == IH_ARCH_RISCV));
    }

    data = (uint8_t *)g_malloc(h.ih_size ? h.ih_size : 1);
    if (read_full(fd, data, h.ih_size) != (ssize_t)h.ih_size) {
        fprintf(stderr, "Error reading file\n");
        goto out;
    }
    {
        // These variables sit in their own block because C++ does not allow the earlier jumps to
        // out to enter the scope of an initialised variable.
        size_t size = h.ih_size;
        if (h.ih_comp == IH_COMP_GZIP) {
            // data is pointed at the new output buffer before decompression, so the compressed
            // copy is freed here and out frees whatever data holds, on success and failure alike.
            uint8_t *compressed = data;
            data = (uint8_t *)g_malloc(LOAD_UIMAGE_MAX_GUNZIP_BYTES);
            ssize_t bytes = gunzip(data, LOAD_UIMAGE_MAX_GUNZIP_BYTES, compressed, size);
            g_free(compressed);
            if (bytes < 0) {
                fprintf(stderr, "Unable to decompress gzipped image!\n");
                goto out;
            }
            size = bytes;
        }
        rom_add_blob_fixed_as(filename, data, size, address, as);
        ret = (ssize_t)size;
    }
out:
    g_free(data);
    close(fd);
    return ret;
}

ssize_t load_uimage(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                    translate_fn_t translate_fn, void *translate_opaque)
{
    return load_uboot_image(filename, ep, loadaddr, is_linux, IH_TYPE_KERNEL, translate_fn,
                            translate_opaque, NULL);
}

ssize_t load_uimage_as(const char *filename, hwaddr *ep, hwaddr *loadaddr, int *is_linux,
                       translate_fn_t translate_fn, void *translate_opaque,
                       GuestAddressSpace *as)
{
    return load_uboot_image(filename, ep, loadaddr, is_linux, IH_TYPE_KERNEL, translate_fn,
                            translate_opaque, as);
}

ssize_t load_ramdisk_as(const char *filename, hwaddr addr, uint64_t max_sz,
                        GuestAddressSpace *as)
{
    // Passes the address of the local parameter, which load_uboot_image() reads as the destination
    // for a RAM disk.
    return load_uboot_image(filename, NULL, &addr, NULL, IH_TYPE_RAMDISK, NULL, NULL, as);
}

ssize_t load_ramdisk(const char *filename, hwaddr addr, uint64_t max_sz)
{
    return load_ramdisk_as(filename, addr, max_sz, NULL);
}

// ---------------------------------------------------------------------------
// a.out

#define OMAGIC 0407
#define NMAGIC 0410
#define ZMAGIC 0413
#define QMAGIC 0314

// Eight 32-bit words, which lets load_aout() swap the whole header as an array. Adding a field of
// another width would break that loop.
typedef struct AoutHeader {
    uint32_t a_info;
    uint32_t a_text;
    uint32_t a_data;
    uint32_t a_bss;
    uint32_t a_syms;
    uint32_t a_entry;
    uint32_t a_trsize;
    uint32_t a_drsize;
} AoutHeader;

// Reads from the current position of fd, so the caller seeks first and consecutive calls continue
// where the last one stopped. A length of 0 registers no blob and returns 0. The result may be
// shorter than nbytes if the file ends early.
static ssize_t read_targphys(const char *name, int fd, hwaddr dst_addr, size_t nbytes)
{
    uint8_t *buf = (uint8_t *)g_malloc(nbytes ? nbytes : 1);
    ssize_t did = read_full(fd, buf, nbytes);
    if (did > 0) {
        rom_add_blob_fixed("read", buf, did, dst_addr);
    }
    g_free(buf);
    return did;
}

// Loads text and data of an a.out file at addr and returns the bytes read from the file, without
// bss or any alignment gap. The magic number decides where the text starts in the file and whether
// data follows it directly in memory. target_page_size must be a power of two, since it is used as
// a mask.
ssize_t load_aout(const char *filename, hwaddr addr, int max_sz, bool bswap_needed,
                  hwaddr target_page_size)
{
    AoutHeader e;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ssize_t size = read_full(fd, &e, sizeof(e));
    if (size != (ssize_t)sizeof(e)) {
        goto fail;
    }
    // Must happen before the magic number is examined, as a_info is swapped along with the rest.
    if (bswap_needed) {
        uint32_t *w = (uint32_t *)&e;
        for (size_t i = 0; i < sizeof(e) / 4; i++) {
            w[i] = __builtin_bswap32(w[i]);
        }
    }
    {
        // Added in 64 bits so that two large 32-bit sizes cannot wrap and slip under max_sz.
        uint64_t text_data = (uint64_t)e.a_text + e.a_data;
        off_t text_off;
        switch (e.a_info & 0xffff) {
        case ZMAGIC:
            text_off = 1024;
            goto one_piece;
        case QMAGIC:
            // Reading from offset 0 means that the header itself is loaded at addr as the first
            // part of the text.
            text_off = 0;
            goto one_piece;
        case OMAGIC:
            // Text follows the 32-byte header directly.
            text_off = 32;
        one_piece:
            if (text_data > (uint64_t)max_sz) {
                goto fail;
            }
            if (lseek(fd, text_off, SEEK_SET) < 0) {
                goto fail;
            }
            size = read_targphys(filename, fd, addr, text_data);
            if (size < 0) {
                goto fail;
            }
            break;
        case NMAGIC: {
            if (lseek(fd, 32, SEEK_SET) < 0) {
                goto fail;
            }
            // Data starts on the next page boundary after the text. With addr 0x4000, a_text
            // 0x1234 and a page size of 0x1000, the text ends at 0x5234 and the data goes to
            // 0x6000. In the file there is no such gap, so the second read simply continues after
            // the first.
            hwaddr data_addr = (addr + e.a_text + target_page_size - 1) & ~(target_page_size - 1);
            if (data_addr - addr + e.a_data > (uint64_t)max_sz) {
                goto fail;
            }
            size = read_targphys(filename, fd, addr, e.a_text);
            if (size < 0) {
                goto fail;
            }
            ssize_t ret = read_targphys(filename, fd, data_addr, e.a_data);
            if (ret < 0) {
                goto fail;
            }
            size += ret;
            break;
        }
        default:
            goto fail;
        }
    }
    close(fd);
    return size;
fail:
    close(fd);
    return -1;
}

// ---------------------------------------------------------------------------
// Intel HEX

typedef enum HexRecord {
    DATA_RECORD = 0,
    EOF_RECORD,
    EXT_SEG_ADDR_RECORD,
    START_SEG_ADDR_RECORD,
    EXT_LINEAR_ADDR_RECORD,
    START_LINEAR_ADDR_RECORD,
} HexRecord;

#define DATA_FIELD_MAX_LEN 0xff
// Bytes in a record besides its data: one for the count, two for the address, one for the type and
// one for the checksum.
#define LEN_EXCEPT_DATA 0x5

// One record, kept both as raw bytes and as decoded fields. parse_record() fills the fields as
// digits arrive, so they are complete only once the end of the line has been checked.
typedef struct HexLine {
    uint8_t byte_count;
    uint8_t record_type;
    uint8_t data[DATA_FIELD_MAX_LEN];
    uint16_t address;
    uint8_t checksum;
    uint8_t raw[LEN_EXCEPT_DATA + DATA_FIELD_MAX_LEN];
} HexLine;

typedef struct HexParser {
    const char *filename;
    HexLine line;
    uint8_t *bin_buf;
    // Belongs to the caller and is written when a start address record appears; without one it
    // keeps its previous value.
    hwaddr *start_addr;
    // Data bytes over all blocks, gaps not included; -1 marks a failed parse.
    int total_size;
    // Address just past the last data byte, or the new base after an extended address record. A
    // data record that starts elsewhere opens a new block.
    uint32_t next_address_to_write;
    uint32_t current_address;
    // Number of bytes waiting in bin_buf for the block that starts at rom_start_address.
    uint32_t current_rom_index;
    uint32_t rom_start_address;
    GuestAddressSpace *as;
    bool complete;
} HexParser;

// Feeds one hexadecimal digit into the record: count (2 digits), address
// (4), type (2), data (2 per byte), checksum (2). False on a digit too many.
static bool parse_record(HexLine *line, uint8_t *our_checksum, const uint8_t c, uint32_t *index,
                         const bool in_process)
{
    if (!in_process) {
        return false;
    }
    uint32_t idx = *index;
    uint32_t byte_idx = idx / 2;
    // Until the count is known the limit is the largest record.
    uint32_t nbytes = idx >= 2 ? LEN_EXCEPT_DATA + line->raw[0] : LEN_EXCEPT_DATA + DATA_FIELD_MAX_LEN;
    if (byte_idx >= nbytes) {
        return false;
    }
    uint8_t value = (uint8_t)g_ascii_xdigit_value(c);
    if (idx % 2 == 0) {
        // The high digit comes first and assigns the byte, and the low digit is merged in
        // afterwards. The checksum is updated once per full byte.
        line->raw[byte_idx] = (uint8_t)(value << 4);
    } else {
        line->raw[byte_idx] |= value;
        *our_checksum += line->raw[byte_idx];
        // Decode the fields as their bytes complete.
        if (byte_idx == 0) {
            line->byte_count = line->raw[0];
        } else if (byte_idx == 1) {
            // High byte of the address: decoded with the low one.
        } else if (byte_idx == 2) {
            line->address = (uint16_t)((line->raw[1] << 8) | line->raw[2]);
        } else if (byte_idx == 3) {
            line->record_type = line->raw[3];
        } else if (byte_idx < 4u + line->byte_count) {
            // Data occupies the raw indexes from 4 up to 4 + byte_count. With a count of 2 these
            // are 4 and 5, and index 6 falls through to the checksum.
            line->data[byte_idx - 4] = line->raw[byte_idx];
        } else {
            line->checksum = line->raw[byte_idx];
        }
    }
    (*index)++;
    return true;
}

// Acts on one verified record. Data is gathered in bin_buf and registered as a blob when the
// addresses jump, a new base is set or the end record arrives. Returns the running total, or -1
// for a bad record.
static int handle_record_type(HexParser *parser)
{
    HexLine *line = &parser->line;
    switch (line->record_type) {
    case DATA_RECORD:
        // A record carries just the low 16 bits of its address, so the upper half comes from the
        // expected address. With 0x08000010 expected, a line address of 0x0010 continues the block
        // and 0x0020 starts a new one at 0x08000020.
        parser->current_address = (parser->next_address_to_write & 0xffff0000) | line->address;
        // A gap starts a new block.
        if (parser->current_address != parser->next_address_to_write) {
            if (parser->current_rom_index != 0) {
                rom_add_blob_fixed_as(parser->filename, parser->bin_buf,
                                      parser->current_rom_index, parser->rom_start_address,
                                      parser->as);
            }
            parser->rom_start_address = parser->current_address;
            parser->current_rom_index = 0;
        }
        memcpy(parser->bin_buf + parser->current_rom_index, line->data, line->byte_count);
        parser->current_rom_index += line->byte_count;
        parser->total_size += line->byte_count;
        parser->next_address_to_write = parser->current_address + line->byte_count;
        break;
    case EOF_RECORD:
        if (parser->current_rom_index != 0) {
            rom_add_blob_fixed_as(parser->filename, parser->bin_buf, parser->current_rom_index,
                                  parser->rom_start_address, parser->as);
        }
        parser->complete = true;
        return parser->total_size;
    case EXT_SEG_ADDR_RECORD:
    case EXT_LINEAR_ADDR_RECORD:
        if (line->byte_count != 2 && line->address != 0) {
            return -1;
        }
        // Pending bytes belong to the old base and must be registered before the base changes.
        if (parser->current_rom_index != 0) {
            rom_add_blob_fixed_as(parser->filename, parser->bin_buf, parser->current_rom_index,
                                  parser->rom_start_address, parser->as);
        }
        parser->current_rom_index = 0;
        {
            uint32_t v = ((uint32_t)line->data[0] << 8) | line->data[1];
            parser->next_address_to_write =
                line->record_type == EXT_SEG_ADDR_RECORD ? v << 4 : v << 16;
        }
        // Needed because a following record at the start of the new base is not seen as a gap and
        // would leave the old block address in place. A linear value of 0x0800 gives 0x08000000,
        // and a record at 0x0000 then matches it exactly.
        parser->rom_start_address = parser->next_address_to_write;
        break;
    // The four bytes are a segment and an offset, combined as segment * 16 + offset: 12 00 00 34
    // gives 0x12000 + 0x34 = 0x12034.
    case START_SEG_ADDR_RECORD:
        if (line->byte_count != 4 && line->address != 0) {
            return -1;
        }
        *(parser->start_addr) = (((line->data[0] << 8) | line->data[1]) << 4) +
                                ((line->data[2] << 8) | line->data[3]);
        break;
    case START_LINEAR_ADDR_RECORD:
        if (line->byte_count != 4 && line->address != 0) {
            return -1;
        }
        *(parser->start_addr) = ((uint32_t)line->data[0] << 24) | ((uint32_t)line->data[1] << 16) |
                                ((uint32_t)line->data[2] << 8) | line->data[3];
        break;
    default:
        return -1;
    }
    return parser->total_size;
}

static int parse_hex_blob(const char *filename, hwaddr *addr, uint8_t *hex_blob,
                          size_t hex_blob_size, GuestAddressSpace *as)
{
    bool in_process = false;
    uint8_t our_checksum = 0;
    uint32_t record_index = 0;
    HexParser parser = {};
    parser.filename = filename;
    // Each data byte takes two digits in the text, so the text size is always enough for the
    // decoded bytes.
    parser.bin_buf = (uint8_t *)g_malloc(hex_blob_size ? hex_blob_size : 1);
    parser.start_addr = addr;
    parser.as = as;

    // Blobs are registered while parsing is still under way, so the transaction is closed with a
    // success flag that tells whether to keep them.
    rom_transaction_begin();
    for (uint8_t *hex_blob_ptr = hex_blob; hex_blob_ptr < hex_blob + hex_blob_size;
         hex_blob_ptr++) {
        switch (*hex_blob_ptr) {
        case '\r':
        case '\n':
            // Covers blank lines and the second character of a CR LF pair, since the first one has
            // already ended the record.
            if (!in_process) {
                break;
            }
            in_process = false;
            // A record must have exactly the digits its count calls for, so a count of 16 needs (5
            // + 16) * 2 = 42. All its bytes, checksum included, must add up to 0 modulo 256: 03 00
            // 30 00 02 33 7A 1E sums to 0x100, which leaves 0 in the 8-bit total.
            if ((uint32_t)(LEN_EXCEPT_DATA + parser.line.byte_count) * 2 != record_index ||
                our_checksum != 0) {
                parser.total_size = -1;
                goto out;
            }
            if (handle_record_type(&parser) == -1) {
                parser.total_size = -1;
                goto out;
            }
            // Whatever follows the end record is ignored.
            if (parser.complete) {
                goto out;
            }
            break;
        case ':':
            memset(&parser.line, 0, sizeof(HexLine));
            in_process = true;
            record_index = 0;
            our_checksum = 0;
            break;
        case ' ':
        case '\t':
        case '\f':
        case '\v':
            break;
        default:
            if (!g_ascii_isxdigit(*hex_blob_ptr)) {
                parser.total_size = -1;
                goto out;
            }
            // Also fails for digits that appear before a colon has opened a record.
            if (!parse_record(&parser.line, &our_checksum, *hex_blob_ptr, &record_index,
                              in_process)) {
                parser.total_size = -1;
                goto out;
            }
            break;
        }
    }
out:
    g_free(parser.bin_buf);
    rom_transaction_end(parser.total_size != -1);
    return parser.total_size;
}

// Returns the number of data bytes in the file, or -1 if it cannot be read or parsed. An entry
// address is passed back through entry if the file has a start record.
ssize_t load_targphys_hex_as(const char *filename, hwaddr *entry, GuestAddressSpace *as)
{
    gchar *hex_blob = NULL;
    gsize hex_blob_size = 0;
    if (!g_file_get_contents(filename, &hex_blob, &hex_blob_size, NULL)) {
        return -1;
    }
    ssize_t total_size = parse_hex_blob(filename, entry, (uint8_t *)hex_blob, hex_blob_size, as);
    g_free(hex_blob);
    return total_size;
}
