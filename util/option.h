/*
 * Option groups: comma-separated name=value text parsed into named option
 * sets with typed, described options; configuration files in an INI-like
 * syntax; and key-value parsing of dotted keys into nested dictionaries.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

#include "util/error.h"

typedef struct YDict YDict;
typedef struct YavoOpt YavoOpt;
typedef struct YavoOpts YavoOpts;
typedef struct YavoOptsList YavoOptsList;

typedef enum YavoOptType {
    YAVO_OPT_STRING = 0,
    YAVO_OPT_BOOL,
    YAVO_OPT_NUMBER,
    YAVO_OPT_SIZE,
} YavoOptType;

typedef struct YavoOptDesc {
    const char *name;
    YavoOptType type;
    const char *help;
    const char *def_value_str;
} YavoOptDesc;

/* Tail queue links, as plain pointers: head and the last link's address. */
struct YavoOptsHead {
    YavoOpts *first;
    YavoOpts **last;
};

/*
 * Most options one list can describe, terminator included. A fixed array
 * (rather than a flexible one) keeps static list tables valid C++ for
 * every compiler; entries after the last described one are zero.
 */
#define YAVO_OPTS_DESC_MAX 128

struct YavoOptsList {
    const char *name;
    const char *implied_opt_name;
    bool merge_lists;
    struct YavoOptsHead head;
    YavoOptDesc desc[YAVO_OPTS_DESC_MAX];
};

struct YavoOpt {
    char *name;
    char *str;
    const YavoOptDesc *desc;
    union {
        bool boolean;
        uint64_t uint;
    } value;
    YavoOpts *opts;
    YavoOpt *next;
    YavoOpt **pprev;
};

struct YavoOpts {
    char *id;
    YavoOptsList *list;
    Location loc;
    YavoOpt *head;
    YavoOpt **tail;
    YavoOpts *next;
    YavoOpts **pprev;
};

typedef struct YavoOptsIter {
    YavoOpts *opts;
    YavoOpt *opt;
    const char *name;
} YavoOptsIter;

/* Registry */
// Copies the value at P up to the next single comma into *VALUE (g_free
// it); ",," stands for one comma. Returns where the copy stopped.
const char *get_opt_value(const char *p, char **value);
void yavo_add_opts(YavoOptsList *list);
void yavo_add_drive_opts(YavoOptsList *list);
extern YavoOptsList *vm_config_groups[48];
extern YavoOptsList *drive_config_groups[5];
YavoOptsList *yavo_find_opts(const char *group);
YavoOptsList *yavo_find_opts_err(const char *group, Error **errp);
YavoOpts *yavo_find_opts_singleton(const char *group);

/* Reading */
const char *yavo_opt_get(YavoOpts *opts, const char *name);
char *yavo_opt_get_del(YavoOpts *opts, const char *name);
bool yavo_opt_has_help_opt(YavoOpts *opts);
YavoOpt *yavo_opt_find(YavoOpts *opts, const char *name);
bool yavo_opt_get_bool(YavoOpts *opts, const char *name, bool defval);
uint64_t yavo_opt_get_number(YavoOpts *opts, const char *name, uint64_t defval);
uint64_t yavo_opt_get_size(YavoOpts *opts, const char *name, uint64_t defval);
bool yavo_opt_get_bool_del(YavoOpts *opts, const char *name, bool defval);
uint64_t yavo_opt_get_number_del(YavoOpts *opts, const char *name, uint64_t defval);
uint64_t yavo_opt_get_size_del(YavoOpts *opts, const char *name, uint64_t defval);
bool yavo_opt_has_any(YavoOpts *opts, const char *const *names);
void yavo_opt_iter_init(YavoOptsIter *iter, YavoOpts *opts, const char *name);
const char *yavo_opt_iter_next(YavoOptsIter *iter);
typedef int (*yavo_opt_loopfunc)(void *opaque, const char *name, const char *value,
                                 Error **errp);
int yavo_opt_foreach(YavoOpts *opts, yavo_opt_loopfunc func, void *opaque, Error **errp);

/* Writing */
bool yavo_opt_set(YavoOpts *opts, const char *name, const char *value, Error **errp);
bool yavo_opt_set_bool(YavoOpts *opts, const char *name, bool val, Error **errp);
bool yavo_opt_set_number(YavoOpts *opts, const char *name, int64_t val, Error **errp);
int yavo_opt_unset(YavoOpts *opts, const char *name);

/* Sets */
YavoOpts *yavo_opts_find(YavoOptsList *list, const char *id);
YavoOpts *yavo_opts_create(YavoOptsList *list, const char *id, int fail_if_exists,
                           Error **errp);
void yavo_opts_reset(YavoOptsList *list);
void yavo_opts_loc_restore(YavoOpts *opts);
const char *yavo_opts_id(YavoOpts *opts);
void yavo_opts_set_id(YavoOpts *opts, char *id);
void yavo_opts_del(YavoOpts *opts);
bool yavo_opts_validate(YavoOpts *opts, const YavoOptDesc *desc, Error **errp);
typedef int (*yavo_opts_loopfunc)(void *opaque, YavoOpts *opts, Error **errp);
int yavo_opts_foreach(YavoOptsList *list, yavo_opts_loopfunc func, void *opaque, Error **errp);

/* Parsing */
bool yavo_opts_do_parse(YavoOpts *opts, const char *params, const char *firstname,
                        Error **errp);
YavoOpts *yavo_opts_parse_noisily(YavoOptsList *list, const char *params, bool permit_abbrev);
YavoOpts *yavo_opts_parse(YavoOptsList *list, const char *params, bool permit_abbrev,
                          Error **errp);
bool has_help_option(const char *param);

/* Conversion */
YavoOpts *yavo_opts_from_ydict(YavoOptsList *list, const YDict *ydict, Error **errp);
bool yavo_opts_absorb_ydict(YavoOpts *opts, YDict *ydict, Error **errp);
YDict *yavo_opts_to_ydict(YavoOpts *opts, YDict *ydict);
YDict *yavo_opts_to_ydict_filtered(YavoOpts *opts, YDict *ydict, YavoOptsList *list,
                                   bool del);
YavoOptsList *yavo_opts_append(YavoOptsList *dst, YavoOptsList *list);
void yavo_opts_free(YavoOptsList *list);

/* Parses a size with unit suffix, reporting errors for the named option. */
bool parse_option_size(const char *name, const char *value, uint64_t *ret, Error **errp);

/* Printing */
void yavo_opts_print(YavoOpts *opts, const char *separator);
void yavo_opts_print_help(YavoOptsList *list, bool print_caption);

/* Configuration files */
typedef void YavoConfigCallback(const char *group, YDict *ydict, void *opaque, Error **errp);
int yavo_config_parse(FILE *fp, YavoOptsList **lists, const char *fname, Error **errp);
int yavo_read_config_file(const char *filename, YavoConfigCallback *f, Error **errp);
int yavo_config_foreach(FILE *fp, YavoConfigCallback *cb, void *opaque,
                        const char *fname, Error **errp);
void yavo_config_do_parse(const char *group, YDict *ydict, void *opaque, Error **errp);
bool yavo_config_parse_ydict(YDict *options, YavoOptsList **lists, Error **errp);

/* Key-value parsing of dotted keys */
YDict *keyval_parse_into(YDict *ydict, const char *params, const char *implied_key,
                         bool *p_help, Error **errp);
YDict *keyval_parse(const char *params, const char *implied_key, bool *help, Error **errp);
bool keyval_merge(YDict *old, const YDict *newdict, Error **errp);
