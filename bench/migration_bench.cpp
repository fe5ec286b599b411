// Guest RAM through the saved-state stream over a UNIX socket pair: 1 GiB
// with data in every page, 1 GiB of zeros, the same data over the main
// channel and 4 multifd channels of a UNIX socket, and a plain write of the
// same 1 GiB on the same kind of socket for comparison. The receiving side
// reads and discards.
#include <benchmark/benchmark.h>

#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/un.h>

#include <string>
#include <thread>
#include <vector>

#include "io/channel-socket.h"
#include "migration/multifd.h"
#include "migration/options.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "system/memory.h"
#include "system/ramblock.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"
#include "util/sockets.h"
#include "yapi/yapi-commands-migration.h"
#include "yapi/yapi-types-migration.h"
#include "yapi/yapi-types-sockets.h"

namespace {

constexpr uint64_t kRamSize = 1ull << 30;

struct Guest {
    MemoryRegion ram;
    uint8_t *host = nullptr;
    Guest()
    {
        module_call_init(MODULE_INIT_YOM);
        bql_lock();
        savevm_set_machine_type("pc-bench");
        memory_region_init_ram(&ram, nullptr, "bench.ram", kRamSize, &error_abort);
        yavo_ram_set_migratable(ram.ram_block);
        host = (uint8_t *)memory_region_get_ram_ptr(&ram);
        ram_mig_init();
    }
};

Guest &guest()
{
    static Guest g;
    return g;
}

uint64_t drain(int fd)
{
    static char buf[1 << 20];
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return total;
        }
        total += n;
    }
}

void migrate_once(benchmark::State &state)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        state.SkipWithError("socketpair");
        return;
    }
    uint64_t received = 0;
    std::thread reader([&] { received = drain(sv[1]); });
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    YAVOFile *f = yavo_file_new_output(&sioc->parent);
    Error *err = nullptr;
    if (yavo_savevm_state_all(f, false, &err) != 0) {
        state.SkipWithError("save failed");
    }
    yavo_fclose(f);
    object_unref(sioc);
    reader.join();
    close(sv[1]);
    state.counters["stream_bytes"] = (double)received;
}

void BM_MigrateRamData(benchmark::State &state)
{
    Guest &g = guest();
    for (uint64_t p = 0; p < kRamSize / 4096; p++) {
        memset(g.host + p * 4096, (int)(p % 255) + 1, 64);  // no page is zero
    }
    for (auto _ : state) {
        migrate_once(state);
    }
    state.SetBytesProcessed(state.iterations() * kRamSize);
}

void BM_MigrateRamZero(benchmark::State &state)
{
    Guest &g = guest();
    memset(g.host, 0, kRamSize);
    for (auto _ : state) {
        migrate_once(state);
    }
    state.SetBytesProcessed(state.iterations() * kRamSize);
}

// The main stream and every multifd channel connect to one listening
// socket; a reader per connection discards what arrives.
void migrate_multifd_once(benchmark::State &state, int channels)
{
    char dir[] = "/tmp/orvik-mig-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    std::string path = std::string(dir) + "/mig.sock";
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
    if (bind(lfd, (struct sockaddr *)&sa, sizeof(sa)) < 0 || listen(lfd, channels + 1) < 0) {
        state.SkipWithError("listen");
        return;
    }
    std::vector<uint64_t> received(channels + 1);
    std::vector<std::thread> readers;
    std::thread acceptor([&] {
        for (int i = 0; i <= channels; i++) {
            int fd = accept(lfd, nullptr, nullptr);
            readers.emplace_back([&received, fd, i] {
                received[i] = drain(fd);
                close(fd);
            });
        }
    });
    Error *err = nullptr;
    SocketAddress *addr = socket_parse(("unix:" + path).c_str(), &error_abort);
    SocketChannel *sioc = yio_channel_socket_new();
    yio_channel_socket_connect_sync(sioc, addr, &error_abort);
    multifd_set_outgoing_address(addr);
    yapi_free_SocketAddress(addr);
    if (!multifd_send_setup(&err)) {
        state.SkipWithError("multifd setup");
    }
    YAVOFile *f = yavo_file_new_output(&sioc->parent);
    if (yavo_savevm_state_all(f, false, &err) != 0) {
        state.SkipWithError("save failed");
    }
    multifd_send_shutdown();
    yavo_fclose(f);
    object_unref(sioc);
    acceptor.join();
    for (auto &r : readers) {
        r.join();
    }
    close(lfd);
    unlink(path.c_str());
    rmdir(dir);
    uint64_t total = 0;
    for (uint64_t r : received) {
        total += r;
    }
    state.counters["stream_bytes"] = (double)total;
}

void BM_MigrateRamDataMultifd4(benchmark::State &state)
{
    Guest &g = guest();
    for (uint64_t p = 0; p < kRamSize / 4096; p++) {
        memset(g.host + p * 4096, (int)(p % 255) + 1, 64);
    }
    MigrationCapabilityStatus mf = {MIGRATION_CAPABILITY_MULTIFD, true};
    MigrationCapabilityStatusList caps = {nullptr, &mf};
    ymp_migrate_set_capabilities(&caps, &error_abort);
    MigrationParameters params = {};
    params.has_multifd_channels = true;
    params.multifd_channels = 4;
    ymp_migrate_set_parameters(&params, &error_abort);
    for (auto _ : state) {
        migrate_multifd_once(state, 4);
    }
    mf.state = false;
    ymp_migrate_set_capabilities(&caps, &error_abort);
    state.SetBytesProcessed(state.iterations() * kRamSize);
}

void BM_PlainWriteSameBytes(benchmark::State &state)
{
    Guest &g = guest();
    for (auto _ : state) {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        std::thread reader([&] { drain(sv[1]); });
        uint64_t off = 0;
        while (off < kRamSize) {
            ssize_t n = write(sv[0], g.host + off, std::min<uint64_t>(kRamSize - off, 1 << 20));
            if (n <= 0) {
                break;
            }
            off += n;
        }
        close(sv[0]);
        reader.join();
        close(sv[1]);
    }
    state.SetBytesProcessed(state.iterations() * kRamSize);
}

BENCHMARK(BM_MigrateRamData)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MigrateRamDataMultifd4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MigrateRamZero)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainWriteSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
