// Throughput of a socket character device and of a ring buffer against a
// plain socket pair moving the same data, and the cost of one AES round.
//
//   ./chardev_bench --benchmark_counters_tabular=true
// bytes_per_second of BM_SocketChardevWrite / BM_SocketpairWrite is the
// ratio the socket device achieves.

#include <benchmark/benchmark.h>

#include "bench/socket_pair.h"
#include <string.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "chardev/char.h"
#include "crypto/aes.h"
#include "util/error.h"
#include "util/module.h"
#include "util/option.h"

namespace {

constexpr size_t kChunk = 64 * 1024;

void BM_SocketpairWrite(benchmark::State &state) { bench_socketpair_plain_write(state, kChunk); }
BENCHMARK(BM_SocketpairWrite)->UseRealTime();

void BM_SocketChardevWrite(benchmark::State &state)
{
    bench_init_types_once();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "socket,id=bench-sock,fd=,server=on,wait=off", true,
                                     &error_abort);
    Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    yavo_opts_del(opts);
    CharFrontend fe = {};
    yavo_chr_fe_init(&fe, chr, &error_abort);
    yavo_chr_add_client(chr, sv[0]);
    std::vector<uint8_t> data(kChunk, 'x');
    {
        Drain drain(sv[1]);
        for (auto _ : state) {
            yavo_chr_fe_write_all(&fe, data.data(), (int)data.size());
        }
        yavo_chr_fe_deinit(&fe, false);
        object_unparent(OBJECT(chr));
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_SocketChardevWrite)->UseRealTime();

void BM_RingbufWrite(benchmark::State &state)
{
    bench_init_types_once();
    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "ringbuf,id=bench-ring,size=1M", true, &error_abort);
    Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    yavo_opts_del(opts);
    CharFrontend fe = {};
    yavo_chr_fe_init(&fe, chr, &error_abort);
    std::vector<uint8_t> data(kChunk, 'x');
    for (auto _ : state) {
        yavo_chr_fe_write_all(&fe, data.data(), (int)data.size());
    }
    yavo_chr_fe_deinit(&fe, false);
    object_unparent(OBJECT(chr));
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)kChunk);
}
BENCHMARK(BM_RingbufWrite);

void BM_AesEncRound(benchmark::State &state)
{
    AesBlockState st = {}, key = {};
    for (int i = 0; i < 16; i++) {
        st.b[i] = (uint8_t)i;
        key.b[i] = (uint8_t)(i * 7);
    }
    for (auto _ : state) {
        aesenc_SB_SR_MC_AK_gen(&st, &st, &key);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AesEncRound);

void BM_AesDecRound(benchmark::State &state)
{
    AesBlockState st = {}, key = {};
    for (auto _ : state) {
        aesdec_ISB_ISR_IMC_AK_gen(&st, &st, &key);
        benchmark::DoNotOptimize(st);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AesDecRound);

void BM_AesBlock128(benchmark::State &state)
{
    uint8_t key[16] = {1, 2, 3}, block[16] = {};
    AesKeySchedule ks;
    YAVO_AES_set_encrypt_key(key, 128, &ks);
    for (auto _ : state) {
        YAVO_AES_encrypt(block, block, &ks);
        benchmark::DoNotOptimize(block);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AesBlock128);

}  // namespace

BENCHMARK_MAIN();
