// The virtio GPU: "virtio-gpu-base" (heads, configuration space, display
// information, EDID, consoles), the 2D device "virtio-gpu-device" (control
// and cursor queues, resources with guest backing, scanouts, saved state)
// and the records they share with their PCI and VGA carriers.
//
// Every request comes from the guest: structures are copied out of the
// element before use, every rectangle is checked against its image in
// 64-bit arithmetic, backing lists are bounded (16384 entries), a device
// holds at most 4096 resources, and image memory with the bookkeeping of
// every resource and backing piece is bounded by "max_hostmem".
#pragma once

#include <pixman.h>
#include <stdint.h>

#include "hw/virtio/virtio.h"
#include "ui/console.h"
#include "util/thread.h"

typedef struct YAVOBH YAVOBH;
typedef struct DevicePropertyInfo DevicePropertyInfo;

#define TYPE_VIRTIO_GPU_BASE "virtio-gpu-base"
#define TYPE_VIRTIO_GPU "virtio-gpu-device"

#define VIRTIO_ID_GPU 16
#define VIRTIO_GPU_MAX_SCANOUTS 16
#define VIRTIO_GPU_MAX_OUTPUT_NAME 12
#define VIRTIO_GPU_MAX_MAPPING_ENTRIES 16384
// Live resources per device; each holds a shareable-memory descriptor.
#define VIRTIO_GPU_MAX_RESOURCES 4096
// What a resource and each of its backing pieces count against
// "max_hostmem" besides the image: the record, its descriptor and mapping,
// and the piece's host and guest addresses.
#define VIRTIO_GPU_RESOURCE_CHARGE 4096u
#define VIRTIO_GPU_PIECE_CHARGE 24u
#define VIRTIO_GPU_CURSOR_SIZE 64

// Bits of the flag word `conf.flags`.
enum {
    VIRTIO_GPU_FLAG_VIRGL_ENABLED = 1,
    VIRTIO_GPU_FLAG_STATS_ENABLED = 2,
    VIRTIO_GPU_FLAG_EDID_ENABLED = 3,
    VIRTIO_GPU_FLAG_DMABUF_ENABLED = 4,
    VIRTIO_GPU_FLAG_BLOB_ENABLED = 5,
    VIRTIO_GPU_FLAG_CONTEXT_INIT_ENABLED = 6,
    VIRTIO_GPU_FLAG_RUTABAGA_ENABLED = 7,
    VIRTIO_GPU_FLAG_RESOURCE_UUID_ENABLED = 9,
};

// Feature bits offered to the driver.
enum {
    VIRTIO_GPU_F_VIRGL = 0,
    VIRTIO_GPU_F_EDID = 1,
    VIRTIO_GPU_F_RESOURCE_UUID = 2,
    VIRTIO_GPU_F_RESOURCE_BLOB = 3,
    VIRTIO_GPU_F_CONTEXT_INIT = 4,
};

enum {
    VIRTIO_GPU_CMD_GET_DISPLAY_INFO = 0x0100,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_2D = 0x0101,
    VIRTIO_GPU_CMD_RESOURCE_UNREF = 0x0102,
    VIRTIO_GPU_CMD_SET_SCANOUT = 0x0103,
    VIRTIO_GPU_CMD_RESOURCE_FLUSH = 0x0104,
    VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D = 0x0105,
    VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING = 0x0106,
    VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING = 0x0107,
    VIRTIO_GPU_CMD_GET_CAPSET_INFO = 0x0108,
    VIRTIO_GPU_CMD_GET_EDID = 0x010A,
    VIRTIO_GPU_CMD_RESOURCE_CREATE_BLOB = 0x010C,
    VIRTIO_GPU_CMD_SET_SCANOUT_BLOB = 0x010D,
    VIRTIO_GPU_CMD_UPDATE_CURSOR = 0x0300,
    VIRTIO_GPU_CMD_MOVE_CURSOR = 0x0301,
    VIRTIO_GPU_RESP_OK_NODATA = 0x1100,
    VIRTIO_GPU_RESP_OK_DISPLAY_INFO = 0x1101,
    VIRTIO_GPU_RESP_OK_EDID = 0x1104,
    VIRTIO_GPU_RESP_ERR_UNSPEC = 0x1200,
    VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY = 0x1201,
    VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID = 0x1202,
    VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID = 0x1203,
    VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER = 0x1205,
};

#define VIRTIO_GPU_FLAG_FENCE 1u
#define VIRTIO_GPU_EVENT_DISPLAY 1u

// Wire structures (little-endian; this host is little-endian too).
struct virtio_gpu_ctrl_hdr {
    uint32_t type;
    uint32_t flags;
    uint64_t fence_id;
    uint32_t ctx_id;
    uint8_t ring_idx;
    uint8_t padding[3];
};
struct virtio_gpu_rect {
    uint32_t x, y, width, height;
};
struct virtio_gpu_cursor_pos {
    uint32_t scanout_id, x, y, padding;
};
struct virtio_gpu_update_cursor {
    virtio_gpu_ctrl_hdr hdr;
    virtio_gpu_cursor_pos pos;
    uint32_t resource_id, hot_x, hot_y, padding;
};
static_assert(sizeof(virtio_gpu_ctrl_hdr) == 24, "control header");
static_assert(sizeof(virtio_gpu_update_cursor) == 56, "cursor record");

struct virtio_gpu_config {
    uint32_t events_read;
    uint32_t events_clear;
    uint32_t num_scanouts;
    uint32_t num_capsets;
    uint32_t reserved;
};

// One entry of the "outputs" property.
typedef struct VirtIOGPUOutput {
    char *name;
    bool has_xres;
    uint16_t xres;
    bool has_yres;
    uint16_t yres;
} VirtIOGPUOutput;

typedef struct VirtIOGPUOutputList {
    struct VirtIOGPUOutputList *next;
    VirtIOGPUOutput *value;
} VirtIOGPUOutputList;

typedef struct VirtioGpuFramebuffer {
    uint32_t format;  // pixman format code
    uint32_t bytes_pp;
    uint32_t width, height, stride, offset;
} VirtioGpuFramebuffer;

typedef struct VirtioGpuScanout {
    YavoConsole *con;
    DisplaySurface *ds;  // owned by the console once given to it
    uint32_t width, height;
    int32_t x, y;
    uint32_t resource_id;
    virtio_gpu_update_cursor cursor;
    DisplayCursor *current_cursor;
    VirtioGpuFramebuffer fb;
} VirtioGpuScanout;

typedef struct VirtioGpuRequestedState {
    uint16_t width_mm, height_mm;
    uint32_t width, height;
    uint32_t refresh;
    int32_t x, y;
} VirtioGpuRequestedState;

// What a user interface asks of one head (the console's UI information).
typedef struct VirtioGpuUiInfo {
    uint16_t width_mm, height_mm;
    int32_t xoff, yoff;
    uint32_t width, height;
    uint32_t refresh_rate;
} VirtioGpuUiInfo;

typedef struct VirtioGpuBaseConf {
    uint32_t max_outputs;
    uint32_t flags;
    uint32_t xres, yres;
    uint64_t hostmem;
    VirtIOGPUOutputList *outputs;
} VirtioGpuBaseConf;

typedef struct VirtioGpuBaseState {
    VirtIODevice parent_obj;
    VirtioGpuBaseConf conf;
    virtio_gpu_config virtio_config;
    const GraphicConsoleHwOps *hw_ops;
    int renderer_blocked;
    int enable;
    Error *migration_blocker;
    VirtioGpuScanout scanout[VIRTIO_GPU_MAX_SCANOUTS];
    uint32_t enabled_output_bitmask;
    VirtioGpuRequestedState req_state[VIRTIO_GPU_MAX_SCANOUTS];
} VirtioGpuBaseState;

typedef struct VirtioGpuBaseClass {
    VirtioDeviceClass parent;
    void (*gl_flushed)(VirtioGpuBaseState *g);
} VirtioGpuBaseClass;

YOM_DECLARE_CHECKERS(VirtioGpuBaseState, VirtioGpuBaseClass, VIRTIO_GPU_BASE, TYPE_VIRTIO_GPU_BASE)

typedef struct VirtioGpuResource {
    uint32_t resource_id;
    uint32_t width, height, format;
    uint64_t *addrs;       // guest address of each backing piece
    struct iovec *iov;     // host mapping of each piece
    uint32_t iov_cnt;
    uint32_t scanout_bitmask;
    pixman_image_t *image;
    int share_handle;
    uint64_t hostmem;      // image bytes (0 for blob resources), the resource's
                           // charge and that of its backing pieces
    uint64_t blob_size;
    void *blob;            // never mapped on this host
    struct VirtioGpuResource *next;
} VirtioGpuResource;

typedef struct VirtioGpuCommand {
    VirtQueueElement elem;  // first: allocated by virtqueue_pop
    VirtQueue *vq;
    virtio_gpu_ctrl_hdr cmd_hdr;
    uint32_t error;
    bool finished;
    struct VirtioGpuCommand *next;
} VirtioGpuCommand;

typedef struct VirtioGpuCmdQueue {
    VirtioGpuCommand *head;
    VirtioGpuCommand *tail;
} VirtioGpuCmdQueue;

typedef struct VirtioGpuState {
    VirtioGpuBaseState parent_obj;
    VirtQueue *ctrl_vq;
    VirtQueue *cursor_vq;
    VirtioGpuResource *reslist;
    VirtioGpuCmdQueue cmdq;
    VirtioGpuCmdQueue fenceq;
    uint32_t inflight;
    uint32_t stats_requests, stats_max_inflight;
    bool processing_cmdq;
    YAVOBH *ctrl_bh;
    YAVOBH *cursor_bh;
    YAVOBH *reset_bh;
    YavoCond reset_cond;
    bool reset_finished;
    uint64_t hostmem;      // what all resources count against max_hostmem
    uint32_t nr_resources; // live resources
    uint64_t max_hostmem;  // property "max_hostmem"
    uint8_t scanout_vmstate_version;
} VirtioGpuState;

typedef struct VirtioGpuClass {
    VirtioGpuBaseClass parent;
    void (*handle_ctrl)(VirtIODevice *vdev, VirtQueue *vq);
    void (*process_cmd)(VirtioGpuState *g, VirtioGpuCommand *cmd);
    void (*update_cursor_data)(VirtioGpuState *g, VirtioGpuScanout *s, uint32_t resource_id);
    void (*resource_destroy)(VirtioGpuState *g, VirtioGpuResource *res, Error **errp);
} VirtioGpuClass;

YOM_DECLARE_CHECKERS(VirtioGpuState, VirtioGpuClass, VIRTIO_GPU, TYPE_VIRTIO_GPU)

// The base (virtio-gpu-base.cpp).
extern const GraphicConsoleHwOps virtio_gpu_ops;
bool virtio_gpu_base_device_realize(DeviceState *ydev, VirtIOHandleOutput ctrl_cb, VirtIOHandleOutput cursor_cb,
                                    Error **errp);
void virtio_gpu_base_device_unrealize(DeviceState *ydev);
void virtio_gpu_base_reset(VirtioGpuBaseState *g);
// Fills the 16 modes (24 bytes each) of a display-information answer.
void virtio_gpu_base_fill_display_info(VirtioGpuBaseState *g, uint8_t *pmodes);
// Fills the 1024-byte EDID area of an answer and returns its size field.
uint32_t virtio_gpu_base_generate_edid(VirtioGpuBaseState *g, int scanout, uint8_t *edid);
void virtio_gpu_get_config(VirtIODevice *vdev, uint8_t *config);
void virtio_gpu_set_config(VirtIODevice *vdev, const uint8_t *config);
int virtio_gpu_get_flags(void *opaque);
void virtio_gpu_invalidate_display(void *opaque);
bool virtio_gpu_update_display(void *opaque);
void virtio_gpu_text_update(void *opaque, console_ch_t *chardata);
void virtio_gpu_ui_info(void *opaque, uint32_t idx, const void *info);
void virtio_gpu_gl_block(void *opaque, bool block);
extern const DevicePropertyInfo virtio_gpu_prop_outputs;

static inline bool virtio_gpu_flag(const VirtioGpuBaseState *g, unsigned bit)
{
    return (g->conf.flags >> bit) & 1;
}

// The 2D device (virtio-gpu.cpp).
VirtioGpuResource *virtio_gpu_find_resource(VirtioGpuState *g, uint32_t resource_id);
bool virtio_gpu_do_set_scanout(VirtioGpuState *g, uint32_t scanout_id, const VirtioGpuFramebuffer *fb,
                               VirtioGpuResource *res, const virtio_gpu_rect *r, uint32_t *error);
void virtio_gpu_disable_scanout(VirtioGpuState *g, int scanout_id);
// The pixman format of a virtio format code, 0 when unknown.
pixman_format_code_t virtio_gpu_get_pixman_format(uint32_t virtio_gpu_format);
