// The kit's files and the reading of what the guest prints, without
// booting it.
#include <sched.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/guest-kit/guest_kit.h"

namespace {

// Runs a shell command line and returns what it wrote to standard output; its standard error is
// not captured. A failed start or a non-zero exit is recorded as a test failure, but the output so
// far still comes back and the caller goes on. For a pipeline the status is that of the last
// command, so a failing gzip shows only through what cpio makes of its input.
std::string run(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    EXPECT_NE(p, nullptr) << command;
    if (p) {
        char buf[4096];
        size_t n;
        // The pipe is read to its end before pclose, or a command still writing could die of a
        // broken pipe. Appending by count keeps zero bytes.
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        EXPECT_EQ(pclose(p), 0) << command;
    }
    return out;
}

TEST(GuestKitFiles, KernelIsBzImage)
{
    GUEST_KIT_OR_SKIP(kit);
    std::string k;
    ASSERT_TRUE(guest_kit_read_file(kit.kernel, &k));
    // Fatal, because the header reads below index as far as 0x211.
    ASSERT_GT(k.size(), 0x1000u);
    // The casts matter where char is signed: 0xaa would widen to a negative number and spoil the
    // result. The bytes 0x55, 0xaa combine low byte first to 0xaa55.
    EXPECT_EQ((uint8_t)k[0x1fe] | (uint8_t)k[0x1ff] << 8, 0xaa55) << "boot sector signature";
    EXPECT_EQ(k.substr(0x202, 4), "HdrS") << "setup header magic";
    unsigned version = (uint8_t)k[0x206] | (uint8_t)k[0x207] << 8;
    EXPECT_GE(version, 0x206u) << "boot protocol version";
    EXPECT_TRUE((uint8_t)k[0x211] & 1) << "loads high (bzImage)";
}

TEST(GuestKitFiles, InitramfsHoldsInitAndBusybox)
{
    GUEST_KIT_OR_SKIP(kit);
    std::string listing = run("gzip -dc '" + kit.initrd + "' | cpio -tv --quiet");
    std::map<std::string, std::string> modes;
    std::istringstream lines(listing);
    std::string l;
    while (std::getline(lines, l)) {
        // A symlink is listed as "bin/sh -> target", so the target is cut off first. Without an
        // arrow, find gives npos and substr keeps the whole line. The name is then what follows
        // the last space, which holds only for names without spaces.
        size_t arrow = l.find(" -> ");
        std::string name = l.substr(0, arrow);
        name = name.substr(name.rfind(' ') + 1);
        modes[name] = l.substr(0, 10);
    }
    struct {
        const char *name;
        const char *mode;
    } want[] = {
        {"init", "-rwxr-xr-x"},         {"bin/busybox", "-rwxr-xr-x"}, {"bin/sh", "lrwxrwxrwx"},
        {"dev/console", "crw-------"}, {"checks/facts", "-rwxr-xr-x"}, {"proc", "drwxr-xr-x"},
    };
    for (const auto &w : want) {
        // A name missing from the archive gets an empty mode from operator[], so it fails here as
        // a mismatch, with the listing printed.
        EXPECT_EQ(modes[w.name], w.mode) << w.name << " in\n" << listing;
    }
    // The scripts are plain POSIX shell: the host's sh reads them.
    for (const char *script : {"init", "checks/facts"}) {
        std::string text = run("gzip -dc '" + kit.initrd + "' | cpio -i --quiet --to-stdout " + script);
        EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u) << script;
        // sh -n parses without executing, so nothing of the guest's script runs on the host. The
        // check is the exit status that run() expects to be 0.
        run("gzip -dc '" + kit.initrd + "' | cpio -i --quiet --to-stdout " + script + " | sh -n");
    }
}

// A serial log as a board gives it: kernel console text around the
// guest's lines, carriage returns, a message in front of a marker.
TEST(GuestKitFacts, ReadsSerialOutput)
{
    std::string serial =
        "[    0.000000] Linux version 6.1.0\r\n"
        "[    1.234567] Run /init as init process\r\n"
        "ORVIK-KIT-READY\r\n"
        "ORVIK-FACT nproc=2\r\n"
        "ORVIK-FACT sys-vendor=Orvik project\r\n"
        "ORVIK-FACT hwclock=Thu Dec 17 17:20:54 2026  0.000000 seconds\r\n"
        "ORVIK-BEGIN pci\r\n"
        "0000:00:00.0 8086:1237\r\n"
        "00: 86 80 37 12 03 01 00 00 02 00 00 06 00 00 00 00\r\n"
        "10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\n"
        "\r\n"
        "0000:00:01.0 8086:7000\r\n"
        "00: 86 80 00 70 07 00 00 02 00 00 01 06 00 00 80 00\r\n"
        "\r\n"
        "ORVIK-END pci\r\n"
        "ORVIK-BEGIN interrupts\r\n"
        "           CPU0       CPU1\r\n"
        "  0:         45          0   IO-APIC   2-edge      timer\r\n"
        "ORVIK-END interrupts\r\n"
        "ORVIK-KIT-ERROR no check named nosuch\r\n"
        "[    2.000000] random: crng init doneORVIK-KIT-DONE\r\n";
    GuestFacts f = guest_facts_parse(serial);
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.done);
    EXPECT_EQ(f.cpu_count(), 2);
    EXPECT_EQ(f.fact("sys-vendor"), "Orvik project");
    EXPECT_EQ(f.fact("hwclock"), "Thu Dec 17 17:20:54 2026  0.000000 seconds");
    // An absent fact reads as an empty string, so telling it from a fact with an empty value takes
    // a look in the facts map.
    EXPECT_EQ(f.fact("absent"), "");
    ASSERT_EQ(f.pci.size(), 2u);
    EXPECT_EQ(f.pci[0].address, "0000:00:00.0");
    EXPECT_EQ(f.pci[0].vendor, 0x8086);
    EXPECT_EQ(f.pci[0].device, 0x1237);
    // Two dump rows of 16 bytes give 32; the second device has one row, hence 16.
    ASSERT_EQ(f.pci[0].config.size(), 32u);
    EXPECT_EQ(f.pci[0].config[0x0b], 0x06);
    EXPECT_EQ(f.pci[1].device, 0x7000);
    EXPECT_EQ(f.pci[1].config.size(), 16u);
    ASSERT_EQ(f.sections["interrupts"].size(), 2u);
    // The leading blanks of a section line are kept.
    EXPECT_EQ(f.sections["interrupts"][1].substr(0, 4), "  0:");
    EXPECT_EQ(f.errors, std::vector<std::string>{"no check named nosuch"});
    EXPECT_EQ(f.serial.find('\r'), std::string::npos);

    // The host's lspci reads the configuration space as the guest wrote it.
    EXPECT_EQ(guest_kit_lspci(f, "-n"), "00:00.0 0600: 8086:1237 (rev 02)\n00:01.0 0601: 8086:7000\n");

    // A guest that stopped half-way.
    GuestFacts cut = guest_facts_parse(serial.substr(0, serial.find("ORVIK-BEGIN interrupts")));
    EXPECT_TRUE(cut.ready);
    EXPECT_FALSE(cut.done);
    EXPECT_EQ(cut.cpu_count(), 2);
    // Asked with count, since operator[] would create the section it looks for.
    EXPECT_EQ(cut.sections.count("interrupts"), 0u);
    EXPECT_EQ(guest_facts_parse("").cpu_count(), -1);
}

// The facts check run here with the kit's busybox over this machine's
// /proc and /sys: its devices and configuration bytes come out as they
// are, in text the host's lspci decodes.
TEST(GuestKitFacts, FactsCheckReadsThisMachine)
{
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-host");
    std::string dir = tmp.path;
    // Only the two named members are unpacked, which leaves out dev/console, a device node that an
    // ordinary user may not create. The -d makes bin and checks.
    run("gzip -dc '" + kit.initrd + "' | (cd '" + dir + "' && cpio -i --quiet -d bin/busybox checks/facts)");
    std::string busybox = dir + "/bin/busybox";
    std::filesystem::create_directory(dir + "/path");
    std::istringstream applets(run("'" + busybox + "' --list"));
    std::string a;
    while (std::getline(applets, a)) {
        // Busybox chooses its applet from the name it is called by, so one link per applet makes a
        // PATH with the kit's tools alone.
        std::filesystem::create_symlink(busybox, dir + "/path/" + a);
    }
    GuestFacts f = guest_facts_parse(run("env -i PATH='" + dir + "/path' '" + busybox + "' sh '" + dir +
                                         "/checks/facts' 2>/dev/null"));

    cpu_set_t cpus;
    // The affinity mask counts the processors this process may use, and its children inherit it.
    // Pinned to 4 of 16, the test expects 4.
    ASSERT_EQ(sched_getaffinity(0, sizeof(cpus), &cpus), 0);
    EXPECT_EQ(f.cpu_count(), CPU_COUNT(&cpus));
    EXPECT_NE(f.fact("kernel"), "");
    EXPECT_NE(f.fact("sys-vendor"), "");
    EXPECT_EQ(f.facts.count("hwclock"), 1u);
    EXPECT_EQ(f.sections.count("interrupts"), 1u);
    EXPECT_EQ(f.sections.count("dmesg-pci"), 1u);

    std::vector<std::string> addresses;
    std::error_code ec;
    // With the error code overload a host without this directory yields an empty loop instead of
    // an exception, and the check must then report no devices.
    for (const auto &e : std::filesystem::directory_iterator("/sys/bus/pci/devices", ec)) {
        if (access((e.path() / "config").c_str(), R_OK) == 0) {
            addresses.push_back(e.path().filename());
        }
    }
    // Directory order is unspecified, and the devices are compared by index below.
    std::sort(addresses.begin(), addresses.end());
    ASSERT_EQ(f.pci.size(), addresses.size()) << f.section_text("pci");
    for (size_t i = 0; i < addresses.size(); i++) {
        std::string config;
        ASSERT_TRUE(guest_kit_read_file("/sys/bus/pci/devices/" + addresses[i] + "/config", &config));
        EXPECT_EQ(f.pci[i].address, addresses[i]);
        // Comparing whole strings checks the length too. An unprivileged reader may get only the
        // start of the space, but the check ran as the same user.
        EXPECT_EQ(std::string(f.pci[i].config.begin(), f.pci[i].config.end()), config) << addresses[i];
    }
    std::string decoded = guest_kit_lspci(f, "-n");
    EXPECT_EQ((size_t)std::count(decoded.begin(), decoded.end(), '\n'), addresses.size()) << decoded;
}

// The wait ends when the engine does, before any marker: here the empty
// machine refuses -kernel at start-up.
TEST(GuestKitBoot, EngineEndingEndsTheWait)
{
    GuestKit kit = {"/nonexistent/vmlinuz", "/nonexistent/initramfs.cpio.gz", ""};
    GuestFacts f = guest_kit_boot(kit, {"none", {}, "", "ORVIK-KIT-DONE"});
    EXPECT_FALSE(f.ready);
    EXPECT_FALSE(f.done);
    EXPECT_FALSE(f.hung);
    EXPECT_EQ(f.engine_status, 1);
    EXPECT_NE(f.tail().find("engine exit status: 1"), std::string::npos);
}

// The wait reads what the engine writes into the serial file, pieces
// with carriage returns as a board's serial port gives them. A stand-in
// for the engine, a shell script, writes the guest's lines and answers
// quit.
TEST(GuestKitBoot, ReadsTheSerialFileUpToTheMarker)
{
    EngineTestDir tmp("guest-kit-fake");
    std::string fake = tmp.path + "/engine";
    {
        // The inner block closes the script, and so flushes it, before it is run.
        std::ofstream f(fake);
        // The script takes the serial path from its last file: argument, prints a greeting and
        // splits the ready marker between two writes, "ORVIK-KIT-RE" and "ADY", so the reader must
        // join them. It exits 0 only on quit and 3 if its input ends first.
        f << "#!/bin/sh\n"
             "while [ $# -gt 0 ]; do\n"
             "  case \"$1\" in file:*) serial=\"${1#file:}\" ;; esac\n"
             "  shift\n"
             "done\n"
             "echo '{\"YMP\": {\"version\": {}, \"capabilities\": []}}'\n"
             "printf 'Linux booting\\r\\nORVIK-KIT-RE' >>\"$serial\"\n"
             "printf 'ADY\\r\\nORVIK-FACT nproc=3\\r\\n' >>\"$serial\"\n"
             "printf 'ORVIK-KIT-DONE\\r\\n' >>\"$serial\"\n"
             "while read -r line; do\n"
             "  case \"$line\" in *quit*) echo '{\"return\": {}}'; exit 0 ;; esac\n"
             "done\n"
             "exit 3\n";
    }
    chmod(fake.c_str(), 0755);
    // Copied into a string, since the pointer from getenv may not outlive the setenv below.
    std::string exe = getenv("ORVIK_EXE") ? getenv("ORVIK_EXE") : "";
    setenv("ORVIK_EXE", fake.c_str(), 1);
    GuestKit kit = {"/nonexistent/vmlinuz", "/nonexistent/initramfs.cpio.gz", ""};
    GuestFacts f = guest_kit_boot(kit, {"pc", {}, "", "ORVIK-KIT-DONE"});
    setenv("ORVIK_EXE", exe.c_str(), 1);
    EXPECT_TRUE(f.ready);
    EXPECT_TRUE(f.done);
    EXPECT_FALSE(f.hung);
    EXPECT_EQ(f.cpu_count(), 3);
    // Status 0 shows that the script was told to quit.
    EXPECT_EQ(f.engine_status, 0) << f.tail();
}

} // namespace
