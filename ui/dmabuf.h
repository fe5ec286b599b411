// Display buffers: a guest picture in graphics memory shared with a front
// end, one to four planes of a descriptor, offset and stride, with its DRM
// format and modifier. Consoles may scan one out; nothing in this engine
// makes one yet.
#pragma once

#include <stdint.h>

typedef struct YavoDmaBuf YavoDmaBuf;

#define DMABUF_MAX_PLANES 4

YavoDmaBuf *yavo_dmabuf_new(uint32_t width, uint32_t height, const uint32_t *offset, const uint32_t *stride,
                            uint32_t x, uint32_t y, uint32_t backing_width, uint32_t backing_height,
                            uint32_t fourcc, uint64_t modifier, const int32_t *dmabuf_fd, uint32_t num_planes,
                            bool allow_fences, bool y0_top);
void yavo_dmabuf_free(YavoDmaBuf *dmabuf);
const int *yavo_dmabuf_get_fds(YavoDmaBuf *dmabuf, int *nfds);
void yavo_dmabuf_dup_fds(YavoDmaBuf *dmabuf, int *fds, int nfds);
void yavo_dmabuf_close(YavoDmaBuf *dmabuf);
const uint32_t *yavo_dmabuf_get_offsets(YavoDmaBuf *dmabuf, int *noffsets);
const uint32_t *yavo_dmabuf_get_strides(YavoDmaBuf *dmabuf, int *nstrides);
uint32_t yavo_dmabuf_get_width(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_height(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_num_planes(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_fourcc(YavoDmaBuf *dmabuf);
uint64_t yavo_dmabuf_get_modifier(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_texture(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_x(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_y(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_backing_width(YavoDmaBuf *dmabuf);
uint32_t yavo_dmabuf_get_backing_height(YavoDmaBuf *dmabuf);
bool yavo_dmabuf_get_y0_top(YavoDmaBuf *dmabuf);
void *yavo_dmabuf_get_sync(YavoDmaBuf *dmabuf);
int32_t yavo_dmabuf_get_fence_fd(YavoDmaBuf *dmabuf);
bool yavo_dmabuf_get_allow_fences(YavoDmaBuf *dmabuf);
bool yavo_dmabuf_get_draw_submitted(YavoDmaBuf *dmabuf);
void yavo_dmabuf_set_texture(YavoDmaBuf *dmabuf, uint32_t texture);
void yavo_dmabuf_set_fence_fd(YavoDmaBuf *dmabuf, int32_t fence_fd);
void yavo_dmabuf_set_sync(YavoDmaBuf *dmabuf, void *sync);
void yavo_dmabuf_set_draw_submitted(YavoDmaBuf *dmabuf, bool draw_submitted);
