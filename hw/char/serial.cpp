// The 16550A UART core: registers, FIFOs, interrupts, the transmitter and
// receiver against a character device, modem lines and saved state.
#include "hw/char/serial.h"

#include <errno.h>
#include <glib.h>
#include <stddef.h>

#include "hw/char/trace-events.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "migration/vmstate-fifo8.h"
#include "migration/vmstate.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

constexpr uint32_t MAX_XMIT_RETRY = 4;
constexpr uint64_t RESET_CHAR_TIME_NS = 1041660;  // 9600 baud, 10-bit frames
constexpr int64_t MODEM_POLL_NS = 10000000;

int64_t now_ns()
{
    return yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL);
}

bool fifo_enabled(const SerialUart *s)
{
    return (s->fcr & UART_FCR_FE) != 0;
}

bool loopback(const SerialUart *s)
{
    return (s->mcr & UART_MCR_LOOP) != 0;
}

void serial_update_irq(SerialUart *s)
{
    uint8_t id = UART_IIR_NO_INT;
    if ((s->ier & UART_IER_RLSI) && (s->lsr & UART_LSR_INT_ANY)) {
        id = UART_IIR_RLSI;
    } else if ((s->ier & UART_IER_RDI) && s->timeout_ipending) {
        id = UART_IIR_CTI;
    } else if ((s->ier & UART_IER_RDI) && (s->lsr & UART_LSR_DR) &&
               (!fifo_enabled(s) || fifo8_num_used(&s->recv_fifo) >= s->recv_trigger_level)) {
        id = UART_IIR_RDI;
    } else if ((s->ier & UART_IER_THRI) && s->thr_ipending) {
        id = UART_IIR_THRI;
    } else if ((s->ier & UART_IER_MSI) && (s->msr & UART_MSR_ANY_DELTA)) {
        id = UART_IIR_MSI;
    }
    s->iir = id | (s->iir & 0xF0);
    yavo_set_irq(s->irq, id != UART_IIR_NO_INT);
}

void serial_update_parameters(SerialUart *s)
{
    float speed = s->divider ? (float)s->baudbase / (float)s->divider : 3500.0f;
    if (!(speed > 0.0f)) {
        speed = 3500.0f;  // a zero "baudbase" gives no usable rate
    }
    int parity;
    int frame = 1;
    if (s->lcr & UART_LCR_PARITY) {
        parity = (s->lcr & UART_LCR_EPAR) ? 'E' : 'O';
        frame++;
    } else {
        parity = 'N';
    }
    int stop_bits = (s->lcr & 0x04) ? 2 : 1;
    int data_bits = (s->lcr & 0x03) + 5;
    frame += data_bits + stop_bits;
    s->char_time_ns = (uint64_t)((1000000000.0f / speed) * (float)frame);
    SerialParams params = {(int)speed, parity, data_bits, stop_bits};
    yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_PARAMS, &params);
    trace_serial_update_parameters((uint64_t)params.speed, (char)parity, data_bits, stop_bits);
}

void serial_update_msl(SerialUart *s)
{
    timer_del(&s->modem_status_poll);
    int flags = 0;
    if (yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags) == -ENOTSUP) {
        s->poll_msl = -1;
        return;
    }
    uint8_t omsr = s->msr;
    uint8_t msr = s->msr & 0x0F;
    msr |= (flags & CHR_TIOCM_CTS) ? UART_MSR_CTS : 0;
    msr |= (flags & CHR_TIOCM_DSR) ? UART_MSR_DSR : 0;
    msr |= (flags & CHR_TIOCM_CAR) ? UART_MSR_DCD : 0;
    msr |= (flags & CHR_TIOCM_RI) ? UART_MSR_RI : 0;
    if (msr != omsr) {
        msr |= ((msr >> 4) ^ (omsr >> 4)) & UART_MSR_ANY_DELTA;
        // TERI marks a trailing edge of RI only.
        if (!(omsr & UART_MSR_RI)) {
            msr &= ~UART_MSR_TERI;
        }
        s->msr = msr;
        serial_update_irq(s);
    }
    if (s->poll_msl == 1) {
        timer_mod_ns(&s->modem_status_poll, now_ns() + MODEM_POLL_NS);
    }
}

void serial_update_msl_cb(void *opaque)
{
    serial_update_msl((SerialUart *)opaque);
}

// Passes DTR and RTS to the character device and looks at the far end's
// answer one character time later.
void serial_write_modem_lines(SerialUart *s)
{
    int flags = 0;
    yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_GET_TIOCM, &flags);
    flags &= ~(CHR_TIOCM_RTS | CHR_TIOCM_DTR);
    if (s->mcr & UART_MCR_RTS) {
        flags |= CHR_TIOCM_RTS;
    }
    if (s->mcr & UART_MCR_DTR) {
        flags |= CHR_TIOCM_DTR;
    }
    yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_TIOCM, &flags);
    timer_mod_ns(&s->modem_status_poll, now_ns() + (int64_t)s->char_time_ns);
}

void serial_receive1(void *opaque, const uint8_t *buf, int size);

gboolean serial_watch_cb(void *do_not_use, GIOCondition cond, void *opaque);

void serial_remove_watch(SerialUart *s)
{
    if (s->watch_tag > 0) {
        g_source_remove(s->watch_tag);
        s->watch_tag = 0;
    }
}

void serial_xmit(SerialUart *s)
{
    do {
        if (s->tsr_retry == 0) {
            if (fifo_enabled(s)) {
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    // Nothing to send: the FIFO was emptied under a pending
                    // retry and switched modes since.
                    s->lsr |= UART_LSR_THRE;
                    break;
                }
                s->tsr = fifo8_pop(&s->xmit_fifo);
                if (fifo8_is_empty(&s->xmit_fifo)) {
                    s->lsr |= UART_LSR_THRE;
                }
            } else {
                s->tsr = s->thr;
                s->lsr |= UART_LSR_THRE;
            }
            if ((s->lsr & UART_LSR_THRE) && !s->thr_ipending) {
                s->thr_ipending = 1;
                serial_update_irq(s);
            }
        }
        if (loopback(s)) {
            serial_receive1(s, &s->tsr, 1);
        } else {
            int rc = yavo_chr_fe_write(&s->chr, &s->tsr, 1);
            if ((rc == 0 || (rc < 0 && errno == EAGAIN)) && s->tsr_retry < MAX_XMIT_RETRY &&
                s->watch_tag == 0) {
                s->watch_tag = yavo_chr_fe_add_watch(&s->chr, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                                     (GSourceFunc)(void *)serial_watch_cb, s);
                if (s->watch_tag > 0) {
                    s->tsr_retry++;
                    return;
                }
            }
        }
        s->tsr_retry = 0;
    } while (!(s->lsr & UART_LSR_THRE));
    s->last_xmit_time = (uint64_t)now_ns();
    s->lsr |= UART_LSR_TEMT;
}

gboolean serial_watch_cb(void *, GIOCondition, void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    s->watch_tag = 0;
    serial_xmit(s);
    return FALSE;
}

void serial_write_fcr(SerialUart *s, uint8_t val)
{
    s->fcr = val & 0xC9;
    if (s->fcr & UART_FCR_FE) {
        s->iir |= UART_IIR_FE;
        switch (val & UART_FCR_ITL_MASK) {
        case 0x00:
            s->recv_trigger_level = 1;
            break;
        case 0x40:
            s->recv_trigger_level = 4;
            break;
        case 0x80:
            s->recv_trigger_level = 8;
            break;
        default:
            s->recv_trigger_level = 14;
            break;
        }
    } else {
        s->iir &= ~UART_IIR_FE;
    }
}

int serial_can_receive(SerialUart *s)
{
    if (fifo_enabled(s)) {
        uint32_t used = fifo8_num_used(&s->recv_fifo);
        if (used >= UART_FIFO_LENGTH) {
            return 0;
        }
        if (used <= s->recv_trigger_level) {
            return (int)(s->recv_trigger_level - used);
        }
        return 1;
    }
    return !(s->lsr & UART_LSR_DR);
}

int serial_can_receive1(void *opaque)
{
    return serial_can_receive((SerialUart *)opaque);
}

void serial_receive1(void *opaque, const uint8_t *buf, int size)
{
    SerialUart *s = (SerialUart *)opaque;
    if (size <= 0) {
        return;
    }
    if (s->wakeup) {
        yavo_system_wakeup_request(WAKEUP_REASON_OTHER, nullptr);
    }
    if (fifo_enabled(s)) {
        for (int i = 0; i < size; i++) {
            if (fifo8_is_full(&s->recv_fifo)) {
                s->lsr |= UART_LSR_OE;
            } else {
                fifo8_push(&s->recv_fifo, buf[i]);
            }
        }
        s->lsr |= UART_LSR_DR;
        timer_mod_ns(&s->fifo_timeout_timer, now_ns() + (int64_t)(s->char_time_ns * 4));
    } else {
        if (s->lsr & UART_LSR_DR) {
            s->lsr |= UART_LSR_OE;
        }
        s->rbr = buf[0];
        s->lsr |= UART_LSR_DR;
    }
    serial_update_irq(s);
}

void fifo_timeout_int(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    if (!fifo8_is_empty(&s->recv_fifo)) {
        s->timeout_ipending = 1;
        serial_update_irq(s);
    }
}

void serial_receive_break(SerialUart *s)
{
    s->rbr = 0;
    // The break byte goes into the FIFO even in non-FIFO mode.
    if (fifo8_is_full(&s->recv_fifo)) {
        s->lsr |= UART_LSR_OE;
    } else {
        fifo8_push(&s->recv_fifo, 0);
    }
    s->lsr |= UART_LSR_BI | UART_LSR_DR;
    serial_update_irq(s);
}

void serial_event(void *opaque, ChardevEvent event)
{
    if (event == CHARDEV_EVENT_BREAK) {
        serial_receive_break((SerialUart *)opaque);
    }
}

int serial_be_change(void *opaque);

void serial_install_handlers(SerialUart *s)
{
    yavo_chr_fe_set_handlers(&s->chr, serial_can_receive1, serial_receive1, serial_event, serial_be_change, s,
                             nullptr, true);
}

int serial_be_change(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    serial_install_handlers(s);
    serial_update_parameters(s);
    yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &s->break_enabled);
    s->poll_msl = (s->ier & UART_IER_MSI) ? 1 : 0;
    serial_update_msl(s);
    if (s->poll_msl >= 0 && !loopback(s)) {
        serial_write_modem_lines(s);
    }
    if (s->watch_tag > 0) {
        g_source_remove(s->watch_tag);
        s->watch_tag = yavo_chr_fe_add_watch(&s->chr, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                             (GSourceFunc)(void *)serial_watch_cb, s);
    }
    return 0;
}

void serial_reset(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    serial_remove_watch(s);
    s->rbr = 0;
    s->ier = 0;
    s->iir = UART_IIR_NO_INT;
    s->lcr = 0;
    s->lsr = UART_LSR_TEMT | UART_LSR_THRE;
    s->msr = UART_MSR_DCD | UART_MSR_DSR | UART_MSR_CTS;
    s->divider = 12;
    s->mcr = UART_MCR_OUT2;
    s->scr = 0;
    s->tsr_retry = 0;
    s->char_time_ns = RESET_CHAR_TIME_NS;
    s->poll_msl = 0;
    s->timeout_ipending = 0;
    timer_del(&s->fifo_timeout_timer);
    timer_del(&s->modem_status_poll);
    fifo8_reset(&s->recv_fifo);
    fifo8_reset(&s->xmit_fifo);
    s->last_xmit_time = (uint64_t)now_ns();
    s->thr_ipending = 0;
    s->break_enabled = 0;
    yavo_irq_lower(s->irq);
    serial_update_msl(s);
    s->msr &= ~UART_MSR_ANY_DELTA;
}

// ---- saved state ----

int serial_pre_save(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    s->fcr_vmstate = s->fcr;
    return 0;
}

int serial_pre_load(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    s->thr_ipending = -1;
    s->poll_msl = -1;
    return 0;
}

int serial_post_load(void *opaque, int version_id)
{
    SerialUart *s = (SerialUart *)opaque;
    if (version_id < 3) {
        s->fcr_vmstate = 0;
    }
    if (s->thr_ipending == -1) {
        s->thr_ipending = ((s->iir & UART_IIR_ID) == UART_IIR_THRI);
    }
    if (s->tsr_retry > 0) {
        // The transmitter must still hold the byte it retries.
        if (s->lsr & UART_LSR_TEMT) {
            error_report("inconsistent state in serial device (tsr empty, tsr_retry=%d", (int)s->tsr_retry);
            return -1;
        }
        if (s->tsr_retry > MAX_XMIT_RETRY) {
            s->tsr_retry = MAX_XMIT_RETRY;
        }
        serial_remove_watch(s);
        s->watch_tag = yavo_chr_fe_add_watch(&s->chr, (GIOCondition)(G_IO_OUT | G_IO_HUP),
                                             (GSourceFunc)(void *)serial_watch_cb, s);
    } else if (!(s->lsr & UART_LSR_TEMT)) {
        error_report("inconsistent state in serial device (tsr not empty, tsr_retry=%d", (int)s->tsr_retry);
        return -1;
    }
    s->break_enabled = (s->lcr >> 6) & 1;
    serial_write_fcr(s, s->fcr_vmstate);
    serial_update_parameters(s);
    return 0;
}

#define FIELD(name, type, size) \
    SavedStateField { #name, offsetof(SerialUart, name), size, 0, 0, 0, 0, &vmstate_info_##type, VMS_SCALAR, nullptr, 0, 0, nullptr }
#define FIELD_V(name, type, size, v) \
    SavedStateField { #name, offsetof(SerialUart, name), size, 0, 0, 0, 0, &vmstate_info_##type, VMS_SCALAR, nullptr, v, 0, nullptr }
#define FIELD_NESTED(name, desc, type) \
    SavedStateField { #name, offsetof(SerialUart, name), sizeof(type), 0, 0, 0, 0, nullptr, VMS_NESTED, &desc, 0, 0, nullptr }
#define FIELD_TIMER(name) \
    SavedStateField { #name, offsetof(SerialUart, name), sizeof(YAVOTimer), 0, 0, 0, 0, &vmstate_info_timer, VMS_SCALAR, nullptr, 0, 0, nullptr }
#define FIELD_END \
    SavedStateField { nullptr, 0, 0, 0, 0, 0, 0, nullptr, VMS_END, nullptr, 0, 0, nullptr }

bool thr_ipending_needed(void *opaque)
{
    SerialUart *s = (SerialUart *)opaque;
    if (s->ier & UART_IER_THRI) {
        bool expected = (s->iir & UART_IIR_ID) == UART_IIR_THRI;
        return s->thr_ipending != (int32_t)expected;
    }
    // Without THRI the loader's guess from IIR is as good as the value.
    return false;
}

bool tsr_needed(void *opaque)
{
    return ((SerialUart *)opaque)->tsr_retry != 0;
}

bool recv_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&((SerialUart *)opaque)->recv_fifo);
}

bool xmit_fifo_needed(void *opaque)
{
    return !fifo8_is_empty(&((SerialUart *)opaque)->xmit_fifo);
}

bool fifo_timeout_timer_needed(void *opaque)
{
    return timer_pending(&((SerialUart *)opaque)->fifo_timeout_timer);
}

bool timeout_ipending_needed(void *opaque)
{
    return ((SerialUart *)opaque)->timeout_ipending != 0;
}

bool poll_needed(void *opaque)
{
    return ((SerialUart *)opaque)->poll_msl >= 0;
}

const SavedStateField thr_ipending_fields[] = {FIELD(thr_ipending, int32, 4), FIELD_END};
const SavedStateDescription vmstate_serial_thr_ipending = {
    .name = "serial/thr_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = thr_ipending_needed,
    .fields = thr_ipending_fields,
};

const SavedStateField tsr_fields[] = {FIELD(tsr_retry, uint32, 4), FIELD(thr, uint8, 1), FIELD(tsr, uint8, 1),
                                      FIELD_END};
const SavedStateDescription vmstate_serial_tsr = {
    .name = "serial/tsr",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = tsr_needed,
    .fields = tsr_fields,
};

const SavedStateField recv_fifo_fields[] = {FIELD_NESTED(recv_fifo, vmstate_fifo8, Fifo8), FIELD_END};
const SavedStateDescription vmstate_serial_recv_fifo = {
    .name = "serial/recv_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = recv_fifo_needed,
    .fields = recv_fifo_fields,
};

const SavedStateField xmit_fifo_fields[] = {FIELD_NESTED(xmit_fifo, vmstate_fifo8, Fifo8), FIELD_END};
const SavedStateDescription vmstate_serial_xmit_fifo = {
    .name = "serial/xmit_fifo",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = xmit_fifo_needed,
    .fields = xmit_fifo_fields,
};

const SavedStateField fifo_timeout_timer_fields[] = {FIELD_TIMER(fifo_timeout_timer), FIELD_END};
const SavedStateDescription vmstate_serial_fifo_timeout_timer = {
    .name = "serial/fifo_timeout_timer",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = fifo_timeout_timer_needed,
    .fields = fifo_timeout_timer_fields,
};

const SavedStateField timeout_ipending_fields[] = {FIELD(timeout_ipending, int32, 4), FIELD_END};
const SavedStateDescription vmstate_serial_timeout_ipending = {
    .name = "serial/timeout_ipending",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = timeout_ipending_needed,
    .fields = timeout_ipending_fields,
};

const SavedStateField poll_fields[] = {FIELD(poll_msl, int32, 4), FIELD_TIMER(modem_status_poll), FIELD_END};
const SavedStateDescription vmstate_serial_poll = {
    .name = "serial/poll",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = poll_needed,
    .fields = poll_fields,
};

const SavedStateDescription *const serial_subsections[] = {
    &vmstate_serial_thr_ipending, &vmstate_serial_tsr,
    &vmstate_serial_recv_fifo,    &vmstate_serial_xmit_fifo,
    &vmstate_serial_fifo_timeout_timer, &vmstate_serial_timeout_ipending,
    &vmstate_serial_poll,         nullptr,
};

const SavedStateField serial_fields[] = {
    FIELD_V(divider, uint16, 2, 2),
    FIELD(rbr, uint8, 1),
    FIELD(ier, uint8, 1),
    FIELD(iir, uint8, 1),
    FIELD(lcr, uint8, 1),
    FIELD(mcr, uint8, 1),
    FIELD(lsr, uint8, 1),
    FIELD(msr, uint8, 1),
    FIELD(scr, uint8, 1),
    FIELD_V(fcr_vmstate, uint8, 1, 3),
    FIELD_END,
};

// ---- the device ----

const DeviceProperty serial_properties[] = {
    DEFINE_PROP_CHR("chardev", SerialUart, chr),
    DEFINE_PROP_UINT32("baudbase", SerialUart, baudbase, 115200),
    DEFINE_PROP_BOOL("wakeup", SerialUart, wakeup, false),
};

void serial_realize(DeviceState *dev, Error **)
{
    SerialUart *s = SERIAL(dev);
    timer_init_ns(&s->modem_status_poll, YAVO_CLOCK_VIRTUAL, serial_update_msl_cb, s);
    timer_init_ns(&s->fifo_timeout_timer, YAVO_CLOCK_VIRTUAL, fifo_timeout_int, s);
    yavo_register_reset(serial_reset, s);
    serial_install_handlers(s);
    fifo8_create(&s->recv_fifo, UART_FIFO_LENGTH);
    fifo8_create(&s->xmit_fifo, UART_FIFO_LENGTH);
}

void serial_unrealize(DeviceState *dev)
{
    SerialUart *s = SERIAL(dev);
    serial_remove_watch(s);
    yavo_chr_fe_deinit(&s->chr, false);
    timer_del(&s->modem_status_poll);
    timer_deinit(&s->modem_status_poll);
    timer_del(&s->fifo_timeout_timer);
    timer_deinit(&s->fifo_timeout_timer);
    fifo8_destroy(&s->recv_fifo);
    fifo8_destroy(&s->xmit_fifo);
    yavo_unregister_reset(serial_reset, s);
}

void serial_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    // Only the wrappers create the core.
    dc->user_creatable = false;
    dc->realize = serial_realize;
    dc->unrealize = serial_unrealize;
    device_class_set_props(dc, serial_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_INPUT;
}

const TypeDescriptor serial_info = {
    .name = TYPE_SERIAL,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(SerialUart),
    .class_init = serial_class_init,
};

void serial_register_types(void)
{
    type_register_static(&serial_info);
}

}  // namespace

type_init(serial_register_types)

const SavedStateDescription vmstate_serial = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .pre_load = serial_pre_load,
    .post_load = serial_post_load,
    .pre_save = serial_pre_save,
    .fields = serial_fields,
    .subsections = serial_subsections,
};

const SavedStateDescription vmstate_serial_unused = {
    .name = "serial",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = serial_fields,
};

uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned)
{
    SerialUart *s = (SerialUart *)opaque;
    uint32_t ret = 0;
    addr &= 7;
    switch (addr) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            ret = s->divider & 0xFF;
        } else {
            if (fifo_enabled(s)) {
                ret = fifo8_is_empty(&s->recv_fifo) ? 0 : fifo8_pop(&s->recv_fifo);
                if (fifo8_is_empty(&s->recv_fifo)) {
                    s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
                } else {
                    timer_mod_ns(&s->fifo_timeout_timer, now_ns() + (int64_t)(s->char_time_ns * 4));
                }
                s->timeout_ipending = 0;
            } else {
                ret = s->rbr;
                s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
            }
            serial_update_irq(s);
            if (!loopback(s)) {
                yavo_chr_fe_accept_input(&s->chr);
            }
        }
        break;
    case 1:
        ret = (s->lcr & UART_LCR_DLAB) ? (s->divider >> 8) & 0xFF : s->ier;
        break;
    case 2:
        ret = s->iir;
        if ((ret & UART_IIR_ID) == UART_IIR_THRI) {
            s->thr_ipending = 0;
            serial_update_irq(s);
        }
        break;
    case 3:
        ret = s->lcr;
        break;
    case 4:
        ret = s->mcr;
        break;
    case 5:
        ret = s->lsr;
        if (s->lsr & (UART_LSR_BI | UART_LSR_OE)) {
            s->lsr &= ~(UART_LSR_BI | UART_LSR_OE);
            serial_update_irq(s);
        }
        break;
    case 6:
        if (loopback(s)) {
            ret = ((s->mcr & 0x0C) << 4) | ((s->mcr & UART_MCR_RTS) << 3) | ((s->mcr & UART_MCR_DTR) << 5);
        } else {
            if (s->poll_msl >= 0) {
                serial_update_msl(s);
            }
            ret = s->msr;
            if (s->msr & UART_MSR_ANY_DELTA) {
                s->msr &= 0xF0;
                serial_update_irq(s);
            }
        }
        break;
    default:
        ret = s->scr;
        break;
    }
    trace_serial_read(addr, ret & 0xFF);
    return ret & 0xFF;
}

void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    SerialUart *s = (SerialUart *)opaque;
    addr &= 7;
    trace_serial_write(addr, val);
    uint8_t v = (uint8_t)val;
    switch (addr) {
    case 0:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (s->divider & 0xFF00) | v;
            serial_update_parameters(s);
        } else {
            s->thr = v;
            if (fifo_enabled(s)) {
                if (fifo8_is_full(&s->xmit_fifo)) {
                    fifo8_pop(&s->xmit_fifo);
                }
                fifo8_push(&s->xmit_fifo, v);
            }
            s->thr_ipending = 0;
            s->lsr &= ~(UART_LSR_THRE | UART_LSR_TEMT);
            serial_update_irq(s);
            if (s->tsr_retry == 0) {
                serial_xmit(s);
            }
        }
        break;
    case 1:
        if (s->lcr & UART_LCR_DLAB) {
            s->divider = (uint16_t)((s->divider & 0x00FF) | (v << 8));
            serial_update_parameters(s);
        } else {
            uint8_t changed = (s->ier ^ v) & 0x0F;
            s->ier = v & 0x0F;
            if ((changed & UART_IER_MSI) && s->poll_msl >= 0) {
                if (s->ier & UART_IER_MSI) {
                    s->poll_msl = 1;
                    serial_update_msl(s);
                } else {
                    timer_del(&s->modem_status_poll);
                    s->poll_msl = 0;
                }
            }
            // Enabling THRI while THR is empty raises the interrupt again,
            // even after it was acknowledged.
            if (changed & UART_IER_THRI) {
                s->thr_ipending = (s->ier & UART_IER_THRI) && (s->lsr & UART_LSR_THRE);
            }
            if (changed) {
                serial_update_irq(s);
            }
        }
        break;
    case 2: {
        // A change of the enable bit flushes both FIFOs.
        if ((v ^ s->fcr) & UART_FCR_FE) {
            v |= UART_FCR_XFR | UART_FCR_RFR;
        }
        if (v & UART_FCR_RFR) {
            s->lsr &= ~(UART_LSR_DR | UART_LSR_BI);
            timer_del(&s->fifo_timeout_timer);
            s->timeout_ipending = 0;
            fifo8_reset(&s->recv_fifo);
        }
        if (v & UART_FCR_XFR) {
            s->lsr |= UART_LSR_THRE;
            s->thr_ipending = 1;
            fifo8_reset(&s->xmit_fifo);
        }
        serial_write_fcr(s, v);
        serial_update_irq(s);
        break;
    }
    case 3: {
        s->lcr = v;
        serial_update_parameters(s);
        int32_t break_enable = (v >> 6) & 1;
        if (break_enable != s->break_enabled) {
            s->break_enabled = break_enable;
            yavo_chr_fe_ioctl(&s->chr, CHR_IOCTL_SERIAL_SET_BREAK, &break_enable);
        }
        break;
    }
    case 4: {
        uint8_t old_mcr = s->mcr;
        s->mcr = v & 0x1F;
        if (v & UART_MCR_LOOP) {
            break;
        }
        if (s->poll_msl >= 0 && old_mcr != s->mcr) {
            serial_write_modem_lines(s);
        }
        break;
    }
    case 5:
    case 6:
        break;
    default:
        s->scr = v;
        break;
    }
}

const MemoryRegionAccessOps serial_io_ops = {
    .read = serial_ioport_read,
    .write = serial_ioport_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_size = 1, .max_size = 8, .unaligned = true},
    .impl = {.min_size = 1, .max_size = 1},
};
