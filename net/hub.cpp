// Hubs: every port is a client; a frame arriving at one port is repeated
// to every other port of the same hub.
#include <glib.h>
#include <string.h>

#include <vector>

#include "monitor/monitor.h"
#include "net/net.h"
#include "net/queue.h"
#include "system/ytest.h"
#include "util/error.h"

namespace {

struct NetHub;

struct NetHubPort {
    NetClientState nc;
    NetHub *hub;
    int id;
    bool linked;
};

struct NetHub {
    int id;
    int num_ports;
    std::vector<NetHubPort *> ports;  // newest first
};

std::vector<NetHub *> hubs;  // newest first

ssize_t net_hub_receive(NetHub *hub, NetHubPort *source_port, const uint8_t *buf, size_t len)
{
    for (NetHubPort *port : hub->ports) {
        if (port != source_port) {
            yavo_send_packet(&port->nc, buf, (int)len);
        }
    }
    return (ssize_t)len;
}

ssize_t net_hub_port_receive(NetClientState *nc, const uint8_t *buf, size_t len)
{
    NetHubPort *port = (NetHubPort *)nc;
    return net_hub_receive(port->hub, port, buf, len);
}

ssize_t net_hub_port_receive_iov(NetClientState *nc, const struct iovec *iov, int iovcnt)
{
    NetHubPort *port = (NetHubPort *)nc;
    size_t len = 0;
    for (int i = 0; i < iovcnt; i++) {
        len += iov[i].iov_len;
    }
    for (NetHubPort *p : port->hub->ports) {
        if (p != port) {
            yavo_sendv_packet(&p->nc, iov, iovcnt);
        }
    }
    return (ssize_t)len;
}

bool net_hub_port_can_receive(NetClientState *nc)
{
    NetHubPort *src = (NetHubPort *)nc;
    for (NetHubPort *port : src->hub->ports) {
        if (port != src && yavo_can_send_packet(&port->nc)) {
            return true;
        }
    }
    return false;
}

void net_hub_port_cleanup(NetClientState *nc)
{
    NetHubPort *port = (NetHubPort *)nc;
    if (port->linked) {
        auto &v = port->hub->ports;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (*it == port) {
                v.erase(it);
                break;
            }
        }
        port->linked = false;
    }
}

const NetClientOps net_hub_port_info = {
    .type = NET_CLIENT_DRIVER_HUBPORT,
    .size = sizeof(NetHubPort),
    .receive = net_hub_port_receive,
    .receive_iov = net_hub_port_receive_iov,
    .can_receive = net_hub_port_can_receive,
    .cleanup = net_hub_port_cleanup,
};

NetHub *net_hub_new(int id)
{
    NetHub *hub = new NetHub();
    hub->id = id;
    hub->num_ports = 0;
    hubs.insert(hubs.begin(), hub);
    return hub;
}

NetHub *find_hub(int id)
{
    for (NetHub *h : hubs) {
        if (h->id == id) {
            return h;
        }
    }
    return nullptr;
}

}  // namespace

NetClientState *net_hub_add_port(int hub_id, const char *name, NetClientState *hubpeer)
{
    NetHub *hub = find_hub(hub_id);
    if (!hub) {
        hub = net_hub_new(hub_id);
    }
    int id = hub->num_ports++;
    g_autofree char *default_name = nullptr;
    if (!name) {
        default_name = g_strdup_printf("hub%dport%d", hub_id, id);
        name = default_name;
    }
    NetClientState *nc = yavo_new_net_client(&net_hub_port_info, hubpeer, "hub", name);
    NetHubPort *port = (NetHubPort *)nc;
    port->id = id;
    port->hub = hub;
    port->linked = true;
    hub->ports.insert(hub->ports.begin(), port);
    return nc;
}

int net_hub_id_for_client(NetClientState *nc, int *id)
{
    NetHubPort *port = nullptr;
    if (nc->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        port = (NetHubPort *)nc;
    } else if (nc->peer && nc->peer->info->type == NET_CLIENT_DRIVER_HUBPORT) {
        port = (NetHubPort *)nc->peer;
    }
    if (!port) {
        return -2;
    }
    if (id) {
        *id = port->hub->id;
    }
    return 0;
}

bool net_hub_flush(NetClientState *nc)
{
    NetHubPort *source = (NetHubPort *)nc;
    bool ret = false;
    for (NetHubPort *port : source->hub->ports) {
        if (port != source) {
            ret |= yavo_net_queue_flush(port->nc.incoming_queue);
        }
    }
    return ret;
}

void net_hub_info(Monitor *mon)
{
    for (NetHub *hub : hubs) {
        monitor_printf(mon, "hub %d\n", hub->id);
        for (NetHubPort *port : hub->ports) {
            monitor_printf(mon, " \\ %s", port->nc.name);
            if (port->nc.peer) {
                monitor_printf(mon, ": ");
                print_net_client(mon, port->nc.peer);
            } else {
                monitor_printf(mon, "\n");
            }
        }
    }
}

void net_hub_check_clients(void)
{
    for (NetHub *hub : hubs) {
        if (hub->ports.empty()) {
            continue;
        }
        bool has_nic = false, has_host_dev = false;
        for (NetHubPort *port : hub->ports) {
            NetClientState *peer = port->nc.peer;
            if (!peer) {
                warn_report("hub port %s has no peer", port->nc.name);
                continue;
            }
            switch (peer->info->type) {
            case NET_CLIENT_DRIVER_NIC:
                has_nic = true;
                break;
            case NET_CLIENT_DRIVER_USER:
            case NET_CLIENT_DRIVER_TAP:
            case NET_CLIENT_DRIVER_SOCKET:
            case NET_CLIENT_DRIVER_STREAM:
            case NET_CLIENT_DRIVER_DGRAM:
            case NET_CLIENT_DRIVER_VDE:
            case NET_CLIENT_DRIVER_VHOST_USER:
                has_host_dev = true;
                break;
            default:
                break;
            }
        }
        if (has_host_dev && !has_nic) {
            warn_report("hub %d with no nics", hub->id);
        }
        if (has_nic && !has_host_dev && !ytest_driver()) {
            warn_report("hub %d is not connected to host network", hub->id);
        }
    }
}

int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp)
{
    (void)peer;
    const NetdevHubPortOptions *hubport = &netdev->u.hubport;
    NetClientState *hubpeer = nullptr;
    if (hubport->netdev) {
        hubpeer = yavo_find_netdev(hubport->netdev);
        if (!hubpeer) {
            error_setg(errp, "netdev '%s' not found", hubport->netdev);
            return -1;
        }
        if (hubpeer->peer) {
            error_setg(errp, "netdev '%s' is already in use", hubport->netdev);
            return -1;
        }
    }
    net_hub_add_port(hubport->hubid, name, hubpeer);
    return 0;
}
