/*
 * The bundle reader of "eboot info": the PBP header, its section offsets
 * and the PARAM.SFO entries, on the input as a file.
 */
#include "commands.h"
#include "fuzz-common.h"

#include <string>

using namespace ostevin;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_diagnostics();
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string file = fuzz_write_input("EBOOT.PBP", data, size);
    char *argv[] = {const_cast<char *>("eboot"), const_cast<char *>("info"),
                    const_cast<char *>(file.c_str()), nullptr};
    (void)cmd_eboot(3, argv);
    return 0;
}
