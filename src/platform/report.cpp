#include "platform.h"

#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

namespace {

// What the run could not do, for the closing count.
struct Counts {
  unsigned long long compressed;  // files that began 78 9C
  unsigned long long restored;    // of those
  unsigned long long notRestored; // of those
  unsigned long long kept;        // originals kept although their content was written
  unsigned long long unreadable;  // files that could not be looked at
  unsigned long long skipped;     // entries passed over: names unusable here, links not followed
  unsigned long long folders;     // folders not searched, or not in full
  unsigned long long leftOut;     // folders the pattern left out (no failure)
  unsigned long long stopped;     // the run stopped short (no memory)
  unsigned long long transcript;  // standard output could not be written (once at most)
};
Counts counts;
bool interrupted = false;

// Everything not done, counted by its reason (in the order first met), so
// that the closing lines tell what happened when the lines above have
// scrolled away.
struct Reason {
  std::string text;
  unsigned long long count;
};
std::vector<Reason> reasons;

void tally(const std::string& text, unsigned long long count = 1) {
  for (Reason& reason : reasons) {
    if (reason.text == text) {
      reason.count += count;
      return;
    }
  }
  try {
    reasons.push_back(Reason{text, count});
  } catch (const std::bad_alloc&) {
    // the reason goes uncounted; the count of what was not done holds
  }
}

// " (the system's words)" for an error, or "".
std::string inWords(int error) {
  return error != 0 ? std::string(" (") + systemErrorText(error) + ")" : std::string();
}

// One line, "quarvel: " and the text, through the platform's report path.
void reportLine(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

void reportLine(const char* format, ...) {
  // Most lines fit on the stack; a longer one takes the heap, and is cut
  // where there is no memory for it (the report must get out even then).
  static std::string line; // grown to the longest line, kept for the run
  char fixed[1024];
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length < 0) {
    va_end(again);
    return;
  }
  const char kStart[] = "quarvel: ";
  size_t start = sizeof kStart - 1;
  size_t size = start + static_cast<size_t>(length) + 2; // the line feed, the terminator
  char* text = fixed;
  if (size > sizeof fixed) {
    try {
      line.resize(size);
      text = &line[0];
    } catch (const std::bad_alloc&) {
      size = sizeof fixed;
    }
  }
  memcpy(text, kStart, start);
  vsnprintf(text + start, size - start - 1, format, again);
  va_end(again);
  size_t end = strlen(text);
  text[end] = '\n';
  text[end + 1] = '\0';
  consoleReport(text);
}

const char* notRestoredText(NotRestored why) {
  switch (why) {
  case NotRestored::cannotRead:
    return "reading it failed";
  case NotRestored::changedWhileRead:
    return "it changed while it was read";
  case NotRestored::tooLarge:
    return "it is 2 GiB or larger, more than quarvel restores";
  case NotRestored::noMemory:
    return "not enough memory (a file needs eleven times its size)";
  case NotRestored::tooLargeForZlib:
    return "ten times its size is more than zlib here can inflate into";
  case NotRestored::zlibRefused:
    return "the zlib library in use does not accept this build of quarvel";
  case NotRestored::outputNameTooLong:
    return "the name of its output, with .extracted, is longer than the file system allows";
  case NotRestored::earlierOutputStays:
    return "cannot be deleted";
  case NotRestored::outputNameTaken:
    return "is taken by a file whose name differs from it only in case (this folder does not "
           "tell upper and lower case apart)";
  case NotRestored::earlierOutputTheirs:
    return "belongs to another user, in a folder where only its owner may delete it";
  case NotRestored::damaged:
    return "the zlib stream is damaged";
  case NotRestored::cutShort:
    return "the zlib stream ends early (the download may be incomplete)";
  case NotRestored::overTenfold:
    return "its content is more than ten times its size (see the manual page)";
  case NotRestored::cannotWriteOutput:
    return "its output cannot be written";
  case NotRestored::none:
    break;
  }
  return "";
}

const char* keptText(Kept why) {
  switch (why) {
  case Kept::readOnly:
    return "it is read-only";
  case Kept::trailingBytes:
    return "bytes follow its zlib stream, which replacing would lose";
  case Kept::changed:
    return "it changed or went while it was restored";
  case Kept::cannotRename:
    return "the output cannot be renamed over it";
  case Kept::flushFailed:
    return "its output could not be flushed to disk";
  case Kept::outputGone:
    return "its output went before it could take its place (it was moved, deleted or replaced)";
  case Kept::notTheirs:
    return "its name is another user's entry, in a folder where only its owner may replace it";
  case Kept::none:
    break;
  }
  return "";
}

// " (reason)" for a system error, " (detail)" for a library's words, or "".
const char* because(int error, const char* detail, char* buffer, size_t size) {
  if (error != 0)
    snprintf(buffer, size, " (%s)", systemErrorText(error));
  else if (detail != nullptr && detail[0] != '\0')
    snprintf(buffer, size, " (%s)", detail);
  else
    buffer[0] = '\0';
  return buffer;
}

// Says why an original was kept (counted by the caller first, so that the
// count holds even where there is no memory left to say it).
void printKept(const char* shown, const char* outputShown, Kept why, int error) {
  char reason[160];
  because(error, nullptr, reason, sizeof reason);
  if (why == Kept::outputGone)
    reportLine("%s: kept as it was: %s", shown, keptText(why));
  else
    reportLine("%s: kept as it was: %s%s; its content is in %s", shown, keptText(why), reason,
               outputShown);
  tally(std::string("kept as it was: ") + keptText(why) + inWords(error));
}

// The output's path as shown, in `buffer`: the folder of `shown` and
// `outputName`, or for none "<path>.extracted".
const char* outputShown(const char* shown, const std::string& outputName, std::string* buffer) {
  if (!outputName.empty()) {
    const char* name = shown + strlen(shown);
    while (name > shown && !isSeparator(name[-1]))
      --name;
    std::string raw;
    buffer->assign(shown, static_cast<size_t>(name - shown))
        .append(printablePath(outputName.c_str(), &raw));
  } else {
    buffer->assign(shown).append(".extracted");
  }
  return buffer->c_str();
}

// A line built in pieces; what does not fit is cut.
struct Line {
  char text[512] = "";
  size_t used = 0;
  void add(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
  {
    va_list args;
    va_start(args, format);
    int wrote = vsnprintf(text + used, sizeof text - used, format, args);
    va_end(args);
    if (wrote > 0)
      used = std::min(used + static_cast<size_t>(wrote), sizeof text - 1);
  }
};

// "1,234,567".
const char* grouped(unsigned long long value, char* buffer) {
  char digits[32];
  int length = snprintf(digits, sizeof digits, "%llu", value);
  size_t out = 0;
  for (int i = 0; i < length; ++i) {
    if (i > 0 && (length - i) % 3 == 0)
      buffer[out++] = ',';
    buffer[out++] = digits[i];
  }
  buffer[out] = '\0';
  return buffer;
}

} // namespace

void reportFile(const char* path, const FileResult& r) {
  if (r.recognised)
    ++counts.compressed;
  if (r.restored)
    ++counts.restored;
  // Said once a run: on a file system that keeps no times (some network
  // ones), every output would say it. Not a failure.
  static bool timesSaid = false;
  if (r.restored && r.timesNotSet != 0 && !timesSaid) {
    timesSaid = true;
    char reason[160];
    std::string shown;
    reportLine("%s: its output could not be given the compressed file's times%s; where that is "
               "so, outputs keep the time they were written (said once)",
               printablePath(path, &shown), because(r.timesNotSet, nullptr, reason, sizeof reason));
  }
  bool nothingToSay = r.unreadable == 0 && !r.linkRefused && r.notRestored == NotRestored::none &&
                      r.kept == Kept::none;
  if (nothingToSay)
    return;
  std::string shown, output;
  char reason[160];
  const char* name = printablePath(path, &shown);
  if (r.linkRefused) {
    reportLine("%s: not followed: a link whose owner is neither the user running quarvel nor the "
               "owner of what it points at",
               name);
    ++counts.skipped;
    tally("not followed: a link of another owner");
    return;
  }
  if (r.unreadable != 0) {
    // Not looked at: it may or may not be compressed.
    reportLine("%s: cannot be read%s", name, because(r.unreadable, nullptr, reason, sizeof reason));
    ++counts.unreadable;
    tally("cannot be read" + inWords(r.unreadable));
    return;
  }
  if (!r.recognised)
    return;
  if (r.notRestored != NotRestored::none) {
    ++counts.notRestored;
    // By reason, without the detail that differs from file to file (which
    // damage zlib found).
    if (r.notRestored == NotRestored::earlierOutputStays)
      tally("not restored: the earlier output cannot be deleted" + inWords(r.error));
    else if (r.notRestored == NotRestored::earlierOutputTheirs)
      tally("not restored: the earlier output belongs to another user");
    else if (r.notRestored == NotRestored::outputNameTaken)
      tally("not restored: its output's name is taken by a file whose name differs only in case");
    else
      tally(std::string("not restored: ") + notRestoredText(r.notRestored) + inWords(r.error));
    bool earlierStays = r.notRestored == NotRestored::earlierOutputStays ||
                        r.notRestored == NotRestored::earlierOutputTheirs;
    bool nameTaken = r.notRestored == NotRestored::outputNameTaken;
    const char* earlier =
        r.earlierOutputDeleted || earlierStays || nameTaken ? outputShown(name, r.outputName, &output)
                                                            : nullptr;
    because(r.notRestored == NotRestored::earlierOutputTheirs ? 0 : r.error, r.detail, reason,
            sizeof reason);
    if (nameTaken)
      reportLine("%s: not restored: the name of its output, %s, %s", name, earlier,
                 notRestoredText(r.notRestored));
    else if (earlierStays)
      reportLine("%s: not restored: the earlier %s %s%s", name, earlier,
                 notRestoredText(r.notRestored), reason);
    else if (earlier != nullptr)
      reportLine("%s: not restored: %s%s; the earlier %s was deleted", name,
                 notRestoredText(r.notRestored), reason, earlier);
    else
      reportLine("%s: not restored: %s%s", name, notRestoredText(r.notRestored), reason);
    return;
  }
  if (r.kept != Kept::none) {
    ++counts.kept;
    printKept(name, outputShown(name, r.outputName, &output), r.kept, r.error);
  }
}

// The words for a folder that is no longer the one listed.
const char kReplacedFolder[] = "it is no longer the folder that was listed (a link, a file or "
                               "another folder has taken its name)";

void reportFolderNotSearched(const char* directory, int error) {
  std::string shown;
  char reason[160];
  if (error == ESTALE)
    reportLine("%s: not searched: %s", printablePath(directory, &shown), kReplacedFolder);
  else
    reportLine("%s: not searched%s", printablePath(directory, &shown),
               because(error, nullptr, reason, sizeof reason));
  ++counts.folders;
  tally(error == ESTALE ? "folder not searched: no longer the folder that was listed"
                        : "folder not searched" + inWords(error));
}

void reportFolderCutShort(const char* directory, int error) {
  std::string shown;
  char reason[160];
  if (error == ESTALE)
    reportLine("%s: not searched in full: %s", printablePath(directory, &shown), kReplacedFolder);
  else
    reportLine("%s: not searched in full: its listing broke off%s",
               printablePath(directory, &shown), because(error, nullptr, reason, sizeof reason));
  ++counts.folders;
  tally(error == ESTALE ? "folder not searched in full: no longer the folder that was listed"
                        : "folder not searched in full" + inWords(error));
}

void reportNamesPassedOver(const char* directory, unsigned count) {
  if (count == 0)
    return;
  std::string shown;
  if (count == 1)
    reportLine("%s: 1 entry skipped: its name cannot be used here (longer than 259 bytes, or "
               "not valid in this system's encoding)",
               printablePath(directory, &shown));
  else
    reportLine("%s: %u entries skipped: their names cannot be used here (longer than 259 "
               "bytes, or not valid in this system's encoding)",
               printablePath(directory, &shown), count);
  counts.skipped += count;
  tally("skipped: a name that cannot be used here", count);
}

void noteFoldersLeftOut(unsigned count) { counts.leftOut += count; }

void reportPatternNamesAFolder(const char* pattern) {
  std::string shown;
  reportLine("%s was taken as the file pattern, though it names a folder: quarvel searches one "
             "start directory, and takes the argument after it as the pattern",
             printablePath(pattern, &shown));
}

void reportReplacing() {
  if (reportToTerminal())
    reportLine("replacing files in place");
}

int runExitStatus() {
  return counts.notRestored + counts.kept + counts.unreadable + counts.skipped + counts.folders +
                     counts.stopped + counts.transcript >
                 0
             ? 1
             : 0;
}

void reportIgnoredArguments(int count, char** arguments, int listed) {
  if (count <= 0)
    return;
  char list[512];
  size_t used = 0;
  list[0] = '\0';
  for (int i = 0; i < count && used + 8 < sizeof list; ++i) {
    if (i == listed) {
      snprintf(list + used, sizeof list - used, " ...");
      break;
    }
    std::string shown;
    int wrote = snprintf(list + used, sizeof list - used, "%s%s", i ? " " : "",
                         printablePath(arguments[i], &shown));
    if (wrote < 0 || static_cast<size_t>(wrote) >= sizeof list - used) {
      snprintf(list + used, sizeof list - used, " ...");
      break;
    }
    used += static_cast<size_t>(wrote);
  }
  reportLine("ignored %d surplus argument%s: %s (a pattern such as *.pdf must be quoted, "
             "as in '*.pdf', or the shell expands it into names)",
             count, count == 1 ? "" : "s", list);
}

void reportInterrupted(int signal, bool outputClosed) {
  char number[40];
  // Once standard output is closed, nobody saw which files were shown.
  if (outputClosed)
    reportLine("standard output was closed (%s): stopped after %s compressed file%s had been "
               "restored; the rest are as they were",
               signalName(signal), grouped(counts.restored, number),
               counts.restored == 1 ? "" : "s");
  else
    reportLine("interrupted (%s): stopped after the last file shown; the files shown with "
               "\"Ok.\" are restored, the rest are as they were",
               signalName(signal));
  interrupted = true;
}

void reportTranscriptFailed(int error) {
  if (counts.transcript > 0 || error == EPIPE)
    return;
  counts.transcript = 1;
  char reason[160];
  reportLine("standard output cannot be written%s: the transcript is incomplete; the files are "
             "restored all the same",
             because(error != 0 ? error : EIO, nullptr, reason, sizeof reason));
  tally("standard output could not be written" + inWords(error != 0 ? error : EIO));
}

void finishTranscript() {
  if (fflush(stdout) != 0 || ferror(stdout))
    reportTranscriptFailed(errno);
}

void reportOutOfMemory() {
  ++counts.stopped;
  reportLine("out of memory: stopped after the last file shown; the files shown with \"Ok.\" "
             "are restored, the rest are as they were");
  try {
    tally("stopped: out of memory");
  } catch (const std::bad_alloc&) {
    // the reason goes uncounted; the exit status holds
  }
}

void reportSummary(const char* pattern) {
  bool failed = runExitStatus() != 0;
  bool anything = interrupted || failed;
  if (anything || reportToTerminal()) {
    Line line;
    char number[40], total[40];
    if (counts.notRestored > 0)
      line.add("%s of %s compressed file%s %s not restored", grouped(counts.notRestored, number),
               grouped(counts.compressed, total), counts.compressed == 1 ? "" : "s",
               counts.notRestored == 1 ? "was" : "were");
    else if (counts.compressed > 0 && counts.restored < counts.compressed)
      line.add("%s of %s compressed file%s restored", grouped(counts.restored, number),
               grouped(counts.compressed, total), counts.compressed == 1 ? "" : "s");
    else if (counts.compressed > 0)
      line.add("%s compressed file%s restored", grouped(counts.compressed, number),
               counts.compressed == 1 ? "" : "s");
    else if (!anything)
      line.add("no compressed files found");
    else if (interrupted)
      line.add("no compressed files restored");
    // The parts that follow, each after a comma unless it comes first.
    auto part = [&line](unsigned long long count, const char* one, const char* many) {
      char figure[40];
      if (count > 0)
        line.add("%s%s %s", line.used > 0 ? ", " : "", grouped(count, figure),
                 count == 1 ? one : many);
    };
    part(counts.kept, "original was kept", "originals were kept");
    part(counts.unreadable, "file could not be read", "files could not be read");
    part(counts.skipped, "file was skipped", "files were skipped");
    part(counts.folders, "folder was not searched", "folders were not searched");
    if (anything)
      line.add(" (see above)");
    reportLine("%s", line.text);
  }
  if (failed) {
    std::string text = "by reason: ";
    char figure[40];
    for (size_t i = 0; i < reasons.size(); ++i)
      text.append(i > 0 ? "; " : "")
          .append(grouped(reasons[i].count, figure))
          .append(" ")
          .append(reasons[i].text);
    reportLine("%s", text.c_str());
  }
  // Not a failure: the pattern did what it does, but perhaps not what was
  // meant.
  if (counts.leftOut > 0) {
    std::string shown;
    char figure[40];
    reportLine("%s folder%s not searched: %s name%s not match the pattern %s, which selects "
               "folders too",
               grouped(counts.leftOut, figure), counts.leftOut == 1 ? " was" : "s were",
               counts.leftOut == 1 ? "its" : "their", counts.leftOut == 1 ? " does" : "s do",
               printablePath(pattern, &shown));
  }
}
