// Test support: the test guest ("guest kit") that board tests boot. The
// kit is Debian's kernel and a busybox initramfs whose /init prints
// ORVIK-KIT-READY on ttyS0, runs its checks (the facts of the machine by
// default), prints ORVIK-KIT-DONE and powers off. The guest_kit target
// builds it into <build>/tests/guest-kit/kit/; a test program that boots
// it depends on that target.
//
// A boot runs `orvik __engine` through EngineProcess with the serial port
// in a file, and waits for the marker in what the engine wrote to it: the
// wait is on the file and on the engine's output, and its only limit
// (ORVIK_GUEST_KIT_LIMIT seconds, 600 unless set) guards against a hang.
#pragma once

#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "system/engine_test_util.h"

// Reads the whole file: what it held when opened in one read (disk images
// of tens of MiB are not grown through a string stream), then anything
// written to it since.
inline bool guest_kit_read_file(const std::string &path, std::string *text)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f) {
        return false;
    }
    std::streamoff size = f.tellg();
    f.seekg(0);
    text->assign(size > 0 ? (size_t)size : 0, '\0');
    f.read(text->data(), (std::streamsize)text->size());
    text->resize((size_t)f.gcount());
    f.clear();
    text->append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The kit's files, or why there is none.
struct GuestKit {
    std::string kernel;
    std::string initrd;
    std::string unavailable;
};

// The kit of this build: ORVIK_GUEST_KIT_DIR, else the one in the build
// directory of the executable under test (ORVIK_EXE).
inline GuestKit guest_kit_find()
{
    GuestKit kit;
    std::string dir;
    if (const char *d = getenv("ORVIK_GUEST_KIT_DIR")) {
        dir = d;
    } else if (const char *exe = getenv("ORVIK_EXE")) {
        dir = std::filesystem::path(exe).parent_path().string() + "/tests/guest-kit/kit";
    } else {
        kit.unavailable = "neither ORVIK_GUEST_KIT_DIR nor ORVIK_EXE is set: run the test through ctest";
        return kit;
    }
    std::string reason;
    if (guest_kit_read_file(dir + "/unavailable", &reason)) {
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) {
            reason.pop_back();
        }
        kit.unavailable = reason.empty() ? "the guest kit cannot be built" : reason;
        return kit;
    }
    kit.kernel = dir + "/vmlinuz";
    kit.initrd = dir + "/initramfs.cpio.gz";
    if (access(kit.kernel.c_str(), R_OK) != 0 || access(kit.initrd.c_str(), R_OK) != 0) {
        kit.unavailable = "the guest kit is not built in " + dir + " (build the guest_kit target)";
    }
    return kit;
}

// Declares GuestKit VAR, or skips the test with the reason there is none.
#define GUEST_KIT_OR_SKIP(var)                                                                                         \
    GuestKit var = guest_kit_find();                                                                                   \
    if (!var.unavailable.empty())                                                                                      \
    GTEST_SKIP() << var.unavailable

// The first machine of `-machine help` named FAMILY or FAMILY-*, e.g.
// "pc-i440fx" or "pc-q35"; empty when the engine has none.
inline std::string guest_kit_engine_machine(const std::string &family)
{
    int status = -1;
    std::string out = engine_run_batch({"-machine", "help"}, "", &status);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::string name = line.substr(0, line.find(' '));
        if (name == family || name.rfind(family + "-", 0) == 0) {
            return name;
        }
    }
    return "";
}

// Why SeaBIOS cannot start on MACHINE in this build, empty when it can.
// On Q35 it programs the LPC bridge's PM I/O base (0xB000) and times its
// start-up with the ACPI PM timer there (PMBASE+8), which the ICH9
// power-management device serves: an engine without that device leaves
// the port undecoded (all ones) and SeaBIOS waits forever after its banner.
inline std::string guest_kit_firmware_gap(const std::string &machine)
{
    if (machine.rfind("pc-q35", 0) != 0 && machine != "q35") {
        return "";
    }
    std::string input = "{\"execute\": \"ymp_capabilities\"}\n";
    for (const char *line : {"o /w 0xcf8 0x8000f840", "o /w 0xcfc 0xb001", "o /w 0xcf8 0x8000f844",
                             "o /b 0xcfc 0x80", "i /w 0xb008"}) {
        input += engine_hmp_request(line) + "\n";
    }
    input += "{\"execute\": \"quit\"}\n";
    int status = -1;
    std::string out = engine_run_batch({"-machine", machine, "-S", "-accel", "tcg", "-vga", "none", "-nodefaults",
                                        "-display", "none", "-ymp", "stdio"},
                                       input, &status);
    if (out.find("portl[0xb008] = 0xffffffff") != std::string::npos) {
        return "the Q35 board has no ICH9 power-management device in this build: SeaBIOS waits forever on "
               "its PM timer (PMBASE+8) after the banner";
    }
    return "";
}

struct GuestPciDevice {
    std::string address; // DOMAIN:BUS:DEV.FN
    uint16_t vendor = 0;
    uint16_t device = 0;
    std::vector<uint8_t> config;
};

// What the guest printed on its serial port, read.
struct GuestFacts {
    std::string serial;                                      // all of it, without carriage returns
    bool ready = false;                                      // ORVIK-KIT-READY came
    bool done = false;                                       // ORVIK-KIT-DONE came
    std::map<std::string, std::string> facts;                // ORVIK-FACT name=value
    std::map<std::string, std::vector<std::string>> sections; // ORVIK-BEGIN name .. ORVIK-END name
    std::vector<GuestPciDevice> pci;                         // the "pci" section
    std::vector<std::string> errors;                         // ORVIK-KIT-ERROR lines
    // Of a boot: the engine's output lines, its exit status after quit,
    // and whether the limit ran out before the marker came.
    std::vector<std::string> engine_output;
    int engine_status = -1;
    bool hung = false;

    std::string fact(const std::string &name) const
    {
        auto it = facts.find(name);
        return it == facts.end() ? "" : it->second;
    }

    // The processors the guest runs on (nproc); -1 when not reported.
    int cpu_count() const
    {
        std::string n = fact("nproc");
        return n.empty() || n.find_first_not_of("0123456789") != std::string::npos ? -1 : atoi(n.c_str());
    }

    std::string section_text(const std::string &name) const
    {
        std::string text;
        auto it = sections.find(name);
        if (it != sections.end()) {
            for (const std::string &l : it->second) {
                text += l + "\n";
            }
        }
        return text;
    }

    // The last LINES lines of the serial output and the engine's output,
    // for failure messages.
    std::string tail(size_t lines = 60) const
    {
        size_t pos = serial.size();
        for (size_t n = 0; n <= lines && pos > 0; n++) {
            size_t nl = serial.rfind('\n', pos - 1);
            pos = nl == std::string::npos ? 0 : nl;
        }
        std::string text = "serial output (end):\n" + serial.substr(pos) + "\nengine output:\n";
        for (const std::string &l : engine_output) {
            text += l + "\n";
        }
        return text + "engine exit status: " + std::to_string(engine_status) + (hung ? " (limit reached)" : "");
    }
};

// The devices of a "pci" section: a line "DOMAIN:BUS:DEV.FN VENDOR:DEVICE"
// and hex lines "OFFSET: hh hh ..." per device, devices apart by a blank
// line.
inline std::vector<GuestPciDevice> guest_pci_parse(const std::vector<std::string> &lines)
{
    std::vector<GuestPciDevice> devs;
    GuestPciDevice *cur = nullptr;
    for (const std::string &l : lines) {
        unsigned dom, bus, slot, fn, vendor, device;
        char tail;
        if (sscanf(l.c_str(), "%4x:%2x:%2x.%1u %4x:%4x%c", &dom, &bus, &slot, &fn, &vendor, &device, &tail) == 6) {
            devs.push_back({l.substr(0, l.find(' ')), (uint16_t)vendor, (uint16_t)device, {}});
            cur = &devs.back();
            continue;
        }
        unsigned off;
        int used = 0;
        if (!cur || sscanf(l.c_str(), "%x:%n", &off, &used) != 1 || used == 0 || off >= 4096) {
            cur = l.empty() ? nullptr : cur;
            continue;
        }
        const char *p = l.c_str() + used;
        unsigned byte;
        int n;
        while (off < 4096 && sscanf(p, " %2x%n", &byte, &n) == 1) {
            if (cur->config.size() < off + 1) {
                cur->config.resize(off + 1);
            }
            cur->config[off++] = (uint8_t)byte;
            p += n;
        }
    }
    return devs;
}

inline GuestFacts guest_facts_parse(const std::string &serial)
{
    GuestFacts f;
    for (char c : serial) {
        if (c != '\r') {
            f.serial += c;
        }
    }
    std::istringstream lines(f.serial);
    std::string l;
    std::string section;
    while (std::getline(lines, l)) {
        if (!section.empty()) {
            if (l == "ORVIK-END " + section) {
                section.clear();
            } else {
                f.sections[section].push_back(l);
            }
            continue;
        }
        // Console text of the kernel may stand before a line of the guest.
        size_t at;
        if (l.find("ORVIK-KIT-READY") != std::string::npos) {
            f.ready = true;
        } else if (l.find("ORVIK-KIT-DONE") != std::string::npos) {
            f.done = true;
        } else if ((at = l.find("ORVIK-KIT-ERROR ")) != std::string::npos) {
            f.errors.push_back(l.substr(at + 16));
        } else if ((at = l.find("ORVIK-FACT ")) != std::string::npos) {
            std::string kv = l.substr(at + 11);
            size_t eq = kv.find('=');
            if (eq != std::string::npos) {
                f.facts[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
        } else if ((at = l.find("ORVIK-BEGIN ")) != std::string::npos) {
            section = l.substr(at + 12);
            f.sections[section];
        }
    }
    auto pci = f.sections.find("pci");
    if (pci != f.sections.end()) {
        f.pci = guest_pci_parse(pci->second);
    }
    return f;
}

// The host's `lspci -F FILE OPTIONS` over the guest's "pci" section: the
// devices decoded from their configuration space.
inline std::string guest_kit_lspci(const GuestFacts &f, const std::string &options)
{
    char path[] = "/tmp/guest-kit-pci-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    std::string text = f.section_text("pci");
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    std::string out;
    FILE *p = popen(("lspci -F " + std::string(path) + " " + options + " 2>&1").c_str(), "r");
    EXPECT_NE(p, nullptr) << "lspci (pciutils) is needed";
    if (p) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        pclose(p);
    }
    unlink(path);
    return out;
}

// One boot of the kit.
struct GuestKitBoot {
    std::string machine;                  // the -machine value
    std::vector<std::string> engine_args; // further options of the engine (-smp, -m, -accel, ...)
    std::string append;                   // added to the kernel command line (orvik.check=...)
    std::string marker = "ORVIK-KIT-DONE"; // empty: wait for the engine to end
    // YMP requests sent once the serial port or a line of the engine's
    // output (an event) shows their text, in order (input the guest waits
    // for).
    std::vector<std::pair<std::string, std::string>> requests_after;
    // Called whenever the serial output grew, with all of it so far and the
    // engine (a test that acts while the guest runs: monitor commands,
    // connections the guest waits for).
    std::function<void(const std::string &serial, EngineProcess &engine)> on_serial;
    // The boot also ends at the first event of this name (its engine
    // output line is kept): the protocol is then negotiated at the start.
    std::string until_event;
    // YMP requests sent once the boot ended (marker or event) and before
    // the engine quits; their answers join the engine's output lines.
    std::vector<std::string> requests_at_end;
    bool no_reboot = true; // -no-reboot: a guest reset ends the engine
};

// The engine options of a boot of KIT as BOOT says, its serial port in
// the file SERIAL_PATH.
inline std::vector<std::string> guest_kit_engine_args(const GuestKit &kit, const GuestKitBoot &boot,
                                                      const std::string &serial_path)
{
    std::vector<std::string> args = {"-machine", boot.machine, "-kernel", kit.kernel, "-initrd", kit.initrd,
                                     "-append", "console=ttyS0,115200 panic=-1 " + boot.append,
                                     "-serial", "file:" + serial_path, "-display", "none", "-nodefaults",
                                     "-ymp", "stdio"};
    if (boot.no_reboot) {
        args.push_back("-no-reboot");
    }
    args.insert(args.end(), boot.engine_args.begin(), boot.engine_args.end());
    return args;
}

// Follows a serial file that an engine writes: wait() returns once the
// file holds TEXT (true), or the engine ended or the guard limit ran out
// (false). Engine output that comes meanwhile (events) is dropped.
class GuestSerialFollower {
public:
    GuestSerialFollower(const std::string &dir, const std::string &path) : path_(path)
    {
        watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        EXPECT_GE(watch_, 0);
        EXPECT_GE(inotify_add_watch(watch_, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE), 0);
    }
    ~GuestSerialFollower() { close(watch_); }

    bool wait(EngineProcess &engine, const std::string &text)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(600);
        for (;;) {
            guest_kit_read_file(path_, &text_);
            if (text_.find(text) != std::string::npos) {
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            struct pollfd fds[2] = {{watch_, POLLIN, 0}, {engine.output_fd(), POLLIN, 0}};
            if (poll(fds, 2, (int)left.count()) < 0 && errno != EINTR) {
                return false;
            }
            char events[4096];
            while (read(watch_, events, sizeof(events)) > 0) {
            }
            if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && engine.line().empty()) {
                guest_kit_read_file(path_, &text_);
                return text_.find(text) != std::string::npos;
            }
        }
    }

    const std::string &text() const { return text_; }

private:
    std::string path_;
    std::string text_;
    int watch_ = -1;
};

// Boots KIT as BOOT says until the marker is on the serial port, the
// engine ends or the limit runs out; quits the engine and returns what the
// guest printed.
inline GuestFacts guest_kit_boot(const GuestKit &kit, const GuestKitBoot &boot)
{
    int limit = 600;
    if (const char *s = getenv("ORVIK_GUEST_KIT_LIMIT")) {
        limit = atoi(s) > 0 ? atoi(s) : limit;
    }
    EngineTestDir tmp("guest-kit-boot");
    std::string dir = tmp.path;
    std::string serial_path = dir + "/serial.txt";
    // Writes to the serial file wake the wait.
    int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    EXPECT_GE(inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE), 0);

    std::vector<std::string> args = guest_kit_engine_args(kit, boot, serial_path);

    std::string serial;
    std::vector<std::string> output;
    bool hung = false;
    int status;
    {
        EngineProcess engine(args, dir);
        auto read_serial = [&] {
            int fd = open(serial_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                return;
            }
            char buf[65536];
            ssize_t n;
            while ((n = pread(fd, buf, sizeof(buf), (off_t)serial.size())) > 0) {
                serial.append(buf, (size_t)n);
            }
            close(fd);
        };
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
        bool ended = false;
        bool negotiated = false;
        auto negotiate = [&] {
            if (!negotiated) {
                engine.send(R"({"execute": "ymp_capabilities"})");
                negotiated = true;
            }
        };
        if (!boot.until_event.empty()) {
            negotiate();
        }
        size_t next_request = 0;
        size_t seen = 0;
        bool event_seen = false;
        for (;;) {
            read_serial();
            if (boot.on_serial && serial.size() != seen) {
                seen = serial.size();
                boot.on_serial(serial, engine);
            }
            auto shown = [&](const std::string &text) {
                if (serial.find(text) != std::string::npos) {
                    return true;
                }
                for (const std::string &l : output) {
                    if (l.find(text) != std::string::npos) {
                        return true;
                    }
                }
                return false;
            };
            while (next_request < boot.requests_after.size() && shown(boot.requests_after[next_request].first)) {
                negotiate();
                engine.send(boot.requests_after[next_request++].second);
            }
            if ((!boot.marker.empty() && serial.find(boot.marker) != std::string::npos) || ended || event_seen) {
                break;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                hung = true;
                break;
            }
            struct pollfd fds[2] = {{watch, POLLIN, 0}, {engine.output_fd(), POLLIN, 0}};
            if (poll(fds, 2, (int)std::min<long long>(left.count(), INT_MAX)) < 0 && errno != EINTR) {
                ADD_FAILURE() << "poll: " << strerror(errno);
                break;
            }
            if (fds[0].revents & POLLIN) {
                char events[4096];
                while (read(watch, events, sizeof(events)) > 0) {
                }
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                // Every whole line read: events that came together (a
                // WATCHDOG and its STOP) must not wait in the buffer for a
                // wake-up that never comes.
                do {
                    std::string l = engine.line();
                    if (l.empty()) {
                        ended = true;
                        break;
                    }
                    output.push_back(l);
                    if (!boot.until_event.empty() &&
                        l.find("\"event\": \"" + boot.until_event + "\"") != std::string::npos) {
                        event_seen = true;
                    }
                } while (engine.has_line());
            }
        }
        if (!ended && !negotiated) {
            // The protocol takes the closing quit only once the
            // capabilities are negotiated. Its answer is read here, or the
            // first request at the end would take it for its own.
            if (boot.requests_at_end.empty()) {
                engine.send(R"({"execute": "ymp_capabilities"})");
            } else {
                engine.request(R"({"execute": "ymp_capabilities"})");
            }
        }
        for (size_t i = 0; !ended && i < boot.requests_at_end.size(); i++) {
            output.push_back(engine.request(boot.requests_at_end[i]));
        }
        status = engine.quit();
        read_serial();
    }
    close(watch);

    GuestFacts f = guest_facts_parse(serial);
    f.engine_output = output;
    f.engine_status = status;
    f.hung = hung;
    return f;
}
