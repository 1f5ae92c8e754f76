#include "file-classes.h"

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

std::string converted_name(FileClass cls, const char *path) {
    const FileClassInfo &info = class_info(cls);
    std::string name = path;
    name.replace(name.size() - std::strlen(info.extension), std::string::npos,
                 info.output_extension);
    return name;
}

}  // namespace ostevin
