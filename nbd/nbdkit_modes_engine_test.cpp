// The "nbd" driver against the ways nbdkit can serve: without structured
// replies, oldstyle, with block-size constraints it enforces, over unix
// sockets and loopback TCP; every server error arriving as its own errno;
// and a server that does not come back within "reconnect-delay".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nbd/nbd_test_util.h"

namespace {

std::string free_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    close(fd);
    return std::to_string(ntohs(sa.sin_port));
}

// Replaces every SOCK and PORT in TEXT.
std::string fill(std::string text, const std::string &sock, const std::string &port)
{
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"SOCK", sock}, {"PORT", port}}) {
        for (size_t at; (at = text.find(key)) != std::string::npos;) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

std::string io(NbdEngine &n, const std::string &node, const std::string &cmd)
{
    return n.e().hmp("yavo-io " + node + " \"" + cmd + "\"");
}

// Data round-trips through a drive on an nbdkit URL, whatever the way of
// serving: unaligned requests, requests larger than the server's maximum
// block, zero writes, flushes.
TEST(NbdkitModesEngineTest, DataRoundTripsInEveryServingMode)
{
    REQUIRE_NBDKIT();
    struct Case {
        const char *name;
        std::vector<std::string> kit_args;
        const char *url;
        bool zero_and_flush = true;
    } cases[] = {
        {"structured replies over unix", {"-U", "SOCK", "memory", "4M"}, "nbd+unix:///exp?socket=SOCK"},
        {"structured replies over TCP", {"-i", "127.0.0.1", "-p", "PORT", "memory", "4M"},
         "nbd://127.0.0.1:PORT/exp"},
        {"simple replies only (--no-sr)", {"--no-sr", "-U", "SOCK", "memory", "4M"}, "nbd+unix:///exp?socket=SOCK"},
        {"simple replies only over TCP", {"--no-sr", "-i", "127.0.0.1", "-p", "PORT", "memory", "4M"},
         "nbd://127.0.0.1:PORT/exp"},
        // nbdkit 1.32 advertises write zeroes and flush in its oldstyle
        // greeting but refuses both requests.
        {"oldstyle", {"-o", "-U", "SOCK", "memory", "4M"}, "nbd+unix://?socket=SOCK", false},
        // The filter fails every request that breaks the sizes it
        // advertises with EINVAL: the client has to keep to them.
        {"blocksize-policy",
         {"-U", "SOCK", "--filter=blocksize-policy", "memory", "4M", "blocksize-minimum=4096",
          "blocksize-preferred=65536", "blocksize-maximum=262144", "blocksize-error-policy=error"},
         "nbd+unix:///exp?socket=SOCK"},
    };
    NbdEngine n;
    int drive = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sock = n.path("kit" + std::to_string(drive) + ".sock"), port = free_tcp_port();
        std::vector<std::string> args;
        for (const std::string &a : c.kit_args) {
            args.push_back(fill(a, sock, port));
        }
        NbdKit kit("");
        ASSERT_TRUE(kit.start(args));
        std::string id = "t" + std::to_string(drive++);
        std::string r = n.e().hmp("drive_add 0 if=none,id=" + id + ",format=raw,file=" + fill(c.url, sock, port));
        ASSERT_EQ(r.find("rror"), std::string::npos) << r;
        struct Step {
            const char *cmd;
            const char *want;
            bool zero_or_flush = false;
        } steps[] = {
            {"write -P 0x3c 512 1536", "wrote 1536/1536 bytes"},
            {"read -P 0x3c 512 1536", "read 1536/1536 bytes"},
            {"read -P 0 0 512", "read 512/512 bytes"},
            {"read -P 0 2048 2048", "read 2048/2048 bytes"},
            {"write -P 0x5a 1M 1M", "wrote 1048576/1048576 bytes"},
            {"read -P 0x5a 1M 1M", "read 1048576/1048576 bytes"},
            {"write -z 1M 64k", "wrote 65536/65536 bytes", true},
            {"read -P 0 1M 64k", "read 65536/65536 bytes", true},
            {"read -P 0x5a 1088k 960k", "read 983040/983040 bytes"},
            {"flush", "", true},
        };
        for (const Step &s : steps) {
            if (s.zero_or_flush && !c.zero_and_flush) {
                continue;
            }
            r = io(n, id, s.cmd);
            EXPECT_EQ(r.find("failed"), std::string::npos) << s.cmd << ": " << r;
            EXPECT_NE(r.find(s.want), std::string::npos) << s.cmd << ": " << r;
        }
        // Gone before its server goes, or closing would wait for it.
        r = n.e().hmp("drive_del " + id);
        EXPECT_EQ(r.find("rror"), std::string::npos) << r;
    }
}

// An error the server sends fails the request with the matching errno,
// and the connection stays usable.
TEST(NbdkitModesEngineTest, ServerErrorsArriveAsTheirErrno)
{
    REQUIRE_NBDKIT();
    struct Case {
        const char *error;
        const char *message;
    } cases[] = {
        {"EPERM", "Operation not permitted"}, {"EIO", "Input/output error"},
        {"ENOMEM", "Cannot allocate memory"}, {"EINVAL", "Invalid argument"},
        {"ENOSPC", "No space left on device"},
    };
    NbdEngine n;
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::string sock = n.path("e" + std::to_string(i) + ".sock"), inject = n.path("inject");
        std::string node = "e" + std::to_string(i++);
        NbdKit kit("");
        ASSERT_TRUE(kit.start({"-U", sock, "--filter=error", "memory", "1M", std::string("error=") + c.error,
                               "error-rate=100%", "error-file=" + inject}));
        n.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": ")" + node +
             R"(", "server": {"type": "unix", "path": ")" + sock + R"("}}})");
        EXPECT_NE(io(n, node, "write -P 5 0 4k").find("wrote 4096/4096"), std::string::npos);
        ASSERT_TRUE(g_file_set_contents(inject.c_str(), "", 0, nullptr));
        for (const char *cmd : {"write -P 6 0 4k", "read 0 4k"}) {
            std::string r = io(n, node, cmd);
            EXPECT_NE(r.find(c.message), std::string::npos) << cmd << ": " << r;
        }
        unlink(inject.c_str());
        EXPECT_NE(io(n, node, "read -P 5 0 4k").find("read 4096/4096"), std::string::npos);
        n.ok(R"({"execute": "blockdev-del", "arguments": {"node-name": ")" + node + R"("}})");
    }
}

// A server that stays away past "reconnect-delay": the request held for it
// fails with EIO when the delay ends, and the requests after it fail at
// once, without waiting again.
TEST(NbdkitModesEngineTest, RequestsFailWithEioOnceTheReconnectDelayEnds)
{
    REQUIRE_NBDKIT();
    NbdEngine n;
    NbdKit kit("");
    std::string sock = n.path("kit.sock");
    ASSERT_TRUE(kit.start({"-U", sock, "memory", "1M"}));
    n.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": "r",
             "server": {"type": "unix", "path": ")" + sock + R"("}, "reconnect-delay": 1}})");
    EXPECT_NE(io(n, "r", "write -P 9 0 4k").find("wrote 4096/4096"), std::string::npos);
    kit.stop();
    unlink(sock.c_str());
    for (const char *cmd : {"read 0 4k", "write -P 1 0 4k", "read 4k 4k"}) {
        std::string r = io(n, "r", cmd);
        EXPECT_NE(r.find("Input/output error"), std::string::npos) << cmd << ": " << r;
    }
    n.ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "r"}})");
}

}  // namespace
