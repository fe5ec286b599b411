// The kit boots with ACPI on: the guest prints the tables the firmware's
// loader placed (check "acpi"), each disassembles with iasl, the kernel
// reports no ACPI error, the PM timer is a clock source and the guest's
// poweroff ends the engine (the SHUTDOWN event itself is the PM engine
// test's). Four processors give a 144-byte MADT.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>

#include "tests/guest-kit/guest_kit.h"

namespace {

std::vector<uint8_t> base64_decode(const std::string &text)
{
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else {
            continue;
        }
        acc = (acc << 6) | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t)(acc >> bits));
        }
    }
    return out;
}

bool have_iasl()
{
    return system("iasl -v >/dev/null 2>&1") == 0;
}

// Runs iasl -d on the table; empty when it disassembled cleanly, else
// iasl's output.
std::string disassemble(const std::string &dir, const std::string &name, const std::vector<uint8_t> &data)
{
    std::string path = dir + "/" + name + ".dat";
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        return "cannot write " + path;
    }
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    std::string cmd = "cd " + dir + " && iasl -d " + name + ".dat 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int status = pclose(p);
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("Error") == std::string::npos;
    return clean ? "" : out;
}

struct AcpiBootCase {
    const char *family;
    const char *machine;
    std::vector<std::string> tables;  // the tables the guest must see
    size_t madt_len;
};

void boots_with_acpi(const AcpiBootCase &c)
{
    if (guest_kit_engine_machine(c.family).empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestFacts f = guest_kit_boot(kit, {c.machine, {"-accel", "tcg", "-smp", "4", "-m", "256"}, "orvik.check=acpi",
                                        "ORVIK-KIT-DONE"});
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.fact("acpi"), "on") << f.tail();
    EXPECT_EQ(f.fact("acpi-errors"), "0") << f.section_text("dmesg-acpi");
    EXPECT_NE(f.fact("clocksources").find("acpi_pm"), std::string::npos) << f.fact("clocksources");
    EXPECT_NE(f.section_text("dmesg-acpi").find("ACPI: Interpreter enabled"), std::string::npos)
        << f.section_text("dmesg-acpi");

    bool iasl = have_iasl();
    char tmpl[] = "/tmp/guest-kit-acpi-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    for (const std::string &name : c.tables) {
        SCOPED_TRACE(name);
        auto it = f.sections.find("acpi-table " + name);
        ASSERT_NE(it, f.sections.end()) << f.tail();
        std::string text;
        for (const std::string &line : it->second) {
            text += line;
        }
        std::vector<uint8_t> data = base64_decode(text);
        ASSERT_GE(data.size(), name == "FACS" ? 64u : 36u);
        EXPECT_EQ(std::string((const char *)data.data(), 4), name == "FACP" ? "FACP" : name);
        if (name != "FACS") {
            uint32_t len = data[4] | data[5] << 8 | data[6] << 16 | (uint32_t)data[7] << 24;
            EXPECT_EQ(len, data.size());
            uint8_t sum = 0;
            for (uint8_t b : data) {
                sum = (uint8_t)(sum + b);
            }
            EXPECT_EQ(sum, 0);
        }
        if (name == "APIC") {
            EXPECT_EQ(data.size(), c.madt_len);
        }
        if (iasl) {
            EXPECT_EQ(disassemble(tmpl, name, data), "");
        }
    }
    std::filesystem::remove_all(tmpl);
    EXPECT_EQ(f.cpu_count(), 4) << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
    if (!iasl) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed: the tables were not disassembled";
    }
}

TEST(GuestKitAcpi, TablesOnI440fx)
{
    // Four CPUs, one I/O APIC, overrides 0->2 and 5, 9, 10, 11, one NMI entry.
    boots_with_acpi({"pc-i440fx", "pc", {"FACS", "DSDT", "FACP", "APIC", "HPET", "WAET"}, 144});
}

TEST(GuestKitAcpi, TablesOnQ35)
{
    GTEST_SKIP() << "the Q35 board does not boot the kit yet: SeaBIOS stops after its banner";
    boots_with_acpi({"pc-q35", "q35", {"FACS", "DSDT", "FACP", "APIC", "HPET", "MCFG", "WAET"}, 144});
}

} // namespace
