#include "platform.h"

#include <stdarg.h>
#include <string.h>

bool formatPath(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, MAX_PATH, format, args);
  va_end(args);
  return length >= 0 && length < MAX_PATH;
}

namespace {

bool isControl(unsigned char c) { return (c >= 0x01 && c <= 0x1F) || c == 0x7F; }

} // namespace

const char* printablePath(const char* path, char* buffer) {
  const char* p = path;
  while (*p != '\0' && !isControl(static_cast<unsigned char>(*p)))
    ++p;
  if (*p == '\0')
    return path;
  size_t i = 0;
  for (; path[i] != '\0' && i < MAX_PATH - 1; ++i)
    buffer[i] = isControl(static_cast<unsigned char>(path[i])) ? '?' : path[i];
  buffer[i] = '\0';
  return buffer;
}

const char* systemErrorText(int error) { return strerror(error); }

const char kClearLine[] = "\r                                        "
                          "                                     \r";
