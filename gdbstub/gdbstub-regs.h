/*
 * Register features of the debugger's target descriptions and the register
 * sets of each CPU.
 */
#pragma once

#include <glib.h>
#include <stdbool.h>
#include <stdint.h>

typedef struct CPUState CPUState;

typedef struct GdbXmlFeature {
    const char *file_name;
    const char *document;
    const char *name;
    const char *const *register_names;
    int base_reg;
    int register_count;
} GdbXmlFeature;

typedef struct GdbRegisterEntry {
    int number;
    const char *reg_name;
    const char *feature_name;
} GdbRegisterEntry;

/* Appends register `reg` of the set to `buf`; bytes appended (0: none). */
typedef int (*GdbGetRegFn)(CPUState *cpu, GByteArray *buf, int reg);
/* Writes register `reg` of the set from `buf`; bytes consumed (0: none). */
typedef int (*GdbSetRegFn)(CPUState *cpu, const uint8_t *buf, int reg);

const GdbXmlFeature *gdb_find_static_feature(const char *xmlname);
void gdb_init_cpu(CPUState *cpu);
void gdb_register_feature(CPUState *cpu, int base_reg, GdbGetRegFn get, GdbSetRegFn set,
                          const GdbXmlFeature *feature);
void gdb_register_coprocessor(CPUState *cpu, GdbGetRegFn get, GdbSetRegFn set, const GdbXmlFeature *feature);
void gdb_unregister_coprocessor_all(CPUState *cpu);
int gdb_read_register(CPUState *cpu, GByteArray *buf, int reg);
int gdb_write_register(CPUState *cpu, const uint8_t *mem, int reg);
/* Registers of the whole-register packets, and all registers known. */
int gdb_g_reg_count(CPUState *cpu);
int gdb_reg_count(CPUState *cpu);
/* Whether the CPU's class has a core target description. */
bool gdb_has_core_xml(CPUState *cpu);
/* GdbRegisterEntry for every register of every set, in order. */
GArray *gdb_get_register_list(CPUState *cpu);
/* "target.xml" for a process whose first CPU is `cpu` (caller frees). */
char *gdb_build_target_xml(CPUState *cpu);
/* The document of the first set whose file name begins with `annex`. */
const char *gdb_feature_document(CPUState *cpu, const char *annex);

typedef struct GdbFeatureBuilder {
    GdbXmlFeature *feature;
    GPtrArray *xml;
    GPtrArray *regs;
    int base_reg;
} GdbFeatureBuilder;

void gdb_feature_builder_init(GdbFeatureBuilder *builder, GdbXmlFeature *feature, const char *name,
                              const char *xmlname, int base_reg);
void gdb_feature_builder_append_tag(const GdbFeatureBuilder *builder, const char *format, ...)
    G_GNUC_PRINTF(2, 3);
void gdb_feature_builder_append_reg(const GdbFeatureBuilder *builder, const char *name, int bitsize,
                                    int regnum, const char *type, const char *group);
void gdb_feature_builder_end(const GdbFeatureBuilder *builder);
