/*
 * Lookup table of a schema enumeration: value names, optional per-value
 * special features, and the number of values. Kept in its own header so
 * that the value layer can describe its own enumerations without pulling
 * in the visitor interface.
 */
#pragma once

#include <stdint.h>

typedef struct EnumLookupTable {
    const char *const *array;
    const uint64_t *special_features;
    int size;
} EnumLookupTable;

/* Bits of the special features of a member or enumeration value. */
enum {
    YAPI_DEPRECATED = 0,
    YAPI_UNSTABLE = 1,
};
