// Buffered one-directional stream over an I/O channel: the carrier of every
// saved-state and migration stream. Writers gather small writes in a 32 KiB
// buffer and hand a write vector to the channel in one gathered write;
// readers refill a 32 KiB buffer from the channel. The first failure sticks:
// later operations do nothing and owners check the error at checkpoints.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

typedef struct Error Error;
typedef struct IoChannel IoChannel;
typedef struct YAVOFile YAVOFile;

#define YAVO_FILE_BUFFER_SIZE 32768
#define YAVO_FILE_MAX_IOV 64

YAVOFile *yavo_file_new_output(IoChannel *ioc);
YAVOFile *yavo_file_new_input(IoChannel *ioc);
int yavo_fclose(YAVOFile *f);
// Frees the file without closing its channel (memory streams that are
// written and then read back through the same channel).
int yavo_file_release(YAVOFile *f);
IoChannel *yavo_file_get_ioc(YAVOFile *f);

int yavo_file_get_error(YAVOFile *f);
int yavo_file_get_error_obj(YAVOFile *f, Error **errp);
void yavo_file_set_error(YAVOFile *f, int ret);
void yavo_file_set_error_obj(YAVOFile *f, int ret, Error *err);

void yavo_put_byte(YAVOFile *f, uint8_t v);
void yavo_put_be16(YAVOFile *f, uint16_t v);
void yavo_put_be32(YAVOFile *f, uint32_t v);
void yavo_put_be64(YAVOFile *f, uint64_t v);
void yavo_put_buffer(YAVOFile *f, const uint8_t *buf, size_t size);
void yavo_put_buffer_async(YAVOFile *f, const uint8_t *buf, size_t size, bool may_free);
void yavo_put_counted_string(YAVOFile *f, const char *str);
int yavo_fflush(YAVOFile *f);
uint64_t yavo_file_transferred(YAVOFile *f);

uint8_t yavo_get_byte(YAVOFile *f);
uint16_t yavo_get_be16(YAVOFile *f);
uint32_t yavo_get_be32(YAVOFile *f);
uint64_t yavo_get_be64(YAVOFile *f);
size_t yavo_get_buffer(YAVOFile *f, uint8_t *buf, size_t size);
size_t yavo_get_buffer_in_place(YAVOFile *f, uint8_t **buf, size_t size);
size_t yavo_peek_buffer(YAVOFile *f, uint8_t **buf, size_t size, size_t offset);
int yavo_peek_byte(YAVOFile *f, int offset);
void yavo_file_skip(YAVOFile *f, int size);
size_t yavo_get_counted_string(YAVOFile *f, char buf[256]);

// Positioned I/O on seekable channels (files with RAM at fixed offsets).
// None of these moves the buffer of an output file; failures stick as -EIO.
void yavo_put_buffer_at(YAVOFile *f, const uint8_t *buf, size_t size, off_t pos);
// Returns size, or 0 on failure.
size_t yavo_get_buffer_at(YAVOFile *f, uint8_t *buf, size_t size, off_t pos);
// whence: SEEK_SET or SEEK_CUR. Flushes output, drops unread input.
void yavo_set_offset(YAVOFile *f, off_t off, int whence);
// The channel position after a flush, or -1.
off_t yavo_get_offset(YAVOFile *f);
bool yavo_file_is_seekable(YAVOFile *f);
// Descriptor passing: one service byte with the descriptor attached.
int yavo_file_put_fd(YAVOFile *f, int fd);
int yavo_file_get_fd(YAVOFile *f, int *fd);
// One whole positioned read or write on a seekable channel: 0 or -1.
// Stand-in until the file channel has positioned I/O of its own.
int yavo_channel_positioned_io(IoChannel *ioc, uint8_t *buf, size_t size, off_t pos, bool write, Error **errp);

// Global byte counters of the running migration (subset used so far).
typedef struct MigrationCounters {
    uint64_t dirty_bytes_last_sync;
    uint64_t pending_bytes;
    uint64_t dirty_pages_rate;
    uint64_t dirty_sync_count;
    uint64_t dirty_sync_missed_zero_copy;
    uint64_t downtime_bytes;
    uint64_t multifd_bytes;
    uint64_t normal_pages;
    uint64_t postcopy_bytes;
    uint64_t postcopy_requests;
    uint64_t precopy_bytes;
    uint64_t stream_bytes;
    uint64_t rate_limit_start;
    uint64_t rate_limit_max;
    uint64_t rdma_bytes;
    uint64_t zero_pages;
} MigrationCounters;

extern MigrationCounters mig_stats;

uint64_t migration_transferred_bytes(void);
void migration_rate_set(uint64_t bytes_per_second);
uint64_t migration_rate_get(void);
void migration_rate_reset(void);
bool migration_rate_exceeded(YAVOFile *f);
