// The "luks" format driver: an encrypted volume presented as a plain node.
// The crypto block layer parses the header and does the ciphers; this
// driver reads the header for it, moves data through bounce buffers of at
// most 1 MiB and offsets every request by the payload offset. The crypto
// layer of this build has no cipher or key derivation backend: unlocking a
// key slot (an open with I/O), creating a volume and amending key slots end
// in its refusals, while probing, the no-I/O open and the information
// queries work.
#include <errno.h>
#include <string.h>

#include <glib.h>

#include "block/block-backend.h"
#include "block/block_int.h"
#include "block/graph-lock.h"
#include "block/options.h"
#include "crypto/block.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "util/memalign.h"
#include "yapi/yapi-types-block-core.h"
#include "yapi/yapi-types-crypto.h"
#include "yobject/yobject.h"

// Opening builds a YCryptoBlock from the header, fetched through a read callback, and the later
// requests depend on that object for the sector size, the payload offset and the cipher. Reads
// fetch ciphertext from the "file" child and decrypt it in a bounce buffer; writes encrypt there
// before going down. Length and truncation convert between the guest's view and the file, which is
// longer by the payload offset. Closing frees the object, so no data request may run after it.
enum { BLOCK_CRYPTO_MAX_IO_SIZE = 1024 * 1024 };

typedef struct BlockCrypto {
    // Owned by this node: created in block_crypto_open_luks, freed in block_crypto_close.
    // block_crypto_refresh_limits checks it for null, but the I/O paths use it unchecked and need
    // a successful open.
    YCryptoBlock *block;
    bool updating_keys;
    BdrvChild *header;  // detached header, or null
} BlockCrypto;

// The score is all or nothing: 100 if the crypto layer recognises the header in the buffer,
// otherwise 0.
static int block_crypto_probe_luks(const uint8_t *buf, int buf_size, const char *)
{
    return ycrypto_block_has_format(Y_CRYPTO_BLOCK_FORMAT_LUKS, buf, (size_t)buf_size) ? 100 : 0;
}

// Callback for ycrypto_block_open, which gets the node as opaque. It returns 0 on success, not a
// byte count, and a negative errno with errp set on failure.
static int block_crypto_read_func(YCryptoBlock *, size_t offset, uint8_t *buf, size_t buflen, void *opaque,
                                  Error **errp)
{
    BlockDriverState *bs = (BlockDriverState *)opaque;
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    // A detached header takes precedence; otherwise the header is at the start of the "file"
    // child.
    BdrvChild *child = s->header ? s->header : bs->file;
    int ret;
    // The coroutine read needs the graph read lock held around it; outside a coroutine the
    // synchronous call is used instead.
    if (yavo_in_coroutine()) {
        bdrv_graph_co_rdlock();
        ret = bdrv_co_pread(child, (int64_t)offset, (int64_t)buflen, buf, (BdrvRequestFlags)0);
        bdrv_graph_co_rdunlock();
    } else {
        ret = bdrv_pread(child->bs, (int64_t)offset, (int64_t)buflen, buf);
    }
    if (ret < 0) {
        error_setg_errno(errp, -ret, "Could not read encryption header");
        return ret;
    }
    return 0;
}

static int block_crypto_open_luks(BlockDriverState *bs, YDict *options, int flags, Error **errp)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    // The core opened the "file" child of this format.
    if (!bs->file) {
        error_setg(errp, "A block device must be specified for \"file\"");
        return -EINVAL;
    }
    // The header is optional, so a null child alone does not mean failure. The separate local_err
    // tells an absent header from one that could not be opened.
    Error *local_err = nullptr;
    s->header = bdrv_open_child_role(nullptr, options, "header", bs, BDRV_CHILD_METADATA, true, flags, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    bs->supported_write_flags = BDRV_REQ_FUA & bs->file->bs->supported_write_flags;
    YCryptoBlockOpenOptions open_opts = {};
    open_opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    // Copied before the option is deleted. open_opts only borrows the string, which is freed when
    // this function returns.
    g_autofree char *secret = g_strdup(ydict_get_try_str(options, "key-secret"));
    ydict_del(options, "key-secret");
    open_opts.u.luks.key_secret = secret;
    unsigned cflags = 0;
    // Without I/O the header alone is parsed and no key is needed, which lets an image be
    // inspected without its secret.
    if (flags & BDRV_O_NO_IO) {
        cflags |= YCRYPTO_BLOCK_OPEN_HEADER_ONLY;
    }
    if (s->header) {
        cflags |= YCRYPTO_BLOCK_OPEN_SEPARATE_HEADER;
    }
    // s->header must be set before this call, because the callback reads it through bs to choose
    // the child.
    s->block = ycrypto_block_open(&open_opts, nullptr, block_crypto_read_func, bs, cflags, errp);
    if (!s->block) {
        return -EIO;
    }
    return 0;
}

static void block_crypto_close(BlockDriverState *bs)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    ycrypto_block_free(s->block);
    s->block = nullptr;
}

static int block_crypto_reopen_prepare(BDRVReopenState *, BlockReopenQueue *, Error **)
{
    return 0;
}

// Makes the block layer align requests to the cipher's sector size, which the asserts in the read
// and write paths rely on. Before the object exists there is no sector size to report.
static void block_crypto_refresh_limits(BlockDriverState *bs, Error **)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    if (s->block) {
        bs->bl.request_alignment = (uint32_t)ycrypto_block_get_sector_size(s->block);
    }
}

// Starts from the default permissions for the child's role, then makes WRITE and RESIZE follow the
// parents. If the parents ask only for CONSISTENT_READ, a WRITE added by the defaults is removed
// again; if they ask for WRITE, it is set whatever the defaults say. Sharing is only widened: what
// the parents share of the two is added.
static void block_crypto_child_perms(BlockDriverState *bs, BdrvChild *, unsigned role, uint64_t perm,
                                     uint64_t shared, uint64_t *nperm, uint64_t *nshared)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    bdrv_default_perms(bs, role, perm, shared, nperm, nshared);
    const uint64_t wr = BLK_PERM_WRITE | BLK_PERM_RESIZE;
    *nshared |= shared & wr;
    *nperm = (*nperm & ~wr) | (perm & wr);
    if (s->updating_keys) {
        *nperm |= BLK_PERM_WRITE;
        *nshared &= ~(uint64_t)(BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    }
}

static int block_crypto_co_preadv(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                  BdrvRequestFlags)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    uint64_t sector_size = ycrypto_block_get_sector_size(s->block);
    uint64_t payload_offset = ycrypto_block_get_payload_offset(s->block);
    // The cipher works on whole sectors, so a partial one could not be decrypted.
    assert(offset % (int64_t)sector_size == 0 && bytes % (int64_t)sector_size == 0);
    assert(payload_offset < INT64_MAX);
    // One buffer serves all rounds. A 2.5 MiB read allocates 1 MiB and loops with n of 1 MiB, 1
    // MiB and 512 KiB. yiov must cover all of bytes, since its size also bounds the buffer.
    size_t buf_len = MIN((size_t)BLOCK_CRYPTO_MAX_IO_SIZE, yiov->size);
    uint8_t *cipher_data = (uint8_t *)yavo_try_blockalign(bs->file->bs, buf_len);
    if (!cipher_data) {
        return -ENOMEM;
    }
    int ret = 0;
    for (int64_t done = 0; done < bytes;) {
        int64_t n = MIN(bytes - done, (int64_t)BLOCK_CRYPTO_MAX_IO_SIZE);
        ret = bdrv_co_pread(bs->file, (int64_t)payload_offset + offset + done, n, cipher_data, (BdrvRequestFlags)0);
        if (ret < 0) {
            break;
        }
        // The cipher takes the guest offset, without the payload offset. With a payload offset of
        // 2 MiB and a read at 4096, the second round reads the file at 3 MiB + 4096 but decrypts
        // for position 1 MiB + 4096. The write path has to use the same position, or the data
        // would not decrypt.
        if (ycrypto_block_decrypt(s->block, (uint64_t)(offset + done), cipher_data, (size_t)n, nullptr) < 0) {
            ret = -EIO;
            break;
        }
        yavo_iovec_from_buf(yiov, (size_t)done, cipher_data, (size_t)n);
        done += n;
    }
    // Reached on success and on error alike, so the buffer is freed either way. After an error,
    // yiov may already hold the earlier rounds.
    yavo_vfree(cipher_data);
    return ret < 0 ? ret : 0;
}

static int block_crypto_co_pwritev(BlockDriverState *bs, int64_t offset, int64_t bytes, YAVOIOVector *yiov,
                                   BdrvRequestFlags flags)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    uint64_t sector_size = ycrypto_block_get_sector_size(s->block);
    uint64_t payload_offset = ycrypto_block_get_payload_offset(s->block);
    assert(offset % (int64_t)sector_size == 0 && bytes % (int64_t)sector_size == 0);
    assert(payload_offset < INT64_MAX);
    size_t buf_len = MIN((size_t)BLOCK_CRYPTO_MAX_IO_SIZE, yiov->size);
    uint8_t *cipher_data = (uint8_t *)yavo_try_blockalign(bs->file->bs, buf_len);
    if (!cipher_data) {
        return -ENOMEM;
    }
    int ret = 0;
    for (int64_t done = 0; done < bytes;) {
        int64_t n = MIN(bytes - done, (int64_t)BLOCK_CRYPTO_MAX_IO_SIZE);
        // Encryption happens in place, so the data is copied out first and the caller's buffer
        // keeps its plaintext.
        yavo_iovec_to_buf(yiov, (size_t)done, cipher_data, (size_t)n);
        if (ycrypto_block_encrypt(s->block, (uint64_t)(offset + done), cipher_data, (size_t)n, nullptr) < 0) {
            ret = -EIO;
            break;
        }
        // The flags go with each chunk, so FUA covers the whole request. If a later chunk fails,
        // the earlier ones have already been written.
        ret = bdrv_co_pwrite(bs->file, (int64_t)payload_offset + offset + done, n, cipher_data, flags);
        if (ret < 0) {
            break;
        }
        done += n;
    }
    yavo_vfree(cipher_data);
    return ret < 0 ? ret : 0;
}

static int64_t block_crypto_co_getlength(BlockDriverState *bs)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    int64_t len = bdrv_co_getlength(bs->file->bs);
    uint64_t offset = ycrypto_block_get_payload_offset(s->block);
    // The sign is tested first, because a negative length cast to unsigned would look huge. A file
    // shorter than the payload offset has no valid guest size: 10 MiB with an offset of 2 MiB
    // gives 8 MiB, but 1 MiB gives -EIO.
    if (len < 0 || (uint64_t)len < offset) {
        return -EIO;
    }
    return len - (int64_t)offset;
}

static int block_crypto_co_truncate(BlockDriverState *bs, int64_t offset, bool exact, PreallocMode prealloc,
                                    BdrvRequestFlags, Error **errp)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    uint64_t payload_offset = ycrypto_block_get_payload_offset(s->block);
    // Written as a subtraction so that the check itself cannot overflow; offset must not be
    // negative. Once it passes, the sum below fits in int64_t.
    if (payload_offset > (uint64_t)(INT64_MAX - offset)) {
        error_setg(errp, "The requested file size is too large");
        return -EFBIG;
    }
    return bdrv_co_truncate(bs->file, offset + (int64_t)payload_offset, exact, prealloc, (BdrvRequestFlags)0, errp);
}

static int block_crypto_get_info_luks(BlockDriverState *bs, BlockDriverInfo *bdi)
{
    BlockDriverInfo subbdi;
    int ret = bdrv_co_get_info(bs->file->bs, &subbdi);
    if (ret < 0) {
        return ret;
    }
    // Only the cluster size is taken from the child; the other fields of bdi are left as the
    // caller set them.
    bdi->cluster_size = subbdi.cluster_size;
    return 0;
}

static ImageInfoSpecific *block_crypto_get_specific_info_luks(BlockDriverState *bs, Error **errp)
{
    BlockCrypto *s = (BlockCrypto *)bs->opaque;
    YCryptoBlockInfo *info = ycrypto_block_get_info(s->block, errp);
    if (!info) {
        return nullptr;
    }
    assert(info->format == Y_CRYPTO_BLOCK_FORMAT_LUKS);
    ImageInfoSpecific *spec = g_new0(ImageInfoSpecific, 1);
    spec->type = IMAGE_INFO_SPECIFIC_KIND_LUKS;
    spec->u.luks.data = g_new0(YCryptoBlockInfoLUKS, 1);
    // Moved, not copied.
    *spec->u.luks.data = info->u.luks;
    // The strings and lists inside now belong to spec. Clearing the source keeps the free below
    // from releasing them too.
    memset(&info->u.luks, 0, sizeof(info->u.luks));
    yapi_free_YCryptoBlockInfo(info);
    return spec;
}

// This and the next function are the callbacks handed to ycrypto_block_create. Both fail without
// touching their arguments other than errp, which is why a null opaque is enough there.
static int block_crypto_create_refused(YCryptoBlock *, size_t, void *, Error **errp)
{
    error_setg(errp, "Could not write encryption header");
    return -ENOTSUP;
}

static int block_crypto_write_refused(YCryptoBlock *, size_t, const uint8_t *, size_t, void *, Error **errp)
{
    error_setg(errp, "Could not write encryption header");
    return -ENOTSUP;
}

// Creation needs key derivation for the key slots: the crypto layer
// refuses it in this build, after the request itself was checked.
static int block_crypto_co_create_luks(YDict *create_options, Error **errp)
{
    bool has_file = ydict_haskey(create_options, "file");
    if (!has_file && !ydict_haskey(create_options, "header")) {
        error_setg(errp, "Either the parameter 'header' or 'file' must be specified");
        return -EINVAL;
    }
    const char *prealloc = ydict_get_try_str(create_options, "preallocation");
    // Preallocation concerns the payload, which lives in 'file'. With only a 'header', the value
    // "off" is still accepted, as it asks for nothing.
    if (!has_file && prealloc && strcmp(prealloc, "off")) {
        error_setg(errp, "Parameter 'preallocation' requires 'file' to be specified for formatting LUKS disk");
        return -EINVAL;
    }
    YCryptoBlockCreateOptions create_opts = {};
    create_opts.format = Y_CRYPTO_BLOCK_FORMAT_LUKS;
    g_autofree char *secret = g_strdup(ydict_get_try_str(create_options, "key-secret"));
    create_opts.u.luks.key_secret = secret;
    YCryptoBlock *block = ycrypto_block_create(&create_opts, nullptr, block_crypto_create_refused,
                                               block_crypto_write_refused, nullptr, 0, errp);
    // The caller gets -EIO whatever the cause; the actual reason is in errp.
    if (!block) {
        return -EIO;
    }
    ycrypto_block_free(block);
    return 0;
}

static const char *const block_crypto_strong_runtime_opts[] = {"key-secret", nullptr};

static const BlockNodeDriver bdrv_crypto_luks = {
    .format_name = "luks",
    .instance_size = sizeof(BlockCrypto),
    .is_format = true,
    .bdrv_probe = block_crypto_probe_luks,
    .strong_runtime_opts = block_crypto_strong_runtime_opts,
    .bdrv_open = block_crypto_open_luks,
    .bdrv_close = block_crypto_close,
    .bdrv_co_preadv = block_crypto_co_preadv,
    .bdrv_co_pwritev = block_crypto_co_pwritev,
    .bdrv_co_truncate = block_crypto_co_truncate,
    .bdrv_co_getlength = block_crypto_co_getlength,
    .bdrv_co_create = block_crypto_co_create_luks,
    .bdrv_refresh_limits = block_crypto_refresh_limits,
    .bdrv_get_info = block_crypto_get_info_luks,
    .bdrv_get_specific_info = block_crypto_get_specific_info_luks,
    .bdrv_reopen_prepare = block_crypto_reopen_prepare,
    .bdrv_child_perm = block_crypto_child_perms,
};

void block_crypto_init(void)
{
    bdrv_register(&bdrv_crypto_luks);
}
