/*
 * The record of what a generate build writes into the PSP data folder, so
 * that the next build into that folder removes the outputs of files that
 * are gone from the PC data folder (a patch that removes or renames a
 * file) instead of packing them.  Only names the record lists are ever
 * removed, never a file of the user's.
 *
 * The record lies beside the stamp, under kOutputManifestName, and is
 * never packed.  It is replaced as a whole (temporary file, flush,
 * rename) before the build writes its first output, listing everything
 * the build is to write, so that a build stopped at any point leaves a
 * record of all it may have written.
 */
#ifndef OSTEVIN_OUTPUT_MANIFEST_H
#define OSTEVIN_OUTPUT_MANIFEST_H

#include "result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostevin {

extern const char kOutputManifestName[];

/* The names of an old record in out_path (empty when there is none or it
 * is not one of ours); only names of files below the data subfolders. */
std::vector<std::string> read_output_manifest(const char *out_path);

/* Removes, below out_path, the regular files the old record lists that
 * outputs does not, without following a link on the way, and the folders
 * that this leaves empty (below the data subfolders); then records
 * outputs.  A removal or a write that fails is asked about (Abort/Retry).
 * *removed gets the number of files removed. */
Result replace_output_manifest(const char *out_path, const std::vector<std::string> &outputs,
                               uint32_t *removed);

}  // namespace ostevin

#endif
