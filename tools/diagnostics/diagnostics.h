/*
 * Diagnostics: the detail lines a build step or converter writes about the
 * input it is working on ("Bit depth 4 not supported\n"), internal warnings
 * and program defects.
 *
 * Detail lines go to the writer installed for the calling thread, else to
 * the process-wide one, else to standard error.  The front end installs the
 * process-wide writer (the window also lists the lines, the terminal clears
 * its progress bar first); the threaded conversion pass installs one per
 * worker that keeps a task's lines until the task is reported.  The lowest
 * modules (quantizer, resampler, readers) need only this header.
 */
#ifndef OSTEVIN_DIAGNOSTICS_H
#define OSTEVIN_DIAGNOSTICS_H

#include <cstdarg>
#include <string>

namespace ostevin {

/* Receives one detail line, as formatted (normally ending in "\n"). */
class DiagnosticWriter {
  public:
    virtual ~DiagnosticWriter() = default;
    virtual void write_diagnostic(const char *text) = 0;
};

/* Installs (or, with null, removes) the process-wide writer (not owned). */
void diag_set_writer(DiagnosticWriter *writer);
/* Installs (or, with null, removes) a writer for the calling thread. */
void diag_set_thread_writer(DiagnosticWriter *writer);
/* The calling thread's writer (null when none). */
DiagnosticWriter *diag_thread_writer();

/* The text printf would make of format and args, whatever its length. */
std::string vformat(const char *format, va_list args) __attribute__((format(printf, 1, 0)));
/* The same with the arguments given. */
std::string format_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

/* Writes a printf-style detail line. */
void diag_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* The same with the text already formatted. */
void diag_write(const char *text);

/* Program defects: print the alert and abort. */
[[noreturn]] void ui_precondition_failed(const char *file, int line, const char *function,
                                         const char *condition);
#define PRECONDITION(cond)                                                    \
    do {                                                                      \
        if (!(cond)) {                                                        \
            ui_precondition_failed(__FILE_NAME__, __LINE__, __func__, #cond); \
        }                                                                     \
    } while (0)

/* Internal warnings: "%s:%d(%s): " followed by the message, as a detail
 * line. */
#define DMSG(...) debug_message(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
void debug_message(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
/* The text of such a line, for a failure that carries it to its caller. */
#define DMSG_TEXT(...) debug_text(__FILE_NAME__, __LINE__, __func__, __VA_ARGS__)
std::string debug_text(const char *file, int line, const char *function, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace ostevin

#endif
