/*
 * Numbers in the user's messages, for the builder and for make-resources
 * alike (a header of its own, so that the engine-files library below the
 * core can use it).
 */
#ifndef OSTEVIN_NUMBER_TEXT_H
#define OSTEVIN_NUMBER_TEXT_H

#include <cstdint>
#include <string>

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

#endif
