#include "../platform/platform.h"

#include "readahead.h"

#include "inflate.h"
#include "file_limits.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
  bool usable = false;         // the worker's result may stand in for reading it
  unsigned long long queuedAt; // how many names had changed when it was handed out
  size_t reserved = 0;         // bytes counted against the budget
  FileStamp stamp;
  FileReadAhead result;
};

namespace {

// Files read ahead of the walk at most, and the bytes they may hold (inputs
// and inflated content, counted by the capacity asked for). A file that
// needs more than the budget alone is left to the walk, which reads one file
// at a time as it always has: read-ahead adds this constant to the memory a
// run needs, never a second large file.
const size_t kWindow = 32;
const size_t kHeldWindow = 64; // with QUARVEL_READ_AHEAD_HOLD
const size_t kBudget = size_t{64} << 20;
const unsigned kMostWorkers = 16;

std::mutex lock;

// Each worker sleeps on a condition of its own and is woken only when there
// is a job it may take; the walk is told a job is done only when it waits
// for one. (Waking every sleeping worker for each job queued held the walk
// in the wake-up itself, which waits for the sleepers woken before to run:
// on two processors, half of a run went there.)
struct Worker {
  std::thread thread;
  std::condition_variable wake; // there is a job for it, or the workers are to stop
  bool asleep = false;          // under `lock`; cleared by whoever wakes it
};
std::vector<std::unique_ptr<Worker>> workers;
std::condition_variable jobDone; // a job the walk waits for is done
bool walkWaits = false;          // under `lock`
bool running = false;            // workers started (main thread only, set before they run)

// How many files are prepared at once. While reads come straight from
// memory, preparing is work for a processor, and more of it at once than
// there are processors (the walk's included) only takes turns with the
// walk: that many, and the walk itself prepares the next file rather than
// wait for one. A read that has to wait for a disk or a network share
// makes room for one more at once, up to every worker; reads that do not
// wait take that back, one by one.
const auto kWaitedRead = std::chrono::microseconds(40);
const unsigned kQuickReadsToShrink = 16;
unsigned fewestAtOnce = 1;
unsigned mostAtOnce = 1;        // under `lock`
unsigned preparing = 0;         // by workers, under `lock`
unsigned quickReads = 0;        // in a row, under `lock`
bool stopping = false;          // under `lock`
std::deque<ReadAheadJob*> jobs; // handed out and not yet taken, in the walk's order
size_t bytesInFlight = 0;

// The names this run changed, each with the count of changes at that point;
// those older than every job out are forgotten.
struct ChangedName {
  unsigned long long at;
  std::string path;
};
std::deque<ChangedName> changedNames; // main thread only
unsigned long long changeCount = 0;

// The listing whose entries the walk deals with now (main thread only).
const ListingReadAhead* walked = nullptr;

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

// QUARVEL_READ_AHEAD_HOLD, for tests: when set to a path, each folder's
// files are all read ahead before the walk takes the first, and the walk
// then waits: it creates <path>.ready, waits for <path>.go to appear and
// deletes it. A test changes the tree in between.
const char* holdPath = nullptr;

// Buffers go back to a pool when their file is done with, and the next
// files take them from there: handed from one thread to another, memory
// given back to the C library would be returned to the system and faulted
// in again, file after file (that doubled the system time of a run). Sizes
// are rounded up to a power of two; up to kPooled bytes are kept idle.
// Large buffers (see allocateBuffer) are not pooled.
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

// A buffer of at least `size` bytes; `*size` becomes its real size.
unsigned char* obtainBuffer(size_t* size) {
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

void giveBack(void* buffer, size_t size) {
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

void freeJob(ReadAheadJob* job) {
  giveBack(job->result.content, job->result.bufferSize);
  releaseInputAccess(&job->result.input);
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

void unreserve(ReadAheadJob* job, size_t bytes) {
  std::lock_guard<std::mutex> guard(lock);
  bytesInFlight -= bytes;
  job->reserved -= bytes;
}

bool isZlibHeader(const unsigned char* first) { return first[0] == 0x78 && first[1] == 0x9C; }

// Opens, reads and inflates the job's file. `usable` only when the result is
// one the walk's own reading would come to; anything else (a file that
// cannot be opened or read whole, a stream zlib refuses, no memory) is left
// to the walk, which reads it again and says what it finds.
void prepare(ReadAheadJob* job, bool* waited) {
  FileReadAhead& r = job->result;
  // Opening and the first read (the whole file, or its first two bytes)
  // are what waits when reading has to.
  struct Timing {
    std::chrono::steady_clock::time_point started;
    bool* waited;
    bool done = false;
    void read() {
      if (!done)
        *waited = std::chrono::steady_clock::now() - started > kWaitedRead;
      done = true;
    }
    ~Timing() { read(); }
  } timing{std::chrono::steady_clock::now(), waited};
  if (!openInputAhead(job->folder->folder, job->name, &r.input, &job->stamp))
    return;
  struct Closing {
    InputFile* input;
    ~Closing() {
      if (input->fd >= 0)
        closeInput(input);
    }
  } closing{&r.input};
  if (r.input.size < kMinSize || r.input.size > kMaxSize)
    return;
  size_t length = static_cast<size_t>(r.input.size);
  bool readWhole = length <= kReadAtOnce;
  unsigned char header[2];
  unsigned char* compressed = nullptr;
  size_t compressedSize = length;
  struct Compressed {
    unsigned char** buffer;
    size_t* size;
    ~Compressed() { giveBack(*buffer, *size); }
  } release{&compressed, &compressedSize};
  if (readWhole) {
    if (!reserve(job, length) || (compressed = obtainBuffer(&compressedSize)) == nullptr ||
        readInput(&r.input, compressed, length) != length)
      return;
  } else if (readInput(&r.input, header, 2) != 2) {
    return;
  }
  timing.read();
  if (!isZlibHeader(readWhole ? compressed : header)) {
    r.zlibStream = false;
    job->usable = true;
    return;
  }
  readInputAccess(&r.input); // who may read it, for its output
  size_t capacity = length * kExpansion;
  if (!inflateCapacityFits(capacity) || !reserve(job, (readWhole ? 0 : length) + capacity))
    return;
  if (!readWhole) {
    compressed = obtainBuffer(&compressedSize);
    if (compressed == nullptr)
      return;
    memcpy(compressed, header, 2);
    if (2 + readInput(&r.input, compressed + 2, length - 2) != length)
      return;
  }
  closeInput(&r.input);
  r.bufferSize = capacity;
  r.content = obtainBuffer(&r.bufferSize);
  if (r.content == nullptr)
    return;
  // Inflated into exactly the capacity the walk would give it: a content
  // longer than that fails here as it would there.
  r.contentLength = capacity;
  if (!inflateWhole(r.content, &r.contentLength, compressed, length, &r.streamLength))
    return;
  r.zlibStream = true;
  job->usable = true;
  giveBack(compressed, compressedSize);
  compressed = nullptr;
  unreserve(job, length);
}

// The first job nobody prepares yet (under `lock`).
ReadAheadJob* nextQueued() {
  for (ReadAheadJob* job : jobs)
    if (job->state == ReadAheadJob::queued)
      return job;
  return nullptr;
}

// Wakes sleeping workers while there are jobs for more of them than are
// awake and room for them to prepare (under `lock`).
void wakeWorkers() {
  size_t queued = 0;
  for (const ReadAheadJob* job : jobs)
    queued += job->state == ReadAheadJob::queued;
  size_t wanted = std::min<size_t>(mostAtOnce, preparing + queued);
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

// Counts a read that did or did not wait (under `lock`).
void noteRead(bool waited) {
  if (waited) {
    quickReads = 0;
    if (mostAtOnce < workers.size()) {
      ++mostAtOnce;
      wakeWorkers();
    }
  } else if (++quickReads >= kQuickReadsToShrink) {
    quickReads = 0;
    if (mostAtOnce > fewestAtOnce)
      --mostAtOnce;
  }
}

// Prepares `job`, which the caller took from the queued ones (under `lock`,
// which it lets go meanwhile).
void prepareTaken(ReadAheadJob* job, std::unique_lock<std::mutex>& guard) {
  job->state = ReadAheadJob::reading;
  guard.unlock();
  bool waited = false;
  prepare(job, &waited);
  guard.lock();
  job->state = ReadAheadJob::done;
  noteRead(waited);
}

void work(Worker* self) {
  std::unique_lock<std::mutex> guard(lock);
  while (!stopping) {
    ReadAheadJob* job = preparing < mostAtOnce ? nextQueued() : nullptr;
    if (job == nullptr) {
      self->asleep = true;
      self->wake.wait(guard, [self] { return !self->asleep || stopping; });
      self->asleep = false;
      continue;
    }
    ++preparing;
    prepareTaken(job, guard);
    --preparing;
    if (job->dropped) {
      guard.unlock();
      freeJob(job);
      guard.lock();
    } else if (walkWaits) {
      jobDone.notify_all();
    }
  }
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

// Whether this run changed the name `path` after `since` changes.
bool nameChangedSince(const char* path, unsigned long long since) {
  for (auto it = changedNames.rbegin(); it != changedNames.rend() && it->at > since; ++it)
    if (compareNames(it->path.c_str(), path) == 0)
      return true;
  return false;
}

// Names ending in ".extracted" are outputs this run may delete or write
// before the walk gets to them.
bool outputName(const char* name) {
  static const char kSuffix[] = ".extracted";
  size_t length = strlen(name);
  size_t suffix = sizeof kSuffix - 1;
  return length >= suffix && compareNames(name + length - suffix, kSuffix) == 0;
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
  // more reads in flight there. Measured on two processors, with a cold
  // cache 16 workers took 0.57 of the time of a one-thread program, 4
  // workers 0.72. Where reads do not wait, only as many prepare at once as
  // there are processors besides the walk's (see mostAtOnce): with all 16
  // at it, a run from a warm cache took 0.92 of that program's time, the
  // walk losing its processor to them; with one, 0.67.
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
  unsigned processors = std::thread::hardware_concurrency();
  std::lock_guard<std::mutex> guard(lock); // the workers wait until all are started
  stopping = false;
  quickReads = 0;
  for (unsigned i = 0; i < count; ++i) {
    workers.emplace_back(new Worker());
    try {
      workers.back()->thread = std::thread(work, workers.back().get());
    } catch (const std::system_error&) {
      workers.pop_back();
      break; // as many as could be had
    }
  }
  unsigned started = static_cast<unsigned>(workers.size());
  fewestAtOnce = processors > 1 ? processors - 1 : 1;
  if (fewestAtOnce > started)
    fewestAtOnce = started > 0 ? started : 1;
  mostAtOnce = fewestAtOnce;
  running = !workers.empty();
}

void stopReadAhead() {
  {
    std::lock_guard<std::mutex> guard(lock);
    stopping = true;
    for (auto& worker : workers)
      worker->wake.notify_one();
  }
  for (auto& worker : workers)
    worker->thread.join();
  workers.clear();
  running = false;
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

ListingReadAhead::ListingReadAhead(HANDLE listing, const char* searchSpec)
    : listing_(listing), folder_(nullptr), lookAhead_(INVALID_HANDLE_VALUE), ended_(true),
      inFolderAhead_(false), held_(false) {
  folderAhead_[0] = '\0';
  if (!running)
    return;
  lookAhead_ = openLookAhead(listing, searchSpec);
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
  if (folderAhead_[0] != '\0') {
    // Files past a folder wait until the walk is back from it. Meanwhile
    // this folder is not held for them: however deep the walk goes, it
    // holds no more than one folder for the workers.
    bool atFolder = strcmp(current.cFileName, folderAhead_) == 0;
    if (atFolder || !inFolderAhead_) {
      inFolderAhead_ = inFolderAhead_ || atFolder;
      if (atFolder)
        letFolderGo();
      return;
    }
    folderAhead_[0] = '\0';
    inFolderAhead_ = false;
  }
  size_t window = holdPath != nullptr ? kHeldWindow : kWindow;
  size_t out;
  {
    std::lock_guard<std::mutex> guard(lock);
    out = jobs.size();
    // Names changed before every job out was handed out matter no more.
    unsigned long long oldest = jobs.empty() ? changeCount : jobs.front()->queuedAt;
    while (!changedNames.empty() && changedNames.front().at <= oldest)
      changedNames.pop_front();
  }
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
        outputName(name))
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
    job->result.content = nullptr;
    fresh[added++] = job;
  }
  if (added > 0) {
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < added; ++i)
      jobs.push_back(fresh[i]);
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
  const char* name = path + strlen(path);
  while (name > path && !isSeparator(name[-1]))
    --name;
  std::vector<ReadAheadJob*> unused;
  {
    std::unique_lock<std::mutex> guard(lock);
    auto at = std::find_if(jobs.begin(), jobs.end(), [name](const ReadAheadJob* j) {
      return j->owner == walked && strcmp(j->name, name) == 0;
    });
    if (at != jobs.end()) {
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
      // Not started yet: the walk reads it itself rather than wait. Being
      // read: while reads come from memory, the walk prepares the next file
      // itself meanwhile; otherwise it waits.
      while (job->state == ReadAheadJob::reading) {
        ReadAheadJob* next = nullptr;
        if (holdPath == nullptr && mostAtOnce == fewestAtOnce)
          next = nextQueued();
        if (next == nullptr) {
          walkWaits = true;
          jobDone.wait(guard, [job] { return job->state == ReadAheadJob::done; });
          walkWaits = false;
          break;
        }
        prepareTaken(next, guard);
      }
      jobs.erase(std::find(jobs.begin(), jobs.end(), job));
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

bool TakenReadAhead::stands(const char* path, InputFile* input) {
  if (job_ == nullptr)
    return false;
  if (sameFileAtTurn(path, job_->stamp, input))
    return true;
  freeJob(job_);
  job_ = nullptr;
  return false;
}

FileReadAhead* TakenReadAhead::file() const { return job_ != nullptr ? &job_->result : nullptr; }

void noteNameChanged(const char* path) {
  if (!running)
    return;
  // Only names of the folder the walk is in change, and only its files
  // are read ahead: the name is enough.
  const char* name = path + strlen(path);
  while (name > path && !isSeparator(name[-1]))
    --name;
  changedNames.push_back(ChangedName{++changeCount, name});
}
