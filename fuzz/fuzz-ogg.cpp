/*
 * Ogg Vorbis to MP3 from memory, the whole conversion.
 */
#include "failure-lines.h"
#include "fuzz-common.h"
#include "mp3.h"

#include <cstdlib>

using namespace ostevin;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_diagnostics();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    void *mp3 = nullptr;
    uint32_t mp3_size = 0;
    const Result converted =
        generate_mp3(data, static_cast<uint32_t>(size), &mp3, &mp3_size, 0.0, 1.0);
    if (converted.ok()) {
        std::free(mp3);
    } else {
        write_failure_lines(converted); /* as the callers show them */
    }
    return 0;
}
