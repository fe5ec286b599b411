// Scatter-gather lists: raw arrays of struct iovec with a count, and the
// YAVOIOVector record that owns (or borrows) such an array and keeps the
// total byte count.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <sys/uio.h>

// ---------------------------------------------------------------------------
// Raw I/O vectors

size_t iov_size(const struct iovec *iov, const unsigned int iov_cnt);

// Fewer bytes than asked are copied when the vector ends first, and the return value tells how
// many: 16 bytes of vector with offset 10 and bytes 10 give 6, and an offset at or past the end
// gives 0.
size_t iov_from_buf_full(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                         const void *buf, size_t bytes);
size_t iov_to_buf_full(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                       void *buf, size_t bytes);

static inline size_t iov_from_buf(const struct iovec *iov, unsigned int iov_cnt, size_t offset,
                                  const void *buf, size_t bytes)
{
    return iov_from_buf_full(iov, iov_cnt, offset, buf, bytes);
}

static inline size_t iov_to_buf(const struct iovec *iov, const unsigned int iov_cnt,
                                size_t offset, void *buf, size_t bytes)
{
    return iov_to_buf_full(iov, iov_cnt, offset, buf, bytes);
}

size_t iov_memset(const struct iovec *iov, const unsigned int iov_cnt, size_t offset,
                  int fillc, size_t bytes);

// Copies descriptors, not data, so the entries in dst_iov point into the same memory. Elements of
// 4, 4 and 4 with offset 2 and bytes 7 become lengths 2, 4 and 1. The count returned never exceeds
// dst_iov_cnt.
unsigned iov_copy(struct iovec *dst_iov, unsigned int dst_iov_cnt, const struct iovec *iov,
                  unsigned int iov_cnt, size_t offset, size_t bytes);

void iov_hexdump(const struct iovec *iov, const unsigned int iov_cnt, FILE *fp,
                 const char *prefix, size_t limit);

// A transfer that stops after some progress returns the partial count; -1 with errno means nothing
// was moved.
ssize_t iov_send_recv_with_flags(int sockfd, int sockflags, const struct iovec *iov,
                                 unsigned iov_cnt, size_t offset, size_t bytes, bool do_send);
ssize_t iov_send_recv(int sockfd, const struct iovec *iov, unsigned iov_cnt, size_t offset,
                      size_t bytes, bool do_send);

#define iov_recv(sockfd, iov, iov_cnt, offset, bytes) \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, false)
#define iov_send(sockfd, iov, iov_cnt, offset, bytes) \
    iov_send_recv(sockfd, iov, iov_cnt, offset, bytes, true)

// One saved element is enough, since whole elements are dropped through the caller's pointer or
// count and only the partly cut one is edited in place. The undo therefore cannot restore that
// pointer or count.
typedef struct IOVDiscardUndo {
    struct iovec *modified_iov;
    struct iovec orig;
} IOVDiscardUndo;

size_t iov_discard_front(struct iovec **iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_back(struct iovec *iov, unsigned int *iov_cnt, size_t bytes);
size_t iov_discard_front_undoable(struct iovec **iov, unsigned int *iov_cnt, size_t bytes,
                                  IOVDiscardUndo *undo);
size_t iov_discard_back_undoable(struct iovec *iov, unsigned int *iov_cnt, size_t bytes,
                                 IOVDiscardUndo *undo);
void iov_discard_undo(IOVDiscardUndo *undo);

// ---------------------------------------------------------------------------
// YAVOIOVector

typedef struct YAVOIOVector {
    // May point at this record's own local_iov, so a plain struct copy would still refer to the
    // original record.
    struct iovec *iov;
    int niov;
    // nalloc is -1 when the array is not owned (external or the inline
    // element). In the inline form the element's length and the total size
    // share storage.
    union {
        struct {
            int nalloc;
            struct iovec local_iov;
        };
        struct {
            // Covers nalloc, so writing size leaves it intact. With 64-bit pointers this is 4 + 8
            // = 12 bytes, which alignment rounds up to 16, the same place as local_iov.iov_len.
            char __pad[sizeof(int) + offsetof(struct iovec, iov_len)];
            size_t size;
        };
    };
} YAVOIOVector;

static_assert(offsetof(YAVOIOVector, size) ==
                  offsetof(YAVOIOVector, local_iov.iov_len),
              "the inline length and the size must share storage");

void yavo_iovec_init(YAVOIOVector *yiov, int alloc_hint);
void yavo_iovec_init_external(YAVOIOVector *yiov, struct iovec *iov, int niov);
void yavo_iovec_init_slice(YAVOIOVector *yiov, YAVOIOVector *source, size_t offset,
                           size_t len);
// For elements of 8 and 8, offset 6 and len 4 return the first element with head 6, tail 6 and
// niov 2: head and tail are the unused bytes at either end.
struct iovec *yavo_iovec_slice(YAVOIOVector *yiov, size_t offset, size_t len, size_t *head,
                               size_t *tail, int *niov);
int yavo_iovec_subvec_niov(YAVOIOVector *yiov, size_t offset, size_t len);
void yavo_iovec_add(YAVOIOVector *yiov, void *base, size_t len);
void yavo_iovec_concat(YAVOIOVector *dst, YAVOIOVector *src, size_t soffset, size_t sbytes);
size_t yavo_iovec_concat_iov(YAVOIOVector *dst, struct iovec *src_iov, unsigned int src_cnt,
                             size_t soffset, size_t sbytes);
bool yavo_iovec_is_zero(YAVOIOVector *yiov, size_t offset, size_t bytes);
void yavo_iovec_destroy(YAVOIOVector *yiov);
// Empties the list but keeps the allocated array for later adds.
void yavo_iovec_reset(YAVOIOVector *yiov);
size_t yavo_iovec_to_buf(YAVOIOVector *yiov, size_t offset, void *buf, size_t bytes);
size_t yavo_iovec_from_buf(YAVOIOVector *yiov, size_t offset, const void *buf, size_t bytes);
size_t yavo_iovec_memset(YAVOIOVector *yiov, size_t offset, int fillc, size_t bytes);
// Returns -1 for equal contents, otherwise the offset of the first differing byte, so 0 means a
// difference at the start.
ssize_t yavo_iovec_compare(YAVOIOVector *a, YAVOIOVector *b);
// The caller supplies buf, which needs room for the union of the source ranges; overlapping
// elements share bytes there.
void yavo_iovec_clone(YAVOIOVector *dest, const YAVOIOVector *src, void *buf);
void yavo_iovec_discard_back(YAVOIOVector *yiov, size_t bytes);
