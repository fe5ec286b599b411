// The NBD client side: negotiation, requests and reply headers, and the
// connection thread.
#include "nbd/client.h"

#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <glib.h>

#include "io/channel-socket.h"
#include "io/channel.h"
#include "util/aio.h"
#include "util/coroutine.h"
#include "util/cutils.h"
#include "util/sockets.h"
#include "util/thread.h"

// ---------------------------------------------------------------------------
// Option plumbing (blocking channel)

static int nbd_read_field(IoChannel *ioc, void *buf, size_t len, const char *desc, Error **errp)
{
    if (yio_channel_read_all(ioc, (char *)buf, len, errp) < 0) {
        error_prepend(errp, "Failed to read %s: ", desc);
        return -1;
    }
    return 0;
}

static int nbd_send_option_request(IoChannel *ioc, uint32_t opt, uint32_t len, const void *data, Error **errp)
{
    uint8_t h[16];
    nbd_stq(h, NBD_OPTS_MAGIC);
    nbd_stl(h + 8, opt);
    nbd_stl(h + 12, len);
    if (yio_channel_write_all(ioc, (const char *)h, sizeof(h), errp) < 0) {
        error_prepend(errp, "Failed to send option request header: ");
        return -1;
    }
    if (len && yio_channel_write_all(ioc, (const char *)data, len, errp) < 0) {
        error_prepend(errp, "Failed to send option request data: ");
        return -1;
    }
    return 0;
}

static void nbd_send_opt_abort(IoChannel *ioc)
{
    nbd_send_option_request(ioc, NBD_OPT_ABORT, 0, nullptr, nullptr);
}

typedef struct NBDOptionReply {
    uint64_t magic;
    uint32_t option;
    uint32_t type;
    uint32_t length;
} NBDOptionReply;

static int nbd_receive_option_reply(IoChannel *ioc, uint32_t opt, NBDOptionReply *reply, Error **errp)
{
    uint8_t b[20];
    if (nbd_read_field(ioc, b, sizeof(b), "option reply", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    reply->magic = nbd_ldq(b);
    reply->option = nbd_ldl(b + 8);
    reply->type = nbd_ldl(b + 12);
    reply->length = nbd_ldl(b + 16);
    if (reply->magic != NBD_REP_MAGIC) {
        error_setg(errp, "Unexpected option reply magic");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (reply->option != opt) {
        error_setg(errp, "Unexpected option type %u (%s), expected %u (%s)", reply->option,
                   nbd_opt_lookup(reply->option), opt, nbd_opt_lookup(opt));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

// 1 for a non-error reply, 0 for an error the caller may fall back from,
// -1 after reporting a fatal one.
static int nbd_handle_reply_err(IoChannel *ioc, NBDOptionReply *reply, bool strict, Error **errp)
{
    if (!(reply->type & (1u << 31))) {
        return 1;
    }
    g_autofree char *msg = nullptr;
    if (reply->length) {
        if (reply->length > NBD_MAX_BUFFER_SIZE) {
            error_setg(errp, "server error %u (%s) message is too long", reply->type, nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        msg = (char *)g_malloc(reply->length + 1);
        if (yio_channel_read_all(ioc, msg, reply->length, errp) < 0) {
            error_prepend(errp, "Failed to read option error %u (%s) message: ", reply->type,
                          nbd_rep_lookup(reply->type));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        msg[reply->length] = 0;
    }
    if (reply->type == NBD_REP_ERR_UNSUP || !strict) {
        return 0;
    }
    const char *opt = nbd_opt_lookup(reply->option);
    switch (reply->type) {
    case NBD_REP_ERR_POLICY:
        error_setg(errp, "Denied by server for option %u (%s)", reply->option, opt);
        break;
    case NBD_REP_ERR_INVALID:
        error_setg(errp, "Invalid parameters for option %u (%s)", reply->option, opt);
        break;
    case NBD_REP_ERR_PLATFORM:
        error_setg(errp, "Server lacks support for option %u (%s)", reply->option, opt);
        break;
    case NBD_REP_ERR_TLS_REQD:
        error_setg(errp, "TLS negotiation required before option %u (%s)", reply->option, opt);
        error_append_hint(errp, "Did you forget a valid tls-creds?\n");
        break;
    case NBD_REP_ERR_UNKNOWN:
        error_setg(errp, "Requested export not available");
        break;
    case NBD_REP_ERR_SHUTDOWN:
        error_setg(errp, "Server shutting down before option %u (%s)", reply->option, opt);
        break;
    case NBD_REP_ERR_BLOCK_SIZE_REQD:
        error_setg(errp, "Server requires INFO_BLOCK_SIZE for option %u (%s)", reply->option, opt);
        break;
    default:
        error_setg(errp, "Unknown error code when asking for option %u (%s)", reply->option, opt);
        break;
    }
    if (msg) {
        error_append_hint(errp, "server reported: %s\n", msg);
    }
    nbd_send_opt_abort(ioc);
    return -1;
}

static int nbd_request_simple_option(IoChannel *ioc, uint32_t opt, bool strict, Error **errp)
{
    NBDOptionReply reply;
    if (nbd_send_option_request(ioc, opt, 0, nullptr, errp) < 0 ||
        nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
        return -1;
    }
    int ret = nbd_handle_reply_err(ioc, &reply, strict, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.type != NBD_REP_ACK) {
        error_setg(errp, "Server answered option %d (%s) with unexpected reply %u (%s)", (int)opt,
                   nbd_opt_lookup(opt), reply.type, nbd_rep_lookup(reply.type));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (reply.length) {
        error_setg(errp, "Option %d ('%s') response length is %u (it should be zero)", (int)opt,
                   nbd_opt_lookup(opt), reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

// The next reply to OPT whose answer is a list of WANT entries closed by
// an ACK (the servers of LIST, the contexts of SET_META_CONTEXT): 1 with an
// entry's header in REPLY, 0 at the ACK, what nbd_handle_reply_err says of
// an error reply (STRICT as it takes it), -1 with the option aborted when
// the ACK carries data (ACK_LENGTH_MSG) or another type comes.
static int nbd_receive_list_reply(IoChannel *ioc, uint32_t opt, bool strict, uint32_t want,
                                  const char *ack_length_msg, NBDOptionReply *reply, Error **errp)
{
    if (nbd_receive_option_reply(ioc, opt, reply, errp) < 0) {
        return -1;
    }
    int ret = nbd_handle_reply_err(ioc, reply, strict, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply->type == NBD_REP_ACK) {
        if (reply->length) {
            error_setg(errp, "%s", ack_length_msg);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        return 0;
    }
    if (reply->type != want) {
        error_setg(errp, "Unexpected reply type %u (%s), expected %u (%s)", reply->type,
                   nbd_rep_lookup(reply->type), want, nbd_rep_lookup(want));
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 1;
}

// One NBD_REP_SERVER entry: 1 with NAME set, 0 at the end of the list.
static int nbd_receive_list(IoChannel *ioc, char **name, Error **errp)
{
    NBDOptionReply reply;
    int ret = nbd_receive_list_reply(ioc, NBD_OPT_LIST, true, NBD_REP_SERVER, "length too long for option end",
                                     &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.length < 4 || reply.length > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "incorrect option length %u", reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint8_t b[4];
    if (nbd_read_field(ioc, b, 4, "option name length", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint32_t namelen = nbd_ldl(b);
    uint32_t len = reply.length - 4;
    if (namelen > len || namelen > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "incorrect name length in server's list response");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    g_autofree char *local = (char *)g_malloc(namelen + 1);
    if (nbd_read_field(ioc, local, namelen, "export name", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    local[namelen] = 0;
    len -= namelen;
    if (len > NBD_MAX_STRING_SIZE) {
        error_setg(errp, "incorrect description length in server's list response");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    if (nbd_drop(ioc, len, errp) < 0) {
        error_prepend(errp, "Failed to read %s: ", "export description");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    *name = (char *)g_steal_pointer(&local);
    return 1;
}

static int nbd_receive_query_exports(IoChannel *ioc, const char *wantname, Error **errp)
{
    if (nbd_send_option_request(ioc, NBD_OPT_LIST, 0, nullptr, errp) < 0) {
        return -1;
    }
    bool list_empty = true, found = false;
    for (;;) {
        char *name = nullptr;
        int ret = nbd_receive_list(ioc, &name, errp);
        if (ret < 0) {
            return -1;
        }
        if (ret == 0) {
            break;
        }
        list_empty = false;
        if (!strcmp(name, wantname)) {
            found = true;
        }
        g_free(name);
    }
    if (!list_empty && !found) {
        error_setg(errp, "No export with name '%s' available", wantname);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return 0;
}

static bool is_power_of_2(uint32_t v)
{
    return v && !(v & (v - 1));
}

// NBD_OPT_GO: 1 on success, 0 when unsupported, -1 on failure.
static int nbd_opt_info_or_go(IoChannel *ioc, uint32_t opt, NBDExportInfo *info, Error **errp)
{
    size_t namelen = strlen(info->name);
    assert(namelen <= NBD_MAX_STRING_SIZE);
    g_autofree uint8_t *buf = (uint8_t *)g_malloc(4 + namelen + 2 + 2);
    nbd_stl(buf, (uint32_t)namelen);
    memcpy(buf + 4, info->name, namelen);
    nbd_stw(buf + 4 + namelen, info->request_sizes ? 1 : 0);
    size_t len = 4 + namelen + 2;
    if (info->request_sizes) {
        nbd_stw(buf + len, NBD_INFO_BLOCK_SIZE);
        len += 2;
    }
    if (nbd_send_option_request(ioc, opt, (uint32_t)len, buf, errp) < 0) {
        return -1;
    }
    info->flags = 0;
    for (;;) {
        NBDOptionReply reply;
        if (nbd_receive_option_reply(ioc, opt, &reply, errp) < 0) {
            return -1;
        }
        int ret = nbd_handle_reply_err(ioc, &reply, true, errp);
        if (ret <= 0) {
            return ret;
        }
        if (reply.type == NBD_REP_ACK) {
            if (reply.length) {
                error_setg(errp, "server sent invalid NBD_REP_ACK");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (!info->flags) {
                error_setg(errp, "broken server omitted NBD_INFO_EXPORT");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            return 1;
        }
        if (reply.type != NBD_REP_INFO) {
            error_setg(errp, "unexpected reply type %u (%s), expected %u (%s)", reply.type,
                       nbd_rep_lookup(reply.type), NBD_REP_INFO, nbd_rep_lookup(NBD_REP_INFO));
            nbd_send_opt_abort(ioc);
            return -1;
        }
        if (reply.length < 2) {
            error_setg(errp, "NBD_REP_INFO length %u is too short", reply.length);
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint8_t b[12];
        if (nbd_read_field(ioc, b, 2, "info type", errp) < 0) {
            nbd_send_opt_abort(ioc);
            return -1;
        }
        uint16_t type = nbd_ldw(b);
        uint32_t rest = reply.length - 2;
        switch (type) {
        case NBD_INFO_EXPORT:
            if (rest != 10) {
                error_setg(errp, "remaining export info len %u is unexpected size", rest);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read_field(ioc, b, 10, "info size", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            info->size = nbd_ldq(b);
            info->flags = nbd_ldw(b + 8);
            if (info->min_block && info->size % info->min_block) {
                error_setg(errp, "export size %" PRIu64 " is not multiple of minimum block size %u", info->size,
                           info->min_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            break;
        case NBD_INFO_BLOCK_SIZE:
            if (rest != 12) {
                error_setg(errp, "remaining export info len %u is unexpected size", rest);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (nbd_read_field(ioc, b, 12, "info minimum block size", errp) < 0) {
                nbd_send_opt_abort(ioc);
                return -1;
            }
            info->min_block = nbd_ldl(b);
            info->opt_block = nbd_ldl(b + 4);
            info->max_block = nbd_ldl(b + 8);
            if (!is_power_of_2(info->min_block)) {
                error_setg(errp, "server minimum block size %u is not a power of two", info->min_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (!is_power_of_2(info->opt_block) || info->opt_block < info->min_block) {
                error_setg(errp, "server preferred block size %u is not valid", info->opt_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            if (info->max_block < info->min_block) {
                error_setg(errp, "server maximum block size %u is not valid", info->max_block);
                nbd_send_opt_abort(ioc);
                return -1;
            }
            break;
        default:
            if (nbd_drop(ioc, rest, errp) < 0) {
                error_prepend(errp, "Failed to read info payload: ");
                nbd_send_opt_abort(ioc);
                return -1;
            }
            break;
        }
    }
}

// Answers to SET_META_CONTEXT: 1 with the context's id, 0 at the end.
static int nbd_receive_one_meta_context(IoChannel *ioc, uint32_t opt, char **name, uint32_t *id, Error **errp)
{
    NBDOptionReply reply;
    int ret = nbd_receive_list_reply(ioc, opt, false, NBD_REP_META_CONTEXT, "Unexpected length to ACK response",
                                     &reply, errp);
    if (ret <= 0) {
        return ret;
    }
    if (reply.length <= 4 || reply.length > NBD_MAX_BUFFER_SIZE) {
        error_setg(errp, "Failed to negotiate meta context, server answered with unexpected length %u",
                   reply.length);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    uint8_t b[4];
    if (nbd_read_field(ioc, b, 4, "context id", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    *id = nbd_ldl(b);
    uint32_t len = reply.length - 4;
    g_autofree char *local = (char *)g_malloc(len + 1);
    if (nbd_read_field(ioc, local, len, "context name", errp) < 0) {
        nbd_send_opt_abort(ioc);
        return -1;
    }
    local[len] = 0;
    *name = (char *)g_steal_pointer(&local);
    return 1;
}

static int nbd_negotiate_simple_meta_context(IoChannel *ioc, NBDExportInfo *info, Error **errp)
{
    const char *context = info->x_dirty_bitmap ? info->x_dirty_bitmap : "base:allocation";
    size_t elen = strlen(info->name), clen = strlen(context);
    assert(elen <= NBD_MAX_STRING_SIZE && clen <= NBD_MAX_STRING_SIZE);
    g_autofree uint8_t *buf = (uint8_t *)g_malloc(12 + elen + clen);
    nbd_stl(buf, (uint32_t)elen);
    memcpy(buf + 4, info->name, elen);
    nbd_stl(buf + 4 + elen, 1);
    nbd_stl(buf + 8 + elen, (uint32_t)clen);
    memcpy(buf + 12 + elen, context, clen);
    if (nbd_send_option_request(ioc, NBD_OPT_SET_META_CONTEXT, (uint32_t)(12 + elen + clen), buf, errp) < 0) {
        return -1;
    }
    char *name = nullptr;
    uint32_t id = 0;
    int ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, &name, &id, errp);
    if (ret <= 0) {
        return ret;
    }
    g_autofree char *got = name;
    if (strcmp(context, got)) {
        error_setg(errp, "Failed to negotiate meta context '%s', server answered with different context '%s'",
                   context, got);
        nbd_send_opt_abort(ioc);
        return -1;
    }
    info->context_id = id;
    char *more = nullptr;
    ret = nbd_receive_one_meta_context(ioc, NBD_OPT_SET_META_CONTEXT, &more, &id, errp);
    if (ret > 0) {
        g_free(more);
        error_setg(errp, "Server answered with more than one context");
        nbd_send_opt_abort(ioc);
        return -1;
    }
    return ret < 0 ? -1 : 1;
}

// The greeting and the reply mode: the mode, or -EINVAL.
static int nbd_start_negotiate(IoChannel *ioc, NBDMode max_mode, bool *zeroes, Error **errp)
{
    uint8_t b[8];
    *zeroes = true;
    if (nbd_read_field(ioc, b, 8, "initial magic", errp) < 0) {
        return -EINVAL;
    }
    uint64_t magic = nbd_ldq(b);
    if (magic != NBD_INIT_MAGIC) {
        error_setg(errp, "Bad initial magic received: 0x%" PRIx64, magic);
        return -EINVAL;
    }
    if (nbd_read_field(ioc, b, 8, "server magic", errp) < 0) {
        return -EINVAL;
    }
    magic = nbd_ldq(b);
    if (magic == NBD_OPTS_MAGIC) {
        if (nbd_read_field(ioc, b, 2, "server flags", errp) < 0) {
            return -EINVAL;
        }
        uint16_t global = nbd_ldw(b);
        uint32_t clientflags = 0;
        bool fixed = global & NBD_FLAG_FIXED_NEWSTYLE;
        if (fixed) {
            clientflags |= NBD_FLAG_C_FIXED_NEWSTYLE;
        }
        if (global & NBD_FLAG_NO_ZEROES) {
            *zeroes = false;
            clientflags |= NBD_FLAG_C_NO_ZEROES;
        }
        nbd_stl(b, clientflags);
        if (yio_channel_write_all(ioc, (const char *)b, 4, errp) < 0) {
            error_prepend(errp, "Failed to send clientflags field: ");
            return -EINVAL;
        }
        if (!fixed) {
            return NBD_MODE_EXPORT_NAME;
        }
        if (max_mode >= NBD_MODE_EXTENDED) {
            int r = nbd_request_simple_option(ioc, NBD_OPT_EXTENDED_HEADERS, false, errp);
            if (r < 0) {
                return -EINVAL;
            }
            if (r > 0) {
                return NBD_MODE_EXTENDED;
            }
        }
        if (max_mode >= NBD_MODE_STRUCTURED) {
            int r = nbd_request_simple_option(ioc, NBD_OPT_STRUCTURED_REPLY, false, errp);
            if (r < 0) {
                return -EINVAL;
            }
            if (r > 0) {
                return NBD_MODE_STRUCTURED;
            }
        }
        return NBD_MODE_SIMPLE;
    }
    if (magic == NBD_CLIENT_MAGIC) {
        return NBD_MODE_OLDSTYLE;
    }
    error_setg(errp, "Bad server magic received: 0x%" PRIx64, magic);
    return -EINVAL;
}

int nbd_receive_negotiate(IoChannel *ioc, NBDExportInfo *info, Error **errp)
{
    assert(info->name && strlen(info->name) <= NBD_MAX_STRING_SIZE);
    bool want_context = info->base_allocation;
    bool zeroes = true;
    int result = nbd_start_negotiate(ioc, info->mode, &zeroes, errp);
    if (result < 0) {
        return -EINVAL;
    }
    info->mode = (NBDMode)result;
    info->base_allocation = false;
    uint8_t b[8];
    switch (info->mode) {
    case NBD_MODE_EXTENDED:
    case NBD_MODE_STRUCTURED:
        if (want_context) {
            int r = nbd_negotiate_simple_meta_context(ioc, info, errp);
            if (r < 0) {
                return -EINVAL;
            }
            info->base_allocation = r == 1;
        }
        /* fall through */
    case NBD_MODE_SIMPLE: {
        int r = nbd_opt_info_or_go(ioc, NBD_OPT_GO, info, errp);
        if (r < 0) {
            return -EINVAL;
        }
        if (r > 0) {
            return 0;
        }
        if (nbd_receive_query_exports(ioc, info->name, errp) < 0) {
            return -EINVAL;
        }
    }
        /* fall through */
    case NBD_MODE_EXPORT_NAME:
        if (nbd_send_option_request(ioc, NBD_OPT_EXPORT_NAME, (uint32_t)strlen(info->name), info->name, errp) < 0) {
            return -EINVAL;
        }
        if (nbd_read_field(ioc, b, 8, "export length", errp) < 0) {
            return -EINVAL;
        }
        info->size = nbd_ldq(b);
        if (nbd_read_field(ioc, b, 2, "export flags", errp) < 0) {
            return -EINVAL;
        }
        info->flags = nbd_ldw(b);
        break;
    case NBD_MODE_OLDSTYLE: {
        if (*info->name) {
            error_setg(errp, "Server does not support non-empty export names");
            return -EINVAL;
        }
        if (nbd_read_field(ioc, b, 8, "export length", errp) < 0) {
            return -EINVAL;
        }
        info->size = nbd_ldq(b);
        if (nbd_read_field(ioc, b, 4, "export flags", errp) < 0) {
            return -EINVAL;
        }
        uint32_t oldflags = nbd_ldl(b);
        if (oldflags & ~0xffffu) {
            error_setg(errp, "Unexpected export flags %0x" "x", oldflags);
            return -EINVAL;
        }
        info->flags = (uint16_t)oldflags;
        break;
    }
    default:
        abort();
    }
    if (zeroes && nbd_drop(ioc, 124, errp) < 0) {
        error_prepend(errp, "Failed to read reserved block: ");
        return -EINVAL;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Transmission

int nbd_send_request_data(IoChannel *ioc, NBDRequest *request, const struct iovec *data, unsigned niov)
{
    uint8_t buf[NBD_EXTENDED_REQUEST_SIZE];
    size_t len;
    nbd_stw(buf + 4, request->flags);
    nbd_stw(buf + 6, request->type);
    nbd_stq(buf + 8, request->cookie);
    nbd_stq(buf + 16, request->from);
    if (request->mode >= NBD_MODE_EXTENDED) {
        nbd_stl(buf, NBD_EXTENDED_REQUEST_MAGIC);
        nbd_stq(buf + 24, request->len);
        len = NBD_EXTENDED_REQUEST_SIZE;
    } else {
        assert(request->len <= UINT32_MAX);
        nbd_stl(buf, NBD_REQUEST_MAGIC);
        nbd_stl(buf + 24, (uint32_t)request->len);
        len = NBD_REQUEST_SIZE;
    }
    if (niov >= IOV_MAX) {
        // No room for the header in one vector: two writes.
        if (yio_channel_write_all(ioc, (const char *)buf, len, nullptr) < 0) {
            return -EIO;
        }
        return yio_channel_writev_all(ioc, data, niov, nullptr) < 0 ? -EIO : 0;
    }
    // The header and the data leave in one vectored write.
    struct iovec small[16];
    struct iovec *iov = niov < G_N_ELEMENTS(small) ? small : g_new(struct iovec, niov + 1);
    iov[0] = (struct iovec){buf, len};
    if (niov) {
        memcpy(iov + 1, data, niov * sizeof(*data));
    }
    int ret = yio_channel_writev_all(ioc, iov, niov + 1, nullptr) < 0 ? -EIO : 0;
    if (iov != small) {
        g_free(iov);
    }
    return ret;
}

int nbd_send_request(IoChannel *ioc, NBDRequest *request)
{
    return nbd_send_request_data(ioc, request, nullptr, 0);
}

// Reads LEN bytes in a coroutine: 1, 0 at end of file before any byte,
// -EIO on failure.
static int nbd_read_eof(IoChannel *ioc, void *buf, size_t len, Error **errp)
{
    size_t got = 0;
    while (got < len) {
        struct iovec iov = {(char *)buf + got, len - got};
        ssize_t r = yio_channel_readv(ioc, &iov, 1, errp);
        if (r == YIO_CHANNEL_ERR_BLOCK) {
            yio_channel_yield(ioc, G_IO_IN);
            continue;
        }
        if (r < 0) {
            return -EIO;
        }
        if (r == 0) {
            if (got) {
                error_setg(errp, "Unexpected end-of-file before all bytes were read");
                return -EIO;
            }
            return 0;
        }
        got += (size_t)r;
    }
    return 1;
}

int nbd_receive_reply(IoChannel *ioc, NBDReply *reply, NBDMode mode, Error **errp)
{
    uint8_t b[NBD_EXTENDED_REPLY_SIZE];
    int ret = nbd_read_eof(ioc, b, 4, errp);
    if (ret <= 0) {
        return ret;
    }
    uint32_t magic = nbd_ldl(b);
    memset(reply, 0, sizeof(*reply));
    switch (magic) {
    case NBD_SIMPLE_REPLY_MAGIC:
        ret = nbd_read_eof(ioc, b + 4, NBD_SIMPLE_REPLY_SIZE - 4, errp);
        if (ret <= 0) {
            if (ret == 0) {
                error_setg(errp, "Failed to read %s: Unexpected end-of-file", "reply");
            }
            return -EIO;
        }
        reply->simple.magic = magic;
        reply->simple.error = nbd_ldl(b + 4);
        reply->simple.cookie = nbd_ldq(b + 8);
        return 1;
    case NBD_STRUCTURED_REPLY_MAGIC:
    case NBD_EXTENDED_REPLY_MAGIC: {
        size_t size = magic == NBD_EXTENDED_REPLY_MAGIC ? NBD_EXTENDED_REPLY_SIZE : NBD_STRUCTURED_REPLY_SIZE;
        ret = nbd_read_eof(ioc, b + 4, size - 4, errp);
        if (ret <= 0) {
            if (ret == 0) {
                error_setg(errp, "Failed to read %s: Unexpected end-of-file", "structured chunk");
            }
            return -EIO;
        }
        reply->structured.magic = NBD_STRUCTURED_REPLY_MAGIC;
        reply->structured.flags = nbd_ldw(b + 4);
        reply->structured.type = nbd_ldw(b + 6);
        reply->structured.cookie = nbd_ldq(b + 8);
        uint64_t length = magic == NBD_EXTENDED_REPLY_MAGIC ? nbd_ldq(b + 24) : nbd_ldl(b + 16);
        if (length > NBD_MAX_BUFFER_SIZE + 8) {
            error_setg(errp, "server chunk %u (%s) payload is too long", reply->structured.type,
                       nbd_reply_type_lookup(reply->structured.type));
            return -EINVAL;
        }
        reply->structured.length = (uint32_t)length;
        (void)mode;
        return 1;
    }
    default:
        error_setg(errp, "invalid magic (got 0x%x)", magic);
        return -EINVAL;
    }
}

// ---------------------------------------------------------------------------
// The connection object

struct NBDClientConnection {
    SocketAddress *saddr;
    NBDExportInfo initial_info;
    bool do_negotiation;
    bool do_retry;
    YavoMutex mutex;
    NBDExportInfo updated_info;
    SocketChannel *sioc;
    Error *err;
    bool running;
    bool detached;
    Coroutine *wait_co;
};

unsigned nbd_connect_retry_pause(unsigned attempt)
{
    return attempt >= 4 ? 16 : 1u << attempt;
}

NBDClientConnection *nbd_client_connection_new(const SocketAddress *saddr, bool do_negotiation,
                                               const char *export_name, const char *x_dirty_bitmap)
{
    NBDClientConnection *conn = g_new0(NBDClientConnection, 1);
    conn->saddr = yio_socket_address_copy(saddr);
    conn->do_negotiation = do_negotiation;
    conn->initial_info.request_sizes = true;
    conn->initial_info.mode = NBD_MODE_EXTENDED;
    conn->initial_info.base_allocation = true;
    conn->initial_info.x_dirty_bitmap = g_strdup(x_dirty_bitmap);
    conn->initial_info.name = g_strdup(export_name ? export_name : "");
    yavo_mutex_init(&conn->mutex);
    return conn;
}

void nbd_client_connection_enable_retry(NBDClientConnection *conn)
{
    yavo_mutex_lock(&conn->mutex);
    conn->do_retry = true;
    yavo_mutex_unlock(&conn->mutex);
}

static void nbd_client_connection_do_free(NBDClientConnection *conn)
{
    if (conn->sioc) {
        yio_channel_close(&conn->sioc->parent, nullptr);
        object_unref(conn->sioc);
    }
    error_free(conn->err);
    yapi_free_SocketAddress(conn->saddr);
    g_free(conn->initial_info.x_dirty_bitmap);
    g_free(conn->initial_info.name);
    yavo_mutex_destroy(&conn->mutex);
    g_free(conn);
}

static void *connect_thread_func(void *opaque)
{
    NBDClientConnection *conn = (NBDClientConnection *)opaque;
    unsigned attempt = 0;
    yavo_mutex_lock(&conn->mutex);
    while (!conn->detached) {
        assert(!conn->sioc);
        SocketChannel *sioc = yio_channel_socket_new();
        conn->sioc = sioc;
        yavo_mutex_unlock(&conn->mutex);

        Error *local_err = nullptr;
        conn->updated_info = conn->initial_info;
        int ret = yio_channel_socket_connect_sync(sioc, conn->saddr, &local_err);
        if (!ret) {
            nbd_set_socket_send_buffer(sioc);
            yio_channel_set_delay(&sioc->parent, false);
            if (conn->do_negotiation) {
                ret = nbd_receive_negotiate(&sioc->parent, &conn->updated_info, &local_err);
                if (ret < 0) {
                    yio_channel_close(&sioc->parent, nullptr);
                }
            }
        }
        conn->updated_info.x_dirty_bitmap = nullptr;
        conn->updated_info.name = nullptr;

        yavo_mutex_lock(&conn->mutex);
        error_free(conn->err);
        conn->err = local_err;
        if (ret >= 0) {
            break;
        }
        object_unref(conn->sioc);
        conn->sioc = nullptr;
        if (!conn->do_retry || conn->detached) {
            break;
        }
        unsigned pause = nbd_connect_retry_pause(attempt++);
        yavo_mutex_unlock(&conn->mutex);
        sleep(pause);
        yavo_mutex_lock(&conn->mutex);
    }
    assert(conn->running);
    conn->running = false;
    Coroutine *co = conn->wait_co;
    conn->wait_co = nullptr;
    bool detached = conn->detached;
    yavo_mutex_unlock(&conn->mutex);
    if (co) {
        aio_co_wake(co);
    }
    if (detached) {
        nbd_client_connection_do_free(conn);
    }
    return nullptr;
}

void nbd_client_connection_release(NBDClientConnection *conn)
{
    if (!conn) {
        return;
    }
    yavo_mutex_lock(&conn->mutex);
    assert(!conn->detached);
    bool do_free = !conn->running;
    if (conn->running) {
        conn->detached = true;
    }
    if (conn->sioc) {
        // A connect or handshake in progress fails at once.
        yio_channel_shutdown(&conn->sioc->parent, YIO_CHANNEL_SHUTDOWN_BOTH, nullptr);
    }
    yavo_mutex_unlock(&conn->mutex);
    if (do_free) {
        nbd_client_connection_do_free(conn);
    }
}

static IoChannel *nbd_co_hand_over(NBDClientConnection *conn, NBDExportInfo *info)
{
    if (conn->do_negotiation) {
        *info = conn->updated_info;
    }
    IoChannel *ioc = &conn->sioc->parent;
    conn->sioc = nullptr;
    return ioc;
}

IoChannel *nbd_co_establish_connection(NBDClientConnection *conn, NBDExportInfo *info, bool blocking,
                                       Error **errp)
{
    assert(!conn->do_negotiation || info);
    yavo_mutex_lock(&conn->mutex);
    assert(!conn->wait_co);
    if (!conn->running) {
        if (conn->sioc) {
            IoChannel *ioc = nbd_co_hand_over(conn, info);
            yavo_mutex_unlock(&conn->mutex);
            return ioc;
        }
        conn->running = true;
        YavoThread thread;
        yavo_thread_create(&thread, "nbd-connect", connect_thread_func, conn, YAVO_THREAD_DETACHED);
    }
    if (!blocking) {
        if (conn->err) {
            error_propagate(errp, error_copy(conn->err));
        } else {
            error_setg(errp, "No connection at the moment");
        }
        yavo_mutex_unlock(&conn->mutex);
        return nullptr;
    }
    conn->wait_co = yavo_coroutine_self();
    yavo_mutex_unlock(&conn->mutex);
    yavo_coroutine_yield();

    yavo_mutex_lock(&conn->mutex);
    IoChannel *ioc = nullptr;
    if (conn->running) {
        // Cancelled: the attempt goes on for the next caller.
        if (conn->err) {
            error_propagate(errp, error_copy(conn->err));
        } else {
            error_setg(errp, "Connection attempt cancelled by timeout");
        }
    } else if (conn->sioc) {
        ioc = nbd_co_hand_over(conn, info);
    } else {
        assert(conn->err);
        error_propagate(errp, error_copy(conn->err));
    }
    yavo_mutex_unlock(&conn->mutex);
    return ioc;
}

void nbd_co_establish_connection_cancel(NBDClientConnection *conn)
{
    yavo_mutex_lock(&conn->mutex);
    Coroutine *co = conn->wait_co;
    conn->wait_co = nullptr;
    yavo_mutex_unlock(&conn->mutex);
    if (co) {
        aio_co_wake(co);
    }
}
