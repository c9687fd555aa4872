#pragma once
// Time that tests control: a monotonic millisecond clock and interruptible pauses.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orbitrack {

// A flag that pauses wait on: raising it ends every current and later pause at once.
class StopSignal {
 public:
  void raise();
  void reset();
  [[nodiscard]] bool raised() const { return raised_.load(); }
  // Waits up to ms real milliseconds; true when the signal was raised.
  bool waitFor(std::int64_t ms);

 private:
  std::atomic<bool> raised_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds of a monotonic clock; never 0 (0 means "not yet" in command timing).
  [[nodiscard]] virtual std::int64_t nowMs() = 0;
  // Pauses ms milliseconds or until the signal is raised; true when it was raised.
  virtual bool pause(std::int64_t ms, StopSignal& stop) = 0;
};

// Steady clock counting from process start (plus one, so that it is never 0).
class SteadyClock final : public Clock {
 public:
  std::int64_t nowMs() override;
  bool pause(std::int64_t ms, StopSignal& stop) override;
};

// Virtual time for tests: a pause advances the time at once (after a short real yield, so that
// other threads get to run). advance() moves it by hand.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 1) : now_(start) {}
  std::int64_t nowMs() override { return now_.load(); }
  bool pause(std::int64_t ms, StopSignal& stop) override;
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_;
};

// The process's real clock.
Clock& steadyClock();

}  // namespace orbitrack
