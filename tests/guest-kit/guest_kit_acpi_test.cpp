// The kit boots with ACPI on: the guest prints the tables the firmware's
// loader placed (check "acpi"), each disassembles with iasl, the kernel
// reports no ACPI error, the PM timer is a clock source and the host's
// power-down request reaches the ACPI power button, whose press the guest
// reads on its event device before it powers off (SHUTDOWN, guest-shutdown).
// Four processors give a 144-byte MADT; four more possible ones add an
// entry each.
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
    std::vector<std::string> devices;  // further engine options (-device ...)
    std::vector<std::string> messages;  // kernel messages the boot must show
    std::vector<std::string> size = {"-smp", "4", "-m", "256"};
};

void boots_with_acpi(const AcpiBootCase &c)
{
    if (guest_kit_engine_machine(c.family).empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    // After the tables the guest waits on its power button; the host's
    // power-down request presses it, and /init powers off.
    GuestKitBoot boot;
    boot.machine = c.machine;
    boot.engine_args = {"-accel", "tcg"};
    boot.engine_args.insert(boot.engine_args.end(), c.size.begin(), c.size.end());
    boot.engine_args.insert(boot.engine_args.end(), c.devices.begin(), c.devices.end());
    boot.append = "orvik.modules=button,evdev orvik.check=acpi,powerbutton";
    boot.marker = "";
    boot.requests_after = {{"ORVIK-POWER-BUTTON-WAITING", R"({"execute": "system_powerdown"})"}};
    boot.until_event = "SHUTDOWN";
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_TRUE(f.done) << f.tail();
    EXPECT_EQ(f.fact("power-button"), "pressed") << f.tail();
    std::string shutdown;
    for (const std::string &l : f.engine_output) {
        if (l.find("\"event\": \"SHUTDOWN\"") != std::string::npos) {
            shutdown = l;
        }
    }
    EXPECT_NE(shutdown.find("\"guest\": true"), std::string::npos) << f.tail();
    EXPECT_NE(shutdown.find("\"reason\": \"guest-shutdown\""), std::string::npos) << f.tail();
    EXPECT_TRUE(f.errors.empty()) << f.tail();
    ASSERT_EQ(f.fact("acpi"), "on") << f.tail();
    EXPECT_EQ(f.fact("acpi-errors"), "0") << f.section_text("dmesg-acpi");
    EXPECT_NE(f.fact("clocksources").find("acpi_pm"), std::string::npos) << f.fact("clocksources");
    EXPECT_NE(f.section_text("dmesg-acpi").find("ACPI: Interpreter enabled"), std::string::npos)
        << f.section_text("dmesg-acpi");
    for (const std::string &m : c.messages) {
        EXPECT_NE(f.section_text("dmesg-acpi").find(m), std::string::npos) << m << "\n" << f.section_text("dmesg-acpi");
    }

    bool iasl = have_iasl();
    EngineTestDir tmp("guest-kit-acpi");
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
            EXPECT_EQ(disassemble(tmp.path, name, data), "");
        }
    }
    EXPECT_EQ(f.cpu_count(), 4) << f.tail();
    EXPECT_EQ(f.engine_status, 0) << f.tail();
    if (!iasl) {
        GTEST_SKIP() << "iasl (acpica-tools) is not installed: the tables were not disassembled";
    }
}

TEST(GuestKitAcpi, TablesOnI440fx)
{
    // Four CPUs, one I/O APIC, overrides 0->2 and 5, 9, 10, 11, one NMI entry.
    boots_with_acpi({"pc-i440fx", "pc", {"FACS", "DSDT", "FACP", "APIC", "HPET", "WAET"}, 144, {}, {}});
}

TEST(GuestKitAcpi, TablesOnQ35)
{
    // Four CPUs of eight possible (a MADT entry each: 176 bytes), memory
    // slots (the SRAT's hot-plug range), the TCO watchdog's WDAT, the error
    // record store (ERST), the VM generation ID's SSDT and two NUMA nodes
    // (SRAT, SLIT).
    boots_with_acpi({"pc-q35",
                     "q35,wdat=on",
                     {"FACS", "DSDT", "FACP", "APIC", "ERST", "SSDT", "HPET", "SRAT", "SLIT", "MCFG", "WDAT", "WAET"},
                     176,
                     {"-device", "vmgenid", "-object", "memory-backend-ram,id=m0,size=128M", "-object",
                      "memory-backend-ram,id=m1,size=128M", "-numa", "node,memdev=m0,cpus=0-3", "-numa",
                      "node,memdev=m1,cpus=4-7", "-numa", "dist,src=0,dst=1,val=21", "-object",
                      "memory-backend-ram,id=erst,size=64K", "-device", "acpi-erst,memdev=erst"},
                     {"ERST: Error Record Serialization Table (ERST) support is initialized",
                      "pstore: Registered erst as persistent store backend"},
                     {"-smp", "4,maxcpus=8", "-m", "256,slots=2,maxmem=1G"}});
}

// The guest's reboot goes through the FADT's reset register (reboot=a:
// ACPI first) and the engine resets the machine.
TEST(GuestKitAcpi, RebootResetsThroughFadtOnQ35)
{
    if (guest_kit_engine_machine("pc-q35").empty()) {
        GTEST_SKIP() << "no PC board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    GuestKitBoot boot;
    boot.machine = "q35";
    boot.engine_args = {"-accel", "tcg", "-m", "256"};
    boot.append = "reboot=a orvik.check=reboot";
    boot.marker = "";
    boot.until_event = "RESET";
    boot.no_reboot = false;
    GuestFacts f = guest_kit_boot(kit, boot);
    ASSERT_FALSE(f.engine_output.empty()) << f.tail();
    const std::string &last = f.engine_output.back();
    EXPECT_NE(last.find("\"event\": \"RESET\""), std::string::npos) << f.tail();
    EXPECT_NE(last.find("\"guest\": true"), std::string::npos) << f.tail();
    EXPECT_NE(last.find("\"reason\": \"guest-reset\""), std::string::npos) << f.tail();
    EXPECT_TRUE(f.ready) << f.tail();
    EXPECT_FALSE(f.done) << f.tail();
}

} // namespace
