// libFuzzer target: the input is what a server sends to the NBD client
// (greeting, option replies, then reply chunks) over a socket pair; the
// client negotiates the highest mode, asking for block sizes,
// "base:allocation" and a dirty bitmap, then reads replies until one fails.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io/channel-socket.h"
#include "nbd/client.h"
#include "nbd/nbd.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

struct Run {
    IoChannel *ioc;
    bool done;
};

static void client_co(void *opaque)
{
    Run *r = (Run *)opaque;
    NBDExportInfo info = {};
    info.request_sizes = true;
    info.name = (char *)"exp";
    info.x_dirty_bitmap = (char *)"yavo:dirty-bitmap:b";
    info.mode = NBD_MODE_EXTENDED;
    Error *err = nullptr;
    if (nbd_receive_negotiate(r->ioc, &info, &err) >= 0) {
        NBDReply reply;
        while (nbd_receive_reply(r->ioc, &reply, info.mode, &err) > 0) {
        }
    }
    error_free(err);
    r->done = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        module_call_init(MODULE_INIT_YOM);
        yavo_init_main_loop(&error_abort);
        bql_lock();
        ready = true;
    }
    // All of it fits in the socket's buffer: written before the client runs.
    if (size > 128 * 1024) {
        return 0;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        abort();
    }
    int buf = 512 * 1024;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    if (size && write(sv[1], data, size) != (ssize_t)size) {
        abort();
    }
    shutdown(sv[1], SHUT_WR);
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    Run r = {yio_channel_new_fd(sv[0], &error_abort), false};
    yio_channel_set_blocking(r.ioc, false, nullptr);
    yio_channel_set_follow_coroutine_ctx(r.ioc, true);
    yavo_coroutine_enter(yavo_coroutine_create(client_co, &r));
    static char sink[65536];
    while (!r.done) {
        // What the client sends is dropped.
        while (read(sv[1], sink, sizeof(sink)) > 0) {
        }
        main_loop_wait(true);
    }
    object_unref(r.ioc);
    close(sv[1]);
    return 0;
}
