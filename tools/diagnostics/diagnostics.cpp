#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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

void diag_message(const char *format, ...) {
    char buf[10000];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    diag_write(buf);
}

void ui_precondition_failed(const char *file, int line, const char *function,
                            const char *condition) {
    std::fprintf(stderr, "\n*** ALERT *** PRECONDITION FAILED\n%s:%d(%s): %s\n\n", file, line,
                 function, condition);
    std::abort();
}

void debug_message(const char *file, int line, const char *function, const char *format, ...) {
    char buf[10000];
    int n = std::snprintf(buf, sizeof(buf), "%s:%d(%s): ", file, line, function);
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) < sizeof(buf)) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buf + n, sizeof(buf) - n, format, args);
        va_end(args);
    }
    diag_write(buf);
}
