// A hostile guest attacks a device of its own machine (the kit's check
// "hostile", tools/hostile.c): whatever it does, the engine keeps
// answering YMP while and after the operation runs, and system_reset
// brings the guest back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"
#include "tests/guest-kit/guest_migrate.h"

namespace {

// The most a YMP answer may take: a stuck engine never answers.
constexpr int kAnswerMs = 5000;

struct HostileCase {
    const char *name;
    const char *family; // the board, "pc-q35" or "pc-i440fx"
    std::vector<std::string> args;
    const char *attack; // orvik.hostile=...
    bool disk;          // a 64 MiB raw disk as drive "d0"
    const char *kernel_args = "";
    bool long_running = false; // the operation lasts long enough to be asked during it
    // Requests for the machine before it starts (-S, then cont): a device
    // added here is a hot-plugged one, present in its slot.
    std::vector<std::string> before_start = {};
    // A fact the guest must report (how the device behaved), when named.
    const char *fact = nullptr;
    const char *fact_value = nullptr;
};

const std::vector<std::string> kQ35Disk = {"-drive", "if=none,id=d0,format=raw,file=@DISK@", "-device",
                                           "ide-hd,drive=d0,bus=ide.0"};
const std::vector<std::string> kPcAhciDisk = {"-device", "ich9-ahci,id=ahci", "-drive",
                                              "if=none,id=d0,format=raw,file=@DISK@", "-device",
                                              "ide-hd,drive=d0,bus=ahci.0"};

const HostileCase kCases[] = {
    {"AhciPioWriteHbaResetQ35", "pc-q35", kQ35Disk, "ahci-pio-reset:hba", true},
    {"AhciPioWritePortResetQ35", "pc-q35", kQ35Disk, "ahci-pio-reset:port", true},
    {"AhciPioWriteHbaResetI440fx", "pc-i440fx", kPcAhciDisk, "ahci-pio-reset:hba", true},
    // The port's own slot handles the devices below it (not ACPI).
    {"EduSlotPoweredOffWhileComputing", "pc-q35",
     {"-global", "ICH9-LPC.acpi-pci-hotplug-with-bridge-support=off", "-device",
      "pcie-root-port,id=rp1,chassis=1,slot=1", "-device", "edu,bus=rp1"},
     "edu-slot-off", false, "pcie_ports=compat"},
    {"BalloonInflateOfEightMiScatteredPages", "pc-i440fx", {"-device", "virtio-balloon-pci"},
     "balloon-flood:8:scattered", false, "", true},
    // The controller still writes right after the command: the card's
    // blocks go to the disk as asynchronous requests.
    {"SdhciSdmaWriteOfAllBlocks", "pc-q35",
     {"-device", "sdhci-pci,id=sdhc", "-drive", "if=none,id=d0,format=raw,file=@DISK@", "-device",
      "sd-card,drive=d0,bus=sdhc.0"},
     "sdhci-dma-write:65535", true, "", false, {}, "sdhci-busy-after-start", "yes"},
};

struct HostileRun {
    bool go = false;          // the guest began the operation
    bool done = false;        // and said it ended
    bool stuck = false;       // a YMP request had no answer in time
    std::string stuck_on;     // which one
    int answers_during = 0;   // requests answered between GO and DONE
    long max_answer_ms = 0;   // the slowest answer
    int boots = 0;            // ORVIK-KIT-READY lines at the end
    int engine_status = -1;
    std::string serial;
};

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

HostileRun hostile_run(const GuestKit &kit, const HostileCase &c, const std::string &machine)
{
    EngineTestDir tmp("guest-kit-hostile");
    std::string dir = tmp.path;
    std::string disk = dir + "/disk.raw";
    if (c.disk) {
        int fd = open(disk.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    std::vector<std::string> args = {"-m", "512"};
    if (!c.before_start.empty()) {
        args.push_back("-S");
    }
    for (std::string a : c.args) {
        size_t at = a.find("@DISK@");
        if (at != std::string::npos) {
            a.replace(at, 6, disk);
        }
        args.push_back(a);
    }
    GuestKitBoot boot{machine, args, std::string("orvik.check=hostile orvik.hostile=") + c.attack + " " + c.kernel_args};
    boot.no_reboot = false;
    std::string serial_path = dir + "/serial.txt";
    EngineProcess engine(guest_kit_engine_args(kit, boot, serial_path), dir);
    engine.negotiate();
    for (const std::string &r : c.before_start) {
        EXPECT_EQ(engine.request(r), R"({"return": {}})") << r;
    }
    if (!c.before_start.empty()) {
        EXPECT_EQ(engine.request(R"({"execute": "cont"})"), R"({"return": {}})");
    }

    HostileRun run;
    int limit = 600;
    if (const char *s = getenv("ORVIK_GUEST_KIT_LIMIT")) {
        limit = atoi(s) > 0 ? atoi(s) : limit;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    auto read_serial = [&] { guest_kit_read_file(serial_path, &run.serial); };
    auto ask = [&](const char *request) {
        auto start = std::chrono::steady_clock::now();
        bool late = false;
        std::string answer = engine.request_within(request, kAnswerMs, &late);
        long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
        run.max_answer_ms = std::max(run.max_answer_ms, ms);
        if (late || answer.find("\"return\"") == std::string::npos) {
            run.stuck = true;
            run.stuck_on = std::string(request) + " answered " + (late ? "nothing in time" : answer);
            return false;
        }
        return true;
    };
    auto wait_serial = [&](auto &&until) {
        for (;;) {
            read_serial();
            if (until()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline || run.serial.find("ORVIK-KIT-ERROR") != std::string::npos) {
                return false;
            }
            usleep(20000);
        }
    };

    run.go = wait_serial([&] { return run.serial.find("ORVIK-HOSTILE-GO") != std::string::npos; });
    // While the operation runs and after it ended, every request is
    // answered.
    while (run.go && !run.stuck) {
        read_serial();
        bool done = run.serial.find("ORVIK-HOSTILE-DONE") != std::string::npos;
        if (!ask(R"({"execute": "query-status"})")) {
            break;
        }
        if (done) {
            run.done = true;
            break;
        }
        run.answers_during++;
        if (std::chrono::steady_clock::now() > deadline) {
            break;
        }
        usleep(20000);
    }
    if (run.done && ask(R"({"execute": "system_reset"})")) {
        wait_serial([&] { return count_of(run.serial, "ORVIK-KIT-READY") >= 2; });
    }
    read_serial();
    run.boots = count_of(run.serial, "ORVIK-KIT-READY");
    run.engine_status = run.stuck ? engine.kill_now() : engine.quit();
    return run;
}

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class GuestKitHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(GuestKitHostile, EngineAnswersThroughTheAttackAndTheGuestBootsAgain)
{
    const HostileCase &c = GetParam();
    std::string machine = guest_kit_engine_machine(c.family);
    if (machine.empty()) {
        GTEST_SKIP() << "no " << c.family << " board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    HostileRun run = hostile_run(kit, c, machine);
    std::string tail = run.serial.substr(run.serial.size() > 4000 ? run.serial.size() - 4000 : 0);
    ASSERT_TRUE(run.go) << tail;
    EXPECT_FALSE(run.stuck) << run.stuck_on << "\n" << tail;
    EXPECT_TRUE(run.done) << tail;
    EXPECT_EQ(run.boots, 2) << "the guest did not boot again after system_reset\n" << tail;
    EXPECT_EQ(run.engine_status, 0);
    if (c.fact) {
        EXPECT_EQ(guest_facts_parse(run.serial).fact(c.fact), c.fact_value) << tail;
    }
    if (c.long_running) {
        EXPECT_GT(run.answers_during, 0) << "no request came while the operation ran";
    }
    RecordProperty("slowest_answer_ms", std::to_string(run.max_answer_ms));
    RecordProperty("answers_during", std::to_string(run.answers_during));
}

// Saved while the balloon still works through a flood of page numbers, the
// machine finishes the request once restored: the guest gets it back.
TEST(GuestKitHostileMigrate, BalloonRequestInFlightIsDoneAfterTheRestore)
{
    std::string machine = guest_kit_engine_machine("pc-i440fx");
    if (machine.empty()) {
        GTEST_SKIP() << "no pc-i440fx board in this build";
    }
    GUEST_KIT_OR_SKIP(kit);
    EngineTestDir tmp("guest-kit-hostile-migrate");
    GuestKitBoot boot{machine, {"-m", "512", "-device", "virtio-balloon-pci"},
                      "orvik.check=hostile orvik.hostile=balloon-flood:64:scattered"};
    GuestMigrateRun run{tmp.path, "ORVIK-HOSTILE-GO", true, "ORVIK-HOSTILE-DONE"};
    std::string saved;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_save(kit, boot, run, &saved));
    EXPECT_EQ(saved.find("ORVIK-HOSTILE-DONE"), std::string::npos) << "the request ended before the save";
    GuestFacts facts;
    ASSERT_NO_FATAL_FAILURE(guest_migrate_restore(kit, boot, run, &facts));
    EXPECT_NE(facts.fact("balloon-flood-ms"), "");
}

INSTANTIATE_TEST_SUITE_P(Attacks, GuestKitHostile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<HostileCase> &i) { return std::string(i.param.name); });

} // namespace
