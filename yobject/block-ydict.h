/*
 * Flat dictionaries: dotted keys (file.filename, children.0.driver) and
 * their conversion to and from nested dictionaries and lists.
 */
#pragma once

#include "yobject/yobject.h"

/* Declared here so that the Error pointers below need no include. */
typedef struct Error Error;

/* One row of a rename table; a row with a null from ends the table. */
typedef struct YDictRenames {
    const char *from;
    const char *to;
} YDictRenames;

void ydict_flatten(YDict *ydict);
YObject *ydict_crumple(const YDict *src, Error **errp);
void ydict_extract_subydict(YDict *src, YDict **dst, const char *start);
int ydict_count_prefixed_entries(const YDict *src, const char *start);
void ydict_array_split(YDict *src, YList **dst);
/* subydict must be empty or end in a dot. Returns the element count or a negative errno value. */
int ydict_array_entries(YDict *src, const char *subydict);
void ydict_join(YDict *dest, YDict *src, bool overwrite);
bool ydict_rename_keys(YDict *ydict, const YDictRenames *renames, Error **errp);
void ydict_copy_default(YDict *dst, YDict *src, const char *key);
void ydict_set_default_str(YDict *dst, const char *key, const char *val);
