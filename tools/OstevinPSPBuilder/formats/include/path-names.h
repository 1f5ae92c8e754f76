/*
 * Rules for the relative paths of a data folder and of the package, for
 * the builder and for the engine-files library below it: how two paths
 * compare, and which paths are scripts.
 */
#ifndef OSTEVIN_PATH_NAMES_H
#define OSTEVIN_PATH_NAMES_H

#include <cstring>

namespace ostevin {

/* Path comparison with ASCII capitals folded to small letters, bytes
 * compared unsigned; a prefix orders first. */
inline int path_casecmp(const char *a, const char *b) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *q = reinterpret_cast<const unsigned char *>(b);
    for (;; p++, q++) {
        int c = *p, d = *q;
        if (c >= 'A' && c <= 'Z') c += 32;
        if (d >= 'A' && d <= 'Z') d += 32;
        if (c != d || c == 0) return c - d;
    }
}

/* The end of a script's name. */
inline constexpr const char *kScriptExtension = ".lua";

/* A script: the path ends in ".lua", ASCII case ignored, wherever it lies
 * (a file named just ".lua" is one too). */
inline bool is_script_path(const char *path) {
    const size_t length = std::strlen(path);
    const size_t extension = std::strlen(kScriptExtension);
    return length >= extension && path_casecmp(path + length - extension, kScriptExtension) == 0;
}

}  // namespace ostevin

#endif
