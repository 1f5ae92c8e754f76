/*
 * A failure told in detail lines: what a converter, or a stage of one, gives
 * back when the input it works on cannot be converted.  The Result is a
 * failed read of the file (its relative path, empty where the stage does not
 * know it), and its message is the detail lines that say why, in the order
 * they are read, each ending in "\n" ("png-bridge.cpp:137(parse_png): Bit
 * depth 4 not supported\n" then "Failed to parse PNG file\n").  A stage that
 * fails adds its own line after those of the stage it called; nothing is
 * written until the caller that asks or reports shows the lines
 * (write_failure_lines), each as one detail line, as they would have been
 * written as they arose.
 */
#ifndef OSTEVIN_FAILURE_LINES_H
#define OSTEVIN_FAILURE_LINES_H

#include "diagnostics.h"
#include "result.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostevin {

/* A failure whose detail lines are lines (each ending in "\n"). */
inline Result failure_lines(std::string lines, std::string path = std::string()) {
    return Result::failure(false, std::move(path), std::move(lines));
}

/* The failure failed told by one more line after its own. */
inline Result followed_by(const Result &failed, std::string_view line) {
    return Result::failure(failed.writing(), failed.path(), failed.message() + std::string(line),
                           failed.errnum());
}

/* The failure failed of the file path. */
inline Result on_path(const Result &failed, std::string path) {
    return Result::failure(failed.writing(), std::move(path), failed.message(), failed.errnum());
}

/* The detail lines of text, each with its line break (the last without,
 * should the text not end in one). */
inline std::vector<std::string> detail_lines(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

/* Writes a failure's detail lines, one detail line each (diag_write). */
inline void write_failure_lines(const Result &failed) {
    for (const std::string &line : detail_lines(failed.message())) diag_write(line.c_str());
}

}  // namespace ostevin

#endif
