// Device-tree helpers over libfdt.
#include "system/device_tree.h"

#include <assert.h>
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <libfdt.h>

#include "hw/core/machine.h"
#include "util/error.h"
#include "util/guest-random.h"
#include "yapi/yapi-commands-machine.h"

// Builds, loads and edits a flattened device tree held in one heap buffer. create_device_tree and
// load_device_tree leave spare room there, so that libfdt can later insert nodes and properties in
// place. The editing calls turn a path into a node offset anew on each call, because an insertion
// shifts the offsets behind it. Searches and property reads report through `errp`, while a failed
// libfdt write prints a message and exits. The phandle counter belongs to the process, not to a
// tree.
#define FDT_MAX_SIZE 0x100000

namespace {

// Next phandle to hand out; 0 means that no starting value has been chosen yet.
uint32_t phandle;

[[noreturn]] void fdt_fatal(void)
{
    exit(1);
}

// The offset returned is not negative, but it holds only until an edit moves the nodes behind it.
int findnode_nofail(void *fdt, const char *node_path)
{
    int offset = fdt_path_offset(fdt, node_path);
    if (offset < 0) {
        error_report("%s Couldn't find node %s: %s", "findnode_nofail", node_path,
                     fdt_strerror(offset));
        fdt_fatal();
    }
    return offset;
}

// Collects node paths; grows its buffer by 16 bytes until the path fits.
bool node_path_of(void *fdt, int offset, GPtrArray *paths, const char *who, const char *what,
                  Error **errp)
{
    int len = 16;
    char *buf = static_cast<char *>(g_malloc(len));
    int ret;
    // The terminating NUL counts too: a path of 20 characters needs 21 bytes, so 16 is refused and
    // 32 succeeds. Other errors leave the loop and are reported below.
    while ((ret = fdt_get_path(fdt, offset, buf, len)) == -FDT_ERR_NOSPACE) {
        len += 16;
        buf = static_cast<char *>(g_realloc(buf, len));
    }
    if (ret < 0) {
        error_setg(errp, "%s: abort parsing dt for %s: %s", who, what, fdt_strerror(ret));
        g_free(buf);
        return false;
    }
    g_ptr_array_add(paths, buf);
    return true;
}

// Turns the collected paths into a NULL-terminated vector, to be released with g_strfreev. No
// match gives a vector holding just the terminator; nullptr means that the search failed.
char **finish_paths(GPtrArray *paths, bool ok)
{
    if (!ok) {
        g_ptr_array_free(paths, TRUE);
        return nullptr;
    }
    g_ptr_array_add(paths, nullptr);
    return reinterpret_cast<char **>(g_ptr_array_free(paths, FALSE));
}

}  // namespace

// Writes a lone root node with libfdt's sequential calls, which must run in this order, then
// reopens the tree for edits. The caller releases it with g_free.
void *create_device_tree(int *sizep)
{
    *sizep = FDT_MAX_SIZE;
    void *fdt = g_malloc0(FDT_MAX_SIZE);
    int ret = fdt_create(fdt, FDT_MAX_SIZE);
    if (ret >= 0) {
        ret = fdt_finish_reservemap(fdt);
    }
    if (ret >= 0) {
        ret = fdt_begin_node(fdt, "");
    }
    if (ret >= 0) {
        ret = fdt_end_node(fdt);
    }
    if (ret >= 0) {
        ret = fdt_finish(fdt);
    }
    if (ret < 0) {
        error_report("%s Couldn't create dt: %s", "create_device_tree", fdt_strerror(ret));
        fdt_fatal();
    }
    // fdt_finish shrinks the recorded total size to the bytes used. Reopening the blob onto itself
    // raises it to 1 MiB again; otherwise later insertions would find no space.
    ret = fdt_open_into(fdt, fdt, *sizep);
    if (ret) {
        error_report("%s: Unable to copy device tree into memory: %s", "create_device_tree",
                     fdt_strerror(ret));
        fdt_fatal();
    }
    return fdt;
}

void *load_device_tree(const char *filename_path, int *sizep)
{
    *sizep = 0;
    struct stat st;
    if (stat(filename_path, &st) < 0) {
        error_report("Unable to get size of device tree file '%s'", filename_path);
        return nullptr;
    }
    // Largest size for which the sum below stays inside an int: (1073731823 + 10000) * 2 =
    // 2147483646.
    if (st.st_size > 1073731823) {
        error_report("Device tree file '%s' is too large", filename_path);
        return nullptr;
    }
    // Leaves room for edits: a 5000-byte file gets (5000 + 10000) * 2 = 30000 bytes.
    int dt_size = ((int)st.st_size + 10000) * 2;
    void *fdt = g_malloc0(dt_size);
    gchar *contents = nullptr;
    gsize length = 0;
    // The buffer was sized from stat(), so a file whose length has changed since then is refused
    // before the copy can overrun it.
    if (!g_file_get_contents(filename_path, &contents, &length, nullptr) || (off_t)length != st.st_size) {
        g_free(contents);
        error_report("Unable to open device tree file '%s'", filename_path);
        g_free(fdt);
        return nullptr;
    }
    memcpy(fdt, contents, length);
    g_free(contents);
    int ret = fdt_open_into(fdt, fdt, dt_size);
    if (ret) {
        error_report("%s: Unable to copy device tree into memory: %s", "load_device_tree",
                     fdt_strerror(ret));
        g_free(fdt);
        return nullptr;
    }
    ret = fdt_check_header(fdt);
    if (ret) {
        error_report("Device tree file loaded into memory is invalid: %s", fdt_strerror(ret));
        g_free(fdt);
        return nullptr;
    }
    *sizep = dt_size;
    return fdt;
}

char **yavo_fdt_node_unit_path(void *fdt, const char *name, Error **errp)
{
    GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
    size_t name_len = strlen(name);
    int offset = -1;
    bool ok = true;
    // Starting from -1 visits the root first. After the last node the offset is -FDT_ERR_NOTFOUND;
    // another negative code means that the walk failed.
    while ((offset = fdt_next_node(fdt, offset, nullptr)) >= 0) {
        int len;
        const char *iter_name = fdt_get_name(fdt, offset, &len);
        if (!iter_name) {
            error_setg(errp, "%s: abort parsing dt for %s node units: %s", "yavo_fdt_node_unit_path",
                       name, fdt_strerror(len));
            ok = false;
            break;
        }
        // For `uart` this takes `uart` and `uart@1000` but not `uartx`. Indexing at `name_len` is
        // in bounds because strncmp has already matched that many characters.
        if (!strcmp(iter_name, name) ||
            (!strncmp(iter_name, name, name_len) && iter_name[name_len] == '@')) {
            char *what = g_strdup_printf("%s node units", name);
            ok = node_path_of(fdt, offset, paths, "yavo_fdt_node_unit_path", what, errp);
            g_free(what);
            if (!ok) {
                break;
            }
        }
    }
    // With `ok` false the error was set inside the loop, and it must not be set twice.
    if (ok && offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        error_setg(errp, "%s: abort parsing dt for %s node units: %s", "yavo_fdt_node_unit_path",
                   name, fdt_strerror(offset));
        ok = false;
    }
    return finish_paths(paths, ok);
}

// Unlike in the unit search, `name` must equal the full node name, unit address included; a null
// `name` accepts each node compatible with `compat`.
char **yavo_fdt_node_path(void *fdt, const char *name, const char *compat, Error **errp)
{
    GPtrArray *paths = g_ptr_array_new_with_free_func(g_free);
    bool ok = true;
    int offset = fdt_node_offset_by_compatible(fdt, -1, compat);
    while (offset >= 0) {
        int len;
        const char *iter_name = fdt_get_name(fdt, offset, &len);
        if (!iter_name) {
            // fdt_get_name leaves its error code in `len`; moving it into `offset` lets the check
            // after the loop report it.
            offset = len;
            break;
        }
        if (!name || !strcmp(iter_name, name)) {
            char *what = g_strdup_printf("%s/%s", name ? name : "", compat);
            ok = node_path_of(fdt, offset, paths, "yavo_fdt_node_path", what, errp);
            g_free(what);
            if (!ok) {
                break;
            }
        }
        offset = fdt_node_offset_by_compatible(fdt, offset, compat);
    }
    if (ok && offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        error_setg(errp, "%s: abort parsing dt for %s/%s: %s", "yavo_fdt_node_path", name ? name : "",
                   compat, fdt_strerror(offset));
        ok = false;
    }
    return finish_paths(paths, ok);
}

// Creates the property or replaces its value. Offsets and property pointers taken earlier may be
// stale afterwards.
int yavo_fdt_setprop(void *fdt, const char *node_path, const char *property, const void *val, int size)
{
    int r = fdt_setprop(fdt, findnode_nofail(fdt, node_path), property, val, size);
    if (r < 0) {
        error_report("%s: Couldn't set %s/%s: %s", "yavo_fdt_setprop", node_path, property,
                     fdt_strerror(r));
        fdt_fatal();
    }
    return r;
}

int yavo_fdt_setprop_cell(void *fdt, const char *node_path, const char *property, uint32_t val)
{
    int r = fdt_setprop_cell(fdt, findnode_nofail(fdt, node_path), property, val);
    if (r < 0) {
        error_report("%s: Couldn't set %s/%s = %#08x: %s", "yavo_fdt_setprop_cell", node_path,
                     property, val, fdt_strerror(r));
        fdt_fatal();
    }
    return r;
}

int yavo_fdt_setprop_u64(void *fdt, const char *node_path, const char *property, uint64_t val)
{
    // Property data is stored big-endian, and the raw setter copies bytes as they are. Skipping
    // the swap would reverse the value on a little-endian host.
    val = GUINT64_TO_BE(val);
    return yavo_fdt_setprop(fdt, node_path, property, &val, sizeof(val));
}

int yavo_fdt_setprop_string(void *fdt, const char *node_path, const char *prop, const char *string)
{
    int r = fdt_setprop_string(fdt, findnode_nofail(fdt, node_path), prop, string);
    if (r < 0) {
        error_report("%s: Couldn't set %s/%s = %s: %s", "yavo_fdt_setprop_string", node_path, prop,
                     string, fdt_strerror(r));
        fdt_fatal();
    }
    return r;
}

int yavo_fdt_setprop_string_array(void *fdt, const char *node_path, const char *prop, char **array,
                                  int len)
{
    GString *s = g_string_new(nullptr);
    for (int i = 0; i < len; i++) {
        // The +1 copies each string's NUL, which is the separator in a string list: "ns16550a" and
        // "serial" become 9 + 7 = 16 bytes.
        g_string_append_len(s, array[i], strlen(array[i]) + 1);
    }
    int ret = yavo_fdt_setprop(fdt, node_path, prop, s->str, (int)s->len);
    g_string_free(s, TRUE);
    return ret;
}

int yavo_fdt_setprop_sized_cells_from_array(void *fdt, const char *node_path, const char *property,
                                            int numvalues, const uint64_t *values)
{
    uint32_t *propcells = g_new0(uint32_t, numvalues * 2);
    int cellnum = 0;
    for (int vnum = 0; vnum < numvalues; vnum++) {
        uint64_t ncells = values[vnum * 2];
        uint64_t value = values[vnum * 2 + 1];
        if (ncells != 1 && ncells != 2) {
            g_free(propcells);
            return -1;
        }
        if (ncells == 2) {
            propcells[cellnum++] = GUINT32_TO_BE((uint32_t)(value >> 32));
        } else if (value >> 32) {
            // A single cell has no room for bits above 31: the pair (1, 0x100000000) is refused
            // rather than cut to 0.
            g_free(propcells);
            return -1;
        }
        propcells[cellnum++] = GUINT32_TO_BE((uint32_t)value);
    }
    int ret = yavo_fdt_setprop(fdt, node_path, property, propcells, cellnum * (int)sizeof(uint32_t));
    g_free(propcells);
    return ret;
}

// The result points into the blob, so it is good only until the next edit. On failure `*lenp`
// holds a negative libfdt error instead of a length.
const void *yavo_fdt_getprop(void *fdt, const char *node_path, const char *property, int *lenp,
                             Error **errp)
{
    int len;
    if (!lenp) {
        lenp = &len;
    }
    const void *r = fdt_getprop(fdt, findnode_nofail(fdt, node_path), property, lenp);
    if (!r) {
        error_setg(errp, "%s: Couldn't get %s/%s: %s", "yavo_fdt_getprop", node_path, property,
                   fdt_strerror(*lenp));
    }
    return r;
}

// Returns the value in host order. A 0 can be a stored 0 or a failure; a negative `*lenp` tells
// them apart.
uint32_t yavo_fdt_getprop_cell(void *fdt, const char *node_path, const char *property, int *lenp,
                               Error **errp)
{
    int len;
    if (!lenp) {
        lenp = &len;
    }
    const uint32_t *p = static_cast<const uint32_t *>(yavo_fdt_getprop(fdt, node_path, property, lenp, errp));
    if (!p) {
        return 0;
    }
    if (*lenp != 4) {
        error_setg(errp, "%s: %s/%s not 4 bytes long (not a cell?)", "yavo_fdt_getprop_cell",
                   node_path, property);
        *lenp = -EINVAL;
        return 0;
    }
    return GUINT32_FROM_BE(*p);
}

uint32_t yavo_fdt_get_phandle(void *fdt, const char *path)
{
    uint32_t r = fdt_get_phandle(fdt, findnode_nofail(fdt, path));
    if (r == 0) {
        error_report("%s: Couldn't get phandle for %s: %s", "yavo_fdt_get_phandle", path,
                     fdt_strerror(r));
        fdt_fatal();
    }
    return r;
}

int yavo_fdt_setprop_phandle(void *fdt, const char *node_path, const char *property,
                             const char *target_node_path)
{
    // The target must already carry a phandle, since none is allocated here and a missing one
    // exits.
    uint32_t ph = yavo_fdt_get_phandle(fdt, target_node_path);
    return yavo_fdt_setprop_cell(fdt, node_path, property, ph);
}

uint32_t yavo_fdt_alloc_phandle(void *fdt)
{
    // The first call starts at the machine's phandle-start, else 0x8000.
    if (!phandle) {
        phandle = current_machine ? (uint32_t)machine_phandle_start(current_machine) : 0;
    }
    if (!phandle) {
        phandle = 0x8000;
    }
    // Returns the current value and then steps: 0x8000, 0x8001 and so on from the default. Nothing
    // is written to the tree.
    return phandle++;
}

// Overwrites the node with NOP tags instead of cutting it out, so the blob keeps its size and
// other offsets stay valid.
int yavo_fdt_nop_node(void *fdt, const char *node_path)
{
    int r = fdt_nop_node(fdt, findnode_nofail(fdt, node_path));
    if (r < 0) {
        error_report("%s: Couldn't nop node %s: %s", "yavo_fdt_nop_node", node_path, fdt_strerror(r));
        fdt_fatal();
    }
    return r;
}

// Adds one node whose parent must exist. A name without a slash returns -1, while a node that
// already exists is fatal, unlike in yavo_fdt_add_path.
int yavo_fdt_add_subnode(void *fdt, const char *name)
{
    char *dupname = g_strdup(name);
    char *basename = strrchr(dupname, '/');
    if (!basename) {
        g_free(dupname);
        return -1;
    }
    // Splits at the last slash: "/soc/uart" gives parent "/soc" and name "uart". "/soc" leaves an
    // empty parent, which keeps the root offset 0.
    basename[0] = '\0';
    basename++;
    int parent = 0;
    if (dupname[0]) {
        parent = findnode_nofail(fdt, dupname);
    }
    int retval = fdt_add_subnode(fdt, parent, basename);
    if (retval < 0) {
        error_report("%s: Failed to create subnode %s: %s", "yavo_fdt_add_subnode", name,
                     fdt_strerror(retval));
        fdt_fatal();
    }
    g_free(dupname);
    return retval;
}

// Creates the missing parts of an absolute path and returns the last node's offset; repeating the
// call adds nothing.
int yavo_fdt_add_path(void *fdt, const char *path)
{
    if (path[0] != '/') {
        return -1;
    }
    int parent = 0;
    const char *name = path;
    do {
        name++;
        const char *end = strchr(name, '/');
        int namelen = end ? (int)(end - name) : (int)strlen(name);
        // An empty component ends the walk: "/" returns the root and "/soc/" returns /soc.
        if (namelen == 0) {
            break;
        }
        int retval = fdt_subnode_offset_namelen(fdt, parent, name, namelen);
        if (retval == -FDT_ERR_NOTFOUND) {
            retval = fdt_add_subnode_namelen(fdt, parent, name, namelen);
            if (retval < 0) {
                error_report("%s: Failed to create subnode %.*s: %s", "yavo_fdt_add_path", namelen,
                             name, fdt_strerror(retval));
                fdt_fatal();
            }
        } else if (retval < 0) {
            error_report("%s: Unexpected error in finding subnode %.*s: %s", "yavo_fdt_add_path",
                         namelen, name, fdt_strerror(retval));
            fdt_fatal();
        }
        parent = retval;
        name = end;
    } while (name);
    return parent;
}

void yavo_fdt_randomize_seeds(void *fdt)
{
    int noffset, poffset, len;
    const char *name;
    uint8_t *data;
    for (noffset = fdt_next_node(fdt, 0, nullptr); noffset >= 0;
         noffset = fdt_next_node(fdt, noffset, nullptr)) {
        for (poffset = fdt_first_property_offset(fdt, noffset); poffset >= 0;
             poffset = fdt_next_property_offset(fdt, poffset)) {
            data = (uint8_t *)fdt_getprop_by_offset(fdt, poffset, &name, &len);
            if (!data || strcmp(name, "rng-seed")) {
                continue;
            }
            // Overwrites the value inside the blob. Its length stays the same, so the offsets
            // driving both loops remain valid.
            yavo_guest_getrandom_nofail(data, len);
        }
    }
}

void yavo_fdt_reset_phandle_for_test(void)
{
    phandle = 0;
}

void dumpdtb_to_file(const char *filename, Error **errp)
{
    void *fdt = current_machine ? current_machine->fdt : nullptr;
    if (!fdt) {
        error_setg(errp, "This machine doesn't have an FDT");
        error_append_hint(errp, "(Perhaps it doesn't support FDT at all, or perhaps you need to "
                                "provide an FDT with the -fdt option?)\n");
        return;
    }
    // Covers the total size in the header, free space included, so a tree from create_device_tree
    // is dumped as 1 MiB.
    uint32_t size = fdt_totalsize(fdt);
    assert(size > 0);
    GError *gerr = nullptr;
    if (!g_file_set_contents(filename, static_cast<const char *>(fdt), size, &gerr)) {
        error_setg(errp, "Error saving FDT to file %s: %s", filename, gerr->message);
        g_error_free(gerr);
    }
}

void ymp_dumpdtb(const char *filename, Error **errp)
{
    dumpdtb_to_file(filename, errp);
}
