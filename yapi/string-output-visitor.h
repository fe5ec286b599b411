/*
 * String output visitor: one scalar or list printed as one line; integer
 * lists are compressed into sorted ranges.
 */
#pragma once

#include "yapi/visitor.h"

Visitor *string_output_visitor_new(bool human, char **result);
