#include "platform.h"

#include "wildcard.h"

#include <string.h>

namespace {

char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Matches the first `patternLength` characters of `pattern` against the whole
// of `name`. Iterative, with one backtracking point for the last '*' seen, so
// hostile patterns cost at most length(pattern) * length(name) steps.
bool matchRange(const char* pattern, size_t patternLength, const char* name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = static_cast<size_t>(-1);
  size_t starN = 0;
  while (name[n] != '\0') {
    if (p < patternLength && pattern[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < patternLength &&
               (pattern[p] == '?' || foldAscii(pattern[p]) == foldAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != static_cast<size_t>(-1)) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < patternLength && pattern[p] == '*')
    ++p;
  return p == patternLength;
}

} // namespace

bool wildcardMatch(const char* pattern, const char* name) {
  size_t length = strlen(pattern);
  if (matchRange(pattern, length, name))
    return true;
  // Windows lets "x.*" match "x": a trailing ".*" may also stand for nothing
  // when the name has no extension.
  if (length >= 2 && pattern[length - 2] == '.' && pattern[length - 1] == '*' &&
      strchr(name, '.') == nullptr)
    return matchRange(pattern, length - 2, name);
  return false;
}

int listingOrder(const char* a, const char* b) {
  auto rank = [](const char* s) { return strcmp(s, ".") == 0 ? 0 : strcmp(s, "..") == 0 ? 1 : 2; };
  int ra = rank(a);
  int rb = rank(b);
  if (ra != rb)
    return ra - rb;
  return strcmp(a, b);
}
