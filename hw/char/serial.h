// The 16550A-compatible UART: eight byte-wide registers, 16-byte receive and
// transmit FIFOs, four interrupt sources behind one line, modem control and
// status lines, break and loopback. The core ("serial") has no bus of its
// own: a wrapper embeds it, maps its register window and supplies its
// interrupt line. Bytes travel to and from a character device.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "chardev/char.h"
#include "hw/core/ydev.h"
#include "system/memory.h"
#include "util/fifo8.h"
#include "util/timer.h"

#define TYPE_SERIAL "serial"

#define UART_FIFO_LENGTH 16

// Line status register bits.
#define UART_LSR_DR 0x01
#define UART_LSR_OE 0x02
#define UART_LSR_PE 0x04
#define UART_LSR_FE 0x08
#define UART_LSR_BI 0x10
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40
#define UART_LSR_INT_ANY 0x1E

// Interrupt enable register bits.
#define UART_IER_RDI 0x01
#define UART_IER_THRI 0x02
#define UART_IER_RLSI 0x04
#define UART_IER_MSI 0x08

// Interrupt identification values.
#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x06
#define UART_IIR_MSI 0x00
#define UART_IIR_THRI 0x02
#define UART_IIR_RDI 0x04
#define UART_IIR_RLSI 0x06
#define UART_IIR_CTI 0x0C
#define UART_IIR_FE 0xC0

// FIFO control register bits.
#define UART_FCR_FE 0x01
#define UART_FCR_RFR 0x02
#define UART_FCR_XFR 0x04
#define UART_FCR_DMS 0x08
#define UART_FCR_ITL_MASK 0xC0

// Line control register bits.
#define UART_LCR_PARITY 0x08
#define UART_LCR_EPAR 0x10
#define UART_LCR_SB 0x40
#define UART_LCR_DLAB 0x80

// Modem control register bits.
#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08
#define UART_MCR_LOOP 0x10

// Modem status register bits.
#define UART_MSR_DCTS 0x01
#define UART_MSR_DDSR 0x02
#define UART_MSR_TERI 0x04
#define UART_MSR_DDCD 0x08
#define UART_MSR_CTS 0x10
#define UART_MSR_DSR 0x20
#define UART_MSR_RI 0x40
#define UART_MSR_DCD 0x80
#define UART_MSR_ANY_DELTA 0x0F

// Control requests the UART passes to its character device.
#define CHR_IOCTL_SERIAL_SET_PARAMS 1
#define CHR_IOCTL_SERIAL_SET_BREAK 2
#define CHR_IOCTL_SERIAL_SET_TIOCM 13
#define CHR_IOCTL_SERIAL_GET_TIOCM 14

// Modem line bits of requests 13 and 14.
#define CHR_TIOCM_DTR 0x002
#define CHR_TIOCM_RTS 0x004
#define CHR_TIOCM_CTS 0x020
#define CHR_TIOCM_CAR 0x040
#define CHR_TIOCM_RI 0x080
#define CHR_TIOCM_DSR 0x100

// The argument of request 1.
typedef struct SerialParams {
    int speed;
    int parity;  // 'N', 'O' or 'E'
    int data_bits;
    int stop_bits;
} SerialParams;

typedef struct SerialUart {
    DeviceState parent_obj;

    uint16_t divider;
    uint8_t rbr;
    uint8_t thr;
    uint8_t tsr;
    uint8_t ier;
    uint8_t iir;
    uint8_t lcr;
    uint8_t mcr;
    uint8_t lsr;
    uint8_t msr;
    uint8_t scr;
    uint8_t fcr;
    uint8_t fcr_vmstate;

    int32_t thr_ipending;
    yavo_irq irq;
    CharFrontend chr;
    int32_t break_enabled;
    uint32_t baudbase;
    uint32_t tsr_retry;
    uint32_t watch_tag;
    bool wakeup;

    uint64_t last_xmit_time;
    Fifo8 recv_fifo;
    Fifo8 xmit_fifo;
    uint8_t recv_trigger_level;
    YAVOTimer fifo_timeout_timer;
    int32_t timeout_ipending;
    uint64_t char_time_ns;

    int32_t poll_msl;
    YAVOTimer modem_status_poll;
    MemoryRegion io;
} SerialUart;

YOM_DECLARE_CHECKERS(SerialUart, DeviceClass, SERIAL, TYPE_SERIAL)

extern const MemoryRegionAccessOps serial_io_ops;
extern const SavedStateDescription vmstate_serial;
// The registers of a UART slot that holds no realized UART (a card with
// fewer ports than its saved state has records): no hooks, no subsections.
extern const SavedStateDescription vmstate_serial_unused;

uint64_t serial_ioport_read(void *opaque, hwaddr addr, unsigned size);
void serial_ioport_write(void *opaque, hwaddr addr, uint64_t val, unsigned size);
