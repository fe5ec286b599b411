// "virtio-gpu-device", the 2D virtio GPU: the control queue with its
// command loop, responses and fences; resources (images with a pixel
// format, backed by guest memory the guest attaches); transfers, flushes
// and scanouts that show a resource's image on a head without copying; the
// cursor queue; reset and saved state. Blob resources are refused: this
// host maps no blob memory.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/display/virtio-gpu.h"
#include "hw/virtio/virtio-vmstate.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"
#include "system/cpus.h"
#include "util/aio.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "yom/object.h"

// Executes the guest's control and cursor queues against a list of resources and shows them on
// consoles. A queue kick only schedules a bottom half; there handle_ctrl moves elements into cmdq
// and virtio_gpu_process_cmdq runs them in order. A handler sends its own reply or sets
// cmd->error, and the dispatcher answers whatever is still open. While renderer_blocked is set,
// unanswered commands wait in cmdq, or in fenceq if fenced, until gl_flushed. reslist, hostmem and
// nr_resources have to change together, and scanout_bitmask has to mirror the heads' resource_id,
// because destroying a resource relies on it.
#define VIRTIO_GPU_LOG(...) yavo_log_mask(LOG_GUEST_ERROR, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Request layouts

namespace {

struct ResourceCreate2d {
    virtio_gpu_ctrl_hdr hdr;
    uint32_t resource_id, format, width, height;
};
struct ResourceUnref {
    virtio_gpu_ctrl_hdr hdr;
    uint32_t resource_id, padding;
};
struct SetScanout {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    uint32_t scanout_id, resource_id;
};
struct ResourceFlush {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    uint32_t resource_id, padding;
};
struct TransferToHost2d {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_rect r;
    uint64_t offset;
    uint32_t resource_id, padding;
};
struct AttachBacking {
    virtio_gpu_ctrl_hdr hdr;
    uint32_t resource_id, nr_entries;
};
// In an attach request nr_entries of these follow directly after the AttachBacking structure, each
// naming one range of guest memory.
struct MemEntry {
    uint64_t addr;
    uint32_t length, padding;
};
struct GetEdid {
    virtio_gpu_ctrl_hdr hdr;
    uint32_t scanout, padding;
};
struct RespDisplayInfo {
    virtio_gpu_ctrl_hdr hdr;
    uint8_t pmodes[VIRTIO_GPU_MAX_SCANOUTS * 24];
};
struct RespEdid {
    virtio_gpu_ctrl_hdr hdr;
    uint32_t size, padding;
    uint8_t edid[1024];
};
// The header is 24 bytes and a rectangle 16, so SetScanout is 24 + 16 + 8 = 48 and
// TransferToHost2d is 24 + 16 + 8 + 8 = 56. RespDisplayInfo is 24 plus 16 heads of 24 bytes, 408.
// Padding slipped in by the compiler would shift fields against the guest's bytes, and the build
// stops here if that happens.
static_assert(sizeof(ResourceCreate2d) == 40 && sizeof(SetScanout) == 48 && sizeof(ResourceFlush) == 48 &&
                  sizeof(TransferToHost2d) == 56 && sizeof(AttachBacking) == 32 && sizeof(MemEntry) == 16 &&
                  sizeof(RespDisplayInfo) == 408 && sizeof(RespEdid) == 1056,
              "request layouts");

}  // namespace

// Copies a request structure out of the element's device-readable buffers;
// false (and the command refused) when the buffers hold fewer bytes.
static bool fill_cmd(VirtioGpuCommand *cmd, void *out, size_t size, const char *func)
{
    // iov_to_buf gathers the bytes across scattered buffers and returns how many it copied. A
    // request longer than the structure passes and the surplus is ignored, which is how the entry
    // list behind an attach request gets through.
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, 0, out, size);
    if (s != size) {
        VIRTIO_GPU_LOG("%s: command size incorrect %zu vs %zu\n", func, s, size);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    return true;
}
// Returns from the enclosing function, so it fits only void handlers with a variable named cmd,
// and has to come before the handler allocates anything.
#define FILL_CMD(out)                                           \
    do {                                                        \
        if (!fill_cmd(cmd, &(out), sizeof(out), __func__)) {    \
            return;                                             \
        }                                                       \
    } while (0)

// ---------------------------------------------------------------------------
// Formats and lookups

pixman_format_code_t virtio_gpu_get_pixman_format(uint32_t virtio_gpu_format)
{
    // The accepted formats all have 32 bits per pixel. The width * 4 strides and size limits in
    // creation and loading, and the cursor copy, depend on that, so a format of another depth
    // cannot simply be added here.
    switch (virtio_gpu_format) {
    case 1: return PIXMAN_a8r8g8b8;
    case 2: return PIXMAN_x8r8g8b8;
    case 3: return PIXMAN_b8g8r8a8;
    case 4: return PIXMAN_b8g8r8x8;
    case 67: return PIXMAN_a8b8g8r8;
    case 68: return PIXMAN_r8g8b8x8;
    case 121: return PIXMAN_r8g8b8a8;
    case 134: return PIXMAN_x8b8g8r8;
    }
    // Zero is no pixman format; callers test for it to refuse what the host cannot show.
    return (pixman_format_code_t)0;
}

VirtioGpuResource *virtio_gpu_find_resource(VirtioGpuState *g, uint32_t resource_id)
{
    // Creation and loading both refuse an id that is already listed, so the first match is the
    // sole one. Id 0 is never in the list.
    for (VirtioGpuResource *res = g->reslist; res; res = res->next) {
        if (res->resource_id == resource_id) return res;
    }
    return nullptr;
}

static VirtioGpuResource *virtio_gpu_find_check_resource(VirtioGpuState *g, uint32_t resource_id,
                                                         bool require_backing, const char *caller,
                                                         uint32_t *error)
{
    VirtioGpuResource *res = virtio_gpu_find_resource(g, resource_id);
    if (!res) {
        VIRTIO_GPU_LOG("%s: invalid resource specified %d\n", caller, resource_id);
        if (error) *error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return nullptr;
    }
    // Attaching zero entries leaves iov null, so such a resource counts as having no backing here.
    if (require_backing && (!res->iov || (!res->image && !res->blob))) {
        VIRTIO_GPU_LOG("%s: no backing storage %d\n", caller, resource_id);
        if (error) *error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return nullptr;
    }
    return res;
}

// ---------------------------------------------------------------------------
// Responses

static void virtio_gpu_ctrl_response(VirtioGpuState *g, VirtioGpuCommand *cmd, virtio_gpu_ctrl_hdr *resp,
                                     size_t resp_len)
{
    // The fence id and context are echoed so that the guest can tell which of its fences has
    // completed.
    if (cmd->cmd_hdr.flags & VIRTIO_GPU_FLAG_FENCE) {
        resp->flags |= VIRTIO_GPU_FLAG_FENCE;
        resp->fence_id = cmd->cmd_hdr.fence_id;
        resp->ctx_id = cmd->cmd_hdr.ctx_id;
    }
    size_t s = iov_from_buf(cmd->elem.in_sg, cmd->elem.in_num, 0, resp, resp_len);
    if (s != resp_len) {
        VIRTIO_GPU_LOG("%s: response size incorrect %zu vs %zu\n", __func__, s, resp_len);
    }
    // The element goes back to the guest even when its reply buffer was too small, with the length
    // that did fit. Holding it back would leave the guest waiting for this descriptor.
    virtqueue_push(cmd->vq, &cmd->elem, (unsigned)s);
    virtio_notify(VIRTIO_DEVICE(g), cmd->vq);
    // Tells the dispatcher not to send a second reply, and virtio_gpu_process_cmdq that it can
    // free the command.
    cmd->finished = true;
}

static void virtio_gpu_ctrl_response_nodata(VirtioGpuState *g, VirtioGpuCommand *cmd, uint32_t type)
{
    virtio_gpu_ctrl_hdr resp = {};
    resp.type = type;
    virtio_gpu_ctrl_response(g, cmd, &resp, sizeof resp);
}

// ---------------------------------------------------------------------------
// Display information and EDID

static void virtio_gpu_get_display_info(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    // The whole structure is sent to the guest, so it starts zeroed: slots that are not filled in
    // must not carry old stack contents.
    RespDisplayInfo info = {};
    virtio_gpu_base_fill_display_info(&g->parent_obj, info.pmodes);
    info.hdr.type = VIRTIO_GPU_RESP_OK_DISPLAY_INFO;
    virtio_gpu_ctrl_response(g, cmd, &info.hdr, sizeof info);
}

static void virtio_gpu_get_edid(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    GetEdid get;
    FILL_CMD(get);
    // The head number comes from the guest and selects a head in the EDID generator, so it is
    // bounded by the configured heads first.
    if (get.scanout >= g->parent_obj.conf.max_outputs) {
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    RespEdid *edid = g_new0(RespEdid, 1);
    // The reply goes out at its full 1056 bytes whatever the EDID's length; size tells the guest
    // how much of the array counts.
    edid->size = virtio_gpu_base_generate_edid(&g->parent_obj, (int)get.scanout, edid->edid);
    edid->hdr.type = VIRTIO_GPU_RESP_OK_EDID;
    virtio_gpu_ctrl_response(g, cmd, &edid->hdr, sizeof *edid);
    g_free(edid);
}

// ---------------------------------------------------------------------------
// Guest backing

static void virtio_gpu_cleanup_mapping_iov(VirtioGpuState *g, struct iovec *iov, uint32_t count)
{
    // Unmaps the first count pieces and frees the array, so a half-built mapping can be undone by
    // passing the number of pieces done so far. A null array with count 0 is fine. The pieces were
    // mapped for reading, hence false for the write direction.
    GuestAddressSpace *as = VIRTIO_DEVICE(g)->dma_as;
    for (uint32_t i = 0; i < count; i++) {
        address_space_unmap(as, iov[i].iov_base, iov[i].iov_len, false, iov[i].iov_len);
    }
    g_free(iov);
}

// Drops a resource's backing and gives back what its pieces counted.
static void virtio_gpu_cleanup_mapping(VirtioGpuState *g, VirtioGpuResource *res)
{
    // The charge is worked out again from iov_cnt, so the count must not change between attaching
    // and this call. Without backing the charge is 0 and the rest has no effect, which lets
    // virtio_gpu_resource_destroy call this unconditionally.
    uint64_t charge = (uint64_t)res->iov_cnt * VIRTIO_GPU_PIECE_CHARGE;
    assert(res->hostmem >= charge && g->hostmem >= charge);
    res->hostmem -= charge;
    g->hostmem -= charge;
    virtio_gpu_cleanup_mapping_iov(g, res->iov, res->iov_cnt);
    // A null iov is what marks a resource as unbacked; the attach command checks it before it
    // accepts a new list.
    res->iov = nullptr;
    res->iov_cnt = 0;
    g_free(res->addrs);
    res->addrs = nullptr;
}

// Appends one mapped piece, growing both arrays 16 elements at a time.
static void add_piece(uint64_t **addrs, struct iovec **iov, uint32_t *n, uint64_t addr, void *p, size_t len)
{
    // The count itself tells when the arrays are full: piece 17 arrives with *n = 16 and both grow
    // to 32. That works only if the count starts at 0 with both pointers null, which g_renew
    // treats as a fresh allocation.
    if (*n % 16 == 0) {
        *iov = g_renew(struct iovec, *iov, *n + 16);
        *addrs = g_renew(uint64_t, *addrs, *n + 16);
    }
    (*iov)[*n].iov_base = p;
    (*iov)[*n].iov_len = len;
    (*addrs)[*n] = addr;
    (*n)++;
}

// Maps NR_ENTRIES memory entries found at OFFSET of the request for reading.
static int virtio_gpu_create_mapping_iov(VirtioGpuState *g, uint32_t nr_entries, size_t offset,
                                         VirtioGpuCommand *cmd, uint64_t **addr, struct iovec **iov,
                                         uint32_t *niov)
{
    // The count comes from the guest, so it is capped before it sizes a host allocation.
    if (nr_entries > VIRTIO_GPU_MAX_MAPPING_ENTRIES) {
        VIRTIO_GPU_LOG("%s: nr_entries is too big (%d > %d)\n", __func__, nr_entries,
                       VIRTIO_GPU_MAX_MAPPING_ENTRIES);
        return -1;
    }
    size_t esize = sizeof(MemEntry) * nr_entries;
    MemEntry *ents = static_cast<MemEntry *>(g_malloc(esize ? esize : 1));
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, offset, ents, esize);
    if (s != esize) {
        VIRTIO_GPU_LOG("%s: command data size incorrect %zu vs %zu\n", __func__, s, esize);
        g_free(ents);
        return -1;
    }
    GuestAddressSpace *as = VIRTIO_DEVICE(g)->dma_as;
    uint64_t *addrs = nullptr;
    struct iovec *pieces = nullptr;
    uint32_t n = 0;
    for (uint32_t e = 0; e < nr_entries; e++) {
        uint64_t a = ents[e].addr;
        uint64_t len = ents[e].length;
        // An empty entry fails the request. Zero entries in all is accepted, however, and yields a
        // null array with count 0.
        bool failed = len == 0;
        while (len && !failed) {
            // address_space_map may map less than asked and returns the mapped size in l, so the
            // loop continues behind it. An entry of 0x3000 bytes whose first mapping covers 0x1000
            // becomes two pieces, 0x1000 and then up to 0x2000. The number of pieces can therefore
            // exceed nr_entries.
            hwaddr l = len;
            void *map = address_space_map(as, a, &l, false, MEMTXATTRS_UNSPECIFIED);
            if (!map || !l) {
                // Nothing was read through this mapping, so the accessed length is 0.
                if (map) address_space_unmap(as, map, l, false, 0);
                failed = true;
                break;
            }
            add_piece(&addrs, &pieces, &n, a, map, l);
            a += l;
            len -= l;
        }
        // All or nothing: the pieces of earlier entries are unmapped too and the output pointers
        // are left untouched, so the resource stays unbacked.
        if (failed) {
            VIRTIO_GPU_LOG("%s: failed to map MMIO memory for element %d\n", __func__, e);
            virtio_gpu_cleanup_mapping_iov(g, pieces, n);
            g_free(addrs);
            g_free(ents);
            return -1;
        }
    }
    g_free(ents);
    *iov = pieces;
    *addr = addrs;
    *niov = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Scanouts

static void virtio_gpu_update_scanout(VirtioGpuState *g, uint32_t scanout_id, VirtioGpuResource *res,
                                      const VirtioGpuFramebuffer *fb, const virtio_gpu_rect *r)
{
    VirtioGpuScanout *scanout = &g->parent_obj.scanout[scanout_id];
    VirtioGpuResource *ores = virtio_gpu_find_resource(g, scanout->resource_id);
    // Clearing the old bit before setting the new one also works when a head is bound to the same
    // resource again: the bit ends up set. The callers have done the checks, so nothing from here
    // on can fail.
    if (ores) ores->scanout_bitmask &= ~(1u << scanout_id);
    res->scanout_bitmask |= 1u << scanout_id;
    scanout->resource_id = res->resource_id;
    scanout->x = (int32_t)r->x;
    scanout->y = (int32_t)r->y;
    scanout->width = r->width;
    scanout->height = r->height;
    scanout->fb = *fb;
}

void virtio_gpu_disable_scanout(VirtioGpuState *g, int scanout_id)
{
    VirtioGpuScanout *scanout = &g->parent_obj.scanout[scanout_id];
    // resource_id 0 marks a head that shows nothing, so a repeated call returns here.
    if (scanout->resource_id == 0) return;
    VirtioGpuResource *res = virtio_gpu_find_resource(g, scanout->resource_id);
    if (res) res->scanout_bitmask &= ~(1u << scanout_id);
    // The console takes charge of the surface it was given, and ds is just a note of which one
    // that is. Once the console has let go, ds must not be used, so it is cleared below.
    yavo_console_set_surface(scanout->con, nullptr);
    scanout->resource_id = 0;
    scanout->ds = nullptr;
    scanout->width = 0;
    scanout->height = 0;
}

static bool virtio_gpu_check_scanout_bounds(uint32_t scanout_id, uint32_t resource_id, uint32_t fb_width,
                                            uint32_t fb_height, const virtio_gpu_rect *r, uint32_t *error)
{
    // The sums are made in 64 bits: x = 0xFFFFFFF0 with width 0x20 would wrap to 0x10 in 32 bits
    // and pass. The minimum of 16 rows also keeps r->height - 1 from going below zero in the
    // caller.
    if (r->width < 16 || r->height < 16 || (uint64_t)r->x + r->width > fb_width ||
        (uint64_t)r->y + r->height > fb_height) {
        VIRTIO_GPU_LOG("%s: illegal scanout %d bounds for resource %d, fb %d %d, rect (%d,%d)+%d,%d\n",
                       "virtio_gpu_do_set_scanout", scanout_id, resource_id, fb_width, fb_height, r->x, r->y,
                       r->width, r->height);
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    return true;
}

// The surface's pixels belong to the resource's image: the image lives on
// while a console still shows them.
static void release_resource_image(pixman_image_t *image, void *data)
{
    (void)image;
    pixman_image_unref(static_cast<pixman_image_t *>(data));
}

// Puts rectangle r of a resource on a head by laying a pixman image over the resource's own
// pixels, so later transfers into the resource change the picture directly. The layout checks come
// first and leave the head as it was when they fail. Both the guest's command and
// virtio_gpu_post_load come through here, so fb may hold values from a saved stream and is
// compared with the actual image.
bool virtio_gpu_do_set_scanout(VirtioGpuState *g, uint32_t scanout_id, const VirtioGpuFramebuffer *fb,
                               VirtioGpuResource *res, const virtio_gpu_rect *r, uint32_t *error)
{
    VirtioGpuScanout *scanout = &g->parent_obj.scanout[scanout_id];
    if (!virtio_gpu_check_scanout_bounds(scanout_id, res->resource_id, fb->width, fb->height, r, error)) {
        return false;
    }
    if ((uint64_t)fb->stride < (uint64_t)r->width * fb->bytes_pp) {
        VIRTIO_GPU_LOG("%s: stride %u too small for width %u at %u bpp\n", __func__, fb->stride, r->width,
                       fb->bytes_pp);
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    // pixman takes the stride as a signed int, so a larger value would turn negative in the call
    // below.
    if (fb->stride > 0x7FFFFFFFu) {
        VIRTIO_GPU_LOG("%s: stride is %u, larger than the supported maximum (%d)\n", __func__, fb->stride,
                       0x7FFFFFFF);
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    // Only 2D resources reach here: blob resources cannot be created.
    if (!res->image) {
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    // The rectangle lies inside the image (checked above), so the last
    // pixel shown is inside the image's pixels too.
    uint64_t last = (uint64_t)fb->offset + (uint64_t)fb->stride * (r->height - 1) + (uint64_t)r->width * fb->bytes_pp;
    // For a 1024 by 768 image with stride 4096 and a rectangle of 800 by 600 at (100, 50), the
    // offset is 100 * 4 + 50 * 4096 = 205200. The end is then 205200 + 599 * 4096 + 3200 =
    // 2661904, below the image's 3145728 bytes.
    if (last > (uint64_t)pixman_image_get_stride(res->image) * (uint64_t)pixman_image_get_height(res->image)) {
        *error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return false;
    }
    // This is the value the virtio-vga callbacks test, so from here on that device shows the GPU's
    // picture instead of the VGA's.
    g->parent_obj.enable = 1;
    uint8_t *data = reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image));
    // A head that already shows exactly these pixels at this size keeps its surface, so binding
    // the same rectangle again does not make the console switch. A moved rectangle changes the
    // data address and gets a new surface.
    if (!scanout->ds || surface_data(scanout->ds) != data + fb->offset ||
        (uint32_t)surface_width(scanout->ds) != r->width || (uint32_t)surface_height(scanout->ds) != r->height) {
        pixman_image_t *rect = pixman_image_create_bits((pixman_format_code_t)fb->format, (int)r->width,
                                                        (int)r->height, reinterpret_cast<uint32_t *>(data + fb->offset),
                                                        (int)fb->stride);
        if (!rect) {
            *error = VIRTIO_GPU_RESP_ERR_UNSPEC;
            return false;
        }
        // The overlay owns one reference to the resource's image and gives it back in
        // release_resource_image. The surface keeps the overlay alive in turn, which is why the
        // local reference to rect can be dropped right after the surface is made.
        pixman_image_ref(res->image);
        pixman_image_set_destroy_function(rect, release_resource_image, res->image);
        DisplaySurface *ds = yavo_create_displaysurface_pixman(rect);
        pixman_image_unref(rect);
        yavo_displaysurface_set_share_handle(ds, res->share_handle, fb->offset);
        scanout->ds = ds;
        yavo_console_set_surface(scanout->con, ds);
    }
    virtio_gpu_update_scanout(g, scanout_id, res, fb, r);
    return true;
}

static void virtio_gpu_set_scanout(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    SetScanout ss;
    FILL_CMD(ss);
    if (ss.scanout_id >= g->parent_obj.conf.max_outputs) {
        VIRTIO_GPU_LOG("%s: illegal scanout id specified %d\n", __func__, ss.scanout_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID;
        return;
    }
    // Id 0 asks for the head to be switched off. It cannot be mistaken for a resource because
    // creation refuses that id.
    if (ss.resource_id == 0) {
        virtio_gpu_disable_scanout(g, (int)ss.scanout_id);
        return;
    }
    // The backing check matters for the lines below as well: a 2D resource passes it only with an
    // image, from which the layout is read.
    VirtioGpuResource *res = virtio_gpu_find_check_resource(g, ss.resource_id, true, __func__, &cmd->error);
    if (!res) return;
    VirtioGpuFramebuffer fb = {};
    fb.format = pixman_image_get_format(res->image);
    // Bits are rounded up to whole bytes: 32 bits give (32 + 7) / 8 = 4.
    fb.bytes_pp = (PIXMAN_FORMAT_BPP(fb.format) + 7) / 8;
    fb.width = (uint32_t)pixman_image_get_width(res->image);
    fb.height = (uint32_t)pixman_image_get_height(res->image);
    fb.stride = (uint32_t)pixman_image_get_stride(res->image);
    // Only used once the rectangle is known to lie inside the image.
    fb.offset = (uint32_t)((uint64_t)ss.r.x * fb.bytes_pp + (uint64_t)ss.r.y * fb.stride);
    virtio_gpu_do_set_scanout(g, ss.scanout_id, &fb, res, &ss.r, &cmd->error);
}

// ---------------------------------------------------------------------------
// Resource commands

static void virtio_gpu_resource_create_2d(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    ResourceCreate2d c2d;
    FILL_CMD(c2d);
    if (c2d.resource_id == 0) {
        VIRTIO_GPU_LOG("%s: resource id 0 is not allowed\n", __func__);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (virtio_gpu_find_resource(g, c2d.resource_id)) {
        VIRTIO_GPU_LOG("%s: resource already exists %d\n", __func__, c2d.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    pixman_format_code_t pformat = virtio_gpu_get_pixman_format(c2d.format);
    if (!pformat) {
        VIRTIO_GPU_LOG("%s: host couldn't handle guest format %d\n", __func__, c2d.format);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    VirtioGpuResource *res = g_new0(VirtioGpuResource, 1);
    res->resource_id = c2d.resource_id;
    res->width = c2d.width;
    res->height = c2d.height;
    res->format = c2d.format;
    res->share_handle = -1;
    // Both values are computed in 64 bits so that the limits can be tested: 65536 by 16384 pixels
    // need 4294967296 bytes, one more than UINT32_MAX, and are refused. The stride test also rules
    // out the widths for which this product could itself exceed 64 bits.
    uint64_t bytes = (uint64_t)c2d.width * 4 * c2d.height;
    uint64_t stride = (uint64_t)c2d.width * 4;
    // A row that does not fit pixman's signed stride is refused as an
    // overflow too (a zero height would otherwise let any width through).
    if (bytes > UINT32_MAX || stride > INT32_MAX) {
        VIRTIO_GPU_LOG("%s: image dimensions overflow\n", __func__);
    } else {
        // The record and its shareable memory count besides the image, and
        // the number of live resources is bounded on its own: tiny images
        // must not exhaust the host's descriptors.
        res->hostmem = bytes + VIRTIO_GPU_RESOURCE_CHARGE;
        // The limit is exclusive: a resource that would bring the total exactly to max_hostmem is
        // refused.
        if (g->nr_resources < VIRTIO_GPU_MAX_RESOURCES && res->hostmem + g->hostmem < g->max_hostmem) {
            Error *err = nullptr;
            if (!yavo_pixman_image_new_shareable(&res->image, &res->share_handle, "virtio-gpu res", pformat,
                                                 (int)c2d.width, (int)c2d.height, (int)stride, &err)) {
                warn_report_err(err);
            }
        }
    }
    // One test serves all the failures above. An oversized image, a used-up budget and a failed
    // allocation each leave image null and are answered as out of memory.
    if (!res->image) {
        VIRTIO_GPU_LOG("%s: resource creation failed %d %d %d\n", __func__, c2d.resource_id, c2d.width,
                       c2d.height);
        g_free(res);
        cmd->error = VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY;
        return;
    }
    // The resource is linked and counted only when it is complete, so the failure path above can
    // free the record without undoing anything else.
    res->next = g->reslist;
    g->reslist = res;
    g->hostmem += res->hostmem;
    g->nr_resources++;
}

// Unref and reset both come here through the class pointer. The heads are switched off first,
// while the resource is still listed and virtio_gpu_disable_scanout can find it to clear its bit.
// Dropping the mapping then takes the piece charge off both counters, so what is left in
// res->hostmem is the creation charge that the final subtraction removes.
static void virtio_gpu_resource_destroy(VirtioGpuState *g, VirtioGpuResource *res, Error **errp)
{
    (void)errp;
    for (uint32_t i = 0; i < g->parent_obj.conf.max_outputs; i++) {
        if (res->scanout_bitmask & (1u << i)) virtio_gpu_disable_scanout(g, (int)i);
    }
    if (res->image) pixman_image_unref(res->image);
    virtio_gpu_cleanup_mapping(g, res);
    // Walking the address of each link lets the first and a middle element be unlinked by the same
    // assignment.
    for (VirtioGpuResource **p = &g->reslist; *p; p = &(*p)->next) {
        if (*p == res) {
            *p = res->next;
            break;
        }
    }
    assert(g->hostmem >= res->hostmem && g->nr_resources > 0);
    g->hostmem -= res->hostmem;
    g->nr_resources--;
    g_free(res);
}

static void virtio_gpu_resource_unref(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    ResourceUnref unref;
    FILL_CMD(unref);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, unref.resource_id);
    if (!res) {
        VIRTIO_GPU_LOG("%s: illegal resource specified %d\n", __func__, unref.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // Goes through the class so that a derived GPU can release what it added to a resource.
    VIRTIO_GPU_GET_CLASS(g)->resource_destroy(g, res, nullptr);
}

// x, y, width and height inside a W by H resource.
static bool rect_inside(const virtio_gpu_rect *r, uint32_t w, uint32_t h)
{
    // Each value is compared on its own before the sums. In a resource 1024 wide, x = 0xFFFFFFF0
    // with width 0x20 would add up to 0x10 in 32 bits, but x alone already fails.
    return r->x <= w && r->y <= h && r->width <= w && r->height <= h && r->x + r->width <= w &&
           r->y + r->height <= h;
}

static void virtio_gpu_transfer_to_host_2d(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    TransferToHost2d t2d;
    FILL_CMD(t2d);
    VirtioGpuResource *res = virtio_gpu_find_check_resource(g, t2d.resource_id, true, __func__, &cmd->error);
    if (!res || res->blob) return;
    // The rectangle decides where the host image is written, so this test is what keeps the copies
    // below inside its pixels.
    if (!rect_inside(&t2d.r, res->width, res->height)) {
        VIRTIO_GPU_LOG("%s: transfer bounds outside resource bounds for resource %d: %d %d %d %d vs %d %d\n",
                       __func__, t2d.resource_id, t2d.r.x, t2d.r.y, t2d.r.width, t2d.r.height, res->width,
                       res->height);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    uint32_t bpp = (PIXMAN_FORMAT_BPP(pixman_image_get_format(res->image)) + 7) / 8;
    uint32_t stride = (uint32_t)pixman_image_get_stride(res->image);
    uint8_t *img = reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image));
    uint32_t offset = (uint32_t)t2d.offset;
    // Full-width rows lie back to back in the backing and in the image, so one copy moves them
    // all. With a stride of 7680, 50 rows from y = 100 are 384000 bytes written at byte 768000 of
    // the image.
    if (t2d.r.x == 0 && t2d.r.width == res->width) {
        iov_to_buf(res->iov, res->iov_cnt, offset, img + (size_t)t2d.r.y * stride, (size_t)stride * t2d.r.height);
        return;
    }
    // offset already names the rectangle's first pixel in the backing, so x and y are added on the
    // image side only. Rows in the backing are one image stride apart, not one rectangle width.
    for (uint32_t h = 0; h < t2d.r.height; h++) {
        uint32_t src = offset + stride * h;
        size_t dst = (size_t)(t2d.r.y + h) * stride + (size_t)t2d.r.x * bpp;
        iov_to_buf(res->iov, res->iov_cnt, src, img + dst, (size_t)t2d.r.width * bpp);
    }
}

static void virtio_gpu_resource_flush(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    ResourceFlush rf;
    FILL_CMD(rf);
    // Unlike a transfer, a flush needs no backing: the pixels are already in the host image and
    // the consoles are just told which part changed.
    VirtioGpuResource *res = virtio_gpu_find_resource(g, rf.resource_id);
    if (!res) {
        VIRTIO_GPU_LOG("%s: invalid resource specified %d\n", __func__, rf.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    if (!rect_inside(&rf.r, res->width, res->height)) {
        VIRTIO_GPU_LOG("%s: flush bounds outside resource bounds for resource %d: %d %d %d %d vs %d %d\n",
                       __func__, rf.resource_id, rf.r.x, rf.r.y, rf.r.width, rf.r.height, res->width,
                       res->height);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        return;
    }
    for (uint32_t i = 0; i < g->parent_obj.conf.max_outputs; i++) {
        if (!(res->scanout_bitmask & (1u << i))) continue;
        VirtioGpuScanout *s = &g->parent_obj.scanout[i];
        // The flushed rectangle is in resource coordinates and the console wants its own. For a
        // head showing 800 by 600 from (100, 0), a flush of 200 by 20 at (50, 10) overlaps from x
        // = 100 to 250, and the console is told (0, 10) with size 150 by 20. Signed 64-bit values
        // keep the sums and differences exact.
        int64_t x1 = MAX((int64_t)rf.r.x, (int64_t)s->x);
        int64_t y1 = MAX((int64_t)rf.r.y, (int64_t)s->y);
        int64_t x2 = MIN((int64_t)rf.r.x + rf.r.width, (int64_t)s->x + s->width);
        int64_t y2 = MIN((int64_t)rf.r.y + rf.r.height, (int64_t)s->y + s->height);
        // A head that shows another part of the resource has an empty overlap and is not updated.
        if (x2 > x1 && y2 > y1) {
            yavo_console_update(s->con, (int)(x1 - s->x), (int)(y1 - s->y), (int)(x2 - x1), (int)(y2 - y1));
        }
    }
}

static void virtio_gpu_resource_attach_backing(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    AttachBacking ab;
    FILL_CMD(ab);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, ab.resource_id);
    if (!res) {
        VIRTIO_GPU_LOG("%s: illegal resource specified %d\n", __func__, ab.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID;
        return;
    }
    // A second list is refused until the first is detached; overwriting the arrays would lose
    // track of the pieces that are still mapped.
    if (res->iov) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    // The entries start right behind the fixed part of the request, hence the offset of sizeof ab.
    if (virtio_gpu_create_mapping_iov(g, ab.nr_entries, sizeof ab, cmd, &res->addrs, &res->iov, &res->iov_cnt) != 0) {
        cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
        return;
    }
    // Each piece's bookkeeping counts against max_hostmem like an image.
    uint64_t charge = (uint64_t)res->iov_cnt * VIRTIO_GPU_PIECE_CHARGE;
    // The charge is added before the limit is tested because virtio_gpu_cleanup_mapping subtracts
    // it again. Testing first and then calling the cleanup would trip its assertion or take off
    // memory that was never counted.
    res->hostmem += charge;
    g->hostmem += charge;
    if (g->hostmem >= g->max_hostmem) {
        VIRTIO_GPU_LOG("%s: no host memory for %u backing pieces of resource %d\n", __func__, res->iov_cnt,
                       ab.resource_id);
        cmd->error = VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY;
        virtio_gpu_cleanup_mapping(g, res);
        return;
    }
    uint64_t total = iov_size(res->iov, res->iov_cnt);
    if (total < res->blob_size) {
        VIRTIO_GPU_LOG("%s: backing storage smaller than blob size\n", __func__);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
        virtio_gpu_cleanup_mapping(g, res);
    }
}

static void virtio_gpu_resource_detach_backing(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    // The detach request has the same fields as unref, an id and padding, so the structure is
    // shared.
    ResourceUnref detach;
    FILL_CMD(detach);
    // Backing is required, so detaching twice, or detaching after an attach with no entries, is
    // answered with an error.
    VirtioGpuResource *res = virtio_gpu_find_check_resource(g, detach.resource_id, true, __func__, &cmd->error);
    if (!res) return;
    virtio_gpu_cleanup_mapping(g, res);
}

// ---------------------------------------------------------------------------
// The command loop

static void virtio_gpu_simple_process_cmd(VirtioGpuState *g, VirtioGpuCommand *cmd)
{
    // The header is read on its own to choose the handler. Handlers that take parameters read
    // their request again from the start of the buffers, header included.
    size_t s = iov_to_buf(cmd->elem.out_sg, cmd->elem.out_num, 0, &cmd->cmd_hdr, sizeof cmd->cmd_hdr);
    if (s != sizeof cmd->cmd_hdr) {
        VIRTIO_GPU_LOG("%s: command size incorrect %zu vs %zu\n", __func__, s, sizeof cmd->cmd_hdr);
        // A partly read header must not be acted on: stale flags could make
        // virtio_gpu_ctrl_response echo a fence that the guest never completed in the request.
        memset(&cmd->cmd_hdr, 0, sizeof cmd->cmd_hdr);
        cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
    } else {
        bool blob = virtio_gpu_flag(&g->parent_obj, VIRTIO_GPU_FLAG_BLOB_ENABLED);
        switch (cmd->cmd_hdr.type) {
        case VIRTIO_GPU_CMD_GET_DISPLAY_INFO:
            virtio_gpu_get_display_info(g, cmd);
            break;
        case VIRTIO_GPU_CMD_GET_EDID:
            virtio_gpu_get_edid(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_CREATE_2D:
            virtio_gpu_resource_create_2d(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_UNREF:
            virtio_gpu_resource_unref(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_FLUSH:
            virtio_gpu_resource_flush(g, cmd);
            break;
        case VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D:
            virtio_gpu_transfer_to_host_2d(g, cmd);
            break;
        case VIRTIO_GPU_CMD_SET_SCANOUT:
            virtio_gpu_set_scanout(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING:
            virtio_gpu_resource_attach_backing(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING:
            virtio_gpu_resource_detach_backing(g, cmd);
            break;
        case VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB:
        case VIRTIO_GPU_CMD_SET_SCANOUT_BLOB:
            // The blob flag cannot be set on this host (realize refuses it).
            (void)blob;
            cmd->error = VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER;
            break;
        default:
            cmd->error = VIRTIO_GPU_RESP_ERR_UNSPEC;
            break;
        }
    }
    // Display information and EDID send their own replies and have set finished. For the others an
    // error of 0 becomes the plain OK reply. If the renderer got blocked while the handler ran,
    // the reply is held back and virtio_gpu_process_cmdq decides where the command waits.
    if (!cmd->finished && !g->parent_obj.renderer_blocked) {
        virtio_gpu_ctrl_response_nodata(g, cmd, cmd->error ? cmd->error : (uint32_t)VIRTIO_GPU_RESP_OK_NODATA);
    }
}

static void cmdq_append(VirtioGpuCmdQueue *q, VirtioGpuCommand *cmd)
{
    cmd->next = nullptr;
    if (q->tail) {
        q->tail->next = cmd;
    } else {
        q->head = cmd;
    }
    q->tail = cmd;
}

static VirtioGpuCommand *cmdq_take(VirtioGpuCmdQueue *q)
{
    VirtioGpuCommand *cmd = q->head;
    if (cmd) {
        q->head = cmd->next;
        // head and tail have to become null together. A tail left behind would make the next
        // append link its command to one that may already be freed, and the queue would look
        // empty.
        if (!q->head) q->tail = nullptr;
        cmd->next = nullptr;
    }
    return cmd;
}

static void virtio_gpu_process_cmdq(VirtioGpuState *g)
{
    VirtioGpuClass *vgc = VIRTIO_GPU_GET_CLASS(g);
    // Work done for a command can lead back here, for instance through
    // virtio_gpu_handle_gl_flushed. The inner call returns at once and the outer loop picks up
    // whatever is queued, so no command is processed twice at the same time.
    if (g->processing_cmdq) return;
    g->processing_cmdq = true;
    while (g->cmdq.head && !g->parent_obj.renderer_blocked) {
        // The command is only looked at here and stays at the head of cmdq until it is known where
        // it goes next.
        VirtioGpuCommand *cmd = g->cmdq.head;
        vgc->process_cmd(g, cmd);
        // An unanswered command without a fence stays at the head and is processed again from the
        // beginning on the next run. Later commands wait behind it, which preserves their order.
        if (!cmd->finished && !(cmd->cmd_hdr.flags & VIRTIO_GPU_FLAG_FENCE)) break;
        cmdq_take(&g->cmdq);
        if (virtio_gpu_flag(&g->parent_obj, VIRTIO_GPU_FLAG_STATS_ENABLED)) g->stats_requests++;
        if (cmd->finished) {
            g_free(cmd);
        } else {
            // A fenced command has been executed and lacks just its reply, so it changes queue and
            // the commands after it may run. fenceq owns it from here, and inflight counts the
            // entries of that queue.
            cmdq_append(&g->fenceq, cmd);
            g->inflight++;
            if (virtio_gpu_flag(&g->parent_obj, VIRTIO_GPU_FLAG_STATS_ENABLED) && g->stats_max_inflight < g->inflight) {
                g->stats_max_inflight = g->inflight;
            }
        }
    }
    g->processing_cmdq = false;
}

static void virtio_gpu_handle_gl_flushed(VirtioGpuBaseState *b)
{
    VirtioGpuState *g = VIRTIO_GPU(b);
    // The waiting fences are answered oldest first. Then cmdq is resumed, where a suspended
    // command may have been held up by the blocked renderer.
    while (VirtioGpuCommand *cmd = cmdq_take(&g->fenceq)) {
        virtio_gpu_ctrl_response_nodata(g, cmd, VIRTIO_GPU_RESP_OK_NODATA);
        g_free(cmd);
        g->inflight--;
    }
    virtio_gpu_process_cmdq(g);
}

static void virtio_gpu_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtioGpuState *g = VIRTIO_GPU(vdev);
    if (!virtio_queue_ready(vq)) return;
    // Each element is allocated at the size of a whole command, with the queue element at its
    // start, so the fields beyond it are set by hand. The guest's queue is emptied into cmdq
    // before the first command runs.
    while (VirtioGpuCommand *cmd = static_cast<VirtioGpuCommand *>(virtqueue_pop(vq, sizeof(VirtioGpuCommand)))) {
        cmd->vq = vq;
        cmd->error = 0;
        cmd->finished = false;
        cmdq_append(&g->cmdq, cmd);
    }
    virtio_gpu_process_cmdq(g);
}

static void virtio_gpu_ctrl_bh(void *opaque)
{
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    // Called through the class so that a derived GPU can handle the control queue differently
    // while keeping the bottom half.
    VIRTIO_GPU_GET_CLASS(g)->handle_ctrl(VIRTIO_DEVICE(g), g->ctrl_vq);
}

static void virtio_gpu_handle_ctrl_cb(VirtIODevice *vdev, VirtQueue *vq)
{
    (void)vq;
    // The kick handler does no work of its own; several kicks before the bottom half runs are
    // served by one pass over the queue.
    yavo_bh_schedule(VIRTIO_GPU(vdev)->ctrl_bh);
}

// ---------------------------------------------------------------------------
// Cursor

static void virtio_gpu_update_cursor_data(VirtioGpuState *g, VirtioGpuScanout *s, uint32_t resource_id)
{
    VirtioGpuResource *res = virtio_gpu_find_resource(g, resource_id);
    if (!res) {
        VIRTIO_GPU_LOG("%s: invalid resource specified %d\n", __func__, resource_id);
        return;
    }
    DisplayCursor *c = s->current_cursor;
    if (!res->image) return;
    // The host cursor has a fixed size, and an image of any other size is ignored, so the head
    // keeps the cursor picture it had.
    if ((uint32_t)pixman_image_get_width(res->image) != c->width ||
        (uint32_t)pixman_image_get_height(res->image) != c->height) {
        return;
    }
    // One block copy is enough because images are created with a stride of width * 4, without
    // padding between rows.
    memcpy(c->data, pixman_image_get_data(res->image), (size_t)c->width * c->height * 4);
}

static void update_cursor(VirtioGpuState *g, const virtio_gpu_update_cursor *cursor)
{
    // The cursor queue has no error reply, so a command for a head that does not exist is dropped
    // without an answer.
    if (cursor->pos.scanout_id >= g->parent_obj.conf.max_outputs) return;
    VirtioGpuScanout *s = &g->parent_obj.scanout[cursor->pos.scanout_id];
    // A move changes position and visibility alone. The picture, the hot spot and the remembered
    // resource id stay as the last update left them.
    if (cursor->hdr.type == VIRTIO_GPU_CMD_MOVE_CURSOR) {
        s->cursor.pos.x = cursor->pos.x;
        s->cursor.pos.y = cursor->pos.y;
        yavo_console_set_mouse(s->con, (int)cursor->pos.x, (int)cursor->pos.y, cursor->resource_id != 0);
        return;
    }
    // One cursor per head is allocated at its first update and reused from then on;
    // virtio_gpu_device_unrealize releases it.
    if (!s->current_cursor) s->current_cursor = cursor_alloc(VIRTIO_GPU_CURSOR_SIZE, VIRTIO_GPU_CURSOR_SIZE);
    s->current_cursor->hot_x = (int)cursor->hot_x;
    s->current_cursor->hot_y = (int)cursor->hot_y;
    // Resource id 0 hides the cursor: the old pixels are left in place and the console is told
    // below that the pointer is not visible.
    if (cursor->resource_id > 0) VIRTIO_GPU_GET_CLASS(g)->update_cursor_data(g, s, cursor->resource_id);
    yavo_console_set_cursor(s->con, s->current_cursor);
    // The whole request is remembered because saving the device writes the cursor's resource, hot
    // spot and position from here.
    s->cursor = *cursor;
    yavo_console_set_mouse(s->con, (int)cursor->pos.x, (int)cursor->pos.y, cursor->resource_id != 0);
}

static void virtio_gpu_cursor_bh(void *opaque)
{
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    VirtIODevice *vdev = VIRTIO_DEVICE(g);
    VirtQueue *vq = g->cursor_vq;
    if (!virtio_queue_ready(vq)) return;
    while (VirtQueueElement *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)))) {
        virtio_gpu_update_cursor cursor;
        size_t s = iov_to_buf(elem->out_sg, elem->out_num, 0, &cursor, sizeof cursor);
        if (s != sizeof cursor) {
            VIRTIO_GPU_LOG("%s: cursor size incorrect %zu vs %zu\n", "virtio_gpu_handle_cursor", s, sizeof cursor);
        } else {
            update_cursor(g, &cursor);
        }
        // Length 0 says that nothing was written for the guest. A malformed request is returned
        // the same way, so its descriptor is not lost.
        virtqueue_push(vq, elem, 0);
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

static void virtio_gpu_handle_cursor_cb(VirtIODevice *vdev, VirtQueue *vq)
{
    (void)vq;
    yavo_bh_schedule(VIRTIO_GPU(vdev)->cursor_bh);
}

// ---------------------------------------------------------------------------
// Saved state

static void put_scanouts(YAVOFile *f, VirtioGpuState *g)
{
    VirtioGpuBaseState *b = &g->parent_obj;
    yavo_put_be32(f, (uint32_t)b->enable);
    yavo_put_be32(f, b->conf.max_outputs);
    for (uint32_t i = 0; i < b->conf.max_outputs; i++) {
        VirtioGpuScanout *s = &b->scanout[i];
        // These ten words have no tags in the stream, so their order has to match the reads in
        // get_scanouts exactly.
        uint32_t words[] = {s->resource_id, s->width, s->height, (uint32_t)s->x, (uint32_t)s->y,
                            s->cursor.resource_id, s->cursor.hot_x, s->cursor.hot_y, s->cursor.pos.x,
                            s->cursor.pos.y};
        for (uint32_t w : words) yavo_put_be32(f, w);
        // The version comes from a device property and is not written to the stream, so the
        // loading side must be configured with the same value or it reads the words at the wrong
        // places.
        if (g->scanout_vmstate_version >= 2) {
            yavo_put_be32(f, s->fb.format);
            yavo_put_be32(f, 0);  // unused
            yavo_put_be32(f, s->fb.width);
            yavo_put_be32(f, s->fb.height);
            yavo_put_be32(f, s->fb.stride);
            yavo_put_be32(f, s->fb.offset);
        }
    }
}

static int get_scanouts(YAVOFile *f, VirtioGpuState *g)
{
    VirtioGpuBaseState *b = &g->parent_obj;
    int32_t enable = (int32_t)yavo_get_be32(f);
    // Heads are stored by position, so a device with a different number of them cannot take this
    // stream. The test comes before the first field of the device is changed.
    if (yavo_get_be32(f) != b->conf.max_outputs) return -EINVAL;
    b->enable = enable;
    for (uint32_t i = 0; i < b->conf.max_outputs; i++) {
        VirtioGpuScanout *s = &b->scanout[i];
        s->resource_id = yavo_get_be32(f);
        s->width = yavo_get_be32(f);
        s->height = yavo_get_be32(f);
        s->x = (int32_t)yavo_get_be32(f);
        s->y = (int32_t)yavo_get_be32(f);
        s->cursor.resource_id = yavo_get_be32(f);
        s->cursor.hot_x = yavo_get_be32(f);
        s->cursor.hot_y = yavo_get_be32(f);
        s->cursor.pos.x = yavo_get_be32(f);
        s->cursor.pos.y = yavo_get_be32(f);
        // Cleared first, so that with the older layout format stays 0, which virtio_gpu_post_load
        // takes to mean that no framebuffer description was saved.
        s->fb = VirtioGpuFramebuffer{};
        if (g->scanout_vmstate_version >= 2) {
            s->fb.format = yavo_get_be32(f);
            yavo_get_be32(f);
            s->fb.width = yavo_get_be32(f);
            s->fb.height = yavo_get_be32(f);
            s->fb.stride = yavo_get_be32(f);
            s->fb.offset = yavo_get_be32(f);
            // bytes_pp is not in the stream; it follows from the format, as in
            // virtio_gpu_set_scanout.
            s->fb.bytes_pp = (PIXMAN_FORMAT_BPP(s->fb.format) + 7) / 8;
        }
    }
    return yavo_file_get_error(f) ? -EINVAL : 0;
}

static int virtio_gpu_save(YAVOFile *f, void *opaque, size_t size, const SavedStateField *field, JsonWriter *vmdesc)
{
    (void)size;
    (void)field;
    (void)vmdesc;
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    // Commands waiting in cmdq have no place in the stream, so the queue must have run empty
    // before the device is saved.
    assert(!g->cmdq.head && "((&g->cmdq)->tqh_first == ((void *)0))");
    for (VirtioGpuResource *res = g->reslist; res; res = res->next) {
        if (!res->image) continue;
        // Each resource is written as id, width, height, format, piece count, the pieces and then
        // its raw pixels. Id 0 ends the list, which works because no resource can have that id.
        yavo_put_be32(f, res->resource_id);
        yavo_put_be32(f, res->width);
        yavo_put_be32(f, res->height);
        yavo_put_be32(f, res->format);
        yavo_put_be32(f, res->iov_cnt);
        for (uint32_t i = 0; i < res->iov_cnt; i++) {
            // The mapped pieces are saved, not the entries the guest sent, since one entry may
            // have been split when it was mapped.
            yavo_put_be64(f, res->addrs[i]);
            yavo_put_be32(f, (uint32_t)res->iov[i].iov_len);
        }
        yavo_put_buffer(f, reinterpret_cast<const uint8_t *>(pixman_image_get_data(res->image)),
                        (size_t)pixman_image_get_stride(res->image) * pixman_image_get_height(res->image));
    }
    yavo_put_be32(f, 0);
    put_scanouts(f, g);
    return 0;
}

// Maps the saved backing again at its saved addresses.
static bool virtio_gpu_load_restore_mapping(VirtioGpuState *g, VirtioGpuResource *res)
{
    GuestAddressSpace *as = VIRTIO_DEVICE(g)->dma_as;
    for (uint32_t i = 0; i < res->iov_cnt; i++) {
        hwaddr len = res->iov[i].iov_len;
        void *p = address_space_map(as, res->addrs[i], &len, false, MEMTXATTRS_UNSPECIFIED);
        // Here a piece has to map in one go at its saved length. A shorter mapping is a failure,
        // unlike in virtio_gpu_create_mapping_iov, which would continue with the rest.
        if (!p || len != res->iov[i].iov_len) {
            if (p) address_space_unmap(as, p, len, false, 0);
            // Only the pieces before i are mapped. The call also frees the iov array, so the
            // pointer is cleared at once; free_loaded frees it again afterwards and must find
            // null.
            virtio_gpu_cleanup_mapping_iov(g, res->iov, i);
            res->iov = nullptr;
            res->iov_cnt = 0;
            g_free(res->addrs);
            res->addrs = nullptr;
            return false;
        }
        res->iov[i].iov_base = p;
    }
    return true;
}

// A stream's piece count is bounded as the guest's own requests are: no
// more pieces than a full backing list could have made for every region.
#define VIRTIO_GPU_MAX_LOADED_PIECES (VIRTIO_GPU_MAX_MAPPING_ENTRIES * 64u)

// For a resource that is not yet in the list and has no mapped pieces. It frees the arrays without
// unmapping, so it does not suit a resource that is in use.
static void free_loaded(VirtioGpuResource *res)
{
    if (res->image) pixman_image_unref(res->image);
    g_free(res->addrs);
    g_free(res->iov);
    g_free(res);
}

static int virtio_gpu_load(YAVOFile *f, void *opaque, size_t size, const SavedStateField *field)
{
    (void)size;
    (void)field;
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    // The counts follow the list: loaded resources add to what it holds.
    for (;;) {
        uint32_t id = yavo_get_be32(f);
        if (yavo_file_get_error(f)) return -EINVAL;
        if (id == 0) break;
        // An id that is already listed is refused, since lookups stop at the first match and the
        // second resource could never be reached.
        if (virtio_gpu_find_resource(g, id)) return -EINVAL;
        VirtioGpuResource *res = g_new0(VirtioGpuResource, 1);
        res->resource_id = id;
        res->width = yavo_get_be32(f);
        res->height = yavo_get_be32(f);
        res->format = yavo_get_be32(f);
        res->iov_cnt = yavo_get_be32(f);
        res->share_handle = -1;
        pixman_format_code_t pformat = virtio_gpu_get_pixman_format(res->format);
        uint64_t bytes = (uint64_t)res->width * 4 * res->height;
        // The limits on size and stride are those of creation, and they are tested before anything
        // is allocated from numbers in the stream.
        if (yavo_file_get_error(f) || !pformat || bytes > UINT32_MAX || (uint64_t)res->width * 4 > INT32_MAX ||
            res->iov_cnt > VIRTIO_GPU_MAX_LOADED_PIECES) {
            g_free(res);
            return -EINVAL;
        }
        res->hostmem = bytes + VIRTIO_GPU_RESOURCE_CHARGE;
        Error *err = nullptr;
        if (!yavo_pixman_image_new_shareable(&res->image, &res->share_handle, "virtio-gpu res", pformat,
                                             (int)res->width, (int)res->height, (int)(res->width * 4), &err)) {
            warn_report_err(err);
            g_free(res);
            return -EINVAL;
        }
        // The try variants return null where g_new0 would end the process, so a large piece count
        // makes the load fail instead. At least one element is requested because an allocation of
        // zero elements returns null and would look like a failure.
        res->addrs = g_try_new0(uint64_t, res->iov_cnt ? res->iov_cnt : 1);
        res->iov = g_try_new0(struct iovec, res->iov_cnt ? res->iov_cnt : 1);
        if (!res->addrs || !res->iov) {
            free_loaded(res);
            return -EINVAL;
        }
        for (uint32_t i = 0; i < res->iov_cnt; i++) {
            res->addrs[i] = yavo_get_be64(f);
            // The lengths are stored with null base addresses for now;
            // virtio_gpu_load_restore_mapping fills in the addresses.
            res->iov[i].iov_len = yavo_get_be32(f);
        }
        size_t img_size = (size_t)pixman_image_get_stride(res->image) * pixman_image_get_height(res->image);
        if (img_size && yavo_get_buffer(f, reinterpret_cast<uint8_t *>(pixman_image_get_data(res->image)), img_size) !=
                            img_size) {
            free_loaded(res);
            return -EINVAL;
        }
        if (yavo_file_get_error(f) || !virtio_gpu_load_restore_mapping(g, res)) {
            free_loaded(res);
            return -EINVAL;
        }
        // Empty arrays are dropped so that a null iov again means no backing. Otherwise the
        // guest's next attach would be refused as a second one.
        if (res->iov_cnt == 0) {
            g_free(res->iov);
            g_free(res->addrs);
            res->iov = nullptr;
            res->addrs = nullptr;
        }
        // Counted as the guest's own requests are, without refusing.
        res->hostmem += (uint64_t)res->iov_cnt * VIRTIO_GPU_PIECE_CHARGE;
        // Each finished resource is linked and counted at once. If a later one fails, those
        // already loaded stay in the list and the totals still match it.
        res->next = g->reslist;
        g->reslist = res;
        g->hostmem += res->hostmem;
        g->nr_resources++;
    }
    int ret = get_scanouts(f, g);
    if (ret < 0) error_report("%s: failed to load the scanouts", __func__);
    return ret;
}

// Runs after the fields are loaded and connects the restored heads to the restored resources. This
// cannot be done during loading, because surfaces are not part of the stream and have to be built
// anew from the images.
static int virtio_gpu_post_load(void *opaque, int version_id)
{
    (void)version_id;
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    VirtioGpuBaseState *b = &g->parent_obj;
    for (uint32_t i = 0; i < b->conf.max_outputs; i++) {
        VirtioGpuScanout *s = &b->scanout[i];
        if (!s->resource_id) continue;
        VirtioGpuResource *res = virtio_gpu_find_resource(g, s->resource_id);
        if (!res) return -EINVAL;
        if (s->fb.format) {
            // A 2D head shows its resource's own pixel layout; a stream that
            // says otherwise is refused rather than trusted.
            if (!res->image || s->fb.format != (uint32_t)pixman_image_get_format(res->image) ||
                s->fb.stride != (uint32_t)pixman_image_get_stride(res->image)) {
                return -EINVAL;
            }
            virtio_gpu_rect r = {(uint32_t)s->x, (uint32_t)s->y, s->width, s->height};
            VirtioGpuFramebuffer fb = s->fb;
            uint32_t error = 0;
            // With no surface noted, virtio_gpu_do_set_scanout cannot take its shortcut and builds
            // a new one.
            s->ds = nullptr;
            if (!virtio_gpu_do_set_scanout(g, i, &fb, res, &r, &error)) return -EINVAL;
        } else {
            if (!res->image) return -EINVAL;
            // Without a framebuffer description the surface covers the whole image, whatever
            // rectangle the head has.
            DisplaySurface *ds = yavo_create_displaysurface_pixman(res->image);
            yavo_displaysurface_set_share_handle(ds, res->share_handle, 0);
            s->ds = ds;
            yavo_console_set_surface(s->con, ds);
        }
        yavo_console_update_full(s->con);
        if (s->cursor.resource_id) {
            // The header and the head number of the cursor are not saved, so they are filled in
            // here. The type must not be a move, or the cursor's picture would not be loaded. A
            // copy is used because update_cursor assigns its argument to s->cursor.
            virtio_gpu_update_cursor c = s->cursor;
            c.hdr.type = VIRTIO_GPU_CMD_UPDATE_CURSOR;
            c.pos.scanout_id = i;
            update_cursor(g, &c);
        }
        // The first branch has set this bit already through virtio_gpu_update_scanout; the second
        // has not, and flushes would skip the head without it.
        res->scanout_bitmask |= 1u << i;
    }
    return 0;
}

// Blob resources cannot exist here: the stream carries only its end mark,
// and a stream naming one is refused.
static int virtio_gpu_blob_save(YAVOFile *f, void *opaque, size_t size, const SavedStateField *field,
                                JsonWriter *vmdesc)
{
    (void)opaque;
    (void)size;
    (void)field;
    (void)vmdesc;
    yavo_put_be32(f, 0);
    return 0;
}

static int virtio_gpu_blob_load(YAVOFile *f, void *opaque, size_t size, const SavedStateField *field)
{
    (void)opaque;
    (void)size;
    (void)field;
    return yavo_get_be32(f) == 0 && !yavo_file_get_error(f) ? 0 : -EINVAL;
}

static bool virtio_gpu_blob_state_needed(void *opaque)
{
    // The subsection is written only when the blob flag is set, so other streams do not contain
    // it. The cast relies on the base state being at the start of VirtioGpuState.
    return virtio_gpu_flag(static_cast<VirtioGpuBaseState *>(opaque), VIRTIO_GPU_FLAG_BLOB_ENABLED);
}

static const SavedStateFieldType virtio_gpu_info = {.name = "virtio-gpu", .get = virtio_gpu_load, .put = virtio_gpu_save};
static const SavedStateFieldType virtio_gpu_blob_info = {
    .name = "virtio-gpu/blob", .get = virtio_gpu_blob_load, .put = virtio_gpu_blob_save};

static const SavedStateField vmstate_virtio_gpu_blob_fields[] = {
    vmstate_field("virtio-gpu/blob", 0, 0, &virtio_gpu_blob_info),
    vmstate_end_of_fields(),
};
static const SavedStateDescription vmstate_virtio_gpu_blob_state = {
    .name = "virtio-gpu/blob",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = virtio_gpu_blob_state_needed,
    .fields = vmstate_virtio_gpu_blob_fields,
};
static const SavedStateDescription *const vmstate_virtio_gpu_subsections[] = {&vmstate_virtio_gpu_blob_state, nullptr};

// Offset and size are 0 because the handlers take the whole device. The generic virtio state comes
// before the GPU's own, and this order is part of the stream format.
static const SavedStateField vmstate_virtio_gpu_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info),
    vmstate_field("virtio-gpu", 0, 0, &virtio_gpu_info),
    vmstate_end_of_fields(),
};

static const SavedStateDescription vmstate_virtio_gpu = {
    .name = "virtio-gpu",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = virtio_gpu_post_load,
    .fields = vmstate_virtio_gpu_fields,
    .subsections = vmstate_virtio_gpu_subsections,
};

// ---------------------------------------------------------------------------
// Realize, reset

static void virtio_gpu_reset_bh(void *opaque);

static void virtio_gpu_device_realize(DeviceState *ydev, Error **errp)
{
    VirtioGpuState *g = VIRTIO_GPU(ydev);
    VirtioGpuBaseState *b = &g->parent_obj;
    // Tested before the base realize, so that a refusal has nothing to undo.
    if (virtio_gpu_flag(b, VIRTIO_GPU_FLAG_BLOB_ENABLED) && !virtio_gpu_flag(b, VIRTIO_GPU_FLAG_VIRGL_ENABLED) &&
        !virtio_gpu_flag(b, VIRTIO_GPU_FLAG_RUTABAGA_ENABLED)) {
        error_setg(errp, "need rutabaga or udmabuf for blob resources");
        return;
    }
    if (!virtio_gpu_base_device_realize(ydev, virtio_gpu_handle_ctrl_cb, virtio_gpu_handle_cursor_cb, errp)) return;
    VirtIODevice *vdev = VIRTIO_DEVICE(ydev);
    // Queue 0 is the control queue and queue 1 the cursor queue, in the order in which their
    // handlers are passed to the base realize above.
    g->ctrl_vq = virtio_get_queue(vdev, 0);
    g->cursor_vq = virtio_get_queue(vdev, 1);
    g->ctrl_bh = virtio_bh_new_guarded_full(ydev, virtio_gpu_ctrl_bh, g, "virtio_gpu_ctrl_bh");
    g->cursor_bh = virtio_bh_new_guarded_full(ydev, virtio_gpu_cursor_bh, g, "virtio_gpu_cursor_bh");
    g->reset_bh = virtio_bh_new_guarded_full(ydev, virtio_gpu_reset_bh, g, "virtio_gpu_reset_bh");
    yavo_cond_init(&g->reset_cond);
    g->reslist = nullptr;
    g->hostmem = 0;
    g->nr_resources = 0;
    g->cmdq = VirtioGpuCmdQueue{};
    g->fenceq = VirtioGpuCmdQueue{};
}

static void virtio_gpu_device_unrealize(DeviceState *ydev)
{
    VirtioGpuState *g = VIRTIO_GPU(ydev);
    // The bottom halves go first, so that none can run while the state they use is being taken
    // down.
    yavo_bh_delete(g->ctrl_bh);
    yavo_bh_delete(g->cursor_bh);
    yavo_bh_delete(g->reset_bh);
    yavo_cond_destroy(&g->reset_cond);
    // Goes over all head slots, not just the configured ones; slots without a cursor hold null and
    // are skipped.
    for (uint32_t i = 0; i < VIRTIO_GPU_MAX_SCANOUTS; i++) {
        if (g->parent_obj.scanout[i].current_cursor) {
            cursor_unref(g->parent_obj.scanout[i].current_cursor);
            g->parent_obj.scanout[i].current_cursor = nullptr;
        }
    }
    virtio_gpu_base_device_unrealize(ydev);
}

static void virtio_gpu_reset_bh(void *opaque)
{
    VirtioGpuState *g = static_cast<VirtioGpuState *>(opaque);
    VirtioGpuClass *vgc = VIRTIO_GPU_GET_CLASS(g);
    // Destroying a resource unlinks it, so the loop reads the head of the list again each time and
    // ends when the list is empty.
    while (VirtioGpuResource *res = g->reslist) {
        Error *err = nullptr;
        uint32_t id = res->resource_id;
        vgc->resource_destroy(g, res, &err);
        if (err) {
            error_append_hint(&err, "%s: %s resource_destroyfor resource_id = %u failed.\n", __func__,
                              object_get_typename(OBJECT(g)), id);
            error_report_err(err);
            // A resource that cannot be destroyed stays out of the list.
            if (g->reslist == res) g->reslist = res->next;
        }
    }
    // Destroying the resources has already cleared the heads that showed one. This also covers the
    // heads whose resource_id was 0 and so were left alone.
    for (uint32_t i = 0; i < g->parent_obj.conf.max_outputs; i++) {
        if (g->parent_obj.scanout[i].con) yavo_console_set_surface(g->parent_obj.scanout[i].con, nullptr);
    }
    // The flag is set before the signal because virtio_gpu_reset checks it again whenever it
    // wakes.
    g->reset_finished = true;
    yavo_cond_signal(&g->reset_cond);
}

static void virtio_gpu_reset(VirtIODevice *vdev)
{
    VirtioGpuState *g = VIRTIO_GPU(vdev);
    // On a vCPU thread the resources and surfaces are not touched directly; the work goes to the
    // bottom half. The wait gives up the big lock meanwhile, without which the bottom half could
    // not run. On other threads the function is simply called.
    if (yavo_in_vcpu_thread()) {
        g->reset_finished = false;
        yavo_bh_schedule(g->reset_bh);
        while (!g->reset_finished) yavo_cond_wait_bql(&g->reset_cond);
    } else {
        virtio_gpu_reset_bh(g);
    }
    while (VirtioGpuCommand *cmd = cmdq_take(&g->cmdq)) {
        // Pending commands are taken off the virtqueue without a reply or a notification, since
        // the reset makes their results meaningless. inflight drops only in the second loop, as
        // commands in cmdq were never counted there.
        virtqueue_detach_element(cmd->vq, &cmd->elem, 0);
        g_free(cmd);
    }
    while (VirtioGpuCommand *cmd = cmdq_take(&g->fenceq)) {
        virtqueue_detach_element(cmd->vq, &cmd->elem, 0);
        g_free(cmd);
        g->inflight--;
    }
    virtio_gpu_base_reset(&g->parent_obj);
}

// max_hostmem defaults to 256 MiB. A 1280 by 800 image takes 4096000 bytes of that, plus the fixed
// charge for its record and the charge for its backing pieces.
static const DeviceProperty virtio_gpu_properties[] = {
    DEFINE_PROP_UINT32("max_outputs", VirtioGpuState, parent_obj.conf.max_outputs, 1),
    DEFINE_PROP("outputs", VirtioGpuState, parent_obj.conf.outputs, virtio_gpu_prop_outputs, void *),
    DEFINE_PROP_BIT("edid", VirtioGpuState, parent_obj.conf.flags, VIRTIO_GPU_FLAG_EDID_ENABLED, true),
    DEFINE_PROP_UINT32("xres", VirtioGpuState, parent_obj.conf.xres, 1280),
    DEFINE_PROP_UINT32("yres", VirtioGpuState, parent_obj.conf.yres, 800),
    DEFINE_PROP_SIZE("max_hostmem", VirtioGpuState, max_hostmem, 256ull << 20),
    DEFINE_PROP_BIT("blob", VirtioGpuState, parent_obj.conf.flags, VIRTIO_GPU_FLAG_BLOB_ENABLED, false),
    DEFINE_PROP_SIZE("hostmem", VirtioGpuState, parent_obj.conf.hostmem, 0),
    DEFINE_PROP_UINT8("x-scanout-vmstate-version", VirtioGpuState, scanout_vmstate_version, 2),
};

static void virtio_gpu_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    VirtioGpuClass *vgc = VIRTIO_GPU_CLASS(klass);
    VirtioGpuBaseClass *vgbc = &vgc->parent;
    // These entries are hooks for derived GPU types; the code above calls its own functions
    // through them, so replacing one changes the behaviour throughout.
    vgc->handle_ctrl = virtio_gpu_handle_ctrl;
    vgc->process_cmd = virtio_gpu_simple_process_cmd;
    vgc->update_cursor_data = virtio_gpu_update_cursor_data;
    vgc->resource_destroy = virtio_gpu_resource_destroy;
    vgbc->gl_flushed = virtio_gpu_handle_gl_flushed;
    vdc->realize = virtio_gpu_device_realize;
    vdc->unrealize = virtio_gpu_device_unrealize;
    vdc->reset = virtio_gpu_reset;
    vdc->get_config = virtio_gpu_get_config;
    vdc->set_config = virtio_gpu_set_config;
    dc->vmsd = &vmstate_virtio_gpu;
    device_class_set_props(dc, virtio_gpu_properties);
}

static const TypeDescriptor virtio_gpu_info_type = {
    .name = TYPE_VIRTIO_GPU,
    .parent = TYPE_VIRTIO_GPU_BASE,
    .instance_size = sizeof(VirtioGpuState),
    .class_size = sizeof(VirtioGpuClass),
    .class_init = virtio_gpu_class_init,
};

static void virtio_gpu_register_types(void)
{
    type_register_static(&virtio_gpu_info_type);
}

type_init(virtio_gpu_register_types)
