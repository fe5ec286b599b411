// Trace points of the IDE layer and its controllers.
#pragma once

#include <stdint.h>

#include "trace/control.h"

TRACE_EVENT_DECLARE(ide_ioport_read)
TRACE_EVENT_DECLARE(ide_ioport_write)
TRACE_EVENT_DECLARE(ide_status_read)
TRACE_EVENT_DECLARE(ide_ctrl_write)
TRACE_EVENT_DECLARE(ide_data_readw)
TRACE_EVENT_DECLARE(ide_data_writew)
TRACE_EVENT_DECLARE(ide_data_readl)
TRACE_EVENT_DECLARE(ide_data_writel)
TRACE_EVENT_DECLARE(ide_bus_exec_cmd)
TRACE_EVENT_DECLARE(ide_reset)
TRACE_EVENT_DECLARE(ide_bus_reset_aio)
TRACE_EVENT_DECLARE(ide_cancel_dma_sync_buffered)
TRACE_EVENT_DECLARE(ide_cancel_dma_sync_remaining)
TRACE_EVENT_DECLARE(ide_sector_read)
TRACE_EVENT_DECLARE(ide_sector_write)
TRACE_EVENT_DECLARE(ide_dma_cb)
TRACE_EVENT_DECLARE(ide_atapi_cmd)
TRACE_EVENT_DECLARE(ide_atapi_cmd_packet)
TRACE_EVENT_DECLARE(ide_atapi_cmd_error)
TRACE_EVENT_DECLARE(ide_atapi_cmd_read)
TRACE_EVENT_DECLARE(ide_atapi_cmd_reply_end_eot)
TRACE_EVENT_DECLARE(cd_read_sector)
TRACE_EVENT_DECLARE(bmdma_cmd_writeb)
TRACE_EVENT_DECLARE(bmdma_reset)
TRACE_EVENT_DECLARE(ahci_port_write)
TRACE_EVENT_DECLARE(ahci_reset_port)
TRACE_EVENT_DECLARE(ahci_cmd_done)
TRACE_EVENT_DECLARE(ahci_trigger_irq)
TRACE_EVENT_DECLARE(handle_cmd_busy)
TRACE_EVENT_DECLARE(handle_cmd_badport)
TRACE_EVENT_DECLARE(process_ncq_command)
TRACE_EVENT_DECLARE(ncq_finish)
TRACE_EVENT_DECLARE(execute_ncq_command_unsup)

static inline void trace_ide_ioport_read(uint32_t addr, uint32_t reg, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_ioport_read, "IDE PIO rd @ 0x%x (reg %u); val 0x%02x; bus %p IDEState %p", addr, reg, val, bus, s);
}

static inline void trace_ide_ioport_write(uint32_t addr, uint32_t reg, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_ioport_write, "IDE PIO wr @ 0x%x (reg %u); val 0x%02x; bus %p IDEState %p", addr, reg, val, bus, s);
}

static inline void trace_ide_status_read(uint32_t addr, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_status_read, "IDE PIO rd @ 0x%x (Alt Status); val 0x%02x; bus %p; IDEState %p", addr, val, bus, s);
}

static inline void trace_ide_ctrl_write(uint32_t addr, uint32_t val, void *bus)
{
    TRACE_EMIT(ide_ctrl_write, "IDE PIO wr @ 0x%x (Device Control); val 0x%02x; bus %p", addr, val, bus);
}

static inline void trace_ide_data_readw(uint32_t addr, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_data_readw, "IDE PIO rd @ 0x%x (Data: Word); val 0x%04x; bus %p; IDEState %p", addr, val, bus, s);
}

static inline void trace_ide_data_writew(uint32_t addr, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_data_writew, "IDE PIO wr @ 0x%x (Data: Word); val 0x%04x; bus %p; IDEState %p", addr, val, bus, s);
}

static inline void trace_ide_data_readl(uint32_t addr, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_data_readl, "IDE PIO rd @ 0x%x (Data: Long); val 0x%08x; bus %p; IDEState %p", addr, val, bus, s);
}

static inline void trace_ide_data_writel(uint32_t addr, uint32_t val, void *bus, void *s)
{
    TRACE_EMIT(ide_data_writel, "IDE PIO wr @ 0x%x (Data: Long); val 0x%08x; bus %p; IDEState %p", addr, val, bus, s);
}

static inline void trace_ide_bus_exec_cmd(void *bus, void *s, uint32_t cmd)
{
    TRACE_EMIT(ide_bus_exec_cmd, "IDE exec cmd: bus %p; state %p; cmd 0x%02x", bus, s, cmd);
}

static inline void trace_ide_reset(void *s)
{
    TRACE_EMIT(ide_reset, "IDEstate %p", s);
}

static inline void trace_ide_bus_reset_aio(void)
{
    TRACE_EMIT(ide_bus_reset_aio, "aio_cancel");
}

static inline void trace_ide_cancel_dma_sync_buffered(void *fn, void *req)
{
    TRACE_EMIT(ide_cancel_dma_sync_buffered, "invoking cb %p of buffered request %p with -ECANCELED", fn, req);
}

static inline void trace_ide_cancel_dma_sync_remaining(void)
{
    TRACE_EMIT(ide_cancel_dma_sync_remaining, "draining all remaining requests");
}

static inline void trace_ide_sector_read(int64_t sector_num, int nsectors)
{
    TRACE_EMIT(ide_sector_read, "sector=%lld nsectors=%d", (long long)sector_num, nsectors);
}

static inline void trace_ide_sector_write(int64_t sector_num, int nsectors)
{
    TRACE_EMIT(ide_sector_write, "sector=%lld nsectors=%d", (long long)sector_num, nsectors);
}

static inline void trace_ide_dma_cb(void *s, int64_t sector_num, int64_t n, const char *cmd)
{
    TRACE_EMIT(ide_dma_cb, "IDEState %p; sector_num=%lld n=%lld cmd=%s", s, (long long)sector_num, (long long)n, cmd);
}

static inline void trace_ide_atapi_cmd(void *s, uint8_t cmd)
{
    TRACE_EMIT(ide_atapi_cmd, "IDEState: %p; cmd: 0x%02x", s, cmd);
}

static inline void trace_ide_atapi_cmd_packet(void *s, uint16_t limit, const char *packet)
{
    TRACE_EMIT(ide_atapi_cmd_packet, "IDEState: %p; limit=0x%x packet: %s", s, limit, packet);
}

static inline void trace_ide_atapi_cmd_error(void *s, uint8_t sense_key, uint8_t asc)
{
    TRACE_EMIT(ide_atapi_cmd_error, "IDEState: %p; sense=0x%x asc=0x%x", s, sense_key, asc);
}

static inline void trace_ide_atapi_cmd_read(void *s, const char *method, int lba, int nb_sectors)
{
    TRACE_EMIT(ide_atapi_cmd_read, "IDEState: %p; read %s: LBA=%d nb_sectors=%d", s, method, lba, nb_sectors);
}

static inline void trace_ide_atapi_cmd_reply_end_eot(void *s, int status)
{
    TRACE_EMIT(ide_atapi_cmd_reply_end_eot, "IDEState: %p; end of transfer, status=0x%x", s, status);
}

static inline void trace_cd_read_sector(int lba)
{
    TRACE_EMIT(cd_read_sector, "lba=%d", lba);
}

static inline void trace_bmdma_cmd_writeb(uint32_t val)
{
    TRACE_EMIT(bmdma_cmd_writeb, "val: 0x%08x", val);
}

static inline void trace_bmdma_reset(void)
{
    TRACE_EMIT(bmdma_reset, "");
}

static inline void trace_ahci_port_write(void *s, int port, const char *reg, int offset, uint32_t val)
{
    TRACE_EMIT(ahci_port_write, "ahci(%p)[%d]: port write [reg:%s] @ 0x%x: 0x%08x", s, port, reg, offset, val);
}

static inline void trace_ahci_reset_port(void *s, int port)
{
    TRACE_EMIT(ahci_reset_port, "ahci(%p)[%d]: reset port", s, port);
}

static inline void trace_ahci_cmd_done(void *s, int port)
{
    TRACE_EMIT(ahci_cmd_done, "ahci(%p)[%d]: cmd done", s, port);
}

static inline void trace_ahci_trigger_irq(void *s, int port, const char *name, uint32_t val, uint32_t old, uint32_t new_)
{
    TRACE_EMIT(ahci_trigger_irq, "ahci(%p)[%d]: trigger irq +%s (0x%08x); irqstat: 0x%08x --> 0x%08x", s, port, name, val, old, new_);
}

static inline void trace_handle_cmd_busy(void *s, int port)
{
    TRACE_EMIT(handle_cmd_busy, "ahci(%p)[%d]: engine busy", s, port);
}

static inline void trace_handle_cmd_badport(void *s, int port)
{
    TRACE_EMIT(handle_cmd_badport, "ahci(%p)[%d]: guest accessed unused port", s, port);
}

static inline void trace_process_ncq_command(void *s, int port, uint8_t cmd, uint8_t tag, uint64_t lba, uint64_t end)
{
    TRACE_EMIT(process_ncq_command, "ahci(%p)[%d]: NCQ cmd 0x%02x tag %d: lba %llu..%llu", s, port, cmd, tag, (unsigned long long)lba, (unsigned long long)end);
}

static inline void trace_ncq_finish(void *s, int port, uint8_t tag)
{
    TRACE_EMIT(ncq_finish, "ahci(%p)[%d][tag:%d]: NCQ operation finished", s, port, tag);
}

static inline void trace_execute_ncq_command_unsup(void *s, int port, uint8_t cmd)
{
    TRACE_EMIT(execute_ncq_command_unsup, "ahci(%p)[%d]: error: unsupported NCQ command (0x%02x) received", s, port, cmd);
}
