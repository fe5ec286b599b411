// Tests of the host services.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/error.h"
#include "util/oslib-posix.h"

namespace {

TEST(OslibTest, SocketpairIsConnectedAndBlocking)
{
    int sv[2];
    ASSERT_EQ(yavo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_FALSE(fcntl(sv[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(sv[0], F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(write(sv[0], "ping", 4), 4);
    // Zero-filled, so the 4 bytes read are followed by a terminator for the string comparison.
    char buf[8] = {};
    ASSERT_EQ(read(sv[1], buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");

    // The 4 bytes are already consumed, so a blocking read would hang here; in non-blocking mode
    // it fails at once with EAGAIN.
    EXPECT_TRUE(yavo_set_blocking(sv[1], false, &error_abort));
    EXPECT_EQ(read(sv[1], buf, sizeof(buf)), -1);
    EXPECT_EQ(socket_error(), EAGAIN);
    close(sv[0]);
    close(sv[1]);

    Error *err = nullptr;
    // Descriptor -1 makes the first fcntl fail, which covers the error path and its message.
    EXPECT_FALSE(yavo_set_blocking(-1, true, &err));
    ASSERT_NE(err, nullptr);
    EXPECT_NE(strstr(error_get_pretty(err), "Can't set file descriptor -1 blocking"), nullptr);
    error_free(err);
}

TEST(OslibTest, CacheLineSizesArePowersOfTwo)
{
    EXPECT_GT(yavo_dcache_linesize, 0);
    EXPECT_EQ(yavo_dcache_linesize & (yavo_dcache_linesize - 1), 0);
    // Shifting 1 by the logarithm must give back the size, which ties each pair of variables
    // together.
    EXPECT_EQ(1 << yavo_dcache_linesize_log, yavo_dcache_linesize);
    EXPECT_EQ(1 << yavo_icache_linesize_log, yavo_icache_linesize);
    EXPECT_GT(yavo_get_host_physmem(), 0u);
}

TEST(OslibTest, FtruncateKeepsPositionAndPidfileOverwrites)
{
    char dir[] = "/tmp/oslib-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/f";
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abc", 3), 3);
    // Growing the file from 3 bytes to 1 MiB must leave the offset at 3, where the write ended.
    EXPECT_EQ(yavo_ftruncate64(fd, 1 << 20), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 3);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 1 << 20);
    close(fd);

    // A longer previous content leaves no stale characters behind.
    ASSERT_TRUE(yavo_write_pidfile(path.c_str(), &error_abort));
    char buf[64] = {};
    fd = open(path.c_str(), O_RDONLY);
    // The file was 1 MiB long before, so any surplus after the newline would show that the pidfile
    // write did not truncate it.
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    EXPECT_EQ(std::string(buf, n), std::to_string(getpid()) + "\n");
    unlink(path.c_str());
    rmdir(dir);
}

TEST(OslibTest, AnonRamAllocAndPrealloc)
{
    uint64_t align = 0;
    size_t size = 1 << 20;
    char *p = static_cast<char *>(yavo_anon_ram_alloc(size, &align, false, true));
    ASSERT_NE(p, nullptr);
    // 4096 bytes is the smallest page size expected, and the reported alignment is the page size.
    EXPECT_GE(align, 4096u);
    p[5] = 7;
    EXPECT_TRUE(yavo_prealloc_mem(-1, p, size, 1, nullptr, false, &error_abort));
    EXPECT_EQ(p[5], 7);  // touching keeps the data
    // Unmapping needs the same size that was allocated.
    yavo_anon_ram_free(p, size);
}

}  // namespace
