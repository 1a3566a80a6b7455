#include "console_line.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

namespace {

// The code point that starts at `text[*at]` (an invalid byte stands for
// itself), and moves `*at` past it.
unsigned long nextCodePoint(const char* text, size_t length, size_t* at) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  unsigned char first = bytes[(*at)++];
  int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : first >= 0xC0 ? 1 : 0;
  unsigned long code = more == 3 ? first & 0x07u : more == 2 ? first & 0x0Fu : first & 0x1Fu;
  if (more == 0)
    return first;
  for (int i = 0; i < more; ++i) {
    if (*at >= length || (bytes[*at] & 0xC0) != 0x80)
      return first;
    code = (code << 6) | (bytes[(*at)++] & 0x3Fu);
  }
  return code;
}

bool isWide(unsigned long c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x1F900 && c <= 0x1F9FF) || (c >= 0x20000 && c <= 0x3FFFD);
}

size_t columnsOfCode(unsigned long c) { return isWide(c) ? 2 : 1; }

// The line's text without the blanks the clear-line sequence left after it.
std::string shown(const ScreenLine& line) {
  size_t end = line.text.size();
  while (end > 0 && line.text[end - 1] == ' ')
    --end;
  return line.text.substr(0, end);
}

unsigned usable(unsigned width) {
  // The last column is left free: writing there makes some terminals wrap.
  return (width == 0 ? 80 : width) - 1;
}

// Draws `text` at the start of the terminal's line, blanking what is left
// of the line drawn before.
void drawAtStart(ScreenLine* line, const std::string& text, std::string* out) {
  size_t columns = columnsOf(text.data(), text.size());
  out->push_back('\r');
  out->append(text);
  if (line->drawn > columns) {
    out->append(line->drawn - columns, ' ');
    out->push_back('\r');
    out->append(text);
  }
  line->drawn = columns;
}

} // namespace

size_t columnsOf(const char* text, size_t length) {
  size_t columns = 0;
  for (size_t at = 0; at < length;)
    columns += columnsOfCode(nextCodePoint(text, length, &at));
  return columns;
}

std::string fitToColumns(const std::string& text, size_t columns) {
  if (columnsOf(text.data(), text.size()) <= columns)
    return text;
  const char kGap[] = "...";
  if (columns <= 8) { // too narrow for both ends: the start
    std::string head;
    size_t used = 0;
    for (size_t at = 0; at < text.size();) {
      size_t start = at;
      size_t width = columnsOfCode(nextCodePoint(text.data(), text.size(), &at));
      if (used + width > columns)
        break;
      used += width;
      head.append(text, start, at - start);
    }
    return head;
  }
  size_t headColumns = (columns - 3) / 3;
  size_t tailColumns = columns - 3 - headColumns;
  // The start, character by character.
  size_t headEnd = 0, used = 0;
  for (size_t at = 0; at < text.size();) {
    size_t width = columnsOfCode(nextCodePoint(text.data(), text.size(), &at));
    if (used + width > headColumns)
      break;
    used += width;
    headEnd = at;
  }
  // The end: the characters from the back, as many as fit.
  std::vector<size_t> starts;
  for (size_t at = headEnd; at < text.size();) {
    starts.push_back(at);
    nextCodePoint(text.data(), text.size(), &at);
  }
  size_t tailStart = text.size();
  used = 0;
  for (size_t i = starts.size(); i-- > 0;) {
    size_t at = starts[i];
    size_t width = columnsOfCode(nextCodePoint(text.data(), text.size(), &at));
    if (used + width > tailColumns)
      break;
    used += width;
    tailStart = starts[i];
  }
  return text.substr(0, headEnd) + kGap + text.substr(tailStart);
}

void drawOnTerminal(ScreenLine* line, const char* bytes, size_t length, unsigned width,
                    std::string* out) {
  for (size_t i = 0; i < length; ++i) {
    char c = bytes[i];
    if (c == '\r') {
      line->cursor = 0;
    } else if (c == '\n') {
      // A finished line stays on the screen, whole (it may wrap).
      drawAtStart(line, shown(*line), out);
      out->push_back('\n');
      line->text.clear();
      line->cursor = 0;
      line->drawn = 0;
    } else {
      if (line->cursor < line->text.size())
        line->text[line->cursor] = c;
      else
        line->text.push_back(c);
      ++line->cursor;
    }
  }
  redrawLine(line, width, out);
}

int drawFormatted(ScreenLine* line, unsigned width, std::string* out, const char* format,
                  va_list args) {
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  if (length > 0) {
    static std::string text; // the console is written by the main thread only
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&text[0], text.size(), format, again);
    drawOnTerminal(line, text.data(), static_cast<size_t>(length), width, out);
  }
  va_end(again);
  return length;
}

void clearDrawnLine(ScreenLine* line, unsigned width, std::string* out) {
  // Two more columns than drawn: what the terminal itself echoed behind our
  // text (^C, for one) goes too.
  out->push_back('\r');
  out->append(std::min<size_t>(line->drawn + 2, usable(width)), ' ');
  out->push_back('\r');
  line->drawn = 0;
}

void redrawLine(ScreenLine* line, unsigned width, std::string* out) {
  std::string text = fitToColumns(shown(*line), usable(width));
  if (text.empty() && line->drawn == 0)
    return;
  drawAtStart(line, text, out);
}
