// AML builder: encodings of integers, names, package lengths, terms and
// resource descriptors.
#include "hw/acpi/aml-build.h"

#include <assert.h>
#include <stdarg.h>
#include <string.h>

// The largest value a four-byte package length can hold (28 bits).
#define AML_PKG_LENGTH_MAX 0x0FFFFFFFu

// ---------------------------------------------------------------------------
// Table buffers

GArray *build_alloc_array(void)
{
    // One-byte elements make len a byte count. The second argument zeroes bytes gained by
    // resizing, which aml_buffer relies on.
    return g_array_new(false, true, 1);
}

void build_free_array(GArray *array)
{
    g_array_free(array, true);
}

void build_append_byte(GArray *array, uint8_t val)
{
    g_array_append_val(array, val);
}

// Moves the existing content up by one. Opcodes go in this way because the length behind them is
// known only once the body is finished.
static void build_prepend_byte(GArray *array, uint8_t val)
{
    g_array_prepend_val(array, val);
}

void build_append_array(GArray *array, GArray *val)
{
    g_array_append_vals(array, val->data, val->len);
}

unsigned acpi_data_len(GArray *table)
{
    // With wider elements len would count elements and not bytes, so such an array is rejected.
    assert(g_array_get_element_size(table) == 1);
    return table->len;
}

// Writes the low size bytes, lowest first, without an AML prefix. Higher bits are dropped
// silently: 0x1234 with size 1 gives 34. Size 0 writes nothing.
void build_append_int_noprefix(GArray *table, uint64_t value, int size)
{
    assert(size >= 0 && size <= 8);
    for (int i = 0; i < size; ++i) {
        build_append_byte(table, (uint8_t)(value & 0xFF));
        value >>= 8;
    }
}

// No terminator is added: a string of exactly maxlen characters fills the field, and a longer one
// fails the assertion. "AB" in four bytes with a space as pad becomes "AB" and two spaces.
void build_append_padded_str(GArray *array, const char *str, size_t maxlen, char pad)
{
    size_t len = strlen(str);
    assert(len <= maxlen);
    g_array_append_vals(array, str, (guint)len);
    for (size_t i = len; i < maxlen; i++) {
        build_append_byte(array, (uint8_t)pad);
    }
}

// Picks the shortest AML form, so the encoded size depends on the value: 1 takes one byte, 0x1234
// becomes 0B 34 12. A field that is patched later needs a fixed width instead, as in
// build_append_named_dword.
void build_append_int(GArray *table, uint64_t value)
{
    if (value == 0x00) {
        build_append_byte(table, 0x00);  // ZeroOp
    } else if (value == 0x01) {
        build_append_byte(table, 0x01);  // OneOp
    } else if (value <= 0xFF) {
        build_append_byte(table, 0x0A);  // BytePrefix
        build_append_int_noprefix(table, value, 1);
    } else if (value <= 0xFFFF) {
        build_append_byte(table, 0x0B);  // WordPrefix
        build_append_int_noprefix(table, value, 2);
    } else if (value <= 0xFFFFFFFF) {
        build_append_byte(table, 0x0C);  // DWordPrefix
        build_append_int_noprefix(table, value, 4);
    } else {
        build_append_byte(table, 0x0E);  // QWordPrefix
        build_append_int_noprefix(table, value, 8);
    }
}

// Encodes into a scratch array first, because prepending the bytes one at a time would reverse
// them.
static void build_prepend_int(GArray *array, uint64_t value)
{
    GArray *tmp = build_alloc_array();
    build_append_int(tmp, value);
    g_array_prepend_vals(array, tmp->data, tmp->len);
    build_free_array(tmp);
}

// ---------------------------------------------------------------------------
// Name strings

static void build_append_nameseg(GArray *array, const char *seg, size_t len)
{
    // AML segments are always four bytes, so shorter ones are filled up with underscores: "PCI"
    // becomes "PCI_". An empty segment would come out as four underscores.
    assert(len <= 4);
    g_array_append_vals(array, seg, (guint)len);
    for (size_t i = len; i < 4; i++) {
        build_append_byte(array, '_');
    }
}

// Formats the text, splits it at the dots and writes prefix characters, a count prefix if needed,
// and padded segments. "\_SB.PCI0" becomes 5C 2E followed by "_SB_" and "PCI0". The caller starts
// and ends ap, which is used up here.
static void build_append_namestringv(GArray *array, const char *format, va_list ap)
{
    char *s = g_strdup_vprintf(format, ap);
    char **segs = g_strsplit(s, ".", 0);
    unsigned seg_count = g_strv_length(segs);
    // An empty string splits into no segments and fails here. The upper limit comes from the
    // single count byte of the multi-name form.
    assert(seg_count > 0 && seg_count <= 255);

    // Root and parent prefixes of the first segment go out as they are.
    const char *first = segs[0];
    // Only first moves on; segs[0] keeps its original pointer for g_strfreev.
    while (*first == '\\' || *first == '^') {
        build_append_byte(array, (uint8_t)*first);
        first++;
    }

    if (seg_count == 1) {
        // Reached when only prefix characters were given: a lone backslash becomes 5C 00.
        if (*first == '\0') {
            build_append_byte(array, 0x00);  // NullName
        } else {
            build_append_nameseg(array, first, strlen(first));
        }
    } else {
        if (seg_count == 2) {
            build_append_byte(array, 0x2E);  // DualNamePrefix
        } else {
            build_append_byte(array, 0x2F);  // MultiNamePrefix
            // The count includes the first segment: three segments give 2F 03 and then 12 name
            // bytes.
            build_append_byte(array, (uint8_t)seg_count);
        }
        build_append_nameseg(array, first, strlen(first));
        for (unsigned i = 1; i < seg_count; i++) {
            build_append_nameseg(array, segs[i], strlen(segs[i]));
        }
    }
    g_strfreev(segs);
    g_free(s);
}

// The name is a printf format. Callers holding a finished name pass it through "%s", so that a
// percent sign in it is not interpreted.
void build_append_namestring(GArray *array, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    build_append_namestringv(array, format, ap);
    va_end(ap);
}

// Writes a named integer of 0 and returns the offset of its four value bytes, so that the value
// can be filled in later. The offset counts from the start of this array and no longer fits once
// something is prepended or the bytes are copied elsewhere.
int build_append_named_dword(GArray *array, const char *name_format, ...)
{
    build_append_byte(array, 0x08);  // NameOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(array, name_format, ap);
    va_end(ap);
    // The prefix is written by hand because build_append_int would shrink 0 to a single byte and
    // leave no room to patch.
    build_append_byte(array, 0x0C);  // DWordPrefix
    int offset = (int)array->len;
    build_append_int_noprefix(array, 0, 4);
    assert(array->len == (guint)offset + 4);
    return offset;
}

// ---------------------------------------------------------------------------
// Package lengths

// Encodes a package length into out[]; returns the number of bytes (1..4).
static unsigned encode_pkg_length(uint8_t out[4], unsigned length, bool incl_self)
{
    // The margin of 4 leaves room for the field's own bytes, which are added below when incl_self
    // is set.
    assert(length <= AML_PKG_LENGTH_MAX - 4);
    unsigned n;
    // The field may have to count itself, so its own size is part of the test. A body of 62 gives
    // 63 and fits one byte; a body of 63 would give 64 and needs two. The same widths are used
    // when incl_self is false.
    if (length + 1 < (1u << 6)) {
        n = 1;
    } else if (length + 2 < (1u << 12)) {
        n = 2;
    } else if (length + 3 < (1u << 20)) {
        n = 3;
    } else {
        n = 4;
    }
    // A package length covers its own bytes but not the opcode in front. Field widths, which are
    // bit counts, pass false and are written unchanged.
    if (incl_self) {
        length += n;
    }
    if (n == 1) {
        out[0] = (uint8_t)length;
        return 1;
    }
    // The top two bits give the number of following bytes and the low four bits start the length.
    // For a total of 65 the field is 41 04.
    out[0] = (uint8_t)(((n - 1) << 6) | (length & 0x0F));
    for (unsigned i = 1; i < n; i++) {
        // The following bytes continue from bit 4, with shifts of 4, 12 and 20.
        out[i] = (uint8_t)(length >> (4 + 8 * (i - 1)));
    }
    return n;
}

void build_append_pkg_length(GArray *package, unsigned length, bool incl_self)
{
    uint8_t enc[4];
    unsigned n = encode_pkg_length(enc, length, incl_self);
    g_array_append_vals(package, enc, n);
}

// Serves lengths whose body is already in the array; the appending twin is for field units, where
// nothing follows that has to be measured.
void build_prepend_pkg_length(GArray *package, unsigned length, bool incl_self)
{
    uint8_t enc[4];
    unsigned n = encode_pkg_length(enc, length, incl_self);
    g_array_prepend_vals(package, enc, n);
}

// Measures the array as it stands, so the body must be complete. The length goes in before the
// opcode, because each prepend lands in front of the last: a three-byte body with opcode 10
// becomes 10 04 and the body.
static void build_package(GArray *package, uint8_t op)
{
    build_prepend_pkg_length(package, package->len, true);
    build_prepend_byte(package, op);
}

static void build_extop_package(GArray *package, uint8_t op)
{
    build_package(package, op);
    // Added last so that it ends up first; like the opcode, it is not counted in the package
    // length.
    build_prepend_byte(package, 0x5B);  // ExtOpPrefix
}

static void build_buffer(GArray *array, uint8_t op)
{
    // The buffer's size is itself an AML integer inside the package, so it has to be in place
    // before the package length is computed. Four data bytes become 11 07 0A 04 and the data.
    build_prepend_int(array, array->len);
    build_package(array, op);
}

// ---------------------------------------------------------------------------
// Allocation scope

static GPtrArray *alloc_list;

// Creates an empty node owned by the current allocation scope, so callers never free it. Without
// an open scope the assertion fails. The default kind means that the bytes are later copied as
// they are.
static AmlNode *aml_alloc(void)
{
    assert(alloc_list);
    AmlNode *var = g_new0(AmlNode, 1);
    var->buf = build_alloc_array();
    var->block_kind = AML_NO_OPCODE;
    g_ptr_array_add(alloc_list, var);
    return var;
}

// The buffer holds only the operands; aml_append writes the opcode in front of them when the node
// joins a parent.
static AmlNode *aml_opcode(uint8_t op)
{
    AmlNode *var = aml_alloc();
    var->op = op;
    var->block_kind = AML_OPCODE;
    return var;
}

// For nodes with a length or size in their framing. The framing is built in aml_append, so
// children can still be added until the node itself is appended.
static AmlNode *aml_bundle(uint8_t op, AmlBlockKind kind)
{
    AmlNode *var = aml_alloc();
    var->op = op;
    var->block_kind = kind;
    return var;
}

// Frees one node and needs no recursion: parents hold copies of their children's bytes, not
// pointers to them.
static void aml_free(gpointer data)
{
    AmlNode *var = (AmlNode *)data;
    build_free_array(var->buf);
    g_free(var);
}

// Opens the scope and returns its first node, a plain container that belongs to the scope like the
// rest. Scopes do not nest: a second call before free_aml_allocator fails the assertion.
AmlNode *init_aml_allocator(void)
{
    assert(!alloc_list);
    alloc_list = g_ptr_array_new_with_free_func(aml_free);
    return aml_alloc();
}

// Frees every node made since init_aml_allocator, including the one it returned, so the bytes must
// be copied out first. Clearing the pointer lets a new scope open and makes a late aml_alloc fail
// its assertion.
void free_aml_allocator(void)
{
    g_ptr_array_free(alloc_list, true);
    alloc_list = NULL;
}

// Copies the child's bytes, framed according to its kind, to the end of the parent. The copy is a
// snapshot: whatever is added to the child later does not reach this parent, so trees are filled
// from the inside out. The child is left unchanged and can be appended again elsewhere.
void aml_append(AmlNode *parent_ctx, AmlNode *child)
{
    GArray *buf = build_alloc_array();
    build_append_array(buf, child->buf);

    switch (child->block_kind) {
    case AML_OPCODE:
        // Goes straight into the parent, ahead of the operands that are appended after the switch.
        build_append_byte(parent_ctx->buf, child->op);
        break;
    case AML_EXT_PACKAGE:
        build_extop_package(buf, child->op);
        break;
    case AML_PACKAGE:
        build_package(buf, child->op);
        break;
    case AML_RES_TEMPLATE:
        // The end tag goes on the copy: the node itself stays reusable.
        build_append_byte(buf, 0x79);
        // The end tag's checksum byte; ACPI treats 0 as a valid checksum, so none is computed.
        build_append_byte(buf, 0x00);
        // Runs after the end tag so that the buffer size counts it. An empty template becomes 11
        // 05 0A 02 79 00.
        build_buffer(buf, child->op);
        break;
    case AML_BUFFER:
        build_buffer(buf, child->op);
        break;
    case AML_NO_OPCODE:
        // Integers, names and resource descriptors already hold their full encoding.
        break;
    default:
        assert(0 && "aml_append");
    }
    build_append_array(parent_ctx->buf, buf);
    build_free_array(buf);
}

// An optional target: absent is the null name.
static void build_append_target(AmlNode *var, AmlNode *target)
{
    if (target) {
        aml_append(var, target);
    } else {
        // AML then discards the stored result, and the operation's value is still usable by the
        // enclosing term.
        build_append_byte(var->buf, 0x00);
    }
}

static AmlNode *build_opcode_1arg(uint8_t op, AmlNode *arg)
{
    AmlNode *var = aml_opcode(op);
    aml_append(var, arg);
    return var;
}

static AmlNode *build_opcode_2arg(uint8_t op, AmlNode *arg1, AmlNode *arg2)
{
    AmlNode *var = aml_opcode(op);
    aml_append(var, arg1);
    aml_append(var, arg2);
    return var;
}

// AML expects the operands first and the target last; a null dst becomes the null name, so the
// target is never simply missing.
static AmlNode *build_opcode_2arg_dst(uint8_t op, AmlNode *arg1, AmlNode *arg2, AmlNode *dst)
{
    AmlNode *var = build_opcode_2arg(op, arg1, arg2);
    build_append_target(var, dst);
    return var;
}

// ---------------------------------------------------------------------------
// Terms

AmlNode *aml_int(uint64_t val)
{
    AmlNode *var = aml_alloc();
    build_append_int(var->buf, val);
    return var;
}

AmlNode *aml_name(const char *name_format, ...)
{
    // A bare name needs no opcode, so the node is nothing more than the encoded path.
    AmlNode *var = aml_alloc();
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

AmlNode *aml_name_decl(const char *name, AmlNode *val)
{
    AmlNode *var = aml_opcode(0x08);  // NameOp
    build_append_namestring(var->buf, "%s", name);
    aml_append(var, val);
    return var;
}

// The existing object comes first and the new name second; swapping them would declare the wrong
// one.
AmlNode *aml_alias(const char *source_object, const char *alias_object)
{
    AmlNode *var = aml_opcode(0x06);  // AliasOp
    build_append_namestring(var->buf, "%s", source_object);
    build_append_namestring(var->buf, "%s", alias_object);
    return var;
}

AmlNode *aml_string(const char *name_format, ...)
{
    AmlNode *var = aml_opcode(0x0D);  // StringPrefix
    va_list ap;
    va_start(ap, name_format);
    char *s = g_strdup_vprintf(name_format, ap);
    va_end(ap);
    // The extra byte is the terminating zero, which is part of an AML string.
    g_array_append_vals(var->buf, s, (guint)strlen(s) + 1);
    g_free(s);
    return var;
}

// Widens each byte to a 16-bit little-endian unit, terminator included: "A" becomes 41 00 00 00.
// Multi-byte characters are not decoded, so the text should be plain ASCII.
AmlNode *aml_unicode(const char *str)
{
    AmlNode *var = aml_bundle(0x11, AML_BUFFER);  // BufferOp
    size_t len = strlen(str) + 1;
    for (size_t i = 0; i < len; i++) {
        build_append_byte(var->buf, (uint8_t)str[i]);
        build_append_byte(var->buf, 0x00);
    }
    return var;
}

AmlNode *aml_buffer(int buffer_size, const uint8_t *byte_list)
{
    assert(buffer_size >= 0);
    AmlNode *var = aml_bundle(0x11, AML_BUFFER);  // BufferOp
    if (byte_list) {
        g_array_append_vals(var->buf, byte_list, (guint)buffer_size);
    } else {
        // Relies on the array clearing the bytes it gains.
        g_array_set_size(var->buf, (guint)buffer_size);  // zero-filled
    }
    return var;
}

// Resource descriptors are appended to this node. The end tag and the sizes come only when the
// template itself is appended.
AmlNode *aml_resource_template(void)
{
    return aml_bundle(0x11, AML_RES_TEMPLATE);  // BufferOp
}

// The count is written as given and is not compared with the elements appended later, so the
// caller has to keep the two in step.
AmlNode *aml_package(uint8_t num_elements)
{
    AmlNode *var = aml_bundle(0x12, AML_PACKAGE);  // PackageOp
    build_append_byte(var->buf, num_elements);
    return var;
}

AmlNode *aml_varpackage(uint32_t num_elements)
{
    AmlNode *var = aml_bundle(0x13, AML_PACKAGE);  // VarPackageOp
    // The count is an AML integer here and not a raw byte, which allows more than 255 elements.
    build_append_int(var->buf, num_elements);
    return var;
}

// Accepts digits and upper-case letters only. Anything else, lower case included, gives 0xFF,
// which the callers' assertions reject.
static uint8_t hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return (uint8_t)(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return (uint8_t)(c - 'A' + 10);
    }
    return 0xFF;
}

// Packs three letters and four hex digits into 32 bits: five bits per letter, with A as 1, then
// four bits per digit. "PNP0A03" gives 0x41D00A03.
AmlNode *aml_eisaid(const char *str)
{
    assert(strlen(str) == 7);
    AmlNode *var = aml_alloc();
    uint32_t id = 0;
    for (int i = 0; i < 3; i++) {
        assert(str[i] >= 'A' && str[i] <= 'Z');
        // The letters land at bits 26, 21 and 16, just above the 16 bits of the digits.
        id |= (uint32_t)((str[i] - 0x40) & 0x1F) << (26 - 5 * i);
    }
    for (int i = 0; i < 4; i++) {
        uint8_t d = hex_digit(str[3 + i]);
        assert(d <= 15);
        id |= (uint32_t)d << (12 - 4 * i);
    }
    build_append_byte(var->buf, 0x0C);  // DWordPrefix
    // Written highest byte first, unlike other integers here, so "PNP0A03" is stored as 41 D0 0A
    // 03. build_append_int_noprefix would reverse it.
    build_append_byte(var->buf, (uint8_t)(id >> 24));
    build_append_byte(var->buf, (uint8_t)(id >> 16));
    build_append_byte(var->buf, (uint8_t)(id >> 8));
    build_append_byte(var->buf, (uint8_t)id);
    return var;
}

static uint8_t hex_byte(const char *s)
{
    uint8_t hi = hex_digit(s[0]);
    uint8_t lo = hex_digit(s[1]);
    assert(hi <= 15);
    assert(lo <= 15);
    return (uint8_t)(hi << 4 | lo);
}

// The first three groups are stored with their bytes reversed and the last two as written, so text
// starting "00112233-4455" begins 33 22 11 00 55 44. Hex letters must be upper case, or hex_byte
// asserts.
AmlNode *aml_touuid(const char *uuid)
{
    assert(strlen(uuid) == 36);
    assert(uuid[8] == '-' && uuid[13] == '-' && uuid[18] == '-' && uuid[23] == '-');
    // Text positions of the 16 bytes, in the order they are stored.
    static const uint8_t pos[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
    AmlNode *var = aml_bundle(0x11, AML_BUFFER);  // BufferOp
    for (int i = 0; i < 16; i++) {
        build_append_byte(var->buf, hex_byte(uuid + pos[i]));
    }
    return var;
}

// AML has seven argument opcodes in a row, so the position is simply added to the first.
AmlNode *aml_arg(int pos)
{
    assert(pos >= 0 && pos <= 6);
    return aml_opcode((uint8_t)(0x68 + pos));  // Arg0Op..Arg6Op
}

AmlNode *aml_local(int num)
{
    assert(num >= 0 && num <= 7);
    return aml_opcode((uint8_t)(0x60 + num));  // Local0Op..Local7Op
}

// Built by hand because the node's op field holds one byte and this opcode has two. The other
// extended opcodes without a package length are written the same way.
AmlNode *aml_debug(void)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x31);  // DebugOp
    return var;
}

// Only the path is written here. Terms appended to the node before it joins its parent become the
// scope's body.
AmlNode *aml_scope(const char *name_format, ...)
{
    AmlNode *var = aml_bundle(0x10, AML_PACKAGE);  // ScopeOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

AmlNode *aml_device(const char *name_format, ...)
{
    AmlNode *var = aml_bundle(0x82, AML_EXT_PACKAGE);  // DeviceOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    return var;
}

// The three values after the name are raw fields of fixed width, without integer prefixes. Objects
// of the processor are appended behind them.
AmlNode *aml_processor(uint8_t proc_id, uint32_t pblk_addr, uint8_t pblk_len,
                       const char *name_format, ...)
{
    AmlNode *var = aml_bundle(0x83, AML_EXT_PACKAGE);  // ProcessorOp
    va_list ap;
    va_start(ap, name_format);
    build_append_namestringv(var->buf, name_format, ap);
    va_end(ap);
    build_append_byte(var->buf, proc_id);
    build_append_int_noprefix(var->buf, pblk_addr, 4);
    build_append_byte(var->buf, pblk_len);
    return var;
}

AmlNode *aml_method(const char *name, int arg_count, AmlSerializeFlag sflag)
{
    assert(arg_count >= 0 && arg_count < 8);
    AmlNode *var = aml_bundle(0x14, AML_PACKAGE);  // MethodOp
    build_append_namestring(var->buf, "%s", name);
    // Bits 0 to 2 hold the argument count, which is why it must stay below 8, and the serialize
    // flag starts at bit 3. Two arguments and a flag of 1 give 0x0A.
    build_append_byte(var->buf, (uint8_t)(arg_count | (sflag << 3)));
    return var;
}

AmlNode *aml_if(AmlNode *predicate)
{
    AmlNode *var = aml_bundle(0xA0, AML_PACKAGE);  // IfOp
    // The predicate has to be the first thing in the package; terms the caller appends afterwards
    // form the body.
    aml_append(var, predicate);
    return var;
}

// Must be appended to the same parent directly after its aml_if node, because AML pairs an else
// with the if in front of it.
AmlNode *aml_else(void)
{
    return aml_bundle(0xA1, AML_PACKAGE);  // ElseOp
}

AmlNode *aml_while(AmlNode *predicate)
{
    AmlNode *var = aml_bundle(0xA2, AML_PACKAGE);  // WhileOp
    aml_append(var, predicate);
    return var;
}

AmlNode *aml_return(AmlNode *val)
{
    return build_opcode_1arg(0xA4, val);  // ReturnOp
}

AmlNode *aml_break(void)
{
    return aml_opcode(0xA5);  // BreakOp
}

// A method call is just the name followed by its arguments; AML stores no count. The number passed
// must match the method's declaration, or the interpreter takes the terms that follow for
// arguments.
static AmlNode *aml_callv(const char *method, AmlNode *const *args, int n)
{
    AmlNode *var = aml_alloc();
    build_append_namestring(var->buf, "%s", method);
    for (int i = 0; i < n; i++) {
        aml_append(var, args[i]);
    }
    return var;
}

AmlNode *aml_call0(const char *method)
{
    return aml_callv(method, NULL, 0);
}

AmlNode *aml_call1(const char *method, AmlNode *arg1)
{
    AmlNode *a[] = {arg1};
    return aml_callv(method, a, 1);
}

AmlNode *aml_call2(const char *method, AmlNode *arg1, AmlNode *arg2)
{
    AmlNode *a[] = {arg1, arg2};
    return aml_callv(method, a, 2);
}

AmlNode *aml_call3(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3)
{
    AmlNode *a[] = {arg1, arg2, arg3};
    return aml_callv(method, a, 3);
}

AmlNode *aml_call4(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4)
{
    AmlNode *a[] = {arg1, arg2, arg3, arg4};
    return aml_callv(method, a, 4);
}

AmlNode *aml_call5(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4, AmlNode *arg5)
{
    AmlNode *a[] = {arg1, arg2, arg3, arg4, arg5};
    return aml_callv(method, a, 5);
}

AmlNode *aml_call6(const char *method, AmlNode *arg1, AmlNode *arg2, AmlNode *arg3,
                   AmlNode *arg4, AmlNode *arg5, AmlNode *arg6)
{
    AmlNode *a[] = {arg1, arg2, arg3, arg4, arg5, arg6};
    return aml_callv(method, a, 6);
}

// The source comes before the target, as in the AML encoding.
AmlNode *aml_store(AmlNode *val, AmlNode *target)
{
    return build_opcode_2arg(0x70, val, target);  // StoreOp
}

// A null dst is allowed here and in the other operations built on build_opcode_2arg_dst.
AmlNode *aml_add(AmlNode *arg1, AmlNode *arg2, AmlNode *dst)
{
    return build_opcode_2arg_dst(0x72, arg1, arg2, dst);
}

AmlNode *aml_subtract(AmlNode *arg1, AmlNode *arg2, AmlNode *dst)
{
    return build_opcode_2arg_dst(0x74, arg1, arg2, dst);
}

AmlNode *aml_and(AmlNode *arg1, AmlNode *arg2, AmlNode *dst)
{
    return build_opcode_2arg_dst(0x7B, arg1, arg2, dst);
}

AmlNode *aml_or(AmlNode *arg1, AmlNode *arg2, AmlNode *dst)
{
    return build_opcode_2arg_dst(0x7D, arg1, arg2, dst);
}

AmlNode *aml_shiftright(AmlNode *arg1, AmlNode *count, AmlNode *dst)
{
    return build_opcode_2arg_dst(0x7A, arg1, count, dst);
}

AmlNode *aml_concatenate(AmlNode *source1, AmlNode *source2, AmlNode *target)
{
    return build_opcode_2arg_dst(0x73, source1, source2, target);
}

AmlNode *aml_shiftleft(AmlNode *arg1, AmlNode *count)
{
    // Takes no target, so the shifted value can be used only by the enclosing term.
    return build_opcode_2arg_dst(0x79, arg1, count, NULL);
}

// Changes its operand in place, so arg has to be something that can be stored to, such as a local.
AmlNode *aml_increment(AmlNode *arg)
{
    return build_opcode_1arg(0x75, arg);
}

AmlNode *aml_decrement(AmlNode *arg)
{
    return build_opcode_1arg(0x76, arg);
}

AmlNode *aml_index(AmlNode *arg1, AmlNode *idx)
{
    return build_opcode_2arg_dst(0x88, arg1, idx, NULL);
}

// The logical operators have no target operand, so a null name after them would be read as the
// next term.
AmlNode *aml_land(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x90, arg1, arg2);
}

AmlNode *aml_lor(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x91, arg1, arg2);
}

AmlNode *aml_equal(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x93, arg1, arg2);
}

AmlNode *aml_lgreater(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x94, arg1, arg2);
}

AmlNode *aml_lless(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x95, arg1, arg2);
}

AmlNode *aml_lnot(AmlNode *arg)
{
    return build_opcode_1arg(0x92, arg);
}

AmlNode *aml_lgreater_equal(AmlNode *arg1, AmlNode *arg2)
{
    // LNot (LLess (arg1, arg2))
    AmlNode *var = aml_opcode(0x92);
    // There is no single opcode for this comparison. The inner opcode goes into the buffer as the
    // first operand byte, so the result reads 92 95 and the two arguments.
    build_append_byte(var->buf, 0x95);
    aml_append(var, arg1);
    aml_append(var, arg2);
    return var;
}

AmlNode *aml_to_integer(AmlNode *arg)
{
    AmlNode *var = build_opcode_1arg(0x99, arg);
    // The target is mandatory in the encoding, so a null name follows although the caller cannot
    // choose one.
    build_append_target(var, NULL);
    return var;
}

AmlNode *aml_to_buffer(AmlNode *src, AmlNode *dst)
{
    AmlNode *var = build_opcode_1arg(0x96, src);
    build_append_target(var, dst);
    return var;
}

AmlNode *aml_to_decimalstring(AmlNode *src, AmlNode *dst)
{
    AmlNode *var = build_opcode_1arg(0x97, src);
    build_append_target(var, dst);
    return var;
}

AmlNode *aml_to_hexstring(AmlNode *src, AmlNode *dst)
{
    AmlNode *var = build_opcode_1arg(0x98, src);
    build_append_target(var, dst);
    return var;
}

AmlNode *aml_notify(AmlNode *arg1, AmlNode *arg2)
{
    return build_opcode_2arg(0x86, arg1, arg2);
}

AmlNode *aml_refof(AmlNode *arg)
{
    return build_opcode_1arg(0x71, arg);
}

AmlNode *aml_derefof(AmlNode *arg)
{
    return build_opcode_1arg(0x83, arg);
}

AmlNode *aml_sizeof(AmlNode *arg)
{
    return build_opcode_1arg(0x87, arg);
}

AmlNode *aml_object_type(AmlNode *object)
{
    return build_opcode_1arg(0x8E, object);
}

// The offset is a node and may be computed at run time, while the length is fixed now. The space
// is a raw byte without a prefix.
AmlNode *aml_operation_region(const char *name, AmlRegionSpace rs, AmlNode *offset,
                              uint32_t len)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x80);  // OpRegionOp
    build_append_namestring(var->buf, "%s", name);
    build_append_byte(var->buf, (uint8_t)rs);
    aml_append(var, offset);
    build_append_int(var->buf, len);
    return var;
}

AmlNode *aml_field(const char *name, AmlAccessType type, AmlLockRule lock, AmlUpdateRule rule)
{
    AmlNode *var = aml_bundle(0x81, AML_EXT_PACKAGE);  // FieldOp
    build_append_namestring(var->buf, "%s", name);
    // The access type fills the low four bits, the lock rule bit 4 and the update rule the bits
    // from 5. Field units are appended after this byte and take up the region's bits in that
    // order.
    build_append_byte(var->buf, (uint8_t)(type | (lock << 4) | (rule << 5)));
    return var;
}

// The length is in bits and does not count its own encoding. A field "ABCD" of 8 bits becomes the
// four letters and 08.
AmlNode *aml_named_field(const char *name, unsigned length)
{
    AmlNode *var = aml_alloc();
    build_append_nameseg(var->buf, name, strlen(name));
    build_append_pkg_length(var->buf, length, false);
    return var;
}

// Skips this many bits, so that the next named field starts at the right position.
AmlNode *aml_reserved_field(unsigned length)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x00);  // ReservedField
    build_append_pkg_length(var->buf, length, false);
    return var;
}

// Position and size are given in bits here, whereas the dword and qword variants below take a byte
// index and have a fixed size.
AmlNode *aml_create_field(AmlNode *srcbuf, AmlNode *bit_index, AmlNode *num_bits,
                          const char *name)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x13);  // CreateFieldOp
    aml_append(var, srcbuf);
    aml_append(var, bit_index);
    aml_append(var, num_bits);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

AmlNode *aml_create_dword_field(AmlNode *srcbuf, AmlNode *index, const char *name)
{
    AmlNode *var = build_opcode_2arg(0x8A, srcbuf, index);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

AmlNode *aml_create_qword_field(AmlNode *srcbuf, AmlNode *index, const char *name)
{
    AmlNode *var = build_opcode_2arg(0x8F, srcbuf, index);
    build_append_namestring(var->buf, "%s", name);
    return var;
}

AmlNode *aml_mutex(const char *name, uint8_t sync_level)
{
    // The level is stored in the low four bits of its byte, so the range is 0 to 15.
    assert(!(sync_level & 0xF0));
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x01);  // MutexOp
    build_append_namestring(var->buf, "%s", name);
    build_append_byte(var->buf, sync_level);
    return var;
}

AmlNode *aml_acquire(AmlNode *mutex, uint16_t timeout)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x23);  // AcquireOp
    aml_append(var, mutex);
    // A raw two-byte field, not an AML integer. ACPI reads 0xFFFF as waiting without limit.
    build_append_int_noprefix(var->buf, timeout, 2);
    return var;
}

AmlNode *aml_release(AmlNode *mutex)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x27);  // ReleaseOp
    aml_append(var, mutex);
    return var;
}

AmlNode *aml_sleep(uint64_t msec)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x5B);  // ExtOpPrefix
    build_append_byte(var->buf, 0x22);  // SleepOp
    // The duration is an ordinary AML integer, so its size varies with the value.
    aml_append(var, aml_int(msec));
    return var;
}

// Returns the finished device without attaching it; the caller appends it to the scope where it
// belongs.
AmlNode *aml_error_device(void)
{
    AmlNode *dev = aml_device("GEDD");
    aml_append(dev, aml_name_decl("_HID", aml_string("PNP0C33")));
    aml_append(dev, aml_name_decl("_UID", aml_int(0)));
    return dev;
}

// ---------------------------------------------------------------------------
// Resource descriptors

AmlNode *aml_io(AmlIODecode dec, uint16_t min_base, uint16_t max_base, uint8_t aln,
                uint8_t len)
{
    AmlNode *var = aml_alloc();
    // The low three bits of this tag give the length, here 7: one byte of decode, two 2-byte
    // addresses, alignment and length.
    build_append_byte(var->buf, 0x47);  // I/O port descriptor
    build_append_byte(var->buf, (uint8_t)dec);
    build_append_int_noprefix(var->buf, min_base, 2);
    build_append_int_noprefix(var->buf, max_base, 2);
    build_append_byte(var->buf, aln);
    build_append_byte(var->buf, len);
    return var;
}

AmlNode *aml_irq_no_flags(uint8_t irq)
{
    assert(irq < 16);
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x22);  // IRQ descriptor, 2 bytes
    // The field is a bit mask of the 16 legacy interrupts, so irq 5 is stored as 20 00.
    build_append_int_noprefix(var->buf, 1u << irq, 2);
    return var;
}

AmlNode *aml_irq(uint8_t irq, AmlLevelAndEdge level_and_edge,
                 AmlActiveHighAndLow high_and_low, AmlShared shared)
{
    assert(irq < 16);
    // This descriptor can express only two combinations: edge with active high, and level with
    // active low.
    assert((level_and_edge == AML_EDGE && high_and_low == AML_ACTIVE_HIGH) ||
           (level_and_edge == AML_LEVEL && high_and_low == AML_ACTIVE_LOW));
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x23);  // IRQ descriptor, 3 bytes
    build_append_int_noprefix(var->buf, 1u << irq, 2);
    build_append_byte(var->buf,
                      (uint8_t)(level_and_edge | (high_and_low << 3) | (shared << 4)));
    return var;
}

AmlNode *aml_dma(AmlDmaType typ, AmlDmaBusMaster bm, AmlTransferSize sz, uint8_t channel)
{
    assert(channel < 8);
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x2A);  // DMA descriptor
    // Also a mask, of one byte, so channel 2 is stored as 04.
    build_append_byte(var->buf, (uint8_t)(1u << channel));
    build_append_byte(var->buf, (uint8_t)(sz | (bm << 2) | (typ << 5)));
    return var;
}

AmlNode *aml_memory32_fixed(uint32_t addr, uint32_t size, AmlReadAndWrite read_and_write)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x86);  // 32-bit fixed memory range
    // Counts what follows the length: the access byte and two 4-byte values.
    build_append_byte(var->buf, 9);     // length, low byte
    build_append_byte(var->buf, 0);     // length, high byte
    build_append_byte(var->buf, (uint8_t)read_and_write);
    build_append_int_noprefix(var->buf, addr, 4);
    build_append_int_noprefix(var->buf, size, 4);
    return var;
}

AmlNode *aml_interrupt(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge level_and_edge,
                       AmlActiveHighAndLow high_and_low, AmlShared shared,
                       const uint32_t *irq_list, uint8_t irq_count)
{
    assert(irq_count > 0);
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x89);  // extended interrupt descriptor
    // One flags byte, one count byte and four bytes per interrupt: a single interrupt gives 6.
    build_append_int_noprefix(var->buf, 2 + 4u * irq_count, 2);
    build_append_byte(var->buf, (uint8_t)(con_and_pro | (level_and_edge << 1) |
                                          (high_and_low << 2) | (shared << 3)));
    build_append_byte(var->buf, irq_count);
    for (unsigned i = 0; i < irq_count; i++) {
        build_append_int_noprefix(var->buf, irq_list[i], 4);
    }
    return var;
}

// Word, dword and qword address space descriptors share one layout at
// different field widths.
static AmlNode *aml_as_desc(uint8_t tag, int width, AmlResourceType type,
                            AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                            uint8_t type_flags, uint64_t addr_gran, uint64_t addr_min,
                            uint64_t addr_max, uint64_t addr_trans, uint64_t len)
{
    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, tag);
    // Three single bytes and five values of the given width: 13 for words, 23 for dwords, 43 for
    // qwords.
    build_append_int_noprefix(var->buf, 3 + 5u * width, 2);
    build_append_byte(var->buf, (uint8_t)type);
    // These are combined without shifts, so the enumerators must already stand at their own bit
    // positions.
    build_append_byte(var->buf, (uint8_t)((unsigned)dec | (unsigned)min_fixed | (unsigned)max_fixed));
    build_append_byte(var->buf, type_flags);
    // The order is fixed: granularity, minimum, maximum, translation, length. The values go out as
    // given, so the caller has to make the range and the length agree.
    build_append_int_noprefix(var->buf, addr_gran, width);
    build_append_int_noprefix(var->buf, addr_min, width);
    build_append_int_noprefix(var->buf, addr_max, width);
    build_append_int_noprefix(var->buf, addr_trans, width);
    build_append_int_noprefix(var->buf, len, width);
    return var;
}

AmlNode *aml_word_bus_number(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                             uint16_t addr_gran, uint16_t addr_min, uint16_t addr_max,
                             uint16_t addr_trans, uint16_t len)
{
    // Bus numbers have no type-specific flags, hence the 0.
    return aml_as_desc(0x88, 2, AML_BUS_NUMBER_RANGE, min_fixed, max_fixed, dec, 0, addr_gran,
                       addr_min, addr_max, addr_trans, len);
}

AmlNode *aml_word_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                     AmlISARanges isa_ranges, uint16_t addr_gran, uint16_t addr_min,
                     uint16_t addr_max, uint16_t addr_trans, uint16_t len)
{
    return aml_as_desc(0x88, 2, AML_IO_RANGE, min_fixed, max_fixed, dec, (uint8_t)isa_ranges,
                       addr_gran, addr_min, addr_max, addr_trans, len);
}

AmlNode *aml_dword_io(AmlMinFixed min_fixed, AmlMaxFixed max_fixed, AmlDecode dec,
                      AmlISARanges isa_ranges, uint32_t addr_gran, uint32_t addr_min,
                      uint32_t addr_max, uint32_t addr_trans, uint32_t len)
{
    return aml_as_desc(0x87, 4, AML_IO_RANGE, min_fixed, max_fixed, dec, (uint8_t)isa_ranges,
                       addr_gran, addr_min, addr_max, addr_trans, len);
}

AmlNode *aml_dword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                          AmlCacheable cacheable, AmlReadAndWrite read_and_write,
                          uint32_t addr_gran, uint32_t addr_min, uint32_t addr_max,
                          uint32_t addr_trans, uint32_t len)
{
    // For memory ranges the type flags hold write access from bit 0 and cacheability from bit 1.
    return aml_as_desc(0x87, 4, AML_MEMORY_RANGE, min_fixed, max_fixed, dec,
                       (uint8_t)(read_and_write | (cacheable << 1)), addr_gran, addr_min,
                       addr_max, addr_trans, len);
}

AmlNode *aml_qword_memory(AmlDecode dec, AmlMinFixed min_fixed, AmlMaxFixed max_fixed,
                          AmlCacheable cacheable, AmlReadAndWrite read_and_write,
                          uint64_t addr_gran, uint64_t addr_min, uint64_t addr_max,
                          uint64_t addr_trans, uint64_t len)
{
    // Tag and width belong together: a reader derives the field size from the tag.
    return aml_as_desc(0x8A, 8, AML_MEMORY_RANGE, min_fixed, max_fixed, dec,
                       (uint8_t)(read_and_write | (cacheable << 1)), addr_gran, addr_min,
                       addr_max, addr_trans, len);
}

AmlNode *aml_gpio_int(AmlConsumerAndProducer con_and_pro, AmlLevelAndEdge edge_level,
                      AmlActiveHighAndLow active_level, AmlShared shared,
                      AmlPinConfig pin_config, uint16_t debounce_timeout,
                      const uint16_t pin_list[], uint16_t pin_count,
                      const char *resource_source_name, const uint8_t *vendor_data,
                      uint16_t vendor_data_len)
{
    assert(resource_source_name);
    size_t name_len = strlen(resource_source_name);
    // The size of the fixed part, tag and length included. Any field added to or removed from the
    // appends below changes it.
    const size_t pin_table_offset = 23;
    size_t name_offset = pin_table_offset + 2 * (size_t)pin_count;
    // The name's terminator counts too. One pin and a nine-character name give offsets 25 and 35.
    size_t vendor_offset = name_offset + name_len + 1;
    size_t total = vendor_offset + vendor_data_len;
    // Every length and offset field is 16 bits wide.
    assert(total - 3 <= 0xFFFF);

    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x8C);  // GPIO connection descriptor
    // The length field leaves out the tag and itself, three bytes together.
    build_append_int_noprefix(var->buf, total - 3, 2);
    build_append_byte(var->buf, 1);     // revision
    build_append_byte(var->buf, 0);     // interrupt connection
    build_append_int_noprefix(var->buf, con_and_pro, 2);
    build_append_int_noprefix(var->buf, edge_level | (active_level << 1) | (shared << 3), 2);
    build_append_byte(var->buf, (uint8_t)pin_config);
    build_append_int_noprefix(var->buf, 0, 2);  // output drive strength
    build_append_int_noprefix(var->buf, debounce_timeout, 2);
    build_append_int_noprefix(var->buf, pin_table_offset, 2);
    build_append_byte(var->buf, 0);     // resource source index
    build_append_int_noprefix(var->buf, name_offset, 2);
    // Written even without vendor data; it then points just past the name and the length is 0.
    build_append_int_noprefix(var->buf, vendor_offset, 2);
    build_append_int_noprefix(var->buf, vendor_data_len, 2);
    for (unsigned i = 0; i < pin_count; i++) {
        build_append_int_noprefix(var->buf, pin_list[i], 2);
    }
    g_array_append_vals(var->buf, resource_source_name, (guint)name_len + 1);
    if (vendor_data_len) {
        // A null pointer is accepted as long as the length is 0.
        assert(vendor_data);
        g_array_append_vals(var->buf, vendor_data, vendor_data_len);
    }
    return var;
}

AmlNode *aml_i2c_serial_bus_device(uint16_t address, const char *resource_source)
{
    assert(resource_source);
    size_t name_len = strlen(resource_source);
    assert(16 + name_len <= 0xFFFF);

    AmlNode *var = aml_alloc();
    build_append_byte(var->buf, 0x8E);  // serial bus connection descriptor
    // 15 bytes of fixed fields after the length, and one for the name's terminator.
    build_append_int_noprefix(var->buf, 16 + name_len, 2);
    build_append_byte(var->buf, 1);     // revision
    build_append_byte(var->buf, 0);     // resource source index
    build_append_byte(var->buf, 1);     // serial bus type: I2C
    build_append_byte(var->buf, 0);     // general flags
    build_append_int_noprefix(var->buf, 0, 2);  // type-specific flags
    build_append_byte(var->buf, 1);     // type-specific revision
    // Covers the 4-byte speed and the 2-byte address; the resource source name is not part of it.
    build_append_int_noprefix(var->buf, 6, 2);  // type data length
    build_append_int_noprefix(var->buf, 100000, 4);  // connection speed
    build_append_int_noprefix(var->buf, address, 2);
    g_array_append_vals(var->buf, resource_source, (guint)name_len + 1);
    return var;
}
