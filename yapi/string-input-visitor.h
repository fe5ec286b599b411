/*
 * String input visitor: one scalar, or one list of integers written as
 * values and ranges (0-3,8,10-11), from a single text.
 */
#pragma once

#include "yapi/visitor.h"

Visitor *string_input_visitor_new(const char *str);
