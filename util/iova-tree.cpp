// IOVA trees on GLib balanced trees. Two ranges compare equal when they
// overlap, so a lookup finds any overlapping mapping.
#include "util/iova-tree.h"

#include <assert.h>

#include <glib.h>

struct IOVATree {
    GTree *tree;
    bool by_translated;
};

static int iova_tree_compare(gconstpointer a, gconstpointer b, gpointer data)
{
    (void)data;
    const DMAMap *m1 = (const DMAMap *)a, *m2 = (const DMAMap *)b;

    if (m1->iova > m2->iova + m2->size) {
        return 1;
    }
    if (m1->iova + m1->size < m2->iova) {
        return -1;
    }
    // Overlapped
    return 0;
}

static int gpa_tree_compare(gconstpointer a, gconstpointer b, gpointer data)
{
    (void)data;
    const DMAMap *m1 = (const DMAMap *)a, *m2 = (const DMAMap *)b;

    if (m1->translated_addr > m2->translated_addr + m2->size) {
        return 1;
    }
    if (m1->translated_addr + m1->size < m2->translated_addr) {
        return -1;
    }
    return 0;
}

IOVATree *iova_tree_new(void)
{
    IOVATree *iova_tree = g_new0(IOVATree, 1);
    // Keys and values are the same stored copy, freed once.
    iova_tree->tree = g_tree_new_full(iova_tree_compare, NULL, g_free, NULL);
    return iova_tree;
}

IOVATree *gpa_tree_new(void)
{
    IOVATree *gpa_tree = g_new0(IOVATree, 1);
    gpa_tree->tree = g_tree_new_full(gpa_tree_compare, NULL, g_free, NULL);
    gpa_tree->by_translated = true;
    return gpa_tree;
}

const DMAMap *iova_tree_find(const IOVATree *tree, const DMAMap *map)
{
    return (const DMAMap *)g_tree_lookup(tree->tree, map);
}

typedef struct IOVATreeFindIOVAArgs {
    const DMAMap *needle;
    const DMAMap *result;
} IOVATreeFindIOVAArgs;

static gboolean iova_tree_find_address_iterator(gpointer key, gpointer value, gpointer data)
{
    const DMAMap *map = (const DMAMap *)key;
    IOVATreeFindIOVAArgs *args = (IOVATreeFindIOVAArgs *)data;
    const DMAMap *needle;

    assert(key == value);

    needle = args->needle;
    if (map->translated_addr + map->size < needle->translated_addr ||
        needle->translated_addr + needle->size < map->translated_addr) {
        return false;
    }

    args->result = map;
    return true;
}

const DMAMap *iova_tree_find_iova(const IOVATree *tree, const DMAMap *map)
{
    IOVATreeFindIOVAArgs args = {map, NULL};
    g_tree_foreach(tree->tree, iova_tree_find_address_iterator, &args);
    return args.result;
}

static int tree_insert(IOVATree *tree, const DMAMap *map, uint64_t start)
{
    DMAMap *new_map;

    if (start + map->size < start || map->perm == 0) {
        return IOVA_ERR_INVALID;
    }

    // We don't allow inserting ranges that overlap with existing ones
    if (g_tree_lookup(tree->tree, map)) {
        return IOVA_ERR_OVERLAP;
    }

    new_map = g_new0(DMAMap, 1);
    *new_map = *map;
    g_tree_insert(tree->tree, new_map, new_map);

    return IOVA_OK;
}

int iova_tree_insert(IOVATree *tree, const DMAMap *map)
{
    return tree_insert(tree, map, map->iova);
}

int gpa_tree_insert(IOVATree *tree, const DMAMap *map)
{
    return tree_insert(tree, map, map->translated_addr);
}

void iova_tree_remove(IOVATree *tree, DMAMap map)
{
    const DMAMap *overlap;

    while ((overlap = iova_tree_find(tree, &map))) {
        g_tree_remove(tree->tree, overlap);
    }
}

typedef struct IOVATreeAllocArgs {
    // Input
    uint64_t new_size;
    uint64_t iova_begin;
    // Previous to this_map, or null for the first one
    const DMAMap *prev;
    // Output
    uint64_t iova_result;
    bool iova_found;
} IOVATreeAllocArgs;

// Whether the hole before `next` (or after the last map when next is null)
// holds the request; the hole starts after the previous map and not below
// the lowest allowed address.
static bool iova_tree_alloc_map_in_hole(IOVATreeAllocArgs *args, const DMAMap *next)
{
    const DMAMap *prev = args->prev;
    uint64_t hole_start, hole_last;

    if (next && next->iova + next->size < args->iova_begin) {
        return false;  // maps below the lowest address are passed
    }

    hole_start = MAX(prev ? prev->iova + prev->size + 1 : 0, args->iova_begin);
    hole_last = next ? next->iova : UINT64_MAX;

    if (next) {
        if (hole_last <= hole_start || hole_last - hole_start <= args->new_size) {
            return false;
        }
    } else {
        // The hole after the last map runs to the top of the address space.
        if (prev && prev->iova + prev->size == UINT64_MAX) {
            return false;
        }
        if (hole_last - hole_start < args->new_size) {
            return false;
        }
    }

    args->iova_result = hole_start;
    args->iova_found = true;
    return true;
}

static gboolean iova_tree_alloc_traverse(gpointer key, gpointer value, gpointer pargs)
{
    IOVATreeAllocArgs *args = (IOVATreeAllocArgs *)pargs;
    const DMAMap *node = (const DMAMap *)key;

    assert(key == value);

    if (iova_tree_alloc_map_in_hole(args, node)) {
        return true;
    }
    args->prev = node;
    return false;
}

int iova_tree_alloc_map(IOVATree *tree, DMAMap *map, uint64_t iova_begin, uint64_t iova_last)
{
    IOVATreeAllocArgs args = {};
    args.new_size = map->size;
    args.iova_begin = iova_begin;

    if (iova_last < iova_begin) {
        return IOVA_ERR_INVALID;
    }

    // Find the first hole that fits, in ascending IOVA order.
    g_tree_foreach(tree->tree, iova_tree_alloc_traverse, &args);
    if (!args.iova_found) {
        iova_tree_alloc_map_in_hole(&args, NULL);
    }

    if (!args.iova_found || args.iova_result + map->size > iova_last) {
        return IOVA_ERR_NOMEM;
    }

    map->iova = args.iova_result;
    return iova_tree_insert(tree, map);
}

void iova_tree_destroy(IOVATree *tree)
{
    g_tree_destroy(tree->tree);
    g_free(tree);
}
