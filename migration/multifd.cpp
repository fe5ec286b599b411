// Multifd channels, packets and the two methods (raw pages and zlib).
#include "migration/multifd.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <sys/uio.h>
#include <zlib.h>

#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "migration/mapped-ram.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/options.h"
#include "migration/yavo-file.h"
#include "system/ramblock.h"
#include "util/bufferiszero.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"

#define PAGE_SIZE 4096
// The largest amount of uncompressed page data one packet can describe; the zlib buffers on both
// sides are sized from it.
#define ZLIB_BATCH (MULTIFD_PACKET_PAGES * PAGE_SIZE)

// Writes byte by byte, most significant first, so neither host byte order nor alignment matters:
// 0x11223344 becomes 11 22 33 44.
static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24, p[1] = v >> 16, p[2] = v >> 8, p[3] = v;
}
static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, v >> 32);
    put_be32(p + 4, (uint32_t)v);
}
static uint32_t get_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
static uint64_t get_be64(const uint8_t *p) { return (uint64_t)get_be32(p) << 32 | get_be32(p + 4); }

// The machine's UUID travels in the initial packet. The engine keeps none
// yet, so both sides send and expect the null UUID.
static const uint8_t machine_uuid[16] = {};

// ---------------------------------------------------------------------------
// Source

typedef struct MultifdPages {
    RAMBlock *block;
    uint32_t num;     // queued
    uint32_t normal;  // after zero-page detection: normal pages first
    uint64_t offset[MULTIFD_PACKET_PAGES];
} MultifdPages;

// LOCAL makes a channel finish its work and answer without writing anything. ALL also makes it
// write a SYNC packet, so that the destination can line up its channels at the same point.
enum { MULTIFD_SYNC_NONE, MULTIFD_SYNC_LOCAL, MULTIFD_SYNC_ALL };

// One sending thread with its connection and buffers. Ownership goes back and forth through
// `pending_job`: while it is false the migration thread may exchange `pages`, and once it is set
// with release order the batch belongs to the channel until the channel clears it. `sem` wakes the
// thread for either kind of work, and `sem_sync` carries back the answer to a sync.
typedef struct MultifdSendChannel {
    uint8_t id;
    char *name;
    YavoThread thread;
    bool thread_created;
    IoChannel *ioc;
    YavoSemaphore sem;       // work or sync pending
    YavoSemaphore sem_sync;  // sync done
    bool pending_job;
    int pending_sync;
    MultifdPages *pages;
    uint8_t packet[MULTIFD_PACKET_SIZE];
    // One entry for the packet and up to one per page.
    struct iovec iov[MULTIFD_PACKET_PAGES + 1];
    int iovs_num;
    uint32_t flags;
    uint32_t next_packet_size;
    uint64_t packets_sent;
    int write_flags;  // zero copy for pages straight from guest memory
    // zlib
    z_stream zs;
    bool zs_ready;
    uint8_t *zbuff;
    uLong zbuff_len;
    uint8_t *stage;
} MultifdSendChannel;

// Shared by the migration thread and the channels; it exists from multifd_send_setup to
// multifd_send_shutdown. `channels_ready` counts idle channels, `packet_num` numbers packets
// across all of them, and `exiting` goes from 0 to 1 once and is not reset. `next` is where the
// search for an idle channel starts.
static struct {
    int count;
    MultifdSendChannel *channels;
    GMutex lock;
    uint64_t packet_num;
    YavoSemaphore channels_ready;
    int exiting;
    int next;
    int method;
} *send_state;

static MultifdPages *ram_send;  // pages queued by the migration thread
static SocketAddress *outgoing_address;
static char *outgoing_file;  // a file with RAM at fixed offsets

static void zero_page_detect(MultifdSendChannel *c);

// Keeps a copy of the path. NULL clears the setting, because g_free and g_strdup both accept NULL.
void multifd_set_outgoing_file(const char *path)
{
    g_free(outgoing_file);
    outgoing_file = g_strdup(path);
}

// RAM at fixed offsets of a file: each channel writes its pages in place
// and marks them in the block's file bitmap; no packet is written.
static int mapped_ram_send(MultifdSendChannel *c, Error **errp)
{
    // Must come first: it sets `normal` and moves the normal pages to the front, and both the
    // bitmap loop and the write rely on that order.
    zero_page_detect(c);
    MultifdPages *p = c->pages;
    for (uint32_t i = 0; i < p->num; i++) {
        // Normal pages set their bit and zero pages clear it, so a page that held data in an
        // earlier round and is zero now is no longer read from the file. The update is atomic
        // because other channels may change bits in the same bitmap word.
        ramblock_set_file_bmap_atomic(p->block, p->offset[i], i < p->normal);
    }
    int64_t written = file_write_ramblock_pages(c->ioc, p->block, p->offset, p->normal, errp);
    if (written < 0) {
        return -1;
    }
    __atomic_fetch_add(&mig_stats.multifd_bytes, (uint64_t)written, __ATOMIC_RELAXED);
    return 0;
}

// Keeps its own copy, so the caller's address need not outlive the call. NULL just drops the
// stored one.
void multifd_set_outgoing_address(const SocketAddress *addr)
{
    if (outgoing_address) {
        yapi_free_SocketAddress(outgoing_address);
        outgoing_address = NULL;
    }
    if (addr) {
        outgoing_address = yio_socket_address_copy(addr);
    }
}

// Takes ownership of the error. The exchange lets only the first failure through, and later ones
// are freed. Since multifd_send_shutdown sets the same flag before it cuts the connections, write
// errors caused by the shutdown are dropped here too and do not fail the migration.
static void multifd_send_error_propagate(Error *err)
{
    if (__atomic_exchange_n(&send_state->exiting, 1, __ATOMIC_SEQ_CST)) {
        error_free(err);
        return;
    }
    migration_fail_with(err);
}

// Splits the batch in place so that normal pages come first and zero pages last. A zero page is
// swapped with the last unchecked one and `i` stays put, because the page swapped in still has to
// be looked at. With offsets A (zero), B, C the first step gives C, B, A; then C and B pass and
// `normal` is 2. The order within a batch is not kept. If detection is not done here, all pages
// count as normal.
static void zero_page_detect(MultifdSendChannel *c)
{
    MultifdPages *p = c->pages;
    if (migrate_zero_page_detection() != ZERO_PAGE_DETECTION_MULTIFD) {
        p->normal = p->num;
    } else {
        uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(p->block);
        int i = 0, j = (int)p->num - 1;
        while (i <= j) {
            if (buffer_is_zero(base + p->offset[i], PAGE_SIZE)) {
                uint64_t t = p->offset[i];
                p->offset[i] = p->offset[j];
                p->offset[j] = t;
                j--;
            } else {
                i++;
            }
        }
        p->normal = (uint32_t)i;
    }
    __atomic_fetch_add(&mig_stats.normal_pages, p->normal, __ATOMIC_RELAXED);
    __atomic_fetch_add(&mig_stats.zero_pages, p->num - p->normal, __ATOMIC_RELAXED);
}

// Builds the header the destination parses in multifd_ram_unfill_packet: flags at 8, page capacity
// at 12, normal count at 16, payload size at 20, packet number at 24, zero count at 32, block name
// at 64 and offsets from 320. Flags, `next_packet_size` and the normal/zero split must be final
// before the call. The two sides have to be changed together.
static void fill_packet(MultifdSendChannel *c)
{
    uint8_t *pk = c->packet;
    memset(pk, 0, MULTIFD_PACKET_SIZE);
    put_be32(pk, MULTIFD_MAGIC);
    put_be32(pk + 4, MULTIFD_VERSION);
    put_be32(pk + 8, c->flags);
    put_be32(pk + 20, c->next_packet_size);
    put_be64(pk + 24, __atomic_fetch_add(&send_state->packet_num, 1, __ATOMIC_SEQ_CST));
    c->packets_sent++;
    // A sync packet leaves the page counts at zero from the memset, so the destination looks up no
    // block. It still takes a packet number.
    if (c->flags & MULTIFD_FLAG_SYNC) {
        return;
    }
    MultifdPages *p = c->pages;
    put_be32(pk + 12, MULTIFD_PACKET_PAGES);
    put_be32(pk + 16, p->normal);
    put_be32(pk + 32, p->num - p->normal);
    g_strlcpy((char *)pk + 64, p->block->idstr, 256);
    for (uint32_t i = 0; i < p->num; i++) {
        put_be64(pk + 320 + 8 * i, p->offset[i]);
    }
}

// Method none: the packet, then every normal page straight from guest memory.
static int nocomp_send_prepare(MultifdSendChannel *c, Error **)
{
    zero_page_detect(c);
    // The vector points at the packet buffer, which fill_packet fills in below once the sizes are
    // known. Three normal pages give four entries and a payload size of 12288.
    c->iov[0] = {c->packet, MULTIFD_PACKET_SIZE};
    c->iovs_num = 1;
    uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(c->pages->block);
    for (uint32_t i = 0; i < c->pages->normal; i++) {
        c->iov[c->iovs_num++] = {base + c->pages->offset[i], PAGE_SIZE};
    }
    c->next_packet_size = c->pages->normal * PAGE_SIZE;
    c->flags |= MULTIFD_FLAG_NOCOMP;
    fill_packet(c);
    return 0;
}

// A failure may leave the stream or one buffer set up. zlib_send_cleanup copes with that, as
// `zs_ready` guards the stream and g_free accepts NULL.
static int zlib_send_setup(MultifdSendChannel *c, Error **errp)
{
    memset(&c->zs, 0, sizeof(c->zs));
    if (deflateInit(&c->zs, migrate_multifd_zlib_level()) != Z_OK) {
        error_setg(errp, "multifd %u: %s", c->id, "deflate init failed");
        return -1;
    }
    c->zs_ready = true;
    // The output buffer is sized for a full batch, because the compressed pages of one packet are
    // collected in it before anything is written.
    c->zbuff_len = compressBound(ZLIB_BATCH);
    c->zbuff = (uint8_t *)g_try_malloc(c->zbuff_len);
    c->stage = (uint8_t *)g_try_malloc(PAGE_SIZE);
    if (!c->zbuff || !c->stage) {
        error_setg(errp, "multifd %u: %s", c->id, c->zbuff ? "out of memory for buf" : "out of memory for zbuff");
        return -1;
    }
    return 0;
}

static void zlib_send_cleanup(MultifdSendChannel *c)
{
    if (c->zs_ready) {
        deflateEnd(&c->zs);
        c->zs_ready = false;
    }
    g_free(c->zbuff);
    g_free(c->stage);
    c->zbuff = c->stage = NULL;
}

// Method zlib: one deflate stream per channel, sync-flushed per batch.
static int zlib_send_prepare(MultifdSendChannel *c, Error **errp)
{
    c->iov[0] = {c->packet, MULTIFD_PACKET_SIZE};
    c->iovs_num = 1;
    zero_page_detect(c);
    c->next_packet_size = 0;
    // A batch of zero pages produces no compressed data: only the packet goes out, with a payload
    // size of 0, which zlib_recv checks for.
    if (c->pages->normal) {
        uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(c->pages->block);
        uint32_t out = 0;
        for (uint32_t i = 0; i < c->pages->normal; i++) {
            // The guest may keep writing the page: compress a copy.
            memcpy(c->stage, base + c->pages->offset[i], PAGE_SIZE);
            c->zs.next_in = c->stage;
            c->zs.avail_in = PAGE_SIZE;
            // Pages before the last are compressed without a flush, which gives deflate more
            // context. The flush on the last one pushes out all that is pending, so the
            // destination can inflate the whole batch from this packet without waiting for the
            // next.
            int flush = i == c->pages->normal - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
            int ret;
            do {
                // `out` is the total over the batch, so each page continues where the previous one
                // ended.
                c->zs.next_out = c->zbuff + out;
                c->zs.avail_out = (uInt)(c->zbuff_len - out);
                ret = deflate(&c->zs, flush);
                out = (uint32_t)(c->zbuff_len - c->zs.avail_out);
            } while (ret == Z_OK && c->zs.avail_in && c->zs.avail_out);
            // Input left over after Z_OK means that the output buffer is full; sending now would
            // cut the page short.
            if (ret == Z_OK && c->zs.avail_in) {
                error_setg(errp, "multifd %u: deflate failed to compress all input", c->id);
                return -1;
            }
            if (ret != Z_OK) {
                error_setg(errp, "multifd %u: deflate returned %d instead of Z_OK", c->id, ret);
                return -1;
            }
        }
        c->iov[1] = {c->zbuff, out};
        c->iovs_num = 2;
        c->next_packet_size = out;
    }
    c->flags |= MULTIFD_FLAG_ZLIB;
    fill_packet(c);
    return 0;
}

// Writes the prepared vector. Zero-copy sends leave the pages in the
// kernel's hands until the next sync's flush; the packet buffer, which
// the next packet overwrites, goes out copied ahead of them.
static int multifd_send_iov(MultifdSendChannel *c, Error **errp)
{
    if (!(c->write_flags & YIO_CHANNEL_WRITE_FLAG_ZERO_COPY)) {
        return yio_channel_writev_all(c->ioc, c->iov, c->iovs_num, errp);
    }
    if (yio_channel_writev_all(c->ioc, c->iov, 1, errp) < 0) {
        return -1;
    }
    // A batch of zero pages has no payload, so there is nothing left to write after the packet.
    if (c->iovs_num == 1) {
        return 0;
    }
    return yio_channel_writev_full_all(c->ioc, c->iov + 1, c->iovs_num - 1, NULL, 0, c->write_flags, errp);
}

// Greets the destination, then serves jobs and syncs until `exiting` is set or an error occurs.
// Each turn posts `channels_ready` once to say the channel is idle and then sleeps on `sem`.
// multifd_send takes one of those tokens per job and a sync takes one per channel, which keeps the
// count balanced.
static void *multifd_send_thread(void *opaque)
{
    MultifdSendChannel *c = (MultifdSendChannel *)opaque;
    Error *err = NULL;
    rcu_register_thread();
    uint8_t initial[MULTIFD_INITIAL_PACKET_SIZE] = {};
    if (migrate_mapped_ram()) {
        goto work;  // a file channel carries pages only
    }
    put_be32(initial, MULTIFD_MAGIC);
    put_be32(initial + 4, MULTIFD_VERSION);
    memcpy(initial + 8, machine_uuid, 16);
    // The destination sorts connections by this id, not by the order in which they arrive.
    initial[24] = c->id;
    if (yio_channel_write_all(c->ioc, (const char *)initial, sizeof(initial), &err) < 0) {
        goto out;
    }
    __atomic_fetch_add(&mig_stats.multifd_bytes, sizeof(initial), __ATOMIC_RELAXED);
work:
    for (;;) {
        yavo_sem_post(&send_state->channels_ready);
        yavo_sem_wait(&c->sem);
        // Checked right after waking, because a shutdown posts `sem` without leaving any work.
        if (__atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST)) {
            break;
        }
        if (__atomic_load_n(&c->pending_job, __ATOMIC_ACQUIRE) && migrate_mapped_ram()) {
            if (mapped_ram_send(c, &err) < 0) {
                goto out;
            }
            // The batch is emptied before `pending_job` is released: multifd_send may take it over
            // at once and asserts that it holds no pages.
            c->pages->num = c->pages->normal = 0;
            c->pages->block = NULL;
            __atomic_store_n(&c->pending_job, false, __ATOMIC_RELEASE);
            continue;
        }
        // Jobs come before syncs. If a sync is requested while a batch is still queued, `sem`
        // holds two tokens: the first turn sends the batch and the second answers the sync, so the
        // SYNC packet follows the pages it covers.
        if (__atomic_load_n(&c->pending_job, __ATOMIC_ACQUIRE)) {
            // The prepare functions OR their method flag in, so flags from the previous packet
            // have to be cleared.
            c->flags = 0;
            int ret = send_state->method == MULTI_FD_COMPRESSION_ZLIB ? zlib_send_prepare(c, &err)
                                                                       : nocomp_send_prepare(c, &err);
            if (ret < 0 || multifd_send_iov(c, &err) < 0) {
                goto out;
            }
            size_t total = 0;
            for (int i = 0; i < c->iovs_num; i++) {
                total += c->iov[i].iov_len;
            }
            __atomic_fetch_add(&mig_stats.multifd_bytes, total, __ATOMIC_RELAXED);
            c->next_packet_size = 0;
            c->pages->num = c->pages->normal = 0;
            c->pages->block = NULL;
            __atomic_store_n(&c->pending_job, false, __ATOMIC_RELEASE);
            continue;
        }
        // A wake-up with no job and no shutdown can only come from multifd_send_sync_main.
        g_assert(c->pending_sync != MULTIFD_SYNC_NONE);
        if (c->pending_sync == MULTIFD_SYNC_ALL) {
            c->flags = MULTIFD_FLAG_SYNC;
            c->next_packet_size = 0;
            fill_packet(c);
            if (yio_channel_write_all(c->ioc, (const char *)c->packet, MULTIFD_PACKET_SIZE, &err) < 0) {
                goto out;
            }
            __atomic_fetch_add(&mig_stats.multifd_bytes, MULTIFD_PACKET_SIZE, __ATOMIC_RELAXED);
        }
        // Cleared before the answer is posted, since the next sync asserts that it is NONE.
        c->pending_sync = MULTIFD_SYNC_NONE;
        yavo_sem_post(&c->sem_sync);
    }
out:
    // Empty when the thread leaves because of `exiting`; in that case there is nothing to report.
    if (err) {
        multifd_send_error_propagate(err);
    }
    // Nobody waits forever on a channel that ended.
    yavo_sem_post(&c->sem_sync);
    yavo_sem_post(&send_state->channels_ready);
    rcu_unregister_thread();
    return NULL;
}

// Does nothing when multifd is off, and the other send functions that can be reached then check
// for a null `send_state`. On failure the partly built state stays and `exiting` is set;
// multifd_send_shutdown frees it.
bool multifd_send_setup(Error **errp)
{
    if (!migrate_multifd()) {
        return true;
    }
    int n = migrate_multifd_channels();
    send_state = (decltype(send_state))g_malloc0(sizeof(*send_state));
    send_state->count = n;
    send_state->channels = g_new0(MultifdSendChannel, n);
    send_state->method = migrate_multifd_compression();
    g_mutex_init(&send_state->lock);
    yavo_sem_init(&send_state->channels_ready, 0);
    ram_send = g_new0(MultifdPages, 1);
    // Semaphores, names and batches of all channels are set up before the first connection is
    // tried, so a failure in the middle leaves nothing half built that the shutdown would destroy.
    for (int i = 0; i < n; i++) {
        MultifdSendChannel *c = &send_state->channels[i];
        c->id = (uint8_t)i;
        yavo_sem_init(&c->sem, 0);
        yavo_sem_init(&c->sem_sync, 0);
        c->pages = g_new0(MultifdPages, 1);
        c->name = g_strdup_printf("mig/src/send_%d", i);
    }
    for (int i = 0; i < n; i++) {
        MultifdSendChannel *c = &send_state->channels[i];
        if (migrate_mapped_ram()) {
            // Every channel writes the same file at explicit offsets.
            FileChannel *fioc = outgoing_file ? yio_channel_file_new_path(outgoing_file, O_WRONLY, 0, errp) : NULL;
            if (!fioc) {
                if (!outgoing_file) {
                    error_setg(errp, "Migration requires seekable transport (e.g. file)");
                }
                __atomic_store_n(&send_state->exiting, 1, __ATOMIC_SEQ_CST);
                return false;
            }
            yio_channel_set_name(&fioc->parent, "multifd-outgoing");
            c->ioc = &fioc->parent;
            // Skips the socket and compression setup: channels that write to a file carry raw
            // pages, whatever the chosen method.
            continue;
        }
        SocketChannel *sioc = yio_channel_socket_new();
        if (!outgoing_address || yio_channel_socket_connect_sync(sioc, outgoing_address, errp) < 0) {
            if (!outgoing_address) {
                error_setg(errp, "Migration requires multi-channel URIs (e.g. tcp)");
            }
            // The channel has not been stored in `c->ioc` yet, so the shutdown would not release
            // it.
            object_unref(sioc);
            __atomic_store_n(&send_state->exiting, 1, __ATOMIC_SEQ_CST);
            return false;
        }
        yio_channel_set_name(&sioc->parent, "multifd-outgoing");
        c->ioc = &sioc->parent;
        // Compressed data lives in the channel's own buffers, which the
        // next packet reuses: only guest pages go without copying.
        if (migrate_zero_copy_send() && send_state->method == MULTI_FD_COMPRESSION_NONE) {
            c->write_flags = YIO_CHANNEL_WRITE_FLAG_ZERO_COPY;
        }
        if (send_state->method == MULTI_FD_COMPRESSION_ZLIB && zlib_send_setup(c, errp) < 0) {
            __atomic_store_n(&send_state->exiting, 1, __ATOMIC_SEQ_CST);
            return false;
        }
    }
    // Threads start once all channels are connected, so the failures above have no running thread
    // to stop.
    for (int i = 0; i < n; i++) {
        MultifdSendChannel *c = &send_state->channels[i];
        yavo_thread_create(&c->thread, c->name, multifd_send_thread, c, YAVO_THREAD_JOINABLE);
        c->thread_created = true;
    }
    return true;
}

// Stops and frees the sending side; it may be called when nothing was set up. The order matters:
// `exiting` first, then a post for threads asleep on `sem`, then a cut connection for threads
// stuck in a write. All channels are told to stop before the first join, and a channel's memory is
// freed after its own thread has ended.
void multifd_send_shutdown(void)
{
    if (!send_state) {
        return;
    }
    __atomic_store_n(&send_state->exiting, 1, __ATOMIC_SEQ_CST);
    for (int i = 0; i < send_state->count; i++) {
        MultifdSendChannel *c = &send_state->channels[i];
        yavo_sem_post(&c->sem);
        if (c->ioc) {
            yio_channel_shutdown(c->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        }
    }
    for (int i = 0; i < send_state->count; i++) {
        MultifdSendChannel *c = &send_state->channels[i];
        if (c->thread_created) {
            yavo_thread_join(&c->thread);
        }
        if (c->ioc) {
            yio_channel_close(c->ioc, NULL);
            object_unref(c->ioc);
        }
        zlib_send_cleanup(c);
        yavo_sem_destroy(&c->sem);
        yavo_sem_destroy(&c->sem_sync);
        g_free(c->name);
        g_free(c->pages);
    }
    yavo_sem_destroy(&send_state->channels_ready);
    g_mutex_clear(&send_state->lock);
    g_free(send_state->channels);
    g_free(send_state);
    send_state = NULL;
    g_free(ram_send);
    ram_send = NULL;
    multifd_set_outgoing_address(NULL);
    multifd_set_outgoing_file(NULL);
}

// Hands the queued pages to the next idle channel (round robin).
static bool multifd_send(MultifdPages **pages)
{
    if (__atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST)) {
        return false;
    }
    g_mutex_lock(&send_state->lock);
    // Waits until some channel has reported itself idle, so the search below has something to
    // find.
    yavo_sem_wait(&send_state->channels_ready);
    MultifdSendChannel *c = NULL;
    // Starts behind the channel used last, which spreads the work: with four channels and `next`
    // at 3, picking channel 3 moves `next` to 0.
    for (int i = send_state->next;; i = (i + 1) % send_state->count) {
        if (__atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST)) {
            g_mutex_unlock(&send_state->lock);
            return false;
        }
        MultifdSendChannel *cand = &send_state->channels[i];
        if (!__atomic_load_n(&cand->pending_job, __ATOMIC_ACQUIRE)) {
            c = cand;
            send_state->next = (i + 1) % send_state->count;
            break;
        }
    }
    g_assert(c->pages->num == 0);
    // The full batch and the channel's empty one change places. No offsets are copied, and the
    // caller can go on queueing at once.
    MultifdPages *tmp = c->pages;
    c->pages = *pages;
    *pages = tmp;
    // The release store publishes the new `pages` pointer, so it has to follow the swap and come
    // before the post that wakes the thread.
    __atomic_store_n(&c->pending_job, true, __ATOMIC_RELEASE);
    yavo_sem_post(&c->sem);
    g_mutex_unlock(&send_state->lock);
    return true;
}

// Returning true means the page is queued, not sent. A batch leaves when it is full or when a page
// of another block arrives; the last partial one waits for multifd_ram_flush_and_sync. False means
// that sending has stopped.
bool multifd_queue_page(RAMBlock *rb, uint64_t offset)
{
    for (;;) {
        // Read again on each turn, because multifd_send puts an empty batch in its place. The
        // second turn then finds `num` at 0, takes the new block and queues the page.
        MultifdPages *p = ram_send;
        if (p->num == 0) {
            p->block = rb;
        }
        if (p->block == rb && p->num < MULTIFD_PACKET_PAGES) {
            p->offset[p->num++] = offset;
            return true;
        }
        if (!multifd_send(&ram_send)) {
            return false;
        }
    }
}

// Asks every channel to sync first and then waits for each, so that they finish side by side.
// Pages still in `ram_send` are not covered; the caller has to send them before. Returns -1 once
// sending has stopped.
static int multifd_send_sync_main(int req)
{
    for (int i = 0; i < send_state->count; i++) {
        if (__atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST)) {
            return -1;
        }
        MultifdSendChannel *c = &send_state->channels[i];
        g_assert(c->pending_sync == MULTIFD_SYNC_NONE);
        c->pending_sync = req;
        yavo_sem_post(&c->sem);
    }
    for (int i = 0; i < send_state->count; i++) {
        if (__atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST)) {
            return -1;
        }
        MultifdSendChannel *c = &send_state->channels[i];
        // Takes the idle token that goes with the sync round. Left in place, it would let a later
        // multifd_send go looking while no channel is idle.
        yavo_sem_wait(&send_state->channels_ready);
        yavo_sem_wait(&c->sem_sync);
        // The round is sent once the kernel is done with its pages.
        if (c->write_flags & YIO_CHANNEL_WRITE_FLAG_ZERO_COPY) {
            Error *err = NULL;
            int ret = yio_channel_flush(c->ioc, &err);
            if (ret < 0) {
                multifd_send_error_propagate(err);
                return -1;
            }
            // A result of 1 is not a failure; it is just counted in the statistics.
            if (ret == 1) {
                __atomic_fetch_add(&mig_stats.dirty_sync_missed_zero_copy, 1, __ATOMIC_RELAXED);
            }
        }
    }
    return __atomic_load_n(&send_state->exiting, __ATOMIC_SEQ_CST) ? -1 : 0;
}

// Ends a round of RAM: the queued rest is sent, the channels sync, and then the marker goes into
// the main stream. The marker has to come last, so that by the time it is written the pages and
// SYNC packets of the round have been written to the channels.
int multifd_ram_flush_and_sync(YAVOFile *f)
{
    // In postcopy every page goes on the main stream.
    if (!send_state || migration_in_postcopy()) {
        return 0;
    }
    if (ram_send->num && !multifd_send(&ram_send)) {
        error_report("%s: multifd_send fail", "multifd_ram_flush_and_sync");
        return -1;
    }
    if (migrate_mapped_ram()) {
        // The pages are in the file: nothing marks the stream.
        return multifd_send_sync_main(MULTIFD_SYNC_LOCAL);
    }
    if (multifd_send_sync_main(MULTIFD_SYNC_ALL) < 0) {
        return -1;
    }
    yavo_put_be64(f, 0x200);  // multifd flush marker of the RAM section
    return yavo_fflush(f);
}

// ---------------------------------------------------------------------------
// Destination

typedef struct MultifdRecvChannel {
    uint8_t id;
    char *name;
    YavoThread thread;
    bool running;
    IoChannel *ioc;
    YavoSemaphore sem_sync;
    GMutex mutex;
    uint64_t packet_num;
    uint64_t packets_recved;
    uint8_t packet[MULTIFD_PACKET_SIZE];
    MultifdRecvPages pages;
    struct iovec iov[MULTIFD_PACKET_PAGES];
    z_stream zs;
    bool zs_ready;
    uint8_t *zbuff;
    // RAM at fixed offsets of a file: one piece to read at a time.
    YavoSemaphore sem;
    bool job;
    uint8_t *job_host;
    uint64_t job_offset;
    size_t job_size;
} MultifdRecvChannel;

// Exists from multifd_recv_setup to multifd_recv_cleanup. The shared `sem_sync` counts channels
// that have reached a sync point, `created` those that have joined, and `channels_ready` those
// free for a piece of the file. `exiting` marks both failure and an orderly stop.
static struct {
    int count;
    MultifdRecvChannel *channels;
    YavoSemaphore sem_sync;
    int created;
    int exiting;
    uint64_t packet_num;
    int method;
    bool file;  // channels read a file at explicit offsets
    YavoSemaphore channels_ready;
    int next;
} *recv_state;

// Checks a header from the source before its numbers are used as sizes or addresses. The counts
// and the block are stored in `out` at the very end, so after an error it describes no pages.
int multifd_ram_unfill_packet(const uint8_t *pk, MultifdRecvPages *out, Error **errp)
{
    uint32_t allocated = get_be32(pk + 12);
    uint32_t normal = get_be32(pk + 16);
    uint32_t zero = get_be32(pk + 32);
    out->flags = get_be32(pk + 8);
    out->next_packet_size = get_be32(pk + 20);
    out->packet_num = get_be64(pk + 24);
    out->normal_num = out->zero_num = 0;
    out->block = NULL;
    if (allocated > MULTIFD_PACKET_PAGES) {
        error_setg(errp, "multifd: received packet with %u pages, expected %u", allocated, MULTIFD_PACKET_PAGES);
        return -1;
    }
    if (normal > allocated) {
        error_setg(errp, "multifd: received packet with %u non-zero pages, which exceeds maximum expected pages %u",
                   normal, allocated);
        return -1;
    }
    // The subtraction cannot wrap, as `normal` was checked against `allocated` above. With 10
    // allocated and 7 normal, up to 3 zero pages pass. Together the checks keep the sum within the
    // arrays of MULTIFD_PACKET_PAGES entries.
    if (zero > allocated - normal) {
        error_setg(errp, "multifd: received packet with %u zero pages, expected maximum %u", zero,
                   allocated - normal);
        return -1;
    }
    // Typical for a sync packet, whose block name is empty and must not be looked up.
    if (normal == 0 && zero == 0) {
        return 0;
    }
    char name[256];
    memcpy(name, pk + 64, 256);
    // The sender may have filled the whole field, so the terminator is forced.
    name[255] = 0;
    RAMBlock *rb = yavo_ram_block_by_name(name);
    if (!rb || !yavo_ram_is_migratable(rb)) {
        error_setg(errp, "multifd: unknown ram block %s", name);
        return -1;
    }
    // The highest offset at which a whole page still fits: 0xfff000 for a 16 MiB block. Offsets
    // also have to be page aligned.
    uint64_t max = yavo_ram_get_used_length(rb) - PAGE_SIZE;
    for (uint32_t i = 0; i < normal + zero; i++) {
        uint64_t off = get_be64(pk + 320 + 8 * i);
        if (off > max || (off & (PAGE_SIZE - 1))) {
            error_setg(errp, "multifd: offset too long %llu (max %llx)", (unsigned long long)off,
                       (unsigned long long)max);
            return -1;
        }
        if (i < normal) {
            out->normal[i] = off;
        } else {
            out->zero[i - normal] = off;
        }
    }
    out->normal_num = normal;
    out->zero_num = zero;
    out->block = rb;
    return 0;
}

// Takes ownership of the error, which may be NULL for an orderly stop. The first caller records
// its error and wakes everyone; later callers just free theirs. Threads may be asleep on either
// semaphore or blocked in a read, so both are posted and the connection is cut.
static void multifd_recv_terminate_threads(Error *err)
{
    if (__atomic_exchange_n(&recv_state->exiting, 1, __ATOMIC_SEQ_CST)) {
        error_free(err);
        return;
    }
    if (err) {
        migration_incoming_fail_with(err);
    }
    for (int i = 0; i < recv_state->count; i++) {
        MultifdRecvChannel *c = &recv_state->channels[i];
        yavo_sem_post(&c->sem_sync);
        yavo_sem_post(&c->sem);
        if (c->ioc) {
            yio_channel_shutdown(c->ioc, YIO_CHANNEL_SHUTDOWN_BOTH, NULL);
        }
    }
    yavo_sem_post(&recv_state->channels_ready);
    // A loader waiting at a sync point wakes up and sees the failure.
    for (int i = 0; i < recv_state->count; i++) {
        yavo_sem_post(&recv_state->sem_sync);
    }
}

static void recv_zero_pages(MultifdRecvChannel *c)
{
    uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(c->pages.block);
    for (uint32_t i = 0; i < c->pages.zero_num; i++) {
        uint8_t *page = base + c->pages.zero[i];
        // Pages that already read as zero are left alone: writing to untouched anonymous memory
        // would make the kernel allocate it for nothing.
        if (!buffer_is_zero(page, PAGE_SIZE)) {
            memset(page, 0, PAGE_SIZE);
        }
    }
}

static int nocomp_recv(MultifdRecvChannel *c, Error **errp)
{
    uint32_t flags = c->pages.flags & MULTIFD_FLAG_COMPRESSION_MASK;
    if (flags != MULTIFD_FLAG_NOCOMP) {
        error_setg(errp, "multifd %u: flags received %x flags expected %x", c->id, flags, MULTIFD_FLAG_NOCOMP);
        return -1;
    }
    recv_zero_pages(c);
    if (!c->pages.normal_num) {
        return 0;
    }
    // Raw pages have a fixed size, so three normal pages must announce 12288 bytes. A mismatch
    // means that the two sides disagree on where the next packet starts.
    if (c->pages.next_packet_size != c->pages.normal_num * PAGE_SIZE) {
        error_setg(errp, "multifd %u: packet size received %u size expected %u", c->id, c->pages.next_packet_size,
                   c->pages.normal_num * PAGE_SIZE);
        return -1;
    }
    uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(c->pages.block);
    for (uint32_t i = 0; i < c->pages.normal_num; i++) {
        // The data is read straight into guest memory; unpacking has already checked the offsets
        // against the block's length.
        c->iov[i] = {base + c->pages.normal[i], PAGE_SIZE};
    }
    return yio_channel_readv_all(c->ioc, c->iov, c->pages.normal_num, errp);
}

// Twice the uncompressed batch, which leaves room for data that grows when compressed. zlib_recv
// rejects larger payloads before it reads them.
#define ZLIB_RECV_BUFFER (2 * ZLIB_BATCH)

// Counterpart of zlib_send_prepare. The inflate stream lives as long as the channel, like the
// deflate stream on the other side, so packets have to be inflated in the order they were sent and
// none may be left out.
static int zlib_recv(MultifdRecvChannel *c, Error **errp)
{
    uint32_t flags = c->pages.flags & MULTIFD_FLAG_COMPRESSION_MASK;
    if (flags != MULTIFD_FLAG_ZLIB) {
        error_setg(errp, "multifd %u: flags received %x flags expected %x", c->id, flags, MULTIFD_FLAG_ZLIB);
        return -1;
    }
    uint32_t in_size = c->pages.next_packet_size;
    if (in_size > ZLIB_RECV_BUFFER) {
        error_setg(errp, "multifd %u: next_packet_size %u exceeds allocated %u", c->id, in_size, ZLIB_RECV_BUFFER);
        return -1;
    }
    uint32_t expected = c->pages.normal_num * PAGE_SIZE;
    recv_zero_pages(c);
    if (!c->pages.normal_num) {
        if (in_size) {
            error_setg(errp, "multifd %u: expected empty packet", c->id);
            return -1;
        }
        return 0;
    }
    if (yio_channel_read_all(c->ioc, (char *)c->zbuff, in_size, errp) < 0) {
        return -1;
    }
    c->zs.next_in = c->zbuff;
    c->zs.avail_in = in_size;
    uint8_t *base = (uint8_t *)yavo_ram_get_host_addr(c->pages.block);
    uint32_t produced = 0;
    for (uint32_t i = 0; i < c->pages.normal_num; i++) {
        // The source compressed the pages as one run, but they may lie anywhere in the block, so
        // the output is redirected for each page.
        c->zs.next_out = base + c->pages.normal[i];
        c->zs.avail_out = PAGE_SIZE;
        int flush = i == c->pages.normal_num - 1 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
        int ret;
        do {
            uInt before = c->zs.avail_out;
            ret = inflate(&c->zs, flush);
            produced += before - c->zs.avail_out;
        } while (ret == Z_OK && c->zs.avail_in && c->zs.avail_out);
        // The input ran out before the page was full, so the rest of this page would keep its old
        // content.
        if (ret == Z_OK && c->zs.avail_out) {
            error_setg(errp, "multifd %u: inflate generated too few output", c->id);
            return -1;
        }
        if (ret != Z_OK) {
            error_setg(errp, "multifd %u: inflate returned %d instead of Z_OK", c->id, ret);
            return -1;
        }
    }
    if (produced != expected) {
        error_setg(errp, "multifd %u: packet size received %u size expected %u", c->id, produced, expected);
        return -1;
    }
    return 0;
}

// Reads packets until the source closes the connection, an error occurs or `exiting` is set.
// Errors are collected in `err` and reported once after the loop; a clean end leaves it NULL and
// does not disturb the other channels.
static void *multifd_recv_thread(void *opaque)
{
    MultifdRecvChannel *c = (MultifdRecvChannel *)opaque;
    Error *err = NULL;
    rcu_register_thread();
    while (!__atomic_load_n(&recv_state->exiting, __ATOMIC_SEQ_CST)) {
        // The first 12 bytes hold magic, version and flags, enough to reject a foreign packet
        // before waiting for the full length. If the stream ends exactly here, between packets,
        // that is a normal end; an end further in is an error.
        int ret = yio_channel_read_all_eof(c->ioc, (char *)c->packet, 12, &err);
        if (ret <= 0) {
            break;  // a clean end, or the error
        }
        uint32_t magic = get_be32(c->packet), version = get_be32(c->packet + 4);
        if (magic != MULTIFD_MAGIC) {
            error_setg(&err, "multifd: received packet magic %x, expected %x", magic, MULTIFD_MAGIC);
            break;
        }
        if (version != MULTIFD_VERSION) {
            error_setg(&err, "multifd: received packet version %u, expected %u", version, MULTIFD_VERSION);
            break;
        }
        if (get_be32(c->packet + 8) & MULTIFD_FLAG_DEVICE_STATE) {
            error_setg(&err, "multifd: received SYNC device state packet");
            break;
        }
        if (yio_channel_read_all(c->ioc, (char *)c->packet + 12, MULTIFD_PACKET_SIZE - 12, &err) < 0) {
            error_prepend(&err, "multifd: unexpected EOF after packet header: ");
            break;
        }
        g_mutex_lock(&c->mutex);
        c->packets_recved++;
        ret = multifd_ram_unfill_packet(c->packet, &c->pages, &err);
        c->packet_num = c->pages.packet_num;
        g_mutex_unlock(&c->mutex);
        if (ret < 0) {
            break;
        }
        bool sync = c->pages.flags & MULTIFD_FLAG_SYNC;
        // Removed once noted, so that the methods below see the flags without it. Pages in a
        // packet that also carries SYNC are stored before the channel stops.
        c->pages.flags &= ~MULTIFD_FLAG_SYNC;
        if (c->pages.normal_num || c->pages.zero_num) {
            ret = recv_state->method == MULTI_FD_COMPRESSION_ZLIB ? zlib_recv(c, &err) : nocomp_recv(c, &err);
            if (ret < 0) {
                break;
            }
        }
        if (sync) {
            // Reports first, then waits to be let go. No channel can start on the next round while
            // another is still writing pages of this one; otherwise an older copy of a page could
            // land on top of a newer one.
            yavo_sem_post(&recv_state->sem_sync);
            yavo_sem_wait(&c->sem_sync);
        }
    }
    if (err) {
        multifd_recv_terminate_threads(err);
    }
    rcu_unregister_thread();
    return NULL;
}

// May be called more than once, as an existing state is left as it is. Channels get their
// connections later, from multifd_recv_new_channel or multifd_file_recv_setup.
int multifd_recv_setup(Error **errp)
{
    if (recv_state || !migrate_multifd()) {
        return 0;
    }
    int n = migrate_multifd_channels();
    recv_state = (decltype(recv_state))g_malloc0(sizeof(*recv_state));
    recv_state->count = n;
    recv_state->channels = g_new0(MultifdRecvChannel, n);
    recv_state->method = migrate_multifd_compression();
    yavo_sem_init(&recv_state->sem_sync, 0);
    // Starts at `n` because no channel has a job yet. It is used when reading from a file.
    yavo_sem_init(&recv_state->channels_ready, n);
    for (int i = 0; i < n; i++) {
        MultifdRecvChannel *c = &recv_state->channels[i];
        c->id = (uint8_t)i;
        g_mutex_init(&c->mutex);
        yavo_sem_init(&c->sem_sync, 0);
        yavo_sem_init(&c->sem, 0);
        c->name = g_strdup_printf("mig/dst/recv_%d", i);
        if (recv_state->method == MULTI_FD_COMPRESSION_ZLIB) {
            memset(&c->zs, 0, sizeof(c->zs));
            if (inflateInit(&c->zs) != Z_OK) {
                error_setg(errp, "multifd %u: inflate init failed", c->id);
                return -1;
            }
            c->zs_ready = true;
            c->zbuff = (uint8_t *)g_try_malloc(ZLIB_RECV_BUFFER);
            if (!c->zbuff) {
                error_setg(errp, "multifd %u: out of memory for zbuff", c->id);
                return -1;
            }
        }
    }
    return 0;
}

// Takes in one connection from the source and starts its thread. multifd_recv_setup must have run
// before. On failure the whole receiving side is stopped, since a missing channel would leave the
// sync points waiting.
bool multifd_recv_new_channel(IoChannel *ioc, Error **errp)
{
    Error *err = NULL;
    uint8_t initial[MULTIFD_INITIAL_PACKET_SIZE];
    int id = -1;
    if (yio_channel_read_all(ioc, (char *)initial, sizeof(initial), &err) == 0) {
        uint32_t magic = get_be32(initial), version = get_be32(initial + 4);
        id = initial[24];
        if (magic != MULTIFD_MAGIC) {
            error_setg(&err, "multifd: received packet magic %x expected %x", magic, MULTIFD_MAGIC);
        } else if (version != MULTIFD_VERSION) {
            error_setg(&err, "multifd: received packet version %u expected %u", version, MULTIFD_VERSION);
        } else if (memcmp(initial + 8, machine_uuid, 16)) {
            char got[37], want[37];
            const uint8_t *u = initial + 8, *w = machine_uuid;
            snprintf(got, sizeof(got), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0],
                     u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
            snprintf(want, sizeof(want), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", w[0],
                     w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9], w[10], w[11], w[12], w[13], w[14], w[15]);
            error_setg(&err, "multifd: received uuid '%s' and expected uuid '%s' for channel %hhd", got, want,
                       (signed char)id);
        } else if (id >= recv_state->count) {
            error_setg(&err, "multifd: received channel id %u exceeds channel count %u", id, recv_state->count);
        } else if (recv_state->channels[id].ioc) {
            error_setg(&err, "multifd: received id '%d' already setup'", id);
        }
    }
    if (err) {
        int created = __atomic_load_n(&recv_state->created, __ATOMIC_SEQ_CST);
        // The error is needed twice: the copy is recorded for the incoming migration, and the
        // original goes to the caller with a prefix.
        multifd_recv_terminate_threads(error_copy(err));
        error_propagate_prepend(errp, err, "failed to receive packet via multifd channel %d: ", created);
        return false;
    }
    MultifdRecvChannel *c = &recv_state->channels[id];
    // The channel holds its own reference, which multifd_recv_cleanup drops; the caller's stays
    // with the caller.
    object_ref(ioc);
    c->ioc = ioc;
    c->running = true;
    yavo_thread_create(&c->thread, c->name, multifd_recv_thread, c, YAVO_THREAD_JOINABLE);
    // Counted once the thread exists, so multifd_recv_all_channels_created cannot report a channel
    // that is still being set up.
    __atomic_fetch_add(&recv_state->created, 1, __ATOMIC_SEQ_CST);
    return true;
}

bool multifd_recv_all_channels_created(void)
{
    if (!migrate_multifd()) {
        return true;
    }
    return recv_state && __atomic_load_n(&recv_state->created, __ATOMIC_SEQ_CST) == recv_state->count;
}

// Called by the loader to wait until the pages sent so far are in memory. It returns nothing, even
// when a failure woke it, so the caller has to ask multifd_recv_failed before relying on the
// result.
void multifd_recv_sync_main(void)
{
    if (!recv_state) {
        return;
    }
    if (recv_state->file) {
        // Each channel finishes its piece, then answers.
        for (int i = 0; i < recv_state->count; i++) {
            // A channel still busy has a token for its piece and now a second one: it finishes
            // reading on the first and, with no job left, answers on the second.
            yavo_sem_post(&recv_state->channels[i].sem);
        }
        for (int i = 0; i < recv_state->count; i++) {
            yavo_sem_wait(&recv_state->sem_sync);
        }
        return;
    }
    // All channels have to arrive before the first one is released in the loop below.
    for (int i = 0; i < recv_state->count; i++) {
        yavo_sem_wait(&recv_state->sem_sync);
    }
    for (int i = 0; i < recv_state->count; i++) {
        MultifdRecvChannel *c = &recv_state->channels[i];
        g_mutex_lock(&c->mutex);
        // Keeps the highest packet number seen on any channel; the numbers are shared out across
        // channels, so each one sees just a part of them.
        if (recv_state->packet_num < c->packet_num) {
            recv_state->packet_num = c->packet_num;
        }
        g_mutex_unlock(&c->mutex);
        yavo_sem_post(&c->sem_sync);
    }
}

// RAM at fixed offsets: a channel reads its piece of the file straight into
// guest memory.
static void *multifd_file_recv_thread(void *opaque)
{
    MultifdRecvChannel *c = (MultifdRecvChannel *)opaque;
    Error *err = NULL;
    rcu_register_thread();
    for (;;) {
        yavo_sem_wait(&c->sem);
        if (__atomic_load_n(&recv_state->exiting, __ATOMIC_SEQ_CST)) {
            break;
        }
        // A wake-up without a job is a request to sync; multifd_recv sets `job` before it posts.
        if (!__atomic_load_n(&c->job, __ATOMIC_ACQUIRE)) {
            yavo_sem_post(&recv_state->sem_sync);  // a sync point
            continue;
        }
        if (yavo_channel_positioned_io(c->ioc, c->job_host, c->job_size, (off_t)c->job_offset, false, &err) < 0) {
            error_prepend(&err, "multifd recv (%u): ", c->id);
            break;
        }
        // The job is cleared before the channel is reported free, because multifd_recv expects to
        // find a channel without a job for each token it takes.
        __atomic_store_n(&c->job, false, __ATOMIC_RELEASE);
        yavo_sem_post(&recv_state->channels_ready);
    }
    if (err) {
        multifd_recv_terminate_threads(err);
    }
    rcu_unregister_thread();
    return NULL;
}

// Returns true with nothing done when RAM is not read this way; multifd_file_recv_active tells the
// cases apart. The files are opened before any thread starts, so a failed open has no threads to
// stop.
bool multifd_file_recv_setup(const char *path, Error **errp)
{
    if (!migrate_multifd() || !migrate_mapped_ram()) {
        return true;
    }
    if (multifd_recv_setup(errp) < 0) {
        multifd_recv_cleanup();
        return false;
    }
    recv_state->file = true;
    for (int i = 0; i < recv_state->count; i++) {
        FileChannel *fioc = yio_channel_file_new_path(path, O_RDONLY, 0, errp);
        if (!fioc) {
            multifd_recv_cleanup();  // the channels opened so far go too
            return false;
        }
        yio_channel_set_name(&fioc->parent, "migration-file-incoming");
        MultifdRecvChannel *c = &recv_state->channels[i];
        c->ioc = &fioc->parent;
    }
    for (int i = 0; i < recv_state->count; i++) {
        MultifdRecvChannel *c = &recv_state->channels[i];
        yavo_thread_create(&c->thread, c->name, multifd_file_recv_thread, c, YAVO_THREAD_JOINABLE);
        c->running = true;
    }
    // No initial packets arrive from a file, so the channels count as created right away.
    recv_state->created = recv_state->count;
    return true;
}

bool multifd_file_recv_active(void) { return recv_state && recv_state->file; }

// Hands one piece of the file to a free channel and returns without waiting for the read. The
// memory at `host` has to stay valid, and is complete after multifd_recv_sync_main, provided
// multifd_recv_failed then says no.
bool multifd_recv(uint8_t *host, uint64_t file_offset, size_t size, Error **errp)
{
    yavo_sem_wait(&recv_state->channels_ready);
    if (__atomic_load_n(&recv_state->exiting, __ATOMIC_SEQ_CST)) {
        // The failed channel's own error says what went wrong.
        Error *err = migration_incoming_get_error();
        if (err) {
            error_propagate(errp, err);
        } else {
            error_setg(errp, "multifd receive failed");
        }
        return false;
    }
    for (int n = 0; n < recv_state->count; n++) {
        // Tries each channel once, starting at `next`: with four channels and `next` at 3 the
        // order is 3, 0, 1, 2.
        MultifdRecvChannel *c = &recv_state->channels[(recv_state->next + n) % recv_state->count];
        if (!__atomic_load_n(&c->job, __ATOMIC_ACQUIRE)) {
            recv_state->next = (c->id + 1) % recv_state->count;
            c->job_host = host;
            c->job_offset = file_offset;
            c->job_size = size;
            // The release store publishes the three job fields above it, so the thread cannot see
            // the flag with old values.
            __atomic_store_n(&c->job, true, __ATOMIC_RELEASE);
            yavo_sem_post(&c->sem);
            return true;
        }
    }
    g_assert_not_reached();  // a ready channel has no job
}

bool multifd_recv_failed(void) { return recv_state && __atomic_load_n(&recv_state->exiting, __ATOMIC_SEQ_CST); }

// Stops the channels without recording an error and frees everything; calling it with nothing set
// up is fine. If a failure has already stopped them, the first call just returns and the joins
// still work. Threads are joined before their connection, buffers and semaphores go.
void multifd_recv_cleanup(void)
{
    if (!recv_state) {
        return;
    }
    multifd_recv_terminate_threads(NULL);
    for (int i = 0; i < recv_state->count; i++) {
        MultifdRecvChannel *c = &recv_state->channels[i];
        if (c->running) {
            yavo_thread_join(&c->thread);
        }
        if (c->ioc) {
            yio_channel_close(c->ioc, NULL);
            object_unref(c->ioc);
        }
        if (c->zs_ready) {
            inflateEnd(&c->zs);
        }
        g_free(c->zbuff);
        g_free(c->name);
        g_mutex_clear(&c->mutex);
        yavo_sem_destroy(&c->sem_sync);
        yavo_sem_destroy(&c->sem);
    }
    yavo_sem_destroy(&recv_state->sem_sync);
    yavo_sem_destroy(&recv_state->channels_ready);
    g_free(recv_state->channels);
    g_free(recv_state);
    recv_state = NULL;
}
