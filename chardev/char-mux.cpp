// The multiplexer (up to four front ends on one device, an escape
// character switching the focus) and the hub (one front end on up to four
// devices).
#include <errno.h>
#include <string.h>
#include <time.h>

#include "chardev/char.h"
#include "util/error.h"
#include "util/option.h"

int term_escape_char = 0x01;  // Ctrl-A

// Installed by the engine: what "x" and "s" after the escape do.
void (*yavo_chr_mux_quit_hook)(void);
void (*yavo_chr_mux_commit_hook)(void);

namespace {

constexpr int MUX_BUFFER_SIZE = 32;
constexpr unsigned MUX_BUFFER_MASK = MUX_BUFFER_SIZE - 1;

bool muxes_opened = true;

struct MuxChardev {
    Chardev parent;
    CharFrontend *backends[MAX_MUX];
    CharFrontend chr;
    unsigned long mux_bitset;
    int focus;
    bool term_got_escape;
    uint8_t buffer[MAX_MUX][MUX_BUFFER_SIZE];
    unsigned int prod[MAX_MUX];
    unsigned int cons[MAX_MUX];
    bool timestamps;
    bool linestart;
    int64_t timestamps_start;
};

MuxChardev *MUX(void *obj) { return OBJECT_CHECK(MuxChardev, obj, TYPE_CHARDEV_MUX); }

int64_t realtime_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int mux_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    MuxChardev *d = MUX(chr);
    if (!d->timestamps) {
        return yavo_chr_fe_write(&d->chr, buf, len);
    }
    int ret = 0;
    for (int i = 0; i < len; i++) {
        if (d->linestart) {
            if (d->timestamps_start == -1) {
                d->timestamps_start = realtime_ms();
            }
            int64_t ti = realtime_ms() - d->timestamps_start;
            int secs = (int)(ti / 1000), h = secs / 3600, m = (secs / 60) % 60, s = secs % 60;
            char buf1[64];
            snprintf(buf1, sizeof(buf1), "[%02d:%02d:%02d.%03d] ", h, m, s, (int)(ti % 1000));
            yavo_chr_fe_write_all(&d->chr, (uint8_t *)buf1, (int)strlen(buf1));
            d->linestart = false;
        }
        ret += yavo_chr_fe_write(&d->chr, buf + i, 1);
        if (buf[i] == '\n') {
            d->linestart = true;
        }
    }
    return ret;
}

const char *const mux_help[] = {
    "% h    print this help\n\r",
    "% x    exit emulator\n\r",
    "% s    save disk data back to file (if -snapshot)\n\r",
    "% t    toggle console timestamps\n\r",
    "% b    send break (magic sysrq)\n\r",
    "% c    switch between console and monitor\n\r",
    "% %  sends %\n\r",
    nullptr,
};

void mux_print_help(Chardev *chr)
{
    char ebuf[15] = "Escape-Char";
    char cbuf[50] = "\n\r";
    if (term_escape_char > 0 && term_escape_char < 26) {
        snprintf(cbuf, sizeof(cbuf), "\n\r");
        snprintf(ebuf, sizeof(ebuf), "C-%c", term_escape_char - 1 + 'a');
    } else {
        snprintf(cbuf, sizeof(cbuf), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r", term_escape_char);
    }
    yavo_chr_write(chr, (uint8_t *)cbuf, (int)strlen(cbuf), true);
    for (int i = 0; mux_help[i]; i++) {
        for (const char *p = mux_help[i]; *p; p++) {
            if (*p == '%') {
                yavo_chr_write(chr, (uint8_t *)ebuf, (int)strlen(ebuf), true);
            } else {
                yavo_chr_write(chr, (const uint8_t *)p, 1, true);
            }
        }
    }
}

void mux_chr_send_event(MuxChardev *d, unsigned int mux_nr, ChardevEvent event)
{
    CharFrontend *be = d->backends[mux_nr];
    if (be && be->chr_event) {
        be->chr_event(be->opaque, event);
    }
}

// True when the byte was consumed as part of an escape sequence.
bool mux_proc_byte(Chardev *chr, MuxChardev *d, int ch)
{
    if (d->term_got_escape) {
        d->term_got_escape = false;
        if (ch == term_escape_char) {
            return false;
        }
        switch (ch) {
        case '?':
        case 'h': mux_print_help(chr); break;
        case 'x': {
            const char *term = "YAVO: Terminated\n\r";
            yavo_chr_write(chr, (const uint8_t *)term, (int)strlen(term), true);
            if (yavo_chr_mux_quit_hook) {
                yavo_chr_mux_quit_hook();
            }
            break;
        }
        case 's':
            if (yavo_chr_mux_commit_hook) {
                yavo_chr_mux_commit_hook();
            }
            break;
        case 'b': yavo_chr_be_event(chr, CHARDEV_EVENT_BREAK); break;
        case 'c': {
            g_assert(d->mux_bitset != 0);
            unsigned bit = (unsigned)d->focus;
            do {
                bit = (bit + 1) % MAX_MUX;
            } while (!(d->mux_bitset & (1ul << bit)));
            mux_set_focus(chr, bit);
            break;
        }
        case 't':
            d->timestamps = !d->timestamps;
            d->timestamps_start = -1;
            d->linestart = false;
            break;
        default: break;
        }
        return true;
    }
    if (ch == term_escape_char) {
        d->term_got_escape = true;
        return true;
    }
    return false;
}

void mux_chr_accept_input(Chardev *chr)
{
    MuxChardev *d = MUX(chr);
    if (d->focus < 0) {
        return;
    }
    int m = d->focus;
    CharFrontend *be = d->backends[m];
    while (be && d->prod[m] != d->cons[m] && be->chr_can_read && be->chr_can_read(be->opaque)) {
        be->chr_read(be->opaque, &d->buffer[m][d->cons[m]++ & MUX_BUFFER_MASK], 1);
    }
}

int mux_chr_can_read(void *opaque)
{
    MuxChardev *d = MUX(opaque);
    if (d->focus < 0) {
        return 0;
    }
    int m = d->focus;
    CharFrontend *be = d->backends[m];
    if ((d->prod[m] - d->cons[m]) < MUX_BUFFER_SIZE) {
        return 1;
    }
    if (be && be->chr_can_read) {
        return be->chr_can_read(be->opaque);
    }
    return 0;
}

void mux_chr_read(void *opaque, const uint8_t *buf, int size)
{
    Chardev *chr = CHARDEV(opaque);
    MuxChardev *d = MUX(opaque);
    if (d->focus < 0) {
        return;
    }
    int m = d->focus;
    CharFrontend *be = d->backends[m];
    mux_chr_accept_input(chr);
    for (int i = 0; i < size; i++) {
        if (mux_proc_byte(chr, d, buf[i])) {
            continue;
        }
        if (d->prod[m] == d->cons[m] && be && be->chr_can_read && be->chr_can_read(be->opaque)) {
            be->chr_read(be->opaque, &buf[i], 1);
        } else if (d->prod[m] - d->cons[m] < MUX_BUFFER_SIZE) {
            d->buffer[m][d->prod[m]++ & MUX_BUFFER_MASK] = buf[i];
        }
        // A full buffer drops the byte; the can-read rule keeps it from
        // filling when the focused front end refuses input.
    }
}

void mux_chr_event(void *opaque, ChardevEvent event)
{
    MuxChardev *d = MUX(opaque);
    if (!muxes_opened) {
        return;
    }
    for (unsigned i = 0; i < MAX_MUX; i++) {
        if (d->mux_bitset & (1ul << i)) {
            mux_chr_send_event(d, i, event);
        }
    }
}

void mux_chr_be_event(Chardev *chr, ChardevEvent event)
{
    MuxChardev *d = MUX(chr);
    if (d->focus != -1) {
        mux_chr_send_event(d, (unsigned)d->focus, event);
    }
}

GSource *mux_chr_add_watch(Chardev *s, GIOCondition cond)
{
    MuxChardev *d = MUX(s);
    Chardev *chr = d->chr.chr;
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_add_watch) {
        return nullptr;
    }
    return CHARDEV_GET_CLASS(chr)->chr_add_watch(chr, cond);
}

void mux_chr_update_read_handlers(Chardev *chr)
{
    MuxChardev *d = MUX(chr);
    yavo_chr_fe_set_handlers_full(&d->chr, mux_chr_can_read, mux_chr_read, mux_chr_event, nullptr, chr,
                                  chr->gcontext, true, false);
}

void mux_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevMux *mux = backend->u.mux.data;
    MuxChardev *d = MUX(chr);
    Chardev *drv = yavo_chr_find(mux->chardev);
    if (!drv) {
        error_setg(errp, "mux: base chardev %s not found", mux->chardev);
        return;
    }
    d->focus = -1;
    *be_opened = muxes_opened;
    yavo_chr_fe_init(&d->chr, drv, errp);
}

void mux_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **errp)
{
    const char *chardev = yavo_opt_get(opts, "chardev");
    if (!chardev) {
        error_setg(errp, "chardev: mux: no chardev given");
        return;
    }
    backend->type = CHARDEV_BACKEND_KIND_MUX;
    ChardevMux *mux = backend->u.mux.data = g_new0(ChardevMux, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)mux);
    mux->chardev = g_strdup(chardev);
}

void mux_finalize(Object *obj)
{
    MuxChardev *d = MUX(obj);
    for (unsigned i = 0; i < MAX_MUX; i++) {
        CharFrontend *be = d->backends[i];
        if (be) {
            be->chr = nullptr;
        }
        d->backends[i] = nullptr;
    }
    d->mux_bitset = 0;
    yavo_chr_fe_deinit(&d->chr, false);
    // The core must not clear a front end that is a slot record.
    CHARDEV(obj)->be = nullptr;
}

void mux_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = mux_chr_parse;
    cc->open = mux_chr_open;
    cc->chr_write = mux_chr_write;
    cc->chr_add_watch = mux_chr_add_watch;
    cc->chr_update_read_handler = mux_chr_update_read_handlers;
    cc->chr_accept_input = mux_chr_accept_input;
    cc->chr_be_event = mux_chr_be_event;
}

int open_muxes(Object *child, void *)
{
    if (!object_dynamic_cast(child, TYPE_CHARDEV_MUX)) {
        return 0;
    }
    Chardev *chr = CHARDEV(child);
    MuxChardev *d = MUX(chr);
    if (chr->be_open) {
        return 0;
    }
    for (unsigned i = 0; i < MAX_MUX; i++) {
        if (d->mux_bitset & (1ul << i)) {
            mux_chr_send_event(d, i, CHARDEV_EVENT_OPENED);
        }
    }
    chr->be_open = 1;
    return 0;
}

// ---------------------------------------------------------------------------
// Hub

struct HubChardev;

struct HubCharBackend {
    HubChardev *hub;
    CharFrontend fe;
    unsigned int be_ind;
};

struct HubChardev {
    Chardev parent;
    HubCharBackend backends[MAX_MUX];
    unsigned int be_cnt;
    unsigned int be_open_cnt;
    uint64_t be_written[MAX_MUX];
    uint64_t be_min_written;
    int be_eagain_ind;
};

HubChardev *HUB(void *obj) { return OBJECT_CHECK(HubChardev, obj, TYPE_CHARDEV_HUB); }

int hub_chr_write(Chardev *chr, const uint8_t *buf, int len)
{
    HubChardev *d = HUB(chr);
    int r = len;
    d->be_eagain_ind = -1;
    for (unsigned i = 0; i < d->be_cnt; i++) {
        if (!d->backends[i].fe.chr->be_open) {
            continue;
        }
        if (d->be_written[i] > d->be_min_written) {
            uint64_t lead = d->be_written[i] - d->be_min_written;
            r = (uint64_t)r < lead ? r : (int)lead;
            continue;
        }
        int ret = yavo_chr_fe_write(&d->backends[i].fe, buf, len);
        if (ret < 0) {
            if (errno == EAGAIN) {
                d->be_eagain_ind = (int)i;
            }
            return ret;
        }
        d->be_written[i] += (uint64_t)ret;
        r = ret < r ? ret : r;
    }
    d->be_min_written += (uint64_t)r;
    return r;
}

int hub_chr_can_read(void *opaque)
{
    HubCharBackend *b = (HubCharBackend *)opaque;
    CharFrontend *fe = CHARDEV(b->hub)->be;
    return fe && fe->chr_can_read ? fe->chr_can_read(fe->opaque) : 0;
}

void hub_chr_read(void *opaque, const uint8_t *buf, int size)
{
    HubCharBackend *b = (HubCharBackend *)opaque;
    CharFrontend *fe = CHARDEV(b->hub)->be;
    if (fe && fe->chr_read) {
        fe->chr_read(fe->opaque, buf, size);
    }
}

void hub_chr_event(void *opaque, ChardevEvent event)
{
    HubCharBackend *b = (HubCharBackend *)opaque;
    HubChardev *d = b->hub;
    CharFrontend *fe = CHARDEV(d)->be;
    if (event == CHARDEV_EVENT_OPENED) {
        d->be_written[b->be_ind] = d->be_min_written;
        if (++d->be_open_cnt > 1) {
            return;
        }
    } else if (event == CHARDEV_EVENT_CLOSED) {
        if (d->be_open_cnt == 0) {
            return;
        }
        if (--d->be_open_cnt > 0) {
            return;
        }
    }
    if (fe && fe->chr_event) {
        fe->chr_event(fe->opaque, event);
    }
}

GSource *hub_chr_add_watch(Chardev *s, GIOCondition cond)
{
    HubChardev *d = HUB(s);
    if (d->be_eagain_ind == -1) {
        return nullptr;
    }
    g_assert(d->be_eagain_ind < (int)d->be_cnt);
    Chardev *chr = d->backends[d->be_eagain_ind].fe.chr;
    if (!chr || !CHARDEV_GET_CLASS(chr)->chr_add_watch) {
        return nullptr;
    }
    return CHARDEV_GET_CLASS(chr)->chr_add_watch(chr, cond);
}

void hub_chr_update_read_handlers(Chardev *chr)
{
    HubChardev *d = HUB(chr);
    for (unsigned i = 0; i < d->be_cnt; i++) {
        yavo_chr_fe_set_handlers_full(&d->backends[i].fe, hub_chr_can_read, hub_chr_read, hub_chr_event, nullptr,
                                      &d->backends[i], chr->gcontext, true, false);
    }
}

void hub_chr_open(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp)
{
    ChardevHub *hub = backend->u.hub.data;
    HubChardev *d = HUB(chr);
    d->be_eagain_ind = -1;
    *be_opened = false;
    if (!hub->chardevs) {
        error_setg(errp, "hub: 'chardevs' list is not defined");
        return;
    }
    for (strList *list = hub->chardevs; list; list = list->next) {
        Chardev *s = yavo_chr_find(list->value);
        if (!s) {
            error_setg(errp, "hub: chardev can't be found by id '%s'", list->value);
            return;
        }
        if (CHARDEV_IS_TYPE(s, TYPE_CHARDEV_HUB) || CHARDEV_IS_TYPE(s, TYPE_CHARDEV_MUX)) {
            error_setg(errp,
                       "hub: multiplexers and hub devices can't be stacked, check chardev '%s', chardev should "
                       "not be a hub device or have 'mux=on' enabled",
                       list->value);
            return;
        }
        if (d->be_cnt >= MAX_MUX) {
            error_setg(errp, "hub: too many uses of chardevs '%s' (maximum is %d)", chr->label, MAX_MUX);
            return;
        }
        HubCharBackend *b = &d->backends[d->be_cnt];
        if (!yavo_chr_fe_init(&b->fe, s, errp)) {
            return;
        }
        b->be_ind = d->be_cnt;
        b->hub = d;
        d->be_cnt++;
    }
}

void hub_chr_parse(YavoOpts *opts, ChardevBackend *backend, Error **)
{
    backend->type = CHARDEV_BACKEND_KIND_HUB;
    ChardevHub *hub = backend->u.hub.data = g_new0(ChardevHub, 1);
    yavo_chr_parse_common(opts, (ChardevCommon *)hub);
    strList **tail = &hub->chardevs;
    for (int i = 0; i < MAX_MUX; i++) {
        char key[16];
        snprintf(key, sizeof(key), "chardevs.%d", i);
        const char *id = yavo_opt_get(opts, key);
        if (!id) {
            break;
        }
        strList *e = g_new0(strList, 1);
        e->value = g_strdup(id);
        *tail = e;
        tail = &e->next;
    }
}

void hub_finalize(Object *obj)
{
    HubChardev *d = HUB(obj);
    for (unsigned i = 0; i < d->be_cnt; i++) {
        yavo_chr_fe_deinit(&d->backends[i].fe, false);
    }
}

void hub_class_init(ObjectClass *oc, void *)
{
    ChardevClass *cc = CHARDEV_CLASS(oc);
    cc->parse = hub_chr_parse;
    cc->open = hub_chr_open;
    cc->chr_write = hub_chr_write;
    cc->chr_add_watch = hub_chr_add_watch;
    cc->chr_update_read_handler = hub_chr_update_read_handlers;
    cc->chr_be_event = nullptr;
}

const TypeDescriptor mux_types[] = {
    {
        .name = TYPE_CHARDEV_MUX,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(MuxChardev),
        .instance_finalize = mux_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = mux_class_init,
    },
    {
        .name = TYPE_CHARDEV_HUB,
        .parent = TYPE_CHARDEV,
        .instance_size = sizeof(HubChardev),
        .instance_finalize = hub_finalize,
        .class_size = sizeof(ChardevClass),
        .class_init = hub_class_init,
    },
};

}  // namespace

DEFINE_TYPES(mux_types)

bool mux_chr_attach_frontend(Chardev *chr, CharFrontend *b, unsigned int *tag, Error **errp)
{
    MuxChardev *d = MUX(chr);
    unsigned bit;
    for (bit = 0; bit < MAX_MUX; bit++) {
        if (!(d->mux_bitset & (1ul << bit))) {
            break;
        }
    }
    if (bit == MAX_MUX) {
        error_setg(errp, "too many uses of multiplexed chardev '%s' (maximum is %d)", chr->label, MAX_MUX);
        return false;
    }
    d->mux_bitset |= 1ul << bit;
    d->backends[bit] = b;
    *tag = bit;
    return true;
}

void mux_chr_detach_frontend(Chardev *chr, unsigned int tag)
{
    MuxChardev *d = MUX(chr);
    if (tag >= MAX_MUX || !(d->mux_bitset & (1ul << tag))) {
        return;
    }
    d->mux_bitset &= ~(1ul << tag);
    d->backends[tag] = nullptr;
    if (d->focus == (int)tag) {
        chr->be = nullptr;
    }
}

void mux_set_focus(Chardev *chr, unsigned int focus)
{
    MuxChardev *d = MUX(chr);
    g_assert(focus < MAX_MUX);
    g_assert(d->mux_bitset & (1ul << focus));
    if (d->focus != -1) {
        mux_chr_send_event(d, (unsigned)d->focus, CHARDEV_EVENT_FOCUS_OUT);
    }
    d->focus = (int)focus;
    chr->be = d->backends[focus];
    mux_chr_send_event(d, (unsigned)d->focus, CHARDEV_EVENT_FOCUS_IN);
}

void suspend_mux_open(void) { muxes_opened = false; }

void resume_mux_open(void)
{
    muxes_opened = true;
    object_child_foreach(get_chardevs_root(), open_muxes, nullptr);
}

bool mux_chr_has_frontends(Chardev *chr) { return MUX(chr)->mux_bitset != 0; }

// Referenced by the core so that the linker keeps this backend.
void yavo_chardev_link_mux(void) {}
