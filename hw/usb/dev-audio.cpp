// "usb-audio": a USB Audio Class 1 speaker. 48 kHz signed 16-bit PCM in
// stereo, or with "multi" also in 5.1 and 7.1. The streaming interface's
// alternate setting picks the channel count; the guest sends one
// isochronous packet of one millisecond of audio a frame, which waits in a
// ring until the audio back end's output callback takes it. A feature unit
// offers master mute and a volume per channel, handed to the back end.
#include <string.h>

#include <glib.h>

#include "audio/audio.h"
#include "hw/core/ydev-properties-system.h"
#include "hw/core/ydev-properties.h"
#include "hw/usb/usb.h"
#include "migration/vmstate.h"
#include "util/error.h"
#include "util/module.h"

namespace {

#define TYPE_USB_AUDIO "usb-audio"

constexpr int USBAUDIO_SAMPLE_RATE = 48000;
constexpr int USBAUDIO_PACKET_INTERVAL = 1;  // one packet a millisecond

// Bytes of one packet: one millisecond of 16-bit samples.
constexpr uint32_t packet_size(uint32_t channels)
{
    // 48 samples of two bytes for each channel: 192 bytes for 2 channels, 576 for 6 and 768 for 8.
    return USBAUDIO_SAMPLE_RATE / 1000 * USBAUDIO_PACKET_INTERVAL * 2 * channels;
}

// Packets enter the ring at prod and the back end takes bytes out at cons. altset decides whether
// packets are accepted, and channels records the format the voice was opened with.
struct USBAudioDevice {
    USBDevice dev;
    AudioBackend *audiodev;
    int altset;
    AudioSettings as;
    AudioOutputVoice *voice;
    // Levels from 0 to 255, converted to and from the guest's decibel values by the control
    // requests.
    AudioVolume vol;
    uint8_t *data;
    // Usable bytes of the ring: buffer rounded down to whole packets, which can be 0.
    uint32_t size;
    // Running byte totals that are not wrapped: prod - cons is the fill, and each one modulo size
    // is a place in the ring.
    uint64_t prod, cons;
    uint32_t channels;
    // 1 logs requests and state changes; above 1, dropped packets are reported too.
    uint32_t debug;
    // The ring size the user asked for, in bytes. It is kept apart from buffer so that 0 gives a
    // fresh default for each channel count.
    uint32_t buffer_user;
    uint32_t buffer;
    bool multi;
};

USBAudioDevice *USB_AUDIO(const void *obj)
{
    return OBJECT_CHECK(USBAudioDevice, obj, TYPE_USB_AUDIO);
}

// Indexes into usb_audio_strings, so both must keep the same order. They start at 1 because string
// 0 is the language list.
enum {
    STRING_MANUFACTURER = 1,
    STRING_PRODUCT,
    STRING_SERIALNUMBER,
    STRING_CONFIG,
    STRING_USBAUDIO_CONTROL,
    STRING_INPUT_TERMINAL,
    STRING_FEATURE_UNIT,
    STRING_OUTPUT_TERMINAL,
    STRING_NULL_STREAM,
    STRING_REAL_STREAM,
};

const USBDescStrings usb_audio_strings = {
    nullptr,
    "YAVO",
    "YAVO USB Audio",
    "1",
    "Audio Configuration",
    "Audio Device",
    "Audio Output Pipe",
    "Audio Output Volume Control",
    "Audio Output Terminal",
    "Audio Output - Disabled",
    "Audio Output - 48 kHz Stereo",
};

// Audio Control interface: header, input terminal, feature unit, output
// terminal.
const uint8_t ac_header_stereo[] = {0x09, 0x24, 0x01, 0x00, 0x01, 0x2b, 0x00, 0x01, 0x01};
const uint8_t ac_input_stereo[] = {0x0c, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x06};
const uint8_t ac_feature_stereo[] = {0x0d, 0x24, 0x06, 0x02, 0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x07};
const uint8_t ac_output[] = {0x09, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x08};

const uint8_t ac_header_multi[] = {0x09, 0x24, 0x01, 0x00, 0x01, 0x37, 0x00, 0x01, 0x01};
const uint8_t ac_input_multi[] = {0x0c, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x08, 0x3f, 0x06, 0x00, 0x06};
const uint8_t ac_feature_multi[] = {0x19, 0x24, 0x06, 0x02, 0x01, 0x02, 0x01, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02,
                                    0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x02, 0x00, 0x07};
// The header holds this total as a constant, so a change of size in one table has to be made there
// too: 9 + 12 + 13 + 9 = 43 = 0x2b.
static_assert(sizeof(ac_header_stereo) + sizeof(ac_input_stereo) + sizeof(ac_feature_stereo) + sizeof(ac_output) ==
              0x2b);
static_assert(sizeof(ac_header_multi) + sizeof(ac_input_multi) + sizeof(ac_feature_multi) + sizeof(ac_output) ==
              0x37);

// A length of 0 makes usb_desc_other take the size from the first byte of each table.
const USBDescOther ac_descs_stereo[] = {{0, ac_header_stereo}, {0, ac_input_stereo}, {0, ac_feature_stereo},
                                        {0, ac_output}};
const USBDescOther ac_descs_multi[] = {{0, ac_header_multi}, {0, ac_input_multi}, {0, ac_feature_multi},
                                       {0, ac_output}};

// Audio Streaming interface: general and format type I for 2, 6 and 8
// channels.
const uint8_t as_general[] = {0x07, 0x24, 0x01, 0x01, 0x00, 0x01, 0x00};
const uint8_t as_format_2[] = {0x0b, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00};
const uint8_t as_format_6[] = {0x0b, 0x24, 0x02, 0x01, 0x06, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00};
const uint8_t as_format_8[] = {0x0b, 0x24, 0x02, 0x01, 0x08, 0x02, 0x10, 0x01, 0x80, 0xbb, 0x00};
const USBDescOther as_descs_2[] = {{0, as_general}, {0, as_format_2}};
const USBDescOther as_descs_6[] = {{0, as_general}, {0, as_format_6}};
const USBDescOther as_descs_8[] = {{0, as_general}, {0, as_format_8}};

const uint8_t ep_general[] = {0x07, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00};

// wMaxPacketSize is more than a limit here: streambuf_put accepts packets of exactly this size, so
// both use packet_size.
constexpr USBDescEndpoint iso_out_ep(uint32_t channels)
{
    USBDescEndpoint e = {};
    e.bEndpointAddress = 0x01;
    e.bmAttributes = 0x0d;  // isochronous, synchronous
    e.wMaxPacketSize = (uint16_t)packet_size(channels);
    e.bInterval = 1;
    e.is_audio = true;
    e.extra = ep_general;
    return e;
}
const USBDescEndpoint ep_2[] = {iso_out_ep(2)};
const USBDescEndpoint ep_6[] = {iso_out_ep(6)};
const USBDescEndpoint ep_8[] = {iso_out_ep(8)};

constexpr USBDescIface control_iface(const USBDescOther *descs)
{
    USBDescIface i = {};
    i.bInterfaceNumber = 0;
    i.bInterfaceClass = 1;
    i.bInterfaceSubClass = 1;
    i.iInterface = STRING_USBAUDIO_CONTROL;
    i.ndesc = 4;
    i.descs = descs;
    return i;
}

// Null pointers give counts of zero, so setting 0 is a bare interface without an endpoint. A descs
// that is not null must have two entries.
constexpr USBDescIface stream_iface(uint8_t alt, const USBDescOther *descs, const USBDescEndpoint *eps)
{
    USBDescIface i = {};
    i.bInterfaceNumber = 1;
    i.bAlternateSetting = alt;
    i.bNumEndpoints = eps ? 1 : 0;
    i.bInterfaceClass = 1;
    i.bInterfaceSubClass = 2;
    i.iInterface = alt ? STRING_REAL_STREAM : STRING_NULL_STREAM;
    i.ndesc = descs ? 2 : 0;
    i.descs = descs;
    i.eps = eps;
    return i;
}

const USBDescIface ifaces_stereo[] = {
    control_iface(ac_descs_stereo),
    stream_iface(0, nullptr, nullptr),
    stream_iface(1, as_descs_2, ep_2),
};
// The alternate numbers must agree with altset_channels, which turns them back into channel
// counts.
const USBDescIface ifaces_multi[] = {
    control_iface(ac_descs_multi),
    stream_iface(0, nullptr, nullptr),
    stream_iface(1, as_descs_2, ep_2),
    stream_iface(2, as_descs_6, ep_6),
    stream_iface(3, as_descs_8, ep_8),
};

// nif counts table entries, alternate settings included, and so is 3 or 5, while bNumInterfaces
// counts the two distinct interface numbers.
constexpr USBDescConfig audio_config(uint8_t nif, const USBDescIface *ifs)
{
    USBDescConfig c = {};
    c.bNumInterfaces = 2;
    c.bConfigurationValue = 1;
    c.iConfiguration = STRING_CONFIG;
    c.bmAttributes = 0xc0;
    // In units of 2 mA, so 100 mA.
    c.bMaxPower = 50;
    c.nif = nif;
    c.ifs = ifs;
    return c;
}
const USBDescConfig config_stereo[] = {audio_config(3, ifaces_stereo)};
const USBDescConfig config_multi[] = {audio_config(5, ifaces_multi)};

const USBDescDevice device_stereo = {0x0100, 0, 0, 0, 64, 1, config_stereo};
const USBDescDevice device_multi = {0x0100, 0, 0, 0, 64, 1, config_multi};

constexpr USBDescID audio_id = {0x46f4, 0x0002, 0x0000, STRING_MANUFACTURER, STRING_PRODUCT, STRING_SERIALNUMBER};
// Just one speed has a table, so usb_desc_init offers full speed alone and requests for the other
// speed's descriptors fail.
const USBDesc desc_audio_stereo = {audio_id, &device_stereo, nullptr, nullptr, usb_audio_strings, nullptr};
const USBDesc desc_audio_multi = {audio_id, &device_multi, nullptr, nullptr, usb_audio_strings, nullptr};

// Class requests of the feature unit.
constexpr int CR_SET_CUR = 0x01, CR_GET_CUR = 0x81, CR_GET_MIN = 0x82, CR_GET_MAX = 0x83, CR_GET_RES = 0x84;
constexpr int MUTE_CONTROL = 1, VOLUME_CONTROL = 2;
constexpr int ATTRIB_ID_FEATURE = 0x0200;  // unit 2 on interface 0

// Alternate setting to channel count; 0 for none.
uint32_t altset_channels(int altset)
{
    switch (altset) {
    case 1:
        return 2;
    case 2:
        return 6;
    case 3:
        return 8;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// The ring between packets and the back end.

void streambuf_init(USBAudioDevice *s, uint32_t channels)
{
    // The old ring goes together with the audio still waiting in it.
    g_free(s->data);
    // Whole packets let each one be stored in one piece: 1000 bytes asked for in stereo become
    // 960. Less than one packet gives 0, and the one-byte allocation then keeps data from being
    // null.
    s->size = s->buffer - s->buffer % packet_size(channels);
    s->data = static_cast<uint8_t *>(g_malloc0(s->size ? s->size : 1));
    s->prod = 0;
    s->cons = 0;
}

// Takes the whole packet or nothing: the bytes taken.
size_t streambuf_put(USBAudioDevice *s, USBPacket *p, uint32_t channels)
{
    uint32_t psize = packet_size(channels);
    // Refusing other sizes keeps prod a multiple of psize, on which the assertion below relies.
    if (usb_packet_size(p) != psize) {
        return 0;
    }
    uint64_t used = s->prod - s->cons;
    // Also turns away packets when size is 0, before the modulo below could divide by zero.
    if (used > s->size || s->size - used < psize) {
        return 0;
    }
    uint32_t pos = (uint32_t)(s->prod % s->size);
    // Whole packets only, in a ring of whole packets: the room is in one piece.
    assert(pos % psize == 0 && pos + psize <= s->size);
    usb_packet_copy(p, s->data + pos, psize);
    s->prod += psize;
    return psize;
}

// Hands over at most avail bytes, in pieces that do not cross the end of the ring. With a
// 6144-byte ring, cons at 6000 and 300 bytes waiting, it writes 144 bytes and then 156 from the
// start.
void output_callback(void *opaque, int avail)
{
    USBAudioDevice *s = static_cast<USBAudioDevice *>(opaque);
    size_t room = avail > 0 ? (size_t)avail : 0;
    while (room > 0 && s->prod > s->cons && s->size) {
        uint32_t pos = (uint32_t)(s->cons % s->size);
        size_t len = s->size - pos;
        if (len > s->prod - s->cons) {
            len = (size_t)(s->prod - s->cons);
        }
        if (len > room) {
            len = room;
        }
        size_t written = audio_be_write(s->audiodev, s->voice, s->data + pos, len);
        s->cons += written;
        room -= written;
        // The back end took less than it was offered; the rest stays in the ring for the next
        // callback.
        if (written < len) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// Output voice and alternate settings

void usb_audio_reinit(USBAudioDevice *s, uint32_t channels)
{
    // Remembered so that usb_audio_set_output_altset can tell whether a new setting needs the
    // voice reopened.
    s->channels = channels;
    s->vol.channels = (int)channels;
    s->as.freq = USBAUDIO_SAMPLE_RATE;
    s->as.nchannels = (int)channels;
    s->as.fmt = AUDIO_FORMAT_S16;
    s->as.endianness = 0;
    // The default holds 32 packets at each channel count, since a packet has 96 bytes per channel:
    // 32 milliseconds of audio.
    s->buffer = s->buffer_user ? s->buffer_user : 3072 * channels;
    // Done before the voice is opened, because the voice's callback reads the ring.
    streambuf_init(s, channels);
    s->voice = audio_be_open_out(s->audiodev, s->voice, TYPE_USB_AUDIO, s, output_callback, &s->as);
    audio_be_set_volume_out(s->audiodev, s->voice, &s->vol);
    // The voice stays stopped until the guest selects a streaming setting.
    audio_be_set_active_out(s->audiodev, s->voice, false);
}

// Starts or stops the voice to match the setting. A number without a case leaves altset and the
// voice as they were.
void usb_audio_set_output_altset(USBAudioDevice *s, int altset)
{
    switch (altset) {
    case 0:
        audio_be_set_active_out(s->audiodev, s->voice, false);
        break;
    case 1:
    case 2:
    case 3: {
        uint32_t channels = altset_channels(altset);
        // The voice's format depends on the channel count, so going from setting 1 to 2 reopens
        // it, while stopping and returning to 1 does not.
        if (s->channels != channels) {
            usb_audio_reinit(s, channels);
        }
        // Emptied before the voice starts, so that leftovers of an earlier stream are not played.
        streambuf_init(s, channels);
        audio_be_set_active_out(s->audiodev, s->voice, true);
        break;
    }
    default:
        return;
    }
    if (s->debug) {
        fprintf(stderr, "usb-audio: set interface %d\n", altset);
    }
    s->altset = altset;
}

void usb_audio_set_interface(USBDevice *dev, int iface, int, int alt_new)
{
    // Interface 0 has a single setting, so there is nothing to switch for it.
    if (iface == 1) {
        usb_audio_set_output_altset(USB_AUDIO(dev), alt_new);
    }
}

// ---------------------------------------------------------------------------
// Control requests

uint32_t volume_channels(USBAudioDevice *s)
{
    // Taken from the device variant, not the current setting, so a "multi" device accepts eight
    // levels even while it plays stereo.
    return s->multi ? 8 : 2;
}

// Answers a GET request into DATA: its length, or -1 to stall.
int usb_audio_get_control(USBAudioDevice *s, int request, int value, int index, uint8_t *data)
{
    // A value of 0x0201 is control 2, the volume, of channel 1, which becomes cn 0. Channel 0, the
    // master, becomes -1 and is refused for volume.
    int cs = value >> 8;
    int cn = (value & 0xff) - 1;
    if (index != ATTRIB_ID_FEATURE) {
        return -1;
    }
    uint16_t v;
    switch (request & 0xff) {
    case CR_GET_CUR:
        // Mute is one flag for the whole device, so the channel number is not looked at.
        if (cs == MUTE_CONTROL) {
            data[0] = s->vol.mute;
            return 1;
        }
        if (cs != VOLUME_CONTROL || cn < 0 || (uint32_t)cn >= volume_channels(s)) {
            return -1;
        }
        // Spreads levels 0 to 255 over 0x8800 steps of 1/256 dB, starting at 0x8000. Level 240
        // gives 0x8000 + 0x8000, which is 0x0000 in 16 bits, or 0 dB; level 255 gives 0x0800.
        // Adding 127 rounds to the nearest step.
        v = (uint16_t)((s->vol.vol[cn] * 0x8800 + 127) / 255 + 0x8000);
        break;
    case CR_GET_MIN:
        if (cs != VOLUME_CONTROL || cn < 0 || (uint32_t)cn >= volume_channels(s)) {
            return -1;
        }
        // In the audio class 0x8000 stands for silence, so the lowest ordinary volume is one above
        // it.
        v = 0x8001;
        break;
    case CR_GET_MAX:
        if (cs != VOLUME_CONTROL || cn < 0 || (uint32_t)cn >= volume_channels(s)) {
            return -1;
        }
        // +8 dB, the value that level 255 converts to.
        v = 0x0800;
        break;
    case CR_GET_RES:
        if (cs != VOLUME_CONTROL || cn < 0 || (uint32_t)cn >= volume_channels(s)) {
            return -1;
        }
        // One level is 0x8800 / 255, about 136.5 steps, and 0x88 is 136.
        v = 0x0088;
        break;
    default:
        return -1;
    }
    data[0] = (uint8_t)v;
    data[1] = (uint8_t)(v >> 8);
    return 2;
}

// Applies a SET request: 0, or -1 to stall.
int usb_audio_set_control(USBAudioDevice *s, int request, int value, int index, int length, uint8_t *data)
{
    int cs = value >> 8;
    int cn = (value & 0xff) - 1;
    // Attempts to set the minimum, maximum or resolution also end here, since
    // usb_audio_handle_control passes them on.
    if (index != ATTRIB_ID_FEATURE || (request & 0xff) != CR_SET_CUR) {
        return -1;
    }
    if (cs == MUTE_CONTROL) {
        if (length < 1) {
            return -1;
        }
        s->vol.mute = data[0] & 1;
    } else if (cs == VOLUME_CONTROL && cn >= 0 && (uint32_t)cn < volume_channels(s)) {
        if (length < 2) {
            return -1;
        }
        uint16_t v = (uint16_t)(data[0] | data[1] << 8);
        // Reverses the conversion of CR_GET_CUR. Subtracting 0x8000 in 16 bits makes the scale
        // start at 0: 0x0000 becomes 32768 and then level 240. Adding 0x4400, half the divisor,
        // rounds to the nearest level.
        uint32_t u = (uint16_t)(v - 0x8000);
        uint32_t vol = (u * 255 + 0x4400) / 0x8800;
        // Values above +8 dB would not fit: 0x7fff comes to 480 and is held at 255.
        s->vol.vol[cn] = (uint8_t)(vol > 255 ? 255 : vol);
        if (s->debug) {
            fprintf(stderr, "usb-audio: cn %d vol %04x\n", cn, v);
        }
    } else {
        return -1;
    }
    if (s->debug) {
        fprintf(stderr, "usb-audio: mute %d", s->vol.mute);
        for (uint32_t i = 0; i < volume_channels(s); i++) {
            fprintf(stderr, ", vol[%u] %3d", i, s->vol.vol[i]);
        }
        fprintf(stderr, "\n");
    }
    audio_be_set_volume_out(s->audiodev, s->voice, &s->vol);
    return 0;
}

// The common descriptor code gets each request first. What it declines is tried as a feature unit
// request, and whatever is left ends in a stall.
void usb_audio_handle_control(USBDevice *dev, USBPacket *p, int request, int value, int index, int length,
                              uint8_t *data)
{
    USBAudioDevice *s = USB_AUDIO(dev);
    if (s->debug) {
        fprintf(stderr,
                "usb-audio: control transaction: request 0x%04x value 0x%04x index 0x%04x length 0x%04x\n",
                request, value, index, length);
    }
    if (usb_desc_handle_control(dev, p, request, value, index, length, data) >= 0) {
        return;
    }
    int ret;
    switch (request) {
    // 0xa1 is a class request to an interface that returns data; 0x21 below is the same kind
    // sending data to the device.
    case 0xa100 | CR_GET_CUR:
    case 0xa100 | CR_GET_MIN:
    case 0xa100 | CR_GET_MAX:
    case 0xa100 | CR_GET_RES:
        ret = usb_audio_get_control(s, request, value, index, data);
        if (ret < 0) {
            if (s->debug) {
                fprintf(stderr, "usb-audio: fail: get control\n");
            }
            goto fail;
        }
        // The guest may ask for fewer bytes than the answer has, and the reported length must not
        // exceed its request.
        p->actual_length = ret < length ? ret : length;
        break;
    case 0x2100 | CR_SET_CUR:
    case 0x2102:
    case 0x2103:
    case 0x2104:
        ret = usb_audio_set_control(s, request, value, index, length, data);
        if (ret < 0) {
            if (s->debug) {
                fprintf(stderr, "usb-audio: fail: set control\n");
            }
            goto fail;
        }
        break;
    default:
    // Refused class requests jump here, so they share the log line and the stall with unknown
    // requests.
    fail:
        if (s->debug) {
            fprintf(stderr,
                    "usb-audio: failed control transaction: request 0x%04x value 0x%04x index 0x%04x length "
                    "0x%04x\n",
                    request, value, index, length);
        }
        p->status = USB_RET_STALL;
        break;
    }
}

void usb_audio_handle_data(USBDevice *dev, USBPacket *p)
{
    USBAudioDevice *s = USB_AUDIO(dev);
    if (p->pid == USB_TOKEN_OUT && p->ep->nr == 1) {
        // No stream is selected, so there is no format to read the packet in.
        if (s->altset == 0) {
            p->status = USB_RET_STALL;
            return;
        }
        size_t want = usb_packet_size(p);
        // A refused packet is dropped without an error status, as isochronous transfers are not
        // repeated. The message covers a packet of the wrong size as well as a full ring.
        if (streambuf_put(s, p, s->channels) == 0 && s->debug > 1) {
            fprintf(stderr, "usb-audio: output overrun (%zd bytes)\n", (ssize_t)want);
        }
        return;
    }
    p->status = USB_RET_STALL;
    if (s->debug) {
        fprintf(stderr, "usb-audio: failed data transaction: pid 0x%x ep 0x%x len 0x%zx\n", p->pid, p->ep->nr,
                (size_t)usb_packet_size(p));
    }
}

void usb_audio_handle_reset(USBDevice *dev)
{
    USBAudioDevice *s = USB_AUDIO(dev);
    if (s->debug) {
        fprintf(stderr, "usb-audio: reset\n");
    }
    // Stops playback. Audio left in the ring stays there until the next streaming setting clears
    // it.
    usb_audio_set_output_altset(s, 0);
}

void usb_audio_realize(USBDevice *dev, Error **errp)
{
    USBAudioDevice *s = USB_AUDIO(dev);
    if (!audio_be_check(&s->audiodev, errp)) {
        return;
    }
    // Must come before the two calls below, which read the tables through the device.
    dev->usb_desc = s->multi ? &desc_audio_multi : &desc_audio_stereo;
    usb_desc_create_serial(dev);
    usb_desc_init(dev);
    s->vol.mute = false;
    for (uint32_t i = 0; i < volume_channels(s); i++) {
        s->vol.vol[i] = 240;  // 0 dB
    }
    s->altset = 0;
    // Comes after the levels are set, because it passes them to the back end. Opening for stereo
    // means that setting 1 needs no reopening at first.
    usb_audio_reinit(s, 2);
}

void usb_audio_unrealize(USBDevice *dev)
{
    USBAudioDevice *s = USB_AUDIO(dev);
    if (s->debug) {
        fprintf(stderr, "usb-audio: destroy\n");
    }
    // The voice is stopped and closed before the ring is freed, because its callback reads from
    // the ring.
    usb_audio_set_output_altset(s, 0);
    audio_be_close_out(s->audiodev, s->voice);
    s->voice = nullptr;
    g_free(s->data);
    s->data = nullptr;
}

const SavedStateField usb_audio_fields[] = {vmstate_end_of_fields()};
// Neither the ring nor the stream state is saved, so the device is marked as not migratable and
// its field list is empty.
const SavedStateDescription vmstate_usb_audio = {
    .name = "usb-audio",
    .not_migratable = true,
    .version_id = 0,
    .minimum_version_id = 0,
    .fields = usb_audio_fields,
};

// "buffer" goes to buffer_user, because usb_audio_reinit recomputes the buffer field each time it
// runs.
const DeviceProperty usb_audio_properties[] = {
    DEFINE_PROP_AUDIODEV("audiodev", USBAudioDevice, audiodev),
    DEFINE_PROP_UINT32("debug", USBAudioDevice, debug, 0),
    DEFINE_PROP_UINT32("buffer", USBAudioDevice, buffer_user, 0),
    DEFINE_PROP_BOOL("multi", USBAudioDevice, multi, false),
};

void usb_audio_class_init(ObjectClass *klass, void *)
{
    DeviceClass *dc = DEVICE_CLASS(klass);
    USBDeviceClass *uc = USB_DEVICE_CLASS(klass);
    dc->vmsd = &vmstate_usb_audio;
    device_class_set_props(dc, usb_audio_properties);
    dc->categories |= 1ULL << DEVICE_CATEGORY_SOUND;
    uc->product_desc = "YAVO USB Audio Interface";
    uc->realize = usb_audio_realize;
    uc->unrealize = usb_audio_unrealize;
    uc->handle_reset = usb_audio_handle_reset;
    uc->handle_control = usb_audio_handle_control;
    uc->handle_data = usb_audio_handle_data;
    // Tells the device about a new alternate setting, on which starting and stopping the voice
    // depends.
    uc->set_interface = usb_audio_set_interface;
}

// instance_size covers the whole USBAudioDevice, so the audio state is allocated together with the
// USB part.
const TypeDescriptor usb_audio_info = {
    .name = TYPE_USB_AUDIO,
    .parent = TYPE_USB_DEVICE,
    .instance_size = sizeof(USBAudioDevice),
    .class_init = usb_audio_class_init,
};

void usb_audio_register_types(void)
{
    type_register_static(&usb_audio_info);
}

}  // namespace

type_init(usb_audio_register_types)
