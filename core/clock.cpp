/*
 * Interruptible waits on one mutex and condition variable, and the two clocks built on them. A
 * raised flag stays up until reset(), while a notice is used up by the wait or takeNotice() that
 * sees it. Both clocks wait for deadlines through waitForNotice(); their pauses look at the flag
 * alone.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace orbitrack {

void StopSignal::raise() {
  {
    // Though the flag is atomic, it is set under the mutex: otherwise it could change between a
    // waiter's test and its sleep, and the wake-up would be lost.
    std::lock_guard<std::mutex> guard(mutex_);
    raised_ = true;
  }
  cv_.notify_all();
}

void StopSignal::reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  raised_ = false;
}

bool StopSignal::waitFor(std::int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms <= 0) return raised_.load();
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return raised_.load(); });
}

void StopSignal::notify() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    notified_ = true;
  }
  // Pauses share cv_, so waking just one thread could pick a pause, which sleeps on, and miss the
  // waiter.
  cv_.notify_all();
}

StopSignal::Wake StopSignal::waitForNotice(std::chrono::microseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto ready = [this] { return raised_.load() || notified_; };
  if (limit.count() < 0) {
    cv_.wait(lock, ready);
  } else if (!cv_.wait_for(lock, limit, ready)) {
    return Wake::timeUp;
  }
  // Returns before the notice is cleared, so a notice that loses to the flag stays for a later
  // wait.
  if (raised_.load()) return Wake::raised;
  notified_ = false;
  return Wake::notified;
}

bool StopSignal::takeNotice() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool was = notified_;
  notified_ = false;
  return was;
}

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}

std::int64_t SteadyClock::nowMs() {
  const auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
  // Cut to whole milliseconds: 5.7 ms after the start reads as 6.
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 1;
}

bool SteadyClock::pause(std::int64_t ms, StopSignal& stop) { return stop.waitFor(ms); }

bool SteadyClock::waitUntil(std::int64_t deadlineMs, StopSignal& signal) {
  for (;;) {
    std::chrono::microseconds limit{-1};
    if (deadlineMs != kNoDeadline) {
      const std::int64_t now = nowMs();
      // A deadline already reached returns without taking a waiting notice.
      if (now >= deadlineMs) return signal.raised();
      limit = std::chrono::milliseconds(deadlineMs - now);
    }
    const StopSignal::Wake wake = signal.waitForNotice(limit);
    if (wake != StopSignal::Wake::timeUp) return wake == StopSignal::Wake::raised;
  }
}

bool ManualClock::pause(std::int64_t ms, StopSignal& stop) {
  if (stop.raised()) return true;
  // Let the other threads of a test run between two virtual pauses.
  if (stop.waitFor(0)) return true;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  now_ += ms;
  return stop.raised();
}

bool ManualClock::waitUntil(std::int64_t deadlineMs, StopSignal& signal) {
  if (deadlineMs == kNoDeadline) return signal.waitForNotice(std::chrono::microseconds{-1}) == StopSignal::Wake::raised;
  // The yield of pause(), during which a notification ends the wait before the time moves.
  const StopSignal::Wake wake = signal.waitForNotice(std::chrono::microseconds{200});
  if (wake != StopSignal::Wake::timeUp) return wake == StopSignal::Wake::raised;
  // Moves time forward only: a failed exchange reloads now, and the loop ends if advance() has
  // already passed the deadline.
  std::int64_t now = now_.load();
  while (now < deadlineMs && !now_.compare_exchange_weak(now, deadlineMs)) {
  }
  return signal.raised();
}

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace orbitrack
