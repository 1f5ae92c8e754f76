/*
 * What every fuzz harness shares: detail lines and terminal output are
 * dropped (they would cost more than the work under test), and a scratch
 * folder of the process's own for harnesses that read or write files.
 */
#ifndef OSTEVIN_FUZZ_COMMON_H
#define OSTEVIN_FUZZ_COMMON_H

#include "diagnostics.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostevin {

/* Detail lines go nowhere. */
void fuzz_quiet_diagnostics();
/* Standard output goes to /dev/null (libFuzzer reports on standard error). */
void fuzz_quiet_stdout();
/* A folder of this process's own, made on the first call. */
const std::string &fuzz_scratch_dir();
/* Writes the input as a file in the scratch folder; returns its path. */
std::string fuzz_write_input(const char *name, const uint8_t *data, size_t size);
/* Removes everything below path (path itself stays). */
void fuzz_empty_folder(const std::string &path);

}  // namespace ostevin

#endif
