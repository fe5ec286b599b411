// The standard-stream backend: input from descriptor 0, output to
// descriptor 1. Input is read in the main loop only when descriptor 0 is
// readable and the front end can take bytes, so the loop never blocks and
// nothing is read that the front end would have to drop. On a terminal the
// mode is switched to unbuffered input without echo and restored when the
// device goes away or the process exits.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "chardev/char.h"
#include "io/channel-file.h"
#include "util/error.h"
#include "util/option.h"

#define TYPE_CHARDEV_WIN_STDIO "chardev-win-stdio"
#define TYPE_CHARDEV_STDIO "chardev-stdio"

namespace {

constexpr int kReadMax = 4096;

struct WinStdioChardev {
    Chardev parent;
    IoChannel *ioc_in;
    bool is_tty;
    struct termios saved_tty;
    bool signal;
};

WinStdioChardev *WIN_STDIO(void *obj) { return OBJECT_CHECK(WinStdioChardev, obj, TYPE_CHARDEV_WIN_STDIO); }

// The terminal state to restore at exit, whichever device changed it.
struct termios exit_tty;
bool exit_tty_saved;

void restore_tty_at_exit(void)
{
    if (exit_tty_saved) {
        tcsetattr(STDIN_FILENO, TCSANOW, &exit_tty);
    }
}

void set_tty_mode(WinStdioChardev *s, bool echo)
{
    if (!s->is_tty) {
        return;
    }
    struct termios tty = s->saved_tty;
    tty.c_iflag &= ~(unsigned)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tty.c_oflag |= OPOST;
    tty.c_lflag &= ~(unsigned)(ECHONL | ICANON | IEXTEN);
    if (echo) {
        tty.c_lflag |= ECHO;
    } else {
        tty.c_lflag &= ~(unsigned)ECHO;
    }
    if (s->signal) {
        tty.c_lflag |= ISIG;
    } else {
        // Ctrl-C arrives as the byte 0x03.
        tty.c_lflag &= ~(unsigned)ISIG;
    }
    tty.c_cflag &= ~(unsigned)(CSIZE | PARENB);
    tty.c_cflag |= CS8;
    tty.c_cc[VMIN] = 1;
    tty.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

void win_stdio_chr_set_echo(Chardev *chr, bool echo) { set_tty_mode(WIN_STDIO(chr), echo); }

gboolean stdio_read(IoChannel *ioc, GIOCondition, gpointer opaque)
{
    Chardev *chr = (Chardev *)opaque;
    uint8_t buf[kReadMax];
    // The watch fired, so this read returns at once. At end of input the
    // device stays open and writable.
    int n = chr_read_input(chr, ioc, buf, kReadMax);
    if (n < 0) {
        return FALSE;
    }
    // Carriage returns are dropped: a line ends with the line feed alone.
    int out = 0;
    for (int i = 0; i < n; i++) {
        if (buf[i] != '\r') {
            buf[out++] = buf[i];
        }
    }
    if (out > 0) {
        yavo_chr_be_write(chr, buf, out);
    }
    return TRUE;
}

void stdio_update_read_handler(Chardev *chr) { chr_watch_input(chr, WIN_STDIO(chr)->ioc_in, stdio_read); }

void win_stdio_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    WinStdioChardev *s = WIN_STDIO(chr);
    ChardevStdio *opts = backend->u.stdio.data;
    s->signal = opts->has_signal ? opts->signal : true;
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) {
        error_setg(errp, "cannot open stdio: invalid handle");
        return;
    }
    int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error_setg(errp, "cannot open stdio: invalid handle");
        return;
    }
    s->ioc_in = YIO_CHANNEL(yio_channel_file_new_fd(fd));
    s->is_tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &s->saved_tty) == 0;
    if (s->is_tty) {
        if (!exit_tty_saved) {
            exit_tty = s->saved_tty;
            exit_tty_saved = true;
            atexit(restore_tty_at_exit);
        }
    }
    win_stdio_chr_set_echo(chr, false);
}

int win_stdio_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    int n = chr_fd_write_all(STDOUT_FILENO, buf, len);
    return n < 0 ? 0 : n;
}

void win_stdio_finalize(Object *obj)
{
    WinStdioChardev *s = WIN_STDIO(obj);
    remove_fd_in_watch(CHARDEV(obj));
    if (s->is_tty) {
        tcsetattr(STDIN_FILENO, TCSANOW, &s->saved_tty);
    }
    if (s->ioc_in) {
        object_unref(OBJECT(s->ioc_in));
        s->ioc_in = nullptr;
    }
}

void win_stdio_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->open = win_stdio_chr_open;
    cc->chr_write = win_stdio_chr_write;
    cc->chr_set_echo = win_stdio_chr_set_echo;
    cc->chr_update_read_handler = stdio_update_read_handler;
}

void stdio_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **)
{
    backend->type = CHARDEV_BACKEND_KIND_STDIO;
    ChardevStdio *stdio = backend->u.stdio.data = g_new0(ChardevStdio, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)stdio);
    stdio->has_signal = true;
    stdio->signal = yavo_opt_get_bool(opts, "signal", true);
}

void stdio_class_init(ObjectClass *oc, void *) { CHARDEV_CLASS(oc)->parse = stdio_chr_parse; }

const TypeDescriptor stdio_types[] = {
    {
        .name = TYPE_CHARDEV_WIN_STDIO,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(WinStdioChardev),
        .instance_finalize = win_stdio_finalize,
        .abstract = true,
        .class_size = sizeof(ChardevClass),
        .class_init = win_stdio_class_init,
    },
    {
        .name = TYPE_CHARDEV_STDIO,
        .parent = TYPE_CHARDEV_WIN_STDIO,
        .instance_size = sizeof(WinStdioChardev),
        .class_size = sizeof(ChardevClass),
        .class_init = stdio_class_init,
    },
};

}  // namespace

DEFINE_TYPES(stdio_types)

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_stdio(void) {}
