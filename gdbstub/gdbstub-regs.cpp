// Target descriptions and registers: the built-in x86-64 register
// features, each CPU's list of register sets, "target.xml", the register
// packets and the feature builder.
#include <assert.h>
#include <stdarg.h>
#include <string.h>

#include <initializer_list>

#include <glib.h>

#include "gdbstub/gdbstub-internal.h"
#include "gdbstub/gdbstub-regs.h"
#include "hw/core/cpu.h"
#include "target/i386/cpu.h"
#include "target/i386/x86-cpu.h"

// ---------------------------------------------------------------------------
// Built-in features

namespace {

// A name's position is the register's number within the core feature, so the order has to agree
// with the index ranges in core_reg_decl() and with the numbers the CPU class's register hooks
// expect.
const char *const core_reg_names[] = {
    "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp", "rsp", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
    "r15", "rip", "eflags", "cs", "ss", "ds", "es", "fs", "gs", "fs_base", "gs_base", "k_gs_base", "cr0",
    "cr2", "cr3", "cr4", "cr8", "efer", "st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7", "fctrl",
    "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4",
    "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "mxcsr",
};

const char *const apx_reg_names[] = {
    "r16", "r17", "r18", "r19", "r20", "r21", "r22", "r23",
    "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31",
};

struct RegDecl {
    int bits;
    const char *type;
    const char *group;
};

// Maps an index into core_reg_names to its description. The tests run in ascending order and each
// relies on the smaller indexes having returned already: 20 (ds) passes over the tests for 16 and
// 17 and stops at i < 24.
RegDecl core_reg_decl(int i)
{
    if (i < 16) {
        return {64, (i == 6 || i == 7) ? "data_ptr" : "int64", nullptr};
    }
    if (i == 16) {
        return {64, "code_ptr", nullptr};
    }
    if (i == 17) {
        return {32, "x64_eflags", nullptr};
    }
    if (i < 24) {
        return {32, "int32", nullptr};
    }
    if (i < 27) {
        return {64, "int64", nullptr};
    }
    // 27 to 32 are the control registers and efer. cr2 (28) and cr8 (31) have no flags type in the
    // document, so they are plain integers.
    switch (i) {
    case 27: return {64, "x64_cr0", nullptr};
    case 28: return {64, "int64", nullptr};
    case 29: return {64, "x64_cr3", nullptr};
    case 30: return {64, "x64_cr4", nullptr};
    case 31: return {64, "int64", nullptr};
    case 32: return {64, "x64_efer", nullptr};
    default: break;
    }
    // st0 to st7 are 33 to 40, fctrl to fop are 41 to 48 and xmm0 to xmm15 are 49 to 64, which
    // leaves only mxcsr (65) for the last return.
    if (i < 41) {
        return {80, "i387_ext", nullptr};
    }
    if (i < 49) {
        return {32, "int", "float"};
    }
    if (i < 65) {
        return {128, "vec128", nullptr};
    }
    return {32, "x64_mxcsr", "vector"};
}

// A bit range with both ends included: IOPL is 12 to 13, and a single bit such as CF repeats its
// number.
struct FlagField {
    const char *name;
    int start, end;
};

// The size is in bytes, so 4 allows bits up to 31 and 8 up to 63. Names go in without markup
// escaping.
void append_flags(GString *d, const char *id, int size, std::initializer_list<FlagField> fields)
{
    g_string_append_printf(d, "<flags id=\"%s\" size=\"%d\">", id, size);
    for (const FlagField &f : fields) {
        g_string_append_printf(d, "<field name=\"%s\" start=\"%d\" end=\"%d\"/>", f.name, f.start, f.end);
    }
    g_string_append(d, "</flags>");
}

// Writes the flags, vector and union types first and then one element per entry of core_reg_names,
// because a type has to be defined before a register refers to it. The caller owns the returned
// string.
char *build_core_document()
{
    GString *d = g_string_new("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
                              "<feature name=\"org.gnu.gdb.i386.core\">");
    append_flags(d, "x64_eflags", 4,
                 {{"", 22, 31}, {"ID", 21, 21}, {"VIP", 20, 20}, {"VIF", 19, 19}, {"AC", 18, 18}, {"VM", 17, 17},
                  {"RF", 16, 16}, {"", 15, 15}, {"NT", 14, 14}, {"IOPL", 12, 13}, {"OF", 11, 11}, {"DF", 10, 10},
                  {"IF", 9, 9}, {"TF", 8, 8}, {"SF", 7, 7}, {"ZF", 6, 6}, {"", 5, 5}, {"AF", 4, 4}, {"", 3, 3},
                  {"PF", 2, 2}, {"", 1, 1}, {"CF", 0, 0}});
    append_flags(d, "x64_cr0", 8,
                 {{"PG", 31, 31}, {"CD", 30, 30}, {"NW", 29, 29}, {"AM", 18, 18}, {"WP", 16, 16}, {"NE", 5, 5},
                  {"ET", 4, 4}, {"TS", 3, 3}, {"EM", 2, 2}, {"MP", 1, 1}, {"PE", 0, 0}});
    append_flags(d, "x64_cr3", 8, {{"PDBR", 12, 63}, {"PCID", 0, 11}});
    append_flags(d, "x64_cr4", 8,
                 {{"FRED", 32, 32}, {"LAM_SUP", 28, 28}, {"LASS", 27, 27}, {"UINTR", 25, 25}, {"PKS", 24, 24},
                  {"CET", 23, 23}, {"PKE", 22, 22}, {"SMAP", 21, 21}, {"SMEP", 20, 20}, {"KL", 19, 19},
                  {"OSXSAVE", 18, 18}, {"PCIDE", 17, 17}, {"FSGSBASE", 16, 16}, {"SMXE", 14, 14},
                  {"VMXE", 13, 13}, {"LA57", 12, 12}, {"UMIP", 11, 11}, {"OSXMMEXCPT", 10, 10},
                  {"OSFXSR", 9, 9}, {"PCE", 8, 8}, {"PGE", 7, 7}, {"MCE", 6, 6}, {"PAE", 5, 5}, {"PSE", 4, 4},
                  {"DE", 3, 3}, {"TSD", 2, 2}, {"PVI", 1, 1}, {"VME", 0, 0}});
    append_flags(d, "x64_efer", 8,
                 {{"TCE", 15, 15}, {"FFXSR", 14, 14}, {"LMSLE", 13, 13}, {"SVME", 12, 12}, {"NXE", 11, 11},
                  {"LMA", 10, 10}, {"LME", 8, 8}, {"SCE", 0, 0}});
    // The union shows the same 16 bytes in several ways, so each vector has to fill them: 4
    // singles of 4 bytes, or 8 int16 of 2. The vectors precede the union that names them.
    g_string_append(d, "<vector id=\"v4f\" type=\"ieee_single\" count=\"4\"/>"
                       "<vector id=\"v2d\" type=\"ieee_double\" count=\"2\"/>"
                       "<vector id=\"v16i8\" type=\"int8\" count=\"16\"/>"
                       "<vector id=\"v8i16\" type=\"int16\" count=\"8\"/>"
                       "<vector id=\"v4i32\" type=\"int32\" count=\"4\"/>"
                       "<vector id=\"v2i64\" type=\"int64\" count=\"2\"/>"
                       "<union id=\"vec128\">"
                       "<field name=\"v4_float\" type=\"v4f\"/><field name=\"v2_double\" type=\"v2d\"/>"
                       "<field name=\"v16_int8\" type=\"v16i8\"/><field name=\"v8_int16\" type=\"v8i16\"/>"
                       "<field name=\"v4_int32\" type=\"v4i32\"/><field name=\"v2_int64\" type=\"v2i64\"/>"
                       "<field name=\"uint128\" type=\"uint128\"/></union>");
    append_flags(d, "x64_mxcsr", 4,
                 {{"IE", 0, 0}, {"DE", 1, 1}, {"ZE", 2, 2}, {"OE", 3, 3}, {"UE", 4, 4}, {"PE", 5, 5},
                  {"DAZ", 6, 6}, {"IM", 7, 7}, {"DM", 8, 8}, {"ZM", 9, 9}, {"OM", 10, 10}, {"UM", 11, 11},
                  {"PM", 12, 12}, {"FZ", 15, 15}});
    for (int i = 0; i < 66; i++) {
        RegDecl r = core_reg_decl(i);
        g_string_append_printf(d, "<reg name=\"%s\" bitsize=\"%d\" type=\"%s\"", core_reg_names[i], r.bits,
                               r.type);
        // Only the first register carries a number. The debugger gives a register without one the
        // previous number plus one, so element order alone puts rip at 16 and mxcsr at 65.
        if (i == 0) {
            g_string_append(d, " regnum=\"0\"");
        }
        if (r.group) {
            g_string_append_printf(d, " group=\"%s\"", r.group);
        }
        g_string_append(d, "/>");
    }
    g_string_append(d, "</feature>");
    return g_string_free(d, FALSE);
}

// These elements have no regnum, so the debugger counts on from the feature included before. Their
// numbers therefore depend on gdb_build_target_xml() listing the sets in the order of
// registration.
char *build_apx_document()
{
    GString *d = g_string_new("<?xml version=\"1.0\"?><!DOCTYPE feature SYSTEM \"gdb-target.dtd\">"
                              "<feature name=\"org.gnu.gdb.i386.apx\">");
    for (const char *n : apx_reg_names) {
        g_string_append_printf(d, "<reg name=\"%s\" bitsize=\"64\" type=\"int64\"/>", n);
    }
    g_string_append(d, "</feature>");
    return g_string_free(d, FALSE);
}

// The last entry stays empty: its null file_name ends the search in gdb_find_static_feature().
GdbXmlFeature static_features[3];

// Builds the documents on the first lookup and keeps them for the life of the process. Each count
// below has to equal the length of its name array.
void init_static_features()
{
    static bool done;
    if (done) {
        return;
    }
    done = true;
    static_features[0] = {"i386-64bit.xml", build_core_document(), "org.gnu.gdb.i386.core", core_reg_names, 0, 66};
    static_features[1] = {"i386-64bit-apx.xml", build_apx_document(), "org.gnu.gdb.i386.apx", apx_reg_names, 0, 16};
    static_features[2] = {};
}

// ---------------------------------------------------------------------------
// The core feature's registers come from the CPU class's own hooks.

int core_get(CPUState *cs, GByteArray *buf, int n)
{
    return cs->cc->gdb_read_register ? cs->cc->gdb_read_register(cs, buf, n) : 0;
}

int core_set(CPUState *cs, const uint8_t *p, int n)
{
    return cs->cc->gdb_write_register ? cs->cc->gdb_write_register(cs, const_cast<uint8_t *>(p), n) : 0;
}

// ---------------------------------------------------------------------------
// Per-CPU register sets. Kept beside the CPU until the CPU record carries
// them itself.

struct GdbRegisterSet {
    // Number of the set's first register on this CPU; `get` and `set` receive numbers counted from
    // it.
    int base_reg;
    GdbGetRegFn get;
    GdbSetRegFn set;
    const GdbXmlFeature *feature;
};

struct GdbCpuRegs {
    GArray *sets;  // GdbRegisterSet
    // Numbers given out so far, and so the base of the next coprocessor set.
    int reg_count;
    int g_reg_count;
};

GHashTable *cpu_regs;  // CPUState * -> GdbCpuRegs *

// Creates the record, with its core set, on first use, so callers neither have to call
// gdb_init_cpu() first nor check for null.
GdbCpuRegs *regs_of(CPUState *cpu)
{
    if (!cpu_regs) {
        cpu_regs = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    GdbCpuRegs *r = (GdbCpuRegs *)g_hash_table_lookup(cpu_regs, cpu);
    if (!r) {
        gdb_init_cpu(cpu);
        r = (GdbCpuRegs *)g_hash_table_lookup(cpu_regs, cpu);
    }
    return r;
}

bool is_x86(CPUState *cpu)
{
    return object_dynamic_cast(OBJECT(cpu), TYPE_X86_CPU) != nullptr;
}

// The class's core description; only the x86 model has one.
const char *core_xml_file(CPUState *cpu)
{
    return is_x86(cpu) ? "i386-64bit.xml" : nullptr;
}

}  // namespace

const GdbXmlFeature *gdb_find_static_feature(const char *xmlname)
{
    init_static_features();
    for (const GdbXmlFeature *f = static_features; f->file_name; f++) {
        if (!strcmp(f->file_name, xmlname)) {
            return f;
        }
    }
    g_assert_not_reached();
}

// Appends a set without changing the counts or checking for overlapping numbers; both are up to
// the caller. The CPU's record must already exist, and the feature is kept by pointer, so it has
// to outlive the set.
void gdb_register_feature(CPUState *cpu, int base_reg, GdbGetRegFn get, GdbSetRegFn set,
                          const GdbXmlFeature *feature)
{
    GdbCpuRegs *r = (GdbCpuRegs *)g_hash_table_lookup(cpu_regs, cpu);
    GdbRegisterSet s = {base_reg, get, set, feature};
    g_array_append_val(r->sets, s);
}

// A repeated call leaves the existing sets and counts alone. A CPU without a core description gets
// an empty record with both counts 0.
void gdb_init_cpu(CPUState *cpu)
{
    if (!cpu_regs) {
        cpu_regs = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    GdbCpuRegs *r = (GdbCpuRegs *)g_hash_table_lookup(cpu_regs, cpu);
    if (r) {
        return;
    }
    r = g_new0(GdbCpuRegs, 1);
    r->sets = g_array_new(FALSE, FALSE, sizeof(GdbRegisterSet));
    // The record must be in the table before the core set is added, since gdb_register_feature()
    // looks it up there.
    g_hash_table_insert(cpu_regs, cpu, r);
    const char *xml = core_xml_file(cpu);
    if (xml) {
        const GdbXmlFeature *f = gdb_find_static_feature(xml);
        g_assert(f->base_reg == 0);
        gdb_register_feature(cpu, 0, core_get, core_set, f);
        r->reg_count = r->g_reg_count = f->register_count;
    }
}

// Gives the set the next free numbers. After the 66 core registers, a feature with 16 gets base 66
// and raises the count to 82, the base of the set after it. g_reg_count doesn't change, so the
// whole-register packets stay limited to the core.
void gdb_register_coprocessor(CPUState *cpu, GdbGetRegFn get, GdbSetRegFn set, const GdbXmlFeature *feature)
{
    GdbCpuRegs *r = regs_of(cpu);
    // Features are compared by address: registering the same one again keeps the first set and its
    // numbers.
    for (guint i = 0; i < r->sets->len; i++) {
        if (g_array_index(r->sets, GdbRegisterSet, i).feature == feature) {
            return;
        }
    }
    gdb_register_feature(cpu, r->reg_count, get, set, feature);
    r->reg_count += feature->register_count;
}

// Drops the core set along with the others; the emptied record stays in the table.
void gdb_unregister_coprocessor_all(CPUState *cpu)
{
    if (!cpu_regs) {
        return;
    }
    GdbCpuRegs *r = (GdbCpuRegs *)g_hash_table_lookup(cpu_regs, cpu);
    if (r) {
        g_array_set_size(r->sets, 0);
        r->reg_count = 0;
    }
}

// Finds the set whose range holds the number and passes on the number within that set. With 16
// registers at base 66, register 70 becomes the set's register 4. A number outside all sets gives
// 0.
int gdb_read_register(CPUState *cpu, GByteArray *buf, int reg)
{
    GdbCpuRegs *r = regs_of(cpu);
    for (guint i = 0; i < r->sets->len; i++) {
        const GdbRegisterSet *s = &g_array_index(r->sets, GdbRegisterSet, i);
        if (reg >= s->base_reg && reg < s->base_reg + s->feature->register_count) {
            return s->get(cpu, buf, reg - s->base_reg);
        }
    }
    return 0;
}

// Searches as gdb_read_register() does, so a number means the same register both ways. No length
// is passed on, so `mem` has to hold the full register.
int gdb_write_register(CPUState *cpu, const uint8_t *mem, int reg)
{
    GdbCpuRegs *r = regs_of(cpu);
    for (guint i = 0; i < r->sets->len; i++) {
        const GdbRegisterSet *s = &g_array_index(r->sets, GdbRegisterSet, i);
        if (reg >= s->base_reg && reg < s->base_reg + s->feature->register_count) {
            return s->set(cpu, mem, reg - s->base_reg);
        }
    }
    return 0;
}

int gdb_g_reg_count(CPUState *cpu)
{
    return regs_of(cpu)->g_reg_count;
}

int gdb_reg_count(CPUState *cpu)
{
    return regs_of(cpu)->reg_count;
}

bool gdb_has_core_xml(CPUState *cpu)
{
    return cpu && core_xml_file(cpu) != nullptr;
}

GArray *gdb_get_register_list(CPUState *cpu)
{
    GArray *out = g_array_new(FALSE, FALSE, sizeof(GdbRegisterEntry));
    GdbCpuRegs *r = regs_of(cpu);
    for (guint i = 0; i < r->sets->len; i++) {
        const GdbRegisterSet *s = &g_array_index(r->sets, GdbRegisterSet, i);
        for (int j = 0; j < s->feature->register_count; j++) {
            // A feature built with gaps has null names there. They are left out, but the registers
            // after them keep their numbers.
            if (s->feature->register_names[j]) {
                GdbRegisterEntry e = {s->base_reg + j, s->feature->register_names[j], s->feature->name};
                g_array_append_val(out, e);
            }
        }
    }
    return out;
}

char *gdb_build_target_xml(CPUState *cpu)
{
    GString *d = g_string_new("<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\"><target>");
    if (is_x86(cpu)) {
        g_string_append(d, "<architecture>i386:x86-64</architecture>");
    }
    GdbCpuRegs *r = regs_of(cpu);
    for (guint i = 0; i < r->sets->len; i++) {
        char *esc = g_markup_escape_text(g_array_index(r->sets, GdbRegisterSet, i).feature->file_name, -1);
        g_string_append_printf(d, "<xi:include href=\"%s\"/>", esc);
        g_free(esc);
    }
    g_string_append(d, "</target>");
    return g_string_free(d, FALSE);
}

// When several names fit, the set registered first wins: "i386-64bit" finds "i386-64bit.xml" if
// the core set comes first. The document still belongs to the feature; null means no match.
const char *gdb_feature_document(CPUState *cpu, const char *annex)
{
    GdbCpuRegs *r = regs_of(cpu);
    for (guint i = 0; i < r->sets->len; i++) {
        const GdbXmlFeature *f = g_array_index(r->sets, GdbRegisterSet, i).feature;
        if (g_str_has_prefix(f->file_name, annex)) {
            return f->document;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Feature builder

void gdb_feature_builder_init(GdbFeatureBuilder *builder, GdbXmlFeature *feature, const char *name,
                              const char *xmlname, int base_reg)
{
    // Only the document gets the escaped name. The feature keeps the pointers `name` and `xmlname`
    // themselves, so both strings have to live as long as it does.
    char *esc = g_markup_escape_text(name, -1);
    builder->feature = feature;
    builder->xml = g_ptr_array_new();
    g_ptr_array_add(builder->xml,
                    g_strdup_printf("<?xml version=\"1.0\"?><!DOCTYPE feature SYSTEM \"gdb-target.dtd\">"
                                    "<feature name=\"%s\">",
                                    esc));
    g_free(esc);
    builder->regs = g_ptr_array_new();
    // Affects only the regnum attributes; the feature's names stay indexed from 0.
    builder->base_reg = base_reg;
    feature->file_name = xmlname;
    feature->name = name;
    feature->base_reg = 0;
}

// Escapes the arguments but not the format, so the markup belongs in the format and variable text
// in the arguments.
void gdb_feature_builder_append_tag(const GdbFeatureBuilder *builder, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    g_ptr_array_add(builder->xml, g_markup_vprintf_escaped(format, ap));
    va_end(ap);
}

void gdb_feature_builder_append_reg(const GdbFeatureBuilder *builder, const char *name, int bitsize,
                                    int regnum, const char *type, const char *group)
{
    // Registers may arrive in any order. Growing the array fills new places with null, so adding
    // register 5 first gives length 6 with 0 to 4 empty.
    if (builder->regs->len <= (guint)regnum) {
        g_ptr_array_set_size(builder->regs, regnum + 1);
    }
    g_ptr_array_index(builder->regs, regnum) = (void *)name;
    if (group) {
        gdb_feature_builder_append_tag(builder,
                                       "<reg name=\"%s\" bitsize=\"%d\" regnum=\"%d\" type=\"%s\" group=\"%s\"/>",
                                       name, bitsize, builder->base_reg + regnum, type, group);
    } else {
        gdb_feature_builder_append_tag(builder, "<reg name=\"%s\" bitsize=\"%d\" regnum=\"%d\" type=\"%s\"/>",
                                       name, bitsize, builder->base_reg + regnum, type);
    }
}

// Moves the joined document and the name array into the feature. Both builder arrays are gone
// afterwards, so the builder has to be initialised again before another use.
void gdb_feature_builder_end(const GdbFeatureBuilder *builder)
{
    g_ptr_array_add(builder->xml, g_strdup("</feature>"));
    // g_strjoinv() stops at this null, and g_free() in the loop accepts it.
    g_ptr_array_add(builder->xml, nullptr);
    builder->feature->document = g_strjoinv(nullptr, (char **)builder->xml->pdata);
    for (guint i = 0; i < builder->xml->len; i++) {
        g_free(g_ptr_array_index(builder->xml, i));
    }
    g_ptr_array_free(builder->xml, TRUE);
    builder->feature->register_count = (int)builder->regs->len;
    builder->feature->register_names = (const char *const *)g_ptr_array_free(builder->regs, FALSE);
}
