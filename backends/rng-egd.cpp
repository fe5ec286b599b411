// rng-egd: entropy from an external daemon over a character device, with
// the EGD protocol's blocking-read command.
#include <glib.h>
#include <string.h>

#include "backends/rng.h"
#include "chardev/char.h"
#include "util/module.h"

// Fetches random bytes from a daemon behind a character device. The base type calls
// rng_egd_request_entropy, which just sends commands, and then queues the request. The answer
// arrives later: the character device asks rng_egd_chr_can_read how much is wanted and passes the
// bytes to rng_egd_chr_read, which fills the queued requests in order. The chardev property names
// the device, which rng_egd_opened looks up and attaches.
#define TYPE_RNG_EGD "rng-egd"

typedef struct RngEgd {
    RngBackend parent;
    CharFrontend chr;
    char *chr_name;
} RngEgd;

#define RNG_EGD(obj) OBJECT_CHECK(RngEgd, (obj), TYPE_RNG_EGD)

static void rng_egd_request_entropy(RngBackend *b, RngRequest *req)
{
    RngEgd *s = RNG_EGD(b);
    size_t size = req->size;
    while (size > 0) {
        uint8_t header[2];
        // The count is one byte, so large requests are split: 600 bytes are asked for as 255, 255
        // and 90.
        uint8_t len = (uint8_t)(size < 255 ? size : 255);
        // EGD blocking read: command 2, then the count.
        header[0] = 0x02;
        header[1] = len;
        yavo_chr_fe_write_all(&s->chr, header, sizeof(header));
        size -= len;
    }
}

static int rng_egd_chr_can_read(void *opaque)
{
    RngEgd *s = RNG_EGD(opaque);
    int size = 0;
    // Asks for what is still missing and no more. With 64 bytes wanted and 10 received, plus a
    // fresh 32-byte request, the result is 54 + 32 = 86; with no requests it is 0.
    for (RngRequest *req = s->parent.requests; req; req = req->next) {
        size += (int)(req->size - req->offset);
    }
    return size;
}

static void rng_egd_chr_read(void *opaque, const uint8_t *buf, int size)
{
    RngEgd *s = RNG_EGD(opaque);
    size_t buf_offset = 0;
    // Bytes fill the oldest request first. With 4 and 8 bytes missing, a read of 6 completes the
    // first and leaves the second 6 short.
    while (size > 0 && s->parent.requests) {
        RngRequest *req = s->parent.requests;
        size_t len = MIN((size_t)size, req->size - req->offset);
        memcpy(req->data + req->offset, buf + buf_offset, len);
        buf_offset += len;
        req->offset += len;
        size -= (int)len;
        if (req->offset == req->size) {
            // The callback comes first because finalizing frees the data.
            req->receive_entropy(req->opaque, req->data, req->size);
            rng_backend_finalize_request(&s->parent, req);
        }
    }
}

static void rng_egd_opened(RngBackend *b, Error **errp)
{
    RngEgd *s = RNG_EGD(b);
    if (s->chr_name == NULL) {
        error_setg(errp, "Parameter '%s' expects %s", "chardev", "a valid character device");
        return;
    }
    Chardev *chr = yavo_chr_find(s->chr_name);
    if (chr == NULL) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", s->chr_name);
        return;
    }
    if (!yavo_chr_fe_init(&s->chr, chr, errp)) {
        return;
    }
    yavo_chr_fe_set_handlers(&s->chr, rng_egd_chr_can_read, rng_egd_chr_read, NULL, NULL, s, NULL,
                             true);
}

static void rng_egd_set_chardev(Object *obj, const char *value, Error **errp)
{
    RngBackend *b = RNG_BACKEND(obj);
    RngEgd *s = RNG_EGD(b);
    // By then the handlers are attached to the device found under the old name.
    if (b->opened) {
        error_setg(errp, "Property 'chardev' can no longer be set");
    } else {
        g_free(s->chr_name);
        s->chr_name = g_strdup(value);
    }
}

static char *rng_egd_get_chardev(Object *obj, Error **errp)
{
    RngEgd *s = RNG_EGD(obj);
    // Reports the attached device, so the result is NULL until one has been attached, even if a
    // name was set.
    Chardev *chr = yavo_chr_fe_get_driver(&s->chr);
    if (chr && chr->label) {
        return g_strdup(chr->label);
    }
    return NULL;
}

static void rng_egd_finalize(Object *obj)
{
    RngEgd *s = RNG_EGD(obj);
    // Detaches from the device, whose handlers were given s as their opaque pointer, before the
    // object goes away.
    yavo_chr_fe_deinit(&s->chr, false);
    g_free(s->chr_name);
}

static void rng_egd_class_init(ObjectClass *klass, void *data)
{
    RngBackendClass *rbc = RNG_BACKEND_CLASS(klass);
    rbc->request_entropy = rng_egd_request_entropy;
    rbc->opened = rng_egd_opened;
    object_class_property_add_str(klass, "chardev", rng_egd_get_chardev, rng_egd_set_chardev);
}

static const TypeDescriptor rng_egd_info = {
    .name = TYPE_RNG_EGD,
    .parent = TYPE_RNG_BACKEND,
    .instance_size = sizeof(RngEgd),
    .instance_finalize = rng_egd_finalize,
    .class_init = rng_egd_class_init,
};

static void register_types(void)
{
    type_register_static(&rng_egd_info);
}

type_init(register_types)
