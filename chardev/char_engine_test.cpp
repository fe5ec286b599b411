// A socket character device carrying YMP in the running engine: descriptors
// sent with a request (SCM_RIGHTS) reach the monitor's fd sets.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Starts the engine as a child process whose YMP monitor listens on a Unix socket, then talks to
// it as a client and checks that descriptors passed with SCM_RIGHTS end up in fd sets. SetUp forks
// the engine, connects, and consumes the greeting and the capabilities answer, so a test body
// begins with an idle conversation. A request sends one line of JSON and takes the next line that
// is not an event as its answer; surplus bytes stay in a shared buffer, so requests must go one at
// a time. TearDown asks the engine to quit and expects exit status 0.
class EngineYmpSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/char-engine-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir_ = tmpl;
        path_ = dir_ + "/ymp.sock";
        const char *exe = getenv("ORVIK_EXE");
        ASSERT_NE(exe, nullptr);
        std::vector<std::string> words = {exe, "__engine", "--resource-dir", dir_, "--", "-machine", "none",
                                          "-nodefaults", "-S", "-ymp", "unix:" + path_ + ",server=on,wait=on"};
        // The pointers refer to the storage of the strings in `words`, so that vector must stay
        // unchanged until execv has run in the child.
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            execv(exe, argv.data());
            // Reached only when execv fails. Leaving with _exit() keeps the copied test process
            // from running its exit handlers and writing out buffered output a second time.
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        // The engine waits for this first client before it starts; until
        // its socket exists the connection is refused.
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, path_.c_str(), sizeof(sa.sun_path) - 1);
        // With 100 microseconds between tries this allows at least 60 seconds. Each try uses a new
        // socket, since one whose connect failed cannot be relied on afterwards. An engine that
        // dies early is reaped here, and pid_ goes back to -1 so that TearDown does not wait for
        // it again.
        for (int i = 0; i < 600000; i++) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, (struct sockaddr *)&sa, sizeof(sa)) == 0) {
                break;
            }
            close(fd_);
            fd_ = -1;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            usleep(100);
        }
        ASSERT_GE(fd_, 0) << "the engine never listened";
        // The greeting has to be taken off the stream first, or it would be returned as the answer
        // to the first request.
        EXPECT_NE(line().find("\"YMP\""), std::string::npos);
        EXPECT_EQ(request(R"({"execute": "ymp_capabilities"})"), "{\"return\": {}}");
    }

    void TearDown() override
    {
        if (fd_ >= 0 && pid_ > 0) {
            request(R"({"execute": "quit"})");
        }
        if (fd_ >= 0) {
            close(fd_);
        }
        if (pid_ > 0) {
            int status = 0;
            EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        std::filesystem::remove_all(dir_);
    }

    // One response line without its CR LF; events are skipped.
    std::string line()
    {
        for (;;) {
            size_t nl;
            // One read may bring part of a line or several lines; what follows the first CR LF
            // stays in buf_ for the next call. End of file or a read error gives an empty string,
            // which fails the caller's comparison.
            while ((nl = buf_.find("\r\n")) == std::string::npos) {
                char b[4096];
                ssize_t n = read(fd_, b, sizeof(b));
                if (n <= 0) {
                    return "";
                }
                buf_.append(b, (size_t)n);
            }
            std::string l = buf_.substr(0, nl);
            buf_.erase(0, nl + 2);
            if (l.find("\"event\"") == std::string::npos) {
                return l;
            }
        }
    }

    std::string request(const std::string &json, const std::vector<int> &fds = {})
    {
        std::string data = json + "\n";
        struct iovec iov = {data.data(), data.size()};
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // The union gives the byte buffer the alignment of a cmsghdr. It has room for four
        // descriptors, so callers must not pass more.
        union {
            char buf[CMSG_SPACE(sizeof(int) * 4)];
            struct cmsghdr align;
        } control = {};
        if (!fds.empty()) {
            msg.msg_control = control.buf;
            // The buffer length counts the padding after the descriptors (CMSG_SPACE), while the
            // header's own length below leaves it out (CMSG_LEN).
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
            struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
            memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
        }
        EXPECT_EQ(sendmsg(fd_, &msg, MSG_NOSIGNAL), (ssize_t)data.size());
        return line();
    }

    std::string dir_, path_, buf_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

// poll with no wait: readable (data or end of file) or not.
bool readable(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

TEST_F(EngineYmpSocket, DescriptorsSentWithRequestsJoinFdSets)
{
    EXPECT_EQ(request(R"({"execute": "add-fd"})"),
              R"({"error": {"class": "GenericError", "desc": "No file descriptor supplied via SCM_RIGHTS"}})");

    // The write end of a pipe goes to the engine and ours is closed: the
    // read end sees end of file only once the engine lets go of it.
    int p[2];
    // The pipe is made after the engine was forked, so the engine has no inherited copy of the
    // write end that would hold back end of file.
    ASSERT_EQ(pipe(p), 0);
    std::string added = request(R"({"execute": "add-fd", "arguments": {"fdset-id": 3, "opaque": "rw"}})", {p[1]});
    close(p[1]);
    ASSERT_EQ(added.rfind("{\"return\": {\"fd\": ", 0), 0u) << added;
    std::string fd = added.substr(strlen("{\"return\": {\"fd\": "));
    fd = fd.substr(0, fd.find(','));
    EXPECT_EQ(added, "{\"return\": {\"fd\": " + fd + ", \"fdset-id\": 3}}");
    EXPECT_FALSE(readable(p[0]));

    // A second descriptor without a set id takes the first free id.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    std::string second = request(R"({"execute": "add-fd"})", {q[1]});
    close(q[1]);
    EXPECT_NE(second.find("\"fdset-id\": 0"), std::string::npos) << second;
    std::string fd2 = second.substr(strlen("{\"return\": {\"fd\": "));
    fd2 = fd2.substr(0, fd2.find(','));

    // The sets come in the order they were made, 3 before 0, not sorted by id. The second
    // descriptor has no "opaque" member because its request gave none.
    EXPECT_EQ(request(R"({"execute": "query-fdsets"})"),
              "{\"return\": [{\"fds\": [{\"fd\": " + fd + ", \"opaque\": \"rw\"}], \"fdset-id\": 3}, "
              "{\"fds\": [{\"fd\": " + fd2 + "}], \"fdset-id\": 0}]}");

    // A request without descriptors does not reuse the earlier ones.
    EXPECT_EQ(request(R"({"execute": "add-fd"})"),
              R"({"error": {"class": "GenericError", "desc": "No file descriptor supplied via SCM_RIGHTS"}})");

    EXPECT_EQ(request(R"({"execute": "remove-fd", "arguments": {"fdset-id": 3}})"), "{\"return\": {}}");
    char c;
    // This read blocks until the last write end is closed, so an engine that kept the descriptor
    // would hang the test here instead of returning a wrong value.
    EXPECT_EQ(read(p[0], &c, 1), 0);
    close(p[0]);
    EXPECT_EQ(request(R"({"execute": "query-fdsets"})"),
              "{\"return\": [{\"fds\": [{\"fd\": " + fd2 + "}], \"fdset-id\": 0}]}");
    close(q[0]);
}

}  // namespace
