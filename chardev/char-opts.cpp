// The "chardev" option group and the legacy one-word backend strings.
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "chardev/char.h"
#include "util/error.h"
#include "util/option.h"

// Turns character-device descriptions into live devices. Both styles of request meet in one option
// group: some callers hand over a filled YavoOpts, while one-word strings are first translated
// into the same options by yavo_chr_parse_compat. new_from_opts then looks up the backend class,
// has its options parsed into a ChardevBackend, creates the device and, when mux is on, puts a
// multiplexer over it. The name-based functions own their temporary options and delete them
// whether or not a device results.
YavoOptsList yavo_chardev_opts = {
    "chardev",
    "backend",
    false,
    {},
    {
        {"backend", YAVO_OPT_STRING, nullptr, nullptr},
        {"path", YAVO_OPT_STRING, nullptr, nullptr},
        {"input-path", YAVO_OPT_STRING, nullptr, nullptr},
        {"host", YAVO_OPT_STRING, nullptr, nullptr},
        {"port", YAVO_OPT_STRING, nullptr, nullptr},
        {"fd", YAVO_OPT_STRING, nullptr, nullptr},
        {"localaddr", YAVO_OPT_STRING, nullptr, nullptr},
        {"localport", YAVO_OPT_STRING, nullptr, nullptr},
        {"to", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"ipv4", YAVO_OPT_BOOL, nullptr, nullptr},
        {"ipv6", YAVO_OPT_BOOL, nullptr, nullptr},
        {"wait", YAVO_OPT_BOOL, nullptr, nullptr},
        {"server", YAVO_OPT_BOOL, nullptr, nullptr},
        {"delay", YAVO_OPT_BOOL, nullptr, nullptr},
        {"nodelay", YAVO_OPT_BOOL, nullptr, nullptr},
        {"reconnect-ms", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"telnet", YAVO_OPT_BOOL, nullptr, nullptr},
        {"tn3270", YAVO_OPT_BOOL, nullptr, nullptr},
        {"tls-creds", YAVO_OPT_STRING, nullptr, nullptr},
        {"tls-authz", YAVO_OPT_STRING, nullptr, nullptr},
        {"websocket", YAVO_OPT_BOOL, nullptr, nullptr},
        {"width", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"height", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"cols", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"rows", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"encoding", YAVO_OPT_STRING, nullptr, nullptr},
        {"mux", YAVO_OPT_BOOL, nullptr, nullptr},
        {"signal", YAVO_OPT_BOOL, nullptr, nullptr},
        {"name", YAVO_OPT_STRING, nullptr, nullptr},
        {"debug", YAVO_OPT_NUMBER, nullptr, nullptr},
        {"size", YAVO_OPT_SIZE, nullptr, nullptr},
        {"chardev", YAVO_OPT_STRING, nullptr, nullptr},
        {"chardevs.0", YAVO_OPT_STRING, nullptr, nullptr},
        {"chardevs.1", YAVO_OPT_STRING, nullptr, nullptr},
        {"chardevs.2", YAVO_OPT_STRING, nullptr, nullptr},
        {"chardevs.3", YAVO_OPT_STRING, nullptr, nullptr},
        {"append", YAVO_OPT_BOOL, nullptr, nullptr},
        {"logfile", YAVO_OPT_STRING, nullptr, nullptr},
        {"logappend", YAVO_OPT_BOOL, nullptr, nullptr},
        {"logtimestamp", YAVO_OPT_BOOL, nullptr, nullptr},
        {"mouse", YAVO_OPT_BOOL, nullptr, nullptr},
        {"clipboard", YAVO_OPT_BOOL, nullptr, nullptr},
        {nullptr, YAVO_OPT_STRING, nullptr, nullptr},
    },
};

// Called by new_from_name after it has built a device with mux on. A hook that returns false must
// also set the error, because the caller reports it and then removes the device. While the pointer
// is null the device is returned without this step.
bool (*yavo_chr_mux_monitor_hook)(Chardev *chr, Error **errp);

// Fills the log settings at the head of a backend structure. Parsers pass their own structure cast
// to ChardevCommon, so such a structure must begin with the same fields in the same layout.
void yavo_chr_parse_common(YavoOpts *opts, ChardevCommon *backend)
{
    const char *logfile = yavo_opt_get(opts, "logfile");
    backend->logfile = g_strdup(logfile);
    // Marked present even when the user gave no value, so the false default travels on as an
    // explicit setting.
    backend->has_logappend = true;
    backend->logappend = yavo_opt_get_bool(opts, "logappend", false);
    backend->has_logtimestamp = true;
    backend->logtimestamp = yavo_opt_get_bool(opts, "logtimestamp", false);
}

// Builds the backend description for the class named by the backend option, without creating a
// device. The caller owns the result and frees it with yapi_free_ChardevBackend; on failure the
// partly built description has already been freed.
ChardevBackend *yavo_chr_parse_opts(YavoOpts *opts, Error **errp)
{
    const char *name = yavo_opt_get(opts, "backend");
    const char *id = yavo_opts_id(opts);
    if (!name) {
        error_setg(errp, "chardev: \"%s\" missing backend", id ? id : "");
        return nullptr;
    }
    ObjectClass *oc = char_get_class(name, errp);
    if (!oc) {
        return nullptr;
    }
    ChardevClass *cc = CHARDEV_CLASS(oc);
    static const char *const size_keys[] = {"width", "height", "cols", "rows", nullptr};
    // The option group is shared by all backends, so it accepts size and encoding keys for each of
    // them. A class that does not declare support refuses them here instead of silently ignoring
    // them.
    if (!cc->accepts_size && yavo_opt_has_any(opts, size_keys)) {
        error_setg(errp, "chardev '%s' does not support size options", id);
        return nullptr;
    }
    static const char *const enc_keys[] = {"encoding", nullptr};
    if (!cc->accepts_encoding && yavo_opt_has_any(opts, enc_keys)) {
        error_setg(errp, "chardev '%s' does not support encoding option", id);
        return nullptr;
    }
    ChardevBackend *backend = g_new0(ChardevBackend, 1);
    // The kind starts as the null one with a zeroed data pointer, and a parse function overrides
    // it. If that function fails before doing so, freeing the structure still sees a kind and
    // pointer that agree.
    backend->type = CHARDEV_BACKEND_KIND_NULL;
    if (cc->parse) {
        // parse returns nothing, and errp may be null, so a local error is the only dependable
        // sign that it failed.
        Error *local = nullptr;
        cc->parse(opts, backend, &local);
        if (local) {
            error_propagate(errp, local);
            yapi_free_ChardevBackend(backend);
            return nullptr;
        }
    } else {
        // A class without a parse function gets just the common log settings, stored under the
        // null kind whatever the class is.
        ChardevCommon *common = g_new0(ChardevCommon, 1);
        yavo_chr_parse_common(opts, common);
        backend->u.null.data = common;
    }
    return backend;
}

namespace {

// Creates a device from options that remain the caller's. Null without an error is a valid result,
// namely after the help list was printed, so callers must test the error before they report it.
Chardev *new_from_opts(YavoOpts *opts, GMainContext *context, bool replay, Error **errp)
{
    const char *name = yavo_opt_get(opts, "backend");
    const char *id = yavo_opts_id(opts);
    if (name && (g_str_equal(name, "help") || g_str_equal(name, "?"))) {
        GString *str = g_string_new("");
        ChardevBackendInfoList *list = ymp_query_chardev_backends(nullptr);
        for (ChardevBackendInfoList *e = list; e; e = e->next) {
            g_string_append_printf(str, "\n  %s", e->value->name);
        }
        yapi_free_ChardevBackendInfoList(list);
        printf("Available chardev backend types: %s\n", str->str);
        g_string_free(str, TRUE);
        return nullptr;
    }
    // Checked before parsing because the id names the device, appears in the parser's messages and
    // is the base of the second name in the mux case.
    if (!id) {
        error_setg(errp, "chardev: no id specified");
        return nullptr;
    }
    ChardevBackend *backend = yavo_chr_parse_opts(opts, errp);
    if (!backend) {
        return nullptr;
    }
    // name cannot be null here, since yavo_chr_parse_opts fails without one. The class is looked
    // up again because that function hands back just the backend description.
    ObjectClass *cc = char_get_class(name, errp);
    Chardev *chr = nullptr;
    if (!cc) {
        goto out;
    }
    // Without mux the device takes the id directly. The backend description stays owned by this
    // function and is freed at out whether or not creation worked.
    if (!yavo_opt_get_bool(opts, "mux", false)) {
        chr = yavo_chardev_new(id, object_class_get_name(cc), backend, context, errp);
        if (chr && replay) {
            yavo_chardev_set_replay(chr, errp);
        }
        goto out;
    }
    {
        // With mux the real device gets a derived name and the multiplexer takes the requested id,
        // so a lookup by id reaches the multiplexer. For id mon0 the pair is mon0-base and mon0.
        char *bid = g_strdup_printf("%s-base", id);
        Chardev *base = yavo_chardev_new(bid, object_class_get_name(cc), backend, context, errp);
        if (base) {
            ChardevBackend *mux = g_new0(ChardevBackend, 1);
            mux->type = CHARDEV_BACKEND_KIND_MUX;
            mux->u.mux.data = g_new0(ChardevMux, 1);
            // The multiplexer refers to its base by name, so the base has to be created first.
            mux->u.mux.data->chardev = g_strdup(bid);
            chr = yavo_chardev_new(id, TYPE_CHARDEV_MUX, mux, context, errp);
            yapi_free_ChardevBackend(mux);
            if (!chr) {
                // Without its multiplexer the base would stay behind under a name the user never
                // gave, so it is removed again.
                object_unparent(OBJECT(base));
            } else if (replay) {
                yavo_chardev_set_replay(base, errp);
            }
        }
        g_free(bid);
    }
out:
    yapi_free_ChardevBackend(backend);
    return chr;
}

// "host:port" or ":port"; host up to 64 characters, port up to 32 not
// containing any of `port_stop`. Returns the number of characters used.
bool split_host_port(const char *p, const char *port_stop, char *host, char *port, size_t *used)
{
    // The first colon ends the host. The limit of 64 leaves room for the terminator in the
    // callers' 65-byte array.
    const char *colon = strchr(p, ':');
    if (!colon || colon - p > 64) {
        return false;
    }
    memcpy(host, p, (size_t)(colon - p));
    host[colon - p] = '\0';
    const char *q = colon + 1;
    // For "localhost:80,server=on" with a comma as stop, n is 2 and used becomes 12, the index of
    // the comma, where the caller continues.
    size_t n = strcspn(q, port_stop);
    // An empty port is refused, and 32 characters plus the terminator exactly fill the callers'
    // 33-byte array.
    if (n == 0 || n > 32) {
        return false;
    }
    memcpy(port, q, n);
    port[n] = '\0';
    *used = (size_t)(q + n - p);
    return true;
}

// Accepts one to seven digits, which keeps a size at or below 9999999.
bool all_digits(const char *s, size_t n)
{
    if (n < 1 || n > 7) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (!isdigit((unsigned char)s[i])) {
            return false;
        }
    }
    return true;
}

// Turns the text after "vc:" into two options. Both numbers are checked before either option is
// set: 800x600 gives width 800 and height 600, while 80Cx24C gives cols 80 and rows 24.
bool parse_vc_size(YavoOpts *opts, const char *p)
{
    // width "x" height, or cols "C" "x" rows "C".
    size_t a = strspn(p, "0123456789");
    if (!all_digits(p, a)) {
        return false;
    }
    // A C after the first number selects character units and must then follow the second number as
    // well, so 80Cx24 is refused.
    bool chars = p[a] == 'C';
    const char *x = p + a + (chars ? 1 : 0);
    if (*x != 'x') {
        return false;
    }
    const char *q = x + 1;
    size_t b = strspn(q, "0123456789");
    if (!all_digits(q, b)) {
        return false;
    }
    if (chars && q[b] != 'C') {
        return false;
    }
    char *first = g_strndup(p, a), *second = g_strndup(q, b);
    yavo_opt_set(opts, chars ? "cols" : "width", first, &error_abort);
    yavo_opt_set(opts, chars ? "rows" : "height", second, &error_abort);
    g_free(first);
    g_free(second);
    return true;
}

}  // namespace

Chardev *yavo_chr_new_from_opts(YavoOpts *opts, GMainContext *context, Error **errp)
{
    return new_from_opts(opts, context, false, errp);
}

// Translates a legacy string into a new option set called label, which the caller must delete with
// yavo_opts_del. The first matching branch returns, so their order matters. On failure the set is
// deleted here and null is returned.
YavoOpts *yavo_chr_parse_compat(const char *label, const char *filename, bool permit_mux_mon)
{
    Error *local = nullptr;
    YavoOpts *opts = yavo_opts_create(&yavo_chardev_opts, label, 1, &local);
    if (!opts) {
        error_report_err(local);
        return nullptr;
    }
    const char *p;
    char host[65], port[33];
    size_t used;

    // The prefix just adds options and is then skipped, and the rest is matched like any other
    // string. "mon:stdio" ends as mux=on, signal=off and backend=stdio.
    if (g_str_has_prefix(filename, "mon:")) {
        if (!permit_mux_mon) {
            error_report("mon: isn't supported in this context");
            goto fail;
        }
        yavo_opt_set(opts, "mux", "on", &error_abort);
        filename += 4;
        if (g_str_equal(filename, "stdio")) {
            yavo_opt_set(opts, "signal", "off", &error_abort);
        }
    }
    {
        static const char *const plain[] = {"null", "pty", "msmouse", "wctablet", "braille", "testdev", "stdio"};
        for (const char *w : plain) {
            if (g_str_equal(filename, w)) {
                yavo_opt_set(opts, "backend", filename, &error_abort);
                return opts;
            }
        }
    }
    if (g_str_has_prefix(filename, "vc")) {
        yavo_opt_set(opts, "backend", "vc", &error_abort);
        if (filename[2] == ':' && !parse_vc_size(opts, filename + 3)) {
            goto fail;
        }
        return opts;
    }
    if (g_str_equal(filename, "con:")) {
        yavo_opt_set(opts, "backend", "console", &error_abort);
        return opts;
    }
    if (g_str_has_prefix(filename, "COM")) {
        yavo_opt_set(opts, "backend", "serial", &error_abort);
        yavo_opt_set(opts, "path", filename, &error_abort);
        return opts;
    }
    // Each condition assigns p while testing, leaving it just past the matched colon. The backend
    // name is the text before that colon: for "file:/tmp/a" p - filename is 5, so kind gets 4
    // characters.
    if ((p = g_str_has_prefix(filename, "file:") ? filename + 5 : nullptr) ||
        (p = g_str_has_prefix(filename, "pipe:") ? filename + 5 : nullptr) ||
        (p = g_str_has_prefix(filename, "pty:") ? filename + 4 : nullptr)) {
        char *kind = g_strndup(filename, (size_t)(p - filename - 1));
        yavo_opt_set(opts, "backend", kind, &error_abort);
        yavo_opt_set(opts, "path", p, &error_abort);
        g_free(kind);
        return opts;
    }
    {
        static const char *const tcp_kinds[] = {"tcp:", "telnet:", "tn3270:", "websocket:"};
        for (const char *k : tcp_kinds) {
            if (!g_str_has_prefix(filename, k)) {
                continue;
            }
            p = filename + strlen(k);
            // A comma ends the port because an ordinary option list may follow it.
            // "tcp::4444,server=on" gives an empty host, port 4444 and server=on.
            if (!split_host_port(p, ",", host, port, &used)) {
                goto fail;
            }
            yavo_opt_set(opts, "backend", "socket", &error_abort);
            yavo_opt_set(opts, "host", host, &error_abort);
            yavo_opt_set(opts, "port", port, &error_abort);
            if (p[used] == ',') {
                if (!yavo_opts_do_parse(opts, p + used + 1, nullptr, &local)) {
                    error_report_err(local);
                    goto fail;
                }
            }
            // The prefix without its colon is itself an option name, so "telnet:" sets telnet=on.
            // Plain "tcp:" needs nothing more.
            if (!g_str_equal(k, "tcp:")) {
                char *opt = g_strndup(k, strlen(k) - 1);
                yavo_opt_set(opts, opt, "on", &error_abort);
                g_free(opt);
            }
            return opts;
        }
    }
    if (g_str_has_prefix(filename, "udp:")) {
        yavo_opt_set(opts, "backend", "udp", &error_abort);
        p = filename + 4;
        // Here an @ also ends the port and introduces the local address: "udp:h:1@:2" gives host
        // h, port 1, an empty localaddr and localport 2. Both halves use the same two arrays, so
        // the first pair must be set before the second is split.
        if (!split_host_port(p, "@,", host, port, &used)) {
            goto fail;
        }
        yavo_opt_set(opts, "host", host, &error_abort);
        yavo_opt_set(opts, "port", port, &error_abort);
        if (p[used] == '@') {
            p += used + 1;
            if (!split_host_port(p, ",", host, port, &used)) {
                goto fail;
            }
            yavo_opt_set(opts, "localaddr", host, &error_abort);
            yavo_opt_set(opts, "localport", port, &error_abort);
        }
        return opts;
    }
    if (g_str_has_prefix(filename, "unix:")) {
        yavo_opt_set(opts, "backend", "socket", &error_abort);
        // The name path is passed for a leading item that has none, so "unix:/tmp/s,server=on"
        // sets path and server.
        if (!yavo_opts_do_parse(opts, filename + 5, "path", &local)) {
            error_report_err(local);
            goto fail;
        }
        return opts;
    }
    // Must come before the general /dev/ test below, which would claim these names as serial
    // devices.
    if (g_str_has_prefix(filename, "/dev/parport") || g_str_has_prefix(filename, "/dev/ppi")) {
        yavo_opt_set(opts, "backend", "parallel", &error_abort);
        yavo_opt_set(opts, "path", filename, &error_abort);
        return opts;
    }
    if (g_str_has_prefix(filename, "/dev/")) {
        yavo_opt_set(opts, "backend", "serial", &error_abort);
        yavo_opt_set(opts, "path", filename, &error_abort);
        return opts;
    }
    error_report("'%s' is not a valid char driver", filename);
fail:
    yavo_opts_del(opts);
    return nullptr;
}

namespace {

// "chardev:NAME" yields the existing device of that name and creates nothing. Any other string
// goes through a temporary option set, which is deleted on both the failing and the successful way
// out.
Chardev *new_from_name(const char *label, const char *filename, bool permit_mux_mon, GMainContext *context,
                       bool replay)
{
    Error *err = nullptr;
    if (g_str_has_prefix(filename, "chardev:")) {
        Chardev *chr = yavo_chr_find(filename + 8);
        if (chr && replay) {
            yavo_chardev_set_replay(chr, &err);
            if (err) {
                error_report_err(err);
                return nullptr;
            }
        }
        return chr;
    }
    YavoOpts *opts = yavo_chr_parse_compat(label, filename, permit_mux_mon);
    if (!opts) {
        return nullptr;
    }
    Chardev *chr = new_from_opts(opts, context, replay, &err);
    if (!chr) {
        // No error here means the help list was printed, so there is nothing to report.
        if (err) {
            error_report_err(err);
        }
        yavo_opts_del(opts);
        return nullptr;
    }
    // The options tell whether a multiplexer was built, so they are deleted after this check and
    // not before it.
    if (yavo_opt_get_bool(opts, "mux", false)) {
        g_assert(permit_mux_mon);
        if (yavo_chr_mux_monitor_hook && !yavo_chr_mux_monitor_hook(chr, &err)) {
            error_report_err(err);
            object_unparent(OBJECT(chr));
            chr = nullptr;
        }
    }
    yavo_opts_del(opts);
    return chr;
}

}  // namespace

// For devices that should not take part in record and replay; the caller decides whether a "mon:"
// prefix is accepted.
Chardev *yavo_chr_new_noreplay(const char *label, const char *filename, bool permit_mux_mon, GMainContext *context)
{
    return new_from_name(label, filename, permit_mux_mon, context, false);
}

Chardev *yavo_chr_new(const char *label, const char *filename, GMainContext *context)
{
    return new_from_name(label, filename, false, context, true);
}

// Unlike yavo_chr_new this accepts a "mon:" prefix, so the result may be a multiplexer on which
// the monitor hook has already run.
Chardev *yavo_chr_new_mux_mon(const char *label, const char *filename, GMainContext *context)
{
    return new_from_name(label, filename, true, context, true);
}
