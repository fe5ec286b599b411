// XBZRLE encoder and decoder, and the page cache.
#include "migration/xbzrle.h"

#include <assert.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include "util/error.h"

static int uleb128_encode_small(uint8_t *out, uint32_t n)
{
    assert(n <= 0x3fff);
    if (n < 0x80) {
        *out = (uint8_t)n;
        return 1;
    }
    out[0] = (uint8_t)((n & 0x7f) | 0x80);
    out[1] = (uint8_t)(n >> 7);
    return 2;
}

static int uleb128_decode_small(const uint8_t *in, uint32_t *n)
{
    if (!(*in & 0x80)) {
        *n = *in;
        return 1;
    }
    if (in[1] & 0x80) {
        return -1;
    }
    *n = (uint32_t)(in[0] & 0x7f) | ((uint32_t)in[1] << 7);
    return 2;
}

int xbzrle_encode_buffer(const uint8_t *old_buf, const uint8_t *new_buf, int slen, uint8_t *dst, int dlen)
{
    assert(!(((uintptr_t)old_buf | (uintptr_t)new_buf | (uintptr_t)slen) % sizeof(long)));
    int d = 0, i = 0;
    while (i < slen) {
        if (d + 2 > dlen) {
            return -1;
        }
        // Zero run: bytes until the remaining length is word aligned, then
        // whole words, then single bytes.
        int zrun = 0;
        while (i < slen && (slen - i) % 4 && old_buf[i] == new_buf[i]) {
            zrun++;
            i++;
        }
        if (i < slen && (slen - i) % 4 == 0) {
            while (i + 4 <= slen) {
                uint32_t a, b;
                memcpy(&a, old_buf + i, 4);
                memcpy(&b, new_buf + i, 4);
                if (a != b) {
                    break;
                }
                zrun += 4;
                i += 4;
            }
            while (i < slen && old_buf[i] == new_buf[i]) {
                zrun++;
                i++;
            }
        }
        if (zrun == slen) {
            return 0;
        }
        if (i == slen) {
            return d;
        }
        d += uleb128_encode_small(dst + d, zrun);
        if (d + 2 > dlen) {
            return -1;
        }
        // Changed run: up to the first equal byte.
        int start = i;
        while (i < slen && (slen - i) % 4 && old_buf[i] != new_buf[i]) {
            i++;
        }
        if (i < slen && old_buf[i] != new_buf[i] && (slen - i) % 4 == 0) {
            while (i + 4 <= slen) {
                uint32_t a, b;
                memcpy(&a, old_buf + i, 4);
                memcpy(&b, new_buf + i, 4);
                uint32_t x = a ^ b;
                if ((x - 0x01010101u) & ~x & 0x80808080u) {
                    break;  // some byte is equal: finish byte by byte
                }
                i += 4;
            }
            while (i < slen && old_buf[i] != new_buf[i]) {
                i++;
            }
        }
        int nzrun = i - start;
        d += uleb128_encode_small(dst + d, nzrun);
        if (d + nzrun > dlen) {
            return -1;
        }
        memcpy(dst + d, new_buf + start, nzrun);
        d += nzrun;
    }
    return d;
}

int xbzrle_decode_buffer(const uint8_t *src, int slen, uint8_t *dst, int dlen)
{
    int i = 0, d = 0;
    uint32_t count;
    while (i < slen) {
        if (slen - i < 2) {
            return -1;
        }
        int ret = uleb128_decode_small(src + i, &count);
        if (ret < 0 || (i && !count)) {
            return -1;
        }
        i += ret;
        d += (int)count;
        if (d > dlen) {
            return -1;
        }
        if (slen - i < 2) {
            return -1;
        }
        ret = uleb128_decode_small(src + i, &count);
        if (ret < 0 || !count) {
            return -1;
        }
        i += ret;
        if (d + (int)count > dlen || i + (int)count > slen) {
            return -1;
        }
        memcpy(dst + d, src + i, count);
        d += (int)count;
        i += (int)count;
    }
    return d;
}

XbzrlePageCache *cache_init(uint64_t new_size, size_t page_size, Error **errp)
{
    if (new_size < page_size) {
        error_setg(errp, "cache size is smaller than target page size");
        return NULL;
    }
    uint64_t num_pages = new_size / page_size;
    if (num_pages & (num_pages - 1)) {
        error_setg(errp, "number of pages is not a power of two");
        return NULL;
    }
    XbzrlePageCache *cache = (XbzrlePageCache *)g_try_malloc(sizeof(*cache));
    if (!cache) {
        error_setg(errp, "Failed to allocate cache");
        return NULL;
    }
    cache->page_size = page_size;
    cache->num_allocated_pages = 0;
    cache->max_num_items = (int64_t)num_pages;
    cache->page_cache = (PageCacheSlot *)g_try_malloc_n(num_pages, sizeof(PageCacheSlot));
    if (!cache->page_cache) {
        error_setg(errp, "Failed to allocate page cache");
        g_free(cache);
        return NULL;
    }
    for (uint64_t i = 0; i < num_pages; i++) {
        cache->page_cache[i].it_data = NULL;
        cache->page_cache[i].it_age = 0;
        cache->page_cache[i].it_addr = ~0ULL;
    }
    return cache;
}

void cache_fini(XbzrlePageCache *cache)
{
    assert(cache && cache->page_cache);
    for (int64_t i = 0; i < cache->max_num_items; i++) {
        g_free(cache->page_cache[i].it_data);
    }
    g_free(cache->page_cache);
    g_free(cache);
}

static PageCacheSlot *cache_get_by_addr(const XbzrlePageCache *cache, uint64_t addr)
{
    size_t pos = (addr / cache->page_size) & (cache->max_num_items - 1);
    return &cache->page_cache[pos];
}

bool cache_is_cached(const XbzrlePageCache *cache, uint64_t addr, uint64_t current_age)
{
    PageCacheSlot *slot = cache_get_by_addr(cache, addr);
    if (slot->it_addr == addr) {
        slot->it_age = current_age;
        return true;
    }
    return false;
}

uint8_t *get_cached_data(const XbzrlePageCache *cache, uint64_t addr)
{
    return cache_get_by_addr(cache, addr)->it_data;
}

int cache_insert(XbzrlePageCache *cache, uint64_t addr, const uint8_t *pdata, uint64_t current_age)
{
    PageCacheSlot *it = cache_get_by_addr(cache, addr);
    if (!it->it_data) {
        it->it_data = (uint8_t *)g_try_malloc(cache->page_size);
        if (!it->it_data) {
            return -1;
        }
        cache->num_allocated_pages++;
    } else if (it->it_addr != addr && it->it_age + 2 > current_age) {
        return -1;
    }
    memcpy(it->it_data, pdata, cache->page_size);
    it->it_age = current_age;
    it->it_addr = addr;
    return 0;
}
