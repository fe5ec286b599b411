// YMP round trips of query-status through a socket character device whose
// client end is one side of a socket pair: one request at a time (time per
// command) and eight pipelined requests (commands per second).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "chardev/char.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"

namespace {

struct Session {
    int fd = -1;
    std::string buf;

    // Runs the main loop until `count` whole lines arrived.
    void read_lines(int count)
    {
        int seen = 0;
        size_t pos = 0;
        while (seen < count) {
            size_t nl = buf.find("\r\n", pos);
            if (nl != std::string::npos) {
                seen++;
                pos = nl + 2;
                continue;
            }
            main_loop_wait(1);
            char tmp[65536];
            ssize_t n = recv(fd, tmp, sizeof(tmp), MSG_DONTWAIT);
            if (n > 0) {
                buf.append(tmp, n);
            }
        }
        buf.erase(0, pos);
    }

    void send(const std::string &text) { (void)!write(fd, text.data(), text.size()); }
};

Session *session()
{
    static Session *s;
    if (s) {
        return s;
    }
    module_call_init(MODULE_INIT_YOM);
    yavo_init_main_loop(&error_abort);
    monitor_init_globals();
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    YavoOpts *opts = yavo_opts_parse(&yavo_chardev_opts, "socket,id=bench-ymp,fd=,server=on,wait=off", true,
                                     &error_abort);
    Chardev *chr = yavo_chr_new_from_opts(opts, nullptr, &error_abort);
    yavo_opts_del(opts);
    monitor_new_ymp("bench-mon", "bench-ymp", false, &error_abort);
    yavo_chr_add_client(chr, sv[0]);
    s = new Session;
    s->fd = sv[1];
    s->read_lines(1);  // greeting
    s->send("{\"execute\": \"ymp_capabilities\"}\n");
    s->read_lines(1);
    return s;
}

const std::string kRequest = "{\"execute\": \"query-status\", \"id\": 1}\n";

void BM_YmpRoundTrip(benchmark::State &state)
{
    Session *s = session();
    for (auto _ : state) {
        s->send(kRequest);
        s->read_lines(1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YmpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_YmpPipelined8(benchmark::State &state)
{
    Session *s = session();
    std::string burst;
    for (int i = 0; i < 8; i++) {
        burst += kRequest;
    }
    for (auto _ : state) {
        s->send(burst);
        s->read_lines(8);
    }
    state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_YmpPipelined8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
