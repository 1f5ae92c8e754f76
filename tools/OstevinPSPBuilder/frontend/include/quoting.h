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
 * control byte (C0, DEL, and C1 written in UTF-8), for each byte of the
 * characters that turn or end a line without a control byte (the
 * direction marks, embeddings, overrides and isolates, U+2028 and U+2029)
 * and for every byte of an invalid UTF-8 sequence.  Other valid UTF-8 is
 * kept as it is. */
std::string quote_text(const void *data, size_t length);
std::string quote_text(const char *text);

/* A name (a path, a file name) as every message of the builder shows it,
 * on a terminal, in a log or in the window: as it is when quote_text()
 * would escape nothing in it, so that the messages read as they always
 * have, and otherwise as quote_text() writes it, in double quotes.  A name
 * shown without quotes therefore never holds a quote, a backslash or
 * anything that could drive a terminal or forge a line. */
std::string quote_name(const char *name);
std::string quote_name(const std::string &name);

}  // namespace ostevin

#endif
