// Support for the PC benchmarks that run firmware images of our own
// (pc-guests/*.asm) under the translator: a scratch directory per
// benchmark, and one run of the engine on an image, timed whole, whose
// checks report a failure with an 'E' on the debug port (0x402).
#pragma once

#include <stdio.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/guest-kit/guest_kit.h"

inline double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A temporary directory for the runs of one benchmark, removed with it
// (PATH empty when it could not be made).
struct BenchDir {
    std::string path;
    BenchDir()
    {
        char tmpl[] = "/tmp/pc-bench-XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
        }
    }
    ~BenchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The firmware image at PATH, empty unless it is the 64 KiB the board maps.
inline std::vector<char> bench_firmware_image(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() != 0x10000) {
        image.clear();
    }
    return image;
}

// Runs the engine with IMAGE (written to DIR/NAME) as its firmware, ARGS
// (machine, memory) before the debug port's options and DEVICES after
// them; YMP_INPUT, when
// not empty, is fed to the machine protocol of an engine started stopped
// (-S). The wall time of the whole run in seconds, negative on failure
// (the engine's exit status, or a check of the image that failed on its
// debug port); CPU_S, when given, gets the engine's processor time.
inline double bench_run_firmware(const std::vector<char> &image, const std::string &dir, const std::string &name,
                                 std::vector<std::string> args, const std::vector<std::string> &devices,
                                 const std::string &ymp_input = "",
                                 double *cpu_s = nullptr, double *user_s = nullptr)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(image.data(), (std::streamsize)image.size());
    std::string debug = dir + "/debug.txt";
    std::filesystem::remove(debug);
    args.insert(args.end(), {"-accel", "tcg", "-bios", path, "-display", "none", "-nodefaults", "-vga", "none",
                             "-no-reboot", "-chardev", "file,id=dbg,path=" + debug, "-device",
                             "isa-debugcon,iobase=0x402,chardev=dbg"});
    args.insert(args.end(), devices.begin(), devices.end());
    if (!ymp_input.empty()) {
        args.insert(args.end(), {"-S", "-ymp", "stdio"});
    }
    auto cpu = [](bool user_only) {
        struct rusage ru {};
        getrusage(RUSAGE_CHILDREN, &ru);
        double user = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6;
        return user_only ? user : user + (double)ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
    };
    int status = -1;
    double c0 = cpu(false), u0 = cpu(true);
    auto t0 = std::chrono::steady_clock::now();
    engine_run_batch(args, ymp_input, &status);
    double t = seconds_since(t0);
    if (cpu_s) {
        *cpu_s = cpu(false) - c0;
    }
    if (user_s) {
        *user_s = cpu(true) - u0;
    }
    std::ifstream dbg(debug);
    std::string said((std::istreambuf_iterator<char>(dbg)), std::istreambuf_iterator<char>());
    if (said.find('E') != std::string::npos) {
        fprintf(stderr, "firmware check failed: %s\n", said.c_str());
        return -1;
    }
    if (status != 0) {
        fprintf(stderr, "the engine ended with status %d\n", status);
        return -1;
    }
    return t;
}
