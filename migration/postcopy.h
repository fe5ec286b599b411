// Postcopy: the source advises and sends discard lists; the destination
// catches faults on its guest RAM with userfaultfd and asks for the pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;
typedef struct YAVOFile YAVOFile;

typedef enum PostcopyIncomingState {
    POSTCOPY_INCOMING_NONE,
    POSTCOPY_INCOMING_ADVISE,
    POSTCOPY_INCOMING_DISCARD,
    POSTCOPY_INCOMING_LISTENING,
    POSTCOPY_INCOMING_RUNNING,
    POSTCOPY_INCOMING_END,
} PostcopyIncomingState;

PostcopyIncomingState postcopy_state_get(void);
// Returns the previous state.
PostcopyIncomingState postcopy_state_set(PostcopyIncomingState state);

// Postcopy-paused and postcopy-recover-setup.
bool postcopy_is_paused(int migration_state);

// Host support: the kernel must report missing-page faults of anonymous
// memory ("%s: No OS support" where it does not).
bool postcopy_ram_supported_by_host(Error **errp);

// Destination RAM postcopy: the userfaultfd descriptor (advise), guest RAM
// registered and the fault thread "mig/dst/fault" started (listen), pages
// placed as they arrive, everything undone at the end.
int postcopy_ram_incoming_init(Error **errp);
int postcopy_ram_incoming_setup(Error **errp);
void postcopy_ram_incoming_cleanup(void);
// Whether arriving pages must be placed (guest RAM is registered).
bool postcopy_ram_placing(void);
int postcopy_place_page(void *host, const void *from, size_t size);
int postcopy_place_page_zero(void *host, size_t size);
// Wakes the fault thread.
void postcopy_fault_thread_notify(void);
// After a recovery: asks again for every page still awaited.
void postcopy_resend_requests(void);

// Summary of the RAM page sizes, as the advise carries it.
uint64_t ram_pagesize_summary(void);

// Discard lists on the source: ranges of one RAM block, 12 per command.
#define POSTCOPY_DISCARD_MAX_RANGES 12
void postcopy_discard_send_init(YAVOFile *f, const char *block_name);
void postcopy_discard_send_range(YAVOFile *f, uint64_t start_page, uint64_t npages);
// Sends what is left; returns the number of commands sent for the block.
int postcopy_discard_send_finish(YAVOFile *f);

// Destination handlers of the postcopy commands: 0 or negative.
int loadvm_postcopy_handle_advise(YAVOFile *f, uint16_t len, Error **errp);
int loadvm_postcopy_ram_handle_discard(YAVOFile *f, uint16_t len, Error **errp);
int loadvm_postcopy_handle_listen(Error **errp);
int loadvm_postcopy_handle_run(Error **errp);
