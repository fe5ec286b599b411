// Datagram clients shared by the "dgram" back end and the datagram modes
// of the "socket" back end: one frame per datagram.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/net.h"

// Creates a datagram client of INFO (type socket or dgram) on the
// non-blocking socket FD, sending to DEST (null: unaddressed sends).
NetClientState *net_dgram_client_new(const NetClientOps *info, NetClientState *peer, const char *model,
                                     const char *name, int fd, const struct sockaddr *dest, socklen_t dest_len);
// The operations of a datagram client, for a back end's own record.
ssize_t net_dgram_receive(NetClientState *nc, const uint8_t *buf, size_t size);
void net_dgram_cleanup(NetClientState *nc);
size_t net_dgram_state_size(void);
// A multicast socket joined to GROUP (IPv4 224.0.0.0/4) with loopback on,
// sending through LOCALADDR when given; -1 with an error.
int net_socket_mcast_create(const struct sockaddr_in *group, const struct in_addr *localaddr, Error **errp);
