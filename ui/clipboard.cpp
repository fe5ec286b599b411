// The clipboard registry (see clipboard.h). Peers hear of every new offer
// while the machine runs; offers made while it is stopped, and a serial
// reset asked for then, reach them when it runs again.
#include "ui/clipboard.h"

#include <assert.h>
#include <string.h>

#include <glib.h>

#include "system/runstate.h"
#include "ui/trace-events.h"

namespace {

// Holds one reference-counted offer per selection in cbinfo and tells peers of changes through
// this list. Offers enter the registry through yavo_clipboard_update, which release and set_data
// also use. Data can be supplied late: a request marks the slot and calls the owner, which answers
// with yavo_clipboard_set_data. The globals have no lock of their own, so calls must be serialised
// by the callers.
NotifierList clipboard_notifiers = NOTIFIER_LIST_INITIALIZER(clipboard_notifiers);
// Each non-null entry holds one reference. An entry is null until the first offer; after a release
// it holds an empty offer without an owner.
YavoClipboardInfo *cbinfo[YAVO_CLIPBOARD_SELECTION__COUNT];
// Set by the first peer registration, so that the handler is added once however many peers follow.
VMChangeStateEntry *cb_change_state_entry;
bool cb_reset_serial_on_resume;

// A suspended machine counts as running here, so its peers go on hearing of offers.
bool machine_runs() { return runstate_is_running() || runstate_check(RUN_STATE_SUSPENDED); }

void clipboard_change_state(void *, bool running, RunState)
{
    if (!running) {
        return;
    }
    // The flag is cleared before the call because the reset sets it again if the machine still
    // does not count as running. Resetting comes before the loop so that peers get the offers with
    // serial 0.
    if (cb_reset_serial_on_resume) {
        cb_reset_serial_on_resume = false;
        yavo_clipboard_reset_serial();
    }
    for (int i = 0; i < YAVO_CLIPBOARD_SELECTION__COUNT; i++) {
        if (cbinfo[i]) {
            yavo_clipboard_update(cbinfo[i]);
        }
    }
}

// Replaces the offer of SELECTION that PEER owns by an empty one.
void release_owned(YavoClipboardPeer *peer, int selection)
{
    YavoClipboardInfo *info = cbinfo[selection];
    if (info && info->owner == peer) {
        YavoClipboardInfo *empty = yavo_clipboard_info_new(nullptr, (YavoClipboardSelection)selection);
        yavo_clipboard_update(empty);
        // The new offer starts with one reference and the update adds the registry's; dropping
        // ours leaves that one.
        yavo_clipboard_info_unref(empty);
    }
}

}  // namespace

void yavo_clipboard_peer_register(YavoClipboardPeer *peer)
{
    if (!cb_change_state_entry) {
        cb_change_state_entry = yavo_add_vm_change_state_handler(clipboard_change_state, nullptr);
    }
    notifier_list_add(&clipboard_notifiers, &peer->notifier);
}

void yavo_clipboard_peer_unregister(YavoClipboardPeer *peer)
{
    // Offers are released while the peer is still listed, so it hears of its own releases, and no
    // registry entry keeps it as owner.
    for (int i = 0; i < YAVO_CLIPBOARD_SELECTION__COUNT; i++) {
        release_owned(peer, i);
    }
    notifier_remove(&peer->notifier);
}

bool yavo_clipboard_peer_owns(YavoClipboardPeer *peer, YavoClipboardSelection selection)
{
    assert(selection < YAVO_CLIPBOARD_SELECTION__COUNT);
    YavoClipboardInfo *info = yavo_clipboard_info(selection);
    return info && info->owner == peer;
}

void yavo_clipboard_peer_release(YavoClipboardPeer *peer, YavoClipboardSelection selection)
{
    assert(selection < YAVO_CLIPBOARD_SELECTION__COUNT);
    release_owned(peer, selection);
}

YavoClipboardInfo *yavo_clipboard_info(YavoClipboardSelection selection)
{
    assert(selection < YAVO_CLIPBOARD_SELECTION__COUNT);
    return cbinfo[selection];
}

// Without a serial on both sides there is nothing to compare and the offer is accepted. Against a
// current serial of 4, a client passes with 4, while the other side needs at least 5.
bool yavo_clipboard_check_serial(YavoClipboardInfo *info, bool client)
{
    YavoClipboardInfo *current = cbinfo[info->selection];
    if (!info->has_serial || !current || !current->has_serial) {
        trace_clipboard_check_serial(-1, -1, true);
        return true;
    }
    bool ok = client ? info->serial >= current->serial : info->serial > current->serial;
    trace_clipboard_check_serial((int)current->serial, (int)info->serial, ok);
    return ok;
}

YavoClipboardInfo *yavo_clipboard_info_new(YavoClipboardPeer *owner, YavoClipboardSelection selection)
{
    YavoClipboardInfo *info = g_new0(YavoClipboardInfo, 1);
    info->owner = owner;
    info->selection = selection;
    info->refcount = 1;
    return info;
}

YavoClipboardInfo *yavo_clipboard_info_ref(YavoClipboardInfo *info)
{
    info->refcount++;
    return info;
}

// Null is accepted, which lets an update replace an entry that was never set. The owner is only
// borrowed and is not freed.
void yavo_clipboard_info_unref(YavoClipboardInfo *info)
{
    if (!info) {
        return;
    }
    if (--info->refcount > 0) {
        return;
    }
    for (int type = 0; type < YAVO_CLIPBOARD_TYPE__COUNT; type++) {
        g_free(info->types[type].data);
    }
    g_free(info);
}

void yavo_clipboard_update(YavoClipboardInfo *info)
{
    assert(info->selection < YAVO_CLIPBOARD_SELECTION__COUNT);
    // Data announced but not held must be obtainable from its owner.
    if (info->types[YAVO_CLIPBOARD_TYPE_TEXT].available && !info->types[YAVO_CLIPBOARD_TYPE_TEXT].data) {
        assert(info->owner && info->owner->request);
    }
    // Peers are told before the entry changes: during the callback yavo_clipboard_info still
    // returns the old offer and the new one is in the notification.
    if (machine_runs()) {
        YavoClipboardNotify notify = {YAVO_CLIPBOARD_UPDATE_INFO, info};
        notifier_list_notify(&clipboard_notifiers, &notify);
    }
    // Announcing the stored offer again must skip this step, since dropping the registry's
    // reference first could free the very offer being stored.
    if (cbinfo[info->selection] != info) {
        yavo_clipboard_info_unref(cbinfo[info->selection]);
        cbinfo[info->selection] = yavo_clipboard_info_ref(info);
    }
}

void yavo_clipboard_reset_serial(void)
{
    trace_clipboard_reset_serial();
    for (int i = 0; i < YAVO_CLIPBOARD_SELECTION__COUNT; i++) {
        if (cbinfo[i]) {
            cbinfo[i]->serial = 0;
        }
    }
    // The stored serials are already 0; only the notice to the peers waits for the resume.
    if (!machine_runs()) {
        cb_reset_serial_on_resume = true;
        return;
    }
    YavoClipboardNotify notify = {YAVO_CLIPBOARD_RESET_SERIAL, nullptr};
    notifier_list_notify(&clipboard_notifiers, &notify);
}

void yavo_clipboard_request(YavoClipboardInfo *info, YavoClipboardType type)
{
    auto &slot = info->types[type];
    if (slot.data || slot.requested || !slot.available || !info->owner) {
        return;
    }
    assert(info->owner->request);
    // Set before the call, as the owner may answer from inside it. Nothing here clears it, so the
    // owner is asked once per type of an offer.
    slot.requested = true;
    info->owner->request(info, type);
}

void yavo_clipboard_set_data(YavoClipboardPeer *peer, YavoClipboardInfo *info, YavoClipboardType type,
                             uint32_t size, const void *data, bool update)
{
    if (!info || info->owner != peer) {
        return;
    }
    auto &slot = info->types[type];
    // The old buffer goes before the copy is made, so data must not point into it. Size 0
    // withdraws the type: no data and not available.
    g_free(slot.data);
    slot.data = size ? g_memdup2(data, size) : nullptr;
    slot.size = size;
    slot.available = size > 0;
    if (update) {
        yavo_clipboard_update(info);
    }
}
