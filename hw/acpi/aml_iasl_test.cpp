// A DSDT with a representative set of constructs, decompiled by Debian's
// ACPI compiler (iasl from acpica-tools): it must decompile without errors
// and show the names and operators that were built.
#include "hw/acpi/acpi-table.h"
#include "hw/acpi/aml_test_util.h"
#include "system/engine_test_util.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Checks the builders against an independent AML reader instead of fixed bytes. build_dsdt()
// assembles nodes under the fixture's root and wraps them in a table header; the test verifies the
// checksum, saves the table to a temporary directory, has run() start iasl on it, and searches the
// resulting source text for expected phrases. The methods in the table are only disassembled,
// never executed. Where the tool is missing, the test is skipped.
const char *kIasl = "/usr/bin/iasl";

// Nodes are put together from the inside out. aml_append() places the child's bytes in the
// parent's buffer during the call, so a child has to be filled before it is appended; anything
// added to it afterwards would not reach the table.
void build_dsdt(GArray *table, AmlNode *root)
{
    AcpiTableBuilder t = {.sig = "DSDT", .rev = 1, .oem_id = ACPI_BUILD_APPNAME6,
                          .oem_table_id = ACPI_BUILD_APPNAME8};
    acpi_table_begin(&t, table);

    AmlNode *sb = aml_scope("\\_SB");
    AmlNode *pci = aml_device("PCI0");
    aml_append(pci, aml_name_decl("_HID", aml_eisaid("PNP0A03")));
    aml_append(pci, aml_name_decl("_UID", aml_int(0)));
    // Carries a UUID buffer, which the expected text wants to see turned back into ToUUID.
    aml_append(pci, aml_name_decl("_UUD", aml_touuid("E5C937D0-3553-4D7A-9117-EA4D19C3434D")));

    AmlNode *crs = aml_resource_template();
    // In each fixed window below the length is max - min + 1: 0x100 buses, 0xFFFF - 0x0D00 + 1 =
    // 0xF300 ports, and 0x17FFFFFFF - 0x100000000 + 1 = 0x80000000 bytes of 64-bit memory.
    aml_append(crs, aml_word_bus_number(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, 0, 0, 0xFF,
                                        0, 0x100));
    aml_append(crs, aml_io(AML_DEC16, 0xCF8, 0xCF8, 0x01, 0x08));
    aml_append(crs, aml_word_io(AML_MIN_FIXED, AML_MAX_FIXED, AML_POS_DECODE, AML_ENTIRE_RANGE,
                                0, 0x0D00, 0xFFFF, 0, 0xF300));
    aml_append(crs, aml_dword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_CACHEABLE, AML_READ_WRITE, 0, 0xC0000000, 0xFEBFFFFF,
                                     0, 0x3EC00000));
    aml_append(crs, aml_qword_memory(AML_POS_DECODE, AML_MIN_FIXED, AML_MAX_FIXED,
                                     AML_CACHEABLE, AML_READ_WRITE, 0, 0x100000000ull,
                                     0x17FFFFFFFull, 0, 0x80000000ull));
    aml_append(pci, aml_name_decl("_CRS", crs));
    aml_append(sb, pci);

    AmlNode *com = aml_device("COM1");
    aml_append(com, aml_name_decl("_HID", aml_eisaid("PNP0501")));
    // Mixes small and large descriptors in one template, each of which has its own phrase in the
    // expected text.
    AmlNode *ccrs = aml_resource_template();
    aml_append(ccrs, aml_io(AML_DEC16, 0x3F8, 0x3F8, 0x00, 0x08));
    aml_append(ccrs, aml_irq_no_flags(4));
    aml_append(ccrs, aml_dma(AML_COMPATIBILITY, AML_NOT_BUS_MASTER, AML_TRANSFER8, 2));
    aml_append(ccrs, aml_irq(9, AML_LEVEL, AML_ACTIVE_LOW, AML_SHARED));
    aml_append(ccrs, aml_memory32_fixed(0xFED00000, 0x400, AML_READ_ONLY));
    static const uint32_t gsi[] = {16};
    aml_append(ccrs, aml_interrupt(AML_CONSUMER, AML_LEVEL, AML_ACTIVE_HIGH, AML_EXCLUSIVE,
                                   gsi, 1));
    aml_append(com, aml_name_decl("_CRS", ccrs));
    aml_append(sb, com);

    AmlNode *cpus = aml_device("CPUS");
    aml_append(cpus, aml_name_decl("_HID", aml_string("ACPI0010")));
    aml_append(cpus, aml_mutex("CPLK", 0));
    aml_append(cpus, aml_operation_region("PRST", AML_SYSTEM_IO, aml_int(0x0CD8), 12));
    AmlNode *field = aml_field("PRST", AML_BYTE_ACC, AML_NOLOCK, AML_WRITE_AS_ZEROS);
    // Field positions follow from the widths before them. Skipping 32 bits puts CPEN at bit 0 of
    // byte 4 and CINS at bit 1; six more reserved bits fill that byte, so CSEL covers bytes 5 to
    // 8, inside the 12-byte region.
    aml_append(field, aml_reserved_field(32));
    aml_append(field, aml_named_field("CPEN", 1));
    aml_append(field, aml_named_field("CINS", 1));
    aml_append(field, aml_reserved_field(6));
    aml_append(field, aml_named_field("CSEL", 32));
    aml_append(cpus, field);

    // Takes the lock, then writes 0 to 0xFF into CSEL in turn until CINS reads 1, notifies once
    // and leaves the loop.
    AmlNode *scan = aml_method("CSCN", 0, AML_SERIALIZED);
    // 0xFFFF is the timeout that waits without limit, so the result of the acquire need not be
    // tested.
    aml_append(scan, aml_acquire(aml_name("CPLK"), 0xFFFF));
    aml_append(scan, aml_store(aml_int(0), aml_local(0)));
    AmlNode *loop = aml_while(aml_lless(aml_local(0), aml_int(0x100)));
    aml_append(loop, aml_store(aml_local(0), aml_name("CSEL")));
    AmlNode *cond = aml_if(aml_equal(aml_name("CINS"), aml_int(1)));
    aml_append(cond, aml_notify(aml_name("\\_SB.CPUS"), aml_int(1)));
    // Leaves the while loop but not the method, so the release after the loop is still reached.
    aml_append(cond, aml_break());
    aml_append(loop, cond);
    // An else has no link to its if other than position: it must be appended directly after it.
    AmlNode *other = aml_else();
    aml_append(other, aml_sleep(10));
    aml_append(loop, other);
    aml_append(loop, aml_increment(aml_local(0)));
    aml_append(scan, loop);
    aml_append(scan, aml_release(aml_name("CPLK")));
    aml_append(cpus, scan);

    // Chains arithmetic through the locals. With arguments 1 and 2, Local1 is 3, Local2 is 12,
    // Local3 becomes 0x1000C, Local4 0x1000B and Local5 0x8005. The first two results go through a
    // store around a targetless operator, the later ones straight to a target.
    AmlNode *calc = aml_method("CALC", 2, AML_NOTSERIALIZED);
    aml_append(calc, aml_store(aml_add(aml_arg(0), aml_arg(1), nullptr), aml_local(1)));
    aml_append(calc, aml_store(aml_shiftleft(aml_local(1), aml_int(2)), aml_local(2)));
    aml_append(calc, aml_and(aml_local(2), aml_int(0xFFFF), aml_local(3)));
    aml_append(calc, aml_or(aml_local(3), aml_int(0x10000), aml_local(3)));
    aml_append(calc, aml_subtract(aml_local(3), aml_int(1), aml_local(4)));
    aml_append(calc, aml_shiftright(aml_local(4), aml_int(1), aml_local(5)));
    AmlNode *pkg = aml_package(3);
    aml_append(pkg, aml_int(0x123456789ull));
    aml_append(pkg, aml_string("text"));
    aml_append(pkg, aml_buffer(4, nullptr));
    aml_append(calc, aml_store(pkg, aml_local(6)));
    // Index yields a reference to element 0, and DerefOf reads the element itself, here the 64-bit
    // integer.
    aml_append(calc, aml_store(aml_derefof(aml_index(aml_local(6), aml_int(0))),
                               aml_local(7)));
    aml_append(calc, aml_create_dword_field(aml_arg(1), aml_int(0), "CDW1"));
    // The size of a package is its element count, 3, so this branch is for a first argument of 3
    // or more.
    AmlNode *ge = aml_if(aml_lgreater_equal(aml_arg(0), aml_sizeof(aml_local(6))));
    aml_append(ge, aml_return(aml_to_integer(aml_local(7))));
    aml_append(calc, ge);
    // Calls DUMM before its definition appears in the table. As the call holds no argument count,
    // the disassembler needs DUMM's declaration to tell that two terms belong to it.
    aml_append(calc, aml_return(aml_call2("\\_SB.CPUS.DUMM", aml_local(5), aml_int(7))));
    aml_append(cpus, calc);

    AmlNode *dumm = aml_method("DUMM", 2, AML_NOTSERIALIZED);
    aml_append(dumm, aml_return(aml_lor(aml_land(aml_arg(0), aml_arg(1)),
                                        aml_lnot(aml_lgreater(aml_arg(0), aml_arg(1))))));
    aml_append(cpus, dumm);
    aml_append(sb, cpus);
    aml_append(sb, aml_error_device());

    aml_append(root, sb);
    AmlNode *s5 = aml_package(4);
    aml_append(s5, aml_int(5));
    aml_append(s5, aml_int(0));
    aml_append(s5, aml_int(0));
    aml_append(s5, aml_int(0));
    aml_append(root, aml_name_decl("_S5", s5));

    // Root has no opcode or length of its own, so its bytes can directly follow the header.
    g_array_append_vals(table, root->buf->data, root->buf->len);
    // Must come after the AML is in place, since length and checksum cover the whole table. No
    // linker is passed, so the checksum has to be final here; the test relies on that.
    acpi_table_end(nullptr, &t);
}

// Returns stdout and stderr together, so diagnostics can be searched and shown. A non-zero exit is
// recorded as a failure, but the output is still returned. If the pipe cannot be opened, the loop
// is skipped and the status is -1.
std::string run(const std::string &cmd)
{
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int rc = p ? pclose(p) : -1;
    EXPECT_EQ(rc, 0) << out;
    return out;
}

using AmlDecompile = AmlFixture;

TEST_F(AmlDecompile, IaslDecompilesTheDsdt)
{
    if (access(kIasl, X_OK) != 0) {
        GTEST_SKIP() << "iasl is not installed (package acpica-tools)";
    }
    GArray *table = build_alloc_array();
    build_dsdt(table, root);
    // The bytes of a finished table, checksum included, add up to 0 modulo 256.
    EXPECT_EQ(acpi_checksum((const uint8_t *)table->data, table->len), 0);

    EngineTestDir tmp("aml-iasl");
    std::string aml = tmp.path + "/dsdt.aml";
    std::string dsl = tmp.path + "/dsdt.dsl";
    {
        // The inner block closes the stream, so the data is on disk before iasl opens the file.
        std::ofstream f(aml, std::ios::binary);
        f.write(table->data, table->len);
    }
    build_free_array(table);

    // With -d the tool writes its source next to the input under the .dsl suffix.
    std::string log = run(std::string(kIasl) + " -d " + aml);
    std::ifstream in(dsl);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();

    // Leaving out the first letter matches both "Error" and "error"; the same goes for warnings
    // below.
    EXPECT_EQ(log.find("rror"), std::string::npos) << log;
    EXPECT_EQ(log.find("arning"), std::string::npos) << log;
    ASSERT_FALSE(text.empty()) << log;
    // Phrases are in iasl's own notation: the UUID comes back in lower case, the integer 1 as One,
    // and comparisons as C-style operators. A tool that prints these differently would fail here
    // with unchanged AML.
    for (const char *want : {
             "DefinitionBlock", "\"BOCHS \"", "Scope (\\_SB)", "Device (PCI0)",
             "EisaId (\"PNP0A03\")", "ToUUID (\"e5c937d0-3553-4d7a-9117-ea4d19c3434d\")",
             "WordBusNumber (ResourceProducer, MinFixed, MaxFixed, PosDecode,",
             "IO (Decode16,", "WordIO (ResourceProducer, MinFixed, MaxFixed, PosDecode, EntireRange,",
             "DWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,",
             "QWordMemory (ResourceProducer, PosDecode, MinFixed, MaxFixed, Cacheable, ReadWrite,",
             "IRQNoFlags ()", "DMA (Compatibility, NotBusMaster, Transfer8, )",
             "IRQ (Level, ActiveLow, Shared, )", "Memory32Fixed (ReadOnly,",
             "Interrupt (ResourceConsumer, Level, ActiveHigh, Exclusive, ,, )",
             "Device (CPUS)", "Mutex (CPLK, 0x00)", "OperationRegion (PRST, SystemIO, 0x0CD8, 0x0C)",
             "Field (PRST, ByteAcc, NoLock, WriteAsZeros)", "CPEN,   1", "CSEL,   32",
             "Method (CSCN, 0, Serialized)", "Acquire (CPLK, 0xFFFF)", "While ((Local0 < 0x0100))",
             "Notify (\\_SB.CPUS, One)", "Sleep (0x0A)", "Release (CPLK)",
             "Method (CALC, 2, NotSerialized)", "0x0000000123456789", "\"text\"",
             "CreateDWordField (Arg1, Zero, CDW1)", "DerefOf (Local6 [Zero])",
             "ToInteger (Local7)", "Method (DUMM, 2, NotSerialized)", "Device (GEDD)",
             "\"PNP0C33\"", "Name (_S5, Package (0x04)",
         }) {
        EXPECT_NE(text.find(want), std::string::npos) << "missing: " << want << "\n" << text;
    }
}

}  // namespace
