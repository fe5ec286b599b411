// Devices that describe themselves in the DSDT ("acpi-dev-aml-interface"):
// the board's table build walks a bus and lets each such device append its
// own ACPI device to the scope it is given.
#pragma once

#include "hw/acpi/aml-build.h"
#include "hw/core/ydev.h"

#define TYPE_ACPI_DEV_AML_IF "acpi-dev-aml-interface"

typedef struct AcpiDevAmlIf AcpiDevAmlIf;  // any object implementing the interface

typedef struct AcpiDevAmlIfClass {
    InterfaceClass parent_class;
    void (*build_dev_aml)(AcpiDevAmlIf *adev, AmlNode *scope);
} AcpiDevAmlIfClass;

#define ACPI_DEV_AML_IF_CLASS(klass) \
    ((AcpiDevAmlIfClass *)object_class_dynamic_cast((ObjectClass *)(klass), TYPE_ACPI_DEV_AML_IF))

// Calls the build hook of DEV when it has one.
void call_dev_aml_func(DeviceState *dev, AmlNode *scope);
// Every device on BUS, in the order they were plugged, that has a build
// hook appends its AML to SCOPE; the number of such devices.
int ybus_build_aml(BusState *bus, AmlNode *scope);
