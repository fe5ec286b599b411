// "x86-iommu": the abstract base of the PC IOMMUs ("intel-iommu",
// "amd-iommu"): the shared settings, the common realize, the subscribers to
// interrupt-entry-cache invalidations and the MSI encoding of a remapped
// interrupt.
#pragma once

#include <stdint.h>

#include "hw/core/sysbus.h"
#include "target/i386/apic-common.h"

#define TYPE_X86_IOMMU_DEVICE "x86-iommu"

typedef struct X86IOMMUDevice X86IOMMUDevice;

typedef void (*iec_notify_fn)(void *opaque, bool global, uint32_t index, uint32_t mask);

typedef struct X86IOMMUIecNotifier {
    iec_notify_fn iec_notify;
    void *private_data;
    struct X86IOMMUIecNotifier *next;
} X86IOMMUIecNotifier;

struct X86IOMMUDevice {
    SysBusDevice parent_obj;
    int intr_supported;  // OnOffAutoValue; auto is resolved at realize
    bool dt_supported;
    bool dma_translation;
    X86IOMMUIecNotifier *iec_notifiers;  // newest first
};

typedef struct X86IOMMUDeviceClass {
    DeviceClass parent_class;
    void (*realize)(DeviceState *dev, Error **errp);
    int (*int_remap)(X86IOMMUDevice *iommu, MsiMessage *src, MsiMessage *dst, uint16_t sid);
} X86IOMMUDeviceClass;

// The interrupt an interrupt-remapping walk produces.
typedef struct X86IOMMUInterrupt {
    uint8_t trigger_mode;
    uint8_t vector;
    uint8_t delivery_mode;
    uint32_t dest;
    uint8_t dest_mode;
    uint8_t redir_hint;
    uint8_t msi_addr_last_bits;
} X86IOMMUInterrupt;

#define X86_IOMMU_DEVICE(obj) OBJECT_CHECK(X86IOMMUDevice, (obj), TYPE_X86_IOMMU_DEVICE)
#define X86_IOMMU_DEVICE_GET_CLASS(obj) \
    OBJECT_GET_CLASS(X86IOMMUDeviceClass, (obj), TYPE_X86_IOMMU_DEVICE)
#define X86_IOMMU_DEVICE_CLASS(klass) \
    OBJECT_CLASS_CHECK(X86IOMMUDeviceClass, (klass), TYPE_X86_IOMMU_DEVICE)

X86IOMMUDevice *x86_iommu_get_default(void);
bool x86_iommu_ir_supported(X86IOMMUDevice *s);
void x86_iommu_iec_register_notifier(X86IOMMUDevice *iommu, iec_notify_fn fn, void *data);
void x86_iommu_iec_notify_all(X86IOMMUDevice *iommu, bool global, uint32_t index, uint32_t mask);
void x86_iommu_irq_to_msi_message(X86IOMMUInterrupt *irq, MsiMessage *msg);
