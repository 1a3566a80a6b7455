// The settings of one run, read from the command line once at start-up.
#ifndef QUARVEL_SETTINGS_H
#define QUARVEL_SETTINGS_H

#include "../platform/platform.h"

#include <string>

struct RunSettings {
  std::string currentDirectory; // with one separator appended
  std::string searchRoot;       // first positional argument, else currentDirectory
  std::string filePattern;      // second positional argument, else "*.*"
  bool replaceOriginals;        // the argument "--replace"
  int workers;                  // threads besides the walk's (QUARVEL_WORKERS), or -1: one
                                // fewer than the processors the run may use
};

// The most threads besides the walk's that QUARVEL_WORKERS may ask for.
constexpr int kMostWorkers = 256;

// The one instance; empty until parseArguments has filled it.
extern RunSettings runSettings;

// What the command line asks for: a run, or only the usage text ("-h",
// "--help", on Windows "/?") or the version ("--version"), each only as an
// argument of its own and before "--"; the usage text wins.
enum class Request { run, help, version };
Request requestOf(int argc, char** argv);

// Fills runSettings from the argument list (entry 0, the program, is not
// looked at). Only the exact argument "--replace" is the switch; "--" ends
// the switches, and every argument after it is positional. Returns false,
// after saying why on standard error, when the run must not go on: any
// other argument that begins with "--" (an option quarvel does not have:
// the message names the one it may have meant), a file pattern that holds a
// directory separator, no usable current directory where it is needed as
// the start directory, or a QUARVEL_WORKERS that is not a whole number from
// 0 to kMostWorkers. Positional arguments beyond the second are ignored,
// and named on standard error. Arguments of any length are taken as typed.
bool parseArguments(int argc, char** argv);

#endif
