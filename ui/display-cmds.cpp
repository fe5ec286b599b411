// The remote-display commands, the display options of the command line and
// the human-monitor commands of the display and of input.
//
// No VNC or SPICE server runs in this engine: the remote-display commands
// check their arguments as a server's would and then say that none is in
// use. The SPICE operations stay a table of placeholders behind a flag that
// nothing sets, so every path that would reach a server stops before it.
#include <assert.h>
#include <ctype.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <glib.h>

#include "monitor/monitor.h"
#include "ui/display-state.h"
#include "ui/input.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/readline.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-ui.h"
#include "yapi/yapi-types-ui.h"
#include "yobject/yobject.h"
#include "util/module.h"

namespace {

// ---------------------------------------------------------------------------
// SPICE operations: placeholders only.

struct SpiceOps {
    // spice_ops fills this table by position, so its entries must keep the order of these members.
    // init, cleanup and display_init share one signature, so swapping them would still compile.
    void (*init)(void);
    void (*cleanup)(void);
    void (*display_init)(void);
    // The callers read the results differently: any nonzero return from migrate_info, set_passwd
    // or set_pw_expire is a failure, while display_add_client fails only on a negative one.
    int (*migrate_info)(const char *hostname, int port, int tls_port, const char *cert_subject);
    int (*set_passwd)(const char *password, bool fail_if_connected, bool disconnect_if_connected);
    int (*set_pw_expire)(time_t expires);
    int (*display_add_client)(int csock, int skipauth, int tls);
};

void spice_stub_nothing(void) {}

void spice_stub_display_init(void)
{
    error_report("spice support is disabled");
    abort();
}

int spice_stub_migrate_info(const char *, int, int, const char *) { return -1; }

// Reaching this aborts the process instead of returning a status, because spice_in_use must
// already have refused the command. The set_pw_expire stub below follows the same rule.
int spice_stub_set_passwd(const char *, bool, bool) { g_assert_not_reached(); }

int spice_stub_set_pw_expire(time_t) { g_assert_not_reached(); }

int spice_stub_add_client(int, int, int) { return -1; }

const SpiceOps spice_ops = {
    spice_stub_nothing,      spice_stub_nothing,       spice_stub_display_init, spice_stub_migrate_info,
    spice_stub_set_passwd,   spice_stub_set_pw_expire, spice_stub_add_client,
};

// Nothing in this engine starts a SPICE server.
const bool using_spice = false;

// Both messages are passed as the format string of the error functions, so a percent sign added to
// either would have to be doubled.
const char kSpiceNotInUse[] = "SPICE is not in use";
const char kNoVncServer[] = "There is no VNC server in this engine";

// The gate each SPICE path passes before it touches spice_ops. When it returns false, errp already
// holds the error, so the caller must return without setting another one. The class
// DeviceNotActive sets this answer apart from the GenericError of the VNC paths.
bool spice_in_use(Error **errp)
{
    if (!using_spice) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_ACTIVE, kSpiceNotInUse);
        return false;
    }
    return true;
}

// The options of -display, kept for query-display-options.
DisplayOptions *display_options;

DisplayOptions *display_options_clone(const DisplayOptions *src)
{
    // dst enters the visit pointing at the source and comes back pointing at the copy; the cast
    // only seeds that pointer. Errors go to error_abort, so callers do not check for failure. The
    // caller owns the result.
    DisplayOptions *dst = (DisplayOptions *)src;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_DisplayOptions(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

}  // namespace

// ---------------------------------------------------------------------------
// Machine-protocol commands

void ymp_set_password(SetPasswordOptions *opts, Error **errp)
{
    if (opts->protocol == DISPLAY_PROTOCOL_SPICE) {
        if (!spice_in_use(errp)) {
            return;
        }
        // Leaving out 'connected' and passing 'keep' both leave the two flags false, and at most
        // one of them can be true.
        bool fail = opts->has_connected && opts->connected == SET_PASSWORD_ACTION_FAIL;
        bool disconnect = opts->has_connected && opts->connected == SET_PASSWORD_ACTION_DISCONNECT;
        if (spice_ops.set_passwd(opts->password, fail, disconnect)) {
            error_setg(errp, "Could not set password");
        }
        return;
    }
    // SPICE was handled above, so VNC is the only protocol left here. Any other value is a bug in
    // the caller, not bad input, and aborts.
    assert(opts->protocol == DISPLAY_PROTOCOL_VNC);
    // has_connected is tested first because connected carries no meaning when the argument was
    // left out; a missing one passes like 'keep'.
    if (opts->has_connected && opts->connected != SET_PASSWORD_ACTION_KEEP) {
        error_setg(errp, "parameter 'connected' must be 'keep' when 'protocol' is 'vnc'");
        return;
    }
    // A well-formed VNC request fails too. The check above only decides which message the client
    // sees.
    error_setg(errp, kNoVncServer);
}

// "now", "never", "+SECONDS" from now or an absolute time in seconds since
// the epoch; false for anything else.
static bool parse_expire_time(const char *text, time_t *when)
{
    if (!strcmp(text, "now")) {
        *when = 0;
        return true;
    }
    // The largest time is also the ceiling that the clamps below use, so an absurdly distant
    // expiry becomes the same value as "never".
    if (!strcmp(text, "never")) {
        *when = (time_t)INT64_MAX;
        return true;
    }
    bool relative = text[0] == '+';
    const char *digits = relative ? text + 1 : text;
    uint64_t n;
    const char *end = nullptr;
    // The first character must be a digit, since a number parser may skip blanks or take a sign:
    // this is what refuses "-5", "++5" and a lone "+". Testing *end then refuses trailing text
    // such as "12x".
    if (!isdigit((unsigned char)digits[0]) || yavo_strtou64(digits, &end, 10, &n) < 0 || *end) {
        return false;
    }
    if (relative) {
        uint64_t now = (uint64_t)time(nullptr);
        // The test subtracts on the right-hand side instead of adding on the left, so it cannot
        // wrap. With now at 1700000000, "+60" gives 1700000060, while a sum past INT64_MAX is held
        // at INT64_MAX. An absolute time is clamped in the next statement.
        n = n > (uint64_t)INT64_MAX - now ? (uint64_t)INT64_MAX : now + n;
    }
    *when = (time_t)(n > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)n);
    return true;
}

// The time is parsed before the protocol is looked at, so a malformed time is reported for SPICE
// and VNC alike, ahead of the message that no server is in use.
void ymp_expire_password(ExpirePasswordOptions *opts, Error **errp)
{
    time_t when;
    if (!parse_expire_time(opts->time, &when)) {
        error_setg(errp, "Parameter 'time' doesn't take value '%s'", opts->time);
        return;
    }
    if (opts->protocol == DISPLAY_PROTOCOL_SPICE) {
        // The && stops set_pw_expire from running when spice_in_use refuses, and errp then holds
        // just that one error.
        if (spice_in_use(errp) && spice_ops.set_pw_expire(when)) {
            error_setg(errp, "Could not set password expire time");
        }
        return;
    }
    assert(opts->protocol == DISPLAY_PROTOCOL_VNC);
    error_setg(errp, kNoVncServer);
}

void ymp_client_migrate_info(const char *protocol, const char *hostname, bool has_port, int64_t port,
                             bool has_tls_port, int64_t tls_port, const char *cert_subject, Error **errp)
{
    if (strcmp(protocol, "spice")) {
        error_setg(errp, "Parameter '%s' expects %s", "protocol", "'spice'");
        return;
    }
    // This comes before the port check, so a SPICE request without any port is answered with
    // "SPICE is not in use" and not with the missing parameter.
    if (!spice_in_use(errp)) {
        return;
    }
    if (!has_port && !has_tls_port) {
        error_setg(errp, "parameter 'port' or 'tls-port' is required");
        return;
    }
    // -1 stands for a port that was not given; the check above ensures that at least one of the
    // two was.
    if (spice_ops.migrate_info(hostname, has_port ? (int)port : -1, has_tls_port ? (int)tls_port : -1,
                               cert_subject)) {
        error_setg(errp, "Could not set up display for migration");
    }
}

bool ymp_add_client_spice(int fd, bool has_skipauth, bool skipauth, bool has_tls, bool tls, Error **errp)
{
    if (!spice_in_use(errp)) {
        return false;
    }
    // A flag counts only if it was both given and true, so leaving out skipauth or tls means
    // false.
    if (spice_ops.display_add_client(fd, has_skipauth && skipauth, has_tls && tls) < 0) {
        error_setg(errp, "spice failed to add client");
        return false;
    }
    return true;
}

// The previous copy is freed before the new one is made, so opts must not be the stored object
// itself. The caller keeps ownership of opts.
void yavo_display_set_options(const DisplayOptions *opts)
{
    if (display_options) {
        yapi_free_DisplayOptions(display_options);
    }
    display_options = display_options_clone(opts);
}

// Returns a fresh copy in both cases, so the caller can free the answer without touching the
// stored options. Before any options are stored, the answer is a copy of a zeroed structure with
// type none.
DisplayOptions *ymp_query_display_options(Error **)
{
    if (!display_options) {
        DisplayOptions none = {};
        none.type = DISPLAY_TYPE_NONE;
        return display_options_clone(&none);
    }
    return display_options_clone(display_options);
}

// ---------------------------------------------------------------------------
// Human-monitor commands

namespace {

// An integer argument of the monitor (0x hexadecimal and 0 octal prefixes
// allowed) that a pointer delta can carry; false when the text is not one.
bool parse_delta(Monitor *mon, const char *text, int64_t *value)
{
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "-010" is -8. The number is read as
    // an int, so 99999999999 is refused although the result is 64 bits wide. On failure *value is
    // left alone.
    const char *end = nullptr;
    int v;
    if (yavo_strtoi(text, &end, 0, &v) < 0 || *end) {
        monitor_printf(mon, "invalid parameter: %s\n", text);
        return false;
    }
    *value = v;
    return true;
}

void hmp_mouse_move(Monitor *mon, const YDict *args)
{
    const char *dz_str = ydict_get_try_str(args, "dz_str");
    int64_t dx, dy, dz = 0;
    // Every argument is parsed before the first event is queued, so a bad dy or dz moves nothing.
    // The || chain stops at the first bad argument, and only that one is reported. dz_str is
    // optional and null when absent.
    if (!parse_delta(mon, ydict_get_try_str(args, "dx_str"), &dx) ||
        !parse_delta(mon, ydict_get_try_str(args, "dy_str"), &dy) || (dz_str && !parse_delta(mon, dz_str, &dz))) {
        return;
    }
    yavo_input_queue_rel(nullptr, INPUT_AXIS_X, dx);
    yavo_input_queue_rel(nullptr, INPUT_AXIS_Y, dy);
    if (dz) {
        yavo_input_queue_wheel(nullptr, dz);
    }
    // One sync closes the whole group, so both axes and the wheel belong to a single pointer
    // update.
    yavo_input_event_sync();
}

// The buttons last set through mouse_button, for the life of the engine.
uint32_t mouse_button_state;

// button_state is the full set of buttons held, not a change to it. With 5 (binary 101) left and
// middle are down, and a following 0 releases both. Repeating the current state queues nothing.
void hmp_mouse_button(Monitor *, const YDict *args)
{
    static uint32_t bmap[INPUT_BUTTON__MAX] = {};
    bmap[INPUT_BUTTON_LEFT] = 1u << 0;
    bmap[INPUT_BUTTON_RIGHT] = 1u << 1;
    bmap[INPUT_BUTTON_MIDDLE] = 1u << 2;
    uint32_t state = (uint32_t)ydict_get_int(args, "button_state");
    if (state == mouse_button_state) {
        return;
    }
    // The old and new states go in together so that the difference decides which buttons change.
    // mouse_button_state must therefore be updated only after this call.
    yavo_input_update_buttons(nullptr, bmap, mouse_button_state, state);
    yavo_input_event_sync();
    mouse_button_state = state;
}

void hmp_mouse_set(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    yavo_mouse_set((int)ydict_get_int(args, "index"), &err);
    hmp_handle_error(mon, err);
}

void hmp_info_mice(Monitor *mon, const YDict *)
{
    MouseInfoList *list = ymp_query_mice(nullptr);
    if (!list) {
        monitor_printf(mon, "No mouse devices connected\n");
        return;
    }
    for (MouseInfoList *l = list; l; l = l->next) {
        MouseInfo *m = l->value;
        monitor_printf(mon, "%c Mouse #%" PRId64 ": %s%s\n", m->current ? '*' : ' ', m->index, m->name,
                       m->absolute ? " (absolute)" : "");
    }
    // The query hands over the list, so it is freed here after its strings have been printed.
    yapi_free_MouseInfoList(list);
}

// The enumeration value of a monitor argument, or -1 (message printed).
int hmp_enum_arg(Monitor *mon, const EnumLookupTable *lookup, const char *text)
{
    Error *err = nullptr;
    int v = yapi_enum_parse(lookup, text, -1, &err);
    // The message is printed here, so a caller that gets a negative value just returns. No
    // enumeration value is negative, which keeps -1 free as the failure mark.
    hmp_handle_error(mon, err);
    return v;
}

void hmp_set_password(Monitor *mon, const YDict *args)
{
    const char *connected = ydict_get_try_str(args, "connected");
    int protocol = hmp_enum_arg(mon, &DisplayProtocol_lookup, ydict_get_try_str(args, "protocol"));
    if (protocol < 0) {
        return;
    }
    // opts lives on the stack and borrows its strings from args. It must not be passed to a
    // yapi_free function, and args must outlive the call.
    SetPasswordOptions opts = {};
    opts.protocol = (DisplayProtocol)protocol;
    opts.password = (char *)ydict_get_try_str(args, "password");
    if (connected) {
        int action = hmp_enum_arg(mon, &SetPasswordAction_lookup, connected);
        if (action < 0) {
            return;
        }
        opts.has_connected = true;
        opts.connected = (SetPasswordAction)action;
    }
    // The display name belongs to the VNC branch of the union, so it is filled in only for that
    // protocol. A display given with SPICE is dropped here without an error.
    if (opts.protocol == DISPLAY_PROTOCOL_VNC) {
        opts.u.vnc.display = (char *)ydict_get_try_str(args, "display");
    }
    Error *err = nullptr;
    ymp_set_password(&opts, &err);
    hmp_handle_error(mon, err);
}

void hmp_expire_password(Monitor *mon, const YDict *args)
{
    int protocol = hmp_enum_arg(mon, &DisplayProtocol_lookup, ydict_get_try_str(args, "protocol"));
    if (protocol < 0) {
        return;
    }
    ExpirePasswordOptions opts = {};
    opts.protocol = (DisplayProtocol)protocol;
    opts.time = (char *)ydict_get_try_str(args, "time");
    if (opts.protocol == DISPLAY_PROTOCOL_VNC) {
        opts.u.vnc.display = (char *)ydict_get_try_str(args, "display");
    }
    Error *err = nullptr;
    ymp_expire_password(&opts, &err);
    hmp_handle_error(mon, err);
}

void hmp_client_migrate_info(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    // The has_ flags come from the presence of the keys, so the -1 defaults are only fillers that
    // ymp_client_migrate_info does not read.
    ymp_client_migrate_info(ydict_get_try_str(args, "protocol"), ydict_get_try_str(args, "hostname"),
                            ydict_haskey(args, "port"), ydict_get_try_int(args, "port", -1),
                            ydict_haskey(args, "tls-port"), ydict_get_try_int(args, "tls-port", -1),
                            ydict_get_try_str(args, "cert-subject"), &err);
    hmp_handle_error(mon, err);
}

void hmp_screendump(Monitor *mon, const YDict *args)
{
    const char *format = ydict_get_try_str(args, "format");
    const char *device = ydict_get_try_str(args, "device");
    int fmt = format ? hmp_enum_arg(mon, &ImageFormat_lookup, format) : IMAGE_FORMAT_PPM;
    if (fmt < 0) {
        return;
    }
    Error *err = nullptr;
    // The head is marked as given exactly when a device is, because the command refuses a head
    // without a device. A device named without a head gets head 0.
    ymp_screendump(ydict_get_try_str(args, "filename"), device, device != nullptr,
                   ydict_get_try_int(args, "head", 0), true, (ImageFormat)fmt, &err);
    hmp_handle_error(mon, err);
}

// "ctrl-alt-f1": key names of the key code enumeration, "<" for "less", or
// numbers written 0x...; joined by "-".
void hmp_sendkey(Monitor *mon, const YDict *args)
{
    const char *keys = ydict_get_try_str(args, "keys");
    // tail points at the link to fill next, so keys are appended in the order typed and head needs
    // no special case.
    KeyValueList *head = nullptr, **tail = &head;
    const char *p = keys;
    for (;;) {
        const char *sep = strchr(p, '-');
        int len = sep ? (int)(sep - p) : (int)strlen(p);
        KeyValue *kv = g_new0(KeyValue, 1);
        *tail = g_new0(KeyValueList, 1);
        (*tail)->value = kv;
        tail = &(*tail)->next;
        char *key = g_strndup(p, (size_t)len);
        // The node is already on the list before its key is parsed, so the error path frees
        // everything, including the failing key, through head.
        bool ok = true;
        if (!strcmp(key, "<")) {
            kv->type = KEY_VALUE_KIND_YCODE;
            kv->u.ycode.data = Y_KEY_CODE_LESS;
        } else if (!strncmp(key, "0x", 2)) {
            const char *end = nullptr;
            int v;
            ok = yavo_strtoi(key, &end, 0, &v) == 0 && !*end;
            kv->type = KEY_VALUE_KIND_NUMBER;
            kv->u.number.data = v;
        } else {
            // Text without the 0x prefix is looked up as a name even if it is all digits. The null
            // error pointer discards the parser's message, since one is printed below.
            int code = yapi_enum_parse(&YKeyCode_lookup, key, -1, nullptr);
            ok = code >= 0;
            kv->type = KEY_VALUE_KIND_YCODE;
            kv->u.ycode.data = (YKeyCode)code;
        }
        g_free(key);
        // len is 0 for an empty key, as between the dashes of "ctrl--a" or after the last one of
        // "ctrl-". Nothing has been sent yet, so one bad key cancels the whole combination.
        if (!ok || !len) {
            monitor_printf(mon, "invalid parameter: %.*s\n", len, p);
            yapi_free_KeyValueList(head);
            return;
        }
        if (!sep) {
            break;
        }
        p = sep + 1;
    }
    Error *err = nullptr;
    ymp_send_key(head, ydict_haskey(args, "hold-time"), ydict_get_try_int(args, "hold-time", 0), &err);
    hmp_handle_error(mon, err);
    yapi_free_KeyValueList(head);
}

void sendkey_completion(ReadLineState *rs, int nb_args, const char *str)
{
    // Only the key combination is completed; the hold time that may follow it is not.
    if (nb_args != 2) {
        return;
    }
    // Only the part after the last dash is completed. For "ctrl-al" the word is "al" and the
    // completion index is 2, so the finished keys before it stay as typed.
    const char *last = strrchr(str, '-');
    const char *word = last ? last + 1 : str;
    readline_set_completion_index(rs, (int)strlen(word));
    for (int i = 0; i < Y_KEY_CODE__MAX; i++) {
        readline_add_completion_of(rs, word, YKeyCode_lookup.array[i]);
    }
}

void display_hmp_register(void)
{
    // The flag is true only for mice, which is reached as "info mice"; the others are commands in
    // their own right. Argument names read by the handlers, such as "dx_str", must match those in
    // the monitor's command table.
    monitor_register_hmp("mouse_move", false, hmp_mouse_move);
    monitor_register_hmp("mouse_button", false, hmp_mouse_button);
    monitor_register_hmp("mouse_set", false, hmp_mouse_set);
    monitor_register_hmp("mice", true, hmp_info_mice);
    monitor_register_hmp("set_password", false, hmp_set_password);
    monitor_register_hmp("expire_password", false, hmp_expire_password);
    monitor_register_hmp("client_migrate_info", false, hmp_client_migrate_info);
    monitor_register_hmp("screendump", false, hmp_screendump);
    monitor_register_hmp("sendkey", false, hmp_sendkey);
    monitor_register_hmp_completion("sendkey", sendkey_completion);
}

}  // namespace

type_init(display_hmp_register)
