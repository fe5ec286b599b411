// The Q35 board as the engine runs it: it starts under the test accelerator,
// answers the machine protocol, and its host bridge and LPC bridge answer
// configuration reads through 0xCF8/0xCFC and through the MMCONFIG window
// once firmware enables it; bad board options end the engine with their
// message.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::vector<std::string> kQ35 = {"-machine", "pc-q35-11.1,i8042=off,vmport=off,smbus=off,sata=off",
                                       "-vga", "none", "-nodefaults", "-accel", "ytest", "-m", "256"};

class Q35Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvik-q35-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        sock_path_ = dir_ + "/ytest.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listen_fd_, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, sock_path_.c_str());
        ASSERT_EQ(bind(listen_fd_, (sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(listen_fd_, 1), 0);
    }

    void TearDown() override
    {
        if (conn_ >= 0) close(conn_);
        if (pid_ > 0) {
            // Our own child, not yet reaped.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_fd_ >= 0) close(out_fd_);
        close(listen_fd_);
        unlink(sock_path_.c_str());
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Starts the engine with `input` on its standard input; true once it
    // connected to the test socket, false when it ended first.
    bool start(const std::vector<std::string> &args, const std::string &input = "")
    {
        const char *exe = getenv("ORVIK_EXE");
        if (!exe) {
            ADD_FAILURE() << "ORVIK_EXE is not set";
            return false;
        }
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir_ + "/res", "--"};
        words.insert(words.end(), args.begin(), args.end());
        for (const char *w : {"-ytest", "", "-ytest-log", "/dev/null"}) words.push_back(w);
        words[words.size() - 3] = "unix:" + sock_path_;
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) return false;
        EXPECT_EQ(write(in[1], input.data(), input.size()), (ssize_t)input.size());
        close(in[1]);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            execv(exe, argv.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        out_fd_ = out[0];
        for (;;) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {out_fd_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[0].revents & POLLIN) {
                conn_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                return conn_ >= 0;
            }
            if (fds[1].revents & (POLLIN | POLLHUP)) {
                char buf[4096];
                ssize_t n = read(out_fd_, buf, sizeof(buf));
                if (n <= 0) return false;
                output_.append(buf, n);
            }
        }
    }

    // Reads the engine's output until it holds `text`.
    bool wait_output(const std::string &text)
    {
        while (output_.find(text) == std::string::npos) {
            char buf[4096];
            ssize_t n = read(out_fd_, buf, sizeof(buf));
            if (n <= 0) return false;
            output_.append(buf, n);
        }
        return true;
    }

    // The exit status of an engine that ended.
    int exit_status()
    {
        char buf[4096];
        for (ssize_t n; (n = read(out_fd_, buf, sizeof(buf))) > 0;) output_.append(buf, n);
        int status = 0;
        EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string cmd(const std::string &line)
    {
        std::string out = line + "\n";
        EXPECT_EQ(write(conn_, out.data(), out.size()), (ssize_t)out.size());
        for (;;) {
            std::string reply;
            for (char c; read(conn_, &c, 1) == 1 && c != '\n';) reply += c;
            // Interrupt lines may come between replies.
            if (reply.rfind("IRQ", 0) != 0) return reply;
        }
    }

    std::string cfg_read(uint32_t addr)
    {
        char line[64];
        snprintf(line, sizeof(line), "outl 0xcf8 0x%08x", addr);
        EXPECT_EQ(cmd(line), "OK");
        return cmd("inl 0xcfc");
    }

    std::string dir_, sock_path_, output_;
    int listen_fd_ = -1, conn_ = -1, out_fd_ = -1;
    pid_t pid_ = -1;
};

TEST_F(Q35Engine, StartsAndAnswersWithTheChipsetIds)
{
    std::vector<std::string> args = kQ35;
    args.push_back("-ymp");
    args.push_back("stdio");
    ASSERT_TRUE(start(args, "{\"execute\": \"ymp_capabilities\"}\n"
                            "{\"execute\": \"query-status\"}\n"))
        << output_;
    ASSERT_TRUE(wait_output("\"status\"")) << output_;

    struct Case {
        uint32_t addr;
        const char *reply;
    } cases[] = {
        {0x80000000, "OK 0x29c08086"},  // 00:00.0 MCH
        {0x80000008, "OK 0x6000000"},  // host bridge class, revision 0
        {0x8000F800, "OK 0x29188086"},  // 00:1f.0 LPC
        {0x8000F808, "OK 0x6010002"},  // ISA bridge class, revision 2
        {0x8000F860, "OK 0x80808080"},  // PIRQA..D routes off
        {0x8000FA00, "OK 0xffffffff"},  // 00:1f.2: no AHCI with sata=off
        {0x8000FB00, "OK 0xffffffff"},  // 00:1f.3: no SMBus with smbus=off
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cfg_read(c.addr), c.reply) << std::hex << c.addr;
    }

    // Firmware enables MMCONFIG at 0xB0000000: the same functions by address.
    EXPECT_EQ(cmd("outl 0xcf8 0x80000060"), "OK");
    EXPECT_EQ(cmd("outl 0xcfc 0xb0000001"), "OK");
    EXPECT_EQ(cmd("readl 0xb0000000"), "OK 0x0000000029c08086");
    EXPECT_EQ(cmd("readl 0xb00f8000"), "OK 0x0000000029188086");
}

TEST_F(Q35Engine, RamSplitsAtFourGiB)
{
    const struct {
        const char *ram;
        const char *limit;  // max-ram-below-4g, null: unset
        uint64_t below, above;
        bool warns;
    } cases[] = {
        {"2G", nullptr, 0x80000000, 0, false},
        {"2560M", nullptr, 0xA0000000, 0, false},
        {"2816M", nullptr, 0x80000000, 0x30000000, false},
        {"3G", nullptr, 0x80000000, 0x40000000, false},
        {"4G", "1536M", 0x60000000, 0xA0000000, true},
        {"3G", "1536M", 0x60000000, 0x60000000, false},
        {"4G", "3584M", 0x80000000, 0x80000000, false},
    };
    for (const auto &c : cases) {
        std::string machine = kQ35[1];
        if (c.limit) machine += std::string(",max-ram-below-4g=") + c.limit;
        std::vector<std::string> args = kQ35;
        args[1] = machine;
        args[args.size() - 1] = c.ram;
        output_.clear();
        ASSERT_TRUE(start(args)) << output_;
        std::string name = std::string(c.ram) + " " + (c.limit ? c.limit : "");
        // RAM keeps what is written; the PCI hole and the space above the
        // RAM do not.
        auto is_ram = [&](uint64_t addr) {
            char line[80];
            snprintf(line, sizeof(line), "writel 0x%llx 0x5aa5c33c", (unsigned long long)addr);
            cmd(line);
            snprintf(line, sizeof(line), "readl 0x%llx", (unsigned long long)addr);
            return cmd(line) == "OK 0x000000005aa5c33c";
        };
        EXPECT_TRUE(is_ram(c.below - 0x1000)) << name;
        EXPECT_FALSE(is_ram(c.below + 0x1000)) << name;
        if (c.above) {
            EXPECT_TRUE(is_ram(0x100000000ull + c.above - 0x1000)) << name;
        }
        EXPECT_FALSE(is_ram(0x100000000ull + c.above + 0x1000)) << name;
        kill(pid_, SIGKILL);
        exit_status();
        close(conn_);
        conn_ = -1;
        close(out_fd_);
        out_fd_ = -1;
        EXPECT_EQ(output_.find("There is possibly poor performance as the ram size  (0x") !=
                      std::string::npos,
                  c.warns)
            << name << ": " << output_;
    }
}

TEST_F(Q35Engine, BadBoardOptionsEndTheEngine)
{
    const struct {
        std::vector<std::string> extra;
        const char *machine;
        const char *message;
    } cases[] = {
        {{"-global", "mch.extended-tseg-mbytes=4096"}, nullptr,
         "invalid extended-tseg-mbytes value: 4096"},
        {{"-global", "ICH9-LPC.x-smi-cpu-hotplug=off"}, nullptr,
         "cpu hot-unplug requires cpu hot-plug"},
        {{}, "pc-q35-5.1", "unsupported machine type: \"pc-q35-5.1\""},
        {{}, "pc-q35-11.1,sata=maybe", "Parameter 'sata' expects 'on' or 'off'"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = kQ35;
        if (c.machine) args[1] = c.machine;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        output_.clear();
        // The engine may connect to the test socket before it builds the
        // machine: either way it must end.
        start(args);
        EXPECT_EQ(exit_status(), 1) << c.message << ": " << output_;
        if (conn_ >= 0) {
            close(conn_);
            conn_ = -1;
        }
        close(out_fd_);
        out_fd_ = -1;
        EXPECT_NE(output_.find(c.message), std::string::npos) << output_;
    }
}

}  // namespace
