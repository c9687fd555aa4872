#pragma once
// Time that tests control: a monotonic millisecond clock and interruptible pauses.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>

namespace orbitrack {

// A flag that pauses wait on: raising it ends every current and later pause at once. It also
// carries a nudge for the one thread that waits with Clock::waitUntil: notify() ends that wait
// (the current one, or else the next) once, without raising the flag.
class StopSignal {
 public:
  void raise();
  void reset();
  [[nodiscard]] bool raised() const { return raised_.load(); }
  // Waits up to ms real milliseconds; true when the signal was raised. Notifications do not end it.
  bool waitFor(std::int64_t ms);

  void notify();
  enum class Wake { raised, notified, timeUp };
  // Waits up to `limit` in real time (negative: no limit) for the flag or a notification, and
  // takes the notification. The flag wins when both are there.
  Wake waitForNotice(std::chrono::microseconds limit);
  // Takes a notification that is waiting, if any.
  bool takeNotice();

 private:
  std::atomic<bool> raised_{false};
  bool notified_ = false;  // under mutex_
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

  static constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();
  // Waits until the clock reads deadlineMs (kNoDeadline: without a limit), the signal is raised or
  // it is notified; true when it was raised. A notification that came before the wait ends it at
  // once.
  virtual bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) = 0;
};

// Steady clock counting from process start (plus one, so that it is never 0).
class SteadyClock final : public Clock {
 public:
  std::int64_t nowMs() override;
  bool pause(std::int64_t ms, StopSignal& stop) override;
  bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) override;
};

// Virtual time for tests: a pause advances the time at once (after a short real yield, so that
// other threads get to run). advance() moves it by hand. A wait with a deadline moves the time to
// it unless a notification comes during the yield; one without a deadline waits in real time.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start = 1) : now_(start) {}
  std::int64_t nowMs() override { return now_.load(); }
  bool pause(std::int64_t ms, StopSignal& stop) override;
  bool waitUntil(std::int64_t deadlineMs, StopSignal& signal) override;
  void advance(std::int64_t ms) { now_ += ms; }

 private:
  std::atomic<std::int64_t> now_;
};

// The process's real clock.
Clock& steadyClock();

}  // namespace orbitrack
