// The ACPI device of an IPMI system interface (IPI0001).
#pragma once

#include "hw/acpi/acpi_aml_interface.h"

// The "acpi-dev-aml-interface" hook of the ISA KCS and BT interfaces and
// of SSIF: appends Device "MI<n>" (n the interface's instance number) with
// _HID, _STR, _UID, _CRS, _IFT and _SRV from its firmware description.
void build_ipmi_dev_aml(AcpiDevAmlIf *adev, AmlNode *scope);
