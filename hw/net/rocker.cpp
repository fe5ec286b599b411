// "rocker": the switch's register window (test registers, test DMA, port
// enable and link bits, switch id), MSI-X, and its descriptor rings with
// the command ring's consumer. Every ring owns one bounce buffer, grown to
// the largest buffer the guest names on it (at most 64 KiB: descriptor
// sizes are 16-bit), so a guest makes the engine hold at most one such
// buffer per ring whatever the ring size. Results are never written beyond
// the buffer size of the descriptor they complete.
#include "hw/net/rocker.h"

#include <string.h>

#include <vector>

#include <glib.h>

#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "migration/vmstate.h"
#include "net/net.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

namespace {

enum {
    ROCKER_TEST_REG = 0x10, ROCKER_TEST_REG64 = 0x18, ROCKER_TEST_IRQ = 0x20, ROCKER_TEST_DMA_ADDR = 0x28,
    ROCKER_TEST_DMA_SIZE = 0x30, ROCKER_TEST_DMA_CTRL = 0x34, ROCKER_CONTROL = 0x300, ROCKER_PORT_PHYS_COUNT = 0x304,
    ROCKER_PORT_PHYS_LINK_STATUS = 0x310, ROCKER_PORT_PHYS_ENABLE = 0x318, ROCKER_SWITCH_ID = 0x320,
    ROCKER_DMA_DESC_BASE = 0x1000,
};
enum { DESC_ADDR = 0x00, DESC_SIZE = 0x08, DESC_HEAD = 0x0c, DESC_TAIL = 0x10, DESC_CTRL = 0x14, DESC_CREDITS = 0x18 };
enum { TEST_DMA_CLEAR = 1, TEST_DMA_FILL = 2, TEST_DMA_INVERT = 4 };
enum { MSIX_VEC_CMD = 0, MSIX_VEC_EVENT = 1, MSIX_VEC_TEST = 2, MSIX_VEC_RESERVED0 = 3 };
enum { ROCKER_ENOENT = 2, ROCKER_ENXIO = 6, ROCKER_ENOMEM = 12, ROCKER_EEXIST = 17, ROCKER_EINVAL = 22,
       ROCKER_EMSGSIZE = 90, ROCKER_EOPNOTSUPP = 95, ROCKER_ENOBUFS = 105 };
enum { TLV_CMD_TYPE = 1, TLV_CMD_INFO = 2 };
enum { CMD_GET_PORT_SETTINGS = 1, CMD_SET_PORT_SETTINGS = 2, CMD_OF_DPA_FIRST = 3, CMD_OF_DPA_LAST = 10 };
enum { TLV_PORT_PPORT = 1, TLV_PORT_SPEED, TLV_PORT_DUPLEX, TLV_PORT_AUTONEG, TLV_PORT_MACADDR, TLV_PORT_MODE,
       TLV_PORT_LEARNING, TLV_PORT_NAME, TLV_PORT_MAX = TLV_PORT_NAME };
enum { TLV_EVENT_TYPE = 1, TLV_EVENT_INFO = 2 };
enum { EVENT_LINK_CHANGED = 1 };
enum { TLV_EVENT_LINK_PPORT = 1, TLV_EVENT_LINK_UP = 2 };
constexpr uint8_t kWorldOfDpa = 0;
enum { TLV_TX_OFFLOAD = 1, TLV_TX_L3_CSUM_OFF, TLV_TX_TSO_MSS, TLV_TX_TSO_HDR_LEN, TLV_TX_FRAGS, TLV_TX_MAX = TLV_TX_FRAGS };
enum { TLV_TX_FRAG = 1 };
enum { TLV_TX_FRAG_ADDR = 1, TLV_TX_FRAG_LEN = 2 };
enum { TX_OFFLOAD_L3_CSUM = 3, TX_OFFLOAD_TSO = 4 };
constexpr int kTxFragsMax = 16;
constexpr int kMaxPorts = 62;
constexpr int kNameMax = 9;
constexpr uint32_t kDescSize = 32;
constexpr uint32_t kDescComp = 0x8000;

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
typedef int (*RingConsumer)(Rocker *r, DescRing *ring, uint8_t *desc);

struct DescRing {
    Rocker *r;
    uint64_t base_addr;
    uint32_t size, head, tail, ctrl, credits;
    unsigned index;
    RingConsumer consume;
    unsigned msix_vector;
    uint8_t *buf;       // the bounce buffer
    uint32_t buf_size;
};

}  // namespace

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
    Rocker *next;
};

namespace {

Rocker *g_switches;
int g_default_macs;  // switches that took the default first MAC

Rocker *ROCKER(void *obj) { return (Rocker *)obj; }

unsigned vector_count(const Rocker *r) { return 4 + 2 * r->fp_ports; }

void msix_raise(Rocker *r, unsigned vector)
{
    if (vector < vector_count(r)) msix_notify(&r->parent_obj, vector);
}

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
uint64_t le64(const uint8_t *p) { return le32(p) | (uint64_t)le32(p + 4) << 32; }
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

// --- TLVs -------------------------------------------------------------

struct Tlv {
    const uint8_t *p;  // the record, header included
    uint32_t len;      // the record's length field
};

const uint8_t *tlv_data(const Tlv &t) { return t.p + 8; }
uint32_t tlv_payload(const Tlv &t) { return t.len - 8; }
uint32_t align8(uint32_t n) { return (n + 7) & ~7u; }
// A record's integer payload; bytes the record does not hold read as 0.
uint64_t tlv_uint(const Tlv &t, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width && i < tlv_payload(t); i++) v |= (uint64_t)tlv_data(t)[i] << 8 * i;
    return v;
}

// Appends a record to OUT (padded to 8 bytes); returns its offset.
size_t tlv_put(std::vector<uint8_t> &out, uint32_t type, const void *payload, uint32_t len)
{
    size_t at = out.size();
    uint8_t hdr[8] = {(uint8_t)type, (uint8_t)(type >> 8), (uint8_t)(type >> 16), (uint8_t)(type >> 24),
                      (uint8_t)(len + 8), (uint8_t)((len + 8) >> 8), 0, 0};
    out.insert(out.end(), hdr, hdr + 8);
    out.insert(out.end(), (const uint8_t *)payload, (const uint8_t *)payload + len);
    out.resize(at + align8(len + 8), 0);
    return at;
}
size_t tlv_put_uint(std::vector<uint8_t> &out, uint32_t type, uint64_t v, uint32_t width)
{
    uint8_t b[8];
    for (uint32_t i = 0; i < width; i++) b[i] = (uint8_t)(v >> 8 * i);
    return tlv_put(out, type, b, width);
}
// Closes the nest opened at AT: its length covers everything after it.
void tlv_nest_end(std::vector<uint8_t> &out, size_t at)
{
    uint32_t len = (uint32_t)(out.size() - at);
    out[at + 4] = (uint8_t)len;
    out[at + 5] = (uint8_t)(len >> 8);
}

// Keeps in TB[1..MAXTYPE] the last record of each type among the records
// of BUF; stops at the first record that does not fit.
void tlv_parse(Tlv *tb, int maxtype, const uint8_t *buf, uint32_t len)
{
    for (int i = 0; i <= maxtype; i++) tb[i] = Tlv{nullptr, 0};
    uint32_t off = 0;
    while (len - off >= 8) {
        const uint8_t *p = buf + off;
        uint32_t rlen = le16(p + 4);
        if (rlen < 8 || rlen > len - off) break;
        uint32_t type = le32(p);
        if (type >= 1 && type <= (uint32_t)maxtype) tb[type] = Tlv{p, rlen};
        uint32_t step = align8(rlen);
        if (step >= len - off) break;
        off += step;
    }
}

// --- rings ------------------------------------------------------------

void ring_reset(DescRing *ring)
{
    ring->base_addr = 0;
    ring->size = ring->head = ring->tail = ring->ctrl = ring->credits = 0;
}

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
    put16(desc + 30, (uint16_t)(kDescComp | (uint16_t)(-status)));
    nic_dma_write(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
    ring->tail = (ring->tail + 1) % ring->size;
    return ring->credits++ == 0;
}

// Reads LEN bytes of the descriptor's buffer into the ring's bounce
// buffer; null when the descriptor names no buffer.
uint8_t *ring_read_buf(DescRing *ring, const uint8_t *desc, uint32_t len)
{
    uint16_t size = le16(desc + 16);
    if (size == 0) return nullptr;
    if (len > size) len = size;
    if (size > ring->buf_size) {
        ring->buf = (uint8_t *)g_realloc(ring->buf, size);
        ring->buf_size = size;
    }
    memset(ring->buf, 0, size);
    nic_dma_read(&ring->r->parent_obj, le64(desc), ring->buf, len);
    return ring->buf;
}

// Reads the descriptor at the tail for the device to fill; false when the
// driver gave none.
bool ring_fetch(DescRing *ring, uint8_t *desc)
{
    if (ring->head == ring->tail || !ring->base_addr) return false;
    memset(desc, 0, kDescSize);
    nic_dma_read(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
    return true;
}

// Writes a result into the descriptor's buffer, never beyond its size.
int ring_write_result(DescRing *ring, uint8_t *desc, const std::vector<uint8_t> &res)
{
    if (res.size() > le16(desc + 16)) return -ROCKER_EMSGSIZE;
    put16(desc + 18, (uint16_t)res.size());
    nic_dma_write(&ring->r->parent_obj, le64(desc), res.data(), res.size());
    return 0;
}

void ring_set_head(DescRing *ring, uint32_t n)
{
    if (!head_ok(ring, n)) return;
    ring->head = n;
    if (!ring->consume) return;
    bool primed = false;
    while (ring->tail != ring->head) {
        uint8_t desc[kDescSize] = {};
        nic_dma_read(&ring->r->parent_obj, ring->base_addr + (uint64_t)kDescSize * ring->tail, desc, kDescSize);
        int status = ring->consume(ring->r, ring, desc);
        primed |= ring_post(ring, desc, status);
    }
    if (primed) msix_raise(ring->r, ring->msix_vector);
}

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

int event_link_changed(Rocker *r, uint32_t pport, bool up)
{
    DescRing *ring = &r->rings[1];
    uint8_t desc[kDescSize];
    if (!ring_fetch(ring, desc)) return -ROCKER_ENOBUFS;
    std::vector<uint8_t> ev;
    tlv_put_uint(ev, TLV_EVENT_TYPE, EVENT_LINK_CHANGED, 4);
    size_t nest = tlv_put(ev, TLV_EVENT_INFO, nullptr, 0);
    tlv_put_uint(ev, TLV_EVENT_LINK_PPORT, pport, 4);
    tlv_put_uint(ev, TLV_EVENT_LINK_UP, up, 1);
    tlv_nest_end(ev, nest);
    int status = ring_write_result(ring, desc, ev);
    if (ring_post(ring, desc, status)) msix_raise(r, MSIX_VEC_EVENT);
    return status;
}

void port_link_status_changed(NetClientState *nc)
{
    FpPort *port = (FpPort *)yavo_get_nic_opaque(nc);
    event_link_changed(port->r, port->pport, !nc->link_down);
}

void port_set_link(FpPort *port, bool up)
{
    NetClientState *nc = yavo_get_queue(port->nic);
    if (!nc->link_down == up) return;
    nc->link_down = !up;
    port_link_status_changed(nc);
}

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

void port_reset(FpPort *port)
{
    port_disable(port);
    port->speed = 10000;
    port->duplex = 1;
    port->autoneg = 0;
}

// Frames from a port's back end go to the switch's world, which has no
// tables yet: they are dropped.
ssize_t port_receive(NetClientState *nc, const uint8_t *, size_t) { return -1; }

void port_cleanup(NetClientState *) {}

const NetClientOps port_nic_ops = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = port_receive,
    .cleanup = port_cleanup,
    .link_status_changed = port_link_status_changed,
};

// Sends FRAME out of port PPORT when the port is enabled.
int port_egress(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt)
{
    FpPort *port = port_of(r, pport);
    if (!port) return -ROCKER_EINVAL;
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
    tlv_parse(tb, TLV_TX_MAX, buf, len > le16(desc + 16) ? le16(desc + 16) : len);
    uint32_t pport = (ring->index - 2) / 2 + 1;
    if (!tb[TLV_TX_FRAGS].p || !port_of(r, pport)) return -ROCKER_EINVAL;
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
    const uint8_t *nest = tlv_data(tb[TLV_TX_FRAGS]);
    uint32_t rest = tlv_payload(tb[TLV_TX_FRAGS]), off = 0;
    while (rest - off >= 8) {
        Tlv frag = {nest + off, le16(nest + off + 4)};
        if (frag.len < 8 || frag.len > rest - off) break;
        off += align8(frag.len) < rest - off ? align8(frag.len) : rest - off;
        if (n == kTxFragsMax) {
            send = false;
            break;
        }
        Tlv ftb[3];
        tlv_parse(ftb, 2, tlv_data(frag), tlv_payload(frag));
        if (le32(frag.p) != TLV_TX_FRAG || !ftb[TLV_TX_FRAG_ADDR].p || !ftb[TLV_TX_FRAG_LEN].p) {
            status = -ROCKER_EINVAL;
            break;
        }
        uint32_t flen = (uint32_t)tlv_uint(ftb[TLV_TX_FRAG_LEN], 2);
        iov[n].iov_base = g_malloc0(flen ? flen : 1);
        iov[n].iov_len = flen;
        nic_dma_read(&r->parent_obj, tlv_uint(ftb[TLV_TX_FRAG_ADDR], 8), iov[n].iov_base, flen);
        n++;
    }
    if (status == 0 && send) status = port_egress(r, pport, iov, n);
    for (int i = 0; i < n; i++) g_free(iov[i].iov_base);
    return status;
}

int get_port_settings(Rocker *r, DescRing *ring, uint8_t *desc, const Tlv &info)
{
    Tlv tb[TLV_PORT_MAX + 1];
    tlv_parse(tb, TLV_PORT_MAX, tlv_data(info), tlv_payload(info));
    FpPort *port = tb[TLV_PORT_PPORT].p ? port_of(r, (uint32_t)tlv_uint(tb[TLV_PORT_PPORT], 4)) : nullptr;
    if (!port) return -ROCKER_EINVAL;
    std::vector<uint8_t> res;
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
    if (type >= CMD_OF_DPA_FIRST && type <= CMD_OF_DPA_LAST) return -ROCKER_EOPNOTSUPP;  // no world tables yet
    return -ROCKER_EINVAL;
}

// --- registers --------------------------------------------------------

void test_dma(Rocker *r, uint32_t ctrl)
{
    if (ctrl != TEST_DMA_CLEAR && ctrl != TEST_DMA_FILL && ctrl != TEST_DMA_INVERT) return;
    uint32_t n = r->test_dma_size;
    uint8_t *buf = (uint8_t *)g_malloc0(n ? n : 1);
    if (ctrl == TEST_DMA_FILL) memset(buf, 0x96, n);
    if (ctrl == TEST_DMA_INVERT) {
        nic_dma_read(&r->parent_obj, r->test_dma_addr, buf, n);
        for (uint32_t i = 0; i < n; i++) buf[i] = (uint8_t)~buf[i];
    }
    nic_dma_write(&r->parent_obj, r->test_dma_addr, buf, n);
    g_free(buf);
    msix_raise(r, MSIX_VEC_TEST);
}

void rocker_reset_all(Rocker *r)
{
    r->test_reg = 0;
    r->test_reg64 = 0;
    r->test_dma_addr = 0;
    r->test_dma_size = 0;
    for (uint32_t i = 0; i < r->fp_ports; i++) port_reset(r->fp_port[i]);
    for (int i = 0; i < r->num_rings; i++) ring_reset(&r->rings[i]);
}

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
        if (link ? link_up(port) : port->enabled) bits |= 1ull << port->pport;
    }
    return bits;
}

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

void set_port_enable(Rocker *r, uint64_t bits)
{
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FpPort *port = r->fp_port[i];
        bool on = bits >> port->pport & 1;
        if (on && !port->enabled) port_enable(port);
        if (!on && port->enabled) port_disable(port);
    }
}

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
            if (!(a & 7)) ring->base_addr = a;
            break;
        }
        case DESC_SIZE: ring_set_size(ring, val); break;
        case DESC_HEAD: ring_set_head(ring, val); break;
        case DESC_CTRL:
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
    for (Rocker **p = &g_switches; *p; p = &(*p)->next) {
        if (*p == r) {
            *p = r->next;
            return;
        }
    }
}

void rocker_free_rings(Rocker *r)
{
    for (int i = 0; i < r->num_rings; i++) g_free(r->rings[i].buf);
    g_free(r->rings);
    r->rings = nullptr;
    r->num_rings = 0;
}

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
    if (r->fp_ports > kMaxPorts) r->fp_ports = kMaxPorts;
    memory_region_init_io(&r->mmio, OBJECT(r), &mmio_ops, r, "rocker-mmio", 8192);
    pci_register_bar(dev, 0, 0, &r->mmio);
    memory_region_init(&r->msix_bar, OBJECT(r), "rocker-msix-bar", 8192);
    pci_register_bar(dev, 1, 0, &r->msix_bar);
    if (msix_init(dev, (unsigned short)vector_count(r), &r->msix_bar, 1, 0, &r->msix_bar, 1, 0x1000, 0, errp) < 0) {
        return;
    }
    for (unsigned v = 0; v < vector_count(r); v++) msix_vector_use(dev, v);
    static const uint8_t zero[6] = {};
    if (!memcmp(r->fp_start_macaddr.a, zero, 6)) {
        static const uint8_t dflt[6] = {0x52, 0x54, 0x00, 0x12, 0x35, 0x01};
        memcpy(r->fp_start_macaddr.a, dflt, 6);
        r->fp_start_macaddr.a[4] = (uint8_t)(r->fp_start_macaddr.a[4] + g_default_macs++);
    }
    if (!r->switch_id) {
        for (int i = 5; i >= 0; i--) r->switch_id = r->switch_id << 8 | r->fp_start_macaddr.a[i];
    }
    r->num_rings = 2 * (int)r->fp_ports + 2;
    r->rings = g_new0(DescRing, r->num_rings);
    for (int i = 0; i < r->num_rings; i++) {
        DescRing *ring = &r->rings[i];
        ring->r = r;
        ring->index = (unsigned)i;
        ring->msix_vector = i == 0 ? (unsigned)MSIX_VEC_CMD : i == 1 ? (unsigned)MSIX_VEC_EVENT : (unsigned)i + 2;
        ring->consume = i == 0 ? cmd_consume : (i >= 2 && i % 2 == 0) ? tx_consume : nullptr;
    }
    for (uint32_t i = 0; i < r->fp_ports; i++) {
        FpPort *port = g_new0(FpPort, 1);
        port->r = r;
        port->index = i;
        port->pport = i + 1;
        port->name = g_strdup_printf("%sp%u", r->name, port->pport);
        port->conf.macaddr = r->fp_start_macaddr;
        port->conf.macaddr.a[5] = (uint8_t)(port->conf.macaddr.a[5] + i);
        port->conf.peers.ncs[0] = r->fp_ports_peers[i].ncs[0];
        port->conf.peers.queues = 1;
        port->conf.bootindex = -1;
        port->nic = yavo_new_nic(&port_nic_ops, &port->conf, r->name, nullptr, &DEVICE(r)->mem_reentrancy_guard, port);
        yavo_format_nic_info_str(yavo_get_queue(port->nic), port->conf.macaddr.a);
        r->fp_port[i] = port;
        port_reset(port);
    }
    r->next = g_switches;
    g_switches = r;
}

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

Rocker *rocker_find(const char *name)
{
    for (Rocker *r = g_switches; r; r = r->next) {
        if (!strcmp(r->name, name)) return r;
    }
    return nullptr;
}

type_init(rocker_register_types)
