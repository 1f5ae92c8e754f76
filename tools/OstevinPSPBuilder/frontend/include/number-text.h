/*
 * Numbers in the user's messages, for the builder and for make-resources
 * alike (a header of its own, so that the engine-files library below the
 * core can use it): counts and sizes in bytes.
 */
#ifndef OSTEVIN_NUMBER_TEXT_H
#define OSTEVIN_NUMBER_TEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace ostevin {

/* A count with thousands separators: "1,702", "4,754,326". */
inline std::string format_count(uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); i++) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

/* A size in bytes: "900 bytes", "12.3 KB", "512 MB", "1.5 GB" (1 KB is
 * 1,024 bytes; one decimal, dropped when it is 0). */
inline std::string format_byte_size(uint64_t bytes) {
    static const char *const units[] = {"KB", "MB", "GB", "TB"};
    char buf[64];
    if (bytes < 1024) {
        std::snprintf(buf, sizeof(buf), "%llu bytes", static_cast<unsigned long long>(bytes));
        return buf;
    }
    double value = static_cast<double>(bytes) / 1024;
    int unit = 0;
    /* 1,048,575 bytes are "1 MB", not "1024 KB". */
    while (value >= 1023.95 && unit < 3) value /= 1024, unit++;
    std::snprintf(buf, sizeof(buf), "%.1f", value);
    std::string text = buf;
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0)
        text.resize(text.size() - 2);
    return text + " " + units[unit];
}

}  // namespace ostevin

#endif
