// Helpers of the PCI Express port tests: a PCI Express test host, ports
// with their properties, and guest accesses to the whole 4 KiB space.
#pragma once

#include <string>

#include "hw/pci-bridge/bridge_test_support.h"
#include "hw/pci/pcie_aer.h"
#include "hw/pci/pcie_port.h"

namespace porttest {


// A PCI Express host for the ports.
struct PcieEnv : pcitest::Env {
    PcieEnv() : pcitest::Env("t-pcie-host") {}

    PCIDevice *port(const char *type, int devfn,
                    std::initializer_list<std::pair<const char *, const char *>> props = {},
                    std::string *err = nullptr, PCIBus *on = nullptr, const char *id = nullptr)
    {
        PCIDevice *d = pci_new(devfn, type);
        for (auto &p : props) {
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        if (id) {
            DEVICE(d)->id = g_strdup(id);
        }
        return realize(d, on ? on : bus, err);
    }
    static uint32_t rd(PCIDevice *d, uint32_t off, unsigned len)
    {
        return pci_host_config_read_common(d, off, PCIE_CONFIG_SPACE_SIZE, len);
    }
    static void wr(PCIDevice *d, uint32_t off, uint32_t val, unsigned len)
    {
        pci_host_config_write_common(d, off, PCIE_CONFIG_SPACE_SIZE, val, len);
    }
};

}  // namespace porttest
