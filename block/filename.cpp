// File names of images: protocols, host paths, backing names.
#include "block/filename.h"

#include <stdio.h>
#include <string.h>

#include <glib.h>

#include "block/block_int.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"
#include "util/error.h"

static bool is_sep(char c)
{
    return c == '/' || c == '\\';
}

bool is_windows_drive(const char *name)
{
    if (g_ascii_isalpha(name[0]) && name[1] == ':' && !name[2]) {
        return true;
    }
    return g_str_has_prefix(name, "\\\\.\\") || g_str_has_prefix(name, "//./");
}

// A letter and ':' at the start: a drive letter, never a protocol.
static bool has_drive_prefix(const char *name)
{
    return g_ascii_isalpha(name[0]) && name[1] == ':';
}

bool path_has_protocol(const char *path)
{
    if (is_windows_drive(path) || has_drive_prefix(path)) {
        return false;
    }
    size_t n = strcspn(path, ":/\\");
    return path[n] == ':';
}

bool path_is_absolute(const char *path)
{
    return is_windows_drive(path) || has_drive_prefix(path) || is_sep(path[0]);
}

char *path_combine(const char *base_path, const char *filename)
{
    if (path_is_absolute(filename)) {
        return g_strdup(filename);
    }
    size_t keep = 0;
    if (path_has_protocol(base_path)) {
        keep = strchr(base_path, ':') - base_path + 1;
    }
    const char *slash = strrchr(base_path, '/');
    const char *backslash = strrchr(base_path, '\\');
    const char *last = slash > backslash ? slash : backslash;
    if (last && (size_t)(last - base_path + 1) > keep) {
        keep = last - base_path + 1;
    }
    return g_strdup_printf("%.*s%s", (int)keep, base_path, filename);
}

char *bdrv_get_full_backing_filename_from_filename(const char *backed, const char *backing,
                                                   Error **errp)
{
    if (!backing || !*backing) {
        return nullptr;
    }
    if (path_has_protocol(backing) || path_is_absolute(backing)) {
        return g_strdup(backing);
    }
    if (!backed || !*backed || g_str_has_prefix(backed, "json:")) {
        error_setg(errp, "Cannot use relative backing file names for '%s'", backed ? backed : "");
        return nullptr;
    }
    return path_combine(backed, backing);
}

// The child that holds what the node presents: the "file" link when it
// is primary, else the first primary link.
static BdrvChild *primary_child(BlockDriverState *bs)
{
    if (bs->file && (bs->file->role & BDRV_CHILD_PRIMARY)) {
        return bs->file;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        if (c->role & BDRV_CHILD_PRIMARY) {
            return c;
        }
    }
    return nullptr;
}

char *bdrv_dirname(BlockDriverState *bs, Error **errp)
{
    if (!bs->drv) {
        error_setg(errp, "Node '%s' is ejected", bs->node_name);
        return nullptr;
    }
    if (bs->drv->bdrv_dirname) {
        return bs->drv->bdrv_dirname(bs, errp);
    }
    BdrvChild *c = primary_child(bs);
    if (c) {
        return bdrv_dirname(c->bs, errp);
    }
    bdrv_refresh_filename(bs);
    if (bs->exact_filename[0]) {
        return path_combine(bs->exact_filename, "");
    }
    error_setg(errp, "Cannot generate a base directory for %s nodes", bs->drv->format_name);
    return nullptr;
}

char *bdrv_make_absolute_filename(BlockDriverState *relative_to, const char *name, Error **errp)
{
    if (path_has_protocol(name) || path_is_absolute(name)) {
        return g_strdup(name);
    }
    char *dir = bdrv_dirname(relative_to, errp);
    if (!dir) {
        return nullptr;
    }
    char *full = g_strconcat(dir, name, nullptr);
    g_free(dir);
    return full;
}

char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp)
{
    if (!bs->backing_file[0]) {
        return nullptr;
    }
    return bdrv_make_absolute_filename(bs, bs->backing_file, errp);
}

bool bdrv_backing_overridden(BlockDriverState *bs)
{
    if (bs->open_flags & BDRV_O_NO_IO) {
        // Such a node never reads its backing file: what it names is
        // only shown, never opened.
        return false;
    }
    if (bs->backing) {
        return strcmp(bs->auto_backing_file, bs->backing->bs->filename) != 0;
    }
    return bs->auto_backing_file[0] != 0;
}

// Copies into d the options of bs that make it what it is: "driver",
// "filename" and the driver's strong runtime options. True when any but
// the first two was there to copy (the node then needs its options to be
// opened again the same way).
static bool append_strong_runtime_options(YDict *d, BlockDriverState *bs)
{
    bool significant = false;
    YDict *opts = bs->options;
    if (opts) {
        static const char *const plain[] = {"driver", "filename"};
        for (const char *key : plain) {
            YObject *v = ydict_get(opts, key);
            if (v) {
                ydict_put_obj(d, key, yobject_ref(v));
            }
        }
        const char *const *strong = bs->drv->strong_runtime_opts;
        for (; strong && *strong; strong++) {
            const char *name = *strong;
            size_t len = strlen(name);
            if (len && name[len - 1] == '.') {
                for (const YDictEntry *e = ydict_first(opts); e; e = ydict_next(opts, e)) {
                    const char *key = ydict_entry_key(e);
                    if (!strncmp(key, name, len)) {
                        ydict_put_obj(d, key, yobject_ref(ydict_entry_value(e)));
                        significant = true;
                    }
                }
            } else {
                YObject *v = ydict_get(opts, name);
                if (v) {
                    ydict_put_obj(d, name, yobject_ref(v));
                    significant = true;
                }
            }
        }
    }
    if (!ydict_haskey(d, "driver")) {
        ydict_put_str(d, "driver", bs->drv->format_name);
    }
    return significant;
}

void bdrv_refresh_filename(BlockDriverState *bs)
{
    const BlockNodeDriver *drv = bs->drv;
    if (!drv) {
        return;
    }
    for (BdrvChild *c = bs->children; c; c = c->next) {
        bdrv_refresh_filename(c->bs);
    }

    if (bs->implicit) {
        // The user never named this node: it shows what it sits on.
        BdrvChild *only = bs->children;
        assert(only && !only->next);
        BlockDriverState *child = only->bs;
        g_strlcpy(bs->exact_filename, child->exact_filename, sizeof(bs->exact_filename));
        g_strlcpy(bs->filename, child->filename, sizeof(bs->filename));
        YDict *opts = child->full_open_options ? yobject_ref(child->full_open_options) : nullptr;
        ydict_unref(bs->full_open_options);
        bs->full_open_options = opts;
        return;
    }

    bool backing_overridden = bdrv_backing_overridden(bs);
    YDict *opts = ydict_new();
    bool significant = append_strong_runtime_options(opts, bs);
    if (drv->bdrv_gather_child_options) {
        drv->bdrv_gather_child_options(bs, opts, backing_overridden);
    } else {
        for (BdrvChild *c = bs->children; c; c = c->next) {
            if (c == bs->backing && !backing_overridden) {
                continue;
            }
            if (c->bs->full_open_options) {
                ydict_put(opts, c->name, yobject_ref(c->bs->full_open_options));
            }
        }
        if (backing_overridden && !bs->backing) {
            ydict_put_null(opts, "backing");
        }
    }
    ydict_unref(bs->full_open_options);
    bs->full_open_options = opts;

    if (drv->bdrv_refresh_filename) {
        bs->exact_filename[0] = 0;
        drv->bdrv_refresh_filename(bs);
    } else if (BdrvChild *primary = primary_child(bs)) {
        // A plain name only says where the bytes are: it reopens this node
        // alone when nothing else about the node differs from what that
        // name would give.
        bs->exact_filename[0] = 0;
        const BlockNodeDriver *cdrv = primary->bs->drv;
        if (primary->bs->exact_filename[0] && cdrv && cdrv->protocol_name && !drv->is_filter &&
            !backing_overridden && !significant) {
            g_strlcpy(bs->exact_filename, primary->bs->exact_filename, sizeof(bs->exact_filename));
        }
    }

    if (bs->exact_filename[0]) {
        g_strlcpy(bs->filename, bs->exact_filename, sizeof(bs->filename));
        return;
    }
    GString *json = yobject_to_json(YOBJECT(bs->full_open_options));
    snprintf(bs->filename, sizeof(bs->filename), "json:%s", json->str);
    if (strlen("json:") + json->len >= sizeof(bs->filename)) {
        // Too long to keep whole: the name shows the start, marked as cut;
        // full_open_options still holds everything.
        memcpy(bs->filename + sizeof(bs->filename) - 4, "...", 4);
    }
    g_string_free(json, TRUE);
}

const char *bdrv_find_protocol(const char *filename, char **path, Error **errp)
{
    // Host devices are known by their names, prefix or not.
    if (const BlockNodeDriver *dev = bdrv_probe_device(filename)) {
        *path = g_strdup(filename);
        return dev->format_name;
    }
    if (!path_has_protocol(filename)) {
        *path = g_strdup(filename);
        return "file";
    }
    // At most 127 characters of a prefix count.
    size_t len = strchr(filename, ':') - filename;
    g_autofree char *proto = g_strndup(filename, len < 127 ? len : 127);
    if (const BlockNodeDriver *url = bdrv_find_protocol_driver(proto)) {
        if (url->protocol_keeps_prefix) {
            *path = g_strdup(filename);
            return url->format_name;
        }
    }
    const BlockNodeDriver *drv = bdrv_find_format(proto);
    if (!drv || !drv->protocol) {
        error_setg(errp, "Unknown protocol '%s'", proto);
        *path = nullptr;
        return nullptr;
    }
    const char *rest = filename + len + 1;
    *path = path_has_protocol(rest) ? g_strconcat("./", rest, nullptr) : g_strdup(rest);
    return drv->format_name;
}
