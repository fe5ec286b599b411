// Consoles, display surfaces and display change listeners.
//
// Every display adapter head owns a graphic console and draws into its
// current surface; listeners (here the shared-frame writer) attach to a
// console and receive its events. One display state holds the listeners and
// drives a single refresh timer. Everything runs under the big lock.
#pragma once

#include <pixman.h>
#include <stdbool.h>
#include <stdint.h>

#include "ui/display-state.h"

typedef struct Object Object;
typedef struct DeviceState DeviceState;
typedef struct Error Error;
typedef struct YAVOTimer YAVOTimer;
typedef struct Notifier Notifier;

#define TYPE_YAVO_CONSOLE "yavo-console"
#define TYPE_YAVO_GRAPHIC_CONSOLE "yavo-graphic-console"

// ---------------------------------------------------------------------------
// Surfaces and pixman helpers

enum {
    DISPLAYSURFACE_ALLOCATED = 1 << 0,    // pixels in shareable memory of ours
    DISPLAYSURFACE_PLACEHOLDER = 1 << 1,  // a picture made by the console core
};

typedef struct DisplaySurface {
    pixman_image_t *image;
    uint8_t flags;
    int share_handle;  // descriptor of the pixel memory, -1 when not shareable
    uint32_t share_handle_offset;
} DisplaySurface;

typedef struct PixelFormat {
    uint8_t bits_per_pixel, bytes_per_pixel, depth;
    uint32_t rmask, gmask, bmask, amask;
    uint8_t rshift, gshift, bshift, ashift;
    uint8_t rmax, gmax, bmax, amax;
    uint8_t rbits, gbits, bbits, abits;
} PixelFormat;

DisplaySurface *yavo_create_displaysurface(int width, int height);
DisplaySurface *yavo_create_displaysurface_from(int width, int height, pixman_format_code_t format,
                                                int linesize, uint8_t *data);
DisplaySurface *yavo_create_displaysurface_pixman(pixman_image_t *image);
DisplaySurface *yavo_create_placeholder_surface(int w, int h, const char *msg);
void yavo_free_displaysurface(DisplaySurface *surface);
void yavo_displaysurface_set_share_handle(DisplaySurface *surface, int handle, uint32_t offset);

static inline int surface_width(const DisplaySurface *s) { return pixman_image_get_width(s->image); }
static inline int surface_height(const DisplaySurface *s) { return pixman_image_get_height(s->image); }
static inline int surface_stride(const DisplaySurface *s) { return pixman_image_get_stride(s->image); }
static inline void *surface_data(const DisplaySurface *s) { return pixman_image_get_data(s->image); }
static inline pixman_format_code_t surface_format(const DisplaySurface *s)
{
    return pixman_image_get_format(s->image);
}
static inline int surface_bits_per_pixel(const DisplaySurface *s)
{
    return PIXMAN_FORMAT_BPP(pixman_image_get_format(s->image));
}
static inline int surface_bytes_per_pixel(const DisplaySurface *s)
{
    return (surface_bits_per_pixel(s) + 7) / 8;
}
static inline bool is_buffer_shared(const DisplaySurface *s)
{
    return !(s->flags & DISPLAYSURFACE_ALLOCATED);
}
static inline bool is_placeholder(const DisplaySurface *s)
{
    return s->flags & DISPLAYSURFACE_PLACEHOLDER;
}

pixman_format_code_t yavo_default_pixman_format(int bpp, bool native_endian);
PixelFormat yavo_pixelformat_from_pixman(pixman_format_code_t format);
int yavo_pixman_get_type(int rshift, int gshift, int bshift, int endian);
bool yavo_pixman_check_format(pixman_format_code_t format);
// DRM fourcc codes (four ASCII characters, little-endian) of the formats
// guests describe framebuffers with; 0 for any other.
pixman_format_code_t yavo_drm_format_to_pixman(uint32_t drm_format);
uint32_t yavo_pixman_to_drm_format(pixman_format_code_t format);
pixman_image_t *yavo_pixman_linebuf_create(pixman_format_code_t format, int width);
void yavo_pixman_linebuf_fill(pixman_image_t *linebuf, pixman_image_t *fb, int width, int x, int y);
void yavo_pixman_image_unref(pixman_image_t *image);
// An a8 mask, 8 pixels wide, of character CH of a VGA-style font of
// HEIGHT row bytes per character; painted into the cell (X, Y) of CW x CH
// pixels: the background, then the foreground through the mask.
pixman_image_t *yavo_pixman_glyph_from_vgafont(int height, const uint8_t *font, int ch);
void yavo_pixman_glyph_render(pixman_image_t *glyph, pixman_image_t *surface, const pixman_color_t *fgcol,
                              const pixman_color_t *bgcol, int x, int y, int cw, int ch);
// Pixels in anonymous shared memory (a memfd) released with the image's
// last reference. *handle receives the descriptor.
bool yavo_pixman_image_new_shareable(pixman_image_t **image, int *handle, const char *name,
                                     pixman_format_code_t format, int width, int height,
                                     int rowstride_bytes, Error **errp);

// ---------------------------------------------------------------------------
// Cursors

typedef struct DisplayCursor {
    uint16_t width, height;
    int hot_x, hot_y;
    int refcount;
    uint32_t data[];  // ARGB, alpha in the top byte
} DisplayCursor;

// None when the width or the height exceeds 512.
DisplayCursor *cursor_alloc(uint16_t width, uint16_t height);
DisplayCursor *cursor_ref(DisplayCursor *c);
void cursor_unref(DisplayCursor *c);

// Monochrome bitmaps (cursor.cpp): rows of cursor_get_mono_bpl bytes, the
// leftmost pixel in bit 7. cursor_set_mono fills the pixels from an AND
// MASK and an XOR IMAGE (which may be the same buffer).
int cursor_get_mono_bpl(DisplayCursor *c);
void cursor_set_mono(DisplayCursor *c, uint32_t foreground, uint32_t background, const uint8_t *image,
                     int transparent, const uint8_t *mask);
void cursor_get_mono_mask(DisplayCursor *c, int transparent, uint8_t *mask);
DisplayCursor *cursor_parse_xpm(const char *const *xpm);
DisplayCursor *cursor_builtin_hidden(void);
DisplayCursor *cursor_builtin_left_ptr(void);
void cursor_print_ascii_art(DisplayCursor *c, const char *prefix);

// ---------------------------------------------------------------------------
// Consoles and listeners

typedef struct YavoConsole YavoConsole;
typedef struct DisplayChangeListener DisplayChangeListener;

typedef struct DisplayChangeListenerOps {
    const char *dpy_name;
    void (*dpy_refresh)(DisplayChangeListener *dcl);
    void (*dpy_gfx_update)(DisplayChangeListener *dcl, int x, int y, int w, int h);
    void (*dpy_gfx_switch)(DisplayChangeListener *dcl, DisplaySurface *new_surface);
    bool (*dpy_gfx_check_format)(DisplayChangeListener *dcl, pixman_format_code_t format);
    void (*dpy_text_cursor)(DisplayChangeListener *dcl, int x, int y);
    void (*dpy_text_resize)(DisplayChangeListener *dcl, int w, int h);
    void (*dpy_text_update)(DisplayChangeListener *dcl, int x, int y, int w, int h);
    void (*dpy_mouse_set)(DisplayChangeListener *dcl, int x, int y, bool on);
    void (*dpy_cursor_define)(DisplayChangeListener *dcl, DisplayCursor *cursor);
} DisplayChangeListenerOps;

struct DisplayChangeListener {
    uint64_t update_interval;  // ms; 0 means the default of 30
    const DisplayChangeListenerOps *ops;
    DisplayState *ds;
    YavoConsole *con;
    DisplayChangeListener *next;
};

typedef uint32_t console_ch_t;

typedef struct GraphicConsoleHwOps {
    int (*get_flags)(void *opaque);
    void (*invalidate)(void *opaque);
    bool (*gfx_update)(void *opaque);
    void (*text_update)(void *opaque, console_ch_t *text);
    void (*ui_info)(void *opaque, uint32_t head, const void *info);
    void (*gl_block)(void *opaque, bool block);
} GraphicConsoleHwOps;

YavoConsole *yavo_graphic_console_create(DeviceState *dev, uint32_t head, const GraphicConsoleHwOps *ops,
                                         void *opaque);
void yavo_graphic_console_close(YavoConsole *con);
void yavo_graphic_console_set_hwops(YavoConsole *con, const GraphicConsoleHwOps *ops, void *opaque);

void yavo_console_register_listener(YavoConsole *con, DisplayChangeListener *dcl,
                                    const DisplayChangeListenerOps *ops);
void yavo_console_listener_set_refresh(DisplayChangeListener *dcl, uint64_t interval);
void yavo_console_unregister_listener(DisplayChangeListener *dcl);

void yavo_console_set_surface(YavoConsole *con, DisplaySurface *surface);
void yavo_console_resize(YavoConsole *con, int width, int height);
DisplaySurface *yavo_console_surface(YavoConsole *con);
void yavo_console_update(YavoConsole *con, int x, int y, int w, int h);
void yavo_console_update_full(YavoConsole *con);
bool yavo_console_check_format(YavoConsole *con, pixman_format_code_t format);
void yavo_console_text_set_cursor(YavoConsole *con, int x, int y);
void yavo_console_text_update(YavoConsole *con, int x, int y, int w, int h);
void yavo_console_text_resize(YavoConsole *con, int w, int h);
void yavo_console_set_mouse(YavoConsole *con, int x, int y, bool on);
void yavo_console_set_cursor(YavoConsole *con, DisplayCursor *cursor);
DisplayCursor *yavo_console_get_cursor(YavoConsole *con);

void yavo_console_hw_update(YavoConsole *con);
void yavo_console_hw_update_done(YavoConsole *con);
void yavo_console_co_wait_update(YavoConsole *con);
void yavo_console_hw_invalidate(YavoConsole *con);
void yavo_console_hw_text_update(YavoConsole *con, console_ch_t *chardata);

YavoConsole *yavo_console_lookup_default(void);
YavoConsole *yavo_console_lookup_by_index(unsigned index);
YavoConsole *yavo_console_lookup_by_device(DeviceState *dev, uint32_t head);
YavoConsole *yavo_console_lookup_by_device_name(const char *device_id, uint32_t head, Error **errp);
bool yavo_console_is_graphic(YavoConsole *con);
int yavo_console_get_index(YavoConsole *con);
int yavo_console_get_head(YavoConsole *con);
char *yavo_console_get_label(YavoConsole *con);
int yavo_console_get_width(YavoConsole *con, int fallback);
int yavo_console_get_height(YavoConsole *con, int fallback);

// The interval of the refresh timer now in force (0 before the first pass)
// and whether the timer exists; for tests of the refresh rules.
uint64_t yavo_console_refresh_interval(void);
bool yavo_console_refresh_timer_exists(void);
