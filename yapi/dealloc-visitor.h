/*
 * Deallocation, clone and forwarding visitors.
 */
#pragma once

#include "yapi/visitor.h"

/* Frees a generated record and everything it owns. */
Visitor *yapi_dealloc_visitor_new(void);

/* Deep copy by walking the caller's pointer variable in place. */
Visitor *yapi_clone_visitor_new(void);
/* The same for the members of a record already copied shallowly. */
Visitor *yapi_clone_members_visitor_new(void);

/* Renames the top-level member "from" to "to" on the way to target. */
Visitor *visitor_forward_field(Visitor *target, const char *from, const char *to);
