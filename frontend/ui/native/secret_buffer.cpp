/*
 * Keeps an entry's text in a block of its own that it can overwrite, by replacing the storage of
 * GtkEntryBuffer in a GObject subclass. GTK reaches it through the virtual methods set in
 * secret_buffer_class_init. An insert copies the text into a new block and zeroes the old one; a
 * delete shifts the text in place and zeroes the freed tail. Both then update the byte and
 * character counts and tell GTK through the buffer's signals. One process-wide counter adds up the
 * zeroed bytes.
 */
#include "frontend/ui/native/secret_buffer.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstring>

namespace orvik {

namespace {

std::atomic<unsigned long long> wiped{0};

void wipe(gchar* area, gsize length) {
  // The writes go through a volatile pointer, so the compiler keeps them although nobody reads the
  // block again before it is freed.
  volatile gchar* p = area;
  for (gsize i = 0; i < length; ++i) p[i] = 0;
  wiped += length;
}

struct SecretBuffer {
  // Must stay the first member: GObject and self() reach the parent and this struct through the
  // same address.
  GtkEntryBuffer parent;
  gchar* text;      // NUL-terminated UTF-8, never null
  gsize bytes;      // without the NUL
  guint characters;
};

struct SecretBufferClass {
  GtkEntryBufferClass parent_class;
};

GType secret_buffer_get_type();
G_DEFINE_TYPE(SecretBuffer, secret_buffer, GTK_TYPE_ENTRY_BUFFER)

SecretBuffer* self(GtkEntryBuffer* buffer) { return reinterpret_cast<SecretBuffer*>(buffer); }

const gchar* get_text(GtkEntryBuffer* buffer, gsize* n_bytes) {
  if (n_bytes != nullptr) *n_bytes = self(buffer)->bytes;
  return self(buffer)->text;
}

guint get_length(GtkEntryBuffer* buffer) { return self(buffer)->characters; }

guint insert_text(GtkEntryBuffer* buffer, guint position, const gchar* chars, guint n_chars) {
  SecretBuffer* s = self(buffer);
  if (position > s->characters) position = s->characters;
  // Positions count characters but the copies count bytes: position 1 in "éa" is byte offset 2.
  const gsize at = static_cast<gsize>(g_utf8_offset_to_pointer(s->text, position) - s->text);
  const gsize add = static_cast<gsize>(g_utf8_offset_to_pointer(chars, n_chars) - chars);
  // A fresh block: the old one is wiped, never left behind by a realloc.
  auto* fresh = static_cast<gchar*>(g_malloc(s->bytes + add + 1));
  std::memcpy(fresh, s->text, at);
  std::memcpy(fresh + at, chars, add);
  std::memcpy(fresh + at + add, s->text + at, s->bytes - at);
  fresh[s->bytes + add] = 0;
  wipe(s->text, s->bytes);
  g_free(s->text);
  s->text = fresh;
  s->bytes += add;
  s->characters += n_chars;
  // Emitted after the fields are updated, because handlers may read the buffer back.
  gtk_entry_buffer_emit_inserted_text(buffer, position, chars, n_chars);
  return n_chars;
}

guint delete_text(GtkEntryBuffer* buffer, guint position, guint n_chars) {
  SecretBuffer* s = self(buffer);
  if (position > s->characters) position = s->characters;
  if (position + n_chars > s->characters) n_chars = s->characters - position;
  if (n_chars == 0) return 0;
  const gsize start = static_cast<gsize>(g_utf8_offset_to_pointer(s->text, position) - s->text);
  const gsize end = static_cast<gsize>(g_utf8_offset_to_pointer(s->text, position + n_chars) - s->text);
  std::memmove(s->text + start, s->text + end, s->bytes - end + 1);
  // Deleting 2 characters at 1 from "abcde" moves "de" and its NUL to offset 1; the stale bytes
  // start at 5 - 2 + 1 = 4 and are 2 long, the old NUL included.
  wipe(s->text + s->bytes - (end - start) + 1, end - start);
  s->bytes -= end - start;
  s->characters -= n_chars;
  gtk_entry_buffer_emit_deleted_text(buffer, position, n_chars);
  return n_chars;
}

void finalize(GObject* object) {
  SecretBuffer* s = reinterpret_cast<SecretBuffer*>(object);
  wipe(s->text, s->bytes);
  g_free(s->text);
  s->text = nullptr;
  G_OBJECT_CLASS(secret_buffer_parent_class)->finalize(object);
}

void secret_buffer_class_init(SecretBufferClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = finalize;
  GtkEntryBufferClass* buffer = GTK_ENTRY_BUFFER_CLASS(klass);
  buffer->get_text = get_text;
  buffer->get_length = get_length;
  buffer->insert_text = insert_text;
  buffer->delete_text = delete_text;
}

void secret_buffer_init(SecretBuffer* s) {
  // One zero byte is the empty string, so the other methods need no null case.
  s->text = static_cast<gchar*>(g_malloc0(1));
  s->bytes = 0;
  s->characters = 0;
}

}  // namespace

GtkEntryBuffer* secret_entry_buffer_new() {
  return GTK_ENTRY_BUFFER(g_object_new(secret_buffer_get_type(), nullptr));
}

unsigned long long secret_bytes_wiped() { return wiped; }

}  // namespace orvik
