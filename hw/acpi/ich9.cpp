// The ICH9 power-management block of the LPC bridge.
#include "hw/acpi/ich9.h"

#include <stddef.h>

#include <glib.h>

#include "hw/core/reset.h"
#include "hw/core/ydev.h"
#include "hw/isa/lpc_ich9.h"
#include "system/runstate.h"

Ich9PmRegs *ich9_pm_of(Ich9Lpc *lpc)
{
    return lpc ? lpc->pm : nullptr;
}

static void ich9_pm_update_sci_fn(AcpiPmRegisters *regs)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)((char *)regs - offsetof(Ich9PmRegs, acpi_regs));
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

static uint64_t ich9_gpe_readb(void *opaque, hwaddr addr, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    return acpi_gpe_ioport_readb(&pm->acpi_regs, (uint32_t)addr);
}

static void ich9_gpe_writeb(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    acpi_gpe_ioport_writeb(&pm->acpi_regs, (uint32_t)addr, (uint32_t)val);
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

static const MemoryRegionAccessOps ich9_gpe_ops = {
    .read = ich9_gpe_readb,
    .write = ich9_gpe_writeb,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {1, 4, false, nullptr},
    .impl = {1, 1, false},
};

static uint64_t ich9_smi_readl(void *opaque, hwaddr addr, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    switch (addr) {
    case 0:
        return pm->smi_en;
    case 4:
        return pm->smi_sts;
    default:
        return 0;
    }
}

static void ich9_smi_writel(void *opaque, hwaddr addr, uint64_t val, unsigned)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    switch (addr) {
    case 0:
        pm->smi_en = (pm->smi_en & ~pm->smi_en_wmask) | ((uint32_t)val & pm->smi_en_wmask);
        break;
    case 4:
        pm->smi_sts = (pm->smi_sts & ~pm->smi_sts_wmask) | ((uint32_t)val & pm->smi_sts_wmask);
        break;
    }
}

static const MemoryRegionAccessOps ich9_smi_ops = {
    .read = ich9_smi_readl,
    .write = ich9_smi_writel,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {4, 4, false, nullptr},
    .impl = {4, 4, false},
};

void ich9_pm_iospace_update(Ich9PmRegs *pm, uint32_t pm_io_base)
{
    assert((pm_io_base & (ICH9_PMIO_SIZE - 1)) == 0);
    pm->pm_io_base = pm_io_base;
    pm->gpe0_blk = pm_io_base + ICH9_PMIO_GPE0_STS;
    memory_region_transaction_begin();
    memory_region_set_enabled(&pm->io, pm->pm_io_base != 0);
    memory_region_set_address(&pm->io, pm->pm_io_base);
    memory_region_transaction_commit();
}

static void pm_reset(void *opaque)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)opaque;
    ich9_pm_iospace_update(pm, 0);
    acpi_pm1_evt_reset(&pm->acpi_regs);
    acpi_pm1_cnt_reset(&pm->acpi_regs);
    acpi_pm_tmr_reset(&pm->acpi_regs);
    acpi_gpe_reset(&pm->acpi_regs);
    pm->smi_en = pm->smm_enabled ? 0 : ICH9_PMIO_SMI_EN_APMC_EN;
    pm->smi_en_wmask = ~0u;
    acpi_update_sci(&pm->acpi_regs, pm->irq);
}

static void pm_powerdown_req(Notifier *n, void *)
{
    Ich9PmRegs *pm = (Ich9PmRegs *)((char *)n - offsetof(Ich9PmRegs, powerdown_notifier));
    acpi_pm1_evt_power_down(&pm->acpi_regs);
}

static void ich9_pm_init(Ich9Lpc *lpc, yavo_irq sci_irq)
{
    PCIDevice *lpc_pci = &lpc->d;
    Ich9PmRegs *pm = g_new0(Ich9PmRegs, 1);
    lpc->pm = pm;
    pm->disable_s3 = 0;
    pm->disable_s4 = 0;
    pm->s4_val = 2;
    pm->smm_enabled = lpc->smm_enabled;
    pm->smm_compat = lpc->smm_compat;
    pm->gpe0_blk_len = ICH9_PMIO_GPE0_LEN;

    pm->smi_sts_wmask = 0;
    memory_region_init(&pm->io, OBJECT(lpc_pci), "ich9-pm", ICH9_PMIO_SIZE);
    memory_region_set_enabled(&pm->io, false);
    memory_region_add_subregion(pci_address_space_io(lpc_pci), 0, &pm->io);

    acpi_pm_tmr_init(&pm->acpi_regs, ich9_pm_update_sci_fn, &pm->io);
    acpi_pm1_evt_init(&pm->acpi_regs, ich9_pm_update_sci_fn, &pm->io);
    acpi_pm1_cnt_init(&pm->acpi_regs, &pm->io, pm->disable_s3, pm->disable_s4, pm->s4_val,
                      !pm->smm_compat && !pm->smm_enabled);
    acpi_gpe_init(&pm->acpi_regs, ICH9_PMIO_GPE0_LEN);
    memory_region_init_io(&pm->io_gpe, OBJECT(lpc_pci), &ich9_gpe_ops, pm, "acpi-gpe0",
                          ICH9_PMIO_GPE0_LEN);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_GPE0_STS, &pm->io_gpe);
    memory_region_init_io(&pm->io_smi, OBJECT(lpc_pci), &ich9_smi_ops, pm, "acpi-smi", 8);
    memory_region_add_subregion(&pm->io, ICH9_PMIO_SMI_EN, &pm->io_smi);

    pm->irq = sci_irq;
    yavo_register_reset(pm_reset, pm);
    pm->powerdown_notifier.notify = pm_powerdown_req;
    yavo_register_powerdown_notifier(&pm->powerdown_notifier);

    Object *obj = OBJECT(lpc);
    object_property_add_uint32_ptr(obj, "pm_io_base", &pm->pm_io_base, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk", &pm->gpe0_blk, OBJ_PROP_FLAG_READ);
    object_property_add_uint32_ptr(obj, "gpe0_blk_len", &pm->gpe0_blk_len, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "disable_s3", &pm->disable_s3, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "disable_s4", &pm->disable_s4, OBJ_PROP_FLAG_READ);
    object_property_add_uint8_ptr(obj, "s4_val", &pm->s4_val, OBJ_PROP_FLAG_READ);
}

static void hook_iospace_update(Ich9Lpc *lpc, uint32_t pm_io_base)
{
    if (lpc->pm) {
        ich9_pm_iospace_update(lpc->pm, pm_io_base);
    }
}

static void hook_pm1_cnt_update(Ich9Lpc *lpc, bool enable, bool disable)
{
    if (lpc->pm) {
        acpi_pm1_cnt_update(&lpc->pm->acpi_regs, enable, disable);
    }
}

static uint32_t hook_smi_en(Ich9Lpc *lpc)
{
    return lpc->pm ? lpc->pm->smi_en : 0;
}

static void ich9_pm_install_hooks(void)
{
    ich9_pm_hooks.init = ich9_pm_init;
    ich9_pm_hooks.iospace_update = hook_iospace_update;
    ich9_pm_hooks.pm1_cnt_update = hook_pm1_cnt_update;
    ich9_pm_hooks.smi_en = hook_smi_en;
}

type_init(ich9_pm_install_hooks)
