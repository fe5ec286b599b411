// Postcopy as far as this host offers it: the source advises and sends
// discard lists; destinations have no way to catch faults on guest memory,
// so RAM postcopy is refused there.
#pragma once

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

// Host support: both always fail here.
bool postcopy_ram_supported_by_host(Error **errp);
int postcopy_ram_incoming_init(void);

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
