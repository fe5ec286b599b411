// Driver registry, opening and closing nodes, child links and node names.
#include "block/throttle-groups.h"
#include "block/block_int.h"
#include "block/block-backend.h"
#include "block/drive.h"
#include "block/options.h"
#include "block/dirty-bitmap.h"
#include "block/activation.h"
#include "block/node-context.h"
#include "block/graph-lock.h"
#include "block/img-create.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <glib.h>

#include "block/drive.h"
#include "block/filename.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/transactions.h"
#include "yobject/block-ydict.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

// Graph changes run in the main loop outside coroutines, as the graph
// lock's writer. A coroutine (image creation inside a job) hands its change
// to a bottom half of the main loop and sleeps until it has run.
typedef struct GraphChange {
    // fn runs once, with opaque as its argument, under the write lock. co is the sleeping
    // coroutine to wake, and done tells it that the change has really run, as opposed to some
    // other wake-up.
    void (*fn)(void *);
    void *opaque;
    Coroutine *co;
    bool done;
} GraphChange;

static void graph_change_bh(void *opaque)
{
    GraphChange *g = (GraphChange *)opaque;
    // The lock is taken here and not in the coroutine, and given back before the wake-up, so the
    // coroutine goes on with no lock held.
    bdrv_graph_wrlock();
    g->fn(g->opaque);
    bdrv_graph_wrunlock();
    // The record lives on the coroutine's stack: nothing of it is read
    // once the flag is set.
    Coroutine *co = g->co;
    __atomic_store_n(&g->done, true, __ATOMIC_RELEASE);
    aio_co_wake(co);
}

static void run_graph_change(void (*fn)(void *), void *opaque)
{
    // Outside a coroutine the change runs at once. Either way fn has finished when this returns,
    // so callers can hand over pointers to their own locals.
    if (!yavo_in_coroutine()) {
        bdrv_graph_wrlock();
        fn(opaque);
        bdrv_graph_wrunlock();
        return;
    }
    GraphChange g = {fn, opaque, yavo_coroutine_self(), false};
    aio_bh_schedule_oneshot_full(yavo_get_aio_context(), graph_change_bh, &g, "graph_change_bh");
    // Yield even when the main loop was done first: its wake-up is on its
    // way and must find the coroutine asleep.
    do {
        yavo_coroutine_yield();
    } while (!__atomic_load_n(&g.done, __ATOMIC_ACQUIRE));
}

template <typename F>
static void graph_change(F f)
{
    // The lambda captures nothing, so it converts to a plain function pointer; f itself travels as
    // the opaque pointer. What f captures by reference stays valid, because run_graph_change
    // returns after f has run.
    run_graph_change([](void *o) { (*(F *)o)(); }, &f);
}

// Registration order: probing prefers the earlier driver on equal scores.
static std::vector<const BlockNodeDriver *> drivers;
// Head of the list linked through next_named, newest node first. A node joins at the end of a
// successful bdrv_open and leaves in bdrv_close, so a half-opened node can't be found by name.
static BlockDriverState *all_nodes;

void bdrv_register(const BlockNodeDriver *drv)
{
    // bdrv_init runs before each lookup and offers the same drivers again, so a driver that is
    // already present is skipped and keeps its place.
    if (std::find(drivers.begin(), drivers.end(), drv) == drivers.end()) {
        drivers.push_back(drv);
    }
}

// The NBD protocol driver lives with the NBD code, which builds on this
// library: weak, so that programs without it have no "nbd" driver.
void bdrv_nbd_init(void) __attribute__((weak));
// The zoned memory disk of the test engine (zoned-test-disk.cpp), likewise.
void bdrv_test_zoned_init(void) __attribute__((weak));

const BlockNodeDriver *bdrv_find_protocol_driver(const char *proto)
{
    bdrv_init();
    for (const BlockNodeDriver *drv : drivers) {
        // Compares protocol_name, not format_name, so a driver may answer here under a different
        // name than in bdrv_find_format. Drivers without a protocol name are passed over.
        if (drv->protocol_name && !strcmp(drv->protocol_name, proto)) {
            return drv;
        }
    }
    return nullptr;
}

// Filter and format drivers without a header of their own.
void bdrv_compress_init(void);
void bdrv_preallocate_init(void);
void bdrv_blkverify_init(void);
void bdrv_blk_log_writes_init(void);
void bdrv_quorum_init(void);
void block_crypto_init(void);

void bdrv_init(void)
{
    // This is the registration order, so it decides ties in probing and which of two drivers with
    // equal names a lookup finds. A new driver's place in it matters for both.
    bdrv_file_init();
    bdrv_null_init();
    bdrv_raw_init();
    bdrv_qcow2_init();
    bdrv_throttle_init();
    bdrv_blkreplay_init();
    bdrv_cbw_init();
    bdrv_copy_on_read_init();
    bdrv_blkdebug_init();
    bdrv_compress_init();
    bdrv_preallocate_init();
    bdrv_blkverify_init();
    bdrv_blk_log_writes_init();
    bdrv_quorum_init();
    block_crypto_init();
    // An undefined weak function has a null address, which is how a program linked without that
    // code is told apart.
    if (bdrv_nbd_init) {
        bdrv_nbd_init();
    }
    if (bdrv_test_zoned_init) {
        bdrv_test_zoned_init();
    }
    throttle_groups_init();
}

void bdrv_co_debug_event(BlockDriverState *bs, int event)
{
    // The hook is optional: a null node, a node without a driver or a driver without the hook
    // makes this do nothing.
    if (bs && bs->drv && bs->drv->bdrv_co_debug_event) {
        bs->drv->bdrv_co_debug_event(bs, event);
    }
}

// The node at or below bs whose driver has the slot at offset `slot` of
// the table (file links and filtered links are followed).
static BlockDriverState *bdrv_debug_node(BlockDriverState *bs, bool (*has)(const BlockNodeDriver *))
{
    // Stops at the first node whose driver passes the test, bs included. A node with neither a
    // file link nor a filtered child ends the search with null, which the callers turn into
    // -ENOTSUP or false.
    while (bs && bs->drv && !has(bs->drv)) {
        BdrvChild *c = bs->file ? bs->file : bdrv_filter_child(bs);
        bs = c ? c->bs : nullptr;
    }
    return bs && bs->drv ? bs : nullptr;
}

int bdrv_debug_breakpoint(BlockDriverState *bs, const char *event, const char *tag)
{
    bs = bdrv_debug_node(bs, [](const BlockNodeDriver *d) { return d->bdrv_debug_breakpoint != nullptr; });
    // The driver gets the node that was found, which may lie below the one the caller named.
    return bs ? bs->drv->bdrv_debug_breakpoint(bs, event, tag) : -ENOTSUP;
}

int bdrv_debug_remove_breakpoint(BlockDriverState *bs, const char *tag)
{
    bs = bdrv_debug_node(bs, [](const BlockNodeDriver *d) { return d->bdrv_debug_remove_breakpoint != nullptr; });
    return bs ? bs->drv->bdrv_debug_remove_breakpoint(bs, tag) : -ENOTSUP;
}

int bdrv_debug_resume(BlockDriverState *bs, const char *tag)
{
    bs = bdrv_debug_node(bs, [](const BlockNodeDriver *d) { return d->bdrv_debug_resume != nullptr; });
    return bs ? bs->drv->bdrv_debug_resume(bs, tag) : -ENOTSUP;
}

bool bdrv_debug_is_suspended(BlockDriverState *bs, const char *tag)
{
    bs = bdrv_debug_node(bs, [](const BlockNodeDriver *d) { return d->bdrv_debug_is_suspended != nullptr; });
    return bs && bs->drv->bdrv_debug_is_suspended(bs, tag);
}

const BlockNodeDriver *bdrv_find_format(const char *name)
{
    bdrv_init();
    for (size_t i = 0; i < drivers.size(); i++) {
        if (!strcmp(drivers[i]->format_name, name)) {
            return drivers[i];
        }
    }
    return nullptr;
}

// Formats allowed when the whitelist is in use: for read-write use, and
// only for read-only use. This build allows every format (both empty).
static const char *const no_formats[] = {nullptr};
// The lists end with a null entry, so an empty one is a lone null and not a null pointer;
// name_listed and the tests of element 0 depend on that.
static const char *const *whitelist_rw = no_formats;
static const char *const *whitelist_ro = no_formats;
// Decides whether bdrv_open and bdrv_iterate_format consult the lists. bdrv_is_whitelisted itself
// doesn't look at it.
static bool use_whitelist;

void bdrv_init_with_whitelist(void)
{
    use_whitelist = true;
    bdrv_init();
}

bool bdrv_uses_whitelist(void) { return use_whitelist; }

void bdrv_set_format_whitelist_for_test(const char *const *rw, const char *const *ro)
{
    // The lists go in with the switch off; bdrv_init_with_whitelist turns it on. A null argument
    // becomes the empty list. The arrays are kept by pointer, so they have to outlive their use.
    use_whitelist = false;
    whitelist_rw = rw ? rw : no_formats;
    whitelist_ro = ro ? ro : no_formats;
}

static bool name_listed(const char *const *list, const char *name)
{
    for (; *list; list++) {
        if (!strcmp(*list, name)) {
            return true;
        }
    }
    return false;
}

bool bdrv_is_whitelisted(const BlockNodeDriver *drv, bool read_only)
{
    // Two empty lists allow every format. Once either has an entry the rest is refused: with "raw"
    // alone in the read-only list, raw passes for read-only use and fails for read-write, and
    // qcow2 fails for both.
    if (!whitelist_rw[0] && !whitelist_ro[0]) {
        return true;
    }
    return name_listed(whitelist_rw, drv->format_name) ||
           (read_only && name_listed(whitelist_ro, drv->format_name));
}

void bdrv_iterate_format(void (*it)(void *opaque, const char *name), void *opaque,
                         bool read_only)
{
    bdrv_init();
    std::vector<const char *> names;
    for (size_t i = 0; i < drivers.size(); i++) {
        if (use_whitelist && !bdrv_is_whitelisted(drivers[i], read_only)) {
            continue;
        }
        names.push_back(drivers[i]->format_name);
    }
    // Sorting puts equal names side by side, so the loop below can drop duplicates by comparing
    // each name with the one before it.
    std::sort(names.begin(), names.end(),
              [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    for (size_t i = 0; i < names.size(); i++) {
        if (i == 0 || strcmp(names[i - 1], names[i])) {
            it(opaque, names[i]);
        }
    }
}

BlockDriverState *bdrv_find_node(const char *node_name)
{
    for (BlockDriverState *bs = all_nodes; bs; bs = bs->next_named) {
        if (!strcmp(bs->node_name, node_name)) {
            return bs;
        }
    }
    return nullptr;
}

const char *bdrv_get_node_name(const BlockDriverState *bs) { return bs->node_name; }
const char *bdrv_get_format_name(const BlockDriverState *bs)
{
    // A node whose driver is gone has no format name, so callers must expect null.
    return bs->drv ? bs->drv->format_name : nullptr;
}
BlockDriverState *bdrv_file_bs(BlockDriverState *bs) { return bs->file ? bs->file->bs : nullptr; }
BlockDriverState *bdrv_backing_bs(BlockDriverState *bs)
{
    return bs->backing ? bs->backing->bs : nullptr;
}
bool bdrv_is_read_only(const BlockDriverState *bs) { return bs->read_only; }

int bdrv_parent_count(const BlockDriverState *bs)
{
    // Counts links, not users: a node linked twice by the same parent counts as two.
    int n = 0;
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        n++;
    }
    return n;
}

bool block_opt_bool(YDict *options, const char *key, bool def, Error **errp)
{
    // An absent key gives def and no error; a value of the wrong kind gives def too but sets errp,
    // so the error is what tells the two apart. Strings are matched exactly: "off" is false, while
    // "yes" and "On" are errors. The key stays in options for the caller to delete.
    YObject *v = ydict_get(options, key);
    if (!v) {
        return def;
    }
    if (yobject_type(v) == YTYPE_YBOOL) {
        return ybool_get_bool(yobject_to_ybool(v));
    }
    if (yobject_type(v) == YTYPE_YSTRING) {
        const char *s = ystring_get_str(yobject_to_ystring(v));
        if (!strcmp(s, "on") || !strcmp(s, "true")) {
            return true;
        }
        if (!strcmp(s, "off") || !strcmp(s, "false")) {
            return false;
        }
    }
    error_setg(errp, "Parameter '%s' expects 'on' or 'off'", key);
    return def;
}

int64_t block_opt_int(YDict *options, const char *key, int64_t def, Error **errp)
{
    YObject *v = ydict_get(options, key);
    if (!v) {
        return def;
    }
    // A number that has no signed 64-bit integer value falls through to the error, as does a value
    // that is neither number nor string.
    if (yobject_type(v) == YTYPE_YNUM) {
        int64_t val;
        if (ynum_get_try_int(yobject_to_ynum(v), &val)) {
            return val;
        }
    } else if (yobject_type(v) == YTYPE_YSTRING) {
        const char *s = ystring_get_str(yobject_to_ystring(v));
        char *end;
        // errno is cleared first because strtoll sets it on overflow but doesn't reset it. Base 0
        // reads "0x10" as 16 and "010" as 8. The test after the call refuses an empty string,
        // trailing text as in "10k" and a value out of range.
        errno = 0;
        long long val = strtoll(s, &end, 0);
        if (*s && !*end && !errno) {
            return val;
        }
    }
    error_setg(errp, "Parameter '%s' expects a number", key);
    return def;
}

const char *block_opt_str(YDict *options, const char *key)
{
    YObject *v = ydict_get(options, key);
    // An absent key and a value that isn't a string look the same to the caller. The result points
    // into the dictionary's own string, so it shouldn't be used once the key has been deleted.
    if (!v || yobject_type(v) != YTYPE_YSTRING) {
        return nullptr;
    }
    return ystring_get_str(yobject_to_ystring(v));
}

// Makes the link and enters it in the lists, but takes no reference: the caller supplies the one
// that the link holds. A fresh link has perm 0 and shares everything, so it conflicts with nobody
// until permissions are worked out. Setting the parent's file or backing pointer is left to the
// caller too.
static BdrvChild *bdrv_attach_child(BlockDriverState *parent, BlockDriverState *child,
                                    const char *name, unsigned role)
{
    assert_bdrv_graph_writable();
    BdrvChild *c = g_new0(BdrvChild, 1);
    c->bs = child;
    c->name = g_strdup(name);
    c->parent = parent;
    c->role = role;
    c->shared_perm = BLK_PERM_ALL;
    c->next_parent = child->parents;
    child->parents = c;
    // A backend's root link has no parent node, so it is on the child's list alone.
    if (parent) {
        c->next = parent->children;
        parent->children = c;
    }
    // A node parent joining a drained child stops at once (a backend only
    // knows its root link once this returns; its limits stay as they are).
    if (parent && child->quiesce_counter) {
        bdrv_parent_drained_begin_single(c);
    }
    // What is set up here is taken down in bdrv_detach_child under the same test of the role, so
    // the role of a link must not change while it is attached.
    if (parent && (role & BDRV_CHILD_COW)) {
        bdrv_backing_blocker_attach(c);
        bdrv_refresh_filename(child);
    }
    return c;
}

// Takes the link out of the graph but neither frees it nor drops its reference on the child. c->bs
// stays readable, so that callers can do both afterwards.
static void bdrv_detach_child(BdrvChild *c)
{
    assert_bdrv_graph_writable();
    assert(!c->frozen);
    // The parent was stopped because this child is drained. Without the link nothing would start
    // it again, so that happens now, while c->bs still names the child.
    if (c->quiesced_parent) {
        bdrv_parent_drained_end_single(c);
    }
    if (c->parent && (c->role & BDRV_CHILD_COW)) {
        bdrv_backing_blocker_detach(c);
    }
    for (BdrvChild **p = &c->bs->parents; *p; p = &(*p)->next_parent) {
        if (*p == c) {
            *p = c->next_parent;
            break;
        }
    }
    if (c->parent) {
        for (BdrvChild **p = &c->parent->children; *p; p = &(*p)->next) {
            if (*p == c) {
                *p = c->next;
                break;
            }
        }
        // The parent's direct pointers must not outlive the link, since other code tests them for
        // null to see whether the child exists.
        if (c->parent->file == c) {
            c->parent->file = nullptr;
        }
        if (c->parent->backing == c) {
            c->parent->backing = nullptr;
        }
    }
}

static void bdrv_free_child(BdrvChild *c)
{
    g_free(c->name);
    g_free(c->parent_desc);
    g_free(c);
}

// ---------------------------------------------------------------------------
// Backing chains

BdrvChild *bdrv_filter_child(BlockDriverState *bs)
{
    if (!bs || !bs->drv || !bs->drv->is_filter) {
        return nullptr;
    }
    // A filter put in by bdrv_append has its child on backing, so that is looked at first;
    // otherwise the data comes through file.
    return bs->backing ? bs->backing : bs->file;
}

static BdrvChild *bdrv_cow_child(BlockDriverState *bs)
{
    // A filter's backing link isn't copy-on-write, as it shows the same data, so filters get null
    // here and bdrv_filter_child answers for them.
    if (!bs || !bs->drv || bs->drv->is_filter) {
        return nullptr;
    }
    return bs->backing;
}

BdrvChild *bdrv_filter_or_cow_child(BlockDriverState *bs)
{
    // At most one of the two exists for a given node, so this is the single step down a chain,
    // through filters and overlays alike.
    BdrvChild *c = bdrv_filter_child(bs);
    return c ? c : bdrv_cow_child(bs);
}

BlockDriverState *bdrv_skip_filters(BlockDriverState *bs)
{
    while (bs && bs->drv && bs->drv->is_filter) {
        BdrvChild *c = bdrv_filter_child(bs);
        // A filter without a child has no data to present. The assertion stops here rather than
        // handing a null node to the caller.
        assert(c);
        bs = c->bs;
    }
    return bs;
}

BlockDriverState *bdrv_skip_implicit_filters(BlockDriverState *bs)
{
    // Stops at the first filter that isn't marked implicit, where bdrv_skip_filters would go on.
    while (bs && bs->implicit && bs->drv && bs->drv->is_filter) {
        BdrvChild *c = bdrv_filter_child(bs);
        assert(c);
        bs = c->bs;
    }
    return bs;
}

BlockDriverState *bdrv_backing_chain_next(BlockDriverState *bs)
{
    // Filters are skipped on both sides of the backing link. With filter F over image A, and A
    // backed by filter G over image B, the result for F and for A is B, and for B it is null.
    BdrvChild *c = bdrv_cow_child(bdrv_skip_filters(bs));
    return c ? bdrv_skip_filters(c->bs) : nullptr;
}

bool bdrv_chain_contains(BlockDriverState *top, BlockDriverState *base)
{
    // Filters are visited too, so base may itself be one. A null base gives false, since the loop
    // ends before it could compare equal.
    for (BlockDriverState *n = top; n;) {
        if (n == base) {
            return true;
        }
        BdrvChild *c = bdrv_filter_or_cow_child(n);
        n = c ? c->bs : nullptr;
    }
    return false;
}

BlockDriverState *bdrv_find_overlay(BlockDriverState *active, BlockDriverState *node)
{
    // Both ends are moved below their filters, so the result is an image. In a chain A, B, C with
    // A on top, node C gives B, node A gives null because nothing is above it, and a node outside
    // the chain gives null. With no node given the result is the last image, C.
    active = bdrv_skip_filters(active);
    node = bdrv_skip_filters(node);
    BlockDriverState *last = active;
    for (BlockDriverState *n = active; n; n = bdrv_backing_chain_next(n)) {
        if (node && n == node) {
            return n == active ? nullptr : last;
        }
        last = n;
    }
    return node ? nullptr : last;
}

BlockDriverState *bdrv_find_base(BlockDriverState *bs)
{
    // Passing no node is the way to ask bdrv_find_overlay for the last image of the chain.
    return bdrv_find_overlay(bs, nullptr);
}

// The full host form of name taken relative to the node: absolute, with
// "." and ".." resolved (the files need not exist); null when the node has
// no directory for a relative name.
static char *backing_full_path(BlockDriverState *relative_to, const char *name)
{
    g_autofree char *abs = bdrv_make_absolute_filename(relative_to, name, nullptr);
    if (!abs) {
        return nullptr;
    }
    char *full = g_canonicalize_filename(abs, nullptr);
    // File names of nodes live in arrays of this fixed size. A path that wouldn't fit counts as
    // having no full form, so it can't match instead of being compared cut off.
    if (strlen(full) >= sizeof(relative_to->filename)) {
        g_free(full);
        return nullptr;
    }
    return full;
}

BlockDriverState *bdrv_find_backing_image(BlockDriverState *bs, const char *name)
{
    if (!bs || !bs->drv || !name) {
        return nullptr;
    }
    bool refreshed = false;
    bool name_has_protocol = path_has_protocol(name);
    // Goes down image by image and compares name with what each image calls its backing file. The
    // result is the backing node, not the image that names it. An image without a backing link
    // ends the search.
    for (BlockDriverState *n = bdrv_skip_filters(bs); n && bdrv_cow_child(n);) {
        BlockDriverState *b = bdrv_backing_chain_next(n);
        bool match = false;
        if (bdrv_backing_overridden(n)) {
            // The image's own name says nothing about this backing node:
            // only its current name can match.
            if (!refreshed) {
                bdrv_refresh_filename(bs);
                refreshed = true;
            }
            match = b && !strcmp(name, b->filename);
        } else if (name_has_protocol || path_has_protocol(n->backing_file)) {
            // With a protocol on either side the names are compared as text, and path rules such
            // as ".." are not applied. The name matches in the form the image records or in the
            // absolute form.
            g_autofree char *abs = bdrv_make_absolute_filename(n, n->backing_file, nullptr);
            match = !strcmp(name, n->backing_file) || (abs && !strcmp(name, abs));
        } else {
            // Both names are taken relative to the image that holds the link, so for an image in
            // directory a, "../a/base.img" and "base.img" match. If either has no full form there
            // is no match.
            g_autofree char *want = backing_full_path(n, name);
            g_autofree char *have = backing_full_path(n, n->backing_file);
            match = want && have && !strcmp(want, have);
        }
        if (match) {
            return b;
        }
        n = b;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Permissions

static const char *const perm_names[] = {"consistent read", "write", "write unchanged", "resize"};

char *bdrv_perm_names(uint64_t perm)
{
    // Bit i of perm picks entry i of perm_names: 10, which is bits 1 and 3, gives "write, resize",
    // and 0 gives an empty string. The caller frees the result.
    GString *s = g_string_new("");
    for (unsigned i = 0; i < G_N_ELEMENTS(perm_names); i++) {
        if (perm & (UINT64_C(1) << i)) {
            if (s->len) {
                g_string_append(s, ", ");
            }
            g_string_append(s, perm_names[i]);
        }
    }
    return g_string_free(s, FALSE);
}

void bdrv_get_cumulative_perm(const BlockDriverState *bs, uint64_t *perm, uint64_t *shared)
{
    // The union of what the parents take and the intersection of what they share. A node without
    // parents comes out as nothing taken and everything shared.
    uint64_t p = 0, sh = BLK_PERM_ALL;
    for (BdrvChild *c = bs->parents; c; c = c->next_parent) {
        p |= c->perm;
        sh &= c->shared_perm;
    }
    *perm = p;
    *shared = sh;
}

static char *parent_desc(const BdrvChild *c)
{
    // Tries the parent node, then the text given to bdrv_root_attach, then what the backend says
    // of itself, and falls back to a fixed phrase. The caller frees the string.
    if (c->parent) {
        return g_strdup_printf("node '%s'", c->parent->node_name);
    }
    if (c->parent_desc) {
        return g_strdup(c->parent_desc);
    }
    char *desc = blk_root_get_parent_desc((BdrvChild *)c);
    return desc ? desc : g_strdup("an unnamed block device");
}

// Whether the node will be writable once a reopen being decided is done.
static bool bdrv_writable_after(const BlockDriverState *bs)
{
    if (bs->open_flags & BDRV_O_INACTIVE) {
        return false;
    }
    // This has three states: -1 for no reopen under way, 0 for one that makes the node writable,
    // above 0 for one that makes it read-only. A pending reopen outranks the present read_only.
    if (bs->reopen_read_only >= 0) {
        return !bs->reopen_read_only;
    }
    return !bs->read_only;
}

// What a node takes from one of its children and shares on it, given what
// the node's own parents take and share.
void bdrv_default_perms(const BlockDriverState *bs, unsigned role, uint64_t perm,
                        uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    // A filter is transparent: its child is used and shared just as the filter itself is, cut to
    // the known permission bits.
    if (role & BDRV_CHILD_FILTERED) {
        *nperm = perm & BLK_PERM_ALL;
        *nshared = shared & BLK_PERM_ALL;
        return;
    }
    // An overlay reads its backing file and doesn't write it, so a write permission from above
    // stops here. Others may write or resize the backing file when the overlay's users accept
    // changing data; a write that leaves the data unchanged is let through in any case.
    if (role & BDRV_CHILD_COW) {
        *nperm = perm & BLK_PERM_CONSISTENT_READ;
        *nshared = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE_UNCHANGED;
        if (shared & BLK_PERM_WRITE) {
            *nshared |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        return;
    }
    assert(role & (BDRV_CHILD_DATA | BDRV_CHILD_METADATA));
    uint64_t p = perm & BLK_PERM_ALL, sh = shared & BLK_PERM_ALL;
    // These are the image's own tables. A writable node takes the right to update them even when
    // no user has asked to write, and it doesn't let others change them underneath, so write and
    // resize are withdrawn from sharing.
    if (role & BDRV_CHILD_METADATA) {
        if (bdrv_writable_after(bs)) {
            p |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (!(bs->open_flags & BDRV_O_NO_IO)) {
            p |= BLK_PERM_CONSISTENT_READ;
        }
        sh &= ~(uint64_t)(BLK_PERM_WRITE | BLK_PERM_RESIZE);
    }
    if (role & BDRV_CHILD_DATA) {
        sh &= ~(uint64_t)BLK_PERM_RESIZE;
        // A write to the image's data may need more room in the file below, so write brings resize
        // along. A write that changes nothing for the user can still allocate below, so it turns
        // into a plain write.
        if (p & BLK_PERM_WRITE_UNCHANGED) {
            p = (p & ~(uint64_t)BLK_PERM_WRITE_UNCHANGED) | BLK_PERM_WRITE | BLK_PERM_RESIZE;
        }
        if (p & BLK_PERM_WRITE) {
            p |= BLK_PERM_RESIZE;
        }
    }
    // While inactive, the node leaves writing and resizing to others, so both are shared again
    // whatever its role took away above.
    if (bs->open_flags & BDRV_O_INACTIVE) {
        sh |= BLK_PERM_WRITE | BLK_PERM_RESIZE;
    }
    *nperm = p;
    *nshared = sh;
}

// Every node below bs (bs included), each before its children.
static void bdrv_topological(BlockDriverState *bs, GHashTable *visited, GPtrArray *out)
{
    // A node goes to the front of the list after its children have, so it precedes everything it
    // leads to. For A over B and C, with B over C too, C goes in first, then B, then A, which
    // gives A, B, C. The visited set keeps a shared node from being listed twice; a second
    // starting node lands in front of the first.
    if (g_hash_table_contains(visited, bs)) {
        return;
    }
    g_hash_table_add(visited, bs);
    for (BdrvChild *c = bs->children; c; c = c->next) {
        bdrv_topological(c->bs, visited, out);
    }
    g_ptr_array_insert(out, 0, bs);
}

// A link with what it had before a change. The link is kept by pointer, so a list of these has to
// be applied or dropped before a recorded link is freed.
typedef struct PermUndo {
    BdrvChild *c;
    uint64_t perm, shared;
} PermUndo;

static void perm_record(GArray *undo, BdrvChild *c)
{
    PermUndo u = {c, c->perm, c->shared_perm};
    g_array_append_val(undo, u);
}

void bdrv_perm_rollback(GArray *undo)
{
    // Goes backwards because a link may have been recorded more than once: its oldest record is
    // applied last and wins.
    for (guint i = undo->len; i-- > 0;) {
        PermUndo *u = &g_array_index(undo, PermUndo, i);
        u->c->perm = u->perm;
        u->c->shared_perm = u->shared;
    }
}

static int bdrv_check_node_perms(BlockDriverState *bs, GArray *undo, Error **errp)
{
    // Looks at each ordered pair of parents: b must not take what a doesn't share. If a shares
    // consistent read alone and b takes write, b->perm & ~a->shared_perm leaves the write bit and
    // the pair is refused. A link isn't compared with itself, so a parent may take what it denies
    // to others.
    for (BdrvChild *a = bs->parents; a; a = a->next_parent) {
        for (BdrvChild *b = bs->parents; b; b = b->next_parent) {
            if (a == b || !(b->perm & ~a->shared_perm)) {
                continue;
            }
            g_autofree char *names = bdrv_perm_names(b->perm & ~a->shared_perm);
            g_autofree char *bdesc = parent_desc(b);
            g_autofree char *adesc = parent_desc(a);
            error_setg(errp,
                       "Permission conflict on node '%s': permissions '%s' are both required "
                       "by %s (uses node '%s' as '%s' child) and unshared by %s (uses node "
                       "'%s' as '%s' child).",
                       bs->node_name, names, bdesc, bs->node_name, b->name, adesc,
                       bs->node_name, a->name);
            return -EINVAL;
        }
    }
    uint64_t perm, shared;
    bdrv_get_cumulative_perm(bs, &perm, &shared);
    // Consistent read is all that an inactive node grants; any other bit is refused before the
    // read-only test gets to see it.
    if ((bs->open_flags & BDRV_O_INACTIVE) && (perm & ~(uint64_t)BLK_PERM_CONSISTENT_READ)) {
        g_autofree char *names = bdrv_perm_names(perm & ~(uint64_t)BLK_PERM_CONSISTENT_READ);
        error_setg(errp, "Permission '%s' unavailable on inactive node", names);
        return -EPERM;
    }
    if (perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED)) {
        if (!bdrv_writable_after(bs)) {
            // Inactive nodes were dealt with above, so a node that isn't read-only yet gets here
            // through a pending reopen to read-only that still has writers. That case has a
            // message of its own.
            if (!bs->read_only) {
                error_setg(errp, "Read-only block node '%s' cannot support read-write users",
                           bs->node_name);
            } else {
                error_setg(errp, "Block node is read-only");
            }
            return -EPERM;
        }
        // Requests cover whole alignment units. An image of 3 sectors, 1536 bytes, on storage with
        // an alignment of 4096 would grow with a write to its last unit, so writing needs resize
        // as well.
        if (!(perm & BLK_PERM_RESIZE) && bs->bl.request_alignment > 1 &&
            (bs->total_sectors * 512) % bs->bl.request_alignment) {
            error_setg(errp, "Cannot get 'write' permission without 'resize': Image size is not "
                             "a multiple of request alignment");
            return -EPERM;
        }
    }
    if (!bs->drv) {
        return 0;
    }
    // Writes the outcome into the links below, where the check of each child node then finds it.
    // That works because bdrv_list_refresh_perms goes through parents before children.
    for (BdrvChild *c = bs->children; c; c = c->next) {
        uint64_t np, ns;
        if (bs->drv->bdrv_child_perm) {
            bs->drv->bdrv_child_perm(bs, c, c->role, perm, shared, &np, &ns);
        } else {
            bdrv_default_perms(bs, c->role, perm, shared, &np, &ns);
        }
        if (bs->force_share) {
            ns = BLK_PERM_ALL;
        }
        // Links that come out the same are not recorded, so the undo list holds real changes and
        // nothing else.
        if (np != c->perm || ns != c->shared_perm) {
            perm_record(undo, c);
            c->perm = np;
            c->shared_perm = ns;
        }
    }
    return 0;
}

GArray *bdrv_perm_undo_new(void)
{
    return g_array_new(FALSE, FALSE, sizeof(PermUndo));
}

// Recomputes the permissions below the given nodes, recording every link
// it changes in undo.
int bdrv_list_refresh_perms(BlockDriverState **nodes, int n, GArray *undo, Error **errp)
{
    // One visited set and one list serve all starting nodes, so a node below two of them is
    // checked once, after both. Null entries are skipped. On failure the links changed so far stay
    // changed, and the caller rolls them back with undo.
    g_autoptr(GHashTable) visited = g_hash_table_new(nullptr, nullptr);
    g_autoptr(GPtrArray) list = g_ptr_array_new();
    for (int i = 0; i < n; i++) {
        if (nodes[i]) {
            bdrv_topological(nodes[i], visited, list);
        }
    }
    for (guint i = 0; i < list->len; i++) {
        int ret = bdrv_check_node_perms((BlockDriverState *)list->pdata[i], undo, errp);
        if (ret < 0) {
            return ret;
        }
    }
    return 0;
}

int bdrv_refresh_perms(BlockDriverState *bs, Error **errp)
{
    g_autoptr(GArray) undo = g_array_new(FALSE, FALSE, sizeof(PermUndo));
    int ret = bdrv_list_refresh_perms(&bs, 1, undo, errp);
    // On success the records are just dropped, as the new permissions are in the links already.
    if (ret < 0) {
        bdrv_perm_rollback(undo);
    }
    return ret;
}

int bdrv_child_try_set_perm(BdrvChild *c, uint64_t perm, uint64_t shared, Error **errp)
{
    g_autoptr(GArray) undo = g_array_new(FALSE, FALSE, sizeof(PermUndo));
    // Worked out before the link is changed. Taking a new bit or no longer sharing one tightens:
    // adding write to read does, giving write back doesn't.
    bool tightens = (perm & ~c->perm) || (c->shared_perm & ~shared);
    perm_record(undo, c);
    c->perm = perm;
    c->shared_perm = shared;
    Error *local_err = nullptr;
    int ret = bdrv_list_refresh_perms(&c->bs, 1, undo, &local_err);
    if (ret < 0) {
        bdrv_perm_rollback(undo);
        // A request that merely loosens is reported as done even if the check fails. The link then
        // keeps its old permissions, which are stricter than those asked for.
        if (!tightens) {
            error_free(local_err);
            return 0;
        }
        error_propagate(errp, local_err);
    }
    return ret;
}

// Detaching only loosens permissions: a failure below cannot matter.
static void bdrv_loosen_perms(BlockDriverState *bs)
{
    Error *local_err = nullptr;
    bdrv_refresh_perms(bs, &local_err);
    error_free(local_err);
}

bool bdrv_parse_discard_flags(const char *mode, int *flags)
{
    // Each pair is one setting under two names. Any other text leaves *flags untouched and gives
    // false, and the caller words the error.
    if (!strcmp(mode, "off") || !strcmp(mode, "ignore")) {
        *flags &= ~BDRV_O_UNMAP;
    } else if (!strcmp(mode, "on") || !strcmp(mode, "unmap")) {
        *flags |= BDRV_O_UNMAP;
    } else {
        return false;
    }
    return true;
}

YavoOptsList bdrv_runtime_opts = {
    "bdrv_common", nullptr, false, {},
    {
        {"node-name", YAVO_OPT_STRING, "Node name of the block device node", nullptr},
        {"driver", YAVO_OPT_STRING, "Block driver to use for the node", nullptr},
        {"cache.direct", YAVO_OPT_BOOL, "Bypass software writeback cache on the host", nullptr},
        {"cache.no-flush", YAVO_OPT_BOOL, "Ignore flush requests", nullptr},
        {"active", YAVO_OPT_BOOL, "Node is activated", nullptr},
        {"read-only", YAVO_OPT_BOOL, "Node is opened in read-only mode", nullptr},
        {"auto-read-only", YAVO_OPT_BOOL, "Node can become read-only if opening read-write fails", nullptr},
        {"detect-zeroes", YAVO_OPT_STRING, "try to optimize zero writes (off, on, unmap)", nullptr},
        {"discard", YAVO_OPT_STRING, "discard operation (ignore/off, unmap/on)", nullptr},
        {"force-share", YAVO_OPT_BOOL, "always accept other writers (default: off)", nullptr},
        {nullptr},
    },
};

int bdrv_parse_detect_zeroes(YDict *options, int flags, Error **errp)
{
    // The result is the index in names: 0 for off, 1 for on, 2 for unmap, and -1 for an error.
    // flags must hold the discard setting already, because unmap is refused without BDRV_O_UNMAP,
    // so bdrv_open parses discard first. A valid key is deleted from options.
    const char *v = block_opt_str(options, "detect-zeroes");
    int mode = 0;
    if (v) {
        static const char *const names[] = {"off", "on", "unmap"};
        mode = -1;
        for (int i = 0; i < 3; i++) {
            if (!strcmp(v, names[i])) {
                mode = i;
            }
        }
        if (mode < 0) {
            error_setg(errp, "invalid parameter value: %s", v);
            return -1;
        }
        if (mode == 2 && !(flags & BDRV_O_UNMAP)) {
            error_setg(errp, "setting detect-zeroes to unmap is not allowed without setting "
                             "discard operation to unmap");
            return -1;
        }
        ydict_del(options, "detect-zeroes");
    }
    return mode;
}

BlockDriverState *bdrv_set_file_or_backing_noperm(BlockDriverState *parent, bool is_backing,
                                                  BlockDriverState *child)
{
    // Permissions are left for the caller to refresh. The old link is freed, but the reference it
    // held isn't dropped: it passes to the caller with the returned node, which is null if there
    // was no old link. child gets a new reference for its link, and a null child just removes the
    // old one.
    BlockDriverState *old_bs = nullptr;
    BdrvChild *old_child = nullptr;
    graph_change([&] {
        BdrvChild *old = is_backing ? parent->backing : parent->file;
        old_child = old;
        if (old) {
            old_bs = old->bs;
            bdrv_detach_child(old);
            bdrv_free_child(old);
        }
        if (child) {
            unsigned role;
            if (parent->drv && parent->drv->is_filter) {
                role = BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY;
            } else {
                role = is_backing ? BDRV_CHILD_COW : BDRV_CHILD_IMAGE;
            }
            bdrv_ref(child);
            BdrvChild *c = bdrv_attach_child(parent, child, is_backing ? "backing" : "file", role);
            if (is_backing) {
                parent->backing = c;
            } else {
                parent->file = c;
            }
        }
        if (!is_backing && old_child && parent->drv && parent->drv->bdrv_file_replaced) {
            parent->drv->bdrv_file_replaced(parent, old_child);
        }
    });
    bdrv_refresh_filename(parent);
    return old_bs;
}

void bdrv_update_options_from_flags(YDict *options, int flags)
{
    // Fills in what the options don't say, so an explicit setting isn't overwritten by a flag. The
    // flag says writable where the option says read-only, hence the negation further down.
    if (!ydict_haskey(options, "cache.direct")) {
        ydict_put_bool(options, "cache.direct", flags & BDRV_O_NOCACHE);
    }
    if (!ydict_haskey(options, "cache.no-flush")) {
        ydict_put_bool(options, "cache.no-flush", flags & BDRV_O_NO_FLUSH);
    }
    if (!ydict_haskey(options, "read-only")) {
        ydict_put_bool(options, "read-only", !(flags & BDRV_O_RDWR));
    }
    if (!ydict_haskey(options, "auto-read-only")) {
        ydict_put_bool(options, "auto-read-only", flags & BDRV_O_AUTO_RDONLY);
    }
}

// Drops the keys of a node's children ("file", "file.*", ...) from an
// option dictionary the node keeps.
static void bdrv_drop_child_keys(BlockDriverState *bs, YDict *d)
{
    for (BdrvChild *c = bs->children; c; c = c->next) {
        // The dot is part of the prefix, so child "file" takes away "file.driver" but not
        // "filename". The bare key, which may name an existing node, is deleted separately.
        g_autofree char *prefix = g_strdup_printf("%s.", c->name);
        ydict_extract_subydict(d, nullptr, prefix);
        ydict_del(d, c->name);
    }
    // "backing": null stands for no child at all, so the loop doesn't get to it.
    ydict_del(d, "backing");
}

BdrvChild *bdrv_root_attach(BlockDriverState *bs, const char *name, const char *desc,
                            uint64_t perm, uint64_t shared, Error **errp)
{
    BdrvChild *c = nullptr;
    graph_change([&] {
        // The link has to exist before the check, because permissions are read off the node's list
        // of parents. A refusal takes it out again. The reference is taken on success alone, so
        // after a failure the node's count is what it was.
        c = bdrv_attach_child(nullptr, bs, name, BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY);
        c->perm = perm;
        c->shared_perm = shared;
        if (bdrv_is_inactive(bs)) {
            // What the user wants is applied when the node becomes active.
            bdrv_child_park_perm(c, perm, shared);
        }
        c->parent_desc = desc ? g_strdup(desc) : nullptr;
        if (bdrv_refresh_perms(bs, errp) < 0) {
            bdrv_detach_child(c);
            bdrv_free_child(c);
            c = nullptr;
            return;
        }
        bdrv_ref(bs);
    });
    return c;
}

// A node that outlives the link it lost goes back to the main loop when
// nothing connected to it keeps it elsewhere (a refusal is no error).
static void bdrv_back_to_main_context(BlockDriverState *bs)
{
    // A count of 1 is the reference about to be dropped, so the node is going away and needn't
    // move. Inside a coroutine the move isn't tried.
    if (bs->refcnt > 1 && bdrv_get_aio_context(bs) != yavo_get_aio_context() &&
        !yavo_in_coroutine()) {
        bdrv_try_change_aio_context(bs, yavo_get_aio_context(), nullptr, nullptr);
    }
}

void bdrv_root_detach(BdrvChild *c)
{
    // Saved first, since the link is freed before the node is last used. With the link gone the
    // other parents' permissions can relax; the reference goes last because dropping it may delete
    // the node.
    BlockDriverState *bs = c->bs;
    graph_change([&] {
        bdrv_child_forget_parked(c);
        bdrv_detach_child(c);
    });
    bdrv_free_child(c);
    bdrv_loosen_perms(bs);
    bdrv_back_to_main_context(bs);
    bdrv_unref(bs);
}

void bdrv_unref_child(BlockDriverState *parent, BdrvChild *child)
{
    if (!child) {
        return;
    }
    BlockDriverState *bs = child->bs;
    graph_change([&] {
        bdrv_detach_child(child);
        // A child that was opened for this parent must not keep pointing at it: the child can live
        // on with other users after the parent is freed.
        if (bs->inherits_from == parent) {
            bs->inherits_from = nullptr;
        }
    });
    bdrv_free_child(child);
    bdrv_loosen_perms(bs);
    bdrv_back_to_main_context(bs);
    bdrv_unref(bs);
}

// Moves every parent link of `from` (except `keep`) over to `to`; the links'
// references move with them.
static void bdrv_move_parents(BlockDriverState *from, BlockDriverState *to, BdrvChild *keep)
{
    assert_bdrv_graph_writable();
    BdrvChild **p = &from->parents;
    // p points at the field that leads to the link being looked at, so a link can be taken out
    // while the list is walked. For a link that stays, p moves on.
    while (*p) {
        BdrvChild *c = *p;
        // `to`'s own links to `from` stay: moving them would make a loop.
        if (c == keep || c->parent == to || c->stay_at_node) {
            p = &c->next_parent;
            continue;
        }
        *p = c->next_parent;
        // The parent was stopped for the old node's drain. It is released here and stopped again
        // below if the new node is drained, so its state keeps matching the node that the link
        // points at.
        if (c->quiesced_parent) {
            bdrv_parent_drained_end_single(c);
        }
        bool cow = c->parent && (c->role & BDRV_CHILD_COW);
        if (cow) {
            bdrv_backing_blocker_detach(c);
        }
        c->bs = to;
        c->next_parent = to->parents;
        to->parents = c;
        if (cow) {
            bdrv_backing_blocker_attach(c);
        }
        if (to->quiesce_counter) {
            bdrv_parent_drained_begin_single(c);  // the backend is known here
        }
        bdrv_ref(to);
        // This runs under the write lock, where a node must not be deleted, so callers hold a
        // reference of their own on the node that loses its parents.
        bdrv_unref(from);
    }
}

bool bdrv_subtree_contains(BlockDriverState *root, BlockDriverState *bs)
{
    // A node contains itself, so bdrv_append also refuses to put a node on top of itself.
    if (root == bs) {
        return true;
    }
    for (BdrvChild *c = root->children; c; c = c->next) {
        if (bdrv_subtree_contains(c->bs, bs)) {
            return true;
        }
    }
    return false;
}

int bdrv_append(BlockDriverState *bs_new, BlockDriverState *bs_top, Error **errp)
{
    // bs_new ends up between bs_top and its former parents. Its backing link has to be free
    // because that is what will hold bs_top.
    assert(!bs_new->backing);
    if (bdrv_subtree_contains(bs_top, bs_new)) {
        error_setg(errp, "Making '%s' a backing child of '%s' would create a cycle",
                   bs_top->node_name, bs_new->node_name);
        return -EINVAL;
    }
    // A link that a user froze stays where it is.
    for (BdrvChild *c = bs_top->parents; c; c = c->next_parent) {
        if (c->frozen && !c->stay_at_node) {
            error_setg(errp, "Cannot change '%s' link to '%s'", c->name, bs_new->node_name);
            return -EPERM;
        }
    }
    if (!bdrv_check_inactive_child(bs_new, bs_top, "backing", errp)) {
        return -EPERM;
    }
    int ctx_ret = bdrv_attach_child_aio_context(bs_new, bs_top, errp);
    if (ctx_ret < 0) {
        return ctx_ret;
    }
    // Held for the length of the call: moving the parents over takes references off bs_top, and
    // moving them back after a failure takes them off bs_new.
    bdrv_ref(bs_top);
    bdrv_ref(bs_new);  // nodes are deleted outside write sections
    int ret = 0;
    graph_change([&] {
        // A filter presents its new child unchanged.
        unsigned role = bs_new->drv && bs_new->drv->is_filter ? BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY
                                                              : BDRV_CHILD_COW;
        BdrvChild *c = bdrv_attach_child(bs_new, bs_top, "backing", role);
        bs_new->backing = c;
        // Whoever used the old top now uses the overlay.
        bdrv_ref(bs_top);
        // The link just made from bs_new to bs_top also is on the list of bs_top's parents. It is
        // named as the one to keep, since moving it would make bs_new its own backing node.
        bdrv_move_parents(bs_top, bs_new, c);
        BlockDriverState *nodes[2] = {bs_new, bs_top};
        g_autoptr(GArray) undo = g_array_new(FALSE, FALSE, sizeof(PermUndo));
        Transaction *tran = tran_new();
        ret = bdrv_list_refresh_perms(nodes, 2, undo, errp);
        if (ret == 0) {
            // The overlay's limits take in those of its backing node.
            ret = bdrv_refresh_limits(bs_new, tran, errp);
        }
        if (ret < 0) {
            // Permissions are rolled back first, while the recorded links exist. Then the parents
            // go back, the backing link goes, and the permissions of bs_top are worked out again
            // without it.
            bdrv_perm_rollback(undo);
            bdrv_move_parents(bs_new, bs_top, c);
            bdrv_detach_child(c);
            bdrv_free_child(c);
            bdrv_loosen_perms(bs_top);
        }
        // A negative ret undoes the change of limits and 0 makes it final, still inside the write
        // section.
        tran_finalize(tran, ret);
    });
    if (ret < 0) {
        bdrv_unref(bs_top);  // the backing link's
    } else {
        bdrv_refresh_filename(bs_new);
        // The old top's own children did not change: a refusal now keeps
        // the limits it had.
        Transaction *tran = tran_new();
        Error *local_err = nullptr;
        tran_finalize(tran, bdrv_refresh_limits(bs_top, tran, &local_err));
        error_free(local_err);
    }
    bdrv_unref(bs_new);
    bdrv_unref(bs_top);
    return ret;
}

void bdrv_remove_overlay(BlockDriverState *overlay)
{
    // The reverse of bdrv_append: the overlay's parents move to its backing node, and the overlay
    // is left without a backing link. It has no way to report failure; a refused permission update
    // is rolled back and its error dropped.
    BdrvChild *c = overlay->backing;
    assert(c);
    BlockDriverState *old = c->bs;
    bdrv_ref(old);
    // Nodes are deleted outside write sections: the overlay's last parent
    // link may go in this one.
    bdrv_ref(overlay);
    graph_change([&] {
        bdrv_detach_child(c);
        bdrv_free_child(c);
        bdrv_move_parents(overlay, old, nullptr);
        // Going back to what was there before: the old permissions fit again.
        BlockDriverState *nodes[2] = {old, overlay};
        g_autoptr(GArray) undo = g_array_new(FALSE, FALSE, sizeof(PermUndo));
        Error *local_err = nullptr;
        if (bdrv_list_refresh_perms(nodes, 2, undo, &local_err) < 0) {
            bdrv_perm_rollback(undo);
            error_free(local_err);
        }
    });
    bdrv_unref(overlay);
    bdrv_unref(old);  // the backing link's
    bdrv_unref(old);  // our own
}

BdrvChild *bdrv_open_child(const char *filename, YDict *options, const char *key,
                           BlockDriverState *parent, bool optional, int flags, Error **errp)
{
    // A filter presents its child unchanged: the child takes what the
    // filter's own users take and shares what they share.
    unsigned role = parent->drv && parent->drv->is_filter ? BDRV_CHILD_FILTERED | BDRV_CHILD_PRIMARY
                    : !strcmp(key, "backing")            ? BDRV_CHILD_COW
                                                         : BDRV_CHILD_IMAGE;
    return bdrv_open_child_role(filename, options, key, parent, role, optional, flags, errp);
}

BdrvChild *bdrv_open_child_role(const char *filename, YDict *options, const char *key,
                                BlockDriverState *parent, unsigned role, bool optional, int flags,
                                Error **errp)
{
    // The child can be given in three ways: a string under key names an existing node, a
    // dictionary under key or options starting with "key." describe a new one, and filename serves
    // when there are no options. With none of these the result is null, with an error unless
    // optional is set. The caller stores the returned link in the parent's file or backing
    // pointer.
    YObject *v = ydict_get(options, key);
    BlockDriverState *bs = nullptr;
    g_autofree char *prefix = g_strdup_printf("%s.", key);
    YDict *sub = nullptr;
    // Taken out of options before it is known what kind of child this is, so that options given
    // beside a node name are noticed and refused.
    ydict_extract_subydict(options, &sub, prefix);

    if (v && yobject_type(v) == YTYPE_YSTRING) {
        if (ydict_size(sub)) {
            error_setg(errp, "Cannot reference an existing block device with additional options "
                             "or a new filename");
            ydict_unref(sub);
            return nullptr;
        }
        const char *ref = ystring_get_str(yobject_to_ystring(v));
        bs = bdrv_find_node(ref);
        if (!bs) {
            error_setg(errp, "Cannot find device='' nor node-name='%s'", ref);
            ydict_unref(sub);
            return nullptr;
        }
        ydict_unref(sub);
        if (!bdrv_check_inactive_child(parent, bs, key, errp)) {
            return nullptr;
        }
        if (bdrv_attach_child_aio_context(parent, bs, errp) < 0) {
            return nullptr;
        }
        // The link needs a reference of its own, as this node belongs to others. A node opened in
        // the other branch comes with one already.
        bdrv_ref(bs);
    } else {
        if (v && yobject_type(v) == YTYPE_YDICT) {
            ydict_join(sub, yobject_to_ydict(v), true);
        } else if (v) {
            error_setg(errp, "Invalid reference for '%s'", key);
            ydict_unref(sub);
            return nullptr;
        }
        if (!ydict_size(sub) && !filename) {
            ydict_unref(sub);
            if (!optional) {
                error_setg(errp, "A block device must be specified for \"%s\"", key);
            }
            return nullptr;
        }
        // Copy-on-read belongs to the node that asked for it, not to what
        // lies below it.
        int child_flags =
            flags & ~(BDRV_O_PROTOCOL | BDRV_O_CHECK | BDRV_O_NO_BACKING | BDRV_O_COPY_ON_READ);
        // bdrv_open takes over sub, on failure too, so it isn't released here. The file name
        // counts just when there are no options.
        bs = bdrv_open(ydict_size(sub) ? nullptr : filename, sub, child_flags, errp);
        if (!bs) {
            return nullptr;
        }
        bs->inherits_from = parent;
        // Storage that could only be opened read-only takes its parent
        // along when the parent may fall back too (auto-read-only).
        if (strcmp(key, "backing") && bs->read_only) {
            bdrv_apply_auto_read_only(parent, nullptr, nullptr);
        }
    }
    ydict_del(options, key);
    BdrvChild *c = nullptr;
    // The link is attached before the check, as the parent's children are what bdrv_refresh_perms
    // goes through. A refusal removes it again within the same write section.
    graph_change([&] {
        c = bdrv_attach_child(parent, bs, key, role);
        if (bdrv_refresh_perms(parent, errp) < 0) {
            bdrv_detach_child(c);
            bdrv_free_child(c);
            c = nullptr;
        }
    });
    if (!c) {
        // With no link to hold it the reference is given back, which deletes a node that was
        // opened for this child.
        bdrv_unref(bs);
    }
    return c;
}

int bdrv_apply_auto_read_only(BlockDriverState *bs, const char *errmsg, Error **errp)
{
    // A node that is read-only already counts as success. Falling back changes open_flags and
    // read_only of the node, so a caller with its own copy of the flags has to read them again, as
    // bdrv_open does.
    if (!(bs->open_flags & BDRV_O_RDWR)) {
        return 0;
    }
    // A node that copies what it reads into itself must stay writable.
    if ((bs->open_flags & BDRV_O_AUTO_RDONLY) && !bs->copy_on_read) {
        bs->open_flags &= ~BDRV_O_RDWR;
        bs->read_only = true;
        return 0;
    }
    error_setg(errp, "%s", errmsg ? errmsg : "Image is read-only");
    return -EACCES;
}

// Lets the driver release what its open made; filters that hold nothing
// beyond their children have no close.
static void bdrv_driver_close(const BlockNodeDriver *drv, BlockDriverState *bs)
{
    if (drv->bdrv_close) {
        drv->bdrv_close(bs);
    }
}

static bool bdrv_parse_json_filename(const char **filename, YDict **options, Error **errp);

int bdrv_open_backing_file(BlockDriverState *bs, YDict *parent_options, const char *bdref_key,
                           Error **errp)
{
    // With a backing link in place this does nothing and succeeds, so it can be called later for a
    // node that was opened without one.
    if (bs->backing) {
        return 0;
    }
    // If the file then can't be named or opened, the failure paths from the protocol lookup on set
    // the flag again, which marks the node as running without its backing file.
    bs->open_flags &= ~BDRV_O_NO_BACKING;
    g_autofree char *prefix = g_strdup_printf("%s.", bdref_key);
    YDict *opts = nullptr;
    ydict_extract_subydict(parent_options, &opts, prefix);
    YObject *ref = ydict_get(parent_options, bdref_key);
    if (ref && yobject_type(ref) != YTYPE_YDICT && yobject_type(ref) != YTYPE_YSTRING) {
        error_setg(errp, "Invalid reference for '%s'", bdref_key);
        ydict_unref(opts);
        return -EINVAL;
    }
    // A dictionary is folded into the options that came with the prefix. That leaves two cases for
    // the rest of the function: the name of an existing node, or a set of options.
    if (ref && yobject_type(ref) == YTYPE_YDICT) {
        ydict_join(opts, yobject_to_ydict(ref), true);
        ydict_del(parent_options, bdref_key);
        ref = nullptr;
    }
    bool by_reference = ref && yobject_type(ref) == YTYPE_YSTRING;
    BlockDriverState *ref_bs =
        by_reference ? bdrv_find_node(ystring_get_str(yobject_to_ystring(ref))) : nullptr;
    ydict_flatten(opts);

    g_autofree char *backing_filename = nullptr;
    bool implicit = false;
    // Options that say where the backing file's bytes are replace the name
    // the image records.
    bool file_given = ydict_haskey(opts, "file") || ydict_count_prefixed_entries(opts, "file.");
    if (!by_reference && !file_given) {
        // The image names no backing file and no options describe one. That is success, with
        // backing left null.
        if (!bs->backing_file[0] && !ydict_size(opts)) {
            ydict_unref(opts);
            ydict_del(parent_options, bdref_key);
            return 0;
        }
        // Opened by itself, the node takes the name its image records.
        implicit = !ydict_size(opts) && !strcmp(bs->auto_backing_file, bs->backing_file);
        Error *local_err = nullptr;
        backing_filename = bdrv_get_full_backing_filename(bs, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            ydict_unref(opts);
            return -EINVAL;
        }
    }
    if (!bs->drv || !bs->drv->supports_backing) {
        error_setg(errp, "Driver doesn't support backing files");
        ydict_unref(opts);
        return -EINVAL;
    }
    // The format that the image records applies to a file to be opened, not to an existing node,
    // and a driver given in the options wins over it.
    if (!by_reference && bs->backing_format[0] && !ydict_haskey(opts, "driver")) {
        ydict_put_str(opts, "driver", bs->backing_format);
    }
    if (backing_filename && !g_str_has_prefix(backing_filename, "json:") &&
        ydict_haskey(opts, "driver") && !ydict_haskey(opts, "file") &&
        !ydict_count_prefixed_entries(opts, "file.")) {
        // A named format reads the file through the protocol that the
        // name selects.
        Error *local_err = nullptr;
        g_autofree char *path = nullptr;
        const char *proto = bdrv_find_protocol(backing_filename, &path, &local_err);
        if (!proto) {
            bs->open_flags |= BDRV_O_NO_BACKING;
            error_propagate_prepend(errp, local_err, "Could not open backing file: ");
            ydict_unref(opts);
            return -EINVAL;
        }
        const BlockNodeDriver *fmt = bdrv_find_format(ydict_get_try_str(opts, "driver"));
        // If the named driver is itself a protocol the path goes straight to it. A format such as
        // qcow2 gets the path one level down, as file.driver and file.filename, because it reads
        // through a file child.
        if (fmt && fmt->protocol_name) {
            ydict_put_str(opts, "filename", path);
        } else {
            ydict_put_str(opts, "file.driver", proto);
            ydict_put_str(opts, "file.filename", path);
        }
        g_free(backing_filename);
        backing_filename = nullptr;
    } else if (backing_filename && !g_str_has_prefix(backing_filename, "json:")) {
        // No format named: the file is opened and its format probed.
        ydict_put_str(opts, "filename", backing_filename);
        g_free(backing_filename);
        backing_filename = nullptr;
    } else if (backing_filename) {
        const char *name = backing_filename;
        if (!bdrv_parse_json_filename(&name, &opts, errp)) {
            bs->open_flags |= BDRV_O_NO_BACKING;
            error_prepend(errp, "Could not open backing file: ");
            ydict_unref(opts);
            return -EINVAL;
        }
    }
    if (!by_reference) {
        // parent_options takes over opts. bdrv_open_child then finds it as a dictionary under the
        // key, where the options first came with the prefix.
        ydict_put(parent_options, bdref_key, opts);
    } else {
        // Extra options beside a reference are refused by the child open.
        YDict *flat = ydict_new();
        for (const YDictEntry *e = ydict_first(opts); e; e = ydict_next(opts, e)) {
            g_autofree char *k = g_strdup_printf("%s%s", prefix, ydict_entry_key(e));
            ydict_put_obj(flat, k, yobject_ref(ydict_entry_value(e)));
        }
        ydict_join(parent_options, flat, true);
        ydict_unref(flat);
        ydict_unref(opts);
    }
    // A backing file is read-only unless its options say otherwise, and
    // never falls back on its own.
    int flags = bs->open_flags & ~(BDRV_O_RDWR | BDRV_O_CHECK | BDRV_O_NO_BACKING |
                                   BDRV_O_COPY_ON_READ | BDRV_O_PROTOCOL | BDRV_O_AUTO_RDONLY |
                                   BDRV_O_SNAPSHOT | BDRV_O_TEMPORARY);
    if (ref_bs) {
        // Linking an existing node is not opening a file: its refusal
        // stands alone.
        if (!bdrv_check_inactive_child(bs, ref_bs, "backing", errp)) {
            return -EPERM;
        }
    }
    Error *local_err = nullptr;
    BdrvChild *c = bdrv_open_child(nullptr, parent_options, bdref_key, bs, false, flags,
                                   &local_err);
    if (!c) {
        bs->open_flags |= BDRV_O_NO_BACKING;
        error_propagate_prepend(errp, local_err, "Could not open backing file: ");
        return -EINVAL;
    }
    bs->backing = c;
    if (implicit) {
        bdrv_refresh_filename(c->bs);
        // The name from the image header gives way to the form that the opened node uses for
        // itself, so later comparisons are made against that form.
        g_strlcpy(bs->auto_backing_file, c->bs->filename, sizeof(bs->auto_backing_file));
    }
    bdrv_refresh_filename(bs);
    return 0;
}

// The registered driver that SCORE (0: not a driver for it) rates highest
// above MIN_SCORE, the earlier one on a tie; DEFLT when none does.
template <typename Score>
static const BlockNodeDriver *bdrv_best_scoring(Score score, const BlockNodeDriver *deflt,
                                                int min_score)
{
    const BlockNodeDriver *best = deflt;
    // The bar rises with the best score so far and the comparison is strict. Scores of 10, 100 and
    // 100 choose the second driver.
    for (const BlockNodeDriver *drv : drivers) {
        int s = score(drv);
        if (s > min_score) {
            best = drv;
            min_score = s;
        }
    }
    return best;
}

const BlockNodeDriver *bdrv_probe_device(const char *filename)
{
    return bdrv_best_scoring(
        [&](const BlockNodeDriver *drv) {
            return drv->bdrv_probe_device ? drv->bdrv_probe_device(filename) : 0;
        },
        nullptr, 0);
}

const BlockNodeDriver *bdrv_probe_buf(const uint8_t *buf, int len, const char *filename)
{
    // raw is the answer when nothing is recognised. With a minimum of 1, a driver has to score 2
    // or more to displace it.
    return bdrv_best_scoring(
        [&](const BlockNodeDriver *drv) {
            return drv->bdrv_probe ? drv->bdrv_probe(buf, len, filename) : 0;
        },
        bdrv_find_format("raw"), 1);
}

// Probes a format from the first bytes of the file node.
static const BlockNodeDriver *bdrv_probe(BlockDriverState *file, Error **errp)
{
    uint8_t buf[512];
    // A file shorter than 512 bytes leaves the rest of the buffer zero: drivers are given all 512
    // bytes, not the length that was read. A file whose length can't be told is probed as an empty
    // one.
    memset(buf, 0, sizeof(buf));
    int ret = bdrv_pread(file, 0, MIN((int64_t)sizeof(buf), MAX(bdrv_getlength(file), 0)), buf);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read image for determining its format");
        return nullptr;
    }
    return bdrv_probe_buf(buf, sizeof(buf), file->filename);
}

// Puts a temporary qcow2 overlay on top of bs and gives it back; bs, now
// its read-only backing file, is never written. The overlay is opened
// with `flags` and `options` (taken over); its file is deleted when it
// closes. Takes over the caller's reference on bs.
static BlockDriverState *bdrv_append_temp_snapshot(BlockDriverState *bs, int flags,
                                                   YDict *options, Error **errp)
{
    // The overlay is created with the size of the image it covers. Failures up to the open release
    // both options and bs here; from then on bdrv_open has taken over options.
    int64_t size = bdrv_getlength(bs);
    if (size < 0) {
        error_setg_errno(errp, (int)-size, "Could not get image size");
        ydict_unref(options);
        bdrv_unref(bs);
        return nullptr;
    }
    // Only the unique name is wanted: the image is created under it anew.
    g_autofree char *tmp = g_strdup_printf("%s/vl.XXXXXX", g_get_tmp_dir());
    int fd = g_mkstemp(tmp);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Could not open temporary file '%s'", tmp);
        ydict_unref(options);
        bdrv_unref(bs);
        return nullptr;
    }
    close(fd);

    const BlockNodeDriver *qcow2 = bdrv_find_format("qcow2");
    YavoOpts *opts = yavo_opts_create(qcow2->create_opts, nullptr, 0, &error_abort);
    yavo_opt_set_number(opts, "size", size, &error_abort);
    Error *local_err = nullptr;
    int ret = bdrv_create(qcow2, tmp, opts, &local_err);
    yavo_opts_del(opts);
    if (ret < 0) {
        error_propagate_prepend(errp, local_err, "Could not create temporary overlay '%s': ", tmp);
        unlink(tmp);
        ydict_unref(options);
        bdrv_unref(bs);
        return nullptr;
    }

    ydict_put_str(options, "file.driver", "file");
    ydict_put_str(options, "file.filename", tmp);
    ydict_put_str(options, "driver", "qcow2");
    BlockDriverState *overlay = bdrv_open(nullptr, options, flags, errp);
    if (!overlay) {
        // A node that failed to open has no close to delete the file, so it is removed here.
        unlink(tmp);
        bdrv_unref(bs);
        return nullptr;
    }
    // From here on the overlay's close deletes the file.
    ret = bdrv_append(overlay, bs, errp);
    // The overlay's backing link holds bs now (or nothing does).
    bdrv_unref(bs);
    if (ret < 0) {
        // The reference dropped is the overlay's last, and closing it deletes the temporary file,
        // since the flags carry BDRV_O_TEMPORARY.
        bdrv_unref(overlay);
        return nullptr;
    }
    return overlay;
}

// A file name "json:{...}" carries the options themselves: they join the
// given ones (which win) and the name is dropped. Also for a "filename"
// option when no driver is named, as backing file names come.
static bool bdrv_parse_json_filename(const char **filename, YDict **options, Error **errp)
{
    g_autofree char *name = nullptr;
    if (*filename) {
        name = g_strdup(*filename);
    } else if (*options && !ydict_haskey(*options, "driver")) {
        YObject *v = ydict_get(*options, "filename");
        if (v && yobject_type(v) == YTYPE_YSTRING) {
            name = g_strdup(ystring_get_str(yobject_to_ystring(v)));
        }
    }
    // An ordinary name is no error: true is returned with both arguments untouched.
    if (!name || !g_str_has_prefix(name, "json:")) {
        return true;
    }
    Error *local_err = nullptr;
    YObject *obj = yobject_from_json(name + strlen("json:"), &local_err);
    if (local_err) {
        error_propagate_prepend(errp, local_err, "Could not parse the JSON options: ");
        yobject_unref(obj);
        return false;
    }
    YDict *json = obj ? yobject_to_ydict(obj) : nullptr;
    if (!json) {
        error_setg(errp, "Invalid JSON object given");
        yobject_unref(obj);
        return false;
    }
    // Nested objects become dotted keys such as "file.driver", the form the other options have, so
    // the join can compare the two sets key by key.
    ydict_flatten(json);
    if (!*options) {
        *options = ydict_new();
    }
    if (!*filename) {
        // The join keeps keys that exist, so the "json:" text would otherwise hide a filename
        // given inside the JSON.
        ydict_del(*options, "filename");
    }
    ydict_join(*options, json, false);
    yobject_unref(obj);
    *filename = nullptr;
    return true;
}

// A driver that is not registered, for the one bdrv_open that
// bdrv_new_open_driver makes.
static const BlockNodeDriver *open_private_driver;

BlockDriverState *bdrv_new_open_driver(const BlockNodeDriver *drv, const char *node_name, int flags,
                                       Error **errp)
{
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", drv->format_name);
    if (node_name) {
        ydict_put_str(opts, "node-name", node_name);
    }
    // bdrv_open clears this as soon as it has matched the name, so children opened on the way
    // don't get the driver. It is cleared again afterwards for an open that fails before that
    // point.
    open_private_driver = drv;
    BlockDriverState *bs = bdrv_open(nullptr, opts, flags, errp);
    open_private_driver = nullptr;
    return bs;
}

BlockDriverState *bdrv_open(const char *filename, YDict *options, int flags, Error **errp)
{
    bdrv_init();
    // options is taken over in all cases, so the early returns release it.
    if (!bdrv_parse_json_filename(&filename, &options, errp)) {
        ydict_unref(options);
        return nullptr;
    }
    if (flags & BDRV_O_SNAPSHOT) {
        // The image itself is opened read-only below its overlay, which
        // takes the access mode asked for and never bypasses the host
        // cache nor flushes its throwaway data.
        YDict *snapshot_options = ydict_new();
        ydict_put_bool(snapshot_options, "cache.direct", false);
        ydict_put_bool(snapshot_options, "cache.no-flush", true);
        for (const char *key : {"read-only", "discard"}) {
            if (YObject *v = options ? ydict_get(options, key) : nullptr) {
                ydict_put_obj(snapshot_options, key, yobject_ref(v));
            }
        }
        // Without clearing BDRV_O_SNAPSHOT, opening the overlay would put yet another overlay on
        // top. BDRV_O_TEMPORARY is what makes bdrv_close delete the overlay's file.
        int snapshot_flags = (flags & ~(BDRV_O_SNAPSHOT | BDRV_O_NATIVE_AIO)) | BDRV_O_TEMPORARY;
        if (options && ydict_haskey(options, "read-only")) {
            Error *local_err = nullptr;
            bool ro = block_opt_bool(options, "read-only", false, &local_err);
            if (local_err) {
                error_propagate(errp, local_err);
                ydict_unref(options);
                ydict_unref(snapshot_options);
                return nullptr;
            }
            // For the overlay the option outranks the flag. It is then deleted from the image's
            // own options, where read-only=off would open the image itself for writing.
            snapshot_flags = ro ? (snapshot_flags & ~BDRV_O_RDWR) : (snapshot_flags | BDRV_O_RDWR);
            ydict_del(options, "read-only");
        }
        BlockDriverState *bs = bdrv_open(
            filename, options, flags & ~(BDRV_O_SNAPSHOT | BDRV_O_RDWR | BDRV_O_COPY_ON_READ), errp);
        if (!bs) {
            ydict_unref(snapshot_options);
            return nullptr;
        }
        return bdrv_append_temp_snapshot(bs, snapshot_flags, snapshot_options, errp);
    }
    if (!options) {
        options = ydict_new();
    }
    Error *local_err = nullptr;
    BlockDriverState *bs = g_new0(BlockDriverState, 1);
    bs->refcnt = 1;
    bs->aio_context = yavo_get_aio_context();
    // Means that no reopen is under way. The zero from g_new0 would read as a pending reopen to
    // read-write.
    bs->reopen_read_only = -1;
    bs->bl.request_alignment = 1;
    bs->bl.min_mem_alignment = 1;
    yavo_co_queue_init(&bs->drain_waiters);
    bdrv_init_request_tracking(bs);

    // This string and node_name belong to options, so their keys are deleted after the last use:
    // "node-name" once the name is copied, "driver" once the driver is chosen.
    const char *driver = block_opt_str(options, "driver");
    const BlockNodeDriver *drv = nullptr;
    const char *node_name = block_opt_str(options, "node-name");
    const char *discard;
    int detect_zeroes;
    bool read_only;

    // The argument is the weakest source of the name: it counts when the options give neither a
    // filename nor a file child.
    if (filename && !ydict_haskey(options, "filename") && !ydict_haskey(options, "file")) {
        ydict_put_str(options, "filename", filename);
    }
    // What the node keeps of its options: everything given now (the
    // working set below loses each option as it is taken).
    {
        // An empty backing name means no backing file, as null does.
        YObject *b = ydict_get(options, "backing");
        if (b && yobject_type(b) == YTYPE_YSTRING && !*ystring_get_str(yobject_to_ystring(b))) {
            warn_report("Use of \"backing\": \"\" is deprecated; use \"backing\": null instead");
            ydict_put_null(options, "backing");
        }
    }
    bs->explicit_options = ydict_clone_shallow(options);
    if (node_name) {
        if (!id_wellformed(node_name)) {
            error_setg(errp, "Invalid node-name: '%s'", node_name);
            goto fail;
        }
        // Node names and backend names share one name space, so a name can't mean a node to one
        // command and a different device to another.
        if (blk_by_name(node_name)) {
            error_setg(errp, "node-name=%s is conflicting with a device id", node_name);
            goto fail;
        }
        if (bdrv_find_node(node_name)) {
            error_setg(errp, "Duplicate nodes with node-name='%s'", node_name);
            goto fail;
        }
        if (strlen(node_name) >= sizeof(bs->node_name)) {
            error_setg(errp, "Node name too long");
            goto fail;
        }
        g_strlcpy(bs->node_name, node_name, sizeof(bs->node_name));
    } else {
        // '#' is never part of a user's name, so these never clash.
        g_autofree char *gen = id_generate(ID_BLOCK);
        g_strlcpy(bs->node_name, gen, sizeof(bs->node_name));
    }
    // Options are deleted as they are understood. What is left near the end is known neither here
    // nor to the driver and is refused.
    ydict_del(options, "node-name");

    read_only = block_opt_bool(options, "read-only", !(flags & BDRV_O_RDWR), &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto fail;
    }
    ydict_del(options, "read-only");
    // From here on flags hold the decision, whether it came from the option or from the caller.
    // The checks and child opens below look at flags and not at the option.
    if (read_only) {
        flags &= ~BDRV_O_RDWR;
    } else {
        flags |= BDRV_O_RDWR;
    }
    if (ydict_haskey(options, "cache.direct")) {
        if (block_opt_bool(options, "cache.direct", false, &local_err)) {
            flags |= BDRV_O_NOCACHE;
        } else {
            flags &= ~BDRV_O_NOCACHE;
        }
        ydict_del(options, "cache.direct");
    }
    if (ydict_haskey(options, "cache.no-flush")) {
        if (block_opt_bool(options, "cache.no-flush", false, &local_err)) {
            flags |= BDRV_O_NO_FLUSH;
        }
        ydict_del(options, "cache.no-flush");
    }
    if (local_err) {
        error_propagate(errp, local_err);
        goto fail;
    }
    if ((discard = block_opt_str(options, "discard"))) {
        if (!bdrv_parse_discard_flags(discard, &flags)) {
            error_setg(errp, "Invalid discard option");
            goto fail;
        }
        ydict_del(options, "discard");
    }
    detect_zeroes = bdrv_parse_detect_zeroes(options, flags, errp);
    if (detect_zeroes < 0) {
        goto fail;
    }
    if (ydict_haskey(options, "auto-read-only")) {
        if (block_opt_bool(options, "auto-read-only", false, &local_err)) {
            flags |= BDRV_O_AUTO_RDONLY;
        } else {
            flags &= ~BDRV_O_AUTO_RDONLY;
        }
        if (local_err) {
            error_propagate(errp, local_err);
            goto fail;
        }
        ydict_del(options, "auto-read-only");
    }
    bs->force_share = block_opt_bool(options, "force-share", false, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        goto fail;
    }
    ydict_del(options, "force-share");
    // Sharing everything lets other users write at the same time, which could corrupt an image
    // that this node writes too, so it is limited to readers.
    if (bs->force_share && (flags & BDRV_O_RDWR)) {
        error_setg(errp, "force-share=on can only be used with read-only images");
        goto fail;
    }
    if ((flags & BDRV_O_COPY_ON_READ) && !(flags & BDRV_O_RDWR)) {
        error_setg(errp, "Can't use copy-on-read on read-only device");
        goto fail;
    }

    if (driver && open_private_driver && !strcmp(driver, open_private_driver->format_name)) {
        drv = open_private_driver;
        open_private_driver = nullptr;
    } else if (driver) {
        drv = bdrv_find_format(driver);
        if (!drv) {
            error_setg(errp, "Unknown driver '%s'", driver);
            goto fail;
        }
    } else if (ydict_haskey(options, "filename") && !ydict_haskey(options, "file")) {
        // A bare file name: open the file and probe its format.
        const char *fname = block_opt_str(options, "filename");
        if (!fname) {
            error_setg(errp, "Invalid parameter type for 'filename', expected: string");
            goto fail;
        }
        g_autofree char *fpath = nullptr;
        const char *proto = bdrv_find_protocol(fname, &fpath, errp);
        if (!proto) {
            goto fail;
        }
        // The file becomes a node of its own, opened by this same function with the protocol as
        // its driver. The nested call finds a driver named and so doesn't probe again.
        YDict *fopts = ydict_new();
        ydict_put_str(fopts, "driver", proto);
        ydict_put_str(fopts, "filename", fpath);
        ydict_del(options, "filename");
        BlockDriverState *file =
            bdrv_open(nullptr, fopts, flags & ~(BDRV_O_PROTOCOL | BDRV_O_COPY_ON_READ), errp);
        if (!file) {
            goto fail;
        }
        drv = bdrv_probe(file, errp);
        if (!drv) {
            bdrv_unref(file);
            goto fail;
        }
        file->inherits_from = bs;
        if (file->read_only && (flags & BDRV_O_AUTO_RDONLY) && !(flags & BDRV_O_COPY_ON_READ)) {
            flags &= ~BDRV_O_RDWR;  // the file fell back to read-only
        }
        // The reference from opening the file passes to the link. Permissions wait until the
        // driver is set, as its kind decides what the link needs.
        graph_change([&] { bs->file = bdrv_attach_child(bs, file, "file", BDRV_CHILD_IMAGE); });
        // The file name named the file child, and the format was probed.
        ydict_del(bs->explicit_options, "filename");
        bs->probed = true;
    } else {
        error_setg(errp, "Must specify either driver or file");
        goto fail;
    }
    if (bdrv_uses_whitelist() && !bdrv_is_whitelisted(drv, !(flags & BDRV_O_RDWR))) {
        // A format allowed only for reading opens read-only when the
        // node may fall back to it.
        if (!(flags & BDRV_O_RDWR) || !bdrv_is_whitelisted(drv, true)) {
            error_setg(errp, "Driver '%s' is not whitelisted", drv->format_name);
            // Goes to fail_opaque and not to fail, because a probed file child may be attached by
            // now and has to be let go.
            goto fail_opaque;
        }
        if (!(flags & BDRV_O_AUTO_RDONLY)) {
            error_setg(errp, "Driver '%s' can only be used for read-only devices",
                       drv->format_name);
            goto fail_opaque;
        }
        flags &= ~BDRV_O_RDWR;
        if (flags & BDRV_O_COPY_ON_READ) {
            error_setg(errp, "Can't use copy-on-read on read-only device");
            goto fail_opaque;
        }
    }
    ydict_del(options, "driver");
    if (drv->protocol) {
        // A protocol whose file names are URLs also opens from its
        // address options alone.
        const char *fname = block_opt_str(options, "filename");
        if (!fname && !drv->protocol_keeps_prefix) {
            error_setg(errp, "The '%s' block driver requires a file name", drv->format_name);
            goto fail;
        }
        g_strlcpy(bs->filename, fname ? fname : "", sizeof(bs->filename));
    } else if (const char *fname = block_opt_str(options, "filename")) {
        g_strlcpy(bs->filename, fname, sizeof(bs->filename));
    }

    if (!drv->supports_backing) {
        // No backing file (null) suits every node; a backing file does not.
        YObject *b = ydict_get(options, "backing");
        if (b && yobject_type(b) == YTYPE_YNULL) {
            ydict_del(options, "backing");
            ydict_del(bs->explicit_options, "backing");
        } else if (b || ydict_count_prefixed_entries(options, "backing.")) {
            error_setg(errp, "Driver doesn't support backing files");
            goto fail_opaque;
        }
    }
    // Set before the file child is opened: bdrv_open_child looks at the driver to choose the role,
    // and a child that falls back to read-only changes open_flags and read_only of this node.
    bs->drv = drv;
    bs->open_flags = flags;
    bs->detect_zeroes = detect_zeroes;
    bs->read_only = !(flags & BDRV_O_RDWR);
    if (flags & BDRV_O_COPY_ON_READ) {
        bdrv_enable_copy_on_read(bs);
    }
    // g_malloc0(0) gives null, so at least one byte is asked for and opaque is non-null even for a
    // driver without state.
    bs->opaque = g_malloc0(drv->instance_size ? drv->instance_size : 1);
    if (drv->is_format && !bs->file) {
        bs->file = bdrv_open_child(nullptr, options, "file", bs, false, flags, errp);
        if (!bs->file) {
            goto fail_opaque;
        }
        flags = bs->open_flags;  // read-only now when the file fell back
    }
    if (bs->file) {
        // A node with a file child goes by that child's name, which replaces a filename taken from
        // the options.
        bdrv_refresh_filename(bs->file->bs);
        g_strlcpy(bs->filename, bs->file->bs->filename, sizeof(bs->filename));
    }
    g_strlcpy(bs->exact_filename, bs->filename, sizeof(bs->exact_filename));
    // The file link gets its permissions before the driver's open runs, so what the driver does
    // through that link is covered from the start.
    if (bdrv_refresh_perms(bs, errp) < 0) {
        goto fail_opaque;
    }
    if (drv->bdrv_open(bs, options, flags, errp) < 0) {
        goto fail_opaque;
    }
    // The driver's open has succeeded by now, so each failure from here on calls bdrv_driver_close
    // before it goes to fail_opaque.
    if (bdrv_refresh_limits(bs, nullptr, errp) < 0) {
        bdrv_driver_close(drv, bs);
        goto fail_opaque;
    }
    {
        // The length is asked for once here, so that a node that can't tell it fails to open and
        // not at its first use.
        int64_t len = bdrv_getlength(bs);
        if (len < 0) {
            error_setg_errno(errp, (int)-len, "Could not refresh total sector count");
            bdrv_driver_close(drv, bs);
            goto fail_opaque;
        }
    }
    // The driver may have fallen back to read-only (auto-read-only).
    flags = bs->open_flags;
    if (drv->supports_backing) {
        YObject *b = ydict_get(options, "backing");
        // null means no backing file, even if the image names one. Otherwise the file is opened
        // unless BDRV_O_NO_BACKING is set, and a setting for it in the options outranks that flag.
        if (b && yobject_type(b) == YTYPE_YNULL) {
            ydict_del(options, "backing");
        } else if ((!(flags & BDRV_O_NO_BACKING) || b ||
                    ydict_count_prefixed_entries(options, "backing.")) &&
                   bdrv_open_backing_file(bs, options, "backing", errp) < 0) {
            bdrv_driver_close(drv, bs);
            goto fail_opaque;
        }
        // The backing node's limits count too.
        if (bs->backing && bdrv_refresh_limits(bs, nullptr, errp) < 0) {
            bdrv_driver_close(drv, bs);
            goto fail_opaque;
        }
    }
    // Driver and child opens delete the options they understand from this same dictionary. The
    // first one left over is named in the error, worded by the kind of driver.
    if (ydict_size(options)) {
        const YDictEntry *e = ydict_first(options);
        if (drv->protocol) {
            error_setg(errp, "Block protocol '%s' doesn't support the option '%s'",
                       drv->format_name, ydict_entry_key(e));
        } else if (drv->is_format) {
            error_setg(errp, "Block format '%s' does not support the option '%s'",
                       drv->format_name, ydict_entry_key(e));
        } else {
            error_setg(errp, "Unexpected option '%s'", ydict_entry_key(e));
        }
        bdrv_driver_close(drv, bs);
        goto fail_opaque;
    }
    ydict_unref(options);
    bdrv_drop_child_keys(bs, bs->explicit_options);
    // explicit_options stays as what was given, less the children's keys. options adds what was
    // derived: the driver, the node name and the settings held in flags.
    bs->options = ydict_clone_shallow(bs->explicit_options);
    if (!ydict_haskey(bs->options, "driver")) {
        ydict_put_str(bs->options, "driver", drv->format_name);
    }
    if (!ydict_haskey(bs->options, "node-name")) {
        ydict_put_str(bs->options, "node-name", bs->node_name);
    }
    bdrv_update_options_from_flags(bs->options, flags);
    // Nothing can fail any more, so the failure path can free bs without having to take it off
    // this list.
    bs->next_named = all_nodes;
    all_nodes = bs;
    // A node opened while drain-all sections are open has missed their beginning. It is stopped
    // once for each of them, so that their ends find matching counts.
    for (int i = bdrv_drain_all_sections(); i > 0; i--) {
        bdrv_do_drained_begin_quiesce(bs);
    }
    bdrv_refresh_filename(bs);
    return bs;

// Lets go of what may exist by now and falls into fail. Either child may be missing, which
// bdrv_unref_child accepts, and opaque may still be null, which g_free accepts.
fail_opaque:
    bdrv_release_all_dirty_bitmaps(bs);
    bdrv_unref_child(bs, bs->backing);
    bdrv_unref_child(bs, bs->file);
    g_free(bs->opaque);
fail:
    ydict_unref(options);
    ydict_unref(bs->explicit_options);
    g_free(bs);
    return nullptr;
}

BlockDriverState *bdrv_next_node(BlockDriverState *bs)
{
    // all_nodes holds the newest first: walk it backwards.
    BlockDriverState *prev = nullptr;
    // With A, B and C opened in that order the list is C, B, A. Null gives A, A gives B, B gives
    // C, and C gives null, so a caller that starts with null sees the nodes from oldest to newest.
    for (BlockDriverState *n = all_nodes; n && n != bs; n = n->next_named) {
        prev = n;
    }
    return prev;
}

void bdrv_drain_all(void)
{
    bdrv_drain_all_begin();
    bdrv_drain_all_end();
}

// Every root node is flushed, and with it what lies below.
int bdrv_flush_all(void)
{
    int result = 0;
    BdrvNextIterator it;
    for (BlockDriverState *bs = bdrv_first(&it); bs; bs = bdrv_next(&it)) {
        int ret = bdrv_flush(bs);
        // A failure doesn't end the round: the other nodes are flushed all the same, and the first
        // error is the one returned.
        if (ret < 0 && result == 0) {
            result = ret;
        }
    }
    return result;
}

void bdrv_ref(BlockDriverState *bs)
{
    bs->refcnt++;
}

static void bdrv_close(BlockDriverState *bs)
{
    assert(!bs->parents);
    // Requests have to finish before the driver goes away. A writable node is then flushed while
    // driver and children are still there to carry the data down.
    bdrv_drain(bs);
    g_autofree char *temporary = nullptr;
    // The name is read off the file child now, because the link to it is gone by the time the file
    // is deleted.
    if ((bs->open_flags & BDRV_O_TEMPORARY) && bs->file) {
        temporary = g_strdup(bs->file->bs->filename);
    }
    if (bs->drv) {
        if (!bs->read_only) {
            bdrv_flush(bs);
        }
        bdrv_driver_close(bs->drv, bs);
        bs->drv = nullptr;
    }
    bs->copy_on_read = 0;
    bdrv_release_all_dirty_bitmaps(bs);
    // Every link to a child goes in one graph change; the children are let
    // go once the lock is released, so their own deletion can change the
    // graph in turn.
    GPtrArray *released = g_ptr_array_new();
    graph_change([&] {
        while (bs->children) {
            // The head is taken each time, as detaching removes it from the list. References
            // aren't dropped in here, since that could delete a node under the write lock.
            BdrvChild *c = bs->children;
            BlockDriverState *child = c->bs;
            bdrv_detach_child(c);
            if (child->inherits_from == bs) {
                child->inherits_from = nullptr;
            }
            bdrv_free_child(c);
            g_ptr_array_add(released, child);
        }
    });
    for (guint i = 0; i < released->len; i++) {
        BlockDriverState *child = (BlockDriverState *)g_ptr_array_index(released, i);
        // A child with other users gets its permissions relaxed, now that this parent asks for
        // nothing. One without is deleted by the bdrv_unref below, which closes what lies under it
        // in the same way.
        bdrv_loosen_perms(child);
        bdrv_back_to_main_context(child);
        bdrv_unref(child);
    }
    g_ptr_array_free(released, TRUE);
    bdrv_free_aio_context_notifiers(bs);
    if (temporary) {
        // Done after the children have been let go, so this node no longer holds the file in use.
        unlink(temporary);
    }
    for (BlockDriverState **p = &all_nodes; *p; p = &(*p)->next_named) {
        if (*p == bs) {
            *p = bs->next_named;
            break;
        }
    }
    g_free(bs->opaque);
    ydict_unref(bs->options);
    ydict_unref(bs->explicit_options);
    ydict_unref(bs->full_open_options);
}

void bdrv_unref(BlockDriverState *bs)
{
    if (!bs) {
        return;
    }
    assert(bs->refcnt > 0);
    // The last reference closes and frees the node, so bs must not be used after this call unless
    // the caller holds another one. Operation blockers have to be gone by then.
    if (--bs->refcnt == 0) {
        assert(bdrv_op_blocker_is_empty(bs));
        bdrv_close(bs);
        g_free(bs);
    }
}

int bdrv_amend_options(BlockDriverState *bs, YDict *opts, BlockDriverAmendStatusCB *cb,
                       void *opaque, bool force, Error **errp)
{
    // Each refusal has its own code: -ENOMEDIUM without a driver, -ENOTSUP for a driver that lacks
    // the callback and -EACCES for a read-only node.
    if (!bs->drv) {
        error_setg(errp, "Node is ejected");
        return -ENOMEDIUM;
    }
    if (!bs->drv->bdrv_amend_options) {
        error_setg(errp, "Block driver '%s' does not support option amendment",
                   bs->drv->format_name);
        return -ENOTSUP;
    }
    if (bs->read_only) {
        error_setg(errp, "Node '%s' is read only", bs->node_name);
        return -EACCES;
    }
    // Requests under way are finished first, so the driver doesn't start changing the image with
    // one of them still running.
    bdrv_drain(bs);
    return bs->drv->bdrv_amend_options(bs, opts, cb, opaque, force, errp);
}

int bdrv_create_file(const char *filename, int64_t size, Error **errp)
{
    const BlockNodeDriver *drv = bdrv_find_format("file");
    return drv->bdrv_co_create_file(filename, size, errp);
}

// Carries the arguments into the coroutine and the result out. It lives on the stack of
// bdrv_create, which uses ret after bdrv_run_co has returned.
typedef struct CreateCo {
    YDict *opts;
    Error **errp;
    const BlockNodeDriver *drv;
    int ret;
} CreateCo;

int bdrv_create(YDict *create_options, Error **errp)
{
    // The key is read but not deleted, so the driver's create function still sees it in the
    // options.
    const char *driver = block_opt_str(create_options, "driver");
    const BlockNodeDriver *drv = driver ? bdrv_find_format(driver) : nullptr;
    if (!drv) {
        error_setg(errp, "Unknown driver '%s'", driver ? driver : "");
        return -EINVAL;
    }
    if (!drv->bdrv_co_create) {
        error_setg(errp, "Driver '%s' does not support blockdev-create", drv->format_name);
        return -ENOTSUP;
    }
    CreateCo c = {create_options, errp, drv, -EINPROGRESS};
    bool done = false;
    bdrv_run_co(
        [](void *opaque) {
            CreateCo *c = (CreateCo *)opaque;
            c->ret = c->drv->bdrv_co_create(c->opts, c->errp);
        },
        &c, &done);
    return c.ret;
}


// ---------------------------------------------------------------------------
// Emptying images, and what a medium knows of itself

int bdrv_make_empty(BdrvChild *c, Error **errp)
{
    BlockDriverState *bs = c->bs;
    // Emptying touches what the image stores, so the link must hold one of the two write
    // permissions already. This function asserts that and doesn't ask for it.
    assert(c->perm & (BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED));
    if (!bs->drv || !bs->drv->bdrv_make_empty) {
        error_setg(errp, "%s does not support emptying nodes",
                   bs->drv ? bs->drv->format_name : bs->node_name);
        return -ENOTSUP;
    }
    int ret = bs->drv->bdrv_make_empty(bs);
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Failed to empty %s", bs->filename);
        return ret;
    }
    return 0;
}

// The node whose driver answers a probe: the node itself, or the first
// node below its filters whose driver has the slot.
template <typename Slot>
static BlockDriverState *bdrv_probe_node(BlockDriverState *bs, Slot BlockNodeDriver::*slot)
{
    // Goes down through filters alone, where bdrv_debug_node also follows file links: the block
    // size or geometry of a file under a format doesn't describe the disk inside the image.
    while (bs && bs->drv && !(bs->drv->*slot)) {
        BdrvChild *c = bdrv_filter_child(bs);
        bs = c ? c->bs : nullptr;
    }
    return bs && bs->drv ? bs : nullptr;
}

int bdrv_probe_blocksizes(BlockDriverState *bs, BlockSizes *bsz)
{
    BlockDriverState *n = bdrv_probe_node(bs, &BlockNodeDriver::bdrv_probe_blocksizes);
    // The callback gets the node that was found and not bs, because it works on the state of its
    // own driver.
    return n ? n->drv->bdrv_probe_blocksizes(n, bsz) : -ENOTSUP;
}

int bdrv_probe_geometry(BlockDriverState *bs, HDGeometry *geo)
{
    BlockDriverState *n = bdrv_probe_node(bs, &BlockNodeDriver::bdrv_probe_geometry);
    return n ? n->drv->bdrv_probe_geometry(n, geo) : -ENOTSUP;
}
