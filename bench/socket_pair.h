// Shared by the channel and character-device benchmarks: a socket pair's
// far end drained by a thread, and the plain write loop they compare with.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "util/module.h"

// Registers the object types once per process.
inline void bench_init_types_once()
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

// Writes BYTES at a time into a socket pair with plain write(2): the
// reference the channel and device figures are read against.
inline void bench_socketpair_plain_write(benchmark::State &state, size_t bytes)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::vector<uint8_t> data(bytes, 'x');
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
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)bytes);
}
