// "rocker": the switch's register window (test registers, test DMA, port
// enable and link bits, switch id), MSI-X, and its descriptor rings with
// the command ring's consumer. Every ring owns one bounce buffer, grown to
// the largest buffer the guest names on it (at most 64 KiB: descriptor
// sizes are 16-bit), so a guest makes the engine hold at most one such
// buffer per ring whatever the ring size. Results are never written beyond
// the buffer size of the descriptor they complete. Forwarding is the
// OF-DPA world's (rocker_of_dpa.cpp): frames from enabled ports go to it,
// and it sends them out of ports or up through the receive rings.
#include "hw/net/rocker.h"

#include <string.h>

#include <vector>

#include <glib.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/net/rocker_int.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/net.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "monitor/monitor.h"
#include "yapi/yapi-commands-rocker.h"
#include "yobject/yobject.h"

namespace {

// Byte offsets in the 8192-byte register window. In 32-bit accesses a 64-bit register is split,
// with its high half at offset + 4. From ROCKER_DMA_DESC_BASE on, every ring has a 32-byte block
// of its own, which ring_reg decodes.
enum {
    ROCKER_TEST_REG = 0x10, ROCKER_TEST_REG64 = 0x18, ROCKER_TEST_IRQ = 0x20, ROCKER_TEST_DMA_ADDR = 0x28,
    ROCKER_TEST_DMA_SIZE = 0x30, ROCKER_TEST_DMA_CTRL = 0x34, ROCKER_CONTROL = 0x300, ROCKER_PORT_PHYS_COUNT = 0x304,
    ROCKER_PORT_PHYS_LINK_STATUS = 0x310, ROCKER_PORT_PHYS_ENABLE = 0x318, ROCKER_SWITCH_ID = 0x320,
    ROCKER_DMA_DESC_BASE = 0x1000,
};
// Offsets inside one ring's register block. DESC_CTRL has no case in read32 and so reads as 0.
enum { DESC_ADDR = 0x00, DESC_SIZE = 0x08, DESC_HEAD = 0x0c, DESC_TAIL = 0x10, DESC_CTRL = 0x14, DESC_CREDITS = 0x18 };
enum { TEST_DMA_CLEAR = 1, TEST_DMA_FILL = 2, TEST_DMA_INVERT = 4 };
// The first four MSI-X vectors are fixed. Ring i from 2 on uses vector i + 2, so port 1's transmit
// ring has vector 4 and its receive ring vector 5.
enum { MSIX_VEC_CMD = 0, MSIX_VEC_EVENT = 1, MSIX_VEC_TEST = 2, MSIX_VEC_RESERVED0 = 3 };
enum { TLV_CMD_TYPE = ROCKER_TLV_CMD_TYPE, TLV_CMD_INFO = ROCKER_TLV_CMD_INFO };
enum { CMD_GET_PORT_SETTINGS = 1, CMD_SET_PORT_SETTINGS = 2, CMD_OF_DPA_FIRST = 3, CMD_OF_DPA_LAST = 10 };
enum { TLV_PORT_PPORT = 1, TLV_PORT_SPEED, TLV_PORT_DUPLEX, TLV_PORT_AUTONEG, TLV_PORT_MACADDR, TLV_PORT_MODE,
       TLV_PORT_LEARNING, TLV_PORT_NAME, TLV_PORT_MAX = TLV_PORT_NAME };
enum { TLV_EVENT_TYPE = 1, TLV_EVENT_INFO = 2 };
enum { EVENT_LINK_CHANGED = 1, EVENT_MAC_VLAN_SEEN = 2 };
enum { TLV_EVENT_LINK_PPORT = 1, TLV_EVENT_LINK_UP = 2 };
enum { TLV_EVENT_MAC_VLAN_PPORT = 1, TLV_EVENT_MAC_VLAN_MAC, TLV_EVENT_MAC_VLAN_VLAN_ID };
constexpr uint8_t kWorldOfDpa = ROCKER_WORLD_TYPE_OF_DPA;
enum { TLV_RX_FLAGS = 1, TLV_RX_CSUM, TLV_RX_FRAG_ADDR, TLV_RX_FRAG_MAX_LEN, TLV_RX_FRAG_LEN, TLV_RX_MAX = TLV_RX_FRAG_LEN };
constexpr uint16_t kRxFlagFwdOffload = 0x100;
// The room rx_produce needs for its five result records. Each has an 8-byte header and a payload
// of 2 or 8 bytes, padded to 16 bytes in total, so 5 * 16 = 80. Adding a record there means
// raising this.
constexpr uint32_t kRxResultSize = 80;
enum { TLV_TX_OFFLOAD = 1, TLV_TX_L3_CSUM_OFF, TLV_TX_TSO_MSS, TLV_TX_TSO_HDR_LEN, TLV_TX_FRAGS, TLV_TX_MAX = TLV_TX_FRAGS };
enum { TLV_TX_FRAG = 1 };
enum { TLV_TX_FRAG_ADDR = 1, TLV_TX_FRAG_LEN = 2 };
enum { TX_OFFLOAD_L3_CSUM = 3, TX_OFFLOAD_TSO = 4 };
constexpr int kTxFragsMax = 16;
// The limit keeps three things in range: Rocker::fp_port has 62 slots, the port bit masks use bits
// 1 to 62 of a 64-bit word, and 2 * 62 + 2 = 126 rings fit the 7-bit ring number in ring_reg.
constexpr int kMaxPorts = 62;
constexpr int kNameMax = 9;
// Size of a descriptor in guest memory, and also of a ring's register block. In a descriptor,
// bytes 0-7 hold the buffer address, 16-17 the buffer size, 18-19 the length of the records in it,
// and 30-31 the completion status.
constexpr uint32_t kDescSize = 32;
// Set in the status word of a completed descriptor; the bits below it carry the positive error
// code, or 0.
constexpr uint32_t kDescComp = 0x8000;

// One front-panel port. pport is index + 1, because port numbers start at 1 in registers, commands
// and events. The NIC holds a pointer to this struct as its opaque value, so the NIC must go
// before the struct is freed.
struct FpPort {
    Rocker *r;
    uint32_t index, pport;
    char *name;
    bool enabled;
    uint32_t speed;
    uint8_t duplex, autoneg, learning;
    NICConfig conf;
    NICState *nic;
};

struct DescRing;
// Handles one descriptor and returns 0 or a negative ROCKER_E code. The caller, ring_set_head,
// posts the descriptor with that status, so a consumer must not post it itself.
typedef int (*RingConsumer)(Rocker *r, DescRing *ring, uint8_t *desc);

// A descriptor ring in guest memory. The driver moves head, the device moves tail, and head ==
// tail means the device has nothing to work on. credits counts completions the driver has not yet
// handed back. A ring without a consumer is filled by the device: ring 1 with events, the odd
// rings above it with received frames.
struct DescRing {
    Rocker *r;
    uint64_t base_addr;
    uint32_t size, head, tail, ctrl, credits;
    unsigned index;
    RingConsumer consume;
    unsigned msix_vector;
    uint8_t *buf;       // the bounce buffer
    // Only grows, in ring_read_buf, and survives ring_reset, so a driver restarting its rings does
    // not cause a new allocation.
    uint32_t buf_size;
};

}  // namespace

// Device state. PCIDevice comes first because ROCKER() is a plain cast between the two pointers.
// The switch owns its rings, ports and world, and next links it into g_switches once realize has
// succeeded.
struct Rocker {
    PCIDevice parent_obj;
    MemoryRegion mmio, msix_bar;
    char *name;
    char *world_name;
    uint32_t fp_ports;
    MACAddr fp_start_macaddr;
    NICPeers *fp_ports_peers;
    FpPort *fp_port[62];
    uint64_t switch_id;
    uint32_t test_reg;
    uint64_t test_reg64;
    uint64_t test_dma_addr;
    uint32_t test_dma_size;
    uint64_t lower32;  // the split-write latch
    int num_rings;
    DescRing *rings;
    World *world;  // the OF-DPA world, every port's world
    Rocker *next;
};

// Names the descriptor a command came in on, so that a world can answer through rocker_cmd_result
// without knowing the ring types. cmd_consume builds it on its stack, so it is valid only until
// the world's cmd returns.
struct RockerCmdDesc {
    DescRing *ring;
    uint8_t *desc;
};

namespace {

// Head of the list of realized switches, linked through Rocker::next. rocker_find searches it to
// keep names unique and to serve the monitor queries.
Rocker *g_switches;
int g_default_macs;  // switches that took the default first MAC

Rocker *ROCKER(void *obj) { return (Rocker *)obj; }

// Four fixed vectors plus two per port, one for each of its rings. With 62 ports this gives 128.
unsigned vector_count(const Rocker *r) { return 4 + 2 * r->fp_ports; }

// Vectors beyond the table are ignored. The check matters because the test interrupt register
// passes the guest's value straight in.
void msix_raise(Rocker *r, unsigned vector)
{
    if (vector < vector_count(r)) msix_notify(&r->parent_obj, vector);
}

uint16_t le16(const uint8_t *p) { return rocker_le16(p); }
uint32_t le32(const uint8_t *p) { return rocker_le32(p); }
uint64_t le64(const uint8_t *p) { return rocker_le64(p); }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

using Tlv = RockerTlv;
const uint8_t *tlv_data(const Tlv &t) { return rocker_tlv_data(t); }
uint32_t tlv_payload(const Tlv &t) { return rocker_tlv_payload(t); }
uint64_t tlv_uint(const Tlv &t, uint32_t width) { return rocker_tlv_uint(t, width); }
size_t tlv_put(std::vector<uint8_t> &out, uint32_t type, const void *payload, uint32_t len)
{
    return rocker_tlv_put(out, type, payload, len);
}
size_t tlv_put_uint(std::vector<uint8_t> &out, uint32_t type, uint64_t v, uint32_t width)
{
    return rocker_tlv_put_uint(out, type, v, width);
}
void tlv_nest_end(std::vector<uint8_t> &out, size_t at) { rocker_tlv_nest_end(out, at); }
void tlv_parse(Tlv *tb, int maxtype, const uint8_t *buf, uint32_t len) { rocker_tlv_parse(tb, maxtype, buf, len); }

// --- rings ------------------------------------------------------------

void ring_reset(DescRing *ring)
{
    // A zero base address makes the ring inert: head_ok, ring_fetch and ring_post all refuse it
    // until the driver sets a new one. The consumer, vector, index and bounce buffer stay as
    // realize and earlier use left them.
    ring->base_addr = 0;
    ring->size = ring->head = ring->tail = ring->ctrl = ring->credits = 0;
}

// Accepts powers of two from 2 to 65536 and leaves the ring untouched otherwise. A new size
// empties the ring, since old indexes could lie outside it; the base address and credits keep
// their values.
bool ring_set_size(DescRing *ring, uint32_t size)
{
    if (size < 2 || size > 65536 || (size & (size - 1))) return false;
    ring->size = size;
    ring->head = ring->tail = 0;
    return true;
}

// Whether the head may move to N: never into the slots the device owns.
bool head_ok(const DescRing *ring, uint32_t n)
{
    if (!ring->base_addr || n >= ring->size) return false;
    // The device owns the slots from tail up to head, wrapping at the end. With size 8, head 5 and
    // tail 2, slots 2-4 are pending, so 2, 3 and 4 are refused while 5, 6, 7, 0 and 1 pass. With
    // head 2 and tail 5 only 2, 3 and 4 pass. An empty ring takes any index below size.
    uint32_t h = ring->head, t = ring->tail;
    if (h < t && (n >= t || n < h)) return false;
    if (h > t && n >= t && n < h) return false;
    return true;
}

// Completes the descriptor at the tail with STATUS (0 or negative); true
// when the ring had no credits before.
bool ring_post(DescRing *ring, uint8_t *desc, int status)
{
    if (ring->head == ring->tail || !ring->base_addr) return false;
    // The status is stored as a positive code under the completion bit, so success gives 0x8000.
    // The whole descriptor is written back, which also publishes the result length that
    // ring_write_result put into bytes 18-19.
    put16(desc + 30, (uint16_t)(kDescComp | (uint16_t)(-status)));
    nic_dma_write(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
    ring->tail = (ring->tail + 1) % ring->size;
    // Only the step from 0 to 1 credit asks for an interrupt. Later completions stay silent until
    // the driver returns credits, and ring_return_credits then raises the vector again if some are
    // left.
    return ring->credits++ == 0;
}

// Reads LEN bytes of the descriptor's buffer into the ring's bounce
// buffer; null when the descriptor names no buffer.
uint8_t *ring_read_buf(DescRing *ring, const uint8_t *desc, uint32_t len)
{
    uint16_t size = le16(desc + 16);
    if (size == 0) return nullptr;
    // The driver's record length may exceed its buffer size; the read stops at the buffer size.
    if (len > size) len = size;
    if (size > ring->buf_size) {
        ring->buf = (uint8_t *)g_realloc(ring->buf, size);
        ring->buf_size = size;
    }
    // Clears what an earlier descriptor left behind. When len is shorter than size, the tail of
    // the buffer reads as zeros. The returned pointer belongs to the ring and holds until the next
    // call on the same ring.
    memset(ring->buf, 0, size);
    nic_dma_read(&ring->r->parent_obj, le64(desc), ring->buf, len);
    return ring->buf;
}

// Reads the descriptor at the tail for the device to fill; false when the
// driver gave none.
bool ring_fetch(DescRing *ring, uint8_t *desc)
{
    // Nothing to fill when the driver has offered no slot or no base address. The tail does not
    // move here; the caller must follow with ring_post, or the next fetch returns the same
    // descriptor.
    if (ring->head == ring->tail || !ring->base_addr) return false;
    memset(desc, 0, kDescSize);
    nic_dma_read(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
    return true;
}

// Writes a result into the descriptor's buffer, never beyond its size.
int ring_write_result(DescRing *ring, uint8_t *desc, const std::vector<uint8_t> &res)
{
    // An oversized result writes nothing and leaves the length field alone; the caller posts the
    // returned error as the status.
    if (res.size() > le16(desc + 16)) return -ROCKER_EMSGSIZE;
    // This changes only the local copy of the descriptor. The guest sees the length when ring_post
    // writes the descriptor back, after the result data is in its buffer.
    put16(desc + 18, (uint16_t)res.size());
    nic_dma_write(&ring->r->parent_obj, le64(desc), res.data(), res.size());
    return 0;
}

// The doorbell. A refused index changes nothing. On a ring with a consumer, every descriptor up to
// the new head is handled before the register write returns, so a driver finds its commands and
// transmits completed right after it. On the other rings this only offers buffers.
void ring_set_head(DescRing *ring, uint32_t n)
{
    if (!head_ok(ring, n)) return;
    ring->head = n;
    if (!ring->consume) return;
    // Collects the interrupt request over the whole batch, so several descriptors completed by one
    // head write raise the vector at most once.
    bool primed = false;
    while (ring->tail != ring->head) {
        uint8_t desc[kDescSize] = {};
        nic_dma_read(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
        int status = ring->consume(ring->r, ring, desc);
        primed |= ring_post(ring, desc, status);
    }
    if (primed) msix_raise(ring->r, ring->msix_vector);
}

// The driver acknowledges C completions. With 5 credits, returning 3 leaves 2 and raises the
// vector again, since those 2 are still unseen. Returning more than there are clamps to 0 without
// an interrupt.
void ring_return_credits(DescRing *ring, uint32_t c)
{
    if (c > ring->credits) {
        ring->credits = 0;
        return;
    }
    ring->credits -= c;
    if (ring->credits) msix_raise(ring->r, ring->msix_vector);
}

// --- commands ---------------------------------------------------------

// --- ports and events -------------------------------------------------

FpPort *port_of(Rocker *r, uint32_t pport) { return pport >= 1 && pport <= r->fp_ports ? r->fp_port[pport - 1] : nullptr; }

bool link_up(const FpPort *port) { return !yavo_get_queue(port->nic)->link_down; }

// Posts an event on ring 1; -ROCKER_ENOBUFS when the driver gave no
// descriptor (the event is lost).
int event_post(Rocker *r, const std::vector<uint8_t> &ev)
{
    DescRing *ring = &r->rings[1];
    uint8_t desc[kDescSize];
    if (!ring_fetch(ring, desc)) return -ROCKER_ENOBUFS;
    // A descriptor without a buffer is still completed, with an error status, so that it does not
    // block the events after it.
    int status = le16(desc + 16) ? ring_write_result(ring, desc, ev) : -ROCKER_ENOMEM;
    if (ring_post(ring, desc, status)) msix_raise(r, MSIX_VEC_EVENT);
    return status;
}

// Builds a type record followed by a nested info record. The nest is opened as an empty record and
// its length is patched once the port number and link state have been appended.
int event_link_changed(Rocker *r, uint32_t pport, bool up)
{
    std::vector<uint8_t> ev;
    tlv_put_uint(ev, TLV_EVENT_TYPE, EVENT_LINK_CHANGED, 4);
    size_t nest = tlv_put(ev, TLV_EVENT_INFO, nullptr, 0);
    tlv_put_uint(ev, TLV_EVENT_LINK_PPORT, pport, 4);
    tlv_put_uint(ev, TLV_EVENT_LINK_UP, up, 1);
    tlv_nest_end(ev, nest);
    return event_post(r, ev);
}

// Reached both from the net layer, through port_nic_ops, and from port_set_link. The event reports
// the link state as it is now, so the flag must be updated before the call.
void port_link_status_changed(NetClientState *nc)
{
    FpPort *port = (FpPort *)yavo_get_nic_opaque(nc);
    event_link_changed(port->r, port->pport, !nc->link_down);
}

void port_set_link(FpPort *port, bool up)
{
    NetClientState *nc = yavo_get_queue(port->nic);
    // Setting the state a port already has is silent, so the driver gets a link event only for a
    // real change.
    if (!nc->link_down == up) return;
    nc->link_down = !up;
    port_link_status_changed(nc);
}

// The link comes up, and its event is posted, before the port starts to accept or send frames.
// port_disable runs the two steps the other way round, so the port has stopped carrying frames
// when the link goes down.
void port_enable(FpPort *port)
{
    port_set_link(port, true);
    port->enabled = true;
}

void port_disable(FpPort *port)
{
    port->enabled = false;
    port_set_link(port, false);
}

// Needs a live NIC and allocated rings: disabling a port whose link is up posts an event on ring
// 1. With no descriptor there the event is simply lost.
void port_reset(FpPort *port)
{
    port_disable(port);
    port->speed = 10000;
    port->duplex = 1;
    port->autoneg = 0;
}

// A frame from a port's back end: a disabled port refuses it, an enabled
// one hands it to its world, which consumes it.
ssize_t port_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    FpPort *port = (FpPort *)yavo_get_nic_opaque(nc);
    World *w = port->r->world;
    if (!port->enabled) return -1;
    // Without a world, or without an ingress handler in it, the frame is refused in the same way
    // as on a disabled port.
    if (!w || !w->ops->ig) return -1;
    return w->ops->ig(w, port->pport, iov, iovcnt);
}

// Wraps the flat buffer in a single iovec, so that both receive paths share the same checks.
ssize_t port_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    struct iovec iov = {(void *)buf, size};
    return port_receive_iov(nc, &iov, 1);
}

void port_cleanup(NetClientState *) {}

const NetClientOps port_nic_ops = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = port_receive,
    .receive_iov = port_receive_iov,
    .cleanup = port_cleanup,
    .link_status_changed = port_link_status_changed,
};

// Sends FRAME out of port PPORT when the port is enabled.
int port_egress(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt)
{
    FpPort *port = port_of(r, pport);
    if (!port) return -ROCKER_EINVAL;
    // A disabled port swallows the frame and still returns 0, so the sender sees success. Only an
    // unknown port number is an error.
    if (port->enabled) yavo_sendv_packet(yavo_get_queue(port->nic), iov, iovcnt);
    return 0;
}

// Transmit ring 2p: one frame gathered from at most 16 fragments.
int tx_consume(Rocker *r, DescRing *ring, uint8_t *desc)
{
    uint32_t len = le16(desc + 18);
    uint8_t *buf = ring_read_buf(ring, desc, len);
    if (!buf) return -ROCKER_ENXIO;
    Tlv tb[TLV_TX_MAX + 1];
    // Parses no further than the buffer size, matching the clamp in ring_read_buf; the bounce
    // buffer is not guaranteed to reach beyond that.
    tlv_parse(tb, TLV_TX_MAX, buf, len > le16(desc + 16) ? le16(desc + 16) : len);
    // Transmit rings are even and start at 2: ring 2 gives port 1, and ring 4 gives (4 - 2) / 2 +
    // 1 = 2.
    uint32_t pport = (ring->index - 2) / 2 + 1;
    if (!tb[TLV_TX_FRAGS].p || !port_of(r, pport)) return -ROCKER_EINVAL;
    // An offload request must bring the fields it depends on. Complete requests are only logged
    // below, and the frame goes out as the driver supplied it.
    if (tb[TLV_TX_OFFLOAD].p) {
        uint64_t offload = tlv_uint(tb[TLV_TX_OFFLOAD], 1);
        if (offload == TX_OFFLOAD_L3_CSUM && !tb[TLV_TX_L3_CSUM_OFF].p) return -ROCKER_EINVAL;
        if (offload == TX_OFFLOAD_TSO && (!tb[TLV_TX_TSO_MSS].p || !tb[TLV_TX_TSO_HDR_LEN].p)) return -ROCKER_EINVAL;
    }
    if (tb[TLV_TX_L3_CSUM_OFF].p) {
        yavo_log_mask(LOG_UNIMP, "rocker %s: L3 not implemented (cksum off: %u)\n", "tx_consume",
                      (unsigned)tlv_uint(tb[TLV_TX_L3_CSUM_OFF], 2));
    }
    if (tb[TLV_TX_TSO_MSS].p) {
        yavo_log_mask(LOG_UNIMP, "rocker %s: TSO not implemented (MSS: %u)\n", "tx_consume",
                      (unsigned)tlv_uint(tb[TLV_TX_TSO_MSS], 2));
    }
    if (tb[TLV_TX_TSO_HDR_LEN].p) {
        yavo_log_mask(LOG_UNIMP, "rocker %s: TSO not implemented (hdr length: %u)\n", "tx_consume",
                      (unsigned)tlv_uint(tb[TLV_TX_TSO_HDR_LEN], 2));
    }
    struct iovec iov[kTxFragsMax] = {};
    int n = 0, status = 0;
    bool send = true;
    uint32_t off = 0;
    Tlv frag;
    while (rocker_tlv_next(tb[TLV_TX_FRAGS], &off, &frag)) {
        // A 17th fragment would overrun iov. The frame is then dropped whole rather than sent cut
        // short, and status stays 0, so the descriptor completes without an error.
        if (n == kTxFragsMax) {
            send = false;
            break;
        }
        // Entry 0 is unused, as record types start at 1; the parser needs maxtype + 1 entries.
        Tlv ftb[3];
        tlv_parse(ftb, 2, tlv_data(frag), tlv_payload(frag));
        if (le32(frag.p) != TLV_TX_FRAG || !ftb[TLV_TX_FRAG_ADDR].p || !ftb[TLV_TX_FRAG_LEN].p) {
            status = -ROCKER_EINVAL;
            break;
        }
        uint32_t flen = (uint32_t)tlv_uint(ftb[TLV_TX_FRAG_LEN], 2);
        // g_malloc0 returns null for a size of 0, so an empty fragment gets one byte and keeps a
        // non-null base. n rises only after the allocation, which lets the loop at the end free
        // exactly what was allocated.
        iov[n].iov_base = g_malloc0(flen ? flen : 1);
        iov[n].iov_len = flen;
        nic_dma_read(&r->parent_obj, tlv_uint(ftb[TLV_TX_FRAG_ADDR], 8), iov[n].iov_base, flen);
        n++;
    }
    // Any malformed fragment stops the whole frame. All paths out of the loop come through here,
    // so the copies are freed whether or not the frame was sent.
    if (status == 0 && send) status = port_egress(r, pport, iov, n);
    for (int i = 0; i < n; i++) g_free(iov[i].iov_base);
    return status;
}

// Looks up the port named in the request and writes its settings over the request's own guest
// buffer. A buffer too small for the reply gives -ROCKER_EMSGSIZE from ring_write_result, with
// nothing written.
int get_port_settings(Rocker *r, DescRing *ring, uint8_t *desc, const Tlv &info)
{
    Tlv tb[TLV_PORT_MAX + 1];
    tlv_parse(tb, TLV_PORT_MAX, tlv_data(info), tlv_payload(info));
    FpPort *port = tb[TLV_PORT_PPORT].p ? port_of(r, (uint32_t)tlv_uint(tb[TLV_PORT_PPORT], 4)) : nullptr;
    if (!port) return -ROCKER_EINVAL;
    std::vector<uint8_t> res;
    // The settings are nested in an info record, the shape the request itself has. The offset kept
    // here lets tlv_nest_end fill in the length after the last field.
    size_t nest = tlv_put(res, TLV_CMD_INFO, nullptr, 0);
    tlv_put_uint(res, TLV_PORT_PPORT, port->pport, 4);
    tlv_put_uint(res, TLV_PORT_SPEED, port->speed, 4);
    tlv_put_uint(res, TLV_PORT_DUPLEX, port->duplex, 1);
    tlv_put_uint(res, TLV_PORT_AUTONEG, port->autoneg, 1);
    tlv_put(res, TLV_PORT_MACADDR, port->conf.macaddr.a, 6);
    tlv_put_uint(res, TLV_PORT_MODE, kWorldOfDpa, 1);
    tlv_put_uint(res, TLV_PORT_LEARNING, port->learning, 1);
    tlv_put(res, TLV_PORT_NAME, port->name, (uint32_t)strlen(port->name));
    tlv_nest_end(res, nest);
    return ring_write_result(ring, desc, res);
}

int set_port_settings(Rocker *r, const Tlv &info)
{
    Tlv tb[TLV_PORT_MAX + 1];
    tlv_parse(tb, TLV_PORT_MAX, tlv_data(info), tlv_payload(info));
    FpPort *port = tb[TLV_PORT_PPORT].p ? port_of(r, (uint32_t)tlv_uint(tb[TLV_PORT_PPORT], 4)) : nullptr;
    if (!port) return -ROCKER_EINVAL;
    // Speed, duplex and autoneg change together or not at all; a request with just one or two of
    // them leaves all three as they were.
    if (tb[TLV_PORT_SPEED].p && tb[TLV_PORT_DUPLEX].p && tb[TLV_PORT_AUTONEG].p) {
        port->speed = (uint32_t)tlv_uint(tb[TLV_PORT_SPEED], 4);
        port->duplex = (uint8_t)tlv_uint(tb[TLV_PORT_DUPLEX], 1);
        port->autoneg = (uint8_t)tlv_uint(tb[TLV_PORT_AUTONEG], 1);
    }
    if (tb[TLV_PORT_MACADDR].p && tlv_payload(tb[TLV_PORT_MACADDR]) != 6) return -ROCKER_EINVAL;
    if (tb[TLV_PORT_MODE].p && tlv_uint(tb[TLV_PORT_MODE], 1) != kWorldOfDpa) return -ROCKER_EINVAL;
    if (tb[TLV_PORT_LEARNING].p) port->learning = (uint8_t)tlv_uint(tb[TLV_PORT_LEARNING], 1);
    return 0;
}

// Consumer of ring 0. It parses the type and info records, then sends types 1 and 2 to the port
// settings and 3 to 10 to the world. The return value becomes the descriptor's status; results
// travel separately, through ring_write_result.
int cmd_consume(Rocker *r, DescRing *ring, uint8_t *desc)
{
    uint32_t size = le16(desc + 16);
    uint8_t *buf = ring_read_buf(ring, desc, size);
    if (!buf) return -ROCKER_ENXIO;
    Tlv tb[3];
    tlv_parse(tb, 2, buf, size);
    if (!tb[TLV_CMD_TYPE].p || !tb[TLV_CMD_INFO].p) return -ROCKER_EINVAL;
    uint16_t type = (uint16_t)tlv_uint(tb[TLV_CMD_TYPE], 2);
    if (type == CMD_GET_PORT_SETTINGS) return get_port_settings(r, ring, desc, tb[TLV_CMD_INFO]);
    if (type == CMD_SET_PORT_SETTINGS) return set_port_settings(r, tb[TLV_CMD_INFO]);
    if (type >= CMD_OF_DPA_FIRST && type <= CMD_OF_DPA_LAST) {
        World *w = r->world;
        if (!w || !w->ops->cmd) return -ROCKER_EOPNOTSUPP;
        // The world gets the ring and descriptor only as a handle to answer with, through
        // rocker_cmd_result. The info record points into the ring's bounce buffer, so it too lasts
        // only for this call.
        RockerCmdDesc d = {ring, desc};
        return w->ops->cmd(w, &d, type, tb[TLV_CMD_INFO]);
    }
    return -ROCKER_EINVAL;
}

// --- worlds -----------------------------------------------------------

World *world_alloc(Rocker *r, int type, const WorldOps *ops)
{
    World *w = g_new0(World, 1);
    w->r = r;
    w->type = type;
    w->ops = ops;
    if (ops->init) ops->init(w);  // a failing init leaves an empty world
    return w;
}

void world_free(World *w)
{
    if (!w) return;
    if (w->ops->uninit) w->ops->uninit(w);
    g_free(w);
}

// Tears the world's state down and builds it again in place. The World pointer stays the same, so
// r->world remains valid across a reset.
void world_reset(World *w)
{
    if (w->ops->uninit) w->ops->uninit(w);
    if (w->ops->init) w->ops->init(w);
}

// Receive ring 2p + 1: one frame into the descriptor's fragment buffer.
int rx_produce(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt, bool copy_to_cpu)
{
    if (!port_of(r, pport)) return -ROCKER_EINVAL;
    // Receive rings are odd from 3 on: port 1 uses ring 3, port 2 ring 5. An unknown port or an
    // empty ring returns before any descriptor is taken, so nothing is posted.
    DescRing *ring = &r->rings[2 * pport + 1];
    uint8_t desc[kDescSize];
    if (!ring_fetch(ring, desc)) return -ROCKER_ENOBUFS;
    uint32_t size = le16(desc + 16);
    size_t frame_len = 0;
    for (int i = 0; i < iovcnt; i++) frame_len += iov[i].iov_len;
    int status = 0;
    uint8_t *buf = ring_read_buf(ring, desc, size);
    Tlv tb[TLV_RX_MAX + 1];
    if (!buf) {
        status = -ROCKER_ENXIO;
    } else {
        tlv_parse(tb, TLV_RX_MAX, buf, size);
        // The driver fills the buffer beforehand with the address and capacity of a separate frame
        // buffer; the descriptor's own buffer carries only records. Without both of them the frame
        // has nowhere to go.
        if (!tb[TLV_RX_FRAG_ADDR].p || !tb[TLV_RX_FRAG_MAX_LEN].p) status = -ROCKER_EINVAL;
    }
    if (!status) {
        uint64_t addr = tlv_uint(tb[TLV_RX_FRAG_ADDR], 8);
        uint16_t max_len = (uint16_t)tlv_uint(tb[TLV_RX_FRAG_MAX_LEN], 2);
        // Checked before any guest write: the frame must fit its buffer, and the descriptor must
        // have room for the result records. This way no frame is copied that could not be
        // reported.
        if (frame_len > max_len || size < kRxResultSize) {
            status = -ROCKER_EMSGSIZE;
        } else {
            // The pieces are written back to back. Pieces of 14 and 50 bytes land at addr and addr
            // + 14, and the result reports a length of 64.
            uint64_t at = addr;
            for (int i = 0; i < iovcnt; i++) {
                nic_dma_write(&r->parent_obj, at, iov[i].iov_base, iov[i].iov_len);
                at += iov[i].iov_len;
            }
            std::vector<uint8_t> res;
            tlv_put_uint(res, TLV_RX_FLAGS, copy_to_cpu ? kRxFlagFwdOffload : 0, 2);
            tlv_put_uint(res, TLV_RX_CSUM, 0, 2);
            tlv_put_uint(res, TLV_RX_FRAG_ADDR, addr, 8);
            tlv_put_uint(res, TLV_RX_FRAG_MAX_LEN, max_len, 2);
            tlv_put_uint(res, TLV_RX_FRAG_LEN, frame_len, 2);
            status = ring_write_result(ring, desc, res);
        }
    }
    // Posted last, so the frame and its records are in guest memory before the descriptor is
    // marked complete. Errors are posted too, which uses the descriptor up and lets the next frame
    // take a fresh one.
    if (ring_post(ring, desc, status)) msix_raise(r, ring->msix_vector);
    return status;
}

// Tells the driver that an address was seen on a port. A port with learning off reports success
// without posting anything.
int event_mac_vlan_seen(Rocker *r, uint32_t pport, const uint8_t *addr, uint16_t vlan_id)
{
    FpPort *port = port_of(r, pport);
    if (!port) return -ROCKER_EINVAL;
    if (!port->learning) return 0;
    std::vector<uint8_t> ev;
    tlv_put_uint(ev, TLV_EVENT_TYPE, EVENT_MAC_VLAN_SEEN, 4);
    size_t nest = tlv_put(ev, TLV_EVENT_INFO, nullptr, 0);
    tlv_put_uint(ev, TLV_EVENT_MAC_VLAN_PPORT, pport, 4);
    tlv_put(ev, TLV_EVENT_MAC_VLAN_MAC, addr, 6);
    tlv_put(ev, TLV_EVENT_MAC_VLAN_VLAN_ID, &vlan_id, 2);  // as it stands in the frame
    tlv_nest_end(ev, nest);
    return event_post(r, ev);
}

// --- registers --------------------------------------------------------

void test_dma(Rocker *r, uint32_t ctrl)
{
    // The control value must be exactly one of the three operations; combined bits are ignored and
    // raise no interrupt.
    if (ctrl != TEST_DMA_CLEAR && ctrl != TEST_DMA_FILL && ctrl != TEST_DMA_INVERT) return;
    // The size register is masked to 16 bits when written, so the buffer is at most 65535 bytes. A
    // size of 0 transfers nothing and still raises the test vector.
    uint32_t n = r->test_dma_size;
    uint8_t *buf = (uint8_t *)g_malloc0(n ? n : 1);
    if (ctrl == TEST_DMA_FILL) memset(buf, 0x96, n);
    if (ctrl == TEST_DMA_INVERT) {
        // Only inversion needs the guest's old bytes. Clearing relies on the zeroed allocation,
        // and filling overwrites it with 0x96.
        nic_dma_read(&r->parent_obj, r->test_dma_addr, buf, n);
        for (uint32_t i = 0; i < n; i++) buf[i] = (uint8_t)~buf[i];
    }
    nic_dma_write(&r->parent_obj, r->test_dma_addr, buf, n);
    g_free(buf);
    msix_raise(r, MSIX_VEC_TEST);
}

// Runs on device reset and when the guest sets bit 0 of the control register. Ports go before
// rings, because taking a link down posts an event on ring 1; the ring reset then drops whatever
// was pending.
void rocker_reset_all(Rocker *r)
{
    r->test_reg = 0;
    r->test_reg64 = 0;
    r->test_dma_addr = 0;
    r->test_dma_size = 0;
    if (r->world) world_reset(r->world);
    for (uint32_t i = 0; i < r->fp_ports; i++) port_reset(r->fp_port[i]);
    for (int i = 0; i < r->num_rings; i++) ring_reset(&r->rings[i]);
}

// Splits an address in the ring area into a ring and a register offset. With at least two ports,
// 0x106c gives 0x106c >> 5 = 0x83, masked to ring 3, and 0x6c & 0x1f = 0x0c, its head. The range
// check comes first, so the index stays below num_rings.
bool ring_reg(Rocker *r, hwaddr addr, DescRing **ring, unsigned *reg)
{
    if (addr < ROCKER_DMA_DESC_BASE || addr >= ROCKER_DMA_DESC_BASE + kDescSize * (uint64_t)r->num_rings) {
        return false;
    }
    *ring = &r->rings[(addr >> 5) & 0x7f];
    *reg = addr & 0x1f;
    return true;
}

// Bit p for port p: its link is up (LINK) or it is enabled.
uint64_t port_bits(Rocker *r, bool link)
{
    uint64_t bits = 0;
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FpPort *port = r->fp_port[i];
        // Bit 0 stays clear since port numbers start at 1: with only ports 1 and 3 set the result
        // is 0xa.
        if (link ? link_up(port) : port->enabled) bits |= 1ull << port->pport;
    }
    return bits;
}

// Serves 4-byte reads, with 64-bit registers given as two halves. Each half is computed afresh, so
// a port mask that changes between the two reads can differ from one half to the other. Unlisted
// offsets read as 0.
uint64_t read32(Rocker *r, hwaddr addr)
{
    DescRing *ring;
    unsigned reg;
    if (ring_reg(r, addr, &ring, &reg)) {
        switch (reg) {
        case DESC_ADDR: return (uint32_t)ring->base_addr;
        case DESC_ADDR + 4: return (uint32_t)(ring->base_addr >> 32);
        case DESC_SIZE: return ring->size;
        case DESC_HEAD: return ring->head;
        case DESC_TAIL: return ring->tail;
        case DESC_CREDITS: return ring->credits;
        default: return 0;
        }
    }
    switch (addr) {
    case 0x0: case 0x4: case 0x8: case 0xc: return 0xdeadbabe;
    // The test registers read back twice what was written, so writing 5 reads 10. A driver can
    // thereby tell a working register from a plain memory echo.
    case ROCKER_TEST_REG: return (uint32_t)(r->test_reg * 2);
    case ROCKER_TEST_REG64: return (uint32_t)(r->test_reg64 * 2);
    case ROCKER_TEST_REG64 + 4: return (uint32_t)((r->test_reg64 * 2) >> 32);
    case ROCKER_TEST_DMA_ADDR: return (uint32_t)r->test_dma_addr;
    case ROCKER_TEST_DMA_ADDR + 4: return (uint32_t)(r->test_dma_addr >> 32);
    case ROCKER_TEST_DMA_SIZE: return r->test_dma_size;
    case ROCKER_PORT_PHYS_COUNT: return r->fp_ports;
    case ROCKER_PORT_PHYS_LINK_STATUS: return (uint32_t)port_bits(r, true);
    case ROCKER_PORT_PHYS_LINK_STATUS + 4: return (uint32_t)(port_bits(r, true) >> 32);
    case ROCKER_PORT_PHYS_ENABLE: return (uint32_t)port_bits(r, false);
    case ROCKER_PORT_PHYS_ENABLE + 4: return (uint32_t)(port_bits(r, false) >> 32);
    case ROCKER_SWITCH_ID: return (uint32_t)r->switch_id;
    case ROCKER_SWITCH_ID + 4: return (uint32_t)(r->switch_id >> 32);
    default: return 0;
    }
}

// Serves 8-byte reads. Only registers that are 64 bits wide answer here; a ring's size, head, tail
// and credits read as 0 at this width and need 4-byte reads.
uint64_t read64(Rocker *r, hwaddr addr)
{
    DescRing *ring;
    unsigned reg;
    if (ring_reg(r, addr, &ring, &reg)) return reg == DESC_ADDR ? ring->base_addr : 0;
    switch (addr) {
    case 0x0: case 0x8: return 0xdeadbabedeadbabeull;
    case ROCKER_TEST_REG64: return r->test_reg64 * 2;
    case ROCKER_TEST_DMA_ADDR: return r->test_dma_addr;
    case ROCKER_PORT_PHYS_LINK_STATUS: return port_bits(r, true);
    case ROCKER_PORT_PHYS_ENABLE: return port_bits(r, false);
    case ROCKER_SWITCH_ID: return r->switch_id;
    default: return 0;
    }
}

// Acts only on ports whose bit differs from their state, so repeating a mask causes no link
// events. The mask covers all ports: 0x6 enables ports 1 and 2 and disables every other one.
void set_port_enable(Rocker *r, uint64_t bits)
{
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FpPort *port = r->fp_port[i];
        bool on = bits >> port->pport & 1;
        if (on && !port->enabled) port_enable(port);
        if (!on && port->enabled) port_disable(port);
    }
}

// Serves 4-byte writes. A 64-bit register takes its low half first, which waits in lower32, and is
// set when the high half arrives. All split registers share that one latch, so a pair must not be
// interleaved with another low-half write.
void write32(Rocker *r, hwaddr addr, uint32_t val)
{
    DescRing *ring;
    unsigned reg;
    if (ring_reg(r, addr, &ring, &reg)) {
        switch (reg) {
        case DESC_ADDR: r->lower32 = val; break;
        case DESC_ADDR + 4: {
            uint64_t a = (uint64_t)val << 32 | r->lower32;
            r->lower32 = 0;
            // A ring base that is not 8-byte aligned is dropped and the old one stays. The latch
            // is cleared either way, so a later high half written alone combines with 0.
            if (!(a & 7)) ring->base_addr = a;
            break;
        }
        case DESC_SIZE: ring_set_size(ring, val); break;
        case DESC_HEAD: ring_set_head(ring, val); break;
        case DESC_CTRL:
            // Bit 0 resets this ring only: base address, size, indexes and credits go back to 0,
            // and the driver must program them again before the next head write.
            if (val & 1) ring_reset(ring);
            break;
        case DESC_CREDITS: ring_return_credits(ring, val); break;
        default: break;
        }
        return;
    }
    switch (addr) {
    case ROCKER_TEST_REG: r->test_reg = val; break;
    case ROCKER_TEST_REG64:
    case ROCKER_TEST_DMA_ADDR:
    case ROCKER_PORT_PHYS_ENABLE: r->lower32 = val; break;
    case ROCKER_TEST_REG64 + 4:
        r->test_reg64 = (uint64_t)val << 32 | r->lower32;
        r->lower32 = 0;
        break;
    case ROCKER_TEST_IRQ: msix_raise(r, val); break;
    case ROCKER_TEST_DMA_ADDR + 4:
        r->test_dma_addr = (uint64_t)val << 32 | r->lower32;
        r->lower32 = 0;
        break;
    case ROCKER_TEST_DMA_SIZE: r->test_dma_size = val & 0xffff; break;
    case ROCKER_TEST_DMA_CTRL: test_dma(r, val); break;
    case ROCKER_CONTROL:
        if (val & 1) rocker_reset_all(r);
        break;
    case ROCKER_PORT_PHYS_ENABLE + 4:
        set_port_enable(r, (uint64_t)val << 32 | r->lower32);
        r->lower32 = 0;
        break;
    default: break;
    }
}

// Serves 8-byte writes, which set a register in one step and leave the split-write latch alone.
// For rings only the base address is accepted at this width, under the same alignment rule as in
// write32.
void write64(Rocker *r, hwaddr addr, uint64_t val)
{
    DescRing *ring;
    unsigned reg;
    if (ring_reg(r, addr, &ring, &reg)) {
        if (reg == DESC_ADDR && !(val & 7)) ring->base_addr = val;
        return;
    }
    switch (addr) {
    case ROCKER_TEST_REG64: r->test_reg64 = val; break;
    case ROCKER_TEST_DMA_ADDR: r->test_dma_addr = val; break;
    case ROCKER_PORT_PHYS_ENABLE: set_port_enable(r, val); break;
    default: break;
    }
}

// Accesses are 4 or 8 bytes wide, as mmio_ops declares, so whatever is not 8 takes the 32-bit
// path.
uint64_t mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    return size == 8 ? read64(ROCKER(opaque), addr) : read32(ROCKER(opaque), addr);
}

void mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    if (size == 8) {
        write64(ROCKER(opaque), addr, val);
    } else {
        write32(ROCKER(opaque), addr, (uint32_t)val);
    }
}

const MemoryRegionAccessOps mmio_ops = {
    .read = mmio_read,
    .write = mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 8, false, nullptr},
    .impl = {4, 8, false},
};

// --- device -----------------------------------------------------------

void rocker_unlist(Rocker *r)
{
    // Walks the links rather than the nodes, so removing the first switch needs no special case. A
    // switch that is not listed leaves the list as it is.
    for (Rocker **p = &g_switches; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            return;
        }
    }
}

// The bounce buffers go before the array that points to them; a ring that never needed one holds
// null, which g_free accepts. Zeroing the count keeps later loops over the rings empty.
void rocker_free_rings(Rocker *r)
{
    for (int i = 0; i < r->num_rings; i++) g_free(r->rings[i].buf);
    g_free(r->rings);
    r->rings = nullptr;
    r->num_rings = 0;
}

// Checks the properties first, so that those failures have nothing to undo, then builds the world,
// the BARs, MSI-X, the rings and the ports in that order. A name left unset becomes TYPE_ROCKER,
// so a second unnamed switch fails as a duplicate.
void rocker_realize(PCIDevice *dev, Error **errp)
{
    Rocker *r = ROCKER(dev);
    if (r->world_name && strcmp(r->world_name, "ofdpa")) {
        error_setg(errp, "invalid argument requested world %s does not exist", r->world_name);
        return;
    }
    if (!r->name) r->name = g_strdup(TYPE_ROCKER);
    if (rocker_find(r->name)) {
        error_setg(errp, "%s already exists", r->name);
        return;
    }
    if (strlen(r->name) > kNameMax) {
        error_setg(errp, "name too long; please shorten to at most %d chars", kNameMax);
        return;
    }
    // Extra ports are cut off silently. This must come before any use of the count for vectors,
    // rings or ports.
    if (r->fp_ports > kMaxPorts) r->fp_ports = kMaxPorts;
    r->world = world_alloc(r, kWorldOfDpa, &rocker_of_dpa_ops);
    memory_region_init_io(&r->mmio, OBJECT(r), &mmio_ops, r, "rocker-mmio", 8192);
    pci_register_bar(dev, 0, 0, &r->mmio);
    memory_region_init(&r->msix_bar, OBJECT(r), "rocker-msix-bar", 8192);
    pci_register_bar(dev, 1, 0, &r->msix_bar);
    // The table starts at offset 0 and the pending bits at 0x1000 of the same BAR. At 16 bytes an
    // entry, the largest table of 128 vectors takes 2048 bytes and stays clear of them.
    if (msix_init(dev, (unsigned short)vector_count(r), &r->msix_bar, 1, 0, &r->msix_bar, 1, 0x1000, 0, errp) < 0) {
        world_free(r->world);
        r->world = nullptr;
        return;
    }
    for (unsigned v = 0; v < vector_count(r); v++) msix_vector_use(dev, v);
    static const uint8_t zero[6] = {};
    if (!memcmp(r->fp_start_macaddr.a, zero, 6)) {
        static const uint8_t dflt[6] = {0x52, 0x54, 0x00, 0x12, 0x35, 0x01};
        memcpy(r->fp_start_macaddr.a, dflt, 6);
        // Each switch that takes the default address gets its own fifth byte: the first has
        // 52:54:00:12:35:01, the second 52:54:00:12:36:01.
        r->fp_start_macaddr.a[4] = (uint8_t)(r->fp_start_macaddr.a[4] + g_default_macs++);
    }
    if (!r->switch_id) {
        // Packs the first port's address with byte 0 lowest, so 52:54:00:12:35:01 becomes
        // 0x013512005452. An id given as a property is kept.
        for (int i = 5; i >= 0; i--) r->switch_id = r->switch_id << 8 | r->fp_start_macaddr.a[i];
    }
    // Ring 0 takes commands and ring 1 events, then every port adds a transmit and a receive ring.
    // They must exist before the ports, whose first port_reset already looks at ring 1.
    r->num_rings = 2 * (int)r->fp_ports + 2;
    r->rings = g_new0(DescRing, r->num_rings);
    for (int i = 0; i < r->num_rings; i++) {
        DescRing *ring = &r->rings[i];
        ring->r = r;
        ring->index = (unsigned)i;
        ring->msix_vector = i == 0 ? (unsigned)MSIX_VEC_CMD : i == 1 ? (unsigned)MSIX_VEC_EVENT : (unsigned)i + 2;
        // Rings without a consumer, 1 and the odd ones after it, are filled by event_post and
        // rx_produce when there is something to deliver.
        ring->consume = i == 0 ? cmd_consume : (i >= 2 && i % 2 == 0) ? tx_consume : nullptr;
    }
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FpPort *port = g_new0(FpPort, 1);
        port->r = r;
        port->index = i;
        port->pport = i + 1;
        port->name = g_strdup_printf("%sp%u", r->name, port->pport);
        port->conf.macaddr = r->fp_start_macaddr;
        // Ports count up in the last byte, with no carry into the fifth: a first address ending in
        // ff gives the second port 00.
        port->conf.macaddr.a[5] = (uint8_t)(port->conf.macaddr.a[5] + i);
        port->conf.peers.ncs[0] = r->fp_ports_peers[i].ncs[0];
        port->conf.peers.queues = 1;
        port->conf.bootindex = -1;
        // The port is passed as the NIC's opaque value, which the receive and link callbacks turn
        // back into an FpPort.
        port->nic = yavo_new_nic(&port_nic_ops, &port->conf, r->name, nullptr, &DEVICE(r)->mem_reentrancy_guard, port);
        yavo_format_nic_info_str(yavo_get_queue(port->nic), port->conf.macaddr.a);
        r->fp_port[i] = port;
        // Ports start disabled with the link down until the driver sets their enable bits. The
        // reset uses port->nic, so it has to follow the NIC's creation.
        port_reset(port);
    }
    // Listed last, so rocker_find and the monitor queries see only switches whose ports and world
    // are complete.
    r->next = g_switches;
    g_switches = r;
}

// Unlists the switch first, so no query can find it half torn down. Each NIC goes before its
// FpPort, to which it holds a pointer, and the world is freed after the NICs that feed it frames.
void rocker_exit(PCIDevice *dev)
{
    Rocker *r = ROCKER(dev);
    rocker_unlist(r);
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        yavo_del_nic(r->fp_port[i]->nic);
        g_free(r->fp_port[i]->name);
        g_free(r->fp_port[i]);
        r->fp_port[i] = nullptr;
    }
    rocker_free_rings(r);
    msix_uninit(dev, &r->msix_bar, &r->msix_bar);
    world_free(r->world);
    r->world = nullptr;
}

void rocker_reset_hold(Object *obj, ResetType) { rocker_reset_all(ROCKER(obj)); }

const SavedStateDescription vmstate_rocker = {
    .name = "rocker",
    .not_migratable = true,
};

const DeviceProperty rocker_properties[] = {
    DEFINE_PROP_STRING("name", Rocker, name),
    DEFINE_PROP_STRING("world", Rocker, world_name),
    DEFINE_PROP_MACADDR("fp_start_macaddr", Rocker, fp_start_macaddr),
    DEFINE_PROP_UINT64("switch_id", Rocker, switch_id, 0),
    DEFINE_PROP_ARRAY("ports", Rocker, fp_ports, fp_ports_peers, ydev_prop_netdev, NICPeers),
};

void rocker_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->realize = rocker_realize;
    k->exit = rocker_exit;
    k->vendor_id = 0x1b36;
    k->device_id = 0x0006;
    k->revision = 1;
    k->class_id = 0x0280;
    dc->desc = "Rocker Switch";
    dc->vmsd = &vmstate_rocker;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    rc->phases.hold = rocker_reset_hold;
    device_class_set_props(dc, rocker_properties);
}

const InterfaceRef pci_ifaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void rocker_register_types(void)
{
    static TypeDescriptor t = {};
    t.name = TYPE_ROCKER;
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(Rocker);
    t.class_init = rocker_class_init;
    t.interfaces = pci_ifaces;
    type_register_static(&t);
}

}  // namespace

// An exact, case-sensitive match. It returns null for an unknown name; the pointer still belongs
// to the device and ends with it.
Rocker *rocker_find(const char *name)
{
    for (Rocker *r = g_switches; r; r = r->next) {
        if (!strcmp(r->name, name)) return r;
    }
    return nullptr;
}

type_init(rocker_register_types)

// --- the shared interface ---------------------------------------------

void rocker_tlv_parse(RockerTlv *tb, int maxtype, const uint8_t *buf, uint32_t len)
{
    // Clears maxtype + 1 entries, so TB must have that many, and a null p then means the record is
    // absent. The entries point into BUF and copy nothing.
    for (int i = 0; i <= maxtype; i++) tb[i] = RockerTlv{nullptr, 0};
    uint32_t off = 0;
    // off stays below len whenever it advances, so the unsigned subtraction cannot wrap. Fewer
    // than 8 bytes left cannot hold a header, which ends the walk.
    while (len - off >= 8) {
        const uint8_t *p = buf + off;
        uint32_t rlen = rocker_le16(p + 4);
        // The length includes the 8-byte header. A smaller one, or one reaching past the buffer,
        // stops the parse; records found before it stay valid.
        if (rlen < 8 || rlen > len - off) break;
        uint32_t type = rocker_le32(p);
        // Unknown types are skipped, and of several records with the same type the last one wins.
        if (type >= 1 && type <= (uint32_t)maxtype) tb[type] = RockerTlv{p, rlen};
        uint32_t step = rocker_align8(rlen);
        if (step >= len - off) break;
        off += step;
    }
}

// Steps through the records of a nest, for lists where one type repeats and rocker_tlv_parse would
// keep only the last. OFF must start at 0 and is advanced here. The end and a malformed record
// both return false.
bool rocker_tlv_next(const RockerTlv &nest, uint32_t *off, RockerTlv *rec)
{
    uint32_t len = rocker_tlv_payload(nest);
    if (*off >= len || len - *off < 8) return false;
    const uint8_t *p = rocker_tlv_data(nest) + *off;
    uint32_t rlen = rocker_le16(p + 4);
    if (rlen < 8 || rlen > len - *off) return false;
    *rec = RockerTlv{p, rlen};
    uint32_t step = rocker_align8(rlen);
    *off = step < len - *off ? *off + step : len;
    return true;
}

// Appends a header, the payload and zero padding, and returns the record's offset for
// rocker_tlv_nest_end. An offset is used because growing the vector may move its data. The header
// holds the unpadded length: a 1-byte value is stored with length 9.
size_t rocker_tlv_put(std::vector<uint8_t> &out, uint32_t type, const void *payload, uint32_t len)
{
    size_t at = out.size();
    uint8_t hdr[8] = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)(type >> 16), (uint8_t)(type >> 24),
                      (uint8_t)(len + 8), (uint8_t)((len + 8) >> 8), 0, 0};
    out.insert(out.end(), hdr, hdr + 8);
    if (len) out.insert(out.end(), (const uint8_t *)payload, (const uint8_t *)payload + len);
    out.resize(at + rocker_align8(len + 8), 0);
    return at;
}

// Stores the low WIDTH bytes of V, lowest first, whatever the host's byte order; 0x1234 with width
// 2 becomes 34 12. WIDTH must not exceed 8, the size of the local buffer.
size_t rocker_tlv_put_uint(std::vector<uint8_t> &out, uint32_t type, uint64_t v, uint32_t width)
{
    uint8_t b[8];
    for (uint32_t i = 0; i < width; i++) b[i] = (uint8_t)(v >> 8 * i);
    return rocker_tlv_put(out, type, b, width);
}

// Sets the nest's length to everything appended since its header, header and inner padding
// included. Call it after the last inner record and before adding a record outside the nest. The
// field has 16 bits.
void rocker_tlv_nest_end(std::vector<uint8_t> &out, size_t at)
{
    uint32_t len = (uint32_t)(out.size() - at);
    out[at + 4] = (uint8_t)len;
    out[at + 5] = (uint8_t)(len >> 8);
}

int rocker_cmd_result(RockerCmdDesc *d, const std::vector<uint8_t> &res) { return ring_write_result(d->ring, d->desc, res); }

const char *rocker_name(const Rocker *r) { return r->name; }
uint32_t rocker_fp_ports(const Rocker *r) { return r->fp_ports; }

// Null when the switch has no world or one of another type, so the caller need not check the type
// again.
World *rocker_get_world(Rocker *r, int type) { return r->world && r->world->type == type ? r->world : nullptr; }

int rocker_port_eg(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt)
{
    return port_egress(r, pport, iov, iovcnt);
}

int rocker_rx_produce(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt, bool copy_to_cpu)
{
    return rx_produce(r, pport, iov, iovcnt, copy_to_cpu);
}

int rocker_event_mac_vlan_seen(Rocker *r, uint32_t pport, const uint8_t *addr, uint16_t vlan_id)
{
    return event_mac_vlan_seen(r, pport, addr, vlan_id);
}

// --- queries ----------------------------------------------------------

RockerSwitch *ymp_query_rocker(const char *name, Error **errp)
{
    Rocker *r = rocker_find(name);
    if (!r) {
        error_setg(errp, "rocker %s not found", name);
        return nullptr;
    }
    // The caller owns the result and frees it with yapi_free_RockerSwitch; the name is copied, so
    // the result does not depend on the device staying alive.
    RockerSwitch *rocker = g_new0(RockerSwitch, 1);
    rocker->name = g_strdup(r->name);
    rocker->id = r->switch_id;
    rocker->ports = r->fp_ports;
    return rocker;
}

RockerPortList *ymp_query_rocker_ports(const char *name, Error **errp)
{
    Rocker *r = rocker_find(name);
    if (!r) {
        error_setg(errp, "rocker %s not found", name);
        return nullptr;
    }
    RockerPortList *list = nullptr;
    // Runs from the last port to the first and prepends each one, which leaves port 1 at the head
    // of the list without tracking its tail.
    for (uint32_t i = r->fp_ports; i-- > 0;) {
        FpPort *port = r->fp_port[i];
        RockerPort *info = g_new0(RockerPort, 1);
        info->name = g_strdup(port->name);
        info->enabled = port->enabled;
        info->link_up = link_up(port);
        info->speed = port->speed;
        info->duplex = port->duplex ? ROCKER_PORT_DUPLEX_FULL : ROCKER_PORT_DUPLEX_HALF;
        info->autoneg = port->autoneg ? ROCKER_PORT_AUTONEG_ON : ROCKER_PORT_AUTONEG_OFF;
        RockerPortList *e = g_new0(RockerPortList, 1);
        e->value = info;
        e->next = list;
        list = e;
    }
    return list;
}

namespace {

// Monitor front end of the query. On an unknown name the result is null and the error is reported,
// so it returns before touching it.
void hmp_rocker(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    RockerSwitch *rocker = ymp_query_rocker(ydict_get_str(args, "name"), &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "name: %s\n", rocker->name);
    monitor_printf(mon, "id: 0x%llx\n", (unsigned long long)rocker->id);
    monitor_printf(mon, "ports: %d\n", (int)rocker->ports);
    yapi_free_RockerSwitch(rocker);
}

void hmp_rocker_ports(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    RockerPortList *list = ymp_query_rocker_ports(ydict_get_str(args, "name"), &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "            ena/    speed/ auto\n");
    monitor_printf(mon, "      port  link    duplex neg?\n");
    for (RockerPortList *p = list; p; p = p->next) {
        RockerPort *port = p->value;
        // A disabled port shows "!ena" whatever its link state; "up" and "down" appear only for
        // enabled ports. Only a speed of 10000 has a label.
        monitor_printf(mon, "%10s  %-4s   %-3s  %2s  %s\n", port->name,
                       port->enabled ? (port->link_up ? "up" : "down") : "!ena", port->speed == 10000 ? "10G" : "??",
                       port->duplex == ROCKER_PORT_DUPLEX_FULL ? "FD" : "HD",
                       port->autoneg == ROCKER_PORT_AUTONEG_ON ? "Yes" : "No");
    }
    yapi_free_RockerPortList(list);
}

void rocker_hmp_register(void)
{
    monitor_register_hmp("rocker", true, hmp_rocker);
    monitor_register_hmp("rocker-ports", true, hmp_rocker_ports);
}

}  // namespace

type_init(rocker_hmp_register)
