// The card side of the "usb-ccid" smart-card reader: a card is a device on
// the reader's "ccid-bus" derived from the abstract "ccid-card". The reader
// hands the guest's APDUs to the card's apdu_from_guest; the card answers
// through the functions below, under the big lock.
#pragma once

#include <stdint.h>

#include "hw/core/ydev.h"

#define TYPE_CCID_CARD "ccid-card"
#define TYPE_CCID_BUS "ccid-bus"
#define TYPE_USB_CCID_DEV "usb-ccid"

typedef struct CCIDCardState {
    DeviceState ydev;
    uint32_t slot;
} CCIDCardState;

typedef struct CCIDCardClass {
    DeviceClass parent_class;
    // The card's answer to reset; LEN receives its length.
    const uint8_t *(*get_atr)(CCIDCardState *card, uint32_t *len);
    void (*apdu_from_guest)(CCIDCardState *card, const uint8_t *apdu, uint32_t len);
    void (*realize)(CCIDCardState *card, Error **errp);
    void (*unrealize)(CCIDCardState *card);
} CCIDCardClass;

YOM_DECLARE_CHECKERS(CCIDCardState, CCIDCardClass, CCID_CARD, TYPE_CCID_CARD)

void ccid_card_send_apdu_to_guest(CCIDCardState *card, const uint8_t *apdu, uint32_t len);
void ccid_card_card_removed(CCIDCardState *card);
void ccid_card_card_inserted(CCIDCardState *card);
void ccid_card_card_error(CCIDCardState *card, uint64_t error);
void ccid_card_ccid_attach(CCIDCardState *card);
void ccid_card_ccid_detach(CCIDCardState *card);
