// The random-number backend base and rng-builtin.
#include "backends/rng.h"

#include <glib.h>

#include "util/guest-random.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yom/object-interfaces.h"

// Queues requests for random bytes and answers them through callbacks. rng_backend_request_entropy
// creates a request, lets the subclass start the work and appends the request to the list; the
// subclass later fills the data, calls receive_entropy and drops the request with
// rng_backend_finalize_request. The builtin type does this in a bottom half, using the guest
// random generator. The backend owns its requests and their buffers, so a receiver must copy what
// it wants to keep.
#define RNG_REQUEST_MAX 65536

void rng_backend_request_entropy(RngBackend *s, size_t size, EntropyReceiveFunc *receive_entropy,
                                 void *opaque)
{
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);
    // Without the hook no request is made and the callback does not run.
    if (!k->request_entropy) {
        return;
    }
    RngRequest *req = g_new0(RngRequest, 1);
    req->receive_entropy = receive_entropy;
    req->opaque = opaque;
    // A longer request is cut: 100000 bytes become 65536, and the callback is told the smaller
    // size.
    req->size = size < RNG_REQUEST_MAX ? size : RNG_REQUEST_MAX;
    // g_malloc(0) gives NULL, so an empty request gets one byte to keep data a valid pointer.
    req->data = (uint8_t *)g_malloc(req->size ? req->size : 1);
    // The request is not on the list yet, so the hook must not finish it here: finalizing would
    // free it and the code below would then link freed memory.
    k->request_entropy(s, req);
    RngRequest **pp = &s->requests;
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = req;
}

static void rng_backend_free_request(RngRequest *req)
{
    g_free(req->data);
    g_free(req);
}

void rng_backend_finalize_request(RngBackend *s, RngRequest *req)
{
    // pp points at the link itself, so removing the head needs no case of its own.
    for (RngRequest **pp = &s->requests; *pp; pp = &(*pp)->next) {
        if (*pp == req) {
            *pp = req->next;
            break;
        }
    }
    rng_backend_free_request(req);
}

void rng_backend_cancel_requests(RngBackend *s, EntropyReceiveFunc *receive_entropy,
                                 void *opaque)
{
    for (RngRequest **pp = &s->requests; *pp;) {
        RngRequest *req = *pp;
        // Both must match, so users sharing one callback are told apart by opaque. The callback is
        // not run for a cancelled request.
        if (req->receive_entropy == receive_entropy && req->opaque == opaque) {
            *pp = req->next;
            rng_backend_free_request(req);
        } else {
            pp = &req->next;
        }
    }
}

static bool rng_backend_prop_get_opened(Object *obj, Error **errp)
{
    return RNG_BACKEND(obj)->opened;
}

static void rng_backend_complete(UserCreatable *uc, Error **errp)
{
    RngBackend *s = RNG_BACKEND(uc);
    RngBackendClass *k = RNG_BACKEND_GET_CLASS(s);
    // errp may be NULL, so a local error tells whether the hook failed; s->opened stays false in
    // that case.
    Error *local_err = NULL;
    if (k->opened) {
        k->opened(s, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
    }
    s->opened = true;
}

static void rng_backend_finalize(Object *obj)
{
    RngBackend *s = RNG_BACKEND(obj);
    while (s->requests) {
        RngRequest *req = s->requests;
        s->requests = req->next;
        rng_backend_free_request(req);
    }
}

static void rng_backend_class_init(ObjectClass *oc, void *data)
{
    USER_CREATABLE_CLASS(oc)->complete = rng_backend_complete;
    object_class_property_add_bool(oc, "opened", rng_backend_prop_get_opened, NULL);
}

// ---------------------------------------------------------------------------
// rng-builtin

typedef struct RngBuiltin {
    RngBackend parent;
    YAVOBH *bh;
} RngBuiltin;

#define RNG_BUILTIN(obj) OBJECT_CHECK(RngBuiltin, (obj), TYPE_RNG_BUILTIN)

static void rng_builtin_receive_entropy_bh(void *opaque)
{
    RngBuiltin *s = (RngBuiltin *)opaque;
    // One run drains the list, so several requests made before it need a single run.
    while (s->parent.requests) {
        RngRequest *req = s->parent.requests;
        yavo_guest_getrandom_nofail(req->data, req->size);
        req->receive_entropy(req->opaque, req->data, req->size);
        rng_backend_finalize_request(&s->parent, req);
    }
}

static void rng_builtin_request_entropy(RngBackend *b, RngRequest *req)
{
    RngBuiltin *s = RNG_BUILTIN(b);
    // Deferred because req joins the list after this hook returns; the bottom half finds it there.
    yavo_bh_schedule(s->bh);
}

static void rng_builtin_init(Object *obj)
{
    RngBuiltin *s = RNG_BUILTIN(obj);
    s->bh = yavo_bh_new_full(rng_builtin_receive_entropy_bh, s, "rng_builtin_receive_entropy_bh",
                             nullptr);
}

static void rng_builtin_finalize(Object *obj)
{
    // Keeps a scheduled run from touching the object after it is freed.
    yavo_bh_delete(RNG_BUILTIN(obj)->bh);
}

static void rng_builtin_class_init(ObjectClass *klass, void *data)
{
    RNG_BACKEND_CLASS(klass)->request_entropy = rng_builtin_request_entropy;
}

static const InterfaceRef rng_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeDescriptor rng_types[] = {
    {
        .name = TYPE_RNG_BACKEND,
        .parent = TYPE_OBJECT,
        .instance_size = sizeof(RngBackend),
        .instance_finalize = rng_backend_finalize,
        .abstract = true,
        .class_size = sizeof(RngBackendClass),
        .class_init = rng_backend_class_init,
        .interfaces = rng_ifaces,
    },
    {
        .name = TYPE_RNG_BUILTIN,
        .parent = TYPE_RNG_BACKEND,
        .instance_size = sizeof(RngBuiltin),
        .instance_init = rng_builtin_init,
        .instance_finalize = rng_builtin_finalize,
        .class_init = rng_builtin_class_init,
    },
};

DEFINE_TYPES(rng_types)
