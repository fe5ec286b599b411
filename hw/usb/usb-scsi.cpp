// The data phase shared by the USB storage transports.
#include "hw/usb/usb-scsi.h"

uint32_t usb_scsi_copy_data(USBPacket *p, SCSIReq *req, uint32_t offset, uint32_t avail)
{
    size_t room = usb_packet_size(p) - (size_t)p->actual_length;
    uint32_t len = room < avail ? (uint32_t)room : avail;
    usb_packet_copy(p, scsi_req_get_buf(req) + offset, len);
    return len;
}
