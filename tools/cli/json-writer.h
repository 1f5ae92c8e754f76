/*
 * JSON text for scripts (--json): objects, arrays, strings, numbers and
 * booleans, two spaces of indent per level.  Strings are made valid UTF-8
 * (a byte that is not becomes U+FFFD) and escaped as RFC 8259 asks.
 */
#ifndef OSTEVIN_CLI_JSON_WRITER_H
#define OSTEVIN_CLI_JSON_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace ostevin {

class JsonWriter {
  public:
    JsonWriter &begin_object();
    JsonWriter &end_object();
    JsonWriter &begin_array();
    JsonWriter &end_array();
    /* The name of the next member of the object being written. */
    JsonWriter &key(const std::string &name);
    JsonWriter &value(const std::string &text);
    JsonWriter &value(const char *text) { return value(std::string(text)); }
    JsonWriter &value(uint64_t number);
    JsonWriter &value(unsigned number) { return value(static_cast<uint64_t>(number)); }
    JsonWriter &value(int number);
    JsonWriter &value(double number);
    JsonWriter &value(bool truth);
    /* A member: key(name).value(v). */
    template <class T>
    JsonWriter &member(const std::string &name, const T &v) {
        return key(name).value(v);
    }

    /* The text so far, ended by a line break once the outermost value is
     * complete. */
    const std::string &text() const { return out_; }

  private:
    void before_value();
    JsonWriter &end_level(char bracket);
    void newline();
    std::string out_;
    std::vector<bool> first_; /* per open level: no member written yet */
    bool after_key_ = false;
};

/* A JSON string literal, quotes included. */
std::string json_quote(const std::string &text);

/* The member "failures" of a build's or a check's report: an array of one
 * object a file, with its "path", its "class" when class_name is given
 * (called with the failure, it returns "png", "ogg", ...), and the
 * "reason". */
template <class Failures, class ClassName = std::nullptr_t>
JsonWriter &write_failures(JsonWriter &j, const Failures &failures,
                           ClassName class_name = nullptr) {
    j.key("failures").begin_array();
    for (const auto &f : failures) {
        j.begin_object().member("path", f.path);
        if constexpr (!std::is_null_pointer_v<ClassName>) j.member("class", class_name(f));
        j.member("reason", f.reason).end_object();
    }
    return j.end_array();
}

}  // namespace ostevin

#endif
