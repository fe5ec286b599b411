// Lists of typed reserved address regions; a newer region overrides older
// ones wherever they overlap.
#pragma once

#include <stdint.h>

#include "util/range.h"

typedef struct ReservedRegion {
    Range range;
    unsigned type;
} ReservedRegion;

GList *resv_region_list_insert(GList *list, ReservedRegion *reg);
