// The firmware's debug log: OVMF keeps a ring buffer in guest RAM behind a
// 192-byte header ("ovmfmdg1", "ovmfmdg2"); "query-firmware-log" finds it
// and returns its newest bytes, "info firmware-log" prints them.
//
// Everything in the header is written by the guest: the ring's place and
// size are checked against the 64-bit address space, at most 1 MiB is ever
// read, and reads go to guest RAM only, never to a device's registers.
#include <glib.h>
#include <string.h>

#include <algorithm>

#include "hw/i386/x86.h"
#include "monitor/monitor.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/module.h"
#include "util/rcu.h"
#include "yapi/yapi-commands-machine.h"
#include "yapi/yapi-types-machine.h"
#include "yobject/yobject.h"

namespace {

constexpr uint64_t kHeaderSize = 192;
constexpr uint64_t kVersionOffset = 64, kVersionSize = 128;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kDefaultLimit = 0x100000;  // 1 MiB
constexpr uint64_t kFirstScanStart = 0x800000, kFirstScanEnd = 0x900000;
constexpr uint64_t kLowRamScan = 128ull << 20;

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// LEN bytes of guest RAM at ADDR; false when any of them is not RAM (a hole,
// a device's registers) or the range wraps.
bool read_guest_ram(uint64_t addr, void *buf, uint64_t len)
{
    if (len == 0) {
        return true;
    }
    if (addr + len < addr) {
        return false;
    }
    RCU_READ_LOCK_GUARD();
    for (uint64_t at = addr, left = len; left;) {
        hwaddr xlat, plen = left;
        MemoryRegion *mr = address_space_translate(&address_space_memory, at, &xlat, &plen, false,
                                                   MEMTXATTRS_UNSPECIFIED);
        if (!mr || !memory_region_is_ram(mr) || memory_region_is_ram_device(mr) || plen == 0) {
            return false;
        }
        plen = std::min<uint64_t>(plen, left);
        at += plen;
        left -= plen;
    }
    return address_space_read(&address_space_memory, addr, MEMTXATTRS_UNSPECIFIED, buf, len) == MEMTX_OK;
}

// The first page in [START, END) whose first 16 bytes are the two magics;
// the scan stops at the first page that cannot be read.
bool scan(uint64_t start, uint64_t end, uint64_t *found)
{
    for (uint64_t at = start; at < end; at += kPage) {
        uint8_t magic[16];
        if (!read_guest_ram(at, magic, sizeof(magic))) {
            return false;
        }
        if (memcmp(magic, "ovmfmdg1ovmfmdg2", 16) == 0) {
            *found = at;
            return true;
        }
    }
    return false;
}

bool find_log(uint64_t *addr, Error **errp)
{
    X86Machine *x86ms = current_machine ? (X86Machine *)object_dynamic_cast(OBJECT(current_machine),
                                                                             TYPE_X86_MACHINE)
                                        : nullptr;
    if (x86ms) {
        if (scan(kFirstScanStart, kFirstScanEnd, addr)) {
            return true;
        }
        uint64_t low = x86ms->below_4g_mem_size;
        if (scan(low - std::min(low, kLowRamScan), low, addr)) {
            return true;
        }
    }
    error_setg(errp, "firmware log buffer not found");
    return false;
}

// Appends ring bytes [FROM, TO) to OUT.
bool read_ring(uint64_t ring, uint64_t from, uint64_t to, GByteArray *out)
{
    if (to <= from) {
        return true;
    }
    guint at = out->len;
    g_byte_array_set_size(out, (guint)(at + (to - from)));
    return read_guest_ram(ring + from, out->data + at, to - from);
}

}  // namespace

FirmwareLog *ymp_query_firmware_log(bool has_max_size, uint64_t max_size, Error **errp)
{
    uint64_t addr;
    if (!find_log(&addr, errp)) {
        return nullptr;
    }
    uint8_t hdr[kHeaderSize];
    if (!read_guest_ram(addr, hdr, sizeof(hdr))) {
        error_setg(errp, "can not read firmware log buffer header");
        return nullptr;
    }
    uint64_t header_size = le64(hdr + 16), ring_size = le64(hdr + 24);
    uint64_t head = le64(hdr + 40), tail = le64(hdr + 48);
    // The ring must lie inside the address space, or its offsets would
    // wrap around to memory the header does not describe.
    uint64_t ring = addr + header_size;
    if (head > ring_size || tail > ring_size || ring < addr || ring + ring_size < ring) {
        error_setg(errp, "firmware log buffer header is invalid");
        return nullptr;
    }
    uint64_t limit = kDefaultLimit;
    if (has_max_size) {
        if (max_size > kDefaultLimit) {
            error_setg(errp, "parameter 'max-size' exceeds 1MiB");
            return nullptr;
        }
        limit = max_size;
    }

    // The newest LIMIT bytes at most, oldest first.
    GByteArray *bytes = g_byte_array_new();
    bool ok;
    if (tail >= head) {
        if (tail > limit && head < tail - limit) {
            head = tail - limit;
        }
        ok = read_ring(ring, head, tail, bytes);
    } else if (tail > limit) {
        ok = read_ring(ring, tail - limit, tail, bytes);
    } else {
        if (limit - tail < ring_size && head < ring_size - (limit - tail)) {
            head = ring_size - (limit - tail);
        }
        ok = read_ring(ring, head, ring_size, bytes) && read_ring(ring, 0, tail, bytes);
    }
    if (!ok) {
        g_byte_array_unref(bytes);
        error_setg(errp, "can not read firmware log buffer contents");
        return nullptr;
    }

    FirmwareLog *log = g_new0(FirmwareLog, 1);
    log->log = g_base64_encode(bytes->data, bytes->len);
    g_byte_array_unref(bytes);
    const char *version = (const char *)hdr + kVersionOffset;
    if (version[0]) {
        log->version = g_strndup(version, kVersionSize);
    }
    return log;
}

namespace {

// TEXT escaped as GLib escapes strings, with the bytes in KEEP left as
// they are; a NUL byte is escaped too rather than ending the text.
void print_escaped(Monitor *mon, const char *text, size_t len, const char *keep)
{
    for (size_t at = 0; at < len;) {
        const char *nul = (const char *)memchr(text + at, 0, len - at);
        size_t piece = nul ? (size_t)(nul - (text + at)) : len - at;
        char *part = g_strndup(text + at, piece);
        char *esc = g_strescape(part, keep);
        monitor_printf(mon, "%s%s", esc, nul ? "\\000" : "");
        g_free(esc);
        g_free(part);
        at += piece + (nul ? 1 : 0);
    }
}

}  // namespace

void hmp_info_firmware_log(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    bool has_max = ydict_haskey(args, "max-size");
    uint64_t max = has_max ? (uint64_t)ydict_get_int(args, "max-size") : 0;
    FirmwareLog *log = ymp_query_firmware_log(has_max, max, &err);
    if (hmp_handle_error(mon, err)) {
        return;
    }
    if (log->version) {
        char *esc = g_strescape(log->version, nullptr);
        monitor_printf(mon, "[ firmware version: %s ]\n", esc);
        g_free(esc);
    }
    gsize len = 0;
    guchar *text = g_base64_decode(log->log, &len);
    print_escaped(mon, (const char *)text, len, "\r\n");
    monitor_printf(mon, "\n");
    g_free(text);
    yapi_free_FirmwareLog(log);
}

static void firmware_log_register(void)
{
    monitor_register_hmp("firmware-log", true, hmp_info_firmware_log);
}

type_init(firmware_log_register)
