#include "file-classes.h"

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
