/* The system's error texts, worded on any thread. */
#include "result.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace ostevin {

namespace {

/* strerror_r comes in two forms: the one that returns the text and the
 * one that fills the buffer and returns a number. */
[[maybe_unused]] const char *strerror_text(const char *text, const char *) {
    return text;
}
[[maybe_unused]] const char *strerror_text(int, const char *buffer) {
    return buffer;
}

}  // namespace

std::string system_error_text(int errnum) {
    char buffer[256] = "";
    std::string text = strerror_text(strerror_r(errnum, buffer, sizeof(buffer)), buffer);
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || g_get_charset(nullptr)) return text;
    gchar *utf8 = g_locale_to_utf8(text.c_str(), -1, nullptr, nullptr, nullptr);
    if (utf8) text = utf8;
    g_free(utf8);
    return text;
}

}  // namespace ostevin
