/*
 * What an operation that can fail gives back: success, or what failed, on
 * which path, the system's error and the text the user reads.
 *
 * A failure travels up as this value to the one place that asks the user
 * whether to retry (build_until_done in build-files.h) and on to the front
 * end, which alone ends the process.  Three kinds of failure:
 *
 *   failed   an operation on a file went wrong (reading or writing path);
 *            it may be asked about and tried again: "While reading PATH:
 *            MESSAGE"
 *   refused  the build cannot go on at all (a corrupt title logo, a folder
 *            too large for a package, a folder another build holds); the
 *            message is shown as an error, never asked about
 *   aborted  the user gave the build up at a question that was already
 *            shown; nothing more is said
 *
 * A front end ends a build that did not succeed with exit status 1.
 */
#ifndef OSTEVIN_RESULT_H
#define OSTEVIN_RESULT_H

#include "quoting.h"

#include <cstdint>
#include <string>
#include <utility>

namespace ostevin {

/* The system's text for errnum (as strerror words it in the user's
 * language, in UTF-8).  Safe on any thread: workers word their failures
 * with it while others fail at once.  (GLib's g_strerror keeps a table
 * under a lock that the thread checker cannot see.) */
std::string system_error_text(int errnum);

class [[nodiscard]] Result {
  public:
    enum class Kind { ok, failed, refused, aborted };

    /* Success. */
    Result() = default;

    /* An operation on path failed (writing, or else reading); message is
     * what the user reads after the path, errnum the system's error (0 when
     * none). */
    static Result failure(bool writing, std::string path, std::string message, int errnum = 0) {
        Result r(Kind::failed);
        r.writing_ = writing;
        r.path_ = std::move(path);
        r.message_ = std::move(message);
        r.errnum_ = errnum;
        return r;
    }
    /* The build cannot go on; message is shown as an error. */
    static Result refusal(std::string message) {
        Result r(Kind::refused);
        r.message_ = std::move(message);
        return r;
    }
    /* The user gave the build up. */
    static Result abort() { return Result(Kind::aborted); }

    /* Why a failed read failed, for the callers that answer the causes
     * differently (a bounded read's, bounded-read.h): the system's error,
     * or what was found instead of the file asked for. */
    enum class Cause {
        system,      /* the operation failed: errnum */
        not_regular, /* a folder, pipe, device or socket */
        too_large,   /* more bytes than the reader takes: nothing was read */
        changed,     /* its size changed while it was read */
    };
    /* This failure with its cause and, for too_large and changed, the
     * file's size when it was opened. */
    Result because(Cause cause, uint64_t file_size = 0) && {
        cause_ = cause;
        file_size_ = file_size;
        return std::move(*this);
    }

    bool ok() const { return kind_ == Kind::ok; }
    Kind kind() const { return kind_; }
    bool writing() const { return writing_; }
    const std::string &path() const { return path_; }
    int errnum() const { return errnum_; }
    const std::string &message() const { return message_; }
    Cause cause() const { return cause_; }
    uint64_t file_size() const { return file_size_; }

    /* The failure line of a failed operation: "While writing PATH: MESSAGE",
     * the path quoted as every name in a message is (quoting.h). */
    std::string line() const {
        return std::string("While ") + (writing_ ? "writing " : "reading ") + quote_name(path_) +
               ": " + message_;
    }

  private:
    explicit Result(Kind kind) : kind_(kind) {}

    Kind kind_ = Kind::ok;
    bool writing_ = false;
    std::string path_;
    int errnum_ = 0;
    std::string message_;
    Cause cause_ = Cause::system;
    uint64_t file_size_ = 0;
};

}  // namespace ostevin

/* Returns from the calling function with the result of expr unless it
 * succeeded. */
#define RETURN_IF_FAILED(expr)                                   \
    do {                                                         \
        if (::ostevin::Result failed_ = (expr); !failed_.ok()) { \
            return failed_;                                      \
        }                                                        \
    } while (0)

#endif
