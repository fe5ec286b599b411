// Byte ring buffer.
#include "util/fifo8.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

// Keeps bytes in a fixed-size ring described by the oldest byte's index and the number held; the
// write position is derived from the two, modulo the capacity. Pushes and pops assert that there
// is room or data, so callers check first. Bulk reads, peeks and drops share one helper that
// handles the wrap at the end of the storage.
void fifo8_reset(Fifo8 *fifo)
{
    fifo->num = 0;
    fifo->head = 0;
}

void fifo8_create(Fifo8 *fifo, uint32_t capacity)
{
    fifo->data = (uint8_t *)g_new(uint8_t, capacity);
    fifo->capacity = capacity;
    fifo8_reset(fifo);
}

void fifo8_destroy(Fifo8 *fifo)
{
    g_free(fifo->data);
    fifo->data = NULL;
}

void fifo8_push(Fifo8 *fifo, uint8_t data)
{
    assert(fifo->num < fifo->capacity);
    fifo->data[(fifo->head + fifo->num) % fifo->capacity] = data;
    fifo->num++;
}

void fifo8_push_all(Fifo8 *fifo, const uint8_t *data, uint32_t num)
{
    assert(fifo->num + num <= fifo->capacity);
    // With capacity 8, head 5 and 2 held, writing starts at slot 7; pushing 3 bytes puts one there
    // and two at slot 0.
    uint32_t start = (fifo->head + fifo->num) % fifo->capacity;
    if (start + num <= fifo->capacity) {
        memcpy(&fifo->data[start], data, num);
    } else {
        uint32_t avail = fifo->capacity - start;
        memcpy(&fifo->data[start], data, avail);
        memcpy(&fifo->data[0], &data[avail], num - avail);
    }
    fifo->num += num;
}

uint8_t fifo8_pop(Fifo8 *fifo)
{
    assert(fifo->num > 0);
    uint8_t ret = fifo->data[fifo->head++];
    fifo->head %= fifo->capacity;
    fifo->num--;
    return ret;
}

uint8_t fifo8_peek(Fifo8 *fifo)
{
    assert(fifo->num > 0);
    return fifo->data[fifo->head];
}

static const uint8_t *fifo8_peekpop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t skip,
                                           uint32_t *numptr, bool do_pop)
{
    assert(max > 0 && max <= fifo->num);
    uint32_t head = (fifo->head + skip) % fifo->capacity;
    uint32_t num = MIN(fifo->capacity - head, max);
    // Points into the ring itself, so popped bytes stay readable only until a later push
    // overwrites them.
    const uint8_t *ret = &fifo->data[head];
    if (do_pop) {
        fifo->head = (fifo->head + num) % fifo->capacity;
        fifo->num -= num;
    }
    if (numptr) {
        *numptr = num;
    }
    return ret;
}

const uint8_t *fifo8_peek_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr)
{
    return fifo8_peekpop_bufptr(fifo, max, 0, numptr, false);
}

const uint8_t *fifo8_pop_bufptr(Fifo8 *fifo, uint32_t max, uint32_t *numptr)
{
    return fifo8_peekpop_bufptr(fifo, max, 0, numptr, true);
}

static uint32_t fifo8_peekpop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen, bool do_pop)
{
    const uint8_t *buf;
    uint32_t n1, n2 = 0;
    uint32_t len;

    if (destlen == 0) {
        return 0;
    }
    len = destlen;
    buf = fifo8_peekpop_bufptr(fifo, len, 0, &n1, do_pop);
    if (dest) {
        memcpy(dest, buf, n1);
    }
    // Add FIFO wraparound if needed
    len -= n1;
    // A pop has already lowered `num` by n1, a peek has not. With capacity 8, head 6 and 5 held,
    // reading 5 takes 2 bytes, then 3 from slot 0; the peek gets there by skipping 2.
    len = MIN(len, fifo->num - (do_pop ? 0 : n1));
    if (len) {
        buf = fifo8_peekpop_bufptr(fifo, len, do_pop ? 0 : n1, &n2, do_pop);
        if (dest) {
            memcpy(&dest[n1], buf, n2);
        }
    }
    return n1 + n2;
}

uint32_t fifo8_pop_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen)
{
    return fifo8_peekpop_buf(fifo, dest, destlen, true);
}

uint32_t fifo8_peek_buf(Fifo8 *fifo, uint8_t *dest, uint32_t destlen)
{
    return fifo8_peekpop_buf(fifo, dest, destlen, false);
}

void fifo8_drop(Fifo8 *fifo, uint32_t len)
{
    // A null destination discards the bytes without copying.
    len -= fifo8_pop_buf(fifo, NULL, len);
    assert(len == 0);
}

bool fifo8_is_empty(Fifo8 *fifo)
{
    return fifo->num == 0;
}

bool fifo8_is_full(Fifo8 *fifo)
{
    return fifo->num == fifo->capacity;
}

uint32_t fifo8_num_free(Fifo8 *fifo)
{
    return fifo->capacity - fifo->num;
}

uint32_t fifo8_num_used(Fifo8 *fifo)
{
    return fifo->num;
}
