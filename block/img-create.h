// Creating images from a file name and an option set ("size=1G,
// cluster_size=64k"): the creation options each driver describes, the
// drivers' option-based creation, and bdrv_img_create, which checks the
// backing image and fills in the size before formatting.
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct BlockDriverState BlockDriverState;
typedef struct BlockNodeDriver BlockNodeDriver;
typedef struct Error Error;
typedef struct YavoOpts YavoOpts;
typedef struct YavoOptsList YavoOptsList;

// The size argument of bdrv_img_create when the caller gives none.
#define BDRV_IMG_SIZE_UNSPECIFIED UINT64_MAX

// Creates the image FILENAME in format FMT, on the backing image
// BASE_FILENAME (format BASE_FMT) when given; OPTIONS ("name=value,..."
// of the format's and the protocol's creation options) may be null.
// IMG_SIZE is the virtual size, or BDRV_IMG_SIZE_UNSPECIFIED to take the
// backing image's. FLAGS are the open flags the image will be used with
// (BDRV_O_NO_BACKING: the backing image is not opened to check it, so
// its format must be given). Unless QUIET, the options are printed
// ("Formatting '...', fmt=... ") on standard output first.
void bdrv_img_create(const char *filename, const char *fmt, const char *base_filename,
                     const char *base_fmt, const char *options, uint64_t img_size, int flags,
                     bool quiet, Error **errp);

// Creates an image through the driver's option-based creation (in a
// coroutine, waiting for it); 0 or a negative errno value.
int bdrv_create(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts, Error **errp);
// Creates the file under an image through the protocol its name selects,
// with those of OPTS that the protocol takes (from a coroutine).
int bdrv_co_create_file(const char *filename, YavoOpts *opts, Error **errp);

// The drivers' creation options and option-based creation.
extern YavoOptsList raw_create_opts;
extern YavoOptsList qcow2_create_opts;
int file_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                        Error **errp);
int raw_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                       Error **errp);
int qcow2_co_create_opts(const BlockNodeDriver *drv, const char *filename, YavoOpts *opts,
                         Error **errp);
// Deletes the host file of a "file" node.
int file_co_delete_file(BlockDriverState *bs, Error **errp);
