// AML builder: AML terms assembled bottom-up as a small tree of nodes, each
// serialized into its parent when appended, plus the raw little-endian
// appenders the table builders use.
//
// Every buffer here is a GLib byte array (element size 1). Nodes live in one
// allocation scope opened by init_aml_allocator and closed, all at once, by
// free_aml_allocator; appending a node copies its bytes, so a node may be
// appended to several parents.
#pragma once

#include <glib.h>
#include <stdint.h>
#include <stddef.h>

typedef enum AmlBlockKind {
    AML_NO_OPCODE = 0,   // plain: body copied unchanged
    AML_OPCODE,          // opcode byte, then body
    AML_PACKAGE,         // opcode, package length, body
    AML_EXT_PACKAGE,     // 0x5B, opcode, package length, body
    AML_BUFFER,          // opcode, package length, buffer size, body
    AML_RES_TEMPLATE,    // end tag added, then framed as a buffer
    AML_BLOCK_KIND_COUNT,
} AmlBlockKind;

typedef struct AmlNode {
    GArray *buf;
    uint8_t op;
    AmlBlockKind block_kind;
} AmlNode;

typedef enum { AML_LEVEL = 0, AML_EDGE = 1 } AmlLevelAndEdge;
typedef enum { AML_ACTIVE_HIGH = 0, AML_ACTIVE_LOW = 1 } AmlActiveHighAndLow;
typedef enum {
    AML_EXCLUSIVE = 0,
    AML_SHARED = 1,
    AML_EXCLUSIVE_AND_WAKE = 2,
    AML_SHARED_AND_WAKE = 3,
} AmlShared;
typedef enum { AML_CONSUMER_PRODUCER = 0, AML_CONSUMER = 1 } AmlConsumerAndProducer;
typedef enum {
    AML_SYSTEM_MEMORY = 0,
    AML_SYSTEM_IO = 1,
    AML_PCI_CONFIG = 2,
    AML_EMBEDDED_CTRL = 3,
    AML_SMBUS = 4,
    AML_SYSTEM_CMOS = 5,
    AML_PCI_BAR_TARGET = 6,
    AML_IPMI = 7,
    AML_GENERAL_PURPOSE_IO = 8,
    AML_GENERIC_SERIAL_BUS = 9,
    AML_PCC = 0x0A,
} AmlRegionSpace;
typedef enum {
    AML_ANY_ACC = 0,
    AML_BYTE_ACC = 1,
    AML_WORD_ACC = 2,
    AML_DWORD_ACC = 3,
    AML_QWORD_ACC = 4,
    AML_BUFFER_ACC = 5,
} AmlAccessType;
typedef enum { AML_NOLOCK = 0, AML_LOCK = 1 } AmlLockRule;
typedef enum { AML_PRESERVE = 0, AML_WRITE_AS_ONES = 1, AML_WRITE_AS_ZEROS = 2 } AmlUpdateRule;
typedef enum { AML_NOTSERIALIZED = 0, AML_SERIALIZED = 1 } AmlSerializeFlag;
typedef enum { AML_POS_DECODE = 0, AML_SUB_DECODE = 2 } AmlDecode;
typedef enum { AML_MIN_NOT_FIXED = 0, AML_MIN_FIXED = 4 } AmlMinFixed;
typedef enum { AML_MAX_NOT_FIXED = 0, AML_MAX_FIXED = 8 } AmlMaxFixed;
typedef enum {
    AML_NON_CACHEABLE = 0,
    AML_CACHEABLE = 1,
    AML_WRITE_COMBINING = 2,
    AML_PREFETCHABLE = 3,
} AmlCacheable;
typedef enum { AML_READ_ONLY = 0, AML_READ_WRITE = 1 } AmlReadAndWrite;
typedef enum { AML_NON_ISA_ONLY_RANGES = 1, AML_ISA_ONLY_RANGES = 2, AML_ENTIRE_RANGE = 3 } AmlISARanges;
typedef enum { AML_DEC10 = 0, AML_DEC16 = 1 } AmlIODecode;
typedef enum { AML_COMPATIBILITY = 0, AML_TYPEA = 1, AML_TYPEB = 2, AML_TYPEF = 3 } AmlDmaType;
typedef enum { AML_NOT_BUS_MASTER = 0, AML_BUS_MASTER = 1 } AmlDmaBusMaster;
typedef enum {
    AML_TRANSFER8 = 0,
    AML_TRANSFER8_16 = 1,
    AML_TRANSFER16 = 2,
} AmlTransferSize;
typedef enum {
    AML_MEMORY_RANGE = 0,
    AML_IO_RANGE = 1,
    AML_BUS_NUMBER_RANGE = 2,
} AmlResourceType;
typedef enum {
    AML_PULL_DEFAULT = 0,
    AML_PULL_UP = 1,
    AML_PULL_DOWN = 2,
    AML_PULL_NONE = 3,
} AmlPinConfig;

// ---------------------------------------------------------------------------
// Table buffers and raw appenders (no AML prefixes).
GArray *build_alloc_array(void);
void build_free_array(GArray *array);
void build_append_byte(GArray *array, uint8_t val);
void build_append_array(GArray *array, GArray *val);
void build_append_int_noprefix(GArray *table, uint64_t value, int size);
// The text's bytes, then zero bytes up to maxlen; longer texts are refused.
void build_append_padded_str(GArray *array, const char *str, size_t maxlen, char pad);
// NameOp, name, DWordPrefix, 4 zero bytes; returns the offset of the 4 bytes.
int build_append_named_dword(GArray *array, const char *name_format, ...)
    G_GNUC_PRINTF(2, 3);
// The AML integer encoding (ZeroOp, OneOp, Byte/Word/DWord/QWordPrefix).
void build_append_int(GArray *table, uint64_t value);
// A name string for a path such as "\\_SB.PCI0" or "^CPUS".
void build_append_namestring(GArray *array, const char *format, ...) G_GNUC_PRINTF(2, 3);
// A package length; incl_self counts the encoding's own bytes.
void build_append_pkg_length(GArray *package, unsigned length, bool incl_self);
void build_prepend_pkg_length(GArray *package, unsigned length, bool incl_self);
unsigned acpi_data_len(GArray *table);

// ---------------------------------------------------------------------------
// Allocation scope and assembly.
AmlNode *init_aml_allocator(void);
void free_aml_allocator(void);
void aml_append(AmlNode *parent_ctx, AmlNode *child);

// ---------------------------------------------------------------------------
// Terms.
AmlNode *aml_int(uint64_t val);
AmlNode *aml_name(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
AmlNode *aml_name_decl(const char *name, AmlNode *val);
AmlNode *aml_alias(const char *source_object, const char *alias_object);
AmlNode *aml_string(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
AmlNode *aml_unicode(const char *str);
AmlNode *aml_buffer(int buffer_size, const uint8_t *byte_list);
AmlNode *aml_resource_template(void);
AmlNode *aml_package(uint8_t num_elements);
AmlNode *aml_varpackage(uint32_t num_elements);
AmlNode *aml_eisaid(const char *str);
AmlNode *aml_touuid(const char *uuid);
AmlNode *aml_arg(int pos);
AmlNode *aml_local(int num);
AmlNode *aml_debug(void);
AmlNode *aml_scope(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
AmlNode *aml_device(const char *name_format, ...) G_GNUC_PRINTF(1, 2);
AmlNode *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len,
                       const char *name_format, ...) G_GNUC_PRINTF(4, 5);
AmlNode *aml_method(const char *name, int arg_count, AmlSerializeFlag sflag);
AmlNode *aml_if(AmlNode *predicate);
AmlNode *aml_else(void);
AmlNode *aml_while(AmlNode *predicate);
AmlNode *aml_return(AmlNode *val);
AmlNode *aml_break(void);
AmlNode *aml_call0(const char *method);
AmlNode *aml_call1(const char *method, AmlNode *arg1);
AmlNode *aml_call2(const char *method, AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_call3(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3);
AmlNode *aml_call4(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4);
AmlNode *aml_call5(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4, AmlNode *arg5);
AmlNode *aml_call6(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4, AmlNode *arg5, AmlNode *arg6);
AmlNode *aml_store(AmlNode *val, AmlNode *target);
AmlNode *aml_add(AmlNode *arg1, AmlNode *arg2, AmlNode *dst);
AmlNode *aml_subtract(AmlNode *arg1, AmlNode *arg2, AmlNode *dst);
AmlNode *aml_and(AmlNode *arg1, AmlNode *arg2, AmlNode *dst);
AmlNode *aml_or(AmlNode *arg1, AmlNode *arg2, AmlNode *dst);
AmlNode *aml_shiftright(AmlNode *arg1, AmlNode *count, AmlNode *dst);
AmlNode *aml_concatenate(AmlNode *source1, AmlNode *source2, AmlNode *target);
AmlNode *aml_shiftleft(AmlNode *arg1, AmlNode *count);
AmlNode *aml_increment(AmlNode *arg);
AmlNode *aml_decrement(AmlNode *arg);
AmlNode *aml_index(AmlNode *arg1, AmlNode *idx);
AmlNode *aml_land(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_lor(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_equal(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_lgreater(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_lless(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_lnot(AmlNode *arg);
AmlNode *aml_lgreater_equal(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_to_integer(AmlNode *arg);
AmlNode *aml_to_buffer(AmlNode *src, AmlNode *dst);
AmlNode *aml_to_decimalstring(AmlNode *src, AmlNode *dst);
AmlNode *aml_to_hexstring(AmlNode *src, AmlNode *dst);
AmlNode *aml_notify(AmlNode *arg1, AmlNode *arg2);
AmlNode *aml_refof(AmlNode *arg);
AmlNode *aml_derefof(AmlNode *arg);
AmlNode *aml_sizeof(AmlNode *arg);
AmlNode *aml_object_type(AmlNode *object);
AmlNode *aml_operation_region(const char *name, AmlRegionSpace rs, AmlNode *offset,
                              uint32_t len);
AmlNode *aml_field(const char *name, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule);
AmlNode *aml_named_field(const char *name, unsigned length);
AmlNode *aml_reserved_field(unsigned length);
AmlNode *aml_create_field(AmlNode *srcbuf, AmlNode *bit_index, AmlNode *num_bits,
                          const char *name);
AmlNode *aml_create_dword_field(AmlNode *srcbuf, AmlNode *index, const char *name);
AmlNode *aml_create_qword_field(AmlNode *srcbuf, AmlNode *index, const char *name);
AmlNode *aml_mutex(const char *name, uint8_t sync_level);
AmlNode *aml_acquire(AmlNode *mutex, uint16_t timeout);
AmlNode *aml_release(AmlNode *mutex);
AmlNode *aml_sleep(uint64_t msec);
AmlNode *aml_error_device(void);

// ---------------------------------------------------------------------------
// Resource descriptors, to be appended to a resource template.
AmlNode *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln,
                uint8_t len);
AmlNode *aml_irq_no_flags(uint8_t irq);
AmlNode *aml_irq(uint8_t irq, AmlLevelAndEdge level_and_edge,
                 AmlActiveHighAndLow high_and_low, AmlShared shared);
AmlNode *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel);
AmlNode *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write);
AmlNode *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                       AmlActiveHighAndLow high_and_low, AmlShared shared,
                       const uint32_t *irq_list, uint8_t irq_count);
AmlNode *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                             uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                             uint16_t addr_trans, uint16_t len);
AmlNode *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                     AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min,
                     uint16_t addr_max, uint16_t addr_trans, uint16_t len);
AmlNode *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                      AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min,
                      uint32_t addr_max, uint32_t addr_trans, uint32_t len);
AmlNode *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                          AmlCacheable cacheable, AmlReadAndWrite read_and_write,
                          uint32_t addr_gran, uint32_t addr_min, uint32_t addr_max,
                          uint32_t addr_trans, uint32_t len);
AmlNode *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                          AmlCacheable cacheable, AmlReadAndWrite read_and_write,
                          uint64_t addr_gran, uint64_t addr_min, uint64_t addr_max,
                          uint64_t addr_trans, uint64_t len);
AmlNode *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                      AmlActiveHighAndLow active_level, AmlShared shared,
                      AmlPinConfig pin_config, uint16_t debounce_timeout,
                      const uint16_t pin_list[], uint16_t pin_count,
                      const char *resource_source_name, const uint8_t *vendor_data,
                      uint16_t vendor_data_len);
AmlNode *aml_i2c_serial_bus_device(uint16_t address, const char *resource_source);
