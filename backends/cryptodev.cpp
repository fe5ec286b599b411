// The crypto device backend base: clients, counting, throttling, listing.
#include "backends/cryptodev.h"

#include <glib.h>
#include <string.h>

#include "util/aio.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-cryptodev.h"
#include "yapi/yapi-types-cryptodev.h"
#include "yom/object-interfaces.h"

// Fronts the concrete crypto backends: session calls go straight to optional class hooks, while
// operations are first counted by kind and may be held back by a rate limit. An operation enters
// through cryptodev_backend_crypto_operation, which either counts and dispatches it at once or
// appends it to opinfos; the throttle timer callback later drains that list with the same
// count-then-dispatch steps. Completion allocates the counters according to the service mask, and
// an operation whose counters are absent is refused. The throttle property setters also create and
// destroy the timers. Client records live in one global list, kept apart from the per-backend
// peers that the listing reads.
static CryptoDevBackendClient *crypto_clients;

// Appends at the tail by walking the address of each next pointer, so an empty list needs no
// special case: pp then still points at the list head itself. The record comes back zeroed,
// leaving type, queue_index and info_str for the caller to fill in.
CryptoDevBackendClient *cryptodev_backend_new_client(void)
{
    CryptoDevBackendClient *cc = g_new0(CryptoDevBackendClient, 1);
    CryptoDevBackendClient **pp = &crypto_clients;
    while (*pp) {
        pp = &(*pp)->next;
    }
    *pp = cc;
    return cc;
}

// Unlinks and frees the record together with its info_str. cc must not be NULL, as its fields are
// read; a record that is not in the list is still freed.
void cryptodev_backend_free_client(CryptoDevBackendClient *cc)
{
    for (CryptoDevBackendClient **pp = &crypto_clients; *pp; pp = &(*pp)->next) {
        // pp addresses whichever pointer leads to cc, the head or a predecessor's next, so one
        // assignment unlinks it in both cases.
        if (*pp == cc) {
            *pp = cc->next;
            break;
        }
    }
    g_free(cc->info_str);
    g_free(cc);
}

// Runs the backend's own hook first, while the counters still exist, then drops them. Finalize
// calls this as well, so it can run twice on one object and the hook has to tolerate that.
void cryptodev_backend_cleanup(CryptoDevBackend *backend, Error **errp)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (bc->cleanup) {
        bc->cleanup(backend, errp);
    }
    g_free(backend->sym_stat);
    g_free(backend->asym_stat);
    // Clearing the pointers makes a second cleanup free NULL, which g_free ignores, and makes
    // cryptodev_backend_account refuse operations that arrive afterwards.
    backend->sym_stat = NULL;
    backend->asym_stat = NULL;
}

// Without a hook the refusal comes back only as the return value and cb is not called, so the
// caller has to check the result instead of waiting for a completion.
int cryptodev_backend_create_session(CryptoDevBackend *backend,
                                     CryptoDevBackendSessionInfo *sess_info, uint32_t queue_index,
                                     CryptoDevCompletionFunc cb, void *opaque)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (bc->create_session) {
        return bc->create_session(backend, sess_info, queue_index, cb, opaque);
    }
    return CRYPTODEV_NOTSUPP;
}

// Follows the same contract as session creation: a missing hook yields CRYPTODEV_NOTSUPP and
// leaves cb uncalled.
int cryptodev_backend_close_session(CryptoDevBackend *backend, uint64_t session_id,
                                    uint32_t queue_index, CryptoDevCompletionFunc cb,
                                    void *opaque)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (bc->close_session) {
        return bc->close_session(backend, session_id, queue_index, cb, opaque);
    }
    return CRYPTODEV_NOTSUPP;
}

// Hands the request to the backend's do_op. Both callers count the request and charge it to the
// throttle before coming here.
static int cryptodev_backend_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(backend);
    if (bc->do_op) {
        return bc->do_op(backend, op_info);
    }
    return CRYPTODEV_NOTSUPP;
}

// Adds the request to the counters and returns its source length, which the callers charge to the
// throttle. A negative result means the request must not be dispatched. For example, a symmetric
// request with op_code 0 and src_len 16 raises encrypt_ops by 1 and encrypt_bytes by 16, and
// returns 16.
static int cryptodev_backend_account(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    if (op_info->algtype == CRYPTODEV_ALG_ASYM) {
        CryptoDevBackendAsymOpInfo *asym = op_info->u.asym_op_info;
        int len = (int)asym->src_len;
        // The counters exist only if the akcipher service bit was set at completion, so a NULL
        // pointer doubles as the test for a service this backend does not offer.
        if (!backend->asym_stat) {
            error_report("cryptodev: Unexpected asym operation");
            return CRYPTODEV_NOTSUPP;
        }
        switch (op_info->op_code) {
        case 0x400:
            backend->asym_stat->encrypt_ops++;
            backend->asym_stat->encrypt_bytes += len;
            break;
        case 0x401:
            backend->asym_stat->decrypt_ops++;
            backend->asym_stat->decrypt_bytes += len;
            break;
        case 0x402:
            backend->asym_stat->sign_ops++;
            backend->asym_stat->sign_bytes += len;
            break;
        case 0x403:
            backend->asym_stat->verify_ops++;
            backend->asym_stat->verify_bytes += len;
            break;
        default:
            // An unknown code leaves before any counter changes, so refused requests do not show
            // up in the statistics.
            return CRYPTODEV_NOTSUPP;
        }
        return len;
    }
    if (op_info->algtype == CRYPTODEV_ALG_SYM) {
        CryptoDevBackendSymOpInfo *sym = op_info->u.sym_op_info;
        int len = (int)sym->src_len;
        // Same test as on the asymmetric side, here tied to the cipher service bit.
        if (!backend->sym_stat) {
            error_report("cryptodev: Unexpected sym operation");
            return CRYPTODEV_NOTSUPP;
        }
        switch (op_info->op_code) {
        case 0:
            backend->sym_stat->encrypt_ops++;
            backend->sym_stat->encrypt_bytes += len;
            break;
        case 1:
            backend->sym_stat->decrypt_ops++;
            backend->sym_stat->decrypt_bytes += len;
            break;
        default:
            return CRYPTODEV_NOTSUPP;
        }
        return len;
    }
    error_report("Unsupported cryptodev alg type: %u", op_info->algtype);
    return CRYPTODEV_NOTSUPP;
}

// Drains deferred requests from the head until the list is empty or the throttle asks for another
// wait. It runs from the timer, and is also called directly when throttling is switched off; then
// throttle_enabled is false and the whole list goes out in one call.
static void cryptodev_backend_throttle_timer_cb(void *opaque)
{
    CryptoDevBackend *backend = (CryptoDevBackend *)opaque;
    while (backend->opinfos) {
        CryptoDevBackendOpInfo *op_info = backend->opinfos;
        // The request is unlinked before its callback or do_op runs, and it is not touched after
        // either of them. The head is read afresh on each pass, so requests appended in the
        // meantime are picked up too.
        backend->opinfos = op_info->next;
        op_info->next = NULL;
        int ret = cryptodev_backend_account(backend, op_info);
        if (ret < 0) {
            // The submitter was already told 0 when the request was deferred, so a counting
            // failure can reach it only through the callback.
            op_info->cb(op_info->opaque, ret);
            continue;
        }
        throttle_account(&backend->ts, THROTTLE_WRITE, (uint64_t)ret);
        cryptodev_backend_operation(backend, op_info);
        // The limit is checked after each dispatch, so at least one request leaves per run if any
        // can be counted. With three queued and a wait demanded after the first, the other two
        // stay in order for the next timer run.
        if (throttle_enabled(&backend->tc) &&
            throttle_schedule_timer(&backend->ts, &backend->tt, THROTTLE_WRITE)) {
            break;
        }
    }
}

// Counts and dispatches the request now, or queues it if the throttle demands a wait. A return of
// 0 for a queued request means accepted, not finished; the backend keeps the pointer, so op_info
// must stay valid until it is dispatched or its callback reports a failure.
int cryptodev_backend_crypto_operation(CryptoDevBackend *backend, CryptoDevBackendOpInfo *op_info)
{
    if (throttle_enabled(&backend->tc)) {
        // The timer call comes first so that it is made even when requests are already waiting. A
        // non-empty list forces queueing even if the throttle would let this request through;
        // otherwise it would overtake older ones.
        if (throttle_schedule_timer(&backend->ts, &backend->tt, THROTTLE_WRITE) ||
            backend->opinfos) {
            // The request becomes the new tail, so a stale next pointer would attach unrelated
            // requests to the list. Counting is left to the drain, which keeps a deferred request
            // from being counted twice.
            op_info->next = NULL;
            CryptoDevBackendOpInfo **pp = &backend->opinfos;
            while (*pp) {
                pp = &(*pp)->next;
            }
            *pp = op_info;
            return 0;
        }
    }
    int ret = cryptodev_backend_account(backend, op_info);
    // Zero is a valid length, so only negative values count as failure. Here the error is returned
    // directly and the callback is not used.
    if (ret < 0) {
        return ret;
    }
    throttle_account(&backend->ts, THROTTLE_WRITE, (uint64_t)ret);
    return cryptodev_backend_operation(backend, op_info);
}

// The flag is what blocks deletion: while it is true, cryptodev_backend_can_be_deleted refuses to
// let the object go.
void cryptodev_backend_set_used(CryptoDevBackend *backend, bool used)
{
    backend->is_used = used;
}

bool cryptodev_backend_is_used(CryptoDevBackend *backend)
{
    return backend->is_used;
}

void cryptodev_backend_set_ready(CryptoDevBackend *backend, bool ready)
{
    backend->ready = ready;
}

bool cryptodev_backend_is_ready(CryptoDevBackend *backend)
{
    return backend->ready;
}

// ---------------------------------------------------------------------------
// Properties

static void cryptodev_backend_get_queues(Object *obj, Visitor *v, const char *name, void *opaque,
                                         Error **errp)
{
    uint32_t value = CRYPTODEV_BACKEND(obj)->conf.queues;
    visit_type_uint32(v, name, &value, errp);
}

// Parses into a local first, so a failed parse or a zero leaves the configured count unchanged.
static void cryptodev_backend_set_queues(Object *obj, Visitor *v, const char *name, void *opaque,
                                         Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (!value) {
        error_setg(errp, "Property '%s.%s' doesn't take value '%u'", object_get_typename(obj),
                   name, value);
        return;
    }
    CRYPTODEV_BACKEND(obj)->conf.queues = value;
}

// Changes the average of one bucket and keeps the timers in step with whether any limit remains.
// Suppose both limits are 0: setting bps creates the timers, setting ops then only reloads the
// configuration, clearing bps reloads it again, and clearing ops destroys the timers and releases
// the queue.
static void cryptodev_backend_set_throttle(CryptoDevBackend *backend, int field, uint64_t value,
                                           Error **errp)
{
    uint64_t old = backend->tc.buckets[field].avg;
    // Must be sampled before the bucket changes, since it tells a first limit, which needs timers,
    // from a change to a running one.
    bool enabled = throttle_enabled(&backend->tc);
    if (old == value) {
        return;
    }
    backend->tc.buckets[field].avg = value;
    if (!throttle_enabled(&backend->tc)) {
        // With the timers gone nothing would wake the deferred requests, so they are drained here
        // at once.
        throttle_timers_destroy(&backend->tt);
        cryptodev_backend_throttle_timer_cb(backend);
        return;
    }
    // Validation precedes any timer work, so a rejected value only needs the old average put back.
    if (!throttle_is_valid(&backend->tc, errp)) {
        backend->tc.buckets[field].avg = old;
        return;
    }
    if (!enabled) {
        throttle_init(&backend->ts);
        throttle_timers_init(&backend->tt, yavo_get_aio_context(), YAVO_CLOCK_REALTIME, NULL,
                             cryptodev_backend_throttle_timer_cb, backend);
    }
    // Reached for a first limit and for later changes alike, because ts works from the
    // configuration loaded here and not from tc directly.
    throttle_config(&backend->ts, YAVO_CLOCK_REALTIME, &backend->tc);
}

static void cryptodev_backend_get_bps(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    uint64_t value = CRYPTODEV_BACKEND(obj)->tc.buckets[THROTTLE_BPS_TOTAL].avg;
    visit_type_uint64(v, name, &value, errp);
}

// Shares its update path with the ops setter; the two differ only in the bucket they pass.
static void cryptodev_backend_set_bps(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) {
        return;
    }
    cryptodev_backend_set_throttle(CRYPTODEV_BACKEND(obj), THROTTLE_BPS_TOTAL, value, errp);
}

static void cryptodev_backend_get_ops(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    uint64_t value = CRYPTODEV_BACKEND(obj)->tc.buckets[THROTTLE_OPS_TOTAL].avg;
    visit_type_uint64(v, name, &value, errp);
}

static void cryptodev_backend_set_ops(Object *obj, Visitor *v, const char *name, void *opaque,
                                      Error **errp)
{
    uint64_t value;
    if (!visit_type_uint64(v, name, &value, errp)) {
        return;
    }
    cryptodev_backend_set_throttle(CRYPTODEV_BACKEND(obj), THROTTLE_OPS_TOTAL, value, errp);
}

// ---------------------------------------------------------------------------
// Lifecycle

static void cryptodev_backend_complete(UserCreatable *uc, Error **errp)
{
    // Makes errp safe to dereference below even if the caller passed NULL.
    ERRP_GUARD();
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(uc);
    CryptoDevBackendClass *bc = CRYPTODEV_BACKEND_GET_CLASS(uc);
    backend->opinfos = NULL;
    if (bc->init) {
        bc->init(backend, errp);
        if (*errp) {
            return;
        }
    }
    // Read after the hook, so services that init writes into the mask are taken into account. A
    // mask of 0x11, bits 0 and 4, gets both sets of counters; 0x01 gets only the symmetric set.
    uint32_t services = backend->conf.crypto_services;
    if (services & (1u << CRYPTODEV_SERVICE_CIPHER)) {
        backend->sym_stat = g_new0(CryptodevBackendSymStat, 1);
    }
    if (services & (1u << CRYPTODEV_SERVICE_AKCIPHER)) {
        backend->asym_stat = g_new0(CryptodevBackendAsymStat, 1);
    }
}

static bool cryptodev_backend_can_be_deleted(UserCreatable *uc, Error **errp)
{
    if (cryptodev_backend_is_used(CRYPTODEV_BACKEND(uc))) {
        error_setg(errp, "Cannot delete cryptodev backend '%s' that is in use",
                   object_get_canonical_path_component(OBJECT(uc)));
        return false;
    }
    return true;
}

// Sets defaults before any property is applied. The throttle setters compare against the old
// averages in tc, so it has to be initialised here and not at completion.
static void cryptodev_backend_instance_init(Object *obj)
{
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    backend->conf.queues = 1;
    throttle_config_init(&backend->tc);
}

static void cryptodev_backend_finalize(Object *obj)
{
    CryptoDevBackend *backend = CRYPTODEV_BACKEND(obj);
    cryptodev_backend_cleanup(backend, NULL);
    // The timers exist exactly while a limit is configured, so the configuration decides whether
    // there is anything to destroy.
    if (throttle_enabled(&backend->tc)) {
        throttle_timers_destroy(&backend->tt);
    }
}

// Installs the completion and deletion checks for user-created objects and registers the
// properties on the class, so derived backend types inherit them.
static void cryptodev_backend_class_init(ObjectClass *oc, void *data)
{
    UserCreatableClass *ucc = USER_CREATABLE_CLASS(oc);
    ucc->complete = cryptodev_backend_complete;
    ucc->prepare_delete = cryptodev_backend_can_be_deleted;
    object_class_property_add(oc, "queues", "uint32", cryptodev_backend_get_queues,
                              cryptodev_backend_set_queues, NULL, NULL);
    object_class_property_add(oc, "throttle-bps", "uint64", cryptodev_backend_get_bps,
                              cryptodev_backend_set_bps, NULL, NULL);
    object_class_property_add(oc, "throttle-ops", "uint64", cryptodev_backend_get_ops,
                              cryptodev_backend_set_ops, NULL, NULL);
}

// ---------------------------------------------------------------------------
// Listing

static int cryptodev_backend_query(Object *obj, void *data)
{
    YCryptodevInfoList **infolist = (YCryptodevInfoList **)data;
    CryptoDevBackend *backend = (CryptoDevBackend *)object_dynamic_cast(obj, TYPE_CRYPTODEV_BACKEND);
    if (!backend) {
        return 0;
    }
    YCryptodevInfo *info = g_new0(YCryptodevInfo, 1);
    info->id = g_strdup(object_get_canonical_path_component(obj));
    uint32_t services = backend->conf.crypto_services;
    // Prepending from the lowest bit leaves the highest first.
    for (int i = 0; i < Y_CRYPTODEV_BACKEND_SERVICE_TYPE__MAX; i++) {
        // With bits 0 and 4 set, the list holds 4 and then 0.
        if (services & (1u << i)) {
            YCryptodevBackendServiceTypeList *node = g_new0(YCryptodevBackendServiceTypeList, 1);
            node->value = (YCryptodevBackendServiceType)i;
            node->next = info->service;
            info->service = node;
        }
    }
    for (uint32_t i = 0; i < backend->conf.queues; i++) {
        CryptoDevBackendClient *cc = backend->conf.peers[i];
        // A queue without an attached client has a NULL slot and gets no entry.
        if (!cc) {
            continue;
        }
        YCryptodevBackendClient *client = g_new0(YCryptodevBackendClient, 1);
        client->queue = cc->queue_index;
        client->type = (YCryptodevBackendType)cc->type;
        YCryptodevBackendClientList *node = g_new0(YCryptodevBackendClientList, 1);
        node->value = client;
        // Prepending reverses the order here too: clients on slots 0 and 1 are listed with slot 1
        // first.
        node->next = info->client;
        info->client = node;
    }
    YCryptodevInfoList *node = g_new0(YCryptodevInfoList, 1);
    node->value = info;
    node->next = *infolist;
    *infolist = node;
    return 0;
}

// Returns a list owned by the caller, or NULL if there are no backends. errp is never set here.
YCryptodevInfoList *ymp_query_cryptodev(Error **errp)
{
    YCryptodevInfoList *list = NULL;
    object_child_foreach(object_get_objects_root(), cryptodev_backend_query, &list);
    return list;
}

// Renders the query result as text, one line per backend followed by an indented line per client.
// No backends gives an empty string, not NULL.
char *cryptodev_info_text(void)
{
    YCryptodevInfoList *il = ymp_query_cryptodev(&error_abort);
    GString *out = g_string_new("");
    for (YCryptodevInfoList *it = il; it; it = it->next) {
        YCryptodevInfo *info = it->value;
        g_string_append_printf(out, "%s: service=[", info->id);
        for (YCryptodevBackendServiceTypeList *s = info->service; s; s = s->next) {
            // The bar follows each name except the last, so services 4 and 0 print as two names
            // with one bar between them, and an empty mask prints as "service=[]".
            g_string_append_printf(out, "%s%s", YCryptodevBackendServiceType_lookup.array[s->value],
                                   s->next ? "|" : "");
        }
        g_string_append(out, "]\n");
        for (YCryptodevBackendClientList *c = info->client; c; c = c->next) {
            g_string_append_printf(out, "    queue %u: type=%s\n", c->value->queue,
                                   YCryptodevBackendType_lookup.array[c->value->type]);
        }
    }
    // The names and ids were copied into the buffer, so the list can go before the text is
    // returned.
    yapi_free_YCryptodevInfoList(il);
    // Passing false frees only the GString wrapper and hands its character buffer to the caller.
    return g_string_free(out, false);
}

// The empty entry ends the list.
static const InterfaceRef cryptodev_ifaces[] = {{TYPE_USER_CREATABLE}, {}};

static const TypeDescriptor cryptodev_backend_info = {
    .name = TYPE_CRYPTODEV_BACKEND,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(CryptoDevBackend),
    .instance_init = cryptodev_backend_instance_init,
    .instance_finalize = cryptodev_backend_finalize,
    .class_size = sizeof(CryptoDevBackendClass),
    .class_init = cryptodev_backend_class_init,
    .interfaces = cryptodev_ifaces,
};

static void cryptodev_backend_register_types(void)
{
    type_register_static(&cryptodev_backend_info);
}

type_init(cryptodev_backend_register_types)

// ---------------------------------------------------------------------------
// vhost acceleration is not available on this host.

CryptoDevBackendVhost *cryptodev_vhost_init(CryptoDevBackendVhostOptions *options)
{
    return NULL;
}

uint64_t cryptodev_vhost_get_max_queues(CryptoDevBackendVhost *crypto)
{
    return 0;
}

void cryptodev_vhost_cleanup(CryptoDevBackendVhost *crypto)
{
}

CryptoDevBackendVhost *cryptodev_get_vhost(CryptoDevBackendClient *cc, CryptoDevBackend *b,
                                           uint16_t queue)
{
    return NULL;
}

// Fails unconditionally, so a caller cannot mistake the stub for a started vhost device.
int cryptodev_vhost_start(void *dev, int total_queues)
{
    return -1;
}

void cryptodev_vhost_stop(void *dev, int total_queues)
{
}

void cryptodev_vhost_virtqueue_mask(void *dev, int queue, int idx, bool mask)
{
}

bool cryptodev_vhost_virtqueue_pending(void *dev, int queue, int idx)
{
    return false;
}
