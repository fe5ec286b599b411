/*
 * Turns enumeration values into names, checking bounds before indexing the table.
 */
#include "crypto/crypto-enums.h"

const char *ycrypto_enum_str(const EnumLookupTable *lookup, int value)
{
    if (value < 0 || value >= lookup->size) {
        return "(invalid)";
    }
    return lookup->array[value];
}
