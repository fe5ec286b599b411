// Block-size property check.
#include "util/block-helpers.h"

#include "util/bitops.h"

// A block size must be 0 (unset) or a power of two in [512, 2 MiB].
bool check_block_size(const char *name, int64_t value, Error **errp)
{
    if (value == 0) {
        return true;
    }
    if (value < MIN_BLOCK_SIZE || value > MAX_BLOCK_SIZE || !is_power_of_2((uint64_t)value)) {
        error_setg(errp, "parameter %s must be a power of 2 between %lld and %lld", name,
                   (long long)MIN_BLOCK_SIZE, (long long)MAX_BLOCK_SIZE);
        return false;
    }
    return true;
}
