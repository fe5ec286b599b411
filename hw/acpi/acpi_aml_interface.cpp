// The "acpi-dev-aml-interface" type and the bus walk that calls it.
#include "hw/acpi/acpi_aml_interface.h"

#include <vector>

#include "util/module.h"

void call_dev_aml_func(DeviceState *dev, AmlNode *scope)
{
    AcpiDevAmlIfClass *k = ACPI_DEV_AML_IF_CLASS(object_get_class(OBJECT(dev)));
    if (k && k->build_dev_aml) {
        k->build_dev_aml((AcpiDevAmlIf *)dev, scope);
    }
}

int ybus_build_aml(BusState *bus, AmlNode *scope)
{
    // The bus keeps its children newest first; the table lists them in
    // the order they were plugged.
    std::vector<DeviceState *> devs;
    for (BusChildEntry *e = bus->children; e; e = e->next) {
        devs.push_back(e->child);
    }
    int n = 0;
    for (auto it = devs.rbegin(); it != devs.rend(); ++it) {
        AcpiDevAmlIfClass *k = ACPI_DEV_AML_IF_CLASS(object_get_class(OBJECT(*it)));
        if (k && k->build_dev_aml) {
            k->build_dev_aml((AcpiDevAmlIf *)*it, scope);
            n++;
        }
    }
    return n;
}

static void acpi_aml_interface_register_types(void)
{
    static const TypeDescriptor info = {
        .name = TYPE_ACPI_DEV_AML_IF,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(AcpiDevAmlIfClass),
    };
    type_register_static(&info);
}

type_init(acpi_aml_interface_register_types)
