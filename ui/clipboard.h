// The clipboard registry: three selections shared between clipboard peers
// (a remote-display server, a guest agent); each holds the current offer
// with its owner, a serial and the data per type. No peer registers in
// this engine, so the registry stays empty.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/notify.h"

typedef enum YavoClipboardType {
    YAVO_CLIPBOARD_TYPE_TEXT,
    YAVO_CLIPBOARD_TYPE__COUNT,
} YavoClipboardType;

typedef enum YavoClipboardSelection {
    YAVO_CLIPBOARD_SELECTION_CLIPBOARD,
    YAVO_CLIPBOARD_SELECTION_PRIMARY,
    YAVO_CLIPBOARD_SELECTION_SECONDARY,
    YAVO_CLIPBOARD_SELECTION__COUNT,
} YavoClipboardSelection;

typedef struct YavoClipboardInfo YavoClipboardInfo;

typedef struct YavoClipboardPeer {
    const char *name;
    Notifier notifier;  // receives YavoClipboardNotify
    void (*request)(YavoClipboardInfo *info, YavoClipboardType type);
} YavoClipboardPeer;

struct YavoClipboardInfo {
    uint32_t refcount;
    YavoClipboardPeer *owner;
    YavoClipboardSelection selection;
    bool has_serial;
    uint32_t serial;
    struct {
        bool available;
        bool requested;
        size_t size;
        void *data;
    } types[YAVO_CLIPBOARD_TYPE__COUNT];
};

typedef enum YavoClipboardNotifyType {
    YAVO_CLIPBOARD_UPDATE_INFO,
    YAVO_CLIPBOARD_RESET_SERIAL,
} YavoClipboardNotifyType;

typedef struct YavoClipboardNotify {
    YavoClipboardNotifyType type;
    YavoClipboardInfo *info;  // for an update
} YavoClipboardNotify;

void yavo_clipboard_peer_register(YavoClipboardPeer *peer);
void yavo_clipboard_peer_unregister(YavoClipboardPeer *peer);
bool yavo_clipboard_peer_owns(YavoClipboardPeer *peer, YavoClipboardSelection selection);
void yavo_clipboard_peer_release(YavoClipboardPeer *peer, YavoClipboardSelection selection);
YavoClipboardInfo *yavo_clipboard_info(YavoClipboardSelection selection);
bool yavo_clipboard_check_serial(YavoClipboardInfo *info, bool client);
YavoClipboardInfo *yavo_clipboard_info_new(YavoClipboardPeer *owner, YavoClipboardSelection selection);
YavoClipboardInfo *yavo_clipboard_info_ref(YavoClipboardInfo *info);
void yavo_clipboard_info_unref(YavoClipboardInfo *info);
void yavo_clipboard_update(YavoClipboardInfo *info);
void yavo_clipboard_reset_serial(void);
void yavo_clipboard_request(YavoClipboardInfo *info, YavoClipboardType type);
void yavo_clipboard_set_data(YavoClipboardPeer *peer, YavoClipboardInfo *info, YavoClipboardType type,
                             uint32_t size, const void *data, bool update);
