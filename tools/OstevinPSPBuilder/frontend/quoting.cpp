#include "quoting.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ostevin {

namespace {

/* The length of the valid UTF-8 sequence at p (at most n bytes), or 0.
 * Overlong forms, surrogates and code points past U+10FFFF are invalid. */
size_t utf8_sequence(const uint8_t *p, size_t n, uint32_t *code_point) {
    const uint8_t c = p[0];
    size_t len;
    uint32_t cp, min;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) return 0;
    for (size_t k = 1; k < len; k++) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    *code_point = cp;
    return len;
}

/* The letter of C's short escape for c, or 0. */
char c_escape(uint8_t c) {
    switch (c) {
        case '\a':
            return 'a';
        case '\b':
            return 'b';
        case '\t':
            return 't';
        case '\n':
            return 'n';
        case '\v':
            return 'v';
        case '\f':
            return 'f';
        case '\r':
            return 'r';
        case '"':
            return '"';
        case '\\':
            return '\\';
        default:
            return 0;
    }
}

/* Characters that reorder or break a line though they are no control
 * bytes: a name holding them can show as another name, or as two lines. */
bool turns_the_line(uint32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_hex(std::string &out, uint8_t byte) {
    char buf[5];
    std::snprintf(buf, sizeof(buf), "\\x%02X", byte);
    out += buf;
}

}  // namespace

std::string quote_text(const void *data, size_t length) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string out = "\"";
    for (size_t i = 0; i < length;) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            if (const char e = c_escape(c)) {
                out += '\\';
                out += e;
            } else if (c < 0x20 || c == 0x7F) {
                append_hex(out, c);
            } else {
                out += static_cast<char>(c);
            }
            i++;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_sequence(p + i, length - i, &cp);
        if (len == 0) {
            append_hex(out, c);
            i++;
        } else if (cp <= 0x9F || turns_the_line(cp)) {
            /* C1 controls: some terminals act on them as on ESC sequences. */
            for (size_t k = 0; k < len; k++) append_hex(out, p[i + k]);
            i += len;
        } else {
            out.append(reinterpret_cast<const char *>(p + i), len);
            i += len;
        }
    }
    return out + "\"";
}

std::string quote_text(const char *text) {
    return quote_text(text, std::strlen(text));
}

std::string quote_name(const std::string &name) {
    std::string quoted = quote_text(name.data(), name.size());
    if (quoted.size() == name.size() + 2 && quoted.compare(1, name.size(), name) == 0) return name;
    return quoted;
}

std::string quote_name(const char *name) {
    return quote_name(std::string(name ? name : ""));
}

}  // namespace ostevin
