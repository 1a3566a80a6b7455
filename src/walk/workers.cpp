/*
 * Keeps one queue of runs and the threads that take them, with every shared flag and count under
 * one lock. A run goes in through hand and is taken out by work, or by helpOnce on the caller's
 * thread, and is done with the lock let go, because goOn, progressed and the memory calls take it
 * themselves. To renew the threads, stop first, then end, start and resume; end alone lets a run
 * under way go on to its finish.
 */
#include "../platform/platform.h"

#include "workers.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>

unsigned workerCount(int requested, size_t most) {
  unsigned wanted = requested >= 0 ? static_cast<unsigned>(requested) : processorsAvailable() - 1;
  return static_cast<unsigned>(std::min<size_t>(wanted, most));
}

Workers::Workers(unsigned count, unsigned long long budget) : budget_(budget) {
  // Every count in place before any thread starts: none is moved later.
  files_.assign(count + 1, 0);
  seconds_.assign(count + 1, 0);
  // Index 0 is the walk's: a count of 3 gives slots 1 to 3 and four entries in each vector.
  for (unsigned i = 0; i < count; ++i)
    slots_.push_back(Slot{this, i + 1});
  threads_.reserve(count);
  start();
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
    queue_.clear();
  }
  // Joined before the report, which reads without the lock what each thread adds as it leaves.
  end();
  if (const char* path = getenv("QUARVEL_RUN_REPORT"))
    if (path[0] != '\0')
      report(path);
}

void Workers::start() {
  // As many as can be had.
  for (size_t i = threads_.size(); i < slots_.size(); ++i) {
    // Thread i gets slot i, so a later call tries only for the threads still lacking.
    Thread* thread = startThread(entry, &slots_[i]);
    if (thread == nullptr)
      break;
    threads_.push_back(thread);
  }
}

void Workers::end() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  wake_.notify_all();
  for (Thread* thread : threads_)
    joinThread(thread);
  threads_.clear();
  std::lock_guard<std::mutex> guard(lock_);
  // Left set, it would make threads started later leave at once.
  ending_ = false;
}

void Workers::entry(void* slot) {
  Slot* own = static_cast<Slot*>(slot);
  own->workers->work(own->index);
}

void Workers::work(unsigned index) {
  double before = threadProcessorSeconds();
  std::unique_lock<std::mutex> guard(lock_);
  auto goOn = [this] {
    std::lock_guard<std::mutex> check(lock_);
    return !stopped_;
  };
  for (;;) {
    wake_.wait(guard, [this] { return ending_ || (!stopped_ && !queue_.empty()); });
    if (ending_)
      break;
    auto run = std::move(queue_.front());
    queue_.pop_front();
    // Raised before the lock is let go, so that stop can't find zero while a run has been taken
    // but not begun.
    ++busy_;
    guard.unlock();
    run(index, goOn);
    guard.lock();
    --busy_;
    if (busy_ == 0)
      idle_.notify_all();
  }
  seconds_[index] += threadProcessorSeconds() - before;
}

void Workers::hand(Run work) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (stopped_)
      return;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

bool Workers::helpOnce() {
  std::unique_lock<std::mutex> guard(lock_);
  // A run done here isn't counted in busy_, so stop doesn't wait for it.
  if (stopped_ || queue_.empty())
    return false;
  auto run = std::move(queue_.front());
  queue_.pop_front();
  guard.unlock();
  run(0, [this] {
    std::lock_guard<std::mutex> check(lock_);
    return !stopped_;
  });
  return true;
}

void Workers::stop() {
  std::unique_lock<std::mutex> guard(lock_);
  stopped_ = true;
  queue_.clear();
  idle_.wait(guard, [this] { return busy_ == 0; });
}

void Workers::resume() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = false;
}

void Workers::waitUntil(const std::function<bool()>& done) {
  auto from = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(lock_);
  walkWaits_ = true;
  // `done` is called with the lock held, so it must not call anything here that takes it.
  progress_.wait(guard, done);
  walkWaits_ = false;
  waited_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

void Workers::progressed() {
  // Taken and let go even when nobody waits, so that a walk about to wait
  // either sees the file done or is woken.
  std::lock_guard<std::mutex> guard(lock_);
  if (walkWaits_)
    progress_.notify_one();
}

Buffers Workers::buffers() { return Buffers{admit, release, this}; }
Buffers Workers::aheadBuffers() { return Buffers{admitAhead, release, this}; }

bool Workers::admit(void* self, size_t bytes) {
  Workers* workers = static_cast<Workers*>(self);
  std::unique_lock<std::mutex> guard(workers->lock_);
  // With a budget of 100 and 70 in use, 30 goes in at once and 31 waits; 500 waits for 0 in use,
  // then keeps all others out until released.
  workers->memory_.wait(guard, [workers, bytes] {
    return workers->inUse_ == 0 || workers->inUse_ + bytes <= workers->budget_;
  });
  workers->inUse_ += bytes;
  return true;
}

bool Workers::admitAhead(void* self, size_t bytes) {
  Workers* workers = static_cast<Workers*>(self);
  // When this declines, nothing was counted, so nothing may be released.
  return bytes <= workers->budget_ && admit(self, bytes);
}

void Workers::release(void* self, size_t bytes) {
  Workers* workers = static_cast<Workers*>(self);
  {
    std::lock_guard<std::mutex> guard(workers->lock_);
    workers->inUse_ -= bytes;
  }
  // All are woken since each waits for a different size: a single one woken might not fit while
  // another would.
  workers->memory_.notify_all();
}

void Workers::report(const char* path) const {
  FILE* out = fopen(path, "a");
  if (out == nullptr)
    return;
  // Counted by slots, as end has emptied threads_; a slot that never got a thread shows 0.
  size_t count = slots_.size() + 1; // the walk's thread first
  unsigned long long files = 0;
  for (size_t i = 0; i < count; ++i)
    files += files_[i];
  fprintf(out, "quarvel run: threads=%zu files=%llu split=", count, files);
  for (size_t i = 0; i < count; ++i)
    fprintf(out, "%s%llu", i ? "," : "", files_[i]);
  fprintf(out, " cpu_ms=");
  for (size_t i = 0; i < count; ++i)
    fprintf(out, "%s%.0f", i ? "," : "", (i == 0 ? threadProcessorSeconds() : seconds_[i]) * 1000);
  fprintf(out, " waited_ms=%.0f\n", waited_ * 1000);
  fclose(out);
}
