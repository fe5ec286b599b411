// Descriptor backends: the abstract "chardev-win" (one output descriptor,
// optional input polled in the main loop) with "chardev-file",
// "chardev-pipe" (a FIFO pair PATH.in / PATH.out, or PATH itself) and
// "chardev-serial" (a tty in raw mode); and "chardev-console" on standard
// output.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <utility>

#include "chardev/char.h"
#include "io/channel-file.h"
#include "util/error.h"
#include "util/option.h"
#include "util/thread.h"

#define TYPE_CHARDEV_WIN "chardev-win"
#define TYPE_CHARDEV_FILE "chardev-file"
#define TYPE_CHARDEV_PIPE "chardev-pipe"
#define TYPE_CHARDEV_SERIAL "chardev-serial"
#define TYPE_CHARDEV_CONSOLE "chardev-console"

namespace {

constexpr int kReadMax = 4096;

// A file's bytes are written by a thread of the file's own. A guest's
// console sends them one at a time, and each append to a file system costs
// microseconds the vCPU would wait through; here the vCPU only copies the
// byte. One thread writes, so the bytes keep their order; a writer that
// gets too far ahead waits (nothing is dropped), and everything is on the
// file before it is closed and before the engine exits.
struct FileWriter {
    YavoMutex lock;
    YavoCond more;     // bytes wait, or the writer is to stop
    YavoCond written;  // a write has ended
    GByteArray *pending;
    uint64_t queued;   // bytes handed to the writer so far
    uint64_t done;     // bytes of them written (or failed)
    bool idle;         // the thread sleeps on `more`
    bool stop;
    int fd;
    YavoThread thread;
    FileWriter *next;  // in the list flushed at exit
};

constexpr guint kPendingMax = 1u << 20;

struct WinChardev {
    Chardev parent;
    bool keep_open;
    int out_fd;
    IoChannel *ioc_in;   // input channel, or none
    FileWriter *writer;  // a file's writer, or none
};

void *file_writer_run(void *opaque)
{
    FileWriter *w = (FileWriter *)opaque;
    yavo_thread_set_helper_policy();
    GByteArray *out = g_byte_array_new();
    yavo_mutex_lock(&w->lock);
    for (;;) {
        while (w->pending->len == 0 && !w->stop) {
            w->idle = true;
            yavo_cond_wait(&w->more, &w->lock);
        }
        w->idle = false;
        if (w->pending->len == 0) {
            break;
        }
        std::swap(out, w->pending);
        yavo_mutex_unlock(&w->lock);
        // A failing file loses the bytes, as a direct write's failure would.
        chr_fd_write_all(w->fd, out->data, (int)out->len);
        yavo_mutex_lock(&w->lock);
        w->done += out->len;
        g_byte_array_set_size(out, 0);
        yavo_cond_broadcast(&w->written);
    }
    yavo_mutex_unlock(&w->lock);
    g_byte_array_free(out, TRUE);
    return nullptr;
}

// Returns once every byte handed to W before the call is on its file (a
// guest that goes on writing does not hold it up).
void file_writer_flush(FileWriter *w)
{
    yavo_mutex_lock(&w->lock);
    uint64_t upto = w->queued;
    while (w->done < upto) {
        yavo_cond_wait(&w->written, &w->lock);
    }
    yavo_mutex_unlock(&w->lock);
}

void file_writer_put(FileWriter *w, const uint8_t *buf, int len)
{
    yavo_mutex_lock(&w->lock);
    while (w->pending->len >= kPendingMax) {
        yavo_cond_wait(&w->written, &w->lock);
    }
    g_byte_array_append(w->pending, buf, (guint)len);
    w->queued += (uint64_t)len;
    if (w->idle) {
        w->idle = false;
        yavo_cond_signal(&w->more);
    }
    yavo_mutex_unlock(&w->lock);
}

// The live writers, flushed when the engine exits: exit() can come from
// any thread (a guest's exit device) before the files are closed.
pthread_mutex_t g_writers_lock = PTHREAD_MUTEX_INITIALIZER;
FileWriter *g_writers;

FileWriter *file_writer_start(int fd)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] { atexit(yavo_chr_files_flush); });
    FileWriter *w = g_new0(FileWriter, 1);
    yavo_mutex_init(&w->lock);
    yavo_cond_init(&w->more);
    yavo_cond_init(&w->written);
    w->pending = g_byte_array_new();
    w->fd = fd;
    yavo_thread_create(&w->thread, "chardev-file", file_writer_run, w, YAVO_THREAD_JOINABLE);
    pthread_mutex_lock(&g_writers_lock);
    w->next = g_writers;
    g_writers = w;
    pthread_mutex_unlock(&g_writers_lock);
    return w;
}

// Writes what waits, ends the thread and frees W; the file stays open.
void file_writer_stop(FileWriter *w)
{
    pthread_mutex_lock(&g_writers_lock);
    for (FileWriter **p = &g_writers; *p; p = &(*p)->next) {
        if (*p == w) {
            *p = w->next;
            break;
        }
    }
    pthread_mutex_unlock(&g_writers_lock);
    yavo_mutex_lock(&w->lock);
    w->stop = true;
    yavo_cond_signal(&w->more);
    yavo_mutex_unlock(&w->lock);
    yavo_thread_join(&w->thread);
    g_byte_array_free(w->pending, TRUE);
    yavo_cond_destroy(&w->more);
    yavo_cond_destroy(&w->written);
    yavo_mutex_destroy(&w->lock);
    g_free(w);
}

WinChardev *WIN_CHARDEV(void *obj) { return OBJECT_CHECK(WinChardev, obj, TYPE_CHARDEV_WIN); }

int win_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    WinChardev *s = WIN_CHARDEV(chr);
    if (s->writer) {
        file_writer_put(s->writer, buf, len);
        return len;
    }
    return chr_fd_write_all(s->out_fd, buf, len);
}

gboolean win_chr_read(IoChannel *ioc, GIOCondition, gpointer opaque)
{
    Chardev *chr = (Chardev *)opaque;
    uint8_t buf[kReadMax];
    // End of input or a failure stops input; output goes on.
    int n = chr_read_input(chr, ioc, buf, kReadMax);
    if (n < 0) {
        return FALSE;
    }
    if (n > 0) {
        yavo_chr_be_write(chr, buf, n);
    }
    return TRUE;
}

void win_chr_update_read_handler(Chardev *chr) { chr_watch_input(chr, WIN_CHARDEV(chr)->ioc_in, win_chr_read); }

void win_chr_set_file(Chardev *chr, int fd, bool keep_open)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->out_fd = fd;
    s->keep_open = keep_open;
}

void win_chr_set_input(Chardev *chr, int fd)
{
    WinChardev *s = WIN_CHARDEV(chr);
    s->ioc_in = YIO_CHANNEL(yio_channel_file_new_fd(fd));
}

void win_init(Object *obj) { WIN_CHARDEV(obj)->out_fd = -1; }

void win_finalize(Object *obj)
{
    WinChardev *s = WIN_CHARDEV(obj);
    remove_fd_in_watch(CHARDEV(obj));
    if (s->ioc_in) {
        object_unref(OBJECT(s->ioc_in));
        s->ioc_in = nullptr;
    }
    if (s->writer) {
        file_writer_stop(s->writer);
        s->writer = nullptr;
    }
    if (s->out_fd >= 0 && !s->keep_open) {
        close(s->out_fd);
    }
    s->out_fd = -1;
    yavo_chr_be_event(CHARDEV(obj), CHARDEV_EVENT_CLOSED);
}

void win_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->chr_write = win_chr_write;
    cc->chr_update_read_handler = win_chr_update_read_handler;
}

// ---------------------------------------------------------------------------
// file

void file_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *path = yavo_opt_get(opts, "path");
    if (!path) {
        error_setg(errp, "chardev: file: no filename given");
        return;
    }
    if (yavo_opt_get(opts, "input-path")) {
        error_setg(errp, "chardev: file: input-path not supported on Windows");
        return;
    }
    backend->type = CHARDEV_BACKEND_KIND_FILE;
    ChardevFile *file = backend->u.file.data = g_new0(ChardevFile, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)file);
    file->out = g_strdup(path);
    file->has_append = true;
    file->append = yavo_opt_get_bool(opts, "append", false);
}

void file_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevFile *file = backend->u.file.data;
    if (file->in) {
        error_setg(errp, "input file not supported");
        return;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    flags |= (file->has_append && file->append) ? O_APPEND : O_TRUNC;
    int fd = open(file->out, flags, 0666);
    if (fd < 0) {
        error_setg(errp, "open %s failed", file->out);
        return;
    }
    win_chr_set_file(chr, fd, false);
    WIN_CHARDEV(chr)->writer = file_writer_start(fd);
}

void file_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = file_chr_parse;
    cc->open = file_chr_open;
}

// ---------------------------------------------------------------------------
// pipe: a FIFO pair PATH.in (input) and PATH.out (output), or PATH itself
// for both directions.

// The options of a backend that opens a host device path; `what` names it in
// the error for a missing path.
ChardevHostdev *parse_hostdev(YavoOpts *opts, ChardevBackend *backend, ChardevBackendKind kind, const char *what,
                              Error **errp)
{
    const char *path = yavo_opt_get(opts, "path");
    if (!path) {
        error_setg(errp, "chardev: %s: no device path given", what);
        return nullptr;
    }
    backend->type = kind;
    ChardevHostdev *dev = g_new0(ChardevHostdev, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)dev);
    dev->device = g_strdup(path);
    return dev;
}

void pipe_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    ChardevHostdev *dev = parse_hostdev(opts, backend, CHARDEV_BACKEND_KIND_PIPE, "pipe", errp);
    if (dev) {
        backend->u.pipe.data = dev;
    }
}

void pipe_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    const char *path = backend->u.pipe.data->device;
    char *in = g_strdup_printf("%s.in", path), *out = g_strdup_printf("%s.out", path);
    // Read-write opens never block on a FIFO without a peer.
    int fd_in = open(in, O_RDWR | O_CLOEXEC | O_NONBLOCK);
    int fd_out = open(out, O_RDWR | O_CLOEXEC);
    if (fd_in < 0 || fd_out < 0) {
        if (fd_in >= 0) {
            close(fd_in);
        }
        if (fd_out >= 0) {
            close(fd_out);
        }
        fd_in = fd_out = open(path, O_RDWR | O_CLOEXEC);
        if (fd_in < 0) {
            error_setg_errno(errp, errno, "Failed to open pipe %s", path);
            g_free(in);
            g_free(out);
            return;
        }
        fd_in = dup(fd_out);
    }
    g_free(in);
    g_free(out);
    win_chr_set_file(chr, fd_out, false);
    win_chr_set_input(chr, fd_in);
}

void pipe_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = pipe_chr_parse;
    cc->open = pipe_chr_open;
}

// ---------------------------------------------------------------------------
// serial: a host tty in raw mode

void serial_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    ChardevHostdev *dev = parse_hostdev(opts, backend, CHARDEV_BACKEND_KIND_SERIAL, "serial/tty", errp);
    if (dev) {
        backend->u.serial.data = dev;
    }
}

void serial_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    const char *path = backend->u.serial.data->device;
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error_setg_errno(errp, errno, "Failed CreateFile");
        return;
    }
    struct termios tty;
    if (tcgetattr(fd, &tty) == 0) {
        cfmakeraw(&tty);
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tty);
    }
    win_chr_set_file(chr, fd, false);
    win_chr_set_input(chr, dup(fd));
}

void serial_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = serial_chr_parse;
    cc->open = serial_chr_open;
}

// ---------------------------------------------------------------------------
// console: standard output, write only

void console_chr_open(Chardev *chr, ChardevBackend *, bool *be_opened, Error **)
{
    win_chr_set_file(chr, STDOUT_FILENO, true);
}

void console_class_init(ObjectClass *oc, void *) { CHARDEV_CLASS(oc)->open = console_chr_open; }

const TypeDescriptor fd_types[] = {
    {
        .name = TYPE_CHARDEV_WIN,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(WinChardev),
        .instance_init = win_init,
        .instance_finalize = win_finalize,
        .abstract = true,
        .class_size = sizeof(ChardevClass),
        .class_init = win_class_init,
    },
    {
        .name = TYPE_CHARDEV_FILE,
        .parent = TYPE_CHARDEV_WIN,
        .instance_size = sizeof(WinChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = file_class_init,
    },
    {
        .name = TYPE_CHARDEV_PIPE,
        .parent = TYPE_CHARDEV_WIN,
        .instance_size = sizeof(WinChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = pipe_class_init,
    },
    {
        .name = TYPE_CHARDEV_SERIAL,
        .parent = TYPE_CHARDEV_WIN,
        .instance_size = sizeof(WinChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = serial_class_init,
    },
    {
        .name = TYPE_CHARDEV_CONSOLE,
        .parent = TYPE_CHARDEV_WIN,
        .instance_size = sizeof(WinChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = console_class_init,
    },
};

}  // namespace

DEFINE_TYPES(fd_types)

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_fd(void) {}

void yavo_chr_files_flush(void)
{
    pthread_mutex_lock(&g_writers_lock);
    for (FileWriter *w = g_writers; w; w = w->next) {
        file_writer_flush(w);
    }
    pthread_mutex_unlock(&g_writers_lock);
}
