// The NBD server as Debian's NBD tools see it: exports listed with their
// descriptions, allocation and dirty-bitmap maps, copies out of and into
// exports, multi-connection, and export removal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block/block_test_helpers.h"
#include "nbd/nbd_test_util.h"

namespace {

#define REQUIRE_LIBNBD()                                                                     \
    if (!nbd_have_program("nbdinfo") || !nbd_have_program("nbdcopy")) {                      \
        GTEST_SKIP() << "libnbd-bin (nbdinfo, nbdcopy) is not installed";                    \
    }

// "offset length type" of each line of an nbdinfo map.
std::vector<std::string> map_rows(const std::string &out)
{
    std::vector<std::string> rows;
    g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
    for (char **l = lines; *l; l++) {
        g_auto(GStrv) words = g_strsplit_set(g_strstrip(*l), " \t", -1);
        std::vector<std::string> w;
        for (char **x = words; *x; x++) {
            if (**x) {
                w.push_back(*x);
            }
        }
        if (w.size() >= 3) {
            rows.push_back(w[0] + " " + w[1] + " " + w[2]);
        }
    }
    return rows;
}

TEST(NbdServerEngineTest, ListShowsExportsWithDescriptions)
{
    REQUIRE_LIBNBD();
    NbdEngine n;
    n.add_raw("d0", 1 << 20, 'a');
    n.add_raw("d1", 1 << 20, 'b');
    n.start_unix_server();
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "e0", "node-name": "d0",
             "description": "first disk"}})");
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "e1", "node-name": "d1",
             "name": "second", "writable": false}})");
    int status = -1;
    std::string out = nbd_run_program({"nbdinfo", "--list", "nbd+unix:///?socket=" + n.socket_path()}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("export=\"d0\""), std::string::npos) << out;
    EXPECT_NE(out.find("first disk"), std::string::npos) << out;
    EXPECT_NE(out.find("export=\"second\""), std::string::npos) << out;
    EXPECT_EQ(n.e().request(R"({"execute": "query-block-exports"})"),
              R"({"return": [{"node-name": "d1", "shutting-down": false, "type": "nbd", "id": "e1"}, )"
              R"({"node-name": "d0", "shutting-down": false, "type": "nbd", "id": "e0"}]})");
}

TEST(NbdServerEngineTest, MapsFollowAllocationAndBitmap)
{
    REQUIRE_LIBNBD();
    NbdEngine n;
    n.add_qcow2("disk", 4 << 20);
    n.io("disk", "write -P 0x5a 0 64k");
    n.io("disk", "write -P 0x22 1M 64k");
    n.ok(R"({"execute": "block-dirty-bitmap-add", "arguments": {"node": "disk", "name": "b0"}})");
    n.io("disk", "write -P 0x11 2M 128k");
    // A read-only export takes only bitmaps that no longer change.
    n.ok(R"({"execute": "block-dirty-bitmap-disable", "arguments": {"node": "disk", "name": "b0"}})");
    n.start_unix_server();
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "disk", "node-name": "disk",
             "bitmaps": ["b0"], "allocation-depth": true}})");
    int status = -1;
    std::string out = nbd_run_program({"nbdinfo", "--map", n.uri("disk")}, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> want = {"0 65536 0",        "65536 983040 3",   "1048576 65536 0",
                                     "1114112 983040 3", "2097152 131072 0", "2228224 1966080 3"};
    EXPECT_EQ(map_rows(out), want) << out;
    out = nbd_run_program({"nbdinfo", "--map=yavo:dirty-bitmap:b0", n.uri("disk")}, &status);
    EXPECT_EQ(status, 0) << out;
    want = {"0 2097152 0", "2097152 131072 1", "2228224 1966080 0"};
    EXPECT_EQ(map_rows(out), want) << out;
    out = nbd_run_program({"nbdinfo", "--map=yavo:allocation-depth", n.uri("disk")}, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> rows = map_rows(out);
    ASSERT_FALSE(rows.empty()) << out;
    EXPECT_EQ(rows[0], "0 65536 1") << out;
}

TEST(NbdServerEngineTest, CopiesOutOfAndIntoExports)
{
    REQUIRE_LIBNBD();
    NbdEngine n;
    n.add_raw("src", 3 << 20, 'q');
    n.add_qcow2("dst", 3 << 20);
    n.start_unix_server();
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "src", "node-name": "src"}})");
    n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "dst", "node-name": "dst",
             "writable": true}})");
    int status = -1;
    std::string copy = n.path("copy.raw");
    std::string out = nbd_run_program({"nbdcopy", n.uri("src"), copy}, &status);
    ASSERT_EQ(status, 0) << out;
    std::string want(3 << 20, 'q');
    EXPECT_TRUE(read_bytes(copy) == want);
    // Into the writable qcow2 export, and back out of it.
    out = nbd_run_program({"nbdcopy", copy, n.uri("dst")}, &status);
    ASSERT_EQ(status, 0) << out;
    std::string back = n.path("back.raw");
    out = nbd_run_program({"nbdcopy", n.uri("dst"), back}, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(read_bytes(back) == want);
    // The image is consistent once the export is gone.
    n.ok(R"({"execute": "block-export-del", "arguments": {"id": "dst"}})");
    EXPECT_NE(n.e().event("BLOCK_EXPORT_DELETED").find("\"id\": \"dst\""), std::string::npos);
    EXPECT_EQ(n.e().quit(), 0);
    test_main_ctx();
    bdrv_init();
    Error *err = nullptr;
    BlockBackend *blk = open_image_over_file(n.path("dst.qcow2"), false, &err);
    ASSERT_NE(blk, nullptr) << error_get_pretty(err);
    BdrvCheckResult r = {};
    EXPECT_EQ(bdrv_check(blk_bs(blk), &r, (BdrvCheckMode)0), 0);
    EXPECT_EQ(r.corruptions, 0);
    EXPECT_EQ(r.leaks, 0);
    EXPECT_EQ(r.check_errors, 0);
    blk_unref(blk);
}

TEST(NbdServerEngineTest, MultiConnFollowsMaxConnections)
{
    REQUIRE_LIBNBD();
    struct Case {
        const char *extra;
        int status;  // nbdinfo --can: 0 yes, 2 no
    } cases[] = {{"", 0}, {R"(, "max-connections": 0)", 0}, {R"(, "max-connections": 1)", 2}};
    for (const Case &c : cases) {
        NbdEngine n;
        n.add_raw("d", 1 << 20, 'x');
        n.start_unix_server(c.extra);
        n.ok(R"({"execute": "block-export-add", "arguments": {"type": "nbd", "id": "d", "node-name": "d"}})");
        int status = -1;
        nbd_run_program({"nbdinfo", "--can", "multi-conn", n.uri("d")}, &status);
        EXPECT_EQ(status, c.status) << c.extra;
    }
}

TEST(NbdServerEngineTest, TcpLoopbackServesExports)
{
    REQUIRE_LIBNBD();
    // A port the kernel hands out, given back for the server to take.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (struct sockaddr *)&sa, sizeof(sa)), 0);
    socklen_t len = sizeof(sa);
    getsockname(fd, (struct sockaddr *)&sa, &len);
    std::string port = std::to_string(ntohs(sa.sin_port));
    close(fd);
    NbdEngine n;
    n.add_raw("d", 1 << 20, 'z');
    n.ok(R"({"execute": "nbd-server-start", "arguments": {"addr": {"type": "inet", "data": {"host": "127.0.0.1", "port": ")" +
         port + "\"}}}}");
    n.ok(R"({"execute": "nbd-server-add", "arguments": {"device": "d", "description": "tcp disk"}})");
    int status = -1;
    std::string out = nbd_run_program({"nbdinfo", "--list", "nbd://127.0.0.1:" + port}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("tcp disk"), std::string::npos) << out;
    std::string copy = n.path("copy.raw");
    out = nbd_run_program({"nbdcopy", "nbd://127.0.0.1:" + port + "/d", copy}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_TRUE(read_bytes(copy) == std::string(1 << 20, 'z'));
    n.ok(R"({"execute": "nbd-server-stop"})");
    EXPECT_NE(n.e().event("BLOCK_EXPORT_DELETED").find("\"id\": \"d\""), std::string::npos);
}

}  // namespace
