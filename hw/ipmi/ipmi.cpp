// The IPMI base: BMC and interface types, hardware operations, the "bmc"
// link of interface devices.
#include "hw/ipmi/ipmi.h"

#include <glib.h>

#include "hw/core/nmi.h"
#include "hw/core/reset.h"
#include "hw/core/ydev-properties.h"
#include "system/runstate.h"
#include "util/error.h"
#include "util/module.h"

// Holds what the IPMI device models share: instance numbers from 1 up, the machine actions a BMC
// may request, the tie between a BMC and its interface, and the interrupt line of a register
// window. The intf pointer of a BMC does double duty: binding sets it for the callbacks, and the
// link check reads it as an in-use mark. Binding also registers the BMC for machine resets, so a
// bound BMC has to be unbound before it goes away.
static uint32_t ipmi_current_uuid = 1;

uint32_t ipmi_next_uuid(void)
{
    return ipmi_current_uuid++;
}

// With checkonly set nothing is done and only the answer comes back, so a caller can probe for
// support first. The result is an IPMI completion code: 0 when supported, otherwise 0xD5, as for
// IPMI_POWERCYCLE_CHASSIS.
int ipmi_do_hw_op(IPMIInterface *, IpmiHwOp op, int checkonly)
{
    switch (op) {
    case IPMI_RESET_CHASSIS:
        if (!checkonly) {
            yavo_system_reset_request(SHUTDOWN_CAUSE_GUEST_RESET);
        }
        return 0;
    case IPMI_POWEROFF_CHASSIS:
        if (!checkonly) {
            yavo_system_shutdown_request(SHUTDOWN_CAUSE_GUEST_SHUTDOWN);
        }
        return 0;
    case IPMI_SHUTDOWN_VIA_ACPI_OVERTEMP:
        if (!checkonly) {
            yavo_system_powerdown_request();
        }
        return 0;
    case IPMI_SEND_NMI:
        if (!checkonly) {
            nmi_monitor_handle(0, NULL);
        }
        return 0;
    default:
        return 0xD5;  // not supported in the present state
    }
}

static void ipmi_bmc_machine_reset(void *opaque)
{
    IPMIBmc *bmc = (IPMIBmc *)opaque;
    IPMIBmcClass *k = IPMI_BMC_GET_CLASS(bmc);
    if (k->handle_reset) {
        k->handle_reset(bmc);
    }
}

void ipmi_bind_bmc(IPMIBmc *bmc, IPMIInterface *intf)
{
    bmc->intf = intf;
    yavo_register_reset(ipmi_bmc_machine_reset, bmc);
}

void ipmi_unbind_bmc(IPMIBmc *bmc)
{
    yavo_unregister_reset(ipmi_bmc_machine_reset, bmc);
    bmc->intf = NULL;
}

static void isa_ipmi_bmc_check(const Object *, const char *name, Object *val, Error **errp)
{
    if (!val) {
        error_setg(errp, "%s cannot be set to NULL", name);
        return;
    }
    // Binding is what sets intf, so a BMC that already serves an interface is refused here.
    if (IPMI_BMC(val)->intf) {
        error_setg(errp, "BMC object is already in use");
    }
}

void ipmi_bmc_find_and_link(Object *obj, IPMIBmc **bmc)
{
    object_property_add_link(obj, "bmc", TYPE_IPMI_BMC, (Object **)bmc, isa_ipmi_bmc_check,
                             OBJ_PROP_LINK_STRONG);
}

static const DeviceProperty ipmi_bmc_properties[] = {
    DEFINE_PROP_UINT8("slave_addr", IPMIBmc, slave_addr, 0x20),
};

static void bmc_class_init(ObjectClass *oc, void *)
{
    DeviceClass *dc = DEVICE_CLASS(oc);
    dc->hotpluggable = false;
    device_class_set_props(dc, ipmi_bmc_properties);
}

static void ipmi_register_types(void)
{
    static const TypeDescriptor types[] = {
        {
            .name = TYPE_IPMI_INTERFACE,
            .parent = TYPE_INTERFACE,
            .class_size = sizeof(IPMIInterfaceClass),
        },
        {
            .name = TYPE_IPMI_BMC,
            .parent = TYPE_DEVICE,
            .instance_size = sizeof(IPMIBmc),
            .abstract = true,
            .class_size = sizeof(IPMIBmcClass),
            .class_init = bmc_class_init,
        },
    };
    type_register_static_array(types, 2);
}

type_init(ipmi_register_types)

void ipmi_si_port_raise(IPMISiPort *port, bool irqs_enabled)
{
    if (port->use_irq && irqs_enabled && port->set_irq) {
        port->set_irq(port->opaque, 1);
    }
}

void ipmi_si_port_lower(IPMISiPort *port)
{
    // Neither use_irq nor the guest's enable is looked at: a line raised earlier must be able to
    // drop after interrupts are turned off.
    if (port->set_irq) {
        port->set_irq(port->opaque, 0);
    }
}
