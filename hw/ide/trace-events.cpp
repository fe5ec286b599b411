// Definitions of the IDE trace points.

#include "hw/ide/ide-trace.h"
#include "util/module.h"

TRACE_EVENT_DEFINE(ide_ioport_read, true)
TRACE_EVENT_DEFINE(ide_ioport_write, true)
TRACE_EVENT_DEFINE(ide_status_read, true)
TRACE_EVENT_DEFINE(ide_ctrl_write, true)
TRACE_EVENT_DEFINE(ide_data_readw, true)
TRACE_EVENT_DEFINE(ide_data_writew, true)
TRACE_EVENT_DEFINE(ide_data_readl, true)
TRACE_EVENT_DEFINE(ide_data_writel, true)
TRACE_EVENT_DEFINE(ide_bus_exec_cmd, true)
TRACE_EVENT_DEFINE(ide_reset, true)
TRACE_EVENT_DEFINE(ide_bus_reset_aio, true)
TRACE_EVENT_DEFINE(ide_cancel_dma_sync_buffered, true)
TRACE_EVENT_DEFINE(ide_cancel_dma_sync_remaining, true)
TRACE_EVENT_DEFINE(ide_sector_read, true)
TRACE_EVENT_DEFINE(ide_sector_write, true)
TRACE_EVENT_DEFINE(ide_dma_cb, true)
TRACE_EVENT_DEFINE(ide_atapi_cmd, true)
TRACE_EVENT_DEFINE(ide_atapi_cmd_packet, true)
TRACE_EVENT_DEFINE(ide_atapi_cmd_error, true)
TRACE_EVENT_DEFINE(ide_atapi_cmd_read, true)
TRACE_EVENT_DEFINE(ide_atapi_cmd_reply_end_eot, true)
TRACE_EVENT_DEFINE(cd_read_sector, true)
TRACE_EVENT_DEFINE(bmdma_cmd_writeb, true)
TRACE_EVENT_DEFINE(bmdma_reset, true)
TRACE_EVENT_DEFINE(ahci_port_write, true)
TRACE_EVENT_DEFINE(ahci_reset_port, true)
TRACE_EVENT_DEFINE(ahci_cmd_done, true)
TRACE_EVENT_DEFINE(ahci_trigger_irq, true)
TRACE_EVENT_DEFINE(handle_cmd_busy, true)
TRACE_EVENT_DEFINE(handle_cmd_badport, true)
TRACE_EVENT_DEFINE(process_ncq_command, true)
TRACE_EVENT_DEFINE(ncq_finish, true)
TRACE_EVENT_DEFINE(execute_ncq_command_unsup, true)

static TraceEvent *ide_trace_events[] = {
    &_TRACE_ide_ioport_read_EVENT,
    &_TRACE_ide_ioport_write_EVENT,
    &_TRACE_ide_status_read_EVENT,
    &_TRACE_ide_ctrl_write_EVENT,
    &_TRACE_ide_data_readw_EVENT,
    &_TRACE_ide_data_writew_EVENT,
    &_TRACE_ide_data_readl_EVENT,
    &_TRACE_ide_data_writel_EVENT,
    &_TRACE_ide_bus_exec_cmd_EVENT,
    &_TRACE_ide_reset_EVENT,
    &_TRACE_ide_bus_reset_aio_EVENT,
    &_TRACE_ide_cancel_dma_sync_buffered_EVENT,
    &_TRACE_ide_cancel_dma_sync_remaining_EVENT,
    &_TRACE_ide_sector_read_EVENT,
    &_TRACE_ide_sector_write_EVENT,
    &_TRACE_ide_dma_cb_EVENT,
    &_TRACE_ide_atapi_cmd_EVENT,
    &_TRACE_ide_atapi_cmd_packet_EVENT,
    &_TRACE_ide_atapi_cmd_error_EVENT,
    &_TRACE_ide_atapi_cmd_read_EVENT,
    &_TRACE_ide_atapi_cmd_reply_end_eot_EVENT,
    &_TRACE_cd_read_sector_EVENT,
    &_TRACE_bmdma_cmd_writeb_EVENT,
    &_TRACE_bmdma_reset_EVENT,
    &_TRACE_ahci_port_write_EVENT,
    &_TRACE_ahci_reset_port_EVENT,
    &_TRACE_ahci_cmd_done_EVENT,
    &_TRACE_ahci_trigger_irq_EVENT,
    &_TRACE_handle_cmd_busy_EVENT,
    &_TRACE_handle_cmd_badport_EVENT,
    &_TRACE_process_ncq_command_EVENT,
    &_TRACE_ncq_finish_EVENT,
    &_TRACE_execute_ncq_command_unsup_EVENT,
    nullptr,
};

static void ide_trace_register_events(void)
{
    trace_event_register_group(ide_trace_events);
}

trace_init(ide_trace_register_events)
