#include "../platform/platform.h"

#include "walk.h"

#include "../platform/report.h"
#include "../extract/extract.h"
#include "../extract/readahead.h"

#include <errno.h>
#include <string.h>

namespace {

// The next entry, adding those the listing passed over to `passedOver`.
bool nextEntry(HANDLE listing, WIN32_FIND_DATAA* found, unsigned* passedOver) {
  BOOL more = findNextEntry(listing, found);
  *passedOver += namesPassedOver();
  return more == 1;
}

} // namespace

void searchDirectory(const char* directory, const char* pattern) {
  // A directory or an entry whose path (or search specification) would not
  // fit is passed over, and named on standard error, like a directory that
  // cannot be listed.
  char searchSpec[MAX_PATH];
  if (!formatPath(searchSpec, "%s" QV_SEP "%s", directory, pattern)) {
    reportFolderNotSearched(directory, 0, true);
    return;
  }

  char shown[MAX_PATH];
  consolePrint("%s", kClearLine);
  consolePrint("\rLooking for %s ... ", printablePath(directory, shown));

  WIN32_FIND_DATAA found;
  HANDLE listing = findFirstEntry(searchSpec, &found);
  // Names the listing cannot deliver, counted before any subdirectory is
  // listed, and named at the listing's end.
  unsigned passedOver = namesPassedOver();
  if (listing == INVALID_HANDLE_VALUE) {
    int error = errno; // 0: nothing (more) in it matched the pattern
    reportNamesPassedOver(directory, passedOver);
    if (error != 0)
      reportFolderNotSearched(directory, error);
    return;
  }

  // A start directory typed without a trailing separator still names the
  // directory itself: its entries are built below it, not beside it.
  char splitSource[MAX_PATH];
  const char* source = directory;
  if (!endsWithSeparator(directory)) {
    if (!formatPath(splitSource, "%s" QV_SEP, directory)) {
      FindClose(listing);
      reportFolderNotSearched(directory, 0, true);
      return;
    }
    source = splitSource;
  }
  char drive[3];
  char dirPart[MAX_PATH];
  _splitpath(source, drive, dirPart, nullptr, nullptr);

  bool stopped = false;
  int error = 0; // at the listing's end, why it broke off, if it did
  {
    // The files ahead are read while the walk deals with this one.
    char folder[MAX_PATH];
    formatPath(folder, "%s%s", drive, dirPart); // fits: `source` did
    ListingReadAhead ahead(listing, searchSpec, folder);
    do {
      stopped = interruption() != 0;
      if (stopped)
        break; // asked to stop: no further entry is started
      ahead.topUp(found);
      const char* name = found.cFileName;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
          consolePrint("\r");
        } else if (isDirectoryLink(found)) {
          // Not entered: what it links to lies outside the tree, or inside it
          // where the walk gets anyway, or above it, which would never end.
        } else {
          char subdirectory[MAX_PATH];
          if (formatPath(subdirectory, "%s%s%s" QV_SEP, drive, dirPart, name))
            searchDirectory(subdirectory, pattern);
          else
            reportEntrySkipped(source, name, true);
        }
      } else if (found.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) {
        char file[MAX_PATH];
        if (formatPath(file, "%s%s%s", drive, dirPart, name)) {
          consolePrint("%s", kClearLine);
          consolePrint("Processing %s ... ", printablePath(file, shown));
          if (extractFile(file))
            consolePrint("Ok.\n");
          reportFile(file);
        } else {
          reportEntrySkipped(source, name, false);
        }
      }
    } while (nextEntry(listing, &found, &passedOver));
    error = stopped ? 0 : errno;
  }
  FindClose(listing);
  reportNamesPassedOver(directory, passedOver);
  if (error != 0)
    reportFolderCutShort(directory, error);
}
