// Postcopy: the source's advise and discard lists; on the destination the
// command checks, guest RAM registered with userfaultfd so that every
// missing page the guest touches is asked for on the return path, and the
// pages placed as they arrive.
#include "migration/postcopy.h"

#include <errno.h>
#include <glib.h>
#include <linux/userfaultfd.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "migration/incoming.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/return-path.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/ramblock.h"
#include "util/error.h"
#include "util/rcu.h"
#include "util/thread.h"
#include "util/userfaultfd.h"
#include "yapi/yapi-types-migration.h"

// Runs RAM postcopy at both ends of a migration. On the source, discard ranges gather in one
// static record and leave in batches as commands. On the destination, command handlers move an
// atomic state from advise through optional discards to listen, and run is accepted in the
// listening state. Listen registers guest RAM with userfaultfd and starts a fault thread, which
// records each missing page as awaited and requests it over the return path. Placing a page clears
// its entry, so after a channel break the entries left are what must be requested again.
static int incoming_postcopy_state;

PostcopyIncomingState postcopy_state_get(void)
{
    return (PostcopyIncomingState)__atomic_load_n(&incoming_postcopy_state, __ATOMIC_SEQ_CST);
}

// Returns the state that was replaced. Advise and listen change the state and check the old one in
// a single atomic step, so the new state is in force even when they then refuse the command.
PostcopyIncomingState postcopy_state_set(PostcopyIncomingState state)
{
    return (PostcopyIncomingState)__atomic_exchange_n(&incoming_postcopy_state, (int)state, __ATOMIC_SEQ_CST);
}

bool postcopy_is_paused(int state)
{
    return state == MIGRATION_STATUS_POSTCOPY_PAUSED || state == MIGRATION_STATUS_POSTCOPY_RECOVER_SETUP;
}

bool postcopy_ram_supported_by_host(Error **errp)
{
    UffdSupport support;
    int ret = uffd_probe(&support);
    // A kernel without the system call and one whose probe succeeds but lacks missing-page faults
    // get the same message; other failures carry their errno text.
    if (ret == -ENOSYS || (ret == 0 && !support.missing)) {
        error_setg(errp, "%s: No OS support", "postcopy_ram_supported_by_host");
        return false;
    }
    if (ret < 0) {
        error_setg(errp, "%s: userfaultfd not available: %s", "postcopy_ram_supported_by_host", strerror(-ret));
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// RAM postcopy on the destination

static struct {
    // Both descriptors hold -1 while closed, and the init, notify and cleanup functions test for
    // that rather than keeping separate flags.
    int ufd;          // missing-page faults of guest RAM
    int wake_fd;      // eventfd: the fault thread looks at its state again
    // Read without the lock through postcopy_ram_placing(), hence the atomic load and stores.
    bool placing;     // guest RAM is registered: pages are placed, not written
    bool quit;
    bool fault_thread_created;
    YavoThread fault_thread;
    GMutex lock;          // guards what follows
    GHashTable *awaited;  // host page -> itself: asked for, not placed yet
    RAMBlock *last_block; // the block the last request named
} pc = {-1, -1, false, false, false, {}, {}, NULL, NULL};

// Advise, the first discard and the setup each call this; whichever comes first opens the
// descriptor and later calls return 0 at once.
int postcopy_ram_incoming_init(Error **errp)
{
    if (pc.ufd >= 0) {
        return 0;
    }
    Error *err = NULL;
    pc.ufd = uffd_open(0, &err);
    if (pc.ufd < 0) {
        error_propagate_prepend(errp, err, "%s: ", "postcopy_ram_incoming_init");
        return -1;
    }
    return 0;
}

bool postcopy_ram_placing(void) { return __atomic_load_n(&pc.placing, __ATOMIC_ACQUIRE); }

// Carries one walk over the RAM blocks: reg chooses registering or unregistering, and ret brings a
// registration error back to the caller. errp may be NULL when unregistering, since that branch
// does not touch it.
typedef struct BlockWalk {
    bool reg;
    int ret;
    Error **errp;
} BlockWalk;

// Serves setup, its rollback and cleanup. Blocks that do not migrate or have no host address are
// skipped in both directions.
static int register_block(RAMBlock *rb, void *opaque)
{
    BlockWalk *w = (BlockWalk *)opaque;
    if (!yavo_ram_is_migratable(rb) || !yavo_ram_get_host_addr(rb)) {
        return 0;
    }
    void *host = yavo_ram_get_host_addr(rb);
    size_t len = yavo_ram_get_max_length(rb);
    if (!w->reg) {
        // The result is ignored because a rollback walks all blocks, including those whose
        // registration failed or was not reached.
        uffd_unregister(pc.ufd, host, len);
        return 0;
    }
    int ret = uffd_register(pc.ufd, host, len, UFFDIO_REGISTER_MODE_MISSING);
    if (ret < 0) {
        error_setg(w->errp, "%s userfault register: %s", "ram_block_enable_notify", strerror(-ret));
        w->ret = ret;
        return 1;
    }
    return 0;
}

// Asks the source for the page at HOST unless it arrived meanwhile.
static void request_page(RAMBlock *rb, uint64_t offset, void *host)
{
    g_mutex_lock(&pc.lock);
    if (ram_received_test(rb, offset)) {
        g_mutex_unlock(&pc.lock);
        return;
    }
    // Recorded before the request is sent, so a page whose request fails is still in the table
    // when postcopy_resend_requests() reads it.
    g_hash_table_add(pc.awaited, host);
    // A request for the same block as the previous one passes NULL instead of the name. With
    // last_block reset to NULL the comparison fails, so the next request names its block in full.
    bool same = rb == pc.last_block;
    pc.last_block = rb;
    g_mutex_unlock(&pc.lock);
    // Sent after the lock is released, so a slow channel does not hold up page_arrived() on the
    // thread that places pages.
    if (migrate_send_rp_req_pages(same ? NULL : yavo_ram_get_idstr(rb), offset, TARGET_PAGE_SIZE) < 0) {
        // The channel is down: the request goes again when it recovers.
        g_mutex_lock(&pc.lock);
        // The failed request may have been the one naming the block, so the next request must not
        // rely on it.
        pc.last_block = NULL;
        g_mutex_unlock(&pc.lock);
    }
}

static bool postcopy_ram_fault(const UffdFault *fault, void *)
{
    // Rounds down to the page start, the key used in the awaited table. With 4 KiB pages, a fault
    // at 0x7f0000001234 gives 0x7f0000001000.
    void *host = (void *)(uintptr_t)(fault->address & TARGET_PAGE_MASK);
    ram_addr_t offset;
    RAMBlock *rb = yavo_ram_block_from_host(host, false, &offset);
    if (!rb) {
        error_report("%s: Fault outside guest: %llx", "postcopy_ram_fault_thread",
                     (unsigned long long)fault->address);
        return false;
    }
    request_page(rb, offset, host);
    return true;
}

static void *postcopy_ram_fault_thread(void *)
{
    rcu_register_thread();
    int ret = uffd_fault_loop(pc.ufd, pc.wake_fd, &pc.quit, postcopy_ram_fault, NULL);
    if (ret < 0) {
        error_report("%s: userfault read failed: %s", "postcopy_ram_fault_thread", strerror(-ret));
    }
    rcu_unregister_thread();
    return NULL;
}

// Registers all migratable blocks, then creates the wake descriptor and the table, and starts the
// thread last because it uses all of them. A failure undoes the registrations but leaves the
// userfaultfd open for postcopy_ram_incoming_cleanup() to close.
int postcopy_ram_incoming_setup(Error **errp)
{
    if (postcopy_ram_incoming_init(errp) < 0) {
        return -1;
    }
    BlockWalk w = {true, 0, errp};
    yavo_ram_foreach_block(register_block, &w);
    if (w.ret < 0) {
        w.reg = false;
        yavo_ram_foreach_block(register_block, &w);
        return -1;
    }
    pc.wake_fd = eventfd(0, EFD_CLOEXEC);
    if (pc.wake_fd < 0) {
        error_setg_errno(errp, errno, "%s: Opening fault_thread_quit_fd", "postcopy_ram_incoming_setup");
        w.reg = false;
        yavo_ram_foreach_block(register_block, &w);
        return -1;
    }
    pc.awaited = g_hash_table_new(g_direct_hash, g_direct_equal);
    pc.last_block = NULL;
    pc.quit = false;
    // The release store pairs with the acquire load in postcopy_ram_placing(): a thread that sees
    // true also sees the table and the finished registrations.
    __atomic_store_n(&pc.placing, true, __ATOMIC_RELEASE);
    pc.fault_thread_created = true;
    yavo_thread_create(&pc.fault_thread, "mig/dst/fault", postcopy_ram_fault_thread, NULL, YAVO_THREAD_JOINABLE);
    return 0;
}

void postcopy_fault_thread_notify(void)
{
    uint64_t one = 1;
    // Does nothing while no eventfd is open. The write adds one to the counter, which makes the
    // descriptor readable for the fault loop.
    if (pc.wake_fd >= 0 && write(pc.wake_fd, &one, sizeof(one)) != sizeof(one)) {
        error_report("%s: incrementing failed: %s", "postcopy_fault_thread_notify", strerror(errno));
    }
}

void postcopy_ram_incoming_cleanup(void)
{
    if (pc.fault_thread_created) {
        // quit must be set before the wake-up; otherwise the thread could wake, find nothing
        // changed and wait again.
        __atomic_store_n(&pc.quit, true, __ATOMIC_RELEASE);
        postcopy_fault_thread_notify();
        // The thread uses the userfaultfd, the eventfd and the table, so it has to end before any
        // of them is closed or freed.
        yavo_thread_join(&pc.fault_thread);
        pc.fault_thread_created = false;
    }
    if (pc.ufd >= 0) {
        BlockWalk w = {false, 0, NULL};
        yavo_ram_foreach_block(register_block, &w);
        close(pc.ufd);
        pc.ufd = -1;
    }
    if (pc.wake_fd >= 0) {
        close(pc.wake_fd);
        pc.wake_fd = -1;
    }
    __atomic_store_n(&pc.placing, false, __ATOMIC_RELEASE);
    if (pc.awaited) {
        g_hash_table_destroy(pc.awaited);
        pc.awaited = NULL;
    }
}

static void page_arrived(void *host)
{
    g_mutex_lock(&pc.lock);
    // The table exists only between setup and cleanup. Removing a page nobody asked for has no
    // effect, which is the ordinary case for pages sent on their turn.
    if (pc.awaited) {
        g_hash_table_remove(pc.awaited, host);
    }
    g_mutex_unlock(&pc.lock);
}

// A page the guest may be waiting for: placed whole in one step, which
// wakes the vCPUs that fault on it. A page that is there already stays:
// it arrived before (asked for and sent on its turn as well).
int postcopy_place_page(void *host, const void *from, size_t size)
{
    int ret = uffd_copy_page(pc.ufd, host, from, size);
    if (ret < 0 && ret != -EEXIST) {
        error_report("%s: %s copy host: %p from: %p (size: %zd)", "postcopy_place_page", strerror(-ret), host,
                     from, size);
        return ret;
    }
    // Also reached on -EEXIST, so a duplicate still clears the awaited entry and is not requested
    // again after a recovery.
    page_arrived(host);
    return 0;
}

// Follows the same rules as postcopy_place_page(), but needs no source buffer because the kernel
// supplies the zeroes.
int postcopy_place_page_zero(void *host, size_t size)
{
    int ret = uffd_zero_page(pc.ufd, host, size);
    if (ret < 0 && ret != -EEXIST) {
        error_report("%s: %s zero host: %p", "postcopy_place_page_zero", strerror(-ret), host);
        return ret;
    }
    page_arrived(host);
    return 0;
}

void postcopy_resend_requests(void)
{
    g_mutex_lock(&pc.lock);
    pc.last_block = NULL;
    // Copies the keys under the lock and sends without it. A page that lands in between may be
    // requested once more, which placing tolerates as a duplicate.
    GList *pages = pc.awaited ? g_hash_table_get_keys(pc.awaited) : NULL;
    g_mutex_unlock(&pc.lock);
    for (GList *l = pages; l; l = l->next) {
        ram_addr_t offset;
        RAMBlock *rb = yavo_ram_block_from_host(l->data, false, &offset);
        if (!rb) {
            error_report("%s: illegal host addr %p", "postcopy_sync_page_req", l->data);
            continue;
        }
        // Each request names its block, as table order says nothing about which block came before.
        // A failed send leaves the entry in the table for a later call.
        if (migrate_send_rp_req_pages(yavo_ram_get_idstr(rb), offset, TARGET_PAGE_SIZE) < 0) {
            error_report("%s: send rp message failed for addr %p", "postcopy_sync_page_req", l->data);
        }
    }
    // Frees the list cells only; the keys are guest page addresses and not allocations.
    g_list_free(pages);
}

// Every block uses the host page size of anonymous memory.
uint64_t ram_pagesize_summary(void) { return TARGET_PAGE_SIZE; }

// ---------------------------------------------------------------------------
// Discard lists (source)

static struct {
    char name[256];
    // Starts and lengths are in bytes. index counts the ranges not yet sent, nsentwords the ranges
    // added and nsentcmds the commands sent for the current block.
    uint64_t start[POSTCOPY_DISCARD_MAX_RANGES];
    uint64_t length[POSTCOPY_DISCARD_MAX_RANGES];
    int index;
    int nsentwords;
    int nsentcmds;
} discard;

static void send_discard_command(YAVOFile *f)
{
    size_t n = strlen(discard.name);
    // Three bytes cover the version, the name length and the closing nil; each range takes 16. A
    // six-letter name with two ranges gives 6 + 3 + 32 = 41.
    size_t len = n + 3 + 16 * (size_t)discard.index;
    uint8_t *buf = (uint8_t *)g_malloc0(len);
    buf[0] = 0;  // version
    buf[1] = (uint8_t)n;
    memcpy(buf + 2, discard.name, n);
    buf[2 + n] = 0;
    uint8_t *p = buf + 3 + n;
    for (int i = 0; i < discard.index; i++) {
        for (int b = 0; b < 8; b++) {
            // Most significant byte first, as yavo_get_be64() reads it back: a start of 0x12000
            // becomes 00 00 00 00 00 01 20 00.
            p[b] = (uint8_t)(discard.start[i] >> (56 - 8 * b));
            p[8 + b] = (uint8_t)(discard.length[i] >> (56 - 8 * b));
        }
        p += 16;
    }
    yavo_savevm_command_send(f, 6 /* POSTCOPY_RAM_DISCARD */, (uint16_t)len, buf);
    g_free(buf);
    discard.nsentcmds++;
    // Empties the batch so the arrays can be filled again for the same block; the name stays.
    discard.index = 0;
}

void postcopy_discard_send_init(YAVOFile *, const char *block_name)
{
    discard.index = discard.nsentwords = discard.nsentcmds = 0;
    // Truncates to 255 characters, so the length fits the single byte that send_discard_command()
    // gives it.
    g_strlcpy(discard.name, block_name, sizeof(discard.name));
}

void postcopy_discard_send_range(YAVOFile *f, uint64_t start_page, uint64_t npages)
{
    // Converts pages to bytes: with 4 KiB pages, start page 16 and 4 pages become 65536 and 16384.
    discard.start[discard.index] = start_page * TARGET_PAGE_SIZE;
    discard.length[discard.index] = npages * TARGET_PAGE_SIZE;
    discard.nsentwords++;
    // Sending as soon as the arrays are full keeps index below the limit whenever a new range is
    // stored.
    if (++discard.index == POSTCOPY_DISCARD_MAX_RANGES) {
        send_discard_command(f);
    }
}

// Sends the partly filled batch, if there is one, and returns the number of commands for this
// block, which is 0 when it had no ranges.
int postcopy_discard_send_finish(YAVOFile *f)
{
    if (discard.index) {
        send_discard_command(f);
    }
    return discard.nsentcmds;
}

// ---------------------------------------------------------------------------
// Destination commands

int loadvm_postcopy_handle_advise(YAVOFile *f, uint16_t len, Error **errp)
{
    PostcopyIncomingState old = postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    if (old != POSTCOPY_INCOMING_NONE) {
        error_setg(errp, "CMD_POSTCOPY_ADVISE in wrong postcopy state (%d)", (int)old);
        return -1;
    }
    // The length tells the two kinds of advise apart: 0 bytes means postcopy without RAM, 16 bytes
    // carry two 64-bit page sizes. Either must agree with this side's postcopy-ram capability.
    if (len == 0) {
        if (migrate_postcopy_ram()) {
            error_setg(errp, "RAM postcopy is enabled but have 0 byte advise");
            return -EINVAL;
        }
        return 0;
    }
    if (len != 16) {
        error_setg(errp, "CMD_POSTCOPY_ADVISE invalid length (%d)", len);
        return -EINVAL;
    }
    if (!migrate_postcopy_ram()) {
        error_setg(errp, "RAM postcopy is disabled but have 16 byte advise");
        return -EINVAL;
    }
    if (!postcopy_ram_supported_by_host(errp)) {
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        return -1;
    }
    uint64_t remote_summary = yavo_get_be64(f);
    if (remote_summary != ram_pagesize_summary()) {
        error_setg(errp, "Postcopy needs matching RAM page sizes (s=%llx d=%llx)",
                   (unsigned long long)remote_summary, (unsigned long long)ram_pagesize_summary());
        return -1;
    }
    uint64_t remote_tps = yavo_get_be64(f);
    if (remote_tps != TARGET_PAGE_SIZE) {
        error_setg(errp, "Postcopy needs matching target page sizes (s=%d d=%zd)", (int)remote_tps,
                   (size_t)TARGET_PAGE_SIZE);
        return -1;
    }
    Error *err = NULL;
    // Opens the userfaultfd already at advise, so a host that refuses it fails here, before any
    // discard or listen arrives.
    if (postcopy_ram_incoming_init(&err) < 0) {
        error_propagate_prepend(errp, err, "Postcopy RAM incoming init failed: ");
        return -1;
    }
    return 0;
}

int loadvm_postcopy_ram_handle_discard(YAVOFile *f, uint16_t len, Error **errp)
{
    PostcopyIncomingState ps = postcopy_state_get();
    if (ps == POSTCOPY_INCOMING_ADVISE) {
        // The first discard: nothing to prepare beyond the descriptor the
        // advise opened.
        if (!migrate_postcopy_ram() || postcopy_ram_incoming_init(NULL) < 0) {
            error_setg(errp, "Failed to prepare for RAM discard: %d", -EINVAL);
            return -EINVAL;
        }
        postcopy_state_set(POSTCOPY_INCOMING_DISCARD);
    } else if (ps != POSTCOPY_INCOMING_DISCARD) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (%d)", (int)ps);
        return -1;
    }
    // The shortest valid command is 20 bytes: version, name length, a one-letter name, nil and one
    // 16-byte range.
    if (len < 20) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", len);
        return -1;
    }
    uint8_t version = yavo_get_byte(f);
    if (version != 0) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid version (%d)", version);
        return -1;
    }
    char name[256];
    if (!yavo_get_counted_string(f, name)) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD Failed to read RAMBlock ID");
        return -1;
    }
    uint8_t nil = yavo_get_byte(f);
    if (nil != 0) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD missing nil (%d)", nil);
        return -1;
    }
    // What remains after the header must be whole ranges: length 41 with a six-letter name leaves
    // 32, so two. It turns negative when the name is longer than the stated length allows.
    int rest = (int)len - 3 - (int)strlen(name);
    if (rest < 0 || rest % 16) {
        error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD invalid length (%d)", rest);
        return -1;
    }
    for (int i = 0; i < rest / 16; i++) {
        uint64_t start = yavo_get_be64(f);
        uint64_t length = yavo_get_be64(f);
        // Checked before the values are used, so a range read from a failed stream is not
        // discarded. Ranges handled earlier in the loop stay discarded.
        int ret = yavo_file_get_error(f);
        if (ret == 0) {
            ret = ram_discard_range(name, start, length);
        }
        if (ret < 0) {
            error_setg(errp, "Failed to discard RAM range %s: %d", name, ret);
            return ret;
        }
    }
    return 0;
}

int loadvm_postcopy_handle_listen(Error **errp)
{
    PostcopyIncomingState ps = postcopy_state_set(POSTCOPY_INCOMING_LISTENING);
    // Listen may follow advise directly, because a source with nothing to discard sends no discard
    // command.
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_setg(errp, "CMD_POSTCOPY_LISTEN in wrong postcopy state (%d)", (int)ps);
        return -1;
    }
    migration_incoming_postcopy_listen();
    if (!migrate_postcopy_ram()) {
        // Block dirty bitmaps only: the rest of the stream loads on the
        // incoming coroutine while the guest runs.
        return 0;
    }
    // Guest RAM faults from now on; the rest of the stream (the pages) is
    // loaded by a thread of its own, which never waits for the main loop.
    if (postcopy_ram_incoming_setup(errp) < 0) {
        return -1;
    }
    // Started after the setup succeeds, since the pages this thread loads have to be placed
    // through the registered userfaultfd.
    migration_incoming_start_listen_thread();
    return 0;
}

int loadvm_postcopy_handle_run(Error **errp)
{
    // Only reads the state, unlike advise and listen, so a run command that comes too early leaves
    // it unchanged.
    PostcopyIncomingState ps = postcopy_state_get();
    if (ps != POSTCOPY_INCOMING_LISTENING) {
        error_setg(errp, "CMD_POSTCOPY_RUN in wrong postcopy state (%d)", (int)ps);
        return -1;
    }
    migration_incoming_postcopy_run();
    return 1;  // ends the package's records
}
