// quarvel: restores the zlib-compressed files of a directory tree.
#include "../platform/platform.h"

#include "../walk/walk.h"
#include "settings.h"

#ifndef QUARVEL_VERSION
#error "QUARVEL_VERSION is set by the build from the project version"
#endif

int main(int argc, char** argv) {
  consolePrint("Quarvel, version " QUARVEL_VERSION "\n");
  consolePrint("Made by the Quarvel developers; restores zlib-compressed files in place.\n");
  consolePrint("\n");
  if (!parseArguments(argc, argv))
    return 2;
  char shown[MAX_PATH];
  consolePrint(" -- Looking for : %s\n", printablePath(runSettings.searchRoot, shown));
  consolePrint(" -- Files       : %s\n", printablePath(runSettings.filePattern, shown));
  consolePrint("\n");
  searchDirectory(runSettings.searchRoot, runSettings.filePattern);
  completeReplacements(); // every replacement is done before the run reports its end
  consolePrint("\nDone.\n");
  return 0;
}
