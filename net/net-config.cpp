// Network configuration: -netdev, -nic and -net, the back-end init table,
// the NIC request table for machine code, netdev_add, netdev_del, set_link,
// query-rx-filter and the human-monitor commands, and the run-state handler.
#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "hw/core/ydev.h"
#include "monitor/monitor.h"
#include "net/filter.h"
#include "net/net.h"
#include "net/queue.h"
#include "system/runstate.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/bitops.h"
#include "util/option.h"
#include "yapi/dealloc-visitor.h"
#include "yapi/enum-lookup.h"
#include "yapi/opts-visitor.h"
#include "yapi/visitor.h"
#include "yapi/yapi-commands-net.h"
#include "yapi/yobject-input-visitor.h"
#include "yobject/yobject.h"
#include "yom/object.h"

int nb_nics;
NICRequest nd_table[MAX_NICS];

namespace {

const char *net_client_driver_name(NetClientDriver d) { return yapi_enum_lookup(&NetClientDriver_lookup, d); }

struct ModernNetdev {
    Netdev *netdev;
    Location loc;
};
std::vector<ModernNetdev> modern_netdevs;
VMChangeStateEntry *net_change_state_entry;

typedef int NetInitFunc(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

NetInitFunc *const net_client_init_fun[NET_CLIENT_DRIVER__MAX] = {
    [NET_CLIENT_DRIVER_NONE] = nullptr,
    [NET_CLIENT_DRIVER_NIC] = net_init_nic,
    [NET_CLIENT_DRIVER_USER] = net_init_slirp,
    [NET_CLIENT_DRIVER_TAP] = net_init_tap,
    [NET_CLIENT_DRIVER_L2TPV3] = nullptr,
    [NET_CLIENT_DRIVER_SOCKET] = net_init_socket,
    [NET_CLIENT_DRIVER_STREAM] = net_init_stream,
    [NET_CLIENT_DRIVER_ORVIK] = net_init_orvik,
    [NET_CLIENT_DRIVER_DGRAM] = net_init_dgram,
    [NET_CLIENT_DRIVER_VDE] = nullptr,
    [NET_CLIENT_DRIVER_BRIDGE] = nullptr,
    [NET_CLIENT_DRIVER_HUBPORT] = net_init_hubport,
    [NET_CLIENT_DRIVER_NETMAP] = nullptr,
    [NET_CLIENT_DRIVER_VHOST_USER] = nullptr,
    [NET_CLIENT_DRIVER_VHOST_VDPA] = nullptr,
};

YavoOptsList *opts_list(const char *group)
{
    YavoOptsList *list = yavo_find_opts(group);
    return list;
}

void show_netdevs(void)
{
    printf("Available netdev backend types:\n");
    for (const char *t : {"socket", "stream", "orvik", "dgram", "hubport", "tap", "user"}) {
        printf("%s\n", t);
    }
}

bool is_help_option(const char *s) { return s && (!strcmp(s, "help") || !strcmp(s, "?")); }

int net_init_nic(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    const NetLegacyNicOptions *nic = &netdev->u.nic;
    int idx = -1;
    for (int i = 0; i < MAX_NICS; i++) {
        if (!nd_table[i].used) {
            idx = i;
            break;
        }
    }
    if (idx == -1 || nb_nics >= MAX_NICS) {
        error_setg(errp, "too many NICs");
        return -1;
    }
    NICRequest *nd = &nd_table[idx];
    memset(nd, 0, sizeof(*nd));
    if (nic->netdev) {
        nd->netdev = yavo_find_netdev(nic->netdev);
        if (!nd->netdev) {
            error_setg(errp, "netdev '%s' not found", nic->netdev);
            return -1;
        }
    } else {
        nd->netdev = peer;
    }
    nd->name = g_strdup(name);
    nd->model = g_strdup(nic->model);
    nd->devaddr = g_strdup(nic->addr);
    if (nic->macaddr && net_parse_macaddr(nd->macaddr.a, nic->macaddr) < 0) {
        error_setg(errp, "invalid syntax for ethernet address");
        return -1;
    }
    if (nic->macaddr && (nd->macaddr.a[0] & 1)) {
        error_setg(errp, "NIC cannot have multicast MAC address (odd 1st byte)");
        return -1;
    }
    yavo_macaddr_default_if_unset(&nd->macaddr);
    if (nic->has_vectors) {
        if (nic->vectors > 0x7ffffff) {
            error_setg(errp, "invalid # of vectors: %u", nic->vectors);
            return -1;
        }
        nd->nvectors = (int)nic->vectors;
    } else {
        nd->nvectors = -1;
    }
    nd->used = true;
    nb_nics++;
    return idx;
}

void net_vm_change_state_handler(void *, bool running, RunState)
{
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next) {
        if (running) {
            if (nc->peer && yavo_can_send_packet(nc)) {
                yavo_flush_queued_packets(nc->peer);
            }
        } else {
            yavo_flush_or_purge_queued_packets(nc, true);
        }
    }
}

Netdev *visit_opts_netdev(YavoOpts *opts, Error **errp)
{
    Netdev *netdev = nullptr;
    Visitor *v = opts_visitor_new(opts);
    visit_type_Netdev(v, nullptr, &netdev, errp);
    visit_free(v);
    return netdev;
}

int net_client_init(YavoOpts *opts, bool is_netdev, Error **errp)
{
    const char *ip6_net = yavo_opt_get(opts, "ipv6-net");
    if (ip6_net) {
        g_autofree char *prefix = g_strdup(ip6_net);
        char *slash = strchr(prefix, '/');
        const char *len = "64";
        if (slash) {
            *slash = 0;
            len = slash + 1;
        }
        if (!*prefix) {
            error_setg(errp, "Parameter '%s' expects %s", "ipv6-net", "a valid IPv6 prefix");
            return -1;
        }
        char *end;
        unsigned long n = strtoul(len, &end, 10);
        if (!*len || *end) {
            error_setg(errp, "parameter 'ipv6-net' expects a number after '/'");
            return -1;
        }
        g_autofree char *lens = g_strdup_printf("%lu", n);
        yavo_opt_set(opts, "ipv6-prefix", prefix, &error_abort);
        yavo_opt_set(opts, "ipv6-prefixlen", lens, &error_abort);
        g_free(yavo_opt_get_del(opts, "ipv6-net"));
    }
    if (!is_netdev && !yavo_opts_id(opts)) {
        yavo_opts_set_id(opts, id_generate(ID_NET));
    }
    Error *err = nullptr;
    Netdev *netdev = visit_opts_netdev(opts, &err);
    if (!netdev) {
        error_propagate(errp, err);
        return -1;
    }
    int ret = net_client_init1(netdev, is_netdev, errp);
    yapi_free_Netdev(netdev);
    return ret;
}

int net_param_nic(void *, YavoOpts *opts, Error **errp)
{
    const char *type = yavo_opt_get(opts, "type");
    if (type && !strcmp(type, "none")) {
        return 0;
    }
    if (is_help_option(type)) {
        show_netdevs();
        printf("\nAvailable NIC models (use -nic model=help for a filtered list):\n");
        GSList *list = object_class_get_list_sorted(TYPE_DEVICE, false);
        for (GSList *l = list; l; l = l->next) {
            ObjectClass *oc = (ObjectClass *)l->data;
            DeviceClass *dc = DEVICE_CLASS(oc);
            if ((dc->categories & (1ull << DEVICE_CATEGORY_NETWORK)) && dc->user_creatable) {
                printf("%s\n", object_class_get_name(oc));
            }
        }
        g_slist_free(list);
        exit(0);
    }
    int idx = -1;
    for (int i = 0; i < MAX_NICS; i++) {
        if (!nd_table[i].used) {
            idx = i;
            break;
        }
    }
    if (idx == -1 || nb_nics >= MAX_NICS) {
        error_setg(errp, "no more on-board/default NIC slots available");
        return -1;
    }
    if (!type) {
        yavo_opt_set(opts, "type", "user", &error_abort);
    }
    NICRequest *ni = &nd_table[idx];
    memset(ni, 0, sizeof(*ni));
    ni->model = yavo_opt_get_del(opts, "model");
    if (is_help_option(ni->model)) {
        // The filtered list needs the machine's buses; the plain list serves.
        g_free(ni->model);
        ni->model = nullptr;
        return 0;
    }
    if (!yavo_opts_id(opts)) {
        yavo_opts_set_id(opts, id_generate(ID_NET));
    }
    ni->name = g_strdup(yavo_opts_id(opts));
    g_autofree char *mac = yavo_opt_get_del(opts, "mac");
    if (mac) {
        if (net_parse_macaddr(ni->macaddr.a, mac) < 0) {
            error_setg(errp, "invalid syntax for ethernet address");
            return -1;
        }
        if (ni->macaddr.a[0] & 1) {
            error_setg(errp, "NIC cannot have multicast MAC address");
            return -1;
        }
    }
    yavo_macaddr_default_if_unset(&ni->macaddr);
    if (net_client_init(opts, true, errp) < 0) {
        return -1;
    }
    ni->netdev = yavo_find_netdev(ni->name);
    ni->nvectors = -1;
    ni->used = true;
    nb_nics++;
    return 0;
}

int net_init_netdev(void *, YavoOpts *opts, Error **errp)
{
    const char *type = yavo_opt_get(opts, "type");
    if (is_help_option(type)) {
        show_netdevs();
        exit(0);
    }
    return net_client_init(opts, true, errp);
}

int net_init_client(void *, YavoOpts *opts, Error **errp)
{
    const char *model = yavo_opt_get(opts, "model");
    if (is_help_option(model)) {
        return 0;
    }
    return net_client_init(opts, false, errp);
}

}  // namespace

// ---------------------------------------------------------------------------

int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp)
{
    NetClientState *peer = nullptr;
    const char *type_name = net_client_driver_name(netdev->type);
    if (is_netdev) {
        if (netdev->type == NET_CLIENT_DRIVER_NIC || !net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary", type_name);
            return -1;
        }
    } else {
        if (netdev->type == NET_CLIENT_DRIVER_NONE) {
            return 0;
        }
        if (netdev->type == NET_CLIENT_DRIVER_HUBPORT) {
            error_setg(errp, "network backend '%s' is only supported with -netdev/-nic", type_name);
            return -1;
        }
        if (!net_client_init_fun[netdev->type]) {
            error_setg(errp, "network backend '%s' is not compiled into this binary", type_name);
            return -1;
        }
        if (netdev->type != NET_CLIENT_DRIVER_NIC || !netdev->u.nic.netdev) {
            peer = net_hub_add_port(0, nullptr, nullptr);
        }
    }
    if (netdev->type != NET_CLIENT_DRIVER_NIC && yavo_find_netdev(netdev->id)) {
        error_setg(errp, "Duplicate ID '%s'", netdev->id);
        return -1;
    }
    Error *err = nullptr;
    if (net_client_init_fun[netdev->type](netdev, netdev->id, peer, &err) < 0) {
        if (!err) {
            error_setg(&err, "Device '%s' could not be initialized", type_name);
        }
        error_propagate(errp, err);
        return -1;
    }
    if (is_netdev) {
        NetClientState *nc = yavo_find_netdev(netdev->id);
        if (nc) {
            nc->is_netdev = true;
        }
    }
    return 0;
}

bool netdev_is_modern(const char *optstr)
{
    if (optstr[0] == '{') {
        return true;
    }
    YDict *args = keyval_parse(optstr, "type", nullptr, nullptr);
    if (!args) {
        return false;
    }
    const char *type = ydict_get_try_str(args, "type");
    bool modern = type && (!strcmp(type, "stream") || !strcmp(type, "dgram"));
    ydict_unref(args);
    return modern;
}

void netdev_parse_modern(const char *optstr)
{
    Visitor *v = yobject_input_visitor_new_str(optstr, "type", &error_fatal);
    Netdev *netdev = nullptr;
    visit_type_Netdev(v, nullptr, &netdev, &error_fatal);
    visit_free(v);
    ModernNetdev m;
    m.netdev = netdev;
    loc_save(&m.loc);
    modern_netdevs.push_back(m);
}

void net_init_clients(void)
{
    if (!net_change_state_entry) {
        net_change_state_entry = yavo_add_vm_change_state_handler(net_vm_change_state_handler, nullptr);
    }
    for (ModernNetdev &m : modern_netdevs) {
        loc_push_restore(&m.loc);
        net_client_init1(m.netdev, true, &error_fatal);
        loc_pop(&m.loc);
        yapi_free_Netdev(m.netdev);
    }
    modern_netdevs.clear();
    yavo_opts_foreach(opts_list("netdev"), net_init_netdev, nullptr, &error_fatal);
    yavo_opts_foreach(opts_list("nic"), net_param_nic, nullptr, &error_fatal);
    yavo_opts_foreach(opts_list("net"), net_init_client, nullptr, &error_fatal);
}

void net_check_clients(void)
{
    net_hub_check_clients();
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next) {
        if (!nc->peer) {
            warn_report("%s %s has no peer", nc->info->type == NET_CLIENT_DRIVER_NIC ? "nic" : "netdev", nc->name);
        }
    }
    for (int i = 0; i < MAX_NICS; i++) {
        NICRequest *nd = &nd_table[i];
        if (nd->used && !nd->instantiated) {
            warn_report("requested NIC (%s, model %s) was not created (not supported by this machine?)",
                        nd->name ? nd->name : "anonymous", nd->model ? nd->model : "unspecified");
        }
    }
}

void net_cleanup(void)
{
    colo_compare_cleanup();
    for (NetClientState *nc = net_clients_first(); nc;) {
        NetClientState *next = nc->next;
        if (nc->info->type == NET_CLIENT_DRIVER_NIC) {
            NICState *nic = yavo_get_nic(nc);
            if (nic->peer_deleted && nc->peer && nc->peer->info->cleanup) {
                NetClientState *peer = nc->peer;
                peer->info->cleanup(peer);
            }
        } else {
            // Deleting a back end may unlink its other queues too.
            while (next && !strcmp(next->name, nc->name) && next->info->type != NET_CLIENT_DRIVER_NIC) {
                next = next->next;
            }
            yavo_del_net_client(nc);
        }
        nc = next;
    }
    if (net_change_state_entry) {
        yavo_del_vm_change_state_handler(net_change_state_entry);
        net_change_state_entry = nullptr;
    }
}

// ---------------------------------------------------------------------------
// NIC requests for machine and bus code

NICRequest *yavo_find_nic_info(const char *typename_, bool match_default, const char *alias)
{
    for (int i = 0; i < nb_nics && i < MAX_NICS; i++) {
        NICRequest *nd = &nd_table[i];
        if (!nd->used || nd->instantiated) {
            continue;
        }
        if ((nd->model && (!strcmp(nd->model, typename_) || (alias && !strcmp(nd->model, alias)))) ||
            (match_default && !nd->model)) {
            return nd;
        }
    }
    return nullptr;
}

static void nic_request_apply(DeviceState *dev, NICRequest *nd)
{
    ydev_prop_set_macaddr(dev, "mac", nd->macaddr.a);
    if (nd->netdev) {
        object_property_set_str(OBJECT(dev), "netdev", nd->netdev->name, &error_fatal);
    }
    if (nd->nvectors != -1 && object_property_find(OBJECT(dev), "vectors")) {
        object_property_set_uint(OBJECT(dev), "vectors", (uint64_t)nd->nvectors, &error_fatal);
    }
    nd->instantiated = true;
}

bool yavo_configure_nic_device(DeviceState *dev, bool match_default, const char *alias)
{
    NICRequest *nd = yavo_find_nic_info(object_get_typename(OBJECT(dev)), match_default, alias);
    if (!nd) {
        return false;
    }
    nic_request_apply(dev, nd);
    return true;
}

DeviceState *yavo_create_nic_device(const char *typename_, bool match_default, const char *alias)
{
    NICRequest *nd = yavo_find_nic_info(typename_, match_default, alias);
    if (!nd) {
        return nullptr;
    }
    DeviceState *dev = ydev_new(typename_);
    nic_request_apply(dev, nd);
    return dev;
}

void yavo_create_nic_bus_devices(void *bus, const char *parent_type, const char *default_model, const char *alias,
                                 const char *alias_target)
{
    for (int i = 0; i < nb_nics && i < MAX_NICS; i++) {
        NICRequest *nd = &nd_table[i];
        if (!nd->used || nd->instantiated) {
            continue;
        }
        const char *model = nd->model ? nd->model : default_model;
        if (!model) {
            continue;
        }
        if (alias && !strcmp(model, alias)) {
            model = alias_target;
        }
        ObjectClass *oc = object_class_by_name(model);
        if (!oc || !object_class_dynamic_cast(oc, parent_type)) {
            continue;
        }
        DeviceState *dev = ydev_new(model);
        nic_request_apply(dev, nd);
        ydev_realize_and_unref(dev, (BusState *)bus, &error_fatal);
    }
}

// ---------------------------------------------------------------------------
// Commands

void net_client_set_link(const char *name, bool up, Error **errp)
{
    NetClientState *ncs[MAX_QUEUE_NUM];
    int queues = yavo_find_net_clients_except(name, ncs, NET_CLIENT_DRIVER__MAX, MAX_QUEUE_NUM);
    if (queues == 0) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", name);
        return;
    }
    if (queues > MAX_QUEUE_NUM) {
        queues = MAX_QUEUE_NUM;
    }
    NetClientState *nc = ncs[0];
    for (int i = 0; i < queues; i++) {
        ncs[i]->link_down = !up;
    }
    if (nc->info->link_status_changed) {
        nc->info->link_status_changed(nc);
    }
    if (nc->peer) {
        if (nc->peer->info->type == NET_CLIENT_DRIVER_NIC) {
            for (int i = 0; i < queues; i++) {
                if (ncs[i]->peer) {
                    ncs[i]->peer->link_down = !up;
                }
            }
        }
        if (nc->peer->info->link_status_changed) {
            nc->peer->info->link_status_changed(nc->peer);
        }
    }
}

void ymp_set_link(const char *name, bool up, Error **errp) { net_client_set_link(name, up, errp); }

void ymp_netdev_add(Netdev *netdev, Error **errp)
{
    if (!id_wellformed(netdev->id)) {
        error_setg(errp, "Parameter '%s' expects %s", "id", "an identifier");
        return;
    }
    net_client_init1(netdev, true, errp);
}

void ymp_netdev_del(const char *id, Error **errp)
{
    NetClientState *nc = yavo_find_netdev(id);
    if (!nc) {
        error_set(errp, YAPI_ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", id);
        return;
    }
    if (!nc->is_netdev) {
        error_setg(errp, "Device '%s' is not a netdev", id);
        return;
    }
    yavo_del_net_client(nc);
    YavoOpts *opts = yavo_opts_find(opts_list("netdev"), id);
    if (opts) {
        yavo_opts_del(opts);
    }
}

RxFilterInfoList *ymp_query_rx_filter(const char *name, Error **errp)
{
    RxFilterInfoList *head = nullptr, **tail = &head;
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next) {
        if (name && strcmp(nc->name, name)) {
            continue;
        }
        if (nc->info->type != NET_CLIENT_DRIVER_NIC || nc->queue_index != 0) {
            if (name) {
                error_setg(errp, "net client(%s) isn't a NIC", name);
                yapi_free_RxFilterInfoList(head);
                return nullptr;
            }
            continue;
        }
        if (nc->info->query_rx_filter) {
            RxFilterInfoList *e = g_new0(RxFilterInfoList, 1);
            e->value = nc->info->query_rx_filter(nc);
            *tail = e;
            tail = &e->next;
        } else if (name) {
            error_setg(errp, "net client(%s) doesn't support rx-filter querying", name);
            yapi_free_RxFilterInfoList(head);
            return nullptr;
        }
        if (name) {
            break;
        }
    }
    if (!head && name) {
        error_setg(errp, "invalid net client name: %s", name);
    }
    return head;
}

// ---------------------------------------------------------------------------
// Human monitor

void print_net_client(Monitor *mon, NetClientState *nc)
{
    monitor_printf(mon, "%s: index=%d,type=%s,%s\n", nc->name, nc->queue_index, net_client_driver_name(nc->info->type),
                   nc->info_str);
}

void hmp_info_network(Monitor *mon)
{
    net_hub_info(mon);
    for (NetClientState *nc = net_clients_first(); nc; nc = nc->next) {
        NetClientState *peer = nc->peer;
        NetClientDriver type = nc->info->type;
        if (type == NET_CLIENT_DRIVER_HUBPORT || (peer && peer->info->type == NET_CLIENT_DRIVER_HUBPORT)) {
            continue;
        }
        if (!peer || type == NET_CLIENT_DRIVER_NIC) {
            print_net_client(mon, nc);
        }
        if (peer && type == NET_CLIENT_DRIVER_NIC) {
            monitor_printf(mon, " \\ ");
            print_net_client(mon, peer);
        }
    }
}

static void hmp_info_network_cmd(Monitor *mon, const YDict *) { hmp_info_network(mon); }

static void hmp_set_link(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    net_client_set_link(ydict_get_str(args, "name"), ydict_get_bool(args, "up"), &err);
    hmp_handle_error(mon, err);
}

static void hmp_netdev_del(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    ymp_netdev_del(ydict_get_str(args, "id"), &err);
    hmp_handle_error(mon, err);
}

static void hmp_netdev_add(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *type = ydict_get_try_str(args, "type");
    if (is_help_option(type)) {
        show_netdevs();
        return;
    }
    YavoOpts *opts = yavo_opts_from_ydict(opts_list("netdev"), args, &err);
    if (opts) {
        if (net_client_init(opts, true, &err) < 0) {
            yavo_opts_del(opts);
        }
    }
    hmp_handle_error(mon, err);
}

static void net_hmp_register(void)
{
    monitor_register_hmp("network", true, hmp_info_network_cmd);
    monitor_register_hmp("set_link", false, hmp_set_link);
    monitor_register_hmp("netdev_add", false, hmp_netdev_add);
    monitor_register_hmp("netdev_del", false, hmp_netdev_del);
}

type_init(net_hmp_register)
