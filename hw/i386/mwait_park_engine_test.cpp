// A vCPU parked in MWAIT sleeps: guests/mwait_park.asm starts a second vCPU
// that parks in MONITOR/MWAIT on a line, then on another line until an
// interrupt. While parked, the second vCPU's thread must use next to no
// host CPU; a write to its line and an interrupt from the first vCPU must
// each wake it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "system/engine_test_util.h"

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Clock ticks (user + system) the thread named NAME of process PID used,
// or -1 when there is no such thread.
long thread_ticks(pid_t pid, const std::string &name)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d) {
        return -1;
    }
    long ticks = -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') {
            continue;
        }
        std::string comm = read_file(dir + "/" + e->d_name + "/comm");
        if (comm != name + "\n") {
            continue;
        }
        std::string stat = read_file(dir + "/" + e->d_name + "/stat");
        size_t close = stat.rfind(')');
        std::istringstream fields(stat.substr(close + 2));
        std::string f;
        long utime = 0, stime = 0;
        // Fields 3.. after the name: utime is the 14th field, stime the 15th.
        for (int i = 3; i <= 15 && fields >> f; i++) {
            if (i == 14) utime = std::stol(f);
            if (i == 15) stime = std::stol(f);
        }
        ticks = utime + stime;
    }
    closedir(d);
    return ticks;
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
// the debug console holds WANT.
bool wait_for_log(EngineProcess &e, const std::string &log, const std::string &want)
{
    for (int i = 0; i < 200000; i++) {
        if (read_file(log).find(want) != std::string::npos) {
            return true;
        }
        e.hmp("info status");
    }
    return false;
}

TEST(MwaitParkEngine, AParkedVcpuSleepsAndAWriteOrAnInterruptWakesIt)
{
    for (const char *machine : {"pc,acpi=off", "q35"}) {
        SCOPED_TRACE(machine);
        EngineTestDir tmp("orvik-mwait");
        const std::string log = tmp.path + "/debugcon.bin";
        const std::string serial = tmp.path + "/serial.sock";
        EngineProcess e({"-machine", machine, "-accel", "tcg", "-cpu", "max", "-m", "32", "-smp", "2", "-bios",
                         std::string(HW_I386_GUEST_DIR) + "/mwait_park.bin", "-display", "none", "-nodefaults",
                         "-chardev", "file,id=d,path=" + log, "-device", "isa-debugcon,iobase=0x402,chardev=d",
                         "-serial", "unix:" + serial + ",server=on,wait=off", "-ymp", "stdio"});
        e.negotiate();
        int s = connect_unix(serial);
        ASSERT_GE(s, 0) << serial;
        ASSERT_TRUE(wait_for_log(e, log, "BP")) << read_file(log);

        // Parked: over a second of the host's time, the thread of the second
        // vCPU may use a twentieth of a core at most (one that spins uses
        // all it can get).
        long hz = sysconf(_SC_CLK_TCK);
        long before = thread_ticks(e.pid(), "CPU 1/TCG");
        ASSERT_GE(before, 0);
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        long used = thread_ticks(e.pid(), "CPU 1/TCG") - before;
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT((double)used / (double)hz, 0.05 * wall) << used << " ticks in " << wall << " s";
        EXPECT_EQ(read_file(log), "BP");

        ASSERT_EQ(write(s, "w", 1), 1);
        ASSERT_TRUE(wait_for_log(e, log, "BPWQ")) << read_file(log);
        ASSERT_EQ(write(s, "i", 1), 1);
        ASSERT_TRUE(wait_for_log(e, log, "BPWQI")) << read_file(log);
        EXPECT_EQ(read_file(log), "BPWQI");
        close(s);
    }
}

}  // namespace
