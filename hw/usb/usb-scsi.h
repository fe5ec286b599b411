// What the USB storage transports (usb-storage's bulk-only transport and
// usb-uas) share in front of their SCSI bus: the data phase of a request
// moved piece by piece between the request's buffer and USB packets.
#pragma once

#include <stdint.h>

#include "hw/scsi/scsi.h"
#include "hw/usb/usb.h"

// Moves the next piece of REQ's data phase between its buffer, from
// OFFSET on with AVAIL bytes left there, and packet P (in the packet's
// direction): as much as P still has room for. Returns the bytes moved.
uint32_t usb_scsi_copy_data(USBPacket *p, SCSIReq *req, uint32_t offset, uint32_t avail);
