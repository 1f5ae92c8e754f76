/*
 * The front-end interface: the one narrow door through which the build steps
 * reach whatever shows them (the window, the terminal, a test).
 *
 * Build steps never talk to a toolkit.  They call the ui_* functions below,
 * which forward to the front end installed with ui_set_frontend().  A thread
 * may install a front end of its own (ui_set_thread_frontend) that stands in
 * for the process-wide one on that thread only; worker threads use this to
 * report to the thread that owns the screen.
 */
#ifndef OSTEVIN_FRONTEND_H
#define OSTEVIN_FRONTEND_H

#include "diagnostics.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace ostevin {

/* The class of a file, defined with the table of file classes
 * (file-classes.h, in the converters' layer): a front end that shows it
 * reads that table. */
enum class FileClass : uint8_t;

/* One file of the conversion pass, as it is done: reported in path order. */
struct FileReport {
    unsigned number;  /* 1-based, in path order */
    unsigned total;   /* files in the pass */
    const char *path; /* relative path */
    FileClass file_class;
    uint64_t bytes_in;   /* the file's size */
    uint64_t bytes_out;  /* what it left in the PSP data folder */
    double seconds;      /* time its conversion or copy took */
    const char *failure; /* why it was left out (keep-going), or null */
};

/* The spare cores of a build that runs on several: what a long conversion
 * borrows for a second thread of its own.  Used from any thread. */
class CoreLender {
  public:
    /* A core that no other work of the build would take now: true when
     * there is one, which is then the caller's until give_back(). */
    virtual bool borrow() = 0;
    virtual void give_back() = 0;

  protected:
    ~CoreLender() = default;
};

class Frontend {
  public:
    virtual ~Frontend() = default;

    /* Sets the build's progress bar to fraction (0..1) with text ("%d%%"). */
    virtual void set_progress(double fraction, const char *text) = 0;
    /* Runs pending events.  May end the process (status 0) when the user
     * has asked to quit; may block while the build is paused. */
    virtual void pump_events() = 0;
    /* The status line of the build page. */
    virtual void set_status(const char *text) = 0;
    /* The current-file row; path is a relative path or a fixed name. */
    virtual void show_current_file(const char *path) = 0;
    /* The file-count row: text ("%u/%u" or "---"), or null to keep the
     * text, and whether the row is shown as active. */
    virtual void set_file_count(const char *text, bool sensitive) = 0;
    /* The Abort/Retry question after a failed operation.  line is the
     * failure line ("While reading PATH: MESSAGE").  Returns true for Retry,
     * false for Abort. */
    virtual bool ask_retry(const char *line) = 0;
    /* A modal error message (fatal and internal errors); returns when it has
     * been seen.  The caller then ends the process. */
    virtual void show_error(const char *message) = 0;
    /* A detail line about the input (diag_message); text normally ends in
     * a newline.  The default writes it to standard error. */
    virtual void show_diagnostic(const char *text) { std::fputs(text, stderr); }
    /* A file of the conversion pass is done; the default shows nothing. */
    virtual void file_done(const FileReport &) {}
    /* Seconds spent so far waiting for the user at questions, which the
     * times a build reports leave out. */
    virtual double question_seconds() const { return 0; }
    /* Where the work in hand may borrow cores; null (the default) on a
     * build that has none to lend. */
    virtual CoreLender *core_lender() { return nullptr; }
};

/* Installs the process-wide front end (not owned). */
void ui_set_frontend(Frontend *frontend);
/* Installs a front end for the lifetime of this guard. */
class FrontendInstalled {
  public:
    explicit FrontendInstalled(Frontend &frontend) { ui_set_frontend(&frontend); }
    ~FrontendInstalled() { ui_set_frontend(nullptr); }
    FrontendInstalled(const FrontendInstalled &) = delete;
    FrontendInstalled &operator=(const FrontendInstalled &) = delete;
};
/* Installs (or, with null, removes) a front end for the calling thread. */
void ui_set_thread_frontend(Frontend *frontend);
/* The front end in charge on the calling thread. */
Frontend &ui_frontend();

/* Times a piece of work from its construction, less the time the user
 * spent meanwhile at the front end's questions (that time is the user's,
 * not the work's). */
class WorkClock {
  public:
    WorkClock();
    double seconds() const;

  private:
    std::chrono::steady_clock::time_point started_;
    double asked_before_;
};

/* The calling thread's front end's core_lender(). */
CoreLender *ui_core_lender();
/* Sets the progress bar to fraction with the text "%d%%", then pumps events. */
void ui_set_progress(double fraction);
/* Runs pending events (may end the process, status 0). */
void ui_pump_events();
/* The event pump in callback form, for the palette quantizer. */
void genpal_callback();
/* Shows a printf-style error message and returns. */
void ui_show_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* What the user reads when the build ends for want of memory; a step that
 * can give back a failure refuses with it (the front end then ends the
 * process with status 1, as ui_oom does). */
extern const char kOutOfMemoryText[];
/* kOutOfMemoryText and exit status 1, after the task set with
 * ui_set_out_of_memory_end() has run. */
[[noreturn]] void ui_oom();
/* What runs first when the process ends for want of memory (ui_oom, or
 * an uncaught std::bad_alloc once ui_handle_out_of_memory() is set): a
 * plain function that takes no memory and never waits for long, run once,
 * on the thread that ran out, while the others may go on.  Null removes
 * it.  The record of the build's temporary and lock files sets it
 * (temp-files.h), so that such an end removes them as a stop does. */
void ui_set_out_of_memory_end(void (*before_end)());
/* Makes running out of memory anywhere in the process, on any thread, end
 * it with ui_oom's message on standard error and status 1, not with an
 * uncaught std::bad_alloc (or std::length_error, a size no allocation can
 * take).  For the programs' main(). */
void ui_handle_out_of_memory();
/* Ends the process at once with status: the build was given up (status 1)
 * or the window was closed in the middle of it (status 0). */
[[noreturn]] void ui_end_process(int status);

/* Relative path (or fixed name) of the file the build works on; owned by
 * whoever set it.  Set it, then call show_current_filename(). */
extern const char *current_file;
void show_current_filename();

/* The status line of the build page. */
void ui_set_status(const char *text);
/* The file count "%u/%u" (1-based number, total), shown active. */
void ui_set_file_count(unsigned number, unsigned total);
/* Makes the count row active or inactive without changing its text. */
void ui_set_file_count_sensitive(bool sensitive);
/* The count "---", shown inactive. */
void ui_clear_file_count();

}  // namespace ostevin

#endif
