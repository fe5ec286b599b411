// PCI0's EDSM and the _DSM of a root-bus device with an "acpi-index" that
// cannot be unplugged, in the DSDT of both PC boards, run by acpiexec: the
// function-0 query answers 0x81 (functions 0 and 7) only for the PCI
// firmware UUID at revision 2 or later, function 7 answers the device's
// index and an empty label. The boards' own SMBus functions with an index
// are described once, with the SSIF interface on their bus inside.
#include <gtest/gtest.h>

#include <stdio.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hw/pci-bridge/pci_ytest_util.h"

namespace {

class Pci0DsmEngine : public PciYtestFixture {
protected:
    // The DSDT that dsdt_text() left in the test's directory, with the
    // checksum that the firmware's table loader would have filled in, as
    // dsdt-sum.dat (acpiexec refuses a table whose sum is not zero).
    bool write_summed_dsdt()
    {
        std::ifstream in(dir_ + "/dsdt.dat", std::ios::binary);
        std::string t((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (t.size() < 36) {
            return false;
        }
        t[9] = 0;
        uint8_t sum = 0;
        for (char c : t) {
            sum = (uint8_t)(sum + (uint8_t)c);
        }
        t[9] = (char)(uint8_t)-sum;
        std::ofstream out(dir_ + "/dsdt-sum.dat", std::ios::binary);
        out << t;
        return (bool)out;
    }

    // What acpiexec prints for METHOD evaluated with ARGS over
    // dsdt-sum.dat: the lines after "Evaluation of", or the whole output
    // when there are none.
    std::string evaluate(const std::string &method, const std::string &args)
    {
        std::string cmd = "cd " + dir_ + " && acpiexec -b 'evaluate " + method + " " + args + "' dsdt-sum.dat 2>&1";
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) {
            return out;
        }
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
        size_t at = out.find("Evaluation of " + method + " returned");
        return at == std::string::npos ? out : out.substr(at, out.find("\n\n", at) - at);
    }

    // The text of device NAME in DSL with the devices inside it.
    static std::string device_block(const std::string &dsl, const std::string &name)
    {
        size_t at = dsl.find("Device (" + name + ")");
        size_t open = at == std::string::npos ? at : dsl.find('{', at);
        if (open == std::string::npos) {
            return std::string();
        }
        int depth = 0;
        for (size_t i = open; i < dsl.size(); i++) {
            depth += dsl[i] == '{' ? 1 : dsl[i] == '}' ? -1 : 0;
            if (depth == 0) {
                return dsl.substr(at, i + 1 - at);
            }
        }
        return std::string();
    }

    static bool have_acpiexec() { return system("acpiexec -v >/dev/null 2>&1") == 0; }
};

// The UUID as acpiexec takes a buffer: its bytes in memory order.
const char kUuid[] = "(d0 37 c9 e5 53 35 7a 4d 91 17 ea 4d 19 c3 43 4d)";
const char kOtherUuid[] = "(5b 4d db 33 f7 1f 1c 40 96 57 74 41 c0 3d d7 66)";

struct DsmCall {
    const char *what;
    std::string args;  // after the method name
    std::vector<const char *> want;
};

TEST_F(Pci0DsmEngine, IndexOfDevicesThatCannotLeave)
{
    if (!have_iasl() || !have_acpiexec()) {
        GTEST_SKIP() << "iasl and acpiexec are not installed (package acpica-tools)";
    }
    const char *const kFunc0 = "[Buffer] Length 01 =     0000: 81";
    const char *const kNone = "[Buffer] Length 01 =     0000: 00";
    struct Board {
        const char *name;
        std::vector<std::string> args;
        const char *device;  // the device with the index, or null when PDSM answers for it
        const char *index;   // its index as acpiexec prints it
        const char *also;    // more text the device holds, or null
    };
    const char *const k5 = "[Integer] = 0000000000000005";
    const Board boards[] = {
        {"Q35",
         {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off", "-device",
          "e1000e,acpi-index=5,addr=9,romfile=", "-device", "e1000e,addr=0xa,romfile="},
         "S48", k5, nullptr},
        {"i440FX without hot-plug of the root bus",
         {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off", "-global",
          "PIIX4_PM.acpi-root-pci-hotplug=off", "-device", "e1000,acpi-index=5,addr=9,romfile="},
         "S48", k5, nullptr},
        {"i440FX, the root bus's slots", {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off,smbus=off",
                                          "-device", "e1000,acpi-index=5,addr=9,romfile="},
         nullptr, k5, nullptr},
        // The board's own SMBus function, described once: its index and
        // the SSIF interface on its bus sit in the same device.
        {"Q35, the SMBus function",
         {"-machine", "pc-q35-11.1,i8042=off,vmport=off,sata=off", "-global", "ICH9-SMB.acpi-index=1", "-device",
          "ipmi-bmc-sim,id=bmc0", "-device", "smbus-ipmi,bmc=bmc0,address=0x10"},
         "SFB", "[Integer] = 0000000000000001", "Name (_STR, Unicode (\"ipmi_smbus\"))"},
        {"i440FX, the power-management function",
         {"-machine", "pc-i440fx-11.1,i8042=off,vmport=off", "-global", "PIIX4_PM.acpi-index=1", "-device",
          "ipmi-bmc-sim,id=bmc0", "-device", "smbus-ipmi,bmc=bmc0,address=0x10"},
         "S0B", "[Integer] = 0000000000000001", "Name (_STR, Unicode (\"ipmi_smbus\"))"},
    };
    for (const Board &b : boards) {
        SCOPED_TRACE(b.name);
        stop_engine();
        errors_.clear();
        std::vector<std::string> args = b.args;
        args.insert(args.end(), {"-accel", "ytest", "-vga", "none", "-nodefaults"});
        ASSERT_TRUE(start(args)) << errors_;
        std::string dsl = dsdt_text();
        ASSERT_FALSE(dsl.empty());
        // iasl took the table (dsdt_text); the device is declared once.
        const std::string decl = std::string("Device (") + (b.device ? b.device : "S48") + ")";
        size_t first = dsl.find(decl);
        ASSERT_NE(first, std::string::npos) << dsl;
        EXPECT_EQ(dsl.find(decl, first + 1), std::string::npos) << dsl;
        ASSERT_TRUE(write_summed_dsdt());
        const std::vector<DsmCall> calls = {
            {"function 0", std::string(kUuid) + " 2 0 0", {kFunc0}},
            {"function 0, revision 1", std::string(kUuid) + " 1 0 0", {kNone}},
            {"function 0, another UUID", std::string(kOtherUuid) + " 2 0 0", {kNone}},
            {"function 7", std::string(kUuid) + " 2 7 0",
             {"[Package] Contains 2 Elements:", b.index, "[String] Length 00 = \"\""}},
        };
        std::string pci0 = dsl_device(dsl, "PCI0");
        EXPECT_NE(pci0.find("Method (EDSM, 5, Serialized)"), std::string::npos) << pci0;
        // EDSM itself, with the index in Arg4.
        std::string edsm = evaluate("\\_SB.PCI0.EDSM", calls[3].args + " [5]");
        EXPECT_NE(edsm.find("[Integer] = 0000000000000005"), std::string::npos) << edsm;
        std::string card = device_block(dsl, b.device ? b.device : "S48");
        if (!b.device) {
            // A hot-pluggable slot's _DSM asks the hot-plug block (PDSM).
            size_t slot = dsl.find("Scope (S48)");
            ASSERT_NE(slot, std::string::npos) << dsl;
            std::string scope = dsl.substr(slot, dsl.find("Scope (", slot + 1) - slot);
            EXPECT_NE(scope.find("PDSM (Arg0, Arg1, Arg2, Arg3, Local0)"), std::string::npos) << scope;
            EXPECT_EQ(card.find("EDSM"), std::string::npos) << card;
            continue;
        }
        EXPECT_NE(card.find("EDSM (Arg0, Arg1, Arg2, Arg3, Local0)"), std::string::npos) << dsl;
        if (b.also) {
            EXPECT_NE(card.find(b.also), std::string::npos) << dsl;
        } else {
            // A card without an index has no _DSM of its own.
            EXPECT_EQ(dsl_device(dsl, "S50").find("_DSM"), std::string::npos) << dsl;
        }
        for (const DsmCall &c : calls) {
            SCOPED_TRACE(c.what);
            std::string out = evaluate(std::string("\\_SB.PCI0.") + b.device + "._DSM", c.args);
            for (const char *want : c.want) {
                EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
            }
        }
    }
}

} // namespace
