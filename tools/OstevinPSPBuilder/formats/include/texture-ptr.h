/*
 * A texture record owned: a record and its texels are one block from
 * malloc(), freed when its owner goes.
 */
#ifndef OSTEVIN_TEXTURE_PTR_H
#define OSTEVIN_TEXTURE_PTR_H

#include "deleters.h"
#include "texture.h"

namespace ostevin {

using TexturePtr = MallocPtr<Texture>;

}  // namespace ostevin

#endif
