// XBZRLE: a page that changed a little travels as its changed byte runs
// (LEB128 zero-run length, LEB128 changed-run length, changed bytes), and
// the direct-mapped page cache of the pages the source last sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

int xbzrle_encode_buffer(const uint8_t *old_buf, const uint8_t *new_buf, int slen, uint8_t *dst, int dlen);
int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen);

typedef struct PageCacheSlot {
    uint64_t it_addr;
    uint64_t it_age;
    uint8_t *it_data;
} PageCacheSlot;

typedef struct XbzrlePageCache {
    uint64_t page_size;
    int64_t num_allocated_pages;
    int64_t max_num_items;
    PageCacheSlot *page_cache;
} XbzrlePageCache;

XbzrlePageCache *cache_init(uint64_t new_size, size_t page_size, Error **errp);
void cache_fini(XbzrlePageCache *cache);
bool cache_is_cached(const XbzrlePageCache *cache, uint64_t addr, uint64_t current_age);
uint8_t *get_cached_data(const XbzrlePageCache *cache, uint64_t addr);
int cache_insert(XbzrlePageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age);
