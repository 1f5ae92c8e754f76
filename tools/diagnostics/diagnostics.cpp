#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ostevin {

namespace {

DiagnosticWriter *process_writer = nullptr;
thread_local DiagnosticWriter *thread_writer = nullptr;

}  // namespace

void diag_set_writer(DiagnosticWriter *writer) {
    process_writer = writer;
}

void diag_set_thread_writer(DiagnosticWriter *writer) {
    thread_writer = writer;
}

DiagnosticWriter *diag_thread_writer() {
    return thread_writer;
}

void diag_write(const char *text) {
    if (thread_writer) {
        thread_writer->write_diagnostic(text);
    } else if (process_writer) {
        process_writer->write_diagnostic(text);
    } else {
        std::fputs(text, stderr);
    }
}

std::string vformat(const char *format, va_list args) {
    va_list measure;
    // The measuring call uses up its argument list, so it works on a copy and args stays fresh for
    // the second call.
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // Covers empty output and a negative result, which reports a formatting error.
    if (length <= 0) return {};
    std::string text(static_cast<size_t>(length), '\0');
    // The extra byte is for the terminator: "%d" with 42 measures 2, and a limit of 3 writes both
    // digits and the null.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string format_text(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(format, args);
    va_end(args);
    return text;
}

void diag_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(format, args);
    va_end(args);
    diag_write(text.c_str());
}

void ui_precondition_failed(const char *file, int line, const char *function,
                            const char *condition) {
    std::fprintf(stderr, "\n*** ALERT *** PRECONDITION FAILED\n%s:%d(%s): %s\n\n", file, line,
                 function, condition);
    std::abort();
}

namespace {

std::string vdebug_text(const char *file, int line, const char *function, const char *format,
                        va_list args) __attribute__((format(printf, 4, 0)));
std::string vdebug_text(const char *file, int line, const char *function, const char *format,
                        va_list args) {
    return std::string(file) + ":" + std::to_string(line) + "(" + function +
           "): " + vformat(format, args);
}

}  // namespace

void debug_message(const char *file, int line, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vdebug_text(file, line, function, format, args);
    va_end(args);
    diag_write(text.c_str());
}

std::string debug_text(const char *file, int line, const char *function, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vdebug_text(file, line, function, format, args);
    va_end(args);
    return text;
}

}  // namespace ostevin
