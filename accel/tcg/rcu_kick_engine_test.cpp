// A vCPU that spins in guest code sits inside the read-side section of the
// execution loop; a grace period (here the one a failed device_add waits
// for before it answers) must still end: the RCU thread kicks the vCPU out
// through its force-quiescence notifier. Without the kick the command
// never answers and the test runs into its time limit.
#include <filesystem>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string run_engine(const std::string &dir, const std::string &options)
{
    const char *exe = getenv("ORVIK_EXE");
    EXPECT_NE(exe, nullptr);
    if (!exe) {
        return "";
    }
    std::string input = dir + "/in";
    FILE *f = fopen(input.c_str(), "w");
    EXPECT_NE(f, nullptr);
    fputs("{\"execute\":\"ymp_capabilities\"}\n"
          "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"no-such-device\"},\"id\":1}\n"
          "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"no-such-device\"},\"id\":2}\n"
          "{\"execute\":\"quit\"}\n",
          f);
    fclose(f);
    std::string cmd = std::string(exe) + " __engine --resource-dir " + dir + " -- " + options +
                      " -ymp stdio < " + input + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    if (p) {
        pclose(p);
    }
    return out;
}

TEST(TcgForceRcu, AGracePeriodEndsWhileTheGuestSpins)
{
    for (const char *thread : {"single", "multi"}) {
        char dir[] = "/tmp/orvik-rcu-kick-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Firmware of one instruction loop at the reset vector: cli; jmp $.
        std::vector<uint8_t> bios(65536, 0xf4);
        bios[0xfff0] = 0xfa;
        bios[0xfff1] = 0xeb;
        bios[0xfff2] = 0xfe;
        std::string bios_path = std::string(dir) + "/spin.bin";
        FILE *b = fopen(bios_path.c_str(), "wb");
        ASSERT_NE(b, nullptr);
        fwrite(bios.data(), 1, bios.size(), b);
        fclose(b);
        std::string out = run_engine(dir, std::string("-machine pc -nodefaults -display none "
                                                      "-accel tcg,thread=") +
                                              thread + " -bios " + bios_path);
        EXPECT_NE(out.find("\"id\": 1"), std::string::npos) << thread << "\n" << out;
        EXPECT_NE(out.find("\"id\": 2"), std::string::npos) << thread << "\n" << out;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
