// Test support: a USB bus of this process with two root ports and no
// controller, and packets sent straight to a device on it. For device
// types that only tests can make (key and card models derived from the
// abstract bases); devices the engine can make are tested through a
// controller instead.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "hw/core/test-machine-tree.h"
#include "hw/usb/usb.h"
#include "util/bql.h"
#include "util/error.h"
#include "util/module.h"

struct TestUsbBus {
    USBBus bus;
    USBPort ports[2];
};

inline void test_usb_port_nop(USBPort *) {}
inline void test_usb_port_child_detach(USBPort *, USBDevice *) {}
inline void test_usb_port_complete(USBPort *, USBPacket *) {}

inline const USBPortOps test_usb_port_ops = {
    .attach = test_usb_port_nop,
    .detach = test_usb_port_nop,
    .child_detach = test_usb_port_child_detach,
    .wakeup = test_usb_port_nop,
    .complete = test_usb_port_complete,
};

// The process's test bus (call with the big lock held).
inline USBBus *test_usb_bus(void)
{
    static TestUsbBus *b;
    if (!b) {
        module_call_init(MODULE_INIT_YOM);
        test_machine_tree();
        // The bus hangs off a bare device standing for the controller.
        static const TypeDescriptor host_type = {
            .name = "t-usb-host",
            .parent = TYPE_DEVICE,
            .instance_size = sizeof(DeviceState),
        };
        type_register_static(&host_type);
        DeviceState *host = ydev_new("t-usb-host");
        object_property_add_child(test_machine_tree(), "t-usb-host", OBJECT(host));
        b = new TestUsbBus();
        usb_bus_new(&b->bus, sizeof(b->bus), nullptr, host);
        for (int i = 0; i < 2; i++) {
            usb_register_port(&b->bus, &b->ports[i], nullptr, i, &test_usb_port_ops,
                              USB_SPEED_MASK_LOW | USB_SPEED_MASK_FULL | USB_SPEED_MASK_HIGH);
        }
    }
    return &b->bus;
}

// Makes a device of TYPE on the test bus and resets it: null and ERRP set
// when it cannot be made.
inline USBDevice *test_usb_device_new(const char *type, Error **errp)
{
    DeviceState *d = ydev_new(type);
    if (!ydev_realize_and_unref(d, &test_usb_bus()->ybus, errp)) {
        return nullptr;
    }
    USBDevice *dev = USB_DEVICE(d);
    usb_device_reset(dev);
    return dev;
}

struct TestUsbResult {
    int status;
    std::vector<uint8_t> data;  // IN: what came; OUT: what was sent
};

// One packet of PID to endpoint EP of DEV with room for LEN bytes (IN) or
// carrying OUT_DATA (OUT); PARAMETER: a whole control request in one
// packet (the setup bytes).
inline TestUsbResult test_usb_packet(USBDevice *dev, int pid, int ep, size_t len,
                                     const std::vector<uint8_t> &out_data = {}, uint64_t parameter = 0)
{
    static uint64_t id;
    std::vector<uint8_t> buf = pid == USB_TOKEN_IN ? std::vector<uint8_t>(len) : out_data;
    USBPacket p;
    usb_packet_init(&p);
    usb_packet_setup(&p, pid, usb_ep_get(dev, pid, ep), 0, ++id, false, false);
    p.parameter = parameter;
    if (!buf.empty()) {
        usb_packet_addbuf(&p, buf.data(), buf.size());
    }
    usb_handle_packet(dev, &p);
    TestUsbResult r = {p.status, {}};
    if (pid == USB_TOKEN_IN && p.status == USB_RET_SUCCESS) {
        r.data.assign(buf.begin(), buf.begin() + p.actual_length);
    }
    usb_packet_cleanup(&p);
    return r;
}

// A control request in one packet: the data of an IN request.
inline TestUsbResult test_usb_control(USBDevice *dev, uint8_t request_type, uint8_t request, uint16_t value,
                                      uint16_t index, uint16_t length, const std::vector<uint8_t> &out = {})
{
    uint64_t setup = request_type | (uint64_t)request << 8 | (uint64_t)value << 16 | (uint64_t)index << 32 |
                     (uint64_t)length << 48;
    bool in = request_type & USB_DIR_IN;
    return test_usb_packet(dev, in ? USB_TOKEN_IN : USB_TOKEN_OUT, 0, length, out, setup);
}
