// Port I/O and memory-access exits carried out through the memory API.
#include "target/i386/whpx-exits.h"

#include <string.h>

#include "system/memory.h"
#include "system/physmem.h"
#include "target/i386/whpx-platform.h"

bool whpx_handle_memory_access(WhvMemoryAccessContext *ma)
{
    uint32_t size = ma->size;
    // Size 0 is rejected before `size - 1` is evaluated. The last byte must not wrap past 64 bits:
    // with size 8, the highest address accepted is 0xFFFFFFFFFFFFFFF8.
    if (!ma->data || (size != 1 && size != 2 && size != 4 && size != 8) ||
        ma->gpa > UINT64_MAX - (size - 1)) {
        return false;
    }
    uint8_t buf[8] = {};
    if (ma->is_write) {
        memcpy(buf, ma->data, size);
        address_space_write(&address_space_memory, ma->gpa, MEMTXATTRS_UNSPECIFIED, buf, size);
    } else {
        address_space_read(&address_space_memory, ma->gpa, MEMTXATTRS_UNSPECIFIED, buf, size);
        memcpy(ma->data, buf, size);
    }
    return true;
}

bool whpx_handle_port_io(WhvIoPortAccessContext *io)
{
    uint32_t size = io->size;
    // A run area is one or two pages; nothing larger can be valid.
    if (!io->data || (size != 1 && size != 2 && size != 4) || io->count == 0 ||
        io->count > 16384 / size || (uint32_t)io->port + size > 0x10000) {
        // Dividing the limit by size keeps count times size from overflowing; size 4 allows 4096
        // elements. Two bytes at port 0xFFFE pass, at 0xFFFF they end here.
        return false;
    }
    for (uint32_t i = 0; i < io->count; i++) {
        // Only the data pointer advances, the port stays the same: size 2 and count 3 use offsets
        // 0, 2 and 4.
        uint8_t *elem = io->data + (size_t)i * size;
        address_space_rw(&address_space_io, io->port, MEMTXATTRS_UNSPECIFIED, elem, size,
                         io->is_write);
    }
    return true;
}
