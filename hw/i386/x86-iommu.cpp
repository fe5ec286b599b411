// The shared base of the PC IOMMUs.
#include "hw/i386/x86-iommu.h"

#include <glib.h>
#include <stddef.h>

#include "hw/core/machine.h"
#include "hw/core/ydev-properties.h"
#include "hw/i386/pc.h"
#include "hw/i386/x86-iommu-trace.h"
#include "util/error.h"
#include "util/module.h"

void x86_iommu_iec_register_notifier(X86IOMMUDevice *iommu, iec_notify_fn fn, void *data)
{
    X86IOMMUIecNotifier *n = g_new0(X86IOMMUIecNotifier, 1);
    n->iec_notify = fn;
    n->private_data = data;
    n->next = iommu->iec_notifiers;
    iommu->iec_notifiers = n;
}

void x86_iommu_iec_notify_all(X86IOMMUDevice *iommu, bool global, uint32_t index, uint32_t mask)
{
    trace_x86_iommu_iec_notify(global, index, mask);
    for (X86IOMMUIecNotifier *n = iommu->iec_notifiers; n; n = n->next) {
        if (n->iec_notify) {
            n->iec_notify(n->private_data, global, index, mask);
        }
    }
}

void x86_iommu_irq_to_msi_message(X86IOMMUInterrupt *irq, MsiMessage *msg)
{
    uint64_t lo = 0xFEE00000u | ((uint64_t)(irq->dest & 0xFF) << 12) |
                  ((uint64_t)(irq->redir_hint & 1) << 3) | ((uint64_t)(irq->dest_mode & 1) << 2) |
                  (irq->msi_addr_last_bits & 3);
    msg->address = lo | ((uint64_t)(irq->dest & 0xFFFFFF00u) << 32);
    msg->data = (uint32_t)irq->vector | ((uint32_t)(irq->delivery_mode & 7) << 8) | (1u << 14) |
                ((uint32_t)(irq->trigger_mode & 1) << 15);
}

X86IOMMUDevice *x86_iommu_get_default(void)
{
    Object *machine = ydev_get_machine();
    if (!machine || !object_dynamic_cast(machine, TYPE_PC_MACHINE)) {
        return nullptr;
    }
    PcMachine *pcms = PC_MACHINE(machine);
    if (!pcms->iommu || !object_dynamic_cast(OBJECT(pcms->iommu), TYPE_X86_IOMMU_DEVICE)) {
        return nullptr;
    }
    return X86_IOMMU_DEVICE(pcms->iommu);
}

bool x86_iommu_ir_supported(X86IOMMUDevice *s)
{
    return s->intr_supported == ON_OFF_AUTO_ON_;
}

static void x86_iommu_realize(DeviceState *dev, Error **errp)
{
    X86IOMMUDevice *x86_iommu = X86_IOMMU_DEVICE(dev);
    X86IOMMUDeviceClass *x86_class = X86_IOMMU_DEVICE_GET_CLASS(dev);
    Object *machine = ydev_get_machine();
    MachineClass *mc = MACHINE_GET_CLASS(machine);
    PcMachine *pcms = object_dynamic_cast(machine, TYPE_PC_MACHINE) ? PC_MACHINE(machine) : nullptr;

    x86_iommu->iec_notifiers = nullptr;
    if (!pcms || !pcms->pcibus) {
        error_setg(errp, "Machine-type '%s' not supported by IOMMU", mc->name);
        return;
    }
    // No in-kernel interrupt controller here: auto always means on.
    if (x86_iommu->intr_supported == ON_OFF_AUTO_AUTO_) {
        x86_iommu->intr_supported = ON_OFF_AUTO_ON_;
    }
    if (x86_class->realize) {
        x86_class->realize(dev, errp);
    }
}

static const DeviceProperty x86_iommu_properties[] = {
    DEFINE_PROP_ON_OFF_AUTO("intremap", X86IOMMUDevice, intr_supported, ON_OFF_AUTO_AUTO_),
    DEFINE_PROP_BOOL("device-iotlb", X86IOMMUDevice, dt_supported, false),
    DEFINE_PROP_BOOL("dma-translation", X86IOMMUDevice, dma_translation, true),
};

static void x86_iommu_class_init(ObjectClass *klass, void *data)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    dc->realize = x86_iommu_realize;
    device_class_set_props(dc, x86_iommu_properties);
}

static const TypeDescriptor x86_iommu_info = {
    .name = TYPE_X86_IOMMU_DEVICE,
    .parent = TYPE_DYNAMIC_SYS_BUS_DEVICE,
    .instance_size = sizeof(X86IOMMUDevice),
    .abstract = true,
    .class_size = sizeof(X86IOMMUDeviceClass),
    .class_init = x86_iommu_class_init,
};

static void x86_iommu_register_types(void)
{
    type_register_static(&x86_iommu_info);
}

type_init(x86_iommu_register_types)
