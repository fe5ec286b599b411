// Socket channel throughput: a vectored write of 64 page-sized entries over a
// UNIX socket pair, against plain writes of the same 256 KiB.
//
//   ./io_bench --benchmark_counters_tabular=true
// bytes_per_second of BM_SocketChannelWritev / BM_SocketpairPlainWrite is
// the share of the plain write the channel achieves.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "io/channel-socket.h"
#include "util/error.h"
#include "util/module.h"

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kEntries = 64;
constexpr size_t kTotal = kPage * kEntries;

void init_once()
{
    static bool done;
    if (!done) {
        module_call_init(MODULE_INIT_YOM);
        done = true;
    }
}

// Drains a socket in a thread until it sees end of file.
struct Drain {
    int fd;
    std::thread t;
    explicit Drain(int f) : fd(f)
    {
        t = std::thread([this] {
            std::vector<char> buf(1 << 20);
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
        });
    }
    ~Drain()
    {
        t.join();
        close(fd);
    }
};

void BM_SocketpairPlainWrite(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::vector<uint8_t> data(kTotal, 'x');
    {
        Drain drain(sv[1]);
        for (auto _ : state) {
            size_t done = 0;
            while (done < data.size()) {
                ssize_t n = write(sv[0], data.data() + done, data.size() - done);
                if (n > 0) {
                    done += (size_t)n;
                }
            }
        }
        close(sv[0]);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_SocketpairPlainWrite)->UseRealTime();

void BM_SocketChannelWritev(benchmark::State &state)
{
    init_once();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    IoChannel *ioc = YIO_CHANNEL(sioc);
    yio_channel_set_blocking(ioc, true, &error_abort);
    std::vector<uint8_t> data(kTotal, 'x');
    std::vector<struct iovec> iov(kEntries);
    for (size_t i = 0; i < kEntries; i++) {
        iov[i] = {data.data() + i * kPage, kPage};
    }
    {
        Drain drain(sv[1]);
        for (auto _ : state) {
            yio_channel_writev_all(ioc, iov.data(), iov.size(), &error_abort);
        }
        object_unref(OBJECT(sioc));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kTotal);
}
BENCHMARK(BM_SocketChannelWritev)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
