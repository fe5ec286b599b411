// What the rocker switch's files share: TLV records (parsing bounded by
// the buffer, building), the status numbers, the world interface through
// which the switch reaches its forwarding tables, and the switch services
// a world uses (frames out of a port, frames up to the driver, events).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <vector>

typedef struct Rocker Rocker;

enum { ROCKER_ENOENT = 2, ROCKER_ENXIO = 6, ROCKER_ENOMEM = 12, ROCKER_EEXIST = 17, ROCKER_EINVAL = 22,
       ROCKER_EMSGSIZE = 90, ROCKER_EOPNOTSUPP = 95, ROCKER_ENOBUFS = 105 };

enum { ROCKER_TLV_CMD_TYPE = 1, ROCKER_TLV_CMD_INFO = 2 };
enum { ROCKER_CMD_FLOW_ADD = 3, ROCKER_CMD_FLOW_MOD, ROCKER_CMD_FLOW_DEL, ROCKER_CMD_FLOW_GET_STATS,
       ROCKER_CMD_GROUP_ADD, ROCKER_CMD_GROUP_MOD, ROCKER_CMD_GROUP_DEL, ROCKER_CMD_GROUP_GET_STATS };

inline uint16_t rocker_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t rocker_le32(const uint8_t *p) { return rocker_le16(p) | (uint32_t)rocker_le16(p + 2) << 16; }
inline uint64_t rocker_le64(const uint8_t *p) { return rocker_le32(p) | (uint64_t)rocker_le32(p + 4) << 32; }
inline uint32_t rocker_align8(uint32_t n) { return (n + 7) & ~7u; }

// A record inside a buffer that has been checked to hold it whole.
struct RockerTlv {
    const uint8_t *p;  // the record, header included; null when absent
    uint32_t len;      // the record's length field (at least 8)
};

inline const uint8_t *rocker_tlv_data(const RockerTlv &t) { return t.p + 8; }
inline uint32_t rocker_tlv_payload(const RockerTlv &t) { return t.len - 8; }
inline uint32_t rocker_tlv_type(const RockerTlv &t) { return rocker_le32(t.p); }
// A record's little-endian integer; bytes the record does not hold read 0.
inline uint64_t rocker_tlv_uint(const RockerTlv &t, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width && i < rocker_tlv_payload(t); i++) v |= (uint64_t)rocker_tlv_data(t)[i] << 8 * i;
    return v;
}
// Copies N bytes of a record's payload as they stand (network-order
// fields, addresses); bytes the record does not hold are 0.
inline void rocker_tlv_bytes(const RockerTlv &t, void *dst, uint32_t n)
{
    uint32_t have = rocker_tlv_payload(t) < n ? rocker_tlv_payload(t) : n;
    memcpy(dst, rocker_tlv_data(t), have);
    memset((uint8_t *)dst + have, 0, n - have);
}

// Keeps in TB[1..MAXTYPE] the last record of each type among the records
// of BUF; stops at the first record that does not fit.
void rocker_tlv_parse(RockerTlv *tb, int maxtype, const uint8_t *buf, uint32_t len);
// Walks the records of a nest in order; false at the end or at the first
// record that does not fit. *OFF starts at 0.
bool rocker_tlv_next(const RockerTlv &nest, uint32_t *off, RockerTlv *rec);

// Appends a record to OUT (padded to 8 bytes); returns its offset.
size_t rocker_tlv_put(std::vector<uint8_t> &out, uint32_t type, const void *payload, uint32_t len);
size_t rocker_tlv_put_uint(std::vector<uint8_t> &out, uint32_t type, uint64_t v, uint32_t width);
// Closes the nest opened at AT: its length covers everything after it.
void rocker_tlv_nest_end(std::vector<uint8_t> &out, size_t at);

// The command descriptor a world command answers into.
typedef struct RockerCmdDesc RockerCmdDesc;
// Writes RES into the descriptor's buffer: -ROCKER_EMSGSIZE when it is too
// small, else 0.
int rocker_cmd_result(RockerCmdDesc *d, const std::vector<uint8_t> &res);

// A world: the switch's forwarding model behind its ports.
typedef struct World World;
typedef struct WorldOps {
    const char *kind;
    int (*init)(World *w);
    void (*uninit)(World *w);
    // A frame from front-panel port PPORT; returns the bytes consumed.
    ssize_t (*ig)(World *w, uint32_t pport, const struct iovec *iov, int iovcnt);
    // Command TYPE with its command-info record; a status (0 or negative).
    int (*cmd)(World *w, RockerCmdDesc *d, uint16_t type, const RockerTlv &info);
} WorldOps;

enum { ROCKER_WORLD_TYPE_OF_DPA = 0 };

struct World {
    Rocker *r;
    int type;
    const WorldOps *ops;
    void *priv;
};

extern const WorldOps rocker_of_dpa_ops;

const char *rocker_name(const Rocker *r);
uint32_t rocker_fp_ports(const Rocker *r);
// The switch's world of TYPE, or none.
World *rocker_get_world(Rocker *r, int type);
// Sends a frame out of port PPORT (when enabled); -ROCKER_EINVAL for a
// port that does not exist.
int rocker_port_eg(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt);
// Passes a frame up to the driver through port PPORT's receive ring.
int rocker_rx_produce(Rocker *r, uint32_t pport, const struct iovec *iov, int iovcnt, bool copy_to_cpu);
// Posts a MAC/VLAN-seen event for a port that learns.
int rocker_event_mac_vlan_seen(Rocker *r, uint32_t pport, const uint8_t *addr, uint16_t vlan_id);
