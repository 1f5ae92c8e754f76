#include "output-manifest.h"

#include "atomic-file.h"
#include "bounded-read.h"
#include "build-files.h"
#include "data-folder.h"
#include "unique-fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

namespace ostevin {

const char kOutputManifestName[] = ".ostevin-outputs";

namespace {

const char kManifestHeader[] = "ostevin-psp outputs 1\n";
/* More names than any PC data folder holds. */
constexpr uint64_t kManifestMax = uint64_t(256) << 20;

/* A name the record may hold: relative, "/"-separated, below one of the
 * data subfolders, no empty, "." or ".." part. */
std::vector<std::string> parts_of(const std::string &name) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        const size_t slash = name.find('/', at);
        std::string part = name.substr(at, slash == std::string::npos ? slash : slash - at);
        if (part.empty() || part == "." || part == "..") return {};
        parts.push_back(std::move(part));
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    if (parts.size() < 2) return {};
    const bool data = std::any_of(std::begin(kDataSubfolders), std::end(kDataSubfolders),
                                  [&](const char *s) { return parts[0] == s; });
    return data ? parts : std::vector<std::string>();
}

/* Removes out_path/name when it is a regular file reached without a link;
 * then the folders on its way that are left empty, the data subfolders
 * themselves excepted.  *removed is set when a file was removed. */
Result remove_old_output(int top, const char *out_path, const std::vector<std::string> &parts,
                         bool *removed) {
    *removed = false;
    std::vector<UniqueFd> folders;
    int at = top;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        folders.emplace_back(
            openat(at, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folders.back().get() < 0) return Result(); /* gone, or not a folder of ours */
        at = folders.back().get();
    }
    const char *base = parts.back().c_str();
    struct stat st;
    if (fstatat(at, base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return Result();
    std::string full = out_path;
    for (const std::string &p : parts) full += "/" + p;
    bool gone = false;
    RETURN_IF_FAILED(build_until_done([&] {
        if (unlinkat(at, base, 0) == 0) return Result();
        if (errno == ENOENT) {
            gone = true;
            return Result();
        }
        return system_failure(full.c_str(), true, "Unable to remove an old output: %s", errno);
    }));
    if (gone) return Result();
    for (size_t i = folders.size(); i-- > 1;) {
        if (unlinkat(folders[i - 1].get(), parts[i].c_str(), AT_REMOVEDIR) != 0) break;
    }
    *removed = true;
    return Result();
}

}  // namespace

std::vector<std::string> read_output_manifest(const char *out_path) {
    std::string bytes;
    const std::string path = join_path(out_path, kOutputManifestName);
    if (!read_bounded_file(path.c_str(), kManifestMax, bytes, LinkRule::refuse).ok() ||
        bytes.compare(0, sizeof(kManifestHeader) - 1, kManifestHeader) != 0) {
        return {};
    }
    std::vector<std::string> names;
    for (size_t at = sizeof(kManifestHeader) - 1; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        if (end == std::string::npos) break; /* cut short: the rest is not a name */
        names.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

Result replace_output_manifest(const char *out_path, const std::vector<std::string> &outputs,
                               uint32_t *removed) {
    const std::unordered_set<std::string> kept(outputs.begin(), outputs.end());
    *removed = 0;
    const std::vector<std::string> old = read_output_manifest(out_path);
    if (!old.empty()) {
        UniqueFd top;
        RETURN_IF_FAILED(build_until_done([&] {
            top.reset(open(out_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            return top.get() >= 0 ? Result() : system_failure(out_path, false, "%s", errno);
        }));
        for (const std::string &name : old) {
            if (kept.count(name)) continue;
            const std::vector<std::string> parts = parts_of(name);
            if (parts.empty()) continue;
            bool gone = false;
            RETURN_IF_FAILED(remove_old_output(top.get(), out_path, parts, &gone));
            if (gone) (*removed)++;
        }
        /* The record that no longer lists them must not outlive their
         * removal on the disk. */
        if (*removed > 0) {
            RETURN_IF_FAILED(build_until_done([&] { return sync_file_system(out_path); }));
        }
    }
    std::string bytes = kManifestHeader;
    for (const std::string &name : outputs) bytes.append(name).push_back('\0');
    TempFile record;
    RETURN_IF_FAILED(
        build_stage_file(out_path, kOutputManifestName, bytes.data(),
                         static_cast<int32_t>(std::min<size_t>(bytes.size(), INT32_MAX)), &record));
    return build_commit_file(record);
}

}  // namespace ostevin
