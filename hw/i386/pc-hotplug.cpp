// The PC machine's hot-plug handler: which device kinds the machine itself
// takes (memory devices, CPUs, virtual IOMMUs) and its checks before, at and
// after plugging. DIMMs, NVDIMMs and specific-purpose memory go through
// the memory-device layer (hw/mem); virtio memory devices through
// hw/virtio's virtio-md-pci operations.
#include <glib.h>

#include "hw/acpi/nvdimm.h"
#include "hw/i386/fw_cfg-x86.h"
#include "hw/i386/pc.h"
#include "hw/mem/memory-device.h"
#include "hw/mem/pc-dimm.h"
#include "hw/virtio/virtio-md-pci.h"
#include "util/error.h"

// Sorts devices by type and sends each plug or unplug step to the layer that owns that kind.
// pc_get_hotplug_handler claims a device for the machine; the pre-plug callback may then refuse
// it, and the plug callback commits it. Removal takes two steps as well, a request and a later
// unplug that does the work. DIMMs also pass through the ACPI device at every step, so they need
// one to be present.
#define TYPE_PC_DIMM "pc-dimm"
#define TYPE_NVDIMM "nvdimm"
#define TYPE_SP_MEM "sp-mem"
#define TYPE_VIRTIO_IOMMU_PCI "virtio-iommu-pci"
#define TYPE_HV_BALLOON "hv-balloon"
#define TYPE_X86_IOMMU_DEVICE "x86-iommu"
#define TYPE_CPU_DEVICE "cpu"

// The cast also succeeds for derived types, so an NVDIMM counts as a "pc-dimm" too.
static bool is_a(DeviceState *dev, const char *type)
{
    return object_dynamic_cast(OBJECT(dev), type) != NULL;
}

// NULL tells the caller that the machine does not handle this device. NVDIMMs need no entry of
// their own, as they match "pc-dimm".
HotplugHandler *pc_get_hotplug_handler(MachineState *machine, DeviceState *dev)
{
    static const char *const kinds[] = {
        TYPE_PC_DIMM,          TYPE_SP_MEM,     TYPE_CPU_DEVICE,       TYPE_VIRTIO_MD_PCI,
        TYPE_VIRTIO_IOMMU_PCI, TYPE_HV_BALLOON, TYPE_X86_IOMMU_DEVICE,
    };
    for (const char *kind : kinds) {
        if (is_a(dev, kind)) {
            return HOTPLUG_HANDLER(machine);
        }
    }
    return NULL;
}

// Both conditions are needed, an ACPI device and ACPI switched on. On failure it sets errp and
// returns false, so callers just return.
static bool pc_memory_hotplug_enabled(PcMachine *pcms, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(pcms);
    if (!x86ms->acpi_dev || !x86_machine_is_acpi_enabled(x86ms)) {
        error_setg(errp, "memory hotplug is not enabled: missing acpi device or acpi disabled");
        return false;
    }
    return true;
}

// Runs from general to specific checks. pc_dimm_pre_plug comes last, so a refusal by the ACPI
// device leaves that step undone.
static void pc_memory_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PcMachine *pcms = PC_MACHINE(hotplug_dev);
    MachineState *ms = MACHINE(pcms);

    if (!pc_memory_hotplug_enabled(pcms, errp)) {
        return;
    }
    // nvdimm_state may be null, which counts as not enabled.
    if (is_a(dev, TYPE_NVDIMM) && !(ms->nvdimm_state && ms->nvdimm_state->is_enabled)) {
        error_setg(errp, "nvdimm is not enabled: missing 'nvdimm' in '-M'");
        return;
    }
    // A local error is used because errp may be null, and then a failure could not be seen through
    // it.
    Error *local_err = NULL;
    hotplug_handler_pre_plug(X86_MACHINE(pcms)->acpi_dev, dev, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }
    pc_dimm_pre_plug(PC_DIMM(dev), ms, errp);
}

static void pc_sp_mem_pre_plug(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    MachineState *ms = MACHINE(hotplug_dev);
    if (ms->numa_state) {
        Error *local_err = NULL;
        uint64_t node = object_property_get_uint(OBJECT(dev), "node", &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        // Nodes count from 0: with 2 nodes, node 1 passes and node 2 is refused. Without NUMA
        // state the check is skipped.
        if (node >= (uint64_t)ms->numa_state->num_nodes) {
            error_setg(errp, "'node' property value %u exceeds the number of NUMA nodes (%d)",
                       (unsigned)node, ms->numa_state->num_nodes);
            return;
        }
    }
    // Its soft-reserved e820 entry is added at plug; once firmware has
    // read the table no entry can be added any more.
    if (e820_table_is_final()) {
        error_setg(errp, "sp-mem cannot be added after the memory map was handed to firmware");
        return;
    }
    memory_device_pre_plug(MEMORY_DEVICE(dev), ms, errp);
}

// The device is plugged first, and its address and size are read afterwards for the memory map
// entry. There is no errp, so failing to get the size aborts.
static void pc_sp_mem_plug(HotplugHandler *hotplug_dev, DeviceState *dev)
{
    MachineState *ms = MACHINE(hotplug_dev);
    MemoryDeviceState *md = MEMORY_DEVICE(dev);
    memory_device_plug(md, ms);
    uint64_t size = memory_device_get_region_size(md, &error_abort);
    // The hook is optional; when it is not set, no map entry is added.
    if (pc_board_hooks.e820_add_entry) {
        pc_board_hooks.e820_add_entry(MEMORY_DEVICE_GET_CLASS(md)->get_addr(md), size,
                                      E820_SOFT_RESERVED);
    }
}

// Works in two stages: checks by the layer that owns the type, then the machine's own rules. A
// failure in the first stage returns before pcms->iommu is touched.
void pc_machine_device_pre_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    PcMachine *pcms = PC_MACHINE(hotplug_dev);
    Error *local_err = NULL;

    if (is_a(dev, TYPE_PC_DIMM)) {
        pc_memory_pre_plug(hotplug_dev, dev, &local_err);
    } else if (is_a(dev, TYPE_SP_MEM)) {
        pc_sp_mem_pre_plug(hotplug_dev, dev, &local_err);
    } else if (is_a(dev, TYPE_CPU_DEVICE)) {
        x86_cpu_pre_plug(hotplug_dev, dev, &local_err);
    } else if (is_a(dev, TYPE_VIRTIO_MD_PCI)) {
        virtio_md_pci_pre_plug(VIRTIO_PCI(dev), MACHINE(hotplug_dev), &local_err);
    }
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    // The first vIOMMU is recorded already at pre-plug, so a second one of either type is refused
    // here.
    if (is_a(dev, TYPE_X86_IOMMU_DEVICE) || is_a(dev, TYPE_VIRTIO_IOMMU_PCI)) {
        if (pcms->iommu) {
            error_setg(errp, "YAVO does not support multiple vIOMMUs for x86 yet.");
            return;
        }
        pcms->iommu = dev;
    } else if (is_a(dev, TYPE_HV_BALLOON)) {
        // A balloon must be present from startup; one added to a running machine fails the
        // assertion.
        g_assert(!dev->hotplugged);
    }
}

// Kinds without a branch, such as vIOMMUs, need nothing more at this point, as pre-plug has
// recorded them.
void pc_machine_device_plug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    if (is_a(dev, TYPE_PC_DIMM)) {
        pc_dimm_plug(PC_DIMM(dev), MACHINE(hotplug_dev));
        NVDIMMState *nvdimms = MACHINE(hotplug_dev)->nvdimm_state;
        // The NVDIMM's ACPI data is updated before the ACPI device is told of the plug below, so
        // that it is current by then.
        if (is_a(dev, TYPE_NVDIMM) && nvdimms && nvdimms->acpi) {
            nvdimm_plug(nvdimms->acpi);
        }
        // Errors abort here because the ACPI device had its chance to refuse in
        // pc_memory_pre_plug, and the DIMM is already plugged.
        hotplug_handler_plug(x86ms->acpi_dev, dev, &error_abort);
    } else if (is_a(dev, TYPE_SP_MEM)) {
        pc_sp_mem_plug(hotplug_dev, dev);
    } else if (is_a(dev, TYPE_CPU_DEVICE)) {
        x86_cpu_plug(hotplug_dev, dev, errp);
    } else if (is_a(dev, TYPE_VIRTIO_MD_PCI)) {
        virtio_md_pci_plug(VIRTIO_PCI(dev), MACHINE(hotplug_dev), errp);
    }
}

// Only starts a removal; for DIMMs the work is done in pc_machine_device_unplug_cb. Kinds without
// a branch, such as sp-mem, get an error.
void pc_machine_device_unplug_request_cb(HotplugHandler *hotplug_dev, DeviceState *dev,
                                         Error **errp)
{
    PcMachine *pcms = PC_MACHINE(hotplug_dev);
    if (is_a(dev, TYPE_PC_DIMM)) {
        if (!pc_memory_hotplug_enabled(pcms, errp)) {
            return;
        }
        // Tested inside the DIMM branch, since an NVDIMM matches that type as well and would
        // otherwise be passed on to ACPI.
        if (is_a(dev, TYPE_NVDIMM)) {
            error_setg(errp, "nvdimm device hot unplug is not supported yet.");
            return;
        }
        hotplug_handler_unplug_request(X86_MACHINE(pcms)->acpi_dev, dev, errp);
    } else if (is_a(dev, TYPE_CPU_DEVICE)) {
        x86_cpu_unplug_request_cb(hotplug_dev, dev, errp);
    } else if (is_a(dev, TYPE_VIRTIO_MD_PCI)) {
        virtio_md_pci_unplug_request(VIRTIO_PCI(dev), MACHINE(hotplug_dev), errp);
    } else {
        error_setg(errp, "acpi: device unplug request for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}

// Finishes a removal. Types other than DIMMs, CPUs and virtio memory devices are answered with an
// error, as in the request step.
void pc_machine_device_unplug_cb(HotplugHandler *hotplug_dev, DeviceState *dev, Error **errp)
{
    X86Machine *x86ms = X86_MACHINE(hotplug_dev);
    if (is_a(dev, TYPE_PC_DIMM)) {
        Error *local_err = NULL;
        // ACPI goes first because it can still fail; the DIMM then stays plugged and realized.
        hotplug_handler_unplug(x86ms->acpi_dev, dev, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return;
        }
        pc_dimm_unplug(PC_DIMM(dev), MACHINE(hotplug_dev));
        // Unrealize comes last, since the steps above still work on the live device.
        ydev_unrealize(dev);
    } else if (is_a(dev, TYPE_CPU_DEVICE)) {
        x86_cpu_unplug_cb(hotplug_dev, dev, errp);
    } else if (is_a(dev, TYPE_VIRTIO_MD_PCI)) {
        virtio_md_pci_unplug(VIRTIO_PCI(dev), MACHINE(hotplug_dev), errp);
    } else {
        error_setg(errp, "acpi: device unplug for not supported device type: %s",
                   object_get_typename(OBJECT(dev)));
    }
}
