// Image creation from a file name and an option set.
#include "block/img-create.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include "block/block.h"
#include "block/block_int.h"
#include "block/filename.h"
#include "block/options.h"
#include "util/error.h"
#include "util/option.h"
#include "yobject/block-ydict.h"
#include "yobject/yobject.h"

// ---------------------------------------------------------------------------
// Creation option lists

YavoOptsList raw_create_opts = {
    .name = "raw-create-opts",
    .desc = {
        {"size", YAVO_OPT_SIZE, "Virtual disk size", nullptr},
    },
};

// These are the user's spellings. qcow2_co_create_opts translates many of them into the driver's
// names, so a new option with an underscore may need an entry in its rename table too. The type of
// an entry decides how take_opts_typed stores the value.
YavoOptsList qcow2_create_opts = {
    .name = "qcow2-create-opts",
    .desc = {
        {"encryption", YAVO_OPT_BOOL,
         "Encrypt the image with format 'aes'. (Deprecated in favor of encrypt.format=aes)",
         nullptr},
        {"encrypt.format", YAVO_OPT_STRING, "Encrypt the image, format choices: 'aes', 'luks'",
         nullptr},
        {"encrypt.key-secret", YAVO_OPT_STRING,
         "ID of secret providing qcow AES key or LUKS passphrase", nullptr},
        {"encrypt.cipher-alg", YAVO_OPT_STRING, "Name of encryption cipher algorithm", nullptr},
        {"encrypt.cipher-mode", YAVO_OPT_STRING, "Name of encryption cipher mode", nullptr},
        {"encrypt.ivgen-alg", YAVO_OPT_STRING, "Name of IV generator algorithm", nullptr},
        {"encrypt.ivgen-hash-alg", YAVO_OPT_STRING, "Name of IV generator hash algorithm",
         nullptr},
        {"encrypt.hash-alg", YAVO_OPT_STRING, "Name of encryption hash algorithm", nullptr},
        {"encrypt.iter-time", YAVO_OPT_NUMBER, "Time to spend in PBKDF in milliseconds", nullptr},
        {"cluster_size", YAVO_OPT_SIZE, "qcow2 cluster size", "65536"},
        {"extended_l2", YAVO_OPT_BOOL, "Extended L2 tables", "off"},
        {"preallocation", YAVO_OPT_STRING,
         "Preallocation mode (allowed values: off, metadata, falloc, full)", nullptr},
        {"compression_type", YAVO_OPT_STRING,
         "Compression method used for image cluster compression", "zlib"},
        {"keep_data_file", YAVO_OPT_BOOL,
         "Assume the external data file already exists and do not overwrite it", nullptr},
        {"size", YAVO_OPT_SIZE, "Virtual disk size", nullptr},
        {"compat", YAVO_OPT_STRING, "Compatibility level (v2 [0.10] or v3 [1.1])", nullptr},
        {"backing_file", YAVO_OPT_STRING, "File name of a base image", nullptr},
        {"backing_fmt", YAVO_OPT_STRING, "Image format of the base image", nullptr},
        {"data_file", YAVO_OPT_STRING, "File name of an external data file", nullptr},
        {"data_file_raw", YAVO_OPT_BOOL,
         "The external data file must stay valid as a raw image", nullptr},
        {"lazy_refcounts", YAVO_OPT_BOOL, "Postpone refcount updates", "off"},
        {"refcount_bits", YAVO_OPT_NUMBER, "Width of a reference count entry in bits", "16"},
    },
};

// Takes the options of LIST that OPTS holds out of OPTS into a dictionary
// of typed values.
static YDict *take_opts_typed(YavoOpts *opts, const YavoOptsList *list)
{
    YDict *d = ydict_new();
    for (const YavoOptDesc *desc = list->desc; desc->name; desc++) {
        // An option that was not set leaves no key, so callers can tell "not given" from false or
        // zero.
        if (!yavo_opt_find(opts, desc->name)) {
            continue;
        }
        // The getters ending in _del also remove the option from OPTS, so what is left afterwards
        // is for the protocol driver.
        switch (desc->type) {
        case YAVO_OPT_BOOL:
            ydict_put_bool(d, desc->name, yavo_opt_get_bool_del(opts, desc->name, false));
            break;
        case YAVO_OPT_NUMBER:
            ydict_put_int(d, desc->name, (int64_t)yavo_opt_get_number_del(opts, desc->name, 0));
            break;
        case YAVO_OPT_SIZE:
            // A size above INT64_MAX turns negative in this cast. qcow2_co_create_opts leaves
            // negative sizes unrounded and passes them on to the driver.
            ydict_put_int(d, desc->name, (int64_t)yavo_opt_get_size_del(opts, desc->name, 0));
            break;
        case YAVO_OPT_STRING: {
            g_autofree char *v = yavo_opt_get_del(opts, desc->name);
            ydict_put_str(d, desc->name, v);
            break;
        }
        }
    }
    return d;
}

// ---------------------------------------------------------------------------
// Creation through drivers

typedef struct CreateOptsCo {
    const BlockNodeDriver *drv;
    const char *filename;
    YavoOpts *opts;
    Error **errp;
    // Holds -EINPROGRESS until the driver's callback has returned its own result.
    int ret;
} CreateOptsCo;

// Runs the driver's creation callback in a coroutine and returns its result. A negative result
// comes with an error set, even if the driver gave none.
int bdrv_create(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts, Error **errp)
{
    if (!drv->bdrv_co_create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    Error *local_err = nullptr;
    CreateOptsCo c = {drv, filename, opts, &local_err, -EINPROGRESS};
    bool done = false;
    // The lambda captures nothing, so it can serve as a plain function pointer; its arguments and
    // result travel through c.
    bdrv_run_co(
        [](void *opaque) {
            CreateOptsCo *c = (CreateOptsCo *)opaque;
            c->ret = c->drv->bdrv_co_create_opts(c->drv, c->filename, c->opts, c->errp);
        },
        &c, &done);
    // A driver may fail with only a code. The message is then made from it, so callers that look
    // only at the error still notice.
    if (c.ret < 0 && !local_err) {
        error_setg_errno(&local_err, -c.ret, "Could not create image");
    }
    error_propagate(errp, local_err);
    return c.ret;
}

// Creates the file beneath a format, with the driver that the file name selects. It calls the
// driver directly instead of through bdrv_run_co, since the format callbacks that use it already
// run inside bdrv_create's coroutine.
int bdrv_co_create_file(const char *filename, YavoOpts *opts, Error **errp)
{
    g_autofree char *path = nullptr;
    const char *proto = bdrv_find_protocol(filename, &path, errp);
    if (!proto) {
        return -ENOENT;
    }
    const BlockNodeDriver *drv = bdrv_find_format(proto);
    if (!drv) {
        error_setg(errp, "Unknown protocol '%s'", proto);
        return -ENOENT;
    }
    // Both are needed: the option list to filter what was given, and the callback to create the
    // file.
    if (!drv->create_opts || !drv->bdrv_co_create_opts) {
        error_setg(errp, "Driver '%s' does not support image creation", drv->format_name);
        return -ENOTSUP;
    }
    // Only what was given and the protocol takes: the defaults of a
    // format's options are not the protocol's business.
    YavoOpts *popts = yavo_opts_create(drv->create_opts, nullptr, 0, &error_abort);
    for (YavoOpt *opt = opts->head; opt; opt = opt->next) {
        bool known = false;
        for (const YavoOptDesc *desc = drv->create_opts->desc; desc->name; desc++) {
            // Compares by name only. An option the protocol does not list, for instance
            // cluster_size when its list lacks it, is dropped without an error.
            known = known || !strcmp(desc->name, opt->name);
        }
        // Setting the option from its text applies the protocol's own list to it, so this can
        // fail; the partly filled set is then released.
        if (known && !yavo_opt_set(popts, opt->name, opt->str, errp)) {
            yavo_opts_del(popts);
            return -EINVAL;
        }
    }
    int ret = drv->bdrv_co_create_opts(drv, filename, popts, errp);
    yavo_opts_del(popts);
    return ret;
}

int file_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                        Error **errp)
{
    // Without a size the file is created empty. That is the case for a qcow2 data file, and for an
    // image file whose size take_opts_typed has already taken out.
    uint64_t size = yavo_opt_get_size_del(opts, "size", 0);
    // The size is unsigned here but signed in the driver's call; anything above INT64_MAX would
    // arrive as a negative number.
    if (size > INT64_MAX) {
        error_setg(errp, "Invalid size %llu", (unsigned long long)size);
        return -EINVAL;
    }
    return drv->bdrv_co_create_file(filename, (int64_t)size, errp);
}

int file_co_delete_file(BlockDriverState *bs, Error **errp)
{
    if (unlink(bs->filename) < 0) {
        // Saved at once, because building the error may change errno and the return value still
        // needs it.
        int err = errno;
        error_setg_errno(errp, err, "Failed to delete '%s'", bs->filename);
        return -err;
    }
    return 0;
}

// A raw image has no metadata of its own, so creating one is just creating its file. The size
// stays in OPTS and reaches the protocol driver.
int raw_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                       Error **errp)
{
    return bdrv_co_create_file(filename, opts, errp);
}

// Opens a file just created for a new image: read-write and resizable.
static BlockDriverState *open_created_file(const char *filename, bool allow_prefix,
                                           Error **errp)
{
    g_autofree char *path = nullptr;
    // Without ALLOW_PREFIX the name is taken literally as a local file, even if it holds a colon
    // that would otherwise select a protocol.
    const char *proto = "file";
    if (allow_prefix) {
        proto = bdrv_find_protocol(filename, &path, errp);
        if (!proto) {
            return nullptr;
        }
    }
    YDict *o = ydict_new();
    ydict_put_str(o, "driver", proto);
    // path is filled only when a prefix was looked for; otherwise the name is used as given.
    ydict_put_str(o, "filename", path ? path : filename);
    return bdrv_open(nullptr, o, BDRV_O_RDWR | BDRV_O_RESIZE | BDRV_O_PROTOCOL, errp);
}

// Deletes the file of a node that creation made, reporting (not
// returning) a failure.
static void delete_created_file(BlockDriverState *bs)
{
    // The cleanup code calls this for whatever exists at that point, so a missing node or a driver
    // that cannot delete is passed over.
    if (!bs || !bs->drv || !bs->drv->bdrv_co_delete_file) {
        return;
    }
    Error *err = nullptr;
    // The failure is only printed, so the creation error that led here stays the one the caller
    // gets.
    if (bs->drv->bdrv_co_delete_file(bs, &err) < 0) {
        error_report_err(err);
    }
}

// Turns the flat option set into the driver's creation dictionary, creates and opens the files,
// then lets bdrv_co_create write the format. Once the image file exists, every failure goes
// through out, which deletes the new files and releases the nodes and the dictionary.
int qcow2_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                         Error **errp)
{
    // The format's own options, under the names of the creation options.
    YDict *d = take_opts_typed(opts, &qcow2_create_opts);
    int ret = -EINVAL;
    // Both start as null, so the code at out can tell which nodes were opened.
    BlockDriverState *bs = nullptr, *data_bs = nullptr;
    bool keep_data_file = false;
    // Declared without a value up here, because C++ forbids a goto that jumps over an initialised
    // declaration.
    const char *data_file;

    // The old switch is folded into encrypt.format: "on" replaces any format given there, "off"
    // changes nothing. The key goes in both cases.
    if (ydict_haskey(d, "encryption")) {
        if (ydict_get_try_bool(d, "encryption", false)) {
            ydict_put_str(d, "encrypt.format", "qcow");
        }
        ydict_del(d, "encryption");
    }
    // Users write "aes" for what the driver calls "qcow"; other values such as "luks" pass
    // unchanged.
    if (const char *f = ydict_get_try_str(d, "encrypt.format"); f && !strcmp(f, "aes")) {
        ydict_put_str(d, "encrypt.format", "qcow");
    }
    // Only the two old version numbers are translated. This must happen before the renaming below,
    // which turns the key compat into version.
    if (const char *c = ydict_get_try_str(d, "compat")) {
        if (!strcmp(c, "0.10")) {
            ydict_put_str(d, "compat", "v2");
        } else if (!strcmp(c, "1.1")) {
            ydict_put_str(d, "compat", "v3");
        }
    }
    // This option steers only the code here, so it is taken out before the dictionary goes to the
    // driver.
    if (ydict_haskey(d, "keep_data_file")) {
        keep_data_file = ydict_get_try_bool(d, "keep_data_file", false);
        ydict_del(d, "keep_data_file");
    }
    {
        // The pair of nulls ends the table. data_file is not in it, because its value changes too:
        // it is replaced further down by data-file with a node name.
        static const YDictRenames renames[] = {
            {"backing_file", "backing-file"},   {"backing_fmt", "backing-fmt"},
            {"cluster_size", "cluster-size"},   {"lazy_refcounts", "lazy-refcounts"},
            {"extended_l2", "extended-l2"},     {"refcount_bits", "refcount-bits"},
            {"compat", "version"},              {"data_file_raw", "data-file-raw"},
            {"compression_type", "compression-type"}, {nullptr, nullptr},
        };
        if (!ydict_rename_keys(d, renames, errp)) {
            ydict_unref(d);
            return -EINVAL;
        }
    }
    // Gathers the prefixed keys into one nested dictionary: encrypt.format=luks and
    // encrypt.key-secret=sec0 become encrypt with format and key-secret inside. Without such keys
    // no empty encrypt entry is made, which would otherwise stand for a request to encrypt.
    if (ydict_count_prefixed_entries(d, "encrypt.")) {
        YDict *enc = nullptr;
        ydict_extract_subydict(d, &enc, "encrypt.");
        ydict_put(d, "encrypt", enc);
    }

    // The image file, then its node.
    ret = bdrv_co_create_file(filename, opts, errp);
    // A plain return instead of out: no node is open yet, so only the dictionary has to be
    // released.
    if (ret < 0) {
        ydict_unref(d);
        return ret;
    }
    bs = open_created_file(filename, true, errp);
    if (!bs) {
        ret = -EIO;
        goto out;
    }

    data_file = ydict_get_try_str(d, "data_file");
    if (!data_file) {
        if (keep_data_file) {
            error_setg(errp, "Must not use '%s=on' without '%s'", "keep_data_file", "data_file");
            ret = -EINVAL;
            goto out;
        }
    } else {
        // A new data file starts empty, since its option set holds no size. With keep_data_file=on
        // it must exist already and is only opened.
        if (!keep_data_file) {
            YavoOpts *dopts = yavo_opts_create(&raw_create_opts, nullptr, 0, &error_abort);
            const BlockNodeDriver *fdrv = bdrv_find_format("file");
            ret = fdrv->bdrv_co_create_opts(fdrv, data_file, dopts, errp);
            yavo_opts_del(dopts);
            if (ret < 0) {
                goto out;
            }
        }
        data_bs = open_created_file(data_file, false, errp);
        if (!data_bs) {
            ret = -EIO;
            goto out;
        }
        // The driver gets the node's name instead of the file's. The old key is removed last, as
        // its string was needed until the data file was open.
        ydict_put_str(d, "data-file", bdrv_get_node_name(data_bs));
        ydict_del(d, "data_file");
    }

    ydict_put_str(d, "driver", "qcow2");
    ydict_put_str(d, "file", bdrv_get_node_name(bs));
    // Filled in so that the comparisons below have a string to work on.
    if (!ydict_haskey(d, "preallocation")) {
        ydict_put_str(d, "preallocation", "off");
    }
    if (keep_data_file) {
        const char *prealloc = ydict_get_try_str(d, "preallocation");
        // Of the listed modes this refuses falloc and full, both of which would write over the
        // data being kept.
        if (strcmp(prealloc, "off") && strcmp(prealloc, "metadata")) {
            error_setg(errp, "Preallocating more than only metadata would overwrite the external "
                             "data file's content and is therefore incompatible with '%s=on'",
                       "keep_data_file");
            ret = -EINVAL;
            goto out;
        }
        // The kept data is visible only through new metadata or through the promise that the file
        // is a valid raw image. With neither, the image would hide it. The key already has its new
        // name here, while the message uses the user's spelling.
        if (!strcmp(prealloc, "off") && !ydict_get_try_bool(d, "data-file-raw", false)) {
            error_setg(errp,
                       "'%s=on' requires '%s=metadata' or '%s=on', or the file contents will not "
                       "be visible",
                       "keep_data_file", "preallocation", "data_file_raw");
            ret = -EINVAL;
            goto out;
        }
    }
    {
        // Whole sectors.
        Error *le = nullptr;
        int64_t size = block_opt_int(d, "size", 0, &le);
        if (le) {
            error_propagate(errp, le);
            ret = -EINVAL;
            goto out;
        }
        // Rounds up to 512 bytes: 1000 + 511 = 1511, and clearing the low nine bits gives 1024,
        // while 1024 stays 1024. The upper bound keeps the addition from overflowing. Values out
        // of range are left to the driver, and a missing size stays missing.
        if (ydict_haskey(d, "size") && size >= 0 && size <= INT64_MAX - 511) {
            ydict_put_int(d, "size", (size + 511) & ~INT64_C(511));
        }
    }
    ret = drv->bdrv_co_create(d, errp);

out:
    if (ret < 0) {
        // Nothing half made stays behind.
        delete_created_file(bs);
        // A kept data file belongs to the user and must survive a failed creation. Deleting comes
        // before the unrefs, since it needs the nodes and their file names.
        if (!keep_data_file) {
            delete_created_file(data_bs);
        }
    }
    bdrv_unref(data_bs);
    bdrv_unref(bs);
    ydict_unref(d);
    return ret;
}

// ---------------------------------------------------------------------------
// bdrv_img_create

// Whether NAME (taken relative to the new image FILENAME) is the file the
// new image would be made in, under any name.
static bool names_same_file(const char *filename, const char *name)
{
    // Equal text settles it without touching the disk, which also covers names with a protocol and
    // files that do not exist yet.
    if (!strcmp(filename, name)) {
        return true;
    }
    g_autofree char *full = bdrv_get_full_backing_filename_from_filename(filename, name, nullptr);
    struct stat a, b;
    // The same device and inode mean the same file, so "./a.img" or a hard link to a.img is
    // caught. If the new image does not exist yet, stat fails and the answer is no.
    return full && !path_has_protocol(full) && !path_has_protocol(filename) &&
           stat(filename, &a) == 0 && stat(full, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Opens the backing image NAME (relative to FILENAME) only to look at it.
static BlockDriverState *open_backing_to_check(const char *filename, const char *name,
                                               const char *fmt, int flags, Error **errp)
{
    g_autofree char *full = bdrv_get_full_backing_filename_from_filename(filename, name, errp);
    if (!full) {
        return nullptr;
    }
    YDict *o = ydict_new();
    // Lets the image be opened while another user holds it, which is enough for a look.
    ydict_put_str(o, "force-share", "on");
    const BlockNodeDriver *fdrv = fmt ? bdrv_find_format(fmt) : nullptr;
    // A real format needs a file node below it: qcow2 on /d/b.img becomes driver=qcow2,
    // file.driver=file and file.filename=/d/b.img. An unknown format name takes this shape too and
    // is left for bdrv_open to deal with.
    if (fmt && (!fdrv || !fdrv->protocol)) {
        g_autofree char *path = nullptr;
        const char *proto = bdrv_find_protocol(full, &path, errp);
        if (!proto) {
            ydict_unref(o);
            return nullptr;
        }
        ydict_put_str(o, "driver", fmt);
        ydict_put_str(o, "file.driver", proto);
        ydict_put_str(o, "file.filename", path);
    } else {
        // With a protocol driver the name belongs to the node itself. With no format at all no
        // driver is named, so the open has to detect one.
        if (fmt) {
            ydict_put_str(o, "driver", fmt);
        }
        ydict_put_str(o, "filename", full);
    }
    // Without BDRV_O_RDWR the backing image is opened read-only, and BDRV_O_NO_IO says that no
    // data will be read.
    int bflags = (flags & ~(BDRV_O_RDWR | BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING)) | BDRV_O_NO_IO;
    return bdrv_open(nullptr, o, bflags, errp);
}

// Merges the option sources, settles the size and the backing file, then creates the image through
// bdrv_create. It returns nothing, so callers learn of a failure only through errp.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, const char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp)
{
    // Collects the errors that may still get a hint or be replaced; the others go straight to
    // errp. A path must not set both, since this one is handed to errp at the end.
    Error *local_err = nullptr;
    YavoOptsList *create_opts = nullptr;
    YavoOpts *opts = nullptr;
    const char *backing_file, *backing_fmt;
    uint64_t size;
    int ret;
    bool has_cluster_size;

    const BlockNodeDriver *drv = bdrv_find_format(fmt);
    if (!drv) {
        error_setg(errp, "Unknown file format '%s'", fmt);
        return;
    }
    g_autofree char *path = nullptr;
    const char *proto = bdrv_find_protocol(filename, &path, errp);
    if (!proto) {
        return;
    }
    const BlockNodeDriver *proto_drv = bdrv_find_format(proto);
    if (!proto_drv) {
        error_setg(errp, "Unknown protocol '%s'", proto);
        return;
    }
    if (!drv->create_opts) {
        error_setg(errp, "Format driver '%s' does not support image creation", drv->format_name);
        return;
    }
    if (!proto_drv->create_opts) {
        error_setg(errp, "Protocol driver '%s' does not support image creation",
                   proto_drv->format_name);
        return;
    }

    // The format's options, then the protocol's.
    create_opts = yavo_opts_append(create_opts, drv->create_opts);
    // Both lists are merged, so one option string can hold settings for the format and for the
    // file beneath it. The protocol driver later picks out its own.
    create_opts = yavo_opts_append(create_opts, proto_drv->create_opts);
    opts = yavo_opts_create(create_opts, nullptr, 0, &error_abort);
    if (options && !yavo_opts_do_parse(opts, options, nullptr, errp)) {
        goto out;
    }

    size = img_size;
    // The size may come from the option string or from the argument, but not both. "size=1M" alone
    // gives 1048576, and an argument alone is stored as the option. With neither, size keeps its
    // "unspecified" value and the backing image may supply it below.
    if (!yavo_opt_find(opts, "size")) {
        if (size != BDRV_IMG_SIZE_UNSPECIFIED &&
            !yavo_opt_set_number(opts, "size", (int64_t)size, errp)) {
            goto out;
        }
    } else if (img_size != BDRV_IMG_SIZE_UNSPECIFIED) {
        error_setg(errp, "The image size must be specified only once");
        goto out;
    } else {
        size = yavo_opt_get_size(opts, "size", img_size);
    }

    // The setter's own error is dropped in favour of a message that names the format, for formats
    // whose list has no such option.
    if (base_filename && !yavo_opt_set(opts, "backing_file", base_filename, nullptr)) {
        error_setg(errp, "Backing file not supported for file format '%s'", fmt);
        goto out;
    }
    if (base_fmt && !yavo_opt_set(opts, "backing_fmt", base_fmt, nullptr)) {
        error_setg(errp, "Backing file format not supported for file format '%s'", fmt);
        goto out;
    }

    // Read back from the set instead of from base_filename, because the name may also have come in
    // the option string.
    backing_file = yavo_opt_get(opts, "backing_file");
    if (backing_file) {
        // Checked before anything is created, since making the new image would destroy the backing
        // file it is to rest on.
        if (names_same_file(filename, backing_file)) {
            error_setg(errp, "Error: Trying to create an image with the same filename as the "
                             "backing file");
            goto out;
        }
        if (!backing_file[0]) {
            error_setg(errp, "Expected backing file name, got empty string");
            goto out;
        }
    }

    backing_fmt = yavo_opt_get(opts, "backing_fmt");
    if (backing_file) {
        // The caller asked not to open the backing file, so its format cannot be detected and its
        // length cannot serve as the size; the format must be given.
        if (flags & BDRV_O_NO_BACKING) {
            if (!backing_fmt) {
                error_setg(errp, "Backing file specified without backing format");
                goto out;
            }
        } else {
            // Opened even when both format and size are known, so that a wrong name or format
            // fails before the new file is made.
            BlockDriverState *bs =
                open_backing_to_check(filename, backing_file, backing_fmt, flags, &local_err);
            if (!bs) {
                error_append_hint(&local_err, "Could not open backing image.\n");
                goto out;
            }
            if (!backing_fmt) {
                // The detected format is only offered as a hint and never adopted: the user has to
                // state it.
                error_setg(&local_err, "Backing file specified without backing format");
                error_append_hint(&local_err, "Detected format of %s.\n",
                                  bdrv_get_format_name(bs));
                bdrv_unref(bs);
                goto out;
            }
            if (size == BDRV_IMG_SIZE_UNSPECIFIED) {
                int64_t len = bdrv_getlength(bs);
                if (len < 0) {
                    error_setg_errno(&local_err, (int)-len, "Could not get size of '%s'",
                                     backing_file);
                    bdrv_unref(bs);
                    goto out;
                }
                size = (uint64_t)len;
                // The option is set along with the variable, because the driver reads the size
                // from the set.
                yavo_opt_set_number(opts, "size", len, &error_abort);
            }
            bdrv_unref(bs);
        }
    }

    // Reached without a size when none was given and there is no backing image, or it was not to
    // be opened.
    if (size == BDRV_IMG_SIZE_UNSPECIFIED) {
        error_setg(errp, "Image creation needs a size parameter");
        goto out;
    }

    // Printed before the creation, which empties the set as it goes. The flush puts the line out
    // ahead of any later error message.
    if (!quiet) {
        printf("Formatting '%s', fmt=%s ", filename, fmt);
        yavo_opts_print(opts, " ");
        puts("");
        fflush(stdout);
    }

    // (The format takes its own options out of the set as it creates.)
    has_cluster_size = yavo_opt_find(opts, "cluster_size");
    ret = bdrv_create(drv, filename, opts, &local_err);
    // The driver's error is freed and cleared first; otherwise it would be propagated below on top
    // of the new one. The hint about larger clusters appears only if cluster_size was among the
    // options.
    if (ret == -EFBIG) {
        // A clearer message than the driver's for the common case.
        const char *hint = has_cluster_size ? " (try using a larger cluster size)" : "";
        error_free(local_err);
        local_err = nullptr;
        error_setg(errp, "The image size is too large for file format '%s'%s", fmt, hint);
    }

out:
    // The set was created from the merged list, so it goes before the list does. After a success
    // local_err is still null and errp stays untouched.
    yavo_opts_del(opts);
    yavo_opts_free(create_opts);
    error_propagate(errp, local_err);
}
