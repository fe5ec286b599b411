// Bus-master DMA restricted to guest RAM.
#include "hw/net/nic_dma.h"

#include <string.h>

#include "hw/pci/pci.h"
#include "system/memory.h"
#include "system/physmem.h"
#include "util/rcu.h"

// Both transfers check the whole range here, region by region, before any byte moves, so a range
// that starts in RAM and ends elsewhere is refused without a partial copy.
static bool range_is_ram(PCIDevice *dev, uint64_t addr, size_t len, bool is_write)
{
    if (len == 0) {
        return true;
    }
    // With addr 0xfffffffffffff000 and len 0x2000 the sum is 0x1000; a range ending exactly at
    // 2^64 sums to 0 and is refused too.
    if (addr + len < addr) {
        return false;  // wraps around the address space
    }
    RCU_READ_LOCK_GUARD();
    GuestAddressSpace *as = pci_get_address_space(dev);
    while (len) {
        hwaddr xlat, plen = len;
        MemoryRegion *mr = address_space_translate(as, addr, &xlat, &plen, is_write, MEMTXATTRS_UNSPECIFIED);
        // RAM-device regions are device memory mapped directly, so they count as non-RAM. A
        // zero-length piece would never advance the loop.
        if (!mr || !memory_region_is_ram(mr) || memory_region_is_ram_device(mr) || plen == 0) {
            return false;
        }
        if (plen > len) {
            plen = len;
        }
        addr += plen;
        len -= plen;
    }
    return true;
}

bool nic_dma_read(PCIDevice *dev, uint64_t addr, void *buf, size_t len)
{
    if (!range_is_ram(dev, addr, len, false)) {
        // The buffer holds zeros, not stale bytes, when the range is refused.
        memset(buf, 0, len);
        return false;
    }
    return address_space_read(pci_get_address_space(dev), addr, MEMTXATTRS_UNSPECIFIED, buf, len) == MEMTX_OK;
}

bool nic_dma_write(PCIDevice *dev, uint64_t addr, const void *buf, size_t len)
{
    if (!range_is_ram(dev, addr, len, true)) {
        return false;
    }
    return address_space_write(pci_get_address_space(dev), addr, MEMTXATTRS_UNSPECIFIED, buf, len) == MEMTX_OK;
}
