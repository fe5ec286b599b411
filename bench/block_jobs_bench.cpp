// Block jobs and NBD, in one engine process: backup, mirror, commit and
// stream of an image against a plain read-and-write copy of the same bytes;
// the latency of a 4 KiB write under copy-before-write and a write-blocking
// mirror against none; nbdcopy reading our NBD export of a raw and a qcow2
// image against nbdkit's file plugin serving the raw file; our NBD client
// reading an nbdkit memory export against nbdcopy reading it.
//
// The image size is ORVIK_BENCH_JOB_MIB MiB (256 by default; 1024 for the
// full figures). The NBD cases are skipped when nbdkit or nbdcopy is
// missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "block/block-backend.h"
#include "block/block.h"
#include "block/blockjob.h"
#include "block/img-create.h"
#include "block/job.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-block-export.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

namespace {

int64_t image_size()
{
    const char *mib = getenv("ORVIK_BENCH_JOB_MIB");
    return (mib ? atoll(mib) : 256) << 20;
}

typedef void (*Marshal)(YDict *args, YObject **ret, Error **errp);

// Runs one machine-protocol command through its marshaller.
void cmd(Marshal m, const std::string &json)
{
    YObject *args = yobject_from_json(json.c_str(), &error_abort);
    YObject *ret = nullptr;
    m(yobject_to_ydict(args), &ret, &error_abort);
    yobject_unref(ret);
    yobject_unref(args);
}

struct Env {
    std::string dir;

    Env()
    {
        if (!yavo_get_aio_context()) {
            module_call_init(MODULE_INIT_YOM);
            yavo_init_main_loop(&error_abort);
            bql_lock();
        }
        bdrv_init();
        char *d = g_dir_make_tmp("orvik-jobbench-XXXXXX", nullptr);
        dir = d;
        g_free(d);
        static std::string scratch;
        scratch = dir;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec);
        });
        // The source every case copies: non-zero data throughout.
        std::vector<uint8_t> buf(1 << 20);
        int fd = open(path("src.raw").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (int64_t off = 0; off < image_size(); off += (int64_t)buf.size()) {
            memset(buf.data(), 0x40 + (int)((off >> 20) % 64), buf.size());
            if (pwrite(fd, buf.data(), buf.size(), off) != (ssize_t)buf.size()) {
                abort();
            }
        }
        fsync(fd);
        close(fd);
    }
    std::string path(const char *name) const { return dir + "/" + name; }
};

Env &env()
{
    static Env e;
    return e;
}

void fresh_raw(const std::string &file)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ftruncate(fd, image_size()) < 0) {
        abort();
    }
    close(fd);
}

void add_raw(const char *node, const std::string &file)
{
    cmd(ymp_marshal_blockdev_add, std::string(R"({"driver": "raw", "node-name": ")") + node +
                                      R"(", "file": {"driver": "file", "filename": ")" + file + "\"}}");
}

void add_qcow2(const char *node, const std::string &file)
{
    cmd(ymp_marshal_blockdev_add, std::string(R"({"driver": "qcow2", "node-name": ")") + node +
                                      R"(", "file": {"driver": "file", "filename": ")" + file + "\"}}");
}

void del(const char *node)
{
    cmd(ymp_marshal_blockdev_del, std::string(R"({"node-name": ")") + node + "\"}");
}

// The time at which a job's progress first reached its total: its copy
// done, before the flushes and graph changes that end it.
struct CopyEnd {
    int64_t at = 0;
    void check(BlockJob *job)
    {
        if (!at && job->job.progress.total && job->job.progress.current >= job->job.progress.total) {
            at = get_clock_realtime_ns();
        }
    }
};

// Runs the main loop until job ID is gone (jobs dismiss themselves).
void wait_job_gone(const char *id, CopyEnd *end = nullptr)
{
    while (BlockJob *job = block_job_get(id)) {
        if (end) {
            end->check(job);
        }
        main_loop_wait(0);
    }
}

void wait_job_ready(const char *id, CopyEnd *end = nullptr)
{
    BlockJob *job;
    while ((job = block_job_get(id)) && !job_is_ready(&job->job)) {
        if (end) {
            end->check(job);
        }
        main_loop_wait(0);
    }
}

void set_bytes(benchmark::State &state)
{
    state.SetBytesProcessed(state.iterations() * image_size());
}

// Processor time of the whole process so far, every thread (ended ones
// included) but no child, in ms.
double process_cpu_ms()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The processor time the engine spent on the measured part of each
// iteration (its main loop, workers and any spinning), as "cpu_ms".
struct ProcessCpu {
    double total = 0, start = 0;
    void begin() { start = process_cpu_ms(); }
    void end() { total += process_cpu_ms() - start; }
    void report(benchmark::State &state)
    {
        state.counters["cpu_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    }
};

// For the jobs: "copy_ms", the time from the start to the end of the copy
// (CopyEnd), without the flushes that end the job.
struct CopyTime {
    double total = 0;
    int64_t start = 0;
    CopyEnd end;
    void begin()
    {
        start = get_clock_realtime_ns();
        end = CopyEnd();
    }
    void finish() { total += (double)((end.at ? end.at : get_clock_realtime_ns()) - start) / 1e6; }
    void report(benchmark::State &state)
    {
        state.counters["copy_ms"] = benchmark::Counter(total, benchmark::Counter::kAvgIterations);
    }
};

// The yardstick: 1 MiB reads and writes from one file to another; with
// argument 1 the copy ends with fdatasync, as mirror (target flush before
// ready) and commit and stream (qcow2 metadata ordering, the header update
// at the end) must.
void BM_PlainCopy(benchmark::State &state)
{
    Env &e = env();
    std::vector<uint8_t> buf(1 << 20);
    for (auto _ : state) {
        state.PauseTiming();
        fresh_raw(e.path("dst.raw"));
        state.ResumeTiming();
        int in = open(e.path("src.raw").c_str(), O_RDONLY);
        int out = open(e.path("dst.raw").c_str(), O_WRONLY);
        for (int64_t off = 0; off < image_size(); off += (int64_t)buf.size()) {
            if (pread(in, buf.data(), buf.size(), off) != (ssize_t)buf.size() ||
                pwrite(out, buf.data(), buf.size(), off) != (ssize_t)buf.size()) {
                abort();
            }
        }
        if (state.range(0) && fdatasync(out) < 0) {
            abort();
        }
        close(in);
        close(out);
    }
    set_bytes(state);
    state.SetLabel(state.range(0) ? "then fdatasync" : "page cache");
}
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Backup(benchmark::State &state)
{
    Env &e = env();
    ProcessCpu cpu;
    CopyTime copy;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_raw(e.path("dst.raw"));
        add_raw("src", e.path("src.raw"));
        add_raw("dst", e.path("dst.raw"));
        state.ResumeTiming();
        cpu.begin();
        copy.begin();
        cmd(ymp_marshal_blockdev_backup, R"({"job-id": "j", "device": "src", "target": "dst", "sync": "full"})");
        wait_job_gone("j", &copy.end);
        copy.finish();
        cpu.end();
        state.PauseTiming();
        del("dst");
        del("src");
        state.ResumeTiming();
    }
    set_bytes(state);
    cpu.report(state);
    copy.report(state);
}
BENCHMARK(BM_Backup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Mirror(benchmark::State &state)
{
    Env &e = env();
    ProcessCpu cpu;
    CopyTime copy;
    for (auto _ : state) {
        state.PauseTiming();
        fresh_raw(e.path("dst.raw"));
        add_raw("src", e.path("src.raw"));
        add_raw("dst", e.path("dst.raw"));
        state.ResumeTiming();
        cpu.begin();
        copy.begin();
        cmd(ymp_marshal_blockdev_mirror, R"({"job-id": "j", "device": "src", "target": "dst", "sync": "full"})");
        wait_job_ready("j", &copy.end);
        copy.finish();
        cmd(ymp_marshal_block_job_complete, R"({"device": "j"})");
        wait_job_gone("j");
        cpu.end();
        state.PauseTiming();
        del("dst");
        del("src");
        state.ResumeTiming();
    }
    set_bytes(state);
    cpu.report(state);
    copy.report(state);
}
BENCHMARK(BM_Mirror)->Unit(benchmark::kMillisecond)->UseRealTime();

// Copies the source's bytes into the qcow2 image FILE (untimed set-up).
void fill_qcow2(Env &e, const std::string &file)
{
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", "qcow2");
    ydict_put_str(o, "file.driver", "file");
    ydict_put_str(o, "file.filename", file.c_str());
    BlockBackend *blk = blk_new_open(nullptr, o, BDRV_O_RDWR | BDRV_O_NO_BACKING, &error_abort);
    std::vector<uint8_t> buf(1 << 20);
    int in = open(e.path("src.raw").c_str(), O_RDONLY);
    for (int64_t off = 0; off < image_size(); off += (int64_t)buf.size()) {
        if (pread(in, buf.data(), buf.size(), off) != (ssize_t)buf.size() ||
            blk_pwrite(blk, off, (int64_t)buf.size(), buf.data()) < 0) {
            abort();
        }
    }
    close(in);
    blk_unref(blk);
}

// base <- mid <- top, qcow2 throughout, the source's bytes in DATA_LAYER
// ("base" or "mid"), opened as node "top" with its chain named.
void open_chain(Env &e, const char *data_layer)
{
    const char *layers[] = {"base", "mid", "top"};
    std::string prev;
    for (const char *l : layers) {
        std::string f = e.path((std::string(l) + ".qcow2").c_str());
        bdrv_img_create(f.c_str(), "qcow2", prev.empty() ? nullptr : prev.c_str(), prev.empty() ? nullptr : "qcow2",
                        nullptr, (uint64_t)image_size(), BDRV_O_NO_BACKING, true, &error_abort);
        if (!strcmp(l, data_layer)) {
            fill_qcow2(e, f);
        }
        prev = f;
    }
    auto layer = [&](const char *l) {
        return std::string(R"("driver": "qcow2", "node-name": ")") + l +
               R"(", "file": {"driver": "file", "filename": ")" + e.path((std::string(l) + ".qcow2").c_str()) +
               "\"}";
    };
    cmd(ymp_marshal_blockdev_add, "{" + layer("top") + R"(, "backing": {)" + layer("mid") + R"(, "backing": {)" +
                                      layer("base") + "}}}");
}

void BM_Commit(benchmark::State &state)
{
    Env &e = env();
    ProcessCpu cpu;
    CopyTime copy;
    for (auto _ : state) {
        state.PauseTiming();
        open_chain(e, "mid");
        state.ResumeTiming();
        cpu.begin();
        copy.begin();
        cmd(ymp_marshal_block_commit, R"({"job-id": "j", "device": "top", "top-node": "mid", "base-node": "base"})");
        wait_job_gone("j", &copy.end);
        copy.finish();
        cpu.end();
        state.PauseTiming();
        del("top");
        state.ResumeTiming();
    }
    set_bytes(state);
    cpu.report(state);
    copy.report(state);
}
BENCHMARK(BM_Commit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Stream(benchmark::State &state)
{
    Env &e = env();
    ProcessCpu cpu;
    CopyTime copy;
    for (auto _ : state) {
        state.PauseTiming();
        open_chain(e, "base");
        state.ResumeTiming();
        cpu.begin();
        copy.begin();
        cmd(ymp_marshal_block_stream, R"({"job-id": "j", "device": "top"})");
        wait_job_gone("j", &copy.end);
        copy.finish();
        cpu.end();
        state.PauseTiming();
        del("top");
        state.ResumeTiming();
    }
    set_bytes(state);
    cpu.report(state);
    copy.report(state);
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond)->UseRealTime();

// The time a 4 KiB write to the source takes with no job (0), under a
// "none" backup's copy-before-write filter (1: every write lands in a
// cluster not copied yet) and under a ready write-blocking mirror (2).
void BM_WriteLatency(benchmark::State &state)
{
    Env &e = env();
    fresh_raw(e.path("dst.raw"));
    add_raw("src", e.path("src.raw"));
    add_raw("dst", e.path("dst.raw"));
    BlockBackend *blk = blk_new(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL);
    blk_insert_bs(blk, bdrv_find_node("src"), &error_abort);
    switch (state.range(0)) {
    case 1:
        cmd(ymp_marshal_blockdev_backup, R"({"job-id": "j", "device": "src", "target": "dst", "sync": "none"})");
        break;
    case 2:
        cmd(ymp_marshal_blockdev_mirror, R"({"job-id": "j", "device": "src", "target": "dst", "sync": "full",
                                             "copy-mode": "write-blocking"})");
        wait_job_ready("j");
        break;
    }
    std::vector<uint8_t> buf(4096, 0x99);
    int64_t clusters = image_size() / (64 << 10), i = 0;
    for (auto _ : state) {
        if (blk_pwrite(blk, (i++ % clusters) * (64 << 10), 4096, buf.data()) < 0) {
            abort();
        }
    }
    if (state.range(0)) {
        cmd(ymp_marshal_block_job_cancel, R"({"device": "j", "force": true})");
        wait_job_gone("j");
    }
    blk_unref(blk);
    del("dst");
    del("src");
    state.SetLabel(state.range(0) == 0 ? "none" : state.range(0) == 1 ? "copy-before-write" : "write-blocking");
}
BENCHMARK(BM_WriteLatency)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond)->Iterations(2000);

bool have(const char *program)
{
    g_autofree char *p = g_find_program_in_path(program);
    return p != nullptr;
}

// Starts ARGV; its process id.
pid_t spawn(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        std::vector<char *> a;
        for (const std::string &w : argv) {
            a.push_back(const_cast<char *>(w.c_str()));
        }
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

// Runs the main loop (serving our export) until PID ends. The loop waits
// for its sockets as the engine's does; a 10 ms timer bounds each wait so
// that the child's end is seen.
void serve_until_exit(pid_t pid)
{
    YAVOTimer tick;
    timer_init_ms(&tick, YAVO_CLOCK_REALTIME, [](void *) {}, nullptr);
    int ws;
    while (waitpid(pid, &ws, WNOHANG) == 0) {
        timer_mod(&tick, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + 10);
        main_loop_wait(0);
    }
    timer_del(&tick);
    timer_deinit(&tick);
    if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
        abort();
    }
}

// nbdcopy from an export to null: 0: our export of the raw image, 1: our
// export of the same bytes in qcow2, 2: nbdkit's file plugin on the raw
// file.
void BM_NbdcopyFromExport(benchmark::State &state)
{
    if (!have("nbdcopy") || !have("nbdkit")) {
        state.SkipWithError("nbdcopy or nbdkit is not installed");
        return;
    }
    Env &e = env();
    std::string sock = e.path("nbd.sock");
    int mode = (int)state.range(0);
    if (mode == 1 && !g_file_test(e.path("img.qcow2").c_str(), G_FILE_TEST_EXISTS)) {
        bdrv_img_create(e.path("img.qcow2").c_str(), "qcow2", nullptr, nullptr, nullptr, (uint64_t)image_size(), 0,
                        true, &error_abort);
        fill_qcow2(e, e.path("img.qcow2"));
    }
    pid_t kit = -1;
    if (mode < 2) {
        if (mode == 0) {
            add_raw("img", e.path("src.raw"));
        } else {
            add_qcow2("img", e.path("img.qcow2"));
        }
        cmd(ymp_marshal_nbd_server_start, R"({"addr": {"type": "unix", "data": {"path": ")" + sock + "\"}}}");
        cmd(ymp_marshal_block_export_add, R"({"type": "nbd", "id": "img", "node-name": "img"})");
    } else {
        unlink(sock.c_str());
        std::string ready = e.path("kit.pid");
        unlink(ready.c_str());
        kit = spawn({"nbdkit", "-f", "-U", sock, "-P", ready, "file", e.path("src.raw")});
        while (!g_file_test(ready.c_str(), G_FILE_TEST_EXISTS)) {
            g_usleep(1000);
        }
    }
    std::string uri = "nbd+unix:///img?socket=" + sock;
    ProcessCpu cpu;
    for (auto _ : state) {
        cpu.begin();
        serve_until_exit(spawn({"nbdcopy", uri, "null:"}));
        cpu.end();
    }
    cpu.report(state);
    if (mode < 2) {
        cmd(ymp_marshal_block_export_del, R"({"id": "img", "mode": "hard"})");
        while (ymp_query_block_exports(&error_abort)) {
            main_loop_wait(0);
        }
        cmd(ymp_marshal_nbd_server_stop, "{}");
        del("img");
    } else {
        kill(-kit, SIGTERM);
        waitpid(kit, nullptr, 0);
    }
    set_bytes(state);
    state.SetLabel(mode == 0 ? "our export, raw" : mode == 1 ? "our export, qcow2" : "nbdkit file");
}
BENCHMARK(BM_NbdcopyFromExport)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reads the whole of BLK as a converting copy does: kReaders requests of
// kReadChunk bytes in flight, each reader taking the next chunk when its
// read is back.
constexpr int kReaders = 8;
constexpr int64_t kReadChunk = 2 << 20;

struct WholeRead {
    BlockBackend *blk;
    int64_t next = 0, size = 0;
    int busy = 0;
    struct Reader {
        WholeRead *all;
        std::vector<uint8_t> buf;
        struct iovec iov;
        YAVOIOVector yiov;
    } readers[kReaders];
};

void whole_read_next(WholeRead::Reader *r);

void whole_read_done(void *opaque, int ret)
{
    auto *r = (WholeRead::Reader *)opaque;
    if (ret < 0) {
        abort();
    }
    r->all->busy--;
    whole_read_next(r);
}

void whole_read_next(WholeRead::Reader *r)
{
    WholeRead *w = r->all;
    if (w->next >= w->size) {
        return;
    }
    r->iov = {r->buf.data(), (size_t)MIN(kReadChunk, w->size - w->next)};
    yavo_iovec_init_external(&r->yiov, &r->iov, 1);
    w->busy++;
    int64_t off = w->next;
    w->next += (int64_t)r->iov.iov_len;
    blk_aio_preadv(w->blk, off, &r->yiov, 0, whole_read_done, r);
}

void read_whole(BlockBackend *blk)
{
    static WholeRead w;
    w.blk = blk;
    w.next = 0;
    w.size = blk_getlength(blk);
    for (WholeRead::Reader &r : w.readers) {
        r.all = &w;
        r.buf.resize(kReadChunk);
        whole_read_next(&r);
    }
    while (w.busy) {
        main_loop_wait(false);
    }
}

// Reading a whole nbdkit memory export: 0: our client, the reads of a
// converting copy (above) through a block backend; 1: nbdcopy to null:.
void BM_ReadNbdkitMemory(benchmark::State &state)
{
    if (!have("nbdcopy") || !have("nbdkit")) {
        state.SkipWithError("nbdcopy or nbdkit is not installed");
        return;
    }
    Env &e = env();
    std::string sock = e.path("mem.sock"), ready = e.path("mem.pid");
    unlink(sock.c_str());
    unlink(ready.c_str());
    // Data in every page, so that the server sends it all.
    pid_t kit = spawn({"nbdkit", "-f", "-U", sock, "-P", ready, "pattern",
                       "size=" + std::to_string(image_size())});
    while (!g_file_test(ready.c_str(), G_FILE_TEST_EXISTS)) {
        g_usleep(1000);
    }
    if (state.range(0) == 0) {
        YDict *o = ydict_new();
        ydict_put_str(o, "driver", "nbd");
        ydict_put_str(o, "server.type", "unix");
        ydict_put_str(o, "server.path", sock.c_str());
        BlockBackend *blk = blk_new_open(nullptr, o, 0, &error_abort);
        ProcessCpu cpu;
        for (auto _ : state) {
            cpu.begin();
            read_whole(blk);
            cpu.end();
        }
        cpu.report(state);
        blk_unref(blk);
    } else {
        for (auto _ : state) {
            serve_until_exit(spawn({"nbdcopy", "nbd+unix:///?socket=" + sock, "null:"}));
        }
    }
    kill(-kit, SIGTERM);
    waitpid(kit, nullptr, 0);
    set_bytes(state);
    state.SetLabel(state.range(0) == 0 ? "our client" : "nbdcopy");
}
BENCHMARK(BM_ReadNbdkitMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
