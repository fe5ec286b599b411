/*
 * Value input visitor: reads typed records from a value tree, in strict
 * mode (each scalar in its own JSON type) or keyval mode (every scalar is
 * a string to be parsed).
 */
#pragma once

#include "yapi/visitor.h"

Visitor *yobject_input_visitor_new(YObject *obj);
Visitor *yobject_input_visitor_new_keyval(YObject *obj);
Visitor *yobject_input_visitor_new_str(const char *str, const char *implied_key, Error **errp);

/* Keyval visitor over a flat dictionary whose scalars may be typed values. */
Visitor *yobject_input_visitor_new_flat_confused(YDict *ydict, Error **errp);
