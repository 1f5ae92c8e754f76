/*
 * Owners of what C libraries hand out, each freed the library's way when its
 * owner goes: memory from malloc() (the converters' buffers, the texture
 * records, the output batch's bytes), GLib strings and errors, and GLib
 * checksums.
 */
#ifndef OSTEVIN_DELETERS_H
#define OSTEVIN_DELETERS_H

#include <glib.h>

#include <cstdlib>
#include <memory>

namespace ostevin {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

struct GErrorDeleter {
    void operator()(GError *e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

struct GChecksumDeleter {
    void operator()(GChecksum *c) const { g_checksum_free(c); }
};
using GChecksumPtr = std::unique_ptr<GChecksum, GChecksumDeleter>;

}  // namespace ostevin

#endif
