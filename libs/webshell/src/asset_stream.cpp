// The range stream: a small GInputStream subclass over pread.
#include "asset_stream.hpp"

#include <unistd.h>

#include <algorithm>

#include "kestrun/runtime/file_io.hpp"

namespace kestrun::webshell::detail {

namespace {

// Serves one byte range of a file descriptor as a GInputStream. range_stream_new hands over the
// descriptor, the start and the length; after that each read takes bytes at `offset`, moves
// `offset` on and shrinks `left` by the same count, and a `left` of 0 is the end of the stream.
// The stream owns the descriptor, and close and finalize both leave -1 behind so that it is closed
// once.
struct KestrunAssetStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 left;
};

struct KestrunAssetStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(KestrunAssetStream, kestrun_asset_stream, G_TYPE_INPUT_STREAM)

KestrunAssetStream* range_of(GInputStream* stream) { return reinterpret_cast<KestrunAssetStream*>(stream); }

gssize range_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable, GError** error) {
  KestrunAssetStream* self = range_of(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // Clamped to the range: with 100 bytes left, a request for 4096 reads 100, and the next call
  // returns 0, which GIO takes as the end.
  const gsize want = static_cast<gsize>(std::min<guint64>(count, self->left));
  if (want == 0) return 0;
  const auto read = runtime::pread_exact(self->fd, {static_cast<char*>(buffer), want}, static_cast<off_t>(self->offset));
  if (!read) {
    const int code = read.error().value();
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(code), g_strerror(code));
    return -1;
  }
  const std::size_t got = *read;
  // A file cut short ends the stream early; the page sees too few bytes.
  if (got < want) self->left = got;
  // After a short read `left` equals `got`, so it drops to 0 here and the next read ends the
  // stream.
  self->offset += static_cast<guint64>(got);
  self->left -= static_cast<guint64>(got);
  return static_cast<gssize>(got);
}

gboolean range_close(GInputStream* stream, GCancellable*, GError**) {
  KestrunAssetStream* self = range_of(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

void range_finalize(GObject* object) {
  KestrunAssetStream* self = reinterpret_cast<KestrunAssetStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(kestrun_asset_stream_parent_class)->finalize(object);
}

void kestrun_asset_stream_class_init(KestrunAssetStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_close;
}

void kestrun_asset_stream_init(KestrunAssetStream* self) {
  // GObject zeroes the instance, but 0 is a valid descriptor that close would then shut.
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

GInputStream* range_stream_new(OpenFile file, std::uint64_t offset, std::uint64_t length) {
  auto* stream = static_cast<KestrunAssetStream*>(g_object_new(kestrun_asset_stream_get_type(), nullptr));
  stream->fd = file.release();
  stream->offset = offset;
  stream->left = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace kestrun::webshell::detail
