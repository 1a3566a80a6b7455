// quarvel: restores the zlib-compressed files of a directory tree.
#include "../platform/platform.h"

#include "../platform/report.h"
#include "../walk/walk.h"
#include "settings.h"

#include <new>

#ifndef QUARVEL_VERSION
#error "QUARVEL_VERSION is set by the build from the project version"
#endif

namespace {

const char* const kVersionLine = "Quarvel, version " QUARVEL_VERSION "\n";

const char* const kUsage =
    "Restores the zlib-compressed files of a directory tree: every file that\n"
    "begins with the bytes 78 9C is inflated, and its content written beside it\n"
    "as <name>.extracted.\n"
    "\n"
    "Usage: quarvel [start-directory [pattern]] [--replace]\n"
    "\n"
    "  start-directory  where the walk begins; by default the current directory\n"
    "  pattern          which names to look at, by default *.* (every name); it\n"
    "                   selects folders too: a folder is searched only when its\n"
    "                   own name matches. Quote it, or the shell expands it.\n"
    "  --replace        put each file's content in its place instead\n"
    "  " QV_HELP_SWITCHES "   show this text and stop\n"
    "  --version        show the version and stop\n"
    "  --               what follows is a start directory or a pattern, even\n"
    "                   when it begins with --\n"
    "\n"
    "Files that are not restored, and folders that are not searched, are named\n"
    "with the reason on standard error.\n"
    "\n"
    "Exit status: 0 when every compressed file found was restored (or there was\n"
    "none) and every folder searched; 1 when anything was named on standard\n"
    "error as not done; 2 when the command line is refused; 128 plus the\n"
    "signal's number when a signal stopped the run.\n"
    "\n"
    "The manual page (man quarvel; in a source tree man ./doc/quarvel.1) and the\n"
    "README tell the rest.\n";

// No memory for a listing or a name: the run stops as if asked to, with
// what the transcript shows done and nothing else. Each step of the ending
// may run short of memory again, and is tried once more then.
int endOutOfMemory() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      flushRenames();
      break;
    } catch (const std::bad_alloc&) {
    }
  }
  finishTranscript();
  reportOutOfMemory();
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      reportSummary(runSettings.filePattern.c_str());
      break;
    } catch (const std::bad_alloc&) {
    }
  }
  return runExitStatus();
}

} // namespace

int main(int argc, char** argv) {
  switch (requestOf(argc, argv)) {
  case Request::help:
    consolePrint("%s\n%s", kVersionLine, kUsage);
    return 0;
  case Request::version:
    consolePrint("%s", kVersionLine);
    return 0;
  case Request::run:
    break;
  }
  consolePrint("%s", kVersionLine);
  consolePrint("Made by the Quarvel developers; restores zlib-compressed files in place.\n");
  consolePrint("\n");
  if (!parseArguments(argc, argv))
    return 2;
  std::string shown;
  consolePrint(" -- Looking for : %s\n", printablePath(runSettings.searchRoot.c_str(), &shown));
  consolePrint(" -- Files       : %s\n", printablePath(runSettings.filePattern.c_str(), &shown));
  consolePrint("\n");
  if (runSettings.replaceOriginals)
    reportReplacing();
  watchForInterruption();
  try {
    searchDirectory(runSettings.searchRoot.c_str(), runSettings.filePattern.c_str());
    flushRenames(); // every replacement is done, and on disk, before the run reports its end
  } catch (const std::bad_alloc&) {
    return endOutOfMemory();
  }
  if (int signal = interruption()) {
    // Stopped between two files: what the transcript shows is what was done.
    finishTranscript();
    reportInterrupted(signal, closesOutput(signal));
    reportSummary(runSettings.filePattern.c_str());
    endInterrupted(signal);
  }
  consolePrint("\nDone.\n");
  finishTranscript();
  reportSummary(runSettings.filePattern.c_str());
  return runExitStatus();
}
