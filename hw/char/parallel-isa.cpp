// The ISA printer port, software emulation: a byte written to the data
// register goes to the character device on the rising edge of STROBE.
#include "hw/char/parallel-isa.h"

#include <assert.h>
#include <stddef.h>

#include <glib.h>

#include "hw/core/irq.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

// Keeps the port's registers in ParallelPort: the write handler latches data and acts on the
// control bits, and the read handler returns registers and moves the printer handshake on. No
// timer is involved, so a guest that polls the status register drives busy, acknowledge and ready
// itself. Both handlers turn irq_pending into the line level through parallel_update_irq. Realize
// settles index, base and interrupt before it hooks up reset, character device and ports.
enum {
    PARA_REG_DATA = 0,
    PARA_REG_STS = 1,
    PARA_REG_CTR = 2,
};
// BUSY and ACK work inverted: a set BUSY bit means ready, and a strobe clears it.
enum {
    PARA_STS_BUSY = 0x80,
    PARA_STS_ACK = 0x40,
    PARA_STS_ONLINE = 0x10,
    PARA_STS_ERROR = 0x08,
    PARA_STS_TMOUT = 0x01,
};
enum {
    PARA_CTR_STROBE = 0x01,
    PARA_CTR_INIT = 0x04,
    PARA_CTR_SELECT = 0x08,
    PARA_CTR_INTEN = 0x10,
    PARA_CTR_DIR = 0x20,
    PARA_CTR_SIGNAL = 0xc0,
};

constexpr uint32_t UNSET = 0xFFFFFFFF;
constexpr uint16_t isa_parallel_io[MAX_PARALLEL_PORTS] = {0x378, 0x278, 0x3bc};
// Supplies the index for a port that was given none. Ports with an explicit index count too: after
// a single port with index 2, the next default is 1.
uint32_t isa_parallel_count;

void parallel_update_irq(ParallelPort *s)
{
    yavo_set_irq(s->irq, s->irq_pending ? 1 : 0);
}

void parallel_ioport_write_sw(void *opaque, uint32_t addr, uint32_t val)
{
    ParallelPort *s = static_cast<ParallelPort *>(opaque);
    // Offsets from the base: LPT3 at 0x3BC is not 8-aligned.
    switch ((addr - s->base) & 7) {
    case PARA_REG_DATA:
        s->dataw = (uint8_t)val;
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR: {
        uint8_t v = (uint8_t)(val | PARA_CTR_SIGNAL);
        // INIT low wins over the other bits: the status becomes 0xd8, which lacks the TMOUT bit
        // that parallel_reset sets, and no byte is sent.
        if (!(v & PARA_CTR_INIT)) {
            s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR;
        } else if (v & PARA_CTR_SELECT) {
            if (v & PARA_CTR_STROBE) {
                s->status &= ~PARA_STS_BUSY;
                // The old control value shows whether this is a rising edge. Writing 0x0c, 0x0d,
                // 0x0d prints one byte, since the second 0x0d finds STROBE already set.
                if (!(s->control & PARA_CTR_STROBE)) {
                    yavo_chr_fe_write_all(&s->chr, &s->dataw, 1);
                }
            } else if (s->control & PARA_CTR_INTEN) {
                // The enable bit comes from the old control value, so the write that first sets
                // INTEN raises nothing: from 0x0c, writing 0x1c stays quiet, and the 0x1d, 0x1c
                // after it raises the interrupt.
                s->irq_pending = 1;
            }
        }
        parallel_update_irq(s);
        // Stored last because the tests above need the previous value.
        s->control = v;
        break;
    }
    default:
        break;
    }
}

uint32_t parallel_ioport_read_sw(void *opaque, uint32_t addr)
{
    ParallelPort *s = static_cast<ParallelPort *>(opaque);
    uint32_t ret = 0xff;
    switch ((addr - s->base) & 7) {
    case PARA_REG_DATA:
        ret = (s->control & PARA_CTR_DIR) ? s->datar : s->dataw;
        break;
    case PARA_REG_STS:
        // The guest gets the value from before the step below. After a strobe pulse on a freshly
        // reset port, three reads return 0x59, 0x19 and 0xd9.
        ret = s->status;
        s->irq_pending = 0;
        // While the guest still holds STROBE high the handshake waits, and the port stays busy.
        if (!(s->status & PARA_STS_BUSY) && !(s->control & PARA_CTR_STROBE)) {
            // The printer acknowledges, then becomes ready again.
            if (s->status & PARA_STS_ACK) {
                s->status &= ~PARA_STS_ACK;
            } else {
                s->status |= PARA_STS_ACK | PARA_STS_BUSY;
            }
        }
        parallel_update_irq(s);
        break;
    case PARA_REG_CTR:
        ret = s->control;
        break;
    default:
        break;
    }
    return ret;
}

// Realize calls this directly as well, so a new port starts with status 0xd9 and control 0xcc
// before its first system reset.
void parallel_reset(void *opaque)
{
    ParallelPort *s = static_cast<ParallelPort *>(opaque);
    s->datar = 0xff;
    s->dataw = 0xff;
    s->status = PARA_STS_BUSY | PARA_STS_ACK | PARA_STS_ONLINE | PARA_STS_ERROR | PARA_STS_TMOUT;
    s->control = PARA_CTR_SELECT | PARA_CTR_INIT | PARA_CTR_SIGNAL;
    s->irq_pending = 0;
    s->epp_timeout = 0;
}

int parallel_can_receive(void *)
{
    return 1;
}

// One entry covers eight byte-wide ports; offsets 3 to 7 have no register, so they read as 0xff
// and ignore writes.
const PortIoRange isa_parallel_portio_sw_list[] = {
    {0, 8, 1, parallel_ioport_read_sw, parallel_ioport_write_sw},
    PORTIO_END_OF_LIST(),
};

void parallel_isa_realizefn(DeviceState *dev, Error **errp)
{
    IsaParallel *isa = ISA_PARALLEL(dev);
    ParallelPort *s = &isa->state;
    if (!yavo_chr_fe_backend_connected(&s->chr)) {
        error_setg(errp, "Can't create parallel device, empty char device");
        return;
    }
    if (isa->index == UNSET) {
        isa->index = isa_parallel_count;
    }
    // This has to precede the table lookup below. It also stops a fourth port with a default
    // index, which would get index 3.
    if (isa->index >= MAX_PARALLEL_PORTS) {
        error_setg(errp, "Max. supported number of parallel ports is %d.", MAX_PARALLEL_PORTS);
        return;
    }
    if (isa->iobase == UNSET) {
        isa->iobase = isa_parallel_io[isa->index];
    }
    if (isa->isairq >= ISA_NUM_IRQS) {
        error_setg(errp, "Maximum value for \"irq\" is: %u", ISA_NUM_IRQS - 1);
        return;
    }
    if (isa->iobase > 0xfff8) {
        error_setg(errp, "Maximum value for \"iobase\" is: %u", 0xfff8u);
        return;
    }
    // Counted after the last check, so a refused port does not use up an index.
    isa_parallel_count++;
    s->base = isa->iobase;
    s->irq = isa_get_irq(ISA_DEVICE(dev), isa->isairq);
    yavo_register_reset(parallel_reset, s);
    parallel_reset(s);
    yavo_chr_fe_set_handlers(&s->chr, parallel_can_receive, nullptr, nullptr, nullptr, s, nullptr, true);
    isa_register_portio_list(ISA_DEVICE(dev), &s->portio, (uint16_t)isa->iobase, isa_parallel_portio_sw_list, s,
                             "parallel");
}

void parallel_isa_unrealizefn(DeviceState *dev)
{
    IsaParallel *isa = ISA_PARALLEL(dev);
    // The handler was registered with a pointer into this device, so it must go before the
    // device's memory does.
    yavo_unregister_reset(parallel_reset, &isa->state);
    portio_list_del(&isa->state.portio);
    portio_list_destroy(&isa->state.portio);
}

const SavedStateField parallel_isa_fields[] = {
    vmstate_field("state.dataw", offsetof(IsaParallel, state.dataw), 1, &vmstate_info_uint8),
    vmstate_field("state.datar", offsetof(IsaParallel, state.datar), 1, &vmstate_info_uint8),
    vmstate_field("state.status", offsetof(IsaParallel, state.status), 1, &vmstate_info_uint8),
    vmstate_field("state.control", offsetof(IsaParallel, state.control), 1, &vmstate_info_uint8),
    vmstate_field("state.irq_pending", offsetof(IsaParallel, state.irq_pending), 4, &vmstate_info_int32),
    vmstate_field("state.epp_timeout", offsetof(IsaParallel, state.epp_timeout), 4, &vmstate_info_int32),
    vmstate_end_of_fields(),
};

const SavedStateDescription vmstate_parallel_isa = {
    .name = "parallel_isa",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = parallel_isa_fields,
};

const DeviceProperty parallel_isa_properties[] = {
    DEFINE_PROP_UINT32("index", IsaParallel, index, UNSET),
    DEFINE_PROP_UINT32("iobase", IsaParallel, iobase, UNSET),
    DEFINE_PROP_UINT32("irq", IsaParallel, isairq, 7),
    DEFINE_PROP_CHR("chardev", IsaParallel, state.chr),
};

void parallel_isa_class_initfn(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = parallel_isa_realizefn;
    dc->unrealize = parallel_isa_unrealizefn;
    dc->vmsd = &vmstate_parallel_isa;
    device_class_set_props(dc, parallel_isa_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor parallel_isa_info = {
    .name = TYPE_ISA_PARALLEL,
    .parent = TYPE_ISA_DEVICE,
    .instance_size = sizeof(IsaParallel),
    .class_init = parallel_isa_class_initfn,
};

void parallel_register_types(void)
{
    type_register_static(&parallel_isa_info);
}

}  // namespace

type_init(parallel_register_types)

void parallel_hds_isa_init(IsaBus *bus, int n)
{
    assert(n >= 0 && n <= MAX_PARALLEL_PORTS);
    for (int i = 0; i < n; i++) {
        // The -parallel options name their devices parallel0 to parallel2.
        char *label = g_strdup_printf("parallel%d", i);
        Chardev *chr = yavo_chr_find(label);
        g_free(label);
        if (!chr) {
            // A gap does not shift the later ports: with parallel1 alone, the device gets index 1
            // and port 0x278.
            continue;
        }
        IsaDevice *dev = isa_new(TYPE_ISA_PARALLEL);
        ydev_prop_set_uint32(DEVICE(dev), "index", (uint32_t)i);
        ydev_prop_set_chr(DEVICE(dev), "chardev", chr);
        isa_realize_and_unref(dev, bus, &error_fatal);
    }
}
