// Display buffers (see dmabuf.h). Descriptors are duplicated and closed
// with the plain descriptor calls; freeing a buffer leaves them open.
#include "ui/dmabuf.h"

#include <assert.h>
#include <fcntl.h>
#include <unistd.h>

#include <glib.h>

// Holds the description of one picture in a heap record that the functions below create, read and
// release. The constructor copies the plane arrays but takes the descriptor numbers as they are,
// so caller and record share the same open descriptors. Most reads go through accessors generated
// by macro, and four fields have setters for state that changes later. To close the planes through
// the record, call the close function before the free function, which discards the numbers.
struct YavoDmaBuf {
    int fd[DMABUF_MAX_PLANES];
    uint32_t width;
    uint32_t height;
    uint32_t offset[DMABUF_MAX_PLANES];
    uint32_t stride[DMABUF_MAX_PLANES];
    uint32_t num_planes;
    uint32_t fourcc;
    uint64_t modifier;
    uint32_t texture;
    uint32_t x;
    uint32_t y;
    uint32_t backing_width;
    uint32_t backing_height;
    bool y0_top;
    void *sync;
    int fence_fd;
    bool allow_fences;
    bool draw_submitted;
};

YavoDmaBuf *yavo_dmabuf_new(uint32_t width, uint32_t height, const uint32_t *offset, const uint32_t *stride,
                            uint32_t x, uint32_t y, uint32_t backing_width, uint32_t backing_height,
                            uint32_t fourcc, uint64_t modifier, const int32_t *dmabuf_fd, uint32_t num_planes,
                            bool allow_fences, bool y0_top)
{
    // The plane arrays have a fixed size, so a larger count would make the copy below write past
    // them.
    assert(num_planes > 0 && num_planes <= DMABUF_MAX_PLANES);
    YavoDmaBuf *d = g_new0(YavoDmaBuf, 1);
    // Zero is a valid descriptor, so the zeroed memory cannot mean "none". With num_planes 2,
    // slots 2 and 3 stay -1.
    for (int i = 0; i < DMABUF_MAX_PLANES; i++) {
        d->fd[i] = -1;
    }
    for (uint32_t i = 0; i < num_planes; i++) {
        d->offset[i] = offset[i];
        d->stride[i] = stride[i];
        d->fd[i] = dmabuf_fd[i];
    }
    d->width = width;
    d->height = height;
    d->x = x;
    d->y = y;
    d->backing_width = backing_width;
    d->backing_height = backing_height;
    d->fourcc = fourcc;
    d->modifier = modifier;
    d->num_planes = num_planes;
    d->allow_fences = allow_fences;
    d->y0_top = y0_top;
    // No fence yet; texture, sync and draw_submitted start as zero from g_new0.
    d->fence_fd = -1;
    return d;
}

void yavo_dmabuf_free(YavoDmaBuf *dmabuf) { g_free(dmabuf); }

// Returns the record's own array, valid until the free. The count is the array's capacity, 4 even
// for a one-plane buffer; num_planes tells how many are in use.
const int *yavo_dmabuf_get_fds(YavoDmaBuf *dmabuf, int *nfds)
{
    assert(dmabuf);
    if (nfds) {
        *nfds = DMABUF_MAX_PLANES;
    }
    return dmabuf->fd;
}

void yavo_dmabuf_dup_fds(YavoDmaBuf *dmabuf, int *fds, int nfds)
{
    assert(dmabuf);
    assert(nfds >= (int)dmabuf->num_planes);
    for (uint32_t i = 0; i < dmabuf->num_planes; i++) {
        // Close-on-exec is set in the same call, leaving no gap for a concurrent exec to inherit
        // the copy. A failed duplication also yields -1, just like an absent plane. The caller
        // owns the copies.
        fds[i] = dmabuf->fd[i] >= 0 ? fcntl(dmabuf->fd[i], F_DUPFD_CLOEXEC, 0) : -1;
    }
}

void yavo_dmabuf_close(YavoDmaBuf *dmabuf)
{
    assert(dmabuf);
    for (uint32_t i = 0; i < dmabuf->num_planes; i++) {
        if (dmabuf->fd[i] >= 0) {
            close(dmabuf->fd[i]);
            // Makes a second call harmless: the number may since have been reused for another open
            // file.
            dmabuf->fd[i] = -1;
        }
    }
}

const uint32_t *yavo_dmabuf_get_offsets(YavoDmaBuf *dmabuf, int *noffsets)
{
    assert(dmabuf);
    if (noffsets) {
        *noffsets = DMABUF_MAX_PLANES;
    }
    return dmabuf->offset;
}

const uint32_t *yavo_dmabuf_get_strides(YavoDmaBuf *dmabuf, int *nstrides)
{
    assert(dmabuf);
    if (nstrides) {
        *nstrides = DMABUF_MAX_PLANES;
    }
    return dmabuf->stride;
}

// The field name becomes part of the function name, so renaming a field breaks the match with the
// header.
#define DMABUF_GETTER(type, field)                                                                                   \
    type yavo_dmabuf_get_##field(YavoDmaBuf *dmabuf)                                                                 \
    {                                                                                                                \
        assert(dmabuf);                                                                                              \
        return dmabuf->field;                                                                                        \
    }
// Plain overwrite: an earlier sync pointer or fence_fd is not released.
#define DMABUF_SETTER(type, field)                                                                                   \
    void yavo_dmabuf_set_##field(YavoDmaBuf *dmabuf, type value)                                                     \
    {                                                                                                                \
        assert(dmabuf);                                                                                              \
        dmabuf->field = value;                                                                                       \
    }

DMABUF_GETTER(uint32_t, width)
DMABUF_GETTER(uint32_t, height)
DMABUF_GETTER(uint32_t, num_planes)
DMABUF_GETTER(uint32_t, fourcc)
DMABUF_GETTER(uint64_t, modifier)
DMABUF_GETTER(uint32_t, texture)
DMABUF_GETTER(uint32_t, x)
DMABUF_GETTER(uint32_t, y)
DMABUF_GETTER(uint32_t, backing_width)
DMABUF_GETTER(uint32_t, backing_height)
DMABUF_GETTER(bool, y0_top)
DMABUF_GETTER(void *, sync)
DMABUF_GETTER(int32_t, fence_fd)
DMABUF_GETTER(bool, allow_fences)
DMABUF_GETTER(bool, draw_submitted)
DMABUF_SETTER(uint32_t, texture)
DMABUF_SETTER(int32_t, fence_fd)
DMABUF_SETTER(void *, sync)
DMABUF_SETTER(bool, draw_submitted)
