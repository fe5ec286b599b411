// "edu": the example PCI device for driver writers (1234:11E8). A 1 MiB
// register window in BAR 0 with an identification and liveness check, a
// factorial computed by a worker thread of its own, a DMA engine between
// guest memory and a 4 KiB buffer seen at DMA addresses 0x40000..0x40FFF,
// and interrupts through MSI or INTx.
#include <stddef.h>

#include <glib.h>

#include "hw/pci/msi.h"
#include "hw/pci/pci.h"
#include "hw/pci/pci_regs.h"
#include "system/physmem.h"
#include "util/main-loop.h"
#include "util/log.h"
#include "util/module.h"
#include "util/thread.h"
#include "util/timer.h"

#define TYPE_PCI_EDU_DEVICE "edu"

namespace {

enum {
    EDU_ID = 0x010000ED,
    FACT_IRQ = 0x00000001,
    DMA_IRQ = 0x00000100,
    EDU_STATUS_COMPUTING = 0x01,
    EDU_STATUS_IRQFACT = 0x80,
    EDU_DMA_RUN = 0x1,
    EDU_DMA_DIR = 0x2,  // set: from the device's buffer to guest memory
    EDU_DMA_IRQ = 0x4,
    DMA_START = 0x40000,
    DMA_SIZE = 4096,
};

struct EduState {
    PCIDevice pdev;
    MemoryRegion mmio;

    YavoThread thread;
    YavoMutex thr_mutex;
    YavoCond thr_cond;
    bool stopping;  // set under thr_mutex, read by the worker as it computes
    // Raises the factorial interrupt under the big lock: the worker never
    // takes that lock, so joining it while holding the lock cannot wait
    // for ever.
    YAVOBH *fact_bh;

    uint32_t addr4;
    uint32_t fact;
    uint32_t status;  // changed with atomic OR and AND
    uint32_t irq_status;

    struct {
        uint64_t src, dst, cnt, cmd;
    } dma;
    YAVOTimer dma_timer;
    uint8_t dma_buf[DMA_SIZE];
    uint64_t dma_mask;
};

#define EDU(obj) OBJECT_CHECK(EduState, (obj), TYPE_PCI_EDU_DEVICE)

bool edu_msi_enabled(EduState *edu)
{
    return msi_enabled(&edu->pdev);
}

void edu_raise_irq(EduState *edu, uint32_t val)
{
    edu->irq_status |= val;
    if (edu->irq_status) {
        if (edu_msi_enabled(edu)) {
            msi_notify(&edu->pdev, 0);
        } else {
            pci_set_irq(&edu->pdev, 1);
        }
    }
}

void edu_lower_irq(EduState *edu, uint32_t val)
{
    edu->irq_status &= ~val;
    if (!edu->irq_status && !edu_msi_enabled(edu)) {
        pci_set_irq(&edu->pdev, 0);
    }
}

// Whether [addr, addr + size) lies inside the device's buffer, without
// wrapping.
bool within(uint64_t addr, uint64_t size, uint64_t start, uint64_t end)
{
    uint64_t end1 = addr + size;
    return addr >= start && end1 <= end && end1 >= addr;
}

bool edu_check_range(uint64_t addr, uint64_t size)
{
    if (within(addr, size, DMA_START, DMA_START + DMA_SIZE)) {
        return true;
    }
    yavo_log_mask(LOG_GUEST_ERROR,
                  "EDU: DMA range 0x%016llx-0x%016llx out of bounds (0x%016llx-0x%016llx)!\n",
                  (unsigned long long)addr, (unsigned long long)(addr + size - 1),
                  (unsigned long long)DMA_START, (unsigned long long)(DMA_START + DMA_SIZE - 1));
    return false;
}

uint64_t edu_clamp_addr(const EduState *edu, uint64_t addr)
{
    uint64_t res = addr & edu->dma_mask;
    if (addr != res) {
        yavo_log_mask(LOG_GUEST_ERROR, "EDU: clamping DMA 0x%016llx to 0x%016llx!\n",
                      (unsigned long long)addr, (unsigned long long)res);
    }
    return res;
}

void edu_dma_timer(void *opaque)
{
    EduState *edu = static_cast<EduState *>(opaque);
    if (!(edu->dma.cmd & EDU_DMA_RUN)) {
        return;
    }
    GuestAddressSpace *as = pci_get_address_space(&edu->pdev);
    if (!(edu->dma.cmd & EDU_DMA_DIR)) {
        if (edu_check_range(edu->dma.dst, edu->dma.cnt)) {
            uint64_t dst = edu->dma.dst - DMA_START;
            address_space_read(as, edu_clamp_addr(edu, edu->dma.src), MEMTXATTRS_UNSPECIFIED,
                               edu->dma_buf + dst, edu->dma.cnt);
        }
    } else {
        if (edu_check_range(edu->dma.src, edu->dma.cnt)) {
            uint64_t src = edu->dma.src - DMA_START;
            address_space_write(as, edu_clamp_addr(edu, edu->dma.dst), MEMTXATTRS_UNSPECIFIED,
                                edu->dma_buf + src, edu->dma.cnt);
        }
    }
    edu->dma.cmd &= ~(uint64_t)EDU_DMA_RUN;
    if (edu->dma.cmd & EDU_DMA_IRQ) {
        edu_raise_irq(edu, DMA_IRQ);
    }
}

// The DMA registers take writes only while no transfer runs; a started
// transfer fires 100 ms of virtual time later.
void dma_write_reg(EduState *edu, uint64_t val, uint64_t *reg, bool start)
{
    if (edu->dma.cmd & EDU_DMA_RUN) {
        return;
    }
    *reg = val;
    if (start) {
        timer_mod(&edu->dma_timer, yavo_clock_get_ms(YAVO_CLOCK_VIRTUAL) + 100);
    }
}

uint64_t edu_mmio_read(void *opaque, hwaddr addr, unsigned size)
{
    EduState *edu = static_cast<EduState *>(opaque);
    uint64_t val = ~0ULL;
    if (addr < 0x80 && size != 4) {
        return val;
    }
    if (addr >= 0x80 && size != 4 && size != 8) {
        return val;
    }
    switch (addr) {
    case 0x00:
        val = EDU_ID;
        break;
    case 0x04:
        val = edu->addr4;
        break;
    case 0x08:
        yavo_mutex_lock(&edu->thr_mutex);
        val = edu->fact;
        yavo_mutex_unlock(&edu->thr_mutex);
        break;
    case 0x20:
        val = __atomic_load_n(&edu->status, __ATOMIC_SEQ_CST);
        break;
    case 0x24:
        val = edu->irq_status;
        break;
    case 0x80:
        val = edu->dma.src;
        break;
    case 0x88:
        val = edu->dma.dst;
        break;
    case 0x90:
        val = edu->dma.cnt;
        break;
    case 0x98:
        val = edu->dma.cmd;
        break;
    }
    return val;
}

void edu_mmio_write(void *opaque, hwaddr addr, uint64_t val, unsigned size)
{
    EduState *edu = static_cast<EduState *>(opaque);
    if (addr < 0x80 && size != 4) {
        return;
    }
    if (addr >= 0x80 && size != 4 && size != 8) {
        return;
    }
    switch (addr) {
    case 0x04:
        edu->addr4 = ~(uint32_t)val;
        break;
    case 0x08:
        if (__atomic_load_n(&edu->status, __ATOMIC_SEQ_CST) & EDU_STATUS_COMPUTING) {
            break;
        }
        // The computing bit is set only here, under the big lock, and cleared
        // by the worker: no other writer can race with this one.
        yavo_mutex_lock(&edu->thr_mutex);
        edu->fact = (uint32_t)val;
        __atomic_fetch_or(&edu->status, (uint32_t)EDU_STATUS_COMPUTING, __ATOMIC_SEQ_CST);
        yavo_cond_signal(&edu->thr_cond);
        yavo_mutex_unlock(&edu->thr_mutex);
        break;
    case 0x20:
        if (val & EDU_STATUS_IRQFACT) {
            __atomic_fetch_or(&edu->status, (uint32_t)EDU_STATUS_IRQFACT, __ATOMIC_SEQ_CST);
            // Either the worker sees the bit, or we see that it finished.
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
        } else {
            __atomic_fetch_and(&edu->status, ~(uint32_t)EDU_STATUS_IRQFACT, __ATOMIC_SEQ_CST);
        }
        break;
    case 0x60:
        edu_raise_irq(edu, (uint32_t)val);
        break;
    case 0x64:
        edu_lower_irq(edu, (uint32_t)val);
        break;
    case 0x80:
        dma_write_reg(edu, val, &edu->dma.src, false);
        break;
    case 0x88:
        dma_write_reg(edu, val, &edu->dma.dst, false);
        break;
    case 0x90:
        dma_write_reg(edu, val, &edu->dma.cnt, false);
        break;
    case 0x98:
        if (!(val & EDU_DMA_RUN)) {
            break;
        }
        dma_write_reg(edu, val, &edu->dma.cmd, true);
        break;
    }
}

const MemoryRegionAccessOps edu_mmio_ops = {
    .read = edu_mmio_read,
    .write = edu_mmio_write,
    .endianness = DEVICE_NATIVE_ENDIAN,
    // Other sizes reach the callbacks, which read them as all ones and
    // ignore their writes.
    .valid = {1, 8, false, nullptr},
    .impl = {1, 8, false},
};

void edu_fact_bh(void *opaque)
{
    edu_raise_irq(static_cast<EduState *>(opaque), FACT_IRQ);
}

// The factorial worker: the only thread of its own in this device.
void *edu_fact_thread(void *opaque)
{
    EduState *edu = static_cast<EduState *>(opaque);
    for (;;) {
        uint32_t val, ret = 1;
        yavo_mutex_lock(&edu->thr_mutex);
        while ((__atomic_load_n(&edu->status, __ATOMIC_SEQ_CST) & EDU_STATUS_COMPUTING) == 0 &&
               !edu->stopping) {
            yavo_cond_wait(&edu->thr_cond, &edu->thr_mutex);
        }
        if (edu->stopping) {
            yavo_mutex_unlock(&edu->thr_mutex);
            break;
        }
        val = edu->fact;
        yavo_mutex_unlock(&edu->thr_mutex);

        // A long product (up to 2^32 steps) gives way to a device that goes
        // away meanwhile.
        bool stopped = false;
        while (val > 0 && !stopped) {
            ret *= val--;
            stopped = (val & 0xFFFFF) == 0 && __atomic_load_n(&edu->stopping, __ATOMIC_ACQUIRE);
        }
        if (stopped) {
            break;
        }

        yavo_mutex_lock(&edu->thr_mutex);
        edu->fact = ret;
        yavo_mutex_unlock(&edu->thr_mutex);
        __atomic_fetch_and(&edu->status, ~(uint32_t)EDU_STATUS_COMPUTING, __ATOMIC_SEQ_CST);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

        if (__atomic_load_n(&edu->status, __ATOMIC_SEQ_CST) & EDU_STATUS_IRQFACT) {
            yavo_bh_schedule(edu->fact_bh);
        }
    }
    return nullptr;
}

void pci_edu_realize(PCIDevice *pdev, Error **errp)
{
    EduState *edu = EDU(pdev);
    uint8_t *pci_conf = pdev->config;
    pci_config_set_interrupt_pin(pci_conf, 1);
    if (msi_init(pdev, 0, 1, true, false, errp) < 0) {
        return;
    }
    timer_init_ms(&edu->dma_timer, YAVO_CLOCK_VIRTUAL, edu_dma_timer, edu);
    yavo_mutex_init(&edu->thr_mutex);
    yavo_cond_init(&edu->thr_cond);
    edu->stopping = false;
    edu->fact_bh = yavo_bh_new_full(edu_fact_bh, edu, "edu_fact_bh",
                                    (MemReentrancyGuard *)&DEVICE(edu)->mem_reentrancy_guard);
    yavo_thread_create(&edu->thread, "edu", edu_fact_thread, edu, YAVO_THREAD_JOINABLE);
    memory_region_init_io(&edu->mmio, OBJECT(edu), &edu_mmio_ops, edu, "edu-mmio", 1 << 20);
    pci_register_bar(pdev, 0, 0, &edu->mmio);
}

void pci_edu_uninit(PCIDevice *pdev)
{
    EduState *edu = EDU(pdev);
    yavo_mutex_lock(&edu->thr_mutex);
    __atomic_store_n(&edu->stopping, true, __ATOMIC_RELEASE);
    yavo_mutex_unlock(&edu->thr_mutex);
    yavo_cond_signal(&edu->thr_cond);
    yavo_thread_join(&edu->thread);
    yavo_bh_delete(edu->fact_bh);
    yavo_cond_destroy(&edu->thr_cond);
    yavo_mutex_destroy(&edu->thr_mutex);
    timer_del(&edu->dma_timer);
    msi_uninit(pdev);
}

void edu_instance_init(Object *obj)
{
    EduState *edu = EDU(obj);
    edu->dma_mask = (1ULL << 28) - 1;
    object_property_add_uint64_ptr(obj, "dma_mask", &edu->dma_mask, OBJ_PROP_FLAG_READWRITE);
}

void edu_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    PCIDeviceClass *k = PCI_DEVICE_CLASS(klass);
    k->realize = pci_edu_realize;
    k->exit = pci_edu_uninit;
    k->vendor_id = 0x1234;
    k->device_id = 0x11e8;
    k->revision = 0x10;
    k->class_id = 0x00FF;
    dc->categories |= 1ULL << DEVICE_CATEGORY_MISC;
}

const InterfaceRef edu_interfaces[] = {{INTERFACE_CONVENTIONAL_PCI_DEVICE}, {}};

const TypeDescriptor edu_types[] = {
    {.name = TYPE_PCI_EDU_DEVICE, .parent = TYPE_PCI_DEVICE, .instance_size = sizeof(EduState),
     .instance_init = edu_instance_init, .class_init = edu_class_init, .interfaces = edu_interfaces},
};

void do_yavo_init_edu_types(void)
{
    for (const TypeDescriptor &t : edu_types) {
        type_register_static(&t);
    }
}

}  // namespace

type_init(do_yavo_init_edu_types)
