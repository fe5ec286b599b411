// Display surfaces over pixman images, shareable pixel memory, format
// helpers and cursors.
#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "ui/console.h"
#include "ui/vgafont.h"
#include "util/error.h"

namespace {

struct ShareableMemory {
    void *ptr;
    size_t size;
    int fd;
};

// Runs when the last reference to the pixman image goes, and is what ends the life of the mapping
// and the descriptor. An image of no bytes has no mapping, so size 0 skips munmap, but its
// descriptor is open and is closed all the same.
void shareable_destroy(pixman_image_t *, void *data)
{
    ShareableMemory *m = (ShareableMemory *)data;
    if (m->size && munmap(m->ptr, m->size) != 0) {
        error_report("Failed to unmap shared pixel memory: %s", strerror(errno));
    }
    close(m->fd);
    g_free(m);
}

}  // namespace

// On success the caller owns one reference to *image, while *handle is only borrowed:
// shareable_destroy closes it with the image, so a user that needs it longer must duplicate it. On
// failure neither output is written, and each exit undoes the steps before it.
bool yavo_pixman_image_new_shareable(pixman_image_t **image, int *handle, const char *name,
                                     pixman_format_code_t format, int width, int height,
                                     int rowstride_bytes, Error **errp)
{
    (void)name;
    if (!image || !handle) {
        g_critical("%s", !image ? "image != NULL" : "handle != NULL");
        return false;
    }
    if (width < 0 || height < 0) {
        error_setg(errp, "Image dimensions overflow");
        return false;
    }
    if (rowstride_bytes == 0) {
        // A stride of 0 asks for the smallest whole number of 32-bit words, the unit pixman
        // strides are made of. A 24-bit row of 5 pixels has 120 bits; (120 + 31) / 32 gives 4
        // words, so 16 bytes.
        int64_t bits = (int64_t)PIXMAN_FORMAT_BPP(format) * width;
        if (bits + 31 > INT32_MAX) {
            error_setg(errp, "Image dimensions overflow");
            return false;
        }
        rowstride_bytes = (int)((bits + 31) / 32 * 4);
    }
    // Only a stride passed in by the caller can be negative here. It has to go before the cast
    // below, which would turn it into a huge unsigned number.
    if (rowstride_bytes < 0) {
        error_setg(errp, "Image dimensions overflow");
        return false;
    }
    // Both factors are widened first: a stride of 262144 with 16384 rows is 2^32 bytes, which a
    // 32-bit product would wrap to 0.
    uint64_t size = (uint64_t)rowstride_bytes * (uint64_t)height;
    if (height && size / (uint64_t)height != (uint64_t)rowstride_bytes) {
        error_setg(errp, "Image dimensions overflow");
        return false;
    }
    int fd = memfd_create("displaysurface", MFD_CLOEXEC);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Failed to create shared pixel memory");
        return false;
    }
    void *ptr = nullptr;
    // mmap refuses a length of 0, so an empty image keeps a null pointer. It still gets a valid
    // descriptor to hand out.
    if (size) {
        // A new memfd is empty, and touching a mapped page beyond its end raises SIGBUS, so the
        // file is sized before it is used. The bytes added this way read as zero.
        if (ftruncate(fd, (off_t)size) != 0) {
            error_setg_errno(errp, errno, "Failed to size shared pixel memory");
            close(fd);
            return false;
        }
        // MAP_SHARED lets whoever maps the descriptor see the pixels drawn here; a private mapping
        // would keep them in this process.
        ptr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (ptr == MAP_FAILED) {
            error_setg_errno(errp, errno, "Failed to map shared pixel memory");
            close(fd);
            return false;
        }
    }
    // pixman does not free pixel memory it was given. Until the destroy function is set below, a
    // failure has to unmap and close by hand.
    pixman_image_t *img = pixman_image_create_bits(format, width, height, (uint32_t *)ptr, rowstride_bytes);
    if (!img) {
        error_setg(errp, "Failed to allocate image");
        if (size) {
            munmap(ptr, size);
        }
        close(fd);
        return false;
    }
    ShareableMemory *m = g_new0(ShareableMemory, 1);
    m->ptr = ptr;
    m->size = size;
    m->fd = fd;
    pixman_image_set_destroy_function(img, shareable_destroy, m);
    *image = img;
    *handle = fd;
    return true;
}

DisplaySurface *yavo_create_displaysurface(int width, int height)
{
    return yavo_create_displaysurface_from(width, height, PIXMAN_x8r8g8b8, width * 4, nullptr);
}

// With DATA the surface only borrows the pixels, so they must outlive the image, and there is no
// share handle. Without DATA it allocates shareable memory, records its descriptor and sets
// DISPLAYSURFACE_ALLOCATED. An allocation failure never returns to the caller.
DisplaySurface *yavo_create_displaysurface_from(int width, int height, pixman_format_code_t format,
                                                int linesize, uint8_t *data)
{
    DisplaySurface *s = g_new0(DisplaySurface, 1);
    s->share_handle = -1;
    if (data) {
        s->image = pixman_image_create_bits(format, width, height, (uint32_t *)data, linesize);
    } else {
        int handle = -1;
        if (!yavo_pixman_image_new_shareable(&s->image, &handle, "displaysurface", format, width, height,
                                             linesize, &error_abort)) {
            abort();
        }
        s->share_handle = handle;
        s->flags = DISPLAYSURFACE_ALLOCATED;
    }
    assert(s->image);
    return s;
}

// Takes a reference of its own, so the caller keeps and later drops the one it has. No share
// handle is known for such an image, whatever memory lies behind it.
DisplaySurface *yavo_create_displaysurface_pixman(pixman_image_t *image)
{
    DisplaySurface *s = g_new0(DisplaySurface, 1);
    s->share_handle = -1;
    s->image = pixman_image_ref(image);
    return s;
}

DisplaySurface *yavo_create_placeholder_surface(int w, int h, const char *msg)
{
    // Fresh pixel memory is zero: black, with the message in light grey on
    // one centred text row; characters off the surface are clipped.
    static const pixman_color_t fg = {0xAA00, 0xAA00, 0xAA00, 0xFFFF};
    static const pixman_color_t bg = {0, 0, 0, 0xFFFF};
    DisplaySurface *s = yavo_create_displaysurface(w, h);
    int len = (int)strlen(msg);
    // Position in character cells, not pixels. On 640x480 there are 80 columns and 30 rows, so a
    // 20-character message starts at column 30 of row 14. A 100-character one starts at column -10
    // and loses both ends.
    int x = (w / 8 - len) / 2;
    int y = (h / 16 - 1) / 2;
    for (int i = 0; i < len; i++) {
        // The cast keeps characters above 0x7F in the upper half of the font; a signed char would
        // index before its start.
        pixman_image_t *glyph = yavo_pixman_glyph_from_vgafont(16, vgafont16, (uint8_t)msg[i]);
        yavo_pixman_glyph_render(glyph, s->image, &fg, &bg, x + i, y, 8, 16);
        pixman_image_unref(glyph);
    }
    s->flags |= DISPLAYSURFACE_PLACEHOLDER;
    return s;
}

// Expands one character into an 8-bit coverage mask, one byte per pixel, for
// yavo_pixman_glyph_render. A row byte of 0x18 sets pixels 3 and 4 to 0xFF. CH is not checked
// against the font's size, and the caller owns the returned image.
pixman_image_t *yavo_pixman_glyph_from_vgafont(int height, const uint8_t *font, int ch)
{
    pixman_image_t *glyph = pixman_image_create_bits(PIXMAN_a8, 8, height, nullptr, 8);
    uint8_t *data = (uint8_t *)pixman_image_get_data(glyph);
    const uint8_t *rows = font + (uint32_t)ch * (uint32_t)height;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < 8; x++) {
            data[y * 8 + x] = (rows[y] & (0x80 >> x)) ? 0xFF : 0x00;
        }
    }
    return glyph;
}

// X and Y count cells of CW x CH pixels: cell (3, 2) of 8x16 starts at pixel (24, 32). The
// background is copied over the whole cell first, then the foreground is laid on where the glyph
// mask is set; the other order would wipe out the character.
void yavo_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, const pixman_color_t *fgcol,
                              const pixman_color_t *bgcol, int x, int y, int cw, int ch)
{
    pixman_image_t *ifg = pixman_image_create_solid_fill(fgcol);
    pixman_image_t *ibg = pixman_image_create_solid_fill(bgcol);
    pixman_image_composite(PIXMAN_OP_SRC, ibg, nullptr, surface, 0, 0, 0, 0, (int16_t)(cw * x),
                           (int16_t)(ch * y), (uint16_t)cw, (uint16_t)ch);
    pixman_image_composite(PIXMAN_OP_OVER, ifg, glyph, surface, 0, 0, 0, 0, (int16_t)(cw * x),
                           (int16_t)(ch * y), (uint16_t)cw, (uint16_t)ch);
    pixman_image_unref(ifg);
    pixman_image_unref(ibg);
}

// Drops only the surface's reference, so the pixels live on while someone else holds the image.
// For memory allocated here the last reference also closes the share handle; a handle given
// through yavo_displaysurface_set_share_handle is not closed by this call.
void yavo_free_displaysurface(DisplaySurface *surface)
{
    if (!surface) {
        return;
    }
    pixman_image_unref(surface->image);
    g_free(surface);
}

// Allowed once, and only on a surface without a handle. One that allocated its own pixels already
// has one and fails the assertion.
void yavo_displaysurface_set_share_handle(DisplaySurface *surface, int handle, uint32_t offset)
{
    assert(surface->share_handle < 0);
    surface->share_handle = handle;
    surface->share_handle_offset = offset;
}

// Returns 0 when there is no match, which includes 15 and 16 bits in the non-native order. Callers
// must test for it before using the format.
pixman_format_code_t yavo_default_pixman_format(int bpp, bool native_endian)
{
    if (native_endian) {
        switch (bpp) {
        case 15: return PIXMAN_x1r5g5b5;
        case 16: return PIXMAN_r5g6b5;
        case 24: return PIXMAN_r8g8b8;
        case 32: return PIXMAN_x8r8g8b8;
        }
    } else {
        switch (bpp) {
        case 24: return PIXMAN_b8g8r8;
        case 32: return PIXMAN_b8g8r8x8;
        }
    }
    return (pixman_format_code_t)0;
}

// Derives shifts and masks from the channel widths in the format code. Depth leaves out padding
// bits: x8r8g8b8 has 32 bits per pixel but depth 24, and with no alpha bits its amax and amask are
// 0.
PixelFormat yavo_pixelformat_from_pixman(pixman_format_code_t format)
{
    PixelFormat pf = {};
    pf.bits_per_pixel = PIXMAN_FORMAT_BPP(format);
    pf.bytes_per_pixel = pf.bits_per_pixel / 8;
    pf.abits = PIXMAN_FORMAT_A(format);
    pf.rbits = PIXMAN_FORMAT_R(format);
    pf.gbits = PIXMAN_FORMAT_G(format);
    pf.bbits = PIXMAN_FORMAT_B(format);
    pf.depth = pf.abits + pf.rbits + pf.gbits + pf.bbits;
    switch (PIXMAN_FORMAT_TYPE(format)) {
    case PIXMAN_TYPE_ARGB:
        // ARGB and ABGR pack their channels up from bit 0, so each shift is the sum of the widths
        // below it. For r5g6b5 that gives blue 0, green 5 and red 11, hence a red mask of 0xF800.
        pf.ashift = pf.bbits + pf.gbits + pf.rbits;
        pf.rshift = pf.bbits + pf.gbits;
        pf.gshift = pf.bbits;
        pf.bshift = 0;
        break;
    case PIXMAN_TYPE_ABGR:
        pf.ashift = pf.rbits + pf.gbits + pf.bbits;
        pf.bshift = pf.rbits + pf.gbits;
        pf.gshift = pf.rbits;
        pf.rshift = 0;
        break;
    case PIXMAN_TYPE_BGRA:
        // BGRA and RGBA pack down from the top bit, leaving padding or alpha lowest. For b8g8r8x8
        // blue sits at 24, green at 16 and red at 8.
        pf.bshift = pf.bits_per_pixel - pf.bbits;
        pf.gshift = pf.bits_per_pixel - (pf.bbits + pf.gbits);
        pf.rshift = pf.bits_per_pixel - (pf.bbits + pf.gbits + pf.rbits);
        pf.ashift = 0;
        break;
    case PIXMAN_TYPE_RGBA:
        pf.rshift = pf.bits_per_pixel - pf.rbits;
        pf.gshift = pf.bits_per_pixel - (pf.rbits + pf.gbits);
        pf.bshift = pf.bits_per_pixel - (pf.rbits + pf.gbits + pf.bbits);
        pf.ashift = 0;
        break;
    default:
        assert(!"unexpected pixman format type");
    }
    pf.amax = (1u << pf.abits) - 1;
    pf.rmax = (1u << pf.rbits) - 1;
    pf.gmax = (1u << pf.gbits) - 1;
    pf.bmax = (1u << pf.bbits) - 1;
    pf.amask = (uint32_t)pf.amax << pf.ashift;
    pf.rmask = (uint32_t)pf.rmax << pf.rshift;
    pf.gmask = (uint32_t)pf.gmax << pf.gshift;
    pf.bmask = (uint32_t)pf.bmax << pf.bshift;
    return pf;
}

// Turns channel shifts into a pixman type, with ENDIAN 1234 meaning little-endian. A lowest colour
// shift above 0 means that the spare bits are at the bottom: 16, 8, 0 is ARGB and 24, 16, 8 is
// RGBA. Any other byte order picks the type with the channels reversed, and shifts that neither
// rise nor fall strictly give PIXMAN_TYPE_OTHER.
int yavo_pixman_get_type(int rshift, int gshift, int bshift, int endian)
{
    int type = PIXMAN_TYPE_OTHER;
    bool little = endian == 1234;
    if (rshift > gshift && gshift > bshift) {
        type = bshift > 0 ? (little ? PIXMAN_TYPE_RGBA : PIXMAN_TYPE_ABGR)
                          : (little ? PIXMAN_TYPE_ARGB : PIXMAN_TYPE_BGRA);
    } else if (rshift < gshift && gshift < bshift) {
        type = rshift > 0 ? (little ? PIXMAN_TYPE_BGRA : PIXMAN_TYPE_ARGB)
                          : (little ? PIXMAN_TYPE_ABGR : PIXMAN_TYPE_RGBA);
    }
    return type;
}

// Accepts each format that yavo_default_pixman_format can return and refuses its 0. The x8b8g8r8
// and a8b8g8r8 entries of the DRM table are refused too, so a successful DRM lookup does not imply
// acceptance here.
bool yavo_pixman_check_format(pixman_format_code_t format)
{
    switch ((int)format) {
    case PIXMAN_x8r8g8b8:
    case PIXMAN_a8r8g8b8:
    case PIXMAN_b8g8r8x8:
    case PIXMAN_b8g8r8a8:
    case PIXMAN_r8g8b8:
    case PIXMAN_b8g8r8:
    case PIXMAN_x1r5g5b5:
    case PIXMAN_r5g6b5:
        return true;
    }
    return false;
}

namespace {

// The first character lands in the lowest byte: 'X', 'R', '2', '4' gives 0x34325258.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return (uint32_t)(uint8_t)a | (uint32_t)(uint8_t)b << 8 | (uint32_t)(uint8_t)c << 16 | (uint32_t)(uint8_t)d << 24;
}

// Searched in both directions. Keep each value unique in its column, or the first match will hide
// later rows and a round trip will change the format.
const struct {
    uint32_t drm;
    pixman_format_code_t pixman;
} drm_formats[] = {
    {fourcc('X', 'R', '2', '4'), PIXMAN_x8r8g8b8}, {fourcc('A', 'R', '2', '4'), PIXMAN_a8r8g8b8},
    {fourcc('X', 'B', '2', '4'), PIXMAN_x8b8g8r8}, {fourcc('A', 'B', '2', '4'), PIXMAN_a8b8g8r8},
    {fourcc('R', 'G', '2', '4'), PIXMAN_r8g8b8},
};

}  // namespace

// Returns 0 for a code that is not in the table.
pixman_format_code_t yavo_drm_format_to_pixman(uint32_t drm_format)
{
    for (const auto &f : drm_formats) {
        if (f.drm == drm_format) {
            return f.pixman;
        }
    }
    return (pixman_format_code_t)0;
}

uint32_t yavo_pixman_to_drm_format(pixman_format_code_t format)
{
    for (const auto &f : drm_formats) {
        if (f.pixman == format) {
            return f.drm;
        }
    }
    return 0;
}

// Null pixels and stride 0 make pixman allocate the single row and choose its stride, so the
// memory goes with the image.
pixman_image_t *yavo_pixman_linebuf_create(pixman_format_code_t format, int width)
{
    pixman_image_t *image = pixman_image_create_bits(format, width, 1, nullptr, 0);
    assert(image);
    return image;
}

// Copies WIDTH pixels starting at (x, y) of FB to the start of the line buffer, converting to the
// buffer's format on the way. The old contents are overwritten, so one buffer can serve line after
// line.
void yavo_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *fb, int width, int x, int y)
{
    pixman_image_composite(PIXMAN_OP_SRC, fb, nullptr, linebuf, x, y, 0, 0, 0, 0, width, 1);
}

void yavo_pixman_image_unref(pixman_image_t *image)
{
    if (image) {
        pixman_image_unref(image);
    }
}

// Header and pixels share one zeroed block, so a single g_free releases both. Sides over 512
// return null, which callers must check; the cap holds the pixels to 1 MiB. The caller owns the
// first reference.
DisplayCursor *cursor_alloc(uint16_t width, uint16_t height)
{
    if (width > 512 || height > 512) {
        return nullptr;
    }
    size_t pixels = (size_t)width * height;
    DisplayCursor *c = (DisplayCursor *)g_malloc0(sizeof(DisplayCursor) + pixels * sizeof(uint32_t));
    c->width = width;
    c->height = height;
    c->refcount = 1;
    return c;
}

DisplayCursor *cursor_ref(DisplayCursor *c)
{
    c->refcount++;
    return c;
}

// Null is accepted. Once the last reference is dropped the pixels are gone with the header.
void cursor_unref(DisplayCursor *c)
{
    if (c && --c->refcount == 0) {
        g_free(c);
    }
}
