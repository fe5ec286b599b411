// The USB side of a FIDO U2F security key: "u2f-key" is an abstract HID
// device with one 64-byte input and one 64-byte output report. A key model
// derives from it: OUT packets reach its recv_from_guest; the packets it
// passes to u2f_send_to_guest wait (at most 32) for the guest's
// interrupt-IN polls. Everything runs under the big lock.
#pragma once

#include <stdint.h>

#include "hw/usb/usb.h"

#define TYPE_U2F_KEY "u2f-key"
#define U2FHID_PACKET_SIZE 64
#define U2FHID_PENDING_IN_NUM 32

typedef struct U2FKeyState {
    USBDevice dev;
    USBEndpoint *ep;
    uint8_t idle;
    uint8_t pending_in[U2FHID_PENDING_IN_NUM][U2FHID_PACKET_SIZE];
    uint8_t pending_in_start;
    uint8_t pending_in_end;
    uint8_t pending_in_num;
} U2FKeyState;

typedef struct U2FKeyClass {
    USBDeviceClass parent_class;
    void (*recv_from_guest)(U2FKeyState *key, const uint8_t packet[U2FHID_PACKET_SIZE]);
    void (*realize)(U2FKeyState *key, Error **errp);
    void (*unrealize)(U2FKeyState *key);
} U2FKeyClass;

YOM_DECLARE_CHECKERS(U2FKeyState, U2FKeyClass, U2F_KEY, TYPE_U2F_KEY)

void u2f_send_to_guest(U2FKeyState *key, const uint8_t packet[U2FHID_PACKET_SIZE]);
