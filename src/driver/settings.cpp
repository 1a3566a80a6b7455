#include "../platform/platform.h"

#include "../platform/report.h"
#include "settings.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

RunSettings runSettings;

namespace {

const char* const kReplaceSwitch = "--replace";
const char* const kEndOfSwitches = "--";

// The current directory with one separator appended, unconditionally (a
// root directory gets a second one). False when it cannot be obtained.
bool readCurrentDirectory(std::string* directory) {
  std::string buffer(MAX_PATH, '\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD length = GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), &buffer[0]);
    if (length == 0)
      return false;
    if (length < buffer.size()) {
      buffer.resize(length);
      *directory = buffer + QV_SEP;
      return true;
    }
    buffer.assign(length + 1, '\0'); // it needs this much (and may grow meanwhile)
  }
  return false;
}

// The options quarvel has, for the message about one it does not.
const char* const kOptions[] = {"--replace", "--help", "--version"};

// The option `argument` most likely stands for: the one it shares the
// longest beginning with, letters in any case, if that is three letters
// or more after "--".
const char* meantOption(const char* argument) {
  const char* best = nullptr;
  size_t bestLength = 4;
  for (const char* option : kOptions) {
    size_t i = 0;
    while (option[i] != '\0' && argument[i] != '\0' &&
           tolower(static_cast<unsigned char>(argument[i])) == option[i])
      ++i;
    if (i > bestLength) {
      best = option;
      bestLength = i;
    }
  }
  return best;
}

void refuseOption(const char* argument) {
  std::string shown;
  const char* shownArgument = printablePath(argument, &shown);
  if (const char* meant = meantOption(argument))
    fprintf(stderr,
            "quarvel: unknown option %s (did you mean %s?); nothing was done. A folder whose "
            "name begins with -- can be given as ./%s, or after --\n",
            shownArgument, meant, shownArgument);
  else
    fprintf(stderr,
            "quarvel: unknown option %s (the options are --replace, --help and --version); "
            "nothing was done. A folder whose name begins with -- can be given as ./%s, or "
            "after --\n",
            shownArgument, shownArgument);
}

// The number of threads QUARVEL_WORKERS asks for: digits only, 0 to
// kMostWorkers; -1 when it is not set (or empty). False, said on standard
// error, for anything else: "-1" or "four" taken as some other number of
// threads would be a surprise, and hundreds of threads a worse one.
bool readWorkers(int* workers) {
  *workers = -1;
  const char* setting = getenv("QUARVEL_WORKERS");
  if (setting == nullptr || setting[0] == '\0')
    return true;
  long value = 0;
  const char* c = setting;
  for (; *c >= '0' && *c <= '9' && value <= kMostWorkers; ++c)
    value = value * 10 + (*c - '0');
  if (*c == '\0' && value <= kMostWorkers) {
    *workers = static_cast<int>(value);
    return true;
  }
  std::string shown;
  fprintf(stderr,
          "quarvel: QUARVEL_WORKERS must be a whole number from 0 to %d (the threads besides "
          "the walk's), not %s; nothing was done\n",
          kMostWorkers, printablePath(setting, &shown));
  return false;
}

} // namespace

Request requestOf(int argc, char** argv) {
  Request request = Request::run;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strcmp(argument, kEndOfSwitches) == 0)
      break;
    if (strcmp(argument, "--version") == 0 && request == Request::run)
      request = Request::version;
    if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0 ||
        strcmp(argument, QV_HELP_SWITCH) == 0)
      request = Request::help;
  }
  return request;
}

bool parseArguments(int argc, char** argv) {
  std::string currentDirectory;
  bool haveCurrentDirectory = readCurrentDirectory(&currentDirectory);
  runSettings.currentDirectory = currentDirectory;
  runSettings.searchRoot.clear();
  runSettings.filePattern.clear();
  runSettings.replaceOriginals = false;
  if (!readWorkers(&runSettings.workers))
    return false;

  char* ignored[64];
  int ignoredCount = 0;
  bool switches = true;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (switches && strcmp(argument, kEndOfSwitches) == 0) {
      switches = false;
    } else if (switches && strcmp(argument, kReplaceSwitch) == 0) {
      runSettings.replaceOriginals = true;
    } else if (switches && strncmp(argument, "--", 2) == 0) {
      // Not an option quarvel has: taken for a folder it would search in
      // the wrong place, or worse, taken for the switch it resembles.
      refuseOption(argument);
      return false;
    } else if (runSettings.searchRoot.empty()) {
      runSettings.searchRoot = argument;
    } else if (runSettings.filePattern.empty()) {
      runSettings.filePattern = argument;
    } else {
      // Further positional arguments are ignored, with a word: usually a
      // pattern the shell expanded into names.
      if (ignoredCount < static_cast<int>(sizeof ignored / sizeof ignored[0]))
        ignored[ignoredCount] = argv[i];
      ++ignoredCount;
    }
  }

  if (runSettings.searchRoot.empty()) {
    // Falling back to a lone separator would walk the whole file system.
    if (!haveCurrentDirectory) {
      fprintf(stderr, "quarvel: the current directory cannot be used as the start directory "
                      "(it cannot be read); give the start directory on the command line\n");
      return false;
    }
    runSettings.searchRoot = runSettings.currentDirectory;
  }
  // The pattern is matched against names in each directory listed; one that
  // names a directory too would list one place and build paths in another.
  if (strpbrk(runSettings.filePattern.c_str(), QV_PATH_SEPARATORS) != nullptr) {
    std::string shown;
    fprintf(stderr,
            "quarvel: the file pattern may not contain a directory separator (%s): %s; "
            "give the directory as the start directory instead\n",
            QV_PATH_SEPARATORS, printablePath(runSettings.filePattern.c_str(), &shown));
    return false;
  }
  if (runSettings.filePattern.empty())
    runSettings.filePattern = "*.*";
  else if (namesFolder(runSettings.filePattern.c_str()))
    reportPatternNamesAFolder(runSettings.filePattern.c_str()); // "quarvel dir1 dir2", say
  reportIgnoredArguments(ignoredCount, ignored,
                         static_cast<int>(sizeof ignored / sizeof ignored[0]));
  return true;
}
