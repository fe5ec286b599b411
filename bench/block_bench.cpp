// 4 KiB requests through qcow2 over file against pread/pwrite on one file.
// The image is fully allocated before reads are measured; writes measure
// in-place writes to allocated clusters (the steady state of a disk).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "yobject/yobject.h"

namespace {

constexpr int64_t kSize = 256 << 20;
constexpr int64_t kReq = 4096;

// Creates a qcow2 image of SIZE bytes in FILE and opens it over a file node.
BlockBackend *create_and_open_qcow2(const std::string &file, int64_t size)
{
    bdrv_create_file(file.c_str(), 0, &error_abort);
    YDict *fo = ydict_new();
    ydict_put_str(fo, "driver", "file");
    ydict_put_str(fo, "filename", file.c_str());
    BlockDriverState *fbs = bdrv_open(nullptr, fo, BDRV_O_RDWR, &error_abort);
    YDict *co = ydict_new();
    ydict_put_str(co, "driver", "qcow2");
    ydict_put_str(co, "file", bdrv_get_node_name(fbs));
    ydict_put_int(co, "size", size);
    bdrv_create(co, &error_abort);
    ydict_unref(co);
    bdrv_unref(fbs);
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    YDict *f = ydict_new();
    ydict_put_str(f, "driver", "file");
    ydict_put_str(f, "filename", file.c_str());
    ydict_put(o, "file", f);
    return blk_new_open(nullptr, o, BDRV_O_RDWR, &error_abort);
}

struct Env {
    std::string dir, qcow2, raw;
    BlockBackend *blk = nullptr;
    int fd = -1;

    Env()
    {
        if (!yavo_get_aio_context()) {
            yavo_init_main_loop(&error_abort);
        }
        bdrv_init();
        char *d = g_dir_make_tmp("orvik-blkbench-XXXXXX", nullptr);
        dir = d;
        g_free(d);
        // The environment lives as long as the process; its files go
        // with it (they are hundreds of MiB).
        static std::string scratch;
        scratch = dir;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        });
        qcow2 = dir + "/b.qcow2";
        raw = dir + "/b.raw";
        blk = create_and_open_qcow2(qcow2, kSize);
        std::vector<uint8_t> buf(1 << 20, 0x5A);
        fd = open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (int64_t off = 0; off < kSize; off += buf.size()) {
            blk_pwrite(blk, off, buf.size(), buf.data());
            if (pwrite(fd, buf.data(), buf.size(), off) < 0) {
                abort();
            }
        }
        blk_flush(blk);
        // How a file was written shapes its page cache (recent kernels keep
        // large folios for large aligned writes): both files start the
        // measurements cached the same way, by one sequential read after
        // their pages were dropped.
        int qfd = open(qcow2.c_str(), O_RDONLY);
        for (int f : {fd, qfd}) {
            if (fsync(f) < 0 || posix_fadvise(f, 0, 0, POSIX_FADV_DONTNEED) != 0) {
                abort();
            }
            for (off_t off = 0; pread(f, buf.data(), buf.size(), off) > 0; off += buf.size()) {
            }
        }
        close(qfd);
    }
};

Env &env()
{
    static Env *e = new Env();
    return *e;
}

int64_t next_offset(bool random, int64_t *seq, std::mt19937_64 &rng)
{
    if (random) {
        return (int64_t)(rng() % (kSize / kReq)) * kReq;
    }
    int64_t o = *seq;
    *seq = (o + kReq) % kSize;
    return o;
}

void BM_Qcow2(benchmark::State &state)
{
    Env &e = env();
    bool random = state.range(0), write = state.range(1);
    std::vector<uint8_t> buf(kReq, 0x33);
    std::mt19937_64 rng(1);
    int64_t seq = 0;
    for (auto _ : state) {
        int64_t off = next_offset(random, &seq, rng);
        int ret = write ? blk_pwrite(e.blk, off, kReq, buf.data()) : blk_pread(e.blk, off, kReq, buf.data());
        if (ret < 0) {
            state.SkipWithError("I/O failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kReq);
}

void BM_Plain(benchmark::State &state)
{
    Env &e = env();
    bool random = state.range(0), write = state.range(1);
    std::vector<uint8_t> buf(kReq, 0x33);
    std::mt19937_64 rng(1);
    int64_t seq = 0;
    for (auto _ : state) {
        int64_t off = next_offset(random, &seq, rng);
        ssize_t n = write ? pwrite(e.fd, buf.data(), kReq, off) : pread(e.fd, buf.data(), kReq, off);
        if (n != kReq) {
            state.SkipWithError("I/O failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kReq);
}

// Sequential 4 KiB writes into clusters never written before (a new disk
// filling up): each 16th write allocates a cluster. The image is made
// anew, outside the timing, whenever it is full.
void BM_Qcow2FirstWrite(benchmark::State &state)
{
    Env &e = env();
    constexpr int64_t kFresh = 32 << 20;
    std::string file = e.dir + "/fresh.qcow2";
    std::vector<uint8_t> buf(kReq, 0x44);
    BlockBackend *blk = nullptr;
    int64_t off = kFresh;
    auto fresh = [&]() {
        if (blk) {
            blk_unref(blk);
        }
        unlink(file.c_str());
        blk = create_and_open_qcow2(file, kFresh);
        off = 0;
    };
    for (auto _ : state) {
        if (off == kFresh) {
            state.PauseTiming();
            fresh();
            state.ResumeTiming();
        }
        if (blk_pwrite(blk, off, kReq, buf.data()) < 0) {
            state.SkipWithError("I/O failed");
            break;
        }
        off += kReq;
    }
    blk_unref(blk);
    unlink(file.c_str());
    state.SetBytesProcessed(state.iterations() * kReq);
}
BENCHMARK(BM_Qcow2FirstWrite)->UseRealTime();

// Sequential 1 MiB reads: the whole allocated image streamed.
void BM_SeqRead1M(benchmark::State &state)
{
    Env &e = env();
    bool qcow2 = state.range(0);
    std::vector<uint8_t> buf(1 << 20);
    int64_t off = 0;
    for (auto _ : state) {
        bool ok = qcow2 ? blk_pread(e.blk, off, buf.size(), buf.data()) == 0
                        : pread(e.fd, buf.data(), buf.size(), off) == (ssize_t)buf.size();
        if (!ok) {
            state.SkipWithError("I/O failed");
            break;
        }
        off = (off + buf.size()) % kSize;
    }
    state.SetBytesProcessed(state.iterations() * buf.size());
}
BENCHMARK(BM_SeqRead1M)->UseRealTime()->ArgNames({"qcow2"})->Args({1})->Args({0});

// Args: {random, write}
BENCHMARK(BM_Qcow2)->UseRealTime()->ArgNames({"random", "write"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});
BENCHMARK(BM_Plain)->UseRealTime()->ArgNames({"random", "write"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

}  // namespace

BENCHMARK_MAIN();
