// The base of confidential-computing technologies a machine can link to,
// and the SPDM socket client.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "yom/object.h"

// Declares the abstract object type for confidential guests, with its table of platform
// operations, and the functions that exchange SPDM messages with a responder. Platform code
// replaces the class pointers it supports, while the client works on a plain socket descriptor and
// needs no object.
#define TYPE_CONFIDENTIAL_GUEST_SUPPORT "confidential-guest-support"

typedef struct ConfidentialGuestSupport {
    // Stays first, so a pointer to this struct is also a pointer to its Object; the class struct
    // below follows the same rule.
    Object parent;
    bool require_guest_memfd;
    bool ready;
} ConfidentialGuestSupport;

typedef struct ConfidentialGuestSupportClass {
    ObjectClass parent;
    // The base class does not assign this one or kvm_reset, unlike the four pointers that follow
    // them.
    int (*kvm_init)(ConfidentialGuestSupport *cgs, Error **errp);
    int (*kvm_reset)(ConfidentialGuestSupport *cgs, Error **errp);
    bool (*check_support)(int platform, uint16_t min_api_version, uint16_t max_api_version,
                          uint64_t capabilities);
    int (*set_guest_state)(uint64_t gpa, uint8_t *ptr, uint64_t len, int memory_type,
                           uint16_t cpu_index, Error **errp);
    int (*get_mem_map_entry)(int index, void *entry, Error **errp);
    int (*set_guest_policy)(int policy_type, uint64_t policy, void *policy_data1,
                            uint32_t policy_data1_size, void *policy_data2,
                            uint32_t policy_data2_size, Error **errp);
} ConfidentialGuestSupportClass;

YOM_DECLARE_CHECKERS(ConfidentialGuestSupport, ConfidentialGuestSupportClass,
                     CONFIDENTIAL_GUEST_SUPPORT, TYPE_CONFIDENTIAL_GUEST_SUPPORT)

// SPDM messages to an external responder on a local TCP port.
#define SPDM_SOCKET_COMMAND_NORMAL 0x0001
#define SPDM_SOCKET_COMMAND_SHUTDOWN 0xFFFE
int spdm_socket_connect(uint16_t port, Error **errp);
// False means the frame was not sent in full.
bool spdm_socket_send(int socket, uint32_t socket_cmd, uint32_t transport_type, void *req,
                      uint32_t req_len);
// Here rsp_len is the capacity of rsp; the return value is the number of payload bytes stored, or
// 0.
uint32_t spdm_socket_receive(int socket, uint32_t transport_type, void *rsp, uint32_t rsp_len);
uint32_t spdm_socket_rsp(int socket, uint32_t transport_type, void *req, uint32_t req_len,
                         void *rsp, uint32_t rsp_len);
// Tells the responder to shut down but does not close the descriptor.
void spdm_socket_close(int socket, uint32_t transport_type);
