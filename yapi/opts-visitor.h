/*
 * Options visitor: reads a typed record from one option set. Repeated
 * options make lists; integer occurrences may be intervals lo-hi.
 */
#pragma once

#include "util/option.h"
#include "yapi/visitor.h"

Visitor *opts_visitor_new(const YavoOpts *opts);
