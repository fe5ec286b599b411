// Saved state of a byte FIFO.
#include "migration/vmstate-fifo8.h"

#include <errno.h>
#include <stddef.h>

#include "util/error.h"
#include "util/fifo8.h"

namespace {

// Runs after all three fields are loaded. The head is an index, so it must be below the capacity,
// while the count may equal it: with capacity 16, head 15 and count 16 pass, head 16 does not. A
// refused FIFO is left empty.
int fifo8_post_load(void *opaque, int)
{
    Fifo8 *fifo = (Fifo8 *)opaque;
    if (fifo->head >= fifo->capacity || fifo->num > fifo->capacity) {
        error_report("Fifo8: head %u and count %u do not fit a capacity of %u", fifo->head, fifo->num,
                     fifo->capacity);
        fifo->head = 0;
        fifo->num = 0;
        return -EINVAL;
    }
    return 0;
}

// The capacity is not in the stream: the size of "data" is read from the object being loaded.
const SavedStateField fifo8_fields[] = {
    {"data", offsetof(Fifo8, data), 0, offsetof(Fifo8, capacity), 0, 0, 0, &vmstate_info_buffer,
     VMS_SIZE_FROM_FIELD | VMS_DEREF, nullptr, 0, 0, nullptr},
    {"head", offsetof(Fifo8, head), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {"num", offsetof(Fifo8, num), 4, 0, 0, 0, 0, &vmstate_info_uint32, VMS_SCALAR, nullptr, 0, 0, nullptr},
    {nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr},
};

}  // namespace

const SavedStateDescription vmstate_fifo8 = {
    .name = "Fifo8",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = fifo8_post_load,
    .fields = fifo8_fields,
};
