// IPMI: the BMC base type ("ipmi-bmc"), the system-interface interface
// ("ipmi-interface") through which a BMC and the guest-visible registers
// meet, the description interfaces give firmware tables, and the hardware
// operations a BMC may ask of the machine.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "hw/core/ydev.h"
#include "system/memory.h"

#define TYPE_IPMI_BMC "ipmi-bmc"
#define TYPE_IPMI_INTERFACE "ipmi-interface"

#define MAX_IPMI_MSG_SIZE 300

enum IpmiHwOp {
    IPMI_RESET_CHASSIS = 0,
    IPMI_POWEROFF_CHASSIS = 1,
    IPMI_POWERON_CHASSIS = 2,
    IPMI_POWERCYCLE_CHASSIS = 3,
    IPMI_PULSE_DIAG_IRQ = 4,
    IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP = 5,
    IPMI_SEND_NMI = 6,
};

enum IpmiAddressSpace { IPMI_MEMSPACE_IO = 0, IPMI_MEMSPACE_MEM32 = 1, IPMI_MEMSPACE_MEM64 = 2,
                        IPMI_MEMSPACE_SMBUS = 3 };
enum IpmiIrqSource { IPMI_NO_IRQ = 0, IPMI_ISA_IRQ = 1, IPMI_PCI_IRQ = 2 };
enum IpmiIrqType { IPMI_LEVEL_IRQ = 0, IPMI_EDGE_IRQ = 1 };

typedef struct IPMIFirmwareDescription {
    const char *interface_name;
    int interface_type;
    uint8_t ipmi_spec_major_revision;
    uint8_t ipmi_spec_minor_revision;
    uint8_t channel_protocol;
    uint8_t slave_address;
    uint32_t uuid;
    uint64_t base_address;
    uint64_t register_length;
    uint8_t register_spacing;
    IpmiAddressSpace address_space;
    int interrupt_number;
    IpmiIrqSource interrupt_source;
    IpmiIrqType interrupt_type;
} IPMIFirmwareDescription;

typedef struct IPMIInterface IPMIInterface;  // any object implementing the interface

typedef struct IPMIInterfaceClass {
    InterfaceClass parent;
    void (*init)(IPMIInterface *s, unsigned int min_size, Error **errp);
    void (*set_atn)(IPMIInterface *s, int val, int irq);
    void (*set_irq_enable)(IPMIInterface *s, int val);
    void (*handle_if_event)(IPMIInterface *s);
    void (*reset)(IPMIInterface *s, bool is_cold);  // optional
    void (*handle_rsp)(IPMIInterface *s, uint8_t msg_id, const uint8_t *rsp, unsigned int rsp_len);
    int (*do_hw_op)(IPMIInterface *s, IpmiHwOp op, int checkonly);
    void *(*get_backend_data)(IPMIInterface *s);
    void (*get_fwinfo)(IPMIInterface *s, IPMIFirmwareDescription *info);
} IPMIInterfaceClass;

#define IPMI_INTERFACE_GET_CLASS(obj) \
    ((IPMIInterfaceClass *)object_class_dynamic_cast(object_get_class(OBJECT(obj)), TYPE_IPMI_INTERFACE))
#define IPMI_INTERFACE(obj) ((IPMIInterface *)(obj))

typedef struct IPMIBmc {
    DeviceState parent;
    uint8_t slave_addr;
    IPMIInterface *intf;
} IPMIBmc;

typedef struct IPMIBmcClass {
    DeviceClass parent;
    void (*handle_command)(IPMIBmc *s, uint8_t *cmd, unsigned int cmd_len, unsigned int max_cmd_len,
                           uint8_t msg_id);
    void (*handle_reset)(IPMIBmc *s);  // optional
} IPMIBmcClass;

YOM_DECLARE_CHECKERS(IPMIBmc, IPMIBmcClass, IPMI_BMC, TYPE_IPMI_BMC)

// The bus side of a KCS or BT register window, first member of both
// (IPMIKCS, IPMIBT): the BMC behind it, where the window sits, and how the
// ISA or PCI device around it drives its interrupt line.
typedef struct IPMISiPort {
    IPMIBmc *bmc;
    uint32_t io_base;
    uint32_t io_length;
    MemoryRegion io;
    uint32_t size_mask;
    void (*set_irq)(void *opaque, int level);
    void *opaque;
    bool use_irq;
} IPMISiPort;

// Raises the interface's interrupt when the device has a line and the
// guest enabled interrupts; lowers it.
void ipmi_si_port_raise(IPMISiPort *port, bool irqs_enabled);
void ipmi_si_port_lower(IPMISiPort *port);

// The machine side of the hardware operations (the base `do_hw_op`).
int ipmi_do_hw_op(IPMIInterface *s, IpmiHwOp op, int checkonly);
// The next interface instance number (1, 2, ...).
uint32_t ipmi_next_uuid(void);
// Binds BMC to the interface device INTF (realize) and has the BMC told
// of every machine reset (its handle_reset); unbinding (unrealize of a
// device that can be unplugged) undoes both.
void ipmi_bind_bmc(IPMIBmc *bmc, IPMIInterface *intf);
void ipmi_unbind_bmc(IPMIBmc *bmc);
// Adds the "bmc" link property with its check to an interface device.
void ipmi_bmc_find_and_link(Object *obj, IPMIBmc **bmc);
