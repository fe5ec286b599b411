// Socket channel throughput: a vectored write of 64 page-sized entries over a
// UNIX socket pair, against plain writes of the same 256 KiB.
//
//   ./io_bench --benchmark_counters_tabular=true
// bytes_per_second of BM_SocketChannelWritev / BM_SocketpairPlainWrite is
// the share of the plain write the channel achieves.

#include <benchmark/benchmark.h>

#include "bench/socket_pair.h"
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

void BM_SocketpairPlainWrite(benchmark::State &state) { bench_socketpair_plain_write(state, kTotal); }
BENCHMARK(BM_SocketpairPlainWrite)->UseRealTime();

void BM_SocketChannelWritev(benchmark::State &state)
{
    bench_init_types_once();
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
