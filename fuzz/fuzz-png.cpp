/*
 * PNG decoding and the whole texture conversion (shrink, palette, swizzle,
 * file), then the texture file read back and encoded as PNG again.  The
 * first byte picks the image's path, so that the special clip rule is
 * reached too.
 */
#include "failure-lines.h"
#include "fuzz-common.h"
#include "png-bridge.h"
#include "texture-gen.h"
#include "texture-reader.h"

#include <cstdlib>
#include <string>

using namespace ostevin;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const char *path = (data[0] & 7) == 0 ? "gfx/gui/worldmap-ui.png" : "gfx/a.png";
    data++;
    size--;

    Texture *tex = nullptr;
    if (parse_png(data, static_cast<uint32_t>(size), &tex).ok()) {
        uint8_t *png = nullptr;
        uint32_t png_size = 0;
        if (create_png(tex, &png, &png_size).ok()) std::free(png);
        std::free(tex);
    }

    void *file = nullptr;
    uint32_t file_size = 0;
    const Result converted =
        generate_tex(path, data, static_cast<uint32_t>(size), &file, &file_size, 0.0, 1.0);
    if (!converted.ok()) {
        write_failure_lines(converted); /* as the callers show them */
    } else {
        std::string error;
        Texture *back = read_texfile(static_cast<const uint8_t *>(file), file_size, 0, &error);
        if (!back) std::abort(); /* the converter's own output must read back */
        std::free(back);
        std::free(file);
    }
    return 0;
}
