/*
 * Names and texts read from a file, made safe to print: in double quotes,
 * with C-style escapes for the quote, the backslash, control bytes and
 * bytes that are not valid UTF-8, so that a stored name can neither drive
 * the terminal nor forge a line of output.
 */
#ifndef OSTEVIN_QUOTING_H
#define OSTEVIN_QUOTING_H

#include <cstddef>
#include <string>

namespace ostevin {

/* "text" with \", \\, \n, \t, \r, \a, \b, \f, \v and \xNN for any other
 * control byte (C0, DEL, and C1 written in UTF-8) and for every byte of an
 * invalid UTF-8 sequence.  Valid UTF-8 is kept as it is. */
std::string quote_text(const void *data, size_t length);
std::string quote_text(const char *text);

}  // namespace ostevin

#endif
