// Random-number backends: a device asks for bytes and is called back with
// them, possibly later. "rng-builtin" uses the engine's guest random source.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "yom/object.h"

#define TYPE_RNG_BACKEND "rng-backend"
#define TYPE_RNG_BUILTIN "rng-builtin"

typedef struct RngBackend RngBackend;
typedef struct RngRequest RngRequest;
typedef void (EntropyReceiveFunc)(void *opaque, const void *data, size_t size);

struct RngRequest {
    EntropyReceiveFunc *receive_entropy;
    uint8_t *data;
    void *opaque;
    size_t offset;
    size_t size;
    RngRequest *next;
};

typedef struct RngBackendClass {
    ObjectClass parent_class;
    void (*request_entropy)(RngBackend *s, RngRequest *req);
    void (*opened)(RngBackend *s, Error **errp);
} RngBackendClass;

struct RngBackend {
    Object parent;
    bool opened;
    RngRequest *requests;  // first in, first out
};

YOM_DECLARE_CHECKERS(RngBackend, RngBackendClass, RNG_BACKEND, TYPE_RNG_BACKEND)

void rng_backend_request_entropy(RngBackend *s, size_t size, EntropyReceiveFunc *receive_entropy,
                                 void *opaque);
void rng_backend_cancel_requests(RngBackend *s, EntropyReceiveFunc *receive_entropy,
                                 void *opaque);
void rng_backend_finalize_request(RngBackend *s, RngRequest *req);
