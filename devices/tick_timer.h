#pragma once
// A one-shot timer with a thread of its own that counts 1 ms ticks after arm() and runs its
// callback on that thread when the count reaches intervalTicks. While disarmed the thread sleeps on
// a condition variable instead of ticking.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace orbitrack {

class TickTimer {
 public:
  static constexpr std::int32_t kDefaultIntervalTicks = 100;

  explicit TickTimer(std::function<void()> callback, std::int32_t intervalTicks = kDefaultIntervalTicks,
                     bool repeat = false);
  ~TickTimer();  // stops and joins the thread
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  // Any thread: restarts the count from 0 and enables the timer.
  void arm();
  // Stops the timer thread and joins it (after a running callback returns). Not from the callback.
  void stop();

  [[nodiscard]] bool enabled() const { return enabled_.load(); }
  [[nodiscard]] std::int32_t ticks() const { return ticks_.load(); }
  // Number of times the callback has been run.
  [[nodiscard]] std::uint64_t firings() const { return firings_.load(); }

 private:
  void run();

  std::atomic<bool> enabled_{false};
  std::atomic<bool> alive_{true};
  const std::int32_t intervalTicks_;
  const bool repeat_;
  std::function<void()> callback_;
  std::atomic<std::int32_t> ticks_{0};
  std::atomic<std::uint64_t> firings_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::thread thread_;  // last: starts after every other member is ready
};

}  // namespace orbitrack
