// "virtio-net-device": the virtio network card. Receive and transmit queue
// pairs, the control queue (receive modes, MAC and VLAN filters, announce
// acknowledgement, queue pairs, RSS configuration, guest offloads), the
// receive filter, mergeable receive buffers, link state, the saved state,
// and the "virtio-net-pci" proxy family.
//
// Guest rings and control requests are hostile: every walk is bounded by
// the ring (at most 1024 elements per frame), control data is read through
// a bounded cursor over the request's buffers, and nothing the guest sends
// reaches an assertion.
#include "hw/net/virtio-net.h"

#include <string.h>

#include <glib.h>

#include "hw/core/ydev-properties.h"
#include "hw/virtio/virtio-pci.h"
#include "hw/virtio/virtio-vmstate.h"
#include "hw/virtio/virtio.h"
#include "migration/yavo-file.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/yapi-events-net.h"
#include "yapi/visitor.h"

// Feature bits.
enum {
    VIRTIO_NET_F_CSUM = 0,
    VIRTIO_NET_F_GUEST_CSUM = 1,
    VIRTIO_NET_F_CTRL_GUEST_OFFLOADS = 2,
    VIRTIO_NET_F_MTU = 3,
    VIRTIO_NET_F_MAC = 5,
    VIRTIO_NET_F_GSO = 6,
    VIRTIO_NET_F_GUEST_TSO4 = 7,
    VIRTIO_NET_F_GUEST_TSO6 = 8,
    VIRTIO_NET_F_GUEST_ECN = 9,
    VIRTIO_NET_F_GUEST_UFO = 10,
    VIRTIO_NET_F_HOST_TSO4 = 11,
    VIRTIO_NET_F_HOST_TSO6 = 12,
    VIRTIO_NET_F_HOST_ECN = 13,
    VIRTIO_NET_F_HOST_UFO = 14,
    VIRTIO_NET_F_MRG_RXBUF = 15,
    VIRTIO_NET_F_STATUS = 16,
    VIRTIO_NET_F_CTRL_VQ = 17,
    VIRTIO_NET_F_CTRL_RX = 18,
    VIRTIO_NET_F_CTRL_VLAN = 19,
    VIRTIO_NET_F_CTRL_RX_EXTRA = 20,
    VIRTIO_NET_F_GUEST_ANNOUNCE = 21,
    VIRTIO_NET_F_MQ = 22,
    VIRTIO_NET_F_CTRL_MAC_ADDR = 23,
    VIRTIO_NET_F_GUEST_USO4 = 54,
    VIRTIO_NET_F_GUEST_USO6 = 55,
    VIRTIO_NET_F_HOST_USO = 56,
    VIRTIO_NET_F_HASH_REPORT = 57,
    VIRTIO_NET_F_RSS = 60,
    VIRTIO_NET_F_RSC_EXT = 61,
    VIRTIO_NET_F_STANDBY = 62,
    VIRTIO_NET_F_SPEED_DUPLEX = 63,
    // Bits from 64 up sit in the second word of VirtioFeatures, so 1ull << bit cannot express
    // them. Code that handles them uses the virtio_features_* helpers or shifts w[1] by bit - 64.
    VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO = 65,
    VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO_CSUM = 66,
    VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO = 67,
    VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO_CSUM = 68,
};

// Bits of VirtIONet::status, which the guest reads as the 16-bit config field at offset 6.
#define VIRTIO_NET_S_LINK_UP 1
#define VIRTIO_NET_S_ANNOUNCE 2

// Unicast and multicast filter addresses share these 64 slots, so a long unicast list leaves less
// room for multicast.
#define MAC_TABLE_ENTRIES 64
// One bit per VLAN id, so the bitmap takes 4096 >> 3 = 512 bytes, or 128 words of 32 bits.
#define MAX_VLAN 4096
#define VIRTIO_NET_RX_QUEUE_MIN 256
#define VIRTIO_NET_RX_QUEUE_MAX 1024
#define VIRTIO_NET_TX_QUEUE_SIZE 256
#define VIRTIO_NET_CTRL_QUEUE_SIZE 64
// With 511 pairs the device has 2 * 511 + 1 = 1023 virtqueues, the odd one being the control
// queue.
#define VIRTIO_NET_MAX_QUEUE_PAIRS 511
#define VIRTIO_NET_RSS_MAX_KEY 40
#define VIRTIO_NET_RSS_MAX_TABLE 128
// Nine bits, one for each entry of hash_props.
#define VIRTIO_NET_HASH_TYPES_ALL 0x1ff

// Control classes and commands.
enum { CTRL_RX = 0, CTRL_MAC = 1, CTRL_VLAN = 2, CTRL_ANNOUNCE = 3, CTRL_MQ = 4, CTRL_GUEST_OFFLOADS = 5 };
// The status byte that ends each well-formed control request, written into the first
// device-writable byte.
enum { CTRL_OK = 0, CTRL_ERR = 1 };

// One receive and transmit pair. Delayed transmission uses either tx_timer or tx_bh, never both;
// has_timer tells which one virtio_net_add_queue set up, and code must test it before touching
// either.
typedef struct VirtIONetQueue {
    VirtQueue *rx_vq;
    VirtQueue *tx_vq;
    YAVOTimer tx_timer;
    bool has_timer;
    YAVOBH *tx_bh;
    // Non-zero while a transmit run is owed. It survives a VM stop and is part of the saved state,
    // so virtio_net_set_status can restart the run later.
    uint32_t tx_waiting;
    // The element whose packet the peer has not finished with. This struct owns it until
    // virtio_net_tx_complete, a reset or the queue's deletion frees it, and no further element is
    // popped from the ring meanwhile.
    VirtQueueElement *async_tx_elem;
    // Back pointer for the timer and bottom-half callbacks, which receive just the queue.
    VirtIONet *n;
} VirtIONetQueue;

// Receive steering and hash state. The indirection table, its length, the key and the default
// queue are meaningful while enabled is set; a refused request can leave them half updated with
// enabled cleared.
typedef struct VirtioNetRssData {
    bool enabled;
    bool enabled_software_rss;
    bool redirect;
    // Set when the guest header has room for a hash, which needs both VERSION_1 and HASH_REPORT.
    bool populate_hash;
    bool peer_hash_available;
    uint32_t runtime_hash_types;
    uint32_t supported_hash_types;
    uint64_t specified_hash_types[2];  // forced on, on "auto"
    uint8_t key[VIRTIO_NET_RSS_MAX_KEY];
    // A power of two from 1 to 128 once a configuration has been accepted.
    uint16_t indirections_len;
    // Owned by the device and reallocated by each accepted table length, from the control queue or
    // from a saved image. Entries are in host byte order after loading.
    uint16_t *indirections_table;
    uint16_t default_queue;
} VirtioNetRssData;

// The device state. parent_obj has to stay the first member, because VIRTIO_NET() turns a pointer
// to the base device into a pointer to this struct.
struct VirtIONet {
    VirtIODevice parent_obj;
    uint8_t mac[6];
    uint16_t status;
    VirtIONetQueue *vqs;
    VirtQueue *ctrl_vq;
    NICState *nic;
    uint32_t tx_timeout;
    int32_t tx_burst;
    uint32_t has_vnet_hdr;
    // Bytes of header in front of each frame exchanged with the peer: 0 without a peer header,
    // otherwise 10, or the guest's length once the peer has accepted that.
    size_t host_hdr_len;
    // Bytes of header in front of each frame in the guest's buffers: 10, 12, 20 or 24, as
    // virtio_net_set_mrg_rx_bufs decides.
    size_t guest_hdr_len;
    VirtioFeatures host_features;
    uint32_t rsc_timeout;
    uint8_t rsc4_enabled, rsc6_enabled, has_ufo;
    uint32_t mergeable_rx_bufs;
    uint8_t promisc, allmulti, alluni, nomulti, nouni, nobcast;
    struct {
        uint32_t in_use;
        // Splits the table: entries below first_multi are unicast, those from first_multi up to
        // in_use are multicast.
        uint32_t first_multi;
        // An overflow flag means the guest's list did not fit. The filter then accepts all
        // addresses of that kind, since it cannot tell which ones were asked for.
        uint8_t multi_overflow;
        uint8_t uni_overflow;
        uint8_t *macs;
    } mac_table;
    // Bitmap of accepted VLAN ids: id v is bit v & 31 of word v >> 5.
    uint32_t *vlans;
    char *tx;
    uint16_t rx_queue_size, tx_queue_size;
    uint16_t host_mtu;
    int32_t speed;
    char *duplex_str;
    uint8_t duplex;
    NICConfig nic_conf;
    int multiqueue;
    uint16_t max_queue_pairs, curr_queue_pairs, max_ncs;
    size_t config_size;
    char *netclient_name, *netclient_type;
    // saved_guest_offloads carries the loaded value from the device part of a restore to
    // virtio_net_post_load_virtio, because setting features in between overwrites
    // curr_guest_offloads.
    uint64_t curr_guest_offloads, saved_guest_offloads;
    bool needs_vnet_hdr_swap;
    bool failover;
    int hash_props[9];  // hash-* properties (on, off, auto) for hash types 0..8
    VirtioNetRssData rss_data;
    // Set as the last step of realize, so unrealize does nothing for a card whose realize stopped
    // early.
    bool realized;
};

#define VIRTIO_NET(obj) OBJECT_CHECK(VirtIONet, (obj), TYPE_VIRTIO_NET)

static bool has_f(VirtIODevice *vdev, unsigned bit) { return virtio_vdev_has_feature(vdev, bit); }

// Finds the queue pair of a net client; the client's queue_index equals the index into vqs.
static VirtIONetQueue *virtio_net_get_subqueue(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    return &n->vqs[nc->queue_index];
}

// Pair i owns virtqueues 2i (receive) and 2i + 1 (transmit), so 4 and 5 both give pair 2. The
// control queue comes last and gives a number one past the last pair, which is why callers check
// the result against max_queue_pairs.
static int vq2q(int queue_index) { return queue_index / 2; }

// ---------------------------------------------------------------------------
// Configuration

static const VirtioFeatureSizeEnd feature_sizes[] = {
    {1ull << VIRTIO_NET_F_MAC, 6},
    {1ull << VIRTIO_NET_F_STATUS, 8},
    {1ull << VIRTIO_NET_F_MQ, 10},
    {1ull << VIRTIO_NET_F_MTU, 12},
    {1ull << VIRTIO_NET_F_SPEED_DUPLEX, 17},
    {(1ull << VIRTIO_NET_F_HASH_REPORT) | (1ull << VIRTIO_NET_F_RSS), 24},
    {0, 0},
};
// The config space is 6 to 24 bytes long. The table gives, for each feature, the offset just past
// its last field: duplex is the byte at 16, so speed and duplex end at 17. These ends must agree
// with the layout in virtio_net_get_config.
static const VirtioConfigSizeRule cfg_size_rule = {6, 24, feature_sizes};

// Builds the full 24-byte layout and then copies as much as this card exposes. Multi-byte fields
// go through the virtio store helpers because their byte order depends on the guest.
static void virtio_net_get_config(VirtIODevice *vdev, uint8_t *config)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    uint8_t c[24] = {};
    memcpy(c, n->mac, 6);
    virtio_stw_p(vdev, c + 6, n->status);
    virtio_stw_p(vdev, c + 8, n->max_queue_pairs);
    virtio_stw_p(vdev, c + 10, n->host_mtu);
    virtio_stl_p(vdev, c + 12, (uint32_t)n->speed);
    c[16] = n->duplex;
    c[17] = VIRTIO_NET_RSS_MAX_KEY;
    // Without RSS the table length reads 1, the length virtio_net_handle_rss uses for a hash-only
    // request.
    virtio_stw_p(vdev, c + 18,
                 virtio_host_has_feature(vdev, VIRTIO_NET_F_RSS) ? VIRTIO_NET_RSS_MAX_TABLE : 1);
    virtio_stl_p(vdev, c + 20, n->rss_data.supported_hash_types);
    // config_size may be smaller than the layout, and the caller's buffer need not hold more than
    // that.
    memcpy(config, c, MIN(n->config_size, sizeof c));
}

static void virtio_net_set_config(VirtIODevice *vdev, const uint8_t *config)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Just a legacy guest without the control-queue address command may change the MAC by writing
    // the config space. For other guests the write is ignored and ctrl_mac is the way in.
    if (!has_f(vdev, VIRTIO_NET_F_CTRL_MAC_ADDR) && !has_f(vdev, VIRTIO_F_VERSION_1) &&
        memcmp(config, n->mac, 6)) {
        memcpy(n->mac, config, 6);
        yavo_format_nic_info_str(yavo_get_queue(n->nic), n->mac);
    }
}

// Takes its own copies, so the caller keeps its strings. It has to run before realize, which picks
// these names for the NIC if a type is set. A null name stays null, but a null type trips the
// assertion.
void virtio_net_set_netclient_name(VirtIONet *n, const char *name, const char *type)
{
    assert(type != NULL && "type != NULL");
    g_free(n->netclient_name);
    g_free(n->netclient_type);
    n->netclient_name = g_strdup(name);
    n->netclient_type = g_strdup(type);
}

// ---------------------------------------------------------------------------
// Receive filter, its change event and query

static void rxfilter_notify(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    // The event is sent once and then muted until virtio_net_query_rxfilter arms it again, so a
    // guest that keeps changing its filter cannot flood the monitor with events.
    if (nc->rxfilter_notify_enabled) {
        char *path = object_get_canonical_path(OBJECT(n));
        yapi_event_send_nic_rx_filter_changed(n->netclient_name, path);
        g_free(path);
        nc->rxfilter_notify_enabled = 0;
    }
}

// Lists the table entries from "from" up to but not including "to". Each entry is put at the head,
// so the list comes out in reverse table order; an empty range gives a null list.
static strList *mac_list(VirtIONet *n, uint32_t from, uint32_t to)
{
    strList *list = nullptr;
    for (uint32_t i = from; i < to; i++) {
        strList *e = g_new0(strList, 1);
        e->value = yavo_mac_strdup_printf(n->mac_table.macs + i * 6);
        e->next = list;
        list = e;
    }
    return list;
}

static RxFilterInfo *virtio_net_query_rxfilter(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIODevice *vdev = &n->parent_obj;
    RxFilterInfo *info = g_new0(RxFilterInfo, 1);
    info->name = g_strdup(nc->name);
    info->promiscuous = n->promisc;
    // The "no" modes win over the "all" modes, in the same order of precedence as in
    // receive_filter.
    info->multicast = n->nomulti ? RX_STATE_NONE : n->allmulti ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->unicast = n->nouni ? RX_STATE_NONE : n->alluni ? RX_STATE_ALL : RX_STATE_NORMAL;
    info->broadcast_allowed = !n->nobcast;
    info->multicast_overflow = n->mac_table.multi_overflow;
    info->unicast_overflow = n->mac_table.uni_overflow;
    info->main_mac = yavo_mac_strdup_printf(n->mac);
    info->unicast_table = mac_list(n, 0, n->mac_table.first_multi);
    info->multicast_table = mac_list(n, n->mac_table.first_multi, n->mac_table.in_use);
    intList *vl = nullptr;
    bool any = false;
    // Walks all 4096 ids and puts each hit at the head, so the list is in descending order.
    for (int i = 0; i < MAX_VLAN; i++) {
        if (n->vlans[i >> 5] & (1u << (i & 31))) {
            intList *e = g_new0(intList, 1);
            e->value = i;
            e->next = vl;
            vl = e;
            any = true;
        }
    }
    info->vlan_table = vl;
    // Without the VLAN feature the guest has no way to choose ids, so the state is reported as
    // "all" whatever the bitmap holds.
    if (!has_f(vdev, VIRTIO_NET_F_CTRL_VLAN)) {
        info->vlan = RX_STATE_ALL;
    } else {
        info->vlan = any ? RX_STATE_NORMAL : RX_STATE_NONE;
    }
    // Having been read, the filter may announce its next change again.
    nc->rxfilter_notify_enabled = 1;
    return info;
}

// Whether a frame (without the peer's header) passes the receive filter.
static bool receive_filter(VirtIONet *n, const uint8_t *buf, size_t size)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Promiscuous mode comes first and bypasses the VLAN check as well as the address checks.
    if (n->promisc) return true;
    if (size < 14) return false;
    // A VLAN tag has type 0x8100 at offset 12 and its id in the low 12 bits of the next two bytes.
    // Bytes 0x20 0x64 give 0x2064 & 0xfff = 100, tested as bit 4 of word 3. Untagged frames skip
    // this test.
    if (buf[12] == 0x81 && buf[13] == 0x00) {
        if (size < 16) return false;
        unsigned vid = ((buf[14] << 8) | buf[15]) & 0xfff;
        if (!(n->vlans[vid >> 5] & (1u << (vid & 31)))) return false;
    }
    // The lowest bit of the first address byte marks group addresses. Broadcast is one of them and
    // is settled first, so nomulti and allmulti have no effect on it.
    if (buf[0] & 1) {
        if (!memcmp(buf, bcast, 6)) return !n->nobcast;
        if (n->nomulti) return false;
        // After an overflow the table lacks the multicast list, so dropping on a miss would lose
        // frames the guest asked for.
        if (n->allmulti || n->mac_table.multi_overflow) return true;
        for (uint32_t i = n->mac_table.first_multi; i < n->mac_table.in_use; i++) {
            if (!memcmp(buf, n->mac_table.macs + i * 6, 6)) return true;
        }
        return false;
    }
    if (n->nouni) return false;
    if (n->alluni || n->mac_table.uni_overflow) return true;
    // The card's own address is not kept in the table and needs its own comparison. With nouni
    // set, even this address is refused above.
    if (!memcmp(buf, n->mac, 6)) return true;
    for (uint32_t i = 0; i < n->mac_table.first_multi; i++) {
        if (!memcmp(buf, n->mac_table.macs + i * 6, 6)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Header lengths, offloads, queue pairs

static void virtio_net_set_mrg_rx_bufs(VirtIONet *n, int mergeable, int version_1, int hash_report,
                                       int tunnel)
{
    n->mergeable_rx_bufs = (uint32_t)mergeable;
    // A VERSION_1 header has the 2-byte buffer count in any case, hence 12; the hash fields extend
    // it to 20 and the tunnel fields to 24. The tunnel layout contains the hash fields, so it is
    // tested first.
    if (version_1) {
        n->guest_hdr_len = tunnel ? 24 : hash_report ? 20 : 12;
        n->rss_data.populate_hash = hash_report;
    } else {
        // A legacy header carries the buffer count only with mergeable buffers: 10 bytes without
        // it, 12 with it. Hash reporting does not exist in this layout.
        n->guest_hdr_len = mergeable ? 12 : 10;
        n->rss_data.populate_hash = false;
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *nc = yavo_get_subqueue(n->nic, i);
        // If the peer can use the guest's length, both sides share one header format and the
        // transmit path need not cut the header. Otherwise host_hdr_len keeps its earlier value
        // and virtio_net_flush_tx converts each frame.
        if (yavo_has_vnet_hdr(nc->peer) && yavo_has_vnet_hdr_len(nc->peer, (int)n->guest_hdr_len)) {
            yavo_set_vnet_hdr_len(nc->peer, (int)n->guest_hdr_len);
            n->host_hdr_len = n->guest_hdr_len;
        }
    }
}

// Offload numbers that the guest may switch at run time. Bits 46 and 47 stand for feature bits 65
// and 66, which would not fit in a 64-bit word at their own positions.
static const uint64_t guest_offloads_mask =
    (1ull << VIRTIO_NET_F_GUEST_CSUM) | (1ull << VIRTIO_NET_F_GUEST_TSO4) |
    (1ull << VIRTIO_NET_F_GUEST_TSO6) | (1ull << VIRTIO_NET_F_GUEST_ECN) |
    (1ull << VIRTIO_NET_F_GUEST_UFO) | (1ull << VIRTIO_NET_F_GUEST_USO4) |
    (1ull << VIRTIO_NET_F_GUEST_USO6) | (1ull << 46) | (1ull << 47);

static uint64_t virtio_net_supported_guest_offloads(VirtIONet *n)
{
    const VirtioFeatures *g = &n->parent_obj.guest_features;
    // Folds the two tunnel features into the offload word: feature 65 is bit 1 of w[1], becomes
    // bit 0 after the shift and lands on 46; feature 66 lands on 47.
    uint64_t f = g->w[0] | ((g->w[1] >> 1) & 3ull) << 46;
    return f & guest_offloads_mask;
}

// Passes the current offloads to the peer of queue 0. Callers on the feature, control and restore
// paths first check has_vnet_hdr, since a peer without headers cannot describe offloaded frames.
static void virtio_net_apply_guest_offloads(VirtIONet *n)
{
    uint64_t o = n->curr_guest_offloads;
    NetOffloads ol = {
        .csum = !!(o & (1ull << VIRTIO_NET_F_GUEST_CSUM)),
        .tso4 = !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO4)),
        .tso6 = !!(o & (1ull << VIRTIO_NET_F_GUEST_TSO6)),
        .ecn = !!(o & (1ull << VIRTIO_NET_F_GUEST_ECN)),
        .ufo = !!(o & (1ull << VIRTIO_NET_F_GUEST_UFO)),
        .uso4 = !!(o & (1ull << VIRTIO_NET_F_GUEST_USO4)),
        .uso6 = !!(o & (1ull << VIRTIO_NET_F_GUEST_USO6)),
    };
    yavo_set_offload(yavo_get_queue(n->nic)->peer, &ol);
}

static void virtio_net_handle_rx(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    int q = vq2q(virtio_get_queue_index(vq));
    // The guest has added receive buffers, so frames held back when virtio_net_receive_rcu
    // returned 0 are tried again.
    if (q < n->max_queue_pairs) yavo_flush_queued_packets(yavo_get_subqueue(n->nic, q));
}

static void virtio_net_handle_tx_bh(VirtIODevice *vdev, VirtQueue *vq);
static void virtio_net_handle_tx_timer(VirtIODevice *vdev, VirtQueue *vq);
static void virtio_net_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq);
static void virtio_net_tx_bh(void *opaque);
static void virtio_net_tx_timer(void *opaque);

// Anything but "timer", including an unset or unknown value, selects the bottom half.
static bool tx_timer_mode(VirtIONet *n) { return n->tx && !strcmp(n->tx, "timer"); }

// Adds the receive queue before the transmit queue: the order gives them the indices 2i and 2i + 1
// that vq2q and virtio_net_del_queue rely on. The tx mode is read here, once, and then remembered
// in has_timer.
static void virtio_net_add_queue(VirtIONet *n, int index)
{
    VirtIODevice *vdev = &n->parent_obj;
    VirtIONetQueue *q = &n->vqs[index];
    q->rx_vq = virtio_add_queue(vdev, n->rx_queue_size, virtio_net_handle_rx);
    if (tx_timer_mode(n)) {
        q->tx_vq = virtio_add_queue(vdev, n->tx_queue_size, virtio_net_handle_tx_timer);
        timer_init_ns(&q->tx_timer, YAVO_CLOCK_VIRTUAL, virtio_net_tx_timer, q);
        q->has_timer = true;
    } else {
        q->tx_vq = virtio_add_queue(vdev, n->tx_queue_size, virtio_net_handle_tx_bh);
        q->tx_bh = virtio_bh_new_guarded_full(DEVICE(vdev), virtio_net_tx_bh, q, "virtio_net_tx_bh");
    }
    q->tx_waiting = 0;
    q->n = n;
}

// Undoes virtio_net_add_queue for one pair. The transmit queue is deleted last because a pending
// element still has to be detached from it.
static void virtio_net_del_queue(VirtIONet *n, int index)
{
    VirtIODevice *vdev = &n->parent_obj;
    VirtIONetQueue *q = &n->vqs[index];
    NetClientState *nc = yavo_get_subqueue(n->nic, index);
    yavo_purge_queued_packets(nc);
    virtio_del_queue(vdev, index * 2);
    if (q->has_timer) {
        timer_del(&q->tx_timer);
        timer_deinit(&q->tx_timer);
        q->has_timer = false;
    } else if (q->tx_bh) {
        yavo_bh_delete(q->tx_bh);
        q->tx_bh = nullptr;
    }
    q->tx_waiting = 0;
    // The peer never completed this packet, so the element goes back without being reported as
    // used.
    if (q->async_tx_elem) {
        virtqueue_detach_element(q->tx_vq, q->async_tx_elem, 0);
        g_free(q->async_tx_elem);
        q->async_tx_elem = nullptr;
    }
    virtio_del_queue(vdev, index * 2 + 1);
}

// Resizes the set of queues to new_num_queues, which counts the control queue and so must be odd
// and at least 3. The control queue has to stay last: it is removed first and added again at the
// end. Going from 3 to 9 adds pairs 1, 2 and 3 and moves the control queue from index 2 to 8;
// going back removes the same pairs.
static void virtio_net_change_num_queues(VirtIONet *n, int new_num_queues)
{
    VirtIODevice *vdev = &n->parent_obj;
    int old_num_queues = virtio_get_num_queues(vdev);
    assert(old_num_queues >= 3 && "old_num_queues >= 3");
    assert(old_num_queues % 2 == 1 && "old_num_queues % 2 == 1");
    // An unchanged count leaves the existing queues and their pending work alone.
    if (old_num_queues == new_num_queues) return;
    virtio_del_queue(vdev, old_num_queues - 1);
    for (int i = new_num_queues - 1; i < old_num_queues - 1; i += 2) {
        virtio_net_del_queue(n, i / 2);
    }
    for (int i = old_num_queues - 1; i < new_num_queues - 1; i += 2) {
        virtio_net_add_queue(n, i / 2);
    }
    n->ctrl_vq = virtio_add_queue(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);
}

// ---------------------------------------------------------------------------
// Status and link

static bool virtio_net_started(VirtIONet *n, uint8_t status)
{
    VirtIODevice *vdev = &n->parent_obj;
    // Traffic may flow when the driver is ready, the link is up and the VM runs. The status is a
    // parameter because callers ask about a new status the device does not hold yet, or about 0
    // for an inactive pair.
    return (status & VIRTIO_CONFIG_S_DRIVER_OK) && (n->status & VIRTIO_NET_S_LINK_UP) && vdev->vm_running;
}

static void virtio_net_drop_tx_queue_data(VirtIODevice *vdev, VirtQueue *vq)
{
    // The guest is notified just when buffers were really returned to it.
    if (virtqueue_drop_all(vq)) virtio_notify(vdev, vq);
}

static void virtio_net_vnet_endian_status(VirtIONet *n, uint8_t status)
{
    VirtIODevice *vdev = &n->parent_obj;
    NetClientState *peer = yavo_get_queue(n->nic)->peer;
    if (!yavo_has_vnet_hdr(peer)) {
        n->needs_vnet_hdr_swap = false;
        return;
    }
    // Modern devices are little-endian by definition; a legacy guest may use big-endian headers.
    bool be = !has_f(vdev, VIRTIO_F_VERSION_1) && vdev->device_endian == VIRTIO_DEVICE_ENDIAN_BIG;
    // Compares the new status with the one still stored in vdev->status, so the peer is configured
    // on the change from stopped to started. A call that repeats the current status touches
    // nothing.
    if (virtio_net_started(n, status) && !virtio_net_started(n, vdev->status)) {
        int r = be ? yavo_set_vnet_be(peer, true) : yavo_set_vnet_le(peer, true);
        // If the peer cannot take big-endian headers, the receive and transmit paths swap the
        // 16-bit fields themselves.
        n->needs_vnet_hdr_swap = r != 0 && be;
    } else if (virtio_net_started(n, vdev->status) && !virtio_net_started(n, status)) {
        // On the way down the peer goes back to its native byte order, ready for a guest of
        // another kind.
        yavo_set_vnet_be(peer, false);
        yavo_set_vnet_le(peer, false);
    }
}

// Brings each pair in line with the new status. The first loop restarts or parks owed transmit
// runs, the second lets waiting frames in for pairs that may now receive. It also serves link
// changes and changes of the pair count, which call it with the current status.
static int virtio_net_set_status(VirtIODevice *vdev, uint8_t status)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    virtio_net_vnet_endian_status(n, status);
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *ncs = yavo_get_subqueue(n->nic, i);
        VirtIONetQueue *q = &n->vqs[i];
        // A pair beyond the active count is treated as if its driver had not started, whatever the
        // device status says.
        uint8_t queue_status =
            (i < n->curr_queue_pairs && (n->multiqueue || i == 0)) ? status : 0;
        if (!q->tx_waiting) continue;
        // tx_waiting was kept while stopped; this schedules the run it stands for.
        if (virtio_net_started(n, queue_status)) {
            if (q->has_timer) {
                timer_mod(&q->tx_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + n->tx_timeout);
            } else {
                yavo_bh_schedule(q->tx_bh);
            }
        } else {
            if (q->has_timer) {
                timer_del(&q->tx_timer);
            } else {
                yavo_bh_cancel(q->tx_bh);
            }
            // With the link down but driver and VM running, the packets have nowhere to go. They
            // are returned to the guest, and notifications go back on so that later kicks reach
            // the handlers, which drop them too. In the other stopped cases tx_waiting stays set
            // for the restart.
            if (!(n->status & VIRTIO_NET_S_LINK_UP) && (queue_status & VIRTIO_CONFIG_S_DRIVER_OK) &&
                vdev->vm_running) {
                q->tx_waiting = 0;
                virtio_queue_set_notification(q->tx_vq, 1);
                virtio_net_drop_tx_queue_data(vdev, q->tx_vq);
            }
        }
        (void)ncs;
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        uint8_t queue_status =
            (i < n->curr_queue_pairs && (n->multiqueue || i == 0)) ? status : 0;
        if (virtio_net_started(n, queue_status)) {
            // The core stores the status after this hook: receiving needs it now.
            uint8_t old = vdev->status;
            vdev->status = status;
            yavo_flush_queued_packets(yavo_get_subqueue(n->nic, i));
            vdev->status = old;
        }
    }
    return 0;
}

static void virtio_net_set_link_status(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIODevice *vdev = &n->parent_obj;
    uint16_t old = n->status;
    if (nc->link_down) {
        n->status &= ~VIRTIO_NET_S_LINK_UP;
    } else {
        n->status |= VIRTIO_NET_S_LINK_UP;
    }
    // The config interrupt is raised just for a real change, but the status pass below runs in any
    // case.
    if (n->status != old) virtio_notify_config(vdev);
    virtio_net_set_status(vdev, vdev->status);
}

static void virtio_net_announce(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIODevice *vdev = &n->parent_obj;
    // The guest needs the status bit to see the request and the control queue to acknowledge it;
    // without both features nothing is set. ctrl_announce clears the bit.
    if (has_f(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE) && has_f(vdev, VIRTIO_NET_F_CTRL_VQ)) {
        n->status |= VIRTIO_NET_S_ANNOUNCE;
        virtio_notify_config(vdev);
    }
}

// ---------------------------------------------------------------------------
// RSS configuration

static void virtio_net_commit_rss_config(VirtIONet *n)
{
    // A peer that computes hashes itself needs no software steering, so the flag is left as it is.
    if (n->rss_data.peer_hash_available) return;
    if (n->rss_data.enabled) {
        n->rss_data.enabled_software_rss = n->rss_data.populate_hash;
        if (!n->rss_data.populate_hash) {
            // No steering program can be handed to a peer here.
            n->rss_data.enabled_software_rss = true;
        }
    }
}

// Clears enabled and leaves the rest of the state in place. Both the receive path and the saved
// state test enabled before using the table or the default queue.
static void virtio_net_disable_rss(VirtIONet *n)
{
    if (n->rss_data.enabled) {
        n->rss_data.enabled = false;
        virtio_net_commit_rss_config(n);
    }
}

// A bounded read cursor over a request's driver-readable buffers.
typedef struct CtrlCursor {
    const struct iovec *iov;
    unsigned cnt;
    // Never exceeds size, so size - off cannot wrap. Code that moves the offset by hand, as
    // ctrl_mac does, has to check cursor_left first.
    size_t off;
    size_t size;
} CtrlCursor;

static bool cursor_read(CtrlCursor *c, void *buf, size_t len)
{
    // Compares with what is left rather than adding off + len, which could overflow for a huge
    // length. A request that is too long consumes nothing.
    if (c->size - c->off < len) return false;
    size_t got = iov_to_buf(c->iov, c->cnt, c->off, buf, len);
    c->off += got;
    return got == len;
}
static size_t cursor_left(const CtrlCursor *c) { return c->size - c->off; }

// Reads an RSS request, or a hash-only one when do_rss is false, and returns the number of queue
// pairs, with 0 meaning refused. The record is 8 fixed bytes, the table, 3 bytes with pair count
// and key length, then the key. RSS becomes enabled after the last read has succeeded.
static uint16_t virtio_net_handle_rss(VirtIONet *n, CtrlCursor *c, bool do_rss)
{
    VirtIODevice *vdev = &n->parent_obj;
    uint8_t head[8], tail[3];
    // Declared without initial values up here because the goto statements may not jump over an
    // initialisation in C++.
    uint16_t queue_pairs;
    uint8_t key_len;
    if (!cursor_read(c, head, sizeof head)) goto error;
    n->rss_data.runtime_hash_types = virtio_ldl_p(vdev, head);
    if (do_rss) {
        // The guest sends the table length minus one, usable as a mask. 127 gives 128 and passes;
        // 5 gives 6, and 6 & 5 = 4 is refused. The 32-bit sum keeps 0xffff from wrapping to 0.
        uint32_t len = (uint32_t)virtio_lduw_p(vdev, head + 4) + 1;
        if (len > VIRTIO_NET_RSS_MAX_TABLE || (len & (len - 1))) goto error;
        n->rss_data.indirections_len = (uint16_t)len;
        n->rss_data.default_queue = virtio_lduw_p(vdev, head + 6);
    } else {
        // A one-entry table pointing at queue 0 stands in, so the reads below are the same for
        // both kinds of request.
        n->rss_data.indirections_len = 1;
        n->rss_data.default_queue = 0;
    }
    if (n->rss_data.default_queue >= n->max_queue_pairs) goto error;
    g_free(n->rss_data.indirections_table);
    n->rss_data.indirections_table = g_new0(uint16_t, n->rss_data.indirections_len);
    // The hash-only record has one reserved word where the table starts.
    if (!cursor_read(c, n->rss_data.indirections_table, n->rss_data.indirections_len * 2u)) goto error;
    for (unsigned i = 0; i < n->rss_data.indirections_len; i++) {
        // Converts each entry in place from the guest's byte order to the host's.
        n->rss_data.indirections_table[i] = virtio_lduw_p(vdev, &n->rss_data.indirections_table[i]);
    }
    if (!cursor_read(c, tail, sizeof tail)) goto error;
    // A hash-only request does not change the number of pairs: its two bytes are read past and the
    // current count is returned.
    queue_pairs = do_rss ? virtio_lduw_p(vdev, tail) : n->curr_queue_pairs;
    if (queue_pairs == 0 || queue_pairs > n->max_queue_pairs) goto error;
    key_len = tail[2];
    if (key_len > VIRTIO_NET_RSS_MAX_KEY) goto error;
    // An empty key is valid just when no hash types are requested. It switches RSS off, yet counts
    // as success, so the pair count still takes effect.
    if (key_len == 0) {
        if (n->rss_data.runtime_hash_types) goto error;
        virtio_net_disable_rss(n);
        return queue_pairs;
    }
    if (!cursor_read(c, n->rss_data.key, key_len)) goto error;
    n->rss_data.enabled = true;
    virtio_net_commit_rss_config(n);
    return queue_pairs;
error:
    virtio_net_disable_rss(n);
    return 0;
}

// ---------------------------------------------------------------------------
// Control queue

static int ctrl_rx(VirtIONet *n, uint8_t cmd, CtrlCursor *c)
{
    uint8_t on;
    if (!cursor_read(c, &on, 1)) return CTRL_ERR;
    // The command number indexes this array, so its order is part of the guest interface: 0 is
    // promisc and 5 is nobcast.
    uint8_t *modes[] = {&n->promisc, &n->allmulti, &n->alluni, &n->nomulti, &n->nouni, &n->nobcast};
    // The command comes from the guest and must be checked before it is used as an index.
    if (cmd >= G_N_ELEMENTS(modes)) return CTRL_ERR;
    *modes[cmd] = on;
    rxfilter_notify(yavo_get_queue(n->nic));
    return CTRL_OK;
}

static int ctrl_mac(VirtIONet *n, uint8_t cmd, CtrlCursor *c)
{
    VirtIODevice *vdev = &n->parent_obj;
    if (cmd == 1) {  // address set
        // The length must be exactly 6; a longer request is refused too, before the address
        // changes.
        if (cursor_left(c) != 6) return CTRL_ERR;
        cursor_read(c, n->mac, 6);
        yavo_format_nic_info_str(yavo_get_queue(n->nic), n->mac);
        rxfilter_notify(yavo_get_queue(n->nic));
        return CTRL_OK;
    }
    if (cmd != 0) return CTRL_ERR;
    // The new table is built on the stack and copied over at the end, so a request refused
    // half-way leaves the active filter as it was.
    uint8_t macs[MAC_TABLE_ENTRIES * 6] = {};
    uint32_t in_use = 0, first_multi;
    uint8_t uni_overflow = 0, multi_overflow = 0;
    uint8_t le[4];
    if (!cursor_read(c, le, 4)) return CTRL_ERR;
    // 64 bits wide so that count * 6 cannot wrap. In 32 bits a count of 0x2aaaaaab would give 2
    // and pass the length check.
    uint64_t count = virtio_ldl_p(vdev, le);
    if (cursor_left(c) < count * 6) return CTRL_ERR;
    if (count <= MAC_TABLE_ENTRIES) {
        cursor_read(c, macs, count * 6);
        in_use = (uint32_t)count;
    } else {
        // Steps over the unicast list that does not fit, so that the multicast count is read from
        // the right place.
        c->off += count * 6;
        uni_overflow = 1;
    }
    // Unicast entries come first; the split lies where they end. After a unicast overflow that is
    // 0, and multicast may use all 64 slots.
    first_multi = in_use;
    if (!cursor_read(c, le, 4)) return CTRL_ERR;
    count = virtio_ldl_p(vdev, le);
    // The multicast list has to end the request exactly, so trailing bytes are refused.
    if (cursor_left(c) != count * 6) return CTRL_ERR;
    // Multicast gets what unicast left over: after 10 unicast addresses, up to 54 fit.
    if (count <= MAC_TABLE_ENTRIES - in_use) {
        cursor_read(c, macs + in_use * 6, count * 6);
        in_use += (uint32_t)count;
    } else {
        multi_overflow = 1;
    }
    n->mac_table.in_use = in_use;
    n->mac_table.first_multi = first_multi;
    n->mac_table.uni_overflow = uni_overflow;
    n->mac_table.multi_overflow = multi_overflow;
    // Copies the whole table, so that slots beyond in_use become zero instead of keeping old
    // addresses.
    memcpy(n->mac_table.macs, macs, sizeof macs);
    rxfilter_notify(yavo_get_queue(n->nic));
    return CTRL_OK;
}

static int ctrl_vlan(VirtIONet *n, uint8_t cmd, CtrlCursor *c)
{
    uint8_t le[2];
    if (!cursor_read(c, le, 2)) return CTRL_ERR;
    uint16_t vid = virtio_lduw_p(&n->parent_obj, le);
    // The field has 16 bits but ids have 12; a larger value would index past the 128 words of the
    // bitmap.
    if (vid >= MAX_VLAN) return CTRL_ERR;
    if (cmd == 0) {
        n->vlans[vid >> 5] |= 1u << (vid & 31);
    } else if (cmd == 1) {
        n->vlans[vid >> 5] &= ~(1u << (vid & 31));
    } else {
        return CTRL_ERR;
    }
    rxfilter_notify(yavo_get_queue(n->nic));
    return CTRL_OK;
}

static int ctrl_announce(VirtIONet *n, uint8_t cmd)
{
    // An acknowledgement counts only while an announcement is outstanding; a second one gets an
    // error.
    if (cmd == 0 && (n->status & VIRTIO_NET_S_ANNOUNCE)) {
        n->status &= ~VIRTIO_NET_S_ANNOUNCE;
        return CTRL_OK;
    }
    return CTRL_ERR;
}

static int ctrl_mq(VirtIONet *n, uint8_t cmd, CtrlCursor *c)
{
    VirtIODevice *vdev = &n->parent_obj;
    uint32_t queue_pairs = 0;
    // Each command of this class replaces the steering setup, so RSS goes off first. A plain
    // pair-count command therefore also ends RSS, and a request that fails leaves it off.
    virtio_net_disable_rss(n);
    if (cmd == 2) {  // hash configuration only
        // Success is any non-zero pair count; the count itself is not applied here.
        return virtio_net_handle_rss(n, c, false) ? CTRL_OK : CTRL_ERR;
    }
    if (cmd == 1 && has_f(vdev, VIRTIO_NET_F_RSS)) {
        queue_pairs = virtio_net_handle_rss(n, c, true);
    } else if (cmd == 0 && has_f(vdev, VIRTIO_NET_F_MQ)) {
        uint8_t le[2];
        if (!cursor_read(c, le, 2)) return CTRL_ERR;
        queue_pairs = virtio_lduw_p(vdev, le);
    }
    // An unknown command, or one whose feature was not negotiated, arrives here with 0 pairs and
    // is refused, as is a failed RSS request.
    if (queue_pairs < 1 || queue_pairs > 0x8000 || queue_pairs > n->max_queue_pairs || !n->multiqueue) {
        return CTRL_ERR;
    }
    n->curr_queue_pairs = (uint16_t)queue_pairs;
    // Runs the status pass with the new count: newly active pairs get their owed transmit runs and
    // waiting frames, the others are parked.
    virtio_net_set_status(vdev, vdev->status);
    return CTRL_OK;
}

static int ctrl_guest_offloads(VirtIONet *n, uint8_t cmd, CtrlCursor *c)
{
    VirtIODevice *vdev = &n->parent_obj;
    if (!has_f(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) return CTRL_ERR;
    uint8_t le[8];
    if (!cursor_read(c, le, 8)) return CTRL_ERR;
    uint64_t offloads = virtio_ldq_p(vdev, le);
    if (cmd != 0 || !n->has_vnet_hdr) return CTRL_ERR;
    n->rsc4_enabled = (offloads >> VIRTIO_NET_F_RSC_EXT & 1) && (offloads >> VIRTIO_NET_F_GUEST_TSO4 & 1);
    n->rsc6_enabled = (offloads >> VIRTIO_NET_F_RSC_EXT & 1) && (offloads >> VIRTIO_NET_F_GUEST_TSO6 & 1);
    // RSC_EXT is not part of the supported mask below, so it has to be removed before the
    // comparison.
    offloads &= ~(1ull << VIRTIO_NET_F_RSC_EXT);
    // The guest may turn off or back on what it negotiated, but not ask for more.
    if (offloads & ~virtio_net_supported_guest_offloads(n)) return CTRL_ERR;
    n->curr_guest_offloads = offloads;
    virtio_net_apply_guest_offloads(n);
    return CTRL_OK;
}

// Returns the bytes written to the device-writable part, 0 when malformed.
static size_t virtio_net_handle_ctrl_iov(VirtIODevice *vdev, const struct iovec *in_sg, unsigned in_num,
                                         const struct iovec *out_sg, unsigned out_num)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Driver-readable buffers hold the request; the device-writable ones receive just the status
    // byte.
    CtrlCursor c = {out_sg, out_num, 0, iov_size(out_sg, out_num)};
    // Without two header bytes or room for the status there is no way to answer, so this is a
    // device error. Bad contents further on just get CTRL_ERR as their answer.
    if (iov_size(in_sg, in_num) < 1 || c.size < 2) {
        virtio_error(vdev, "virtio-net ctrl missing headers");
        return 0;
    }
    uint8_t hdr[2];
    // Cannot fall short, since the size was checked above.
    cursor_read(&c, hdr, 2);
    int status;
    switch (hdr[0]) {
    case CTRL_RX: status = ctrl_rx(n, hdr[1], &c); break;
    case CTRL_MAC: status = ctrl_mac(n, hdr[1], &c); break;
    case CTRL_VLAN: status = ctrl_vlan(n, hdr[1], &c); break;
    case CTRL_ANNOUNCE: status = ctrl_announce(n, hdr[1]); break;
    case CTRL_MQ: status = ctrl_mq(n, hdr[1], &c); break;
    case CTRL_GUEST_OFFLOADS: status = ctrl_guest_offloads(n, hdr[1], &c); break;
    default: status = CTRL_ERR; break;
    }
    uint8_t s = (uint8_t)status;
    iov_from_buf(in_sg, in_num, 0, &s, 1);
    return 1;
}

static void virtio_net_handle_ctrl(VirtIODevice *vdev, VirtQueue *vq)
{
    for (;;) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(vq, sizeof(VirtQueueElement)));
        if (!elem) break;
        size_t written = virtio_net_handle_ctrl_iov(vdev, elem->in_sg, elem->in_num, elem->out_sg, elem->out_num);
        // Zero means the device was put in error: the element is detached rather than reported as
        // used, and the loop stops.
        if (written == 0) {
            virtqueue_detach_element(vq, elem, 0);
            g_free(elem);
            break;
        }
        virtqueue_push(vq, elem, (unsigned)written);
        virtio_notify(vdev, vq);
        g_free(elem);
    }
}

// ---------------------------------------------------------------------------
// Receive

static bool virtio_net_can_receive(NetClientState *nc)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIODevice *vdev = &n->parent_obj;
    VirtIONetQueue *q = virtio_net_get_subqueue(nc);
    // Refusing here tells the net layer to hold frames back. They are tried again from
    // virtio_net_handle_rx and virtio_net_set_status.
    if (!vdev->vm_running) return false;
    if (nc->queue_index >= n->curr_queue_pairs) return false;
    if (!virtio_queue_ready(q->rx_vq) || !(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) return false;
    return true;
}

static bool virtio_net_has_buffers(VirtIONetQueue *q, unsigned bufsize)
{
    VirtIONet *n = q->n;
    // With mergeable buffers a frame may span several elements, so their total size counts.
    // Without them one element has to hold it all, which is found out later, when the frame is
    // copied.
    auto short_of = [&]() {
        return virtio_queue_empty(q->rx_vq) ||
               (n->mergeable_rx_bufs && !virtqueue_avail_bytes(q->rx_vq, bufsize, 0));
    };
    if (short_of()) {
        // Asks for a notification first and then looks again: buffers the guest added between the
        // first look and this line would otherwise go unnoticed, and the queue could stall.
        virtio_queue_set_notification(q->rx_vq, 1);
        if (short_of()) return false;
    }
    // Buffers are at hand, so the guest need not signal each one it adds.
    virtio_queue_set_notification(q->rx_vq, 0);
    return true;
}

// DHCP replies from a peer that leaves the UDP checksum to the receiver
// get it filled in: some guests drop them otherwise.
static void work_around_broken_dhclient(uint8_t *hdr, uint8_t *buf, size_t size)
{
    // Matches a frame whose header flag says the checksum is incomplete, with type 0x0800 (IPv4),
    // protocol 17 (UDP) and source port 67, the DHCP server. Offset 23 is 14 + 9, and offset 34 is
    // 14 + 20 for an IP header without options. Sizes up to 41 are too short for these headers.
    if ((hdr[0] & 1) && size > 41 && size < 1500 && buf[12] == 0x08 && buf[13] == 0x00 && buf[23] == 17 &&
        buf[34] == 0 && buf[35] == 67) {
        net_checksum_calculate(buf, size, CSUM_UDP);
        // The checksum is now complete, so the flag must not tell the guest otherwise.
        hdr[0] &= (uint8_t)~1;
    }
}

// Delivers one frame. A return of size means the frame is finished with, whether delivered or
// dropped; 0 means no buffers yet, so it should be kept; -1 means it could not be received.
// Elements are collected first and published together, so the guest sees the whole frame or
// nothing.
static ssize_t virtio_net_receive_rcu(NetClientState *nc, const uint8_t *buf, size_t size)
{
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIODevice *vdev = &n->parent_obj;
    if (!virtio_net_can_receive(nc)) return -1;
    // One queue pair per back end here: steering always keeps the frame
    // on the pair it arrived on, or sends it to pair 0.
    if (n->rss_data.enabled && n->rss_data.enabled_software_rss && n->rss_data.redirect &&
        n->curr_queue_pairs > 0) {
        // The modulo keeps the target inside the active pairs: a default queue of 5 with 4 active
        // pairs gives pair 1.
        unsigned target = n->rss_data.default_queue % n->curr_queue_pairs;
        if (target != nc->queue_index) {
            NetClientState *other = yavo_get_subqueue(n->nic, (int)target);
            // The checks made for the arriving pair do not cover the target, so it is asked as
            // well.
            if (!virtio_net_can_receive(other)) return -1;
            nc = other;
        }
    }
    VirtIONetQueue *q = virtio_net_get_subqueue(nc);
    // A frame shorter than the peer's header is dropped. This also keeps the subtractions below
    // from wrapping.
    if (size < n->host_hdr_len) return (ssize_t)size;
    // Asks for room for the frame with the peer's header exchanged for the guest's: 1514 bytes
    // with no peer header and a 12-byte guest header need 1526.
    if (!virtio_net_has_buffers(q, (unsigned)(size + n->guest_hdr_len - n->host_hdr_len))) return 0;
    // A frame the filter refuses counts as consumed, so the net layer does not offer it again.
    if (!receive_filter(n, buf + n->host_hdr_len, size - n->host_hdr_len)) return (ssize_t)size;

    VirtQueueElement **elems = g_new0(VirtQueueElement *, VIRTQUEUE_MAX_SIZE);
    unsigned *lens = g_new0(unsigned, VIRTQUEUE_MAX_SIZE);
    size_t offset = 0;
    unsigned i = 0;
    ssize_t ret = (ssize_t)size;
    // Large enough for the longest guest header. Fields that are not filled in reach the guest as
    // zero.
    uint8_t hdr[24] = {};
    uint8_t *frame = nullptr;
    const uint8_t *data = buf;
    if (n->has_vnet_hdr && size >= 10) {
        // The checksum fix writes into the frame: work on a copy.
        frame = static_cast<uint8_t *>(g_memdup2(buf, size));
        memcpy(hdr, frame, 10);
        work_around_broken_dhclient(hdr, frame + n->host_hdr_len, size - n->host_hdr_len);
        if (n->needs_vnet_hdr_swap) {
            // Swaps the four 16-bit fields at offsets 2, 4, 6 and 8; the first two fields are
            // single bytes and have no order.
            for (int k = 2; k < 10; k += 2) {
                uint16_t v;
                memcpy(&v, hdr + k, 2);
                v = __builtin_bswap16(v);
                memcpy(hdr + k, &v, 2);
            }
        }
        data = frame;
    }
    // The peer's header is not copied as data, because the guest's own header is written
    // separately into the first element.
    offset = n->host_hdr_len;
    while (offset < size) {
        if (i == VIRTQUEUE_MAX_SIZE) {
            virtio_error(vdev, "virtio-net unexpected long buffer chain");
            ret = (ssize_t)size;
            goto undo;
        }
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(q->rx_vq, sizeof(VirtQueueElement)));
        // Running dry at the first element is an ordinary failure. After that it is a device
        // error, since virtio_net_has_buffers found enough space for the whole frame.
        if (!elem) {
            if (i) {
                virtio_error(vdev,
                             "virtio-net unexpected empty queue: i %u mergeable %d offset %zu, size %zu, "
                             "guest hdr len %zu, host hdr len %zu guest features 0x%016llx%016llx",
                             i, (int)n->mergeable_rx_bufs, offset, size, n->guest_hdr_len, n->host_hdr_len,
                             (unsigned long long)vdev->guest_features.w[1],
                             (unsigned long long)vdev->guest_features.w[0]);
            }
            ret = -1;
            goto undo;
        }
        if (elem->in_num < 1) {
            virtio_error(vdev, "virtio-net receive queue contains no in buffers");
            virtqueue_detach_element(q->rx_vq, elem, 0);
            g_free(elem);
            ret = -1;
            goto undo;
        }
        size_t guest_offset = 0;
        if (i == 0) {
            // No hash is computed here: the hash value at 12 and the hash type at 16 are both
            // reported as 0.
            if (n->rss_data.populate_hash) {
                virtio_stl_p(vdev, hdr + 12, 0);
                virtio_stw_p(vdev, hdr + 16, 0);
            }
            iov_from_buf(elem->in_sg, elem->in_num, 0, hdr, n->guest_hdr_len);
            guest_offset = n->guest_hdr_len;
        }
        size_t len = iov_from_buf(elem->in_sg, elem->in_num, guest_offset, data + offset, size - offset);
        // From here len counts the header too, as the used length given to the guest must.
        len += guest_offset;
        // Reached with the first element just popped and nothing collected yet, so the undo path
        // has no other elements to return. The frame is dropped.
        if (!n->mergeable_rx_bufs && offset + len - guest_offset < size) {
            // The frame does not fit one buffer: give it back unused.
            virtqueue_unpop(q->rx_vq, elem, (unsigned)len);
            g_free(elem);
            ret = (ssize_t)size;
            goto undo;
        }
        offset += len - guest_offset;
        elems[i] = elem;
        lens[i] = (unsigned)len;
        i++;
    }
    if (n->mergeable_rx_bufs) {
        uint8_t nb[2];
        // The buffer count is known just now, so it is patched into the header already written, at
        // offset 10 of the first element.
        virtio_stw_p(vdev, nb, (uint16_t)i);
        iov_from_buf(elems[0]->in_sg, elems[0]->in_num, 10, nb, 2);
    }
    for (unsigned j = 0; j < i; j++) {
        // Filling records each element at its place j but does not show it to the guest yet.
        virtqueue_fill(q->rx_vq, elems[j], lens[j], j);
        g_free(elems[j]);
    }
    // Publishes all the elements in one step, so the guest cannot find the first part of a frame
    // without the rest.
    virtqueue_flush(q->rx_vq, i);
    virtio_notify(vdev, q->rx_vq);
    g_free(elems);
    g_free(lens);
    g_free(frame);
    return (ssize_t)size;
undo:
    for (unsigned j = 0; j < i; j++) {
        // Takes the elements back without marking them used; nothing was published, so the guest
        // sees no partial frame.
        virtqueue_detach_element(q->rx_vq, elems[j], lens[j]);
        g_free(elems[j]);
    }
    g_free(elems);
    g_free(lens);
    g_free(frame);
    return ret;
}

static ssize_t virtio_net_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    // Receive coalescing needs virtio headers from the peer, which no back
    // end of this system carries: frames go straight in.
    RCU_READ_LOCK_GUARD();
    return virtio_net_receive_rcu(nc, buf, size);
}

// ---------------------------------------------------------------------------
// Transmit

static int32_t virtio_net_flush_tx(VirtIONetQueue *q);

// Called when the peer has finished a packet it had kept. Returns the element to the guest and
// then goes on with the ring from where virtio_net_flush_tx had stopped.
static void virtio_net_tx_complete(NetClientState *nc, ssize_t len)
{
    (void)len;
    VirtIONet *n = static_cast<VirtIONet *>(yavo_get_nic_opaque(nc));
    VirtIONetQueue *q = virtio_net_get_subqueue(nc);
    VirtIODevice *vdev = &n->parent_obj;
    if (!q->async_tx_elem) return;
    virtqueue_push(q->tx_vq, q->async_tx_elem, 0);
    virtio_notify(vdev, q->tx_vq);
    g_free(q->async_tx_elem);
    q->async_tx_elem = nullptr;
    virtio_queue_set_notification(q->tx_vq, 1);
    int32_t ret = virtio_net_flush_tx(q);
    // A full burst suggests more is waiting, so the rest is left to a later run. The error codes
    // are negative and tx_burst is at least 1, so they do not get in here.
    if (ret >= n->tx_burst) {
        virtio_queue_set_notification(q->tx_vq, 0);
        if (q->has_timer) {
            timer_mod(&q->tx_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + n->tx_timeout);
        } else {
            yavo_bh_schedule(q->tx_bh);
        }
        q->tx_waiting = 1;
    }
}

// Sends up to tx_burst packets from the ring. Returns the number sent, -EBUSY when the peer kept
// one, or -EINVAL after a malformed element, which also puts the device in error.
static int32_t virtio_net_flush_tx(VirtIONetQueue *q)
{
    VirtIONet *n = q->n;
    VirtIODevice *vdev = &n->parent_obj;
    int queue_index = vq2q(virtio_get_queue_index(q->tx_vq));
    int32_t num_packets = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) return 0;
    // A packet is still with the peer. Taking more would lose their order, so notifications stay
    // off and virtio_net_tx_complete resumes the work.
    if (q->async_tx_elem) {
        virtio_queue_set_notification(q->tx_vq, 0);
        return 0;
    }
    // One entry more than an element can have, for the swapped header placed in front.
    struct iovec *sg2 = g_new(struct iovec, VIRTQUEUE_MAX_SIZE + 1);
    for (;;) {
        auto *elem = static_cast<VirtQueueElement *>(virtqueue_pop(q->tx_vq, sizeof(VirtQueueElement)));
        if (!elem) break;
        struct iovec *out_sg = elem->out_sg;
        unsigned out_num = elem->out_num;
        if (out_num < 1) {
            virtio_error(vdev, "virtio-net header not in first element");
            goto detach;
        }
        {
            // The inner scope is needed: the jump to detach above may not pass these
            // initialisations within the same scope.
            unsigned cnt = 0;
            uint8_t swapped[10];
            size_t total = iov_size(out_sg, out_num);
            if (n->needs_vnet_hdr_swap) {
                // Copies the 10-byte header out before swapping, so that the guest's memory is not
                // modified. The check also keeps total - 10 from wrapping.
                if (iov_to_buf(out_sg, out_num, 0, swapped, 10) < 10) {
                    virtio_error(vdev, "virtio-net header incorrect");
                    goto detach;
                }
                for (int k = 2; k < 10; k += 2) {
                    uint16_t v;
                    memcpy(&v, swapped + k, 2);
                    v = __builtin_bswap16(v);
                    memcpy(swapped + k, &v, 2);
                }
                sg2[0].iov_base = swapped;
                sg2[0].iov_len = 10;
                cnt = 1 + iov_copy(sg2 + 1, VIRTQUEUE_MAX_SIZE, out_sg, out_num, 10, total - 10);
                // A completely filled list may mean that pieces were cut off, so the packet is not
                // sent, though it still counts towards the burst.
                if (cnt == VIRTQUEUE_MAX_SIZE + 1) {
                    // Too many pieces for the header in front: dropped.
                    virtqueue_push(q->tx_vq, elem, 0);
                    virtio_notify(vdev, q->tx_vq);
                    g_free(elem);
                    if (++num_packets >= n->tx_burst) break;
                    continue;
                }
            } else {
                cnt = iov_copy(sg2, VIRTQUEUE_MAX_SIZE + 1, out_sg, out_num, 0, total);
            }
            if (n->host_hdr_len != n->guest_hdr_len) {
                assert(n->host_hdr_len <= n->guest_hdr_len && "n->host_hdr_len <= n->guest_hdr_len");
                // Also keeps total - guest_hdr_len from wrapping below.
                if (total < n->guest_hdr_len) {
                    virtio_error(vdev, "virtio-net header is invalid");
                    goto detach;
                }
                // Keep the peer's part of the header, drop the rest of the guest's.
                struct iovec *tmp = g_new(struct iovec, VIRTQUEUE_MAX_SIZE + 1);
                // With a 10-byte peer header and a 12-byte guest header, bytes 0 to 9 are kept, 10
                // and 11 skipped, and the data from 12 on appended. With no peer header the first
                // copy is empty and the whole guest header goes.
                unsigned t = iov_copy(tmp, VIRTQUEUE_MAX_SIZE + 1, sg2, cnt, 0, n->host_hdr_len);
                t += iov_copy(tmp + t, VIRTQUEUE_MAX_SIZE + 1 - t, sg2, cnt, n->guest_hdr_len,
                              total - n->guest_hdr_len);
                memcpy(sg2, tmp, t * sizeof(struct iovec));
                g_free(tmp);
                cnt = t;
                // Happens when the peer takes no header and the guest sent a header without any
                // data.
                if (cnt == 0) {
                    virtio_error(vdev, "virtio-net nothing to send");
                    goto detach;
                }
            }
            ssize_t ret = yavo_sendv_packet_async(yavo_get_subqueue(n->nic, queue_index), sg2, (int)cnt,
                                                  virtio_net_tx_complete);
            // Zero means the peer queued the packet and will call virtio_net_tx_complete. The
            // element must live until then, so it is parked in async_tx_elem instead of being
            // returned.
            if (ret == 0) {
                virtio_queue_set_notification(q->tx_vq, 0);
                q->async_tx_elem = elem;
                g_free(sg2);
                return -EBUSY;
            }
        }
        // Any other result ends here, errors included: a packet the peer refused is returned to
        // the guest as sent.
        virtqueue_push(q->tx_vq, elem, 0);
        virtio_notify(vdev, q->tx_vq);
        g_free(elem);
        // Limits the work of one run so that a busy queue gives the other users of the main loop
        // their turn.
        if (++num_packets >= n->tx_burst) break;
        continue;
    detach:
        virtqueue_detach_element(q->tx_vq, elem, 0);
        g_free(elem);
        g_free(sg2);
        return -EINVAL;
    }
    g_free(sg2);
    return num_packets;
}

// Schedules another run by whichever means this queue uses. Notifications should be off at this
// point, since the run looks at the ring by itself.
static void virtio_net_tx_reschedule(VirtIONetQueue *q)
{
    if (q->has_timer) {
        timer_mod(&q->tx_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + q->n->tx_timeout);
    } else {
        yavo_bh_schedule(q->tx_bh);
    }
    q->tx_waiting = 1;
}

static void virtio_net_tx_run(VirtIONetQueue *q)
{
    VirtIONet *n = q->n;
    VirtIODevice *vdev = &n->parent_obj;
    if (!vdev->vm_running) {
        // Stopped: the kick is kept in tx_waiting for the restart.
        return;
    }
    // Cleared before the work, so that a reschedule further down can set it again.
    q->tx_waiting = 0;
    if (!(vdev->status & VIRTIO_CONFIG_S_DRIVER_OK)) return;
    int32_t ret = virtio_net_flush_tx(q);
    // When busy, the completion callback carries on; after a malformed element there is nothing to
    // go on with.
    if (ret == -EBUSY || ret == -EINVAL) return;
    // The burst was used up, so more may wait: run again, with notifications still off.
    if (ret >= n->tx_burst) {
        virtio_net_tx_reschedule(q);
        return;
    }
    // The ring looked empty. Notifications go on first and then the ring is checked once more,
    // because a packet added between the last pop and this line would raise no kick.
    virtio_queue_set_notification(q->tx_vq, 1);
    ret = virtio_net_flush_tx(q);
    if (ret > 0) {
        virtio_queue_set_notification(q->tx_vq, 0);
        virtio_net_tx_reschedule(q);
    }
}

static void virtio_net_tx_bh(void *opaque) { virtio_net_tx_run(static_cast<VirtIONetQueue *>(opaque)); }
static void virtio_net_tx_timer(void *opaque) { virtio_net_tx_run(static_cast<VirtIONetQueue *>(opaque)); }

static void virtio_net_handle_tx_bh(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    int idx = vq2q(virtio_get_queue_index(vq));
    if (idx >= n->max_queue_pairs) return;
    VirtIONetQueue *q = &n->vqs[idx];
    // With the link down, packets are returned unsent at once, so the guest's ring does not fill
    // up.
    if (!(n->status & VIRTIO_NET_S_LINK_UP)) {
        virtio_net_drop_tx_queue_data(vdev, vq);
        return;
    }
    // A run is already owed and will pick up the new packets too.
    if (q->tx_waiting) return;
    q->tx_waiting = 1;
    // tx_waiting stays set, and virtio_net_set_status schedules the run when the VM goes on.
    if (!vdev->vm_running) return;
    virtio_queue_set_notification(vq, 0);
    yavo_bh_schedule(q->tx_bh);
}

static void virtio_net_handle_tx_timer(VirtIODevice *vdev, VirtQueue *vq)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    int idx = vq2q(virtio_get_queue_index(vq));
    if (idx >= n->max_queue_pairs) return;
    VirtIONetQueue *q = &n->vqs[idx];
    if (!(n->status & VIRTIO_NET_S_LINK_UP)) {
        virtio_net_drop_tx_queue_data(vdev, vq);
        return;
    }
    if (!vdev->vm_running) {
        q->tx_waiting = 1;
        return;
    }
    // A second kick while the timer is pending ends the wait: the batch is sent now. The first
    // kick only starts the delay, so that packets can gather.
    if (q->tx_waiting) {
        timer_del(&q->tx_timer);
        virtio_net_tx_timer(q);
        return;
    }
    timer_mod(&q->tx_timer, yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) + n->tx_timeout);
    q->tx_waiting = 1;
    virtio_queue_set_notification(vq, 0);
}

// ---------------------------------------------------------------------------
// Features and reset

static void virtio_net_get_features(VirtIODevice *vdev, VirtioFeatures *f, Error **errp)
{
    (void)errp;
    VirtIONet *n = VIRTIO_NET(vdev);
    NetClientState *peer = yavo_get_queue(n->nic)->peer;
    // Offers the configured features; the steps below then take away what the peer cannot support.
    f->w[0] |= n->host_features.w[0];
    f->w[1] |= n->host_features.w[1];
    virtio_features_set(f, VIRTIO_NET_F_MAC);
    static const unsigned needs_hdr[] = {
        VIRTIO_NET_F_CSUM, VIRTIO_NET_F_GUEST_CSUM, VIRTIO_NET_F_GUEST_TSO4, VIRTIO_NET_F_GUEST_TSO6,
        VIRTIO_NET_F_GUEST_ECN, VIRTIO_NET_F_HOST_TSO4, VIRTIO_NET_F_HOST_TSO6, VIRTIO_NET_F_HOST_ECN,
        VIRTIO_NET_F_GUEST_USO4, VIRTIO_NET_F_GUEST_USO6, VIRTIO_NET_F_HOST_USO, VIRTIO_NET_F_HASH_REPORT,
        65, 66, 67, 68};
    // These features describe frames through the header exchanged with the peer, so they mean
    // nothing without one.
    if (!yavo_has_vnet_hdr(peer)) {
        for (unsigned b : needs_hdr) virtio_features_clear(f, b);
    }
    n->has_ufo = yavo_has_ufo(peer);
    if (!yavo_has_vnet_hdr(peer) || !n->has_ufo) {
        virtio_features_clear(f, VIRTIO_NET_F_GUEST_UFO);
        virtio_features_clear(f, VIRTIO_NET_F_HOST_UFO);
    }
    if (!yavo_has_vnet_hdr(peer) || !yavo_has_uso(peer)) {
        virtio_features_clear(f, VIRTIO_NET_F_GUEST_USO4);
        virtio_features_clear(f, VIRTIO_NET_F_GUEST_USO6);
        virtio_features_clear(f, VIRTIO_NET_F_HOST_USO);
    }
    if (!yavo_has_vnet_hdr(peer) || !yavo_has_tunnel(peer)) {
        for (unsigned b = 65; b <= 68; b++) virtio_features_clear(f, b);
    }
    // A hash type outside the nine known ones cannot be served, so both hash features are
    // withdrawn.
    if (n->rss_data.supported_hash_types & ~VIRTIO_NET_HASH_TYPES_ALL) {
        virtio_features_clear(f, VIRTIO_NET_F_RSS);
        virtio_features_clear(f, VIRTIO_NET_F_HASH_REPORT);
    }
}

static uint64_t virtio_net_bad_features(VirtIODevice *vdev)
{
    (void)vdev;
    return (1ull << VIRTIO_NET_F_CSUM) | (1ull << VIRTIO_NET_F_MAC) | (1ull << VIRTIO_NET_F_HOST_TSO4) |
           (1ull << VIRTIO_NET_F_HOST_TSO6) | (1ull << VIRTIO_NET_F_HOST_ECN);
}

static void virtio_net_set_features(VirtIODevice *vdev, const VirtioFeatures *f)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // vlan_before comes from the features held by the device and vlan_now from the new set, so the
    // two show whether the VLAN feature is being switched.
    bool vlan_before = has_f(vdev, VIRTIO_NET_F_CTRL_VLAN);
    bool vlan_now = virtio_features_test(f, VIRTIO_NET_F_CTRL_VLAN);
    n->multiqueue = virtio_features_test(f, VIRTIO_NET_F_MQ) || virtio_features_test(f, VIRTIO_NET_F_RSS);
    // With 4 pairs and multiqueue this gives 2 * 4 + 1 = 9 queues; without multiqueue one pair and
    // the control queue remain.
    virtio_net_change_num_queues(n, n->multiqueue ? 2 * n->max_queue_pairs + 1 : 3);
    virtio_net_set_mrg_rx_bufs(n, virtio_features_test(f, VIRTIO_NET_F_MRG_RXBUF),
                               virtio_features_test(f, VIRTIO_F_VERSION_1),
                               virtio_features_test(f, VIRTIO_NET_F_HASH_REPORT),
                               virtio_features_test(f, 65) || virtio_features_test(f, 67));
    n->rsc4_enabled = virtio_features_test(f, VIRTIO_NET_F_RSC_EXT) && virtio_features_test(f, VIRTIO_NET_F_GUEST_TSO4);
    n->rsc6_enabled = virtio_features_test(f, VIRTIO_NET_F_RSC_EXT) && virtio_features_test(f, VIRTIO_NET_F_GUEST_TSO6);
    n->rss_data.redirect = virtio_features_test(f, VIRTIO_NET_F_RSS);
    if (n->has_vnet_hdr) {
        // The same folding as in virtio_net_supported_guest_offloads, but taken from the new
        // features passed in rather than from the device.
        uint64_t g = f->w[0] | ((f->w[1] >> 1) & 3ull) << 46;
        n->curr_guest_offloads = g & guest_offloads_mask;
        virtio_net_apply_guest_offloads(n);
    }
    if (vlan_before != vlan_now) {
        // With the feature the guest starts from an empty set and adds its ids. Without it all
        // bits are set, so tagged frames of each id pass. An unchanged feature keeps the bitmap.
        memset(n->vlans, vlan_now ? 0 : 0xff, MAX_VLAN >> 3);
    }
}

static void virtio_net_reset(VirtIODevice *vdev)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Accepts everything until the driver sets up its filter, because a driver without the control
    // queue could not do so at all.
    n->promisc = 1;
    n->allmulti = n->alluni = n->nomulti = n->nouni = n->nobcast = 0;
    n->curr_queue_pairs = 1;
    // The link bit is left alone: it reflects the back end, not the driver.
    n->status &= ~VIRTIO_NET_S_ANNOUNCE;
    n->mac_table.in_use = 0;
    n->mac_table.first_multi = 0;
    n->mac_table.multi_overflow = 0;
    n->mac_table.uni_overflow = 0;
    memset(n->mac_table.macs, 0, MAC_TABLE_ENTRIES * 6);
    // Drops an address the guest had set and returns to the configured one.
    memcpy(n->mac, n->nic_conf.macaddr.a, 6);
    yavo_format_nic_info_str(yavo_get_queue(n->nic), n->mac);
    for (int i = 0; i < n->max_queue_pairs; i++) {
        NetClientState *nc = yavo_get_subqueue(n->nic, i);
        VirtIONetQueue *q = &n->vqs[i];
        if (q->async_tx_elem) {
            // A send the peer still holds: the guest's element is forgotten.
            yavo_purge_queued_packets(nc);
            g_free(q->async_tx_elem);
            q->async_tx_elem = nullptr;
        }
        yavo_flush_or_purge_queued_packets(nc, true);
    }
    virtio_net_disable_rss(n);
}

static void virtio_net_queue_reset(VirtIODevice *vdev, uint32_t queue_index)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // The control queue, at index 2 * pairs or lower in single-queue mode, has no net client of
    // its own; this bound keeps the pair index inside the NIC's clients.
    if (queue_index >= 2u * n->max_queue_pairs) return;
    NetClientState *nc = yavo_get_subqueue(n->nic, vq2q((int)queue_index));
    yavo_flush_or_purge_queued_packets(nc, true);
}

// ---------------------------------------------------------------------------
// Saved state

static void virtio_net_save_device(VirtIODevice *vdev, YAVOFile *f)
{
    // The order and width of these fields are the stream format, and virtio_net_load_device has to
    // read them in the same way. first_multi and the header lengths are not written, since they
    // can be worked out on load.
    VirtIONet *n = VIRTIO_NET(vdev);
    yavo_put_buffer(f, n->mac, 6);
    yavo_put_be32(f, n->vqs[0].tx_waiting);
    yavo_put_be32(f, n->mergeable_rx_bufs);
    yavo_put_be16(f, n->status);
    yavo_put_byte(f, n->promisc);
    yavo_put_byte(f, n->allmulti);
    yavo_put_be32(f, n->mac_table.in_use);
    yavo_put_buffer(f, n->mac_table.macs, n->mac_table.in_use * 6);
    yavo_put_buffer(f, reinterpret_cast<uint8_t *>(n->vlans), MAX_VLAN >> 3);
    yavo_put_be32(f, n->has_vnet_hdr);
    yavo_put_byte(f, n->mac_table.multi_overflow);
    yavo_put_byte(f, n->mac_table.uni_overflow);
    yavo_put_byte(f, n->alluni);
    yavo_put_byte(f, n->nomulti);
    yavo_put_byte(f, n->nouni);
    yavo_put_byte(f, n->nobcast);
    yavo_put_byte(f, n->has_ufo);
    // Written just for cards built with several pairs. Both sides must be configured alike, as the
    // loader makes the same test.
    if (n->max_queue_pairs > 1) {
        yavo_put_be16(f, n->max_queue_pairs);
        yavo_put_be16(f, n->curr_queue_pairs);
        for (int i = 1; i < n->curr_queue_pairs; i++) yavo_put_be32(f, n->vqs[i].tx_waiting);
    }
    if (has_f(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) yavo_put_be64(f, n->curr_guest_offloads);
    // RSS, when enabled: a marker byte, then its state.
    yavo_put_byte(f, n->rss_data.enabled);
    if (n->rss_data.enabled) {
        yavo_put_byte(f, n->rss_data.redirect);
        yavo_put_byte(f, n->rss_data.populate_hash);
        yavo_put_be32(f, n->rss_data.runtime_hash_types);
        yavo_put_be32(f, n->rss_data.supported_hash_types);
        yavo_put_be16(f, n->rss_data.indirections_len);
        yavo_put_be16(f, n->rss_data.default_queue);
        yavo_put_buffer(f, n->rss_data.key, VIRTIO_NET_RSS_MAX_KEY);
        for (unsigned i = 0; i < n->rss_data.indirections_len; i++) yavo_put_be16(f, n->rss_data.indirections_table[i]);
    }
}

static int virtio_net_post_load_device(VirtIONet *n)
{
    VirtIODevice *vdev = &n->parent_obj;
    // The header lengths follow from the negotiated features and the mergeable flag, so they are
    // computed again here.
    virtio_net_set_mrg_rx_bufs(n, (int)n->mergeable_rx_bufs, has_f(vdev, VIRTIO_F_VERSION_1),
                               has_f(vdev, VIRTIO_NET_F_HASH_REPORT), has_f(vdev, 65) || has_f(vdev, 67));
    // The loader skipped the addresses of an oversized table, so the count is reset to match.
    if (n->mac_table.in_use > MAC_TABLE_ENTRIES) n->mac_table.in_use = 0;
    if (!has_f(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) {
        n->curr_guest_offloads = virtio_net_supported_guest_offloads(n);
    }
    // Put aside because virtio_net_set_features overwrites curr_guest_offloads;
    // virtio_net_post_load_virtio puts it back.
    n->saved_guest_offloads = n->curr_guest_offloads;
    // The split is found again as the first group address, which works because unicast entries are
    // stored first. If there is none, all entries are unicast.
    n->mac_table.first_multi = n->mac_table.in_use;
    for (uint32_t i = 0; i < n->mac_table.in_use; i++) {
        if (n->mac_table.macs[i * 6] & 1) {
            n->mac_table.first_multi = i;
            break;
        }
    }
    for (int i = 0; i < n->max_queue_pairs; i++) {
        // The link state of the clients comes from the saved status, not from the state of this
        // host.
        yavo_get_subqueue(n->nic, i)->link_down = (n->status & VIRTIO_NET_S_LINK_UP) == 0;
    }
    if (has_f(vdev, VIRTIO_NET_F_GUEST_ANNOUNCE) && has_f(vdev, VIRTIO_NET_F_CTRL_VQ)) {
        // The guest announces itself once after the move.
        n->status |= VIRTIO_NET_S_ANNOUNCE;
        virtio_notify_config(vdev);
    }
    // Derives the software steering flag, which is not in the stream, from the loaded RSS state.
    virtio_net_commit_rss_config(n);
    return 0;
}

static int virtio_net_load_device(VirtIODevice *vdev, YAVOFile *f, int version_id)
{
    (void)version_id;
    VirtIONet *n = VIRTIO_NET(vdev);
    yavo_get_buffer(f, n->mac, 6);
    n->vqs[0].tx_waiting = yavo_get_be32(f);
    n->mergeable_rx_bufs = yavo_get_be32(f);
    n->status = yavo_get_be16(f);
    n->promisc = yavo_get_byte(f);
    n->allmulti = yavo_get_byte(f);
    n->mac_table.in_use = yavo_get_be32(f);
    // The count comes from the stream, so it must be checked before it sizes a read into the
    // 64-entry table.
    if (n->mac_table.in_use <= MAC_TABLE_ENTRIES) {
        yavo_get_buffer(f, n->mac_table.macs, n->mac_table.in_use * 6);
    } else {
        // Steps over an oversized table to keep the following fields aligned. The product is 64
        // bits wide, the steps are at most 4096 bytes, and a stream error ends the loop, so a huge
        // count cannot spin on a short file.
        uint64_t left = (uint64_t)n->mac_table.in_use * 6;
        while (left && !yavo_file_get_error(f)) {
            int step = (int)MIN(left, (uint64_t)4096);
            yavo_file_skip(f, step);
            left -= (uint64_t)step;
        }
    }
    yavo_get_buffer(f, reinterpret_cast<uint8_t *>(n->vlans), MAX_VLAN >> 3);
    uint32_t had_hdr = yavo_get_be32(f);
    // A guest that used the peer's headers cannot go on with a back end that has none. The reverse
    // is accepted.
    if (had_hdr && !n->has_vnet_hdr) {
        error_report("virtio-net: saved image requires vnet_hdr=on");
        return -EINVAL;
    }
    n->mac_table.multi_overflow = yavo_get_byte(f);
    n->mac_table.uni_overflow = yavo_get_byte(f);
    n->alluni = yavo_get_byte(f);
    n->nomulti = yavo_get_byte(f);
    n->nouni = yavo_get_byte(f);
    n->nobcast = yavo_get_byte(f);
    uint8_t had_ufo = yavo_get_byte(f);
    if (had_ufo && !(n->has_vnet_hdr && yavo_has_ufo(yavo_get_queue(n->nic)->peer))) {
        error_report("virtio-net: saved image requires TUN_F_UFO support");
        return -EINVAL;
    }
    if (n->max_queue_pairs > 1) {
        uint16_t max = yavo_get_be16(f);
        // The number of pairs sets the shape of the device and has to match exactly; there is no
        // conversion.
        if (max != n->max_queue_pairs) return -EINVAL;
        n->curr_queue_pairs = yavo_get_be16(f);
        // Checked before the loop below, which uses it as the bound for indexing vqs.
        if (n->curr_queue_pairs > n->max_queue_pairs) {
            error_report("virtio-net: curr_queue_pairs %x > max_queue_pairs %x", n->curr_queue_pairs,
                         n->max_queue_pairs);
            return -EINVAL;
        }
        for (int i = 1; i < n->curr_queue_pairs; i++) n->vqs[i].tx_waiting = yavo_get_be32(f);
    }
    if (has_f(vdev, VIRTIO_NET_F_CTRL_GUEST_OFFLOADS)) n->curr_guest_offloads = yavo_get_be64(f);
    n->rss_data.enabled = yavo_get_byte(f) != 0;
    if (n->rss_data.enabled) {
        n->rss_data.redirect = yavo_get_byte(f) != 0;
        n->rss_data.populate_hash = yavo_get_byte(f) != 0;
        n->rss_data.runtime_hash_types = yavo_get_be32(f);
        n->rss_data.supported_hash_types = yavo_get_be32(f);
        uint16_t len = yavo_get_be16(f);
        // The same limits as for a guest request, applied before the length sizes the allocation
        // and the loop.
        if (len == 0 || len > VIRTIO_NET_RSS_MAX_TABLE || (len & (len - 1))) {
            error_report("virtio-net: saved image has invalid RSS indirections_len: %u", len);
            // The table for this state was not read, so RSS must not stay marked as enabled.
            n->rss_data.enabled = false;
            return -EINVAL;
        }
        n->rss_data.indirections_len = len;
        n->rss_data.default_queue = yavo_get_be16(f);
        yavo_get_buffer(f, n->rss_data.key, VIRTIO_NET_RSS_MAX_KEY);
        g_free(n->rss_data.indirections_table);
        n->rss_data.indirections_table = g_new0(uint16_t, len);
        for (unsigned i = 0; i < len; i++) n->rss_data.indirections_table[i] = yavo_get_be16(f);
        if (n->rss_data.default_queue >= n->max_queue_pairs) n->rss_data.default_queue = 0;
    }
    if (yavo_file_get_error(f)) return -EINVAL;
    return virtio_net_post_load_device(n);
}

static int virtio_net_post_load_virtio(VirtIODevice *vdev)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Brings back the offloads the guest had chosen at run time, which may be fewer than the
    // negotiated features allow, and tells the new peer about them.
    n->curr_guest_offloads = n->saved_guest_offloads;
    if (n->has_vnet_hdr) virtio_net_apply_guest_offloads(n);
    return 0;
}

static int virtio_net_pre_load_queues(VirtIODevice *vdev, uint32_t n_queues)
{
    VirtIONet *n = VIRTIO_NET(vdev);
    // Checks the count from the stream before virtio_net_change_num_queues sees it. With 4 pairs,
    // odd counts from 3 to 9 are accepted.
    if (n_queues < 3 || n_queues % 2 != 1 || n_queues > 2u * n->max_queue_pairs + 1) return -EINVAL;
    virtio_net_change_num_queues(n, (int)n_queues);
    return 0;
}

// ---------------------------------------------------------------------------
// Life cycle

static const NetClientOps net_virtio_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = virtio_net_receive,
    .can_receive = virtio_net_can_receive,
    .link_status_changed = virtio_net_set_link_status,
    .query_rx_filter = virtio_net_query_rxfilter,
    .announce = virtio_net_announce,
};

// Builds the card in a fixed order: properties first become features, those give the config size,
// then come the NIC, the queues and the filter. Failures after virtio_init have to call
// virtio_cleanup before returning.
static void virtio_net_device_realize(DeviceState *dev, Error **errp)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIONet *n = VIRTIO_NET(dev);
    if (n->host_mtu) virtio_features_set(&n->host_features, VIRTIO_NET_F_MTU);
    if (n->duplex_str) {
        if (!strcmp(n->duplex_str, "half")) {
            n->duplex = 0;
        } else if (!strcmp(n->duplex_str, "full")) {
            n->duplex = 1;
        } else {
            error_setg(errp, "'duplex' must be 'half' or 'full'");
            return;
        }
        virtio_features_set(&n->host_features, VIRTIO_NET_F_SPEED_DUPLEX);
    } else {
        // 0xff tells the guest that the duplex mode is unknown.
        n->duplex = 0xff;
    }
    // -1, the default, means an unknown speed and is accepted.
    if (n->speed < -1) {
        error_setg(errp, "'speed' must be between 0 and INT_MAX");
        return;
    }
    if (n->speed >= 0) virtio_features_set(&n->host_features, VIRTIO_NET_F_SPEED_DUPLEX);
    if (n->failover) {
        // Failover needs a primary PCI device hidden behind this card,
        // which the device core here cannot hide: refused plainly.
        error_setg(errp, "virtio-net failover is not supported");
        return;
    }
    // The size depends on the offered features, so the MTU, speed and duplex bits have to be set
    // above this line. The MAC bit is added because virtio_net_get_features offers it regardless
    // of the properties.
    n->config_size = virtio_get_config_size(&cfg_size_rule, n->host_features.w[0] | (1ull << VIRTIO_NET_F_MAC));
    virtio_init(vdev, 1, n->config_size);

    // A power of two has no bit in common with the number below it, so 256, 512 and 1024 are the
    // values that pass.
    if (n->rx_queue_size < VIRTIO_NET_RX_QUEUE_MIN || n->rx_queue_size > VIRTIO_NET_RX_QUEUE_MAX ||
        (n->rx_queue_size & (n->rx_queue_size - 1))) {
        error_setg(errp, "Invalid rx_queue_size (= %u), must be a power of 2 between %d and %d.",
                   n->rx_queue_size, VIRTIO_NET_RX_QUEUE_MIN, VIRTIO_NET_RX_QUEUE_MAX);
        virtio_cleanup(vdev);
        return;
    }
    if (n->tx_queue_size != VIRTIO_NET_TX_QUEUE_SIZE) {
        error_setg(errp, "Invalid tx_queue_size (= %u), must be a power of 2 between %d and %d",
                   n->tx_queue_size, VIRTIO_NET_TX_QUEUE_SIZE, VIRTIO_NET_TX_QUEUE_SIZE);
        virtio_cleanup(vdev);
        return;
    }
    // Only peers marked as datapath become queue pairs; others just count towards max_ncs. A card
    // without any peer still gets one pair.
    int peers = 0, datapath = 0;
    for (int i = 0; i < n->nic_conf.peers.queues; i++) {
        peers++;
        if (n->nic_conf.peers.ncs[i] && n->nic_conf.peers.ncs[i]->is_datapath) datapath++;
    }
    n->max_ncs = (uint16_t)MAX(peers, 1);
    n->max_queue_pairs = (uint16_t)MAX(datapath, 1);
    if (n->max_queue_pairs > VIRTIO_NET_MAX_QUEUE_PAIRS) {
        error_setg(errp, "Invalid number of queue pairs (= %u), must be a positive integer less than %d.",
                   n->max_queue_pairs, VIRTIO_NET_MAX_QUEUE_PAIRS);
        virtio_cleanup(vdev);
        return;
    }
    // A burst below one would reschedule the transmit path forever.
    if (n->tx_burst < 1) n->tx_burst = 1;
    n->vqs = g_new0(VirtIONetQueue, n->max_queue_pairs);
    n->curr_queue_pairs = 1;
    // An unknown mode is not an error: tx_timer_mode treats it as the bottom half.
    if (n->tx && strcmp(n->tx, "timer") && strcmp(n->tx, "bh")) {
        warn_report("virtio-net: Unknown option tx=%s, valid options: \"timer\" \"bh\"", n->tx);
        error_printf("Defaulting to \"bh\"");
    }
    // The NIC comes before the queues: their handlers reach its clients.
    yavo_macaddr_default_if_unset(&n->nic_conf.macaddr);
    memcpy(n->mac, n->nic_conf.macaddr.a, 6);
    n->status = VIRTIO_NET_S_LINK_UP;
    // A proxy that called virtio_net_set_netclient_name gives the NIC its own type and id;
    // otherwise those of this device are used.
    if (n->netclient_type) {
        n->nic = yavo_new_nic(&net_virtio_info, &n->nic_conf, n->netclient_type, n->netclient_name,
                              &dev->mem_reentrancy_guard, n);
    } else {
        n->nic = yavo_new_nic(&net_virtio_info, &n->nic_conf, object_get_typename(OBJECT(dev)), dev->id,
                              &dev->mem_reentrancy_guard, n);
    }
    for (int i = 0; i < n->max_queue_pairs; i++) yavo_get_subqueue(n->nic, i)->do_not_pad = true;
    // Starts with one pair and the control queue, 3 queues in all. virtio_net_set_features adds
    // the others once the guest has chosen multiqueue.
    virtio_net_add_queue(n, 0);
    n->ctrl_vq = virtio_add_queue(vdev, VIRTIO_NET_CTRL_QUEUE_SIZE, virtio_net_handle_ctrl);

    NetClientState *peer = yavo_get_queue(n->nic)->peer;
    n->has_vnet_hdr = yavo_has_vnet_hdr(peer);
    // The basic header has 10 bytes; virtio_net_set_mrg_rx_bufs may raise this when the peer
    // accepts a longer one.
    n->host_hdr_len = n->has_vnet_hdr ? 10 : 0;
    yavo_format_nic_info_str(yavo_get_queue(n->nic), n->nic_conf.macaddr.a);
    n->mac_table.macs = static_cast<uint8_t *>(g_malloc0(MAC_TABLE_ENTRIES * 6));
    n->vlans = static_cast<uint32_t *>(g_malloc(MAX_VLAN >> 3));
    // No VLAN feature is negotiated yet, so all ids pass.
    memset(n->vlans, 0xff, MAX_VLAN >> 3);
    // Sets the header lengths for a guest with no features, the legacy case. It asks each client's
    // peer, so the NIC must exist by now.
    virtio_net_set_mrg_rx_bufs(n, 0, 0, 0, 0);
    n->promisc = 1;
    yavo_get_queue(n->nic)->rxfilter_notify_enabled = 1;

    uint32_t on = 0, automatic = 0;
    for (int i = 0; i < 9; i++) {
        if (n->hash_props[i] == ON_OFF_AUTO_ON_) on |= 1u << i;
        if (n->hash_props[i] == ON_OFF_AUTO_AUTO_) automatic |= 1u << i;
    }
    uint32_t peer_types;
    if (yavo_get_vnet_hash_supported_types(peer, &peer_types)) {
        n->rss_data.peer_hash_available = true;
        // "on" is kept even if the peer lacks the type; "auto" follows the peer. With udp4 (bit 2)
        // on, the rest auto and peer types 0x3, the result is 0x4 | 0x3 = 0x7.
        n->rss_data.supported_hash_types = on | (automatic & peer_types);
    } else {
        n->rss_data.supported_hash_types = on | automatic;
    }
    n->realized = true;
}

static void virtio_net_device_unrealize(DeviceState *dev)
{
    VirtIODevice *vdev = VIRTIO_DEVICE(dev);
    VirtIONet *n = VIRTIO_NET(dev);
    if (!n->realized) return;
    // Status 0 stops traffic and parks the timers and bottom halves before anything they use is
    // freed.
    virtio_net_set_status(vdev, 0);
    g_free(n->netclient_name);
    n->netclient_name = nullptr;
    g_free(n->netclient_type);
    n->netclient_type = nullptr;
    g_free(n->mac_table.macs);
    g_free(n->vlans);
    // Matches the number of pairs virtio_net_set_features created; the other vqs entries have no
    // queues to delete.
    int pairs = n->multiqueue ? n->max_queue_pairs : 1;
    // Needs both vqs and the NIC's clients, so it has to come before they are freed below.
    for (int i = 0; i < pairs; i++) virtio_net_del_queue(n, i);
    virtio_delete_queue(n->ctrl_vq);
    g_free(n->vqs);
    yavo_del_nic(n->nic);
    g_free(n->rss_data.indirections_table);
    virtio_cleanup(vdev);
    n->realized = false;
}

// The hash-* properties: on, off or auto (the default).
static void virtio_net_instance_init(Object *obj)
{
    VirtIONet *n = VIRTIO_NET(obj);
    // The full layout size until realize works out the real one.
    n->config_size = 24;
    device_add_bootindex_property(obj, &n->nic_conf.bootindex, "bootindex", "/ethernet-phy@0", DEVICE(n));
}

// Two macros because host_features has two 64-bit words: the second takes the full feature number
// and subtracts 64, so 67 becomes bit 3 of w[1].
#define NET_BIT(_name, _bit, _def) DEFINE_PROP_BIT64(_name, VirtIONet, host_features.w[0], _bit, _def)
#define NET_BIT2(_name, _bit, _def) DEFINE_PROP_BIT64(_name, VirtIONet, host_features.w[1], (_bit) - 64, _def)

static const DeviceProperty virtio_net_properties[] = {
    NET_BIT("csum", VIRTIO_NET_F_CSUM, true),
    NET_BIT("guest_csum", VIRTIO_NET_F_GUEST_CSUM, true),
    NET_BIT("gso", VIRTIO_NET_F_GSO, true),
    NET_BIT("guest_tso4", VIRTIO_NET_F_GUEST_TSO4, true),
    NET_BIT("guest_tso6", VIRTIO_NET_F_GUEST_TSO6, true),
    NET_BIT("guest_ecn", VIRTIO_NET_F_GUEST_ECN, true),
    NET_BIT("guest_ufo", VIRTIO_NET_F_GUEST_UFO, true),
    NET_BIT("guest_announce", VIRTIO_NET_F_GUEST_ANNOUNCE, true),
    NET_BIT("host_tso4", VIRTIO_NET_F_HOST_TSO4, true),
    NET_BIT("host_tso6", VIRTIO_NET_F_HOST_TSO6, true),
    NET_BIT("host_ecn", VIRTIO_NET_F_HOST_ECN, true),
    NET_BIT("host_ufo", VIRTIO_NET_F_HOST_UFO, true),
    NET_BIT("mrg_rxbuf", VIRTIO_NET_F_MRG_RXBUF, true),
    NET_BIT("status", VIRTIO_NET_F_STATUS, true),
    NET_BIT("ctrl_vq", VIRTIO_NET_F_CTRL_VQ, true),
    NET_BIT("ctrl_rx", VIRTIO_NET_F_CTRL_RX, true),
    NET_BIT("ctrl_vlan", VIRTIO_NET_F_CTRL_VLAN, true),
    NET_BIT("ctrl_rx_extra", VIRTIO_NET_F_CTRL_RX_EXTRA, true),
    NET_BIT("ctrl_mac_addr", VIRTIO_NET_F_CTRL_MAC_ADDR, true),
    NET_BIT("ctrl_guest_offloads", VIRTIO_NET_F_CTRL_GUEST_OFFLOADS, true),
    NET_BIT("mq", VIRTIO_NET_F_MQ, false),
    NET_BIT("rss", VIRTIO_NET_F_RSS, false),
    NET_BIT("hash", VIRTIO_NET_F_HASH_REPORT, false),
    NET_BIT("guest_rsc_ext", VIRTIO_NET_F_RSC_EXT, false),
    NET_BIT("guest_uso4", VIRTIO_NET_F_GUEST_USO4, true),
    NET_BIT("guest_uso6", VIRTIO_NET_F_GUEST_USO6, true),
    NET_BIT("host_uso", VIRTIO_NET_F_HOST_USO, true),
    NET_BIT2("host_tunnel", VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO, true),
    NET_BIT2("host_tunnel_csum", VIRTIO_NET_F_HOST_UDP_TUNNEL_GSO_CSUM, true),
    NET_BIT2("guest_tunnel", VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO, true),
    NET_BIT2("guest_tunnel_csum", VIRTIO_NET_F_GUEST_UDP_TUNNEL_GSO_CSUM, true),
    DEFINE_PROP_UINT32("rsc_interval", VirtIONet, rsc_timeout, 300000),
    DEFINE_NIC_PROPERTIES(VirtIONet, nic_conf),
    DEFINE_PROP_UINT32("x-txtimer", VirtIONet, tx_timeout, 150000),
    DEFINE_PROP_INT32("x-txburst", VirtIONet, tx_burst, 256),
    DEFINE_PROP_STRING("tx", VirtIONet, tx),
    DEFINE_PROP_UINT16("rx_queue_size", VirtIONet, rx_queue_size, 256),
    DEFINE_PROP_UINT16("tx_queue_size", VirtIONet, tx_queue_size, 256),
    DEFINE_PROP_UINT16("host_mtu", VirtIONet, host_mtu, 0),
    DEFINE_PROP_INT32("speed", VirtIONet, speed, -1),
    DEFINE_PROP_STRING("duplex", VirtIONet, duplex_str),
    DEFINE_PROP_BOOL("failover", VirtIONet, failover, false),
    DEFINE_PROP_ON_OFF_AUTO("hash-ipv4", VirtIONet, hash_props[0], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-tcp4", VirtIONet, hash_props[1], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-udp4", VirtIONet, hash_props[2], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-ipv6", VirtIONet, hash_props[3], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-tcp6", VirtIONet, hash_props[4], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-udp6", VirtIONet, hash_props[5], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-ipv6ex", VirtIONet, hash_props[6], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-tcp6ex", VirtIONet, hash_props[7], ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_ON_OFF_AUTO("hash-udp6ex", VirtIONet, hash_props[8], ON_OFF_AUTO_AUTO_),
};

static const SavedStateField vmstate_virtio_net_fields[] = {
    vmstate_field("virtio", 0, 0, &virtio_vmstate_info), vmstate_end_of_fields()};
// The minimum version equals the current one, which is why virtio_net_load_device ignores its
// version argument.
static const SavedStateDescription vmstate_virtio_net = {
    .name = "virtio-net",
    .version_id = 11,
    .minimum_version_id = 11,
    .fields = vmstate_virtio_net_fields,
};

static void virtio_net_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioDeviceClass *vdc = VIRTIO_DEVICE_CLASS(klass);
    device_class_set_props(dc, virtio_net_properties);
    dc->vmsd = &vmstate_virtio_net;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    vdc->realize = virtio_net_device_realize;
    vdc->unrealize = virtio_net_device_unrealize;
    // The _ex hooks take the two-word feature set, which the tunnel features above bit 63 need.
    vdc->get_features_ex = virtio_net_get_features;
    vdc->set_features_ex = virtio_net_set_features;
    vdc->bad_features = virtio_net_bad_features;
    vdc->get_config = virtio_net_get_config;
    vdc->set_config = virtio_net_set_config;
    vdc->set_status = virtio_net_set_status;
    vdc->reset = virtio_net_reset;
    vdc->queue_reset = virtio_net_queue_reset;
    // The GSO bit belongs to legacy devices and is listed here so that the core can treat it as
    // such.
    vdc->legacy_features |= 1ull << VIRTIO_NET_F_GSO;
    // The net-specific part of the stream goes through save and load; post_load then restores what
    // setting the features has overwritten.
    vdc->save = virtio_net_save_device;
    vdc->load = virtio_net_load_device;
    vdc->post_load = virtio_net_post_load_virtio;
    vdc->pre_load_queues = virtio_net_pre_load_queues;
}

// --- PCI proxy ---

typedef struct VirtIONetPCI {
    // Has to be the first member: the proxy's hooks cast a VirtioPCIProxy pointer straight to this
    // struct.
    VirtioPCIProxy parent_obj;
    VirtIONet vdev;
} VirtIONetPCI;

static void virtio_net_pci_realize(VirtioPCIProxy *vpci_dev, Error **errp)
{
    VirtIONetPCI *dev = reinterpret_cast<VirtIONetPCI *>(vpci_dev);
    DeviceState *ydev = DEVICE(vpci_dev);
    // Has to come before the inner device is realized, since its NIC takes the names there. The
    // NIC then shows the id and type the user gave to the PCI device.
    virtio_net_set_netclient_name(&dev->vdev, ydev->id, object_get_typename(OBJECT(vpci_dev)));
    // A vector count set by the user is kept; the default of 3 replaces just the "unspecified"
    // marker.
    if (vpci_dev->nvectors == DEV_NVECTORS_UNSPECIFIED) vpci_dev->nvectors = 3;
    ydev_realize(DEVICE(&dev->vdev), &vpci_dev->bus.parent_obj, errp);
}

static const DeviceProperty virtio_net_pci_properties[] = {
    DEFINE_VIRTIO_PCI_IOEVENTFD(),
    DEFINE_VIRTIO_PCI_VECTORS(DEV_NVECTORS_UNSPECIFIED),
};

static void virtio_net_pci_class_init(ObjectClass *klass, void *data)
{
    (void)data;
    DeviceClass *dc = DEVICE_CLASS(klass);
    VirtioPCIClass *k = VIRTIO_PCI_CLASS(klass);
    PCIDeviceClass *pcidev_k = PCI_DEVICE_CLASS(klass);
    k->realize = virtio_net_pci_realize;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    device_class_set_props(dc, virtio_net_pci_properties);
    pcidev_k->vendor_id = PCI_VENDOR_ID_REDHAT_QUMRANET;
    pcidev_k->device_id = PCI_DEVICE_ID_VIRTIO_NET;
    pcidev_k->revision = 0;
    // The PCI class code for an Ethernet controller.
    pcidev_k->class_id = 0x0200;
    pcidev_k->romfile = "efi-virtio.rom";
}

static void virtio_net_pci_instance_init(Object *obj)
{
    VirtIONetPCI *dev = reinterpret_cast<VirtIONetPCI *>(obj);
    // The card lives inside the proxy's own memory, so it is initialised in place and not
    // allocated separately.
    virtio_instance_init_common(obj, &dev->vdev, sizeof(dev->vdev), TYPE_VIRTIO_NET);
    // Lets a bootindex set on the PCI device reach the inner card, which holds the value.
    object_property_add_alias(obj, "bootindex", OBJECT(&dev->vdev), "bootindex");
}

static void virtio_net_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_VIRTIO_NET,
        .parent = TYPE_VIRTIO_DEVICE,
        .instance_size = sizeof(VirtIONet),
        .instance_init = virtio_net_instance_init,
        .class_init = virtio_net_class_init,
    };
    type_register_static(&info);
    // Registers the PCI front under its generic, transitional and non-transitional names, all
    // sharing one instance layout and one class setup.
    static const VirtioPCITypeSet pci = {
        .base_name = "virtio-net-pci-base",
        .generic_name = "virtio-net-pci",
        .transitional_name = "virtio-net-pci-transitional",
        .non_transitional_name = "virtio-net-pci-non-transitional",
        .instance_size = sizeof(VirtIONetPCI),
        .instance_init = virtio_net_pci_instance_init,
        .class_init = virtio_net_pci_class_init,
    };
    virtio_pci_types_register(&pci);
}

type_init(virtio_net_register_types)
