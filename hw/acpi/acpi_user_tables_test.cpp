// -acpitable's tables: the option's errors (files may lie about their
// length), headers from files or the default one updated by the option's
// keys, checksums, and the blob the boards hand to firmware.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>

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
    // Writes the bytes unchanged and returns the path, which is the form the option takes its
    // input in.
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
        // The return value and the error object must agree: success leaves err null, failure sets
        // it.
        EXPECT_EQ(ok, err == nullptr);
        // The text is copied before error_free releases the object that holds it.
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    // New tables go to the end of the list, so the last one reached is the one just added. Returns
    // null when the list is empty.
    static const uint8_t *last_table()
    {
        const uint8_t *last = nullptr;
        for (const uint8_t *t = acpi_table_first(); t; t = acpi_table_next(t)) {
            last = t;
        }
        return last;
    }

    // Has to be declared before dir_, which is initialised from its path; members are initialised
    // in declaration order.
    EngineTestDir tmp_{"acpi-user-tables"};
    const std::string dir_ = tmp_.path;
};

// Builds a file whose real size is len while its header claims another. The claim goes
// little-endian into bytes 4 to 7, so len must be at least 8.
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
    // With the 36-byte default header this makes 65536 bytes, one more than the limit.
    std::string big_body = file("big", std::vector<uint8_t>(65500, 1));
    // Claims 40 bytes, holds a megabyte.
    std::string liar = file("liar", table_bytes(1 << 20, 40));
    // The path doubles as the expected text, because the message has to name the file.
    std::string missing = dir_ + "/missing";
    char d[] = "x";
    // The error is matched as a substring, so a case may give only the stable start of a message.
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
    // The tables outlive a single test, so the blob is compared with its own earlier length and
    // not with zero.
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
    // A refused table must leave nothing behind, not even part of itself.
    EXPECT_EQ(blob_len_after, blob_len_before);
}

TEST_F(AcpiUserTables, HeadersLengthsAndChecksums)
{
    // A whole table whose header claims 40 bytes but which holds 44: added
    // with 44, the option's keys written over its header.
    AcpiTableOptions o = {};
    // The real size wins: the header's 40 is rewritten to 44.
    std::string whole = file("whole", table_bytes(44, 40));
    o.file = whole.data();
    // Five characters for a four-byte field: only "SSDT" is kept.
    o.sig = (char *)"SSDTX";
    o.has_rev = true;
    o.rev = 5;
    // One character short of the six-byte field, so a zero byte fills the rest.
    o.oem_id = (char *)"ORVIK";
    ASSERT_EQ(add(o), "");
    const uint8_t *t = last_table();
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(acpi_table_len(t), 44u);
    EXPECT_EQ(std::string((const char *)t, 4), "SSDT");
    EXPECT_EQ(t[4] | t[5] << 8 | t[6] << 16 | t[7] << 24, 44);
    EXPECT_EQ(t[8], 5);
    EXPECT_EQ(std::string((const char *)t + 10, 6), std::string("ORVIK\0", 6));
    // The first byte after the header still has the filler value, so the keys changed the header
    // only.
    EXPECT_EQ(t[36], 0xAB);
    EXPECT_EQ(acpi_checksum(t, 44), 0);

    // Bodies of two files under the default header.
    o = {};
    std::string a = file("a", {1, 2, 3}), b = file("b", {4, 5});
    // A colon separates the paths, and the files' contents are joined in that order.
    std::string both = a + ":" + b;
    o.data = both.data();
    ASSERT_EQ(add(o), "");
    t = last_table();
    // 36 header bytes and the bodies of 3 and 2 bytes.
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
    // Starts behind the 16-bit table count.
    size_t count = 0, at = 2;
    while (at + 2 <= len) {
        // Steps over a two-byte length and the table itself, so the 44-byte table moves the
        // position by 46.
        at += 2 + (blob[at] | blob[at + 1] << 8);
        count++;
    }
    // Landing exactly on the end shows that the lengths leave neither a gap nor a tail.
    EXPECT_EQ(at, len);
    EXPECT_EQ(count, (size_t)(blob[0] | blob[1] << 8));
    // Only a lower bound, since tests run earlier in the same process may have added tables too.
    EXPECT_GE(count, 2u);
}

// Seeded random files and option values: each is either added whole (its
// length in the header and the blob, checksum zero) or refused with the
// blob unchanged. ORVIK_ACPITABLE_FUZZ_SECONDS=N keeps drawing files for
// that long (a sanitizer build, say); ORVIK_ACPITABLE_FUZZ_SEED replays one.
TEST_F(AcpiUserTables, RandomFilesAreAddedWholeOrRefused)
{
    const char *secs = getenv("ORVIK_ACPITABLE_FUZZ_SECONDS");
    const char *seed_text = getenv("ORVIK_ACPITABLE_FUZZ_SEED");
    // Without the variable the deadline is already reached, so the loop ends after its 300
    // guaranteed rounds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs ? atoi(secs) : 0);
    // A fixed default seed makes ordinary runs repeatable. Base 0 lets the variable be decimal or
    // hexadecimal.
    std::mt19937_64 rng(seed_text ? strtoull(seed_text, nullptr, 0) : 1);
    // Clustered around the limits: 35, 36 and 37 at the header size, and 65499, which just fits
    // with a default header where 65500 does not.
    static const size_t lengths[] = {0, 1, 35, 36, 37, 4096, 65499, 65500, 65535, 65536, 70000};
    static const uint32_t claims[] = {0, 1, 35, 36, 0xffff, 0x10000, 0xffffffff};
    unsigned added = 0, refused = 0;
    // The blob counts its tables in 16 bits: a run stays well below that.
    for (unsigned i = 0; added < 30000 && (i < 300 || std::chrono::steady_clock::now() < until); i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> paths;
        size_t total = 0;
        // One round in three joins two files; the others use one.
        for (unsigned k = 0, n = 1 + (unsigned)(rng() % 3 == 0); k < n; k++) {
            size_t len = rng() % 2 ? lengths[rng() % 11] : rng() % 200;
            std::vector<uint8_t> bytes(len);
            for (uint8_t &b : bytes) b = (uint8_t)rng();
            // The claimed length occupies bytes 4 to 7, so shorter files stay purely random.
            if (len >= 8 && rng() % 2) {
                // Half of the claims are extreme values. The others lie within 4 of the real size,
                // so a 100-byte file claims 96 to 104.
                uint32_t claim = rng() % 2 ? claims[rng() % 7] : (uint32_t)(len + rng() % 9 - 4);
                for (int j = 0; j < 4; j++) bytes[4 + j] = (uint8_t)(claim >> (8 * j));
            }
            total += len;
            paths.push_back(file("f" + std::to_string(k), bytes));
        }
        std::string joined = paths[0];
        for (size_t k = 1; k < paths.size(); k++) joined += ":" + paths[k];
        // Sometimes leaves an empty path at the end; the test accepts either outcome as long as
        // the blob agrees with it.
        if (rng() % 16 == 0) joined += ":";
        AcpiTableOptions o = {};
        bool with_header = rng() % 2;
        (with_header ? o.file : o.data) = joined.data();
        // The lengths run from 0 to 6 and from 0 to 8, so empty, short, exact and overlong values
        // occur for the four-byte and six-byte fields.
        std::string sig = std::string(rng() % 7, 'S'), oem = std::string(rng() % 9, 'O');
        if (rng() % 2) o.sig = sig.data();
        if (rng() % 2) o.oem_id = oem.data();
        if (rng() % 2) o.oem_table_id = oem.data();
        if (rng() % 2) o.asl_compiler_id = sig.data();
        o.has_rev = rng() % 2;
        // Set even when has_rev is false, so the value is random whether or not it is meant to
        // count.
        o.rev = (uint8_t)rng();
        o.has_oem_rev = rng() % 2;
        o.oem_rev = (uint32_t)rng();
        size_t before;
        acpi_tables_blob(&before);
        std::string e = add(o);
        size_t after;
        const uint8_t *blob = acpi_tables_blob(&after);
        if (!e.empty()) {
            refused++;
            EXPECT_EQ(after, before) << e;
            continue;
        }
        added++;
        // A file passed with its header already contains the 36 bytes; data files get them added.
        size_t want = with_header ? total : 36 + total;
        ASSERT_GE(want, 36u);
        ASSERT_LE(want, 65535u);
        const uint8_t *t = last_table();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(acpi_table_len(t), want);
        EXPECT_EQ((size_t)(t[4] | t[5] << 8 | t[6] << 16 | (uint32_t)t[7] << 24), want);
        EXPECT_EQ(acpi_checksum(t, want), 0);
        // The first table ever added also brings the two-byte count: a 41-byte table takes an
        // empty blob to 2 + 2 + 41 = 45 bytes.
        ASSERT_EQ(after, before + (before ? 0 : 2) + 2 + want);
        // The new table is last, so its length prefix lies just before its final want bytes.
        EXPECT_EQ(blob[after - want - 2] | blob[after - want - 1] << 8, (int)want);
    }
    // Guards against a run that proves nothing because every round ended the same way.
    EXPECT_GT(added, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
