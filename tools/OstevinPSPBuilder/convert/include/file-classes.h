/*
 * The classes of the files in a PC data folder, in one table: how a file's
 * class is told from its name, how much it weighs on the progress bar, the
 * most of it the pass reads, its converter, its check and the memory a
 * conversion takes, what it leaves in the PSP data folder, and its names
 * for people and for JSON.  Everything that differs from class to class is
 * here; the conversion pass, the summaries, the cache and the command line
 * (check among them) read it.
 *
 * A class's number (FileClass) is stored: it goes into the conversion
 * cache's keys, so the numbers of PNG (0) and Ogg (1) never change.
 */
#ifndef OSTEVIN_FILE_CLASSES_H
#define OSTEVIN_FILE_CLASSES_H

#include "memory-estimate.h"
#include "mp3.h"
#include "ogg-length.h"
#include "package-reader.h"
#include "path-names.h"
#include "png-bridge.h"
#include "result.h"
#include "texture-gen.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostevin {

/* In the order of the table below, which is the order of every summary. */
enum class FileClass : uint8_t { png = 0, ogg = 1, script = 2, other = 3 };

inline constexpr size_t kFileClassCount = 4;

/* What the pass does with a file of the class. */
enum class ClassHandling {
    convert,   /* converted: the placeholder under its name and the converted file */
    leave_out, /* not in the PSP data folder (the package takes the built-in ones) */
    copy,      /* copied as it is */
};

/* Converts a file's bytes (path: its relative path), with a new buffer
 * (free()) in *out_data; a failure of the file path says why in its detail
 * lines (failure-lines.h), written by the caller.  Progress is reported
 * within [progress_min, progress_max]. */
using ClassConverter = Result (*)(const char *path, const void *data, uint32_t length,
                                  void **out_data, uint32_t *out_length, double progress_min,
                                  double progress_max);
/* What the check of a file found out about its output. */
struct CheckedFile {
    uint64_t output_estimate = 0; /* the bytes of its output, roughly */
    bool large_texture = false;   /* a texture wider or taller than the PSP's limit */
};
/* Every check the converter makes of a file's bytes before its long
 * stages, converting nothing: the file would convert, with what *checked
 * says of its output; or the failure the converter would give. */
using ClassCheck = Result (*)(const char *path, const void *data, uint32_t length,
                              CheckedFile *checked);
/* A conversion's peak memory, the input left out, from the input's header. */
using ClassMemoryEstimate = uint64_t (*)(const char *data, uint32_t length);
/* Whether bytes are what the converter puts out, told from their form
 * (for a result taken from the conversion cache); false with why. */
using ClassOutputCheck = bool (*)(const void *value, uint32_t length, std::string *why);

struct FileClassInfo {
    FileClass cls;
    /* The end of its names, ASCII case ignored; null: every name no other
     * class claims.  The first class in the table whose extension fits
     * wins. */
    const char *extension;
    ClassHandling handling;
    /* A byte's weight on the progress bar against a copied byte's. */
    double weight;
    /* The CPU time a conversion is expected to take per input byte, in
     * seconds on one core: what orders the start of the threaded pass.  As
     * measured on the large sample data: 8.0 s for 257 MB of PNG, 18.7 s
     * for 22.5 MB of Ogg Vorbis (decoding and encoding a second of sound
     * takes far longer than halving and quantizing the pixels a byte of
     * PNG holds). */
    double seconds_per_byte;
    /* A better guess of that time from the file's own headers (its full
     * path), negative when they cannot tell; null: the bytes tell. */
    double (*expected_seconds)(const char *path);
    /* The most bytes of one input the pass reads: the converter's limit, or
     * the package's for a copy. */
    uint64_t input_limit;
    ClassConverter convert;       /* null unless converted */
    ClassCheck check;             /* null unless converted */
    ClassMemoryEstimate estimate; /* null unless converted */
    ClassOutputCheck output_fits; /* null unless converted */
    /* Whether a rule by the file's path changes its conversion (it goes
     * into the cache key); null: none does. */
    bool (*path_rule)(const char *path);
    /* The converted file's extension, in place of extension; null unless
     * converted. */
    const char *output_extension;
    const char *label;        /* one file, in a build's file lines: "PNG image" */
    const char *files_label;  /* its files, in check and cache info: "PNG images" */
    const char *done_label;   /* what a build did with them: "PNG images converted" */
    const char *json_name;    /* in JSON and the cache's last-build record: "png" */
    const char *failure_text; /* a failed conversion; null unless converted */
};

namespace file_class_detail {

/* generate_mp3, its failure of the file path. */
Result convert_ogg(const char *path, const void *data, uint32_t length, void **out_data,
                   uint32_t *out_length, double progress_min, double progress_max);
/* check_tex and check_mp3. */
Result check_png(const char *path, const void *data, uint32_t length, CheckedFile *checked);
Result check_ogg(const char *path, const void *data, uint32_t length, CheckedFile *checked);

/* A texture file whose header checks out and whose parts all lie in it. */
bool texture_file_fits(const void *value, uint32_t length, std::string *why);
/* An MP3 stream that starts with a frame. */
bool mp3_data_fits(const void *value, uint32_t length, std::string *why);

}  // namespace file_class_detail

inline constexpr std::array<FileClassInfo, kFileClassCount> kFileClasses = {{
    {FileClass::png, ".png", ClassHandling::convert, 129.1, 3.1e-8, nullptr, kPngInputMax,
     generate_tex, file_class_detail::check_png, png_conversion_memory,
     file_class_detail::texture_file_fits, tex_special_applies, ".tex", "PNG image", "PNG images",
     "PNG images converted", "png", "Failed to convert PNG image to PSP texture"},
    {FileClass::ogg, ".ogg", ClassHandling::convert, 129, 8.3e-7, ogg_expected_seconds,
     kOggInputMax, file_class_detail::convert_ogg, file_class_detail::check_ogg,
     ogg_conversion_memory, file_class_detail::mp3_data_fits, nullptr, ".mp3", "Ogg file",
     "Ogg files", "Ogg files converted", "ogg", "Failed to convert Ogg audio to MP3"},
    {FileClass::script, kScriptExtension, ClassHandling::leave_out, 0, 0, nullptr, kPackageFileMax,
     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "script", "scripts (left out)",
     "scripts left out", "script", nullptr},
    {FileClass::other, nullptr, ClassHandling::copy, 1, 0, nullptr, kPackageFileMax, nullptr,
     nullptr, nullptr, nullptr, nullptr, nullptr, "copy", "other files (copied)", "files copied",
     "other", nullptr},
}};

constexpr bool file_classes_in_order() {
    for (size_t i = 0; i < kFileClassCount; i++) {
        if (static_cast<size_t>(kFileClasses[i].cls) != i) return false;
        /* The converter's functions are checked by the tests: a function's
         * address is no constant under the sanitizers. */
        if ((kFileClasses[i].handling == ClassHandling::convert) !=
            (kFileClasses[i].output_extension && kFileClasses[i].failure_text)) {
            return false;
        }
    }
    return !kFileClasses[kFileClassCount - 1].extension;
}
static_assert(file_classes_in_order(),
              "kFileClasses: one row per FileClass in its order, an output and a failure "
              "text with every converted class, the class without an extension last");

constexpr const FileClassInfo &class_info(FileClass cls) {
    return kFileClasses[static_cast<size_t>(cls)];
}

constexpr bool is_converted(FileClass cls) {
    return class_info(cls).handling == ClassHandling::convert;
}

/* The class of a relative path, from the end of its name. */
FileClass file_class(const char *path);

/* A converted file's name: path with its class's output extension in place
 * of its extension ("gfx/a.PNG" becomes "gfx/a.tex"). */
std::string converted_name(FileClass cls, const char *path);

/* A value for each class, indexed by the class. */
template <class T>
struct ClassCounts {
    std::array<T, kFileClassCount> values{};

    constexpr T &operator[](FileClass cls) { return values[static_cast<size_t>(cls)]; }
    constexpr const T &operator[](FileClass cls) const { return values[static_cast<size_t>(cls)]; }
};

}  // namespace ostevin

#endif
