/*
 * Whole-text JSON conversion: one text to one value, and value trees to
 * compact or pretty JSON text.
 */
#pragma once

#include <stdarg.h>

#include "yobject/yobject.h"

typedef struct Error Error;
typedef struct _GString GString;

YObject *yobject_from_json(const char *string, Error **errp);
YObject *yobject_from_jsonv(const char *string, va_list *ap, Error **errp);
YObject *yobject_from_jsonf_nofail(const char *string, ...);
YObject *yobject_from_vjsonf_nofail(const char *string, va_list ap);
YDict *ydict_from_jsonf_nofail(const char *string, ...);
YDict *ydict_from_vjsonf_nofail(const char *string, va_list ap);

/* New growable strings holding the JSON text of a value tree. */
GString *yobject_to_json(const YObject *obj);
GString *yobject_to_json_pretty(const YObject *obj, bool pretty);
