// Packet mapping: a DMA-capable controller's packet gets an I/O vector
// that points straight into guest memory, built from a scatter list.
#include "hw/usb/usb.h"
#include "system/dma.h"
#include "system/physmem.h"

int usb_packet_map(USBPacket *p, DmaScatterList *sgl)
{
    bool is_write = p->pid == USB_TOKEN_IN;
    for (int i = 0; i < sgl->nsg; i++) {
        hwaddr base = sgl->sg[i].base;
        hwaddr len = sgl->sg[i].len;
        while (len) {
            hwaddr xlen = len;
            void *mem = address_space_map(sgl->as, base, &xlen, is_write, MEMTXATTRS_UNSPECIFIED);
            if (!mem || xlen == 0) {
                if (mem) {
                    address_space_unmap(sgl->as, mem, xlen, is_write, 0);
                }
                usb_packet_unmap(p, sgl);
                return -1;
            }
            usb_packet_addbuf(p, mem, xlen);
            len -= xlen;
            base += xlen;
        }
    }
    return 0;
}

void usb_packet_unmap(USBPacket *p, DmaScatterList *sgl)
{
    bool is_write = p->pid == USB_TOKEN_IN;
    for (int i = 0; i < p->iov.niov; i++) {
        address_space_unmap(sgl->as, p->iov.iov[i].iov_base, p->iov.iov[i].iov_len, is_write,
                            p->iov.iov[i].iov_len);
    }
    // Nothing points into guest memory any more.
    yavo_iovec_reset(&p->iov);
}
