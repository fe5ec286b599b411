// Byte-for-byte encodings of AML terms, names, package lengths and resource
// descriptors.
#include "hw/acpi/aml_test_util.h"

#include <string>

namespace {

// Pins AML builders to byte sequences written out by hand. Most tests list EncodingCase entries
// and pass them to check(), which calls the builder, lets the fixture's encode() append the node
// to an emptied parent, and compares that parent's bytes. Package lengths and raw appenders are
// tested on plain arrays that the tests allocate and free themselves. The closing death tests
// cover arguments just past the accepted ranges, so a changed limit shows up there and a changed
// encoding in the tables.
struct EncodingCase {
    const char *what;
    // Stored as a callable and run by check(), so the node is made while the allocation scope
    // opened by SetUp is active, immediately before it is encoded.
    std::function<AmlNode *()> build;
    Bytes expected;
};

class AmlEncoding : public AmlFixture {
protected:
    // Goes through the whole table even after a mismatch, because EXPECT_EQ does not end the test;
    // the label tells which entry failed.
    void check(const std::vector<EncodingCase> &cases)
    {
        for (const auto &c : cases) {
            EXPECT_EQ(encode(c.build()), c.expected) << c.what;
        }
    }
};

// The smallest form that holds the value is expected. 0 and 1 are single opcodes; others get a
// prefix for 1, 2, 4 or 8 little-endian bytes (0x0A, 0x0B, 0x0C, 0x0E). So 0xFF is 0A FF, while
// 0x100 needs a word: 0B 00 01. All ones stays a plain qword here and does not shrink to the
// one-byte Ones opcode.
TEST_F(AmlEncoding, IntegersOfEachWidth)
{
    check({
        {"zero", [] { return aml_int(0); }, {0x00}},
        {"one", [] { return aml_int(1); }, {0x01}},
        {"two", [] { return aml_int(2); }, {0x0A, 0x02}},
        {"byte max", [] { return aml_int(0xFF); }, {0x0A, 0xFF}},
        {"word", [] { return aml_int(0x100); }, {0x0B, 0x00, 0x01}},
        {"word max", [] { return aml_int(0xFFFF); }, {0x0B, 0xFF, 0xFF}},
        {"dword", [] { return aml_int(0x10000); }, {0x0C, 0x00, 0x00, 0x01, 0x00}},
        {"dword max", [] { return aml_int(0xFFFFFFFF); }, {0x0C, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"qword", [] { return aml_int(0x100000000ull); },
         {0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {"all ones", [] { return aml_int(~0ull); },
         {0x0E, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    });
}

// Segments are padded to four characters with '_'. One segment stands bare, two follow the prefix
// 0x2E, and three follow 0x2F plus a count byte. Root (0x5C) and parent (0x5E) characters come
// before that prefix. A root with no segment still needs the null name 0x00 after it. Names are
// printf formats: "C%.03X" with 0x1A gives C01A.
TEST_F(AmlEncoding, NamesAndPaths)
{
    check({
        {"root path", [] { return aml_name("\\_SB.CPUS.CSCN"); },
         {0x5C, 0x2F, 0x03, '_', 'S', 'B', '_', 'C', 'P', 'U', 'S', 'C', 'S', 'C', 'N'}},
        {"parent path", [] { return aml_name("^PCI0.CPUS"); },
         {0x5E, 0x2E, 'P', 'C', 'I', '0', 'C', 'P', 'U', 'S'}},
        {"root alone", [] { return aml_name("\\"); }, {0x5C, 0x00}},
        {"padded", [] { return aml_name("_SB"); }, {'_', 'S', 'B', '_'}},
        {"two parents", [] { return aml_name("^^%s", "AB"); },
         {0x5E, 0x5E, 'A', 'B', '_', '_'}},
        {"formatted", [] { return aml_name("C%.03X", 0x1A); }, {'C', '0', '1', 'A'}},
        {"dual", [] { return aml_name("A.B"); },
         {0x2E, 'A', '_', '_', '_', 'B', '_', '_', '_'}},
    });
}

// A length up to 63 fits one byte. Longer ones put the number of extra bytes in the top two bits
// of the first byte and the low four bits of the length in its low nibble; the extra bytes carry
// the rest, low byte first. 160 is 0xA0, hence 0x40, 0x0A.
TEST_F(AmlEncoding, PackageLengthsAtTheirBoundaries)
{
    struct {
        unsigned len;
        // Selects whether the field's own width is added to the stored value. The width itself is
        // chosen as if it were added in both cases: 63 would fit six bits, but 63 + 1 does not, so
        // even the false case takes two bytes, 0x4F 0x03. With true the stored value is 63 + 2 =
        // 65, giving 0x41 0x04.
        bool incl_self;
        Bytes expected;
    } cases[] = {
        {0, false, {0x00}},
        {62, false, {0x3E}},
        {63, false, {0x4F, 0x03}},
        {160, false, {0x40, 0x0A}},
        {4093, false, {0x4D, 0xFF}},
        {4095, false, {0x8F, 0xFF, 0x00}},
        {1048572, false, {0x8C, 0xFF, 0xFF}},
        {1048575, false, {0xCF, 0xFF, 0xFF, 0x00}},
        {0x0FFFFFFB, false, {0xCB, 0xFF, 0xFF, 0xFF}},
        // Counting their own bytes: the largest of each width, then the next.
        {62, true, {0x3F}},
        {63, true, {0x41, 0x04}},
        {4093, true, {0x4F, 0xFF}},
        {4094, true, {0x81, 0x00, 0x01}},
        {1048572, true, {0x8F, 0xFF, 0xFF}},
        {1048573, true, {0xC1, 0x00, 0x00, 0x01}},
    };
    for (const auto &c : cases) {
        // A new array per case, since the appender adds to whatever is already there and the
        // comparison covers the full contents.
        GArray *a = build_alloc_array();
        build_append_pkg_length(a, c.len, c.incl_self);
        EXPECT_EQ(bytes_of(a), c.expected) << c.len << (c.incl_self ? " counting itself" : "");
        build_free_array(a);
    }
}

// A framed node around a body of n bytes: the package length goes between
// the opcode and the body, whatever its width.
TEST_F(AmlEncoding, FramingOfLargeBodies)
{
    // Pairs of sizes on either side of each step in width. The last body that fits is the maximum
    // less the width: 63 - 1 = 62, 4095 - 2 = 4093 and 1048575 - 3 = 1048572.
    for (unsigned n : {62u, 63u, 4093u, 4094u, 1048572u, 1048573u}) {
        // A name node has no opcode or length of its own, so resizing its buffer gives a body of
        // exactly n bytes. Their content is not checked, only how many there are.
        AmlNode *body = aml_name("X");
        g_array_set_size(body->buf, n);
        AmlNode *e = aml_else();
        aml_append(e, body);
        Bytes out = encode(e);
        unsigned width = n < 63 ? 1 : n < 4094 ? 2 : n < 1048573 ? 3 : 4;
        // Fatal on mismatch, because the lines below index into out and would read past its end if
        // the length bytes were missing.
        ASSERT_EQ(out.size(), 1 + width + n) << n;
        EXPECT_EQ(out[0], 0xA1);
        // A single length byte is the value itself; in the wider forms its top two bits are the
        // byte count and must be masked off.
        unsigned len = width == 1 ? out[1] : (out[1] & 0x0F);
        // Each further byte sits above the nibble, at shifts 4, 12 and 20. For n = 63 the bytes
        // 0x41 0x04 give 1 | 4 << 4 = 65, which is the width 2 plus the 63 body bytes.
        for (unsigned i = 1; i < width; i++) {
            len |= (unsigned)out[1 + i] << (4 + 8 * (i - 1));
        }
        EXPECT_EQ(len, width + n) << n;
        // With one byte the top bits are part of the value, and the comparison above has already
        // covered them.
        if (width > 1) {
            EXPECT_EQ(out[1] >> 6, width - 1) << n;
        }
    }
}

// A buffer is 0x11, a package length, its size as an integer term, then the data. For three bytes
// the length is 1 + 2 + 3 = 6. A null data pointer gives zero bytes. Unicode text is two bytes per
// character with a two-byte terminator, so "AB" takes 6. An EISA id packs three letters at five
// bits each ahead of four hex digits, high byte first. A UUID has its first three groups
// byte-swapped and the last two left in order.
TEST_F(AmlEncoding, BuffersStringsAndIds)
{
    // Static, so the lambdas below can use it without a capture.
    static const uint8_t three[] = {1, 2, 3};
    check({
        {"empty resource template", [] { return aml_resource_template(); },
         {0x11, 0x05, 0x0A, 0x02, 0x79, 0x00}},
        {"unicode", [] { return aml_unicode("AB"); },
         {0x11, 0x09, 0x0A, 0x06, 0x41, 0x00, 0x42, 0x00, 0x00, 0x00}},
        {"buffer", [] { return aml_buffer(3, three); }, {0x11, 0x06, 0x0A, 0x03, 1, 2, 3}},
        {"zero buffer", [] { return aml_buffer(2, nullptr); }, {0x11, 0x05, 0x0A, 0x02, 0, 0}},
        {"empty buffer", [] { return aml_buffer(0, nullptr); }, {0x11, 0x02, 0x00}},
        {"string", [] { return aml_string("a%d", 7); }, {0x0D, 'a', '7', 0x00}},
        {"eisaid", [] { return aml_eisaid("PNP0A06"); }, {0x0C, 0x41, 0xD0, 0x0A, 0x06}},
        {"touuid", [] { return aml_touuid("E5C937D0-3553-4D7A-9117-EA4D19C3434D"); },
         {0x11, 0x13, 0x0A, 0x10, 0xD0, 0x37, 0xC9, 0xE5, 0x53, 0x35, 0x7A, 0x4D, 0x91, 0x17,
          0xEA, 0x4D, 0x19, 0xC3, 0x43, 0x4D}},
        {"package", [] {
             // Length 5 is the length byte, the count byte 2, one byte for the integer 1 and two
             // for 0x20. The variable package in the next case carries its count as an integer
             // term instead, so 0x100 takes three bytes.
             AmlNode *p = aml_package(2);
             aml_append(p, aml_int(1));
             aml_append(p, aml_int(0x20));
             return p;
         }, {0x12, 0x05, 0x02, 0x01, 0x0A, 0x20}},
        {"varpackage", [] { return aml_varpackage(0x100); }, {0x13, 0x04, 0x0B, 0x00, 0x01}},
    });
}

// The end tag 0x79 0x00 must be added to the output and not to the node. If it were left in the
// node, a template appended to two parents would carry two tags the second time. Here IRQ 4 gives
// the mask 0x0010, so the data is three descriptor bytes plus the two of the tag.
TEST_F(AmlEncoding, ResourceTemplateIsReusable)
{
    AmlNode *crs = aml_resource_template();
    aml_append(crs, aml_irq_no_flags(4));
    Bytes once = encode(crs);
    EXPECT_EQ(once, (Bytes{0x11, 0x08, 0x0A, 0x05, 0x22, 0x10, 0x00, 0x79, 0x00}));
    EXPECT_EQ(encode(crs), once);  // no second end tag
}

// An opcode is followed by its operands in order and then the target. Locals are 0x60 to 0x67 and
// arguments 0x68 to 0x6E. A null target must still be written, as 0x00, or the next term would be
// read as the target; shiftleft, index and to_integer take no target parameter and write that zero
// themselves. There is no greater-or-equal opcode, so it becomes "not less": 0x92 0x95. Mutex
// level and acquire timeout are raw numbers without an integer prefix.
TEST_F(AmlEncoding, TermsAndOperators)
{
    check({
        {"store", [] { return aml_store(aml_int(5), aml_local(0)); }, {0x70, 0x0A, 0x05, 0x60}},
        {"add, no target", [] { return aml_add(aml_arg(0), aml_int(1), nullptr); },
         {0x72, 0x68, 0x01, 0x00}},
        {"subtract", [] { return aml_subtract(aml_arg(1), aml_arg(2), aml_local(7)); },
         {0x74, 0x69, 0x6A, 0x67}},
        {"and", [] { return aml_and(aml_arg(6), aml_int(0), nullptr); },
         {0x7B, 0x6E, 0x00, 0x00}},
        {"or", [] { return aml_or(aml_local(1), aml_local(2), aml_local(1)); },
         {0x7D, 0x61, 0x62, 0x61}},
        {"shiftright", [] { return aml_shiftright(aml_local(0), aml_int(1), nullptr); },
         {0x7A, 0x60, 0x01, 0x00}},
        {"shiftleft", [] { return aml_shiftleft(aml_local(0), aml_int(1)); },
         {0x79, 0x60, 0x01, 0x00}},
        {"concatenate", [] { return aml_concatenate(aml_arg(0), aml_arg(1), nullptr); },
         {0x73, 0x68, 0x69, 0x00}},
        {"increment", [] { return aml_increment(aml_local(3)); }, {0x75, 0x63}},
        {"decrement", [] { return aml_decrement(aml_local(3)); }, {0x76, 0x63}},
        {"index", [] { return aml_index(aml_arg(0), aml_int(2)); },
         {0x88, 0x68, 0x0A, 0x02, 0x00}},
        {"land", [] { return aml_land(aml_arg(0), aml_arg(1)); }, {0x90, 0x68, 0x69}},
        {"lor", [] { return aml_lor(aml_arg(0), aml_arg(1)); }, {0x91, 0x68, 0x69}},
        {"equal", [] { return aml_equal(aml_arg(0), aml_arg(1)); }, {0x93, 0x68, 0x69}},
        {"lgreater", [] { return aml_lgreater(aml_arg(0), aml_arg(1)); }, {0x94, 0x68, 0x69}},
        {"lless", [] { return aml_lless(aml_arg(0), aml_arg(1)); }, {0x95, 0x68, 0x69}},
        {"lnot", [] { return aml_lnot(aml_arg(0)); }, {0x92, 0x68}},
        {"lgreater_equal", [] { return aml_lgreater_equal(aml_arg(0), aml_arg(1)); },
         {0x92, 0x95, 0x68, 0x69}},
        {"to_integer", [] { return aml_to_integer(aml_arg(0)); }, {0x99, 0x68, 0x00}},
        {"to_buffer", [] { return aml_to_buffer(aml_arg(0), aml_local(0)); },
         {0x96, 0x68, 0x60}},
        {"to_decimalstring", [] { return aml_to_decimalstring(aml_arg(0), nullptr); },
         {0x97, 0x68, 0x00}},
        {"to_hexstring", [] { return aml_to_hexstring(aml_arg(0), nullptr); },
         {0x98, 0x68, 0x00}},
        {"notify", [] { return aml_notify(aml_name("CPU0"), aml_int(1)); },
         {0x86, 'C', 'P', 'U', '0', 0x01}},
        {"refof", [] { return aml_refof(aml_name("A")); }, {0x71, 'A', '_', '_', '_'}},
        {"derefof", [] { return aml_derefof(aml_arg(0)); }, {0x83, 0x68}},
        {"sizeof", [] { return aml_sizeof(aml_arg(0)); }, {0x87, 0x68}},
        {"object_type", [] { return aml_object_type(aml_arg(0)); }, {0x8E, 0x68}},
        {"return", [] { return aml_return(aml_int(0)); }, {0xA4, 0x00}},
        {"break", [] { return aml_break(); }, {0xA5}},
        {"debug", [] { return aml_debug(); }, {0x5B, 0x31}},
        {"name_decl", [] { return aml_name_decl("_UID", aml_int(0)); },
         {0x08, '_', 'U', 'I', 'D', 0x00}},
        {"alias", [] { return aml_alias("A", "B"); },
         {0x06, 'A', '_', '_', '_', 'B', '_', '_', '_'}},
        {"call0", [] { return aml_call0("MTH"); }, {'M', 'T', 'H', '_'}},
        {"call2", [] { return aml_call2("\\M", aml_int(1), aml_arg(0)); },
         {0x5C, 'M', '_', '_', '_', 0x01, 0x68}},
        {"call6", [] {
             // A call has neither opcode nor argument count: the arguments simply follow the name,
             // so a reader must know the method's arity to find where the call ends.
             return aml_call6("M", aml_int(0), aml_int(1), aml_local(0), aml_local(1),
                              aml_arg(0), aml_arg(1));
         }, {'M', '_', '_', '_', 0x00, 0x01, 0x60, 0x61, 0x68, 0x69}},
        {"sleep", [] { return aml_sleep(100); }, {0x5B, 0x22, 0x0A, 0x64}},
        {"mutex", [] { return aml_mutex("MTX", 15); },
         {0x5B, 0x01, 'M', 'T', 'X', '_', 0x0F}},
        {"acquire", [] { return aml_acquire(aml_name("MTX"), 0xFFFF); },
         {0x5B, 0x23, 'M', 'T', 'X', '_', 0xFF, 0xFF}},
        {"release", [] { return aml_release(aml_name("MTX")); },
         {0x5B, 0x27, 'M', 'T', 'X', '_'}},
    });
}

// The package length counts from its own first byte to the end of the body, not the opcode. Scope
// \_SB is 1 + 5 = 6, and the processor is 1 + 4 name + 1 id + 4 address + 1 size = 11. An empty
// else still has length 1.
TEST_F(AmlEncoding, ScopesMethodsAndControlFlow)
{
    check({
        {"scope", [] { return aml_scope("\\_SB"); },
         {0x10, 0x06, 0x5C, '_', 'S', 'B', '_'}},
        {"device", [] { return aml_device("PCI%d", 0); },
         {0x5B, 0x82, 0x05, 'P', 'C', 'I', '0'}},
        {"processor", [] { return aml_processor(3, 0xB010, 6, "CP%02X", 3); },
         {0x5B, 0x83, 0x0B, 'C', 'P', '0', '3', 0x03, 0x10, 0xB0, 0x00, 0x00, 0x06}},
        {"serialized method", [] {
             // The flags byte holds the argument count in its low three bits and the serialized
             // flag in bit 3: 2 | 8 = 0x0A.
             AmlNode *m = aml_method("_STA", 2, AML_SERIALIZED);
             aml_append(m, aml_return(aml_int(0x0F)));
             return m;
         }, {0x14, 0x09, '_', 'S', 'T', 'A', 0x0A, 0xA4, 0x0A, 0x0F}},
        {"if", [] {
             // The predicate is the first part of the package, ahead of the statements: 1 + 3 for
             // the comparison + 1 for the break = 5.
             AmlNode *i = aml_if(aml_equal(aml_arg(0), aml_int(1)));
             aml_append(i, aml_break());
             return i;
         }, {0xA0, 0x05, 0x93, 0x68, 0x01, 0xA5}},
        {"else", [] { return aml_else(); }, {0xA1, 0x01}},
        {"while", [] { return aml_while(aml_lless(aml_local(0), aml_int(4))); },
         {0xA2, 0x05, 0x95, 0x60, 0x0A, 0x04}},
        {"error device", [] { return aml_error_device(); },
         {0x5B, 0x82, 0x19, 'G', 'E', 'D', 'D', 0x08, '_', 'H', 'I', 'D', 0x0D, 'P', 'N',
          'P', '0', 'C', '3', '3', 0x00, 0x08, '_', 'U', 'I', 'D', 0x00}},
    });
}

TEST_F(AmlEncoding, RegionsAndFields)
{
    check({
        {"operation region", [] {
             // Offset and size are integer terms, so they shrink or grow with their values, while
             // the address space is a raw byte. A region has no package length.
             return aml_operation_region("PCST", AML_SYSTEM_IO, aml_int(0xAE00), 8);
         }, {0x5B, 0x80, 'P', 'C', 'S', 'T', 0x01, 0x0B, 0x00, 0xAE, 0x0A, 0x08}},
        {"field", [] {
             // Flags combine access width 3, lock 0x10 and the update rule 2 << 5 = 0x40 into
             // 0x53.
             AmlNode *f = aml_field("PCST", AML_DWORD_ACC, AML_LOCK, AML_WRITE_AS_ZEROS);
             aml_append(f, aml_named_field("PCIU", 32));
             // Reserved bits have a zero byte in place of a name. Widths use the package length
             // encoding without counting themselves, so 160 bits become 0x40 0x0A.
             aml_append(f, aml_reserved_field(160));
             aml_append(f, aml_named_field("PCID", 1));
             return f;
         }, {0x5B, 0x81, 0x13, 'P', 'C', 'S', 'T', 0x53, 'P', 'C', 'I', 'U', 0x20, 0x00, 0x40,
             0x0A, 'P', 'C', 'I', 'D', 0x01}},
        {"create field", [] {
             return aml_create_field(aml_arg(0), aml_int(8), aml_int(3), "FLD");
         }, {0x5B, 0x13, 0x68, 0x0A, 0x08, 0x0A, 0x03, 'F', 'L', 'D', '_'}},
        {"create dword field", [] {
             return aml_create_dword_field(aml_arg(3), aml_int(4), "CDW2");
         }, {0x8A, 0x6B, 0x0A, 0x04, 'C', 'D', 'W', '2'}},
        {"create qword field", [] {
             return aml_create_qword_field(aml_arg(3), aml_int(0), "Q");
         }, {0x8F, 0x6B, 0x00, 'Q', '_', '_', '_'}},
    });
}

// Small descriptors keep their length in the low three bits of the tag: 0x22 has two bytes after
// it, 0x47 seven. Large ones set bit 7 and carry a 16-bit length that leaves out the three-byte
// head. IRQ and DMA numbers are stored as bit masks, so IRQ 15 is 0x8000 and channel 2 is 0x04.
// The I2C case takes no speed argument; the helper itself writes 100000 as A0 86 01 00.
TEST_F(AmlEncoding, ResourceDescriptors)
{
    static const uint32_t irqs[] = {5, 0x12345678};
    static const uint16_t pins[] = {0x0003};
    static const uint8_t vendor[] = {0xAA};
    check({
        {"io", [] { return aml_io(AML_DEC16, 0x3F8, 0x3F8, 0x00, 0x08); },
         {0x47, 0x01, 0xF8, 0x03, 0xF8, 0x03, 0x00, 0x08}},
        {"irq_no_flags", [] { return aml_irq_no_flags(15); }, {0x22, 0x00, 0x80}},
        {"irq level low", [] { return aml_irq(9, AML_LEVEL, AML_ACTIVE_LOW, AML_SHARED); },
         {0x23, 0x00, 0x02, 0x18}},
        {"irq edge high", [] { return aml_irq(1, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE); },
         {0x23, 0x02, 0x00, 0x01}},
        {"dma", [] { return aml_dma(AML_TYPEF, AML_BUS_MASTER, AML_TRANSFER16, 2); },
         {0x2A, 0x04, 0x66}},
        {"memory32_fixed", [] { return aml_memory32_fixed(0xFED00000, 0x400, AML_READ_WRITE); },
         {0x86, 0x09, 0x00, 0x01, 0x00, 0x00, 0xD0, 0xFE, 0x00, 0x04, 0x00, 0x00}},
        {"interrupt", [] {
             // Length 10 is one flags byte, one count byte and two 4-byte numbers. The flags add
             // up as consumer 1, edge 2, active low 4 and shared-and-wake 3 << 3, giving 0x1F.
             return aml_interrupt(AML_CONSUMER, AML_EDGE, AML_ACTIVE_LOW, AML_SHARED_AND_WAKE,
                                  irqs, 2);
         }, {0x89, 0x0A, 0x00, 0x1F, 0x02, 0x05, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12}},
        {"word bus number", [] {
             // After the type, general flags and type flags come granularity, minimum, maximum,
             // translation and length: 3 + 5 * 2 = 13 bytes. Both ends fixed gives 0x0C.
             return aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0,
                                        0xFF, 0, 0x100);
         }, {0x88, 0x0D, 0x00, 0x02, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00,
             0x00, 0x00, 0x01}},
        {"word io", [] {
             return aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0, 0x0D00, 0xFFFF, 0, 0xF300);
         }, {0x88, 0x0D, 0x00, 0x01, 0x0C, 0x03, 0x00, 0x00, 0x00, 0x0D, 0xFF, 0xFF, 0x00,
             0x00, 0x00, 0xF3}},
        {"dword io", [] {
             // Five different small values, so a swap of any two of them would change the bytes.
             // The length is 3 + 5 * 4 = 0x17.
             return aml_dword_io(AML_MIN_NOT_FIXED, AML_MAX_NOT_FIXED, AML_SUB_DECODE,
                                 AML_ISA_ONLY_RANGES, 1, 2, 3, 4, 5);
         }, {0x87, 0x17, 0x00, 0x01, 0x02, 0x02, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0,
             0, 5, 0, 0, 0}},
        {"dword memory", [] {
             // Type flags 0x07 are prefetchable (3 << 1) plus the read-write bit. The length
             // argument is max - min + 1: 0xFEBFFFFF - 0xC0000000 + 1 = 0x3EC00000.
             return aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_PREFETCHABLE, AML_READ_WRITE, 0, 0xC0000000,
                                     0xFEBFFFFF, 0, 0x3EC00000);
         }, {0x87, 0x17, 0x00, 0x00, 0x0C, 0x07, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0xC0, 0xFF,
             0xFF, 0xBF, 0xFE, 0, 0, 0, 0, 0x00, 0x00, 0xC0, 0x3E}},
        {"qword memory", [] {
             return aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_CACHEABLE, AML_READ_ONLY, 0, 0x100000000ull,
                                     0x1FFFFFFFFull, 0, 0x100000000ull);
         }, {0x8A, 0x2B, 0x00, 0x00, 0x0C, 0x02,
             0, 0, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 1, 0, 0, 0,
             0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0,
             0, 0, 0, 0, 0, 0, 0, 0,
             0, 0, 0, 0, 1, 0, 0, 0}},
        {"gpio interrupt", [] {
             // The offsets inside are counted from the descriptor's first byte: the pin table at
             // 0x17, the controller name two bytes later at 0x19, and the vendor data after the
             // five bytes of "GPO0" and its zero, at 0x1E.
             return aml_gpio_int(AML_CONSUMER, AML_EDGE, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                 AML_PULL_UP, 0x1234, pins, 1, "GPO0", vendor, 1);
         }, {0x8C, 0x1C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
             0x34, 0x12, 0x17, 0x00, 0x00, 0x19, 0x00, 0x1E, 0x00, 0x01, 0x00,
             0x03, 0x00, 'G', 'P', 'O', '0', 0x00, 0xAA}},
        {"i2c device", [] { return aml_i2c_serial_bus_device(0x50, "I2C0"); },
         {0x8E, 0x14, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x06, 0x00, 0xA0, 0x86,
          0x01, 0x00, 0x50, 0x00, 'I', '2', 'C', '0', 0x00}},
    });
}

// The offset counts from the start of the array, which the leading 0xEE proves: 1 + name opcode +
// 4 name bytes + dword prefix = 7. The zero keeps its full dword form instead of shrinking to
// 0x00, so four bytes are there to be patched later.
TEST_F(AmlEncoding, NamedDwordReportsItsDataOffset)
{
    GArray *a = build_alloc_array();
    build_append_byte(a, 0xEE);
    int off = build_append_named_dword(a, "VGI%c", 'A');
    EXPECT_EQ(off, 7);
    EXPECT_EQ(bytes_of(a), (Bytes{0xEE, 0x08, 'V', 'G', 'I', 'A', 0x0C, 0, 0, 0, 0}));
    build_free_array(a);
}

// The integer is written low byte first and cut to the size given, so three bytes of the value are
// 88 77 66 with no prefix. The string is filled up to its width of 4.
TEST_F(AmlEncoding, RawAppenders)
{
    GArray *a = build_alloc_array();
    build_append_int_noprefix(a, 0x1122334455667788ull, 3);
    build_append_padded_str(a, "AB", 4, '\0');
    EXPECT_EQ(bytes_of(a), (Bytes{0x88, 0x77, 0x66, 'A', 'B', 0, 0}));
    EXPECT_EQ(acpi_data_len(a), 7u);
    build_free_array(a);
}

// Builder arguments out of range are programming errors, caught before any
// byte is written.
using AmlEncodingDeathTest = AmlEncoding;

TEST_F(AmlEncodingDeathTest, LimitsAreAsserted)
{
    // The threadsafe style runs the test binary again for each death check instead of carrying on
    // from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second argument is a regular expression matched against the assertion message, so
    // rewording an assertion in the builders breaks its line here.
    EXPECT_DEATH(aml_name("ABCDE"), "len <= 4");
    EXPECT_DEATH(aml_arg(7), "pos");
    EXPECT_DEATH(aml_local(8), "num");
    EXPECT_DEATH(aml_method("M", 8, AML_NOTSERIALIZED), "arg_count < 8");
    EXPECT_DEATH(aml_irq_no_flags(16), "irq < 16");
    EXPECT_DEATH(aml_irq(3, AML_EDGE, AML_ACTIVE_LOW, AML_SHARED), "AML_EDGE");
    EXPECT_DEATH(aml_dma(AML_COMPATIBILITY, AML_NOT_BUS_MASTER, AML_TRANSFER8, 8),
                 "channel < 8");
    EXPECT_DEATH(aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_SHARED, nullptr, 0),
                 "irq_count > 0");
    // The level has four bits: 15 is accepted in the operator table, while 16 sets bit 0x10.
    EXPECT_DEATH(aml_mutex("M", 16), "sync_level & 0xF0");
    EXPECT_DEATH(aml_eisaid("PNP0A0"), "strlen\\(str\\) == 7");
    // The same UUID as above in lower case; only upper-case hex digits are accepted.
    EXPECT_DEATH(aml_touuid("e5c937d0-3553-4d7a-9117-ea4d19c3434d"), "hi <= 15");
    // SetUp has already opened an allocation scope, and scopes do not nest.
    EXPECT_DEATH(init_aml_allocator(), "!alloc_list");
    EXPECT_DEATH(build_append_padded_str(root->buf, "TOOLONG", 6, 0), "len <= maxlen");
    // One more than the largest accepted length. The four length bytes are counted even with
    // false: 0x0FFFFFFC + 4 no longer fits in 28 bits.
    EXPECT_DEATH(build_append_pkg_length(root->buf, 0x0FFFFFFC, false), "length <=");
}

}  // namespace
