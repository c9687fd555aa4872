#include "core/clock.h"

#include <chrono>
#include <thread>

namespace orbitrack {

void StopSignal::raise() {
  {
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

namespace {
const auto kProcessStart = std::chrono::steady_clock::now();
}

std::int64_t SteadyClock::nowMs() {
  const auto elapsed = std::chrono::steady_clock::now() - kProcessStart;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() + 1;
}

bool SteadyClock::pause(std::int64_t ms, StopSignal& stop) { return stop.waitFor(ms); }

bool ManualClock::pause(std::int64_t ms, StopSignal& stop) {
  if (stop.raised()) return true;
  // Let the other threads of a test run between two virtual pauses.
  if (stop.waitFor(0)) return true;
  std::this_thread::sleep_for(std::chrono::microseconds(200));
  now_ += ms;
  return stop.raised();
}

Clock& steadyClock() {
  static SteadyClock clock;
  return clock;
}

}  // namespace orbitrack
