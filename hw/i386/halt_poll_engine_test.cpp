// Two vCPUs that wake each other from HLT: guests/halt_pingpong.asm plays
// 40,000 rounds of an IPI to a halted vCPU and one back, half of them
// before and half after the machine is stopped and continued while the
// second vCPU halts. Every interrupt must wake the vCPU it was sent to,
// whether the halted vCPU watches for a kick (the default) or sleeps at
// once (ORVIK_TCG_HALT_POLL=0).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "system/engine_test_util.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

int connect_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Asks the engine (a request answered means the vCPUs ran meanwhile) until
// the debug console holds WANT or a round of the guest went wrong.
bool wait_for_log(EngineProcess &e, const std::string &log, const std::string &want)
{
    for (int i = 0; i < 400000; i++) {
        std::string text = read_file(log);
        if (text.find(want) != std::string::npos) {
            return true;
        }
        if (text.find('X') != std::string::npos) {
            return false;
        }
        e.hmp("info status");
    }
    return false;
}

class HaltPollEngine : public ::testing::TestWithParam<const char *> {
protected:
    void TearDown() override { unsetenv("ORVIK_TCG_HALT_POLL"); }
};

TEST_P(HaltPollEngine, EveryIpiWakesTheHaltedVcpu)
{
    setenv("ORVIK_TCG_HALT_POLL", GetParam(), 1);
    for (const char *machine : {"pc,acpi=off", "q35"}) {
        SCOPED_TRACE(machine);
        EngineTestDir tmp("orvik-halt-poll");
        const std::string log = tmp.path + "/debugcon.bin";
        const std::string serial = tmp.path + "/serial.sock";
        EngineProcess e({"-machine", machine, "-accel", "tcg", "-cpu", "max", "-m", "32", "-smp", "2", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/halt_pingpong.bin", "-display", "none", "-nodefaults",
                         "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
                         "-serial", "unix:" + serial + ",server=on,wait=off", "-ymp", "stdio"});
        e.negotiate();
        int s = connect_unix(serial);
        ASSERT_GE(s, 0) << serial;
        ASSERT_TRUE(wait_for_log(e, log, "BRH")) << read_file(log);

        // The second vCPU halts with nothing to wake it while the machine
        // stops and goes on.
        e.hmp("stop");
        e.hmp("info status");
        e.hmp("cont");
        ASSERT_EQ(write(s, "g", 1), 1);
        ASSERT_TRUE(wait_for_log(e, log, "BRHD")) << read_file(log);
        EXPECT_EQ(read_file(log), "BRHD");
        close(s);
    }
}

INSTANTIATE_TEST_SUITE_P(Switch, HaltPollEngine, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                             return std::string(info.param[0] == '1' ? "Polling" : "SleepAtOnce");
                         });

}  // namespace
