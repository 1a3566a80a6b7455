// The settings of one run, read from the command line once at start-up.
#ifndef QUARVEL_SETTINGS_H
#define QUARVEL_SETTINGS_H

#include "../platform/platform.h"

struct RunSettings {
  char currentDirectory[MAX_PATH]; // with one separator appended
  char searchRoot[MAX_PATH];       // first positional argument, else currentDirectory
  char filePattern[MAX_PATH];      // second positional argument, else "*.*"
  bool replaceOriginals;           // any argument containing "--replace"
};

// The one instance; zero until parseArguments has filled it.
extern RunSettings runSettings;

// What the command line asks for: a run, or only the usage text ("-h",
// "--help", on Windows "/?") or the version ("--version"), each only as an
// argument of its own; the usage text wins.
enum class Request { run, help, version };
Request requestOf(int argc, char** argv);

// Fills runSettings from the argument list (entry 0, the program, is not
// looked at). Returns false, after saying why on standard error, when the
// run must not go on: an argument too long for its setting, a file pattern
// that holds a directory separator, or no usable current directory where it
// is needed as the start directory. Positional arguments beyond the second
// are ignored, and named on standard error.
bool parseArguments(int argc, char** argv);

#endif
