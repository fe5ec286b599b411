// "virtio-gpu-base": what every virtio GPU shares: the configuration space
// with its display event, the offered features, the heads with the display
// state the user interface asks for, display information and EDID answers,
// one graphic console per head, and the renderer-blocked count.
#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/display/edid.h"
#include "hw/display/virtio-gpu.h"
#include "migration/blocker.h"
#include "util/error.h"
#include "yapi/visitor.h"
#include "yom/object.h"

// ---------------------------------------------------------------------------
// Console hooks

int virtio_gpu_get_flags(void *opaque)
{
    // Bit 0 stands for virgl and bit 1 for display buffers, so a device with both returns 3.
    VirtioGpuBaseState *g = static_cast<VirtioGpuBaseState *>(opaque);
    int flags = 0;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED)) flags |= 1;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_DMABUF_ENABLED)) flags |= 2;
    return flags;
}

void virtio_gpu_invalidate_display(void *opaque)
{
    (void)opaque;
}

// The guest pushes its changes with RESOURCE_FLUSH: nothing to do here.
bool virtio_gpu_update_display(void *opaque)
{
    (void)opaque;
    return true;
}

void virtio_gpu_text_update(void *opaque, console_ch_t *chardata)
{
    (void)opaque;
    (void)chardata;
}

// Takes a new size or position from the user interface. Nothing is resized here: the wish is
// stored, the guest is told that the display changed, and its next query is answered from
// req_state by virtio_gpu_base_fill_display_info and virtio_gpu_base_generate_edid.
void virtio_gpu_ui_info(void *opaque, uint32_t idx, const void *data)
{
    VirtioGpuBaseState *g = static_cast<VirtioGpuBaseState *>(opaque);
    const VirtioGpuUiInfo *info = static_cast<const VirtioGpuUiInfo *>(data);
    // The index selects an array element and a bit below, so heads beyond the configured number
    // are ignored.
    if (idx >= g->conf.max_outputs) return;
    VirtioGpuRequestedState *r = &g->req_state[idx];
    r->width_mm = info->width_mm;
    r->height_mm = info->height_mm;
    r->x = info->xoff;
    r->y = info->yoff;
    r->refresh = info->refresh_rate;
    r->width = info->width;
    r->height = info->height;
    // A width or height of 0 switches the head off. For head 1 the mask is 0x2, and the other
    // heads keep their bits.
    if (info->width && info->height) {
        g->enabled_output_bitmask |= 1u << idx;
    } else {
        g->enabled_output_bitmask &= ~(1u << idx);
    }
    // Set before the notification, so a guest that reads the configuration in response finds the
    // event. The bit stays until the guest clears it through virtio_gpu_set_config.
    g->virtio_config.events_read |= VIRTIO_GPU_EVENT_DISPLAY;
    virtio_notify_config(&g->parent_obj);
}

void virtio_gpu_gl_block(void *opaque, bool block)
{
    // Blocks are counted, so they may nest: after two blocks the first unblock leaves the count at
    // 1 and the renderer still blocked.
    VirtioGpuBaseState *g = static_cast<VirtioGpuBaseState *>(opaque);
    if (block) {
        g->renderer_blocked++;
    } else {
        g->renderer_blocked--;
    }
    assert(g->renderer_blocked >= 0 && "g->renderer_blocked >= 0");
    // Runs on the unblock that brings the count to 0, so the device class can go on with work that
    // was held back. The class hook is optional.
    if (!block && g->renderer_blocked == 0) {
        VirtioGpuBaseClass *vgc = VIRTIO_GPU_BASE_GET_CLASS(g);
        if (vgc->gl_flushed) vgc->gl_flushed(g);
    }
}

const GraphicConsoleHwOps virtio_gpu_ops = {
    .get_flags = virtio_gpu_get_flags,
    .invalidate = virtio_gpu_invalidate_display,
    .gfx_update = virtio_gpu_update_display,
    .text_update = virtio_gpu_text_update,
    .ui_info = virtio_gpu_ui_info,
    .gl_block = virtio_gpu_gl_block,
};

// ---------------------------------------------------------------------------
// Display information and EDID

void virtio_gpu_base_fill_display_info(VirtioGpuBaseState *g, uint8_t *pmodes)
{
    // Switched-off heads are skipped and their entries left as they are, so the caller must pass a
    // cleared buffer with room for 24 bytes for each configured head.
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        if (!(g->enabled_output_bitmask & (1u << i))) continue;
        uint8_t *m = pmodes + 24 * i;
        // One entry is x, y, width, height, enabled and flags, in host byte order. Entry 2 starts
        // at byte 48. The position is reported as 0, 0.
        uint32_t words[6] = {0, 0, g->req_state[i].width, g->req_state[i].height, 1, 0};
        memcpy(m, words, sizeof words);
    }
}

static VirtIOGPUOutput *virtio_gpu_output(VirtioGpuBaseState *g, int index)
{
    // The list may be shorter than the number of heads, and an index past its end gives null.
    VirtIOGPUOutputList *l = g->conf.outputs;
    for (int i = 0; l && i < index; i++) l = l->next;
    return l ? l->value : nullptr;
}

uint32_t virtio_gpu_base_generate_edid(VirtioGpuBaseState *g, int scanout, uint8_t *edid)
{
    EdidInfo info = {};
    // A head without an entry in the outputs list has no configured name. The scanout number is
    // used unchecked on req_state below, so the caller must have validated it.
    VirtIOGPUOutput *out = virtio_gpu_output(g, scanout);
    info.name = out ? out->name : nullptr;
    info.width_mm = g->req_state[scanout].width_mm;
    info.height_mm = g->req_state[scanout].height_mm;
    info.prefx = g->req_state[scanout].width;
    info.prefy = g->req_state[scanout].height;
    info.refresh_rate = g->req_state[scanout].refresh;
    // The buffer must hold 1024 bytes. The generator is given at most 384 of them, and clearing
    // first keeps old data out of the rest, which is part of the returned size.
    memset(edid, 0, 1024);
    // The base block alone when the preferred mode fits its detailed
    // timing: the generator's CTA-861 extension lacks the video capability
    // block that monitors' conformity checks ask for. Larger modes need the
    // extensions (at most three blocks in all).
    bool large = info.prefx > 4095 || info.prefy > 4095;
    // A 1920x1080 mode gets 128 bytes. A width of 4096 no longer fits the twelve bits of a
    // detailed timing and gets 384.
    yavo_edid_generate(edid, large ? 384 : 128, &info);
    return 1024;
}

// ---------------------------------------------------------------------------
// Configuration space and features

void virtio_gpu_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtioGpuBaseState *g = VIRTIO_GPU_BASE(vdev);
    memcpy(config, &g->virtio_config, sizeof g->virtio_config);
}

void virtio_gpu_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtioGpuBaseState *g = VIRTIO_GPU_BASE(vdev);
    // Copied into a local structure because the byte pointer carries no promise of alignment.
    virtio_gpu_config vc;
    memcpy(&vc, config, sizeof vc);
    // Writing a 1 clears that event: with events_read at 1, a write of 1 leaves 0. The other
    // fields of the guest's write have no effect.
    if (vc.events_clear) g->virtio_config.events_read &= ~vc.events_clear;
}

// Adds bits to the features passed in and takes none away, so what the caller already offers is
// kept.
static uint64_t virtio_gpu_base_get_features(VirtIODevice *vdev, uint64_t features, Error **errp)
{
    (void)errp;
    VirtioGpuBaseState *g = VIRTIO_GPU_BASE(vdev);
    // Both renderers are offered to the guest under the same feature bit.
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED) || virtio_gpu_flag(g, VIRTIO_GPU_FLAG_RUTABAGA_ENABLED)) {
        features |= 1ull << VIRTIO_GPU_F_VIRGL;
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_EDID_ENABLED)) features |= 1ull << VIRTIO_GPU_F_EDID;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_RESOURCE_UUID_ENABLED)) features |= 1ull << VIRTIO_GPU_F_RESOURCE_UUID;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_BLOB_ENABLED)) features |= 1ull << VIRTIO_GPU_F_RESOURCE_BLOB;
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_CONTEXT_INIT_ENABLED)) features |= 1ull << VIRTIO_GPU_F_CONTEXT_INIT;
    return features;
}

static void virtio_gpu_base_set_features(VirtIODevice *vdev, uint64_t features)
{
    (void)vdev;
    (void)features;
}

// ---------------------------------------------------------------------------
// Realize, unrealize, reset

bool virtio_gpu_base_device_realize(DeviceState *ydev, VirtIOHandleOutput ctrl_cb, VirtIOHandleOutput cursor_cb,
                                    Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(ydev);
    VirtioGpuBaseState *g = VIRTIO_GPU_BASE(ydev);

    // Checked before anything else because the head number indexes scanout and req_state and is a
    // shift count in the output mask.
    if (g->conf.max_outputs > VIRTIO_GPU_MAX_SCANOUTS) {
        error_setg(errp, "invalid max_outputs > %d", VIRTIO_GPU_MAX_SCANOUTS);
        return false;
    }
    // Head 0 starts switched on with the device's xres and yres; the first entry of the outputs
    // list may replace that size below.
    g->enabled_output_bitmask = 1;
    g->req_state[0].width = g->conf.xres;
    g->req_state[0].height = g->conf.yres;
    size_t i = 0;
    for (VirtIOGPUOutputList *l = g->conf.outputs; l; l = l->next, i++) {
        VirtIOGPUOutput *out = l->value;
        // Comes before i is used as an index. With max_outputs at 1, the second entry has i = 1
        // and is refused.
        if (i == g->conf.max_outputs) {
            error_setg(errp, "invalid outputs > %d", g->conf.max_outputs);
            return false;
        }
        if (out->name && strlen(out->name) > VIRTIO_GPU_MAX_OUTPUT_NAME) {
            error_setg(errp, "invalid output name '%s' > %d", out->name, VIRTIO_GPU_MAX_OUTPUT_NAME);
            return false;
        }
        if (out->has_xres != out->has_yres) {
            error_setg(errp, "must set both outputs[%zd].xres and outputs[%zd].yres", i, i);
            return false;
        }
        // An entry without a size leaves its head alone: head 0 keeps the default and the others
        // stay off. A size in the second entry turns the mask from 0x1 into 0x3.
        if (out->has_xres && out->has_yres) {
            g->enabled_output_bitmask |= 1u << i;
            g->req_state[i].width = out->xres;
            g->req_state[i].height = out->yres;
        }
    }
    if (virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED)) {
        error_setg(&g->migration_blocker, "virgl is not yet migratable");
        // Done before virtio_init, so a refusal returns with no queues or consoles to take down.
        if (migrate_add_blocker(&g->migration_blocker, errp) < 0) return false;
    }
    g->virtio_config.num_scanouts = g->conf.max_outputs;
    virtio_init(vdev, VIRTIO_ID_GPU, sizeof(virtio_gpu_config));
    // The order fixes the queue numbers: control is 0 and cursor is 1, and unrealize deletes them
    // by these numbers.
    virtio_add_queue(vdev, virtio_gpu_flag(g, VIRTIO_GPU_FLAG_VIRGL_ENABLED) ? 256 : 64, ctrl_cb);
    virtio_add_queue(vdev, 16, cursor_cb);
    g->hw_ops = &virtio_gpu_ops;
    for (uint32_t n = 0; n < g->conf.max_outputs; n++) {
        // The last argument is the pointer that the console hooks above receive as opaque and cast
        // back to this state.
        g->scanout[n].con = yavo_graphic_console_create(ydev, n, &virtio_gpu_ops, g);
    }
    return true;
}

void virtio_gpu_base_device_unrealize(DeviceState *ydev)
{
    VirtioGpuBaseState *g = VIRTIO_GPU_BASE(ydev);
    VirtIODevice *vdev = VIRTIO_DEVICE(ydev);
    // The queues go before virtio_cleanup, which tears down the device state they belong to.
    virtio_del_queue(vdev, 0);
    virtio_del_queue(vdev, 1);
    virtio_cleanup(vdev);
    // Set during realize only with virgl, so other devices have nothing to take back.
    if (g->migration_blocker) {
        migrate_del_blocker(&g->migration_blocker);
    }
}

void virtio_gpu_base_reset(VirtioGpuBaseState *g)
{
    // Clears what the guest has set up on each head. The consoles, req_state and the output mask
    // stay, so the sizes asked for by the user interface outlast a reset.
    g->enable = 0;
    for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
        g->scanout[i].resource_id = 0;
        g->scanout[i].width = 0;
        g->scanout[i].height = 0;
        g->scanout[i].x = 0;
        g->scanout[i].y = 0;
        g->scanout[i].ds = nullptr;
    }
}

// ---------------------------------------------------------------------------
// The "outputs" property: a list of {name, xres, yres}

static void free_outputs(VirtIOGPUOutputList *l)
{
    while (l) {
        // Fetched before the node is freed, since the link is inside it.
        VirtIOGPUOutputList *next = l->next;
        // The value is null when parsing stopped before this element was built, as set_outputs may
        // pass a partial list.
        if (l->value) g_free(l->value->name);
        g_free(l->value);
        g_free(l);
        l = next;
    }
}

// Used by both the setter and the getter: the visitor decides whether fields are filled or written
// out. A size field is visited only if it is present, which the has_ flag records.
static bool visit_output(Visitor *v, VirtIOGPUOutput *o, Error **errp)
{
    if (!visit_type_str(v, "name", &o->name, errp)) return false;
    if (visit_optional(v, "xres", &o->has_xres) && !visit_type_uint16(v, "xres", &o->xres, errp)) return false;
    if (visit_optional(v, "yres", &o->has_yres) && !visit_type_uint16(v, "yres", &o->yres, errp)) return false;
    return true;
}

static void set_outputs(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    VirtIOGPUOutputList **ptr =
        static_cast<VirtIOGPUOutputList **>(object_field_prop_ptr(obj, static_cast<const DeviceProperty *>(opaque)));
    // The new list is built apart from the property, so input that fails half way leaves the old
    // value in place.
    GenericList *head = nullptr;
    if (!visit_start_list(v, name, &head, sizeof(VirtIOGPUOutputList), errp)) return;
    VirtIOGPUOutputList *list = reinterpret_cast<VirtIOGPUOutputList *>(head);
    bool ok = true;
    for (GenericList *tail = head; tail && ok; tail = visit_next_list(v, tail, sizeof(VirtIOGPUOutputList))) {
        VirtIOGPUOutputList *e = reinterpret_cast<VirtIOGPUOutputList *>(tail);
        void *st = nullptr;
        ok = visit_start_struct(v, nullptr, &st, sizeof(VirtIOGPUOutput), errp);
        // The structure was not started, so it must not be ended; the other failures below do pass
        // through visit_end_struct.
        if (!ok) break;
        e->value = static_cast<VirtIOGPUOutput *>(st);
        ok = visit_output(v, e->value, errp) && visit_check_struct(v, errp);
        visit_end_struct(v, &st);
    }
    // Skipped after an earlier failure, because errp already holds that error and must not be set
    // twice.
    if (ok) ok = visit_check_list(v, errp);
    visit_end_list(v, reinterpret_cast<void **>(&head));
    list = reinterpret_cast<VirtIOGPUOutputList *>(head);
    if (!ok) {
        free_outputs(list);
        return;
    }
    // The old list is given up only now that the new one is complete.
    free_outputs(*ptr);
    *ptr = list;
}

static void get_outputs(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    VirtIOGPUOutputList **ptr =
        static_cast<VirtIOGPUOutputList **>(object_field_prop_ptr(obj, static_cast<const DeviceProperty *>(opaque)));
    GenericList *head = reinterpret_cast<GenericList *>(*ptr);
    if (!visit_start_list(v, name, &head, sizeof(VirtIOGPUOutputList), errp)) return;
    for (VirtIOGPUOutputList *l = *ptr; l; l = l->next) {
        void *st = l->value;
        if (!visit_start_struct(v, nullptr, &st, sizeof(VirtIOGPUOutput), errp)) break;
        bool ok = visit_output(v, l->value, errp) && visit_check_struct(v, errp);
        visit_end_struct(v, &st);
        // Leaves the loop but still reaches visit_end_list, which has to match the start above.
        if (!ok) break;
    }
    visit_end_list(v, nullptr);
}

static void release_outputs(Object *obj, const char *name, void *opaque)
{
    (void)name;
    VirtIOGPUOutputList **ptr =
        static_cast<VirtIOGPUOutputList **>(object_field_prop_ptr(obj, static_cast<const DeviceProperty *>(opaque)));
    // The pointer is cleared after the release, so the freed list cannot be reached or freed again
    // through the property.
    free_outputs(*ptr);
    *ptr = nullptr;
}

const DevicePropertyInfo virtio_gpu_prop_outputs = {
    .type = "VirtIOGPUOutputList",
    .get = get_outputs,
    .set = set_outputs,
    .release = release_outputs,
};

// ---------------------------------------------------------------------------
// Type

static void virtio_gpu_base_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    // Realize is not hooked up here: virtio_gpu_base_device_realize needs the two queue handlers,
    // so a derived device calls it with its own.
    vdc->unrealize = virtio_gpu_base_device_unrealize;
    vdc->get_features = virtio_gpu_base_get_features;
    vdc->set_features = virtio_gpu_base_set_features;
    dc->categories |= 1ull << DEVICE_CATEGORY_DISPLAY;
    dc->hotpluggable = false;
}

static const TypeDescriptor virtio_gpu_base_info = {
    .name = TYPE_VIRTIO_GPU_BASE,
    .parent = TYPE_VIRTIO_DEVICE,
    .instance_size = sizeof(VirtioGpuBaseState),
    .abstract = true,
    .class_size = sizeof(VirtioGpuBaseClass),
    .class_init = virtio_gpu_base_class_init,
};

static void virtio_gpu_base_register_types(void)
{
    type_register_static(&virtio_gpu_base_info);
}

type_init(virtio_gpu_base_register_types)
