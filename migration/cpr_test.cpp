// Checkpoint-restart state: the descriptor table and the stream that carries
// it over a Unix socket, descriptors attached.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "migration/cpr.h"
#include "migration/options.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"

namespace {

// Saves the table through a real Unix socket, captures the bytes and descriptors that come out,
// and feeds them back, whole or damaged, to the loading side. One process plays source and
// destination in turn, so the descriptor table, the incoming mode, the mode parameter and the open
// stream are shared state that the fixture resets around each test. A round trip sets cpr-transfer
// mode, calls saved(), goes back to normal mode and calls load(). The remaining tests call the
// table functions or the refusal paths directly.
void set_mode(MigMode mode)
{
    MigrationParameters p = {};
    p.has_mode = true;
    p.mode = mode;
    ymp_migrate_set_parameters(&p, &error_abort);
}

// A descriptor passed over a socket arrives under a new number, so tests compare the inode behind
// it instead.
ino_t inode(int fd)
{
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
}

class CprTest : public ::testing::Test {
protected:
    std::string dir_, path_;
    MigrationAddress addr_ = {};
    MigrationChannel channel_ = {};
    int pipe_[2] = {-1, -1};

    void SetUp() override
    {
        module_call_init(MODULE_INIT_YOM);
        char tmpl[] = "/tmp/orvik-cpr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/cpr.sock";
        addr_.transport = MIGRATION_ADDRESS_TYPE_SOCKET;
        addr_.u.socket.type = SOCKET_ADDRESS_TYPE_UNIX;
        // Borrows the string's buffer, and channel_ in turn points at addr_: path_ must not change
        // after this.
        addr_.u.socket.u.q_unix.path = path_.data();
        channel_.channel_type = MIGRATION_CHANNEL_TYPE_CPR;
        channel_.addr = &addr_;
        cpr_reset_fds();
        cpr_set_incoming_mode(-1);
        ASSERT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
    }

    void TearDown() override
    {
        cpr_state_close();
        cpr_reset_fds();
        cpr_set_incoming_mode(-1);
        set_mode(MIG_MODE_NORMAL);
        close(pipe_[0]);
        close(pipe_[1]);
        std::filesystem::remove_all(dir_);
    }

    int listen_at()
    {
        // The bind fails if the path exists, which is why saved() unlinks it first.
        int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
        EXPECT_EQ(bind(l, (struct sockaddr *)&sa, sizeof(sa)), 0);
        EXPECT_EQ(listen(l, 1), 0);
        return l;
    }

    // Everything the source wrote on the cpr channel, with the descriptors
    // that came along.
    std::string saved(std::vector<int> *fds)
    {
        unlink(path_.c_str());
        int l = listen_at();
        // No second thread is needed: the connection waits in the listener's backlog and the bytes
        // in the socket buffer until they are read below.
        EXPECT_TRUE(cpr_state_save(&channel_, &error_abort));
        int c = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(c, 0);
        std::string out;
        for (;;) {
            char buf[4096];
            // Room for 16 descriptors per recvmsg call; the kernel drops those that do not fit.
            char ctl[CMSG_SPACE(16 * sizeof(int))];
            struct iovec iov = {buf, sizeof(buf)};
            struct msghdr msg = {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = ctl;
            msg.msg_controllen = sizeof(ctl);
            ssize_t n = recvmsg(c, &msg, MSG_CMSG_CLOEXEC);
            // cpr_state_close comes only after this loop, so the end of the stream has to be
            // signalled by cpr_state_save itself.
            if (n <= 0) {
                break;
            }
            for (struct cmsghdr *h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
                // cmsg_len counts the header too. With a 16-byte header, two descriptors give (24
                // - 16) / 4 = 2.
                size_t k = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < k; i++) {
                    // The received descriptors are new ones that the caller has to close.
                    fds->push_back(((int *)CMSG_DATA(h))[i]);
                }
            }
            out.append(buf, (size_t)n);
        }
        close(c);
        close(l);
        cpr_state_close();
        return out;
    }

    // Loads STREAM as a destination started with the cpr channel; the peer
    // connects once the destination listens and sends FDS with the bytes.
    bool load(const std::string &stream, const std::vector<int> &fds, Error **errp)
    {
        // Removes the socket file left by saved(), so the peer cannot connect before the
        // destination has bound its own.
        unlink(path_.c_str());
        // cpr_state_load waits for a connection on the calling thread, so the peer needs its own.
        // It captures by reference, which holds because it is joined before load() returns.
        std::thread peer([&] {
            int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path_.c_str());
            // Retried until the destination listens: no result depends on
            // how long that takes.
            while (connect(c, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
                usleep(1000);
            }
            char ctl[CMSG_SPACE(16 * sizeof(int))] = {};
            struct iovec iov = {(void *)stream.data(), stream.size()};
            struct msghdr msg = {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            if (!fds.empty()) {
                msg.msg_control = ctl;
                // The buffer length includes the padding after the data while cmsg_len does not:
                // for one descriptor 24 against 20 bytes with a 16-byte header.
                msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
                struct cmsghdr *h = CMSG_FIRSTHDR(&msg);
                h->cmsg_level = SOL_SOCKET;
                h->cmsg_type = SCM_RIGHTS;
                h->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
                memcpy(CMSG_DATA(h), fds.data(), fds.size() * sizeof(int));
            }
            // One call sends everything, so the descriptors travel with the first bytes of the
            // stream.
            EXPECT_EQ(sendmsg(c, &msg, 0), (ssize_t)stream.size());
            shutdown(c, SHUT_WR);
            close(c);
        });
        bool ok = cpr_state_load(&channel_, errp);
        peer.join();
        return ok;
    }
};

TEST_F(CprTest, DescriptorTable)
{
    EXPECT_EQ(cpr_find_fd("ram", 0), -1);
    // The test never opens 7, 8 or 9; it only compares the numbers the table gives back.
    cpr_save_fd("ram", 0, 7);
    cpr_save_fd("ram", 1, 8);
    cpr_save_fd("ram", 0, 9);  // replaces
    EXPECT_EQ(cpr_find_fd("ram", 0), 9);
    EXPECT_EQ(cpr_find_fd("ram", 1), 8);
    cpr_resave_fd("ram", 1, 8);  // same value: left alone
    EXPECT_EQ(cpr_find_fd("ram", 1), 8);
    cpr_delete_fd("ram", 0);
    EXPECT_EQ(cpr_find_fd("ram", 0), -1);
    int n = 0;
    // Only ("ram", 1) should be left. A leftover 9 would make the callback return false.
    EXPECT_TRUE(cpr_walk_fd([](int fd) { return fd == 8; }));
    (void)n;
    std::string file = dir_ + "/f";
    Error *err = NULL;
    int fd = cpr_open_fd(file.c_str(), O_RDWR | O_CREAT, "file", 3, &err);
    ASSERT_GE(fd, 0);
    // The path cannot be opened, so success shows that the table is consulted first; a failed open
    // would end the test through error_abort.
    EXPECT_EQ(cpr_open_fd("/nonexistent/x", O_RDONLY, "file", 3, &error_abort), fd);  // the saved one
    EXPECT_LT(cpr_open_fd("/nonexistent/x", O_RDONLY, "other", 0, &err), 0);
    EXPECT_NE(std::string(error_get_pretty(err)).find("Could not open '/nonexistent/x'"), std::string::npos);
    error_free(err);
    close(fd);
    // A destination looks descriptors up instead of opening new ones.
    cpr_set_incoming_mode(MIG_MODE_CPR_TRANSFER);
    // error_free gets the pointer by value, so err is cleared by hand before it is passed again.
    err = NULL;
    EXPECT_EQ(cpr_get_fd_param("tap", "fd7", 0, &err), -1);
    EXPECT_STREQ(error_get_pretty(err), "cannot find saved value for fd fd7");
    error_free(err);
}

TEST_F(CprTest, ModesWithoutStateSaveNothing)
{
    for (MigMode mode : {MIG_MODE_NORMAL, MIG_MODE_CPR_REBOOT}) {
        set_mode(mode);
        // The null channel shows that these modes return before they look at it.
        EXPECT_TRUE(cpr_state_save(nullptr, &error_abort));
        EXPECT_EQ(cpr_state_ioc(), nullptr);
    }
    EXPECT_TRUE(cpr_state_load(nullptr, &error_abort));
    EXPECT_FALSE(cpr_is_incoming());
    set_mode(MIG_MODE_CPR_EXEC);
    Error *err = NULL;
    EXPECT_FALSE(cpr_state_save(nullptr, &err));
    EXPECT_NE(err, nullptr);
    error_free(err);
    set_mode(MIG_MODE_CPR_TRANSFER);
    SocketAddress inet = {};
    // The transport is still a socket, so the refusal has to come from the socket type inside the
    // address.
    inet.type = SOCKET_ADDRESS_TYPE_INET;
    MigrationAddress a = {};
    a.transport = MIGRATION_ADDRESS_TYPE_SOCKET;
    a.u.socket = inet;
    MigrationChannel tcp = {MIGRATION_CHANNEL_TYPE_CPR, &a};
    err = NULL;
    EXPECT_FALSE(cpr_state_save(&tcp, &err));
    EXPECT_STREQ(error_get_pretty(err), "bad cpr channel address; must be unix");
    error_free(err);
    err = NULL;
    EXPECT_FALSE(cpr_state_load(&tcp, &err));
    EXPECT_STREQ(error_get_pretty(err), "bad cpr channel socket type; must be unix");
    error_free(err);
}

TEST_F(CprTest, EmptyTableTravelsAsEmptyListAndSubsection)
{
    set_mode(MIG_MODE_CPR_TRANSFER);
    std::vector<int> fds;
    std::string s = saved(&fds);
    EXPECT_TRUE(fds.empty());
    const char sub[] = "CprState/vfio devices";
    // Lengths are given explicitly because the literals contain zero bytes. After magic and
    // version, a single zero byte stands for the empty list; then come 0x05, the name length 21,
    // the name and a big-endian 1.
    std::string expect = std::string("YCPR\0\0\0\1", 8) + std::string(1, '\0') + "\x05" +
                         std::string(1, (char)strlen(sub)) + sub + std::string("\0\0\0\1", 4);
    EXPECT_EQ(s.substr(0, expect.size()), expect);
    // With the parameter back at normal, the mode checked below can only come from the load.
    set_mode(MIG_MODE_NORMAL);
    EXPECT_TRUE(load(s, {}, &error_abort));
    EXPECT_EQ(cpr_get_incoming_mode(), MIG_MODE_CPR_TRANSFER);
    EXPECT_TRUE(cpr_is_incoming());
    EXPECT_NE(cpr_state_ioc(), nullptr);
}

TEST_F(CprTest, DescriptorsTravelAndAreFoundAgain)
{
    set_mode(MIG_MODE_CPR_TRANSFER);
    cpr_save_fd("pipe-r", 0, pipe_[0]);
    cpr_save_fd("pipe-w", 2, pipe_[1]);
    std::vector<int> fds;
    std::string s = saved(&fds);
    ASSERT_EQ(fds.size(), 2u);
    EXPECT_NE(s.find("pipe-r"), std::string::npos);
    // Emptied so that a later hit must come from the stream, not from the entries saved above.
    cpr_reset_fds();
    set_mode(MIG_MODE_NORMAL);
    ASSERT_TRUE(load(s, fds, &error_abort));
    // Sending duplicated these, so the copies held by the test can go without affecting the loaded
    // ones.
    for (int fd : fds) {
        close(fd);
    }
    int r = cpr_find_fd("pipe-r", 0), w = cpr_find_fd("pipe-w", 2);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    EXPECT_EQ(inode(r), inode(pipe_[0]));
    EXPECT_EQ(inode(w), inode(pipe_[1]));
    // Both ends of a pipe share one inode, so the checks above cannot tell them apart. Writing
    // through w proves it is the write end of the original pipe.
    EXPECT_EQ(write(w, "x", 1), 1);
    char c = 0;
    EXPECT_EQ(read(pipe_[0], &c, 1), 1);
    close(r);
    close(w);
}

// One damaged byte: its offset in a good stream, the value put there and the message the load must
// give.
struct BadStream {
    size_t at;
    char value;
    const char *error;
};

TEST_F(CprTest, BadStreamsAreRefused)
{
    set_mode(MIG_MODE_CPR_TRANSFER);
    std::vector<int> fds;
    std::string good = saved(&fds);
    set_mode(MIG_MODE_NORMAL);
    // Offset 0 turns 'Y' (0x59) into 'X' (0x58), hence the magic in the message. Offset 7 is the
    // low byte of the big-endian version, so 1 becomes 2.
    const BadStream cases[] = {
        {0, 'X', "Not a migration stream (bad magic 58435052)"},
        {7, 2, "Unsupported migration stream version 2"},
    };
    for (const BadStream &c : cases) {
        std::string bad = good;
        bad[c.at] = c.value;
        Error *err = NULL;
        EXPECT_FALSE(load(bad, {}, &err));
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(error_get_pretty(err), c.error);
        error_free(err);
        // A refused load must not leave its stream open.
        EXPECT_EQ(cpr_state_ioc(), nullptr);
    }
    // A list entry whose name length is out of bounds is refused.
    std::string entry = good.substr(0, 8) + std::string("\x01\xff\xff\xff\xff", 5);
    // The entry starts with 1 where an empty list has 0, followed by a four-byte length with all
    // bits set.
    Error *err = NULL;
    EXPECT_FALSE(load(entry, {}, &err));
    error_free(err);
}

TEST_F(CprTest, ExecStateVariableMustNameADescriptor)
{
    // Empty, junk before the number, junk after it, and a negative number.
    for (const char *v : {"", "x12", "12x", "-3"}) {
        setenv(CPR_EXEC_STATE_NAME, v, 1);
        Error *err = NULL;
        EXPECT_FALSE(cpr_state_load(nullptr, &err)) << v;
        EXPECT_NE(err, nullptr);
        error_free(err);
        // The variable is consumed even on failure, so later loads and child processes do not see
        // it.
        EXPECT_EQ(getenv(CPR_EXEC_STATE_NAME), nullptr);
    }
}

}  // namespace
