// The ISA serial port "isa-serial": a UART on the legacy ports of COM1 to
// COM4, and the creation of those ports from the -serial options.
#pragma once

#include "hw/char/serial.h"
#include "hw/isa/isa.h"

#define TYPE_ISA_SERIAL "isa-serial"
#define MAX_ISA_SERIAL_PORTS 4

typedef struct IsaSerial {
    IsaDevice parent_obj;
    uint32_t index;
    uint32_t iobase;
    uint32_t isairq;
    SerialUart state;
} IsaSerial;

#define ISA_SERIAL(obj) OBJECT_CHECK(IsaSerial, (obj), TYPE_ISA_SERIAL)

// Creates an "isa-serial" with index i for each -serial option i in
// [from, to) that names a character device; a failure ends the process.
void serial_hds_isa_init(IsaBus *bus, int from, int to);
// For a super-I/O chip that relocates or disables its ports.
void isa_serial_set_iobase(IsaDevice *isadev, uint16_t iobase);
void isa_serial_set_enabled(IsaDevice *isadev, bool enabled);
