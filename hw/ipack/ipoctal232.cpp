// "ipoctal232": the GE IP-Octal 232 IndustryPack module, eight RS-232
// channels on an SCC2698 octal UART, each on its own character device.
// Mode, status and command registers, a 3-byte receive FIFO per channel,
// transmit, per-block interrupt status and mask, break reception and the
// interrupt vector; clock, auxiliary and output port settings are accepted
// and ignored.
#include <stddef.h>

#include "chardev/char.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/ipack/ipack.h"
#include "migration/vmstate.h"
#include "util/module.h"

// Models a serial module whose eight channels are grouped in pairs, each pair sharing a block with
// an interrupt status and a mask. Guest accesses come in through the class hooks, where io_read
// and io_write work out channel, block and register from the address. Host bytes and breaks come
// in through the character-device handlers that realize installs with the channel as their
// context. Both sides change the same FIFO, status and block bits, and update_irq then derives the
// line levels from them.
#define TYPE_IPOCTAL "ipoctal232"

namespace {

enum {
    N_CHANNELS = 8,
    RX_FIFO_SIZE = 3,
    // Registers (address AND 0x1F, XOR 1), channel a / channel b.
    REG_MRa = 0x00, REG_MRb = 0x10,
    REG_SRa = 0x02, REG_SRb = 0x12,
    REG_CRa = 0x04, REG_CRb = 0x14,
    // One address serves both directions: a read takes a received byte, a write transmits.
    REG_RHRa = 0x06, REG_RHRb = 0x16,
    REG_ACR = 0x08,
    // Reads give the block's interrupt status, while writes set its mask.
    REG_ISR = 0x0A,
    REG_OPCR = 0x1A,
    SR_RXRDY = 0x01,
    SR_TXRDY = 0x04,
    SR_TXEMT = 0x08,
    SR_ERRORS = 0xF0,
    SR_BREAK = 0x80,
    ISR_TXRDY_A = 0x01, ISR_RXRDY_A = 0x02, ISR_BREAK_A = 0x04,
    // The second channel's bits are the first's shifted left by four, which isr_bit depends on.
    ISR_TXRDY_B = 0x10, ISR_RXRDY_B = 0x20, ISR_BREAK_B = 0x40,
    CR_ENABLE_RX = 0x01,
    CR_DISABLE_RX = 0x02,
    CR_ENABLE_TX = 0x04,
    CR_DISABLE_TX = 0x08,
    // These codes are the upper four bits of a command write. The enable and disable flags above
    // are in the lower four, so one write can carry both.
    CR_CMD_RESET_MR = 1,
    CR_CMD_RESET_RX = 2,
    CR_CMD_RESET_TX = 3,
    CR_CMD_RESET_ERR = 4,
    CR_CMD_RESET_BREAK_INT = 5,
};

struct IpOctal;

struct Scc2698Channel {
    // The character-device handlers get only the channel, and reach the module and the channel's
    // number through this pointer.
    IpOctal *ipoctal;
    CharFrontend frontend;
    bool rx_enabled;
    uint8_t mr[2];
    uint8_t mr_idx;
    uint8_t sr;
    uint8_t rhr[RX_FIFO_SIZE];
    // Position of the oldest byte in the ring; rx_pending says how many follow from there. With
    // index 2 and two pending, the bytes are in places 2 and 0.
    uint8_t rhr_idx;
    uint8_t rx_pending;
};

struct Scc2698Block {
    uint8_t imr;
    uint8_t isr;
};

struct IpOctal {
    IpackDevice parent_obj;
    Scc2698Channel ch[N_CHANNELS];
    Scc2698Block blk[N_CHANNELS / 2];
    uint8_t irq_vector;
};

#define IPOCTAL(obj) OBJECT_CHECK(IpOctal, (obj), TYPE_IPOCTAL)

const uint8_t id_prom_data[] = {0x49, 0x50, 0x41, 0x43, 0xF0, 0x22, 0xA1, 0x00, 0x00, 0x00, 0x0C, 0xCC};

// The channel's bits in its block's ISR and IMR.
uint8_t isr_bit(unsigned ch, uint8_t bit_a) { return (uint8_t)((ch & 1) ? bit_a << 4 : bit_a); }

// Two blocks share a line: 0 and 1 drive the first, 2 and 3 the second. The neighbour, found with
// block ^ 1, must be included, or quieting one block would drop a line that the other still needs.
void update_irq(IpOctal *dev, unsigned block)
{
    IpackDevice *ip = IPACK_DEVICE(dev);
    unsigned other = block ^ 1;
    bool level = (dev->blk[block].isr & dev->blk[block].imr) || (dev->blk[other].isr & dev->blk[other].imr);
    yavo_set_irq(ip->irq[block / 2], level);
}

// Enables are applied before disables, so a write with both flags ends up disabled. The command in
// the upper bits comes last and can undo an enable from the same write.
void write_cr(IpOctal *dev, unsigned channel, uint8_t val)
{
    Scc2698Channel *ch = &dev->ch[channel];
    Scc2698Block *blk = &dev->blk[channel / 2];
    if (val & CR_ENABLE_RX) ch->rx_enabled = true;
    if (val & CR_DISABLE_RX) ch->rx_enabled = false;
    if (val & CR_ENABLE_TX) {
        // The transmitter is ready as soon as it is enabled and stays so, since io_write hands
        // each byte on at once and never clears these bits.
        ch->sr |= SR_TXRDY | SR_TXEMT;
        blk->isr |= isr_bit(channel, ISR_TXRDY_A);
    }
    if (val & CR_DISABLE_TX) {
        ch->sr &= ~(SR_TXRDY | SR_TXEMT);
        blk->isr &= ~isr_bit(channel, ISR_TXRDY_A);
    }
    switch (val >> 4) {
    case CR_CMD_RESET_MR:
        ch->mr_idx = 0;
        break;
    case CR_CMD_RESET_RX:
        ch->rx_enabled = false;
        // Dropping the count is enough to empty the FIFO. The ring can start from any place, so
        // rhr_idx is left alone.
        ch->rx_pending = 0;
        ch->sr &= ~SR_RXRDY;
        blk->isr &= ~isr_bit(channel, ISR_RXRDY_A);
        break;
    case CR_CMD_RESET_TX:
        ch->sr &= ~(SR_TXRDY | SR_TXEMT);
        blk->isr &= ~isr_bit(channel, ISR_TXRDY_A);
        break;
    case CR_CMD_RESET_ERR:
        ch->sr &= ~SR_ERRORS;
        break;
    case CR_CMD_RESET_BREAK_INT:
        blk->isr &= ~(ISR_BREAK_A | ISR_BREAK_B);
        break;
    default:
        break;
    }
    update_irq(dev, channel / 2);
}

uint16_t io_read(IpackDevice *ip, uint8_t addr)
{
    IpOctal *dev = IPOCTAL(ip);
    addr &= 0x7F;
    unsigned channel = addr >> 4, block = addr >> 5;
    Scc2698Channel *ch = &dev->ch[channel];
    Scc2698Block *blk = &dev->blk[block];
    // Address 0x37, for example, gives channel 3, block 1 and 0x17 ^ 1 = 0x16, the receive
    // register of the block's second channel.
    uint8_t reg = (addr & 0x1F) ^ 1;
    uint16_t ret = 0;
    switch (reg) {
    case REG_MRa:
    case REG_MRb:
        // The first access after a pointer reset reaches mr[0] and later ones stay on mr[1]. Reads
        // and writes move the same index, so a read also redirects the next write.
        ret = ch->mr[ch->mr_idx];
        ch->mr_idx = 1;
        break;
    case REG_SRa:
    case REG_SRb:
        ret = ch->sr;
        break;
    case REG_RHRa:
    case REG_RHRb:
        ret = ch->rhr[ch->rhr_idx];
        if (ch->rx_pending == 0) break;  // stale byte, nothing changes
        ch->rx_pending--;
        // After the last byte the index is not advanced, so reading an empty FIFO repeats that
        // byte. The next byte received then takes the same place.
        if (ch->rx_pending == 0) {
            ch->sr &= ~SR_RXRDY;
            blk->isr &= ~isr_bit(channel, ISR_RXRDY_A);
            // With the FIFO empty, the backend is told to offer more input.
            yavo_chr_fe_accept_input(&ch->frontend);
        } else {
            ch->rhr_idx = (uint8_t)((ch->rhr_idx + 1) % RX_FIFO_SIZE);
        }
        // The break interrupt is raised when a break begins, in hostdev_event, and again here when
        // a read ends it.
        if (ch->sr & SR_BREAK) {
            ch->sr &= ~SR_BREAK;
            blk->isr |= isr_bit(channel, ISR_BREAK_A);
        }
        update_irq(dev, block);
        break;
    case REG_ISR:
        ret = blk->isr;
        break;
    default:
        break;
    }
    return ret;
}

void io_write(IpackDevice *ip, uint8_t addr, uint16_t val)
{
    IpOctal *dev = IPOCTAL(ip);
    addr &= 0x7F;
    unsigned channel = addr >> 4, block = addr >> 5;
    Scc2698Channel *ch = &dev->ch[channel];
    uint8_t reg = (addr & 0x1F) ^ 1;
    uint8_t v = (uint8_t)val;
    switch (reg) {
    case REG_MRa:
    case REG_MRb:
        ch->mr[ch->mr_idx] = v;
        ch->mr_idx = 1;
        break;
    case REG_CRa:
    case REG_CRb:
        write_cr(dev, channel, v);
        break;
    case REG_RHRa:
    case REG_RHRb:
        // Bytes written while the transmitter is disabled are dropped.
        if (ch->sr & SR_TXRDY) yavo_chr_fe_write_all(&ch->frontend, &v, 1);
        break;
    case REG_ISR:
        dev->blk[block].imr = v;
        // A new mask can expose status that is already pending or hide it, so the line is
        // recomputed at once.
        update_irq(dev, block);
        break;
    default:  // clock select, ACR, OPCR and the rest
        break;
    }
}

uint16_t id_read(IpackDevice *, uint8_t addr)
{
    // Two addresses share each byte: 22 and 23 both give the last one, and from 24 on the result
    // is 0.
    unsigned n = addr / 2;
    return n < sizeof(id_prom_data) ? id_prom_data[n] : 0;
}

// The vector can be set here or through mem_write8, at address 1 in both, and int_read returns it.
void id_write(IpackDevice *ip, uint8_t addr, uint16_t val)
{
    if (addr == 1) IPOCTAL(ip)->irq_vector = (uint8_t)val;
}

uint16_t int_read(IpackDevice *ip, uint8_t addr)
{
    IpOctal *dev = IPOCTAL(ip);
    if (addr != 0 && addr != 2) return 0;
    // Address 0 stands for the first line and 2 for the second, which is served by blocks 2 and 3.
    // The line is recomputed, not cleared, so it stays high while unmasked status remains.
    update_irq(dev, addr == 0 ? 0 : 2);
    return dev->irq_vector;
}

void int_write(IpackDevice *, uint8_t, uint16_t) {}
uint16_t mem_read16(IpackDevice *, uint32_t) { return 0; }
void mem_write16(IpackDevice *, uint32_t, uint16_t) {}
uint8_t mem_read8(IpackDevice *, uint32_t) { return 0; }

void mem_write8(IpackDevice *ip, uint32_t addr, uint8_t val)
{
    if (addr == 1) IPOCTAL(ip)->irq_vector = val;
}

int hostdev_can_receive(void *opaque)
{
    Scc2698Channel *ch = (Scc2698Channel *)opaque;
    // Reports the free places, from 3 down to 0, so the backend holds its data while the receiver
    // is off or the FIFO is full.
    return ch->rx_enabled ? RX_FIFO_SIZE - ch->rx_pending : 0;
}

void hostdev_receive(void *opaque, const uint8_t *buf, int size)
{
    Scc2698Channel *ch = (Scc2698Channel *)opaque;
    IpOctal *dev = ch->ipoctal;
    unsigned channel = (unsigned)(ch - dev->ch);
    // Never more than the FIFO holds, whatever the backend sends.
    for (int i = 0; i < size && ch->rx_pending < RX_FIFO_SIZE; i++) {
        // Adds behind the pending bytes: with index 2 and two pending, the new byte goes to (2 +
        // 2) % 3 = 1.
        ch->rhr[(ch->rhr_idx + ch->rx_pending) % RX_FIFO_SIZE] = buf[i];
        ch->rx_pending++;
    }
    // The status bits change only when the FIFO stops being empty. Later bytes just queue, because
    // the bits stay set until the FIFO is drained or reset.
    if (!(ch->sr & SR_RXRDY) && ch->rx_pending) {
        ch->sr |= SR_RXRDY;
        dev->blk[channel / 2].isr |= isr_bit(channel, ISR_RXRDY_A);
        update_irq(dev, channel / 2);
    }
}

void hostdev_event(void *opaque, ChardevEvent event)
{
    Scc2698Channel *ch = (Scc2698Channel *)opaque;
    IpOctal *dev = ch->ipoctal;
    unsigned channel = (unsigned)(ch - dev->ch);
    if (event != CHARDEV_EVENT_BREAK) return;
    // A further break before the first has ended does not raise the interrupt bit again, though
    // its zero byte is still queued.
    if (!(ch->sr & SR_BREAK)) {
        ch->sr |= SR_BREAK;
        dev->blk[channel / 2].isr |= isr_bit(channel, ISR_BREAK_A);
    }
    // The break's zero byte, when the FIFO has room for it.
    static const uint8_t zero = 0;
    hostdev_receive(ch, &zero, 1);
    // Needed even after the call above, which skips its own update when RXRDY was already set.
    update_irq(dev, channel / 2);
}

void ipoctal_realize(DeviceState *d, Error **)
{
    IpOctal *s = IPOCTAL(d);
    for (unsigned i = 0; i < N_CHANNELS; i++) {
        Scc2698Channel *ch = &s->ch[i];
        // Set for unconnected channels as well, and not part of the saved state.
        ch->ipoctal = s;
        if (yavo_chr_fe_backend_connected(&ch->frontend)) {
            yavo_chr_fe_set_handlers(&ch->frontend, hostdev_can_receive, hostdev_receive, hostdev_event, nullptr, ch,
                                     nullptr, true);
        }
    }
}

// For one-byte fields: n is the array length, or 0 for a single value.
#define CF(name, n) vmstate_field(#name, offsetof(Scc2698Channel, name), 1, &vmstate_info_uint8, \
                                  (n) ? VMS_ARRAY : VMS_SCALAR, 0, n)
const SavedStateField channel_fields[] = {
    vmstate_field("rx_enabled", offsetof(Scc2698Channel, rx_enabled), 1, &vmstate_info_bool),
    CF(mr, 2),
    CF(mr_idx, 0),
    CF(sr, 0),
    CF(rhr, RX_FIFO_SIZE),
    CF(rhr_idx, 0),
    CF(rx_pending, 0),
    vmstate_end_of_fields(),
};
#undef CF

const SavedStateDescription vmstate_channel = {
    .name = "scc2698_channel",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = channel_fields,
};

const SavedStateField block_fields[] = {
    vmstate_field("imr", offsetof(Scc2698Block, imr), 1, &vmstate_info_uint8),
    vmstate_field("isr", offsetof(Scc2698Block, isr), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_block = {
    .name = "scc2698_block",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = block_fields,
};

// A num of 0 describes one structure; otherwise it is an array of num elements, each size bytes
// apart.
constexpr SavedStateField nested(const char *name, size_t offset, size_t size, int num,
                                 const SavedStateDescription *d)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.num = num;
    f.flags = num ? (VMS_NESTED | VMS_ARRAY) : VMS_NESTED;
    f.nested = d;
    return f;
}

// A stream may carry FIFO indexes and counts the registers could never
// hold: they are refused.
int ipoctal_post_load(void *opaque, int)
{
    IpOctal *s = IPOCTAL(opaque);
    for (const Scc2698Channel &ch : s->ch) {
        // Both indexes are used on arrays without further checks. A pending count of 3 is a full
        // FIFO and valid, but 4 would make hostdev_can_receive return -1.
        if (ch.mr_idx > 1 || ch.rhr_idx >= RX_FIFO_SIZE || ch.rx_pending > RX_FIFO_SIZE) return -1;
    }
    return 0;
}

const SavedStateField ipoctal_fields[] = {
    nested("parent_obj", 0, sizeof(IpackDevice), 0, &vmstate_ipack_device),
    nested("ch", offsetof(IpOctal, ch), sizeof(Scc2698Channel), N_CHANNELS, &vmstate_channel),
    nested("blk", offsetof(IpOctal, blk), sizeof(Scc2698Block), N_CHANNELS / 2, &vmstate_block),
    vmstate_field("irq_vector", offsetof(IpOctal, irq_vector), 1, &vmstate_info_uint8),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_ipoctal = {
    .name = "ipoctal232",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = ipoctal_post_load,
    .fields = ipoctal_fields,
};

// Property chardevN binds the backend of channel N, which must be set before realize looks for
// connected ones.
const DeviceProperty ipoctal_properties[] = {
    DEFINE_PROP_CHR("chardev0", IpOctal, ch[0].frontend), DEFINE_PROP_CHR("chardev1", IpOctal, ch[1].frontend),
    DEFINE_PROP_CHR("chardev2", IpOctal, ch[2].frontend), DEFINE_PROP_CHR("chardev3", IpOctal, ch[3].frontend),
    DEFINE_PROP_CHR("chardev4", IpOctal, ch[4].frontend), DEFINE_PROP_CHR("chardev5", IpOctal, ch[5].frontend),
    DEFINE_PROP_CHR("chardev6", IpOctal, ch[6].frontend), DEFINE_PROP_CHR("chardev7", IpOctal, ch[7].frontend),
};

void ipoctal_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    IpackDeviceClass *ic = (IpackDeviceClass *)klass;
    // Fills the module hook and not DeviceClass's realize, so the bus code still assigns the slot
    // and lines first.
    ic->realize = ipoctal_realize;
    ic->io_read = io_read;
    ic->io_write = io_write;
    ic->id_read = id_read;
    ic->id_write = id_write;
    ic->int_read = int_read;
    ic->int_write = int_write;
    ic->mem_read16 = mem_read16;
    ic->mem_write16 = mem_write16;
    ic->mem_read8 = mem_read8;
    ic->mem_write8 = mem_write8;
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
    dc->desc = "GE IP-Octal 232 8-channel RS-232 IndustryPack";
    device_class_set_props(dc, ipoctal_properties);
    dc->vmsd = &vmstate_ipoctal;
}

const TypeDescriptor ipoctal_type = {
    .name = TYPE_IPOCTAL,
    .parent = TYPE_IPACK_DEVICE,
    .instance_size = sizeof(IpOctal),
    .class_init = ipoctal_class_init,
};

void ipoctal_register_types(void)
{
    type_register_static(&ipoctal_type);
}

}  // namespace

type_init(ipoctal_register_types)
