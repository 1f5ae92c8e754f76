/*
 * Names that a PSP data folder cannot hold side by side.  The game looks
 * its files up with ASCII case folded, so two names that differ only in
 * letter case (files or folders) are one name to it; and two inputs that
 * a build would write under one output name (gfx/a.png's texture and a
 * data file gfx/a.tex, sfx/x.ogg's MP3 and a file sfx/x.mp3) would leave
 * one of them lost.  Such a file is refused before anything is converted,
 * with both names said.
 */
#ifndef OSTEVIN_NAME_CONFLICTS_H
#define OSTEVIN_NAME_CONFLICTS_H

#include "build-files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ostevin {

/* A file of a list in path order that clashes with an earlier one: the
 * later of the two is the one refused (left out when keeping going). */
struct NameConflict {
    uint32_t later;
    uint32_t earlier;
    std::string reason; /* one sentence naming both files */
};

/* The clashes of a generate build's sorted file list, by the names each
 * file leaves in the PSP data folder (its placeholder and its converted
 * file, or its copy; a script leaves none).  A file that clashes is left
 * out of the names the later ones are compared with. */
std::vector<NameConflict> data_name_conflicts(const FileListEntry *filelist, uint32_t nfiles);

/* The order of paths for packed_name_conflicts: ASCII case ignored as the
 * engine ignores it (path_casecmp), then byte by byte, so that the later
 * of two is always the same one. */
bool packed_path_before(const std::string &a, const std::string &b);

/* The same for files that are packed as they are (a reuse build's PSP
 * data folder), in packed_path_before order: names that differ only in
 * letter case. */
std::vector<NameConflict> packed_name_conflicts(const std::vector<std::string> &paths);

}  // namespace ostevin

#endif
