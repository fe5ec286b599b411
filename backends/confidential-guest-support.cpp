// The confidential guest support base and the SPDM socket client.
#include "backends/confidential-guest-support.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/cutils.h"
#include "util/module.h"

// Supplies default class methods that refuse each request, and a small blocking client for framed
// messages over loopback TCP. A frame is three 32-bit words in network byte order, namely command,
// transport and payload length, followed by the payload. The client builds up from byte loops to
// words to whole frames, and spdm_socket_rsp joins one send and one receive. The functions keep no
// state besides the socket, which the caller owns, so a request and its response must not be
// interleaved with others on the same socket.
static bool check_support(int platform, uint16_t min_api_version, uint16_t max_api_version,
                          uint64_t capabilities)
{
    return false;
}

static int set_guest_state(uint64_t gpa, uint8_t *ptr, uint64_t len, int memory_type,
                           uint16_t cpu_index, Error **errp)
{
    // The stubs set an error and return -1 together, so a caller may test either one.
    error_setg(errp, "Setting confidential guest state is not supported for this platform");
    return -1;
}

static int get_mem_map_entry(int index, void *entry, Error **errp)
{
    error_setg(errp,
               "Obtaining the confidential guest memory map is not supported for this platform");
    return -1;
}

static int set_guest_policy(int policy_type, uint64_t policy, void *policy_data1,
                            uint32_t policy_data1_size, void *policy_data2,
                            uint32_t policy_data2_size, Error **errp)
{
    error_setg(errp, "Setting confidential guest policy is not supported for this platform");
    return -1;
}

// Fills the class with the refusing versions, so these four can be called without a null check.
// The kvm_init and kvm_reset pointers are not assigned here.
static void confidential_guest_support_class_init(ObjectClass *oc, void *data)
{
    ConfidentialGuestSupportClass *cgsc = CONFIDENTIAL_GUEST_SUPPORT_CLASS(oc);
    cgsc->check_support = check_support;
    cgsc->set_guest_state = set_guest_state;
    cgsc->get_mem_map_entry = get_mem_map_entry;
    cgsc->set_guest_policy = set_guest_policy;
}

// Abstract: the type exists to be derived from and cannot be instantiated itself.
static const TypeDescriptor cgs_info = {
    .name = TYPE_CONFIDENTIAL_GUEST_SUPPORT,
    .parent = TYPE_OBJECT,
    .instance_size = sizeof(ConfidentialGuestSupport),
    .abstract = true,
    .class_size = sizeof(ConfidentialGuestSupportClass),
    .class_init = confidential_guest_support_class_init,
};

static void cgs_register_types(void)
{
    type_register_static(&cgs_info);
}

type_init(cgs_register_types)

// ---------------------------------------------------------------------------
// SPDM socket client

int spdm_socket_connect(uint16_t port, Error **errp)
{
    int client_socket = yavo_socket(AF_INET, SOCK_STREAM, 0);
    if (client_socket < 0) {
        error_setg_errno(errp, errno, "cannot create socket");
        return -1;
    }
    struct sockaddr_in server_addr = {};
    server_addr.sin_family = AF_INET;
    // Connects to the loopback address alone; the responder has to run on the same host.
    server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_addr.sin_port = htons(port);
    if (connect(client_socket, (struct sockaddr *)&server_addr, sizeof(server_addr)) < 0) {
        // The error is recorded before close, which could overwrite errno.
        error_setg_errno(errp, errno, "cannot connect");
        close(client_socket);
        return -1;
    }
    return client_socket;
}

// Loops because send may take just part of the data: if 4 of 10 bytes are accepted, the next round
// offers the other 6. A size of zero returns true without touching the pointer.
static bool send_bytes(int socket, const void *data, size_t size)
{
    const uint8_t *p = (const uint8_t *)data;
    while (size > 0) {
        // With MSG_NOSIGNAL a closed peer shows up as an error return rather than a SIGPIPE that
        // would end the process.
        ssize_t n = send(socket, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            // An interrupted call sent nothing, so the same range is offered again.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return true;
}

static bool send_word(int socket, uint32_t v)
{
    uint32_t be = htonl(v);
    return send_bytes(socket, &be, sizeof(be));
}

// Blocks until exactly size bytes have arrived. On false the buffer may be partly filled.
static bool read_bytes(int socket, void *buffer, size_t size)
{
    uint8_t *p = (uint8_t *)buffer;
    while (size > 0) {
        ssize_t n = recv(socket, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed the stream; treating it as progress would loop forever.
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= (size_t)n;
    }
    return true;
}

static bool read_word(int socket, uint32_t *v)
{
    uint32_t be;
    if (!read_bytes(socket, &be, sizeof(be))) {
        return false;
    }
    *v = ntohl(be);
    return true;
}

// The chain stops at the first failure, so false can mean that part of the frame is already on the
// wire.
bool spdm_socket_send(int socket, uint32_t socket_cmd, uint32_t transport_type, void *req,
                      uint32_t req_len)
{
    return send_word(socket, socket_cmd) && send_word(socket, transport_type) &&
           send_word(socket, req_len) && send_bytes(socket, req, req_len);
}

// Commands a received frame may carry; the payload under another one is discarded by the caller.
static bool accepted_command(uint32_t cmd)
{
    switch (cmd) {
    case 0x0001:
    case 0x0002:
    case 0x0003:
    case 0x0004:
    case 0x8001:
    case 0xDEAD:
    case 0xFFFD:
    case 0xFFFE:
    case 0xFFFF:
        return true;
    default:
        return false;
    }
}

// Returns the payload length, or 0 for a failure. A valid frame with an empty payload also gives
// 0, so the two cannot be told apart.
uint32_t spdm_socket_receive(int socket, uint32_t transport_type, void *rsp, uint32_t rsp_len)
{
    uint32_t cmd, transport, length;
    if (!read_word(socket, &cmd) || !read_word(socket, &transport) ||
        !read_word(socket, &length)) {
        return 0;
    }
    // Checked before the payload is read, as the length comes from the peer and rsp holds just
    // rsp_len bytes. The payload stays in the stream.
    if (length > rsp_len) {
        return 0;
    }
    if (length && !read_bytes(socket, rsp, length)) {
        return 0;
    }
    // The command is judged after the payload was read, so an unknown frame is fully consumed and
    // the next read starts at a header.
    return accepted_command(cmd) ? length : 0;
}

uint32_t spdm_socket_rsp(int socket, uint32_t transport_type, void *req, uint32_t req_len,
                         void *rsp, uint32_t rsp_len)
{
    if (!spdm_socket_send(socket, SPDM_SOCKET_COMMAND_NORMAL, transport_type, req, req_len)) {
        return 0;
    }
    return spdm_socket_receive(socket, transport_type, rsp, rsp_len);
}

// Sends the shutdown command with no payload and leaves the descriptor open; closing it remains
// the caller's job.
void spdm_socket_close(int socket, uint32_t transport_type)
{
    spdm_socket_send(socket, SPDM_SOCKET_COMMAND_SHUTDOWN, transport_type, NULL, 0);
}
