// Builders of the constant descriptor tables device models declare: an
// endpoint, an interface setting and a configuration, each from the
// values that differ between devices (everything else zero).
#pragma once

#include "hw/usb/usb.h"

constexpr USBDescEndpoint usb_desc_endpoint(uint8_t addr, uint8_t attrs, uint16_t mps, uint8_t interval = 0,
                                            uint8_t burst = 0, uint8_t attrs_super = 0,
                                            const uint8_t *extra = nullptr)
{
    USBDescEndpoint e = {};
    e.bEndpointAddress = addr;
    e.bmAttributes = attrs;
    e.wMaxPacketSize = mps;
    e.bInterval = interval;
    e.bMaxBurst = burst;
    e.bmAttributes_super = attrs_super;
    e.extra = extra;
    return e;
}

constexpr USBDescIface usb_desc_iface(uint8_t nr, uint8_t alt, uint8_t neps, uint8_t cls, uint8_t sub, uint8_t proto,
                                      const USBDescEndpoint *eps, uint8_t istr = 0, uint8_t ndesc = 0,
                                      const USBDescOther *descs = nullptr)
{
    USBDescIface i = {};
    i.bInterfaceNumber = nr;
    i.bAlternateSetting = alt;
    i.bNumEndpoints = neps;
    i.bInterfaceClass = cls;
    i.bInterfaceSubClass = sub;
    i.bInterfaceProtocol = proto;
    i.iInterface = istr;
    i.ndesc = ndesc;
    i.descs = descs;
    i.eps = eps;
    return i;
}

// NUM_IFACES is what the configuration announces; NIF settings stand in IFS.
constexpr USBDescConfig usb_desc_config(uint8_t num_ifaces, uint8_t value, uint8_t istr, uint8_t attrs,
                                        uint8_t max_power, uint8_t nif, const USBDescIface *ifs)
{
    USBDescConfig c = {};
    c.bNumInterfaces = num_ifaces;
    c.bConfigurationValue = value;
    c.iConfiguration = istr;
    c.bmAttributes = attrs;
    c.bMaxPower = max_power;
    c.nif = nif;
    c.ifs = ifs;
    return c;
}
