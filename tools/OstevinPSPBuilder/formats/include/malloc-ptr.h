/*
 * Ownership of memory from malloc(): the converters' buffers and the texture
 * records (a record and its texels are one block), freed when their owner
 * goes.
 */
#ifndef OSTEVIN_MALLOC_PTR_H
#define OSTEVIN_MALLOC_PTR_H

#include "texture.h"

#include <cstdlib>
#include <memory>

namespace ostevin {

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

using TexturePtr = std::unique_ptr<Texture, FreeDeleter>;

}  // namespace ostevin

#endif
