// File names of images: protocols, host paths, backing names.
#include "block/filename.h"

#include <string.h>

#include <glib.h>

#include "block/block_int.h"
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

char *bdrv_dirname(BlockDriverState *bs, Error **errp)
{
    for (;;) {
        if (!bs->drv) {
            error_setg(errp, "Node '%s' is ejected", bs->node_name);
            return nullptr;
        }
        // The storage below a format or filter holds the image's name.
        if (bs->file && (bs->drv->is_format || !bs->drv->protocol)) {
            bs = bs->file->bs;
            continue;
        }
        break;
    }
    if (bs->filename[0] && !g_str_has_prefix(bs->filename, "json:")) {
        return path_combine(bs->filename, "");
    }
    error_setg(errp, "Cannot generate a base directory for %s nodes", bs->drv->format_name);
    return nullptr;
}

char *bdrv_get_full_backing_filename(BlockDriverState *bs, Error **errp)
{
    const char *name = bs->backing_file;
    if (!name[0]) {
        return nullptr;
    }
    if (path_has_protocol(name) || path_is_absolute(name)) {
        return g_strdup(name);
    }
    char *dir = bdrv_dirname(bs, errp);
    if (!dir) {
        return nullptr;
    }
    char *full = g_strconcat(dir, name, nullptr);
    g_free(dir);
    return full;
}

const char *bdrv_find_protocol(const char *filename, char **path, Error **errp)
{
    if (!path_has_protocol(filename)) {
        *path = g_strdup(filename);
        return "file";
    }
    // At most 127 characters of a prefix count.
    size_t len = strchr(filename, ':') - filename;
    g_autofree char *proto = g_strndup(filename, len < 127 ? len : 127);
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
