// The "nbd" block driver against nbdkit (memory plugin, error filter) over
// a unix socket and loopback TCP, across a server restart, and against
// this engine's own NBD server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nbd/client.h"
#include "nbd/nbd_test_util.h"

namespace {

// Runs one yavo-io command on NODE through the monitor and returns its output for further checks.
// Output containing "failed" is recorded with EXPECT, so the test carries on with its remaining
// steps. A request that is meant to fail has to call hmp directly, because this helper would count
// it as a test failure.
std::string io_ok(NbdEngine &n, const std::string &node, const std::string &cmd)
{
    std::string r = n.e().hmp("yavo-io " + node + " \"" + cmd + "\"");
    EXPECT_EQ(r.find("failed"), std::string::npos) << cmd << ": " << r;
    return r;
}

TEST(NbdClientTest, RetryPausesDoubleUpTo16Seconds)
{
    // Attempts 0 to 4 double from 1 to 16 seconds; the two further entries check that the cap
    // holds for attempts 5 and 6.
    unsigned want[] = {1, 2, 4, 8, 16, 16, 16};
    for (unsigned i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(nbd_connect_retry_pause(i), want[i]) << i;
    }
}

TEST(NbdClientEngineTest, ReadsAndWritesNbdkitOverUnixAndTcp)
{
    REQUIRE_NBDKIT();
    NbdEngine n;
    NbdKit kit(n.path("kit.pid"));
    std::string sock = n.path("kit.sock");
    ASSERT_TRUE(kit.start({"-U", sock, "memory", "4M"}));
    n.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": "u",
             "server": {"type": "unix", "path": ")" + sock + R"("}, "export": "exp"}})");
    // The pattern covers 64k up to 192k and leaves the first 64k untouched, so the zero read below
    // would notice data landing at the wrong offset. 128k is the 131072 bytes looked for in the
    // output.
    io_ok(n, "u", "write -P 0x3c 64k 128k");
    std::string r = io_ok(n, "u", "read -P 0x3c 64k 128k");
    EXPECT_NE(r.find("read 131072/131072 bytes"), std::string::npos) << r;
    io_ok(n, "u", "read -P 0 0 64k");
    // Zeroes only the first half of the pattern, 64k up to 128k, which is the range read back
    // next.
    io_ok(n, "u", "write -z 64k 64k");
    io_ok(n, "u", "read -P 0 64k 64k");
    io_ok(n, "u", "flush");
    // Only the success of the discard is checked; nothing reads the range afterwards, so the test
    // assumes nothing about its contents.
    io_ok(n, "u", "discard 0 64k");
    n.ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "u"}})");
    kit.stop();

    // A URL on the command line of a drive, over loopback TCP.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and
    // getsockname reports which. The socket is closed before nbdkit starts, since nbdkit has to
    // bind that same port itself.
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    std::string port = std::to_string(ntohs(sa.sin_port));
    close(fd);
    ASSERT_TRUE(kit.start({"-i", "127.0.0.1", "-p", port, "memory", "1M"}));
    r = n.e().hmp("drive_add 0 if=none,id=t,format=raw,file=nbd://127.0.0.1:" + port + "/exp");
    // Leaving out the first letter matches both "Error" and "error".
    EXPECT_EQ(r.find("rror"), std::string::npos) << r;
    io_ok(n, "t", "write -P 0x77 0 4k");
    io_ok(n, "t", "read -P 0x77 0 4k");
    // The drive must still report the URL it was opened with, port and export name included.
    std::string q = n.e().request(R"({"execute": "query-block"})");
    EXPECT_NE(q.find("nbd://127.0.0.1:" + port + "/exp"), std::string::npos) << q;
}

TEST(NbdClientEngineTest, ServerErrorsFailRequestsAndTheConnectionStays)
{
    REQUIRE_NBDKIT();
    NbdEngine n;
    NbdKit kit(n.path("kit.pid"));
    std::string sock = n.path("kit.sock"), inject = n.path("inject");
    // The error filter fails every request with ENOSPC, but only while the error-file exists. The
    // server therefore starts out healthy, and the test turns errors on and off by creating and
    // removing that file.
    ASSERT_TRUE(kit.start({"-U", sock, "--filter=error", "memory", "1M", "error=ENOSPC", "error-rate=100%",
                           "error-file=" + inject}));
    n.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": "e",
             "server": {"type": "unix", "path": ")" + sock + R"("}}})");
    io_ok(n, "e", "write -P 5 0 4k");
    g_file_set_contents(inject.c_str(), "", 0, nullptr);
    std::string r = n.e().hmp("yavo-io e \"write -P 6 0 4k\"");
    // This is the system's text for ENOSPC, so finding it shows that the particular error crossed
    // the connection and not merely that the write failed.
    EXPECT_NE(r.find("No space left on device"), std::string::npos) << r;
    r = n.e().hmp("yavo-io e \"read 0 4k\"");
    EXPECT_NE(r.find("failed"), std::string::npos) << r;
    unlink(inject.c_str());
    // The node was not reopened, so this read shows that the connection survived the errors.
    // Pattern 5 also shows that the failed write of 6 changed nothing.
    io_ok(n, "e", "read -P 5 0 4k");
}

TEST(NbdClientEngineTest, ReconnectsToARestartedServer)
{
    REQUIRE_NBDKIT();
    NbdEngine n;
    // Locals are destroyed in reverse order, so the kit goes before the engine. That is why the
    // node has to be deleted explicitly at the end of the test.
    NbdKit kit(n.path("kit.pid"));
    std::string sock = n.path("kit.sock");
    ASSERT_TRUE(kit.start({"-U", sock, "memory", "1M"}));
    n.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": "r",
             "server": {"type": "unix", "path": ")" + sock + R"("}, "reconnect-delay": 300}})");
    io_ok(n, "r", "write -P 9 0 4k");
    kit.stop();
    // A socket file left at this path would make the new server's bind fail with "address in use".
    unlink(sock.c_str());
    ASSERT_TRUE(kit.start({"-U", sock, "memory", "1M"}));
    // The request that finds the connection gone waits for the new one:
    // the restarted server's memory is empty again.
    io_ok(n, "r", "read -P 0 0 4k");
    // Pattern 8 differs from the 9 written before the restart, so the read back can only match
    // data written over the new connection.
    io_ok(n, "r", "write -P 8 0 4k");
    io_ok(n, "r", "read -P 8 0 4k");
    // Gone before its server goes, or closing would wait for it.
    n.ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "r"}})");
}

TEST(NbdClientEngineTest, OwnClientAgainstOwnServer)
{
    NbdEngine server;
    // A 2 MiB disk with data at 0 and at 1M; the gap from 64k on stays unwritten and must read as
    // zeroes through the client.
    server.add_qcow2("disk", 2 << 20);
    server.io("disk", "write -P 0x41 0 64k");
    server.io("disk", "write -P 0x42 1M 64k");
    server.start_unix_server();
    server.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "disk", "node-name": "disk",
                  "writable": true}})");
    NbdEngine client;
    client.ok(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd", "node-name": "c",
                  "server": {"type": "unix", "path": ")" + server.socket_path() + R"("}, "export": "disk"}})");
    io_ok(client, "c", "read -P 0x41 0 64k");
    io_ok(client, "c", "read -P 0 64k 64k");
    io_ok(client, "c", "read -P 0x42 1M 64k");
    io_ok(client, "c", "write -P 0x43 512k 4k");
    io_ok(client, "c", "read -P 0x43 512k 4k");
    // Uses request instead of ok because an error is expected. The message has to name the missing
    // export, so a general connection failure would not pass.
    std::string wrong = client.e().request(R"({"execute": "blockdev-add", "arguments": {"driver": "nbd",
        "node-name": "x", "server": {"type": "unix", "path": ")" + server.socket_path() + R"("}, "export": "nope"}})");
    EXPECT_NE(wrong.find("Requested export not available"), std::string::npos) << wrong;
    client.ok(R"({"execute": "blockdev-del", "arguments": {"node-name": "c"}})");
    // Reads through the server's own node what the client wrote, which shows that the data reached
    // the exported disk.
    server.io("disk", "read -P 0x43 512k 4k");
}

}  // namespace
