/*
 * The package reader: open, list every name (quoted as the commands print
 * it), verify, look every name up, stream every record; then the pkg
 * command's list, verify and extract on the same bytes as a file, the
 * extraction going into a scratch folder that is emptied after each run.
 */
#include "commands.h"
#include "fuzz-common.h"
#include "package-reader.h"
#include "quoting.h"

#include <cstdlib>
#include <string>

using namespace ostevin;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_diagnostics();
    fuzz_quiet_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    {
        PkgFile pkg;
        std::string error;
        if (pkg_open_memory(data, size, pkg, error)) {
            size_t quoted = 0;
            for (uint32_t i = 0; i < pkg.entry_count; i++) {
                if (const char *name = pkg_entry_name(pkg, i)) {
                    quoted += quote_text(name).size();
                    (void)pkg_find(pkg, name);
                }
                uint64_t delivered = 0;
                const bool read = pkg_stream_entry(
                    pkg, i,
                    [&](const char *, size_t n, std::string &) {
                        delivered += n;
                        return true;
                    },
                    error);
                if (read && delivered > pkg.index[i].filesize &&
                    pkg_entry_compressed(pkg.index[i])) {
                    std::abort(); /* the reader must hold a record to its size */
                }
            }
            std::string problem;
            PkgSummary sum;
            (void)pkg_verify(pkg, problem, &sum);
            (void)quoted;
        }
    }

    const std::string file = fuzz_write_input("in.dat", data, size);
    const std::string out = fuzz_scratch_dir() + "/out";
    for (const char *sub : {"list", "verify", "extract"}) {
        char *argv[] = {const_cast<char *>("pkg"), const_cast<char *>(sub),
                        const_cast<char *>(file.c_str()), const_cast<char *>(out.c_str()), nullptr};
        (void)cmd_pkg(sub[0] == 'e' ? 4 : 3, argv);
    }
    fuzz_empty_folder(out);
    return 0;
}
