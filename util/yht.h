// Concurrent hash table for many readers and few writers.
//
// Lookups take no lock and run inside RCU read-side sections; inserts and
// removals lock one bucket chain; a resize builds a new bucket array,
// publishes it and frees the old one after a grace period. The table stores
// pointers with caller-supplied 32-bit hashes.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "util/thread.h"
#include "util/ydist.h"

typedef bool (*yht_cmp_func_t)(const void *a, const void *b);
typedef void (*yht_iter_func_t)(void *p, uint32_t h, void *up);
typedef bool (*yht_iter_bool_func_t)(void *p, uint32_t h, void *up);

#define YHT_MODE_AUTO_RESIZE 0x1
#define YHT_MODE_RAW_MUTEXES 0x2

struct yht_map;

typedef struct YHT {
    struct yht_map *map;
    yht_cmp_func_t cmp;
    YavoMutex lock;  // serialises resizes and resets
    unsigned int mode;
} YHT;

typedef struct YhtStats {
    size_t head_buckets;
    size_t used_head_buckets;
    size_t entries;
    YDist chain;
    YDist occupancy;
} YhtStats;

void yht_init(YHT *ht, yht_cmp_func_t cmp, size_t n_elems, unsigned int mode);
void yht_destroy(YHT *ht);
bool yht_insert(YHT *ht, void *p, uint32_t hash, void **existing);
void *yht_lookup(const YHT *ht, const void *userp, uint32_t hash);
void *yht_lookup_custom(const YHT *ht, const void *userp, uint32_t hash, yht_cmp_func_t func);
// Starts loading the head bucket a lookup of HASH reads first.
void yht_prefetch(const YHT *ht, uint32_t hash);
bool yht_remove(YHT *ht, const void *p, uint32_t hash);
void yht_reset(YHT *ht);
bool yht_reset_size(YHT *ht, size_t n_elems);
bool yht_resize(YHT *ht, size_t n_elems);
void yht_iter(YHT *ht, yht_iter_func_t func, void *userp);
void yht_iter_remove(YHT *ht, yht_iter_bool_func_t func, void *userp);
void yht_statistics_init(const YHT *ht, YhtStats *stats);
void yht_statistics_destroy(YhtStats *stats);
