// Traffic capture: every transfer of a device whose "pcap" property names
// a file goes into a libpcap file of link type 220 (Linux usbmon with the
// 64-byte memory-mapped header). As in usbmon, the header's len_cap counts
// only the data bytes that follow it; the record header counts the 64
// header bytes as well.
#include <string.h>
#include <sys/time.h>

#include "hw/usb/usb.h"

namespace {

// Each capture function fills one UsbmonPacket, 'S' for a submission or 'C' for a completion, and
// hands it on to be timestamped and written with its record header; the payload follows at once.
// usb_pcap_ctrl takes its bytes from the device's setup and data buffers, while usb_pcap_data
// gathers them from the packet's I/O vector. len_cap has to be final before the headers go out,
// because the record length that readers use to find the next record is computed from it.
constexpr uint32_t PCAP_MAGIC = 0xa1b2c3d4;
constexpr uint32_t LINKTYPE_USB_LINUX_MMAPPED = 220;
constexpr size_t CTRL_LEN = 4096;
constexpr size_t DATA_LEN = 256;

#pragma pack(push, 1)
// These structs are written to the file byte for byte, so field order, width and packing are the
// file format.
struct PcapHeader {
    uint32_t magic;
    uint16_t major, minor;
    int32_t thiszone;
    uint32_t sigfigs, snaplen, network;
};
struct PcapRecord {
    uint32_t ts_sec, ts_usec, incl_len, orig_len;
};
struct UsbmonPacket {
    uint64_t id;
    uint8_t type, xfer_type, epnum, devnum;
    uint16_t busnum;
    char flag_setup, flag_data;
    int64_t ts_sec;
    int32_t ts_usec;
    int32_t status;
    uint32_t length;
    uint32_t len_cap;
    uint8_t setup[8];
    int32_t interval, start_frame;
    uint32_t xfer_flags, ndesc;
};
#pragma pack(pop)
static_assert(sizeof(UsbmonPacket) == 64, "usbmon header is 64 bytes");

// Stamps the packet and its record with the same time, then writes both headers. With 18 data
// bytes, len_cap 18 gives incl_len 82. Write errors are ignored, so a full disk costs the capture
// and not the transfer.
void do_usb_pcap_header(FILE *fp, UsbmonPacket *packet)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    packet->ts_sec = tv.tv_sec;
    packet->ts_usec = (int32_t)tv.tv_usec;
    PcapRecord rec = {(uint32_t)tv.tv_sec, (uint32_t)tv.tv_usec, packet->len_cap + 64, packet->length + 64};
    (void)!fwrite(&rec, sizeof(rec), 1, fp);
    (void)!fwrite(packet, sizeof(*packet), 1, fp);
}

// The buffer is sized by limit but filled with len_cap bytes, so limit must not be smaller than
// len_cap; the caller passes the same value for both.
void do_usb_pcap_data(FILE *fp, USBPacket *p, bool in, size_t limit, UsbmonPacket *packet)
{
    (void)in;
    uint8_t *buf = static_cast<uint8_t *>(malloc(limit ? limit : 1));
    size_t n = packet->len_cap;
    iov_to_buf(p->iov.iov, (unsigned)p->iov.niov, 0, buf, n);
    do_usb_pcap_header(fp, packet);
    (void)!fwrite(buf, 1, n, fp);
    free(buf);
}

// Gives negative Linux errno values, as usbmon does: -19 is ENODEV, and every other failure is
// folded into -121, EREMOTEIO.
int32_t pcap_status(int status)
{
    if (status == USB_RET_SUCCESS) {
        return 0;
    }
    return status == USB_RET_NODEV ? -19 : -121;
}

}  // namespace

void usb_pcap_init(FILE *fp)
{
    // The snap length of 4160 is the largest record written here: a control payload capped at 4096
    // plus the 64-byte header.
    PcapHeader h = {PCAP_MAGIC, 2, 4, 0, 0, (uint32_t)(CTRL_LEN + 64), LINKTYPE_USB_LINUX_MMAPPED};
    (void)!fwrite(&h, sizeof(h), 1, fp);
    fflush(fp);
}

void usb_pcap_ctrl(USBPacket *p, bool setup)
{
    USBDevice *dev = p->ep->dev;
    if (!dev || !dev->pcap) {
        return;
    }
    FILE *fp = dev->pcap;
    // The direction comes from the request type byte in the setup packet, not from the pid of p.
    bool in = dev->setup_buf[0] & USB_DIR_IN;
    UsbmonPacket packet = {};
    packet.id = 0;
    packet.xfer_type = 2;
    packet.epnum = in ? 0x80 : 0;
    packet.devnum = dev->addr;
    size_t datalen = 0;
    if (setup) {
        packet.type = 'S';
        packet.flag_setup = 0;
        memcpy(packet.setup, dev->setup_buf, 8);
        if (in) {
            packet.flag_data = '<';
        } else {
            packet.flag_data = '=';
            packet.length = (uint32_t)dev->setup_len;
            // Only the captured part is capped: a setup_len of 5000 keeps length 5000 but gives
            // len_cap 4096.
            datalen = (size_t)dev->setup_len < CTRL_LEN ? (size_t)dev->setup_len : CTRL_LEN;
        }
    } else {
        packet.type = 'C';
        packet.flag_setup = '-';
        packet.status = pcap_status(p->status);
        if (in) {
            packet.flag_data = '=';
            packet.length = (uint32_t)dev->setup_len;
            datalen = (size_t)dev->setup_len < CTRL_LEN ? (size_t)dev->setup_len : CTRL_LEN;
        } else {
            packet.flag_data = '>';
        }
    }
    packet.len_cap = (uint32_t)datalen;
    do_usb_pcap_header(fp, &packet);
    if (datalen) {
        (void)!fwrite(dev->data_buf, 1, datalen, fp);
    }
    fflush(fp);
}

void usb_pcap_data(USBPacket *p, bool setup)
{
    USBDevice *dev = p->ep->dev;
    // Endpoint 0 is left to usb_pcap_ctrl.
    if (!dev || !dev->pcap || p->ep->nr == 0) {
        return;
    }
    // Maps USB endpoint types (control, isochronous, bulk, interrupt) to usbmon's own numbering.
    // The mask at the lookup keeps the index inside the table.
    static const uint8_t xfer_types[4] = {2, 0, 3, 1};
    FILE *fp = dev->pcap;
    bool in = p->pid == USB_TOKEN_IN;
    UsbmonPacket packet = {};
    packet.id = p->id;
    packet.xfer_type = xfer_types[p->ep->type & 3];
    packet.epnum = (uint8_t)(p->ep->nr | (in ? 0x80 : 0));
    packet.devnum = dev->addr;
    packet.flag_setup = '-';
    packet.length = (uint32_t)p->iov.size;
    size_t datalen = 0;
    if (setup) {
        packet.type = 'S';
        if (in) {
            packet.flag_data = '<';
            packet.length = 0;
        } else {
            packet.flag_data = '=';
            datalen = p->iov.size < DATA_LEN ? p->iov.size : DATA_LEN;
        }
    } else {
        packet.type = 'C';
        packet.status = pcap_status(p->status);
        // A short completion reports what was moved: 6 bytes into a 64-byte buffer give length 6.
        // A negative actual_length leaves the buffer size in place.
        if (p->actual_length >= 0 && (size_t)p->actual_length < p->iov.size) {
            packet.length = (uint32_t)p->actual_length;
        }
        if (in) {
            packet.flag_data = '=';
            // A negative count becomes zero before the unsigned comparisons, so a failed IN
            // records no data.
            size_t n = p->actual_length > 0 ? (size_t)p->actual_length : 0;
            n = n < p->iov.size ? n : p->iov.size;
            datalen = n < DATA_LEN ? n : DATA_LEN;
        } else {
            packet.flag_data = '>';
            packet.length = 0;
        }
    }
    packet.len_cap = (uint32_t)datalen;
    do_usb_pcap_data(fp, p, in, datalen, &packet);
    fflush(fp);
}
