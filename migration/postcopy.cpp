// Postcopy on this host: the source side's advise and discard lists, the
// destination's command checks, and no RAM postcopy on the destination.
#include "migration/postcopy.h"

#include <errno.h>
#include <glib.h>
#include <string.h>

#include "migration/incoming.h"
#include "migration/options.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/ramblock.h"
#include "util/error.h"

static int incoming_postcopy_state;

PostcopyIncomingState postcopy_state_get(void)
{
    return (PostcopyIncomingState)__atomic_load_n(&incoming_postcopy_state, __ATOMIC_SEQ_CST);
}

PostcopyIncomingState postcopy_state_set(PostcopyIncomingState state)
{
    return (PostcopyIncomingState)__atomic_exchange_n(&incoming_postcopy_state, (int)state, __ATOMIC_SEQ_CST);
}

bool postcopy_ram_supported_by_host(Error **errp)
{
    error_setg(errp, "%s: No OS support", "postcopy_ram_supported_by_host");
    return false;
}

int postcopy_ram_incoming_init(void)
{
    error_report("postcopy_ram_incoming_init: No OS support");
    return -1;
}

// Every block uses the host page size of anonymous memory.
uint64_t ram_pagesize_summary(void) { return TARGET_PAGE_SIZE; }

// ---------------------------------------------------------------------------
// Discard lists (source)

static struct {
    char name[256];
    uint64_t start[POSTCOPY_DISCARD_MAX_RANGES];
    uint64_t length[POSTCOPY_DISCARD_MAX_RANGES];
    int index;
    int nsentwords;
    int nsentcmds;
} discard;

static void send_discard_command(YAVOFile *f)
{
    size_t n = strlen(discard.name);
    size_t len = n + 3 + 16 * (size_t)discard.index;
    uint8_t *buf = (uint8_t *)g_malloc0(len);
    buf[0] = 0;  // version
    buf[1] = (uint8_t)n;
    memcpy(buf + 2, discard.name, n);
    buf[2 + n] = 0;
    uint8_t *p = buf + 3 + n;
    for (int i = 0; i < discard.index; i++) {
        for (int b = 0; b < 8; b++) {
            p[b] = (uint8_t)(discard.start[i] >> (56 - 8 * b));
            p[8 + b] = (uint8_t)(discard.length[i] >> (56 - 8 * b));
        }
        p += 16;
    }
    yavo_savevm_command_send(f, 6 /* POSTCOPY_RAM_DISCARD */, (uint16_t)len, buf);
    g_free(buf);
    discard.nsentcmds++;
    discard.index = 0;
}

void postcopy_discard_send_init(YAVOFile *, const char *block_name)
{
    discard.index = discard.nsentwords = discard.nsentcmds = 0;
    g_strlcpy(discard.name, block_name, sizeof(discard.name));
}

void postcopy_discard_send_range(YAVOFile *f, uint64_t start_page, uint64_t npages)
{
    discard.start[discard.index] = start_page * TARGET_PAGE_SIZE;
    discard.length[discard.index] = npages * TARGET_PAGE_SIZE;
    discard.nsentwords++;
    if (++discard.index == POSTCOPY_DISCARD_MAX_RANGES) {
        send_discard_command(f);
    }
}

int postcopy_discard_send_finish(YAVOFile *f)
{
    if (discard.index) {
        send_discard_command(f);
    }
    return discard.nsentcmds;
}

// ---------------------------------------------------------------------------
// Destination commands

int loadvm_postcopy_handle_advise(YAVOFile *, uint16_t len, Error **errp)
{
    PostcopyIncomingState old = postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    if (old != POSTCOPY_INCOMING_NONE) {
        error_setg(errp, "CMD_POSTCOPY_ADVISE in wrong postcopy state (%d)", (int)old);
        return -1;
    }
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
    // Not reachable while the capability is refused on destinations; a
    // host without fault catching ends the load here.
    if (!postcopy_ram_supported_by_host(errp)) {
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        return -1;
    }
    return -1;
}

int loadvm_postcopy_ram_handle_discard(YAVOFile *, uint16_t, Error **errp)
{
    PostcopyIncomingState ps = postcopy_state_get();
    if (ps == POSTCOPY_INCOMING_ADVISE) {
        // Discarding needs RAM postcopy, which no destination here accepts:
        // a peer that asks anyway is refused rather than trusted.
        error_setg(errp, "Failed to prepare for RAM discard: %d", -EINVAL);
        return -EINVAL;
    }
    // Only a prepared discard moves to the discard state, which the refusal
    // above never lets happen.
    g_assert(ps != POSTCOPY_INCOMING_DISCARD);
    error_setg(errp, "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (%d)", (int)ps);
    return -1;
}

int loadvm_postcopy_handle_listen(Error **errp)
{
    PostcopyIncomingState ps = postcopy_state_set(POSTCOPY_INCOMING_LISTENING);
    if (ps != POSTCOPY_INCOMING_ADVISE && ps != POSTCOPY_INCOMING_DISCARD) {
        error_setg(errp, "CMD_POSTCOPY_LISTEN in wrong postcopy state (%d)", (int)ps);
        return -1;
    }
    // Without RAM postcopy (never accepted here) the listen phase carries
    // block dirty bitmaps: the rest of the stream loads while the guest runs.
    migration_incoming_postcopy_listen();
    return 0;
}

int loadvm_postcopy_handle_run(Error **errp)
{
    PostcopyIncomingState ps = postcopy_state_get();
    if (ps != POSTCOPY_INCOMING_LISTENING) {
        error_setg(errp, "CMD_POSTCOPY_RUN in wrong postcopy state (%d)", (int)ps);
        return -1;
    }
    migration_incoming_postcopy_run();
    return 1;  // ends the package's records
}
