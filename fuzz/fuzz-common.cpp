#include "fuzz-common.h"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostevin {

namespace {

class NullWriter final : public DiagnosticWriter {
  public:
    void write_diagnostic(const char *) override {}
};

NullWriter null_writer;

int remove_entry(const char *path, const struct stat *, int, struct FTW *ftw) {
    if (ftw->level > 0) std::remove(path);
    return 0;
}

}  // namespace

void fuzz_quiet_diagnostics() {
    diag_set_writer(&null_writer);
}

void fuzz_quiet_stdout() {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        // Text already buffered must go to the old stdout before the descriptor is replaced.
        std::fflush(stdout);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

const std::string &fuzz_scratch_dir() {
    static const std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ostevin-fuzz-XXXXXX";
        if (!mkdtemp(templ.data())) std::abort();
        /* Removed when the fuzzer ends normally. */
        static std::string keep = templ;
        std::atexit([] {
            fuzz_empty_folder(keep);
            rmdir(keep.c_str());
        });
        return templ;
    }();
    return dir;
}

std::string fuzz_write_input(const char *name, const uint8_t *data, size_t size) {
    const std::string path = fuzz_scratch_dir() + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    return path;
}

void fuzz_empty_folder(const std::string &path) {
    // Depth-first order empties a folder before removing it, and FTW_PHYS has a symbolic link
    // deleted instead of followed.
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace ostevin
