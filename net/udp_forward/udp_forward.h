// IPv4 UDP host forwards of a user-mode NAT, kept outside libslirp: the
// owner's host socket per forward, and a guest-visible address and port per
// host peer, so that the guest's replies reach the peer they answer.
// Loopback peers appear as the NAT's own address; a guest-visible endpoint
// that another peer of the same guest endpoint already shows moves to port
// 16384 and up. Peers expire after 240 s without traffic; at most 1024.
//
// Used by the engine's "user" back end and by the network broker's shared
// NAT. Not thread-safe: the owner serialises every call.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <vector>

struct UdpFwdTable;

struct UdpFwdOps {
    // Milliseconds of the owner's clock (peer expiry).
    int64_t (*now_ms)(void *opaque);
    // One Ethernet frame towards the guest side.
    void (*to_guest)(const uint8_t *frame, size_t len, void *opaque);
    // The MAC of the guest at GUEST; null: the guest MAC learned from the
    // frames given to udp_fwd_learn_guest (a NAT with one guest).
    bool (*guest_mac)(struct in_addr guest, uint8_t mac[6], void *opaque);
    // Called before a forward's socket closes (null: nothing to undo).
    void (*closing)(int fd, void *opaque);
};

struct UdpForward {
    UdpFwdTable *table;
    int fd;
    struct in_addr host_addr;
    int host_port;
    struct in_addr guest_addr;  // 0: the table's dhcp_start
    int guest_port;
};

struct UdpPeer {
    UdpForward *fwd;
    struct sockaddr_in host_peer;
    struct in_addr gv_addr;
    uint16_t gv_port;
    int64_t last_used;
};

struct UdpFwdTable {
    const UdpFwdOps *ops;
    void *opaque;
    struct in_addr host;        // the NAT's own (gateway) address
    struct in_addr dhcp_start;  // the guest of a forward without one
    uint8_t guest_mac[6], nat_mac[6];
    bool guest_mac_known, nat_mac_known;
    uint16_t ip_id;
    std::vector<UdpForward *> fwds;
    std::vector<UdpPeer> peers;
};

constexpr int64_t kUdpPeerExpiryMs = 240000;
constexpr size_t kUdpPeerMax = 1024;

UdpFwdTable *udp_fwd_table_new(const UdpFwdOps *ops, void *opaque, struct in_addr host, struct in_addr dhcp_start);
// Closes every forward's socket and frees the table (null is fine).
void udp_fwd_table_free(UdpFwdTable *t);

// The source MAC of a frame from the guest (group bit clear) or from the NAT.
void udp_fwd_learn_guest(UdpFwdTable *t, const uint8_t *frame, size_t len);
void udp_fwd_learn_nat(UdpFwdTable *t, const uint8_t *frame, size_t len);

// Binds HOST_ADDR:HOST_PORT (port 0: any); null when the socket cannot be
// made or bound. Its socket is non-blocking: call udp_fwd_readable when it
// is readable.
UdpForward *udp_fwd_add(UdpFwdTable *t, struct in_addr host_addr, int host_port, struct in_addr guest_addr,
                        int guest_port);
// Removes the forward on HOST_ADDR:HOST_PORT; false when there is none.
bool udp_fwd_remove(UdpFwdTable *t, struct in_addr host_addr, int host_port);
// Takes one datagram from the forward's socket to the guest (an fd handler:
// OPAQUE is the UdpForward).
void udp_fwd_readable(void *opaque);
// A guest frame that answers a mapped peer goes straight to that peer from
// its forward's socket; true when it was taken.
bool udp_fwd_from_guest(UdpFwdTable *t, const uint8_t *frame, size_t len);
