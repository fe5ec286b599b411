// I/O statistics of a backend: bytes, operations, failures and latencies
// per operation type, latency windows and latency histograms. Devices open
// a cookie when they submit an operation and close it when it ends.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "util/thread.h"
#include "util/throttle.h"

typedef struct Error Error;
typedef struct uint64List uint64List;

typedef enum BlockAcctType {
    BLOCK_ACCT_NONE = 0,
    BLOCK_ACCT_READ,
    BLOCK_ACCT_WRITE,
    BLOCK_ACCT_FLUSH,
    BLOCK_ACCT_ZONE_APPEND,
    BLOCK_ACCT_UNMAP,
    BLOCK_MAX_IOTYPE,
} BlockAcctType;

typedef struct BlockAcctStats BlockAcctStats;

typedef struct BlockAcctTimedStats {
    BlockAcctStats *stats;
    TimedAverage latency[BLOCK_MAX_IOTYPE];
    unsigned interval_length;  // seconds
    struct BlockAcctTimedStats *next;
} BlockAcctTimedStats;

typedef struct BlockLatencyHistogram {
    int nbins;             // 0: disabled
    uint64_t *boundaries;  // nbins - 1 values, strictly increasing, above 0
    uint64_t *bins;        // nbins counters
} BlockLatencyHistogram;

struct BlockAcctStats {
    YavoMutex lock;
    uint64_t nr_bytes[BLOCK_MAX_IOTYPE];
    uint64_t nr_ops[BLOCK_MAX_IOTYPE];
    uint64_t invalid_ops[BLOCK_MAX_IOTYPE];
    uint64_t failed_ops[BLOCK_MAX_IOTYPE];
    uint64_t total_time_ns[BLOCK_MAX_IOTYPE];
    uint64_t merged[BLOCK_MAX_IOTYPE];
    int64_t last_access_time_ns;
    BlockAcctTimedStats *intervals;  // newest first
    bool account_invalid;
    bool account_failed;
    BlockLatencyHistogram latency_histogram[BLOCK_MAX_IOTYPE];
};

typedef struct BlockAcctCookie {
    int64_t bytes;
    int64_t start_time_ns;
    BlockAcctType type;
} BlockAcctCookie;

void block_acct_init(BlockAcctStats *stats);
void block_acct_cleanup(BlockAcctStats *stats);
// account_invalid and account_failed are OnOffAuto values (auto: unchanged).
bool block_acct_setup(BlockAcctStats *stats, int account_invalid, int account_failed,
                      const uint32_t *intervals, unsigned count, Error **errp);
void block_acct_add_interval(BlockAcctStats *stats, unsigned interval_length);
BlockAcctTimedStats *block_acct_interval_next(BlockAcctStats *stats, BlockAcctTimedStats *s);
void block_acct_start(BlockAcctStats *stats, BlockAcctCookie *cookie, int64_t bytes,
                      BlockAcctType type);
void block_acct_done(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_failed(BlockAcctStats *stats, BlockAcctCookie *cookie);
void block_acct_invalid(BlockAcctStats *stats, BlockAcctType type);
void block_acct_merge_done(BlockAcctStats *stats, BlockAcctType type, int num_requests);
int64_t block_acct_idle_time_ns(BlockAcctStats *stats);
// The caller holds stats->lock.
double block_acct_queue_depth(BlockAcctTimedStats *stats, BlockAcctType type);
int block_latency_histogram_set(BlockAcctStats *stats, BlockAcctType type,
                                uint64List *boundaries);
void block_latency_histograms_clear(BlockAcctStats *stats);
