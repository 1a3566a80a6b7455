// The directory walk.
//
// The walk lists each folder and hands every listed file to the extraction,
// and the files are shown in the transcript in the walk's order: depth-first,
// in listing order. The work of restoring is spread over threads (see
// workers.h): the walk hands runs of files to them ahead of their turn, and
// at each file's turn, on its own thread, does what was left of it, prints
// its line and has it reported. The result is that of one thread doing each
// file in turn, by this rule:
//
// Restoring a file changes names in its own folder only: its output's name
// ("<name>.extracted", or the shorter form with that ending), and with
// --replace its own. It changes no file that is there: every output is a new
// file. So restoring a file ahead of its turn can meet or do anything other
// than at its turn only through a name that the files before it change, or
// by a change of its own that a file before it would meet. Hence, ahead of
// its turn, a file
//
//   1. is opened by its own name, never through a link (which may lead to
//      any name, an earlier file's output too): a link waits for its turn,
//      what it points at is looked at then, and no file after it is handed
//      out before it is done;
//   2. is no name that a file before it may change: a name ending in
//      ".extracted" (in any case: a folder may not tell case apart) waits
//      for its turn;
//   3. has one name: a file with several names may be reached by another
//      (whose restore would move its time of last access, or replace that
//      name), and waits for its turn;
//   4. gets its output without a name until the output is complete, and the
//      name then only where it is free: an earlier output at the name is
//      deleted at the file's turn (so that nothing done ahead deletes or
//      replaces anything), and a failed file's earlier output too. Only a
//      file whose output name no other file can have goes ahead (see
//      outputNameIsItsOwn), so that an output named ahead is never taken
//      for another file's earlier output;
//   5. with --replace, takes the compressed file's name only at its turn
//      (and once its group is flushed);
//   6. that fails for want of something others hold too (space,
//      descriptors, memory) is tried again at its turn, where the one-thread
//      run would meet that, with nothing done ahead of it holding any.
//
// Folders are listed ahead of their turn: no file before a folder changes
// what its listing holds, unless the folder is one the walk reaches again
// under another path (a bind mount), which is listed only once the work in
// it is done. A stop (a signal, a closed pipe) ends the run at a turn: what
// was done ahead of it is undone (its outputs deleted), so that the tree
// holds what the transcript shows. mayGoAhead and the extraction's Turn::
// ahead steps are where these are kept.
#include "../platform/platform.h"

#include "walk.h"

#include "../driver/settings.h"
#include "../extract/extract.h"
#include "../platform/report.h"
#include "workers.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace {

// Files of one folder handed to a thread at once.
const size_t kRun = 8;
// How far the listing goes ahead of the files' turns, in entries: the files
// a thread may be given, a few runs each.
const size_t kAheadPerThread = 8 * kRun;
// Entries listed and not yet shown at most (with --replace those held for a
// group are among them), and folders they may lie in, each held open.
const size_t kMostPending = 4096;
const size_t kMostFolders = 256;

// One folder of the walk, as its entries share it.
struct WalkFolder {
  FolderHold hold;
  FolderIdentity identity;
  std::vector<std::string> deleted; // names this run deleted in it (at their turn)
  size_t pending = 0;               // its entries not yet shown
};

// An entry of the walk, from its listing to its line in the transcript.
struct Item {
  enum Kind { folder, dots, file, folderEnd };
  Kind kind;
  std::string path; // a folder's as shown (with its separator), a file's, or ""
  int error = 0;    // folder: why it was not searched (in full); 0: it was
  unsigned passedOver = 0;
  bool listed = false; // folder: its listing was opened
  std::shared_ptr<WalkFolder> in;
  bool ahead = false; // it may be restored ahead of its turn
  bool link = false;  // a link: what it points at is looked at at its turn
  enum State { queued, running, done };
  std::atomic<int> state{queued};
  bool turned = false; // its turn has come: what was left of it is done
  bool shown = false;  // its "Processing" text is on the transcript
  bool passed = false; // passed over: nothing is shown for it
  Restore restore;
};

// QUARVEL_HOLD_BEFORE_FOLDER, for tests: when set to a path, the walk waits
// before it opens each folder below the start directory, once the files
// listed before it are done as far as they may be ahead of their turn: it
// creates <path>.ready, waits for <path>.go to appear and deletes it. A
// test changes the tree in between.
const char* holdPath() {
  static const char* hold = getenv("QUARVEL_HOLD_BEFORE_FOLDER");
  return hold != nullptr && hold[0] != '\0' ? hold : nullptr;
}

void holdBeforeFolder() {
  const char* hold = holdPath();
  if (hold == nullptr)
    return;
  std::string ready = std::string(hold) + ".ready", go = std::string(hold) + ".go";
  if (FILE* mark = fopen(ready.c_str(), "w"))
    fclose(mark);
  for (;;) {
    if (FILE* there = fopen(go.c_str(), "rb")) {
      fclose(there);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  remove(go.c_str());
}

// Whether a listed file may be restored ahead of its turn (rules 1, 2 and
// 4; rule 3 is looked at when it is opened). A name ending in ".extracted"
// in any case waits: in a folder that does not tell case apart,
// "a.EXTRACTED" is the output name of "a".
bool mayGoAhead(const char* name, bool replace) {
  static const char kSuffix[] = ".extracted";
  size_t length = strlen(name);
  size_t suffix = sizeof kSuffix - 1;
  if (length >= suffix) {
    const char* end = name + length - suffix;
    size_t i = 0;
    while (i < suffix && tolower(static_cast<unsigned char>(end[i])) == kSuffix[i])
      ++i;
    if (i == suffix)
      return false;
  }
  return outputNameIsItsOwn(name, replace);
}

// What restoring a file came to for want of something that others hold too:
// its opening, its reading or its output.
bool shortOf(const FileResult& result) {
  return isShortage(result.unreadable) || result.notRestored == NotRestored::noMemory ||
         ((result.notRestored == NotRestored::cannotWriteOutput ||
           result.notRestored == NotRestored::cannotRead) &&
          isShortage(result.error));
}

// How far the work ahead of the files' turns may go, as the descriptors
// allow. The steps at each turn may take what the one-thread run takes
// (descriptorsForTurns, and the folders whose entries wait for their
// turn); the work ahead takes only what is left: two for each thread (a
// file and its output), one for each folder listed ahead, one for each
// output done ahead (kept open until its turn: one held for its group, or
// one whose name was taken). Too few left, and nothing goes ahead: the run
// is the one-thread run.
struct Ahead {
  unsigned threads; // besides the walk's
  size_t entries;   // listed ahead of their turn at most (0: none)
  size_t folders;   // with entries not yet shown at most, each held open
};

Ahead aheadAllowed(int requested, bool replace) {
  size_t spare = descriptorsSpare(size_t{1} << 20);
  size_t waiting = replace ? std::max<size_t>(2, std::min(kMostFolders, spare / 16)) : 2;
  size_t turns = descriptorsForTurns(replace) + waiting;
  size_t left = spare > turns ? spare - turns : 0;
  Ahead ahead = {workerCount(requested, left / 4 / 2), 0, waiting};
  if (ahead.threads == 0)
    return ahead;
  ahead.entries = std::max<size_t>(1, std::min(kAheadPerThread * (ahead.threads + 1), left / 2));
  ahead.folders = std::min(kMostFolders, waiting + std::max<size_t>(1, left / 4));
  return ahead;
}

class Walk {
public:
  Walk(const char* directory, const char* pattern)
      : pattern_(pattern), allowed_(aheadAllowed(runSettings.workers, runSettings.replaceOriginals)),
        workers_(allowed_.threads, memoryBudget()) {
    path_ = directory;
    // A start directory typed without a trailing separator still names the
    // directory itself: its entries are built below it, not beside it.
    if (!endsWithSeparator(directory))
      path_ += QV_SEP;
    searchPath_ = std::string(directory) + QV_SEP + pattern;
    mostFolders_ = allowed_.folders;
    ahead_ = workers_.threads() == 0 ? 0 : allowed_.entries;
    enter(directory, nullptr);
  }

  // Runs the walk to its end, or to a stop.
  void run();
  void go();

private:
  // One folder being listed: its open listing, the entry it delivered last,
  // and where its own path ends in the walk's path.
  struct Level {
    HANDLE listing;
    WIN32_FIND_DATAA found;
    size_t length;     // of the folder's text in the walk's path, separator included
    std::string shown; // the folder as the reports name it ("" for the walk's path)
    unsigned passedOver;
    bool fresh; // `found` is its first entry, not yet dealt with
    std::shared_ptr<WalkFolder> folder;
  };

  static unsigned long long memoryBudget();
  bool listMore();
  bool step();
  void enter(const char* shown, const char* name);
  void leave(int error);
  Item& add(Item::Kind kind, const std::shared_ptr<WalkFolder>& in = nullptr);
  bool sameFolderPending(const FolderIdentity& identity) const;
  bool handOut();
  bool takeTurns();
  void takeTurn(Item& item);
  void startAgainAlone(size_t from);
  bool show();
  void print(Item& item);
  void stop();

  std::string path_;       // of the folder being listed, and of its entry being dealt with
  std::string searchPath_; // of the folder being listed next
  std::string pattern_;
  std::vector<std::unique_ptr<Level>> levels_;
  bool blocked_ = false; // the next folder waits for the work on it under another path
  bool listing_ = true;  // false once the walk may list no more

  // Entries listed and not yet shown, in the walk's order; the first
  // `turned_` have had their turn, the first `handed_` are handed out (or
  // not to be).
  // (Shared with the runs handed out: one may still look at an entry whose
  // turn came, and went, before its thread got to it.)
  std::deque<std::shared_ptr<Item>> items_;
  size_t turned_ = 0;
  size_t handed_ = 0;
  size_t folders_ = 0; // folders with entries not yet shown
  size_t mostFolders_; // ... at most, each held open
  Ahead allowed_;
  // The threads: ended (each after the file it is at) before the entries
  // they work on go.
  Workers workers_;
  size_t ahead_; // entries listed ahead of their turn at most (0: none)
};

unsigned long long Walk::memoryBudget() {
  // A quarter of the memory there is; at least enough for a few large
  // files at once, where there is that much (an address-space limit may
  // leave far less).
  unsigned long long memory = memoryAvailable();
  unsigned long long budget = memory / 4;
  unsigned long long least = 256ull << 20;
  if (memory > 0 && least > memory / 2)
    least = memory / 2;
  return budget > least ? budget : least;
}

Item& Walk::add(Item::Kind kind, const std::shared_ptr<WalkFolder>& in) {
  items_.push_back(std::make_shared<Item>());
  Item& item = *items_.back();
  item.kind = kind;
  item.in = in;
  if (in && in->pending++ == 0)
    ++folders_;
  return item;
}

// "Looking for <folder> ... " first, and then what the listing found, at
// the folder's turn; the listing itself now.
void Walk::enter(const char* shown, const char* name) {
  Item& item = add(Item::folder);
  item.path = shown;
  auto level = std::make_unique<Level>();
  level->length = path_.size();
  level->shown = name == nullptr ? shown : "";
  level->passedOver = 0;
  level->fresh = true;
  level->listing = name == nullptr ? findFirstEntry(searchPath_.c_str(), &level->found)
                                   : findFirstEntryBelow(levels_.back()->listing, name,
                                                         searchPath_.c_str(), &level->found);
  // Names the listing cannot deliver, counted before any subdirectory is
  // listed, and named at the listing's end; folders the pattern left out.
  unsigned passedOver = namesPassedOver();
  noteFoldersLeftOut(foldersLeftOut());
  if (level->listing == INVALID_HANDLE_VALUE) {
    item.error = errno; // 0: nothing (more) in it matched the pattern
    item.passedOver = passedOver;
    return;
  }
  auto folder = std::make_shared<WalkFolder>();
  folder->hold = holdFolder(level->listing);
  if (!folder->hold) {
    item.error = errno;
    closeListing(level->listing);
    return;
  }
  folder->identity = folderIdentity(*folder->hold);
  item.listed = true;
  level->passedOver = passedOver;
  level->folder = folder;
  levels_.push_back(std::move(level));
}

// Ends the innermost level: its listing, then what is to be said about it,
// at its turn.
void Walk::leave(int error) {
  std::unique_ptr<Level> level = std::move(levels_.back());
  closeListing(level->listing);
  path_.resize(level->length);
  Item& item = add(Item::folderEnd);
  item.path = level->shown.empty() ? path_ : level->shown;
  item.error = error;
  item.passedOver = level->passedOver;
  levels_.pop_back();
}

bool Walk::sameFolderPending(const FolderIdentity& identity) const {
  if (identity.device == 0 && identity.inode == 0)
    return false;
  for (const auto& item : items_)
    if (item->in && item->in->identity == identity)
      return true;
  return false;
}

// The next step of the listing: one entry, or the end of a folder. False
// when there is nothing more to list now.
bool Walk::step() {
  if (levels_.empty())
    return false;
  Level& level = *levels_.back();
  path_.resize(level.length);
  if (!level.fresh && !blocked_) {
    BOOL more = findNextEntry(level.listing, &level.found);
    level.passedOver += namesPassedOver();
    if (more != 1) {
      leave(errno);
      return true;
    }
  }
  level.fresh = false;
  const char* name = level.found.cFileName;
  DWORD attributes = level.found.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      add(Item::dots);
    } else if (isDirectoryLink(level.found)) {
      // Not entered: what it links to lies outside the tree, or inside it
      // where the walk gets anyway, or above it, which would never end.
    } else {
      // The same folder under another path, with work in it outstanding:
      // listed once that is done.
      blocked_ = sameFolderPending(entryIdentity(level.listing));
      if (blocked_)
        return false;
      // Searched at once, depth-first: its whole subtree comes before the
      // next entry of this folder, which meanwhile holds no descriptor of
      // its own unless work in it is outstanding (however deep the walk
      // goes).
      if (level.folder->pending == 0)
        level.folder->hold.reset();
      path_ += name;
      path_ += QV_SEP;
      searchPath_.assign(path_).append(QV_SEP).append(pattern_);
      if (holdPath() != nullptr) {
        handOut();
        workers_.waitUntil([this] {
          for (size_t i = turned_; i < handed_; ++i)
            if (items_[i]->ahead && items_[i]->state.load() != Item::done)
              return false;
          return true;
        });
        holdBeforeFolder();
      }
      enter(path_.c_str(), name);
    }
  } else if (isLink(level.found) ||
             (attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL))) {
    if (!level.folder->hold)
      level.folder->hold = holdFolder(level.listing); // null: none to be had, said at its turn
    Item& item = add(Item::file, level.folder);
    item.path = path_ + name;
    item.restore.folder = level.folder->hold;
    item.restore.name = name;
    item.restore.replace = runSettings.replaceOriginals;
    item.link = isLink(level.found);
    item.ahead =
        !item.link && item.restore.folder && mayGoAhead(name, runSettings.replaceOriginals);
  }
  return true;
}

// Lists as far ahead as the work allows.
bool Walk::listMore() {
  bool listed = false;
  if (!listing_)
    return false;
  for (;;) {
    size_t waiting = items_.size() - turned_;
    bool room = ahead_ == 0 ? waiting == 0 : waiting < ahead_;
    if (!room || items_.size() >= kMostPending || folders_ >= mostFolders_ || !step())
      return listed;
    listed = true;
  }
}

// Hands out runs of the files listed ahead of their turn.
bool Walk::handOut() {
  if (workers_.threads() == 0)
    return false;
  bool handed = false;
  std::vector<std::shared_ptr<Item>> run;
  auto give = [this, &run, &handed] {
    if (run.empty())
      return;
    std::vector<std::shared_ptr<Item>> files;
    files.swap(run);
    Workers* workers = &workers_;
    Buffers buffers = workers_.aheadBuffers();
    workers_.hand([files, workers, buffers](unsigned thread, const std::function<bool()>& goOn) {
      for (const std::shared_ptr<Item>& item : files) {
        if (!goOn())
          return;
        int queued = Item::queued;
        if (!item->state.compare_exchange_strong(queued, Item::running))
          continue; // its turn came first
        try {
          extractFile(&item->restore, Turn::ahead, buffers);
        } catch (const std::bad_alloc&) {
          undoAhead(&item->restore); // at its turn, as without the threads
        }
        if (item->restore.left != Left::everything)
          workers->countFile(thread);
        item->state.store(Item::done, std::memory_order_release);
        workers->progressed();
      }
    });
    handed = true;
  };
  // Runs as long as there are files for every thread to have a run of
  // its own, up to kRun: a few large files go one to a thread.
  size_t files = items_.size() - handed_;
  size_t length = std::max<size_t>(1, std::min(kRun, files / (workers_.threads() + 1)));
  for (; handed_ < items_.size(); ++handed_) {
    Item& item = *items_[handed_];
    // Nothing after a link is handed out before its turn (rule 1).
    if (item.link && !item.turned)
      break;
    if (item.kind != Item::file || !item.ahead || item.turned ||
        (!run.empty() && (run.size() == length || run.back()->in != item.in)))
      give();
    if (item.kind == Item::file && item.ahead && !item.turned)
      run.push_back(items_[handed_]);
  }
  give();
  return handed;
}

// A file's turn: what was left of it is done on the walk's thread.
void Walk::takeTurn(Item& item) {
  Restore& restore = item.restore;
  if (!restore.folder) {
    restore.result.unreadable = EMFILE; // its folder could not be held
    return;
  }
  // A name this run deleted (an earlier output) is passed over while
  // nothing holds it, as a listing read as it goes would not deliver it.
  const std::vector<std::string>& deleted = item.in->deleted;
  if (std::find(deleted.begin(), deleted.end(), restore.name) != deleted.end() &&
      entryGone(*restore.folder, restore.name.c_str())) {
    item.passed = true;
    return;
  }
  if (item.link) {
    // A link to a file is restored like the file (followed only as
    // openInput allows); one to a folder is not entered, and one that
    // leads nowhere is passed over.
    DWORD attributes = linkAttributes(*restore.folder, restore.name.c_str());
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL))) {
      item.passed = true;
      return;
    }
  }
  if (&item == items_.front().get() && !item.shown) {
    item.shown = true;
    std::string shown;
    consolePrint("%s", kClearLine);
    consolePrint("Processing %s ... ", printablePath(item.path.c_str(), &shown));
  }
  Buffers buffers = workers_.buffers();
  bool whole = restore.left == Left::everything;
  bool restored = extractFile(&restore, Turn::atTurn, buffers);
  if (!restored && shortOf(restore.result) && (workers_.threads() > 0 || handed_ > turned_)) {
    // Short of space, descriptors or memory: as the one-thread run would
    // meet that, with nothing done ahead of this file holding any. What the
    // first try did stays done: an earlier output it deleted is gone.
    bool earlierDeleted = restore.result.earlierOutputDeleted;
    startAgainAlone(turned_ + 1);
    restore.left = Left::everything;
    extractFile(&restore, Turn::atTurn, buffers);
    restore.result.earlierOutputDeleted = restore.result.earlierOutputDeleted || earlierDeleted;
    workers_.start();
  }
  if (whole)
    workers_.countFile(0);
  if (restore.result.earlierOutputDeleted)
    item.in->deleted.push_back(restore.outputName());
}

// Ends the threads (and all they hold), undoes what was done ahead of its
// turn from the entry `from` on, and completes the held replacements; the
// caller starts the threads again.
void Walk::startAgainAlone(size_t from) {
  workers_.stop();
  workers_.end();
  for (size_t i = from; i < items_.size(); ++i) {
    Item& item = *items_[i];
    if (item.kind == Item::file && !item.turned && item.state.load() == Item::done) {
      undoAhead(&item.restore);
      item.state.store(Item::queued);
    }
  }
  completeReplacements();
  releaseThreadBuffers();
  workers_.resume();
  handed_ = std::min(handed_, from);
}

bool Walk::takeTurns() {
  bool moved = false;
  while (turned_ < items_.size()) {
    Item& item = *items_[turned_];
    if (item.kind == Item::file) {
      int state = item.state.load(std::memory_order_acquire);
      if (state == Item::running)
        return moved;
      if (state == Item::queued && !item.state.compare_exchange_strong(state, Item::running))
        return moved; // a thread took it just now
      takeTurn(item);
      item.state.store(Item::done);
    }
    item.turned = true;
    ++turned_;
    moved = true;
  }
  return moved;
}

// Prints what has had its turn, in order, as far as nothing before it
// waits for its group flush.
bool Walk::show() {
  bool shown = false;
  while (!items_.empty() && turned_ > 0) {
    Item& item = *items_.front();
    if (item.kind == Item::file && item.restore.replacing && item.restore.result.restored &&
        item.restore.left == Left::nothing) {
      if (!item.restore.replaced.done)
        return shown; // held for its group
      settleReplacement(&item.restore);
    }
    print(item);
    if (item.in && --item.in->pending == 0) {
      --folders_;
      // A folder above the one being listed holds no descriptor while
      // none of its entries waits (however deep the walk goes): it is held
      // again when its listing delivers another file.
      if (levels_.empty() || levels_.back()->folder != item.in)
        item.in->hold.reset();
    }
    items_.pop_front();
    --turned_;
    if (handed_ > 0)
      --handed_;
    shown = true;
  }
  return shown;
}

void Walk::print(Item& item) {
  std::string shown;
  switch (item.kind) {
  case Item::folder:
    consolePrint("%s", kClearLine);
    consolePrint("\rLooking for %s ... ", printablePath(item.path.c_str(), &shown));
    if (!item.listed) {
      reportNamesPassedOver(item.path.c_str(), item.passedOver);
      if (item.error != 0)
        reportFolderNotSearched(item.path.c_str(), item.error);
    }
    break;
  case Item::dots:
    consolePrint("\r");
    break;
  case Item::folderEnd:
    reportNamesPassedOver(item.path.c_str(), item.passedOver);
    if (item.error != 0)
      reportFolderCutShort(item.path.c_str(), item.error);
    break;
  case Item::file:
    if (item.passed)
      break;
    if (!item.shown) {
      consolePrint("%s", kClearLine);
      consolePrint("Processing %s ... ", printablePath(item.path.c_str(), &shown));
    }
    if (item.restore.result.restored)
      consolePrint("Ok.\n");
    reportFile(item.path.c_str(), item.restore.result);
    break;
  }
}

// Asked to stop: no file is started; the files done ahead of their turn
// have it, as far as they come one after the other, and are shown (their
// group completed first); what was done ahead of the rest is undone.
void Walk::stop() {
  workers_.stop();
  while (turned_ < items_.size()) {
    Item& item = *items_[turned_];
    if (item.kind == Item::file) {
      if (item.state.load() != Item::done || item.restore.left == Left::everything)
        break;
      takeTurn(item);
    }
    item.turned = true;
    ++turned_;
  }
  completeReplacements();
  show();
  for (auto& item : items_)
    if (item->kind == Item::file && !item->turned && item->state.load() == Item::done)
      undoAhead(&item->restore);
  items_.clear();
  turned_ = handed_ = 0;
}

void Walk::run() {
  try {
    go();
  } catch (const std::bad_alloc&) {
    // Out of memory (for a listing or a name): the entries listed so far
    // have their turn, nothing more is listed, and the run ends as a stop
    // ends it; the driver says so.
    try {
      listing_ = false;
      go();
    } catch (const std::bad_alloc&) {
    }
    try {
      stop();
    } catch (const std::bad_alloc&) {
    }
    throw;
  }
}

void Walk::go() {
  for (;;) {
    if (interruption() != 0) {
      stop();
      return;
    }
    bool moved = listMore();
    moved = handOut() || moved;
    moved = takeTurns() || moved;
    moved = show() || moved;
    if (items_.empty() && (levels_.empty() || !listing_))
      return;
    if (moved)
      continue;
    // Nothing moves by itself: the file whose turn it is is being restored,
    // or the entries shown next wait for their group flush.
    if (turned_ < items_.size()) {
      Item& item = *items_[turned_];
      if (&item == items_.front().get() && !item.shown && item.ahead) {
        item.shown = true;
        std::string shown;
        consolePrint("%s", kClearLine);
        consolePrint("Processing %s ... ", printablePath(item.path.c_str(), &shown));
      }
      if (!workers_.helpOnce())
        workers_.waitUntil([&item] { return item.state.load() == Item::done; });
    } else {
      completeReplacements();
    }
  }
}

} // namespace

void searchDirectory(const char* directory, const char* pattern) {
  Walk walk(directory, pattern);
  walk.run();
}
