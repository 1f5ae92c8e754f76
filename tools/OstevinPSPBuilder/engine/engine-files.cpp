/*
 * Engine files from disk: reading the module and the folder of scripts,
 * each bounded before memory is taken, and the rules they must keep.
 */
#include "engine-files.h"

#include "bounded-read.h"
#include "number-text.h"
#include "path-names.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <sys/stat.h>

namespace ostevin {

const char kEngineStandinNote[] =
    "Note: the engine module is the built-in stand-in: a game folder built with it will not run "
    "on a PSP.";

namespace {

enum class ReadResult {
    read,
    too_large, /* more than the bytes allowed */
    failed,    /* any other reason */
};

/* Reads the regular file path whole into bytes when it holds at most max
 * bytes; otherwise the reason in error (what: "Engine module PATH").  A
 * pipe, device or folder is refused without waiting on it or reading it. */
ReadResult read_bounded(const std::string &what, const char *path, size_t max, std::string &bytes,
                        std::string &error) {
    const Result read = read_bounded_file(path, max, bytes);
    if (read.ok()) return ReadResult::read;
    switch (read.cause()) {
        case Result::Cause::too_large:
            error = what + ": has " + format_count(read.file_size()) + " bytes; at most " +
                    format_count(std::min<uint64_t>(max, UINT32_MAX)) + " are allowed";
            return ReadResult::too_large;
        case Result::Cause::not_regular:
            error = what + ": is not a regular file";
            break;
        case Result::Cause::changed:
            error = what + ": changed while it was read";
            break;
        case Result::Cause::system:
            error = what + ": cannot be read: " + std::strerror(read.errnum());
            break;
    }
    return ReadResult::failed;
}

struct FoundScript {
    std::string path;     /* in the package: "scripts/..." */
    std::string fullpath; /* on disk */
};

/* Collects the .lua files below dir/rel (rel empty or ending in '/').
 * Folders reached through symbolic links are not entered, so a link cannot
 * make the walk endless; linked files count as what they point to. */
bool collect(const std::string &dir, const std::string &rel, std::vector<FoundScript> &found,
             std::string &error) {
    const std::string folder = rel.empty() ? dir : dir + "/" + rel.substr(0, rel.size() - 1);
    GError *gerror = nullptr;
    GDir *d = g_dir_open(folder.c_str(), 0, &gerror);
    if (!d) {
        error = "Engine scripts folder " + folder + ": cannot be read: " + gerror->message;
        g_error_free(gerror);
        return false;
    }
    std::vector<std::string> names;
    while (const char *name = g_dir_read_name(d)) names.push_back(name);
    g_dir_close(d);
    std::sort(names.begin(), names.end());

    for (const std::string &name : names) {
        const std::string full = folder + "/" + name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            if (errno == ENOENT) continue; /* gone meanwhile */
            /* Anything else would leave a script out without a word. */
            error = "Engine scripts folder " + dir + ": cannot look at " + full + ": " +
                    std::strerror(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!collect(dir, rel + name + "/", found, error)) return false;
            continue;
        }
        if (!is_script_path(name.c_str())) continue;
        if (S_ISLNK(st.st_mode) && (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) continue;
        if (!S_ISREG(st.st_mode)) continue;
        const std::string path = "scripts/" + rel + name;
        if (path.size() > kEngineScriptPathMax) {
            error = "Engine script " + full + ": its path in the package, \"" + path + "\", has " +
                    std::to_string(path.size()) + " characters; at most " +
                    std::to_string(kEngineScriptPathMax) + " are allowed";
            return false;
        }
        if (found.size() == kEngineScriptsMax) {
            error = "Engine scripts folder " + dir + ": holds more than " +
                    format_count(kEngineScriptsMax) + " scripts";
            return false;
        }
        found.push_back({path, full});
    }
    return true;
}

}  // namespace

bool engine_load_module(EngineFiles &files, const char *path, std::string &error) {
    const std::string what = std::string("Engine module ") + path;
    auto bytes = std::make_shared<std::string>();
    if (read_bounded(what, path, kEngineModuleMax, *bytes, error) != ReadResult::read) return false;
    if (bytes->empty()) {
        error = what + ": is empty";
        return false;
    }
    files.module = reinterpret_cast<const unsigned char *>(bytes->data());
    files.module_size = bytes->size();
    files.module_kind = EngineModuleKind::file;
    files.module_path = path;
    files.module_bytes = std::move(bytes);
    return true;
}

bool engine_load_scripts(EngineFiles &files, const char *dir, std::string &error) {
    struct stat st;
    if (stat(dir, &st) != 0) {
        error = std::string("Engine scripts folder ") + dir +
                (errno == ENOENT ? ": does not exist" : std::string(": ") + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = std::string("Engine scripts folder ") + dir + ": is not a folder";
        return false;
    }
    std::vector<FoundScript> found;
    if (!collect(dir, "", found, error)) return false;
    if (found.empty()) {
        error = std::string("Engine scripts folder ") + dir + ": holds no .lua scripts";
        return false;
    }

    /* No two paths equal ignoring case: neighbours once sorted that way
     * (equal ones in the order found). */
    auto compare = [&](size_t a, size_t b) {
        return path_casecmp(found[a].path.c_str(), found[b].path.c_str());
    };
    std::vector<size_t> order(found.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return compare(a, b) < 0; });
    for (size_t i = 1; i < order.size(); i++) {
        if (compare(order[i - 1], order[i]) == 0) {
            error = "Engine scripts " + found[order[i - 1]].fullpath + " and " +
                    found[order[i]].fullpath +
                    ": their paths in the package are equal ignoring case";
            return false;
        }
    }

    /* Paths and texts, each followed by its zero byte, within the limit
     * for all the texts together. */
    auto bytes = std::make_shared<std::vector<std::string>>();
    bytes->reserve(found.size() * 2);
    size_t total = 0;
    for (const FoundScript &s : found) {
        std::string text;
        const std::string what = "Engine script " + s.fullpath;
        const ReadResult read =
            read_bounded(what, s.fullpath.c_str(), kEngineScriptsBytesMax - total, text, error);
        if (read == ReadResult::too_large) {
            error = std::string("Engine scripts folder ") + dir + ": its scripts hold more than " +
                    format_count(kEngineScriptsBytesMax) + " bytes together";
        }
        if (read != ReadResult::read) return false;
        if (text.find('\0') != std::string::npos) {
            error = what + ": holds a zero byte";
            return false;
        }
        total += text.size();
        bytes->push_back(s.path);
        bytes->push_back(std::move(text));
    }
    std::vector<ScriptData> scripts;
    scripts.reserve(found.size());
    for (size_t i = 0; i < bytes->size(); i += 2)
        scripts.push_back({(*bytes)[i].c_str(), (*bytes)[i + 1].c_str()});

    files.scripts = std::move(scripts);
    files.scripts_dir = dir;
    files.scripts_are_standins = false;
    files.script_bytes = std::move(bytes);
    return true;
}

std::string engine_module_text(const EngineFiles &files) {
    const std::string size = format_count(files.module_size) + " bytes";
    switch (files.module_kind) {
        case EngineModuleKind::builtin_standin:
            return "Engine module: built-in stand-in, " + size + " (not a runnable engine)";
        case EngineModuleKind::builtin_release:
            return "Engine module: built-in release, " + size;
        case EngineModuleKind::file:
            break;
    }
    return "Engine module: " + files.module_path + ", " + size;
}

std::string engine_scripts_text(const EngineFiles &files) {
    const std::string count = format_count(files.scripts.size());
    if (!files.scripts_dir.empty()) return "Scripts: " + count + " from " + files.scripts_dir;
    return "Scripts: " + count + (files.scripts_are_standins ? " built-in stand-ins" : " built-in");
}

}  // namespace ostevin
