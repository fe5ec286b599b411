// screendump: a console's surface written as a PPM file; the remote-display
// reload and update commands, which have no server to act on.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ui/console.h"
#include "util/error.h"
#include "yom/object.h"
#include "yapi/yapi-commands-ui.h"

namespace {

// Saves what a console shows as a binary PPM. The command picks the console, has it redraw, takes
// its own reference to the surface's image and only then opens the file. The image is converted
// one row at a time, and header and rows go out through a helper that repeats short and
// interrupted writes until all bytes are written.
bool write_all(int fd, const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A zero return counts as failure too, or the loop could spin without progress.
        if (n <= 0) {
            return false;
        }
        p += n;
        len -= (size_t)n;
    }
    return true;
}

bool ppm_save(int fd, pixman_image_t *image, Error **errp)
{
    int width = pixman_image_get_width(image);
    int height = pixman_image_get_height(image);
    char header[64];
    int n = snprintf(header, sizeof(header), "P6\n%d %d\n%d\n", width, height, 255);
    bool ok = write_all(fd, header, (size_t)n);
    // This format puts red first in memory on little-endian hosts, the byte order P6 needs.
    pixman_image_t *linebuf = yavo_pixman_linebuf_create(PIXMAN_b8g8r8, width);
    for (int y = 0; ok && y < height; y++) {
        yavo_pixman_linebuf_fill(linebuf, image, width, 0, y);
        // P6 rows have no padding, so only width * 3 bytes go out, 1920 for 640 pixels, whatever
        // the line buffer's stride.
        ok = write_all(fd, pixman_image_get_data(linebuf), (size_t)width * 3);
    }
    pixman_image_unref(linebuf);
    if (!ok) {
        error_setg_errno(errp, errno ? errno : EIO, "Unable to write to file");
    }
    return ok;
}

}  // namespace

void ymp_screendump(const char *filename, const char *device, bool has_head, int64_t head, bool has_format,
                    ImageFormat format, Error **errp)
{
    YavoConsole *con;
    if (device) {
        con = yavo_console_lookup_by_device_name(device, has_head ? (uint32_t)head : 0, errp);
        if (!con) {
            return;
        }
    } else {
        if (has_head) {
            error_setg(errp, "'head' must be specified together with 'device'");
            return;
        }
        con = yavo_console_lookup_by_index(0);
        if (!con) {
            error_setg(errp, "There is no console to take a screendump from");
            return;
        }
    }
    // Keeps the console alive across the wait for its redraw.
    object_ref(con);
    yavo_console_hw_invalidate(con);
    yavo_console_co_wait_update(con);
    DisplaySurface *surface = yavo_console_surface(con);
    if (!surface) {
        object_unref(con);
        error_setg(errp, "no surface");
        return;
    }
    // Taken before the console is let go, so the pixels stay valid while the file is written even
    // if the surface is replaced.
    pixman_image_t *image = pixman_image_ref(surface->image);
    object_unref(con);

    // O_TRUNC empties an existing file, so a failed console lookup or a missing surface has to
    // return before this point to leave it untouched.
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error_setg_file_open(errp, errno, filename);
        pixman_image_unref(image);
        return;
    }
    bool ok;
    if (has_format && format == IMAGE_FORMAT_PNG) {
        error_setg(errp, "Enable PNG support with libpng for screendump");
        ok = false;
    } else {
        ok = ppm_save(fd, image, errp);
    }
    close(fd);
    if (!ok) {
        unlink(filename);
    }
    pixman_image_unref(image);
}

void ymp_display_reload(DisplayReloadOptions *, Error **errp)
{
    error_setg(errp, "vnc is invalid, missing 'CONFIG_VNC'");
}

void ymp_display_update(DisplayUpdateOptions *, Error **errp)
{
    error_setg(errp, "vnc is invalid, missing 'CONFIG_VNC'");
}
