// SMBIOS options, generated structures, entry points and the legacy blob.
#include "hw/smbios/smbios_test_util.h"

#include <stdio.h>
#include <unistd.h>

#include "util/uuid.h"

namespace {

using Smbios = SmbiosFixture;

std::string temp_file(const std::string &bytes)
{
    char path[] = "/tmp/smbios-test-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    close(fd);
    return path;
}

TEST_F(Smbios, EntryPointsOfBothFormats)
{
    ASSERT_TRUE(build(SMBIOS_EP_32));
    ASSERT_EQ(anchor.size(), 31u);
    EXPECT_EQ(std::string(anchor.begin(), anchor.begin() + 4), "_SM_");
    EXPECT_EQ(std::string(anchor.begin() + 16, anchor.begin() + 21), "_DMI_");
    EXPECT_EQ(anchor[4], 0);  // checksums and address are the firmware's
    EXPECT_EQ(anchor[21], 0);
    EXPECT_EQ(anchor[5], 0x1f);
    EXPECT_EQ(anchor[6], 2);
    EXPECT_EQ(anchor[7], 8);
    EXPECT_EQ(anchor[30], 0x28);
    EXPECT_EQ((size_t)(anchor[22] | anchor[23] << 8), tables.size());
    EXPECT_EQ((size_t)(anchor[28] | anchor[29] << 8), entries().size());
    size_t largest = 0;
    // The largest structure, strings and terminators included.
    for (const Entry &e : entries()) {
        size_t size = e.area.size() + (e.strings.empty() ? 2 : 1);
        for (const std::string &s : e.strings) {
            size += s.size() + 1;
        }
        largest = std::max(largest, size);
    }
    EXPECT_EQ((size_t)(anchor[8] | anchor[9] << 8), largest);
    for (int i = 24; i < 28; i++) {
        EXPECT_EQ(anchor[i], 0);
    }

    ASSERT_TRUE(build(SMBIOS_EP_64));
    ASSERT_EQ(anchor.size(), 24u);
    EXPECT_EQ(std::string(anchor.begin(), anchor.begin() + 5), "_SM3_");
    EXPECT_EQ(anchor[6], 0x18);
    EXPECT_EQ(anchor[7], 3);
    EXPECT_EQ(anchor[8], 0);
    EXPECT_EQ(anchor[10], 1);
    uint32_t max;
    memcpy(&max, &anchor[12], 4);
    EXPECT_EQ(max, tables.size());
    EXPECT_EQ(of_type(4).at(0).area.size(), 0x30u);
}

TEST_F(Smbios, DefaultsAndHandles)
{
    ASSERT_TRUE(build(SMBIOS_EP_32));
    std::vector<Entry> all = entries();
    std::vector<uint8_t> types;
    for (const Entry &e : all) {
        types.push_back(e.type);
    }
    // No type 0 or 2 without their fields; no 8, 9, 11, 41 without options.
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 3, 4, 16, 17, 19, 32, 127}));
    const Entry &t1 = all[0];
    EXPECT_EQ(t1.str(4), "YAVO");
    EXPECT_EQ(t1.str(5), "Standard PC (Q35 + ICH9, 2009)");
    EXPECT_EQ(t1.str(6), "pc-q35-11.1");
    EXPECT_EQ(t1.u16(2), 0x0100);
    EXPECT_EQ(std::vector<uint8_t>(t1.area.begin() + 8, t1.area.begin() + 24), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(all[1].str(4), "YAVO");
    EXPECT_EQ(all[2].str(4), "CPU 0");
    EXPECT_EQ(all[2].u16(40), 1);
    EXPECT_EQ(all[3].u16(13), 1);  // one DIMM
    EXPECT_EQ(all[4].u16(12), 3072);  // 3 GiB in MiB
    EXPECT_EQ(all[4].str(16), "DIMM 0");
    EXPECT_EQ(all[5].u16(2), 0x1300);
    EXPECT_EQ(all[7].area.size(), 4u);
}

TEST_F(Smbios, OptionFieldsReachTheirStructures)
{
    EXPECT_EQ(add("type=0,vendor=Acme,version=1.2,date=01/02/2026,release=3.7,uefi=on"), "");
    EXPECT_EQ(add("type=1,serial=S1,uuid=6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e,manufacturer="), "");
    EXPECT_EQ(add("type=2,product=Board,location=Slot"), "");
    EXPECT_EQ(add("type=4,processor-family=0x107,max-speed=3000,processor-id=0x1234"), "");
    EXPECT_EQ(add("type=8,internal_reference=J1,connector_type=0x22,port_type=9"), "");
    EXPECT_EQ(add("type=9,slot_designation=S0,slot_id=0x102,slot_type=0xa5"), "");
    EXPECT_EQ(add("type=11,value=first,value=second"), "");
    EXPECT_EQ(add("type=17,speed=2933,bank=B0"), "");
    EXPECT_EQ(add("type=41,designation=NIC,kind=ethernet,instance=2"), "");
    ASSERT_TRUE(build(SMBIOS_EP_32));

    Entry t0 = of_type(0).at(0);
    EXPECT_EQ(t0.str(4), "Acme");
    EXPECT_EQ(t0.str(8), "01/02/2026");
    EXPECT_EQ(t0.area[19], 0x04 | 0x08 | 0x10);
    EXPECT_EQ(t0.area[20], 3);
    EXPECT_EQ(t0.area[21], 7);
    Entry t1 = of_type(1).at(0);
    EXPECT_EQ(t1.area[4], 0);  // empty value: no string
    EXPECT_EQ(t1.str(7), "S1");
    const uint8_t uuid[16] = {0x3c, 0x7e, 0x9e, 0x6a, 0x1f, 0x1d, 0x4b, 0x4c,
                              0x9b, 0x7e, 0x0d, 0x3c, 0x2a, 0x1b, 0x0f, 0x9e};
    EXPECT_EQ(memcmp(&t1.area[8], uuid, 16), 0);
    Entry t2 = of_type(2).at(0);
    EXPECT_EQ(t2.str(5), "Board");
    EXPECT_EQ(t2.str(10), "Slot");
    EXPECT_EQ(t2.u16(11), 0x0300);
    Entry t4 = of_type(4).at(0);
    EXPECT_EQ(t4.u16(40), 0x107);
    EXPECT_EQ(t4.u16(20), 3000);
    EXPECT_EQ(t4.u16(22), 2000);
    EXPECT_EQ(t4.u16(8), 0x1234);
    Entry t8 = of_type(8).at(0);
    EXPECT_EQ(t8.str(4), "J1");
    EXPECT_EQ(t8.area[7], 0x22);
    EXPECT_EQ(t8.area[8], 9);
    Entry t9 = of_type(9).at(0);
    EXPECT_EQ(t9.u16(9), 0x102);
    EXPECT_EQ(t9.area[5], 0xa5);
    EXPECT_EQ(std::vector<uint8_t>(t9.area.begin() + 13, t9.area.end()),
              (std::vector<uint8_t>{0xff, 0x00, 0xff, 0xff}));
    Entry t11 = of_type(11).at(0);
    EXPECT_EQ(t11.area[4], 2);
    EXPECT_EQ(t11.strings, (std::vector<std::string>{"first", "second"}));
    Entry t17 = of_type(17).at(0);
    EXPECT_EQ(t17.u16(21), 2933);
    EXPECT_EQ(t17.u16(32), 2933);
    EXPECT_EQ(t17.str(17), "B0");
    Entry t41 = of_type(41).at(0);
    EXPECT_EQ(t41.area[5], 5 | 0x80);
    EXPECT_EQ(t41.area[6], 2);

    // Building again gives the same table.
    std::vector<uint8_t> first = tables;
    ASSERT_TRUE(build(SMBIOS_EP_32));
    EXPECT_EQ(tables, first);
}

TEST_F(Smbios, StructureWithoutStringsEndsWithTwoNuls)
{
    EXPECT_EQ(add("type=3"), "");
    SmbiosPhysMemArea area = {0, ms->ram_size};
    uint8_t *t, *a;
    size_t tl, al;
    ASSERT_TRUE(smbios_get_tables(ms, SMBIOS_EP_32, &area, 1, &t, &tl, &a, &al, &error_abort));
    // Without defaults only type 3 (fields given) is built.
    ASSERT_EQ(tl, 0x16u + 2);
    EXPECT_EQ(t[0], 3);
    EXPECT_EQ(t[0x16], 0);
    EXPECT_EQ(t[0x17], 0);
}

TEST_F(Smbios, OptionErrors)
{
    std::string three = temp_file("abc");
    std::string nul = temp_file(std::string("a\0b", 3));
    struct Case {
        std::string option;
        std::string error;
    } cases[] = {
        {"type=200", "out of range!"},
        {"type=5", "Don't know how to build fields for SMBIOS type 5"},
        {"vendor=x", "Must specify type= or file="},
        {"type=0,release=2.a", "Invalid release"},
        {"type=4,max-speed=70000", "SMBIOS CPU speed is too large (> 65535)"},
        {"type=1,uuid=xyz", "Invalid UUID"},
        {"type=1,bogus=1", "Invalid parameter 'bogus'"},
        {"type=41,kind=floppy", "Parameter 'kind' does not accept value 'floppy'"},
        {"file=" + three, "Cannot read SMBIOS file " + three},
        {"file=/nonexistent/smbios", "Cannot read SMBIOS file /nonexistent/smbios"},
        {"type=11,path=/nonexistent/oem", "Unable to read from /nonexistent/oem"},
        {"type=11,path=" + nul, "NUL in OEM strings value in " + nul},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        EXPECT_EQ(add(c.option.c_str()), c.error);
    }
    unlink(three.c_str());
    unlink(nul.c_str());
}

TEST_F(Smbios, UserStructuresReplaceAndConflictWithFields)
{
    // A type 1 structure with one string.
    std::string raw("\x01\x1b\x00\x01", 4);
    raw += std::string(1, '\x01') + std::string(0x1b - 5, '\0') + "Mine" + std::string(2, '\0');
    std::string path = temp_file(raw);
    EXPECT_EQ(add(("file=" + path).c_str()), "");
    EXPECT_EQ(add("type=1,serial=x"), "can't add fields, binary file already loaded!");
    EXPECT_EQ(add("type=2,serial=x"), "");
    std::string two = temp_file(std::string("\x02\x04\x00\x00\x00\x00", 6));
    EXPECT_EQ(add(("file=" + two).c_str()), "can't load type 2 struct, fields already specified!");
    ASSERT_TRUE(build(SMBIOS_EP_32));
    std::vector<Entry> t1 = of_type(1);
    ASSERT_EQ(t1.size(), 1u);  // the user's, not a generated one
    EXPECT_EQ(t1[0].str(4), "Mine");
    EXPECT_EQ(memcmp(tables.data(), raw.data(), raw.size()), 0);
    unlink(path.c_str());
    unlink(two.c_str());
}

TEST_F(Smbios, ManyCoresNeedTheThreeZeroEntryPoint)
{
    ms->smp.cores = 255;
    std::string error;
    EXPECT_FALSE(build(SMBIOS_EP_32, &error));
    EXPECT_EQ(error, "SMBIOS 2.0 doesn't support number of processor cores/threads more than 255, "
                     "use -machine smbios-entry-point-type=64 option to enable SMBIOS 3.0 support");
    ASSERT_TRUE(build(SMBIOS_EP_AUTO));
    EXPECT_EQ(anchor.size(), 24u);
    Entry t4 = of_type(4).at(0);
    EXPECT_EQ(t4.area[35], 255);
    EXPECT_EQ(t4.u16(42), 255);
}

TEST_F(Smbios, MemoryLayout)
{
    ms->ram_size = (5ull << 40) + (1 << 20);  // 5 TiB + 1 MiB: three 2 TiB DIMMs
    smbios_set_defaults("YAVO", "p", "v");
    SmbiosPhysMemArea areas[] = {{0, 2ull << 30}, {4ull << 40, 1ull << 30}};
    uint8_t *t, *a;
    size_t tl, al;
    ASSERT_TRUE(smbios_get_tables(ms, SMBIOS_EP_64, areas, 2, &t, &tl, &a, &al, &error_abort));
    tables.assign(t, t + tl);
    std::vector<Entry> dimms = of_type(17);
    ASSERT_EQ(dimms.size(), 3u);
    EXPECT_EQ(dimms[0].u16(12), 0x7fff);
    uint32_t ext;
    memcpy(&ext, &dimms[0].area[28], 4);
    EXPECT_EQ(ext, 2u << 20);
    memcpy(&ext, &dimms[2].area[28], 4);
    EXPECT_EQ(ext, (1u << 20) + 1);  // the rest: 1 TiB + 1 MiB
    std::vector<Entry> maps = of_type(19);
    ASSERT_EQ(maps.size(), 2u);
    uint32_t start_kib, end_kib;
    memcpy(&end_kib, &maps[0].area[8], 4);
    EXPECT_EQ(end_kib, (2u << 20) - 1);
    memcpy(&start_kib, &maps[1].area[4], 4);
    EXPECT_EQ(start_kib, 0xffffffffu);  // 4 TiB: the extended fields
    uint64_t start;
    memcpy(&start, &maps[1].area[15], 8);
    EXPECT_EQ(start, 4ull << 40);
    Entry t16 = of_type(16).at(0);
    EXPECT_EQ(t16.u16(13), 3);
}

TEST_F(Smbios, LegacyBlob)
{
    EXPECT_EQ(add("type=1,manufacturer=M,uuid=6a9e7e3c-1d1f-4c4b-9b7e-0d3c2a1b0f9e"), "");
    EXPECT_EQ(add("type=0,release=1.2"), "");
    size_t len = 0;
    uint8_t *blob = smbios_get_table_legacy(&len, &error_abort);
    ASSERT_NE(blob, nullptr);
    std::vector<uint8_t> b(blob, blob + len);
    EXPECT_EQ(b[0] | b[1] << 8, 4);  // release major, minor, manufacturer, uuid
    // First entry: type 0 offset 20, one byte.
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 2, b.begin() + 9),
              (std::vector<uint8_t>{7, 0, 0, 0, 20, 0, 1}));
    EXPECT_EQ(len, 2u + 7 + 7 + (6 + 2) + (6 + 16));

    EXPECT_EQ(add("type=2,serial=x"), "");
    Error *err = nullptr;
    EXPECT_EQ(smbios_get_table_legacy(&len, &err), nullptr);
    EXPECT_STREQ(error_get_pretty(err), "can't process fields for smbios types > 1 on machine versions < 2.1!");
    error_free(err);
}

}  // namespace
