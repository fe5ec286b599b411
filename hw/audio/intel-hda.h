// The HD Audio codec bus: the abstract codec type "hda-codec" on the bus
// "HDA" that the controller ("intel-hda", "ich9-intel-hda") owns. Codecs
// answer verbs through hda_codec_response and move stream bytes through
// hda_codec_xfer; the controller tells them when a stream starts or stops.
#pragma once

#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_HDA_CODEC_DEVICE "hda-codec"
#define TYPE_HDA_BUS "HDA"

typedef struct HdaCodecBus HdaCodecBus;
typedef struct HdaCodecDevice HdaCodecDevice;

typedef void (*hda_codec_response_func)(HdaCodecDevice *dev, bool solicited, uint32_t response);
typedef bool (*hda_codec_xfer_func)(HdaCodecDevice *dev, uint32_t stnr, bool output, uint8_t *buf, uint32_t len);

struct HdaCodecBus {
    BusState bus;
    uint32_t next_cad;
    hda_codec_response_func response;
    hda_codec_xfer_func xfer;
};

struct HdaCodecDevice {
    DeviceState ydev;
    uint32_t cad;
};

typedef struct HdaCodecDeviceClass {
    DeviceClass parent_class;
    void (*init)(HdaCodecDevice *dev, Error **errp);
    void (*exit)(HdaCodecDevice *dev);
    void (*command)(HdaCodecDevice *dev, uint32_t nid, uint32_t data);
    void (*stream)(HdaCodecDevice *dev, uint32_t stnr, bool running, bool output);
} HdaCodecDeviceClass;

#define HDA_CODEC_DEVICE(obj) OBJECT_CHECK(HdaCodecDevice, (obj), TYPE_HDA_CODEC_DEVICE)
#define HDA_CODEC_DEVICE_CLASS(klass) OBJECT_CLASS_CHECK(HdaCodecDeviceClass, (klass), TYPE_HDA_CODEC_DEVICE)
#define HDA_CODEC_DEVICE_GET_CLASS(obj) OBJECT_GET_CLASS(HdaCodecDeviceClass, (obj), TYPE_HDA_CODEC_DEVICE)
#define HDA_BUS(obj) OBJECT_CHECK(HdaCodecBus, (obj), TYPE_HDA_BUS)

void hda_codec_bus_init(DeviceState *dev, HdaCodecBus *bus, size_t bus_size, hda_codec_response_func response,
                        hda_codec_xfer_func xfer);
HdaCodecDevice *hda_codec_find(HdaCodecBus *bus, uint32_t cad);
void hda_codec_response(HdaCodecDevice *dev, bool solicited, uint32_t response);
bool hda_codec_xfer(HdaCodecDevice *dev, uint32_t stnr, bool output, uint8_t *buf, uint32_t len);
