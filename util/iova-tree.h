// Trees of DMA mappings keyed by I/O virtual address (or by translated
// address for a GPA tree), with first-fit allocation of free IOVA space.
#pragma once

#include <stdint.h>

typedef struct IOVATree IOVATree;

typedef struct DMAMap {
    uint64_t iova;
    uint64_t translated_addr;
    uint64_t size;  // inclusive: the map covers [iova, iova + size]
    uint32_t perm;  // 0 means no access
} DMAMap;

#define IOVA_OK (0)
#define IOVA_ERR_INVALID (-1)  // invalid map
#define IOVA_ERR_OVERLAP (-2)  // overlaps an existing map
#define IOVA_ERR_NOMEM (-3)    // no room for the allocation

IOVATree *iova_tree_new(void);
IOVATree *gpa_tree_new(void);
int iova_tree_insert(IOVATree *tree, const DMAMap *map);
int gpa_tree_insert(IOVATree *tree, const DMAMap *map);
void iova_tree_remove(IOVATree *tree, DMAMap map);
const DMAMap *iova_tree_find(const IOVATree *tree, const DMAMap *map);
const DMAMap *iova_tree_find_iova(const IOVATree *tree, const DMAMap *map);
int iova_tree_alloc_map(IOVATree *tree, DMAMap *map, uint64_t iova_begin, uint64_t iova_last);
void iova_tree_destroy(IOVATree *tree);
