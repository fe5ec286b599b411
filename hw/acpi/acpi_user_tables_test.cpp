// -acpitable's tables: the option's errors (files may lie about their
// length), headers from files or the default one updated by the option's
// keys, checksums, and the blob the boards hand to firmware.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hw/acpi/acpi-table.h"
#include "hw/acpi/acpi-user-tables.h"
#include "util/error.h"
#include "yapi/yapi-types-acpi.h"
#include "system/engine_test_util.h"

namespace {

class AcpiUserTables : public ::testing::Test {
protected:
    std::string file(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    // The error of adding the table, empty when it was added.
    static std::string add(AcpiTableOptions o)
    {
        Error *err = nullptr;
        bool ok = acpi_table_add_options(&o, &err);
        EXPECT_EQ(ok, err == nullptr);
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    static const uint8_t *last_table()
    {
        const uint8_t *last = nullptr;
        for (const uint8_t *t = acpi_table_first(); t; t = acpi_table_next(t)) {
            last = t;
        }
        return last;
    }

    EngineTestDir tmp_{"acpi-user-tables"};
    const std::string dir_ = tmp_.path;
};

std::vector<uint8_t> table_bytes(size_t len, uint32_t claimed)
{
    std::vector<uint8_t> t(len, 0xAB);
    memcpy(t.data(), "TEST", 4);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = (uint8_t)(claimed >> (8 * i));
    }
    return t;
}

TEST_F(AcpiUserTables, Errors)
{
    std::string short_file = file("short", table_bytes(20, 20));
    std::string big_body = file("big", std::vector<uint8_t>(65500, 1));
    // Claims 40 bytes, holds a megabyte.
    std::string liar = file("liar", table_bytes(1 << 20, 40));
    std::string missing = dir_ + "/missing";
    char d[] = "x";
    struct Case {
        const char *name;
        char *file, *data;
        std::string error;
    } cases[] = {
        {"neither", nullptr, nullptr, "'-acpitable' requires one of 'data' or 'file'"},
        {"both", d, d, "'-acpitable' requires one of 'data' or 'file'"},
        {"no path", nullptr, (char *)"", "'-acpitable' requires at least one pathname"},
        {"missing file", missing.data(), nullptr, missing},
        {"short header", short_file.data(), nullptr,
         "ACPI table claiming to have header is too short, available: 20, expected: 36"},
        {"too big", nullptr, big_body.data(), "ACPI table too big, requested: 65536, max: 65535"},
        {"file lies", liar.data(), nullptr, "ACPI table too big, requested: "},
    };
    size_t blob_len_before;
    acpi_tables_blob(&blob_len_before);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AcpiTableOptions o = {};
        o.file = c.file;
        o.data = c.data;
        std::string e = add(o);
        EXPECT_NE(e, "");
        EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    size_t blob_len_after;
    acpi_tables_blob(&blob_len_after);
    EXPECT_EQ(blob_len_after, blob_len_before);
}

TEST_F(AcpiUserTables, HeadersLengthsAndChecksums)
{
    // A whole table whose header claims 40 bytes but which holds 44: added
    // with 44, the option's keys written over its header.
    AcpiTableOptions o = {};
    std::string whole = file("whole", table_bytes(44, 40));
    o.file = whole.data();
    o.sig = (char *)"SSDTX";
    o.has_rev = true;
    o.rev = 5;
    o.oem_id = (char *)"ORVIK";
    ASSERT_EQ(add(o), "");
    const uint8_t *t = last_table();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(acpi_table_len(t), 44u);
    EXPECT_EQ(std::string((const char *)t, 4), "SSDT");
    EXPECT_EQ(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24, 44);
    EXPECT_EQ(t[8], 5);
    EXPECT_EQ(std::string((const char *)t + 10, 6), std::string("ORVIK\0", 6));
    EXPECT_EQ(t[36], 0xAB);
    EXPECT_EQ(acpi_checksum(t, 44), 0);

    // Bodies of two files under the default header.
    o = {};
    std::string a = file("a", {1, 2, 3}), b = file("b", {4, 5});
    std::string both = a + ":" + b;
    o.data = both.data();
    ASSERT_EQ(add(o), "");
    t = last_table();
    ASSERT_EQ(acpi_table_len(t), 41u);
    static const uint8_t header[] = {'Y', 'A', 'V', 'O', 41, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(t, header, sizeof(header)), 0);
    EXPECT_EQ(std::string((const char *)t + 10, 14), "YAVOYAYAVOYAVO");
    EXPECT_EQ(std::vector<uint8_t>(t + 36, t + 41), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(acpi_checksum(t, 41), 0);

    // The blob: a count, then each table after its length.
    size_t len;
    const uint8_t *blob = acpi_tables_blob(&len);
    ASSERT_NE(blob, nullptr);
    size_t count = 0, at = 2;
    while (at + 2 <= len) {
        at += 2 + (blob[at] | blob[at + 1] << 8);
        count++;
    }
    EXPECT_EQ(at, len);
    EXPECT_EQ(count, (size_t)(blob[0] | blob[1] << 8));
    EXPECT_GE(count, 2u);
}

} // namespace
