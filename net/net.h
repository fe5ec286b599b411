// Net clients: the two ends of an emulated Ethernet link (a NIC model's
// queue, or a host back end), their per-client packet queues, the send path
// through filters, flow control, link state, default MAC addresses, and the
// configuration from -netdev, -nic and -net.
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "hw/core/ydev-properties-system.h"
#include "yapi/yapi-types-net.h"

typedef struct Error Error;
typedef struct Monitor Monitor;
typedef struct NetFilterState NetFilterState;
typedef MACAddr MacAddress;

#define NET_BUFSIZE (4096 + 65536)  // the largest frame handled
#define ETH_ZLEN 60                 // the minimum frame without its checksum

typedef struct NetClientState NetClientState;
typedef struct NICState NICState;
typedef struct NetPacketQueue NetPacketQueue;

typedef void NetPacketSent(NetClientState *sender, ssize_t ret);

typedef struct NetOffloads {
    bool csum, tso4, tso6, ecn, ufo, uso4, uso6;
} NetOffloads;

typedef struct NetClientOps {
    NetClientDriver type;
    size_t size;
    ssize_t (*receive)(NetClientState *nc, const uint8_t *buf, size_t size);
    ssize_t (*receive_iov)(NetClientState *nc, const struct iovec *iov, int iovcnt);
    bool (*can_receive)(NetClientState *nc);
    void (*cleanup)(NetClientState *nc);
    void (*link_status_changed)(NetClientState *nc);
    RxFilterInfo *(*query_rx_filter)(NetClientState *nc);
    bool (*has_ufo)(NetClientState *nc);
    bool (*has_uso)(NetClientState *nc);
    bool (*has_tunnel)(NetClientState *nc);
    bool (*has_vnet_hdr)(NetClientState *nc);
    bool (*has_vnet_hdr_len)(NetClientState *nc, int len);
    void (*set_offload)(NetClientState *nc, const NetOffloads *offloads);
    void (*set_vnet_hdr_len)(NetClientState *nc, int len);
    int (*set_vnet_le)(NetClientState *nc, bool on);
    int (*set_vnet_be)(NetClientState *nc, bool on);
    bool (*get_vnet_hash_supported_types)(NetClientState *nc, uint32_t *types);
    void (*announce)(NetClientState *nc);
    bool (*check_peer_type)(NetClientState *nc, void *device_class, Error **errp);
} NetClientOps;

typedef void NetClientDestructor(NetClientState *nc);

struct NetClientState {
    const NetClientOps *info;
    int link_down;
    NetClientState *next, *prev;  // in net_clients, creation order
    NetClientState *peer;
    NetPacketQueue *incoming_queue;
    char *model;
    char *name;
    char info_str[256];
    unsigned receive_disabled : 1;
    NetClientDestructor *destructor;
    unsigned int queue_index;
    unsigned rxfilter_notify_enabled : 1;
    int vnet_hdr_len;
    bool is_netdev;
    bool do_not_pad;
    bool is_datapath;
    NetFilterState *filters;  // attached filters, in order (null: none)
};

typedef struct NICConfig {
    MACAddr macaddr;
    NICPeers peers;
    int32_t bootindex;
} NICConfig;

#define DEFINE_NIC_PROPERTIES(_state, _conf)                                    \
    DEFINE_PROP_MACADDR("mac", _state, _conf.macaddr),                          \
    DEFINE_PROP_NETDEV("netdev", _state, _conf.peers)

struct NICState {
    NetClientState *ncs;
    NICConfig *conf;
    bool *reentrancy_guard;
    void *opaque;
    bool peer_deleted;
};

// The first client of the global list (creation order; follow ->next).
NetClientState *net_clients_first(void);

// ---- creation, lookup, deletion ----
NetClientState *yavo_new_net_client(const NetClientOps *info, NetClientState *peer, const char *model,
                                    const char *name);
NetClientState *yavo_new_net_control_client(const NetClientOps *info, NetClientState *peer, const char *model,
                                            const char *name);
NICState *yavo_new_nic(const NetClientOps *info, NICConfig *conf, const char *model, const char *name,
                       bool *reentrancy_guard, void *opaque);
void yavo_del_nic(NICState *nic);
void yavo_del_net_client(NetClientState *nc);
NetClientState *yavo_get_subqueue(NICState *nic, int queue_index);
NetClientState *yavo_get_queue(NICState *nic);
NICState *yavo_get_nic(NetClientState *nc);
void *yavo_get_nic_opaque(NetClientState *nc);
NetClientState *yavo_get_peer(NetClientState *nc, int queue_index);
NetClientState *yavo_find_netdev(const char *id);
int yavo_find_net_clients_except(const char *id, NetClientState **ncs, NetClientDriver type, int max);
typedef void (*yavo_nic_foreach)(NICState *nic, void *opaque);
void yavo_foreach_nic(yavo_nic_foreach func, void *opaque);

// ---- sending and flow control ----
bool yavo_can_receive_packet(NetClientState *nc);
bool yavo_can_send_packet(NetClientState *nc);
ssize_t yavo_sendv_packet(NetClientState *nc, const struct iovec *iov, int iovcnt);
ssize_t yavo_sendv_packet_async(NetClientState *nc, const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb);
ssize_t yavo_send_packet(NetClientState *nc, const uint8_t *buf, int size);
ssize_t yavo_send_packet_raw(NetClientState *nc, const uint8_t *buf, int size);
ssize_t yavo_send_packet_async(NetClientState *nc, const uint8_t *buf, int size, NetPacketSent *sent_cb);
ssize_t yavo_receive_packet(NetClientState *nc, const uint8_t *buf, int size);
void yavo_purge_queued_packets(NetClientState *nc);
void yavo_flush_queued_packets(NetClientState *nc);
void yavo_flush_or_purge_queued_packets(NetClientState *nc, bool purge);
ssize_t yavo_deliver_packet_iov(NetClientState *sender, unsigned flags, const struct iovec *iov, int iovcnt,
                                void *opaque);

// ---- offloads and virtio headers (nc is a NIC's peer; null accepted) ----
bool yavo_has_ufo(NetClientState *nc);
bool yavo_has_uso(NetClientState *nc);
bool yavo_has_tunnel(NetClientState *nc);
bool yavo_has_vnet_hdr(NetClientState *nc);
bool yavo_has_vnet_hdr_len(NetClientState *nc, int len);
void yavo_set_offload(NetClientState *nc, const NetOffloads *offloads);
int yavo_get_vnet_hdr_len(NetClientState *nc);
void yavo_set_vnet_hdr_len(NetClientState *nc, int len);
int yavo_set_vnet_le(NetClientState *nc, bool on);
int yavo_set_vnet_be(NetClientState *nc, bool on);
bool yavo_get_vnet_hash_supported_types(NetClientState *nc, uint32_t *types);

// ---- text ----
void yavo_set_info_str(NetClientState *nc, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void yavo_format_nic_info_str(NetClientState *nc, uint8_t macaddr[6]);
char *yavo_mac_strdup_printf(const uint8_t *macaddr);
void yavo_macaddr_default_if_unset(MACAddr *macaddr);
void print_net_client(Monitor *mon, NetClientState *nc);

// ---- length-prefixed frames over a byte stream ----
typedef struct SocketReadState SocketReadState;
typedef void SocketReadStateFinalize(SocketReadState *rs);
struct SocketReadState {
    int state;  // 0 length, 1 virtio-header length, 2 data
    bool vnet_hdr;
    uint32_t index;
    uint32_t packet_len;
    uint32_t vnet_hdr_len;
    uint8_t buf[NET_BUFSIZE];
    SocketReadStateFinalize *finalize;
};
typedef SocketReadState StreamReadState;
void net_socket_rs_init(SocketReadState *rs, SocketReadStateFinalize *finalize, bool vnet_hdr);
int net_fill_rstate(SocketReadState *rs, const uint8_t *buf, int size);

// ---- configuration (start-up, machine and bus code) ----
#define MAX_NICS 8
typedef struct NICRequest {
    MACAddr macaddr;
    char *model;
    char *name;
    char *devaddr;
    NetClientState *netdev;
    bool used;
    bool instantiated;
    int nvectors;
} NICRequest;
extern int nb_nics;
extern NICRequest nd_table[MAX_NICS];

typedef struct DeviceState DeviceState;
typedef struct PCIBus PCIBus;

bool netdev_is_modern(const char *optstr);
void netdev_parse_modern(const char *optstr);
void net_client_parse_or_exit(const char *group, const char *optstr);
void net_init_clients(void);
void net_check_clients(void);
void net_cleanup(void);
int net_client_init1(const Netdev *netdev, bool is_netdev, Error **errp);
NICRequest *yavo_find_nic_info(const char *typename_, bool match_default, const char *alias);
bool yavo_configure_nic_device(DeviceState *dev, bool match_default, const char *alias);
DeviceState *yavo_create_nic_device(const char *typename_, bool match_default, const char *alias);
void yavo_create_nic_bus_devices(void *bus, const char *parent_type, const char *default_model,
                                 const char *alias, const char *alias_target);
void net_client_set_link(const char *name, bool up, Error **errp);
void hmp_info_network(Monitor *mon);

// ---- shared parsers ----
int net_parse_macaddr(uint8_t *macaddr, const char *p);
struct sockaddr_in;
int convert_host_port(struct sockaddr_in *saddr, const char *host, const char *port, Error **errp);
int parse_host_port(struct sockaddr_in *saddr, const char *str, Error **errp);

// ---- back-end init functions ----
int net_init_slirp(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_stream(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_dgram(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_socket(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_hubport(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_orvik(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);
int net_init_tap(const Netdev *netdev, const char *name, NetClientState *peer, Error **errp);

// ---- hub ----
NetClientState *net_hub_add_port(int hub_id, const char *name, NetClientState *hubpeer);
int net_hub_id_for_client(NetClientState *nc, int *id);
bool net_hub_flush(NetClientState *nc);
void net_hub_info(Monitor *mon);
void net_hub_check_clients(void);

// ---- user-mode NAT (for the monitor) ----
int net_slirp_hub_id(NetClientState *nc);
