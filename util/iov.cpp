// Scatter-gather list helpers.
#include "util/iov.h"

#include <assert.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>

#include <glib.h>

#include "util/bufferiszero.h"
#include "util/cutils.h"

// Moves bytes between flat buffers, sockets and lists of memory pieces, and manages growable
// vectors of such pieces. The flat copies, the fill and the socket transfer treat a list as one
// continuous byte range addressed by an offset. Vector functions build on these list functions and
// keep an element count and a total size beside the array. An allocation count of -1 marks an
// array the vector does not own, which must be neither grown nor freed. Slices, clones and list
// copies describe memory by pointer and length and copy no payload bytes.
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes)
{
    size_t done;
    unsigned int i;
    for (i = 0, done = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            memcpy((char *)iov[i].iov_base + offset, (const char *)buf + done, len);
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    return done;
}

// Whole elements use up the offset first; from then on each element is read from its start. With
// lengths 4 and 4, offset 5 and 10 bytes wanted, 3 bytes are copied and 3 is returned, so callers
// must compare the result with what they asked for.
size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                       void *buf, size_t bytes)
{
    size_t done;
    unsigned int i;
    for (i = 0, done = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            memcpy((char *)buf + done, (const char *)iov[i].iov_base + offset, len);
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    return done;
}

// Like the copies, it stops at the end of the list and returns how many bytes were filled.
size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                  int fillc, size_t bytes)
{
    size_t done;
    unsigned int i;
    for (i = 0, done = 0; (offset || done < bytes) && i < iov_cnt; i++) {
        if (offset < iov[i].iov_len) {
            size_t len = MIN(iov[i].iov_len - offset, bytes - done);
            memset((char *)iov[i].iov_base + offset, fillc, len);
            done += len;
            offset = 0;
        } else {
            offset -= iov[i].iov_len;
        }
    }
    return done;
}

size_t iov_size(const struct iovec *iov, const unsigned int iov_cnt)
{
    size_t len = 0;
    for (unsigned int i = 0; i < iov_cnt; i++) {
        len += iov[i].iov_len;
    }
    return len;
}

// Sends or receives each element in turn; continues partial transfers and
// retries interrupted calls.
static ssize_t do_send_recv(int sockfd, int flags, struct iovec *iov, unsigned iov_cnt,
                            bool do_send)
{
    ssize_t total = 0;
    unsigned i = 0;
    while (i < iov_cnt) {
        // MSG_NOSIGNAL makes sending on a broken connection fail with an error instead of raising
        // SIGPIPE.
        ssize_t r = do_send
            ? send(sockfd, iov[i].iov_base, iov[i].iov_len, flags | MSG_NOSIGNAL)
            : recv(sockfd, iov[i].iov_base, iov[i].iov_len, flags);
        if (r > 0) {
            total += r;
            if ((size_t)r < iov[i].iov_len) {
                // Continue the same element: move past what was done.
                iov[i].iov_base = (char *)iov[i].iov_base + r;
                iov[i].iov_len -= (size_t)r;
                // The caller restores the element it cut; keep walking.
                continue;
            }
            i++;
        } else if (r == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else {
            // else it is some "other" error, only return if there was no data
            if (total == 0) {
                total = -1;
            }
            break;
        }
    }
    return total;
}

// Transfers bytes starting at offset and repeats short transfers. The result is smaller than bytes
// when the peer closes during a receive, or when the socket would block after some progress. The
// range must lie inside the list, otherwise an assertion stops the program.
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *_iov,
                                 unsigned iov_cnt, size_t offset, size_t bytes, bool do_send)
{
    ssize_t total = 0;
    ssize_t ret;
    size_t orig_len, tail;
    unsigned niov;
    struct iovec *local_iov, *iov;

    if (bytes == 0) {
        return 0;
    }

    // The loop edits elements, so it works on a private copy and the caller's list stays
    // unchanged. The copy already begins at offset, hence the reset to 0 below.
    local_iov = g_new0(struct iovec, iov_cnt);
    iov_copy(local_iov, iov_cnt, _iov, iov_cnt, offset, bytes);
    offset = 0;
    iov = local_iov;

    while (bytes > 0) {
        // Find the start position, skipping `offset' bytes: first, skip all
        // full-sized vector elements,
        for (niov = 0; niov < iov_cnt && offset >= iov[niov].iov_len; ++niov) {
            offset -= iov[niov].iov_len;
        }

        // niov == iov_cnt would only be valid if bytes == 0, which we already
        // ruled out in the loop condition.
        assert(niov < iov_cnt);
        iov += niov;
        iov_cnt -= niov;

        // Saved before the offset is applied, so that the element can be restored to its full
        // extent.
        void *saved_base = iov[0].iov_base;
        size_t saved_len0 = iov[0].iov_len;
        if (offset) {
            // Skip `offset' bytes from the (now) first element, undo it on exit
            iov[0].iov_base = (char *)iov[0].iov_base + offset;
            iov[0].iov_len -= offset;
        }
        // Find the end position skipping `bytes' bytes:
        // first, skip all full-sized elements
        tail = bytes;
        // With lengths 4, 4, 4 and 6 bytes left, one whole element is passed and tail is 2. The
        // second element is then cut to 2 and niov becomes 2.
        for (niov = 0; niov < iov_cnt && iov[niov].iov_len <= tail; ++niov) {
            tail -= iov[niov].iov_len;
        }
        void *saved_base_last = NULL;
        orig_len = 0;
        if (tail) {
            // Second, fixup the last element, and remember the original
            // length
            assert(niov < iov_cnt);
            assert(iov[niov].iov_len > tail);
            // If first and last are the same element, these values already include the offset
            // adjustment. That is why the last element is restored before the first one below.
            saved_base_last = iov[niov].iov_base;
            orig_len = iov[niov].iov_len;
            iov[niov++].iov_len = tail;
        }
        // The transfer may move bases and lengths of a partly done element:
        // work on a copy so that the elements can be restored exactly.
        struct iovec *work = g_new(struct iovec, niov);
        memcpy(work, iov, niov * sizeof(struct iovec));
        ret = do_send_recv(sockfd, sockflags, work, niov, do_send);
        g_free(work);

        // Undo the changes above before checking for errors
        if (tail) {
            iov[niov - 1].iov_base = saved_base_last;
            iov[niov - 1].iov_len = orig_len;
        }
        iov[0].iov_base = saved_base;
        iov[0].iov_len = saved_len0;

        if (ret < 0) {
            // Progress from earlier rounds is reported as a short count, and the caller can
            // continue from there.
            if (errno == EAGAIN && total > 0) {
                g_free(local_iov);
                return total;
            }
            g_free(local_iov);
            return -1;
        }

        if (ret == 0 && !do_send) {
            // recv returns 0 when the peer has performed an orderly shutdown.
            break;
        }

        // Prepare for the next iteration
        offset += (size_t)ret;
        total += ret;
        bytes -= (size_t)ret;
    }

    g_free(local_iov);
    return total;
}

ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send)
{
    return iov_send_recv_with_flags(sockfd, 0, iov, iov_cnt, offset, bytes, do_send);
}

// Gathers at most limit bytes into one temporary buffer, so that the dump's offsets run on across
// element borders.
void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt, FILE *fp,
                 const char *prefix, size_t limit)
{
    size_t size = iov_size(iov, iov_cnt);
    if (size > limit) {
        size = limit;
    }
    // g_malloc(0) returns null, so one byte is requested for an empty dump.
    void *buf = g_malloc(size ? size : 1);
    iov_to_buf(iov, iov_cnt, 0, buf, size);
    yavo_hexdump(fp, prefix, buf, size);
    g_free(buf);
}

// Describes a byte range of the source in the destination elements, which point into the same
// memory. With lengths 4 and 4, offset 3 and 3 bytes, it writes pieces of 1 and 2 bytes and
// returns 2. Empty source elements are left out, and a full destination ends the copy early.
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes)
{
    size_t len;
    unsigned int i, j;
    for (i = 0, j = 0; i < iov_cnt && j < dst_iov_cnt && (offset || bytes); i++) {
        if (offset >= iov[i].iov_len) {
            offset -= iov[i].iov_len;
            continue;
        }
        len = MIN(bytes, iov[i].iov_len - offset);

        dst_iov[j].iov_base = (char *)iov[i].iov_base + offset;
        dst_iov[j].iov_len = len;
        j++;
        bytes -= len;
        offset = 0;
    }
    return j;
}

// ---------------------------------------------------------------------------
// YAVOIOVector

void yavo_iovec_init(YAVOIOVector *yiov, int alloc_hint)
{
    // A hint of 0 is allowed: the array is then null and the first add allocates it.
    yiov->iov = g_new(struct iovec, alloc_hint);
    yiov->niov = 0;
    yiov->nalloc = alloc_hint;
    yiov->size = 0;
}

// Borrows the caller's array, which must outlive the use of this vector. The -1 makes adding and
// resetting stop at an assertion and keeps destroy from freeing the array.
void yavo_iovec_init_external(YAVOIOVector *yiov, struct iovec *iov, int niov)
{
    yiov->iov = iov;
    yiov->niov = niov;
    yiov->nalloc = -1;
    yiov->size = 0;
    for (int i = 0; i < niov; i++) {
        yiov->size += iov[i].iov_len;
    }
}

void yavo_iovec_add(YAVOIOVector *yiov, void *base, size_t len)
{
    assert(yiov->nalloc != -1);

    if (yiov->niov == yiov->nalloc) {
        // The added 1 lets the growth start from zero: 0, 1, 3, 7.
        yiov->nalloc = 2 * yiov->nalloc + 1;
        // The array may move here, so pointers to its elements do not stay valid across an add.
        yiov->iov = g_renew(struct iovec, yiov->iov, yiov->nalloc);
    }
    yiov->iov[yiov->niov].iov_base = base;
    yiov->iov[yiov->niov].iov_len = len;
    yiov->size += len;
    ++yiov->niov;
}

// Appends references to part of the source, so the source memory must stay alive as long as dst
// uses it. The result is smaller than sbytes if the source ends early.
size_t yavo_iovec_concat_iov(YAVOIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes)
{
    size_t done;

    if (!sbytes) {
        return 0;
    }
    assert(dst->nalloc != -1);
    unsigned int i;
    for (i = 0, done = 0; done < sbytes && i < src_cnt; i++) {
        if (soffset < src_iov[i].iov_len) {
            size_t len = MIN(src_iov[i].iov_len - soffset, sbytes - done);
            yavo_iovec_add(dst, (char *)src_iov[i].iov_base + soffset, len);
            done += len;
            soffset = 0;
        } else {
            soffset -= src_iov[i].iov_len;
        }
    }
    // An offset exactly at the end of the source passes and adds nothing.
    assert(soffset == 0);  // offset beyond end of src

    return done;
}

void yavo_iovec_concat(YAVOIOVector *dst, YAVOIOVector *src, size_t soffset, size_t sbytes)
{
    yavo_iovec_concat_iov(dst, src->iov, (unsigned)src->niov, soffset, sbytes);
}

// Skips whole elements before the offset; *offset becomes the offset inside
// the returned element.
static struct iovec *iov_skip_offset(struct iovec *iov, size_t offset, size_t *remaining_offset)
{
    // Testing offset before the length keeps the loop from reading an element past the end when
    // the offset falls on the end of the list.
    while (offset > 0 && offset >= iov->iov_len) {
        offset -= iov->iov_len;
        iov++;
    }
    *remaining_offset = offset;
    return iov;
}

// Returns the first element that the range touches. head is the number of bytes to skip in it,
// tail the number of unused bytes in the last one. With lengths 4, 4, 4, offset 2 and len 5, head
// is 2, tail is 1 and niov is 2.
struct iovec *yavo_iovec_slice(YAVOIOVector *yiov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov)
{
    struct iovec *iov, *end_iov;

    assert(offset + len <= yiov->size);

    iov = iov_skip_offset(yiov->iov, offset, head);
    // The end is sought from the start of the first element, so head has to be added to len.
    end_iov = iov_skip_offset(iov, *head + len, tail);

    // So far tail counts the bytes used in the last element; it is turned into the unused rest. A
    // tail of 0 means that the range ends on an element border, and end_iov is already one past
    // the last element.
    if (*tail > 0) {
        assert(*tail < end_iov->iov_len);
        *tail = end_iov->iov_len - *tail;
        end_iov++;
    }

    *niov = (int)(end_iov - iov);
    return iov;
}

int yavo_iovec_subvec_niov(YAVOIOVector *yiov, size_t offset, size_t len)
{
    size_t head, tail;
    int niov;
    yavo_iovec_slice(yiov, offset, len, &head, &tail, &niov);
    return niov;
}

void yavo_iovec_init_slice(YAVOIOVector *yiov, YAVOIOVector *source, size_t offset, size_t len)
{
    struct iovec *slice_iov;
    int slice_niov;
    size_t slice_head, slice_tail;

    assert(source->size >= len);
    // Subtracting, after the check above, avoids the overflow that adding offset and len could
    // cause.
    assert(source->size - len >= offset);

    slice_iov = yavo_iovec_slice(source, offset, len, &slice_head, &slice_tail, &slice_niov);
    // A range inside one element needs no allocation, because the vector's own element describes
    // it. Since iov then points into the structure itself, the structure must not be copied or
    // moved bytewise while in use.
    if (slice_niov == 1) {
        yiov->iov = &yiov->local_iov;
        yiov->niov = 1;
        yiov->nalloc = -1;
        yiov->local_iov.iov_base = (char *)slice_iov[0].iov_base + slice_head;
        yiov->local_iov.iov_len = len;  // also the size
    } else {
        yavo_iovec_init(yiov, slice_niov);
        yavo_iovec_concat_iov(yiov, slice_iov, (unsigned)slice_niov, slice_head, len);
    }
}

// Checks one element at a time and stops at the first that has a nonzero byte in the range. An
// empty range counts as zero.
bool yavo_iovec_is_zero(YAVOIOVector *yiov, size_t offset, size_t bytes)
{
    struct iovec *iov;
    size_t current_offset;

    assert(offset + bytes <= yiov->size);

    iov = iov_skip_offset(yiov->iov, offset, &current_offset);

    while (bytes) {
        uint8_t *base = (uint8_t *)iov->iov_base + current_offset;
        // Only the first element is entered in the middle; the last may be used only in part.
        size_t len = MIN(iov->iov_len - current_offset, bytes);

        if (!buffer_is_zero(base, len)) {
            return false;
        }

        current_offset = 0;
        bytes -= len;
        iov++;
    }

    return true;
}

void yavo_iovec_destroy(YAVOIOVector *yiov)
{
    if (yiov->nalloc != -1) {
        g_free(yiov->iov);
    }
    // Clearing leaves a null array with nalloc 0, so a second destroy is harmless and the vector
    // can be filled again.
    memset(yiov, 0, sizeof(*yiov));
}

// Empties the vector but keeps its array for reuse. The memory its elements pointed to is not
// touched.
void yavo_iovec_reset(YAVOIOVector *yiov)
{
    assert(yiov->nalloc != -1);
    yiov->niov = 0;
    yiov->size = 0;
}

size_t yavo_iovec_to_buf(YAVOIOVector *yiov, size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf(yiov->iov, (unsigned)yiov->niov, offset, buf, bytes);
}

size_t yavo_iovec_from_buf(YAVOIOVector *yiov, size_t offset, const void *buf, size_t bytes)
{
    return iov_from_buf(yiov->iov, (unsigned)yiov->niov, offset, buf, bytes);
}

size_t yavo_iovec_memset(YAVOIOVector *yiov, size_t offset, int fillc, size_t bytes)
{
    return iov_memset(yiov->iov, (unsigned)yiov->niov, offset, fillc, bytes);
}

// Returns the offset of the first difference across the whole vector, or -1 if the contents are
// equal. Both vectors must be divided into elements of the same lengths.
ssize_t yavo_iovec_compare(YAVOIOVector *a, YAVOIOVector *b)
{
    int i;
    ssize_t offset = 0;

    assert(a->niov == b->niov);
    for (i = 0; i < a->niov; i++) {
        size_t len = 0;
        uint8_t *p = (uint8_t *)a->iov[i].iov_base;
        uint8_t *q = (uint8_t *)b->iov[i].iov_base;

        assert(a->iov[i].iov_len == b->iov[i].iov_len);
        while (len < a->iov[i].iov_len && *p++ == *q++) {
            len++;
        }

        offset += (ssize_t)len;

        if (len != a->iov[i].iov_len) {
            return offset;
        }
    }
    return -1;
}

// Ties an element's original position to its place in the new buffer while the list is sorted by
// address.
typedef struct IOVectorSortElem {
    int src_index;
    size_t dest_base;
} IOVectorSortElem;

// Adds to dest elements of the same lengths as in src, placed in buf; elements that overlap in src
// overlap in the same way there. No data is copied. dest must own its array, and a buf of
// src->size bytes is large enough, since overlaps only reduce the space used.
void yavo_iovec_clone(YAVOIOVector *dest, const YAVOIOVector *src, void *buf)
{
    IOVectorSortElem *sortelems = g_new(IOVectorSortElem, src->niov ? src->niov : 1);
    void *last_end;
    int i;


    // Sort by source iovecs by base address
    for (i = 0; i < src->niov; i++) {
        sortelems[i].src_index = i;
    }
    std::sort(sortelems, sortelems + src->niov,
              [src](const IOVectorSortElem &a, const IOVectorSortElem &b) {
                  return (uintptr_t)src->iov[a.src_index].iov_base <
                         (uintptr_t)src->iov[b.src_index].iov_base;
              });

    // Allocate buffer space taking into account overlapping iovecs
    last_end = NULL;
    size_t cursor = 0;
    bool have_end = false;
    for (i = 0; i < src->niov; i++) {
        const struct iovec *cur = &src->iov[sortelems[i].src_index];
        uintptr_t base = (uintptr_t)cur->iov_base;
        size_t len = cur->iov_len;
        size_t rewind = 0;

        // Detect overlap
        if (have_end && base < (uintptr_t)last_end) {
            // last_end is the highest source address seen so far and matches cursor in the buffer.
            // Going back by the same distance from cursor gives the place of this element.
            rewind = (uintptr_t)last_end - base;
        }

        sortelems[i].dest_base = cursor - rewind;
        // Only the part beyond last_end takes new space. For 8 bytes at address 100 and 8 at 104,
        // the places are 0 and 4 and cursor ends at 12; an element fully inside an earlier one
        // adds nothing.
        cursor += len - MIN(rewind, len);

        // An element that lies inside an earlier one must not pull the end back.
        if (!have_end || base + len > (uintptr_t)last_end) {
            last_end = (void *)(base + len);
            have_end = true;
        }
    }

    // Sort by source iovec index and build destination iovec
    std::sort(sortelems, sortelems + src->niov,
              [](const IOVectorSortElem &a, const IOVectorSortElem &b) {
                  return a.src_index < b.src_index;
              });
    // The order by index is restored by now, so element i of the clone matches element i of the
    // source.
    for (i = 0; i < src->niov; i++) {
        yavo_iovec_add(dest, (char *)buf + sortelems[i].dest_base, src->iov[i].iov_len);
    }
    g_free(sortelems);
}

// Shortens the elements in place, so with a borrowed array the caller's own elements change as
// well.
void yavo_iovec_discard_back(YAVOIOVector *yiov, size_t bytes)
{
    size_t total = 0;
    assert(yiov->size >= bytes);

    unsigned int niov = (unsigned)yiov->niov;
    total = iov_discard_back(yiov->iov, &niov, bytes);
    assert(total == bytes);
    yiov->niov = (int)niov;
    yiov->size -= bytes;
}

// ---------------------------------------------------------------------------
// Discards

size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardUndo *undo)
{
    size_t total = 0;
    struct iovec *cur;

    if (undo) {
        // Marks that there is nothing to restore, for the case where only whole elements are
        // dropped.
        undo->modified_iov = NULL;
    }

    for (cur = *iov; *iov_cnt > 0; cur++) {
        // An element of exactly the remaining length is dropped whole. With lengths 4 and 6 and 5
        // bytes to discard, the first goes and the second loses its first byte.
        if (cur->iov_len > bytes) {
            if (undo) {
                undo->modified_iov = cur;
                // One saved element is enough, because elements dropped whole are not written to.
                undo->orig = *cur;
            }
            cur->iov_base = (uint8_t *)cur->iov_base + bytes;
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }

        bytes -= cur->iov_len;
        total += cur->iov_len;
        *iov_cnt -= 1;
    }

    *iov = cur;
    return total;
}

// Returns the number of bytes removed, which is less than asked when the list is shorter.
size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_front_undoable(iov, iov_cnt, bytes, NULL);
}

// Works from the last element backwards. Whole elements vanish by lowering the count, and the one
// that holds the new end is only shortened, so its base stays the same.
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardUndo *undo)
{
    size_t total = 0;
    struct iovec *cur;

    if (undo) {
        undo->modified_iov = NULL;
    }

    // With a count of 0, the unsigned subtraction below would wrap and point far outside the
    // array.
    if (*iov_cnt == 0) {
        return 0;
    }

    cur = iov + (*iov_cnt - 1);

    while (*iov_cnt > 0) {
        if (cur->iov_len > bytes) {
            if (undo) {
                undo->modified_iov = cur;
                undo->orig = *cur;
            }
            cur->iov_len -= bytes;
            total += bytes;
            break;
        }

        bytes -= cur->iov_len;
        total += cur->iov_len;
        cur--;
        *iov_cnt -= 1;
    }

    return total;
}

size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes)
{
    return iov_discard_back_undoable(iov, iov_cnt, bytes, NULL);
}

// Puts back the one element that was cut. The list pointer and count changed by the discard are
// not restored, so the caller has to keep its own copies, and the array must still be in place.
void iov_discard_undo(IOVDiscardUndo *undo)
{
    // Restore original iovec if it was modified
    if (undo->modified_iov) {
        *undo->modified_iov = undo->orig;
    }
}
