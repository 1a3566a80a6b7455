// Reading ahead.
//
// Why a result prepared ahead may stand in for the walk's own reading.
//
// The walk restores the files of a listing one after the other; everything
// it changes in the tree, it changes through names: it creates, writes and
// deletes outputs (names ending in ".extracted", or a shorter name with that
// ending), and with --replace renames an output over the compressed file's
// name. So no file the walk has yet to reach can be changed by this run,
// except through a name the run records as it changes it (noteNameChanged).
// Anyone else may change anything at any time.
//
// A worker prepares a file exactly as the walk would (inflateOpenFile, the
// extraction's one decision path, over the same bytes), and the result
// stands for the file at its turn only when all of these hold, each checked
// where it is written below:
//
//   1. It was read as a plain file with one name, never through a link:
//      no other name, which the run might change, reaches it
//      (openInputAhead, and `links` in prepare).
//   2. Its name is not one the run writes to: not an output's
//      (outputName, when the job is made).
//   3. The run changed no name of its since the job was made
//      (nameChangedSince, at the turn).
//   4. At its turn, its name still holds the very file that was read, as it
//      was read: the same device, file number, length and times of last
//      write and last change (the time of last change moves with a write, a
//      new name, a lost name or a change of owner or permissions), one name,
//      no link (stampAtTurn, compared in standsAtTurn).
//   5. Its read did not fail on a condition that may pass (an error, no
//      memory): then the walk reads it again and says what it finds
//      (usableResult).
//
// What the worker saw of the file's times is not used where its read could
// have moved them: a worker reads without moving the time of last access
// where the system allows that (as the walk does), and the times are those
// the check at the turn found. A budget for the file's memory is taken
// before anything of it is read, so a file that does not fit is never read
// by a worker at all.
#include "../platform/platform.h"

#include "readahead.h"

#include "file_limits.h"
#include "inflate.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

// The folder of a listing, held for the workers while one of them may open
// an entry of it (under `lock`).
struct FolderUse {
  HANDLE folder;
  unsigned users;
};

// One file handed to the workers.
struct ReadAheadJob {
  enum State { queued, reading, done };
  char name[MAX_PATH]; // an entry of `folder`
  FolderUse* folder;
  const ListingReadAhead* owner;
  State state = queued;
  bool dropped = false;        // given up while a worker read it: the worker frees it
  bool usable = false;         // the result may stand in for the walk's reading
  bool byWalk = false;         // prepared by the walk, between its own files
  double seconds = 0;          // preparing it took
  unsigned long long queuedAt; // how many names had changed when it was made
  size_t reserved = 0;         // bytes counted against the budget
  InputFile input = {};        // as the worker opened it (closed since)
  FileStamp stamp = {};
  FileReadAhead result = {};
};

namespace {

using Clock = std::chrono::steady_clock;

// Files read ahead of the walk at most, and the bytes they may hold (inputs
// and inflated content, counted by the capacity asked for). A file that
// needs more than the budget alone is left to the walk, which reads one file
// at a time as it always has: read-ahead adds this constant to the memory a
// run needs, never a second large file.
const size_t kWindow = 32;
const size_t kHeldWindow = 64; // with QUARVEL_READ_AHEAD_HOLD
const size_t kBudget = size_t{64} << 20;
const unsigned kMostWorkers = 16;
// New files are handed out in batches: a worker woken for each file would
// cost the walk a wake-up per file, and the worker a start per file.
const size_t kBatch = 8;
std::mutex lock;

// Each worker sleeps on a condition of its own and is woken only when there
// is a job it may take; the walk is told a job is done only when it waits
// for one.
struct Worker {
  std::thread thread;
  double seconds = 0;           // of processor time, once it has ended
  std::condition_variable wake; // there is a job for it, or the workers are to stop
  bool asleep = false;          // under `lock`; cleared by whoever wakes it
};
std::vector<std::unique_ptr<Worker>> workers;
std::condition_variable jobDone; // a job the walk waits for is done
bool walkWaits = false;          // under `lock`
bool running = false;            // workers started (main thread only, set before they run)
std::atomic<bool> stopping{false};
// Counts of jobs handed out and of jobs done, for whoever waits to look
// without the lock while it spins (see kSpin).
std::atomic<unsigned long> handedOut{0};
std::atomic<unsigned long> finished{0};
// Workers looking for work without sleeping (see kSpin): no more than
// there are processors besides the walk's, or they would take turns with
// those that work.
unsigned spinning = 0; // under `lock`
unsigned mostSpinning = 1;

// A worker out of work, and the walk waiting for a file being prepared,
// first look again for this long before they sleep: waking a sleeping
// thread takes longer than preparing a file (on a virtual machine whose
// idle processor the host has to bring back, tens of microseconds), and
// a folder's files come a few microseconds after the last file of the
// folder before.
const auto kSpin = std::chrono::microseconds(200);

bool readsWait();

// How long to look again before sleeping (see readsWait).
Clock::duration spinFor() { return readsWait() ? Clock::duration::zero() : kSpin; }

// Looks at `counter` until it is no longer `seen`, up to `until`; whether
// it changed.
bool spinWhile(const std::atomic<unsigned long>& counter, unsigned long seen,
               Clock::time_point until) {
  for (unsigned i = 1;; ++i) {
    if (counter.load(std::memory_order_acquire) != seen || stopping.load())
      return true;
    relaxProcessor();
    if (i % 64 == 0 && Clock::now() > until)
      return false;
  }
}

unsigned atOnce = 1;            // how many workers may prepare files at once, under `lock`
unsigned preparing = 0;         // files being prepared now, under `lock`
std::deque<ReadAheadJob*> jobs; // handed out and not yet taken, in the walk's order
size_t bytesInFlight = 0;       // under `lock`

// The names this run changed, each with the count of changes at that point;
// those older than every job out are forgotten.
struct ChangedName {
  unsigned long long at;
  std::string name;
};
std::deque<ChangedName> changedNames; // main thread only
unsigned long long changeCount = 0;

// The listing whose entries the walk deals with now (main thread only).
const ListingReadAhead* walked = nullptr;

// QUARVEL_READ_AHEAD_HOLD, for tests: when set to a path, each folder's
// files are all read ahead before the walk takes the first, and the walk
// then waits: it creates <path>.ready, waits for <path>.go to appear and
// deletes it. A test changes the tree in between.
const char* holdPath = nullptr;
// QUARVEL_READ_AHEAD_SKIP, for tests: files whose path holds this text are
// never read ahead (a fault test makes its fault in the walk's own reading).
const char* skipText = nullptr;

// ---------------------------------------------------------------------------
// Whether read-ahead gains, measured as the run goes (main thread only).
//
// Where the walk is fast, one worker on a spare processor keeps ahead of it
// and the walk finds each file prepared; where reads wait (a cold disk, a
// network share), more reads at once may or may not be faster, depending on
// the device; on a machine whose other processors are busy, a worker only
// takes turns with the walk. The only honest measure is the walk's own pace:
// the run goes in rounds of kRound files, and now and then tries a round
// with half as many reads at once, or, at the fewest, without read-ahead
// (where reads wait, every worker reads from the first such file on, and
// while the walk still waits for them a trial has four times as many at
// once). A round's time is taken per unit of work
// (its files' bytes, and a constant per file), so that rounds of larger
// files do not look slower. The trial is taken only when it is faster by a
// margin twice in a row, and tried again after a while, since a cold cache
// turns warm as a run goes on.
const unsigned kRound = 256;
const unsigned kSettle =
    32; // files at the start of a round not counted: the window fills or empties
const double kMargin = 1.04; // a pace must be this much faster to be taken
const unsigned kRoundsBetweenTrials = 12;
const double kBytesPerFile = 8192; // a file's own cost, in bytes of work
const double kPlainGain = 1.25;    // a pace this much ahead of the estimate needs no trial
const double kWaiting = 0.2;       // waits for reads this share of a round call for more at once

struct Setting {
  bool on;
  unsigned width; // workers at once, when on
  bool operator==(const Setting& other) const {
    return on == other.on && (!on || width == other.width);
  }
};

struct Pace {
  Setting kept = {true, 1};
  Setting tried = {true, 1};
  bool trial = false;           // this round tries `tried`
  Setting favoured = {true, 1}; // a trial that was faster once, to be tried again
  double keptPace = 0;          // seconds per unit of work of `kept` (0: not measured yet)
  unsigned roundsToTrial = 1;
  unsigned filesInRound = 0;
  double work = 0;            // in this round, after the settling files
  double roundWait = 0;       // seconds the walk waited for workers in this round
  double ownSeconds = 0;      // seconds the walk spent preparing files itself in this round
  double preparedSeconds = 0; // seconds files taken this round took to prepare, by anyone
  unsigned preparedFiles = 0; // those files
  Clock::time_point roundStart;
  unsigned fewest = 1; // workers at once to start with: processors besides the walk's
  unsigned trialCount = 0;
  bool wentWide = false; // reads were found to wait, and every worker was put to work
  // For the report (QUARVEL_READ_AHEAD_REPORT).
  unsigned long long files = 0, prepared = 0, preparedByWalk = 0, waited = 0, readByWalk = 0,
                     roundsOff = 0, rounds = 0;
  double waitSeconds = 0;
  unsigned widest = 1;
};
Pace pace;

const Setting& settingNow() { return pace.trial ? pace.tried : pace.kept; }

bool handingOut() { return running && settingNow().on; }

void applySetting() {
  std::lock_guard<std::mutex> guard(lock);
  atOnce = handingOut() ? settingNow().width : 0;
}

// The setting to try next, against `kept`: with reads that wait for the
// disk, and the walk waiting for them a good part of a round, four times as
// many reads at once; otherwise half as many; and at the fewest, none at
// all.
Setting nextTrial(double waitShare) {
  const Setting& kept = pace.kept;
  unsigned most = static_cast<unsigned>(workers.size());
  ++pace.trialCount;
  if (!kept.on)
    return Setting{true, kept.width};
  if (readsWait() && waitShare > kWaiting && kept.width < most)
    return Setting{true, std::min(kept.width * 4, most)};
  if (kept.width > pace.fewest)
    return Setting{true, std::max(kept.width / 2, pace.fewest)};
  return Setting{false, kept.width};
}

// Counts one file at its turn, and at the end of a round decides what the
// next round does.
void countTurn() {
  ++pace.files;
  // Reads that wait (a cold disk, a network share) put every worker to work
  // at once: on a slow share a round at one read at a time takes seconds.
  // Rounds with fewer are tried as for any kept setting, after a while: a
  // trial round with fewer reads costs most where reads wait longest.
  unsigned most = static_cast<unsigned>(workers.size());
  if (!pace.wentWide && !pace.trial && pace.kept.on && pace.kept.width < most && readsWait()) {
    pace.wentWide = true;
    pace.kept.width = most;
    pace.favoured = pace.kept;
    pace.keptPace = 0;
    pace.widest = most;
    pace.filesInRound = 0; // a round of its own
    pace.roundsToTrial = kRoundsBetweenTrials;
    applySetting();
  }
  Clock::time_point now = Clock::now();
  if (pace.filesInRound == kSettle) {
    pace.roundStart = now;
    pace.work = 0;
    pace.roundWait = 0;
    pace.ownSeconds = 0;
    pace.preparedSeconds = 0;
    pace.preparedFiles = 0;
  }
  if (++pace.filesInRound < kRound + kSettle)
    return;
  double seconds = std::chrono::duration<double>(now - pace.roundStart).count();
  double perWork = seconds / std::max(pace.work, 1.0);
  double waitShare = seconds > 0 ? pace.roundWait / seconds : 0;
  pace.filesInRound = 0;
  ++pace.rounds;
  pace.roundsOff += !handingOut();
  if (pace.trial) {
    pace.trial = false;
    if (perWork * kMargin < pace.keptPace) {
      // More or fewer reads at once: taken when faster once (a wrong width
      // costs little, and reads that wait call for more soon). Read-ahead
      // or none: when faster twice in a row.
      bool widthOnly = pace.tried.on && pace.kept.on;
      if (widthOnly || pace.favoured == pace.tried) {
        pace.kept = pace.tried;
        pace.favoured = pace.kept;
        pace.keptPace = perWork;
        // A width that gained: the next step the same way soon.
        pace.roundsToTrial = widthOnly ? 2 : kRoundsBetweenTrials;
      } else {
        pace.favoured = pace.tried; // once more, soon
        pace.roundsToTrial = 2;
      }
    } else {
      pace.favoured = pace.kept;
      pace.roundsToTrial = kRoundsBetweenTrials;
    }
  } else {
    // The kept setting's pace, smoothed over rounds.
    pace.keptPace = pace.keptPace > 0 ? (pace.keptPace + perWork) / 2 : perWork;
    // Reads that wait much call for a trial with more at once now.
    if (pace.kept.on && readsWait() && waitShare > kWaiting &&
        pace.kept.width < static_cast<unsigned>(workers.size()))
      pace.roundsToTrial = 1;
    if (--pace.roundsToTrial == 0) {
      pace.tried = pace.favoured == pace.kept ? nextTrial(waitShare) : pace.favoured;
      // A round without read-ahead costs what read-ahead gains, and is not
      // run when the gain is plain without it: the files prepared this
      // round tell how long preparing them all would have taken the walk
      // (in place of its waits and of what it prepared itself), and a pace
      // well ahead of that needs no trial.
      if (!pace.tried.on && pace.kept.on && pace.preparedFiles >= 16) {
        double each = pace.preparedSeconds / pace.preparedFiles;
        double without =
            (seconds - pace.roundWait - pace.ownSeconds + each * kRound) / std::max(pace.work, 1.0);
        if (perWork * kPlainGain < without) {
          pace.roundsToTrial = kRoundsBetweenTrials;
          applySetting();
          return;
        }
      }
      pace.trial = true;
      pace.widest = std::max(pace.widest, pace.tried.on ? pace.tried.width : 1);
    }
  }
  applySetting();
}

// Whether reads wait for the disk (or a network share): opening and reading
// a file that the cache holds takes a few microseconds, one that takes
// longer than kSlowReading waited. The walk prepares files itself between
// its own, and threads look again for work before they sleep, only while
// reads do not wait: where they do, the disk is what the run waits for, a
// file takes far longer than a thread's wake-up, and the walk's time is
// better spent writing.
const auto kSlowReading = std::chrono::microseconds(40);
std::atomic<int> slowReadings{0}; // of the last files read, weighted (see noteReading)

void noteReading(Clock::duration took) {
  // A running share in 1/256ths: each file moves it an eighth of the way
  // towards 0 or 256.
  int share = slowReadings.load(std::memory_order_relaxed);
  int target = took > kSlowReading ? 256 : 0;
  slowReadings.store(share + (target - share) / 8, std::memory_order_relaxed);
}

bool readsWait() { return slowReadings.load(std::memory_order_relaxed) > 128; }

// ---------------------------------------------------------------------------
// Buffers go back to a pool when their file is done with, and the next
// files take them from there: handed from one thread to another, memory
// given back to the C library would be returned to the system and faulted
// in again, file after file. Sizes are rounded up to a power of two; up to
// kPooled bytes are kept idle. Large buffers (see allocateBuffer) are not
// pooled.
const size_t kPooled = size_t{16} << 20;
const size_t kLargestPooled = size_t{2} << 20;
const size_t kSmallestPooled = size_t{4} << 10;
std::vector<void*> pooled[64]; // by log2 of their size, under `lock`
size_t pooledBytes = 0;

unsigned poolClass(size_t size, size_t* rounded) {
  size_t c = kSmallestPooled;
  unsigned k = 12;
  while (c < size) {
    c <<= 1;
    ++k;
  }
  *rounded = c;
  return k;
}

unsigned char* obtainFromPool(void*, size_t* size) {
  if (*size > kLargestPooled)
    return static_cast<unsigned char*>(allocateBuffer(*size));
  unsigned k = poolClass(*size, size);
  {
    std::lock_guard<std::mutex> guard(lock);
    if (!pooled[k].empty()) {
      void* buffer = pooled[k].back();
      pooled[k].pop_back();
      pooledBytes -= *size;
      return static_cast<unsigned char*>(buffer);
    }
  }
  return static_cast<unsigned char*>(allocateBuffer(*size));
}

void giveBackToPool(void*, void* buffer, size_t size) {
  if (buffer == nullptr)
    return;
  if (size <= kLargestPooled) {
    size_t rounded;
    unsigned k = poolClass(size, &rounded);
    std::lock_guard<std::mutex> guard(lock);
    if (rounded == size && pooledBytes + size <= kPooled) {
      pooled[k].push_back(buffer);
      pooledBytes += size;
      return;
    }
  }
  releaseBuffer(buffer, size);
}

const Buffers kPool = {obtainFromPool, giveBackToPool, nullptr};

// One more user of a listing's folder (under `lock`), or one less: the
// last lets it go.
FolderUse* useFolder(FolderUse* use) {
  ++use->users;
  return use;
}

void leaveFolder(FolderUse* use) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(lock);
    last = --use->users == 0;
  }
  if (last) {
    releaseListingFolder(use->folder);
    delete use;
  }
}

void freeJob(ReadAheadJob* job) {
  giveBackToPool(nullptr, job->result.inflation.content, job->result.inflation.contentCapacity);
  releaseInputAccess(&job->input);
  leaveFolder(job->folder);
  if (job->reserved > 0) {
    std::lock_guard<std::mutex> guard(lock);
    bytesInFlight -= job->reserved;
  }
  delete job;
}

// Counts `bytes` against the budget for `job`; false when they do not fit.
bool reserve(ReadAheadJob* job, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  if (bytes > kBudget - bytesInFlight)
    return false;
  bytesInFlight += bytes;
  job->reserved += bytes;
  return true;
}

// Rule 5: a result the walk's own reading might not come to.
bool usableResult(const Inflation& inflation) {
  if (!inflation.recognised)
    return inflation.error == 0;
  return inflation.failure != NotRestored::cannotRead && inflation.failure != NotRestored::noMemory;
}

// Opens, reads and inflates the job's file, as the walk would.
void prepare(ReadAheadJob* job) {
  InputFile& input = job->input;
  // Rule 1: a plain file (openInputAhead opens no link) with one name.
  Clock::time_point started = Clock::now();
  struct Timing {
    ReadAheadJob* job;
    Clock::time_point started;
    ~Timing() { job->seconds = std::chrono::duration<double>(Clock::now() - started).count(); }
  } timing{job, started};
  bool opened = openInputAhead(job->folder->folder, job->name, &input, &job->stamp);
  Clock::duration opening = Clock::now() - started;
  if (!opened)
    return;
  if (job->stamp.links != 1 || input.size < 0) {
    closeInput(&input);
    return;
  }
  // The budget first: a file that does not fit is not read at all. A
  // stream takes its own length and ten times that.
  size_t length = static_cast<size_t>(input.size);
  bool taken = input.size >= kMinSize && input.size <= kMaxSize;
  if (taken && (length > kBudget / (kExpansion + 1) || !reserve(job, length * (kExpansion + 1)))) {
    closeInput(&input);
    return;
  }
  inflateOpenFile(&input, kPool, &job->result.inflation);
  noteReading(opening + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(job->result.inflation.readSeconds)));
  if (input.fd >= 0)
    closeInput(&input);
  job->result.access = input.access;
  job->usable = usableResult(job->result.inflation);
}

// The first job nobody prepares yet (under `lock`).
ReadAheadJob* nextQueued() {
  for (ReadAheadJob* job : jobs)
    if (job->state == ReadAheadJob::queued)
      return job;
  return nullptr;
}

// Wakes sleeping workers while there are jobs for more of them than are
// awake (under `lock`).
void wakeWorkers() {
  size_t queued = 0;
  for (const ReadAheadJob* job : jobs)
    queued += job->state == ReadAheadJob::queued;
  size_t wanted = std::min<size_t>(atOnce, preparing + queued);
  size_t awake = 0;
  for (const auto& worker : workers)
    awake += !worker->asleep;
  for (auto& worker : workers) {
    if (awake >= wanted)
      break;
    if (worker->asleep) {
      worker->asleep = false;
      ++awake;
      worker->wake.notify_one();
    }
  }
}

void work(Worker* self) {
  std::unique_lock<std::mutex> guard(lock);
  bool spun = false;
  while (!stopping) {
    ReadAheadJob* job = preparing < atOnce ? nextQueued() : nullptr;
    if (job == nullptr && !spun && atOnce > 0 && spinning < mostSpinning) {
      // More files come soon, as a rule: look again before sleeping.
      unsigned long seen = handedOut.load();
      ++spinning;
      guard.unlock();
      spun = true;
      bool more = spinWhile(handedOut, seen, Clock::now() + spinFor());
      guard.lock();
      --spinning;
      if (more)
        spun = false;
      continue;
    }
    if (job == nullptr) {
      self->asleep = true;
      self->wake.wait(guard, [self] { return !self->asleep || stopping; });
      self->asleep = false;
      spun = false;
      continue;
    }
    spun = false;
    ++preparing;
    job->state = ReadAheadJob::reading;
    guard.unlock();
    try {
      prepare(job);
    } catch (const std::exception&) {
      job->usable = false; // no memory for it, say: the walk reads it itself
    }
    guard.lock();
    job->state = ReadAheadJob::done;
    finished.fetch_add(1, std::memory_order_release);
    --preparing;
    if (job->dropped) {
      guard.unlock();
      freeJob(job);
      guard.lock();
    } else if (walkWaits) {
      jobDone.notify_all();
    }
  }
  self->seconds = threadProcessorSeconds();
}

// Takes `job` out of the jobs (under `lock`): returns it when the caller is
// to free it, or null when a worker has it and will.
ReadAheadJob* withdraw(std::deque<ReadAheadJob*>::iterator at) {
  ReadAheadJob* job = *at;
  jobs.erase(at);
  if (job->state == ReadAheadJob::reading) {
    job->dropped = true;
    return nullptr;
  }
  return job;
}

// Rule 3: whether this run changed the name `name` after `since` changes.
bool nameChangedSince(const char* name, unsigned long long since) {
  for (auto it = changedNames.rbegin(); it != changedNames.rend() && it->at > since; ++it)
    if (compareNames(it->name.c_str(), name) == 0)
      return true;
  return false;
}

// Rule 2: names ending in ".extracted" are outputs this run may delete or
// write before the walk gets to them.
bool outputName(const char* name) {
  static const char kSuffix[] = ".extracted";
  size_t length = strlen(name);
  size_t suffix = sizeof kSuffix - 1;
  return length >= suffix && compareNames(name + length - suffix, kSuffix) == 0;
}

// Rule 4: the name holds the very file that was read, as it was read.
bool standsAtTurn(const char* path, const ReadAheadJob& job, InputFile* input) {
  FileStamp now;
  if (!stampAtTurn(path, &now, input))
    return false;
  return now.links == 1 && memcmp(now.value, job.stamp.value, sizeof now.value) == 0;
}

// The last component of a path the walk built.
const char* nameIn(const char* path) {
  const char* name = path + strlen(path);
  while (name > path && !isSeparator(name[-1]))
    --name;
  return name;
}

// Whether `path` exists (for the hold's hand-shake).
bool exists(const char* path) {
  FILE* file = fopen(path, "rb");
  if (file == nullptr)
    return false;
  fclose(file);
  return true;
}

} // namespace

void startReadAhead() {
  // A worker spends most of its time waiting for a read where reading is
  // slow (a cold cache, a network share): more workers than processors keep
  // more reads in flight there, when the pace shows that to gain.
  unsigned count = kMostWorkers;
  if (const char* setting = getenv("QUARVEL_WORKERS")) {
    char* end = nullptr;
    unsigned long wanted = strtoul(setting, &end, 10);
    if (end != setting && *end == '\0')
      count = wanted < kMostWorkers ? static_cast<unsigned>(wanted) : kMostWorkers;
  }
  count = workersDescriptorsAllow(count);
  holdPath = getenv("QUARVEL_READ_AHEAD_HOLD");
  if (holdPath != nullptr && holdPath[0] == '\0')
    holdPath = nullptr;
  skipText = getenv("QUARVEL_READ_AHEAD_SKIP");
  if (skipText != nullptr && skipText[0] == '\0')
    skipText = nullptr;
  unsigned processors = std::thread::hardware_concurrency();
  // Threads that look again for work before they sleep: one per processor
  // besides the walk's (set before any worker reads it).
  mostSpinning = processors > 1 ? processors - 1 : 0;
  {
    std::lock_guard<std::mutex> guard(lock); // the workers wait until all are started
    stopping = false;
    WorkerThreads starting; // small stacks, no stop signals, shared memory arenas
    for (unsigned i = 0; i < count; ++i) {
      workers.emplace_back(new Worker());
      try {
        workers.back()->thread = std::thread(work, workers.back().get());
      } catch (const std::system_error&) {
        workers.pop_back();
        break; // as many as could be had
      }
    }
  }
  unsigned started = static_cast<unsigned>(workers.size());
  running = started > 0;
  pace = Pace();
  // Where reads come straight from memory, preparing a file is work for a
  // processor: as many at once as there are processors besides the walk's.
  // On one processor a worker only takes turns with the walk: the run starts
  // without read-ahead, and tries it.
  pace.fewest = std::max(1u, std::min(processors > 1 ? processors - 1 : 1, started));
  pace.kept = Setting{processors > 1 || holdPath != nullptr, pace.fewest};
  pace.favoured = pace.kept;
  pace.widest = pace.fewest;
  applySetting();
}

void stopReadAhead() {
  bool interrupted = interruption() != 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    for (auto& worker : workers)
      worker->wake.notify_one();
  }
  running = false;
  if (interrupted) {
    // Asked to stop: the run ends as soon as its replacements are done, and
    // does not wait for reads it will not use. The workers stop with the
    // process; what they hold is left to it.
    for (auto& worker : workers)
      worker->thread.detach();
    return;
  }
  for (auto& worker : workers)
    worker->thread.join();
  if (const char* reportPath = getenv("QUARVEL_READ_AHEAD_REPORT")) {
    double workerSeconds = 0;
    for (const auto& worker : workers)
      workerSeconds += worker->seconds;
    if (FILE* out = fopen(reportPath, "a")) {
      fprintf(out,
              "files %llu: prepared ahead %llu (%llu of them by the walk, between its own "
              "files; waited for %llu, %.1f ms in all), read at their turn %llu; rounds %llu, "
              "%llu of them without read-ahead; at most %u workers at once; processor time: "
              "walk %.0f ms, workers %.0f ms\n",
              pace.files, pace.prepared, pace.preparedByWalk, pace.waited, pace.waitSeconds * 1000,
              pace.readByWalk, pace.rounds, pace.roundsOff, pace.widest,
              threadProcessorSeconds() * 1000, workerSeconds * 1000);
      fclose(out);
    }
  }
  workers.clear();
  while (!jobs.empty()) {
    ReadAheadJob* job = jobs.front();
    jobs.pop_front();
    freeJob(job);
  }
  size_t size = kSmallestPooled;
  for (unsigned k = 12; size <= kLargestPooled; ++k, size <<= 1) {
    for (void* buffer : pooled[k])
      releaseBuffer(buffer, size);
    pooled[k].clear();
  }
  pooledBytes = 0;
}

ListingReadAhead::ListingReadAhead(HANDLE listing, const char* searchPath, const char* folder)
    : listing_(listing), folder_(nullptr), lookAhead_(INVALID_HANDLE_VALUE), ended_(true),
      held_(false) {
  folderAhead_[0] = '\0';
  if (!running)
    return;
  if (skipText != nullptr)
    folderPath_ = folder;
  lookAhead_ = openLookAhead(listing, searchPath);
  ended_ = lookAhead_ == INVALID_HANDLE_VALUE;
}

void ListingReadAhead::letFolderGo() {
  if (folder_ != nullptr)
    leaveFolder(folder_);
  folder_ = nullptr;
}

ListingReadAhead::~ListingReadAhead() {
  if (walked == this)
    walked = nullptr;
  letFolderGo();
  if (lookAhead_ == INVALID_HANDLE_VALUE)
    return;
  std::vector<ReadAheadJob*> unused;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = jobs.begin(); it != jobs.end();) {
      if ((*it)->owner != this) {
        ++it;
        continue;
      }
      ReadAheadJob* job = *it;
      it = jobs.erase(it);
      if (job->state == ReadAheadJob::reading)
        job->dropped = true;
      else
        unused.push_back(job);
    }
  }
  for (ReadAheadJob* job : unused)
    freeJob(job);
  closeLookAhead(lookAhead_);
}

void ListingReadAhead::topUp(const WIN32_FIND_DATAA& current) {
  walked = this;
  if (ended_)
    return;
  const char* currentName = current.cFileName;
  bool enters = (current.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                strcmp(currentName, ".") != 0 && strcmp(currentName, "..") != 0 &&
                !isDirectoryLink(current);
  if (enters) {
    // The walk goes into a folder: nothing new is handed out until it is
    // back, and meanwhile this folder is not held for the workers, so that
    // however deep the walk goes it holds no more than one for them.
    if (strcmp(currentName, folderAhead_) == 0)
      folderAhead_[0] = '\0'; // the look-ahead goes on past it once the walk is back
    letFolderGo();
    return;
  }
  if (folderAhead_[0] != '\0')
    return; // the walk has yet to get to (and through) that folder
  if (!handingOut())
    return;
  size_t window = holdPath != nullptr ? kHeldWindow : kWindow;
  size_t out;
  {
    std::lock_guard<std::mutex> guard(lock);
    out = jobs.size();
    // Names changed before every job out was made matter no more.
    unsigned long long oldest = jobs.empty() ? changeCount : jobs.front()->queuedAt;
    while (!changedNames.empty() && changedNames.front().at <= oldest)
      changedNames.pop_front();
  }
  // In batches (see kBatch), unless the window is empty.
  if (out > 0 && out + kBatch > window)
    return;
  ReadAheadJob* fresh[kHeldWindow];
  size_t added = 0;
  while (out + added < window) {
    WIN32_FIND_DATAA found;
    if (!nextLookAhead(lookAhead_, &found)) {
      ended_ = true;
      break;
    }
    const char* name = found.cFileName;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || isDirectoryLink(found))
        continue;
      // The walk enters it before it gets to what follows.
      memcpy(folderAhead_, name, strlen(name) + 1);
      break;
    }
    if (!(found.dwFileAttributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL)) ||
        outputName(name) ||
        (skipText != nullptr && strstr((folderPath_ + name).c_str(), skipText) != nullptr))
      continue;
    if (folder_ == nullptr) {
      HANDLE folder = holdListingFolder(listing_);
      if (folder == INVALID_HANDLE_VALUE)
        break; // no descriptor to spare: the walk reads the files itself
      folder_ = new FolderUse{folder, 1};
    }
    ReadAheadJob* job = new ReadAheadJob();
    memcpy(job->name, name, strlen(name) + 1);
    {
      std::lock_guard<std::mutex> guard(lock);
      job->folder = useFolder(folder_);
    }
    job->owner = this;
    job->queuedAt = changeCount;
    fresh[added++] = job;
  }
  if (added > 0) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < added; ++i)
      jobs.push_back(fresh[i]);
    handedOut.fetch_add(added, std::memory_order_release);
    wakeWorkers();
  }

  if (holdPath == nullptr || held_ || added == 0)
    return;
  held_ = true;
  {
    std::unique_lock<std::mutex> guard(lock);
    walkWaits = true;
    jobDone.wait(guard, [] {
      for (const ReadAheadJob* job : jobs)
        if (job->state != ReadAheadJob::done)
          return false;
      return true;
    });
    walkWaits = false;
  }
  std::string ready = std::string(holdPath) + ".ready", go = std::string(holdPath) + ".go";
  if (FILE* mark = fopen(ready.c_str(), "w"))
    fclose(mark);
  while (!exists(go.c_str()))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  remove(go.c_str());
}

TakenReadAhead::TakenReadAhead(const char* path) : job_(nullptr) {
  if (!running)
    return;
  countTurn();
  const char* name = nameIn(path);
  std::vector<ReadAheadJob*> unused;
  {
    std::unique_lock<std::mutex> guard(lock);
    auto at = std::find_if(jobs.begin(), jobs.end(), [name](const ReadAheadJob* j) {
      return j->owner == walked && strcmp(j->name, name) == 0;
    });
    if (at == jobs.end()) {
      ++pace.readByWalk;
    } else {
      ReadAheadJob* job = *at;
      // Those of its listing before it were passed over by the walk.
      for (auto it = jobs.begin(); *it != job;) {
        if ((*it)->owner != job->owner) {
          ++it;
        } else if (ReadAheadJob* passed = withdraw(it)) {
          unused.push_back(passed);
          it = jobs.begin();
        } else {
          it = jobs.begin();
        }
      }
      // Not started yet: the workers are behind, and the walk reads it
      // itself rather than wait. Being prepared: meanwhile the walk
      // prepares the next file nobody has started, as a worker would (where
      // preparing takes longer than writing, one worker alone falls behind
      // the walk, and the walk would otherwise wait for it, idle); only
      // when there is none, or reads wait for the disk, does it wait.
      if (job->state == ReadAheadJob::reading) {
        Clock::time_point from = Clock::now();
        while (job->state == ReadAheadJob::reading && !readsWait()) {
          ReadAheadJob* next = nextQueued();
          if (next == nullptr)
            break;
          next->state = ReadAheadJob::reading;
          guard.unlock();
          prepare(next);
          pace.ownSeconds += next->seconds;
          guard.lock();
          next->state = ReadAheadJob::done;
          next->byWalk = true;
        }
        // Nearly done, as a rule: looked at again before the walk sleeps.
        Clock::time_point until = from + spinFor();
        while (job->state == ReadAheadJob::reading) {
          unsigned long seen = finished.load();
          guard.unlock();
          bool changed = spinWhile(finished, seen, until);
          guard.lock();
          if (!changed)
            break;
        }
        walkWaits = true;
        jobDone.wait(guard, [job] { return job->state == ReadAheadJob::done; });
        walkWaits = false;
        double waited = std::chrono::duration<double>(Clock::now() - from).count();
        pace.waitSeconds += waited;
        pace.roundWait += waited;
        ++pace.waited;
      }
      jobs.erase(std::find(jobs.begin(), jobs.end(), job));
      if (job->state == ReadAheadJob::done) {
        pace.preparedSeconds += job->seconds;
        ++pace.preparedFiles;
      }
      if (job->state == ReadAheadJob::queued || !job->usable) {
        ++pace.readByWalk;
      } else {
        ++pace.prepared;
        pace.preparedByWalk += job->byWalk;
      }
      if (job->state == ReadAheadJob::queued || !job->usable ||
          nameChangedSince(name, job->queuedAt))
        unused.push_back(job);
      else
        job_ = job;
    }
  }
  for (ReadAheadJob* job : unused)
    freeJob(job);
}

TakenReadAhead::~TakenReadAhead() {
  if (job_ != nullptr)
    freeJob(job_);
}

const FileReadAhead* TakenReadAhead::stands(const char* path, InputFile* input) {
  if (job_ == nullptr)
    return nullptr;
  if (standsAtTurn(path, *job_, input)) {
    // The times: those found now where the worker's read left them alone
    // (as the walk's own read does); otherwise those it saw before it read.
    if (!job_->input.accessTimeKept) {
      input->accessTime = job_->input.accessTime;
      input->writeTime = job_->input.writeTime;
    }
    return &job_->result;
  }
  freeJob(job_);
  job_ = nullptr;
  return nullptr;
}

void noteFileSize(long long size) {
  // The work of the round (see countTurn).
  if (running && pace.filesInRound > kSettle)
    pace.work += kBytesPerFile + static_cast<double>(size > 0 ? size : 0);
}

void noteNameChanged(const char* path) {
  if (!running)
    return;
  // Only names of the folder the walk is in change, and only its files
  // are read ahead: the name is enough.
  changedNames.push_back(ChangedName{++changeCount, nameIn(path)});
}
