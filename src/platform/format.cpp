/*
 * Text helpers for output: paths with control characters masked, system errors in words, and the
 * string that blanks the progress line.
 */
#include "platform.h"

#include <string.h>

namespace {

// Bytes from 0x80 up pass, so UTF-8 names stay whole.
bool isControl(unsigned char c) { return (c >= 0x01 && c <= 0x1F) || c == 0x7F; }

} // namespace

const char* printablePath(const char* path, std::string* buffer) {
  const char* p = path;
  while (*p != '\0' && !isControl(static_cast<unsigned char>(*p)))
    ++p;
  if (*p == '\0')
    return path;
  // From here the result points into buffer and lasts only while that is unchanged.
  buffer->assign(path);
  for (char& c : *buffer)
    if (isControl(static_cast<unsigned char>(c)))
      c = '?';
  return buffer->c_str();
}

const char* systemErrorText(int error) { return strerror(error); }

const char kClearLine[] = "\r                                        "
                          "                                     \r";
