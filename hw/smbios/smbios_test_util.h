// Test support: a machine to build SMBIOS tables for, -smbios options as
// the command line gives them, and a walk over the built structures.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hw/core/machine.h"
#include "hw/smbios/smbios.h"
#include "util/module.h"
#include "util/option.h"
#include "yom/object.h"

// Runs SMBIOS table tests against a fresh machine with 3 GiB of RAM. A test first adds its
// options, then builds, which copies the table and anchor bytes into the fixture, and finally
// walks the copy as parsed structures. The walk reads only that copy, so it needs a successful
// build first; a failed build leaves the bytes of an earlier one in place.
class SmbiosFixture : public ::testing::Test {
public:
    void SetUp() override
    {
        module_call_init(MODULE_INIT_OPTS);
        module_call_init(MODULE_INIT_YOM);
        smbios_reset_for_test();
        ms = MACHINE(object_new("none-machine"));
        ms->smp = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        ms->ram_size = 3ull << 30;
    }
    void TearDown() override
    {
        object_unref(OBJECT(ms));
        // The options live outside the fixture, so they are dropped here as well as in SetUp.
        smbios_reset_for_test();
    }

    // Adds one -smbios option; the error text, "" on success.
    std::string add(const char *text)
    {
        Error *err = nullptr;
        YavoOpts *opts = yavo_opts_parse(&yavo_smbios_opts, text, false, &err);
        // After a parse failure err already holds the message, and there are no options to add.
        if (opts) {
            smbios_entry_add(opts, &err);
        }
        std::string msg = err ? error_get_pretty(err) : "";
        error_free(err);
        return msg;
    }

    // Builds with the PC defaults and one RAM area covering the RAM.
    bool build(int kind, std::string *error = nullptr)
    {
        smbios_set_defaults("YAVO", "Standard PC (Q35 + ICH9, 2009)", "pc-q35-11.1");
        SmbiosPhysMemArea area = {0, ms->ram_size};
        Error *err = nullptr;
        uint8_t *t, *a;
        size_t tl, al;
        bool ok = smbios_get_tables(ms, kind, &area, 1, &t, &tl, &a, &al, &err);
        if (ok) {
            tables.assign(t, t + tl);
            anchor.assign(a, a + al);
        } else if (error) {
            *error = error_get_pretty(err);
        }
        // The text has been copied by now, so the error can go.
        error_free(err);
        return ok;
    }

    struct Entry {
        uint8_t type;
        std::vector<uint8_t> area;
        std::vector<std::string> strings;
        std::string str(size_t off) const
        {
            // String numbers count from 1 and 0 means no string: 2 gives strings[1]. A number past
            // the end makes at() throw.
            uint8_t n = area[off];
            return n ? strings.at(n - 1) : "";
        }
        uint16_t u16(size_t off) const { return (uint16_t)(area[off] | area[off + 1] << 8); }
    };
    // The structures of the built table, in order.
    std::vector<Entry> entries() const
    {
        std::vector<Entry> out;
        size_t pos = 0;
        while (pos + 4 <= tables.size()) {
            Entry e;
            e.type = tables[pos];
            uint8_t len = tables[pos + 1];
            e.area.assign(tables.begin() + pos, tables.begin() + pos + len);
            pos += len;
            // Strings follow the formatted area. With none there are two zero bytes; otherwise
            // each string has its own NUL and one more zero ends the set, so "A", "BC" take 2 + 3
            // + 1 = 6 bytes.
            if (tables[pos] == 0) {
                pos += 2;
            } else {
                while (tables[pos]) {
                    std::string s((const char *)&tables[pos]);
                    e.strings.push_back(s);
                    pos += s.size() + 1;
                }
                pos++;
            }
            out.push_back(e);
        }
        // Leftover bytes or a step past the end mean that a length or a string set is malformed.
        EXPECT_EQ(pos, tables.size());
        return out;
    }
    std::vector<Entry> of_type(uint8_t type) const
    {
        std::vector<Entry> out;
        for (const Entry &e : entries()) {
            if (e.type == type) {
                out.push_back(e);
            }
        }
        return out;
    }

    MachineState *ms = nullptr;
    std::vector<uint8_t> tables, anchor;
};
