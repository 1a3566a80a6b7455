// The threads that restore files ahead of their turn in the walk.
//
// The walk hands them runs of files (each run a few consecutive files of
// one folder, in listing order) through one queue; each thread takes the
// run at its front, restores its files one after the other, and sleeps
// while the queue is empty. The walk's own thread may take a run too, when
// it has nothing else to do. What a file may have done to it ahead of its
// turn, and what waits for its turn, is the walk's to say (walk.cpp); these
// threads only carry it out.
#ifndef QUARVEL_WORKERS_H
#define QUARVEL_WORKERS_H

#include "../extract/extract.h"

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// How many threads besides the walk's restore files: `requested` when it is
// 0 or more, else one fewer than the processors the run may use
// (processorsAvailable); `most` at most.
unsigned workerCount(int requested, size_t most);

class Workers {
public:
  // Starts `count` threads (as many as can be had), and a memory budget of
  // `budget` bytes for the files being read (see admit).
  Workers(unsigned count, unsigned long long budget);
  // Lets every thread finish the file it is restoring, then ends them. With
  // QUARVEL_RUN_REPORT naming a file, appends one line there saying how the
  // work split between the threads (for the benchmark).
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // The threads running now.
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Ends every thread once it is idle (after stop), and with it all it
  // holds (its stack, its buffers, its inflater's state): a step that ran
  // short of something is tried again without them. start() makes them
  // again.
  void end();
  void start();

  // A run to be done ahead: `work` is called with the index of the thread
  // that does it (0 for the walk's) and whether to go on (false once the
  // threads are told to stop between files).
  typedef std::function<void(unsigned thread, const std::function<bool()>& goOn)> Run;
  void hand(Run work);
  // Takes the run at the front of the queue and does it on the calling
  // thread; false when there is none.
  bool helpOnce();
  // From now on no run is taken, and each thread stops after the file it is
  // restoring; returns once every thread is idle. What is left in the
  // queue is dropped (its files wait for their turn).
  void stop();
  // Runs are taken again after stop.
  void resume();

  // Waits until `done` says yes; the threads call progressed() whenever a
  // file is done, which wakes the waiting walk.
  void waitUntil(const std::function<bool()>& done);
  void progressed();

  // The memory budget (Buffers for the extraction): a file waits until its
  // buffers fit, unless nothing else holds any (a file larger than the
  // budget goes alone, at its turn: ahead of it, such a file is declined,
  // and waits for its turn, so that it never shares the memory with the
  // walk's own work).
  Buffers buffers();
  Buffers aheadBuffers();

  // Counts a file restored by thread `thread` (0: the walk's), for the
  // report: on that thread only.
  void countFile(unsigned thread) { ++files_[thread]; }

private:
  static void entry(void* slot);
  void work(unsigned index);
  void report(const char* path) const;
  static bool admit(void* self, size_t bytes);
  static bool admitAhead(void* self, size_t bytes);
  static void release(void* self, size_t bytes);

  std::mutex lock_;
  std::condition_variable wake_;     // a run was handed over, or stop
  std::condition_variable idle_;     // a thread finished a run
  std::condition_variable progress_; // a file is done
  std::condition_variable memory_;   // memory was released
  struct Slot {
    Workers* workers;
    unsigned index;
  };
  std::deque<Run> queue_;
  std::vector<Slot> slots_; // one per thread to be had, fixed
  std::vector<Thread*> threads_;
  std::vector<unsigned long long> files_;
  std::vector<double> seconds_;
  unsigned busy_ = 0;
  bool stopped_ = false;
  bool ending_ = false;
  bool walkWaits_ = false;
  double waited_ = 0;
  unsigned long long budget_;
  unsigned long long inUse_ = 0;
};

#endif
