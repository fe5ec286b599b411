// Flattened device-tree helpers over libfdt: create or load a blob, edit
// it by node path, hand out phandles, dump the machine's tree. A node that
// cannot be found and most write failures end the process: a half-built
// tree is of no use.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef struct Error Error;

void *create_device_tree(int *sizep);
void *load_device_tree(const char *filename_path, int *sizep);

char **yavo_fdt_node_unit_path(void *fdt, const char *name, Error **errp);
char **yavo_fdt_node_path(void *fdt, const char *name, const char *compat, Error **errp);

int yavo_fdt_setprop(void *fdt, const char *node_path, const char *property, const void *val, int size);
int yavo_fdt_setprop_cell(void *fdt, const char *node_path, const char *property, uint32_t val);
int yavo_fdt_setprop_u64(void *fdt, const char *node_path, const char *property, uint64_t val);
int yavo_fdt_setprop_string(void *fdt, const char *node_path, const char *prop, const char *string);
int yavo_fdt_setprop_string_array(void *fdt, const char *node_path, const char *prop, char **array,
                                  int len);
// Pairs of (cells, value): 2 cells write high then low 32 bits, 1 cell a
// value that fits; anything else is -1 without writing.
int yavo_fdt_setprop_sized_cells_from_array(void *fdt, const char *node_path, const char *property,
                                            int numvalues, const uint64_t *values);
int yavo_fdt_setprop_phandle(void *fdt, const char *node_path, const char *property,
                             const char *target_node_path);
const void *yavo_fdt_getprop(void *fdt, const char *node_path, const char *property, int *lenp,
                             Error **errp);
uint32_t yavo_fdt_getprop_cell(void *fdt, const char *node_path, const char *property, int *lenp,
                               Error **errp);
uint32_t yavo_fdt_get_phandle(void *fdt, const char *path);
uint32_t yavo_fdt_alloc_phandle(void *fdt);
int yavo_fdt_nop_node(void *fdt, const char *node_path);
int yavo_fdt_add_subnode(void *fdt, const char *name);
int yavo_fdt_add_path(void *fdt, const char *path);
void yavo_fdt_randomize_seeds(void *fdt);
// Writes the machine's tree to a file (the dumpdtb command and the
// machine's "dumpdtb" property).
void dumpdtb_to_file(const char *filename, Error **errp);
// Forgets the phandle counter (tests only).
void yavo_fdt_reset_phandle_for_test(void);
