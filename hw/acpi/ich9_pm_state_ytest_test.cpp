// The ICH9 PM block's saved state ("ich9_pm" in the LPC bridge's record):
// a Q35 engine under the test protocol sets the memory hot-plug block's
// selector and a DIMM's _OST values and PM1 enable bits, saves to a file,
// and a second engine loading the file shows them again.
#include <gtest/gtest.h>

#include <string>

#include "system/ytest_engine_util.h"

namespace {

enum { MHP = 0x0A00, PMBASE = 0x0600 };

class Ich9PmStateYtest : public YtestEngineFixture {
protected:
    int ymp_ = -1;

    void TearDown() override
    {
        if (ymp_ >= 0) close(ymp_);
        YtestEngineFixture::TearDown();
    }

    std::vector<std::string> args(const std::vector<std::string> &extra)
    {
        std::vector<std::string> a = {"-machine", "q35", "-vga", "none", "-nodefaults", "-accel", "ytest", "-m",
                                      "256M,slots=2,maxmem=2G", "-object", "memory-backend-ram,id=m1,size=128M",
                                      "-device", "pc-dimm,id=d1,memdev=m1,slot=1", "-ymp",
                                      "unix:" + dir_ + "/ymp.sock,server=on,wait=off"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::string ymp_line()
    {
        std::string line;
        char c;
        while (read(ymp_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    // One command's answer line (events before it are skipped).
    std::string ymp(const std::string &request)
    {
        std::string out = request + "\n";
        EXPECT_EQ(write(ymp_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string line = ymp_line();
            if (line.empty() || line.find("\"event\"") == std::string::npos) return line;
        }
    }

    void ymp_connect()
    {
        ymp_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(ymp_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, (dir_ + "/ymp.sock").c_str());
        ASSERT_EQ(connect(ymp_, (sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_NE(ymp_line().find("YMP"), std::string::npos);
        ymp("{\"execute\": \"ymp_capabilities\"}");
    }

    // Asks until the answer holds TEXT (the engine's own progress, no clock).
    std::string ymp_until(const std::string &request, const std::string &text)
    {
        for (;;) {
            std::string r = ymp(request);
            if (r.empty() || r.find(text) != std::string::npos || r.find("\"failed\"") != std::string::npos) {
                return r;
            }
        }
    }

    uint32_t in(const char *op, unsigned port)
    {
        std::string r = cmd(std::string(op) + " " + std::to_string(port));
        EXPECT_EQ(r.rfind("OK ", 0), 0u) << r;
        return (uint32_t)strtoull(r.c_str() + 3, nullptr, 0);
    }
    void out(const char *op, unsigned port, uint32_t v)
    {
        EXPECT_EQ(cmd(std::string(op) + " " + std::to_string(port) + " " + std::to_string(v)), "OK");
    }

    void stop_engine()
    {
        close(ymp_);
        ymp_ = -1;
        close(conn_);
        conn_ = -1;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        close(err_fd_);
        err_fd_ = -1;
        unlink((dir_ + "/ymp.sock").c_str());
    }
};

TEST_F(Ich9PmStateYtest, MemoryHotplugAndPm1SurviveSaveAndLoad)
{
    const std::string state = dir_ + "/state";
    ASSERT_TRUE(start(args({}))) << errors_;
    // PMBASE at 0x600, enabled through ACPI_CNTL.
    out("outl", 0xCF8, 0x8000F840);
    out("outl", 0xCFC, PMBASE | 1);
    out("outl", 0xCF8, 0x8000F844);
    out("outb", 0xCFC, 0x80);
    out("outw", PMBASE + 2, 0x0120);  // PM1 enable: power button, RTC
    out("outl", MHP, 1);
    out("outl", MHP + 4, 0x3);        // _OST event: eject request
    out("outl", MHP + 8, 0x84);       // _OST status
    ymp_connect();
    std::string r = ymp("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"file:" + state + "\"}}");
    EXPECT_NE(r.find("\"return\""), std::string::npos) << r;
    r = ymp_until("{\"execute\": \"query-migrate\"}", "\"completed\"");
    ASSERT_NE(r.find("\"completed\""), std::string::npos) << r;
    stop_engine();

    ASSERT_TRUE(start(args({"-incoming", "file:" + state}))) << errors_;
    ymp_connect();
    do {
        r = ymp("{\"execute\": \"query-status\"}");
    } while (!r.empty() && r.find("\"inmigrate\"") != std::string::npos);
    ASSERT_NE(r.find("\"status\""), std::string::npos) << r;
    // The selector came back: slot 1's flags without selecting it again.
    EXPECT_EQ(in("inb", MHP + 0x14), 0x01u);
    EXPECT_EQ(in("inw", PMBASE + 2), 0x0120u);
    r = ymp("{\"execute\": \"query-acpi-ospm-status\"}");
    EXPECT_NE(r.find("\"source\": 3"), std::string::npos) << r;
    EXPECT_NE(r.find("\"status\": 132"), std::string::npos) << r;
}

} // namespace
