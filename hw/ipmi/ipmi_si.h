// The register block of a KCS or BT interface device (ISA or PCI): either
// block, both opening with their IPMISiPort, which the bus device fills in.
#pragma once

#include <stddef.h>

#include "hw/ipmi/ipmi_bt.h"
#include "hw/ipmi/ipmi_kcs.h"

typedef union IPMISiBlock {
    IPMIKCS kcs;
    IPMIBT bt;
} IPMISiBlock;

static_assert(offsetof(IPMIKCS, port) == 0 && offsetof(IPMIBT, port) == 0, "the port opens the register block");

static inline IPMISiPort *ipmi_si_port(IPMISiBlock *si)
{
    return (IPMISiPort *)si;
}
