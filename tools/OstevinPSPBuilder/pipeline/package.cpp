#include "package.h"
#include "bounded-read.h"
#include "quoting.h"

#include "bounded-read.h"
#include "name-conflicts.h"
#include "output-manifest.h"

#include "build-files.h"
#include "build-trace.h"
#include "common.h"
#include "folder-checks.h"
#include "frontend.h"
#include "resources.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostevin {

namespace {

const char *entry_name(const PKGIndexEntry &e, const char *namebuf) {
    return namebuf + (e.nameofs_flags & PKG_NAMEOFS_MASK);
}

FileInfo *grow(FileInfo **filelist, uint32_t *nfiles) {
    void *grown = std::realloc(*filelist, (*nfiles + 1) * sizeof(FileInfo));
    if (!grown) ui_oom();
    *filelist = static_cast<FileInfo *>(grown);
    FileInfo *info = &(*filelist)[(*nfiles)++];
    *info = FileInfo{nullptr, nullptr, 0, 0, -1, 0};
    return info;
}

char *copy_or_oom(const char *s) {
    char *copy = strdup(s);
    if (!copy) ui_oom();
    return copy;
}

const char *base_name(const char *localpath) {
    const char *slash = std::strrchr(localpath, '/');
    return slash ? slash + 1 : localpath;
}

/* Whether a file of the PSP data folder goes into the package: not a
 * script (the engine's own take their place), and not what a build keeps
 * beside its files: the lock of a running build, the record of a generate
 * build's outputs beside the stamp, the temporary files of a stopped one. */
bool is_packed(const char *localpath) {
    const char *name = base_name(localpath);
    return !is_script_path(localpath) && std::strcmp(name, kLockFileName) != 0 &&
           std::strcmp(localpath, kOutputManifestName) != 0 && !is_temp_file_name(name);
}

/* Writes all of data at the noted position pos of the package file; after a
 * failure the user may retry, and the same write is repeated from pos. */
Result write_at(TempFile &file, off_t pos, const void *data, size_t length) {
    return build_until_done([&] { return file.write_at(pos, data, length); });
}

/* Whether the package writes file f's bytes from the disk whole (a large
 * one goes piece by piece, never held whole, and is not read ahead). */
bool read_from_disk(const FileInfo &f) {
    return f.realfile && f.size > 0 && f.size <= kLargeFileBytes;
}

/* Reads the package's files ahead of the writer, in its order, on a
 * thread of its own, so that reading one file and writing the one before
 * overlap.  It asks nothing: a file it cannot read as the scan found it
 * is left to the writer, which reads it again the usual way (and asks).
 * At most kWindow bytes are held ahead of the writer, or one file. */
class ReadAhead {
  public:
    static constexpr uint64_t kWindow = uint64_t(32) << 20;

    /* kept: the files already in the package (none when empty). */
    ReadAhead(const FileInfo *files, uint32_t nfiles, const std::vector<bool> &kept)
        : files_(files), kept_(kept), slots_(nfiles), reader_([this] { run(); }) {}
    ~ReadAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_reader_.notify_one();
        reader_.join();
        for (Slot &s : slots_) std::free(s.data);
    }
    ReadAhead(const ReadAhead &) = delete;
    ReadAhead &operator=(const ReadAhead &) = delete;

    /* File i's bytes, exactly its scanned size (the caller frees them), or
     * null when it is to be read the usual way.  Called in order, for each
     * file read_from_disk() names. */
    char *take(uint32_t i) {
        std::unique_lock lock(mutex_);
        wake_writer_.wait(lock, [&] { return slots_[i].done; });
        char *data = std::exchange(slots_[i].data, nullptr);
        if (data) held_ -= files_[i].size;
        lock.unlock();
        wake_reader_.notify_one();
        return data;
    }

  private:
    struct Slot {
        char *data = nullptr;
        bool done = false;
    };

    void run() {
        trace_name_thread("package read-ahead", 0);
        for (uint32_t i = 0; i < slots_.size(); i++) {
            const FileInfo &f = files_[i];
            if (!read_from_disk(f) || (!kept_.empty() && kept_[i])) continue;
            {
                std::unique_lock lock(mutex_);
                wake_reader_.wait(lock,
                                  [&] { return stop_ || held_ == 0 || held_ + f.size <= kWindow; });
                if (stop_) return;
            }
            char *data = nullptr;
            uint32_t length = 0;
            TraceSpan span("read", f.pathname);
            if (read_bounded_file(f.realfile, f.size, &data, &length).ok() && length != f.size) {
                std::free(data);
                data = nullptr;
            }
            span.end();
            {
                std::lock_guard lock(mutex_);
                slots_[i].data = data;
                slots_[i].done = true;
                if (data) held_ += f.size;
            }
            wake_writer_.notify_one();
        }
    }

    const FileInfo *files_;
    const std::vector<bool> &kept_;
    std::mutex mutex_;
    std::condition_variable wake_reader_, wake_writer_;
    std::vector<Slot> slots_;
    uint64_t held_ = 0; /* bytes read and not yet taken */
    bool stop_ = false;
    std::thread reader_; /* last: it starts once the rest is made */
};

/* Starts the disk's writes of what is written so far, every kKick bytes,
 * without waiting for them, so that the flush at the end of the package
 * finds most of it on the disk already. */
class WriteBehind {
  public:
    static constexpr off_t kKick = off_t(8) << 20;
    explicit WriteBehind(int fd) : fd_(fd) {}
    void written_to(off_t end) {
        if (end - kicked_ < kKick) return;
        (void)sync_file_range(fd_, kicked_, end - kicked_, SYNC_FILE_RANGE_WRITE);
        kicked_ = end;
    }

  private:
    int fd_;
    off_t kicked_ = 0;
};

/* A large folder file, read and written in pieces at filepos; a file that
 * changed size since the scan is asked about, and read again from its
 * start on Retry. */
Result write_piece_by_piece(TempFile &file, off_t filepos, const FileInfo &f) {
    for (;;) {
        uint64_t got = 0;
        /* A failed write has been asked about: what comes back of it is
         * the user's Abort, which stops the read and the package. */
        const Result read =
            read_bounded_pieces(f.realfile, f.size, [&](const char *data, size_t n, uint64_t at) {
                RETURN_IF_FAILED(write_at(file, filepos + static_cast<off_t>(at), data, n));
                got = at + n;
                return Result();
            });
        if (read.kind() == Result::Kind::aborted) return read;
        char message[1000];
        if (read.ok() && got == f.size) return Result();
        if (read.ok()) {
            std::snprintf(message, sizeof(message), "File size changed (got %llu, expected %u)",
                          static_cast<unsigned long long>(got), f.size);
        } else if (read.cause() == Result::Cause::too_large) {
            std::snprintf(message, sizeof(message), "File size changed (got %llu, expected %u)",
                          static_cast<unsigned long long>(read.file_size()), f.size);
        } else {
            std::snprintf(message, sizeof(message), "%s", read.message().c_str());
        }
        /* The input changed while it was read: a reading error. */
        RETURN_IF_FAILED(build_report_error(Result::failure(false, f.realfile, message)));
    }
}

void swap_index_words(PKGIndexEntry *index, uint32_t nfiles) {
    for (uint32_t i = 0; i < nfiles; i++) {
        index[i].hash = be_to_u32(index[i].hash);
        index[i].nameofs_flags = be_to_u32(index[i].nameofs_flags);
        index[i].offset = be_to_u32(index[i].offset);
        index[i].datalen = be_to_u32(index[i].datalen);
        index[i].filesize = be_to_u32(index[i].filesize);
    }
}

/* Header, index (big-endian while written), name table and data, in path
 * order, into the open package file; the data of the files kept names
 * (when not empty) are in it already, and so are the zero bytes before
 * them (a gap in a file reads as zeros). */
Result write_contents(TempFile &file, FileInfo *filelist, uint32_t nfiles, PKGIndexEntry *index,
                      const char *namebuf, uint32_t namesize, uint32_t database, uint32_t datasize,
                      double progress_min, double progress_max, const EngineFiles &engine,
                      const std::vector<bool> &kept) {
    PKGHeader header;
    std::memcpy(header.magic, PKG_MAGIC, 4);
    header.header_size = static_cast<uint16_t>(be_to_s16(PKG_HEADER_SIZE));
    header.entry_size = static_cast<uint16_t>(be_to_s16(PKG_ENTRY_SIZE));
    header.entry_count = be_to_u32(nfiles);
    header.name_size = be_to_u32(namesize);
    RETURN_IF_FAILED(write_at(file, 0, &header, sizeof(header)));
    swap_index_words(index, nfiles);
    const Result wrote_index =
        write_at(file, PKG_HEADER_SIZE, index, nfiles * sizeof(PKGIndexEntry));
    swap_index_words(index, nfiles);
    RETURN_IF_FAILED(wrote_index);
    RETURN_IF_FAILED(write_at(file, PKG_HEADER_SIZE + PKG_ENTRY_SIZE * static_cast<off_t>(nfiles),
                              namebuf, namesize));

    ui_pump_events();
    ui_set_file_count_sensitive(true);

    static const char padbuf[4] = {0, 0, 0, 0};
    uint32_t datadone = 0;
    off_t pos = database;
    ReadAhead ahead(filelist, nfiles, kept);
    WriteBehind behind(file.fd());
    for (uint32_t i = 0; i < nfiles; i++) {
        FileInfo &f = filelist[i];
        current_file = f.pathname;
        show_current_filename();
        ui_set_file_count(i + 1, nfiles);

        const double file_fraction = static_cast<double>(i) / nfiles;
        const double data_fraction = datasize ? static_cast<double>(datadone) / datasize : 0.0;
        const double fraction = file_fraction * 0.85 + data_fraction * 0.15;
        ui_set_progress(progress_min + fraction * (progress_max - progress_min));

        if (!kept.empty() && kept[i]) {
            pos += f.padding + static_cast<off_t>(f.size);
            datadone += f.size;
            continue;
        }
        off_t filepos = pos;
        if (f.padding > 0) {
            RETURN_IF_FAILED(write_at(file, filepos, padbuf, static_cast<size_t>(f.padding)));
            pos += f.padding;
            filepos = pos;
        }
        if (f.size == 0) continue;

        if (f.realfile && f.size > kLargeFileBytes) {
            RETURN_IF_FAILED(write_piece_by_piece(file, filepos, f));
        } else if (f.realfile) {
            char *filedata = ahead.take(i);
            uint32_t readlen = f.size;
            /* No more than the scan found is read: a file that grew since
             * is asked about before its bytes are taken. */
            static const char kSizeChanged[] = "File size changed (got %llu, expected %llu)";
            while (!filedata) {
                RETURN_IF_FAILED(build_read_file(nullptr, f.realfile, &filedata, &readlen, f.size,
                                                 kSizeChanged));
                if (readlen == f.size) break;
                char message[1000];
                std::snprintf(message, sizeof(message), "File size changed (got %u, expected %u)",
                              readlen, f.size);
                std::free(filedata);
                filedata = nullptr;
                /* The input changed while it was read: a reading error. */
                RETURN_IF_FAILED(build_report_error(Result::failure(false, f.realfile, message)));
            }
            const Result wrote = write_at(file, filepos, filedata, f.size);
            std::free(filedata);
            RETURN_IF_FAILED(wrote);
        } else {
            RETURN_IF_FAILED(write_at(file, filepos, engine.scripts[f.script_index].data, f.size));
        }
        pos += f.size;
        datadone += f.size;
        behind.written_to(pos);
    }
    /* A last file kept and empty leaves its zero bytes unwritten: the
     * file ends where its data would start. */
    if (!kept.empty()) {
        RETURN_IF_FAILED(build_until_done([&] {
            return ftruncate(file.fd(), pos) == 0
                       ? Result()
                       : system_failure(file.final_path().c_str(), true, "%s", errno);
        }));
    }
    return Result();
}

/* Where everything goes in the package: the index (in path order until it
 * is sorted by hash), the name table, and the start and size of the data
 * area. */
struct PackageLayout {
    PKGIndexEntry *index = nullptr;
    char *namebuf = nullptr;
    uint32_t namesize = 0; /* bytes of namebuf */
    uint32_t database = 0;
    uint32_t datasize = 0;

    PackageLayout() = default;
    PackageLayout(const PackageLayout &) = delete;
    PackageLayout &operator=(const PackageLayout &) = delete;
    ~PackageLayout() {
        std::free(index);
        std::free(namebuf);
    }
};

/* The name table and the data area hold the files in path order, ASCII case
 * ignored. */
void sort_by_path(FileInfo *filelist, uint32_t nfiles) {
    if (nfiles > 0) std::qsort(filelist, nfiles, sizeof(FileInfo), stricmp_fileinfo);
}

/* The refusals of a folder beyond the layout's limits: a file name that
 * would start beyond the 24-bit name offset, a package of 4 GiB or more. */
const char kNamesBeyondTableText[] =
    "The PSP data folder holds too many file names for a package file: the name of %s would "
    "start beyond the first 16 MiB of the name table.";
const char kPackageTooLargeText[] =
    "The PSP data folder is too large for a package file: the package would be larger than 4 "
    "GiB (it grows beyond that at %s).";

/* Every name must start within the name offset's 24 bits, which also keeps
 * the name table's size far within its 32 bits.  Checked before the table
 * is allocated: namesize (the 64-bit sum of the names with their zero
 * bytes) may be anything a folder brings. */
/* A refusal whose message is format (one %s) filled with path, quoted as
 * every name in a message is. */
Result refusal_naming(const char *format, const char *path) {
    const std::string name = quote_name(path);
    std::string text(std::snprintf(nullptr, 0, format, name.c_str()), '\0');
    std::snprintf(text.data(), text.size() + 1, format, name.c_str());
    return Result::refusal(std::move(text));
}

Result check_name_table(const FileInfo *filelist, uint32_t nfiles, uint64_t namesize) {
    uint64_t nameofs = 0;
    for (uint32_t i = 0; i < nfiles; i++) {
        if (nameofs > PKG_NAMEOFS_MASK) {
            return refusal_naming(kNamesBeyondTableText, filelist[i].pathname);
        }
        nameofs += std::strlen(filelist[i].pathname) + 1;
    }
    PRECONDITION(nameofs == namesize); /* namesize sums the paths */
    PRECONDITION(namesize <= UINT32_MAX);
    return Result();
}

/* Gives each file its index record, its name in the name table and its
 * place in the data area (after 0-3 zero bytes, so that it starts on a
 * multiple of 4).  The sums are kept in 64 bits so that a folder beyond the
 * layout's limits (names starting at 16 MiB or later, a package of 4 GiB or
 * more) is refused instead of written as a package nobody can read. */
Result lay_out(FileInfo *filelist, uint32_t nfiles, uint64_t namesize, PackageLayout &layout) {
    RETURN_IF_FAILED(check_name_table(filelist, nfiles, namesize));
    layout.namesize = static_cast<uint32_t>(namesize);
    layout.index = static_cast<PKGIndexEntry *>(std::malloc(nfiles * sizeof(PKGIndexEntry) + 1));
    layout.namebuf = static_cast<char *>(std::malloc(static_cast<size_t>(namesize) + 1));
    if (!layout.index || !layout.namebuf) ui_oom();
    PKGIndexEntry *index = layout.index;
    const uint64_t database =
        PKG_HEADER_SIZE + PKG_ENTRY_SIZE * static_cast<uint64_t>(nfiles) + namesize;
    uint64_t nameofs = 0;
    uint64_t dataofs = database;
    for (uint32_t i = 0; i < nfiles; i++) {
        FileInfo &f = filelist[i];
        const size_t len = std::strlen(f.pathname);
        index[i].hash = pkg_hash(f.pathname);
        index[i].nameofs_flags = static_cast<uint32_t>(nameofs);
        index[i].datalen = index[i].filesize = f.size;
        std::memcpy(layout.namebuf + nameofs, f.pathname, len + 1);
        nameofs += len + 1;
        f.padding = dataofs % 4 ? 4 - static_cast<int>(dataofs % 4) : 0;
        dataofs += static_cast<uint64_t>(f.padding);
        index[i].offset = static_cast<uint32_t>(dataofs);
        dataofs += f.size;
        if (dataofs > UINT32_MAX) return refusal_naming(kPackageTooLargeText, f.pathname);
    }
    layout.database = static_cast<uint32_t>(database);
    layout.datasize = static_cast<uint32_t>(dataofs - database);
    return Result();
}

/* Every file must be found in the sorted index the way the engine looks it
 * up: the first record with its hash and its name.  A binary search finds
 * the same record as a scan from the start would. */
Result check_lookup(FileInfo *filelist, uint32_t nfiles, const PackageLayout &layout) {
    const PKGIndexEntry *index = layout.index;
    for (uint32_t i = 0; i < nfiles; i++) {
        FileInfo &f = filelist[i];
        f.index_entry = -1;
        const uint32_t hash = pkg_hash(f.pathname);
        const PKGIndexEntry *found =
            std::partition_point(index, index + nfiles, [&](const PKGIndexEntry &e) {
                if (e.hash != hash) return e.hash < hash;
                return path_casecmp(entry_name(e, layout.namebuf), f.pathname) < 0;
            });
        if (found != index + nfiles && found->hash == hash &&
            path_casecmp(entry_name(*found, layout.namebuf), f.pathname) == 0) {
            f.index_entry = static_cast<int>(found - index);
        } else {
            diag_message("File %s lost from index!\n", quote_name(f.pathname).c_str());
            return Result::refusal("Internal error: file index corrupted! Aborting.\n");
        }
    }
    return Result();
}

/* Writes the package under a temporary name beside the old one, which stays
 * whole until the new one is complete and flushed.  A failed flush may have
 * lost written data: Retry writes it all again. */
Result write_package(FileInfo *filelist, uint32_t nfiles, uint32_t namesize,
                     const PackageLayout &layout, const char *out_path, double progress_min,
                     double progress_max, const EngineFiles &engine, TempFile *file,
                     std::vector<bool> kept, PackageStream *stream) {
    const std::string pkg_path = join_path(out_path, "ostevin.dat");
    for (;;) {
        if (!kept.empty()) {
            /* Written during the pass: the rest goes into the same file. */
            *file = std::move(stream->file());
        } else {
            RETURN_IF_FAILED(build_until_done([&] {
                const Result created = file->create(pkg_path);
                return created.ok() ? created
                                    : system_failure(pkg_path.c_str(), true,
                                                     "Unable to create file: %s", created.errnum());
            }));
        }
        TraceSpan writing("write");
        RETURN_IF_FAILED(write_contents(*file, filelist, nfiles, layout.index, layout.namebuf,
                                        namesize, layout.database, layout.datasize, progress_min,
                                        progress_max, engine, kept));
        writing.end();
        TraceSpan flushing("flush");
        const Result flushed = file->finish();
        flushing.end();
        if (flushed.ok()) return flushed;
        file->discard();
        kept.clear(); /* what the pass wrote went with the file */
        RETURN_IF_FAILED(build_report_error(flushed));
    }
}

/* The files of the laid-out list that the stream wrote during the pass
 * (empty when it wrote none that can be kept): only where the folder holds
 * exactly the files it planned, and those it placed with the sizes it was
 * given, so at the places the layout gives them. */
std::vector<bool> kept_from_stream(PackageStream *stream, const FileInfo *filelist, uint32_t nfiles,
                                   const PackageLayout &layout) {
    std::vector<bool> kept;
    if (!stream || !stream->usable()) return kept;
    const std::vector<PackageStream::Entry> &plan = stream->entries();
    bool same = plan.size() == nfiles;
    for (uint32_t i = 0; same && i < nfiles; i++) {
        const PackageStream::Entry &e = plan[i];
        same = e.path == filelist[i].pathname &&
               (i >= stream->placed() ||
                (e.size == filelist[i].size && e.offset == layout.index[i].offset));
    }
    if (!same) {
        stream->drop();
        return kept;
    }
    kept.resize(nfiles);
    uint32_t written = 0;
    for (uint32_t i = 0; i < nfiles; i++) {
        kept[i] = i < stream->placed() && plan[i].written;
        written += kept[i];
    }
    trace_note("package files written during the pass", written);
    return kept;
}

void free_file_list(FileInfo *filelist, uint32_t nfiles) {
    for (uint32_t i = 0; i < nfiles; i++) {
        std::free(filelist[i].pathname);
        std::free(filelist[i].realfile);
    }
    std::free(filelist);
}

}  // namespace

void package_add_file(void *filelist_ptr, uint32_t *nfiles_ptr, const char *fullpath,
                      const char *localpath, uint32_t filesize, void *namesize_ptr) {
    const size_t len = std::strlen(localpath);
    if (!is_packed(localpath)) {
        if (is_temp_file_name(base_name(localpath))) {
            diag_message("Passing over %s: a temporary file left by a build that was stopped\n",
                         quote_name(fullpath).c_str());
        }
        return;
    }
    FileInfo *info = grow(static_cast<FileInfo **>(filelist_ptr), nfiles_ptr);
    info->pathname = copy_or_oom(localpath);
    info->realfile = copy_or_oom(fullpath);
    info->size = filesize;
    *static_cast<uint64_t *>(namesize_ptr) += len + 1;
}

int stricmp_fileinfo(const void *a, const void *b) {
    return path_casecmp(static_cast<const FileInfo *>(a)->pathname,
                        static_cast<const FileInfo *>(b)->pathname);
}

bool pkg_entry_before(const PKGIndexEntry &a, const PKGIndexEntry &b, const char *namebuf) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return path_casecmp(entry_name(a, namebuf), entry_name(b, namebuf)) < 0;
}

void package_sort(PKGIndexEntry *index, unsigned nfiles, const char *namebuf, unsigned left,
                  unsigned right) {
    while (left < right) {
        const unsigned pivot = (left + right + 1) / 2;
        std::swap(index[pivot], index[right]);
        unsigned store = left;
        for (unsigned i = left; i < right; i++) {
            if (pkg_entry_before(index[i], index[right], namebuf)) {
                std::swap(index[i], index[store]);
                store++;
            }
        }
        std::swap(index[store], index[right]);
        if (store > 0) package_sort(index, nfiles, namebuf, left, store - 1);
        left = store + 1;
    }
}

Result stage_package(const char *in_path, const char *out_path, double progress_min,
                     double progress_max, TempFile *package, const EngineFiles &engine,
                     PackageStream *stream) {
    FileInfo *filelist = nullptr;
    uint32_t nfiles = 0;
    uint64_t namesize = 0; /* 64 bits: a folder's names may add up to more than 4 GiB */

    /* The folder's files (scripts left out), then the built-in scripts.
     * Two names the game cannot tell apart are asked about, and the folder
     * is scanned again after Retry.  A folder that holds what the stream
     * planned, and nothing else, is not scanned: the plan lists it. */
    TraceSpan checking("folder check");
    const bool planned = stream && stream->folder_as_planned();
    checking.end();
    TraceSpan scanning(planned ? "files as planned" : "scan");
    if (planned) {
        const std::vector<PackageStream::Entry> &plan = stream->entries();
        const size_t count = static_cast<size_t>(std::count_if(
            plan.begin(), plan.end(), [](const PackageStream::Entry &e) { return !e.script; }));
        filelist = static_cast<FileInfo *>(std::malloc(count * sizeof(FileInfo) + 1));
        if (!filelist) ui_oom();
        for (const PackageStream::Entry &e : plan) {
            if (e.script) continue;
            filelist[nfiles++] = FileInfo{copy_or_oom(e.path.c_str()),
                                          copy_or_oom(join_path(in_path, e.path.c_str()).c_str()),
                                          0,
                                          static_cast<uint32_t>(e.size),
                                          -1,
                                          0};
            namesize += e.path.size() + 1;
        }
    }
    while (!planned) {
        Result scanned =
            build_scan_directory(&filelist, &nfiles, in_path, nullptr, package_add_file, &namesize);
        if (scanned.ok()) {
            std::vector<std::string> paths;
            for (uint32_t i = 0; i < nfiles; i++) paths.emplace_back(filelist[i].pathname);
            std::sort(paths.begin(), paths.end(), packed_path_before);
            const std::vector<NameConflict> conflicts = packed_name_conflicts(paths);
            if (conflicts.empty()) break;
            scanned = build_report_error(
                Result::failure(false, paths[conflicts.front().later], conflicts.front().reason));
        }
        free_file_list(filelist, nfiles);
        filelist = nullptr;
        nfiles = 0;
        namesize = 0;
        RETURN_IF_FAILED(scanned);
    }
    scanning.end();
    for (unsigned j = 0; j < engine.scripts.size(); j++) {
        const ScriptData &script = engine.scripts[j];
        FileInfo *info = grow(&filelist, &nfiles);
        info->pathname = copy_or_oom(script.path);
        info->script_index = j;
        info->size = static_cast<uint32_t>(std::strlen(script.data));
        namesize += std::strlen(script.path) + 1;
    }
    return package_stage_files(filelist, nfiles, namesize, out_path, progress_min, progress_max,
                               package, engine, stream);
}

Result build_package(const char *in_path, const char *out_path, double progress_min,
                     double progress_max, const EngineFiles &engine) {
    TempFile package;
    RETURN_IF_FAILED(
        stage_package(in_path, out_path, progress_min, progress_max, &package, engine));
    return commit_package(package);
}

Result commit_package(TempFile &package) {
    /* Only now does "ostevin.dat" come to be: what is in the way of its
     * name is reported as for an open. */
    return build_commit_file(package, "Unable to create file: %s");
}

Result package_write_files(FileInfo *filelist, uint32_t nfiles, uint64_t namesize,
                           const char *out_path, double progress_min, double progress_max,
                           const EngineFiles &engine) {
    TempFile package;
    RETURN_IF_FAILED(package_stage_files(filelist, nfiles, namesize, out_path, progress_min,
                                         progress_max, &package, engine));
    return commit_package(package);
}

Result package_stage_files(FileInfo *filelist, uint32_t nfiles, uint64_t namesize,
                           const char *out_path, double progress_min, double progress_max,
                           TempFile *package, const EngineFiles &engine, PackageStream *stream) {
    /* The list is released however the steps end, and the current file
     * that names one of its paths forgotten. */
    struct ListReleased {
        FileInfo *list;
        uint32_t count;
        ~ListReleased() {
            current_file = nullptr;
            free_file_list(list, count);
        }
    } released{filelist, nfiles};
    ui_pump_events();
    sort_by_path(filelist, nfiles);
    ui_pump_events();

    PackageLayout layout;
    RETURN_IF_FAILED(lay_out(filelist, nfiles, namesize, layout));
    std::vector<bool> kept = kept_from_stream(stream, filelist, nfiles, layout);
    /* The index in hash order, for the engine's binary search. */
    if (nfiles > 0) package_sort(layout.index, nfiles, layout.namebuf, 0, nfiles - 1);
    ui_pump_events();
    RETURN_IF_FAILED(check_lookup(filelist, nfiles, layout));

    RETURN_IF_FAILED(write_package(filelist, nfiles, layout.namesize, layout, out_path,
                                   progress_min, progress_max, engine, package, std::move(kept),
                                   stream));
    return Result();
}

/*------------------------------------------------------------------------*/

bool PackageStream::start(const char *pspdata, const char *gameout,
                          const std::vector<std::string> &outputs, const EngineFiles &engine) {
    drop();
    entries_.clear();
    by_path_.clear();
    arrivals_.clear();
    arrived_.clear();
    temporaries_.clear();
    cursor_ = 0;
    held_ = 0;
    /* What the pass puts in place, the stamp last, with the one text it
     * holds. */
    char version[16];
    std::snprintf(version, sizeof(version), "%d", kDataVersion);
    texts_ = {version};
    for (const std::string &path : outputs) {
        if (is_packed(path.c_str())) entries_.push_back({path});
    }
    entries_.push_back({"data-version.txt", int64_t(texts_[0].size()), 0, texts_[0].c_str()});
    for (size_t i = 0; i < entries_.size(); i++) {
        if (!arrivals_.emplace(entries_[i].path, i).second) return false; /* named twice */
    }
    arrived_.assign(entries_.size(), 0);
    /* Their folders are made now, so that the pass makes none while the
     * folder is watched. */
    std::vector<std::string> folders;
    for (const Entry &e : entries_)
        folders.push_back(folder_of(join_path(pspdata, e.path.c_str())));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string &folder : folders) (void)g_mkdir_with_parents(folder.c_str(), 0777);
    /* Then the files there, but those the pass replaces. */
    bool listable = true;
    const bool listed = watch_.start(
        pspdata,
        [&](const std::string &path, int folder, const char *name) {
            if (!is_packed(path.c_str())) {
                /* A leftover the package step names when it passes over it. */
                if (is_temp_file_name(name)) temporaries_.insert(path);
                return;
            }
            if (arrivals_.count(path)) return;
            struct stat st;
            if (fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
                uint64_t(st.st_size) > UINT32_MAX) {
                listable = false; /* gone since, or what the package step asks about */
                return;
            }
            entries_.push_back({path, st.st_size});
        },
        [this](const std::string &path, FolderWatch::Change change) {
            return expected(path, change);
        });
    if (!listed || !listable) {
        watch_.finish();
        return false;
    }
    watched_ = watch_.watching();
    for (const ScriptData &script : engine.scripts) {
        Entry e{script.path, int64_t(std::strlen(script.data)), 0, script.data};
        e.script = true;
        entries_.push_back(std::move(e));
    }
    std::sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) {
        return path_casecmp(a.path.c_str(), b.path.c_str()) < 0;
    });
    /* Names the package step asks about, or refuses, are left to it. */
    std::vector<std::string> paths;
    for (const Entry &e : entries_) {
        if (!e.script) paths.push_back(e.path);
    }
    std::sort(paths.begin(), paths.end(), packed_path_before);
    if (!packed_name_conflicts(paths).empty()) {
        watch_.finish();
        return false;
    }
    uint64_t namesize = 0;
    for (size_t i = 0; i < entries_.size(); i++) {
        if (i > 0 && path_casecmp(entries_[i - 1].path.c_str(), entries_[i].path.c_str()) == 0) {
            watch_.finish();
            return false;
        }
        if (namesize > PKG_NAMEOFS_MASK) {
            watch_.finish();
            return false;
        }
        namesize += entries_[i].path.size() + 1;
        /* The entry, and its name again in each of the two look-ups. */
        held_ += sizeof(Entry) + 3 * entries_[i].path.capacity() + 8 * sizeof(void *);
        by_path_.emplace(entries_[i].path, i);
    }
    next_ = PKG_HEADER_SIZE + PKG_ENTRY_SIZE * uint64_t(entries_.size()) + namesize;
    if (!file_.create(join_path(gameout, "ostevin.dat")).ok()) {
        file_.discard();
        watch_.finish();
        return false;
    }
    kicked_ = 0;
    usable_ = true;
    place_next();
    return usable_;
}

/* The build's own changes: its temporary files, what is never packed, and
 * each name of the pass put in place once, by a rename. */
bool PackageStream::expected(const std::string &path, FolderWatch::Change change) {
    if (is_temp_file_name(base_name(path.c_str()))) {
        if (change == FolderWatch::Change::removed) {
            temporaries_.erase(path);
        } else if (change != FolderWatch::Change::written) {
            temporaries_.insert(path);
        }
        return true;
    }
    if (!is_packed(path.c_str())) return true;
    if (change != FolderWatch::Change::moved_in) return false;
    const auto at = arrivals_.find(path);
    if (at == arrivals_.end() || arrived_[at->second]) return false;
    arrived_[at->second] = 1;
    return true;
}

bool PackageStream::folder_as_planned() {
    const bool unchanged = watch_.finish();
    if (!watched_) return false;
    watched_ = false;
    bool as_planned = unchanged && temporaries_.empty() &&
                      std::all_of(arrived_.begin(), arrived_.end(), [](char a) { return a != 0; });
    for (const Entry &e : entries_) as_planned = as_planned && e.size >= 0;
    trace_note("package folder as planned", as_planned);
    if (!as_planned) drop(); /* another program's doing: all read from the folder */
    return as_planned && usable_;
}

void PackageStream::drop() {
    usable_ = false;
    file_.discard();
}

bool PackageStream::write(Entry &e, const void *data, uint32_t length) {
    if (length > 0 && !file_.write_at(e.offset, data, length).ok()) {
        drop();
        return false;
    }
    e.written = true;
    const off_t end = off_t(e.offset) + off_t(length);
    /* Started on the way to the disk every 8 MB, so that the flush at the
     * end finds most of it there. */
    if (end - kicked_ >= (off_t(8) << 20)) {
        (void)sync_file_range(file_.fd(), kicked_, end - kicked_, SYNC_FILE_RANGE_WRITE);
        kicked_ = end;
    }
    return true;
}

/* Places the files whose sizes are known, in path order, writing those
 * whose bytes are known from the start. */
void PackageStream::place_next() {
    while (usable_ && cursor_ < entries_.size() && entries_[cursor_].size >= 0) {
        Entry &e = entries_[cursor_];
        next_ += next_ % 4 ? 4 - next_ % 4 : 0;
        if (next_ + uint64_t(e.size) > UINT32_MAX) {
            drop(); /* the package step refuses it */
            return;
        }
        e.offset = static_cast<uint32_t>(next_);
        next_ += uint64_t(e.size);
        cursor_++;
        if (e.data && !write(e, e.data, static_cast<uint32_t>(e.size))) return;
        if (e.size == 0) e.written = true;
    }
}

void PackageStream::provide(const char *path, const void *data, uint32_t length) {
    if (!usable_) return;
    const auto at = by_path_.find(path);
    if (at == by_path_.end()) {
        drop(); /* not planned: the folder will differ from the plan */
        return;
    }
    Entry &e = entries_[at->second];
    e.size = length;
    e.written = false;
    if (at->second < cursor_) {
        /* Given again (another turn under the same name): its place holds. */
        drop();
        return;
    }
    const bool in_turn = at->second == cursor_;
    place_next();
    /* Written only at its place; one that comes early is read at the end. */
    if (in_turn && usable_ && data && length > 0) write(e, data, length);
}

}  // namespace ostevin
