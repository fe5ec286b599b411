// "virtio-balloon-device": the engine sets how much RAM the guest should
// give back; the guest hands 4 KiB frames in (inflate, their host pages are
// discarded) and takes them back (deflate), reports how many it holds and
// sends statistics; free pages it reports are discarded too.
// "virtio-balloon-pci" is its PCI proxy.
#include <errno.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>

#include <glib.h>

#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "migration/migration.h"
#include "system/bootdevice.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/visitor.h"
#include "yapi/yapi-events-machine.h"
#include "yapi/yapi-types-machine.h"

// Three kinds of work meet in one device state. Inflate and deflate kicks only schedule a bottom
// half, which pops requests, sorts their page numbers into runs and passes each run to the host,
// resuming a half-done request through the fields kept in the state. Statistics go round a loop:
// the device holds one guest buffer, a timer returns it, and the guest's refill brings new values
// and arms the timer again. The size target reaches the guest through config space, and the
// guest's answer comes back the same way. Reset, save and unrealize must each deal with requests
// still held, because their elements are owned here until pushed, unpopped or dropped.
#define TYPE_VIRTIO_BALLOON "virtio-balloon-device"

// These are bit positions, not masks, so each use shifts them: position 5 becomes 1u << 5 in
// host_features.
enum {
    VIRTIO_BALLOON_F_STATS_VQ = 1,
    VIRTIO_BALLOON_F_DEFLATE_ON_OOM = 2,
    VIRTIO_BALLOON_F_FREE_PAGE_HINT = 3,
    VIRTIO_BALLOON_F_PAGE_POISON = 4,
    VIRTIO_BALLOON_F_REPORTING = 5,
};

#define VIRTIO_BALLOON_PFN_SHIFT 12
#define VIRTIO_BALLOON_S_NR 16
#define BALLOON_PAGE_SIZE (1u << VIRTIO_BALLOON_PFN_SHIFT)

// Indexed by the tag the guest sends, so the order is part of the protocol: tag 4 is stored in
// stats[4] and shown as "stat-free-memory". A new name must go at the index of its tag, with
// VIRTIO_BALLOON_S_NR raised to match.
static const char *const balloon_stat_names[VIRTIO_BALLOON_S_NR] = {
    "stat-swap-in",         "stat-swap-out",         "stat-major-faults", "stat-minor-faults",
    "stat-free-memory",     "stat-total-memory",     "stat-available-memory",
    "stat-disk-caches",     "stat-htlb-pgalloc",     "stat-htlb-pgfail",  "stat-oom-kills",
    "stat-alloc-stalls",    "stat-async-scans",      "stat-direct-scans", "stat-async-reclaims",
    "stat-direct-reclaims",
};

// parent_obj comes first, and migration reads several fields by offset. The element pointers own
// their memory and are null when no request is held.
typedef struct VirtIOBalloon {
    VirtIODevice parent_obj;
    VirtQueue *ivq, *dvq, *svq, *free_page_vq, *reporting_vq;
    // Selects what get_config shows in the command word; reset returns it to 0.
    uint32_t free_page_hint_status;
    // Frames the engine wants the guest to give up, set by virtio_balloon_to_target.
    uint32_t num_pages;
    // Frames the guest says it has given up, written through set_config. It may differ from
    // num_pages for as long as the guest is still working or declines.
    uint32_t actual;
    uint32_t free_page_hint_cmd_id;
    uint64_t stats[VIRTIO_BALLOON_S_NR];
    // The one statistics buffer kept back from the guest. Returning it is the request for fresh
    // values, so it is null between a poll and the guest's answer.
    VirtQueueElement *stats_vq_elem;
    size_t stats_vq_offset;
    YAVOTimer stats_timer;
    // True while stats_timer is initialised. The timer may be modified or deleted only then, and
    // the interval setter keeps this in step with a nonzero stats_poll_interval.
    bool stats_timer_on;
    // Wall-clock seconds of the last statistics received, 0 if there were none since realize.
    int64_t stats_last_update;
    int64_t stats_poll_interval;
    // Feature bits set by the device properties. Realize derives the config size and the optional
    // queues from them, so they must be settled before it runs.
    uint32_t host_features;
    uint32_t poison_val;
    Object *iothread;
    // Set once realize is past its checks, so that unrealize removes only a handler this device
    // really holds.
    bool handler_registered;
    // The inflate or deflate request being worked through, a bounded batch
    // a main-loop pass (pages_bh): its element, queue and how many bytes
    // of its page numbers are done.
    VirtQueueElement *pages_elem;
    VirtQueue *pages_vq;
    size_t pages_offset;
    YAVOBH *pages_bh;
} VirtIOBalloon;

#define VIRTIO_BALLOON(obj) OBJECT_CHECK(VirtIOBalloon, (obj), TYPE_VIRTIO_BALLOON)

// Gives 0 when there is no machine yet, which makes a target request clamp to 0 and so do nothing.
static uint64_t ram_size_now(void) { return current_machine ? current_machine->ram_size : 0; }

static bool balloon_stats_supported(VirtIOBalloon *s)
{
    return virtio_vdev_has_feature(&s->parent_obj, VIRTIO_BALLOON_F_STATS_VQ);
}

// UINT64_MAX marks a value the guest has not reported, which keeps it apart from a genuine 0.
static void reset_stats(VirtIOBalloon *s)
{
    for (int i = 0; i < VIRTIO_BALLOON_S_NR; i++) s->stats[i] = UINT64_MAX;
}

// The delay is in seconds while the timer counts milliseconds: 5 becomes 5000. The virtual clock
// stands still while the machine is stopped, so no polls pile up then. A delay of 0 fires on the
// next timer run.
static void balloon_stats_change_timer(VirtIOBalloon *s, int64_t secs)
{
    timer_mod(&s->stats_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + secs * 1000);
}

// Guest pages cannot be dropped while something needs every page as it is.
static bool balloon_discard_blocked(void)
{
    return ram_block_discard_is_disabled() || migration_in_postcopy();
}

// At most this much work is done in one main-loop pass, so that the
// engine keeps answering while a guest hands in millions of page numbers:
// page numbers read, and runs of pages handed to the host.
enum { BALLOON_PAGES_PER_PASS = 1 << 18, BALLOON_RUNS_PER_PASS = 2048 };

// Discards the guest frames [addr, addr + pages * 4 KiB) (inflate) or says
// they will be needed again (deflate), one host call per piece of RAM the
// run lies in. Frames outside RAM are skipped.
static void balloon_run(hwaddr addr, uint64_t pages, bool deflate, bool *warned)
{
    // addr and left always move together, so addr + left stays the end of the run while each turn
    // takes off one piece.
    uint64_t left = pages * BALLOON_PAGE_SIZE;
    while (left) {
        // The lookup returns the first piece of the range that lies in a region and takes a
        // reference on it, which is why both paths below end with an unref. No region means that
        // nothing is left to find in the range.
        MemoryRegionSlice section = memory_region_find(get_system_memory(), addr, left);
        MemoryRegion *mr = section.mr;
        if (!mr) return;
        hwaddr at = section.offset_within_address_space;
        uint64_t size = int128_get64(section.size);
        // The piece may begin after addr when the range starts in a hole. The hole is taken off
        // first: with addr 0x1000, left 0x4000 and a piece at 0x3000, left becomes 0x2000 and addr
        // 0x3000.
        if (at > addr) {
            left -= at - addr;
            addr = at;
        }
        // Advancing before the checks lets the continue below skip an unsuitable piece without
        // looping on it forever. From here on the piece is described by section and size, no
        // longer by addr.
        addr += size;
        left -= size;
        // ROM and device memory must keep their contents, and a piece under 4 KiB holds no whole
        // frame. The block check is repeated for each piece, so a block that begins during a long
        // request takes effect at once.
        if (!memory_region_is_ram(mr) || memory_region_is_rom(mr) || memory_region_is_romd(mr) ||
            size < BALLOON_PAGE_SIZE || balloon_discard_blocked()) {
            memory_region_unref(mr);
            continue;
        }
        uint8_t *host = static_cast<uint8_t *>(memory_region_get_ram_ptr(mr)) + section.offset_within_region;
        ram_addr_t offset;
        RAMBlock *rb = yavo_ram_block_from_host(host, false, &offset);
        if (rb) {
            // The backing page size decides what the host can free: a RAM block on huge pages
            // cannot give up a single 4 KiB part.
            size_t page = rb->page_size ? rb->page_size : BALLOON_PAGE_SIZE;
            size &= ~(uint64_t)(BALLOON_PAGE_SIZE - 1);
            if (!deflate) {
                if (page == BALLOON_PAGE_SIZE) {
                    ram_block_discard_range(rb, offset, size);
                } else if (!*warned) {
                    // Whole large pages are freed only when every 4 KiB part
                    // of them is in the balloon: this build keeps them.
                    warn_report("Balloon used with backing page size > 4kiB, this may not be reliable");
                    *warned = true;
                }
            } else {
                // The advice has to cover whole backing pages, so the start is rounded down and
                // the length up. With 2 MiB pages, offset 0x201000 and size 0x1000, start moves
                // back 0x1000, the span is 0x2000, and len becomes 0x200000.
                uint8_t *start = host - (offset % page);
                uint8_t *end = host + size;
                size_t len = (size_t)(end - start + page - 1) / page * page;
                // A failure only costs a warning: the call is a hint, and the pages are still
                // faulted in when the guest touches them.
                if (yavo_madvise(start, len, MADV_WILLNEED) != 0) {
                    warn_report("Couldn't MADV_WILLNEED on balloon deflate: %s", strerror(errno));
                }
            }
        }
        memory_region_unref(mr);
    }
}

// Returns the request worked on to the guest.
static void balloon_pages_done(VirtIOBalloon *s)
{
    // The length is 0 because the device wrote nothing into the guest's buffer. Clearing
    // pages_elem afterwards is what makes the bottom half pop the next request.
    virtqueue_push(s->pages_vq, s->pages_elem, 0);
    virtio_notify(&s->parent_obj, s->pages_vq);
    g_free(s->pages_elem);
    s->pages_elem = nullptr;
}

// Drops the request worked on without returning it (reset, removal).
static void balloon_pages_drop(VirtIOBalloon *s)
{
    // Callable with nothing in progress. The pointer is cleared so that a bottom half that is
    // still scheduled starts with a fresh pop instead of the freed element.
    if (s->pages_elem) {
        virtqueue_detach_element(s->pages_vq, s->pages_elem, 0);
        g_free(s->pages_elem);
        s->pages_elem = nullptr;
    }
}

// Works through the inflate and deflate requests: consecutive page numbers
// (of each 1,024 read together) become one run, and after a bounded batch the pass ends and the next one
// is scheduled, so the main loop runs in between.
static void balloon_pages_bh(void *opaque)
{
    VirtIOBalloon *s = static_cast<VirtIOBalloon *>(opaque);
    VirtIODevice *vdev = &s->parent_obj;
    // Shared by all passes, so the large-page warning appears once per process and not once per
    // run.
    static bool warned;
    size_t pages = 0;
    unsigned runs = 0;
    // The limits are tested only between chunks, so a pass can overshoot: a chunk entered at 2047
    // runs may add up to 1024 more.
    while (pages < BALLOON_PAGES_PER_PASS && runs < BALLOON_RUNS_PER_PASS) {
        // A request left over from the last pass is continued at pages_offset; only without one is
        // a queue popped. Deflate is tried when inflate is empty, and pages_vq is set before each
        // pop so that it names the queue that owns the element.
        if (!s->pages_elem) {
            s->pages_vq = s->ivq;
            s->pages_elem = static_cast<VirtQueueElement *>(virtqueue_pop(s->ivq, sizeof(VirtQueueElement)));
            if (!s->pages_elem) {
                s->pages_vq = s->dvq;
                s->pages_elem = static_cast<VirtQueueElement *>(virtqueue_pop(s->dvq, sizeof(VirtQueueElement)));
            }
            // With both queues empty the pass ends without scheduling another. The next kick from
            // the guest starts the work again.
            if (!s->pages_elem) return;
            s->pages_offset = 0;
        }
        bool deflate = s->pages_vq == s->dvq;
        uint8_t buf[4096];
        // Page numbers are 4 bytes each, so a cut-off number at the end is masked away. A 10-byte
        // request yields 8 bytes first, then 2 that are masked to 0, and that 0 ends the request.
        size_t got = iov_to_buf(s->pages_elem->out_sg, s->pages_elem->out_num, s->pages_offset, buf, sizeof buf) &
                     ~(size_t)3;
        if (!got) {
            balloon_pages_done(s);
            continue;
        }
        s->pages_offset += got;
        pages += got / 4;
        // Order does not matter to either request: sorted, page numbers
        // given in any order (or more than once) still form runs.
        uint32_t pfns[sizeof buf / 4];
        size_t n = got / 4;
        for (size_t i = 0; i < n; i++) {
            // Read in the byte order the device uses with this guest, which need not be that of
            // the host.
            pfns[i] = virtio_ldl_p(vdev, buf + 4 * i);
        }
        std::sort(pfns, pfns + n);
        // Duplicates must go before runs are built, since an equal number would not extend a run
        // and would start a new one. The numbers 7, 5, 6, 5, 9 become 5, 6, 7, 9 and give two
        // runs: three frames from 5 and one from 9.
        n = (size_t)(std::unique(pfns, pfns + n) - pfns);
        uint64_t run_start = 0, run_len = 0;
        for (size_t i = 0; i < n; i++) {
            // Widened to 64 bits because the run start is shifted left by 12 below; in 32 bits,
            // frames at 4 GiB and above would lose their top bits.
            uint64_t pfn = pfns[i];
            if (run_len && pfn == run_start + run_len) {
                run_len++;
                continue;
            }
            if (run_len) {
                balloon_run(run_start << VIRTIO_BALLOON_PFN_SHIFT, run_len, deflate, &warned);
                runs++;
            }
            run_start = pfn;
            run_len = 1;
        }
        // The loop hands over a run only when the next one begins, so the last is still open here.
        // At least one number was read, so run_len is not 0.
        balloon_run(run_start << VIRTIO_BALLOON_PFN_SHIFT, run_len, deflate, &warned);
        runs++;
    }
    // Reached only when a limit was hit. The element and its offset stay in the state, and the
    // next pass goes on from there.
    yavo_bh_schedule(s->pages_bh);
}

// Serves the inflate and deflate queues alike. It need not say which was kicked, because the
// bottom half looks at both.
static void virtio_balloon_handle_output(VirtIODevice *vdev, VirtQueue *)
{
    yavo_bh_schedule(VIRTIO_BALLOON(vdev)->pages_bh);
}

// Runs when the guest supplies a statistics buffer, and from set_status after a rewind. It keeps
// the buffer instead of returning it; balloon_stats_poll_cb hands it back when the next values are
// wanted.
static void virtio_balloon_receive_stats(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
    // An empty queue leaves the held buffer and the old values alone, but still arms the timer so
    // that polling does not stop.
    if (!elem) goto out;
    if (s->stats_vq_elem) {
        // The device keeps one buffer: the older one goes back.
        virtqueue_push(vq, s->stats_vq_elem, 0);
        virtio_notify(vdev, vq);
        g_free(s->stats_vq_elem);
    }
    s->stats_vq_elem = elem;
    // Old values are wiped first, so a statistic that the guest leaves out this time reads as
    // unreported and not as stale.
    reset_stats(s);
    {
        size_t offset = 0;
        uint8_t rec[10];
        // Each record is a 2-byte tag and an 8-byte value without padding. A short tail ends the
        // loop: 25 bytes give two records and an offset of 20.
        while (iov_to_buf(elem->out_sg, elem->out_num, offset, rec, sizeof rec) == sizeof rec) {
            uint16_t tag = virtio_lduw_p(vdev, rec);
            uint64_t val = virtio_ldq_p(vdev, rec + 2);
            offset += sizeof rec;
            // The tag comes from the guest and is used as an index, so tags of 16 and above are
            // skipped. If a tag is repeated, the last value stands.
            if (tag < VIRTIO_BALLOON_S_NR) s->stats[tag] = val;
        }
        s->stats_vq_offset = offset;
    }
    s->stats_last_update = (int64_t)time(nullptr);
out:
    // A positive interval implies an initialised timer, since the setter initialises it before
    // storing the interval.
    if (s->stats_poll_interval > 0) balloon_stats_change_timer(s, s->stats_poll_interval);
}

// Returning the buffer prompts the guest to fill it again. The timer is not armed on that path:
// virtio_balloon_receive_stats does it when the answer arrives, so a slow guest never has two
// polls outstanding.
static void balloon_stats_poll_cb(void *opaque)
{
    VirtIOBalloon *s = static_cast<VirtIOBalloon *>(opaque);
    VirtIODevice *vdev = &s->parent_obj;
    // With no buffer to return, or the feature not accepted by the guest, the poll is simply tried
    // again one interval later.
    if (!s->stats_vq_elem || !balloon_stats_supported(s)) {
        balloon_stats_change_timer(s, s->stats_poll_interval);
        return;
    }
    virtqueue_push(s->svq, s->stats_vq_elem, 0);
    virtio_notify(vdev, s->svq);
    g_free(s->stats_vq_elem);
    s->stats_vq_elem = nullptr;
}

static void virtio_balloon_handle_report(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    VirtQueueElement *elem;
    while ((elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement))))) {
        // Discarded memory reads back as zeroes, which would break a guest that expects its
        // nonzero poison pattern in free pages. The reports are then still returned below, just
        // without a discard.
        if (!balloon_discard_blocked() && !s->poison_val) {
            // The reported pages are themselves the buffers of the request, already mapped to host
            // addresses, so no page numbers are parsed here.
            for (unsigned i = 0; i < elem->in_num; i++) {
                ram_addr_t offset;
                RAMBlock *rb = yavo_ram_block_from_host(elem->in_sg[i].iov_base, false, &offset);
                if (!rb) continue;
                size_t size = elem->in_sg[i].iov_len;
                size_t page = rb->page_size ? rb->page_size : BALLOON_PAGE_SIZE;
                // Only whole backing pages inside the used part of the block are discarded. A 4
                // KiB report on a block with 2 MiB pages is skipped, because discarding would take
                // neighbouring memory with it.
                if (offset % page || size % page || offset + size > rb->used_length) continue;
                ram_block_discard_range(rb, offset, size);
            }
        }
        virtqueue_push(vq, elem, 0);
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

static void virtio_balloon_handle_free_page_vq(VirtIODevice *, VirtQueue *) {}

// The config space is four 4-byte words, and the size is set by the last word offered. The poison
// word lies at offset 12, so offering it gives 16 bytes even without the hint word at 8. The
// larger case must be tested first.
static size_t virtio_balloon_config_size(VirtIOBalloon *s)
{
    if (s->host_features & (1u << VIRTIO_BALLOON_F_PAGE_POISON)) return 16;
    if (s->host_features & (1u << VIRTIO_BALLOON_F_FREE_PAGE_HINT)) return 12;
    return 8;
}

// All four words are built in a local buffer and only the prefix the guest can see is copied, so
// config_data is never written beyond the size given to virtio_init.
static void virtio_balloon_get_config(VirtIODevice *vdev, uint8_t *config_data)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    uint8_t c[16] = {};
    uint32_t le;
    le = GUINT32_TO_LE(s->num_pages);
    memcpy(c, &le, 4);
    le = GUINT32_TO_LE(s->actual);
    memcpy(c + 4, &le, 4);
    // Status 1 shows the current command id, 3 shows the fixed value 1, and any other status shows
    // 0.
    uint32_t cmd = s->free_page_hint_status == 1 ? s->free_page_hint_cmd_id
                   : s->free_page_hint_status == 3 ? 1
                                                   : 0;
    le = GUINT32_TO_LE(cmd);
    memcpy(c + 8, &le, 4);
    le = GUINT32_TO_LE(s->poison_val);
    memcpy(c + 12, &le, 4);
    memcpy(config_data, c, virtio_balloon_config_size(s));
}

static void virtio_balloon_set_config(VirtIODevice *vdev, const uint8_t *config_data)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    uint8_t c[16] = {};
    // Words beyond the configured size stay 0 from the initialiser, so the reads at offsets 4 and
    // 12 below are valid for every size.
    memcpy(c, config_data, virtio_balloon_config_size(s));
    uint32_t oldactual = s->actual, v;
    memcpy(&v, c + 4, 4);
    s->actual = GUINT32_FROM_LE(v);
    // The event goes out only on a real change, since the guest may write other config bytes
    // without touching this word. It carries the RAM left to the guest, not the balloon's size.
    if (s->actual != oldactual) {
        yapi_event_send_balloon_change((int64_t)ram_size_now() -
                                       ((int64_t)s->actual << VIRTIO_BALLOON_PFN_SHIFT));
    }
    memcpy(&v, c + 12, 4);
    // Without the negotiated feature the value is forced to 0, which keeps free page reporting
    // able to discard.
    s->poison_val = virtio_vdev_has_feature(vdev, VIRTIO_BALLOON_F_PAGE_POISON) ? GUINT32_FROM_LE(v) : 0;
}

// The statistics queue is offered unconditionally, matching realize, which always creates it; the
// other bits come from the properties.
static uint64_t virtio_balloon_get_features(VirtIODevice *vdev, uint64_t f, Error **)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    f |= s->host_features;
    f |= 1ull << VIRTIO_BALLOON_F_STATS_VQ;
    return f;
}

static void virtio_balloon_stat(void *opaque, BalloonInfo *info)
{
    VirtIOBalloon *s = static_cast<VirtIOBalloon *>(opaque);
    // Widened before the shift so that large balloons do not overflow 32 bits. With 128 MiB of RAM
    // and actual at 8192 frames, this reports 96 MiB.
    info->actual = (int64_t)ram_size_now() - ((int64_t)s->actual << VIRTIO_BALLOON_PFN_SHIFT);
}

// Converts a wanted RAM size into frames to give up and tells the guest to reread its config. For
// 128 MiB of RAM and a target of 96 MiB, num_pages is 8192. A target above RAM is clamped and
// empties the balloon; a target of 0 changes nothing.
static void virtio_balloon_to_target(void *opaque, uint64_t target)
{
    VirtIOBalloon *s = static_cast<VirtIOBalloon *>(opaque);
    uint64_t ram = ram_size_now();
    if (target > ram) target = ram;
    if (target) {
        s->num_pages = (uint32_t)((ram - target) >> VIRTIO_BALLOON_PFN_SHIFT);
        virtio_notify_config(&s->parent_obj);
    }
}

static int virtio_balloon_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    // The rewind steps the queue back over one buffer that was popped but is no longer held, and
    // the call below pops that same buffer again. Without it the device would have no buffer to
    // return, and polling would wait for one the guest believes it has already given.
    if (!s->stats_vq_elem && vdev->vm_running && (status & VIRTIO_CONFIG_S_DRIVER_OK) &&
        virtqueue_rewind(s->svq, 1)) {
        // The statistics buffer popped while the machine was stopped.
        virtio_balloon_receive_stats(vdev, s->svq);
    }
    return 0;
}

// Lets go of both kinds of held request, so no element of the old driver survives into the next
// one. The target, the guest's reported size and the polling interval are kept.
static void virtio_balloon_device_reset(VirtIODevice *vdev)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    if (s->stats_vq_elem) {
        virtqueue_unpop(s->svq, s->stats_vq_elem, 0);
        g_free(s->stats_vq_elem);
        s->stats_vq_elem = nullptr;
    }
    balloon_pages_drop(s);
    s->free_page_hint_status = 0;
    s->poison_val = 0;
}

// Writes the time and a nested structure with one member per statistic. Each structure that was
// started is ended even after an error, while the completeness checks run only if everything
// before them succeeded.
static void balloon_stats_get_all(Object *obj, Visitor *v, const char *name, void *, Error **errp)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(obj);
    if (!visit_start_struct(v, name, nullptr, 0, errp)) return;
    bool ok = visit_type_int(v, "last-update", &s->stats_last_update, errp);
    if (ok && (ok = visit_start_struct(v, "stats", nullptr, 0, errp))) {
        for (int i = 0; ok && i < VIRTIO_BALLOON_S_NR; i++) {
            ok = visit_type_uint64(v, balloon_stat_names[i], &s->stats[i], errp);
        }
        if (ok) ok = visit_check_struct(v, errp);
        visit_end_struct(v, nullptr);
    }
    if (ok) visit_check_struct(v, errp);
    visit_end_struct(v, nullptr);
}

static void balloon_stats_get_poll_interval(Object *obj, Visitor *v, const char *name, void *,
                                            Error **errp)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(obj);
    visit_type_int(v, name, &s->stats_poll_interval, errp);
}

// Moves between three cases: polling off, on, and on with another interval. Values are in seconds,
// and 0 turns polling off.
static void balloon_stats_set_poll_interval(Object *obj, Visitor *v, const char *name, void *,
                                            Error **errp)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(obj);
    int64_t value;
    if (!visit_type_int(v, name, &value, errp)) return;
    if (value < 0) {
        error_setg(errp, "timer value must be greater than zero");
        return;
    }
    // The limit also keeps the later multiplication by 1000 far inside 64 bits.
    if (value > UINT32_MAX) {
        error_setg(errp, "timer value is too big");
        return;
    }
    // Setting the same value again leaves a running countdown undisturbed.
    if (value == s->stats_poll_interval) return;
    if (value == 0) {
        // Deleted before it is deinitialised, and the flag is cleared so that neither unrealize
        // nor a later change touches the dead timer.
        if (s->stats_timer_on) {
            timer_del(&s->stats_timer);
            timer_deinit(&s->stats_timer);
            s->stats_timer_on = false;
        }
        s->stats_poll_interval = 0;
        return;
    }
    if (s->stats_timer_on) {
        s->stats_poll_interval = value;
        balloon_stats_change_timer(s, value);
        return;
    }
    timer_init_ms(&s->stats_timer, YAVO_CLOCK_VIRTUAL, balloon_stats_poll_cb, s);
    s->stats_timer_on = true;
    s->stats_poll_interval = value;
    // The first poll is due at once; later ones follow at the chosen interval.
    balloon_stats_change_timer(s, 0);
}

static void virtio_balloon_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBalloon *s = VIRTIO_BALLOON(dev);
    virtio_init(vdev, 5, virtio_balloon_config_size(s));
    // Registration fails when another balloon already holds the handler. Each error path from here
    // undoes what was set up before it, because handler_registered is still false.
    if (yavo_add_balloon_handler(virtio_balloon_to_target, virtio_balloon_stat, s) < 0) {
        error_setg(errp, "Only one balloon device is supported");
        virtio_cleanup(vdev);
        return;
    }
    if ((s->host_features & (1u << VIRTIO_BALLOON_F_FREE_PAGE_HINT)) && !s->iothread) {
        error_setg(errp, "'free-page-hint' requires 'iothread' to be set");
        yavo_remove_balloon_handler(s);
        virtio_cleanup(vdev);
        return;
    }
    s->handler_registered = true;
    s->pages_bh = yavo_bh_new_full(balloon_pages_bh, s, "balloon_pages_bh",
                                   (MemReentrancyGuard *)&DEVICE(s)->mem_reentrancy_guard);
    // The order of these calls fixes the queue numbers the guest uses: inflate 0, deflate 1,
    // statistics 2. The optional queues follow without gaps, so reporting is 4 with free-page-hint
    // and 3 without it.
    s->ivq = virtio_add_queue(vdev, 128, virtio_balloon_handle_output);
    s->dvq = virtio_add_queue(vdev, 128, virtio_balloon_handle_output);
    s->svq = virtio_add_queue(vdev, 128, virtio_balloon_receive_stats);
    if (s->host_features & (1u << VIRTIO_BALLOON_F_FREE_PAGE_HINT)) {
        s->free_page_vq = virtio_add_queue(vdev, 1024, virtio_balloon_handle_free_page_vq);
    }
    if (s->host_features & (1u << VIRTIO_BALLOON_F_REPORTING)) {
        s->reporting_vq = virtio_add_queue(vdev, 32, virtio_balloon_handle_report);
    }
    s->stats_last_update = 0;
    reset_stats(s);
}

// The timer stops before the buffer its callback would use is freed, and the request in progress
// is dropped while its queue still exists. The queues go last, just before the common cleanup.
static void virtio_balloon_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIOBalloon *s = VIRTIO_BALLOON(dev);
    if (s->stats_timer_on) {
        timer_del(&s->stats_timer);
        timer_deinit(&s->stats_timer);
        s->stats_timer_on = false;
    }
    g_free(s->stats_vq_elem);
    s->stats_vq_elem = nullptr;
    balloon_pages_drop(s);
    if (s->pages_bh) {
        yavo_bh_delete(s->pages_bh);
        s->pages_bh = nullptr;
    }
    if (s->handler_registered) yavo_remove_balloon_handler(s);
    // Counting the queues covers the optional ones without testing the feature bits again.
    int n = virtio_get_num_queues(vdev);
    for (int i = 0; i < n; i++) virtio_del_queue(vdev, i);
    virtio_cleanup(vdev);
}

static void virtio_balloon_instance_init(Object *obj)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(obj);
    // Far from 0 and 1, which get_config shows for other hint states, so the id cannot be mistaken
    // for either.
    s->free_page_hint_cmd_id = 0x80000000u;
    // Has no setter, so the statistics can only be read; the interval below can be read and
    // written.
    object_property_add(obj, "guest-stats", "guest statistics", balloon_stats_get_all, nullptr,
                        nullptr, nullptr);
    object_property_add(obj, "guest-stats-polling-interval", "int", balloon_stats_get_poll_interval,
                        balloon_stats_set_poll_interval, nullptr, nullptr);
}

// The subsection is saved only when the guest accepted the feature, so other guests produce a
// stream without it.
static bool free_page_report_needed(void *opaque)
{
    return virtio_vdev_has_feature(static_cast<VirtIODevice *>(opaque), VIRTIO_BALLOON_F_FREE_PAGE_HINT);
}
static bool page_poison_needed(void *opaque)
{
    return virtio_vdev_has_feature(static_cast<VirtIODevice *>(opaque), VIRTIO_BALLOON_F_PAGE_POISON);
}

static const SavedStateField free_page_report_fields[] = {
    vmstate_field("free_page_hint_cmd_id", offsetof(VirtIOBalloon, free_page_hint_cmd_id), 4,
                  &vmstate_info_uint32),
    vmstate_field("free_page_hint_status", offsetof(VirtIOBalloon, free_page_hint_status), 4,
                  &vmstate_info_uint32),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_free_page_report = {
    .name = "virtio-balloon-device/free-page-report",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = free_page_report_needed,
    .fields = free_page_report_fields,
};
static const SavedStateField page_poison_fields[] = {
    vmstate_field("poison_val", offsetof(VirtIOBalloon, poison_val), 4, &vmstate_info_uint32),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_page_poison = {
    .name = "virtio-balloon-device/page-poison",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = page_poison_needed,
    .fields = page_poison_fields,
};
// The list ends at the null entry, so new subsections go before it.
static const SavedStateDescription *const balloon_device_subsections[] = {
    &vmstate_free_page_report, &vmstate_page_poison, nullptr};

// The timer itself is not in the stream, so a destination that has polling configured arms it
// here.
static int virtio_balloon_post_load_device(void *opaque, int)
{
    VirtIOBalloon *s = static_cast<VirtIOBalloon *>(opaque);
    if (s->stats_poll_interval && s->stats_timer_on) balloon_stats_change_timer(s, s->stats_poll_interval);
    // A request the source had not finished waits in its queue again.
    yavo_bh_schedule(s->pages_bh);
    return 0;
}

// A request still being worked through goes back to its queue: the
// destination (or this engine, when it runs on) does it again from its
// start, which discards or advises the same pages once more. It runs
// before the queues' indices are written: handed back after them, the
// request would be saved as taken and never be done on the destination.
static void virtio_balloon_pre_save(VirtIODevice *vdev)
{
    VirtIOBalloon *s = VIRTIO_BALLOON(vdev);
    if (s->pages_elem) {
        virtqueue_unpop(s->pages_vq, s->pages_elem, 0);
        g_free(s->pages_elem);
        s->pages_elem = nullptr;
        // Needed when this engine runs on after the save: the guest has already kicked for this
        // request and will not do so again.
        yavo_bh_schedule(s->pages_bh);
    }
}

static const SavedStateField balloon_device_fields[] = {
    vmstate_field("num_pages", offsetof(VirtIOBalloon, num_pages), 4, &vmstate_info_uint32),
    vmstate_field("actual", offsetof(VirtIOBalloon, actual), 4, &vmstate_info_uint32),
    vmstate_end_of_fields()};
static const SavedStateDescription vmstate_virtio_balloon_device = {
    .name = "virtio-balloon-device",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = virtio_balloon_post_load_device,
    .fields = balloon_device_fields,
    .subsections = balloon_device_subsections,
};

// The outer description, set as the device's own vmsd. The balloon's fields travel in
// vmstate_virtio_balloon_device, which class_init sets on the virtio class.
VIRTIO_DEVICE_VMSD(vmstate_virtio_balloon, "virtio-balloon");

// The bits land in host_features. Page poison is on by default, so a default device has a 16-byte
// config space; changing a default alters what guests see.
static const DeviceProperty virtio_balloon_properties[] = {
    DEFINE_PROP_BIT("deflate-on-oom", VirtIOBalloon, host_features, VIRTIO_BALLOON_F_DEFLATE_ON_OOM, false),
    DEFINE_PROP_BIT("free-page-hint", VirtIOBalloon, host_features, VIRTIO_BALLOON_F_FREE_PAGE_HINT, false),
    DEFINE_PROP_BIT("page-poison", VirtIOBalloon, host_features, VIRTIO_BALLOON_F_PAGE_POISON, true),
    DEFINE_PROP_BIT("free-page-reporting", VirtIOBalloon, host_features, VIRTIO_BALLOON_F_REPORTING, false),
    DEFINE_PROP_LINK("iothread", VirtIOBalloon, iothread, "iothread", Object *),
};

// Two descriptions are hooked up here: dc->vmsd for the whole device and vdc->vmsd for the
// balloon's part. The pre_save hook serves the ordering explained above it.
static void virtio_balloon_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_balloon_properties);
    dc->vmsd = &vmstate_virtio_balloon;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    vdc->realize = virtio_balloon_device_realize;
    vdc->unrealize = virtio_balloon_device_unrealize;
    vdc->reset = virtio_balloon_device_reset;
    vdc->get_config = virtio_balloon_get_config;
    vdc->set_config = virtio_balloon_set_config;
    vdc->get_features = virtio_balloon_get_features;
    vdc->set_status = virtio_balloon_set_status;
    vdc->vmsd = &vmstate_virtio_balloon_device;
    vdc->pre_save = virtio_balloon_pre_save;
}

// --- PCI proxy ---

typedef struct VirtIOBalloonPCI {
    VirtioPCIProxy parent_obj;
    VirtIOBalloon vdev;
} VirtIOBalloonPCI;

// The casts from the proxy to this type rely on parent_obj being the first member of
// VirtIOBalloonPCI.
static void virtio_balloon_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIOBalloonPCI *dev = reinterpret_cast<VirtIOBalloonPCI *>(vpci_dev);
    // Only an unset vector count is replaced, so a number given by the user, 0 included, is kept.
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) vpci_dev->nvectors = 2;
    vpci_dev->class_code = 0x00ff;
    // Realizes the embedded balloon on the proxy's own bus; a failure there, such as a second
    // balloon, is reported through errp.
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_balloon_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(DEV_NVECTORS_UNSPECIFIED),
};

static void virtio_balloon_pci_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_balloon_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_MISC;
    device_class_set_props(dc, virtio_balloon_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_BALLOON;
    pcidev_k->revision = 0;
    pcidev_k->class_id = 0x00ff;
}

static void virtio_balloon_pci_instance_init(Object *obj)
{
    VirtIOBalloonPCI *dev = reinterpret_cast<VirtIOBalloonPCI *>(obj);
    // The embedded device must be initialised before the aliases below, since they refer to
    // properties that its instance_init adds.
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_BALLOON);
    object_property_add_alias(obj, "guest-stats", OBJECT(&dev->vdev), "guest-stats");
    object_property_add_alias(obj, "guest-stats-polling-interval", OBJECT(&dev->vdev),
                              "guest-stats-polling-interval");
}

// Registers the bus-independent device first and then the PCI variants, which share one instance
// layout and the same init functions. The descriptors are static so that they outlive this call.
static void virtio_balloon_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_BALLOON,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIOBalloon),
        .instance_init = virtio_balloon_instance_init,
        .class_init = virtio_balloon_class_init,
    };
    type_register_static(&info);
    static const VirtioPCITypeSet pci = {
        .base_name = "virtio-balloon-pci-base",
        .generic_name = "virtio-balloon-pci",
        .transitional_name = "virtio-balloon-pci-transitional",
        .non_transitional_name = "virtio-balloon-pci-non-transitional",
        .instance_size = sizeof(VirtIOBalloonPCI),
        .instance_init = virtio_balloon_pci_instance_init,
        .class_init = virtio_balloon_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_balloon_register_types)
