#include "folder-relation.h"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace ostevin {

namespace {

/* A folder as a file: the absolute path with the links of its existing part
 * followed (the rest normalised), and the device and inode of each existing
 * folder from it up to the root, nearest first. */
struct FolderIdentity {
    std::filesystem::path path;
    std::vector<std::pair<dev_t, ino_t>> ids; /* of path itself and its parents */
    bool exists = false;                      /* path itself is there */
};

FolderIdentity identify(const char *folder) {
    namespace fs = std::filesystem;
    FolderIdentity id;
    std::error_code ec;
    /* Absolute first: a relative path whose start does not exist yet would
     * stay relative and never match the other. */
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) absolute = folder;
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    id.path = (ec ? absolute : canonical).lexically_normal();
    if (!id.path.has_filename() && id.path.has_parent_path() && id.path != id.path.root_path()) {
        id.path = id.path.parent_path();
    }
    for (fs::path p = id.path;; p = p.parent_path()) {
        struct stat st;
        if (g_stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            id.ids.emplace_back(st.st_dev, st.st_ino);
            if (p == id.path) id.exists = true;
        }
        if (!p.has_parent_path() || p.parent_path() == p) break;
    }
    return id;
}

}  // namespace

FolderRelation folder_relation(const char *folder, const char *outer) {
    const FolderIdentity f = identify(folder);
    const FolderIdentity o = identify(outer);
    /* By name: the parts that do not exist yet compare as text. */
    auto [fi, oi] = std::mismatch(f.path.begin(), f.path.end(), o.path.begin(), o.path.end());
    if (oi == o.path.end())
        return fi == f.path.end() ? FolderRelation::same : FolderRelation::inside;
    /* As files: outer is folder itself or one of its parents, reached by
     * another name (a bind mount, a case-folding file system). */
    if (o.exists && !o.ids.empty()) {
        const auto outer_id = o.ids.front();
        for (size_t k = 0; k < f.ids.size(); k++) {
            if (f.ids[k] == outer_id) {
                return k == 0 && f.exists ? FolderRelation::same : FolderRelation::inside;
            }
        }
    }
    return FolderRelation::apart;
}

FolderNesting folder_nesting(const char *folder, const char *other) {
    switch (folder_relation(folder, other)) {
        case FolderRelation::same:
            return FolderNesting::same;
        case FolderRelation::inside:
            return FolderNesting::inside;
        case FolderRelation::apart:
            break;
    }
    return folder_relation(other, folder) == FolderRelation::apart ? FolderNesting::apart
                                                                   : FolderNesting::around;
}

}  // namespace ostevin
