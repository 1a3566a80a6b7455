// The transcript as a terminal shows it. The transcript itself (what a file
// or a pipe receives) rewrites one line in place with carriage returns and
// a clear-line sequence 77 columns wide, which on a narrower terminal, or
// with a path longer than the terminal is wide, leaves fragments behind.
// On a terminal the same text is drawn line by line instead: every finished
// line (a restored file's, ended by "Ok.") whole, and the line still being
// rewritten ("Looking for ...", "Processing ...") cut to fit the terminal's
// width, so that it never wraps. Pure text functions; the platform layer
// sends what they give to the terminal.
#ifndef QUARVEL_CONSOLE_LINE_H
#define QUARVEL_CONSOLE_LINE_H

#include <stdarg.h>
#include <stddef.h>

#include <string>

struct ScreenLine {
  std::string text;  // the unfinished line of the transcript, as overwritten so far
  size_t cursor = 0; // where the transcript's next character goes in it
  size_t drawn = 0;  // columns of the terminal's last line that hold text of ours
};

// Takes `length` bytes of the transcript and appends to `out` what shows
// them on a terminal `width` columns wide (0: unknown, taken as 80).
void drawOnTerminal(ScreenLine* line, const char* bytes, size_t length, unsigned width,
                    std::string* out);

// Formats `format` with `args` as vprintf would, and appends to `out` what
// shows the text on the terminal. Returns the text's length, or a negative
// number when it cannot be formatted (nothing is appended then).
int drawFormatted(ScreenLine* line, unsigned width, std::string* out, const char* format,
                  va_list args)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 0)))
#endif
    ;

// What clears the terminal's line of what it shows of the transcript, so
// that something else (a report) can take that line; the cursor is left at
// its start.
void clearDrawnLine(ScreenLine* line, unsigned width, std::string* out);

// What shows the unfinished line again, after something else took its line.
void redrawLine(ScreenLine* line, unsigned width, std::string* out);

// How many columns `text` takes on a terminal: a character of UTF-8 one,
// an East Asian wide one two.
size_t columnsOf(const char* text, size_t length);

// `text` cut to at most `columns` columns, its middle left out ("...") so
// that its start and its end (a file's name) stay.
std::string fitToColumns(const std::string& text, size_t columns);

#endif
