#include "platform.h"

#include <stdarg.h>

bool formatPath(char* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, MAX_PATH, format, args);
  va_end(args);
  return length >= 0 && length < MAX_PATH;
}
