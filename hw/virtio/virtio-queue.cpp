// Virtqueues: ring setup, the cached mappings of the rings, the descriptor
// walks of the split and packed layouts, returning used buffers (also in
// order), notification suppression in both directions and the index
// accessors of the transports and saved state.
#include <string.h>

#include <glib.h>

#include "hw/virtio/virtio-bus.h"
#include "hw/virtio/virtio-internal.h"
#include "hw/virtio/virtio.h"
#include "util/error.h"
#include "util/log.h"

namespace {

// Host-order copy of one 16-byte ring descriptor. The address sits at offset 0 and the length at 8
// in both layouts, but the last two halfwords swap roles: split has flags at 12 and next at 14,
// packed has the buffer id at 12 and flags at 14. The two read functions hide that difference, so
// the walks can share this type.
struct VRingDesc {
    uint64_t addr;
    uint32_t len;
    uint16_t flags;
    uint16_t next;  // split: next index; packed: buffer id
};

// These order accesses to memory shared with the driver: mb is a full barrier, rmb keeps later
// accesses behind earlier loads, and wmb keeps earlier accesses ahead of later stores.
inline void mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

// Every ring access is checked against the mapped length: a ring whose size
// changed after the caches were built reads zeros and writes nothing.
bool cache_fits(const AddressRangeCache *c, hwaddr off, hwaddr len)
{
    // Testing off first means c->len - off cannot wrap. With a mapped length of 4096, a 2-byte
    // access at 4095 fails because 2 is greater than 1, while one at 4094 passes.
    return c->len && off < c->len && len <= c->len - off;
}

uint16_t rd16(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off)
{
    // The buffer starts at zero, so an access that does not fit decodes as 0 instead of stack
    // garbage. The decoding takes the device because the ring's byte order depends on it.
    uint8_t b[2] = {};
    if (cache_fits(c, off, 2)) address_space_read_cached(c, off, b, 2);
    return virtio_lduw_p(vdev, b);
}
uint32_t rd32(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off)
{
    uint8_t b[4] = {};
    if (cache_fits(c, off, 4)) address_space_read_cached(c, off, b, 4);
    return virtio_ldl_p(vdev, b);
}
uint64_t rd64(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off)
{
    uint8_t b[8] = {};
    if (cache_fits(c, off, 8)) address_space_read_cached(c, off, b, 8);
    return virtio_ldq_p(vdev, b);
}
void wr16(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off, uint16_t v)
{
    uint8_t b[2];
    virtio_stw_p(vdev, b, v);
    // The is_write test drops writes through caches that were mapped read-only, such as the avail
    // ring, or the descriptor table of a split queue.
    if (c->is_write && cache_fits(c, off, 2)) address_space_write_cached(c, off, b, 2);
}
void wr32(VirtIODevice *vdev, AddressRangeCache *c, hwaddr off, uint32_t v)
{
    uint8_t b[4];
    virtio_stl_p(vdev, b, v);
    if (c->is_write && cache_fits(c, off, 4)) address_space_write_cached(c, off, b, 4);
}

// The result may be null, and it stays valid only until the caller leaves its RCU read-side
// section, because a replaced set is freed after the grace period. Callers therefore hold the lock
// across the lookup and each use of the pointer.
VirtQueueRegionCaches *vring_get_region_caches(VirtQueue *vq)
{
    return yavo_atomic_rcu_read(&vq->vring.caches);
}

// The cast works only while the RcuHead is the first member of VirtQueueRegionCaches, since
// call_rcu1 is given the address of that member and hands it back here.
void free_region_caches_rcu(RcuHead *head)
{
    VirtQueueRegionCaches *caches = reinterpret_cast<VirtQueueRegionCaches *>(head);
    address_space_cache_destroy(&caches->desc);
    address_space_cache_destroy(&caches->avail);
    address_space_cache_destroy(&caches->used);
    g_free(caches);
}

bool is_packed(VirtIODevice *vdev) { return virtio_vdev_has_feature(vdev, VIRTIO_F_RING_PACKED); }
bool is_in_order(VirtIODevice *vdev) { return virtio_vdev_has_feature(vdev, VIRTIO_F_IN_ORDER); }
bool has_event_idx(VirtIODevice *vdev) { return virtio_vdev_has_feature(vdev, VIRTIO_RING_F_EVENT_IDX); }

// --- split ring fields ---

uint16_t vring_avail_flags(VirtQueue *vq)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    return c ? rd16(vq->vdev, &c->avail, 0) : 0;
}
uint16_t vring_avail_idx(VirtQueue *vq)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return 0;
    // The shadow copy remembers the last index read from guest memory, so the pop path can take a
    // whole batch of buffers without reading the shared index again for each one.
    vq->shadow_avail_idx = rd16(vq->vdev, &c->avail, 2);
    return vq->shadow_avail_idx;
}
uint16_t vring_avail_ring(VirtQueue *vq, unsigned i)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    // The two leading halfwords, flags and idx, take 4 bytes, then each entry takes 2. Entry 3 is
    // therefore at offset 10.
    return c ? rd16(vq->vdev, &c->avail, 4 + 2 * (hwaddr)i) : 0;
}
// The driver's used_event field directly follows the last avail entry, so it reads as entry number
// vring.num. The avail mapping covers it only when event idx was negotiated, as
// virtio_queue_get_avail_size adds those 2 bytes.
uint16_t vring_get_used_event(VirtQueue *vq) { return vring_avail_ring(vq, vq->vring.num); }
// Fills one 8-byte used entry, id first and then length. The driver does not look at it until
// vring_used_idx_set moves the index past it, so callers write entries first, then issue a write
// barrier, then set the index.
void vring_used_write(VirtQueue *vq, uint32_t id, uint32_t len, unsigned i)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return;
    hwaddr off = 4 + 8 * (hwaddr)i;
    wr32(vq->vdev, &c->used, off, id);
    wr32(vq->vdev, &c->used, off + 4, len);
}
void vring_used_idx_set(VirtQueue *vq, uint16_t val)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (c) wr16(vq->vdev, &c->used, 2, val);
    // The local copy advances even without caches, so the device's own accounting does not depend
    // on the ring being mapped.
    vq->used_idx = val;
}
uint16_t vring_used_idx(VirtQueue *vq)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    return c ? rd16(vq->vdev, &c->used, 2) : 0;
}
void vring_used_flags_set_bit(VirtQueue *vq, uint16_t mask, bool set)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return;
    uint16_t f = rd16(vq->vdev, &c->used, 0);
    wr16(vq->vdev, &c->used, 0, set ? (uint16_t)(f | mask) : (uint16_t)(f & ~mask));
}
// Writes the avail_event field that follows the used entries, asking the driver to notify once its
// avail index passes val. While notification is off the field is left alone, so popping buffers
// does not turn driver kicks back on.
void vring_set_avail_event(VirtQueue *vq, uint16_t val)
{
    if (!vq->notification) return;
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (c) wr16(vq->vdev, &c->used, 4 + 8 * (hwaddr)vq->vring.num, val);
}

void split_desc_read(VirtIODevice *vdev, VRingDesc *d, AddressRangeCache *c, unsigned i)
{
    hwaddr off = 16 * (hwaddr)i;
    d->addr = rd64(vdev, c, off);
    d->len = rd32(vdev, c, off + 8);
    d->flags = rd16(vdev, c, off + 12);
    d->next = rd16(vdev, c, off + 14);
}

// --- packed ring fields ---

void packed_desc_read(VirtIODevice *vdev, VRingDesc *d, AddressRangeCache *c, unsigned i, bool strict)
{
    hwaddr off = 16 * (hwaddr)i;
    // The flags decide whether the rest of the descriptor belongs to the device, so they are
    // loaded first. With strict, the barrier stops the address, id and length from being read
    // ahead of them. Later descriptors of a chain need no barrier of their own, because the driver
    // makes the head available last.
    d->flags = rd16(vdev, c, off + 14);
    if (strict) rmb();
    d->addr = rd64(vdev, c, off);
    d->next = rd16(vdev, c, off + 12);
    d->len = rd32(vdev, c, off + 8);
}

// A descriptor is available when its AVAIL bit equals the wrap counter and its USED bit differs.
// On a lap with wrap 1 that means AVAIL 1 and USED 0. Once the device has returned it both bits
// are 1 and it no longer matches, and on the next lap, with wrap 0, the driver marks it with AVAIL
// 0 and USED 1.
bool packed_desc_avail(uint16_t flags, bool wrap)
{
    bool avail = flags & (1 << VRING_PACKED_DESC_F_AVAIL);
    bool used = flags & (1 << VRING_PACKED_DESC_F_USED);
    return avail != used && avail == wrap;
}

// --- mapping ---

bool virtqueue_map_desc(VirtIODevice *vdev, unsigned *p_num_sg, hwaddr *addr, struct iovec *iov,
                        unsigned max_num_sg, bool is_write, hwaddr pa, size_t sz)
{
    if (!sz) {
        virtio_error(vdev, "virtio: zero sized buffers are not allowed");
        return false;
    }
    // One guest range may not be contiguous in host memory, so address_space_map can shorten len.
    // The loop then maps the remainder as further pieces: 8192 bytes that map 4096 at a time yield
    // two iovecs, the second with pa advanced by 4096.
    while (sz) {
        hwaddr len = sz;
        // On this and the following failure, the pieces mapped so far stay counted in *p_num_sg.
        // The caller relies on that count to unmap them with virtqueue_undo_map_desc.
        if (*p_num_sg >= max_num_sg) {
            virtio_error(vdev, "virtio: too many write descriptors in indirect table");
            return false;
        }
        void *p = address_space_map(vdev->dma_as, pa, &len, is_write, MEMTXATTRS_UNSPECIFIED);
        if (!p || !len) {
            if (p) address_space_unmap(vdev->dma_as, p, len, is_write, 0);
            virtio_error(vdev, "virtio: bogus descriptor or out of resources");
            return false;
        }
        iov[*p_num_sg].iov_base = p;
        iov[*p_num_sg].iov_len = len;
        addr[*p_num_sg] = pa;
        (*p_num_sg)++;
        sz -= len;
        pa += len;
    }
    return true;
}

// Releases what a failed walk had mapped. The scratch holds the out pieces first, so the index
// alone tells the direction, and the access length of 0 reports that nothing was written to the
// buffers.
void virtqueue_undo_map_desc(VirtIODevice *vdev, unsigned out_num, unsigned in_num,
                             struct iovec *iov)
{
    for (unsigned i = 0; i < out_num + in_num; i++) {
        bool is_write = i >= out_num;
        address_space_unmap(vdev->dma_as, iov[i].iov_base, iov[i].iov_len, is_write, 0);
    }
}

void virtqueue_unmap_sg(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned offset = 0;
    for (unsigned i = 0; i < elem->in_num; i++) {
        // len is the total the device wrote, spread over the pieces in order. With len 1500 and
        // two pieces of 1024, the first is released with 1024 bytes written and the second with
        // 476. Any later pieces get 0.
        size_t size = MIN(len - offset, elem->in_sg[i].iov_len);
        address_space_unmap(vdev->dma_as, elem->in_sg[i].iov_base, elem->in_sg[i].iov_len, true,
                            size);
        offset += size;
    }
    for (unsigned i = 0; i < elem->out_num; i++) {
        address_space_unmap(vdev->dma_as, elem->out_sg[i].iov_base, elem->out_sg[i].iov_len,
                            false, elem->out_sg[i].iov_len);
    }
}

// Scratch for one descriptor walk: at most 1024 pieces in and out together.
struct WalkScratch {
    hwaddr addr[VIRTQUEUE_MAX_SIZE];
    struct iovec iov[VIRTQUEUE_MAX_SIZE];
};

// Copies the scratch into one allocation of exactly the needed size. The out pieces occupy the
// first out_num scratch entries and the in pieces follow, so the in arrays are read at an offset
// of out_num.
VirtQueueElement *build_element(size_t sz, WalkScratch *s, unsigned out_num, unsigned in_num)
{
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_alloc_element(sz, out_num, in_num));
    for (unsigned i = 0; i < out_num; i++) {
        elem->out_addr[i] = s->addr[i];
        elem->out_sg[i] = s->iov[i];
    }
    for (unsigned i = 0; i < in_num; i++) {
        elem->in_addr[i] = s->addr[out_num + i];
        elem->in_sg[i] = s->iov[out_num + i];
    }
    return elem;
}

// Maps one descriptor into the scratch: read-only pieces first, then
// device-writable ones.
bool walk_map_one(VirtIODevice *vdev, WalkScratch *s, unsigned *out_num, unsigned *in_num,
                  const VRingDesc *desc)
{
    if (desc->flags & VRING_DESC_F_WRITE) {
        unsigned n = *out_num + *in_num;
        // The running count covers both directions because they share the scratch arrays. in_num
        // is updated even when mapping fails halfway, so the caller's undo also covers the partial
        // pieces.
        bool ok = virtqueue_map_desc(vdev, &n, s->addr, s->iov, VIRTQUEUE_MAX_SIZE, true,
                                     desc->addr, desc->len);
        *in_num = n - *out_num;
        return ok;
    }
    // A readable descriptor after a writable one would put an out piece behind the in pieces and
    // break the scratch layout that build_element and the undo path depend on.
    if (*in_num) {
        virtio_error(vdev, "Incorrect order for descriptors");
        return false;
    }
    unsigned n = *out_num;
    bool ok = virtqueue_map_desc(vdev, &n, s->addr, s->iov, VIRTQUEUE_MAX_SIZE, false, desc->addr,
                                 desc->len);
    *out_num = n;
    return ok;
}

// Maps an indirect table; false (device broken) when it is malformed.
bool map_indirect(VirtIODevice *vdev, AddressRangeCache *ind, const VRingDesc *desc)
{
    // A table has to hold a whole number of 16-byte descriptors and at least one. A length of 48
    // gives 3 entries, while 0 or 40 marks the device broken.
    if (!desc->len || desc->len % 16) {
        virtio_error(vdev, "Invalid size for indirect buffer table");
        return false;
    }
    // A driver that uses indirect tables without negotiating them is only logged, and the table is
    // still processed.
    if (!virtio_vdev_has_feature(vdev, VIRTIO_RING_F_INDIRECT_DESC)) {
        yavo_log_mask(LOG_GUEST_ERROR, "Device %s: indirect_desc was not negotiated!\n", vdev->name);
    }
    int64_t len = address_space_cache_init(ind, vdev->dma_as, desc->addr, desc->len, false);
    // A cache that covers only part of the table counts as failure and is destroyed here. The
    // caller owns the cache, and has to destroy it, only after a true return.
    if (len < (int64_t)desc->len) {
        address_space_cache_destroy(ind);
        virtio_error(vdev, "Cannot map indirect buffer");
        return false;
    }
    return true;
}

// --- split ring operations ---

bool split_empty_rcu(VirtQueue *vq)
{
    if (virtio_device_disabled(vq->vdev) || !vq->vring.avail) return true;
    // If the shadow index is already ahead, buffers are known to be waiting and guest memory need
    // not be touched. Only when the two indices match is the shared index read again.
    if (vq->shadow_avail_idx != vq->last_avail_idx) return false;
    return vring_avail_idx(vq) == vq->last_avail_idx;
}

// Takes the next avail entry, follows its descriptor chain, maps each buffer and returns a newly
// allocated element, or null when the ring is empty or an error occurred. The caller owns the
// element, and the buffer counts as in use until it is pushed, detached or rewound.
void *split_pop(VirtQueue *vq, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    RCU_READ_LOCK_GUARD();
    if (virtio_device_disabled(vdev) || !vq->vring.avail) return nullptr;
    if (vq->last_avail_idx == vq->shadow_avail_idx) {
        if (vring_avail_idx(vq) == vq->last_avail_idx) return nullptr;
        // The new avail index must be seen before the ring entry and descriptors it covers.
        // Without the barrier the device could read an entry the driver had not finished writing.
        rmb();
    }
    // The driver cannot have more buffers outstanding than the ring has entries, so reaching this
    // point with a full ring means its avail index is wrong.
    if (vq->inuse >= vq->vring.num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    VirtQueueRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        virtio_error(vdev, "Region caches not initialized");
        return nullptr;
    }
    // Both indices run freely over 16 bits and are reduced only when a slot is addressed. With 256
    // entries, index 300 selects slot 44.
    unsigned head = vring_avail_ring(vq, vq->last_avail_idx % vq->vring.num);
    vq->last_avail_idx++;
    if (head >= vq->vring.num) {
        virtio_error(vdev, "Guest says index %u is available", head);
        return nullptr;
    }
    // Moves the notification threshold to the next unseen buffer, so the driver kicks when it adds
    // one beyond what has been popped.
    if (has_event_idx(vdev)) vring_set_avail_event(vq, vq->last_avail_idx);
    if (caches->desc.len < (hwaddr)vq->vring.num * 16) {
        virtio_error(vdev, "Cannot map descriptor ring");
        return nullptr;
    }
    AddressRangeCache indirect = {};
    bool has_indirect = false;
    AddressRangeCache *dc = &caches->desc;
    unsigned max = vq->vring.num, i = head;
    VRingDesc desc;
    split_desc_read(vdev, &desc, dc, i);
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        if (!map_indirect(vdev, &indirect, &desc)) return nullptr;
        has_indirect = true;
        dc = &indirect;
        // From here the walk is bounded by the indirect table instead of the ring. A table of 64
        // bytes allows 4 descriptors with next values 0 to 3.
        max = desc.len / 16;
        i = 0;
        split_desc_read(vdev, &desc, dc, i);
    }
    WalkScratch *s = g_new(WalkScratch, 1);
    unsigned out_num = 0, in_num = 0, count = 0;
    VirtQueueElement *elem = nullptr;
    for (;;) {
        if (!walk_map_one(vdev, s, &out_num, &in_num, &desc)) goto err;
        // A chain without a cycle visits each table entry at most once, so a count above max
        // proves that the next links loop. A chain that uses all max entries still passes.
        if (++count > max) {
            virtio_error(vdev, "Looped descriptor");
            goto err;
        }
        if (!(desc.flags & VRING_DESC_F_NEXT)) break;
        i = desc.next;
        if (i >= max) {
            virtio_error(vdev, "Desc next is %u", i);
            goto err;
        }
        split_desc_read(vdev, &desc, dc, i);
    }
    elem = build_element(sz, s, out_num, in_num);
    elem->index = head;
    // In the split layout a buffer takes one avail slot and one used slot however many descriptors
    // it chains, so the in-order steps advance by 1.
    elem->ndescs = 1;
    if (is_in_order(vdev)) {
        // The index was already advanced, so the buffer's own slot is one behind it. The cast
        // keeps the subtraction within 16 bits: after a wrap to 0 it gives 65535, which is slot
        // 255 in a ring of 256.
        unsigned pos = (uint16_t)(vq->last_avail_idx - 1) % vq->vring.num;
        vq->used_elems[pos].index = elem->index;
        vq->used_elems[pos].len = elem->len;
        vq->used_elems[pos].ndescs = elem->ndescs;
        vq->used_elems[pos].in_order_filled = false;
    }
    vq->inuse++;
    g_free(s);
    if (has_indirect) address_space_cache_destroy(&indirect);
    return elem;
err:
    // The undo needs the iovecs in the scratch, so it has to run before the scratch is freed. No
    // element exists yet on this path and inuse has not been raised.
    virtqueue_undo_map_desc(vdev, out_num, in_num, s->iov);
    g_free(s);
    if (has_indirect) address_space_cache_destroy(&indirect);
    return nullptr;
}

bool split_should_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    // The used index just published must become visible before the driver's flags or used_event
    // are read. Otherwise the device could see an old request for silence while the driver misses
    // the new entry, and neither side would wake the other.
    mb();
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_NOTIFY_ON_EMPTY) && !vq->inuse &&
        split_empty_rcu(vq)) {
        return true;
    }
    if (!has_event_idx(vdev)) {
        return !(vring_avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT);
    }
    bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    uint16_t old = vq->signalled_used;
    uint16_t neww = vq->signalled_used = vq->used_idx;
    uint16_t event = vring_get_used_event(vq);
    // True when used_event lies among the entries published since the last check, in 16-bit
    // arithmetic. With old 10 and new 12, event 11 gives 0 < 2 and notifies, while event 12 gives
    // 65535 < 2 and stays silent. Without a valid old value the answer is to notify.
    return !v || (uint16_t)(neww - event - 1) < (uint16_t)(neww - old);
}

// --- packed ring operations ---

bool packed_empty_rcu(VirtQueue *vq)
{
    if (virtio_device_disabled(vq->vdev) || !vq->vring.desc) return true;
    if (vq->last_avail_idx >= vq->vring.num) return true;
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return true;
    uint16_t flags = rd16(vq->vdev, &c->desc, 16 * (hwaddr)vq->last_avail_idx + 14);
    return !packed_desc_avail(flags, vq->last_avail_wrap_counter);
}

// Packed counterpart of split_pop. Chained descriptors lie in consecutive ring slots, so the walk
// steps the index instead of following next links, and the position then advances by the number of
// slots the buffer took.
void *packed_pop(VirtQueue *vq, size_t sz)
{
    VirtIODevice *vdev = vq->vdev;
    RCU_READ_LOCK_GUARD();
    if (packed_empty_rcu(vq)) return nullptr;
    if (vq->inuse >= vq->vring.num) {
        virtio_error(vdev, "Virtqueue size exceeded");
        return nullptr;
    }
    VirtQueueRegionCaches *caches = vring_get_region_caches(vq);
    if (!caches) {
        virtio_error(vdev, "Region caches not initialized");
        return nullptr;
    }
    if (caches->desc.len < (hwaddr)vq->vring.num * 16) {
        virtio_error(vdev, "Cannot map descriptor ring");
        return nullptr;
    }
    AddressRangeCache indirect = {};
    bool has_indirect = false;
    AddressRangeCache *dc = &caches->desc;
    unsigned max = vq->vring.num, i = vq->last_avail_idx;
    VRingDesc desc;
    packed_desc_read(vdev, &desc, dc, i, true);
    // For an indirect buffer the id comes from the ring descriptor itself, so it is saved before
    // desc is overwritten by the first table entry.
    uint16_t id = desc.next;
    if (desc.flags & VRING_DESC_F_INDIRECT) {
        if (!map_indirect(vdev, &indirect, &desc)) return nullptr;
        has_indirect = true;
        dc = &indirect;
        max = desc.len / 16;
        i = 0;
        packed_desc_read(vdev, &desc, dc, i, false);
    }
    WalkScratch *s = g_new(WalkScratch, 1);
    unsigned out_num = 0, in_num = 0, count = 0;
    VirtQueueElement *elem = nullptr;
    for (;;) {
        if (!walk_map_one(vdev, s, &out_num, &in_num, &desc)) goto err;
        if (++count > max) {
            virtio_error(vdev, "Looped descriptor");
            goto err;
        }
        if (has_indirect) {
            // An indirect table in the packed layout is read to its end. Its length, not the NEXT
            // flag, defines the chain.
            if (++i >= max) break;
        } else {
            if (!(desc.flags & VRING_DESC_F_NEXT)) {
                // For a direct chain the valid buffer id is the one in its last descriptor, so it
                // replaces the id taken from the head.
                id = desc.next;
                break;
            }
            if (++i >= vq->vring.num) i -= vq->vring.num;
        }
        packed_desc_read(vdev, &desc, dc, i, false);
    }
    elem = build_element(sz, s, out_num, in_num);
    elem->index = id;
    // Counts ring slots, not mapped pieces. An indirect buffer occupies one slot whatever its
    // table holds, while a direct chain of 3 occupies 3. The used side later skips the same number
    // of slots.
    elem->ndescs = has_indirect ? 1 : count;
    if (is_in_order(vdev)) {
        // The record goes into the slot where the buffer starts, so it has to be made before
        // last_avail_idx moves on. ordered_fill and ordered_flush hop from one such start to the
        // next by ndescs.
        VirtQueueElement *ue = &vq->used_elems[vq->last_avail_idx];
        ue->index = elem->index;
        ue->len = elem->len;
        ue->ndescs = elem->ndescs;
        ue->in_order_filled = false;
    }
    vq->last_avail_idx += elem->ndescs;
    vq->inuse += elem->ndescs;
    if (vq->last_avail_idx >= vq->vring.num) {
        vq->last_avail_idx -= vq->vring.num;
        // Passing the end of the ring inverts the meaning of the AVAIL and USED bits for the next
        // lap. With 256 slots, taking 3 from position 254 leaves position 1 and a flipped counter.
        vq->last_avail_wrap_counter ^= 1;
    }
    // The shadow position follows the real one, because virtio_queue_set_notification builds its
    // event offset from it.
    vq->shadow_avail_idx = vq->last_avail_idx;
    vq->shadow_avail_wrap_counter = vq->last_avail_wrap_counter;
    g_free(s);
    if (has_indirect) address_space_cache_destroy(&indirect);
    return elem;
err:
    virtqueue_undo_map_desc(vdev, out_num, in_num, s->iov);
    g_free(s);
    if (has_indirect) address_space_cache_destroy(&indirect);
    return nullptr;
}

// Writes one used descriptor off slots past used_idx without moving used_idx. From 254 with off 3
// in a ring of 256 it lands in slot 1 and uses the inverted wrap value, since that slot belongs to
// the next lap.
void packed_write_used(VirtQueue *vq, const VirtQueueElement *e, unsigned off, bool strict)
{
    if (!vq->vring.desc) return;
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return;
    unsigned head = vq->used_idx + off;
    bool wrap = vq->used_wrap_counter;
    while (head >= vq->vring.num) {
        head -= vq->vring.num;
        wrap = !wrap;
    }
    hwaddr base = 16 * (hwaddr)head;
    wr16(vq->vdev, &c->desc, base + 12, (uint16_t)e->index);
    wr32(vq->vdev, &c->desc, base + 8, e->len);
    // The flags hand the descriptor back to the driver, so the id and length must be visible
    // first. In a batch only the head needs this, provided it is written last.
    if (strict) wmb();
    // Sets AVAIL and USED to the same value, the device's wrap counter, which is how the driver
    // recognises a used descriptor. 0x8080 has both bits set, and 0 has both clear.
    wr16(vq->vdev, &c->desc, base + 14, wrap ? 0x8080 : 0);
}

// Moves the device past total slots after they were written. The total counts descriptors,
// matching what packed_pop added to inuse.
void packed_advance_used(VirtQueue *vq, unsigned total)
{
    vq->inuse -= total;
    vq->used_idx += total;
    if (vq->used_idx >= vq->vring.num) {
        vq->used_idx -= vq->vring.num;
        vq->used_wrap_counter ^= 1;
        // Positions restart at the ring start here, so the old signalled value is no longer
        // comparable, and the next check in event mode notifies.
        vq->signalled_used_valid = false;
    }
}

bool packed_should_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtQueueRegionCaches *c = vring_get_region_caches(vq);
    if (!c) return false;
    // In the packed layout the avail mapping holds the driver's 4-byte event structure: the offset
    // with its wrap bit at 0 and the flags at 2.
    uint16_t off_wrap = rd16(vdev, &c->avail, 0);
    rmb();
    uint16_t flags = rd16(vdev, &c->avail, 2);
    uint16_t old = vq->signalled_used;
    uint16_t neww = vq->signalled_used = vq->used_idx;
    bool v = vq->signalled_used_valid;
    vq->signalled_used_valid = true;
    if (flags == VRING_PACKED_EVENT_FLAG_DISABLE) return false;
    if (flags == VRING_PACKED_EVENT_FLAG_ENABLE) return true;
    if (!v) return true;
    uint16_t off = off_wrap & 0x7fff;
    // An event offset from another lap is shifted one ring back so that it compares with used_idx.
    // With 256 slots, offset 250, old 2 and new 5, it becomes -6, the difference is 10, and 10 < 3
    // is false: that event lies in the past.
    if ((bool)(off_wrap >> 15) != vq->used_wrap_counter) off -= vq->vring.num;
    return (uint16_t)(neww - off - 1) < (uint16_t)(neww - old);
}

// --- in order ---

void ordered_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    unsigned num = vq->vring.num;
    unsigned i = vq->used_idx % num;
    uint32_t max_steps = (uint32_t)vq->last_avail_idx - (uint32_t)vq->used_idx;
    // Bounds the walk by the number of outstanding slots and by the ring size, so it ends even if
    // the id is not found.
    max_steps = MIN(max_steps, num);
    uint32_t steps = 0;
    while (steps < max_steps) {
        VirtQueueElement *ue = &vq->used_elems[i];
        if (ue->index == elem->index) {
            ue->len = len;
            ue->in_order_filled = true;
            return;
        }
        unsigned nd = ue->ndescs;
        // A stride of 0 would never advance, and one above the ring size could leave i outside the
        // array after the single subtraction below.
        if (nd == 0 || nd > num) {
            yavo_log_mask(LOG_GUEST_ERROR, "%s: %s invalid ndescs %u at position %u\n",
                          "virtqueue_ordered_fill", vq->vdev->name, nd, i);
            return;
        }
        i += nd;
        steps += nd;
        if (i >= num) i -= num;
    }
    yavo_log_mask(LOG_GUEST_ERROR, "%s: %s cannot fill buffer id %u\n", "virtqueue_ordered_fill",
                  vq->vdev->name, elem->index);
}

// Returns the longest run of completed buffers that starts at the oldest one. If buffers 0, 1 and
// 3 are complete, 0 and 1 are returned, and 3 waits until 2 is filled.
void ordered_flush(VirtQueue *vq)
{
    bool packed = is_packed(vq->vdev);
    unsigned num = vq->vring.num;
    if (packed ? !vq->vring.desc : !vq->vring.used) return;
    unsigned i = vq->used_idx % num;
    // While the oldest outstanding buffer is unfinished nothing may be returned, even if later
    // ones are done.
    if (!vq->used_elems[i].in_order_filled) return;
    unsigned total = 0, seen = 0;
    if (!packed) {
        while (vq->used_elems[i].in_order_filled && seen < num) {
            VirtQueueElement *ue = &vq->used_elems[i];
            vring_used_write(vq, ue->index, ue->len, i);
            ue->in_order_filled = false;
            unsigned nd = MAX(ue->ndescs, 1u);
            total += nd;
            seen += nd;
            i += nd;
            if (i >= num) i -= num;
        }
        wmb();
        uint16_t old = vq->used_idx, neww = (uint16_t)(old + total);
        vring_used_idx_set(vq, neww);
        if ((int16_t)(neww - vq->signalled_used) < (uint16_t)(neww - old)) {
            vq->signalled_used_valid = false;
        }
        vq->inuse -= total;
        return;
    }
    unsigned first = i;
    while (vq->used_elems[i].in_order_filled && seen < num) {
        VirtQueueElement *ue = &vq->used_elems[i];
        // The head is skipped here and written after the loop. The driver polls the head first, so
        // it must not see it as used before the rest of the batch is in place.
        if (i != first) packed_write_used(vq, ue, total, false);
        ue->in_order_filled = false;
        unsigned nd = MAX(ue->ndescs, 1u);
        total += nd;
        seen += nd;
        i += nd;
        if (i >= num) i -= num;
    }
    packed_write_used(vq, &vq->used_elems[first], 0, true);
    packed_advance_used(vq, total);
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue management

VirtQueue *virtio_add_queue(VirtIODevice *vdev, int queue_size, VirtIOHandleOutput handle_output)
{
    int i;
    for (i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (vdev->vq[i].vring.num == 0) break;
    }
    // A vring.num of 0 marks a free slot, so a size of 0 could not be told apart from no queue.
    // Bad sizes and a full table are treated as programming errors and abort.
    if (i == VIRTIO_QUEUE_MAX || queue_size > VIRTQUEUE_MAX_SIZE || queue_size <= 0) {
        error_report("virtio: device %s cannot add a queue of size %d", vdev->name, queue_size);
        abort();
    }
    // A transport may impose one size on every queue.
    DeviceState *proxy = virtio_device_proxy(vdev);
    if (proxy && object_property_find(OBJECT(proxy), "x-override-queue-size")) {
        uint64_t v = object_property_get_uint(OBJECT(proxy), "x-override-queue-size", nullptr);
        if (v) queue_size = (int)v;
    }
    VirtQueue *vq = &vdev->vq[i];
    vq->vring.num = vq->vring.num_default = queue_size;
    vq->vring.align = 4096;
    vq->handle_output = handle_output;
    // The array is sized by the default size. virtio_queue_set_num refuses anything larger, which
    // keeps slot numbers below vring.num inside the array.
    vq->used_elems = g_new0(VirtQueueElement, queue_size);
    vq->last_avail_wrap_counter = vq->shadow_avail_wrap_counter = vq->used_wrap_counter = true;
    vq->notification = true;
    return vq;
}

// Unpublishes the caches at once but frees them only after a grace period, so a reader that
// already fetched the pointer inside its RCU section can finish with it.
void virtio_queue_drop_caches(VirtQueue *vq)
{
    VirtQueueRegionCaches *caches = vq->vring.caches;
    yavo_atomic_rcu_set(&vq->vring.caches, (VirtQueueRegionCaches *)nullptr);
    if (caches) call_rcu1(&caches->rcu, free_region_caches_rcu);
}

void virtio_delete_queue(VirtQueue *vq)
{
    vq->vring.num = 0;
    vq->vring.num_default = 0;
    vq->handle_output = nullptr;
    g_free(vq->used_elems);
    vq->used_elems = nullptr;
    virtio_queue_drop_caches(vq);
}

void virtio_del_queue(VirtIODevice *vdev, int n)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) abort();
    virtio_delete_queue(&vdev->vq[n]);
}

VirtQueue *virtio_get_queue(VirtIODevice *vdev, int n) { return &vdev->vq[n]; }
uint16_t virtio_get_queue_index(VirtQueue *vq) { return vq->queue_index; }

// Counts up to the first unused slot, so a queue behind a gap left by virtio_del_queue is not
// included.
int virtio_get_num_queues(VirtIODevice *vdev)
{
    int i;
    for (i = 0; i < VIRTIO_QUEUE_MAX; i++) {
        if (!vdev->vq[i].vring.num) break;
    }
    return i;
}

// Returns a queue to the state it had after virtio_add_queue, but keeps its handler and its
// used_elems allocation. The size goes back to the default, and the wrap counters start at 1, as
// the packed layout requires for the first lap.
void virtio_queue_reset_state(VirtQueue *vq)
{
    VirtIODevice *vdev = vq->vdev;
    vq->vring.desc = vq->vring.avail = vq->vring.used = 0;
    vq->last_avail_idx = vq->shadow_avail_idx = vq->used_idx = 0;
    vq->last_avail_wrap_counter = vq->shadow_avail_wrap_counter = vq->used_wrap_counter = true;
    virtio_queue_set_vector(vdev, vq->queue_index, VIRTIO_NO_VECTOR);
    vq->signalled_used = 0;
    vq->signalled_used_valid = false;
    vq->notification = true;
    vq->vring.num = vq->vring.num_default;
    vq->inuse = 0;
    if (vq->used_elems) memset(vq->used_elems, 0, sizeof(VirtQueueElement) * vq->vring.num_default);
    virtio_queue_drop_caches(vq);
}

void virtio_queue_reset(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (queue_index >= VIRTIO_QUEUE_MAX) return;
    // The device callback runs before the generic state is cleared, so it can still see the ring
    // addresses and counters.
    if (k->queue_reset) k->queue_reset(vdev, queue_index);
    virtio_queue_reset_state(&vdev->vq[queue_index]);
}

void virtio_queue_enable(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtioDeviceClass *k = VIRTIO_DEVICE_GET_CLASS(vdev);
    if (k->queue_enable) k->queue_enable(vdev, queue_index);
}

// ---------------------------------------------------------------------------
// Ring setup

void virtio_queue_set_num(VirtIODevice *vdev, int n, int num)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) return;
    VirtQueue *vq = &vdev->vq[n];
    // The size can be changed but not switched between zero and nonzero, so a driver can neither
    // create a queue the device never added nor remove one.
    if (!!num != !!vq->vring.num || num > VIRTQUEUE_MAX_SIZE || num < 0) return;
    if ((unsigned)num > vq->vring.num_default) {
        virtio_error(vdev, "virtio: queue %d size %d exceeds max size %u", n, num,
                     vq->vring.num_default);
        return;
    }
    vq->vring.num = num;
}

int virtio_queue_get_num(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.num; }
int virtio_queue_get_max_num(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.num_default; }

// Derives the legacy contiguous layout from the descriptor address. For 256 entries at 0x10000,
// avail is at 0x11000 and ends at 0x11204 without its event field, and with an alignment of 4096
// the used ring starts at 0x12000.
void virtio_queue_update_rings(VirtIODevice *vdev, int n)
{
    VRing *vring = &vdev->vq[n].vring;
    if (!vring->num || !vring->desc || !vring->align) return;
    vring->avail = vring->desc + (hwaddr)vring->num * 16;
    hwaddr used = vring->avail + 4 + 2 * (hwaddr)vring->num;
    vring->used = (used + vring->align - 1) & ~((hwaddr)vring->align - 1);
    virtio_init_region_cache(vdev, n);
}

void virtio_queue_set_addr(VirtIODevice *vdev, int n, hwaddr addr)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX || !vdev->vq[n].vring.num) return;
    vdev->vq[n].vring.desc = addr;
    virtio_queue_update_rings(vdev, n);
}

hwaddr virtio_queue_get_addr(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.desc; }

void virtio_queue_set_align(VirtIODevice *vdev, int n, int align)
{
    if (virtio_vdev_has_feature(vdev, VIRTIO_F_VERSION_1)) {
        error_report("tried to modify queue alignment for virtio-1 device");
        return;
    }
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    assert(k && k->has_variable_vring_alignment);
    if (align && n >= 0 && n < VIRTIO_QUEUE_MAX) {
        // A non power of two would make the used-ring rounding meaningless.
        if (align & (align - 1)) return;
        vdev->vq[n].vring.align = align;
        virtio_queue_update_rings(vdev, n);
    }
}

// Unlike virtio_queue_set_addr, this takes three independent addresses. The caches are rebuilt
// here, so the size must be set beforehand for the mappings to cover the whole ring.
void virtio_queue_set_rings(VirtIODevice *vdev, int n, hwaddr desc, hwaddr avail, hwaddr used)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX || !vdev->vq[n].vring.num) return;
    vdev->vq[n].vring.desc = desc;
    vdev->vq[n].vring.avail = avail;
    vdev->vq[n].vring.used = used;
    virtio_init_region_cache(vdev, n);
}

hwaddr virtio_queue_get_desc_addr(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.desc; }
hwaddr virtio_queue_get_avail_addr(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.avail; }
hwaddr virtio_queue_get_used_addr(VirtIODevice *vdev, int n) { return vdev->vq[n].vring.used; }
hwaddr virtio_queue_get_desc_size(VirtIODevice *vdev, int n)
{
    return 16 * (hwaddr)vdev->vq[n].vring.num;
}
hwaddr virtio_queue_get_avail_size(VirtIODevice *vdev, int n)
{
    // In the packed layout this area is a fixed 4-byte event structure, whatever the ring size.
    // The same holds for the used size below.
    if (is_packed(vdev)) return 4;
    return 4 + 2 * (hwaddr)vdev->vq[n].vring.num + (has_event_idx(vdev) ? 2 : 0);
}
hwaddr virtio_queue_get_used_size(VirtIODevice *vdev, int n)
{
    if (is_packed(vdev)) return 4;
    return 4 + 8 * (hwaddr)vdev->vq[n].vring.num + (has_event_idx(vdev) ? 2 : 0);
}

// Builds a complete new set of mappings and publishes it in one step, so readers see either the
// old set or the new one. If one part fails to map, the device is marked broken, the new set is
// released and the old one is dropped as well.
void virtio_init_region_cache(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (!vq->vring.desc || !vq->vring.num) {
        virtio_queue_drop_caches(vq);
        return;
    }
    VirtQueueRegionCaches *neww = g_new0(VirtQueueRegionCaches, 1);
    char *name = nullptr;
    hwaddr size = virtio_queue_get_desc_size(vdev, n);
    // The packed ring returns buffers by overwriting their descriptors, so its table is mapped
    // writable. The split table is only read.
    int64_t len = address_space_cache_init(&neww->desc, vdev->dma_as, vq->vring.desc, size,
                                           is_packed(vdev));
    if (len < (int64_t)size) {
        name = ydev_get_human_name(DEVICE(vdev));
        virtio_error(vdev, "Failed to map descriptor ring for device %s: invalid guest physical "
                     "address or corrupted queue setup", name);
        goto err_desc;
    }
    size = virtio_queue_get_used_size(vdev, n);
    len = address_space_cache_init(&neww->used, vdev->dma_as, vq->vring.used, size, true);
    if (len < (int64_t)size) {
        name = ydev_get_human_name(DEVICE(vdev));
        virtio_error(vdev, "Failed to map used ring for device %s: possible guest misconfiguration "
                     "or insufficient memory", name);
        goto err_used;
    }
    size = virtio_queue_get_avail_size(vdev, n);
    len = address_space_cache_init(&neww->avail, vdev->dma_as, vq->vring.avail, size, false);
    if (len < (int64_t)size) {
        name = ydev_get_human_name(DEVICE(vdev));
        virtio_error(vdev, "Failed to map avalaible ring for device %s: possible queue "
                     "misconfiguration or overlapping memory region", name);
        goto err_avail;
    }
    {
        VirtQueueRegionCaches *old = vq->vring.caches;
        yavo_atomic_rcu_set(&vq->vring.caches, neww);
        if (old) call_rcu1(&old->rcu, free_region_caches_rcu);
    }
    return;
// The labels fall through, so a failure also releases the mappings made before it.
err_avail:
    address_space_cache_destroy(&neww->avail);
err_used:
    address_space_cache_destroy(&neww->used);
err_desc:
    address_space_cache_destroy(&neww->desc);
    g_free(neww);
    g_free(name);
    virtio_queue_drop_caches(vq);
}

bool virtio_queue_enabled_legacy(VirtIODevice *vdev, int n)
{
    return virtio_queue_get_desc_addr(vdev, n) != 0;
}

bool virtio_queue_enabled(VirtIODevice *vdev, int n)
{
    VirtioBusClass *k = virtio_device_bus_class(vdev);
    if (k && k->queue_enabled) return k->queue_enabled(virtio_device_proxy(vdev), n);
    return virtio_queue_enabled_legacy(vdev, n);
}

void virtio_queue_notify(VirtIODevice *vdev, int n)
{
    if (n < 0 || n >= VIRTIO_QUEUE_MAX) return;
    VirtQueue *vq = &vdev->vq[n];
    // An unconfigured or broken queue ignores the kick. Otherwise an enabled host notifier hands
    // the work to whoever waits on it, and only without one does the handler run directly in this
    // call.
    if (!vq->vring.desc || vdev->broken) return;
    if (vq->host_notifier_enabled) {
        event_notifier_set(&vq->host_notifier);
    } else if (vq->handle_output) {
        virtio_queue_run(vq);
    }
}

// ---------------------------------------------------------------------------
// Elements

void *virtqueue_alloc_element(size_t sz, unsigned out_num, unsigned in_num)
{
    assert(sz >= sizeof(VirtQueueElement));
    // Rounds the structure size up to 8 so the 64-bit address array is aligned: 100 becomes 104.
    size_t in_addr_ofs = (sz + 7) & ~(size_t)7;
    size_t out_addr_ofs = in_addr_ofs + in_num * sizeof(hwaddr);
    size_t in_sg_ofs = out_addr_ofs + out_num * sizeof(hwaddr);
    size_t out_sg_ofs = in_sg_ofs + in_num * sizeof(struct iovec);
    size_t total = out_sg_ofs + out_num * sizeof(struct iovec);
    char *base = static_cast<char *>(g_malloc0(total));
    auto *elem = reinterpret_cast<VirtQueueElement *>(base);
    elem->out_num = out_num;
    elem->in_num = in_num;
    elem->in_addr = reinterpret_cast<hwaddr *>(base + in_addr_ofs);
    elem->out_addr = reinterpret_cast<hwaddr *>(base + out_addr_ofs);
    elem->in_sg = reinterpret_cast<struct iovec *>(base + in_sg_ofs);
    elem->out_sg = reinterpret_cast<struct iovec *>(base + out_sg_ofs);
    return elem;
}

void *virtqueue_pop(VirtQueue *vq, size_t sz)
{
    if (virtio_device_disabled(vq->vdev)) return nullptr;
    return is_packed(vq->vdev) ? packed_pop(vq, sz) : split_pop(vq, sz);
}

// Releases the buffer's mappings and records it as used, without yet showing it to the driver. idx
// is its position within the batch that the following virtqueue_flush publishes. An in-order queue
// ignores idx and finds the slot by buffer id.
void virtqueue_fill(VirtQueue *vq, const VirtQueueElement *elem, unsigned len, unsigned idx)
{
    // Unmapping comes first, so the mappings are released even when the device is disabled and
    // nothing is recorded.
    virtqueue_unmap_sg(vq, elem, len);
    VirtIODevice *vdev = vq->vdev;
    if (virtio_device_disabled(vdev) || !vq->vring.num) return;
    RCU_READ_LOCK_GUARD();
    if (is_in_order(vdev)) {
        ordered_fill(vq, elem, len);
    } else if (is_packed(vdev)) {
        if (idx >= vq->vring.num) return;
        // The packed layout only parks the result here, because writing the descriptor would
        // already hand it to the driver. The flush writes the whole batch from these records.
        vq->used_elems[idx].index = elem->index;
        vq->used_elems[idx].len = len;
        vq->used_elems[idx].ndescs = elem->ndescs;
    } else {
        if (!vq->vring.used) return;
        vring_used_write(vq, elem->index, len, (uint16_t)(vq->used_idx + idx) % vq->vring.num);
    }
}

// Publishes the first count buffers recorded by virtqueue_fill. For an in-order queue count
// matters only when the device is disabled, since ordered_flush works out how many can be
// returned.
void virtqueue_flush(VirtQueue *vq, unsigned count)
{
    VirtIODevice *vdev = vq->vdev;
    if (virtio_device_disabled(vdev)) {
        vq->inuse -= count;
        return;
    }
    if (!vq->vring.num) return;
    RCU_READ_LOCK_GUARD();
    if (is_in_order(vdev)) {
        ordered_flush(vq);
    } else if (is_packed(vdev)) {
        if (!vq->vring.desc || !count) return;
        count = MIN(count, vq->vring.num);
        // Offsets are in descriptors, not buffers. If the batch holds buffers of 2, 1 and 3 slots,
        // they are written at offsets 0, 2 and 3, and used_idx advances by 6.
        unsigned total = vq->used_elems[0].ndescs;
        for (unsigned n = 1; n < count; n++) {
            packed_write_used(vq, &vq->used_elems[n], total, false);
            total += vq->used_elems[n].ndescs;
        }
        packed_write_used(vq, &vq->used_elems[0], 0, true);
        packed_advance_used(vq, total);
    } else {
        if (!vq->vring.used) return;
        // The used entries written by virtqueue_fill must be visible before the index that covers
        // them.
        wmb();
        uint16_t old = vq->used_idx, neww = (uint16_t)(old + count);
        vring_used_idx_set(vq, neww);
        vq->inuse -= count;
        // Once used_idx has moved so far that its distance from the last signalled value no longer
        // fits a signed 16-bit number, the comparison in split_should_notify would mislead. With
        // signalled 0, old 32767 and new 32768 the distance reads as -32768, so the stored value
        // is dropped.
        if ((int16_t)(neww - vq->signalled_used) < (uint16_t)(neww - old)) {
            vq->signalled_used_valid = false;
        }
    }
}

void virtqueue_push(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    RCU_READ_LOCK_GUARD();
    virtqueue_fill(vq, elem, len, 0);
    virtqueue_flush(vq, 1);
}

void virtqueue_detach_element(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    vq->inuse -= elem->ndescs;
    virtqueue_unmap_sg(vq, elem, len);
}

// Moves the packed position back n slots and undoes the wrap flip when that crosses the ring
// start. In a ring of 256, going back 3 from position 1 gives 254 with the counter inverted.
static void packed_step_back(VirtQueue *vq, unsigned n)
{
    if (vq->last_avail_idx < n) {
        vq->last_avail_idx += vq->vring.num;
        vq->last_avail_wrap_counter ^= 1;
    }
    vq->last_avail_idx -= n;
}

void virtqueue_unpop(VirtQueue *vq, const VirtQueueElement *elem, unsigned len)
{
    if (is_packed(vq->vdev)) {
        packed_step_back(vq, 1);
    } else {
        vq->last_avail_idx--;
    }
    virtqueue_detach_element(vq, elem, len);
}

// Gives back the last num entries without unmapping anything, so the caller still has to release
// its elements. It refuses to go back further than what is in use.
bool virtqueue_rewind(VirtQueue *vq, unsigned num)
{
    if (num > vq->inuse) return false;
    vq->inuse -= num;
    if (is_packed(vq->vdev)) {
        packed_step_back(vq, num);
    } else {
        vq->last_avail_idx -= num;
    }
    return true;
}

// Returns the available buffers to the driver with length 0 and without mapping them. The element
// on the stack has no pieces, so the unmapping inside virtqueue_push does nothing. The result is
// the number of buffers, not descriptors.
unsigned virtqueue_drop_all(VirtQueue *vq)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned dropped = 0;
    if (virtio_device_disabled(vdev) || !vq->vring.num) return 0;
    VirtQueueElement elem = {};
    if (is_packed(vdev)) {
        RCU_READ_LOCK_GUARD();
        VirtQueueRegionCaches *c = vring_get_region_caches(vq);
        if (!c) return 0;
        virtio_queue_set_notification(vq, 0);
        while (vq->inuse < vq->vring.num) {
            VRingDesc desc;
            unsigned i = vq->last_avail_idx;
            packed_desc_read(vdev, &desc, &c->desc, i, true);
            if (!packed_desc_avail(desc.flags, vq->last_avail_wrap_counter)) break;
            elem.index = desc.next;
            elem.ndescs = 1;
            // Walks to the end of the chain to count its slots and to leave the last descriptor's
            // flags in desc. The ndescs bound stops a ring in which every descriptor has NEXT set.
            while ((desc.flags & VRING_DESC_F_NEXT) && elem.ndescs < vq->vring.num) {
                if (++i >= vq->vring.num) i = 0;
                packed_desc_read(vdev, &desc, &c->desc, i, false);
                elem.ndescs++;
            }
            vq->inuse += elem.ndescs;
            virtqueue_push(vq, &elem, 0);
            dropped++;
            vq->last_avail_idx += elem.ndescs;
            if (vq->last_avail_idx >= vq->vring.num) {
                vq->last_avail_idx -= vq->vring.num;
                vq->last_avail_wrap_counter ^= 1;
            }
        }
        return dropped;
    }
    while (!virtio_queue_empty(vq) && vq->inuse < vq->vring.num) {
        unsigned head;
        {
            RCU_READ_LOCK_GUARD();
            head = vring_avail_ring(vq, vq->last_avail_idx % vq->vring.num);
        }
        if (head >= vq->vring.num) {
            virtio_error(vdev, "Guest says index %u is available", head);
            break;
        }
        vq->inuse++;
        vq->last_avail_idx++;
        if (has_event_idx(vdev)) {
            RCU_READ_LOCK_GUARD();
            vring_set_avail_event(vq, vq->last_avail_idx);
        }
        elem.index = head;
        elem.ndescs = 1;
        virtqueue_push(vq, &elem, 0);
        dropped++;
    }
    return dropped;
}

// Rebuilds the host pointers of an element from its stored guest addresses and lengths. Each piece
// must map in full again, because the iovec layout is already fixed, and a failure ends the
// process instead of returning false.
bool virtqueue_map(VirtIODevice *vdev, VirtQueueElement *elem)
{
    for (unsigned k = 0; k < 2; k++) {
        bool is_write = k == 0;
        unsigned n = is_write ? elem->in_num : elem->out_num;
        hwaddr *addr = is_write ? elem->in_addr : elem->out_addr;
        struct iovec *sg = is_write ? elem->in_sg : elem->out_sg;
        for (unsigned i = 0; i < n; i++) {
            hwaddr len = sg[i].iov_len;
            sg[i].iov_base = address_space_map(vdev->dma_as, addr[i], &len, is_write,
                                               MEMTXATTRS_UNSPECIFIED);
            if (!sg[i].iov_base) {
                error_report("virtio: error trying to map MMIO memory");
                exit(1);
            }
            if (len != sg[i].iov_len) {
                error_report("virtio: unexpected memory split");
                exit(1);
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Emptiness, notification control, available bytes

bool virtio_queue_empty(VirtQueue *vq)
{
    RCU_READ_LOCK_GUARD();
    return is_packed(vq->vdev) ? packed_empty_rcu(vq) : split_empty_rcu(vq);
}

bool virtio_queue_ready(VirtQueue *vq) { return vq->vring.avail != 0; }

bool virtio_queue_get_notification(VirtQueue *vq) { return vq->notification; }

// Tells the driver whether to kick when it adds buffers. Depending on the negotiated features this
// goes through the packed event structure, the avail_event index or the NO_NOTIFY flag.
void virtio_queue_set_notification(VirtQueue *vq, int enable)
{
    VirtIODevice *vdev = vq->vdev;
    vq->notification = enable;
    if (!vq->vring.desc) return;
    RCU_READ_LOCK_GUARD();
    if (is_packed(vdev)) {
        VirtQueueRegionCaches *c = vring_get_region_caches(vq);
        if (!c) return;
        if (!enable) {
            wr16(vdev, &c->used, 2, VRING_PACKED_EVENT_FLAG_DISABLE);
        } else if (has_event_idx(vdev)) {
            // Asks for a kick when the descriptor at the shadow position becomes available, with
            // the wrap counter in bit 15. Position 5 on a lap with wrap 1 is written as 0x8005.
            uint16_t off_wrap = vq->shadow_avail_idx | (uint16_t)(vq->shadow_avail_wrap_counter << 15);
            wr16(vdev, &c->used, 0, off_wrap);
            // The offset must be in place before the flags tell the driver to use it, or the
            // driver could act on an old offset.
            wmb();
            wr16(vdev, &c->used, 2, VRING_PACKED_EVENT_FLAG_DESC);
        } else {
            wr16(vdev, &c->used, 2, VRING_PACKED_EVENT_FLAG_ENABLE);
        }
    } else if (has_event_idx(vdev)) {
        // With event idx there is no off switch to write. Disabling just stops the updates of
        // avail_event, and the driver goes quiet once its index has passed the old value.
        uint16_t idx = vring_avail_idx(vq);
        if (enable) vring_set_avail_event(vq, idx);
    } else {
        vring_used_flags_set_bit(vq, VRING_USED_F_NO_NOTIFY, !enable);
    }
    // The request must reach the driver before the caller checks the ring again. Otherwise a
    // buffer added in between could be missed by the check and also arrive without a kick.
    if (enable) mb();
}

// Closes the gap between finding too little data and going to sleep. opaque is the position
// returned by virtqueue_get_avail_bytes. True means the driver has added something since, so the
// caller should look again instead of waiting for a kick. A negative opaque yields false.
bool virtio_queue_enable_notification_and_check(VirtQueue *vq, int opaque)
{
    virtio_queue_set_notification(vq, 1);
    if (opaque < 0 || virtio_device_disabled(vq->vdev)) return false;
    RCU_READ_LOCK_GUARD();
    if (is_packed(vq->vdev)) {
        VirtQueueRegionCaches *c = vring_get_region_caches(vq);
        if (!vq->vring.desc || !c || (unsigned)opaque >= vq->vring.num) return false;
        uint16_t flags = rd16(vq->vdev, &c->desc, 16 * (hwaddr)opaque + 14);
        return packed_desc_avail(flags, vq->shadow_avail_wrap_counter);
    }
    if (!vq->vring.avail) return false;
    return vring_avail_idx(vq) != (uint16_t)opaque;
}

// To be called after a flush, with the RCU read lock held by the caller, because both variants
// read the cached mappings without taking it. The call also records the current used index as
// signalled, so asking twice may give a different answer.
bool virtio_should_notify(VirtIODevice *vdev, VirtQueue *vq)
{
    return is_packed(vdev) ? packed_should_notify(vdev, vq) : split_should_notify(vdev, vq);
}

// Adds up the readable and writable bytes of the waiting buffers without popping or mapping them.
// It works on a local index, so last_avail_idx stays put and only the shadow index may be
// refreshed.
static void avail_bytes_split(VirtQueue *vq, VirtQueueRegionCaches *caches, unsigned *pin,
                              unsigned *pout, unsigned max_in, unsigned max_out)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned num = vq->vring.num, idx = vq->last_avail_idx, total_bufs = 0;
    uint64_t in_total = 0, out_total = 0;
    for (;;) {
        // The 16-bit difference stays right across a wrap: from 65535 to a shadow of 1 it gives 2
        // waiting heads. More heads than ring entries cannot be genuine and breaks the device.
        uint16_t heads = (uint16_t)(vq->shadow_avail_idx - idx);
        if (!heads) {
            vring_avail_idx(vq);
            heads = (uint16_t)(vq->shadow_avail_idx - idx);
        }
        if (heads > num) {
            virtio_error(vdev, "Guest moved used index from %u to %u", idx, vq->shadow_avail_idx);
            goto err;
        }
        if (!heads) break;
        unsigned i = vring_avail_ring(vq, idx % num);
        idx = (uint16_t)(idx + 1);
        if (i >= num) {
            virtio_error(vdev, "Guest says index %u is available", i);
            goto err;
        }
        AddressRangeCache indirect = {};
        bool has_indirect = false;
        AddressRangeCache *dc = &caches->desc;
        // Direct chains share the ring's descriptors, so their count carries over from buffer to
        // buffer and cannot exceed the ring size in total. An indirect table is counted on its own
        // and then adds just one to the total.
        unsigned max = num, num_bufs = total_bufs;
        VRingDesc desc;
        split_desc_read(vdev, &desc, dc, i);
        if (desc.flags & VRING_DESC_F_INDIRECT) {
            if (!desc.len || desc.len % 16) {
                virtio_error(vdev, "Invalid size for indirect buffer table");
                goto err;
            }
            if (num_bufs >= max) {
                virtio_error(vdev, "Looped descriptor");
                goto err;
            }
            int64_t len = address_space_cache_init(&indirect, vdev->dma_as, desc.addr, desc.len, false);
            has_indirect = true;
            if (len < (int64_t)desc.len) {
                address_space_cache_destroy(&indirect);
                virtio_error(vdev, "Cannot map indirect buffer");
                goto err;
            }
            dc = &indirect;
            max = desc.len / 16;
            num_bufs = i = 0;
            split_desc_read(vdev, &desc, dc, i);
        }
        for (;;) {
            if (++num_bufs > max) {
                virtio_error(vdev, "Looped descriptor");
                if (has_indirect) address_space_cache_destroy(&indirect);
                goto err;
            }
            if (desc.flags & VRING_DESC_F_WRITE) {
                in_total += desc.len;
            } else {
                out_total += desc.len;
            }
            // Stops as soon as both limits are reached, so a caller that needs only a small amount
            // does not pay for a scan of the whole ring.
            if (in_total >= max_in && out_total >= max_out) {
                if (has_indirect) address_space_cache_destroy(&indirect);
                goto done;
            }
            if (!(desc.flags & VRING_DESC_F_NEXT)) break;
            i = desc.next;
            if (i >= max) {
                virtio_error(vdev, "Desc next is %u", i);
                if (has_indirect) address_space_cache_destroy(&indirect);
                goto err;
            }
            split_desc_read(vdev, &desc, dc, i);
        }
        if (has_indirect) {
            address_space_cache_destroy(&indirect);
            total_bufs++;
        } else {
            total_bufs = num_bufs;
        }
    }
// The sums are kept in 64 bits and capped here, so several large descriptors cannot wrap to a
// small total.
done:
    *pin = (unsigned)MIN(in_total, (uint64_t)UINT32_MAX);
    *pout = (unsigned)MIN(out_total, (uint64_t)UINT32_MAX);
    return;
err:
    *pin = *pout = 0;
}

static void avail_bytes_packed(VirtQueue *vq, VirtQueueRegionCaches *caches, unsigned *pin,
                               unsigned *pout, unsigned max_in, unsigned max_out)
{
    VirtIODevice *vdev = vq->vdev;
    unsigned num = vq->vring.num, idx = vq->last_avail_idx, total_bufs = 0;
    // A local copy of the wrap counter goes with idx, since the scan may cross the end of the ring
    // while the queue's own position stays unchanged.
    bool wrap = vq->last_avail_wrap_counter;
    uint64_t in_total = 0, out_total = 0;
    for (;;) {
        VRingDesc desc;
        packed_desc_read(vdev, &desc, &caches->desc, idx, true);
        if (!packed_desc_avail(desc.flags, wrap)) {
            // Remembers the first slot that was not available. It becomes the event offset when
            // notification is enabled and the position that
            // virtio_queue_enable_notification_and_check tests again.
            vq->shadow_avail_idx = idx;
            vq->shadow_avail_wrap_counter = wrap;
            break;
        }
        AddressRangeCache indirect = {};
        bool has_indirect = false;
        AddressRangeCache *dc = &caches->desc;
        unsigned max = num, num_bufs = total_bufs, i = idx;
        if (desc.flags & VRING_DESC_F_INDIRECT) {
            if (!desc.len || desc.len % 16) {
                virtio_error(vdev, "Invalid size for indirect buffer table");
                goto err;
            }
            if (num_bufs >= num) {
                virtio_error(vdev, "Looped descriptor");
                goto err;
            }
            int64_t len = address_space_cache_init(&indirect, vdev->dma_as, desc.addr, desc.len, false);
            has_indirect = true;
            if (len < (int64_t)desc.len) {
                address_space_cache_destroy(&indirect);
                virtio_error(vdev, "Cannot map indirect buffer");
                goto err;
            }
            dc = &indirect;
            max = desc.len / 16;
            num_bufs = i = 0;
            packed_desc_read(vdev, &desc, dc, i, false);
        }
        unsigned chain = 0;
        for (;;) {
            if (++num_bufs > max) {
                virtio_error(vdev, "Looped descriptor");
                if (has_indirect) address_space_cache_destroy(&indirect);
                goto err;
            }
            chain++;
            if (desc.flags & VRING_DESC_F_WRITE) {
                in_total += desc.len;
            } else {
                out_total += desc.len;
            }
            if (in_total >= max_in && out_total >= max_out) {
                if (has_indirect) address_space_cache_destroy(&indirect);
                goto done;
            }
            if (has_indirect) {
                if (++i >= max) break;
            } else {
                if (!(desc.flags & VRING_DESC_F_NEXT)) break;
                if (++i >= num) i -= num;
            }
            packed_desc_read(vdev, &desc, dc, i, false);
        }
        if (has_indirect) {
            address_space_cache_destroy(&indirect);
            total_bufs++;
            idx++;
        } else {
            // A direct chain takes as many slots as it has descriptors and an indirect buffer
            // takes one, the same steps packed_pop makes.
            idx += chain;
            total_bufs = num_bufs;
        }
        if (idx >= num) {
            idx -= num;
            wrap = !wrap;
        }
    }
done:
    *pin = (unsigned)MIN(in_total, (uint64_t)UINT32_MAX);
    *pout = (unsigned)MIN(out_total, (uint64_t)UINT32_MAX);
    return;
err:
    *pin = *pout = 0;
}

// Returns the shadow position as an opaque value for virtio_queue_enable_notification_and_check,
// or -1 when the ring could not be examined. A malformed chain gives zero byte counts but still
// returns the position. Either output pointer may be null.
int virtqueue_get_avail_bytes(VirtQueue *vq, unsigned *in_bytes, unsigned *out_bytes,
                              unsigned max_in_bytes, unsigned max_out_bytes)
{
    unsigned in = 0, out = 0;
    int ret = -1;
    RCU_READ_LOCK_GUARD();
    VirtQueueRegionCaches *caches = vring_get_region_caches(vq);
    if (vq->vring.desc && caches && !virtio_device_disabled(vq->vdev)) {
        if (caches->desc.len < (hwaddr)vq->vring.num * 16) {
            virtio_error(vq->vdev, "Cannot map descriptor ring");
        } else {
            if (is_packed(vq->vdev)) {
                avail_bytes_packed(vq, caches, &in, &out, max_in_bytes, max_out_bytes);
            } else {
                avail_bytes_split(vq, caches, &in, &out, max_in_bytes, max_out_bytes);
            }
            ret = vq->shadow_avail_idx;
        }
    }
    if (in_bytes) *in_bytes = in;
    if (out_bytes) *out_bytes = out;
    return ret;
}

// Passes the wanted amounts as scan limits, so the walk ends once both are covered. Both
// directions have to be satisfied for a true result.
bool virtqueue_avail_bytes(VirtQueue *vq, unsigned in_bytes, unsigned out_bytes)
{
    unsigned in, out;
    virtqueue_get_avail_bytes(vq, &in, &out, in_bytes, out_bytes);
    return in_bytes <= in && out_bytes <= out;
}

// ---------------------------------------------------------------------------
// Index access

uint32_t virtio_queue_get_last_avail_idx(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (is_packed(vdev)) {
        uint32_t avail = vq->last_avail_idx | (uint32_t)vq->last_avail_wrap_counter << 15;
        uint32_t used = vq->used_idx | (uint32_t)vq->used_wrap_counter << 15;
        return avail | used << 16;
    }
    return vq->last_avail_idx;
}

void virtio_queue_set_last_avail_idx(VirtIODevice *vdev, int n, uint32_t idx)
{
    VirtQueue *vq = &vdev->vq[n];
    if (is_packed(vdev)) {
        // The inverse of the getter. The shadow position is set along with the real one, so no
        // stale value suggests buffers that are not there.
        vq->last_avail_idx = vq->shadow_avail_idx = idx & 0x7fff;
        vq->last_avail_wrap_counter = vq->shadow_avail_wrap_counter = (idx >> 15) & 1;
        vq->used_idx = (idx >> 16) & 0x7fff;
        vq->used_wrap_counter = (idx >> 31) & 1;
        return;
    }
    vq->last_avail_idx = vq->shadow_avail_idx = (uint16_t)idx;
}

// Sets the split queue's avail position to the used index in guest memory, so buffers taken but
// not returned will be popped again. The packed ring has no such shared index and is left alone.
void virtio_queue_restore_last_avail_idx(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (is_packed(vdev) || !vq->vring.desc) return;
    RCU_READ_LOCK_GUARD();
    vq->last_avail_idx = vq->shadow_avail_idx = vring_used_idx(vq);
}

// Reloads the device's copy of the used index from guest memory, for use after something else has
// advanced the ring. Without it the next flush would publish an index based on the old value.
void virtio_queue_update_used_idx(VirtIODevice *vdev, int n)
{
    VirtQueue *vq = &vdev->vq[n];
    if (is_packed(vdev) || !vq->vring.desc) return;
    RCU_READ_LOCK_GUARD();
    vq->used_idx = vring_used_idx(vq);
}

// Makes the next event-index check notify instead of comparing with an old signalled value.
void virtio_queue_invalidate_signalled_used(VirtIODevice *vdev, int n)
{
    vdev->vq[n].signalled_used_valid = false;
}

void virtio_queue_set_shadow_avail_idx(VirtQueue *vq, uint32_t idx)
{
    if (!vq->vring.desc) return;
    if (is_packed(vq->vdev)) {
        vq->shadow_avail_idx = idx & 0x7fff;
        vq->shadow_avail_wrap_counter = (idx >> 15) & 1;
    } else {
        vq->shadow_avail_idx = (uint16_t)idx;
    }
}

// Refreshes the shadow index as a side effect. The value has the split layout's meaning only,
// since a packed queue keeps the driver's event structure in this area.
uint16_t virtio_queue_read_avail_idx(VirtQueue *vq)
{
    RCU_READ_LOCK_GUARD();
    return vring_avail_idx(vq);
}
