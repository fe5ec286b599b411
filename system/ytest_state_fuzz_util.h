// Test support: saved states as outside input. A machine saved under the
// test protocol is changed at seeded random places inside chosen sections
// (state_fuzz::mutate) and a fresh engine loads the result
// (StateFuzzFixture::load_and_drive): it must refuse the load (a clean
// exit with an error) or load it and keep answering while its clock runs
// and the device is driven. A crash, a sanitizer report or a hang fails.
#pragma once

#include <signal.h>

#include <fstream>
#include <iterator>
#include <random>
#include <utility>

#include "system/ytest_migrate_util.h"

namespace state_fuzz {

inline uint32_t be32(const std::string &b, size_t o)
{
    return (uint8_t)b[o] << 24 | (uint8_t)b[o + 1] << 16 | (uint8_t)b[o + 2] << 8 | (uint8_t)b[o + 3];
}

// The payload [*from, *to) of the full section whose id string ends with
// NAME (after a "/" or alone): its header is type 4, the section id, the
// counted id string, instance and version; the footer is 0x7e and the id.
inline bool find_section(const std::string &s, const std::string &name, size_t *from, size_t *to)
{
    for (size_t i = 0; i + 6 + name.size() + 8 < s.size(); i++) {
        if (s[i] != 0x04) continue;
        size_t len = (uint8_t)s[i + 5];
        if (len < name.size() || i + 6 + len + 8 > s.size()) continue;
        std::string id = s.substr(i + 6, len);
        if (id != name && (id.size() <= name.size() || id.compare(id.size() - name.size() - 1, std::string::npos,
                                                                  "/" + name) != 0)) {
            continue;
        }
        std::string footer = std::string(1, '\x7e') + s.substr(i + 1, 4);
        size_t start = i + 6 + len + 8, end = s.find(footer, start);
        if (end == std::string::npos) return false;
        *from = start;
        *to = end;
        return true;
    }
    return false;
}

// Seeded changes inside the payloads [from, to) of SPANS: random bytes,
// and 32-bit values at the edges of what registers and positions hold.
inline std::string mutate(const std::string &base, const std::vector<std::pair<size_t, size_t>> &spans,
                          uint32_t seed)
{
    std::mt19937 rng(seed);
    std::string s = base;
    static const uint32_t kEdges[] = {0, 1, 0xff, 0x100, 0x10, 0x7fff, 0x8000, 0xffff, 0x10000,
                                      0x7fffffff, 0x80000000u, 0xfffffffeu, 0xffffffffu};
    int changes = 1 + (int)(rng() % 6);
    for (int k = 0; k < changes; k++) {
        const auto &span = spans[rng() % spans.size()];
        size_t len = span.second - span.first;
        if (!len) continue;
        size_t at = span.first + rng() % len;
        if (rng() % 2 && at + 4 <= span.second) {
            uint32_t v = kEdges[rng() % (sizeof kEdges / sizeof kEdges[0])];
            for (int i = 0; i < 4; i++) s[at + i] = (char)(v >> (24 - 8 * i));
        } else {
            s[at] = (char)rng();
        }
    }
    return s;
}

}  // namespace state_fuzz

class StateFuzzFixture : public YtestMigrateFixture {
protected:
    // Connects to the machine protocol of an engine that may already have
    // ended (it refused the load); false then.
    bool try_ymp_connect()
    {
        close_ymp();
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof sa.sun_path, "%s/ymp.sock", dir_.c_str());
        if (fd < 0 || ::connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            if (fd >= 0) ::close(fd);
            return false;
        }
        ymp_client_.fd = fd;
        if (ymp_client_.line().find("YMP") == std::string::npos) return false;
        return ymp("{\"execute\": \"ymp_capabilities\"}").find("\"return\"") != std::string::npos;
    }

    // The saved stream in FILE.
    static std::string read_file(const std::string &file)
    {
        std::ifstream f(file, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), {});
    }

    // Loads STREAM in a fresh engine started with ARGS (which include
    // ymp_args()); once loaded, runs its clock and sends it the test-protocol
    // lines DRIVE, each of which must be answered with "OK". A failure
    // message, or the empty string when the engine refused the load or ran
    // it cleanly.
    std::string load_and_drive(const std::string &stream, std::vector<std::string> args,
                               const std::vector<std::string> &drive)
    {
        std::string path = dir_ + "/fuzz.state";
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << stream;
        }
        errors_.clear();
        args.insert(args.end(), {"-incoming", "file:" + path});
        bool connected = start(args);
        bool loaded = false;
        if (connected && try_ymp_connect()) {
            std::string r;
            do {
                r = ymp("{\"execute\": \"query-status\"}");
            } while (r.find("\"inmigrate\"") != std::string::npos);
            // The run state may leave "inmigrate" before the incoming
            // migration reports its end: ask until it does.
            while (r.find("\"status\"") != std::string::npos) {
                r = ymp("{\"execute\": \"query-migrate\"}");
                if (r.find("\"completed\"") != std::string::npos || r.find("\"failed\"") != std::string::npos) break;
            }
            loaded = r.find("\"completed\"") != std::string::npos;
        }
        int status;
        last_loaded_ = loaded;
        if (loaded) {
            for (int i = 0; i < 10; i++) {
                std::string reply = cmd("clock_step 10000000");
                if (reply.rfind("OK", 0) != 0) return "clock_step: " + reply;
            }
            for (const std::string &line : drive) {
                std::string reply = cmd(line);
                if (reply.rfind("OK", 0) != 0) return line + ": " + reply;
            }
            close_ymp();
            status = end_engine(SIGTERM);
        } else {
            close_ymp();
            status = end_engine(connected ? 0 : SIGKILL);
        }
        unlink((dir_ + "/ymp.sock").c_str());
        if (errors_.find("Sanitizer") != std::string::npos || errors_.find("runtime error") != std::string::npos) {
            return "sanitizer report:\n" + errors_;
        }
        if (status > 128 && status != 128 + SIGTERM && status != 128 + SIGKILL) {
            return "engine ended by signal " + std::to_string(status - 128) + "\n" + errors_;
        }
        return "";
    }

    // Whether the last load_and_drive() loaded its stream (else the engine
    // refused it).
    bool last_loaded_ = false;
};
