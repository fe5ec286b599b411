// The "tap" back end: a NIC on a Linux TAP device ("ifname", opened through
// /dev/net/tun without packet information). Frames from the device are
// read into 32 buffers of 1560 bytes and handed to the NIC in order; while
// the NIC holds a frame back they wait there, and once all 32 are full the
// device is not read (further frames wait in the kernel). The guest's
// frames are written at once; a write the device cannot take yet leaves the
// frame queued until the device is writable again.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "net/eth.h"
#include "net/net.h"
#include "util/error.h"
#include "util/main-loop.h"

// After our headers: the kernel's then repeats their Ethernet constants quietly.
#include <linux/if.h>
#include <linux/if_tun.h>

namespace {

constexpr int kBuffers = 32;
constexpr size_t kBufferSize = 1560;

struct TapBuffer {
    uint8_t data[kBufferSize];
    uint32_t len;
};

struct TapState {
    NetClientState nc;
    int fd;
    bool read_poll, write_poll;
    bool send_pending;  // the NIC holds the front buffer's frame back
    int head, count;    // filled buffers, oldest first
    TapBuffer buffers[kBuffers];
};

void tap_update_fd_handler(TapState *s);

void tap_sent(NetClientState *nc, ssize_t);

// Hands the filled buffers to the NIC until it holds one back.
void tap_deliver(TapState *s)
{
    while (s->count > 0 && !s->send_pending) {
        TapBuffer *b = &s->buffers[s->head];
        uint8_t padded[ETH_ZLEN];
        const uint8_t *frame = b->data;
        size_t len = b->len;
        size_t padded_len = sizeof(padded);
        if (!(s->nc.peer && s->nc.peer->do_not_pad) && eth_pad_short_frame(padded, &padded_len, b->data, len)) {
            frame = padded;
            len = padded_len;
        }
        // A frame the NIC cannot take yet is copied into its queue.
        s->send_pending = yavo_send_packet_async(&s->nc, frame, (int)len, tap_sent) == 0;
        s->head = (s->head + 1) % kBuffers;
        s->count--;
    }
}

void tap_sent(NetClientState *nc, ssize_t)
{
    TapState *s = (TapState *)nc;
    s->send_pending = false;
    tap_deliver(s);
    tap_update_fd_handler(s);
}

void tap_readable(void *opaque)
{
    TapState *s = (TapState *)opaque;
    while (s->count < kBuffers) {
        TapBuffer *b = &s->buffers[(s->head + s->count) % kBuffers];
        ssize_t n = read(s->fd, b->data, sizeof(b->data));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // nothing more now; an empty or failed read is tried again later
        }
        // The kernel reports a longer frame's whole length: keep what fits.
        b->len = (uint32_t)((size_t)n < sizeof(b->data) ? (size_t)n : sizeof(b->data));
        s->count++;
        tap_deliver(s);
    }
    tap_update_fd_handler(s);
}

void tap_writable(void *opaque)
{
    TapState *s = (TapState *)opaque;
    s->write_poll = false;
    tap_update_fd_handler(s);
    yavo_flush_queued_packets(&s->nc);
}

void tap_update_fd_handler(TapState *s)
{
    if (s->fd < 0) {
        return;
    }
    s->read_poll = s->count < kBuffers;
    yavo_set_fd_handler(s->fd, s->read_poll ? tap_readable : nullptr, s->write_poll ? tap_writable : nullptr, s);
}

ssize_t tap_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    TapState *s = (TapState *)nc;
    for (;;) {
        ssize_t n = write(s->fd, buf, size);
        if (n >= 0) {
            return (ssize_t)size;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Kept in the queue; sent again once the device takes writes.
            s->write_poll = true;
            tap_update_fd_handler(s);
            return 0;
        }
        // The device refuses this frame (interface down, bad size): it is
        // dropped, as a cable without a peer would.
        return (ssize_t)size;
    }
}

void tap_cleanup(NetClientState *nc)
{
    TapState *s = (TapState *)nc;
    if (s->fd >= 0) {
        yavo_set_fd_handler(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
        s->fd = -1;
    }
}

const NetClientOps net_tap_info = {
    .type = NET_CLIENT_DRIVER_TAP,
    .size = sizeof(TapState),
    .receive = tap_receive,
    .cleanup = tap_cleanup,
};

// The TAP device IFNAME, created when it does not exist; -1 on failure.
int tap_open(const char *ifname)
{
    if (strlen(ifname) >= IFNAMSIZ) {
        return -1;
    }
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetdevTapOptions *tap = &netdev->u.tap;
    if (!tap->ifname) {
        error_report("tap: no interface name");
        return -1;
    }
    int fd = tap_open(tap->ifname);
    if (fd < 0) {
        error_report("tap: Could not open '%s'", tap->ifname);
        return -1;
    }
    NetClientState *nc = yavo_new_net_client(&net_tap_info, peer, "tap", name);
    TapState *s = (TapState *)nc;
    s->fd = fd;
    s->write_poll = false;
    s->send_pending = false;
    s->head = s->count = 0;
    yavo_set_info_str(nc, "tap: ifname=%s", tap->ifname);
    tap_update_fd_handler(s);
    return 0;
}
