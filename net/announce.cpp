// Self-announcement: every NIC (or the ones named) broadcasts a reverse-ARP
// frame with its MAC address, in rounds with growing intervals, on named
// timers so that several announcements can run at once.
#include <glib.h>
#include <string.h>

#include <map>
#include <string>

#include "monitor/monitor.h"
#include "net/eth.h"
#include "net/net.h"
#include "util/error.h"
#include "util/timer.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-net.h"
#include "yobject/yobject.h"
#include "yom/object.h"

namespace {

struct AnnounceTimer {
    YAVOTimer tm;
    bool armed_init;
    AnnounceParameters params;
    YAVOClockType type;
    int rounds_left;
};

std::map<std::string, AnnounceTimer *> named_timers;

AnnounceParameters *clone_params(const AnnounceParameters *p)
{
    AnnounceParameters *dst = (AnnounceParameters *)p;
    Visitor *v = yapi_clone_visitor_new();
    visit_type_AnnounceParameters(v, nullptr, &dst, &error_abort);
    visit_free(v);
    return dst;
}

void announce_timer_del(AnnounceTimer *timer, bool free_named)
{
    if (timer->armed_init) {
        timer_del(&timer->tm);
        timer_deinit(&timer->tm);
        timer->armed_init = false;
    }
    yapi_free_strList(timer->params.interfaces);
    timer->params.interfaces = nullptr;
    timer->params.has_interfaces = false;
    if (free_named && timer->params.id) {
        auto it = named_timers.find(timer->params.id);
        g_assert(it != named_timers.end() && it->second == timer);
        named_timers.erase(it);
        g_free(timer->params.id);
        delete timer;
        return;
    }
    g_free(timer->params.id);
    timer->params.id = nullptr;
}

void announce_timer_step(AnnounceTimer *timer)
{
    int64_t step = timer->params.initial + (timer->params.rounds - timer->rounds_left - 1) * timer->params.step;
    if (step < 0 || step > timer->params.max) {
        step = timer->params.max;
    }
    timer_mod(&timer->tm, yavo_clock_get_ms(timer->type) + step);
}

// The 60-byte reverse-ARP frame announcing MAC.
void build_rarp(uint8_t *buf, const uint8_t *mac)
{
    memset(buf, 0, 60);
    memset(buf, 0xff, 6);
    memcpy(buf + 6, mac, 6);
    net_stw_be(buf + 12, ETH_P_RARP);
    net_stw_be(buf + 14, 1);
    net_stw_be(buf + 16, ETH_P_IP);
    buf[18] = 6;
    buf[19] = 4;
    net_stw_be(buf + 20, 3);
    memcpy(buf + 22, mac, 6);
    memcpy(buf + 32, mac, 6);
}

void announce_nic(NICState *nic, void *opaque)
{
    AnnounceTimer *timer = (AnnounceTimer *)opaque;
    NetClientState *nc = yavo_get_queue(nic);
    if (timer->params.has_interfaces) {
        bool listed = false;
        for (strList *l = timer->params.interfaces; l; l = l->next) {
            if (!strcmp(l->value, nc->name)) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            return;
        }
    }
    uint8_t buf[60];
    build_rarp(buf, nic->conf->macaddr.a);
    yavo_send_packet_raw(nc, buf, sizeof(buf));
    if (nc->info->announce) {
        nc->info->announce(nc);
    }
}

void announce_self_once(void *opaque)
{
    AnnounceTimer *timer = (AnnounceTimer *)opaque;
    yavo_foreach_nic(announce_nic, timer);
    if (--timer->rounds_left <= 0) {
        announce_timer_del(timer, true);
    } else {
        announce_timer_step(timer);
    }
}

void announce_timer_reset(AnnounceTimer *timer, const AnnounceParameters *params, YAVOClockType type)
{
    announce_timer_del(timer, false);
    AnnounceParameters *copy = clone_params(params);
    timer->params = *copy;
    g_free(copy);  // the members now belong to timer->params
    timer->rounds_left = (int)params->rounds;
    timer->type = type;
    timer_init_ms(&timer->tm, type, announce_self_once, timer);
    timer->armed_init = true;
}

void announce_self(AnnounceTimer *timer, const AnnounceParameters *params)
{
    announce_timer_reset(timer, params, YAVO_CLOCK_REALTIME);
    if (params->rounds) {
        announce_self_once(timer);
    } else {
        announce_timer_del(timer, true);
    }
}

}  // namespace

void ymp_announce_self(AnnounceParameters *params, Error **)
{
    const char *id = params->id ? params->id : "";
    AnnounceTimer *timer;
    auto it = named_timers.find(id);
    if (it != named_timers.end()) {
        timer = it->second;
    } else {
        timer = new AnnounceTimer();
        named_timers[id] = timer;
    }
    AnnounceParameters p = *params;
    p.id = (char *)id;
    announce_self(timer, &p);
}

namespace {

// The migration layer's announce parameters are not in the tree: the
// monitor command starts from their defaults.
void hmp_announce_self(Monitor *mon, const YDict *args)
{
    const char *interfaces = ydict_get_try_str(args, "interfaces");
    const char *id = ydict_get_try_str(args, "id");
    AnnounceParameters params = {};
    params.initial = 50;
    params.max = 550;
    params.rounds = 5;
    params.step = 100;
    strList *list = nullptr, **tail = &list;
    if (interfaces) {
        gchar **names = g_strsplit(interfaces, ",", -1);
        for (gchar **n = names; *n; n++) {
            strList *e = g_new0(strList, 1);
            e->value = g_strdup(*n);
            *tail = e;
            tail = &e->next;
        }
        g_strfreev(names);
    }
    params.has_interfaces = interfaces != nullptr;
    params.interfaces = list;
    params.id = (char *)id;
    Error *err = nullptr;
    ymp_announce_self(&params, &err);
    yapi_free_strList(list);
    hmp_handle_error(mon, err);
}

void announce_hmp_register(void) { monitor_register_hmp("announce_self", false, hmp_announce_self); }

}  // namespace

type_init(announce_hmp_register)
