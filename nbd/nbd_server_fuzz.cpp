// libFuzzer target: the input is what a client sends to the NBD server
// (negotiation, then transmission) over a socket pair, against a writable
// 1 MiB export of a null node. The server's answers are read and dropped;
// the run ends when the server closes the connection.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <glib.h>

#include "block/block.h"
#include "io/channel-socket.h"
#include "nbd/export.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "yapi/yapi-commands-block-core.h"
#include "yapi/yapi-commands-block-export.h"
#include "yobject/yjson.h"
#include "yobject/yobject.h"

static bool closed;

static void client_closed(NBDClient *client, bool)
{
    closed = true;
    nbd_client_put(client);
}

static void run(void (*m)(YDict *, YObject **, Error **), const char *json)
{
    YObject *args = yobject_from_json(json, &error_abort);
    YObject *ret = nullptr;
    m(yobject_to_ydict(args), &ret, &error_abort);
    yobject_unref(ret);
    yobject_unref(args);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready;
    if (!ready) {
        module_call_init(MODULE_INIT_YOM);
        yavo_init_main_loop(&error_abort);
        bql_lock();
        bdrv_init();
        run(ymp_marshal_blockdev_add, R"({"driver": "null-co", "node-name": "n", "size": 1048576,
                                          "read-zeroes": true})");
        // Exports need the server; its socket is never connected to.
        char *dir = g_dir_make_tmp("orvik-nbd-fuzz-XXXXXX", nullptr);
        std::string start = std::string(R"({"addr": {"type": "unix", "data": {"path": ")") + dir + "/s\"}}}";
        g_free(dir);
        run(ymp_marshal_nbd_server_start, start.c_str());
        run(ymp_marshal_block_export_add, R"({"type": "nbd", "id": "n", "node-name": "n", "writable": true,
                                              "description": "fuzz"})");
        run(ymp_marshal_block_dirty_bitmap_add, R"({"node": "n", "name": "b"})");
        ready = true;
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
        abort();
    }
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    SocketChannel *sioc = yio_channel_socket_new_fd(sv[0], &error_abort);
    closed = false;
    nbd_client_new(sioc, 10, client_closed, nullptr);
    object_unref(sioc);
    size_t sent = 0;
    bool shut = false;
    static char sink[65536];
    while (!closed) {
        if (sent < size) {
            ssize_t n = write(sv[1], data + sent, size - sent);
            if (n > 0) {
                sent += (size_t)n;
            } else if (n < 0 && errno != EAGAIN) {
                sent = size;  // the server has gone
            }
        }
        if (sent == size && !shut) {
            shutdown(sv[1], SHUT_WR);
            shut = true;
        }
        while (read(sv[1], sink, sizeof(sink)) > 0) {
        }
        main_loop_wait(true);
    }
    close(sv[1]);
    return 0;
}
