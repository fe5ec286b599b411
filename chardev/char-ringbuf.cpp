// The null backend and the ring buffer (with its "memory" alias).
#include <string.h>

#include "chardev/char.h"
#include "util/base64.h"
#include "util/error.h"
#include "util/option.h"

// Registers a null device, whose class sets nothing but an open function, and a device that keeps
// the latest bytes written to it in a fixed buffer. Writing advances prod and reading advances
// cons; their distance is the unread amount, and a write that would push it past the buffer size
// drops the oldest bytes. Two command functions find the device by name and use the same write and
// read code, with optional base64 on the way in or out.
#define TYPE_CHARDEV_NULL "chardev-null"
#define TYPE_CHARDEV_RINGBUF "chardev-ringbuf"
#define TYPE_CHARDEV_MEMORY "chardev-memory"

namespace {

void null_chr_open(Chardev *, ChardevBackend *, bool *be_opened, Error **) { *be_opened = false; }

void null_class_init(ObjectClass *oc, void *) { CHARDEV_CLASS(oc)->open = null_chr_open; }

struct RingBufChardev {
    Chardev parent;
    // A power of two, enforced by open, so that size - 1 works as an index mask.
    size_t size;
    // prod and cons count bytes since open and are masked only when indexing. That keeps a full
    // ring (difference equal to size) distinct from an empty one (difference zero).
    uint64_t prod;
    uint64_t cons;
    uint8_t *cbuf;
};

RingBufChardev *RINGBUF(void *obj) { return OBJECT_CHECK(RingBufChardev, obj, TYPE_CHARDEV_RINGBUF); }

int ringbuf_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF(chr);
    if (!buf || len < 0) {
        return -1;
    }
    for (int i = 0; i < len; i++) {
        d->cbuf[d->prod++ & (d->size - 1)] = buf[i];
        // With size 4, writing abcdef leaves prod at 6, cons at 2 and efcd in memory, so the next
        // read returns cdef.
        if (d->prod - d->cons > d->size) {
            d->cons = d->prod - d->size;
        }
    }
    return len;
}

// Takes chr_write_lock itself, so the caller must not hold it. Returns the number of bytes copied,
// which is 0 for an empty ring.
int ringbuf_chr_read(Chardev *chr, uint8_t *buf, int len)
{
    RingBufChardev *d = RINGBUF(chr);
    pthread_mutex_lock(&chr->chr_write_lock);
    int i;
    for (i = 0; i < len && d->cons != d->prod; i++) {
        buf[i] = d->cbuf[d->cons++ & (d->size - 1)];
    }
    pthread_mutex_unlock(&chr->chr_write_lock);
    return i;
}

void ringbuf_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevRingbuf *opts = backend->u.ringbuf.data;
    RingBufChardev *d = RINGBUF(chr);
    // Tested before the cast below, which would turn a negative size into a huge unsigned one.
    if (opts->has_size && opts->size <= 0) {
        error_setg(errp, "size of ringbuf chardev must be power of two");
        return;
    }
    d->size = opts->has_size ? (size_t)opts->size : 65536;
    // A power of two shares no bit with its predecessor: 1024 & 1023 is 0, while 1000 & 999 is 992
    // and is refused.
    if (d->size & (d->size - 1)) {
        error_setg(errp, "size of ringbuf chardev must be power of two");
        return;
    }
    d->prod = d->cons = 0;
    d->cbuf = (uint8_t *)g_try_malloc0(d->size);
    if (!d->cbuf) {
        error_setg(errp, "Cannot allocate a ring buffer of %zu bytes", d->size);
        return;
    }
}

void ringbuf_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **)
{
    backend->type = CHARDEV_BACKEND_KIND_RINGBUF;
    ChardevRingbuf *r = backend->u.ringbuf.data = g_new0(ChardevRingbuf, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)r);
    // A missing size and size=0 both leave has_size false, and open then uses 65536 bytes.
    uint64_t val = yavo_opt_get_size(opts, "size", 0);
    if (val != 0) {
        r->has_size = true;
        r->size = (int64_t)val;
    }
}

// g_free accepts null, so a device whose buffer could not be allocated can be finalized too.
void ringbuf_finalize(Object *obj) { g_free(RINGBUF(obj)->cbuf); }

void ringbuf_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = ringbuf_chr_parse;
    cc->open = ringbuf_chr_open;
    cc->chr_write = ringbuf_chr_write;
}

const TypeDescriptor ringbuf_types[] = {
    {
        .name = TYPE_CHARDEV_NULL,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(Chardev),
        .class_size = sizeof(ChardevClass),
        .class_init = null_class_init,
    },
    {
        .name = TYPE_CHARDEV_RINGBUF,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(RingBufChardev),
        .instance_finalize = ringbuf_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = ringbuf_class_init,
    },
    {
        .name = TYPE_CHARDEV_MEMORY,
        .parent = TYPE_CHARDEV_RINGBUF,
        .instance_size = sizeof(RingBufChardev),
        .class_size = sizeof(ChardevClass),
    },
};

Chardev *find_ringbuf(const char *device, Error **errp)
{
    Chardev *chr = yavo_chr_find(device);
    if (!chr) {
        error_setg(errp, "Device '%s' not found", device);
        return nullptr;
    }
    // Tested before the callers cast the device, so that naming another kind of device gives an
    // ordinary error.
    if (!CHARDEV_IS_TYPE(chr, TYPE_CHARDEV_RINGBUF)) {
        error_setg(errp, "%s is not a ringbuf device", device);
        return nullptr;
    }
    return chr;
}

}  // namespace

DEFINE_TYPES(ringbuf_types)

void ymp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format, Error **errp)
{
    Chardev *chr = find_ringbuf(device, errp);
    if (!chr) {
        return;
    }
    const uint8_t *write_data;
    // Owns the base64 result and stays null for plain text, so the single g_free at the end fits
    // both cases.
    uint8_t *decoded = nullptr;
    size_t write_count;
    if (has_format && format == DATA_FORMAT_BASE64) {
        decoded = ybase64_decode(data, strlen(data), &write_count, errp);
        if (!decoded) {
            return;
        }
        write_data = decoded;
    } else {
        write_data = (const uint8_t *)data;
        write_count = strlen(data);
    }
    if (ringbuf_chr_write(chr, write_data, (int)write_count) < 0) {
        error_setg(errp, "Failed to write to device %s", device);
    }
    g_free(decoded);
}

char *ymp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format, Error **errp)
{
    Chardev *chr = find_ringbuf(device, errp);
    if (!chr) {
        return nullptr;
    }
    if (size <= 0) {
        error_setg(errp, "size must be greater than zero");
        return nullptr;
    }
    RingBufChardev *d = RINGBUF(chr);
    uint64_t avail = d->prod - d->cons;
    // Allocation follows what is held, not what was asked for: a request for 1000000 bytes with 10
    // unread allocates 11, including the terminator.
    size_t count = (uint64_t)size < avail ? (size_t)size : (size_t)avail;
    uint8_t *read_data = (uint8_t *)g_malloc(count + 1);
    int n = ringbuf_chr_read(chr, read_data, (int)count);
    if (has_format && format == DATA_FORMAT_BASE64) {
        char *b64 = g_base64_encode(read_data, (size_t)n);
        g_free(read_data);
        return b64;
    }
    read_data[n] = '\0';
    return (char *)read_data;
}

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_ringbuf(void) {}
