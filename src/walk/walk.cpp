#include "../platform/platform.h"

#include "walk.h"

#include "../extract/extract.h"
#include "../extract/readahead.h"
#include "../platform/report.h"

#include <errno.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// One folder being searched: its open listing, the entry it delivered last,
// and where its own path ends in the walk's path. The walk keeps them in a
// list of its own rather than on the stack, so that no depth of folders can
// exhaust the stack.
struct Level {
  HANDLE listing;
  WIN32_FIND_DATAA found;
  size_t length;       // of the folder's text in the walk's path, separator included
  std::string shown;   // the folder as the reports name it ("" for the walk's path)
  unsigned passedOver; // names the listing could not deliver
  bool fresh;          // `found` is its first entry, not yet dealt with
  std::unique_ptr<ListingReadAhead> ahead;
};

// The next entry, adding those the listing passed over to `passedOver`.
bool nextEntry(HANDLE listing, WIN32_FIND_DATAA* found, unsigned* passedOver) {
  BOOL more = findNextEntry(listing, found);
  *passedOver += namesPassedOver();
  return more == 1;
}

// "Looking for <folder> ... ", after the clear-line sequence.
void showFolder(const char* folder) {
  std::string shown;
  consolePrint("%s", kClearLine);
  consolePrint("\rLooking for %s ... ", printablePath(folder, &shown));
}

} // namespace

void searchDirectory(const char* directory, const char* pattern) {
  // The path of the folder being searched, and of the entry being dealt
  // with: one text for the whole walk, grown as it goes deeper and cut back
  // as it returns. No depth or length is too much for it.
  std::string path = directory;
  // A start directory typed without a trailing separator still names the
  // directory itself: its entries are built below it, not beside it.
  if (!endsWithSeparator(directory))
    path += QV_SEP;
  std::string searchPath = std::string(directory) + QV_SEP + pattern;
  std::vector<std::unique_ptr<Level>> levels;

  // Opens the listing of the folder whose path the walk's path holds (the
  // start directory, or the subfolder `name` of the innermost level) and
  // makes it the innermost level; false, after saying why, when it cannot.
  auto enter = [&](const char* shown, const char* name) {
    showFolder(shown);
    auto level = std::make_unique<Level>();
    level->length = path.size();
    level->shown = name == nullptr ? shown : "";
    level->passedOver = 0;
    level->fresh = true;
    level->listing = name == nullptr ? findFirstEntry(searchPath.c_str(), &level->found)
                                     : findFirstEntryBelow(levels.back()->listing, name,
                                                           searchPath.c_str(), &level->found);
    // Names the listing cannot deliver, counted before any subdirectory is
    // listed, and named at the listing's end; folders the pattern left out.
    unsigned passedOver = namesPassedOver();
    noteFoldersLeftOut(foldersLeftOut());
    if (level->listing == INVALID_HANDLE_VALUE) {
      int error = errno; // 0: nothing (more) in it matched the pattern
      reportNamesPassedOver(shown, passedOver);
      if (error != 0)
        reportFolderNotSearched(shown, error);
      return false;
    }
    level->passedOver = passedOver;
    // The files ahead are read while the walk deals with this one.
    level->ahead =
        std::make_unique<ListingReadAhead>(level->listing, searchPath.c_str(), path.c_str());
    levels.push_back(std::move(level));
    return true;
  };
  // Ends the innermost level: its read-ahead, then its listing, then what
  // is to be said about it.
  auto leave = [&](int error) {
    std::unique_ptr<Level> level = std::move(levels.back());
    levels.pop_back();
    level->ahead.reset();
    closeListing(level->listing);
    path.resize(level->length);
    const char* shown = level->shown.empty() ? path.c_str() : level->shown.c_str();
    reportNamesPassedOver(shown, level->passedOver);
    if (error != 0)
      reportFolderCutShort(shown, error);
  };

  enter(directory, nullptr);
  while (!levels.empty()) {
    Level& level = *levels.back();
    path.resize(level.length);
    // Asked to stop: no further entry is started, and every listing ends.
    if (interruption() != 0) {
      leave(0);
      continue;
    }
    if (!level.fresh && !nextEntry(level.listing, &level.found, &level.passedOver)) {
      leave(errno);
      continue;
    }
    level.fresh = false;
    level.ahead->topUp(level.found);
    const char* name = level.found.cFileName;
    DWORD attributes = level.found.dwFileAttributes;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        consolePrint("\r");
      } else if (isDirectoryLink(level.found)) {
        // Not entered: what it links to lies outside the tree, or inside it
        // where the walk gets anyway, or above it, which would never end.
      } else {
        // Searched at once, depth-first: its whole subtree comes before the
        // next entry of this folder.
        path += name;
        path += QV_SEP;
        searchPath.assign(path).append(QV_SEP).append(pattern);
        enter(path.c_str(), name);
      }
    } else if (attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) {
      path += name;
      std::string shown;
      consolePrint("%s", kClearLine);
      consolePrint("Processing %s ... ", printablePath(path.c_str(), &shown));
      if (extractFile(path.c_str())) {
        consolePrint("Ok.\n");
        noteRestored();
      }
      reportFile(path.c_str());
    }
  }
}
