// The Intel HD Audio controller ("intel-hda" of the ICH6, "ich9-intel-hda"
// of the ICH9) and its codec bus. Verbs go out through the command ring
// (CORB) or the immediate command registers and come back through the
// response ring (RIRB); eight stream descriptors walk buffer descriptor
// lists in guest memory when a codec asks for bytes. All registers sit in
// one table of rows that the read and write paths interpret.
#include "hw/audio/intel-hda.h"

#include <errno.h>
#include <glib.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "audio/audio.h"
#include "hw/core/ydev-properties.h"
#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "migration/vmstate.h"
#include "system/device-add.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"
#include "util/timer.h"
#include "yobject/yobject.h"

// A guest register access is resolved to a table row, and on writes the merged value goes to a
// handler that starts any side effect. A new verb pointer makes the controller fetch verbs and
// call the addressed codec, whose answer returns through the bus callbacks and may raise an
// interrupt; acknowledging that interrupt resumes fetching. Setting a stream's run bit copies its
// descriptor list from guest memory, and codecs then pull or push bytes through that copy. The
// register table is shared by all controllers and must be filled before the first reset or access,
// so type registration does it first.
#define TYPE_INTEL_HDA_GENERIC "intel-hda-generic"

namespace {

// ---------------------------------------------------------------------------
// Codec bus

const TypeDescriptor hda_codec_bus_info = {
    .name = TYPE_HDA_BUS,
    .parent = TYPE_BUS,
    .instance_size = sizeof(HdaCodecBus),
};

// Settles the codec's bus address before its own init runs, so init can rely on cad being final.
// An address left at -1 takes the next one after the codec realized last.
void hda_codec_dev_realize(DeviceState *dev, Error **errp)
{
    HdaCodecBus *bus = HDA_BUS(ydev_get_parent_bus(dev));
    HdaCodecDevice *codec = HDA_CODEC_DEVICE(dev);
    HdaCodecDeviceClass *cdc = HDA_CODEC_DEVICE_GET_CLASS(codec);
    if (codec->cad == (uint32_t)-1) {
        codec->cad = bus->next_cad;
    }
    // Addresses 0 to 14 are accepted, which matches the 15 presence bits that STATESTS can hold
    // and that intel_hda_reset fills in.
    if (codec->cad >= 15) {
        error_setg(errp, "HDA audio codec address is full");
        return;
    }
    // The counter follows explicit addresses as well: after a codec with cad=5, the next automatic
    // one gets 6, even if lower addresses are free.
    bus->next_cad = codec->cad + 1;
    cdc->init(codec, errp);
}

void hda_codec_dev_unrealize(DeviceState *dev)
{
    HdaCodecDevice *codec = HDA_CODEC_DEVICE(dev);
    HdaCodecDeviceClass *cdc = HDA_CODEC_DEVICE_GET_CLASS(codec);
    // The exit hook is optional for a codec class, while init and command are called without a
    // check and so must be provided.
    if (cdc->exit) {
        cdc->exit(codec);
    }
}

const DeviceProperty hda_codec_properties[] = {
    DEFINE_PROP_UINT32("cad", HdaCodecDevice, cad, (uint32_t)-1),
};

void hda_codec_device_class_init(ObjectClass *klass, void *)
{
    DeviceClass *k = DEVICE_CLASS(klass);
    k->realize = hda_codec_dev_realize;
    k->unrealize = hda_codec_dev_unrealize;
    k->bus_type = TYPE_HDA_BUS;
    k->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    device_class_set_props(k, hda_codec_properties);
}

const TypeDescriptor hda_codec_device_type_info = {
    .name = TYPE_HDA_CODEC_DEVICE,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(HdaCodecDevice),
    .abstract = true,
    .class_size = sizeof(HdaCodecDeviceClass),
    .class_init = hda_codec_device_class_init,
};

// ---------------------------------------------------------------------------
// Controller state

struct HdaBdlEntry {
    uint64_t addr;
    uint32_t len;
    // Bit 0 asks for an interrupt once the entry has been fully transferred; intel_hda_xfer tests
    // no other bit.
    uint32_t flags;
};

// The fields up to bdlp_ubase are backed by guest registers and are saved on migration. The rest
// is host-side progress that intel_hda_parse_bdl rebuilds from them.
struct IntelHdaStream {
    uint32_t ctl;
    uint32_t lpib;
    uint32_t cbl;
    uint32_t lvi;
    uint32_t fmt;
    uint32_t bdlp_lbase;
    uint32_t bdlp_ubase;
    // Host copy of the guest's descriptor list, owned by the stream. It stays null until the first
    // start, is replaced on each later start and is freed in intel_hda_exit.
    HdaBdlEntry *bdl;
    uint32_t bdl_count;
    // Value of cbl taken when the stream started, so a guest write to CBL during a run has no
    // effect on the transfer limits until the next start.
    uint32_t ring_size;
    uint32_t bdl_index;
    // Bytes already moved within the current entry. It goes back to 0 when the entry completes, so
    // a transfer can stop in mid-entry and resume there.
    uint32_t bdl_pos;
};

struct IntelHdaState {
    PCIDevice pci;
    const char *name;
    HdaCodecBus codecs;
    MemoryRegion container;
    MemoryRegion mmio;
    MemoryRegion alias;
    // Register values are all held as uint32_t, even for 8 and 16 bit registers, because
    // hda_reg_field returns every table field as a uint32_t pointer.
    uint32_t g_ctl, wake_en, state_sts, int_ctl, int_sts, wall_clk;
    uint32_t corb_lbase, corb_ubase, corb_rp, corb_wp, corb_ctl, corb_sts, corb_size;
    uint32_t rirb_lbase, rirb_ubase, rirb_wp, rirb_cnt, rirb_ctl, rirb_sts, rirb_size;
    uint32_t dp_lbase, dp_ubase;
    uint32_t icw, irr, ics;
    // Indices 0 to 3 are input streams and 4 to 7 output streams; the row names, intel_hda_xfer
    // and intel_hda_set_st_ctl all depend on this split.
    IntelHdaStream st[8];
    // Responses written to the ring since the guest last cleared RIRBSTS bit 0. Reaching rirb_cnt
    // pauses verb fetching.
    uint32_t rirb_count;
    // Virtual clock time of the last reset, from which WALLCLK is computed on each read.
    int64_t wall_base_ns;
    uint32_t debug;
    int msi;
    bool old_msi_addr;
};

#define INTEL_HDA(obj) OBJECT_CHECK(IntelHdaState, (obj), TYPE_INTEL_HDA_GENERIC)

void dprint(IntelHdaState *d, uint32_t level, const char *fmt, ...) YAVO_PRINTF(3, 4);
// Prints when the debug property is at least the given level. Callers use levels 1 to 3, so the
// default of 0 prints nothing.
void dprint(IntelHdaState *d, uint32_t level, const char *fmt, ...)
{
    if (d->debug < level) {
        return;
    }
    fprintf(stderr, "%s: ", d->name);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

GuestAddressSpace *hda_as(IntelHdaState *d) { return pci_get_address_space(&d->pci); }

uint64_t addr64(uint32_t lo, uint32_t hi) { return (uint64_t)hi << 32 | lo; }

// ---------------------------------------------------------------------------
// Register table

enum HdaWrite { W_NONE, W_G_CTL, W_WAKE_EN, W_STATE_STS, W_INT_CTL, W_CORB_WP, W_CORB_CTL, W_RIRB_WP, W_RIRB_STS,
                W_ICS, W_ST_CTL };

// One row describes one register at one byte offset. Several rows may point at the same state
// field with different shifts, which is how a stream's control word is also reachable byte by
// byte.
struct IntelHdaReg {
    const char *name;
    uint8_t size;
    uint32_t reset;
    // Bits the guest can change. A zero mask marks the whole register read-only, and constant rows
    // need that, since they have no field to write to.
    uint32_t wmask;
    // Bits that end up 0 when the guest writes a 1 to them, applied after the ordinary masked
    // write.
    uint32_t wclear;
    ptrdiff_t field;  // byte offset in IntelHdaState, -1: constant
    // Position of the register's lowest bit inside its field: writes are shifted left by it and
    // reads shifted right.
    uint8_t shift;
    int8_t stream;
    HdaWrite whandler;
    bool rwallclk;
};

// The last stream's block starts at 0x80 + 0x20 * 7 = 0x160 and its last row sits at 0x17C, so
// 0x180 slots cover every register.
constexpr int REGTAB_SIZE = 0x180;
IntelHdaReg regtab[REGTAB_SIZE];
// Static storage, because the table rows keep pointers to these strings. The longest, such as
// "OUT7 CTL(stnr)", needs 15 bytes with its terminator. The middle dimension must not be smaller
// than the number of rows in regtab_init.
char stream_row_names[8][10][16];

#define F(f) (ptrdiff_t) offsetof(IntelHdaState, f)

void regtab_set(unsigned off, const char *name, uint8_t size, uint32_t reset, uint32_t wmask, uint32_t wclear,
                ptrdiff_t field, HdaWrite wh = W_NONE, uint8_t shift = 0, int8_t stream = -1)
{
    regtab[off] = {name, size, reset, wmask, wclear, field, shift, stream, wh, false};
}

// Rows are indexed by byte offset, so an access finds a register only at the exact offset where
// its row starts.
void regtab_init(void)
{
    regtab_set(0x00, "GCAP", 2, 0x4401, 0, 0, -1);
    regtab_set(0x02, "VMIN", 1, 0x00, 0, 0, -1);
    regtab_set(0x03, "VMAJ", 1, 0x01, 0, 0, -1);
    regtab_set(0x04, "OUTPAY", 2, 0x003c, 0, 0, -1);
    regtab_set(0x06, "INPAY", 2, 0x001d, 0, 0, -1);
    regtab_set(0x08, "GCTL", 4, 0, 0x00000103, 0, F(g_ctl), W_G_CTL);
    regtab_set(0x0C, "WAKEEN", 2, 0, 0x7fff, 0, F(wake_en), W_WAKE_EN);
    regtab_set(0x0E, "STATESTS", 2, 0, 0x7fff, 0x7fff, F(state_sts), W_STATE_STS);
    regtab_set(0x20, "INTCTL", 4, 0, 0xc00000ff, 0, F(int_ctl), W_INT_CTL);
    regtab_set(0x24, "INTSTS", 4, 0, 0xc00000ff, 0xc00000ff, F(int_sts));
    regtab_set(0x30, "WALLCLK", 4, 0, 0, 0, F(wall_clk));
    // Set separately since regtab_set clears this flag in each row it writes; it has to come after
    // the call above.
    regtab[0x30].rwallclk = true;
    regtab_set(0x40, "CORBLBASE", 4, 0, 0xffffff80, 0, F(corb_lbase));
    regtab_set(0x44, "CORBUBASE", 4, 0, 0xffffffff, 0, F(corb_ubase));
    regtab_set(0x48, "CORBWP", 2, 0, 0x00ff, 0, F(corb_wp), W_CORB_WP);
    regtab_set(0x4A, "CORBRP", 2, 0, 0x80ff, 0, F(corb_rp));
    regtab_set(0x4C, "CORBCTL", 1, 0, 0x03, 0, F(corb_ctl), W_CORB_CTL);
    regtab_set(0x4D, "CORBSTS", 1, 0, 0x01, 0x01, F(corb_sts));
    regtab_set(0x4E, "CORBSIZE", 1, 0x42, 0, 0, F(corb_size));
    regtab_set(0x50, "RIRBLBASE", 4, 0, 0xffffff80, 0, F(rirb_lbase));
    regtab_set(0x54, "RIRBUBASE", 4, 0, 0xffffffff, 0, F(rirb_ubase));
    regtab_set(0x58, "RIRBWP", 2, 0, 0x8000, 0, F(rirb_wp), W_RIRB_WP);
    regtab_set(0x5A, "RINTCNT", 2, 0, 0x00ff, 0, F(rirb_cnt));
    regtab_set(0x5C, "RIRBCTL", 1, 0, 0x07, 0, F(rirb_ctl));
    regtab_set(0x5D, "RIRBSTS", 1, 0, 0x05, 0x05, F(rirb_sts), W_RIRB_STS);
    regtab_set(0x5E, "RIRBSIZE", 1, 0x42, 0, 0, F(rirb_size));
    regtab_set(0x60, "ICW", 4, 0, 0xffffffff, 0, F(icw));
    regtab_set(0x64, "IRR", 4, 0, 0, 0, F(irr));
    regtab_set(0x68, "ICS", 2, 0, 0x0003, 0x0002, F(ics), W_ICS);
    regtab_set(0x70, "DPLBASE", 4, 0, 0xffffff81, 0, F(dp_lbase));
    regtab_set(0x74, "DPUBASE", 4, 0, 0xffffffff, 0, F(dp_ubase));

    struct StreamRow {
        unsigned rel;
        const char *suffix;
        uint8_t size, shift;
        uint32_t reset, wmask, wclear;
        ptrdiff_t field;  // offset in IntelHdaStream, -1: constant
        HdaWrite wh;
    };
#define SF(f) (ptrdiff_t) offsetof(IntelHdaStream, f)
    // The three CTL rows share one field and intel_hda_reset walks offsets upwards, so the reset
    // value of the last one, 0x20000000 at offset 3, is what remains in ctl. Reordering or
    // changing these resets changes the state after reset.
    static const StreamRow rows[] = {
        {0x00, "CTL", 4, 0, 0, 0x1cff001f, 0, SF(ctl), W_ST_CTL},
        {0x02, "CTL(stnr)", 1, 16, 0, 0x00ff0000, 0, SF(ctl), W_ST_CTL},
        {0x03, "CTL(sts)", 1, 24, 0x20000000, 0x1c000000, 0x1c000000, SF(ctl), W_ST_CTL},
        {0x04, "LPIB", 4, 0, 0, 0, 0, SF(lpib), W_NONE},
        {0x08, "CBL", 4, 0, 0, 0xffffffff, 0, SF(cbl), W_NONE},
        {0x0C, "LVI", 2, 0, 0, 0x00ff, 0, SF(lvi), W_NONE},
        {0x10, "FIFOS", 2, 0, 0x0100, 0, 0, -1, W_NONE},
        {0x12, "FMT", 2, 0, 0, 0x7f7f, 0, SF(fmt), W_NONE},
        {0x18, "BDLPL", 4, 0, 0, 0xffffff80, 0, SF(bdlp_lbase), W_NONE},
        {0x1C, "BDLPU", 4, 0, 0, 0xffffffff, 0, SF(bdlp_ubase), W_NONE},
    };
#undef SF
    for (int n = 0; n < 8; n++) {
        for (size_t r = 0; r < sizeof(rows) / sizeof(rows[0]); r++) {
            const StreamRow &row = rows[r];
            snprintf(stream_row_names[n][r], sizeof(stream_row_names[n][r]), "%s%d %s", n < 4 ? "IN" : "OUT", n,
                     row.suffix);
            // Turns the offset within a stream into one within the whole controller state, keeping
            // -1 for constants.
            ptrdiff_t field = row.field < 0 ? -1
                                            : (ptrdiff_t)(offsetof(IntelHdaState, st) + n * sizeof(IntelHdaStream)) +
                                                  row.field;
            regtab_set(0x80 + 0x20 * n + row.rel, stream_row_names[n][r], row.size, row.reset, row.wmask,
                       row.wclear, field, row.wh, row.shift, (int8_t)n);
        }
    }
}
#undef F

const IntelHdaReg *hda_reg_find(hwaddr addr)
{
    if (addr >= REGTAB_SIZE || !regtab[addr].name) {
        return nullptr;
    }
    return &regtab[addr];
}

// Valid only for rows with a field of 0 or more. The callers check this directly or through wmask,
// which is zero for each constant row.
uint32_t *hda_reg_field(IntelHdaState *d, const IntelHdaReg *reg)
{
    return (uint32_t *)((uint8_t *)d + reg->field);
}

// ---------------------------------------------------------------------------
// Interrupts

void intel_hda_update_irq(IntelHdaState *d)
{
    uint32_t sts = 0;
    // Controller interrupt, bit 30: a response or overrun status is pending, or a codec has a
    // state change that the guest enabled in WAKEEN.
    if ((d->rirb_sts & 0x05) || (d->state_sts & d->wake_en)) {
        sts |= 1u << 30;
    }
    for (int i = 0; i < 8; i++) {
        // Bit 26 of a stream's control word is its buffer completion status, set by
        // intel_hda_xfer.
        if (d->st[i].ctl & (1u << 26)) {
            sts |= 1u << i;
        }
    }
    // Bit 31 summarises the enabled sources. With rirb_sts = 1 and int_ctl = 0xc0000000, sts goes
    // from 0x40000000 to 0xc0000000 and the level is 1; with int_ctl = 0x40000000 the summary bit
    // is still set, but the level stays 0.
    if (sts & d->int_ctl) {
        sts |= 1u << 31;
    }
    d->int_sts = sts;
    int level = (d->int_sts & (1u << 31)) && (d->int_ctl & (1u << 31));
    bool msi = msi_enabled(&d->pci);
    dprint(d, 2, "%s: level %d [%s]\n", "intel_hda_update_irq", level, msi ? "msi" : "intx");
    if (msi) {
        // A message is sent on each call that finds the level high, and nothing is sent when it
        // drops. The pin, by contrast, is driven both ways.
        if (level) {
            msi_notify(&d->pci, 0);
        }
    } else {
        pci_set_irq(&d->pci, level);
    }
}

// ---------------------------------------------------------------------------
// Command and response rings

void intel_hda_send_command(IntelHdaState *d, uint32_t verb)
{
    // Splits the verb into codec address, node and payload: 0x20170500 goes to codec 2, node 1,
    // with data 0x70500.
    uint32_t cad = (verb >> 28) & 0x0f;
    if (verb & (1u << 27)) {
        dprint(d, 1, "%s: indirect node addressing (guest bug?)\n", "intel_hda_send_command");
        return;
    }
    uint32_t nid = (verb >> 20) & 0x7f;
    uint32_t data = verb & 0xfffff;
    HdaCodecDevice *codec = hda_codec_find(&d->codecs, cad);
    // A verb for an absent codec is dropped with no response, so rirb_count does not move.
    if (!codec) {
        dprint(d, 1, "%s: addressed non-existing codec\n", "intel_hda_send_command");
        return;
    }
    HDA_CODEC_DEVICE_GET_CLASS(codec)->command(codec, nid, data);
}

// Runs the immediate verb if one is pending, otherwise drains the ring until it is stopped, empty
// or held back by unacknowledged responses. It is called again whenever one of those conditions
// may have changed: on writes to CORBWP or CORBCTL, and when the response interrupt is cleared.
void intel_hda_corb_run(IntelHdaState *d)
{
    // ICS bit 0 marks an immediate command in progress. It also steers the answer in
    // intel_hda_response to IRR instead of the ring, so ring verbs must not be sent while it is
    // set.
    if (d->ics & 1) {
        dprint(d, 2, "%s: [icw] verb 0x%08x\n", "intel_hda_corb_run", d->icw);
        intel_hda_send_command(d, d->icw);
        return;
    }
    for (;;) {
        if (!(d->corb_ctl & 2)) {
            dprint(d, 2, "%s: !run\n", "intel_hda_corb_run");
            return;
        }
        if ((d->corb_rp & 0xff) == d->corb_wp) {
            dprint(d, 2, "%s: corb ring empty\n", "intel_hda_corb_run");
            return;
        }
        // Back-pressure: once the guest's chosen number of responses is waiting, no more verbs are
        // fetched until it clears RIRBSTS bit 0, which zeroes the count and calls this function
        // again.
        if (d->rirb_count == d->rirb_cnt) {
            dprint(d, 2, "%s: rirb count reached\n", "intel_hda_corb_run");
            return;
        }
        // The read pointer names the last verb consumed, so it advances before the fetch, wrapping
        // from 0xff to 0. Each verb takes 4 bytes.
        uint32_t rp = (d->corb_rp + 1) & 0xff;
        uint8_t b[4] = {};
        address_space_read(hda_as(d), addr64(d->corb_lbase, d->corb_ubase) + 4 * rp, MEMTXATTRS_UNSPECIFIED, b, 4);
        uint32_t verb = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
        // Stored before the verb is sent, because a codec that answers within its command call
        // leads intel_hda_response to compare corb_rp with corb_wp to see whether the ring is
        // empty.
        d->corb_rp = rp;
        dprint(d, 2, "%s: [rp 0x%x] verb 0x%08x\n", "intel_hda_corb_run", rp, verb);
        intel_hda_send_command(d, verb);
    }
}

IntelHdaState *codec_controller(HdaCodecDevice *dev)
{
    HdaCodecBus *bus = HDA_BUS(ydev_get_parent_bus(DEVICE(dev)));
    // Relies on the codec bus having been created with the controller as its parent, as
    // intel_hda_realize does.
    return INTEL_HDA(bus->bus.parent);
}

// Installed as the bus response callback. It delivers a codec's answer either to the immediate
// registers or to the next ring entry, and decides whether the guest needs an interrupt now or can
// collect more responses first.
void intel_hda_response(HdaCodecDevice *dev, bool solicited, uint32_t response)
{
    IntelHdaState *d = codec_controller(dev);
    if (d->ics & 1) {
        d->irr = response;
        // Clears the busy bit and the old codec address, then sets the valid bit and the new
        // address. An answer from codec 2 leaves 0x22 in these bits.
        d->ics &= ~(0x01u | 0xf0u);
        d->ics |= 0x02 | (dev->cad << 4);
        dprint(d, 2, "%s: [irr] response 0x%x, cad 0x%x\n", "intel_hda_response", response, dev->cad);
        return;
    }
    if (!(d->rirb_ctl & 0x02)) {
        dprint(d, 1, "%s: rirb dma disabled, drop codec response\n", "intel_hda_response");
        return;
    }
    // The second word of an entry carries the codec address, with bit 4 marking an unsolicited
    // response: codec 2 gives 0x02 when solicited and 0x12 otherwise.
    uint32_t extra = dev->cad | (solicited ? 0 : (1u << 4));
    // The write pointer names the last entry filled. After a reset it is 0, so the first response
    // goes to entry 1, at byte offset 8, and entry 0 is used once the pointer wraps.
    uint32_t wp = (d->rirb_wp + 1) & 0xff;
    uint64_t addr = addr64(d->rirb_lbase, d->rirb_ubase) + 8 * wp;
    uint8_t b[8];
    for (int i = 0; i < 4; i++) {
        b[i] = (uint8_t)(response >> (8 * i));
        b[4 + i] = (uint8_t)(extra >> (8 * i));
    }
    if (address_space_write(hda_as(d), addr, MEMTXATTRS_UNSPECIFIED, b, 4) != MEMTX_OK ||
        address_space_write(hda_as(d), addr + 4, MEMTXATTRS_UNSPECIFIED, b + 4, 4) != MEMTX_OK) {
        if (d->rirb_ctl & 0x04) {
            d->rirb_sts |= 0x04;
            intel_hda_update_irq(d);
        }
    }
    d->rirb_wp = wp;
    dprint(d, 2, "%s: [wp 0x%x] response 0x%x, extra 0x%x\n", "intel_hda_response", wp, response, extra);
    d->rirb_count++;
    bool notify = false;
    if (d->rirb_count == d->rirb_cnt) {
        dprint(d, 2, "%s: rirb count reached (%d)\n", "intel_hda_response", d->rirb_count);
        // Two events end a batch: the count set in RINTCNT is reached, or no verbs remain. Without
        // the second, a guest sending fewer verbs than the count would wait for an interrupt that
        // does not come.
        notify = true;
    } else if ((d->corb_rp & 0xff) == d->corb_wp) {
        dprint(d, 2, "%s: corb ring empty (%d/%d)\n", "intel_hda_response", d->rirb_count, d->rirb_cnt);
        notify = true;
    }
    if (notify && (d->rirb_ctl & 0x01)) {
        d->rirb_sts |= 0x01;
        intel_hda_update_irq(d);
    }
}

// ---------------------------------------------------------------------------
// Streams

void intel_hda_parse_bdl(IntelHdaState *d, IntelHdaStream *st)
{
    // lvi is kept to 8 bits by the register and by the load check.
    st->bdl_count = (st->lvi & 0xff) + 1;
    // Frees the copy from an earlier start; g_free accepts null, which covers the first one.
    g_free(st->bdl);
    st->bdl = g_new0(HdaBdlEntry, st->bdl_count);
    uint64_t base = addr64(st->bdlp_lbase, st->bdlp_ubase);
    // Each descriptor is 16 little-endian bytes: address, length, flags. The whole list is copied
    // up front, so later guest edits to it are not seen until the stream starts again.
    for (uint32_t i = 0; i < st->bdl_count; i++) {
        uint8_t b[16] = {};
        address_space_read(hda_as(d), base + 16 * i, MEMTXATTRS_UNSPECIFIED, b, 16);
        // The cast keeps the expression unsigned. Without it, a top byte of 0x80 or more would
        // produce a negative int and fill the upper half of the 64-bit address with ones.
        uint64_t lo = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
        uint64_t hi = b[4] | b[5] << 8 | b[6] << 16 | (uint32_t)b[7] << 24;
        st->bdl[i].addr = lo | hi << 32;
        st->bdl[i].len = b[8] | b[9] << 8 | b[10] << 16 | (uint32_t)b[11] << 24;
        st->bdl[i].flags = b[12] | b[13] << 8 | b[14] << 16 | (uint32_t)b[15] << 24;
        dprint(d, 1, "bdl/%d: 0x%llx +0x%x, 0x%x\n", i, (unsigned long long)st->bdl[i].addr, st->bdl[i].len,
               st->bdl[i].flags);
    }
    // Transfers start from the head of the list with both positions at zero, which intel_hda_xfer
    // needs for its unsigned subtractions not to wrap.
    st->ring_size = st->cbl;
    st->lpib = 0;
    st->bdl_index = 0;
    st->bdl_pos = 0;
}

// Installed as the bus transfer callback. It moves bytes between the codec's buffer and the guest
// buffers of the stream carrying tag stnr, continuing where the last call stopped. It returns
// false if no stream in that direction has the tag or the stream was never started.
bool intel_hda_xfer(HdaCodecDevice *dev, uint32_t stnr, bool output, uint8_t *buf, uint32_t len)
{
    IntelHdaState *d = codec_controller(dev);
    int s = output ? 4 : 0, e = output ? 8 : 4;
    IntelHdaStream *st = nullptr;
    for (; s < e; s++) {
        // Codecs name a stream by the tag the guest put in control bits 20 to 23, not by its
        // index. The first match in the chosen half wins.
        if (((d->st[s].ctl >> 20) & 0x0f) == stnr) {
            st = &d->st[s];
            break;
        }
    }
    if (!st || !st->bdl) {
        return false;
    }
    bool irq = false;
    uint32_t left = len;
    // Visiting at most bdl_count entries per call keeps the loop finite even if the guest lists
    // zero-length entries, which use up no data.
    for (uint32_t n = 0; n < st->bdl_count && left; n++) {
        HdaBdlEntry *ent = &st->bdl[st->bdl_index];
        // Each step is capped by the request, the rest of the ring and the rest of the entry. With
        // 0x100-byte entries, bdl_pos at 0xc0 and 0x80 bytes wanted, the first step copies 0x40
        // and finishes the entry, and the next takes 0x40 from the following one.
        uint32_t copy = left;
        if (copy > st->ring_size - st->lpib) {
            copy = st->ring_size - st->lpib;
        }
        if (copy > ent->len - st->bdl_pos) {
            copy = ent->len - st->bdl_pos;
        }
        dprint(d, 3, "dma: entry %d, pos %d/%d, copy %d\n", st->bdl_index, st->bdl_pos, ent->len, copy);
        uint64_t addr = ent->addr + st->bdl_pos;
        // Output means towards the codec, so guest memory is read into buf; input writes buf to
        // guest memory.
        if (output) {
            address_space_read(hda_as(d), addr, MEMTXATTRS_UNSPECIFIED, buf, copy);
        } else {
            address_space_write(hda_as(d), addr, MEMTXATTRS_UNSPECIFIED, buf, copy);
        }
        buf += copy;
        left -= copy;
        st->lpib += copy;
        st->bdl_pos += copy;
        if (st->bdl_pos == ent->len) {
            if (ent->flags & 0x01) {
                irq = true;
            }
            st->bdl_pos = 0;
            st->bdl_index++;
            // Past the last entry the stream wraps to the first, and the reported position
            // restarts with it.
            if (st->bdl_index == st->bdl_count) {
                st->bdl_index = 0;
                st->lpib = 0;
            }
        }
    }
    dprint(d, 3, "dma: --\n");
    // Bit 0 of DPLBASE enables the position buffer and is masked out of the address. Each stream
    // has an 8-byte slot of which 4 bytes are written, so stream 5 reports at offset 40.
    if (d->dp_lbase & 0x01) {
        uint64_t addr = addr64(d->dp_lbase & ~0x01u, d->dp_ubase) + 8 * (uint64_t)(st - d->st);
        uint8_t b[4] = {(uint8_t)st->lpib, (uint8_t)(st->lpib >> 8), (uint8_t)(st->lpib >> 16),
                        (uint8_t)(st->lpib >> 24)};
        address_space_write(hda_as(d), addr, MEMTXATTRS_UNSPECIFIED, b, 4);
    }
    // Raised once for the whole call, and after the position has been written, so a guest handling
    // the interrupt finds the new position in memory.
    if (irq) {
        st->ctl |= 1u << 26;
        intel_hda_update_irq(d);
    }
    return true;
}

void intel_hda_notify_codecs(IntelHdaState *d, uint32_t stnr, bool running, bool output)
{
    // Children are kept newest first: walk them oldest first.
    GPtrArray *list = g_ptr_array_new();
    for (BusChildEntry *kid = d->codecs.bus.children; kid; kid = kid->next) {
        // Inserting at the front reverses the order. The array is a snapshot, so the stream hooks
        // are not called while the child list itself is being walked.
        g_ptr_array_insert(list, 0, kid->child);
    }
    for (guint i = 0; i < list->len; i++) {
        HdaCodecDevice *codec = HDA_CODEC_DEVICE(g_ptr_array_index(list, i));
        HdaCodecDeviceClass *cdc = HDA_CODEC_DEVICE_GET_CLASS(codec);
        if (cdc->stream) {
            cdc->stream(codec, stnr, running, output);
        }
    }
    // Frees the array only; the codecs in it are borrowed from the bus.
    g_ptr_array_free(list, true);
}

// ---------------------------------------------------------------------------
// Register access

void intel_hda_set_st_ctl(IntelHdaState *d, int n, uint32_t old)
{
    IntelHdaStream *st = &d->st[n];
    bool output = n >= 4;
    // Stream reset replaces the whole control word, dropping the run bit, tag and status while
    // keeping bit 0 readable as 1. If the stream had been running, the comparison below then sees
    // a stop.
    if (st->ctl & 0x01) {
        dprint(d, 1, "st #%d: reset\n", n);
        st->ctl = 0x20000001;
    }
    // Only a change of the run bit starts or stops anything, so rewriting CTL during a run does
    // not reload the list or notify codecs again.
    if ((st->ctl & 0x02) != (old & 0x02)) {
        uint32_t stnr = (st->ctl >> 20) & 0x0f;
        if (st->ctl & 0x02) {
            dprint(d, 1, "st #%d: start %d (ring buf %d bytes)\n", n, stnr, st->cbl);
            // The list has to be loaded before codecs hear of the start, since a codec may ask for
            // data from within that call.
            intel_hda_parse_bdl(d, st);
            intel_hda_notify_codecs(d, stnr, true, output);
        } else {
            dprint(d, 1, "st #%d: stop %d\n", n, stnr);
            intel_hda_notify_codecs(d, stnr, false, output);
        }
    }
    // Done on every control write because the guest may just have cleared the completion status,
    // which has to lower the interrupt level.
    intel_hda_update_irq(d);
}

void intel_hda_write_handler(IntelHdaState *d, const IntelHdaReg *reg, uint32_t old)
{
    switch (reg->whandler) {
    case W_NONE:
        break;
    case W_G_CTL:
        // Bit 0 low holds the controller in reset, so each GCTL write that leaves it clear resets
        // the device again.
        if (!(d->g_ctl & 0x01)) {
            device_cold_reset(DEVICE(d));
        }
        break;
    case W_WAKE_EN:
    case W_STATE_STS:
    case W_INT_CTL:
        intel_hda_update_irq(d);
        break;
    case W_CORB_WP:
    case W_CORB_CTL:
        intel_hda_corb_run(d);
        break;
    case W_RIRB_WP:
        // Bit 15 is the one writable bit and acts as a command: it resets the pointer to 0 and is
        // not kept. Other writes leave the pointer alone.
        if (d->rirb_wp & 0x8000) {
            d->rirb_wp = 0;
        }
        break;
    case W_RIRB_STS:
        intel_hda_update_irq(d);
        // The old value distinguishes a real acknowledgement from a write that found the bit
        // already clear; just the former opens a new batch and resumes verbs held back by the
        // count.
        if ((old & 0x01) && !(d->rirb_sts & 0x01)) {
            d->rirb_count = 0;
            intel_hda_corb_run(d);
        }
        break;
    case W_ICS:
        if (d->ics & 0x01) {
            intel_hda_corb_run(d);
        }
        break;
    case W_ST_CTL:
        intel_hda_set_st_ctl(d, reg->stream, old);
        break;
    }
}

uint64_t size_mask(unsigned size) { return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu; }

uint64_t intel_hda_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    IntelHdaState *d = (IntelHdaState *)opaque;
    const IntelHdaReg *reg = hda_reg_find(addr);
    if (!reg) {
        dprint(d, 1, "unknown register, addr 0x%x\n", (unsigned)addr);
        return 0;
    }
    if (reg->rwallclk) {
        int64_t ns = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) - d->wall_base_ns;
        // Converts nanoseconds to 24 MHz ticks: 1 ms gives 24000. The cast to 32 bits makes the
        // counter wrap after about 179 seconds.
        d->wall_clk = (uint32_t)(ns * 24 / 1000);
    }
    uint32_t v;
    if (reg->field < 0) {
        v = (uint32_t)(reg->reset & size_mask(size));
    } else {
        v = (uint32_t)((*hda_reg_field(d, reg) >> reg->shift) & size_mask(size));
    }
    dprint(d, 2, "read  %-16s: 0x%x (%x)\n", reg->name, v, (unsigned)size_mask(size));
    return v;
}

void intel_hda_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    IntelHdaState *d = (IntelHdaState *)opaque;
    const IntelHdaReg *reg = hda_reg_find(addr);
    if (!reg) {
        dprint(d, 1, "unknown register, addr 0x%x\n", (unsigned)addr);
        return;
    }
    // Also keeps constant rows, whose field is -1, from reaching hda_reg_field below.
    if (!reg->wmask) {
        yavo_log_mask(LOG_GUEST_ERROR, "intel-hda: write to r/o reg %s\n", reg->name);
        return;
    }
    dprint(d, 2, "write %-16s: 0x%x (%x)\n", reg->name, (unsigned)val, (unsigned)size_mask(size));
    uint32_t *field = hda_reg_field(d, reg);
    // Kept for the handler, which needs it to detect changes in the run bit and in the response
    // status.
    uint32_t old = *field;
    // Moves the value to its place in the field: writing 0x04 at offset 0x83 gives 0x04000000, so
    // bit 26, the completion status of stream 0, ends up clear.
    uint32_t value = (uint32_t)(val << reg->shift);
    uint32_t mask = (uint32_t)(size_mask(size) << reg->shift) & reg->wmask;
    *field = (*field & ~mask) | (value & mask);
    *field &= ~(value & reg->wclear);
    intel_hda_write_handler(d, reg, old);
}

const MemoryRegionAccessOps intel_hda_mmio_ops = {
    .read = intel_hda_mmio_read,
    .write = intel_hda_mmio_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false},
    .impl = {1, 4, false},
};

// ---------------------------------------------------------------------------
// Device

void intel_hda_reset(DeviceState *dev)
{
    IntelHdaState *d = INTEL_HDA(dev);
    for (int i = 0; i < REGTAB_SIZE; i++) {
        // Constant rows have no storage and are skipped.
        if (regtab[i].name && regtab[i].field >= 0) {
            *hda_reg_field(d, &regtab[i]) = regtab[i].reset;
        }
    }
    d->wall_base_ns = yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
    // Reports the codecs present, one STATESTS bit per address. This must follow the loop above,
    // which has just set state_sts to 0.
    for (BusChildEntry *kid = d->codecs.bus.children; kid; kid = kid->next) {
        HdaCodecDevice *codec = HDA_CODEC_DEVICE(kid->child);
        if (codec->cad < 15) {
            d->state_sts |= 1u << codec->cad;
        }
    }
    intel_hda_update_irq(d);
}

void intel_hda_realize(PCIDevice *pci, Error **errp)
{
    IntelHdaState *d = INTEL_HDA(pci);
    d->name = object_get_typename(OBJECT(d));
    pci->config[0x3d] = 1;   // interrupt pin A
    pci->config[0x40] = 0x01;  // HD Audio signalling
    // With "auto", a platform without MSI support falls back to the interrupt pin and the error is
    // discarded; with "on", the same failure aborts realize.
    if (d->msi != ON_OFF_AUTO_OFF_) {
        Error *err = nullptr;
        int ret = msi_init(pci, d->old_msi_addr ? 0x50 : 0x60, 1, true, false, &err);
        if (ret < 0) {
            assert(ret == -ENOTSUP);
            if (d->msi == ON_OFF_AUTO_ON_) {
                error_append_hint(&err, "You have to use msi=auto (default) or msi=off with this machine type.\n");
                error_propagate(errp, err);
                return;
            }
            error_free(err);
        }
    }
    memory_region_init(&d->container, OBJECT(d), "intel-hda-container", 0x4000);
    memory_region_init_io(&d->mmio, OBJECT(d), &intel_hda_mmio_ops, d, "intel-hda", 0x2000);
    memory_region_add_subregion(&d->container, 0x0000, &d->mmio);
    // The second half of the BAR mirrors the first, so offset 0x2030 reads WALLCLK just as 0x30
    // does.
    memory_region_init_alias(&d->alias, OBJECT(d), "intel-hda-alias", &d->mmio, 0, 0x2000);
    memory_region_add_subregion(&d->container, 0x2000, &d->alias);
    pci_register_bar(pci, 0, 0, &d->container);
    // The codec bus comes into being here, so codecs can be attached only after the controller has
    // been realized.
    hda_codec_bus_init(DEVICE(pci), &d->codecs, sizeof(d->codecs), intel_hda_response, intel_hda_xfer);
}

void intel_hda_exit(PCIDevice *pci)
{
    IntelHdaState *d = INTEL_HDA(pci);
    msi_uninit(pci);
    for (int i = 0; i < 8; i++) {
        g_free(d->st[i].bdl);
        d->st[i].bdl = nullptr;
    }
}

// Checks every stream before touching any, then reloads the descriptor lists of running streams,
// which are not part of the saved state. That reads guest memory, so its contents must already be
// restored. Reloading also puts those streams back at the start of their lists.
int intel_hda_post_load(void *opaque, int)
{
    IntelHdaState *d = (IntelHdaState *)opaque;
    // A stream's last valid index names at most 256 descriptors.
    for (int i = 0; i < 8; i++) {
        if (d->st[i].lvi > 0xff) {
            return -EINVAL;
        }
    }
    dprint(d, 1, "%s\n", "intel_hda_post_load");
    for (int i = 0; i < 8; i++) {
        if (d->st[i].ctl & 0x02) {
            intel_hda_parse_bdl(d, &d->st[i]);
        }
    }
    // Recomputes int_sts and the interrupt level from the loaded registers.
    intel_hda_update_irq(d);
    return 0;
}

#define ST_U32(f) vmstate_field(#f, offsetof(IntelHdaStream, f), 4, &vmstate_info_uint32)
// Leaves out the descriptor copy and its progress counters: the pointer means nothing in another
// process, and intel_hda_post_load rebuilds the rest.
const SavedStateField intel_hda_stream_fields[] = {
    ST_U32(ctl), ST_U32(lpib), ST_U32(cbl), ST_U32(lvi), ST_U32(fmt), ST_U32(bdlp_lbase), ST_U32(bdlp_ubase),
    vmstate_end_of_fields(),
};
#undef ST_U32

const SavedStateDescription vmstate_intel_hda_stream = {
    .name = "intel-hda-stream",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = intel_hda_stream_fields,
};

// Describes an embedded structure saved with its own description; num is 0 for a single one and
// the element count for an array, with size as the stride.
SavedStateField nested_field(const char *name, size_t offset, size_t size, const SavedStateDescription *vmsd,
                             int num)
{
    SavedStateField f = {};
    f.name = name;
    f.offset = offset;
    f.size = size;
    f.num = num;
    f.flags = num ? (VMS_NESTED | VMS_ARRAY) : VMS_NESTED;
    f.nested = vmsd;
    return f;
}

#define HDA_U32(f) vmstate_field(#f, offsetof(IntelHdaState, f), 4, &vmstate_info_uint32)
const SavedStateField intel_hda_fields[] = {
    nested_field("pci", offsetof(IntelHdaState, pci), sizeof(PCIDevice), &vmstate_pci_device, 0),
    HDA_U32(g_ctl), HDA_U32(wake_en), HDA_U32(state_sts), HDA_U32(int_ctl), HDA_U32(int_sts), HDA_U32(wall_clk),
    HDA_U32(corb_lbase), HDA_U32(corb_ubase), HDA_U32(corb_rp), HDA_U32(corb_wp), HDA_U32(corb_ctl),
    HDA_U32(corb_sts), HDA_U32(corb_size), HDA_U32(rirb_lbase), HDA_U32(rirb_ubase), HDA_U32(rirb_wp),
    HDA_U32(rirb_cnt), HDA_U32(rirb_ctl), HDA_U32(rirb_sts), HDA_U32(rirb_size), HDA_U32(dp_lbase),
    HDA_U32(dp_ubase), HDA_U32(icw), HDA_U32(irr), HDA_U32(ics),
    nested_field("st", offsetof(IntelHdaState, st), sizeof(IntelHdaStream), &vmstate_intel_hda_stream, 8),
    HDA_U32(rirb_count),
    vmstate_field("wall_base_ns", offsetof(IntelHdaState, wall_base_ns), 8, &vmstate_info_int64),
    vmstate_end_of_fields(),
};
#undef HDA_U32

const SavedStateDescription vmstate_intel_hda = {
    .name = "intel-hda",
    .version_id = 1,
    .minimum_version_id = 1,
    .post_load = intel_hda_post_load,
    .fields = intel_hda_fields,
};

const DeviceProperty intel_hda_properties[] = {
    DEFINE_PROP_UINT32("debug", IntelHdaState, debug, 0),
    DEFINE_PROP_ON_OFF_AUTO("msi", IntelHdaState, msi, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BOOL("old_msi_addr", IntelHdaState, old_msi_addr, false),
};

// Holds what both chip variants share; their own class init functions add just the device id,
// revision and description.
void intel_hda_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = intel_hda_realize;
    k->exit = intel_hda_exit;
    k->vendor_id = 0x8086;
    k->class_id = 0x0403;
    device_class_set_legacy_reset(dc, intel_hda_reset);
    dc->vmsd = &vmstate_intel_hda;
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    device_class_set_props(dc, intel_hda_properties);
}

void intel_hda_class_init_ich6(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->device_id = 0x2668;
    k->revision = 1;
    DEVICE_CLASS(klass)->desc = "Intel HD Audio Controller (ich6)";
}

void intel_hda_class_init_ich9(ObjectClass *klass, void *)
{
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->device_id = 0x293e;
    k->revision = 3;
    DEVICE_CLASS(klass)->desc = "Intel HD Audio Controller (ich9)";
}

const InterfaceRef intel_hda_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor intel_hda_info = {
    .name = TYPE_INTEL_HDA_GENERIC,
    .parent = TYPE_PCI_DEVICE,
    .instance_size = sizeof(IntelHdaState),
    .abstract = true,
    .class_init = intel_hda_class_init,
    .interfaces = intel_hda_interfaces,
};

const TypeDescriptor intel_hda_info_ich6 = {
    .name = "intel-hda",
    .parent = TYPE_INTEL_HDA_GENERIC,
    .class_init = intel_hda_class_init_ich6,
};

const TypeDescriptor intel_hda_info_ich9 = {
    .name = "ich9-intel-hda",
    .parent = TYPE_INTEL_HDA_GENERIC,
    .class_init = intel_hda_class_init_ich9,
};

// The "hda" model: an "intel-hda" controller with one "hda-duplex" codec.
void intel_hda_and_codec_init(const char *audiodev)
{
    // Builds the pair in dependency order: adding the controller realizes it and creates the bus
    // on which the codec is then realized. Failures go to error_fatal, so there is no cleanup
    // path.
    YDict *opts = ydict_new();
    ydict_put_str(opts, "driver", "intel-hda");
    DeviceState *controller = ydev_device_add_from_ydict(opts, false, &error_fatal);
    yobject_unref(YOBJECT(opts));
    BusState *hdabus = controller->child_bus;
    DeviceState *codec = ydev_new("hda-duplex");
    object_property_set_str(OBJECT(codec), "audiodev", audiodev, &error_fatal);
    ydev_realize_and_unref(codec, hdabus, &error_fatal);
    // Drops the reference returned by the device-add call.
    object_unref(OBJECT(controller));
}

void intel_hda_register_types(void)
{
    // Fills the shared register table before a controller type can be instantiated, as reset and
    // MMIO both read it.
    regtab_init();
    type_register_static(&hda_codec_bus_info);
    type_register_static(&intel_hda_info);
    type_register_static(&intel_hda_info_ich6);
    type_register_static(&intel_hda_info_ich9);
    type_register_static(&hda_codec_device_type_info);
    audio_register_model_with_cb("hda", "Intel HD Audio", intel_hda_and_codec_init);
}

}  // namespace

// Connects codecs to a controller through two callbacks, so codec code needs no knowledge of the
// controller's type. The bus is initialised in place inside the owner's structure, hence the size
// argument.
void hda_codec_bus_init(DeviceState *dev, HdaCodecBus *bus, size_t bus_size, hda_codec_response_func response,
                        hda_codec_xfer_func xfer)
{
    ybus_init(bus, bus_size, TYPE_HDA_BUS, dev, nullptr);
    bus->response = response;
    bus->xfer = xfer;
}

// Returns null if no codec has the address. Duplicates are possible, since realize does not reject
// an explicit address already in use.
HdaCodecDevice *hda_codec_find(HdaCodecBus *bus, uint32_t cad)
{
    HdaCodecDevice *found = nullptr;
    // The first codec with the address in bus order: children are kept
    // newest first, so the last match is the oldest.
    for (BusChildEntry *kid = bus->bus.children; kid; kid = kid->next) {
        HdaCodecDevice *codec = HDA_CODEC_DEVICE(kid->child);
        if (codec->cad == cad) {
            found = codec;
        }
    }
    return found;
}

// Entry point for codecs to answer a verb, or to report an event with solicited set to false.
void hda_codec_response(HdaCodecDevice *dev, bool solicited, uint32_t response)
{
    HdaCodecBus *bus = HDA_BUS(ydev_get_parent_bus(DEVICE(dev)));
    bus->response(dev, solicited, response);
}

// Entry point for codecs to move audio data. A false result means that no started stream matched
// and nothing was copied.
bool hda_codec_xfer(HdaCodecDevice *dev, uint32_t stnr, bool output, uint8_t *buf, uint32_t len)
{
    HdaCodecBus *bus = HDA_BUS(ydev_get_parent_bus(DEVICE(dev)));
    return bus->xfer(dev, stnr, output, buf, len);
}

type_init(intel_hda_register_types)
