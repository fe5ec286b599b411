// Helpers of the bridge tests: a test host with bridges on its root bus,
// guest configuration cycles through pci_data_read/write, and reads of the
// parent bus's memory and I/O spaces.
#pragma once

#include <string>

#include "hw/pci/msi.h"
#include "hw/pci/pci_bridge.h"
#include "hw/pci/pci_test_support.h"
#include "hw/pci/shpc.h"
#include "io/channel-buffer.h"
#include "migration/vmstate.h"
#include "migration/yavo-file.h"

namespace bridgetest {

struct Env : pcitest::Env {
    using pcitest::Env::Env;

    // A bridge of `type` at `devfn` with its properties set from `props`
    // ("name=value" pairs); null with the message in `err` on failure.
    PCIDevice *add_bridge(const char *type, int devfn,
                          std::initializer_list<std::pair<const char *, const char *>> props = {},
                          std::string *err = nullptr, PCIBus *on = nullptr)
    {
        PCIDevice *d = pci_new(devfn, type);
        for (auto &p : props) {
            object_property_parse(OBJECT(d), p.first, p.second, &error_abort);
        }
        return realize(d, on ? on : bus, err);
    }

    // Type 1 cycles: the host resolves bus, device and function itself.
    uint32_t cfg_rd(int busnr, int devfn, uint32_t reg, unsigned len)
    {
        return pci_data_read(bus, (uint32_t)(busnr << 16 | devfn << 8 | reg), len);
    }
    void cfg_wr(int busnr, int devfn, uint32_t reg, uint32_t val, unsigned len)
    {
        pci_data_write(bus, (uint32_t)(busnr << 16 | devfn << 8 | reg), val, len);
    }
};

inline std::string save_state(void *obj, const SavedStateDescription *vmsd)
{
    BufferChannel *bioc = yio_channel_buffer_new(8192);
    YAVOFile *f = yavo_file_new_output(&bioc->parent);
    EXPECT_TRUE(vmstate_save_vmsd(f, vmsd, obj, nullptr, &error_abort));
    yavo_file_release(f);
    std::string out((const char *)bioc->data, bioc->usage);
    object_unref(bioc);
    return out;
}

inline bool load_state(void *obj, const SavedStateDescription *vmsd, const std::string &bytes)
{
    BufferChannel *bioc = yio_channel_buffer_new(bytes.size() + 1);
    memcpy(bioc->data, bytes.data(), bytes.size());
    bioc->usage = bytes.size();
    YAVOFile *f = yavo_file_new_input(&bioc->parent);
    Error *local = nullptr;
    bool ok = vmstate_load_vmsd(f, vmsd, obj, vmsd->version_id, &local);
    error_free(local);
    yavo_file_release(f);
    object_unref(bioc);
    return ok;
}

}  // namespace bridgetest
