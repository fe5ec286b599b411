// Character devices: named byte streams between one front end (a serial
// port model, a monitor, the GDB stub) and a backend reaching a host
// resource (standard streams, files, pipes, sockets, memory rings) or other
// devices (multiplexer, hub).
#pragma once

#include <glib.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "yapi/yapi-types-char.h"
#include "yom/object.h"

typedef struct YavoOpts YavoOpts;
typedef struct Chardev Chardev;
typedef struct IoChannel IoChannel;

typedef enum ChardevEvent {
    CHARDEV_EVENT_BREAK = 0,
    CHARDEV_EVENT_OPENED = 1,
    CHARDEV_EVENT_FOCUS_IN = 2,
    CHARDEV_EVENT_FOCUS_OUT = 3,
    CHARDEV_EVENT_CLOSED = 4,
} ChardevEvent;

typedef enum ChardevFeature {
    YAVO_CHAR_FEATURE_RECONNECTABLE = 0,
    YAVO_CHAR_FEATURE_FD_PASS = 1,
    YAVO_CHAR_FEATURE_REPLAY = 2,
    YAVO_CHAR_FEATURE_GCONTEXT = 3,
} ChardevFeature;

typedef int IOCanReadHandler(void *opaque);
typedef void IOReadHandler(void *opaque, const uint8_t *buf, int size);
typedef void IOEventHandler(void *opaque, ChardevEvent event);
typedef int BackendChangeHandler(void *opaque);

// The record each user of a device embeds.
typedef struct CharFrontend {
    Chardev *chr;
    IOEventHandler *chr_event;
    IOCanReadHandler *chr_can_read;
    IOReadHandler *chr_read;
    BackendChangeHandler *chr_be_change;
    void *opaque;
    int tag;
    bool fe_is_open;
} CharFrontend;

#define TYPE_CHARDEV "chardev"
#define CHARDEV_TYPE_PREFIX "chardev-"

struct Chardev {
    Object parent_obj;
    pthread_mutex_t chr_write_lock;
    CharFrontend *be;
    char *label;
    int logfd;
    bool log_timestamp;
    bool log_line_start;
    int be_open;
    bool handover_yank_instance;
    GSource *gsource;
    GMainContext *gcontext;
    uint32_t features;
};

typedef struct ChardevClass {
    ObjectClass parent_class;
    bool internal;
    bool supports_yank;
    bool accepts_size;
    bool accepts_encoding;
    void (*parse)(YavoOpts *opts, ChardevBackend *backend, Error **errp);
    void (*open)(Chardev *chr, ChardevBackend *backend, bool *be_opened, Error **errp);
    int (*chr_write)(Chardev *s, const uint8_t *buf, int len);
    int (*chr_sync_read)(Chardev *s, const uint8_t *buf, int len);
    GSource *(*chr_add_watch)(Chardev *s, GIOCondition cond);
    void (*chr_update_read_handler)(Chardev *s);
    int (*chr_ioctl)(Chardev *s, int cmd, void *arg);
    int (*get_msgfds)(Chardev *s, int *fds, int num);
    int (*set_msgfds)(Chardev *s, int *fds, int num);
    int (*chr_add_client)(Chardev *chr, int fd);
    int (*chr_wait_connected)(Chardev *chr, Error **errp);
    void (*chr_disconnect)(Chardev *chr);
    void (*chr_accept_input)(Chardev *chr);
    void (*chr_set_echo)(Chardev *chr, bool echo);
    void (*chr_set_fe_open)(Chardev *chr, int fe_open);
    void (*chr_be_event)(Chardev *s, ChardevEvent event);
    void (*chr_listener_cleanup)(Chardev *chr);
    char *(*get_pty_name)(Chardev *chr);
    char *(*get_filename)(Chardev *chr);
} ChardevClass;

#define CHARDEV(obj) OBJECT_CHECK(Chardev, (obj), TYPE_CHARDEV)
#define CHARDEV_GET_CLASS(obj) OBJECT_GET_CLASS(ChardevClass, (obj), TYPE_CHARDEV)
#define CHARDEV_CLASS(klass) OBJECT_CLASS_CHECK(ChardevClass, (klass), TYPE_CHARDEV)
#define CHARDEV_IS_TYPE(chr, name) (object_dynamic_cast(OBJECT(chr), (name)) != NULL)

// Creation and lookup
Chardev *chardev_new(const char *id, const char *typename_, ChardevBackend *backend, GMainContext *gcontext,
                     bool handover_yank_instance, Error **errp);
Chardev *yavo_chardev_new(const char *id, const char *typename_, ChardevBackend *backend, GMainContext *gcontext,
                          Error **errp);
Chardev *yavo_chr_find(const char *name);
ObjectClass *char_get_class(const char *driver, Error **errp);
Object *get_chardevs_root(void);
char *yavo_chr_get_filename(Chardev *chr);
char *yavo_chr_get_pty_name(Chardev *chr);
bool yavo_chr_has_feature(Chardev *chr, ChardevFeature feature);
void yavo_chr_set_feature(Chardev *chr, ChardevFeature feature);
void yavo_chr_cleanup(void);
void yavo_chardev_set_replay(Chardev *chr, Error **errp);

// Write path
int yavo_chr_write(Chardev *s, const uint8_t *buf, int len, bool write_all);
int yavo_chr_write_buffer(Chardev *s, const uint8_t *buf, int len, int *offset, bool write_all);

// Backend to front end
int yavo_chr_be_can_write(Chardev *s);
void yavo_chr_be_write(Chardev *s, const uint8_t *buf, int len);
void yavo_chr_be_write_impl(Chardev *s, const uint8_t *buf, int len);
void yavo_chr_be_event(Chardev *s, ChardevEvent event);
void yavo_chr_be_update_read_handlers(Chardev *s, GMainContext *context);
int yavo_chr_add_client(Chardev *s, int fd);
int yavo_chr_wait_connected(Chardev *chr, Error **errp);
GSource *yavo_chr_timeout_add_ms(Chardev *chr, guint ms, GSourceFunc func, void *data);

// Management (the YMP command handlers)
ChardevReturn *ymp_chardev_add(const char *id, ChardevBackend *backend, Error **errp);
ChardevReturn *ymp_chardev_change(const char *id, ChardevBackend *backend, Error **errp);
void ymp_chardev_remove(const char *id, Error **errp);
void ymp_chardev_send_break(const char *id, Error **errp);
ChardevInfoList *ymp_query_chardev(Error **errp);
ChardevBackendInfoList *ymp_query_chardev_backends(Error **errp);
bool ymp_add_client_char(int fd, const char *protocol, Error **errp);
void ymp_ringbuf_write(const char *device, const char *data, bool has_format, DataFormat format, Error **errp);
char *ymp_ringbuf_read(const char *device, int64_t size, bool has_format, DataFormat format, Error **errp);

// Options and legacy backend strings
void yavo_chr_parse_common(YavoOpts *opts, ChardevCommon *backend);
ChardevBackend *yavo_chr_parse_opts(YavoOpts *opts, Error **errp);
Chardev *yavo_chr_new_from_opts(YavoOpts *opts, GMainContext *context, Error **errp);
YavoOpts *yavo_chr_parse_compat(const char *label, const char *filename, bool permit_mux_mon);
Chardev *yavo_chr_new(const char *label, const char *filename, GMainContext *context);
Chardev *yavo_chr_new_mux_mon(const char *label, const char *filename, GMainContext *context);
Chardev *yavo_chr_new_noreplay(const char *label, const char *filename, bool permit_mux_mon,
                               GMainContext *context);
extern struct YavoOptsList yavo_chardev_opts;
// Creates the human monitor of a "mon:" backend string; installed by the
// monitor when it is linked in.
extern bool (*yavo_chr_mux_monitor_hook)(Chardev *chr, Error **errp);

// Front ends
bool yavo_chr_fe_init(CharFrontend *b, Chardev *s, Error **errp);
void yavo_chr_fe_deinit(CharFrontend *b, bool del);
Chardev *yavo_chr_fe_get_driver(CharFrontend *be);
bool yavo_chr_fe_backend_connected(CharFrontend *be);
bool yavo_chr_fe_backend_open(CharFrontend *be);
void yavo_chr_fe_set_handlers_full(CharFrontend *b, IOCanReadHandler *fd_can_read, IOReadHandler *fd_read,
                                   IOEventHandler *fd_event, BackendChangeHandler *be_change, void *opaque,
                                   GMainContext *context, bool set_open, bool sync_state);
void yavo_chr_fe_set_handlers(CharFrontend *b, IOCanReadHandler *fd_can_read, IOReadHandler *fd_read,
                              IOEventHandler *fd_event, BackendChangeHandler *be_change, void *opaque,
                              GMainContext *context, bool set_open);
void yavo_chr_fe_take_focus(CharFrontend *b);
int yavo_chr_fe_wait_connected(CharFrontend *be, Error **errp);
void yavo_chr_fe_set_echo(CharFrontend *be, bool echo);
void yavo_chr_fe_set_open(CharFrontend *be, bool is_open);
guint yavo_chr_fe_add_watch(CharFrontend *be, GIOCondition cond, GSourceFunc func, void *user_data);
int yavo_chr_fe_write(CharFrontend *be, const uint8_t *buf, int len);
int yavo_chr_fe_write_all(CharFrontend *be, const uint8_t *buf, int len);
void yavo_chr_fe_printf(CharFrontend *be, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int yavo_chr_fe_read_all(CharFrontend *be, uint8_t *buf, int len);
int yavo_chr_fe_ioctl(CharFrontend *be, int cmd, void *arg);
int yavo_chr_fe_get_msgfd(CharFrontend *be);
int yavo_chr_fe_get_msgfds(CharFrontend *be, int *fds, int num);
int yavo_chr_fe_set_msgfds(CharFrontend *be, int *fds, int num);
void yavo_chr_fe_accept_input(CharFrontend *be);
void yavo_chr_fe_disconnect(CharFrontend *be);

// Input polling and sending over channels
GSource *io_add_watch_poll(Chardev *chr, IoChannel *ioc, IOCanReadHandler *fd_can_read,
                           gboolean (*fd_read)(IoChannel *, GIOCondition, gpointer), void *user_data,
                           GMainContext *context);
void remove_fd_in_watch(Chardev *chr);
// (Re)attaches the input watch on `ioc`, polled while the front end can take
// bytes; with no channel, input stays off.
void chr_watch_input(Chardev *chr, IoChannel *ioc, gboolean (*fd_read)(IoChannel *, GIOCondition, gpointer));
// From a fired input watch: reads at most `size` bytes, no more than the front
// end can take. Returns the count, 0 when there is nothing to do now, or -1 at
// end of input or on failure, with the input watch removed (output goes on).
int chr_read_input(Chardev *chr, IoChannel *ioc, uint8_t *buf, int size);
void remove_listener_fd_in_watch(Chardev *chr);
int io_channel_send(IoChannel *ioc, const void *buf, size_t len);
// Writes `buf` to a descriptor, retrying interrupted writes. Returns the count
// written, short when the descriptor fails or refuses more after some bytes,
// or -1 with errno set when nothing could be written.
int chr_fd_write_all(int fd, const uint8_t *buf, int len);
// Returns once every byte handed to a file device so far is on its file:
// a machine protocol answer or event (or a device test protocol answer)
// sent after it finds on the file all the guest wrote before it.
void yavo_chr_files_flush(void);
int io_channel_send_full(IoChannel *ioc, const void *buf, size_t len, int *fds, size_t nfds);

// Multiplexer
#define TYPE_CHARDEV_MUX "chardev-mux"
#define TYPE_CHARDEV_HUB "chardev-hub"
#define MAX_MUX 4
extern int term_escape_char;
bool mux_chr_attach_frontend(Chardev *chr, CharFrontend *b, unsigned int *tag, Error **errp);
void mux_chr_detach_frontend(Chardev *chr, unsigned int tag);
void mux_set_focus(Chardev *chr, unsigned int focus);
bool mux_chr_has_frontends(Chardev *chr);
extern void (*yavo_chr_mux_quit_hook)(void);
extern void (*yavo_chr_mux_commit_hook)(void);
void suspend_mux_open(void);
void resume_mux_open(void);
