// The "user" back end: a private IPv4/IPv6 network with gateway, DHCP, DNS
// and TFTP, reaching the outside through host sockets, built on libslirp.
// This file is the glue: option checks, the library's callbacks, its
// sockets in the main loop's poll, host forwards, saved state and the
// monitor commands.
#include <arpa/inet.h>
#include <glib.h>
#include <slirp/libslirp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "migration/savevm.h"
#include "migration/yavo-file.h"
#include "monitor/monitor.h"
#include "net/eth.h"
#include "net/net.h"
#include "net/udp_forward/udp_forward.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/notify.h"
#include "util/timer.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

// nc has to stay the first member: receive, cleanup and slirp_lookup cast a NetClientState pointer
// straight to this type. The size in net_slirp_info must cover the whole struct for the same
// reason.
struct UserNetState {
    NetClientState nc;
    Slirp *slirp;
    Notifier poll_notifier;
    // This flag and the next record how far net_init_slirp got, so that net_slirp_cleanup undoes
    // only what was registered.
    bool poll_added;
    bool savevm_registered;
    // IPv4 UDP host forwards are the engine's own, not the library's.
    UdpFwdTable *udp;
};

// In order of creation. The front one serves monitor commands that name no netdev.
std::vector<UserNetState *> slirp_stacks;

// Binds an engine timer to the id and pointer that the library wants back through
// slirp_handle_timer when it expires.
struct SlirpTimer {
    YAVOTimer timer;
    Slirp *slirp;
    SlirpTimerId id;
    void *cb_opaque;
};

// The way to the guest, for the library's frames and, through udp_fwd_send, for the engine's own
// UDP forwards. The table sees the frame at its original length, before padding to ETH_ZLEN; a
// peer with do_not_pad gets short frames as they are.
ssize_t net_slirp_send_packet(const void *pkt, size_t pkt_len, void *opaque)
{
    UserNetState *s = (UserNetState *)opaque;
    udp_fwd_learn_nat(s->udp, (const uint8_t *)pkt, pkt_len);
    uint8_t min_pkt[ETH_ZLEN];
    size_t min_len = sizeof(min_pkt);
    if (!(s->nc.peer && s->nc.peer->do_not_pad) && eth_pad_short_frame(min_pkt, &min_len, pkt, pkt_len)) {
        pkt = min_pkt;
        pkt_len = min_len;
    }
    return yavo_send_packet(&s->nc, (const uint8_t *)pkt, (int)pkt_len);
}

void net_slirp_guest_error(const char *msg, void *) { yavo_log_mask(LOG_GUEST_ERROR, "%s", msg); }

int64_t net_slirp_clock_get_ns(void *) { return yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL); }

void net_slirp_timer_cb(void *opaque)
{
    SlirpTimer *t = (SlirpTimer *)opaque;
    slirp_handle_timer(t->slirp, t->id, t->cb_opaque);
}

void *net_slirp_timer_new_opaque(SlirpTimerId id, void *cb_opaque, void *opaque)
{
    UserNetState *s = (UserNetState *)opaque;
    SlirpTimer *t = g_new0(SlirpTimer, 1);
    // Relies on s->slirp being set already, which net_slirp_init_completed does before slirp_new
    // returns.
    t->slirp = s->slirp;
    t->id = id;
    t->cb_opaque = cb_opaque;
    // Milliseconds, the unit of the expire_time given to net_slirp_timer_mod, on the same virtual
    // clock that net_slirp_clock_get_ns reports.
    timer_init_full(&t->timer, nullptr, YAVO_CLOCK_VIRTUAL, SCALE_MS, YAVO_TIMER_ATTR_EXTERNAL, net_slirp_timer_cb,
                    t);
    return t;
}

void net_slirp_timer_free(void *timer, void *)
{
    SlirpTimer *t = (SlirpTimer *)timer;
    // Stopped before it is freed, or an expiry could reach net_slirp_timer_cb with a dangling
    // pointer.
    timer_del(&t->timer);
    timer_deinit(&t->timer);
    g_free(t);
}

void net_slirp_timer_mod(void *timer, int64_t expire_time, void *)
{
    timer_mod(&((SlirpTimer *)timer)->timer, expire_time);
}

// Sockets are polled through the notifier below; nothing to register.
void net_slirp_register_poll_fd(int, void *) {}
void net_slirp_unregister_poll_fd(int, void *) {}

void net_slirp_notify(void *) { yavo_notify_event(); }

// Stores the stack early: the library can create timers while slirp_new is still running, and the
// timer callback above copies s->slirp.
void net_slirp_init_completed(Slirp *slirp, void *opaque) { ((UserNetState *)opaque)->slirp = slirp; }

// timer_new stays null because timer_new_opaque replaces it. The library uses that one and
// init_completed only with a config version of at least 4, which net_init_slirp sets.
const SlirpCb slirp_cb = {
    .send_packet = net_slirp_send_packet,
    .guest_error = net_slirp_guest_error,
    .clock_get_ns = net_slirp_clock_get_ns,
    .timer_new = nullptr,
    .timer_free = net_slirp_timer_free,
    .timer_mod = net_slirp_timer_mod,
    .register_poll_fd = net_slirp_register_poll_fd,
    .unregister_poll_fd = net_slirp_unregister_poll_fd,
    .notify = net_slirp_notify,
    .init_completed = net_slirp_init_completed,
    .timer_new_opaque = net_slirp_timer_new_opaque,
};

// Translated flag by flag, so nothing depends on the two sets having equal bit values.
// slirp_gio_to_poll is the reverse.
int slirp_poll_to_gio(int events)
{
    int ret = 0;
    if (events & SLIRP_POLL_IN) ret |= G_IO_IN;
    if (events & SLIRP_POLL_OUT) ret |= G_IO_OUT;
    if (events & SLIRP_POLL_PRI) ret |= G_IO_PRI;
    if (events & SLIRP_POLL_ERR) ret |= G_IO_ERR;
    if (events & SLIRP_POLL_HUP) ret |= G_IO_HUP;
    return ret;
}

// The returned index is the library's handle for this socket until net_slirp_get_revents, so
// entries must not be moved or removed between filling and polling.
int net_slirp_add_poll(int fd, int events, void *opaque)
{
    GArray *pollfds = (GArray *)opaque;
    GPollFD pfd = {fd, (gushort)slirp_poll_to_gio(events), 0};
    int idx = (int)pollfds->len;
    g_array_append_val(pollfds, pfd);
    return idx;
}

int slirp_gio_to_poll(int events)
{
    int ret = 0;
    if (events & G_IO_IN) ret |= SLIRP_POLL_IN;
    if (events & G_IO_OUT) ret |= SLIRP_POLL_OUT;
    if (events & G_IO_PRI) ret |= SLIRP_POLL_PRI;
    if (events & G_IO_ERR) ret |= SLIRP_POLL_ERR;
    if (events & G_IO_HUP) ret |= SLIRP_POLL_HUP;
    return ret;
}

int net_slirp_get_revents(int idx, void *opaque)
{
    GArray *pollfds = (GArray *)opaque;
    // A negative index, or one past the end, reports no events instead of reading outside the
    // array.
    if (idx < 0 || (guint)idx >= pollfds->len) {
        return 0;
    }
    return slirp_gio_to_poll(g_array_index(pollfds, GPollFD, idx).revents);
}

// Runs on both sides of the main loop's poll. Before it, the library adds its sockets and may
// shorten the timeout; after it, the library reads the results and does its socket work, or learns
// that the poll failed.
void net_slirp_poll_notify(Notifier *notifier, void *data)
{
    MainLoopPollInfo *poll = (MainLoopPollInfo *)data;
    // The notifier is embedded in the state, so stepping back by its offset gives the owner.
    UserNetState *s = (UserNetState *)((uint8_t *)notifier - offsetof(UserNetState, poll_notifier));
    switch (poll->state) {
    case MAIN_LOOP_POLL_FILL:
        slirp_pollfds_fill(s->slirp, &poll->timeout, net_slirp_add_poll, poll->pollfds);
        break;
    case MAIN_LOOP_POLL_OK:
    case MAIN_LOOP_POLL_ERR:
        slirp_pollfds_poll(s->slirp, poll->state == MAIN_LOOP_POLL_ERR, net_slirp_get_revents, poll->pollfds);
        break;
    }
}

// The way from the guest. The UDP table learns from each frame and gets first refusal; a frame it
// takes, as belonging to one of its forwards, must not reach the library too. Both paths return
// size, so a non-empty frame is never left waiting in the queue.
ssize_t net_slirp_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    UserNetState *s = (UserNetState *)nc;
    udp_fwd_learn_guest(s->udp, buf, size);
    if (udp_fwd_from_guest(s->udp, buf, size)) {
        return (ssize_t)size;
    }
    slirp_input(s->slirp, buf, (int)size);
    return (ssize_t)size;
}

// ---------------------------------------------------------------------------
// IPv4 UDP host forwards (net/udp_forward): their sockets in the main loop

int64_t udp_fwd_clock_ms(void *) { return yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL); }

void udp_fwd_send(const uint8_t *frame, size_t len, void *opaque)
{
    net_slirp_send_packet(frame, len, opaque);
}

// Undoes the handler set in udp_hostfwd_add, whose opaque pointer is the forward itself; left in
// place, it could be called for a forward that is gone.
void udp_fwd_closing(int fd, void *) { yavo_set_fd_handler(fd, nullptr, nullptr, nullptr); }

const UdpFwdOps udp_fwd_ops = {
    .now_ms = udp_fwd_clock_ms,
    .to_guest = udp_fwd_send,
    .guest_mac = nullptr,
    .closing = udp_fwd_closing,
};

// Reports 0 or -1, as slirp_add_hostfwd does, so that slirp_hostfwd can test both with one
// comparison.
int udp_hostfwd_add(UserNetState *s, struct in_addr host_addr, int host_port, struct in_addr guest_addr,
                    int guest_port)
{
    UdpForward *fwd = udp_fwd_add(s->udp, host_addr, host_port, guest_addr, guest_port);
    if (!fwd) {
        return -1;
    }
    yavo_set_fd_handler(fwd->fd, udp_fwd_readable, nullptr, fwd);
    return 0;
}

ssize_t net_slirp_stream_write(const void *buf, size_t len, void *opaque)
{
    YAVOFile *f = (YAVOFile *)opaque;
    yavo_put_buffer(f, (const uint8_t *)buf, len);
    // yavo_put_buffer gives no result of its own, so failure is read from the file's error state
    // and passed to the library as -1.
    return yavo_file_get_error(f) ? -1 : (ssize_t)len;
}

ssize_t net_slirp_stream_read(void *buf, size_t len, void *opaque)
{
    return (ssize_t)yavo_get_buffer((YAVOFile *)opaque, (uint8_t *)buf, len);
}

void net_slirp_state_save(YAVOFile *f, void *opaque)
{
    slirp_state_save(((UserNetState *)opaque)->slirp, net_slirp_stream_write, f);
}

int net_slirp_state_load(YAVOFile *f, void *opaque, int version_id)
{
    // version_id is the version found in the incoming state, not the running library's; the
    // library decides whether it can read it.
    return slirp_state_load(((UserNetState *)opaque)->slirp, version_id, net_slirp_stream_read, f);
}

const LiveSaveHandlers savevm_slirp_state = {
    .save_state = net_slirp_state_save,
    .load_state = net_slirp_state_load,
};

// The order matters: the poll notifier and the saved-state handlers use s->slirp, so they go
// before the stack is destroyed. Removal from slirp_stacks keeps the monitor commands from finding
// a dead state.
void net_slirp_cleanup(NetClientState *nc)
{
    UserNetState *s = (UserNetState *)nc;
    if (s->poll_added) {
        main_loop_poll_remove_notifier(&s->poll_notifier);
    }
    if (s->savevm_registered) {
        unregister_savevm(nullptr, "slirp", s);
    }
    udp_fwd_table_free(s->udp);
    s->udp = nullptr;
    if (s->slirp) {
        slirp_cleanup(s->slirp);
        s->slirp = nullptr;
    }
    for (auto it = slirp_stacks.begin(); it != slirp_stacks.end(); ++it) {
        if (*it == s) {
            slirp_stacks.erase(it);
            break;
        }
    }
}

const NetClientOps net_slirp_info = {
    .type = NET_CLIENT_DRIVER_USER,
    .size = sizeof(UserNetState),
    .receive = net_slirp_receive,
    .cleanup = net_slirp_cleanup,
};

// A C integer (decimal, 0x hex, 0 octal) at the start of p; trailing text
// ignored. False when no digit starts p.
bool parse_c_int(const char *p, long *out)
{
    char *end;
    // strtol reports overflow only through errno and leaves it alone on success, so an old value
    // must be cleared first.
    errno = 0;
    // Base 0 picks the radix from the prefix: "80" gives 80, "0x50" also 80, "010" gives 8. A
    // minus sign is accepted as well, so callers check the range.
    long v = strtol(p, &end, 0);
    if (end == p || errno) {
        return false;
    }
    *out = v;
    return true;
}

// Copies the text of *pp up to sep into buf (at most n-1 characters) and
// moves *pp past sep; false when sep is absent.
bool get_str_sep(char *buf, size_t n, const char **pp, int sep)
{
    const char *p = *pp;
    const char *q = strchr(p, sep);
    if (!q) {
        return false;
    }
    size_t len = (size_t)(q - p);
    // Text too long for buf is cut, but *pp still moves past the separator, so parsing stays in
    // step.
    if (len > n - 1) {
        len = n - 1;
    }
    memcpy(buf, p, len);
    buf[len] = 0;
    *pp = q + 1;
    return true;
}

// Adds one rule of the form protocol:hostaddr:hostport-guestaddr:guestport, where the protocol and
// both addresses may be empty. "tcp::5555-:22" is split into "tcp", "", "5555" and "", leaving p
// at "22": TCP port 5555 on all host addresses goes to guest port 22. Returns 0, or -1 with errp
// set.
int slirp_hostfwd(UserNetState *s, const char *redir_str, Error **errp)
{
    struct in_addr host_addr = {INADDR_ANY};
    // Zero means that no guest address was given; hmp_info_usernet shows the DHCP start address in
    // its place.
    struct in_addr guest_addr = {0};
    char buf[256];
    const char *p = redir_str;
    const char *fail_reason = "Unknown reason";
    int is_udp = 0;
    // Declared up here because C++ does not let a goto jump forward past an initialised
    // declaration in the same scope.
    long host_port, guest_port;
    if (!p || !get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "No : separators";
        goto fail_syntax;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        fail_reason = "Bad protocol name";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "Missing : separator";
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &host_addr)) {
        fail_reason = "Bad host address";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, '-')) {
        fail_reason = "Bad host port separator";
        goto fail_syntax;
    }
    if (!parse_c_int(buf, &host_port) || host_port < 0 || host_port > 65535) {
        fail_reason = "Bad host port";
        goto fail_syntax;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        fail_reason = "Missing guest address";
        goto fail_syntax;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &guest_addr)) {
        fail_reason = "Bad guest address";
        goto fail_syntax;
    }
    // The guest port starts at 1, while the host port above may be 0.
    if (!parse_c_int(p, &guest_port) || guest_port < 1 || guest_port > 65535) {
        fail_reason = "Bad guest port";
        goto fail_syntax;
    }
    // UDP rules go to the engine's own table and TCP rules to the library; both report failure as
    // a negative value.
    if (is_udp ? udp_hostfwd_add(s, host_addr, (int)host_port, guest_addr, (int)guest_port) < 0
               : slirp_add_hostfwd(s->slirp, is_udp, host_addr, (int)host_port, guest_addr, (int)guest_port) < 0) {
        error_setg(errp, "Could not set up host forwarding rule '%s'", redir_str);
        return -1;
    }
    return 0;

// Reached for malformed rules only; a well-formed rule that could not be set up has its own
// message above.
fail_syntax:
    error_setg(errp, "Invalid host forwarding rule '%s' (%s)", redir_str, fail_reason);
    return -1;
}

// The netmask implied by a network address without an explicit length.
uint32_t classful_mask(uint32_t net)
{
    if (!(net & 0x80000000u)) return 0xff000000u;
    // Has to come before the next test, which also matches 172.x addresses and would give /16.
    if ((net & 0xfff00000u) == 0xac100000u) return 0xfff00000u;  // 172.16.0.0/12
    // First byte 128 to 191, or 192.168.x.x. The latter must be caught here, or the test for 192
    // to 223 below would make it /24.
    if ((net & 0xc0000000u) == 0x80000000u || (net & 0xffff0000u) == 0xc0a80000u) return 0xffff0000u;
    // Likewise ahead of the /24 test, since 198 lies in that range.
    if ((net & 0xffff0000u) == 0xc6120000u) return 0xfffe0000u;  // 198.18.0.0/15
    if ((net & 0xe0000000u) == 0xc0000000u) return 0xffffff00u;
    return 0xfffffff0u;
}

bool in6_equal_net(const struct in6_addr *a, const struct in6_addr *b, int prefix_len)
{
    if (memcmp(a, b, prefix_len / 8)) {
        return false;
    }
    // With whole bytes only there is nothing left to compare; returning here also keeps a length
    // of 128 from indexing byte 16.
    if (prefix_len % 8 == 0) {
        return true;
    }
    // Keeps the top bits of the partly covered byte. For a length of 61, seven bytes were compared
    // above and 5 bits remain: 0xff << 3 leaves 0xf8 within the byte.
    int mask = 0xff << (8 - prefix_len % 8);
    return (a->s6_addr[prefix_len / 8] & mask) == (b->s6_addr[prefix_len / 8] & mask);
}

// Finds the stack by netdev id, or takes the oldest one when id is null. On failure it has already
// printed the reason, so callers just return.
UserNetState *slirp_lookup(Monitor *mon, const char *id)
{
    if (id) {
        NetClientState *nc = yavo_find_netdev(id);
        if (!nc) {
            monitor_printf(mon, "unrecognized netdev id '%s'\n", id);
            return nullptr;
        }
        // Guards the cast below: another kind of netdev is not a UserNetState.
        if (strcmp(nc->model, "user")) {
            monitor_printf(mon, "invalid device specified\n");
            return nullptr;
        }
        return (UserNetState *)nc;
    }
    if (slirp_stacks.empty()) {
        monitor_printf(mon, "user mode network stack not in use\n");
        return nullptr;
    }
    return slirp_stacks.front();
}

// With one argument, that argument is the rule and the first stack is used; with two, the netdev
// id comes first and the rule second.
void hmp_hostfwd_add(Monitor *mon, const YDict *args)
{
    const char *arg1 = ydict_get_str(args, "arg1");
    const char *arg2 = ydict_get_try_str(args, "arg2");
    const char *redir_str = arg2 ? arg2 : arg1;
    UserNetState *s = slirp_lookup(mon, arg2 ? arg1 : nullptr);
    if (!s) {
        return;
    }
    Error *err = nullptr;
    // The result can be ignored because each failing path of slirp_hostfwd sets err.
    slirp_hostfwd(s, redir_str, &err);
    hmp_handle_error(mon, err);
}

// Takes only the host half of a rule, protocol:hostaddr:hostport. What was added as
// "tcp::5555-:22" is removed with "tcp::5555". The optional netdev id works as in hmp_hostfwd_add.
void hmp_hostfwd_remove(Monitor *mon, const YDict *args)
{
    const char *arg1 = ydict_get_str(args, "arg1");
    const char *arg2 = ydict_get_try_str(args, "arg2");
    const char *src_str = arg2 ? arg2 : arg1;
    UserNetState *s = slirp_lookup(mon, arg2 ? arg1 : nullptr);
    if (!s) {
        return;
    }
    char buf[256];
    const char *p = src_str;
    struct in_addr host_addr = {INADDR_ANY};
    int is_udp;
    char *end;
    long host_port;
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        goto fail;
    }
    if (!strcmp(buf, "tcp") || buf[0] == '\0') {
        is_udp = 0;
    } else if (!strcmp(buf, "udp")) {
        is_udp = 1;
    } else {
        goto fail;
    }
    if (!get_str_sep(buf, sizeof(buf), &p, ':')) {
        goto fail;
    }
    if (buf[0] != '\0' && !inet_aton(buf, &host_addr)) {
        goto fail;
    }
    // Stricter than parse_c_int: decimal only, and the whole rest must be a number. A port added
    // as "0x50" has to be removed as "80", since here strtol stops at the x.
    host_port = strtol(p, &end, 10);
    if (end == p || *end || host_port < 0 || host_port > 65535) {
        goto fail;
    }
    {
        // The two calls report success differently, true against 0. The enclosing braces limit the
        // scope of removed, so the gotos above may legally jump past it.
        bool removed = is_udp ? udp_fwd_remove(s->udp, host_addr, (int)host_port)
                              : slirp_remove_hostfwd(s->slirp, is_udp, host_addr, (int)host_port) == 0;
        monitor_printf(mon, "host forwarding rule for %s %s\n", src_str, removed ? "removed" : "not found");
    }
    return;
fail:
    monitor_printf(mon, "invalid format\n");
}

void hmp_info_usernet(Monitor *mon, const YDict *)
{
    for (UserNetState *s : slirp_stacks) {
        int id;
        // id is filled in only on success; a client that is on no hub is shown as Hub -1.
        bool got = net_hub_id_for_client(&s->nc, &id) == 0;
        g_autofree char *info = slirp_connection_info(s->slirp);
        monitor_printf(mon, "Hub %d (%s):\n%s", got ? id : -1, s->nc.name, info);
        // The engine's own UDP forwards, in the library's columns, each
        // followed by its mapped peers.
        for (UdpForward *fwd : s->udp->fwds) {
            char haddr[INET_ADDRSTRLEN], gaddr[INET_ADDRSTRLEN];
            // A forward without a guest address is listed with the DHCP start address.
            struct in_addr g = fwd->guest_addr.s_addr ? fwd->guest_addr : s->udp->dhcp_start;
            inet_ntop(AF_INET, &fwd->host_addr, haddr, sizeof(haddr));
            inet_ntop(AF_INET, &g, gaddr, sizeof(gaddr));
            monitor_printf(mon, "  %-19s %3d %15s %5d %15s %5d %5d %5d\n", "UDP[HOST_FORWARD]", fwd->fd, haddr,
                           fwd->host_port, gaddr, fwd->guest_port, 0, 0);
            for (const UdpPeer &p : s->udp->peers) {
                // The peers of all forwards share one list per stack, so each forward picks out
                // its own.
                if (p.fwd != fwd) continue;
                char paddr[INET_ADDRSTRLEN], vaddr[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &p.host_peer.sin_addr, paddr, sizeof(paddr));
                inet_ntop(AF_INET, &p.gv_addr, vaddr, sizeof(vaddr));
                monitor_printf(mon, "  %-19s %3s %15s %5d %15s %5d\n", "UDP[PEER]", "", paddr,
                               ntohs(p.host_peer.sin_port), vaddr, p.gv_port);
            }
        }
    }
}

void net_slirp_hmp_register(void)
{
    monitor_register_hmp("hostfwd_add", false, hmp_hostfwd_add);
    monitor_register_hmp("hostfwd_remove", false, hmp_hostfwd_remove);
    monitor_register_hmp("usernet", true, hmp_info_usernet);
}

}  // namespace

type_init(net_slirp_hmp_register)

int net_init_slirp(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    // The options are checked in full before the client is created, so the errors up to there
    // return with nothing to undo. Once yavo_new_net_client has run, a failure must also delete
    // the client.
    const NetdevUserOptions *user = &netdev->u.user;
    bool ipv4 = true, ipv6 = true;
    // Asking for one family alone switches the other off: ipv6=on without an ipv4 option disables
    // IPv4, just as ipv4=off does. With neither option given, both stay on. The has_ fields tell
    // "not given" from "off".
    if ((user->has_ipv6 && user->ipv6 && !user->has_ipv4) || (user->has_ipv4 && !user->ipv4)) {
        ipv4 = false;
    }
    if ((user->has_ipv4 && user->ipv4 && !user->has_ipv6) || (user->has_ipv6 && !user->ipv6)) {
        ipv6 = false;
    }
    g_autofree char *vnet = user->net ? g_strdup(user->net)
                            : user->ip ? g_strdup_printf("%s/24", user->ip)
                                       : nullptr;
    bool restricted = user->has_restrict && user->restrict;

    if (!ipv4 && (vnet || user->host || user->dns)) {
        error_setg(errp, "IPv4 disabled but netmask/host/dns provided");
        return -1;
    }
    if (!ipv6 && (user->ipv6_prefix || user->ipv6_host || user->ipv6_dns)) {
        error_setg(errp, "IPv6 disabled but prefix/host6/dns6 provided");
        return -1;
    }
    if (!ipv4 && !ipv6) {
        error_setg(errp, "IPv4 and IPv6 disabled");
        return -1;
    }

    struct in_addr net = {htonl(0x0a000200)}, mask = {htonl(0xffffff00)};
    if (vnet) {
        char buf[20];
        const char *slash = strchr(vnet, '/');
        if (!slash) {
            if (!inet_aton(vnet, &net)) {
                error_setg(errp, "Failed to parse netmask");
                return -1;
            }
            mask.s_addr = htonl(classful_mask(ntohl(net.s_addr)));
        } else {
            size_t len = (size_t)(slash - vnet);
            // At most 19 characters and the terminator fit in buf.
            if (len > 19) {
                len = 19;
            }
            memcpy(buf, vnet, len);
            buf[len] = 0;
            if (!inet_aton(buf, &net)) {
                error_setg(errp, "Failed to parse netmask");
                return -1;
            }
            char *end;
            long shift = strtol(slash + 1, &end, 10);
            if (*end != '\0') {
                if (!inet_aton(slash + 1, &mask)) {
                    error_setg(errp, "Failed to parse netmask (trailing chars)");
                    return -1;
                }
            } else if (shift < 4 || shift > 32) {
                error_setg(errp, "Invalid netmask provided (must be in range 4-32)");
                return -1;
            } else {
                // The range check keeps the shift count between 0 and 28, clear of 32, which is
                // undefined for a 32-bit value. A length of 24 gives 0xffffff00.
                mask.s_addr = htonl(0xffffffffu << (32 - shift));
            }
        }
        // Clears the host bits, because the membership checks below compare masked addresses with
        // net directly.
        net.s_addr &= mask.s_addr;
    }
    struct in_addr host = {(net.s_addr & mask.s_addr) | (htonl(0x00000202) & ~mask.s_addr)};
    struct in_addr dhcp = {(net.s_addr & mask.s_addr) | (htonl(0x0000020f) & ~mask.s_addr)};
    struct in_addr dns = {(net.s_addr & mask.s_addr) | (htonl(0x00000203) & ~mask.s_addr)};

    // Host, then DNS, then DHCP start: each is checked against those already settled.
    if (user->host) {
        if (!inet_aton(user->host, &host)) {
            error_setg(errp, "Failed to parse host");
            return -1;
        }
        if ((host.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "Host doesn't belong to network");
            return -1;
        }
    }
    if (user->dns) {
        if (!inet_aton(user->dns, &dns)) {
            error_setg(errp, "Failed to parse DNS");
            return -1;
        }
        // A DNS address outside the virtual network is accepted unless the network is restricted.
        if (restricted && (dns.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "DNS doesn't belong to network");
            return -1;
        }
        if (dns.s_addr == host.s_addr) {
            error_setg(errp, "DNS must be different from host");
            return -1;
        }
    }
    if (user->dhcpstart) {
        if (!inet_aton(user->dhcpstart, &dhcp)) {
            error_setg(errp, "Failed to parse DHCP start address");
            return -1;
        }
        if ((dhcp.s_addr & mask.s_addr) != net.s_addr) {
            error_setg(errp, "DHCP doesn't belong to network");
            return -1;
        }
        if (dhcp.s_addr == host.s_addr || dhcp.s_addr == dns.s_addr) {
            error_setg(errp, "DHCP must be different from host and DNS");
            return -1;
        }
    }

    struct in6_addr ip6_prefix, ip6_host, ip6_dns;
    inet_pton(AF_INET6, "fec0::", &ip6_prefix);
    if (user->ipv6_prefix && inet_pton(AF_INET6, user->ipv6_prefix, &ip6_prefix) != 1) {
        error_setg(errp, "Failed to parse IPv6 prefix");
        return -1;
    }
    int64_t prefixlen = user->has_ipv6_prefixlen ? user->ipv6_prefixlen : 64;
    // An explicit 0 counts as not given and selects 64.
    if (prefixlen == 0) {
        prefixlen = 64;
    }
    // 126 is the longest because it leaves two host bits, just enough for the default host 2 and
    // DNS 3.
    if (prefixlen < 0 || prefixlen > 126) {
        error_setg(errp, "Invalid IPv6 prefix provided (IPv6 prefix length must be between 0 and 126)");
        return -1;
    }
    if (user->ipv6_host) {
        if (inet_pton(AF_INET6, user->ipv6_host, &ip6_host) != 1) {
            error_setg(errp, "Failed to parse IPv6 host");
            return -1;
        }
        if (!in6_equal_net(&ip6_prefix, &ip6_host, (int)prefixlen)) {
            error_setg(errp, "IPv6 Host doesn't belong to network");
            return -1;
        }
    } else {
        // The default host is the prefix with bit value 2 set in its last byte, fec0::2 for the
        // default prefix; the default DNS below becomes fec0::3.
        ip6_host = ip6_prefix;
        ip6_host.s6_addr[15] |= 2;
    }
    if (user->ipv6_dns) {
        if (inet_pton(AF_INET6, user->ipv6_dns, &ip6_dns) != 1) {
            error_setg(errp, "Failed to parse IPv6 DNS");
            return -1;
        }
        if (restricted && !in6_equal_net(&ip6_prefix, &ip6_dns, (int)prefixlen)) {
            error_setg(errp, "IPv6 DNS doesn't belong to network");
            return -1;
        }
    } else {
        ip6_dns = ip6_prefix;
        ip6_dns.s6_addr[15] |= 3;
    }
    if (user->domainname && !*user->domainname) {
        error_setg(errp, "'domainname' parameter cannot be empty");
        return -1;
    }
    if (user->domainname && strlen(user->domainname) > 255) {
        error_setg(errp, "'domainname' parameter cannot exceed 255 bytes");
        return -1;
    }
    if (user->hostname && strlen(user->hostname) > 255) {
        error_setg(errp, "'vhostname' parameter cannot exceed 255 bytes");
        return -1;
    }
    if (user->tftp_server_name && strlen(user->tftp_server_name) > 255) {
        error_setg(errp, "'tftp-server-name' parameter cannot exceed 255 bytes");
        return -1;
    }

    // Holds pointers into the options, not copies of the strings. The library expects a C array
    // that ends with a null pointer, hence the extra entry after the loop.
    std::vector<const char *> dnssearch;
    for (NetdevUserDomainSuffixList *l = user->dnssearch; l; l = l->next) {
        dnssearch.push_back(l->value->str);
    }
    dnssearch.push_back(nullptr);

    NetClientState *nc = yavo_new_net_client(&net_slirp_info, peer, "user", name);
    UserNetState *s = (UserNetState *)nc;
    // Made before slirp_new, because net_slirp_send_packet passes each frame to s->udp. The host
    // and DHCP addresses are final by now.
    s->udp = udp_fwd_table_new(&udp_fwd_ops, s, host, dhcp);
    char netbuf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &net, netbuf, sizeof(netbuf));
    yavo_set_info_str(nc, "net=%s,restrict=%s", netbuf, restricted ? "on" : "off");

    SlirpConfig cfg = {};
    cfg.version = 4;
    cfg.restricted = restricted;
    cfg.in_enabled = ipv4;
    cfg.vnetwork = net;
    cfg.vnetmask = mask;
    cfg.vhost = host;
    cfg.in6_enabled = ipv6;
    cfg.vprefix_addr6 = ip6_prefix;
    cfg.vprefix_len = (uint8_t)prefixlen;
    cfg.vhost6 = ip6_host;
    cfg.vhostname = user->hostname;
    cfg.tftp_server_name = user->tftp_server_name;
    cfg.tftp_path = user->tftp;
    cfg.bootfile = user->bootfile;
    cfg.vdhcp_start = dhcp;
    cfg.vnameserver = dns;
    cfg.vnameserver6 = ip6_dns;
    // The terminator is always in the vector, so a size above 1 means at least one suffix was
    // given.
    cfg.vdnssearch = dnssearch.size() > 1 ? dnssearch.data() : nullptr;
    cfg.vdomainname = user->domainname;
    // Gives s->slirp the same pointer that net_slirp_init_completed stored during the call.
    s->slirp = slirp_new(&cfg, &slirp_cb, s);
    slirp_stacks.push_back(s);
    // Stops the engine at once if the library's saved-state format is not version 4, instead of
    // registering state under another version.
    g_assert(slirp_state_version() == 4);
    register_savevm_live("slirp", -1, slirp_state_version(), &savevm_slirp_state, s);
    s->savevm_registered = true;
    // Set before the notifier is added, since the main loop calls through this pointer.
    s->poll_notifier.notify = net_slirp_poll_notify;
    main_loop_poll_add_notifier(&s->poll_notifier);
    s->poll_added = true;

    // Forwards come last because they need both the library's stack and the UDP table. The first
    // bad rule ends the start-up.
    for (NetdevUserHostForwardList *l = user->hostfwd; l; l = l->next) {
        g_autofree char *rule = g_strndup(l->value->str, 1023);
        if (slirp_hostfwd(s, rule, errp) < 0) {
            // errp was already set by slirp_hostfwd; only the client is left to remove.
            yavo_del_net_client(nc);
            return -1;
        }
    }
    if (user->guestfwd) {
        error_setg(errp, "Invalid guest forwarding rule '%s'", user->guestfwd->value->str);
        yavo_del_net_client(nc);
        return -1;
    }
    return 0;
}
