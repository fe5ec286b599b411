// "vmxnet3": VMware's paravirtual adapter, interface revision 1. The
// driver registers a shared area and a queue-descriptor table in guest
// memory and drives the card through BAR 0 (interrupt masks, producer
// registers) and BAR 1 (shared-area address, commands, MAC, causes);
// MSI-X in BAR 2. Transmit gathers descriptors through the packet
// builder with checksum, TSO and VLAN offloads; receive fills head and
// body buffers with completion descriptors. The shared area, table and
// rings are guest input: queue counts, ring sizes and interrupt indexes
// are checked or cut, ring walks are bounded and DMA reaches only RAM.
#include <errno.h>
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include "hw/core/resettable.h"
#include "hw/core/ydev-properties.h"
#include "hw/core/ydev.h"
#include "hw/net/net_rx_pkt.h"
#include "hw/net/net_tx_pkt.h"
#include "hw/net/nic_dma.h"
#include "hw/pci/msi.h"
#include "hw/pci/msix.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "hw/pci/pcie.h"
#include "migration/vmstate.h"
#include "net/eth.h"
#include "net/net.h"
#include "system/bootdevice.h"
#include "util/log.h"
#include "util/module.h"

namespace {

// The mask registers in BAR 0 sit 8 bytes apart, so 25 vectors cover offsets 0 to 199. bar0_read
// tests against a literal 200, which has to change together with this count, and so does the
// length of the saved interrupt_states array.
constexpr int kMaxIntrs = 25;
constexpr int kMaxQueues = 8;
constexpr uint32_t kMagic = 0xBABEFEE1;
// Ring sizes from the guest are cut to these limits in ring_init, and a loaded state that exceeds
// them is refused. The 4096 limits on buffer rings also keep a descriptor index within the 12 bits
// that completion descriptors have for it (0 to 4095).
constexpr uint32_t kMaxTxRing = 4096, kMaxTxComp = 4096, kMaxRxRing = 4096, kMaxRxComp = 8192;

// A ring in guest memory, walked by one cursor. gen is 0 or 1 and flips at each wrap; comparing it
// with the generation bit stored in a cell tells whether that cell belongs to the current pass, so
// no producer index from the guest is needed.
struct Vmxnet3Ring {
    uint64_t pa;
    uint32_t size, cell_size, next;
    uint8_t gen;
};

// write_stats copies this struct to the guest as ten consecutive 64-bit values starting at the
// first member. Adding, removing or reordering members changes what the driver reads and can break
// that loop's bound.
struct TxStats {
    uint64_t TSOPktsTxOK, TSOBytesTxOK, ucastPktsTxOK, ucastBytesTxOK, mcastPktsTxOK, mcastBytesTxOK,
        bcastPktsTxOK, bcastBytesTxOK, pktsTxError, pktsTxDiscard;
};
// The same rule holds as for TxStats: ten 64-bit counters, in the order in which the guest reads
// them.
struct RxStats {
    uint64_t LROPktsRxOK, LROBytesRxOK, ucastPktsRxOK, ucastBytesRxOK, mcastPktsRxOK, mcastBytesRxOK,
        bcastPktsRxOK, bcastBytesRxOK, pktsRxOutOfBuf, pktsRxError;
};

struct TxqDescr {
    Vmxnet3Ring tx_ring, comp_ring;
    uint8_t intr_idx;
    uint64_t tx_stats_pa;
    TxStats txq_stats;
};
// Ring 0 supplies head buffers and may also hold body buffers, while ring 1 is searched only for
// body buffers. Both report through the one completion ring.
struct RxqDescr {
    Vmxnet3Ring rx_ring[2], comp_ring;
    uint8_t intr_idx;
    uint64_t rx_stats_pa;
    RxStats rxq_stats;
};
// is_pending records an interrupt not yet delivered, and is_asserted is set only when the INTx
// line was raised for this vector. An MSI or MSI-X message leaves is_asserted false, since there
// is no level to lower later.
struct IntState {
    bool is_masked, is_pending, is_asserted;
};

struct VMXNET3State {
    // This must stay the first member: the VMXNET3 macro casts a PCIDevice pointer straight to
    // this struct, and the saved-state table places parent_obj at offset 0.
    PCIDevice parent_obj;
    NICState *nic;
    NICConfig conf;
    MemoryRegion bar0, bar1, msix_bar;
    TxqDescr txq_descr[kMaxQueues];
    RxqDescr rxq_descr[kMaxQueues];
    bool msix_used;
    // drv_shmem is the guest address of the shared area, and 0 means none is set. The temp field
    // holds the low half of the address until the high half is written to BAR 1.
    uint64_t drv_shmem, temp_shared_guest_driver_memory;
    uint8_t txq_num, rxq_num;
    bool rx_packets_compound, rx_vlan_stripping, lro_supported;
    uint32_t mtu;
    uint32_t max_tx_frags;
    uint16_t max_rx_frags;
    uint8_t event_int_idx;
    bool auto_int_masking, peer_has_vhdr;
    // Both packet objects exist only while device_active is set: activation or a state load
    // creates them and deactivate frees them. Code that uses them must check device_active first.
    NetTxPacket *tx_pkt;
    NetRxPacket *rx_pkt;
    uint8_t offload_mode;
    uint32_t cso_or_gso_size;
    uint16_t tci;
    bool needs_vlan;
    // These two flags carry state from one descriptor to the next. tx_sop means the next
    // descriptor starts a packet, and skip_current_tx_pkt means a fragment was refused, so the
    // rest of the packet is consumed without being sent.
    bool tx_sop, skip_current_tx_pkt;
    uint32_t device_active, last_command, link_status_and_speed;
    IntState interrupt_states[kMaxIntrs];
    uint32_t temp_mac;
    uint8_t perm_mac[6];
    uint32_t vlan_table[128];
    uint32_t rx_mode;
    // Owned by the device and allocated with GLib as mcast_list_len packed 6-byte addresses. It is
    // null when the list is empty.
    uint8_t *mcast_list;
    uint32_t mcast_list_len, mcast_list_buff_size;
    int32_t bootindex;
};

#define VMXNET3(obj) ((VMXNET3State *)(obj))

void warn(const char *fn, const char *fmt, uint64_t a = 0, uint64_t b = 0, int c = 0)
{
    fprintf(stderr, "[%s][WR][%s]: ", "vmxnet3", fn);
    fprintf(stderr, fmt, (unsigned long long)a, (unsigned long long)b, c);
}

// Reads an n-byte little-endian value from guest memory, with n at most 8. Assembling it byte by
// byte makes the result independent of host byte order, and the zeroed buffer makes bytes the read
// leaves untouched count as 0.
uint64_t rd(VMXNET3State *s, uint64_t pa, int n)
{
    uint8_t b[8] = {};
    nic_dma_read(&s->parent_obj, pa, b, (size_t)n);
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= (uint64_t)b[i] << (8 * i);
    return v;
}
void wrle(VMXNET3State *s, uint64_t pa, uint64_t v, int n)
{
    uint8_t b[8];
    for (int i = 0; i < n; i++) b[i] = (uint8_t)(v >> (8 * i));
    nic_dma_write(&s->parent_obj, pa, b, (size_t)n);
}
uint32_t shm32(VMXNET3State *s, uint64_t off) { return (uint32_t)rd(s, s->drv_shmem + off, 4); }

// ---------------------------------------------------------------------------
// Interrupts

bool msix_in_use(VMXNET3State *s) { return s->msix_used && msix_enabled(&s->parent_obj); }

// Brings delivery in line with the flags of vector v. A pending, unmasked interrupt goes out by
// MSI-X if in use, else MSI, else by raising INTx. A masked one stays pending until a later call
// finds it unmasked. With INTx the line stays up until a call finds nothing pending, which is how
// the cause register read and mask writes lower it.
void update_interrupt_line_state(VMXNET3State *s, int v)
{
    IntState *st = &s->interrupt_states[v];
    if (st->is_pending && !st->is_masked && !st->is_asserted) {
        if (msix_in_use(s)) {
            msix_notify(&s->parent_obj, (unsigned)v);
        } else if (msi_enabled(&s->parent_obj)) {
            msi_notify(&s->parent_obj, (unsigned)v);
        } else {
            pci_set_irq(&s->parent_obj, 1);
            st->is_asserted = true;
        }
        // Delivery uses up the pending flag. If it stayed set, the next call after an unmask would
        // send the same interrupt again.
        st->is_pending = false;
    } else if (!st->is_pending && st->is_asserted) {
        pci_set_irq(&s->parent_obj, 0);
        st->is_asserted = false;
    }
}

void trigger_interrupt(VMXNET3State *s, int v)
{
    // This check is needed because activate_device stores event_int_idx before validating it, and
    // set_link_status can use it even when activation was refused. The guest's byte can be as high
    // as 255.
    if (v < 0 || v >= kMaxIntrs) return;
    s->interrupt_states[v].is_pending = true;
    update_interrupt_line_state(s, v);
    // With automatic masking, the vector is masked right after delivery and stays quiet until the
    // driver writes 0 to its mask register. Masking before the first update would hold back the
    // very interrupt being raised. For INTx the masking happens in the cause register read
    // instead.
    if ((msix_in_use(s) || msi_enabled(&s->parent_obj)) && s->auto_int_masking) {
        s->interrupt_states[v].is_masked = true;
        update_interrupt_line_state(s, v);
    }
}

// ---------------------------------------------------------------------------
// Rings

uint64_t ring_cell(const Vmxnet3Ring *r) { return r->pa + (uint64_t)r->next * r->cell_size; }
// Moves to the next cell and flips the generation at the wrap. In a ring of 4 with next 3 and gen
// 1, the result is next 0 and gen 0.
void ring_inc(Vmxnet3Ring *r)
{
    if (++r->next >= r->size) {
        r->next = 0;
        r->gen ^= 1;
    }
}
// Exactly undoes one ring_inc, including the generation flip: next 0 and gen 0 in a ring of 4 go
// back to next 3 and gen 1. The test for size 0 keeps size - 1 from wrapping to a huge index.
void ring_dec(Vmxnet3Ring *r)
{
    if (r->next == 0) {
        r->next = r->size ? r->size - 1 : 0;
        r->gen ^= 1;
    } else {
        r->next--;
    }
}
// Points the ring at guest memory with the cursor at 0 and gen 1, cutting size to limit.
// Completion rings pass zero so that their cells start with generation bit 0, which differs from
// gen and marks them as free; buffer rings must not be cleared, because the driver may already
// have filled them.
void ring_init(VMXNET3State *s, Vmxnet3Ring *r, uint64_t pa, uint32_t size, uint32_t limit, bool zero)
{
    r->pa = pa;
    r->size = size < limit ? size : limit;
    r->cell_size = 16;
    r->next = 0;
    r->gen = 1;
    if (zero) {
        static const uint8_t z[256] = {};
        for (uint64_t off = 0; off < (uint64_t)r->size * 16; off += sizeof(z)) {
            // The last chunk may be short. A ring of 20 cells is 320 bytes, written as 256 and
            // then 64.
            uint64_t n = (uint64_t)r->size * 16 - off;
            nic_dma_write(&s->parent_obj, pa + off, z, n < sizeof(z) ? n : sizeof(z));
        }
    }
}

// ---------------------------------------------------------------------------
// Transmit

void tx_complete(VMXNET3State *s, int qidx, uint32_t tx_ridx)
{
    Vmxnet3Ring *c = &s->txq_descr[qidx].comp_ring;
    uint8_t b[16] = {};
    b[0] = (uint8_t)tx_ridx;
    b[1] = (uint8_t)((tx_ridx >> 8) & 0x0f);
    b[15] = (uint8_t)(c->gen << 7);
    nic_dma_write(&s->parent_obj, ring_cell(c), b, 16);
    ring_inc(c);
}

// Sends the packet gathered in tx_pkt, using the offload settings saved from its first descriptor.
// The order matters: parse first, then insert the VLAN header, then build the offload header, then
// send. Failures before sending count as errors and a refused send counts as a discard; the caller
// completes the descriptor in either case.
bool tx_send(VMXNET3State *s, int qidx)
{
    TxStats *st = &s->txq_descr[qidx].txq_stats;
    if (!net_tx_pkt_parse(s->tx_pkt)) {
        st->pktsTxError++;
        return false;
    }
    if (s->needs_vlan) net_tx_pkt_setup_vlan_header_ex(s->tx_pkt, s->tci, ETH_P_VLAN);
    bool ok;
    switch (s->offload_mode) {
    case 0: ok = net_tx_pkt_build_vheader(s->tx_pkt, false, false, 0); break;
    case 2: ok = net_tx_pkt_build_vheader(s->tx_pkt, false, true, 0); break;
    // Segmentation is the one mode that passes on the size from the descriptor and also refreshes
    // the IP checksums. Mode 1 has no case here, so it falls to the default and is counted as an
    // error.
    case 3:
        ok = net_tx_pkt_build_vheader(s->tx_pkt, true, true, s->cso_or_gso_size);
        if (ok) net_tx_pkt_update_ip_checksums(s->tx_pkt);
        break;
    default: ok = false; break;
    }
    if (!ok) {
        st->pktsTxError++;
        return false;
    }
    if (!net_tx_pkt_send(s->tx_pkt, yavo_get_queue(s->nic))) {
        st->pktsTxDiscard++;
        return false;
    }
    uint64_t len = net_tx_pkt_get_total_len(s->tx_pkt);
    switch (net_tx_pkt_get_packet_type(s->tx_pkt)) {
    case ETH_PKT_BCAST: st->bcastPktsTxOK++; st->bcastBytesTxOK += len; break;
    case ETH_PKT_MCAST: st->mcastPktsTxOK++; st->mcastBytesTxOK += len; break;
    default: st->ucastPktsTxOK++; st->ucastBytesTxOK += len; break;
    }
    if (s->offload_mode == 3) {
        st->TSOPktsTxOK++;
        st->TSOBytesTxOK += len;
    }
    return true;
}

// Drains one transmit ring after the guest writes its producer register. Descriptors are gathered
// into tx_pkt until one is marked as the end of the packet, which is then sent, completed and
// signalled. The value the guest wrote is not used; the generation bit decides where to stop.
void process_tx_queue(VMXNET3State *s, int qidx)
{
    TxqDescr *q = &s->txq_descr[qidx];
    Vmxnet3Ring *r = &q->tx_ring;
    // At most one pass of the ring is handled per register write, so a driver that refills cells
    // as fast as they are drained cannot keep the loop running for ever.
    for (uint32_t n = 0; n < r->size; n++) {
        uint8_t d[16];
        uint64_t cell = ring_cell(r);
        if (!nic_dma_read(&s->parent_obj, cell, d, 16)) break;
        // The top byte is cast to uint32_t before the shift because d[11] would otherwise be
        // promoted to a signed int, and a set top bit would be shifted into its sign. The other
        // descriptor words follow the same pattern.
        uint32_t w2 = (uint32_t)d[8] | d[9] << 8 | d[10] << 16 | (uint32_t)d[11] << 24;
        uint32_t w3 = (uint32_t)d[12] | d[13] << 8 | d[14] << 16 | (uint32_t)d[15] << 24;
        // A cell whose generation bit differs from the ring's has not been filled for this pass.
        // The cursor stays on it, so the next register write starts here.
        if (((w2 >> 14) & 1) != r->gen) break;
        // The index is saved before the cursor moves, because the completion has to name this
        // descriptor and not the one after it.
        uint32_t idx = r->next;
        ring_inc(r);
        uint64_t addr = 0;
        for (int i = 7; i >= 0; i--) addr = addr << 8 | d[i];
        uint32_t len = w2 & 0x3fff;
        // The length field has 14 bits and cannot hold 16384, so 0 stands for that size; a value
        // of 1500 is used as it is.
        if (!len) len = 16384;
        if (!s->skip_current_tx_pkt && !net_tx_pkt_add_raw_fragment_pci(s->tx_pkt, &s->parent_obj, addr, len)) {
            s->skip_current_tx_pkt = true;
        }
        // Offload mode, size and VLAN tag are taken from the first descriptor only. The same
        // fields in later descriptors of the packet are ignored.
        if (s->tx_sop) {
            s->offload_mode = (w3 >> 10) & 3;
            s->cso_or_gso_size = w2 >> 18;
            s->tci = (uint16_t)(w3 >> 16);
            s->needs_vlan = (w3 >> 15) & 1;
            s->tx_sop = false;
        }
        if (w3 & (1u << 12)) {  // end of packet
            if (!s->skip_current_tx_pkt) {
                tx_send(s, qidx);
            } else {
                // A packet with a refused fragment is not sent, but it still gets a completion and
                // an interrupt below, so the driver can take its buffers back.
                q->txq_stats.pktsTxError++;
            }
            tx_complete(s, qidx, idx);
            trigger_interrupt(s, q->intr_idx);
            net_tx_pkt_reset(s->tx_pkt);
            s->tx_sop = true;
            s->skip_current_tx_pkt = false;
        }
    }
    net_tx_pkt_reset(s->tx_pkt);
}

// ---------------------------------------------------------------------------
// Receive

bool rx_filter(VMXNET3State *s, const uint8_t *f, size_t size)
{
    if (s->rx_mode & 0x10) return true;
    if (size >= 18) {
        uint16_t et = net_be16(f + 12);
        if (et == ETH_P_VLAN || et == ETH_P_DVLAN) {
            uint16_t vid = net_be16(f + 14) & 0xfff;
            // The table has one bit per VLAN ID, in 128 words of 32. ID 100 is bit 4 of word 3
            // (100 >> 5 = 3, 100 & 31 = 4). IDs 0 and 4095 skip the lookup.
            if (vid != 0 && vid != 4095 && !(s->vlan_table[vid >> 5] & (1u << (vid & 31)))) return false;
        }
    }
    EthPacketType t = get_eth_packet_type(f);
    if (t == ETH_PKT_BCAST) return s->rx_mode & 0x04;
    if (t == ETH_PKT_MCAST) {
        if (s->rx_mode & 0x08) return true;
        if (!(s->rx_mode & 0x02)) return false;
        // The null test matters while a saved state is loading: the length arrives with the main
        // section, before the list itself has been allocated.
        for (uint32_t i = 0; s->mcast_list && i < s->mcast_list_len; i++) {
            if (!memcmp(f, s->mcast_list + 6 * i, 6)) return true;
        }
        return false;
    }
    return (s->rx_mode & 0x01) && !memcmp(f, s->conf.macaddr.a, 6);
}

// The next receive buffer of the wanted type; false when none.
bool get_rx_buffer(VMXNET3State *s, bool head, uint64_t *addr, uint32_t *len, uint32_t *idx, int *ring)
{
    // Receive works with queue 0 only, whatever number of queues the driver configured. A head
    // buffer comes from ring 0; a body buffer comes from ring 0 if its next descriptor is a body,
    // and otherwise from ring 1.
    RxqDescr *q = &s->rxq_descr[0];
    for (int r = 0; r < 2; r++) {
        if (r == 1 && head) return false;
        Vmxnet3Ring *rr = &q->rx_ring[r];
        for (uint32_t n = 0; n < rr->size; n++) {
            uint8_t d[16];
            if (!nic_dma_read(&s->parent_obj, ring_cell(rr), d, 16)) return false;
            uint32_t w2 = (uint32_t)d[8] | d[9] << 8 | d[10] << 16 | (uint32_t)d[11] << 24;
            // No filled descriptor is left in this ring. A body search then goes on to ring 1,
            // while a head search ends with false at the top of the next round.
            if ((w2 >> 31) != rr->gen) break;
            bool body = (w2 >> 14) & 1;
            if (!head && r == 0 && !body) break;  // ring 0's next is a head: try ring 1
            if (r == 1 && !body) return false;
            *idx = rr->next;
            // The cursor moves before the type is compared, so a search for a head passes over
            // body descriptors in ring 0 and consumes them. The loop bound limits this to one pass
            // of the ring.
            ring_inc(rr);
            if (body == !head) {
                uint64_t a = 0;
                for (int i = 7; i >= 0; i--) a = a << 8 | d[i];
                *addr = a;
                *len = w2 & 0x3fff;
                *ring = r;
                return true;
            }
        }
    }
    return false;
}

// Delivers one frame to the guest: filter it, attach it to rx_pkt (which may strip the VLAN tag
// and so change the length), then copy it over as many buffers as needed with one completion cell
// per buffer. Checksum and VLAN results go into the last completion only. The interrupt is raised
// even when buffers ran out.
ssize_t vmxnet3_receive(NetClientState *nc, const uint8_t *buf, size_t size)
{
    VMXNET3State *s = VMXNET3(yavo_get_nic_opaque(nc));
    if (!s->device_active || !(s->link_status_and_speed & 1) || !s->rx_pkt) return -1;
    VirtioNetHdr *vh = net_rx_pkt_get_vhdr(s->rx_pkt);
    if (s->peer_has_vhdr) {
        if (size < VIRTIO_NET_HDR_LEN) return -1;
        net_rx_pkt_set_vhdr(s->rx_pkt, buf);
        buf += VIRTIO_NET_HDR_LEN;
        size -= VIRTIO_NET_HDR_LEN;
    } else {
        net_rx_pkt_unset_vhdr(s->rx_pkt);
    }
    if (size < 14) return (ssize_t)size;
    EthPacketType type = get_eth_packet_type(buf);
    if (!rx_filter(s, buf, size)) return (ssize_t)size;
    net_rx_pkt_set_packet_type(s->rx_pkt, type);
    net_rx_pkt_attach(s->rx_pkt, buf, size, s->rx_vlan_stripping, ETH_P_VLAN);
    bool ip4, ip6;
    EthL4HdrProto l4;
    net_rx_pkt_get_protocols(s->rx_pkt, &ip4, &ip6, &l4);
    bool l4x = (ip4 || ip6) && (l4 == ETH_L4_HDR_PROTO_TCP || l4 == ETH_L4_HDR_PROTO_UDP);
    if ((vh->flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && l4x) {
        // The sender left the TCP or UDP checksum unfinished, so it is filled in here. The flag is
        // then replaced, which makes the last completion report the checksum as verified.
        net_rx_pkt_fix_l4_csum(s->rx_pkt);
        vh->flags = VIRTIO_NET_HDR_F_DATA_VALID;
    }
    RxqDescr *q = &s->rxq_descr[0];
    const uint8_t *data = net_rx_pkt_get_data(s->rx_pkt);
    size_t total = net_rx_pkt_get_total_len(s->rx_pkt), done = 0;
    uint8_t prev[16];
    uint64_t prev_cell = 0;
    bool have_prev = false, frag_limit = false;
    int frags = 0;
    while (done < total) {
        // Running into this limit is kept apart from running out of buffers, because the two are
        // counted in different statistics below.
        if (frags >= s->max_rx_frags) {
            frag_limit = true;
            break;
        }
        Vmxnet3Ring *c = &q->comp_ring;
        uint8_t cd[16];
        if (!nic_dma_read(&s->parent_obj, ring_cell(c), cd, 16)) break;
        // A cell that already carries the ring's current generation is not free to write. After
        // activation the cells are zero and gen is 1, so the whole first pass is free.
        if ((cd[15] >> 7) == c->gen) break;  // no free completion cell
        uint64_t cell = ring_cell(c);
        ring_inc(c);
        uint64_t addr;
        uint32_t blen, idx;
        int ring;
        // Without compound packets, every fragment has to go into a head buffer; with them, only
        // the first one does.
        bool head = frags == 0 || !s->rx_packets_compound;
        if (!get_rx_buffer(s, head, &addr, &blen, &idx, &ring)) {
            // The completion cell was taken before a buffer was found. Giving it back keeps the
            // generation sequence unbroken, since otherwise the driver would wait on a cell that
            // is never written.
            ring_dec(c);
            break;
        }
        // The buffer length comes from a 14-bit field, so n is at most 16383 and fits the length
        // bits of the completion. Bit 14 above it stays free for the error mark.
        size_t n = total - done < blen ? total - done : blen;
        nic_dma_write(&s->parent_obj, addr, data + done, n);
        done += n;
        // Completions are written one step late. Only when the loop ends is it known which one is
        // last, and that one still needs the end-of-packet bit and the checksum and VLAN results.
        if (have_prev) nic_dma_write(&s->parent_obj, prev_cell, prev, 16);
        memset(prev, 0, 16);
        // Bits 16 and up tell the driver which ring the buffer came from: 0 for ring 0, or rxq_num
        // for ring 1. With 4 receive queues, a ring 1 buffer is reported as 4.
        uint32_t w0 = (idx & 0xfff) | (frags == 0 ? 1u << 15 : 0) |
                      (uint32_t)(ring ? s->rxq_num : 0) << 16;
        uint32_t w2 = (uint32_t)n & 0x3fff;
        uint32_t w3 = (uint32_t)c->gen << 31;
        // The generation written is the one of the cell taken.
        w3 = (uint32_t)((c->next == 0 ? c->gen ^ 1 : c->gen)) << 31;
        for (int i = 0; i < 4; i++) prev[i] = (uint8_t)(w0 >> (8 * i));
        for (int i = 0; i < 4; i++) prev[8 + i] = (uint8_t)(w2 >> (8 * i));
        for (int i = 0; i < 4; i++) prev[12 + i] = (uint8_t)(w3 >> (8 * i));
        prev_cell = cell;
        have_prev = true;
        frags++;
    }
    if (have_prev) {
        uint32_t w0 = prev[0] | prev[1] << 8 | prev[2] << 16 | (uint32_t)prev[3] << 24;
        uint32_t w2 = prev[8] | prev[9] << 8 | prev[10] << 16 | (uint32_t)prev[11] << 24;
        uint32_t w3 = prev[12] | prev[13] << 8 | prev[14] << 16 | (uint32_t)prev[15] << 24;
        w0 |= 1u << 14;  // end of packet
        // The frame was cut short. The last completion written still ends the packet, so the
        // driver can recycle the buffers used, but it is marked as an error.
        if (done < total) w2 |= 1u << 14;
        if (net_rx_pkt_is_vlan_stripped(s->rx_pkt)) w2 |= 1u << 15 | (uint32_t)net_rx_pkt_get_vlan_tag(s->rx_pkt) << 16;
        if ((vh->flags & (VIRTIO_NET_HDR_F_DATA_VALID | VIRTIO_NET_HDR_F_NEEDS_CSUM) || vh->gso_type) && l4x) {
            w3 |= (ip4 ? 1u << 21 : 1u << 20) | (l4 == ETH_L4_HDR_PROTO_TCP ? 1u << 18 : 1u << 17) |
                  1u << 16 | 1u << 19 | 1u << 23;
        } else {
            w0 |= 1u << 30;  // checksum not calculated
        }
        for (int i = 0; i < 4; i++) prev[i] = (uint8_t)(w0 >> (8 * i));
        for (int i = 0; i < 4; i++) prev[8 + i] = (uint8_t)(w2 >> (8 * i));
        for (int i = 0; i < 4; i++) prev[12 + i] = (uint8_t)(w3 >> (8 * i));
        nic_dma_write(&s->parent_obj, prev_cell, prev, 16);
    }
    trigger_interrupt(s, q->intr_idx);
    RxStats *st = &q->rxq_stats;
    if (done >= total) {
        switch (type) {
        case ETH_PKT_BCAST: st->bcastPktsRxOK++; st->bcastBytesRxOK += total; break;
        case ETH_PKT_MCAST: st->mcastPktsRxOK++; st->mcastBytesRxOK += total; break;
        default: st->ucastPktsRxOK++; st->ucastBytesRxOK += total; break;
        }
        if (total > s->mtu) {
            st->LROPktsRxOK++;
            st->LROBytesRxOK += total;
        }
        // The virtio header was cut off the front of the buffer earlier, so its length is added
        // back to report the whole input as consumed.
        return (ssize_t)(size + (s->peer_has_vhdr ? VIRTIO_NET_HDR_LEN : 0));
    }
    if (frag_limit) st->pktsRxError++;
    else st->pktsRxOutOfBuf++;
    return -1;
}

// ---------------------------------------------------------------------------
// Activation and commands

void deactivate(VMXNET3State *s)
{
    if (!s->device_active) return;
    net_tx_pkt_uninit(s->tx_pkt);
    s->tx_pkt = nullptr;
    net_rx_pkt_uninit(s->rx_pkt);
    s->rx_pkt = nullptr;
    s->device_active = 0;
}

void load_rx_filters(VMXNET3State *s)
{
    s->rx_mode = shm32(s, 120);
    for (int i = 0; i < 128; i++) s->vlan_table[i] = shm32(s, 136 + 4 * i);
    // The shared area holds the list's size in bytes as a 16-bit value, so there are at most 10922
    // addresses (65535 / 6). mcast_list_pre_load applies the same limit to a loaded state.
    uint32_t len = (uint32_t)rd(s, s->drv_shmem + 124, 2) / 6;
    g_free(s->mcast_list);
    s->mcast_list = len ? (uint8_t *)g_malloc(len * 6) : nullptr;
    s->mcast_list_len = len;
    if (len) nic_dma_read(&s->parent_obj, rd(s, s->drv_shmem + 128, 8), s->mcast_list, len * 6);
}

// Applies the driver's feature bits. The peer is told about checksum and segmentation offloads
// only if it uses virtio headers, since without a header it could not describe such frames.
void load_features(VMXNET3State *s)
{
    uint64_t f = rd(s, s->drv_shmem + 24, 8);
    s->rx_vlan_stripping = f & 4;
    s->lro_supported = f & 8;
    if (s->peer_has_vhdr) {
        NetOffloads o = {};
        o.csum = f & 1;
        o.tso4 = o.tso6 = f & 8;
        yavo_set_offload(yavo_get_queue(s->nic)->peer, &o);
    }
}

bool intr_idx_ok(VMXNET3State *s, int idx, const char *what)
{
    // Without MSI-X there is a single interrupt, so index 0 is the only one accepted.
    int max = s->msix_used ? kMaxIntrs : 1;
    if (idx >= max) {
        yavo_log_mask(LOG_GUEST_ERROR, "vmxnet3: Bad %s queue interrupt index: %d\n", what, idx);
        return false;
    }
    return true;
}

// Reads the whole configuration from the shared area and brings the device up. A refusal leaves
// device_active at 0, which the driver sees as status 1 for this command. Fields read before the
// failing check keep their new values, so other code must go by device_active and not by them.
void activate_device(VMXNET3State *s)
{
    if (s->device_active) return;
    if (!s->drv_shmem || shm32(s, 0) != kMagic) {
        fprintf(stderr, "[%s][ER][%s]: Device configuration received from driver is invalid\n", "vmxnet3",
                __func__);
        return;
    }
    uint8_t txq = (uint8_t)rd(s, s->drv_shmem + 62, 1), rxq = (uint8_t)rd(s, s->drv_shmem + 63, 1);
    if (txq > kMaxQueues) {
        yavo_log_mask(LOG_GUEST_ERROR, "vmxnet3: Bad TX queues number: %d\n", txq);
        return;
    }
    if (rxq > kMaxQueues) {
        yavo_log_mask(LOG_GUEST_ERROR, "vmxnet3: Bad RX queues number: %d\n", rxq);
        return;
    }
    s->txq_num = txq;
    s->rxq_num = rxq;
    // The type is taken from bits 2 to 5 of this word, and value 2 turns compound packets off. A
    // word of 0x8 gives (8 >> 2) & 0xf = 2, so each fragment then needs a head buffer.
    s->rx_packets_compound = ((shm32(s, 12) >> 2) & 0xf) != 2;
    load_features(s);
    load_rx_filters(s);
    uint32_t mtu = shm32(s, 56);
    if (mtu < 60 || mtu > 9000) {
        yavo_log_mask(LOG_GUEST_ERROR, "vmxnet3: Bad MTU size: %u\n", mtu);
        return;
    }
    s->mtu = mtu;
    s->max_rx_frags = (uint16_t)rd(s, s->drv_shmem + 60, 2);
    // A limit of 0 would make receive stop before the first fragment and count every frame as an
    // error.
    if (!s->max_rx_frags) s->max_rx_frags = 1;
    s->event_int_idx = (uint8_t)rd(s, s->drv_shmem + 82, 1);
    s->auto_int_masking = rd(s, s->drv_shmem + 80, 1) != 0;
    uint64_t qdt = rd(s, s->drv_shmem + 40, 8);
    s->max_tx_frags = 0;
    for (int i = 0; i < s->txq_num; i++) {
        uint64_t d = qdt + 256ull * i;
        TxqDescr *q = &s->txq_descr[i];
        ring_init(s, &q->tx_ring, rd(s, d + 16, 8), (uint32_t)rd(s, d + 56, 4), kMaxTxRing, false);
        ring_init(s, &q->comp_ring, rd(s, d + 32, 8), (uint32_t)rd(s, d + 64, 4), kMaxTxComp, true);
        q->intr_idx = (uint8_t)rd(s, d + 72, 1);
        q->tx_stats_pa = d + 88;
        memset(&q->txq_stats, 0, sizeof(q->txq_stats));
        wrle(s, d + 4, 1, 4);  // transmit threshold
        // One tx_pkt serves all transmit queues, so it is sized for the sum of their rings: two
        // rings of 512 give 1024 fragments.
        s->max_tx_frags += q->tx_ring.size;
    }
    for (int i = 0; i < s->rxq_num; i++) {
        // The table holds the transmit entries first and the receive entries directly after them,
        // 256 bytes each. With 2 transmit queues, receive queue 0 starts at offset 512.
        uint64_t d = qdt + 256ull * (s->txq_num + i);
        RxqDescr *q = &s->rxq_descr[i];
        ring_init(s, &q->rx_ring[0], rd(s, d + 16, 8), (uint32_t)rd(s, d + 56, 4), kMaxRxRing, false);
        ring_init(s, &q->rx_ring[1], rd(s, d + 24, 8), (uint32_t)rd(s, d + 60, 4), kMaxRxRing, false);
        ring_init(s, &q->comp_ring, rd(s, d + 32, 8), (uint32_t)rd(s, d + 64, 4), kMaxRxComp, true);
        q->intr_idx = (uint8_t)rd(s, d + 72, 1);
        q->rx_stats_pa = d + 88;
        memset(&q->rxq_stats, 0, sizeof(q->rxq_stats));
    }
    net_tx_pkt_init(&s->tx_pkt, s->max_tx_frags ? s->max_tx_frags : 1);
    net_rx_pkt_init(&s->rx_pkt);
    bool ok = intr_idx_ok(s, s->event_int_idx, "event");
    for (int i = 0; ok && i < s->txq_num; i++) ok = intr_idx_ok(s, s->txq_descr[i].intr_idx, "TX");
    for (int i = 0; ok && i < s->rxq_num; i++) ok = intr_idx_ok(s, s->rxq_descr[i].intr_idx, "RX");
    if (!ok) {
        // The packet objects already exist at this point, and deactivate returns early on an
        // inactive device. Setting the flag first makes it free them.
        s->device_active = 1;
        deactivate(s);
        return;
    }
    // Activation returns to the permanent address, so a MAC written through BAR 1 before this
    // command does not survive it.
    memcpy(s->conf.macaddr.a, s->perm_mac, 6);
    s->tx_sop = true;
    s->skip_current_tx_pkt = false;
    s->device_active = 1;
    yavo_flush_queued_packets(yavo_get_queue(s->nic));
}

void write_stats(VMXNET3State *s)
{
    if (!s->device_active) return;
    for (int i = 0; i < s->txq_num; i++) {
        // The counters are walked as an array from the first member, in declaration order. They
        // reach guest memory only through this command; until then the driver sees its old copy.
        const uint64_t *v = &s->txq_descr[i].txq_stats.TSOPktsTxOK;
        for (int k = 0; k < 10; k++) wrle(s, s->txq_descr[i].tx_stats_pa + 8 * k, v[k], 8);
    }
    for (int i = 0; i < s->rxq_num; i++) {
        const uint64_t *v = &s->rxq_descr[i].rxq_stats.LROPktsRxOK;
        for (int k = 0; k < 10; k++) wrle(s, s->rxq_descr[i].rx_stats_pa + 8 * k, v[k], 8);
    }
}

void reset_interrupts(VMXNET3State *s)
{
    // Vectors start out masked with nothing pending, so an interrupt raised before the driver
    // clears the mask is remembered and delivered once it does.
    for (auto &st : s->interrupt_states) st = {true, false, false};
}

void handle_command(VMXNET3State *s, uint32_t cmd)
{
    // The command is stored even if it is not handled here, because queries such as the link
    // status or the permanent MAC do no work now and are answered when the driver reads the
    // register back.
    s->last_command = cmd;
    switch (cmd) {
    case 0xCAFE0000: activate_device(s); break;
    case 0xCAFE0001: deactivate(s); break;
    case 0xCAFE0002:
        deactivate(s);
        reset_interrupts(s);
        s->drv_shmem = 0;
        s->tx_sop = true;
        s->skip_current_tx_pkt = false;
        break;
    case 0xCAFE0003: if (s->drv_shmem) s->rx_mode = shm32(s, 120); break;
    case 0xCAFE0004: if (s->drv_shmem) load_rx_filters(s); break;
    case 0xCAFE0005:
        if (s->drv_shmem) {
            for (int i = 0; i < 128; i++) s->vlan_table[i] = shm32(s, 136 + 4 * i);
        }
        break;
    case 0xCAFE0009: if (s->drv_shmem) load_features(s); break;
    case 0xF00D0001: write_stats(s); break;
    default: break;
    }
}

// Answers a read of the command register according to the last command written. The permanent MAC
// takes two queries: one returns its first four bytes, lowest byte first, and the other returns
// the remaining two.
uint32_t command_status(VMXNET3State *s)
{
    switch (s->last_command) {
    case 0xCAFE0000: return s->device_active ? 0 : 1;
    case 0xCAFE0001: case 0xCAFE0002: case 0xF00D0000: case 0xF00D0007: case 0xF00D0008: return 0;
    case 0xF00D0002: return s->link_status_and_speed;
    case 0xF00D0003:
        return (uint32_t)s->perm_mac[0] | s->perm_mac[1] << 8 | s->perm_mac[2] << 16 | (uint32_t)s->perm_mac[3] << 24;
    case 0xF00D0004: return (uint32_t)s->perm_mac[4] | s->perm_mac[5] << 8;
    case 0xF00D0005: return 0x07B0;
    case 0xF00D0006: return 1;
    case 0xF00D0009: return 1;
    default:
        fprintf(stderr, "[%s][WR][%s]: Received request for unknown command: %x\n", "vmxnet3", __func__,
                s->last_command);
        return 0;
    }
}

uint64_t bar0_read(void *opaque, hwaddr addr, unsigned)
{
    VMXNET3State *s = VMXNET3(opaque);
    if (addr < 200) return s->interrupt_states[addr / 8].is_masked;
    return 0;
}

void bar0_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    VMXNET3State *s = VMXNET3(opaque);
    // An inactive device has no tx_pkt for process_tx_queue to use, so writes are dropped here,
    // mask changes included.
    if (!s->device_active) return;
    if (addr < 8 * kMaxIntrs && !(addr & 7)) {
        int v = (int)(addr / 8);
        s->interrupt_states[v].is_masked = val != 0;
        // Clearing a mask can deliver an interrupt that came in while the vector was masked, so
        // the state is evaluated again after each write.
        update_interrupt_line_state(s, v);
    } else if (addr >= 0x600 && addr < 0x600 + 8 * kMaxQueues && !(addr & 7)) {
        int q = (int)((addr - 0x600) / 8);
        // Queues above txq_num may hold rings from an earlier activation, so their producer
        // registers are refused.
        if (q < s->txq_num) {
            process_tx_queue(s, q);
        } else {
            yavo_log_mask(LOG_GUEST_ERROR, "vmxnet3: Illegal TX queue %d/%d\n", q, s->txq_num);
        }
    } else if ((addr >= 0x800 && addr < 0x800 + 8 * kMaxQueues) || (addr >= 0xA00 && addr < 0xA00 + 8 * kMaxQueues)) {
        // receive producers: nothing to do
    } else {
        fprintf(stderr, "[%s][WR][%s]: BAR0 unknown write [%llx] = %llx, size %d\n", "vmxnet3", __func__,
                (unsigned long long)addr, (unsigned long long)val, (int)size);
    }
}

uint64_t bar1_read(void *opaque, hwaddr addr, unsigned)
{
    VMXNET3State *s = VMXNET3(opaque);
    const uint8_t *m = s->conf.macaddr.a;
    switch (addr) {
    case 0x00: case 0x08: return 1;
    case 0x20: return command_status(s);
    case 0x28: return (uint32_t)m[0] | m[1] << 8 | m[2] << 16 | (uint32_t)m[3] << 24;
    case 0x30: return (uint32_t)m[4] | m[5] << 8;
    case 0x38:
        // This read is the INTx acknowledge. Clearing is_pending makes the update lower the line,
        // and the result 1 tells the driver that the interrupt was its own. Only vector 0 matters,
        // since it is the sole index allowed without MSI-X.
        if (s->interrupt_states[0].is_asserted) {
            s->interrupt_states[0].is_pending = false;
            if (s->auto_int_masking) s->interrupt_states[0].is_masked = true;
            update_interrupt_line_state(s, 0);
            return 1;
        }
        return 0;
    default: return 0;
    }
}

void bar1_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    VMXNET3State *s = VMXNET3(opaque);
    switch (addr) {
    // The shared address is set in two steps, low half here and then high half at 0x18. drv_shmem
    // stays 0 in between, so commands cannot use a half-written address. Low 0x12345000 followed
    // by high 1 gives 0x112345000. Writing 0 also shuts the device down.
    case 0x10:
        if (!val && s->device_active) deactivate(s);
        s->temp_shared_guest_driver_memory = (uint32_t)val;
        s->drv_shmem = 0;
        break;
    case 0x18: s->drv_shmem = val << 32 | s->temp_shared_guest_driver_memory; break;
    case 0x20: handle_command(s, (uint32_t)val); break;
    // The first four MAC bytes wait in temp_mac and take effect only when the last two are written
    // at 0x30, so the receive filter does not see a half-changed address.
    case 0x28: s->temp_mac = (uint32_t)val; break;
    case 0x30:
        for (int i = 0; i < 4; i++) s->conf.macaddr.a[i] = (uint8_t)(s->temp_mac >> (8 * i));
        s->conf.macaddr.a[4] = (uint8_t)val;
        s->conf.macaddr.a[5] = (uint8_t)(val >> 8);
        yavo_format_nic_info_str(yavo_get_queue(s->nic), s->conf.macaddr.a);
        break;
    case 0x38:
        yavo_log_mask(LOG_GUEST_ERROR, "%s: write to read-only register VMXNET3_REG_ICR\n", __func__);
        break;
    case 0x40:
        if (s->drv_shmem) {
            uint32_t ecr = shm32(s, 696);
            // Writing a 1 bit clears that event in the shared area and leaves the others alone:
            // causes 0x5 with a written value of 0x4 leave 0x1.
            wrle(s, s->drv_shmem + 696, ecr & ~(uint32_t)val, 4);
        }
        break;
    default: break;
    }
}

const MemoryRegionAccessOps bar0_ops = {
    .read = bar0_read, .write = bar0_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 8, false, nullptr}, .impl = {4, 4, false},
};
// Handlers are declared for 4-byte accesses, and bar1_write depends on it: it shifts val up by 32
// bits to form the high half of the shared address.
const MemoryRegionAccessOps bar1_ops = {
    .read = bar1_read, .write = bar1_write, .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 8, false, nullptr}, .impl = {4, 4, false},
};

// Keeps bit 0 of the status word in step with the link, records the change in the shared area if
// there is one, and raises the event interrupt. vmxnet3_receive tests the same bit and refuses
// frames while it is clear.
void set_link_status(NetClientState *nc)
{
    VMXNET3State *s = VMXNET3(yavo_get_nic_opaque(nc));
    if (nc->link_down) s->link_status_and_speed &= ~1u;
    else s->link_status_and_speed |= 1;
    if (s->drv_shmem) {
        uint32_t ecr = shm32(s, 696);
        wrle(s, s->drv_shmem + 696, ecr | 4, 4);
    }
    trigger_interrupt(s, s->event_int_idx);
}

const NetClientOps net_vmxnet3_info = {
    .type = NET_CLIENT_DRIVER_NIC,
    .size = sizeof(NICState),
    .receive = vmxnet3_receive,
    .link_status_changed = set_link_status,
};

void vmxnet3_pci_realize(PCIDevice *pd, Error **)
{
    VMXNET3State *s = VMXNET3(pd);
    DeviceState *dev = DEVICE(pd);
    memory_region_init_io(&s->bar0, OBJECT(s), &bar0_ops, s, "vmxnet3-b0", 4096);
    pci_register_bar(pd, 0, 0, &s->bar0);
    memory_region_init_io(&s->bar1, OBJECT(s), &bar1_ops, s, "vmxnet3-b1", 4096);
    pci_register_bar(pd, 1, 0, &s->bar1);
    memory_region_init(&s->msix_bar, OBJECT(s), "vmxnet3-msix-bar", 8192);
    pci_register_bar(pd, 2, 0, &s->msix_bar);
    reset_interrupts(s);
    pd->config[PCI_INTERRUPT_PIN] = 1;
    Error *err = nullptr;
    // Failing to set up MSI or MSI-X is not fatal. Each error is freed and the device goes on with
    // whatever remains, down to INTx.
    if (msi_init(pd, 0x84, 1, true, false, &err) < 0) {
        error_free(err);
        err = nullptr;
    }
    // The table and the pending bits share one BAR, at offsets 0 and 0x1000. 25 table entries of
    // 16 bytes take 400 bytes, so the two do not overlap.
    if (msix_init(pd, kMaxIntrs, &s->msix_bar, 2, 0, &s->msix_bar, 2, 0x1000, 0x9C, &err) >= 0) {
        for (int i = 0; i < kMaxIntrs; i++) msix_vector_use(pd, i);
        s->msix_used = true;
    } else {
        error_free(err);
        fprintf(stderr, "[%s][WR][%s]: Failed to initialize MSI-X, configuration is inconsistent.\n", "vmxnet3",
                __func__);
        s->msix_used = false;
    }
    // A default address has to be filled in before it is copied to perm_mac, which later
    // activations restore, and before the serial number below is built from it.
    yavo_macaddr_default_if_unset(&s->conf.macaddr);
    memcpy(s->perm_mac, s->conf.macaddr.a, 6);
    s->link_status_and_speed = 0x03E80001;
    s->nic = yavo_new_nic(&net_vmxnet3_info, &s->conf, object_get_typename(OBJECT(pd)), dev->id,
                          &dev->mem_reentrancy_guard, s);
    NetClientState *nc = yavo_get_queue(s->nic);
    s->peer_has_vhdr = nc->peer && yavo_has_vnet_hdr(nc->peer);
    if (s->peer_has_vhdr) yavo_set_vnet_hdr_len(nc->peer, VIRTIO_NET_HDR_LEN);
    s->tx_sop = true;
    yavo_format_nic_info_str(nc, s->conf.macaddr.a);
    if (pci_is_express(pd)) {
        if (pci_bus_is_express(pci_get_bus(pd))) pcie_endpoint_cap_init(pd, 0x48);
        const uint8_t *m = s->conf.macaddr.a;
        // The serial number wraps the MAC between 0xFF and 0xFE bytes. MAC 02:11:22:33:44:55 gives
        // 0xFF221102554433FE.
        uint64_t dsn = 0xFEull | (uint64_t)m[3] << 8 | (uint64_t)m[4] << 16 | (uint64_t)m[5] << 24 |
                       (uint64_t)m[0] << 32 | (uint64_t)m[1] << 40 | (uint64_t)m[2] << 48 | 0xFFull << 56;
        pcie_dev_ser_num_init(pd, 0x100, dsn);
    }
}

void vmxnet3_pci_uninit(PCIDevice *pd)
{
    VMXNET3State *s = VMXNET3(pd);
    g_free(s->mcast_list);
    s->mcast_list = nullptr;
    deactivate(s);
    yavo_del_nic(s->nic);
    if (s->msix_used) {
        msix_unuse_all_vectors(pd);
        msix_uninit(pd, &s->msix_bar, &s->msix_bar);
    }
    msi_uninit(pd);
}

// Reset drops the guest's configuration as the reset command does: the packets are freed,
// interrupts masked and the shared address forgotten. The driver has to supply the address again
// before it can activate.
void vmxnet3_reset_hold(Object *obj, ResetType)
{
    VMXNET3State *s = VMXNET3(obj);
    deactivate(s);
    reset_interrupts(s);
    s->drv_shmem = 0;
    s->tx_sop = true;
    s->skip_current_tx_pkt = false;
}

// ---------------------------------------------------------------------------
// Saved state. A loaded state is checked as the guest's shared area is on
// activation: queue counts, interrupt indexes and ring geometry.

#define FLD(T, name, field, type) \
    vmstate_field(name, offsetof(T, field), sizeof(((T *)0)->field), &vmstate_info_##type)

const SavedStateField ring_fields[] = {
    FLD(Vmxnet3Ring, "pa", pa, uint64), FLD(Vmxnet3Ring, "size", size, uint32),
    FLD(Vmxnet3Ring, "cell_size", cell_size, uint32), FLD(Vmxnet3Ring, "next", next, uint32),
    FLD(Vmxnet3Ring, "gen", gen, uint8), vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_ring = {
    .name = "vmxnet3-ring", .version_id = 0, .minimum_version_id = 0, .fields = ring_fields,
};

// The member's own name becomes the name of the saved field, so renaming a counter also changes
// the saved-state description.
#define STAT(T, f) FLD(T, #f, f, uint64)
const SavedStateField tx_stats_fields[] = {
    STAT(TxStats, TSOPktsTxOK), STAT(TxStats, TSOBytesTxOK), STAT(TxStats, ucastPktsTxOK),
    STAT(TxStats, ucastBytesTxOK), STAT(TxStats, mcastPktsTxOK), STAT(TxStats, mcastBytesTxOK),
    STAT(TxStats, bcastPktsTxOK), STAT(TxStats, bcastBytesTxOK), STAT(TxStats, pktsTxError),
    STAT(TxStats, pktsTxDiscard), vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_tx_stats = {
    .name = "vmxnet3-tx-stats", .version_id = 0, .minimum_version_id = 0, .fields = tx_stats_fields,
};
const SavedStateField rx_stats_fields[] = {
    STAT(RxStats, LROPktsRxOK), STAT(RxStats, LROBytesRxOK), STAT(RxStats, ucastPktsRxOK),
    STAT(RxStats, ucastBytesRxOK), STAT(RxStats, mcastPktsRxOK), STAT(RxStats, mcastBytesRxOK),
    STAT(RxStats, bcastPktsRxOK), STAT(RxStats, bcastBytesRxOK), STAT(RxStats, pktsRxOutOfBuf),
    STAT(RxStats, pktsRxError), vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_rx_stats = {
    .name = "vmxnet3-rx-stats", .version_id = 0, .minimum_version_id = 0, .fields = rx_stats_fields,
};

const SavedStateField txq_fields[] = {
    vmstate_nested("tx_ring", offsetof(TxqDescr, tx_ring), sizeof(Vmxnet3Ring), &vmstate_ring),
    vmstate_nested("comp_ring", offsetof(TxqDescr, comp_ring), sizeof(Vmxnet3Ring), &vmstate_ring),
    FLD(TxqDescr, "intr_idx", intr_idx, uint8), FLD(TxqDescr, "tx_stats_pa", tx_stats_pa, uint64),
    vmstate_nested("txq_stats", offsetof(TxqDescr, txq_stats), sizeof(TxStats), &vmstate_tx_stats),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_txq = {
    .name = "vmxnet3-txq-descr", .version_id = 0, .minimum_version_id = 0, .fields = txq_fields,
};
const SavedStateField rxq_fields[] = {
    vmstate_nested("rx_ring", offsetof(RxqDescr, rx_ring), sizeof(Vmxnet3Ring), &vmstate_ring, 2),
    vmstate_nested("comp_ring", offsetof(RxqDescr, comp_ring), sizeof(Vmxnet3Ring), &vmstate_ring),
    FLD(RxqDescr, "intr_idx", intr_idx, uint8), FLD(RxqDescr, "rx_stats_pa", rx_stats_pa, uint64),
    vmstate_nested("rxq_stats", offsetof(RxqDescr, rxq_stats), sizeof(RxStats), &vmstate_rx_stats),
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_rxq = {
    .name = "vmxnet3-rxq-descr", .version_id = 0, .minimum_version_id = 0, .fields = rxq_fields,
};
const SavedStateField int_state_fields[] = {
    FLD(IntState, "is_masked", is_masked, bool), FLD(IntState, "is_pending", is_pending, bool),
    FLD(IntState, "is_asserted", is_asserted, bool), vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_int_state = {
    .name = "vmxnet3-int-state", .version_id = 0, .minimum_version_id = 0, .fields = int_state_fields,
};

// The list's size travels in the main section, ahead of the list.
int vmxnet3_pre_save(void *opaque)
{
    VMXNET3State *s = VMXNET3(opaque);
    s->mcast_list_buff_size = s->mcast_list_len * 6;
    return 0;
}

// The list's size came with the main section; the buffer is allocated
// for it by the load, so a size the table cannot have is refused first.
int mcast_list_pre_load(void *opaque)
{
    VMXNET3State *s = VMXNET3(opaque);
    // The load allocates a new buffer and stores its address in mcast_list, so the old list must
    // be freed first or it would leak. Setting the pointer to null keeps rx_filter from using it
    // if the load is refused.
    g_free(s->mcast_list);
    s->mcast_list = nullptr;
    if (s->mcast_list_len > 0xFFFF / 6 || s->mcast_list_buff_size != s->mcast_list_len * 6) return -EINVAL;
    return 0;
}

const SavedStateField mcast_list_fields[] = {
    {"mcast_list", offsetof(VMXNET3State, mcast_list), 1, offsetof(VMXNET3State, mcast_list_buff_size), 0, 0, 0,
     &vmstate_info_buffer, VMS_DEREF | VMS_ALLOCATE | VMS_SIZE_FROM_FIELD | VMS_BYTES, nullptr, 0, 0, nullptr},
    vmstate_end_of_fields(),
};
const SavedStateDescription vmstate_mcast_list = {
    .name = "vmxnet3/mcast_list",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = mcast_list_pre_load,
    .needed = [](void *) { return true; },
    .fields = mcast_list_fields,
};
const SavedStateDescription *const vmxnet3_subsections[] = {&vmstate_mcast_list, nullptr};

// next must lie inside the ring because ring_cell turns it into a guest address without checking.
// gen must be a single bit because it is compared with one and shifted into place in completions.
// An empty ring is accepted only with its cursor at 0.
bool ring_ok(const Vmxnet3Ring &r, uint32_t limit)
{
    return r.size <= limit && (r.size ? r.next < r.size : r.next == 0) && r.cell_size == 16 && r.gen <= 1;
}

int vmxnet3_pre_load(void *opaque)
{
    // This must run before the fields are overwritten. Once device_active has its loaded value, it
    // no longer says whether packet objects from before the load exist and need freeing.
    deactivate(VMXNET3(opaque));
    return 0;
}

int vmxnet3_post_load(void *opaque, int)
{
    VMXNET3State *s = VMXNET3(opaque);
    if (s->txq_num > kMaxQueues || s->rxq_num > kMaxQueues) return -EINVAL;
    bool ok = true;
    if (s->device_active) {
        ok = intr_idx_ok(s, s->event_int_idx, "event");
        for (int i = 0; ok && i < s->txq_num; i++) {
            const TxqDescr &q = s->txq_descr[i];
            ok = intr_idx_ok(s, q.intr_idx, "TX") && ring_ok(q.tx_ring, kMaxTxRing) &&
                 ring_ok(q.comp_ring, kMaxTxComp);
        }
        for (int i = 0; ok && i < s->rxq_num; i++) {
            const RxqDescr &q = s->rxq_descr[i];
            ok = intr_idx_ok(s, q.intr_idx, "RX") && ring_ok(q.rx_ring[0], kMaxRxRing) &&
                 ring_ok(q.rx_ring[1], kMaxRxRing) && ring_ok(q.comp_ring, kMaxRxComp);
        }
    }
    if (!ok) {
        // No packet objects have been created for the loaded state yet. Left set, the flag would
        // let register writes and deactivate work on objects that do not exist.
        s->device_active = 0;
        return -EINVAL;
    }
    if (s->device_active) {
        // The fragment limit is worked out again from the checked ring sizes, so the loaded
        // max_tx_frags does not decide how much is allocated.
        uint32_t frags = 0;
        for (int i = 0; i < s->txq_num; i++) frags += s->txq_descr[i].tx_ring.size;
        s->max_tx_frags = frags;
        net_tx_pkt_init(&s->tx_pkt, frags ? frags : 1);
        net_rx_pkt_init(&s->rx_pkt);
    }
    if (!s->max_rx_frags) s->max_rx_frags = 1;
    // The fragments of a half-gathered packet are not part of the saved state, so transmit starts
    // again at a packet boundary.
    s->tx_sop = true;
    s->skip_current_tx_pkt = false;
    return 0;
}

#define SF(name, field, type) FLD(VMXNET3State, name, field, type)
// The main section. mcast_list_len and mcast_list_buff_size must stay here, because the list's
// subsection needs both before it can check and allocate its buffer.
const SavedStateField vmxnet3_fields[] = {
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_pci_device),
    vmstate_nested("parent_obj", 0, sizeof(PCIDevice), &vmstate_msix),
    SF("rx_packets_compound", rx_packets_compound, bool),
    SF("rx_vlan_stripping", rx_vlan_stripping, bool),
    SF("lro_supported", lro_supported, bool),
    SF("rx_mode", rx_mode, uint32),
    SF("mcast_list_len", mcast_list_len, uint32),
    SF("mcast_list_buff_size", mcast_list_buff_size, uint32),
    vmstate_field("vlan_table", offsetof(VMXNET3State, vlan_table), 4, &vmstate_info_uint32, VMS_ARRAY, 0, 128),
    SF("mtu", mtu, uint32),
    SF("max_rx_frags", max_rx_frags, uint16),
    SF("max_tx_frags", max_tx_frags, uint32),
    SF("event_int_idx", event_int_idx, uint8),
    SF("auto_int_masking", auto_int_masking, bool),
    SF("txq_num", txq_num, uint8),
    SF("rxq_num", rxq_num, uint8),
    SF("device_active", device_active, uint32),
    SF("last_command", last_command, uint32),
    SF("link_status_and_speed", link_status_and_speed, uint32),
    SF("temp_mac", temp_mac, uint32),
    SF("drv_shmem", drv_shmem, uint64),
    SF("temp_shared_guest_driver_memory", temp_shared_guest_driver_memory, uint64),
    vmstate_nested("txq_descr", offsetof(VMXNET3State, txq_descr), sizeof(TxqDescr), &vmstate_txq, kMaxQueues),
    vmstate_nested("rxq_descr", offsetof(VMXNET3State, rxq_descr), sizeof(RxqDescr), &vmstate_rxq, kMaxQueues),
    vmstate_nested("interrupt_states", offsetof(VMXNET3State, interrupt_states), sizeof(IntState),
                   &vmstate_int_state, kMaxIntrs),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_vmxnet3 = {
    .name = "vmxnet3",
    .version_id = 1,
    .minimum_version_id = 1,
    .pre_load = vmxnet3_pre_load,
    .post_load = vmxnet3_post_load,
    .pre_save = vmxnet3_pre_save,
    .fields = vmxnet3_fields,
    .subsections = vmxnet3_subsections,
};

const DeviceProperty vmxnet3_properties[] = {
    DEFINE_NIC_PROPERTIES(VMXNET3State, conf),
};

void vmxnet3_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    ResettableClass *rc = RESETTABLE_CLASS(klass);
    k->realize = vmxnet3_pci_realize;
    k->exit = vmxnet3_pci_uninit;
    k->vendor_id = 0x15AD;
    k->device_id = 0x07B0;
    k->revision = 1;
    k->class_id = PCI_CLASS_NETWORK_ETHERNET;
    k->subsystem_vendor_id = 0x15AD;
    k->subsystem_id = 0x07B0;
    k->romfile = "efi-vmxnet3.rom";
    dc->desc = "VMWare Paravirtualized Ethernet v3";
    dc->vmsd = &vmstate_vmxnet3;
    dc->categories |= 1ull << DEVICE_CATEGORY_NETWORK;
    rc->phases.hold = vmxnet3_reset_hold;
    device_class_set_props(dc, vmxnet3_properties);
}

void vmxnet3_instance_init(Object *obj)
{
    VMXNET3State *s = VMXNET3(obj);
    device_add_bootindex_property(obj, &s->bootindex, "bootindex", "/ethernet-phy@0", DEVICE(obj));
}

const InterfaceRef vmxnet3_ifaces[] = {{INTERFACE_PCIE_DEVICE}, {INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

void vmxnet3_register_types(void)
{
    // Static storage keeps the descriptor alive after this function returns, so the type system
    // can go on using the pointer it was given.
    static TypeDescriptor t = {};
    t.name = "vmxnet3";
    t.parent = TYPE_PCI_DEVICE;
    t.instance_size = sizeof(VMXNET3State);
    t.instance_init = vmxnet3_instance_init;
    t.class_init = vmxnet3_class_init;
    t.interfaces = vmxnet3_ifaces;
    type_register_static(&t);
}

}  // namespace

type_init(vmxnet3_register_types)
