// Test helper: the text of an error a test provoked, freeing the error and
// clearing the pointer so the next call starts clean; "" when there is none.
#pragma once

#include <string>

#include "util/error.h"

static inline std::string take_error_text(Error **errp)
{
    std::string s = *errp ? error_get_pretty(*errp) : "";
    error_free(*errp);
    *errp = NULL;
    return s;
}
