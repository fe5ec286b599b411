// Test support for PCI tests that drive a whole board under the test
// protocol: configuration cycles by bus, device and function, fw_cfg files read
// through the selector and data ports, and the DSDT as firmware gets it,
// decompiled by iasl (acpica-tools).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

class PciYtestFixture : public YtestEngineFixture {
protected:
    uint32_t cfg_read(int bus, int devfn, int reg) { return pci_cfg_read(pci_cfg_addr(bus, devfn, reg)); }
    void cfg_write(int bus, int devfn, int reg, uint32_t val) { pci_cfg_write(pci_cfg_addr(bus, devfn, reg), val); }

    // The first LIMIT bytes of fw_cfg file NAME; empty when there is none.
    std::vector<uint8_t> fw_cfg_file(const std::string &name, uint32_t limit = UINT32_MAX)
    {
        out("outw", 0x510, 0x19);
        uint32_t count = 0;
        for (int i = 0; i < 4; i++) {
            count = count << 8 | in("inb", 0x511);
        }
        for (uint32_t i = 0; i < count && i < 256; i++) {
            uint8_t e[64];
            for (uint8_t &b : e) {
                b = (uint8_t)in("inb", 0x511);
            }
            if (name == std::string((const char *)e + 8, strnlen((const char *)e + 8, 56))) {
                uint32_t size = (uint32_t)e[0] << 24 | e[1] << 16 | e[2] << 8 | e[3];
                size = size < limit ? size : limit;
                out("outw", 0x510, (uint32_t)(e[4] << 8 | e[5]));
                std::vector<uint8_t> data(size);
                for (uint8_t &b : data) {
                    b = (uint8_t)in("inb", 0x511);
                }
                return data;
            }
        }
        return {};
    }

    // The DSDT decompiled by iasl, or empty. The tables are built at the
    // first read; the FACS (64 bytes) comes first in them.
    std::string dsdt_text()
    {
        std::vector<uint8_t> head = fw_cfg_file("etc/acpi/tables", 64 + 8);
        EXPECT_EQ(head.size(), 72u);
        if (head.size() != 72u || std::string((const char *)head.data() + 64, 4) != "DSDT") {
            return std::string();
        }
        uint32_t len = head[68] | head[69] << 8 | head[70] << 16 | (uint32_t)head[71] << 24;
        std::vector<uint8_t> all = fw_cfg_file("etc/acpi/tables", 64 + len);
        return decompile(std::vector<uint8_t>(all.begin() + 64, all.end()));
    }

    // TABLE decompiled by iasl, or empty.
    std::string decompile(const std::vector<uint8_t> &table)
    {
        std::string dat = dir_ + "/dsdt.dat";
        FILE *f = fopen(dat.c_str(), "wb");
        if (!f) {
            return "";
        }
        fwrite(table.data(), 1, table.size(), f);
        fclose(f);
        std::string cmd = "cd " + dir_ + " && iasl -d dsdt.dat >/dev/null 2>&1";
        int status = system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
        std::ifstream in(dir_ + "/dsdt.dsl");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static bool have_iasl() { return system("iasl -v >/dev/null 2>&1") == 0; }

    // The text of device NAME in DSL up to the next device.
    static std::string dsl_device(const std::string &dsl, const std::string &name)
    {
        size_t at = dsl.find("Device (" + name + ")");
        return at == std::string::npos ? std::string() : dsl.substr(at, dsl.find("Device (", at + 1) - at);
    }
};
