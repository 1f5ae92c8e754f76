#include "frontend.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <stdexcept>

namespace ostevin {

namespace {

Frontend *process_frontend = nullptr;
thread_local Frontend *thread_frontend = nullptr;

/* Until a front end is installed, messages go to standard error and the
 * Abort/Retry question is answered with Abort. */
class StderrFrontend final : public Frontend {
  public:
    void set_progress(double, const char *) override;
    void pump_events() override;
    void set_status(const char *) override;
    void show_current_file(const char *) override;
    void set_file_count(const char *, bool) override;
    bool ask_retry(const char *line) override;
    void show_error(const char *message) override;
};

void StderrFrontend::set_progress(double, const char *) {}
void StderrFrontend::pump_events() {}
void StderrFrontend::set_status(const char *) {}
void StderrFrontend::show_current_file(const char *) {}
void StderrFrontend::set_file_count(const char *, bool) {}
bool StderrFrontend::ask_retry(const char *line) {
    std::fprintf(stderr, "%s\n", line);
    return false;
}
void StderrFrontend::show_error(const char *message) {
    std::fprintf(stderr, "%s\n", message);
}

StderrFrontend fallback_frontend;

/* Detail lines go to the front end in charge on the writing thread. */
class FrontendDiagnostics final : public DiagnosticWriter {
  public:
    void write_diagnostic(const char *text) override { ui_frontend().show_diagnostic(text); }
};

FrontendDiagnostics frontend_diagnostics;

}  // namespace

const char *current_file = nullptr;

void ui_set_frontend(Frontend *frontend) {
    process_frontend = frontend;
    diag_set_writer(frontend ? &frontend_diagnostics : nullptr);
}

void ui_set_thread_frontend(Frontend *frontend) {
    thread_frontend = frontend;
    diag_set_thread_writer(frontend ? &frontend_diagnostics : nullptr);
}

Frontend &ui_frontend() {
    if (thread_frontend) return *thread_frontend;
    if (process_frontend) return *process_frontend;
    return fallback_frontend;
}

WorkClock::WorkClock()
    : started_(std::chrono::steady_clock::now()), asked_before_(ui_frontend().question_seconds()) {}

double WorkClock::seconds() const {
    const double all =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return std::max(0.0, all - (ui_frontend().question_seconds() - asked_before_));
}

CoreLender *ui_core_lender() {
    return ui_frontend().core_lender();
}

void ui_set_progress(double fraction) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%d%%", static_cast<int>(std::floor(fraction * 100)));
    ui_frontend().set_progress(fraction, buf);
    ui_pump_events();
}

void ui_pump_events() {
    ui_frontend().pump_events();
}

void genpal_callback() {
    ui_pump_events();
}

void ui_show_error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    const std::string message = vformat(format, args);
    va_end(args);
    ui_frontend().show_error(message.c_str());
}

namespace {

std::atomic<void (*)()> out_of_memory_end{nullptr};

/* The one end for want of memory: the first thread to run out does the
 * task before the end and ends the process; another that runs out
 * meanwhile waits for that end, taking nothing more.  The thread that
 * ends may run out again while it says so (its message takes memory):
 * it goes on to the end. */
void begin_out_of_memory_end() {
    static std::atomic<bool> ending{false};
    thread_local bool this_thread_ends = false;
    if (this_thread_ends) return;
    this_thread_ends = true;
    if (ending.exchange(true)) {
        for (;;) pause();
    }
    if (void (*before_end)() = out_of_memory_end.load()) before_end();
}

}  // namespace

void ui_set_out_of_memory_end(void (*before_end)()) {
    out_of_memory_end.store(before_end);
}

const char kOutOfMemoryText[] = "Internal error: out of memory! Exiting.";

void ui_oom() {
    begin_out_of_memory_end();
    ui_show_error("%s", kOutOfMemoryText);
    ui_end_process(1);
}

namespace {

/* What std::terminate runs: an exception that escaped because memory ran
 * out (through a thread's function, main, or a C library that cannot pass
 * it on) ends the process as ui_oom does, without taking more memory to
 * say so.  Anything else is the program defect it always was. */
[[noreturn]] void end_on_out_of_memory() {
    if (const std::exception_ptr escaped = std::current_exception()) {
        bool memory = false;
        try {
            std::rethrow_exception(escaped);
        } catch (const std::bad_alloc &) {
            memory = true;
        } catch (const std::length_error &) {
            memory = true;
        } catch (...) {
        }
        if (memory) {
            begin_out_of_memory_end();
            static const char text[] = "Internal error: out of memory! Exiting.\n";
            std::fflush(stderr);
            (void)!write(STDERR_FILENO, text, sizeof(text) - 1);
            ui_end_process(1);
        }
    }
    std::abort();
}

}  // namespace

void ui_handle_out_of_memory() {
    std::set_terminate(end_on_out_of_memory);
}

void ui_end_process(int status) {
    /* The process may end from anywhere in a build: conversions may be
     * running on worker threads, and the window may be inside a handler of
     * its main loop.  So nothing is torn down (no destructors, no exit
     * handlers, which could free what a worker still uses): only what was
     * printed is flushed.  quick_exit rather than _Exit so that the tests
     * can register a handler (at_quick_exit) that tells such an end from a
     * test that passed. */
    std::fflush(nullptr);
    std::quick_exit(status);
}

void show_current_filename() {
    ui_frontend().show_current_file(current_file);
}

void ui_set_status(const char *text) {
    ui_frontend().set_status(text);
}

void ui_set_file_count(unsigned number, unsigned total) {
    char countbuf[32];
    std::snprintf(countbuf, sizeof(countbuf), "%u/%u", number, total);
    ui_frontend().set_file_count(countbuf, true);
}

void ui_set_file_count_sensitive(bool sensitive) {
    ui_frontend().set_file_count(nullptr, sensitive);
}

void ui_clear_file_count() {
    ui_frontend().set_file_count("---", false);
}

}  // namespace ostevin
