/*
 * Owners of what C libraries hand out, each freed the library's way when its
 * owner goes: memory from malloc() (the converters' buffers, the texture
 * records, the output batch's bytes, a file's input and output in the
 * conversion pass), GLib strings and errors, and GLib checksums.
 */
#ifndef OSTEVIN_DELETERS_H
#define OSTEVIN_DELETERS_H

#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace ostevin {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

/* A malloc() buffer with its length, the two kept together: what a reader,
 * a converter or the cache hands out, held until it is handed on (release)
 * or its owner goes.  Empty: no buffer and length 0. */
class MallocBuffer {
  public:
    MallocBuffer() = default;
    /* Takes data, a malloc() buffer of length bytes (or null). */
    MallocBuffer(void *data, uint32_t length)
        : data_(static_cast<char *>(data)), length_(data ? length : 0) {}
    MallocBuffer(MallocBuffer &&other) noexcept
        : data_(std::move(other.data_)), length_(std::exchange(other.length_, 0)) {}
    MallocBuffer &operator=(MallocBuffer &&other) noexcept {
        data_ = std::move(other.data_);
        length_ = std::exchange(other.length_, 0);
        return *this;
    }

    char *data() const { return data_.get(); }
    uint32_t size() const { return length_; }
    explicit operator bool() const { return data_ != nullptr; }
    /* Frees the buffer: empty again. */
    void reset() { *this = MallocBuffer(); }
    /* Hands the buffer on to a caller that frees it (the output batch):
     * empty again. */
    char *release() {
        length_ = 0;
        return data_.release();
    }

  private:
    MallocPtr<char> data_;
    uint32_t length_ = 0;
};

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
