// The frame channel writer. A 176-byte metadata object guarded by a
// sequence counter names the current pixel object; readers poll and check
// the counter before and after their copy.
#include "ui/shared-frame.h"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "system/runstate.h"
#include "ui/console.h"
#include "util/error.h"
#include "util/notify.h"

namespace {

// The metadata record (little-endian, offsets as the readers expect).
enum : size_t {
    kMetadataSize = 176,
    kNameSize = 128,
    kSequence = 8,
    kGeneration = 12,
    kWidth = 16,
    kHeight = 20,
    kStride = 24,
    kFlags = 28,
    kCounter = 32,
    kPublished = 40,
    kName = 48,
};
constexpr uint32_t kMagic = 0x564D4631;
constexpr uint32_t kVersion = 1;
constexpr uint64_t kMaxPixelBytes = 0x10000000;

// A rectangle of the frame, [x0, x1) by [y0, y1); empty when x0 >= x1.
struct Rect {
    int64_t x0, y0, x1, y1;
    bool empty() const { return x0 >= x1 || y0 >= y1; }
    void add(const Rect &r)
    {
        if (r.empty()) {
            return;
        }
        if (empty()) {
            *this = r;
            return;
        }
        x0 = r.x0 < x0 ? r.x0 : x0;
        y0 = r.y0 < y0 ? r.y0 : y0;
        x1 = r.x1 > x1 ? r.x1 : x1;
        y1 = r.y1 > y1 ? r.y1 : y1;
    }
    Rect clipped(int64_t w, int64_t h) const
    {
        Rect r = {x0 < 0 ? 0 : x0, y0 < 0 ? 0 : y0, x1 > w ? w : x1, y1 > h ? h : y1};
        return r.empty() ? Rect{} : r;
    }
};

struct SharedFrameListener {
    DisplayChangeListener dcl;
    DisplaySurface *surface;
    std::string channel;        // "Local\NAME"
    uint8_t *meta;              // metadata view
    uint8_t *pixels;            // pixel view
    size_t pixels_size;
    std::string pixel_object;   // shared-memory name of the current pixel object
    pixman_image_t *image;
    // What the next tick copies: the area the adapter reported changed,
    // or the whole surface. A still picture costs a tick nothing more.
    Rect changed;
    bool whole;
    Rect blended;               // where the pointer was drawn into the frame
    uint32_t generation;
    unsigned still_ticks;       // ticks in a row that published nothing
    DisplayCursor *cursor;
    int pointer_x, pointer_y;
    bool pointer_visible;
    Notifier exit_notifier;
};

SharedFrameListener orvik_display;

std::string shm_name(const std::string &name)
{
    static const char prefix[] = "Local\\";
    if (name.rfind(prefix, 0) == 0) {
        return "/" + name.substr(sizeof(prefix) - 1);
    }
    return "/" + name;
}

uint32_t *field32(size_t offset)
{
    return (uint32_t *)(orvik_display.meta + offset);
}

void sequence_step(void)
{
    __atomic_add_fetch(field32(kSequence), 1, __ATOMIC_SEQ_CST);
}

// Creates a shared-memory object of exactly SIZE bytes that did not exist
// before, and maps it for writing. *CLAIMED tells whether the name was
// taken (the object is removed again when it cannot be sized or mapped).
void *create_object(const std::string &name, size_t size, bool *claimed = nullptr)
{
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (claimed) {
        *claimed = fd >= 0;
    }
    if (fd < 0) {
        return nullptr;
    }
    void *p = MAP_FAILED;
    if (fchmod(fd, 0600) == 0 && ftruncate(fd, (off_t)size) == 0) {
        p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    close(fd);
    if (p == MAP_FAILED) {
        shm_unlink(name.c_str());
        return nullptr;
    }
    return p;
}

void release_pixels(void)
{
    SharedFrameListener *s = &orvik_display;
    if (s->image) {
        pixman_image_unref(s->image);
        s->image = nullptr;
    }
    if (s->pixels) {
        munmap(s->pixels, s->pixels_size);
        s->pixels = nullptr;
        s->pixels_size = 0;
    }
}

// The pointer's rectangle at its current place, or none while hidden.
Rect pointer_rect(const SharedFrameListener *s)
{
    if (!s->pointer_visible || !s->cursor) {
        return Rect{};
    }
    int64_t x = (int64_t)s->pointer_x - s->cursor->hot_x, y = (int64_t)s->pointer_y - s->cursor->hot_y;
    return Rect{x, y, x + s->cursor->width, y + s->cursor->height};
}

// Copies AREA of the surface into the channel's pixels: row by row when
// the surface already has the channel's format (most adapters' 32-bit
// modes), which is a plain copy at memcpy speed, else through pixman's
// conversion. Returns whether any pixel changed: the row copy compares
// each row first (an adapter marks whole screens dirty that it redrew as
// they were, a text screen on every cursor blink tick), the conversion
// counts as a change.
bool copy_area(pixman_image_t *src, pixman_image_t *dst, const Rect &area)
{
    int width = (int)(area.x1 - area.x0), height = (int)(area.y1 - area.y0);
    if (pixman_image_get_format(src) == PIXMAN_x8r8g8b8) {
        const uint8_t *from = (const uint8_t *)pixman_image_get_data(src);
        uint8_t *to = (uint8_t *)pixman_image_get_data(dst);
        ptrdiff_t from_stride = pixman_image_get_stride(src), to_stride = pixman_image_get_stride(dst);
        size_t bytes = (size_t)width * 4;
        bool changed = false;
        for (int64_t y = area.y0; y < area.y1; y++) {
            uint8_t *row = to + y * to_stride + area.x0 * 4;
            const uint8_t *fresh = from + y * from_stride + area.x0 * 4;
            if (memcmp(row, fresh, bytes) != 0) {
                memcpy(row, fresh, bytes);
                changed = true;
            }
        }
        return changed;
    }
    pixman_image_composite(PIXMAN_OP_SRC, src, nullptr, dst, (int)area.x0, (int)area.y0, 0, 0, (int)area.x0,
                           (int)area.y0, width, height);
    return true;
}

void publish(SharedFrameListener *s)
{
    if (!s->surface || !s->meta || (!s->whole && s->changed.empty())) {
        return;
    }
    uint32_t w = (uint32_t)surface_width(s->surface);
    uint32_t h = (uint32_t)surface_height(s->surface);
    if (!w || !h) {
        return;
    }
    uint64_t size = (uint64_t)w * h * 4;
    if (size > kMaxPixelBytes) {
        return;
    }
    sequence_step();
    if (w != *field32(kWidth) || h != *field32(kHeight)) {
        release_pixels();
        std::string old_object = s->pixel_object;
        s->generation++;
        std::string name = s->channel + "-" + std::to_string(s->generation);
        void *view = create_object(shm_name(name), size);
        if (!view) {
            // Readers see no frame until a later tick succeeds with the
            // next generation.
            __atomic_store_n((uint64_t *)(s->meta + kWidth), 0, __ATOMIC_SEQ_CST);
            sequence_step();
            return;
        }
        s->pixels = (uint8_t *)view;
        s->pixels_size = size;
        s->pixel_object = shm_name(name);
        s->image = pixman_image_create_bits(PIXMAN_x8r8g8b8, (int)w, (int)h, (uint32_t *)view, (int)(w * 4));
        *field32(kHeight) = h;
        *field32(kWidth) = w;
        *field32(kStride) = w * 4;
        *field32(kGeneration) = s->generation;
        char *field = (char *)(s->meta + kName);
        memset(field, 0, kNameSize);
        memcpy(field, name.data(), name.size() < kNameSize - 1 ? name.size() : kNameSize - 1);
        s->whole = true;
        // A reader that already opened the old object keeps its mapping.
        if (!old_object.empty()) {
            shm_unlink(old_object.c_str());
        }
    }
    if (!s->image) {
        sequence_step();
        return;
    }
    // Only the changed area is copied; it takes in where the pointer was
    // drawn (to restore what lay under it) and where it is drawn now (it
    // is blended over fresh pixels only).
    Rect area = s->whole ? Rect{0, 0, w, h} : s->changed;
    Rect pointer = pointer_rect(s);
    // A drawn pointer is restored and blended again, so its pixels always
    // differ from the surface's: with a pointer every tick counts as new.
    bool fresh = s->whole || !pointer.empty() || !s->blended.empty();
    area.add(s->blended);
    area.add(pointer);
    area = area.clipped(w, h);
    if (!area.empty() && copy_area(s->surface->image, s->image, area)) {
        fresh = true;
    }
    if (!fresh) {
        // Nothing changed: readers keep the frame they have.
        s->changed = Rect{};
        sequence_step();
        return;
    }
    uint32_t flags = 0;
    s->blended = Rect{};
    if (!pointer.empty()) {
        orvik_display_blend_cursor((uint32_t *)s->pixels, w, h, s->cursor, s->pointer_x, s->pointer_y);
        s->blended = pointer;
        flags |= 1;
    }
    *field32(kFlags) = flags;
    uint64_t *counter = (uint64_t *)(s->meta + kCounter);
    *counter = *counter + 1;
    *(uint64_t *)(s->meta + kPublished) = (uint64_t)g_get_monotonic_time();
    s->changed = Rect{};
    s->whole = false;
    sequence_step();
}

void orvik_display_refresh(DisplayChangeListener *dcl)
{
    SharedFrameListener *s = (SharedFrameListener *)dcl;
    yavo_console_hw_update(dcl->con);
    const uint64_t before = *(uint64_t *)(s->meta + kCounter);
    publish(s);
    const bool published = *(uint64_t *)(s->meta + kCounter) != before;
    s->still_ticks = published ? 0 : s->still_ticks + 1;
    const uint64_t next = orvik_display_next_refresh(dcl->update_interval, s->still_ticks);
    if (next != dcl->update_interval) {
        yavo_console_listener_set_refresh(dcl, next);
    }
}

void orvik_display_update(DisplayChangeListener *dcl, int x, int y, int w, int h)
{
    ((SharedFrameListener *)dcl)->changed.add(Rect{x, y, (int64_t)x + w, (int64_t)y + h});
}

void orvik_display_switch(DisplayChangeListener *dcl, DisplaySurface *surface)
{
    SharedFrameListener *s = (SharedFrameListener *)dcl;
    s->surface = surface;
    s->whole = true;
}

void orvik_display_mouse(DisplayChangeListener *dcl, int x, int y, bool visible)
{
    SharedFrameListener *s = (SharedFrameListener *)dcl;
    s->pointer_x = x;
    s->pointer_y = y;
    s->pointer_visible = visible;
    s->changed.add(s->blended);
    s->changed.add(pointer_rect(s));
}

void orvik_display_cursor(DisplayChangeListener *dcl, DisplayCursor *cursor)
{
    SharedFrameListener *s = (SharedFrameListener *)dcl;
    DisplayCursor *old = s->cursor;
    s->cursor = cursor ? cursor_ref(cursor) : nullptr;
    if (old) {
        cursor_unref(old);
    }
    s->changed.add(s->blended);
    s->changed.add(pointer_rect(s));
}

const DisplayChangeListenerOps orvik_display_ops = {
    .dpy_name = "orvik-shared-frame",
    .dpy_refresh = orvik_display_refresh,
    .dpy_gfx_update = orvik_display_update,
    .dpy_gfx_switch = orvik_display_switch,
    .dpy_mouse_set = orvik_display_mouse,
    .dpy_cursor_define = orvik_display_cursor,
};

// Both objects go when the engine ends normally; after a crash the
// supervisor's sweep removes them.
void orvik_display_exit(Notifier *, void *)
{
    SharedFrameListener *s = &orvik_display;
    if (!s->pixel_object.empty()) {
        shm_unlink(s->pixel_object.c_str());
    }
    shm_unlink(shm_name(s->channel).c_str());
}

}  // namespace

uint64_t orvik_display_next_refresh(uint64_t interval, unsigned still)
{
    if (still < kStillTicks || interval < kRefreshMs) {
        return kRefreshMs;
    }
    return interval * 2 < kStillRefreshMs ? interval * 2 : kStillRefreshMs;
}

void orvik_display_blend_cursor(uint32_t *frame, uint32_t w, uint32_t h, const DisplayCursor *cursor, int x,
                                int y)
{
    int64_t x0 = (int64_t)x - cursor->hot_x;
    int64_t y0 = (int64_t)y - cursor->hot_y;
    int64_t r_begin = y0 < 0 ? -y0 : 0, r_end = (int64_t)h - y0;
    int64_t c_begin = x0 < 0 ? -x0 : 0, c_end = (int64_t)w - x0;
    if (r_end > cursor->height) r_end = cursor->height;
    if (c_end > cursor->width) c_end = cursor->width;
    for (int64_t r = r_begin; r < r_end; r++) {
        for (int64_t c = c_begin; c < c_end; c++) {
            uint32_t sp = cursor->data[r * cursor->width + c];
            uint32_t *dp = &frame[(y0 + r) * w + (x0 + c)];
            uint32_t a = sp >> 24, out = 0;
            for (int shift = 0; shift <= 16; shift += 8) {
                uint32_t sc = (sp >> shift) & 0xFF, dc = (*dp >> shift) & 0xFF;
                out |= ((sc * a + dc * (255 - a) + 127) / 255) << shift;
            }
            *dp = out;
        }
    }
}

void orvik_display_init(const char *channel)
{
    SharedFrameListener *s = &orvik_display;
    s->channel = channel;
    bool claimed = false;
    void *meta = create_object(shm_name(s->channel), kMetadataSize, &claimed);
    if (!meta) {
        error_report(claimed ? "Cannot map shared display metadata" : "Cannot claim shared display channel");
        exit(1);
    }
    s->meta = (uint8_t *)meta;
    s->exit_notifier.notify = orvik_display_exit;
    yavo_add_exit_notifier(&s->exit_notifier);
    *field32(0) = kMagic;
    *field32(4) = kVersion;
    YavoConsole *con = yavo_console_lookup_by_index(0);
    if (!con) {
        error_report("Configured VM has no graphical console");
        exit(1);
    }
    yavo_console_register_listener(con, &s->dcl, &orvik_display_ops);
    yavo_console_listener_set_refresh(&s->dcl, kRefreshMs);
    yavo_console_hw_invalidate(con);
}
