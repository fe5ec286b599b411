// Net clients and frame delivery: creation and deletion of clients and
// NICs, the send path, flow control, link state, default MAC addresses and
// the reassembly of length-prefixed frames.
#include "net/net.h"

#include <assert.h>
#include <glib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "net/eth.h"
#include "net/filter.h"
#include "net/queue.h"
#include "system/runstate.h"
#include "util/iov.h"
#include "util/main-loop.h"

static NetClientState *clients_head, *clients_tail;
static int mac_table[256];

NetClientState *net_clients_first(void) { return clients_head; }

static void list_append(NetClientState *nc)
{
    nc->prev = clients_tail;
    nc->next = nullptr;
    if (clients_tail) {
        clients_tail->next = nc;
    } else {
        clients_head = nc;
    }
    clients_tail = nc;
}

static void list_remove(NetClientState *nc)
{
    if (nc->prev) {
        nc->prev->next = nc->next;
    } else if (clients_head == nc) {
        clients_head = nc->next;
    }
    if (nc->next) {
        nc->next->prev = nc->prev;
    } else if (clients_tail == nc) {
        clients_tail = nc->prev;
    }
    nc->next = nc->prev = nullptr;
}

// ---------------------------------------------------------------------------
// Default MAC addresses

static const uint8_t kDefaultPrefix[5] = {0x52, 0x54, 0x00, 0x12, 0x34};

void yavo_macaddr_default_if_unset(MACAddr *macaddr)
{
    static const MACAddr zero = {};
    if (memcmp(macaddr, &zero, sizeof(zero))) {
        if (!memcmp(macaddr->a, kDefaultPrefix, 5) && macaddr->a[5] >= 0x56 && macaddr->a[5] <= 0xfe) {
            mac_table[macaddr->a[5]]++;
        }
        return;
    }
    memcpy(macaddr->a, kDefaultPrefix, 5);
    for (int i = 0x56; i <= 0xfe; i++) {
        if (mac_table[i] == 0) {
            mac_table[i]++;
            macaddr->a[5] = (uint8_t)i;
            return;
        }
    }
    macaddr->a[5] = 0xff;
}

static void macaddr_release(const MACAddr *macaddr)
{
    if (!memcmp(macaddr->a, kDefaultPrefix, 5) && macaddr->a[5] >= 0x56 && macaddr->a[5] <= 0xfe &&
        mac_table[macaddr->a[5]] > 0) {
        mac_table[macaddr->a[5]]--;
    }
}

char *yavo_mac_strdup_printf(const uint8_t *macaddr)
{
    return g_strdup_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", macaddr[0], macaddr[1], macaddr[2], macaddr[3],
                           macaddr[4], macaddr[5]);
}

void yavo_set_info_str(NetClientState *nc, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(nc->info_str, sizeof(nc->info_str), fmt, ap);
    va_end(ap);
}

void yavo_format_nic_info_str(NetClientState *nc, uint8_t macaddr[6])
{
    yavo_set_info_str(nc, "model=%s,macaddr=%02x:%02x:%02x:%02x:%02x:%02x", nc->model, macaddr[0], macaddr[1],
                      macaddr[2], macaddr[3], macaddr[4], macaddr[5]);
}

// ---------------------------------------------------------------------------
// Creation and lookup

static char *assign_name(NetClientState *nc1, const char *model)
{
    int id = 0;
    for (NetClientState *nc = clients_head; nc; nc = nc->next) {
        if (nc != nc1 && !strcmp(nc->model, model)) {
            id++;
        }
    }
    return g_strdup_printf("%s.%d", model, id);
}

static void setup_client(NetClientState *nc, const NetClientOps *info, NetClientState *peer, const char *model,
                         const char *name, NetClientDestructor *destructor, bool is_datapath)
{
    nc->info = info;
    nc->model = g_strdup(model);
    nc->name = name ? g_strdup(name) : assign_name(nc, model);
    if (peer) {
        assert(!peer->peer);
        nc->peer = peer;
        peer->peer = nc;
    }
    list_append(nc);
    nc->incoming_queue = yavo_new_net_queue(yavo_deliver_packet_iov, nc);
    nc->destructor = destructor;
    nc->is_datapath = is_datapath;
    nc->filters = nullptr;
}

static void free_client_record(NetClientState *nc) { g_free(nc); }

NetClientState *yavo_new_net_client(const NetClientOps *info, NetClientState *peer, const char *model,
                                    const char *name)
{
    assert(info->size >= sizeof(NetClientState));
    NetClientState *nc = (NetClientState *)g_malloc0(info->size);
    setup_client(nc, info, peer, model, name, free_client_record, true);
    return nc;
}

NetClientState *yavo_new_net_control_client(const NetClientOps *info, NetClientState *peer, const char *model,
                                            const char *name)
{
    assert(info->size >= sizeof(NetClientState));
    NetClientState *nc = (NetClientState *)g_malloc0(info->size);
    setup_client(nc, info, peer, model, name, free_client_record, false);
    return nc;
}

// The NIC record is followed by its queue clients; each queue finds its
// NIC by stepping back queue_index entries.
NICState *yavo_new_nic(const NetClientOps *info, NICConfig *conf, const char *model, const char *name,
                       bool *reentrancy_guard, void *opaque)
{
    assert(info->type == NET_CLIENT_DRIVER_NIC);
    assert(info->size >= sizeof(NICState));
    int queues = conf->peers.queues > 1 ? conf->peers.queues : 1;
    NICState *nic = (NICState *)g_malloc0(info->size + sizeof(NetClientState) * queues);
    nic->ncs = (NetClientState *)((uint8_t *)nic + info->size);
    nic->conf = conf;
    nic->reentrancy_guard = reentrancy_guard;
    nic->opaque = opaque;
    for (int i = 0; i < queues; i++) {
        setup_client(&nic->ncs[i], info, conf->peers.ncs[i], model, name, nullptr, true);
        nic->ncs[i].queue_index = i;
    }
    return nic;
}

NetClientState *yavo_get_subqueue(NICState *nic, int queue_index) { return nic->ncs + queue_index; }
NetClientState *yavo_get_queue(NICState *nic) { return yavo_get_subqueue(nic, 0); }

NICState *yavo_get_nic(NetClientState *nc)
{
    NetClientState *nc0 = nc - nc->queue_index;
    return (NICState *)((uint8_t *)nc0 - nc->info->size);
}

void *yavo_get_nic_opaque(NetClientState *nc) { return yavo_get_nic(nc)->opaque; }

NetClientState *yavo_get_peer(NetClientState *nc, int queue_index)
{
    assert(nc != nullptr);
    return nc[queue_index].peer;
}

NetClientState *yavo_find_netdev(const char *id)
{
    for (NetClientState *nc = clients_head; nc; nc = nc->next) {
        if (nc->info->type != NET_CLIENT_DRIVER_NIC && !strcmp(nc->name, id)) {
            return nc;
        }
    }
    return nullptr;
}

int yavo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type, int max)
{
    int ret = 0;
    for (NetClientState *nc = clients_head; nc; nc = nc->next) {
        if (nc->info->type == type) {
            continue;
        }
        if (!id || !strcmp(nc->name, id)) {
            if (ret < max) {
                ncs[ret] = nc;
            }
            ret++;
        }
    }
    return ret;
}

void yavo_foreach_nic(yavo_nic_foreach func, void *opaque)
{
    for (NetClientState *nc = clients_head; nc; nc = nc->next) {
        if (nc->info->type == NET_CLIENT_DRIVER_NIC && nc->queue_index == 0) {
            func(yavo_get_nic(nc), opaque);
        }
    }
}

// ---------------------------------------------------------------------------
// Deletion

static void free_net_client(NetClientState *nc)
{
    if (nc->incoming_queue) {
        yavo_del_net_queue(nc->incoming_queue);
        nc->incoming_queue = nullptr;
    }
    if (nc->peer) {
        netfilter_forget_sender(nc);
        nc->peer->peer = nullptr;
    }
    g_free(nc->name);
    g_free(nc->model);
    if (nc->destructor) {
        nc->destructor(nc);
    }
}

static void cleanup_client(NetClientState *nc)
{
    list_remove(nc);
    if (nc->info->cleanup) {
        nc->info->cleanup(nc);
    }
}

void yavo_del_net_client(NetClientState *nc)
{
    assert(nc->info->type != NET_CLIENT_DRIVER_NIC);
    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues = yavo_find_net_clients_except(nc->name, ncs, NET_CLIENT_DRIVER_NIC, MAX_QUEUE_NUM);
    assert(queues != 0);
    if (queues > MAX_QUEUE_NUM) {
        queues = MAX_QUEUE_NUM;
    }
    for (int i = 0; i < queues; i++) {
        netfilter_del_all(ncs[i]);
    }
    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
        NICState *nic = yavo_get_nic(nc->peer);
        if (nic->peer_deleted) {
            return;
        }
        nic->peer_deleted = true;
        for (int i = 0; i < queues; i++) {
            if (ncs[i]->peer) {
                ncs[i]->peer->link_down = 1;
            }
        }
        for (int i = 0; i < queues; i++) {
            list_remove(ncs[i]);
        }
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
        return;
    }
    for (int i = 0; i < queues; i++) {
        cleanup_client(ncs[i]);
        free_net_client(ncs[i]);
    }
}

void yavo_del_nic(NICState *nic)
{
    int queues = nic->conf->peers.queues > 1 ? nic->conf->peers.queues : 1;
    macaddr_release(&nic->conf->macaddr);
    for (int i = 0; i < queues; i++) {
        NetClientState *nc = yavo_get_subqueue(nic, i);
        if (nic->peer_deleted) {
            NetClientState *peer = nc->peer;
            if (peer) {
                if (peer->info->cleanup) {
                    peer->info->cleanup(peer);
                }
                free_net_client(peer);
            }
        } else if (nc->peer) {
            yavo_net_queue_purge(nc->incoming_queue, nc->peer);
        }
    }
    for (int i = queues - 1; i >= 0; i--) {
        NetClientState *nc = yavo_get_subqueue(nic, i);
        cleanup_client(nc);
        free_net_client(nc);
    }
    g_free(nic);
}

// ---------------------------------------------------------------------------
// Sending

bool yavo_can_receive_packet(NetClientState *nc)
{
    if (nc->receive_disabled) {
        return false;
    }
    if (nc->info->can_receive && !nc->info->can_receive(nc)) {
        return false;
    }
    return true;
}

bool yavo_can_send_packet(NetClientState *sender)
{
    if (!runstate_is_running()) {
        return false;
    }
    if (!sender->peer) {
        return true;
    }
    return yavo_can_receive_packet(sender->peer);
}

ssize_t yavo_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                                void *opaque)
{
    (void)sender;
    NetClientState *nc = (NetClientState *)opaque;
    if (nc->link_down) {
        return (ssize_t)iov_size(iov, iovcnt);
    }
    if (nc->receive_disabled) {
        return 0;
    }
    bool *guard = nullptr;
    if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
        NICState *nic = yavo_get_nic(nc);
        if (nic->reentrancy_guard && !*nic->reentrancy_guard) {
            guard = nic->reentrancy_guard;
            *guard = true;
        }
    }
    struct iovec local[64 + 1];
    uint8_t hdr[24] = {};
    if ((flags & YAVO_NET_PACKET_FLAG_RAW) && nc->vnet_hdr_len && iovcnt < 64) {
        local[0].iov_base = hdr;
        local[0].iov_len = (size_t)nc->vnet_hdr_len;
        memcpy(&local[1], iov, sizeof(*iov) * iovcnt);
        iov = local;
        iovcnt++;
    }
    ssize_t ret;
    if (nc->info->receive_iov) {
        ret = nc->info->receive_iov(nc, iov, iovcnt);
    } else if (iovcnt == 1) {
        ret = nc->info->receive(nc, (const uint8_t *)iov[0].iov_base, iov[0].iov_len);
    } else {
        size_t size = iov_size(iov, iovcnt);
        if (size > NET_BUFSIZE) {
            ret = -1;
        } else {
            uint8_t *buf = (uint8_t *)g_malloc(size);
            iov_to_buf(iov, iovcnt, 0, buf, size);
            ret = nc->info->receive(nc, buf, size);
            g_free(buf);
        }
    }
    if (guard) {
        *guard = false;
    }
    if (ret == 0) {
        nc->receive_disabled = 1;
    }
    return ret;
}

static ssize_t send_packet_async_with_flags(NetClientState *sender, unsigned flags, const struct iovec *iov,
                                            int iovcnt, NetPacketSent *sent_cb)
{
    size_t size = iov_size(iov, iovcnt);
    if (sender->link_down || !sender->peer) {
        return (ssize_t)size;
    }
    if (size > NET_BUFSIZE) {
        return (ssize_t)size;
    }
    ssize_t ret = netfilter_run_chain(sender, flags, iov, iovcnt, sent_cb);
    if (ret) {
        return ret;
    }
    return yavo_net_queue_send_iov(sender->peer->incoming_queue, sender, flags, iov, iovcnt, sent_cb);
}

ssize_t yavo_sendv_packet_async(NetClientState *nc, const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    return send_packet_async_with_flags(nc, YAVO_NET_PACKET_FLAG_NONE, iov, iovcnt, sent_cb);
}

ssize_t yavo_sendv_packet(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    return yavo_sendv_packet_async(nc, iov, iovcnt, nullptr);
}

ssize_t yavo_send_packet_async(NetClientState *nc, const uint8_t *buf, int size, NetPacketSent *sent_cb)
{
    struct iovec iov = {(void *)buf, (size_t)size};
    return send_packet_async_with_flags(nc, YAVO_NET_PACKET_FLAG_NONE, &iov, 1, sent_cb);
}

ssize_t yavo_send_packet(NetClientState *nc, const uint8_t *buf, int size)
{
    return yavo_send_packet_async(nc, buf, size, nullptr);
}

ssize_t yavo_send_packet_raw(NetClientState *nc, const uint8_t *buf, int size)
{
    struct iovec iov = {(void *)buf, (size_t)size};
    return send_packet_async_with_flags(nc, YAVO_NET_PACKET_FLAG_RAW, &iov, 1, nullptr);
}

ssize_t yavo_receive_packet(NetClientState *nc, const uint8_t *buf, int size)
{
    if (!yavo_can_receive_packet(nc)) {
        return 0;
    }
    uint8_t min_pkt[ETH_ZLEN];
    size_t min_len = sizeof(min_pkt);
    if (!nc->do_not_pad && eth_pad_short_frame(min_pkt, &min_len, buf, (size_t)size)) {
        buf = min_pkt;
        size = (int)min_len;
    }
    return yavo_net_queue_receive(nc->incoming_queue, buf, (size_t)size);
}

void yavo_purge_queued_packets(NetClientState *nc)
{
    if (nc->peer) {
        yavo_net_queue_purge(nc->peer->incoming_queue, nc);
    }
}

void yavo_flush_or_purge_queued_packets(NetClientState *nc, bool purge)
{
    nc->receive_disabled = 0;
    if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        if (net_hub_flush(nc->peer)) {
            yavo_notify_event();
        }
    }
    if (yavo_net_queue_flush(nc->incoming_queue)) {
        yavo_notify_event();
    } else if (purge && nc->peer) {
        yavo_net_queue_purge(nc->incoming_queue, nc->peer);
    }
}

void yavo_flush_queued_packets(NetClientState *nc) { yavo_flush_or_purge_queued_packets(nc, false); }

// ---------------------------------------------------------------------------
// Offloads: no back end of this engine implements them.

bool yavo_has_ufo(NetClientState *nc) { return nc && nc->info->has_ufo && nc->info->has_ufo(nc); }
bool yavo_has_uso(NetClientState *nc) { return nc && nc->info->has_uso && nc->info->has_uso(nc); }
bool yavo_has_tunnel(NetClientState *nc) { return nc && nc->info->has_tunnel && nc->info->has_tunnel(nc); }
bool yavo_has_vnet_hdr(NetClientState *nc) { return nc && nc->info->has_vnet_hdr && nc->info->has_vnet_hdr(nc); }
bool yavo_has_vnet_hdr_len(NetClientState *nc, int len)
{
    return nc && nc->info->has_vnet_hdr_len && nc->info->has_vnet_hdr_len(nc, len);
}
void yavo_set_offload(NetClientState *nc, const NetOffloads *offloads)
{
    if (nc && nc->info->set_offload) {
        nc->info->set_offload(nc, offloads);
    }
}
int yavo_get_vnet_hdr_len(NetClientState *nc) { return nc ? nc->vnet_hdr_len : 0; }
void yavo_set_vnet_hdr_len(NetClientState *nc, int len)
{
    if (!nc || !nc->info->set_vnet_hdr_len) {
        return;
    }
    assert(len == 10 || len == 12 || len == 20 || len == 24);
    nc->vnet_hdr_len = len;
    nc->info->set_vnet_hdr_len(nc, len);
}
int yavo_set_vnet_le(NetClientState *, bool) { return 0; }
int yavo_set_vnet_be(NetClientState *nc, bool on)
{
    if (!nc || !nc->info->set_vnet_be) {
        return -40;
    }
    return nc->info->set_vnet_be(nc, on);
}
bool yavo_get_vnet_hash_supported_types(NetClientState *nc, uint32_t *types)
{
    return nc && nc->info->get_vnet_hash_supported_types && nc->info->get_vnet_hash_supported_types(nc, types);
}

// ---------------------------------------------------------------------------
// Reassembly of length-prefixed frames

void net_socket_rs_init(SocketReadState *rs, SocketReadStateFinalize *finalize, bool vnet_hdr)
{
    rs->state = 0;
    rs->vnet_hdr = vnet_hdr;
    rs->index = 0;
    rs->packet_len = 0;
    rs->vnet_hdr_len = 0;
    memset(rs->buf, 0, sizeof(rs->buf));
    rs->finalize = finalize;
}

int net_fill_rstate(SocketReadState *rs, const uint8_t *buf, int size)
{
    while (size > 0) {
        switch (rs->state) {
        case 0:
        case 1: {
            uint32_t *target = rs->state == 0 ? &rs->packet_len : &rs->vnet_hdr_len;
            uint32_t l = 4 - rs->index;
            if (l > (uint32_t)size) {
                l = (uint32_t)size;
            }
            memcpy(rs->buf + rs->index, buf, l);
            buf += l;
            size -= (int)l;
            rs->index += l;
            if (rs->index == 4) {
                *target = net_be32(rs->buf);
                rs->index = 0;
                rs->state = (rs->state == 0 && rs->vnet_hdr) ? 1 : 2;
            }
            break;
        }
        case 2: {
            if (rs->packet_len > NET_BUFSIZE) {
                fprintf(stderr, "serious error: oversized packet received,connection terminated.\n");
                rs->index = rs->state = 0;
                return -1;
            }
            uint32_t l = rs->packet_len - rs->index;
            if (l > (uint32_t)size) {
                l = (uint32_t)size;
            }
            memcpy(rs->buf + rs->index, buf, l);
            rs->index += l;
            buf += l;
            size -= (int)l;
            if (rs->index >= rs->packet_len) {
                rs->index = 0;
                rs->state = 0;
                assert(rs->finalize);
                rs->finalize(rs);
            }
            break;
        }
        }
    }
    // A zero-length frame completes without data.
    if (rs->state == 2 && rs->packet_len == 0) {
        rs->state = 0;
        rs->finalize(rs);
    }
    return 0;
}
