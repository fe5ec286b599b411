// Input polling that reads a channel only while the front end can take
// bytes, and a whole-buffer send that never blocks.
#include <errno.h>
#include <unistd.h>

#include "chardev/char.h"
#include "io/channel.h"

namespace {

struct IOWatchPoll {
    GSource parent;
    IoChannel *ioc;
    GSource *src;
    IOCanReadHandler *fd_can_read;
    GSourceFunc fd_read;
    void *opaque;
    GMainContext *context;
};

gboolean io_watch_poll_prepare(GSource *source, gint *timeout)
{
    IOWatchPoll *iwp = (IOWatchPoll *)source;
    bool now_active = iwp->fd_can_read(iwp->opaque) > 0;
    bool was_active = iwp->src != nullptr;
    if (was_active == now_active) {
        return FALSE;
    }
    if (now_active) {
        iwp->src = yio_channel_create_watch(iwp->ioc, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL));
        g_source_set_callback(iwp->src, iwp->fd_read, iwp->opaque, nullptr);
        g_source_attach(iwp->src, iwp->context);
    } else {
        g_source_destroy(iwp->src);
        g_source_unref(iwp->src);
        iwp->src = nullptr;
    }
    return FALSE;
}

gboolean io_watch_poll_check(GSource *) { return FALSE; }

gboolean io_watch_poll_dispatch(GSource *, GSourceFunc, gpointer) { abort(); }

void io_watch_poll_finalize(GSource *source)
{
    IOWatchPoll *iwp = (IOWatchPoll *)source;
    if (iwp->src) {
        g_source_destroy(iwp->src);
        g_source_unref(iwp->src);
        iwp->src = nullptr;
    }
    object_unref(OBJECT(iwp->ioc));
}

GSourceFuncs io_watch_poll_funcs = {
    io_watch_poll_prepare, io_watch_poll_check, io_watch_poll_dispatch, io_watch_poll_finalize, nullptr, nullptr,
};

}  // namespace

GSource *io_add_watch_poll(Chardev *chr, IoChannel *ioc, IOCanReadHandler *fd_can_read,
                           gboolean (*fd_read)(IoChannel *, GIOCondition, gpointer), void *user_data,
                           GMainContext *context)
{
    IOWatchPoll *iwp = (IOWatchPoll *)g_source_new(&io_watch_poll_funcs, sizeof(IOWatchPoll));
    iwp->fd_can_read = fd_can_read;
    iwp->opaque = user_data;
    iwp->ioc = ioc;
    object_ref(OBJECT(ioc));
    iwp->fd_read = (GSourceFunc)(void (*)(void))fd_read;
    iwp->src = nullptr;
    iwp->context = context;
    char *name = g_strdup_printf("chardev-iowatch-%s", chr->label);
    g_source_set_name((GSource *)iwp, name);
    g_free(name);
    g_source_attach(&iwp->parent, context);
    g_source_unref(&iwp->parent);
    return (GSource *)iwp;
}

void remove_fd_in_watch(Chardev *chr)
{
    if (chr->gsource) {
        g_source_destroy(chr->gsource);
        chr->gsource = nullptr;
    }
}

namespace {

int chr_input_poll(void *opaque) { return yavo_chr_be_can_write((Chardev *)opaque); }

}  // namespace

void chr_watch_input(Chardev *chr, IoChannel *ioc, gboolean (*fd_read)(IoChannel *, GIOCondition, gpointer))
{
    remove_fd_in_watch(chr);
    if (ioc) {
        chr->gsource = io_add_watch_poll(chr, ioc, chr_input_poll, fd_read, chr, chr->gcontext);
    }
}

int chr_read_input(Chardev *chr, IoChannel *ioc, uint8_t *buf, int size)
{
    int len = yavo_chr_be_can_write(chr);
    if (len > size) {
        len = size;
    }
    if (len <= 0) {
        return 0;
    }
    ssize_t n = yio_channel_read(ioc, (char *)buf, (size_t)len, nullptr);
    if (n == YIO_CHANNEL_ERR_BLOCK) {
        return 0;
    }
    if (n <= 0) {
        remove_fd_in_watch(chr);
        return -1;
    }
    return (int)n;
}

void remove_listener_fd_in_watch(Chardev *chr)
{
    ChardevClass *cc = CHARDEV_GET_CLASS(chr);
    if (cc->chr_listener_cleanup) {
        cc->chr_listener_cleanup(chr);
    }
}

int io_channel_send_full(IoChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds)
{
    size_t offset = 0;
    while (offset < len) {
        struct iovec iov = {(char *)buf + offset, len - offset};
        ssize_t ret = yio_channel_writev_full(ioc, &iov, 1, fds, nfds, 0, nullptr);
        if (ret == YIO_CHANNEL_ERR_BLOCK) {
            if (offset) {
                return (int)offset;
            }
            errno = EAGAIN;
            return -1;
        }
        if (ret < 0) {
            errno = EINVAL;
            return -1;
        }
        offset += (size_t)ret;
        // The descriptors went with the first bytes; never send them twice.
        fds = nullptr;
        nfds = 0;
    }
    return (int)offset;
}

int io_channel_send(IoChannel *ioc, const void *buf, size_t len) { return io_channel_send_full(ioc, buf, len, nullptr, 0); }

int chr_fd_write_all(int fd, const uint8_t *buf, int len)
{
    int done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, (size_t)(len - done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (done == 0) {
                return -1;
            }
            break;
        }
        done += (int)n;
    }
    return done;
}
