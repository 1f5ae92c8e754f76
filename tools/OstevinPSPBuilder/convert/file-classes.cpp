#include "file-classes.h"

#include "failure-lines.h"
#include "mp3-frame.h"
#include "texture-reader.h"

#include <cstring>

namespace ostevin {

FileClass file_class(const char *path) {
    const size_t length = std::strlen(path);
    for (const FileClassInfo &info : kFileClasses) {
        if (!info.extension) return info.cls;
        const size_t extension = std::strlen(info.extension);
        if (length >= extension && path_casecmp(path + length - extension, info.extension) == 0) {
            return info.cls;
        }
    }
    return FileClass::other;
}

namespace file_class_detail {

Result convert_ogg(const char *path, const void *data, uint32_t length, void **out_data,
                   uint32_t *out_length, double progress_min, double progress_max) {
    const Result converted =
        generate_mp3(data, length, out_data, out_length, progress_min, progress_max);
    return converted.ok() ? converted : on_path(converted, path);
}

namespace {

int round_up(int value, int multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

/* MP3 bytes per second of the converter's VBR setting, roughly, by the
 * channel count. */
constexpr double kMp3BytesPerSecond[3] = {0, 12000, 24000};

}  // namespace

Result check_png(const char *path, const void *data, uint32_t length, CheckedFile *checked) {
    int width = 0, height = 0;
    RETURN_IF_FAILED(check_tex(path, data, length, &width, &height));
    checked->large_texture = width > TEXTURE_PSP_MAX_SIZE || height > TEXTURE_PSP_MAX_SIZE;
    /* Header, palette, and one byte per texel in rows of 16 and blocks of 8
     * rows. */
    checked->output_estimate = 64 + 1024 + uint64_t(round_up(width, 16)) * round_up(height, 8);
    return Result();
}

Result check_ogg(const char *path, const void *data, uint32_t length, CheckedFile *checked) {
    double seconds = 0;
    int channels = 2;
    const Result decoded = check_mp3(data, length, &seconds, &channels);
    if (!decoded.ok()) return on_path(decoded, path);
    checked->output_estimate = uint64_t(seconds * kMp3BytesPerSecond[channels]);
    return Result();
}

bool texture_file_fits(const void *value, uint32_t length, std::string *why) {
    TexFileInfo info;
    std::string error;
    if (read_texfile_info(static_cast<const uint8_t *>(value), length, &info, &error)) return true;
    *why = "its texture file is damaged: " + error;
    return false;
}

bool mp3_data_fits(const void *value, uint32_t length, std::string *why) {
    if (starts_with_mp3_frame(static_cast<const uint8_t *>(value), length)) return true;
    *why = "its MP3 data does not start with a frame";
    return false;
}

}  // namespace file_class_detail

std::string converted_name(FileClass cls, const char *path) {
    const FileClassInfo &info = class_info(cls);
    std::string name = path;
    name.replace(name.size() - std::strlen(info.extension), std::string::npos,
                 info.output_extension);
    return name;
}

}  // namespace ostevin
