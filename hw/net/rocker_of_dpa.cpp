// The rocker switch's OF-DPA world: flows in seven tables (ingress port,
// VLAN, termination MAC, unicast and multicast routing, bridging, ACL
// policy) and groups (L2 interface, L2 rewrite, L3 unicast, L2 multicast
// and flood), the commands that install them, the pipeline that walks a
// frame through them, and the queries that list them. Both tables hold at
// most 100 entries: the driver's commands are the only way in, and a
// guest may not make the engine hold more.
#include <arpa/inet.h>
#include <assert.h>
#include <inttypes.h>
#include <stddef.h>
#include <string.h>

#include <glib.h>

#include "hw/net/rocker.h"
#include "hw/net/rocker_int.h"
#include "monitor/monitor.h"
#include "util/error.h"
#include "util/module.h"
#include "util/timer.h"
#include "yapi/yapi-commands-rocker.h"
#include "yobject/yobject.h"

namespace {

// A frame's walk moves upward through these numbers; a bridged frame that misses everywhere but
// VLAN visits 0, 10, 20, 50, 60. Zero can double as "no goto" in FlowAction because table 0 is
// where the walk starts and is not a target of any goto check.
enum { TBL_INGRESS_PORT = 0, TBL_VLAN = 10, TBL_TERM_MAC = 20, TBL_UNICAST_ROUTING = 30,
       TBL_MULTICAST_ROUTING = 40, TBL_BRIDGING = 50, TBL_ACL_POLICY = 60 };

// The kind sits in the top four bits of a group id. group_validate() installs the first five kinds
// and refuses the others, yet flows may name L3 multicast, L3 ECMP and L2 overlay groups, since
// the flow checks read the kind from the id without looking the group up.
enum { GROUP_L2_INTERFACE = 0, GROUP_L2_REWRITE, GROUP_L3_UNICAST, GROUP_L2_MCAST, GROUP_L2_FLOOD,
       GROUP_L3_INTERFACE, GROUP_L3_MCAST, GROUP_L3_ECMP, GROUP_L2_OVERLAY };

// Command-info records.
enum {
    // Numbering starts at 1 because rocker_tlv_parse() fills entries 1 to its maximum, which
    // leaves entry 0 of a Tb unused. T_MAX sizes that array, so it has to stay the highest number
    // when a record is added.
    T_TBL_ID = 1, T_PRIORITY, T_HARDTIME, T_IDLETIME, T_COOKIE, T_IN_PPORT, T_IN_PPORT_MASK, T_OUT_PPORT,
    T_GOTO_TBL, T_GROUP_ID, T_GROUP_ID_LOWER, T_GROUP_COUNT, T_GROUP_IDS, T_VLAN_ID, T_VLAN_ID_MASK,
    T_VLAN_PCP, T_VLAN_PCP_MASK, T_VLAN_PCP_ACTION, T_NEW_VLAN_ID, T_NEW_VLAN_PCP, T_TUNNEL_ID, T_TUNNEL_LPORT,
    T_ETHERTYPE, T_DST_MAC, T_DST_MAC_MASK, T_SRC_MAC, T_SRC_MAC_MASK, T_IP_PROTO, T_IP_PROTO_MASK, T_IP_DSCP,
    T_IP_DSCP_MASK, T_IP_DSCP_ACTION, T_NEW_IP_DSCP, T_IP_ECN, T_IP_ECN_MASK, T_DST_IP, T_DST_IP_MASK, T_SRC_IP,
    T_SRC_IP_MASK, T_DST_IPV6, T_DST_IPV6_MASK, T_SRC_IPV6, T_SRC_IPV6_MASK,
    T_POP_VLAN = 59, T_TTL_CHECK = 60, T_COPY_CPU_ACTION = 61, T_MAX = T_COPY_CPU_ACTION
};
// These number the records of a statistics reply, a separate space from the command-info records
// above.
enum { T_STAT_DURATION = 1, T_STAT_RX_PKTS, T_STAT_TX_PKTS };

// of_dpa_init() copies both limits into the world. The flow limit also sizes the flows array, so
// the size check made when adding a flow must not allow more than kFlowTblMax.
constexpr unsigned kFlowTblMax = 100, kGroupTblMax = 100;
// An ingress-port flow whose port has this bit goes straight to bridging instead of the VLAN
// table. Front-panel ports, 1 to kMaxFpPorts, lie below the bit.
constexpr uint32_t kLogicalPortBit = 0x10000;
constexpr int kMaxFpPorts = 62;

constexpr uint16_t kEthPIp = 0x0800, kEthPIpv6 = 0x86dd, kEthPVlan = 0x8100;

// Bits 28 to 31 hold the kind, and the kind decides how the rest is read. For example 0x000a0003
// is an L2 interface group for VLAN 10 and port 3, while 0x400a0001 is an L2 flood group for VLAN
// 10 with index 1.
uint32_t group_type(uint32_t id) { return id >> 28; }
uint32_t group_vlan(uint32_t id) { return id >> 16 & 0xfff; }
uint32_t group_port(uint32_t id) { return id & 0xffff; }
// L2 rewrite and L3 unicast ids use all 28 bits below the kind as their index. Multicast and flood
// ids keep a VLAN in bits 16 to 27, so their index is just the low 16 bits.
uint32_t group_index(uint32_t id) { return id & 0xfffffff; }
uint32_t group_index_short(uint32_t id) { return id & 0xffff; }
// VLAN is in host order and is cut to 12 bits, so the priority bits of a tag cannot spill into the
// kind. PORT is not cut and has to fit in 16 bits. VLAN 10 with port 0 gives 0x000a0000.
uint32_t l2_interface_id(uint32_t vlan, uint32_t port) { return GROUP_L2_INTERFACE << 28 | (vlan & 0xfff) << 16 | port; }

// Matched against a frame's fields 32 bits at a time; fields that come
// from frame headers hold the frame's bytes.
struct FlowKey {
    // These three make up words 0 to 2, so a flow of width 3 compares the port, the tunnel and the
    // table and nothing from the frame's headers.
    uint32_t in_pport;
    uint32_t tunnel_id;
    uint32_t tbl_id;
    struct {
        // Holds the tag's whole control field in frame byte order, priority bits included; 0
        // stands for an untagged frame.
        uint16_t vlan_id;
        uint8_t h_src[6];
        uint8_t h_dst[6];
        uint16_t h_proto;
    } eth;
    struct {
        uint8_t proto, tos, ttl, frag;
    } ip;
    // Both address forms share the same words, so they can be read only together with eth.h_proto.
    // The filler arrays bring each form to 76 bytes, which makes the key end on a word boundary at
    // byte 108.
    union {
        struct {
            uint32_t src, dst;
            uint8_t rest[68];
        } ipv4;
        struct {
            uint8_t src[16], dst[16];
            uint8_t rest[44];
        } ipv6;
    };
};
// The widths below count words of this layout, and flow_matches() compares raw words, so a field
// that moved would change what every width covers without any other error.
static_assert(offsetof(FlowKey, eth.vlan_id) == 12 && offsetof(FlowKey, eth.h_proto) == 26, "key layout");
static_assert(offsetof(FlowKey, ip) == 28 && offsetof(FlowKey, ipv4.dst) == 36, "key layout");
static_assert(offsetof(FlowKey, ipv6.dst) == 48 && sizeof(FlowKey) == 108, "key layout");

// Number of leading words up to and including the named part: VLAN ends in word 3, hence 4; the
// Ethernet fields end at byte 28, hence 7; the IPv6 destination ends at byte 64, hence 16. Width 4
// also takes in the first two source MAC bytes, which VLAN flows leave unmasked.
enum { WIDTH_TBL = 3, WIDTH_VLAN = 4, WIDTH_ETH = 7, WIDTH_IP = 8, WIDTH_IPV6 = 16 };

// Used twice: in a Flow as what the flow asks for, and in a FlowContext as what the walk has
// gathered so far. The write part is collected for egress(); apply.new_vlan_id takes effect during
// the walk itself.
struct FlowAction {
    uint32_t goto_tbl;
    struct {
        uint32_t group_id, tun_log_lport;
        uint16_t vlan_id;
    } write;
    struct {
        // Kept in frame byte order, so that lookup_from() can copy it straight into a tag; 0 means
        // no tag is pushed.
        uint16_t new_vlan_id;
        uint32_t out_pport;
        uint8_t copy_to_cpu;
        uint16_t vlan_id;
    } apply;
};

// One installed flow. A key bit counts only where the mask bit is set and the word lies within
// key_width. When two flows match, the higher priority wins, and lpm, the IPv4 prefix length,
// breaks a tie.
struct Flow {
    uint32_t lpm, priority, hardtime, idletime;
    // The hash table's key pointer refers to this field, so it must not change while the flow is
    // installed.
    uint64_t cookie;
    FlowKey key, mask;
    int key_width;  // leading 32-bit words that take part in matching
    FlowAction action;
    struct {
        // Counts matches made by the pipeline walk; the extra lookup in learn() does not add to
        // it.
        uint64_t hits;
        // refresh_time belongs to learn(), which uses it to space out events for an address that
        // is already known. Both times are in seconds.
        int64_t install_time, refresh_time;
        uint64_t rx_pkts, tx_pkts;
    } stats;
};

// One installed group. Which of the members is in use follows from the kind in the id; L2
// multicast groups use l2_flood as well. The table's key pointer refers to id, so it must stay
// fixed while installed.
struct Group {
    uint32_t id;
    struct {
        uint32_t out_pport;
        uint8_t pop_vlan;
    } l2_interface;
    struct {
        uint32_t group_id;
        uint8_t src_mac[6], dst_mac[6];
        uint16_t vlan_id;
    } l2_rewrite;
    struct {
        uint16_t group_count;
        // Owned by the group and released by group_free(); null whenever group_count is 0.
        uint32_t *group_ids;
    } l2_flood;
    struct {
        uint32_t group_id;
        uint8_t src_mac[6], dst_mac[6];
        uint16_t vlan_id;
        uint8_t ttl_check;
    } l3_unicast;
};

// State of one world, reached through World::priv. The two hash tables own their entries, while
// the flows array merely borrows the pointers, so a flow has to leave the array before the hash
// table frees it.
struct OfDpa {
    World *world;
    GHashTable *flow_tbl;   // Flow by cookie
    // The same flows in a plain array, which the lookup of every frame
    // walks (cheaper than iterating the hash table).
    Flow *flows[kFlowTblMax];
    // Number of used entries at the front of the array. It must equal the size of flow_tbl: adding
    // and deleting a flow update both.
    unsigned flow_count;
    GHashTable *group_tbl;  // Group by id
    unsigned flow_tbl_max_size, group_tbl_max_size;
};

// Null before of_dpa_init() and after of_dpa_uninit(); the command and ingress entry points test
// for that.
OfDpa *of_dpa(World *w) { return (OfDpa *)w->priv; }

// Whole seconds, rounded down, so two moments less than a second apart can still differ by 1.
int64_t now_seconds() { return yavo_clock_get_ns(YAVO_CLOCK_VIRTUAL) / 1000000000; }

// Hashes just the low half of the cookie. Cookies that differ in the high half land in the same
// bucket and are told apart by cookie_equal(), which compares all 64 bits.
guint cookie_hash(gconstpointer v) { return (guint)(*(const uint64_t *)v & 0xffffffffu); }
gboolean cookie_equal(gconstpointer a, gconstpointer b) { return *(const uint64_t *)a == *(const uint64_t *)b; }

// Value destructor of group_tbl, also used for a group that failed validation. The id list may be
// null here, which g_free() accepts.
void group_free(gpointer p)
{
    Group *g = (Group *)p;
    g_free(g->l2_flood.group_ids);
    g_free(g);
}

// The table hashes and compares through pointers, so the address of the local argument is enough
// for a lookup and is not kept.
Flow *flow_find(OfDpa *of, uint64_t cookie) { return (Flow *)g_hash_table_lookup(of->flow_tbl, &cookie); }
Group *group_find(OfDpa *of, uint32_t id) { return (Group *)g_hash_table_lookup(of->group_tbl, &id); }

// An all-zero address means "not set" in the rewrite groups, and together with an all-zero mask it
// means "any" in the query output.
bool is_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i]) return false;
    }
    return true;
}

// Asked of masks: all ones means that the address has to match exactly.
bool is_ones(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] != 0xff) return false;
    }
    return true;
}

// --- flow validation ----------------------------------------------------

using Tb = RockerTlv[T_MAX + 1];

// The record must be present: these readers take the payload length from it, so callers test p
// first. A payload shorter than the integer reads as if padded with zero bytes.
uint32_t tb32(const RockerTlv &t) { return (uint32_t)rocker_tlv_uint(t, 4); }
uint16_t tb16(const RockerTlv &t) { return (uint16_t)rocker_tlv_uint(t, 2); }
uint8_t tb8(const RockerTlv &t) { return (uint8_t)rocker_tlv_uint(t, 1); }
// A network-order 16-bit field as it stands in a frame.
uint16_t tbn16(const RockerTlv &t)
{
    // The two bytes are copied unswapped, so the result can be compared with htons() constants and
    // copied back into a frame. Range checks need ntohs() first.
    uint16_t v;
    rocker_tlv_bytes(t, &v, 2);
    return v;
}
uint32_t tbn32(const RockerTlv &t)
{
    uint32_t v;
    rocker_tlv_bytes(t, &v, 4);
    return v;
}

bool fp_port_ok(uint32_t pport) { return pport >= 1 && pport <= kMaxFpPorts; }

// "goto must be TBL": a goto record is stored and must name TBL.
bool goto_ok(Flow *f, const Tb tb, uint32_t tbl)
{
    // Without a goto record the flow passes the check but names no next table. When the walk hits
    // such a flow before the ACL table, it stops there and the frame is not sent.
    if (!tb[T_GOTO_TBL].p) return true;
    f->action.goto_tbl = tb16(tb[T_GOTO_TBL]);
    return f->action.goto_tbl == tbl;
}

int validate_ig_port(Flow *f, const Tb tb)
{
    // The goto is mandatory here, unlike in the other tables, because the port number decides what
    // it must be.
    if (!tb[T_IN_PPORT].p || !tb[T_GOTO_TBL].p) return -ROCKER_EINVAL;
    f->key.tbl_id = TBL_INGRESS_PORT;
    f->key_width = WIDTH_TBL;
    f->key.in_pport = tb32(tb[T_IN_PPORT]);
    if (tb[T_IN_PPORT_MASK].p) f->mask.in_pport = tb32(tb[T_IN_PPORT_MASK]);
    f->action.goto_tbl = tb16(tb[T_GOTO_TBL]);
    // Port 5 has to go to table 10, the VLAN table, while port 0x10005 has the logical bit and has
    // to go to table 50, bridging.
    uint32_t want = f->key.in_pport & kLogicalPortBit ? TBL_BRIDGING : TBL_VLAN;
    return f->action.goto_tbl == want ? 0 : -ROCKER_EINVAL;
}

int validate_vlan(Flow *f, const Tb tb)
{
    if (!tb[T_IN_PPORT].p || !tb[T_VLAN_ID].p) return -ROCKER_EINVAL;
    f->key.tbl_id = TBL_VLAN;
    f->key_width = WIDTH_VLAN;
    f->key.in_pport = tb32(tb[T_IN_PPORT]);
    if (!fp_port_ok(f->key.in_pport)) return -ROCKER_EINVAL;
    // A VLAN flow belongs to exactly one front-panel port, so the port mask is fixed rather than
    // read from the command.
    f->mask.in_pport = 0xffffffff;
    f->key.eth.vlan_id = tbn16(tb[T_VLAN_ID]);
    if (tb[T_VLAN_ID_MASK].p) f->mask.eth.vlan_id = tbn16(tb[T_VLAN_ID_MASK]);
    if (!goto_ok(f, tb, TBL_TERM_MAC)) return -ROCKER_EINVAL;
    // The lookup value of an untagged frame has VLAN 0, so a flow with this key must say which tag
    // the frame is to get.
    if (f->key.eth.vlan_id == 0) {  // untagged frames get a tag
        if (!tb[T_NEW_VLAN_ID].p) return -ROCKER_EINVAL;
        uint16_t v = tbn16(tb[T_NEW_VLAN_ID]);
        // The range applies to the host-order number. The value stored below stays in network
        // order because it is copied into the frame's tag.
        if (ntohs(v) < 1 || ntohs(v) > 4095) return -ROCKER_EINVAL;
        f->action.apply.new_vlan_id = v;
    }
    return 0;
}

int validate_term_mac(Flow *f, const Tb tb)
{
    // The well-known multicast prefixes: 01:00:5e with the next bit zero for IPv4, which is a
    // 25-bit mask, and 33:33 for IPv6, a 16-bit mask. A multicast flow must cover exactly one of
    // these ranges, with address and mask both equal to the constants.
    static const uint8_t ipv4_mcast[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x00};
    static const uint8_t ipv4_mask[6] = {0xff, 0xff, 0xff, 0x80, 0x00, 0x00};
    static const uint8_t ipv6_mcast[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x00};
    static const uint8_t ipv6_mask[6] = {0xff, 0xff, 0x00, 0x00, 0x00, 0x00};
    if (!tb[T_IN_PPORT].p || !tb[T_IN_PPORT_MASK].p || !tb[T_ETHERTYPE].p || !tb[T_DST_MAC].p ||
        !tb[T_DST_MAC_MASK].p || !tb[T_VLAN_ID].p || !tb[T_VLAN_ID_MASK].p) {
        return -ROCKER_EINVAL;
    }
    f->key.tbl_id = TBL_TERM_MAC;
    f->key_width = WIDTH_ETH;
    f->key.in_pport = tb32(tb[T_IN_PPORT]);
    if (!fp_port_ok(f->key.in_pport)) return -ROCKER_EINVAL;
    f->mask.in_pport = tb32(tb[T_IN_PPORT_MASK]);
    f->key.eth.h_proto = tbn16(tb[T_ETHERTYPE]);
    if (f->key.eth.h_proto != htons(kEthPIp) && f->key.eth.h_proto != htons(kEthPIpv6)) return -ROCKER_EINVAL;
    f->mask.eth.h_proto = 0xffff;
    rocker_tlv_bytes(tb[T_DST_MAC], f->key.eth.h_dst, 6);
    rocker_tlv_bytes(tb[T_DST_MAC_MASK], f->mask.eth.h_dst, 6);
    f->key.eth.vlan_id = tbn16(tb[T_VLAN_ID]);
    f->mask.eth.vlan_id = tbn16(tb[T_VLAN_ID_MASK]);
    // The lowest bit of the first address byte marks a group address. Both multicast prefixes have
    // it set (0x01 and 0x33), so unicast and multicast can never both be true, and the goto check
    // below has one right answer for each.
    bool unicast = !(f->key.eth.h_dst[0] & 1);
    bool multicast = (!memcmp(f->key.eth.h_dst, ipv4_mcast, 6) && !memcmp(f->mask.eth.h_dst, ipv4_mask, 6)) ||
                     (!memcmp(f->key.eth.h_dst, ipv6_mcast, 6) && !memcmp(f->mask.eth.h_dst, ipv6_mask, 6));
    if (!unicast && !multicast) return -ROCKER_EINVAL;
    if (tb[T_GOTO_TBL].p) {
        f->action.goto_tbl = tb16(tb[T_GOTO_TBL]);
        // Termination leads to routing and nowhere else: unicast addresses to table 30, multicast
        // ranges to table 40. A miss in this table is what sends a frame on to bridging.
        if (f->action.goto_tbl != TBL_UNICAST_ROUTING && f->action.goto_tbl != TBL_MULTICAST_ROUTING) {
            return -ROCKER_EINVAL;
        }
        if (unicast && f->action.goto_tbl != TBL_UNICAST_ROUTING) return -ROCKER_EINVAL;
        if (multicast && f->action.goto_tbl != TBL_MULTICAST_ROUTING) return -ROCKER_EINVAL;
    }
    if (tb[T_COPY_CPU_ACTION].p) f->action.apply.copy_to_cpu = tb8(tb[T_COPY_CPU_ACTION]);
    return 0;
}

int validate_unicast_routing(Flow *f, const Tb tb)
{
    if (!tb[T_ETHERTYPE].p) return -ROCKER_EINVAL;
    f->key.tbl_id = TBL_UNICAST_ROUTING;
    // The width is that of IPv6 for both families, matching the value build_match() makes for this
    // table; the words that a family does not use stay unmasked.
    f->key_width = WIDTH_IPV6;
    f->key.eth.h_proto = tbn16(tb[T_ETHERTYPE]);
    f->mask.eth.h_proto = 0xffff;
    if (f->key.eth.h_proto == htons(kEthPIp)) {
        if (!tb[T_DST_IP].p) return -ROCKER_EINVAL;
        f->key.ipv4.dst = tbn32(tb[T_DST_IP]);
        if ((ntohl(f->key.ipv4.dst) & 0xf0000000) == 0xe0000000) return -ROCKER_EINVAL;
        f->lpm = 32;
        if (tb[T_DST_IP_MASK].p) {
            f->mask.ipv4.dst = tbn32(tb[T_DST_IP_MASK]);
            uint32_t m = ntohl(f->mask.ipv4.dst);
            f->lpm = m ? 32 - (uint32_t)__builtin_ctz(m) : 0;
        }
    } else if (f->key.eth.h_proto == htons(kEthPIpv6)) {
        if (!tb[T_DST_IPV6].p) return -ROCKER_EINVAL;
        rocker_tlv_bytes(tb[T_DST_IPV6], f->key.ipv6.dst, 16);
        // IPv6 multicast addresses begin with 0xff and belong to the multicast routing table.
        if (f->key.ipv6.dst[0] == 0xff) return -ROCKER_EINVAL;
        if (tb[T_DST_IPV6_MASK].p) rocker_tlv_bytes(tb[T_DST_IPV6_MASK], f->mask.ipv6.dst, 16);
    } else {
        return -ROCKER_EINVAL;
    }
    if (!goto_ok(f, tb, TBL_ACL_POLICY)) return -ROCKER_EINVAL;
    if (tb[T_GROUP_ID].p) {
        f->action.write.group_id = tb32(tb[T_GROUP_ID]);
        // Checks just the kind held in the id. The group need not exist yet; egress() looks it up
        // for each frame and sends nothing when it is missing.
        uint32_t t = group_type(f->action.write.group_id);
        if (t != GROUP_L2_INTERFACE && t != GROUP_L3_UNICAST && t != GROUP_L3_ECMP) return -ROCKER_EINVAL;
    }
    return 0;
}

int validate_multicast_routing(Flow *f, const Tb tb)
{
    if (!tb[T_ETHERTYPE].p || !tb[T_VLAN_ID].p) return -ROCKER_EINVAL;
    f->key.tbl_id = TBL_MULTICAST_ROUTING;
    f->key_width = WIDTH_IPV6;
    f->key.eth.h_proto = tbn16(tb[T_ETHERTYPE]);
    f->key.eth.vlan_id = tbn16(tb[T_VLAN_ID]);
    if (f->key.eth.h_proto == htons(kEthPIp)) {
        if (tb[T_SRC_IP].p) {
            f->key.ipv4.src = tbn32(tb[T_SRC_IP]);
            if (tb[T_SRC_IP_MASK].p) f->mask.ipv4.src = tbn32(tb[T_SRC_IP_MASK]);
        } else if (tb[T_SRC_IP_MASK].p) {
            f->mask.ipv4.src = tbn32(tb[T_SRC_IP_MASK]);
            if (f->mask.ipv4.src) return -ROCKER_EINVAL;
        }
        if (!tb[T_DST_IP].p) return -ROCKER_EINVAL;
        f->key.ipv4.dst = tbn32(tb[T_DST_IP]);
        if ((ntohl(f->key.ipv4.dst) & 0xf0000000) != 0xe0000000) return -ROCKER_EINVAL;
    } else if (f->key.eth.h_proto == htons(kEthPIpv6)) {
        if (tb[T_SRC_IPV6].p) {
            rocker_tlv_bytes(tb[T_SRC_IPV6], f->key.ipv6.src, 16);
            if (tb[T_SRC_IPV6_MASK].p) rocker_tlv_bytes(tb[T_SRC_IPV6_MASK], f->mask.ipv6.src, 16);
        } else if (tb[T_SRC_IPV6_MASK].p) {
            rocker_tlv_bytes(tb[T_SRC_IPV6_MASK], f->mask.ipv6.src, 16);
            uint32_t w[4];
            memcpy(w, f->mask.ipv6.src, 16);
            if (w[0] && w[1] && w[2] && w[3]) return -ROCKER_EINVAL;
        }
        if (!tb[T_DST_IPV6].p) return -ROCKER_EINVAL;
        rocker_tlv_bytes(tb[T_DST_IPV6], f->key.ipv6.dst, 16);
        if (f->key.ipv6.dst[0] != 0xff) return -ROCKER_EINVAL;
    } else {
        return -ROCKER_EINVAL;
    }
    if (!goto_ok(f, tb, TBL_ACL_POLICY)) return -ROCKER_EINVAL;
    if (tb[T_GROUP_ID].p) {
        f->action.write.group_id = tb32(tb[T_GROUP_ID]);
        if (group_type(f->action.write.group_id) != GROUP_L3_MCAST) return -ROCKER_EINVAL;
        f->action.write.vlan_id = f->key.eth.vlan_id;
    }
    return 0;
}

int validate_bridging(Flow *f, const Tb tb)
{
    // The six kinds of bridging flow: keyed by VLAN or by tunnel, and for one unicast address, one
    // multicast address or neither. The kind decides which group, or which tunnel port, the flow
    // may name.
    enum { VLAN_UCAST, VLAN_MCAST, VLAN_DFLT, TUNNEL_UCAST, TUNNEL_MCAST, TUNNEL_DFLT };
    f->key.tbl_id = TBL_BRIDGING;
    if (tb[T_VLAN_ID].p) {
        f->key.eth.vlan_id = tbn16(tb[T_VLAN_ID]);
        f->mask.eth.vlan_id = 0xffff;
        f->key_width = WIDTH_VLAN;
    }
    if (tb[T_TUNNEL_ID].p) {
        f->key.tunnel_id = tb32(tb[T_TUNNEL_ID]);
        f->mask.tunnel_id = 0xffffffff;
        f->key_width = 2;
    }
    // The frame is keyed by its VLAN or by its tunnel, so a flow naming both is refused. One
    // naming neither is refused further down, where the mode is chosen.
    if (f->key.eth.vlan_id && f->key.tunnel_id) return -ROCKER_EINVAL;
    bool has_dst = tb[T_DST_MAC].p, has_mask = tb[T_DST_MAC_MASK].p, unicast = false;
    if (has_dst) {
        rocker_tlv_bytes(tb[T_DST_MAC], f->key.eth.h_dst, 6);
        f->key_width = WIDTH_ETH;
        unicast = !(f->key.eth.h_dst[0] & 1);
    }
    if (has_mask) {
        rocker_tlv_bytes(tb[T_DST_MAC_MASK], f->mask.eth.h_dst, 6);
        f->key_width = WIDTH_ETH;
    } else if (has_dst) {
        // An address without a mask record must match exactly. learn() relies on these all-ones
        // masks to recognise a flow for one particular address.
        memset(f->mask.eth.h_dst, 0xff, 6);
    }
    int mode;
    if (f->key.eth.vlan_id) {
        // Any mask record turns the flow into a default one. VLAN 10 with 01:00:5e:00:00:01 and no
        // mask is VLAN_MCAST and needs an L2 multicast group; VLAN 10 with no address, or with a
        // masked one, is VLAN_DFLT and needs a flood group.
        mode = has_dst && !has_mask ? (unicast ? VLAN_UCAST : VLAN_MCAST) : VLAN_DFLT;
    } else if (f->key.tunnel_id) {
        mode = has_dst && !has_mask ? (unicast ? TUNNEL_UCAST : TUNNEL_MCAST) : TUNNEL_DFLT;
    } else {
        return -ROCKER_EINVAL;
    }
    if (!goto_ok(f, tb, TBL_ACL_POLICY)) return -ROCKER_EINVAL;
    if (tb[T_GROUP_ID].p) {
        f->action.write.group_id = tb32(tb[T_GROUP_ID]);
        uint32_t t = group_type(f->action.write.group_id);
        switch (mode) {
        case VLAN_UCAST:
            if (t != GROUP_L2_INTERFACE) return -ROCKER_EINVAL;
            break;
        case VLAN_MCAST:
            if (t != GROUP_L2_MCAST) return -ROCKER_EINVAL;
            break;
        case VLAN_DFLT:
            if (t != GROUP_L2_FLOOD) return -ROCKER_EINVAL;
            break;
        case TUNNEL_MCAST:
        case TUNNEL_DFLT:
            if (t != GROUP_L2_OVERLAY) return -ROCKER_EINVAL;
            break;
        default:
            // Reached for TUNNEL_UCAST, which names a tunnel port through T_TUNNEL_LPORT instead
            // of a group.
            return -ROCKER_EINVAL;
        }
        // A group and a tunnel port are two competing destinations, so a flow may carry just one
        // of them.
        if (tb[T_TUNNEL_LPORT].p) return -ROCKER_EINVAL;
    } else if (tb[T_TUNNEL_LPORT].p) {
        f->action.write.tun_log_lport = tb32(tb[T_TUNNEL_LPORT]);
        if (mode != TUNNEL_UCAST) return -ROCKER_EINVAL;
    }
    if (tb[T_COPY_CPU_ACTION].p) f->action.apply.copy_to_cpu = tb8(tb[T_COPY_CPU_ACTION]);
    return 0;
}

int validate_acl(Flow *f, const Tb tb)
{
    if (!tb[T_IN_PPORT].p || !tb[T_ETHERTYPE].p) return -ROCKER_EINVAL;
    if (tb[T_VLAN_ID].p && tb[T_TUNNEL_ID].p) return -ROCKER_EINVAL;
    f->key.tbl_id = TBL_ACL_POLICY;
    f->key_width = WIDTH_ETH;
    f->key.in_pport = tb32(tb[T_IN_PPORT]);
    if (tb[T_IN_PPORT_MASK].p) f->mask.in_pport = tb32(tb[T_IN_PPORT_MASK]);
    if (tb[T_SRC_MAC].p) rocker_tlv_bytes(tb[T_SRC_MAC], f->key.eth.h_src, 6);
    if (tb[T_SRC_MAC_MASK].p) rocker_tlv_bytes(tb[T_SRC_MAC_MASK], f->mask.eth.h_src, 6);
    if (tb[T_DST_MAC].p) rocker_tlv_bytes(tb[T_DST_MAC], f->key.eth.h_dst, 6);
    if (tb[T_DST_MAC_MASK].p) rocker_tlv_bytes(tb[T_DST_MAC_MASK], f->mask.eth.h_dst, 6);
    f->key.eth.h_proto = tbn16(tb[T_ETHERTYPE]);
    // Ethertype 0 leaves the mask at 0 and so matches frames of any type.
    if (f->key.eth.h_proto) f->mask.eth.h_proto = 0xffff;
    if (tb[T_VLAN_ID].p) f->key.eth.vlan_id = tbn16(tb[T_VLAN_ID]);
    if (tb[T_VLAN_ID_MASK].p) f->mask.eth.vlan_id = tbn16(tb[T_VLAN_ID_MASK]);
    if (f->key.eth.vlan_id == 0) return -ROCKER_EINVAL;  // only VLAN modes
    if (f->key.eth.h_proto == htons(kEthPIp) || f->key.eth.h_proto == htons(kEthPIpv6)) {
        // Widening the key to the IP word also limits the flow to frames whose IP header was read:
        // for other frames build_match() reports WIDTH_ETH, and flow_matches() rejects a flow that
        // is wider than the value.
        f->key_width = WIDTH_IP;
        f->key.ip.proto = f->mask.ip.proto = 0;
        f->key.ip.tos = f->mask.ip.tos = 0;
        if (tb[T_IP_PROTO].p) f->key.ip.proto = tb8(tb[T_IP_PROTO]);
        if (tb[T_IP_PROTO_MASK].p) f->mask.ip.proto = tb8(tb[T_IP_PROTO_MASK]);
        if (tb[T_IP_DSCP].p) f->key.ip.tos = tb8(tb[T_IP_DSCP]);
        if (tb[T_IP_DSCP_MASK].p) f->mask.ip.tos = tb8(tb[T_IP_DSCP_MASK]);
        if (tb[T_IP_ECN].p) f->key.ip.tos |= (uint8_t)(tb8(tb[T_IP_ECN]) << 6);
        if (tb[T_IP_ECN_MASK].p) f->mask.ip.tos |= (uint8_t)(tb8(tb[T_IP_ECN_MASK]) << 6);
    }
    if (tb[T_GROUP_ID].p) f->action.write.group_id = tb32(tb[T_GROUP_ID]);
    if (tb[T_COPY_CPU_ACTION].p) f->action.apply.copy_to_cpu = tb8(tb[T_COPY_CPU_ACTION]);
    return 0;
}

// Fills F from the command's records: first the fields common to all tables, then those the chosen
// table requires. Results are written into F as they are read, so on failure F may be partly
// filled; cmd_flow_add() frees it in that case.
int flow_validate(Flow *f, const Tb tb)
{
    if (!tb[T_TBL_ID].p || !tb[T_PRIORITY].p || !tb[T_HARDTIME].p) return -ROCKER_EINVAL;
    uint32_t tbl = tb16(tb[T_TBL_ID]);
    f->priority = tb32(tb[T_PRIORITY]);
    f->hardtime = tb32(tb[T_HARDTIME]);
    if (tb[T_IDLETIME].p) {
        // Idle times are refused for the first three tables and accepted from unicast routing
        // onward.
        if (tbl == TBL_INGRESS_PORT || tbl == TBL_VLAN || tbl == TBL_TERM_MAC) return -ROCKER_EINVAL;
        f->idletime = tb32(tb[T_IDLETIME]);
    }
    switch (tbl) {
    case TBL_INGRESS_PORT: return validate_ig_port(f, tb);
    case TBL_VLAN: return validate_vlan(f, tb);
    case TBL_TERM_MAC: return validate_term_mac(f, tb);
    case TBL_UNICAST_ROUTING: return validate_unicast_routing(f, tb);
    case TBL_MULTICAST_ROUTING: return validate_multicast_routing(f, tb);
    case TBL_BRIDGING: return validate_bridging(f, tb);
    case TBL_ACL_POLICY: return validate_acl(f, tb);
    default: return 0;  // width 0: matches every lookup
    }
}

// Checks for a duplicate before checking for space, so re-adding an existing cookie to a full
// table reports -ROCKER_EEXIST. Nothing is entered in either container until validation has
// passed.
int cmd_flow_add(OfDpa *of, uint64_t cookie, const Tb tb)
{
    if (flow_find(of, cookie)) return -ROCKER_EEXIST;
    if (g_hash_table_size(of->flow_tbl) >= of->flow_tbl_max_size) return -ROCKER_ENOMEM;
    Flow *f = g_new0(Flow, 1);
    f->cookie = cookie;
    // Makes the table number take part in matching for flows of three words or more; without it a
    // flow could match lookups for other tables.
    f->mask.tbl_id = 0xffffffff;
    f->stats.install_time = f->stats.refresh_time = now_seconds();
    if (flow_validate(f, tb)) {
        g_free(f);
        return -ROCKER_EINVAL;
    }
    // The key points into the flow itself, so both live and die together and the table needs no
    // key destructor.
    g_hash_table_insert(of->flow_tbl, &f->cookie, f);
    // Holds because the hash table's size was checked above and flow_count follows that size.
    assert(of->flow_count < kFlowTblMax);
    of->flows[of->flow_count++] = f;
    return 0;
}

int cmd_flow_get_stats(OfDpa *of, RockerCmdDesc *d, uint64_t cookie)
{
    Flow *f = flow_find(of, cookie);
    if (!f) return -ROCKER_ENOENT;
    std::vector<uint8_t> res;
    // The duration is cut to 32 bits of seconds, the width its record carries.
    rocker_tlv_put_uint(res, T_STAT_DURATION, (uint32_t)(now_seconds() - f->stats.install_time), 4);
    rocker_tlv_put_uint(res, T_STAT_RX_PKTS, f->stats.rx_pkts, 8);
    rocker_tlv_put_uint(res, T_STAT_TX_PKTS, f->stats.tx_pkts, 8);
    return rocker_cmd_result(d, res);
}

// --- groups -------------------------------------------------------------

int group_validate(OfDpa *of, Group *g, const Tb tb)
{
    switch (group_type(g->id)) {
    case GROUP_L2_INTERFACE:
        if (!tb[T_OUT_PPORT].p || !tb[T_POP_VLAN].p) return -ROCKER_EINVAL;
        g->l2_interface.out_pport = tb32(tb[T_OUT_PPORT]);
        g->l2_interface.pop_vlan = tb8(tb[T_POP_VLAN]);
        return 0;
    case GROUP_L2_REWRITE: {
        if (!tb[T_GROUP_ID_LOWER].p) return -ROCKER_EINVAL;
        g->l2_rewrite.group_id = tb32(tb[T_GROUP_ID_LOWER]);
        Group *lower = group_find(of, g->l2_rewrite.group_id);
        // The lower group must already be installed and lead directly to a port. It can still be
        // deleted later, so output_rewrite() checks again for each frame.
        if (!lower || group_type(lower->id) != GROUP_L2_INTERFACE) return -ROCKER_EINVAL;
        if (tb[T_SRC_MAC].p) rocker_tlv_bytes(tb[T_SRC_MAC], g->l2_rewrite.src_mac, 6);
        if (tb[T_DST_MAC].p) rocker_tlv_bytes(tb[T_DST_MAC], g->l2_rewrite.dst_mac, 6);
        if (tb[T_VLAN_ID].p) {
            g->l2_rewrite.vlan_id = tbn16(tb[T_VLAN_ID]);
            // A rewrite may not move the frame to another VLAN than the one its lower group
            // serves. The 0xfff mask drops the priority bits: 0x200a still names VLAN 10.
            if ((ntohs(g->l2_rewrite.vlan_id) & 0xfff) != group_vlan(lower->id)) return -ROCKER_EINVAL;
        }
        return 0;
    }
    case GROUP_L3_UNICAST:
        if (!tb[T_GROUP_ID_LOWER].p) return -ROCKER_EINVAL;
        g->l3_unicast.group_id = tb32(tb[T_GROUP_ID_LOWER]);
        if (tb[T_SRC_MAC].p) rocker_tlv_bytes(tb[T_SRC_MAC], g->l3_unicast.src_mac, 6);
        if (tb[T_DST_MAC].p) rocker_tlv_bytes(tb[T_DST_MAC], g->l3_unicast.dst_mac, 6);
        if (tb[T_VLAN_ID].p) g->l3_unicast.vlan_id = tbn16(tb[T_VLAN_ID]);
        if (tb[T_TTL_CHECK].p) g->l3_unicast.ttl_check = tb8(tb[T_TTL_CHECK]);
        return 0;
    case GROUP_L2_MCAST:
    case GROUP_L2_FLOOD: {
        if (!tb[T_GROUP_COUNT].p || !tb[T_GROUP_IDS].p) return -ROCKER_EINVAL;
        uint16_t count = tb16(tb[T_GROUP_COUNT]);
        // Null for a new group, the previous list when an installed group is modified.
        g_free(g->l2_flood.group_ids);
        g->l2_flood.group_ids = count ? g_new0(uint32_t, count) : nullptr;
        g->l2_flood.group_count = count;
        if (!count) return 0;
        // One entry more than COUNT, because the member records are numbered from 1 and the parser
        // leaves entry 0 alone.
        RockerTlv *ids = g_new(RockerTlv, (size_t)count + 1);
        rocker_tlv_parse(ids, count, rocker_tlv_data(tb[T_GROUP_IDS]), rocker_tlv_payload(tb[T_GROUP_IDS]));
        int status = 0;
        for (uint32_t i = 0; i < count && !status; i++) {
            // Every number from 1 to COUNT must be present: with a count of 3 and records 1 and 3,
            // the gap at 2 fails the whole command.
            if (!ids[i + 1].p) {
                status = -ROCKER_EINVAL;
                break;
            }
            g->l2_flood.group_ids[i] = tb32(ids[i + 1]);
            Group *member = group_find(of, g->l2_flood.group_ids[i]);
            // Members that do not exist yet are accepted, and egress() skips them while they are
            // missing. A known L2 interface member has to be on the group's own VLAN, so that
            // flooding does not cross VLANs.
            if (member && group_type(member->id) == GROUP_L2_INTERFACE && group_vlan(member->id) != group_vlan(g->id)) {
                status = -ROCKER_EINVAL;
            }
        }
        g_free(ids);
        if (status) {
            // Leaves no half-filled list behind: null with a count of 0 makes egress() loop over
            // nothing and group_free() release nothing.
            g_free(g->l2_flood.group_ids);
            g->l2_flood.group_ids = nullptr;
            g->l2_flood.group_count = 0;
        }
        return status;
    }
    default:
        return -ROCKER_EOPNOTSUPP;
    }
}

// Works like cmd_flow_add(), but hands on the exact status of the validation, so an unsupported
// kind is reported as -ROCKER_EOPNOTSUPP rather than as invalid.
int cmd_group_add(OfDpa *of, uint32_t id, const Tb tb)
{
    if (group_find(of, id)) return -ROCKER_EEXIST;
    if (g_hash_table_size(of->group_tbl) >= of->group_tbl_max_size) return -ROCKER_ENOMEM;
    Group *g = g_new0(Group, 1);
    g->id = id;
    int status = group_validate(of, g, tb);
    if (status) {
        group_free(g);
        return status;
    }
    g_hash_table_insert(of->group_tbl, &g->id, g);
    return 0;
}

int of_dpa_cmd(World *w, RockerCmdDesc *d, uint16_t type, const RockerTlv &info)
{
    OfDpa *of = of_dpa(w);
    if (!of) return -ROCKER_ENOMEM;
    Tb tb;
    // The entries of tb point into the command's own buffer, so values are copied out of them
    // while the command runs and no entry is kept.
    rocker_tlv_parse(tb, T_MAX, rocker_tlv_data(info), rocker_tlv_payload(info));
    switch (type) {
    case ROCKER_CMD_FLOW_ADD:
    case ROCKER_CMD_FLOW_MOD:
    case ROCKER_CMD_FLOW_DEL:
    case ROCKER_CMD_FLOW_GET_STATS: {
        if (!tb[T_COOKIE].p) return -ROCKER_EINVAL;
        uint64_t cookie = rocker_tlv_uint(tb[T_COOKIE], 8);
        if (type == ROCKER_CMD_FLOW_ADD) return cmd_flow_add(of, cookie, tb);
        if (type == ROCKER_CMD_FLOW_GET_STATS) return cmd_flow_get_stats(of, d, cookie);
        Flow *f = flow_find(of, cookie);
        if (!f) return -ROCKER_ENOENT;
        if (type == ROCKER_CMD_FLOW_MOD) return flow_validate(f, tb) ? -ROCKER_EINVAL : 0;
        // Removes the flow from the array by moving the last entry into its place: deleting A from
        // A, B, C leaves C, B. This has to come before the hash table removal, which frees the
        // flow and would leave a dangling pointer in the array.
        for (unsigned i = 0; i < of->flow_count; i++) {
            if (of->flows[i] == f) {
                of->flows[i] = of->flows[--of->flow_count];
                break;
            }
        }
        g_hash_table_remove(of->flow_tbl, &cookie);
        return 0;
    }
    case ROCKER_CMD_GROUP_ADD:
    case ROCKER_CMD_GROUP_MOD:
    case ROCKER_CMD_GROUP_DEL:
    case ROCKER_CMD_GROUP_GET_STATS: {
        if (!tb[T_GROUP_ID].p) return -ROCKER_EINVAL;
        uint32_t id = tb32(tb[T_GROUP_ID]);
        if (type == ROCKER_CMD_GROUP_ADD) return cmd_group_add(of, id, tb);
        if (type == ROCKER_CMD_GROUP_GET_STATS) return -ROCKER_EOPNOTSUPP;
        Group *g = group_find(of, id);
        if (!g) return -ROCKER_ENOENT;
        if (type == ROCKER_CMD_GROUP_MOD) return group_validate(of, g, tb);
        // Flows and groups that refer to this id are left as they are. They hold the number, not a
        // pointer, so the pipeline finds no group and sends nothing through it.
        g_hash_table_remove(of->group_tbl, &id);
        return 0;
    }
    default:
        return -ROCKER_EOPNOTSUPP;
    }
}

// --- the pipeline -------------------------------------------------------

// One frame on its way through the tables. The header vector is entry 0
// (the Ethernet header), entry 1 (the VLAN tag, or nothing) and entry 2
// (the rest of the frame); rewrites point entries 0 and 1 at copies.
struct FlowContext {
    // The whole context is allocated zeroed for each frame, so the action set starts out empty.
    OfDpa *of;
    uint32_t in_pport, tunnel_id;
    uint8_t eth[14];       // the frame's Ethernet header (type 0x8100 when tagged)
    uint8_t vlan[4];       // its tag: control field and inner type
    uint8_t eth_rw[14];    // a rewritten header
    uint8_t vlan_rw[4];    // a rewritten tag
    bool tagged;
    uint16_t h_proto;      // the type in force, as in the frame
    // Null unless the first fragment held the family's fixed header (20 bytes for IPv4, 40 for
    // IPv6); at most one of the two is set.
    const uint8_t *ipv4hdr, *ipv6hdr;
    struct iovec iov[3];
    // What the matched flows have asked for so far. A later table can replace the group and the
    // copy flag set by an earlier one; egress() reads the outcome once at the end.
    FlowAction action_set;
};

// Returns the tag's control field in frame byte order, or 0 for an untagged frame. That 0 is what
// the VLAN table's flows for untagged frames are keyed on.
uint16_t ctx_vlan(const FlowContext *c)
{
    uint16_t v = 0;
    if (c->tagged) memcpy(&v, c->vlan, 2);
    return v;
}

void ctx_restore_headers(FlowContext *c)
{
    // Points the vector back at the frame's own headers, undoing a popped tag or a rewrite. It has
    // to run between two outputs of the same frame, or the second would inherit the changes made
    // for the first.
    c->iov[0] = {c->eth, 14};
    c->iov[1] = {c->vlan, c->tagged ? (size_t)4 : 0};
}

// Builds the lookup value of table TBL; false when the table has none.
bool build_match(FlowContext *c, uint32_t tbl, FlowKey *k, int *width)
{
    // Fields that a table does not fill must read 0, because flow_matches() compares whole words
    // up to the flow's width.
    memset(k, 0, sizeof(*k));
    k->tbl_id = tbl;
    uint16_t h_proto = c->h_proto;
    switch (tbl) {
    case TBL_INGRESS_PORT:
        k->in_pport = c->in_pport;
        *width = WIDTH_TBL;
        return true;
    case TBL_VLAN:
        k->in_pport = c->in_pport;
        k->eth.vlan_id = ctx_vlan(c);
        *width = WIDTH_VLAN;
        return true;
    case TBL_TERM_MAC:
        k->in_pport = c->in_pport;
        k->eth.h_proto = h_proto;
        k->eth.vlan_id = ctx_vlan(c);
        memcpy(k->eth.h_dst, c->eth, 6);
        *width = WIDTH_ETH;
        return true;
    case TBL_UNICAST_ROUTING:
        k->eth.h_proto = h_proto;
        // The destination starts at byte 16 of an IPv4 header, the source at byte 12. The bytes
        // stay in network order, as validation stored them.
        if (c->ipv4hdr) memcpy(&k->ipv4.dst, c->ipv4hdr + 16, 4);
        *width = WIDTH_IPV6;
        return true;
    case TBL_MULTICAST_ROUTING:
        k->eth.h_proto = h_proto;
        k->eth.vlan_id = ctx_vlan(c);
        if (c->ipv4hdr) {
            memcpy(&k->ipv4.src, c->ipv4hdr + 12, 4);
            memcpy(&k->ipv4.dst, c->ipv4hdr + 16, 4);
        }
        *width = WIDTH_IPV6;
        return true;
    case TBL_BRIDGING:
        if (c->tagged) {
            k->eth.vlan_id = ctx_vlan(c);
        } else if (c->tunnel_id) {
            k->tunnel_id = c->tunnel_id;
        }
        memcpy(k->eth.h_dst, c->eth, 6);
        *width = WIDTH_ETH;
        return true;
    case TBL_ACL_POLICY:
        k->in_pport = c->in_pport;
        memcpy(k->eth.h_src, c->eth + 6, 6);
        memcpy(k->eth.h_dst, c->eth, 6);
        k->eth.h_proto = h_proto;
        k->eth.vlan_id = ctx_vlan(c);
        *width = WIDTH_ETH;
        // The IP word is filled, and the width raised to cover it, when a header is there to read.
        // Protocol is byte 9 and TOS byte 1 of an IPv4 header; IPv6 keeps its next-header number
        // in byte 6.
        if (c->ipv4hdr) {
            k->ip.proto = c->ipv4hdr[9];
            k->ip.tos = c->ipv4hdr[1];
            *width = WIDTH_IP;
        } else if (c->ipv6hdr) {
            k->ip.proto = c->ipv6hdr[6];
            k->ip.tos = 0;
            *width = WIDTH_IP;
        }
        return true;
    default:
        return false;
    }
}

bool flow_matches(const Flow *f, const FlowKey *k, int width)
{
    // A flow that looks at more words than the frame supplied cannot match.
    if (f->key_width > width) return false;
    // A flow of another table fails on its third word: checked first.
    if (f->key_width >= WIDTH_TBL && f->key.tbl_id != k->tbl_id) return false;
    const uint8_t *fk = (const uint8_t *)&f->key, *fm = (const uint8_t *)&f->mask, *v = (const uint8_t *)k;
    for (int i = 0; i < f->key_width; i++) {
        uint32_t a, b, m;
        memcpy(&a, fk + 4 * i, 4);
        memcpy(&b, v + 4 * i, 4);
        memcpy(&m, fm + 4 * i, 4);
        // XOR leaves a 1 where the bits differ and the mask drops the bits the flow ignores. Key
        // 0x10 and value 0x13 match under mask 0xf0, since 0x03 & 0xf0 is 0.
        if ((a ^ b) & m) return false;
    }
    return true;
}

// Linear search over the array, at most kFlowTblMax flows. On equal priority and equal prefix
// length the flow met first stays, and since deletion reorders the array, that need not be the one
// installed first.
Flow *best_flow(OfDpa *of, const FlowKey *k, int width)
{
    Flow *best = nullptr;
    for (unsigned i = 0; i < of->flow_count; i++) {
        Flow *f = of->flows[i];
        if (!flow_matches(f, k, width)) continue;
        if (!best || f->priority > best->priority || (f->priority == best->priority && f->lpm > best->lpm)) best = f;
    }
    return best;
}

void output_l2_interface(FlowContext *c, Group *g)
{
    Rocker *r = c->of->world->r;
    if (g->l2_interface.pop_vlan && c->tagged && c->iov[1].iov_len) {
        // Leaves untagged: the addresses, then the inner type.
        const uint8_t *tag = (const uint8_t *)c->iov[1].iov_base;
        // The 14-byte header is cut to the two addresses and entry 1 is narrowed to the tag's last
        // two bytes, the inner type. The pieces then read 12 + 2 + rest, an ordinary untagged
        // frame, and no byte was moved.
        c->iov[0].iov_len = 12;
        c->iov[1] = {(void *)(tag + 2), 2};
    }
    uint32_t out = g->l2_interface.out_pport;
    // Port 0 stands for the driver: the frame goes up through the receive ring of the port it came
    // in on.
    if (out == 0) {
        rocker_rx_produce(r, c->in_pport, c->iov, 3, c->action_set.apply.copy_to_cpu);
    } else if (out != c->in_pport) {
        rocker_port_eg(r, out, c->iov, 3);
    }
}

// Serves L2 rewrite and L3 unicast groups: builds new headers from the group's fields and hands
// over to the L2 interface group below it. The vector stays pointed at the rewritten copies
// afterwards; egress() restores it when more outputs follow.
void output_rewrite(FlowContext *c, Group *g)
{
    bool l3 = group_type(g->id) == GROUP_L3_UNICAST;
    uint32_t lower_id = l3 ? g->l3_unicast.group_id : g->l2_rewrite.group_id;
    const uint8_t *src = l3 ? g->l3_unicast.src_mac : g->l2_rewrite.src_mac;
    const uint8_t *dst = l3 ? g->l3_unicast.dst_mac : g->l2_rewrite.dst_mac;
    uint16_t vlan_id = l3 ? g->l3_unicast.vlan_id : g->l2_rewrite.vlan_id;
    Group *lower = group_find(c->of, lower_id);
    if (!lower || group_type(lower->id) != GROUP_L2_INTERFACE) return;
    // Starts from the frame's own header, not from an earlier rewrite, so one flood member's
    // addresses do not show up in the next member's copy.
    memcpy(c->eth_rw, c->eth, 14);
    if (!is_zero(src, 6)) memcpy(c->eth_rw + 6, src, 6);
    if (!is_zero(dst, 6)) memcpy(c->eth_rw, dst, 6);
    c->iov[0] = {c->eth_rw, 14};
    // Replaces the control field and keeps the inner type. An untagged frame has no tag to rewrite
    // and gets none here.
    if (vlan_id && c->tagged) {
        memcpy(c->vlan_rw, c->vlan, 4);
        memcpy(c->vlan_rw, &vlan_id, 2);
        c->iov[1] = {c->vlan_rw, 4};
    }
    output_l2_interface(c, lower);
}

// Carries out the collected actions: first the copy to the driver, then the written group. A frame
// for which neither was set is dropped.
void egress(FlowContext *c)
{
    FlowAction *a = &c->action_set;
    if (a->apply.copy_to_cpu) {
        // The copy goes through the L2 interface group for this VLAN and port 0; for VLAN 10 that
        // is id 0x000a0000. If that group is not installed, no copy is made.
        Group *g = group_find(c->of, l2_interface_id(ntohs(a->apply.vlan_id), 0));
        if (g) {
            output_l2_interface(c, g);
            // The copy may have popped the tag, and the group output below needs the full headers
            // again.
            ctx_restore_headers(c);
        }
    }
    // Zero means that no flow wrote a group, even though 0 would also decode as the L2 interface
    // group for VLAN 0 and port 0.
    if (!a->write.group_id) return;
    Group *g = group_find(c->of, a->write.group_id);
    if (!g) return;
    switch (group_type(g->id)) {
    case GROUP_L2_INTERFACE:
        output_l2_interface(c, g);
        break;
    case GROUP_L2_REWRITE:
    case GROUP_L3_UNICAST:
        output_rewrite(c, g);
        break;
    case GROUP_L2_MCAST:
    case GROUP_L2_FLOOD:
        for (uint32_t i = 0; i < g->l2_flood.group_count; i++) {
            // Each member starts from the untouched headers, because the previous one may have
            // popped the tag or rewritten the addresses.
            ctx_restore_headers(c);
            Group *m = group_find(c->of, g->l2_flood.group_ids[i]);
            if (!m) continue;
            if (group_type(m->id) == GROUP_L2_INTERFACE) {
                output_l2_interface(c, m);
            } else if (group_type(m->id) == GROUP_L2_REWRITE) {
                output_rewrite(c, m);
            }
        }
        break;
    default:
        break;
    }
}

// Reports the frame's source address and VLAN to the driver. It does so by asking which bridging
// flow would carry traffic to that address: if there is none for exactly this address, the event
// is posted at once.
void learn(FlowContext *c)
{
    FlowKey k;
    memset(&k, 0, sizeof(k));
    k.tbl_id = TBL_BRIDGING;
    k.eth.vlan_id = ctx_vlan(c);
    // The frame's source address is looked up as a destination.
    memcpy(k.eth.h_dst, c->eth + 6, 6);
    Flow *f = best_flow(c->of, &k, WIDTH_ETH);
    // A default flow also matches unknown addresses, so only a full mask shows that the address
    // itself is installed. Such a known address is reported at most once per second: after a
    // refresh at second 100, frames within second 100 return here and the next one in second 101
    // posts an event.
    if (f && is_ones(f->mask.eth.h_dst, 6)) {
        int64_t now = now_seconds();
        if (now - f->stats.refresh_time < 1) return;
        f->stats.refresh_time = now;
    }
    rocker_event_mac_vlan_seen(c->of->world->r, c->in_pport, c->eth + 6, ctx_vlan(c));
}

// Replaces both values rather than adding to them, so the last matching flow decides: an ACL flow
// without the copy flag cancels a copy that a bridging flow asked for. The VLAN is the flow's key,
// not the frame's tag.
void copy_flags(FlowContext *c, Flow *f)
{
    c->action_set.apply.copy_to_cpu = f->action.apply.copy_to_cpu;
    c->action_set.apply.vlan_id = f->key.eth.vlan_id;
}

// Walks the tables from TBL; each goto moves to a later table, so the walk
// ends after at most seven lookups.
void lookup_from(FlowContext *c, uint32_t tbl)
{
    // With no match past the VLAN table, a bridged frame goes 0, 10, 20, 50, 60 and leaves through
    // egress(). Any table without an entry in the miss list below ends the walk, so a frame that
    // matches no VLAN flow is dropped.
    for (int steps = 0; steps < 8; steps++) {
        FlowKey k;
        int width = 0;
        if (!build_match(c, tbl, &k, &width)) return;
        Flow *f = best_flow(c->of, &k, width);
        if (!f) {
            switch (tbl) {
            case TBL_INGRESS_PORT:
                // Front-panel ports need no ingress flow to reach the VLAN table; frames from
                // other ports are dropped unless one matches.
                if (!fp_port_ok(c->in_pport)) return;
                tbl = TBL_VLAN;
                continue;
            case TBL_TERM_MAC:
                tbl = TBL_BRIDGING;
                continue;
            case TBL_UNICAST_ROUTING:
            case TBL_MULTICAST_ROUTING:
                tbl = TBL_ACL_POLICY;
                continue;
            case TBL_BRIDGING:
                // An unknown destination does not stop learning the source, and the ACL table may
                // still send the frame somewhere.
                learn(c);
                tbl = TBL_ACL_POLICY;
                continue;
            case TBL_ACL_POLICY:
                egress(c);
                return;
            default:
                return;
            }
        }
        f->stats.hits++;
        switch (tbl) {
        case TBL_VLAN:
            if (f->action.apply.new_vlan_id && !c->tagged) {
                memcpy(c->vlan, &f->action.apply.new_vlan_id, 2);
                // The type must move into the tag before the next two lines overwrite it. An IPv4
                // frame given VLAN 10 ends up with type 81 00 and tag 00 0a 08 00. h_proto keeps
                // the inner type, so later tables still see 0x0800.
                memcpy(c->vlan + 2, c->eth + 12, 2);
                c->eth[12] = kEthPVlan >> 8;
                c->eth[13] = kEthPVlan & 0xff;
                c->tagged = true;
                // Entry 1 of the vector had length 0 and must now cover the new tag.
                ctx_restore_headers(c);
            }
            break;
        case TBL_TERM_MAC:
            copy_flags(c, f);
            break;
        case TBL_UNICAST_ROUTING:
            // Flows that name no group leave an earlier table's choice standing.
            if (f->action.write.group_id) c->action_set.write.group_id = f->action.write.group_id;
            break;
        case TBL_MULTICAST_ROUTING:
            if (f->action.write.group_id) c->action_set.write.group_id = f->action.write.group_id;
            c->action_set.write.vlan_id = f->action.write.vlan_id;
            break;
        case TBL_BRIDGING:
            copy_flags(c, f);
            if (f->action.write.group_id) c->action_set.write.group_id = f->action.write.group_id;
            c->action_set.write.tun_log_lport = f->action.write.tun_log_lport;
            learn(c);
            break;
        case TBL_ACL_POLICY:
            copy_flags(c, f);
            if (f->action.write.group_id) c->action_set.write.group_id = f->action.write.group_id;
            egress(c);
            break;
        default:
            break;
        }
        // A goto to an earlier or the same table would loop: the flow
        // checks keep gotos forward, and the walk is bounded regardless.
        if (!f->action.goto_tbl) return;
        tbl = f->action.goto_tbl;
    }
}

// Entry point for each received frame. It returns the full size whatever becomes of the frame, so
// dropped frames count as consumed too.
ssize_t of_dpa_ig(World *w, uint32_t pport, const struct iovec *iov, int iovcnt)
{
    OfDpa *of = of_dpa(w);
    size_t size = 0;
    for (int i = 0; i < iovcnt; i++) size += iov[i].iov_len;
    if (!of || iovcnt < 1) return (ssize_t)size;
    // Headers are read from the first fragment only; a frame too short for
    // the headers its type announces is dropped.
    const uint8_t *p = (const uint8_t *)iov[0].iov_base;
    size_t len = iov[0].iov_len;
    if (len < 14) return (ssize_t)size;
    FlowContext *c = g_new0(FlowContext, 1);
    c->of = of;
    c->in_pport = pport;
    memcpy(c->eth, p, 14);
    size_t hlen = 14;
    // The tag makes the header 18 bytes long, and the type in force is then the one inside the
    // tag.
    if (p[12] == (kEthPVlan >> 8) && p[13] == (kEthPVlan & 0xff)) {
        if (len < 18) {
            g_free(c);
            return (ssize_t)size;
        }
        memcpy(c->vlan, p + 14, 4);
        c->tagged = true;
        hlen = 18;
    }
    // The type is the last two bytes of the header in both cases: offset 12 without a tag, 16 with
    // one.
    memcpy(&c->h_proto, p + hlen - 2, 2);
    // Needs the 20 fixed bytes of an IPv4 header, the furthest that build_match() reads. A shorter
    // frame goes on without an IP header and is matched on its Ethernet fields.
    if (c->h_proto == htons(kEthPIp) && len >= hlen + 20) c->ipv4hdr = p + hlen;
    if (c->h_proto == htons(kEthPIpv6) && len >= hlen + 40) c->ipv6hdr = p + hlen;
    ctx_restore_headers(c);
    if (iovcnt == 1) {
        // The common case copies no payload: entry 2 points into the caller's buffer, which has to
        // stay valid until the walk is over.
        c->iov[2] = {(void *)(p + hlen), len - hlen};
        lookup_from(c, TBL_INGRESS_PORT);
    } else {
        // Several fragments: flatten them so that entry 2 holds the rest.
        uint8_t *flat = (uint8_t *)g_malloc(size);
        size_t at = 0;
        for (int i = 0; i < iovcnt; i++) {
            memcpy(flat + at, iov[i].iov_base, iov[i].iov_len);
            at += iov[i].iov_len;
        }
        // Moves the header pointer to the flat copy, at the same offset as in the first fragment.
        if (c->ipv4hdr) c->ipv4hdr = flat + hlen;
        if (c->ipv6hdr) c->ipv6hdr = flat + hlen;
        // Cannot underflow: hlen was checked against the first fragment, and size is at least that
        // long.
        c->iov[2] = {flat + hlen, size - hlen};
        lookup_from(c, TBL_INGRESS_PORT);
        // Freed after the walk, since the vector and the IP header pointers refer to it until
        // egress() is done.
        g_free(flat);
    }
    g_free(c);
    return (ssize_t)size;
}

// --- world --------------------------------------------------------------

int of_dpa_init(World *w)
{
    OfDpa *of = g_new0(OfDpa, 1);
    of->world = w;
    // Neither table gets a key destructor, because the keys are fields inside the values. Removing
    // an entry frees the flow or group itself.
    of->flow_tbl = g_hash_table_new_full(cookie_hash, cookie_equal, nullptr, g_free);
    of->group_tbl = g_hash_table_new_full(g_int_hash, g_int_equal, nullptr, group_free);
    of->flow_tbl_max_size = kFlowTblMax;
    of->group_tbl_max_size = kGroupTblMax;
    w->priv = of;
    return 0;
}

void of_dpa_uninit(World *w)
{
    OfDpa *of = of_dpa(w);
    if (!of) return;
    g_hash_table_destroy(of->group_tbl);
    g_hash_table_destroy(of->flow_tbl);
    g_free(of);
    // A null priv makes later commands fail with -ROCKER_ENOMEM, later frames be consumed unused,
    // and queries report that the world is missing.
    w->priv = nullptr;
}

// --- queries ------------------------------------------------------------

char *mac_text(const uint8_t *a)
{
    // Returns a newly allocated string that becomes part of the query result.
    return g_strdup_printf("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Shared start of both queries: finds the switch by name and its OF-DPA state, or sets ERRP and
// returns null.
OfDpa *query_world(const char *name, Error **errp)
{
    Rocker *r = rocker_find(name);
    if (!r) {
        error_setg(errp, "rocker %s not found", name);
        return nullptr;
    }
    World *w = rocker_get_world(r, ROCKER_WORLD_TYPE_OF_DPA);
    if (!w || !w->priv) {
        error_setg(errp, "rocker %s doesn't have OF-DPA world", name);
        return nullptr;
    }
    return of_dpa(w);
}

// Builds a report of one flow that shares no memory with it, so the flow may be deleted
// afterwards. A mask is reported just when it is not all ones, which lets a reader take a missing
// mask as an exact match.
RockerOfDpaFlow *flow_info(const Flow *f)
{
    RockerOfDpaFlow *nf = g_new0(RockerOfDpaFlow, 1);
    RockerOfDpaFlowKey *nk = nf->key = g_new0(RockerOfDpaFlowKey, 1);
    RockerOfDpaFlowMask *nm = nf->mask = g_new0(RockerOfDpaFlowMask, 1);
    RockerOfDpaFlowAction *na = nf->action = g_new0(RockerOfDpaFlowAction, 1);
    const FlowKey *k = &f->key, *m = &f->mask;
    nf->cookie = f->cookie;
    nf->hits = f->stats.hits;
    nk->priority = f->priority;
    nk->tbl_id = k->tbl_id;
    if (k->in_pport || m->in_pport) {
        nk->has_in_pport = true;
        nk->in_pport = k->in_pport;
        if (m->in_pport != 0xffffffff) {
            nm->has_in_pport = true;
            nm->in_pport = m->in_pport;
        }
    }
    if (k->tunnel_id || m->tunnel_id) {
        nk->has_tunnel_id = true;
        nk->tunnel_id = k->tunnel_id;
        if (m->tunnel_id != 0xffffffff) {
            nm->has_tunnel_id = true;
            nm->tunnel_id = m->tunnel_id;
        }
    }
    // A key of 0 with a non-zero mask is still a condition, namely "untagged", so it is shown; 0
    // with a zero mask means any VLAN and is left out.
    if (k->eth.vlan_id || m->eth.vlan_id) {
        nk->has_vlan_id = true;
        nk->vlan_id = ntohs(k->eth.vlan_id);
        if (m->eth.vlan_id != 0xffff) {
            nm->has_vlan_id = true;
            nm->vlan_id = ntohs(m->eth.vlan_id);
        }
    }
    if (!is_zero(k->eth.h_src, 6) || !is_zero(m->eth.h_src, 6)) {
        nk->eth_src = mac_text(k->eth.h_src);
        if (!is_ones(m->eth.h_src, 6)) nm->eth_src = mac_text(m->eth.h_src);
    }
    if (!is_zero(k->eth.h_dst, 6) || !is_zero(m->eth.h_dst, 6)) {
        nk->eth_dst = mac_text(k->eth.h_dst);
        if (!is_ones(m->eth.h_dst, 6)) nm->eth_dst = mac_text(m->eth.h_dst);
    }
    if (k->eth.h_proto) {
        nk->has_eth_type = true;
        nk->eth_type = ntohs(k->eth.h_proto);
        if (nk->eth_type == kEthPIp || nk->eth_type == kEthPIpv6) {
            if (k->ip.proto || m->ip.proto) {
                nk->has_ip_proto = true;
                nk->ip_proto = k->ip.proto;
                if (m->ip.proto != 0xff) {
                    nm->has_ip_proto = true;
                    nm->ip_proto = m->ip.proto;
                }
            }
            if (k->ip.tos || m->ip.tos) {
                nk->has_ip_tos = true;
                nk->ip_tos = k->ip.tos;
                if (m->ip.tos != 0xff) {
                    nm->has_ip_tos = true;
                    nm->ip_tos = m->ip.tos;
                }
            }
        }
        if (nk->eth_type == kEthPIp && (k->ipv4.dst || m->ipv4.dst)) {
            uint32_t dst = ntohl(k->ipv4.dst), mask = ntohl(m->ipv4.dst);
            // Same derivation as in validate_unicast_routing(): mask 0xffff0000 has 16 trailing
            // zeros and prints as /16, and an empty mask prints as /0.
            int prefix = mask ? 32 - __builtin_ctz(mask) : 0;
            nk->ip_dst = g_strdup_printf("%u.%u.%u.%u/%d", dst >> 24, dst >> 16 & 0xff, dst >> 8 & 0xff, dst & 0xff,
                                         prefix);
        }
    }
    if (f->action.goto_tbl) {
        na->has_goto_tbl = true;
        na->goto_tbl = f->action.goto_tbl;
    }
    if (f->action.write.group_id) {
        na->has_group_id = true;
        na->group_id = f->action.write.group_id;
    }
    if (f->action.apply.new_vlan_id) {
        na->has_new_vlan_id = true;
        na->new_vlan_id = f->action.apply.new_vlan_id;  // as stored
    }
    return nf;
}

// Reports the fields that the group's kind uses; the has_ flags and null strings tell the reader
// which ones were filled.
RockerOfDpaGroup *group_info(const Group *g)
{
    RockerOfDpaGroup *ng = g_new0(RockerOfDpaGroup, 1);
    ng->id = g->id;
    ng->type = (uint8_t)group_type(g->id);
    switch (ng->type) {
    case GROUP_L2_INTERFACE:
        ng->has_vlan_id = true;
        // The kind is 0 here, so the four bits above the VLAN are zero and the shift alone yields
        // the VLAN.
        ng->vlan_id = (uint16_t)(g->id >> 16);
        ng->has_pport = true;
        ng->pport = group_port(g->id);
        ng->has_out_pport = true;
        ng->out_pport = g->l2_interface.out_pport;
        ng->has_pop_vlan = true;
        ng->pop_vlan = g->l2_interface.pop_vlan;
        break;
    case GROUP_L2_REWRITE:
    case GROUP_L3_UNICAST: {
        bool l3 = ng->type == GROUP_L3_UNICAST;
        uint16_t vlan = l3 ? g->l3_unicast.vlan_id : g->l2_rewrite.vlan_id;
        const uint8_t *src = l3 ? g->l3_unicast.src_mac : g->l2_rewrite.src_mac;
        const uint8_t *dst = l3 ? g->l3_unicast.dst_mac : g->l2_rewrite.dst_mac;
        ng->has_index = true;
        ng->index = group_index(g->id);
        ng->has_group_id = true;
        ng->group_id = l3 ? g->l3_unicast.group_id : g->l2_rewrite.group_id;
        if (vlan) {
            ng->has_set_vlan_id = true;
            ng->set_vlan_id = ntohs(vlan);
        }
        if (!is_zero(src, 6)) ng->set_eth_src = mac_text(src);
        if (!is_zero(dst, 6)) ng->set_eth_dst = mac_text(dst);
        if (l3 && g->l3_unicast.ttl_check) {
            ng->has_ttl_check = true;
            ng->ttl_check = g->l3_unicast.ttl_check;
        }
        break;
    }
    case GROUP_L2_MCAST:
    case GROUP_L2_FLOOD:
        ng->has_vlan_id = true;
        ng->vlan_id = (uint16_t)group_vlan(g->id);
        ng->has_index = true;
        ng->index = group_index_short(g->id);
        ng->has_group_ids = true;
        for (uint32_t i = 0; i < g->l2_flood.group_count; i++) {
            // Each member is put at the head of the list, so the report shows the members in the
            // reverse of their installed order.
            uint32List *e = g_new0(uint32List, 1);
            e->value = g->l2_flood.group_ids[i];
            e->next = ng->group_ids;
            ng->group_ids = e;
        }
        break;
    default:
        break;
    }
    return ng;
}

}  // namespace

// The calls through which the switch reaches this world. init has to come first, since the other
// entry points work on the state it stores in priv.
const WorldOps rocker_of_dpa_ops = {
    .kind = "ofdpa",
    .init = of_dpa_init,
    .uninit = of_dpa_uninit,
    .ig = of_dpa_ig,
    .cmd = of_dpa_cmd,
};

// Lists the flows, optionally those of one table. The caller owns the returned list. Null can mean
// an error, told by ERRP, or simply that no flow matched; the order is that of the hash table, not
// of installation.
RockerOfDpaFlowList *ymp_query_rocker_of_dpa_flows(const char *name, bool has_tbl_id, uint32_t tbl_id, Error **errp)
{
    OfDpa *of = query_world(name, errp);
    if (!of) return nullptr;
    RockerOfDpaFlowList *list = nullptr;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, of->flow_tbl);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        Flow *f = (Flow *)value;
        if (has_tbl_id && f->key.tbl_id != tbl_id) continue;
        RockerOfDpaFlowList *e = g_new0(RockerOfDpaFlowList, 1);
        e->value = flow_info(f);
        e->next = list;
        list = e;
    }
    return list;
}

// Lists the groups, optionally of one kind, with the same ownership and the same double meaning of
// null as the flow query.
RockerOfDpaGroupList *ymp_query_rocker_of_dpa_groups(const char *name, bool has_type, uint8_t type, Error **errp)
{
    OfDpa *of = query_world(name, errp);
    if (!of) return nullptr;
    RockerOfDpaGroupList *list = nullptr;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, of->group_tbl);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        Group *g = (Group *)value;
        if (has_type && group_type(g->id) != type) continue;
        RockerOfDpaGroupList *e = g_new0(RockerOfDpaGroupList, 1);
        e->value = group_info(g);
        e->next = list;
        list = e;
    }
    return list;
}

namespace {

// Prints one line per flow, built from the query's result rather than from the tables, so what is
// left out there is left out here as well.
void hmp_rocker_of_dpa_flows(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *name = ydict_get_str(args, "name");
    bool has_tbl = ydict_haskey(args, "tbl_id");
    uint32_t tbl = has_tbl ? (uint32_t)ydict_get_int(args, "tbl_id") : 0;
    RockerOfDpaFlowList *list = ymp_query_rocker_of_dpa_flows(name, has_tbl, tbl, &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "prio tbl hits key(mask) --> actions\n");
    for (RockerOfDpaFlowList *l = list; l; l = l->next) {
        RockerOfDpaFlow *f = l->value;
        RockerOfDpaFlowKey *k = f->key;
        RockerOfDpaFlowMask *m = f->mask;
        RockerOfDpaFlowAction *a = f->action;
        if (f->hits) {
            monitor_printf(mon, "%-4d %-3d %-4llu", (int)k->priority, (int)k->tbl_id, (unsigned long long)f->hits);
        } else {
            // A flow without hits gets five blanks, the width of the hits column and its
            // separator, so the keys stay aligned.
            monitor_printf(mon, "%-4d %-3d     ", (int)k->priority, (int)k->tbl_id);
        }
        if (k->has_in_pport) {
            monitor_printf(mon, " pport %d", (int)k->in_pport);
            if (m->has_in_pport) monitor_printf(mon, "(0x%x)", m->in_pport);
        }
        if (k->has_vlan_id) {
            monitor_printf(mon, " vlan %d", k->vlan_id & 0xfff);
            if (m->has_vlan_id) monitor_printf(mon, "(0x%x)", m->vlan_id);
        }
        if (k->has_tunnel_id) {
            monitor_printf(mon, " tunnel %d", (int)k->tunnel_id);
            if (m->has_tunnel_id) monitor_printf(mon, "(0x%x)", m->tunnel_id);
        }
        if (k->has_eth_type) {
            switch (k->eth_type) {
            case 0x0800: monitor_printf(mon, " IP"); break;
            case 0x0806: monitor_printf(mon, " ARP"); break;
            case 0x86dd: monitor_printf(mon, " IPv6"); break;
            case 0x8809: monitor_printf(mon, " LACP"); break;
            case 0x88cc: monitor_printf(mon, " LLDP"); break;
            default: monitor_printf(mon, " eth type 0x%04x", k->eth_type); break;
            }
        }
        const struct {
            const char *key, *mask, *what;
        } macs[] = {{k->eth_src, m->eth_src, "src"}, {k->eth_dst, m->eth_dst, "dst"}};
        for (const auto &mac : macs) {
            if (!mac.key) continue;
            // Mask 01:00:00:00:00:00 tests the group bit alone. With that bit set in the key the
            // flow takes any multicast or broadcast address, with it clear any unicast address,
            // and words are clearer than the raw pair.
            if (mac.mask && !strcmp(mac.key, "01:00:00:00:00:00") && !strcmp(mac.mask, "01:00:00:00:00:00")) {
                monitor_printf(mon, " %s <any mcast/bcast>", mac.what);
            } else if (mac.mask && !strcmp(mac.key, "00:00:00:00:00:00") && !strcmp(mac.mask, "01:00:00:00:00:00")) {
                monitor_printf(mon, " %s <any ucast>", mac.what);
            } else {
                monitor_printf(mon, " %s %s", mac.what, mac.key);
                if (mac.mask) monitor_printf(mon, "(%s)", mac.mask);
            }
        }
        if (k->has_ip_proto) {
            monitor_printf(mon, " proto %d", k->ip_proto);
            if (m->has_ip_proto) monitor_printf(mon, "(0x%x)", m->ip_proto);
        }
        if (k->has_ip_tos) {
            monitor_printf(mon, " TOS %d", k->ip_tos);
            if (m->has_ip_tos) monitor_printf(mon, "(0x%x)", m->ip_tos);
        }
        if (k->ip_dst) monitor_printf(mon, " dst %s", k->ip_dst);
        if (a->has_goto_tbl || a->has_group_id || a->has_new_vlan_id) monitor_printf(mon, " -->");
        // The query hands this number over in network order, unlike the VLAN of the key, so it is
        // swapped here.
        if (a->has_new_vlan_id) monitor_printf(mon, " apply new vlan %d", ntohs(a->new_vlan_id));
        if (a->has_group_id) monitor_printf(mon, " write group 0x%08x", a->group_id);
        if (a->has_goto_tbl) monitor_printf(mon, " goto tbl %d", (int)a->goto_tbl);
        monitor_printf(mon, "\n");
    }
    yapi_free_RockerOfDpaFlowList(list);
}

const char *group_type_name(uint8_t type)
{
    static const char *const names[] = {"L2 interface", "L2 rewrite", "L3 unicast", "L2 multicast", "L2 flood",
                                        "L3 interface", "L3 multicast", "L3 ECMP", "L2 overlay"};
    // The type comes from four bits of an id and may reach 15, beyond the nine names.
    return type < G_N_ELEMENTS(names) ? names[type] : "unknown";
}

void hmp_rocker_of_dpa_groups(Monitor *mon, const YDict *args)
{
    Error *err = nullptr;
    const char *name = ydict_get_str(args, "name");
    // 9 is one past the highest kind and stands for "no filter", so leaving the argument out and
    // passing 9 both list all groups.
    int64_t type = ydict_haskey(args, "type") ? ydict_get_int(args, "type") : 9;
    bool has_type = type != 9;
    RockerOfDpaGroupList *list = ymp_query_rocker_of_dpa_groups(name, has_type, (uint8_t)type, &err);
    if (hmp_handle_error(mon, err)) return;
    monitor_printf(mon, "id (decode) --> buckets\n");
    for (RockerOfDpaGroupList *l = list; l; l = l->next) {
        RockerOfDpaGroup *g = l->value;
        monitor_printf(mon, "0x%08x", g->id);
        monitor_printf(mon, " (type %s", group_type_name(g->type));
        if (g->has_vlan_id) monitor_printf(mon, " vlan %d", g->vlan_id);
        if (g->has_pport) monitor_printf(mon, " pport %d", (int)g->pport);
        if (g->has_index) monitor_printf(mon, " index %d", (int)g->index);
        monitor_printf(mon, ") -->");
        // The three branches print "set" once, before whichever rewritten field comes first; the
        // fields after it follow without the word.
        if (g->has_set_vlan_id && g->set_vlan_id) {
            monitor_printf(mon, " set vlan %d", g->set_vlan_id & 0xfff);
            if (g->set_eth_src) monitor_printf(mon, " src %s", g->set_eth_src);
            if (g->set_eth_dst) monitor_printf(mon, " dst %s", g->set_eth_dst);
        } else if (g->set_eth_src) {
            monitor_printf(mon, " set src %s", g->set_eth_src);
            if (g->set_eth_dst) monitor_printf(mon, " dst %s", g->set_eth_dst);
        } else if (g->set_eth_dst) {
            monitor_printf(mon, " set dst %s", g->set_eth_dst);
        }
        if (g->has_ttl_check && g->ttl_check) monitor_printf(mon, " check TTL");
        if (g->has_group_id && g->group_id) monitor_printf(mon, " group id 0x%08x", g->group_id);
        if (g->has_pop_vlan && g->pop_vlan) monitor_printf(mon, " pop vlan");
        if (g->has_out_pport) monitor_printf(mon, " out pport %d", (int)g->out_pport);
        if (g->has_group_ids) {
            monitor_printf(mon, " groups [");
            for (uint32List *m = g->group_ids; m; m = m->next) {
                monitor_printf(mon, "0x%08x", m->value);
                if (m->next) monitor_printf(mon, ",");
            }
            monitor_printf(mon, "]");
        }
        monitor_printf(mon, "\n");
    }
    // Frees the whole result, including the strings and id lists that group_info() allocated.
    yapi_free_RockerOfDpaGroupList(list);
}

void of_dpa_hmp_register(void)
{
    monitor_register_hmp("rocker-of-dpa-flows", true, hmp_rocker_of_dpa_flows);
    monitor_register_hmp("rocker-of-dpa-groups", true, hmp_rocker_of_dpa_groups);
}

}  // namespace

type_init(of_dpa_hmp_register)
