#include "../platform/platform.h"

#include "../platform/report.h"
#include "settings.h"

#include <string.h>

RunSettings runSettings;

namespace {

const char* const kReplaceSwitch = "--replace";

// Copies an argument into a setting, or says why it cannot.
bool copySetting(char* setting, const char* argument) {
  size_t length = strlen(argument);
  if (length >= MAX_PATH) {
    fprintf(stderr, "quarvel: argument too long (%zu characters, at most %d): %.40s...\n", length,
            MAX_PATH - 1, argument);
    return false;
  }
  memcpy(setting, argument, length + 1);
  return true;
}

// The current directory with one separator appended, unconditionally (a
// root directory gets a second one). False when it cannot be obtained or
// leaves no room for the separator.
bool readCurrentDirectory(char* buffer) {
  DWORD length = GetCurrentDirectoryA(MAX_PATH, buffer);
  if (length == 0 || length + 2 > MAX_PATH)
    return false;
  buffer[length] = QV_SEP[0];
  buffer[length + 1] = '\0';
  return true;
}

} // namespace

Request requestOf(int argc, char** argv) {
  Request request = Request::run;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strcmp(argument, "--version") == 0 && request == Request::run)
      request = Request::version;
    if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0 ||
        strcmp(argument, QV_HELP_SWITCH) == 0)
      request = Request::help;
  }
  return request;
}

bool parseArguments(int argc, char** argv) {
  bool haveCurrentDirectory = readCurrentDirectory(runSettings.currentDirectory);

  char* ignored[64];
  int ignoredCount = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strstr(argument, kReplaceSwitch) != nullptr) {
      runSettings.replaceOriginals = true;
    } else if (runSettings.searchRoot[0] == '\0') {
      if (!copySetting(runSettings.searchRoot, argument))
        return false;
    } else if (runSettings.filePattern[0] == '\0') {
      if (!copySetting(runSettings.filePattern, argument))
        return false;
    } else {
      // Further positional arguments are ignored, with a word: usually a
      // pattern the shell expanded into names.
      if (ignoredCount < static_cast<int>(sizeof ignored / sizeof ignored[0]))
        ignored[ignoredCount] = argv[i];
      ++ignoredCount;
    }
  }

  if (runSettings.searchRoot[0] == '\0') {
    // Falling back to a lone separator would walk the whole file system.
    if (!haveCurrentDirectory) {
      fprintf(stderr,
              "quarvel: the current directory cannot be used as the start directory "
              "(it cannot be read, or is longer than %d characters); give the start "
              "directory on the command line\n",
              MAX_PATH - 2);
      return false;
    }
    memcpy(runSettings.searchRoot, runSettings.currentDirectory,
           strlen(runSettings.currentDirectory) + 1);
  }
  // The pattern is matched against names in each directory listed; one that
  // names a directory too would list one place and build paths in another.
  if (strpbrk(runSettings.filePattern, QV_PATH_SEPARATORS) != nullptr) {
    char shown[MAX_PATH];
    fprintf(stderr,
            "quarvel: the file pattern may not contain a directory separator (%s): %s; "
            "give the directory as the start directory instead\n",
            QV_PATH_SEPARATORS, printablePath(runSettings.filePattern, shown));
    return false;
  }
  if (runSettings.filePattern[0] == '\0')
    memcpy(runSettings.filePattern, "*.*", sizeof "*.*");
  reportIgnoredArguments(ignoredCount, ignored,
                         static_cast<int>(sizeof ignored / sizeof ignored[0]));
  return true;
}
