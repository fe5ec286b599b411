// Measuring the size a new image would need: the driver-independent entry
// and the reading of size options.
#include <errno.h>

#include "block/block_int.h"
#include "util/error.h"
#include "util/option.h"
#include "yobject/yobject.h"

// Passes a measuring request to the driver's own callback, or fails with an error and null if it
// has none; the second function reads one size option, given as a number or a string, from a
// dictionary.
BlockMeasureInfo *bdrv_measure(const BlockNodeDriver *drv, YDict *opts, BlockDriverState *in_bs,
                               Error **errp)
{
    if (!drv->bdrv_measure) {
        error_setg(errp, "Block driver '%s' does not support size measurement", drv->format_name);
        return nullptr;
    }
    return drv->bdrv_measure(opts, in_bs, errp);
}

// An absent key and a bad value both return def; only errp tells them apart.
int64_t bdrv_measure_opt_size(YDict *opts, const char *key, int64_t def, Error **errp)
{
    YObject *v = ydict_get(opts, key);
    if (!v) {
        return def;
    }
    if (yobject_type(v) == YTYPE_YNUM) {
        int64_t val;
        // Negative or non-integer numbers fall through to the error at the end.
        if (ynum_get_try_int(yobject_to_ynum(v), &val) && val >= 0) {
            return val;
        }
    } else if (yobject_type(v) == YTYPE_YSTRING) {
        uint64_t val;
        if (!parse_option_size(key, ystring_get_str(yobject_to_ystring(v)), &val, errp)) {
            return def;
        }
        // A string can parse to 9223372036854775808, one more than int64_t holds.
        if (val <= (uint64_t)INT64_MAX) {
            return (int64_t)val;
        }
    }
    error_setg(errp, "Parameter '%s' expects a size", key);
    return def;
}
