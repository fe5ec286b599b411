// The IPMI interfaces in the DSDT: each ISA KCS, ISA BT and SSIF interface
// is an IPI0001 device with its name, instance number, resources,
// interface type and IPMI revision. The DSDT is read through fw_cfg under
// the test protocol, decompiled with Debian's iasl (acpica-tools) and
// compiled again.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "system/ytest_engine_util.h"

namespace {

enum { FW_CFG_CTL = 0x510, FW_CFG_DATA = 0x511, FW_CFG_FILE_DIR = 0x19 };

uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

uint32_t le32(const uint8_t *p)
{
    return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
}

class IpmiAcpiYtest : public YtestEngineFixture {
protected:
    std::vector<uint8_t> read(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; i++) {
            std::string r = cmd("inb " + std::to_string(FW_CFG_DATA));
            v[i] = (uint8_t)strtoul(r.c_str() + 3, nullptr, 0);
        }
        return v;
    }
    void select(uint16_t key) { EXPECT_EQ(cmd("outw " + std::to_string(FW_CFG_CTL) + " " + std::to_string(key)), "OK"); }

    // The DSDT out of "etc/acpi/tables".
    std::vector<uint8_t> dsdt()
    {
        select(FW_CFG_FILE_DIR);
        uint32_t count = be32(read(4).data());
        uint16_t key = 0;
        uint32_t size = 0;
        for (uint32_t i = 0; i < count && i < 256; i++) {
            std::vector<uint8_t> e = read(64);
            if (std::string((const char *)e.data() + 8) == "etc/acpi/tables") {
                key = (uint16_t)(e[4] << 8 | e[5]);
                size = be32(e.data());
            }
        }
        EXPECT_NE(key, 0);
        select(key);
        std::vector<uint8_t> blob = read(size);
        // The FACS comes first; tables follow one another.
        for (size_t off = 0; off + 8 <= blob.size();) {
            uint32_t len = le32(&blob[off + 4]);
            if (len < 8 || off + len > blob.size()) {
                break;
            }
            if (!memcmp(&blob[off], "DSDT", 4)) {
                return std::vector<uint8_t>(blob.begin() + (long)off, blob.begin() + (long)(off + len));
            }
            off += len;
            while (off < blob.size() && blob[off] == 0 && (off & 3)) {
                off++;
            }
        }
        ADD_FAILURE() << "no DSDT in etc/acpi/tables";
        return {};
    }

    // The DSDT as iasl decompiles it; empty (with a failure) when it does not.
    std::string decompile(const std::vector<uint8_t> &table)
    {
        std::string path = dir_ + "/dsdt.dat";
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(table.data(), 1, table.size(), f);
        fclose(f);
        std::string c = "cd '" + dir_ + "' && iasl -d dsdt.dat 2>&1";
        FILE *p = popen(c.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        int status = pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        std::string dsl;
        FILE *d = fopen((dir_ + "/dsdt.dsl").c_str(), "r");
        if (!d) {
            ADD_FAILURE() << out;
            return "";
        }
        while ((n = fread(buf, 1, sizeof(buf), d)) > 0) {
            dsl.append(buf, n);
        }
        fclose(d);
        return dsl;
    }

    // Compiles the decompiled DSDT again; iasl's messages, empty when it
    // took the text without an error.
    std::string recompile()
    {
        std::string c = "cd '" + dir_ + "' && iasl -p recompiled dsdt.dsl 2>&1";
        FILE *p = popen(c.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        int status = pclose(p);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : out;
    }

    // The text of the device NAME, from its Device line to its closing
    // brace; empty when absent.
    static std::string device(const std::string &dsl, const std::string &name)
    {
        size_t b = dsl.find("Device (" + name + ")");
        if (b == std::string::npos) {
            return "";
        }
        size_t line = dsl.rfind('\n', b) + 1;
        std::string close = "\n" + dsl.substr(line, b - line) + "}";
        size_t e = dsl.find(close, b);
        return dsl.substr(line, e == std::string::npos ? std::string::npos : e + close.size() - line);
    }
};

bool have_iasl()
{
    return system("iasl -v >/dev/null 2>&1") == 0;
}

struct Expect {
    const char *device;             // the ACPI device and the scope it sits in
    const char *scope;
    std::vector<std::string> text;  // lines it must hold
    std::vector<std::string> absent;
};

struct Board {
    const char *machine;
    const char *smbus_scope;
};

TEST_F(IpmiAcpiYtest, EveryInterfaceIsAnIpmiDevice)
{
    if (!have_iasl()) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed";
    }
    for (const Board &b : {Board{"q35", "SFB"}, Board{"pc", "S0B"}}) {
        SCOPED_TRACE(b.machine);
        stop_engine();
        ASSERT_TRUE(start({"-machine", b.machine, "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "64",
                           "-device", "ipmi-bmc-sim,id=bmc0", "-device", "isa-ipmi-kcs,bmc=bmc0",
                           "-device", "ipmi-bmc-sim,id=bmc1", "-device", "isa-ipmi-bt,bmc=bmc1,ioport=0xe4,irq=0",
                           "-device", "ipmi-bmc-sim,id=bmc2", "-device", "smbus-ipmi,bmc=bmc2,address=0x10",
                           "-ymp", "stdio"},
                          "{\"execute\": \"ymp_capabilities\"}\n"))
            << errors_;
        std::string dsl = decompile(dsdt());
        const Expect cases[] = {
            {"MI1", "ISA",
             {"Name (_HID, EisaId (\"IPI0001\"))", "Name (_STR, Unicode (\"ipmi_kcs\"))", "Name (_UID, One)",
              "IO (Decode16,\n                        0x0CA2,             // Range Minimum\n"
              "                        0x0CA3,             // Range Maximum\n"
              "                        0x01,               // Alignment\n"
              "                        0x02,               // Length",
              "IRQNoFlags ()\n                        {5}", "Name (_IFT, One)", "Name (_SRV, 0x0200)"},
             {}},
            // No interrupt: no IRQ descriptor.
            {"MI2", "ISA",
             {"Name (_STR, Unicode (\"ipmi_bt\"))", "Name (_UID, 0x02)", "0x00E4,             // Range Minimum",
              "0x00E6,             // Range Maximum", "0x03,               // Length", "Name (_IFT, 0x03)",
              "Name (_SRV, 0x0200)"},
             {"IRQNoFlags"}},
            {"MI3", b.smbus_scope,
             {"Name (_STR, Unicode (\"ipmi_smbus\"))", "Name (_UID, 0x03)", "I2cSerialBusV2 (0x0010, ControllerInitiated",
              "\"^\"", "Name (_IFT, 0x04)", "Name (_SRV, 0x0200)"},
             {"IRQNoFlags"}},
        };
        for (const Expect &c : cases) {
            SCOPED_TRACE(c.device);
            std::string text = device(dsl, c.device);
            ASSERT_FALSE(text.empty()) << dsl;
            // The device sits in its scope.
            EXPECT_NE(device(dsl, c.scope).find(text), std::string::npos) << c.scope;
            for (const std::string &t : c.text) {
                EXPECT_NE(text.find(t), std::string::npos) << t << "\n" << text;
            }
            for (const std::string &t : c.absent) {
                EXPECT_EQ(text.find(t), std::string::npos) << t << "\n" << text;
            }
        }
        // The text compiles again: _STR is the Unicode buffer iasl wants.
        EXPECT_EQ(recompile(), "");
    }
}

} // namespace
