// The "orvik" back end: a NIC on the front end's network broker through a
// shared-memory channel the broker made for it. The guest's frames go into
// the channel at once; a 2 ms poll on the real-time clock (running also
// while the machine is paused) takes up to 64 frames for the guest and
// follows the broker's link state and heartbeat.
#include <string.h>

#include "frontend/platform/network_transport.h"
#include "net/eth.h"
#include "net/net.h"
#include "util/error.h"
#include "util/timer.h"

namespace {

constexpr int kPollMs = 2;
constexpr int kFramesPerPoll = 64;
constexpr size_t kFrameCapacity = 2048;

struct OrvikNetworkState {
    NetClientState nc;
    OrvikNetworkHandle *transport;
    YAVOTimer poll_timer;
    bool send_pending;
    bool failed;
    bool peer_seen;  // the NIC has been told the link state once
};

// The NIC has dropped this back end with netdev_del: it stays link-down
// and the back end does nothing more until the NIC goes too.
bool orvik_network_detached(OrvikNetworkState *s)
{
    NetClientState *peer = s->nc.peer;
    return peer && peer->info->type == NET_CLIENT_DRIVER_NIC && yavo_get_nic(peer)->peer_deleted;
}

void orvik_network_update_link(OrvikNetworkState *s)
{
    NetClientState *nc = &s->nc;
    int down = s->failed || !orvik_network_link(s->transport);
    // A channel that was already down when the NIC attached: tell the NIC
    // once, so the guest never sees a carrier the broker has not given.
    bool tell_new_peer = nc->peer && !s->peer_seen && down;
    if (nc->peer) {
        s->peer_seen = true;
    }
    if (down == nc->link_down && !tell_new_peer) {
        return;
    }
    nc->link_down = down;
    if (down) {
        yavo_purge_queued_packets(nc);
    }
    if (nc->peer) {
        nc->peer->link_down = down;
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
    }
}

void orvik_network_sent(NetClientState *nc, ssize_t)
{
    ((OrvikNetworkState *)nc)->send_pending = false;
}

void orvik_network_poll(void *opaque)
{
    OrvikNetworkState *s = (OrvikNetworkState *)opaque;
    if (orvik_network_detached(s)) {
        return;
    }
    orvik_network_update_link(s);
    for (int i = 0; i < kFramesPerPoll && !s->failed; i++) {
        if (!s->nc.link_down && (s->send_pending || !yavo_can_send_packet(&s->nc))) {
            break;
        }
        uint8_t frame[kFrameCapacity];
        int32_t len = orvik_network_receive(s->transport, frame, sizeof(frame));
        if (len < 0) {
            s->failed = true;
            orvik_network_update_link(s);
            break;
        }
        if (len == 0) {
            break;
        }
        if (s->nc.link_down) {
            continue;  // drained and dropped while the link is down
        }
        uint8_t padded[ETH_ZLEN];
        const uint8_t *out = padded;
        size_t out_len = sizeof(padded);
        if (!eth_pad_short_frame(padded, &out_len, frame, (size_t)len)) {
            out = frame;
            out_len = (size_t)len;
        }
        s->send_pending = yavo_send_packet_async(&s->nc, out, (int)out_len, orvik_network_sent) == 0;
    }
    timer_mod(&s->poll_timer, yavo_clock_get_ms(YAVO_CLOCK_REALTIME) + kPollMs);
}

ssize_t orvik_network_receive_frame(NetClientState *nc, const uint8_t *buf, size_t size)
{
    OrvikNetworkState *s = (OrvikNetworkState *)nc;
    if (orvik_network_send(s->transport, buf, size) < 0) {
        s->failed = true;
        orvik_network_update_link(s);
    }
    return (ssize_t)size;
}

void orvik_network_cleanup(NetClientState *nc)
{
    OrvikNetworkState *s = (OrvikNetworkState *)nc;
    timer_del(&s->poll_timer);
    timer_deinit(&s->poll_timer);
    yavo_purge_queued_packets(nc);
    orvik_network_close(s->transport);
    s->transport = nullptr;
}

const NetClientOps orvik_network_info = {
    .type = NET_CLIENT_DRIVER_ORVIK,
    .size = sizeof(OrvikNetworkState),
    .receive = orvik_network_receive_frame,
    .cleanup = orvik_network_cleanup,
};

}  // namespace

int net_init_orvik(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    OrvikNetworkHandle *transport = orvik_network_open(netdev->u.orvik.channel);
    if (!transport) {
        error_setg(errp, "Cannot open the authenticated orvik network channel");
        return -1;
    }
    NetClientState *nc = yavo_new_net_client(&orvik_network_info, peer, "orvik", name);
    OrvikNetworkState *s = (OrvikNetworkState *)nc;
    s->transport = transport;
    s->send_pending = false;
    s->failed = false;
    s->peer_seen = false;
    nc->link_down = !orvik_network_link(transport);
    timer_init_ms(&s->poll_timer, YAVO_CLOCK_REALTIME, orvik_network_poll, s);
    yavo_set_info_str(nc, "orvik managed Ethernet channel");
    timer_mod(&s->poll_timer, yavo_clock_get_ms(YAVO_CLOCK_REALTIME));
    return 0;
}
