// The human monitor's "info virtio*" commands: the virtio status queries
// of virtio-ymp.cpp printed as text. A query error prints only the error.
#include <inttypes.h>

#include <glib.h>

#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"
#include "yapi/yapi-commands-virtio.h"
#include "yobject/yobject.h"

// Answers five monitor commands by turning the structures returned by the virtio query functions
// into text. The handlers follow one course: call the query that matches the command, stop if it
// reported an error, print the result field by field, then release it with the yapi_free function
// of its type. They share no state; what they have in common is the formatting helpers for
// booleans, string lists and feature sets. The handlers are reached by command name once
// virtio_hmp_register has run, which type_init arranges.
static const char *yes_no(bool b) { return b ? "true" : "false"; }

// Writes one tab-indented string per line and puts ",\n" between entries but nothing after the
// last, so the caller ends the line itself. A null list prints nothing, and the caller's newline
// then shows as an empty line.
static void print_str_list(Monitor *mon, const strList *l)
{
    for (; l; l = l->next) {
        monitor_printf(mon, "\t%s", l->value);
        if (l->next) monitor_printf(mon, ",\n");
    }
}

// Prints the transport feature names first, then the device feature names if the query supplied
// them, then the bits it could not name. The status command calls this for guest, host and backend
// features and again for the two vhost sets, so a layout change here shows in all five places.
static void hmp_virtio_dump_features(Monitor *mon, const VirtioDeviceFeatures *f)
{
    print_str_list(mon, f->transports);
    monitor_printf(mon, "\n");
    // The has_ flag decides whether the list is shown. Without it not even the closing newline is
    // printed, so an absent list leaves no empty line, unlike a present but empty one.
    if (f->has_dev_features) {
        print_str_list(mon, f->dev_features);
        monitor_printf(mon, "\n");
    }
    if (f->has_unknown_dev_features) {
        // The two 64-bit halves form one 128-bit hex number with unknown_dev_features2 in front as
        // the high half. With unknown_dev_features2 = 1 and unknown_dev_features = 0 the output is
        // 0x, fifteen zeros, a 1 and sixteen zeros, which is bit 64. Both halves need the full
        // %016llx padding, or the digits would shift.
        monitor_printf(mon, "  unknown-features(0x%016llx%016llx)\n",
                       (unsigned long long)f->unknown_dev_features2, (unsigned long long)f->unknown_dev_features);
    }
}

static void hmp_virtio_query(Monitor *mon, const YDict *args)
{
    (void)args;
    Error *err = nullptr;
    VirtioInfoList *list = ymp_x_query_virtio(&err);
    // The result is touched only after this test: when an error was reported the handler returns
    // without printing or freeing the list.
    if (hmp_handle_error(mon, err)) return;
    // The walk uses its own pointer so that list still names the head when the whole chain is
    // freed below. With no virtio devices the loop body never runs and the command prints nothing.
    for (VirtioInfoList *l = list; l; l = l->next) {
        monitor_printf(mon, "%s [%s]\n", l->value->path, l->value->name);
    }
    yapi_free_VirtioInfoList(list);
}

// Prints the general device state first and the vhost part last, because the latter exists for
// some devices only. The column padding is written into the format strings, so a new field with a
// longer name means realigning the others.
static void hmp_virtio_status(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *path = ydict_get_str(args, "path");
    VirtioStatus *s = ymp_x_query_virtio_status(path, &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "%s:\n", path);
    // The vhost_dev pointer doubles as the flag for a vhost backend: here it selects the "(vhost)"
    // suffix, and further down it guards the whole VHost section.
    monitor_printf(mon, "  device_name:             %s %s\n", s->name, s->vhost_dev ? "(vhost)" : "");
    monitor_printf(mon, "  device_id:               %d\n", s->device_id);
    monitor_printf(mon, "  vhost_started:           %s\n", yes_no(s->vhost_started));
    monitor_printf(mon, "  bus_name:                %s\n", s->bus_name);
    monitor_printf(mon, "  broken:                  %s\n", yes_no(s->broken));
    monitor_printf(mon, "  disabled:                %s\n", yes_no(s->disabled));
    monitor_printf(mon, "  disable_legacy_check:    %s\n", yes_no(s->disable_legacy_check));
    monitor_printf(mon, "  started:                 %s\n", yes_no(s->started));
    monitor_printf(mon, "  use_started:             %s\n", yes_no(s->use_started));
    monitor_printf(mon, "  start_on_kick:           %s\n", yes_no(s->start_on_kick));
    monitor_printf(mon, "  use_guest_notifier_mask: %s\n", yes_no(s->use_guest_notifier_mask));
    monitor_printf(mon, "  vm_running:              %s\n", yes_no(s->vm_running));
    monitor_printf(mon, "  num_vqs:                 %lld\n", (long long)s->num_vqs);
    monitor_printf(mon, "  queue_sel:               %d\n", s->queue_sel);
    monitor_printf(mon, "  isr:                     %d\n", s->isr);
    monitor_printf(mon, "  endianness:              %s\n", s->device_endian);
    monitor_printf(mon, "  status:\n");
    // The names come without a final newline, so the next call supplies it before the optional
    // line with unnamed status bits.
    print_str_list(mon, s->status->statuses);
    monitor_printf(mon, "\n");
    if (s->status->has_unknown_statuses) {
        monitor_printf(mon, "  unknown-statuses(0x%016x)\n", s->status->unknown_statuses);
    }
    monitor_printf(mon, "  Guest features:\n");
    hmp_virtio_dump_features(mon, s->guest_features);
    monitor_printf(mon, "  Host features:\n");
    hmp_virtio_dump_features(mon, s->host_features);
    monitor_printf(mon, "  Backend features:\n");
    hmp_virtio_dump_features(mon, s->backend_features);
    if (s->vhost_dev) {
        // From here v points into s and is not owned separately, so it needs no free of its own
        // and must not be used after s is released.
        VhostStatus *v = s->vhost_dev;
        monitor_printf(mon, "  VHost:\n");
        monitor_printf(mon, "    nvqs:           %d\n", v->nvqs);
        monitor_printf(mon, "    vq_index:       %lld\n", (long long)v->vq_index);
        monitor_printf(mon, "    max_queues:     %lld\n", (long long)v->max_queues);
        monitor_printf(mon, "    n_mem_sections: %lld\n", (long long)v->n_mem_sections);
        monitor_printf(mon, "    n_tmp_sections: %lld\n", (long long)v->n_tmp_sections);
        monitor_printf(mon, "    backend_cap:    %lld\n", (long long)v->backend_cap);
        monitor_printf(mon, "    log_enabled:    %s\n", yes_no(v->log_enabled));
        monitor_printf(mon, "    log_size:       %lld\n", (long long)v->log_size);
        monitor_printf(mon, "    Features:\n");
        hmp_virtio_dump_features(mon, v->features);
        monitor_printf(mon, "    Acked features:\n");
        hmp_virtio_dump_features(mon, v->acked_features);
        monitor_printf(mon, "    Protocol features:\n");
        print_str_list(mon, v->protocol_features->protocols);
        monitor_printf(mon, "\n");
        if (v->protocol_features->has_unknown_protocols) {
            monitor_printf(mon, "  unknown-protocols(0x%016llx)\n",
                           (unsigned long long)v->protocol_features->unknown_protocols);
        }
    }
    // This has to stay the last step, since the names, lists and feature sets printed above are
    // all reached through s.
    yapi_free_VirtioStatus(s);
}

static void hmp_virtio_queue_status(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *path = ydict_get_str(args, "path");
    VirtQueueStatus *s = ymp_x_query_virtio_queue_status(path, (uint16_t)ydict_get_int(args, "queue"), &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "%s:\n", path);
    monitor_printf(mon, "  device_name:          %s\n", s->name);
    monitor_printf(mon, "  queue_index:          %d\n", s->queue_index);
    monitor_printf(mon, "  inuse:                %d\n", s->inuse);
    monitor_printf(mon, "  used_idx:             %d\n", s->used_idx);
    monitor_printf(mon, "  signalled_used:       %d\n", s->signalled_used);
    monitor_printf(mon, "  signalled_used_valid: %s\n", yes_no(s->signalled_used_valid));
    // The two avail indices are optional in the query result. Their lines are left out when the
    // has_ flag is unset, so that a missing value is not mistaken for index 0.
    if (s->has_last_avail_idx) monitor_printf(mon, "  last_avail_idx:       %d\n", s->last_avail_idx);
    if (s->has_shadow_avail_idx) monitor_printf(mon, "  shadow_avail_idx:     %d\n", s->shadow_avail_idx);
    monitor_printf(mon, "  VRing:\n");
    monitor_printf(mon, "    num:          %d\n", s->vring_num);
    monitor_printf(mon, "    num_default:  %d\n", s->vring_num_default);
    monitor_printf(mon, "    align:        %d\n", s->vring_align);
    monitor_printf(mon, "    desc:         0x%016llx\n", (unsigned long long)s->vring_desc);
    monitor_printf(mon, "    avail:        0x%016llx\n", (unsigned long long)s->vring_avail);
    monitor_printf(mon, "    used:         0x%016llx\n", (unsigned long long)s->vring_used);
    yapi_free_VirtQueueStatus(s);
}

// Shows the vhost view of one queue, with ring addresses and sizes as the vhost query reports
// them. The "(vhost)" suffix is fixed text here, whereas the status command derives it from the
// result.
static void hmp_vhost_queue_status(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *path = ydict_get_str(args, "path");
    VirtVhostQueueStatus *s =
        ymp_x_query_virtio_vhost_queue_status(path, (uint16_t)ydict_get_int(args, "queue"), &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "%s:\n", path);
    monitor_printf(mon, "  device_name:          %s (vhost)\n", s->name);
    monitor_printf(mon, "  kick:                 %lld\n", (long long)s->kick);
    monitor_printf(mon, "  call:                 %lld\n", (long long)s->call);
    monitor_printf(mon, "  VRing:\n");
    monitor_printf(mon, "    num:         %lld\n", (long long)s->num);
    monitor_printf(mon, "    desc_phys:   0x%016llx\n", (unsigned long long)s->desc_phys);
    monitor_printf(mon, "    desc_size:   %d\n", s->desc_size);
    monitor_printf(mon, "    avail_phys:  0x%016llx\n", (unsigned long long)s->avail_phys);
    monitor_printf(mon, "    avail_size:  %d\n", s->avail_size);
    monitor_printf(mon, "    used_phys:   0x%016llx\n", (unsigned long long)s->used_phys);
    monitor_printf(mon, "    used_size:   %d\n", s->used_size);
    yapi_free_VirtVhostQueueStatus(s);
}

static void hmp_virtio_queue_element(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *path = ydict_get_str(args, "path");
    bool has_index = ydict_haskey(args, "index");
    // An omitted index and an explicit -1 mean the same thing: has_index ends up false. The cast
    // in the call below then passes 65535, a number that carries no meaning because has_index
    // accompanies it. An index of 5 goes through as has_index true and 5.
    int64_t index = has_index ? ydict_get_int(args, "index") : -1;
    if (index == -1) has_index = false;
    VirtioQueueElement *e = ymp_x_query_virtio_queue_element(path, (uint16_t)ydict_get_int(args, "queue"),
                                                             has_index, (uint16_t)index, &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "%s:\n", path);
    monitor_printf(mon, "  device_name: %s\n", e->name);
    monitor_printf(mon, "  index:   %d\n", e->index);
    monitor_printf(mon, "  desc:\n");
    monitor_printf(mon, "    descs:\n");
    // Prints one line per descriptor of the element, separated by ",\n"; the newline after the
    // loop ends the last line, also when there are no descriptors.
    for (VirtioRingDescList *l = e->descs; l; l = l->next) {
        VirtioRingDesc *d = l->value;
        monitor_printf(mon, "        addr 0x%" PRIx64 " len %d", d->addr, d->len);
        // The parentheses appear only for a non-empty flag list. Two flags a and b give " (a, b)",
        // and a descriptor without flags ends after its length.
        if (d->flags) {
            monitor_printf(mon, " (");
            for (strList *f = d->flags; f; f = f->next) {
                monitor_printf(mon, "%s%s", f->value, f->next ? ", " : "");
            }
            monitor_printf(mon, ")");
        }
        if (l->next) monitor_printf(mon, ",\n");
    }
    monitor_printf(mon, "\n");
    monitor_printf(mon, "  avail:\n");
    monitor_printf(mon, "    flags: %d\n", e->avail->flags);
    monitor_printf(mon, "    idx:   %d\n", e->avail->idx);
    monitor_printf(mon, "    ring:  %d\n", e->avail->ring);
    monitor_printf(mon, "  used:\n");
    monitor_printf(mon, "    flags: %d\n", e->used->flags);
    monitor_printf(mon, "    idx:   %d\n", e->used->idx);
    yapi_free_VirtioQueueElement(e);
}

// Binds each command name to its handler. The names are what the monitor user types, and they need
// not match the function names: hmp_vhost_queue_status serves "virtio-vhost-queue-status".
static void virtio_hmp_register(void)
{
    monitor_register_hmp("virtio", true, hmp_virtio_query);
    monitor_register_hmp("virtio-status", true, hmp_virtio_status);
    monitor_register_hmp("virtio-queue-status", true, hmp_virtio_queue_status);
    monitor_register_hmp("virtio-vhost-queue-status", true, hmp_vhost_queue_status);
    monitor_register_hmp("virtio-queue-element", true, hmp_virtio_queue_element);
}

type_init(virtio_hmp_register)
