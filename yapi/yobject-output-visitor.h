/*
 * Value output visitor: writes a typed record as a value tree, handed to
 * the caller by visit_complete.
 */
#pragma once

#include "yapi/visitor.h"

Visitor *yobject_output_visitor_new(YObject **result);
