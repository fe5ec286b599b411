// An entry buffer for secrets: every byte it gives up (replaced, deleted or
// freed with the buffer) is overwritten with zeros first.
#pragma once

struct _GtkEntryBuffer;

namespace orvik {

// A new, empty buffer (a GtkEntryBuffer) owned by the caller.
_GtkEntryBuffer* secret_entry_buffer_new();

// The total number of bytes the buffers of this process have wiped.
unsigned long long secret_bytes_wiped();

}  // namespace orvik
