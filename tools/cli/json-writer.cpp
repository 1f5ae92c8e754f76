#include "json-writer.h"

#include <glib.h>

#include <cmath>
#include <cstdio>

namespace ostevin {

std::string json_quote(const std::string &text) {
    gchar *valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = "\"";
    for (const char *p = valid; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else if (c == 0xC2 && static_cast<unsigned char>(p[1]) >= 0x80 &&
                           static_cast<unsigned char>(p[1]) <= 0x9F) {
                    /* The C1 controls too, which a terminal showing the
                     * text may act on: the same string to a reader. */
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", static_cast<unsigned char>(*++p));
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    g_free(valid);
    return out + "\"";
}

void JsonWriter::newline() {
    out_ += '\n';
    // One level open gives two spaces, two levels four.
    out_.append(2 * first_.size(), ' ');
}

void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline();
    }
}

JsonWriter &JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::end_level(char bracket) {
    // Read before the pop, as the flag goes with its level. An empty level closes on the same
    // line, as {} or []; otherwise the bracket lines up with its opener's line, since newline()
    // already counts one level less.
    const bool empty = first_.back();
    first_.pop_back();
    if (!empty) newline();
    out_ += bracket;
    if (first_.empty()) out_ += '\n';
    return *this;
}

JsonWriter &JsonWriter::end_object() {
    return end_level('}');
}

JsonWriter &JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

JsonWriter &JsonWriter::end_array() {
    return end_level(']');
}

JsonWriter &JsonWriter::key(const std::string &name) {
    before_value();
    out_ += json_quote(name) + ": ";
    after_key_ = true;
    return *this;
}

JsonWriter &JsonWriter::value(const std::string &text) {
    before_value();
    out_ += json_quote(text);
    return *this;
}

JsonWriter &JsonWriter::value(uint64_t number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::value(int number) {
    before_value();
    out_ += std::to_string(number);
    return *this;
}

JsonWriter &JsonWriter::value(double number) {
    before_value();
    // JSON has no NaN or infinity, so these are written as 0.000.
    if (!std::isfinite(number)) number = 0;
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    // Keeps a dot as the decimal sign in every locale: 1.5 becomes 1.500.
    out_ += g_ascii_formatd(buf, sizeof(buf), "%.3f", number);
    return *this;
}

JsonWriter &JsonWriter::value(bool truth) {
    before_value();
    out_ += truth ? "true" : "false";
    return *this;
}

}  // namespace ostevin
