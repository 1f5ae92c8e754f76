#include "name-conflicts.h"

#include "conversion.h"
#include "path-names.h"
#include "quoting.h"

#include <glib.h>

#include <unordered_map>

namespace ostevin {

namespace {

std::string folded(const std::string &name) {
    std::string s = name;
    for (char &c : s) c = g_ascii_tolower(c);
    return s;
}

/* In double quotes, escaped: a name from a downloaded folder may hold
 * anything. */
std::string quoted(const std::string &s) {
    return quote_text(s.data(), s.size());
}

/* A name as a file leaves it: itself, or a converted file's name with
 * the input it is made from. */
std::string as_left(const std::string &name, const std::string &input) {
    return name == input ? quoted(name) : quoted(name) + " (made from " + quoted(input) + ")";
}

/* A name taken in the folder: a file's output, or a folder on the way to
 * one. */
struct Claim {
    uint32_t owner;
    std::string name;
    bool folder;
};

/* The clashes of files in order, each given the names it leaves. */
class ConflictFinder {
  public:
    /* Claims names for file, or returns the clash with an earlier file. */
    bool add(uint32_t file, const std::string &path, const std::vector<std::string> &outputs,
             NameConflict *conflict) {
        std::vector<std::pair<std::string, Claim>> claims;
        for (const std::string &out : outputs) {
            for (size_t slash = out.find('/'); slash != std::string::npos;
                 slash = out.find('/', slash + 1)) {
                claims.push_back(
                    {folded(out.substr(0, slash)), {file, out.substr(0, slash), true}});
            }
            claims.push_back({folded(out), {file, out, false}});
        }
        for (const auto &[key, claim] : claims) {
            const auto found = taken_.find(key);
            if (found == taken_.end()) continue;
            const Claim &other = found->second;
            if (other.owner == file || (claim.folder && other.folder && claim.name == other.name)) {
                continue;
            }
            conflict->later = file;
            conflict->earlier = other.owner;
            conflict->reason = reason(path, claim, paths_[other.owner], other);
            return false;
        }
        paths_.resize(std::max<size_t>(paths_.size(), file + 1));
        paths_[file] = path;
        for (auto &[key, claim] : claims) taken_.try_emplace(std::move(key), std::move(claim));
        return true;
    }

  private:
    static std::string reason(const std::string &later, const Claim &mine,
                              const std::string &earlier, const Claim &theirs) {
        if (!mine.folder && !theirs.folder && mine.name == theirs.name) {
            return quoted(earlier) + " and " + quoted(later) + " would both be written as " +
                   quoted(mine.name);
        }
        if (mine.folder && theirs.folder) {
            return "the folder " + quoted(mine.name) + " of " + quoted(later) + " and the folder " +
                   quoted(theirs.name) + " of " + quoted(earlier) +
                   " differ only in letter case: the game cannot tell them apart";
        }
        if (mine.folder || theirs.folder) {
            const Claim &file = mine.folder ? theirs : mine;
            const Claim &folder = mine.folder ? mine : theirs;
            const std::string &file_input = mine.folder ? earlier : later;
            const std::string &folder_input = mine.folder ? later : earlier;
            return as_left(file.name, file_input) + " and the folder " + quoted(folder.name) +
                   " of " + quoted(folder_input) +
                   " would have one name: the game cannot tell them apart";
        }
        return as_left(mine.name, later) + " and " + as_left(theirs.name, earlier) +
               " differ only in letter case: the game cannot tell them apart";
    }

    std::unordered_map<std::string, Claim> taken_;
    std::vector<std::string> paths_;
};

}  // namespace

std::vector<NameConflict> data_name_conflicts(const FileListEntry *filelist, uint32_t nfiles) {
    ConflictFinder finder;
    std::vector<NameConflict> conflicts;
    for (uint32_t i = 0; i < nfiles; i++) {
        const char *path = filelist[i].path;
        const FileClass cls = file_class(path);
        std::vector<std::string> outputs;
        if (is_converted(cls)) {
            outputs = {path, converted_name(cls, path)};
        } else if (class_info(cls).handling == ClassHandling::copy) {
            outputs = {path};
        }
        NameConflict conflict;
        if (!finder.add(i, path, outputs, &conflict)) conflicts.push_back(std::move(conflict));
    }
    return conflicts;
}

bool packed_path_before(const std::string &a, const std::string &b) {
    const int c = path_casecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
}

std::vector<NameConflict> packed_name_conflicts(const std::vector<std::string> &paths) {
    ConflictFinder finder;
    std::vector<NameConflict> conflicts;
    for (uint32_t i = 0; i < paths.size(); i++) {
        NameConflict conflict;
        if (!finder.add(i, paths[i], {paths[i]}, &conflict))
            conflicts.push_back(std::move(conflict));
    }
    return conflicts;
}

}  // namespace ostevin
