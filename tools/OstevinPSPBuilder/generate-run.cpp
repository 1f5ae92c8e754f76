#include "build-runs.h"

#include "conversion.h"
#include "eboot.h"
#include "folder-checks.h"
#include "frontend.h"
#include "mp3.h"
#include "package.h"
#include "png-bridge.h"
#include "texture-gen.h"
#include "zoom.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <thread>

const char *const kDataSubfolders[6] = {"data", "gfx", "mus", "scripts", "sfx", "vox"};

namespace {

/* The menu icon: the 630 x 350 region at (210, 89) of the title logo,
 * scaled to 144 x 80. */
constexpr int kIconLeft = 210, kIconTop = 89, kIconWidth = 630, kIconHeight = 350;
constexpr int kIconNewWidth = 144, kIconNewHeight = 80, kIconNewStride = 144;

[[noreturn]] void corrupt_logo() {
    ui_show_error("%s",
                  "The file \"gfx/title/logo.png\" is corrupt! Unable to continue; the build "
                  "will now abort.");
    std::exit(1);
}

}  // namespace

unsigned default_jobs() {
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

FileClass file_class(const char *path) {
    const size_t len = std::strlen(path);
    if (len < 4) return CLASS_OTHER;
    const char *ext = path + len - 4;
    if (g_ascii_strcasecmp(ext, ".png") == 0) return CLASS_PNG;
    if (g_ascii_strcasecmp(ext, ".ogg") == 0) return CLASS_OGG;
    if (g_ascii_strcasecmp(ext, ".lua") == 0) return CLASS_SCRIPT;
    return CLASS_OTHER;
}

double class_weight(FileClass cls) {
    switch (cls) {
        case CLASS_PNG:
            return 129.1;
        case CLASS_OGG:
            return 129;
        case CLASS_SCRIPT:
            return 0;
        case CLASS_OTHER:
            return 1;
    }
    return 1;
}

void list_data_files(const char *in_path, FileListEntry **filelist, uint32_t *nfiles) {
    *filelist = nullptr;
    *nfiles = 0;
    for (const char *subdir : kDataSubfolders) {
        build_scan_directory(filelist, nfiles, in_path, subdir, add_to_file_list, nullptr);
        ui_pump_events();
    }
    if (*nfiles > 0) std::qsort(*filelist, *nfiles, sizeof(FileListEntry), stricmp_ptr);
    ui_pump_events();
}

int convert_file(FileClass cls, const char *path, const char *data, uint32_t length,
                 void **out_data, uint32_t *out_length, double progress_min, double progress_max) {
    if (cls == CLASS_PNG) {
        return generate_tex(path, data, length, out_data, out_length, progress_min, progress_max);
    }
    return generate_mp3(data, length, out_data, out_length, progress_min, progress_max);
}

void report_conversion_failure(FileClass cls, const char *path) {
    char message[64];
    std::snprintf(message, sizeof(message), "%s",
                  cls == CLASS_PNG ? "Failed to convert PNG image to PSP texture"
                                   : "Failed to convert Ogg audio to MP3");
    GError error = {0, 0, message};
    build_report_error(path, 0, &error);
}

void write_converted(const char *out_path, FileClass cls, const char *path, const void *data,
                     uint32_t length) {
    if (cls == CLASS_OTHER) {
        build_write_file(out_path, path, data, static_cast<int32_t>(length));
        return;
    }
    build_write_file(out_path, path, nullptr, 0);
    char *newpath = strdup(path);
    if (!newpath) ui_oom();
    std::memcpy(newpath + std::strlen(newpath) - 3, cls == CLASS_PNG ? "tex" : "mp3", 3);
    build_write_file(out_path, newpath, data, static_cast<int32_t>(length));
    std::free(newpath);
}

void create_icon0(const char *in_path, const char *out_path) {
    char *png;
    uint32_t png_size;
    build_read_file(in_path, "gfx/title/logo.png", &png, &png_size);
    Texture *tex = parse_png(reinterpret_cast<const uint8_t *>(png), png_size);
    std::free(png);
    if (!tex) {
        diag_message("Failed to parse PNG file\n");
        corrupt_logo();
    }
    /* The crop reads up to column 839 and row 438; a smaller logo would make
     * it read outside the picture. */
    if (tex->width < kIconLeft + kIconWidth || tex->height < kIconTop + kIconHeight) {
        diag_message("Title logo too small (%dx%d, need at least %dx%d)\n", tex->width, tex->height,
                     kIconLeft + kIconWidth, kIconTop + kIconHeight);
        std::free(tex);
        corrupt_logo();
    }

    /* Crop in place: source rows always lie at or after their destination. */
    for (int y = 0; y < kIconHeight; y++) {
        std::memmove(tex->pixels + y * kIconWidth * 4,
                     tex->pixels + ((kIconTop + y) * tex->stride + kIconLeft) * 4, kIconWidth * 4);
    }
    tex->width = tex->stride = kIconWidth;
    tex->height = kIconHeight;

    const int size = kIconNewWidth * kIconNewHeight * 4;
    uint8_t *buffer = static_cast<uint8_t *>(std::malloc(size));
    if (!buffer) {
        diag_message("Out of memory for shrink buffer (%d bytes)\n", size);
        ui_oom();
    }
    ZoomInfo *zi = zoom_init(kIconWidth, kIconHeight, kIconNewWidth, kIconNewHeight, 4,
                             kIconWidth * 4, kIconNewStride * 4, 1, ZOOM_CUBIC_KEYS4);
    if (!zi) {
        diag_message("zoom_init() failed\n");
        ui_oom();
    }
    zoom_process(zi, tex->pixels, buffer);
    zoom_free(zi);
    tex->width = tex->stride = kIconNewWidth;
    tex->height = kIconNewHeight;
    std::memcpy(tex->pixels, buffer, size);
    std::free(buffer);

    uint8_t *icon;
    uint32_t icon_size;
    const int ok = create_png(tex, &icon, &icon_size);
    std::free(tex);
    if (!ok) {
        diag_message("Failed to create PNG data for icon\n");
        ui_show_error("%s",
                      "An error occurred while generating PNG data! Unable to continue; the "
                      "build will now abort.");
        std::exit(1);
    }
    build_write_file(out_path, "ICON0.PNG", icon, static_cast<int32_t>(icon_size));
    std::free(icon);
}

void generate_data(const char *in_path, const char *out_path, double progress_min,
                   double progress_max, unsigned jobs, GenerateStats *stats) {
    FileListEntry *filelist;
    uint32_t nfiles;
    list_data_files(in_path, &filelist, &nfiles);

    ui_set_file_count_sensitive(true);

    if (nfiles > 0 && jobs > 1) {
        generate_data_parallel(out_path, filelist, nfiles, progress_min, progress_max, jobs,
                               in_path, stats);
    } else if (nfiles > 0) {
        /* Sums by class in 64 bits: a class may hold more than 4 GiB. */
        uint64_t bytes[4] = {};
        for (uint32_t i = 0; i < nfiles; i++) {
            bytes[file_class(filelist[i].path)] += filelist[i].size;
        }
        uint64_t bdone[4] = {};
        auto weighted = [](const uint64_t(&sums)[4]) {
            double sum = 0;
            for (int cls = 0; cls < 4; cls++) {
                sum += class_weight(static_cast<FileClass>(cls)) * static_cast<double>(sums[cls]);
            }
            return sum;
        };
        const double total = weighted(bytes);
        auto fraction_done = [&] {
            return total > 0
                       ? progress_min + (progress_max - progress_min) * weighted(bdone) / total
                       : progress_min;
        };
        for (uint32_t i = 0; i < nfiles; i++) {
            FileListEntry &entry = filelist[i];
            current_file = entry.path;
            show_current_filename();
            ui_set_file_count(i + 1, nfiles);
            const double progress = fraction_done();
            ui_set_progress(progress);

            const FileClass cls = file_class(entry.path);
            const auto started = std::chrono::steady_clock::now();
            if (cls == CLASS_SCRIPT) {
                if (stats) stats->files[cls]++, stats->bytes_in[cls] += entry.size;
                continue;
            }
            char *data;
            uint32_t length;
            build_read_file(in_path, entry.path, &data, &length);
            bdone[cls] += entry.size;
            if (cls == CLASS_OTHER) {
                write_converted(out_path, cls, entry.path, data, length);
                if (stats) stats->bytes_out[cls] += length;
            } else {
                const double next = fraction_done();
                void *out = nullptr;
                uint32_t out_length = 0;
                while (!convert_file(cls, entry.path, data, length, &out, &out_length, progress,
                                     next)) {
                    /* The user may have mended the file before choosing
                     * Retry: convert what is on disk now. */
                    report_conversion_failure(cls, entry.path);
                    std::free(data);
                    build_read_file(in_path, entry.path, &data, &length);
                }
                write_converted(out_path, cls, entry.path, out, out_length);
                std::free(out);
                if (stats) stats->bytes_out[cls] += out_length;
            }
            std::free(data);
            if (stats) {
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                stats->files[cls]++;
                stats->bytes_in[cls] += length;
                stats->seconds[cls] += seconds;
                stats->longest_seconds = std::max(stats->longest_seconds, seconds);
            }
        }
    }
    current_file = nullptr;
    for (uint32_t i = 0; i < nfiles; i++) std::free(filelist[i].path);
    std::free(filelist);
}

void generate_build(const char *path_pcdata, const char *path_pspout, const char *path_gameout,
                    unsigned jobs, GenerateStats *stats) {
    current_file = "ICON0.PNG";
    show_current_filename();
    ui_clear_file_count();
    ui_pump_events();

    create_icon0(path_pcdata, path_pspout);

    /* A reuse build accepts the folder only when it holds all six data
     * subfolders, but the pass writes nothing into one that holds only
     * scripts or nothing: make them all first, so that a folder left by a
     * stopped build is refused for its missing data version, not as a
     * stranger. */
    for (const char *subdir : kDataSubfolders) {
        gchar *path = g_build_filename(path_pspout, subdir, nullptr);
        if (!path) ui_oom();
        while (g_mkdir_with_parents(path, 0777) != 0) {
            char message[1000];
            std::snprintf(message, sizeof(message), "Unable to create directory: %s",
                          g_strerror(errno));
            GError error = {0, 0, message};
            build_report_error(path, 1, &error);
        }
        g_free(path);
    }

    ui_set_status("Generating PSP data files...");
    ui_pump_events();
    generate_data(path_pcdata, path_pspout, 0.0, 0.985, jobs ? jobs : default_jobs(), stats);

    /* The data version is stamped only once every file has been handled. */
    char version[16];
    const int n = std::snprintf(version, sizeof(version), "%d", kDataVersion);
    build_write_file(path_pspout, "data-version.txt", version, n);

    const auto started = std::chrono::steady_clock::now();
    build_eboot(path_pspout, path_gameout);
    build_package(path_pspout, path_gameout, 0.99, 1.0);
    if (stats) {
        stats->package_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    }
}
